// The explicit load, store and atomic intrinsics of one memory access: the
// intrinsic that names the memory, its sources from the parts of the
// address, its indices, run-time splits of generic pointers, bounds guards
// of the bounded format and the memory form of booleans.
#include <bit>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"

namespace {

// The three build functions turn one deref access at a given address into an explicit intrinsic.
// Each reduces the modes first; if several remain on a generic62 pointer, it branches at run time
// and calls itself for each side. Otherwise it picks an op from format and mode, derives the
// address sources, emits the instruction, fills the indices and inserts it. The bounded format
// puts an if around accesses whose op does not check by itself: loads then yield zero, atomics an
// undefined value, and stores are skipped.
enum class access_class { global, index_offset, offset };

// Relies on the numeric order of the formats: 0 to 4 are global and 5 to 7 carry a buffer index. A
// generic62 pointer counts as global only for global memory; for shared or temporary memory its
// offset part is used.
access_class class_of(pyr_address_format format, uint32_t mode)
{
  if (format <= pyr_address_format_global64_bounded ||
      (format == pyr_address_format_generic62 && mode == pyr_var_mem_global))
    return access_class::global;
  if (format >= pyr_address_format_index_offset && format <= pyr_address_format_index2_offset)
    return access_class::index_offset;
  return access_class::offset;
}

// Several modes with shader_temp among them count it as function_temp.
uint32_t reduce_modes(uint32_t modes)
{
  // A set of just shader_temp and function_temp collapses to one mode here, which spares the
  // callers a run-time split. A lone shader_temp is kept as it is.
  if (std::popcount(modes) > 1 && (modes & pyr_var_shader_temp))
    modes = (modes & ~uint32_t(pyr_var_shader_temp)) | pyr_var_function_temp;
  return modes;
}

// The address sources of an intrinsic, in order.
void address_sources(pyr_builder *b, pyr_intrinsic_op op, pyr_def *addr, pyr_address_format format, uint32_t mode,
                     std::vector<pyr_def *> &srcs)
{
  // These ops are matched before the format class because they take the base and the offset as
  // separate sources, where addr_to_global would already have added them.
  switch (op) {
  case pyr_intrinsic_load_global_offset:
  case pyr_intrinsic_load_global_constant_offset:
  case pyr_intrinsic_store_global_offset:
    srcs.push_back(pyr_pack_64_2x32(b, pyr_channels(b, addr, 0x3)));
    srcs.push_back(pyr_channel(b, addr, 3));
    return;
  case pyr_intrinsic_load_global_bounded:
  case pyr_intrinsic_load_global_constant_bounded:
    // The bound comes from channel 2 but is the last source, after the offset from channel 3.
    srcs.push_back(pyr_pack_64_2x32(b, pyr_channels(b, addr, 0x3)));
    srcs.push_back(pyr_channel(b, addr, 3));
    srcs.push_back(pyr_channel(b, addr, 2));
    return;
  default: break;
  }
  switch (class_of(format, mode)) {
  case access_class::global: srcs.push_back(addr_to_global(b, addr, format)); break;
  case access_class::index_offset:
    srcs.push_back(addr_to_index(b, addr, format));
    srcs.push_back(addr_to_offset(b, addr, format));
    break;
  case access_class::offset: srcs.push_back(addr_to_offset(b, addr, format)); break;
  }
}

// Creates the instruction without inserting it, so that the callers can set its indices first. The
// bit size matters only for ops with a result; stores pass 0.
pyr_intrinsic_instr *emit(pyr_builder *b, pyr_intrinsic_op op, unsigned num_components, unsigned bit_size,
                          const std::vector<pyr_def *> &srcs)
{
  pyr_intrinsic_instr *intr = pyr_intrinsic_instr_create(b->shader, op);
  // Zero in the table marks an op of variable width, which has to carry its own component count.
  if (pyr_intrinsic_infos[op].dest_components == 0)
    intr->num_components = uint8_t(num_components);
  if (pyr_intrinsic_infos[op].has_dest)
    pyr_def_init(&intr->instr, &intr->def, num_components, bit_size);
  for (size_t i = 0; i < srcs.size(); i++)
    intr->src[i] = pyr_src_for_ssa(srcs[i]);
  return intr;
}

void set_if_has(pyr_intrinsic_instr *intr, pyr_intrinsic_index_flag k, uint64_t v)
{
  // Ops chosen for the same access differ in the indices they have, so callers offer a value and
  // it is dropped where there is no place for it.
  if (pyr_intrinsic_instr_has(intr, k))
    pyr_intrinsic_set(intr, k, v);
}

void copy_access(pyr_intrinsic_instr *to, const pyr_intrinsic_instr *from)
{
  if (pyr_intrinsic_instr_has(from, PYR_INTRINSIC_ACCESS))
    set_if_has(to, PYR_INTRINSIC_ACCESS, pyr_intrinsic_get(from, PYR_INTRINSIC_ACCESS));
}

pyr_variable *root_variable(pyr_deref_instr *deref)
{
  // The result is null when the chain ends without reaching a variable, for example at a cast from
  // a plain pointer value.
  while (deref && deref->deref_type != pyr_deref_type_var)
    deref = pyr_deref_instr_parent(deref);
  return deref ? deref->var : nullptr;
}

bool modes_are_shared_or_temp(uint32_t mode)
{
  // Decides the boolean form: these memories use the b2b conversions, the others an integer that
  // is compared with zero on load.
  return mode & (pyr_var_mem_shared | pyr_var_shader_temp | pyr_var_function_temp);
}

// The byte window a uniform-buffer load may touch, from its deref chain.
bool ubo_window(pyr_deref_instr *deref, pyr_address_format format, uint64_t *base, uint64_t *extent)
{
  // Constant steps add to the base and variable ones to the extent, while walking towards the
  // root. A constant index 2 into stride 16 adds 32 to the base; a variable index into four such
  // elements adds 16 * 3 = 48 to the extent. The extent leaves out the size of the access itself,
  // which the caller adds.
  uint64_t b = 0, r = 0;
  for (pyr_deref_instr *d = deref;;) {
    pyr_deref_instr *parent = d->deref_type == pyr_deref_type_var ? nullptr : pyr_deref_instr_parent(d);
    switch (d->deref_type) {
    case pyr_deref_type_array:
    case pyr_deref_type_array_wildcard:
    case pyr_deref_type_ptr_as_array: {
      unsigned stride = pyr_deref_instr_array_stride(d);
      if (!stride || !parent)
        return false;
      if (d->deref_type != pyr_deref_type_array_wildcard && pyr_src_is_const(d->arr.index)) {
        b += uint64_t(stride) * pyr_src_as_uint(d->arr.index);
      } else {
        unsigned len = glsl_get_length(parent->type);
        // An array of length 0 has no known last element, so the window cannot be bounded.
        if (!len)
          return false;
        r += uint64_t(stride) * (len - 1);
      }
      break;
    }
    case pyr_deref_type_struct:
      b += uint64_t(glsl_get_struct_field_data(parent->type, d->strct.index)->offset);
      break;
    case pyr_deref_type_cast: {
      // Only a cast at the root of the chain can end the walk with success; one in the middle
      // gives up.
      if (parent)
        return false;
      pyr_instr *pi = pyr_def_instr(d->parent.def);
      // A descriptor load contributes no offset of its own, so the sums gathered so far are the
      // window.
      if (pi->type == pyr_instr_type_intrinsic &&
          pyr_instr_as_intrinsic(pi)->intrinsic == pyr_intrinsic_load_vulkan_descriptor) {
        *base = b, *extent = r;
        return true;
      }
      if (pi->type == pyr_instr_type_load_const) {
        // For a constant root address the starting offset is read from the component that holds
        // it: 1 after a single index, 2 after a two-part index. Other formats have no such
        // component and fail.
        unsigned comp = format == pyr_address_format_index_offset    ? 1
                        : format == pyr_address_format_index2_offset ? 2
                                                                     : ~0u;
        if (comp == ~0u || comp >= d->parent.def->num_components)
          return false;
        b += pyr_const_value_as_uint(pyr_instr_as_load_const(pi)->value[comp], d->parent.def->bit_size);
        *base = b, *extent = r;
        return true;
      }
      return false;
    }
    default: return false;
    }
    if (!parent)
      return false;
    d = parent;
  }
}

// Chooses the op for a single mode. It sets *guard when a bounded storage-buffer load has to fall
// back to a plain global load, and leaves it untouched otherwise.
pyr_intrinsic_op load_op(pyr_address_format format, uint32_t mode, uint32_t access, bool has_bounded,
                         bool has_global_offset, bool *guard)
{
  const bool two = format == pyr_address_format_global_2x32;
  switch (mode) {
  case pyr_var_uniform: return pyr_intrinsic_load_kernel_input;
  case pyr_var_mem_ubo:
    // Formats 0 to 2 hold a complete address; 3 and 4 have their own ops below, which take base
    // and offset apart.
    if (format <= pyr_address_format_global_2x32)
      return pyr_intrinsic_load_global_constant;
    if (format == pyr_address_format_global64_offset32)
      return pyr_intrinsic_load_global_constant_offset;
    if (format == pyr_address_format_global64_bounded)
      return pyr_intrinsic_load_global_constant_bounded;
    return pyr_intrinsic_load_ubo;
  case pyr_var_mem_push_const: return pyr_intrinsic_load_push_constant;
  case pyr_var_mem_ssbo:
    if (format == pyr_address_format_global64_bounded) {
      if (has_bounded)
        return pyr_intrinsic_load_global_bounded;
      *guard = true;
      return pyr_intrinsic_load_global;
    }
    if (format <= pyr_address_format_global64_offset32)
      return two ? pyr_intrinsic_load_global_2x32 : pyr_intrinsic_load_global;
    return pyr_intrinsic_load_ssbo;
  case pyr_var_mem_constant:
    if (class_of(format, mode) == access_class::global) {
      if (has_global_offset)
        return pyr_intrinsic_load_global_offset;
      return two ? pyr_intrinsic_load_global_2x32 : pyr_intrinsic_load_global_constant;
    }
    return pyr_intrinsic_load_constant;
  case pyr_var_mem_task_payload: return pyr_intrinsic_load_task_payload;
  case pyr_var_shader_temp:
  case pyr_var_function_temp:
    if (class_of(format, mode) == access_class::offset)
      return pyr_intrinsic_load_scratch;
    return two ? pyr_intrinsic_load_global_2x32 : pyr_intrinsic_load_global;
  case pyr_var_mem_shared: return pyr_intrinsic_load_shared;
  default: // global
    if (has_global_offset)
      return pyr_intrinsic_load_global_offset;
    // Permission to reorder allows the constant-memory op. A two-word address gets the same op
    // either way.
    if (access & ACCESS_CAN_REORDER)
      return two ? pyr_intrinsic_load_global_2x32 : pyr_intrinsic_load_global_constant;
    return two ? pyr_intrinsic_load_global_2x32 : pyr_intrinsic_load_global;
  }
}

pyr_def *load_one_mode(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr, unsigned shift,
                       pyr_address_format format, uint32_t mode, unsigned align_mul, unsigned align_offset,
                       unsigned num_components, unsigned extra_range_base, unsigned range)
{
  const pyr_compiler_options *o = b->shader->options;
  const uint32_t access =
      pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS) ? uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS)) : 0;
  bool guard = false;
  pyr_intrinsic_op op = load_op(format, mode, access, o && o->has_load_global_bounded,
                                o && (o->has_global_offset & 1), &guard);
  // Block and transpose loads replace the op chosen above, but the address sources are still
  // derived from format and mode.
  if (intr->intrinsic == pyr_intrinsic_load_deref_block_intel)
    op = mode == pyr_var_mem_shared ? pyr_intrinsic_load_shared_block_intel
         : mode == pyr_var_mem_global || format <= pyr_address_format_global64_bounded
             ? pyr_intrinsic_load_global_block_intel
             : pyr_intrinsic_load_ssbo_block_intel;
  else if (intr->intrinsic == pyr_intrinsic_load_deref_transpose_amd)
    op = pyr_intrinsic_load_global_transpose_amd;
  // Tested after the replacement, so a block load that displaced a self-checking op gets a guard
  // too.
  if (format == pyr_address_format_global64_bounded && op != pyr_intrinsic_load_global_bounded &&
      op != pyr_intrinsic_load_global_constant_bounded)
    guard = true;
  const unsigned deref_bits = intr->def.bit_size;
  // Booleans have one bit in the IR but occupy a 32-bit word in memory; the result is narrowed
  // again at the end.
  const unsigned bits = deref_bits == 1 ? 32 : deref_bits;
  std::vector<pyr_def *> srcs;
  pyr_def *zero = nullptr;
  struct pyr_if *nif = nullptr;
  if (guard) {
    // The zero must be built before the if is opened, because the phi after it uses the value on
    // the path that skips the load.
    zero = pyr_imm_zero(b, num_components, bits);
    nif = pyr_push_if(b, addr_is_in_bounds(b, addr, bits / 8));
  }
  // Comes after the guard is opened, so the address arithmetic lands inside the if together with
  // the load.
  address_sources(b, op, addr, format, mode, srcs);
  pyr_intrinsic_instr *load = emit(b, op, num_components, bits, srcs);
  copy_access(load, intr);
  // The range is the whole extent the op may read: all uniforms, the root variable's explicit size
  // (0 if no variable is found), or the shader's constant data.
  if (op == pyr_intrinsic_load_kernel_input) {
    pyr_intrinsic_set(load, PYR_INTRINSIC_RANGE, b->shader->num_uniforms);
  } else if (op == pyr_intrinsic_load_push_constant) {
    pyr_variable *var = root_variable(pyr_src_as_deref(intr->src[0]));
    pyr_intrinsic_set(load, PYR_INTRINSIC_RANGE, var ? glsl_get_explicit_size(var->type, false) : 0);
  } else if (op == pyr_intrinsic_load_constant) {
    pyr_intrinsic_set(load, PYR_INTRINSIC_RANGE, b->shader->constant_data_size);
  }
  set_if_has(load, PYR_INTRINSIC_ALIGN_MUL, align_mul);
  set_if_has(load, PYR_INTRINSIC_ALIGN_OFFSET, align_offset);
  if (shift)
    set_if_has(load, PYR_INTRINSIC_OFFSET_SHIFT, shift);
  if (pyr_intrinsic_instr_has(load, PYR_INTRINSIC_RANGE_BASE)) {
    uint64_t wb = 0, wr = 0;
    // With a window of base 32 and extent 48, no extra base and an access range of 16, the load is
    // marked as touching 64 bytes from byte 32.
    if (ubo_window(pyr_src_as_deref(intr->src[0]), format, &wb, &wr)) {
      pyr_intrinsic_set(load, PYR_INTRINSIC_RANGE_BASE, wb + extra_range_base);
      pyr_intrinsic_set(load, PYR_INTRINSIC_RANGE, wr + range);
    } else {
      // Without a known window the load must be taken to touch any byte of the buffer, so the
      // range is as wide as it can be.
      pyr_intrinsic_set(load, PYR_INTRINSIC_RANGE_BASE, 0);
      pyr_intrinsic_set(load, PYR_INTRINSIC_RANGE, 0xffffffffu);
    }
  }
  pyr_builder_instr_insert(b, &load->instr);
  pyr_def *result = &load->def;
  if (guard) {
    pyr_pop_if(b, nif);
    result = pyr_if_phi(b, result, zero);
  }
  if (deref_bits == 1)
    result = modes_are_shared_or_temp(mode) ? pyr_b2b1(b, result) : pyr_ine(b, result, pyr_imm_zero(b, 1, 32));
  return result;
}

// Generic pointers with several modes: tested at run time, one access per
// side, loads and atomics joined by a phi.
template <typename F>
pyr_def *split_generic(pyr_builder *b, pyr_def *addr, pyr_address_format format, uint32_t modes, bool atomic,
                       bool has_result, F &&access)
{
  // Peels one mode off per call. A load with function_temp, shared and global tests function_temp
  // first; the else side comes back with shared and global, tests shared, and ends with plain
  // global: two nested ifs and three loads. Atomics begin with the shared test.
  uint32_t first = !atomic && (modes & pyr_var_function_temp) ? uint32_t(pyr_var_function_temp)
                                                             : uint32_t(pyr_var_mem_shared);
  struct pyr_if *nif = pyr_push_if(b, build_runtime_addr_mode_check(b, addr, format, first));
  pyr_def *then_def = access(first);
  pyr_push_else(b, nif);
  pyr_def *else_def = access(modes & ~first);
  pyr_pop_if(b, nif);
  // Stores hand back null from both sides, so there is nothing to join.
  return has_result ? pyr_if_phi(b, then_def, else_def) : nullptr;
}

} // namespace

pyr_def *build_explicit_io_load(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr, unsigned offset_shift,
                                pyr_address_format format, uint32_t modes, unsigned align_mul,
                                unsigned align_offset, unsigned num_components, unsigned extra_range_base,
                                unsigned range)
{
  modes = reduce_modes(modes);
  if (std::popcount(modes) > 1) {
    if (format == pyr_address_format_generic62)
      return split_generic(b, addr, format, modes, false, true, [&](uint32_t m) {
        // Runs once per side of the split; the side with the tested mode has a single mode left
        // and goes straight to load_one_mode.
        return build_explicit_io_load(b, intr, addr, offset_shift, format, m, align_mul, align_offset,
                                      num_components, extra_range_base, range);
      });
    // Other formats carry no memory tag to test at run time, so a mixed set is handled as global
    // memory.
    modes = pyr_var_mem_global;
  }
  return load_one_mode(b, intr, addr, offset_shift, format, modes, align_mul, align_offset, num_components,
                       extra_range_base, range);
}

void build_explicit_io_store(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr, unsigned offset_shift,
                             pyr_address_format format, uint32_t modes, unsigned align_mul, unsigned align_offset,
                             pyr_def *value, uint32_t write_mask)
{
  modes = reduce_modes(modes);
  if (std::popcount(modes) > 1) {
    if (format == pyr_address_format_generic62) {
      split_generic(b, addr, format, modes, false, false, [&](uint32_t m) -> pyr_def * {
        build_explicit_io_store(b, intr, addr, offset_shift, format, m, align_mul, align_offset, value, write_mask);
        return nullptr;
      });
      return;
    }
    // As for loads, a mixed set without a run-time tag is stored as global memory.
    modes = pyr_var_mem_global;
  }
  const pyr_compiler_options *o = b->shader->options;
  const bool two = format == pyr_address_format_global_2x32;
  const bool global_form = format <= pyr_address_format_global64_bounded;
  pyr_intrinsic_op op;
  switch (modes) {
  case pyr_var_function_temp:
  case pyr_var_shader_temp:
    // The range covers generic62, offset32 and offset32_in64, whose temporaries are reached by a
    // scratch offset. It depends on these formats staying next to each other in the enum.
    op = format >= pyr_address_format_generic62 && format <= pyr_address_format_offset32_in64
             ? pyr_intrinsic_store_scratch
             : (two ? pyr_intrinsic_store_global_2x32 : pyr_intrinsic_store_global);
    break;
  case pyr_var_mem_shared: op = pyr_intrinsic_store_shared; break;
  case pyr_var_mem_ssbo:
    op = global_form ? (two ? pyr_intrinsic_store_global_2x32 : pyr_intrinsic_store_global) : pyr_intrinsic_store_ssbo;
    break;
  case pyr_var_mem_task_payload: op = pyr_intrinsic_store_task_payload; break;
  // Takes global memory, including the mixed sets mapped to it above, and any mode not named in
  // the other cases.
  default:
    op = o && (o->has_global_offset & 1) ? pyr_intrinsic_store_global_offset
         : two                           ? pyr_intrinsic_store_global_2x32
                                         : pyr_intrinsic_store_global;
    break;
  }
  if (intr->intrinsic == pyr_intrinsic_store_deref_block_intel)
    op = modes == pyr_var_mem_global || global_form ? pyr_intrinsic_store_global_block_intel
         : modes == pyr_var_mem_shared              ? pyr_intrinsic_store_shared_block_intel
                                                    : pyr_intrinsic_store_ssbo_block_intel;
  // Must precede the bounds check: one bit divided by 8 would ask for 0 bytes, while the widened
  // value asks for 4.
  if (value->bit_size == 1)
    value = modes_are_shared_or_temp(modes) ? pyr_b2b32(b, value) : pyr_b2i32(b, value);
  struct pyr_if *nif = nullptr;
  // An out-of-bounds store simply does not happen. No phi is needed, since a store has no result.
  if (format == pyr_address_format_global64_bounded)
    nif = pyr_push_if(b, addr_is_in_bounds(b, addr, value->bit_size / 8));
  // Stores take the value first and the address parts after it, whereas atomics put the address
  // first.
  std::vector<pyr_def *> srcs = {value};
  address_sources(b, op, addr, format, modes, srcs);
  pyr_intrinsic_instr *store = emit(b, op, value->num_components, 0, srcs);
  pyr_intrinsic_set(store, PYR_INTRINSIC_WRITE_MASK, write_mask);
  copy_access(store, intr);
  set_if_has(store, PYR_INTRINSIC_ALIGN_MUL, align_mul);
  set_if_has(store, PYR_INTRINSIC_ALIGN_OFFSET, align_offset);
  if (offset_shift)
    set_if_has(store, PYR_INTRINSIC_OFFSET_SHIFT, offset_shift);
  pyr_builder_instr_insert(b, &store->instr);
  if (nif)
    pyr_pop_if(b, nif);
}

pyr_def *build_explicit_io_atomic(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *addr, unsigned offset_shift,
                                  pyr_address_format format, uint32_t modes)
{
  modes = reduce_modes(modes);
  // Only the tagged format is split. Other mixed sets fall through and reach the global ops,
  // because the choice below compares modes for equality with a single bit.
  if (std::popcount(modes) > 1 && format == pyr_address_format_generic62)
    return split_generic(b, addr, format, modes, true, true, [&](uint32_t m) {
      return build_explicit_io_atomic(b, intr, addr, offset_shift, format, m);
    });
  const bool swap = intr->intrinsic == pyr_intrinsic_deref_atomic_swap;
  const bool two = format == pyr_address_format_global_2x32;
  pyr_intrinsic_op op;
  // Storage buffers use the ssbo atomics only when the address carries a buffer index or offset;
  // formats 0 to 4 are addresses already and go to the global atomics.
  if (modes == pyr_var_mem_ssbo && format >= pyr_address_format_index_offset)
    op = swap ? pyr_intrinsic_ssbo_atomic_swap : pyr_intrinsic_ssbo_atomic;
  else if (modes == pyr_var_mem_shared)
    op = swap ? pyr_intrinsic_shared_atomic_swap : pyr_intrinsic_shared_atomic;
  else if (modes == pyr_var_mem_task_payload)
    op = swap ? pyr_intrinsic_task_payload_atomic_swap : pyr_intrinsic_task_payload_atomic;
  else
    op = two ? (swap ? pyr_intrinsic_global_atomic_swap_2x32 : pyr_intrinsic_global_atomic_2x32)
             : (swap ? pyr_intrinsic_global_atomic_swap : pyr_intrinsic_global_atomic);
  // Keeps the address sources in step with the op: a mixed set got a global op, so its address is
  // taken as global too.
  const uint32_t mode = std::popcount(modes) > 1 ? uint32_t(pyr_var_mem_global) : modes;
  pyr_def *undef = nullptr;
  struct pyr_if *nif = nullptr;
  if (format == pyr_address_format_global64_bounded) {
    // Built at the top of the function body so that it dominates the phi below, wherever the
    // access sits.
    pyr_builder top = pyr_builder_at(pyr_before_cf_list(&b->impl->body));
    undef = pyr_undef(&top, intr->def.num_components, intr->def.bit_size);
    nif = pyr_push_if(b, addr_is_in_bounds(b, addr, intr->def.bit_size / 8));
  }
  std::vector<pyr_def *> srcs;
  address_sources(b, op, addr, format, mode, srcs);
  // The data operands follow the address in the order of the deref atomic; only the swap form has
  // a second one.
  srcs.push_back(intr->src[1].def);
  if (swap)
    srcs.push_back(intr->src[2].def);
  pyr_intrinsic_instr *atomic = emit(b, op, intr->def.num_components, intr->def.bit_size, srcs);
  // The op index tells which operation is performed, so it must be carried over or the new atomic
  // would lose its meaning.
  pyr_intrinsic_set(atomic, PYR_INTRINSIC_ATOMIC_OP, pyr_intrinsic_get(intr, PYR_INTRINSIC_ATOMIC_OP));
  copy_access(atomic, intr);
  if (offset_shift)
    set_if_has(atomic, PYR_INTRINSIC_OFFSET_SHIFT, offset_shift);
  pyr_builder_instr_insert(b, &atomic->instr);
  pyr_def *result = &atomic->def;
  if (nif) {
    pyr_pop_if(b, nif);
    result = pyr_if_phi(b, result, undef);
  }
  return result;
}
