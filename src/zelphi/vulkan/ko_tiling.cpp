// Stand-in for tile sizing: framebuffers keep zeroed tiling configurations
// (no bins) until render-pass execution computes them.
#include "zelphi/vulkan/ko_tiling.h"

#include "zelphi/vulkan/ko_render_pass.h"

void ko_framebuffer_init_tiling_config(ko_framebuffer *, const ko_device *, const ko_render_pass *) {}

const ko_tiling_config *ko_framebuffer_get_tiling_config(const ko_framebuffer *fb, const ko_device *,
                                                         const ko_render_pass *, uint32_t layout, uint32_t divisor) {
  const uint32_t l = layout < 2 ? layout : 0;
  const uint32_t d = divisor < KO_TILING_DIVISORS ? divisor : 0;
  return &fb->tiling[l * KO_TILING_DIVISORS + d];
}
