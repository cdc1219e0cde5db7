// The simulated GPU's shader processor: runs compute programs of machine
// words, decoded through the instruction-set description, wave by wave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ksim {

// GPU memory as the shader processor sees it; false with a reason when the
// GPU's page tables would refuse the access.
struct shader_memory {
  virtual bool rw(uint64_t address, void *buf, uint64_t bytes, bool write, std::string &why) = 0;
  virtual ~shader_memory() = default;
};

// A storage, image-buffer or uniform-buffer slot.
struct shader_descriptor {
  uint64_t address = 0, size = 0;
  // A storage view's format, for typed accesses: bytes of one channel and
  // channels of one texel (0: no format known).
  uint32_t channel_bytes = 0, channels = 0;
  uint64_t elements = 0; // in the view's own format; 0 when there is no view (count in the access's elements)
};

constexpr uint32_t shader_no_reg = 0xfc;
constexpr uint32_t shader_const_components = 2048;
constexpr uint32_t shader_shared_const_dwords = 64;

// The fibers of a graphics stage: what each starts with in its registers and
// what it leaves there, and the varyings fragment fibers read.
struct shader_stage_io {
  virtual ~shader_stage_io() = default;
  virtual uint32_t fibers() const = 0;
  // Full registers r0.x.. (gpr_count components) of one fiber before it runs.
  virtual void inputs(uint32_t fiber, uint32_t *gpr, uint32_t gpr_count) = 0;
  // The same after the fiber ended; killed when it was discarded.
  virtual void outputs(uint32_t fiber, const uint32_t *gpr, uint32_t gpr_count, bool killed) = 0;
  // A render-target output component an alias gave the fiber (bits of a
  // 32-bit float, or of a 16-bit one when half), in place of its register.
  virtual void aliased_output(uint32_t fiber, uint32_t rt, uint32_t comp, uint32_t value, bool half) {}
  // Helper fibers run for their quad's derivatives and write no memory.
  virtual bool helper(uint32_t fiber) const { return false; }
  // Local memory that outlives the run: what one stage writes there the
  // next reads (the stages before a geometry or tessellation-control stage
  // pass their outputs this way). Null: the run's own, zeroed.
  virtual std::vector<uint8_t> *local_memory() { return nullptr; }
  // A varying component: interpolated at barycentric (i, j), or (flat) the
  // provoking vertex's. False with the reason for a location not set up.
  virtual bool varying(uint32_t fiber, uint32_t loc, bool flat, float i, float j, uint32_t &out, std::string &why) = 0;
  // Where sample `id` of the fiber's pixel lies, from the pixel centre in
  // pixels. False with the reason outside the fragment stage or for a
  // sample the pixel does not have.
  virtual bool sample_position(uint32_t fiber, uint32_t id, float &x, float &y, std::string &why) {
    why = "a sample position outside the fragment stage";
    return false;
  }
};

// Everything one compute dispatch needs.
struct shader_dispatch {
  uint32_t generation = 7; // 6, 7 or 8
  bool gen6_scalar_alu = false; // a generation-6 chip that has the scalar ALU
  bool sel_b_fneg = true;       // sel.b16/sel.b32 take a float negate on the values they select
  uint32_t wave_size = 64; // 64 or 128
  std::vector<uint64_t> code;
  uint64_t code_address = 0; // named in faults
  std::vector<uint32_t> consts; // component-granular (c0.x, c0.y, ...)
  std::vector<uint32_t> shared_consts; // the push-constant registers stsc reads, by dword
  std::vector<shader_descriptor> ibos, ubos; // slots
  uint64_t descriptor_sets[8] = {};           // bindless descriptor sets
  uint32_t local_size[3] = {1, 1, 1};
  uint32_t groups[3] = {1, 1, 1};
  uint32_t group_base[3] = {0, 0, 0};
  // Invocations of the whole dispatch per dimension (the NDRANGE global
  // size); fibers past it do not run. 0: every fiber of every workgroup.
  uint32_t global_size[3] = {0, 0, 0};
  // Workgroup fibers in tiles (A7XX and later, unless the program asks for
  // row order): each slice of the group in tiles of 4 or 2 columns by 4 or
  // 2 rows (4 where the group's width, or height, is a multiple of 4), the
  // tiles in row order, and in a tile its 2x2 quads in row order, a quad's
  // fibers (0, 0), (1, 0), (0, 1), (1, 1): four consecutive fibers make
  // each quad of quad derivatives.
  bool tiled_ids = false;
  uint32_t local_id_reg = shader_no_reg; // receives x, y, z in three components
  uint32_t wgid_reg = shader_no_reg;
  uint32_t shared_size = 32768;  // workgroup-shared (local) memory, bytes
  uint32_t private_size = 0;     // per fiber, bytes
  uint64_t max_instructions = 1ull << 28; // a longer run faults (endless loops)
  // False: issue hazards (missing (ss), (sy), (nop)) are not faults, for
  // tests of what a program computes apart from its scheduling.
  bool check_hazards = true;
  // Special-function results (rcp, rsq, sqrt, log2, exp2, sin, cos) moved
  // this many units in the last place: -1, 0 (exact) or 1, the error a
  // hardware unit may have.
  int sfu_ulp = 0;
  // The memory configuration tiled surfaces follow, and the border-colour
  // table samplers index.
  uint32_t highest_bank_bit = 16, bank_swizzle_levels = 6, macrotile_mode = 0;
  uint64_t border_colors = 0;
  // The bin a fragment stage renders into tile memory: its window offset
  // and size in pixels, which tile-memory textures (input attachments, tile
  // mode 2) are read at; unset outside a bin.
  bool in_bin = false;
  uint32_t bin_x = 0, bin_y = 0, bin_w = 0, bin_h = 0;
  // The fragment stage's texture-state table (the input attachments' and
  // the driver's blit sources' descriptors) and sampler-state table, which
  // non-bindless texture instructions index: their addresses (0 when none
  // is set) and the count of 16-dword texture descriptors; samplers are 4
  // dwords each.
  uint64_t texture_slots = 0, sampler_slots = 0;
  uint32_t texture_slot_count = 0;
  // A graphics stage: its fibers run in waves in place of workgroups.
  shader_stage_io *stage = nullptr;
};

struct shader_result {
  bool ok = true;
  std::string fault;
  uint64_t instructions = 0; // wave instructions executed
};

// Runs the dispatch to its end or to the first fault.
shader_result run_shader(const shader_dispatch &d, shader_memory &mem);

} // namespace ksim
