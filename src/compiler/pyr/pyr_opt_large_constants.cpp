// Large constants: function-local variables of the entry point written once
// with constants before any read leave the code. Small arrays of scalars or
// vectors are decoded from immediates by arithmetic on the index; the others
// are read from the shader's constant data.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_range_analysis.h"
#include "compiler/pyr/pyr_tables.h"
#include "util/half_float.h"

namespace {

// pack_component picks one of these modes per vector component and decode_component emits the
// matching arithmetic. pack_two_values keeps one bit per element that selects between two values,
// pack_scaled_float keeps small integers to multiply by 1 / scale, and pack_int keeps integer
// offsets from the smallest element.
enum pack_mode : uint32_t { pack_int = 0, pack_scaled_float = 1, pack_two_values = 2 };

// Element k occupies `width` bits starting at bit k * width of `bits`, stored as its distance from
// `base`. In pack_two_values the width is 1 and `base` is instead the value selected by a set bit.
struct packed_constant_component {
  uint64_t bits;
  uint32_t width;
  uint32_t imm_bit_size;
  uint32_t mode;
  uint64_t base;
  uint64_t second; // the scale, or the value of a clear bit
};

// What is known about one local. The scan clears is_constant at the first use that breaks the
// pattern; the placement loop clears it again for locals that stay in the code, so in the rewrite
// it means that the variable goes away.
struct const_var_info {
  pyr_variable *var;
  bool is_constant = true;
  bool small = false;
  bool found_read = false;
  bool duplicate = false;
  // Holds while the loads go straight through var[index], which lets the rewrite take the index
  // from the load's own deref without walking a longer path.
  bool element_reads_only = true;
  // The accepted stores share this one block. It has to dominate a load's block, or that load
  // could run without the stores having run.
  pyr_block *first_store_block = nullptr;
  uint32_t data_size = 0;
  std::vector<uint8_t> data;
  uint32_t offset = 0;
  unsigned components = 0;
  packed_constant_component comp[16] = {};
};

// Booleans take four bytes in the data image, so the constant-data path can load them as 32-bit
// values and narrow them afterwards.
unsigned scalar_bytes(const glsl_type *t) { return glsl_type_is_boolean(t) ? 4 : glsl_get_bit_size(t) / 8; }

unsigned result_bit_size(const glsl_type *t)
{
  if (glsl_type_is_boolean(t))
    return 1;
  return glsl_get_bit_size(t);
}

// Writes one store into the byte image that stands for the variable. The image starts out zeroed,
// so bytes no store covers read back as zero. Later stores overwrite earlier ones, as they do in
// program order.
void store_constant(const_var_info *info, pyr_intrinsic_instr *store, pyr_deref_instr *dst,
                    glsl_type_size_align_cb size_align)
{
  const int32_t offset = pyr_deref_instr_get_const_offset(dst, size_align);
  // A store that starts outside the variable leaves the image alone; the check further down does
  // the same for a component that would cross its end.
  if (offset < 0 || uint32_t(offset) >= info->data_size)
    return;
  const unsigned n = glsl_get_vector_elements(dst->type), bytes = scalar_bytes(dst->type);
  const bool is_bool = glsl_type_is_boolean(dst->type);
  const uint32_t mask = uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK)) & ((1u << n) - 1);
  for (unsigned c = 0; c < n; c++) {
    if (!(mask & (1u << c)))
      continue;
    pyr_scalar s = pyr_scalar_chase_movs({store->src[1].def, c});
    uint64_t v = pyr_scalar_as_uint(s);
    if (is_bool)
      v = v ? 0xffffffffu : 0;
    const uint32_t at = uint32_t(offset) + c * bytes;
    if (at + bytes <= info->data_size)
      memcpy(&info->data[at], &v, bytes);
  }
}

// Components outside the write mask may be non-constant, because store_constant skips them. An
// indirect index is refused, since such a store has no fixed byte offset.
bool store_is_constant(pyr_intrinsic_instr *store, pyr_deref_instr *dst)
{
  const unsigned n = store->src[1].def->num_components;
  const uint32_t mask = uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK));
  for (unsigned c = 0; c < n; c++) {
    if ((mask & (1u << c)) && !pyr_scalar_is_const(pyr_scalar_chase_movs({store->src[1].def, c})))
      return false;
  }
  return !pyr_deref_instr_has_indirect(dst);
}

// The number of bits needed to hold v: 0 for 0, 3 for 5, 8 for 255.
unsigned bit_length(uint64_t v) { return v ? 64u - unsigned(__builtin_clzll(v)) : 0u; }

uint64_t read_value(const uint8_t *p, unsigned bytes)
{
  uint64_t v = 0;
  memcpy(&v, p, bytes);
  return v;
}

// Whether `bits` round-trips through float32(n / S) at the type's size.
bool scaled_float_exact(uint64_t bits, unsigned bit_size, int64_t n, unsigned scale)
{
  // Multiplies by the reciprocal because decode_component emits that same product. The comparison
  // is on bits, so -0.0 is refused: its n is 0, which comes back as +0.0.
  const float f = (1.0f / float(scale)) * float(n);
  switch (bit_size) {
  case 16:
    return _zuna_float_to_half(f) == uint16_t(bits);
  case 32: {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u == uint32_t(bits);
  }
  default: {
    const double d = f;
    uint64_t u;
    memcpy(&u, &d, 8);
    return u == bits;
  }
  }
}

// The encoding of one component over the array, or false when it does not
// fit 64 bits.
bool pack_component(const_var_info *info, const glsl_type *elem, unsigned c, bool allow_fp16,
                    glsl_type_size_align_cb size_align)
{
  const unsigned length = glsl_get_length(info->var->type);
  unsigned size, align;
  size_align(elem, &size, &align);
  // The element size is rounded up to its alignment: size 12 with alignment 16 gives a stride of
  // 16.
  const unsigned stride = align ? (size + align - 1) / align * align : size;
  const unsigned bytes = scalar_bytes(elem), bit_size = glsl_type_is_boolean(elem) ? 32 : glsl_get_bit_size(elem);
  const bool is_bool = glsl_type_is_boolean(elem);
  std::vector<uint64_t> values(length);
  if (uint64_t(length - 1) * stride + (c + 1) * bytes > info->data_size)
    return false;
  for (unsigned k = 0; k < length; k++) {
    values[k] = read_value(&info->data[k * stride + c * bytes], bytes);
    if (is_bool)
      values[k] = values[k] ? 1 : 0;
  }
  packed_constant_component &p = info->comp[c];
  p = {};

  const uint64_t v0 = values[0];
  uint64_t other = v0;
  bool two = true;
  // Looks for at most two distinct values. When the elements are equal, `other` stays equal to v0
  // and the case still counts as two values.
  for (uint64_t v : values) {
    if (v == v0)
      continue;
    if (other != v0 && v != other) {
      two = false;
      break;
    }
    other = v;
  }
  if (two) {
    unsigned others = 0;
    for (uint64_t v : values)
      others += v != v0;
    // Makes the rarer value the one a set bit selects. {9, 5, 5, 5} has three elements unlike v0,
    // so it swaps: base 9, second 5, bits 0b0001. That single bit lets the decoder compare the
    // index instead of shifting.
    const bool swap = others * 2 > length;
    p.mode = pack_two_values;
    p.base = swap ? v0 : other;
    p.second = swap ? other : v0;
    for (unsigned k = 0; k < length; k++) {
      // With equal elements base and second are the same, so no bit is set and the decoder yields
      // `second`.
      if ((values[k] == p.base) && (values[k] != p.second))
        p.bits |= uint64_t(1) << k;
    }
    p.width = 1;
    p.imm_bit_size = length > 32 ? 64 : 32;
    return true;
  }

  std::vector<int64_t> entries(length);
  // The element type is not asked whether it is a float: an integer array may pass too, as the bit
  // patterns must round-trip exactly. 8-bit elements have no float form here, and 16-bit ones need
  // the option.
  bool scaled = !is_bool && bit_size != 8 && (bit_size != 16 || allow_fp16);
  unsigned scale = 1;
  if (scaled) {
    for (unsigned k = 0; k < length && scaled; k++) {
      pyr_const_value cv = {};
      cv.u64 = values[k];
      const double f = pyr_const_value_as_float(cv, bit_size);
      // Written as a negated comparison so that NaN fails it as well.
      if (!(std::fabs(f) <= 255.0)) {
        scaled = false;
        break;
      }
      // Finds the smallest power of two up to 16 that makes the value whole: 0.75 gives 4, while
      // 0.1 finds none and ends the attempt. The largest of these serves the whole array.
      unsigned d = 1;
      while (d <= 16 && f * d != std::floor(f * d))
        d *= 2;
      if (d > 16)
        scaled = false;
      else
        scale = std::max(scale, d);
    }
    // A second pass is needed because the common scale is known only after the first one.
    for (unsigned k = 0; k < length && scaled; k++) {
      pyr_const_value cv = {};
      cv.u64 = values[k];
      entries[k] = int64_t(pyr_const_value_as_float(cv, bit_size) * scale);
      scaled = scaled_float_exact(values[k], bit_size, entries[k], scale);
    }
  }
  if (scaled) {
    p.mode = pack_scaled_float;
    p.second = scale;
  } else {
    p.mode = pack_int;
    for (unsigned k = 0; k < length; k++) {
      pyr_const_value cv = {};
      cv.u64 = values[k];
      entries[k] = is_bool ? -int64_t(values[k]) : pyr_const_value_as_int(cv, bit_size);
    }
  }
  // Worked example: {1.0, 0.5, 0.25, 2.0} has scale 4 and entries 4, 2, 1, 8. The minimum is 1,
  // the distances are 3, 1, 0, 7, the width 3 becomes 4, and the bits are 0x7013 in a 32-bit
  // immediate.
  const int64_t min = *std::min_element(entries.begin(), entries.end());
  uint64_t max_entry = 0;
  for (int64_t e : entries)
    max_entry = std::max(max_entry, uint64_t(e - min));
  unsigned width = bit_length(max_entry);
  // Rounds the width up to a power of two, for example 3 to 4 and 5 to 8.
  if (width > 1)
    width = 1u << bit_length(width - 1);
  if (uint64_t(length) * width > 64)
    return false;
  for (unsigned k = 0; k < length; k++)
    p.bits |= uint64_t(entries[k] - min) << (k * width);
  p.width = width;
  p.base = uint64_t(min);
  p.imm_bit_size = length * width <= 32 ? 32 : 64;
  return true;
}

// Tries to pack each component by itself, so the modes may differ within one vector. If one fails,
// `small` stays false and the variable can still go to the constant data.
void analyse_small(const_var_info *info, bool allow_fp16, glsl_type_size_align_cb size_align)
{
  const glsl_type *t = info->var->type;
  if (!glsl_type_is_array(t) || !info->element_reads_only)
    return;
  const glsl_type *elem = glsl_get_array_element(t);
  const unsigned length = glsl_get_length(t);
  // 64 elements is the upper limit because even one bit per element then fills the largest
  // immediate.
  if (!glsl_type_is_vector_or_scalar(elem) || length < 4 || length > 64)
    return;
  info->components = glsl_get_vector_elements(elem);
  for (unsigned c = 0; c < info->components; c++) {
    if (!pack_component(info, elem, c, allow_fp16, size_align))
      return;
  }
  info->small = true;
}

// The inverse of pack_component. For 0x7013 with width 4, base 1 and scale 4, index 3 gives 0x7013
// >> 12 = 7, plus 1 is 8, times 0.25 is 2.0. The index must be 32 bits wide, which the caller
// ensures.
pyr_def *decode_component(pyr_builder *b, const packed_constant_component &p, pyr_def *index,
                          const glsl_type *elem)
{
  const unsigned bits = result_bit_size(elem);
  if (p.mode == pack_two_values) {
    pyr_def *cond;
    if (__builtin_popcountll(p.bits) == 1) {
      cond = pyr_ieq(b, index, pyr_imm_int(b, __builtin_ctzll(p.bits)));
    } else {
      pyr_def *shifted = pyr_ushr(b, pyr_imm_intN_t(b, p.bits, p.imm_bit_size), index);
      cond = pyr_ine(b, pyr_iand_imm(b, shifted, 1), pyr_imm_intN_t(b, 0, p.imm_bit_size));
    }
    return pyr_bcsel(b, cond, pyr_imm_intN_t(b, p.base, bits), pyr_imm_intN_t(b, p.second, bits));
  }
  pyr_def *v = pyr_ushr(b, pyr_imm_intN_t(b, p.bits, p.imm_bit_size), pyr_imul_imm(b, index, p.width));
  if (p.width < p.imm_bit_size) {
    const uint64_t mask = (uint64_t(1) << p.width) - 1;
    v = mask ? pyr_iand_imm(b, v, mask) : pyr_imm_intN_t(b, 0, p.imm_bit_size);
  }
  // Taking the low half loses nothing: with at least four elements in 64 bits an entry is at most
  // 16 bits wide, and the mask has cleared the rest.
  if (p.imm_bit_size == 64)
    v = pyr_unpack_64_2x32_split_x(b, v);
  // 64-bit integers are widened before the base is added, since the base may not fit 32 bits.
  // Narrower results can wrap in 32 bits and be truncated at the end.
  const bool int64_result = p.mode == pack_int && bits == 64;
  if (int64_result)
    v = pyr_u2u64(b, v);
  if (p.base != 0)
    v = pyr_iadd(b, v, pyr_imm_intN_t(b, p.base, v->bit_size));
  if (p.mode == pack_scaled_float) {
    // With a negative minimum the sum may be negative and needs the signed conversion; otherwise
    // the entries are zero or more.
    const bool negative = int64_t(p.base) < 0;
    v = pyr_type_convert(b, v, negative ? pyr_type_int : pyr_type_uint, pyr_alu_type(pyr_type_float | bits),
                         pyr_rounding_mode_undef);
    if (p.second != 1)
      v = pyr_fmul(b, v, pyr_imm_floatN_t(b, 1.0 / double(p.second), bits));
    return v;
  }
  if (bits == 1)
    return pyr_ine(b, v, pyr_imm_int(b, 0));
  return pyr_type_convert(b, v, pyr_type_uint, pyr_alu_type(pyr_type_uint | bits), pyr_rounding_mode_undef);
}

// Puts rejected locals first, then orders by size and content, so locals with equal bytes become
// neighbours and the placement loop needs to look back at one entry only.
bool var_info_less(const const_var_info *a, const const_var_info *b)
{
  if (a->is_constant != b->is_constant)
    return !a->is_constant;
  if (a->data_size != b->data_size)
    return a->data_size < b->data_size;
  if (a->data_size == 0) // no data to compare (and memcmp must not see a null pointer)
    return false;
  return memcmp(a->data.data(), b->data.data(), a->data_size) < 0;
}

} // namespace

// Scans the entry point for qualifying locals, decides where each goes, then replaces their loads
// and deletes their stores, derefs and declarations. Locals with `small` set are decoded from
// immediates; the others need a size above `threshold` and are appended to the shader's constant
// data.
bool pyr_opt_large_constants(pyr_shader *shader, glsl_type_size_align_cb size_align, uint32_t threshold)
{
  if (!size_align)
    size_align = glsl_get_natural_size_align_bytes;
  pyr_function_impl *impl = nullptr;
  pyr_foreach_function(func, shader) {
    if (func->is_entrypoint && func->impl)
      impl = func->impl;
  }
  if (!impl) {
    pyr_shader_preserve_all_metadata(shader);
    return false;
  }
  const unsigned num_locals = pyr_function_impl_index_vars(impl);
  if (num_locals == 0) {
    pyr_shader_preserve_all_metadata(shader);
    return false;
  }
  pyr_metadata_require(impl, pyr_metadata_dominance);

  std::vector<const_var_info> infos(num_locals);
  pyr_foreach_variable(var, &impl->locals) infos[var->index].var = var;
  // Returns null unless the deref can point to nothing but function-local memory and leads back to
  // an indexed variable.
  auto info_of = [&](pyr_deref_instr *d) -> const_var_info * {
    if (!d || (d->modes & ~uint32_t(pyr_var_function_temp)))
      return nullptr;
    pyr_variable *var = pyr_deref_instr_get_variable(d);
    return var && var->data.mode == pyr_var_function_temp && var->index < num_locals ? &infos[var->index]
                                                                                      : nullptr;
  };

  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      // A complex use, one beyond the plain accesses handled here, could reach the memory unseen,
      // so it disqualifies the variable.
      if (instr->type == pyr_instr_type_deref) {
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        if (d->deref_type == pyr_deref_type_var && d->var->data.mode == pyr_var_function_temp &&
            pyr_deref_instr_has_complex_use(d, 0) && d->var->index < num_locals)
          infos[d->var->index].is_constant = false;
        continue;
      }
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (intr->intrinsic == pyr_intrinsic_copy_deref) {
        // A copy is neither a constant store nor a load this pass rewrites.
        for (unsigned i = 0; i < 2; i++) {
          if (const_var_info *info = info_of(pyr_src_as_deref(intr->src[i])))
            info->is_constant = false;
        }
        continue;
      }
      if (intr->intrinsic != pyr_intrinsic_load_deref && intr->intrinsic != pyr_intrinsic_store_deref)
        continue;
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
      const_var_info *info = info_of(d);
      if (!info || !info->is_constant)
        continue;
      if (intr->intrinsic == pyr_intrinsic_load_deref) {
        // A load seen before any store, or in a block the stores do not dominate, could read a
        // value other than the constants.
        if (!info->first_store_block || !pyr_block_dominates(info->first_store_block, block))
          info->is_constant = false;
        info->found_read = true;
        pyr_deref_instr *parent = pyr_deref_instr_parent(d);
        if (d->deref_type != pyr_deref_type_array || !parent || parent->deref_type != pyr_deref_type_var)
          info->element_reads_only = false;
        continue;
      }
      if (!info->first_store_block)
        info->first_store_block = block;
      // A store after a read, in a second block or with non-constant data would give the variable
      // different contents at different times.
      if (info->found_read || info->first_store_block != block || !store_is_constant(intr, d)) {
        info->is_constant = false;
        continue;
      }
      if (info->data.empty()) {
        unsigned size, align;
        size_align(info->var->type, &size, &align);
        info->data_size = size;
        info->data.assign(size, 0);
      }
      store_constant(info, intr, d, size_align);
    }
  }

  std::vector<const_var_info *> order;
  for (const_var_info &info : infos) {
    if (info.var)
      order.push_back(&info);
  }
  std::stable_sort(order.begin(), order.end(), var_info_less);
  const bool allow_fp16 = shader->options && shader->options->large_constants_fp16_scaled;
  uint32_t new_size = shader->constant_data_size, old_size = new_size;
  const_var_info *last_placed = nullptr;
  unsigned kept = 0;
  for (unsigned i = 0; i < order.size(); i++) {
    const_var_info *info = order[i];
    // The index is renumbered to the position in `order`; kept_info relies on this to get from a
    // variable back to its entry.
    info->var->index = i;
    if (info->data.empty())
      info->is_constant = false;
    if (!info->is_constant)
      continue;
    analyse_small(info, allow_fp16, size_align);
    unsigned size, align;
    size_align(info->var->type, &size, &align);
    // Unread variables are left alone, and so are those at or below the threshold unless they can
    // be decoded from immediates.
    if (!info->found_read || (size <= threshold && !info->small)) {
      info->is_constant = false;
      continue;
    }
    kept++;
    if (info->small)
      continue;
    // Thanks to the sort, comparing with the last placed image is enough to find equal ones, which
    // then share its offset.
    if (last_placed && last_placed->data_size == info->data_size &&
        memcmp(last_placed->data.data(), info->data.data(), info->data_size) == 0) {
      info->offset = last_placed->offset;
      info->duplicate = true;
      continue;
    }
    info->offset = align ? (new_size + align - 1) / align * align : new_size;
    new_size = info->offset + size;
    last_placed = info;
  }
  if (!kept) {
    pyr_shader_preserve_all_metadata(shader);
    return false;
  }
  if (new_size != old_size) {
    // The new buffer is zeroed, so alignment gaps hold zeros. The old contents are copied before
    // being freed and keep their offsets.
    void *data = rzalloc_size(shader, new_size);
    if (old_size)
      memcpy(data, shader->constant_data, old_size);
    ralloc_free(shader->constant_data);
    shader->constant_data = data;
    shader->constant_data_size = new_size;
  }
  for (const_var_info *info : order) {
    if (info->is_constant && !info->small && !info->duplicate)
      memcpy(static_cast<uint8_t *>(shader->constant_data) + info->offset, info->data.data(), info->data_size);
  }

  // Checks that the entry really belongs to this variable, as a variable not in `order` could
  // carry an index that is in range.
  auto kept_info = [&](pyr_deref_instr *d) -> const_var_info * {
    pyr_variable *var = d ? pyr_deref_instr_get_variable(d) : nullptr;
    if (!var || var->data.mode != pyr_var_function_temp || var->index >= order.size() ||
        order[var->index]->var != var || !order[var->index]->is_constant)
      return nullptr;
    return order[var->index];
  };
  pyr_builder b = pyr_builder_create(impl);
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type == pyr_instr_type_deref) {
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        if (d->modes == pyr_var_function_temp && kept_info(d))
          pyr_deref_instr_remove_if_unused(d);
        continue;
      }
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (intr->intrinsic != pyr_intrinsic_load_deref && intr->intrinsic != pyr_intrinsic_store_deref)
        continue;
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
      const_var_info *info = kept_info(d);
      if (!info)
        continue;
      if (intr->intrinsic == pyr_intrinsic_store_deref) {
        pyr_instr_remove_v(instr);
        pyr_deref_instr_remove_if_unused(d);
        continue;
      }
      b.cursor = pyr_before_instr(instr);
      pyr_def *value;
      if (info->small) {
        const glsl_type *elem = glsl_get_array_element(info->var->type);
        // Direct use of the array index is valid because `small` requires element_reads_only.
        pyr_def *index = d->arr.index.def;
        if (index->bit_size != 32)
          index = pyr_u2u32(&b, index);
        pyr_def *comps[16];
        for (unsigned c = 0; c < info->components; c++)
          comps[c] = decode_component(&b, info->comp[c], index, elem);
        value = info->components == 1 ? comps[0] : pyr_vec(&b, comps, info->components);
      } else {
        const bool is_bool = glsl_type_is_boolean(d->type);
        const unsigned bits = is_bool ? 32 : glsl_get_bit_size(d->type);
        unsigned size, align;
        size_align(info->var->type, &size, &align);
        unsigned load_size, load_align;
        size_align(d->type, &load_size, &load_align);
        // The deref's byte offset is added to the variable's place in the constant data, and the
        // range limits the load to this variable's bytes.
        value = _pyr_build_load_constant(&b, intr->def.num_components, bits, pyr_build_deref_offset(&b, d, size_align),
                                         {.base = int32_t(info->offset), .range = size,
                                          .align_mul = load_align ? load_align : bits / 8});
        if (is_bool)
          value = pyr_b2b1(&b, value);
      }
      pyr_def_rewrite_uses(&intr->def, value);
      pyr_instr_remove_v(instr);
      pyr_deref_instr_remove_if_unused(d);
    }
  }
  // The declarations go last, when the loads and stores that referred to them have been rewritten.
  for (const_var_info *info : order) {
    if (info->is_constant)
      pyr_node_remove(&info->var->node);
  }
  pyr_progress(true, impl, 0x83);
  return true;
}
