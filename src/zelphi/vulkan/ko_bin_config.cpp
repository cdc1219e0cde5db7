// Per-bin configuration of density-map passes: visibility, fragment sizes,
// merging of neighbouring bins inside a pipe and the placement of scaled
// bins inside subsampled attachments.
#include "zelphi/vulkan/ko_bin_config.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace {

// Builds one record per bin of a density-map pass. Each bin first gets the views that see it and a
// fragment size per view; bins of the same pipe are then merged where sizes allow, and for
// subsampled attachments the surviving bins get storage rectangles kept apart from each other. The
// order matters: fragment sizes can clear visibility bits, merging compares both, and placement
// works on merged extents. A bin that was merged away stays in the array and points to its
// absorber through merged_into, so later steps follow that link instead of reading its old extent.
constexpr uint32_t MAX_PLACED_TILES = 512;
// Cap on a bin's right and bottom edges before its centre is taken as the sampling position.
constexpr int32_t FAR_EDGE = 16384;
// Rectangles this close still share filtering footprints.
constexpr int32_t GAP = 4;

// The result is in 0 to m - 1 even for a negative a, where % alone would give a negative
// remainder: -5 with m = 32 gives 27. m must be positive.
int32_t floor_mod(int64_t a, int64_t m) { return int32_t(((a % m) + m) % m); }

// (-offset) mod tile: how far the offset moves the bin grid back.
VkOffset2D shift_of(const ko_bin_config_inputs &in, const VkOffset2D *offsets, uint32_t v) {
  if (!offsets) return {0, 0};
  // An offset of 5 with tiles 32 wide gives 27, and an offset of 0 or 32 gives 0. Widening before
  // the negation keeps the smallest int32 value from overflowing.
  return {floor_mod(-int64_t(offsets[v].x), in.tile_size.width), floor_mod(-int64_t(offsets[v].y), in.tile_size.height)};
}

const VkRect2D &area_of(const ko_bin_config_inputs &in, uint32_t v) {
  return in.per_view_render_areas ? in.render_areas[v] : in.render_areas[0];
}

uint32_t pow2_size(double i, uint32_t tile) {
  // Clamping to 1 to 4 before bit_floor leaves 1, 2 or 4; the size is then halved until it divides
  // the tile. A request of 3 gives 2, and a request of 4 on a tile of 6 also ends at 2.
  uint32_t p = std::bit_floor(uint32_t(std::clamp(i, 1.0, 4.0)));
  while (p > 1 && tile % p) p >>= 1;
  return p;
}

ko_tile_config &final_bin(ko_tile_config *bins, uint32_t count, uint32_t k) {
  // Absorbers can be absorbed in turn: in a grid four wide, bin 0 can go into 1 and 1 into 5, so 0
  // resolves to 5. The step bound ends the walk even if the links formed a loop.
  for (uint32_t steps = 0; bins[k].merged_into != KO_TILE_NOT_MERGED && bins[k].merged_into < count && steps < count;
       steps++)
    k = bins[k].merged_into;
  return bins[k];
}

// Inputs of one axis in pixels; shift counts only when offsets is set.
struct axis_in {
  int32_t tile, align, fb, shift;
  bool offsets;
};

// One axis of a bin's storage rectangle at fragment size f: [lo, hi).
void place_axis(const axis_in &a, int32_t pos, int32_t extent, int32_t f, int32_t *lo, int32_t *hi, bool *edge) {
  const int32_t s = a.offsets ? a.shift : 0;
  // The bin's unscaled span on the shifted grid, counting tiles from pos over extent.
  const int32_t start = pos * a.tile - s, end = (pos + extent) * a.tile - s;
  // Bins ending before the framebuffer edge keep their near side and shrink towards it. The others
  // are anchored at the far side, with their size rounded up. With fb 100, tile 32, pos 3, f = 2
  // and no offsets, start is 96, so four pixels shrink to two and the span is [98, 100). With
  // offsets the far side lies one alignment unit further out, which leaves room for the interior
  // bins that were rounded up.
  if (end < a.fb) {
    // The first bin starts at zero because the shift can only push its start to zero or below. For
    // other bins the remainder of the shift is added back, so tile 32, align 8 and shift 27 move a
    // start of 37 to 40, a multiple of 8 again.
    if (pos == 0) {
      *lo = 0, *hi = end / f;
    } else {
      *lo = start + s % a.align;
      *hi = *lo + extent * a.tile / f;
    }
    return;
  }
  *hi = a.offsets ? a.fb + a.align : a.fb;
  *lo = *hi - (a.fb - std::max(start, 0) + f - 1) / f;
  *edge = true;
}

struct placement {
  const ko_bin_config_inputs &in;
  const VkOffset2D *offsets;

  axis_in axis(uint32_t v, bool x) const {
    const VkOffset2D s = shift_of(in, offsets, v);
    // An alignment of zero is raised to 1 because place_axis takes a remainder by it.
    if (x) return {int32_t(in.tile_size.width), int32_t(std::max(in.align_w, 1u)), int32_t(in.fb_width), s.x, !!offsets};
    return {int32_t(in.tile_size.height), int32_t(std::max(in.align_h, 1u)), int32_t(in.fb_height), s.y, !!offsets};
  }

  // Besides returning the rectangle this sets b.at_edge when either axis reaches the framebuffer
  // edge. The flag is not cleared here, so it relies on the record starting zeroed.
  VkRect2D rect(ko_tile_config &b, uint32_t v, VkExtent2D f) const {
    int32_t x0, x1, y0, y1;
    place_axis(axis(v, true), int32_t(b.column), int32_t(b.width), int32_t(f.width), &x0, &x1, &b.at_edge);
    place_axis(axis(v, false), int32_t(b.row), int32_t(b.height), int32_t(f.height), &y0, &y1, &b.at_edge);
    return {{x0, y0}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
  }
  // The footprint at 1 x 1, used both as the fallback and as the limit for moving a scaled
  // rectangle.
  VkRect2D unscaled(ko_tile_config &b, uint32_t v) const { return rect(b, v, {1, 1}); }
};

bool near(const VkRect2D &a, const VkRect2D &b) {
  // Spans are close when fewer than GAP pixels lie between them: [0, 10) is near a span starting
  // at 13 but not one starting at 14. Both axes must be close for the rectangles to count as near.
  auto overlap = [](int64_t a0, int64_t al, int64_t b0, int64_t bl) { return a0 < b0 + bl + GAP && b0 < a0 + al + GAP; };
  return overlap(a.offset.x, a.extent.width, b.offset.x, b.extent.width) &&
         overlap(a.offset.y, a.extent.height, b.offset.y, b.extent.height);
}

// FIFO of bin indices in a ring with one slot per bin. The queued flags admit an index once at a
// time, so the ring cannot overflow.
struct worklist {
  std::vector<uint32_t> ring;
  std::vector<bool> queued;
  uint32_t head = 0, size = 0;
  explicit worklist(uint32_t n) : ring(n), queued(n) {}
  void push(uint32_t k) {
    if (queued[k]) return;
    queued[k] = true;
    ring[(head + size++) % ring.size()] = k;
  }
  bool pop(uint32_t *k) {
    if (!size) return false;
    *k = ring[head];
    head = (head + 1) % ring.size();
    size--;
    // Cleared on removal, so a bin can be queued again while its own neighbours are being
    // resolved.
    queued[*k] = false;
    return true;
  }
};

void lose_scaling(const placement &p, worklist &wl, ko_tile_config &b, uint32_t v) {
  b.scaled_views &= ~(1u << v);
  // The bit and the rectangle change together, and the bin is queued because its larger footprint
  // may now come close to other neighbours.
  b.storage[v] = p.unscaled(b, v);
  wl.push(b.tile_index);
}

// K and J neighbour across a vertical edge (horizontal = true) or a
// horizontal one; their grown storage rectangles must not touch.
void resolve_pair(const placement &p, worklist &wl, ko_tile_config &k, ko_tile_config &j, bool horizontal) {
  // Only views that see both bins matter, and only if at least one of the two is scaled there; a
  // pair unscaled in a view is left as it is. final_bin can also lead back to K itself, which is
  // no pair.
  const uint32_t shared = k.visible_views & j.visible_views & (k.scaled_views | j.scaled_views);
  if (!shared || &k == &j) return;
  const bool j_after = horizontal ? j.column >= k.column + k.width : j.row >= k.row + k.height;
  const bool j_before = horizontal ? k.column >= j.column + j.width : k.row >= j.row + j.height;
  // Bins overlapping along this axis do not face each other across this kind of edge, so there is
  // no direction to push in.
  if (!j_after && !j_before) return;
  // The bin further right or further down is the one that moves, away from its neighbour.
  ko_tile_config &o = j_after ? j : k;
  const int32_t step =
      int32_t(std::max(horizontal ? p.in.align_w : p.in.align_h, uint32_t(GAP)));
  for (uint32_t v = 0; v < KO_MAX_VIEWS; v++) {
    const uint32_t bit = 1u << v;
    if (!(shared & bit) || !near(k.storage[v], j.storage[v])) continue;
    if (o.scaled_views & bit) {
      const VkRect2D limit = p.unscaled(o, v);
      VkRect2D moved = o.storage[v];
      int64_t far, lim;
      if (horizontal) {
        moved.offset.x += step;
        far = int64_t(moved.offset.x) + moved.extent.width, lim = int64_t(limit.offset.x) + limit.extent.width;
      } else {
        moved.offset.y += step;
        far = int64_t(moved.offset.y) + moved.extent.height, lim = int64_t(limit.offset.y) + limit.extent.height;
      }
      // The later bin may slide only while it stays inside its unscaled footprint. With a step of
      // 32, a bin of [256, 512) stored at half width in [256, 384) moves to [288, 416), which
      // fits. It is queued again since one step may not be enough and may bring it near the next
      // bin.
      if (far <= lim) {
        o.storage[v] = moved;
        wl.push(o.tile_index);
        continue;
      }
    }
    // No room to move, so whichever of the two is scaled in this view returns to full size.
    if (k.scaled_views & bit) lose_scaling(p, wl, k, v);
    if (j.scaled_views & bit) lose_scaling(p, wl, j, v);
  }
}

void place_subsampled(const ko_bin_config_inputs &in, ko_tile_config *bins, uint32_t cols, uint32_t rows,
                      const VkOffset2D *offsets) {
  const uint32_t count = cols * rows;
  const placement p{in, offsets};
  worklist wl(count);
  for (uint32_t k = 0; k < count; k++) {
    ko_tile_config &b = bins[k];
    // Merged bins are covered by their absorber, and unseen bins have nothing to store.
    if (!b.visible_views || b.merged_into != KO_TILE_NOT_MERGED) continue;
    for (uint32_t v = 0; v < in.views; v++) {
      if (!(b.visible_views & (1u << v))) continue;
      b.storage[v] = p.rect(b, v, b.frag_area[v]);
      if (b.frag_area[v].width != 1 || b.frag_area[v].height != 1) b.scaled_views |= 1u << v;
    }
    b.subsampled_layout = b.uses_frag_area = true;
    b.subsampled = in.resolve_subsampled;
    wl.push(k);
  }
  uint32_t k;
  // Relaxation until no bin has changes left to check. Each further entry comes from a move of at
  // least GAP inside a fixed limit or from a scaling bit that is cleared and not set again here,
  // so the loop ends.
  while (wl.pop(&k)) {
    ko_tile_config &K = bins[k];
    // Columns left and right of K, over its rows and the corner rows.
    for (int64_t c : {int64_t(K.column) - 1, int64_t(K.column) + K.width}) {
      if (c < 0 || c >= cols) continue;
      const uint32_t last = std::min(K.row + K.height, rows - 1);
      // The walk includes the rows just above and below K, because diagonal neighbours can come
      // close too. last is inclusive.
      for (uint32_t r = K.row ? K.row - 1 : 0; r <= last;) {
        ko_tile_config &J = final_bin(bins, count, r * cols + uint32_t(c));
        // Skips the remaining rows of a merged neighbour so that it is handled once; r + 1
        // guarantees progress.
        r = std::max(J.row + J.height, r + 1);
        resolve_pair(p, wl, K, J, true);
      }
    }
    for (int64_t r : {int64_t(K.row) - 1, int64_t(K.row) + K.height}) {
      if (r < 0 || r >= rows) continue;
      const uint32_t last = std::min(K.column + K.width, cols - 1);
      for (uint32_t c = K.column ? K.column - 1 : 0; c <= last;) {
        ko_tile_config &J = final_bin(bins, count, uint32_t(r) * cols + c);
        c = std::max(J.column + J.width, c + 1);
        resolve_pair(p, wl, K, J, false);
      }
    }
  }
}

void merge_pipe(const ko_bin_config_inputs &in, ko_tile_config *bins, uint32_t cols, uint32_t x0, uint32_t x1,
                uint32_t y0, uint32_t y1) {
  auto at = [&](uint32_t x, uint32_t y) { return &bins[y * cols + x]; };
  // Row-major order means the left neighbour cannot have been absorbed yet, since only the bin to
  // its right or below it could do that. The bin above may already belong to the bin on its right,
  // hence the extra test for it.
  for (uint32_t y = y0; y < y1; y++) {
    for (uint32_t x = x0; x < x1; x++) {
      ko_tile_config *t = at(x, y);
      // Only the current bin must be seen by some view; an unseen neighbour can still be absorbed.
      if (!t->visible_views) continue;
      if (x > x0) try_merge_tiles(t, at(x - 1, y), in.views, in.has_abs_bin_mask, in.fdm_viewport);
      if (y > y0 && at(x, y - 1)->merged_into == KO_TILE_NOT_MERGED)
        try_merge_tiles(t, at(x, y - 1), in.views, in.has_abs_bin_mask, in.fdm_viewport);
    }
  }
}

} // namespace

void ko_calc_bin_visibility(const ko_bin_config_inputs &in, ko_tile_config *tile, const VkOffset2D *offsets) {
  const int64_t tw = in.tile_size.width, th = in.tile_size.height;
  tile->visible_views = 0;
  for (uint32_t v = 0; v < in.views; v++) {
    int64_t x0 = int64_t(tile->column) * tw, y0 = int64_t(tile->row) * th;
    // The shifted grid starts up to one tile before the origin: with tile 32 and offset 5, column
    // 1 covers [5, 37). With the density-map viewport the bins stay on the unshifted grid.
    if (offsets && !in.fdm_viewport) {
      const VkOffset2D s = shift_of(in, offsets, v);
      x0 -= s.x, y0 -= s.y;
    }
    const VkRect2D &a = area_of(in, v);
    // Half-open overlap, so a bin that only touches the render area's edge does not see it.
    if (a.offset.x + int64_t(a.extent.width) > x0 && x0 + tw > a.offset.x &&
        a.offset.y + int64_t(a.extent.height) > y0 && y0 + th > a.offset.y)
      tile->visible_views |= 1u << v;
  }
}

void ko_calc_frag_area(const ko_bin_config_inputs &in, ko_tile_config *tile, const VkOffset2D *offsets) {
  const int64_t tw = in.tile_size.width, th = in.tile_size.height;
  const int64_t x0 = int64_t(tile->column) * tw, y0 = int64_t(tile->row) * th;
  const int64_t x1 = std::min<int64_t>(x0 + tw, FAR_EDGE), y1 = std::min<int64_t>(y0 + th, FAR_EDGE);
  for (uint32_t v = 0; v < in.views; v++) {
    float area[2] = {1.0f, 1.0f};
    if (in.density || in.density_map) {
      int64_t px, py;
      if (offsets) {
        int64_t rx = offsets[v].x, ry = offsets[v].y;
        // Rounds the offset up to a whole number of tiles, since the grid shift already accounts
        // for the rest: 5 becomes 32 and -5 becomes 0 for tiles of 32.
        if (!in.fdm_viewport) rx = rx + floor_mod(-rx, tw), ry = ry + floor_mod(-ry, th);
        px = (x0 + x1) / 2 - rx, py = (y0 + y1) / 2 - ry;
      } else {
        // Clipping to the framebuffer samples an edge bin at the centre of its covered part: for
        // width 100 and tile 32, column 3 samples at (96 + 100) / 2 = 98.
        px = (x0 + std::min<int64_t>(x1, in.fb_width)) / 2, py = (y0 + std::min<int64_t>(y1, in.fb_height)) / 2;
      }
      const int32_t sx = int32_t(std::clamp<int64_t>(px, INT32_MIN, INT32_MAX));
      const int32_t sy = int32_t(std::clamp<int64_t>(py, INT32_MIN, INT32_MAX));
      if (in.density) in.density(in.density_ctx, sx, sy, v, area);
      else ko_fragment_density_map_sample(in.density_map, sx, sy, in.fb_width, in.fb_height, v, area);
    }
    const float a = area[0] * area[1];
    // An infinite or NaN area hides the view in this bin. The all-ones size keeps it from lowering
    // the common minimum taken below.
    if (!std::isfinite(a)) {
      tile->frag_area[v] = {0xffffffff, 0xffffffff};
      tile->visible_views &= ~(1u << v);
      continue;
    }
    // Integer parts beyond 64 all give the largest size.
    double iw = std::min(std::trunc(double(area[0])), 64.0), ih = std::min(std::trunc(double(area[1])), 64.0);
    const double fw = double(area[0]) - std::trunc(double(area[0])), fh = double(area[1]) - std::trunc(double(area[1]));
    // At most one side is rounded up, the one with the larger fraction, and only if the
    // whole-number area stays within the requested one. 1.75 x 2.5 asks for 4.375, so the width
    // becomes 2 and 2 x 2 = 4 is accepted.
    if (fw > fh) {
      if ((iw + 1) * ih <= double(a)) iw += 1;
    } else if (iw * (ih + 1) <= double(a)) {
      ih += 1;
    }
    tile->frag_area[v] = {pow2_size(iw, in.tile_size.width), pow2_size(ih, in.tile_size.height)};
  }
  // A shared viewport permits one size only, so every view takes the smallest width and the
  // smallest height found.
  if (in.fdm_viewport && in.views) {
    VkExtent2D m = {0xffffffff, 0xffffffff};
    for (uint32_t v = 0; v < in.views; v++)
      m = {std::min(m.width, tile->frag_area[v].width), std::min(m.height, tile->frag_area[v].height)};
    for (uint32_t v = 0; v < in.views; v++) tile->frag_area[v] = m;
  }
}

ko_tile_config *try_merge_tiles(ko_tile_config *t, ko_tile_config *n, uint32_t views, bool has_abs_bin_mask,
                                bool fdm_viewport) {
  // All tests come before the first write, so a refused merge leaves both records unchanged. Sizes
  // must agree only in views that see both bins.
  const uint32_t both = t->visible_views & n->visible_views, any = t->visible_views | n->visible_views;
  for (uint32_t v = 0; v < KO_MAX_VIEWS; v++)
    if ((both >> v & 1) && (t->frag_area[v].width != n->frag_area[v].width ||
                            t->frag_area[v].height != n->frag_area[v].height))
      return t;
  if (n->column == t->column ? n->height != t->height : n->row != t->row || n->width != t->width) return t;
  if (t->gmem_span.width != n->gmem_span.width || t->gmem_span.height != n->gmem_span.height) return t;
  const uint32_t slots = t->pipe_slots | n->pipe_slots;
  // Without an absolute mask, the distance from the lowest to the highest slot must fit 16 bits:
  // slots 16 and 17 pass, slots 0 and 16 do not. The zero test comes first because shifting by the
  // full width would be undefined.
  if (!has_abs_bin_mask && slots && (slots >> std::countr_zero(slots)) >= 65536) return t;
  // Size of the union in tiles, assuming n starts at or before t: columns 0 and 1 give 1 + 1 - 0 =
  // 2.
  const int64_t ew = int64_t(t->width) + t->column - n->column, eh = int64_t(t->height) + t->row - n->row;
  // When only view 0 sees the bins of a multiview pass, the height may span as many units as there
  // are views. With two views, fragment height 1 then suffices for a bin two tiles high, and the
  // span is raised to 2 below.
  const uint32_t m = views >= 2 && any == 1 && t->gmem_span.height == 1 && !fdm_viewport ? views : t->gmem_span.height;
  auto fits = [&](const ko_tile_config *b) {
    for (uint32_t v = 0; v < KO_MAX_VIEWS; v++)
      if ((b->visible_views >> v & 1) &&
          (b->frag_area[v].width < ew || uint64_t(b->frag_area[v].height) * m < uint64_t(eh)))
        return false;
    return true;
  };
  if (!fits(t) || !fits(n)) return t;
  bool short_view = false;
  for (uint32_t v = 0; v < KO_MAX_VIEWS; v++) {
    if (!(any >> v & 1)) continue;
    // A view that only n saw brings n's size along; t's own value for it was not checked against
    // anything.
    if (!(t->visible_views >> v & 1)) t->frag_area[v] = n->frag_area[v];
    short_view |= t->frag_area[v].height < eh;
  }
  if (short_view) t->gmem_span.height = m;
  t->width = uint32_t(ew), t->height = uint32_t(eh);
  t->visible_views = any;
  t->pipe_slots = slots;
  // t now starts at n's position but keeps its own tile_index, so after a merge the index no
  // longer follows from column and row.
  t->column = n->column, t->row = n->row;
  n->merged_into = t->tile_index;
  return t;
}

ko_tile_config *ko_calc_tile_config(const ko_bin_config_inputs &in, const ko_vsc_config *vsc,
                                    const VkOffset2D *offsets) {
  const uint32_t cols = vsc->tile_grid.width, rows = vsc->tile_grid.height, count = cols * rows;
  if (!count) return nullptr;
  auto *bins = static_cast<ko_tile_config *>(calloc(count, sizeof(ko_tile_config)));
  if (!bins) return nullptr;
  // A pipe size of zero would give every pipe an empty range and leave the bins unconfigured.
  const uint32_t pw = std::max(vsc->pipe_size.width, 1u), ph = std::max(vsc->pipe_size.height, 1u);
  for (uint32_t py = 0; py < vsc->pipe_grid.height; py++) {
    for (uint32_t px = 0; px < vsc->pipe_grid.width; px++) {
      const uint32_t x0 = px * pw, x1 = std::min(x0 + pw, cols), y0 = py * ph, y1 = std::min(y0 + ph, rows);
      if (x0 >= x1 || y0 >= y1) continue;
      uint32_t slot = 0;
      for (uint32_t y = y0; y < y1; y++) {
        for (uint32_t x = x0; x < x1; x++, slot++) {
          ko_tile_config &b = bins[y * cols + x];
          b.column = x, b.row = y;
          b.width = b.height = 1;
          b.gmem_span = {1, 1};
          b.tile_index = y * cols + x;
          b.pipe_index = py * vsc->pipe_grid.width + px;
          // A slot past 31 has no bit in the mask; shifting by 32 or more would be undefined.
          b.pipe_slots = slot < 32 ? 1u << slot : 0;
          b.merged_into = KO_TILE_NOT_MERGED;
          // Visibility goes first because it resets the mask from which the fragment-size step
          // then removes views.
          ko_calc_bin_visibility(in, &b, offsets);
          ko_calc_frag_area(in, &b, offsets);
        }
      }
      if (in.has_bin_mask && in.bin_merging) merge_pipe(in, bins, cols, x0, x1, y0, y1);
    }
  }
  // Runs after all pipes are merged, since neighbours across pipe borders are compared too. Above
  // the limit the storage rectangles stay zero: a 32 x 16 grid is placed, 33 x 16 is not.
  if (in.subsampled_attachments && count <= MAX_PLACED_TILES) place_subsampled(in, bins, cols, rows, offsets);
  return bins;
}

const ko_image_view *ko_pass_view(const ko_cmd_buffer *cmd, uint32_t a) {
  if (a == VK_ATTACHMENT_UNUSED) return nullptr;
  // Attachments given at begin take precedence and are indexed without a bound, so a must be valid
  // for the pass.
  if (cmd->state.attachments) return static_cast<const ko_image_view *const *>(cmd->state.attachments)[a];
  const auto *fb = static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
  return fb && a < fb->attachment_count ? fb->attachments[a] : nullptr;
}

bool ko_view_subsampled(const ko_image_view *v) {
  return v && v->image && (v->image->vk.create_flags & VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT);
}

ko_bin_config_inputs ko_bin_config_inputs_of(const ko_cmd_buffer *cmd, const ko_image_view *density_map) {
  const ko_cmd_state &s = cmd->state;
  const auto *pass = static_cast<const ko_render_pass *>(s.pass);
  const auto *fb = static_cast<const ko_framebuffer *>(s.framebuffer);
  const zp_dev_info *info = cmd->device->physical_device->info;
  ko_bin_config_inputs in = {};
  if (s.tiling) in.tile_size = s.tiling->tile_size;
  in.fb_width = fb ? fb->width : 0, in.fb_height = fb ? fb->height : 0;
  in.render_areas = s.render_areas;
  in.per_view_render_areas = s.per_view_render_areas;
  uint32_t views = pass ? pass->view_count : 0;
  // Without multiview, a pass with per-layer density treats each framebuffer layer as a view;
  // otherwise there is one.
  if (!views) views = pass && pass->per_layer_density && fb ? fb->layers : 1;
  in.views = std::clamp(views, 1u, KO_MAX_VIEWS);
  in.fdm_viewport = s.rp.shared_viewport;
  if (pass && fb) {
    for (uint32_t a = 0; a < pass->attachment_count; a++)
      in.subsampled_attachments |= ko_view_subsampled(ko_pass_view(cmd, a));
    // Only the first subpass with a custom resolve decides, and only when some attachment is
    // subsampled.
    for (uint32_t i = 0; in.subsampled_attachments && i < pass->subpass_count; i++) {
      const ko_subpass &sp = pass->subpasses[i];
      if (!sp.custom_resolve) continue;
      for (uint32_t c = 0; c < sp.color_count; c++)
        in.resolve_subsampled |= ko_view_subsampled(ko_pass_view(cmd, sp.color_refs[c].attachment));
      in.resolve_subsampled |= ko_view_subsampled(ko_pass_view(cmd, sp.depth_stencil_attachment));
      break;
    }
  }
  in.align_w = info->tile_align_w, in.align_h = info->tile_align_h;
  in.has_bin_mask = info->has_bin_mask, in.has_abs_bin_mask = info->has_abs_bin_mask;
  in.bin_merging = !ko_debug(KO_DEBUG_NOBINMERGING);
  in.density_map = density_map;
  return in;
}

ko_tile_config *ko_calc_tile_config(ko_cmd_buffer *cmd, const ko_vsc_config *vsc, const ko_image_view *density_map,
                                    const VkOffset2D *offsets) {
  const ko_bin_config_inputs in = ko_bin_config_inputs_of(cmd, density_map);
  ko_tile_config *bins = ko_calc_tile_config(in, vsc, offsets);
  // Null for an empty grid is a normal result, so only a non-empty grid counts as a failed
  // allocation.
  if (!bins && vsc->tile_grid.width && vsc->tile_grid.height) ko_cmd_set_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
  return bins;
}

void ko_calc_bin_visibility(const ko_cmd_buffer *cmd, ko_tile_config *tile, const VkOffset2D *offsets) {
  ko_calc_bin_visibility(ko_bin_config_inputs_of(cmd, nullptr), tile, offsets);
}

void ko_calc_frag_area(const ko_cmd_buffer *cmd, ko_tile_config *tile, const ko_image_view *density_map,
                       const VkOffset2D *offsets) {
  ko_calc_frag_area(ko_bin_config_inputs_of(cmd, density_map), tile, offsets);
}
