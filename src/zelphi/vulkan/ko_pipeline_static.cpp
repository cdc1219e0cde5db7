// Static draw states of graphics pipelines: every piece of fixed-function
// state a pipeline fixes is written once into a small group of its stream,
// which binding references and draws re-emit only when it is dynamic. Also
// the raster-order and primitive-order state, the summaries derived from
// blend state (LRZ, bandwidth, fragment skipping) and the set of states the
// pipeline owns.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "compiler/shader_enums.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline_create.h"

namespace {

constexpr uint32_t kPreRaster = VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT;
constexpr uint32_t kFragment = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT;
constexpr uint32_t kFragmentOutput = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT;
// Raster and primitive order need both parts, so tests compare against the full mask instead of
// looking for one bit.
constexpr uint32_t kFragmentParts = kFragment | kFragmentOutput;

// Static groups (indices of the pipeline's static draw states).
enum : uint32_t {
  // The values index the pipeline's dynamic_state array and are also bit positions in
  // set_state_mask, so renumbering one changes both.
  G_VIEWPORT = 0,
  G_SCISSOR = 1,
  G_RAST = 2,
  G_DEPTH_BIAS = 3,
  G_BLEND_CONSTANTS = 4,
  G_DS = 5,
  G_DEPTH_CONTROL = 6,
  G_SAMPLE_LOCATIONS = 7,
  G_VERTEX_STRIDES = 8,
  G_BLEND = 9,
  G_VERTEX_INPUT = 10,
  G_PATCH_CONTROL_POINTS = 11,
  G_PRIM_MODE = 12,
};

// The arguments are state numbers and not masks, so states({1, 2}) sets bits 1 and 2.
vk_gfx_state_set states(std::initializer_list<uint32_t> bits) {
  vk_gfx_state_set s = {};
  for (uint32_t b : bits) vk_gfx_set(s, b);
  return s;
}

// Both ends are included: range(51, 55, {57}) holds 51 to 55 and 57 but not 56.
vk_gfx_state_set range(uint32_t first, uint32_t last, std::initializer_list<uint32_t> more = {}) {
  vk_gfx_state_set s = states(more);
  for (uint32_t b = first; b <= last; b++) vk_gfx_set(s, b);
  return s;
}

// An empty mask is contained in every set.
bool contains(const vk_gfx_state_set &set, const vk_gfx_state_set &mask) {
  for (uint32_t w = 0; w < GFX_STATE_WORDS; w++)
    if ((set.w[w] & mask.w[w]) != mask.w[w]) return false;
  return true;
}

void unite(vk_gfx_state_set &a, const vk_gfx_state_set &b) {
  for (uint32_t w = 0; w < GFX_STATE_WORDS; w++) a.w[w] |= b.w[w];
}

void remove(vk_gfx_state_set &a, const vk_gfx_state_set &b) {
  for (uint32_t w = 0; w < GFX_STATE_WORDS; w++) a.w[w] &= ~b.w[w];
}

// Vertex attributes the vertex variant fetches: up to its highest generic
// attribute slot.
uint32_t fetch_count(const qsc_shader_variant *vs) {
  uint32_t n = 0;
  for (uint32_t i = 0; vs && i < vs->inputs_count; i++) {
    const qsc_variant_io &in = vs->input_regs[i];
    // Gaps count as well: a shader that reads generic attributes 0 and 3 gives 4. System values
    // and inputs outside the 32 generic slots are ignored, and a null variant gives 0.
    if (!in.sysval && in.slot >= VERT_ATTRIB_GENERIC0 && in.slot < VERT_ATTRIB_GENERIC0 + 32)
      n = std::max(n, uint32_t(in.slot - VERT_ATTRIB_GENERIC0 + 1));
  }
  return n;
}

// Writes consecutive registers from r on and takes one dword more than there are values, which the
// row sizes below have to allow for.
void reg(ko_cs *cs, uint32_t r, std::initializer_list<uint32_t> values) {
  ko_cs_emit_pkt4(cs, r, uint32_t(values.size()));
  for (uint32_t v : values) ko_cs_emit_dword(cs, v);
}

uint32_t fbits(float f) {
  uint32_t u;
  // Copying the bytes keeps the bit pattern without breaking the aliasing rules: 1.0f becomes
  // 0x3f800000.
  memcpy(&u, &f, 4);
  return u;
}

// Whether the fragment stage has no visible effect: nothing it writes
// reaches an attachment and it has no side effects.
bool fragment_has_no_effect(const qsc_shader_variant *fs, const vk_color_blend_state *cb,
                            const vk_render_pass_state *rp, bool alpha_to_coverage) {
  // Alpha to coverage and memory writes are effects of their own, so they count even when no
  // colour is written.
  if (alpha_to_coverage || (fs && !fs->no_mem_writes)) return false;
  bool written = false;
  // A colour counts as written only if the attachment has a format, is enabled for writing and has
  // a non-zero write mask. Missing any of these drops it.
  for (uint32_t j = 0; j < std::min<uint32_t>(cb->attachment_count, VK_MAX_COLOR_ATTACHMENTS_ZUNA); j++)
    if (rp->color_attachment_formats[j] && (cb->color_write_enables >> j & 1) && cb->attachments[j].write_mask)
      written = true;
  if (!fs) return true;
  const bool nothing = fs->is_empty_fs;
  // With depth or stencil attached, a shader that writes no colour can still matter by killing
  // fragments or changing depth, so the answer comes from the variant's own flag.
  if ((rp->attachments & (VK_RP_ATTACHMENT_DEPTH_BIT_ZUNA | VK_RP_ATTACHMENT_STENCIL_BIT_ZUNA)) && !written &&
      !nothing)
    return fs->fs_no_kill_or_z_write;
  return !written || nothing;
}

// Walks a fixed list of rows and tracks three sets of states: those the pipeline fixes, those some
// row wrote and those some row had to leave out. A state shared by several rows belongs to the
// pipeline only if none of them left it out, which is settled at the end of run.
template <chip CHIP> struct static_emitter {
  ko_pipeline_builder *b;
  ko_pipeline *p;
  vk_gfx_state_set fixed = {};
  vk_gfx_state_set emitted = {};
  vk_gfx_state_set skipped = {};

  // One row: emitted when `when` holds and the pipeline fixes every state
  // of `mask`; `emit` writes into a sub-stream of `size` dwords for a group
  // (group < 13), or computes a summary.
  template <typename F> bool row(bool when, const vk_gfx_state_set &mask, int group, uint32_t size, F &&emit) {
    // The whole mask is recorded as skipped even if just one of its states is dynamic, because a
    // group cannot be written in part.
    if (!when || !contains(fixed, mask)) {
      unite(skipped, mask);
      return false;
    }
    unite(emitted, mask);
    // Summary rows have no group, so their callback gets a null stream and must not write to it.
    if (group < 0) {
      emit(nullptr);
      return true;
    }
    ko_cs sub;
    // The states already count as emitted at this point, but the group and its bit in
    // set_state_mask stay unset.
    if (ko_pipeline_sub_stream_begin(p, size, &sub) != VK_SUCCESS) return true;
    emit(&sub);
    p->dynamic_state[group] = ko_pipeline_sub_stream_end(p, &sub);
    p->set_state_mask |= 1u << group;
    return true;
  }

  // Reads the program's flags and the pipeline's shaders, so ko_pipeline_emit_program has to come
  // first. The order of the rows also matters, because the rasterizer row uses the fragment-skip
  // result of an earlier one.
  void run() {
    ko_device *dev = b->device;
    const zp_dev_info *info = dev->physical_device->info;
    const vk_graphics_pipeline_state &gs = b->state;
    const vk_render_pass_state *rp = gs.rp;
    const bool library = p->kind == KO_PIPELINE_GRAPHICS_LIB;
    const uint32_t lib_parts = library ? reinterpret_cast<ko_library_pipeline *>(p)->parts : 0;
    // A pipeline that is not a library counts as having both shader parts. A library with one of
    // them leaves the rows that need both to the pipeline that links it.
    const bool both_shader_parts = !library || (lib_parts & (kPreRaster | kFragment)) == (kPreRaster | kFragment);
    const bool rp_valid = rp && rp->attachments != VK_RP_ATTACHMENT_INFO_INVALID_ZUNA;
    const bool fragment_complete = !library || (lib_parts & kFragmentParts) == kFragmentParts;

    // Raster order.
    const VkGraphicsPipelineCreateInfo *ci = b->info;
    if ((b->parts & kFragment) && rp && rp_valid && (rp->attachments & VK_RP_ATTACHMENT_DEPTH_BIT_ZUNA))
      p->raster_order_depth = ci->pDepthStencilState && (ci->pDepthStencilState->flags & 0x3);
    // With rasterizer discard on, Vulkan ignores the colour blend pointer and it may be invalid,
    // so the test must come before the pointer is read.
    if ((b->parts & kFragmentOutput) && !b->rasterizer_discard && rp_valid &&
        (rp->attachments & VK_RP_ATTACHMENT_ALL_COLOR_BITS_ZUNA))
      p->raster_order_color = ci->pColorBlendState && (ci->pColorBlendState->flags & 0x1);
    const bool raster_order = p->raster_order_color || p->raster_order_depth || ko_debug(KO_DEBUG_RAST_ORDER);
    const uint32_t prim_mode_reg = CHIP == A8XX ? 0x8230 : 0x80a0;

    bool imports_fragment = false;
    for (const ko_library_pipeline *lib : b->libraries)
      if ((lib->parts & kFragmentParts) == kFragmentParts) imports_fragment = true;
    // Just the pipeline that brings the two fragment parts together writes this state. If a
    // library already held both, writing it again here would be redundant.
    if (fragment_complete && !imports_fragment && !b->rasterizer_discard) {
      ko_cs_memory m;
      // Two dwords hold one packet header and one value, taken directly from the pipeline's stream
      // instead of through a sub-stream.
      if (ko_cs_alloc(&p->cs, 2, 1, &m) == VK_SUCCESS) {
        m.map[0] = ko_pkt4_hdr(prim_mode_reg, 1);
        m.map[1] = raster_order ? 26 : 2;
        p->prim_order.state_gmem = {m.iova, 2, m.writeable};
      }
    }

    vk_graphics_pipeline_get_state(&gs, &fixed);
    // Without colour attachments blending has nothing to fix: an all-zero
    // state stands in and its states leave the set again below.
    const vk_color_blend_state zero_cb = {};
    const vk_color_blend_state *cb = gs.cb;
    const vk_gfx_state_set blend_states = range(51, 58);
    const bool no_colors = rp_valid && !rp->color_attachment_count;
    if (no_colors) {
      unite(fixed, blend_states);
      cb = &zero_cb;
    }
    const ko_program_flags &pf = p->program.flags;
    const qsc_shader_variant *vs = p->shaders[KO_STAGE_SLOT_VERTEX] ? p->shaders[KO_STAGE_SLOT_VERTEX]->variant
                                                                    : nullptr;
    const ko_shader *fs_shader = p->shaders[KO_STAGE_SLOT_FRAGMENT];
    const qsc_shader_variant *fs = fs_shader ? fs_shader->variant : nullptr;
    const vk_multisample_state *ms = gs.ms;
    const bool a2c = ms && ms->alpha_to_coverage_enable;

    const uint32_t inputs = fetch_count(vs);
    // Each fetched attribute takes two dwords and the packet header one, so 4 attributes reserve
    // 9.
    row(p->shaders[KO_STAGE_SLOT_VERTEX], states({0}), G_VERTEX_INPUT, 2 * inputs + 1,
        [&](ko_cs *cs) { ko6_emit_vertex_input<CHIP>(cs, gs.vi, inputs); });

    const uint32_t valid = gs.vi ? gs.vi->bindings_valid : 0;
    // The highest valid binding sets the count, gaps included: a mask of 0b101 gives 3. Zero is
    // handled apart because __builtin_clz(0) is undefined.
    const uint32_t bindings = valid ? 32 - uint32_t(__builtin_clz(valid)) : 0;
    row(true, states({1, 2}), G_VERTEX_STRIDES, 2 * bindings + 1, [&](ko_cs *cs) {
      // Without bindings the group stays empty, yet the row still counts as emitted, so the
      // pipeline owns the strides.
      if (!bindings) return;
      ko_crb crb = cs->crb(bindings);
      for (uint32_t i = 0; i < bindings; i++) crb.add(0xa013 + 4 * i, gs.vi->bindings[i].stride);
    });

    // A density-map fragment stage needs the viewports and scissors patched
    // per bin, which only the draw-time groups are.
    const bool fdm = fs_shader && fs_shader->fs.has_fdm;
    // Viewports that depend on the view or the layer are left to the draw as well, and a library
    // needs both shader parts before these flags can be relied on.
    const bool viewports = both_shader_parts && !pf.per_view_viewport && !pf.layer_viewport && !fdm;
    const uint32_t vp_count = gs.vp ? gs.vp->viewport_count : 0;
    row(viewports, states({8, 9, 12, 13, 18}), G_VIEWPORT, CHIP == A8XX ? 24 * vp_count + 3 : 20 * vp_count + 7,
        [&](ko_cs *cs) { ko6_emit_viewport<CHIP>(cs, gs.vp, gs.rs); });
    row(viewports, states({10, 11}), G_SCISSOR, 2 * (gs.vp ? gs.vp->scissor_count : 0) + 1,
        [&](ko_cs *cs) { ko6_emit_scissor<CHIP>(cs, gs.vp); });

    const bool locations = ms && ms->sample_locations_enable;
    row(true, states({39, 40}), G_SAMPLE_LOCATIONS, locations ? 15 : 6,
        [&](ko_cs *cs) { ko6_emit_sample_locations<CHIP>(cs, locations, ms->sample_locations); });

    // The three values go to consecutive registers in the order slope, constant, clamp, and with
    // the header they fill the 4 dwords.
    row(true, states({29}), G_DEPTH_BIAS, 4, [&](ko_cs *cs) {
      reg(cs, CHIP == A8XX ? 0x808a : 0x8095,
          {fbits(gs.rs->depth_bias.slope_factor), fbits(gs.rs->depth_bias.constant_factor),
           fbits(gs.rs->depth_bias.clamp)});
    });

    const uint32_t colors = cb ? cb->attachment_count : 0;
    // Alpha to coverage needs one entry even without a colour attachment, so 0 colours reserve
    // room for 1 and the row is 5 * 1 + 8 = 13 dwords.
    const uint32_t blend_n = colors < 2 && a2c ? 1 : colors;
    row(rp_valid, range(51, 57, {36, 37, 38, 62}), G_BLEND, 5 * blend_n + 8, [&](ko_cs *cs) {
      ko6_emit_blend<CHIP>(cs, cb, gs.cal, rp, a2c, ms && ms->alpha_to_one_enable, ms ? ms->sample_mask : 0xffff);
    });
    const vk_gfx_state_set summary = range(51, 55, {57});
    // The two summaries use the same inputs, and their valid flags are set only when the pipeline
    // fixes all of them. Otherwise the flags tell the reader not to use the stored result.
    row(rp_valid, summary, -1, 0, [&](ko_cs *) {
      p->lrz_blend_status = ko6_calc_blend_lrz(cb, rp);
      p->lrz_blend_valid = true;
    });
    row(rp_valid, summary, -1, 0, [&](ko_cs *) {
      ko_calc_bandwidth(&p->bandwidth, cb, rp);
      p->bandwidth.valid = p->bandwidth_valid = true;
    });
    // Discarding fragments or writing the sample mask changes the outcome in ways the summary does
    // not judge, so such shaders get no valid skip result.
    const bool skip_candidate = !fs || (!fs->has_discard && !fs->writes_sample_mask);
    row(rp_valid && both_shader_parts && skip_candidate, states({37, 53, 54, 57}), -1, 0, [&](ko_cs *) {
      p->fs_skip = fragment_has_no_effect(fs, cb, rp, a2c);
      p->fs_skip_valid = true;
    });

    row(true, states({58}), G_BLEND_CONSTANTS, 5, [&](ko_cs *cs) {
      reg(cs, 0x8860,
          {fbits(cb->blend_constants[0]), fbits(cb->blend_constants[1]), fbits(cb->blend_constants[2]),
           fbits(cb->blend_constants[3])});
    });

    const uint32_t rast_size = CHIP != A6XX                            ? 30
                               : info->is_a702                          ? 17
                               : info->has_legacy_pipeline_shading_rate ? 23
                                                                        : 15;
    const bool multiview = gs.mv && gs.mv->view_mask;
    // The test of fs_skip_valid works because the skip row has already run by now. Moving this row
    // above it would leave the rasterizer group unwritten.
    row(both_shader_parts && p->fs_skip_valid, range(17, 24, {12, 27, 28, 30, 31}), G_RAST, rast_size,
        [&](ko_cs *cs) { ko6_emit_rast<CHIP>(cs, gs.rs, gs.vp, multiview, pf.per_view_viewport, p->fs_skip); });

    row(rp_valid, range(46, 50), G_DS, KO6_DS_SIZE,
        [&](ko_cs *cs) { ko6_emit_depth_stencil<CHIP>(cs, gs.ds, rp); });
    // State 18 is in the mask because this group reads the rasterizer state along with the depth
    // state.
    row(rp_valid, range(41, 45, {18}), G_DEPTH_CONTROL, KO6_RB_DEPTH_CNTL_SIZE,
        [&](ko_cs *cs) { ko6_emit_rb_depth_cntl<CHIP>(cs, gs.ds, rp, gs.rs); });

    row(both_shader_parts, states({6}), G_PATCH_CONTROL_POINTS,
        info->load_shader_consts_via_preamble ? KO6_PATCH_CONTROL_POINTS_PREAMBLE_SIZE : KO6_PATCH_CONTROL_POINTS_SIZE,
        [&](ko_cs *cs) {
          // The program state made the tessellation buffer already; when
          // it could not, creation failed before this.
          ko6_emit_patch_control_points<CHIP>(cs, dev, p->shaders[KO_STAGE_SLOT_VERTEX],
                                              p->shaders[KO_STAGE_SLOT_TESS_CTRL], p->shaders[KO_STAGE_SLOT_TESS_EVAL],
                                              &p->program, gs.ts ? gs.ts->patch_control_points : 0);
        });

    const bool feedback_loop = gs.pipeline_flags & (VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT |
                                                    VK_PIPELINE_CREATE_DEPTH_STENCIL_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT);
    // This row and the next share one group, so if both ran, the later draw state would replace
    // the earlier one.
    row(!info->has_coherent_ubwc_flag_caches && fragment_complete, states({61}), G_PRIM_MODE, 2, [&](ko_cs *cs) {
      const bool single = feedback_loop || raster_order ||
                          (fs_shader && fs_shader->fs.dynamic_input_attachments_used);
      // The mode is also stored outside the group, and is therefore only updated when this row
      // runs.
      p->prim_order.sysmem_single_prim_mode = single;
      reg(cs, prim_mode_reg, {single ? 10u : 2u});
    });
    row(info->has_attachment_shading_rate && rp_valid && both_shader_parts, states({34}), G_PRIM_MODE,
        KO6_SHADING_RATE_SIZE, [&](ko_cs *cs) {
          ko6_emit_fragment_shading_rate<CHIP>(
              cs, gs.fsr, gs.pipeline_flags & VK_PIPELINE_CREATE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR,
              pf.writes_shading_rate, pf.reads_shading_rate);
        });

    // Ownership is what was emitted, less what any row skipped. States emitted in one group but
    // left out of another would otherwise be treated as settled while the second group still needs
    // them at draw time.
    vk_gfx_state_set owned = emitted;
    remove(owned, skipped);
    // These states stay out although groups above may contain them, such as 41 to 45 in depth
    // control and 46 to 50 in depth and stencil.
    remove(owned, range(41, 50, {1, 6, 18, 31, 37}));
    // The blend states were added only so that the zero state could be written, and the
    // application did not fix them, so they leave again.
    if (no_colors) remove(owned, blend_states);
    unite(p->static_state_mask, owned);
    // The builder's dynamic set gains exactly the states that static_state_mask gains, which keeps
    // the two in step.
    unite(b->state.dynamic, owned);
  }
};

} // namespace

// Call this after the program is emitted. Only the builder and pipeline are passed in, and the
// emitter's state sets start empty for every call.
void ko_pipeline_emit_static_states(ko_pipeline_builder *b, ko_pipeline *pipeline) {
  switch (b->device->physical_device->info->chip) {
  case 6: static_emitter<A6XX>{b, pipeline}.run(); break;
  case 7: static_emitter<A7XX>{b, pipeline}.run(); break;
  default: static_emitter<A8XX>{b, pipeline}.run(); break;
  }
}
