// Raw YCbCr channels to RGB, for the texture lowering of samplers that carry
// a YCbCr conversion.
#pragma once

#include <cstdint>

struct pyr_builder;
struct pyr_def;

// `model` and `range` are VkSamplerYcbcrModelConversion and
// VkSamplerYcbcrRange values (the RGB identity is never passed); `raw` holds
// (Cr, Y, Cb, alpha) as sampled; `bpcs` the bits per channel of its first
// three components. Builds at the cursor: range expansion, then the model's
// matrix (the YCbCr identity stops after the expansion). Four components.
pyr_def *pyr_convert_ycbcr_to_rgb(pyr_builder *b, uint32_t model, uint32_t range, pyr_def *raw,
                                  const uint32_t bpcs[3]);
