// Samplers, border colours, YCbCr conversions, standard sample locations.
#include "vulkan/runtime/vk_sampler.h"

#include <cstring>

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_util.h"

// Starts from all zeroes, which is already transparent black, and sets only the components that
// differ: alpha for opaque black, all four for opaque white. The union member must follow the
// colour's type, because 1.0f and integer 1 have different bits (0x3f800000 against 0x00000001).
VkClearColorValue vk_border_color_value(VkBorderColor color) {
  VkClearColorValue v = {};
  switch (color) {
  case VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK: v.float32[3] = 1.0f; break;
  case VK_BORDER_COLOR_INT_OPAQUE_BLACK: v.uint32[3] = 1; break;
  case VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE: v.float32[0] = v.float32[1] = v.float32[2] = v.float32[3] = 1.0f; break;
  case VK_BORDER_COLOR_INT_OPAQUE_WHITE: v.uint32[0] = v.uint32[1] = v.uint32[2] = v.uint32[3] = 1; break;
  default: break; // transparent black, and custom colours have no standard value
  }
  return v;
}

// Names the float colours and reports everything else as integer, so a further float colour has to
// be added to this list or it would count as integer.
bool vk_border_color_is_int(VkBorderColor color) {
  switch (color) {
  case VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK:
  case VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK:
  case VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE:
  case VK_BORDER_COLOR_FLOAT_CUSTOM_EXT: return false;
  default: return true;
  }
}

// These two colours carry no value in the enum itself; theirs arrives through the create info's
// pNext chain.
static bool is_custom(VkBorderColor c) {
  return c == VK_BORDER_COLOR_FLOAT_CUSTOM_EXT || c == VK_BORDER_COLOR_INT_CUSTOM_EXT;
}

// Writes the core fields and the defaults first, then lets the chained structures override them.
// Every byte of `s` is overwritten, so callers may pass uninitialised memory, as vk_sampler_create
// does.
void vk_sampler_state_init(vk_sampler_state *s, const VkSamplerCreateInfo *info) {
  // Zero is the wanted default for whatever is not set below: no conversion, no sRGB border, and a
  // component mapping of VK_COMPONENT_SWIZZLE_IDENTITY, which is 0.
  memset(s, 0, sizeof(*s));
  s->flags = info->flags;
  s->mag_filter = info->magFilter;
  s->min_filter = info->minFilter;
  s->mipmap_mode = info->mipmapMode;
  s->address_mode_u = info->addressModeU;
  s->address_mode_v = info->addressModeV;
  s->address_mode_w = info->addressModeW;
  s->mip_lod_bias = info->mipLodBias;
  // With anisotropy off the given maximum is ignored: maxAnisotropy 16 is stored as 1, so a reader
  // of this field alone still gets no anisotropy.
  s->max_anisotropy = info->anisotropyEnable ? info->maxAnisotropy : 1.0f;
  // 0 is also VK_COMPARE_OP_NEVER, so only `compare_enable` tells a disabled comparison from a
  // real "never".
  s->compare_op = info->compareEnable ? info->compareOp : 0;
  s->min_lod = info->minLod;
  s->max_lod = info->maxLod;
  s->border_color = info->borderColor;
  s->anisotropy_enable = info->anisotropyEnable;
  s->compare_enable = info->compareEnable;
  s->unnormalized_coordinates = info->unnormalizedCoordinates;
  s->format = VK_FORMAT_UNDEFINED;
  // -1 stands for "no index chained", since 0 could be an index.
  s->border_color_index = -1;
  s->reduction_mode = VK_SAMPLER_REDUCTION_MODE_WEIGHTED_AVERAGE;
  // A custom colour stays zero here until its own structure turns up in the chain.
  if (!is_custom(info->borderColor)) s->border_color_value = vk_border_color_value(info->borderColor);

  // Structures are handled in chain order. The conversion and the custom colour can both write
  // `format`, so the later of the two wins.
  for (auto *ext = static_cast<const VkBaseInStructure *>(info->pNext); ext; ext = ext->pNext) {
    switch (ext->sType) {
    case VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO:
      s->reduction_mode = reinterpret_cast<const VkSamplerReductionModeCreateInfo *>(ext)->reductionMode;
      break;
    case VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_INDEX_CREATE_INFO_EXT:
      s->border_color_index =
          (int32_t)reinterpret_cast<const VkSamplerCustomBorderColorIndexCreateInfoEXT *>(ext)->index;
      break;
    case VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO: {
      auto *ci = reinterpret_cast<const VkSamplerYcbcrConversionInfo *>(ext);
      vk_ycbcr_conversion *conv = vk_ycbcr_conversion_from_handle(ci->conversion);
      // A conversion counts only when its format has a YCbCr description. Otherwise the flag stays
      // false and vk_sampler_create stores a null conversion handle.
      if (conv && vk_format_get_ycbcr_info((VkFormat)conv->state.format)) {
        s->has_ycbcr_conversion = true;
        // Copied by value, so the summary holds no pointer into the conversion object.
        s->ycbcr_conversion_state = conv->state;
        s->format = conv->state.format;
      }
      break;
    }
    case VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT: {
      // The structure may be chained beside a standard border colour; it is then ignored and the
      // standard value set above stays.
      if (!is_custom(info->borderColor)) break;
      auto *cb = reinterpret_cast<const VkSamplerCustomBorderColorCreateInfoEXT *>(ext);
      s->border_color_value = cb->customBorderColor;
      // An undefined format means the colour came without one, so any format already found is
      // kept.
      if (cb->format != VK_FORMAT_UNDEFINED) s->format = cb->format;
      break;
    }
    case VK_STRUCTURE_TYPE_SAMPLER_BORDER_COLOR_COMPONENT_MAPPING_CREATE_INFO_EXT: {
      auto *m = reinterpret_cast<const VkSamplerBorderColorComponentMappingCreateInfoEXT *>(ext);
      s->border_color_component_mapping[0] = m->components.r;
      s->border_color_component_mapping[1] = m->components.g;
      s->border_color_component_mapping[2] = m->components.b;
      s->border_color_component_mapping[3] = m->components.a;
      s->border_color_srgb = m->srgb;
      break;
    }
    default: break;
    }
  }
}

// `size` is the caller's, so a larger struct can begin with vk_sampler; it must be at least
// sizeof(vk_sampler). Returns null when the allocation fails.
void *vk_sampler_create(vk_device *device, const VkSamplerCreateInfo *info, const VkAllocationCallbacks *alloc,
                        size_t size) {
  auto *sampler = static_cast<vk_sampler *>(vk_object_zalloc(device, alloc, size, VK_OBJECT_TYPE_SAMPLER));
  if (!sampler) return nullptr;
  // The summary lives only for this call. Filters, LOD limits and other fields that are not copied
  // below have to be read from the create info again by whoever needs them.
  vk_sampler_state state;
  vk_sampler_state_init(&state, info);
  sampler->create_flags = state.flags;
  sampler->address_mode_u = state.address_mode_u;
  sampler->address_mode_v = state.address_mode_v;
  sampler->address_mode_w = state.address_mode_w;
  sampler->format = state.format;
  sampler->border_color = state.border_color;
  sampler->border_color_value = state.border_color_value;
  sampler->reduction_mode = state.reduction_mode;
  sampler->ycbcr_conversion = VK_NULL_HANDLE;
  if (state.has_ycbcr_conversion) {
    // The flag is set only from a structure of this type in the same chain, so the lookup cannot
    // come back null.
    auto *ci = static_cast<const VkSamplerYcbcrConversionInfo *>(
        vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO));
    sampler->ycbcr_conversion = ci->conversion;
  }
  return sampler;
}

void vk_sampler_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_sampler *sampler) {
  vk_object_free(device, alloc, sampler);
}

// Works out the whole conversion state once, at creation; vk_sampler_state_init later copies it
// into each sampler summary that uses the conversion.
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateSamplerYcbcrConversion(
    VkDevice _device, const VkSamplerYcbcrConversionCreateInfo *info, const VkAllocationCallbacks *alloc,
    VkSamplerYcbcrConversion *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  auto *conv = static_cast<vk_ycbcr_conversion *>(
      vk_object_zalloc(device, alloc, sizeof(vk_ycbcr_conversion), VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION));
  if (!conv) return VK_ERROR_OUT_OF_HOST_MEMORY;
  vk_ycbcr_conversion_state &s = conv->state;
  s.format = info->format;
  s.ycbcr_model = info->ycbcrModel;
  s.ycbcr_range = info->ycbcrRange;
  auto *ext = static_cast<const VkExternalFormatANDROID *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_EXTERNAL_FORMAT_ANDROID));
  // An externalFormat of 0 means none was given, and the ordinary format and components apply. In
  // the external case `mapping` keeps its zeroes from the allocation, which are the identity
  // swizzle.
  if (ext && ext->externalFormat) {
    // The external format's own ordering applies: identity mapping.
    s.format = (uint32_t)ext->externalFormat;
  } else {
    s.mapping[0] = info->components.r;
    s.mapping[1] = info->components.g;
    s.mapping[2] = info->components.b;
    s.mapping[3] = info->components.a;
  }
  s.chroma_offsets[0] = info->xChromaOffset;
  s.chroma_offsets[1] = info->yChromaOffset;
  s.chroma_filter = info->chromaFilter;

  // Must come after the format is settled above. Chroma is subsampled when either denominator is 2
  // or more: 4:2:0 has 2 and 2, 4:2:2 has 2 and 1, 4:4:4 has 1 and 1 and does not count.
  bool subsampled = false;
  if (const vk_ycbcr_format_description *desc = vk_format_get_ycbcr_info((VkFormat)s.format))
    for (unsigned p = 0; p < desc->n_planes && p < 3; p++)
      if (desc->planes[p].has_chroma &&
          (desc->planes[p].denominator_scales[0] >= 2 || desc->planes[p].denominator_scales[1] >= 2))
        subsampled = true;
  // Siting has a meaning only for subsampled chroma, so a 4:4:4 format gives false even with
  // cosited offsets. One cosited axis is enough.
  s.cosited_chroma_samples = subsampled && (info->xChromaOffset == VK_CHROMA_LOCATION_COSITED_EVEN ||
                                            info->yChromaOffset == VK_CHROMA_LOCATION_COSITED_EVEN);

  *out = vk_ycbcr_conversion_to_handle(conv);
  return VK_SUCCESS;
}

extern "C" VKAPI_ATTR void VKAPI_CALL vk_common_DestroySamplerYcbcrConversion(VkDevice _device,
                                                                            VkSamplerYcbcrConversion conversion,
                                                                            const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_ycbcr_conversion, conv, conversion);
  // Vulkan allows destroying a null handle, which does nothing.
  if (!conv) return;
  vk_object_free(device, alloc, conv);
}

namespace {

// Standard locations in sixteenths of a pixel.
constexpr VkSampleLocationEXT loc(int x, int y) { return {x / 16.0f, y / 16.0f}; }

// Rows are in order of log2 of the sample count, because vk_standard_sample_locations_state uses
// that as the index. loc(8, 8) is 0.5, 0.5, the pixel centre.
const vk_sample_locations_state standard_locations[] = {
    {VK_SAMPLE_COUNT_1_BIT, {1, 1}, {loc(8, 8)}},
    {VK_SAMPLE_COUNT_2_BIT, {1, 1}, {loc(12, 12), loc(4, 4)}},
    {VK_SAMPLE_COUNT_4_BIT, {1, 1}, {loc(6, 2), loc(14, 6), loc(2, 10), loc(10, 14)}},
    {VK_SAMPLE_COUNT_8_BIT,
     {1, 1},
     {loc(9, 5), loc(7, 11), loc(13, 9), loc(5, 3), loc(3, 13), loc(1, 7), loc(11, 15), loc(15, 1)}},
    {VK_SAMPLE_COUNT_16_BIT,
     {1, 1},
     {loc(9, 9), loc(7, 5), loc(5, 10), loc(12, 7), loc(3, 6), loc(10, 13), loc(13, 11), loc(11, 3), loc(6, 14),
      loc(8, 1), loc(4, 2), loc(2, 12), loc(0, 8), loc(15, 4), loc(14, 15), loc(1, 0)}},
};

} // namespace

const vk_sample_locations_state *vk_standard_sample_locations_state(VkSampleCountFlagBits samples) {
  // __builtin_ctz is undefined for 0.
  if (!samples) return nullptr;
  // A sample count flag has the value of its count, so the lowest set bit is the row: 1 gives 0, 4
  // gives 2, 16 gives 4. 32 gives 5, past the table, and returns null.
  unsigned index = (unsigned)__builtin_ctz((unsigned)samples);
  return index < 5 ? &standard_locations[index] : nullptr;
}
