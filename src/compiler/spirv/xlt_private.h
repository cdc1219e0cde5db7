// The front end's own state: the builder of one translation, the value table
// indexed by SPIR-V id, decoration records, type records and the handlers
// every part of the front end shares.
#pragma once

#include <string>

#include <stdarg.h>
#include <stdio.h>

#include <spirv/unified1/spirv.h>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/spirv/spirv_info.h"
#include "compiler/spirv/spirv_to_pyr.h"
#include "util/ralloc.h"

struct hash_table;
struct set;
struct xlt_builder;
struct xlt_value;

// ---------------------------------------------------------------------------
// Debug flags of ZUNA_SPIRV_DEBUG

enum {
  XLT_DEBUG_STRUCTURED = 0x1,
  XLT_DEBUG_VALUES = 0x2,
  XLT_DEBUG_ASM = 0x4,
  XLT_DEBUG_COLOR = 0x8,
  XLT_DEBUG_OFFSETS = 0x10,
};
extern uint32_t zuna_spirv_debug;
void initialize_zuna_spirv_debug();

// ---------------------------------------------------------------------------
// Types

enum xlt_base_type : uint32_t {
  xlt_base_type_void,
  xlt_base_type_scalar,
  xlt_base_type_vector,
  xlt_base_type_matrix,
  xlt_base_type_array,
  xlt_base_type_struct,
  xlt_base_type_pointer,
  xlt_base_type_image,
  xlt_base_type_sampler,
  xlt_base_type_sampled_image,
  xlt_base_type_accel_struct,
  xlt_base_type_ray_query,
  xlt_base_type_function,
  xlt_base_type_event,
  xlt_base_type_cooperative_matrix,
  xlt_base_type_tensor_layout,
  xlt_base_type_tensor_view,
  xlt_base_type_buffer,
};

struct xlt_type {
  xlt_base_type base_type;
  const glsl_type *type; // null for function types
  uint32_t id;
  uint32_t length;
  uint32_t stride;
  uint32_t access;
  union {
    xlt_type *array_element;
    xlt_type **members;
    xlt_type *pointed;
    const glsl_type *glsl_image;
    xlt_type *image;
    xlt_type **params;
  };
  union {
    uint32_t *offsets;
    uint32_t storage_class; // SpvStorageClass
    uint32_t image_format;  // pipe_format
    xlt_type *return_type;
    uint8_t row_major_builtin; // bit 0 row-major, bit 1 built-in
  };
  union {
    uint32_t access_qualifier; // SpvAccessQualifier
    uint32_t builtin;          // SpvBuiltIn
  };
  // Tensor layouts: the clamp mode; tensor views: whether the view has
  // dimensions and its permutation.
  uint32_t tensor_clamp_mode;
  uint8_t tensor_view_has_dims;
  uint8_t tensor_permutation[5];
  uint8_t block : 1;
  uint8_t buffer_block : 1;
  uint8_t builtin_block : 1;
  uint8_t packed : 1;
};

// ---------------------------------------------------------------------------
// Values

enum xlt_value_type : uint32_t {
  xlt_value_type_invalid = 0,
  xlt_value_type_undef,
  xlt_value_type_string,
  xlt_value_type_decoration_group,
  xlt_value_type_type,
  xlt_value_type_constant,
  xlt_value_type_pointer,
  xlt_value_type_function,
  xlt_value_type_block,
  xlt_value_type_ssa,
  xlt_value_type_extension,
  xlt_value_type_image_pointer,
};
const char *xlt_value_type_to_string(xlt_value_type type);

enum : uint8_t {
  XLT_VALUE_NONUNIFORM = 0x1,
  XLT_VALUE_NULL_CONSTANT = 0x2,
  XLT_VALUE_UNDEF_CONSTANT = 0x4,
  XLT_VALUE_ENTRY_POINT = 0x8,
};

// A SPIR-V SSA value: a def for vectors and scalars, one child per element
// or member for composites, or a cooperative-matrix variable.
struct xlt_ssa_value {
  bool is_variable;
  union {
    pyr_def *def;
    xlt_ssa_value **elems;
    pyr_variable *var;
  };
  xlt_ssa_value *transposed;
  const glsl_type *type;
};

struct xlt_variable;

// A SPIR-V pointer: a whole variable (neither deref nor desc_index), a
// descriptor index outside its block (desc_index), or a deref chain (deref).
struct xlt_pointer {
  uint32_t mode;  // xlt_variable_mode
  xlt_type *type; // the pointer type; type->pointed is null when untyped
  xlt_variable *var;
  pyr_def *desc_index;
  pyr_deref_instr *deref;
  uint32_t access;
};

struct xlt_variable {
  uint32_t mode; // xlt_variable_mode
  xlt_type *type;
  int32_t descriptor_set;
  int32_t binding;
  bool explicit_binding;
  int32_t offset;
  int32_t input_attachment_index;
  pyr_variable *var;
  int32_t base_location; // a Location given to a whole block
  uint32_t access;
};

enum : uint32_t {
  xlt_access_mode_id = 0,
  xlt_access_mode_literal = 1,
};
struct xlt_access_link {
  uint32_t mode;
  int64_t id; // a literal index, or the id of an SSA value
};
struct xlt_access_chain {
  uint32_t length;
  bool ptr_as_array;
  uint32_t access;
  bool in_bounds;
  xlt_access_link link[1];
};

struct xlt_block;

// A function record of the control-flow builder; only functions with a body
// are on the builder's list.
struct xlt_function {
  pyr_list_node node;
  xlt_type *signature;
  bool called;
  bool body_done;
  pyr_function *pyr_func;
  xlt_block *first_block;
  const uint32_t *end_words;
  uint32_t link_kind; // SpvLinkageType, 0x7fffffff when undecorated
  uint32_t control_mask;
  uint32_t num_blocks;
  // The structured analysis: the reachable blocks in structured order and
  // the constructs in order of start (the function construct first).
  uint32_t num_ordered;
  xlt_block **block_order;
  pyr_list construct_list; // of xlt_construct
};

// How a branch leaves its block, as the structured analysis classifies it.
enum xlt_branch_type : uint32_t {
  xlt_branch_type_none,
  xlt_branch_type_forward,
  xlt_branch_type_if_break,
  xlt_branch_type_switch_break,
  xlt_branch_type_switch_fallthrough,
  xlt_branch_type_loop_break,
  xlt_branch_type_loop_continue,
  xlt_branch_type_loop_back_edge,
  xlt_branch_type_discard,
  xlt_branch_type_terminate_invocation,
  xlt_branch_type_ignore_intersection,
  xlt_branch_type_terminate_ray,
  xlt_branch_type_emit_mesh_tasks,
  xlt_branch_type_return,
  xlt_branch_type_abort,
};

// One successor of a block; a null block is a terminator leaving the
// function or the invocation.
struct xlt_edge {
  xlt_block *block;
  xlt_branch_type branch_type;
};

enum xlt_construct_type : uint32_t {
  xlt_construct_type_function,
  xlt_construct_type_selection,
  xlt_construct_type_loop,
  xlt_construct_type_continue,
  xlt_construct_type_switch,
  xlt_construct_type_case,
};
const char *xlt_construct_type_to_string(xlt_construct_type type);

// A structured construct covering the ordered blocks first_pos <= pos < end_pos.
struct xlt_construct {
  pyr_list_node node; // in the function's construct_list
  xlt_construct_type type;
  bool wants_loop;     // an IR loop around it lets a break leave it early
  bool relay_break;    // a break from inside crosses an IR loop of its own
  bool relay_continue; // a continue from inside does
  bool fallthrough_target;
  xlt_construct *parent;
  xlt_construct *innermost_loop, *innermost_switch, *innermost_case;
  uint32_t first_pos, end_pos;
  uint32_t join_pos; // end_pos, or an early merge of a selection
  uint32_t true_pos, false_pos;
  uint32_t cont_pos;
  // Filled by the emission.
  pyr_loop *nloop;
  struct pyr_if *nif;
  pyr_variable *break_var, *cont_var, *fallthrough_var;
  uint32_t number;
};

struct xlt_switch_target;
struct xlt_block {
  pyr_list_node node;
  const uint32_t *label_words;
  const uint32_t *merge;
  const uint32_t *branch;
  xlt_switch_target *switch_case;
  pyr_intrinsic_instr *end_marker;
  pyr_block *block;
  xlt_function *func; // the function whose body holds the block
  // The structured analysis.
  bool seen;
  uint32_t successors_count;
  xlt_edge *successors;
  uint32_t pos;
  xlt_construct *parent; // the innermost construct holding the block
};

struct xlt_switch_target {
  pyr_list_node node;
  xlt_block *block;
  util_dynarray literals; // of uint64_t
  bool is_default;
};

struct xlt_image_pointer;

typedef bool (*xlt_instruction_handler)(xlt_builder *b, SpvOp opcode, const uint32_t *w,
                                        unsigned count);
// An extended-instruction-set handler: (instruction number, words, count).
typedef bool (*xlt_extension_handler)(xlt_builder *b, uint32_t ext_opcode, const uint32_t *w,
                                      unsigned count);

struct xlt_decoration;

struct xlt_value {
  xlt_value_type value_type;
  uint8_t flags;
  const char *name;
  xlt_decoration *decorations;
  xlt_type *type;
  // The body an SSA value or pointer was defined in; null outside bodies.
  pyr_function_impl *impl;
  union {
    void *ptr;
    const char *str;
    pyr_constant *constant;
    xlt_pointer *pointer;
    xlt_function *func;
    xlt_block *block;
    xlt_ssa_value *ssa;
    xlt_extension_handler ext_handler;
    xlt_image_pointer *image;
  };
};

// ---------------------------------------------------------------------------
// Decorations and execution modes

enum : int32_t {
  XLT_DEC_DECORATION = -1,
  XLT_DEC_EXECUTION_MODE = -2,
  XLT_DEC_STRUCT_MEMBER_NAME0 = -3,
};

struct xlt_decoration {
  xlt_decoration *next;
  int32_t scope;
  uint32_t num_operands;
  const uint32_t *operands;
  xlt_value *group;
  union {
    uint32_t decoration; // SpvDecoration
    uint32_t exec_mode;  // SpvExecutionMode
    const char *member_name;
  };
};

typedef void (*xlt_decoration_foreach_cb)(xlt_builder *b, xlt_value *value, int member,
                                          const xlt_decoration *dec, void *data);
typedef void (*xlt_execution_mode_foreach_cb)(xlt_builder *b, xlt_value *value,
                                              const xlt_decoration *mode, void *data);

// The float types that own an fp-math word.
enum xlt_fp_type : unsigned {
  XLT_FP_FLOAT,
  XLT_FP_FLOAT16,
  XLT_FP_BFLOAT16,
  XLT_FP_E4M3FN,
  XLT_FP_E5M2,
  XLT_FP_DOUBLE,
  XLT_FP_TYPES,
};

// ---------------------------------------------------------------------------
// The builder

struct xlt_builder {
  pyr_builder nb;
  linear_ctx *lin_ctx;

  const uint32_t *words;
  size_t word_count;
  uint32_t spirv_version;

  pyr_shader *shader;
  xlt_translate_options options;

  xlt_block *block;
  xlt_function *func;
  unsigned func_param_idx;
  unsigned func_spirv_param; // OpFunctionParameters of the function seen so far

  size_t spirv_offset;
  const char *current_file;
  int current_line;
  int current_col;

  hash_table *phi_table;
  set *kept_resource_vars;
  const xlt_specialization *specializations;

  uint32_t value_id_bound;
  xlt_value *values;

  uint16_t generator_id;
  uint16_t generator_version;
  const char *source_name;
  uint32_t source_lang;

  spirv_capability_set supported_capabilities;
  spirv_capability_set enabled_capabilities;

  bool noncoherent_color_read;
  bool noncoherent_depth_read;
  bool noncoherent_stencil_read;

  bool wa_compute_barrier_scope;
  bool wa_ignore_workgroup_initializer;
  bool wa_ignore_stray_return;
  bool convert_discard_to_demote;

  zuna_shader_stage entry_point_stage;
  const char *entry_point_name;
  xlt_value *entry_point;
  xlt_value *workgroup_size_builtin;
  uint32_t *interface_ids;
  size_t interface_id_count;

  pyr_list functions; // of xlt_function
  hash_table *debug_file_names;
  uint32_t fp_math_defaults[XLT_FP_TYPES];
  bool physical_addressing;
  uint32_t memory_model;

  uint32_t dx_source_hash_kind; // 0 none, 1 DXIL, 2 DXBC
  uint64_t dx_source_hash;
};

// A failure unwinds to spirv_to_pyr as this exception; nothing else catches it.
struct xlt_failure {};

xlt_builder *xlt_create_builder(const uint32_t *words, size_t word_count, zuna_shader_stage stage,
                                const char *entry_point_name,
                                const xlt_translate_options *options);
// The translation up to the types section: the shader, the preamble, the
// entry point and its literal execution modes. Sets *types_start to the
// first instruction after the preamble.
// Whether every value the body's instructions and ifs read is the value of
// one of its instructions: by the values' numbers, and by a set of the
// instructions, which answers where the numbers cannot (two values of one
// number, a number past the body's count).
bool xlt_values_local(pyr_function_impl *impl);
bool xlt_values_local_by_set(pyr_function_impl *impl);
void xlt_translate_head(xlt_builder *b, const pyr_compiler_options *compiler_options,
                        const uint8_t digest[32], const uint32_t **types_start);

// ---------------------------------------------------------------------------
// Diagnostics

void xlt_logf(xlt_builder *b, int level, size_t offset, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void xlt_log_err(xlt_builder *b, int level, const char *header, const char *fmt, va_list args);
void _xlt_warn(xlt_builder *b, const char *file, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void _xlt_err(xlt_builder *b, const char *file, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The one error line of the log that names why a module is refused.
void xlt_log_refusal(xlt_builder *b, const char *fmt, va_list args);
[[noreturn]] void _xlt_fail(xlt_builder *b, const char *file, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define xlt_warn(b, ...) _xlt_warn(b, __FILE__, __LINE__, __VA_ARGS__)
#define xlt_err(b, ...) _xlt_err(b, __FILE__, __LINE__, __VA_ARGS__)
#define xlt_fail(b, ...) _xlt_fail(b, __FILE__, __LINE__, __VA_ARGS__)
// A check whose message is the condition's own text.
#define xlt_assert(b, expr)                                                    \
  do {                                                                         \
    if (!(expr))                                                               \
      _xlt_fail(b, __FILE__, __LINE__, "%s", #expr);                           \
  } while (0)
#define xlt_fail_if(b, expr, ...)                                              \
  do {                                                                         \
    if (expr)                                                                  \
      _xlt_fail(b, __FILE__, __LINE__, __VA_ARGS__);                           \
  } while (0)

// ---------------------------------------------------------------------------
// Values

xlt_value *xlt_untyped_value(xlt_builder *b, uint32_t id);
xlt_value *xlt_value_of_kind(xlt_builder *b, uint32_t id, xlt_value_type kind);
#define xlt_value(b, id, kind) xlt_value_of_kind(b, id, kind)
[[noreturn]] void _xlt_fail_value_type_mismatch(xlt_builder *b, uint32_t id,
                                                xlt_value_type expected);
[[noreturn]] void _xlt_fail_value_not_pointer(xlt_builder *b, uint32_t id);
xlt_type *xlt_get_type(xlt_builder *b, uint32_t id);
xlt_type *xlt_get_value_type(xlt_builder *b, uint32_t id);
uint32_t xlt_id_for_value(xlt_builder *b, const xlt_value *value);
xlt_value *xlt_push_value(xlt_builder *b, uint32_t id, xlt_value_type kind);

// Leaves of a value of the type (a cooperative matrix counts as one when
// cmat_is_leaf), saturating at 2^32; values and flattened parameters above
// XLT_MAX_VALUE_LEAVES are refused.
uint64_t xlt_type_leaf_count(const glsl_type *type, bool cmat_is_leaf);
constexpr uint64_t XLT_MAX_VALUE_LEAVES = uint64_t(1) << 18;
xlt_ssa_value *xlt_create_ssa_value(xlt_builder *b, const glsl_type *type);
xlt_ssa_value *xlt_undef_ssa_value(xlt_builder *b, const glsl_type *type);
// An undefined value at the top of the body, so it dominates every use.
pyr_def *xlt_undef_def(xlt_builder *b, unsigned components, unsigned bit_size);
xlt_value *xlt_push_ssa_value(xlt_builder *b, uint32_t id, xlt_ssa_value *ssa);
xlt_value *xlt_push_pyr_ssa(xlt_builder *b, uint32_t id, pyr_def *def);
xlt_ssa_value *xlt_ssa_value_for_id(xlt_builder *b, uint32_t id);
pyr_def *xlt_get_pyr_ssa(xlt_builder *b, uint32_t id);

const char *xlt_string_literal(xlt_builder *b, const uint32_t *words, unsigned word_count,
                               unsigned *words_used);
const uint32_t *xlt_foreach_instruction(xlt_builder *b, const uint32_t *start,
                                        const uint32_t *end, xlt_instruction_handler handler);

void xlt_dump_values(xlt_builder *b, FILE *f);
void xlt_print_value(xlt_builder *b, const xlt_value *value, FILE *f);
void xlt_dump_shader(xlt_builder *b, const char *directory, const char *name);

// ---------------------------------------------------------------------------
// Decorations and execution modes

bool xlt_handle_decoration(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count);
void xlt_foreach_decoration(xlt_builder *b, xlt_value *value, xlt_decoration_foreach_cb cb,
                            void *data);
bool xlt_has_decoration(xlt_builder *b, xlt_value *value, uint32_t decoration);
void xlt_foreach_execution_mode(xlt_builder *b, xlt_value *value,
                                xlt_execution_mode_foreach_cb cb, void *data);
void xlt_handle_execution_modes(xlt_builder *b);
void xlt_handle_execution_modes_with_ids(xlt_builder *b);
void xlt_apply_workgroup_size_builtin(xlt_builder *b);

// ---------------------------------------------------------------------------
// Preamble and entry points

bool xlt_handle_preamble_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w,
                                     unsigned count);
bool xlt_handle_debug_text(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count);
bool xlt_handle_extension(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count);
void xlt_handle_entry_point(xlt_builder *b, const uint32_t *w, unsigned count);
void xlt_emit_kernel_entry_point_wrapper_struct_param(xlt_builder *b, pyr_deref_instr *deref,
                                                      pyr_call_instr *call,
                                                      unsigned *next_param);
void xlt_finish_entry_point(xlt_builder *b);
int cmp_uint32_t(const void *a, const void *b);

// ---------------------------------------------------------------------------
// Variable modes and address formats

enum xlt_variable_mode : uint32_t {
  xlt_variable_mode_function,
  xlt_variable_mode_private,
  xlt_variable_mode_uniform,
  xlt_variable_mode_atomic_counter,
  xlt_variable_mode_ubo,
  xlt_variable_mode_ssbo,
  xlt_variable_mode_phys_ssbo,
  xlt_variable_mode_push_constant,
  xlt_variable_mode_workgroup,
  xlt_variable_mode_cross_workgroup,
  xlt_variable_mode_task_payload,
  xlt_variable_mode_generic,
  xlt_variable_mode_constant,
  xlt_variable_mode_input,
  xlt_variable_mode_output,
  xlt_variable_mode_image,
  xlt_variable_mode_accel_struct,
  xlt_variable_mode_call_data,
  xlt_variable_mode_call_data_in,
  xlt_variable_mode_ray_payload,
  xlt_variable_mode_ray_payload_in,
  xlt_variable_mode_hit_attrib,
  xlt_variable_mode_shader_record,
  xlt_variable_mode_node_payload,
};
// The IR's address formats the front end names.
enum : uint32_t {
  XLT_ADDRESS_FORMAT_GLOBAL64 = 1,
  XLT_ADDRESS_FORMAT_LOGICAL = 11,
};
uint32_t xlt_storage_class_to_mode(xlt_builder *b, uint32_t sc, xlt_type *pointee,
                                   pyr_variable_mode *pyr_mode);
uint32_t xlt_mode_to_address_format(xlt_builder *b, uint32_t mode);
// The IR type of an address format's values: uint or uint64_t vectors.
const glsl_type *xlt_address_format_type(uint32_t format);
// Bit size and component count of an address format.
static inline void xlt_address_format_shape(uint32_t format, unsigned *bit_size, unsigned *components)
{
  *bit_size = pyr_address_format_bit_size(pyr_address_format(format));
  *components = pyr_address_format_num_components(pyr_address_format(format));
}

// ---------------------------------------------------------------------------
// Result types and constants

enum xlt_result_type_args : uint8_t {
  xlt_result_none = 0,
  xlt_result_type_and_id = 1, // result type in word 1, result id in word 2
  xlt_result_id_only = 2,
};
xlt_result_type_args result_type_args_for_opcode(uint32_t opcode);
bool xlt_set_instruction_result_type(xlt_builder *b, SpvOp opcode, const uint32_t *w,
                                     unsigned count);
uint64_t xlt_constant_uint(xlt_builder *b, uint32_t id);
// The constant opcodes of the types, constants and variables section; the
// result type is already on the result id.
void xlt_handle_constant(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count);
void xlt_spec_constant_op(xlt_builder *b, xlt_value *val, const uint32_t *w, unsigned count);
pyr_constant *xlt_null_constant(xlt_builder *b, xlt_type *type);
uint16_t xlt_float_to_bfloat16(float f);
// The IR ALU opcode of a SPIR-V arithmetic, logic or comparison opcode; sets
// *swap when the first two operands are exchanged, and the fp-math bits the
// opcode needs.
pyr_op xlt_pyr_alu_op_for_spirv_opcode(xlt_builder *b, uint32_t opcode, bool *swap,
                                       uint32_t *fp_math_bits = nullptr);
// Source and destination kinds (no bit size) of the nine conversion opcodes.
pyr_alu_type xlt_convert_op_src_type(uint32_t opcode);
pyr_alu_type xlt_convert_op_dst_type(uint32_t opcode);
// One conversion; dest_val is the result id's value (for its decorations).
pyr_def *xlt_handle_convert(xlt_builder *b, SpvOp opcode, xlt_value *dest_val, const glsl_type *dest_type,
                            const glsl_type *src_type, pyr_def *src);
xlt_ssa_value *matrix_multiply(xlt_builder *b, xlt_ssa_value *left, xlt_ssa_value *right);

// Floating-point controls: the default word of a float type (null for
// others), the builder's word for an instruction from its result and first
// operand, SPIR-V rounding modes, and relaxed-precision narrowing/widening.
uint32_t *xlt_fp_math_ctrl_for_base_type(xlt_builder *b, glsl_base_type type);
void xlt_handle_fp_fast_math(xlt_builder *b, xlt_value *result, xlt_value *operand);
pyr_rounding_mode xlt_rounding_mode_to_pyr(xlt_builder *b, uint32_t mode);
pyr_def *_pyr_build_convert_alu_types(xlt_builder *b, unsigned bit_size, pyr_def *src, pyr_alu_type src_type,
                                      pyr_alu_type dest_type, pyr_rounding_mode rounding, bool saturate);
pyr_def *xlt_mediump_downconvert(xlt_builder *b, glsl_base_type type, pyr_def *def);
xlt_ssa_value *xlt_mediump_downconvert_value(xlt_builder *b, xlt_ssa_value *src);
xlt_ssa_value *xlt_mediump_upconvert_value(xlt_builder *b, xlt_ssa_value *src);
bool xlt_alu_runs_mediump(xlt_builder *b, uint32_t result_id);

// ---------------------------------------------------------------------------
// Types and composites

bool xlt_types_compatible(xlt_builder *b, xlt_type *t1, xlt_type *t2);
xlt_type *xlt_type_copy(xlt_builder *b, xlt_type *src);
xlt_type *xlt_type_without_array(xlt_type *t);
bool xlt_type_contains_block(xlt_builder *b, xlt_type *t);
pyr_def *xlt_vector_construct(xlt_builder *b, unsigned num_components, unsigned num_srcs,
                              pyr_def *const *srcs);
xlt_ssa_value *xlt_ssa_transpose(xlt_builder *b, xlt_ssa_value *src);
xlt_ssa_value *xlt_composite_extract(xlt_builder *b, xlt_ssa_value *src, const uint32_t *indices,
                                     unsigned num_indices);
xlt_ssa_value *xlt_composite_insert(xlt_builder *b, xlt_ssa_value *src, xlt_type *type,
                                    xlt_ssa_value *insert, const uint32_t *indices,
                                    unsigned num_indices);
xlt_ssa_value *xlt_composite_copy_logical(xlt_builder *b, xlt_ssa_value *src, xlt_type *type);
xlt_ssa_value *xlt_pyr_select(xlt_builder *b, pyr_def *cond, xlt_ssa_value *a, xlt_ssa_value *c);
bool xlt_handle_select(xlt_builder *b, const uint32_t *w, unsigned count);
// The composite opcodes: dynamic vector access, shuffles, construction,
// extraction, insertion and copies.
bool xlt_handle_composite(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count);

// ---------------------------------------------------------------------------
// Scopes, memory semantics and barriers

// The IR's memory semantics bits of a barrier.
enum : uint32_t {
  XLT_MEM_ACQUIRE = 0x1,
  XLT_MEM_RELEASE = 0x2,
  XLT_MEM_MAKE_AVAILABLE = 0x4,
  XLT_MEM_MAKE_VISIBLE = 0x8,
  XLT_MEM_ARRIVE = 0x10,
  XLT_MEM_WAIT = 0x20,
};
zuna_scope xlt_translate_scope(xlt_builder *b, uint32_t scope);
uint32_t xlt_mem_semantics_to_pyr_mem_semantics(xlt_builder *b, uint32_t semantics);
uint32_t xlt_mem_semantics_to_modes(xlt_builder *b, uint32_t semantics);
void xlt_emit_memory_barrier(xlt_builder *b, uint32_t scope, uint32_t semantics);
// OpControlBarrier and its arrive and wait forms, OpMemoryBarrier, the
// interlocks, demote, the helper-invocation query and OpReadClockKHR.
bool xlt_handle_barrier_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w,
                                    unsigned count);

// ---------------------------------------------------------------------------
// The section and body handlers and the control flow.

bool xlt_handle_variable_or_type_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w,
                                             unsigned count);
void xlt_build_cfg(xlt_builder *b, const uint32_t *start, const uint32_t *end);
void xlt_function_emit(xlt_builder *b, xlt_function *func, xlt_instruction_handler handler);
bool xlt_handle_body_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w,
                                 unsigned count);
// Fails unless an instruction has at least `words` words.
static inline void xlt_need_words(xlt_builder *b, SpvOp opcode, unsigned count, unsigned words)
{
  xlt_fail_if(b, count < words, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, words);
}
// Runs f with the IR builder's fp-math word or-ed with `bits` (replaced by
// them with `replace`), then restores the word.
template <typename F> pyr_def *xlt_with_fp_bits(xlt_builder *b, uint32_t bits, bool replace, F f)
{
  const uint8_t saved = b->nb.fp_math_ctrl;
  b->nb.fp_math_ctrl = uint8_t(replace ? bits : saved | bits);
  pyr_def *r = f();
  b->nb.fp_math_ctrl = saved;
  return r;
}
// The body handlers the dispatcher routes to.
#define XLT_BODY_HANDLER(name) bool name(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
XLT_BODY_HANDLER(xlt_handle_alu);
XLT_BODY_HANDLER(xlt_handle_bitcast);
XLT_BODY_HANDLER(xlt_handle_integer_dot);
XLT_BODY_HANDLER(xlt_handle_subgroup);
XLT_BODY_HANDLER(xlt_handle_variables);
XLT_BODY_HANDLER(xlt_handle_function_call);
XLT_BODY_HANDLER(xlt_handle_opencl_core_instruction);
XLT_BODY_HANDLER(xlt_handle_cooperative_instruction);
XLT_BODY_HANDLER(xlt_handle_tensor_layout_instruction);
XLT_BODY_HANDLER(xlt_handle_texture);
XLT_BODY_HANDLER(xlt_handle_image);
XLT_BODY_HANDLER(xlt_handle_tile_image_read);
XLT_BODY_HANDLER(xlt_handle_atomics);
XLT_BODY_HANDLER(xlt_handle_ptr);
// Array lengths, generic-pointer queries and casts, pointer/integer casts.
XLT_BODY_HANDLER(xlt_handle_pointer_query);
XLT_BODY_HANDLER(xlt_handle_ray_intrinsic);
XLT_BODY_HANDLER(xlt_handle_ray_query_intrinsic);
XLT_BODY_HANDLER(xlt_handle_mesh_intrinsic);
const glsl_type *xlt_type_get_pyr_type(xlt_builder *b, xlt_type *type, uint32_t mode);
void spirv_print_asm(FILE *f, const uint32_t *words, size_t word_count);
// One subgroup intrinsic over a value (and a second value or an index);
// the two constant indices are the intrinsic's first two.
xlt_ssa_value *xlt_build_subgroup_instr(xlt_builder *b, pyr_intrinsic_op op, xlt_ssa_value *src0,
                                        xlt_ssa_value *src1, pyr_def *index, uint32_t const_idx0,
                                        uint32_t const_idx1);

pyr_def *xlt_vector_component(xlt_builder *b, pyr_def *vec, pyr_src index);
// An interpolation intrinsic of the input behind the pointer; one component
// of a vector is read through its whole vector.
pyr_def *xlt_interpolate(xlt_builder *b, pyr_intrinsic_op op, uint32_t ptr_id, pyr_def *arg);
bool xlt_handle_glsl450_instruction(xlt_builder *b, uint32_t op, const uint32_t *w, unsigned c);
bool xlt_handle_opencl_instruction(xlt_builder *b, uint32_t op, const uint32_t *w, unsigned c);
// The Itanium-style name of an OpenCL library function over the parameter types.
std::string xlt_opencl_mangle(const char *name, uint32_t const_mask, unsigned count, xlt_type *const *types,
                              bool half_as_float);
pyr_call_instr *call_mangled_function(xlt_builder *b, const char *name, uint8_t half_mask, uint32_t const_mask,
                                      unsigned count, xlt_type *const *types, xlt_type *dest, pyr_def *const *values,
                                      pyr_deref_instr **ret_deref);
uint32_t xlt_add_printf_string(xlt_builder *b, uint32_t ptr_id, pyr_printf_info *info);
bool xlt_handle_amd_gcn_shader_instruction(xlt_builder *b, uint32_t op, const uint32_t *w,
                                           unsigned c);
bool xlt_handle_amd_shader_ballot_instruction(xlt_builder *b, uint32_t op, const uint32_t *w,
                                              unsigned c);
bool xlt_handle_amd_shader_trinary_minmax_instruction(xlt_builder *b, uint32_t op,
                                                      const uint32_t *w, unsigned c);
bool xlt_handle_amd_shader_explicit_vertex_parameter_instruction(xlt_builder *b, uint32_t op,
                                                                 const uint32_t *w, unsigned c);
bool xlt_handle_non_semantic_debug_break_instruction(xlt_builder *b, uint32_t op,
                                                     const uint32_t *w, unsigned c);
bool xlt_handle_non_semantic_debug_info(xlt_builder *b, uint32_t op, const uint32_t *w,
                                        unsigned c);
bool xlt_handle_debug_printf(xlt_builder *b, uint32_t op, const uint32_t *w, unsigned c);
bool xlt_handle_dxil_quirk(xlt_builder *b, uint32_t op, const uint32_t *w, unsigned c);
bool xlt_handle_non_semantic_instruction(xlt_builder *b, uint32_t op, const uint32_t *w,
                                         unsigned c);
bool xlt_handle_zuna_internal(xlt_builder *b, uint32_t op, const uint32_t *w, unsigned c);

// ---------------------------------------------------------------------------
// Pointers, variables, loads and stores

xlt_pointer *xlt_pointer_for_id(xlt_builder *b, uint32_t id);
void xlt_push_pointer(xlt_builder *b, uint32_t id, xlt_pointer *ptr);
xlt_pointer *xlt_pointer_dereference(xlt_builder *b, xlt_pointer *base, xlt_access_chain *chain);
pyr_deref_instr *xlt_pointer_to_deref(xlt_builder *b, xlt_pointer *ptr);
pyr_deref_instr *xlt_pyr_deref(xlt_builder *b, uint32_t id);
pyr_def *xlt_pointer_to_ssa(xlt_builder *b, xlt_pointer *ptr);
pyr_def *pyr_sloppy_bitcast(pyr_builder *nb, pyr_def *v, glsl_base_type base, unsigned components);
xlt_pointer *xlt_pointer_from_ssa(xlt_builder *b, pyr_def *value, xlt_type *ptr_type);
// The payload array a node shader allocates for its successors, as a
// node-payload variable pushed as the pointer result `id`.
xlt_pointer *xlt_create_node_payloads(xlt_builder *b, uint32_t ptr_type_id, uint32_t id);
xlt_pointer *xlt_cast_pointer(xlt_builder *b, xlt_pointer *ptr, xlt_type *pointee);
xlt_pointer *xlt_align_pointer(xlt_builder *b, xlt_pointer *ptr, unsigned alignment);
bool xlt_pointer_is_external_block(xlt_builder *b, xlt_pointer *ptr);
int64_t xlt_constant_int(xlt_builder *b, uint32_t id);
void xlt_copy_value(xlt_builder *b, uint32_t src_id, uint32_t dst_id);
xlt_ssa_value *xlt_const_ssa_value(xlt_builder *b, pyr_constant *constant, const glsl_type *type);
xlt_ssa_value *xlt_local_load(xlt_builder *b, pyr_deref_instr *deref, uint32_t access);
bool xlt_get_mem_operands(xlt_builder *b, const uint32_t *w, unsigned count, unsigned *idx, uint32_t *mask,
                          uint32_t *alignment, uint32_t *dest_scope, uint32_t *src_scope);
void xlt_emit_make_visible_barrier(xlt_builder *b, uint32_t mask, uint32_t scope, uint32_t mode);
void xlt_emit_make_available_barrier(xlt_builder *b, uint32_t mask, uint32_t scope, uint32_t mode);
// Cooperative matrices: variable-backed values of function temporaries.
const glsl_type *xlt_handle_cooperative_type(xlt_builder *b, xlt_type *t, const uint32_t *w, unsigned count);
void xlt_handle_cooperative_alu(xlt_builder *b, xlt_value *dest_val, const glsl_type *dest_type, SpvOp opcode,
                                const uint32_t *w, unsigned count);
xlt_ssa_value *xlt_cooperative_matrix_extract(xlt_builder *b, xlt_ssa_value *mat, const uint32_t *indices,
                                              unsigned num_indices);
xlt_ssa_value *xlt_cooperative_matrix_insert(xlt_builder *b, xlt_ssa_value *mat, xlt_ssa_value *insert,
                                             const uint32_t *indices, unsigned num_indices);
pyr_deref_instr *xlt_create_cmat_temporary(xlt_builder *b, const glsl_type *t, const char *name);
void xlt_push_var_ssa(xlt_builder *b, uint32_t id, pyr_variable *var);
pyr_deref_instr *xlt_get_deref_for_id(xlt_builder *b, uint32_t id);
// Tensor layouts and views, and the descriptor of a tensor load or store
// call, packed into the call's first four constant words.
const glsl_type *xlt_handle_tensor_layout_type(xlt_builder *b, xlt_type *t, const uint32_t *w, unsigned count);
struct xlt_tensor_call_desc {
  uint8_t view_present;
  uint8_t view_has_dims;
  uint8_t permutation[5];
  uint8_t clamp_mode;
  glsl_cmat_description cmat;
};
static_assert(sizeof(xlt_tensor_call_desc) == 16);
void xlt_handle_tensor_load_store(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count);
void xlt_local_store(xlt_builder *b, xlt_ssa_value *src, pyr_deref_instr *deref, uint32_t access);
void xlt_variable_store(xlt_builder *b, xlt_ssa_value *src, xlt_pointer *ptr, uint32_t access);
// The CallableData or RayPayload variable of a location constant.
pyr_deref_instr *xlt_get_call_payload_for_location(xlt_builder *b, uint32_t location_id);
// The location and IR mode of a built-in (the mode is the variable's on entry).
void xlt_get_builtin_location(xlt_builder *b, uint32_t builtin, int *location,
                              pyr_variable_mode *mode, uint32_t *interp);

// ---------------------------------------------------------------------------
// Functions and control flow

void xlt_emit_ret_store(xlt_builder *b, xlt_block *block);
void xlt_build_structured_cfg(xlt_builder *b, const uint32_t *start, const uint32_t *end);
void xlt_emit_cf_func_structured(xlt_builder *b, xlt_function *func, xlt_instruction_handler handler);
// ZUNA_SPIRV_FORCE_UNSTRUCTURED, read once per process; tests flip it.
bool &xlt_force_unstructured();
// The block of a label id of the function being analysed or emitted.
xlt_block *xlt_block_for_label(xlt_builder *b, uint32_t id);
bool xlt_handle_phis_first_pass(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count);
pyr_intrinsic_instr *xlt_insert_nop(xlt_builder *b);
// The structured analysis of a function as the "structured" debug flag
// prints it.
void print_ordered_blocks(const xlt_function *func, FILE *f);
void print_constructs(const xlt_function *func, FILE *f);
void xlt_parse_switch(xlt_builder *b, const uint32_t *w, unsigned count, pyr_list *cases);
void xlt_handle_abort(xlt_builder *b, const uint32_t *w, unsigned count);

// ---------------------------------------------------------------------------
// Images, textures and atomics

// The payload of a texel-pointer value.
struct xlt_image_pointer {
  pyr_deref_instr *image;
  uint32_t format; // pipe_format
  pyr_def *coord;  // 4 components
  pyr_def *sample;
  pyr_def *lod;
};
struct xlt_sampled_image {
  pyr_deref_instr *image;
  pyr_deref_instr *sampler;
};
pyr_deref_instr *xlt_get_image(xlt_builder *b, uint32_t id, uint32_t *access, uint32_t *format);
xlt_sampled_image xlt_get_sampled_image(xlt_builder *b, uint32_t id);
// NonUniform on the operand, or DescriptorHeapEXT without Uniform.
bool xlt_value_is_nonuniform(xlt_builder *b, uint32_t id);
pyr_def *get_image_coord(xlt_builder *b, uint32_t id);
pyr_def *xlt_pad_to_vec4(xlt_builder *b, pyr_def *value);
unsigned image_operand_arg(xlt_builder *b, const uint32_t *w, unsigned count, unsigned mask_idx,
                           uint32_t operand);
// A texel type as SignExtend or ZeroExtend of an image-operands mask makes it.
pyr_alu_type xlt_extend_texel_type(xlt_builder *b, pyr_alu_type type, uint32_t mask);

// The SPIR-V semantics storage-class bit of a variable mode.
uint32_t xlt_mode_to_memory_semantics(uint32_t mode);
// The atomics of the operation table that take one data operand or none.
bool xlt_atomic_is_read_modify_write(SpvOp opcode);
pyr_atomic_op xlt_atomic_op_for_opcode(xlt_builder *b, SpvOp opcode);
// Writes the data sources of an atomic from src[0] on; returns their count.
unsigned fill_common_atomic_sources(xlt_builder *b, SpvOp opcode, const uint32_t *w, pyr_src *src);
// The SPIR-V semantics of the barriers before and after an atomic access of
// semantics m: kept are the storage-class bits carried over, extra is or-ed in.
struct xlt_atomic_barriers {
  uint32_t before, after;
};
xlt_atomic_barriers xlt_atomic_semantics(xlt_builder *b, uint32_t m, uint32_t kept, uint32_t extra);
void ray_query_load_intrinsic_create(xlt_builder *b, SpvOp opcode, const uint32_t *w, pyr_def *rq,
                                     bool committed);
