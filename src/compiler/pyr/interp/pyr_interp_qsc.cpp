// The Adreno back end's own intrinsics: storage-buffer forms with offsets in
// access-size units, the constant file (loads, stores and the copies of UBO,
// global and push-constant data into it), and the preamble markers:
// preamble_start_qsc is true for every invocation and elect_any_qsc for the
// first active one, so an inlined preamble runs once, before the code after
// it reads what it stored.
#include <cstring>

#include "pyr_interp_internal.h"

namespace pyr_interp_detail {

// Turns a resource source into the handle that buffer_region_for_handle looks up. If
// bindless_resource_qsc defines the source directly, the handle is built from that instruction:
// descriptor set from bit 24 up, low 12 bits of the index in bits 12 to 23. Set 1 with index 5
// gives 0x1005000.
uint64_t Machine::handle_of(const pyr_src &h, unsigned lane)
{
  pyr_instr *def = pyr_def_instr(h.def);
  if (def->type == pyr_instr_type_intrinsic &&
      pyr_instr_as_intrinsic(def)->intrinsic == pyr_intrinsic_bindless_resource_qsc) {
    pyr_intrinsic_instr *br = pyr_instr_as_intrinsic(def);
    return uint64_t(pyr_intrinsic_get(br, PYR_INTRINSIC_DESC_SET)) << 24 | (u(br->src[0], lane) & 0xfff) << 12;
  }
  // A single 64-bit component carries the handle in its upper half; any other source is used as it
  // is.
  return h.def->bit_size == 64 && h.def->num_components == 1 ? u(h, lane) >> 32 : u(h, lane);
}

// Runs one intrinsic for the lanes in m. False means it was not handled here, which includes
// ray_intersection_qsc when no callback is configured.
bool Machine::exec_backend_intrinsic(pyr_intrinsic_instr *intr, const Mask &m)
{
  pyr_def *dest = &intr->def;
  // An index the intrinsic does not have reads as 0, so base and the offset shift can be applied
  // without a check at each use.
  auto index = [&](pyr_intrinsic_index_flag k) {
    return pyr_intrinsic_instr_has(intr, k) ? uint32_t(pyr_intrinsic_get(intr, k)) : 0u;
  };
  const uint32_t base = index(PYR_INTRINSIC_BASE);
  std::vector<uint32_t> &cf = memory.const_file;
  std::vector<uint8_t> &cdef = memory.const_defined;
  // Past the end, the value is 0 and ok is false. An empty const_defined means every word present
  // is defined.
  auto cf_read = [&](uint64_t word, bool *ok) -> uint32_t {
    *ok = word < cf.size() && (cdef.empty() || cdef[word]);
    return word < cf.size() ? cf[word] : 0;
  };
  auto cf_write = [&](uint64_t word, uint32_t value, bool defined) {
    // Tested before the resize below, so a wild destination raises an event instead of growing the
    // file without limit.
    if (word >= (1u << 20)) {
      event("constant-file write out of bounds");
      return;
    }
    // Words that were there before tracking began count as defined, and this must precede the
    // growth. With 4 untracked words and a write to word 6, words 0 to 3 become defined, 4 and 5
    // are zero and undefined, and 6 takes the caller's flag.
    if (cdef.size() != cf.size())
      cdef.resize(cf.size(), 1);
    if (word >= cf.size()) {
      cf.resize(word + 1, 0);
      cdef.resize(word + 1, 0);
    }
    cf[word] = value;
    cdef[word] = defined;
  };
  // Storage-buffer forms: the offset in units of 2^offset_shift plus base.
  auto unit_ptr = [&](unsigned handle_src, unsigned units_src, unsigned l) {
    // Base is added before the shift, so it is in units too: offset 3, base 1 and shift 2 give
    // byte 16. The result wraps at 32 bits.
    uint64_t off = ((u(intr->src[units_src], l) + base) << index(PYR_INTRINSIC_OFFSET_SHIFT)) & 0xffffffffu;
    return Ptr{buffer_region_for_handle(handle_of(intr->src[handle_src], l)), int64_t(off), nullptr};
  };
  // 1-bit booleans take a 4-byte slot in memory.
  auto stride = [](unsigned bits) { return bits == 1 ? 4u : bits / 8; };

  switch (intr->intrinsic) {
  case pyr_intrinsic_ray_intersection_qsc:
    if (!config.ray_intersection)
      return false;
    // The components of the four sources are packed back to back into in, so together they must
    // not exceed 12. One undefined source makes all five results undefined.
    for_each_lane(m, [&](unsigned l) {
      uint32_t in[12], out[5] = {};
      unsigned k = 0;
      bool und = false;
      for (unsigned s = 0; s < 4; s++) {
        for (unsigned c = 0; c < intr->src[s].def->num_components; c++)
          in[k++] = uint32_t(u(intr->src[s], l, c));
        und |= src_undef(intr->src[s], l) != 0;
      }
      config.ray_intersection(in, out);
      for (unsigned c = 0; c < 5; c++)
        set(dest, l, c, out[c]);
      undef(dest, l) = und ? pyr_component_mask(5) : 0;
    });
    return true;
  case pyr_intrinsic_bindless_resource_qsc:
    // Only the index is passed on; handle_of goes back to this instruction for the descriptor set.
    for_each_lane(m, [&](unsigned l) {
      set(dest, l, 0, u(intr->src[0], l));
      undef(dest, l) = src_undef(intr->src[0], l, 1);
    });
    return true;
  case pyr_intrinsic_load_ssbo_qsc:
    for_each_lane(m, [&](unsigned l) { load_value(unit_ptr(0, 2, l), l, dest, stride(dest->bit_size), "load_ssbo_qsc"); });
    return true;
  case pyr_intrinsic_store_ssbo_qsc:
    for_each_lane(m, [&](unsigned l) {
      const pyr_src &v = intr->src[0];
      // A write mask that is zero or missing stores every component.
      uint32_t wm = index(PYR_INTRINSIC_WRITE_MASK);
      store_value(unit_ptr(1, 3, l), l, v, wm ? wm : pyr_component_mask(v.def->num_components),
                  stride(v.def->bit_size), "store_ssbo_qsc");
    });
    return true;
  case pyr_intrinsic_ssbo_atomic_qsc:
    for_each_lane(m, [&](unsigned l) { atomic(unit_ptr(0, 3, l), l, intr, 2, "ssbo_atomic_qsc"); });
    return true;
  case pyr_intrinsic_ssbo_atomic_swap_qsc:
    // The offset is source 4 here, not 3 as in the plain atomic.
    for_each_lane(m, [&](unsigned l) { atomic(unit_ptr(0, 4, l), l, intr, 2, "ssbo_atomic_qsc"); });
    return true;

  case pyr_intrinsic_load_const_qsc:
    for_each_lane(m, [&](unsigned l) {
      // An undefined offset makes the whole result undefined, whatever the words it reaches hold.
      uint16_t un = src_undef(intr->src[0], l, 1) ? pyr_component_mask(dest->num_components) : 0;
      // The sum is 64-bit, so a huge offset stays out of range instead of wrapping round to a
      // valid word.
      const uint64_t at = uint64_t(base) + u(intr->src[0], l);
      for (unsigned c = 0; c < dest->num_components; c++) {
        bool ok;
        uint64_t v = cf_read(at + c, &ok);
        if (!ok)
          un |= uint16_t(1u << c);
        set(dest, l, c, v);
      }
      undef(dest, l) = un;
    });
    return true;
  case pyr_intrinsic_store_const_qsc:
    // Every invocation stores the same uniform value.
    for_each_lane(m, [&](unsigned l) {
      const pyr_src &v = intr->src[0];
      // An undefined component is still written, but its word is marked undefined for later loads.
      for (unsigned c = 0; c < v.def->num_components; c++)
        cf_write(uint64_t(base) + c, uint32_t(u(v, l, c)), !(undef(v.def, l) & (1u << c)));
    });
    return true;
  case pyr_intrinsic_copy_ubo_to_uniform_qsc:
  case pyr_intrinsic_copy_global_to_uniform_qsc:
  case pyr_intrinsic_copy_push_const_to_uniform_qsc: {
    // The three copies differ only in source pointer, destination word and byte count; the staging
    // and the word-by-word write after them are shared.
    const uint32_t range = index(PYR_INTRINSIC_RANGE);
    for_each_lane(m, [&](unsigned l) {
      Ptr from;
      uint64_t to, bytes;
      if (intr->intrinsic == pyr_intrinsic_copy_ubo_to_uniform_qsc) {
        // (UBO, offset in vec4s) -> dword base, range vec4s.
        from = Ptr{buffer_region_for_handle(handle_of(intr->src[0], l)), int64_t(u(intr->src[1], l) * 16), nullptr};
        to = base, bytes = uint64_t(range) * 16;
      } else if (intr->intrinsic == pyr_intrinsic_copy_global_to_uniform_qsc) {
        // (address low/high, dword destination) at byte offset base, range vec4s.
        const pyr_src &a = intr->src[0];
        // The address comes either as two 32-bit halves, low first, or as one value.
        uint64_t addr = a.def->num_components == 2 ? (u(a, l, 0) | u(a, l, 1) << 32) : u(a, l);
        from = global_ptr(addr + base);
        to = u(intr->src[1], l), bytes = uint64_t(range) * 16;
      } else {
        // (dword destination) from push-constant word base, range words.
        from = Ptr{push_region, int64_t(base) * 4, nullptr};
        to = u(intr->src[0], l), bytes = uint64_t(range) * 4;
      }
      std::vector<uint8_t> data(bytes), def(bytes);
      // After a failed read the destination words are still written, but as undefined, so later
      // loads cannot take the old contents for valid data. A zero range skips both the read and
      // the loop.
      if (bytes && !read(from, l, unsigned(bytes), data.data(), def.data(), pyr_intrinsic_infos[intr->intrinsic].name))
        std::fill(def.begin(), def.end(), 0);
      for (uint64_t w = 0; w < bytes / 4; w++) {
        uint32_t v;
        memcpy(&v, &data[w * 4], 4);
        // A word counts as defined only if all four of its bytes are.
        cf_write(to + w, v, def[w * 4] && def[w * 4 + 1] && def[w * 4 + 2] && def[w * 4 + 3]);
      }
    });
    return true;
  }

  // Subgroups are consecutive local invocation indices.
  case pyr_intrinsic_load_subgroup_id_shift_qsc:
    // Counting trailing zeros gives log2 for a power of two, so a size of 64 yields 6; sg_size
    // must not be zero.
    for_each_lane(m, [&](unsigned l) { set(dest, l, 0, unsigned(__builtin_ctz(sg_size))), undef(dest, l) = 0; });
    return true;
  case pyr_intrinsic_preamble_start_qsc:
    for_each_lane(m, [&](unsigned l) { set(dest, l, 0, 1), undef(dest, l) = 0; });
    return true;
  case pyr_intrinsic_elect_any_qsc: {
    // Taken from the whole mask before the loop, so exactly one active lane gets true.
    const size_t first = m._Find_first();
    for_each_lane(m, [&](unsigned l) { set(dest, l, 0, l == first), undef(dest, l) = 0; });
    return true;
  }
  // These change no values or memory here, but must return true to count as handled.
  case pyr_intrinsic_preamble_end_qsc:
  case pyr_intrinsic_prefetch_sam_qsc:
  case pyr_intrinsic_prefetch_tex_qsc:
  case pyr_intrinsic_prefetch_ubo_qsc: return true;
  default: return false;
  }
}

} // namespace pyr_interp_detail
