// What a SPIR-V module asks of its pipeline, read from its words: the
// descriptor bindings (set, binding, type, count), whether it has push
// constants, its vertex inputs and its fragment outputs with their base
// types. Test code builds layouts, vertex input and attachments from it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <vulkan/vulkan_core.h>

struct SpirvInterface {
  struct Binding {
    VkDescriptorType type;
    uint32_t count;
  };
  enum Base { kFloat, kSint, kUint, kDouble };
  // Two variables that share a set and binding leave one entry, that of the later variable.
  std::map<std::pair<uint32_t, uint32_t>, Binding> bindings; // (set, binding)
  bool push_constants = false;
  std::map<uint32_t, Base> inputs, outputs; // by location, with Location decorations only
};

// Works in two steps: one scan collects decorations, types, constants and variables by id, then
// each variable is resolved through its pointer type. The words must be in host byte order; the
// header is skipped unchecked.
inline SpirvInterface read_spirv_interface(const std::vector<uint32_t> &w) {
  struct Type {
    uint32_t op = 0;
    std::vector<uint32_t> ops;
  };
  std::map<uint32_t, Type> types;
  std::map<uint32_t, uint32_t> constants, set_of, binding_of, location_of;
  std::map<uint32_t, bool> block, buffer_block, builtin;
  std::vector<std::pair<uint32_t, uint32_t>> vars; // (pointer type, id)
  for (size_t i = 5; i < w.size();) {
    // The low half of an instruction's first word is the opcode and the high half its length in
    // words: 0x00040047 is OpDecorate with 4 words.
    const uint32_t op = w[i] & 0xffff, n = w[i] >> 16;
    // A zero length would loop forever and an overlong one would read past the end, so the scan
    // stops there and keeps what it has.
    if (n == 0 || i + n > w.size()) break;
    const uint32_t *o = &w[i + 1];
    switch (op) {
    case 71: // OpDecorate
      // Decorations 34, 33 and 30 are DescriptorSet, Binding and Location, which carry a value; 2,
      // 3 and 11 are Block, BufferBlock and BuiltIn, kept as flags.
      if (n >= 4 && o[1] == 34) set_of[o[0]] = o[2];
      if (n >= 4 && o[1] == 33) binding_of[o[0]] = o[2];
      if (n >= 4 && o[1] == 30) location_of[o[0]] = o[2];
      if (o[1] == 2) block[o[0]] = true;
      if (o[1] == 3) buffer_block[o[0]] = true;
      if (o[1] == 11) builtin[o[0]] = true;
      break;
    case 43: // OpConstant
      if (n >= 4) constants[o[1]] = o[2];
      break;
    case 59: // OpVariable
      vars.push_back({o[0], o[1]});
      break;
    default:
      // The result id becomes the key and is left out of `ops`, so a pointer type holds {storage
      // class, pointee}.
      if ((op >= 19 && op <= 32) || op == 5341) types[o[0]] = {op, std::vector<uint32_t>(o + 1, o + n - 1)};
    }
    i += n;
  }
  // Peels nested arrays and multiplies their lengths: 3 arrays of 4 give 12. A runtime array
  // counts as 8, and a length not given by a plain OpConstant counts as 1.
  const auto strip = [&](uint32_t t, uint32_t *count) {
    *count = 1;
    while (types[t].op == 28 || types[t].op == 29) { // arrays
      *count *= types[t].op == 28 ? std::max(constants[types[t].ops[1]], 1u) : 8u;
      t = types[t].ops[0];
    }
    return t;
  };
  const auto base_of = [&](uint32_t t) {
    while (types[t].op == 23 || types[t].op == 24 || types[t].op == 28) t = types[t].ops[0]; // vectors, matrices, arrays
    if (types[t].op == 22) return types[t].ops[0] == 64 ? SpirvInterface::kDouble : SpirvInterface::kFloat;
    return types[t].op == 21 && types[t].ops[1] == 0 ? SpirvInterface::kUint : SpirvInterface::kSint;
  };
  SpirvInterface r;
  for (const auto &[ptr, id] : vars) {
    const Type &p = types[ptr];
    if (p.op != 32) continue;
    const uint32_t storage = p.ops[0];
    if (storage == 9) {
      r.push_constants = true;
      continue;
    }
    // Storage classes 1 and 3 are Input and Output. Built-ins have no location of their own to
    // report.
    if ((storage == 1 || storage == 3) && location_of.count(id) && !builtin[id]) {
      uint32_t count;
      const uint32_t t = strip(p.ops[1], &count);
      // A matrix takes one location per column, so an array of two mat4 at location 1 fills
      // locations 1 to 8.
      const uint32_t slots = types[t].op == 24 ? types[t].ops[1] : 1;
      for (uint32_t s = 0; s < count * slots; s++)
        (storage == 1 ? r.inputs : r.outputs)[location_of[id] + s] = base_of(t);
      continue;
    }
    // Variables without a binding, such as private ones, are no descriptors. A missing set
    // decoration reads as set 0 below.
    if (!binding_of.count(id)) continue;
    uint32_t count;
    const uint32_t t = strip(p.ops[1], &count);
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_MAX_ENUM;
    const Type &pointee = types[t];
    // BufferBlock in the Uniform class (2) is the older way to declare a storage buffer, so it
    // must be tested before the plain uniform case.
    if (storage == 12 || (storage == 2 && buffer_block[t])) {
      type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    } else if (storage == 2) {
      type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    } else if (pointee.op == 26) {
      type = VK_DESCRIPTOR_TYPE_SAMPLER;
    } else if (pointee.op == 27 || pointee.op == 25) {
      const Type &img = pointee.op == 27 ? types[pointee.ops[0]] : pointee;
      // Operand 1 is the dimension and operand 5 tells sampled (1) from storage (2) use. Subpass
      // data (6) is tested first, since input attachments also carry a 2 there.
      const uint32_t dim = img.ops[1], sampled = img.ops[5];
      if (dim == 6)
        type = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
      else if (dim == 5)
        type = sampled == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
      else if (pointee.op == 27)
        type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      else
        type = sampled == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    } else if (pointee.op == 5341) {
      type = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    }
    if (type != VK_DESCRIPTOR_TYPE_MAX_ENUM) r.bindings[{set_of[id], binding_of[id]}] = {type, count};
  }
  (void)block;
  return r;
}
