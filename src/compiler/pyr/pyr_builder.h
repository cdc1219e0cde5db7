// The instruction builder: a cursor and a few settings; each build creates
// one instruction, completes it, inserts it at the cursor and moves the
// cursor after it. Also the pass drivers built on it.
#pragma once

#include "compiler/pyr/pyr.h"

struct pyr_builder {
  pyr_cursor cursor;
  bool constant_fold;
  uint8_t fp_math_ctrl;
  pyr_shader *shader;
  pyr_function_impl *impl;
};

static inline pyr_builder pyr_builder_create(pyr_function_impl *impl)
{
  pyr_builder b = {};
  b.shader = pyr_impl_shader(impl);
  b.impl = impl;
  return b;
}
static inline pyr_builder pyr_builder_at(pyr_cursor cursor)
{
  pyr_builder b = pyr_builder_create(pyr_cursor_current_block(cursor)->impl);
  b.cursor = cursor;
  return b;
}

// Folds an alu instruction whose sources are all constants into a
// load_const at the builder's cursor; provided by constant evaluation.
pyr_def *pyr_try_constant_fold_alu(pyr_builder *b, pyr_alu_instr *alu);

pyr_builder pyr_builder_init_simple_shader(zuna_shader_stage stage,
                                           const pyr_compiler_options *options,
                                           const char *name_format, ...)
    __attribute__((format(printf, 3, 4)));
void pyr_builder_instr_insert(pyr_builder *b, pyr_instr *instr);
void pyr_builder_instr_insert_at_top(pyr_builder *b, pyr_instr *instr);
// An instruction in a block moved to the cursor, each source first given
// the value `map` returns for it when there is a map: the IR as
// pyr_instr_remove_v, the mapping and pyr_instr_insert would leave it, in
// one walk of the sources (the use lists in the same order too).
void pyr_instr_move_mapped(pyr_cursor cursor, pyr_instr *instr, pyr_def *(*map)(pyr_def *, void *), void *data);
// Its steps for an instruction other than a jump, the map in line: each
// source leaves its value's uses and joins its new value's at the end; one
// source after another leaves the lists as a removal of all of them and an
// insertion would.
template <typename Map> void pyr_instr_move_linked(pyr_cursor cursor, pyr_instr *instr, Map &&map)
{
  pyr_node_remove(&instr->node);
  pyr_block *block = pyr_cursor_current_block(cursor);
  instr->block = block;
  pyr_visit_srcs(instr, [instr, &map](pyr_src *src) {
    if (src->def)
      pyr_src_unregister(src);
    src->def = map(src->def);
    pyr_src_set_parent_instr(src, instr);
    if (src->def)
      pyr_src_register(src);
    return true;
  });
  pyr_instr_link_at(cursor, block, instr);
  block->impl->valid_metadata &= ~pyr_metadata_instr_index;
}
// The same at the builder's cursor, as pyr_builder_instr_insert places.
void pyr_builder_instr_move(pyr_builder *b, pyr_instr *instr, pyr_def *(*map)(pyr_def *, void *), void *data);
pyr_def *pyr_builder_alu_instr_finish_and_insert(pyr_builder *b, pyr_alu_instr *alu);

pyr_def *pyr_build_alu(pyr_builder *b, pyr_op op, pyr_def *src0, pyr_def *src1, pyr_def *src2,
                       pyr_def *src3);
pyr_def *pyr_mov_alu(pyr_builder *b, pyr_alu_src src, unsigned num_components);
pyr_def *pyr_swizzle(pyr_builder *b, pyr_def *src, const unsigned *swiz, unsigned num_components);
pyr_def *pyr_trim_vector(pyr_builder *b, pyr_def *src, unsigned num_components);
pyr_def *pyr_ssa_for_alu_src(pyr_builder *b, pyr_alu_instr *alu, unsigned src);
pyr_def *pyr_vec_scalars(pyr_builder *b, const pyr_scalar *scalars, unsigned count);
pyr_def *pyr_vec(pyr_builder *b, pyr_def *const *comps, unsigned count);
pyr_def *pyr_def_rewrite_uses_with_alu_src(pyr_builder *b, pyr_def *def, pyr_alu_src alu_src);
pyr_def *pyr_channel(pyr_builder *b, pyr_def *def, unsigned c);
pyr_def *pyr_channels(pyr_builder *b, pyr_def *def, uint32_t mask);

struct pyr_tex_builder {
  pyr_def *coord, *ms_index, *lod, *bias, *comparator, *backend1, *backend2;
  uint32_t texture_index, sampler_index;
  pyr_def *texture_offset, *sampler_offset, *texture_heap_offset, *sampler_heap_offset;
  pyr_def *texture_handle, *sampler_handle;
  pyr_deref_instr *texture_deref, *sampler_deref;
  uint32_t dim;
  uint8_t dest_type;
  bool is_array, is_sparse, can_speculate;
  uint32_t backend_flags;
};
pyr_def *pyr_build_tex_struct(pyr_builder *b, pyr_texop op, pyr_tex_builder options);

pyr_def *pyr_load_system_value(pyr_builder *b, pyr_intrinsic_op op, int index,
                               unsigned num_components, unsigned bit_size);
pyr_def *pyr_load_barycentric(pyr_builder *b, pyr_intrinsic_op op, unsigned interp_mode);

struct pyr_if *pyr_push_if(pyr_builder *b, pyr_def *condition);
struct pyr_if *pyr_push_else(pyr_builder *b, struct pyr_if *nif);
struct pyr_if *pyr_pop_if(pyr_builder *b, struct pyr_if *nif);
pyr_def *pyr_if_phi(pyr_builder *b, pyr_def *then_def, pyr_def *else_def);
pyr_loop *pyr_push_loop(pyr_builder *b);
pyr_loop *pyr_push_continue(pyr_builder *b, pyr_loop *loop);
pyr_loop *pyr_pop_loop(pyr_builder *b, pyr_loop *loop);
void pyr_jump(pyr_builder *b, pyr_jump_type type);

pyr_def *pyr_type_convert(pyr_builder *b, pyr_def *src, pyr_alu_type src_type,
                          pyr_alu_type dst_type, pyr_rounding_mode rnd);
pyr_def *pyr_build_frag_coord(pyr_builder *b, unsigned num_components);

// Constants.
pyr_def *pyr_build_imm(pyr_builder *b, unsigned num_components, unsigned bit_size,
                       const pyr_const_value *values);
pyr_def *pyr_imm_intN_t(pyr_builder *b, uint64_t x, unsigned bit_size);
pyr_def *pyr_imm_floatN_t(pyr_builder *b, double x, unsigned bit_size);
pyr_def *pyr_imm_zero(pyr_builder *b, unsigned num_components, unsigned bit_size);
pyr_def *pyr_undef(pyr_builder *b, unsigned num_components, unsigned bit_size);
static inline pyr_def *pyr_imm_int(pyr_builder *b, int32_t x) { return pyr_imm_intN_t(b, uint32_t(x), 32); }
static inline pyr_def *pyr_imm_float(pyr_builder *b, float x) { return pyr_imm_floatN_t(b, x, 32); }
static inline pyr_def *pyr_imm_bool(pyr_builder *b, bool x) { return pyr_imm_intN_t(b, x, 1); }
static inline pyr_def *pyr_imm_true(pyr_builder *b) { return pyr_imm_bool(b, true); }

// Arithmetic with immediates; the immediate is cut to the value's bit size.
pyr_def *pyr_iadd_imm(pyr_builder *b, pyr_def *x, uint64_t imm);
pyr_def *pyr_iand_imm(pyr_builder *b, pyr_def *x, uint64_t imm);
pyr_def *pyr_ior_imm(pyr_builder *b, pyr_def *x, uint64_t imm);
pyr_def *pyr_imul_imm(pyr_builder *b, pyr_def *x, uint64_t imm);
pyr_def *pyr_amul_imm(pyr_builder *b, pyr_def *x, uint64_t imm);
pyr_def *pyr_ishl_imm(pyr_builder *b, pyr_def *x, uint32_t shift);
pyr_def *pyr_ushr_imm(pyr_builder *b, pyr_def *x, uint32_t shift);
pyr_def *pyr_isub_imm(pyr_builder *b, uint64_t imm, pyr_def *x);
pyr_def *pyr_udiv_imm(pyr_builder *b, pyr_def *x, uint64_t imm);
pyr_def *pyr_mask(pyr_builder *b, pyr_def *bits, unsigned bit_size);

// Bit regrouping.
pyr_def *pyr_pack_bits(pyr_builder *b, pyr_def *src, unsigned dest_bit_size);
pyr_def *pyr_extract_bits(pyr_builder *b, pyr_def *const *srcs, unsigned num_srcs,
                          unsigned first_bit, unsigned dest_num_components,
                          unsigned dest_bit_size);
pyr_def *pyr_bitcast_vector(pyr_builder *b, pyr_def *src, unsigned dest_bit_size);
pyr_def *_pyr_select_from_array_helper(pyr_builder *b, pyr_def *const *arr, pyr_def *idx,
                                       unsigned start, unsigned end);
pyr_def *pyr_vector_extract(pyr_builder *b, pyr_def *vec, pyr_def *c);

// Variables.
pyr_deref_instr *pyr_build_deref_var(pyr_builder *b, pyr_variable *var);
pyr_def *pyr_load_var(pyr_builder *b, pyr_variable *var);
void pyr_store_var(pyr_builder *b, pyr_variable *var, pyr_def *value, unsigned write_mask);

// Pass drivers.
typedef bool (*pyr_instr_pass_cb)(pyr_builder *b, pyr_instr *instr, void *data);
typedef bool (*pyr_intrinsic_pass_cb)(pyr_builder *b, pyr_intrinsic_instr *intr, void *data);
bool pyr_shader_instructions_pass(pyr_shader *shader, pyr_instr_pass_cb cb, uint32_t preserved,
                                  void *data);
bool pyr_shader_intrinsics_pass(pyr_shader *shader, pyr_intrinsic_pass_cb cb, uint32_t preserved,
                                void *data);

#define PYR_LOWER_INSTR_PROGRESS ((pyr_def *)(uintptr_t)1)
#define PYR_LOWER_INSTR_PROGRESS_REPLACE ((pyr_def *)(uintptr_t)2)
typedef bool (*pyr_instr_filter_cb)(const pyr_instr *instr, const void *data);
typedef pyr_def *(*pyr_lower_instr_cb)(pyr_builder *b, pyr_instr *instr, void *data);
bool pyr_function_impl_lower_instructions(pyr_function_impl *impl, pyr_instr_filter_cb filter,
                                          pyr_lower_instr_cb lower, void *data);
bool pyr_shader_lower_instructions(pyr_shader *shader, pyr_instr_filter_cb filter,
                                   pyr_lower_instr_cb lower, void *data);

// The generated per-opcode and per-intrinsic builders.
#include "compiler/pyr/pyr_builder_intrinsics.h"
#include "compiler/pyr/pyr_builder_opcodes.h"

static inline pyr_def *pyr_ilt_imm(pyr_builder *b, pyr_def *x, uint64_t imm)
{
  return pyr_ilt(b, x, pyr_imm_intN_t(b, imm, x->bit_size));
}
static inline pyr_def *pyr_u2uN(pyr_builder *b, pyr_def *x, unsigned bit_size)
{
  return pyr_type_convert(b, x, pyr_type_uint, pyr_alu_type(pyr_type_uint | bit_size),
                          pyr_rounding_mode_undef);
}
