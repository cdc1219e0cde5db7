// IR binary serialization.
//
// Objects that others refer to (variables, functions, blocks, values) get
// remap indices in stream order; references are written as indices. Small
// fields are packed into the 32-bit words the instructions need anyway.
//
// Format notes beyond the compact core: texture headers carry 7-bit source
// counts and opcodes and source words 6-bit source kinds, so every texture op
// and source kind fits; the shader info is written field by field (no
// padding, every field checked on reading); a cast's mode code has an escape
// for mode sets that are neither one mode nor generic; the cooperative-matrix
// callee is written as index + 1 so index 0 stays a real object; the
// exported flag, skip-helpers and the global-memory size are carried.
#include "compiler/pyr/pyr_serialize.h"

#include <vector>

#include "util/u_printf.h"

namespace {

// An index sits in bits 2 to 21 of a source word, which leaves bits 22 and up for a texture source
// kind or ALU swizzles. The writer fails once this many objects are indexed and the reader rejects
// a larger object count, so raising the limit also means moving those upper fields.
constexpr uint32_t kMaxIndex = 1u << 20; // source words hold 20-bit indices
// Applied while reading, where the nesting comes from the stream: decode_type and read_cf_list
// each count their own recursion against it and fail the read when it is exceeded.
constexpr unsigned kMaxDepth = 256;      // nesting of types, constants and control flow

// Bits of the second word of the stream, telling the reader which optional parts follow. Stripping
// clears the name, label, debug and spec-text bits, but not the printf bit, which depends on the
// printf count alone.
enum : uint32_t {
  HDR_NAME = 0x1,
  HDR_LABEL = 0x2,
  HDR_DEBUG = 0x4,
  HDR_PRINTF = 0x10,
  HDR_SPEC_TEXT = 0x20,
};

// Bits of the word that opens a variable record. The gaps are taken: bits 4 to 10 hold the state
// slot count, bit 11 marks the delta form of the data, and bits 16 to 31 hold the member count. A
// new flag must stay clear of these.
enum : uint32_t {
  VAR_NAME = 1u << 0,
  VAR_CONST_INIT = 1u << 1,
  VAR_PTR_INIT = 1u << 2,
  VAR_IFACE = 1u << 3,
  VAR_SAME_TYPE = 1u << 13,
  VAR_SAME_IFACE = 1u << 14,
  VAR_RAY_QUERY = 1u << 15,
};

// Bits of the word that opens a function header. FN_NAME and FN_WORKGROUP say that extra data
// follows in the header itself, while FN_IMPL says that a body follows later, after the headers of
// all functions.
enum : uint32_t {
  FN_ENTRY = 1u << 0,
  FN_PREAMBLE = 1u << 1,
  FN_NAME = 1u << 2,
  FN_IMPL = 1u << 3,
  FN_INLINE = 1u << 4,
  FN_NOINLINE = 1u << 5,
  FN_WORKGROUP = 1u << 8,
  FN_CMAT = 1u << 9,
  FN_EXPORTED = 1u << 10,
};

// Packs a bit size into three bits as log2 + 1, so 1 gives 1, 8 gives 4 and 64 gives 7. Code 0
// stands for an unsupported size, which bit_size_from_code maps back to 0 and the instruction
// readers reject.
unsigned bit_size_code(unsigned bits)
{
  switch (bits) {
  case 1: return 1;
  case 8: return 4;
  case 16: return 5;
  case 32: return 6;
  case 64: return 7;
  default: return 0;
  }
}
unsigned bit_size_from_code(unsigned code)
{
  switch (code) {
  case 1: return 1;
  case 4: return 8;
  case 5: return 16;
  case 6: return 32;
  case 7: return 64;
  default: return 0;
  }
}

// Packs an alignment into four bits: 0 for none, log2 + 1 for powers of two up to 8192, and 15 as
// an escape after which the caller writes the full value. For example 16 gives 5 and decodes as 1
// << 4, while 16384 would need 15, the escape itself, and so is written in full.
unsigned alignment_code(unsigned align)
{
  if (!align)
    return 0;
  if (!(align & (align - 1))) {
    unsigned n = unsigned(__builtin_ctz(align)) + 1;
    if (n <= 14)
      return n;
  }
  return 15;
}

// Mode codes of casts: 0-21 one mode, 0x20 | n the generic modes n << 22,
// 0x30 escape (the full mode follows).
unsigned mode_code(uint32_t m, bool *escape)
{
  *escape = false;
  // A single mode below the generic range is stored as its bit number, so 1 << 3 gives code 3. A
  // single generic mode is kept out of this branch because it has its own form below.
  if (m && !(m & (m - 1)) && !(m & 0x3c00000u))
    return unsigned(__builtin_ctz(m));
  // With none of the low 22 bits set, the generic bits move down next to the 0x20 marker: 1 << 22
  // gives 0x21. An empty mode set also lands here and gives 0x20, which reads back as 0.
  if (!(m & 0x3fffffu))
    return (m >> 22) | 0x20;
  *escape = true;
  return 0x30;
}

// ---------------------------------------------------------------------------
// Writer

struct phi_fixup {
  // Position of the eight bytes reserved for one phi source. It is negative when the reservation
  // failed, and write_function_impl then skips the entry.
  intptr_t offset;
  const pyr_def *def;
  const pyr_block *pred;
};

// State of one pyr_serialize call. The last_* members are prediction state: the reader keeps the
// same values for types, interfaces and variable data, and both sides must update them at the same
// points of the stream or later records decode against the wrong base.
struct write_ctx {
  blob *b;
  const pyr_shader *shader;
  bool strip;
  bool debug;
  // Maps an object's address to its index. Indices are handed out by add_remap in stream order,
  // and the reader recreates them by counting its own add_object calls, so the two call sequences
  // must match exactly.
  hash_table *remap;
  uint32_t next_index;
  // Type most recently written by a variable or by a cast deref. Function parameter types do not
  // touch it, on either side.
  const glsl_type *last_type;
  const glsl_type *last_iface;
  pyr_variable_data last_var_data;
  std::vector<phi_fixup> fixups;
  // Where the header of the latest ALU run was written and what it holds now, so that a following
  // ALU with an equal header can raise the run count in place.
  intptr_t last_alu_offset;
  uint32_t last_alu_header;
  // Type of the previous instruction in the block, or 0xff when there is none. It keeps an ALU
  // from joining a run that ended earlier.
  int last_instr_type;
};

// Anything that cannot be encoded is reported through the blob's own out_of_memory flag, so a
// caller has one flag to check for both allocation and encoding failures.
void fail_write(write_ctx *w) { w->b->out_of_memory = true; }

// Gives the object the next index. It must be called at the same point of a record as add_object
// in the reader, which for most instructions is after the header and before the sources.
void add_remap(write_ctx *w, const void *obj)
{
  if (w->next_index >= kMaxIndex) {
    fail_write(w);
    return;
  }
  _zuna_hash_table_insert(w->remap, obj, (void *)uintptr_t(w->next_index++));
}

// Finds the index of an object that was already added. A null or unknown object fails the write
// and returns 0, which is also the index of the first real object, so the result means something
// only while the blob is not marked as failed.
uint32_t lookup(write_ctx *w, const void *obj)
{
  hash_table_entry *e = obj ? _zuna_hash_table_search(w->remap, obj) : nullptr;
  if (!e) {
    fail_write(w);
    return 0;
  }
  return uint32_t(uintptr_t(e->data));
}

// The index is shifted by two to match the layout that read_src_word decodes. Callers may add
// fields from bit 22 upwards.
uint32_t src_word(write_ctx *w, const pyr_def *def) { return lookup(w, def) << 2; }

} // namespace

// Writes a type as one word, with the base type in the low five bits, followed by whatever does
// not fit in it. Struct fields and array elements recurse. The order of the extra words is fixed
// by decode_type and decode_struct, which read them back in the same sequence.
void encode_type_to_blob(blob *b, const glsl_type *type)
{
  // A missing type and the error type both become a zero word, which decode_type returns as null
  // without failing. Callers that need a type must check for that themselves.
  if (!type || glsl_type_is_error(type)) {
    blob_write_uint32(b, 0);
    return;
  }
  uint32_t base = type->base_type;
  uint32_t word = base;
  switch (glsl_base_type(base)) {
  case GLSL_TYPE_COOPERATIVE_MATRIX:
    blob_write_uint32(b, word);
    blob_write_bytes(b, &type->cmat_desc, sizeof(type->cmat_desc));
    return;
  case GLSL_TYPE_SAMPLER:
  case GLSL_TYPE_TEXTURE:
  case GLSL_TYPE_IMAGE:
    // Bits 5 to 8 hold the dimensionality, 9 the shadow flag, 10 the array flag and 11 to 15 the
    // sampled type. The reader uses the shadow bit for samplers and ignores it for textures and
    // images.
    word |= uint32_t(type->sampler_dimensionality) << 5 | uint32_t(type->sampler_shadow) << 9 |
            uint32_t(type->sampler_array) << 10 | uint32_t(type->sampled_type & 0x1f) << 11;
    blob_write_uint32(b, word);
    return;
  case GLSL_TYPE_ATOMIC_UINT:
  case GLSL_TYPE_VOID:
    blob_write_uint32(b, word);
    return;
  case GLSL_TYPE_SUBROUTINE:
    blob_write_uint32(b, word);
    blob_write_string(b, glsl_get_type_name(type));
    return;
  case GLSL_TYPE_STRUCT:
  case GLSL_TYPE_INTERFACE: {
    unsigned n = type->length;
    if (base == GLSL_TYPE_STRUCT)
      word |= uint32_t(type->packed) << 5;
    else
      word |= uint32_t(type->interface_packing) << 5 | uint32_t(type->interface_row_major) << 7;
    // The length gets the 20 bits from bit 8. The largest value is the escape, so a struct with
    // exactly 0xfffff fields also has its length written in full after the name.
    word |= std::min(n, 0xfffffu) << 8;
    unsigned align = base == GLSL_TYPE_STRUCT ? type->explicit_alignment : 0;
    unsigned ac = alignment_code(align);
    word |= ac << 28;
    blob_write_uint32(b, word);
    blob_write_string(b, glsl_get_type_name(type));
    if (n >= 0xfffff)
      blob_write_uint32(b, n);
    if (ac == 15)
      blob_write_uint32(b, align);
    // A field takes at least 33 bytes: four for its type word, one for the terminator of its name
    // and 28 for the seven words. decode_struct uses that number to bound the field count, so
    // changing this record means changing the bound.
    for (unsigned i = 0; i < n; i++) {
      const glsl_struct_field &f = type->fields.structure[i];
      encode_type_to_blob(b, f.type);
      blob_write_string(b, f.name ? f.name : "");
      const uint32_t words[7] = {uint32_t(f.location), uint32_t(f.layout_aux0), uint32_t(f.offset),
                                 uint32_t(f.layout_aux1), uint32_t(f.layout_aux2),
                                 uint32_t(f.layout_aux3), f.flags};
      for (uint32_t v : words)
        blob_write_uint32(b, v);
    }
    return;
  }
  case GLSL_TYPE_ARRAY: {
    unsigned len = type->length, stride = type->explicit_stride;
    // The length has 13 bits and the stride 14, each with its largest value as escape. A length of
    // 100 is stored inline; 8191 or more stores 0x1fff here and the full length in the next word.
    // If both escape, the length comes first.
    word |= std::min(len, 0x1fffu) << 5 | std::min(stride, 0x3fffu) << 18;
    blob_write_uint32(b, word);
    if (len >= 0x1fff)
      blob_write_uint32(b, len);
    if (stride >= 0x3fff)
      blob_write_uint32(b, stride);
    encode_type_to_blob(b, type->fields.array);
    return;
  }
  default: {
    // Numeric and boolean types.
    unsigned rows = type->vector_elements;
    // The component count has three bits, so 8 and 16 are mapped to the codes 6 and 7 and small
    // counts stand for themselves.
    unsigned cc = rows == 8 ? 6 : rows == 16 ? 7 : rows;
    unsigned stride = type->explicit_stride, align = type->explicit_alignment;
    unsigned ac = alignment_code(align);
    // Row-major goes in bit 5, the component code in 6 to 8, columns in 9 to 11, the stride in 12
    // to 27 and the alignment code in 28 to 31. A stride of 0xffff or more and an alignment code
    // of 15 are each followed by a full word, in that order.
    word |= uint32_t(type->interface_row_major) << 5 | cc << 6 |
            uint32_t(type->matrix_columns & 7) << 9 | std::min(stride, 0xffffu) << 12 | ac << 28;
    blob_write_uint32(b, word);
    if (stride >= 0xffff)
      blob_write_uint32(b, stride);
    if (ac == 15)
      blob_write_uint32(b, align);
    return;
  }
  }
}

namespace {

void write_type(write_ctx *w, const glsl_type *t) { encode_type_to_blob(w->b, t); }

// Writes the whole value array, then the element count, then the elements depth first. The null
// flag is not stored, since read_constant recomputes it.
void write_constant(write_ctx *w, const pyr_constant *c)
{
  blob_write_bytes(w->b, c->values, sizeof(c->values));
  blob_write_uint32(w->b, c->num_elements);
  for (unsigned i = 0; i < c->num_elements; i++)
    write_constant(w, c->elements[i]);
}

// Clears the three fields that the delta form carries, so that a comparison of two results tells
// whether everything else is equal.
pyr_variable_data data_without_locations(const pyr_variable_data &d)
{
  pyr_variable_data r = d;
  r.location = 0;
  r.location_frac = 0;
  r.driver_location = 0;
  return r;
}

// Writes the flag word, then the parts it announces: type, interface type, name, data, state
// slots, constant initializer, pointer initializer, members. The variable is indexed first, before
// any of its parts, as in read_variable.
void write_variable(write_ctx *w, const pyr_variable *var)
{
  add_remap(w, var);
  // The slot count has seven bits in the flag word. A larger count would spill into the delta bit
  // and be read as something else, so the write fails instead.
  if (var->num_state_slots > 127) {
    fail_write(w);
    return;
  }
  pyr_variable_data data = var->data;
  // When stripping, the location survives for system values, inputs and outputs and is zeroed for
  // the other modes. This works on a copy, so the shader itself is not changed.
  if (w->strip && data.mode != pyr_var_system_value && data.mode != pyr_var_shader_in &&
      data.mode != pyr_var_shader_out)
    data.location = 0;

  uint32_t flags = uint32_t(var->num_state_slots) << 4 | uint32_t(var->num_members) << 16;
  bool named = var->name && !w->strip;
  if (named)
    flags |= VAR_NAME;
  if (var->constant_initializer)
    flags |= VAR_CONST_INIT;
  if (var->pointer_initializer)
    flags |= VAR_PTR_INIT;
  if (var->interface_type)
    flags |= VAR_IFACE;
  // Types are compared by address. A run of variables of one type thus writes the type once and a
  // flag bit after that.
  if (var->type == w->last_type)
    flags |= VAR_SAME_TYPE;
  if (var->interface_type && var->interface_type == w->last_iface)
    flags |= VAR_SAME_IFACE;
  if (data.ray_query)
    flags |= VAR_RAY_QUERY;

  pyr_variable_data a = data_without_locations(data), b = data_without_locations(w->last_var_data);
  int64_t dloc = int64_t(data.location) - w->last_var_data.location;
  int64_t ddrv = int64_t(data.driver_location) - int64_t(w->last_var_data.driver_location);
  // The delta form needs all other data to equal the previous variable's and the steps to fit
  // their fields: 13 signed bits for the location and 16 for the driver location. The first
  // variable is compared with zeroed data, so it can take this form too.
  bool delta = !memcmp(&a, &b, sizeof(a)) && dloc >= -4095 && dloc <= 4095 && ddrv >= -32767 &&
               ddrv <= 32767;
  if (delta)
    flags |= 1u << 11;
  blob_write_uint32(w->b, flags);

  if (!(flags & VAR_SAME_TYPE)) {
    write_type(w, var->type);
    w->last_type = var->type;
  }
  if (var->interface_type && !(flags & VAR_SAME_IFACE)) {
    write_type(w, var->interface_type);
    w->last_iface = var->interface_type;
  }
  if (named)
    blob_write_string(w->b, var->name);
  if (delta) {
    // Location step in bits 0 to 12, fraction step in 13 to 15, driver location step in 16 to 31.
    // Going from location 4 to 5 and driver location 4 to 5 gives 0x00010001. A fraction going
    // from 3 to 1 stores (1 - 3) & 7 = 6, and the reader gets (3 + 6) & 3 = 1.
    uint32_t word = uint32_t(dloc) & 0x1fff;
    word |= ((unsigned(data.location_frac) - unsigned(w->last_var_data.location_frac)) & 7) << 13;
    word |= (uint32_t(ddrv) & 0xffff) << 16;
    blob_write_uint32(w->b, word);
  } else {
    blob_write_bytes(w->b, &data, sizeof(data));
  }
  // This is the possibly stripped copy and not var->data. The reader only sees the stripped
  // values, so later deltas must be taken from the same base.
  w->last_var_data = data;
  if (var->num_state_slots)
    blob_write_bytes(w->b, var->state_slots, sizeof(pyr_state_slot) * var->num_state_slots);
  if (var->constant_initializer)
    write_constant(w, var->constant_initializer);
  // The target must have been indexed already, which means it comes earlier in the stream than
  // this variable or is the variable itself. A pointer to a later variable fails the write.
  if (var->pointer_initializer)
    blob_write_uint32(w->b, lookup(w, var->pointer_initializer));
  if (var->num_members)
    blob_write_bytes(w->b, var->members, sizeof(pyr_variable_data) * var->num_members);
}

// Writes the count in front, because the reader has no end marker to look for. The list is walked
// once to count and once to write.
void write_var_list(write_ctx *w, const pyr_list *list)
{
  uint32_t n = 0;
  pyr_list_foreach(pyr_variable, var, const_cast<pyr_list *>(list)) n++;
  blob_write_uint32(w->b, n);
  pyr_list_foreach(pyr_variable, var, const_cast<pyr_list *>(list)) write_variable(w, var);
}

// The value code of a header (bits 26-31); sets *escape when the component
// count follows as a word.
uint32_t def_code(const pyr_def *def, bool *escape)
{
  // Counts up to 4 stand for themselves, 8 becomes 5, 16 becomes 6, and any other count becomes 7
  // with the real count in a following word. A four-component 32-bit value gives 4 | 6 << 3 = 52
  // in the top six bits.
  unsigned n = def->num_components;
  unsigned cc = n <= 4 ? n : n == 8 ? 5 : n == 16 ? 6 : 7;
  *escape = cc == 7;
  return (cc | bit_size_code(def->bit_size) << 3) << 26;
}

void write_def_escape(write_ctx *w, const pyr_def *def, bool escape)
{
  if (escape)
    blob_write_uint32(w->b, def->num_components);
}

// Writes one debug record in front of an instruction. An instruction without debug information
// gets a zeroed record, because the reader expects a record before each instruction once the
// header's debug bit is set.
void write_debug(write_ctx *w, const pyr_instr *instr)
{
  pyr_instr_debug_info *di = pyr_instr_get_debug_info(const_cast<pyr_instr *>(instr));
  pyr_instr_debug_info zero = {};
  if (!di)
    di = &zero;
  blob_write_uint32(w->b, di->line);
  blob_write_uint32(w->b, di->column);
  blob_write_uint32(w->b, di->spirv_offset);
  blob_write_uint32(w->b, di->text_offset);
  blob_write_uint8(w->b, uint8_t((di->filename ? 1 : 0) | (di->variable_name ? 2 : 0)));
  if (di->filename)
    blob_write_string(w->b, di->filename);
  if (di->variable_name)
    blob_write_string(w->b, di->variable_name);
}

// Tells whether the ALU can use 16-bit sources with no swizzle words. That needs indices below
// 65536 and identity swizzles, except that the first component of the first two sources may pick
// any of components 0 to 3, for which the header has room.
bool alu_packable(write_ctx *w, const pyr_alu_instr *alu)
{
  // Tested before this instruction gets its own index. Values indexed so far are then below 65536
  // and fit in 16 bits.
  if (w->next_index >= 65536)
    return false;
  for (unsigned s = 0; s < pyr_op_infos[alu->op].num_inputs; s++) {
    unsigned n = pyr_ssa_alu_instr_src_components(alu, s);
    for (unsigned i = 0; i < n; i++) {
      unsigned sw = alu->src[s].swizzle[i];
      // For the first component of sources 0 and 1 the test is the range 0 to 3; for the rest it
      // is equality with the position. A source reading yzw fails at the second component, where
      // the swizzle is 2 and not 1.
      if (i == 0 && s < 2 ? sw > 3 : sw != i)
        return false;
    }
  }
  return true;
}

// Header layout: wrap flags in bits 5 and 6, the two leading swizzles in 7 to 10, opcode in 11 to
// 20, packed flag in 21, run count in 22 and 23, value code in 26 to 31. Sources and escapes
// follow the header for each ALU of a run.
void write_alu(write_ctx *w, const pyr_alu_instr *alu)
{
  const pyr_op_info &info = pyr_op_infos[alu->op];
  bool packed = alu_packable(w, alu);
  bool escape;
  uint32_t header = pyr_instr_type_alu | uint32_t(alu->no_signed_wrap) << 5 |
                    uint32_t(alu->no_unsigned_wrap) << 6 | uint32_t(alu->op) << 11 |
                    uint32_t(packed) << 21 | def_code(&alu->def, &escape);
  if (packed) {
    if (info.num_inputs > 0)
      header |= uint32_t(alu->src[0].swizzle[0] & 3) << 7;
    if (info.num_inputs > 1)
      header |= uint32_t(alu->src[1].swizzle[0] & 3) << 9;
  }
  // Neighbouring ALUs with equal headers share one: the count in bits 22 and 23 of the earlier
  // header is raised in place and no new header is written. Count 3 means four instructions, so a
  // fifth equal one starts a new header. Debug output turns this off, because a debug record has
  // to precede each instruction.
  const uint32_t run_mask = 3u << 22;
  if (!w->debug && w->last_instr_type == pyr_instr_type_alu &&
      ((w->last_alu_header & run_mask) >> 22) < 3 && (w->last_alu_header & ~run_mask) == header) {
    w->last_alu_header += 1u << 22;
    blob_overwrite_uint32(w->b, size_t(w->last_alu_offset), w->last_alu_header);
  } else {
    w->last_alu_offset = blob_reserve_uint32(w->b);
    w->last_alu_header = header;
    if (w->last_alu_offset >= 0)
      blob_overwrite_uint32(w->b, size_t(w->last_alu_offset), header);
  }
  // The component count is repeated for each ALU of a run when it is escaped, and read_alu_run
  // reads it again for each one.
  write_def_escape(w, &alu->def, escape);
  add_remap(w, &alu->def);
  if (info.valid_fp_math_ctrl)
    blob_write_uint32(w->b, alu->fp_math_ctrl);
  for (unsigned s = 0; s < info.num_inputs; s++) {
    const pyr_alu_src &src = alu->src[s];
    if (packed) {
      blob_write_uint16(w->b, uint16_t(lookup(w, src.src.def)));
      continue;
    }
    unsigned n = pyr_ssa_alu_instr_src_components(alu, s);
    uint32_t word = src_word(w, src.src.def);
    // With at most four components on both sides a swizzle needs two bits per component, and four
    // of them fit in bits 24 to 31 of the source word. A swizzle of yx sets 1 | 0 << 2 = 1 there.
    if (src.src.def->num_components <= 4 && n <= 4) {
      for (unsigned i = 0; i < n; i++)
        word |= uint32_t(src.swizzle[i] & 3) << (24 + 2 * i);
      blob_write_uint32(w->b, word);
    } else {
      blob_write_uint32(w->b, word);
      // Wider sources get four bits per component, eight to a word. Eleven components take (11 +
      // 7) / 8 = 2 words, the second holding three entries. The reader chooses between the two
      // layouts by the same test on the source's width, so that source must be resolved before its
      // swizzle is read.
      for (unsigned k = 0; k < (n + 7) / 8; k++) {
        uint32_t sw = 0;
        for (unsigned j = 0; j < 8 && 8 * k + j < n; j++)
          sw |= uint32_t(src.swizzle[8 * k + j] & 15) << (4 * j);
        blob_write_uint32(w->b, sw);
      }
    }
  }
}

// Writes the deref kind in bits 4 to 6 and fits what it can into the spare header bits. Apart from
// casts, neither type nor modes are stored: read_deref derives them from the variable or from the
// parent deref.
void write_deref(write_ctx *w, const pyr_deref_instr *deref)
{
  bool escape;
  uint32_t header = pyr_instr_type_deref | uint32_t(deref->deref_type) << 4 | def_code(&deref->def, &escape);
  uint32_t var_index = 0;
  bool short_form = false, mode_escape = false, same_type = false;
  switch (deref->deref_type) {
  case pyr_deref_type_var:
    var_index = lookup(w, deref->var);
    // Index 0 in the header means that the index follows in a word. The variable that really has
    // index 0 therefore takes the long form, as do those above 65535.
    if (var_index >= 1 && var_index <= 0xffff)
      header |= var_index << 8;
    break;
  case pyr_deref_type_array:
  case pyr_deref_type_ptr_as_array:
    // Below 65536 objects both sources fit in 16 bits, so parent and index together take one
    // word's worth of bytes and not two. This is decided before the deref gets its own index.
    short_form = w->next_index < 65536;
    header |= uint32_t(deref->arr.in_bounds) << 22 | uint32_t(short_form) << 23;
    break;
  case pyr_deref_type_cast:
    // Casts can change the type freely, so theirs must be stored, unless it is the last one
    // written. The comparison uses the same last_type as variables do.
    same_type = deref->type == w->last_type;
    header |= uint32_t(same_type) << 7 | mode_code(deref->modes, &mode_escape) << 8;
    break;
  default: break;
  }
  blob_write_uint32(w->b, header);
  write_def_escape(w, &deref->def, escape);
  add_remap(w, &deref->def);
  switch (deref->deref_type) {
  case pyr_deref_type_var:
    if (var_index < 1 || var_index > 0xffff)
      blob_write_uint32(w->b, var_index);
    break;
  case pyr_deref_type_array:
  case pyr_deref_type_ptr_as_array:
    if (short_form) {
      blob_write_uint16(w->b, uint16_t(lookup(w, deref->parent.def)));
      blob_write_uint16(w->b, uint16_t(lookup(w, deref->arr.index.def)));
    } else {
      blob_write_uint32(w->b, src_word(w, deref->parent.def));
      blob_write_uint32(w->b, src_word(w, deref->arr.index.def));
    }
    break;
  case pyr_deref_type_array_wildcard: blob_write_uint32(w->b, src_word(w, deref->parent.def)); break;
  case pyr_deref_type_struct:
    blob_write_uint32(w->b, src_word(w, deref->parent.def));
    blob_write_uint32(w->b, deref->strct.index);
    break;
  case pyr_deref_type_cast:
    blob_write_uint32(w->b, src_word(w, deref->parent.def));
    blob_write_uint32(w->b, deref->cast.ptr_stride);
    blob_write_uint32(w->b, deref->cast.align_mul);
    blob_write_uint32(w->b, deref->cast.align_offset);
    // The full mode set comes after the alignment and before the type. read_deref reads them in
    // this order.
    if (mode_escape)
      blob_write_uint32(w->b, deref->modes);
    if (!same_type) {
      write_type(w, deref->type);
      w->last_type = deref->type;
    }
    break;
  }
}

// Writes a fixed set of words and then the sources. The source count has seven bits in the header,
// hence the limit of 127.
void write_tex(write_ctx *w, const pyr_tex_instr *tex)
{
  if (tex->num_srcs > 127) {
    fail_write(w);
    return;
  }
  bool escape;
  uint32_t header = pyr_instr_type_tex | tex->num_srcs << 4 | uint32_t(tex->op) << 11 |
                    def_code(&tex->def, &escape);
  blob_write_uint32(w->b, header);
  write_def_escape(w, &tex->def, escape);
  add_remap(w, &tex->def);
  blob_write_uint32(w->b, tex->texture_index);
  blob_write_uint32(w->b, tex->sampler_index);
  blob_write_uint32(w->b, tex->backend_flags);
  // The offsets are written for this one opcode, and read_tex tests the opcode in the same way
  // before reading them.
  if (tex->op == pyr_texop_tg4)
    blob_write_bytes(w->b, tex->tg4_offsets, sizeof(tex->tg4_offsets));
  // The fields must stay in step with the shifts in read_tex. Bits 30 and 31 are free.
  uint32_t packed = (tex->sampler_dim & 0xf) | uint32_t(tex->dest_type) << 4 |
                    uint32_t(tex->coord_components & 7) << 12 | uint32_t(tex->is_array) << 15 |
                    uint32_t(tex->is_shadow) << 16 | uint32_t(tex->is_new_style_shadow) << 17 |
                    uint32_t(tex->is_sparse) << 18 | uint32_t(tex->component) << 19 |
                    uint32_t(tex->texture_non_uniform) << 21 | uint32_t(tex->sampler_non_uniform) << 22 |
                    uint32_t(tex->offset_divergent) << 23 | uint32_t(tex->offset_non_uniform) << 24 |
                    uint32_t(tex->array_is_lowered_cube) << 25 | uint32_t(tex->is_gather_implicit_lod) << 26 |
                    uint32_t(tex->can_speculate) << 27 | uint32_t(tex->skip_helpers) << 28 |
                    uint32_t(tex->embedded_sampler) << 29;
  blob_write_uint32(w->b, packed);
  // The source kind goes directly above the 20-bit index, in bits 22 to 27.
  for (unsigned i = 0; i < tex->num_srcs; i++)
    blob_write_uint32(w->b, src_word(w, tex->src[i].src.def) | uint32_t(tex->src[i].src_type) << 22);
}

// Header layout: opcode in bits 4 to 13, form of the constant indices in 14 and 15, inline indices
// in 16 to 23, value code in 26 to 31. The number of sources and of indices comes from the
// opcode's info table and is not stored. num_components is not stored either and is recovered by
// the reader.
void write_intrinsic(write_ctx *w, const pyr_intrinsic_instr *intr)
{
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
  unsigned k = info.num_index_slots;
  unsigned maxbits = 0;
  // Finds the width of the widest index. Zero entries are skipped because __builtin_clz is
  // undefined for 0.
  for (unsigned i = 0; i < k; i++)
    if (intr->const_index[i])
      maxbits = std::max(maxbits, 32u - unsigned(__builtin_clz(intr->const_index[i])));
  unsigned form = 0;
  uint32_t header = pyr_instr_type_intrinsic | uint32_t(intr->intrinsic) << 4;
  // The eight inline bits are shared out evenly. Two indices of 5 and 9 need four bits each, 8 in
  // total, and go inline as 5 << 16 | 9 << 20. With 5 and 17 the width is 5, 10 bits do not fit,
  // and both are written as bytes in form 1. Forms 2 and 3 use 16 and 32 bits.
  if (k && maxbits * k > 8)
    form = maxbits <= 8 ? 1 : maxbits <= 16 ? 2 : 3;
  else if (k && maxbits)
    for (unsigned i = 0; i < k; i++)
      header |= intr->const_index[i] << (16 + i * (8 / k));
  header |= form << 14;
  bool escape = false;
  if (info.has_dest)
    header |= def_code(&intr->def, &escape);
  blob_write_uint32(w->b, header);
  if (info.has_dest) {
    write_def_escape(w, &intr->def, escape);
    add_remap(w, &intr->def);
  }
  for (unsigned i = 0; i < info.num_srcs; i++)
    blob_write_uint32(w->b, src_word(w, intr->src[i].def));
  if (form)
    for (unsigned i = 0; i < k; i++) {
      if (form == 1)
        blob_write_uint8(w->b, uint8_t(intr->const_index[i]));
      else if (form == 2)
        blob_write_uint16(w->b, uint16_t(intr->const_index[i]));
      else
        blob_write_uint32(w->b, intr->const_index[i]);
    }
}

// The range is -2^18 to 2^18 - 1, the values that survive being cut to 19 bits and sign-extended
// again.
bool fits_19bit_signed(int64_t v) { return v >= -262144 && v <= 262143; }

// Header layout: component count minus 1 in bits 4 to 7, bit size code in 8 to 10, form in 11 and
// 12, payload in 13 to 31. Form 0 writes the values after the header, form 1 keeps the top 19 bits
// of the value, form 2 the low 19 bits.
void write_load_const(write_ctx *w, const pyr_load_const_instr *lc)
{
  unsigned n = lc->def.num_components, bits = lc->def.bit_size;
  uint32_t header = pyr_instr_type_load_const | (n - 1) << 4 | bit_size_code(bits) << 8;
  unsigned form = 0;
  if (n == 1) {
    uint64_t v = pyr_const_value_as_uint(lc->value[0], bits);
    // Sizes up to 16 bits fit in the payload as they are, so a scalar of these sizes needs no
    // further data.
    if (bits <= 16) {
      form = 2;
      header |= uint32_t(v) << 13;
    } else if (bits == 32) {
      // Suits floats with few mantissa bits. 1.0f is 0x3f800000, its low 13 bits are zero, and the
      // top 19 bits land in the payload without a shift. Zero takes this form as well.
      if (!(v & 0x1fff)) {
        form = 1;
        // Catches small integers that form 1 misses: -1 has low bits set but fits in 19 signed
        // bits and is stored as 0x7ffff.
        header |= uint32_t(v) & ~0x1fffu;
      } else if (fits_19bit_signed(int32_t(v))) {
        form = 2;
        header |= (uint32_t(v) & 0x7ffff) << 13;
      }
    } else {
      // The same idea for 64 bits: if the low 45 bits are zero, the top 19 hold the whole value.
      // The double 1.0, 0x3ff0000000000000, is stored as 0x1ff80.
      if (!(v & ((uint64_t(1) << 45) - 1))) {
        form = 1;
        header |= uint32_t(v >> 45) << 13;
      } else if (fits_19bit_signed(int64_t(v))) {
        form = 2;
        header |= (uint32_t(v) & 0x7ffff) << 13;
      }
    }
  }
  header |= form << 11;
  blob_write_uint32(w->b, header);
  if (!form) {
    for (unsigned i = 0; i < n; i++) {
      uint64_t v = pyr_const_value_as_uint(lc->value[i], bits);
      switch (bits) {
      case 64: blob_write_bytes(w->b, &v, 8); break;
      case 32: blob_write_uint32(w->b, uint32_t(v)); break;
      case 16: blob_write_uint16(w->b, uint16_t(v)); break;
      default: blob_write_uint8(w->b, uint8_t(v)); break;
      }
    }
  }
  add_remap(w, &lc->def);
}

// Writes the debug record if there is one, then the instruction with its type in the low four
// header bits. Types that define a value give it its index on the way, in the same order as
// read_instr.
void write_instr(write_ctx *w, const pyr_instr *instr)
{
  if (w->debug)
    write_debug(w, instr);
  switch (instr->type) {
  case pyr_instr_type_alu: write_alu(w, pyr_instr_as_alu(instr)); break;
  case pyr_instr_type_deref: write_deref(w, pyr_instr_as_deref(instr)); break;
  case pyr_instr_type_call: {
    const pyr_call_instr *call = pyr_instr_as_call(instr);
    if (call->indirect_callee.def || !call->callee) {
      fail_write(w); // calls through a value have no encoding
      break;
    }
    blob_write_uint32(w->b, pyr_instr_type_call);
    blob_write_uint32(w->b, lookup(w, call->callee));
    // The parameter count is not written. The reader takes it from the callee, whose header comes
    // earlier in the stream.
    for (unsigned i = 0; i < call->num_params; i++)
      blob_write_uint32(w->b, src_word(w, call->params[i].def));
    break;
  }
  case pyr_instr_type_tex: write_tex(w, pyr_instr_as_tex(instr)); break;
  case pyr_instr_type_intrinsic: write_intrinsic(w, pyr_instr_as_intrinsic(instr)); break;
  case pyr_instr_type_load_const: write_load_const(w, pyr_instr_as_load_const(instr)); break;
  case pyr_instr_type_jump: {
    const pyr_jump_instr *jump = pyr_instr_as_jump(instr);
    // The bound lets through jump types up to the one after break, which matches the reader's
    // limit at continue.
    if (jump->type > pyr_jump_break + 1) {
      fail_write(w); // gotos exist only in unstructured bodies
      break;
    }
    blob_write_uint32(w->b, pyr_instr_type_jump | uint32_t(jump->type) << 4);
    break;
  }
  case pyr_instr_type_undef: {
    const pyr_def &d = pyr_instr_as_undef(instr)->def;
    blob_write_uint32(w->b, pyr_instr_type_undef | uint32_t(d.num_components - 1) << 4 |
                                bit_size_code(d.bit_size) << 8);
    add_remap(w, &d);
    break;
  }
  case pyr_instr_type_phi: {
    const pyr_phi_instr *phi = pyr_instr_as_phi(instr);
    uint32_t n = 0;
    pyr_foreach_phi_src(src, const_cast<pyr_phi_instr *>(phi)) n++;
    bool escape;
    // Bits 4 to 23 hold the number of sources and the top six bits the value code, so a phi
    // without an escape needs one header word.
    blob_write_uint32(w->b, pyr_instr_type_phi | (n & 0xfffff) << 4 | def_code(&phi->def, &escape));
    write_def_escape(w, &phi->def, escape);
    add_remap(w, &phi->def);
    pyr_foreach_phi_src(src, const_cast<pyr_phi_instr *>(phi)) {
      // A source may come from a value or block that has no index yet, such as the end of a loop
      // seen from its first block. Eight bytes are reserved here and filled in once the whole body
      // has been written.
      intptr_t off = blob_reserve_bytes(w->b, 8);
      w->fixups.push_back({off, src->src.def, src->pred});
    }
    break;
  }
  case pyr_instr_type_cmat_call: {
    const pyr_cmat_call_instr *call = pyr_instr_as_cmat_call(instr);
    blob_write_uint32(w->b, pyr_instr_type_cmat_call);
    blob_write_uint32(w->b, call->callee ? lookup(w, call->callee) + 1 : 0);
    blob_write_uint32(w->b, call->kind);
    for (unsigned i = 0; i < call->num_params; i++)
      blob_write_uint32(w->b, src_word(w, call->params[i].def));
    for (uint32_t c : call->const_index)
      blob_write_uint32(w->b, c);
    break;
  }
  }
  // Set after the instruction is written, since write_alu needs to see the type of its
  // predecessor.
  w->last_instr_type = instr->type;
}

void write_cf_list(write_ctx *w, const pyr_list *list);

// The block gets its index before its instructions do. The count is the number of instructions and
// not of headers, so a run of four ALUs counts as four.
void write_block(write_ctx *w, const pyr_block *block)
{
  add_remap(w, block);
  uint32_t n = 0;
  pyr_list_foreach(pyr_instr, instr, const_cast<pyr_list *>(&block->instr_list)) n++;
  blob_write_uint32(w->b, n);
  // Stops the first ALU of this block from joining a run in the previous block. The reader
  // attaches a whole run to one block, so such a merge would move instructions.
  w->last_instr_type = 0xff;
  pyr_list_foreach(pyr_instr, instr, const_cast<pyr_list *>(&block->instr_list)) write_instr(w, instr);
  w->last_instr_type = 0xff;
}

// Writes the number of nodes and then the nodes depth first. Nested lists are written in line, so
// an if is complete, with both branches, before the next node of the outer list starts.
void write_cf_list(write_ctx *w, const pyr_list *list)
{
  uint32_t n = 0;
  pyr_list_foreach(pyr_cf_node, node, const_cast<pyr_list *>(list)) n++;
  blob_write_uint32(w->b, n);
  pyr_list_foreach(pyr_cf_node, node, const_cast<pyr_list *>(list)) {
    blob_write_uint32(w->b, node->type);
    switch (node->type) {
    case pyr_cf_node_block: write_block(w, pyr_cf_node_as_block(node)); break;
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      blob_write_uint32(w->b, src_word(w, nif->condition.def));
      blob_write_uint8(w->b, uint8_t(nif->control));
      write_cf_list(w, &nif->then_list);
      write_cf_list(w, &nif->else_list);
      break;
    }
    case pyr_cf_node_loop: {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      bool cont = pyr_loop_has_continue_construct(loop);
      blob_write_uint8(w->b, uint8_t(loop->control));
      // Says whether a continue list follows the body. The reader needs it early, because the
      // continue construct is added to the loop before any list is read.
      blob_write_uint8(w->b, cont);
      blob_write_uint8(w->b, uint8_t(loop->divergent_break | loop->divergent_continue << 1));
      write_cf_list(w, &loop->body);
      if (cont)
        write_cf_list(w, &loop->continue_list);
      break;
    }
    default: fail_write(w); break;
    }
  }
}

// Writes locals and body, then fills in the phi sources. All functions were indexed before the
// first body, so the preamble and callees can be looked up whatever their position in the list.
void write_function_impl(write_ctx *w, const pyr_function_impl *impl)
{
  blob_write_uint8(w->b, uint8_t(impl->structured));
  blob_write_uint8(w->b, impl->preamble != nullptr);
  if (impl->preamble)
    blob_write_uint32(w->b, lookup(w, impl->preamble));
  write_var_list(w, &impl->locals);
  write_cf_list(w, &impl->body);
  // By now the blocks and values of the body have indices. Each pair overwrites the bytes reserved
  // in write_instr, value index first and block index second.
  for (const phi_fixup &f : w->fixups) {
    if (f.offset < 0)
      continue;
    uint32_t pair[2] = {lookup(w, f.def), lookup(w, f.pred)};
    blob_overwrite_bytes(w->b, size_t(f.offset), pair, sizeof(pair));
  }
  // Fixups belong to one body. Left in place, they would be patched again with the next one.
  w->fixups.clear();
}

// Writes a function without its body. Flags come first, then name and workgroup size if flagged,
// then the parameters.
void write_function(write_ctx *w, const pyr_function *f)
{
  uint32_t flags = 0;
  bool named = f->name && !w->strip;
  bool wg = f->workgroup_size[0] || f->workgroup_size[1] || f->workgroup_size[2];
  flags |= f->is_entrypoint ? uint32_t(FN_ENTRY) : 0u;
  flags |= f->is_preamble ? uint32_t(FN_PREAMBLE) : 0u;
  flags |= named ? uint32_t(FN_NAME) : 0u;
  flags |= f->impl ? uint32_t(FN_IMPL) : 0u;
  flags |= f->should_inline ? uint32_t(FN_INLINE) : 0u;
  flags |= f->dont_inline ? uint32_t(FN_NOINLINE) : 0u;
  flags |= wg ? uint32_t(FN_WORKGROUP) : 0u;
  flags |= f->is_cmat_call ? uint32_t(FN_CMAT) : 0u;
  flags |= f->is_exported ? uint32_t(FN_EXPORTED) : 0u;
  blob_write_uint32(w->b, flags);
  if (named)
    blob_write_string(w->b, f->name);
  if (wg)
    for (uint32_t s : f->workgroup_size)
      blob_write_uint32(w->b, s);
  add_remap(w, f);
  blob_write_uint32(w->b, f->num_params);
  for (unsigned i = 0; i < f->num_params; i++) {
    const pyr_parameter &p = f->params[i];
    bool pname = p.name && !w->strip;
    // Component count in bits 0 to 7, bit size in 8 to 15, then one bit each for a following name,
    // the lowest parameter flag and uniformity.
    blob_write_uint32(w->b, uint32_t(p.num_components) | uint32_t(p.bit_size) << 8 |
                                uint32_t(pname) << 16 | uint32_t(p.flags & 1) << 17 |
                                uint32_t(p.is_uniform) << 18);
    if (pname)
      blob_write_string(w->b, p.name);
    write_type(w, p.type);
    blob_write_uint32(w->b, p.mode);
  }
}

// Field by field, in record order: the record has padding, string pointers
// and a union, none of which may reach the bytes that key caches. Of the
// union only the section of the shader's stage is written.
void write_info(write_ctx *w, const pyr_shader_info &info)
{
  blob *b = w->b;
  auto u8 = [b](unsigned v) { blob_write_uint8(b, uint8_t(v)); };
  auto u16 = [b](unsigned v) { blob_write_uint16(b, uint16_t(v)); };
  auto u32 = [b](uint32_t v) { blob_write_uint32(b, v); };
  auto u64 = [b](uint64_t v) { blob_write_uint64(b, v); };
  // From here on the sequence of widths is the format. A field added, moved or widened here needs
  // the same change at the same place in read_info, or everything after it is misread.
  u8(info.internal);
  u8(info.stage);
  u8(info.prev_stage);
  u8(info.next_stage);
  for (uint16_t s : info.workgroup_size)
    u16(s);
  u8(info.workgroup_size_variable);
  u8(info.api_subgroup_size);
  u8(info.max_subgroup_size);
  u8(info.min_subgroup_size);
  u8(info.derivative_group);
  u8(info.use_vulkan_memory_model);
  u32(info.float_controls_execution_mode);
  u8(info.cs.ptr_size);
  u8(info.num_textures);
  u8(info.num_images);
  u64(info.inputs_read);
  u64(info.dual_slot_inputs);
  u64(info.outputs_written);
  u64(info.outputs_read);
  for (uint32_t v : info.system_values_read)
    u32(v);
  u64(info.perspective_varyings);
  u64(info.linear_varyings);
  u64(info.per_primitive_inputs);
  u64(info.per_primitive_outputs);
  u64(info.per_view_outputs);
  u16(info.inputs_read_16bit);
  u16(info.outputs_written_16bit);
  u16(info.outputs_read_16bit);
  u16(info.inputs_read_indirectly_16bit);
  u16(info.outputs_read_indirectly_16bit);
  u16(info.outputs_written_indirectly_16bit);
  u32(info.patch_inputs_read);
  u32(info.patch_outputs_written);
  u32(info.patch_outputs_read);
  u64(info.inputs_read_indirectly);
  u64(info.outputs_read_indirectly);
  u64(info.outputs_written_indirectly);
  u32(info.patch_inputs_read_indirectly);
  u32(info.patch_outputs_read_indirectly);
  u32(info.patch_outputs_written_indirectly);
  for (uint32_t v : info.textures_used)
    u32(v);
  u32(info.ray_query_count);
  u8(info.uses_wide_subgroup_intrinsics);
  for (uint8_t s : info.xfb_stride)
    u8(s);
  u8(info.num_inlinable_uniforms);
  u8(info.clip_distance_array_size);
  u8(info.cull_distance_array_size);
  u8(info.uses_texture_gather);
  u8(info.uses_resource_info_query);
  u8(info.has_abort);
  u8(info.bit_sizes_float);
  u8(info.bit_sizes_int);
  u8(info.first_ubo_is_default_ubo);
  u8(info.separate_shader);
  u8(info.known_interpolation_qualifiers);
  u8(info.has_transform_feedback_varyings);
  u8(info.flrp_lowered);
  u8(info.io_lowered);
  u8(info.writes_memory);
  u8(info.has_execution_barrier);
  u8(info.has_memory_barrier);
  u8(info.uses_bindless_resources);
  u8(info.has_nonuniform_texture_offsets);
  u8(info.uses_embedded_samplers);
  u8(info.cs.has_variable_shared_mem);
  u8(info.num_ubos);
  u8(info.num_ssbos);
  for (uint8_t v : info.source_blake3)
    u8(v);
  u8(info.source_hash_kind);
  for (uint16_t v : info.workgroup_size_hint)
    u16(v);
  u8(info.subgroups_per_workgroup);
  u32(info.shader_index);
  for (uint32_t v : info.static_workgroup_count)
    u32(v);
  u8(info.maximally_reconverges);
  u8(info.has_split_barriers);
  u8(info.uses_cooperative_matrix);
  u8(info.uses_printf);
  u8(info.cs.dxil_quirk);
  // The stage was written near the start of the record, so the reader knows which of these
  // sections to expect before it gets here. Stages without a case write nothing at this point.
  switch (info.stage) {
  case ZUNA_SHADER_VERTEX: u64(info.vs.double_inputs); break;
  case ZUNA_SHADER_TESS_CTRL:
  case ZUNA_SHADER_TESS_EVAL:
    u64(info.tess.tcs_same_invocation_inputs_read);
    u64(info.tess.tcs_cross_invocation_inputs_read);
    u64(info.tess.tcs_cross_invocation_outputs_read);
    u64(info.tess.tcs_cross_invocation_outputs_written);
    u64(info.tess.tcs_varying_outputs);
    u32(info.tess.tcs_varying_patch_outputs);
    u16(info.tess.tcs_varying_outputs_16bit);
    u8(info.tess.primitive_mode);
    u8(info.tess.tcs_vertices_out);
    u8(info.tess.spacing);
    u8(info.tess.ccw);
    u8(info.tess.point_mode);
    break;
  case ZUNA_SHADER_GEOMETRY:
    u8(info.gs.vertices_in);
    u8(info.gs.uses_end_primitive);
    u8(info.gs.active_stream_mask);
    u8(info.gs.invocations);
    u8(info.gs.input_primitive);
    u8(info.gs.output_primitive);
    u16(info.gs.vertices_out);
    break;
  case ZUNA_SHADER_FRAGMENT:
    u8(info.fs.uses_discard);
    u8(info.fs.uses_fbfetch_output);
    u8(info.fs.fbfetch_is_coherent);
    u8(info.fs.color_is_dual_source);
    u8(info.fs.require_full_quads);
    u8(info.fs.pixel_center_integer);
    u8(info.fs.needs_coarse_quad_helper_invocations);
    u8(info.fs.needs_full_quad_helper_invocations);
    u8(info.fs.uses_sample_qualifier);
    u8(info.fs.uses_pixel_local_storage);
    u8(info.fs.origin_upper_left);
    u8(info.fs.early_fragment_tests);
    u8(info.fs.post_depth_coverage);
    u8(info.fs.early_and_late_fragment_tests);
    u8(info.fs.pixel_interlock_ordered);
    u8(info.fs.pixel_interlock_unordered);
    u8(info.fs.sample_interlock_ordered);
    u8(info.fs.sample_interlock_unordered);
    u8(info.fs.quad_derivatives);
    u8(info.fs.uses_sample_shading);
    u8(info.fs.depth_layout);
    u8(info.fs.stencil_front_layout);
    u8(info.fs.stencil_back_layout);
    break;
  case ZUNA_SHADER_TASK:
  case ZUNA_SHADER_MESH:
    u64(info.mesh.ms_cross_invocation_output_access);
    for (uint32_t d : info.mesh.mesh_dispatch_dimensions)
      u32(d);
    u16(info.mesh.max_vertices_out);
    u16(info.mesh.max_primitives_out);
    u8(info.mesh.primitive_type);
    u8(info.mesh.nv);
    break;
  default: break;
  }
  u8(info.disable_input_offset_src_folding);
  u8(info.disable_output_offset_src_folding);
  u8(info.allow_primitive_indices_offset_src_folding);
  u32(info.shared_size);
  u32(info.task_payload_size);
  u32(info.node_payloads_size);
  u8(info.explicit_shared_layout);
  u8(info.zero_initialize_shared_memory);
  u32(info.view_mask);
  u8(info.force_zero_undef);
}

} // namespace

// Writes object count, header flags, strings, shader info, variables, function headers, function
// bodies and last the constant data, transform feedback and printf tables. Encoding errors show up
// as the blob's out_of_memory flag. With strip set, names, debug records and other text are left
// out.
void pyr_serialize(blob *b, const pyr_shader *shader, bool strip)
{
  write_ctx w = {};
  w.b = b;
  w.shader = shader;
  w.strip = strip;
  w.debug = shader->has_debug_info && !strip;
  void *ctx = ralloc_context(nullptr);
  w.remap = _zuna_pointer_hash_table_create(ctx);
  w.last_instr_type = 0xff;

  // The reader needs the number of objects up front to size its table, but it is known only after
  // everything has been written. The slot is filled in at the end.
  intptr_t count_slot = blob_reserve_uint32(b);
  uint32_t hdr = 0;
  if (!strip && shader->info.name)
    hdr |= HDR_NAME;
  if (!strip && shader->info.label)
    hdr |= HDR_LABEL;
  if (w.debug)
    hdr |= HDR_DEBUG;
  if (shader->printf_info_count)
    hdr |= HDR_PRINTF;
  if (!strip && shader->info.spec_text)
    hdr |= HDR_SPEC_TEXT;
  blob_write_uint32(b, hdr);
  if (hdr & HDR_NAME)
    blob_write_string(b, shader->info.name);
  if (hdr & HDR_LABEL)
    blob_write_string(b, shader->info.label);
  if (hdr & HDR_SPEC_TEXT)
    blob_write_string(b, shader->info.spec_text);
  write_info(&w, shader->info);

  write_var_list(&w, &shader->variables);
  blob_write_uint32(b, shader->num_inputs);
  blob_write_uint32(b, shader->num_uniforms);
  blob_write_uint32(b, shader->num_outputs);
  blob_write_uint32(b, shader->scratch_size);
  blob_write_uint32(b, shader->global_mem_size);

  uint32_t nfuncs = 0;
  pyr_list_foreach(pyr_function, f, const_cast<pyr_list *>(&shader->functions)) nfuncs++;
  blob_write_uint32(b, nfuncs);
  // Headers and bodies are written in two passes, so that a call can refer to a function that
  // stands later in the list.
  pyr_list_foreach(pyr_function, f, const_cast<pyr_list *>(&shader->functions)) write_function(&w, f);
  pyr_list_foreach(pyr_function, f, const_cast<pyr_list *>(&shader->functions)) {
    if (f->impl)
      write_function_impl(&w, f->impl);
  }

  blob_write_uint32(b, shader->constant_data_size);
  if (shader->constant_data_size)
    blob_write_bytes(b, shader->constant_data, shader->constant_data_size);
  // Written as raw bytes with the size in front. Size 0 means there is no such record.
  if (shader->xfb_info) {
    uint32_t size = uint32_t(pyr_xfb_info_size(shader->xfb_info->num_outputs));
    blob_write_uint32(b, size);
    blob_write_bytes(b, shader->xfb_info, size);
  } else {
    blob_write_uint32(b, 0);
  }
  if (shader->printf_info_count)
    u_printf_serialize_info(b, (const u_printf_info *)shader->printf_info, shader->printf_info_count);

  // next_index now equals the number of objects added. The slot is skipped if it could not be
  // reserved.
  if (count_slot >= 0)
    blob_overwrite_uint32(b, size_t(count_slot), w.next_index);
  ralloc_free(ctx);
}

// pyr_serialize and pyr_deserialize cast between the two printf types, so they must have the same
// size.
static_assert(sizeof(pyr_printf_info) == sizeof(u_printf_info));
// Variable data and transform feedback records go into the stream as raw memory. A change of size
// here is a change of format.
static_assert(sizeof(pyr_variable_data) == 64);
static_assert(sizeof(pyr_xfb_output_info) == 12);

// ---------------------------------------------------------------------------
// Reader

namespace {

// Kind of each table entry. The table holds untyped pointers, and this tag is what lets
// get_object's callers cast the result.
enum obj_kind : uint8_t { OBJ_NONE, OBJ_VAR, OBJ_FUNC, OBJ_BLOCK, OBJ_DEF };

// A phi source as read, still in the form of indices. resolve_phis turns it into pointers after
// the whole body is there.
struct pending_phi_src {
  pyr_phi_src *src;
  uint32_t def_index;
  uint32_t block_index;
};

// State of one pyr_deserialize call, the counterpart of write_ctx. table and kinds have table_len
// entries, of which the first next_index are filled. impl is the body being read and decides which
// values may be used.
struct read_ctx {
  pyr_shader *shader;
  blob_reader *r;
  pyr_function_impl *impl;
  void **table;
  uint8_t *kinds;
  uint32_t table_len;
  uint32_t next_index;
  const glsl_type *last_type;
  const glsl_type *last_iface;
  pyr_variable_data last_var_data;
  std::vector<pending_phi_src> phi_srcs;
  std::vector<pyr_phi_instr *> phis;
  // Debug strings already copied, keyed by content, so that a file name used by many instructions
  // is stored once in the shader.
  hash_table *strings;
  // Number of loops around the current position. read_instr uses it to decide whether break and
  // continue are allowed.
  unsigned loop_depth;
  unsigned cf_depth;
};

// The reader's overrun flag serves both for running past the end and for invalid content, so one
// test covers both. Code that reads several fields in a row can check once at the end.
bool failed(read_ctx *c) { return c->r->overrun; }
void fail(read_ctx *c) { c->r->overrun = true; }
size_t remaining(const blob_reader *r) { return size_t(r->end - r->current); }

// Records the object under the next index. More objects than the count at the start of the stream
// announced is an error, which also keeps the write inside the table.
void add_object(read_ctx *c, void *obj, obj_kind kind)
{
  if (c->next_index >= c->table_len) {
    fail(c);
    return;
  }
  c->table[c->next_index] = obj;
  c->kinds[c->next_index] = kind;
  c->next_index++;
}

// Returns an object of the expected kind that has been read already. Forward references and
// references of the wrong kind fail and give null, so callers can cast a non-null result directly.
void *get_object(read_ctx *c, uint32_t index, obj_kind kind)
{
  if (index >= c->next_index || c->kinds[index] != kind) {
    fail(c);
    return nullptr;
  }
  return c->table[index];
}

// A value of the current body.
pyr_def *get_def(read_ctx *c, uint32_t index)
{
  // An instruction's value is registered before its sources are read, but its block is not set
  // until it is inserted. Testing the block therefore rejects an instruction that uses its own
  // result, and comparing impl rejects values of other functions.
  auto *def = (pyr_def *)get_object(c, index, OBJ_DEF);
  if (def && (!pyr_def_instr(def)->block || pyr_def_instr(def)->block->impl != c->impl)) {
    fail(c);
    return nullptr;
  }
  return def;
}

// Reads a source word and resolves the index in bits 2 to 21. The whole word is passed out for
// callers that keep swizzles or a source kind in the upper bits.
pyr_def *read_src_word(read_ctx *c, uint32_t *word_out = nullptr)
{
  uint32_t word = blob_read_uint32(c->r);
  if (word_out)
    *word_out = word;
  if (failed(c))
    return nullptr;
  return get_def(c, (word >> 2) & (kMaxIndex - 1));
}

const glsl_type *decode_type(blob_reader *r, unsigned depth);

// Rebuilds a struct or interface from its word and the data behind it. The order is name, escaped
// length, escaped alignment, then the fields, as encode_type_to_blob writes them.
const glsl_type *decode_struct(blob_reader *r, uint32_t word, unsigned depth)
{
  unsigned base = word & 0x1f;
  const char *name = blob_read_string(r);
  unsigned n = (word >> 8) & 0xfffff;
  if (n == 0xfffff)
    n = blob_read_uint32(r);
  unsigned ac = word >> 28;
  // Undoes alignment_code: 0 is no alignment, 15 means a full word follows, and code 5 gives 1 <<
  // 4 = 16.
  unsigned align = ac == 15 ? blob_read_uint32(r) : ac ? 1u << (ac - 1) : 0;
  // Each field takes at least 33 bytes.
  if (r->overrun || n > remaining(r) / 33) {
    r->overrun = true;
    return nullptr;
  }
  // At least one element is allocated, because calloc may return null for a size of zero, which
  // would look like a failure.
  auto *fields = (glsl_struct_field *)calloc(n ? n : 1, sizeof(glsl_struct_field));
  if (!fields) {
    r->overrun = true;
    return nullptr;
  }
  for (unsigned i = 0; i < n && !r->overrun; i++) {
    glsl_struct_field &f = fields[i];
    f.type = decode_type(r, depth + 1);
    f.name = blob_read_string(r);
    uint32_t words[7];
    for (uint32_t &v : words)
      v = blob_read_uint32(r);
    f.location = int32_t(words[0]);
    f.layout_aux0 = int32_t(words[1]);
    f.offset = int32_t(words[2]);
    f.layout_aux1 = int32_t(words[3]);
    f.layout_aux2 = int32_t(words[4]);
    f.layout_aux3 = int32_t(words[5]);
    f.flags = words[6];
    // decode_type can return null for a zero word without failing. A field must have a type, so
    // that case becomes an error here.
    if (!f.type)
      r->overrun = true;
  }
  const glsl_type *t = nullptr;
  if (!r->overrun) {
    if (base == GLSL_TYPE_STRUCT)
      t = glsl_struct_type_with_explicit_alignment(fields, n, name ? name : "", (word >> 5) & 3,
                                                   align);
    else
      t = glsl_interface_type(fields, n, glsl_interface_packing((word >> 5) & 3), (word >> 7) & 1,
                              name ? name : "");
  }
  // The array is temporary and released on success as well as on failure, so the type constructors
  // above must not keep a pointer to it.
  free(fields);
  return t;
}

// Reads one type. There are two kinds of null result: a zero word gives null with the reader still
// good, while invalid data gives null and sets overrun.
const glsl_type *decode_type(blob_reader *r, unsigned depth)
{
  uint32_t word = blob_read_uint32(r);
  if (r->overrun || !word)
    return nullptr;
  if (depth > kMaxDepth) {
    r->overrun = true;
    return nullptr;
  }
  unsigned base = word & 0x1f;
  const glsl_type *t = nullptr;
  switch (base) {
  case GLSL_TYPE_COOPERATIVE_MATRIX: {
    glsl_cmat_description desc;
    blob_copy_bytes(r, &desc, sizeof(desc));
    // The description was copied as raw bytes, so its element type, use and dimensions are checked
    // before it is used to look up a type.
    if (!r->overrun && desc.element_type < GLSL_TYPE_BOOL && desc.use <= GLSL_CMAT_USE_ACCUMULATOR &&
        desc.rows && desc.cols)
      t = glsl_cmat_type(&desc);
    break;
  }
  case GLSL_TYPE_SAMPLER:
  case GLSL_TYPE_TEXTURE:
  case GLSL_TYPE_IMAGE: {
    unsigned dim = (word >> 5) & 0xf, result = (word >> 11) & 0x1f;
    if (dim > GLSL_SAMPLER_DIM_SUBPASS_MS || result >= GLSL_TYPE_ERROR)
      break;
    bool array = (word >> 10) & 1;
    if (base == GLSL_TYPE_SAMPLER)
      t = glsl_sampler_type(glsl_sampler_dim(dim), (word >> 9) & 1, array, glsl_base_type(result));
    else if (base == GLSL_TYPE_TEXTURE)
      t = glsl_texture_type(glsl_sampler_dim(dim), array, glsl_base_type(result));
    else
      t = glsl_image_type(glsl_sampler_dim(dim), array, glsl_base_type(result));
    break;
  }
  case GLSL_TYPE_ATOMIC_UINT: t = &glsl_type_builtin_atomic_uint; break;
  case GLSL_TYPE_VOID: t = &glsl_type_builtin_void; break;
  case GLSL_TYPE_SUBROUTINE: {
    const char *name = blob_read_string(r);
    if (name)
      t = glsl_subroutine_type(name);
    break;
  }
  case GLSL_TYPE_STRUCT:
  case GLSL_TYPE_INTERFACE: t = decode_struct(r, word, depth); break;
  case GLSL_TYPE_ARRAY: {
    unsigned len = (word >> 5) & 0x1fff, stride = (word >> 18) & 0x3fff;
    // The writer used the largest field value as the escape for both length and stride. The extra
    // words stand before the element type, so they have to be read before the recursion.
    if (len == 0x1fff)
      len = blob_read_uint32(r);
    if (stride == 0x3fff)
      stride = blob_read_uint32(r);
    const glsl_type *elem = decode_type(r, depth + 1);
    if (elem)
      t = glsl_array_type(elem, len, stride);
    break;
  }
  default: {
    if (base > GLSL_TYPE_BOOL)
      break;
    unsigned cc = (word >> 6) & 7;
    // Reverses the writer's mapping: code 6 is 8 components, 7 is 16, and the others are the count
    // itself.
    unsigned rows = cc == 6 ? 8 : cc == 7 ? 16 : cc;
    unsigned cols = (word >> 9) & 7;
    unsigned stride = (word >> 12) & 0xffff;
    if (stride == 0xffff)
      stride = blob_read_uint32(r);
    unsigned ac = word >> 28;
    unsigned align = ac == 15 ? blob_read_uint32(r) : ac ? 1u << (ac - 1) : 0;
    if (!r->overrun)
      t = glsl_simple_explicit_type(base, rows, cols, stride, (word >> 5) & 1, align);
    break;
  }
  }
  // Cases that found an invalid field leave t null, and constructors may answer with the error
  // type. Both end up here as a failed read.
  if (!t || glsl_type_is_error(t)) {
    r->overrun = true;
    return nullptr;
  }
  return t;
}

const glsl_type *read_type(read_ctx *c) { return decode_type(c->r, 0); }

pyr_constant *read_constant(read_ctx *c, void *parent, unsigned depth)
{
  if (depth > kMaxDepth) {
    fail(c);
    return nullptr;
  }
  auto *k = rzalloc(parent, pyr_constant);
  blob_copy_bytes(c->r, k->values, sizeof(k->values));
  k->num_elements = blob_read_uint32(c->r);
  // An element needs at least its own value array and a count, so the number of elements is
  // checked against the bytes left before the pointer array is allocated.
  if (failed(c) || k->num_elements > remaining(c->r) / 132) {
    fail(c);
    k->num_elements = 0;
    return k;
  }
  // A constant counts as null when all its values are zero and all its elements are null
  // constants. The values are compared as 64-bit integers, so a negative zero does not count as
  // null.
  bool is_null = true;
  for (const pyr_const_value &v : k->values)
    is_null &= v.u64 == 0;
  if (k->num_elements) {
    k->elements = ralloc_array(k, pyr_constant *, k->num_elements);
    for (unsigned i = 0; i < k->num_elements; i++) {
      k->elements[i] = read_constant(c, k, depth + 1);
      is_null &= k->elements[i]->is_null_constant;
      if (failed(c)) {
        k->num_elements = i + 1;
        break;
      }
    }
  }
  k->is_null_constant = is_null;
  return k;
}

// Reads one variable in the order of write_variable. It returns a variable even when reading
// fails, so that read_var_list can link it; the failure is in the reader's flag.
pyr_variable *read_variable(read_ctx *c)
{
  pyr_shader *shader = c->shader;
  pyr_variable *var = pyr_variable_create_zeroed(shader);
  add_object(c, var, OBJ_VAR);
  uint32_t flags = blob_read_uint32(c->r);
  if (failed(c))
    return var;
  if (flags & VAR_SAME_TYPE) {
    var->type = c->last_type;
  } else {
    var->type = read_type(c);
    // Updated here and for casts, as in the writer. A later record with the same-type flag takes
    // its type from this.
    c->last_type = var->type;
  }
  if (flags & VAR_IFACE) {
    if (flags & VAR_SAME_IFACE) {
      var->interface_type = c->last_iface;
    } else {
      var->interface_type = read_type(c);
      c->last_iface = var->interface_type;
    }
  }
  // This also catches a same-type flag on the first record, where no earlier type exists. The
  // variable gets the void type so that it does not stay without one.
  if (!var->type || ((flags & VAR_IFACE) && !var->interface_type)) {
    fail(c);
    var->type = &glsl_type_builtin_void;
    return var;
  }
  if (flags & VAR_NAME) {
    const char *name = blob_read_string(c->r);
    if (name)
      pyr_variable_set_name(shader, var, name);
  }
  // With both bits clear the full data follows. Otherwise it is the previous variable's data plus
  // one word of steps.
  if (((flags >> 11) & 3) == 0) {
    blob_copy_bytes(c->r, &var->data, sizeof(var->data));
  } else {
    uint32_t word = blob_read_uint32(c->r);
    var->data = c->last_var_data;
    // Unsigned: crafted input may step past the int range.
    var->data.location = int32_t(uint32_t(c->last_var_data.location) + uint32_t(int32_t(word << 19) >> 19));
    // The step is kept modulo 8 and the result is cut to two bits, which makes a step down such as
    // 3 to 1 come out right.
    var->data.location_frac = (c->last_var_data.location_frac + ((word >> 13) & 7)) & 3;
    // The cast to a signed type makes the shift extend the sign, so a step of 0xffff in the upper
    // half subtracts 1.
    var->data.driver_location = c->last_var_data.driver_location + uint32_t(int32_t(word) >> 16);
    var->data.ray_query = (flags & VAR_RAY_QUERY) != 0;
  }
  // Must happen for both forms, because the next delta is relative to this variable whichever way
  // it was stored.
  c->last_var_data = var->data;

  var->num_state_slots = (flags >> 4) & 0x7f;
  if (var->num_state_slots) {
    const void *p = blob_read_bytes(c->r, sizeof(pyr_state_slot) * var->num_state_slots);
    if (!p) {
      var->num_state_slots = 0;
      return var;
    }
    var->state_slots = ralloc_array(shader, pyr_state_slot, var->num_state_slots);
    memcpy(var->state_slots, p, sizeof(pyr_state_slot) * var->num_state_slots);
  }
  if (flags & VAR_CONST_INIT)
    var->constant_initializer = read_constant(c, shader, 0);
  // The variable was added to the table at the start, so the target can be itself or an earlier
  // variable. Anything else fails.
  if (flags & VAR_PTR_INIT)
    var->pointer_initializer = (pyr_variable *)get_object(c, blob_read_uint32(c->r), OBJ_VAR);
  uint32_t members = flags >> 16;
  if (members && !failed(c)) {
    const void *p = blob_read_bytes(c->r, sizeof(pyr_variable_data) * members);
    if (p) {
      var->num_members = uint16_t(members);
      var->members = ralloc_array(shader, pyr_variable_data, members);
      memcpy(var->members, p, sizeof(pyr_variable_data) * members);
    }
  }
  return var;
}

void read_var_list(read_ctx *c, pyr_list *list)
{
  uint32_t n = blob_read_uint32(c->r);
  // A variable takes at least its four-byte flag word, which bounds a count that the stream cannot
  // hold.
  if (n > remaining(c->r) / 4) {
    fail(c);
    return;
  }
  for (uint32_t i = 0; i < n && !failed(c); i++) {
    pyr_variable *var = read_variable(c);
    pyr_list_push_tail(list, &var->node);
  }
}

// Reverses def_code and reads the extra word if the count was escaped. A value must have 1 to 16
// components and a known bit size. Since it may consume a word, it has to be called at the place
// where the writer put that word.
bool read_def_shape(read_ctx *c, uint32_t header, unsigned *num_components, unsigned *bit_size)
{
  unsigned cc = (header >> 26) & 7;
  unsigned n = cc <= 4 ? cc : cc == 5 ? 8 : cc == 6 ? 16 : blob_read_uint32(c->r);
  unsigned bits = bit_size_from_code(header >> 29);
  if (failed(c) || n < 1 || n > 16 || !bits) {
    fail(c);
    return false;
  }
  *num_components = n;
  *bit_size = bits;
  return true;
}

// Reads four words, a byte saying which strings follow, and the strings. It fills a record that
// the caller copies into the instruction once that exists.
void read_debug(read_ctx *c, pyr_instr_debug_info *di)
{
  uint32_t words[4];
  for (uint32_t &v : words)
    v = blob_read_uint32(c->r);
  uint8_t which = blob_read_uint8(c->r);
  char *strs[2] = {};
  for (unsigned i = 0; i < 2; i++) {
    if (!(which & (1u << i)))
      continue;
    const char *s = blob_read_string(c->r);
    if (!s)
      break;
    // The lookup uses the string in the stream; on a miss a copy owned by the shader becomes both
    // key and value. The pointers stored in instructions thus stay valid after the stream is gone.
    hash_table_entry *e = _zuna_hash_table_search(c->strings, s);
    if (!e) {
      char *copy = ralloc_strdup(c->shader, s);
      e = _zuna_hash_table_insert(c->strings, copy, copy);
    }
    strs[i] = (char *)e->data;
  }
  if (di) {
    di->line = words[0];
    di->column = words[1];
    di->spirv_offset = words[2];
    di->text_offset = words[3];
    di->filename = strs[0];
    di->variable_name = strs[1];
  }
}

// Adds the instruction at the end of the block, which keeps stream order. It also gives the
// instruction its block, which get_def requires before others may use the value.
void insert_instr(read_ctx *c, pyr_block *block, pyr_instr *instr)
{
  pyr_instr_insert(pyr_after_block(block), instr);
  (void)c;
}

// Reads a run of ALUs sharing one header; returns how many were read.
unsigned read_alu_run(read_ctx *c, pyr_block *block, uint32_t header, const pyr_instr_debug_info *di)
{
  unsigned op = (header >> 11) & 0x3ff;
  if (op >= pyr_num_opcodes) {
    fail(c);
    return 1;
  }
  const pyr_op_info &info = pyr_op_infos[op];
  bool packed = (header >> 21) & 1;
  // The stored count is one less than the number of instructions, so it covers runs of 1 to 4.
  unsigned run = ((header >> 22) & 3) + 1;
  for (unsigned k = 0; k < run && !failed(c); k++) {
    unsigned nc, bits;
    // Called for each instruction of the run and not once per header, because an escaped component
    // count is repeated each time.
    if (!read_def_shape(c, header, &nc, &bits))
      return k + 1;
    pyr_alu_instr *alu = pyr_alu_instr_create(c->shader, pyr_op(op));
    if (di && alu->instr.has_debug_info)
      *pyr_instr_get_debug_info(&alu->instr) = *di;
    alu->no_signed_wrap = (header >> 5) & 1;
    alu->no_unsigned_wrap = (header >> 6) & 1;
    pyr_def_init(&alu->instr, &alu->def, nc, bits);
    add_object(c, &alu->def, OBJ_DEF);
    if (info.valid_fp_math_ctrl)
      alu->fp_math_ctrl = blob_read_uint32(c->r) & 0x3f;
    bool ok = !failed(c);
    for (unsigned s = 0; s < info.num_inputs && ok; s++) {
      pyr_alu_src &src = alu->src[s];
      // An input size of 0 in the info table means that the source has as many components as the
      // result.
      unsigned n = info.input_sizes[s] ? info.input_sizes[s] : nc;
      if (packed) {
        // Packed sources are bare 16-bit indices. The swizzle is the identity, with the first
        // component of sources 0 and 1 taken from header bits 7 to 10, and so shared by the whole
        // run.
        src.src.def = get_def(c, blob_read_uint16(c->r));
        for (unsigned i = 0; i < 16; i++)
          src.swizzle[i] = uint8_t(i);
        if (s < 2)
          src.swizzle[0] = uint8_t((header >> (s ? 9 : 7)) & 3);
      } else {
        uint32_t word;
        src.src.def = read_src_word(c, &word);
        // The same test as in write_alu. It depends on the width of the source value, which is why
        // the source is resolved first.
        if (src.src.def && src.src.def->num_components <= 4 && n <= 4) {
          for (unsigned i = 0; i < n; i++)
            src.swizzle[i] = uint8_t((word >> (24 + 2 * i)) & 3);
        } else {
          for (unsigned q = 0; q < (n + 7) / 8; q++) {
            uint32_t sw = blob_read_uint32(c->r);
            for (unsigned j = 0; j < 8 && 8 * q + j < 16; j++)
              src.swizzle[8 * q + j] = uint8_t((sw >> (4 * j)) & 15);
          }
        }
      }
      ok = src.src.def && !failed(c);
      // Each component used must exist in the source. A swizzle of w on a three-component value
      // has index 3 and is rejected.
      for (unsigned i = 0; ok && i < n; i++)
        ok = src.swizzle[i] < src.src.def->num_components;
    }
    if (!ok) {
      fail(c);
      // Sources that were read stay unregistered; the instruction is not inserted.
      return k + 1;
    }
    insert_instr(c, block, &alu->instr);
  }
  return run;
}

// Rebuilds a deref and derives its type and modes from the variable or the parent, except for
// casts. The result is returned without being inserted; read_instr does that.
pyr_instr *read_deref(read_ctx *c, uint32_t header)
{
  unsigned dt = (header >> 4) & 7;
  if (dt > pyr_deref_type_cast) {
    fail(c);
    return nullptr;
  }
  unsigned nc, bits;
  if (!read_def_shape(c, header, &nc, &bits))
    return nullptr;
  pyr_deref_instr *deref = pyr_deref_instr_create(c->shader, pyr_deref_type(dt));
  pyr_def_init(&deref->instr, &deref->def, nc, bits);
  // Comes before any source is resolved, matching the place of add_remap in write_deref.
  add_object(c, &deref->def, OBJ_DEF);
  // Apart from casts, a deref that has a parent needs another deref there, since its type is
  // derived from it. Other values give null and fail the read.
  auto parent_deref = [&](pyr_def *def) -> pyr_deref_instr * {
    if (!def)
      return nullptr;
    pyr_instr *p = pyr_def_instr(def);
    return p->type == pyr_instr_type_deref ? pyr_instr_as_deref(p) : nullptr;
  };
  bool ok = false;
  switch (deref->deref_type) {
  case pyr_deref_type_var: {
    uint32_t idx = (header >> 8) & 0xffff;
    // A zero in the header stands for an index in the next word, so variable 0 is read this way
    // too.
    if (!idx)
      idx = blob_read_uint32(c->r);
    if (auto *var = (pyr_variable *)get_object(c, idx, OBJ_VAR)) {
      deref->var = var;
      deref->type = var->type;
      deref->modes = uint32_t(var->data.mode);
      ok = true;
    }
    break;
  }
  case pyr_deref_type_array:
  case pyr_deref_type_ptr_as_array: {
    deref->arr.in_bounds = (header >> 22) & 1;
    pyr_def *parent, *index;
    if ((header >> 23) & 1) {
      parent = get_def(c, blob_read_uint16(c->r));
      index = get_def(c, blob_read_uint16(c->r));
    } else {
      parent = read_src_word(c);
      index = read_src_word(c);
    }
    pyr_deref_instr *p = parent_deref(parent);
    if (!p || !index)
      break;
    deref->parent = pyr_src_for_ssa(parent);
    deref->arr.index = pyr_src_for_ssa(index);
    deref->modes = p->modes;
    // Stepping over a pointer as if it were an array keeps the parent's type. A plain array step
    // goes down to the element and also works on matrices and vectors.
    if (deref->deref_type == pyr_deref_type_ptr_as_array) {
      deref->type = p->type;
      ok = true;
    } else if (glsl_type_is_array_or_matrix(p->type) || glsl_type_is_vector(p->type)) {
      deref->type = glsl_get_array_element(p->type);
      ok = deref->type && !glsl_type_is_error(deref->type);
    }
    break;
  }
  case pyr_deref_type_array_wildcard: {
    pyr_def *parent = read_src_word(c);
    pyr_deref_instr *p = parent_deref(parent);
    if (!p || !glsl_type_is_array(p->type))
      break;
    deref->parent = pyr_src_for_ssa(parent);
    deref->modes = p->modes;
    deref->type = glsl_get_array_element(p->type);
    ok = true;
    break;
  }
  case pyr_deref_type_struct: {
    pyr_def *parent = read_src_word(c);
    uint32_t index = blob_read_uint32(c->r);
    pyr_deref_instr *p = parent_deref(parent);
    // The index comes from the stream, so it is compared with the number of fields before the
    // field's type is looked up.
    if (!p || failed(c) || !glsl_type_is_struct_or_ifc(p->type) || index >= glsl_get_length(p->type))
      break;
    deref->parent = pyr_src_for_ssa(parent);
    deref->strct.index = index;
    deref->modes = p->modes;
    deref->type = glsl_get_struct_field(p->type, index);
    ok = deref->type != nullptr;
    break;
  }
  case pyr_deref_type_cast: {
    pyr_def *parent = read_src_word(c);
    deref->cast.ptr_stride = blob_read_uint32(c->r);
    deref->cast.align_mul = blob_read_uint32(c->r);
    deref->cast.align_offset = blob_read_uint32(c->r);
    unsigned code = (header >> 8) & 0x3f;
    // Reverses mode_code: up to 21 is a bit number, 0x30 means the full set follows, and 0x20 to
    // 0x2f carry the generic modes in the low four bits. Code 0x21 gives 1 << 22. The escape has
    // to be tested by itself because it reads a word.
    if (code <= 21)
      deref->modes = 1u << code;
    else if (code == 0x30)
      deref->modes = blob_read_uint32(c->r) & pyr_var_all;
    else if ((code & 0x30) == 0x20)
      deref->modes = (code & 0xf) << 22;
    else
      break;
    if ((header >> 7) & 1) {
      // If no type has been read yet this is null, and the check below turns it into a failure.
      deref->type = c->last_type;
    } else {
      deref->type = read_type(c);
      c->last_type = deref->type;
    }
    if (!parent || !deref->type || failed(c))
      break;
    deref->parent = pyr_src_for_ssa(parent);
    ok = true;
    break;
  }
  }
  if (!ok || failed(c)) {
    fail(c);
    return nullptr;
  }
  return &deref->instr;
}

// Reads the words in the order of write_tex. The source array is sized from the header before the
// sources are known to be valid, but with seven bits the count stays at 127 or less.
pyr_instr *read_tex(read_ctx *c, uint32_t header)
{
  unsigned nsrcs = (header >> 4) & 0x7f, op = (header >> 11) & 0x7f;
  unsigned nc, bits;
  if (op > pyr_texop_sparse_residency_txf_intel || !read_def_shape(c, header, &nc, &bits)) {
    fail(c);
    return nullptr;
  }
  pyr_tex_instr *tex = pyr_tex_instr_create(c->shader, nsrcs);
  tex->op = pyr_texop(op);
  pyr_def_init(&tex->instr, &tex->def, nc, bits);
  add_object(c, &tex->def, OBJ_DEF);
  tex->texture_index = blob_read_uint32(c->r);
  tex->sampler_index = blob_read_uint32(c->r);
  tex->backend_flags = blob_read_uint32(c->r);
  if (tex->op == pyr_texop_tg4)
    blob_copy_bytes(c->r, tex->tg4_offsets, sizeof(tex->tg4_offsets));
  uint32_t p = blob_read_uint32(c->r);
  tex->sampler_dim = p & 0xf;
  tex->dest_type = uint8_t(p >> 4);
  tex->coord_components = (p >> 12) & 7;
  tex->is_array = (p >> 15) & 1;
  tex->is_shadow = (p >> 16) & 1;
  tex->is_new_style_shadow = (p >> 17) & 1;
  tex->is_sparse = (p >> 18) & 1;
  tex->component = (p >> 19) & 3;
  tex->texture_non_uniform = (p >> 21) & 1;
  tex->sampler_non_uniform = (p >> 22) & 1;
  tex->offset_divergent = (p >> 23) & 1;
  tex->offset_non_uniform = (p >> 24) & 1;
  tex->array_is_lowered_cube = (p >> 25) & 1;
  tex->is_gather_implicit_lod = (p >> 26) & 1;
  tex->can_speculate = (p >> 27) & 1;
  tex->skip_helpers = (p >> 28) & 1;
  tex->embedded_sampler = (p >> 29) & 1;
  // These fields have more bit patterns than valid values: a three-bit count can hold 7, but at
  // most 4 coordinates are accepted.
  bool ok = !failed(c) && tex->sampler_dim <= GLSL_SAMPLER_DIM_SUBPASS_MS && tex->coord_components <= 4;
  for (unsigned i = 0; i < nsrcs && ok; i++) {
    uint32_t word;
    pyr_def *def = read_src_word(c, &word);
    // The kind sits above the index. Six bits can hold numbers with no source kind behind them,
    // hence the comparison with the number of kinds.
    unsigned kind = (word >> 22) & 0x3f;
    ok = def && kind < pyr_num_tex_src_types;
    if (ok) {
      tex->src[i].src = pyr_src_for_ssa(def);
      tex->src[i].src_type = pyr_tex_src_type(kind);
    }
  }
  if (!ok) {
    fail(c);
    return nullptr;
  }
  return &tex->instr;
}

// The opcode's info table decides how many sources and indices to read, so an opcode outside the
// table is rejected before anything else.
pyr_instr *read_intrinsic(read_ctx *c, uint32_t header)
{
  unsigned op = (header >> 4) & 0x3ff;
  if (op >= pyr_num_intrinsics) {
    fail(c);
    return nullptr;
  }
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[op];
  pyr_intrinsic_instr *intr = pyr_intrinsic_instr_create(c->shader, pyr_intrinsic_op(op));
  if (info.has_dest) {
    unsigned nc, bits;
    if (!read_def_shape(c, header, &nc, &bits))
      return nullptr;
    pyr_def_init(&intr->instr, &intr->def, nc, bits);
    add_object(c, &intr->def, OBJ_DEF);
    // A result size of 0 in the info table means the size is free, and the stored result then
    // gives num_components.
    if (info.dest_components == 0)
      intr->num_components = uint8_t(nc);
  }
  bool ok = true;
  for (unsigned i = 0; i < info.num_srcs && ok; i++) {
    pyr_def *def = read_src_word(c);
    ok = def != nullptr;
    if (ok) {
      intr->src[i] = pyr_src_for_ssa(def);
      // Without a free-sized result, the first source of free size gives num_components. A later
      // one does not change it, since it is no longer 0.
      if (!(info.has_dest && info.dest_components == 0) && info.src_components[i] == 0 &&
          !intr->num_components)
        intr->num_components = def->num_components;
    }
  }
  unsigned k = info.num_index_slots, form = (header >> 14) & 3;
  if (k > PYR_INTRINSIC_MAX_CONST_INDEX)
    ok = false;
  for (unsigned i = 0; ok && i < k; i++) {
    switch (form) {
    case 0: {
      // Must be the same division as in the writer. Three indices get two bits each, at bits 16,
      // 18 and 20. With more than eight the width is 0 and the indices are 0, the one case in
      // which the writer uses this form for so many.
      unsigned width = 8 / k;
      intr->const_index[i] = width ? (header >> (16 + i * width)) & ((1u << width) - 1) : 0;
      break;
    }
    case 1: intr->const_index[i] = blob_read_uint8(c->r); break;
    case 2: intr->const_index[i] = blob_read_uint16(c->r); break;
    default: intr->const_index[i] = blob_read_uint32(c->r); break;
    }
  }
  if (!ok || failed(c)) {
    fail(c);
    return nullptr;
  }
  return &intr->instr;
}

// Reads a constant in one of the three forms of write_load_const. Inline forms are valid for a
// single component, and form 3 does not exist.
pyr_instr *read_load_const(read_ctx *c, uint32_t header)
{
  unsigned n = ((header >> 4) & 0xf) + 1;
  unsigned bits = bit_size_from_code((header >> 8) & 7);
  unsigned form = (header >> 11) & 3;
  if (!bits || form == 3 || (form && n != 1)) {
    fail(c);
    return nullptr;
  }
  pyr_load_const_instr *lc = pyr_load_const_instr_create(c->shader, n, bits);
  if (!lc) {
    fail(c);
    return nullptr;
  }
  // The 19 payload bits. For 1.0f this is 0x1fc00, and shifting back by 13 gives 0x3f800000.
  uint32_t hi = header >> 13;
  if (form == 1) {
    if (bits == 32)
      lc->value[0].u32 = hi << 13;
    else if (bits == 64)
      lc->value[0].u64 = uint64_t(hi) << 45;
    else
      form = 3;
  } else if (form == 2) {
    // Moving the payload to the top and back down copies its sign bit. 0x7ffff becomes 0xffffe000
    // and then -1, which the 64-bit case extends to all 64 bits.
    int64_t sext = int64_t(int32_t(hi << 13) >> 13);
    switch (bits) {
    case 1: lc->value[0].b = hi != 0; break;
    case 8: lc->value[0].u8 = uint8_t(hi); break;
    case 16: lc->value[0].u16 = uint16_t(hi); break;
    case 32: lc->value[0].u32 = uint32_t(sext); break;
    default: lc->value[0].u64 = uint64_t(sext); break;
    }
  } else {
    for (unsigned i = 0; i < n; i++) {
      switch (bits) {
      case 64: blob_copy_bytes(c->r, &lc->value[i].u64, 8); break;
      case 32: lc->value[i].u32 = blob_read_uint32(c->r); break;
      case 16: lc->value[i].u16 = blob_read_uint16(c->r); break;
      case 8: lc->value[i].u8 = blob_read_uint8(c->r); break;
      default: lc->value[i].b = blob_read_uint8(c->r) != 0; break;
      }
    }
  }
  // Form 3 is set above when form 1 is combined with a size below 32 bits, which has no meaning,
  // so that this check rejects it as well.
  if (form == 3 || failed(c)) {
    fail(c);
    return nullptr;
  }
  add_object(c, &lc->def, OBJ_DEF);
  return &lc->instr;
}

// Fills the parameters from source words and returns the instruction, or null if a source is
// invalid. Both kinds of call use it.
pyr_instr *read_call_params(read_ctx *c, pyr_src *params, unsigned n, pyr_instr *instr)
{
  for (unsigned i = 0; i < n; i++) {
    pyr_def *def = read_src_word(c);
    if (!def) {
      fail(c);
      return nullptr;
    }
    params[i] = pyr_src_for_ssa(def);
  }
  return instr;
}

// Reads one instruction (or a run of ALUs); returns how many block
// instructions it stood for.
unsigned read_instr(read_ctx *c, pyr_block *block, bool debug, bool last_in_block)
{
  pyr_instr_debug_info di = {};
  // The debug record stands in front of the header, so it is read before the instruction's type is
  // known.
  if (debug)
    read_debug(c, &di);
  uint32_t header = blob_read_uint32(c->r);
  if (failed(c))
    return 1;
  unsigned kind = header & 0xf;
  if (kind == pyr_instr_type_alu)
    return read_alu_run(c, block, header, debug ? &di : nullptr);

  pyr_instr *instr = nullptr;
  switch (kind) {
  case pyr_instr_type_deref: instr = read_deref(c, header); break;
  case pyr_instr_type_call: {
    auto *callee = (pyr_function *)get_object(c, blob_read_uint32(c->r), OBJ_FUNC);
    if (!callee)
      break;
    // A parameter takes four bytes. The number comes from the callee, and the check comes before
    // the call is created with that many parameters.
    if (callee->num_params > remaining(c->r) / 4) {
      fail(c);
      break;
    }
    pyr_call_instr *call = pyr_call_instr_create(c->shader, callee);
    instr = read_call_params(c, call->params, call->num_params, &call->instr);
    break;
  }
  case pyr_instr_type_tex: instr = read_tex(c, header); break;
  case pyr_instr_type_intrinsic: instr = read_intrinsic(c, header); break;
  case pyr_instr_type_load_const: instr = read_load_const(c, header); break;
  case pyr_instr_type_jump: {
    unsigned jt = (header >> 4) & 7;
    // Only last in a block; break and continue only inside a loop.
    if (!last_in_block || jt > pyr_jump_continue || (jt >= pyr_jump_break && !c->loop_depth)) {
      fail(c);
      break;
    }
    instr = &pyr_jump_instr_create(c->shader, pyr_jump_type(jt))->instr;
    break;
  }
  case pyr_instr_type_undef: {
    unsigned n = ((header >> 4) & 0xf) + 1, bits = bit_size_from_code((header >> 8) & 7);
    if (!bits) {
      fail(c);
      break;
    }
    pyr_undef_instr *u = pyr_undef_instr_create(c->shader, n, bits);
    add_object(c, &u->def, OBJ_DEF);
    instr = &u->instr;
    break;
  }
  case pyr_instr_type_phi: {
    unsigned n = (header >> 4) & 0xfffff, nc, bits;
    // Phis have to stand at the start of a block, so the instruction before this one must be a phi
    // or not exist.
    pyr_instr *last = pyr_block_last_instr(block);
    if ((last && last->type != pyr_instr_type_phi) || !read_def_shape(c, header, &nc, &bits) ||
        n > remaining(c->r) / 8) {
      fail(c);
      break;
    }
    pyr_phi_instr *phi = pyr_phi_instr_create(c->shader);
    pyr_def_init(&phi->instr, &phi->def, nc, bits);
    add_object(c, &phi->def, OBJ_DEF);
    for (unsigned i = 0; i < n; i++) {
      uint32_t def_index = blob_read_uint32(c->r);
      uint32_t block_index = blob_read_uint32(c->r);
      // The source is created empty, because its value and block may not have been read yet. The
      // indices are kept aside for resolve_phis.
      pyr_phi_src *src = pyr_phi_instr_add_src(phi, nullptr, nullptr);
      c->phi_srcs.push_back({src, def_index, block_index});
    }
    c->phis.push_back(phi);
    instr = &phi->instr;
    break;
  }
  case pyr_instr_type_cmat_call: {
    uint32_t callee_index = blob_read_uint32(c->r);
    uint32_t call_kind = blob_read_uint32(c->r);
    pyr_function *callee = nullptr;
    // The stored number is the index plus 1. Zero means that there is no callee, so it is not
    // looked up.
    if (callee_index)
      callee = (pyr_function *)get_object(c, callee_index - 1, OBJ_FUNC);
    if (failed(c) || call_kind > 5 || (callee_index && !callee) ||
        (callee && callee->num_params > remaining(c->r) / 4)) {
      fail(c);
      break;
    }
    pyr_cmat_call_instr *call = pyr_cmat_call_instr_create(c->shader, call_kind, callee);
    instr = read_call_params(c, call->params, call->num_params, &call->instr);
    for (uint32_t &k : call->const_index)
      k = blob_read_uint32(c->r);
    break;
  }
  default: fail(c); break;
  }
  // Collects the failures of all cases. Nothing is inserted then, and the return value of 1 keeps
  // the caller's count moving.
  if (!instr || failed(c)) {
    fail(c);
    return 1;
  }
  if (debug && instr->has_debug_info)
    *pyr_instr_get_debug_info(instr) = di;
  insert_instr(c, block, instr);
  return 1;
}

void read_cf_list(read_ctx *c, pyr_list *list, bool debug);

void read_block(read_ctx *c, pyr_block *block, bool debug)
{
  add_object(c, block, OBJ_BLOCK);
  uint32_t n = blob_read_uint32(c->r);
  // The step is what read_instr returns, because a run of ALUs stands for up to four instructions
  // of the count.
  for (uint32_t i = 0; i < n && !failed(c);)
    i += read_instr(c, block, debug, i + 1 == n);
}

void read_cf_list(read_ctx *c, pyr_list *list, bool debug)
{
  if (++c->cf_depth > kMaxDepth) {
    fail(c);
    return;
  }
  uint32_t n = blob_read_uint32(c->r);
  // Lists alternate blocks with ifs and loops, starting and ending with a block.
  if (!(n & 1)) {
    fail(c);
    return;
  }
  for (uint32_t i = 0; i < n && !failed(c); i++) {
    uint32_t type = blob_read_uint32(c->r);
    // Even positions must be blocks and odd ones must not be, which enforces the alternation node
    // by node.
    if (failed(c) || (i & 1) != (type != pyr_cf_node_block)) {
      fail(c);
      break;
    }
    // Blocks are not created here but taken from the end of the list. That relies on a new list
    // already having a block, and on inserting an if or loop leaving an empty block after it for
    // the next position.
    pyr_block *tail = (pyr_block *)pyr_list_last(list);
    switch (type) {
    case pyr_cf_node_block: read_block(c, tail, debug); break;
    case pyr_cf_node_if: {
      pyr_def *cond = read_src_word(c);
      uint8_t control = blob_read_uint8(c->r);
      if (!cond || failed(c) || control > pyr_selection_control_divergent_always_taken) {
        fail(c);
        break;
      }
      struct pyr_if *nif = pyr_if_create(c->impl);
      nif->condition.def = cond;
      nif->control = pyr_selection_control(control);
      // The node is inserted before its branches are read, and the condition is registered as a
      // use after that.
      pyr_cf_node_insert(pyr_after_cf_list(list), &nif->cf_node);
      pyr_src_register(&nif->condition);
      read_cf_list(c, &nif->then_list, debug);
      if (!failed(c))
        read_cf_list(c, &nif->else_list, debug);
      break;
    }
    case pyr_cf_node_loop: {
      uint8_t control = blob_read_uint8(c->r);
      uint8_t has_continue = blob_read_uint8(c->r);
      uint8_t divergence = blob_read_uint8(c->r);
      if (failed(c) || control > pyr_loop_control_dont_unroll || has_continue > 1) {
        fail(c);
        break;
      }
      pyr_loop *loop = pyr_loop_create(c->impl);
      loop->control = pyr_loop_control(control);
      loop->divergent_break = divergence & 1;
      loop->divergent_continue = (divergence >> 1) & 1;
      pyr_cf_node_insert(pyr_after_cf_list(list), &loop->cf_node);
      if (has_continue)
        pyr_loop_add_continue_construct(loop);
      // Covers the body and the continue list, so jumps in both count as inside the loop.
      c->loop_depth++;
      read_cf_list(c, &loop->body, debug);
      if (has_continue && !failed(c))
        read_cf_list(c, &loop->continue_list, debug);
      c->loop_depth--;
      break;
    }
    default: fail(c); break;
    }
  }
  c->cf_depth--;
}

// Runs after the body has been read, when all its values and blocks are in the table. It first
// turns indices into pointers and then checks the sources against the control flow.
void resolve_phis(read_ctx *c)
{
  for (const pending_phi_src &p : c->phi_srcs) {
    // Here a phi may use its own result, as in a loop, since by now the phi has been inserted and
    // get_def accepts it.
    pyr_def *def = failed(c) ? nullptr : get_def(c, p.def_index);
    auto *pred = failed(c) ? nullptr : (pyr_block *)get_object(c, p.block_index, OBJ_BLOCK);
    if (!def || !pred || pred->impl != c->impl) {
      fail(c);
      // Leave the source pointing at nothing; the caller discards the shader.
      continue;
    }
    p.src->pred = pred;
    p.src->src.def = def;
    pyr_src_register(&p.src->src);
  }
  // One source per predecessor.
  for (pyr_phi_instr *phi : c->phis) {
    if (failed(c))
      break;
    pyr_block *block = phi->instr.block;
    unsigned n = 0;
    pyr_foreach_phi_src(src, phi) {
      n++;
      bool found = false;
      // The source's block must be a predecessor of the phi's block, and no later source of the
      // same phi may name it again. The inner loop stops at the first duplicate.
      pyr_block_foreach_pred(pred, block) found |= pred == src->pred;
      for (pyr_phi_src *other = (pyr_phi_src *)pyr_node_next(&src->node); other && found;
           other = (pyr_phi_src *)pyr_node_next(&other->node))
        found = other->pred != src->pred;
      if (!found)
        fail(c);
    }
    // All sources are distinct predecessors at this point, so equal counts mean that none is
    // missing.
    if (n != pyr_block_num_preds(block))
      fail(c);
  }
  c->phi_srcs.clear();
  c->phis.clear();
}

void read_function_impl(read_ctx *c, pyr_function *func, bool debug)
{
  pyr_function_impl *impl = pyr_function_impl_create(func);
  // Set before anything is read, because get_def and the creation of ifs and loops depend on the
  // current body.
  c->impl = impl;
  impl->structured = blob_read_uint8(c->r);
  if (blob_read_uint8(c->r))
    impl->preamble = (pyr_function *)get_object(c, blob_read_uint32(c->r), OBJ_FUNC);
  // A body that is not marked as structured is rejected; the control-flow lists read below can
  // describe nothing else.
  if (impl->structured != 1)
    fail(c);
  read_var_list(c, &impl->locals);
  if (!failed(c))
    read_cf_list(c, &impl->body, debug);
  // Also called after a failure. It then resolves nothing but still empties the two lists.
  resolve_phis(c);
  // No cached analysis is marked as valid for the new body, so code that needs one has to compute
  // it first.
  impl->valid_metadata = 0;
}

// Mirrors write_info; every byte-sized field of fewer bits is range-checked,
// flags must be 0 or 1.
bool read_info(read_ctx *c, pyr_shader_info *info)
{
  blob_reader *r = c->r;
  bool bad = false;
  // Reads a byte and notes in bad whether it has bits above the given width: with width 4, the
  // value 16 sets it. Reading goes on regardless, so later fields stay in step, and the verdict is
  // given at the end.
  auto bits = [r, &bad](unsigned width) -> uint8_t {
    uint8_t v = blob_read_uint8(r);
    bad |= (v >> width) != 0;
    return v;
  };
  auto flag = [&bits]() { return bits(1) != 0; };
  auto u8 = [r]() { return blob_read_uint8(r); };
  auto u16 = [r]() { return blob_read_uint16(r); };
  auto u32 = [r]() { return blob_read_uint32(r); };
  auto u64 = [r]() { return blob_read_uint64(r); };
  // The neighbouring stages may be 0xff in addition to a real stage. The shader's own stage may
  // not, because it selects the section read below.
  auto stage_ok = [](uint8_t s) { return s <= ZUNA_SHADER_KERNEL || s == 0xff; };
  info->internal = flag();
  info->stage = u8();
  info->prev_stage = u8();
  info->next_stage = u8();
  bad |= info->stage > ZUNA_SHADER_KERNEL || !stage_ok(info->prev_stage) ||
         !stage_ok(info->next_stage);
  for (uint16_t &s : info->workgroup_size)
    s = u16();
  info->workgroup_size_variable = flag();
  info->api_subgroup_size = u8();
  info->max_subgroup_size = u8();
  info->min_subgroup_size = u8();
  uint8_t dg = bits(2);
  // The width check lets 3 through, so the largest valid value is tested separately.
  bad |= dg > 2;
  info->derivative_group = dg & 3;
  info->use_vulkan_memory_model = flag();
  info->float_controls_execution_mode = u32();
  info->cs.ptr_size = u8();
  info->num_textures = u8();
  info->num_images = u8();
  info->inputs_read = u64();
  info->dual_slot_inputs = u64();
  info->outputs_written = u64();
  info->outputs_read = u64();
  for (uint32_t &v : info->system_values_read)
    v = u32();
  info->perspective_varyings = u64();
  info->linear_varyings = u64();
  info->per_primitive_inputs = u64();
  info->per_primitive_outputs = u64();
  info->per_view_outputs = u64();
  info->inputs_read_16bit = u16();
  info->outputs_written_16bit = u16();
  info->outputs_read_16bit = u16();
  info->inputs_read_indirectly_16bit = u16();
  info->outputs_read_indirectly_16bit = u16();
  info->outputs_written_indirectly_16bit = u16();
  info->patch_inputs_read = u32();
  info->patch_outputs_written = u32();
  info->patch_outputs_read = u32();
  info->inputs_read_indirectly = u64();
  info->outputs_read_indirectly = u64();
  info->outputs_written_indirectly = u64();
  info->patch_inputs_read_indirectly = u32();
  info->patch_outputs_read_indirectly = u32();
  info->patch_outputs_written_indirectly = u32();
  for (uint32_t &v : info->textures_used)
    v = u32();
  info->ray_query_count = u32();
  info->uses_wide_subgroup_intrinsics = flag();
  for (uint8_t &s : info->xfb_stride)
    s = u8();
  info->num_inlinable_uniforms = bits(4) & 0xf;
  info->clip_distance_array_size = bits(4) & 0xf;
  info->cull_distance_array_size = bits(4) & 0xf;
  info->uses_texture_gather = flag();
  info->uses_resource_info_query = flag();
  info->has_abort = flag();
  info->bit_sizes_float = u8();
  info->bit_sizes_int = u8();
  info->first_ubo_is_default_ubo = flag();
  info->separate_shader = flag();
  info->known_interpolation_qualifiers = flag();
  info->has_transform_feedback_varyings = flag();
  info->flrp_lowered = flag();
  info->io_lowered = flag();
  info->writes_memory = flag();
  info->has_execution_barrier = flag();
  info->has_memory_barrier = flag();
  info->uses_bindless_resources = flag();
  info->has_nonuniform_texture_offsets = flag();
  info->uses_embedded_samplers = flag();
  info->cs.has_variable_shared_mem = flag();
  info->num_ubos = u8();
  info->num_ssbos = u8();
  for (uint8_t &v : info->source_blake3)
    v = u8();
  info->source_hash_kind = bits(2) & 3;
  bad |= info->source_hash_kind == 3;
  for (uint16_t &v : info->workgroup_size_hint)
    v = u16();
  info->subgroups_per_workgroup = u8();
  info->shader_index = u32();
  for (uint32_t &v : info->static_workgroup_count)
    v = u32();
  info->maximally_reconverges = flag();
  info->has_split_barriers = flag();
  info->uses_cooperative_matrix = flag();
  info->uses_printf = flag();
  info->cs.dxil_quirk = flag();
  // The value was range-checked above, but a bad one does not stop the reading. It then takes the
  // default branch and the function returns false.
  switch (info->stage) {
  case ZUNA_SHADER_VERTEX: info->vs.double_inputs = u64(); break;
  case ZUNA_SHADER_TESS_CTRL:
  case ZUNA_SHADER_TESS_EVAL:
    info->tess.tcs_same_invocation_inputs_read = u64();
    info->tess.tcs_cross_invocation_inputs_read = u64();
    info->tess.tcs_cross_invocation_outputs_read = u64();
    info->tess.tcs_cross_invocation_outputs_written = u64();
    info->tess.tcs_varying_outputs = u64();
    info->tess.tcs_varying_patch_outputs = u32();
    info->tess.tcs_varying_outputs_16bit = u16();
    info->tess.primitive_mode = u8();
    info->tess.tcs_vertices_out = u8();
    info->tess.spacing = u8();
    info->tess.ccw = flag();
    info->tess.point_mode = flag();
    break;
  case ZUNA_SHADER_GEOMETRY:
    info->gs.vertices_in = bits(3) & 7;
    info->gs.uses_end_primitive = flag();
    info->gs.active_stream_mask = bits(4) & 0xf;
    info->gs.invocations = u8();
    info->gs.input_primitive = u8();
    info->gs.output_primitive = u8();
    info->gs.vertices_out = u16();
    break;
  case ZUNA_SHADER_FRAGMENT:
    info->fs.uses_discard = flag();
    info->fs.uses_fbfetch_output = flag();
    info->fs.fbfetch_is_coherent = flag();
    info->fs.color_is_dual_source = flag();
    info->fs.require_full_quads = flag();
    info->fs.pixel_center_integer = flag();
    info->fs.needs_coarse_quad_helper_invocations = flag();
    info->fs.needs_full_quad_helper_invocations = flag();
    info->fs.uses_sample_qualifier = flag();
    info->fs.uses_pixel_local_storage = flag();
    info->fs.origin_upper_left = flag();
    info->fs.early_fragment_tests = flag();
    info->fs.post_depth_coverage = flag();
    info->fs.early_and_late_fragment_tests = flag();
    info->fs.pixel_interlock_ordered = flag();
    info->fs.pixel_interlock_unordered = flag();
    info->fs.sample_interlock_ordered = flag();
    info->fs.sample_interlock_unordered = flag();
    info->fs.quad_derivatives = flag();
    info->fs.uses_sample_shading = flag();
    info->fs.depth_layout = bits(3) & 7;
    info->fs.stencil_front_layout = bits(3) & 7;
    info->fs.stencil_back_layout = bits(3) & 7;
    break;
  case ZUNA_SHADER_TASK:
  case ZUNA_SHADER_MESH:
    info->mesh.ms_cross_invocation_output_access = u64();
    for (uint32_t &d : info->mesh.mesh_dispatch_dimensions)
      d = u32();
    info->mesh.max_vertices_out = u16();
    info->mesh.max_primitives_out = u16();
    info->mesh.primitive_type = u8();
    info->mesh.nv = flag();
    break;
  default: break;
  }
  info->disable_input_offset_src_folding = flag();
  info->disable_output_offset_src_folding = flag();
  info->allow_primitive_indices_offset_src_folding = flag();
  info->shared_size = u32();
  info->task_payload_size = u32();
  info->node_payloads_size = u32();
  info->explicit_shared_layout = flag();
  info->zero_initialize_shared_memory = flag();
  info->view_mask = u32();
  info->force_zero_undef = flag();
  return !r->overrun && !bad;
}

} // namespace

// The counterpart of encode_type_to_blob for callers with a bare type. Null without overrun means
// that a null or error type was stored.
const glsl_type *decode_type_from_blob(blob_reader *r) { return decode_type(r, 0); }

// Rebuilds a shader from a stream of pyr_serialize. Failures up to the creation of the shader
// return null; later ones return a partly filled shader with r->overrun set. Callers must
// therefore test r->overrun and not just the pointer, and discard the shader if it is set.
pyr_shader *pyr_deserialize(void *mem_ctx, const pyr_compiler_options *options, blob_reader *r)
{
  read_ctx c = {};
  c.r = r;
  uint32_t count = blob_read_uint32(r);
  uint32_t hdr = blob_read_uint32(r);
  // Each indexed object takes at least one byte of the stream, except ALUs
  // merged into a shared header, which take at least one byte per four.
  if (r->overrun || count > kMaxIndex || count / 4 > remaining(r)) {
    r->overrun = true;
    return nullptr;
  }
  const char *name = (hdr & HDR_NAME) ? blob_read_string(r) : nullptr;
  const char *label = (hdr & HDR_LABEL) ? blob_read_string(r) : nullptr;
  const char *spec_text = (hdr & HDR_SPEC_TEXT) ? blob_read_string(r) : nullptr;
  // The info is read into a local first, because the shader cannot be created before its stage is
  // known and checked.
  pyr_shader_info info = {};
  if (!read_info(&c, &info)) {
    r->overrun = true;
    return nullptr;
  }
  pyr_shader *shader = pyr_shader_create(mem_ctx, zuna_shader_stage(info.stage), options);
  if (!shader) {
    r->overrun = true;
    return nullptr;
  }
  c.shader = shader;
  shader->info = info;
  // The strings read above belong to the stream, so the shader gets its own copies. This has to
  // follow the assignment of info, which would overwrite them.
  shader->info.name = name ? ralloc_strdup(shader, name) : nullptr;
  shader->info.label = label ? ralloc_strdup(shader, label) : nullptr;
  shader->info.spec_text = spec_text ? ralloc_strdup(shader, spec_text) : nullptr;
  bool debug = hdr & HDR_DEBUG;
  shader->has_debug_info = debug;

  // Holds the object table and the string table, which are needed only while reading. What the
  // shader keeps is allocated from the shader itself.
  void *tmp = ralloc_context(nullptr);
  c.table_len = count;
  c.table = ralloc_array(tmp, void *, count ? count : 1);
  // Zeroed, so an entry that has not been filled has the kind OBJ_NONE, which none of the lookups
  // asks for.
  c.kinds = rzalloc_array(tmp, uint8_t, count ? count : 1);
  c.strings = _zuna_hash_table_create(tmp, _zuna_hash_string, _zuna_key_string_equal);

  read_var_list(&c, &shader->variables);
  shader->num_inputs = blob_read_uint32(r);
  shader->num_uniforms = blob_read_uint32(r);
  shader->num_outputs = blob_read_uint32(r);
  shader->scratch_size = blob_read_uint32(r);
  shader->global_mem_size = blob_read_uint32(r);

  uint32_t nfuncs = blob_read_uint32(r);
  // A function header takes at least eight bytes, the flags and the parameter count.
  if (nfuncs > remaining(r) / 8)
    r->overrun = true;
  std::vector<pyr_function *> with_body;
  for (uint32_t i = 0; i < nfuncs && !r->overrun; i++) {
    uint32_t flags = blob_read_uint32(r);
    const char *fname = (flags & FN_NAME) ? blob_read_string(r) : nullptr;
    pyr_function *f = pyr_function_create(shader, fname);
    f->is_entrypoint = flags & FN_ENTRY;
    f->is_preamble = flags & FN_PREAMBLE;
    f->should_inline = flags & FN_INLINE;
    f->dont_inline = flags & FN_NOINLINE;
    f->is_cmat_call = flags & FN_CMAT;
    f->is_exported = flags & FN_EXPORTED;
    if (flags & FN_WORKGROUP)
      for (uint32_t &s : f->workgroup_size)
        s = blob_read_uint32(r);
    // Functions are indexed while their headers are read, before any body, so that calls to
    // functions later in the list resolve.
    add_object(&c, f, OBJ_FUNC);
    uint32_t np = blob_read_uint32(r);
    // A parameter takes at least twelve bytes: its packed word, a type word and its mode.
    if (r->overrun || np > remaining(r) / 12) {
      r->overrun = true;
      break;
    }
    f->num_params = np;
    f->params = np ? rzalloc_array(f, pyr_parameter, np) : nullptr;
    for (uint32_t p = 0; p < np && !r->overrun; p++) {
      pyr_parameter &param = f->params[p];
      uint32_t word = blob_read_uint32(r);
      param.num_components = uint8_t(word);
      param.bit_size = uint8_t(word >> 8);
      param.flags = (word >> 17) & 1;
      param.is_uniform = (word >> 18) & 1;
      if (word & (1u << 16)) {
        const char *pname = blob_read_string(r);
        param.name = pname ? ralloc_strdup(f, pname) : nullptr;
      }
      param.type = read_type(&c);
      param.mode = blob_read_uint32(r) & pyr_var_all;
    }
    // Bodies follow after the last header, in the order of the functions that have one. The list
    // remembers that order.
    if (flags & FN_IMPL)
      with_body.push_back(f);
  }
  for (pyr_function *f : with_body) {
    if (r->overrun)
      break;
    read_function_impl(&c, f, debug);
  }

  uint32_t const_size = blob_read_uint32(r);
  if (const_size && !r->overrun) {
    if (const void *p = blob_read_bytes(r, const_size)) {
      shader->constant_data = ralloc_memdup(shader, p, const_size);
      shader->constant_data_size = const_size;
    }
  }
  uint32_t xfb_size = blob_read_uint32(r);
  if (xfb_size && !r->overrun) {
    const auto *p = (const uint8_t *)blob_read_bytes(r, xfb_size);
    uint16_t outputs = 0;
    // The output count lies inside the record, so it is copied out only if the record is long
    // enough. The total size must then match what that many outputs need, so a record with a wrong
    // count is refused.
    if (p && xfb_size >= 24)
      memcpy(&outputs, p + offsetof(pyr_xfb_info, num_outputs), 2);
    if (!p || xfb_size != pyr_xfb_info_size(outputs))
      r->overrun = true;
    else
      shader->xfb_info = (pyr_xfb_info *)ralloc_memdup(shader, p, xfb_size);
  }
  if ((hdr & HDR_PRINTF) && !r->overrun) {
    unsigned n = 0;
    shader->printf_info = (pyr_printf_info *)u_printf_deserialize_info(shader, r, &n);
    shader->printf_info_count = n;
    // The writer sets the header bit for a nonzero count, so an empty table here means that the
    // data could not be read.
    if (!n)
      r->overrun = true;
  }
  ralloc_free(tmp);
  return shader;
}
