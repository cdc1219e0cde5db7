// UBO and constant-global ranges in the constant file, the constant-data and
// driver-parameter UBOs, and the preamble passes, on IR-builder shaders for
// variants of real GPUs; the interpreter runs both sides with the constant
// file filled by the preamble's copies or from the recorded ranges.
#include <gtest/gtest.h>

#include <algorithm>

#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/tests/pyr_opt_test_util.h"
#include "util/memstream.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_disasm.h"
#include "zelphi/qsc/qsc_pyr.h"
#include "zelphi/qsc/tests/qsc_backend_test_util.h"

namespace qsc_pyr_ubo_preamble_test {

namespace {

std::vector<pyr_intrinsic_instr *> intrinsics(pyr_shader *s, pyr_intrinsic_op op) { return shader_intrinsics(s, op); }
unsigned intr_count(pyr_shader *s, pyr_intrinsic_op op) { return unsigned(intrinsics(s, op).size()); }

// Returns component c of a constant as an unsigned value. On any other instruction the expectation
// fails and ~0 comes back, so the load_const cast is not made on the wrong type and the caller's
// comparison fails too instead of stopping the test run.
uint64_t const_of(pyr_def *def, unsigned c = 0)
{
  EXPECT_EQ(pyr_def_instr(def)->type, pyr_instr_type_load_const);
  if (pyr_def_instr(def)->type != pyr_instr_type_load_const)
    return ~0ull;
  return pyr_const_value_as_uint(pyr_instr_as_load_const(pyr_def_instr(def))->value[c], def->bit_size);
}

// A main variant of a real GPU with an empty constant layout.
struct variant_fixture {
  // Declared before v because v->compiler points into it. The destructor body frees v first, and
  // dev goes only after that, as members are destroyed once the body has run.
  QscDevice dev;
  qsc_shader_variant *v;
  variant_fixture(uint32_t gpu, uint64_t chip, bool ubo_push_by_preamble = true, unsigned stage = ZUNA_SHADER_COMPUTE)
      : dev(gpu, chip, [&] {
          // The compiler takes its options when dev is constructed, so the lambda in the
          // initializer list adjusts the driver defaults beforehand.
          qsc_compiler_create_info ci = QscDevice::driver_create_info();
          ci.ubo_push_by_preamble = ubo_push_by_preamble;
          return ci;
        }())
  {
    // v has no ralloc parent and owns its constant layout, so the single ralloc_free in the
    // destructor releases both, along with any twin a test allocates under f.v.
    v = rzalloc(nullptr, qsc_shader_variant);
    v->compiler = dev.compiler;
    v->stage = stage;
    v->name = "t";
    v->local_mem_request = 0;
    v->const_layout = rzalloc(v, qsc_const_state);
    // Zeroed memory would read as binding 0, which is a valid binding, so -1 marks each of these
    // UBOs as not yet assigned.
    for (qsc_driver_ubo *u : {&v->const_layout->large_consts_ubo, &v->const_layout->driver_param_ubo,
                              &v->const_layout->prim_map_ubo, &v->const_layout->prim_param_ubo})
      u->binding = -1;
  }
  ~variant_fixture() { ralloc_free(v); }
  qsc_const_state *cs() { return v->const_layout; }
};

// Copies the recorded UBO ranges of buffer (0, 0, block) into the constant
// file, as the driver does when the preamble does not.
void fill_from_ranges(const qsc_ubo_state &st, pyr_interp_memory &m)
{
  // r.offset is a byte position in the constant file, while const_file is indexed in 32-bit words.
  // With offset 256 and from_byte 992, buffer byte 1000 goes to word (256 + 1000 - 992) / 4 = 66.
  // A range whose block has no buffer is skipped.
  for (uint32_t i = 0; i < st.num_enabled; i++) {
    const qsc_ubo_range &r = st.range[i];
    pyr_interp_buffer *buf = m.find(0, 0, r.block);
    if (!buf)
      continue;
    // Grows the file to the end of this range and does not shrink it, since ranges may be recorded
    // in any order of offset.
    if (m.const_file.size() < (r.offset + r.to_byte - r.from_byte) / 4)
      m.const_file.resize((r.offset + r.to_byte - r.from_byte) / 4);
    // Copies whole words and stops at the end of the range or of the buffer, whichever comes
    // first. Words past the end of a short buffer keep their previous value.
    for (uint32_t b = r.from_byte; b + 4 <= r.to_byte && b + 4 <= buf->data.size(); b += 4)
      memcpy(&m.const_file[(r.offset + b - r.from_byte) / 4], &buf->data[b], 4);
  }
}

// Loads n dwords from UBO 0 at a constant byte offset. The declared range covers exactly the bytes
// read, and the alignment offset follows from the byte offset: 100 gives 4 modulo 16. With the
// default access of 0 the load is not marked speculatable, which matters once it sits inside
// control flow.
pyr_def *ubo_load(opt_shader &s, uint32_t offset, unsigned n = 4, uint32_t access = 0)
{
  return _pyr_build_load_ubo(&s.b, n, 32, s.imm(0), s.imm(offset),
                             {.access = access, .align_mul = 16, .align_offset = offset % 16, .range_base = offset,
                              .range = n * 4});
}

// ------------------------------------------------------------- UBO ranges

TEST(QscPyrUboRanges, MergeGapDecidesBetweenOneAndTwoRanges)
{
  // The loads cover bytes 0-16, 96-112 and 100-104. The third lies inside the second, and 80 bytes
  // separate the first two: more than a merge gap of 64, so two ranges, but less than 128, so one
  // range from 0 to 112.
  for (auto [gap, ranges] : {std::pair{64u, 2u}, std::pair{128u, 1u}}) {
    for (bool by_preamble : {false, true}) {
      variant_fixture f(QSC_GEN8, by_preamble); // ranges in 16-byte units
      f.dev.compiler->ubo_range_merge_gap = gap;
      opt_shader s;
      s.out(0, ubo_load(s, 0));
      s.out(1, ubo_load(s, 96));
      s.out(2, pyr_iadd(&s.b, ubo_load(s, 100, 1), s.in(0)));
      // The passes rewrite the shader in place, so the reference has to be cloned first. It has no
      // ralloc parent and is freed by hand at the end of each round.
      pyr_shader *before = pyr_shader_clone(nullptr, s.shader());
      EXPECT_TRUE(qsc_pyr_analyze_ubo_ranges(s.shader(), f.v));
      const qsc_ubo_state &st = f.cs()->ubo_state;
      ASSERT_EQ(st.num_enabled, ranges) << gap;
      if (ranges == 1) {
        EXPECT_EQ(st.range[0].from_byte, 0u);
        EXPECT_EQ(st.range[0].to_byte, 112u);
      }
      // The region is sized in vec4s and range_bytes in bytes, hence the division by 16.
      EXPECT_EQ(f.cs()->regions.region[QSC_CONST_UBO_RANGES].size, st.range_bytes / 16);
      EXPECT_TRUE(qsc_pyr_lower_ubo_loads(s.shader(), f.v));
      EXPECT_PYR_VALID(s.shader());
      EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_load_ubo), 0u);
      // With the preamble option each range becomes one copy instruction in the shader. Without it
      // there are no copies, and the constant file has to be filled from outside.
      EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_copy_ubo_to_uniform_qsc), by_preamble ? ranges : 0u);
      pyr_interp_check_options o = s.check;
      // The lowered shader has no copies in this mode, so the hook plays the driver's part and
      // writes the recorded ranges before the run. The reference still reads the UBO itself and
      // does not depend on these words.
      if (!by_preamble)
        o.shape_inputs = [&](std::mt19937_64 &, pyr_interp_memory &m) { fill_from_ranges(st, m); };
      pyr_interp_check_result r = pyr_interp_compare(before, s.shader(), o);
      EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report;
      ralloc_free(before);
    }
  }
}

TEST(QscPyrUboRanges, ListingShowsTheRecordedRangesPerGeneration)
{
  // QSC_GEN6 and its siblings expand to a GPU id and a chip id, so each initializer fills all
  // three fields. The load reads 16 bytes: rounded out to 64-byte units that is 4 vec4s, in
  // 16-byte units 1 vec4.
  struct row {
    uint32_t gpu;
    uint64_t chip;
    const char *range_line; // 16-byte units with preamble constants, else 64-byte ones
  } rows[] = {{QSC_GEN6, ";     size:           4 vec4 (0b -> 64b)"},
              {QSC_GEN7, ";     size:           4 vec4 (0b -> 64b)"},
              {QSC_GEN8, ";     size:           1 vec4 (0b -> 16b)"}};
  for (const row &r : rows) {
    variant_fixture f(r.gpu, r.chip);
    // The fixture defaults to compute, so the variant's stage is set to match the vertex shader
    // built next.
    f.v->stage = ZUNA_SHADER_VERTEX;
    opt_shader s(ZUNA_SHADER_VERTEX);
    s.out(0, ubo_load(s, 0));
    ASSERT_TRUE(qsc_pyr_analyze_ubo_ranges(s.shader(), f.v));
    // The listing needs an assembled variant, but its instructions do not matter here, so a lone
    // end is parsed. The range lines come from the constant layout that the analysis filled.
    ASSERT_NE(qsc_test_parse(f.v, "end\n"), nullptr);
    ASSERT_TRUE(qsc_variant_settle_io(f.v));
    f.v->code = qsc_shader_assemble(f.v);
    char *buf = nullptr;
    size_t size = 0;
    u_memstream mem;
    ASSERT_TRUE(u_memstream_open(&mem, &buf, &size));
    qsc_shader_disasm_options(f.v, f.v->code, u_memstream_get(&mem), false);
    // The stream has to be closed before buf is read, since only a flush or close makes the
    // pointer and size final. The buffer then belongs to the caller, who frees it.
    u_memstream_close(&mem);
    std::string text(buf ? buf : "");
    free(buf);
    EXPECT_NE(text.find(";   ubo_ranges"), std::string::npos) << text;
    EXPECT_NE(text.find(";   num_enabled:      1"), std::string::npos) << text;
    EXPECT_NE(text.find(r.range_line), std::string::npos) << text;
  }
}

TEST(QscPyrUboRanges, NoUboOptAndControlFlow)
{
  variant_fixture f(QSC_GEN7, false);
  opt_shader s;
  // Both loads sit inside an if. Moving one into the preamble runs it even when the branch is not
  // taken, so the access flag decides which of them may be promoted.
  pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, s.in(0), s.imm(0)));
  pyr_def *plain = ubo_load(s, 32);
  pyr_def *spec = ubo_load(s, 256, 4, ACCESS_CAN_SPECULATE);
  s.out(0, plain);
  s.out(1, spec);
  pyr_pop_if(&s.b, nif);
  f.dev.compiler->debug |= QSC_DBG_NOUBOOPT;
  EXPECT_FALSE(qsc_pyr_analyze_ubo_ranges(s.shader(), f.v));
  EXPECT_EQ(f.cs()->ubo_state.num_enabled, 0u);
  EXPECT_EQ(f.cs()->regions.region[QSC_CONST_UBO_RANGES].size, 0u);
  // The complement is taken in 64 bits so that clearing this flag leaves the upper debug bits
  // alone.
  f.dev.compiler->debug &= ~uint64_t(QSC_DBG_NOUBOOPT);
  // Shows that there is room in the constant file, so the empty result above came from the debug
  // flag and not from a full layout.
  EXPECT_GT(qsc_const_state_get_free_space(f.v, f.cs(), 4), 0u);
  EXPECT_TRUE(qsc_pyr_analyze_ubo_ranges(s.shader(), f.v));
  ASSERT_EQ(f.cs()->ubo_state.num_enabled, 1u); // only the speculatable load
  EXPECT_EQ(f.cs()->ubo_state.range[0].from_byte, 256u);
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_ubo_loads(sh, f.v); }, nullptr));
  auto left = intrinsics(s.shader(), pyr_intrinsic_load_ubo);
  ASSERT_EQ(left.size(), 1u);
  // The load left in memory must be the very one built without the speculate flag; a count of one
  // alone would also hold if the wrong load had been promoted.
  EXPECT_EQ(&left[0]->def, plain);
  EXPECT_EQ(f.cs()->num_ubos, 1u);
}

TEST(QscPyrUboRanges, NegativeConstantPartGoesIntoTheIndex)
{
  // A load at byte 1000 of a range from 992 placed at constant byte 256
  // reads dword 250 - 184 = 66, with base 0.
  variant_fixture f(QSC_GEN8, false);
  opt_shader s;
  s.out(0, ubo_load(s, 1000, 1));
  // Masking with 3 and multiplying by 4 keeps x in {0, 4, 8, 12}, so the load reads bytes 1004 to
  // 1019, inside both its declared range and the recorded 992-1024.
  pyr_def *x = pyr_imul_imm(&s.b, pyr_iand_imm(&s.b, s.in(0), 3), 4);
  s.out(1, _pyr_build_load_ubo(&s.b, 1, 32, s.imm(0), pyr_iadd(&s.b, x, s.imm(1004)),
                               {.align_mul = 4, .range_base = 1004, .range = 16}));
  // The range is written by hand instead of analyzed, to place it lower in the constant file than
  // in the UBO. The distance is (256 - 992) / 4 = -184 dwords, the negative part that has to be
  // absorbed by the index.
  qsc_ubo_state &st = f.cs()->ubo_state;
  st.num_enabled = 1;
  st.range[0] = {0, 0, 0, 0, 256, 992, 1024};
  st.range_bytes = 32;
  EXPECT_TRUE(qsc_pyr_lower_ubo_loads(s.shader(), f.v));
  // Lowering leaves the index as arithmetic on constants. Folding turns the first one into a plain
  // load_const, which const_of needs.
  pyr_opt_constant_folding(s.shader());
  auto loads = intrinsics(s.shader(), pyr_intrinsic_load_const_qsc);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(const_of(loads[0]->src[0].def), 66u);
  EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_BASE), 0u);
  // The split constant 1004 gives 251 - 184 = 67 dwords: added to the index.
  EXPECT_FALSE(pyr_src_is_const(loads[1]->src[0]));
  pyr_interp_check_options o = s.check;
  o.shape_inputs = [&](std::mt19937_64 &, pyr_interp_memory &m) { fill_from_ranges(st, m); };
  // The reference is built again with the same loads and the same clamped index, because s has
  // already been lowered. Both outputs must be kept in step with the ones above.
  opt_shader ref;
  ref.out(0, ubo_load(ref, 1000, 1));
  pyr_def *rx = pyr_imul_imm(&ref.b, pyr_iand_imm(&ref.b, ref.in(0), 3), 4);
  ref.out(1, _pyr_build_load_ubo(&ref.b, 1, 32, ref.imm(0), pyr_iadd(&ref.b, rx, ref.imm(1004)),
                                 {.align_mul = 4, .range_base = 1004, .range = 16}));
  pyr_interp_check_result r = pyr_interp_compare(ref.shader(), s.shader(), o);
  EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report;
}

TEST(QscPyrUboRanges, LargeBaseFixup)
{
  opt_shader s;
  // Two loads with the same base 600, one indexed dynamically and one by a constant. Only the
  // dynamic one is to be split: 600 = 512 + 88, with 88 staying in the base and 512 added to the
  // index.
  pyr_intrinsic_instr *dyn = pyr_instr_as_intrinsic(pyr_def_instr(_pyr_build_load_const_qsc(&s.b, 1, 32, s.in(0), {.base = 600})));
  pyr_intrinsic_instr *fixed = pyr_instr_as_intrinsic(pyr_def_instr(_pyr_build_load_const_qsc(&s.b, 1, 32, s.imm(0), {.base = 600})));
  s.out(0, &dyn->def);
  s.out(1, &fixed->def);
  EXPECT_TRUE(run_pass(s.shader(), qsc_pyr_fixup_load_const_qsc, nullptr));
  EXPECT_EQ(pyr_intrinsic_get(dyn, PYR_INTRINSIC_BASE), 88u);
  pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(dyn->src[0].def));
  EXPECT_EQ(add->op, pyr_op_iadd);
  EXPECT_EQ(const_of(add->src[1].src.def), 512u);
  EXPECT_EQ(pyr_intrinsic_get(fixed, PYR_INTRINSIC_BASE), 600u);
  // A second run must find nothing to do: the dynamic load's base is now 88 and the
  // constant-indexed load is left as it is.
  EXPECT_FALSE(run_pass(s.shader(), qsc_pyr_fixup_load_const_qsc, nullptr));
}

TEST(QscPyrUboRanges, ConstantDataMovesToTheConstsUbo)
{
  variant_fixture f(QSC_GEN7);
  opt_shader s;
  static const uint16_t table[6] = {1, 2, 3, 4, 5, 6};
  // The table is allocated under the shader, so it is released together with it.
  s.shader()->constant_data = ralloc_size(s.shader(), sizeof(table));
  memcpy(s.shader()->constant_data, table, sizeof(table));
  s.shader()->constant_data_size = sizeof(table);
  // With two UBOs already counted, the constants take the next binding, 2, and the count rises to
  // 3.
  s.shader()->info.num_ubos = 2;
  // Offset 4 reads the third and fourth entries of the 16-bit table as one dword, so this load is
  // already aligned and needs no splitting.
  s.out(0, _pyr_build_load_constant(&s.b, 1, 32, s.imm(4), {.base = 0, .range = 12, .align_mul = 4}));
  // Three 16-bit values from byte 2 cover bytes 2 to 7. Those are the upper half of dword 0 and
  // both halves of dword 1, so the lowered load has to fetch two dwords.
  s.out(1, pyr_u2u32(&s.b, _pyr_build_load_constant(&s.b, 3, 16, s.imm(0), {.base = 2, .range = 12, .align_mul = 2})));
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_load_constant(sh, f.v); }, nullptr));
  EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_load_constant), 0u);
  EXPECT_EQ(f.cs()->large_consts_ubo.binding, 2);
  EXPECT_EQ(s.shader()->info.num_ubos, 3u);
  EXPECT_EQ(f.v->large_consts_size, 64u); // 12 bytes rounded up to 4 vec4s
  EXPECT_EQ(memcmp(f.v->large_consts, table, sizeof(table)), 0);
  bool declared = false;
  pyr_foreach_shader_variable(var, s.shader()) declared |= var->name && strcmp(var->name, "$consts") == 0;
  EXPECT_TRUE(declared);
  // The 16-bit load 2 bytes into a dword reads two dwords and picks halves.
  auto loads = intrinsics(s.shader(), pyr_intrinsic_load_ubo);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1]->def.num_components, 2u);
  EXPECT_EQ(loads[1]->def.bit_size, 32u);
}

TEST(QscPyrDriverParams, OnlyOnThePreambleConstantsGpu)
{
  for (bool gen8 : {false, true}) {
    // Both arms are prvalues of the same type, so since C++17 the chosen fixture is built directly
    // in f. No copy is made, which matters because the destructor frees v.
    variant_fixture f = gen8 ? variant_fixture(QSC_GEN8) : variant_fixture(QSC_GEN7);
    EXPECT_EQ(f.dev.info.load_shader_consts_via_preamble, gen8);
    opt_shader s;
    s.out(0, _pyr_build_load_num_workgroups(&s.b, 32));
    s.out(1, _pyr_build_load_subgroup_id_shift_qsc(&s.b));
    // On generation 7 the pass must report no progress, so the expected result is simply gen8.
    EXPECT_EQ(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_driver_params_to_ubo(sh, f.v); }, nullptr),
              gen8);
    if (!gen8)
      continue;
    auto loads = intrinsics(s.shader(), pyr_intrinsic_load_ubo);
    ASSERT_EQ(loads.size(), 2u);
    // For load_ubo, src[0] is the block index and src[1] the byte offset. The workgroup count
    // starts at dword 0.
    EXPECT_EQ(const_of(loads[0]->src[1].def), 0u);
    EXPECT_EQ(const_of(loads[1]->src[1].def), 44u); // dword 11
    // The UBO's size follows the highest dword read: the shift sits at dword 11, so 12 dwords are
    // needed.
    EXPECT_EQ(f.cs()->driver_param_ubo.dwords, 12u);
  }
}

TEST(QscPyrDriverParams, PerViewParametersReadTheirViewsEntry)
{
  variant_fixture f(QSC_GEN8, true, ZUNA_SHADER_FRAGMENT);
  opt_shader s(ZUNA_SHADER_FRAGMENT);
  // One load names view 1 by a constant, the other takes its view from an input, so the pass has
  // to handle both a fixed and a computed offset.
  s.out(0, _pyr_build_load_frag_offset_qsc(&s.b, s.imm(1)));
  s.out(1, _pyr_build_load_frag_offset_qsc(&s.b, s.in(0)));
  // Bits 0 and 1 make two views. The mask has to be set before the pass runs, because with a
  // dynamic view index it is what bounds the entries the UBO must hold.
  s.shader()->info.view_mask = 0x3;
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_driver_params_to_ubo(sh, f.v); }, nullptr));
  auto loads = intrinsics(s.shader(), pyr_intrinsic_load_ubo);
  ASSERT_EQ(loads.size(), 2u);
  // The entry of view 0 starts at dword 10 and entries are 8 dwords apart, so view 1 is read at
  // dword 18, byte 72.
  EXPECT_EQ(const_of(loads[0]->src[1].def), (10u + 8u) * 4u);
  EXPECT_FALSE(pyr_src_is_const(loads[1]->src[1]));
  EXPECT_EQ(f.cs()->driver_param_ubo.dwords, 10u + 8u + 2u); // both views' entries

  // Vertex-stage parameters below dword 4 stay (the driver sets them).

  variant_fixture fv(QSC_GEN8, true, ZUNA_SHADER_VERTEX);
  opt_shader vs(ZUNA_SHADER_VERTEX);
  vs.out(0, _pyr_build_load_base_vertex(&vs.b));
  EXPECT_FALSE(run_pass(vs.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_driver_params_to_ubo(sh, fv.v); }, nullptr));
}

TEST(QscPyrConstGlobal, PromotedFromGeneration7)
{
  for (unsigned gen : {6u, 7u}) {
    variant_fixture f = gen == 7 ? variant_fixture(QSC_GEN7) : variant_fixture(QSC_GEN6);
    opt_shader s;
    // Gives the interpreter 256 bytes of memory at the address used below, so that the original
    // loads and the preamble copy have real data to read.
    s.check.buffers.push_back({0, 2, 0, 256, 0x100000});
    pyr_def *addr = pyr_imm_intN_t(&s.b, 0x100000, 64);
    const uint32_t access = ACCESS_NON_WRITEABLE | ACCESS_CAN_SPECULATE;
    // The offset of 2 is shifted left by 4, so this reads 16 bytes from byte 32. Bytes 32 to 47
    // lie within the first 64-byte unit, which is why a region of 4 vec4s is enough.
    s.out(0, _pyr_build_load_global_offset(&s.b, 4, 32, addr, s.imm(2), {.access = access, .align_mul = 16, .offset_shift = 4}));
    // Not read-only: stays a memory load.
    s.out(1, _pyr_build_load_global_offset(&s.b, 4, 32, addr, s.imm(64), {.access = ACCESS_CAN_SPECULATE, .align_mul = 16}));
    pyr_shader *before = pyr_shader_clone(nullptr, s.shader());
    EXPECT_EQ(qsc_pyr_lower_const_global_loads(s.shader(), f.v), gen == 7);
    EXPECT_PYR_VALID(s.shader());
    // On generation 7 one load is promoted and the writable one remains; on generation 6 both
    // remain.
    EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_load_global_offset), gen == 7 ? 1u : 2u);
    if (gen == 7) {
      EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_copy_global_to_uniform_qsc), 1u);
      EXPECT_EQ(f.cs()->regions.region[QSC_CONST_GLOBAL].size, 4u); // one 64-byte unit
      pyr_interp_check_result r = pyr_interp_compare(before, s.shader(), s.check);
      EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report;
    }
    ralloc_free(before);
  }
}

// ------------------------------------------------------------- preamble

TEST(QscPyrPreamble, InstructionCosts)
{
  opt_shader s;
  pyr_def *x = s.in(0, 2);
  pyr_def *f = pyr_channel(&s.b, x, 0);
  struct row {
    pyr_def *def;
    float cost;
    const char *what;
  };
  // A cost can depend on how a value is used, so the uses are built along with the values. The
  // pairs neg_f and neg_i, and abs3 and abs1, are separate instructions on the same source because
  // a single one with both uses would have just one cost.
  pyr_def *rcp = pyr_frcp(&s.b, x);
  pyr_def *neg_f = pyr_fneg(&s.b, f);
  s.out(0, pyr_fadd(&s.b, neg_f, f));
  pyr_def *neg_i = pyr_fneg(&s.b, f);
  s.out(1, pyr_iadd(&s.b, neg_i, f));
  pyr_def *abs3 = pyr_fabs(&s.b, f);
  s.out(2, pyr_ffma(&s.b, f, f, abs3));
  pyr_def *abs1 = pyr_fabs(&s.b, f);
  s.out(3, pyr_ffma(&s.b, abs1, f, f));
  pyr_def *not_b = pyr_inot(&s.b, f);
  s.out(4, pyr_iand(&s.b, not_b, f));
  pyr_def *v2 = pyr_vec2(&s.b, f, f);
  pyr_def *add = pyr_iadd(&s.b, x, x);
  pyr_def *ssbo = s.in(5);
  pyr_def *top = ubo_load(s, 16, 1);
  pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, f, s.imm(0)));
  pyr_def *nested = ubo_load(s, 32, 1);
  pyr_def *nested_spec = ubo_load(s, 32, 1, ACCESS_CAN_SPECULATE);
  // The offset is not constant, so the load costs 8 although it may be speculated. nested_spec
  // differs from it in having a constant offset, and costs nothing.
  pyr_def *dyn = _pyr_build_load_ubo(&s.b, 1, 32, s.imm(0), f, {.access = ACCESS_CAN_SPECULATE, .align_mul = 4});
  pyr_pop_if(&s.b, nif);
  row rows[] = {{rcp, 8, "frcp of 2"},     {neg_f, 0, "fneg, float uses"},   {neg_i, 1, "fneg, integer use"},
                {abs3, 1, "fabs as third"}, {abs1, 0, "fabs as first"},      {not_b, 0, "inot, bit uses"},
                {v2, 0, "vec2"},            {add, 2, "iadd of 2"},           {ssbo, 8, "load_ssbo"},
                {top, 0, "top-level ubo"},  {nested, 8, "nested ubo"},       {nested_spec, 0, "speculatable ubo"},
                {dyn, 8, "dynamic offset"}};
  // Costs scale with the components: frcp costs 4 each, so 8 for two, and iadd costs 1 each, so 2.
  // The expected values are small whole numbers, which float holds exactly.
  for (const row &r : rows)
    EXPECT_EQ(qsc_preamble_instr_cost(pyr_def_instr(r.def), nullptr), r.cost) << r.what;
  uint32_t size, align, cls;
  // Sizes are counted in 32-bit words: a 16-bit value still takes a whole word and a 64-bit value
  // takes two.
  qsc_preamble_def_size(pyr_u2u16(&s.b, f), &size, &align, &cls);
  EXPECT_EQ(size, 1u);
  qsc_preamble_def_size(pyr_imm_intN_t(&s.b, 1, 64), &size, &align, &cls);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(qsc_preamble_rewrite_cost(v2, nullptr), 0.0f);
  EXPECT_EQ(qsc_preamble_rewrite_cost(f, nullptr), 1.0f); // it feeds vec2
  EXPECT_TRUE(qsc_preamble_avoid_instr(pyr_def_instr(_pyr_build_bindless_resource_qsc(&s.b, s.imm(0))), nullptr));
}

TEST(QscPyrPreamble, NoFreeSpaceNoPreamble)
{
  variant_fixture f(QSC_GEN7);
  opt_shader s;
  s.out(0, pyr_frcp(&s.b, ubo_load(s, 0, 1)));
  // Fill the layout up to the compute limit.
  f.cs()->regions.regions_end = qsc_variant_const_limit(f.v);
  EXPECT_EQ(qsc_const_state_get_free_space(f.v, f.cs(), 4), 0u);
  EXPECT_FALSE(qsc_pyr_opt_preamble(s.shader(), f.v));
  EXPECT_EQ(f.cs()->regions.region[QSC_CONST_PREAMBLE].size, 0u);
}

TEST(QscPyrPreamble, ExtractionWithinTheBudgetAndLowering)
{
  // Uniform work moves into the preamble; the main variant allocates the
  // words, its twin reuses them; lowered, the shader still computes the same.
  variant_fixture f(QSC_GEN7);
  opt_shader s;
  pyr_def *u = ubo_load(s, 0, 2);
  pyr_def *r = pyr_frcp(&s.b, pyr_fadd(&s.b, pyr_channel(&s.b, u, 0), pyr_channel(&s.b, u, 1)));
  s.out(0, pyr_fmul(&s.b, r, s.in(0)));
  pyr_shader *before = pyr_shader_clone(nullptr, s.shader());
  // The twin must start from the same unoptimized IR, so its clone is made before the pass
  // rewrites s.
  pyr_shader *twin_ir = pyr_shader_clone(nullptr, s.shader());
  EXPECT_TRUE(qsc_pyr_opt_preamble(s.shader(), f.v));
  EXPECT_PYR_VALID(s.shader());
  EXPECT_GE(intr_count(s.shader(), pyr_intrinsic_store_preamble), 1u);
  // Taken by value, so that the later comparison would notice if the twin's run had moved the
  // region.
  const qsc_const_region region = f.cs()->regions.region[QSC_CONST_PREAMBLE];
  EXPECT_EQ(region.size, 4u); // one word, rounded up to the constant unit
  EXPECT_TRUE(qsc_pyr_lower_preamble(s.shader(), f.v));
  EXPECT_PYR_VALID(s.shader());
  pyr_interp_check_result res = pyr_interp_compare(before, s.shader(), s.check);
  EXPECT_EQ(res.verdict, pyr_interp_verdict::passed) << res.report;

  qsc_shader_variant *t = rzalloc(f.v, qsc_shader_variant);
  *t = *f.v;
  t->is_binning = true;
  t->main_variant = f.v;
  t->const_layout = nullptr;
  // The twin must reuse the words already allocated. A second allocation would push regions_end
  // past this value.
  const uint32_t end = f.cs()->regions.regions_end;
  EXPECT_TRUE(qsc_pyr_opt_preamble(twin_ir, t));
  EXPECT_EQ(f.cs()->regions.regions_end, end);
  EXPECT_EQ(f.cs()->regions.region[QSC_CONST_PREAMBLE].start, region.start);
  ralloc_free(twin_ir);
  ralloc_free(before);
}

TEST(QscPyrPreamble, LoweringMatchesTheInterpreter)
{
  // Stored 16-bit values read only as floats go through f2f32 / f2f16; one
  // with an integer use is stored with u2u32; booleans as 0 or 1; 64-bit
  // values as two words.
  for (bool twin : {false, true}) {
    variant_fixture f(QSC_GEN7);
    qsc_shader_variant *v = f.v;
    qsc_shader_variant *t = nullptr;
    // No extraction pass runs here, so the region is reserved by hand: 4 vec4s hold 16 words,
    // enough for the stores at words 0 to 5.
    qsc_const_alloc(&f.cs()->regions, QSC_CONST_PREAMBLE, 4, 4);
    if (twin) {
      t = rzalloc(f.v, qsc_shader_variant);
      *t = *f.v;
      t->is_binning = true;
      t->main_variant = f.v;
      t->const_layout = nullptr;
      v = t;
    }
    opt_shader s;
    pyr_function_impl *pre = pyr_shader_get_preamble(s.shader());
    pyr_builder pb = pyr_builder_at(pyr_before_block(pyr_start_block(pre)));
    pyr_def *u = _pyr_build_load_ubo(&pb, 2, 32, pyr_imm_int(&pb, 0), pyr_imm_int(&pb, 8), {.align_mul = 8, .range = 8});
    pyr_def *h = pyr_f2f16(&pb, pyr_channel(&pb, u, 0));
    _pyr_build_store_preamble(&pb, h, {.base = 0});
    _pyr_build_store_preamble(&pb, pyr_u2u16(&pb, pyr_channel(&pb, u, 1)), {.base = 1});
    _pyr_build_store_preamble(&pb, pyr_ilt(&pb, pyr_channel(&pb, u, 1), pyr_imm_int(&pb, 0)), {.base = 2});
    // The 64-bit value takes words 4 and 5. Word 3 is left unused so that the pair starts on an
    // even word.
    _pyr_build_store_preamble(&pb, pyr_pack_64_2x32(&pb, u), {.base = 4});
    // This value is read only by a float add, which lets its store use f2f32. The next one is read
    // by u2u32, an integer use, so its bits have to be kept unchanged.
    pyr_def *ph = _pyr_build_load_preamble(&s.b, 1, 16, {.base = 0});
    s.out(0, pyr_f2f32(&s.b, pyr_fadd(&s.b, ph, ph)));
    s.out(1, pyr_u2u32(&s.b, _pyr_build_load_preamble(&s.b, 1, 16, {.base = 1})));
    s.out(2, pyr_b2i32(&s.b, _pyr_build_load_preamble(&s.b, 1, 1, {.base = 2})));
    s.out(3, pyr_unpack_64_2x32(&s.b, _pyr_build_load_preamble(&s.b, 1, 64, {.base = 4})));
    pyr_shader *before = pyr_shader_clone(nullptr, s.shader());
    EXPECT_TRUE(qsc_pyr_lower_preamble(s.shader(), v));
    EXPECT_PYR_VALID(s.shader());
    EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_load_preamble), 0u);
    EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_store_const_qsc), 4u);
    // The preamble function is gone after lowering, its body having been merged into the entry
    // point.
    EXPECT_EQ(pyr_list_length(&s.shader()->functions), 1u);
    // The region start is in vec4s and the store base in words, hence the factor 4. The layout is
    // the main variant's in both rounds, as the twin has none of its own.
    const uint32_t pbase = f.cs()->regions.region[QSC_CONST_PREAMBLE].start * 4;
    auto stores = intrinsics(s.shader(), pyr_intrinsic_store_const_qsc);
    EXPECT_EQ(pyr_intrinsic_get(stores[3], PYR_INTRINSIC_BASE), pbase + 4);
    EXPECT_EQ(pyr_instr_as_alu(pyr_def_instr(stores[0]->src[0].def))->op, pyr_op_f2f32);
    EXPECT_EQ(pyr_instr_as_alu(pyr_def_instr(stores[1]->src[0].def))->op, pyr_op_u2u32);
    EXPECT_EQ(pyr_instr_as_alu(pyr_def_instr(stores[2]->src[0].def))->op, pyr_op_b2i32);
    pyr_interp_check_result r = pyr_interp_compare(before, s.shader(), s.check);
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report;
    EXPECT_FALSE(qsc_pyr_lower_preamble(s.shader(), v));
    ralloc_free(before);
  }
}

TEST(QscPyrPreamble, MovedPreambleIsNumberedAndUsedInProgramOrder)
{
  // The preamble moves into the entry point as a copy would arrive: its
  // values numbered in program order, each value's uses in program order,
  // also where the preamble's uses were registered out of it.
  variant_fixture f(QSC_GEN7);
  qsc_const_alloc(&f.cs()->regions, QSC_CONST_PREAMBLE, 4, 4);
  opt_shader s;
  pyr_function_impl *pre = pyr_shader_get_preamble(s.shader());
  pyr_builder pb = pyr_builder_at(pyr_before_block(pyr_start_block(pre)));
  pyr_def *u = _pyr_build_load_ubo(&pb, 2, 32, pyr_imm_int(&pb, 0), pyr_imm_int(&pb, 8), {.align_mul = 8, .range = 8});
  pyr_def *x = pyr_channel(&pb, u, 0);
  pyr_def *a = pyr_fadd(&pb, x, x);
  _pyr_build_store_preamble(&pb, a, {.base = 0});
  // Inserting before a puts y and its store earlier in the program than a, though they are created
  // later. Both the value numbers and the use list of x, where a registered first, are thereby out
  // of program order, which is what the pass has to repair.
  pb.cursor = pyr_before_instr(pyr_def_instr(a));
  pyr_def *y = pyr_fmul(&pb, pyr_channel(&pb, u, 1), x);
  _pyr_build_store_preamble(&pb, pyr_fneg(&pb, y), {.base = 1});
  s.out(0, _pyr_build_load_preamble(&s.b, 1, 32, {.base = 0}));
  s.out(1, _pyr_build_load_preamble(&s.b, 1, 32, {.base = 1}));
  pyr_shader *before = pyr_shader_clone(nullptr, s.shader());
  ASSERT_TRUE(qsc_pyr_lower_preamble(s.shader(), f.v));
  EXPECT_PYR_VALID(s.shader());
  pyr_function_impl *main = pyr_shader_get_entrypoint(s.shader());
  std::vector<const pyr_instr *> order;
  pyr_foreach_block(block, main) {
    pyr_foreach_instr(instr, block) order.push_back(instr);
  }
  auto pos = [&](const pyr_instr *i) { return std::find(order.begin(), order.end(), i) - order.begin(); };
  uint32_t last_index = 0;
  bool any_moved = false;
  for (const pyr_instr *instr : order) {
    pyr_def *def = pyr_instr_def(const_cast<pyr_instr *>(instr));
    if (!def)
      continue;
    // Checks numbering only in the block that received the moved preamble. x was moved rather than
    // copied, so the pointer taken before the pass still identifies that block.
    if (instr->block == pyr_def_instr(x)->block) {
      if (any_moved) {
        EXPECT_GT(def->index, last_index);
      }
      last_index = def->index;
      any_moved = true;
    }
    const pyr_src *prev = nullptr;
    pyr_foreach_use_including_if(use, def) {
      // Uses by an if have no parent instruction to locate, so they are left out of the order
      // check.
      if (prev && !pyr_src_is_if(use) && !pyr_src_is_if(prev)) {
        const auto p = pos(pyr_src_parent_instr(prev)), q = pos(pyr_src_parent_instr(use));
        // a reads x in both sources, so two uses can share one instruction. Their order is then
        // the source order, which the addresses within that instruction's sources reflect.
        EXPECT_TRUE(p < q || (p == q && prev < use)) << "uses of %" << def->index;
      }
      prev = use;
    }
  }
  EXPECT_TRUE(any_moved);
  EXPECT_EQ(pyr_def_instr(x)->block->impl, main);
  pyr_interp_check_result r = pyr_interp_compare(before, s.shader(), s.check);
  EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report;
  ralloc_free(before);
}

TEST(QscPyrPreamble, PushConstantsCopiedAtTheStart)
{
  variant_fixture f(QSC_GEN7);
  // The region is the first one allocated and so starts at word 0, which the load with base 0
  // below relies on. Its 2 vec4s hold 8 words, enough for the 6 copied.
  qsc_const_alloc(&f.cs()->regions, QSC_CONST_PUSH_CONSTS, 2, 1);
  f.v->variant_create_info.push_const_first = 2;
  f.v->variant_create_info.push_const_count = 6;
  opt_shader s;
  s.check.push_constant_size = 32;
  s.out(0, _pyr_build_load_const_qsc(&s.b, 4, 32, s.imm(0), {.base = 0}));
  // Byte 8 is push word 2, the first word copied, so this direct read must match constant words 0
  // to 3 read by the first output.
  s.out(1, _pyr_build_load_push_constant(&s.b, 4, 32, s.imm(8), {.base = 0, .range = 32}));
  EXPECT_TRUE(qsc_pyr_lower_push_consts_to_preamble(s.shader(), f.v));
  auto copies = intrinsics(s.shader(), pyr_intrinsic_copy_push_const_to_uniform_qsc);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(pyr_intrinsic_get(copies[0], PYR_INTRINSIC_BASE), 2u);
  EXPECT_EQ(pyr_intrinsic_get(copies[0], PYR_INTRINSIC_RANGE), 6u);
  EXPECT_TRUE(qsc_pyr_lower_preamble(s.shader(), f.v));
  EXPECT_PYR_VALID(s.shader());
  // Constant words from the region start hold push-constant words from
  // push_const_first on.
  pyr_interp_memory m;
  m.push_constants.resize(32);
  // Multiplying by 7 gives each of the 32 bytes a different value, so a copy from the wrong word
  // would show up in the comparison.
  for (unsigned i = 0; i < 32; i++)
    m.push_constants[i] = uint8_t(i * 7 + 1);
  m.buffers.push_back({0, 0, 0, 0, std::vector<uint8_t>(1024, 0), {}});
  m.buffers.push_back({0, 1, 0, 0, std::vector<uint8_t>(1024, 0), {}});
  pyr_interp_config cfg;
  pyr_interp_result r = pyr_interp_run(s.shader(), cfg, m);
  ASSERT_TRUE(r.ok()) << r.message;
  const std::vector<uint8_t> &out = m.find(0, 1, 0)->data;
  // Outputs are 16 bytes apart in buffer (0, 1, 0), so bytes 0-15 are the constant-file read and
  // 16-31 the push-constant read.
  EXPECT_EQ(memcmp(&out[0], &out[16], 16), 0); // constant words 0-3 hold push words 2-5
}

TEST(QscPyrPreamble, DescriptorPrefetchLimitsAndSamplers)
{
  variant_fixture f(QSC_GEN7);
  opt_shader s;
  pyr_def *coord = pyr_vec2(&s.b, pyr_imm_float(&s.b, 0.5f), pyr_imm_float(&s.b, 0.5f));
  pyr_def *samp = _pyr_build_bindless_resource_qsc(&s.b, s.imm(0), {.desc_set = 1});
  auto sample = [&](pyr_def *tex, pyr_def *sampler) {
    pyr_tex_builder o = {};
    o.coord = coord;
    o.dim = GLSL_SAMPLER_DIM_2D;
    o.dest_type = pyr_type_float32;
    o.texture_handle = tex;
    o.sampler_handle = sampler;
    return pyr_build_tex_struct(&s.b, pyr_texop_tex, o);
  };
  // Handles 1 to 33 are 33 different textures, one more than the 32 prefetches expected. They use
  // no sampler, so they fill the texture list alone.
  for (unsigned i = 0; i < 33; i++)
    s.out(0, sample(_pyr_build_bindless_resource_qsc(&s.b, s.imm(i + 1), {.desc_set = 0}), nullptr));
  // The 33rd texture got none; a sampled one now finds the texture list full.
  s.out(1, sample(_pyr_build_bindless_resource_qsc(&s.b, s.imm(100), {.desc_set = 0}), samp));
  EXPECT_TRUE(qsc_pyr_opt_prefetch_descriptors(s.shader(), f.v));
  EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_prefetch_tex_qsc), 32u);
  EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_prefetch_sam_qsc), 0u);
  EXPECT_PYR_VALID(s.shader());

  opt_shader s2;
  // sample2 captures coord by reference, so it has to be rebuilt with the second shader's builder
  // before the first call.
  coord = pyr_vec2(&s2.b, pyr_imm_float(&s2.b, 0.5f), pyr_imm_float(&s2.b, 0.5f));
  pyr_def *sm = _pyr_build_bindless_resource_qsc(&s2.b, s2.imm(0), {.desc_set = 1});
  auto sample2 = [&](unsigned tex) {
    pyr_tex_builder o = {};
    o.coord = coord;
    o.dim = GLSL_SAMPLER_DIM_2D;
    o.dest_type = pyr_type_float32;
    o.texture_handle = _pyr_build_bindless_resource_qsc(&s2.b, s2.imm(tex), {.desc_set = 0});
    o.sampler_handle = sm;
    return pyr_build_tex_struct(&s2.b, pyr_texop_tex, o);
  };
  s2.out(0, sample2(1));
  s2.out(1, sample2(2)); // same sampler, new texture: prefetched again
  pyr_if *nif = pyr_push_if(&s2.b, pyr_ieq(&s2.b, s2.in(0), s2.imm(0)));
  // The descriptor is used only inside the if, yet it is still expected to be prefetched, since
  // prefetching it early is allowed for a speculatable descriptor.
  s2.out(2, _pyr_build_load_ubo(&s2.b, 1, 32, _pyr_build_bindless_resource_qsc(&s2.b, s2.imm(7), {.desc_set = 2}),
                                s2.imm(0), {.align_mul = 4}));
  pyr_pop_if(&s2.b, nif);
  EXPECT_TRUE(qsc_pyr_opt_prefetch_descriptors(s2.shader(), f.v));
  EXPECT_EQ(intr_count(s2.shader(), pyr_intrinsic_prefetch_sam_qsc), 2u);
  EXPECT_EQ(intr_count(s2.shader(), pyr_intrinsic_prefetch_ubo_qsc), 1u);
  EXPECT_PYR_VALID(s2.shader());
  // Every descriptor here is speculatable, so is every prefetch, and the
  // lowered preamble stays speculatable.
  for (pyr_intrinsic_op op : {pyr_intrinsic_prefetch_sam_qsc, pyr_intrinsic_prefetch_ubo_qsc})
    for (pyr_intrinsic_instr *p : intrinsics(s2.shader(), op)) {
      // Asserted first because the access value can be read only from an intrinsic that carries
      // that index.
      ASSERT_TRUE(pyr_intrinsic_instr_has(p, PYR_INTRINSIC_ACCESS)) << pyr_intrinsic_infos[op].name;
      EXPECT_TRUE(pyr_intrinsic_get(p, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_SPECULATE) << pyr_intrinsic_infos[op].name;
    }
  EXPECT_TRUE(qsc_pyr_lower_preamble(s2.shader(), f.v));
  EXPECT_PYR_VALID(s2.shader());
  // Lowering must wrap the prefetches in a single preamble, and the speculation check that follows
  // works on this lowered form.
  EXPECT_EQ(intr_count(s2.shader(), pyr_intrinsic_preamble_start_qsc), 1u);
  EXPECT_TRUE(qsc_pyr_is_preamble_speculatable(s2.shader()));
}

} // namespace

} // namespace qsc_pyr_ubo_preamble_test
