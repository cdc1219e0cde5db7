// Tile sizes and visibility-stream pipe layouts of a framebuffer, computed at
// creation for divisor 1 and derived on request for smaller-tile divisors.
#include "zelphi/vulkan/ko_tiling.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace {

// Chooses how a framebuffer is cut into tiles that fit tile memory and how the resulting grid is
// shared out among visibility-stream pipes. init_layout searches tile widths for the divisor-1
// entry and pipe_layout then covers its grid. Larger divisors are derived on first request, each
// needing the entry before it, and are cached in the framebuffer. An atomic count of finished
// divisors lets readers skip the lock, so entries must be complete before that count rises.
uint32_t div_round_up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
uint32_t align_up(uint32_t v, uint32_t a) { return div_round_up(v, a) * a; }

// Fills the pipe words of every pipe in use and clears the rest up to the
// GPU's pipe count.
void fill_pipe_words(ko_vsc_config *vsc, uint32_t pipe_count) {
  const VkExtent2D grid = vsc->tile_grid, size = vsc->pipe_size, pipes = vsc->pipe_grid;
  for (uint32_t y = 0; y < pipes.height; y++) {
    for (uint32_t x = 0; x < pipes.width; x++) {
      // The last pipe column takes what is left: 10 tile columns at 4 per pipe give 9 % 4 + 1 = 2.
      // Subtracting 1 first makes an exact multiple yield a full pipe, not 0.
      const uint32_t w = x == pipes.width - 1 ? (grid.width - 1) % size.width + 1 : size.width;
      const uint32_t h = y == pipes.height - 1 ? (grid.height - 1) % size.height + 1 : size.height;
      const uint32_t n = y * pipes.width + x;
      vsc->pipe_rect[n] = (x * size.width) | (y * size.height) << 10 | w << 20 | h << 26;
      vsc->pipe_data_size[n] = ((w * h) & 0x3f) << 16;
    }
  }
  for (uint32_t n = pipes.width * pipes.height; n < pipe_count; n++) vsc->pipe_rect[n] = 0;
}

// With `merge` the pipe size is fixed and may fail to fit; without it the pipes grow until they
// do. Either way an allowed layout has at most pipe_count pipes, which keeps fill_pipe_words
// inside its arrays.
void pipe_layout(ko_vsc_config *vsc, const zp_dev_info &info, bool merge, uint64_t debug) {
  const uint32_t pipe_count = std::min(info.num_vsc_pipes, KO_MAX_VSC_PIPES);
  const VkExtent2D grid = vsc->tile_grid;
  if (merge) {
    vsc->pipe_size = {4, 8};
    vsc->pipe_grid = {div_round_up(grid.width, 4), div_round_up(grid.height, 8)};
    vsc->binning_allowed = vsc->pipe_grid.width * vsc->pipe_grid.height <= pipe_count;
  } else {
    vsc->pipe_size = {1, 1};
    vsc->pipe_grid = grid;
    // Alternate growing height and width until the pipes fit the hardware.
    while (uint64_t(vsc->pipe_grid.width) * vsc->pipe_grid.height > pipe_count) {
      // For a 20x10 grid and 32 pipes the pipe size goes 1x1, 1x2, 2x2, 2x3, 3x3, leaving 7x4 = 28
      // pipes. The loop needs a pipe count of at least 1 to end.
      if (vsc->pipe_size.width < vsc->pipe_size.height) {
        vsc->pipe_size.width++;
        vsc->pipe_grid.width = div_round_up(grid.width, vsc->pipe_size.width);
      } else {
        vsc->pipe_size.height++;
        vsc->pipe_grid.height = div_round_up(grid.height, vsc->pipe_size.height);
      }
    }
    // A pipe's tiles are tracked as bits of a 32-bit mask (pipe_slots), so more than 32 per pipe
    // cannot be represented.
    vsc->binning_allowed = vsc->pipe_size.width * vsc->pipe_size.height <= 32;
  }
  if (vsc->binning_allowed) fill_pipe_words(vsc, pipe_count);
  vsc->use_binning = uint64_t(grid.width) * grid.height > 2;
  if (debug & KO_DEBUG_FORCEBIN) vsc->use_binning = true;
  // Tested last, so it wins when both debug flags are set.
  if (debug & KO_DEBUG_NOBIN) vsc->use_binning = false;
}

void init_layout(ko_tiling_config *t, const ko_framebuffer *fb, const zp_dev_info &info, const ko_render_pass *pass,
                 uint32_t layout, uint64_t debug) {
  *t = {};
  // These values stay as the result when the budget is zero or no tile size fits.
  t->tile_size = {KO_TILE_SIZE_NONE, KO_TILE_SIZE_NONE};
  t->vsc.tile_grid = {1, 1};

  const uint32_t aw = std::max(pass->tile_align_width, 1u);
  uint32_t ah = std::max(info.tile_align_h, 1u);
  const uint32_t layers = std::max(fb->layers, pass->view_count);
  // One layer of a tile must occupy whole 4 KiB blocks of tile memory.
  const uint32_t block = aw * ah * pass->min_slot_cpp;
  // The shift adds the missing factors of two: 32 x 16 pixels at 4 bytes is 2048, with 11 trailing
  // zeros, so the height alignment doubles to 32. A block that is no multiple of 4096 has fewer
  // than 12, so the shift is positive.
  if (layers > 1 && block % 4096) ah <<= 12 - std::countr_zero(block);

  const uint32_t budget = pass->tile_pixel_budget[layout];
  if (!budget) return;

  const uint32_t max_w = std::min({info.tile_max_w, align_up(fb->width, aw), uint32_t(fb->lrz_fdm_extra.width)});
  const uint32_t max_h = std::min({info.tile_max_h, align_up(fb->height, ah), uint32_t(fb->lrz_fdm_extra.height)});

  uint32_t best_score = 0xffffffff;
  VkExtent2D best = {KO_TILE_SIZE_NONE, KO_TILE_SIZE_NONE};
  for (uint32_t w = aw; w <= max_w; w += aw) {
    // The budget counts pixels of all layers together, so the tallest tile for this width is the
    // budget divided by width and layers, rounded down to the alignment. Zero means the width is
    // too wide.
    uint32_t h = uint32_t(budget / (uint64_t(w) * layers));
    h = std::min(h, max_h) / ah * ah;
    if (!h) continue;
    const uint32_t columns = div_round_up(fb->width, w), rows = div_round_up(fb->height, h);
    // Spread the rows evenly.
    h = align_up(div_round_up(fb->height, rows), ah);
    uint32_t score = columns * rows;
    // Long, thin tiles lose to others by this penalty but remain usable when nothing else fits.
    if (pass->uses_density_map && (w > 2 * h || h > 2 * w)) score += 1000;
    // Among equal scores the squarer tile wins. The unsigned difference may wrap; the cast to
    // int32_t restores its sign.
    const bool squarer = score == best_score &&
                         uint32_t(std::abs(int32_t(w - h))) < uint32_t(std::abs(int32_t(best.width - best.height)));
    if (score < best_score || squarer) {
      best_score = score;
      best = {w, h};
      t->gmem_possible = true;
      t->tile_size = best;
      t->vsc.tile_grid = {columns, rows};
    }
  }
  if (!t->gmem_possible) return;

  // Splits a single column or row in two so that there is something to bin, unless the tile is
  // already at its minimum size.
  if (debug & KO_DEBUG_FORCEBIN) {
    if (t->vsc.tile_grid.width == 1 && t->tile_size.width != aw) {
      t->tile_size.width = align_up(div_round_up(t->tile_size.width, 2), aw);
      t->vsc.tile_grid.width = 2;
    }
    if (t->vsc.tile_grid.height == 1 && t->tile_size.height != ah) {
      t->tile_size.height = align_up(div_round_up(t->tile_size.height, 2), ah);
      t->vsc.tile_grid.height = 2;
    }
  }

  const bool can_merge = info.has_bin_mask && !(debug & KO_DEBUG_NOBINMERGING);
  pipe_layout(&t->vsc, info, pass->uses_density_map && can_merge, debug);
  if (pass->uses_density_map) {
    t->vsc_fdm_offset.tile_grid = {t->vsc.tile_grid.width + 1, t->vsc.tile_grid.height + 1};
    pipe_layout(&t->vsc_fdm_offset, info, can_merge, debug);
  }
}

// The entry for divisor k of one layout, from the divisor-1 entry; falls back
// to the divisor k - 1 entry when the smaller tiles are of no use.
void derive_divisor(ko_framebuffer *fb, const zp_dev_info &info, const ko_render_pass *pass, uint32_t k,
                    uint32_t layout, uint64_t debug) {
  // Starts from divisor 1, not k - 1, so rounding does not accumulate: a width of 256 with k = 3
  // and alignment 32 gives 85, then 64.
  ko_tiling_config t = fb->tiling[0][layout];
  const uint32_t aw = std::max(pass->tile_align_width, 1u), ah = std::max(info.tile_align_h, 1u);
  if (t.gmem_possible && t.tile_size.width != KO_TILE_SIZE_NONE) {
    t.tile_size.width = std::max(t.tile_size.width / k / aw * aw, aw);
    t.tile_size.height = std::max(t.tile_size.height / k / ah * ah, ah);
    t.vsc.tile_grid = {div_round_up(fb->width, t.tile_size.width), div_round_up(fb->height, t.tile_size.height)};
  }
  if (t.gmem_possible) {
    pipe_layout(&t.vsc, info, false, debug);
    // Divisors above 1 are never asked for with a density map.
    t.vsc_fdm_offset.tile_grid = {0xfffffffe, 0xfffffffe};
  }
  const bool keep = t.gmem_possible && (t.vsc.binning_allowed || !t.vsc.use_binning) &&
                    uint64_t(t.vsc.tile_grid.width) * t.vsc.tile_grid.height <= 100;
  fb->tiling[k - 1][layout] = keep ? t : fb->tiling[k - 2][layout];
}

const zp_dev_info &dev_info(const ko_device *device) { return *device->physical_device->info; }

} // namespace

void ko_framebuffer_init_tiling_config(ko_framebuffer *fb, const ko_device *device, const ko_render_pass *pass) {
  const uint64_t debug = ko_debug_get();
  for (uint32_t layout = 0; layout < KO_GMEM_LAYOUT_COUNT; layout++)
    init_layout(&fb->tiling[0][layout], fb, dev_info(device), pass, layout, debug);
  // Publishes divisor 1 only after both layouts are filled.
  __atomic_store_n(&fb->tiling_divisors, 1u, __ATOMIC_RELEASE);
}

const ko_tiling_config *ko_framebuffer_get_tiling_config(const ko_framebuffer *cfb, const ko_device *device,
                                                         const ko_render_pass *pass, uint32_t layout,
                                                         uint32_t divisor) {
  // The derived entries are a cache inside the framebuffer.
  ko_framebuffer *fb = const_cast<ko_framebuffer *>(cfb);
  layout = layout < KO_GMEM_LAYOUT_COUNT ? layout : 0;
  divisor = std::clamp(divisor, 1u, KO_TILING_DIVISORS);
  // Entries up to the published count are complete and never change again.
  if (divisor > __atomic_load_n(&fb->tiling_divisors, __ATOMIC_ACQUIRE)) {
    simple_mtx_lock(&fb->tiling_lock);
    const uint64_t debug = ko_debug_get();
    // The count is read again under the lock because another thread may have derived entries
    // meanwhile. Divisors are built in ascending order since each may fall back to its
    // predecessor.
    for (uint32_t k = __atomic_load_n(&fb->tiling_divisors, __ATOMIC_RELAXED) + 1; k <= divisor; k++) {
      for (uint32_t l = 0; l < KO_GMEM_LAYOUT_COUNT; l++) derive_divisor(fb, dev_info(device), pass, k, l, debug);
      __atomic_store_n(&fb->tiling_divisors, k, __ATOMIC_RELEASE);
    }
    simple_mtx_unlock(&fb->tiling_lock);
  }
  return &fb->tiling[divisor - 1][layout];
}
