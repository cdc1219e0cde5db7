// Reads of the current pixel's attachment data as texel fetches at the
// fragment's own position: subpass inputs and framebuffer fetch of colour
// outputs.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"

namespace {

// Looks through array types first, so an array of subpass inputs counts too. The sampler dimension
// is read only once the type is known to be an image, sampler or texture, since other types have
// none.
bool is_subpass(const glsl_type *type)
{
  type = glsl_without_array(type);
  if (!glsl_type_is_image(type) && !glsl_type_is_sampler(type) && !glsl_type_is_texture(type))
    return false;
  const unsigned dim = glsl_get_sampler_dim(type);
  return dim == GLSL_SAMPLER_DIM_SUBPASS || dim == GLSL_SAMPLER_DIM_SUBPASS_MS;
}

// Returns null when the chain ends before a variable, as it can below a cast. attachment_coord
// then uses -1 as the attachment index.
pyr_variable *deref_variable(pyr_deref_instr *d)
{
  while (d && d->deref_type != pyr_deref_type_var)
    d = pyr_deref_instr_parent(d);
  return d ? d->var : nullptr;
}

// Gives the integer (x, y, layer) of the current fragment. Either an intrinsic delivers it whole,
// or x and y come from the fragment position, where truncation turns a pixel centre at 10.5 into
// 10.
pyr_def *attachment_coord(pyr_builder *b, pyr_deref_instr *deref, const pyr_input_attachment_options *o)
{
  if (o->coord_from_intrinsic) {
    // The element of an attachment array names its own attachment.
    pyr_def *index = deref->deref_type == pyr_deref_type_array ? deref->arr.index.def : pyr_imm_int(b, 0);
    if (index->bit_size != 32)
      index = pyr_u2u32(b, index);
    return _pyr_build_load_input_attachment_coord(b, index);
  }
  pyr_def *f = pyr_build_frag_coord(b, 2);
  // g is a second source for the position. It replaces f for attachments whose bit is set in
  // gmem_coord_mask, while gmem_coord_default decides for an index of -1.
  if (o->gmem_coord_mask || o->gmem_coord_default) {
    pyr_variable *var = deref_variable(deref);
    const int n = var ? var->data.input_attachment_index : -1;
    pyr_def *g = pyr_trim_vector(b, _pyr_build_load_frag_coord_gmem_qsc(b), 2);
    if (deref->deref_type == pyr_deref_type_array && o->gmem_coord_mask) {
      // The element may be known only at run time, so the mask bit is tested in the shader. With n
      // = 2 and mask 0b1000, shifted is 0b10: element 1 takes g and element 0 takes f. An n
      // outside 0 to 31 gives an empty mask, since shifting by it would be undefined.
      const uint32_t shifted = n >= 0 && n < 32 ? o->gmem_coord_mask >> n : 0;
      pyr_def *index = deref->arr.index.def;
      if (index->bit_size != 32)
        index = pyr_u2u32(b, index);
      pyr_def *bit = pyr_iand_imm(b, pyr_ishr(b, pyr_imm_int(b, int32_t(shifted)), index), 1);
      f = pyr_bcsel(b, pyr_ine(b, bit, pyr_imm_int(b, 0)), g, f);
    } else if (n == -1 ? o->gmem_coord_default : (n < 32 && ((o->gmem_coord_mask >> n) & 1))) {
      f = g;
    }
  }
  pyr_def *c = pyr_f2i32(b, f);
  pyr_def *layer = o->layer_from_view_index ? _pyr_build_load_view_index(b) : _pyr_build_load_layer_id(b);
  pyr_def *v[3] = {pyr_channel(b, c, 0), pyr_channel(b, c, 1), layer};
  return pyr_vec(b, v, 3);
}

// The attachment coordinate plus a load's (x, y) offset.
pyr_def *position(pyr_builder *b, pyr_deref_instr *deref, pyr_def *offset, const pyr_input_attachment_options *o)
{
  pyr_def *base = attachment_coord(b, deref, o);
  // The layer gets a zero offset, so a load's offset moves the read within the same layer.
  pyr_def *v[3] = {pyr_channel(b, offset, 0), pyr_channel(b, offset, 1), pyr_imm_int(b, 0)};
  return pyr_iadd(b, base, pyr_vec(b, v, 3));
}

// Replaces an image load from a subpass input by a texel fetch. For other images it returns false
// before emitting code, so they do not count as progress.
bool lower_subpass_load(pyr_builder *b, pyr_intrinsic_instr *load, const pyr_input_attachment_options *o)
{
  pyr_deref_instr *deref = pyr_src_as_deref(load->src[0]);
  if (!deref || !is_subpass(deref->type))
    return false;
  const glsl_type *type = glsl_without_array(deref->type);
  const bool ms = glsl_get_sampler_dim(type) == GLSL_SAMPLER_DIM_SUBPASS_MS;
  const bool sparse = load->intrinsic == pyr_intrinsic_image_deref_sparse_load;
  b->cursor = pyr_before_instr(&load->instr);
  pyr_def *pos = position(b, deref, pyr_channels(b, load->src[1].def, 0x3), o);

  // The source count must match the slots filled below: deref, coordinate and level, plus the
  // sample index from the load's third source when the input is multisampled.
  pyr_tex_instr *tex = pyr_tex_instr_create(b->shader, ms ? 4 : 3);
  tex->op = ms ? pyr_texop_txf_ms : pyr_texop_txf;
  tex->sampler_dim = glsl_get_sampler_dim(type);
  switch (glsl_get_sampler_result_type(type)) {
  case GLSL_TYPE_INT: tex->dest_type = pyr_type_int | 32; break;
  case GLSL_TYPE_UINT: tex->dest_type = pyr_type_uint | 32; break;
  default: tex->dest_type = pyr_type_float | 32; break;
  }
  // The coordinate carries the layer as its third component, so the fetch is an array fetch
  // whether or not the subpass type is arrayed.
  tex->is_array = true;
  tex->can_speculate = true;
  tex->is_sparse = sparse;
  tex->coord_components = 3;
  tex->texture_non_uniform = (pyr_intrinsic_get(load, PYR_INTRINSIC_ACCESS) & 0x20) != 0;
  tex->src[0] = {pyr_src_for_ssa(&deref->def), pyr_tex_src_texture_deref};
  tex->src[1] = {pyr_src_for_ssa(pos), pyr_tex_src_coord};
  tex->src[2] = {pyr_src_for_ssa(pyr_imm_int(b, 0)), pyr_tex_src_lod};
  if (ms)
    tex->src[3] = {pyr_src_for_ssa(load->src[2].def), pyr_tex_src_ms_index};
  // A sparse fetch returns one component more than a plain one, for the residency code.
  pyr_def_init(&tex->instr, &tex->def, pyr_tex_instr_result_size(tex) + sparse, 32);
  pyr_builder_instr_insert(b, &tex->instr);

  pyr_def *result = &tex->def;
  const unsigned k = load->def.num_components;
  // The residency code is component 4 of the fetch but the last component of the load. For k = 3
  // the result is channels 0, 1 and 4; plain trimming would lose the code. The array c limits k to
  // 5.
  if (sparse) {
    pyr_def *c[5];
    for (unsigned i = 0; i + 1 < k; i++)
      c[i] = pyr_channel(b, &tex->def, i);
    c[k - 1] = pyr_channel(b, &tex->def, 4);
    result = pyr_vec(b, c, k);
  } else if (k < result->num_components) {
    result = pyr_trim_vector(b, result, k);
  }
  // The uses move to the new value before the load goes, or they would refer to a removed
  // instruction.
  pyr_def_rewrite_uses(&load->def, result);
  pyr_instr_remove_v(&load->instr);
  return true;
}

// Unlike a load, the fetch stays in place and only its coordinate is rewritten, now with a layer,
// hence the three components. Subpass inputs that are not multisampled are passed over.
bool lower_fragment_fetch(pyr_builder *b, pyr_tex_instr *tex, const pyr_input_attachment_options *o)
{
  if (tex->op != pyr_texop_fragment_fetch_amd && tex->op != pyr_texop_fragment_mask_fetch_amd)
    return false;
  const int di = pyr_tex_instr_src_index(tex, pyr_tex_src_texture_deref);
  const int ci = pyr_tex_instr_src_index(tex, pyr_tex_src_coord);
  if (di < 0 || ci < 0)
    return false;
  pyr_deref_instr *deref = pyr_src_as_deref(tex->src[di].src);
  if (!deref || !is_subpass(deref->type) ||
      glsl_get_sampler_dim(glsl_without_array(deref->type)) != GLSL_SAMPLER_DIM_SUBPASS_MS)
    return false;
  b->cursor = pyr_before_instr(&tex->instr);
  pyr_def *pos = position(b, deref, pyr_channels(b, tex->src[ci].src.def, 0x3), o);
  pyr_src_rewrite(&tex->src[ci].src, pos);
  tex->coord_components = 3;
  return true;
}

// Tex instructions and intrinsics take separate routes here. A false result tells the pass that
// the instruction was left as it was.
bool lower_attachment_instr(pyr_builder *b, pyr_instr *instr, void *data)
{
  const auto *options = (const pyr_input_attachment_options *)data;
  if (instr->type == pyr_instr_type_tex)
    return lower_fragment_fetch(b, pyr_instr_as_tex(instr), options);
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  if (intr->intrinsic != pyr_intrinsic_image_deref_load && intr->intrinsic != pyr_intrinsic_image_deref_sparse_load)
    return false;
  return lower_subpass_load(b, intr, options);
}

// Turns a colour output load into a fetch at the fragment's own pixel, layer and sample. The
// load's uses are redirected, while the load itself stays in the block.
bool lower_fb_read(pyr_builder *b, pyr_intrinsic_instr *load, void *)
{
  if (load->intrinsic != pyr_intrinsic_load_output)
    return false;
  const unsigned location = pyr_io_semantics_unpack(pyr_intrinsic_get(load, PYR_INTRINSIC_IO_SEMANTICS)).location;
  // Only colour outputs live in a colour attachment; depth, stencil and
  // sample-mask reads would name no attachment.
  if (location < FRAG_RESULT_DATA0)
    return false;
  b->cursor = pyr_before_instr(&load->instr);
  pyr_def *f = pyr_f2i32(b, pyr_build_frag_coord(b, 2));
  pyr_def *s = _pyr_build_load_sample_id(b);
  pyr_def *l = _pyr_build_load_layer_id(b);
  pyr_def *c[3] = {pyr_channel(b, f, 0), pyr_channel(b, f, 1), l};
  pyr_tex_instr *tex = pyr_tex_instr_create(b->shader, 3);
  tex->op = pyr_texop_txf_ms_fb;
  tex->sampler_dim = GLSL_SAMPLER_DIM_2D;
  tex->is_array = true;
  tex->coord_components = 3;
  tex->dest_type = pyr_type_float | 32;
  tex->can_speculate = true;
  tex->src[0] = {pyr_src_for_ssa(pyr_vec(b, c, 3)), pyr_tex_src_coord};
  tex->src[1] = {pyr_src_for_ssa(s), pyr_tex_src_ms_index};
  // The handle is the number of the colour output, so a location of FRAG_RESULT_DATA0 + 2 gives 2.
  // The check on location above keeps the subtraction from wrapping.
  tex->src[2] = {pyr_src_for_ssa(pyr_imm_int(b, int32_t(location - FRAG_RESULT_DATA0))), pyr_tex_src_texture_handle};
  pyr_def_init(&tex->instr, &tex->def, 4, 32);
  pyr_builder_instr_insert(b, &tex->instr);
  pyr_def *result = load->def.num_components < 4 ? pyr_trim_vector(b, &tex->def, load->def.num_components) : &tex->def;
  pyr_def_rewrite_uses(&load->def, result);
  return true;
}

// The lowerings insert straight-line code into existing blocks and choose values with bcsel, not
// with ifs, so block numbers and dominance stay valid. A change that adds control flow must shrink
// this set.
constexpr uint32_t kept_analyses = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;

} // namespace

bool pyr_lower_input_attachments(pyr_shader *shader, const pyr_input_attachment_options *options)
{
  return pyr_shader_instructions_pass(shader, lower_attachment_instr, kept_analyses, (void *)options);
}

bool pyr_lower_fb_read(pyr_shader *shader)
{
  return pyr_shader_intrinsics_pass(shader, lower_fb_read, kept_analyses, nullptr);
}
