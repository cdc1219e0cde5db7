// Deref chains: builders, flattened paths, alias comparison, offsets,
// queries, clean-up and rematerialization; the deref optimization and the
// memory helpers the chain operations rely on.
#pragma once

#include "compiler/pyr/pyr_builder.h"

// The deref a source reads, or null when its value is not a deref.
static inline pyr_deref_instr *pyr_src_as_deref(pyr_src src)
{
  pyr_instr *i = pyr_def_instr(src.def);
  return i->type == pyr_instr_type_deref ? pyr_instr_as_deref(i) : nullptr;
}
static inline pyr_deref_instr *pyr_deref_instr_parent(const pyr_deref_instr *d)
{
  return d->deref_type == pyr_deref_type_var ? nullptr : pyr_src_as_deref(d->parent);
}
// The variable at the root of a chain (through casts of derefs), or null
// when the chain leaves the deref instructions.
static inline pyr_variable *pyr_deref_instr_get_variable(pyr_deref_instr *d)
{
  while (d && d->deref_type != pyr_deref_type_var)
    d = pyr_deref_instr_parent(d);
  return d ? d->var : nullptr;
}

// The constant behind a source, unsigned and cut to the value's bit size.
uint64_t pyr_src_as_uint(pyr_src src);

// Builders of the deref kinds; each takes the parent's modes and bit size.
pyr_deref_instr *pyr_build_deref_array(pyr_builder *b, pyr_deref_instr *parent, pyr_def *index);
pyr_deref_instr *pyr_build_deref_array_imm(pyr_builder *b, pyr_deref_instr *parent, int64_t index);
pyr_deref_instr *pyr_build_deref_ptr_as_array(pyr_builder *b, pyr_deref_instr *parent,
                                              pyr_def *index);
pyr_deref_instr *pyr_build_deref_array_wildcard(pyr_builder *b, pyr_deref_instr *parent);
pyr_deref_instr *pyr_build_deref_struct(pyr_builder *b, pyr_deref_instr *parent, unsigned index);
pyr_deref_instr *pyr_build_deref_cast(pyr_builder *b, pyr_def *parent, uint32_t modes,
                                      const glsl_type *type, unsigned ptr_stride);
pyr_deref_instr *pyr_build_deref_cast_with_alignment(pyr_builder *b, pyr_deref_instr *parent,
                                                     uint32_t modes, const glsl_type *type,
                                                     unsigned ptr_stride, unsigned align_mul,
                                                     unsigned align_offset);

// A flattened chain, root first, ending with a null entry.
struct pyr_deref_path {
  pyr_deref_instr *_short_path[7];
  pyr_deref_instr **path;
};

struct pyr_deref_and_path {
  pyr_deref_instr *instr;
  pyr_deref_path *_path;
};

enum pyr_deref_compare_result : uint32_t {
  pyr_derefs_equal_bit = 0x1,
  pyr_derefs_may_alias_bit = 0x2,
  pyr_derefs_a_contains_b_bit = 0x4,
  pyr_derefs_b_contains_a_bit = 0x8,
};

bool pyr_deref_cast_is_trivial(pyr_deref_instr *cast);
void pyr_deref_path_init(pyr_deref_path *path, pyr_deref_instr *deref, void *mem_ctx);
void pyr_deref_path_finish(pyr_deref_path *path);
pyr_deref_path *pyr_get_deref_path(void *mem_ctx, pyr_deref_and_path *deref);
unsigned pyr_deref_path_length(const pyr_deref_path *path);

uint32_t pyr_compare_deref_paths(pyr_deref_path *a, pyr_deref_path *b);
uint32_t pyr_compare_derefs(pyr_deref_instr *a, pyr_deref_instr *b);
uint32_t pyr_compare_derefs_and_paths(void *mem_ctx, pyr_deref_and_path *a, pyr_deref_and_path *b);

bool pyr_deref_instr_has_indirect(pyr_deref_instr *instr);
bool pyr_deref_instr_is_known_out_of_bounds(pyr_deref_instr *instr);

enum pyr_deref_instr_has_complex_use_options : uint32_t {
  pyr_deref_instr_has_complex_use_allow_memcpy_src = 0x1,
  pyr_deref_instr_has_complex_use_allow_memcpy_dst = 0x2,
  pyr_deref_instr_has_complex_use_allow_atomics = 0x4,
};
bool pyr_deref_instr_has_complex_use(pyr_deref_instr *instr, uint32_t options);
unsigned pyr_deref_instr_array_stride(pyr_deref_instr *instr);

int32_t pyr_deref_instr_get_const_offset(pyr_deref_instr *deref, glsl_type_size_align_cb size_align);
pyr_def *pyr_build_deref_offset(pyr_builder *b, pyr_deref_instr *deref,
                                glsl_type_size_align_cb size_align);

bool pyr_deref_instr_remove_if_unused(pyr_deref_instr *instr);
bool pyr_remove_dead_derefs(pyr_shader *shader);
bool pyr_remove_dead_derefs_impl(pyr_function_impl *impl);
bool pyr_fixup_deref_modes(pyr_shader *shader);
void pyr_deref_instr_fixup_child_types(pyr_deref_instr *instr);

bool pyr_rematerialize_deref_in_use_blocks(pyr_deref_instr *instr);
bool pyr_rematerialize_derefs_in_use_blocks_impl(pyr_function_impl *impl);

// Deref optimization and constant-to-temporary lowering.
bool pyr_opt_deref(pyr_shader *shader);
bool pyr_opt_deref_impl(pyr_function_impl *impl);
bool is_vector_bitcast_deref(pyr_deref_instr *cast, uint32_t mask, bool is_write);
bool pyr_lower_constant_to_temp(pyr_shader *shader);

// The alignment a chain of explicitly laid-out types guarantees.
bool pyr_get_explicit_deref_align(pyr_deref_instr *deref, bool default_to_type_align,
                                  uint32_t *align_mul, uint32_t *align_offset);
// Moves shader temporaries referenced from one body only into that body.
bool pyr_lower_global_vars_to_local(pyr_shader *shader);

// Accesses through non-constant array indices become if-trees of constant
// accesses: of variables of `modes`, and of compact IO arrays the stage
// cannot index, when the indexed lengths multiply to at most `max_length`.
bool pyr_lower_indirect_derefs_to_if_else_trees(pyr_shader *shader, uint32_t modes, uint32_t max_length);
