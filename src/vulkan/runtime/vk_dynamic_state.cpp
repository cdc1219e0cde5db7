// Dynamic graphics state: defaults, the static values of a pipeline, copying
// on bind and the vkCmdSet* commands. A state is marked set and dirty only
// when its value really changes, so rebinding what is bound emits nothing.
#include <algorithm>

#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "vulkan/runtime/vk_util.h"

namespace {

// The values a state has before anything sets it. Value-initialisation leaves both bit sets empty
// and the vertex-input and sample-location pointers null, so only the fields whose default is not
// zero are written here.
constexpr vk_dynamic_graphics_state make_defaults() {
  vk_dynamic_graphics_state d{};
  d.rasterization.line.width = 1.0f;
  d.shading_rate.fragment_size = {1, 1};
  d.depth_stencil.depth.bounds_test.max = 1.0f;
  d.depth_stencil.stencil.write_enable = true;
  d.depth_stencil.stencil.front.compare_mask = 0xff;
  d.depth_stencil.stencil.front.write_mask = 0xff;
  d.depth_stencil.stencil.back.compare_mask = 0xff;
  d.depth_stencil.stencil.back.write_mask = 0xff;
  d.color_blend.attachment_count = VK_MAX_COLOR_ATTACHMENTS_ZUNA;
  d.color_blend.color_write_enables = 0xff;
  // Both maps start as the identity: colour attachment i has location i and input index i until a
  // command or a pipeline remaps it.
  for (uint8_t i = 0; i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++) {
    d.input_attachment_map.color_map[i] = i;
    d.color_attachment_map.color_map[i] = i;
  }
  d.input_attachment_map.color_attachment_count = 0xff;
  d.input_attachment_map.depth_att = VK_ATTACHMENT_NO_INDEX_ZUNA;
  d.input_attachment_map.stencil_att = VK_ATTACHMENT_NO_INDEX_ZUNA;
  return d;
}

// Tells whether a state has been given a value at all. Until then its field holds just a default,
// which the setters must not mistake for a value already bound.
inline bool is_set(const vk_dynamic_graphics_state *d, uint32_t s) { return vk_gfx_test(d->set_bits, s); }
// The set bit says that the value counts, the dirty bit that it has changed. Among the functions
// here only init and clear, which overwrite the whole struct, ever turn a dirty bit off.
inline void mark(vk_dynamic_graphics_state *d, uint32_t s) {
  vk_gfx_set(d->set_bits, s);
  vk_gfx_set(d->dirty_bits, s);
}

// The set-and-dirty rule for one field.
template <typename F, typename V> inline void set_value(vk_dynamic_graphics_state *d, uint32_t s, F &field, V value) {
  // An unset state is stored and marked even when the value equals the default, otherwise a first
  // bind of a default value would never be seen. The value is converted to the field's type before
  // the compare, so a VkBool32 or enum argument is compared in the form in which it is stored.
  // Floats compare by value: 0.0 and -0.0 count as equal, while a NaN differs from itself and
  // marks the state again.
  if (!is_set(d, s) || field != static_cast<F>(value)) {
    field = static_cast<F>(value);
    mark(d, s);
  }
}

// Raw-byte equality in eight-byte steps: the blocks are small (a viewport
// is 24 bytes) and set before most draws, where the library call costs
// more than the compare.
inline bool same_bytes(const void *a, const void *b, size_t size) {
  // The eight-byte pieces are loaded through memcpy, so neither pointer needs any alignment. A
  // scissor of 16 bytes takes two steps and a viewport of 24 takes three, with nothing left for
  // the byte loop. A size of zero compares equal.
  const auto *x = static_cast<const unsigned char *>(a), *y = static_cast<const unsigned char *>(b);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t u, v;
    memcpy(&u, x + i, 8);
    memcpy(&v, y + i, 8);
    if (u != v) return false;
  }
  // Handles the last one to seven bytes when the size is no multiple of eight; a size of 12 leaves
  // four.
  for (; i < size; i++)
    if (x[i] != y[i]) return false;
  return true;
}

// The rule for a block of elements compared as raw bytes.
inline void set_block(vk_dynamic_graphics_state *d, uint32_t s, void *dst, const void *src, size_t size) {
  // Bytes are compared, not values, so unlike set_value this sees 0.0 and -0.0 as different and
  // two identical NaNs as equal. With a size of zero, a state already set is left alone, while an
  // unset one is still marked.
  if (!is_set(d, s) || !same_bytes(dst, src, size)) {
    memcpy(dst, src, size);
    mark(d, s);
  }
}

// Commands reach the state through the command buffer's handle; the state is embedded there, so
// the pointer is valid as long as the command buffer is.
inline vk_dynamic_graphics_state *dyn_of(VkCommandBuffer handle) {
  return &vk_command_buffer_from_handle(handle)->dynamic_state;
}

} // namespace

// Shared starting point of init and clear. Its bit sets are empty, so copying from it as a source
// would change nothing.
const vk_dynamic_graphics_state vk_default_dynamic_graphics_state = make_defaults();

// Overwrites the pointers to the vertex-input and sample-location storage with null. A caller that
// wants these two states kept must attach its storage after this call, and should use clear for a
// later reset.
void vk_dynamic_graphics_state_init(vk_dynamic_graphics_state *dyn) { *dyn = vk_default_dynamic_graphics_state; }

// Returns to the defaults but keeps the attached storage. The two pointers are saved first because
// the struct assignment would replace them with the null ones of the defaults, and the storage
// they point to is then zeroed so that no old description survives.
void vk_dynamic_graphics_state_clear(vk_dynamic_graphics_state *dyn) {
  vk_vertex_input_state *vi = dyn->vertex_input;
  vk_sample_locations_state *sl = dyn->multisample.sample_locations;
  *dyn = vk_default_dynamic_graphics_state;
  dyn->vertex_input = vi;
  dyn->multisample.sample_locations = sl;
  if (vi) memset(vi, 0, sizeof(*vi));
  if (sl) memset(sl, 0, sizeof(*sl));
}

// Writes the static values of a pipeline into a dynamic state that can later be copied on bind.
// Values of dynamic states may be written too where a whole group is copied; this is harmless
// because the set bits computed at the end leave those states out, and the copy looks only at set
// ones. The dirty bits are not touched.
void vk_dynamic_graphics_state_fill(vk_dynamic_graphics_state *dyn, const vk_graphics_pipeline_state *p) {
  // A local copy of the pipeline's dynamic set, widened below by the states that have no storage
  // here.
  vk_gfx_state_set d = p->dynamic;
  // Without attached storage the state cannot be held, so it is treated as dynamic. This guards
  // the writes through the pointer further down and also keeps the state out of the final set
  // bits.
  if (!dyn->vertex_input) vk_gfx_set(d, GFX_STATE_VERTEX_INPUT);
  if (!dyn->multisample.sample_locations) vk_gfx_set(d, GFX_STATE_SAMPLE_LOCATIONS);
  auto fixed = [&](uint32_t s) { return !vk_gfx_test(d, s); };

  if (p->vi) {
    if (fixed(GFX_STATE_VERTEX_INPUT)) *dyn->vertex_input = *p->vi;
    if (fixed(GFX_STATE_VERTEX_BINDINGS_VALID)) dyn->vertex_bindings_valid = p->vi->bindings_valid;
    if (fixed(GFX_STATE_VERTEX_BINDING_STRIDES))
      for (uint32_t b = 0; b < VK_MAX_VERTEX_BINDINGS_ZUNA; b++)
        dyn->vertex_binding_strides[b] = (p->vi->bindings_valid >> b) & 1 ? p->vi->bindings[b].stride : 0;
  }
  // Whole groups are assigned without asking which of their members are dynamic; the mask at the
  // end sorts that out.
  if (p->ia) dyn->input_assembly = *p->ia;
  if (p->ts) dyn->tessellation = *p->ts;
  if (p->vp) {
    dyn->viewport.viewport_count = p->vp->viewport_count;
    dyn->viewport.scissor_count = p->vp->scissor_count;
    dyn->viewport.depth_clip_negative_one_to_one = p->vp->depth_clip_negative_one_to_one;
    dyn->viewport.depth_clamp_mode = p->vp->depth_clamp_mode;
    dyn->viewport.depth_clamp_range = p->vp->depth_clamp_range;
    // The arrays are copied only when static, and only as many entries as the pipeline's count.
    // Entries past the count keep what they held.
    if (fixed(GFX_STATE_VIEWPORTS))
      memcpy(dyn->viewport.viewports, p->vp->viewports, p->vp->viewport_count * sizeof(VkViewport));
    if (fixed(GFX_STATE_SCISSORS))
      memcpy(dyn->viewport.scissors, p->vp->scissors, p->vp->scissor_count * sizeof(VkRect2D));
  }
  if (p->dr) {
    dyn->discard.mode = p->dr->mode;
    dyn->discard.rectangle_count = p->dr->rectangle_count;
    // A pipeline has no separate enable value here, so having at least one rectangle is what
    // switches the test on.
    dyn->discard.enable = p->dr->rectangle_count != 0;
    memcpy(dyn->discard.rectangles, p->dr->rectangles, p->dr->rectangle_count * sizeof(VkRect2D));
  }
  if (p->rs) dyn->rasterization = *p->rs;
  if (p->fsr) dyn->shading_rate = *p->fsr;
  if (p->ms) {
    // This group is copied field by field because a struct assignment would also replace the
    // pointer to the sample-location storage by the pipeline's own. The locations themselves are
    // copied into the storage below.
    dyn->multisample.rasterization_samples = p->ms->rasterization_samples;
    dyn->multisample.sample_mask = p->ms->sample_mask;
    dyn->multisample.alpha_to_coverage_enable = p->ms->alpha_to_coverage_enable;
    dyn->multisample.alpha_to_one_enable = p->ms->alpha_to_one_enable;
    dyn->multisample.sample_locations_enable = p->ms->sample_locations_enable;
    if (fixed(GFX_STATE_SAMPLE_LOCATIONS) && p->ms->sample_locations)
      *dyn->multisample.sample_locations = *p->ms->sample_locations;
  }
  if (p->ds) dyn->depth_stencil = *p->ds;
  if (p->cb) {
    dyn->color_blend.logic_op_enable = p->cb->logic_op_enable;
    dyn->color_blend.logic_op = p->cb->logic_op;
    dyn->color_blend.attachment_count = p->cb->attachment_count;
    dyn->color_blend.color_write_enables = p->cb->color_write_enables;
    // One attachment entry carries the values of four states, so the array is skipped only when
    // all four are dynamic. If even one is static, the entries are copied whole and the set bits
    // decide which parts count.
    if (!(vk_gfx_test(d, GFX_STATE_BLEND_ENABLES) && vk_gfx_test(d, GFX_STATE_BLEND_EQUATIONS) &&
          vk_gfx_test(d, GFX_STATE_COLOR_WRITE_MASKS) && vk_gfx_test(d, GFX_STATE_BLEND_ADVANCED)))
      memcpy(dyn->color_blend.attachments, p->cb->attachments,
             std::min<uint32_t>(p->cb->attachment_count, VK_MAX_COLOR_ATTACHMENTS_ZUNA) *
                 sizeof(vk_color_blend_attachment_state));
    if (fixed(GFX_STATE_BLEND_CONSTANTS))
      memcpy(dyn->color_blend.blend_constants, p->cb->blend_constants, sizeof(p->cb->blend_constants));
  }
  if (p->ial && fixed(GFX_STATE_INPUT_ATTACHMENT_MAP)) dyn->input_attachment_map = *p->ial;
  if (p->cal && fixed(GFX_STATE_COLOR_ATTACHMENT_MAP)) dyn->color_attachment_map = *p->cal;
  if (p->rp) dyn->render_pass.attachments = p->rp->attachments;
  if (p->mv) dyn->view_mask = p->mv->view_mask;

  // No feedback loop is taken from the pipeline here; the field starts at zero on each fill.
  dyn->feedback_loops = 0;
  dyn->raster_order_access = p->raster_order_access;

  vk_gfx_state_set s;
  // The query runs on a shallow copy whose dynamic set is emptied, so the caller's pipeline stays
  // untouched. What is dynamic is subtracted once, at the end, through the widened local set
  // instead.
  vk_graphics_pipeline_state held = *p;
  vk_gfx_zero(held.dynamic);
  vk_graphics_pipeline_get_state(&held, &s);
  // Added by hand so that the mask of valid bindings travels with the pipeline unless it is
  // dynamic.
  vk_gfx_set(s, GFX_STATE_VERTEX_BINDINGS_VALID);
  // A pipeline that renders to no colour attachment gets a count of zero, whatever its blend state
  // says. This has to come after the blend group was copied, which writes the same field, and the
  // bit is set here because there may have been no blend group at all.
  if (!p->rp || !(p->rp->attachments & VK_RP_ATTACHMENT_ALL_COLOR_BITS_ZUNA)) {
    dyn->color_blend.attachment_count = 0;
    vk_gfx_set(s, GFX_STATE_BLEND_ATTACHMENT_COUNT);
  }
  // What the pipeline holds minus what is dynamic or has no storage. If s is 0b0111 and d is
  // 0b0010, the result is 0b0101. The assignment replaces any earlier set bits.
  for (int i = 0; i < GFX_STATE_WORDS; i++) dyn->set_bits.w[i] = s.w[i] & ~d.w[i];
}

// Brings every state set in the source over to the destination and leaves the others alone, which
// is how the dynamic states of a pipeline keep the values given by commands. Fields are compared
// one at a time, so a state becomes dirty when any of its fields differs or when it was not set
// before.
void vk_dynamic_graphics_state_copy(vk_dynamic_graphics_state *dst, const vk_dynamic_graphics_state *src) {
  auto has = [&](uint32_t s) { return vk_gfx_test(src->set_bits, s); };
  // Taken before the first field is copied, since set_value and set_block set bits in the
  // destination as they go and the last loop needs to know what was new.
  vk_gfx_state_set before = dst->set_bits;
// Copies one field if its state is set in the source. Several lines may name the same state: the
// first that differs marks it, and the later ones still store their own fields. It expands to a
// bare if, so it must stand as a statement of its own, never before an else.
#define CP(s, f) \
  if (has(s)) set_value(dst, s, dst->f, src->f)

  // Both sides need storage, as each may have been set up without it.
  if (has(GFX_STATE_VERTEX_INPUT) && dst->vertex_input && src->vertex_input) {
    const uint32_t s = GFX_STATE_VERTEX_INPUT;
    auto *dv = dst->vertex_input;
    const auto *sv = src->vertex_input;
    set_value(dst, s, dv->bindings_valid, sv->bindings_valid);
    for (uint32_t b = 0; b < VK_MAX_VERTEX_BINDINGS_ZUNA; b++) {
      // Bindings the source does not use are not compared, so leftovers in their slots cannot make
      // the state dirty. The destination keeps its old values there, but the copied mask declares
      // them unused.
      if (!((sv->bindings_valid >> b) & 1)) continue;
      set_value(dst, s, dv->bindings[b].stride, sv->bindings[b].stride);
      set_value(dst, s, dv->bindings[b].input_rate, sv->bindings[b].input_rate);
      set_value(dst, s, dv->bindings[b].divisor, sv->bindings[b].divisor);
    }
    set_value(dst, s, dv->attributes_valid, sv->attributes_valid);
    for (uint32_t a = 0; a < VK_MAX_VERTEX_ATTRIBUTES_ZUNA; a++) {
      // The same rule for attributes: only those in the source's mask are compared and copied.
      if (!((sv->attributes_valid >> a) & 1)) continue;
      set_value(dst, s, dv->attributes[a].binding, sv->attributes[a].binding);
      set_value(dst, s, dv->attributes[a].format, sv->attributes[a].format);
      set_value(dst, s, dv->attributes[a].offset, sv->attributes[a].offset);
    }
  }
  CP(GFX_STATE_VERTEX_BINDINGS_VALID, vertex_bindings_valid);
  // Only strides of bindings in the source's mask are taken; the others remain as they were in the
  // destination.
  if (has(GFX_STATE_VERTEX_BINDING_STRIDES))
    for (uint32_t b = 0; b < VK_MAX_VERTEX_BINDINGS_ZUNA; b++)
      if ((src->vertex_bindings_valid >> b) & 1)
        set_value(dst, GFX_STATE_VERTEX_BINDING_STRIDES, dst->vertex_binding_strides[b],
                  src->vertex_binding_strides[b]);
  CP(GFX_STATE_PRIMITIVE_TOPOLOGY, input_assembly.primitive_topology);
  CP(GFX_STATE_PRIMITIVE_RESTART_ENABLE, input_assembly.primitive_restart_enable);
  CP(GFX_STATE_PATCH_CONTROL_POINTS, tessellation.patch_control_points);
  CP(GFX_STATE_TESS_DOMAIN_ORIGIN, tessellation.domain_origin);
  CP(GFX_STATE_VIEWPORT_COUNT, viewport.viewport_count);
  // Only the viewports in use are compared, so differences in slots past the source's count do not
  // cause new state to be emitted. The bound keeps a larger count inside the array.
  if (has(GFX_STATE_VIEWPORTS))
    set_block(dst, GFX_STATE_VIEWPORTS, dst->viewport.viewports, src->viewport.viewports,
              std::min<uint32_t>(src->viewport.viewport_count, VK_MAX_VIEWPORTS_ZUNA) * sizeof(VkViewport));
  CP(GFX_STATE_SCISSOR_COUNT, viewport.scissor_count);
  if (has(GFX_STATE_SCISSORS))
    set_block(dst, GFX_STATE_SCISSORS, dst->viewport.scissors, src->viewport.scissors,
              std::min<uint32_t>(src->viewport.scissor_count, VK_MAX_VIEWPORTS_ZUNA) * sizeof(VkRect2D));
  CP(GFX_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE, viewport.depth_clip_negative_one_to_one);
  // Mode, minimum and maximum form one state: a change of any of the three marks the range as a
  // whole.
  CP(GFX_STATE_DEPTH_CLAMP_RANGE, viewport.depth_clamp_mode);
  CP(GFX_STATE_DEPTH_CLAMP_RANGE, viewport.depth_clamp_range.minDepthClamp);
  CP(GFX_STATE_DEPTH_CLAMP_RANGE, viewport.depth_clamp_range.maxDepthClamp);
  // Count and rectangles share a state. The count is stored first, but set_block still compares
  // the rectangles themselves, so they are copied whenever their bytes differ.
  if (has(GFX_STATE_DISCARD_RECTANGLES)) {
    set_value(dst, GFX_STATE_DISCARD_RECTANGLES, dst->discard.rectangle_count, src->discard.rectangle_count);
    set_block(dst, GFX_STATE_DISCARD_RECTANGLES, dst->discard.rectangles, src->discard.rectangles,
              std::min<uint32_t>(src->discard.rectangle_count, VK_MAX_DISCARD_RECTANGLES_ZUNA) * sizeof(VkRect2D));
  }
  CP(GFX_STATE_DISCARD_RECTANGLE_MODE, discard.mode);
  CP(GFX_STATE_DISCARD_RECTANGLE_ENABLE, discard.enable);
  CP(GFX_STATE_RASTERIZER_DISCARD_ENABLE, rasterization.rasterizer_discard_enable);
  CP(GFX_STATE_DEPTH_CLAMP_ENABLE, rasterization.depth_clamp_enable);
  CP(GFX_STATE_DEPTH_CLIP_ENABLE, rasterization.depth_clip_enable);
  CP(GFX_STATE_POLYGON_MODE, rasterization.polygon_mode);
  CP(GFX_STATE_CULL_MODE, rasterization.cull_mode);
  CP(GFX_STATE_FRONT_FACE, rasterization.front_face);
  CP(GFX_STATE_CONSERVATIVE_MODE, rasterization.conservative_mode);
  CP(GFX_STATE_EXTRA_OVERESTIMATION_SIZE, rasterization.extra_primitive_overestimation_size);
  CP(GFX_STATE_RASTERIZATION_ORDER, rasterization.rasterization_order);
  CP(GFX_STATE_PROVOKING_VERTEX, rasterization.provoking_vertex);
  CP(GFX_STATE_RASTERIZATION_STREAM, rasterization.rasterization_stream);
  CP(GFX_STATE_DEPTH_BIAS_ENABLE, rasterization.depth_bias.enable);
  // The factors, the representation and the exact flag are one state, as they are for
  // vk_common_CmdSetDepthBias2EXT, so changing the clamp alone makes all five count as changed.
  CP(GFX_STATE_DEPTH_BIAS_FACTORS, rasterization.depth_bias.constant_factor);
  CP(GFX_STATE_DEPTH_BIAS_FACTORS, rasterization.depth_bias.clamp);
  CP(GFX_STATE_DEPTH_BIAS_FACTORS, rasterization.depth_bias.slope_factor);
  CP(GFX_STATE_DEPTH_BIAS_FACTORS, rasterization.depth_bias.representation);
  CP(GFX_STATE_DEPTH_BIAS_FACTORS, rasterization.depth_bias.exact);
  CP(GFX_STATE_LINE_WIDTH, rasterization.line.width);
  CP(GFX_STATE_LINE_MODE, rasterization.line.mode);
  CP(GFX_STATE_LINE_STIPPLE_ENABLE, rasterization.line.stipple.enable);
  CP(GFX_STATE_LINE_STIPPLE, rasterization.line.stipple.factor);
  CP(GFX_STATE_LINE_STIPPLE, rasterization.line.stipple.pattern);
  CP(GFX_STATE_FRAGMENT_SHADING_RATE, shading_rate.fragment_size.width);
  CP(GFX_STATE_FRAGMENT_SHADING_RATE, shading_rate.fragment_size.height);
  CP(GFX_STATE_FRAGMENT_SHADING_RATE, shading_rate.combiner_ops[0]);
  CP(GFX_STATE_FRAGMENT_SHADING_RATE, shading_rate.combiner_ops[1]);
  CP(GFX_STATE_RASTERIZATION_SAMPLES, multisample.rasterization_samples);
  CP(GFX_STATE_SAMPLE_MASK, multisample.sample_mask);
  CP(GFX_STATE_ALPHA_TO_COVERAGE_ENABLE, multisample.alpha_to_coverage_enable);
  CP(GFX_STATE_ALPHA_TO_ONE_ENABLE, multisample.alpha_to_one_enable);
  CP(GFX_STATE_SAMPLE_LOCATIONS_ENABLE, multisample.sample_locations_enable);
  if (has(GFX_STATE_SAMPLE_LOCATIONS) && dst->multisample.sample_locations && src->multisample.sample_locations) {
    const uint32_t s = GFX_STATE_SAMPLE_LOCATIONS;
    auto *dl = dst->multisample.sample_locations;
    const auto *sl = src->multisample.sample_locations;
    set_value(dst, s, dl->per_pixel, sl->per_pixel);
    set_value(dst, s, dl->grid_size.width, sl->grid_size.width);
    set_value(dst, s, dl->grid_size.height, sl->grid_size.height);
    // The number of locations in use is samples per pixel times the grid's area. Four samples on a
    // 2 by 2 grid give 16 locations, or 128 bytes at two floats each, unless the limit of the
    // array is smaller.
    uint32_t n = std::min<uint32_t>(sl->per_pixel * sl->grid_size.width * sl->grid_size.height,
                                    VK_MAX_SAMPLE_LOCATIONS_ZUNA);
    set_block(dst, s, dl->locations, sl->locations, n * sizeof(VkSampleLocationEXT));
  }
  CP(GFX_STATE_DEPTH_TEST_ENABLE, depth_stencil.depth.test_enable);
  CP(GFX_STATE_DEPTH_WRITE_ENABLE, depth_stencil.depth.write_enable);
  CP(GFX_STATE_DEPTH_COMPARE_OP, depth_stencil.depth.compare_op);
  CP(GFX_STATE_DEPTH_BOUNDS_TEST_ENABLE, depth_stencil.depth.bounds_test.enable);
  CP(GFX_STATE_DEPTH_BOUNDS, depth_stencil.depth.bounds_test.min);
  CP(GFX_STATE_DEPTH_BOUNDS, depth_stencil.depth.bounds_test.max);
  CP(GFX_STATE_STENCIL_TEST_ENABLE, depth_stencil.stencil.test_enable);
  // Face 0 is the front and face 1 the back. Both feed the same state bits, so a change on one
  // face makes that state dirty for the two of them.
  for (int face = 0; face < 2; face++) {
    auto &df = face ? dst->depth_stencil.stencil.back : dst->depth_stencil.stencil.front;
    const auto &sf = face ? src->depth_stencil.stencil.back : src->depth_stencil.stencil.front;
    if (has(GFX_STATE_STENCIL_OP)) {
      set_value(dst, GFX_STATE_STENCIL_OP, df.op.fail, sf.op.fail);
      set_value(dst, GFX_STATE_STENCIL_OP, df.op.pass, sf.op.pass);
      set_value(dst, GFX_STATE_STENCIL_OP, df.op.depth_fail, sf.op.depth_fail);
      set_value(dst, GFX_STATE_STENCIL_OP, df.op.compare, sf.op.compare);
    }
    if (has(GFX_STATE_STENCIL_COMPARE_MASK)) set_value(dst, GFX_STATE_STENCIL_COMPARE_MASK, df.compare_mask, sf.compare_mask);
    if (has(GFX_STATE_STENCIL_WRITE_MASK)) set_value(dst, GFX_STATE_STENCIL_WRITE_MASK, df.write_mask, sf.write_mask);
    if (has(GFX_STATE_STENCIL_REFERENCE)) set_value(dst, GFX_STATE_STENCIL_REFERENCE, df.reference, sf.reference);
  }
  CP(GFX_STATE_LOGIC_OP_ENABLE, color_blend.logic_op_enable);
  CP(GFX_STATE_LOGIC_OP, color_blend.logic_op);
  CP(GFX_STATE_BLEND_ATTACHMENT_COUNT, color_blend.attachment_count);
  CP(GFX_STATE_COLOR_WRITE_ENABLES, color_blend.color_write_enables);
  // The source's own count limits the per-attachment copies, both here and for the advanced blend
  // state below. Attachments past it keep their values in the destination.
  const uint32_t natt = std::min<uint32_t>(src->color_blend.attachment_count, VK_MAX_COLOR_ATTACHMENTS_ZUNA);
  for (uint32_t a = 0; a < natt; a++) {
    auto &d = dst->color_blend.attachments[a];
    const auto &s = src->color_blend.attachments[a];
    // The attachment's fields belong to different states, so each group is guarded separately: a
    // pipeline with static equations but dynamic enables overwrites just the equations.
    if (has(GFX_STATE_BLEND_ENABLES)) set_value(dst, GFX_STATE_BLEND_ENABLES, d.blend_enable, s.blend_enable);
    if (has(GFX_STATE_BLEND_EQUATIONS)) {
      const uint32_t e = GFX_STATE_BLEND_EQUATIONS;
      set_value(dst, e, d.src_color_blend_factor, s.src_color_blend_factor);
      set_value(dst, e, d.dst_color_blend_factor, s.dst_color_blend_factor);
      set_value(dst, e, d.src_alpha_blend_factor, s.src_alpha_blend_factor);
      set_value(dst, e, d.dst_alpha_blend_factor, s.dst_alpha_blend_factor);
      set_value(dst, e, d.color_blend_op, s.color_blend_op);
      set_value(dst, e, d.alpha_blend_op, s.alpha_blend_op);
    }
    if (has(GFX_STATE_COLOR_WRITE_MASKS)) set_value(dst, GFX_STATE_COLOR_WRITE_MASKS, d.write_mask, s.write_mask);
  }
  // All four constants are compared and copied together as 16 bytes.
  if (has(GFX_STATE_BLEND_CONSTANTS))
    set_block(dst, GFX_STATE_BLEND_CONSTANTS, dst->color_blend.blend_constants, src->color_blend.blend_constants,
              sizeof(src->color_blend.blend_constants));
  CP(GFX_STATE_RP_ATTACHMENTS, render_pass.attachments);
  CP(GFX_STATE_FEEDBACK_LOOP_ENABLE, feedback_loops);
  // The whole map is one block, so remapping a single attachment copies and marks all of it.
  if (has(GFX_STATE_COLOR_ATTACHMENT_MAP))
    set_block(dst, GFX_STATE_COLOR_ATTACHMENT_MAP, &dst->color_attachment_map, &src->color_attachment_map,
              sizeof(src->color_attachment_map));
  if (has(GFX_STATE_INPUT_ATTACHMENT_MAP)) {
    const uint32_t s = GFX_STATE_INPUT_ATTACHMENT_MAP;
    set_block(dst, s, dst->input_attachment_map.color_map, src->input_attachment_map.color_map,
              sizeof(src->input_attachment_map.color_map));
    set_value(dst, s, dst->input_attachment_map.color_attachment_count,
              src->input_attachment_map.color_attachment_count);
    set_value(dst, s, dst->input_attachment_map.depth_att, src->input_attachment_map.depth_att);
    set_value(dst, s, dst->input_attachment_map.stencil_att, src->input_attachment_map.stencil_att);
  }
  // A separate pass over the same attachments, bounded by the same count. The two blend-op fields
  // are shared with the blend equations; the premultiplication, overlap and clamp fields belong to
  // this state alone.
  if (has(GFX_STATE_BLEND_ADVANCED)) {
    const uint32_t e = GFX_STATE_BLEND_ADVANCED;
    for (uint32_t a = 0; a < natt; a++) {
      auto &d = dst->color_blend.attachments[a];
      const auto &s = src->color_blend.attachments[a];
      set_value(dst, e, d.color_blend_op, s.color_blend_op);
      set_value(dst, e, d.alpha_blend_op, s.alpha_blend_op);
      set_value(dst, e, d.src_premultiplied, s.src_premultiplied);
      set_value(dst, e, d.dst_premultiplied, s.dst_premultiplied);
      set_value(dst, e, d.blend_overlap, s.blend_overlap);
      set_value(dst, e, d.clamp_results, s.clamp_results);
    }
  }
#undef CP
  // Has no state bit, so it is merged whatever the source has set. Copying can only add to it; it
  // drops back when the destination is cleared or initialised.
  dst->raster_order_access |= src->raster_order_access;
  for (int i = 0; i < GFX_STATE_WORDS; i++) {
    // Catches states that are new to the destination but for which no field was copied, such as
    // blend enables with an attachment count of zero. If before is 0b0001 and the source sets
    // 0b0011, bit 1 becomes dirty here, while bit 0 is dirty only if a compare above found a
    // difference or it was so already.
    dst->dirty_bits.w[i] |= src->set_bits.w[i] & ~before.w[i];
    // The sets are united, never replaced, so states set by earlier commands stay set after a
    // bind.
    dst->set_bits.w[i] |= src->set_bits.w[i];
  }
}

// Applies a prepared state, such as one filled from a pipeline, to the command buffer. Binding the
// same one twice in a row marks nothing the second time.
void vk_cmd_set_dynamic_graphics_state(vk_command_buffer *cmd, const vk_dynamic_graphics_state *state) {
  vk_dynamic_graphics_state_copy(&cmd->dynamic_state, state);
}

extern "C" {

// Replaces the whole vertex-input description. It feeds three states: the full description, which
// needs attached storage, and the strides and the mask of valid bindings, which are kept in the
// dynamic state itself and are updated even without that storage.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetVertexInputEXT(
    VkCommandBuffer commandBuffer, uint32_t vertexBindingDescriptionCount,
    const VkVertexInputBindingDescription2EXT *pVertexBindingDescriptions, uint32_t vertexAttributeDescriptionCount,
    const VkVertexInputAttributeDescription2EXT *pVertexAttributeDescriptions) {
  auto *dyn = dyn_of(commandBuffer);
  vk_vertex_input_state *vi = dyn->vertex_input;
  uint32_t bindings_valid = 0;
  for (uint32_t i = 0; i < vertexBindingDescriptionCount; i++) {
    const auto &d = pVertexBindingDescriptions[i];
    // The masks are built from nothing on each call, so bindings and attributes not named in this
    // call become invalid. Bindings 0 and 3 give 0b1001. The shift requires binding numbers below
    // 32.
    bindings_valid |= 1u << d.binding;
    if (vi) {
      vi->bindings[d.binding].stride = uint16_t(d.stride);
      vi->bindings[d.binding].input_rate = uint16_t(d.inputRate);
      vi->bindings[d.binding].divisor = d.divisor;
    }
    // The stride is also kept outside the full description, where
    // vk_cmd_set_vertex_binding_strides can change it later without touching the rest.
    dyn->vertex_binding_strides[d.binding] = uint16_t(d.stride);
  }
  uint32_t attributes_valid = 0;
  for (uint32_t i = 0; i < vertexAttributeDescriptionCount; i++) {
    const auto &a = pVertexAttributeDescriptions[i];
    attributes_valid |= 1u << a.location;
    // Attributes are stored by shader location, not by their position in the array, so the order
    // in which the application lists them does not matter.
    if (vi) vi->attributes[a.location] = {a.binding, uint32_t(a.format), a.offset};
  }
  if (vi) {
    // The masks are written last, once every slot they name has been filled.
    vi->bindings_valid = bindings_valid;
    vi->attributes_valid = attributes_valid;
  }
  // The full description is not compared: a new one always counts as changed.
  mark(dyn, GFX_STATE_VERTEX_INPUT);
  // The strides were overwritten above without a compare, so whether they changed is no longer
  // known and they are marked in any case. Only the mask, still untouched at this point, can go
  // through set_value.
  mark(dyn, GFX_STATE_VERTEX_BINDING_STRIDES);
  set_value(dyn, GFX_STATE_VERTEX_BINDINGS_VALID, dyn->vertex_bindings_valid, bindings_valid);
}

} // extern "C"

// Updates a range of strides and leaves the other bindings alone. Bindings past the end of the
// array are ignored.
void vk_cmd_set_vertex_binding_strides(vk_command_buffer *cmd, uint32_t first_binding, uint32_t binding_count,
                                       const VkDeviceSize *strides) {
  auto *dyn = &cmd->dynamic_state;
  for (uint32_t i = 0; i < binding_count && first_binding + i < VK_MAX_VERTEX_BINDINGS_ZUNA; i++) {
    uint16_t &f = dyn->vertex_binding_strides[first_binding + i];
    // Written out instead of using set_value because the stored stride has 16 bits and the new one
    // 64: the compare is done at the full width, before narrowing. Once the first stride has
    // marked the state, the remaining ones are stored only if they differ.
    if (!is_set(dyn, GFX_STATE_VERTEX_BINDING_STRIDES) || uint64_t(f) != strides[i]) {
      f = uint16_t(strides[i]);
      mark(dyn, GFX_STATE_VERTEX_BINDING_STRIDES);
    }
  }
}

// Derives the restart index from the index type as the value with all bits set: 0xff for 8-bit
// indices, 0xffffffff for 32-bit ones and 0xffff for everything else. It writes the same field as
// vk_common_CmdSetPrimitiveRestartIndexEXT, so the later of the two calls decides.
void vk_cmd_set_index_buffer_type(vk_command_buffer *cmd, VkIndexType type) {
  uint32_t index = type == VK_INDEX_TYPE_UINT8 ? 0xffu : type == VK_INDEX_TYPE_UINT32 ? 0xffffffffu : 0xffffu;
  set_value(&cmd->dynamic_state, GFX_STATE_PRIMITIVE_RESTART_INDEX, cmd->dynamic_state.input_assembly.primitive_restart_index,
            index);
}

// The count bounds which blend attachments vk_dynamic_graphics_state_copy takes when this state is
// the source. Changing it does not alter the attachments' own values.
void vk_cmd_set_cb_attachment_count(vk_command_buffer *cmd, uint32_t attachment_count) {
  set_value(&cmd->dynamic_state, GFX_STATE_BLEND_ATTACHMENT_COUNT, cmd->dynamic_state.color_blend.attachment_count,
            attachment_count);
}

// Takes a mask of attachments, the same field that vk_dynamic_graphics_state_fill takes from the
// pipeline's render-pass state, so a bind and this call replace each other's value.
void vk_cmd_set_rp_attachments(vk_command_buffer *cmd, uint32_t attachments) {
  set_value(&cmd->dynamic_state, GFX_STATE_RP_ATTACHMENTS, cmd->dynamic_state.render_pass.attachments, attachments);
}

// Maps each colour attachment to the fragment output location that writes it. Entries from the
// given count upwards keep their earlier mapping.
void vk_cmd_set_rendering_attachment_locations(vk_command_buffer *cmd, const VkRenderingAttachmentLocationInfo *info) {
  auto *dyn = &cmd->dynamic_state;
  for (uint32_t i = 0; i < info->colorAttachmentCount && i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++) {
    // Without an array the mapping is the identity, the same as the default.
    uint32_t loc = info->pColorAttachmentLocations ? info->pColorAttachmentLocations[i] : i;
    // The map holds bytes, so the 32-bit unused marker is turned into 0xff explicitly before it is
    // compared and stored.
    set_value(dyn, GFX_STATE_COLOR_ATTACHMENT_MAP, dyn->color_attachment_map.color_map[i],
              loc == VK_ATTACHMENT_UNUSED ? 0xffu : loc);
  }
}

// Setters of single values.
#define SETTER1(Name, T, state, field)                                                 \
  VKAPI_ATTR void VKAPI_CALL vk_common_CmdSet##Name(VkCommandBuffer commandBuffer, T v) { \
    auto *dyn = dyn_of(commandBuffer);                                                 \
    set_value(dyn, state, dyn->field, v);                                              \
  }

extern "C" {

// Each line defines one entry point for a state with a single field, and the argument is converted
// to the field's type inside set_value. A command repeated with the same value therefore leaves
// the dirty bits alone. A new line must name the same state bit here as in
// vk_dynamic_graphics_state_copy, or a change made by a bind and one made by a command would mark
// different states.
SETTER1(PrimitiveTopology, VkPrimitiveTopology, GFX_STATE_PRIMITIVE_TOPOLOGY, input_assembly.primitive_topology)
SETTER1(PrimitiveRestartEnable, VkBool32, GFX_STATE_PRIMITIVE_RESTART_ENABLE, input_assembly.primitive_restart_enable)
SETTER1(PrimitiveRestartIndexEXT, uint32_t, GFX_STATE_PRIMITIVE_RESTART_INDEX, input_assembly.primitive_restart_index)
SETTER1(PatchControlPointsEXT, uint32_t, GFX_STATE_PATCH_CONTROL_POINTS, tessellation.patch_control_points)
SETTER1(TessellationDomainOriginEXT, VkTessellationDomainOrigin, GFX_STATE_TESS_DOMAIN_ORIGIN,
        tessellation.domain_origin)
SETTER1(DepthClipNegativeOneToOneEXT, VkBool32, GFX_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE,
        viewport.depth_clip_negative_one_to_one)
SETTER1(DiscardRectangleEnableEXT, VkBool32, GFX_STATE_DISCARD_RECTANGLE_ENABLE, discard.enable)
SETTER1(DiscardRectangleModeEXT, VkDiscardRectangleModeEXT, GFX_STATE_DISCARD_RECTANGLE_MODE, discard.mode)
SETTER1(RasterizerDiscardEnable, VkBool32, GFX_STATE_RASTERIZER_DISCARD_ENABLE,
        rasterization.rasterizer_discard_enable)
SETTER1(DepthClampEnableEXT, VkBool32, GFX_STATE_DEPTH_CLAMP_ENABLE, rasterization.depth_clamp_enable)
SETTER1(PolygonModeEXT, VkPolygonMode, GFX_STATE_POLYGON_MODE, rasterization.polygon_mode)
SETTER1(CullMode, VkCullModeFlags, GFX_STATE_CULL_MODE, rasterization.cull_mode)
SETTER1(FrontFace, VkFrontFace, GFX_STATE_FRONT_FACE, rasterization.front_face)
SETTER1(ConservativeRasterizationModeEXT, VkConservativeRasterizationModeEXT, GFX_STATE_CONSERVATIVE_MODE,
        rasterization.conservative_mode)
SETTER1(ExtraPrimitiveOverestimationSizeEXT, float, GFX_STATE_EXTRA_OVERESTIMATION_SIZE,
        rasterization.extra_primitive_overestimation_size)
SETTER1(ProvokingVertexModeEXT, VkProvokingVertexModeEXT, GFX_STATE_PROVOKING_VERTEX, rasterization.provoking_vertex)
SETTER1(RasterizationStreamEXT, uint32_t, GFX_STATE_RASTERIZATION_STREAM, rasterization.rasterization_stream)
SETTER1(DepthBiasEnable, VkBool32, GFX_STATE_DEPTH_BIAS_ENABLE, rasterization.depth_bias.enable)
SETTER1(LineWidth, float, GFX_STATE_LINE_WIDTH, rasterization.line.width)
SETTER1(LineRasterizationModeEXT, VkLineRasterizationModeEXT, GFX_STATE_LINE_MODE, rasterization.line.mode)
SETTER1(LineStippleEnableEXT, VkBool32, GFX_STATE_LINE_STIPPLE_ENABLE, rasterization.line.stipple.enable)
SETTER1(RasterizationSamplesEXT, VkSampleCountFlagBits, GFX_STATE_RASTERIZATION_SAMPLES,
        multisample.rasterization_samples)
SETTER1(AlphaToCoverageEnableEXT, VkBool32, GFX_STATE_ALPHA_TO_COVERAGE_ENABLE, multisample.alpha_to_coverage_enable)
SETTER1(AlphaToOneEnableEXT, VkBool32, GFX_STATE_ALPHA_TO_ONE_ENABLE, multisample.alpha_to_one_enable)
SETTER1(SampleLocationsEnableEXT, VkBool32, GFX_STATE_SAMPLE_LOCATIONS_ENABLE, multisample.sample_locations_enable)
SETTER1(DepthTestEnable, VkBool32, GFX_STATE_DEPTH_TEST_ENABLE, depth_stencil.depth.test_enable)
SETTER1(DepthWriteEnable, VkBool32, GFX_STATE_DEPTH_WRITE_ENABLE, depth_stencil.depth.write_enable)
SETTER1(DepthCompareOp, VkCompareOp, GFX_STATE_DEPTH_COMPARE_OP, depth_stencil.depth.compare_op)
SETTER1(DepthBoundsTestEnable, VkBool32, GFX_STATE_DEPTH_BOUNDS_TEST_ENABLE, depth_stencil.depth.bounds_test.enable)
SETTER1(StencilTestEnable, VkBool32, GFX_STATE_STENCIL_TEST_ENABLE, depth_stencil.stencil.test_enable)
SETTER1(LogicOpEnableEXT, VkBool32, GFX_STATE_LOGIC_OP_ENABLE, color_blend.logic_op_enable)
SETTER1(LogicOpEXT, VkLogicOp, GFX_STATE_LOGIC_OP, color_blend.logic_op)
SETTER1(AttachmentFeedbackLoopEnableEXT, VkImageAspectFlags, GFX_STATE_FEEDBACK_LOOP_ENABLE, feedback_loops)
#undef SETTER1

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetDepthClipEnableEXT(VkCommandBuffer commandBuffer, VkBool32 enable) {
  // Not made with the macro because the field holds an enum of its own rather than a boolean, so
  // the argument is translated first.
  auto *dyn = dyn_of(commandBuffer);
  set_value(dyn, GFX_STATE_DEPTH_CLIP_ENABLE, dyn->rasterization.depth_clip_enable,
            enable ? VK_DEPTH_CLIP_ENABLE_TRUE : VK_DEPTH_CLIP_ENABLE_FALSE);
}

// Stores a range of viewports. One state bit covers the whole array, so changing a single viewport
// marks them all, but slots outside the range keep their values.
static void set_viewports(vk_dynamic_graphics_state *dyn, uint32_t first, uint32_t count, const VkViewport *v) {
  // This has to come before the subtraction below, which would wrap around for a first index past
  // the limit.
  if (first >= VK_MAX_VIEWPORTS_ZUNA) return;
  // Cuts the range at the end of the array: with two slots left from first, a count of five stores
  // two.
  count = std::min(count, VK_MAX_VIEWPORTS_ZUNA - first);
  // One viewport, the usual call, as a compare and copy of fixed size.
  if (count == 1)
    set_block(dyn, GFX_STATE_VIEWPORTS, &dyn->viewport.viewports[first], v, sizeof(*v));
  else
    set_block(dyn, GFX_STATE_VIEWPORTS, &dyn->viewport.viewports[first], v, count * sizeof(*v));
}

// Works like set_viewports, with the same limit, since each viewport has its scissor.
static void set_scissors(vk_dynamic_graphics_state *dyn, uint32_t first, uint32_t count, const VkRect2D *s) {
  if (first >= VK_MAX_VIEWPORTS_ZUNA) return;
  count = std::min(count, VK_MAX_VIEWPORTS_ZUNA - first);
  // As for a single viewport, the constant size lets the compiler expand the 16-byte compare and
  // copy in place.
  if (count == 1)
    set_block(dyn, GFX_STATE_SCISSORS, &dyn->viewport.scissors[first], s, sizeof(*s));
  else
    set_block(dyn, GFX_STATE_SCISSORS, &dyn->viewport.scissors[first], s, count * sizeof(*s));
}

// Changes values only; the number of viewports in use stays as the pipeline or
// vk_common_CmdSetViewportWithCount left it.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetViewport(VkCommandBuffer commandBuffer, uint32_t firstViewport,
                                                    uint32_t viewportCount, const VkViewport *pViewports) {
  set_viewports(dyn_of(commandBuffer), firstViewport, viewportCount, pViewports);
}

// Count and values are separate states. Going from one viewport to two whose second already holds
// the same bytes marks only the count.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetViewportWithCount(VkCommandBuffer commandBuffer, uint32_t viewportCount,
                                                             const VkViewport *pViewports) {
  auto *dyn = dyn_of(commandBuffer);
  set_value(dyn, GFX_STATE_VIEWPORT_COUNT, dyn->viewport.viewport_count, viewportCount);
  set_viewports(dyn, 0, viewportCount, pViewports);
}

// The scissor count is not affected, just as with vk_common_CmdSetViewport.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetScissor(VkCommandBuffer commandBuffer, uint32_t firstScissor,
                                                   uint32_t scissorCount, const VkRect2D *pScissors) {
  set_scissors(dyn_of(commandBuffer), firstScissor, scissorCount, pScissors);
}

// Sets the scissor count and then the scissors from index 0, each marked on its own change.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetScissorWithCount(VkCommandBuffer commandBuffer, uint32_t scissorCount,
                                                            const VkRect2D *pScissors) {
  auto *dyn = dyn_of(commandBuffer);
  set_value(dyn, GFX_STATE_SCISSOR_COUNT, dyn->viewport.scissor_count, scissorCount);
  set_scissors(dyn, 0, scissorCount, pScissors);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetDepthClampRangeEXT(VkCommandBuffer commandBuffer,
                                                              VkDepthClampModeEXT depthClampMode,
                                                              const VkDepthClampRangeEXT *pDepthClampRange) {
  auto *dyn = dyn_of(commandBuffer);
  // The mode is reduced to 0 or 1, where 1 stands for any mode other than the zero one.
  set_value(dyn, GFX_STATE_DEPTH_CLAMP_RANGE, dyn->viewport.depth_clamp_mode, depthClampMode ? 1u : 0u);
  // The range matters only in the user-defined mode. In the other mode the old limits stay stored,
  // so going back to the same user-defined range changes nothing but the mode field.
  if (depthClampMode == VK_DEPTH_CLAMP_MODE_USER_DEFINED_RANGE_EXT && pDepthClampRange) {
    set_value(dyn, GFX_STATE_DEPTH_CLAMP_RANGE, dyn->viewport.depth_clamp_range.minDepthClamp,
              pDepthClampRange->minDepthClamp);
    set_value(dyn, GFX_STATE_DEPTH_CLAMP_RANGE, dyn->viewport.depth_clamp_range.maxDepthClamp,
              pDepthClampRange->maxDepthClamp);
  }
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetDiscardRectangleEXT(VkCommandBuffer commandBuffer,
                                                               uint32_t firstDiscardRectangle,
                                                               uint32_t discardRectangleCount,
                                                               const VkRect2D *pDiscardRectangles) {
  auto *dyn = dyn_of(commandBuffer);
  // A range starting past the last rectangle is ignored as a whole, and the state is not marked.
  // The check also keeps the subtraction in the next line from wrapping around.
  if (firstDiscardRectangle >= VK_MAX_DISCARD_RECTANGLES_ZUNA) return;
  uint32_t count = std::min(discardRectangleCount, VK_MAX_DISCARD_RECTANGLES_ZUNA - firstDiscardRectangle);
  set_value(dyn, GFX_STATE_DISCARD_RECTANGLES, dyn->discard.rectangle_count, discardRectangleCount);
  set_block(dyn, GFX_STATE_DISCARD_RECTANGLES, &dyn->discard.rectangles[firstDiscardRectangle], pDiscardRectangles,
            count * sizeof(VkRect2D));
}

// Turns the older command into the newer one. It goes through the dispatch table instead of
// calling the common function directly, so a driver that supplies its own CmdSetDepthBias2EXT
// handles both commands with one implementation.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetDepthBias(VkCommandBuffer commandBuffer, float depthBiasConstantFactor,
                                                     float depthBiasClamp, float depthBiasSlopeFactor) {
  vk_command_buffer *cmd = vk_command_buffer_from_handle(commandBuffer);
  // With a null pNext there is no representation structure, so the callee falls back to
  // representation 0 and a false exact flag.
  VkDepthBiasInfoEXT info = {VK_STRUCTURE_TYPE_DEPTH_BIAS_INFO_EXT, nullptr, depthBiasConstantFactor, depthBiasClamp,
                             depthBiasSlopeFactor};
  cmd->base.device->dispatch_table.CmdSetDepthBias2EXT(commandBuffer, &info);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetDepthBias2EXT(VkCommandBuffer commandBuffer,
                                                         const VkDepthBiasInfoEXT *pDepthBiasInfo) {
  auto *dyn = dyn_of(commandBuffer);
  const uint32_t s = GFX_STATE_DEPTH_BIAS_FACTORS;
  set_value(dyn, s, dyn->rasterization.depth_bias.constant_factor, pDepthBiasInfo->depthBiasConstantFactor);
  set_value(dyn, s, dyn->rasterization.depth_bias.clamp, pDepthBiasInfo->depthBiasClamp);
  set_value(dyn, s, dyn->rasterization.depth_bias.slope_factor, pDepthBiasInfo->depthBiasSlopeFactor);
  auto *rep = static_cast<const VkDepthBiasRepresentationInfoEXT *>(
      vk_find_struct_const(pDepthBiasInfo->pNext, VK_STRUCTURE_TYPE_DEPTH_BIAS_REPRESENTATION_INFO_EXT));
  // A missing structure writes the defaults instead of keeping the old values, so a representation
  // chosen by an earlier call does not linger.
  set_value(dyn, s, dyn->rasterization.depth_bias.representation, rep ? uint32_t(rep->depthBiasRepresentation) : 0u);
  set_value(dyn, s, dyn->rasterization.depth_bias.exact, rep ? bool(rep->depthBiasExact) : false);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetLineStippleKHR(VkCommandBuffer commandBuffer, uint32_t lineStippleFactor,
                                                          uint16_t lineStipplePattern) {
  auto *dyn = dyn_of(commandBuffer);
  // Factor and pattern are one state, so a change of either marks both. Whether stippling is on is
  // a separate state with its own setter.
  set_value(dyn, GFX_STATE_LINE_STIPPLE, dyn->rasterization.line.stipple.factor, lineStippleFactor);
  set_value(dyn, GFX_STATE_LINE_STIPPLE, dyn->rasterization.line.stipple.pattern, lineStipplePattern);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetFragmentShadingRateKHR(VkCommandBuffer commandBuffer,
                                                                  const VkExtent2D *pFragmentSize,
                                                                  const VkFragmentShadingRateCombinerOpKHR combinerOps[2]) {
  auto *dyn = dyn_of(commandBuffer);
  const uint32_t s = GFX_STATE_FRAGMENT_SHADING_RATE;
  // Width, height and the two combiner operations share one state. The default size is 1 by 1, but
  // even setting exactly that counts as a change the first time.
  set_value(dyn, s, dyn->shading_rate.fragment_size.width, pFragmentSize->width);
  set_value(dyn, s, dyn->shading_rate.fragment_size.height, pFragmentSize->height);
  set_value(dyn, s, dyn->shading_rate.combiner_ops[0], uint32_t(combinerOps[0]));
  set_value(dyn, s, dyn->shading_rate.combiner_ops[1], uint32_t(combinerOps[1]));
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetSampleMaskEXT(VkCommandBuffer commandBuffer, VkSampleCountFlagBits samples,
                                                         const VkSampleMask *pSampleMask) {
  (void)samples;
  auto *dyn = dyn_of(commandBuffer);
  // The field has 16 bits, one for each of up to 16 samples, so only the low half of the first
  // mask word is kept. A null mask enables every sample, hence 0xffff.
  set_value(dyn, GFX_STATE_SAMPLE_MASK, dyn->multisample.sample_mask, pSampleMask ? uint16_t(*pSampleMask) : 0xffff);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetSampleLocationsEXT(VkCommandBuffer commandBuffer,
                                                              const VkSampleLocationsInfoEXT *info) {
  auto *dyn = dyn_of(commandBuffer);
  vk_sample_locations_state *sl = dyn->multisample.sample_locations;
  // Without attached storage there is nowhere to keep the locations, so the call is dropped and
  // the state stays unmarked.
  if (!sl) return;
  const uint32_t s = GFX_STATE_SAMPLE_LOCATIONS;
  set_value(dyn, s, sl->per_pixel, uint32_t(info->sampleLocationsPerPixel));
  set_value(dyn, s, sl->grid_size.width, info->sampleLocationGridSize.width);
  set_value(dyn, s, sl->grid_size.height, info->sampleLocationGridSize.height);
  // The application's count is limited to the size of the array. Size, grid and locations belong
  // to one state, so a new grid alone also marks the locations.
  uint32_t n = std::min<uint32_t>(info->sampleLocationsCount, VK_MAX_SAMPLE_LOCATIONS_ZUNA);
  set_block(dyn, s, sl->locations, info->pSampleLocations, n * sizeof(VkSampleLocationEXT));
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetDepthBounds(VkCommandBuffer commandBuffer, float minDepthBounds,
                                                       float maxDepthBounds) {
  auto *dyn = dyn_of(commandBuffer);
  // Minimum and maximum are two fields of one state. The default maximum is 1.0, so the default
  // range spans 0 to 1.
  set_value(dyn, GFX_STATE_DEPTH_BOUNDS, dyn->depth_stencil.depth.bounds_test.min, minDepthBounds);
  set_value(dyn, GFX_STATE_DEPTH_BOUNDS, dyn->depth_stencil.depth.bounds_test.max, maxDepthBounds);
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetStencilOp(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask,
                                                     VkStencilOp failOp, VkStencilOp passOp, VkStencilOp depthFailOp,
                                                     VkCompareOp compareOp) {
  auto *dyn = dyn_of(commandBuffer);
  for (int face = 0; face < 2; face++) {
    // Bit 0 of the mask is the front face and bit 1 the back, matching the loop index. A mask of 2
    // skips face 0 and changes the back only; a mask of 3 changes both.
    if (!(faceMask & (1u << face))) continue;
    auto &f = face ? dyn->depth_stencil.stencil.back : dyn->depth_stencil.stencil.front;
    set_value(dyn, GFX_STATE_STENCIL_OP, f.op.fail, failOp);
    set_value(dyn, GFX_STATE_STENCIL_OP, f.op.pass, passOp);
    set_value(dyn, GFX_STATE_STENCIL_OP, f.op.depth_fail, depthFailOp);
    set_value(dyn, GFX_STATE_STENCIL_OP, f.op.compare, compareOp);
  }
}

// Generates the three commands that set one byte for the chosen faces. The value is narrowed to
// eight bits before the compare, so a mask of 0xffffffff is stored as 0xff and equals the default.
// The two faces share one state bit.
#define STENCIL_SETTER(Name, state, field)                                                                 \
  VKAPI_ATTR void VKAPI_CALL vk_common_CmdSet##Name(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask, \
                                                    uint32_t value) {                                     \
    auto *dyn = dyn_of(commandBuffer);                                                                     \
    if (faceMask & VK_STENCIL_FACE_FRONT_BIT)                                                              \
      set_value(dyn, state, dyn->depth_stencil.stencil.front.field, uint8_t(value));                       \
    if (faceMask & VK_STENCIL_FACE_BACK_BIT)                                                               \
      set_value(dyn, state, dyn->depth_stencil.stencil.back.field, uint8_t(value));                        \
  }
// The compare and write masks start at 0xff and the reference at 0, so they differ in what a draw
// sees if the command is never called.
STENCIL_SETTER(StencilCompareMask, GFX_STATE_STENCIL_COMPARE_MASK, compare_mask)
STENCIL_SETTER(StencilWriteMask, GFX_STATE_STENCIL_WRITE_MASK, write_mask)
STENCIL_SETTER(StencilReference, GFX_STATE_STENCIL_REFERENCE, reference)
#undef STENCIL_SETTER

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetColorWriteEnableEXT(VkCommandBuffer commandBuffer, uint32_t attachmentCount,
                                                               const VkBool32 *pColorWriteEnables) {
  // Packs the booleans into a mask with attachment i at bit i: the values true, false, true give
  // 0b101. Attachments past the given count end up disabled, since the mask is built from zero
  // instead of being merged with the old one.
  auto *dyn = dyn_of(commandBuffer);
  uint32_t enables = 0;
  // The limit of 32 keeps the shift within the width of the mask. The field keeps the low eight
  // bits.
  for (uint32_t i = 0; i < attachmentCount && i < 32; i++)
    if (pColorWriteEnables[i]) enables |= 1u << i;
  set_value(dyn, GFX_STATE_COLOR_WRITE_ENABLES, dyn->color_blend.color_write_enables, uint8_t(enables));
}

// Returns how many attachments of the range fit in the array. Starting at the last slot with a
// count of three gives 1, and starting at or past the limit gives 0, which makes the loops of its
// callers do nothing. Testing first before subtracting avoids a wrap-around.
static uint32_t attachment_span(uint32_t first, uint32_t count) {
  return first >= VK_MAX_COLOR_ATTACHMENTS_ZUNA ? 0 : std::min(count, VK_MAX_COLOR_ATTACHMENTS_ZUNA - first);
}

// The input array is indexed from zero, the state from firstAttachment. Attachments outside the
// range keep their enables.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetColorBlendEnableEXT(VkCommandBuffer commandBuffer, uint32_t firstAttachment,
                                                               uint32_t attachmentCount,
                                                               const VkBool32 *pColorBlendEnables) {
  auto *dyn = dyn_of(commandBuffer);
  for (uint32_t i = 0; i < attachment_span(firstAttachment, attachmentCount); i++)
    set_value(dyn, GFX_STATE_BLEND_ENABLES, dyn->color_blend.attachments[firstAttachment + i].blend_enable,
              bool(pColorBlendEnables[i]));
}

// Fills the six equation fields of each attachment in the range. All attachments share one state
// bit, so a change to one of them marks the equations of all.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetColorBlendEquationEXT(
    VkCommandBuffer commandBuffer, uint32_t firstAttachment, uint32_t attachmentCount,
    const VkColorBlendEquationEXT *pColorBlendEquations) {
  auto *dyn = dyn_of(commandBuffer);
  const uint32_t s = GFX_STATE_BLEND_EQUATIONS;
  for (uint32_t i = 0; i < attachment_span(firstAttachment, attachmentCount); i++) {
    auto &a = dyn->color_blend.attachments[firstAttachment + i];
    const auto &e = pColorBlendEquations[i];
    set_value(dyn, s, a.src_color_blend_factor, e.srcColorBlendFactor);
    set_value(dyn, s, a.dst_color_blend_factor, e.dstColorBlendFactor);
    set_value(dyn, s, a.color_blend_op, e.colorBlendOp);
    set_value(dyn, s, a.src_alpha_blend_factor, e.srcAlphaBlendFactor);
    set_value(dyn, s, a.dst_alpha_blend_factor, e.dstAlphaBlendFactor);
    set_value(dyn, s, a.alpha_blend_op, e.alphaBlendOp);
  }
}

// The masks are stored in eight bits, which is enough for the four colour component flags. They
// are independent of the whole-attachment switches set by vk_common_CmdSetColorWriteEnableEXT.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetColorWriteMaskEXT(VkCommandBuffer commandBuffer, uint32_t firstAttachment,
                                                             uint32_t attachmentCount,
                                                             const VkColorComponentFlags *pColorWriteMasks) {
  auto *dyn = dyn_of(commandBuffer);
  for (uint32_t i = 0; i < attachment_span(firstAttachment, attachmentCount); i++)
    set_value(dyn, GFX_STATE_COLOR_WRITE_MASKS, dyn->color_blend.attachments[firstAttachment + i].write_mask,
              uint8_t(pColorWriteMasks[i]));
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetBlendConstants(VkCommandBuffer commandBuffer,
                                                          const float blendConstants[4]) {
  auto *dyn = dyn_of(commandBuffer);
  // Compared as raw bytes, so replacing a 0.0 by -0.0 counts as a change here, where a float going
  // through set_value would not.
  set_block(dyn, GFX_STATE_BLEND_CONSTANTS, dyn->color_blend.blend_constants, blendConstants,
            sizeof(dyn->color_blend.blend_constants));
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetColorBlendAdvancedEXT(VkCommandBuffer commandBuffer,
                                                                 uint32_t firstAttachment, uint32_t attachmentCount,
                                                                 const VkColorBlendAdvancedEXT *pColorBlendAdvanced) {
  auto *dyn = dyn_of(commandBuffer);
  const uint32_t s = GFX_STATE_BLEND_ADVANCED;
  for (uint32_t i = 0; i < attachment_span(firstAttachment, attachmentCount); i++) {
    auto &a = dyn->color_blend.attachments[firstAttachment + i];
    const auto &v = pColorBlendAdvanced[i];
    // An advanced operation covers colour and alpha together, so the one value goes to both
    // fields. These are the fields that the blend equations use too; whichever command comes last
    // determines the operations.
    set_value(dyn, s, a.color_blend_op, v.advancedBlendOp);
    set_value(dyn, s, a.alpha_blend_op, v.advancedBlendOp);
    set_value(dyn, s, a.src_premultiplied, bool(v.srcPremultiplied));
    set_value(dyn, s, a.dst_premultiplied, bool(v.dstPremultiplied));
    set_value(dyn, s, a.blend_overlap, v.blendOverlap);
    set_value(dyn, s, a.clamp_results, bool(v.clampResults));
  }
}

// Shares its work with vk_cmd_set_rendering_attachment_locations, which can also be called with a
// command buffer object instead of a handle.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetRenderingAttachmentLocationsKHR(
    VkCommandBuffer commandBuffer, const VkRenderingAttachmentLocationInfo *pLocationInfo) {
  vk_cmd_set_rendering_attachment_locations(vk_command_buffer_from_handle(commandBuffer), pLocationInfo);
}

// Records which input attachment index each colour, depth and stencil attachment is read through.
// The whole map is one state, and a colour entry past the given count keeps its earlier index.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetRenderingInputAttachmentIndicesKHR(
    VkCommandBuffer commandBuffer, const VkRenderingInputAttachmentIndexInfo *info) {
  auto *dyn = dyn_of(commandBuffer);
  auto &m = dyn->input_attachment_map;
  const uint32_t s = GFX_STATE_INPUT_ATTACHMENT_MAP;
  // Without an array the indices are the identity. Entries are narrowed to a byte, so
  // VK_ATTACHMENT_UNUSED, which has all bits set, becomes 0xff.
  for (uint32_t i = 0; i < info->colorAttachmentCount && i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++)
    set_value(dyn, s, m.color_map[i],
              info->pColorAttachmentInputIndices ? uint8_t(info->pColorAttachmentInputIndices[i]) : uint8_t(i));
  // A null pointer means that the attachment has no index, which is also the default, so an
  // earlier index is removed and not kept.
  set_value(dyn, s, m.depth_att,
            info->pDepthInputAttachmentIndex ? uint8_t(*info->pDepthInputAttachmentIndex) : VK_ATTACHMENT_NO_INDEX_ZUNA);
  set_value(dyn, s, m.stencil_att,
            info->pStencilInputAttachmentIndex ? uint8_t(*info->pStencilInputAttachmentIndex)
                                               : VK_ATTACHMENT_NO_INDEX_ZUNA);
}

// NV-only states this driver never exposes.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetViewportWScalingEnableNV(VkCommandBuffer, VkBool32) {}
// The bodies are empty, so these calls store no value and mark no state.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetCoverageReductionModeNV(VkCommandBuffer, VkCoverageReductionModeNV) {}
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetCoverageToColorEnableNV(VkCommandBuffer, VkBool32) {}
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetCoverageToColorLocationNV(VkCommandBuffer, uint32_t) {}
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetCoverageModulationModeNV(VkCommandBuffer, VkCoverageModulationModeNV) {}
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetCoverageModulationTableEnableNV(VkCommandBuffer, VkBool32) {}
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetCoverageModulationTableNV(VkCommandBuffer, uint32_t, const float *) {}
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetRepresentativeFragmentTestEnableNV(VkCommandBuffer, VkBool32) {}
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetShadingRateImageEnableNV(VkCommandBuffer, VkBool32) {}
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetViewportSwizzleNV(VkCommandBuffer, uint32_t, uint32_t,
                                                             const VkViewportSwizzleNV *) {}

} // extern "C"
