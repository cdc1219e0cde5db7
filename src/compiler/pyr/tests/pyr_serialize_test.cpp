// Binary serialization: round trips over shaders with every instruction kind,
// the compact encodings, stripping, and untrusted input (every truncation,
// random mutations).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/pyr_range_analysis.h"
#include "compiler/pyr/pyr_serialize.h"
#include "pyr_random_ir.h"
#include "pyr_serialize_fixture.h"
#include "pyr_validate.h"

namespace pyr_serialize_test {

namespace {

// Decoded shaders intern derived types; keep the type cache for the binary.
const int type_cache_ref = (glsl_type_singleton_init_or_ref(), 0);

// Copies the stream into a vector so that the blob can be released before returning. The writer
// reports failure through out_of_memory, so a shader it cannot express fails the calling test
// here.
std::vector<uint8_t> serialize(const pyr_shader *shader, bool strip = false)
{
  blob b;
  blob_init(&b);
  pyr_serialize(&b, shader, strip);
  EXPECT_FALSE(b.out_of_memory);
  std::vector<uint8_t> out(b.data, b.data + b.size);
  blob_finish(&b);
  return out;
}

// Null when the reader rejects the bytes.
pyr_shader *deserialize(const std::vector<uint8_t> &bytes, void *ctx)
{
  blob_reader r;
  blob_reader_init(&r, bytes.data(), bytes.size());
  pyr_shader *s = pyr_deserialize(ctx, nullptr, &r);
  // Rejection is read from the overrun flag and not from the pointer, since the reader may hand
  // back a shader it had begun to fill. Such a shader is freed at once and callers see null.
  if (r.overrun) {
    ralloc_free(s);
    return nullptr;
  }
  return s;
}

// The dump is allocated without a parent context, so nothing else would release it; it is copied
// into a string and freed by hand.
std::string print(pyr_shader *s)
{
  char *text = pyr_shader_as_str(s, nullptr);
  std::string out = text;
  ralloc_free(text);
  return out;
}

// Writes the shader, reads it back and writes the copy again. Equal bytes show that the copy lost
// nothing the format records, and the comparison of dumps catches what both writes might miss
// alike. A failed ASSERT leaves just this helper, so the calling test goes on.
void expect_round_trip(pyr_shader *shader)
{
  void *ctx = ralloc_context(nullptr);
  for (bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "stripped" : "full");
    std::vector<uint8_t> a = serialize(shader, strip);
    pyr_shader *copy = deserialize(a, ctx);
    ASSERT_NE(copy, nullptr);
    EXPECT_PYR_VALID(copy);
    std::vector<uint8_t> again = serialize(copy, strip);
    EXPECT_EQ(again.size(), a.size());
    // The form with both end iterators stops at the shorter stream, so differing sizes cannot
    // cause a read past the end. A result equal to a.size() alone means that a is a prefix of
    // again; the size check before it completes the proof.
    size_t diff = std::mismatch(a.begin(), a.end(), again.begin(), again.end()).first - a.begin();
    EXPECT_EQ(diff, a.size()) << "first difference at byte " << diff;
    if (!strip) {
      // Values may carry different numbers in the two shaders, so both are renumbered before their
      // dumps are compared. Stripped copies skip this step because they lack the names that the
      // original prints. Note that the caller's shader is renumbered too.
      pyr_foreach_function_impl(impl, shader) pyr_index_ssa_defs(impl);
      pyr_foreach_function_impl(impl, copy) pyr_index_ssa_defs(impl);
      EXPECT_EQ(print(copy), print(shader));
    }
  }
  ralloc_free(ctx);
}

TEST(PyrSerialize, RoundTripEveryInstructionKind)
{
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "with debug info" : "plain");
    pyr_shader *s = pyr_make_fixture_shader(debug);
    ASSERT_PYR_VALID(s);
    std::string text = print(s);
    // The fixture really holds every kind.
    for (const char *needle : {" = fadd ", " = deref_var ", " = deref_array ", " = deref_struct ",
                               " = deref_cast ", " = deref_ptr_as_array ", "call helper ",
                               "cmat_call_reduce ", " = (float32)tg4 ", "@store_output ",
                               " = load_const ", "break", "continue", " = undefined",
                               " = phi ", "@load_deref "})
      EXPECT_NE(text.find(needle), std::string::npos) << needle;
    // The search above comes first because a round trip proves nothing about an instruction kind
    // that the fixture does not contain.
    expect_round_trip(s);
    ralloc_free(s);
  }
}

// Every info field, and the union section of each stage, survives a round
// trip; the printer shows the gathered fields in their fixed forms.
TEST(PyrSerialize, ShaderInfoOfEveryStage)
{
  // Each string is a piece of the expected dump. A piece that spans several lines also fixes the
  // order of those lines and that nothing is printed between them.
  struct stage_case {
    zuna_shader_stage stage;
    std::vector<const char *> lines;
  };
  // Several values are too large for a narrower field: 70000 ray queries exceed 16 bits and a
  // workgroup size of 300 exceeds 8, so a cut on the way would show in the dump.
  const stage_case cases[] = {
      {ZUNA_SHADER_VERTEX,
       {"internal: true\n", "num_images: 5\n", "inputs_read: 0-1,63\n",
        "system_values_read: 0x80000000'00000300'00020000'00000001\n",
        "per_view_outputs: 42-43\n", "outputs_written_indirectly_16bit: 0x8000\n",
        "patch_outputs_written_indirectly: 0x80000000\n", "ray queries: 70000\n",
        "api_subgroup_size: 32\nmax_subgroup_size: 128\n",
        "uses_wide_subgroup_intrinsics: true\n", "xfb_stride: {4, 0, 9, 255}\n",
        "clip_distance_array_size: 6\n", "bit_sizes_int: 0x61\n", "writes_memory: true\n",
        "derivative_group: 2\n", "double_inputs: 60,62\n", "uses_printf: true\n"}},
      {ZUNA_SHADER_TESS_CTRL,
       {"primitive_mode: 4\ntcs_vertices_out: 3\nspacing: 2\nccw: true\npoint_mode: true\n"
        "tcs_same_invocation_inputs_read: 0\ntcs_cross_invocation_inputs_read: 1-2\n"
        "tcs_cross_invocation_outputs_read: 3\n"}},
      {ZUNA_SHADER_TESS_EVAL, {"spacing: 2\n"}},
      {ZUNA_SHADER_GEOMETRY,
       {"vertices_in: 6\nuses_end_primitive: true\nactive_stream_mask: 0x0a\n"}},
      {ZUNA_SHADER_FRAGMENT,
       {"uses_discard: true\nuses_fbfetch_output: true\ncolor_is_dual_source: true\n"
        "require_full_quads: true\nneeds_coarse_quad_helper_invocations: true\n"
        "needs_full_quad_helper_invocations: true\nuses_sample_qualifier: true\n"
        "pixel_center_integer: true\n"}},
      {ZUNA_SHADER_COMPUTE, {"workgroup_size: 8, 300, 2 (variable)\n", "ptr_size: 64\n", "dxil_quirk: true\n"}},
      {ZUNA_SHADER_TASK, {"Unhandled stage 6\n"}},
      {ZUNA_SHADER_MESH,
       {"ms_cross_invocation_output_access: 2-3\nmax_vertices_out: 256\n"
        "max_primitives_out: 512\nprimitive_type: TRIANGLES\n"}},
  };
  for (const stage_case &c : cases) {
    SCOPED_TRACE(zuna_shader_stage_name(c.stage));
    pyr_builder b = pyr_builder_init_simple_shader(c.stage, nullptr, nullptr);
    pyr_fixture_fill_info(&b.shader->info);
    // Checks the dump before the round trip, since fields left at zero would survive the trip
    // without proving anything.
    std::string text = print(b.shader);
    for (const char *line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    expect_round_trip(b.shader);
    ralloc_free(b.shader);
  }
}

// Flags and narrow fields out of range are rejected, not truncated.
TEST(PyrSerialize, ShaderInfoRangeChecks)
{
  // The setter gives the field a legal value that differs from its default, which reveals the
  // field's place in the stream; bad is the byte then written there.
  struct field_case {
    const char *name;
    void (*set)(pyr_shader_info *);
    uint8_t bad;
  };
  const field_case cases[] = {
      {"use_vulkan_memory_model",
       [](pyr_shader_info *i) { i->use_vulkan_memory_model = true; }, 2},
      {"has_abort", [](pyr_shader_info *i) { i->has_abort = 1; }, 0xff},
      {"clip_distance_array_size", [](pyr_shader_info *i) { i->clip_distance_array_size = 1; }, 16},
      {"derivative_group", [](pyr_shader_info *i) { i->derivative_group = 1; }, 3},
      {"allow_primitive_indices_offset_src_folding",
       [](pyr_shader_info *i) { i->allow_primitive_indices_offset_src_folding = true; }, 2},
      {"force_zero_undef", [](pyr_shader_info *i) { i->force_zero_undef = 1; }, 2},
      {"uses_printf", [](pyr_shader_info *i) { i->uses_printf = true; }, 2},
      {"dxil_quirk", [](pyr_shader_info *i) { i->cs.dxil_quirk = true; }, 2},
  };
  void *ctx = ralloc_context(nullptr);
  for (const field_case &c : cases) {
    SCOPED_TRACE(c.name);
    pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_VERTEX, nullptr, nullptr);
    // The same shader is written before and after the setter runs, so the first differing byte is
    // where the field is stored. No offset is hard-coded, and the test keeps working when the
    // layout moves.
    std::vector<uint8_t> plain = serialize(b.shader);
    c.set(&b.shader->info);
    std::vector<uint8_t> set = serialize(b.shader);
    ralloc_free(b.shader);
    // With unequal sizes the streams could differ for reasons other than the field's value, and
    // the three-iterator mismatch below could run past the end of set.
    ASSERT_EQ(plain.size(), set.size());
    size_t at = std::mismatch(plain.begin(), plain.end(), set.begin()).first - plain.begin();
    // If the streams were equal, the setter would have changed nothing that is written and there
    // would be no byte to patch.
    ASSERT_LT(at, plain.size());
    // The legal value has to be accepted first; otherwise the rejection below could have some
    // other cause than the bad byte.
    EXPECT_NE(deserialize(set, ctx), nullptr);
    set[at] = c.bad;
    EXPECT_EQ(deserialize(set, ctx), nullptr);
  }
  ralloc_free(ctx);
}

TEST(PyrSerialize, RoundTripRandomShaders)
{
  // The seed alone decides the shader, and the trace prints it, so a failing case can be rebuilt
  // from its number.
  for (unsigned seed = 0; seed < 30; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    pyr_random_shader r = pyr_make_random_shader(rng, 3);
    expect_round_trip(r.shader);
    ralloc_free(r.shader);
  }
}

// Caches key IR by its bytes: two separately built copies of one shader
// (each allocation at its own address, over memory other shaders used
// first) serialize alike, stripped or not.
TEST(PyrSerialize, SeparatelyBuiltCopiesSerializeAlike)
{
  // A plain function pointer is enough because the lambdas capture nothing. The two fixture makers
  // ignore the seed and build the same shader on each of the eight rounds.
  struct maker {
    const char *name;
    pyr_shader *(*make)(unsigned);
  };
  const maker makers[] = {
      {"fixture", [](unsigned) { return pyr_make_fixture_shader(false); }},
      {"fixture with debug info", [](unsigned) { return pyr_make_fixture_shader(true); }},
      {"store output", [](unsigned seed) {
         // Even seeds give a vertex shader and odd ones a fragment shader, while the seed itself
         // becomes the output location.
         pyr_builder b = pyr_builder_init_simple_shader(seed & 1 ? ZUNA_SHADER_FRAGMENT : ZUNA_SHADER_VERTEX,
                                                        nullptr, "t");
         // Zeroed before two fields are set, as the struct is packed into the instruction;
         // indeterminate fields would make two equal builds differ.
         pyr_io_semantics sem = {};
         sem.location = seed;
         sem.num_slots = 1;
         pyr_def *one = pyr_imm_float(&b, 1.0f);
         _pyr_build_store_output(&b, pyr_vec4(&b, one, one, one, one), pyr_imm_int(&b, 0),
                                 {.write_mask = 0xf, .src_type = pyr_type_float32,
                                  .io_semantics = pyr_io_semantics_pack(sem)});
         return b.shader;
       }},
      {"random", [](unsigned seed) {
         std::mt19937 rng(seed);
         return pyr_make_random_shader(rng, 3).shader;
       }},
  };
  for (const maker &m : makers)
    for (unsigned seed = 0; seed < 8; seed++) {
      SCOPED_TRACE(std::string(m.name) + " " + std::to_string(seed));
      pyr_shader *a = m.make(seed);
      // Dirty the heap between the two builds so fresh blocks hold old bytes.
      std::vector<void *> junk;
      // The blocks run from 64 bytes up to 64 + 32 * 63 = 2080, and all are held before the first
      // is freed, so they are distinct. The fill byte differs per block and is never zero, because
      // i stays below 64 and leaves the top two bits of 0xa5 alone.
      for (unsigned i = 0; i < 64; i++) {
        junk.push_back(malloc(64 + 32 * i));
        memset(junk.back(), 0xa5 ^ int(i), 64 + 32 * i);
      }
      for (void *p : junk)
        free(p);
      // The first shader is still alive here, so the second cannot reuse its addresses. A pointer
      // or an uninitialized byte leaking into the stream would then show as a difference.
      pyr_shader *b = m.make(seed);
      for (bool strip : {false, true}) {
        std::vector<uint8_t> x = serialize(a, strip), y = serialize(b, strip);
        ASSERT_EQ(x.size(), y.size()) << (strip ? "stripped" : "full");
        size_t diff = std::mismatch(x.begin(), x.end(), y.begin()).first - x.begin();
        EXPECT_EQ(diff, x.size()) << (strip ? "stripped" : "full") << ": first difference at byte " << diff;
      }
      ralloc_free(a);
      ralloc_free(b);
    }
}

// Stream size of a shader whose body holds what `build` adds.
template <typename F> size_t body_size(F build)
{
  // The empty shader around the body costs the same in each call, so subtracting two results
  // leaves just the cost of the instructions that differ.
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, nullptr);
  build(&b);
  size_t n = serialize(b.shader).size();
  ralloc_free(b.shader);
  return n;
}

TEST(PyrSerialize, AluRunsShareOneHeader)
{
  // Emits n identical adds, with a constant after each one when separate is set. In that case a
  // further round costs 12 bytes: a header and two sources for the add, 4 each, and 4 for a small
  // constant stored inline.
  auto adds = [](unsigned n, bool separate) {
    return body_size([&](pyr_builder *b) {
      pyr_def *x = pyr_undef(b, 1, 32);
      for (unsigned i = 0; i < n; i++) {
        pyr_iadd(b, x, x);
        if (separate)
          pyr_imm_int(b, int(i));
      }
    });
  };
  // Each further add of a run costs its two 16-bit sources; the fifth
  // starts a new header.
  EXPECT_EQ(adds(2, false) - adds(1, false), 4u);
  EXPECT_EQ(adds(4, false) - adds(3, false), 4u);
  // Twice the price of the steps before: 4 bytes for a new header and 4 for the sources, so a
  // header covers at most four adds.
  EXPECT_EQ(adds(5, false) - adds(4, false), 8u);
  // Another instruction in between ends the run.
  EXPECT_EQ(adds(2, true) - adds(1, true), 12u);
}

TEST(PyrSerialize, ScalarConstantsInline)
{
  // Pairs a constant with whether it fits into the instruction's own four-byte word. For 32 bits,
  // 0x40000 and -5 fit while 0x7fffffff needs more room, so the size of the number is not what
  // decides.
  struct {
    unsigned bits;
    uint64_t value;
    bool inline_form;
  } cases[] = {
      {32, 0x40000, true},    {32, 0x80000000, true}, {32, uint32_t(-5), true},
      {32, 0x12345, true},    {32, 0x7fffffff, false}, {64, uint64_t(1) << 50, true},
      {64, 0x123456789, false}, {16, 0xffff, true},   {8, 0xab, true},
      {1, 1, true},
  };
  size_t base = body_size([](pyr_builder *) {});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    size_t n = body_size([&](pyr_builder *b) { pyr_imm_intN_t(b, c.value, c.bits); });
    // Bytes left after taking off the empty shader and the four-byte word of the instruction. An
    // inline constant leaves 0.
    size_t words = n - base - 4;
    EXPECT_EQ(words == 0, c.inline_form);
    // The value comes back bit for bit.
    pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, nullptr);
    pyr_imm_intN_t(&b, c.value, c.bits);
    void *ctx = ralloc_context(nullptr);
    pyr_shader *copy = deserialize(serialize(b.shader), ctx);
    ASSERT_NE(copy, nullptr);
    // The body holds nothing but the constant, so it must be the first instruction of the start
    // block.
    pyr_instr *lc = pyr_block_first_instr(pyr_start_block(pyr_shader_get_entrypoint(copy)));
    ASSERT_EQ(lc->type, pyr_instr_type_load_const);
    // The mask keeps the low bits of the expected value, for example 0xff for 8 bits. The 64-bit
    // case is split off because shifting a 64-bit one by 64 is undefined.
    EXPECT_EQ(pyr_const_value_as_uint(pyr_instr_as_load_const(lc)->value[0], c.bits),
              c.value & (c.bits == 64 ? ~0ull : (1ull << c.bits) - 1));
    ralloc_free(ctx);
    ralloc_free(b.shader);
  }
}

TEST(PyrSerialize, VariableDeltaWords)
{
  // Variables that differ only in location cost one word each after the first.
  auto outputs = [](unsigned n) {
    // Locations count up by one from VAR0 and the stream is stripped, so names add nothing to the
    // measured sizes.
    pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_VERTEX, nullptr, nullptr);
    for (unsigned i = 0; i < n; i++)
      pyr_create_variable_with_location(b.shader, pyr_var_shader_out, VARYING_SLOT_VAR0 + int(i),
                                        &glsl_type_builtin_vec4);
    size_t size = serialize(b.shader, true).size();
    ralloc_free(b.shader);
    return size;
  };
  EXPECT_EQ(outputs(3) - outputs(2), 8u); // flags word and delta word
  // The saving already applies to the second variable, which is encoded against the first.
  EXPECT_EQ(outputs(2) - outputs(1), 8u);
}

TEST(PyrSerialize, LocationDeltaWrapsOnCraftedInput)
{
  // Locations INT_MIN + 2 then INT_MIN: the second is a delta of -2. With
  // the first patched to INT_MIN the delta goes below the range; the reader
  // wraps it (as the writer never would) instead of overflowing.
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_VERTEX, nullptr, nullptr);
  pyr_create_variable_with_location(b.shader, pyr_var_shader_out, INT32_MIN + 2, &glsl_type_builtin_vec4);
  pyr_create_variable_with_location(b.shader, pyr_var_shader_out, INT32_MIN, &glsl_type_builtin_vec4);
  std::vector<uint8_t> bytes = serialize(b.shader, true);
  ralloc_free(b.shader);
  // INT32_MIN + 2 is 0x80000002, written here as it lies in the stream, lowest byte first.
  const uint8_t first[4] = {0x02, 0x00, 0x00, 0x80};
  auto at = std::search(bytes.begin(), bytes.end(), first, first + 4);
  ASSERT_NE(at, bytes.end());
  // Clearing the low byte turns 0x80000002 into 0x80000000, which is INT32_MIN. The second
  // variable still carries its delta of -2.
  at[0] = 0x00;
  void *ctx = ralloc_context(nullptr);
  pyr_shader *copy = deserialize(bytes, ctx);
  ASSERT_NE(copy, nullptr);
  std::vector<int32_t> locations;
  pyr_foreach_shader_variable(var, copy) locations.push_back(var->data.location);
  // INT32_MIN - 2 wraps modulo 2^32 to 0x7ffffffe, which is INT32_MAX - 1. The stream is accepted,
  // not rejected.
  EXPECT_EQ(locations, (std::vector<int32_t>{INT32_MIN, INT32_MAX - 1}));
  ralloc_free(ctx);
}

TEST(PyrSerialize, StripDropsNamesAndDeadLocations)
{
  // Built with debug info, so that stripping has something to drop.
  pyr_shader *s = pyr_make_fixture_shader(true);
  void *ctx = ralloc_context(nullptr);
  pyr_shader *copy = deserialize(serialize(s, true), ctx);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->info.name, nullptr);
  EXPECT_FALSE(copy->has_debug_info);
  bool saw_out = false, saw_temp = false;
  pyr_foreach_shader_variable(var, copy) {
    EXPECT_EQ(var->name, nullptr);
    if (var->data.mode == pyr_var_shader_out) {
      // Other stages and the driver match outputs by location, so stripping must keep it. A
      // temporary's location means nothing and is expected to become 0.
      EXPECT_EQ(var->data.location, VARYING_SLOT_VAR0 + 1);
      saw_out = true;
    }
    if (var->data.mode == pyr_var_shader_temp) {
      EXPECT_EQ(var->data.location, 0);
      saw_temp = true;
    }
  }
  // Without these flags the location checks would pass silently on a copy that had lost its output
  // or its temporary.
  EXPECT_TRUE(saw_out && saw_temp);
  pyr_foreach_function(f, copy) EXPECT_EQ(f->name, nullptr);
  ralloc_free(ctx);
  ralloc_free(s);
}

TEST(PyrSerialize, WriterRefusesWhatItCannotExpress)
{
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, nullptr);
  pyr_jump_instr *jump = pyr_jump_instr_create(b.shader, pyr_jump_goto);
  // The goto is given a real target, so what the writer turns down is the kind of jump and not a
  // half-built instruction.
  jump->target = b.impl->end_block;
  pyr_builder_instr_insert(&b, &jump->instr);
  blob out;
  blob_init(&out);
  pyr_serialize(&out, b.shader, false);
  // Refusal is signalled through the blob's out_of_memory flag although memory did not run out.
  // Callers have to test it before using the bytes, and still finish the blob.
  EXPECT_TRUE(out.out_of_memory);
  blob_finish(&out);
  ralloc_free(b.shader);
}

// Every prefix is rejected; every mutation is either rejected or reads to a
// shader that prints and serializes without touching foreign memory.
// The analyses take whatever the reader accepts.
void analyze(pyr_shader *s)
{
  // One cache serves the range queries for the whole shader and is destroyed at the end, before
  // the caller frees the instructions.
  hash_table *cache = _zuna_pointer_hash_table_create(nullptr);
  pyr_foreach_function_impl(impl, s) {
    pyr_metadata_require(impl, pyr_metadata_loop_analysis, uint32_t(pyr_var_all), 1);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        // Instructions without a result have no range to ask for. The bound of component 0 is
        // computed and thrown away; what matters is that the analysis comes to an end without a
        // bad access.
        if (pyr_def *def = pyr_instr_def(instr))
          pyr_unsigned_upper_bound(s, cache, {def, 0});
      }
    }
  }
  _zuna_hash_table_destroy(cache, nullptr);
}

TEST(PyrSerialize, UntrustedBytes)
{
  std::vector<pyr_shader *> shaders = {pyr_make_fixture_shader(false), pyr_make_fixture_shader(true)};
  // A fixed seed makes the mutations repeat from run to run. The same generator first builds the
  // random shader and then goes on to choose the mutations.
  std::mt19937 rng(7);
  shaders.push_back(pyr_make_random_shader(rng, 3).shader);
  void *ctx = ralloc_context(nullptr);
  for (pyr_shader *s : shaders) {
    std::vector<uint8_t> bytes = serialize(s);
    // Runs from the empty stream to one byte short of the whole, so the complete stream is left
    // out.
    for (size_t len = 0; len < bytes.size(); len++) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(len));
      EXPECT_EQ(deserialize(cut, ctx), nullptr) << "prefix " << len;
    }
    unsigned accepted = 0;
    for (unsigned i = 0; i < 3000; i++) {
      std::vector<uint8_t> m = bytes;
      unsigned flips = 1 + rng() % 4;
      for (unsigned f = 0; f < flips; f++) {
        size_t at = rng() % m.size();
        // Half of the changes write a random byte and half flip one bit. A random byte can equal
        // the old one and two flips can cancel out, so some mutants are identical to the original.
        m[at] = (rng() & 1) ? uint8_t(rng()) : uint8_t(m[at] ^ (1u << (rng() % 8)));
      }
      if (pyr_shader *copy = deserialize(m, ctx)) {
        accepted++;
        print(copy);
        analyze(copy);
        // Writes into a bare blob instead of calling serialize(), because a mutated shader may be
        // one the writer refuses, and that is no failure here.
        blob out;
        blob_init(&out);
        pyr_serialize(&out, copy, false);
        blob_finish(&out);
        // Freed right away, or up to 3000 copies per shader would pile up on ctx until the end of
        // the test.
        ralloc_free(copy);
      }
    }
    EXPECT_GT(accepted, 0u); // some mutations only change payload
    ralloc_free(s);
  }
  ralloc_free(ctx);
}

TEST(PyrSerialize, TypesRoundTrip)
{
  glsl_type_singleton_init_or_ref();
  glsl_struct_field fields[2] = {};
  fields[0].type = &glsl_type_builtin_vec4;
  fields[0].name = "a";
  fields[0].location = -1;
  fields[0].offset = -1;
  // The length 9000 and the stride 70000 are large on purpose of the encoding: the stride does not
  // fit 16 bits.
  fields[1].type = glsl_array_type(&glsl_type_builtin_float, 9000, 70000);
  fields[1].name = "b";
  fields[1].location = 3;
  fields[1].offset = 16;
  const glsl_type *types[] = {
      &glsl_type_builtin_mat2,
      glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 4, 4, 0x20000, true, 1u << 20),
      glsl_struct_type_with_explicit_alignment(fields, 2, "S", false, 64),
      glsl_interface_type(fields, 2, GLSL_INTERFACE_PACKING_STD430, true, "Block"),
      glsl_array_type(glsl_image_type(GLSL_SAMPLER_DIM_2D, true, GLSL_TYPE_UINT), 4, 0),
      glsl_sampler_type(GLSL_SAMPLER_DIM_CUBE, true, false, GLSL_TYPE_FLOAT),
      glsl_subroutine_type("sub"),
      &glsl_type_builtin_void,
  };
  for (const glsl_type *t : types) {
    SCOPED_TRACE(glsl_get_type_name(t));
    blob b;
    blob_init(&b);
    encode_type_to_blob(&b, t);
    blob_reader r;
    blob_reader_init(&r, b.data, b.size);
    // Types are interned, so decoding must return the very same pointer and not merely an equal
    // type.
    EXPECT_EQ(decode_type_from_blob(&r), t);
    EXPECT_FALSE(r.overrun);
    // The decoder must stop exactly at the end; leftover bytes would be taken for the next item
    // when a type sits inside a longer stream.
    EXPECT_EQ(r.current, r.end);
    blob_finish(&b);
  }
  glsl_type_singleton_decref();
}

} // namespace

} // namespace pyr_serialize_test
