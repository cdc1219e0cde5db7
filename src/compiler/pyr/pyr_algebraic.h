// The table-driven algebraic rewrite engine: rule tables (constant data
// written by algebraic/pyr_algebraic_gen.py) and the one engine that runs
// any of them over a function body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_search_predicates.h"

struct util_dynarray;

// Search opcodes: the ALU opcodes, then one number per conversion family.
enum pyr_search_op : uint16_t {
  pyr_search_op_i2f = 449,
  pyr_search_op_u2f,
  pyr_search_op_f2f,
  pyr_search_op_f2u,
  pyr_search_op_f2i,
  pyr_search_op_u2u,
  pyr_search_op_i2i,
  pyr_search_op_b2f,
  pyr_search_op_b2i,
  pyr_num_search_ops,
};

struct pyr_algebraic_transform {
  uint16_t search;    // value index of the search expression
  uint16_t replace;   // value index of the replacement
  uint32_t condition; // condition-flag index; 0xFFFFFFFF ends a list
};
static_assert(sizeof(pyr_algebraic_transform) == 8);

enum pyr_search_value_kind : uint8_t {
  pyr_search_value_expression = 0,
  pyr_search_value_variable = 1,
  pyr_search_value_constant = 2,
};

// Flags of an expression node.
enum : uint16_t {
  PYR_SEARCH_EXCLUDE_MASK = 0x3F,    // math controls that forbid the match
  PYR_SEARCH_SET_SHIFT = 6,          // math controls added to the built instruction
  PYR_SEARCH_SET_MASK = 0x3F << 6,
  PYR_SEARCH_SWAP_SOURCES = 0x1000,  // match sources 0 and 1 reversed
};

// bit_size: > 0 that size; 0 any size (search) or the handed-down size
// (replacement); -k-1 the size of variable k (replacement).
struct pyr_search_expression {
  uint8_t kind;
  int8_t bit_size;
  uint16_t flags;
  uint8_t component; // 5-bit signed: bit 4 set means any
  uint8_t pad0;
  uint16_t opcode;   // search opcode in bits 0-12
  int8_t comm_expr_idx;
  uint8_t comm_exprs;
  uint16_t srcs[4];
  int16_t cond;
  uint8_t pad1[4];
};

struct pyr_search_variable {
  uint8_t kind;
  int8_t bit_size;
  uint8_t variable; // bit 7: must be a constant
  uint8_t pad0;
  int16_t cond;
  uint8_t swizzle[16];
  uint8_t pad1[2];
};

struct pyr_search_constant {
  uint8_t kind;
  int8_t bit_size;
  uint8_t type; // pyr_alu_type base: int, uint, bool, float
  uint8_t pad0[5];
  union {
    uint64_t u;
    int64_t i;
    double d;
  } data;
  uint8_t pad1[8];
};

union pyr_search_value {
  pyr_search_expression expr;
  pyr_search_variable var;
  pyr_search_constant cnst;
};
static_assert(sizeof(pyr_search_value) == 24);
static_assert(offsetof(pyr_search_expression, srcs) == 10 && offsetof(pyr_search_expression, cond) == 18);
static_assert(offsetof(pyr_search_variable, swizzle) == 6 && offsetof(pyr_search_constant, data) == 8);

struct pyr_pass_op_entry {
  const uint16_t *filter; // per automaton state; null with one filtered state
  uint32_t num_filtered_states; // 0: no rule involves the opcode
  uint8_t num_inputs;
  // Whether some state of the opcode has rules: the engine looks at the
  // opcode's instructions only then.
  uint8_t root;
  uint8_t pad[2];
  const uint16_t *table;  // n^k automaton states
};
static_assert(sizeof(pyr_pass_op_entry) == 24);

// What an expression asks of its instruction's own sources and theirs, by
// value index (zero for other values): most attempts fail on these, which
// the engine tests before it matches.
enum : uint8_t {
  PYR_SEARCH_SIG_CONSTANTS = 1,    // a source is a constant
  PYR_SEARCH_SIG_SHARED = 2,       // a variable is met twice
  PYR_SEARCH_SIG_EXPRESSIONS = 4,  // a source is an expression
  PYR_SEARCH_SIG_CONDITIONS = 8,   // such a source, or one of its own, has a condition
  PYR_SEARCH_SIG_ROOT_SHARED = 16, // twice among the root's sources, read alike in either order
  PYR_SEARCH_SIG_CHILD_SHARED = 32, // once under each of the first two sources, among their first two
};
struct pyr_search_signature {
  uint8_t bit_size[4]; // > 0: the source's size
  uint16_t op[4];      // an expression source's search opcode
  uint8_t kind[4];     // 0 any value, 1 a constant, 2 an expression
  // Two pairs of places of one variable: source j as j << 4 | 15, source i
  // of source j as j << 4 | i; 0xFF ends.
  uint8_t shared[4];
  uint8_t flags;
  uint8_t pad[3];
};
static_assert(sizeof(pyr_search_signature) == 24);

struct pyr_algebraic_table {
  const pyr_algebraic_transform *transforms;
  const uint16_t *transform_offsets;
  const pyr_pass_op_entry *pass_op_table;
  const pyr_search_value *values;
  const pyr_search_expression_cond *expression_cond;
  const pyr_search_variable_cond *variable_cond;
  const pyr_search_signature *signatures; // null: none
  const pyr_pass_op_entry *op_states;     // pass_op_table's entries by pyr_op
};

#define PYR_ALGEBRAIC_MAX_VARIABLES 24

struct pyr_match_state {
  uint32_t fp_math_ctrl;
  uint8_t comm_op_direction;
  uint8_t comm_dirs_read; // the bits of comm_op_direction a match looked at
  uint32_t variables_seen;
  util_dynarray *states;
  const pyr_pass_op_entry *pass_op_table;
  const pyr_algebraic_table *table;
  pyr_alu_src variables[PYR_ALGEBRAIC_MAX_VARIABLES];
  pyr_search_analysis *analysis;
  // Set when the state array could not grow: the engine stops before the
  // next rewrite and keeps the IR valid.
  bool out_of_memory;
};

extern const uint8_t identity_swizzle[16];

uint16_t pyr_search_op_for_pyr_op(pyr_op op);

// Runs the table over the body with the pass's condition flags (entry 0 is
// always 1); returns whether anything changed. Keeps block indices and
// dominance valid: control flow never changes.
bool pyr_algebraic_impl(pyr_function_impl *impl, const uint8_t *condition_flags, const pyr_algebraic_table *table);

// The engine's steps, for its own tests.
// Tries the commutative orders of a search pattern in increasing direction
// order; true at the first that matches, with its variables bound.
// fp_math_ctrl gathers the math controls of the instructions the attempts
// looked at, as trying every order in turn would.
bool match_search(const pyr_algebraic_table *table, const pyr_search_expression *search, pyr_alu_instr *instr,
                  pyr_match_state *state);
bool match_expression(const pyr_algebraic_table *table, const pyr_search_expression *expr,
                      pyr_alu_instr *instr, unsigned num_components, const uint8_t *swizzle,
                      pyr_match_state *state);
pyr_alu_src construct_value(pyr_builder *build, const pyr_search_value *value, unsigned num_components,
                            unsigned bit_size, pyr_match_state *state);
// The test before a match by the signature of search value `search`, at
// any instruction: false only where match_search fails too.
bool search_signature_fits(const pyr_algebraic_table *table, uint16_t search, const pyr_alu_instr *instr);

// The IR's generated passes (algebraic/pyr_algebraic_rules.txt).
bool pyr_opt_algebraic(pyr_shader *shader);
bool pyr_opt_algebraic_late(pyr_shader *shader);
bool pyr_opt_reassociate_matrix_mul(pyr_shader *shader);

// Each pass's condition flags from the options, the float controls and the
// stage; the arrays hold the passes' condition counts.
void pyr_opt_algebraic_condition_flags(const pyr_compiler_options *o, uint32_t fc, unsigned stage, uint8_t *flag);
void pyr_opt_algebraic_late_condition_flags(const pyr_compiler_options *o, uint32_t fc, unsigned stage,
                                            uint8_t *flag);
void pyr_opt_reassociate_matrix_mul_condition_flags(const pyr_compiler_options *o, uint32_t fc, unsigned stage,
                                                    uint8_t *flag);
extern const unsigned pyr_opt_algebraic_num_conditions;
extern const unsigned pyr_opt_algebraic_late_num_conditions;
extern const unsigned pyr_opt_reassociate_matrix_mul_num_conditions;
extern const pyr_algebraic_table pyr_opt_algebraic_table;
extern const pyr_algebraic_table pyr_opt_algebraic_late_table;
extern const pyr_algebraic_table pyr_opt_reassociate_matrix_mul_table;
