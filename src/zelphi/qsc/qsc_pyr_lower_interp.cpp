/*
 * Interpolation at an offset, sample positions and shading-rate codes in the
 * forms the back end translates.
 */
#include <vector>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "zelphi/qsc/qsc_pyr_lowerings.h"

/* The codes hold two 2-bit fields; the hardware and the API order them the
 * other way round, and any field above 2 has no rate (11). */
const uint32_t hw_to_vk_shading_rate_lut[16] = {0, 4, 8, 11, 1, 5, 9, 11, 2, 6, 10, 11, 11, 11, 11, 11};
// Swapping two fields undoes itself, so both tables hold the same numbers. Code 6 (fields 1 and 2)
// maps to 9 (fields 2 and 1), and 9 maps back to 6.
const uint32_t vk_to_hw_shading_rate_lut[16] = {0, 4, 8, 11, 1, 5, 9, 11, 2, 6, 10, 11, 11, 11, 11, 11};

namespace {

bool is_intrinsic(const pyr_instr *instr, pyr_intrinsic_op op)
{
   return instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == op;
}

bool barycentric_at_offset_filter(const pyr_instr *instr, const void *)
{
   return is_intrinsic(instr, pyr_intrinsic_load_barycentric_at_offset);
}

/* v + o.x * ddx(v) + o.y * ddy(v) */
pyr_def *at_offset(pyr_builder *b, pyr_def *v, pyr_def *ox, pyr_def *oy)
{
   // Derivatives are the change per pixel, so the offset is in pixels. With v = 0.5, ddx = 0.1,
   // ddy = 0.2 and offset (0.5, 0.25), the inner step gives 0.55 and the outer one 0.6.
   pyr_def *dx = pyr_build_deriv(b, v, pyr_intrinsic_ddx);
   pyr_def *dy = pyr_build_deriv(b, v, pyr_intrinsic_ddy);
   return pyr_fmad(b, oy, dy, pyr_fmad(b, ox, dx, v));
}

// Starts from the barycentrics at the pixel and moves them by the offset with screen-space
// derivatives. The returned value replaces the result of the matched instruction.
pyr_def *barycentric_at_offset_instr(pyr_builder *b, pyr_instr *instr, void *)
{
   pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
   const unsigned mode = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_INTERP_MODE);
   pyr_def *off = intr->src[0].def;
   pyr_def *ox = pyr_channel(b, off, 0), *oy = pyr_channel(b, off, 1);
   pyr_def *ij = pyr_load_barycentric(b, pyr_intrinsic_load_barycentric_pixel, mode);
   // Derivatives compare neighbouring pixels of a quad, so the fragment shader needs helper
   // invocations where the primitive does not cover the whole quad.
   if (b->shader->info.stage == ZUNA_SHADER_FRAGMENT)
      b->shader->info.fs.needs_coarse_quad_helper_invocations = 1;
   // Modes other than smooth need no perspective step and are moved directly.
   if (mode != INTERP_MODE_SMOOTH)
      return at_offset(b, ij, ox, oy);
   /* Perspective: move (i/w, j/w, 1/w) linearly, then divide again. */
   pyr_def *w = pyr_frcp(b, _pyr_build_load_persp_center_rhw_qsc(b));
   pyr_def *comps[3] = {pyr_fmul(b, pyr_channel(b, ij, 0), w), pyr_fmul(b, pyr_channel(b, ij, 1), w), w};
   pyr_def *p = at_offset(b, pyr_vec(b, comps, 3), ox, oy);
   pyr_def *rz = pyr_frcp(b, pyr_channel(b, p, 2));
   return pyr_fmul(b, pyr_trim_vector(b, p, 2), rz);
}

/* Uses after `after` read `sum` instead of `def`. */
void add_half_after(pyr_builder *b, pyr_def *def, pyr_instr *after)
{
   // The sum itself must go on reading def, which is why the rewrite starts after it and not
   // straight after the load.
   b->cursor = pyr_after_instr(after);
   pyr_def *sum = pyr_fadd(b, def, pyr_imm_floatN_t(b, 0.5, def->bit_size));
   pyr_def_rewrite_uses_after_instr(def, sum, pyr_def_instr(sum));
}

/* The reads are collected first: the position loads made here must not get
 * the half added a second time. */
bool sample_pos_impl(pyr_function_impl *impl)
{
   std::vector<pyr_intrinsic_instr *> reads;
   pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
         if (is_intrinsic(instr, pyr_intrinsic_load_sample_pos) ||
             is_intrinsic(instr, pyr_intrinsic_load_sample_pos_from_id))
            reads.push_back(pyr_instr_as_intrinsic(instr));
      }
   }
   pyr_builder b = pyr_builder_create(impl);
   for (pyr_intrinsic_instr *intr : reads) {
      // This load already has the wanted form and stays in place; its users just get the half
      // added. A position of -0.25 from the centre becomes 0.25 from the pixel corner.
      if (intr->intrinsic == pyr_intrinsic_load_sample_pos_from_id) {
         add_half_after(&b, &intr->def, &intr->instr);
         continue;
      }
      // A plain position read becomes a read by the current sample id plus the half. The new sum
      // does not depend on the old load, so all uses can move and the load can go.
      b.cursor = pyr_after_instr(&intr->instr);
      pyr_def *pos = _pyr_build_load_sample_pos_from_id(&b, _pyr_build_load_sample_id(&b));
      pyr_def *sum = pyr_fadd(&b, pos, pyr_imm_floatN_t(&b, 0.5, intr->def.bit_size));
      pyr_def_rewrite_uses(&intr->def, sum);
      pyr_instr_remove_v(&intr->instr);
   }
   return pyr_progress(!reads.empty(), impl,
                       pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
}

} // namespace

// Builds the table as a local array filled by sixteen stores at the cursor. The builder must
// therefore stand where the stores run before any load from the returned deref.
pyr_deref_instr *create_lut(pyr_builder *b, const uint32_t values[16], const char *name)
{
   pyr_variable *var =
      pyr_local_variable_create(b->impl, glsl_array_type(glsl_uvec_type(1), 16, 4), name);
   pyr_deref_instr *deref = pyr_build_deref_var(b, var);
   for (unsigned i = 0; i < 16; i++)
      pyr_store_deref(b, pyr_build_deref_array_imm(b, deref, i), pyr_imm_int(b, (int)values[i]), 1);
   return deref;
}

namespace {

// The index must lie in 0 to 15, the size of the array. Every call creates a table of its own.
pyr_def *lut_load(pyr_builder *b, const uint32_t values[16], const char *name, pyr_def *index)
{
   pyr_deref_instr *lut = create_lut(b, values, name);
   return _pyr_build_load_deref(b, 1, 32, &pyr_build_deref_array(b, lut, index)->def);
}

// Converts the loaded hardware code to the API's order right after the load.
bool frag_shading_rate_instr(pyr_builder *b, pyr_intrinsic_instr *intr, void *)
{
   if (intr->intrinsic != pyr_intrinsic_load_frag_shading_rate)
      return false;
   b->cursor = pyr_after_instr(&intr->instr);
   pyr_def *vk = lut_load(b, hw_to_vk_shading_rate_lut, "hw_to_vk_shading_rate_lut", &intr->def);
   // The table lookup needs the raw code as its index, so only uses after the looked-up value are
   // switched.
   pyr_def_rewrite_uses_after_instr(&intr->def, vk, pyr_def_instr(vk));
   return true;
}

// Matches output stores by slot, so it takes effect once outputs are in store_output form; stores
// through derefs are not matched.
bool primitive_shading_rate_instr(pyr_builder *b, pyr_intrinsic_instr *intr, void *)
{
   if (intr->intrinsic != pyr_intrinsic_store_output ||
       pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS)).location !=
          VARYING_SLOT_PRIMITIVE_SHADING_RATE)
      return false;
   b->cursor = pyr_before_instr(&intr->instr);
   // The lookup is placed ahead of the store, which then writes the translated code: an API code
   // of 1 is stored as 4.
   pyr_def *hw = lut_load(b, vk_to_hw_shading_rate_lut, "vk_to_hw_shading_rate_lut", intr->src[0].def);
   pyr_src_rewrite(&intr->src[0], hw);
   return true;
}

} // namespace

bool qsc_pyr_lower_load_barycentric_at_offset(pyr_shader *shader)
{
   return pyr_shader_lower_instructions(shader, barycentric_at_offset_filter, barycentric_at_offset_instr, nullptr);
}

// Run this once per shader. The reads by sample id remain after the pass, and a second run would
// add another half to them.
bool qsc_pyr_lower_load_sample_pos(pyr_shader *shader)
{
   bool progress = false;
   pyr_foreach_function_impl(impl, shader) progress |= sample_pos_impl(impl);
   return progress;
}

// The load survives the pass, so a repeated run would match it again and swap the fields back: 1
// becomes 4, then 1.
bool qsc_pyr_lower_frag_shading_rate(pyr_shader *shader)
{
   return pyr_shader_intrinsics_pass(shader, frag_shading_rate_instr, pyr_metadata_none, nullptr);
}

// The rewritten store still matches as well, so this pass too must run just once on a shader.
bool qsc_pyr_lower_primitive_shading_rate(pyr_shader *shader)
{
   return pyr_shader_intrinsics_pass(shader, primitive_shading_rate_instr, pyr_metadata_none, nullptr);
}
