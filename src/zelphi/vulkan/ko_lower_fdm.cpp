// IR passes for rendering features the hardware handles only partly:
// density-map fragment sizes and coordinates per view or layer, the
// viewport that follows the layer, one position per view, the view index of
// shaders without multiview, and sample demotes as a sample-mask output.
#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/shader_enums.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_shader.h"

namespace {

// A variable already at this location is returned as it is, whatever its type. Otherwise a flat
// scalar integer is created: a layer or view index must reach the fragment shader unchanged, not
// interpolated across the primitive.
pyr_variable *find_or_create_var(pyr_shader *shader, pyr_variable_mode mode, int location) {
  pyr_variable *var = pyr_find_variable_with_location(shader, mode, location);
  if (var) return var;
  // The driver location is the next input or output, and the count grows.
  var = pyr_create_variable_with_location(shader, mode, location, glsl_vector_type(GLSL_TYPE_INT, 1));
  var->data.interpolation = INTERP_MODE_FLAT;
  return var;
}

bool is_intr(const pyr_instr *instr, pyr_intrinsic_op op) {
  return instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(const_cast<pyr_instr *>(instr))->intrinsic == op;
}

// The fragment coordinate is matched just when adjust_fragcoord asks for it; the gmem coordinate
// and the fragment size are matched regardless. fdm_lower builds other intrinsics than these, so
// its own output does not match again.
bool fdm_filter(const pyr_instr *instr, const void *data) {
  const auto *o = static_cast<const ko_fdm_options *>(data);
  return (o->adjust_fragcoord && is_intr(instr, pyr_intrinsic_load_frag_coord)) ||
         is_intr(instr, pyr_intrinsic_load_frag_coord_gmem_qsc) || is_intr(instr, pyr_intrinsic_load_frag_size);
}

pyr_def *fdm_lower(pyr_builder *b, pyr_instr *instr, void *data) {
  const auto *o = static_cast<const ko_fdm_options *>(data);
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  pyr_def *view;
  // With fewer than two views the index is the constant 0 and the shader gains no extra input.
  // Otherwise it is read from the layer or the view-index varying, which is created on first use.
  if (o->num_views < 2) {
    view = pyr_imm_int(b, 0);
  } else {
    pyr_variable *var =
        find_or_create_var(b->shader, pyr_var_shader_in, o->use_layer ? VARYING_SLOT_LAYER : VARYING_SLOT_VIEW_INDEX);
    view = pyr_load_var(b, var);
  }
  // Each view's parameters take their own entries: the range reserves
  // them all, whichever view the index selects.
  const int32_t range = int32_t(o->num_views < 1 ? 1 : o->num_views);
  pyr_def *frag_size = _pyr_build_load_frag_size_qsc(b, view, {.range = uint32_t(range)});
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_frag_size: return frag_size;
  case pyr_intrinsic_load_frag_coord_gmem_qsc: {
    pyr_def *unscaled = _pyr_build_load_frag_coord_unscaled_qsc(b);
    // Without use_offset the unscaled coordinate is already the result. Otherwise x and y become
    // xy * scale + offset with the values of the selected view, while z and w pass through.
    if (!o->use_offset) return unscaled;
    pyr_def *xy = pyr_trim_vector(b, unscaled, 2);
    xy = pyr_fadd(b, pyr_fmul(b, xy, _pyr_build_load_gmem_frag_scale_qsc(b, view, {.range = uint32_t(range)})),
                  _pyr_build_load_gmem_frag_offset_qsc(b, view, {.range = uint32_t(range)}));
    return pyr_vec4(b, pyr_channel(b, xy, 0), pyr_channel(b, xy, 1), pyr_channel(b, unscaled, 2),
                    pyr_channel(b, unscaled, 3));
  }
  default: {
    pyr_def *unscaled = _pyr_build_load_frag_coord_unscaled_qsc(b);
    // The offset is in unscaled pixels, so it has to come off before the multiplication. An
    // unscaled x of 10 with offset 4 and fragment size 2 gives (10 - 4) * 2 = 12.
    pyr_def *xy = pyr_fsub(b, pyr_trim_vector(b, unscaled, 2), _pyr_build_load_frag_offset_qsc(b, view, {.range = uint32_t(range)}));
    xy = pyr_fmul(b, xy, pyr_i2f32(b, frag_size));
    return pyr_vec4(b, pyr_channel(b, xy, 0), pyr_channel(b, xy, 1), pyr_channel(b, unscaled, 2),
                    pyr_channel(b, unscaled, 3));
  }
  }
}

// The variable a store_deref writes, when it is a shader output.
pyr_variable *store_output_var(pyr_intrinsic_instr *intr) {
  if (intr->intrinsic != pyr_intrinsic_store_deref) return nullptr;
  pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
  if (!d || !(d->modes & pyr_var_shader_out)) return nullptr;
  return pyr_deref_instr_get_variable(d);
}

// Each store to the layer is followed by a store of the same value to the viewport index, so the
// two agree wherever the shader writes the layer. The added store targets another location and is
// not matched itself.
bool layered_fdm(pyr_builder *b, pyr_intrinsic_instr *intr, void *) {
  pyr_variable *var = store_output_var(intr);
  if (!var || var->data.location != VARYING_SLOT_LAYER) return false;
  b->cursor = pyr_after_instr(&intr->instr);
  pyr_variable *vp = find_or_create_var(b->shader, pyr_var_shader_out, VARYING_SLOT_VIEWPORT);
  pyr_def *value = intr->src[1].def;
  pyr_store_deref(b, pyr_build_deref_var(b, vp), value, pyr_component_mask(value->num_components));
  return true;
}

bool view_to_zero(pyr_builder *b, pyr_intrinsic_instr *intr, void *) {
  if (intr->intrinsic != pyr_intrinsic_load_view_index) return false;
  b->cursor = pyr_before_instr(&intr->instr);
  // The uses move to the constant first, because removing an instruction whose result is still
  // read would leave dangling uses.
  pyr_def_rewrite_uses(&intr->def, pyr_imm_int(b, 0));
  pyr_instr_remove_v(&intr->instr);
  return true;
}

} // namespace

bool ko_pyr_lower_fdm(pyr_shader *shader, const ko_fdm_options *options) {
  return pyr_shader_lower_instructions(shader, fdm_filter, fdm_lower, const_cast<ko_fdm_options *>(options));
}

bool ko_pyr_lower_layered_fdm(pyr_shader *shader) {
  // The callback adds stores inside existing blocks and changes no control flow, so block indices
  // and dominance stay valid.
  return pyr_shader_intrinsics_pass(shader, layered_fdm, pyr_metadata_block_index | pyr_metadata_dominance,
                                    nullptr);
}

bool ko_pyr_lower_view_to_zero(pyr_shader *shader) {
  return pyr_shader_intrinsics_pass(shader, view_to_zero, pyr_metadata_block_index | pyr_metadata_dominance,
                                    nullptr);
}

// Fills the gaps of a sparse view mask and blanks the views that this adds. For 0b101, (old + 1) &
// old is 0b110 & 0b101 = 0b100, so there is work to do; clz is 29 and the new mask is (1 << 3) - 1
// = 0b111. An empty mask, or one already dense from bit 0, is left alone and returns false.
bool ko_lower_multiview_mask(pyr_shader *shader, uint32_t *mask) {
  const uint32_t old = *mask;
  if (old == 0 || ((old + 1) & old) == 0) return false;
  *mask = (1u << (32 - __builtin_clz(old))) - 1;
  pyr_function_impl *impl = pyr_shader_get_entrypoint(shader);
  // The backward walk meets the last position store first, rewrites that one and stops. Earlier
  // stores keep their values.
  pyr_foreach_block_reverse(block, impl) {
    pyr_foreach_instr_reverse(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic) continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      pyr_variable *var = store_output_var(intr);
      if (!var || var->data.location != VARYING_SLOT_POS) continue;
      pyr_builder b = pyr_builder_at(pyr_before_instr(instr));
      pyr_def *pos = intr->src[1].def;
      pyr_def *view = _pyr_build_load_view_index(&b);
      // The test uses the old mask, not the widened one. With 0b101, view 1 gives 0b101 & 0b010 =
      // 0 and takes the zero position, so all its vertices coincide and its triangles have no
      // area.
      pyr_def *enabled = pyr_ine(&b, pyr_iand(&b, pyr_imm_int(&b, int32_t(old)), pyr_ishl(&b, pyr_imm_int(&b, 1), view)),
                                 pyr_imm_int(&b, 0));
      pyr_def *sel = pyr_bcsel(&b, enabled, pos, pyr_imm_zero(&b, pos->num_components, pos->bit_size));
      pyr_src_rewrite(&intr->src[1], sel);
      return true;
    }
  }
  // The mask has changed even if no position store was found, so this still counts as progress.
  return true;
}

bool ko_pyr_lower_multiview(pyr_shader *shader, uint32_t mask, const ko_device *dev, bool position_only) {
  const zp_dev_info *info = dev->physical_device->info;
  bool progress = false;
  if (!info->supports_multiview_mask && position_only) progress |= ko_lower_multiview_mask(shader, &mask);
  pyr_assign_io_var_locations(shader, pyr_var_shader_out);

  // Later stages read every output per view.
  if (!position_only) return pyr_lower_multiview(shader, {mask, ~uint64_t(0)}) || progress;

  // Only the position differs per view; otherwise the hardware replays the
  // draw per view.
  const uint32_t highest = mask ? 31 - __builtin_clz(mask) : 0;
  if (highest >= (info->supports_multiview_mask ? 16u : 10u)) return progress;
  if (dev->physical_device->compile_options & KO_COMPILE_NO_MULTIPOS) return progress;
  // View 0 uses the existing position slot and each further view index needs one more. With 30
  // outputs and highest view 3 the sum is 33, over the limit of 32, so the shader stays as it is.
  if (shader->num_outputs + highest > 32) return progress;
  const pyr_lower_multiview_options position = {mask, uint64_t(1) << VARYING_SLOT_POS};
  // The outputs go through temporaries here; in SSA form the test sees
  // where the view index really flows.
  pyr_lower_vars_to_ssa(shader);
  if (!pyr_can_lower_multiview(shader, position)) return progress;
  // Hardware that takes sparse masks skipped this step above, yet the per-view positions are built
  // from a mask without gaps. Where it ran before, the mask is already dense and the call returns
  // at once.
  ko_lower_multiview_mask(shader, &mask);
  pyr_lower_multiview(shader, {mask, position.allowed_per_view_outputs});
  qsc_pyr_lower_io_vars_to_temporaries(shader);
  return true;
}

// Collects sample demotes and the shader's own sample-mask store in one local variable, which is
// written out once at the end. A shader with neither is left untouched and returns false.
bool ko_pyr_lower_demote_samples(pyr_shader *shader) {
  pyr_function_impl *impl = pyr_shader_get_entrypoint(shader);
  pyr_variable *mask_var = nullptr;
  int base = -1;
  // The safe iterator is required, since the loop removes the instruction it stands on.
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic) continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      const bool demote = intr->intrinsic == pyr_intrinsic_demote_samples;
      const bool store =
          intr->intrinsic == pyr_intrinsic_store_output &&
          pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS)).location == FRAG_RESULT_SAMPLE_MASK;
      if (!demote && !store) continue;
      if (!mask_var) {
        mask_var = pyr_local_variable_create(impl, glsl_vector_type(GLSL_TYPE_UINT, 1), "sample_mask");
        // The initial value goes to the top of the body, ahead of any branch, so every later load
        // finds it set. All ones means no sample has been dropped yet.
        pyr_builder top = pyr_builder_at(pyr_before_cf_list(&impl->body));
        pyr_store_var(&top, mask_var, pyr_imm_int(&top, -1), 1);
      }
      pyr_builder b = pyr_builder_at(pyr_before_instr(instr));
      pyr_def *cur = pyr_load_var(&b, mask_var);
      if (store) {
        // The output slot of the shader's own store is kept for the final store. Its value is
        // ANDed in, so it cannot bring back samples demoted earlier.
        base = int(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
        pyr_store_var(&b, mask_var, pyr_iand(&b, cur, intr->src[0].def), 1);
      } else {
        // A demote clears the bits it names: a mask of 0b1111 with demote value 0b0010 leaves
        // 0b1101.
        pyr_store_var(&b, mask_var, pyr_iand(&b, cur, pyr_inot(&b, intr->src[0].def)), 1);
      }
      pyr_instr_remove_v(instr);
    }
  }
  if (!mask_var) return false;
  // A base still at -1 means that the shader had no sample-mask output, so a new slot is taken and
  // the output count grows.
  if (base < 0) base = int(shader->num_outputs++);
  pyr_builder b = pyr_builder_at(pyr_after_impl(impl));
  pyr_io_semantics sem = {};
  sem.location = FRAG_RESULT_SAMPLE_MASK;
  sem.num_slots = 1;
  _pyr_build_store_output(&b, pyr_load_var(&b, mask_var), pyr_imm_int(&b, 0),
                          {.base = base, .range = 0, .write_mask = 1, .component = 0,
                           .src_type = uint32_t(pyr_type_float32), .io_semantics = pyr_io_semantics_pack(sem)});
  return true;
}
