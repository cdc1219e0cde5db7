// After control flow was moved or rewired, a value may be used where its
// definition no longer dominates (or in an unreachable block). Each such
// value is a single-definition variable for the phi builder.
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

// The block a use is evaluated in: before an if for its condition, the
// predecessor for a phi source.
static pyr_block *use_block(const pyr_src *src) { return pyr_src_get_block(src); }

static bool def_is_broken(pyr_def *def, pyr_block *def_block)
{
  pyr_foreach_use_including_if(src, def) {
    pyr_block *b = use_block(src);
    if (pyr_block_is_unreachable(b) || !pyr_block_dominates(def_block, b))
      return true;
  }
  return false;
}

bool pyr_repair_ssa_impl(pyr_function_impl *impl)
{
  // A body of one block: every use is in the block of its definition.
  if (pyr_start_block(impl) == pyr_impl_last_block(impl))
    return false;
  pyr_metadata_require(impl, pyr_metadata_block_index | pyr_metadata_dominance);

  pyr_phi_builder *pb = nullptr;
  std::vector<uint32_t> defs;
  bool progress = false;

  for (pyr_block *block = pyr_unstructured_start_block(impl); block;
       block = pyr_block_unstructured_next(block)) {
    pyr_foreach_instr(instr, block) {
      pyr_def *def = pyr_instr_def(instr);
      if (!def || !def_is_broken(def, block))
        continue;
      if (!pb) {
        pb = pyr_phi_builder_create(impl);
        defs.assign(pyr_block_set_words(impl->num_blocks), 0);
      }
      progress = true;
      std::fill(defs.begin(), defs.end(), 0);
      pyr_block_set_add(defs.data(), block->index);
      pyr_phi_builder_value *val =
          pyr_phi_builder_add_value(pb, def->num_components, def->bit_size, defs.data());
      pyr_phi_builder_value_set_block_def(val, block, def);

      pyr_foreach_use_including_if_safe(src, def) {
        pyr_block *ub = use_block(src);
        if (ub == block)
          continue;
        pyr_def *reaching = pyr_phi_builder_value_get_block_def(val, ub);
        if (reaching == def)
          continue;
        // A deref's parent must be a deref: reach the phi through a cast.
        pyr_instr *user = pyr_src_parent_instr(src);
        if (instr->type == pyr_instr_type_deref && user && user->type == pyr_instr_type_deref &&
            pyr_instr_as_deref(user)->deref_type != pyr_deref_type_cast) {
          pyr_deref_instr *d = pyr_instr_as_deref(instr);
          pyr_builder b = pyr_builder_at(pyr_before_instr(user));
          reaching = &pyr_build_deref_cast(&b, reaching, d->modes, d->type,
                                           pyr_deref_instr_array_stride(d))->def;
        }
        pyr_src_rewrite(src, reaching);
      }
    }
  }

  if (progress)
    pyr_progress(true, impl,
                 pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  if (pb)
    pyr_phi_builder_finish(pb);
  return progress;
}
