// Constant folding: ALU instructions on constants (directly, or through a
// selection between two constants), intrinsics whose effect constant sources
// fix, constant loads, IO offsets and texture sources.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_io.h"

#include <cmath>
#include <cstring>

namespace {

// The constant source's component 0 as an unsigned integer of its bit size.
uint64_t src_as_uint(pyr_src src)
{
  return pyr_const_value_as_uint(pyr_src_as_const_value(src)[0], src.def->bit_size);
}

const pyr_const_value *const_value_of(pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  return instr->type == pyr_instr_type_load_const ? pyr_instr_as_load_const(instr)->value : nullptr;
}

// A one-component bcsel whose condition reads component 0 of a one-component
// value and whose two choices are constants.
pyr_alu_instr *select_between_constants(pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->type != pyr_instr_type_alu || def->num_components != 1)
    return nullptr;
  pyr_alu_instr *sel = pyr_instr_as_alu(instr);
  if (sel->op != pyr_op_bcsel || sel->src[0].src.def->num_components != 1 || sel->src[0].swizzle[0] != 0)
    return nullptr;
  if (!const_value_of(sel->src[1].src.def) || !const_value_of(sel->src[2].src.def))
    return nullptr;
  return sel;
}

// Opcodes that only move bits gain nothing from being pushed into a select.
bool folds_through_select(pyr_op op)
{
  if (pyr_op_is_vec(op))
    return false;
  switch (op) {
  case pyr_op_mov:
  case pyr_op_fneg:
  case pyr_op_i2i8:
  case pyr_op_i2i16:
  case pyr_op_i2i32:
  case pyr_op_u2u8:
  case pyr_op_u2u16:
  case pyr_op_u2u32:
    return false;
  default:
    return true;
  }
}

struct eval_buffers {
  pyr_const_value src[16][16];
  pyr_const_value *ptr[16];
};

// A load_const holding the evaluation of the instruction on the buffers,
// created but not inserted.
pyr_load_const_instr *evaluate(pyr_builder *b, pyr_alu_instr *alu, unsigned bit_size, eval_buffers &buf)
{
  pyr_const_value result[16] = {};
  pyr_eval_const_opcode(alu->op, result, alu->def.num_components, bit_size, buf.ptr,
                        b->shader->info.float_controls_execution_mode);
  pyr_load_const_instr *lc =
      pyr_load_const_instr_create(b->shader, alu->def.num_components, alu->def.bit_size);
  if (lc)
    memcpy(lc->value, result, alu->def.num_components * sizeof(pyr_const_value));
  return lc;
}

} // namespace

pyr_def *pyr_try_constant_fold_alu(pyr_builder *b, pyr_alu_instr *alu)
{
  const pyr_op_info &info = pyr_op_infos[alu->op];

  unsigned bit_size = pyr_alu_type_get_type_size(info.output_type) ? 0 : alu->def.bit_size;
  if (!bit_size) {
    bit_size = 32;
    for (unsigned i = 0; i < info.num_inputs; i++) {
      if (!pyr_alu_type_get_type_size(info.input_types[i])) {
        bit_size = alu->src[i].src.def->bit_size;
        break;
      }
    }
  }

  eval_buffers buf, other;
  pyr_def *cond = nullptr;
  bool all_constant = true;
  for (unsigned i = 0; i < info.num_inputs; i++) {
    buf.ptr[i] = buf.src[i];
    other.ptr[i] = other.src[i];
    unsigned n = pyr_ssa_alu_instr_src_components(alu, i);
    const pyr_const_value *v = const_value_of(alu->src[i].src.def);
    const pyr_const_value *when_false = v;
    if (!v) {
      all_constant = false;
      pyr_alu_instr *sel = select_between_constants(alu->src[i].src.def);
      if (!sel || (cond && cond != sel->src[0].src.def))
        return nullptr;
      cond = sel->src[0].src.def;
      v = &const_value_of(sel->src[1].src.def)[sel->src[1].swizzle[0]];
      when_false = &const_value_of(sel->src[2].src.def)[sel->src[2].swizzle[0]];
      // The select has one component: every read component is that one.
      for (unsigned c = 0; c < n; c++) {
        buf.src[i][c] = *v;
        other.src[i][c] = *when_false;
      }
      continue;
    }
    for (unsigned c = 0; c < n; c++)
      buf.src[i][c] = other.src[i][c] = v[alu->src[i].swizzle[c]];
  }

  if (all_constant) {
    pyr_load_const_instr *lc = evaluate(b, alu, bit_size, buf);
    if (!lc)
      return nullptr;
    pyr_builder_instr_insert(b, &lc->instr);
    return &lc->def;
  }

  if (alu->def.bit_size > 32 || !folds_through_select(alu->op))
    return nullptr;
  pyr_load_const_instr *t = evaluate(b, alu, bit_size, buf);
  pyr_load_const_instr *f = t ? evaluate(b, alu, bit_size, other) : nullptr;
  pyr_alu_instr *sel = f ? pyr_alu_instr_create(b->shader, pyr_op_bcsel) : nullptr;
  if (!sel) {
    if (t)
      pyr_instr_free(&t->instr);
    if (f)
      pyr_instr_free(&f->instr);
    return nullptr;
  }
  pyr_builder_instr_insert(b, &t->instr);
  pyr_builder_instr_insert(b, &f->instr);
  sel->src[0].src = pyr_src_for_ssa(cond);
  sel->src[1].src = pyr_src_for_ssa(&t->def);
  sel->src[2].src = pyr_src_for_ssa(&f->def);
  return pyr_builder_alu_instr_finish_and_insert(b, sel);
}

namespace {

// Whether pyr_try_constant_fold_alu folds the instruction (short of running
// out of memory): its sources are constants, or selections between constants
// on one condition for an operation of at most 32 bits that gains by being
// pushed into the select.
bool alu_folds(const pyr_alu_instr *alu)
{
  const unsigned n = pyr_op_infos[alu->op].num_inputs;
  bool all_constant = true;
  const pyr_def *cond = nullptr;
  for (unsigned i = 0; i < n; i++) {
    if (const_value_of(alu->src[i].src.def))
      continue;
    all_constant = false;
    const pyr_alu_instr *sel = select_between_constants(alu->src[i].src.def);
    if (!sel || (cond && cond != sel->src[0].src.def))
      return false;
    cond = sel->src[0].src.def;
  }
  return all_constant || (alu->def.bit_size <= 32 && folds_through_select(alu->op));
}

} // namespace

// --- the pass -----------------------------------------------------------------------

namespace {

struct fold_state {
  bool has_load_constant;
  // A load_constant stays that still reads the shader's constant data.
  bool has_unfolded_load_constant;
};

bool is_offset_io(const pyr_intrinsic_instr *intr)
{
  return pyr_is_output_io(intr->intrinsic) || pyr_is_input_load(intr);
}

bool is_store(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_store_output || op == pyr_intrinsic_store_per_primitive_output ||
         op == pyr_intrinsic_store_per_vertex_output || op == pyr_intrinsic_store_per_view_output;
}

// What folding an IO intrinsic's offset changes: the constant offset `k`
// that moves into the base and the location, and the semantics with the
// slot count of the value. False when it changes nothing.
bool plan_io_offset(const pyr_shader *shader, pyr_intrinsic_instr *intr, uint64_t *k_out, uint64_t *sem_out)
{
  const pyr_shader_info &si = shader->info;
  if (pyr_is_input_load(intr) ? si.disable_input_offset_src_folding
                               : si.disable_output_offset_src_folding)
    return false;
  const uint64_t sem = pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS);
  pyr_io_semantics io = pyr_io_semantics_unpack(sem);
  if (si.stage == ZUNA_SHADER_MESH && io.location == VARYING_SLOT_PRIMITIVE_INDICES &&
      !si.allow_primitive_indices_offset_src_folding)
    return false;
  pyr_src *offset = pyr_get_io_offset_src(intr);
  if (!offset || !pyr_src_is_const(*offset) || io.per_view)
    return false;

  uint64_t k = src_as_uint(*offset);
  // A location past the 7-bit field would name another slot: leave those.
  if (k && io.location + k > 0x7f)
    return false;
  io.location += unsigned(k);
  const pyr_def *value = is_store(intr->intrinsic) ? intr->src[0].def : &intr->def;
  io.num_slots = value->bit_size == 64 && value->num_components > 2 ? 2 : 1;
  // Bits past the known fields are kept as they are.
  const uint64_t new_sem = (sem & ~((uint64_t(1) << 33) - 1)) | pyr_io_semantics_pack(io);
  *k_out = k;
  *sem_out = new_sem;
  return k || new_sem != sem;
}

pyr_def *fold_io_offset(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  uint64_t k, new_sem;
  if (!plan_io_offset(b->shader, intr, &k, &new_sem))
    return nullptr;
  if (k) {
    pyr_intrinsic_set(intr, PYR_INTRINSIC_BASE, pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE) + k);
    b->cursor = pyr_before_instr(&intr->instr);
    pyr_src_rewrite(pyr_get_io_offset_src(intr), pyr_imm_int(b, 0));
  }
  if (new_sem != pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS))
    pyr_intrinsic_set(intr, PYR_INTRINSIC_IO_SEMANTICS, new_sem);
  return PYR_LOWER_INSTR_PROGRESS;
}

// Whether a load_constant folds: at a constant offset, past its range or
// reading bytes that lie inside the shader's constant data.
bool load_constant_folds(const pyr_shader *shader, const pyr_intrinsic_instr *intr)
{
  if (!pyr_src_is_const(intr->src[0]))
    return false;
  const uint64_t o = src_as_uint(intr->src[0]);
  const uint64_t range = pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE);
  const uint64_t base = pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
  const unsigned nc = intr->def.num_components, bs = intr->def.bit_size;
  if (o >= range)
    return true;
  uint64_t bytes = 0, left = range - o;
  for (unsigned c = 0; c < nc; c++) {
    uint64_t n = left < bs / 8 ? left : bs / 8;
    bytes += n;
    left -= n;
  }
  return shader->constant_data && base + o + bytes <= shader->constant_data_size;
}

pyr_def *fold_load_constant(pyr_builder *b, pyr_intrinsic_instr *intr, fold_state *state)
{
  state->has_load_constant = true;
  if (!load_constant_folds(b->shader, intr)) {
    state->has_unfolded_load_constant = true;
    return nullptr;
  }
  uint64_t o = src_as_uint(intr->src[0]);
  uint64_t range = pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE);
  uint64_t base = pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
  unsigned nc = intr->def.num_components, bs = intr->def.bit_size;
  if (o >= range)
    return pyr_undef(b, nc, bs);

  pyr_const_value values[16] = {};
  const uint8_t *data = (const uint8_t *)b->shader->constant_data + base;
  for (unsigned c = 0; c < nc; c++) {
    uint64_t n = range - o < bs / 8 ? range - o : bs / 8;
    memcpy(&values[c], data + o, n);
    o += n;
  }
  return pyr_build_imm(b, nc, bs, values);
}

// The part of a constant initializer a load_deref of constant memory reads,
// walking the deref path from the variable down, and the component its
// values start at; or the whole initializer when that is all zeros (`zero`).
// Null when the load does not fold.
const pyr_constant *load_deref_constant(const pyr_intrinsic_instr *intr, unsigned *first_out, bool *zero)
{
  pyr_instr *leaf = pyr_def_instr(intr->src[0].def);
  if (leaf->type != pyr_instr_type_deref || pyr_instr_as_deref(leaf)->modes != pyr_var_mem_constant)
    return nullptr;

  constexpr unsigned MAX_DEPTH = 32;
  pyr_deref_instr *path[MAX_DEPTH];
  unsigned depth = 0;
  pyr_deref_instr *d = pyr_instr_as_deref(leaf);
  while (d->deref_type != pyr_deref_type_var) {
    if (depth == MAX_DEPTH)
      return nullptr;
    path[depth++] = d;
    pyr_instr *parent = pyr_def_instr(d->parent.def);
    if (parent->type != pyr_instr_type_deref)
      return nullptr;
    d = pyr_instr_as_deref(parent);
  }
  const pyr_constant *c = d->var ? d->var->constant_initializer : nullptr;
  if (!c)
    return nullptr;

  const unsigned nc = intr->def.num_components;
  *zero = c->is_null_constant;
  if (c->is_null_constant)
    return c;

  unsigned first = 0; // the component the values start at
  bool selected_component = false;
  while (depth--) {
    pyr_deref_instr *step = path[depth];
    if (selected_component)
      return nullptr;
    uint64_t index;
    if (step->deref_type == pyr_deref_type_struct) {
      index = step->strct.index;
      if (index >= c->num_elements)
        return nullptr;
    } else if (step->deref_type == pyr_deref_type_array) {
      if (!pyr_src_is_const(step->arr.index))
        return nullptr;
      index = src_as_uint(step->arr.index);
      if (!c->num_elements) {
        if (index > 15)
          return nullptr;
        first = unsigned(index);
        selected_component = true;
        continue;
      }
      if (index >= c->num_elements)
        return nullptr;
    } else {
      return nullptr;
    }
    if (!c->elements || !c->elements[index])
      return nullptr;
    c = c->elements[index];
  }
  if (first + nc > 16)
    return nullptr;
  *first_out = first;
  return c;
}

pyr_def *fold_load_deref(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  unsigned first = 0;
  bool zero = false;
  const pyr_constant *c = load_deref_constant(intr, &first, &zero);
  if (!c)
    return nullptr;
  const unsigned nc = intr->def.num_components, bs = intr->def.bit_size;
  if (zero)
    return pyr_imm_zero(b, nc, bs);
  return pyr_build_imm(b, nc, bs, c->values + first);
}

bool all_components(const pyr_const_value *v, const pyr_def *def, bool (*pred)(pyr_const_value, unsigned))
{
  for (unsigned c = 0; c < def->num_components; c++)
    if (!pred(v[c], def->bit_size))
      return false;
  return true;
}

// An inverse ballot of a constant of all ones (1) or all zeros (0) in every
// component; -1 for any other source.
int inverse_ballot_of_constant(const pyr_intrinsic_instr *intr)
{
  const pyr_const_value *v = const_value_of(intr->src[0].def);
  if (!v)
    return -1;
  auto ones = [](pyr_const_value x, unsigned n) { return pyr_const_value_as_int(x, n) == -1; };
  auto zero = [](pyr_const_value x, unsigned n) { return pyr_const_value_as_int(x, n) == 0; };
  if (all_components(v, intr->src[0].def, ones))
    return 1;
  return all_components(v, intr->src[0].def, zero) ? 0 : -1;
}

pyr_def *fold_intrinsic(pyr_builder *b, pyr_intrinsic_instr *intr, fold_state *state)
{
  if (pyr_intrinsic_moves_lane_value(intr->intrinsic))
    return pyr_src_is_const(intr->src[0]) ? intr->src[0].def : nullptr;
  switch (intr->intrinsic) {
  case pyr_intrinsic_as_uniform:
  case pyr_intrinsic_vote_all:
  case pyr_intrinsic_vote_any:
    return pyr_src_is_const(intr->src[0]) ? intr->src[0].def : nullptr;

  case pyr_intrinsic_vote_feq:
  case pyr_intrinsic_vote_ieq:
    return pyr_src_is_const(intr->src[0]) ? pyr_imm_true(b) : nullptr;

  case pyr_intrinsic_ballot:
  case pyr_intrinsic_ballot_relaxed:
    if (!pyr_src_is_const(intr->src[0]) || src_as_uint(intr->src[0]) != 0)
      return nullptr;
    return pyr_imm_zero(b, intr->def.num_components, intr->def.bit_size);

  case pyr_intrinsic_inverse_ballot: {
    const int all = inverse_ballot_of_constant(intr);
    if (all < 0)
      return nullptr;
    return all ? pyr_imm_true(b) : pyr_imm_bool(b, false);
  }

  case pyr_intrinsic_ddx:
  case pyr_intrinsic_ddy:
  case pyr_intrinsic_ddx_coarse:
  case pyr_intrinsic_ddy_coarse:
  case pyr_intrinsic_ddx_fine:
  case pyr_intrinsic_ddy_fine: {
    const pyr_const_value *v = const_value_of(intr->src[0].def);
    if (!v)
      return nullptr;
    unsigned bs = intr->def.bit_size;
    pyr_const_value out[16] = {};
    for (unsigned c = 0; c < intr->def.num_components; c++) {
      if (std::isfinite(pyr_const_value_as_float(v[c], bs)))
        continue; // +0.0
      if (bs == 16)
        out[c].u16 = 0x7e00;
      else if (bs == 32)
        out[c].u32 = 0x7fc00000u;
      else
        out[c].u64 = 0x7ff8000000000000ull;
    }
    return pyr_build_imm(b, intr->def.num_components, bs, out);
  }

  case pyr_intrinsic_demote_if:
  case pyr_intrinsic_terminate_if:
    if (!pyr_src_is_const(intr->src[0]))
      return nullptr;
    if (src_as_uint(intr->src[0])) {
      if (intr->intrinsic == pyr_intrinsic_demote_if)
        _pyr_build_demote(b);
      else
        _pyr_build_terminate(b);
    }
    return PYR_LOWER_INSTR_PROGRESS_REPLACE;

  case pyr_intrinsic_load_constant:
    return fold_load_constant(b, intr, state);

  case pyr_intrinsic_load_deref:
    return fold_load_deref(b, intr);

  default:
    return is_offset_io(intr) ? fold_io_offset(b, intr) : nullptr;
  }
}

bool is_float_zero(pyr_const_value v, unsigned bs) { return pyr_const_value_as_float(v, bs) == 0.0; }

bool remove_const_index_src(pyr_tex_instr *tex, pyr_tex_src_type type, uint32_t *index)
{
  int i = pyr_tex_instr_src_index(tex, type);
  if (i < 0 || !pyr_src_is_const(tex->src[i].src))
    return false;
  *index += uint32_t(src_as_uint(tex->src[i].src));
  pyr_tex_instr_remove_src(tex, unsigned(i));
  return true;
}

// The source of a txb's bias when it is a constant zero, or -1.
int zero_bias(const pyr_tex_instr *tex)
{
  const int i = pyr_tex_instr_src_index(tex, pyr_tex_src_bias);
  const pyr_const_value *v = i >= 0 ? const_value_of(tex->src[i].src.def) : nullptr;
  return v && is_float_zero(v[0], tex->src[i].src.def->bit_size) ? i : -1;
}

// Of a txd without a minimum lod: both derivatives are constant zeros.
bool zero_derivatives(const pyr_tex_instr *tex)
{
  auto zero = [&](int i) {
    const pyr_const_value *v = i >= 0 ? const_value_of(tex->src[i].src.def) : nullptr;
    return v && all_components(v, tex->src[i].src.def, is_float_zero);
  };
  return zero(pyr_tex_instr_src_index(tex, pyr_tex_src_ddx)) && zero(pyr_tex_instr_src_index(tex, pyr_tex_src_ddy));
}

// The offset source when every component is a constant zero, or -1.
int zero_offset(const pyr_tex_instr *tex)
{
  const int i = pyr_tex_instr_src_index(tex, pyr_tex_src_offset);
  if (i < 0)
    return -1;
  pyr_def *off = tex->src[i].src.def;
  bool zero = true;
  for (unsigned c = 0; c < off->num_components && zero; c++) {
    pyr_scalar s = pyr_scalar_chase_movs(pyr_scalar{off, c});
    const pyr_const_value *v = const_value_of(s.def);
    zero = v && pyr_const_value_as_uint(v[s.comp], s.def->bit_size) == 0;
  }
  return zero ? i : -1;
}

pyr_def *fold_tex(pyr_builder *b, pyr_tex_instr *tex)
{
  bool progress = remove_const_index_src(tex, pyr_tex_src_texture_offset, &tex->texture_index);
  progress |= remove_const_index_src(tex, pyr_tex_src_sampler_offset, &tex->sampler_index);

  if (tex->op == pyr_texop_txb) {
    const int i = zero_bias(tex);
    if (i >= 0) {
      pyr_tex_instr_remove_src(tex, unsigned(i));
      tex->op = pyr_texop_tex;
      progress = true;
    }
  }

  if (tex->op == pyr_texop_txd && pyr_tex_instr_src_index(tex, pyr_tex_src_min_lod) < 0 && zero_derivatives(tex)) {
    pyr_tex_instr_remove_src(tex, unsigned(pyr_tex_instr_src_index(tex, pyr_tex_src_ddx)));
    pyr_tex_instr_remove_src(tex, unsigned(pyr_tex_instr_src_index(tex, pyr_tex_src_ddy)));
    b->cursor = pyr_before_instr(&tex->instr);
    pyr_tex_instr_add_src(tex, pyr_tex_src_lod, pyr_imm_int(b, 0));
    tex->op = pyr_texop_txl;
    progress = true;
  }

  const int i = zero_offset(tex);
  if (i >= 0) {
    pyr_tex_instr_remove_src(tex, unsigned(i));
    progress = true;
  }
  return progress ? PYR_LOWER_INSTR_PROGRESS : nullptr;
}

// Whether fold_tex changes the instruction.
bool tex_folds(const pyr_tex_instr *tex)
{
  for (pyr_tex_src_type type : {pyr_tex_src_texture_offset, pyr_tex_src_sampler_offset}) {
    const int i = pyr_tex_instr_src_index(tex, type);
    if (i >= 0 && pyr_src_is_const(tex->src[i].src))
      return true;
  }
  if (tex->op == pyr_texop_txb && zero_bias(tex) >= 0)
    return true;
  if (tex->op == pyr_texop_txd && pyr_tex_instr_src_index(tex, pyr_tex_src_min_lod) < 0 && zero_derivatives(tex))
    return true;
  return zero_offset(tex) >= 0;
}

// Whether fold_intrinsic changes the instruction or replaces it, as its
// cases decide.
bool intrinsic_folds(const pyr_shader *shader, pyr_intrinsic_instr *intr)
{
  if (pyr_intrinsic_moves_lane_value(intr->intrinsic))
    return pyr_src_is_const(intr->src[0]);
  switch (intr->intrinsic) {
  case pyr_intrinsic_as_uniform:
  case pyr_intrinsic_vote_all:
  case pyr_intrinsic_vote_any:
  case pyr_intrinsic_vote_feq:
  case pyr_intrinsic_vote_ieq:
  case pyr_intrinsic_ddx:
  case pyr_intrinsic_ddy:
  case pyr_intrinsic_ddx_coarse:
  case pyr_intrinsic_ddy_coarse:
  case pyr_intrinsic_ddx_fine:
  case pyr_intrinsic_ddy_fine:
  case pyr_intrinsic_demote_if:
  case pyr_intrinsic_terminate_if:
    return pyr_src_is_const(intr->src[0]);

  case pyr_intrinsic_ballot:
  case pyr_intrinsic_ballot_relaxed:
    return pyr_src_is_const(intr->src[0]) && src_as_uint(intr->src[0]) == 0;

  case pyr_intrinsic_inverse_ballot:
    return inverse_ballot_of_constant(intr) >= 0;

  case pyr_intrinsic_load_constant:
    return load_constant_folds(shader, intr);

  case pyr_intrinsic_load_deref: {
    unsigned first;
    bool zero;
    return load_deref_constant(intr, &first, &zero);
  }

  default: {
    uint64_t k, sem;
    return is_offset_io(intr) && plan_io_offset(shader, intr, &k, &sem);
  }
  }
}

// Whether fold_instr may change anything: an ALU instruction folds only when
// every source is a constant or a selection (between constants), and only
// ALU instructions, intrinsics and texture instructions fold. Skipping the
// rest spares the walk its saving and restoring of each value's uses.
bool may_fold(const pyr_instr *instr, const void *)
{
  if (instr->type == pyr_instr_type_intrinsic || instr->type == pyr_instr_type_tex)
    return true;
  if (instr->type != pyr_instr_type_alu)
    return false;
  const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++) {
    const pyr_instr *src = pyr_def_instr(alu->src[i].src.def);
    if (src->type != pyr_instr_type_load_const &&
        !(src->type == pyr_instr_type_alu && pyr_instr_as_alu(src)->op == pyr_op_bcsel))
      return false;
  }
  return true;
}

pyr_def *fold_instr(pyr_builder *b, pyr_instr *instr, void *data)
{
  switch (instr->type) {
  case pyr_instr_type_alu:
    return pyr_try_constant_fold_alu(b, pyr_instr_as_alu(instr));
  case pyr_instr_type_intrinsic:
    return fold_intrinsic(b, pyr_instr_as_intrinsic(instr), (fold_state *)data);
  case pyr_instr_type_tex:
    return fold_tex(b, pyr_instr_as_tex(instr));
  default:
    return nullptr;
  }
}

} // namespace

namespace {

// may_fold of an ALU instruction, in line: most fail at the first source.
[[gnu::always_inline]] inline bool alu_may_fold(const pyr_alu_instr *alu)
{
  const unsigned n = pyr_op_infos[alu->op].num_inputs;
  for (unsigned i = 0; i < n; i++) {
    const pyr_instr *src = pyr_def_instr(alu->src[i].src.def);
    if (src->type != pyr_instr_type_load_const &&
        !(src->type == pyr_instr_type_alu && pyr_instr_as_alu(src)->op == pyr_op_bcsel))
      return false;
  }
  return true;
}

} // namespace

bool pyr_opt_constant_folding_may_act(pyr_shader *shader)
{
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        switch (instr->type) {
        case pyr_instr_type_alu:
          if (alu_may_fold(pyr_instr_as_alu(instr)) && alu_folds(pyr_instr_as_alu(instr)))
            return true;
          break;
        case pyr_instr_type_intrinsic:
          if (intrinsic_folds(shader, pyr_instr_as_intrinsic(instr)))
            return true;
          break;
        case pyr_instr_type_tex:
          if (tex_folds(pyr_instr_as_tex(instr)))
            return true;
          break;
        default:
          break;
        }
      }
    }
  }
  return false;
}

bool pyr_opt_constant_folding(pyr_shader *shader)
{
  // Most runs find nothing: a look at each instruction, with none of the
  // lowering walk's saving and restoring of uses, tells which.
  if (!pyr_opt_constant_folding_may_act(shader))
    return false;
  fold_state state = {};
  bool progress = pyr_shader_lower_instructions(shader, may_fold, fold_instr, &state);
  if (state.has_load_constant && !state.has_unfolded_load_constant && shader->constant_data_size) {
    ralloc_free(shader->constant_data);
    shader->constant_data = nullptr;
    shader->constant_data_size = 0;
  }
  return progress;
}
