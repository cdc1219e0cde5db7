// Live-value analysis: live-in and live-out sets of value indices per block,
// solved backwards over a block worklist.
#include "compiler/pyr/pyr.h"
#include "util/u_worklist.h"

namespace {

// Computes which values are live on entry to and exit from each block, using sparse bitsets of
// value indices. A set is a red-black tree of 1024-bit chunks ordered by their start, and a chunk
// is created when a bit in its range is first set. pyr_live_defs_impl derives a block's live_in
// from its live_out, then merges it, adjusted for phis, into the live_out of each predecessor. A
// predecessor whose set grew goes back on the worklist, until nothing changes.
constexpr uint32_t chunk_bits = 1024;
constexpr uint32_t chunk_words = chunk_bits / 32;

// start is a multiple of chunk_bits. The tree node is embedded, so chunk_of gets from a node back
// to its chunk.
struct chunk {
  rb_node node;
  uint32_t start;
  uint32_t words[chunk_words];
};

inline chunk *chunk_of(rb_node *n) { return n ? rb_node_data(chunk, n, node) : nullptr; }

bool chunk_is_zero(const chunk *c)
{
  for (uint32_t w : c->words)
    if (w)
      return false;
  return true;
}

// The first chunk in tree order with this start, or null.
chunk *find_chunk(const u_chunked_bitset *set, uint32_t start)
{
  chunk *found = nullptr;
  for (rb_node *n = set->tree.root; n;) {
    chunk *c = chunk_of(n);
    if (start < c->start) {
      n = n->left;
    } else if (start > c->start) {
      n = n->right;
    } else {
      found = c;
      n = n->left;
    }
  }
  return found;
}

// Inserts after any chunk with the same start.
void insert_chunk(u_chunked_bitset *set, chunk *c)
{
  rb_node *parent = nullptr;
  bool left = false;
  for (rb_node *n = set->tree.root; n;) {
    parent = n;
    left = c->start < chunk_of(n)->start;
    n = left ? n->left : n->right;
  }
  rb_augmented_tree_insert_at(&set->tree, parent, &c->node, left, nullptr);
}

chunk *get_or_add_chunk(u_chunked_bitset *set, uint32_t start)
{
  chunk *c = find_chunk(set, start);
  if (!c) {
    c = rzalloc(set->ctx, chunk);
    // rzalloc has zeroed the words, so a new chunk adds no bits by itself.
    c->start = start;
    insert_chunk(set, c);
  }
  return c;
}

} // namespace

void u_chunked_bitset_init(u_chunked_bitset *set, void *ctx)
{
  set->ctx = ctx;
  rb_tree_init(&set->tree);
}

void u_chunked_bitset_set(u_chunked_bitset *set, uint32_t bit)
{
  // Bit 2100 lands in the chunk starting at 2048, in word 52 / 32 = 1, at bit 20.
  chunk *c = get_or_add_chunk(set, bit & ~(chunk_bits - 1));
  c->words[(bit % chunk_bits) / 32] |= 1u << (bit % 32);
}

// A missing chunk already reads as all clear, so none is added. A chunk emptied here stays in the
// tree, which is why copy and merge skip zero chunks.
void u_chunked_bitset_clear(u_chunked_bitset *set, uint32_t bit)
{
  if (chunk *c = find_chunk(set, bit & ~(chunk_bits - 1)))
    c->words[(bit % chunk_bits) / 32] &= ~(1u << (bit % 32));
}

bool u_chunked_bitset_test(const u_chunked_bitset *set, uint32_t bit)
{
  const chunk *c = find_chunk(set, bit & ~(chunk_bits - 1));
  return c && (c->words[(bit % chunk_bits) / 32] >> (bit % 32) & 1);
}

void u_chunked_bitset_copy(u_chunked_bitset *dst, const u_chunked_bitset *src)
{
  // Overwrites dst without freeing it, so dst must hold no chunks of its own.
  u_chunked_bitset_init(dst, src->ctx);
  for (rb_node *n = rb_tree_first(&src->tree); n; n = rb_node_next(n)) {
    const chunk *c = chunk_of(n);
    if (chunk_is_zero(c))
      continue;
    chunk *d = ralloc(src->ctx, chunk);
    memcpy(d, c, sizeof(*d));
    insert_chunk(dst, d);
  }
}

bool u_chunked_bitset_merge(u_chunked_bitset *dst, const u_chunked_bitset *src)
{
  bool added = false;
  for (rb_node *n = rb_tree_first(&src->tree); n; n = rb_node_next(n)) {
    const chunk *c = chunk_of(n);
    if (chunk_is_zero(c))
      continue;
    chunk *d = get_or_add_chunk(dst, c->start);
    for (uint32_t i = 0; i < chunk_words; i++) {
      // Must run before the OR below, which would hide the new bits. The result decides whether a
      // predecessor is solved again.
      added |= (c->words[i] & ~d->words[i]) != 0;
      d->words[i] |= c->words[i];
    }
  }
  return added;
}

void u_chunked_bitset_free(u_chunked_bitset *set)
{
  while (rb_node *n = rb_tree_first(&set->tree)) {
    rb_augmented_tree_remove(&set->tree, n, nullptr);
    ralloc_free(chunk_of(n));
  }
}

void u_chunked_bitset_foreach(const u_chunked_bitset *set, void (*cb)(uint32_t bit, void *data),
                              void *data)
{
  for (rb_node *n = rb_tree_first(&set->tree); n; n = rb_node_next(n)) {
    const chunk *c = chunk_of(n);
    for (uint32_t i = 0; i < chunk_words; i++)
      for (uint32_t w = c->words[i]; w; w &= w - 1)
        cb(c->start + 32 * i + uint32_t(__builtin_ctz(w)), data);
  }
}

namespace {

// An undef has no value worth keeping, so reading it makes nothing live.
bool set_src_live(pyr_src *src, void *state)
{
  if (pyr_def_instr(src->def)->type != pyr_instr_type_undef)
    u_chunked_bitset_set(static_cast<u_chunked_bitset *>(state), src->def->index);
  return true;
}

void clear_def_live(pyr_instr *instr, u_chunked_bitset *live)
{
  if (pyr_def *def = pyr_instr_def(instr))
    u_chunked_bitset_clear(live, def->index);
}

} // namespace

void pyr_live_defs_impl(pyr_function_impl *impl)
{
  pyr_metadata_require(impl, pyr_metadata_block_index);

  u_worklist worklist;
  u_worklist_init(&worklist, impl->num_blocks, nullptr);

  // Pushing every block at the head makes the last block come out first.
  pyr_foreach_block(block, impl) {
    u_chunked_bitset_init(&block->live_in, impl);
    u_chunked_bitset_init(&block->live_out, impl);
    u_worklist_push_head(&worklist, block, index);
  }

  // Terminates because live_out sets only gain bits, and a block returns to the list only after
  // such a gain.
  while (!u_worklist_is_empty(&worklist)) {
    pyr_block *block = u_worklist_pop_head(&worklist, pyr_block, index);

    u_chunked_bitset_free(&block->live_in);
    u_chunked_bitset_copy(&block->live_in, &block->live_out);

    // The condition is read after the block's last instruction, so it joins the set before the
    // backward walk.
    if (struct pyr_if *nif = pyr_block_get_following_if(block))
      set_src_live(&nif->condition, &block->live_in);

    pyr_foreach_instr_reverse(instr, block) {
      if (instr->type == pyr_instr_type_phi)
        break;
      // The result is cleared before the sources are added: going backwards, a value is dead above
      // its definition while the operands are live there.
      clear_def_live(instr, &block->live_in);
      pyr_foreach_src(instr, set_src_live, &block->live_in);
    }

    // Phi results never reach a predecessor; each phi source is live only on
    // the edge from its own predecessor.
    pyr_block_foreach_pred(pred, block) {
      u_chunked_bitset live;
      u_chunked_bitset_copy(&live, &block->live_in);
      // All phi results are cleared before any source is set. A source may be another phi of this
      // same block, and a later clear would wipe it out.
      pyr_foreach_phi(phi, block) u_chunked_bitset_clear(&live, phi->def.index);
      pyr_foreach_phi(phi, block) {
        pyr_foreach_phi_src(psrc, phi) {
          if (psrc->pred == pred) {
            set_src_live(&psrc->src, &live);
            break;
          }
        }
      }
      if (u_chunked_bitset_merge(&pred->live_out, &live))
        u_worklist_push_tail(&worklist, pred, index);
      u_chunked_bitset_free(&live);
    }
  }

  u_worklist_fini(&worklist);
}
