// Texture fetches the hardware can issue before the shader starts: plain 2D
// samples at an interpolated input location, in the first block that runs.
#include "zelphi/qsc/qsc_pyr.h"

#include "compiler/glsl_types.h"
#include "compiler/shader_enums.h"

namespace {

unsigned barycentric_sysval(const pyr_intrinsic_instr *bary)
{
  const uint64_t mode = pyr_intrinsic_get(bary, PYR_INTRINSIC_INTERP_MODE);
  // SYSTEM_VALUE_MAX stands for no match. An input without an explicit mode is treated like a
  // smooth one, with perspective, and other modes such as flat are refused.
  if (mode != INTERP_MODE_NONE && mode != INTERP_MODE_SMOOTH && mode != INTERP_MODE_NOPERSPECTIVE)
    return SYSTEM_VALUE_MAX;
  const bool linear = mode == INTERP_MODE_NOPERSPECTIVE;
  switch (bary->intrinsic) {
  case pyr_intrinsic_load_barycentric_pixel:
    return linear ? SYSTEM_VALUE_BARYCENTRIC_LINEAR_PIXEL : SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL;
  case pyr_intrinsic_load_barycentric_centroid:
    return linear ? SYSTEM_VALUE_BARYCENTRIC_LINEAR_CENTROID : SYSTEM_VALUE_BARYCENTRIC_PERSP_CENTROID;
  case pyr_intrinsic_load_barycentric_sample:
    return linear ? SYSTEM_VALUE_BARYCENTRIC_LINEAR_SAMPLE : SYSTEM_VALUE_BARYCENTRIC_PERSP_SAMPLE;
  default: return SYSTEM_VALUE_MAX;
  }
}

// The location of one interpolated scalar (component `comp` of `def`).
int scalar_location(pyr_def *def, unsigned comp, unsigned *sysval)
{
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->type != pyr_instr_type_intrinsic) return -1;
  pyr_intrinsic_instr *in = pyr_instr_as_intrinsic(instr);
  if (in->intrinsic != pyr_intrinsic_load_interpolated_input) return -1;
  pyr_instr *bi = pyr_def_instr(in->src[0].def);
  if (bi->type != pyr_instr_type_intrinsic) return -1;
  const unsigned sv = barycentric_sysval(pyr_instr_as_intrinsic(bi));
  // The offset must be constant for the location to be known at compile time. *sysval is written
  // after this last check, so a failed call leaves it as it was.
  if (sv == SYSTEM_VALUE_MAX || !pyr_src_is_const(in->src[1])) return -1;
  const int64_t offset = pyr_const_value_as_int(*pyr_src_as_const_value(in->src[1]), in->src[1].def->bit_size);
  *sysval = sv;
  // Locations count scalars, four to a slot: base 2, component 1 and offset 0 give 4 * 2 + 1 = 9.
  return int(pyr_intrinsic_get(in, PYR_INTRINSIC_COMPONENT) + comp +
             4 * (pyr_intrinsic_get(in, PYR_INTRINSIC_BASE) + offset));
}

// A handle from a bindless-resource intrinsic with a 16-bit constant index.
bool small_bindless(pyr_src src)
{
  pyr_instr *instr = pyr_def_instr(src.def);
  if (instr->type != pyr_instr_type_intrinsic) return false;
  pyr_intrinsic_instr *in = pyr_instr_as_intrinsic(instr);
  return in->intrinsic == pyr_intrinsic_bindless_resource_qsc && pyr_src_is_const(in->src[0]) &&
         pyr_const_value_as_uint(*pyr_src_as_const_value(in->src[0]), in->src[0].def->bit_size) < 65536;
}

// The barycentric kind (0 to 6) of a prefetchable fetch, or -1.
int candidate_kind(pyr_tex_instr *tex)
{
  if (tex->op != pyr_texop_tex || tex->sampler_dim != GLSL_SAMPLER_DIM_2D || tex->is_array || tex->is_sparse)
    return -1;
  static const pyr_tex_src_type refused[] = {
      pyr_tex_src_bias, pyr_tex_src_lod, pyr_tex_src_comparator, pyr_tex_src_projector,
      pyr_tex_src_offset, pyr_tex_src_ddx, pyr_tex_src_ddy, pyr_tex_src_ms_index,
      pyr_tex_src_texture_offset, pyr_tex_src_sampler_offset};
  // A fetch carrying one of these extra sources is more than a plain sample at the input location,
  // so its mere presence rules it out.
  for (pyr_tex_src_type t : refused)
    if (pyr_tex_instr_src_index(tex, t) >= 0) return -1;
  const int th = pyr_tex_instr_src_index(tex, pyr_tex_src_texture_handle);
  // A bindless fetch needs both handles, each with a small constant index. Otherwise the bound
  // slots count, up to texture 31 and sampler 15.
  if (th >= 0) {
    const int sh = pyr_tex_instr_src_index(tex, pyr_tex_src_sampler_handle);
    if (sh < 0 || !small_bindless(tex->src[th].src) || !small_bindless(tex->src[sh].src)) return -1;
  } else if (tex->texture_index > 31 || tex->sampler_index > 15) {
    return -1;
  }
  const int c = pyr_tex_instr_src_index(tex, pyr_tex_src_coord);
  unsigned sysval;
  if (c < 0 || qsc_pyr_coord_offset(tex->src[c].src.def, &sysval) < 0) return -1;
  // Relies on the barycentric system values lying together from PERSP_PIXEL on. The result indexes
  // count[] in the pass below, so it must stay under QSC_BARY_NONE.
  return int(sysval - SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL);
}

// The start block, or the block after the preamble's if when there is one.
pyr_block *examined_block(pyr_function_impl *impl)
{
  pyr_block *start = pyr_start_block(impl);
  if (pyr_cf_node_is_last(&start->cf_node)) return start;
  pyr_cf_node *next = pyr_cf_node_next(&start->cf_node);
  // A loop after the start block, or an if on another condition, means there is no preamble to
  // step over.
  if (next->type != pyr_cf_node_if) return start;
  pyr_instr *cond = pyr_def_instr(pyr_cf_node_as_if(next)->condition.def);
  if (cond->type != pyr_instr_type_intrinsic ||
      pyr_instr_as_intrinsic(cond)->intrinsic != pyr_intrinsic_preamble_start_qsc)
    return start;
  // The cast holds because the control-flow list puts a block after each if.
  return (pyr_block *)pyr_cf_node_next(next);
}

} // namespace

unsigned qsc_pyr_intrinsic_barycentric_sysval(const pyr_intrinsic_instr *intr) { return barycentric_sysval(intr); }

int qsc_pyr_coord_offset(pyr_def *def, unsigned *sysval)
{
  *sysval = SYSTEM_VALUE_MAX;
  if (def->num_components == 1) return scalar_location(def, 0, sysval);
  pyr_instr *instr = pyr_def_instr(def);
  if (def->num_components != 2 || instr->type != pyr_instr_type_alu) return -1;
  pyr_alu_instr *vec = pyr_instr_as_alu(instr);
  if (vec->op != pyr_op_vec2) return -1;
  unsigned sv0 = SYSTEM_VALUE_MAX, sv1 = SYSTEM_VALUE_MAX;
  const int l0 = scalar_location(vec->src[0].src.def, vec->src[0].swizzle[0], &sv0);
  // The swizzle picks which component of the load feeds this half, so both halves may come from
  // one vector load or from two scalar ones.
  const int l1 = scalar_location(vec->src[1].src.def, vec->src[1].swizzle[0], &sv1);
  // The two scalars must be neighbours in order and share their barycentrics: 9 and 10 pass, while
  // 10 and 9 do not.
  if (l0 < 0 || l1 != l0 + 1 || sv0 != sv1) return -1;
  *sysval = sv0;
  return l0;
}

// One barycentric kind is reported through *bary, so the pass counts the candidates by kind, picks
// the most frequent and converts just those. *bary is reset on entry and converted fetches are no
// longer candidates, so a second run can report QSC_BARY_NONE although prefetches exist.
bool qsc_pyr_lower_tex_prefetch(pyr_shader *shader, unsigned *bary)
{
  *bary = QSC_BARY_NONE;
  pyr_function_impl *impl = pyr_shader_get_entrypoint(shader);
  if (!impl) return false;
  unsigned count[QSC_BARY_NONE] = {};
  pyr_block *block = examined_block(impl);
  pyr_foreach_instr(instr, block) {
    if (instr->type != pyr_instr_type_tex) continue;
    const int kind = candidate_kind(pyr_instr_as_tex(instr));
    if (kind >= 0) count[kind]++;
  }
  unsigned best = QSC_BARY_NONE;
  // The strict comparison gives a tie to the lower kind: two fetches each of kinds 0 and 4 select
  // 0, while a third of kind 4 selects 4.
  for (unsigned k = 0; k < QSC_BARY_NONE; k++)
    if (count[k] && (best == QSC_BARY_NONE || count[k] > count[best])) best = k;
  if (best == QSC_BARY_NONE) return false;
  pyr_foreach_instr(instr, block) {
    if (instr->type != pyr_instr_type_tex) continue;
    pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    if (candidate_kind(tex) == int(best)) tex->op = pyr_texop_tex_prefetch;
  }
  *bary = best;
  // Changing the op in place moves no instruction and touches no block, so the metadata stays
  // valid.
  return pyr_progress(true, impl, pyr_metadata_all);
}
