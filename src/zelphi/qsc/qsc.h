/*
 * The back-end IR: one shader variant's program at the level of Adreno machine
 * instructions, plus the few meta instructions the passes need.
 *
 * Every record lives under the IR in the hierarchical allocator: the IR itself
 * under its variant, blocks and arrays under the IR, instructions and registers
 * in the IR's linear arena. Nothing is freed on its own; removing an
 * instruction only unlinks it.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zelphi/qsc/qsc_opcode.h"

struct linear_ctx;
struct set;
struct pyr_block;
struct pyr_def;
struct pyr_phi_instr;
struct qsc_compiler;
struct qsc_shader_variant;
struct qsc_merge_set;

/* ------------------------------------------------------------------------ */
/* Intrusive circular lists with a head node.                               */

struct qsc_list {
   struct qsc_list *prev;
   struct qsc_list *next;
};

static inline void qsc_list_init(struct qsc_list *l) { l->prev = l->next = l; }
static inline bool qsc_list_is_empty(const struct qsc_list *l) { return l->next == l; }

/* Links n right after at. */
static inline void qsc_list_add_after(struct qsc_list *n, struct qsc_list *at)
{
   n->prev = at;
   n->next = at->next;
   at->next->prev = n;
   at->next = n;
}

static inline void qsc_list_add_tail(struct qsc_list *n, struct qsc_list *head)
{
   qsc_list_add_after(n, head->prev);
}

/* Unlinks n; n is left pointing at itself. */
static inline void qsc_list_del(struct qsc_list *n)
{
   n->prev->next = n->next;
   n->next->prev = n->prev;
   qsc_list_init(n);
}

#define qsc_container_of(ptr, type, member) \
   ((type *)((char *)(ptr) - offsetof(type, member)))

#define qsc_foreach_block(b, head)                                            \
   for (struct qsc_block *b = qsc_container_of((head)->next, struct qsc_block, node); \
        &b->node != (head); b = qsc_container_of(b->node.next, struct qsc_block, node))

#define qsc_foreach_block_rev(b, head)                                        \
   for (struct qsc_block *b = qsc_container_of((head)->prev, struct qsc_block, node); \
        &b->node != (head); b = qsc_container_of(b->node.prev, struct qsc_block, node))

#define qsc_foreach_instr(i, head)                                            \
   for (struct qsc_instr *i = qsc_container_of((head)->next, struct qsc_instr, node); \
        &i->node != (head); i = qsc_container_of(i->node.next, struct qsc_instr, node))

#define qsc_foreach_instr_rev(i, head)                                        \
   for (struct qsc_instr *i = qsc_container_of((head)->prev, struct qsc_instr, node); \
        &i->node != (head); i = qsc_container_of(i->node.prev, struct qsc_instr, node))

/* Safe against removal of the current instruction. */
#define qsc_foreach_instr_safe(i, head)                                       \
   for (struct qsc_instr *i = qsc_container_of((head)->next, struct qsc_instr, node), \
                         *i##_next = qsc_container_of(i->node.next, struct qsc_instr, node); \
        &i->node != (head);                                                   \
        i = i##_next, i##_next = qsc_container_of(i->node.next, struct qsc_instr, node))

#define qsc_foreach_array(a, head)                                            \
   for (struct qsc_array *a = qsc_container_of((head)->next, struct qsc_array, node); \
        &a->node != (head); a = qsc_container_of(a->node.next, struct qsc_array, node))

/* ------------------------------------------------------------------------ */
/* Growable pointer lists: count, capacity, items.                          */

#define QSC_ARRAY(type, name) \
   uint32_t name##_count;     \
   uint32_t name##_sz;        \
   type *name

/* Grows items (a hierarchical child of ctx) for one more element: to twice
 * the capacity, at least 16. */
void *qsc_array_grow(void *ctx, void *items, uint32_t *capacity, size_t elem_size);

#define qsc_array_append(ctx, arr, value)                                      \
   do {                                                                        \
      if ((arr##_count) == (arr##_sz))                                         \
         (arr) = (decltype(arr))qsc_array_grow((ctx), (arr), &(arr##_sz), sizeof(*(arr))); \
      (arr)[(arr##_count)++] = (value);                                        \
   } while (0)

/* ------------------------------------------------------------------------ */
/* Operand types of categories 1, 5 and 6.                                  */

enum qsc_type : uint32_t {
   QSC_TYPE_F16 = 0,
   QSC_TYPE_F32 = 1,
   QSC_TYPE_U16 = 2,
   QSC_TYPE_U32 = 3,
   QSC_TYPE_S16 = 4,
   QSC_TYPE_S32 = 5,
   QSC_TYPE_U8 = 6, /* u64 for atomics */
   QSC_TYPE_U8_32 = 7,
};

#define QSC_TYPE_COUNT 8

/* Bits of the type; a type above 7 is an internal error. */
unsigned qsc_type_size(uint32_t type);
uint32_t qsc_full_type(uint32_t type);
uint32_t qsc_half_type(uint32_t type);
/* f16, u16 and s16 make half registers. */
bool qsc_type_is_half(uint32_t type);
/* "f16" ... "u8_32"; "??" beyond 7. */
const char *qsc_type_name(uint32_t type);

/* ------------------------------------------------------------------------ */
/* Register flags.                                                          */

enum qsc_reg_flags : uint32_t {
   QSC_REG_CONST = 0x1,
   QSC_REG_IMMED = 0x2,
   QSC_REG_HALF = 0x4,
   QSC_REG_SHARED = 0x8,
   QSC_REG_RELATIV = 0x10,
   QSC_REG_R = 0x20,
   QSC_REG_FNEG = 0x40,
   QSC_REG_FABS = 0x80,
   QSC_REG_SNEG = 0x100,
   QSC_REG_SABS = 0x200,
   QSC_REG_BNOT = 0x400,
   QSC_REG_EI = 0x800,
   QSC_REG_SSA = 0x1000,
   QSC_REG_ARRAY = 0x2000,
   QSC_REG_KILL = 0x4000,
   QSC_REG_FIRST_KILL = 0x8000,
   QSC_REG_UNUSED = 0x10000,
   QSC_REG_EARLY_CLOBBER = 0x20000,
   QSC_REG_LAST_USE = 0x40000,
   QSC_REG_PREDICATE = 0x80000,
   QSC_REG_RT = 0x100000,
   QSC_REG_ALIAS = 0x200000,
   QSC_REG_FIRST_ALIAS = 0x400000,
   QSC_REG_DUMMY = 0x800000,
   QSC_REG_UNIFORM = 0x1000000,
};

#define QSC_REG_FNEG_FABS (QSC_REG_FNEG | QSC_REG_FABS)
#define QSC_REG_SNEG_SABS (QSC_REG_SNEG | QSC_REG_SABS)
#define QSC_REG_NEGATE (QSC_REG_FNEG | QSC_REG_SNEG | QSC_REG_BNOT)
#define QSC_REG_ABSOLUTE (QSC_REG_FABS | QSC_REG_SABS)
#define QSC_REG_MODIFIERS (QSC_REG_NEGATE | QSC_REG_ABSOLUTE)

/* Fixed register numbers (register * 4 + component). */
#define QSC_REG_NUM(r, c) ((r) * 4 + (c))
#define QSC_REGID_A0 244      /* r61.x */
#define QSC_REGID_A1 245      /* r61.y */
#define QSC_REGID_P0 248      /* r62.x */
#define QSC_REGID_INVALID 252 /* r63.x: not yet assigned */
#define QSC_REGID_SHARED_FIRST 192 /* r48.x */

/* ------------------------------------------------------------------------ */
/* Instruction flags.                                                       */

enum qsc_instr_flags : uint32_t {
   QSC_INSTR_SY = 0x1,
   QSC_INSTR_SS = 0x2,
   QSC_INSTR_JP = 0x4,
   QSC_INSTR_EQ = 0x8,
   QSC_INSTR_UL = 0x10,
   QSC_INSTR_3D = 0x20,
   QSC_INSTR_A = 0x40,
   QSC_INSTR_O = 0x80,
   QSC_INSTR_P = 0x100,
   QSC_INSTR_S = 0x200,
   QSC_INSTR_S2EN = 0x400,
   QSC_INSTR_SAT = 0x800,
   QSC_INSTR_B = 0x1000, /* bindless */
   QSC_INSTR_NONUNIF = 0x2000,
   QSC_INSTR_A1EN = 0x4000,
   QSC_INSTR_U = 0x8000,
   QSC_INSTR_MARK = 0x10000,
   QSC_INSTR_UNUSED = 0x20000, /* dead */
   QSC_INSTR_NEEDS_HELPERS = 0x40000,
   QSC_INSTR_V = 0x80000,
   QSC_INSTR_INV_1D = 0x100000,
   QSC_INSTR_IMM_OFFSET = 0x200000,
   QSC_INSTR_EOLM = 0x400000,
   QSC_INSTR_EOGM = 0x800000,
   QSC_INSTR_RCK = 0x1000000,
   QSC_INSTR_CLP = 0x2000000,
   QSC_INSTR_EOSTSC = 0x4000000,
};

/* Memory kinds of access_kinds and ordered_kinds. */
enum qsc_barrier : uint32_t {
   QSC_BARRIER_EVERYTHING = 0x1,
   QSC_BARRIER_SHARED_R = 0x2,
   QSC_BARRIER_SHARED_W = 0x4,
   QSC_BARRIER_IMAGE_R = 0x8,
   QSC_BARRIER_IMAGE_W = 0x10,
   QSC_BARRIER_BUFFER_R = 0x20,
   QSC_BARRIER_BUFFER_W = 0x40,
   QSC_BARRIER_ARRAY_R = 0x80,
   QSC_BARRIER_ARRAY_W = 0x100,
   QSC_BARRIER_PRIVATE_R = 0x200,
   QSC_BARRIER_PRIVATE_W = 0x400,
   QSC_BARRIER_CONST_W = 0x800,
   QSC_BARRIER_ACTIVE_FIBERS_R = 0x1000,
   QSC_BARRIER_ACTIVE_FIBERS_W = 0x2000,
};

/* Payload enumerations. */
enum qsc_round : uint32_t { QSC_ROUND_ZERO = 0, QSC_ROUND_EVEN = 1, QSC_ROUND_POS_INF = 2, QSC_ROUND_NEG_INF = 3 };

enum qsc_reduce_op : uint32_t {
   QSC_REDUCE_OP_ADD_U = 0, QSC_REDUCE_OP_ADD_F, QSC_REDUCE_OP_MUL_U, QSC_REDUCE_OP_MUL_F,
   QSC_REDUCE_OP_MIN_U, QSC_REDUCE_OP_MIN_S, QSC_REDUCE_OP_MIN_F,
   QSC_REDUCE_OP_MAX_U, QSC_REDUCE_OP_MAX_S, QSC_REDUCE_OP_MAX_F,
   QSC_REDUCE_OP_AND_B, QSC_REDUCE_OP_OR_B, QSC_REDUCE_OP_XOR_B,
};

enum qsc_cond : uint32_t { QSC_COND_LT = 0, QSC_COND_LE, QSC_COND_GT, QSC_COND_GE, QSC_COND_EQ, QSC_COND_NE };

enum qsc_signedness : uint32_t { QSC_SIGNEDNESS_UNSIGNED = 0, QSC_SIGNEDNESS_MIXED = 1 };
enum qsc_pack : uint32_t { QSC_PACK_LOW = 0, QSC_PACK_HIGH = 1 };

enum qsc_shfl_mode : uint32_t {
   QSC_SHFL_XOR = 1, QSC_SHFL_UP = 2, QSC_SHFL_DOWN = 3, QSC_SHFL_RUP = 6, QSC_SHFL_RDOWN = 7,
};

enum qsc_fence_scope : uint32_t { QSC_SCOPE_W = 1, QSC_SCOPE_R = 2, QSC_SCOPE_L = 4, QSC_SCOPE_G = 8 };
enum qsc_alias_scope : uint32_t { QSC_ALIAS_TEX = 0, QSC_ALIAS_RT = 1, QSC_ALIAS_MEM = 2 };

#define QSC_SYSVAL_NONE 0xffffffffu

/* ------------------------------------------------------------------------ */
/* Records.                                                                 */

struct qsc_reg {
   uint32_t flags;   /* qsc_reg_flags */
   uint32_t subname; /* value index from liveness, on destinations */
   uint16_t wrmask;
   uint16_t size;    /* array and relative operands: scalar components covered */
   uint16_t num;     /* register * 4 + component */
   union {
      int32_t iim_val;
      uint32_t uim_val;
      float fim_val;
      struct {
         uint16_t id;
         int16_t offset;
         uint16_t base; /* QSC_REGID_INVALID while unassigned */
      } array;
   };
   struct qsc_instr *instr; /* SSA destination: its instruction */
   struct qsc_reg *def;     /* SSA or array source: the destination read */
   struct qsc_reg *tied;

   /* Owned by register allocation. */
   struct qsc_merge_set *merge_set;
   uint32_t merge_set_offset;
   uint32_t interval_start;
   uint32_t interval_end;
   uint32_t name;
};

struct qsc_cat0 {
   uint8_t invert_first;
   uint8_t invert_second;
   int32_t immed;
   struct qsc_block *target;
   const char *label;
   uint32_t brac_index;
};

struct qsc_cat1 {
   uint32_t from_type;
   uint32_t to_type;
   uint32_t rounding;
   uint32_t scan_op;
   uint16_t r0;
   uint16_t r1;
};

struct qsc_cat2 {
   uint32_t cond;
};

struct qsc_cat3 {
   uint32_t signedness;
   uint32_t pack;
   bool swapped; /* copy propagation swapped two sources, once in a life */
};

struct qsc_cat5 {
   uint32_t samp;
   uint32_t tex;
   uint32_t desc_base : 3;
   uint32_t cluster : 4;
   uint32_t type;
   uint32_t matchmode;
};

struct qsc_cat6 {
   uint32_t type;
   int32_t dst_offset;
   int32_t immed;
   uint32_t comp_offset : 3;
   uint32_t typed : 1;
   uint32_t base : 3;
   uint32_t shfl_mode : 3;
};

struct qsc_cat7 {
   uint32_t scopes;
   uint32_t alias_scope;
   uint32_t alias_table_size_minus_one;
   bool alias_float_type;
};

struct qsc_split {
   int32_t off;
};

struct qsc_end {
   uint32_t *output_index;
};

struct qsc_phi {
   struct pyr_phi_instr *pyr_phi;
   uint32_t comp;
};

struct qsc_prefetch {
   uint32_t samp;
   uint32_t tex;
   uint32_t input_offset;
   uint32_t tex_base; /* bindless descriptor bases */
   uint32_t samp_base;
};

struct qsc_input {
   int32_t input_index;
   uint32_t sysval; /* QSC_SYSVAL_NONE when no system value */
};

struct qsc_push_consts {
   uint32_t src_offset;
   uint32_t src_size;
   uint32_t dst_offset;
};

struct qsc_raw {
   uint64_t value;
};

struct qsc_instr {
   struct qsc_block *block;
   uint32_t opc;   /* qsc_opcode */
   uint32_t flags; /* qsc_instr_flags */
   uint8_t repeat;
   uint8_t nop;
   uint32_t num_srcs;
   uint32_t num_dsts;
   struct qsc_reg **dsts;
   struct qsc_reg **srcs;
   union {
      struct qsc_cat0 cat0;
      struct qsc_cat1 cat1;
      struct qsc_cat2 cat2;
      struct qsc_cat3 cat3;
      struct qsc_cat5 cat5;
      struct qsc_cat6 cat6;
      struct qsc_cat7 cat7;
      struct qsc_split split;
      struct qsc_end end;
      struct qsc_phi phi;
      struct qsc_prefetch prefetch;
      struct qsc_input input;
      struct qsc_push_consts push_consts;
      struct qsc_raw raw;
      uint8_t payload[32];
   };
   uint32_t ip;
   void *pass_data;
   struct set *uses;
   int32_t use_counter;
   struct qsc_reg *address;
   QSC_ARRAY(struct qsc_instr *, deps);
   uint32_t access_kinds;  /* qsc_barrier */
   uint32_t ordered_kinds; /* qsc_barrier */
   struct qsc_list node;
   struct qsc_instr *rpt_prev;
   struct qsc_instr *rpt_next;
   uint32_t serial;
   int32_t line;
};

static_assert(sizeof(((struct qsc_instr *)0)->payload) == 32, "payload is 32 bytes");

struct qsc_block {
   struct qsc_list node;
   struct qsc_ir *ir;
   struct pyr_block *pyr_block;
   struct qsc_list instr_list;
   struct qsc_block *succs[2];
   bool divergent_branch;
   QSC_ARRAY(struct qsc_block *, preds);
   QSC_ARRAY(struct qsc_block *, physical_preds);
   QSC_ARRAY(struct qsc_block *, physical_succs);
   uint16_t ip_begin;
   uint16_t ip_end;
   bool reconverges;
   bool reconverges_early;
   bool early_preamble_member;
   QSC_ARRAY(struct qsc_instr *, keeps);
   void *pass_data;
   uint32_t index;
   struct qsc_block *idom;
   QSC_ARRAY(struct qsc_block *, dominated);
   uint32_t dom_pre;
   uint32_t dom_post;
   uint32_t loop_depth; /* loops around the block when it was translated */
};

struct qsc_array {
   struct qsc_list node;
   uint32_t length; /* scalar components, > 0 */
   uint32_t id;     /* unique in the IR, from 1 */
   struct pyr_def *def;
   struct qsc_reg *latest_write;

   /* Filled by register allocation. */
   uint32_t base;
   uint32_t start_ip;
   uint32_t end_ip;
   struct qsc_merge_set *merge_set;
   uint32_t merge_set_offset;

   bool half;
};

struct qsc_ir {
   struct qsc_compiler *compiler;
   uint32_t type; /* zuna_shader_stage */
   struct linear_ctx *instr_arena;
   QSC_ARRAY(struct qsc_instr *, inputs);
   QSC_ARRAY(struct qsc_instr *, varying_fetches);
   QSC_ARRAY(struct qsc_instr *, addr0_readers);
   QSC_ARRAY(struct qsc_instr *, addr1_readers);
   QSC_ARRAY(struct qsc_instr *, srgb_samples);
   QSC_ARRAY(struct qsc_instr *, tg4_samples);
   struct qsc_list blocks;
   struct qsc_list arrays;
   uint32_t serial_counter;
   /* Registers zeroed with the latest instruction, one per operand it was
    * made for: taken before the arena's, so an instruction and its
    * operands cost one allocation. */
   struct qsc_reg *reg_pool;
   uint32_t reg_pool_left;
};

/* ------------------------------------------------------------------------ */
/* Cursors and builders.                                                    */

enum qsc_cursor_option : uint32_t {
   QSC_CURSOR_BEFORE_BLOCK = 0,
   QSC_CURSOR_AFTER_BLOCK = 1,
   QSC_CURSOR_BEFORE_INSTR = 2,
   QSC_CURSOR_AFTER_INSTR = 3,
};

struct qsc_insert_cursor {
   uint32_t option; /* qsc_cursor_option */
   union {
      struct qsc_block *block;
      struct qsc_instr *instr;
   };
};

struct qsc_instr_builder {
   struct qsc_insert_cursor cursor;
};

static inline struct qsc_insert_cursor qsc_before_block(struct qsc_block *b)
{
   struct qsc_insert_cursor c = {QSC_CURSOR_BEFORE_BLOCK, {b}};
   return c;
}

static inline struct qsc_insert_cursor qsc_after_block(struct qsc_block *b)
{
   struct qsc_insert_cursor c = {QSC_CURSOR_AFTER_BLOCK, {b}};
   return c;
}

static inline struct qsc_insert_cursor qsc_before_instr(struct qsc_instr *i)
{
   struct qsc_insert_cursor c = {QSC_CURSOR_BEFORE_INSTR, {}};
   c.instr = i;
   return c;
}

static inline struct qsc_insert_cursor qsc_after_instr(struct qsc_instr *i)
{
   struct qsc_insert_cursor c = {QSC_CURSOR_AFTER_INSTR, {}};
   c.instr = i;
   return c;
}

static inline struct qsc_block *qsc_cursor_block(struct qsc_insert_cursor c)
{
   return c.option <= QSC_CURSOR_AFTER_BLOCK ? c.block : c.instr->block;
}

static inline struct qsc_instr_builder qsc_builder_at(struct qsc_insert_cursor c)
{
   struct qsc_instr_builder b = {c};
   return b;
}

/* Kind 2 on the block's terminator, else kind 1 on the block. */
struct qsc_insert_cursor qsc_before_terminator(struct qsc_block *block);

/* ------------------------------------------------------------------------ */
/* Opcode helpers.                                                          */

static inline unsigned qsc_opc_cat(uint32_t opc) { return opc >> 7; }
static inline bool qsc_is_meta(const struct qsc_instr *i) { return qsc_opc_cat(i->opc) == 8; }
bool qsc_opc_is_terminator(uint32_t opc);
/* stg, stl, stp, g2l, l2g, stlw, stgb, stib and stg.a. */
bool is_store(uint32_t opc);

/* A source reading an SSA value (SSA or array flag). */
static inline bool qsc_reg_is_ssa_src(const struct qsc_reg *r)
{
   return (r->flags & (QSC_REG_SSA | QSC_REG_ARRAY)) != 0;
}

/* The instruction defining a source's value, or null. */
static inline struct qsc_instr *qsc_ssa_src_instr(const struct qsc_reg *src)
{
   return src && qsc_reg_is_ssa_src(src) && src->def ? src->def->instr : NULL;
}

/* ------------------------------------------------------------------------ */
/* IR lifetime.                                                             */

struct qsc_ir *qsc_create(struct qsc_compiler *compiler, struct qsc_shader_variant *variant);
void qsc_destroy(struct qsc_ir *ir);

/* ------------------------------------------------------------------------ */
/* Blocks.                                                                  */

struct qsc_block *qsc_block_create(struct qsc_ir *ir);
void qsc_block_add_predecessor(struct qsc_block *block, struct qsc_block *pred);
void qsc_block_remove_predecessor(struct qsc_block *block, struct qsc_block *pred);
unsigned qsc_block_get_pred_index(struct qsc_block *block, struct qsc_block *pred);
void qsc_block_link_physical(struct qsc_block *pred, struct qsc_block *succ);
struct qsc_instr *qsc_block_get_terminator(struct qsc_block *block);
struct qsc_instr *qsc_block_take_terminator(struct qsc_block *block);
struct qsc_instr *qsc_block_get_last_non_terminator(struct qsc_block *block);
struct qsc_instr *qsc_block_get_last_phi(struct qsc_block *block);
struct qsc_instr *qsc_block_get_first_instr(struct qsc_block *block);
/* The printed block id: the IR block's index, else the record's address. */
uint32_t qsc_block_id(const struct qsc_block *block);

/* ------------------------------------------------------------------------ */
/* Instructions.                                                            */

struct qsc_instr *qsc_instr_create_at(struct qsc_insert_cursor cursor, uint32_t opc,
                                      unsigned ndst, unsigned nsrc);
struct qsc_instr *qsc_instr_create_at_end(struct qsc_block *block, uint32_t opc,
                                          unsigned ndst, unsigned nsrc);
struct qsc_instr *qsc_build_instr(struct qsc_instr_builder *builder, uint32_t opc,
                                  unsigned ndst, unsigned nsrc);
struct qsc_reg *qsc_dst_create(struct qsc_instr *instr, unsigned num, unsigned flags);
struct qsc_reg *qsc_src_create(struct qsc_instr *instr, unsigned num, unsigned flags);
void qsc_instr_add_dep(struct qsc_instr *instr, struct qsc_instr *dep);
void qsc_instr_remove(struct qsc_instr *instr);
struct qsc_instr *qsc_instr_clone(struct qsc_instr *instr);
void qsc_clear_mark(struct qsc_ir *ir);
void qsc_validate(struct qsc_ir *ir);

/* ------------------------------------------------------------------------ */
/* Repeat groups.                                                           */

/* Up to four same-opcode instructions, the first n used; passed by value. */
struct qsc_instr_rpt {
   struct qsc_instr *instrs[4];
   unsigned n;
};

struct qsc_instr_rpt qsc_instr_create_rpt(struct qsc_instr **instrs, unsigned n);
bool qsc_instr_is_rpt(const struct qsc_instr *instr);
/* In line: the register merging walk asks it of every instruction. */
static inline bool qsc_instr_is_first_rpt(const struct qsc_instr *instr) { return instr->rpt_next && !instr->rpt_prev; }
struct qsc_instr *qsc_instr_prev_rpt(const struct qsc_instr *instr);
struct qsc_instr *qsc_instr_first_rpt(struct qsc_instr *instr);
unsigned qsc_instr_rpt_length(const struct qsc_instr *instr);

/* ------------------------------------------------------------------------ */
/* Registers, address registers and arrays.                                 */

struct qsc_reg *qsc_reg_clone(struct qsc_ir *ir, const struct qsc_reg *reg);
struct qsc_reg *qsc_reg_set_last_array(struct qsc_instr *instr, struct qsc_reg *dst,
                                       struct qsc_reg *latest);
void qsc_instr_set_address(struct qsc_instr *instr, struct qsc_instr *addr);
struct qsc_instr *qsc_create_addr1(struct qsc_instr_builder *builder, unsigned value);
struct qsc_array *qsc_lookup_array(struct qsc_ir *ir, unsigned id);

/* ------------------------------------------------------------------------ */
/* Moves, immediates, vectors, constant stores.                             */

/* An SSA destination (unassigned register) linked back to instr. */
struct qsc_reg *qsc_ssa_dst(struct qsc_instr *instr, unsigned flags);
/* An SSA source reading value's first destination, with its write mask. */
struct qsc_reg *qsc_ssa_src(struct qsc_instr *instr, struct qsc_instr *value, unsigned flags);
struct qsc_instr *qsc_MOV(struct qsc_instr_builder *builder, struct qsc_instr *src, uint32_t type);
struct qsc_instr *create_immed_typed_shared(struct qsc_instr_builder *builder, uint32_t value,
                                            uint32_t type);
struct qsc_instr *qsc_create_collect(struct qsc_instr_builder *builder,
                                     struct qsc_instr *const *values, unsigned n);
void qsc_split_dest(struct qsc_instr_builder *builder, struct qsc_instr **out,
                    struct qsc_instr *value, unsigned base, unsigned n);
struct qsc_instr *qsc_split_off_scalar(struct qsc_instr_builder *builder, struct qsc_instr *value,
                                       unsigned bit_size);
struct qsc_instr *qsc_store_const(struct qsc_shader_variant *variant,
                                  struct qsc_instr_builder *builder, struct qsc_instr *value,
                                  unsigned dst);

/* ------------------------------------------------------------------------ */
/* Preamble, numbering, uses.                                               */

struct qsc_instr *qsc_create_empty_preamble(struct qsc_ir *ir);
struct qsc_instr *qsc_find_shpe(struct qsc_ir *ir);
/* Where the main program starts: the first block, or, when it ends in shps,
 * the join its second successor leads to (every wave passes it, whether it
 * ran the preamble or skipped it). */
struct qsc_block *qsc_main_start_block(struct qsc_ir *ir);
struct qsc_instr *qsc_find_end(struct qsc_ir *ir);

unsigned qsc_count_instructions(struct qsc_ir *ir);
unsigned qsc_count_instructions_sched(struct qsc_ir *ir);
unsigned qsc_count_instructions_ra(struct qsc_ir *ir);

void qsc_find_ssa_uses(struct qsc_ir *ir, void *mem_ctx, bool include_deps);
typedef bool (*qsc_use_filter_cb)(struct qsc_instr *use, unsigned src_n);
void qsc_find_ssa_uses_for(struct qsc_ir *ir, void *mem_ctx, qsc_use_filter_cb filter);
/* Use sets handed out from arrays of them, all freed with mem_ctx: most hold
 * a use or two, and a set of its own costs an allocation and a free. */
struct qsc_use_set_pool {
   void *mem_ctx;
   struct set *chunk, *next, *end;
};
struct set *qsc_use_set_pool_get(struct qsc_use_set_pool *p);
/* Adds each use of a value whose use set is already made (not null) to it,
 * sources only: for passes that read the uses of a few values, which they
 * give empty sets first (a set for every value costs more than they do). */
void qsc_fill_made_uses(struct qsc_ir *ir);

/* ------------------------------------------------------------------------ */
/* Precision and recognizers.                                               */

void qsc_set_dst_type(struct qsc_instr *instr, bool half);
void qsc_fixup_src_type(struct qsc_instr *instr);
struct qsc_instr *qsc_get_cond_for_nonzero_compare(struct qsc_instr *instr);
unsigned qsc_is_subreg_move(const struct qsc_instr *instr);

/* ------------------------------------------------------------------------ */
/* Operand legality.                                                        */

bool qsc_valid_flags(const struct qsc_instr *instr, unsigned n, unsigned flags);
bool qsc_valid_immediate(const struct qsc_instr *instr, int32_t value);
bool qsc_valid_const(const struct qsc_instr *instr, unsigned n, unsigned index);
int qsc_flut(const struct qsc_reg *reg);
/* The bits of float-table entry index (0 to 11), half or single precision. */
uint32_t qsc_flut_value(int index, bool half);
bool qsc_supports_rpt(const struct qsc_compiler *compiler, uint32_t opc);
bool is_scalar_alu(const struct qsc_instr *instr, const struct qsc_compiler *compiler);

/* ------------------------------------------------------------------------ */
/* Printer and names.                                                       */

void qsc_print(struct qsc_ir *ir);
/* The name table's entry (null for an empty slot); "??meta??" for 1024-1151. */
const char *disasm_a3xx_instr_name(uint32_t opc);
/* One block as qsc_print logs it, or null when memory runs out; release with free(). */
char *qsc_block_print_text(struct qsc_block *block);
