// 64-bit undefined values, registers and image accesses split into 32-bit
// halves: the back end has no 64-bit registers.
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "util/format/u_format.h"
#include "zelphi/qsc/qsc_pyr.h"

namespace {

// Splits 64-bit work into pairs of 32-bit operations, with pack and unpack operations joining the
// halves to the 64-bit values that stay in the shader. The three public passes do not depend on
// one another, and what they create is 32-bit, so a repeated run does not match it again. In each
// pair the low half comes first. The mask below names the block and dominance data that the
// register and image passes report as still valid, because they add and remove instructions but
// leave the control flow as it is.
constexpr uint32_t keep = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;

bool lower_64b_undef_filter(const pyr_instr *instr, const void *)
{
  return instr->type == pyr_instr_type_undef && pyr_instr_as_undef(instr)->def.bit_size == 64;
}

// The replacement is built at the top of the function, through its own builder, so that it
// dominates every use. A 64-bit vec3 becomes three two-component 32-bit undefs, three packs and
// one vec3.
pyr_def *lower_64b_undef(pyr_builder *b, pyr_instr *instr, void *)
{
  pyr_undef_instr *u = pyr_instr_as_undef(instr);
  pyr_builder top = pyr_builder_at(pyr_before_block(pyr_start_block(b->impl)));
  pyr_def *comps[16];
  for (unsigned c = 0; c < u->def.num_components; c++) {
    pyr_def *halves = pyr_undef(&top, 2, 32);
    comps[c] = pyr_pack_64_2x32_split(&top, pyr_channel(&top, halves, 0), pyr_channel(&top, halves, 1));
  }
  return pyr_vec(&top, comps, u->def.num_components);
}

} // namespace

bool qsc_pyr_lower_64b_undef(pyr_shader *shader)
{
  return pyr_shader_lower_instructions(shader, lower_64b_undef_filter, lower_64b_undef, nullptr);
}

// Gives each 64-bit register a low and a high 32-bit register of the same shape and turns every
// load or store of it into two.
bool qsc_pyr_lower_64b_regs(pyr_shader *shader)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    // Declarations are collected before anything changes, because the second loop inserts into and
    // removes from the blocks walked here.
    std::vector<pyr_intrinsic_instr *> decls;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        pyr_intrinsic_instr *d = pyr_instr_as_intrinsic(instr);
        if (d->intrinsic == pyr_intrinsic_decl_reg && pyr_intrinsic_get(d, PYR_INTRINSIC_BIT_SIZE) == 64)
          decls.push_back(d);
      }
    }
    for (pyr_intrinsic_instr *decl : decls) {
      // The new declarations go ahead of everything in the start block, so they dominate accesses
      // anywhere in the function. The cursor then moves to each access in turn.
      pyr_builder b = pyr_builder_at(pyr_before_block(pyr_start_block(impl)));
      const uint32_t n = uint32_t(pyr_intrinsic_get(decl, PYR_INTRINSIC_NUM_COMPONENTS));
      const _pyr_decl_reg_indices idx = {.num_components = n,
                                         .num_array_elems = uint32_t(pyr_intrinsic_get(decl, PYR_INTRINSIC_NUM_ARRAY_ELEMS)),
                                         .bit_size = 32,
                                         .divergent = uint32_t(pyr_intrinsic_get(decl, PYR_INTRINSIC_DIVERGENT))};
      pyr_def *lo = _pyr_build_decl_reg(&b, 32, idx), *hi = _pyr_build_decl_reg(&b, 32, idx);
      // The safe form of the loop is needed because the body removes the access, and with it the
      // use being visited.
      pyr_foreach_use_including_if_safe(use, &decl->def) {
        pyr_intrinsic_instr *access = pyr_instr_as_intrinsic(pyr_src_parent_instr(use));
        b.cursor = pyr_before_instr(&access->instr);
        // Both new arrays have as many elements as the old one, so base and indirect index carry
        // over unchanged: element 3 of the 64-bit array is element 3 of lo and of hi.
        const int32_t base = int32_t(pyr_intrinsic_get(access, PYR_INTRINSIC_BASE));
        switch (access->intrinsic) {
        case pyr_intrinsic_store_reg:
        case pyr_intrinsic_store_reg_indirect: {
          pyr_def *value = access->src[0].def;
          pyr_def *halves[2] = {pyr_unpack_64_2x32_split_x(&b, value), pyr_unpack_64_2x32_split_y(&b, value)};
          pyr_def *regs[2] = {lo, hi};
          for (unsigned k = 0; k < 2; k++) {
            const uint32_t mask = pyr_component_mask(halves[k]->num_components);
            if (access->intrinsic == pyr_intrinsic_store_reg)
              _pyr_build_store_reg(&b, halves[k], regs[k], {.base = base, .write_mask = mask});
            else
              _pyr_build_store_reg_indirect(&b, halves[k], regs[k], access->src[2].def,
                                            {.base = base, .write_mask = mask});
          }
          break;
        }
        case pyr_intrinsic_load_reg:
        case pyr_intrinsic_load_reg_indirect: {
          const unsigned c = access->def.num_components;
          pyr_def *l, *h;
          if (access->intrinsic == pyr_intrinsic_load_reg) {
            l = _pyr_build_load_reg(&b, c, 32, lo, {.base = base});
            h = _pyr_build_load_reg(&b, c, 32, hi, {.base = base});
          } else {
            l = _pyr_build_load_reg_indirect(&b, c, 32, lo, access->src[1].def, {.base = base});
            h = _pyr_build_load_reg_indirect(&b, c, 32, hi, access->src[1].def, {.base = base});
          }
          // The pack reads the two new loads and not the old one, so every use can be switched and
          // the old load removed below.
          pyr_def_rewrite_uses(&access->def, pyr_pack_64_2x32_split(&b, l, h));
          break;
        }
        default: continue;
        }
        pyr_instr_remove_v(&access->instr);
      }
      pyr_instr_remove_v(&decl->instr);
    }
    any |= pyr_progress(!decls.empty(), impl, keep);
  }
  return any;
}

namespace {

// Retypes the access in place: the 64-bit texel is treated as two 32-bit channels, red holding the
// low half. The value 0x100000002 is thus red 2 and green 1. Signed formats take the same path,
// since the bits are only moved.
bool lower_64b_image(pyr_builder *b, pyr_intrinsic_instr *intr, void *)
{
  if (intr->intrinsic != pyr_intrinsic_bindless_image_load && intr->intrinsic != pyr_intrinsic_bindless_image_store)
    return false;
  const uint32_t format = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_FORMAT));
  if (format != PIPE_FORMAT_R64_UINT && format != PIPE_FORMAT_R64_SINT)
    return false;
  pyr_intrinsic_set(intr, PYR_INTRINSIC_FORMAT, PIPE_FORMAT_R32G32_UINT);
  if (intr->intrinsic == pyr_intrinsic_bindless_image_load) {
    // The old width is read before it is overwritten, because the users of the load still expect
    // that many 64-bit components.
    const unsigned n = intr->def.num_components;
    intr->def.num_components = 2;
    intr->def.bit_size = 32;
    intr->num_components = 2;
    pyr_intrinsic_set(intr, PYR_INTRINSIC_DEST_TYPE, pyr_type_uint32);
    b->cursor = pyr_after_instr(&intr->instr);
    // The format has one real channel, so the others get the usual defaults of 0, 0 and 1.
    pyr_def *comps[4] = {pyr_pack_64_2x32(b, &intr->def), pyr_imm_intN_t(b, 0, 64), pyr_imm_intN_t(b, 0, 64),
                         pyr_imm_intN_t(b, 1, 64)};
    pyr_def *value = pyr_vec(b, comps, n);
    // Uses up to and including the new vector keep reading the raw halves. Rewriting those too
    // would make the pack depend on its own result.
    pyr_def_rewrite_uses_after_instr(&intr->def, value, pyr_def_instr(value));
  } else {
    b->cursor = pyr_before_instr(&intr->instr);
    pyr_def *value = intr->src[3].def;
    // Channel 0 is the one channel the format stores; further components of the value are dropped.
    pyr_src_rewrite(&intr->src[3], pyr_unpack_64_2x32(b, pyr_channel(b, value, 0)));
    pyr_intrinsic_set(intr, PYR_INTRINSIC_SRC_TYPE, pyr_type_uint32);
    intr->num_components = 2;
  }
  return true;
}

} // namespace

bool qsc_pyr_lower_64b_image(pyr_shader *shader)
{
  return pyr_shader_intrinsics_pass(shader, lower_64b_image, keep, nullptr);
}
