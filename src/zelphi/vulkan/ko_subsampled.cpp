// Subsampled images: each bin rendered at reduced resolution keeps its pixels
// scaled down at a per-view place in the image. Per layer a metadata record
// maps texture coordinates to those places; shaders apply it through the IR
// built here, and aprons around the bins keep bilinear filtering correct.
#include "zelphi/vulkan/ko_subsampled.h"

#include <algorithm>
#include <cstring>

#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace {

// The count is in dwords. The packet header emitted beforehand must already include them, as
// nothing here checks for room or adjusts that header.
void emit_words(ko_cs *cs, const void *data, uint32_t count) {
  memcpy(cs->cur, data, count * 4);
  cs->cur += count;
}

// One vec4 of the record, applied as coordinate * scale + offset. The shader takes channels 0 and
// 1 as the scale and 2 and 3 as the offset, so the field order is part of the format.
struct metadata_entry {
  float scale[2];
  float offset[2];
};

// Two vec4s: the transform from texture coordinates to fractional grid cells, then the row length.
// The padding keeps the first bin entry at vec4 index 2, which the shader code adds to every bin
// index.
struct metadata_header {
  metadata_entry transform;
  uint32_t bins_per_row;
  uint32_t pad[3];
};
static_assert(sizeof(metadata_header) == 32);

// The grid shift of one axis: how far the density-map offset moves the first
// bin boundary, within one tile.
int32_t grid_shift(int32_t offset, int32_t tile) {
  // Guards the remainder below against a zero tile size.
  if (tile <= 0) return 0;
  // The remainder takes the sign of the offset, so both branches end up in [0, tile). With a tile
  // of 64, an offset of -10 gives 10, an offset of 10 gives 54, and an offset of 64 gives 0.
  const int32_t rem = offset % tile;
  if (offset <= 0) return -rem;
  return rem ? tile - rem : 0;
}

// The pixel start of bin row or column r on an axis.
int32_t bin_start(int32_t r, int32_t tile, int32_t shift) { return r ? (tile - shift) + (r - 1) * tile : 0; }

// Without an offset array the grid starts at the origin. Otherwise the array must have an element
// for this view.
VkOffset2D shift_of(const VkOffset2D *offsets, uint32_t view, const ko_tiling_config *t) {
  if (!offsets) return {0, 0};
  return {grid_shift(offsets[view].x, int32_t(t->tile_size.width)), grid_shift(offsets[view].y, int32_t(t->tile_size.height))};
}

// Returns a pointer into `bins`, never null, so callers can follow any grid cell directly. The
// step limit ends a cycle, and an index out of range leaves the walk on the last valid bin.
const ko_tile_config *holder(const ko_tile_config *bins, uint32_t count, uint32_t k) {
  // Merges form chains toward the holding bin; a malformed chain stops.
  for (uint32_t steps = 0; bins[k].merged_into != KO_TILE_NOT_MERGED && steps < count; steps++) {
    if (bins[k].merged_into >= count) break;
    k = bins[k].merged_into;
  }
  return &bins[k];
}

// Views without their bit in scaled_views count as 1x1, whatever their stored area says. Both
// sides are at least 1 because callers divide by them.
VkExtent2D frag_area(const ko_tile_config &bin, uint32_t view) {
  if (!(bin.scaled_views & (1u << view))) return {1, 1};
  const VkExtent2D a = bin.frag_area[view];
  return {std::max(a.width, 1u), std::max(a.height, 1u)};
}

} // namespace

VkOffset2D ko_subsampled_grid_shift(const VkOffset2D *offsets, uint32_t view, const ko_tiling_config *tiling) {
  return shift_of(offsets, view, tiling);
}

// Comes to 8 header dwords plus 4 for each bin, so 4 bins take 24. The emitter sizes its packet
// with this, so it has to match what is written word for word.
uint32_t ko_subsampled_metadata_dwords(uint32_t bin_count) {
  return (sizeof(metadata_header) + bin_count * sizeof(metadata_entry)) / 4;
}

// Emits one memory write per covered layer, each holding a header and then the entries in grid
// order. The header takes a coordinate to a grid cell, and that cell's entry takes the same
// coordinate to storage.
void ko_emit_subsampled_metadata(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t a, const ko_tile_config *bins,
                                 const ko_tiling_config *tiling, const ko_vsc_config *vsc, const ko_framebuffer *fb,
                                 const VkOffset2D *offsets) {
  const ko_render_pass *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  if (!pass || a >= pass->attachment_count || a >= fb->attachment_count || !fb->attachments[a]) return;
  const ko_render_pass_attachment &att = pass->attachments[a];
  const ko_image_view *view = fb->attachments[a];
  const ko_image *image = view->image;
  // Normalized image coordinates cover the image extent, while normalized storage coordinates
  // cover the larger or equal layout of level 0. This ratio converts between them and is part of
  // each scaled entry.
  const float fx = float(image->vk.extent.width) / float(image->layout[0].width);
  const float fy = float(image->vk.extent.height) / float(image->layout[0].height);
  const uint32_t storage_w = image->layout[0].width, storage_h = image->layout[0].height;
  const uint32_t bin_count = vsc ? vsc->tile_grid.width * vsc->tile_grid.height : 0;
  const bool binned = bins && bin_count && bin_count <= KO_SUBSAMPLED_MAX_BINS;
  const uint32_t entries = binned ? bin_count : 1;
  const uint32_t views = att.clear_views | att.resolve_views;
  // The highest set bit decides how far the loop runs, and the test inside skips the gaps: views
  // 0b101 give 3 iterations, of which layer 1 is skipped. The zero case is kept away from
  // __builtin_clz, which is undefined for it.
  const uint32_t layer_count = views ? 32 - __builtin_clz(views) : fb->layers;
  for (uint32_t i = 0; i < layer_count; i++) {
    if (views && !(views & (1u << i))) continue;
    // Chooses which view's bins describe layer i: its own under multiview or per-layer density,
    // clamped to the last one, and view 0 otherwise.
    uint32_t t = 0;
    if (pass->view_count)
      t = std::min(i, pass->view_count - 1);
    else if (pass->per_layer_density)
      t = std::min(i, fb->layers ? fb->layers - 1 : 0);
    // Records are spaced by the fixed layer size, not by the size written, and are indexed by the
    // image's absolute layer, so views with different base layers agree on the place.
    const uint64_t addr = image->iova + image->subsampled_metadata_offset +
                          uint64_t(view->vk.base_array_layer + i) * KO_SUBSAMPLED_LAYER_SIZE;
    // The payload is the two address dwords plus the record.
    ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, 2 + ko_subsampled_metadata_dwords(entries));
    ko_cs_emit_u64(cs, addr);
    metadata_header h = {};
    if (!binned) {
      // An identity transform makes the grid position equal to the texture coordinate, and the
      // single entry after it only converts image extent to storage extent.
      h.transform = {{1, 1}, {0, 0}};
      h.bins_per_row = 1;
      emit_words(cs, &h, sizeof(h) / 4);
      const metadata_entry e = {{fx, fy}, {0, 0}};
      emit_words(cs, &e, sizeof(e) / 4);
      continue;
    }
    const float tw = float(tiling->tile_size.width), th = float(tiling->tile_size.height);
    const VkOffset2D s = shift_of(offsets, t, tiling);
    // Gives pixel position plus shift, in tiles. For a width of 1000, a tile of 256 and a shift of
    // 64, coordinate 0.5 gives 500 / 256 + 0.25 = 2.2, so column 2, which spans pixels 448 to 703.
    h.transform = {{float(view->vk.extent.width) / tw, float(view->vk.extent.height) / th},
                   {float(s.x) / tw, float(s.y) / th}};
    h.bins_per_row = vsc->tile_grid.width;
    emit_words(cs, &h, sizeof(h) / 4);
    for (uint32_t k = 0; k < bin_count; k++) {
      // A merged cell gets a copy of its holder's mapping, so the shader can index by plain grid
      // cell without knowing about merges.
      const ko_tile_config &bin = *holder(bins, bin_count, k);
      metadata_entry e = {{1, 1}, {0, 0}};
      if ((bin.visible_views & (1u << t)) && bin.uses_frag_area) {
        const VkExtent2D fa = frag_area(bin, t);
        // The shift cuts the first row and column short, so their start is clamped to pixel 0
        // rather than going negative.
        const int32_t px = std::max<int32_t>(0, int32_t(bin.column * tiling->tile_size.width) - s.x);
        const int32_t py = std::max<int32_t>(0, int32_t(bin.row * tiling->tile_size.height) - s.y);
        const VkRect2D &r = bin.storage[t];
        e.scale[0] = fx / float(fa.width);
        e.scale[1] = fy / float(fa.height);
        // Solves storage = r + (pixel - px) / area for the constant part. With px 512, area 2 and
        // r.x 200 the offset is -56 storage pixels, so pixel 520 lands at 260 - 56 = 204, four
        // pixels into the bin.
        e.offset[0] = float(r.offset.x - px / int32_t(fa.width)) / float(storage_w);
        e.offset[1] = float(r.offset.y - py / int32_t(fa.height)) / float(storage_h);
      }
      emit_words(cs, &e, sizeof(e) / 4);
    }
  }
  // Set once after the loop, so a single pending wait covers the writes of all layers.
  cmd->state.cache.pending_bits |= KO_FLUSH_WAIT_MEM_WRITES;
}

pyr_def *ko_get_subsampled_coordinates(pyr_builder *b, pyr_def *coords, pyr_def *descriptor, bool speculatable) {
  const uint32_t access = speculatable ? uint32_t(ACCESS_CAN_SPECULATE) : 0u;
  // The loads' extent is unknown (the bin and layer pick the entry): a
  // range left at 0 would let the back end push only the record's first
  // vec4 into constants and read the entries beyond it from there.
  // Coordinates outside [0, 1] are legal under clamp-to-edge: negatives
  // become 0 before the conversions, indices stay inside the record.
  pyr_def *zero = pyr_imm_float(b, 0.0f);
  pyr_def *layer = coords->num_components >= 3 ? pyr_f2u16(b, pyr_fmax(b, pyr_channel(b, coords, 2), zero))
                                               : pyr_imm_intN_t(b, 0, 16);
  // Indices from here on count 16-byte vec4s from the start of the descriptor's buffer.
  pyr_def *base = pyr_imul_imm(b, layer, KO_SUBSAMPLED_LAYER_SIZE / 16);
  // Widens to 32 bits before the shift: vec4 5000 is byte 80000, which a 16-bit value can't hold.
  auto offset_of = [&](pyr_def *index16) { return pyr_ishl_imm(b, pyr_u2u32(b, index16), 4); };
  pyr_def *header = _pyr_build_load_ubo(b, 4, 32, descriptor, offset_of(base), {.access = access, .align_mul = 16, .range = ~0u});
  pyr_def *bins_per_row = pyr_u2u16(b, _pyr_build_load_ubo(b, 1, 32, descriptor, offset_of(pyr_iadd_imm(b, base, 1)),
                                                           {.access = access, .align_mul = 16, .range = ~0u}));
  pyr_def *xy = pyr_channels(b, coords, 0x3);
  pyr_def *grid = pyr_ffma_weak(b, xy, pyr_channels(b, header, 0x3), pyr_channels(b, header, 0xc));
  pyr_def *bin = pyr_f2u16(b, pyr_fmax(b, grid, pyr_imm_float(b, 0.0f)));
  // Without this clamp a coordinate past the right edge would run on into the first bins of the
  // next row.
  pyr_def *bin_x = pyr_umin(b, pyr_channel(b, bin, 0), pyr_iadd_imm(b, bins_per_row, uint64_t(-1)));
  pyr_def *index = pyr_iadd(b, pyr_imul(b, pyr_channel(b, bin, 1), bins_per_row), bin_x);
  index = pyr_umin(b, index, pyr_imm_intN_t(b, KO_SUBSAMPLED_MAX_BINS - 1, 16));
  // Skips the header's two vec4s and adds the layer's base. The earlier clamp leaves exactly that
  // much space, since the bin limit is the record count minus 2.
  index = pyr_iadd(b, pyr_iadd_imm(b, index, 2), base);
  pyr_def *entry = _pyr_build_load_ubo(b, 4, 32, descriptor, offset_of(index), {.access = access, .align_mul = 16, .range = ~0u});
  return pyr_ffma_weak(b, xy, pyr_channels(b, entry, 0x3), pyr_channels(b, entry, 0xc));
}

namespace {

// Output cursor over two parallel arrays: dst[i] is filled from src[i].
struct apron_ctx {
  VkRect2D *dst;
  ko_rect2d_float *src;
  uint32_t capacity, count;
};

struct range {
  int32_t lo, hi;
};

// One axis of a neighbour pair: the shared span of B and N in storage
// pixels, each clamped to its bin's storage end.
void shared_ranges(int32_t g, int32_t gspan, int32_t t, int32_t tspan, int32_t tile, int32_t shift, int32_t b_pos,
                   int32_t b_len, int32_t b_f, int32_t n_pos, int32_t n_len, int32_t n_f, range *rb, range *rn) {
  // The overlap in grid cells along the edge. Bins that meet only at a corner give a == m, so both
  // ranges come out empty and the apron consists of its extensions alone.
  const int32_t a = std::min(g + gspan, t + tspan), m = std::max(g, t);
  auto p = [&](int32_t r) { return bin_start(r, tile, shift); };
  // Pixel distance from the bin's start, divided by its fragment area. With tiles of 64 and no
  // shift, a B of rows 0 and 1 at area 2 shares row 1 as storage rows 32 to 64.
  rb->lo = std::min(b_pos + (p(m) - p(g)) / b_f, b_pos + b_len);
  rb->hi = std::min(b_pos + (p(a) - p(g)) / b_f, b_pos + b_len);
  rn->lo = std::min(n_pos + (p(m) - p(t)) / n_f, n_pos + n_len);
  rn->hi = std::min(n_pos + (p(a) - p(t)) / n_f, n_pos + n_len);
}

bool push(apron_ctx *c, VkRect2D d, ko_rect2d_float s) {
  if (c->count >= c->capacity) return false;
  c->dst[c->count] = d;
  c->src[c->count] = s;
  c->count++;
  return true;
}

// Axis-generic view of a bin: `u` along the shared edge's normal, `v` along
// the edge.
struct axis_bin {
  int32_t u, v;       // storage position
  int32_t ulen, vlen; // storage extent
  int32_t fu, fv;     // fragment area
  int32_t grid_v, span_v;
};

// Swaps x and y for a bottom edge, so pair_aprons needs only one version of its arithmetic.
// make_rect and make_frect undo the swap.
axis_bin axis_of(const ko_tile_config &bin, uint32_t view, bool right) {
  const VkRect2D &r = bin.storage[view];
  const VkExtent2D fa = frag_area(bin, view);
  if (right)
    return {r.offset.x, r.offset.y, int32_t(r.extent.width), int32_t(r.extent.height), int32_t(fa.width),
            int32_t(fa.height), int32_t(bin.row), int32_t(bin.height)};
  return {r.offset.y, r.offset.x, int32_t(r.extent.height), int32_t(r.extent.width), int32_t(fa.height),
          int32_t(fa.width), int32_t(bin.column), int32_t(bin.width)};
}

VkRect2D make_rect(bool right, int32_t u0, int32_t ulen, int32_t v0, int32_t v1) {
  // A reversed span becomes empty here instead of wrapping to a huge unsigned length.
  const uint32_t vlen = uint32_t(std::max(v1 - v0, 0));
  if (right) return {{u0, v0}, {uint32_t(ulen), vlen}};
  return {{v0, u0}, {vlen, uint32_t(ulen)}};
}

ko_rect2d_float make_frect(bool right, float u0, float u1, float v0, float v1) {
  if (right) return {u0, v0, u1, v1};
  return {v0, u0, v1, u1};
}

// The two aprons of B and its neighbour N across B's right (or bottom) edge.
bool pair_aprons(apron_ctx *c, const axis_bin &B, const axis_bin &N, int32_t tile, int32_t shift, bool right) {
  // Storage that already adjoins leaves no gap to put an apron in: writing one would overwrite the
  // neighbour's own pixels. True tells the caller to carry on.
  if (B.u + B.ulen == N.u && B.v <= N.v + N.vlen && N.v <= B.v + B.vlen) return true;
  range rb, rn;
  shared_ranges(B.grid_v, B.span_v, N.grid_v, N.span_v, tile, shift, B.v, B.vlen, B.fv, N.v, N.vlen, N.fv, &rb, &rn);
  // Tells whether each bin goes on past the shared span. Only then does it have real pixels with
  // which to extend the apron by two at that end.
  const bool n_top = rn.lo > N.v, n_bottom = rn.hi < N.v + N.vlen;
  const bool b_top = rb.lo > B.v, b_bottom = rb.hi < B.v + B.vlen;
  // Two destination pixels measured in source pixels. With B at area 4 and N at area 1, two pixels
  // of B cover eight of N.
  const float n_ext = 2.0f * float(B.fv) / float(N.fv), b_ext = 2.0f * float(N.fv) / float(B.fv);
  // Into B: N's first pixels beyond B's edge.
  const VkRect2D d0 = make_rect(right, B.u + B.ulen, 2, rb.lo - (n_top ? 2 : 0), rb.hi + (n_bottom ? 2 : 0));
  const ko_rect2d_float s0 = make_frect(right, float(N.u), float(N.u) + 2.0f * float(B.fu) / float(N.fu),
                                        float(rn.lo) - (n_top ? n_ext : 0), float(rn.hi) + (n_bottom ? n_ext : 0));
  // Into N: B's last pixels before N's edge.
  const VkRect2D d1 = make_rect(right, N.u - 2, 2, rn.lo - (b_top ? 2 : 0), rn.hi + (b_bottom ? 2 : 0));
  const ko_rect2d_float s1 =
      make_frect(right, float(B.u + B.ulen) - 2.0f * float(N.fu) / float(B.fu), float(B.u + B.ulen),
                 float(rb.lo) - (b_top ? b_ext : 0), float(rb.hi) + (b_bottom ? b_ext : 0));
  // Checks for both rectangles up front, so the output never ends with half a pair.
  if (c->count + 2 > c->capacity) return false;
  push(c, d0, s0);
  push(c, d1, s1);
  return true;
}

} // namespace

uint32_t ko_calc_subsampled_aprons(VkRect2D *dst, ko_rect2d_float *src, uint32_t capacity, uint32_t view,
                                   const ko_tile_config *bins, const ko_tiling_config *tiling,
                                   const ko_vsc_config *vsc, const VkOffset2D *offsets) {
  apron_ctx c = {dst, src, capacity, 0};
  const uint32_t cols = vsc->tile_grid.width, rows = vsc->tile_grid.height, count = cols * rows;
  // The view indexes per-view arrays and is a shift count, so it is bounded before either use.
  if (!count || view >= KO_MAX_VIEWS) return 0;
  const VkOffset2D s = shift_of(offsets, view, tiling);
  const uint32_t mask = 1u << view;
  for (uint32_t k = 0; k < count; k++) {
    const ko_tile_config &b = bins[k];
    // Merged cells are represented by their holder, so each bin is processed once.
    if (b.merged_into != KO_TILE_NOT_MERGED || !(b.visible_views & mask)) continue;
    // Right neighbours, the rows above and below included for the corners.
    const uint32_t next_col = b.column + b.width;
    if (next_col < cols) {
      const uint32_t last = std::min(b.row + b.height, rows - 1);
      for (uint32_t r = b.row ? b.row - 1 : 0; r <= last;) {
        const ko_tile_config &n = *holder(bins, count, r * cols + next_col);
        // Jumps past the whole neighbour so that a tall merged bin is paired once. The r + 1
        // minimum guarantees progress.
        r = std::max(n.row + n.height, r + 1);
        // A holder that starts left of this column has no left edge here, so it is not a neighbour
        // across B's right edge.
        if (!(n.visible_views & mask) || n.column < next_col) continue;
        if (!pair_aprons(&c, axis_of(b, view, true), axis_of(n, view, true), int32_t(tiling->tile_size.height), s.y, true))
          return c.count;
      }
    }
    const uint32_t next_row = b.row + b.height;
    if (next_row < rows) {
      const uint32_t last = std::min(b.column + b.width, cols - 1);
      // Starts at the bin's own column: a bin below and to the left meets this one in its own
      // right-hand loop, which begins one row higher.
      for (uint32_t col = b.column; col <= last;) {
        const ko_tile_config &n = *holder(bins, count, next_row * cols + col);
        col = std::max(n.column + n.width, col + 1);
        if (!(n.visible_views & mask) || n.row < next_row) continue;
        if (!pair_aprons(&c, axis_of(b, view, false), axis_of(n, view, false), int32_t(tiling->tile_size.width), s.x,
                         false))
          return c.count;
      }
    }
  }
  return c.count;
}
