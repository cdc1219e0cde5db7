// The SSA-construction engine of the lowering passes: a pass describes each
// non-SSA item (a variable leaf, a register, a value whose definition no
// longer dominates its uses) as one value with the blocks that define it,
// then walks the body recording definitions and asking for the def that
// reaches each use. Phis go on the iterated dominance frontier of the
// defining blocks, are created only when a lookup needs one and get their
// sources at the end; where nothing reaches, an undef stands in.
//
// The caller makes block indices and dominance valid first and walks the
// body so that each block comes after its dominators.
#pragma once

#include "compiler/pyr/pyr.h"

struct pyr_phi_builder;
struct pyr_phi_builder_value;

// A bit set over block indices, 32 blocks per word.
static inline unsigned pyr_block_set_words(unsigned num_blocks) { return (num_blocks + 31) / 32; }
static inline void pyr_block_set_add(uint32_t *set, unsigned index)
{
  set[index / 32] |= 1u << (index % 32);
}

pyr_phi_builder *pyr_phi_builder_create(pyr_function_impl *impl);
// `defs` names every block that defines the value; it is not retained.
pyr_phi_builder_value *pyr_phi_builder_add_value(pyr_phi_builder *pb, unsigned num_components,
                                                 unsigned bit_size, const uint32_t *defs);
void pyr_phi_builder_value_set_block_def(pyr_phi_builder_value *val, pyr_block *block,
                                         pyr_def *def);
pyr_def *pyr_phi_builder_value_get_block_def(pyr_phi_builder_value *val, pyr_block *block);
// Fills and inserts every phi created and frees the builder.
void pyr_phi_builder_finish(pyr_phi_builder *pb);
// Block-table entries (one per block and value) a builder hands out before
// its values fall back to hash tables; tests lower it to reach that path.
extern size_t pyr_phi_builder_dense_budget;
