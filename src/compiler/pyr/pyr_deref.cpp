// Deref chains: builders, paths, alias comparison, offsets, queries, clean-up
// and rematerialization.
#include "compiler/pyr/pyr_deref.h"

#include <cassert>

// Reads the first component of a source that must be constant. A caller that wants a signed index
// has to sign-extend the result from the source's width.
uint64_t pyr_src_as_uint(pyr_src src)
{
  return pyr_const_value_as_uint(pyr_src_as_const_value(src)[0], src.def->bit_size);
}

// ---------------------------------------------------------------------------
// Builders

// Sources of an instruction not yet inserted; insertion registers them.
static void init_src(pyr_instr *instr, pyr_src *src, pyr_def *def)
{
  *src = pyr_src_for_ssa(def);
  pyr_src_set_parent_instr(src, instr);
}

// Leaves the new deref uninserted so that the caller can fill in an index first, because insertion
// is what registers the sources. Modes and pointer shape come from the parent.
static pyr_deref_instr *build_child(pyr_builder *b, pyr_deref_instr *parent, pyr_deref_type type,
                                    const glsl_type *child_type)
{
  pyr_deref_instr *d = pyr_deref_instr_create(b->shader, type);
  d->modes = parent->modes;
  d->type = child_type;
  init_src(&d->instr, &d->parent, &parent->def);
  pyr_def_init(&d->instr, &d->def, parent->def.num_components, parent->def.bit_size);
  return d;
}

static pyr_deref_instr *build_indexed(pyr_builder *b, pyr_deref_instr *parent, pyr_deref_type type,
                                      const glsl_type *child_type, pyr_def *index)
{
  pyr_deref_instr *d = build_child(b, parent, type, child_type);
  init_src(&d->instr, &d->arr.index, index);
  // Nothing is known about the index here, so no promise about its range is made.
  d->arr.in_bounds = false;
  pyr_builder_instr_insert(b, &d->instr);
  return d;
}

pyr_deref_instr *pyr_build_deref_array(pyr_builder *b, pyr_deref_instr *parent, pyr_def *index)
{
  return build_indexed(b, parent, pyr_deref_type_array, glsl_get_array_element(parent->type), index);
}

pyr_deref_instr *pyr_build_deref_array_imm(pyr_builder *b, pyr_deref_instr *parent, int64_t index)
{
  // The constant takes the pointer's bit size, so index and address have the same width.
  return pyr_build_deref_array(b, parent, pyr_imm_intN_t(b, uint64_t(index), parent->def.bit_size));
}

// The type stays that of the parent: this steps from one whole object to the next, as pointer
// arithmetic does, rather than into an element.
pyr_deref_instr *pyr_build_deref_ptr_as_array(pyr_builder *b, pyr_deref_instr *parent,
                                              pyr_def *index)
{
  return build_indexed(b, parent, pyr_deref_type_ptr_as_array, parent->type, index);
}

// Has no index and stands for the whole range of elements; the comparison treats two wildcards at
// one position as the same elements.
pyr_deref_instr *pyr_build_deref_array_wildcard(pyr_builder *b, pyr_deref_instr *parent)
{
  pyr_deref_instr *d =
      build_child(b, parent, pyr_deref_type_array_wildcard, glsl_get_array_element(parent->type));
  pyr_builder_instr_insert(b, &d->instr);
  return d;
}

pyr_deref_instr *pyr_build_deref_struct(pyr_builder *b, pyr_deref_instr *parent, unsigned index)
{
  pyr_deref_instr *d =
      build_child(b, parent, pyr_deref_type_struct, glsl_get_struct_field(parent->type, index));
  d->strct.index = index;
  pyr_builder_instr_insert(b, &d->instr);
  return d;
}

// The parent may be a plain value with no deref behind it, so modes and type have to be given. The
// stride is what ptr_as_array children step by, and an alignment of 0 states none.
pyr_deref_instr *pyr_build_deref_cast(pyr_builder *b, pyr_def *parent, uint32_t modes,
                                      const glsl_type *type, unsigned ptr_stride)
{
  pyr_deref_instr *d = pyr_deref_instr_create(b->shader, pyr_deref_type_cast);
  d->modes = modes;
  d->type = type;
  init_src(&d->instr, &d->parent, parent);
  d->cast.ptr_stride = ptr_stride;
  d->cast.align_mul = 0;
  d->cast.align_offset = 0;
  pyr_def_init(&d->instr, &d->def, parent->num_components, parent->bit_size);
  pyr_builder_instr_insert(b, &d->instr);
  return d;
}

pyr_deref_instr *pyr_build_deref_cast_with_alignment(pyr_builder *b, pyr_deref_instr *parent,
                                                     uint32_t modes, const glsl_type *type,
                                                     unsigned ptr_stride, unsigned align_mul,
                                                     unsigned align_offset)
{
  pyr_deref_instr *d = pyr_build_deref_cast(b, &parent->def, modes, type, ptr_stride);
  // Alignment fields are plain data and not sources, so they can be set after insertion.
  d->cast.align_mul = align_mul;
  d->cast.align_offset = align_offset;
  return d;
}

// ---------------------------------------------------------------------------
// Paths

bool pyr_deref_cast_is_trivial(pyr_deref_instr *cast)
{
  // Trivial means that modes, type and pointer shape equal those of the parent deref. Stride and
  // alignment are not compared, so a cast that differs just in these is trivial too. A cast from a
  // plain value is not.
  assert(cast->deref_type == pyr_deref_type_cast);
  pyr_deref_instr *parent = pyr_src_as_deref(cast->parent);
  return parent && parent->modes == cast->modes && parent->type == cast->type &&
         parent->def.num_components == cast->def.num_components &&
         parent->def.bit_size == cast->def.bit_size;
}

static bool is_trivial_cast(pyr_deref_instr *d)
{
  return d->deref_type == pyr_deref_type_cast && pyr_deref_cast_is_trivial(d);
}

// Lists the chain from root to leaf with a null at the end, leaving out trivial casts. Short
// chains are stored inside the path struct itself, so an initialized path must not be copied or
// moved.
void pyr_deref_path_init(pyr_deref_path *path, pyr_deref_instr *deref, void *mem_ctx)
{
  unsigned count = 0;
  for (pyr_deref_instr *d = deref; d; d = pyr_deref_instr_parent(d)) {
    if (!is_trivial_cast(d))
      count++;
  }
  pyr_deref_instr **out;
  // Short paths are packed against the end of the 7 slots. Three derefs start at slot 3 and put
  // the null in slot 6; six fill slots 0 to 5. Seven would need an eighth slot for the null and go
  // to the heap.
  if (count < 7)
    out = path->_short_path + 7 - (count + 1);
  else
    out = ralloc_array(mem_ctx, pyr_deref_instr *, count + 1);
  path->path = out;
  out[count] = nullptr;
  // The walk runs from leaf to root, so the array is filled from the back and i ends at 0.
  unsigned i = count;
  for (pyr_deref_instr *d = deref; d; d = pyr_deref_instr_parent(d)) {
    if (!is_trivial_cast(d))
      out[--i] = d;
  }
}

void pyr_deref_path_finish(pyr_deref_path *path)
{
  // A pointer outside the built-in slots shows that the path was allocated and has to be freed.
  if (path->path < path->_short_path || path->path >= path->_short_path + 7)
    ralloc_free(path->path);
}

// Counts the root but neither the null nor the trivial casts, which were never stored.
unsigned pyr_deref_path_length(const pyr_deref_path *path)
{
  unsigned n = 0;
  while (path->path[n])
    n++;
  return n;
}

// The path is built on first request and then reused, so it does not follow later changes to the
// chain. Its memory belongs to mem_ctx.
pyr_deref_path *pyr_get_deref_path(void *mem_ctx, pyr_deref_and_path *deref)
{
  if (!deref->_path) {
    deref->_path = ralloc(mem_ctx, pyr_deref_path);
    pyr_deref_path_init(deref->_path, deref->instr, mem_ctx);
  }
  return deref->_path;
}

// ---------------------------------------------------------------------------
// Comparison

static bool is_interface_var(const pyr_variable *v)
{
  // Arrays are peeled off first, so an array of blocks counts as an interface too.
  return glsl_type_is_interface(glsl_without_array(v->type));
}

// From such a deref on, the same position in two chains no longer means the same place in memory,
// so position by position comparison proves nothing.
static bool breaks_chain(const pyr_deref_instr *d)
{
  return d->deref_type == pyr_deref_type_cast || d->deref_type == pyr_deref_type_ptr_as_array;
}

static bool both_const(const pyr_deref_instr *a, const pyr_deref_instr *b)
{
  return pyr_src_is_const(a->arr.index) && pyr_src_is_const(b->arr.index);
}

// One position of two chains: clears the containment bits the pair rules
// out; false when the two select different constant elements or members.
// In line: the comparisons of copy propagation run it for every entry.
[[gnu::always_inline]] static inline bool compare_position(pyr_deref_instr *da, pyr_deref_instr *db,
                                                           uint32_t *bits)
{
  // A wildcard covers a single element but not the other way round: for x[*] against x[3], the bit
  // saying that b contains a is cleared and the other stays.
  bool wa = da->deref_type == pyr_deref_type_array_wildcard;
  bool wb = db->deref_type == pyr_deref_type_array_wildcard;
  if (wa && !wb) {
    *bits &= ~uint32_t(pyr_derefs_b_contains_a_bit);
  } else if (!wa && wb) {
    *bits &= ~uint32_t(pyr_derefs_a_contains_b_bit);
  } else if (wa && wb) {
    // Same elements.
  } else if (da->deref_type == pyr_deref_type_array && db->deref_type == pyr_deref_type_array) {
    // Constants decide the matter: 2 against 3 is disjoint, 2 against 2 leaves the bits as they
    // are.
    if (both_const(da, db))
      return pyr_src_as_uint(da->arr.index) == pyr_src_as_uint(db->arr.index);
    // The same SSA value is the same index. Two different values may or may not be equal at run
    // time, so containment is dropped but the result is not disjoint.
    if (da->arr.index.def != db->arr.index.def)
      *bits &= ~uint32_t(pyr_derefs_a_contains_b_bit | pyr_derefs_b_contains_a_bit);
  } else if (da->deref_type == pyr_deref_type_struct && db->deref_type == pyr_deref_type_struct) {
    return da->strct.index == db->strct.index;
  }
  return true;
}

// The positions after the shared root.
static uint32_t compare_rest(pyr_deref_instr **a, pyr_deref_instr **b)
{
  // Instructions shared by both chains give the same address whatever they are, so a cast in this
  // common part does no harm.
  while (*a && *a == *b) {
    a++;
    b++;
  }
  for (pyr_deref_instr **p = a; *p; p++)
    if (breaks_chain(*p))
      return pyr_derefs_may_alias_bit;
  for (pyr_deref_instr **p = b; *p; p++)
    if (breaks_chain(*p))
      return pyr_derefs_may_alias_bit;
  // Chain a ends here. If b goes on, a contains b: 2 for may alias plus 4 gives 6. If b ends as
  // well, both name the same place and all four bits are set, 15.
  if (!*a)
    return *b ? 6 : 15;

  // Starts from may alias plus both containment bits, 2 + 4 + 8. Positions can clear containment
  // bits or prove the chains disjoint, but not add bits.
  uint32_t result = 14;
  for (; *a && *b; a++, b++)
    if (!compare_position(*a, *b, &result))
      return 0;
  // With entries left over, a is the deeper chain and cannot contain b; from 14 that leaves 10.
  if (*a) {
    result &= ~pyr_derefs_a_contains_b_bit;
    return result;
  }
  if (*b)
    result &= ~pyr_derefs_b_contains_a_bit;
  // Two chains that contain each other are equal.
  if ((result & 12) == 12)
    result |= pyr_derefs_equal_bit;
  return result;
}

// The same storage buffer: only the array levels above the block's member
// can prove two chains apart.
static uint32_t compare_same_ssbo(pyr_deref_instr **a, pyr_deref_instr **b, bool restrict_)
{
  // Starts after the root, which is the same variable on both sides.
  unsigned pos = 1;
  uint32_t bits = 12;
  for (; a[pos] && b[pos]; pos++) {
    pyr_deref_instr *da = a[pos], *db = b[pos];
    // A member on either side stops the comparison, even where both chains share the instruction.
    if (da->deref_type == pyr_deref_type_struct || db->deref_type == pyr_deref_type_struct)
      return pyr_derefs_may_alias_bit;
    if (da == db)
      continue;
    if (breaks_chain(da) || breaks_chain(db))
      return pyr_derefs_may_alias_bit;
    // Different elements of a block array can be bound to overlapping memory, so different
    // constants prove the chains apart just under restrict.
    if (!compare_position(da, db, &bits))
      return restrict_ ? 0u : uint32_t(pyr_derefs_may_alias_bit);
  }
  // Both chains ended with nothing ruled out, so the call sees two empty rests and returns 15.
  if (!a[pos] && !b[pos] && bits == 12)
    return compare_rest(a + pos, b + pos);
  return pyr_derefs_may_alias_bit;
}

uint32_t pyr_compare_deref_paths(pyr_deref_path *a_path, pyr_deref_path *b_path)
{
  pyr_deref_instr **a = a_path->path, **b = b_path->path;
  pyr_deref_instr *ra = a[0], *rb = b[0];
  const uint32_t ptr_modes = pyr_var_mem_ssbo | pyr_var_mem_global;
  // Disjoint modes cannot overlap, with one exception: storage buffers and global pointers may
  // reach the same memory, so a mix of the two goes on to the checks below.
  if (!(ra->modes & rb->modes) && !((ra->modes & ptr_modes) && (rb->modes & ptr_modes)))
    return 0;
  if (ra->deref_type != rb->deref_type)
    return pyr_derefs_may_alias_bit;
  if (ra->deref_type == pyr_deref_type_cast) {
    // Two separate casts may hold any two addresses, so nothing beyond may alias can be said.
    if (ra != rb)
      return pyr_derefs_may_alias_bit;
    return compare_rest(a + 1, b + 1);
  }
  pyr_variable *va = ra->var, *vb = rb->var;
  switch (va->data.mode) {
  case pyr_var_mem_shared:
    // Shared interface blocks may be laid over the same memory, so two different variables are
    // disjoint just when neither is a block.
    if (va != vb)
      return is_interface_var(va) || is_interface_var(vb) ? uint32_t(pyr_derefs_may_alias_bit) : 0u;
    break;
  case pyr_var_mem_ssbo: {
    // Restrict on one of the two variables is enough to tell different buffers apart.
    bool restrict_ = (va->data.access & ACCESS_RESTRICT) || (vb->data.access & ACCESS_RESTRICT);
    if (va != vb)
      return restrict_ ? 0u : uint32_t(pyr_derefs_may_alias_bit);
    return compare_same_ssbo(a, b, restrict_);
  }
  default:
    if (va != vb)
      return 0;
    break;
  }
  return compare_rest(a + 1, b + 1);
}

uint32_t pyr_compare_derefs(pyr_deref_instr *a, pyr_deref_instr *b)
{
  if (a == b)
    return 15;
  pyr_deref_path pa, pb;
  // Without a memory context, long paths are plain heap allocations, so both paths must be
  // finished before returning.
  pyr_deref_path_init(&pa, a, nullptr);
  pyr_deref_path_init(&pb, b, nullptr);
  uint32_t r = pyr_compare_deref_paths(&pa, &pb);
  pyr_deref_path_finish(&pa);
  pyr_deref_path_finish(&pb);
  return r;
}

// For callers that compare the same derefs repeatedly: the paths stay cached in a and b and are
// not finished here.
uint32_t pyr_compare_derefs_and_paths(void *mem_ctx, pyr_deref_and_path *a, pyr_deref_and_path *b)
{
  if (a->instr == b->instr)
    return 15;
  return pyr_compare_deref_paths(pyr_get_deref_path(mem_ctx, a), pyr_get_deref_path(mem_ctx, b));
}

// ---------------------------------------------------------------------------
// Queries

bool pyr_deref_instr_has_indirect(pyr_deref_instr *instr)
{
  // A cast counts as indirect because its address may come from anywhere. Struct members and
  // wildcards do not count. The walk ends with false at the variable.
  for (pyr_deref_instr *d = instr; d;) {
    if (d->deref_type == pyr_deref_type_var)
      return false;
    if (d->deref_type == pyr_deref_type_cast)
      return true;
    if ((d->deref_type == pyr_deref_type_array || d->deref_type == pyr_deref_type_ptr_as_array) &&
        !pyr_src_is_const(d->arr.index))
      return true;
    d = pyr_deref_instr_parent(d);
  }
  return false;
}

// True is a proof, false just means not proven. Index 4 into an array of length 4 is out of
// bounds, as is a negative constant, which reads as a large unsigned number. Variable indexes and
// ptr_as_array steps are not judged.
bool pyr_deref_instr_is_known_out_of_bounds(pyr_deref_instr *instr)
{
  for (pyr_deref_instr *d = instr; d && d->deref_type != pyr_deref_type_var;) {
    pyr_deref_instr *parent = pyr_deref_instr_parent(d);
    if (!parent)
      break;
    if (d->deref_type == pyr_deref_type_array && pyr_src_is_const(d->arr.index) &&
        glsl_type_is_array_or_matrix(parent->type) &&
        pyr_src_as_uint(d->arr.index) >= glsl_get_length(parent->type))
      return true;
    d = parent;
  }
  return false;
}

bool pyr_deref_instr_has_complex_use(pyr_deref_instr *instr, uint32_t options)
{
  pyr_foreach_use_including_if(use, &instr->def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user)
      return true;
    if (user->type == pyr_instr_type_deref) {
      pyr_deref_instr *child = pyr_instr_as_deref(user);
      // The value is used as something other than the parent, such as an index, so the address
      // leaves the chain.
      if (use != &child->parent)
        return true;
      if (child->deref_type != pyr_deref_type_array &&
          child->deref_type != pyr_deref_type_array_wildcard &&
          child->deref_type != pyr_deref_type_struct)
        return true;
      // A child is as simple as its own uses, so the whole tree below this deref is searched.
      if (pyr_deref_instr_has_complex_use(child, options))
        return true;
      continue;
    }
    if (user->type != pyr_instr_type_intrinsic)
      return true;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(user);
    // Position of the use among the intrinsic's sources, which tells an address from data.
    unsigned n = unsigned(use - intr->src);
    switch (intr->intrinsic) {
    case pyr_intrinsic_load_deref:
    case pyr_intrinsic_load_deref_transpose_amd:
    case pyr_intrinsic_copy_deref:
      continue;
    case pyr_intrinsic_store_deref:
      // Writing through the deref is simple; storing the deref's value as data lets the address
      // escape.
      if (n == 0)
        continue;
      return true;
    case pyr_intrinsic_deref_atomic:
    case pyr_intrinsic_deref_atomic_swap:
      if (n == 0 && (options & pyr_deref_instr_has_complex_use_allow_atomics))
        continue;
      return true;
    case pyr_intrinsic_memcpy_deref:
      if (n == 0 && (options & pyr_deref_instr_has_complex_use_allow_memcpy_dst))
        continue;
      if (n == 1 && (options & pyr_deref_instr_has_complex_use_allow_memcpy_src))
        continue;
      return true;
    default:
      return true;
    }
  }
  return false;
}

static unsigned scalar_bytes(const glsl_type *t)
{
  // Booleans are counted as 32 bits wide in memory rather than by their own bit size.
  if (glsl_type_is_boolean(t))
    return 4;
  return glsl_get_bit_size(t) / 8;
}

unsigned pyr_deref_instr_array_stride(pyr_deref_instr *instr)
{
  switch (instr->deref_type) {
  case pyr_deref_type_array:
  case pyr_deref_type_array_wildcard: {
    pyr_deref_instr *parent = pyr_deref_instr_parent(instr);
    if (!parent)
      return 0;
    const glsl_type *pt = parent->type;
    // In a row-major matrix, neighbouring columns are one scalar apart, and the explicit stride
    // separates rows. A vector without a stride is tightly packed, so its components are a scalar
    // apart too.
    if ((glsl_type_is_matrix(pt) && glsl_matrix_type_is_row_major(pt)) ||
        (glsl_type_is_vector(pt) && glsl_get_explicit_stride(pt) == 0))
      return scalar_bytes(pt);
    return glsl_get_explicit_stride(pt);
  }
  case pyr_deref_type_ptr_as_array: {
    pyr_deref_instr *parent = pyr_deref_instr_parent(instr);
    // A ptr_as_array repeats the step of what it is based on, so the search goes up to the array
    // or cast that defines one. A variable or struct member gives 0.
    return parent ? pyr_deref_instr_array_stride(parent) : 0;
  }
  case pyr_deref_type_cast:
    return instr->cast.ptr_stride;
  default:
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Offsets

static unsigned align_up(unsigned v, unsigned a) { return a ? (v + a - 1) / a * a : v; }

// Rounds the size up so that the next element is aligned too: size 12 with alignment 16 gives a
// stride of 16.
static unsigned type_stride(const glsl_type *t, glsl_type_size_align_cb size_align)
{
  unsigned size, align;
  size_align(t, &size, &align);
  return align_up(size, align);
}

// Lays out the members up to the one asked for. With a 4-byte member followed by one of size 8 and
// alignment 8, index 1 gives 4 rounded up to 8.
static unsigned struct_member_offset(const glsl_type *t, unsigned index,
                                     glsl_type_size_align_cb size_align)
{
  unsigned offset = 0;
  for (unsigned i = 0; i <= index; i++) {
    unsigned size, align;
    size_align(glsl_get_struct_field(t, i), &size, &align);
    offset = align_up(offset, align);
    if (i == index)
      break;
    offset += size;
  }
  return offset;
}

// Array indexes on the path must be constant. The root is skipped, and casts and wildcards add
// nothing, so the result is relative to the root.
int32_t pyr_deref_instr_get_const_offset(pyr_deref_instr *deref, glsl_type_size_align_cb size_align)
{
  pyr_deref_path path;
  pyr_deref_path_init(&path, deref, nullptr);
  int64_t offset = 0;
  for (pyr_deref_instr **p = path.path + 1; *p; p++) {
    pyr_deref_instr *d = *p;
    switch (d->deref_type) {
    case pyr_deref_type_array:
    case pyr_deref_type_ptr_as_array:
      offset += int64_t(pyr_src_as_uint(d->arr.index)) * type_stride(d->type, size_align);
      break;
    case pyr_deref_type_struct:
      offset += struct_member_offset(pyr_deref_instr_parent(d)->type, d->strct.index, size_align);
      break;
    default:
      break;
    }
  }
  pyr_deref_path_finish(&path);
  // Cutting to 32 bits also settles negative 32-bit indexes: -1 reads as 4294967295, times 4 is
  // 17179869180, and the low 32 bits are -4.
  return int32_t(offset);
}

// Emits the same sum as instructions at the builder's cursor, in the pointer's bit size. Indexes
// may vary here, so their values must be available at that point.
pyr_def *pyr_build_deref_offset(pyr_builder *b, pyr_deref_instr *deref,
                                glsl_type_size_align_cb size_align)
{
  pyr_deref_path path;
  pyr_deref_path_init(&path, deref, nullptr);
  unsigned bits = deref->def.bit_size;
  pyr_def *offset = pyr_imm_intN_t(b, 0, bits);
  for (pyr_deref_instr **p = path.path + 1; *p; p++) {
    pyr_deref_instr *d = *p;
    switch (d->deref_type) {
    case pyr_deref_type_array:
    case pyr_deref_type_ptr_as_array: {
      pyr_def *index = d->arr.index.def;
      // A signed conversion keeps a negative index negative when it is widened.
      if (index->bit_size != bits)
        index = pyr_type_convert(b, index, pyr_type_int, pyr_alu_type(pyr_type_int | bits), pyr_rounding_mode_undef);
      offset = pyr_iadd(b, offset, pyr_amul_imm(b, index, type_stride(d->type, size_align)));
      break;
    }
    case pyr_deref_type_struct: {
      uint64_t off = struct_member_offset(pyr_deref_instr_parent(d)->type, d->strct.index,
                                          size_align);
      // Cuts the offset to the pointer width. The 64-bit case is separate because shifting a
      // 64-bit value by 64 is undefined.
      off &= bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
      if (off)
        offset = pyr_iadd(b, offset, pyr_imm_intN_t(b, off, bits));
      break;
    }
    default:
      break;
    }
  }
  pyr_deref_path_finish(&path);
  return offset;
}

// ---------------------------------------------------------------------------
// Clean-up

bool pyr_deref_instr_remove_if_unused(pyr_deref_instr *instr)
{
  if (!instr || !pyr_def_is_unused(&instr->def))
    return false;
  for (pyr_deref_instr *d = instr; d;) {
    if (!pyr_def_is_unused(&d->def))
      break;
    // The parent has to be read before the removal. Removing the child drops a use of the parent,
    // which may then be unused in turn, so the walk goes on upwards until a deref is still in use.
    pyr_deref_instr *parent = pyr_deref_instr_parent(d);
    bool is_var = d->deref_type == pyr_deref_type_var;
    pyr_instr_remove_v(&d->instr);
    if (is_var)
      break;
    d = parent;
  }
  return true;
}

bool pyr_remove_dead_derefs_impl(pyr_function_impl *impl)
{
  bool progress = false;
  pyr_foreach_block(block, impl) {
    // Removal spreads to parents, which come before the current instruction, so the next
    // instruction saved by the loop stays valid.
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type == pyr_instr_type_deref &&
          pyr_deref_instr_remove_if_unused(pyr_instr_as_deref(instr)))
        progress = true;
    }
  }
  return pyr_progress(progress, impl, 0x83);
}

bool pyr_remove_dead_derefs(pyr_shader *shader)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader)
      progress |= pyr_remove_dead_derefs_impl(impl);
  return progress;
}

// Parents are visited before their children, so a corrected mode travels down a whole chain in one
// pass.
bool pyr_fixup_deref_modes(pyr_shader *shader)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    bool progress = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_deref)
          continue;
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        uint32_t modes = d->modes;
        if (d->deref_type == pyr_deref_type_var) {
          modes = uint32_t(d->var->data.mode);
        } else if (pyr_deref_instr *parent = pyr_src_as_deref(d->parent)) {
          // True when exactly one mode bit is set: 4 & 3 is 0, but 6 & 5 is 4. A parent with
          // several modes tells less than the child may know, so the child keeps its own.
          if (parent->modes && !(parent->modes & (parent->modes - 1)))
            modes = parent->modes;
        }
        if (modes != d->modes) {
          d->modes = modes;
          progress = true;
        }
      }
    }
    any |= pyr_progress(progress, impl, 0xA7);
  }
  return any;
}

// To be called after the type of instr has changed; the new type is carried down through the
// children. A cast states its own type, so the change stops there.
void pyr_deref_instr_fixup_child_types(pyr_deref_instr *instr)
{
  pyr_foreach_use_including_if(use, &instr->def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user || user->type != pyr_instr_type_deref)
      continue;
    pyr_deref_instr *child = pyr_instr_as_deref(user);
    if (use != &child->parent)
      continue;
    switch (child->deref_type) {
    case pyr_deref_type_array:
    case pyr_deref_type_array_wildcard:
      child->type = glsl_get_array_element(instr->type);
      break;
    case pyr_deref_type_ptr_as_array:
      child->type = instr->type;
      break;
    case pyr_deref_type_struct:
      child->type = glsl_get_struct_field(instr->type, child->strct.index);
      break;
    default:
      continue; // casts keep their type
    }
    pyr_deref_instr_fixup_child_types(child);
  }
}

// ---------------------------------------------------------------------------
// Rematerialization

static pyr_deref_instr *rematerialize_deref_in_block(pyr_deref_instr *deref, pyr_block *block,
                                                     pyr_cursor cursor)
{
  // A deref already in the block is used as it stands, which also ends the recursion up the chain.
  if (deref->instr.block == block)
    return deref;
  pyr_shader *shader = pyr_impl_shader(block->impl);
  pyr_deref_instr *copy = pyr_instr_as_deref(pyr_instr_clone(shader, &deref->instr));

  if (deref->deref_type != pyr_deref_type_var) {
    if (pyr_deref_instr *parent = pyr_src_as_deref(deref->parent)) {
      // The parent's copy is made and inserted first, so it comes before the child at the same
      // cursor. Indexes are not copied; the new deref reads the same index values as the old one.
      pyr_deref_instr *np = rematerialize_deref_in_block(parent, block, cursor);
      pyr_src_rewrite(&copy->parent, &np->def);
    }
  }
  pyr_instr_insert(cursor, &copy->instr);
  return copy;
}

bool pyr_rematerialize_deref_in_use_blocks(pyr_deref_instr *instr)
{
  if (pyr_deref_instr_remove_if_unused(instr))
    return true;
  bool progress = false;
  pyr_foreach_use_including_if_safe(use, &instr->def) {
    pyr_block *block;
    pyr_cursor cursor;
    if (struct pyr_if *nif = pyr_src_parent_if(use)) {
      // The condition is read at the end of the block before the if, so the copy goes there.
      block = pyr_cf_node_as_block(pyr_cf_node_prev(&nif->cf_node));
      cursor = pyr_after_block(block);
    } else {
      pyr_instr *user = pyr_src_parent_instr(use);
      if (user->type == pyr_instr_type_phi) {
        // A phi reads its source on the edge from the predecessor, so the copy belongs at the end
        // of that block and before its jump. The phi source is recovered from the address of the
        // src inside it.
        pyr_phi_src *ps = (pyr_phi_src *)((char *)use - offsetof(pyr_phi_src, src));
        block = ps->pred;
        pyr_jump_instr *jump = pyr_block_last_jump(block);
        cursor = jump ? pyr_before_instr(&jump->instr) : pyr_after_block(block);
      } else {
        block = user->block;
        cursor = pyr_before_instr(user);
      }
    }
    pyr_deref_instr *r = rematerialize_deref_in_block(instr, block, cursor);
    // Getting the same deref back means that the use was already in its block, and nothing
    // changes.
    if (r != instr) {
      if (pyr_src_is_if(use))
        pyr_if_rewrite_condition(pyr_src_parent_if(use), &r->def);
      else
        pyr_src_rewrite(use, &r->def);
      progress = true;
    }
  }
  // Once its uses have moved to copies, the original goes away, along with parents that this
  // leaves unused.
  pyr_deref_instr_remove_if_unused(instr);
  return progress;
}

bool pyr_rematerialize_derefs_in_use_blocks_impl(pyr_function_impl *impl)
{
  bool progress = false;
  pyr_foreach_block(block, impl) {
    // The current deref may be removed in the body, so the next instruction has to be saved first.
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type == pyr_instr_type_deref)
        progress |= pyr_rematerialize_deref_in_use_blocks(pyr_instr_as_deref(instr));
    }
  }
  return progress;
}
