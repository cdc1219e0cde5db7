// A render pass, its subpass, framebuffer and attachment views set on a
// command buffer directly, for the attachment operations recorded inside
// a pass.
#pragma once

#include <algorithm>
#include <cstring>

#include "ko_image_fixture.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_render_pass.h"

class KoPassCmd : public KoImageCmd {
protected:
  static constexpr uint32_t N = 4;

  void start(const char *gpu) {
    KoImageCmd::start(gpu);
    forget();
  }
  void restart(const char *gpu) {
    KoImageCmd::restart(gpu);
    forget();
  }
  void forget() {
    pass = {}, sp = {}, fb = {};
    memset(atts, 0, sizeof atts), memset(views, 0, sizeof views), memset(clears, 0, sizeof clears);
    memset(refs, 0, sizeof refs), memset(color_refs, 0, sizeof color_refs);
    count = 0;
  }

  // Attachment i over an image of `d`, every layer and aspect viewed; its
  // tile-memory places differ per layout.
  ko_render_pass_attachment &attach(uint32_t i, const ImageDesc &d) {
    ko_image *img = image(d, 0x300000000ull + i * 0x1000000ull);
    const VkImageAspectFlags aspects = vk_format_aspects(d.format);
    views[i] = view(img, aspects, d.layers);
    ko_render_pass_attachment &a = atts[i];
    a.format = d.format;
    a.samples = d.samples;
    a.cpp = d.format == VK_FORMAT_D32_SFLOAT_S8_UINT ? 4 * d.samples : img->layout[0].cpp;
    a.clear_redirect = a.msrtss_source = VK_ATTACHMENT_UNUSED;
    a.tile_offset[0] = 0x1000 * (i + 1), a.tile_offset[1] = 0x20000 + 0x1000 * i;
    a.tile_offset_stencil[0] = 0x80000 + 0x1000 * i, a.tile_offset_stencil[1] = 0x90000 + 0x1000 * i;
    a.in_tile_memory = true;
    count = std::max(count, i + 1);
    return a;
  }

  ko_render_pass pass;
  ko_subpass sp;
  ko_subpass_attachment refs[4];
  ko_subpass_attachment color_refs[8];
  ko_framebuffer fb;
  ko_render_pass_attachment atts[N];
  const ko_image_view *views[N];
  VkClearValue clears[N];
  uint32_t count = 0;
};
