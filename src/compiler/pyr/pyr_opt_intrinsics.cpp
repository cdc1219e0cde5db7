// Local rewrites around intrinsics: exclusive scans combined again with their
// input, atomics that amount to an exchange, a store or a load, selects
// between two shuffles of one value, front-face selects, quad-operation trees
// that are quad votes, sample-mask tests and inverse-ballot complements.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_census.h"
#include "compiler/pyr/pyr_instr_set.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/format/u_format.h"

namespace {

// State the rules share while one function is walked: the builder they insert with, the option
// switches, and two facts about the current position. The main loop resets the position facts for
// each block, so a rule may rely on them only for the block being walked.
struct walk {
  pyr_builder b;
  const pyr_compiler_options *options;
  pyr_instr **next; // the walk's next instruction, kept valid over removals
  // Set once a demote or terminate has been met earlier in the current block. The rules that
  // rebuild a shuffle or quad operation at the position of its ALU user check it, because that
  // could carry the operation past the discard, where fewer invocations may be active.
  bool block_has_discard;
};

// Stands in for a shader without options. All its switches are zero, so the option-gated rules
// stay off while scans, shuffle selects, inverse ballots and the exchange rewrite still run.
const pyr_compiler_options no_options = {};

void remove_instr(walk &w, pyr_instr *instr)
{
  // A rule may remove an instruction other than the one being visited, such as the add right
  // behind a scan. If that is the saved successor, the walk has to step past it first or it would
  // continue from an unlinked instruction.
  if (*w.next == instr)
    *w.next = pyr_instr_next(instr);
  pyr_instr_remove_v(instr);
}

pyr_alu_instr *alu_of(pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  return instr->type == pyr_instr_type_alu ? pyr_instr_as_alu(instr) : nullptr;
}

pyr_intrinsic_instr *intrinsic_of(pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  return instr->type == pyr_instr_type_intrinsic ? pyr_instr_as_intrinsic(instr) : nullptr;
}

// --- scans -----------------------------------------------------------------

bool opt_exclusive_scan(walk &w, pyr_intrinsic_instr *scan)
{
  const pyr_op op = pyr_op(pyr_intrinsic_get(scan, PYR_INTRINSIC_REDUCTION_OP));
  // An unused scan must stop here: with no uses the check loop below would pass without testing
  // anything, and a new scan would be built for nobody.
  if (scan->def.num_components != 1 || op == pyr_op_fmax || op == pyr_op_fmin || pyr_def_is_unused(&scan->def))
    return false;
  const bool is_float = pyr_alu_type_get_base_type(pyr_op_infos[op].output_type) == pyr_type_float;
  const pyr_scalar x = pyr_scalar_chase_movs({scan->src[0].def, 0});
  // Checks all uses before changing anything, so one unsuitable use leaves the scan as it was.
  // Each user must combine the scan with the scan's own input by the same opcode. With inputs 1,
  // 2, 5 and iadd, the third invocation's exclusive result is 3, and 3 + 5 = 8 is its inclusive
  // result.
  pyr_foreach_use_including_if(use, &scan->def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    // A null parent means the use is an if condition, which cannot be folded.
    if (!user || user->type != pyr_instr_type_alu)
      return false;
    pyr_alu_instr *alu = pyr_instr_as_alu(user);
    if (alu->op != op || alu->def.num_components != 1)
      return false;
    // The inclusive scan may round in a different order from a separate final operation, so exact
    // float users block the rewrite.
    if (is_float && (alu->fp_math_ctrl & pyr_fp_exact))
      return false;
    // The use is the first member of its ALU source, so pointer subtraction gives the operand
    // number, 0 or 1, and 1 - i is the other side.
    unsigned i = unsigned((pyr_alu_src *)use - alu->src);
    pyr_scalar other = pyr_scalar_chase_movs({alu->src[1 - i].src.def, alu->src[1 - i].swizzle[0]});
    // This also rejects an ALU that has the scan on both sides, since its other operand is the
    // scan and not x. The rewrite loop below therefore meets each user once and can remove it.
    if (other.def != x.def || other.comp != x.comp)
      return false;
  }
  // Building at the scan's own position makes the new value dominate all former users.
  w.b.cursor = pyr_before_instr(&scan->instr);
  pyr_def *inclusive = _pyr_build_inclusive_scan(&w.b, scan->src[0].def, {.reduction_op = op});
  // The safe iterator is needed because removing the user unlinks the use being visited.
  pyr_foreach_use_including_if_safe(use, &scan->def) {
    pyr_alu_instr *alu = pyr_instr_as_alu(pyr_src_parent_instr(use));
    pyr_def_rewrite_uses(&alu->def, inclusive);
    remove_instr(w, &alu->instr);
  }
  remove_instr(w, &scan->instr);
  return true;
}

// --- atomics ---------------------------------------------------------------

int atomic_data_src(pyr_intrinsic_op op)
{
  // Gives the position of the data operand, or -1 for an intrinsic that is not a handled atomic;
  // the dispatcher uses that -1 as its test. The sources ahead of the data are the ones that
  // locate the memory.
  switch (op) {
  case pyr_intrinsic_global_atomic:
  case pyr_intrinsic_global_atomic_amd:
  case pyr_intrinsic_deref_atomic:
  case pyr_intrinsic_shared_atomic: return 1;
  case pyr_intrinsic_ssbo_atomic: return 2;
  case pyr_intrinsic_image_atomic:
  case pyr_intrinsic_image_deref_atomic:
  case pyr_intrinsic_image_heap_atomic:
  case pyr_intrinsic_bindless_image_atomic: return 3;
  default: return -1;
  }
}

// Relies on the image forms being the ones with data at source 3. A new non-image atomic with its
// data there would be taken for an image.
bool is_image_atomic(pyr_intrinsic_op op) { return atomic_data_src(op) == 3; }

// A constant component, read as a signed integer of the atomic's bit size.
bool chase_const(pyr_def *data, int64_t *value)
{
  // Looks through moves, so a copied constant still counts. On failure the output is left
  // untouched.
  pyr_scalar s = pyr_scalar_chase_movs({data, 0});
  pyr_instr *instr = pyr_def_instr(s.def);
  if (instr->type != pyr_instr_type_load_const)
    return false;
  *value = pyr_const_value_as_int(pyr_instr_as_load_const(instr)->value[s.comp], s.def->bit_size);
  return true;
}

// Signed views of the extreme values of a bit size.
int64_t int_min(unsigned bits) { return bits >= 64 ? INT64_MIN : -(int64_t(1) << (bits - 1)); }
// For 8 bits this is (1 << 7) - 1 = 127. A width of 64 is handled apart because the shift and
// subtraction would overflow the signed type.
int64_t int_max(unsigned bits) { return bits >= 64 ? INT64_MAX : (int64_t(1) << (bits - 1)) - 1; }

// The data making the result independent of memory, or of the operand.
bool absorbs(pyr_atomic_op op, int64_t v, unsigned bits)
{
  // With such data the atomic writes one fixed value whatever memory held: umin with 0 leaves 0.
  // All ones reads as -1 here, so -1 is the unsigned maximum at each width; 16-bit 0xffff is one
  // case.
  switch (op) {
  case pyr_atomic_op_imin: return v == int_min(bits);
  case pyr_atomic_op_umin: return v == 0;
  case pyr_atomic_op_imax: return v == int_max(bits);
  case pyr_atomic_op_umax: return v == -1;
  case pyr_atomic_op_iand: return v == 0;
  case pyr_atomic_op_ior: return v == -1;
  default: return false;
  }
}
bool is_identity(pyr_atomic_op op, int64_t v, unsigned bits)
{
  // With such data memory keeps its value and the atomic only reads: x & ~0 is x, and umin with
  // all ones is x. An exchange has no identity and falls to the default.
  switch (op) {
  case pyr_atomic_op_iadd:
  case pyr_atomic_op_isub:
  case pyr_atomic_op_umax:
  case pyr_atomic_op_ior:
  case pyr_atomic_op_ixor: return v == 0;
  case pyr_atomic_op_imin: return v == int_max(bits);
  case pyr_atomic_op_umin: return v == -1;
  case pyr_atomic_op_imax: return v == int_min(bits);
  case pyr_atomic_op_iand: return v == -1;
  default: return false;
  }
}

struct memory_form {
  pyr_intrinsic_op store, load;
};
// The default covers the bindless image atomic, so the caller must pass only intrinsics for which
// atomic_data_src gives an index. Another one would silently get the bindless forms.
memory_form memory_form_of(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_global_atomic: return {pyr_intrinsic_store_global, pyr_intrinsic_load_global};
  case pyr_intrinsic_global_atomic_amd: return {pyr_intrinsic_store_global_amd, pyr_intrinsic_load_global_amd};
  case pyr_intrinsic_shared_atomic: return {pyr_intrinsic_store_shared, pyr_intrinsic_load_shared};
  case pyr_intrinsic_ssbo_atomic: return {pyr_intrinsic_store_ssbo, pyr_intrinsic_load_ssbo};
  case pyr_intrinsic_deref_atomic: return {pyr_intrinsic_store_deref, pyr_intrinsic_load_deref};
  case pyr_intrinsic_image_atomic: return {pyr_intrinsic_image_store, pyr_intrinsic_image_load};
  case pyr_intrinsic_image_deref_atomic: return {pyr_intrinsic_image_deref_store, pyr_intrinsic_image_deref_load};
  case pyr_intrinsic_image_heap_atomic: return {pyr_intrinsic_image_heap_store, pyr_intrinsic_image_heap_load};
  default: return {pyr_intrinsic_bindless_image_store, pyr_intrinsic_bindless_image_load};
  }
}

// The access of the plain access: the atomic's own with the atomic bit, and
// coherent unless it reaches only shared memory.
uint32_t plain_access(pyr_intrinsic_instr *atomic)
{
  uint32_t access = pyr_intrinsic_instr_has(atomic, PYR_INTRINSIC_ACCESS)
                        ? uint32_t(pyr_intrinsic_get(atomic, PYR_INTRINSIC_ACCESS))
                        : 0;
  access |= ACCESS_ATOMIC;
  bool shared_only = atomic->intrinsic == pyr_intrinsic_shared_atomic;
  if (atomic->intrinsic == pyr_intrinsic_deref_atomic) {
    pyr_instr *d = pyr_def_instr(atomic->src[0].def);
    // The modes must equal shared exactly. A deref that may also reach other memory, or an address
    // that is not a deref instruction, gets the coherent bit.
    shared_only = d->type == pyr_instr_type_deref && pyr_instr_as_deref(d)->modes == pyr_var_mem_shared;
  }
  if (!shared_only)
    access |= ACCESS_COHERENT;
  return access;
}

bool format_allows_plain_access(pyr_intrinsic_instr *atomic)
{
  // The typed image access takes its value type from the format, so an atomic that carries a
  // format index needs a known one. Atomics without that index pass.
  return !pyr_intrinsic_instr_has(atomic, PYR_INTRINSIC_FORMAT) ||
         pyr_intrinsic_get(atomic, PYR_INTRINSIC_FORMAT) != PIPE_FORMAT_NONE;
}

uint32_t image_value_type(pyr_intrinsic_instr *atomic, unsigned bits)
{
  auto format = pipe_format(pyr_intrinsic_get(atomic, PYR_INTRINSIC_FORMAT));
  // Formats that are neither pure signed nor pure unsigned count as float. The base is then joined
  // with the width, so a pure unsigned format at 32 bits gives the 32-bit unsigned type.
  pyr_alu_type base = util_format_is_pure_sint(format)   ? pyr_type_int
                      : util_format_is_pure_uint(format) ? pyr_type_uint
                                                         : pyr_type_float;
  return base | bits;
}

// The store (data given) or the one-component load (data null) that does
// the atomic's memory access.
pyr_def *build_plain_access(pyr_builder *b, pyr_intrinsic_instr *atomic, pyr_def *data)
{
  const memory_form form = memory_form_of(atomic->intrinsic);
  const pyr_intrinsic_op op = data ? form.store : form.load;
  const unsigned bits = atomic->def.bit_size;
  uint32_t idx[PYR_INTRINSIC_MAX_CONST_INDEX] = {};
  // Skips indices the chosen intrinsic lacks, which lets one list of assignments serve all the
  // store and load forms.
  auto set = [&](pyr_intrinsic_index_flag kind, uint64_t v) {
    if (pyr_intrinsic_has_index(op, kind))
      pyr_intrinsic_set_index(op, idx, kind, v);
  };
  for (pyr_intrinsic_index_flag kind : {PYR_INTRINSIC_BASE, PYR_INTRINSIC_OFFSET_SHIFT, PYR_INTRINSIC_RANGE_BASE,
                                        PYR_INTRINSIC_IMAGE_DIM, PYR_INTRINSIC_IMAGE_ARRAY, PYR_INTRINSIC_FORMAT})
    if (pyr_intrinsic_instr_has(atomic, kind))
      set(kind, pyr_intrinsic_get(atomic, kind));
  set(PYR_INTRINSIC_ACCESS, plain_access(atomic));
  set(PYR_INTRINSIC_ALIGN_MUL, bits / 8);
  if (data)
    set(PYR_INTRINSIC_WRITE_MASK, pyr_component_mask(data->num_components));
  // A store describes the type of its data source, a load that of its result.
  if (is_image_atomic(atomic->intrinsic))
    set(data ? PYR_INTRINSIC_SRC_TYPE : PYR_INTRINSIC_DEST_TYPE, image_value_type(atomic, bits));

  pyr_def *srcs[PYR_INTRINSIC_MAX_SRCS] = {};
  unsigned n = 0;
  pyr_src *s = atomic->src;
  // The operand order depends on the form: global, shared and SSBO stores take the data first,
  // deref stores take it after the deref, and image stores after the three leading sources. Loads
  // use the same order without the data.
  switch (atomic->intrinsic) {
  case pyr_intrinsic_global_atomic:
  case pyr_intrinsic_shared_atomic:
    if (data)
      srcs[n++] = data;
    srcs[n++] = s[0].def;
    break;
  case pyr_intrinsic_global_atomic_amd:
    if (data)
      srcs[n++] = data;
    // Source 1 of this atomic is its data, so the address operands are sources 0 and 2.
    srcs[n++] = s[0].def;
    srcs[n++] = s[2].def;
    break;
  case pyr_intrinsic_ssbo_atomic:
    if (data)
      srcs[n++] = data;
    srcs[n++] = s[0].def;
    srcs[n++] = s[1].def;
    break;
  case pyr_intrinsic_deref_atomic:
    srcs[n++] = s[0].def;
    if (data)
      srcs[n++] = data;
    break;
  default:
    srcs[n++] = s[0].def;
    srcs[n++] = s[1].def;
    srcs[n++] = s[2].def;
    if (data)
      srcs[n++] = data;
    // The image load and store both take one more operand than the atomic supplies, filled with
    // zero.
    srcs[n++] = pyr_imm_int(b, 0);
    break;
  }
  // A store has no result, hence bit size 0. A load returns one component of the atomic's width,
  // so it can replace the atomic's result directly.
  return _pyr_build_intrinsic(b, op, data ? data->num_components : 1, data ? 0 : bits, srcs, idx);
}

bool opt_atomic(walk &w, pyr_intrinsic_instr *atomic)
{
  const int data_src = atomic_data_src(atomic->intrinsic);
  pyr_builder *b = &w.b;
  b->cursor = pyr_before_instr(&atomic->instr);
  bool progress = false;
  // Read afresh at each test because the steps below change the opcode and feed each other: an add
  // may become a subtract, an absorbing operation an exchange, and either may then end as a plain
  // access.
  auto op = [&] { return pyr_atomic_op(pyr_intrinsic_get(atomic, PYR_INTRINSIC_ATOMIC_OP)); };
  pyr_def *data = atomic->src[data_src].def;
  const unsigned bits = data->bit_size;

  if (w.options->atomic_add_neg_to_sub && op() == pyr_atomic_op_iadd) {
    pyr_scalar s = pyr_scalar_chase_movs({data, 0});
    pyr_alu_instr *neg = alu_of(s.def);
    // Adding -x is subtracting x. The data may reach the negation through moves, so the component
    // found there is mapped through the negation's swizzle, and a channel is extracted only if the
    // operand is not already that scalar.
    if (neg && neg->op == pyr_op_ineg) {
      pyr_def *x = neg->src[0].src.def;
      unsigned c = neg->src[0].swizzle[s.comp];
      pyr_def *operand = x->num_components == 1 && c == 0 ? x : pyr_channel(b, x, c);
      pyr_src_rewrite(&atomic->src[data_src], operand);
      pyr_intrinsic_set(atomic, PYR_INTRINSIC_ATOMIC_OP, pyr_atomic_op_isub);
      // The constant tests below must see the new operand. An add of ineg(0) becomes a subtract of
      // 0, which then counts as an identity.
      data = operand;
      progress = true;
    }
  }
  int64_t value = 0;
  const bool is_const = chase_const(data, &value);
  // The value written no longer depends on memory, and an exchange returns the old value just as
  // the original did, so this holds even when the result is used.
  if (is_const && absorbs(op(), value, bits)) {
    pyr_intrinsic_set(atomic, PYR_INTRINSIC_ATOMIC_OP, pyr_atomic_op_xchg);
    progress = true;
  }
  if (!w.options->atomics_to_loads_stores || !format_allows_plain_access(atomic))
    return progress;
  // Only an exchange whose result nobody reads can become a store, because a store does not return
  // the old value. Exchanges already present in the shader qualify too, with constant data or not.
  if (op() == pyr_atomic_op_xchg && pyr_def_is_unused(&atomic->def)) {
    build_plain_access(b, atomic, data);
    remove_instr(w, &atomic->instr);
    return true;
  }
  // The old value is all such an atomic yields, so a load can supply it. An operation turned into
  // an exchange above cannot match here, as is_identity rejects exchanges.
  if (is_const && is_identity(op(), value, bits)) {
    pyr_def *load = build_plain_access(b, atomic, nullptr);
    pyr_def_rewrite_uses(&atomic->def, load);
    remove_instr(w, &atomic->instr);
    return true;
  }
  return progress;
}

// --- sample mask -----------------------------------------------------------

bool opt_sample_mask_in(walk &w, pyr_intrinsic_instr *mask)
{
  pyr_shader *shader = w.b.shader;
  pyr_function_impl *entry = nullptr;
  pyr_foreach_function(f, shader) if (f->is_entrypoint) entry = f->impl;
  if (!entry)
    return false;
  bool progress = false;
  pyr_def *helper = nullptr;
  pyr_foreach_use_including_if_safe(use, &mask->def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user || user->type != pyr_instr_type_alu)
      continue;
    pyr_alu_instr *cmp = pyr_instr_as_alu(user);
    // Accepts the mask compared with zero, on either side. An equality becomes the
    // helper-invocation flag and an inequality its complement; other uses keep reading the mask,
    // which stays in place.
    if ((cmp->op != pyr_op_ieq && cmp->op != pyr_op_ine) || cmp->def.num_components != 1)
      continue;
    unsigned i = unsigned((pyr_alu_src *)use - cmp->src);
    const pyr_alu_src &other = cmp->src[1 - i];
    const pyr_const_value *c = pyr_src_as_const_value(other.src);
    if (!c || pyr_const_value_as_uint(c[other.swizzle[0]], other.src.def->bit_size) != 0)
      continue;
    // All uses of one value lie in the same function, so if this one is outside the entry point
    // the rest are too.
    if (user->block->impl != entry)
      break;
    // Built once, on the first match, at the very top of the entry point so that it dominates each
    // comparison it replaces. A separate builder leaves the walk's cursor alone.
    if (!helper) {
      pyr_builder top = pyr_builder_create(entry);
      top.cursor = pyr_before_cf_list(&entry->body);
      helper = _pyr_build_load_helper_invocation(&top);
    }
    pyr_def *r = helper;
    if (cmp->op == pyr_op_ine) {
      w.b.cursor = pyr_before_instr(user);
      r = pyr_inot(&w.b, helper);
    }
    pyr_def_rewrite_uses(&cmp->def, r);
    // The comparison may be the walk's next instruction, so it must go through the helper that
    // moves the saved pointer.
    remove_instr(w, user);
    progress = true;
  }
  return progress;
}

// --- alu rules -------------------------------------------------------------

bool src_is_single_use_shuffle(const pyr_alu_src &src, pyr_def **value, pyr_def **index)
{
  pyr_intrinsic_instr *shuffle = intrinsic_of(src.src.def);
  // With another user the old shuffle would have to stay, and the rewrite would add a shuffle
  // rather than save one.
  if (!shuffle || shuffle->intrinsic != pyr_intrinsic_shuffle || !pyr_def_has_single_use(&shuffle->def))
    return false;
  pyr_src *use = pyr_src_from_use_link(shuffle->def.uses.next);
  if (pyr_src_is_if(use))
    return false;
  *value = shuffle->src[0].def;
  *index = shuffle->src[1].def;
  return true;
}

pyr_def *opt_shuffle_select(walk &w, pyr_alu_instr *bcsel)
{
  // Turns select(c, shuffle(x, i1), shuffle(x, i2)) into shuffle(x, select(c, i1, i2)), one
  // shuffle instead of two. This works because each invocation's own index decides which
  // invocation it reads from, and the condition is its own as well.
  if (w.block_has_discard || !pyr_alu_has_trivial_src(bcsel, 0) || !pyr_alu_has_trivial_src(bcsel, 1) ||
      !pyr_alu_has_trivial_src(bcsel, 2))
    return nullptr;
  pyr_def *x1, *i1, *x2, *i2;
  if (!src_is_single_use_shuffle(bcsel->src[1], &x1, &i1) || !src_is_single_use_shuffle(bcsel->src[2], &x2, &i2))
    return nullptr;
  // Both shuffles must sit in the select's block. The new one runs at the select, and in another
  // block a different set of invocations could be active.
  if (pyr_def_instr(bcsel->src[1].src.def)->block != bcsel->instr.block ||
      pyr_def_instr(bcsel->src[2].src.def)->block != bcsel->instr.block || x1 != x2)
    return nullptr;
  pyr_def *index = pyr_bcsel(&w.b, bcsel->src[0].src.def, i1, i2);
  return _pyr_build_shuffle(&w.b, x1, index);
}

bool is_derivative(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_ddx || op == pyr_intrinsic_ddx_coarse || op == pyr_intrinsic_ddx_fine ||
         op == pyr_intrinsic_ddy || op == pyr_intrinsic_ddy_coarse || op == pyr_intrinsic_ddy_fine;
}

// Tells whether the value's consumers read it as a float, following it through moves, vector
// builds and the value operands of selects. Float texture sources and derivatives count as float
// readers; other intrinsics and remaining instruction kinds, such as phis, end the search with
// false.
bool is_only_used_as_float_impl(pyr_def *def, unsigned depth)
{
  pyr_foreach_use_including_if(use, def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user)
      continue;
    if (user->type == pyr_instr_type_tex) {
      pyr_tex_instr *tex = pyr_instr_as_tex(user);
      // The use points at the src member inside a texture source, so the member's offset is taken
      // off before the subtraction that gives the source index.
      unsigned i = unsigned((pyr_tex_src *)((char *)use - offsetof(pyr_tex_src, src)) - tex->src);
      pyr_tex_src_type kind = tex->src[i].src_type;
      if (kind == pyr_tex_src_backend1 || kind == pyr_tex_src_backend2 ||
          pyr_alu_type_get_base_type(pyr_tex_instr_src_type(tex, i)) != pyr_type_float)
        return false;
      continue;
    }
    if (user->type == pyr_instr_type_intrinsic) {
      if (!is_derivative(pyr_instr_as_intrinsic(user)->intrinsic))
        return false;
      continue;
    }
    if (user->type != pyr_instr_type_alu)
      return false;
    pyr_alu_instr *alu = pyr_instr_as_alu(user);
    unsigned i = unsigned((pyr_alu_src *)use - alu->src);
    if (pyr_alu_type_get_base_type(pyr_op_infos[alu->op].input_types[i]) == pyr_type_float)
      continue;
    // Operand 0 of a select is its condition and does not flow into the result, so only operands 1
    // and 2 pass the value on.
    bool passes_on = alu->op == pyr_op_mov || pyr_op_is_vec(alu->op) || (alu->op == pyr_op_bcsel && i != 0);
    // At depth 8 the search gives up and answers false, which merely forgoes the rewrite.
    if (depth < 8 && passes_on && is_only_used_as_float_impl(&alu->def, depth + 1))
      continue;
    return false;
  }
  return true;
}

pyr_def *opt_front_face_select(walk &w, pyr_alu_instr *bcsel)
{
  if (!w.options->fold_front_face_select || bcsel->def.bit_size != 32)
    return nullptr;
  pyr_intrinsic_instr *face = intrinsic_of(bcsel->src[0].src.def);
  if (!face || face->intrinsic != pyr_intrinsic_load_front_face)
    return nullptr;
  // A multiplication need not keep the exact bits of denormals or NaNs, which an integer reader
  // could notice, so the result must be used as float. The two values must also be float negations
  // of each other.
  if (!is_only_used_as_float_impl(&bcsel->def, 0) ||
      !pyr_alu_srcs_negative_equal_typed(bcsel, bcsel, 1, 2, pyr_type_float))
    return nullptr;
  // Replaces select(front, a, -a) by sign * a. With a = 2.5 a front face gives 1.0 * 2.5 and a
  // back face -1.0 * 2.5 = -2.5, the value the select would have taken from operand 2.
  pyr_def *sign = _pyr_build_load_front_face_fsign(&w.b, 32);
  return pyr_fmul(&w.b, sign, pyr_ssa_for_alu_src(&w.b, bcsel, 1));
}

// The lanes a quad operation reads: bit (4 * lane + source lane).
bool quad_leaf_mask(pyr_def *def, pyr_block *block, pyr_src **value, uint16_t *mask)
{
  pyr_intrinsic_instr *q = intrinsic_of(def);
  // Only a quad operation in the root's block is a leaf; the bare value is not one.
  if (!q || q->instr.block != block)
    return false;
  switch (q->intrinsic) {
  case pyr_intrinsic_quad_broadcast: {
    const pyr_const_value *c = pyr_src_as_const_value(q->src[1]);
    if (!c)
      return false;
    unsigned bits = q->src[1].def->bit_size;
    // Limits the lane to 0..3, or to 0..1 for a one-bit index. All lanes read the same source, so
    // lane 2 gives 0x4444: bit 2 of each group of four.
    unsigned k = unsigned(pyr_const_value_as_uint(c[0], bits)) & (bits == 1 ? 1 : 3);
    *mask = uint16_t(0x1111 << k);
    break;
  }
  // Read from the low digit up: 2, 1, 8, 4 mean that lanes 0 to 3 read lanes 1, 0, 3 and 2. The
  // two constants below encode their swaps in the same way.
  case pyr_intrinsic_quad_swap_horizontal: *mask = 0x4812; break;
  case pyr_intrinsic_quad_swap_vertical: *mask = 0x2184; break;
  case pyr_intrinsic_quad_swap_diagonal: *mask = 0x1248; break;
  case pyr_intrinsic_quad_swizzle_amd: {
    // Two bits for each lane name its source. A swizzle of 0xe4 lets each lane read itself and
    // gives 0x8421.
    unsigned m = unsigned(pyr_intrinsic_get(q, PYR_INTRINSIC_SWIZZLE_MASK));
    *mask = 0;
    for (unsigned lane = 0; lane < 4; lane++)
      *mask |= uint16_t(1u << (4 * lane + ((m >> (2 * lane)) & 3)));
    break;
  }
  default: return false;
  }
  *value = &q->src[0];
  return true;
}

// An inner node of the tree: an alu of the root's opcode with two trivial
// sources.
pyr_alu_instr *tree_node(pyr_def *def, pyr_op op)
{
  pyr_alu_instr *alu = alu_of(def);
  if (!alu || alu->op != op || !pyr_alu_has_trivial_src(alu, 0) || !pyr_alu_has_trivial_src(alu, 1))
    return nullptr;
  return alu;
}

// Collects the leaves of one accepted shape into `leaves`.
bool quad_vote_leaves(pyr_alu_instr *root, pyr_def *leaves[4])
{
  const pyr_op op = root->op;
  pyr_def *l = root->src[0].src.def, *r = root->src[1].src.def;
  // Accepts the five ways to join four leaves with three ALUs of one opcode. The order in which
  // leaves are stored does not matter, because the caller only merges their masks and compares
  // their values.
  pyr_alu_instr *ln = tree_node(l, op), *rn = tree_node(r, op);
  auto kids = [](pyr_alu_instr *n, pyr_def **a, pyr_def **b) {
    *a = n->src[0].src.def;
    *b = n->src[1].src.def;
  };
  pyr_def *a, *b, *c, *d;
  // (a.b).(c.d)
  if (ln && rn) {
    kids(ln, &a, &b);
    kids(rn, &c, &d);
    leaves[0] = a, leaves[1] = b, leaves[2] = c, leaves[3] = d;
    return true;
  }
  if (ln) {
    // ((a.b).c).d and (a.(b.c)).d
    pyr_def *p, *q;
    kids(ln, &p, &q);
    // If both children are inner nodes the tree has more than four leaves. The first is opened and
    // the second stored as a leaf, which the caller then rejects because it is an ALU.
    if (pyr_alu_instr *pn = tree_node(p, op)) {
      kids(pn, &a, &b);
      leaves[0] = a, leaves[1] = b, leaves[2] = q, leaves[3] = r;
      return true;
    }
    if (pyr_alu_instr *qn = tree_node(q, op)) {
      kids(qn, &b, &c);
      leaves[0] = p, leaves[1] = b, leaves[2] = c, leaves[3] = r;
      return true;
    }
    return false;
  }
  if (rn) {
    // a.((b.c).d) and a.(b.(c.d))
    pyr_def *p, *q;
    kids(rn, &p, &q);
    if (pyr_alu_instr *pn = tree_node(p, op)) {
      kids(pn, &b, &c);
      leaves[0] = l, leaves[1] = b, leaves[2] = c, leaves[3] = q;
      return true;
    }
    if (pyr_alu_instr *qn = tree_node(q, op)) {
      kids(qn, &c, &d);
      leaves[0] = l, leaves[1] = p, leaves[2] = c, leaves[3] = d;
      return true;
    }
  }
  return false;
}

pyr_def *opt_quad_vote(walk &w, pyr_alu_instr *root)
{
  if (!w.options->fold_quad_vote || root->def.bit_size != 1 || w.block_has_discard ||
      !pyr_alu_has_trivial_src(root, 0) || !pyr_alu_has_trivial_src(root, 1))
    return nullptr;
  pyr_def *leaves[4];
  if (!quad_vote_leaves(root, leaves))
    return nullptr;
  // Gathers which lanes feed each lane's result. Broadcasts of lanes 0 to 3 contribute 0x1111,
  // 0x2222, 0x4444 and 0x8888, together 0xffff. Each leaf supplies four bits, so a repeated source
  // leaves a gap and the test below fails.
  uint16_t covered = 0;
  pyr_src *first = nullptr;
  for (pyr_def *leaf : leaves) {
    pyr_src *value;
    uint16_t mask;
    if (!quad_leaf_mask(leaf, root->instr.block, &value, &mask))
      return nullptr;
    // All leaves must read the same value as the first, or the tree would mix votes on different
    // conditions.
    if (!first)
      first = value;
    else if (!pyr_srcs_equal(*value, *first))
      return nullptr;
    covered |= mask;
  }
  if (covered != 0xffff)
    return nullptr;
  // The dispatcher passes only and/or roots, so anything other than an and is an or.
  return root->op == pyr_op_iand ? _pyr_build_quad_vote_all(&w.b, first->def)
                                 : _pyr_build_quad_vote_any(&w.b, first->def);
}

bool opt_inverse_ballot_not(walk &w, pyr_alu_instr *inot)
{
  // Each invocation reads its own bit of the ballot, so complementing the mask flips the result.
  // For mask 0101 invocation 1 reads 0 and the not gives 1, which is bit 1 of the complemented
  // mask.
  if (inot->def.bit_size != 1)
    return false;
  pyr_intrinsic_instr *ib = intrinsic_of(inot->src[0].src.def);
  // The ballot is changed in place, so another user would see the flipped result; hence the
  // single-use condition.
  if (!ib || ib->intrinsic != pyr_intrinsic_inverse_ballot || !pyr_def_has_single_use(&ib->def) ||
      !pyr_src_is_const(ib->src[0]))
    return false;
  // The not becomes a move of the ballot's new result. Its own uses stay valid, and the dispatcher
  // has nothing to replace or remove.
  inot->op = pyr_op_mov;
  // The complemented mask must come before the ballot, which is earlier than the walk's cursor, so
  // a builder of its own is used.
  pyr_builder b = pyr_builder_at(pyr_before_instr(&ib->instr));
  pyr_src_rewrite(&ib->src[0], pyr_inot(&b, ib->src[0].def));
  return true;
}

bool opt_intrinsics_opt_alu(walk &w, pyr_alu_instr *alu)
{
  w.b.cursor = pyr_before_instr(&alu->instr);
  pyr_def *r = nullptr;
  switch (alu->op) {
  case pyr_op_bcsel:
    // These rules return null before building anything, so trying the next one after a failure
    // leaves no stray instructions behind.
    r = opt_shuffle_select(w, alu);
    if (!r)
      r = opt_front_face_select(w, alu);
    break;
  case pyr_op_iand:
  case pyr_op_ior: r = opt_quad_vote(w, alu); break;
  case pyr_op_inot: return opt_inverse_ballot_not(w, alu);
  default: break;
  }
  if (!r)
    return false;
  pyr_def_rewrite_uses(&alu->def, r);
  remove_instr(w, &alu->instr);
  return true;
}

bool opt_intrinsics_opt_intrinsic(walk &w, pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_demote:
  case pyr_intrinsic_demote_if:
  case pyr_intrinsic_terminate:
  // Changes nothing, so it reports no progress; it only restrains rules for later instructions of
  // this block.
  case pyr_intrinsic_terminate_if: w.block_has_discard = true; return false;
  case pyr_intrinsic_exclusive_scan: return opt_exclusive_scan(w, intr);
  case pyr_intrinsic_load_sample_mask_in:
    return w.options->fold_sample_mask_in_test && opt_sample_mask_in(w, intr);
  default: return atomic_data_src(intr->intrinsic) >= 0 && opt_atomic(w, intr);
  }
}

bool opt_intrinsics_impl(pyr_function_impl *impl)
{
  walk w = {};
  w.b = pyr_builder_create(impl);
  w.options = w.b.shader->options ? w.b.shader->options : &no_options;
  bool progress = false;
  pyr_foreach_block(block, impl) {
    // The flag describes one block only. Rules that look at other instructions ask for the same
    // block, so an earlier block's discard need not be remembered.
    w.block_has_discard = false;
    pyr_instr *next = nullptr;
    w.next = &next;
    for (pyr_instr *instr = pyr_block_first_instr(block); instr; instr = next) {
      // The successor is saved before the rule runs, since the rule may remove the current
      // instruction, and w.next lets it adjust the saved pointer. New instructions go in before
      // the current one, so this walk does not visit them.
      next = pyr_instr_next(instr);
      if (instr->type == pyr_instr_type_alu)
        progress |= opt_intrinsics_opt_alu(w, pyr_instr_as_alu(instr));
      else if (instr->type == pyr_instr_type_intrinsic)
        progress |= opt_intrinsics_opt_intrinsic(w, pyr_instr_as_intrinsic(instr));
    }
  }
  // The rules replace instructions but leave blocks and control flow alone, so block indices and
  // dominance information remain valid.
  return pyr_progress(progress, impl,
                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
}

} // namespace

// Every rule starts from one of these: the intrinsic it rewrites, or one an
// ALU rule reads (shuffles and the front face under selects, quad operations
// under and/or trees, inverse ballots under complements).
bool pyr_opt_intrinsics_may_act(const pyr_census &c)
{
  // Demotes and terminates are left out because they only set a flag. A rule that starts from
  // another intrinsic needs an entry here, or this answers false for shaders the rule could
  // change.
  static const pyr_census::intrinsic_set roots = pyr_census::set_of(
      {pyr_intrinsic_exclusive_scan, pyr_intrinsic_load_sample_mask_in, pyr_intrinsic_global_atomic,
       pyr_intrinsic_global_atomic_amd, pyr_intrinsic_deref_atomic, pyr_intrinsic_shared_atomic,
       pyr_intrinsic_ssbo_atomic, pyr_intrinsic_image_atomic, pyr_intrinsic_image_deref_atomic,
       pyr_intrinsic_image_heap_atomic, pyr_intrinsic_bindless_image_atomic, pyr_intrinsic_shuffle,
       pyr_intrinsic_load_front_face, pyr_intrinsic_quad_broadcast, pyr_intrinsic_quad_swap_horizontal,
       pyr_intrinsic_quad_swap_vertical, pyr_intrinsic_quad_swap_diagonal, pyr_intrinsic_quad_swizzle_amd,
       pyr_intrinsic_inverse_ballot});
  return c.has_any(roots);
}

bool pyr_opt_intrinsics(pyr_shader *shader)
{
  bool progress = false;
  // The compound assignment does not short-circuit, so each function is walked even after an
  // earlier one has changed.
  pyr_foreach_function_impl(impl, shader) progress |= opt_intrinsics_impl(impl);
  return progress;
}
