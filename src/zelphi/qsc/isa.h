/*
 * The Adreno instruction-set description (generated from isa.desc by
 * isaspec.py) and the decoder, disassembler and field-level encoder that
 * interpret it.
 */
#ifndef QSC_ISA_H
#define QSC_ISA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

/* Field kinds, numbered as the description numbers them. */
enum isa_field_kind {
   ISA_TYPE_BRANCH = 0,
   ISA_TYPE_ABSBRANCH = 1,
   ISA_TYPE_INT = 2,
   ISA_TYPE_UINT = 3,
   ISA_TYPE_HEX = 4,
   ISA_TYPE_OFFSET = 5,
   ISA_TYPE_UOFFSET = 6,
   ISA_TYPE_FLOAT = 7,
   ISA_TYPE_BOOL = 8,
   ISA_TYPE_BOOL_INV = 9,
   ISA_TYPE_ENUM = 10,
   ISA_TYPE_CUSTOM = 11,
   ISA_TYPE_ASSERT = 12,
   ISA_TYPE_BITSET = 13,
};

struct isa_decode_scope;
struct isa_bitset;

/* A compiled expression of the description, evaluated in a decoding scope. */
typedef uint64_t (*isa_expr_t)(struct isa_decode_scope *scope);

struct isa_enum_value {
   uint64_t value;
   const char *text;
};

struct isa_enum {
   unsigned num_values;
   const struct isa_enum_value *values;
   const char *name;
};

/* (outer name, inner name): an inner name a sub-format does not resolve is
 * answered by the outer name in the enclosing instruction. */
struct isa_field_param {
   const char *outer;
   const char *inner;
   uint16_t outer_id, inner_id;
};

struct isa_field_params {
   unsigned num_params;
   const struct isa_field_param *params;
};

struct isa_field {
   const char *name;
   isa_expr_t expr;              /* derived field: computes the value */
   unsigned low, high;
   enum isa_field_kind type;
   const char *display;          /* flags */
   const struct isa_enum *enums; /* enumerations */
   bool call;                    /* branches: the target is a function */
   uint64_t val;                 /* asserts: the expected value */
   const struct isa_bitset *const *bitsets; /* sub-formats: candidates */
   const struct isa_field_params *params;
   uint16_t name_id; /* the name's place in isa_field_names */
};

struct isa_case {
   isa_expr_t expr; /* none for the default case, which comes last */
   const char *display;
   unsigned num_fields;
   const struct isa_field *fields;
};

struct isa_encode_value;

/* The packer's plan, generated with the description: what it does with one
 * stored field or assert of a chosen case. */
enum isa_pack_op {
   ISA_PACK_ASSERT, /* clears clear, sets bits, until a case with a template */
   ISA_PACK_UINT,
   ISA_PACK_SINT,   /* takes a 32-bit immediate sign-extended */
   ISA_PACK_SUB,    /* the chosen sub-format's word */
};

struct isa_pack_field {
   uint16_t name_id; /* ISA_NAME_NONE for asserts */
   uint8_t low, width;
   enum isa_pack_op op;
   uint64_t mask;        /* width ones */
   uint64_t clear, bits; /* asserts */
   const struct isa_field *field;
};

/* A case of a format or of one of its parents, in the order the packer
 * chooses them: per level its conditional cases, then its default. */
struct isa_pack_case {
   const struct isa_case *c;
   /* the condition on the values being encoded, when they answer every
    * name it reads: first holds each name's first value, or ISA_NAME_NONE */
   bool (*fast)(const uint16_t *first, const struct isa_encode_value *values, uint32_t gpu_id,
                struct isa_decode_scope *scope, uint64_t *value);
   unsigned num_fields;
   const struct isa_pack_field *fields; /* derived fields left out */
};

struct isa_encode_fields;
struct isa_leaf_value;

/* The values a sub-format's conditions may read through its field's
 * parameters: those of the format that holds it. */
struct isa_direct_outer {
   const struct isa_field_params *params;
   const struct isa_encode_fields *parent;
   /* from a straight-line packer: each name's slot, the slots' values and
    * which are set; null slot_of: parent searched */
   const uint8_t *slot_of;
   const struct isa_encode_value *const *slots;
   uint64_t have;
   /* and the values of its derived fields a parameter may name */
   const struct isa_leaf_value *derived;
   unsigned num_derived;
   /* or the slots' values themselves, in place of slots (and parent) */
   const uint64_t *values;
};

/* A format's packing in straight-line code, generated with the description:
 * the word the packer makes of these values, or false where it leaves them
 * to the packer (a name set twice, a condition the values do not answer, a
 * sub-format not packed ahead and without such code, any error). */
typedef bool (*isa_direct_t)(const struct isa_bitset *b, const struct isa_encode_fields *enc, uint32_t gpu_id,
                             const struct isa_direct_outer *outer, uint64_t *word);
/* The same packing from the values' slots (by slot_of, each name at most
 * once; have: the slots set), as an encoder that knew the format while it
 * set the values could find them: direct finds them, then packs this way. */
typedef bool (*isa_slots_t)(const struct isa_bitset *b, const struct isa_encode_fields *enc, uint32_t gpu_id,
                            const struct isa_direct_outer *outer, const struct isa_encode_value *const *slots,
                            uint64_t have, uint64_t *word);
/* The same packing of an instruction's own format from the values by slot:
 * each slot's value and sub-format, the slots set and those holding 32-bit
 * immediates. False also where a sub-format is not packed ahead. */
typedef bool (*isa_values_t)(const struct isa_bitset *b, uint32_t gpu_id, const uint64_t *values,
                             const struct isa_encode_fields *const *subs, uint64_t have, uint64_t imm32,
                             uint64_t *word);

struct isa_bitset {
   const struct isa_bitset *parent;
   const char *name;
   uint32_t gen_min, gen_max; /* GPU generation x 100; max all ones: open */
   unsigned size;             /* bits of the format */
   uint64_t match, dontcare, mask;
   unsigned num_cases;
   const struct isa_case *const *cases;
   unsigned num_pack_cases;
   const struct isa_pack_case *pack_cases;
   /* A format whose word no condition changes (no stored field in a
    * conditional case, no assert a conditional template cuts off, and
    * sub-formats only when it has no conditions): its stored fields and
    * asserts in order, and the names its conditions read. When the values
    * name all of those, the conditions read only the values, and nothing
    * but their own scope sees them. */
   bool simple;
   unsigned num_simple_fields;
   const struct isa_pack_field *simple_fields;
   unsigned num_cond_names;
   const uint16_t *cond_names;
   /* Of a simple format: its stored fields (asserts left out), and whether
    * every name its conditions read is one of theirs. Values that name
    * those fields once each in the plan's order then go one to each. */
   unsigned num_simple_stored;
   bool conds_stored;
   /* by name number, a bit for each name of a field (of any kind, in any
    * case) of the format and its parents */
   const uint64_t *field_names;
   isa_direct_t direct; /* null: only the packer */
   /* of a format with direct: each name's slot by its number (0xff: none),
    * below num_slots */
   const uint8_t *slot_of;
   unsigned num_slots;
   isa_slots_t direct_slots;
   isa_values_t direct_values;
   /* Of a simple format whose conditions read only its stored fields: the
    * plan's loops of isa_encode_prepack and isa_encode_pack_leaf in
    * straight-line code, called once the count is checked */
   bool (*prepack)(const struct isa_bitset *b, struct isa_encode_fields *fields);
   bool (*pack_leaf)(const struct isa_bitset *b, const struct isa_leaf_value *values, uint64_t *word);
};

struct isa_totals {
   unsigned bitsets, fields, instructions, root_lists, enums;
};

/* The generated description. */
extern const struct isa_bitset *isa_instructions[];          /* null-terminated */
extern const struct isa_bitset *const isa_all_bitsets[];     /* null-terminated */
extern const struct isa_bitset *const *const isa_root_lists[]; /* further lists */
extern const struct isa_enum *const isa_enums[];
extern const struct isa_totals isa_description_totals;
/* The formats of each name of isa_form_names, in table order, null-terminated. */
extern const struct isa_bitset *const *const isa_forms_by_name[];

/* A name of no field: the number of a name that is not in isa_field_names. */
#define ISA_NAME_NONE 0xffffu

/* Expression helpers called by the generated code. */
uint64_t isa_decode_field(struct isa_decode_scope *scope, const char *field_name);
uint64_t isa_decode_field_id(struct isa_decode_scope *scope, unsigned name_id);
uint32_t isa_decode_gpu_id(struct isa_decode_scope *scope);
/* For the packer's conditions: a name that is no field of the scope's format
 * and that a parameter passes in, answered by a value of the enclosing
 * scope's, as the interpreter would answer it; false otherwise. */
bool isa_fast_outer(struct isa_decode_scope *scope, unsigned name_id, uint64_t *value);
/* For the straight-line packers: a parameter's outer value (an enclosing
 * value, or a derived field's value the enclosing packer worked out, as the
 * interpreter would find it); and a sub-format field's word, packed ahead
 * or by its format's own straight-line code. False where the packer
 * decides. */
bool isa_direct_param(const struct isa_direct_outer *outer, unsigned inner_id, uint64_t *value);
bool isa_direct_sub(const struct isa_encode_value *ev, const struct isa_bitset *const *list,
                    const struct isa_field_params *params, const struct isa_encode_fields *parent,
                    const uint8_t *slot_of, const struct isa_encode_value *const *slots, uint64_t have,
                    const struct isa_leaf_value *derived, unsigned num_derived, uint32_t gpu_id, uint64_t *word);
/* isa_direct_sub for a packer given the values by slot */
bool isa_values_sub(const struct isa_encode_fields *sub, const struct isa_bitset *const *list,
                    const struct isa_field_params *params, const uint8_t *slot_of, const uint64_t *values,
                    uint64_t have, const struct isa_leaf_value *derived, unsigned num_derived, uint32_t gpu_id,
                    uint64_t *word);

/* ------------------------------------------------------------ disassembler */

struct qsc_isa_entrypoint {
   const char *name;
   uint32_t offset; /* in instructions */
};

struct qsc_isa_field_value {
   const char *str;
   uint64_t num;
};

struct isa_print_state {
   FILE *out;
   unsigned line_column;
};

struct qsc_isa_disasm_settings {
   uint32_t gpu_id;
   bool show_errors;
   uint32_t max_errors;
   bool branch_labels;
   bool stop;
   void *cbdata;
   void (*field_cb)(void *data, const char *field_name, struct qsc_isa_field_value *val);
   void (*field_print_cb)(struct isa_print_state *state, const char *field_name, uint64_t val);
   void (*pre_instr_cb)(void *data, unsigned n, void *instr);
   void (*post_instr_cb)(void *data, unsigned n, void *instr);
   void (*no_match_cb)(FILE *out, const uint32_t *dwords, size_t sizedwords);
   unsigned num_entrypoints;
   const struct qsc_isa_entrypoint *entrypoints;
};

/* Decodes size/8 words to out, one line per instruction. */
void qsc_isa_disasm(void *bin, int sz, FILE *out, const struct qsc_isa_disasm_settings *options);

/* Prints the instructions of bin to a string (errors shown). */
std::string qsc_isa_disasm_to_string(const uint64_t *words, unsigned count, uint32_t gpu_id,
                                     bool branch_labels = false);

/* The single instruction of the instruction list that word decodes as on
 * gpu_id, or null (no match, or a conflict between two). */
const struct isa_bitset *isa_find_instruction(uint64_t word, uint32_t gpu_id);

/* All instructions (any generation) with this name, at most max of them. */
unsigned isa_instructions_named(const char *name, const struct isa_bitset **out, unsigned max);

/* ------------------------------------------------------- field-level encoder */

/* Fields of one format to pack, by name; a sub-format field gives the chosen
 * candidate and its own fields. */
struct isa_encode_value;

struct isa_encode_fields {
   const struct isa_bitset *bitset;
   unsigned count;
   struct isa_encode_value *values;
   /* set by isa_encode_prepack: the word the packer makes of these values */
   bool packed = false;
   uint64_t word = 0;
};

struct isa_encode_value {
   const char *name;
   uint64_t value;
   const struct isa_encode_fields *sub; /* for sub-format fields */
   bool imm32; /* a 32-bit two's-complement immediate: signed fields take it sign-extended */
   /* the name's place in isa_field_names; ISA_NAME_NONE: looked up by name */
   uint16_t id = ISA_NAME_NONE;
};

/* Packs the fields into bitset's word for gpu_id: fixed bits, then every field
 * the chosen cases hold. Returns false with a message in *error when a value
 * does not fit its field, a name is not a field of the chosen cases, or the
 * bitset does not exist on gpu_id; never a silently different word. */
bool isa_encode_bitset(const struct isa_encode_fields *fields, uint32_t gpu_id, uint64_t *word,
                       std::string *error);

/* Packs a sub-format ahead, before its parent, when its word can depend on
 * nothing else: a simple format whose values name its stored fields once
 * each in its plan's order, every one fitting, its sub-formats packed ahead
 * too. Sets fields->packed then, and the packer takes fields->word as is;
 * otherwise (an error among them) leaves it to the packer. Call it on the
 * sub-formats innermost first, once their values are final. */
bool isa_encode_prepack(struct isa_encode_fields *fields, uint32_t gpu_id);

/* A value of a sub-format packed on its own: its name's number and value,
 * and for a sub-format field the format whose word the value is. */
struct isa_leaf_value {
   uint16_t id;
   uint64_t value;
   const struct isa_bitset *sub = nullptr;
};

/* The word isa_encode_prepack makes of these values (sub-formats among them
 * already packed, no 32-bit immediates) of bitset, or false where it would
 * leave them to the packer. */
bool isa_encode_pack_leaf(const struct isa_bitset *bitset, const struct isa_leaf_value *values, unsigned count,
                          uint32_t gpu_id, uint64_t *word);

#include <deque>
#include <vector>

/* The stored fields of a decoded word, in the form the packer takes: per
 * level of the format the first case whose condition holds and the default
 * case; signed fields sign-extended. */
struct isa_decoded_fields {
   struct isa_encode_fields fields = {};
   std::vector<struct isa_encode_value> values;
   std::deque<isa_decoded_fields> subs;
   std::deque<std::string> names;
};

/* Decodes word (of bitset, or of the instruction it matches when bitset is
 * null) into its field values. False with a message when it does not decode. */
bool isa_decode_fields(uint64_t word, uint32_t gpu_id, const struct isa_bitset *bitset,
                       struct isa_decoded_fields *out, std::string *error);

#endif
