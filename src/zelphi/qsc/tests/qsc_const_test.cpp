/* Constant-file regions, driver parameters, constant limits, driver UBO
 * bindings and immediates. */
#include <string.h>

#include "compiler/glsl_types.h"
#include "qsc_backend_test_util.h"
#include "zelphi/qsc/qsc.h"

namespace qsc_const_test {

namespace {

/* A variant of a stage with a fresh constant state, for one device. */
struct ConstFixture {
   // Declared first because the constructor body builds both the shader and the variant from
   // dev.compiler; as a member it also outlives the frees in the destructor body.
   QscDevice dev;
   pyr_builder b;
   qsc_shader_variant *v;

   // The variant comes zeroed, so a test starts with empty regions, no immediates, no key flags
   // and no driver UBO dwords, and sets just the fields it cares about. The GPU macros used by the
   // tests expand to the first two arguments. The constant state is a ralloc child of the variant.
   ConstFixture(uint32_t gpu, uint64_t chip, zuna_shader_stage stage) : dev(gpu, chip)
   {
      b = qsc_test_pyr(dev.compiler, stage);
      v = (qsc_shader_variant *)rzalloc_size(nullptr, sizeof(*v));
      v->compiler = dev.compiler;
      v->stage = stage;
      v->const_layout = (qsc_const_state *)rzalloc_size(v, sizeof(qsc_const_state));
   }
   // Freeing the variant also releases its constant state and whatever a test allocated under it,
   // such as a twin. The shader has its own allocation and is freed separately.
   ~ConstFixture()
   {
      ralloc_free(v);
      ralloc_free(b.shader);
   }
   qsc_const_state *cs() { return v->const_layout; }
};

TEST(QscConst, RegionAllocationAndReservations)
{
   qsc_const_regions r = {};
   // Sizes and starts are in vec4s: the push constants take 0 to 2 and leave the end at 3.
   qsc_const_alloc(&r, QSC_CONST_PUSH_CONSTS, 3, 1);
   qsc_const_reserve_space(&r, QSC_CONST_PRIMITIVE_MAP, 2, 1);
   qsc_const_reserve_space(&r, QSC_CONST_IMAGE_DIMS, 1, 4);
   // A reservation is charged with its size rounded up to its alignment: the single vec4 aligned
   // to 4 counts as 4, which covers padding needed when it is placed later.
   EXPECT_EQ(r.reserved_total, 2u + 4u);
   // The end at 3 is aligned up to 4 for the start, and five vec4s more put the end at 9.
   // Reservations do not move it.
   qsc_const_alloc(&r, QSC_CONST_UBO_RANGES, 5, 4);
   EXPECT_EQ(r.region[QSC_CONST_UBO_RANGES].start, 4u);
   EXPECT_EQ(r.regions_end, 9u);
   // Giving a reservation back takes off the same amount that reserving it added: 6 - 2 = 4.
   qsc_const_free_reserved_space(&r, QSC_CONST_PRIMITIVE_MAP);
   EXPECT_EQ(r.reserved_total, 4u);
   qsc_const_reserve_space(&r, QSC_CONST_PRIMITIVE_MAP, 2, 1);
   /* allocated in region order: image_dims (8) before primitive_map (11) */
   qsc_const_alloc_all_reserved_space(&r);
   // The end at 9 aligns up to 12 and one vec4 moves it to 13, where the two-vec4 map follows with
   // no padding. 15 - 9 = 6 is exactly what was reserved.
   EXPECT_EQ(r.region[QSC_CONST_IMAGE_DIMS].start, 12u);
   EXPECT_EQ(r.region[QSC_CONST_IMAGE_DIMS].size, 1u);
   EXPECT_EQ(r.region[QSC_CONST_PRIMITIVE_MAP].start, 13u);
   EXPECT_EQ(r.regions_end, 15u);
   EXPECT_EQ(r.reserved_total, 0u);
   EXPECT_EQ(r.region[QSC_CONST_PRIMITIVE_MAP].reserved_size, 0u);
}

TEST(QscConst, DriverParameterTable)
{
   ConstFixture f(QSC_GEN7, ZUNA_SHADER_COMPUTE);
   pyr_builder &b = f.b;
   // Building the table also emits each intrinsic into b.shader, which the scan after the loop
   // relies on.
   struct {
      pyr_def *def;
      uint32_t dword, extra;
   } cases[] = {
      {_pyr_build_load_num_workgroups(&b, 32), 0, 0},
      {_pyr_build_load_first_vertex(&b), 1, 0},
      {_pyr_build_load_base_instance(&b), 2, 0},
      {_pyr_build_load_work_dim(&b), 3, 0},
      {_pyr_build_load_base_workgroup_id(&b, 32), 4, 0},
      {_pyr_build_load_user_clip_plane(&b, {.ucp_id = 3}), 17, 0},
      {_pyr_build_load_subgroup_size(&b), 7, 0},
      {_pyr_build_load_workgroup_size(&b), 8, 0},
      {_pyr_build_load_frag_offset_qsc(&b, pyr_imm_int(&b, 0)), 10, 0},
      {_pyr_build_load_subgroup_id_shift_qsc(&b), 11, 0},
      {_pyr_build_load_gmem_frag_scale_qsc(&b, pyr_imm_int(&b, 0)), 12, 0},
      {_pyr_build_load_gmem_frag_offset_qsc(&b, pyr_imm_int(&b, 0)), 14, 0},
   };
   for (auto &c : cases) {
      const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(pyr_def_instr(c.def));
      // Preset to a value that no row expects, so an output left unwritten fails the comparison.
      uint32_t out[2] = {99, 99};
      ASSERT_TRUE(qsc_get_driver_param_info(b.shader, intr, out)) << pyr_intrinsic_infos[intr->intrinsic].name;
      EXPECT_EQ(out[0], c.dword) << pyr_intrinsic_infos[intr->intrinsic].name;
      EXPECT_EQ(out[1], c.extra);
   }
   /* the largest dword + components: clip plane 3 at 17, four components */
   EXPECT_EQ(qsc_pyr_scan_driver_consts(f.dev.compiler, b.shader, nullptr), 21u);

   /* the subgroup size is a driver parameter in fragment and compute only */
   ConstFixture vs(QSC_GEN7, ZUNA_SHADER_VERTEX);
   pyr_def *sg = _pyr_build_load_subgroup_size(&vs.b);
   uint32_t out[2];
   EXPECT_FALSE(qsc_get_driver_param_info(vs.b.shader, pyr_instr_as_intrinsic(pyr_def_instr(sg)), out));
   ConstFixture fs(QSC_GEN7, ZUNA_SHADER_FRAGMENT);
   sg = _pyr_build_load_subgroup_size(&fs.b);
   ASSERT_TRUE(qsc_get_driver_param_info(fs.b.shader, pyr_instr_as_intrinsic(pyr_def_instr(sg)), out));
   // The position depends on the stage: the same intrinsic sits at dword 7 in compute and at dword
   // 0 here.
   EXPECT_EQ(out[0], 0u);
}

TEST(QscConst, VertexDriverParamsNeverAtZero)
{
   ConstFixture f(QSC_GEN6, ZUNA_SHADER_VERTEX);
   _pyr_build_load_is_indexed_draw(&f.b); /* dword 4: 5 dwords */
   qsc_setup_const_state(f.b.shader, f.v, f.cs());
   const qsc_const_region &dp = f.cs()->regions.region[QSC_CONST_DRIVER_PARAMS];
   // The five dwords in use are rounded up to whole vec4s, giving 8.
   EXPECT_EQ(f.cs()->num_driver_params, 8u);
   // Nothing else is allocated yet, so plain allocation would start at 0; the region is pushed on
   // to vec4 4. Its size is also a multiple of four vec4s, although 8 dwords fill just two.
   EXPECT_EQ(dp.start, 4u);
   EXPECT_EQ(dp.size, 4u);
   /* a vertex shader keeps a vec4 for the primitive parameters */
   EXPECT_EQ(f.cs()->regions.region[QSC_CONST_PRIMITIVE_PARAM].reserved_size, 1u);

   /* driver-owned layouts are left alone */
   ConstFixture g(QSC_GEN6, ZUNA_SHADER_FRAGMENT);
   _pyr_build_load_is_indexed_draw(&g.b);
   // Allocated before the setup call, because a driver parameter region that already has a size is
   // what marks the layout as the driver's own.
   qsc_const_alloc(&g.cs()->regions, QSC_CONST_DRIVER_PARAMS, 8, 4);
   qsc_setup_const_state(g.b.shader, g.v, g.cs());
   EXPECT_EQ(g.cs()->regions.region[QSC_CONST_DRIVER_PARAMS].size, 8u);
   // The count is still taken from the shader, here without rounding: dword 4 is the last one
   // used, so 5.
   EXPECT_EQ(g.cs()->num_driver_params, 5u);
}

TEST(QscConst, PrimitiveRegionsByStage)
{
   struct {
      zuna_shader_stage stage;
      uint32_t param, map;
   } cases[] = {
      {ZUNA_SHADER_TESS_CTRL, 2, 3},
      {ZUNA_SHADER_TESS_EVAL, 2, 3},
      {ZUNA_SHADER_GEOMETRY, 1, 3},
      {ZUNA_SHADER_FRAGMENT, 0, 0},
   };
   for (auto &c : cases) {
      ConstFixture f(QSC_GEN7, c.stage);
      // The map packs four slots into a vec4, so 9 slots need 3. The fragment row expects zero
      // even with slots set, as that stage reserves neither region.
      f.v->consumed_slot_count = 9;
      qsc_setup_const_state(f.b.shader, f.v, f.cs());
      EXPECT_EQ(f.cs()->regions.region[QSC_CONST_PRIMITIVE_PARAM].reserved_size, c.param) << c.stage;
      EXPECT_EQ(f.cs()->regions.region[QSC_CONST_PRIMITIVE_MAP].reserved_size, c.map) << c.stage;
   }
   /* preamble-loaded constants keep the primitive data in driver UBOs */
   ConstFixture a8(QSC_GEN8, ZUNA_SHADER_TESS_CTRL);
   // Checked first so that the zero below is known to come from this device property; on GEN7 the
   // same stage reserves two vec4s for the parameters alone.
   ASSERT_TRUE(a8.dev.info.load_shader_consts_via_preamble);
   qsc_setup_const_state(a8.b.shader, a8.v, a8.cs());
   EXPECT_EQ(a8.cs()->regions.reserved_total, 0u);
}

TEST(QscConst, LimitsAndFreeSpace)
{
   ConstFixture cs(QSC_GEN7, ZUNA_SHADER_COMPUTE);
   const qsc_compiler *c = cs.dev.compiler;
   const uint32_t gran = cs.dev.info.wave_granularity;
   /* m = (local buffer - local memory) / granularity = 3500: 192 vec4s */
   cs.v->local_mem_request = c->compute_local_buffer_bytes - 3500 * gran;
   EXPECT_EQ(qsc_variant_const_limit(cs.v), 192u);
   // More local memory requested means fewer constants: with 3500 granules left the limit is 192,
   // and with 3000 it drops a step to 128.
   cs.v->local_mem_request = c->compute_local_buffer_bytes - 3000 * gran;
   EXPECT_EQ(qsc_variant_const_limit(cs.v), 128u);
   cs.v->local_mem_request = 0;
   EXPECT_EQ(qsc_variant_const_limit(cs.v), 512u);

   ConstFixture g6(QSC_GEN6, ZUNA_SHADER_VERTEX);
   g6.v->variant_create_info.push_const_mode = QSC_PUSH_CONSTS_SHARED;
   // Shared push constants take their space off the top of the limit: 16 vec4s for the vertex
   // stage, and 8 for the fragment stage further down.
   EXPECT_EQ(qsc_variant_const_limit(g6.v), 512u - 16u);
   g6.v->key.flags = QSC_KEY_SAFE_CONST_LENGTH;
   // The safe length replaces 512 with 100, and the shared push constants then cost 4 vec4s
   // instead of 16. The mode set above is still in force.
   EXPECT_EQ(qsc_variant_const_limit(g6.v), 100u - 4u);
   ConstFixture f6(QSC_GEN6, ZUNA_SHADER_FRAGMENT);
   f6.v->variant_create_info.push_const_mode = QSC_PUSH_CONSTS_SHARED;
   EXPECT_EQ(qsc_variant_const_limit(f6.v), 512u - 8u);

   /* free space: limit less reservations and the aligned end, rounded down */
   qsc_const_regions &r = f6.cs()->regions;
   qsc_const_alloc(&r, QSC_CONST_PUSH_CONSTS, 5, 1);
   qsc_const_reserve_space(&r, QSC_CONST_PRIMITIVE_MAP, 3, 1);
   // The limit is 512 - 8 = 504. The end at 5 aligns to 8 and 3 are reserved, leaving 493, which
   // rounds down to 492.
   EXPECT_EQ(qsc_const_state_get_free_space(f6.v, f6.cs(), 4), (504u - 3u - 8u) / 4 * 4);
   // Pushes the end past the limit, where the unsigned subtraction must clamp to 0 and not wrap to
   // a huge free space.
   qsc_const_alloc(&r, QSC_CONST_UBO_RANGES, 600, 1);
   EXPECT_EQ(qsc_const_state_get_free_space(f6.v, f6.cs(), 4), 0u);

   /* a twin's limit is its main variant's final length */
   qsc_shader_variant twin = {};
   twin.is_binning = true;
   twin.main_variant = g6.v;
   twin.compiler = g6.v->compiler;
   // The twin ignores the key flags and the push constant mode still set on g6; the length alone
   // decides.
   g6.v->constlen = 40;
   EXPECT_EQ(qsc_variant_const_limit(&twin), 40u);
}

TEST(QscConst, DriverUboBindings)
{
   ConstFixture f(QSC_GEN7, ZUNA_SHADER_FRAGMENT);
   pyr_shader *s = f.b.shader;
   qsc_const_state *cs = f.cs();
   // -1 means no binding chosen yet. The fixture's zeroed state would read as binding 0, so it has
   // to be set by hand.
   cs->large_consts_ubo.binding = cs->driver_param_ubo.binding = -1;
   s->info.num_ubos = 0;
   EXPECT_EQ(qsc_driver_ubo_binding(s, f.v, &cs->large_consts_ubo), 1u); /* binding 0 stays the app's */
   EXPECT_EQ(s->info.num_ubos, 2u);
   EXPECT_EQ(qsc_driver_ubo_binding(s, f.v, &cs->driver_param_ubo), 2u);
   EXPECT_EQ(s->info.num_ubos, 3u);
   // A binding, once chosen, is stored in its record and returned again without growing num_ubos.
   EXPECT_EQ(qsc_driver_ubo_binding(s, f.v, &cs->large_consts_ubo), 1u);
   EXPECT_EQ(s->info.num_ubos, 3u);

   qsc_shader_variant twin = {};
   twin.is_binning = true;
   twin.main_variant = f.v;
   s->info.num_ubos = 0;
   qsc_driver_ubo other = {-1, 0};
   EXPECT_EQ(qsc_driver_ubo_binding(s, &twin, &other), 1u);
   // A twin gets a usable number and num_ubos grows, but the record passed in is not written.
   EXPECT_EQ(other.binding, -1);
   EXPECT_EQ(s->info.num_ubos, 2u);
}

// Reads one named index of an intrinsic through the per-intrinsic index map, as unsigned so that
// it compares with the expected values.
uint32_t index_of(const pyr_intrinsic_instr *i, pyr_intrinsic_index_flag kind)
{
   return (uint32_t)pyr_intrinsic_get_index(i->intrinsic, i->const_index, kind);
}

// Holds only for a source that comes straight from a load_const, and reads its first component.
uint64_t const_of(pyr_src src)
{
   const pyr_load_const_instr *lc = pyr_instr_as_load_const(pyr_def_instr(src.def));
   return pyr_const_value_as_uint(lc->value[0], lc->def.bit_size);
}

TEST(QscConst, DriverUboLoads)
{
   glsl_type_singleton_init_or_ref();
   ConstFixture f(QSC_GEN7, ZUNA_SHADER_FRAGMENT);
   pyr_builder &b = f.b;
   b.shader->info.num_ubos = 3;
   qsc_driver_ubo ubo = {-1, 0};

   // Two components from dword 5: byte offset 5 * 4 = 20, range 2 * 4 = 8 bytes, alignment 20 mod
   // 16 = 4. The record must then cover 5 + 2 = 7 dwords.
   const pyr_intrinsic_instr *l = pyr_instr_as_intrinsic(pyr_def_instr(qsc_load_driver_ubo(&b, 2, &ubo, 5)));
   EXPECT_EQ(l->intrinsic, pyr_intrinsic_load_ubo);
   EXPECT_EQ(ubo.binding, 3);
   EXPECT_EQ(ubo.dwords, 7u);
   EXPECT_EQ(b.shader->info.num_ubos, 4u);
   EXPECT_EQ(const_of(l->src[0]), 3u);
   EXPECT_EQ(const_of(l->src[1]), 20u);
   EXPECT_EQ(index_of(l, PYR_INTRINSIC_ACCESS), (uint32_t)ACCESS_CAN_SPECULATE);
   EXPECT_EQ(index_of(l, PYR_INTRINSIC_ALIGN_MUL), 16u);
   EXPECT_EQ(index_of(l, PYR_INTRINSIC_ALIGN_OFFSET), 4u);
   EXPECT_EQ(index_of(l, PYR_INTRINSIC_RANGE_BASE), 20u);
   EXPECT_EQ(index_of(l, PYR_INTRINSIC_RANGE), 8u);

   // A push constant gives an index unknown at compile time, so the load cannot fold into a direct
   // one.
   pyr_def *idx = _pyr_build_load_push_constant(&b, 1, 32, pyr_imm_int(&b, 0), {.range = 4});
   l = pyr_instr_as_intrinsic(pyr_def_instr(qsc_load_driver_ubo_indirect(&b, 2, &ubo, 12, idx, 3)));
   // Three vec4 steps from dword 12: the last starts at 12 + 8 = 20 and reads two dwords, so the
   // size grows from 7 to 22. The byte range is the same span, 40.
   EXPECT_EQ(ubo.dwords, 12u + 2 + 12 - 4);
   EXPECT_EQ(index_of(l, PYR_INTRINSIC_ACCESS), 0u);
   EXPECT_EQ(index_of(l, PYR_INTRINSIC_RANGE), 3u * 16 + 8 - 16);
   EXPECT_EQ(index_of(l, PYR_INTRINSIC_ALIGN_OFFSET), 0u);

   /* the twin's load leaves the size alone */
   qsc_load_shared_driver_ubo(&b, 4, &ubo, 40);
   // Reading four dwords from 40 would need 44, yet the size stays at what the earlier loads asked
   // for.
   EXPECT_EQ(ubo.dwords, 22u);

   /* declared with its dwords, widening what was bound there */
   pyr_variable *old = pyr_variable_create(b.shader, pyr_var_mem_ubo, glsl_array_type(glsl_uvec_type(1), 4, 4), "old");
   old->data.binding = 3;
   unsigned before = 0, after = 0;
   pyr_foreach_shader_variable (v, b.shader)
      before++;
   // Without a binding nothing is declared, even though the record has a size.
   qsc_driver_ubo none = {-1, 9};
   qsc_update_driver_ubo(b.shader, &none, "$none");
   qsc_update_driver_ubo(b.shader, &ubo, "$driver_params");
   pyr_variable *added = nullptr;
   pyr_foreach_shader_variable (v, b.shader) {
      after++;
      if (v->name && !strcmp(v->name, "$driver_params"))
         added = v;
   }
   EXPECT_EQ(after, before + 1);
   ASSERT_NE(added, nullptr);
   EXPECT_EQ(added->data.binding, 3u);
   EXPECT_EQ(glsl_get_length(added->type), 22u);
   // The old array at binding 3 had 4 elements and is stretched to 22, so both variables at this
   // binding cover the same range.
   EXPECT_EQ(glsl_get_length(old->type), 22u);
   glsl_type_singleton_decref();
}

TEST(QscConst, Immediates)
{
   ConstFixture f(QSC_GEN7, ZUNA_SHADER_FRAGMENT);
   qsc_shader_variant *v = f.v;
   qsc_const_alloc(&f.cs()->regions, QSC_CONST_PUSH_CONSTS, 3, 1);
   EXPECT_EQ(qsc_const_find_imm(v, 7), QSC_NO_CONST_REG);
   // Immediates follow the last region: three vec4s of push constants end at dword 12. The result
   // is a scalar register number, not an index into imms.
   EXPECT_EQ(qsc_const_add_imm(v, 7), 12u);
   // Storage grows in whole vec4s, and slots not yet filled hold a fixed pattern.
   ASSERT_EQ(v->imm_capacity, 4u);
   EXPECT_EQ(v->imms[1], 0xd0d0d0d0u);
   EXPECT_EQ(v->imms[3], 0xd0d0d0d0u);
   /* a second add stores it again; only the lookup deduplicates */
   EXPECT_EQ(qsc_const_add_imm(v, 7), 13u);
   EXPECT_EQ(qsc_const_find_imm(v, 7), 12u);
   EXPECT_EQ(v->imm_used, 2u);
   EXPECT_TRUE(qsc_const_ensure_imm_size(v, 3));
   // Nine values round up to 12 slots; the smaller request before it already fitted and changed
   // nothing.
   EXPECT_TRUE(qsc_const_ensure_imm_size(v, 9));
   EXPECT_EQ(v->imm_capacity, 12u);
   EXPECT_EQ(v->imms[11], 0xd0d0d0d0u);
   EXPECT_EQ(qsc_const_imm_index_to_reg(f.cs(), 5), 17u);

   /* the immediates end at the constant limit */
   qsc_const_alloc(&f.cs()->regions, QSC_CONST_UBO_RANGES, 512 - 3, 1);
   // 3 + 509 vec4s fill all 512, so there is no register left for an immediate, although imms
   // still has free slots.
   EXPECT_EQ(qsc_const_add_imm(v, 1), QSC_NO_CONST_REG);

}

TEST(QscConst, TwinImmediatesStayWithinTheMainVariant)
{
   ConstFixture m(QSC_GEN7, ZUNA_SHADER_VERTEX);
   m.v->constlen = 100;
   // Fixes the main variant's capacity at four, which becomes the ceiling for the twin; the
   // constlen of 100 leaves far more room and so is not what stops it.
   ASSERT_TRUE(qsc_const_ensure_imm_size(m.v, 4));
   // Allocated under the main variant, so the fixture's destructor frees it too.
   qsc_shader_variant *twin = (qsc_shader_variant *)rzalloc_size(m.v, sizeof(qsc_shader_variant));
   twin->is_binning = true;
   twin->main_variant = m.v;
   twin->compiler = m.v->compiler;
   for (uint32_t k = 0; k < 4; k++)
      EXPECT_EQ(qsc_const_add_imm(twin, 0x40 + k), k);
   EXPECT_EQ(qsc_const_add_imm(twin, 0x50), QSC_NO_CONST_REG);
   EXPECT_FALSE(qsc_const_ensure_imm_size(twin, 8));

   /* with constants loaded by the preamble the twin grows freely */
   ConstFixture m8(QSC_GEN8, ZUNA_SHADER_VERTEX);
   m8.v->constlen = 100;
   qsc_shader_variant *t8 = (qsc_shader_variant *)rzalloc_size(m8.v, sizeof(qsc_shader_variant));
   t8->is_binning = true;
   t8->main_variant = m8.v;
   t8->compiler = m8.v->compiler;
   // Here the main variant has no immediates at all and the twin still gets its eight slots.
   EXPECT_TRUE(qsc_const_ensure_imm_size(t8, 8));
}

} // namespace

} // namespace qsc_const_test
