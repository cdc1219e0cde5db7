// The command processor's register state and the packets that act on it:
// compute dispatch and the 2D blit engine.
#pragma once

#include "shader.h"
#include "sim.h"

#include <map>

namespace ksim {

// GPU memory through the simulator's objects; under the state lock.
bool gpu_access(state &s, uint64_t address, void *buf, uint64_t bytes, bool write, std::string &why);
struct object_memory : shader_memory {
  state &s;
  explicit object_memory(state &st) : s(st) {}
  bool rw(uint64_t address, void *buf, uint64_t bytes, bool write, std::string &why) override {
    return gpu_access(s, address, buf, bytes, write, why);
  }
};

// 6, 7 or 8 for the context's chip id.
uint32_t generation_of(uint32_t chip_id);

// Whether the chip's shader processor has the scalar ALU: every chip from
// generation 7 on and a few late generation-6 ones.
bool has_scalar_alu(uint32_t chip_id);
// Whether sel.b16/sel.b32 take a float negate: generation 7 on and the
// generation-6 chips of the same feature set.
bool has_sel_b_fneg(uint32_t chip_id);

// What the packets of one submission have set up for the compute stage.
struct compute_state {
  std::map<uint32_t, uint32_t> regs;
  gpu_model gpu{}; // the context's model
  std::vector<uint32_t> consts = std::vector<uint32_t>(shader_const_components, 0);
  std::vector<shader_descriptor> ubos;
  // The same for the graphics stages: vertex, tessellation control and
  // evaluation, geometry, fragment.
  std::vector<uint32_t> stage_consts[5] = {
      std::vector<uint32_t>(shader_const_components, 0), std::vector<uint32_t>(shader_const_components, 0),
      std::vector<uint32_t>(shader_const_components, 0), std::vector<uint32_t>(shader_const_components, 0),
      std::vector<uint32_t>(shader_const_components, 0)};
  std::vector<shader_descriptor> stage_ubos[5];
  std::vector<uint32_t> graphics_shared_consts = std::vector<uint32_t>(shader_shared_const_dwords, 0);
  // The A6XX's shared constants (state block 14), by dword.
  std::vector<uint32_t> shared_consts = std::vector<uint32_t>(shader_shared_const_dwords, 0);
  // Control points of one subdraw of a tessellated draw (packet 0x35).
  uint32_t subdraw_vertices = 0;
  // The bin of a draw in tile memory as the texture unit sees it ({x, y,
  // width, height} of its window offset and bin size), for the fragment
  // stage; unset outside one.
  bool fragment_in_bin = false;
  uint32_t fragment_bin[4] = {};

  uint32_t reg(uint32_t r, uint32_t def = 0) const;
  // A register write of a packet, with what the write itself does (the
  // stream-output program's address and data registers fill the program).
  void set_reg(uint32_t r, uint32_t value);
  stream_out_state stream_out;

  // The pipeline-statistics counters: eleven 64-bit registers in hardware
  // order, counting while their start events have run: bit 0 the
  // vertex-stage ones, bit 1 fragment invocations, bit 2 compute ones.
  uint32_t statistics_on = 0;
  enum statistic { ia_vertices, ia_primitives, vs_invocations, clip_invocations, clip_primitives, fs_invocations,
                   cs_invocations };
  void count(uint32_t chip_id, statistic what, uint64_t n);
  // A type-7 packet; false with the reason when it faults the context.
  bool packet(state &s, uint32_t chip_id, uint32_t opcode, const uint32_t *payload, uint32_t count, uint64_t at,
              std::string &why);

  // Runs a graphics stage (0 vertex .. 4 fragment) over the fibers of `io`
  // with the program, constants and descriptors the packets set up for it,
  // in waves of the model's width, doubled when `wide`.
  bool run_stage(state &s, uint32_t chip_id, unsigned stage, shader_stage_io &io, bool wide, std::string &why);

  // The blit event: a clear of memory outside tile rendering; every other
  // event blit is recorded without effect.
  bool event_blit(state &s, uint32_t chip_id, uint64_t at, std::string &why);

private:
  void model_features(shader_dispatch &d, uint32_t chip_id) const;
  void push_constants(shader_dispatch &d, const std::vector<uint32_t> &a6_shared) const;
  bool fetch_program(state &s, shader_dispatch &d, std::string &why) const;
  bool scratch_alu(state &s, uint32_t chip_id, uint32_t opcode, const uint32_t *payload, uint32_t count, uint64_t at,
                   std::string &why);
  bool blit_2d(state &s, uint32_t chip_id, const uint32_t *payload, uint32_t count, uint64_t at, std::string &why);
  // `graphics`: shared constants go to the graphics stages' copy.
  bool load_state(state &s, const uint32_t *payload, uint32_t count, std::string &why, bool graphics = false);
  bool dispatch(state &s, uint32_t chip_id, const uint32_t groups[3], uint64_t at, std::string &why, bool direct);
};

} // namespace ksim
