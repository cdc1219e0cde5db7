// libFuzzer target over the SPIR-V module reader: any bytes must end in a
// shader the IR validator accepts or in null with a diagnostic, never in a
// crash. Each input is
// translated as a library and for its entry point's stage on both the
// structured and the goto path, with the driver's options. The mutator
// knows the instruction stream, so mutants keep a parseable header and
// reach past it: it edits operand ids, types, literals, opcodes and
// instruction lengths, and moves, copies and drops whole instructions.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "compiler/glsl_types.h"
#include "pyr_validate.h"
#include "util/ralloc.h"
#include "spirv_fuzz_kit.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  glsl_type_singleton_init_or_ref();
  return 0;
}

static void ignore(void *, int, size_t, const char *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<uint32_t> words(size / 4);
  if (!words.empty())
    memcpy(words.data(), data, words.size() * 4);
  xlt_translate_options o = driver_translate_options();
  o.debug_callback = ignore;
  o.amd_gcn_shader = o.amd_shader_ballot = o.amd_shader_trinary_minmax = o.amd_shader_explicit_vertex_parameter = true;
  o.debug_printf = true;
  std::vector<spirv_fuzz::run> runs = spirv_fuzz::runs_of(words.data(), words.size());
  // A kernel stage too, which takes the goto path by itself.
  runs.push_back({ZUNA_SHADER_KERNEL, "main", false, false});
  for (const spirv_fuzz::run &r : runs) {
    pyr_shader *s = spirv_fuzz::translate(r, words.data(), words.size(), nullptr, o);
    const std::string problems = s ? pyr_validate_shader(s) : std::string();
    if (!problems.empty()) {
      fprintf(stderr, "invalid IR for %s:\n%s", r.library ? "the library" : r.entry.c_str(), problems.c_str());
      abort();
    }
    ralloc_free(s);
  }
  return 0;
}

namespace {

struct instr {
  std::vector<uint32_t> w; // the first word holds count and opcode
};

// The instructions after the header, or false when the words do not split.
bool split(const std::vector<uint32_t> &w, std::vector<instr> *out)
{
  for (size_t i = 5; i < w.size();) {
    const uint32_t n = w[i] >> 16;
    if (n == 0 || n > w.size() - i)
      return false;
    out->push_back({std::vector<uint32_t>(w.begin() + long(i), w.begin() + long(i + n))});
    i += n;
  }
  return true;
}

bool is_type_opcode(uint32_t op)
{
  return (op >= SpvOpTypeVoid && op <= SpvOpTypeForwardPointer) || op == SpvOpTypeCooperativeMatrixKHR ||
         op == SpvOpTypeRayQueryKHR || op == SpvOpTypeAccelerationStructureKHR;
}

// Literals that sit on the edges of what the reader handles.
constexpr uint32_t kEdges[] = {0, 1, 2, 3, 4, 7, 16, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0xfffffffeu,
                               0x10000u, 0x3fffffu, 65535};

struct mutator {
  std::minstd_rand rng;
  std::vector<uint32_t> header;
  std::vector<instr> code;
  std::vector<uint32_t> ids, types; // results seen, and those of type instructions

  explicit mutator(unsigned seed) : rng(seed) {}
  uint32_t pick(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }

  void gather()
  {
    for (const instr &in : code) {
      const uint32_t op = in.w[0] & 0xffff;
      if (is_type_opcode(op) && in.w.size() > 1) {
        types.push_back(in.w[1]);
        ids.push_back(in.w[1]);
      } else if (in.w.size() > 2) {
        ids.push_back(in.w[2]);
      }
    }
  }
  uint32_t some_id() { return ids.empty() ? pick(header[3] + 1) : ids[pick(uint32_t(ids.size()))]; }

  // One structural edit; false when the module gave it nothing to edit.
  bool edit()
  {
    if (code.empty())
      return false;
    instr &in = code[pick(uint32_t(code.size()))];
    const uint32_t n = uint32_t(in.w.size());
    switch (pick(10)) {
    case 0: // an operand names another id
      if (n < 2)
        return false;
      in.w[1 + pick(n - 1)] = some_id();
      return true;
    case 1: { // a type operand names another type
      if (types.empty() || n < 2)
        return false;
      for (uint32_t k = 1; k < n; k++)
        for (uint32_t t : types)
          if (in.w[k] == t && pick(2)) {
            in.w[k] = types[pick(uint32_t(types.size()))];
            return true;
          }
      in.w[1] = types[pick(uint32_t(types.size()))];
      return true;
    }
    case 2: // a literal or operand on an edge
      if (n < 2)
        return false;
      in.w[1 + pick(n - 1)] = kEdges[pick(sizeof(kEdges) / 4)];
      return true;
    case 3: // one word more
      if (n >= 0xffff)
        return false;
      in.w.push_back(pick(3) ? some_id() : kEdges[pick(sizeof(kEdges) / 4)]);
      in.w[0] = uint32_t(in.w.size()) << 16 | (in.w[0] & 0xffff);
      return true;
    case 4: // one word less
      if (n < 2)
        return false;
      in.w.pop_back();
      in.w[0] = uint32_t(in.w.size()) << 16 | (in.w[0] & 0xffff);
      return true;
    case 5: { // another opcode with the same operands
      const instr &other = code[pick(uint32_t(code.size()))];
      in.w[0] = (in.w[0] & 0xffff0000u) | (pick(4) ? (other.w[0] & 0xffff) : pick(SpvOpTypeRayQueryKHR + 1));
      return true;
    }
    case 6: { // a copy of an instruction elsewhere, with a fresh result id
      instr copy = in;
      if (copy.w.size() > 2 && header[3] < 0x3fffff) {
        copy.w[2] = header[3]++;
        ids.push_back(copy.w[2]);
      }
      code.insert(code.begin() + long(pick(uint32_t(code.size()) + 1)), copy);
      return true;
    }
    case 7: // an instruction dropped
      code.erase(code.begin() + long(&in - code.data()));
      return true;
    case 8: // two instructions swapped
      std::swap(in, code[pick(uint32_t(code.size()))]);
      return true;
    default: // the same instruction twice in a row
      code.insert(code.begin() + long(&in - code.data()), in);
      return true;
    }
  }

  size_t write(uint8_t *data, size_t max_size) const
  {
    std::vector<uint32_t> out = header;
    for (const instr &in : code)
      out.insert(out.end(), in.w.begin(), in.w.end());
    if (out.size() * 4 > max_size)
      return 0;
    memcpy(data, out.data(), out.size() * 4);
    return out.size() * 4;
  }
};

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
  std::vector<uint32_t> words(size / 4);
  if (!words.empty())
    memcpy(words.data(), data, words.size() * 4);
  mutator m(seed);
  // Inputs that do not split into instructions, and now and then any
  // input, get libFuzzer's byte-level mutations.
  if (words.size() < 6 || words[0] != SpvMagicNumber || m.pick(16) == 0 || !split(words, &m.code))
    return LLVMFuzzerMutate(data, size, max_size);
  m.header.assign(words.begin(), words.begin() + 5);
  m.gather();
  const unsigned edits = 1 + m.pick(3);
  bool changed = false;
  for (unsigned i = 0; i < edits; i++)
    changed |= m.edit();
  const size_t out = changed ? m.write(data, max_size) : 0;
  return out ? out : LLVMFuzzerMutate(data, size, max_size);
}
