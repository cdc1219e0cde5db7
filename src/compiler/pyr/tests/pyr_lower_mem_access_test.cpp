// Memory access shapes: access bit sizes, uniform-buffer vec4 rows, atomics
// as compare-exchange loops, scratch variables and address multiplies, each
// checked by running shaders before and after the pass in the interpreter,
// plus the shapes the passes must build.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_io.h"
#include "pyr_lowering_test.h"
#include "pyr_opt_test_util.h"

namespace pyr_lower_mem_access_test {

namespace {

// ---------------------------------------------------------------------------
// Callbacks of the access-size lowering

enum class rule { backend, overfetch_per_component, overfetch_pairs, overfetch_alignbyte, word32 };

// Gives the largest power of two that divides every address of the form align_mul * k +
// align_offset. The lowest set bit of a nonzero offset decides it, so 16+12 gives 4 and 16+0 gives
// the full 16. It needs align_mul to be a power of two and align_offset to be below it.
unsigned whole_align(unsigned align_mul, unsigned align_offset)
{
  return align_offset ? align_offset & -align_offset : align_mul;
}

// The callback data points at a rule value, so one function serves all five policies. The backend
// rule forwards to the shared test helper, and word32 asks for a single aligned word whatever the
// size of the access.
pyr_mem_access_request test_rule(uint32_t op, uint32_t bytes, uint32_t bit_size, uint32_t align_mul,
                                 uint32_t align_offset, bool, uint32_t, const void *data)
{
  switch (*static_cast<const rule *>(data)) {
  case rule::backend: return pyr_test_backend_mem_access(op, bytes, bit_size, align_mul, align_offset, false, 0, nullptr);
  case rule::word32: return {1, 32, 4, pyr_mem_access_shift_per_component};
  default: {
    // Whole 32-bit words from a 4-byte aligned address: over-fetch below 4,
    // a misaligned start or aligned pieces above.
    const auto r = *static_cast<const rule *>(data);
    // The three over-fetching rules ask for the same pieces and differ only in the shift method,
    // that is, in how the wanted bytes are moved out of the loaded words.
    const pyr_mem_access_shift s = r == rule::overfetch_pairs       ? pyr_mem_access_shift_pairs_64bit
                                   : r == rule::overfetch_alignbyte ? pyr_mem_access_shift_alignbyte
                                                                    : pyr_mem_access_shift_per_component;
    // The word count is rounded up, and one extra word covers a start inside a word: 2 bytes ask
    // for 2 words, 12 bytes for 4. The cap of 4 means a 16-byte access gets no spare word, so a
    // misaligned one has to be fetched in more than one piece.
    return {uint8_t(std::min((bytes + 3) / 4 + 1, 4u)), 32, 4, s};
  }
  }
}

// Only the pointer to the rule is stored, so the caller's rule must stay alive until the pass has
// run. The callers keep it in a local next to the options.
pyr_lower_mem_access_bit_sizes_options options_for(const rule *r, uint32_t modes)
{
  pyr_lower_mem_access_bit_sizes_options o = {};
  o.callback = test_rule;
  o.modes = modes;
  o.cb_data = r;
  return o;
}

constexpr uint32_t all_memory = pyr_var_mem_ubo | pyr_var_mem_ssbo | pyr_var_mem_constant | pyr_var_mem_global |
                                pyr_var_mem_shared | pyr_var_function_temp | pyr_var_mem_push_const;

// Lists the plain loads and stores that expect_backend_shapes checks. Atomics fall to the default
// case, so words merged through atomics are not held to the load and store shapes.
bool is_treated_access(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_load_ubo:
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_store_ssbo:
  case pyr_intrinsic_load_shared:
  case pyr_intrinsic_store_shared:
  case pyr_intrinsic_load_push_constant:
  case pyr_intrinsic_load_scratch:
  case pyr_intrinsic_store_scratch:
  case pyr_intrinsic_load_global:
  case pyr_intrinsic_store_global: return true;
  default: return false;
  }
}

// Every access keeps a shape the back end's rule accepts as it stands.
void expect_backend_shapes(pyr_shader *s)
{
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        pyr_intrinsic_instr *i = pyr_instr_as_intrinsic(instr);
        if (!is_treated_access(i->intrinsic))
          continue;
        // A store carries its value in a source and a load in its result. The null return for
        // loads selects the def, so the size below is that of the data in both cases.
        pyr_src *data = pyr_get_io_data_src(i);
        const pyr_def *v = data ? data->def : &i->def;
        const unsigned am = unsigned(pyr_intrinsic_get(i, PYR_INTRINSIC_ALIGN_MUL));
        const unsigned ao = unsigned(pyr_intrinsic_get(i, PYR_INTRINSIC_ALIGN_OFFSET));
        // The access's own size and alignment go back into the rule. An accepted shape is one that
        // the rule returns unchanged, and the alignment it asks for must not exceed what the
        // access guarantees.
        pyr_mem_access_request r = pyr_test_backend_mem_access(i->intrinsic, v->num_components * v->bit_size / 8,
                                                               v->bit_size, am, ao, false, 0, nullptr);
        EXPECT_EQ(r.num_components, v->num_components) << pyr_intrinsic_infos[i->intrinsic].name;
        EXPECT_EQ(r.bit_size, v->bit_size) << pyr_intrinsic_infos[i->intrinsic].name;
        EXPECT_LE(r.align, whole_align(am, ao)) << pyr_intrinsic_infos[i->intrinsic].name;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Differential runs over random shapes

enum class what { load_ubo, load_ssbo, load_push_constant, store_ssbo, store_shared };

// One random access. A zero write_mask marks a load, which random_shape relies on when it picks
// constant offsets. The base is nonzero only for push constant loads and shared stores.
struct shape {
  what op;
  unsigned n, bits, align_mul, align_offset, write_mask, base;
  bool const_offset;
};

std::string describe(const shape &s)
{
  // Indexed by the value of the enum, so the order of the names must follow the order of the
  // enumerators.
  static const char *names[] = {"load_ubo", "load_ssbo", "load_push_constant", "store_ssbo", "store_shared"};
  return std::string(names[int(s.op)]) + " " + std::to_string(s.n) + "x" + std::to_string(s.bits) + " align " +
         std::to_string(s.align_mul) + "+" + std::to_string(s.align_offset) + " mask " +
         std::to_string(s.write_mask) + " base " + std::to_string(s.base) + (s.const_offset ? " const" : "");
}

// Each invocation owns 128 bytes of the input, output and shared memory.
// The access sits at a per-invocation offset of the shape's alignment,
// moved by a run-time multiple of align_mul read from the input.
void build_access(opt_shader &t, const shape &s)
{
  pyr_builder *b = &t.b;
  pyr_def *lid = t.lid();
  pyr_def *region = pyr_imul_imm(b, lid, 128);
  pyr_def *offset;
  if (s.const_offset) {
    // The 16 is a multiple of every align_mul that random_shape picks (1 to 16), so adding it
    // keeps the stated alignment true. All invocations read the same place here, which is fine for
    // loads only.
    offset = t.imm(16 + s.align_offset);
  } else {
    // The multiplier is 0 to 3, so the access moves by at most 48 bytes. The worst case is 16 + 15
    // + 48 plus a base of 8 and 32 bytes of data, which ends at byte 119 of the region. Larger
    // steps or wider values could run into the next invocation's 128 bytes.
    pyr_def *wiggle = _pyr_build_load_ssbo(b, 1, 32, t.buffer(0), region, {.align_mul = 16});
    wiggle = pyr_imul_imm(b, pyr_iand_imm(b, wiggle, 3), s.align_mul);
    offset = pyr_iadd(b, pyr_iadd_imm(b, region, 16 + s.align_offset), wiggle);
  }
  pyr_def *value = nullptr;
  switch (s.op) {
  case what::load_ubo:
    value = _pyr_build_load_ubo(b, s.n, s.bits, t.buffer(0), offset,
                                {.align_mul = s.align_mul, .align_offset = s.align_offset, .range = ~0u});
    break;
  case what::load_ssbo:
    value = _pyr_build_load_ssbo(b, s.n, s.bits, t.buffer(0), offset,
                                 {.align_mul = s.align_mul, .align_offset = s.align_offset});
    break;
  case what::load_push_constant:
    value = _pyr_build_load_push_constant(b, s.n, s.bits, offset,
                                          {.base = int32_t(s.base), .range = ~0u, .align_mul = s.align_mul,
                                           .align_offset = s.align_offset});
    break;
  case what::store_ssbo:
  case what::store_shared: {
    // The stored value comes from the second half of the region, away from the word at its start
    // that chose the offset. At most 32 bytes are read, so the load ends at byte 96.
    pyr_def *data = _pyr_build_load_ssbo(b, s.n, s.bits, t.buffer(0), pyr_iadd_imm(b, region, 64), {.align_mul = 16});
    if (s.op == what::store_ssbo) {
      _pyr_build_store_ssbo(b, data, t.buffer(1), offset,
                            {.write_mask = s.write_mask, .align_mul = s.align_mul, .align_offset = s.align_offset});
      return;
    }
    // Defined shared bytes first, so that merged words read defined data.
    for (unsigned k = 0; k < 8; k++)
      _pyr_build_store_shared(b, _pyr_build_load_ssbo(b, 4, 32, t.buffer(0), pyr_iadd_imm(b, region, 16 * k), {.align_mul = 16}),
                              pyr_iadd_imm(b, region, 16 * k), {.write_mask = 0xf, .align_mul = 16});
    _pyr_build_store_shared(b, data, offset,
                            {.base = int32_t(s.base), .write_mask = s.write_mask, .align_mul = s.align_mul,
                             .align_offset = s.align_offset});
    // Copies the whole 128-byte region out of shared memory, not just the stored bytes. A lowered
    // store that touches a byte outside its write mask or range therefore shows up as a difference
    // in the output.
    for (unsigned k = 0; k < 8; k++) {
      pyr_def *w = _pyr_build_load_shared(b, 4, 32, pyr_iadd_imm(b, region, 16 * k), {.align_mul = 16});
      _pyr_build_store_ssbo(b, w, t.buffer(1), pyr_iadd_imm(b, region, 16 * k), {.write_mask = 0xf, .align_mul = 16});
    }
    return;
  }
  }
  // Only loads get here, since both store cases return above. The value goes to the start of the
  // invocation's own region with a full mask, so every loaded component is compared.
  _pyr_build_store_ssbo(b, value, t.buffer(1), region, {.write_mask = pyr_component_mask(s.n), .align_mul = 16});
}

// Draws one shape from the shared generator. The number of draws depends on the results, so adding
// or removing a draw changes all the shapes that follow it in the test.
shape random_shape(std::mt19937 &rng, what op)
{
  static const unsigned bit_sizes[] = {8, 16, 32, 64}, counts[] = {1, 2, 3, 4, 8, 16};
  shape s = {};
  s.op = op;
  // Redraws until the value fits in 256 bits: 16x16 and 4x64 pass, 16x32 and 8x64 are rejected.
  // The region arithmetic in build_access depends on this limit of 32 bytes.
  do {
    s.bits = bit_sizes[rng() % 4];
    s.n = counts[rng() % 6];
  } while (s.n * s.bits > 256);
  // The alignment is 1, 2, 4, 8 or 16, and the offset is reduced modulo it, which keeps the offset
  // below align_mul as whole_align expects.
  s.align_mul = 1u << (rng() % 5);
  s.align_offset = rng() % s.align_mul;
  // Taking the remainder by the full mask and adding 1 gives a value from 1 up to the full mask. A
  // store thus writes at least one component, and masks with gaps such as 0b101 occur too.
  s.write_mask = op == what::store_ssbo || op == what::store_shared ? 1 + rng() % pyr_component_mask(s.n) : 0;
  s.base = op == what::store_shared || op == what::load_push_constant ? (rng() % 3) * 4 : 0;
  // Stores at one constant offset would race between invocations.
  s.const_offset = !s.write_mask && rng() % 5 == 0;
  return s;
}

TEST(PyrLowerMemAccessBitSizes, MatchesTheInterpreterOnRandomShapes)
{
  // The seed is fixed, and the standard defines the output of mt19937, so each run tests the same
  // shapes and a failure can be repeated. The trace text names the shape and the rule that failed.
  std::mt19937 rng(62);
  const rule rules[] = {rule::backend, rule::overfetch_per_component, rule::overfetch_pairs,
                        rule::overfetch_alignbyte, rule::word32};
  for (what op : {what::load_ubo, what::load_ssbo, what::load_push_constant, what::store_ssbo, what::store_shared}) {
    for (unsigned i = 0; i < 12; i++) {
      const shape s = random_shape(rng, op);
      // With 12 shapes and 5 rules each operation meets every rule at least twice; the first two
      // rules get a third turn.
      const rule r = rules[i % 5];
      SCOPED_TRACE(describe(s) + " rule " + std::to_string(int(r)));
      opt_shader t;
      t.check.num_sets = 3;
      t.check.push_constant_size = 1024;
      build_access(t, s);
      pyr_lower_mem_access_bit_sizes_options o = options_for(&r, all_memory);
      // The pass's progress is not checked, because a random shape may already satisfy the rule.
      // What counts is that the shader computes the same results.
      run_pass(t, [&o](pyr_shader *sh) { return pyr_lower_mem_access_bit_sizes(sh, &o); });
      // The shape check asks the back end's rule, so it holds only where that same rule drove the
      // pass. The other rules ask for shapes of their own.
      if (r == rule::backend)
        expect_backend_shapes(t.shader());
    }
  }
}

// ---------------------------------------------------------------------------
// The shapes of single cases

struct single {
  // Holds a shader for one hand-built access, with a default offset of 4 bytes per invocation. A
  // test builds the access, calls lower with a callback and then uses of to look at what remains.
  opt_shader t;
  pyr_def *offset;
  explicit single(bool runtime_offset = true)
  {
    offset = runtime_offset ? pyr_imul_imm(&t.b, t.lid(), 4) : t.imm(0);
  }
  bool lower(pyr_mem_access_request (*cb)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t, const void *),
             uint32_t modes = all_memory)
  {
    pyr_lower_mem_access_bit_sizes_options o = {};
    // The callback data stays null here, so a callback passed to lower must not read it. The ones
    // below ignore that argument.
    o.callback = cb;
    o.modes = modes;
    return run_pass(t, [&o](pyr_shader *s) { return pyr_lower_mem_access_bit_sizes(s, &o); });
  }
  void out(pyr_def *v)
  {
    // Each invocation writes to its own 64 bytes, and the store is stated as 64-byte aligned, so
    // the result store itself gives the pass no misalignment to deal with.
    _pyr_build_store_ssbo(&t.b, v, t.buffer(1), pyr_imul_imm(&t.b, t.lid(), 64),
                          {.write_mask = pyr_component_mask(v->num_components), .align_mul = 64});
  }
  std::vector<pyr_intrinsic_instr *> of(pyr_intrinsic_op op) { return shader_intrinsics(t.shader(), op); }
};

// Defines a callback with a fixed answer that ignores size and alignment. Stores of 32-bit data to
// storage buffers get four words instead, so that the fixed answer bears on the load under test
// and not on the store which single::out adds.
#define ANSWER(name, n, bits, align, shift)                                                                  \
  pyr_mem_access_request name(uint32_t op, uint32_t, uint32_t b, uint32_t, uint32_t, bool, uint32_t, const void *) \
  {                                                                                                          \
    if (op == pyr_intrinsic_store_ssbo && b == 32)                                                           \
      return {4, 32, 4, pyr_mem_access_shift_per_component};                                                 \
    return {n, bits, align, shift};                                                                          \
  }
ANSWER(four_words, 4, 32, 4, pyr_mem_access_shift_per_component)
ANSWER(one_word, 1, 32, 4, pyr_mem_access_shift_per_component)
ANSWER(one_word_pairs, 1, 32, 4, pyr_mem_access_shift_pairs_64bit)
#undef ANSWER

pyr_mem_access_request as_asked(uint32_t, uint32_t bytes, uint32_t bits, uint32_t, uint32_t, bool, uint32_t,
                                const void *)
{
  // Hands back the request's own shape: 12 bytes of 32-bit data become 3 components of 32 bits.
  // The alignment of 1 is met by any address, so neither size nor alignment gives a reason to
  // split.
  return {uint8_t(bytes * 8 / bits), uint8_t(bits), 1, pyr_mem_access_shift_per_component};
}

// Asks for an aligned 32-bit word for any 8-bit store, even one that writes fewer than 4 bytes.
// That forces the store to merge with bytes it does not own. Loads keep the shape they came with.
pyr_mem_access_request three_bytes_as_word(uint32_t op, uint32_t bytes, uint32_t bits, uint32_t, uint32_t, bool,
                                           uint32_t, const void *)
{
  if (op == pyr_intrinsic_store_ssbo && bits == 8)
    return {1, 32, 4, pyr_mem_access_shift_per_component};
  return {uint8_t(bytes * 8 / bits), uint8_t(bits), 1, pyr_mem_access_shift_per_component};
}

TEST(PyrLowerMemAccessBitSizes, AcceptedShapesStay)
{
  single s;
  s.out(_pyr_build_load_ssbo(&s.t.b, 3, 32, s.t.buffer(0), s.offset, {.align_mul = 4}));
  EXPECT_FALSE(s.lower(as_asked));
  // A gap in the write mask splits the store even when its shape is fine.
  single g;
  pyr_def *v = _pyr_build_load_ssbo(&g.t.b, 4, 32, g.t.buffer(0), g.offset, {.align_mul = 16});
  // The mask 0xd is binary 1101: component 0 alone, then components 2 and 3. The second run starts
  // 2 * 4 = 8 bytes in, which gives the widths 1 and 2 and the align offset of 8 expected below.
  _pyr_build_store_ssbo(&g.t.b, v, g.t.buffer(1), g.offset, {.write_mask = 0xd, .align_mul = 16});
  EXPECT_TRUE(g.lower(as_asked));
  auto stores = g.of(pyr_intrinsic_store_ssbo);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0]->num_components, 1u);
  EXPECT_EQ(stores[1]->num_components, 2u);
  EXPECT_EQ(pyr_intrinsic_get(stores[1], PYR_INTRINSIC_ALIGN_OFFSET), 8u);
}

TEST(PyrLowerMemAccessBitSizes, PartCases)
{
  {
    SCOPED_TRACE("3x32 over-fetching 16 bytes");
    single s;
    // The offset is a multiple of 16, so the 12 wanted bytes start on a word and fit in a
    // four-word load. One load is enough, and its fourth component is simply not used.
    s.out(_pyr_build_load_ssbo(&s.t.b, 3, 32, s.t.buffer(0), pyr_imul_imm(&s.t.b, s.t.lid(), 16), {.align_mul = 16}));
    EXPECT_TRUE(s.lower(four_words, pyr_var_mem_ssbo));
    auto loads = s.of(pyr_intrinsic_load_ssbo);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]->def.num_components, 4u);
  }
  {
    SCOPED_TRACE("16-bit UBO load shifted by 0 or 16");
    single s;
    // Offsets step by 2 bytes, so the value lies in the lower or upper half of a word but never
    // across two. Invocation 1 reads byte 2: the word at 0, shifted right by 16.
    pyr_def *off = pyr_imul_imm(&s.t.b, s.t.lid(), 2);
    s.out(pyr_u2u32(&s.t.b, _pyr_build_load_ubo(&s.t.b, 1, 16, s.t.buffer(0), off, {.align_mul = 2, .range = ~0u})));
    EXPECT_TRUE(s.lower(one_word, pyr_var_mem_ubo));
    auto loads = s.of(pyr_intrinsic_load_ubo);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]->def.bit_size, 32u);
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_ALIGN_MUL), 4u);
    // Source 1 of the load is the byte offset. An AND there shows that the address is rounded down
    // to a word, which is what makes the alignment of 4 checked above true.
    pyr_instr *addr = pyr_def_instr(loads[0]->src[1].def);
    ASSERT_EQ(addr->type, pyr_instr_type_alu);
    EXPECT_EQ(pyr_instr_as_alu(addr)->op, pyr_op_iand);
  }
  {
    SCOPED_TRACE("2x16 at offset 2");
    single s;
    // The pair straddles two words. Invocation 1 reads bytes 10 to 13, which are the upper half of
    // the word at 8 and the lower half of the word at 12. Hence two loads, both word-aligned.
    pyr_def *off = pyr_iadd_imm(&s.t.b, pyr_imul_imm(&s.t.b, s.t.lid(), 8), 2);
    s.out(pyr_u2u32(&s.t.b, _pyr_build_load_ssbo(&s.t.b, 2, 16, s.t.buffer(0), off, {.align_mul = 4, .align_offset = 2})));
    EXPECT_TRUE(s.lower(one_word, pyr_var_mem_ssbo));
    auto loads = s.of(pyr_intrinsic_load_ssbo);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_ALIGN_OFFSET), 0u);
    EXPECT_EQ(pyr_intrinsic_get(loads[1], PYR_INTRINSIC_ALIGN_OFFSET), 0u);
    EXPECT_EQ(loads[0]->def.bit_size, 32u);
  }
  {
    SCOPED_TRACE("3-byte merged word");
    single s;
    pyr_def *off = pyr_imul_imm(&s.t.b, s.t.lid(), 8);
    pyr_def *v = _pyr_build_load_ssbo(&s.t.b, 3, 8, s.t.buffer(0), off, {.align_mul = 4});
    _pyr_build_store_ssbo(&s.t.b, v, s.t.buffer(1), off, {.write_mask = 7, .align_mul = 4});
    EXPECT_TRUE(s.lower(three_bytes_as_word, pyr_var_mem_ssbo));
    // The word is merged by two atomics: the AND clears the three written bytes and the OR puts in
    // the new ones. The order matters, since an AND that came last would clear the new data. A
    // plain load and store instead could undo a concurrent write to the fourth byte.
    auto atomics = s.of(pyr_intrinsic_ssbo_atomic);
    ASSERT_EQ(atomics.size(), 2u);
    EXPECT_EQ(pyr_intrinsic_get(atomics[0], PYR_INTRINSIC_ATOMIC_OP), uint64_t(pyr_atomic_op_iand));
    EXPECT_EQ(pyr_intrinsic_get(atomics[1], PYR_INTRINSIC_ATOMIC_OP), uint64_t(pyr_atomic_op_ior));
    EXPECT_TRUE(s.of(pyr_intrinsic_store_ssbo).empty());
    // The keep mask is ~0x00ffffff: the fourth byte stays.
    pyr_instr *keep = pyr_def_instr(atomics[0]->src[2].def);
    ASSERT_EQ(keep->type, pyr_instr_type_alu);
    // The mask is still an ALU instruction on a constant, so the test reads that instruction's
    // operand, 0xffffff, the bits being written. If the pass folded the mask into a constant, the
    // type check above would fail.
    const pyr_const_value *mask = pyr_src_as_const_value(pyr_instr_as_alu(keep)->src[0].src);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->u32, 0xffffffu);
  }
  {
    SCOPED_TRACE("over-fetch of an offset counted in 2-byte units");
    single s;
    // The offset is lid * 3 + 1 in units of 2 bytes, so invocation 0 reads byte 2 and invocation 1
    // byte 8. The widened load must count in bytes, which the shift of 0 checked below shows.
    pyr_def *off = pyr_iadd_imm(&s.t.b, pyr_imul_imm(&s.t.b, s.t.lid(), 3), 1);
    s.out(pyr_u2u32(&s.t.b, _pyr_build_load_ssbo(&s.t.b, 1, 16, s.t.buffer(0), off, {.align_mul = 2, .offset_shift = 1})));
    EXPECT_TRUE(s.lower(one_word, pyr_var_mem_ssbo));
    auto loads = s.of(pyr_intrinsic_load_ssbo);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_OFFSET_SHIFT), 0u);
  }
  {
    SCOPED_TRACE("pairs_64bit on one component shifts per component");
    single s;
    // The load starts one byte into a word and so needs bytes from two words, yet the rule allows
    // one component per load. The 64-bit pair shift needs two neighbouring words in one load, so
    // no 64-bit pack may appear.
    s.out(_pyr_build_load_ssbo(&s.t.b, 1, 32, s.t.buffer(0), pyr_iadd_imm(&s.t.b, s.offset, 1), {.align_mul = 1}));
    EXPECT_TRUE(s.lower(one_word_pairs, pyr_var_mem_ssbo));
    EXPECT_EQ(count_instrs(s.t.shader(), pyr_instr_type_alu, pyr_op_pack_64_2x32_split), 0u);
  }
}

// The back end's rule never asks a store for more alignment than its piece
// has, so stores never reach the merged-word path with it.
TEST(PyrLowerMemAccessBitSizes, BackendRuleNeverMergesWords)
{
  const rule r = rule::backend;
  for (unsigned align_mul : {1u, 2u, 4u, 8u})
    for (unsigned bits : {8u, 16u, 32u, 64u})
      for (unsigned n = 1; n <= 4; n++) {
        single s;
        pyr_def *v = _pyr_build_load_ssbo(&s.t.b, n, bits, s.t.buffer(0), s.offset, {.align_mul = 16});
        // The remainder gives an offset of 1 for every alignment above 1, the least favourable
        // start, and 0 for an alignment of 1, where the offset has to stay below align_mul.
        _pyr_build_store_ssbo(&s.t.b, v, s.t.buffer(1), pyr_iadd_imm(&s.t.b, s.offset, 1 % align_mul),
                              {.write_mask = pyr_component_mask(n), .align_mul = align_mul,
                               .align_offset = 1 % align_mul});
        _pyr_build_store_shared(&s.t.b, v, s.offset, {.write_mask = pyr_component_mask(n), .align_mul = align_mul});
        pyr_lower_mem_access_bit_sizes_options o = options_for(&r, all_memory);
        // The pass is called directly here and not through run_pass. The test looks only at the
        // validity of the shader and at the absence of atomics, for each of the 64 combinations.
        pyr_lower_mem_access_bit_sizes(s.t.shader(), &o);
        EXPECT_PYR_VALID(s.t.shader());
        EXPECT_TRUE(s.of(pyr_intrinsic_ssbo_atomic).empty());
        EXPECT_TRUE(s.of(pyr_intrinsic_shared_atomic).empty());
      }
}

// ---------------------------------------------------------------------------
// Uniform-buffer rows

struct ubo_case {
  const char *name;
  unsigned n, bits, align_mul, align_offset;
  // The expected result: how many row loads there are, then the width and start of the first one.
  // The start counts components of the load's own bit size, not bytes.
  unsigned row_loads, first_components, component;
};

TEST(PyrLowerUboVec4, Cases)
{
  // A start known within the 16-byte row allows a narrow load: offset 8 of 32-bit data is
  // component 2, and offset 6 of 16-bit data is component 3. With a smaller alignment the start is
  // known only at run time, so the whole row is loaded: 4, 8 or 2 components for 32, 16 or 64
  // bits. A vec3 aligned to 4 may start at component 3 and run into the next row, hence two loads.
  const ubo_case cases[] = {
      {"vec4 at a row", 4, 32, 16, 0, 1, 4, 0},
      {"vec2 at component 2", 2, 32, 16, 8, 1, 2, 2},
      {"vec2 in a run-time half", 2, 32, 8, 0, 1, 4, 0},
      {"vec3 over two rows", 3, 32, 4, 0, 2, 4, 0},
      {"16-bit scalar anywhere", 1, 16, 2, 0, 1, 8, 0},
      {"16-bit pair inside a row", 2, 16, 16, 6, 1, 2, 3},
      {"64-bit scalar", 1, 64, 8, 0, 1, 2, 0},
  };
  for (const ubo_case &c : cases) {
    SCOPED_TRACE(c.name);
    opt_shader t;
    // Offsets of the stated alignment, moved by a run-time multiple of it.
    pyr_def *w = _pyr_build_load_ssbo(&t.b, 1, 32, t.buffer(0), pyr_imul_imm(&t.b, t.lid(), 16), {.align_mul = 16});
    // The multiplier is 0 to 63, so a case with alignment 8 can land in either half of a row, and
    // one with alignment 4 on any of its four words. This makes the run-time selection matter in
    // the interpreter.
    pyr_def *off = pyr_iadd_imm(&t.b, pyr_imul_imm(&t.b, pyr_iand_imm(&t.b, w, 63), c.align_mul), c.align_offset);
    pyr_def *v = _pyr_build_load_ubo(&t.b, c.n, c.bits, t.buffer(0), off,
                                     {.access = ACCESS_NON_WRITEABLE, .align_mul = c.align_mul,
                                      .align_offset = c.align_offset, .range = ~0u});
    _pyr_build_store_ssbo(&t.b, v, t.buffer(1), pyr_imul_imm(&t.b, t.lid(), 32),
                          {.write_mask = pyr_component_mask(c.n), .align_mul = 32});
    EXPECT_TRUE(run_pass(t, pyr_lower_ubo_vec4));
    auto rows = shader_intrinsics(t.shader(), pyr_intrinsic_load_ubo_vec4);
    // An assertion, not an expectation, because the checks below index the list by the expected
    // number of loads.
    ASSERT_EQ(rows.size(), c.row_loads);
    EXPECT_EQ(rows[0]->def.num_components, c.first_components);
    EXPECT_EQ(pyr_intrinsic_get(rows[0], PYR_INTRINSIC_COMPONENT), c.component);
    EXPECT_EQ(pyr_intrinsic_get(rows[0], PYR_INTRINSIC_ACCESS), uint64_t(ACCESS_NON_WRITEABLE));
    if (c.row_loads == 2) {
      EXPECT_EQ(pyr_intrinsic_get(rows[1], PYR_INTRINSIC_ACCESS), 0u);
    }
  }
}

// The back end's order: access sizes with its rule, then rows.
TEST(PyrLowerUboVec4, AfterAccessSizes)
{
  std::mt19937 rng(126);
  const rule r = rule::backend;
  for (unsigned i = 0; i < 12; i++) {
    shape s = random_shape(rng, what::load_ubo);
    SCOPED_TRACE(describe(s));
    opt_shader t;
    t.check.num_sets = 3;
    build_access(t, s);
    pyr_lower_mem_access_bit_sizes_options o = options_for(&r, pyr_var_mem_ubo);
    // Both passes run inside one step, so the comparison is between the shader before the first
    // and after the second. Only the progress of the row lowering is returned.
    run_pass(t, [&o](pyr_shader *sh) {
      pyr_lower_mem_access_bit_sizes(sh, &o);
      return pyr_lower_ubo_vec4(sh);
    });
    // Whatever sizes the first pass produced, the second has to turn every remaining
    // uniform-buffer load into a row load.
    EXPECT_TRUE(shader_intrinsics(t.shader(), pyr_intrinsic_load_ubo).empty());
  }
}

// ---------------------------------------------------------------------------
// Atomics

bool atomic_supported(const pyr_instr *instr, const void *)
{
  // Rejects only 64-bit atomics, so those are the ones rewritten as loops. The cast requires an
  // intrinsic, so the filter must not be called on other instructions.
  return pyr_instr_as_intrinsic(instr)->def.bit_size != 64;
}

// Several invocations of several workgroups hit the same few words; the
// returned values go to the output.
TEST(PyrLowerAtomics, LoopsMatchNativeAtomics)
{
  const pyr_atomic_op ops[] = {pyr_atomic_op_iadd, pyr_atomic_op_imin, pyr_atomic_op_umax, pyr_atomic_op_iand,
                               pyr_atomic_op_ior, pyr_atomic_op_ixor, pyr_atomic_op_fadd, pyr_atomic_op_fmax};
  for (pyr_atomic_op aop : ops) {
    for (const char *where : {"global", "ssbo", "shared"}) {
      SCOPED_TRACE(std::string(pyr_atomic_op_name(aop)) + " " + where);
      opt_shader t;
      t.check.num_sets = 3;
      t.check.config.workgroup_count[0] = 3;
      t.check.config.subgroup_size = 8;
      // The address 0x100000 has to match the constant that the global case below adds its slot
      // to.
      t.check.buffers.push_back({0, 2, 0, 64, 0x100000});
      pyr_builder *b = &t.b;
      pyr_def *lid = t.lid();
      pyr_def *data = _pyr_build_load_ssbo(b, 1, 64, t.buffer(0), pyr_imul_imm(b, lid, 16), {.align_mul = 16});
      // Slots repeat every four invocations: 0, 4 and 8 share the first 8-byte word. That
      // contention can make a compare-exchange fail and its loop go round again.
      pyr_def *slot = pyr_imul_imm(b, pyr_iand_imm(b, lid, 3), 8);
      pyr_def *old;
      const std::string w = where;
      if (w == "global") {
        pyr_def *addr = pyr_iadd(b, pyr_imm_intN_t(b, 0x100000, 64), pyr_u2uN(b, slot, 64));
        old = _pyr_build_global_atomic(b, 64, addr, data, {.atomic_op = aop});
      } else if (w == "ssbo") {
        // The contended words start at byte 512, clear of the returned values at lid * 16, as long
        // as lid is below 32.
        old = _pyr_build_ssbo_atomic(b, 64, t.buffer(1), pyr_iadd_imm(b, slot, 512), data, {.atomic_op = aop});
      } else {
        // Defined shared words first; one subgroup, so no races.
        _pyr_build_store_shared(b, pyr_imm_intN_t(b, 5, 64), slot, {.base = 24, .write_mask = 1, .align_mul = 8});
        old = _pyr_build_shared_atomic(b, 64, slot, data, {.base = 24, .atomic_op = aop});
        // Reads the word back after the atomic and stores it 8 bytes past the returned value, so
        // the shared case compares the contents of memory as well as the result. Each access to
        // the slot uses base 24 and thus the same address.
        pyr_def *now = _pyr_build_load_shared(b, 1, 64, slot, {.base = 24, .align_mul = 8});
        _pyr_build_store_ssbo(b, now, t.buffer(1), pyr_iadd_imm(b, pyr_imul_imm(b, lid, 16), 8),
                              {.write_mask = 1, .align_mul = 8});
      }
      _pyr_build_store_ssbo(b, old, t.buffer(1), pyr_imul_imm(b, lid, 16), {.write_mask = 1, .align_mul = 16});
      EXPECT_TRUE(run_pass(t, [](pyr_shader *s) { return pyr_lower_atomics(s, atomic_supported); }));
      // No native read-modify-write may remain in any of the three memories. The compare-exchange
      // is a separate swap intrinsic and is not counted.
      EXPECT_EQ(count_instrs(t.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_global_atomic) +
                    count_instrs(t.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_ssbo_atomic) +
                    count_instrs(t.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_shared_atomic),
                0u);
    }
  }
}

TEST(PyrLowerAtomics, Shapes)
{
  {
    SCOPED_TRACE("64-bit global iadd: load, loop, swap, break");
    opt_shader t;
    pyr_def *addr = pyr_imm_intN_t(&t.b, 0x1000, 64);
    // Address and operand are constants, so the shader has no integer add of its own. The single
    // iadd counted below must be the one that computes the new value in the loop.
    pyr_def *old = _pyr_build_global_atomic(&t.b, 64, addr, pyr_imm_intN_t(&t.b, 3, 64), {.atomic_op = pyr_atomic_op_iadd});
    t.out(0, pyr_unpack_64_2x32_split_x(&t.b, old));
    EXPECT_TRUE(pyr_lower_atomics(t.shader(), atomic_supported));
    EXPECT_PYR_VALID(t.shader());
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_global);
    // One load supplies the first guess of the old value. Later guesses come from the swap itself,
    // so no second load is expected, and the only jump is the break taken when the swap succeeds.
    auto swaps = shader_intrinsics(t.shader(), pyr_intrinsic_global_atomic_swap);
    ASSERT_EQ(loads.size(), 1u);
    ASSERT_EQ(swaps.size(), 1u);
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_ACCESS), uint64_t(ACCESS_COHERENT | ACCESS_ATOMIC));
    EXPECT_EQ(pyr_intrinsic_get(swaps[0], PYR_INTRINSIC_ATOMIC_OP), uint64_t(pyr_atomic_op_cmpxchg));
    EXPECT_EQ(count_instrs(t.shader(), pyr_instr_type_alu, pyr_op_iadd), 1u);
    EXPECT_EQ(count_instrs(t.shader(), pyr_instr_type_jump), 1u);
    // The result's user reads the swap.
    auto unpack = pyr_instr_as_alu(pyr_src_parent_instr(pyr_src_from_use_link(swaps[0]->def.uses.next)));
    EXPECT_TRUE(unpack->op == pyr_op_unpack_64_2x32_split_x || unpack->op == pyr_op_ieq);
  }
  {
    SCOPED_TRACE("32-bit and xchg/cmpxchg untouched, analyses kept");
    opt_shader t;
    pyr_def *buf = t.buffer(1), *off = t.imm(0);
    _pyr_build_ssbo_atomic(&t.b, 32, buf, off, t.imm(1), {.atomic_op = pyr_atomic_op_iadd});
    // The 64-bit exchange and compare-exchange stay although the filter rejects their size. A loop
    // built on compare-exchange has nothing to offer an operation that already is one, and the
    // test requires the exchange to stay as well.
    _pyr_build_ssbo_atomic(&t.b, 64, buf, off, pyr_imm_intN_t(&t.b, 1, 64), {.atomic_op = pyr_atomic_op_xchg});
    _pyr_build_ssbo_atomic_swap(&t.b, 64, buf, off, pyr_imm_intN_t(&t.b, 1, 64), pyr_imm_intN_t(&t.b, 2, 64),
                                {.atomic_op = pyr_atomic_op_cmpxchg});
    pyr_metadata_require(t.impl(), pyr_metadata_block_index | pyr_metadata_dominance);
    EXPECT_FALSE(pyr_lower_atomics(t.shader(), atomic_supported));
    // A pass that reports no progress must leave the analyses required above valid, or later users
    // would rebuild them for nothing.
    EXPECT_EQ(t.impl()->valid_metadata & 3u, 3u);
  }
  {
    SCOPED_TRACE("shared base kept; image atomics at the same sample");
    opt_shader t;
    // Base 40 and offset 8 together form the address. Both the first load and the swap must keep
    // the base, or the loop would compare against one word and write another.
    _pyr_build_shared_atomic(&t.b, 64, t.imm(8), pyr_imm_intN_t(&t.b, 1, 64), {.base = 40, .atomic_op = pyr_atomic_op_umin});
    pyr_def *coord = pyr_imm_zero(&t.b, 4, 32), *sample = t.imm(3);
    _pyr_build_bindless_image_atomic(&t.b, 64, t.imm(7), coord, sample, pyr_imm_intN_t(&t.b, 1, 64),
                                     {.image_dim = GLSL_SAMPLER_DIM_MS, .image_array = true, .atomic_op = pyr_atomic_op_imax});
    EXPECT_TRUE(pyr_lower_atomics(t.shader(), atomic_supported));
    EXPECT_PYR_VALID(t.shader());
    EXPECT_EQ(pyr_intrinsic_get(shader_intrinsics(t.shader(), pyr_intrinsic_load_shared)[0], PYR_INTRINSIC_BASE), 40u);
    EXPECT_EQ(pyr_intrinsic_get(shader_intrinsics(t.shader(), pyr_intrinsic_shared_atomic_swap)[0], PYR_INTRINSIC_BASE),
              40u);
    auto iload = shader_intrinsics(t.shader(), pyr_intrinsic_bindless_image_load);
    auto iswap = shader_intrinsics(t.shader(), pyr_intrinsic_bindless_image_atomic_swap);
    ASSERT_EQ(iload.size(), 1u);
    ASSERT_EQ(iswap.size(), 1u);
    // Comparing the defs themselves checks that load and swap address the same sample. A load of
    // another sample would give the loop a wrong first guess.
    EXPECT_EQ(iload[0]->src[2].def, sample);
    EXPECT_EQ(iswap[0]->src[2].def, sample);
    EXPECT_EQ(pyr_intrinsic_get(iload[0], PYR_INTRINSIC_IMAGE_ARRAY), 1u);
    EXPECT_EQ(pyr_intrinsic_get(iswap[0], PYR_INTRINSIC_IMAGE_DIM), uint64_t(GLSL_SAMPLER_DIM_MS));
  }
}

// ---------------------------------------------------------------------------
// Scratch

void natural(const glsl_type *t, unsigned *size, unsigned *align) { glsl_get_natural_size_align_bytes(t, size, align); }

// Leaves the candidate marks alone, so every variable the pass proposes is lowered.
void choose_all(util_dynarray *, void *) {}
// Clearing the mark is how a filter vetoes a variable. This one vetoes the whole list, so the pass
// has nothing to lower.
void keep_all(util_dynarray *list, void *)
{
  util_dynarray_foreach(list, pyr_variable *, v)(*v)->data.scratch_candidate = 0;
}

bool to_scratch(pyr_shader *s) { return pyr_lower_vars_to_scratch_global(s, natural, choose_all, nullptr); }

// An array of 10 words and one of 4 vec4, written and read at run-time
// indices; a boolean array; a store with write mask 0.
struct scratch_fixture : opt_shader {
  pyr_variable *words, *rows, *flags;
  scratch_fixture()
  {
    // The order of creation matters: MatchesTheInterpreterAndPlaces expects the three variables to
    // be placed in scratch in this order.
    words = pyr_local_variable_create(b.impl, glsl_array_type(&glsl_type_builtin_uint, 10, 0), "words");
    rows = pyr_local_variable_create(b.impl, glsl_array_type(&glsl_type_builtin_vec4, 4, 0), "rows");
    flags = pyr_local_variable_create(b.impl, glsl_array_type(&glsl_type_builtin_bool, 4, 0), "flags");
    pyr_def *v = in(0, 4);
    // The masks keep run-time indices in range: i is at most 7, so the later read at i + 1 reaches
    // word 8 of 10, and j is at most 3 in arrays of 4.
    pyr_def *i = pyr_iand_imm(&b, pyr_channel(&b, v, 0), 7);
    pyr_def *j = pyr_iand_imm(&b, pyr_channel(&b, v, 1), 3);
    // Gives each word a value of its own, so a read from the wrong element cannot match by chance
    // and each word read later is defined.
    for (unsigned k = 0; k < 10; k++)
      _pyr_build_store_deref(&b, &pyr_build_deref_array_imm(&b, pyr_build_deref_var(&b, words), k)->def, imm(k * 3),
                             {.write_mask = 1});
    for (unsigned k = 0; k < 4; k++) {
      // A mask of 0 writes nothing, so no scratch store may come out of this. The boolean stores
      // next to it count as four of the five bool conversions checked in the test.
      _pyr_build_store_deref(&b, &pyr_build_deref_array_imm(&b, pyr_build_deref_var(&b, rows), k)->def, v, {.write_mask = 0});
      _pyr_build_store_deref(&b, &pyr_build_deref_array_imm(&b, pyr_build_deref_var(&b, flags), k)->def,
                             pyr_imm_bool(&b, k & 1), {.write_mask = 1});
    }
    _pyr_build_store_deref(&b, &pyr_build_deref_array(&b, pyr_build_deref_var(&b, words), i)->def, pyr_channel(&b, v, 2),
                           {.write_mask = 1});
    _pyr_build_store_deref(&b, &pyr_build_deref_array(&b, pyr_build_deref_var(&b, rows), j)->def, pyr_channel(&b, v, 3),
                           {.write_mask = 0x2});
    _pyr_build_store_deref(&b, &pyr_build_deref_array(&b, pyr_build_deref_var(&b, flags), j)->def,
                           pyr_ieq(&b, i, imm(2)), {.write_mask = 1});
    // Reads the element after the one written above, so an index scaled with the wrong stride
    // returns a different multiple of 3.
    pyr_def *w = _pyr_build_load_deref(&b, 1, 32, &pyr_build_deref_array(&b, pyr_build_deref_var(&b, words), pyr_iadd_imm(&b, i, 1))->def);
    pyr_def *r = _pyr_build_load_deref(&b, 4, 32, &pyr_build_deref_array(&b, pyr_build_deref_var(&b, rows), pyr_iand_imm(&b, i, 3))->def);
    pyr_def *f = _pyr_build_load_deref(&b, 1, 1, &pyr_build_deref_array(&b, pyr_build_deref_var(&b, flags), pyr_iand_imm(&b, i, 3))->def);
    out(1, pyr_vec4(&b, w, pyr_channel(&b, r, 1), pyr_b2i32(&b, f), pyr_channel(&b, r, 3)));
  }
};

TEST(PyrLowerVarsToScratch, MatchesTheInterpreterAndPlaces)
{
  scratch_fixture t;
  // Scratch already holds 8 bytes, which new variables must not overlap. The words take 8 to 48,
  // the rows need alignment 16 and fit at 48 to 112, and the flags follow at 112 to 128, which
  // becomes the new total.
  t.shader()->scratch_size = 8;
  EXPECT_TRUE(run_pass(t, to_scratch));
  // words: 40 bytes, align 4; rows: 64 bytes, align 16; flags 4 x 4 bytes.
  EXPECT_EQ(t.words->data.location, 8);
  EXPECT_EQ(t.rows->data.location, 48);
  EXPECT_EQ(t.flags->data.location, 112);
  EXPECT_EQ(t.shader()->scratch_size, 128u);
  EXPECT_EQ(count_instrs(t.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_load_deref), 0u);
  // Booleans are stored as 32-bit values: four constant stores plus one at a run-time index make
  // five widenings, and the single load makes one narrowing.
  EXPECT_EQ(count_instrs(t.shader(), pyr_instr_type_alu, pyr_op_b2b32), 5u);
  EXPECT_EQ(count_instrs(t.shader(), pyr_instr_type_alu, pyr_op_b2b1), 1u);
  for (pyr_intrinsic_instr *st : shader_intrinsics(t.shader(), pyr_intrinsic_store_scratch))
    EXPECT_NE(pyr_intrinsic_get(st, PYR_INTRINSIC_WRITE_MASK), 0u);
  // The candidate mark is working state of the pass, so no variable left in the list may still
  // carry it.
  pyr_foreach_variable(var, &t.impl()->locals)
    EXPECT_FALSE(var->data.scratch_candidate);
}

TEST(PyrLowerVarsToScratch, WhatStays)
{
  {
    SCOPED_TRACE("filter keeps everything");
    scratch_fixture t;
    // With every candidate vetoed, the pass must report no progress even though the fixture is
    // full of run-time indices.
    EXPECT_FALSE(run_pass(t.shader(), [](pyr_shader *s) { return pyr_lower_vars_to_scratch_global(s, natural, keep_all, nullptr); }, nullptr));
  }
  {
    SCOPED_TRACE("constant indices only; a copy keeps its variable");
    opt_shader t;
    const glsl_type *arr = glsl_array_type(&glsl_type_builtin_uint, 4, 0);
    pyr_variable *c = pyr_local_variable_create(t.b.impl, arr, "c");
    pyr_variable *x = pyr_local_variable_create(t.b.impl, arr, "x");
    pyr_variable *y = pyr_local_variable_create(t.b.impl, arr, "y");
    pyr_variable *z = pyr_local_variable_create(t.b.impl, arr, "z");
    pyr_def *i = pyr_iand_imm(&t.b, t.in(0), 3);
    auto at = [&t](pyr_variable *v, pyr_def *index) { return &pyr_build_deref_array(&t.b, pyr_build_deref_var(&t.b, v), index)->def; };
    _pyr_build_store_deref(&t.b, at(c, t.imm(1)), t.imm(4), {.write_mask = 1});
    _pyr_build_store_deref(&t.b, at(x, i), t.imm(5), {.write_mask = 1});
    _pyr_build_store_deref(&t.b, at(y, i), t.imm(6), {.write_mask = 1});
    // The copy uses x and z as whole arrays, not through loads and stores. This keeps x a local
    // although it is also written at a run-time index.
    _pyr_build_copy_deref(&t.b, &pyr_build_deref_var(&t.b, z)->def, &pyr_build_deref_var(&t.b, x)->def);
    t.out(0, _pyr_build_load_deref(&t.b, 1, 32, at(c, t.imm(1))));
    t.out(1, _pyr_build_load_deref(&t.b, 1, 32, at(y, i)));
    EXPECT_TRUE(run_pass(t.shader(), to_scratch, nullptr));
    // y is lowered (only loads and stores), x feeds a copy, c is direct.
    EXPECT_EQ(y->data.location, 0);
    // Only y takes up space: 4 uints of 4 bytes from offset 0.
    EXPECT_EQ(t.shader()->scratch_size, 16u);
    unsigned locals = 0;
    // A lowered variable must leave the list of locals. The remaining three are c, x and z.
    pyr_foreach_variable(var, &t.impl()->locals) {
      EXPECT_NE(var, y);
      locals++;
    }
    EXPECT_EQ(locals, 3u);
  }
}

// ---------------------------------------------------------------------------
// Address multiplies

unsigned vec4_slots(const glsl_type *t, bool)
{
  unsigned size, align;
  glsl_get_natural_size_align_bytes(t, &size, &align);
  // Rounds up to whole 16-byte slots: 40 bytes give 3. A runtime-sized array adds nothing to the
  // size, so the pass cannot learn from this number that such a buffer is large.
  return (size + 15) / 16;
}

struct amul_fixture : opt_shader {
  pyr_variable *add_buffer(uint32_t mode, const glsl_type *type, int driver_location)
  {
    pyr_variable *v = pyr_variable_create(b.shader, pyr_variable_mode(mode), type, "buf");
    // The cast turns a location of -1 into the largest 32-bit value, the form in which the pass
    // sees it in the case that ignores such buffers.
    v->data.driver_location = uint32_t(driver_location);
    return v;
  }
  std::vector<pyr_alu_instr *> amuls;
  pyr_def *amul(pyr_def *x, unsigned c, unsigned bits = 32)
  {
    pyr_def *m = pyr_amul(&b, x, pyr_imm_intN_t(&b, c, bits));
    // Keeps a pointer to the instruction, which ops reads after the pass has run. This works only
    // because the pass changes the opcode in place; replacing the instruction would leave these
    // pointers pointing at the old one.
    amuls.push_back(pyr_instr_as_alu(pyr_def_instr(m)));
    return m;
  }
  // What the amuls became, in the order they were built.
  std::vector<pyr_op> ops()
  {
    std::vector<pyr_op> r;
    for (pyr_alu_instr *a : amuls)
      r.push_back(a->op);
    return r;
  }
};

// Buffer blocks: the callback sizes the block without its outer arrays.
const glsl_type *block_of(const glsl_type *member)
{
  glsl_struct_field f = {};
  f.type = member;
  f.name = "data";
  f.location = -1;
  return glsl_struct_type(&f, 1, "block", false);
}
// The array takes 0x800000 * 16 bytes, or 128 MiB, well past the 16 MiB that 24 bits can address.
// The small block is 128 bytes, and the runtime-sized one has length 0, so its size is unknown.
const glsl_type *big_block() { return block_of(glsl_array_type(&glsl_type_builtin_vec4, 0x800000, 16)); }
const glsl_type *runtime_block() { return block_of(glsl_array_type(&glsl_type_builtin_uint, 0, 4)); }
const glsl_type *small_block() { return block_of(glsl_array_type(&glsl_type_builtin_vec4, 8, 16)); }

TEST(PyrLowerAmul, Cases)
{
  using ops = std::vector<pyr_op>;
  // The full multiply is expected wherever an offset may exceed 24 bits, the 24-bit one where the
  // buffer is known to be small.
  const pyr_op M = pyr_op_imul, M24 = pyr_op_imul24;
  struct row {
    const char *name;
    std::function<void(amul_fixture &)> build;
    ops expected;
  };
  auto ssbo_load = [](amul_fixture &t, pyr_def *index, pyr_def *off) {
    t.out(0, _pyr_build_load_ssbo(&t.b, 1, 32, index, off, {.align_mul = 4}));
  };
  const row rows[] = {
      {"runtime-sized storage buffer",
       [&](amul_fixture &t) {
         // Two buffers are counted but only number 1 has a variable. Its unknown size forces the
         // full multiply, while buffer 0, in range and with no large variable, gets the short one.
         t.b.shader->info.num_ssbos = 2;
         t.add_buffer(pyr_var_mem_ssbo, runtime_block(), 1);
         ssbo_load(t, t.imm(1), t.amul(t.lid(), 4));
         ssbo_load(t, t.imm(0), t.amul(t.lid(), 8));
       },
       {M, M24}},
      {"non-constant index: every storage offset counts",
       [&](amul_fixture &t) {
         t.b.shader->info.num_ssbos = 2;
         t.add_buffer(pyr_var_mem_ssbo, runtime_block(), 1);
         ssbo_load(t, pyr_iand_imm(&t.b, t.lid(), 1), t.amul(t.lid(), 4));
       },
       {M}},
      {"small buffers; 64-bit amul",
       [&](amul_fixture &t) {
         t.b.shader->info.num_ubos = 1;
         t.add_buffer(pyr_var_mem_ubo, glsl_array_type(small_block(), 2, 0), 0);
         t.out(0, _pyr_build_load_ubo(&t.b, 1, 32, t.imm(0), t.amul(t.lid(), 16), {.align_mul = 4, .range = ~0u}));
         // A 64-bit product gets the full multiply whatever it is used for; this one feeds no
         // memory access at all.
         t.out(1, pyr_u2u32(&t.b, t.amul(pyr_u2uN(&t.b, t.lid(), 64), 3, 64)));
       },
       {M24, M}},
      {"global address",
       [&](amul_fixture &t) {
         pyr_def *a = pyr_iadd(&t.b, pyr_imm_intN_t(&t.b, 0x1000, 64), pyr_u2uN(&t.b, t.amul(t.lid(), 4), 64));
         t.out(0, _pyr_build_load_global(&t.b, 1, 32, a, {.align_mul = 4}));
       },
       {M}},
      {"driver location -1 ignored",
       [&](amul_fixture &t) {
         t.b.shader->info.num_ubos = 1;
         t.add_buffer(pyr_var_mem_ubo, big_block(), -1);
         t.out(0, _pyr_build_load_ubo(&t.b, 1, 32, t.imm(0), t.amul(t.lid(), 16), {.align_mul = 4, .range = ~0u}));
       },
       {M24}},
      {"index past the table is large",
       [&](amul_fixture &t) {
         // No uniform buffers are counted here, so index 3 has no entry to look up. The pass must
         // then take the buffer for a large one and not read past its table.
         t.out(0, _pyr_build_load_ubo(&t.b, 1, 32, t.imm(3), t.amul(t.lid(), 16), {.align_mul = 4, .range = ~0u}));
       },
       {M}},
      {"one amul in both chains of an instruction",
       [&](amul_fixture &t) {
         // Both operands of the add lead to the same multiply, so a walk up from the address meets
         // it twice. It must still end up as one full multiply.
         pyr_def *m = t.amul(t.lid(), 4);
         pyr_def *a = pyr_u2uN(&t.b, pyr_iadd(&t.b, m, m), 64);
         t.out(0, _pyr_build_load_global(&t.b, 1, 32, a, {.align_mul = 4}));
       },
       {M}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    amul_fixture t;
    r.build(t);
    // Each row contains at least one address multiply, and none may survive the pass, so progress
    // is expected even where the result is the full multiply.
    EXPECT_TRUE(run_pass(t.shader(), [](pyr_shader *s) { return pyr_lower_amul(s, vec4_slots); }, nullptr));
    EXPECT_EQ(t.ops(), r.expected);
  }
}

} // namespace

} // namespace pyr_lower_mem_access_test
