// The explicit address formats: shapes, null pointers, address arithmetic,
// the parts of an address and the address of a deref.
#include <bit>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"

namespace {

// Both tables are indexed by the numeric value of the format, and an address takes bits times
// components: the third entry is two 32-bit words for a 64-bit address. A new format needs an
// entry at the same position in both, and its place in the enum also decides its null value below.
const uint32_t format_bit_size[PYR_NUM_ADDRESS_FORMATS] = {32, 64, 32, 32, 32, 32, 64, 32, 64, 32, 64, 32};
const uint32_t format_num_components[PYR_NUM_ADDRESS_FORMATS] = {1, 1, 2, 4, 4, 2, 1, 3, 1, 1, 1, 1};

// Null address of each format, built once during static initialization from the two tables above,
// which must therefore stay defined before it.
struct null_table {
  pyr_const_value v[PYR_NUM_ADDRESS_FORMATS][16];
  null_table() : v{}
  {
    // This relies on enum order: formats numbered below index_offset keep the zeros from v{},
    // while those from there on get all ones, because offset or index 0 can be a real location for
    // them.
    for (unsigned f = pyr_address_format_index_offset; f < PYR_NUM_ADDRESS_FORMATS; f++) {
      // A generic pointer keeps zero as its null although its number falls inside the range.
      if (f == pyr_address_format_generic62)
        continue;
      // Components past the format's count stay zero, so only the first format_num_components[f]
      // entries carry the null pattern.
      for (unsigned c = 0; c < format_num_components[f]; c++)
        v[f][c].u64 = format_bit_size[f] == 64 ? ~uint64_t(0) : 0xffffffffu;
    }
  }
};
const null_table nulls;

// Resizes an integer and returns it untouched when the width already matches. The sign flag
// matters only when widening: 32-bit 0xffffffff becomes -1 at 64 bits if signed, 4294967295 if
// not.
pyr_def *to_bits(pyr_builder *b, pyr_def *x, unsigned bits, bool is_signed)
{
  if (x->bit_size == bits)
    return x;
  return pyr_type_convert(b, x, is_signed ? pyr_type_int : pyr_type_uint,
                          pyr_alu_type((is_signed ? pyr_type_int : pyr_type_uint) | bits), pyr_rounding_mode_undef);
}

// iadd(pack_64_2x32(x, y), i2i64(w)): the base plus the signed offset.
pyr_def *offset32_to_global(pyr_builder *b, pyr_def *addr)
{
  // Components 0 and 1 hold the low and high word of the base; component 2 plays no part in the
  // sum.
  pyr_def *base = pyr_pack_64_2x32(b, pyr_channels(b, addr, 0x3));
  return pyr_iadd(b, base, to_bits(b, pyr_channel(b, addr, 3), 64, true));
}

// Gives the run-time base to which a variable's driver_location is added. The two temporary modes
// share one intrinsic and are told apart by its base index, 0 for shader and 1 for function
// temporaries.
pyr_def *base_pointer(pyr_builder *b, pyr_variable *var, unsigned bit_size)
{
  switch (var->data.mode) {
  case pyr_var_shader_temp: return _pyr_build_load_scratch_base_ptr(b, bit_size, {.base = 0});
  case pyr_var_function_temp: return _pyr_build_load_scratch_base_ptr(b, bit_size, {.base = 1});
  case pyr_var_mem_constant: return _pyr_build_load_constant_base_ptr(b, bit_size);
  case pyr_var_mem_shared: return _pyr_build_load_shared_base_ptr(b, bit_size);
  default: return _pyr_build_load_global_base_ptr(b);
  }
}

} // namespace

unsigned pyr_address_format_bit_size(pyr_address_format format) { return format_bit_size[format]; }
unsigned pyr_address_format_num_components(pyr_address_format format) { return format_num_components[format]; }
const pyr_const_value *pyr_address_format_null_value(pyr_address_format format) { return nulls.v[format]; }

// Constant counterpart of the address arithmetic below: folds the components of a constant address
// into one 64-bit number.
uint64_t pyr_address_format_eval_global(pyr_address_format format, const uint64_t *c)
{
  switch (format) {
  // The low word is masked so that stray upper bits in c[0] cannot leak into the high word.
  case pyr_address_format_global_2x32: return (c[0] & 0xffffffffu) | c[1] << 32;
  case pyr_address_format_global64_offset32:
  case pyr_address_format_global64_bounded:
    // The casts cut c[3] to 32 bits and then sign-extend it, so 0xfffffff0 moves the base back by
    // 16 rather than forward by almost 4 GiB.
    return ((c[0] & 0xffffffffu) | c[1] << 32) + uint64_t(int64_t(int32_t(uint32_t(c[3]))));
  default: return c[0];
  }
}

// Splits a constant address into buffer index and byte offset; formats without an index report
// index 0.
void pyr_address_format_eval_index_offset(pyr_address_format format, const uint64_t *c, uint64_t *index,
                                          uint64_t *offset)
{
  switch (format) {
  case pyr_address_format_index_offset: *index = c[0], *offset = uint32_t(c[1]); break;
  // The index sits in the high word: 0x0000000300000010 gives index 3 and offset 16.
  case pyr_address_format_index_offset_packed: *index = c[0] >> 32, *offset = uint32_t(c[0]); break;
  case pyr_address_format_index2_offset: *index = c[0], *offset = uint32_t(c[2]); break;
  default: *index = 0, *offset = uint32_t(c[0]); break;
  }
}

// Adds a byte offset and returns an address in the same format. Only the part that holds the
// offset changes, so indices, bounds and tags survive. The modes matter for the generic format
// alone.
pyr_def *pyr_build_addr_iadd(pyr_builder *b, pyr_def *addr, pyr_address_format format, uint32_t modes,
                             pyr_def *offset)
{
  switch (format) {
  case pyr_address_format_global32:
  case pyr_address_format_global64:
  case pyr_address_format_offset32:
  case pyr_address_format_logical: return pyr_iadd(b, addr, to_bits(b, offset, addr->bit_size, true));
  case pyr_address_format_global_2x32: {
    // The offset is signed, as in format 3: the high word takes the carry
    // of the low one plus the offset's sign extension.
    pyr_def *x = pyr_channel(b, addr, 0), *y = pyr_channel(b, addr, 1);
    pyr_def *off = to_bits(b, offset, 32, true);
    pyr_def *lo = pyr_iadd(b, x, off);
    // With y = 1, x = 0 and an offset of -1, lo is 0xffffffff, there is no carry and hi becomes 0.
    // With x = 5 instead, lo is 4, which is below x, so the carry cancels the -1 and hi stays 1.
    pyr_def *hi = pyr_iadd(b, pyr_iadd(b, y, pyr_ishr(b, off, pyr_imm_int(b, 31))), pyr_b2i32(b, pyr_ult(b, lo, x)));
    return pyr_vec2(b, lo, hi);
  }
  case pyr_address_format_global64_offset32:
  case pyr_address_format_global64_bounded:
    // The base and component 2 are copied through, so a later bounds check still compares the
    // moved offset with the original bound.
    return pyr_vec4(b, pyr_channel(b, addr, 0), pyr_channel(b, addr, 1), pyr_channel(b, addr, 2),
                    pyr_iadd(b, pyr_channel(b, addr, 3), to_bits(b, offset, 32, true)));
  case pyr_address_format_index_offset:
    return pyr_vec2(b, pyr_channel(b, addr, 0), pyr_iadd(b, pyr_channel(b, addr, 1), to_bits(b, offset, 32, true)));
  case pyr_address_format_index_offset_packed:
    // Adding on the split halves keeps a carry out of the index: offset 0xfffffffc plus 8 wraps to
    // 4 with the same index, where a plain 64-bit add would step to the next buffer.
    return pyr_pack_64_2x32_split(b, pyr_iadd(b, pyr_unpack_64_2x32_split_x(b, addr), to_bits(b, offset, 32, true)),
                                  pyr_unpack_64_2x32_split_y(b, addr));
  case pyr_address_format_index2_offset:
    return pyr_vec3(b, pyr_channel(b, addr, 0), pyr_channel(b, addr, 1),
                    pyr_iadd(b, pyr_channel(b, addr, 2), to_bits(b, offset, 32, true)));
  case pyr_address_format_generic62:
    // The test holds only when no mode outside these three is possible; one further bit in modes
    // sends the address to the full 64-bit add.
    if (!(modes & ~uint32_t(pyr_var_shader_temp | pyr_var_function_temp | pyr_var_mem_shared))) {
      // Shared and temporary pointers keep their tag: only the low word moves.
      pyr_def *off32 = offset->bit_size == 32 ? offset : pyr_u2u32(b, offset);
      return pyr_pack_64_2x32_split(b, pyr_iadd(b, pyr_unpack_64_2x32_split_x(b, addr), off32),
                                    pyr_unpack_64_2x32_split_y(b, addr));
    }
    // The offset is sign-extended first, so a negative 32-bit offset borrows correctly from the
    // high word.
    return pyr_iadd(b, addr, to_bits(b, offset, 64, true));
  case pyr_address_format_offset32_in64: {
    pyr_def *a32 = addr->bit_size == 32 ? addr : pyr_u2u32(b, addr);
    // The sum wraps at 32 bits and is then zero-extended, so the high word of the result is clear
    // whatever the incoming one held.
    pyr_def *sum = pyr_iadd(b, a32, to_bits(b, offset, 32, true));
    return sum->bit_size == 64 ? sum : pyr_u2u64(b, sum);
  }
  }
  return addr;
}

// Constant form of the add. A zero offset emits no instruction and hands back the same def.
pyr_def *pyr_build_addr_iadd_imm(pyr_builder *b, pyr_def *addr, pyr_address_format format, uint32_t modes,
                                 int64_t offset)
{
  if (!offset)
    return addr;
  // These two formats are 64 bits wide but do their arithmetic in 32, so the immediate is made at
  // that width and needs no conversion; elsewhere it matches the address components.
  unsigned bits = format == pyr_address_format_index_offset_packed || format == pyr_address_format_offset32_in64
                      ? 32
                      : addr->bit_size;
  return pyr_build_addr_iadd(b, addr, format, modes, pyr_imm_intN_t(b, uint64_t(offset), bits));
}

namespace {
pyr_def *all_equal(pyr_builder *b, pyr_def *x, pyr_def *y)
{
  switch (x->num_components) {
  case 1: return pyr_ieq(b, x, y);
  case 2: return pyr_ball_iequal2(b, x, y);
  case 3: return pyr_ball_iequal3(b, x, y);
  default: return pyr_ball_iequal4(b, x, y);
  }
}
// Drops component 2, leaving the two base words and the offset.
pyr_def *xyw(pyr_builder *b, pyr_def *a)
{
  static const unsigned swiz[3] = {0, 1, 3};
  return pyr_swizzle(b, a, swiz, 3);
}
} // namespace

// Compares representations, not locations: in the base-plus-offset formats, two addresses that
// reach the same byte through different bases are unequal.
pyr_def *pyr_build_addr_ieq(pyr_builder *b, pyr_def *a0, pyr_def *a1, pyr_address_format format)
{
  switch (format) {
  // Component 2 is left out here, whereas the bounded format falls to the default and compares its
  // bound as well.
  case pyr_address_format_global64_offset32: return pyr_ball_iequal3(b, xyw(b, a0), xyw(b, a1));
  case pyr_address_format_index_offset_packed:
    return pyr_ball_iequal2(b, pyr_unpack_64_2x32(b, a0), pyr_unpack_64_2x32(b, a1));
  case pyr_address_format_offset32_in64:
    // Only the low word counts, so 0x100000010 and 0x10 compare equal.
    return pyr_ieq(b, a0->bit_size == 32 ? a0 : pyr_u2u32(b, a0), a1->bit_size == 32 ? a1 : pyr_u2u32(b, a1));
  default: return all_equal(b, a0, a1);
  }
}

pyr_def *pyr_build_addr_isub(pyr_builder *b, pyr_def *a0, pyr_def *a1, pyr_address_format format)
{
  switch (format) {
  case pyr_address_format_global64_offset32:
  case pyr_address_format_global64_bounded:
    // Both sides are flattened first, so base 0x1000 with offset 0x20 minus base 0x1010 with
    // offset 0 gives 0x10.
    return pyr_isub(b, addr_to_global(b, a0, format), addr_to_global(b, a1, format));
  // The index formats subtract offsets and ignore the indices, so the result is a distance only
  // when both addresses lie in the same buffer.
  case pyr_address_format_index_offset: return pyr_isub(b, pyr_channel(b, a0, 1), pyr_channel(b, a1, 1));
  case pyr_address_format_index2_offset: return pyr_isub(b, pyr_channel(b, a0, 2), pyr_channel(b, a1, 2));
  case pyr_address_format_offset32_in64: {
    pyr_def *d = pyr_isub(b, a0->bit_size == 32 ? a0 : pyr_u2u32(b, a0), a1->bit_size == 32 ? a1 : pyr_u2u32(b, a1));
    return pyr_u2u64(b, d);
  }
  default: return pyr_isub(b, a0, a1);
  }
}

pyr_def *addr_to_global(pyr_builder *b, pyr_def *addr, pyr_address_format format)
{
  if (format == pyr_address_format_global64_offset32 || format == pyr_address_format_global64_bounded)
    return offset32_to_global(b, addr);
  return addr;
}

// Extracts the 32-bit offset. By default it keeps the low word, which also strips the tag of a
// generic pointer: 0x4000000000000010 yields 0x10.
pyr_def *addr_to_offset(pyr_builder *b, pyr_def *addr, pyr_address_format format)
{
  switch (format) {
  case pyr_address_format_index_offset: return pyr_channel(b, addr, 1);
  case pyr_address_format_index_offset_packed: return pyr_unpack_64_2x32_split_x(b, addr);
  case pyr_address_format_index2_offset: return pyr_channel(b, addr, 2);
  case pyr_address_format_offset32: return addr;
  default: return addr->bit_size == 32 ? addr : pyr_u2u32(b, addr);
  }
}

// Extracts the buffer index, a scalar for the first two formats and a two-component vector
// otherwise. The caller must pass a format that has an index.
pyr_def *addr_to_index(pyr_builder *b, pyr_def *addr, pyr_address_format format)
{
  switch (format) {
  case pyr_address_format_index_offset: return pyr_channel(b, addr, 0);
  case pyr_address_format_index_offset_packed: return pyr_unpack_64_2x32_split_y(b, addr);
  default: return addr->num_components == 2 ? addr : pyr_channels(b, addr, 0x3);
  }
}

// Tests that all size bytes from the offset in component 3 lie below the bound in component 2. The
// address must be in the four-component layout.
pyr_def *addr_is_in_bounds(pyr_builder *b, pyr_def *addr, unsigned size)
{
  pyr_def *offset = pyr_channel(b, addr, 3), *bound = pyr_channel(b, addr, 2);
  if (size <= 1)
    return pyr_ult(b, offset, bound);
  pyr_def *last = pyr_iadd_imm(b, offset, size - 1);
  // The first comparison catches wraparound: offset 0xfffffffe with size 4 gives last = 1, which
  // could pass the bound test but is below the offset.
  return pyr_iand(b, pyr_uge(b, last, offset), pyr_ult(b, last, bound));
}

// Tests the top two bits of a 64-bit generic pointer, the same tags that
// pyr_explicit_io_address_from_deref puts on variables: 2 for temporaries, 1 for shared.
pyr_def *build_runtime_addr_mode_check(pyr_builder *b, pyr_def *addr, pyr_address_format, uint32_t mode)
{
  pyr_def *tag = pyr_ushr(b, addr, pyr_imm_int(b, 62));
  auto is = [&](uint64_t t) { return pyr_ieq(b, tag, pyr_imm_intN_t(b, t, 64)); };
  if (mode & (pyr_var_shader_temp | pyr_var_function_temp))
    return is(2);
  if (mode & pyr_var_mem_shared)
    return is(1);
  // Global memory owns two tags because the top bits are all zero or all one in a sign-extended
  // address.
  return pyr_ior(b, is(0), is(3));
}

// Offset that one deref step adds to its parent, in units of 1 << shift bytes, or null when the
// step adds none. Bytes of a struct field or constant index that do not fit the unit are added to
// *extra, which the caller must initialize.
pyr_def *explicit_io_offset_from_deref(pyr_builder *b, pyr_deref_instr *deref, unsigned bits, unsigned shift,
                                       int64_t *extra)
{
  switch (deref->deref_type) {
  case pyr_deref_type_var:
  case pyr_deref_type_cast:
  case pyr_deref_type_array_wildcard: return nullptr;
  case pyr_deref_type_struct: {
    pyr_deref_instr *parent = pyr_deref_instr_parent(deref);
    int64_t off = glsl_get_struct_field_data(parent->type, deref->strct.index)->offset;
    // With shift 4, a field at byte 32 returns 2; one at byte 20 returns 0 and puts the whole 20
    // in *extra, not just the remainder.
    if (shift == 0 || (off & ((int64_t(1) << shift) - 1)) == 0)
      return pyr_imm_intN_t(b, uint64_t(off >> shift), bits);
    *extra += off;
    return pyr_imm_intN_t(b, 0, bits);
  }
  default: break;
  }
  unsigned stride = pyr_deref_instr_array_stride(deref);
  // A zero stride counts as divisible by every power of two, so it skips the index scaling below.
  unsigned t = stride ? unsigned(std::countr_zero(stride)) : 64;
  unsigned m = std::min(t, shift);
  pyr_def *index = deref->arr.index.def;
  if (t < shift) {
    // The stride supplies m of the shift bits and the index must supply the rest. With stride 4
    // and shift 4, drop is 2: constant index 8 becomes 2 with stride 1, meaning 32 bytes, while
    // index 3 sends 12 bytes to *extra.
    unsigned drop = shift - m;
    if (pyr_src_is_const(deref->arr.index)) {
      int64_t idx = int64_t(pyr_src_as_uint(deref->arr.index));
      // The constant was read as unsigned, so a narrow negative index is sign-extended by hand:
      // 8-bit 0xff becomes -1.
      if (index->bit_size < 64)
        idx = int64_t(uint64_t(idx) << (64 - index->bit_size)) >> (64 - index->bit_size);
      if (idx & ((int64_t(1) << drop) - 1)) {
        *extra += int64_t(stride) * idx;
        return pyr_imm_intN_t(b, 0, bits);
      }
      index = pyr_imm_intN_t(b, uint64_t(idx >> drop), index->bit_size);
    } else {
      index = pyr_ushr(b, index, pyr_imm_int(b, int32_t(drop)));
    }
  }
  stride >>= m;
  // An index known to be in bounds is not negative, so the multiply can run in 32 bits and be
  // zero-extended afterwards.
  if (deref->deref_type == pyr_deref_type_array && deref->arr.in_bounds) {
    pyr_def *i32 = index->bit_size == 32 ? index : pyr_u2u32(b, index);
    return to_bits(b, pyr_amul_imm(b, i32, stride), bits, false);
  }
  // Here the index may be negative, so it is sign-extended before the multiply: index -1 with
  // stride 16 gives -16.
  return pyr_amul_imm(b, to_bits(b, index, bits, true), stride);
}

// Computes the address of one deref step. A variable starts a chain and ignores base_addr; other
// derefs add their own offset to base_addr, which must already be the parent's address in the same
// format.
pyr_def *pyr_explicit_io_address_from_deref(pyr_builder *b, pyr_deref_instr *deref, pyr_def *base_addr,
                                            pyr_address_format format)
{
  if (deref->deref_type == pyr_deref_type_var) {
    pyr_variable *var = deref->var;
    const uint64_t loc = var->data.driver_location;
    const uint32_t mode = uint32_t(var->data.mode);
    switch (format) {
    case pyr_address_format_generic62:
      // Setting bit 63 alone gives tag 2, and bit 62 alone gives tag 1 for shared memory below, so
      // the mode can be recovered from the pointer at run time.
      if (mode & (pyr_var_shader_temp | pyr_var_function_temp))
        return pyr_imm_intN_t(b, 0x8000000000000000ull + loc, 64);
      if (mode & pyr_var_mem_shared)
        return pyr_imm_intN_t(b, 0x4000000000000000ull + loc, 64);
      return pyr_build_addr_iadd_imm(b, _pyr_build_load_global_base_ptr(b), format, mode, int64_t(loc));
    case pyr_address_format_offset32: return pyr_imm_intN_t(b, loc, 32);
    case pyr_address_format_offset32_in64: return pyr_imm_intN_t(b, loc, 64);
    case pyr_address_format_global32:
    case pyr_address_format_global64:
      return pyr_build_addr_iadd_imm(b, base_pointer(b, var, format_bit_size[format]), format, mode, int64_t(loc));
    case pyr_address_format_global_2x32:
      return pyr_build_addr_iadd_imm(b, pyr_unpack_64_2x32(b, base_pointer(b, var, 64)), format, mode, int64_t(loc));
    case pyr_address_format_global64_offset32:
    case pyr_address_format_global64_bounded:
      // Conversion comes first and leaves the offset component at 0; the add then puts the
      // variable's location there and keeps the base words unchanged.
      return pyr_build_addr_iadd_imm(b,
                                     pyr_build_convert_address_format(b, base_pointer(b, var, 64),
                                                                      pyr_address_format_global64, format),
                                     format, mode, int64_t(loc));
    default:
      // Buffer formats give no variable an address of its own.
      return pyr_build_imm(b, format_num_components[format], format_bit_size[format], nulls.v[format]);
    }
  }
  const bool narrow = format == pyr_address_format_index_offset_packed || format == pyr_address_format_offset32_in64;
  int64_t extra = 0;
  // With shift 0 each offset is in plain bytes and nothing goes to extra. Casts and wildcards
  // return null and so keep the parent's address.
  pyr_def *offset = explicit_io_offset_from_deref(b, deref, narrow ? 32 : base_addr->bit_size, 0, &extra);
  return offset ? pyr_build_addr_iadd(b, base_addr, format, deref->modes, offset) : base_addr;
}

// Goes between a flat 64-bit address and the four-component layout, choosing the direction from
// the source format alone. A source other than global64 is read as four components, so the caller
// must pass no other shape.
pyr_def *pyr_build_convert_address_format(pyr_builder *b, pyr_def *addr, pyr_address_format from,
                                          pyr_address_format)
{
  if (from == pyr_address_format_global64)
    return pyr_vec4(b, pyr_unpack_64_2x32_split_x(b, addr), pyr_unpack_64_2x32_split_y(b, addr), pyr_imm_int(b, 0),
                    pyr_imm_int(b, 0));
  return offset32_to_global(b, addr);
}
