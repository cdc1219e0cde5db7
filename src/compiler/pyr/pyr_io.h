// IO helpers: the io_semantics index word, driver-location assignment,
// linking helpers and transform-feedback annotation of output stores.
#pragma once

#include "compiler/pyr/pyr.h"

struct pyr_builder;

// The 64-bit io_semantics index of IO intrinsics.
struct pyr_io_semantics {
  unsigned location;        // bits 0-6
  unsigned num_slots;       // bits 7-12
  bool dual_source_blend_index; // bit 13
  bool fb_fetch_output;     // bit 14
  bool fb_fetch_output_coherent; // bit 15
  unsigned gs_streams;      // bits 16-23, two bits per component
  bool medium_precision;    // bit 24
  bool per_view;            // bit 25
  bool high_16bits;         // bit 26
  bool high_dvec2;          // bit 27
  bool no_varying;          // bit 28
  bool no_sysval_output;    // bit 29
  bool interp_explicit_strict; // bit 30
  bool no_validate;         // bit 31
  bool no_signed_zero;      // bit 32
};

static inline pyr_io_semantics pyr_io_semantics_unpack(uint64_t v)
{
  pyr_io_semantics s;
  s.location = unsigned(v & 0x7f);
  s.num_slots = unsigned(v >> 7) & 0x3f;
  s.dual_source_blend_index = (v >> 13) & 1;
  s.fb_fetch_output = (v >> 14) & 1;
  s.fb_fetch_output_coherent = (v >> 15) & 1;
  s.gs_streams = unsigned(v >> 16) & 0xff;
  s.medium_precision = (v >> 24) & 1;
  s.per_view = (v >> 25) & 1;
  s.high_16bits = (v >> 26) & 1;
  s.high_dvec2 = (v >> 27) & 1;
  s.no_varying = (v >> 28) & 1;
  s.no_sysval_output = (v >> 29) & 1;
  s.interp_explicit_strict = (v >> 30) & 1;
  s.no_validate = (v >> 31) & 1;
  s.no_signed_zero = (v >> 32) & 1;
  return s;
}

static inline uint64_t pyr_io_semantics_pack(const pyr_io_semantics &s)
{
  return uint64_t(s.location & 0x7f) | uint64_t(s.num_slots & 0x3f) << 7 |
         uint64_t(s.dual_source_blend_index) << 13 | uint64_t(s.fb_fetch_output) << 14 |
         uint64_t(s.fb_fetch_output_coherent) << 15 | uint64_t(s.gs_streams & 0xff) << 16 |
         uint64_t(s.medium_precision) << 24 | uint64_t(s.per_view) << 25 |
         uint64_t(s.high_16bits) << 26 | uint64_t(s.high_dvec2) << 27 |
         uint64_t(s.no_varying) << 28 | uint64_t(s.no_sysval_output) << 29 |
         uint64_t(s.interp_explicit_strict) << 30 | uint64_t(s.no_validate) << 31 |
         uint64_t(s.no_signed_zero) << 32;
}

// Moves every variable whose mode intersects `mode` into `out`, sorted by
// (per-primitive, location, first component); equal keys keep their order.
void sort_varyings(pyr_shader *shader, uint32_t mode, pyr_list *out);
// Numbers the inputs or outputs with driver locations in vec4 slots and
// stores the slot count in the shader's input or output count.
void pyr_assign_io_var_locations(pyr_shader *shader, uint32_t mode);
// An equal variable of the shader, or a copy of `uniform` added to it.
pyr_variable *pyr_clone_uniform_variable(pyr_shader *shader, pyr_variable *uniform, bool spirv);
// Rebuilds the chain of `deref` on `var` at the builder's cursor.
pyr_deref_instr *pyr_clone_deref_instr(pyr_builder *b, pyr_variable *var, pyr_deref_instr *deref);
// Fills the io_xfb index of the output stores from the shader's xfb info;
// true when any store was annotated.
bool pyr_io_add_intrinsic_xfb_info(pyr_shader *shader);

// Source roles of IO and memory intrinsics, by op: the source number, or -1
// (the pointer forms: null) when the op has no such source.
int pyr_get_io_offset_src_number(const pyr_intrinsic_instr *intr);
int pyr_get_io_index_src_number(const pyr_intrinsic_instr *intr);
int pyr_get_io_data_src_number(const pyr_intrinsic_instr *intr);
pyr_src *pyr_get_io_offset_src(pyr_intrinsic_instr *intr);
pyr_src *pyr_get_io_index_src(pyr_intrinsic_instr *intr);
pyr_src *pyr_get_io_data_src(pyr_intrinsic_instr *intr);
pyr_src *pyr_get_io_arrayed_index_src(pyr_intrinsic_instr *intr);
pyr_src *pyr_get_io_uniform_offset_src(pyr_intrinsic_instr *intr);
bool pyr_is_input_load(const pyr_intrinsic_instr *intr);
bool pyr_is_output_load(const pyr_intrinsic_instr *intr);
// Offset-based output loads and stores.
bool pyr_is_output_io(pyr_intrinsic_op op);
// Whether the outermost array level of an IO variable indexes vertices,
// primitives or views in `stage`.
bool pyr_is_arrayed_io(const pyr_variable *var, zuna_shader_stage stage);

// The offset `add` units (bytes at shift 0) past the intrinsic's offset, and
// the offset_shift it needs. Builds at the cursor and leaves the intrinsic
// as it is; when `base` had to be folded into the addend, *base_folded is
// set and the receiving intrinsic must get base 0 (pyr_set_io_offset does
// that when given the flag).
struct pyr_io_offset {
  pyr_def *offset;
  unsigned shift;
  bool base_folded;
};
pyr_io_offset pyr_io_offset_iadd(pyr_builder *b, const pyr_intrinsic_instr *intr, int add);
// Points the offset source at `off.offset` and sets offset_shift, rescaling
// base from the old shift (or clearing it when it was folded).
void pyr_set_io_offset(pyr_intrinsic_instr *intr, const pyr_io_offset &off);
void pyr_add_io_offset(pyr_builder *b, pyr_intrinsic_instr *intr, int add);

// Deref accesses of inputs, outputs, uniforms and pixel-local variables to
// offset-based IO intrinsics. Reports progress on every body, changed or
// not: keep it out of until-no-progress loops.
enum pyr_lower_io_options : uint32_t {
  pyr_lower_io_split_64bit = 0x1,
  pyr_lower_io_split_64bit_high_dvec2 = 0x2,
  pyr_lower_io_interpolated_inputs = 0x4,
};
// Size of a type in the offset unit of the lowered modes (vec4 slots for
// inputs and outputs in the back end).
typedef unsigned (*pyr_io_type_size_cb)(const glsl_type *type, bool bindless);
bool pyr_lower_io(pyr_shader *shader, uint32_t modes, pyr_io_type_size_cb type_size,
                  uint32_t options);

// Shadow temporaries for inputs and outputs: read once at entry, written
// once at exit (or before each vertex emission). Reports progress even when
// nothing changed.
bool pyr_lower_io_vars_to_temporaries(pyr_shader *shader, pyr_function_impl *entrypoint,
                                      uint32_t modes);

// Vector IO and memory intrinsics of `modes` to one intrinsic per component;
// output components nothing reads are dropped.
typedef bool (*pyr_io_scalar_filter_cb)(const pyr_intrinsic_instr *intr, const void *data);
bool pyr_lower_io_to_scalar(pyr_shader *shader, uint32_t modes, pyr_io_scalar_filter_cb filter,
                            const void *filter_data);
