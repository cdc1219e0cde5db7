// A graphics pipeline put together by hand for recording draws: every
// program group, empty vertex and fragment shaders, no prebuilt dynamic
// group.
#pragma once

#include <cstring>
#include <vector>

#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_pipeline.h"

// A program of one end instruction, as 32-bit words.
inline const std::vector<uint32_t> hand_end_program = {0, 0x03000000};

// The words of a program group that points the vertex and fragment stages
// at `code`, which holds hand_end_program: every vertex then lies at w = 0,
// outside the view volume, so draws run and draw nothing.
inline std::vector<uint32_t> hand_program_group(uint64_t code) {
  std::vector<uint32_t> w;
  for (uint32_t reg : {0xa81cu, 0xa983u}) { // the vertex and fragment stages' program addresses
    w.push_back(ko_pkt4_hdr(reg, 2));
    w.push_back(uint32_t(code));
    w.push_back(uint32_t(code >> 32));
  }
  return w;
}

struct HandPipeline {
  ko_graphics_pipeline *g;
  qsc_shader_variant vsv, fsv;
  ko_shader vs, fs;

  // `group(dwords)` gives a draw state of that many dwords.
  template <typename F> ko_pipeline &build(F group) {
    memset(g, 0, sizeof(*g));
    ko_pipeline &p = g->base;
    p.base.type = VK_OBJECT_TYPE_PIPELINE;
    p.kind = KO_PIPELINE_GRAPHICS;
    for (uint32_t i = 0; i < 9; i++) p.program.groups[i] = group(2 + i);
    p.prim_order.state_gmem = group(2);
    vsv = {}, fsv = {}, vs = {}, fs = {};
    fsv.no_mem_writes = true;
    vs.variant = &vsv, fs.variant = &fsv;
    for (auto &st : p.program.stages) {
      st.constlen = 32;
      for (auto &r : st.const_layout.regions.region) r.start = ~0u;
    }
    fs.const_state.fdm_ubo = {-1, 0};
    p.shaders[KO_STAGE_SLOT_VERTEX] = &vs;
    p.shaders[KO_STAGE_SLOT_FRAGMENT] = &fs;
    vk_dynamic_graphics_state_init(&g->dynamic_state);
    return p;
  }
};
