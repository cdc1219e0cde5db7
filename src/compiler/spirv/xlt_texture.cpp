// Sampled images, texel fetches, gathers and texture queries: one IR texture
// instruction per SPIR-V instruction, sources collected in a fixed order.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"

namespace {

// One bit per sampler dimension, so that a tex_row can give its accepted dimensions as a mask to
// be tested with 1u << dim. DANY sets bits 0 to 9.
enum : uint32_t {
  D1 = 1u << GLSL_SAMPLER_DIM_1D,
  D2 = 1u << GLSL_SAMPLER_DIM_2D,
  D3 = 1u << GLSL_SAMPLER_DIM_3D,
  DCUBE = 1u << GLSL_SAMPLER_DIM_CUBE,
  DRECT = 1u << GLSL_SAMPLER_DIM_RECT,
  DBUF = 1u << GLSL_SAMPLER_DIM_BUF,
  DMS = 1u << GLSL_SAMPLER_DIM_MS,
  DSUBMS = 1u << GLSL_SAMPLER_DIM_SUBPASS_MS,
  DANY = 0x3FF,
};

// What an opcode means for the shared path in xlt_handle_texture. dims_text is the failure message
// when dims rejects the image. sampler demands a combined image and adds its sampler as a source.
// implicit and gather decide whether a bias is allowed. With typed set, the result type follows
// the SPIR-V result type and the result field is unused.
struct tex_row {
  pyr_texop op;
  uint32_t dims;
  const char *dims_text;
  bool sampler, typed, implicit, gather;
  pyr_alu_type result;
};

const char *const k_sample_dims = "sampler_dim != GLSL_SAMPLER_DIM_BUF && sampler_dim != GLSL_SAMPLER_DIM_MS && "
                                  "sampler_dim != GLSL_SAMPLER_DIM_SUBPASS_MS";
const char *const k_proj_dims = "sampler_dim == GLSL_SAMPLER_DIM_1D || sampler_dim == GLSL_SAMPLER_DIM_2D || "
                                "sampler_dim == GLSL_SAMPLER_DIM_3D || sampler_dim == GLSL_SAMPLER_DIM_RECT";
const char *const k_query_dims = "sampler_dim == GLSL_SAMPLER_DIM_1D || sampler_dim == GLSL_SAMPLER_DIM_2D || "
                                 "sampler_dim == GLSL_SAMPLER_DIM_3D || sampler_dim == GLSL_SAMPLER_DIM_CUBE";
const char *const k_amd_dims = "sampler_dim == GLSL_SAMPLER_DIM_MS || sampler_dim == GLSL_SAMPLER_DIM_SUBPASS_MS";

// These opcodes return a struct of residency code and texel, which changes how the result type is
// read and how the value is split at the end.
bool is_sparse(SpvOp op)
{
  switch (op) {
  case SpvOpImageSparseSampleImplicitLod:
  case SpvOpImageSparseSampleExplicitLod:
  case SpvOpImageSparseSampleDrefImplicitLod:
  case SpvOpImageSparseSampleDrefExplicitLod:
  case SpvOpImageSparseFetch:
  case SpvOpImageSparseGather:
  case SpvOpImageSparseDrefGather: return true;
  default: return false;
  }
}

// Sparse projective opcodes are not listed; row_for has no row for them either, so they fail as
// unhandled.
bool is_proj(SpvOp op)
{
  return op == SpvOpImageSampleProjImplicitLod || op == SpvOpImageSampleProjExplicitLod ||
         op == SpvOpImageSampleProjDrefImplicitLod || op == SpvOpImageSampleProjDrefExplicitLod;
}

bool is_dref(SpvOp op)
{
  switch (op) {
  case SpvOpImageSampleDrefImplicitLod:
  case SpvOpImageSampleDrefExplicitLod:
  case SpvOpImageSampleProjDrefImplicitLod:
  case SpvOpImageSampleProjDrefExplicitLod:
  case SpvOpImageDrefGather:
  case SpvOpImageSparseSampleDrefImplicitLod:
  case SpvOpImageSparseSampleDrefExplicitLod:
  case SpvOpImageSparseDrefGather: return true;
  default: return false;
  }
}

// Gives the starting op and its limits. Image operands can still change the op afterwards, for
// example tex to txb for a bias or txl to txd for gradients. An opcode without a row fails the
// module here.
tex_row row_for(xlt_builder *b, SpvOp op, unsigned dim)
{
  const uint32_t sample = DANY & ~(DBUF | DMS | DSUBMS), proj = D1 | D2 | D3 | DRECT;
  switch (op) {
  case SpvOpImageSampleImplicitLod:
  case SpvOpImageSampleDrefImplicitLod:
  case SpvOpImageSparseSampleImplicitLod:
  case SpvOpImageSparseSampleDrefImplicitLod:
    return {pyr_texop_tex, sample, k_sample_dims, true, true, true, false, pyr_type_invalid};
  case SpvOpImageSampleExplicitLod:
  case SpvOpImageSampleDrefExplicitLod:
  case SpvOpImageSparseSampleExplicitLod:
  case SpvOpImageSparseSampleDrefExplicitLod:
    return {pyr_texop_txl, sample, k_sample_dims, true, true, false, false, pyr_type_invalid};
  case SpvOpImageSampleProjImplicitLod:
  case SpvOpImageSampleProjDrefImplicitLod:
    return {pyr_texop_tex, proj, k_proj_dims, true, true, true, false, pyr_type_invalid};
  case SpvOpImageSampleProjExplicitLod:
  case SpvOpImageSampleProjDrefExplicitLod:
    return {pyr_texop_txl, proj, k_proj_dims, true, true, false, false, pyr_type_invalid};
  case SpvOpImageFetch:
  case SpvOpImageSparseFetch:
    // Only the plain multisampled dimension selects txf_ms, and the Sample operand is later
    // accepted for that op alone. A fetch needs no sampler: given a combined image, it leaves the
    // sampler out of the sources.
    return {dim == GLSL_SAMPLER_DIM_MS ? pyr_texop_txf_ms : pyr_texop_txf, DANY & ~DCUBE,
            "sampler_dim != GLSL_SAMPLER_DIM_CUBE", false, true, false, false, pyr_type_invalid};
  case SpvOpImageGather:
  case SpvOpImageDrefGather:
  case SpvOpImageSparseGather:
  case SpvOpImageSparseDrefGather:
    return {pyr_texop_tg4, D2 | DCUBE | DRECT,
            "sampler_dim == GLSL_SAMPLER_DIM_2D || sampler_dim == GLSL_SAMPLER_DIM_CUBE || "
            "sampler_dim == GLSL_SAMPLER_DIM_RECT",
            true, true, false, true, pyr_type_invalid};
  case SpvOpImageQuerySizeLod:
    return {pyr_texop_txs, D1 | D2 | D3 | DCUBE, k_query_dims, false, false, false, false, pyr_type_int32};
  case SpvOpImageQuerySize:
    return {pyr_texop_txs, D1 | D2 | D3 | DCUBE | DRECT | DMS | DBUF,
            "sampler_dim == GLSL_SAMPLER_DIM_1D || sampler_dim == GLSL_SAMPLER_DIM_2D || "
            "sampler_dim == GLSL_SAMPLER_DIM_3D || sampler_dim == GLSL_SAMPLER_DIM_CUBE || "
            "sampler_dim == GLSL_SAMPLER_DIM_RECT || sampler_dim == GLSL_SAMPLER_DIM_MS || "
            "sampler_dim == GLSL_SAMPLER_DIM_BUF",
            false, false, false, false, pyr_type_int32};
  case SpvOpImageQueryLod:
    return {pyr_texop_lod, D1 | D2 | D3 | DCUBE, k_query_dims, true, false, false, false, pyr_type_float32};
  case SpvOpImageQueryLevels:
    return {pyr_texop_query_levels, D1 | D2 | D3 | DCUBE, k_query_dims, false, false, false, false, pyr_type_int32};
  case SpvOpImageQuerySamples:
    return {pyr_texop_texture_samples, DMS, "sampler_dim == GLSL_SAMPLER_DIM_MS", false, false, false, false,
            pyr_type_int32};
  case SpvOpImageSampleWeightedQCOM:
    return {pyr_texop_sample_weighted_qcom, DANY, "", true, true, false, false, pyr_type_invalid};
  case SpvOpImageBoxFilterQCOM:
    return {pyr_texop_box_filter_qcom, DANY, "", true, true, false, false, pyr_type_invalid};
  case SpvOpImageBlockMatchSSDQCOM:
    return {pyr_texop_block_match_ssd_qcom, DANY, "", true, true, false, false, pyr_type_invalid};
  case SpvOpImageBlockMatchSADQCOM:
    return {pyr_texop_block_match_sad_qcom, DANY, "", true, true, false, false, pyr_type_invalid};
  case SpvOpFragmentMaskFetchAMD:
    return {pyr_texop_fragment_mask_fetch_amd, DMS | DSUBMS, k_amd_dims, false, false, false, false, pyr_type_uint32};
  case SpvOpFragmentFetchAMD:
    return {pyr_texop_fragment_fetch_amd, DMS | DSUBMS, k_amd_dims, false, true, false, false, pyr_type_invalid};
  default: xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(op), unsigned(op));
  }
}

// The test is broad: whatever is not listed as a float and does not lie beyond GLSL_TYPE_IMAGE
// counts as integer. The ConstOffsets check therefore excludes booleans itself.
bool base_is_integer(glsl_base_type t)
{
  switch (t) {
  case GLSL_TYPE_FLOAT:
  case GLSL_TYPE_FLOAT16:
  case GLSL_TYPE_BFLOAT16:
  case GLSL_TYPE_FLOAT_E4M3FN:
  case GLSL_TYPE_FLOAT_E5M2:
  case GLSL_TYPE_DOUBLE: return false;
  default: return t <= GLSL_TYPE_IMAGE;
  }
}

// Sources are collected before the instruction exists, because creating it takes their final
// number. The 20 slots must hold the most that one instruction can add, which matters when a new
// kind of source is introduced.
struct src_list {
  pyr_tex_src s[20];
  unsigned n = 0;
  void add(pyr_tex_src_type type, pyr_def *def)
  {
    s[n].src = pyr_src_for_ssa(def);
    s[n].src_type = type;
    n++;
  }
};

// Makes no texture instruction. The result is a two-component vector holding the image deref and
// then the sampler deref, which later sampling instructions take apart again.
void sampled_image(xlt_builder *b, const uint32_t *w, unsigned count)
{
  xlt_fail_if(b, count < 5, "%s has %u words, needs at least %u", "OpSampledImage", count, 5u);
  pyr_deref_instr *image = xlt_get_image(b, w[3], nullptr, nullptr);
  xlt_type *sampler_type = xlt_get_value_type(b, w[4]);
  xlt_assert(b, sampler_type->base_type == xlt_base_type_sampler);
  pyr_deref_instr *sampler =
      pyr_build_deref_cast(&b->nb, xlt_get_pyr_ssa(b, w[4]), pyr_var_uniform, glsl_bare_sampler_type(), 0);
  const unsigned dim = glsl_get_sampler_dim(image->type);
  const char *what = "Type of Image operand of OpSampledImage";
  xlt_fail_if(b, dim == GLSL_SAMPLER_DIM_SUBPASS || dim == GLSL_SAMPLER_DIM_SUBPASS_MS,
              "%s must not have a Dim of SubpassData.", what);
  // A buffer image only draws a warning here, but the sampling rows in row_for leave its dimension
  // out, so sampling through the pair still fails.
  if (dim == GLSL_SAMPLER_DIM_BUF && b->spirv_version >= 0x10600)
    xlt_warn(b, "Starting with SPIR-V 1.6, %s must not have a Dim of Buffer.", what);
  const bool nonuniform = xlt_value_is_nonuniform(b, w[3]) || xlt_value_is_nonuniform(b, w[4]);
  xlt_type *result = xlt_get_type(b, w[1]);
  xlt_assert(b, result->base_type == xlt_base_type_sampled_image);
  pyr_def *pair[2] = {&image->def, &sampler->def};
  xlt_value *v = xlt_push_pyr_ssa(b, w[2], pyr_vec(&b->nb, pair, 2));
  // One varying half is enough to make the pair varying. If the flag were lost here, later users
  // of the pair could take its descriptors for uniform.
  if (nonuniform)
    v->flags |= XLT_VALUE_NONUNIFORM;
}

} // namespace

// Three opcodes return early. The others share one path: look up the row, gather the sources,
// apply the image operands, settle the result type, then build the instruction and convert its
// result. idx walks the operand words across these steps, so mandatory operands must be read in
// SPIR-V order.
bool xlt_handle_texture(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  if (opcode == SpvOpSampledImage) {
    sampled_image(b, w, count);
    return true;
  }
  xlt_fail_if(b, count < 4, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, 4u);
  if (opcode == SpvOpImage) {
    xlt_sampled_image si = xlt_get_sampled_image(b, w[3]);
    const bool nonuniform = xlt_value_is_nonuniform(b, w[3]);
    xlt_type *result = xlt_get_type(b, w[1]);
    xlt_assert(b, result->base_type == xlt_base_type_image);
    xlt_value *v = xlt_push_pyr_ssa(b, w[2], &si.image->def);
    if (nonuniform)
      v->flags |= XLT_VALUE_NONUNIFORM;
    return true;
  }
  if (opcode == SpvOpImageSparseTexelsResident) {
    xlt_push_pyr_ssa(b, w[2], _pyr_build_is_sparse_texels_resident(&b->nb, xlt_get_pyr_ssa(b, w[3])));
    return true;
  }

  xlt_type *image_type = xlt_get_value_type(b, w[3]);
  pyr_deref_instr *texture, *sampler = nullptr;
  // A plain image leaves sampler null, and the rows that need a sampler are rejected further down.
  if (image_type->base_type == xlt_base_type_sampled_image) {
    xlt_sampled_image si = xlt_get_sampled_image(b, w[3]);
    texture = si.image;
    sampler = si.sampler;
  } else {
    texture = xlt_get_image(b, w[3], nullptr, nullptr);
  }
  const glsl_type *tex_type = texture->type;
  const unsigned dim = glsl_get_sampler_dim(tex_type);
  const bool arrayed = glsl_sampler_type_is_array(tex_type);
  // Has to come before the dimension check, because the row for this query excludes multisampled
  // images and would fail the module.
  if (opcode == SpvOpImageQueryLevels && dim == GLSL_SAMPLER_DIM_MS) {
    xlt_warn(b, "OpImageQueryLevels 'Sampled Image' should have an MS of 0, but found MS of 1.  Replacing query "
                "with constant value 1.");
    xlt_push_pyr_ssa(b, w[2], pyr_imm_int(&b->nb, 1));
    return true;
  }
  const tex_row row = row_for(b, opcode, dim);
  xlt_fail_if(b, !(row.dims & (1u << dim)), "%s", row.dims_text);
  if (is_proj(opcode))
    xlt_fail_if(b, arrayed, "!is_array");
  xlt_fail_if(b, row.sampler && !sampler, "%s requires an image of type OpTypeSampledImage",
              spirv_op_to_string(opcode));
  pyr_texop texop = row.op;

  src_list srcs;
  srcs.add(pyr_tex_src_texture_deref, &texture->def);
  if (row.sampler)
    srcs.add(pyr_tex_src_sampler_deref, &sampler->def);

  unsigned idx = 4;
  unsigned coord_components = 0;
  // Size, level and sample-count queries concern the image as a whole. They take no coordinate, so
  // their further operands start at w[4] and not w[5].
  const bool has_coord = opcode != SpvOpImageQuerySizeLod && opcode != SpvOpImageQuerySize &&
                         opcode != SpvOpImageQueryLevels && opcode != SpvOpImageQuerySamples;
  if (has_coord) {
    xlt_fail_if(b, count < 5, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, 5u);
    unsigned n = glsl_get_sampler_dim_coordinate_components(glsl_sampler_dim(dim));
    // The lod query takes its coordinate without the array layer: for a 2D array n is 3 when
    // sampling but 2 for that query.
    if (arrayed && opcode != SpvOpImageQueryLod)
      n++;
    pyr_def *coord = xlt_get_pyr_ssa(b, w[4]);
    // A projective coordinate carries the projector as its component n.
    const unsigned needed = n + (is_proj(opcode) ? 1 : 0);
    xlt_fail_if(b, coord->num_components < needed,
                "Coordinate value passed has fewer components than sampler dimensionality.");
    // Surplus components are dropped. For a projective 2D sample n is 2: components 0 and 1 form
    // the coordinate, component 2 becomes the projector and a fourth is ignored.
    pyr_def *trimmed = pyr_trim_vector(&b->nb, coord, n);
    const glsl_type *coord_type = xlt_get_value_type(b, w[4])->type;
    // Integer coordinates name texels, so after conversion 0.5 moves them to the texel centre: (3,
    // 5) becomes (3.5, 5.5). The array layer, always the last component, is an index and gets no
    // offset. Only kernels may use this form.
    if (opcode == SpvOpImageSampleExplicitLod && coord_type && base_is_integer(glsl_get_base_type(coord_type))) {
      xlt_fail_if(b, b->shader->info.stage != ZUNA_SHADER_KERNEL,
                  "Unless the Kernel capability is being used, the coordinate parameter OpImageSampleExplicitLod "
                  "must be floating point.");
      pyr_def *comps[4];
      for (unsigned i = 0; i < n; i++) {
        comps[i] = pyr_i2f32(&b->nb, pyr_channel(&b->nb, trimmed, i));
        if (!(arrayed && i == n - 1))
          comps[i] = pyr_fadd(&b->nb, comps[i], pyr_imm_float(&b->nb, 0.5f));
      }
      trimmed = pyr_vec(&b->nb, comps, n);
    }
    srcs.add(pyr_tex_src_coord, trimmed);
    coord_components = n;
    if (is_proj(opcode))
      srcs.add(pyr_tex_src_projector, pyr_channel(&b->nb, coord, n));
    idx = 5;
  }

  // Reads one mandatory operand and advances idx, failing if the instruction is too short.
  // Whatever is left at idx once these reads are done is taken as the image-operands mask.
  auto next_word = [&](const char *what) {
    xlt_fail_if(b, idx >= count, "%s has %u words, needs its %s", spirv_op_to_string(opcode), count, what);
    return w[idx++];
  };
  bool shadow = false;
  unsigned gather_component = 0;
  if (is_dref(opcode)) {
    srcs.add(pyr_tex_src_comparator, xlt_get_pyr_ssa(b, next_word("Dref")));
    shadow = true;
  } else if (opcode == SpvOpImageGather || opcode == SpvOpImageSparseGather) {
    gather_component = unsigned(xlt_constant_uint(b, next_word("Component"))) & 3;
  }
  const bool sparse = is_sparse(opcode);
  switch (opcode) {
  case SpvOpImageQuerySizeLod: srcs.add(pyr_tex_src_lod, xlt_get_pyr_ssa(b, next_word("Level of Detail"))); break;
  case SpvOpFragmentFetchAMD: srcs.add(pyr_tex_src_ms_index, xlt_get_pyr_ssa(b, next_word("Fragment Index"))); break;
  case SpvOpImageBoxFilterQCOM: srcs.add(pyr_tex_src_box_size, xlt_get_pyr_ssa(b, next_word("Box Size"))); break;
  case SpvOpImageSampleWeightedQCOM:
  case SpvOpImageBlockMatchSSDQCOM:
  case SpvOpImageBlockMatchSADQCOM: {
    const uint32_t id = next_word("second image");
    // Sampling without the second image would read the wrong texels.
    xlt_fail_if(b, xlt_get_value_type(b, id)->base_type != xlt_base_type_sampled_image,
                "Failed to look up sampled image for QCOM_image_processing");
    xlt_sampled_image si2 = xlt_get_sampled_image(b, id);
    srcs.add(pyr_tex_src_texture_2_deref, &si2.image->def);
    srcs.add(pyr_tex_src_sampler_2_deref, &si2.sampler->def);
    // Both block-match opcodes have two more operands, while the weighted sample ends with its
    // second image.
    if (opcode != SpvOpImageSampleWeightedQCOM) {
      srcs.add(pyr_tex_src_ref_coord, xlt_get_pyr_ssa(b, next_word("reference coordinate")));
      srcs.add(pyr_tex_src_block_size, xlt_get_pyr_ssa(b, next_word("block size")));
    }
    break;
  }
  default: break;
  }

  uint32_t mask = 0;
  // 0 stands for no ConstOffsets, since 0 is not a valid SPIR-V id. The id is only remembered at
  // first, because the offsets are stored in the instruction itself, which does not exist yet.
  uint32_t const_offsets = 0;
  if (idx < count) {
    const unsigned mask_idx = idx;
    mask = w[mask_idx];
    // Where an operand's argument sits depends on which other mask bits are set, so it is looked
    // up from the mask and not by advancing idx.
    auto arg = [&](uint32_t bit) { return xlt_get_pyr_ssa(b, w[image_operand_arg(b, w, count, mask_idx, bit)]); };
    if (mask & SpvImageOperandsBiasMask) {
      // A gather keeps tg4 and takes the bias as an extra source; an implicit-lod sample turns
      // into txb. From here on texop, not row.op, is the current op, and the order of the steps
      // counts: the min-lod check accepts txd, which only the gradient step sets.
      xlt_fail_if(b, !row.implicit && !row.gather, "%s", "texop == pyr_texop_tex || texop == pyr_texop_tg4");
      if (row.implicit)
        texop = pyr_texop_txb;
      srcs.add(pyr_tex_src_bias, arg(SpvImageOperandsBiasMask));
    }
    if (mask & SpvImageOperandsLodMask) {
      xlt_fail_if(b, texop != pyr_texop_txl && texop != pyr_texop_txf && texop != pyr_texop_txs && texop != pyr_texop_tg4,
                  "%s",
                  "texop == pyr_texop_txl || texop == pyr_texop_txf || texop == pyr_texop_txs || texop == pyr_texop_tg4");
      srcs.add(pyr_tex_src_lod, arg(SpvImageOperandsLodMask));
    }
    if (mask & SpvImageOperandsGradMask) {
      // The explicit-lod opcodes cover both lod and gradient forms, so gradient samples start out
      // as txl. This one mask bit stands for two argument words, ddx and then ddy.
      xlt_fail_if(b, texop != pyr_texop_txl, "%s", "texop == pyr_texop_txl");
      const unsigned at = image_operand_arg(b, w, count, mask_idx, SpvImageOperandsGradMask);
      srcs.add(pyr_tex_src_ddx, xlt_get_pyr_ssa(b, w[at]));
      srcs.add(pyr_tex_src_ddy, xlt_get_pyr_ssa(b, w[at + 1]));
      texop = pyr_texop_txd;
    }
    const uint32_t offsets = mask & (SpvImageOperandsOffsetMask | SpvImageOperandsConstOffsetMask |
                                     SpvImageOperandsConstOffsetsMask);
    // Clearing the lowest set bit leaves something only if two or more were set: bits 8 and 16
    // together give 24 & 23 = 16 and fail, while 8 & 7 = 0 passes.
    xlt_fail_if(b, offsets & (offsets - 1),
                "At most one of the ConstOffset, Offset, and ConstOffsets image operands can be used on a given "
                "instruction.");
    if (mask & SpvImageOperandsOffsetMask)
      srcs.add(pyr_tex_src_offset, arg(SpvImageOperandsOffsetMask));
    if (mask & SpvImageOperandsConstOffsetMask)
      srcs.add(pyr_tex_src_offset, arg(SpvImageOperandsConstOffsetMask));
    if (mask & SpvImageOperandsConstOffsetsMask) {
      xlt_fail_if(b, texop != pyr_texop_tg4, "%s", "texop == pyr_texop_tg4");
      xlt_fail_if(b, mask & SpvImageOperandsSampleMask, "%s", "texop == pyr_texop_txf_ms");
      const_offsets = w[image_operand_arg(b, w, count, mask_idx, SpvImageOperandsConstOffsetsMask)];
      // Looked up only for its kind check, so that an id that is not a constant fails here.
      xlt_value(b, const_offsets, xlt_value_type_constant);
    }
    if (mask & SpvImageOperandsSampleMask) {
      xlt_fail_if(b, texop != pyr_texop_txf_ms, "%s", "texop == pyr_texop_txf_ms");
      srcs.add(pyr_tex_src_ms_index, arg(SpvImageOperandsSampleMask));
    }
    if (mask & SpvImageOperandsMinLodMask) {
      xlt_fail_if(b, texop != pyr_texop_tex && texop != pyr_texop_txb && texop != pyr_texop_txd, "%s",
                  "texop == pyr_texop_tex || texop == pyr_texop_txb || texop == pyr_texop_txd");
      srcs.add(pyr_tex_src_min_lod, arg(SpvImageOperandsMinLodMask));
    }
  }

  // Result type.
  xlt_type *ret = xlt_get_type(b, w[1]);
  const glsl_type *texel = ret->type;
  xlt_fail_if(b, !texel, "Expected a vector or scalar type");
  // Member 0 of the struct is the residency code and member 1 the texel; the checks that follow
  // concern the texel alone.
  if (sparse) {
    xlt_fail_if(b, !glsl_type_is_struct_or_ifc(texel) || glsl_get_length(texel) < 2, "%s",
                "glsl_type_is_struct_or_ifc(ret_type->type)");
    texel = glsl_get_struct_field(texel, 1);
  }
  xlt_fail_if(b, !glsl_type_is_vector_or_scalar(texel), "Expected a vector or scalar type");
  pyr_alu_type t;
  if (row.typed) {
    // A void sampled type means the image does not state its component type, so any result type
    // passes. Otherwise the base types must agree.
    const glsl_base_type sampled = glsl_get_sampler_result_type(tex_type);
    xlt_fail_if(b, sampled != GLSL_TYPE_VOID && sampled != glsl_get_base_type(texel),
                "SPIR-V return type mismatches image type. This is only valid for untyped images (OpenCL).");
    t = xlt_extend_texel_type(b, pyr_get_pyr_type_for_glsl_base_type(glsl_get_base_type(texel)), mask);
  } else {
    t = row.result;
  }
  // The instruction itself returns 32-bit components. A 16-bit float result is read as float32 and
  // converted after insertion, while t keeps the type the module asked for.
  const pyr_alu_type dest =
      pyr_alu_type_get_type_size(t) == 32 ? t : pyr_alu_type(pyr_alu_type_get_base_type(t) | 32);

  pyr_tex_instr *tex = pyr_tex_instr_create(b->shader, srcs.n);
  for (unsigned i = 0; i < srcs.n; i++)
    tex->src[i] = srcs.s[i];
  tex->op = texop;
  tex->sampler_dim = dim;
  tex->is_array = arrayed;
  tex->coord_components = uint8_t(coord_components);
  tex->is_shadow = shadow;
  // A comparison with a single result uses the scalar form. A depth-compare gather returns four
  // values, so it is a shadow lookup but not a new-style one.
  tex->is_new_style_shadow = shadow && glsl_get_vector_elements(texel) * glsl_get_matrix_columns(texel) == 1;
  tex->is_sparse = sparse;
  tex->component = gather_component & 3;
  tex->can_speculate = b->options.environment == 2;
  // Holds for a gather without an explicit lod in a module that enables the capability; a bias
  // does not clear it.
  tex->is_gather_implicit_lod = texop == pyr_texop_tg4 && !(mask & SpvImageOperandsLodMask) &&
                                b->enabled_capabilities.ImageGatherBiasLodAMD;
  tex->dest_type = dest;

  // Any of three things marks the access: the query on the id, an option that applies once there
  // is a sampler, or the flag on the value itself.
  bool nonuniform = xlt_value_is_nonuniform(b, w[3]);
  if (sampler && b->options.nonuniform_texture_samplers)
    nonuniform = true;
  if (xlt_untyped_value(b, w[3])->flags & XLT_VALUE_NONUNIFORM)
    nonuniform = true;
  if (nonuniform) {
    tex->texture_non_uniform = true;
    tex->sampler_non_uniform = sampler != nullptr;
  }

  // The size is worked out from the instruction, so its fields have to be filled in first. A
  // sparse instruction gets one more component, placed after the texel: a four-component texel
  // gives a def of five, with the residency code at index 4.
  const unsigned size = pyr_tex_instr_result_size(tex);
  pyr_def_init(&tex->instr, &tex->def, size + (sparse ? 1 : 0), 32);
  xlt_fail_if(b, glsl_get_vector_elements(texel) != size, "%s",
              "glsl_get_vector_elements(ret_type->type) == pyr_tex_instr_result_size(instr)");

  if (const_offsets) {
    xlt_type *ct = xlt_get_value_type(b, const_offsets);
    const glsl_type *ctt = ct->type;
    const glsl_type *elem = ctt && glsl_type_is_array(ctt) ? glsl_get_array_element(ctt) : nullptr;
    xlt_fail_if(b, !elem || glsl_get_length(ctt) != 4 || !glsl_type_is_vector_or_scalar(elem) ||
                       glsl_get_vector_elements(elem) != 2 || !base_is_integer(glsl_get_base_type(elem)) ||
                       glsl_get_base_type(elem) == GLSL_TYPE_BOOL,
                "ConstOffsets must be an array of size four of vectors of two integer components");
    const unsigned bits = glsl_get_bit_size(elem);
    xlt_fail_if(b, bits != 8 && bits != 16 && bits != 32 && bits != 64, "Unsupported bit size: %u", bits);
    pyr_constant *c = xlt_value(b, const_offsets, xlt_value_type_constant)->constant;
    // A null constant, or an element beyond those stored, gives an offset of zero. The low byte is
    // enough for each allowed width: -8 in 16 bits is 0xFFF8, and its low byte 0xF8 read as signed
    // is -8 again. Offsets must therefore lie within -128 to 127.
    for (unsigned i = 0; i < 4; i++) {
      const pyr_const_value *v = c->is_null_constant || i >= c->num_elements ? nullptr : c->elements[i]->values;
      tex->tg4_offsets[i][0] = v ? int8_t(uint8_t(v[0].u64)) : 0;
      tex->tg4_offsets[i][1] = v ? int8_t(uint8_t(v[1].u64)) : 0;
    }
  }

  pyr_builder_instr_insert(&b->nb, &tex->instr);
  pyr_def *value = &tex->def;
  // Must follow the insertion, since the conversion is an instruction of its own that uses the
  // texture result.
  if (pyr_alu_type_get_type_size(t) != 32)
    value = pyr_type_convert(&b->nb, value, dest, t, pyr_rounding_mode_undef);
  if (!sparse) {
    xlt_push_pyr_ssa(b, w[2], value);
    return true;
  }
  xlt_ssa_value *s = xlt_create_ssa_value(b, ret->type);
  s->elems[0]->def = pyr_channel(&b->nb, value, size);
  s->elems[1]->def = pyr_trim_vector(&b->nb, value, size);
  xlt_push_ssa_value(b, w[2], s);
  return true;
}
