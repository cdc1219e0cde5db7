/* Constant-file layout, driver parameters and immediates. */
#include "zelphi/qsc/qsc_const.h"

#include <string.h>

#include <algorithm>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_tables.h"
#include "compiler/shader_enums.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"

// Lays out a shader's constant file, counted in vec4s, and places driver parameters, driver UBOs
// and immediates in it. A region is either placed at once, which moves regions_end, or only
// reserved, which adds to reserved_total until qsc_const_alloc_all_reserved_space places it.
// qsc_setup_const_state scans the IR, places the driver parameters and reserves the rest, and the
// free-space query counts both kinds against the variant's limit. Immediates are numbered from
// regions_end, so the regions must be final before an immediate's register is handed out. A
// variant with a main variant reads that one's layout instead of its own.
static const char *const region_names[QSC_CONST_REGION_COUNT] = {
   "push_consts", "dyn_descriptor_offset", "inline_uniform_addresses", "driver_params", "ubo_ranges",
   "preamble",    "global",                "ubo_ptrs",                 "image_dims",    "tfbo",
   "primitive_param", "primitive_map",   "bindless_base_addresses",
};

// Names are found by position, so the table must keep the order of the region enumeration. A kind
// past the end yields "?" instead of an out-of-bounds read.
const char *qsc_const_region_name(unsigned kind)
{
   return kind < QSC_CONST_REGION_COUNT ? region_names[kind] : "?";
}

void qsc_const_alloc(struct qsc_const_regions *r, unsigned kind, uint32_t size, uint32_t align)
{
   qsc_const_region &g = r->region[kind];
   // The gap left by alignment stays unused: with regions_end 5, align 4 and size 3, the region
   // starts at 8 and regions_end becomes 11. An align of 0 counts as 1.
   g.start = qsc_align_up(r->regions_end, align ? align : 1);
   g.size = size;
   r->regions_end = g.start + size;
}

void qsc_const_reserve_space(struct qsc_const_regions *r, unsigned kind, uint32_t size, uint32_t align)
{
   qsc_const_region &g = r->region[kind];
   g.reserved_size = size;
   g.reserved_align = align ? align : 1;
   // The start is not known yet, so the worst padding is charged too: size 2 at align 4 adds 5.
   // Free a kind before reserving it again, because its old size is overwritten here while the
   // total keeps the old charge.
   r->reserved_total += size + g.reserved_align - 1;
}

void qsc_const_free_reserved_space(struct qsc_const_regions *r, unsigned kind)
{
   qsc_const_region &g = r->region[kind];
   // A reserved size of 0 marks a region with no reservation, so freeing twice subtracts once. The
   // stored alignment lets the subtraction match exactly what the reservation added.
   if (!g.reserved_size)
      return;
   r->reserved_total -= g.reserved_size + g.reserved_align - 1;
   g.reserved_size = 0;
}

// Places the reservations in order of kind, behind whatever is already allocated, so the
// enumeration's order decides the layout and not the order of the reserve calls.
void qsc_const_alloc_all_reserved_space(struct qsc_const_regions *r)
{
   for (unsigned k = 0; k < QSC_CONST_REGION_COUNT; k++) {
      qsc_const_region &g = r->region[k];
      if (!g.reserved_size)
         continue;
      qsc_const_alloc(r, k, g.reserved_size, g.reserved_align);
      g.reserved_size = 0;
   }
   r->reserved_total = 0;
}

// Rounds the caller's dword count up to whole vec4s and writes it back, then sizes the region in
// upload units. With const_unit_vec4 of 4, 18 dwords become 20, which is 5 vec4s, and the region
// takes 8. A count of 0 places nothing.
void qsc_alloc_driver_params(struct qsc_const_regions *r, uint32_t *dwords, const struct qsc_compiler *compiler,
                             unsigned stage)
{
   if (!*dwords)
      return;
   *dwords = qsc_align_up(*dwords, 4);
   uint32_t align = compiler->const_unit_vec4;
   /* a vertex shader's driver parameters never start at vec4 0 */
   if (stage == ZUNA_SHADER_VERTEX && compiler->generation >= 6)
      r->regions_end = std::max(r->regions_end, 1u);
   qsc_const_alloc(r, QSC_CONST_DRIVER_PARAMS, qsc_align_up(*dwords / 4, align), align);
}

// Gives the first dword of a driver parameter in out[0] and the dwords its further repeats add in
// out[1]. One dword can serve several intrinsics, so the meaning of a slot depends on the stage.
// On false, out is left unwritten.
bool qsc_get_driver_param_info(const struct pyr_shader *shader, const struct pyr_intrinsic_instr *intr,
                               uint32_t out[2])
{
   uint32_t dword, extra = 0;
   const unsigned stage = shader->info.stage;
   switch (intr->intrinsic) {
   case pyr_intrinsic_load_num_workgroups:
   case pyr_intrinsic_load_draw_id:
   case pyr_intrinsic_load_tess_level_outer_default:
      dword = 0;
      break;
   case pyr_intrinsic_load_base_vertex:
   case pyr_intrinsic_load_first_vertex:
      dword = 1;
      break;
   case pyr_intrinsic_load_base_instance:
      dword = 2;
      break;
   case pyr_intrinsic_load_work_dim:
      dword = 3;
      break;
   case pyr_intrinsic_load_base_workgroup_id:
   case pyr_intrinsic_load_frag_invocation_count:
   case pyr_intrinsic_load_is_indexed_draw:
   case pyr_intrinsic_load_tess_level_inner_default:
      dword = 4;
      break;
   case pyr_intrinsic_load_alpha_to_coverage_enable_qsc:
      dword = 5;
      break;
   case pyr_intrinsic_load_user_clip_plane:
      // The planes follow one another as vec4s from dword 5, so plane 2 starts at dword 13.
      dword = 5 + 4 * (uint32_t)pyr_intrinsic_get_index(intr->intrinsic, intr->const_index, PYR_INTRINSIC_UCP_ID);
      break;
   case pyr_intrinsic_load_subgroup_size:
      if (stage == ZUNA_SHADER_FRAGMENT)
         dword = 0;
      else if (stage == ZUNA_SHADER_COMPUTE || stage == ZUNA_SHADER_KERNEL)
         dword = 7;
      else
         return false;
      break;
   case pyr_intrinsic_load_workgroup_size:
      dword = 8;
      break;
   case pyr_intrinsic_load_frag_size_qsc:
   case pyr_intrinsic_load_frag_offset_qsc:
   case pyr_intrinsic_load_gmem_frag_scale_qsc:
   case pyr_intrinsic_load_gmem_frag_offset_qsc: {
      static_assert(pyr_intrinsic_load_frag_size_qsc != pyr_intrinsic_load_frag_offset_qsc);
      dword = intr->intrinsic == pyr_intrinsic_load_frag_size_qsc     ? 8
              : intr->intrinsic == pyr_intrinsic_load_frag_offset_qsc ? 10
              : intr->intrinsic == pyr_intrinsic_load_gmem_frag_scale_qsc ? 12
                                                                          : 14;
      uint32_t range = pyr_intrinsic_has_index(intr->intrinsic, PYR_INTRINSIC_RANGE)
                          ? (uint32_t)pyr_intrinsic_get_index(intr->intrinsic, intr->const_index, PYR_INTRINSIC_RANGE)
                          : 1;
      // The four values share a block of 8 dwords, 8 to 15, that repeats once per step of the
      // range. A range of 3 adds 16, so a two-component load at dword 8 needs 8 + 2 + 16 = 26
      // dwords.
      extra = range > 1 ? (range - 1) * 8 : 0;
      break;
   }
   case pyr_intrinsic_load_subgroup_id_shift_qsc:
      dword = 11;
      break;
   default:
      return false;
   }
   out[0] = dword;
   out[1] = extra;
   return true;
}

// Tells which image intrinsics get an entry in the image table. A plain load counts only when its
// access flags say coherent.
static bool is_gen5_image_access(const pyr_intrinsic_instr *intr)
{
   switch (intr->intrinsic) {
   case pyr_intrinsic_image_atomic:
   case pyr_intrinsic_image_atomic_swap:
   case pyr_intrinsic_image_size:
   case pyr_intrinsic_image_store:
      return true;
   case pyr_intrinsic_image_load:
      return pyr_intrinsic_has_index(intr->intrinsic, PYR_INTRINSIC_ACCESS) &&
             (pyr_intrinsic_get_index(intr->intrinsic, intr->const_index, PYR_INTRINSIC_ACCESS) & ACCESS_COHERENT);
   default:
      return false;
   }
}

// Returns the dwords needed to cover the furthest driver parameter the shader reads; unread slots
// below it are counted too. On generation 5 it also fills the image table, if one is given, adding
// to what the table already holds.
uint32_t qsc_pyr_scan_driver_consts(const struct qsc_compiler *compiler, const struct pyr_shader *shader,
                                    struct qsc_image_table *image_table)
{
   uint32_t n = 0;
   pyr_foreach_function_impl (impl, shader) {
      pyr_foreach_block (block, impl) {
         pyr_foreach_instr (instr, block) {
            if (instr->type != pyr_instr_type_intrinsic)
               continue;
            const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
            uint32_t info[2];
            if (qsc_get_driver_param_info(shader, intr, info)) {
               unsigned comps = intr->def.num_components;
               n = std::max(n, info[0] + comps + info[1]);
            }
            // Only a constant image index can be given a slot here, and the constant test must
            // come before the cast to a load_const.
            if (compiler->generation == 5 && image_table && is_gen5_image_access(intr) &&
                pyr_src_is_const(intr->src[0])) {
               const pyr_load_const_instr *lc = pyr_instr_as_load_const(pyr_def_instr(intr->src[0].def));
               uint64_t idx = pyr_const_value_as_uint(lc->value[0], lc->def.bit_size);
               // The mask has 32 bits, so the bound must be tested before the shift. A bit already
               // set keeps the first offset: images 4, 1, 4 in that order give offsets 0 and 3 and
               // a count of 6.
               if (idx < 32 && !(image_table->image_mask & (1u << idx))) {
                  image_table->image_offsets[idx] = image_table->image_count;
                  image_table->image_count += 3;
                  image_table->image_mask |= 1u << idx;
               }
            }
         }
      }
   }
   const unsigned stage = shader->info.stage;
   // Without the shared register file, compute and kernel shaders get at least 15 dwords, even if
   // the scan found fewer.
   if (!compiler->shared_reg_file && (stage == ZUNA_SHADER_COMPUTE || stage == ZUNA_SHADER_KERNEL))
      n = std::max(n, 15u);
   return n;
}

void qsc_setup_const_state(const struct pyr_shader *shader, struct qsc_shader_variant *v, struct qsc_const_state *cs)
{
   const qsc_compiler *compiler = v->compiler;
   const unsigned stage = v->stage;
   const bool has_so = v->stream_out.output_count > 0;
   qsc_const_regions &r = cs->regions;

   cs->num_driver_params = qsc_pyr_scan_driver_consts(compiler, shader, &cs->image_table);
   if (compiler->generation <= 4 && has_so)
      cs->num_driver_params = std::max(cs->num_driver_params, 4u);
   cs->num_ubos = shader->info.num_ubos;

   // A driver parameter region that already has a size keeps its place. Otherwise it is placed
   // now, ahead of the regions below, which are only reserved, and the call rounds
   // num_driver_params up to a multiple of 4.
   if (!r.region[QSC_CONST_DRIVER_PARAMS].size && cs->num_driver_params)
      qsc_alloc_driver_params(&r, &cs->num_driver_params, compiler, stage);
   // image_count is in dwords and the reservation in vec4s, so two images with 6 dwords take 2.
   if (cs->image_table.image_count)
      qsc_const_reserve_space(&r, QSC_CONST_IMAGE_DIMS, (cs->image_table.image_count + 3) / 4, 1);
   if (compiler->generation <= 4 && stage == ZUNA_SHADER_VERTEX && has_so)
      qsc_const_reserve_space(&r, QSC_CONST_TFBO, compiler->addr64 ? 2 : 1, 1);
   if (compiler->device_info->load_shader_consts_via_preamble)
      return;

   // Consumed slots are packed four to a vec4, rounded up: 5 slots take 2. With no slots the size
   // is 0 and the later allocation skips the region.
   const uint32_t map = (v->consumed_slot_count + 3) / 4;
   switch (stage) {
   case ZUNA_SHADER_TESS_CTRL:
   case ZUNA_SHADER_TESS_EVAL:
      qsc_const_reserve_space(&r, QSC_CONST_PRIMITIVE_PARAM, 2, 1);
      qsc_const_reserve_space(&r, QSC_CONST_PRIMITIVE_MAP, map, 1);
      break;
   case ZUNA_SHADER_VERTEX:
      qsc_const_reserve_space(&r, QSC_CONST_PRIMITIVE_PARAM, 1, 1);
      break;
   case ZUNA_SHADER_GEOMETRY:
      qsc_const_reserve_space(&r, QSC_CONST_PRIMITIVE_PARAM, 1, 1);
      qsc_const_reserve_space(&r, QSC_CONST_PRIMITIVE_MAP, map, 1);
      break;
   default:
      break;
   }
}

struct qsc_const_state *qsc_variant_const_state(const struct qsc_shader_variant *v)
{
   return v->main_variant ? v->main_variant->const_layout : v->const_layout;
}

// Returns how many vec4s the variant may use. A binning variant is held to its main variant's
// constlen, so that value must be set before the binning variant asks.
uint32_t qsc_variant_const_limit(const struct qsc_shader_variant *v)
{
   if (v->is_binning && v->main_variant)
      return v->main_variant->constlen;
   const qsc_compiler *c = v->compiler;
   uint32_t size = 0, geom = 0;
   if (v->variant_create_info.push_const_mode == QSC_PUSH_CONSTS_SHARED) {
      size = (uint32_t)c->shared_consts_vec4;
      geom = (uint32_t)c->shared_consts_geom_vec4;
   }
   uint32_t safe_shared = qsc_safe_shared_vec4(size, geom);
   // Subtraction that stops at 0, since an unsigned wrap would turn an exhausted budget into a
   // huge one.
   auto minus = [](uint32_t a, uint32_t b) { return a > b ? a - b : 0; };

   if (v->stage == ZUNA_SHADER_COMPUTE || v->stage == ZUNA_SHADER_KERNEL) {
      uint32_t lm = v->workgroup_size_variable ? c->device_info->cs_shared_mem_size : v->local_mem_request;
      uint32_t gran = std::max(c->device_info->wave_granularity, 1u);
      // Local memory and constants draw on the same buffer, so the limit depends on what the
      // workgroup memory leaves. For a variable workgroup size the device's full shared memory
      // size is assumed.
      uint32_t m = minus(c->compute_local_buffer_bytes, lm) / gran;
      uint32_t limit = c->const_limit_compute;
      // The table applies only when the remainder cannot hold the full limit. With a limit of 512
      // and m at 3500, 3500 / 16 is 218, so the limit drops to 192.
      if (m / 16 < c->const_limit_compute)
         limit = m < 3072 ? 128 : m < 4096 ? 192 : m < 8192 ? 256 : 512;
      return minus(limit, size);
   }
   if (v->key.flags & QSC_KEY_SAFE_CONST_LENGTH)
      return minus(c->const_limit_safe, safe_shared);
   if (v->stage == ZUNA_SHADER_FRAGMENT)
      return minus(c->const_limit_frag, size);
   return minus(c->const_limit_geom, geom);
}

uint32_t qsc_const_state_get_free_space(const struct qsc_shader_variant *v, const struct qsc_const_state *cs,
                                        uint32_t align)
{
   // Summed in 64 bits so a large reservation cannot wrap past the limit test. With a limit of
   // 256, regions_end 10, align 4 and 5 reserved, 17 are used and 239 remain, returned as 236.
   uint64_t used = (uint64_t)cs->regions.reserved_total + qsc_align_up(cs->regions.regions_end, align);
   uint64_t limit = qsc_variant_const_limit(v);
   /* nothing is free once regions and reservations pass the limit */
   if (used >= limit)
      return 0;
   uint32_t free_space = (uint32_t)(limit - used);
   return align ? free_space / align * align : free_space;
}

// Gives the UBO a binding on first use and keeps it afterwards. A negative binding means none yet;
// the next free one is taken, but not 0, so a shader with no UBOs gets binding 1 and num_ubos 2.
// For a binding chosen earlier, num_ubos is only raised to cover it.
static uint32_t assign_binding(pyr_shader *shader, qsc_driver_ubo *ubo)
{
   uint8_t &count = shader->info.num_ubos;
   if (ubo->binding < 0) {
      ubo->binding = (int32_t)std::max<uint32_t>(count, 1);
      count = (uint8_t)(ubo->binding + 1);
   } else {
      count = (uint8_t)std::max<uint32_t>(count, (uint32_t)ubo->binding + 1);
   }
   return (uint32_t)ubo->binding;
}

uint32_t qsc_driver_ubo_binding(struct pyr_shader *shader, const struct qsc_shader_variant *v,
                                struct qsc_driver_ubo *ubo)
{
   if (v->is_binning && v->main_variant) {
      // The binning variant takes the binding its main variant chose for the large constants, so
      // the main one must have been assigned first. The IR at hand may not count that binding yet,
      // hence the raise of num_ubos.
      uint32_t b = (uint32_t)v->main_variant->const_layout->large_consts_ubo.binding;
      shader->info.num_ubos = (uint8_t)std::max<uint32_t>(shader->info.num_ubos, b + 1);
      return b;
   }
   return assign_binding(shader, ubo);
}

struct pyr_def *qsc_get_driver_consts_ubo(struct pyr_builder *b, const struct qsc_shader_variant *v)
{
   qsc_const_state *cs = qsc_variant_const_state(v);
   return pyr_imm_int(b, (int32_t)qsc_driver_ubo_binding(b->shader, v, &cs->large_consts_ubo));
}

// Loads from a fixed dword of a UBO and tells later passes the exact bytes read. Dword 6 is byte
// 24, so the alignment offset is 8 within 16 and the range starts at 24.
static pyr_def *load_direct(pyr_builder *b, unsigned components, uint32_t binding, unsigned dword)
{
   /* Named in turn: the order of function arguments is unspecified. */
   pyr_def *offset = pyr_imm_int(b, (int32_t)(dword * 4));
   pyr_def *index = pyr_imm_int(b, (int32_t)binding);
   return _pyr_build_load_ubo(b, components, 32, index, offset,
                              {.access = ACCESS_CAN_SPECULATE,
                               .align_mul = 16,
                               .align_offset = (dword * 4) % 16,
                               .range_base = dword * 4,
                               .range = components * 4});
}

struct pyr_def *qsc_load_driver_ubo(struct pyr_builder *b, unsigned components, struct qsc_driver_ubo *ubo,
                                    unsigned dword)
{
   // Keeps the highest dword read so far, which qsc_update_driver_ubo later uses as the array
   // length. Make all loads before that call.
   ubo->dwords = std::max(ubo->dwords, dword + components);
   return load_direct(b, components, assign_binding(b->shader, ubo), dword);
}

struct pyr_def *qsc_load_driver_ubo_indirect(struct pyr_builder *b, unsigned components,
                                             struct qsc_driver_ubo *ubo, unsigned dword,
                                             struct pyr_def *index, unsigned count)
{
   // Covers the last of count elements, each a vec4 apart. From dword 8 with 2 components and a
   // count of 3, the last element starts at dword 16 and the UBO needs 18. The count must be at
   // least 1.
   ubo->dwords = std::max(ubo->dwords, dword + components + 4 * count - 4);
   uint32_t binding = assign_binding(b->shader, ubo);
   pyr_def *base = pyr_imm_int(b, (int32_t)(dword * 4));
   pyr_def *offset = pyr_iadd(b, pyr_imul24(b, index, pyr_imm_int(b, 16)), base);
   // The index moves the address by multiples of 16 bytes, so the alignment offset of the first
   // element holds for the others. The range ends with the last element's components: 3 elements
   // of 2 components span 40 bytes.
   return _pyr_build_load_ubo(b, components, 32, pyr_imm_int(b, (int32_t)binding), offset,
                              {.align_mul = 16,
                               .align_offset = (dword * 4) % 16,
                               .range_base = dword * 4,
                               .range = count * 16 + components * 4 - 16});
}

// Unlike qsc_load_driver_ubo this leaves ubo->dwords alone, so the caller must set the size
// itself.
struct pyr_def *qsc_load_shared_driver_ubo(struct pyr_builder *b, unsigned components,
                                           struct qsc_driver_ubo *ubo, unsigned dword)
{
   return load_direct(b, components, assign_binding(b->shader, ubo), dword);
}

void qsc_update_driver_ubo(struct pyr_shader *shader, const struct qsc_driver_ubo *ubo, const char *name)
{
   // A UBO that was never given a binding was not loaded from, and gets no variable.
   if (ubo->binding < 0)
      return;
   const glsl_type *type = glsl_array_type(glsl_uvec_type(1), ubo->dwords, 4);
   pyr_foreach_shader_variable (var, shader) {
      if (!(var->data.mode & pyr_var_mem_ubo) || var->data.binding != (uint32_t)ubo->binding)
         continue;
      if (glsl_type_is_array(var->type) && glsl_get_length(var->type) < ubo->dwords)
         var->type = type;
   }
   pyr_variable *var = pyr_variable_create(shader, pyr_var_mem_ubo, type, name);
   if (var)
      var->data.binding = (uint32_t)ubo->binding;
}

/* ---------------------------------------------------------- immediates */

#define IMM_FILL 0xd0d0d0d0u

// A binning variant may not hold more immediates than its main variant has room for, unless the
// preamble loads the constants.
static bool twin_may_grow(const qsc_shader_variant *v, uint32_t n)
{
   if (!v->is_binning || !v->main_variant || v->compiler->device_info->load_shader_consts_via_preamble)
      return true;
   return n <= v->main_variant->imm_capacity;
}

static bool grow_imms(qsc_shader_variant *v, uint32_t n)
{
   if (!twin_may_grow(v, n))
      return false;
   uint32_t *imms = (uint32_t *)reralloc_size(v, v->imms, (size_t)n * 4);
   if (!imms)
      return false;
   // Slots not handed out yet get a fixed pattern instead of stale memory. If the reallocation
   // fails, this is not reached and the old array and capacity stay in force.
   for (uint32_t i = v->imm_used; i < n; i++)
      imms[i] = IMM_FILL;
   v->imms = imms;
   v->imm_capacity = n;
   return true;
}

// Raises the capacity only; imm_used does not move, so the new slots stay invisible to
// qsc_const_find_imm until they are added.
bool qsc_const_ensure_imm_size(struct qsc_shader_variant *v, uint32_t count)
{
   if (v->imm_capacity >= count)
      return true;
   return grow_imms(v, qsc_align_up(count, 4));
}

uint32_t qsc_const_imm_index_to_reg(const struct qsc_const_state *cs, uint32_t index)
{
   // Registers count single components while regions_end counts vec4s: with regions_end 10,
   // immediate 3 is register 43.
   return index + 4 * cs->regions.regions_end;
}

uint32_t qsc_const_find_imm(const struct qsc_shader_variant *v, uint32_t value)
{
   const qsc_const_state *cs = qsc_variant_const_state(v);
   for (uint32_t i = 0; i < v->imm_used; i++)
      if (v->imms[i] == value)
         return qsc_const_imm_index_to_reg(cs, i);
   return QSC_NO_CONST_REG;
}

// Appends without looking for an equal value, so call qsc_const_find_imm first to avoid
// duplicates. Returns QSC_NO_CONST_REG when the array cannot grow or the limit is reached.
uint32_t qsc_const_add_imm(struct qsc_shader_variant *v, uint32_t value)
{
   const qsc_const_state *cs = qsc_variant_const_state(v);
   if (v->imm_used >= v->imm_capacity && !grow_imms(v, qsc_align_up(v->imm_used + 4, 4)))
      return QSC_NO_CONST_REG;
   // Tests the vec4 the new value would land in. With a limit of 12 and regions_end 10, eight
   // immediates fit; for the ninth 10 + 8 / 4 reaches 12 and it is refused.
   if (cs->regions.regions_end + v->imm_used / 4 >= qsc_variant_const_limit(v))
      return QSC_NO_CONST_REG;
   v->imms[v->imm_used] = value;
   return qsc_const_imm_index_to_reg(cs, v->imm_used++);
}
