// The back end's small IR lowerings, 64-bit splitting and IO-offset passes
// on shaders made with the IR builder; where the interpreter models both
// sides it checks the outputs before and after.
#include <gtest/gtest.h>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/tests/pyr_opt_test_util.h"
#include "util/format/u_format.h"
#include "util/u_dynarray.h"
#include "zelphi/qsc/qsc_pyr.h"
#include "zelphi/qsc/tests/qsc_backend_test_util.h"

namespace qsc_pyr_prep_test {

namespace {

unsigned intr_count(pyr_shader *s, pyr_intrinsic_op op) { return count_instrs(s, pyr_instr_type_intrinsic, int(op)); }
unsigned alu_count(pyr_shader *s, pyr_op op) { return count_instrs(s, pyr_instr_type_alu, int(op)); }

std::vector<pyr_intrinsic_instr *> intrinsics(pyr_shader *s, pyr_intrinsic_op op) { return shader_intrinsics(s, op); }

// Every load of `op` becomes the given constant, so constant folding can
// evaluate what a lowering built from it.
void fix_value(pyr_shader *s, pyr_intrinsic_op op, std::vector<uint32_t> values)
{
  // The loop runs over a vector collected beforehand, so removing instructions does not disturb
  // it.
  for (pyr_intrinsic_instr *intr : intrinsics(s, op)) {
    pyr_builder b = pyr_builder_at(pyr_before_instr(&intr->instr));
    pyr_const_value v[16] = {};
    // The caller must give at least as many values as the load has components; each is cut to the
    // load's bit size.
    for (unsigned c = 0; c < intr->def.num_components; c++)
      v[c] = pyr_const_value_for_uint(values[c], intr->def.bit_size);
    // The uses move to the constant first, so that none still points at the load when it is
    // removed.
    pyr_def_rewrite_uses(&intr->def, pyr_build_imm(&b, intr->def.num_components, intr->def.bit_size, v));
    pyr_instr_remove_v(&intr->instr);
  }
}

bool is_const(pyr_def *def) { return pyr_def_instr(def)->type == pyr_instr_type_load_const; }
// Gives component c as an unsigned number of the value's own width. A value that is not constant
// fails the test and yields all ones; a fatal assertion is not possible in a function that returns
// a value.
uint64_t const_of(pyr_def *def, unsigned c = 0)
{
  EXPECT_TRUE(is_const(def));
  if (!is_const(def))
    return ~0ull;
  return pyr_const_value_as_uint(pyr_instr_as_load_const(pyr_def_instr(def))->value[c], def->bit_size);
}

// Builds a 2D texture instruction by hand from any list of sources, with a result of four 32-bit
// components. coord_components has to count the array layer too, so an array lookup passes 3.
pyr_tex_instr *make_tex(pyr_builder *b, pyr_texop op, std::initializer_list<std::pair<pyr_tex_src_type, pyr_def *>> srcs,
                        unsigned coord_components, bool is_array, pyr_alu_type dest = pyr_type_float32)
{
  pyr_tex_instr *tex = pyr_tex_instr_create(b->shader, unsigned(srcs.size()));
  tex->op = op;
  tex->sampler_dim = GLSL_SAMPLER_DIM_2D;
  tex->dest_type = dest;
  tex->coord_components = uint8_t(coord_components);
  tex->is_array = is_array;
  unsigned i = 0;
  for (auto &[type, def] : srcs) {
    tex->src[i].src_type = type;
    tex->src[i].src = pyr_src_for_ssa(def);
    i++;
  }
  pyr_def_init(&tex->instr, &tex->def, 4, 32);
  pyr_builder_instr_insert(b, &tex->instr);
  return tex;
}

// Looks the source up by type at the time of the call, so after a pass it returns what the pass
// put there. The instruction must have a source of that type, since the index is used unchecked.
pyr_def *tex_src(pyr_tex_instr *tex, pyr_tex_src_type t) { return tex->src[pyr_tex_instr_src_index(tex, t)].src.def; }

// ------------------------------------------------------- small lowerings

TEST(QscPyrSmallLowerings, SparseResidencyFoldsOnTheCode)
{
  // Code 0 means resident, any set bit not resident: 1 and 0x80 try a low and a higher bit.
  for (uint32_t code : {0u, 1u, 0x80u}) {
    opt_shader s;
    pyr_def *c = _pyr_build_sparse_residency_code_and(&s.b, s.imm(code), s.imm(0));
    s.out(0, pyr_b2i32(&s.b, _pyr_build_is_sparse_texels_resident(&s.b, c)));
    // The same combination on runtime inputs, which cannot fold, so that the ior itself can be
    // seen at the end.
    pyr_intrinsic_instr *st = s.out(1, _pyr_build_sparse_residency_code_and(&s.b, s.in(0), s.in(1)));
    EXPECT_TRUE(run_pass(s.shader(), qsc_pyr_lower_sparse_residency, nullptr));
    // One ior for each of the two combined codes. They are counted before folding, which turns the
    // constant one into a plain value.
    EXPECT_EQ(alu_count(s.shader(), pyr_op_ior), 2u);
    pyr_opt_constant_folding(s.shader());
    auto stores = intrinsics(s.shader(), pyr_intrinsic_store_ssbo);
    EXPECT_EQ(const_of(stores[0]->src[0].def), code == 0 ? 1u : 0u) << code;
    EXPECT_EQ(pyr_instr_as_alu(pyr_def_instr(st->src[0].def))->op, pyr_op_ior);
  }
}

// All sources are constants, so after folding the packed words can be read off the instructions
// directly.
TEST(QscPyrSmallLowerings, BoxFilterAndBlockMatchSources)
{
  opt_shader s;
  pyr_def *coord = pyr_vec2(&s.b, pyr_imm_float(&s.b, 0.25f), pyr_imm_float(&s.b, 0.5f));
  pyr_def *box = pyr_vec2(&s.b, pyr_imm_float(&s.b, 2.0f), pyr_imm_float(&s.b, 0.5f));
  pyr_tex_instr *bf = make_tex(&s.b, pyr_texop_box_filter_qcom,
                               {{pyr_tex_src_coord, coord}, {pyr_tex_src_box_size, box}}, 2, false);
  pyr_def *icoord = pyr_vec2(&s.b, s.imm(3), s.imm(4));
  pyr_def *ref = pyr_vec2(&s.b, s.imm(5), s.imm(6));
  pyr_def *blk = pyr_vec2(&s.b, s.imm(8), s.imm(2));
  pyr_tex_instr *bm = make_tex(&s.b, pyr_texop_block_match_sad_qcom,
                               {{pyr_tex_src_coord, icoord}, {pyr_tex_src_ref_coord, ref}, {pyr_tex_src_block_size, blk}},
                               2, false);
  s.out(0, &bf->def);
  s.out(1, &bm->def);
  EXPECT_TRUE(run_pass(s.shader(), qsc_pyr_lower_image_processing, nullptr));
  pyr_opt_constant_folding(s.shader());
  pyr_def *packed = tex_src(bf, pyr_tex_src_box_size);
  ASSERT_EQ(packed->num_components, 2u);
  // Width and height are packed as fixed point with six fraction bits: 2.0 x 64 = 128 in the low
  // half, 0.5 x 64 = 32 in the high half.
  EXPECT_EQ(const_of(packed, 0), 128u | 32u << 16);
  EXPECT_EQ(const_of(packed, 1), 0x3c00u); // 1 / (2 x 0.5) as a 16-bit float
  // Integer pairs share one word, x in the low 16 bits and y in the high 16.
  EXPECT_EQ(const_of(tex_src(bm, pyr_tex_src_ref_coord)), 5u | 6u << 16);
  EXPECT_EQ(const_of(tex_src(bm, pyr_tex_src_block_size)), 8u | 2u << 16);
  // The block match's integer coordinate is turned into floats, so y = 4 reads back as 4.0.
  EXPECT_EQ(const_of(tex_src(bm, pyr_tex_src_coord), 1), 0x40800000u); // 4.0f
}

TEST(QscPyrSmallLowerings, ArrayLayerRoundsOnlyFloatCoordinates)
{
  opt_shader s;
  // The lookup and the lod query share this vector. The pass has to give the lookup a vector of
  // its own, or the query's layer would change with it.
  pyr_def *fc = pyr_vec3(&s.b, pyr_imm_float(&s.b, 0.5f), pyr_imm_float(&s.b, 0.5f), pyr_imm_float(&s.b, 2.0f));
  pyr_tex_instr *lookup = make_tex(&s.b, pyr_texop_tex, {{pyr_tex_src_coord, fc}}, 3, true);
  pyr_tex_instr *lod = make_tex(&s.b, pyr_texop_lod, {{pyr_tex_src_coord, fc}}, 3, true);
  pyr_def *ic = pyr_vec3(&s.b, s.imm(1), s.imm(1), s.imm(2));
  pyr_tex_instr *fetch = make_tex(&s.b, pyr_texop_txf, {{pyr_tex_src_coord, ic}}, 3, true);
  for (pyr_tex_instr *t : {lookup, lod, fetch})
    s.out(0, &t->def);
  EXPECT_TRUE(run_pass(s.shader(), qsc_pyr_lower_array_sampler, nullptr));
  pyr_opt_constant_folding(s.shader());
  // The layer of a float lookup gets 0.5 added, 2.0 becoming 2.5, while x below keeps its 0.5.
  EXPECT_EQ(const_of(tex_src(lookup, pyr_tex_src_coord), 2), 0x40200000u); // 2.5f
  EXPECT_EQ(const_of(tex_src(lookup, pyr_tex_src_coord), 0), 0x3f000000u);
  // The lod query keeps its layer at 2.0, and the integer fetch after it keeps 2.
  EXPECT_EQ(const_of(tex_src(lod, pyr_tex_src_coord), 2), 0x40000000u);
  EXPECT_EQ(const_of(tex_src(fetch, pyr_tex_src_coord), 2), 2u);
}

TEST(QscPyrSmallLowerings, SubgroupIdsMatchTheInterpreter)
{
  opt_shader s;
  // 8 x 2 x 1 gives a workgroup of 16 invocations, without the quad order that the next tests
  // switch on.
  s.shader()->info.workgroup_size[0] = 8;
  s.shader()->info.workgroup_size[1] = 2;
  s.shader()->info.workgroup_size[2] = 1;
  s.check.buffers = {{0, 0, 0, 16 * 16 * 8}, {0, 1, 0, 16 * 16 * 8}};
  s.out(0, _pyr_build_load_subgroup_id(&s.b));
  s.out(1, _pyr_build_load_subgroup_invocation(&s.b));
  s.out(2, _pyr_build_load_num_subgroups(&s.b));
  bool shift = false;
  // The lambda binds the flag, since run_pass calls a pass with the shader alone. The pass sets
  // the flag for this plain order and leaves it false for the quad order below.
  EXPECT_TRUE(run_pass(s, [&](pyr_shader *sh) { return qsc_pyr_lower_subgroup_id(sh, &shift); }));
  EXPECT_TRUE(shift);
  EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_load_subgroup_id), 0u);
}

TEST(QscPyrSmallLowerings, QuadOrderedSubgroupId)
{
  opt_shader s;
  // A nonzero derivative group selects the quad-ordered numbering, where the id is computed from
  // the position in the workgroup.
  s.shader()->info.derivative_group = 1;
  s.out(0, _pyr_build_load_subgroup_id(&s.b));
  s.out(1, _pyr_build_load_subgroup_invocation(&s.b));
  bool shift = false;
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_subgroup_id(sh, &shift); }, nullptr));
  EXPECT_FALSE(shift); // the quad form reads the shift but leaves the invocation alone
  EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_load_subgroup_invocation), 1u);
  // 8 x 6 invocations: xs = 2, ys = 1; (5, 3) has quad-ordered index 3,
  // which a shift of xs + ys leaves as the id.
  fix_value(s.shader(), pyr_intrinsic_load_workgroup_size, {8, 6, 1});
  // Tiles are 4 x 2, so (5, 3) is in tile column 5 / 4 = 1 and row 3 / 2 = 1. With 8 / 4 = 2 tiles
  // to a row its index is 1 x 2 + 1 = 3.
  fix_value(s.shader(), pyr_intrinsic_load_local_invocation_id, {5, 3, 0});
  // A shift of 3 means 8 invocations to a subgroup, just one tile, so the tile's index is the
  // subgroup's id.
  fix_value(s.shader(), pyr_intrinsic_load_subgroup_id_shift_qsc, {3});
  pyr_opt_constant_folding(s.shader());
  EXPECT_EQ(const_of(intrinsics(s.shader(), pyr_intrinsic_store_ssbo)[0]->src[0].def), 3u);
}

TEST(QscPyrSmallLowerings, QuadOrderedSubgroupIdCountsTheSlicesBefore)
{
  // 8 x 6 x 2 invocations: a slice holds 2 x 3 tiles of 4 x 2, so (5, 3, 1)
  // has quad-ordered index 6 + 3; a shift of 4 (16 fibers, two tiles) makes
  // it subgroup 4, the slices' subgroups never sharing an id.
  opt_shader s;
  s.shader()->info.derivative_group = 1;
  s.out(0, _pyr_build_load_subgroup_id(&s.b));
  bool shift = false;
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_subgroup_id(sh, &shift); }, nullptr));
  fix_value(s.shader(), pyr_intrinsic_load_workgroup_size, {8, 6, 2});
  fix_value(s.shader(), pyr_intrinsic_load_local_invocation_id, {5, 3, 1});
  fix_value(s.shader(), pyr_intrinsic_load_subgroup_id_shift_qsc, {4});
  pyr_opt_constant_folding(s.shader());
  // (6 + 3) >> 1 = 4. Without the slice before it the index would be 3 and the id 3 >> 1 = 1,
  // which an invocation of the first slice already has.
  EXPECT_EQ(const_of(intrinsics(s.shader(), pyr_intrinsic_store_ssbo)[0]->src[0].def), 4u);
}

// A shift of 0 needs no change, so the pass must report no progress and add nothing; any other
// shift puts one ishl on the size.
TEST(QscPyrSmallLowerings, SsboSizeShift)
{
  for (unsigned shift : {0u, 1u, 2u}) {
    opt_shader s;
    s.out(0, _pyr_build_get_ssbo_size(&s.b, s.buffer(0)));
    // Counted before the pass, as the shader around the size may have shifts of its own; only the
    // difference is checked.
    const unsigned shifts = alu_count(s.shader(), pyr_op_ishl);
    EXPECT_EQ(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_ssbo_size(sh, shift); }, nullptr),
              shift != 0);
    EXPECT_EQ(alu_count(s.shader(), pyr_op_ishl) - shifts, shift ? 1u : 0u);
  }
}

// Each output is written once with its slot in the IO semantics. The colour and the two generic
// varyings must go, and the other stores must stay in their order.
TEST(QscPyrSmallLowerings, BinningTwinKeepsPositionLikeOutputs)
{
  opt_shader s(ZUNA_SHADER_VERTEX);
  const unsigned slots[] = {VARYING_SLOT_POS, VARYING_SLOT_PSIZ, VARYING_SLOT_CLIP_DIST0, VARYING_SLOT_LAYER,
                            VARYING_SLOT_VIEWPORT, VARYING_SLOT_COL0, VARYING_SLOT_VAR0, VARYING_SLOT_VAR0 + 3};
  for (unsigned slot : slots) {
    pyr_io_semantics sem = {};
    sem.location = slot;
    sem.num_slots = 1;
    _pyr_build_store_output(&s.b, pyr_imm_float(&s.b, 1.0f), s.imm(0),
                            {.write_mask = 1, .io_semantics = pyr_io_semantics_pack(sem)});
  }
  // Only the shader's contents are compared here: the removed stores are a change in its outputs
  // that the pass is meant to make.
  EXPECT_TRUE(run_pass(s.shader(), qsc_pyr_remove_nonbinning_outputs, nullptr));
  std::vector<unsigned> kept;
  for (pyr_intrinsic_instr *st : intrinsics(s.shader(), pyr_intrinsic_store_output))
    kept.push_back(pyr_io_semantics_unpack(pyr_intrinsic_get(st, PYR_INTRINSIC_IO_SEMANTICS)).location);
  EXPECT_EQ(kept, (std::vector<unsigned>{VARYING_SLOT_POS, VARYING_SLOT_PSIZ, VARYING_SLOT_CLIP_DIST0,
                                         VARYING_SLOT_LAYER, VARYING_SLOT_VIEWPORT}));
}

TEST(QscPyrSmallLowerings, ShaderClockReadsTheTrapAddress)
{
  // The last two numbers describe the same place in two units: offset 1 at shift 2 and offset 4 at
  // shift 0 are both 4 bytes past the address, where the second half is read.
  for (auto [gen, shift, second] : {std::tuple{6u, 2u, 1u}, std::tuple{7u, 0u, 4u}}) {
    opt_shader s;
    qsc_compiler c = {};
    c.generation = uint8_t(gen);
    // The address needs more than 32 bits, so a lowering that cut it to one word would be caught
    // by the comparison below.
    c.create_info.trap_address = 0x123456789000ull;
    s.out(0, _pyr_build_shader_clock(&s.b));
    EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_shader_clock(sh, &c); }, nullptr));
    auto loads = intrinsics(s.shader(), pyr_intrinsic_load_global_offset);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(const_of(loads[0]->src[0].def), 0x123456789000ull);
    EXPECT_EQ(const_of(loads[1]->src[1].def), second);
    EXPECT_EQ(pyr_intrinsic_get(loads[1], PYR_INTRINSIC_OFFSET_SHIFT), shift);
    EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_read_first_invocation), 1u);
    EXPECT_EQ(count_cf(&s.impl()->body, pyr_cf_node_if), 1u);
  }
  // Generation 5 keeps the intrinsic, so the pass has nothing to report even with a clock read in
  // the shader.
  opt_shader s5;
  qsc_compiler c5 = {};
  c5.generation = 5;
  s5.out(0, _pyr_build_shader_clock(&s5.b));
  EXPECT_FALSE(qsc_pyr_lower_shader_clock(s5.shader(), &c5));
}

TEST(QscPyrSmallLowerings, ScratchFilterMarksTheLargestBeyondTheLimit)
{
  opt_shader s;
  // Five 32-bit arrays of 64, 64, 32, 16 and 8 bytes against 160 bytes of
  // full registers (2 x 88 - 16): the four largest (176) do not fit, so the
  // later 64-byte array goes; the next four (120) fit.
  std::vector<pyr_variable *> vars;
  util_dynarray list;
  util_dynarray_init(&list, nullptr);
  for (unsigned n : {16u, 16u, 8u, 4u, 2u}) {
    pyr_variable *v = pyr_local_variable_create(s.impl(), glsl_array_type(glsl_uvec_type(1), n, 4), "a");
    // Every array starts as a candidate; the callback clears the mark on those that may stay in
    // registers.
    v->data.scratch_candidate = 1;
    vars.push_back(v);
    util_dynarray_append(&list, pyr_variable *, v);
  }
  // Numbers the variables once all of them exist, before the callback sees them.
  pyr_function_impl_index_vars(s.impl());
  qsc_scratch_limits limits = {88, 1000};
  qsc_vars_to_scratch_cb(&list, &limits);
  std::vector<int> marked;
  for (pyr_variable *v : vars)
    marked.push_back(v->data.scratch_candidate);
  // Of the two 64-byte arrays only the later one keeps its mark. Without it 64 + 32 + 16 + 8 = 120
  // bytes remain, within the 160.
  EXPECT_EQ(marked, (std::vector<int>{0, 1, 0, 0, 0}));
  // 16-bit arrays are weighed against the half registers first.
  for (pyr_variable *v : vars)
    v->data.scratch_candidate = 1;
  vars[0]->type = glsl_array_type(glsl_u16vec_type(1), 32, 2); // 64 bytes in half registers
  limits = {1000, 20};                                          // 24 bytes of half registers
  // The 64 bytes of 16-bit data exceed the 24 bytes of half registers, so the first array goes.
  // The other four need 120 bytes of full registers, far below 2 x 1000 - 16 = 1984, and all stay.
  qsc_vars_to_scratch_cb(&list, &limits);
  marked.clear();
  for (pyr_variable *v : vars)
    marked.push_back(v->data.scratch_candidate);
  EXPECT_EQ(marked, (std::vector<int>{1, 0, 0, 0, 0}));
  // The list was set up without a memory context, so nothing else frees its storage.
  util_dynarray_fini(&list);
}

TEST(QscPyrSmallLowerings, RegisterSizes)
{
  // There is no opt_shader in this test, so it takes its own reference to the types and drops it
  // at the end.
  glsl_type_singleton_init_or_ref();
  // Sizes and alignments are in bytes. An 8-bit component takes up two bytes, so four of them need
  // 8, and a bool takes a full 4.
  struct row {
    const glsl_type *t;
    unsigned size, align;
  } rows[] = {{glsl_vec_type(4), 16, 4},
              {glsl_vector_type(GLSL_TYPE_FLOAT16, 3), 6, 2},
              {glsl_vector_type(GLSL_TYPE_UINT8, 4), 8, 2},
              {glsl_vector_type(GLSL_TYPE_DOUBLE, 2), 16, 8},
              {glsl_array_type(glsl_vector_type(GLSL_TYPE_UINT16, 1), 5, 2), 10, 2},
              {glsl_bvec_type(1), 4, 4}};
  for (const row &r : rows) {
    unsigned size, align;
    qsc_get_ra_size_align_bytes(r.t, &size, &align);
    EXPECT_EQ(size, r.size) << glsl_get_type_name(r.t);
    EXPECT_EQ(align, r.align) << glsl_get_type_name(r.t);
  }
  glsl_type_singleton_decref();
}

// Generation 6 hands the shift back for the instruction to apply. Generation 7 must answer with
// shift 0, so a nonzero shift has to be built into a new offset value.
TEST(QscPyrSmallLowerings, GlobalOffsetHelper)
{
  opt_shader s;
  pyr_def *off = s.in(0);
  for (auto [gen, shift, out_shift, shifted] :
       {std::tuple{6u, 2u, 2u, false}, std::tuple{7u, 0u, 0u, false}, std::tuple{7u, 2u, 0u, true}}) {
    qsc_compiler c = {};
    c.generation = uint8_t(gen);
    qsc_global_offset_shift r = qsc_pyr_get_global_offset(&s.b, &c, off, shift);
    EXPECT_EQ(r.shift, out_shift);
    // Compares the values themselves: when nothing has to be shifted the helper returns the very
    // offset it was given.
    EXPECT_EQ(r.offset != off, shifted);
  }
}

TEST(QscPyrSmallLowerings, PreambleSpeculatable)
{
  // The preamble's accesses after preamble_start_qsc decide; the push-constant
  // copy and the election are exempt, and what follows preamble_end_qsc is not
  // the preamble.
  struct row {
    // The flags move the load or add the copy. A load that may not be speculated spoils the answer
    // only between the start and end markers; the last row shows that the copy does not spoil it.
    uint32_t access;
    bool before_start, after_end, push_copy, expect;
  } rows[] = {{ACCESS_CAN_SPECULATE, false, false, false, true},
              {0, false, false, false, false},
              {0, true, false, false, true},
              {0, false, true, false, true},
              {ACCESS_CAN_SPECULATE, false, false, true, true}};
  for (const row &r : rows) {
    opt_shader s;
    // Builds the load wherever the builder stands when it is called, so the same lambda serves
    // before, inside and after the preamble.
    auto ubo = [&] { return _pyr_build_load_ubo(&s.b, 1, 32, s.imm(0), s.imm(0), {.access = r.access, .align_mul = 4}); };
    if (r.before_start)
      s.out(0, ubo());
    // The preamble is two nested ifs, the start marker as the outer condition and the election as
    // the inner one; the end marker is the last thing in the inner one.
    pyr_if *outer = pyr_push_if(&s.b, _pyr_build_preamble_start_qsc(&s.b));
    pyr_if *inner = pyr_push_if(&s.b, _pyr_build_elect_any_qsc(&s.b));
    if (r.push_copy)
      _pyr_build_copy_push_const_to_uniform_qsc(&s.b, s.imm(0), {.base = 0, .range = 4});
    // The usual place for the load: inside the preamble, with its value stored as a constant.
    if (!r.before_start && !r.after_end)
      _pyr_build_store_const_qsc(&s.b, ubo(), s.imm(0), {.base = 4});
    _pyr_build_preamble_end_qsc(&s.b);
    pyr_pop_if(&s.b, inner);
    pyr_pop_if(&s.b, outer);
    if (r.after_end)
      s.out(0, ubo());
    EXPECT_EQ(qsc_pyr_is_preamble_speculatable(s.shader()), r.expect)
        << r.access << r.before_start << r.after_end << r.push_copy;
  }
}

// ------------------------------------------- 64-bit values and IO offsets

TEST(QscPyrIoOffsets, StorageBufferFormsMatchTheInterpreter)
{
  // Loads and stores of 8 to 64 bits at an offset shift of 0 or 2 keep what
  // they read and write once their offsets count access-size units.
  for (unsigned gen : {6u, 7u}) {
    qsc_compiler c = {};
    c.generation = uint8_t(gen);
    opt_shader s;
    pyr_def *x = s.in(0, 2);
    pyr_def *w64 = _pyr_build_load_ssbo(&s.b, 1, 64, s.buffer(0), s.slot_offset(1), {.align_mul = 8});
    // With an offset shift of 2 the offset counts dwords, so the byte offset is divided by 4
    // first. The 16-bit store below does the same.
    pyr_def *q = pyr_ushr_imm(&s.b, s.slot_offset(2), 2);
    pyr_def *h16 = _pyr_build_load_ssbo(&s.b, 2, 16, s.buffer(0), q, {.align_mul = 4, .offset_shift = 2});
    // One byte past the slot's start: an odd address, which only a byte-sized unit can express.
    pyr_def *b8 = _pyr_build_load_ssbo(&s.b, 1, 8, s.buffer(0), pyr_iadd_imm(&s.b, s.slot_offset(3), 1), {.align_mul = 1});
    s.out(0, x);
    _pyr_build_store_ssbo(&s.b, w64, s.buffer(1), s.slot_offset(1), {.write_mask = 1, .align_mul = 8});
    _pyr_build_store_ssbo(&s.b, h16, s.buffer(1), pyr_ushr_imm(&s.b, s.slot_offset(2), 2),
                          {.write_mask = 3, .align_mul = 4, .offset_shift = 2});
    _pyr_build_store_ssbo(&s.b, b8, s.buffer(1), s.slot_offset(3), {.write_mask = 1, .align_mul = 1});
    _pyr_build_ssbo_atomic(&s.b, 32, s.buffer(1), s.slot_offset(4), s.imm(5), {.atomic_op = pyr_atomic_op_iadd});
    // The pass runs on the whole shader with the interpreter comparing the buffers, so a wrongly
    // scaled offset shows up as a wrong value; the checks after it look at the form of the result.
    EXPECT_TRUE(run_pass(s, [&](pyr_shader *sh) { return qsc_pyr_lower_io_offsets(sh, &c); })) << gen;
    EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_load_ssbo), 0u);
    EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_store_ssbo), 0u);
    EXPECT_EQ(intr_count(s.shader(), pyr_intrinsic_ssbo_atomic_qsc), 1u);
    // The load made by s.in comes first, which puts the 64-bit one at index 1.
    pyr_intrinsic_instr *ld64 = intrinsics(s.shader(), pyr_intrinsic_load_ssbo_qsc)[1];
    ASSERT_EQ(ld64->def.bit_size, 64u);
    // Bytes are the offset shifted left by this amount, so a 64-bit access counts in units of 2
    // bytes on generation 7 and of 4 bytes on generation 6.
    EXPECT_EQ(pyr_intrinsic_get(ld64, PYR_INTRINSIC_OFFSET_SHIFT), gen == 7 ? 1u : 2u);
    // The 16-bit store had shift 2: its offset is shifted left by 1.
    pyr_intrinsic_instr *st16 = intrinsics(s.shader(), pyr_intrinsic_store_ssbo_qsc)[2];
    EXPECT_EQ(pyr_intrinsic_get(st16, PYR_INTRINSIC_OFFSET_SHIFT), 1u);
    // The converted offset is an extra last source, after the value, the buffer and the original
    // offset. Dwords become 2-byte units by doubling: byte 64 is dword 16 and unit 32.
    pyr_alu_instr *shl = pyr_instr_as_alu(pyr_def_instr(st16->src[3].def));
    EXPECT_EQ(shl->op, pyr_op_ishl);
    EXPECT_EQ(const_of(shl->src[1].src.def), 1u);
  }
}

TEST(QscPyrIoOffsets, ShiftPropagation)
{
  // A positive shift goes left and a negative one right, and it is merged into the amount of an
  // existing shift: ishl by 1 and 2 more gives 3, ushr by 2 and 1 back gives 1.
  struct row {
    pyr_op op;
    uint32_t amount;
    int shift;
    int expect; // the new amount, -1: none
  } rows[] = {{pyr_op_ishl, 3, -3, 0}, {pyr_op_ishl, 1, 2, 3},   {pyr_op_ushr, 2, 1, 1},  {pyr_op_ishr, 2, -1, 3},
              {pyr_op_ushr, 1, 2, -1}, {pyr_op_ishl, 1, -2, -1}, {pyr_op_ishl, 30, 2, -1}, {pyr_op_iadd, 1, 1, -1}};
  for (const row &r : rows) {
    opt_shader s;
    pyr_def *v = pyr_build_alu2(&s.b, r.op, s.in(0), s.imm(r.amount));
    // Returns null when the merge is impossible: the amount would turn negative (ushr by 1, then 2
    // left), would reach 32 (30 + 2), or the value is not a shift at all.
    pyr_def *n = qsc_pyr_try_propagate_bit_shift(&s.b, v, r.shift);
    ASSERT_EQ(n != nullptr, r.expect >= 0) << pyr_op_infos[r.op].name << " " << r.amount << " " << r.shift;
    if (n) {
      pyr_alu_instr *alu = pyr_instr_as_alu(pyr_def_instr(n));
      // The direction of the shift never flips; only its amount changes.
      EXPECT_EQ(alu->op, r.op);
      EXPECT_EQ(const_of(alu->src[1].src.def), uint64_t(r.expect));
    }
  }
}

TEST(QscPyrIoOffsets, GlobalOffsetsBeforeGeneration7)
{
  // Generation 7 takes the byte offset as it is, while generation 6 needs it in units of the
  // access size, with the base scaled the same way.
  for (unsigned gen : {6u, 7u}) {
    qsc_compiler c = {};
    c.generation = uint8_t(gen);
    opt_shader s;
    pyr_def *addr = pyr_imm_intN_t(&s.b, 0x10000, 64);
    pyr_def *off = pyr_ishl(&s.b, s.in(0), s.imm(3));
    pyr_def *v = _pyr_build_load_global_offset(&s.b, 1, 64, addr, off, {.align_mul = 8, .base = 16});
    // A store whose shift would have to flip direction gets an explicit one.
    pyr_def *off2 = pyr_ishl(&s.b, s.in(1), s.imm(1));
    _pyr_build_store_global_offset(&s.b, pyr_u2u32(&s.b, v), addr, off2, {.write_mask = 1, .align_mul = 4, .offset_shift = 0});
    EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_io_offsets(sh, &c); }, nullptr));
    pyr_intrinsic_instr *ld = intrinsics(s.shader(), pyr_intrinsic_load_global_offset)[0];
    pyr_intrinsic_instr *st = intrinsics(s.shader(), pyr_intrinsic_store_global_offset)[0];
    if (gen == 7) {
      EXPECT_EQ(ld->src[1].def, off);
      EXPECT_EQ(pyr_intrinsic_get(ld, PYR_INTRINSIC_OFFSET_SHIFT), 0u);
      // The remaining checks are about the scaled offsets, which generation 7 does not have.
      continue;
    }
    // A 64-bit load counts in units of 8 bytes, so the shift is 3 and the base of 16 bytes becomes
    // 2.
    EXPECT_EQ(pyr_intrinsic_get(ld, PYR_INTRINSIC_OFFSET_SHIFT), 3u);
    EXPECT_EQ(pyr_intrinsic_get(ld, PYR_INTRINSIC_BASE), 2u);
    pyr_alu_instr *shl = pyr_instr_as_alu(pyr_def_instr(ld->src[1].def));
    EXPECT_EQ(shl->op, pyr_op_ishl);
    // Dividing by 8 cancels the offset's own shift by 3. The ishl stays, with an amount of 0.
    EXPECT_EQ(const_of(shl->src[1].src.def), 0u);
    EXPECT_EQ(pyr_intrinsic_get(st, PYR_INTRINSIC_OFFSET_SHIFT), 2u);
    pyr_alu_instr *outer = pyr_instr_as_alu(pyr_def_instr(st->src[2].def));
    // The 32-bit store needs its offset divided by 4, but off2 is shifted left by only 1, and 1 -
    // 2 is negative. So a separate right shift by 2 is put on top of off2.
    EXPECT_EQ(outer->op, pyr_op_ushr);
    EXPECT_EQ(outer->src[0].src.def, off2);
    EXPECT_EQ(const_of(outer->src[1].src.def), 2u);
  }
}

// A reorderable load of four components becomes four loads of one component, the k-th at y + k; x
// is shared.
TEST(QscPyrIoOffsets, UavLoadSplitsPerComponent)
{
  opt_shader s;
  pyr_def *desc = _pyr_build_bindless_resource_qsc(&s.b, s.imm(3), {.desc_set = 1});
  pyr_def *coord = pyr_vec2(&s.b, s.in(0), s.in(1));
  // The alignment of 0 is given on purpose different from the 4 that each split load must carry
  // afterwards.
  pyr_def *v = _pyr_build_load_uav_qsc(&s.b, 4, 32, desc, coord, {.access = ACCESS_CAN_REORDER, .align_mul = 0});
  s.out(0, v);
  // Not reorderable: left whole.
  s.out(1, _pyr_build_load_uav_qsc(&s.b, 2, 32, desc, coord, {.access = 0, .align_mul = 4}));
  qsc_compiler c = {};
  c.generation = 7;
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return qsc_pyr_lower_io_offsets(sh, &c); }, nullptr));
  auto loads = intrinsics(s.shader(), pyr_intrinsic_load_uav_qsc);
  // Four loads from the split one and the single load that was left whole, in program order.
  ASSERT_EQ(loads.size(), 5u);
  for (unsigned k = 0; k < 4; k++) {
    EXPECT_EQ(loads[k]->def.num_components, 1u);
    EXPECT_EQ(pyr_intrinsic_get(loads[k], PYR_INTRINSIC_ALIGN_MUL), 4u);
    // The new coordinate is a vector built for each load, whose second source is the row.
    pyr_alu_instr *vec = pyr_instr_as_alu(pyr_def_instr(loads[k]->src[1].def));
    pyr_def *y = vec->src[1].src.def;
    if (k == 0)
      continue; // y itself
    pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(y));
    EXPECT_EQ(const_of(add->src[1].src.def), k);
  }
  // The load without the reorder flag comes last and still has both components.
  EXPECT_EQ(loads[4]->def.num_components, 2u);
}

// The limit depends on the generation, on the kind of access and, for storage buffers, on whether
// the load may be reordered.
TEST(QscPyrIoOffsets, MaxImmOffsetPerGeneration)
{
  QscDevice g6(QSC_GEN6), g7(QSC_GEN7);
  opt_shader s;
  pyr_def *addr = pyr_imm_intN_t(&s.b, 0x10000, 64);
  pyr_intrinsic_instr *lg = pyr_instr_as_intrinsic(pyr_def_instr(_pyr_build_load_global_offset(&s.b, 1, 32, addr, s.imm(0))));
  pyr_intrinsic_instr *ls = pyr_instr_as_intrinsic(pyr_def_instr(
      _pyr_build_load_ssbo_qsc(&s.b, 1, 32, s.buffer(0), s.imm(0), s.imm(0), {.access = ACCESS_CAN_REORDER})));
  // The same load as the one before except for the access flag, so the difference in the limits
  // comes from that flag alone.
  pyr_intrinsic_instr *lsn =
      pyr_instr_as_intrinsic(pyr_def_instr(_pyr_build_load_ssbo_qsc(&s.b, 1, 32, s.buffer(0), s.imm(0), s.imm(0))));
  const bool imm6 = g6.info.has_ssbo_imm_offsets, imm7 = g7.info.has_ssbo_imm_offsets;
  EXPECT_FALSE(imm6);
  EXPECT_TRUE(imm7);
  EXPECT_EQ(qsc_pyr_max_imm_offset(lg, g6.compiler), 3u);
  EXPECT_EQ(qsc_pyr_max_imm_offset(lg, g7.compiler), 255u);
  // Generation 6 has no immediate offsets for storage buffers, so no part of the offset may be
  // folded into the instruction.
  EXPECT_EQ(qsc_pyr_max_imm_offset(ls, g6.compiler), 0u);
  EXPECT_EQ(qsc_pyr_max_imm_offset(ls, g7.compiler), 255u);
  // Without the reorder flag the limit drops from 255 to 127.
  EXPECT_EQ(qsc_pyr_max_imm_offset(lsn, g7.compiler), 127u);
  // Even with an equal limit of 255 the two differ here: adding the base may wrap for a storage
  // buffer but not for a global address.
  EXPECT_FALSE(qsc_pyr_allow_base_offset_wrap(lg, g7.compiler));
  EXPECT_TRUE(qsc_pyr_allow_base_offset_wrap(ls, g7.compiler));
}

TEST(QscPyrLower64b, RegistersMatchTheInterpreter)
{
  opt_shader s;
  pyr_def *reg = _pyr_build_decl_reg(&s.b, 64, {.num_components = 2, .num_array_elems = 3, .bit_size = 64});
  pyr_def *v = _pyr_build_load_ssbo(&s.b, 2, 64, s.buffer(0), s.slot_offset(0), {.align_mul = 16});
  _pyr_build_store_reg(&s.b, v, reg, {.write_mask = 3});
  // The mask keeps the index at 0 or 1; with the base of 1 below, the indirect accesses reach
  // element 1 or 2, inside the array of three.
  pyr_def *i = pyr_iand_imm(&s.b, s.in(1), 1);
  _pyr_build_store_reg_indirect(&s.b, pyr_iadd(&s.b, v, v), reg, i, {.base = 1, .write_mask = 3});
  pyr_def *a = _pyr_build_load_reg(&s.b, 2, 64, reg);
  pyr_def *b = _pyr_build_load_reg_indirect(&s.b, 2, 64, reg, i, {.base = 1});
  // Element 0 holds v and the indirect element v + v, so the buffer receives 3v. Mixing up
  // elements or the halves of a value would change it.
  _pyr_build_store_ssbo(&s.b, pyr_iadd(&s.b, a, b), s.buffer(1), s.slot_offset(0), {.write_mask = 3, .align_mul = 16});
  pyr_undef_instr *u = pyr_undef_instr_create(s.shader(), 2, 64);
  pyr_builder_instr_insert(&s.b, &u->instr);
  // Comparing an integer with itself is always true, so the undefined value is never chosen. It
  // remains a source in the shader, yet the outputs stay defined and can be compared.
  pyr_def *mixed = pyr_bcsel(&s.b, pyr_ieq(&s.b, s.in(2), s.in(2)), a, &u->def);
  _pyr_build_store_ssbo(&s.b, mixed, s.buffer(1), s.slot_offset(2), {.write_mask = 3, .align_mul = 16});
  EXPECT_TRUE(run_pass(s, qsc_pyr_lower_64b_regs));
  // Two 32-bit registers stand in for the single 64-bit one, each with the full array length.
  EXPECT_EQ(intrinsics(s.shader(), pyr_intrinsic_decl_reg).size(), 2u);
  for (pyr_intrinsic_instr *d : intrinsics(s.shader(), pyr_intrinsic_decl_reg)) {
    EXPECT_EQ(pyr_intrinsic_get(d, PYR_INTRINSIC_BIT_SIZE), 32u);
    EXPECT_EQ(pyr_intrinsic_get(d, PYR_INTRINSIC_NUM_ARRAY_ELEMS), 3u);
  }
  EXPECT_TRUE(run_pass(s, qsc_pyr_lower_64b_undef));
  // The shader has no control flow, so walking the start block covers all its instructions.
  for (pyr_instr *instr = pyr_block_first_instr(pyr_start_block(s.impl())); instr; instr = pyr_instr_next(instr))
    if (instr->type == pyr_instr_type_undef) {
      EXPECT_EQ(pyr_instr_as_undef(instr)->def.bit_size, 32u);
    }
  // Once the undefined values are 32 bits wide there is nothing left for a second run.
  EXPECT_FALSE(run_pass(s, qsc_pyr_lower_64b_undef));
}

TEST(QscPyrLower64b, ImagesBecomeTwoWords)
{
  opt_shader s;
  pyr_def *coord = pyr_vec4(&s.b, s.imm(1), s.imm(2), s.imm(0), s.imm(0));
  pyr_def *ld = _pyr_build_bindless_image_load(&s.b, 1, 64, s.imm(0), coord, s.imm(0), s.imm(0),
                                               {.format = PIPE_FORMAT_R64_UINT, .dest_type = pyr_type_uint64});
  // This user still expects one 64-bit value, so the pass has to join the two loaded words again
  // for it.
  s.out(0, pyr_unpack_64_2x32(&s.b, ld));
  // The value has two 64-bit components, but the format has one channel, so just two words must be
  // left in the store.
  _pyr_build_bindless_image_store(&s.b, s.imm(0), coord, s.imm(0), pyr_vec2(&s.b, ld, ld), s.imm(0),
                                  {.format = PIPE_FORMAT_R64_SINT, .src_type = pyr_type_int64});
  // A 32-bit store as a control: its format has to come through unchanged.
  _pyr_build_bindless_image_store(&s.b, s.imm(0), coord, s.imm(0), pyr_imm_float(&s.b, 1.0f), s.imm(0),
                                  {.format = PIPE_FORMAT_R32_FLOAT, .src_type = pyr_type_float32});
  EXPECT_TRUE(run_pass(s.shader(), qsc_pyr_lower_64b_image, nullptr));
  pyr_intrinsic_instr *load = intrinsics(s.shader(), pyr_intrinsic_bindless_image_load)[0];
  EXPECT_EQ(load->def.bit_size, 32u);
  EXPECT_EQ(load->def.num_components, 2u);
  // One 64-bit channel is read as two 32-bit channels, which cover the same bits of the texel.
  EXPECT_EQ(pyr_intrinsic_get(load, PYR_INTRINSIC_FORMAT), unsigned(PIPE_FORMAT_R32G32_UINT));
  auto stores = intrinsics(s.shader(), pyr_intrinsic_bindless_image_store);
  EXPECT_EQ(stores[0]->src[3].def->bit_size, 32u);
  EXPECT_EQ(stores[0]->src[3].def->num_components, 2u);
  // The signed 64-bit type becomes unsigned too, as the words are only moved and have no sign of
  // their own.
  EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_SRC_TYPE), unsigned(pyr_type_uint32));
  EXPECT_EQ(pyr_intrinsic_get(stores[1], PYR_INTRINSIC_FORMAT), unsigned(PIPE_FORMAT_R32_FLOAT));
}

// A fragment shader reading interpolated inputs.
struct frag_shader {
  pyr_builder b;
  // Pairs with the destructor: the types are referenced before the shader is built and released
  // after it is freed, so the struct must not be copied.
  frag_shader()
  {
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(ZUNA_SHADER_FRAGMENT, nullptr, "frag");
  }
  ~frag_shader()
  {
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  pyr_shader *shader() { return b.shader; }
  // Without an offset the load uses a constant 0; a test passes its own offset to make the load
  // depend on another instruction.
  pyr_def *input(int base, pyr_def *offset = nullptr)
  {
    pyr_def *ij = pyr_load_barycentric(&b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_SMOOTH);
    return _pyr_build_load_interpolated_input(&b, 1, 32, ij, offset ? offset : pyr_imm_int(&b, 0), {.base = base});
  }
  // Every call writes the first component of the same output, which is enough to give a value a
  // use.
  void out(pyr_def *v)
  {
    pyr_io_semantics sem = {};
    sem.location = FRAG_RESULT_DATA0;
    sem.num_slots = 1;
    _pyr_build_store_output(&b, v, pyr_imm_int(&b, 0), {.write_mask = 1, .io_semantics = pyr_io_semantics_pack(sem)});
  }
};

TEST(QscPyrFragmentInputs, LoadsMoveToTheFirstBlockUnlessATextureFeedsThem)
{
  for (bool texture : {false, true}) {
    frag_shader f;
    pyr_def *c = f.input(0);
    // The condition reads input 0 in the first block, while input 1 is loaded inside the branch,
    // where the pass has to find it.
    pyr_if *nif = pyr_push_if(&f.b, pyr_flt(&f.b, c, pyr_imm_float(&f.b, 0.5f)));
    pyr_def *off = pyr_imm_int(&f.b, 0);
    if (texture) {
      // The fetch sits in the same branch and its result becomes the offset of the load, so the
      // load cannot go to the first block ahead of it.
      pyr_tex_instr *t = make_tex(&f.b, pyr_texop_txf, {{pyr_tex_src_coord, pyr_vec2(&f.b, off, off)}}, 2, false,
                                  pyr_type_uint32);
      off = pyr_channel(&f.b, &t->def, 0);
    }
    pyr_def *inner = f.input(1, off);
    f.out(inner);
    pyr_pop_if(&f.b, nif);
    // The instruction is taken before the pass runs; that the same object is later found in
    // another block shows that it was moved, not rebuilt.
    pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(pyr_def_instr(inner));
    EXPECT_FALSE(qsc_pyr_move_varying_inputs(f.shader())); // callers ignore the answer
    pyr_block *start = pyr_start_block(pyr_shader_get_entrypoint(f.shader()));
    EXPECT_EQ(load->instr.block == start, !texture);
    // The barycentric and the offset are built in the branch as well. They have to move ahead of
    // the load, or it would use values that do not come before it.
    EXPECT_PYR_VALID(f.shader());
  }
}

TEST(QscPyrFragmentInputs, LayerIdsShareOneInput)
{
  for (bool has_layer_input : {false, true}) {
    frag_shader f;
    // Inputs 0 to 2 are taken, so a new layer input has to go to 3.
    f.shader()->num_inputs = 3;
    if (has_layer_input) {
      pyr_io_semantics sem = {};
      sem.location = VARYING_SLOT_LAYER;
      sem.num_slots = 1;
      f.out(_pyr_build_load_input(&f.b, 1, 32, pyr_imm_int(&f.b, 0), {.base = 1, .io_semantics = pyr_io_semantics_pack(sem)}));
      // The mask has one bit per slot, and the 1 is widened to 64 bits before the shift.
      f.shader()->info.inputs_read |= uint64_t(1) << VARYING_SLOT_LAYER;
    }
    f.out(_pyr_build_load_layer_id(&f.b));
    f.out(_pyr_build_load_layer_id(&f.b));
    EXPECT_TRUE(run_pass(f.shader(), qsc_pyr_lower_layer_id, nullptr));
    EXPECT_EQ(intr_count(f.shader(), pyr_intrinsic_load_layer_id), 0u);
    auto loads = intrinsics(f.shader(), pyr_intrinsic_load_input);
    // Both layer ids turn into loads; the input read that was there before makes a third.
    ASSERT_EQ(loads.size(), has_layer_input ? 3u : 2u);
    for (pyr_intrinsic_instr *l : loads) {
      // An existing layer input at base 1 is reused. Otherwise the old count of 3 becomes the new
      // base, shared by both loads.
      EXPECT_EQ(pyr_intrinsic_get(l, PYR_INTRINSIC_BASE), has_layer_input ? 1u : 3u);
      EXPECT_EQ(pyr_io_semantics_unpack(pyr_intrinsic_get(l, PYR_INTRINSIC_IO_SEMANTICS)).location,
                unsigned(VARYING_SLOT_LAYER));
    }
    // The count grows by one for the new input, not by one for each layer id, and stays at 3 when
    // an input is reused.
    EXPECT_EQ(f.shader()->num_inputs, has_layer_input ? 3u : 4u);
  }
}

} // namespace

} // namespace qsc_pyr_prep_test
