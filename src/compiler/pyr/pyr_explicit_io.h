// Explicit memory access: the address formats of pointers and their
// arithmetic, the lowering of deref accesses to explicit intrinsics, explicit
// type layouts, conversion between formats and storage buffers through
// global memory.
#pragma once

#include "compiler/pyr/pyr_builder.h"

// Pointer formats; the numbers are fixed (the SPIR-V front end's options
// carry them).
enum pyr_address_format : uint32_t {
  pyr_address_format_global32 = 0,            // 1x32 global address
  pyr_address_format_global64 = 1,            // 1x64 global address
  pyr_address_format_global_2x32 = 2,         // (low, high) of a 64-bit address
  pyr_address_format_global64_offset32 = 3,   // (low, high, size, offset)
  pyr_address_format_global64_bounded = 4,    // as 3, every access checked against size
  pyr_address_format_index_offset = 5,        // (buffer index, offset)
  pyr_address_format_index_offset_packed = 6, // 1x64: index high, offset low
  pyr_address_format_index2_offset = 7,       // (index x, index y, offset)
  pyr_address_format_generic62 = 8,           // 1x64, memory tag in bits 62-63
  pyr_address_format_offset32 = 9,            // 1x32 offset into the mode's memory
  pyr_address_format_offset32_in64 = 10,      // 32-bit offset in a 64-bit value
  pyr_address_format_logical = 11,            // stays a deref chain
};
#define PYR_NUM_ADDRESS_FORMATS 12

unsigned pyr_address_format_bit_size(pyr_address_format format);
unsigned pyr_address_format_num_components(pyr_address_format format);
// The format's null pointer: 16 slots, those past its components zero.
const pyr_const_value *pyr_address_format_null_value(pyr_address_format format);

// Host evaluation of addresses, from the same definitions the builders use
// (for the IR interpreter): the global address of a global-access format,
// or the buffer index (first word) and offset of the others.
uint64_t pyr_address_format_eval_global(pyr_address_format format, const uint64_t *components);
void pyr_address_format_eval_index_offset(pyr_address_format format, const uint64_t *components,
                                          uint64_t *index, uint64_t *offset);

pyr_def *pyr_build_addr_iadd(pyr_builder *b, pyr_def *addr, pyr_address_format format, uint32_t modes,
                             pyr_def *offset);
pyr_def *pyr_build_addr_iadd_imm(pyr_builder *b, pyr_def *addr, pyr_address_format format, uint32_t modes,
                                 int64_t offset);
pyr_def *pyr_build_addr_ieq(pyr_builder *b, pyr_def *addr0, pyr_def *addr1, pyr_address_format format);
pyr_def *pyr_build_addr_isub(pyr_builder *b, pyr_def *addr0, pyr_def *addr1, pyr_address_format format);
// Parts of an address: the global address (formats 3 and 4 add the offset
// sign-extended), the byte offset, the buffer index.
pyr_def *addr_to_global(pyr_builder *b, pyr_def *addr, pyr_address_format format);
pyr_def *addr_to_offset(pyr_builder *b, pyr_def *addr, pyr_address_format format);
pyr_def *addr_to_index(pyr_builder *b, pyr_def *addr, pyr_address_format format);
// Format 4: the `size` bytes at the address lie inside the bound (a wrapping
// last byte is out of bounds).
pyr_def *addr_is_in_bounds(pyr_builder *b, pyr_def *addr, unsigned size);
// Format 8: the pointer points into memory of `mode`.
pyr_def *build_runtime_addr_mode_check(pyr_builder *b, pyr_def *addr, pyr_address_format format,
                                       uint32_t mode);
// The address of a deref: of a variable (base_addr null) or of any other
// deref given its parent's address.
pyr_def *pyr_explicit_io_address_from_deref(pyr_builder *b, pyr_deref_instr *deref, pyr_def *base_addr,
                                            pyr_address_format format);
// The byte offset a deref adds to its parent, divided by 2^shift; a constant
// part that does not divide goes to *extra (bytes). Null: no offset.
pyr_def *explicit_io_offset_from_deref(pyr_builder *b, pyr_deref_instr *deref, unsigned bit_size,
                                       unsigned shift, int64_t *extra);
// Format 1 to the (low, high, 0, 0) form of formats 3 and 4, or back.
pyr_def *pyr_build_convert_address_format(pyr_builder *b, pyr_def *addr, pyr_address_format from,
                                          pyr_address_format to);

// The explicit intrinsics of one access at an element address (the deref
// access supplies kind, indices and data).
pyr_def *build_explicit_io_load(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr, unsigned offset_shift,
                                pyr_address_format format, uint32_t modes, unsigned align_mul,
                                unsigned align_offset, unsigned num_components, unsigned extra_range_base,
                                unsigned range);
void build_explicit_io_store(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr, unsigned offset_shift,
                             pyr_address_format format, uint32_t modes, unsigned align_mul, unsigned align_offset,
                             pyr_def *value, uint32_t write_mask);
pyr_def *build_explicit_io_atomic(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr, unsigned offset_shift,
                                  pyr_address_format format, uint32_t modes);

// Deref accesses of `modes` to address arithmetic and explicit intrinsics.
bool pyr_lower_explicit_io(pyr_shader *shader, uint32_t modes, pyr_address_format format);
void pyr_lower_explicit_io_instr(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr,
                                 pyr_address_format format);

// Explicit types and byte positions for the variables of `modes`.
bool pyr_lower_vars_to_explicit_types(pyr_shader *shader, uint32_t modes, glsl_type_size_align_cb type_info);

// Deref chains of `modes` rewritten from one format to another.
bool pyr_convert_address_format(pyr_shader *shader, uint32_t modes, pyr_address_format old_format,
                                pyr_address_format new_format);

// Storage-buffer intrinsics through global memory.
struct pyr_lower_ssbo_options {
  bool native_loads;              // load_ssbo stays
  bool native_offset;             // the offset goes into load_ssbo_address
  uint32_t global_size_threshold; // 0: every buffer; else buffers of at least this size
  bool bounds_check;
};
bool pyr_lower_ssbo(pyr_shader *shader, const pyr_lower_ssbo_options *options);

// --- Memory access shapes ---------------------------------------------------

// How an over-fetched load is shifted into place.
enum pyr_mem_access_shift : uint32_t {
  pyr_mem_access_shift_per_component = 0,
  pyr_mem_access_shift_pairs_64bit = 1,
  pyr_mem_access_shift_alignbyte = 2,
};
// The access shape a target accepts for (part of) an access.
struct pyr_mem_access_request {
  uint8_t num_components; // at least 1
  uint8_t bit_size;       // a multiple of 8
  uint16_t align;         // bytes, a power of two
  pyr_mem_access_shift shift;
};
static_assert(sizeof(pyr_mem_access_request) == 8);
// Arguments: the intrinsic op, bytes still to access (at most 128), the
// access's component bit size, align_mul, the alignment offset of the
// piece's first byte, whether the offset is a constant, the access bits.
typedef pyr_mem_access_request (*pyr_mem_access_request_cb)(uint32_t op, uint32_t bytes, uint32_t bit_size,
                                                           uint32_t align_mul, uint32_t align_offset,
                                                           bool offset_is_const, uint32_t access,
                                                           const void *cb_data);
struct pyr_lower_mem_access_bit_sizes_options {
  pyr_mem_access_request_cb callback;
  uint32_t modes; // pyr_variable_mode bits of the memory kinds treated
  // Not consulted: a store piece the answer cannot write directly always
  // takes the merged-word path.
  bool allow_word_merge_stores;
  const void *cb_data;
};
// Explicit loads and stores cut, merged or shifted into accepted shapes.
bool pyr_lower_mem_access_bit_sizes(pyr_shader *shader, const pyr_lower_mem_access_bit_sizes_options *options);

// Byte-addressed load_ubo to load_ubo_vec4 of 16-byte rows.
bool pyr_lower_ubo_vec4(pyr_shader *shader);
bool pyr_lower_ubo_vec4_filter(const pyr_instr *instr, const void *data);
pyr_def *pyr_lower_ubo_vec4_lower(pyr_builder *b, pyr_instr *instr, void *data);

// Read-modify-write atomics the filter rejects (returns false for) become
// compare-exchange loops.
bool pyr_lower_atomics(pyr_shader *shader, pyr_instr_filter_cb filter);

// Indirectly indexed function-local variables to scratch memory: the filter
// gets the candidates (a util_dynarray of pyr_variable *, each marked with
// scratch_candidate) and clears the mark on those to keep.
typedef void (*pyr_vars_to_scratch_filter_cb)(util_dynarray *candidates, void *data);
bool pyr_lower_vars_to_scratch_global(pyr_shader *shader, glsl_type_size_align_cb size_align,
                                      pyr_vars_to_scratch_filter_cb filter, void *filter_data);
// Every use of the deref's value is a load or store through it, a deref for
// which the same holds, or an if condition.
bool only_used_for_load_store(pyr_deref_instr *deref);

// amul becomes imul in the offsets and addresses of buffers that may be
// large (size 0 or at least 2^23 units of the callback) and of global
// memory, imul24 elsewhere (imul when wider than 32 bits).
typedef unsigned (*glsl_type_size_cb)(const glsl_type *type, bool bindless);
bool pyr_lower_amul(pyr_shader *shader, glsl_type_size_cb type_size);

// --- end of memory access shapes --------------------------------------------
