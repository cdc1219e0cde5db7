// Instruction placement, removal, use rewriting, component masks, the
// structured walks and numbering.
#include <algorithm>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_census.h"
#include "util/half_float.h"

// ---------------------------------------------------------------------------
// Sources

bool pyr_foreach_src(pyr_instr *instr, pyr_foreach_src_cb cb, void *state)
{
  // The callback's result goes straight back to pyr_visit_srcs, which decides from it whether to
  // visit the next source. The walkers in this file return true to carry on.
  return pyr_visit_srcs(instr, [&](pyr_src *src) { return cb(src, state); });
}

void pyr_src_rewrite(pyr_src *src, pyr_def *new_def)
{
  // Read before unregistering, which would clear it. A source of an instruction that is not yet
  // placed stays out of the use lists here and joins them in pyr_instr_insert.
  bool registered = pyr_src_is_registered(src);
  pyr_src_unregister(src);
  src->def = new_def;
  // A null new_def leaves the source empty and in no use list.
  if (registered && new_def)
    pyr_src_register(src);
}

void pyr_if_rewrite_condition(struct pyr_if *nif, pyr_def *def)
{
  pyr_src_unregister(&nif->condition);
  nif->condition.def = def;
  // The use must be marked as belonging to an if, because code walking a use list asks
  // pyr_src_is_if before it asks for the parent instruction.
  pyr_src_set_parent_if(&nif->condition, nif);
  if (def)
    pyr_src_register(&nif->condition);
}

// ---------------------------------------------------------------------------
// Insertion and removal

void pyr_instr_insert(pyr_cursor cursor, pyr_instr *instr)
{
  // The block is taken from the cursor and stored in the instruction before linking. Inserting
  // makes the instruction's sources count as uses, so a source must not be registered already;
  // pyr_instr_remove_v leaves a removed instruction in that state.
  pyr_block *block = pyr_cursor_current_block(cursor);
  instr->block = block;
  pyr_instr_register_srcs(instr);

  pyr_instr_link_at(cursor, block, instr);
  // Done after linking: the handler is given only the block, so it has to find the jump there.
  if (instr->type == pyr_instr_type_jump)
    pyr_handle_add_jump(block);
  // The new instruction has no number that fits between its neighbours'. Removal keeps the
  // remaining numbers in order, which is why pyr_instr_remove_v leaves this bit alone.
  block->impl->valid_metadata &= ~pyr_metadata_instr_index;
}

// Tells whether inserting instr at the cursor would leave it where it stands. A cursor next to an
// instruction has two such cases: the cursor names instr itself, or it names the neighbour on the
// side where instr already is.
static bool instr_at_cursor(pyr_cursor c, pyr_instr *instr)
{
  switch (c.option) {
  case pyr_cursor_before_block:
    return c.block == instr->block && pyr_node_is_first(&instr->node);
  case pyr_cursor_after_block:
    return c.block == instr->block && pyr_node_is_last(&instr->node);
  case pyr_cursor_before_instr:
    return c.instr == instr || pyr_instr_prev(c.instr) == instr;
  case pyr_cursor_after_instr:
    return c.instr == instr || pyr_instr_next(c.instr) == instr;
  }
  return false;
}

// Returns false when nothing changed, so that callers can report progress truthfully. The early
// test is also needed for correctness: a cursor that names instr itself would lose its anchor once
// instr is unlinked.
bool pyr_instr_move(pyr_cursor cursor, pyr_instr *instr)
{
  if (instr_at_cursor(cursor, instr))
    return false;
  pyr_instr_remove_v(instr);
  pyr_instr_insert(cursor, instr);
  return true;
}

// Unlinks the instruction and withdraws its uses, but keeps the def pointers in its sources. That
// lets pyr_instr_move insert it again with the same operands. No memory is freed, and uses of its
// own result are left as they are.
void pyr_instr_remove_v(pyr_instr *instr)
{
  pyr_visit_srcs(instr, [](pyr_src *src) {
    // Sources emptied beforehand by dce_src have a null def and were already unregistered.
    if (src->def)
      pyr_src_unregister(src);
    return true;
  });
  pyr_node_remove(&instr->node);
  // The type is passed along because the jump has left the block by now and can't be found there.
  if (instr->type == pyr_instr_type_jump)
    pyr_handle_remove_jump(instr->block, pyr_instr_as_jump(instr)->type);
}

// Releases memory alone and touches neither the block's list nor the use lists, so the instruction
// must have been removed first. Phi sources and the texture source array are separate allocations
// and go before their owner.
void pyr_instr_free(pyr_instr *instr)
{
  if (instr->type == pyr_instr_type_phi) {
    pyr_foreach_phi_src_safe(src, pyr_instr_as_phi(instr)) gc_free(src);
  } else if (instr->type == pyr_instr_type_tex) {
    if (pyr_instr_as_tex(instr)->src)
      gc_free(pyr_instr_as_tex(instr)->src);
  }
  // With debug info, the allocation begins at the debug info rather than at the instruction, and
  // the pointer to free must be the start of the allocation.
  gc_free(instr->has_debug_info ? (void *)pyr_instr_get_debug_info(instr) : (void *)instr);
}

void pyr_instr_free_list(pyr_list *list)
{
  // Popping before freeing means that the list is not read through a node already released. The
  // cast relies on node being the first member of pyr_instr.
  while (pyr_list_node *n = pyr_list_pop_head(list))
    pyr_instr_free((pyr_instr *)n);
}

// Decides whether removing this instruction would lose nothing but an unread value. Calls, jumps
// and other types fall to the default and are kept. A phi that reads its own result still has a
// use, so it is kept too.
static bool instr_is_dead_value_producer(pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_alu:
  case pyr_instr_type_deref:
  case pyr_instr_type_tex:
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
  case pyr_instr_type_phi:
    return pyr_def_is_unused(pyr_instr_def(instr));
  case pyr_instr_type_intrinsic: {
    auto *intr = pyr_instr_as_intrinsic(instr);
    // An unread result is not enough for an intrinsic, which may have side effects; the opcode's
    // flag must permit elimination. One that has the flag but no result counts as dead straight
    // away.
    const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
    if (!(info.flags & PYR_INTRINSIC_CAN_ELIMINATE))
      return false;
    return !info.has_dest || pyr_def_is_unused(&intr->def);
  }
  default:
    return false;
  }
}

// Withdraws one source and queues its producer if that was the last use. For an instruction
// computing a * a, the first call leaves one use of a and queues nothing; the second leaves none
// and queues the producer.
static bool dce_src(u_vector *worklist, pyr_src *src)
{
  pyr_def *def = src->def;
  if (!def)
    return true;
  // Unregister first, while the source still names its definition, then clear it so that
  // pyr_instr_remove_v skips it later.
  pyr_src_unregister(src);
  *src = pyr_src{};
  pyr_instr *producer = pyr_def_instr(def);
  // Pushed once: when its last use goes and the producer is still placed.
  if (pyr_def_is_unused(def) && pyr_node_is_linked(&producer->node) &&
      instr_is_dead_value_producer(producer))
    *(pyr_instr **)u_vector_add(worklist) = producer;
  return true;
}

// Empties the sources of instr as a side effect, so instr can't be placed again with its old
// operands. Use it on instructions that are about to go.
void pyr_instr_dce_add_dead_ssa_srcs(u_vector *worklist, pyr_instr *instr)
{
  pyr_visit_srcs(instr, [worklist](pyr_src *src) { return dce_src(worklist, src); });
}

// Removes instr, then every producer that becomes dead as a result, however long the chain.
// Returns a cursor at the place instr held, kept valid as its neighbours disappear. The dead
// producers are freed, while instr itself is only unlinked.
pyr_cursor pyr_instr_free_and_dce(pyr_instr *instr)
{
  u_vector worklist;
  u_vector_init_pow2(&worklist, 8, sizeof(pyr_instr *));
  pyr_instr_dce_add_dead_ssa_srcs(&worklist, instr);
  // The previous instruction is looked up before the removal, since instr has no neighbours
  // afterwards. With none before it, the cursor falls back to the start of the block, which
  // removal can't invalidate.
  pyr_instr *prev = pyr_instr_prev(instr);
  pyr_cursor c = prev ? pyr_after_instr(prev) : pyr_before_block(instr->block);
  pyr_instr_remove_v(instr);

  pyr_list to_free;
  pyr_list_init(&to_free);
  while (auto **slot = (pyr_instr **)u_vector_remove(&worklist)) {
    // The pointer is copied out of the slot before more producers are added, as adding can replace
    // the vector's storage.
    pyr_instr *dead = *slot;
    pyr_instr_dce_add_dead_ssa_srcs(&worklist, dead);
    // The cursor may rest on an instruction that is itself dead, such as an operand computed just
    // before instr. It steps back while that instruction is still linked, otherwise it would name
    // freed memory.
    if ((c.option == pyr_cursor_before_instr || c.option == pyr_cursor_after_instr) &&
        c.instr == dead) {
      pyr_instr *p = pyr_instr_prev(dead);
      c = p ? pyr_after_instr(p) : pyr_before_block(dead->block);
    }
    pyr_instr_remove_v(dead);
    // The node is free for reuse once unlinked from its block. Releasing the memory waits until
    // the worklist is empty.
    pyr_list_push_tail(&to_free, &dead->node);
  }
  pyr_instr_free_list(&to_free);
  u_vector_finish(&worklist);
  return c;
}

// Finds the implementation without climbing through parents: each block stores it, and an if or a
// loop can be answered from a block inside it.
pyr_function_impl *pyr_cf_node_get_function(pyr_cf_node *node)
{
  switch (node->type) {
  case pyr_cf_node_function:
    return pyr_cf_node_as_function(node);
  case pyr_cf_node_block:
    return pyr_cf_node_as_block(node)->impl;
  case pyr_cf_node_if:
    return pyr_if_first_then_block(pyr_cf_node_as_if(node))->impl;
  case pyr_cf_node_loop:
    return pyr_loop_first_block(pyr_cf_node_as_loop(node))->impl;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Cursors

static pyr_cursor reduce_cursor(pyr_cursor c)
{
  switch (c.option) {
  case pyr_cursor_before_block:
    // In an empty block, before and after are the same place, and the after form is chosen.
    if (pyr_list_is_empty(&c.block->instr_list))
      return pyr_after_block(c.block);
    return c;
  case pyr_cursor_after_block:
    return c;
  case pyr_cursor_before_instr: {
    // Before B in the sequence A, B becomes after A. Before the first instruction becomes before
    // the block; that block is not empty, so the recursion ends there.
    pyr_instr *prev = pyr_instr_prev(c.instr);
    if (prev)
      return pyr_after_instr(prev);
    return reduce_cursor(pyr_before_block(c.instr->block));
  }
  case pyr_cursor_after_instr:
    // After the last instruction is the same place as after the block.
    if (pyr_instr_next(c.instr))
      return c;
    return pyr_after_block(c.instr->block);
  }
  return c;
}

bool pyr_cursors_equal(pyr_cursor a, pyr_cursor b)
{
  a = reduce_cursor(a);
  b = reduce_cursor(b);
  return a.option == b.option && a.block == b.block;
}

// For an if or a loop the position is the end of the block in front of it. This rests on the rule
// of the structured form that an if or loop has a block on either side.
pyr_cursor pyr_before_cf_node(pyr_cf_node *node)
{
  if (node->type == pyr_cf_node_block)
    return pyr_before_block(pyr_cf_node_as_block(node));
  return pyr_after_block(pyr_cf_node_as_block(pyr_cf_node_prev(node)));
}

// For an if or a loop this is the very start of the following block, in front of its phis. Use
// pyr_after_phis on that block to place ordinary instructions.
pyr_cursor pyr_after_cf_node(pyr_cf_node *node)
{
  if (node->type == pyr_cf_node_block)
    return pyr_after_block(pyr_cf_node_as_block(node));
  return pyr_before_block(pyr_cf_node_as_block(pyr_cf_node_next(node)));
}

pyr_cursor pyr_before_cf_list(pyr_list *list)
{
  return pyr_before_cf_node((pyr_cf_node *)pyr_list_first(list));
}
pyr_cursor pyr_after_cf_list(pyr_list *list)
{
  return pyr_after_cf_node((pyr_cf_node *)pyr_list_last(list));
}
pyr_cursor pyr_after_impl(pyr_function_impl *impl) { return pyr_after_cf_list(&impl->body); }

// Phis stand together at the head of a block, so the scan can stop at the first instruction of
// another type. Inserting here keeps that grouping intact.
pyr_cursor pyr_after_phis(pyr_block *block)
{
  pyr_instr *last_phi = nullptr;
  pyr_foreach_instr(instr, block) {
    if (instr->type != pyr_instr_type_phi)
      break;
    last_phi = instr;
  }
  return last_phi ? pyr_after_instr(last_phi) : pyr_before_block(block);
}

// ---------------------------------------------------------------------------
// Use rewriting

void pyr_def_rewrite_uses(pyr_def *def, pyr_def *new_def)
{
  pyr_foreach_use_including_if_safe(src, def) {
    pyr_src_unregister(src);
    src->def = new_def;
    pyr_src_register(src);
  }
}

static bool instr_between(pyr_instr *instr, pyr_instr *start, pyr_instr *end)
{
  // Whether instr stands after start and at or before end, in one block.
  if (instr->block != start->block)
    return false;
  // Starts behind start, so start itself is not counted, and tests for instr before end, so end is
  // counted.
  for (pyr_instr *it = pyr_instr_next(start); it; it = pyr_instr_next(it)) {
    if (it == instr)
      return true;
    if (it == end)
      return false;
  }
  return false;
}

// Keeps uses up to and including after, and redirects the rest. With def at position 1, readers at
// 2, 3 and 4, and after at 3, only the reader at 4 changes. Keeping the use in after matters when
// after helps compute new_def from def: redirecting it would make the value depend on itself.
void pyr_def_rewrite_uses_after_instr(pyr_def *def, pyr_def *new_def, pyr_instr *after)
{
  if (def == new_def)
    return;
  pyr_instr *def_instr = pyr_def_instr(def);
  // Nothing can stand between the definition and itself, so each use qualifies and the walk per
  // use can be spared.
  if (after == def_instr) {
    pyr_def_rewrite_uses(def, new_def);
    return;
  }
  pyr_foreach_use_including_if_safe(src, def) {
    // A condition is read at the end of the block before its if, so it is redirected without a
    // position test. A phi at the head of the definition's own block, reached round a loop, isn't
    // found behind the definition and is redirected as well.
    if (!pyr_src_is_if(src)) {
      pyr_instr *user = pyr_src_parent_instr(src);
      if (instr_between(user, def_instr, after))
        continue;
    }
    pyr_src_unregister(src);
    src->def = new_def;
    pyr_src_register(src);
  }
}

// ---------------------------------------------------------------------------
// Component masks

uint32_t pyr_alu_instr_src_read_mask(const pyr_alu_instr *alu, unsigned src)
{
  // A size of 0 means that the opcode works per component, so it reads as many as it produces.
  unsigned n = pyr_op_infos[alu->op].input_sizes[src];
  if (!n)
    n = alu->def.num_components;
  uint32_t mask = 0;
  // Collects source components, not result components. A result of three components with swizzle
  // 2, 0, 2 reads components 0 and 2, giving 0b101; repeats set the same bit again.
  for (unsigned c = 0; c < n; c++)
    mask |= 1u << alu->src[src].swizzle[c];
  return mask;
}

static bool intrinsic_is_store_deref(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_store_deref || op == pyr_intrinsic_store_deref_block_intel;
}

// Gives a mask over the components of the source's definition. The source must belong to an
// instruction; pyr_def_components_read deals with if conditions itself. Where nothing narrower is
// known, it answers with the full mask, which is the cautious choice.
uint32_t pyr_src_components_read(const pyr_src *src)
{
  pyr_instr *user = pyr_src_parent_instr(src);
  uint32_t all = pyr_component_mask(src->def->num_components);
  if (user->type == pyr_instr_type_alu) {
    auto *alu = pyr_instr_as_alu(user);
    // The subtraction recovers the operand number and works because src is the first member of
    // pyr_alu_src.
    unsigned index = unsigned((const pyr_alu_src *)src - alu->src);
    return pyr_alu_instr_src_read_mask(alu, index);
  }
  if (user->type == pyr_instr_type_intrinsic) {
    auto *intr = pyr_instr_as_intrinsic(user);
    if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_WRITE_MASK)) {
      // The dereferenced stores take the address as source 0 and the data as source 1. Other
      // intrinsics with a write mask have the data first.
      unsigned data = intrinsic_is_store_deref(intr->intrinsic) ? 1 : 0;
      if (src->def == intr->src[data].def)
        return uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
    }
  }
  return all;
}

// Joins the reads of each use; a definition without uses yields 0. An if condition is a single
// component, hence bit 0. The walk stops early once the mask is full, as more uses can't add to
// it.
uint32_t pyr_def_components_read(const pyr_def *def)
{
  uint32_t all = pyr_component_mask(def->num_components);
  uint32_t mask = 0;
  for (pyr_use_link *l = def->uses.next; l != &def->uses; l = l->next) {
    pyr_src *src = pyr_src_from_use_link(l);
    if (pyr_src_is_if(src))
      mask |= 1;
    else
      mask |= pyr_src_components_read(src);
    if ((mask & all) == all)
      return all;
  }
  return mask;
}

// Tells whether the selected components can be expressed exactly in the new bit size.
// pyr_component_mask_reinterpret does the conversion and doesn't repeat this test, so ask here
// first.
bool pyr_component_mask_can_reinterpret(uint32_t mask, unsigned old_bit_size,
                                        unsigned new_bit_size)
{
  if (old_bit_size == new_bit_size)
    return true;
  if (old_bit_size == 1 || new_bit_size == 1)
    return false;
  if (new_bit_size < old_bit_size) {
    // The highest selected component must still fit in 16 after splitting. From 64 to 32 bits, 8
    // components become 16 and pass, while 9 become 18 and fail. A zero mask is handled apart
    // because __builtin_clz(0) is undefined.
    unsigned highest = mask ? 32 - __builtin_clz(mask) : 0;
    return (old_bit_size / new_bit_size) * highest <= 16;
  }
  unsigned bit = 0;
  // When widening, each run of set bits must begin and end on a boundary of the new size. From 16
  // to 32 bits, 0b1100 starts at bit 32 and spans 32 bits, which fits; 0b0110 starts at bit 16 and
  // is refused.
  while (bit < 32) {
    if (!(mask & (1u << bit))) {
      bit++;
      continue;
    }
    unsigned start = bit;
    // The bound comes first because shifting a 32-bit value by 32 is undefined.
    while (bit < 32 && (mask & (1u << bit)))
      bit++;
    unsigned len = bit - start;
    if ((start * old_bit_size) % new_bit_size || (len * old_bit_size) % new_bit_size)
      return false;
  }
  return true;
}

// Converts run by run. From 64 to 32 bits, 0b10 has start 1 and length 1, which become 2 and 2,
// giving 0b1100. From 16 to 32 bits, 0b1100 becomes 0b10.
uint32_t pyr_component_mask_reinterpret(uint32_t mask, unsigned old_bit_size,
                                        unsigned new_bit_size)
{
  if (old_bit_size == new_bit_size)
    return mask;
  uint32_t out = 0;
  unsigned bit = 0;
  while (bit < 32) {
    if (!(mask & (1u << bit))) {
      bit++;
      continue;
    }
    unsigned start = bit;
    while (bit < 32 && (mask & (1u << bit)))
      bit++;
    unsigned n = bit - start;
    // Both divisions round down, so a run that doesn't fill whole new components would lose bits:
    // from 16 to 32 bits, 0b0001 has length 16 / 32 = 0 and vanishes.
    unsigned s = start * old_bit_size / new_bit_size;
    unsigned len = n * old_bit_size / new_bit_size;
    for (unsigned i = s; i < s + len && i < 32; i++)
      out |= 1u << i;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Constants

const pyr_const_value *pyr_src_as_const_value(pyr_src src)
{
  pyr_instr *instr = pyr_def_instr(src.def);
  if (instr->type != pyr_instr_type_load_const)
    return nullptr;
  return pyr_instr_as_load_const(instr)->value;
}

// pyr_const_value_for_float and pyr_const_value_as_float live with constant
// evaluation, which owns the correctly rounded double-to-half conversion.

uint64_t pyr_const_value_as_uint(pyr_const_value v, unsigned bit_size)
{
  switch (bit_size) {
  case 1: return v.b ? 1 : 0;
  case 8: return v.u8;
  case 16: return v.u16;
  case 32: return v.u32;
  default: return v.u64;
  }
}

// Sign-extends, where pyr_const_value_as_uint zero-extends: the 8-bit pattern 0xFF gives -1 here
// and 255 there. A one-bit true is likewise -1 here, its single bit being the sign.
int64_t pyr_const_value_as_int(pyr_const_value v, unsigned bit_size)
{
  switch (bit_size) {
  case 1: return v.b ? -1 : 0;
  case 8: return v.i8;
  case 16: return v.i16;
  case 32: return v.i32;
  default: return v.i64;
  }
}

pyr_const_value pyr_const_value_for_uint(uint64_t x, unsigned bit_size)
{
  pyr_const_value v = {};
  switch (bit_size) {
  // A test, not a truncation: 2 becomes true although its lowest bit is clear. The wider cases
  // keep the low bits, so 0x1FF at 8 bits becomes 0xFF.
  case 1: v.b = x != 0; break;
  case 8: v.u8 = uint8_t(x); break;
  case 16: v.u16 = uint16_t(x); break;
  case 32: v.u32 = uint32_t(x); break;
  default: v.u64 = x; break;
  }
  return v;
}

// Proves uniformity from the expression alone; false means unproven, not divergent. Phis and
// undefined values fall to the default, which also ends the recursion in loops, since a cycle of
// values passes through a phi.
bool pyr_src_is_always_uniform(pyr_src src)
{
  pyr_instr *instr = pyr_def_instr(src.def);
  switch (instr->type) {
  case pyr_instr_type_load_const:
    return true;
  case pyr_instr_type_intrinsic: {
    auto *intr = pyr_instr_as_intrinsic(instr);
    // Push constants and uniforms are the same for every invocation only
    // where they are read at the same offset.
    if (intr->intrinsic == pyr_intrinsic_load_push_constant || intr->intrinsic == pyr_intrinsic_load_uniform)
      return pyr_src_is_always_uniform(intr->src[0]);
    if (intr->intrinsic == pyr_intrinsic_load_deref) {
      // The modes must be exactly push constants; a pointer that might also refer to another kind
      // of memory is refused.
      pyr_instr *d = pyr_def_instr(intr->src[0].def);
      if (d->type != pyr_instr_type_deref || pyr_instr_as_deref(d)->modes != pyr_var_mem_push_const)
        return false;
      // Climbs from the accessed element to the variable. An array index on the way must itself be
      // uniform, while a struct step has a fixed index and needs no test. A chain that leaves
      // derefs before reaching a variable is refused.
      for (pyr_deref_instr *e = pyr_instr_as_deref(d); e->deref_type != pyr_deref_type_var;) {
        if ((e->deref_type == pyr_deref_type_array || e->deref_type == pyr_deref_type_ptr_as_array) &&
            !pyr_src_is_always_uniform(e->arr.index))
          return false;
        pyr_instr *parent = pyr_def_instr(e->parent.def);
        if (parent->type != pyr_instr_type_deref)
          return false;
        e = pyr_instr_as_deref(parent);
      }
      return true;
    }
    return false;
  }
  case pyr_instr_type_alu: {
    auto *alu = pyr_instr_as_alu(instr);
    // An operation on uniform operands gives a uniform result, so one unproven operand is enough
    // to refuse.
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      if (!pyr_src_is_always_uniform(alu->src[i].src))
        return false;
    return true;
  }
  default:
    return false;
  }
}

// Returns the block in which the value has to be available for this use, which isn't always the
// block holding the user.
pyr_block *pyr_src_get_block(const pyr_src *src)
{
  if (pyr_src_is_if(src)) {
    struct pyr_if *nif = pyr_src_parent_if(src);
    // The condition is read at the end of the block in front of the if.
    return pyr_cf_node_as_block(pyr_cf_node_prev(&nif->cf_node));
  }
  pyr_instr *instr = pyr_src_parent_instr(src);
  if (instr->type == pyr_instr_type_phi) {
    // A phi reads its operand on the edge from the predecessor, so the value must reach that
    // block. The pointer arithmetic recovers the phi source that holds src.
    const pyr_phi_src *ps = (const pyr_phi_src *)((const char *)src - offsetof(pyr_phi_src, src));
    return ps->pred;
  }
  return instr->block;
}

pyr_scalar pyr_scalar_chase_movs(pyr_scalar s)
{
  for (;;) {
    pyr_instr *instr = pyr_def_instr(s.def);
    if (instr->type != pyr_instr_type_alu)
      return s;
    auto *alu = pyr_instr_as_alu(instr);
    if (alu->op == pyr_op_mov) {
      // A mov has one source, whose swizzle maps the component. A vec has one source per
      // component, each reading through swizzle[0]: if component 1 is built from b with swizzle 2,
      // the scalar becomes component 2 of b.
      s = {alu->src[0].src.def, alu->src[0].swizzle[s.comp]};
    } else if (pyr_op_is_vec(alu->op)) {
      s = {alu->src[s.comp].src.def, alu->src[s.comp].swizzle[0]};
    } else {
      return s;
    }
  }
}

// ---------------------------------------------------------------------------
// ALU sources

void pyr_alu_src_copy(pyr_alu_src *dst, const pyr_alu_src *src)
{
  // A fresh source is made from the definition instead of copying the struct, whose links in the
  // use list belong to the original.
  dst->src = pyr_src_for_ssa(src->src.def);
  memcpy(dst->swizzle, src->swizzle, sizeof(dst->swizzle));
}

// Trivial means that the operand passes the definition through unchanged: same width, components
// in order. A three-component read of a four-component value fails even with swizzle 0, 1, 2.
bool pyr_alu_src_is_trivial_ssa(const pyr_alu_src *src, unsigned n)
{
  if (src->src.def->num_components != n)
    return false;
  for (unsigned c = 0; c < n; c++)
    if (src->swizzle[c] != c)
      return false;
  return true;
}

unsigned pyr_ssa_alu_instr_src_components(const pyr_alu_instr *alu, unsigned src)
{
  unsigned n = pyr_op_infos[alu->op].input_sizes[src];
  return n ? n : alu->def.num_components;
}

bool pyr_alu_has_trivial_src(const pyr_alu_instr *alu, unsigned src)
{
  return pyr_alu_src_is_trivial_ssa(&alu->src[src], pyr_ssa_alu_instr_src_components(alu, src));
}

// ---------------------------------------------------------------------------
// Structured walks

pyr_block *pyr_cf_node_cf_tree_first(pyr_cf_node *node)
{
  switch (node->type) {
  case pyr_cf_node_block:
    return pyr_cf_node_as_block(node);
  case pyr_cf_node_if:
    return pyr_if_first_then_block(pyr_cf_node_as_if(node));
  case pyr_cf_node_loop:
    return pyr_loop_first_block(pyr_cf_node_as_loop(node));
  case pyr_cf_node_function:
    return pyr_start_block(pyr_cf_node_as_function(node));
  }
  return nullptr;
}

// The last block in source order. For a loop this lies in the continue construct when there is
// one, matching the order of pyr_block_cf_tree_next.
pyr_block *pyr_cf_node_cf_tree_last(pyr_cf_node *node)
{
  switch (node->type) {
  case pyr_cf_node_block:
    return pyr_cf_node_as_block(node);
  case pyr_cf_node_if:
    return pyr_if_last_else_block(pyr_cf_node_as_if(node));
  case pyr_cf_node_loop: {
    pyr_loop *loop = pyr_cf_node_as_loop(node);
    return pyr_loop_has_continue_construct(loop) ? pyr_loop_last_continue_block(loop)
                                                 : pyr_loop_last_block(loop);
  }
  case pyr_cf_node_function:
    return pyr_impl_last_block(pyr_cf_node_as_function(node));
  }
  return nullptr;
}

// Steps in source order: then part, else part, block after the if; or loop body, continue
// construct, block after the loop. Returns null past the last block of the function, and accepts
// null so that steps can be chained.
pyr_block *pyr_block_cf_tree_next(pyr_block *block)
{
  if (!block)
    return nullptr;
  pyr_cf_node *node = &block->cf_node;
  if (pyr_cf_node *next = pyr_cf_node_next(node))
    return pyr_cf_node_cf_tree_first(next);
  // No sibling follows, so the block ends its list and the parent decides where to go.
  pyr_cf_node *parent = node->parent;
  if (!parent)
    return nullptr;
  switch (parent->type) {
  case pyr_cf_node_if: {
    struct pyr_if *nif = pyr_cf_node_as_if(parent);
    // Only the end of the then part leads to the else part; the end of the else part leaves the
    // if.
    if (block == pyr_if_last_then_block(nif))
      return pyr_if_first_else_block(nif);
    return pyr_cf_node_as_block(pyr_cf_node_next(parent));
  }
  case pyr_cf_node_loop: {
    pyr_loop *loop = pyr_cf_node_as_loop(parent);
    if (block == pyr_loop_last_block(loop) && pyr_loop_has_continue_construct(loop))
      return pyr_loop_first_continue_block(loop);
    return pyr_cf_node_as_block(pyr_cf_node_next(parent));
  }
  default:
    return nullptr;
  }
}

// The mirror image of pyr_block_cf_tree_next: the two must agree on the order, or forward and
// backward walks would visit different sequences.
pyr_block *pyr_block_cf_tree_prev(pyr_block *block)
{
  if (!block)
    return nullptr;
  pyr_cf_node *node = &block->cf_node;
  if (pyr_cf_node *prev = pyr_cf_node_prev(node))
    return pyr_cf_node_cf_tree_last(prev);
  pyr_cf_node *parent = node->parent;
  if (!parent)
    return nullptr;
  switch (parent->type) {
  case pyr_cf_node_if: {
    struct pyr_if *nif = pyr_cf_node_as_if(parent);
    if (block == pyr_if_first_else_block(nif))
      return pyr_if_last_then_block(nif);
    return pyr_cf_node_as_block(pyr_cf_node_prev(parent));
  }
  case pyr_cf_node_loop: {
    pyr_loop *loop = pyr_cf_node_as_loop(parent);
    if (pyr_loop_has_continue_construct(loop) && block == pyr_loop_first_continue_block(loop))
      return pyr_loop_last_block(loop);
    return pyr_cf_node_as_block(pyr_cf_node_prev(parent));
  }
  default:
    return nullptr;
  }
}

// Steps past the whole node, where pyr_block_cf_tree_next would go inside a following if or loop.
// An if or loop is followed by a block, so the cast holds.
pyr_block *pyr_cf_node_cf_tree_next(pyr_cf_node *node)
{
  if (node->type == pyr_cf_node_block)
    return pyr_block_cf_tree_next(pyr_cf_node_as_block(node));
  if (node->type == pyr_cf_node_function)
    return nullptr;
  return pyr_cf_node_as_block(pyr_cf_node_next(node));
}

pyr_block *pyr_cf_node_cf_tree_prev(pyr_cf_node *node)
{
  if (node->type == pyr_cf_node_block)
    return pyr_block_cf_tree_prev(pyr_cf_node_as_block(node));
  if (node->type == pyr_cf_node_function)
    return nullptr;
  return pyr_cf_node_as_block(pyr_cf_node_prev(node));
}

struct pyr_if *pyr_block_get_following_if(pyr_block *block)
{
  pyr_cf_node *next = pyr_cf_node_next(&block->cf_node);
  return next && next->type == pyr_cf_node_if ? pyr_cf_node_as_if(next) : nullptr;
}

pyr_loop *pyr_block_get_following_loop(pyr_block *block)
{
  pyr_cf_node *next = pyr_cf_node_next(&block->cf_node);
  return next && next->type == pyr_cf_node_loop ? pyr_cf_node_as_loop(next) : nullptr;
}

pyr_block *pyr_unstructured_start_block(pyr_function_impl *impl) { return pyr_start_block(impl); }

// In a flat body this follows the sibling blocks and stops at the function's end. When an if or
// loop follows, or the block ends a nested list, it hands over to the structured walk, so
// structured bodies work too.
pyr_block *pyr_block_unstructured_next(pyr_block *block)
{
  pyr_cf_node *next = pyr_cf_node_next(&block->cf_node);
  if (next) {
    if (next->type == pyr_cf_node_block)
      return pyr_cf_node_as_block(next);
    return pyr_block_cf_tree_next(block);
  }
  if (!block->cf_node.parent || block->cf_node.parent->type == pyr_cf_node_function)
    return nullptr;
  return pyr_block_cf_tree_next(block);
}

// Copies the predecessors and orders them by index, so the result doesn't depend on how the block
// stores them. The indices must be current; call pyr_index_blocks beforehand. The array belongs to
// mem_ctx and has room for one entry even if there are no predecessors.
pyr_block **pyr_block_get_predecessors_sorted(const pyr_block *block, void *mem_ctx)
{
  unsigned n = pyr_block_num_preds(block);
  auto **preds = ralloc_array(mem_ctx, pyr_block *, n ? n : 1);
  memcpy(preds, pyr_block_preds_begin(block), n * sizeof(pyr_block *));
  std::sort(preds, preds + n, [](const pyr_block *a, const pyr_block *b) { return a->index < b->index; });
  return preds;
}

// ---------------------------------------------------------------------------
// Numbering

void pyr_index_blocks(pyr_function_impl *impl)
{
  if (impl->valid_metadata & pyr_metadata_block_index)
    return;
  unsigned index = 0;
  pyr_foreach_block(block, impl) block->index = index++;
  // The end block gets the number after the last ordinary block but isn't included in num_blocks.
  impl->end_block->index = index;
  impl->num_blocks = index;
}

void pyr_index_ssa_defs(pyr_function_impl *impl)
{
  unsigned index = 0;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (pyr_def *def = pyr_instr_def(instr))
        def->index = index++;
    }
  }
  impl->ssa_alloc = index;
  // Liveness refers to definitions by number, so results made under the old numbering no longer
  // apply.
  impl->valid_metadata &= ~pyr_metadata_live_defs;
}

// Each block takes a number before and after its instructions, so its boundaries can be compared
// with instruction positions. A first block with two instructions gets start 0, instructions 1 and
// 2, and end 3; the next starts at 4. Even an empty block uses two numbers.
unsigned pyr_index_instrs(pyr_function_impl *impl)
{
  unsigned index = 0;
  pyr_foreach_block(block, impl) {
    block->start_ip = index++;
    pyr_foreach_instr(instr, block) instr->index = index++;
    block->end_ip = index++;
  }
  return index;
}

unsigned pyr_shader_instr_count(const pyr_shader *shader)
{
  unsigned n = 0;
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) n++;
    }
  }
  return n;
}

void pyr_shader_clear_pass_flags(pyr_shader *shader)
{
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) instr->pass_flags = 0;
    }
  }
}

// Numbers the variables whose mode is in the mask, from 0 without gaps. Others keep whatever index
// they had, so the index is meaningful just for the modes last asked for.
unsigned pyr_shader_index_vars(pyr_shader *shader, uint32_t modes)
{
  unsigned count = 0;
  pyr_foreach_shader_variable(var, shader) {
    if (var->data.mode & modes)
      var->index = count++;
  }
  return count;
}

unsigned pyr_function_impl_index_vars(pyr_function_impl *impl)
{
  unsigned count = 0;
  pyr_foreach_variable(var, &impl->locals) var->index = count++;
  return count;
}

namespace {

// Whether the deref optimization may rewrite at this deref (not a variable's):
// a pointer-as-array; a step whose modes are not its parent's; a cast of a
// deref or of an undefined value, or one an ALU reads. A cast of anything
// else (a descriptor, an address) read by derefs, loads and stores alone has
// nothing for it.
bool deref_may_rewrite(pyr_deref_instr *d)
{
  if (d->deref_type == pyr_deref_type_ptr_as_array)
    return true;
  const pyr_instr *parent = pyr_def_instr(d->parent.def);
  // Array and struct steps normally carry their parent's modes. A difference means that the
  // parent's modes have changed since, and may be passed on.
  if (d->deref_type != pyr_deref_type_cast)
    return parent->type == pyr_instr_type_deref && pyr_instr_as_deref(parent)->modes != d->modes;
  if (parent->type == pyr_instr_type_deref || parent->type == pyr_instr_type_undef)
    return true;
  pyr_foreach_use_including_if(use, &d->def) {
    // An if condition has no parent instruction, hence the null test.
    const pyr_instr *user = pyr_src_parent_instr(use);
    if (user && user->type == pyr_instr_type_alu)
      return true;
  }
  return false;
}

// The opcodes that read their first source as a vector whatever their own
// width, as census bits.
struct census_vector_inputs {
  uint64_t ops[pyr_census::op_words] = {};
  census_vector_inputs()
  {
    for (unsigned op = 0; op < pyr_num_opcodes; op++)
      if (pyr_op_infos[op].input_sizes[0] > 1)
        ops[op / 64] |= uint64_t(1) << (op % 64);
  }
};

} // namespace

pyr_census pyr_take_census(pyr_shader *shader)
{
  // Built on the first call and shared afterwards, as it depends on the opcode table alone.
  static const census_vector_inputs vector_inputs;
  // Kept in locals through the walk, which no store then reloads.
  uint64_t alu_ops[pyr_census::op_words] = {}, vector_ops[pyr_census::op_words] = {};
  uint64_t intrinsics[pyr_census::intrinsic_words] = {};
  bool deref_rewrite = false;
  uint32_t types = 0; // 1 << type of each instruction met
  unsigned bit_sizes = 0;
  bool control_flow = false;
  // All but these have their value right after the instruction.
  constexpr uint32_t defless = 1u << pyr_instr_type_call | 1u << pyr_instr_type_jump |
                               1u << pyr_instr_type_cmat_call;
  pyr_foreach_function_impl(impl, shader) {
    // A body that is one block has the same first and last node. An if or a loop brings further
    // nodes.
    control_flow |= pyr_list_first(&impl->body) != pyr_list_last(&impl->body);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        const unsigned t = instr->type;
        // Formed for each instruction but read only where a result is known to be there; the tests
        // on defless and has_dest below guard that.
        const pyr_def *def = (const pyr_def *)(instr + 1);
        if (t == pyr_instr_type_alu) {
          // An opcode's bit sits in word op / 64 at position op % 64, so opcode 70 is bit 6 of
          // word 1.
          const pyr_op op = pyr_instr_as_alu(instr)->op;
          const uint64_t bit = uint64_t(1) << (op % 64);
          alu_ops[op / 64] |= bit;
          if (def->num_components > 1)
            vector_ops[op / 64] |= bit;
          // Bit sizes are powers of two from 1 to 64, so joining them gives a set: a shader with
          // 1-bit and 32-bit values yields 33. The full set stays below 128 and fits the uint8_t
          // at the end.
          bit_sizes |= def->bit_size;
          // ALU instructions leave here, so types doesn't record them; alu_ops already tells
          // whether there are any.
          continue;
        }
        types |= 1u << t;
        if (t == pyr_instr_type_intrinsic) {
          const unsigned op = pyr_instr_as_intrinsic(instr)->intrinsic;
          intrinsics[op / 64] |= uint64_t(1) << (op % 64);
          if (pyr_intrinsic_infos[op].has_dest)
            bit_sizes |= def->bit_size;
          continue;
        }
        // One rewritable deref settles the question, and later ones skip the test. Variable derefs
        // are kept out because deref_may_rewrite reads the parent, which they don't have.
        if (t == pyr_instr_type_deref && !deref_rewrite) {
          pyr_deref_instr *d = pyr_instr_as_deref(instr);
          if (d->deref_type != pyr_deref_type_var)
            deref_rewrite = deref_may_rewrite(d);
        }
        if (!(defless >> t & 1))
          bit_sizes |= def->bit_size;
      }
    }
  }
  // An opcode that reads a vector is a vector operation at any width.
  for (unsigned w = 0; w < pyr_census::op_words; w++)
    vector_ops[w] |= alu_ops[w] & vector_inputs.ops[w];
  pyr_census c;
  memcpy(c.alu_ops, alu_ops, sizeof(alu_ops));
  memcpy(c.vector_ops, vector_ops, sizeof(vector_ops));
  memcpy(c.intrinsics, intrinsics, sizeof(intrinsics));
  c.deref_rewrite = deref_rewrite;
  c.control_flow = control_flow;
  c.deref = types >> pyr_instr_type_deref & 1;
  c.undef = types >> pyr_instr_type_undef & 1;
  c.jump = types >> pyr_instr_type_jump & 1;
  c.bit_sizes = uint8_t(bit_sizes);
  return c;
}
