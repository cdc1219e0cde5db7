// The interpreter's machine: one invocation group (a workgroup, or the list
// of invocations of another stage) run in lockstep on the structured control
// flow with invocation masks.
#pragma once

#include <bitset>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pyr_interp.h"

namespace pyr_interp_detail {

constexpr unsigned max_lanes = 1024;
using Mask = std::bitset<max_lanes>;

template <typename F> inline void for_each_lane(const Mask &m, F &&f)
{
  for (size_t l = m._Find_first(); l < max_lanes; l = m._Find_next(l))
    f(unsigned(l));
}

// Copies a few components; a variable-length memcpy is slow at this size.
inline void copy_vals(pyr_const_value *dst, const pyr_const_value *src, unsigned n)
{
  for (unsigned k = 0; k < n; k++)
    dst[k] = src[k];
}

// Where a pointer points: a region and a byte offset in one instance of it.
struct Ptr {
  int32_t region = -1;
  int64_t offset = 0;
  const pyr_variable *var = nullptr; // descriptor arrays, images, system values
};

enum class RegionKind : uint8_t { buffer, per_lane, shared, constant };

// Memory the shader reaches. Per-lane regions hold one instance per lane;
// shared regions keep the committed bytes plus, per subgroup, the bytes it
// wrote since the last barrier.
struct Region {
  RegionKind kind;
  std::string name;
  uint32_t size = 0; // bytes of one instance
  bool writable = true;
  std::vector<uint8_t> own_data, own_defined;
  uint8_t *data = nullptr, *defined = nullptr;
  struct Pending {
    std::vector<uint8_t> data, dirty;
    std::vector<uint32_t> list;
  };
  std::vector<Pending> pending; // shared: per subgroup
};

struct Stop {
  pyr_interp_status status;
  std::string message;
};

// Values of one function body: components lane-major per value.
struct Frame {
  pyr_function_impl *impl = nullptr;
  std::vector<uint32_t> offset; // per value index
  std::vector<pyr_const_value> vals;
  std::vector<uint16_t> undef; // per value and lane: undefined components
  std::vector<Ptr> ptrs;       // per value and lane, for derefs
  std::map<const pyr_variable *, int> locals;
  const pyr_call_instr *call = nullptr;
  Frame *caller = nullptr;
};

// A register of decl_reg: elements x components per lane. Register accesses
// are value moves, so stores after a branch on undef stay defined, as phis do.
struct Register {
  unsigned comps = 1, elems = 1;
  std::vector<pyr_const_value> vals; // lane, element, component
  std::vector<uint16_t> undef;       // lane, element: undefined components
};

struct LoopCtx {
  Mask brk, cont;
};

class Machine {
public:
  Machine(pyr_shader *shader, const pyr_interp_config &config, pyr_interp_memory &memory,
          pyr_interp_result &result);
  void run();

  // Values.
  pyr_const_value *val(const pyr_def *d, unsigned lane)
  {
    return &fr->vals[fr->offset[d->index] + lane * d->num_components];
  }
  uint16_t &undef(const pyr_def *d, unsigned lane) { return fr->undef[d->index * lanes + lane]; }
  Ptr &ptr(const pyr_def *d, unsigned lane) { return fr->ptrs[d->index * lanes + lane]; }
  uint64_t u(const pyr_src &s, unsigned lane, unsigned c = 0)
  {
    return pyr_const_value_as_uint(val(s.def, lane)[c], s.def->bit_size);
  }
  int64_t i(const pyr_src &s, unsigned lane, unsigned c = 0)
  {
    return pyr_const_value_as_int(val(s.def, lane)[c], s.def->bit_size);
  }
  bool src_undef(const pyr_src &s, unsigned lane, unsigned comps = 16)
  {
    return undef(s.def, lane) & pyr_component_mask(std::min(comps, unsigned(s.def->num_components)));
  }
  void set(const pyr_def *d, unsigned lane, unsigned c, uint64_t v)
  {
    val(d, lane)[c] = pyr_const_value_for_uint(v, d->bit_size);
  }
  void set_all_undef(const pyr_def *d, unsigned lane) { undef(d, lane) = pyr_component_mask(d->num_components); }

  [[noreturn]] void stop(pyr_interp_status status, const std::string &message);
  [[noreturn]] void unmodelled(const std::string &what) { stop(pyr_interp_status::unmodelled, what); }
  void event(const std::string &what);

  // Memory (pyr_interp_memory.cpp).
  void init_memory();
  void reset_group_memory();
  int buffer_region(uint32_t set, uint32_t binding, uint32_t index);
  int buffer_region_for_handle(uint64_t handle);
  Ptr global_ptr(uint64_t address);
  // The region and byte index of an access, or null after reporting it.
  Region *locate(const Ptr &p, unsigned lane, unsigned n, const char *what, size_t *base);
  bool read(const Ptr &p, unsigned lane, unsigned n, uint8_t *data, uint8_t *defined, const char *what);
  bool write(const Ptr &p, unsigned lane, unsigned n, const uint8_t *data, const uint8_t *defined,
             const char *what);
  void load_value(const Ptr &p, unsigned lane, const pyr_def *dest, unsigned stride, const char *what);
  void store_value(const Ptr &p, unsigned lane, const pyr_src &value, uint32_t write_mask,
                   unsigned stride, const char *what);
  void atomic(const Ptr &p, unsigned lane, pyr_intrinsic_instr *intr, unsigned data_src,
              const char *what);
  void exec_deref(pyr_deref_instr *deref, const Mask &m);
  bool exec_memory_intrinsic(pyr_intrinsic_instr *intr, const Mask &m);
  void barrier();
  int var_region(const pyr_variable *var);

  // Other intrinsics and textures (pyr_interp_intrinsics.cpp).
  void exec_intrinsic(pyr_intrinsic_instr *intr, Mask &m);
  bool exec_subgroup_intrinsic(pyr_intrinsic_instr *intr, const Mask &m);
  bool exec_system_value(pyr_intrinsic_instr *intr, const Mask &m);
  void exec_tex(pyr_tex_instr *tex, const Mask &m);
  bool exec_image_intrinsic(pyr_intrinsic_instr *intr, const Mask &m);
  // The given image behind an image or texture deref of a lane, or null.
  pyr_interp_image *given_image(const pyr_variable *var, const pyr_def *deref, unsigned lane);
  void given_image_access(pyr_intrinsic_instr *intr, const pyr_variable *var, pyr_interp_image &img, unsigned lane);
  void given_image_sample(pyr_tex_instr *tex, const pyr_variable *var, pyr_interp_image &img, unsigned lane);
  void system_value(pyr_intrinsic_op op, unsigned lane, const pyr_def *dest);

  // Evaluation of an ALU opcode on one set of components.
  void eval(pyr_op op, pyr_const_value *result, unsigned n, unsigned bit_size,
            pyr_const_value **srcs);

  pyr_shader *shader;
  const pyr_interp_config &config;
  pyr_interp_memory &memory;
  pyr_interp_result &result;
  bool compute;
  unsigned lanes = 0, sg_size = 0;
  uint32_t wg_size[3] = {1, 1, 1}, wg_id[3] = {};
  Frame *fr = nullptr;
  std::map<pyr_function_impl *, std::unique_ptr<Frame>> frames;
  std::vector<LoopCtx *> loops;
  Mask live, halted, *ret = nullptr;
  // Lanes that branched on an undefined condition: what they store is
  // undefined from then on.
  Mask tainted;
  std::vector<uint8_t> demoted;

  std::vector<Region> regions;
  std::map<const pyr_interp_buffer *, int> buffer_regions;
  std::map<const pyr_variable *, int> var_regions;
  int push_region = -1, shared_window = -1, scratch_region = -1, constant_region = -1;
  int input_region = -1, output_region = -1;
  std::map<std::string, std::vector<uint32_t>> images;
  std::map<const pyr_def *, Register> registers; // by decl_reg handle
  // Values the preamble stored, by class and base: components and the
  // undefined-component mask.
  std::map<std::pair<uint32_t, uint32_t>, std::pair<std::vector<pyr_const_value>, uint16_t>> preamble_values;
  bool exec_register_intrinsic(pyr_intrinsic_instr *intr, const Mask &m);

  // The back end's intrinsics (pyr_interp_qsc.cpp): its buffer forms, the
  // constant file and the preamble markers.
  bool exec_backend_intrinsic(pyr_intrinsic_instr *intr, const Mask &m);
  // The descriptor handle of a buffer-index source: a bindless_resource_qsc
  // of index i in set s names binding i of set s.
  uint64_t handle_of(const pyr_src &h, unsigned lane);

  pyr_const_value alu_src[16][16];

private:
  Frame *frame_for(pyr_function_impl *impl);
  void enter_function(pyr_function_impl *impl, Mask &m);
  void run_list(pyr_list *list, Mask &m);
  void run_body(pyr_function_impl *impl, Mask &m);
  // Lanes waiting at each block of the unstructured body being run.
  std::map<pyr_block *, Mask> *gotos = nullptr;
  void exec_block(pyr_block *block, Mask &m);
  void leave_block(pyr_block *block, const Mask &m);
  void enter_phis(pyr_block *block, pyr_block *succ, const Mask &m);
  void exec_alu(pyr_alu_instr *alu, const Mask &m);
  void select_pointer(pyr_alu_instr *alu, unsigned lane);
  void exec_call(pyr_call_instr *call, Mask &m);
  void run_group();
};

// Layout of a type in memory of explicit or natural layout, and in IO slots.
unsigned type_size(const glsl_type *t, bool io);
unsigned array_stride(const glsl_type *t, bool io);
unsigned field_offset(const glsl_type *t, unsigned index, bool io);
bool mode_is_io(uint32_t modes);

// The identity of a reduction opcode at a bit size.
pyr_const_value reduction_identity(pyr_op op, unsigned bit_size);

} // namespace pyr_interp_detail
