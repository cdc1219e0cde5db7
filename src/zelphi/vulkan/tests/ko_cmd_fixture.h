// A recording command buffer on a device of the simulated GPU, a small
// external stream to emit into, and packets named the way tables of cases
// name them.
#pragma once

#include <algorithm>
#include <map>
#include <ostream>
#include <type_traits>
#include <vector>

#include "ko_cmd_decode.h"
#include "ko_gpu_fixture.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_queue.h"
#include "zelphi/vulkan/ko_suballoc.h"

// One packet as the tables name it: an event by its number, a register
// write by register and value, any other packet by opcode.
struct Op {
  uint32_t code, value;
  bool operator==(const Op &o) const { return code == o.code && value == o.value; }
};

inline std::ostream &operator<<(std::ostream &os, const Op &op) {
  return os << std::hex << "{0x" << op.code << ", 0x" << op.value << "}";
}

inline Op ev(uint32_t e, bool ts = false) { return {0x46, e | (ts ? 0x80000000u : 0)}; }
inline Op rg(uint32_t reg, uint32_t value) { return {reg | 0x10000000u, value}; }
inline Op op(uint32_t opcode) { return {opcode, 0}; }

inline std::vector<Op> ops(const std::vector<DecodedPacket> &packets) {
  std::vector<Op> out;
  for (const auto &p : packets) {
    if (p.type == 4)
      out.push_back(rg(p.code, p.payload.empty() ? 0 : p.payload[0]));
    else if (p.type == 7 && p.code == 0x46)
      out.push_back(ev(p.payload[0] & 0xff, p.payload.size() == 4));
    else
      out.push_back(op(p.code));
  }
  return out;
}

class KoCmd : public KoGpu {
protected:
  void TearDown() override {
    ko_env.debug.store(saved_debug);
    if (dev && pool) vk_common_DestroyCommandPool(ko_device_to_handle(dev), pool, nullptr);
    pool = VK_NULL_HANDLE;
    KoGpu::TearDown();
    instance = VK_NULL_HANDLE;
  }

  void start(const char *gpu) {
    open_instance(gpu);
    ASSERT_EQ(create_device(), VK_SUCCESS);
    VkDevice h = ko_device_to_handle(dev);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ASSERT_EQ(dev->vk.dispatch_table.CreateCommandPool(h, &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb;
    ASSERT_EQ(dev->vk.dispatch_table.AllocateCommandBuffers(h, &ai, &cb), VK_SUCCESS);
    cmd = ko_cmd_buffer_from_handle(cb);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ko_cmd_buffer_begin(cmd, &bi);
    util_dynarray_clear(&cmd->cb_control_patchpoints);
    reset_stream();
  }

  void reset_stream() {
    ko_cs_init_external(&out, dev, words, words + 4096, 0, false);
    ko_cs_reserve_space(&out, 4096);
  }

  std::vector<DecodedPacket> written() const { return decode_words(words, out.cur - words); }

  void restart(const char *gpu) {
    TearDown();
    SetUp();
    start(gpu);
  }

  chip gen() const { return chip(pdev->info->chip); }

  // Patches the command buffer's visibility-stream addresses on the CPU, as
  // submission does for one that is not in simultaneous use.
  void resolve_vis_streams(ko_cmd_buffer *c = nullptr) {
    void *submit = ko_submit_create(dev);
    util_dynarray dump;
    util_dynarray_init(&dump, nullptr);
    ko_cmd_buffer *list[] = {c ? c : cmd};
    EXPECT_EQ(resolve_vis_stream_patchpoints(dev->queues[0], submit, &dump, list, 1), VK_SUCCESS);
    util_dynarray_fini(&dump);
    ko_submit_finish(dev, submit);
  }

  // Calls f with the generation as an integral constant.
  template <typename F> void on_gen(F f) {
    switch (gen()) {
    case A6XX: f(std::integral_constant<chip, A6XX>{}); break;
    case A7XX: f(std::integral_constant<chip, A7XX>{}); break;
    case A8XX: f(std::integral_constant<chip, A8XX>{}); break;
    }
  }

  uint64_t saved_debug = ko_env.debug.load();
  VkCommandPool pool = VK_NULL_HANDLE;
  ko_cmd_buffer *cmd = nullptr;
  ko_cs out = {};
  uint32_t words[4096] = {};
};

// Draw states cut from the device's pipeline suballocator, as pipelines
// hold them; freed at tear-down.
class KoPipelineCmd : public KoCmd {
protected:
  void TearDown() override {
    if (dev) {
      mtx_lock(&dev->pipeline_suballoc.lock);
      for (ko_suballoc_bo &p : pieces) ko_suballoc_bo_free(&dev->pipeline_suballoc, &p);
      mtx_unlock(&dev->pipeline_suballoc.lock);
    }
    pieces.clear();
    KoCmd::TearDown();
  }

  // `dwords` no-op words, or the given words first.
  ko_draw_state stream(uint32_t dwords, const std::vector<uint32_t> &words = {}) {
    ko_suballoc_bo piece;
    mtx_lock(&dev->pipeline_suballoc.lock);
    EXPECT_EQ(ko_suballoc_bo_alloc(&piece, &dev->pipeline_suballoc, dwords * 4, 64), VK_SUCCESS);
    mtx_unlock(&dev->pipeline_suballoc.lock);
    pieces.push_back(piece);
    auto *map = static_cast<uint32_t *>(ko_suballoc_bo_map(&piece));
    for (uint32_t i = 0; i < dwords; i++) map[i] = i < words.size() ? words[i] : ko_pkt7_hdr(KO_CP_NOP, 0);
    return {piece.iova, uint16_t(dwords), false};
  }

  std::vector<ko_suballoc_bo> pieces;
};

// Register state at each 2D blit of a stream: the values the engine reads.
using Regs = std::map<uint32_t, uint32_t>;
inline std::vector<Regs> blits(const std::vector<DecodedPacket> &packets) {
  std::vector<Regs> out;
  Regs regs;
  for (const DecodedPacket &p : packets) {
    if (p.type == 4)
      for (size_t i = 0; i < p.payload.size(); i++) regs[uint32_t(p.code + i)] = p.payload[i];
    if (p.type == 7 && p.code == 0x2c) out.push_back(regs);
  }
  return out;
}

// Transfer commands recorded into the command buffer's own stream.
class KoBlitCmd : public KoCmd {
protected:
  VkCommandBuffer cb() const { return ko_cmd_buffer_to_handle(cmd); }
  uint32_t rect() const { return gen() == A8XX ? 0x8500 : 0x8400; }
  uint32_t src_surface() const { return gen() == A6XX ? 0xb4c0 : 0xb2c0; }

  size_t mark() {
    ko_cs_end(&cmd->cs);
    return decode_stream(&cmd->cs).size();
  }
  std::vector<DecodedPacket> since(size_t m) {
    ko_cs_end(&cmd->cs);
    auto all = decode_stream(&cmd->cs);
    return std::vector<DecodedPacket>(all.begin() + std::min(m, all.size()), all.end());
  }

  // A buffer object on the stack: recording reads only its address and size.
  VkBuffer fake_buffer(ko_buffer &b, uint64_t iova, uint64_t size) {
    b = {};
    b.iova = iova;
    b.vk.size = size;
    return ko_buffer_to_handle(&b);
  }
};
