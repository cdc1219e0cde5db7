// The opcode and intrinsic tables of the IR and the small operations that are
// pure functions of them. The tables, the pyr_op and pyr_intrinsic_op enums and
// the builder helpers are generated from pyr_ops_def.py.
#pragma once

#include <cstdint>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_intrinsics.h"
#include "compiler/pyr/pyr_opcodes.h"

// A value type: the base kind in bits 1, 2 and 7 or-ed with the bit size in
// bits 0 and 3-6 (0 means any size).
enum pyr_alu_type : uint8_t {
  pyr_type_invalid = 0,
  pyr_type_int = 2,
  pyr_type_uint = 4,
  pyr_type_bool = 6,
  pyr_type_float = 0x80,
  pyr_type_bool1 = 1 | pyr_type_bool,
  pyr_type_bool8 = 8 | pyr_type_bool,
  pyr_type_bool16 = 16 | pyr_type_bool,
  pyr_type_bool32 = 32 | pyr_type_bool,
  pyr_type_int1 = 1 | pyr_type_int,
  pyr_type_int8 = 8 | pyr_type_int,
  pyr_type_int16 = 16 | pyr_type_int,
  pyr_type_int32 = 32 | pyr_type_int,
  pyr_type_int64 = 64 | pyr_type_int,
  pyr_type_uint1 = 1 | pyr_type_uint,
  pyr_type_uint8 = 8 | pyr_type_uint,
  pyr_type_uint16 = 16 | pyr_type_uint,
  pyr_type_uint32 = 32 | pyr_type_uint,
  pyr_type_uint64 = 64 | pyr_type_uint,
  pyr_type_float16 = 16 | pyr_type_float,
  pyr_type_float32 = 32 | pyr_type_float,
  pyr_type_float64 = 64 | pyr_type_float,
};

#define PYR_ALU_TYPE_SIZE_MASK 0x79
#define PYR_ALU_TYPE_BASE_TYPE_MASK 0x86

static inline unsigned pyr_alu_type_get_type_size(pyr_alu_type t)
{
  return t & PYR_ALU_TYPE_SIZE_MASK;
}
static inline pyr_alu_type pyr_alu_type_get_base_type(pyr_alu_type t)
{
  return pyr_alu_type(t & PYR_ALU_TYPE_BASE_TYPE_MASK);
}

enum pyr_rounding_mode : uint8_t {
  pyr_rounding_mode_undef = 0,
  pyr_rounding_mode_rtne = 1,
  pyr_rounding_mode_ru = 2,
  pyr_rounding_mode_rd = 3,
  pyr_rounding_mode_rtz = 4,
};

// Floating-point math controls: on alu instructions in bits 2-7 of the flags
// byte, on builders, and as the fp_math_ctrl intrinsic index.
enum pyr_fp_math_ctrl : uint8_t {
  pyr_fp_preserve_signed_zero = 0x1,
  pyr_fp_preserve_inf = 0x2,
  pyr_fp_preserve_nan = 0x4,
  pyr_fp_no_contract = 0x8,
  pyr_fp_no_reassoc = 0x10,
  pyr_fp_no_transform = 0x20,
  pyr_fp_exact = pyr_fp_no_contract | pyr_fp_no_reassoc | pyr_fp_no_transform,
  pyr_fp_preserve_all = pyr_fp_preserve_signed_zero | pyr_fp_preserve_inf | pyr_fp_preserve_nan,
};

enum pyr_op_algebraic_property : uint32_t {
  PYR_OP_IS_2SRC_COMMUTATIVE = 0x1,
  PYR_OP_IS_ASSOCIATIVE = 0x2,
  PYR_OP_IS_SELECTION = 0x4,
  PYR_OP_IS_FLOAT_ADD_MUL = 0x8,
};

struct pyr_op_info {
  const char *name;
  uint8_t num_inputs;
  uint8_t output_size; // 0: one result per component of the instruction
  pyr_alu_type output_type;
  uint8_t input_sizes[16]; // 0: as many components as the instruction
  pyr_alu_type input_types[16];
  uint32_t algebraic_properties;
  bool is_conversion;
  uint8_t valid_fp_math_ctrl;
};

extern const pyr_op_info pyr_op_infos[pyr_num_opcodes];

// The constant-evaluation family of each opcode, an index into
// pyr_const_eval_family_names.
enum pyr_const_eval_family : uint8_t {
  PYR_EVAL_CONVERSIONS,
  PYR_EVAL_FLOAT_ARITHMETIC,
  PYR_EVAL_FLOAT_FUNCTIONS,
  PYR_EVAL_COMPARISONS_SELECTIONS,
  PYR_EVAL_VECTOR_COMPARISONS,
  PYR_EVAL_DOTS_SUMS,
  PYR_EVAL_PACKING_LANES,
  PYR_EVAL_INTEGER_ARITHMETIC,
  PYR_EVAL_BIT_OPERATIONS,
  PYR_EVAL_NUM_FAMILIES,
};
extern const uint8_t pyr_op_const_eval_family[pyr_num_opcodes];

enum pyr_intrinsic_semantic_flag : uint32_t {
  PYR_INTRINSIC_CAN_ELIMINATE = 0x1,
  PYR_INTRINSIC_CAN_REORDER = 0x2,
  PYR_INTRINSIC_SUBGROUP = 0x4,
  PYR_INTRINSIC_QUAD = 0x8,
};

#define PYR_INTRINSIC_MAX_SRCS 11
#define PYR_INTRINSIC_MAX_CONST_INDEX 9

struct pyr_intrinsic_info {
  const char *name;
  uint8_t num_srcs;
  // >0 a fixed component count, 0 the instruction's num_components, -1 any.
  int8_t src_components[PYR_INTRINSIC_MAX_SRCS];
  bool has_dest;
  uint8_t dest_components; // 0: the instruction's num_components
  uint8_t dest_bit_sizes;  // allowed sizes as their own bit values, 0 any
  int8_t bit_size_src;     // the source whose bit size the result takes, -1 none
  uint8_t num_indices;
  uint8_t num_index_slots;
  uint8_t indices[PYR_INTRINSIC_MAX_CONST_INDEX]; // index kinds in slot order
  uint8_t index_map[PYR_INTRINSIC_NUM_INDEX_FLAGS]; // 1-based slot per kind, 0 absent
  uint32_t flags; // pyr_intrinsic_semantic_flag
};

extern const pyr_intrinsic_info pyr_intrinsic_infos[pyr_num_intrinsics];
extern const char *const pyr_intrinsic_index_names[PYR_INTRINSIC_NUM_INDEX_FLAGS];

// How the divergence of an intrinsic's result follows from its sources for the
// rows that need no rule of their own.
enum pyr_intrinsic_divergence : uint8_t {
  PYR_DIVERGENCE_OWN_RULE, // its own rule, or always divergent
  PYR_DIVERGENCE_SOURCES,  // divergent when a source is (uniform without sources)
  PYR_DIVERGENCE_UNIFORM,  // always uniform
  PYR_DIVERGENCE_VERTEX,   // divergent in the vertex modes, else uniform
};
extern const pyr_intrinsic_divergence pyr_intrinsic_divergence_class[pyr_num_intrinsics];

// Whether the intrinsic's result is its first source as some invocation of
// the subgroup or quad holds it (shuffles, swizzles, broadcasts).
bool pyr_intrinsic_moves_lane_value(pyr_intrinsic_op op);

// 64-bit index kinds take two slots, low word first.
static inline bool pyr_intrinsic_index_is_64bit(pyr_intrinsic_index_flag kind)
{
  return kind == PYR_INTRINSIC_IO_SEMANTICS || kind == PYR_INTRINSIC_IO_XFB ||
         kind == PYR_INTRINSIC_CMAT_DESC || kind == PYR_INTRINSIC_DST_CMAT_DESC ||
         kind == PYR_INTRINSIC_SRC_CMAT_DESC;
}
static inline bool pyr_intrinsic_has_index(pyr_intrinsic_op op, pyr_intrinsic_index_flag kind)
{
  return pyr_intrinsic_infos[op].index_map[kind] != 0;
}
// Reads and writes an index in an instruction's constant slots; the
// intrinsic must have the index.
uint64_t pyr_intrinsic_get_index(pyr_intrinsic_op op, const uint32_t *const_index,
                                 pyr_intrinsic_index_flag kind);
void pyr_intrinsic_set_index(pyr_intrinsic_op op, uint32_t *const_index,
                             pyr_intrinsic_index_flag kind, uint64_t value);

// Access qualifier bits (the access index and variable access).
enum pyr_access_qualifier : uint32_t {
  ACCESS_COHERENT = 0x1,
  ACCESS_RESTRICT = 0x2,
  ACCESS_VOLATILE = 0x4,
  ACCESS_NON_READABLE = 0x8,
  ACCESS_NON_WRITEABLE = 0x10,
  ACCESS_NON_UNIFORM = 0x20,
  ACCESS_CAN_REORDER = 0x40,
  ACCESS_NON_TEMPORAL = 0x80,
  ACCESS_INCLUDE_HELPERS = 0x100,
  ACCESS_IS_SWIZZLED_AMD = 0x200,
  ACCESS_USES_FORMAT_AMD = 0x400,
  ACCESS_FMASK_LOWERED_AMD = 0x800,
  ACCESS_CAN_SPECULATE = 0x1000,
  ACCESS_CP_GE_COHERENT_AMD = 0x2000,
  ACCESS_IN_BOUNDS = 0x4000,
  ACCESS_KEEP_SCALAR = 0x8000,
  ACCESS_SMEM_AMD = 0x10000,
  ACCESS_SKIP_HELPERS = 0x20000,
  ACCESS_ATOMIC = 0x40000,
  ACCESS_FUSED_EU_DISABLE_INTEL = 0x80000,
  ACCESS_SPARSE = 0x100000,
  ACCESS_ISTREAM_TLO = 0x200000,
  ACCESS_ESTREAM_TLO = 0x400000,
};
#define PYR_ACCESS_BIT_COUNT 23
// Printed name of access bit i (1 << i).
extern const char *const pyr_access_bit_names[PYR_ACCESS_BIT_COUNT];

enum pyr_atomic_op : uint8_t {
  pyr_atomic_op_iadd,
  pyr_atomic_op_isub,
  pyr_atomic_op_imin,
  pyr_atomic_op_umin,
  pyr_atomic_op_imax,
  pyr_atomic_op_umax,
  pyr_atomic_op_iand,
  pyr_atomic_op_ior,
  pyr_atomic_op_ixor,
  pyr_atomic_op_xchg,
  pyr_atomic_op_fadd,
  pyr_atomic_op_fmin,
  pyr_atomic_op_fmax,
  pyr_atomic_op_cmpxchg,
  pyr_atomic_op_fcmpxchg,
  pyr_atomic_op_inc_wrap,
  pyr_atomic_op_dec_wrap,
  pyr_atomic_op_ordered_add,
  pyr_num_atomic_ops,
};
const char *pyr_atomic_op_name(unsigned op);
// The opcode doing an atomic's arithmetic, or pyr_num_opcodes when none does.
pyr_op pyr_atomic_op_to_alu(pyr_atomic_op op);

// One constant component: a value of bit size N occupies the low N bits; a
// 1-bit value is a byte holding 0 or 1.
union pyr_const_value {
  bool b;
  float f32;
  double f64;
  int8_t i8;
  uint8_t u8;
  int16_t i16;
  uint16_t u16;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
};
static_assert(sizeof(pyr_const_value) == 8);

pyr_op pyr_type_conversion_op(pyr_alu_type src, pyr_alu_type dst, pyr_rounding_mode rnd);
pyr_op pyr_op_vec(unsigned num_components);
// In line: passes ask it of every ALU instruction.
inline bool pyr_op_is_vec(pyr_op op)
{
  switch (op) {
  case pyr_op_vec2:
  case pyr_op_vec3:
  case pyr_op_vec4:
  case pyr_op_vec5:
  case pyr_op_vec8:
  case pyr_op_vec16:
    return true;
  default:
    return false;
  }
}
bool pyr_op_is_comparison(pyr_op op);
// x op x == x: a reduction or scan of one value by these gives the value.
bool pyr_op_is_idempotent(pyr_op op);
pyr_const_value pyr_alu_binop_identity(pyr_op op, unsigned bit_size);
pyr_alu_type pyr_get_pyr_type_for_glsl_base_type(glsl_base_type base);
glsl_base_type pyr_get_glsl_base_type_for_pyr_type(pyr_alu_type type);

// 64-bit lowering selections (the compiler options carry one mask of each).
enum pyr_lower_int64_options : uint32_t {
  pyr_lower_imul64 = 0x1,
  pyr_lower_isign64 = 0x2,
  pyr_lower_divmod64 = 0x4,
  pyr_lower_imul_high64 = 0x8,
  pyr_lower_bcsel64 = 0x10,
  pyr_lower_icmp64 = 0x20,
  pyr_lower_iadd64 = 0x40,
  pyr_lower_iabs64 = 0x80,
  pyr_lower_ineg64 = 0x100,
  pyr_lower_logic64 = 0x200,
  pyr_lower_minmax64 = 0x400,
  pyr_lower_shift64 = 0x800,
  pyr_lower_imul_2x32_64 = 0x1000,
  pyr_lower_extract64 = 0x2000,
  pyr_lower_ufind_msb64 = 0x4000,
  pyr_lower_bit_count64 = 0x8000,
  pyr_lower_subgroup_shuffle64 = 0x10000,
  pyr_lower_scan_reduce_bitwise64 = 0x20000,
  pyr_lower_scan_reduce_iadd64 = 0x40000,
  pyr_lower_vote_ieq64 = 0x80000,
  pyr_lower_find_lsb64 = 0x400000,
  pyr_lower_conv64 = 0x800000,
  pyr_lower_bitfield_reverse64 = 0x4000000,
  pyr_lower_bitfield_extract64 = 0x8000000,
};

enum pyr_lower_doubles_options : uint32_t {
  pyr_lower_drcp = 0x1,
  pyr_lower_dsqrt = 0x2,
  pyr_lower_drsq = 0x4,
  pyr_lower_dtrunc = 0x8,
  pyr_lower_dfloor = 0x10,
  pyr_lower_dceil = 0x20,
  pyr_lower_dfract = 0x40,
  pyr_lower_dround_even = 0x80,
  pyr_lower_dmod = 0x100,
  pyr_lower_dsub = 0x200,
  pyr_lower_ddiv = 0x400,
  pyr_lower_dminmax = 0x1000,
  pyr_lower_dsat = 0x2000,
  pyr_lower_fp64_full_software = 0x4000,
};

// The lowering-mask bit that covers an ALU opcode, 0 for none.
uint32_t pyr_lower_int64_op_to_options_mask(pyr_op op);
uint32_t pyr_lower_doubles_op_to_options_mask(pyr_op op);

// Source roles of IO and memory intrinsics (-1: none), generated beside the
// intrinsic table; read through the pyr_get_io_*_src queries of pyr_io.h.
struct pyr_intrinsic_io_roles {
  int8_t offset, index, data, arrayed, uniform_offset;
};
extern const pyr_intrinsic_io_roles pyr_intrinsic_io_role_table[pyr_num_intrinsics];
