// Phi placement on the iterated dominance frontier, lazy phi creation and a
// cache of reaching defs along dominator chains.
#include "compiler/pyr/pyr_phi_builder.h"

#include <cstring>

#include "compiler/pyr/pyr_builder.h"

struct pyr_phi_builder {
  pyr_shader *shader;
  pyr_function_impl *impl;
  uint32_t num_blocks;
  pyr_block **blocks;
  pyr_list values;
  // Placements done so far; a block whose queued_stamp equals the current
  // stamp is already on this placement's worklist.
  uint32_t stamp;
  uint32_t *queued_stamp;
  pyr_block **worklist;
  // Entries the dense tables of the values may still take.
  size_t dense_left;
  // Chunks of the dense tables not handed out yet.
  pyr_def **spare_chunks;
  unsigned num_spare_chunks;
};

// A large function's dense tables are filled a chunk of blocks at a time: a
// value is recorded at its frontier and along the dominator chains its
// lookups walk, a small part of the blocks, and zeroing a table over every
// block for each value cost more than all its lookups. A small function's
// tables are flat, the lookups' one load each.
constexpr unsigned dense_chunk_shift = 6;
constexpr unsigned dense_flat_blocks = 4u << dense_chunk_shift;
constexpr unsigned dense_chunk_blocks = 1u << dense_chunk_shift;
constexpr unsigned dense_chunks_per_slab = 16;

// 2 MiB of tables: the values of large functions past it stay small.
size_t pyr_phi_builder_dense_budget = size_t(1) << 18;

struct pyr_phi_builder_value {
  pyr_list_node node;
  pyr_phi_builder *builder;
  uint32_t num_components;
  uint32_t bit_size;
  pyr_list phis; // created and not yet finished, linked through instr.node
  // The def known at each block, by block index: a table over the blocks
  // while the builder's budget lasts (lookups walk dominator chains, a hash
  // lookup per step), a hash table past it. The table is flat or by
  // chunk of blocks, a chunk taken at its first entry.
  pyr_def **dense;
  pyr_def ***chunks;
  hash_table *block_defs;
};

// Marks a frontier block whose phi no lookup has asked for yet.
static pyr_def *const needs_phi = (pyr_def *)~uintptr_t(0);

static const void *block_key(const pyr_block *block) { return (const void *)(uintptr_t(block->index) + 1); }

// The def recorded at the block, or null.
[[gnu::always_inline]] static inline pyr_def *block_def(const pyr_phi_builder_value *val, const pyr_block *block)
{
  if (val->dense)
    return val->dense[block->index];
  if (val->chunks) {
    pyr_def *const *chunk = val->chunks[block->index >> dense_chunk_shift];
    return chunk ? chunk[block->index & (dense_chunk_blocks - 1)] : nullptr;
  }
  hash_table_entry *he = _zuna_hash_table_search(val->block_defs, block_key(block));
  return he ? (pyr_def *)he->data : nullptr;
}

[[gnu::noinline]] static pyr_def **take_dense_chunk(pyr_phi_builder *pb)
{
  if (!pb->num_spare_chunks) {
    pb->spare_chunks = ralloc_array(pb, pyr_def *, dense_chunk_blocks * dense_chunks_per_slab);
    pb->num_spare_chunks = dense_chunks_per_slab;
  }
  pyr_def **chunk = pb->spare_chunks;
  pb->spare_chunks += dense_chunk_blocks;
  pb->num_spare_chunks--;
  memset(chunk, 0, dense_chunk_blocks * sizeof(pyr_def *));
  return chunk;
}

[[gnu::always_inline]] static inline void record_block_def(pyr_phi_builder_value *val, const pyr_block *block,
                                                          pyr_def *def)
{
  if (val->dense) {
    val->dense[block->index] = def;
  } else if (val->chunks) {
    pyr_def **&chunk = val->chunks[block->index >> dense_chunk_shift];
    if (!chunk)
      chunk = take_dense_chunk(val->builder);
    chunk[block->index & (dense_chunk_blocks - 1)] = def;
  } else {
    _zuna_hash_table_insert(val->block_defs, block_key(block), def);
  }
}

pyr_phi_builder *pyr_phi_builder_create(pyr_function_impl *impl)
{
  pyr_phi_builder *pb = rzalloc(nullptr, pyr_phi_builder);
  pb->shader = pyr_impl_shader(impl);
  pb->impl = impl;
  pb->num_blocks = impl->num_blocks;
  pb->blocks = ralloc_array(pb, pyr_block *, pb->num_blocks);
  for (pyr_block *block = pyr_unstructured_start_block(impl); block;
       block = pyr_block_unstructured_next(block))
    if (block->index < pb->num_blocks)
      pb->blocks[block->index] = block;
  pyr_list_init(&pb->values);
  pb->queued_stamp = rzalloc_array(pb, uint32_t, pb->num_blocks);
  pb->worklist = ralloc_array(pb, pyr_block *, pb->num_blocks);
  pb->dense_left = pyr_phi_builder_dense_budget;
  return pb;
}

pyr_phi_builder_value *pyr_phi_builder_add_value(pyr_phi_builder *pb, unsigned num_components,
                                                 unsigned bit_size, const uint32_t *defs)
{
  pyr_phi_builder_value *val = ralloc(pb, pyr_phi_builder_value);
  val->builder = pb;
  val->num_components = num_components;
  val->bit_size = bit_size;
  pyr_list_init(&val->phis);
  // One entry past the blocks: the end block's index.
  if (pb->num_blocks < pb->dense_left) {
    pb->dense_left -= pb->num_blocks + 1;
    if (pb->num_blocks < dense_flat_blocks) {
      val->dense = rzalloc_array(pb, pyr_def *, pb->num_blocks + 1);
      val->chunks = nullptr;
    } else {
      val->dense = nullptr;
      val->chunks = rzalloc_array(pb, pyr_def **, (pb->num_blocks + dense_chunk_blocks) >> dense_chunk_shift);
    }
    val->block_defs = nullptr;
  } else {
    val->dense = nullptr;
    val->chunks = nullptr;
    val->block_defs = _zuna_pointer_hash_table_create(pb);
  }
  pyr_list_push_tail(&pb->values, &val->node);
  pb->stamp++;

  unsigned count = 0;
  for (unsigned w = 0; w < pyr_block_set_words(pb->num_blocks); w++) {
    for (uint32_t bits = defs[w]; bits; bits &= bits - 1) {
      unsigned i = w * 32 + __builtin_ctz(bits);
      if (i >= pb->num_blocks)
        break;
      if (pb->queued_stamp[i] < pb->stamp)
        pb->worklist[count++] = pb->blocks[i];
      pb->queued_stamp[i] = pb->stamp;
    }
  }

  for (unsigned w = 0; w < count; w++) {
    pyr_block *cur = pb->worklist[w];
    set_foreach(&cur->dom_frontier, entry) {
      pyr_block *next = (pyr_block *)entry->key;
      // The end block holds no instructions, so no phi goes there.
      if (next == pb->impl->end_block || block_def(val, next))
        continue;
      record_block_def(val, next, needs_phi);
      if (pb->queued_stamp[next->index] < pb->stamp) {
        pb->queued_stamp[next->index] = pb->stamp;
        pb->worklist[count++] = next;
      }
    }
  }
  return val;
}

void pyr_phi_builder_value_set_block_def(pyr_phi_builder_value *val, pyr_block *block, pyr_def *def)
{
  record_block_def(val, block, def);
}

pyr_def *pyr_phi_builder_value_get_block_def(pyr_phi_builder_value *val, pyr_block *block)
{
  pyr_block *dom = block;
  pyr_def *found = nullptr;
  while (dom) {
    found = block_def(val, dom);
    if (found)
      break;
    dom = dom->imm_dom;
  }

  pyr_def *def;
  if (found == needs_phi) {
    pyr_phi_instr *phi = pyr_phi_instr_create(val->builder->shader);
    pyr_def_init(&phi->instr, &phi->def, val->num_components, val->bit_size);
    phi->instr.block = dom;
    pyr_list_push_tail(&val->phis, &phi->instr.node);
    def = &phi->def;
    record_block_def(val, dom, def);
  } else if (found) {
    def = found;
  } else {
    pyr_undef_instr *undef = pyr_undef_instr_create(val->builder->shader, val->num_components, val->bit_size);
    pyr_instr_insert(pyr_before_cf_list(&val->builder->impl->body), &undef->instr);
    def = &undef->def;
  }

  // Later lookups below the found block stop at the first cached entry.
  for (pyr_block *b = block; b != dom; b = b->imm_dom) {
    if (block_def(val, b))
      break;
    record_block_def(val, b, def);
  }
  return def;
}

void pyr_phi_builder_finish(pyr_phi_builder *pb)
{
  pyr_list_foreach(pyr_phi_builder_value, val, &pb->values) {
    while (!pyr_list_is_empty(&val->phis)) {
      pyr_phi_instr *phi = (pyr_phi_instr *)pyr_list_pop_head(&val->phis);
      pyr_block *block = phi->instr.block;
      pyr_block **preds = pyr_block_preds_begin(block);
      for (unsigned p = 0, n = pyr_block_num_preds(block); p < n; p++)
        pyr_phi_instr_add_src(phi, preds[p], pyr_phi_builder_value_get_block_def(val, preds[p]));
      pyr_instr_insert(pyr_before_block(block), &phi->instr);
    }
  }
  ralloc_free(pb);
}
