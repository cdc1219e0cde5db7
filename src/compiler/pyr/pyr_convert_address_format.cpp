// Deref chains of chosen modes rewritten from one address format to another
// while they are still derefs; uses that are not addresses keep the old
// format through a conversion back.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "util/u_dynarray.h"

namespace {

// Whether a use of a deref's value takes it as an address.
bool is_address_use(const pyr_src *src)
{
  // The caller sorts out ifs first, so the user here is an instruction.
  pyr_instr *user = pyr_src_parent_instr(src);
  if (user->type == pyr_instr_type_deref)
    return true;
  if (user->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(user);
  switch (intr->intrinsic) {
  case pyr_intrinsic_deref_atomic:
  case pyr_intrinsic_deref_atomic_swap:
  case pyr_intrinsic_store_deref:
  // Source 0 is the address. A pointer stored as data sits in a later source and must reach memory
  // in the old format.
  case pyr_intrinsic_store_deref_block_intel: return src == &intr->src[0];
  case pyr_intrinsic_deref_buffer_array_length:
  case pyr_intrinsic_deref_mode_is:
  case pyr_intrinsic_launch_mesh_workgroups_with_payload_deref:
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_load_deref_block_intel:
  case pyr_intrinsic_load_deref_transpose_amd: return true;
  default: return false;
  }
}

} // namespace

bool pyr_convert_address_format(pyr_shader *shader, uint32_t modes, pyr_address_format old_format,
                                pyr_address_format new_format)
{
  const unsigned new_bits = pyr_address_format_bit_size(new_format);
  const unsigned new_comps = pyr_address_format_num_components(new_format);
  const bool bits_differ = pyr_address_format_bit_size(old_format) != new_bits;
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    bool changed = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_deref)
          continue;
        pyr_deref_instr *deref = pyr_instr_as_deref(instr);
        if (!(deref->modes & modes))
          continue;
        // Set for a matching deref even when both formats have the same shape, so progress means a
        // match, not a changed value.
        changed = true;
        if (deref->deref_type == pyr_deref_type_cast) {
          pyr_def *parent = deref->parent.def;
          // A parent that already has the new shape, such as a deref rewritten earlier in this
          // walk, needs no conversion.
          if (parent->bit_size != new_bits || parent->num_components != new_comps) {
            b.cursor = pyr_before_instr(instr);
            pyr_src_rewrite(&deref->parent, pyr_build_convert_address_format(&b, parent, old_format, new_format));
          }
        } else if ((deref->deref_type == pyr_deref_type_array ||
                    deref->deref_type == pyr_deref_type_ptr_as_array) && bits_differ) {
          b.cursor = pyr_before_instr(instr);
          pyr_def *index = deref->arr.index.def;
          pyr_def *converted;
          int64_t value = 0;
          if (pyr_src_is_const(deref->arr.index)) {
            unsigned pad = 64 - index->bit_size;
            // Sign-extends the constant from its own width: a 16-bit 0xFFFF has pad 48 and becomes
            // -1, so negative indexes survive the change of width.
            value = int64_t(pyr_src_as_uint(deref->arr.index) << pad) >> pad;
          }
          // The immediate is 32 bits wide, so it serves just for that width and for values that
          // fit; 0x100000000 in a 64-bit index goes through the conversion instead.
          if (pyr_src_is_const(deref->arr.index) && new_bits == 32 && value == int64_t(int32_t(value)))
            converted = pyr_imm_int(&b, int32_t(value));
          else
            converted = pyr_type_convert(&b, index, pyr_type_int, pyr_alu_type(pyr_type_int | new_bits),
                                         pyr_rounding_mode_undef);
          pyr_src_rewrite(&deref->arr.index, converted);
        }
        // The def must have its new shape before the conversion back is built, since that
        // conversion reads it as a value in the new format.
        deref->def.num_components = uint8_t(new_comps);
        deref->def.bit_size = uint8_t(new_bits);

        // Uses are gathered before the conversion back exists. That conversion is itself a use of
        // the def, and collecting it would make it read its own result.
        util_dynarray others;
        util_dynarray_init(&others, nullptr);
        pyr_foreach_use_including_if(use, &deref->def) {
          if (pyr_src_is_if(use) || !is_address_use(use))
            util_dynarray_append(&others, pyr_src *, use);
        }
        if (others.size) {
          // Placed right after the deref, one conversion dominates the collected uses and serves
          // them together.
          b.cursor = pyr_after_instr(instr);
          pyr_def *back = pyr_build_convert_address_format(&b, &deref->def, new_format, old_format);
          util_dynarray_foreach(&others, pyr_src *, use) {
            if (pyr_src_is_if(*use))
              pyr_if_rewrite_condition(pyr_src_parent_if(*use), back);
            else
              pyr_src_rewrite(*use, back);
          }
        }
        util_dynarray_fini(&others);
      }
    }
    progress |= changed;
    // Instructions change but blocks and edges do not, so block order and dominance stay valid.
    pyr_progress(changed, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  return progress;
}
