// Texture instructions into the forms the hardware samples: projectors,
// offsets, rectangle and 1D forms, clamping, levels of detail, size queries,
// gathers with four offsets and fragment fetches, plus the conversions of
// what a lookup returns (YUV planes, swizzles, sRGB, packed results).
//
// Host constants of the colour conversion are single-precision products;
// this file is built without contraction so every host computes them alike.
#include <cmath>

#include "compiler/pyr/pyr_builtin_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"

namespace {

// Carried through the walk of one function. The options and last_end_index last for the whole
// walk; lower_one works out the other fields afresh per instruction, so a helper that reads them
// must run after the step that sets them.
struct TexState {
  const pyr_lower_tex_options *o;
  const pyr_compiler_options *copts;
  // Index of the latest return, halt, abort or terminate met so far in the walk. txd_to_implicit
  // refuses derivatives that were taken before it.
  uint32_t last_end_index;
  // Per instruction.
  unsigned clamp_mask;
  // The variable's binding when the texture comes through a deref, else texture_index. The YUV
  // depth, range and matrix masks test it, while plane_scale and result_swizzles are indexed by
  // texture_index.
  unsigned binding;
  // One bit, 1 << binding, or 0 when the binding is 32 or more or no variable is found; with 0
  // none of the per-texture masks match.
  uint32_t mask;
};

// Null compiler options count as not having the feature.
bool texture_scaling(const TexState &st) { return st.copts && st.copts->has_texture_scaling; }
// The range test comes first because shifting a 32-bit value by 32 or more is undefined; numbers
// past 31 read as not set.
bool bit_set(uint32_t mask, unsigned n) { return n < 32 && (mask >> n) & 1; }

pyr_def *src_of(pyr_tex_instr *tex, pyr_tex_src_type kind)
{
  // A negative index means the lookup has no such source, which callers see as null.
  int i = pyr_tex_instr_src_index(tex, kind);
  return i < 0 ? nullptr : tex->src[i].src.def;
}
pyr_def *take_src(pyr_tex_instr *tex, pyr_tex_src_type kind)
{
  // Detaches the source and hands its value back, or returns null and changes nothing. Source
  // indices found before a successful call may be stale, so callers look them up afterwards.
  int i = pyr_tex_instr_src_index(tex, kind);
  if (i < 0)
    return nullptr;
  pyr_def *d = tex->src[i].src.def;
  pyr_tex_instr_remove_src(tex, unsigned(i));
  return d;
}

// Every use after `value`'s instruction (and in other blocks) reads `value`.
void rewrite_later_uses(pyr_tex_instr *tex, pyr_def *value)
{
  // Uses that sit between the lookup and `value` are the conversion's own instructions. They must
  // go on reading the raw result, or the conversion would end up reading itself.
  pyr_def_rewrite_uses_after_instr(&tex->def, value, pyr_def_instr(value));
}

pyr_def *fimm(pyr_builder *b, double v, unsigned bits) { return pyr_imm_floatN_t(b, v, bits); }

// The coordinate with its layer (last component) taken from `layer_of`.
pyr_def *keep_layer(pyr_builder *b, pyr_tex_instr *tex, pyr_def *value, pyr_def *layer_of)
{
  // Arithmetic on a whole coordinate vector also changes the layer, which has to stay a plain
  // layer number. For a 2D array with three components, x and y come from `value` and component 2
  // from `layer_of`.
  if (!tex->is_array)
    return value;
  const unsigned n = tex->coord_components;
  pyr_def *c[4];
  for (unsigned i = 0; i + 1 < n; i++)
    c[i] = pyr_channel(b, value, i);
  c[n - 1] = pyr_channel(b, layer_of, n - 1);
  return pyr_vec(b, c, n);
}

pyr_def *texture_size_f(pyr_builder *b, pyr_tex_instr *tex)
{
  pyr_def *size = pyr_get_texture_size(b, tex);
  return pyr_i2f32(b, size);
}

pyr_def *texture_scale(pyr_builder *b, const TexState &st, pyr_tex_instr *tex)
{
  // Factor per axis from texels to normalised coordinates: loaded by texture index where the
  // compiler options offer that, else the reciprocal of a size query. A 256x128 texture gives
  // (1/256, 1/128).
  if (texture_scaling(st))
    return _pyr_build_load_texture_scale(b, pyr_imm_int(b, int32_t(tex->texture_index)));
  return pyr_frcp(b, texture_size_f(b, tex));
}

bool lower_offset(pyr_builder *b, const TexState &st, pyr_tex_instr *tex)
{
  // Folds the texel offset into the coordinate. The source is removed before anything else is
  // looked up, so from here the lookup has changed and the result is true even when there is no
  // coordinate to add to.
  pyr_def *offset = take_src(tex, pyr_tex_src_offset);
  if (!offset)
    return false;
  int ci = pyr_tex_instr_src_index(tex, pyr_tex_src_coord);
  if (ci < 0)
    return true;
  b->cursor = pyr_before_instr(&tex->instr);
  pyr_def *coord = tex->src[ci].src.def;
  pyr_def *moved;
  // Rectangle coordinates are already in texels, so the offset is added as it is. Normalised ones
  // need it scaled: offset (2, -1) on a 256x128 texture adds (2/256, -1/128).
  if (pyr_alu_type_get_base_type(pyr_tex_instr_src_type(tex, unsigned(ci))) == pyr_type_float) {
    if (tex->sampler_dim == GLSL_SAMPLER_DIM_RECT)
      moved = pyr_fadd(b, coord, pyr_i2f32(b, offset));
    else
      moved = pyr_fadd(b, coord, pyr_fmul(b, pyr_i2f32(b, offset), texture_scale(b, st, tex)));
  } else {
    // Integer coordinates address texels directly, so the integer offset needs no conversion.
    moved = pyr_iadd(b, coord, offset);
  }
  // Building the scale may have emitted a size query and moved the cursor, so it is put back in
  // front of the lookup.
  b->cursor = pyr_before_instr(&tex->instr);
  // The addition ran over the layer too; keep_layer puts the original one back for arrays.
  pyr_src_rewrite(&tex->src[pyr_tex_instr_src_index(tex, pyr_tex_src_coord)].src, keep_layer(b, tex, moved, coord));
  return true;
}

} // namespace

pyr_def *pyr_build_deriv(pyr_builder *b, pyr_def *v, pyr_intrinsic_op op)
{
  // With scalarize_derivatives, a vector is split into one derivative per component and joined
  // again. Scalars and targets without the option get a single instruction. The shader's options
  // may be null.
  const pyr_compiler_options *o = b->shader->options;
  auto one = [&](pyr_def *x) {
    pyr_def *const srcs[] = {x};
    const uint32_t index[PYR_INTRINSIC_MAX_CONST_INDEX] = {};
    return _pyr_build_intrinsic(b, op, x->num_components, x->bit_size, srcs, index);
  };
  if (!(o && o->scalarize_derivatives) || v->num_components == 1)
    return one(v);
  // Room for vectors of up to 16 components.
  pyr_def *c[16];
  for (unsigned i = 0; i < v->num_components; i++)
    c[i] = one(pyr_channel(b, v, i));
  return pyr_vec(b, c, v->num_components);
}

namespace {

// A new lookup of `op` with the fields of `tex` and the given sources.
pyr_tex_instr *new_like(pyr_builder *b, pyr_tex_instr *tex, pyr_texop op, unsigned num_srcs)
{
  // Sources and the result are left empty: the caller fills exactly num_srcs sources and
  // initialises the def before inserting. Gather fields such as component are also the caller's to
  // set.
  pyr_tex_instr *n = pyr_tex_instr_create(b->shader, num_srcs);
  n->op = op;
  n->sampler_dim = tex->sampler_dim;
  n->dest_type = tex->dest_type;
  n->coord_components = tex->coord_components;
  n->is_array = tex->is_array;
  n->is_shadow = tex->is_shadow;
  n->is_new_style_shadow = tex->is_new_style_shadow;
  n->is_sparse = tex->is_sparse;
  n->texture_index = tex->texture_index;
  n->sampler_index = tex->sampler_index;
  n->can_speculate = tex->can_speculate;
  return n;
}

// Replaces tex by a copy with op `op`: every source but `drop`, then `extra`.
pyr_tex_instr *replace_with(pyr_builder *b, pyr_tex_instr *tex, pyr_texop op, int drop,
                            std::initializer_list<std::pair<pyr_tex_src_type, pyr_def *>> extra)
{
  // `drop` is a source index, or -1 to keep them all. A biased lookup with three sources that
  // loses its bias and gains a level has 3 - 1 + 1 = 3.
  pyr_tex_instr *n = new_like(b, tex, op, unsigned(tex->num_srcs - (drop >= 0) + extra.size()));
  unsigned k = 0;
  for (unsigned i = 0; i < tex->num_srcs; i++) {
    if (int(i) == drop)
      continue;
    n->src[k].src_type = tex->src[i].src_type;
    n->src[k++].src = pyr_src_for_ssa(tex->src[i].src.def);
  }
  for (auto [kind, def] : extra) {
    n->src[k].src_type = kind;
    n->src[k++].src = pyr_src_for_ssa(def);
  }
  // The result keeps its component count and bit size, so existing uses stay valid when they are
  // moved over.
  pyr_def_init(&n->instr, &n->def, tex->def.num_components, tex->def.bit_size);
  pyr_instr_insert(pyr_after_instr(&tex->instr), &n->instr);
  // Uses move to the copy before the old instruction goes. The caller must continue with the
  // returned pointer, since `tex` is no longer in the shader.
  pyr_def_rewrite_uses(&tex->def, &n->def);
  pyr_instr_remove_v(&tex->instr);
  return n;
}

// --- result conversions ------------------------------------------------------

pyr_def *sample_plane(pyr_builder *b, pyr_tex_instr *tex, unsigned plane, const pyr_lower_tex_options *o)
{
  // Repeats the lookup for one plane: the same sources plus a plane number, issued as a plain
  // four-component 2D float sample at the result's bit size.
  pyr_tex_instr *n = pyr_tex_instr_create(b->shader, tex->num_srcs + 1);
  for (unsigned i = 0; i < tex->num_srcs; i++) {
    n->src[i].src_type = tex->src[i].src_type;
    n->src[i].src = pyr_src_for_ssa(tex->src[i].src.def);
  }
  n->src[tex->num_srcs].src_type = pyr_tex_src_plane;
  n->src[tex->num_srcs].src = pyr_src_for_ssa(pyr_imm_int(b, int32_t(plane)));
  n->op = pyr_texop_tex;
  n->sampler_dim = GLSL_SAMPLER_DIM_2D;
  n->coord_components = 2;
  n->dest_type = uint8_t(pyr_type_float | tex->def.bit_size);
  n->texture_index = tex->texture_index;
  n->sampler_index = tex->sampler_index;
  n->can_speculate = tex->can_speculate;
  pyr_def_init(&n->instr, &n->def, 4, tex->def.bit_size);
  pyr_builder_instr_insert(b, &n->instr);
  // A scale of 0 means none is set for this texture, and the multiply is left out. Textures past
  // 31 have no entry.
  const float scale = tex->texture_index < 32 ? o->plane_scale[tex->texture_index] : 0.0f;
  if (scale == 0.0f)
    return &n->def;
  return pyr_fmul(b, &n->def, fimm(b, scale, n->def.bit_size));
}

// Weights of the conversion: V into red, U and V into green, U into blue. The luma weight is
// shared by the three colours and is kept apart.
struct YuvCoefficients {
  float rv, gu, gv, bu;
};

void convert_yuv_to_rgb(pyr_builder *b, pyr_tex_instr *tex, pyr_def *y, pyr_def *u, pyr_def *v, pyr_def *alpha,
                        const pyr_lower_tex_options *o, unsigned binding)
{
  // Computes colour = Y * ycol + U * ucol + V * vcol + offsets. Everything that does not depend on
  // the sample is folded into constants on the host, so the shader needs three multiply-adds.
  // Alpha travels in the fourth lane of the offsets, where the columns hold 0.
  const uint32_t m = binding < 32 ? 1u << binding : 0;
  // If a binding is in both depth masks, 10 bits wins; one in neither mask is treated as 8 bits.
  const int e = (o->yuv_10bit & m) ? 10 : (o->yuv_12bit & m) ? 12 : 8;
  const bool full = o->yuv_full_range & m;
  // BT.709 is tested before BT.2020, and a binding in neither mask gets the last set of weights.
  const YuvCoefficients k = (o->yuv_bt709 & m)    ? YuvCoefficients{1.5748f, -0.18732427f, -0.46812427f, 1.8556f}
                            : (o->yuv_bt2020 & m) ? YuvCoefficients{1.4746001f, -0.16455314f, -0.5713532f, 1.8814f}
                                                  : YuvCoefficients{1.402f, -0.34413627f, -0.71413624f, 1.772f};
  float g, h, off, centre;
  // Full range needs no stretch, just the chroma centre moved to zero. At 8 bits the centre is
  // -128/255, at 10 bits -512/1023.
  if (full) {
    g = h = 1.0f;
    off = 0.0f;
    centre = -float(1u << (e - 1)) / float((1u << e) - 1);
  } else {
    // Limited range stretches luma and chroma by different gains. At 8 bits scale is 255/256, so g
    // is about 1.16438 (255/219) and h about 1.13839 (255/224). Luma code 16 becomes 16/255 * g =
    // 0.07306, which `off` cancels to black; chroma code 128 becomes 0.5714, which `centre`
    // cancels to neutral.
    const float scale = 1.0f - std::ldexp(1.0f, -e);
    g = scale * 1.1689497f;
    h = scale * 1.1428572f;
    off = -0.07305936f;
    centre = -0.5714286f;
  }
  // The chroma centre times each weight goes into the constant term, so U and V need no
  // subtraction in the shader. The explicit fma rounds once on any host; splitting it into a
  // multiply and an add could change the last bit.
  const float r0 = std::fma(centre, k.rv, off);
  const float g0 = std::fma(centre, k.gv, std::fma(centre, k.gu, off));
  const float b0 = std::fma(centre, k.bu, off);
  const unsigned ab = alpha->bit_size, rb = tex->def.bit_size;
  // The vector is built at alpha's size because its lanes must agree. A layout without alpha
  // supplies a 32-bit 1.0, so for a 16-bit lookup the whole vector is narrowed just below.
  pyr_def *o4[4] = {fimm(b, r0, ab), fimm(b, g0, ab), fimm(b, b0, ab), alpha};
  pyr_def *offsets = pyr_vec(b, o4, 4);
  if (ab != rb)
    offsets = rb == 16 ? pyr_f2f16(b, offsets) : pyr_f2f32(b, offsets);
  // 64.0616 is 65535/1023 and 16.00366 is 65535/4095: a 10-bit code 1023 that arrives as
  // 1023/65535 comes out as 1.0. Just the columns are rescaled, since the offsets already refer to
  // the 0 to 1 range.
  const float rescale = e == 10 ? 64.06158447265625f : e == 12 ? 16.003662109375f : 1.0f;
  auto col = [&](float c0, float c1, float c2) {
    pyr_def *c[4] = {fimm(b, c0 * rescale, rb), fimm(b, c1 * rescale, rb), fimm(b, c2 * rescale, rb), fimm(b, 0.0, rb)};
    return pyr_vec(b, c, 4);
  };
  pyr_def *ycol = col(g, g, g), *ucol = col(0.0f, h * k.gu, h * k.bu), *vcol = col(h * k.rv, h * k.gv, 0.0f);
  pyr_def *colour = pyr_ffma_weak(b, y, ycol, pyr_ffma_weak(b, u, ucol, pyr_ffma_weak(b, v, vcol, offsets)));
  // All uses can move here, unlike in rewrite_later_uses, because the conversion reads the plane
  // samples and not the original result. The original lookup stays in the shader.
  pyr_def_rewrite_uses(&tex->def, colour);
}

bool lower_yuv(pyr_builder *b, pyr_tex_instr *tex, const TexState &st)
{
  const pyr_lower_tex_options *o = st.o;
  // `mask` has a bit per binding. `p` names the plane and `c` the channel that Y, U, V and alpha
  // are read from, in that order.
  struct Layout {
    uint32_t mask;
    unsigned planes;
    // plane, channel of Y, U, V, alpha (plane -1: alpha 1.0)
    int p[4], c[4];
  };
  // planes_y_uv reads Y from plane 0 channel 0, and U and V from channels 0 and 1 of plane 1, with
  // alpha 1.0. plane_vuya reads all four from plane 0, at channels 2, 1, 0 and 3.
  const Layout layouts[13] = {
      {o->planes_y_uv, 2, {0, 1, 1, -1}, {0, 0, 1, 0}},      {o->planes_y_vu, 2, {0, 1, 1, -1}, {0, 1, 0, 0}},
      {o->planes_y_u_v, 3, {0, 1, 2, -1}, {0, 0, 0, 0}},     {o->planes_y_xuxv, 2, {0, 1, 1, -1}, {0, 1, 3, 0}},
      {o->planes_y_xvxu, 2, {0, 1, 1, -1}, {0, 3, 1, 0}},    {o->planes_xy_uxvx, 2, {0, 1, 1, -1}, {1, 0, 2, 0}},
      {o->planes_xy_vxux, 2, {0, 1, 1, -1}, {1, 2, 0, 0}},   {o->plane_vuya, 1, {0, 0, 0, 0}, {2, 1, 0, 3}},
      {o->plane_vuyx, 1, {0, 0, 0, -1}, {2, 1, 0, 0}},       {o->plane_yuvx, 1, {0, 0, 0, -1}, {0, 1, 2, 0}},
      {o->plane_vyux, 1, {0, 0, 0, -1}, {1, 2, 0, 0}},       {o->plane_vuyx_alt, 1, {0, 0, 0, -1}, {2, 1, 0, 0}},
      {o->plane_uyva, 1, {0, 0, 0, 0}, {1, 0, 2, 3}},
  };
  bool progress = false;
  // A binding belongs in at most one mask. The first match takes over the uses of the result, and
  // a second would just add samples that nobody reads.
  for (const Layout &l : layouts) {
    if (!(l.mask & st.mask))
      continue;
    // The plane samples go behind the original lookup, which lower_tex_block does not visit again,
    // so they keep the sources as the earlier steps left them.
    b->cursor = pyr_after_instr(&tex->instr);
    pyr_def *planes[3];
    for (unsigned p = 0; p < l.planes; p++)
      planes[p] = sample_plane(b, tex, p, o);
    pyr_def *ch[4];
    for (unsigned i = 0; i < 4; i++)
      ch[i] = l.p[i] < 0 ? pyr_imm_float(b, 1.0f) : pyr_channel(b, planes[l.p[i]], unsigned(l.c[i]));
    convert_yuv_to_rgb(b, tex, ch[0], ch[1], ch[2], ch[3], o, st.binding);
    progress = true;
  }
  return progress;
}

pyr_def *swizzle_constant(pyr_builder *b, pyr_tex_instr *tex, unsigned sel)
{
  // Selector 4 gives zeros and anything else ones: 1.0 for a 32-bit float result, otherwise the
  // integer 1. The lanes are equal, so a caller can take the whole vector or any one channel.
  const bool f32 = tex->dest_type == (pyr_type_float | 32);
  pyr_const_value v[4];
  for (auto &c : v)
    c = sel == 4 ? pyr_const_value_for_uint(0, 32) : f32 ? pyr_const_value_for_float(1.0, 32) : pyr_const_value_for_uint(1, 32);
  return pyr_build_imm(b, 4, 32, v);
}

bool lower_swizzle(pyr_builder *b, pyr_tex_instr *tex, const TexState &st)
{
  // The bound on texture_index protects the table read below. Queries return sizes and the like,
  // not colour channels, so they are left alone.
  if (!(st.mask & st.o->result_swizzle_mask) || pyr_tex_instr_is_query(tex) ||
      (tex->is_shadow && tex->is_new_style_shadow) || tex->texture_index >= 32)
    return false;
  const uint8_t *row = st.o->result_swizzles[tex->texture_index];
  b->cursor = pyr_after_instr(&tex->instr);
  // A gather returns one channel of four texels, so the swizzle picks which channel to gather
  // rather than reordering lanes. With row {2, 1, 0, 3}, a gather of component 0 becomes one of
  // component 2.
  if (tex->op == pyr_texop_tg4) {
    const unsigned sel = row[tex->component];
    // No channel holds a constant, so the gathered result is replaced in its later uses.
    if (sel > 3)
      rewrite_later_uses(tex, swizzle_constant(b, tex, sel == 4 ? 4 : 5));
    else
      tex->component = sel & 3;
    return true;
  }
  // Rows made of real channels need a single swizzle; the loop further down handles rows that mix
  // in constants.
  if (row[0] <= 3 && row[1] <= 3 && row[2] <= 3 && row[3] <= 3) {
    const unsigned swiz[4] = {row[0], row[1], row[2], row[3]};
    rewrite_later_uses(tex, pyr_swizzle(b, &tex->def, swiz, 4));
    return true;
  }
  pyr_def *c[4];
  // Selectors 0 to 3 copy a channel, 4 writes zero and larger ones write one.
  for (unsigned i = 0; i < 4; i++)
    c[i] = row[i] <= 3 ? pyr_channel(b, &tex->def, row[i]) : pyr_channel(b, swizzle_constant(b, tex, row[i] == 4 ? 4 : 5), 0);
  rewrite_later_uses(tex, pyr_vec(b, c, 4));
  return true;
}

bool lower_srgb(pyr_builder *b, pyr_tex_instr *tex, const TexState &st)
{
  if (!(st.mask & st.o->srgb_decode_mask) || pyr_tex_instr_is_query(tex) || tex->is_shadow)
    return false;
  // Placed directly behind the lookup, and so ahead of a swizzle that lower_swizzle has already
  // put there: colours are decoded in the texture's own channel order before they are reordered.
  b->cursor = pyr_after_instr(&tex->instr);
  pyr_def *rgb = tex->def.num_components == 3 ? &tex->def : pyr_trim_vector(b, &tex->def, 3);
  pyr_def *lin = pyr_format_srgb_to_linear(b, rgb);
  // Alpha is stored linearly in sRGB formats, so it passes through as it is.
  pyr_def *c[4] = {pyr_channel(b, lin, 0), pyr_channel(b, lin, 1), pyr_channel(b, lin, 2),
                   pyr_channel(b, &tex->def, 3)};
  rewrite_later_uses(tex, pyr_vec(b, c, 4));
  return true;
}

bool lower_packing(pyr_builder *b, pyr_tex_instr *tex, const TexState &st)
{
  if (!st.o->packing_filter || tex->op == pyr_texop_txs || tex->op == pyr_texop_query_levels ||
      tex->op == pyr_texop_texture_samples)
    return false;
  // The callback decides the packing per lookup: 0 leaves the result alone, 2 means four 8-bit
  // unorm values in the first channel, and other values mean 16-bit fields.
  const unsigned kind = st.o->packing_filter(tex, st.o->packing_data);
  if (!kind)
    return false;
  b->cursor = pyr_after_instr(&tex->instr);
  pyr_def *r = &tex->def;
  const unsigned base = pyr_alu_type_get_base_type(pyr_alu_type(tex->dest_type));
  if (kind == 2) {
    rewrite_later_uses(tex, pyr_unpack_unorm_4x8(b, pyr_channel(b, r, 0)));
  } else if (base == pyr_type_int || base == pyr_type_uint) {
    // Integer results are widened with or without sign to match the declared type, which the float
    // path below does not have to consider.
    const unsigned bits[4] = {16, 16, 16, 16};
    rewrite_later_uses(tex, pyr_format_unpack_int(b, r, bits, 4, base == pyr_type_int));
  } else {
    // Number of 16-bit values to recover: the normal result size plus the residency code of a
    // sparse lookup.
    const unsigned n = pyr_tex_instr_result_size(tex) + tex->is_sparse;
    pyr_def *fields[16];
    unsigned k = 0;
    // Takes 16-bit fields from the low end of each component until n are found. Two 32-bit
    // components give four fields, enough for an ordinary colour.
    for (unsigned c = 0; c < r->num_components && k < n; c++) {
      pyr_def *comp = pyr_channel(b, r, c);
      pyr_def *halves = comp->bit_size == 32   ? pyr_unpack_32_2x16(b, comp)
                        : comp->bit_size == 64 ? pyr_unpack_64_4x16(b, comp)
                                               : nullptr;
      // A 16-bit component gives one field through the shift by 0. One below 16 bits gives 0 here
      // and is widened into a single field after the loop.
      const unsigned per = comp->bit_size / 16;
      for (unsigned h = 0; h < per && k < n; h++)
        fields[k++] = halves ? pyr_channel(b, halves, h) : pyr_u2uN(b, pyr_ushr_imm(b, comp, h * 16), 16);
      if (comp->bit_size < 16 && k < n)
        fields[k++] = pyr_u2uN(b, comp, 16);
    }
    // The components may run out before n fields are found, so the vector is built from the k that
    // exist.
    pyr_def *v = pyr_vec(b, fields, k);
    rewrite_later_uses(tex, v->bit_size == 32 ? v : pyr_f2f32(b, v));
  }
  return true;
}

// --- levels of detail --------------------------------------------------------

void lower_lod(pyr_builder *b, pyr_tex_instr *tex, pyr_def *lod)
{
  // Turns the lookup into one at an explicit level. The bias is added before the minimum is
  // applied, so the minimum holds for the final level: level 1.5 with bias 1 and minimum 3 samples
  // level 3.
  if (pyr_def *bias = take_src(tex, pyr_tex_src_bias)) {
    pyr_def *fb = bias->bit_size == lod->bit_size ? bias : lod->bit_size == 16 ? pyr_f2f16(b, bias) : pyr_f2f32(b, bias);
    lod = pyr_fadd(b, lod, fb);
  }
  if (pyr_def *min = take_src(tex, pyr_tex_src_min_lod))
    lod = pyr_fmax(b, lod, min);
  // Both the bias and the minimum have been taken off by now, because the explicit level already
  // contains them.
  pyr_tex_instr_add_src(tex, pyr_tex_src_lod, lod);
  tex->op = pyr_texop_txl;
}

void replace_gradient_with_lod(pyr_builder *b, pyr_def *lod, pyr_tex_instr *tex)
{
  // Both gradients go, as the level worked out from them replaces them. A minimum level is folded
  // in with a maximum, as in lower_lod.
  take_src(tex, pyr_tex_src_ddx);
  take_src(tex, pyr_tex_src_ddy);
  if (pyr_def *min = take_src(tex, pyr_tex_src_min_lod))
    lod = pyr_fmax(b, lod, min);
  pyr_tex_instr_add_src(tex, pyr_tex_src_lod, lod);
  tex->op = pyr_texop_txl;
}

pyr_def *gradient_lod(pyr_builder *b, pyr_tex_instr *tex)
{
  // Estimates the level as log2 of the longer footprint axis in texels. It must run while the
  // gradients are still sources, that is before replace_gradient_with_lod.
  pyr_def *s = texture_size_f(b, tex);
  pyr_def *ddx = src_of(tex, pyr_tex_src_ddx), *ddy = src_of(tex, pyr_tex_src_ddy);
  if (tex->sampler_dim == GLSL_SAMPLER_DIM_CUBE) {
    pyr_def *p = src_of(tex, pyr_tex_src_coord);
    // Drops the layer of a cube array; face selection needs just the direction.
    p = pyr_trim_vector(b, p, 3);
    pyr_def *a = pyr_fabs(b, p);
    pyr_def *ax = pyr_channel(b, a, 0), *ay = pyr_channel(b, a, 1), *az = pyr_channel(b, a, 2);
    // Finds the largest component of the direction. Z is tested first and wins ties, then Y, and X
    // is what remains.
    pyr_def *zsel = pyr_fge(b, az, pyr_fmax(b, ax, ay));
    pyr_def *ysel = pyr_fge(b, ay, pyr_fmax(b, ax, az));
    auto major = [&](pyr_def *v) {
      // Moves the major axis into lane 2: with Y major (x, y, z) becomes (x, z, y), with X major
      // it becomes (y, z, x). The gradients go through the same selection so that their lanes
      // match the direction's.
      const unsigned xzy[3] = {0, 2, 1}, yzx[3] = {1, 2, 0};
      pyr_def *sel_y = pyr_bcsel(b, ysel, pyr_swizzle(b, v, xzy, 3), pyr_swizzle(b, v, yzx, 3));
      return pyr_bcsel(b, zsel, v, sel_y);
    };
    pyr_def *q = major(p), *dqdx = major(ddx), *dqdy = major(ddy);
    // Face coordinates are q.xy / q.z, so their derivatives follow the quotient rule: (dq.xy - t *
    // dq.z) / q.z, where t is q.xy / q.z.
    pyr_def *r = pyr_frcp(b, pyr_channel(b, q, 2));
    pyr_def *t = pyr_fmul(b, pyr_trim_vector(b, q, 2), r);
    pyr_def *dx = pyr_fmul(b, r, pyr_fsub(b, pyr_trim_vector(b, dqdx, 2), pyr_fmul(b, t, pyr_channel(b, dqdx, 2))));
    pyr_def *dy = pyr_fmul(b, r, pyr_fsub(b, pyr_trim_vector(b, dqdy, 2), pyr_fmul(b, t, pyr_channel(b, dqdy, 2))));
    // Squared lengths are compared, which saves square roots; the factor 0.5 on the logarithm
    // makes up for it.
    pyr_def *m = pyr_fmax(b, pyr_fdot(b, dx, dx), pyr_fdot(b, dy, dy));
    pyr_def *l = pyr_channel(b, s, 0);
    // Face coordinates run from -1 to 1, so one unit covers half an edge, hence the -1. With a
    // 256-texel edge and a step of 2/256, l * l * m is 4, and 0.5 * 2 - 1 = 0: one texel per pixel
    // is level 0.
    return pyr_fadd(b, pyr_imm_float(b, -1.0f),
                    pyr_fmul(b, pyr_imm_float(b, 0.5f), pyr_flog2(b, pyr_fmul(b, l, pyr_fmul(b, l, m)))));
  }
  const unsigned n = tex->sampler_dim == GLSL_SAMPLER_DIM_1D ? 1 : tex->sampler_dim == GLSL_SAMPLER_DIM_3D ? 3 : 2;
  // Keeps the real dimensions and drops the layer count that an array's size carries.
  s = pyr_channels(b, s, pyr_component_mask(n));
  pyr_def *dpdx = pyr_fmul(b, ddx, s), *dpdy = pyr_fmul(b, ddy, s);
  // The longer of the two footprint axes decides. On a 256x256 texture, steps of 4/256 in x and
  // 1/256 in y measure 4 and 1 texels, so the level is log2(4) = 2. With one dimension the
  // absolute value is the length.
  pyr_def *rho = n == 1 ? pyr_fmax(b, pyr_fabs(b, dpdx), pyr_fabs(b, dpdy))
                        : pyr_fmax(b, pyr_fsqrt(b, pyr_fdot(b, dpdx, dpdx)), pyr_fsqrt(b, pyr_fdot(b, dpdy, dpdy)));
  return pyr_flog2(b, rho);
}

pyr_intrinsic_instr *as_intrinsic(pyr_def *d)
{
  // Returns null when something other than an intrinsic produced the value, so callers can test
  // kind and presence at once.
  pyr_instr *i = pyr_def_instr(d);
  return i->type == pyr_instr_type_intrinsic ? pyr_instr_as_intrinsic(i) : nullptr;
}

} // namespace

unsigned pyr_tex_parse_txd_coords(const pyr_shader *shader, pyr_tex_instr *tex, pyr_tex_txd_coord_pair *pairs)
{
  // Returns the number of gradient components if each ddx and ddy component is the derivative of
  // the same coordinate component, else 0. `pairs` needs an entry per gradient component, and may
  // be partly written when the result is 0.
  if (tex->op != pyr_texop_txd || tex->texture_non_uniform || tex->sampler_non_uniform)
    return 0;
  pyr_def *coord = src_of(tex, pyr_tex_src_coord), *ddx = src_of(tex, pyr_tex_src_ddx),
          *ddy = src_of(tex, pyr_tex_src_ddy);
  if (!coord || !ddx || !ddy)
    return 0;
  // Plain derivatives are accepted just where the options say they are computed like the coarse
  // ones; otherwise the match would change the sampled level.
  const bool plain = shader->options && shader->options->plain_derivatives_are_coarse;
  for (unsigned l = 0; l < ddx->num_components; l++) {
    if (l >= coord->num_components || l >= ddy->num_components)
      return 0;
    // Looks through moves and swizzles, so that values rebuilt component by component still
    // compare equal.
    pyr_scalar c = pyr_scalar_chase_movs({coord, l});
    for (unsigned k = 0; k < 2; k++) {
      pyr_scalar d = pyr_scalar_chase_movs({k ? ddy : ddx, l});
      pyr_intrinsic_instr *intr = as_intrinsic(d.def);
      const pyr_intrinsic_op coarse = k ? pyr_intrinsic_ddy_coarse : pyr_intrinsic_ddx_coarse;
      const pyr_intrinsic_op fine = k ? pyr_intrinsic_ddy : pyr_intrinsic_ddx;
      if (!intr || !(intr->intrinsic == coarse || (plain && intr->intrinsic == fine)))
        return 0;
      // The derivative's component d.comp belongs to the same component of its operand. That one
      // must be the very scalar the coordinate uses, not merely an equal value.
      pyr_scalar arg = pyr_scalar_chase_movs({intr->src[0].def, d.comp});
      if (arg.def != c.def || arg.comp != c.comp)
        return 0;
      (k ? pairs[l].ddy : pairs[l].ddx) = intr;
    }
  }
  return ddx->num_components;
}

namespace {

bool contains_other_jump(pyr_cf_node *node)
{
  // Tells whether control could leave past this node by a break or continue. Those inside a nested
  // loop stay within it, so loops answer false; returns and terminates in them are caught through
  // last_end_index.
  switch (node->type) {
  case pyr_cf_node_loop: return false;
  case pyr_cf_node_block: return pyr_block_ends_in_jump(pyr_cf_node_as_block(node));
  case pyr_cf_node_if: {
    struct pyr_if *nif = pyr_cf_node_as_if(node);
    for (pyr_list *l : {&nif->then_list, &nif->else_list})
      pyr_list_foreach(pyr_cf_node, child, l) if (contains_other_jump(child)) return true;
    return false;
  }
  default: return false;
  }
}

bool txd_to_implicit(pyr_tex_instr *tex, pyr_shader *shader, const TexState &st)
{
  pyr_tex_txd_coord_pair pairs[4] = {};
  // A clamped lookup has gradients of the coordinate before clamping. Deriving them again from the
  // clamped one would give zero past the edge, so such lookups keep theirs.
  if (!pyr_shader_supports_implicit_lod(shader) || st.clamp_mask)
    return false;
  const unsigned n = pyr_tex_parse_txd_coords(shader, tex, pairs);
  if (!n || n > 4)
    return false;
  // An implicit lookup takes its derivatives where it stands. That matches the explicit ones if
  // the same invocations run at both places, which the checks below establish for each derivative.
  pyr_block *tb = tex->instr.block;
  for (unsigned l = 0; l < n; l++) {
    for (pyr_intrinsic_instr *d : {pairs[l].ddx, pairs[l].ddy}) {
      pyr_block *db = d->instr.block;
      // Both blocks must lie in the same control-flow list, and no return, halt, abort or
      // terminate may stand between the derivative and the lookup.
      if (db->cf_node.parent != tb->cf_node.parent || d->instr.index < st.last_end_index)
        return false;
      if (db == tb)
        continue;
      // Walk back from the node before the lookup's block to the derivative's.
      for (pyr_cf_node *node = pyr_cf_node_prev(&tb->cf_node);; node = pyr_cf_node_prev(node)) {
        // Running out of nodes means the derivative's block does not precede the lookup in this
        // list. A jump on the way could have sent some invocations elsewhere.
        if (!node || contains_other_jump(node))
          return false;
        if (node == &db->cf_node)
          break;
      }
    }
  }
  tex->op = pyr_texop_tex;
  take_src(tex, pyr_tex_src_ddx);
  take_src(tex, pyr_tex_src_ddy);
  return true;
}

bool sampler_lod_bias(pyr_builder *b, pyr_tex_instr *tex)
{
  b->cursor = pyr_before_instr(&tex->instr);
  // Reads the bias of the sampler as a 16-bit float. How it is applied depends on how the lookup
  // chooses its level.
  pyr_def *bias = pyr_build_texture_query(b, tex, pyr_texop_lod_bias, 1, pyr_alu_type(pyr_type_float | 16), false, false);
  if (tex->op == pyr_texop_tex) {
    tex->op = pyr_texop_txb;
    pyr_tex_instr_add_src(tex, pyr_tex_src_bias, bias);
  } else if (tex->op == pyr_texop_txd) {
    pyr_def *ddx = take_src(tex, pyr_tex_src_ddx), *ddy = take_src(tex, pyr_tex_src_ddy);
    auto to32 = [&](pyr_def *x) { return x->bit_size == 32 ? x : pyr_f2f32(b, x); };
    // The level is the logarithm of the gradient length, so scaling both gradients by 2^bias adds
    // the bias to it: a bias of 1 doubles them and raises the level by one.
    pyr_def *f = pyr_fexp2(b, to32(bias));
    pyr_tex_instr_add_src(tex, pyr_tex_src_ddx, pyr_fmul(b, to32(ddx), f));
    pyr_tex_instr_add_src(tex, pyr_tex_src_ddy, pyr_fmul(b, to32(ddy), f));
  } else {
    const pyr_tex_src_type kind = tex->op == pyr_texop_txl ? pyr_tex_src_lod : pyr_tex_src_bias;
    // A level or bias already present is narrowed to 16 bits to match the queried one, and the sum
    // takes its place.
    if (pyr_def *old = take_src(tex, kind))
      bias = pyr_fadd(b, old->bit_size == 16 ? old : pyr_f2f16(b, old), bias);
    pyr_tex_instr_add_src(tex, kind, bias);
  }
  return true;
}

bool txd_selected(const pyr_lower_tex_options *o, pyr_tex_instr *tex)
{
  if (tex->op != pyr_texop_txd)
    return false;
  // The conditions are independent, and one is enough. The callback comes last, so it is asked
  // just about lookups that no flag has selected.
  return o->txd_all || (o->txd_min_lod && src_of(tex, pyr_tex_src_min_lod)) || (tex->is_shadow && o->txd_shadow) ||
         (tex->sampler_dim == GLSL_SAMPLER_DIM_CUBE && o->txd_cube) ||
         (tex->sampler_dim == GLSL_SAMPLER_DIM_3D && o->txd_3d) || (tex->is_array && o->txd_array) ||
         (o->txd_filter && o->txd_filter(&tex->instr, o->txd_filter_data));
}

bool split_gather_offsets(pyr_builder *b, pyr_tex_instr *tex)
{
  // Hardware takes one offset per gather, so the lookup is issued four times. Result lane i comes
  // from the gather that uses tg4_offsets[i].
  b->cursor = pyr_after_instr(&tex->instr);
  pyr_def *w[4], *residency = nullptr;
  for (unsigned i = 0; i < 4; i++) {
    pyr_tex_instr *g = new_like(b, tex, pyr_texop_tg4, tex->num_srcs + 1);
    g->is_gather_implicit_lod = tex->is_gather_implicit_lod;
    g->component = tex->component;
    g->backend_flags = tex->backend_flags;
    for (unsigned s = 0; s < tex->num_srcs; s++) {
      g->src[s].src_type = tex->src[s].src_type;
      g->src[s].src = pyr_src_for_ssa(tex->src[s].src.def);
    }
    // Going through a signed 64-bit value keeps the sign: -1 becomes 0xffffffff in the 32-bit
    // constant.
    pyr_const_value off[2] = {pyr_const_value_for_uint(uint64_t(int64_t(tex->tg4_offsets[i][0])), 32),
                              pyr_const_value_for_uint(uint64_t(int64_t(tex->tg4_offsets[i][1])), 32)};
    g->src[tex->num_srcs].src_type = pyr_tex_src_offset;
    g->src[tex->num_srcs].src = pyr_src_for_ssa(pyr_build_imm(b, 2, 32, off));
    pyr_def_init(&g->instr, &g->def, pyr_tex_instr_result_size(g) + g->is_sparse, tex->def.bit_size);
    pyr_builder_instr_insert(b, &g->instr);
    // Lane 3 of a gather is the texel at the footprint's base position, the one the offset points
    // at.
    w[i] = pyr_channel(b, &g->def, 3);
    if (tex->is_sparse) {
      // The residency code follows the four texels. The four codes are combined so that the result
      // reports resident if all the gathers were.
      pyr_def *code = pyr_channel(b, &g->def, 4);
      residency = residency ? _pyr_build_sparse_residency_code_and(b, residency, code) : code;
    }
  }
  pyr_def *comps[5] = {w[0], w[1], w[2], w[3], residency};
  pyr_def *v = pyr_vec(b, comps, tex->is_sparse ? 5 : 4);
  pyr_def_rewrite_uses(&tex->def, v);
  pyr_instr_remove_v(&tex->instr);
  return true;
}

bool fragment_fetch(pyr_builder *b, pyr_tex_instr *tex, const TexState &st)
{
  // Compressed multisample textures keep a mask that maps samples to stored fragments. This query
  // is answered from the mask alone: the samples count as identical where it is 0.
  if (tex->op == pyr_texop_samples_identical) {
    b->cursor = pyr_after_instr(&tex->instr);
    pyr_tex_instr *m = pyr_instr_as_tex(pyr_instr_clone(b->shader, &tex->instr));
    m->op = pyr_texop_fragment_mask_fetch_amd;
    m->dest_type = pyr_type_uint | 32;
    pyr_def_init(&m->instr, &m->def, 1, 32);
    pyr_builder_instr_insert(b, &m->instr);
    pyr_def_rewrite_uses(&tex->def, pyr_ieq(b, &m->def, pyr_imm_int(b, 0)));
    pyr_instr_remove_v(&tex->instr);
    return true;
  }
  if (tex->op != pyr_texop_txf_ms)
    return false;
  // Folded in first, so that the mask and the fragment are fetched at the same texel.
  lower_offset(b, st, tex);
  b->cursor = pyr_before_instr(&tex->instr);
  // Looked up after lower_offset, which may have removed a source. The mask covers all the samples
  // of a texel, so its fetch leaves out the sample index.
  const int msi = pyr_tex_instr_src_index(tex, pyr_tex_src_ms_index);
  pyr_tex_instr *m = pyr_tex_instr_create(b->shader, tex->num_srcs - (msi >= 0));
  m->op = pyr_texop_fragment_mask_fetch_amd;
  m->coord_components = tex->coord_components;
  m->sampler_dim = tex->sampler_dim;
  m->is_array = tex->is_array;
  m->texture_non_uniform = tex->texture_non_uniform;
  m->can_speculate = tex->can_speculate;
  m->dest_type = pyr_type_uint | 32;
  unsigned k = 0;
  for (unsigned i = 0; i < tex->num_srcs; i++) {
    if (int(i) == msi)
      continue;
    m->src[k].src_type = tex->src[i].src_type;
    m->src[k++].src = pyr_src_for_ssa(tex->src[i].src.def);
  }
  pyr_def_init(&m->instr, &m->def, 1, 32);
  pyr_builder_instr_insert(b, &m->instr);
  // Replaces the sample number by the fragment number the mask holds for it. The original
  // instruction then fetches that fragment directly.
  if (msi >= 0)
    pyr_src_rewrite(&tex->src[msi].src, pyr_build_fmask_sample_index(b, &m->def, tex->src[msi].src.def));
  tex->op = pyr_texop_fragment_fetch_amd;
  return true;
}

// --- the order ----------------------------------------------------------------

bool lower_one(pyr_builder *b, pyr_tex_instr *tex, TexState &st)
{
  // The steps run in this order on one lookup, and each works on what the earlier ones left. Step
  // 9 may swap `tex` for a new instruction, and the steps that remove the lookup return at once,
  // as nothing may touch it afterwards.
  const pyr_lower_tex_options *o = st.o;
  pyr_shader *shader = b->shader;
  bool progress = false;

  // 1. Constant indices into the dynamic offsets.
  if (o->index_to_offset) {
    for (unsigned i = 0; i < tex->num_srcs; i++) {
      uint32_t *index = tex->src[i].src_type == pyr_tex_src_texture_offset   ? &tex->texture_index
                        : tex->src[i].src_type == pyr_tex_src_sampler_offset ? &tex->sampler_index
                                                                             : nullptr;
      // An index of 0 adds nothing to the offset, so it is left alone and does not count as
      // progress.
      if (!index || !*index)
        continue;
      pyr_def *s = tex->src[i].src.def;
      // Cuts the index to the width of the offset it is added to. Index 3 with offset s becomes
      // offset s + 3 and index 0, and the later steps see that 0.
      const uint64_t v = pyr_const_value_as_uint(pyr_const_value_for_uint(*index, s->bit_size), s->bit_size);
      if (v) {
        b->cursor = pyr_before_instr(&tex->instr);
        pyr_src_rewrite(&tex->src[i].src, pyr_iadd_imm(b, s, v));
      }
      *index = 0;
      progress = true;
    }
  }

  // 2. Coordinates clamped in the shader, by sampler.
  st.clamp_mask = 0;
  if (pyr_tex_instr_need_sampler(tex) && tex->sampler_index <= 31) {
    // Bits 0, 1 and 2 stand for s, t and r, which step 9 matches to coordinate components 0, 1 and
    // 2. Lookups without a sampler have nothing to clamp.
    st.clamp_mask = (bit_set(o->clamp_s, tex->sampler_index) ? 1 : 0) | (bit_set(o->clamp_t, tex->sampler_index) ? 2 : 0) |
                    (bit_set(o->clamp_r, tex->sampler_index) ? 4 : 0);
  }

  // 3. Projection.
  if (((o->project_dims >> tex->sampler_dim) & 1) || st.clamp_mask || (o->project_arrays && tex->is_array)) {
    // Clamping forces the division into the shader, because the limits apply to the coordinate
    // after projection.
    if (pyr_def *proj = take_src(tex, pyr_tex_src_projector)) {
      b->cursor = pyr_before_instr(&tex->instr);
      pyr_def *r = pyr_frcp(b, proj);
      for (unsigned i = 0; i < tex->num_srcs; i++) {
        pyr_tex_src_type t = tex->src[i].src_type;
        if (t != pyr_tex_src_coord && t != pyr_tex_src_comparator)
          continue;
        pyr_def *s = tex->src[i].src.def;
        pyr_def *p = pyr_fmul(b, s, r);
        // The layer of an array is not projected, while the shadow comparator is divided like the
        // coordinate.
        if (t == pyr_tex_src_coord && tex->is_array && s->num_components >= 2)
          p = keep_layer(b, tex, p, s);
        pyr_src_rewrite(&tex->src[i].src, p);
      }
      progress = true;
    }
  }

  // 4. Offsets into the coordinate.
  if ((tex->op == pyr_texop_txf && o->offset_txf) || (st.clamp_mask && src_of(tex, pyr_tex_src_coord)) ||
      (tex->sampler_dim == GLSL_SAMPLER_DIM_RECT && o->offset_rect) ||
      (o->offset_filter && o->offset_filter(&tex->instr, o->callback_data)))
    progress |= lower_offset(b, st, tex);

  // 5. Rectangle textures.
  if (o->rect_to_2d && tex->sampler_dim == GLSL_SAMPLER_DIM_RECT && tex->op != pyr_texop_txf) {
    if (pyr_tex_instr_is_query(tex)) {
      tex->sampler_dim = GLSL_SAMPLER_DIM_2D;
    } else if (int ci = pyr_tex_instr_src_index(tex, pyr_tex_src_coord); ci >= 0) {
      // Changed before texture_scale, whose size query is made from this instruction. Where the
      // scale is loaded instead, the lookup stays a rectangle one.
      if (!texture_scaling(st))
        tex->sampler_dim = GLSL_SAMPLER_DIM_2D;
      b->cursor = pyr_before_instr(&tex->instr);
      pyr_def *scale = texture_scale(b, st, tex);
      b->cursor = pyr_before_instr(&tex->instr);
      ci = pyr_tex_instr_src_index(tex, pyr_tex_src_coord);
      // Texel coordinates become normalised: x = 320 on a texture 640 wide becomes 0.5.
      pyr_src_rewrite(&tex->src[ci].src, pyr_fmul(b, tex->src[ci].src.def, scale));
    }
    progress = true;
  }

  // 6. 1D textures as 2D ones.
  if (tex->sampler_dim == GLSL_SAMPLER_DIM_1D && (o->one_d_to_2d || (o->one_d_shadow_to_2d && tex->is_shadow))) {
    b->cursor = pyr_before_instr(&tex->instr);
    // The sources whose width depends on the dimension are all removed first and then added again
    // with a second component.
    pyr_def *coord = take_src(tex, pyr_tex_src_coord), *offset = take_src(tex, pyr_tex_src_offset);
    pyr_def *ddx = take_src(tex, pyr_tex_src_ddx), *ddy = take_src(tex, pyr_tex_src_ddy);
    tex->sampler_dim = GLSL_SAMPLER_DIM_2D;
    if (coord) {
      // 0.5 is the middle of the single row, so filtering stays centred on it. A texel fetch
      // addresses row 0 instead.
      pyr_def *y = fimm(b, tex->op == pyr_texop_txf ? 0.0 : 0.5, coord->bit_size);
      if (pyr_alu_type_get_base_type(pyr_tex_instr_src_type(tex, 0)) != pyr_type_float && tex->op == pyr_texop_txf)
        y = pyr_imm_intN_t(b, 0, coord->bit_size);
      tex->coord_components++;
      pyr_def *c[3] = {pyr_channel(b, coord, 0), y, nullptr};
      pyr_def *nc;
      // The layer moves from component 1 to 2: (x, layer) becomes (x, 0.5, layer). A
      // level-of-detail query carries no layer in its coordinate.
      if (tex->is_array && tex->op != pyr_texop_lod) {
        c[2] = pyr_channel(b, coord, 1);
        nc = pyr_vec(b, c, 3);
      } else {
        nc = pyr_vec(b, c, 2);
      }
      pyr_tex_instr_add_src(tex, pyr_tex_src_coord, nc);
    }
    auto widen = [&](pyr_def *v) {
      if (v->num_components == 2)
        return v;
      // Integer zero has the same bits as 0.0, so this serves offsets and gradients alike. There
      // is no movement along the added axis.
      pyr_def *c[2] = {pyr_channel(b, v, 0), pyr_imm_intN_t(b, 0, v->bit_size)};
      return pyr_vec(b, c, 2);
    };
    if (offset)
      pyr_tex_instr_add_src(tex, pyr_tex_src_offset, widen(offset));
    if (ddx || ddy) {
      if (ddx)
        pyr_tex_instr_add_src(tex, pyr_tex_src_ddx, widen(ddx));
      if (ddy)
        pyr_tex_instr_add_src(tex, pyr_tex_src_ddy, widen(ddy));
    }
    if (tex->op == pyr_texop_txs) {
      // The 2D query also returns a height, so the result grows before it is read. Users still
      // expect the 1D shape: (width, 1, layers) is handed on as (width, layers).
      tex->def.num_components = uint8_t(tex->is_array ? 3 : 2);
      b->cursor = pyr_after_instr(&tex->instr);
      const unsigned xz[2] = {0, 2};
      pyr_def *v = tex->is_array ? pyr_swizzle(b, &tex->def, xz, 2) : pyr_channel(b, &tex->def, 0);
      rewrite_later_uses(tex, v);
    }
    progress = true;
  }

  // 7. The binding the masks by texture test.
  if (int di = pyr_tex_instr_src_index(tex, pyr_tex_src_texture_deref); di >= 0) {
    pyr_deref_instr *d = pyr_src_as_deref(tex->src[di].src);
    // Climbs from array elements and members to the variable that holds the binding. If the chain
    // ends without one, the mask is 0 and the per-texture conversions are skipped.
    while (d && d->deref_type != pyr_deref_type_var)
      d = pyr_deref_instr_parent(d);
    st.binding = d ? d->var->data.binding : 0;
    st.mask = d && st.binding < 32 ? 1u << st.binding : 0;
  } else {
    st.binding = tex->texture_index;
    st.mask = tex->texture_index < 32 ? 1u << tex->texture_index : 0;
  }

  // 8. YUV planes.
  if (!pyr_tex_instr_is_query(tex))
    progress |= lower_yuv(b, tex, st);

  // 9. Clamping.
  if (st.clamp_mask) {
    // Clamping makes the coordinate constant past the edge, which would turn its derivatives to
    // zero and select the sharpest level. The level or the gradients are therefore fixed from the
    // unclamped coordinate first.
    if (tex->op == pyr_texop_txb) {
      b->cursor = pyr_before_instr(&tex->instr);
      const int bi = pyr_tex_instr_src_index(tex, pyr_tex_src_bias);
      pyr_def *bias = tex->src[bi].src.def;
      pyr_def *lod = pyr_fadd(b, pyr_get_texture_lod(b, tex), bias);
      tex = replace_with(b, tex, pyr_texop_txl, bi, {{pyr_tex_src_lod, lod}});
    } else if (tex->op == pyr_texop_tex) {
      b->cursor = pyr_before_instr(&tex->instr);
      pyr_def *coord = src_of(tex, pyr_tex_src_coord);
      // The layer has no place in the gradients.
      if (tex->is_array)
        coord = pyr_trim_vector(b, coord, tex->coord_components - 1);
      pyr_def *dx = pyr_build_deriv(b, coord, pyr_intrinsic_ddx), *dy = pyr_build_deriv(b, coord, pyr_intrinsic_ddy);
      tex = replace_with(b, tex, pyr_texop_txd, -1, {{pyr_tex_src_ddx, dx}, {pyr_tex_src_ddy, dy}});
    }
    b->cursor = pyr_before_instr(&tex->instr);
    const int ci = pyr_tex_instr_src_index(tex, pyr_tex_src_coord);
    if (ci >= 0) {
      pyr_def *coord = tex->src[ci].src.def;
      // Rectangle coordinates are in texels and are limited to 0 up to the size; the others are
      // limited to 0 up to 1.
      pyr_def *size = tex->sampler_dim == GLSL_SAMPLER_DIM_RECT ? texture_size_f(b, tex) : nullptr;
      b->cursor = pyr_before_instr(&tex->instr);
      pyr_def *c[4];
      // The layer is left out of the count, so a mask bit for r cannot clamp the layer of a 2D
      // array.
      const unsigned clamped = tex->coord_components - (tex->is_array ? 1 : 0);
      for (unsigned i = 0; i < coord->num_components; i++) {
        c[i] = pyr_channel(b, coord, i);
        // A mask of 5 clamps components 0 and 2 and passes component 1 through.
        if (i >= clamped || !((st.clamp_mask >> i) & 1))
          continue;
        c[i] = size ? pyr_fmin(b, pyr_fmax(b, c[i], fimm(b, 0.0, c[i]->bit_size)), pyr_channel(b, size, i))
                    : pyr_fsat(b, c[i]);
      }
      pyr_src_rewrite(&tex->src[pyr_tex_instr_src_index(tex, pyr_tex_src_coord)].src, pyr_vec(b, c, coord->num_components));
    }
    progress = true;
  }

  // 10.-12. Gather order, result swizzle, sRGB.
  if (o->tg4_swizzle_fixup && tex->op == pyr_texop_tg4) {
    // Result conversions are inserted directly behind the lookup, ahead of those already there,
    // and the later ones then read the new value. Steps that run later are thus applied earlier to
    // the data: unpacking comes before sRGB decoding, then the swizzle, and this reordering last.
    b->cursor = pyr_after_instr(&tex->instr);
    const unsigned zwyx[4] = {2, 3, 1, 0};
    rewrite_later_uses(tex, pyr_swizzle(b, &tex->def, zwyx, 4));
    progress = true;
  }
  progress |= lower_swizzle(b, tex, st);
  progress |= lower_srgb(b, tex, st);

  // 13. Biased shadow lookups with a minimum level.
  if (o->txb_shadow_min_lod && tex->op == pyr_texop_txb && tex->is_shadow && src_of(tex, pyr_tex_src_min_lod)) {
    b->cursor = pyr_before_instr(&tex->instr);
    // The implicit level is queried while the bias is still a separate source; lower_lod then adds
    // the bias and applies the minimum.
    pyr_def *lod = pyr_get_texture_lod(b, tex);
    b->cursor = pyr_before_instr(&tex->instr);
    lower_lod(b, tex, lod);
    progress = true;
  }

  // 14. Packed results.
  progress |= lower_packing(b, tex, st);

  // 15. The sampler's bias in the shader.
  if (o->sampler_lod_bias && pyr_tex_instr_need_sampler(tex) && tex->op != pyr_texop_tg4)
    progress |= sampler_lod_bias(b, tex);

  // 16. Gradients that are the coordinate's own derivatives.
  if (o->txd_to_implicit && tex->op == pyr_texop_txd)
    progress |= txd_to_implicit(tex, shader, st);

  // 17. Shadow gathers at 16 bits.
  if (o->tg4_shadow_16bit && tex->op == pyr_texop_tg4 && tex->is_shadow && tex->def.bit_size == 32 && !tex->is_sparse) {
    // The lookup itself now returns 16 bits. The conversion right behind it lets the users,
    // including the conversions added by earlier steps, go on reading 32 bits.
    tex->def.bit_size = 16;
    tex->dest_type = pyr_type_float | 16;
    b->cursor = pyr_after_instr(&tex->instr);
    rewrite_later_uses(tex, pyr_f2f32(b, &tex->def));
    progress = true;
  }

  // 18. Explicit gradients to an explicit level.
  if (txd_selected(o, tex)) {
    b->cursor = pyr_before_instr(&tex->instr);
    // The level is computed from the gradients before they are removed.
    pyr_def *lod = gradient_lod(b, tex);
    b->cursor = pyr_before_instr(&tex->instr);
    replace_gradient_with_lod(b, lod, tex);
    return true;
  }

  // 19. A default level.
  if (!src_of(tex, pyr_tex_src_lod) && (tex->op == pyr_texop_txl || tex->op == pyr_texop_txf ||
                                        tex->op == pyr_texop_txs || tex->op == pyr_texop_query_levels)) {
    b->cursor = pyr_before_instr(&tex->instr);
    // Integer zero has the bits of 0.0, so it suits lookups with a float level as well as fetches
    // and queries with an integer one.
    pyr_tex_instr_add_src(tex, pyr_tex_src_lod, pyr_imm_int(b, 0));
    return true;
  }

  // 20. Level 0 where the stage has no derivatives.
  if (o->invalid_implicit_lod && pyr_tex_instr_has_implicit_derivative(tex) &&
      tex->sampler_dim != GLSL_SAMPLER_DIM_RECT && !pyr_shader_supports_implicit_lod(shader)) {
    b->cursor = pyr_before_instr(&tex->instr);
    if (tex->op == pyr_texop_lod) {
      // A level query has no level source to set, so its answer becomes (0, 0). The instruction is
      // gone afterwards, hence the return.
      pyr_def_rewrite_uses(&tex->def, pyr_imm_zero(b, 2, 32));
      pyr_instr_remove_v(&tex->instr);
      return true;
    }
    // The level starts at zero, but a bias or minimum on the lookup still counts.
    lower_lod(b, tex, pyr_imm_int(b, 0));
    progress = true;
  }

  // 21. Sizes at a level from the level-0 size.
  if (o->txs_lod && tex->op == pyr_texop_txs) {
    const int li = pyr_tex_instr_src_index(tex, pyr_tex_src_lod);
    // Nothing to compute for level 0. This also stops a second run from lowering its own output,
    // whose level is the constant 0.
    if (li < 0 || (pyr_src_is_const(tex->src[li].src) &&
                   pyr_const_value_as_uint(pyr_src_as_const_value(tex->src[li].src)[0], tex->src[li].src.def->bit_size) == 0))
      return progress;
    pyr_def *lod = tex->src[li].src.def;
    b->cursor = pyr_before_instr(&tex->instr);
    pyr_src_rewrite(&tex->src[li].src, pyr_imm_intN_t(b, 0, lod->bit_size));
    b->cursor = pyr_after_instr(&tex->instr);
    pyr_def *size = &tex->def;
    // Halves the size per level but not below 1: 256 at level 10 shifts to 0 and becomes 1. The
    // outer minimum keeps a size of 0 at 0, where the lower limit alone would report 1.
    pyr_def *m = pyr_imin(b, size, pyr_imax(b, pyr_ushr(b, size, lod), pyr_imm_intN_t(b, 1, size->bit_size)));
    if (tex->is_array) {
      pyr_def *c[4];
      // The layer count is the same at all levels, so the last component is taken from the
      // unshifted size.
      for (unsigned i = 0; i < size->num_components; i++)
        c[i] = pyr_channel(b, i + 1 == size->num_components ? size : m, i);
      m = pyr_vec(b, c, size->num_components);
    }
    rewrite_later_uses(tex, m);
    return true;
  }

  // 22. Cube-array sizes from a 2D-array query.
  if (o->txs_cube_array && tex->op == pyr_texop_txs && tex->sampler_dim == GLSL_SAMPLER_DIM_CUBE && tex->is_array) {
    tex->sampler_dim = GLSL_SAMPLER_DIM_2D;
    b->cursor = pyr_after_instr(&tex->instr);
    pyr_def *h = pyr_channel(b, &tex->def, 1);
    // Cube faces are square, so the height serves for both sides. The 2D-array query counts faces
    // as layers: 12 layers are 12 / 6 = 2 cubes.
    pyr_def *c[3] = {h, h, pyr_idiv(b, pyr_channel(b, &tex->def, 2), pyr_imm_intN_t(b, 6, tex->def.bit_size))};
    rewrite_later_uses(tex, pyr_vec(b, c, 3));
    return true;
  }

  // 23. Four gathers for four offsets.
  if (o->tg4_offsets && tex->op == pyr_texop_tg4 && pyr_tex_instr_has_explicit_tg4_offsets(tex))
    return split_gather_offsets(b, tex);

  // 24. Fragment fetches.
  if (o->fragment_fetch && fragment_fetch(b, tex, st))
    return true;

  // 25. Level-of-detail queries over a constant coordinate.
  if (o->lod_zero_width && tex->op == pyr_texop_lod) {
    b->cursor = pyr_after_instr(&tex->instr);
    pyr_def *coord = src_of(tex, pyr_tex_src_coord);
    // Stays true while the absolute derivatives of the components seen so far add up to zero, that
    // is, while the coordinate does not change between neighbouring pixels.
    pyr_def *z = pyr_imm_true(b);
    for (unsigned c = 0; coord && c < coord->num_components; c++) {
      pyr_def *v = pyr_channel(b, coord, c);
      pyr_def *sum = pyr_fadd(b, pyr_fabs(b, pyr_build_deriv(b, v, pyr_intrinsic_ddx)), pyr_fabs(b, pyr_build_deriv(b, v, pyr_intrinsic_ddy)));
      z = pyr_iand(b, z, pyr_feq(b, sum, fimm(b, 0.0, sum->bit_size)));
    }
    // Just the second value is replaced, by the lowest finite float: log2 of a zero footprint
    // tends to minus infinity. The first value is passed on as it came.
    pyr_def *r[2] = {pyr_channel(b, &tex->def, 0),
                     pyr_bcsel(b, z, pyr_imm_float(b, -3.4028234663852886e38f), pyr_channel(b, &tex->def, 1))};
    rewrite_later_uses(tex, pyr_vec(b, r, 2));
    progress = true;
  }
  return progress;
}

bool lower_tex_block(pyr_builder *b, pyr_block *block, TexState &st)
{
  bool progress = false;
  // The safe walk lets lower_one remove or replace the current lookup. Instructions it inserts
  // behind it are not visited in this run.
  pyr_foreach_instr_safe(instr, block) {
    if (instr->type == pyr_instr_type_jump) {
      pyr_jump_type t = pyr_instr_as_jump(instr)->type;
      // Breaks and continues do not end the invocation, so they are not recorded here;
      // contains_other_jump looks for those.
      if (t == pyr_jump_return || t == pyr_jump_halt || t == pyr_jump_abort)
        st.last_end_index = instr->index;
      continue;
    }
    if (instr->type == pyr_instr_type_intrinsic) {
      pyr_intrinsic_op op = pyr_instr_as_intrinsic(instr)->intrinsic;
      // Invocations that terminate may leave their neighbours without values to differentiate
      // against, so these count as ends too.
      if (op == pyr_intrinsic_terminate || op == pyr_intrinsic_terminate_if)
        st.last_end_index = instr->index;
      continue;
    }
    if (instr->type == pyr_instr_type_tex)
      progress |= lower_one(b, pyr_instr_as_tex(instr), st);
  }
  return progress;
}

} // namespace

bool pyr_lower_tex(pyr_shader *shader, const pyr_lower_tex_options *options)
{
  bool progress = false;
  if (options->tg4_offsets && options->tg4_swizzle_fixup) {
    // The four gathers are not visited again in one run: split first.
    pyr_lower_tex_options only = {};
    // The nested run leaves tg4_swizzle_fixup off, so it cannot recurse again. Without it, step 10
    // would reorder the four joined results, when it is the lanes of each separate gather that
    // need it.
    only.tg4_offsets = true;
    progress |= pyr_lower_tex(shader, &only);
  }
  pyr_foreach_function_impl(impl, shader) {
    // The comparison with last_end_index relies on these instruction numbers, so they must be
    // current before the walk starts.
    pyr_metadata_require(impl, pyr_metadata_instr_index);
    // Fresh for each function: last_end_index starts at 0, so no derivative is refused until an
    // end has been met.
    TexState st = {options, shader->options, 0, 0, 0, 0};
    pyr_builder b = pyr_builder_create(impl);
    bool body = false;
    pyr_foreach_block_safe(block, impl) body |= lower_tex_block(&b, block, st);
    progress |= body;
    // Every other analysis goes, changed or not.
    pyr_progress(true, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  return progress;
}
