// A command buffer with shaders and constant layouts built by hand: a
// compute shader bound as a pipeline bind would leave it, graphics stage
// entries of the bound program, and a GPU description whose flags a test
// may change.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ko_cmd_fixture.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_cmd_consts.h"

struct HandShader {
  HandShader() {
    v = static_cast<qsc_shader_variant *>(calloc(1, sizeof(qsc_shader_variant)));
    v->const_layout = &layout;
    v->stage = 5;
    v->workgroup_size[0] = v->workgroup_size[1] = v->workgroup_size[2] = 1;
    v->constlen = 64;
    std::memset(mem.get(), 0, sizeof(ko_shader));
    shader()->variant = v;
  }
  ~HandShader() { free(v); }
  HandShader(const HandShader &) = delete;
  ko_shader *shader() { return reinterpret_cast<ko_shader *>(mem.get()); }
  ko_const_state &consts() { return shader()->const_state; }

  qsc_const_state layout = {};
  qsc_shader_variant *v;
  std::unique_ptr<unsigned char[]> mem{new unsigned char[sizeof(ko_shader)]};
};

inline ko_const_state no_consts() {
  ko_const_state k = {};
  k.dynamic_offset_loc = 0xffffffff;
  k.fdm_ubo = k.dynamic_offsets_ubo = k.inline_addrs_ubo = k.ssbo_base_ubo = {-1, 0};
  return k;
}

class KoCompute : public KoCmd {
protected:
  void begin(const char *gpu) {
    start(gpu);
    info = *pdev->info;
    saved_info = pdev->info;
    pdev->info = &info;
    hand.consts() = no_consts();
    cmd->state.shaders[KO_STAGE_SLOT_COMPUTE] = hand.shader();
    for (auto &st : cmd->state.program.stages) {
      st = {};
      st.consts = no_consts();
    }
  }
  void TearDown() override {
    if (pdev && saved_info) pdev->info = saved_info;
    saved_info = nullptr;
    KoCmd::TearDown();
  }
  // Closes the device so that the next begin() opens another.
  void reopen() {
    TearDown();
    SetUp();
  }

  // What the primary stream holds after `before` packets.
  std::vector<DecodedPacket> primary_since(size_t before) {
    ko_cs_end(&cmd->cs);
    auto all = decode_stream(&cmd->cs);
    return {all.begin() + std::min(before, all.size()), all.end()};
  }
  size_t primary_count() {
    ko_cs_end(&cmd->cs);
    return decode_stream(&cmd->cs).size();
  }
  std::vector<DecodedPacket> group(const ko_draw_state &g) {
    const uint32_t *w = pool_words(&cmd->substream_cs, g.iova);
    return w ? decode_words(w, g.size) : std::vector<DecodedPacket>{};
  }
  std::vector<DecodedPacket> expanded(const std::vector<DecodedPacket> &p) {
    return expand(p, [this](uint64_t iova) { return pool_words(&cmd->substream_cs, iova); });
  }

  zp_dev_info info = {};
  const zp_dev_info *saved_info = nullptr;
  HandShader hand;
};
