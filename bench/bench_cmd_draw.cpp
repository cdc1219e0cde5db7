// Cost of vkCmdSetViewport + vkCmdDraw on a primary command buffer of the
// simulated GPU with a bound graphics pipeline (one dynamic state change per
// draw), and of vkCmdDraw alone with no state change, against a memcpy, in
// the same run, of the dwords one such draw emits into the draw stream and
// the sub-stream pool. The entry points are
// called directly so that a static link keeps them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_device.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_suballoc.h"

namespace {

// A graphics pipeline of no-op program groups with a vertex and a fragment
// shader, as pipeline creation leaves one for binding.
struct Setup : BenchDevice {
  std::unique_ptr<ko_graphics_pipeline> g{new ko_graphics_pipeline{}};
  qsc_shader_variant vsv = {}, fsv = {};
  ko_shader vs = {}, fs = {};
  std::vector<ko_suballoc_bo> pieces;

  ko_draw_state stream(ko_device *dev, uint32_t dwords) {
    ko_suballoc_bo piece;
    mtx_lock(&dev->pipeline_suballoc.lock);
    const VkResult r = ko_suballoc_bo_alloc(&piece, &dev->pipeline_suballoc, dwords * 4, 64);
    mtx_unlock(&dev->pipeline_suballoc.lock);
    if (r != VK_SUCCESS) return {};
    pieces.push_back(piece);
    auto *map = static_cast<uint32_t *>(ko_suballoc_bo_map(&piece));
    for (uint32_t i = 0; i < dwords; i++) map[i] = ko_pkt7_hdr(KO_CP_NOP, 0);
    return {piece.iova, uint16_t(dwords), false};
  }

  bool open(const char *gpu) {
    if (!BenchDevice::open(gpu)) return false;
    ko_device *dev = ko_device_from_handle(device);
    memset(g.get(), 0, sizeof(*g));
    ko_pipeline &p = g->base;
    p.base.type = VK_OBJECT_TYPE_PIPELINE;
    p.kind = KO_PIPELINE_GRAPHICS;
    for (uint32_t i = 0; i < 9; i++) p.program.groups[i] = stream(dev, 8);
    p.prim_order.state_gmem = stream(dev, 2);
    fsv.no_mem_writes = true;
    vs.variant = &vsv;
    fs.variant = &fsv;
    fs.const_state.fdm_ubo = {-1, 0};
    for (auto &st : p.program.stages) {
      st.constlen = 32;
      for (auto &r : st.const_layout.regions.region) r.start = ~0u;
    }
    p.shaders[KO_STAGE_SLOT_VERTEX] = &vs;
    p.shaders[KO_STAGE_SLOT_FRAGMENT] = &fs;
    // What the pipeline fixes: one viewport and scissor, triangles.
    vk_dynamic_graphics_state &ds = g->dynamic_state;
    vk_dynamic_graphics_state_init(&ds);
    ds.viewport.viewport_count = ds.viewport.scissor_count = 1;
    ds.viewport.scissors[0] = {{0, 0}, {64, 64}};
    ds.input_assembly.primitive_topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    ds.multisample.rasterization_samples = 1;
    for (vk_gfx_state st : {GFX_STATE_VIEWPORT_COUNT, GFX_STATE_SCISSOR_COUNT, GFX_STATE_SCISSORS,
                            GFX_STATE_PRIMITIVE_TOPOLOGY, GFX_STATE_RASTERIZATION_SAMPLES})
      vk_gfx_set(ds.set_bits, st);
    return true;
  }

  ~Setup() {
    if (!device) return;
    ko_device *dev = ko_device_from_handle(device);
    mtx_lock(&dev->pipeline_suballoc.lock);
    for (ko_suballoc_bo &p : pieces) ko_suballoc_bo_free(&dev->pipeline_suballoc, &p);
    mtx_unlock(&dev->pipeline_suballoc.lock);
  }

  void begin() {
    const VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    d->BeginCommandBuffer(cb, &bi);
    ko_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, ko_pipeline_to_handle(&g->base));
  }
};

// Every call sets a viewport that differs from the last one.
void set_viewport_and_draw(VkCommandBuffer cb, int i) {
  const VkViewport vp = {0, 0, float(64 + (i & 1)), 64, 0, 1};
  vk_common_CmdSetViewport(cb, 0, 1, &vp);
  ko_CmdDraw(cb, 3, 1, 0, 0);
}

// Nothing changes between these draws.
void draw_only(VkCommandBuffer cb, int) { ko_CmdDraw(cb, 3, 1, 0, 0); }

using draw_fn = void (*)(VkCommandBuffer, int);

// FNV-1a of stream words.
uint32_t digest(uint32_t h, uint32_t w) {
  for (uint32_t b = 0; b < 32; b += 8) h = (h ^ ((w >> b) & 0xff)) * 16777619u;
  return h;
}

// The words of `n` dwords at GPU address `iova` in the command buffer's
// sub-stream pool or the pipeline's pieces; null when none holds them.
const uint32_t *words_at(Setup &s, const ko_cmd_buffer *cmd, uint64_t iova, uint32_t n) {
  auto in = [&](uint64_t base, uint64_t size, void *map) -> const uint32_t * {
    if (iova < base || iova + 4ull * n > base + size) return nullptr;
    return static_cast<const uint32_t *>(map) + (iova - base) / 4;
  };
  const ko_cs &pool = cmd->substream_cs;
  for (const ko_bo_array *l : {&pool.read_only, &pool.read_write})
    for (uint32_t i = 0; i < l->bo_count; i++)
      if (const uint32_t *w = in(l->bos[i]->iova, l->bos[i]->size, l->bos[i]->map)) return w;
  if (pool.refcount_bo)
    if (const uint32_t *w = in(pool.refcount_bo->iova, pool.refcount_bo->size, pool.refcount_bo->map)) return w;
  for (ko_suballoc_bo &p : s.pieces)
    if (const uint32_t *w = in(p.iova, p.size, ko_suballoc_bo_map(&p))) return w;
  return nullptr;
}

// A digest of draw-stream words that does not depend on where memory lies:
// each set-draw-state entry counts with its group's words instead of its
// address.
uint32_t stream_digest(Setup &s, const ko_cmd_buffer *cmd, const uint32_t *from, const uint32_t *to) {
  uint32_t h = 2166136261u;
  for (const uint32_t *p = from; p < to;) {
    const uint32_t hdr = *p++;
    h = digest(h, hdr);
    const bool pkt7 = hdr >> 28 == 7;
    const uint32_t count = pkt7 ? hdr & 0x7fff : hdr & 0x7f;
    if (pkt7 && ((hdr >> 16) & 0x7f) == KO_CP_SET_DRAW_STATE) {
      for (uint32_t e = 0; e + 3 <= count; e += 3) {
        const uint32_t ctrl = p[e], size = ctrl & 0xffff;
        const uint64_t iova = p[e + 1] | uint64_t(p[e + 2]) << 32;
        h = digest(h, ctrl);
        const uint32_t *w = iova && size ? words_at(s, cmd, iova, size) : nullptr;
        h = digest(h, w ? size : ~0u);
        for (uint32_t i = 0; w && i < size; i++) h = digest(h, w[i]);
      }
    } else {
      for (uint32_t i = 0; i < count; i++) h = digest(h, p[i]);
    }
    p += count;
  }
  return h;
}

struct draw_words {
  uint32_t per_draw; // dwords one draw writes
  uint32_t digest;   // of the recorded draws' words
};

// Dwords one draw writes: draw stream and sub-streams, counted from the
// streams' write positions around one draw; and a digest of what a first
// draw with everything dirty, four viewport changes and five draws of the
// benchmark write, which must not move when recording gets faster.
draw_words dwords_per_draw(Setup &s, draw_fn draw) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(s.cb);
  s.begin();
  ko_cs_reserve_space(&cmd->draw_cs, 4096);
  ko_cs_reserve_space(&cmd->substream_cs, 4096);
  const uint32_t *draw_first = cmd->draw_cs.cur;
  for (int i = 0; i < 4; i++) set_viewport_and_draw(s.cb, i);
  for (int i = 0; i < 4; i++) draw(s.cb, i);
  const uint32_t *draw_at = cmd->draw_cs.cur, *pool_at = cmd->substream_cs.cur;
  draw(s.cb, 4);
  const uint32_t n = uint32_t((cmd->draw_cs.cur - draw_at) + (cmd->substream_cs.cur - pool_at));
  const uint32_t h = stream_digest(s, cmd, draw_first, cmd->draw_cs.cur);
  s.d->EndCommandBuffer(s.cb);
  return {n, h};
}

void BM_Draw(benchmark::State &state, const char *gpu, draw_fn draw) {
  Setup s;
  if (!s.open(gpu)) {
    state.SkipWithError("no device on the simulated GPU");
    return;
  }
  const draw_words recorded = dwords_per_draw(s, draw);
  const uint32_t words = recorded.per_draw;
  // Recording restarts every batch so that stream memory stays bounded;
  // only the draws are timed.
  constexpr int BATCH = 4096;
  double draw_ns = 0;
  int64_t n = 0;
  for (auto _ : state) {
    s.begin();
    set_viewport_and_draw(s.cb, 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < BATCH; i++) draw(s.cb, i);
    draw_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    n += BATCH;
    s.d->EndCommandBuffer(s.cb);
  }
  const double copy_ns = memcpy_ns(words);
  char label[32];
  snprintf(label, sizeof(label), "stream digest %08x", recorded.digest);
  state.SetLabel(label);
  state.counters["dwords_per_draw"] = words;
  state.counters["ns_per_draw"] = draw_ns / n;
  state.counters["x_memcpy"] = copy_ns > 0 ? draw_ns / n / copy_ns : 0;
}

void BM_SetViewportAndDraw(benchmark::State &state, const char *gpu) { BM_Draw(state, gpu, set_viewport_and_draw); }
void BM_UnchangedDraw(benchmark::State &state, const char *gpu) { BM_Draw(state, gpu, draw_only); }

BENCHMARK_CAPTURE(BM_SetViewportAndDraw, a618, "618");
BENCHMARK_CAPTURE(BM_SetViewportAndDraw, a740, "740");
BENCHMARK_CAPTURE(BM_SetViewportAndDraw, a830, "830");
BENCHMARK_CAPTURE(BM_UnchangedDraw, a618, "618");
BENCHMARK_CAPTURE(BM_UnchangedDraw, a740, "740");
BENCHMARK_CAPTURE(BM_UnchangedDraw, a830, "830");

} // namespace
