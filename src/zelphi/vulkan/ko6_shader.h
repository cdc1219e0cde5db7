// Register state of compiled shader variants: the fixed-function registers
// of each graphics stage and the fragment stage's input and output set-up.
// Every emitter is a template over the GPU generation and writes type-4
// register packets into the stream; none checks the stream (one out of room
// falls into its error state).
#pragma once

#include <cstdint>

#include "zelphi/common/zp_dev_info.h"

struct ko_cs;
struct qsc_shader_variant;

// Geometry output primitives as the back end records them.
enum : uint8_t { KO6_GS_OUT_POINTS = 0, KO6_GS_OUT_LINE_STRIP = 3, KO6_GS_OUT_TRIANGLE_STRIP = 5 };

// Stage registers. ko6_emit_vs needs a variant; the others take null for an
// absent stage.
template <chip CHIP> void ko6_emit_vs(ko_cs *cs, const qsc_shader_variant *vs, uint32_t view_mask);
template <chip CHIP> void ko6_emit_hs(ko_cs *cs, const qsc_shader_variant *hs);
// The tessellation-evaluation stage (the depth-stencil emitter shares the
// name with another argument list).
template <chip CHIP> void ko6_emit_ds(ko_cs *cs, const qsc_shader_variant *ds);
template <chip CHIP> void ko6_emit_gs(ko_cs *cs, const qsc_shader_variant *gs);
template <chip CHIP> void ko6_emit_fs(ko_cs *cs, const qsc_shader_variant *fs);

// Fragment inputs and outputs: fs is never null (an absent fragment stage
// passes an all-zero record).
template <chip CHIP> void ko6_emit_fs_inputs(ko_cs *cs, const qsc_shader_variant *fs);
template <chip CHIP> void ko6_emit_fs_outputs(ko_cs *cs, const qsc_shader_variant *fs);

// The register of the variant's first system-value input of that slot, 0xfc
// when there is none or no variant.
uint32_t ko6_sysval_reg(const qsc_shader_variant *v, uint32_t sysval);

// Varying linkage between the last geometry stage and the fragment stage.
struct qsc_shader_linkage;
// The entries the output registers of the last stage hold.
constexpr uint32_t KO6_MAX_LINKAGE_ENTRIES = 32;

// Links the fragment variant's varying inputs to the producer's outputs
// (stops at 32 entries); `unused` has no effect.
void qsc_link_shaders(qsc_shader_linkage *l, const qsc_shader_variant *producer, const qsc_shader_variant *fs,
                      bool unused);
// Interpolation and point-sprite replacement bits of fragment input `index`;
// returns the number of 2-bit fields the input occupies.
uint32_t ko6_vpc_varying_mode(const qsc_shader_variant *fs, const qsc_shader_variant *last, uint32_t index,
                              uint8_t *interp, uint8_t *repl);
// The varying state of a set of stages; all but vs may be null. A linkage
// that does not fit the hardware's output registers puts the stream in its
// error state instead of being cut.
template <chip CHIP>
void ko6_emit_vpc(ko_cs *cs, const qsc_shader_variant *vs, const qsc_shader_variant *hs,
                  const qsc_shader_variant *ds, const qsc_shader_variant *gs, const qsc_shader_variant *fs);

// Per-stage program state.
struct ko_crb;
struct ko_device;

// Six variant pointers in stage order (vertex, tess. control, tess.
// evaluation, geometry, fragment, compute); null for an absent stage.
struct ko_shader_stages {
  const qsc_shader_variant *v[6];
};

struct ko_pvtmem_config {
  uint64_t iova;
  uint32_t per_fiber_size;
  uint32_t per_sp_size;
  bool per_wave;
};

// One stage's program registers into an open bunch; nothing for null.
template <chip CHIP>
void ko6_emit_xs(ko_crb &crb, const ko_device *dev, uint32_t stage, const qsc_shader_variant *v,
                 const ko_pvtmem_config &pvtmem, uint64_t binary_iova);
// Constant-length and resource-count words of the five graphics stages, or
// of compute alone when its slot is set.
template <chip CHIP> void ko6_emit_xs_config(ko_crb &crb, ko_shader_stages stages);
template <chip CHIP> void ko6_emit_shared_consts_enable(ko_crb &crb, bool enable);
// Instruction preload (A6XX), immediates, constant-data descriptor and the
// fragment subgroup size; nothing for null.
void ko6_emit_xs_constants(ko_cs *cs, uint32_t stage, const qsc_shader_variant *v, uint64_t binary_iova);
// The whole state of one variant for one stage.
template <chip CHIP>
void ko6_emit_variant(ko_cs *cs, uint32_t stage, const qsc_shader_variant *v, const ko_pvtmem_config &pvtmem,
                      uint32_t view_mask, uint64_t binary_iova);
// Indexed by generation - 6.
using ko6_emit_variant_fn = void (*)(ko_cs *, uint32_t, const qsc_shader_variant *, const ko_pvtmem_config &,
                                     uint32_t, uint64_t);
extern const ko6_emit_variant_fn ko6_emit_variant_table[3];
