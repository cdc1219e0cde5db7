// Texture and image operands and results narrowed to 16 bits where the
// hardware reads or writes them directly and the 32-bit form only carried
// 16-bit values.
//
// The float round trip of constants is exact single precision; this file is
// built without contraction so every host decides alike.
#include "compiler/pyr/pyr_lower.h"
#include "util/half_float.h"

namespace {

// Handed to each callback through the pass's untyped data pointer. Both fields stay fixed for the
// whole run, so the order in which instructions are visited does not change which roundings are
// acceptable.
struct Ctx {
  const pyr_opt_16bit_tex_image_options *o;
  uint32_t exec_mode;
};

// The split packs take their halves as two operands. Narrowing one def only gives both operands 16
// bits when both come from that def, so a pack that mixes two different values has to be refused.
bool same_value(const pyr_alu_instr *alu)
{
  return alu->src[0].src.def == alu->src[1].src.def && alu->src[0].swizzle[0] == alu->src[1].swizzle[0];
}

// Decides whether a 32-bit result can be produced as 16 bits and, if so, changes the def and its
// users in place. On success the caller must set the instruction's destination type to 16 bits as
// well, since only the def is changed here. A result without uses also succeeds.
bool opt_16bit_destination(pyr_def *def, pyr_alu_type type, const Ctx &c)
{
  const bool f32 = type == pyr_type_float32;
  const bool i32 = type == pyr_type_int32, u32 = type == pyr_type_uint32;
  const unsigned round = c.o->fp16_rounding;
  // The rounding the shader asks for 16-bit floats: 0x200 toward zero,
  // 0x40 to nearest even, 0 none.
  const unsigned mode = (c.exec_mode & 0x200) ? 4 : (c.exec_mode & 0x40) ? 1 : 0;
  // The first walk only checks and the second only rewrites. One unsuitable user vetoes the
  // change, and by then no other user may have been turned into a move that expects a 16-bit
  // source.
  pyr_foreach_use_including_if(use, def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user)
      continue;
    if (user->type != pyr_instr_type_alu)
      return false;
    pyr_alu_instr *alu = pyr_instr_as_alu(user);
    bool ok;
    switch (alu->op) {
    case pyr_op_f2f16:
    // With no rounding requested, whatever the hardware does is acceptable. Otherwise the two must
    // agree: a shader asking for toward zero (4) on hardware that rounds to nearest even (1) keeps
    // its conversion.
    case pyr_op_f2fmp: ok = f32 && (mode == 0 || mode == round); break;
    case pyr_op_f2f16_rtne: ok = f32 && round == 1; break;
    case pyr_op_f2f16_rtz: ok = f32 && round == 4; break;
    case pyr_op_i2i16:
    case pyr_op_i2imp:
    // These conversions keep the low 16 bits, which a saturating result does not. For 70000
    // truncation gives 4464, while signed saturation gives 32767.
    case pyr_op_u2u16: ok = (i32 || u32) && !c.o->int_results_saturate; break;
    case pyr_op_pack_half_2x16: ok = f32; break;
    case pyr_op_pack_half_2x16_rtz_split: ok = f32 && round == 4 && same_value(alu); break;
    case pyr_op_pack_half_2x16_split: ok = f32 && same_value(alu); break;
    // The saturating packs are the reverse case: they clamp, so they need hardware that clamps,
    // and the signedness must match because the limits differ.
    case pyr_op_pack_sint_2x16: ok = i32 && c.o->int_results_saturate; break;
    case pyr_op_pack_uint_2x16: ok = u32 && c.o->int_results_saturate; break;
    default: ok = false; break;
    }
    if (!ok)
      return false;
  }
  pyr_foreach_use_including_if(use, def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user)
      continue;
    pyr_alu_instr *alu = pyr_instr_as_alu(user);
    // The def already holds the narrowed value by now, so a conversion shrinks to a move and a
    // converting pack to one that only joins two 16-bit halves.
    switch (alu->op) {
    case pyr_op_pack_half_2x16:
    case pyr_op_pack_sint_2x16:
    case pyr_op_pack_uint_2x16: alu->op = pyr_op_pack_32_2x16; break;
    case pyr_op_pack_half_2x16_split:
    case pyr_op_pack_half_2x16_rtz_split: alu->op = pyr_op_pack_32_2x16_split; break;
    default: alu->op = pyr_op_mov; break;
    }
    // The new opcode may accept fewer float control flags than the conversion it replaces, so
    // flags it does not support are dropped.
    alu->fp_math_ctrl &= pyr_op_infos[alu->op].valid_fp_math_ctrl;
  }
  def->bit_size = 16;
  return true;
}

// Up-conversions whose 16-bit operand can stand for the value.
bool is_up_conversion(pyr_op op, unsigned base, bool sign_matters)
{
  switch (op) {
  case pyr_op_f2f32: return base == pyr_type_float;
  case pyr_op_i2i32: return base == pyr_type_int || (base == pyr_type_uint && !sign_matters);
  case pyr_op_u2u32: return base == pyr_type_uint || (base == pyr_type_int && !sign_matters);
  default: return false;
  }
}

// A constant fits when converting to half and back returns the same bits. 1.0 becomes 0x3c00 and
// comes back as 0x3f800000, while 0.1 loses mantissa bits and fails. Comparing bits rather than
// floats also keeps -0.0 distinct from 0.0.
bool float_fits_16(uint32_t bits)
{
  float f;
  memcpy(&f, &bits, 4);
  const uint16_t h = _zuna_float_to_half(f);
  const float back = _zuna_half_to_float(h);
  uint32_t back_bits;
  memcpy(&back_bits, &back, 4);
  // Half denormals are refused even when they round trip exactly, as 2^-24 does through 0x0001.
  // Zero has an empty mantissa and still passes.
  const bool denormal = (h & 0x7c00) == 0 && (h & 0x3ff) != 0;
  return back_bits == bits && !denormal;
}

// Accepts the three kinds of source that opt_16bit_src can rebuild: undefined values, constants
// that fit, and up-conversions from 16 bits. A kind added here needs a matching branch there.
bool component_fits(pyr_scalar s, unsigned base, bool sign_matters)
{
  pyr_instr *instr = pyr_def_instr(s.def);
  if (instr->type == pyr_instr_type_undef)
    return true;
  if (instr->type == pyr_instr_type_load_const) {
    const unsigned bits = s.def->bit_size;
    const pyr_const_value v = pyr_instr_as_load_const(instr)->value[s.comp];
    if (base == pyr_type_float)
      return bits == 32 && float_fits_16(v.u32);
    const uint64_t u = pyr_const_value_as_uint(v, bits);
    const int64_t i = pyr_const_value_as_int(v, bits);
    // 40000 fits as unsigned but not as signed, since int16 would turn it into -25536. When the
    // sign does not matter, either reading is enough, so both 40000 and -1 pass.
    if (sign_matters)
      return base == pyr_type_uint ? u <= 0xffff : i == int64_t(int16_t(i));
    return bits <= 16 || u <= 0xffff || i == int64_t(int16_t(i));
  }
  if (instr->type != pyr_instr_type_alu)
    return false;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  // The opcode alone is not enough, because an integer extension to 32 bits may also start from a
  // narrower source such as 8 bits.
  return is_up_conversion(alu->op, base, sign_matters) && alu->src[0].src.def->bit_size == 16;
}

// Every component must fit, since the operand is replaced as a whole. Components are judged one by
// one after looking through moves, so a vector may mix constants, undefined values and
// conversions.
bool can_opt_16bit_src(pyr_def *v, pyr_alu_type type, bool sign_matters)
{
  const unsigned base = pyr_alu_type_get_base_type(type);
  if (pyr_alu_type_get_type_size(type) != 32 ||
      (base != pyr_type_float && base != pyr_type_int && base != pyr_type_uint))
    return false;
  for (unsigned i = 0; i < v->num_components; i++)
    if (!component_fits(pyr_scalar_chase_movs({v, i}), base, sign_matters))
      return false;
  return true;
}

// Builds the 16-bit vector at the builder's cursor, which the caller must place before the using
// instruction. It repeats none of the checks: can_opt_16bit_src must have accepted the value with
// the same base type, or the last branch would treat an arbitrary instruction as a conversion.
pyr_def *opt_16bit_src(pyr_builder *b, pyr_def *v, pyr_alu_type type)
{
  const unsigned base = pyr_alu_type_get_base_type(type);
  pyr_scalar comps[16];
  for (unsigned i = 0; i < v->num_components; i++) {
    pyr_scalar s = pyr_scalar_chase_movs({v, i});
    pyr_instr *instr = pyr_def_instr(s.def);
    if (instr->type == pyr_instr_type_undef) {
      comps[i] = {pyr_undef(b, 1, 16), 0};
    } else if (instr->type == pyr_instr_type_load_const) {
      const pyr_const_value cv = pyr_instr_as_load_const(instr)->value[s.comp];
      uint64_t bits16;
      if (base == pyr_type_float) {
        float f;
        memcpy(&f, &cv.u32, 4);
        bits16 = _zuna_float_to_half(f);
      } else {
        // Keeping the low half serves both signednesses: -1 and 65535 both become 0xffff.
        bits16 = pyr_const_value_as_uint(cv, s.def->bit_size) & 0xffff;
      }
      comps[i] = {pyr_imm_intN_t(b, bits16, 16), 0};
    } else {
      pyr_alu_instr *alu = pyr_instr_as_alu(instr);
      // Bypasses the up-conversion by reading its 16-bit source directly. The swizzle maps the
      // component of the converted vector back to the one it came from.
      comps[i] = {alu->src[0].src.def, alu->src[0].swizzle[s.comp]};
    }
  }
  return pyr_vec_scalars(b, comps, v->num_components);
}

bool tex_result_op(pyr_texop op)
{
  switch (op) {
  case pyr_texop_tex:
  case pyr_texop_txb:
  case pyr_texop_txl:
  case pyr_texop_txd:
  case pyr_texop_txf:
  case pyr_texop_txf_ms:
  case pyr_texop_tg4:
  case pyr_texop_tex_prefetch:
  case pyr_texop_fragment_fetch_amd: return true;
  default: return false;
  }
}

// The result and the operands are narrowed independently, so either can succeed without the other.
bool opt_tex(pyr_builder *b, pyr_tex_instr *tex, const Ctx &c)
{
  bool progress = false;
  const pyr_alu_type dest = pyr_alu_type(tex->dest_type);
  // opt_16bit_destination has to stay last in this condition because it modifies the shader when
  // it succeeds. A later test that failed would leave a 16-bit def with a 32-bit destination type.
  if (c.o->tex_result_types && !tex->is_sparse && tex_result_op(tex->op) &&
      (c.o->tex_result_types & pyr_alu_type_get_base_type(dest)) && opt_16bit_destination(&tex->def, dest, c)) {
    tex->dest_type = uint8_t(pyr_alu_type_get_base_type(dest) | 16);
    progress = true;
  }
  // Fragment mask fetches skip the result step above but may still have their operands narrowed.
  if (!tex_result_op(tex->op) && tex->op != pyr_texop_fragment_mask_fetch_amd)
    return progress;
  // Each rule names operand kinds that must shrink together: one matching operand that does not
  // fit leaves all of that rule's operands at 32 bits. Other rules are still tried.
  for (unsigned r = 0; r < c.o->tex_src_rule_count; r++) {
    const pyr_tex_src_16bit_rule &rule = c.o->tex_src_rules[r];
    if (!((rule.dims >> tex->sampler_dim) & 1) || pyr_tex_instr_src_index(tex, pyr_tex_src_backend1) >= 0)
      continue;
    const bool sign = tex->sampler_dim == GLSL_SAMPLER_DIM_BUF;
    bool all = true, any = false;
    for (unsigned i = 0; i < tex->num_srcs && all; i++) {
      if (!((rule.src_kinds >> tex->src[i].src_type) & 1))
        continue;
      pyr_def *v = tex->src[i].src.def;
      // The actual bit size goes into the type, so an operand that is already 16 bits fails the
      // 32-bit test and is not rewritten again.
      pyr_alu_type t = pyr_alu_type(pyr_tex_instr_src_type(tex, i) | v->bit_size);
      all = can_opt_16bit_src(v, t, sign);
      any = true;
    }
    // A rule that matches no operand must not count as progress.
    if (!all || !any)
      continue;
    b->cursor = pyr_before_instr(&tex->instr);
    for (unsigned i = 0; i < tex->num_srcs; i++) {
      if (!((rule.src_kinds >> tex->src[i].src_type) & 1))
        continue;
      pyr_def *v = tex->src[i].src.def;
      pyr_src_rewrite(&tex->src[i].src, opt_16bit_src(b, v, pyr_alu_type(pyr_tex_instr_src_type(tex, i) | 32)));
    }
    progress = true;
  }
  return progress;
}

enum ImageKind { not_image, atomic, load, sparse_load, store };

ImageKind image_kind(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_bindless_image_atomic:
  case pyr_intrinsic_bindless_image_atomic_swap:
  case pyr_intrinsic_image_atomic:
  case pyr_intrinsic_image_atomic_swap:
  case pyr_intrinsic_image_deref_atomic:
  case pyr_intrinsic_image_deref_atomic_swap:
  case pyr_intrinsic_image_heap_atomic:
  case pyr_intrinsic_image_heap_atomic_swap: return atomic;
  case pyr_intrinsic_bindless_image_load:
  case pyr_intrinsic_image_deref_load:
  case pyr_intrinsic_image_heap_load:
  case pyr_intrinsic_image_load: return load;
  case pyr_intrinsic_bindless_image_sparse_load:
  case pyr_intrinsic_image_deref_sparse_load:
  case pyr_intrinsic_image_heap_sparse_load:
  case pyr_intrinsic_image_sparse_load: return sparse_load;
  case pyr_intrinsic_bindless_image_store:
  case pyr_intrinsic_image_deref_store:
  case pyr_intrinsic_image_heap_store:
  case pyr_intrinsic_image_store: return store;
  default: return not_image;
  }
}

// Narrows operand 1, operand 2 for multisampled dimensions, and the operand given by extra, where
// -1 means none. All are checked before the first is rewritten, so the access never ends up with
// mixed sizes.
bool opt_16bit_image_srcs(pyr_builder *b, pyr_intrinsic_instr *intr, int extra)
{
  const unsigned dim = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM));
  if (dim == GLSL_SAMPLER_DIM_BUF)
    return false;
  int srcs[3] = {1, -1, extra};
  if (dim == GLSL_SAMPLER_DIM_MS || dim == GLSL_SAMPLER_DIM_SUBPASS_MS)
    srcs[1] = 2;
  for (int s : srcs)
    if (s >= 0 && !can_opt_16bit_src(intr->src[s].def, pyr_type_int32, false))
      return false;
  b->cursor = pyr_before_instr(&intr->instr);
  for (int s : srcs)
    if (s >= 0)
      pyr_src_rewrite(&intr->src[s], opt_16bit_src(b, intr->src[s].def, pyr_type_int32));
  return true;
}

// As for textures, the def and its users change first and the recorded destination type follows at
// once.
bool opt_16bit_image_dest(pyr_intrinsic_instr *intr, const Ctx &c)
{
  const pyr_alu_type dest = pyr_alu_type(pyr_intrinsic_get(intr, PYR_INTRINSIC_DEST_TYPE));
  if (!(c.o->image_result_types & pyr_alu_type_get_base_type(dest)) || !opt_16bit_destination(&intr->def, dest, c))
    return false;
  pyr_intrinsic_set(intr, PYR_INTRINSIC_DEST_TYPE, pyr_alu_type_get_base_type(dest) | 16);
  return true;
}

// Atomics and sparse loads only have their coordinate operands narrowed; plain loads and stores
// can also have their data narrowed.
bool opt_instr(pyr_builder *b, pyr_instr *instr, void *data)
{
  const Ctx &c = *(const Ctx *)data;
  if (instr->type == pyr_instr_type_tex)
    return opt_tex(b, pyr_instr_as_tex(instr), c);
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  bool progress = false;
  switch (image_kind(intr->intrinsic)) {
  case atomic: return c.o->image_coords && opt_16bit_image_srcs(b, intr, -1);
  case load:
    progress = opt_16bit_image_dest(intr, c);
    if (c.o->image_coords)
      progress |= opt_16bit_image_srcs(b, intr, 3);
    return progress;
  case sparse_load: return c.o->image_coords && opt_16bit_image_srcs(b, intr, 3);
  case store: {
    if (c.o->image_store_data) {
      const pyr_alu_type t = pyr_alu_type(pyr_intrinsic_get(intr, PYR_INTRINSIC_SRC_TYPE));
      // Stored data must keep its exact value in its own signedness, hence the strict test: a
      // signed 40000 stays at 32 bits.
      if (can_opt_16bit_src(intr->src[3].def, t, true)) {
        b->cursor = pyr_before_instr(instr);
        pyr_src_rewrite(&intr->src[3], opt_16bit_src(b, intr->src[3].def, t));
        pyr_intrinsic_set(intr, PYR_INTRINSIC_SRC_TYPE, pyr_alu_type_get_base_type(t) | 16);
        progress = true;
      }
    }
    if (c.o->image_coords)
      progress |= opt_16bit_image_srcs(b, intr, 4);
    return progress;
  }
  default: break;
  }
  if (intr->intrinsic == pyr_intrinsic_load_buffer_amd) {
    const uint64_t access = pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS);
    if ((access & 0x400) && !(access & 0x100000) && c.o->image_result_types)
      return opt_16bit_image_dest(intr, c);
  }
  return false;
}

} // namespace

// Tells which intrinsics opt_instr may act on. It shares image_kind with the pass, so an opcode
// added there is covered here too; a separate case in opt_instr, like the buffer load, must be
// repeated here.
bool pyr_opt_16bit_tex_image_visits(pyr_intrinsic_op op)
{
  return image_kind(op) != not_image || op == pyr_intrinsic_load_buffer_amd;
}

bool pyr_opt_16bit_tex_image(pyr_shader *shader, const pyr_opt_16bit_tex_image_options *options)
{
  Ctx c = {options, shader->info.float_controls_execution_mode};
  // The pass inserts instructions and defs but no blocks, so block order and dominance survive,
  // while liveness is not listed as preserved.
  return pyr_shader_instructions_pass(shader, opt_instr,
                                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca, &c);
}
