/* Back-end IR: construction, editing, queries and operand legality. */
#include "zelphi/qsc/qsc.h"

#include <string.h>

#include "util/ralloc.h"
#include "util/set.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_assert.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"

/* ------------------------------------------------------------------------ */
/* Types                                                                    */

static const struct {
   // Rows are looked up by type value, so their order has to follow the numbering of the QSC_TYPE_
   // constants.
   const char *name;
   unsigned bits;
   // The same numeric class at 32 bits and at its narrow size. The two mappings are not inverses
   // for 8-bit types: U8 widens to U32, and U32 narrows to U16, not back to U8.
   uint32_t full, half;
} qsc_types[QSC_TYPE_COUNT] = {
   {"f16", 16, QSC_TYPE_F32, QSC_TYPE_F16}, {"f32", 32, QSC_TYPE_F32, QSC_TYPE_F16},
   {"u16", 16, QSC_TYPE_U32, QSC_TYPE_U16}, {"u32", 32, QSC_TYPE_U32, QSC_TYPE_U16},
   {"s16", 16, QSC_TYPE_S32, QSC_TYPE_S16}, {"s32", 32, QSC_TYPE_S32, QSC_TYPE_S16},
   {"u8", 8, QSC_TYPE_U32, QSC_TYPE_U8},    {"u8_32", 32, QSC_TYPE_U32, QSC_TYPE_U16},
};

unsigned qsc_type_size(uint32_t type)
{
   qsc_assert(type < QSC_TYPE_COUNT);
   // An out-of-range type gives 0 bits; the test also keeps the lookup inside the table if
   // execution goes on past the assertion.
   return type < QSC_TYPE_COUNT ? qsc_types[type].bits : 0;
}

// An unknown type maps to ~0u, which is itself out of range, so a chain of conversions keeps
// returning ~0u.
uint32_t qsc_full_type(uint32_t type) { return type < QSC_TYPE_COUNT ? qsc_types[type].full : ~0u; }
uint32_t qsc_half_type(uint32_t type) { return type < QSC_TYPE_COUNT ? qsc_types[type].half : ~0u; }

// U8 is not counted here, while qsc_MOV goes by bit size and gives 8-bit types a half destination;
// the two tests are not interchangeable.
bool qsc_type_is_half(uint32_t type)
{
   return type == QSC_TYPE_F16 || type == QSC_TYPE_U16 || type == QSC_TYPE_S16;
}

const char *qsc_type_name(uint32_t type) { return type < QSC_TYPE_COUNT ? qsc_types[type].name : "??"; }

/* ------------------------------------------------------------------------ */
/* Small helpers                                                            */

void *qsc_array_grow(void *ctx, void *items, uint32_t *capacity, size_t elem_size)
{
   // Capacity doubles with a floor of 16: 0 becomes 16, then 32, then 64. The floor is also what
   // lets an empty array start growing.
   uint32_t sz = *capacity * 2;
   if (sz < 18)
      sz = 16;
   *capacity = sz;
   // The block may move, so the caller has to store the returned pointer. ralloc expects one array
   // to be grown under the same context each time; in this code deps grow under the IR and preds
   // under their block.
   return reralloc_size(ctx, items, (size_t)sz * elem_size);
}

static struct qsc_ir *instr_ir(const struct qsc_instr *instr) { return instr->block->ir; }

// Hands out the registers that instr_alloc reserved behind the newest instruction, then falls back
// to the arena. Both sources are zeroed memory, which is why callers set only the fields that
// differ from zero. Registers are not freed one by one; they go with the arena.
static inline struct qsc_reg *reg_alloc(struct qsc_ir *ir)
{
   if (ir->reg_pool_left) {
      ir->reg_pool_left--;
      return ir->reg_pool++;
   }
   return (struct qsc_reg *)linear_zalloc_child(ir->instr_arena, sizeof(struct qsc_reg));
}

static inline struct qsc_instr *instr_of(struct qsc_list *n) { return qsc_container_of(n, struct qsc_instr, node); }

// One-based position of the highest set bit, so 0xf gives 4 and 0x5 gives 3. Zero is handled apart
// because __builtin_clz(0) is undefined.
static unsigned last_bit(unsigned v) { return v ? 32 - __builtin_clz(v) : 0; }

// The properties a source takes over from the value it reads, so that both ends of an SSA link
// agree on register size and file.
static const uint32_t size_flags = QSC_REG_HALF | QSC_REG_SHARED;

// qsc_block_get_terminator applies this to the last instruction of a block, so a new block-ending
// opcode has to be listed here before the insertion helpers will stay ahead of it.
bool qsc_opc_is_terminator(uint32_t opc)
{
   switch (opc) {
   case OPC_JUMP: case OPC_GETONE: case OPC_SHPS: case OPC_SHPE: case OPC_GETLAST:
   case OPC_PREDT: case OPC_PREDF: case OPC_BR: case OPC_BRAO: case OPC_BRAA:
   case OPC_BANY: case OPC_BALL:
      return true;
   default:
      return false;
   }
}

// STC is not in this set, although it writes the constant file; cat6_immed_ok gives it a rule of
// its own.
bool is_store(uint32_t opc)
{
   switch (opc) {
   case OPC_STG: case OPC_STL: case OPC_STP: case OPC_G2L: case OPC_L2G:
   case OPC_STLW: case OPC_STGB: case OPC_STIB: case OPC_STG_A:
      return true;
   default:
      return false;
   }
}

/* ------------------------------------------------------------------------ */
/* IR and blocks                                                            */

struct qsc_ir *qsc_create(struct qsc_compiler *compiler, struct qsc_shader_variant *variant)
{
   // The IR is a ralloc child of the variant and is freed with it at the latest. With a null
   // variant it has no parent and lives until qsc_destroy.
   struct qsc_ir *ir = (struct qsc_ir *)rzalloc_size(variant, sizeof(*ir));
   if (!ir)
      return NULL;
   ir->compiler = compiler;
   ir->type = variant ? variant->stage : 0;
   /* A large shader's instructions and registers fill hundreds of
    * kilobytes: growing buffers take a few blocks for them. */
   const linear_opts arena = {.min_buffer_size = 0, .max_buffer_size = 64 * 1024};
   // The arena hangs off the IR, so instructions and registers need no release of their own.
   ir->instr_arena = linear_context_with_opts(ir, &arena);
   // Without an arena no instruction could be built, so the half-made IR is released and the
   // caller sees the same NULL as for a failed first allocation.
   if (!ir->instr_arena) {
      ralloc_free(ir);
      return NULL;
   }
   qsc_list_init(&ir->blocks);
   qsc_list_init(&ir->arrays);
   return ir;
}

// One call is enough: blocks, the instruction arena and the arrays grown under the IR or its
// blocks are all descendants in the ralloc tree.
void qsc_destroy(struct qsc_ir *ir) { ralloc_free(ir); }

struct qsc_block *qsc_block_create(struct qsc_ir *ir)
{
   // The new block is not yet on ir->blocks; the caller links its node where the block belongs in
   // program order. Zeroed memory leaves it with no predecessors, successors or kept instructions.
   struct qsc_block *block = (struct qsc_block *)rzalloc_size(ir, sizeof(*block));
   block->ir = ir;
   qsc_list_init(&block->node);
   qsc_list_init(&block->instr_list);
   return block;
}

void qsc_block_add_predecessor(struct qsc_block *block, struct qsc_block *pred)
{
   // Duplicates are not filtered: adding the same predecessor twice makes two entries, and each
   // removal takes out one.
   qsc_array_append(block, block->preds, pred);
}

void qsc_block_remove_predecessor(struct qsc_block *block, struct qsc_block *pred)
{
   for (uint32_t i = 0; i < block->preds_count; i++) {
      if (block->preds[i] == pred) {
         // The last entry fills the hole, so order is not kept: removing a from {a, b, c} leaves
         // {c, b}. Indices obtained from qsc_block_get_pred_index before the removal are stale
         // after it.
         block->preds[i] = block->preds[--block->preds_count];
         return;
      }
   }
}

unsigned qsc_block_get_pred_index(struct qsc_block *block, struct qsc_block *pred)
{
   for (uint32_t i = 0; i < block->preds_count; i++)
      if (block->preds[i] == pred)
         return i;
   // A block that is not a predecessor yields the count, one past the last valid index; callers
   // have to test for it before indexing.
   return block->preds_count;
}

// Physical edges are stored at both ends and apart from preds and succs, so a change to the
// logical graph does not update them.
void qsc_block_link_physical(struct qsc_block *pred, struct qsc_block *succ)
{
   qsc_array_append(pred, pred->physical_succs, succ);
   qsc_array_append(succ, succ->physical_preds, pred);
}

static struct qsc_instr *block_last(struct qsc_block *block)
{
   // The list is circular through its head. In an empty list prev is the head itself, which must
   // not be converted into an instruction.
   return qsc_list_is_empty(&block->instr_list) ? NULL : instr_of(block->instr_list.prev);
}

struct qsc_instr *qsc_block_get_terminator(struct qsc_block *block)
{
   struct qsc_instr *last = block_last(block);
   // Just the final instruction is examined; a terminator opcode anywhere earlier in the block
   // goes unnoticed.
   return last && qsc_opc_is_terminator(last->opc) ? last : NULL;
}

struct qsc_instr *qsc_block_take_terminator(struct qsc_block *block)
{
   // The instruction is unlinked but keeps its block pointer and operands, so the caller can link
   // it again elsewhere; if the block changes, the pointer has to be updated by hand.
   struct qsc_instr *t = qsc_block_get_terminator(block);
   if (t)
      qsc_list_del(&t->node);
   return t;
}

struct qsc_instr *qsc_block_get_last_non_terminator(struct qsc_block *block)
{
   struct qsc_instr *last = block_last(block);
   if (!last || !qsc_opc_is_terminator(last->opc))
      return last;
   // When the terminator stands alone, its prev is the list head and not an instruction, hence
   // NULL. A single trailing terminator is stepped over, not a run of them.
   return last->node.prev == &block->instr_list ? NULL : instr_of(last->node.prev);
}

// Relies on phis leading the block: the walk stops at the first other opcode, so a phi placed
// after it is not found. The result is NULL for a block that does not begin with a phi.
struct qsc_instr *qsc_block_get_last_phi(struct qsc_block *block)
{
   struct qsc_instr *last_phi = NULL;
   qsc_foreach_instr (instr, &block->instr_list) {
      if (instr->opc != OPC_META_PHI)
         break;
      last_phi = instr;
   }
   return last_phi;
}

struct qsc_instr *qsc_block_get_first_instr(struct qsc_block *block)
{
   return qsc_list_is_empty(&block->instr_list) ? NULL : instr_of(block->instr_list.next);
}

// The place to append ordinary code to a block that may already be closed; in an open block it is
// simply the end.
struct qsc_insert_cursor qsc_before_terminator(struct qsc_block *block)
{
   struct qsc_instr *t = qsc_block_get_terminator(block);
   return t ? qsc_before_instr(t) : qsc_after_block(block);
}

/* ------------------------------------------------------------------------ */
/* Instructions                                                             */

[[gnu::always_inline]] static inline void insert_at(struct qsc_instr *instr, struct qsc_insert_cursor cursor)
{
   // The IR is reached through the block pointer, so instr->block must be set before insertion.
   // This function links the node but does not set that field.
   struct qsc_ir *ir = instr_ir(instr);
   // Serials start at 1 and follow the order of insertion calls, not the position in the block, so
   // a later instruction placed in front still has the higher serial.
   instr->serial = ++ir->serial_counter;

   switch (cursor.option) {
   case QSC_CURSOR_BEFORE_BLOCK:
      // Adding after the list head makes the instruction the first of the block.
      qsc_list_add_after(&instr->node, &cursor.block->instr_list);
      break;
   case QSC_CURSOR_AFTER_BLOCK:
      qsc_list_add_tail(&instr->node, &cursor.block->instr_list);
      break;
   case QSC_CURSOR_BEFORE_INSTR:
      // Inserting after the predecessor also works for the first instruction, whose prev is the
      // list head.
      qsc_list_add_after(&instr->node, cursor.instr->node.prev);
      break;
   default:
      qsc_list_add_after(&instr->node, &cursor.instr->node);
      break;
   }

   // Varying fetches are also recorded on the IR as they are inserted. qsc_instr_remove leaves
   // this list alone, so an entry may name an instruction that is no longer in a block.
   if (instr->opc == OPC_BARY_F || instr->opc == OPC_FLAT_B || instr->opc == OPC_LDLV)
      qsc_array_append(ir, ir->varying_fetches, instr);
}

/* The most operands whose registers are reserved with their instruction:
 * enough for ALU instructions; wide ones (phis, parallel copies, ends) take
 * theirs one by one, as a large block zeroed at once costs more than the
 * allocations it saves. */
static constexpr unsigned pooled_regs = 4;

// Makes one zeroed allocation holding the header, the destination pointers, the source pointers
// and, for small instructions, the registers. One destination and two sources with an opcode of
// 128 or more take five pointer slots and three registers. The instruction is not linked into the
// block; insert_at does that.
[[gnu::always_inline]] static inline struct qsc_instr *instr_alloc(struct qsc_block *block, uint32_t opc, unsigned ndst,
                                                                 unsigned nsrc)
{
   struct qsc_ir *ir = block->ir;
   // Counted before the spare source slots are added, so a later array or address source takes its
   // register from the arena unless some of the reserve is still unused.
   const unsigned nregs = ndst + nsrc <= pooled_regs ? ndst + nsrc : 0;
   /* Room for an array's previous-write source and an address source. */
   if (opc >= 128)
      nsrc += 2;
   const size_t head = sizeof(struct qsc_instr) + (size_t)(ndst + nsrc) * sizeof(struct qsc_reg *);
   static_assert(sizeof(struct qsc_instr) % alignof(struct qsc_reg) == 0, "operands follow aligned");
   const size_t size = head + (size_t)nregs * sizeof(struct qsc_reg);
   struct qsc_instr *instr = (struct qsc_instr *)linear_zalloc_child(ir->instr_arena, (uint32_t)size);
   // Both operand arrays live inside this allocation and cannot grow. Creating more than ndst
   // destinations would run into the source slots, so the counts passed in are hard limits.
   instr->dsts = (struct qsc_reg **)(instr + 1);
   instr->srcs = instr->dsts + ndst;
   instr->block = block;
   instr->opc = opc;
   qsc_list_init(&instr->node);
   // The pool now belongs to this instruction and whatever the previous one left unused is
   // dropped. An instruction's operands are therefore best created before the next instruction is
   // allocated; later ones still work but come from the arena.
   ir->reg_pool = (struct qsc_reg *)((char *)instr + head);
   ir->reg_pool_left = nregs;
   return instr;
}

// The cursor is passed by value and does not move: repeated calls with one before-instruction
// cursor keep creation order, while repeated calls with an after-instruction cursor come out
// reversed.
struct qsc_instr *qsc_instr_create_at(struct qsc_insert_cursor cursor, uint32_t opc, unsigned ndst,
                                      unsigned nsrc)
{
   struct qsc_instr *instr = instr_alloc(qsc_cursor_block(cursor), opc, ndst, nsrc);
   insert_at(instr, cursor);
   return instr;
}

struct qsc_instr *qsc_instr_create_at_end(struct qsc_block *block, uint32_t opc, unsigned ndst,
                                          unsigned nsrc)
{
   return qsc_instr_create_at(qsc_after_block(block), opc, ndst, nsrc);
}

[[gnu::always_inline]] static inline struct qsc_instr *build_instr(struct qsc_instr_builder *builder, uint32_t opc,
                                                                 unsigned ndst, unsigned nsrc)
{
   struct qsc_instr *instr = instr_alloc(qsc_cursor_block(builder->cursor), opc, ndst, nsrc);
   insert_at(instr, builder->cursor);
   // Moving the cursor behind the new instruction keeps a sequence in build order: with the cursor
   // before X, building A then B gives A, B, X. An end-of-block cursor already appends in order
   // and is left as it is.
   if (builder->cursor.option != QSC_CURSOR_AFTER_BLOCK)
      builder->cursor = qsc_after_instr(instr);
   return instr;
}

struct qsc_instr *qsc_build_instr(struct qsc_instr_builder *builder, uint32_t opc, unsigned ndst,
                                  unsigned nsrc)
{
   return build_instr(builder, opc, ndst, nsrc);
}

static inline struct qsc_reg *reg_create(struct qsc_instr *instr, unsigned num, unsigned flags)
{
   struct qsc_reg *reg = reg_alloc(instr_ir(instr));
   reg->flags = flags;
   reg->num = (uint16_t)num;
   // A register covers one component until the caller widens the mask.
   reg->wrmask = 1;
   return reg;
}

static inline struct qsc_reg *add_dst(struct qsc_instr *instr, unsigned num, unsigned flags)
{
   struct qsc_reg *reg = reg_create(instr, num, flags);
   // Filled in creation order without a bounds test; the slot has to have been reserved through
   // ndst when the instruction was created.
   instr->dsts[instr->num_dsts++] = reg;
   return reg;
}

static inline struct qsc_reg *add_src(struct qsc_instr *instr, unsigned num, unsigned flags)
{
   struct qsc_reg *reg = reg_create(instr, num, flags);
   // Slots are taken in creation order. Opcodes from 128 up have two more than requested, which
   // qsc_reg_set_last_array and qsc_instr_set_address use.
   instr->srcs[instr->num_srcs++] = reg;
   return reg;
}

struct qsc_reg *qsc_dst_create(struct qsc_instr *instr, unsigned num, unsigned flags)
{
   return add_dst(instr, num, flags);
}

struct qsc_reg *qsc_src_create(struct qsc_instr *instr, unsigned num, unsigned flags)
{
   return add_src(instr, num, flags);
}

void qsc_instr_add_dep(struct qsc_instr *instr, struct qsc_instr *dep)
{
   // Repeated dependencies are ignored. The linear search suits short lists; its cost grows with
   // each dependency already recorded.
   for (uint32_t i = 0; i < instr->deps_count; i++)
      if (instr->deps[i] == dep)
         return;
   struct qsc_ir *ir = instr_ir(instr);
   qsc_array_append(ir, instr->deps, dep);
}

void qsc_instr_remove(struct qsc_instr *instr)
{
   qsc_list_del(&instr->node);
   // Closes the gap in a repeat group, so a-b-c without b becomes a-c. The removed instruction
   // keeps its own links, block pointer and operands.
   if (instr->rpt_prev)
      instr->rpt_prev->rpt_next = instr->rpt_next;
   if (instr->rpt_next)
      instr->rpt_next->rpt_prev = instr->rpt_prev;
}

struct qsc_reg *qsc_reg_clone(struct qsc_ir *ir, const struct qsc_reg *reg)
{
   // A shallow copy: def, tied, array and instr still point where the original's did, so a caller
   // that copies a destination has to set its owner.
   struct qsc_reg *r = reg_alloc(ir);
   *r = *reg;
   return r;
}

struct qsc_instr *qsc_instr_clone(struct qsc_instr *instr)
{
   struct qsc_ir *ir = instr_ir(instr);
   struct qsc_block *block = instr->block;
   // Room is reserved for the operands in use, not for the original's full capacity; the spare
   // source slots come on top for opcodes that have them.
   struct qsc_instr *c = instr_alloc(block, instr->opc, instr->num_dsts, instr->num_srcs);
   // Saved because the structure copy below overwrites them with the original's arrays; without
   // restoring them the clone would write its operands into the original.
   struct qsc_reg **dsts = c->dsts, **srcs = c->srcs;

   *c = *instr;
   c->dsts = dsts;
   c->srcs = srcs;
   // The counts restart at zero and grow as operands are copied, so that null slots can be left
   // out.
   c->num_dsts = c->num_srcs = 0;
   // Use sets and repeat links describe the original's place in the program; the clone starts with
   // none of them.
   c->uses = NULL;
   c->rpt_prev = c->rpt_next = NULL;
   c->address = NULL;
   // The copied node still holds the original's neighbours and must be reset before it is linked.
   qsc_list_init(&c->node);
   // The clone goes to the end of the original's block, ahead of any terminator, and not next to
   // the original. Insertion comes after the structure copy so that the clone ends up with its own
   // serial.
   insert_at(c, qsc_before_terminator(block));

   // The list is rebuilt in fresh storage; sharing the pointer would let a later append through
   // one instruction reallocate the other's array.
   c->deps = NULL;
   c->deps_count = c->deps_sz = 0;
   for (uint32_t i = 0; i < instr->deps_count; i++)
      qsc_array_append(ir, c->deps, instr->deps[i]);

   for (uint32_t i = 0; i < instr->num_dsts; i++) {
      if (!instr->dsts[i])
         continue;
      struct qsc_reg *r = qsc_reg_clone(ir, instr->dsts[i]);
      // Destinations that name their defining instruction must name the clone, or sources reading
      // the copy would be traced back to the original.
      if (r->instr)
         r->instr = c;
      c->dsts[c->num_dsts++] = r;
   }
   for (uint32_t i = 0; i < instr->num_srcs; i++) {
      if (instr->srcs[i])
         c->srcs[c->num_srcs++] = qsc_reg_clone(ir, instr->srcs[i]);
   }

   if (instr->address) {
      // The address is taken to be the last source copied. This holds as long as
      // qsc_instr_set_address runs after the ordinary sources have been added.
      c->address = c->srcs[c->num_srcs - 1];
      const struct qsc_reg *def = c->address->def;
      // The same split as in qsc_instr_set_address: component 0 means the first address register.
      // An address source without a definition is put with that group too.
      if (!def || def->num % 4 == 0)
         qsc_array_append(ir, ir->addr0_readers, c);
      else
         qsc_array_append(ir, ir->addr1_readers, c);
   }
   return c;
}

void qsc_clear_mark(struct qsc_ir *ir)
{
   qsc_foreach_block (block, &ir->blocks)
      qsc_foreach_instr (instr, &block->instr_list)
         instr->flags &= ~QSC_INSTR_MARK;
}

void qsc_validate(struct qsc_ir *ir) { (void)ir; }

/* ------------------------------------------------------------------------ */
/* Repeat groups                                                            */

struct qsc_instr_rpt qsc_instr_create_rpt(struct qsc_instr **instrs, unsigned n)
{
   // Links are written for two or more members; a single instruction is no group, and its links
   // stay as they were.
   for (unsigned i = 0; n >= 2 && i < n; i++) {
      instrs[i]->rpt_prev = i > 0 ? instrs[i - 1] : NULL;
      instrs[i]->rpt_next = i + 1 < n ? instrs[i + 1] : NULL;
   }
   qsc_assert(n <= 4);
   struct qsc_instr_rpt rpt;
   for (unsigned i = 0; i < 4; i++)
      rpt.instrs[i] = i < n ? instrs[i] : NULL;
   rpt.n = n;
   return rpt;
}

// Links alone decide membership, so a group built with one member does not count as repeated.
bool qsc_instr_is_rpt(const struct qsc_instr *instr) { return instr->rpt_prev || instr->rpt_next; }

struct qsc_instr *qsc_instr_prev_rpt(const struct qsc_instr *instr) { return instr->rpt_prev; }

struct qsc_instr *qsc_instr_first_rpt(struct qsc_instr *instr)
{
   // Callers have to check membership first; the assertion rejects an instruction without links.
   qsc_assert(qsc_instr_is_rpt(instr));
   while (instr->rpt_prev)
      instr = instr->rpt_prev;
   return instr;
}

unsigned qsc_instr_rpt_length(const struct qsc_instr *instr)
{
   // Counts from the given instruction to the end of its group, so the second member of three
   // gives 2. Pass the first member to get the full length; a null pointer gives 0.
   unsigned n = 0;
   for (; instr; instr = instr->rpt_next)
      n++;
   return n;
}

/* ------------------------------------------------------------------------ */
/* Registers, address registers and arrays                                  */

struct qsc_reg *qsc_reg_set_last_array(struct qsc_instr *instr, struct qsc_reg *dst,
                                       struct qsc_reg *latest)
{
   // Takes one of the spare source slots. Number, flags, mask and size are copied from the
   // destination so that both operands describe the same stretch of the array.
   struct qsc_reg *src = qsc_src_create(instr, dst->num, dst->flags);
   src->array = dst->array;
   src->wrmask = dst->wrmask;
   src->size = dst->size;
   src->def = latest;
   // The tie is stored in both directions; code that replaces either operand has to renew both
   // pointers.
   src->tied = dst;
   dst->tied = src;
   return src;
}

void qsc_instr_set_address(struct qsc_instr *instr, struct qsc_instr *addr)
{
   // The first address stays: a later call with a different one is ignored, so to change the
   // address the old one must be cleared first.
   if (instr->address)
      return;
   struct qsc_ir *ir = instr_ir(instr);
   // The register number is read now to choose the reader list, so it has to be final before this
   // call. qsc_create_addr1 assigns it before it returns.
   struct qsc_reg *dst = addr->dsts[0];
   struct qsc_reg *src = qsc_src_create(instr, dst->num, dst->flags);
   src->def = dst;
   // The address is an ordinary source as well as being named here, so walks over srcs, such as
   // the use search, see it without a special case.
   instr->address = src;
   if (dst->num % 4 == 0)
      qsc_array_append(ir, ir->addr0_readers, instr);
   else
      qsc_array_append(ir, ir->addr1_readers, instr);
}

struct qsc_instr *qsc_create_addr1(struct qsc_instr_builder *builder, unsigned value)
{
   // The constant passes through a half register first and a second move carries it to the address
   // register, so each call adds two instructions at the cursor.
   struct qsc_instr *immed = create_immed_typed_shared(builder, value, QSC_TYPE_U16);
   struct qsc_instr *mov = qsc_MOV(builder, immed, QSC_TYPE_U16);
   // Overrides the invalid number given to SSA destinations: the result is still an SSA value but
   // is pinned to this register.
   mov->dsts[0]->num = QSC_REGID_A1;
   return mov;
}

struct qsc_array *qsc_lookup_array(struct qsc_ir *ir, unsigned id)
{
   qsc_foreach_array (arr, &ir->arrays)
      if (arr->id == id)
         return arr;
   return NULL;
}

/* ------------------------------------------------------------------------ */
/* Moves, immediates, vectors                                               */

static inline struct qsc_reg *ssa_dst(struct qsc_instr *instr, unsigned flags)
{
   struct qsc_reg *dst = add_dst(instr, QSC_REGID_INVALID, QSC_REG_SSA | flags);
   // The back pointer is what leads from a source through its def to the defining instruction.
   dst->instr = instr;
   return dst;
}

struct qsc_reg *qsc_ssa_dst(struct qsc_instr *instr, unsigned flags) { return ssa_dst(instr, flags); }

/* A source reading value's first destination. */
static inline struct qsc_reg *ssa_src(struct qsc_instr *instr, struct qsc_instr *value, unsigned flags)
{
   // The value must have a destination; instructions without one, such as STC, cannot be read this
   // way.
   struct qsc_reg *def = value->dsts[0];
   struct qsc_reg *src = add_src(instr, QSC_REGID_INVALID, QSC_REG_SSA | flags);
   src->def = def;
   // Copying the mask makes the source read each component the value writes, as with the result of
   // a collect.
   src->wrmask = def->wrmask;
   return src;
}

struct qsc_reg *qsc_ssa_src(struct qsc_instr *instr, struct qsc_instr *value, unsigned flags)
{
   return ssa_src(instr, value, flags);
}

/* An instruction with room for ndst destinations reading srcs (source i with
 * its value's value_flags and flags[i]) and, when ndst, writing one SSA
 * destination of dst_flags: what qsc_build_instr, qsc_ssa_src for each and
 * qsc_ssa_dst make, in one step. */
[[gnu::always_inline]] static inline struct qsc_instr *build_ssa(struct qsc_instr_builder *builder, uint32_t opc,
                                                               unsigned ndst, unsigned nsrc,
                                                               struct qsc_instr *const *srcs, const unsigned *flags,
                                                               unsigned value_flags, unsigned dst_flags)
{
   struct qsc_instr *instr = build_instr(builder, opc, ndst, nsrc);
   /* the registers are the ones just reserved with it, taken at once, or
    * for a wide instruction one zeroed block of its own */
   struct qsc_ir *ir = instr_ir(instr);
   // At most one destination is made, whatever ndst is. Further destination slots stay empty for
   // the caller to fill.
   const unsigned used = nsrc + (ndst ? 1 : 0);
   struct qsc_reg *reg;
   // This has to be the same test as in instr_alloc, since it decides whether the reserve exists.
   // Used never exceeds ndst + nsrc, so the pool cannot run out here.
   if (ndst + nsrc <= pooled_regs) {
      reg = ir->reg_pool;
      ir->reg_pool += used;
      // Any remainder stays for reg_alloc: with two destinations and one source, three registers
      // were reserved, two are used here and one serves the second destination.
      ir->reg_pool_left -= used;
   } else {
      reg = (struct qsc_reg *)linear_zalloc_child(ir->instr_arena, used * (uint32_t)sizeof(struct qsc_reg));
   }
   struct qsc_reg **slots = instr->srcs;
   // After the loop reg points just past the last source, at the register kept for the
   // destination.
   for (unsigned i = 0; i < nsrc; i++, reg++) {
      struct qsc_reg *def = srcs[i]->dsts[0];
      // Value_flags limits what is inherited from the definition; the caller's per-source flags,
      // such as modifiers, are added on top.
      reg->flags = QSC_REG_SSA | (def->flags & value_flags) | (flags ? flags[i] : 0u);
      reg->num = QSC_REGID_INVALID;
      reg->wrmask = def->wrmask;
      reg->def = def;
      slots[i] = reg;
   }
   instr->num_srcs = nsrc;
   if (ndst) {
      reg->flags = QSC_REG_SSA | dst_flags;
      reg->num = QSC_REGID_INVALID;
      reg->wrmask = 1;
      reg->instr = instr;
      instr->dsts[0] = reg;
      instr->num_dsts = 1;
   }
   return instr;
}

[[gnu::always_inline]] static inline struct qsc_instr *build_one(struct qsc_instr_builder *b, uint32_t opc,
                                                               unsigned ndst, unsigned nsrc,
                                                               struct qsc_instr *const *srcs, const unsigned *flags,
                                                               uint32_t shared)
{
   unsigned f = 0;
   if (ndst) {
      // Starts false without sources, so QSC_SHARED_ALL does not make an instruction with nothing
      // to read write a shared register.
      bool all_shared = nsrc > 0;
      for (unsigned i = 0; i < nsrc; i++)
         all_shared &= (srcs[i]->dsts[0]->flags & QSC_REG_SHARED) != 0;
      // The destination is shared either on demand or, for QSC_SHARED_ALL, when each source is;
      // one ordinary source is enough to make the result ordinary.
      if (shared == QSC_SHARED_ALWAYS || (shared == QSC_SHARED_ALL && all_shared))
         f |= QSC_REG_SHARED;
      /* arithmetic writes at its first source's precision */
      const unsigned cat = qsc_opc_cat(opc);
      // Applies to categories 2 to 4. Half precision may come from the value or from the caller's
      // flags for source 0. Other categories get a full destination, which the caller can change
      // through qsc_set_dst_type.
      if (nsrc && cat >= 2 && cat <= 4 &&
          (((srcs[0]->dsts[0]->flags & size_flags) | (flags ? flags[0] : 0u)) & QSC_REG_HALF))
         f |= QSC_REG_HALF;
   }
   return build_ssa(b, opc, ndst, nsrc, srcs, flags, size_flags, f);
}

struct qsc_instr *qsc_build_one(struct qsc_instr_builder *b, uint32_t opc, unsigned ndst, unsigned nsrc,
                                struct qsc_instr *const *srcs, const unsigned *flags, uint32_t shared)
{
   return build_one(b, opc, ndst, nsrc, srcs, flags, shared);
}

/* The members are new, so only the links between them are written. */
struct qsc_instr_rpt qsc_build_rpt(struct qsc_instr_builder *b, uint32_t opc, unsigned n, unsigned nsrc,
                                   const struct qsc_instr_rpt *srcs, const unsigned *flags, uint32_t shared)
{
   qsc_assert(n <= 4);
   struct qsc_instr_rpt r;
   for (unsigned i = 0; i < 4; i++) {
      if (i >= n) {
         r.instrs[i] = NULL;
         continue;
      }
      // Room for three sources per member, so nsrc must not be larger.
      struct qsc_instr *member[3];
      // Member i reads member i of each source group, so these groups need at least n members:
      // with n of 3, the second result reads the second instruction of each.
      for (unsigned s = 0; s < nsrc; s++)
         member[s] = srcs[s].instrs[i];
      struct qsc_instr *instr = build_one(b, opc, 1, nsrc, member, flags, shared);
      // The first member has nothing before it. With n of 1 no link is made, and qsc_instr_is_rpt
      // is false for the result.
      if (i) {
         instr->rpt_prev = r.instrs[i - 1];
         r.instrs[i - 1]->rpt_next = instr;
      }
      r.instrs[i] = instr;
   }
   r.n = n;
   return r;
}

struct qsc_instr *qsc_MOV(struct qsc_instr_builder *builder, struct qsc_instr *src, uint32_t type)
{
   struct qsc_instr *mov = build_instr(builder, OPC_MOV, 1, 1);
   const struct qsc_reg *def = src->dsts[0];
   /* 8- and 16-bit types write half registers */
   ssa_dst(mov, (qsc_type_size(type) <= 16 ? (unsigned)QSC_REG_HALF : 0u) | (def->flags & QSC_REG_SHARED));
   // Reading an array element keeps the array flag and pointer on the source, so the move still
   // refers to that array while its own destination is a plain SSA value.
   if (def->flags & QSC_REG_ARRAY) {
      struct qsc_reg *s = ssa_src(mov, src, QSC_REG_ARRAY | (def->flags & size_flags));
      s->array = def->array;
   } else {
      ssa_src(mov, src, def->flags & size_flags);
   }
   // Equal types make this a copy without conversion; code that wants a conversion changes one of
   // them afterwards.
   mov->cat1.from_type = mov->cat1.to_type = type;
   return mov;
}

struct qsc_instr *create_immed_typed_shared(struct qsc_instr_builder *builder, uint32_t value,
                                            uint32_t type)
{
   // Goes by qsc_type_is_half, so a U8 immediate gets full registers, unlike the result of qsc_MOV
   // with the same type.
   unsigned half = qsc_type_is_half(type) ? (unsigned)QSC_REG_HALF : 0u;
   struct qsc_instr *mov = build_instr(builder, OPC_MOV, 1, 1);
   mov->cat1.from_type = mov->cat1.to_type = type;
   // The destination is an ordinary register, not a shared one; only its size follows the type.
   ssa_dst(mov, half);
   // The bits are stored as given, without narrowing to the type, so the caller passes a pattern
   // that already fits.
   add_src(mov, 0, QSC_REG_IMMED | half)->uim_val = value;
   return mov;
}

// The n lowest bits, limited to 16: 3 gives 0x7, and 16 or more gives 0xffff. The limit also keeps
// the shift count in range for large n.
static uint16_t low_mask(unsigned n) { return n >= 16 ? 0xffff : (uint16_t)((1u << n) - 1); }

struct qsc_instr *qsc_create_collect(struct qsc_instr_builder *builder,
                                     struct qsc_instr *const *values, unsigned n)
{
   if (n == 0)
      return NULL;
   // One value needs no joining and is handed back as it is, so the result may be an existing
   // instruction, or NULL if that entry was null.
   if (n == 1)
      return values[0];

   // The first value present sets size and file for the result and for the empty entries. If all
   // are null the flags stay 0: full and not shared.
   unsigned ref = 0;
   for (unsigned i = 0; i < n; i++) {
      if (values[i]) {
         ref = values[i]->dsts[0]->flags;
         break;
      }
   }

   /* Flatten nested collects into their elements. */
   unsigned count = 0;
   // This pass must count exactly what the pass below stores, since count sizes the array. A
   // two-element collect followed by a scalar gives 3; a null entry still counts as one.
   for (unsigned i = 0; i < n; i++) {
      const struct qsc_instr *v = values[i];
      if (v && v->opc == OPC_META_COLLECT) {
         for (unsigned s = 0; s < v->num_srcs; s++)
            count += v->srcs[s] != NULL;
      } else {
         count++;
      }
   }
   struct qsc_ir *ir = qsc_cursor_block(builder->cursor)->ir;
   struct qsc_instr **elems =
      (struct qsc_instr **)linear_alloc_child(ir->instr_arena, count * sizeof(*elems));
   unsigned k = 0;
   for (unsigned i = 0; i < n; i++) {
      struct qsc_instr *v = values[i];
      if (v && v->opc == OPC_META_COLLECT) {
         // Positions are preserved: the elements of a nested collect take its place in order,
         // followed by the values after it.
         for (unsigned s = 0; s < v->num_srcs; s++)
            if (v->srcs[s])
               elems[k++] = qsc_ssa_src_instr(v->srcs[s]);
      } else {
         elems[k++] = v;
      }
   }

   /* Array elements are copied out first: arrays get fixed registers, and
    * one collect may join elements of different arrays. */
   for (unsigned i = 0; i < count; i++) {
      // These moves are built before the collect, so they land ahead of it at the cursor. Their
      // width follows the first value present, not the element being copied.
      if (elems[i] && (elems[i]->dsts[0]->flags & QSC_REG_ARRAY))
         elems[i] = qsc_MOV(builder, elems[i], (ref & QSC_REG_HALF) ? QSC_TYPE_U16 : QSC_TYPE_U32);
   }

   struct qsc_instr *collect = qsc_build_instr(builder, OPC_META_COLLECT, 1, count);
   struct qsc_reg *dst = qsc_ssa_dst(collect, ref & size_flags);
   for (unsigned i = 0; i < count; i++) {
      // A null entry becomes a source without a definition, which holds its position so that later
      // components keep their numbers.
      if (!elems[i])
         qsc_src_create(collect, QSC_REGID_INVALID, dst->flags);
      else
         qsc_ssa_src(collect, elems[i], (ref | elems[i]->dsts[0]->flags) & size_flags);
   }
   // One bit per flattened element, so joining a pair and a scalar writes mask 0x7.
   dst->wrmask = low_mask(count);
   return collect;
}

void qsc_split_dest(struct qsc_instr_builder *builder, struct qsc_instr **out,
                    struct qsc_instr *value, unsigned base, unsigned n)
{
   const struct qsc_reg *vdst = value->dsts[0];
   // A one-component value is its own component, and base is not looked at. Inputs are excluded
   // and go on to get a split even when they have a single component.
   if (n == 1 && vdst->wrmask == 1 && value->opc != OPC_META_INPUT) {
      out[0] = value;
      return;
   }
   if (value->opc == OPC_META_COLLECT) {
      // The elements of a collect are returned directly, without new instructions. Positions past
      // its end give NULL, so with three sources, base 2 and n of 2 yield one value and one NULL.
      for (unsigned i = 0; i < n; i++)
         out[i] = base + i < value->num_srcs ? qsc_ssa_src_instr(value->srcs[base + i]) : NULL;
      return;
   }
   unsigned flags = vdst->flags & size_flags;
   unsigned j = 0;
   for (unsigned i = 0; i < n; i++) {
      struct qsc_instr *split = build_instr(builder, OPC_META_SPLIT, 1, 1);
      ssa_dst(split, flags);
      ssa_src(split, value, flags);
      split->split.off = (int32_t)(base + i);
      // Components the value does not write are skipped and the rest packed: mask 0x5 with base 0
      // and n of 3 fills out[0] with component 0 and out[1] with component 2, leaving out[2]
      // untouched. Callers should clear the array beforehand.
      if (vdst->wrmask & (1u << (base + i)))
         out[j++] = split;
   }
}

struct qsc_instr *qsc_split_off_scalar(struct qsc_instr_builder *builder, struct qsc_instr *value,
                                       unsigned bit_size)
{
   // Cleared first because qsc_split_dest leaves entries unset for components that are not
   // written.
   struct qsc_instr *comps[2] = {NULL, NULL};
   // A 64-bit scalar occupies two components, which are split off and joined again, so the result
   // is a two-component value.
   if (bit_size == 64) {
      qsc_split_dest(builder, comps, value, 0, 2);
      return qsc_create_collect(builder, comps, 2);
   }
   if (value->dsts[0]->wrmask == 1)
      return value;
   qsc_split_dest(builder, comps, value, 0, 1);
   return comps[0];
}

struct qsc_instr *qsc_store_const(struct qsc_shader_variant *variant,
                                  struct qsc_instr_builder *builder, struct qsc_instr *value,
                                  unsigned dst)
{
   (void)variant;
   // Large indices are divided between a1 and the immediate offset: 300 puts 256 in a1 and 44 in
   // the offset. Up to 255 the offset alone is enough and no address is made.
   struct qsc_instr *a1 = NULL;
   if (dst > 255)
      a1 = qsc_create_addr1(builder, dst & ~0xffu);
   struct qsc_instr *offset = create_immed_typed_shared(builder, dst & 0xff, QSC_TYPE_U32);

   struct qsc_instr *stc = qsc_build_instr(builder, OPC_STC, 0, 2);
   // The offset is source 0 and the value source 1. The category 6 rules in qsc_valid_flags depend
   // on this order: an immediate is accepted in the first, a shared register in the second.
   qsc_ssa_src(stc, offset, offset->dsts[0]->flags & size_flags);
   qsc_ssa_src(stc, value, value->dsts[0]->flags & size_flags);
   stc->ordered_kinds = QSC_BARRIER_CONST_W;
   stc->cat6.type = QSC_TYPE_U32;
   // Holds the complete index, including the part that went into a1.
   stc->cat6.dst_offset = (int32_t)dst;
   // The component count is taken from the highest bit written, so mask 0xf gives 4 and a mask
   // with a gap such as 0x5 gives 3.
   stc->cat6.immed = (int32_t)last_bit(value->dsts[0]->wrmask);
   if (a1) {
      // Done after both operands, since the address has to be the last source for qsc_instr_clone.
      qsc_instr_set_address(stc, a1);
      stc->flags |= QSC_INSTR_A1EN;
   }
   struct qsc_block *block = stc->block;
   // The store has no destination, so no other instruction reaches it through a source; the
   // block's keeps list records it instead.
   qsc_array_append(block, block->keeps, stc);
   return stc;
}

/* ------------------------------------------------------------------------ */
/* Preamble                                                                 */

static void link_edge(struct qsc_block *from, struct qsc_block *to)
{
   // Enters the edge in both graphs on the predecessor side; succs is not touched, so callers set
   // it themselves.
   qsc_block_add_predecessor(to, from);
   qsc_block_link_physical(from, to);
}

struct qsc_instr *qsc_create_empty_preamble(struct qsc_ir *ir)
{
   qsc_assert(!qsc_list_is_empty(&ir->blocks));
   // Repeats the asserted condition, so an IR without blocks gives NULL when the assertion does
   // not stop execution.
   if (qsc_list_is_empty(&ir->blocks))
      return NULL;
   struct qsc_block *main_block = qsc_container_of(ir->blocks.next, struct qsc_block, node);
   struct qsc_block *a = qsc_block_create(ir), *b = qsc_block_create(ir);
   struct qsc_block *c = qsc_block_create(ir), *d = qsc_block_create(ir);
   struct qsc_block *order[] = {a, b, c, d};
   // Each block is put directly ahead of main_block, which yields the order a, b, c, d, main.
   for (struct qsc_block *blk : order)
      qsc_list_add_after(&blk->node, main_block->node.prev);

   struct qsc_instr *shps = qsc_instr_create_at_end(a, OPC_SHPS, 0, 0);
   // The first successor leads to the preamble and the second goes round it through d.
   // qsc_main_start_block follows succs[1] and then succs[0] to find the main code, so these
   // positions are part of the contract.
   a->succs[0] = b;
   a->succs[1] = d;
   qsc_instr_create_at_end(b, OPC_GETONE, 0, 0);
   // GETONE sends some invocations into c and the others straight on to the main block, hence the
   // divergent mark.
   b->divergent_branch = true;
   b->succs[0] = c;
   b->succs[1] = main_block;
   // Returned to the caller as the anchor for preamble code, which goes in front of it in block c.
   struct qsc_instr *shpe = qsc_instr_create_at_end(c, OPC_SHPE, 0, 0);
   c->succs[0] = main_block;
   qsc_instr_create_at_end(d, OPC_JUMP, 0, 0);
   d->succs[0] = main_block;

   link_edge(a, b);
   link_edge(a, d);
   link_edge(b, c);
   link_edge(b, main_block);
   link_edge(c, main_block);
   link_edge(d, main_block);
   // The paths from b, c and d meet again at the start of the main block.
   main_block->reconverges = true;

   // Inputs and prefetches move to a so that they stay in the first block of the IR. The safe
   // iterator is needed because the current node leaves the list during the walk.
   qsc_foreach_instr_safe (instr, &main_block->instr_list) {
      if (instr->opc == OPC_META_INPUT || instr->opc == OPC_META_TEX_PREFETCH) {
         qsc_list_del(&instr->node);
         // Each one is placed directly before SHPS, after those moved earlier, so their relative
         // order is unchanged.
         qsc_list_add_after(&instr->node, shps->node.prev);
         // Relinking the node does not change the owner; without this the instruction would still
         // claim to be in the main block.
         instr->block = a;
      }
   }
   return shpe;
}

struct qsc_block *qsc_main_start_block(struct qsc_ir *ir)
{
   if (qsc_list_is_empty(&ir->blocks))
      return NULL;
   struct qsc_block *first = qsc_container_of(ir->blocks.next, struct qsc_block, node);
   struct qsc_instr *t = qsc_block_get_terminator(first);
   // Recognizes the shape built by qsc_create_empty_preamble: SHPS ends the first block and its
   // second successor leads on to the main code. For any other shape the first block is the start.
   if (t && t->opc == OPC_SHPS && first->succs[1] && first->succs[1]->succs[0])
      return first->succs[1]->succs[0];
   return first;
}

struct qsc_instr *qsc_find_shpe(struct qsc_ir *ir)
{
   if (qsc_list_is_empty(&ir->blocks))
      return NULL;
   struct qsc_block *first = qsc_container_of(ir->blocks.next, struct qsc_block, node);
   struct qsc_instr *last = block_last(first);
   // A preamble is entered through SHPS in the first block; without it the blocks need not be
   // searched.
   if (!last || last->opc != OPC_SHPS)
      return NULL;
   // If the path round the preamble leads back to the first block, the IR is treated as having
   // none.
   if (first->succs[1] && first->succs[1]->succs[0] == first)
      return NULL;
   qsc_foreach_block (block, &ir->blocks) {
      // SHPE ends its block, so checking the last instruction of each is enough.
      struct qsc_instr *l = block_last(block);
      if (l && l->opc == OPC_SHPE)
         return l;
   }
   return NULL;
}

struct qsc_instr *qsc_find_end(struct qsc_ir *ir)
{
   // Walking blocks and instructions backwards returns the last END or CHMASK in program order.
   qsc_foreach_block_rev (block, &ir->blocks)
      qsc_foreach_instr_rev (instr, &block->instr_list)
         if (instr->opc == OPC_END || instr->opc == OPC_CHMASK)
            return instr;
   return NULL;
}

/* ------------------------------------------------------------------------ */
/* Numbering                                                                */

static unsigned count_instructions(struct qsc_ir *ir, bool skip_terminators)
{
   // Numbers start at 1 and the result is one more than the last given: three instructions get 1,
   // 2 and 3, and the return value is 4.
   unsigned cnt = 1;
   qsc_foreach_block (block, &ir->blocks) {
      struct qsc_instr *term = skip_terminators ? qsc_block_get_terminator(block) : NULL;
      // The bounds form a half-open range, so in an empty block begin equals end.
      block->ip_begin = (uint16_t)cnt;
      qsc_foreach_instr (instr, &block->instr_list)
         if (instr != term)
            instr->ip = cnt++;
      block->ip_end = (uint16_t)cnt;
   }
   return cnt;
}

unsigned qsc_count_instructions(struct qsc_ir *ir) { return count_instructions(ir, false); }

/* Terminators keep their old number: the scheduler places them itself. */
unsigned qsc_count_instructions_sched(struct qsc_ir *ir) { return count_instructions(ir, true); }

unsigned qsc_count_instructions_ra(struct qsc_ir *ir)
{
   unsigned cnt = 1;
   qsc_foreach_block (block, &ir->blocks) {
      // Block boundaries get numbers of their own, distinct from those of instructions. A first
      // block of two instructions begins at 1, numbers them 2 and 3 and ends at 4; the next begins
      // at 5.
      block->ip_begin = (uint16_t)cnt;
      qsc_foreach_instr (instr, &block->instr_list)
         instr->ip = ++cnt;
      block->ip_end = (uint16_t)(cnt + 1);
      cnt += 2;
   }
   return cnt;
}

/* ------------------------------------------------------------------------ */
/* Uses                                                                     */

/* The sets of one walk are handed out from arrays of them: most hold a use or
 * two, and a set of its own each cost an allocation and a free per value at
 * every walk. A set that grows takes its slots from its array. */
struct set *qsc_use_set_pool_get(struct qsc_use_set_pool *p)
{
   // Also true for a new pool, whose pointers are all null, so the first request allocates.
   if (p->next == p->end) {
      const size_t last = (size_t)(p->end - p->chunk);
      // Arrays hold 32, 64, 128, 256, 512 and then 1024 sets each, so small shaders waste little
      // and large ones need few allocations.
      const size_t n = !p->chunk ? 32 : last < 512 ? last * 2 : 1024;
      struct set *chunk = ralloc_array(p->mem_ctx, struct set, n);
      // When no array can be had, a separately allocated set is tried and the pool stays as it
      // was.
      if (!chunk)
         return _zuna_pointer_set_create(p->mem_ctx);
      p->chunk = p->next = chunk;
      p->end = chunk + n;
   }
   struct set *s = p->next++;
   // The array is the parent of the set's slots, so freeing the context that owns the array
   // releases them too.
   _zuna_pointer_set_init(s, p->chunk);
   return s;
}

static void add_use(struct qsc_instr *def, struct qsc_instr *use, struct qsc_use_set_pool *sets)
{
   // Sets are made on first use, so a value nobody reads keeps a null pointer; code that reads
   // uses has to allow for that.
   if (!def->uses)
      def->uses = qsc_use_set_pool_get(sets);
   _zuna_set_add(def->uses, use);
}

static void find_uses(struct qsc_ir *ir, void *mem_ctx, bool include_deps, qsc_use_filter_cb filter)
{
   // Cleared in a separate pass, because a phi can read a value defined later in the list:
   // clearing during the main walk would throw away uses already recorded. Old pointers may also
   // lead into a context that has since been freed.
   qsc_foreach_block (block, &ir->blocks)
      qsc_foreach_instr (instr, &block->instr_list)
         instr->uses = NULL;

   struct qsc_use_set_pool sets = {mem_ctx, NULL, NULL, NULL};

   qsc_foreach_block (block, &ir->blocks) {
      qsc_foreach_instr (instr, &block->instr_list) {
         for (unsigned n = 0; n < instr->num_srcs; n++) {
            struct qsc_instr *def = qsc_ssa_src_instr(instr->srcs[n]);
            // Uses form a set, so an instruction that reads the same value twice appears once. The
            // filter is still asked about each source separately.
            if (def && (!filter || filter(instr, n)))
               add_use(def, instr, &sets);
         }
         if (!include_deps)
            continue;
         for (unsigned k = 0; k < instr->deps_count; k++) {
            struct qsc_instr *dep = instr->deps[k];
            // Dependencies are numbered after the sources: with two sources, the first dependency
            // is reported to the filter as index 2.
            if (dep && (!filter || filter(instr, instr->num_srcs + k)))
               add_use(dep, instr, &sets);
         }
      }
   }
}

void qsc_find_ssa_uses(struct qsc_ir *ir, void *mem_ctx, bool include_deps)
{
   find_uses(ir, mem_ctx, include_deps, NULL);
}

void qsc_find_ssa_uses_for(struct qsc_ir *ir, void *mem_ctx, qsc_use_filter_cb filter)
{
   // Dependencies are included, so the filter must accept indices from num_srcs upward and not use
   // them directly on srcs.
   find_uses(ir, mem_ctx, true, filter);
}

void qsc_fill_made_uses(struct qsc_ir *ir)
{
   qsc_foreach_block (block, &ir->blocks) {
      qsc_foreach_instr (instr, &block->instr_list) {
         for (unsigned n = 0; n < instr->num_srcs; n++) {
            struct qsc_instr *def = qsc_ssa_src_instr(instr->srcs[n]);
            // Adds to existing sets and makes none: a value takes part only if its set was created
            // beforehand. Dependencies are not considered.
            if (def && def->uses)
               _zuna_set_add(def->uses, instr);
         }
      }
   }
}

/* ------------------------------------------------------------------------ */
/* Precision and recognizers                                                */

void qsc_set_dst_type(struct qsc_instr *instr, bool half)
{
   // Flag, type field and opcode all express precision and have to change together; which of the
   // last two applies depends on the category.
   struct qsc_reg *dst = instr->dsts[0];
   if (half)
      dst->flags |= QSC_REG_HALF;
   else
      dst->flags &= ~QSC_REG_HALF;

   switch (qsc_opc_cat(instr->opc)) {
   case 1:
      instr->cat1.to_type = half ? qsc_half_type(instr->cat1.to_type) : qsc_full_type(instr->cat1.to_type);
      break;
   case 4:
      // The half forms are reached by a constant offset, so both opcode ranges must list the same
      // operations in the same order. Opcodes outside them keep their number and change by the
      // register flag alone.
      if (half && instr->opc >= OPC_RSQ && instr->opc <= OPC_EXP2)
         instr->opc += OPC_HRSQ - OPC_RSQ;
      else if (!half && instr->opc >= OPC_HRSQ && instr->opc <= OPC_HEXP2)
         instr->opc -= OPC_HRSQ - OPC_RSQ;
      break;
   case 5:
      instr->cat5.type = half ? qsc_half_type(instr->cat5.type) : qsc_full_type(instr->cat5.type);
      break;
   default:
      break;
   }
}

void qsc_fixup_src_type(struct qsc_instr *instr)
{
   if (instr->num_srcs == 0)
      return;
   // Source 0 decides for the whole instruction; the others are not compared with it.
   bool half = instr->srcs[0]->flags & QSC_REG_HALF;
   static const struct {
      uint32_t full, half;
   } cat3_pairs[] = {
      {OPC_MAD_F32, OPC_MAD_F16}, {OPC_SEL_B32, OPC_SEL_B16}, {OPC_SEL_S32, OPC_SEL_S16},
      {OPC_SEL_F32, OPC_SEL_F16}, {OPC_SAD_S32, OPC_SAD_S16},
   };

   switch (qsc_opc_cat(instr->opc)) {
   case 1:
      instr->cat1.from_type =
         half ? qsc_half_type(instr->cat1.from_type) : qsc_full_type(instr->cat1.from_type);
      break;
   case 3:
      // Changes an opcode only when it is at the wrong precision, so running this again has no
      // further effect. Opcodes not in the pairs are left alone.
      for (const auto &p : cat3_pairs) {
         if (half && instr->opc == p.full)
            instr->opc = p.half;
         else if (!half && instr->opc == p.half)
            instr->opc = p.full;
      }
      break;
   default:
      break;
   }
}

struct qsc_instr *qsc_get_cond_for_nonzero_compare(struct qsc_instr *instr)
{
   // Negation does not change whether a value is zero, so x can be tested in place of -x. A source
   // with an absolute modifier or an instruction with any flag set is returned unchanged, and only
   // one negation is removed.
   if (instr->opc == OPC_ABSNEG_S && instr->flags == 0 && instr->num_srcs > 0 &&
       (instr->srcs[0]->flags & (QSC_REG_SNEG | QSC_REG_SABS)) == QSC_REG_SNEG) {
      struct qsc_instr *def = qsc_ssa_src_instr(instr->srcs[0]);
      if (def)
         return def;
   }
   return instr;
}

/* A plain full register with the destination's shared-ness. */
static bool is_plain_subreg_src(const struct qsc_reg *src, const struct qsc_reg *dst)
{
   const unsigned no = QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_HALF | QSC_REG_RELATIV | QSC_REG_MODIFIERS;
   return !(src->flags & no) && (src->flags & QSC_REG_SHARED) == (dst->flags & QSC_REG_SHARED);
}

// Returns 0 for no match, 1 for the low half and 2 for the high half of a full register: from
// 0x12345678 these are 0x5678 and 0x1234.
unsigned qsc_is_subreg_move(const struct qsc_instr *instr)
{
   if (instr->num_dsts == 0 || instr->num_srcs == 0)
      return 0;
   const struct qsc_reg *dst = instr->dsts[0];
   if (instr->opc == OPC_MOV && instr->cat1.from_type == QSC_TYPE_U32 &&
       instr->cat1.to_type == QSC_TYPE_U16 && is_plain_subreg_src(instr->srcs[0], dst))
      return 1;
   // Arithmetic and logical shifts both qualify: they differ in the upper 16 bits of the result,
   // which a half destination drops.
   if ((instr->opc == OPC_SHR_B || instr->opc == OPC_ASHR_B) && (dst->flags & QSC_REG_HALF) &&
       instr->num_srcs >= 2 && is_plain_subreg_src(instr->srcs[0], dst) &&
       (instr->srcs[1]->flags & QSC_REG_IMMED) && instr->srcs[1]->uim_val == 16)
      return 2;
   return 0;
}

/* ------------------------------------------------------------------------ */
/* Operand legality                                                         */

static const unsigned QSC_LEGAL_MASK = 0x7db; /* ignores half and (r) */
// The base set for category 2 sources and category 1 moves, without modifiers.
static const unsigned BASIC = QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_SHARED | QSC_REG_RELATIV;

// Modifiers go by how the operation reads its bits: float operations accept float negate and
// absolute, ABSNEG_S the integer pair, bit operations an inversion. Opcodes not named get no
// modifier.
static unsigned cat2_allowed(uint32_t opc)
{
   switch (opc) {
   case OPC_ADD_F: case OPC_MIN_F: case OPC_MAX_F: case OPC_MUL_F: case OPC_SIGN_F:
   case OPC_CMPS_F: case OPC_ABSNEG_F: case OPC_CMPV_F: case OPC_FLOOR_F: case OPC_CEIL_F:
   case OPC_RNDNE_F: case OPC_RNDAZ_F: case OPC_TRUNC_F: case OPC_BARY_F:
      return BASIC | QSC_REG_FNEG | QSC_REG_FABS;
   case OPC_ABSNEG_S:
      return BASIC | QSC_REG_SNEG | QSC_REG_SABS;
   case OPC_AND_B: case OPC_OR_B: case OPC_NOT_B: case OPC_XOR_B: case OPC_BFREV_B:
   case OPC_CLZ_B: case OPC_SHL_B: case OPC_SHR_B: case OPC_ASHR_B: case OPC_MGEN_B:
   case OPC_GETBIT_B: case OPC_CBITS_B:
      return BASIC | QSC_REG_BNOT;
   default:
      return BASIC;
   }
}

static bool in_range(uint32_t opc, uint32_t first, uint32_t last) { return opc >= first && opc <= last; }

static bool has_other_src(const struct qsc_instr *instr, unsigned n)
{
   // The partner in a pair: 0 and 1 exchange places. An empty slot counts as no partner.
   return (n ^ 1) < instr->num_srcs && instr->srcs[n ^ 1];
}

/* Uniform registers follow the shared-register rules. */
static unsigned as_shared(unsigned flags)
{
   return (flags & QSC_REG_UNIFORM) ? flags | QSC_REG_SHARED : flags;
}

static bool cat6_immed_ok(uint32_t opc, unsigned n)
{
   // STG has its own rule below that permits an immediate at source 1. For the other stores this
   // test combines with the switch, so STLW ends up accepting immediates from source 2 on.
   if (is_store(opc) && opc != OPC_STG && n == 1)
      return false;
   switch (opc) {
   case OPC_LDL: case OPC_STLW: case OPC_LDP: case OPC_LDLW: case OPC_LDG:
      return n != 0;
   case OPC_STL: case OPC_STP:
      return n == 2;
   /* the address of a global store is a register field in both forms */
   case OPC_STG:
      return n != 0 && n != 2;
   case OPC_STG_A:
      return n != 0 && n != 4;
   case OPC_LDG_A:
      return n > 1;
   case OPC_STC:
      return n == 0;
   case OPC_LDIB: case OPC_STIB:
      return n == 0 || n == 2;
   case OPC_RESINFO: case OPC_RESBASE:
      return n == 0;
   default:
      break;
   }
   // These tests rely on each family of atomics being numbered without gaps between its first and
   // last member.
   if (in_range(opc, OPC_ATOMIC_S_ADD, OPC_ATOMIC_S_XOR) || in_range(opc, OPC_ATOMIC_B_ADD, OPC_ATOMIC_B_XOR))
      return n == 0;
   if (in_range(opc, OPC_ATOMIC_G_ADD, OPC_ATOMIC_G_XOR) || in_range(opc, OPC_ATOMIC_ADD, OPC_ATOMIC_XOR))
      return false;
   return true;
}

// Asks whether source n could carry the proposed flags, with the destination and the other sources
// as they are now. Nothing is changed, so when several sources are to be replaced, each must be
// applied before the next is tested.
bool qsc_valid_flags(const struct qsc_instr *instr, unsigned n, unsigned flags)
{
   const struct qsc_compiler *compiler = instr_ir(instr)->compiler;
   const struct zp_dev_info *info = compiler->device_info;
   const unsigned gen = compiler->generation;
   const uint32_t opc = instr->opc;

   flags = as_shared(flags);
   // Without a destination this is 0, and the rules below treat that as an ordinary, non-shared
   // one.
   const unsigned dst = instr->num_dsts > 0 && instr->dsts[0] ? as_shared(instr->dsts[0]->flags) : 0;
   const unsigned d = flags & QSC_LEGAL_MASK;
   // An ordinary register: not constant, immediate or shared. Several categories refuse to feed
   // one into a shared destination.
   const bool plain = !(flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_SHARED));

   if (instr->num_dsts > 0 && (flags & QSC_REG_RELATIV) && (dst & QSC_REG_RELATIV))
      return false;

   if (flags & QSC_REG_RELATIV) {
      if (gen < 6)
         return false;
      /* The address must be written in this block. */
      const struct qsc_instr *src_instr = n < instr->num_srcs ? qsc_ssa_src_instr(instr->srcs[n]) : NULL;
      // Looks up the address through the instruction that defines the source, not through instr
      // itself. If that address comes from another block, the operand cannot be folded in here.
      const struct qsc_instr *addr = src_instr && src_instr->address ? qsc_ssa_src_instr(src_instr->address) : NULL;
      if (addr && addr->block != instr->block)
         return false;
   }

   switch (qsc_opc_cat(opc)) {
   case 8:
      if (flags & (QSC_REG_RELATIV | QSC_REG_MODIFIERS))
         return false;
      // A register operand must match the destination's shared state exactly; constants and
      // immediates are accepted for either.
      if (!(flags & (QSC_REG_CONST | QSC_REG_IMMED)))
         return d == (dst & QSC_REG_SHARED);
      return true;

   case 0:
      return d == 0;

   case 1:
      switch (opc) {
      case OPC_MOVS:
         return !(d & ~(n == 0 ? QSC_REG_SHARED : QSC_REG_IMMED));
      case OPC_MOVMSK: case OPC_SWZ: case OPC_GAT: case OPC_SCT:
         return !(d & ~QSC_REG_SHARED);
      case OPC_SCAN_MACRO:
         // Exact comparisons, not upper limits: SCAN_MACRO needs an ordinary source 0 and shared
         // ones after it, and the clusters form has it the other way round.
         return d == (n == 0 ? 0u : (unsigned)QSC_REG_SHARED);
      case OPC_SCAN_CLUSTERS_MACRO:
         return d == (n == 0 ? (unsigned)QSC_REG_SHARED : 0u);
      default: {
         const uint32_t from = instr->cat1.from_type, to = instr->cat1.to_type;
         // Moving an ordinary register into a shared one is refused when either type is a float,
         // and for U8 to a signed type.
         if (plain && (dst & QSC_REG_SHARED)) {
            if (qsc_full_type(from) == QSC_TYPE_F32 || qsc_full_type(to) == QSC_TYPE_F32 ||
                (from == QSC_TYPE_U8 && qsc_full_type(to) == QSC_TYPE_S32))
               return false;
         }
         // Between shared registers a type conversion needs the scalar ALU. Absent device
         // information counts as not having it.
         if ((flags & QSC_REG_SHARED) && (dst & QSC_REG_SHARED) && !(info && info->has_scalar_alu) &&
             from != to)
            return false;
         return !(d & ~BASIC);
      }
      }

   case 2: {
      const unsigned allowed = opc <= OPC_CBITS_B ? cat2_allowed(opc) : BASIC;
      if (d & ~allowed)
         return false;
      if (opc == OPC_FLAT_B && n == 1 && (flags & QSC_REG_IMMED))
         return true;
      // An ordinary register cannot feed a shared destination.
      if (plain)
         return !(dst & (QSC_REG_SHARED | QSC_REG_UNIFORM));
      if (!has_other_src(instr, n))
         return true;
      const unsigned other = as_shared(instr->srcs[n ^ 1]->flags);
      // With an ordinary destination, at most one of the pair may be constant or shared: a
      // constant at source 0 rules out a shared register at source 1. A shared destination lifts
      // this limit.
      if ((flags & (QSC_REG_CONST | QSC_REG_SHARED)) && !(dst & QSC_REG_SHARED) &&
          (other & (QSC_REG_CONST | QSC_REG_SHARED)))
         return false;
      if ((flags & QSC_REG_IMMED) && (other & QSC_REG_IMMED))
         return false;
      return true;
   }

   case 3: {
      // Modifiers that depend on the opcode, added to the register kinds chosen below.
      unsigned e = 0;
      if (opc == OPC_MAD_F16 || opc == OPC_MAD_F32 || opc == OPC_SEL_F16 || opc == OPC_SEL_F32)
         e = QSC_REG_FNEG;
      else if ((opc == OPC_SEL_B16 || opc == OPC_SEL_B32) && info && info->has_sel_b_fneg)
         e = QSC_REG_FNEG;
      else if ((opc == OPC_SAD_S16 || opc == OPC_SAD_S32) && n == 1)
         e = QSC_REG_SNEG;

      unsigned allowed;
      if (in_range(opc, OPC_SHRM, OPC_ANDG)) {
         // This group takes immediates in sources 0 and 2 but not 1, and constants only when they
         // are addressed relatively.
         allowed = e | QSC_REG_SHARED | QSC_REG_RELATIV | (n == 1 ? 0u : (unsigned)QSC_REG_IMMED);
         if ((flags & QSC_REG_CONST) && (flags & QSC_REG_RELATIV))
            allowed |= QSC_REG_CONST;
         // Sources 0 and 1 may not both be shared unless the destination is shared too. The test
         // on n also keeps 1 - n from wrapping.
         if ((flags & QSC_REG_SHARED) && n <= 1 && !(dst & QSC_REG_SHARED) &&
             (1 - n) < instr->num_srcs && instr->srcs[1 - n] &&
             (as_shared(instr->srcs[1 - n]->flags) & QSC_REG_SHARED))
            return false;
      } else if (opc == OPC_DP2ACC || opc == OPC_DP4ACC) {
         allowed = e | QSC_REG_SHARED | QSC_REG_RELATIV;
      } else if (opc == OPC_WMM || opc == OPC_WMM_ACCU) {
         allowed = n == 2 ? QSC_REG_CONST : QSC_REG_SHARED;
      } else {
         allowed = e | QSC_REG_CONST | QSC_REG_SHARED | QSC_REG_RELATIV;
      }
      if (d & ~allowed)
         return false;

      if (flags & (QSC_REG_CONST | QSC_REG_RELATIV)) {
         // Source 1 takes neither constants nor relative operands, so such a value has to be
         // exchanged into another position or moved first.
         if (n == 1)
            return false;
         return !((dst & QSC_REG_SHARED) && plain);
      }
      // With a shared destination the source itself must be shared or an immediate at this point;
      // with an ordinary one, a shared register is refused at source 1.
      if (dst & QSC_REG_SHARED)
         return !plain;
      return !((flags & QSC_REG_SHARED) && n == 1);
   }

   case 4:
      // Operands must be in registers, and source and destination must both be shared or both be
      // ordinary. Float modifiers are not excluded here.
      if (flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_SNEG | QSC_REG_SABS))
         return false;
      return (flags & QSC_REG_SHARED) == (dst & QSC_REG_SHARED);

   case 5:
      // The offset position of this form must hold an immediate; it shifts from source 1 to 2 when
      // S2EN is set. The remaining sources have to be ordinary registers.
      if (opc == OPC_ISAM && (instr->flags & QSC_INSTR_V)) {
         const bool s2en = instr->flags & QSC_INSTR_S2EN;
         if ((s2en && n == 2) || (!s2en && n == 1))
            return d == QSC_REG_IMMED;
      }
      return d == 0;

   case 6: {
      unsigned allowed = QSC_REG_IMMED;
      if (opc == OPC_STC && n == 1)
         allowed |= QSC_REG_SHARED;
      if (opc == OPC_SHFL)
         allowed = n == 0 ? 0 : n == 1 ? QSC_REG_IMMED | QSC_REG_SHARED : QSC_REG_IMMED;
      if (gen >= 7 && n == 0 && (opc == OPC_LDG_A || opc == OPC_STG_A || opc == OPC_RAY_INTERSECTION))
         allowed |= QSC_REG_CONST;
      if (d & ~allowed)
         return false;
      // Registers and constants are settled by now; immediates depend further on the opcode and
      // the position.
      if (!(flags & QSC_REG_IMMED))
         return true;
      return cat6_immed_ok(opc, n);
   }

   default:
      return true;
   }
}

// Tests the size of the value alone; whether an immediate may stand in a given position is for
// qsc_valid_flags to say, so callers need both answers.
bool qsc_valid_immediate(const struct qsc_instr *instr, int32_t value)
{
   const uint32_t opc = instr->opc;
   if (opc == OPC_MOV || opc == OPC_ALIAS || qsc_is_meta(instr))
      return true;
   // The unsigned cast turns negatives into large numbers, so -1 is refused and 0 to 4095 pass.
   if (in_range(opc, OPC_SHRM, OPC_ANDG))
      return (uint32_t)value < 4096;
   if (qsc_opc_cat(opc) == 6 && opc != OPC_GETFIBERID) {
      switch (opc) {
      case OPC_LDG: case OPC_LDL: case OPC_LDP: case OPC_STG: case OPC_STL: case OPC_STP:
      case OPC_LDLW: case OPC_STLW: case OPC_LDLV: case OPC_LDG_A: case OPC_STG_A:
      case OPC_SPILL_MACRO: case OPC_RELOAD_MACRO:
         return true;
      default:
         return (uint32_t)value < 256;
      }
   }
   // The general limit is symmetric: 511 and -511 pass, 512 and -512 do not. GETFIBERID is judged
   // by it despite its category.
   return value >= -511 && value <= 511;
}

bool qsc_valid_const(const struct qsc_instr *instr, unsigned n, unsigned index)
{
   (void)n;
   switch (instr->opc) {
   case OPC_LDG_A: case OPC_STG_A: case OPC_RAY_INTERSECTION:
      // These three accept only the first 256 constants, so a value placed higher has to be moved
      // into a register.
      return index < 256;
   default:
      return true;
   }
}

static const struct {
   // Each row holds one value at both precisions. The row number is what qsc_flut returns, so rows
   // must not be reordered.
   uint32_t f32;
   uint16_t f16;
} flut[] = {
   {0x00000000, 0x0000}, {0x3f000000, 0x3800}, {0x3f800000, 0x3c00}, {0x40000000, 0x4000},
   {0x402df854, 0x4170}, {0x40490fdb, 0x4248}, {0x3ea2f983, 0x3518}, {0x3f317218, 0x398c},
   {0x3fb8aa3b, 0x3dc5}, {0x3e9a209b, 0x34d1}, {0x40549a78, 0x42a5}, {0x40800000, 0x4400},
};

uint32_t qsc_flut_value(int index, bool half)
{
   // An index outside the table gives 0, the same as row 0, so the result alone does not tell the
   // two apart.
   if (index < 0 || index >= (int)(sizeof(flut) / sizeof(flut[0])))
      return 0;
   return half ? flut[index].f16 : flut[index].f32;
}

int qsc_flut(const struct qsc_reg *reg)
{
   for (int i = 0; i < (int)(sizeof(flut) / sizeof(flut[0])); i++) {
      // Compares bit patterns, not numbers. For a half register the low 16 bits of the immediate
      // count: 0x3c00 gives index 2 there, while in a full register it matches nothing and gives
      // -1.
      if ((reg->flags & QSC_REG_HALF) ? (uint16_t)reg->uim_val == flut[i].f16 : reg->uim_val == flut[i].f32)
         return i;
   }
   return -1;
}

// Starts from the category and removes the exceptions; categories 5 and up are not repeatable, and
// BARY_F depends on the compiler settings.
bool qsc_supports_rpt(const struct qsc_compiler *compiler, uint32_t opc)
{
   switch (qsc_opc_cat(opc)) {
   case 0:
      return opc == OPC_NOP;
   case 1:
      return opc == OPC_MOV || opc == OPC_MOVMSK || opc == OPC_SWZ;
   case 2:
      return opc != OPC_BARY_F || compiler->repeat_bary_ok;
   case 3:
      return opc != OPC_DP2ACC && opc != OPC_DP4ACC;
   case 4:
      return opc != OPC_RCP;
   default:
      return false;
   }
}

/* The opcodes of categories 1 to 3 that is_scalar_alu treats apart, as bits
 * of opc - OPC_MOV: the legalizer asks about every instruction it meets. */
static constexpr uint64_t scalar_bit(uint32_t opc) { return UINT64_C(1) << (opc - OPC_MOV); }
static constexpr uint64_t scalar_never = scalar_bit(OPC_MOVS) | scalar_bit(OPC_MOVMSK) |
                                         scalar_bit(OPC_SCAN_MACRO) | scalar_bit(OPC_SCAN_CLUSTERS_MACRO);
// The subtraction sets each bit from BALLOT_MACRO to READ_GETLAST_MACRO inclusive: for bits 2 to 4
// it would be 32 - 4 = 28, binary 11100. Opcodes added between the two join the group on their
// own.
static constexpr uint64_t scalar_by_src =
   scalar_bit(OPC_MOV) | (scalar_bit(OPC_READ_GETLAST_MACRO) * 2 - scalar_bit(OPC_BALLOT_MACRO));
// A bit position of 64 or more would make the shifts undefined, so renumbering the opcodes must
// not go unnoticed.
static_assert(OPC_SCAN_CLUSTERS_MACRO - OPC_MOV < 64 && OPC_READ_GETLAST_MACRO - OPC_MOV < 64 &&
                 OPC_BALLOT_MACRO <= OPC_READ_GETLAST_MACRO,
              "the special opcodes fit a word");

bool is_scalar_alu(const struct qsc_instr *instr, const struct qsc_compiler *compiler)
{
   const uint32_t k = instr->opc - OPC_MOV;
   // The subtraction is unsigned, so opcodes below OPC_MOV wrap to large values and this one
   // comparison rejects them together with those above 511.
   if (k > 511 - OPC_MOV)
      return false;
   // Opcodes 64 or more above OPC_MOV have no bit and so match neither mask; the zero also avoids
   // an oversized shift.
   const uint64_t bit = k < 64 ? UINT64_C(1) << k : 0;
   if (bit & scalar_never)
      return false;
   if (instr->num_dsts == 0 || !(instr->dsts[0]->flags & (QSC_REG_SHARED | QSC_REG_UNIFORM)))
      return false;
   if (!compiler->device_info || !compiler->device_info->has_scalar_alu)
      return false;
   // For moves and the macros in this range a shared destination is not enough: a move from an
   // ordinary register into a shared one is not scalar, so source 0 has to be constant, immediate,
   // shared or uniform.
   if (bit & scalar_by_src) {
      return instr->num_srcs > 0 &&
             (instr->srcs[0]->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_SHARED | QSC_REG_UNIFORM));
   }
   return true;
}
