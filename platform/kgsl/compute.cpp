// Compute dispatch: the command processor's compute state (registers, loaded
// constants and uniform-buffer descriptors) and its dispatch packets, and the
// direct test interface that runs a program without a command stream.
#include <cstdlib>
#include <cstring>
#include "compute.h"
#include "stream_out.h"
#include "texture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ksim {

namespace {

constexpr uint32_t state_block_vertex = 8;
constexpr uint32_t state_block_compute = 13;
constexpr uint32_t state_block_shared = 14;
// Where the A6XX's shared constants appear in the constant file when
// SP_MODE_CTRL enables them: the file's last 8 vec4s.
constexpr uint32_t shared_const_base = 504 * 4;
constexpr uint32_t shared_const_visible = 32;
constexpr uint32_t sp_mode_ctrl = 0xab00;
constexpr uint32_t sp_mode_shared_consts = 1u << 3;
constexpr uint32_t max_program_words = 1u << 16;

struct range_memory : shader_memory {
  const ombrel_kgsl_range *ranges;
  size_t count;
  bool rw(uint64_t address, void *buf, uint64_t bytes, bool write, std::string &why) override {
    for (size_t i = 0; i < count; i++) {
      const ombrel_kgsl_range &r = ranges[i];
      if (address >= r.gpu_address && bytes <= r.size && address - r.gpu_address <= r.size - bytes) {
        uint8_t *p = (uint8_t *)r.data + (address - r.gpu_address);
        if (write)
          memcpy(p, buf, bytes);
        else
          memcpy(buf, p, bytes);
        return true;
      }
    }
    why = "outside every range";
    return false;
  }
};

// The memory configuration tiled surfaces follow: the bank swizzle and
// macrotile mode that the UBWC version the kernel reports stands for.
void set_tiling(shader_dispatch &d, uint32_t chip_id) {
  gpu_model g{"custom", chip_id, 0, 4, 16};
  gpu_from_chip(chip_id, &g);
  const tiling_config t = tiling_of_model(g);
  d.highest_bank_bit = t.highest_bank_bit;
  d.bank_swizzle_levels = t.bank_swizzle_levels;
  d.macrotile_mode = t.macrotile_mode;
}

constexpr uint32_t border_color_base = 0xb302;

} // namespace

uint32_t generation_of(uint32_t chip_id) {
  // The A702 carries a 7 in its chip id but is of the A6XX family.
  if (chip_id >> 8 == 0x070002) return 6;
  uint32_t top = chip_id >> 24;
  return top >= 0x40 ? top - 0x3c : top;
}

bool has_scalar_alu(uint32_t chip_id) {
  if (generation_of(chip_id) >= 7) return true;
  // 621, 623, 650, the 7c+/8c Gen 3 family, 660, 663 and 690
  switch (chip_id >> 8) {
  case 0x060201: case 0x060203: case 0x060305: return true;
  default: break;
  }
  switch (chip_id >> 16) {
  case 0x0605: case 0x0606: case 0x0609: return true;
  default: return false;
  }
}

bool has_sel_b_fneg(uint32_t chip_id) {
  if (generation_of(chip_id) >= 7) return true;
  // the 7c+/8c Gen 3 family, 660, 663 and 690 (not 621, 623 or 650)
  if (chip_id >> 8 == 0x060305) return true;
  switch (chip_id >> 16) {
  case 0x0606: case 0x0609: return true;
  default: return false;
  }
}

// Fibers of a wave before the wide-wave bit doubles it: the A702's shader
// processor is a quarter as wide as the rest of its family's.
uint32_t wave_base(uint32_t chip_id) { return chip_id >> 8 == 0x070002 ? 16 : 64; }

uint32_t compute_state::reg(uint32_t r, uint32_t def) const {
  auto it = regs.find(r);
  return it == regs.end() ? def : it->second;
}

void compute_state::set_reg(uint32_t r, uint32_t value) {
  regs[r] = value;
  stream_out_register(stream_out, gpu.chip_id, r, value);
}

void compute_state::count(uint32_t chip_id, statistic what, uint64_t n) {
  const bool a8 = generation_of(chip_id) == 8;
  static constexpr uint32_t a6_index[] = {0, 1, 2, 7, 8, 9, 10}, a8_index[] = {0, 1, 2, 5, 6, 7, 10};
  const uint32_t group = what == fs_invocations ? 2 : what == cs_invocations ? 4 : 1;
  if (!n || !(statistics_on & group)) return;
  const uint32_t r = (a8 ? 0x380 : 0x540) + 2 * (a8 ? a8_index : a6_index)[what];
  const uint64_t v = (reg(r) | (uint64_t)reg(r + 1) << 32) + n;
  regs[r] = uint32_t(v);
  regs[r + 1] = uint32_t(v >> 32);
}

bool compute_state::load_state(state &s, const uint32_t *payload, uint32_t count, std::string &why, bool graphics) {
  if (count < 3) {
    why = "state load with " + std::to_string(count) + " dwords";
    return false;
  }
  uint32_t w = payload[0], offset = w & 0x3fff, kind = (w >> 14) & 3, source = (w >> 16) & 3,
           block = (w >> 18) & 0xf, units = w >> 22;
  if (block == state_block_shared) {
    std::vector<uint32_t> &shared = graphics ? graphics_shared_consts : shared_consts;
    // Shared constants count in dwords.
    if (source != 0 && source != 2) return true;
    std::vector<uint32_t> data(units);
    if (source == 0) {
      for (uint32_t i = 0; i < units && 3 + i < count; i++) data[i] = payload[3 + i];
    } else if (!gpu_access(s, payload[1] | (uint64_t)payload[2] << 32, data.data(), 4ull * units, false, why)) {
      return false;
    }
    if ((uint64_t)offset + units > shared.size()) {
      why = "shared-constant load of " + std::to_string(units) + " dwords at " + std::to_string(offset) +
            " past its " + std::to_string(shared.size()) + " dwords";
      return false;
    }
    std::copy(data.begin(), data.end(), shared.begin() + offset);
    return true;
  }
  // Blocks 8 to 12 are the graphics stages' (vertex to fragment); kind 0
  // preloads instructions, which run from memory here.
  const bool stage_block = block >= state_block_vertex && block < state_block_compute;
  if ((block != state_block_compute && !stage_block) || kind == 0) return true;
  std::vector<uint32_t> &file = stage_block ? stage_consts[block - state_block_vertex] : consts;
  std::vector<shader_descriptor> &slots = stage_block ? stage_ubos[block - state_block_vertex] : ubos;
  // Loads from the bindless sets only prefetch descriptors, which the
  // shader reads from the sets where it uses them.
  if (source == 1) return true;
  std::vector<uint32_t> data;
  uint32_t dwords = kind == 1 ? units * 4 : units * 2;
  if (source == 0) {
    data.assign(payload + 3, payload + std::min<uint32_t>(count, 3 + dwords));
    data.resize(dwords, 0);
  } else {
    uint64_t address = payload[1] | (uint64_t)payload[2] << 32;
    data.resize(dwords);
    if (!gpu_access(s, address, data.data(), 4ull * dwords, false, why)) return false;
  }
  if (kind == 1) {
    for (uint32_t i = 0; i < dwords && offset * 4 + i < file.size(); i++) file[offset * 4 + i] = data[i];
  } else if (kind == 2) {
    for (uint32_t i = 0; i < units; i++) {
      if (slots.size() <= offset + i) slots.resize(offset + i + 1);
      slots[offset + i] = {data[2 * i] | (uint64_t)(data[2 * i + 1] & 0x1ffff) << 32,
                          (uint64_t)(data[2 * i + 1] >> 17) * 16};
    }
  }
  return true;
}

// What every program run takes from the model: its generation and features,
// its tiling, and whether hazards fault.
void compute_state::model_features(shader_dispatch &d, uint32_t chip_id) const {
  d.generation = generation_of(chip_id);
  d.gen6_scalar_alu = has_scalar_alu(chip_id);
  d.sel_b_fneg = has_sel_b_fneg(chip_id);
  set_tiling(d, chip_id);
  d.border_colors = reg(border_color_base) | (uint64_t)reg(border_color_base + 1) << 32;
  const char *hazards = getenv("OMBREL_KGSL_HAZARDS");
  d.check_hazards = !hazards || strcmp(hazards, "0") != 0;
}

// The push constants the driver wrote into the shared-constant registers,
// which the preamble's stsc copies into the constant file, or on A6XX the
// shared constants of the stage's state block when the mode enables them.
void compute_state::push_constants(shader_dispatch &d, const std::vector<uint32_t> &a6_shared) const {
  if (d.generation >= 7) {
    const uint32_t shared = d.generation == 8 ? 0xab30 : 0xab40;
    d.shared_consts.resize(shader_shared_const_dwords);
    for (uint32_t i = 0; i < shader_shared_const_dwords; i++) d.shared_consts[i] = reg(shared + i);
  } else if (reg(sp_mode_ctrl) & sp_mode_shared_consts) {
    std::copy(a6_shared.begin(), a6_shared.begin() + shared_const_visible, d.consts.begin() + shared_const_base);
  }
}

// The program runs to its end instruction: fetch up to the end of its
// object; words past the program only fault if they are executed. False
// with `why` empty when no object holds the program.
bool compute_state::fetch_program(state &s, shader_dispatch &d, std::string &why) const {
  gpu_object *o = object_at(s, d.code_address, 8);
  if (!o || (d.code_address & 7)) return why.clear(), false;
  const uint64_t words = std::min<uint64_t>((o->gpu_address + o->size - d.code_address) / 8, max_program_words);
  d.code.resize(words);
  return gpu_access(s, d.code_address, d.code.data(), words * 8, false, why);
}

bool compute_state::dispatch(state &s, uint32_t chip_id, const uint32_t groups[3], uint64_t at, std::string &why,
                             bool direct) {
  uint32_t gen = generation_of(chip_id);
  bool a6 = gen == 6;
  uint32_t dims = reg(a6 ? 0xb990 : 0xa9d4);
  shader_dispatch d;
  model_features(d, chip_id);
  d.wave_size = wave_base(chip_id) << ((reg(0xa9b0) >> 20) & 1);
  d.local_size[0] = ((dims >> 2) & 0x3ff) + 1;
  d.local_size[1] = ((dims >> 12) & 0x3ff) + 1;
  d.local_size[2] = ((dims >> 22) & 0x3ff) + 1;
  // SP_CS_WAVE_CTRL bit 15: the tiled fiber order.
  d.tiled_ids = !a6 && (reg(0xa9c3) >> 15) & 1;
  for (int i = 0; i < 3; i++) d.groups[i] = groups[i];
  // A direct dispatch runs the fibers below the global size (unaligned
  // counts); an indirect one whole workgroups.
  if (direct)
    for (int i = 0; i < 3; i++) d.global_size[i] = reg((a6 ? 0xb990 : 0xa9d4) + 1 + 2 * i);
  const char *sfu = getenv("OMBREL_KGSL_SFU_ULP");
  d.sfu_ulp = !sfu ? 0 : !strcmp(sfu, "1") || !strcmp(sfu, "+1") ? 1 : !strcmp(sfu, "-1") ? -1 : 0;
  uint32_t ids = reg(a6 ? 0xb997 : 0xa9c2, 0xfcfcfcfc);
  d.wgid_reg = ids & 0xff;
  d.local_id_reg = ids >> 24;
  uint32_t mem_code = reg(0xa9b1) & 0x1f;
  d.shared_size = std::max(2048u, (mem_code + 1) << 10);
  // Private memory per fiber, in units of 512 bytes (spills, large locals).
  d.private_size = (reg(0xa9b6) & 0xff) << 9;
  d.code_address = reg(0xa9b4) | (uint64_t)reg(0xa9b5) << 32;
  d.consts = consts;
  d.ubos = ubos;
  push_constants(d, shared_consts);
  for (uint32_t i = 0; i < 8; i++) d.descriptor_sets[i] = reg(0xa9e8 + 2 * i) | (uint64_t)reg(0xa9e9 + 2 * i) << 32;
  if (!fetch_program(s, d, why)) {
    if (why.empty()) {
      char b[96];
      snprintf(b, sizeof b, "dispatch at 0x%llx of a program at 0x%llx outside every object", (unsigned long long)at,
               (unsigned long long)d.code_address);
      why = b;
    }
    return false;
  }
  if (d.groups[0] == 0 || d.groups[1] == 0 || d.groups[2] == 0) return true;
  uint64_t fibers = 1;
  for (int i = 0; i < 3; i++)
    fibers *= direct && d.global_size[i] ? d.global_size[i] : uint64_t(d.groups[i]) * d.local_size[i];
  count(chip_id, cs_invocations, fibers);
  object_memory mem(s);
  shader_result r = run_shader(d, mem);
  if (!r.ok) why = r.fault;
  return r.ok;
}

bool compute_state::run_stage(state &s, uint32_t chip_id, unsigned stage, shader_stage_io &io, bool wide,
                              std::string &why) {
  static constexpr uint32_t instr_base[5] = {0xa81c, 0xa834, 0xa85c, 0xa88d, 0xa983};
  static constexpr uint32_t pvt_param[5] = {0xa81e, 0xa836, 0xa85e, 0xa88f, 0xa985};
  static const char *const names[5] = {"vertex", "tessellation control", "tessellation evaluation", "geometry",
                                       "fragment"};
  const uint32_t gen = generation_of(chip_id);
  shader_dispatch d;
  model_features(d, chip_id);
  d.wave_size = wave_base(chip_id) << wide;
  d.private_size = (reg(pvt_param[stage]) & 0xff) << 9;
  d.code_address = reg(instr_base[stage]) | (uint64_t)reg(instr_base[stage] + 1) << 32;
  d.consts = stage_consts[stage];
  d.ubos = stage_ubos[stage];
  push_constants(d, graphics_shared_consts);
  // The graphics stages' descriptor sets.
  const uint32_t sets = gen == 6 ? 0xab10 : 0xab0a;
  for (uint32_t i = 0; i < 8; i++) d.descriptor_sets[i] = reg(sets + 2 * i) | (uint64_t)reg(sets + 2 * i + 1) << 32;
  if (!fetch_program(s, d, why)) {
    if (why.empty()) {
      char b[96];
      snprintf(b, sizeof b, "the %s program at 0x%llx is outside every object", names[stage],
               (unsigned long long)d.code_address);
      why = b;
    }
    return false;
  }
  d.stage = &io;
  if (stage == 4) {
    d.sampler_slots = reg(0xa9e0) | (uint64_t)reg(0xa9e1) << 32;
    d.texture_slots = reg(0xa9e4) | (uint64_t)reg(0xa9e5) << 32;
    d.texture_slot_count = reg(0xa9a7);
  }
  if (stage == 4 && fragment_in_bin) {
    d.in_bin = true;
    d.bin_x = fragment_bin[0], d.bin_y = fragment_bin[1], d.bin_w = fragment_bin[2], d.bin_h = fragment_bin[3];
  }
  object_memory mem(s);
  shader_result r = run_shader(d, mem);
  if (!r.ok) why = std::string("the ") + names[stage] + " stage: " + r.fault;
  return r.ok;
}

bool compute_state::scratch_alu(state &s, uint32_t chip_id, uint32_t opcode, const uint32_t *payload, uint32_t count,
                                uint64_t at, std::string &why) {
  const uint32_t need = opcode == 0x42 || opcode == 0x21 ? 3 : opcode == 0x4c ? 2 : 1;
  if (count < need) {
    char b[80];
    snprintf(b, sizeof b, "packet 0x%02x with %u dwords at 0x%llx", opcode, count, (unsigned long long)at);
    why = b;
    return false;
  }
  const uint32_t scratch = generation_of(chip_id) == 8 ? 0x82a : 0x883;
  switch (opcode) {
  case 0x42: {
    uint32_t v;
    if (!gpu_access(s, payload[1] | (uint64_t)payload[2] << 32, &v, 4, false, why)) return false;
    regs[payload[0] & 0x3ffff] = v;
    return true;
  }
  case 0x4c:
    regs[scratch + (payload[0] & 7)] = payload[1];
    return true;
  case 0x4d:
    regs[payload[0] & 0x3ffff] = reg(scratch);
    return true;
  default: {
    // dst = rotl(dst & src0, rot) + src1 (bit 29) or | src1; bit 19 makes
    // the destination a scratch register, bit 31 makes source 0 a register.
    const uint32_t c = payload[0];
    const uint32_t dst = (c & 0x80000) ? scratch + (c & 7) : c & 0x3ffff;
    const uint32_t src0 = (c & 0x80000000u) ? reg(payload[1] & 0x3ffff) : payload[1];
    const uint32_t rot = (c >> 24) & 0x1f;
    uint32_t v = reg(dst) & src0;
    v = rot ? (v << rot | v >> (32 - rot)) : v;
    regs[dst] = (c & 0x20000000u) ? v + payload[2] : v | payload[2];
    return true;
  }
  }
}

bool compute_state::packet(state &s, uint32_t chip_id, uint32_t opcode, const uint32_t *payload, uint32_t count,
                           uint64_t at, std::string &why) {
  switch (opcode) {
  case 0x5c: // register bunch: register/value pairs
    for (uint32_t i = 0; i + 1 < count; i += 2) set_reg(payload[i], payload[i + 1]);
    return true;
  case 0x34:
  case 0x32:
    return load_state(s, payload, count, why);
  case 0x36: // the graphics stages' shared constants
    return load_state(s, payload, count, why, true);
  case 0x33: // direct dispatch
    if (count < 4) break;
    return dispatch(s, chip_id, payload + 1, at, why, true);
  case 0x41: { // indirect dispatch: counts from memory
    if (count < 4) break;
    uint32_t g[3];
    if (!gpu_access(s, payload[1] | (uint64_t)payload[2] << 32, g, sizeof g, false, why)) return false;
    uint32_t dims = reg(generation_of(chip_id) == 6 ? 0xb990 : 0xa9d4);
    regs[generation_of(chip_id) == 6 ? 0xb990 : 0xa9d4] = (dims & 3) | (payload[3] & ~3u);
    return dispatch(s, chip_id, g, at, why, false);
  }
  case 0x2c:
    return blit_2d(s, chip_id, payload, count, at, why);
  case 0x42: // register load from memory
  case 0x4c: // scratch register set
  case 0x21: // register read-modify-write
  case 0x4d: // scratch register 0 into a register
    return scratch_alu(s, chip_id, opcode, payload, count, at, why);
  case 0x31: { // counts already in the registers
    uint32_t g[3] = {reg(generation_of(chip_id) == 6 ? 0xb999 : 0xa9dc), 1, 1};
    return dispatch(s, chip_id, g, at, why, false);
  }
  case 0x4a: {
    // Registers into scratch registers: bits 17-0 the first register,
    // 22-20 the first scratch register, 26-24 the count less one.
    if (count != 1) break;
    const uint32_t w = payload[0], scratch = generation_of(chip_id) == 8 ? 0x82a : 0x883;
    const uint32_t first = (w >> 20) & 7, n = ((w >> 24) & 7) + 1;
    if ((w & 0xf88c0000) || first + n > 8) break;
    for (uint32_t i = 0; i < n; i++) regs[scratch + first + i] = reg((w & 0x3ffff) + i);
    return true;
  }
  default: {
    char b[96];
    snprintf(b, sizeof b, "packet 0x%02x with %u dwords at 0x%llx is not modelled", opcode, count,
             (unsigned long long)at);
    why = b;
    return false;
  }
  }
  if (opcode == 0x4a) {
    char b[96];
    snprintf(b, sizeof b, "register-to-scratch 0x%08x at 0x%llx is not modelled", count ? payload[0] : 0,
             (unsigned long long)at);
    why = b;
    return false;
  }
  char b[80];
  snprintf(b, sizeof b, "dispatch packet with %u dwords at 0x%llx", count, (unsigned long long)at);
  why = b;
  return false;
}

} // namespace ksim

using namespace ksim;

extern "C" __attribute__((visibility("default"))) int
ombrel_kgsl_run_compute(const struct ombrel_kgsl_compute *c, struct ombrel_kgsl_compute_result *result) {
  shader_dispatch d;
  d.generation = generation_of(c->chip_id ? c->chip_id : 0x43050a01);
  d.gen6_scalar_alu = has_scalar_alu(c->chip_id ? c->chip_id : 0x43050a01);
  d.sel_b_fneg = has_sel_b_fneg(c->chip_id ? c->chip_id : 0x43050a01);
  set_tiling(d, c->chip_id ? c->chip_id : 0x43050a01);
  d.wave_size = c->wave_size;
  d.code.assign(c->code, c->code + c->code_count);
  d.consts.assign(c->consts, c->consts + std::min<size_t>(c->const_count, shader_const_components));
  if (c->shared_consts)
    d.shared_consts.assign(c->shared_consts,
                           c->shared_consts + std::min<size_t>(c->shared_const_count, shader_shared_const_dwords));
  for (size_t i = 0; i < c->storage_count; i++) d.ibos.push_back({c->storage[i].gpu_address, c->storage[i].size});
  for (size_t i = 0; i < c->uniform_count; i++) d.ubos.push_back({c->uniform[i].gpu_address, c->uniform[i].size});
  for (int i = 0; i < 3; i++) {
    d.local_size[i] = c->local_size[i];
    d.groups[i] = c->groups[i];
  }
  d.local_id_reg = c->local_id_reg;
  d.wgid_reg = c->wgid_reg;
  d.shared_size = c->shared_size;
  d.private_size = c->private_size;
  if (c->max_instructions) d.max_instructions = c->max_instructions;
  for (int i = 0; i < 8; i++) d.descriptor_sets[i] = c->descriptor_sets[i];
  range_memory mem;
  mem.ranges = c->ranges;
  mem.count = c->range_count;
  shader_result r = run_shader(d, mem);
  if (result) {
    result->faulted = !r.ok;
    snprintf(result->fault, sizeof result->fault, "%s", r.fault.c_str());
    result->instructions = r.instructions;
  }
  return r.ok ? 0 : -1;
}
