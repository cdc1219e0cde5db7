// Samplers: the per-generation sampler words and the custom border-colour
// slots of the device's border table.
#include "zelphi/vulkan/ko_sampler.h"

#include <cmath>
#include <cstring>

#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"

// Turns a VkSamplerCreateInfo into the hardware words kept in the sampler object. Creation lets
// the runtime fill the common state, copies a YCbCr conversion, claims a table slot for a custom
// border colour, and last gathers chip-neutral field values and packs them in the bit layout of
// the chip. Packing reads what the earlier steps stored, so it has to stay last. Free slots are
// set bits in a device-wide bitmap under one mutex, and destroying a sampler sets its bit again.
// The entry points pick the code for the chip through small function tables.
uint32_t ko6_tex_wrap(uint32_t address_mode) {
  switch (address_mode) {
  case VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT: return 2;
  case VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE: return 1;
  case VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER: return 3;
  case VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE: return 4;
  // An address mode outside the four cases also lands here and samples as repeat.
  default: return 0; // repeat
  }
}

namespace {

// The code is the base-2 logarithm of the ratio, rounded down: 2 gives 1, 6 gives 2, 16 and above
// give 4. A ratio below 2 gives 0, the same as anisotropy switched off.
uint32_t aniso_code(const VkSamplerCreateInfo *info) {
  if (!info->anisotropyEnable) return 0;
  // Large values are capped, and negative or NaN ones become 0, before the cast, because
  // converting an out-of-range float to an unsigned integer is undefined.
  const uint32_t m = info->maxAnisotropy >= 16.0f ? 16u : info->maxAnisotropy > 0 ? uint32_t(info->maxAnisotropy) : 0u;
  if (m >= 16) return 4;
  // __builtin_clz is undefined for 0, which the test for at least 2 keeps away from it.
  return m >= 2 ? uint32_t(31 - __builtin_clz(m)) : 0;
}

// Linear filtering has two codes, 1 without and 2 with anisotropy, so the anisotropy code must be
// known first. Nearest and cubic ignore it.
uint32_t filter_code(VkFilter filter, uint32_t aniso) {
  switch (filter) {
  case VK_FILTER_NEAREST: return 0;
  case VK_FILTER_CUBIC_EXT: return 3;
  default: return aniso ? 2 : 1;
  }
}

// Signed 5.8 fixed point, low 13 bits.
uint32_t lod_bias(float bias) {
  // The clamp keeps the value within 13 signed bits, about -16 to +15.996. A bias of -1.5 becomes
  // -384, which the mask stores as 0x1e80; without the mask the sign bits would spill into
  // neighbouring fields. NaN ends up at the lower bound, since fmax returns its other operand.
  const float v = std::fmin(std::fmax(bias * 256.0f, -4096.0f), 4095.0f);
  return uint32_t(int32_t(v)) & 0x1fff;
}

// Unsigned 4.8 fixed point.
uint32_t lod(float v) {
  // Written as a negated comparison so that NaN takes this path along with zero and negative
  // values.
  if (!(v > 0.0f)) return 0;
  // Saturates instead of overflowing 12 bits: VK_LOD_CLAMP_NONE, which is 1000, gives 0xfff, while
  // 2.5 gives 640.
  if (v > 4095.0f / 256.0f) return 0xfff;
  return uint32_t(v * 256.0f);
}

// Field values before they are shifted into place. pack_words ORs them together without masks, so
// each value must already fit the width of its field.
struct sampler_fields {
  uint32_t mip_linear, mag, min, wrap_u, wrap_v, wrap_w, aniso, bias;
  uint32_t compare, nonseamless, unnormalized, max_lod, min_lod;
  uint32_t reduction, fast_type, fast_enable, chroma_linear, border;
};

sampler_fields fields_of(const ko_device *device, const ko_sampler *s, const VkSamplerCreateInfo *info) {
  sampler_fields f = {};
  f.aniso = aniso_code(info);
  f.mip_linear = info->mipmapMode == VK_SAMPLER_MIPMAP_MODE_LINEAR;
  f.mag = filter_code(info->magFilter, f.aniso);
  f.min = filter_code(info->minFilter, f.aniso);
  f.wrap_u = ko6_tex_wrap(info->addressModeU);
  f.wrap_v = ko6_tex_wrap(info->addressModeV);
  f.wrap_w = ko6_tex_wrap(info->addressModeW);
  f.bias = lod_bias(info->mipLodBias);
  // The Vulkan compare op serves unchanged as the three-bit field value.
  f.compare = info->compareEnable ? uint32_t(info->compareOp) & 7 : 0;
  f.nonseamless = (info->flags & VK_SAMPLER_CREATE_NON_SEAMLESS_CUBE_MAP_BIT_EXT) != 0;
  f.unnormalized = info->unnormalizedCoordinates != 0;
  f.max_lod = lod(info->maxLod);
  f.min_lod = lod(info->minLod);
  f.reduction = s->vk.reduction_mode & 3;
  f.chroma_linear = s->has_ycbcr && s->ycbcr.chroma_filter == VK_FILTER_LINEAR;
  if (s->has_custom_border) {
    // Custom colours lie behind the built-in ones in the border table; claim_border_slot writes
    // its entry at this same index. The fast fields stay 0 on this path.
    f.border = KO_BORDER_COLOR_COUNT + s->border_color_slot;
  } else {
    f.border = s->vk.border_color;
    // A built-in colour takes the fast path when the sampler's format is known, or when the
    // instance option allows it without one.
    if (s->vk.format != VK_FORMAT_UNDEFINED ||
        device->instance->options.enable_fast_border_color_for_undefined_formats) {
      f.fast_enable = 1;
      switch (s->vk.border_color) {
      case VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK:
      case VK_BORDER_COLOR_INT_OPAQUE_BLACK: f.fast_type = 1; break;
      case VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE:
      case VK_BORDER_COLOR_INT_OPAQUE_WHITE: f.fast_type = 3; break;
      // Transparent black, float or integer, is what remains here.
      default: f.fast_type = 0; break;
      }
    }
  }
  return f;
}

// A8XX orders the fields differently from A6XX and A7XX, which share a layout. Linear mip, mag and
// min with repeat wrapping, no anisotropy and no bias give 1 | 4 | 16 = 0x15 in the first word on
// A8XX, but 1 | 2 | 8 = 0x0b on the others.
template <chip CHIP> void pack_words(uint32_t w[KO_SAMPLER_WORDS], const sampler_fields &f) {
  if constexpr (CHIP == A8XX) {
    w[0] = f.mip_linear | f.mag << 2 | f.min << 4 | f.wrap_u << 6 | f.wrap_v << 9 | f.wrap_w << 12 | f.bias << 16 |
           f.aniso << 29;
    w[1] = f.max_lod | f.min_lod << 12 | f.reduction << 24 | f.compare << 26 | f.chroma_linear << 29 |
           f.nonseamless << 30 | f.unnormalized << 31;
    w[2] = f.fast_enable | f.fast_type << 1 | f.border << 7;
  } else {
    w[0] = f.mip_linear | f.mag << 1 | f.min << 3 | f.wrap_u << 5 | f.wrap_v << 8 | f.wrap_w << 11 | f.aniso << 14 |
           f.bias << 19;
    w[1] = f.compare << 1 | f.nonseamless << 4 | f.unnormalized << 5 | f.max_lod << 8 | f.min_lod << 20;
    w[2] = f.reduction | f.fast_type << 2 | f.fast_enable << 4 | f.chroma_linear << 5 | f.border << 7;
  }
  w[3] = 0;
}

bool is_custom(uint32_t border) {
  return border == VK_BORDER_COLOR_FLOAT_CUSTOM_EXT || border == VK_BORDER_COLOR_INT_CUSTOM_EXT;
}

// Claims a slot of the border table and packs the colour into it.
VkResult claim_border_slot(ko_device *device, ko_sampler *s, const VkSamplerCreateInfo *info) {
  const auto *capture = vk_find_in<VkOpaqueCaptureDescriptorDataCreateInfoEXT>(
      info->pNext, VK_STRUCTURE_TYPE_OPAQUE_CAPTURE_DESCRIPTOR_DATA_CREATE_INFO_EXT);
  // A set bit marks a free slot. Slot 70 is bit 6 of word 1.
  uint64_t *bits = device->custom_border_color;
  VkResult result = VK_SUCCESS;
  uint32_t slot = 0;
  // Held from the search until the entry is written, so that two threads creating samplers cannot
  // pick the same free bit.
  mtx_lock(&device->custom_border_color_mutex);
  if (!device->vk.enabled_features.customBorderColors) {
    // The table has no custom entries at all.
    result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  } else if (capture && capture->opaqueCaptureDescriptorData) {
    // Replay asks for the exact slot that was captured. The range test comes first because the
    // slot indexes the bitmap, and a slot already in use is refused.
    memcpy(&slot, capture->opaqueCaptureDescriptorData, sizeof(slot));
    if (slot >= KO_MAX_CUSTOM_BORDER_COLORS || !(bits[slot / 64] & (1ull << (slot % 64))))
      result = VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS;
  } else {
    // Starts out as failure, so a bitmap without a set bit leaves the loop with the right error.
    result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (uint32_t i = 0; i < KO_MAX_CUSTOM_BORDER_COLORS / 64; i++)
      if (bits[i]) {
        // Takes the lowest free slot. __builtin_ctzll is undefined for 0, hence the test of the
        // word above.
        slot = i * 64 + uint32_t(__builtin_ctzll(bits[i]));
        result = VK_SUCCESS;
        break;
      }
  }
  if (result == VK_SUCCESS) {
    bits[slot / 64] &= ~(1ull << (slot % 64));
    s->has_custom_border = true;
    s->border_color_slot = slot;
    const bool is_int = s->vk.border_color == VK_BORDER_COLOR_INT_CUSTOM_EXT;
    // A copy, so that the channel fix-up below does not alter the colour stored in the sampler.
    VkClearColorValue color = s->vk.border_color_value;
    // Stencil sampled through the Z24-uint/S8-uint format reads green.
    if (is_int && s->vk.format == VK_FORMAT_D24_UNORM_S8_UINT && device->use_z24uint_s8uint)
      color.uint32[1] = color.uint32[0];
    auto *entry = reinterpret_cast<ko_bcolor_entry *>(static_cast<char *>(device->global_bo_map) +
                                                      ko_global_border_color(KO_BORDER_COLOR_COUNT + slot));
    ko6_pack_border_color(entry, &color, is_int);
  }
  mtx_unlock(&device->custom_border_color_mutex);
  return result;
}

template <chip CHIP>
VkResult create_sampler(ko_device *device, const VkSamplerCreateInfo *info, const VkAllocationCallbacks *alloc,
                        VkSampler *out) {
  auto *s = static_cast<ko_sampler *>(vk_sampler_create(&device->vk, info, alloc, sizeof(ko_sampler)));
  if (!s) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  if (const auto *ci =
          vk_find_in<VkSamplerYcbcrConversionInfo>(info->pNext, VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO))
    if (auto *conv = vk_ycbcr_conversion_from_handle(ci->conversion)) {
      s->has_ycbcr = true;
      s->ycbcr = conv->state;
    }
  if (is_custom(s->vk.border_color)) {
    const VkResult r = claim_border_slot(device, s, info);
    if (r != VK_SUCCESS) {
      // Nothing was claimed, so the runtime object is destroyed directly without giving a slot
      // back.
      vk_sampler_destroy(&device->vk, alloc, &s->vk);
      return vk_error(device, r);
    }
  }
  pack_words<CHIP>(s->descriptor, fields_of(device, s, info));
  *out = ko_sampler_to_handle(s);
  return VK_SUCCESS;
}

template <chip CHIP> void destroy_sampler(ko_device *device, ko_sampler *s, const VkAllocationCallbacks *alloc) {
  if (s->has_custom_border) {
    mtx_lock(&device->custom_border_color_mutex);
    // Makes the slot available again. The old colour stays in the table until the next claim
    // overwrites it.
    device->custom_border_color[s->border_color_slot / 64] |= 1ull << (s->border_color_slot % 64);
    mtx_unlock(&device->custom_border_color_mutex);
  }
  vk_sampler_destroy(&device->vk, alloc, &s->vk);
}

using create_fn = VkResult (*)(ko_device *, const VkSamplerCreateInfo *, const VkAllocationCallbacks *, VkSampler *);
using destroy_fn = void (*)(ko_device *, ko_sampler *, const VkAllocationCallbacks *);
// The order follows the chip numbering from A6XX upwards, because chip_index subtracts A6XX.
constexpr create_fn creates[3] = {create_sampler<A6XX>, create_sampler<A7XX>, create_sampler<A8XX>};
constexpr destroy_fn destroys[3] = {destroy_sampler<A6XX>, destroy_sampler<A7XX>, destroy_sampler<A8XX>};

uint32_t chip_index(const ko_device *device) {
  const uint32_t c = device->physical_device->info->chip;
  // A chip outside the known range uses entry 0, which keeps the index within both tables.
  return c >= A6XX && c <= A8XX ? c - A6XX : 0;
}

} // namespace

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateSampler(VkDevice _device, const VkSamplerCreateInfo *info,
                                                const VkAllocationCallbacks *alloc, VkSampler *out) {
  auto *device = ko_device_from_handle(_device);
  return creates[chip_index(device)](device, info, alloc, out);
}

VKAPI_ATTR void VKAPI_CALL ko_DestroySampler(VkDevice _device, VkSampler sampler, const VkAllocationCallbacks *alloc) {
  auto *device = ko_device_from_handle(_device);
  // Vulkan allows destroying VK_NULL_HANDLE, which does nothing here.
  if (auto *s = ko_sampler_from_handle(sampler)) destroys[chip_index(device)](device, s, alloc);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_GetSamplerOpaqueCaptureDescriptorDataEXT(VkDevice,
                                                                           const VkSamplerCaptureDescriptorDataInfoEXT *info,
                                                                           void *data) {
  const auto *s = ko_sampler_from_handle(info->sampler);
  // Without a custom colour 0 is reported. Replay does not look at it then, since
  // claim_border_slot runs for custom border colours alone.
  const uint32_t slot = s->has_custom_border ? s->border_color_slot : 0;
  memcpy(data, &slot, sizeof(slot));
  return VK_SUCCESS;
}
