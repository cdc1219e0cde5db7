// Graphics pipeline state: which states a create info leaves dynamic, and
// the typed sub-states filled from the create info, its libraries and the
// render pass.
#include "vulkan/runtime/vk_graphics_state.h"

#include <algorithm>
#include <type_traits>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"

namespace {

// Assigns the inclusive run first to last of GFX_STATE_ values to one group bit. A group whose
// states do not form a single run gets several rows, as color blend does. A new state has to fall
// inside one of these runs, or get_dynamic_state_groups will not report it.
struct state_range {
  uint32_t group;
  uint32_t first, last;
};

// Every state belongs to exactly one group.
constexpr state_range group_ranges[] = {
    {VK_GFX_GROUP_VERTEX_INPUT, GFX_STATE_VERTEX_INPUT, GFX_STATE_VERTEX_BINDING_STRIDES},
    {VK_GFX_GROUP_INPUT_ASSEMBLY, GFX_STATE_PRIMITIVE_TOPOLOGY, GFX_STATE_PRIMITIVE_RESTART_INDEX},
    {VK_GFX_GROUP_TESSELLATION, GFX_STATE_PATCH_CONTROL_POINTS, GFX_STATE_TESS_DOMAIN_ORIGIN},
    {VK_GFX_GROUP_VIEWPORT, GFX_STATE_VIEWPORT_COUNT, GFX_STATE_DEPTH_CLAMP_RANGE},
    {VK_GFX_GROUP_DISCARD_RECTANGLES, GFX_STATE_DISCARD_RECTANGLES, GFX_STATE_DISCARD_RECTANGLE_ENABLE},
    {VK_GFX_GROUP_RASTERIZATION, GFX_STATE_RASTERIZER_DISCARD_ENABLE, GFX_STATE_LINE_STIPPLE},
    {VK_GFX_GROUP_FRAGMENT_SHADING_RATE, GFX_STATE_FRAGMENT_SHADING_RATE, GFX_STATE_FRAGMENT_SHADING_RATE},
    {VK_GFX_GROUP_MULTISAMPLE, GFX_STATE_RASTERIZATION_SAMPLES, GFX_STATE_SAMPLE_LOCATIONS},
    {VK_GFX_GROUP_DEPTH_STENCIL, GFX_STATE_DEPTH_TEST_ENABLE, GFX_STATE_STENCIL_REFERENCE},
    {VK_GFX_GROUP_COLOR_BLEND, GFX_STATE_LOGIC_OP_ENABLE, GFX_STATE_BLEND_CONSTANTS},
    {VK_GFX_GROUP_COLOR_BLEND, GFX_STATE_BLEND_ADVANCED, GFX_STATE_BLEND_ADVANCED},
    {VK_GFX_GROUP_INPUT_ATTACHMENT_MAP, GFX_STATE_INPUT_ATTACHMENT_MAP, GFX_STATE_INPUT_ATTACHMENT_MAP},
    {VK_GFX_GROUP_COLOR_ATTACHMENT_MAP, GFX_STATE_COLOR_ATTACHMENT_MAP, GFX_STATE_COLOR_ATTACHMENT_MAP},
    {VK_GFX_GROUP_RENDER_PASS, GFX_STATE_RP_ATTACHMENTS, GFX_STATE_FEEDBACK_LOOP_ENABLE},
    {VK_GFX_GROUP_MULTIVIEW, GFX_STATE_VIEW_MASK, GFX_STATE_VIEW_MASK},
};

// Links one Vulkan dynamic state to the one or two internal states it makes dynamic. count is
// needed because an unused entry of states is zero, which could otherwise be read as a state
// number.
struct dynamic_state_map {
  VkDynamicState dynamic;
  uint8_t states[2];
  uint8_t count;
};

// VK_DYNAMIC_STATE_VERTEX_INPUT_EXT covers three states and therefore takes two rows, so a lookup
// has to scan the whole table instead of stopping at its first match. The WITH_COUNT entries for
// viewports and scissors mark both the count and the array, while the plain entries mark the array
// alone and leave the count static.
constexpr dynamic_state_map dynamic_map[] = {
    {VK_DYNAMIC_STATE_VERTEX_INPUT_EXT, {GFX_STATE_VERTEX_INPUT, GFX_STATE_VERTEX_BINDINGS_VALID}, 2},
    {VK_DYNAMIC_STATE_VERTEX_INPUT_EXT, {GFX_STATE_VERTEX_BINDING_STRIDES}, 1},
    {VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE, {GFX_STATE_VERTEX_BINDING_STRIDES}, 1},
    {VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, {GFX_STATE_PRIMITIVE_TOPOLOGY}, 1},
    {VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE, {GFX_STATE_PRIMITIVE_RESTART_ENABLE}, 1},
    {VK_DYNAMIC_STATE_PATCH_CONTROL_POINTS_EXT, {GFX_STATE_PATCH_CONTROL_POINTS}, 1},
    {VK_DYNAMIC_STATE_TESSELLATION_DOMAIN_ORIGIN_EXT, {GFX_STATE_TESS_DOMAIN_ORIGIN}, 1},
    {VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT, {GFX_STATE_VIEWPORT_COUNT, GFX_STATE_VIEWPORTS}, 2},
    {VK_DYNAMIC_STATE_VIEWPORT, {GFX_STATE_VIEWPORTS}, 1},
    {VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT, {GFX_STATE_SCISSOR_COUNT, GFX_STATE_SCISSORS}, 2},
    {VK_DYNAMIC_STATE_SCISSOR, {GFX_STATE_SCISSORS}, 1},
    {VK_DYNAMIC_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE_EXT, {GFX_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE}, 1},
    {VK_DYNAMIC_STATE_DEPTH_CLAMP_RANGE_EXT, {GFX_STATE_DEPTH_CLAMP_RANGE}, 1},
    {VK_DYNAMIC_STATE_DISCARD_RECTANGLE_EXT, {GFX_STATE_DISCARD_RECTANGLES}, 1},
    {VK_DYNAMIC_STATE_DISCARD_RECTANGLE_MODE_EXT, {GFX_STATE_DISCARD_RECTANGLE_MODE}, 1},
    {VK_DYNAMIC_STATE_DISCARD_RECTANGLE_ENABLE_EXT, {GFX_STATE_DISCARD_RECTANGLE_ENABLE}, 1},
    {VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE, {GFX_STATE_RASTERIZER_DISCARD_ENABLE}, 1},
    {VK_DYNAMIC_STATE_DEPTH_CLAMP_ENABLE_EXT, {GFX_STATE_DEPTH_CLAMP_ENABLE}, 1},
    {VK_DYNAMIC_STATE_DEPTH_CLIP_ENABLE_EXT, {GFX_STATE_DEPTH_CLIP_ENABLE}, 1},
    {VK_DYNAMIC_STATE_POLYGON_MODE_EXT, {GFX_STATE_POLYGON_MODE}, 1},
    {VK_DYNAMIC_STATE_CULL_MODE, {GFX_STATE_CULL_MODE}, 1},
    {VK_DYNAMIC_STATE_FRONT_FACE, {GFX_STATE_FRONT_FACE}, 1},
    {VK_DYNAMIC_STATE_CONSERVATIVE_RASTERIZATION_MODE_EXT, {GFX_STATE_CONSERVATIVE_MODE}, 1},
    {VK_DYNAMIC_STATE_EXTRA_PRIMITIVE_OVERESTIMATION_SIZE_EXT, {GFX_STATE_EXTRA_OVERESTIMATION_SIZE}, 1},
    {VK_DYNAMIC_STATE_PROVOKING_VERTEX_MODE_EXT, {GFX_STATE_PROVOKING_VERTEX}, 1},
    {VK_DYNAMIC_STATE_RASTERIZATION_STREAM_EXT, {GFX_STATE_RASTERIZATION_STREAM}, 1},
    {VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE, {GFX_STATE_DEPTH_BIAS_ENABLE}, 1},
    {VK_DYNAMIC_STATE_DEPTH_BIAS, {GFX_STATE_DEPTH_BIAS_FACTORS}, 1},
    {VK_DYNAMIC_STATE_LINE_WIDTH, {GFX_STATE_LINE_WIDTH}, 1},
    {VK_DYNAMIC_STATE_LINE_RASTERIZATION_MODE_EXT, {GFX_STATE_LINE_MODE}, 1},
    {VK_DYNAMIC_STATE_LINE_STIPPLE_ENABLE_EXT, {GFX_STATE_LINE_STIPPLE_ENABLE}, 1},
    {VK_DYNAMIC_STATE_LINE_STIPPLE, {GFX_STATE_LINE_STIPPLE}, 1},
    {VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR, {GFX_STATE_FRAGMENT_SHADING_RATE}, 1},
    {VK_DYNAMIC_STATE_RASTERIZATION_SAMPLES_EXT, {GFX_STATE_RASTERIZATION_SAMPLES}, 1},
    {VK_DYNAMIC_STATE_SAMPLE_MASK_EXT, {GFX_STATE_SAMPLE_MASK}, 1},
    {VK_DYNAMIC_STATE_ALPHA_TO_COVERAGE_ENABLE_EXT, {GFX_STATE_ALPHA_TO_COVERAGE_ENABLE}, 1},
    {VK_DYNAMIC_STATE_ALPHA_TO_ONE_ENABLE_EXT, {GFX_STATE_ALPHA_TO_ONE_ENABLE}, 1},
    {VK_DYNAMIC_STATE_SAMPLE_LOCATIONS_ENABLE_EXT, {GFX_STATE_SAMPLE_LOCATIONS_ENABLE}, 1},
    {VK_DYNAMIC_STATE_SAMPLE_LOCATIONS_EXT, {GFX_STATE_SAMPLE_LOCATIONS}, 1},
    {VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE, {GFX_STATE_DEPTH_TEST_ENABLE}, 1},
    {VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE, {GFX_STATE_DEPTH_WRITE_ENABLE}, 1},
    {VK_DYNAMIC_STATE_DEPTH_COMPARE_OP, {GFX_STATE_DEPTH_COMPARE_OP}, 1},
    {VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE, {GFX_STATE_DEPTH_BOUNDS_TEST_ENABLE}, 1},
    {VK_DYNAMIC_STATE_DEPTH_BOUNDS, {GFX_STATE_DEPTH_BOUNDS}, 1},
    {VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE, {GFX_STATE_STENCIL_TEST_ENABLE}, 1},
    {VK_DYNAMIC_STATE_STENCIL_OP, {GFX_STATE_STENCIL_OP}, 1},
    {VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, {GFX_STATE_STENCIL_COMPARE_MASK}, 1},
    {VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, {GFX_STATE_STENCIL_WRITE_MASK}, 1},
    {VK_DYNAMIC_STATE_STENCIL_REFERENCE, {GFX_STATE_STENCIL_REFERENCE}, 1},
    {VK_DYNAMIC_STATE_LOGIC_OP_ENABLE_EXT, {GFX_STATE_LOGIC_OP_ENABLE}, 1},
    {VK_DYNAMIC_STATE_LOGIC_OP_EXT, {GFX_STATE_LOGIC_OP}, 1},
    {VK_DYNAMIC_STATE_COLOR_WRITE_ENABLE_EXT, {GFX_STATE_COLOR_WRITE_ENABLES}, 1},
    {VK_DYNAMIC_STATE_COLOR_BLEND_ENABLE_EXT, {GFX_STATE_BLEND_ENABLES}, 1},
    {VK_DYNAMIC_STATE_COLOR_BLEND_EQUATION_EXT, {GFX_STATE_BLEND_EQUATIONS}, 1},
    {VK_DYNAMIC_STATE_COLOR_WRITE_MASK_EXT, {GFX_STATE_COLOR_WRITE_MASKS}, 1},
    {VK_DYNAMIC_STATE_BLEND_CONSTANTS, {GFX_STATE_BLEND_CONSTANTS}, 1},
    {VK_DYNAMIC_STATE_ATTACHMENT_FEEDBACK_LOOP_ENABLE_EXT, {GFX_STATE_FEEDBACK_LOOP_ENABLE}, 1},
    {VK_DYNAMIC_STATE_COLOR_BLEND_ADVANCED_EXT, {GFX_STATE_BLEND_ADVANCED}, 1},
};

// True when every listed state is in dyn; an empty list gives true.
bool all_dynamic(const vk_gfx_state_set &dyn, std::initializer_list<uint32_t> states) {
  for (uint32_t s : states)
    if (!vk_gfx_test(dyn, s)) return false;
  return true;
}

// Expands the group to its full state set and checks word by word that this set is contained in
// dyn. One static state is enough to make it false, in which case the group's sub-state still has
// to be filled.
bool group_all_dynamic(const vk_gfx_state_set &dyn, uint32_t group) {
  vk_gfx_state_set g;
  get_dynamic_state_groups(&g, group);
  for (int i = 0; i < GFX_STATE_WORDS; i++)
    if ((g.w[i] & dyn.w[i]) != g.w[i]) return false;
  return true;
}

// Masks over the 64-bit pipeline create flags. RP_BIT40 lies above bit 31, so flag values have to
// stay uint64_t on their way through vk_graphics_pipeline_state_fill, where these masks decide
// which flags a pipeline part may contribute.
constexpr uint64_t LIBRARY_BIT = VK_PIPELINE_CREATE_2_LIBRARY_BIT_KHR;
constexpr uint64_t FSR_ATTACHMENT = 0x200000, FDM_ATTACHMENT = 0x400000;
constexpr uint64_t FEEDBACK_LOOPS = 0x6000000, RP_BIT40 = 0x10000000000ull;

// Sub-state layout of one allocated block.
struct block_layout {
  size_t size = 0, align = 1;
  // Reserves sz bytes at the next multiple of al and returns their offset. al must be a power of
  // two for the rounding mask to work. With size 10, sz 8 and al 8, the offset is (10 + 7) & ~7 =
  // 16 and size becomes 24. align ends up as the strictest alignment requested, which the whole
  // block then needs.
  size_t add(size_t sz, size_t al) {
    size = (size + al - 1) & ~(al - 1);
    size_t off = size;
    size += sz;
    align = std::max(align, al);
    return off;
  }
};

// Sub-states by group bit index, then the sample locations (index 14).
constexpr uint32_t SAMPLE_LOCATIONS_SLOT = 14;
// The entry order has to match the bit order of the VK_GFX_GROUP_ values, because a group mask is
// used directly as a slot mask and the fill code addresses slots by these numbers.
constexpr struct {
  size_t size, align;
} slot_shapes[15] = {
    {sizeof(vk_vertex_input_state), alignof(vk_vertex_input_state)},
    {sizeof(vk_input_assembly_state), alignof(vk_input_assembly_state)},
    {sizeof(vk_tessellation_state), alignof(vk_tessellation_state)},
    {sizeof(vk_viewport_state), alignof(vk_viewport_state)},
    {sizeof(vk_discard_rectangle_state), alignof(vk_discard_rectangle_state)},
    {sizeof(vk_rasterization_state), alignof(vk_rasterization_state)},
    {sizeof(vk_fragment_shading_rate_state), alignof(vk_fragment_shading_rate_state)},
    {sizeof(vk_multisample_state), alignof(vk_multisample_state)},
    {sizeof(vk_depth_stencil_state), alignof(vk_depth_stencil_state)},
    {sizeof(vk_color_blend_state), alignof(vk_color_blend_state)},
    {sizeof(vk_input_attachment_index_state), alignof(vk_input_attachment_index_state)},
    {sizeof(vk_color_attachment_location_state), alignof(vk_color_attachment_location_state)},
    {sizeof(vk_render_pass_state), alignof(vk_render_pass_state)},
    {sizeof(vk_multiview_state), alignof(vk_multiview_state)},
    {sizeof(vk_sample_locations_state), alignof(vk_sample_locations_state)},
};

// One allocation for the slots of a mask; slot i of the block at slot(i).
struct sub_state_block {
  // Memory is not released by this struct; whoever receives mem has to free it with the allocator
  // that was used.
  char *mem = nullptr;
  // Offsets stay 0 for slots that were not requested, the same value the first requested slot
  // gets, so an offset alone does not show whether a slot exists.
  size_t off[15] = {};
  // Lays out the requested slots in index order and makes a single allocation for them, using the
  // device's allocator when the caller passes none. The memory is left uninitialized, so each slot
  // has to be written before it is read.
  VkResult alloc(const vk_device *device, const VkAllocationCallbacks *alloc, VkSystemAllocationScope scope,
                 uint32_t slots) {
    block_layout l;
    for (uint32_t i = 0; i < 15; i++)
      if (slots & (1u << i)) off[i] = l.add(slot_shapes[i].size, slot_shapes[i].align);
    // An empty mask succeeds without allocating and leaves mem null.
    if (!l.size) return VK_SUCCESS;
    const VkAllocationCallbacks *a = alloc ? alloc : &device->alloc;
    mem = static_cast<char *>(a->pfnAllocation(a->pUserData, l.size, l.align, scope));
    return mem ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  // Valid only for a slot in the mask given to alloc. For another slot it yields the start of the
  // block, which overlaps the first real sub-state, so callers have to test the mask first.
  template <typename T> T *slot(uint32_t i) const { return reinterpret_cast<T *>(mem + off[i]); }
};

// Converts a single group bit to its slot number, so 1 << 7 gives 7. The argument must not be
// zero, for which __builtin_ctz is undefined.
uint32_t bit_index(uint32_t group) { return uint32_t(__builtin_ctz(group)); }

// A null device counts as not having the feature.
bool advanced_blend_coherent(const vk_device *device) {
  return device && device->enabled_features.advancedBlendCoherentOperations;
}

} // namespace

// Overwrites states with every state belonging to the given groups, whether or not a pipeline
// makes it dynamic. Callers mask the result with a dynamic set to learn which part of the groups
// is dynamic or static.
void get_dynamic_state_groups(vk_gfx_state_set *states, uint32_t groups) {
  vk_gfx_zero(*states);
  for (const auto &r : group_ranges)
    if (groups & r.group)
      for (uint32_t s = r.first; s <= r.last; s++) vk_gfx_set(*states, s);
}

// Translates the API's dynamic state list into the internal bit set. With no info the set is
// empty, and the additions after the loop are skipped as well. Dynamic states that the table does
// not know are ignored, and duplicates are harmless because bits are only set.
void vk_get_dynamic_graphics_states(vk_gfx_state_set *dynamic, const VkPipelineDynamicStateCreateInfo *info,
                                    const vk_device *device) {
  vk_gfx_zero(*dynamic);
  if (!info) return;
  for (uint32_t i = 0; i < info->dynamicStateCount; i++)
    for (const auto &m : dynamic_map)
      if (m.dynamic == info->pDynamicStates[i])
        for (uint32_t j = 0; j < m.count; j++) vk_gfx_set(*dynamic, m.states[j]);
  // Without coherent advanced blending this state is treated as dynamic. fill_color_blend then
  // ignores the advanced blend structure, and the state cannot keep the test below from
  // succeeding.
  if (!advanced_blend_coherent(device)) vk_gfx_set(*dynamic, GFX_STATE_BLEND_ADVANCED);
  // Once these four are dynamic, nothing per attachment is read from the create info, so the
  // attachment count is treated as dynamic too. This has to come after the line above, which may
  // supply the fourth state.
  if (all_dynamic(*dynamic, {GFX_STATE_BLEND_ENABLES, GFX_STATE_BLEND_EQUATIONS, GFX_STATE_COLOR_WRITE_MASKS,
                             GFX_STATE_BLEND_ADVANCED}))
    vk_gfx_set(*dynamic, GFX_STATE_BLEND_ATTACHMENT_COUNT);
}

namespace {

// Converts the binding and attribute arrays into tables indexed by binding and location, with a
// valid bit for each used entry. Bindings 0 and 2, for example, give bindings_valid 0b101. Null
// info leaves everything zero, with no valid bits.
void fill_vertex_input(vk_vertex_input_state *vi, const VkPipelineVertexInputStateCreateInfo *info) {
  memset(vi, 0, sizeof(*vi));
  if (!info) return;
  for (uint32_t i = 0; i < info->vertexBindingDescriptionCount; i++) {
    const auto &d = info->pVertexBindingDescriptions[i];
    vi->bindings_valid |= 1u << d.binding;
    vi->bindings[d.binding].stride = uint16_t(d.stride);
    vi->bindings[d.binding].input_rate = uint16_t(d.inputRate);
    // One instance per step is the default. The divisor structure is applied after this loop
    // because it has to override the 1 written here; an explicit divisor of 4 for binding 2
    // replaces only that entry.
    vi->bindings[d.binding].divisor = 1;
  }
  for (uint32_t i = 0; i < info->vertexAttributeDescriptionCount; i++) {
    const auto &a = info->pVertexAttributeDescriptions[i];
    vi->attributes_valid |= 1u << a.location;
    vi->attributes[a.location] = {a.binding, uint32_t(a.format), a.offset};
  }
  auto *div = static_cast<const VkPipelineVertexInputDivisorStateCreateInfo *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO));
  if (div)
    for (uint32_t i = 0; i < div->vertexBindingDivisorCount; i++)
      vi->bindings[div->pVertexBindingDivisors[i].binding].divisor = div->pVertexBindingDivisors[i].divisor;
}

void fill_input_assembly(vk_input_assembly_state *ia, const VkPipelineInputAssemblyStateCreateInfo *info) {
  memset(ia, 0, sizeof(*ia));
  if (!info) return;
  ia->primitive_topology = uint8_t(info->topology);
  ia->primitive_restart_enable = info->primitiveRestartEnable;
}

// Dynamic fields are left zero instead of copying values the API says to ignore. Without a domain
// origin structure the origin also stays zero, which is VK_TESSELLATION_DOMAIN_ORIGIN_UPPER_LEFT.
void fill_tessellation(vk_tessellation_state *ts, const vk_gfx_state_set &dyn,
                       const VkPipelineTessellationStateCreateInfo *info) {
  memset(ts, 0, sizeof(*ts));
  if (!info) return;
  if (!vk_gfx_test(dyn, GFX_STATE_PATCH_CONTROL_POINTS)) ts->patch_control_points = uint8_t(info->patchControlPoints);
  if (!vk_gfx_test(dyn, GFX_STATE_TESS_DOMAIN_ORIGIN)) {
    auto *o = static_cast<const VkPipelineTessellationDomainOriginStateCreateInfo *>(
        vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_DOMAIN_ORIGIN_STATE_CREATE_INFO));
    if (o) ts->domain_origin = uint8_t(o->domainOrigin);
  }
}

// The counts and the arrays are tested separately because VK_DYNAMIC_STATE_VIEWPORT and
// VK_DYNAMIC_STATE_SCISSOR leave the count static. A pipeline with dynamic viewports but a static
// count of 2 therefore stores viewport_count 2 and zeroed viewports.
void fill_viewport(vk_viewport_state *vp, const vk_gfx_state_set &dyn, const VkPipelineViewportStateCreateInfo *info) {
  memset(vp, 0, sizeof(*vp));
  if (!info) return;
  if (!vk_gfx_test(dyn, GFX_STATE_VIEWPORT_COUNT)) vp->viewport_count = uint8_t(info->viewportCount);
  // pViewports may be null, and the copy length is limited to the size of the destination array.
  if (!vk_gfx_test(dyn, GFX_STATE_VIEWPORTS) && info->pViewports)
    memcpy(vp->viewports, info->pViewports,
           std::min<uint32_t>(info->viewportCount, VK_MAX_VIEWPORTS_ZUNA) * sizeof(VkViewport));
  if (!vk_gfx_test(dyn, GFX_STATE_SCISSOR_COUNT)) vp->scissor_count = uint8_t(info->scissorCount);
  if (!vk_gfx_test(dyn, GFX_STATE_SCISSORS) && info->pScissors)
    memcpy(vp->scissors, info->pScissors,
           std::min<uint32_t>(info->scissorCount, VK_MAX_VIEWPORTS_ZUNA) * sizeof(VkRect2D));
  auto *clip = static_cast<const VkPipelineViewportDepthClipControlCreateInfoEXT *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT));
  if (clip && !vk_gfx_test(dyn, GFX_STATE_DEPTH_CLIP_NEGATIVE_ONE_TO_ONE))
    vp->depth_clip_negative_one_to_one = clip->negativeOneToOne;
  auto *clamp = static_cast<const VkPipelineViewportDepthClampControlCreateInfoEXT *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLAMP_CONTROL_CREATE_INFO_EXT));
  if (clamp && !vk_gfx_test(dyn, GFX_STATE_DEPTH_CLAMP_RANGE)) {
    vp->depth_clamp_mode = uint32_t(clamp->depthClampMode);
    // The range pointer is meaningful only in user-defined mode; in other modes the stored range
    // stays zero.
    if (clamp->depthClampMode == VK_DEPTH_CLAMP_MODE_USER_DEFINED_RANGE_EXT && clamp->pDepthClampRange)
      vp->depth_clamp_range = *clamp->pDepthClampRange;
  }
}

// Without the extension structure the result is zero rectangles. When the rectangles are dynamic,
// the mode and count are still recorded and only the array is left zero.
void fill_discard_rectangles(vk_discard_rectangle_state *dr, const vk_gfx_state_set &dyn,
                             const VkGraphicsPipelineCreateInfo *pci) {
  memset(dr, 0, sizeof(*dr));
  auto *info = static_cast<const VkPipelineDiscardRectangleStateCreateInfoEXT *>(
      vk_find_struct_const(pci->pNext, VK_STRUCTURE_TYPE_PIPELINE_DISCARD_RECTANGLE_STATE_CREATE_INFO_EXT));
  if (!info) return;
  dr->mode = uint32_t(info->discardRectangleMode);
  dr->rectangle_count = std::min<uint32_t>(info->discardRectangleCount, VK_MAX_DISCARD_RECTANGLES_ZUNA);
  if (!vk_gfx_test(dyn, GFX_STATE_DISCARD_RECTANGLES) && info->pDiscardRectangles)
    memcpy(dr->rectangles, info->pDiscardRectangles, dr->rectangle_count * sizeof(VkRect2D));
}

// Fills the base values first and then lets structures in the pNext chain refine them. The order
// matters for depth clipping, where the chained structure has to override the value derived from
// depth clamping.
void fill_rasterization(vk_rasterization_state *rs, const vk_gfx_state_set &dyn,
                        const VkPipelineRasterizationStateCreateInfo *info) {
  memset(rs, 0, sizeof(*rs));
  // If depth clamping is dynamic, whether to clip cannot be settled yet, so NOT_CLAMP records that
  // clipping is the opposite of whatever clamp value is set later. This holds even when info is
  // null.
  rs->depth_clip_enable = vk_gfx_test(dyn, GFX_STATE_DEPTH_CLAMP_ENABLE) ? VK_DEPTH_CLIP_ENABLE_NOT_CLAMP
                                                                          : VK_DEPTH_CLIP_ENABLE_FALSE;
  if (!info) return;
  if (!vk_gfx_test(dyn, GFX_STATE_RASTERIZER_DISCARD_ENABLE))
    rs->rasterizer_discard_enable = info->rasterizerDiscardEnable;
  if (!vk_gfx_test(dyn, GFX_STATE_DEPTH_CLAMP_ENABLE)) {
    rs->depth_clamp_enable = info->depthClampEnable;
    // With a static clamp the implicit rule is resolved now: clamping on means clipping off, and
    // clamping off means clipping on.
    rs->depth_clip_enable = info->depthClampEnable ? VK_DEPTH_CLIP_ENABLE_FALSE : VK_DEPTH_CLIP_ENABLE_TRUE;
  }
  rs->polygon_mode = uint32_t(info->polygonMode);
  rs->cull_mode = info->cullMode;
  rs->front_face = uint32_t(info->frontFace);
  rs->depth_bias.enable = info->depthBiasEnable;
  rs->line.width = info->lineWidth;
  // The factors matter if bias is enabled statically or could be enabled at draw time, and only
  // while they are not dynamic themselves. With a static disable they stay zero, so unused values
  // do not end up in the state.
  if ((info->depthBiasEnable || vk_gfx_test(dyn, GFX_STATE_DEPTH_BIAS_ENABLE)) &&
      !vk_gfx_test(dyn, GFX_STATE_DEPTH_BIAS_FACTORS)) {
    rs->depth_bias.constant_factor = info->depthBiasConstantFactor;
    rs->depth_bias.clamp = info->depthBiasClamp;
    rs->depth_bias.slope_factor = info->depthBiasSlopeFactor;
  }
  // A single walk over the chain handles several optional structures; unknown ones are skipped.
  for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext) {
    switch (s->sType) {
    case VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_RASTERIZATION_ORDER_AMD:
      rs->rasterization_order =
          uint32_t(reinterpret_cast<const VkPipelineRasterizationStateRasterizationOrderAMD *>(s)->rasterizationOrder);
      break;
    case VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_STREAM_CREATE_INFO_EXT:
      rs->rasterization_stream =
          reinterpret_cast<const VkPipelineRasterizationStateStreamCreateInfoEXT *>(s)->rasterizationStream;
      break;
    case VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_CONSERVATIVE_STATE_CREATE_INFO_EXT: {
      auto *c = reinterpret_cast<const VkPipelineRasterizationConservativeStateCreateInfoEXT *>(s);
      rs->conservative_mode = uint32_t(c->conservativeRasterizationMode);
      rs->extra_primitive_overestimation_size = c->extraPrimitiveOverestimationSize;
      break;
    }
    case VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_DEPTH_CLIP_STATE_CREATE_INFO_EXT:
      // An explicit clip setting replaces both the value derived from clamping and NOT_CLAMP, so
      // clipping no longer follows a dynamic clamp.
      rs->depth_clip_enable =
          reinterpret_cast<const VkPipelineRasterizationDepthClipStateCreateInfoEXT *>(s)->depthClipEnable
              ? VK_DEPTH_CLIP_ENABLE_TRUE
              : VK_DEPTH_CLIP_ENABLE_FALSE;
      break;
    case VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT:
      rs->provoking_vertex = uint32_t(
          reinterpret_cast<const VkPipelineRasterizationProvokingVertexStateCreateInfoEXT *>(s)->provokingVertexMode);
      break;
    case VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_LINE_STATE_CREATE_INFO: {
      auto *l = reinterpret_cast<const VkPipelineRasterizationLineStateCreateInfo *>(s);
      rs->line.mode = uint32_t(l->lineRasterizationMode);
      if (!vk_gfx_test(dyn, GFX_STATE_LINE_STIPPLE_ENABLE)) rs->line.stipple.enable = l->stippledLineEnable;
      // Follows the same rule as the depth bias factors: the pattern is kept only if it is static
      // and stippling is on or may be turned on dynamically.
      if (!vk_gfx_test(dyn, GFX_STATE_LINE_STIPPLE) &&
          (vk_gfx_test(dyn, GFX_STATE_LINE_STIPPLE_ENABLE) || l->stippledLineEnable)) {
        rs->line.stipple.factor = l->lineStippleFactor;
        rs->line.stipple.pattern = l->lineStipplePattern;
      }
      break;
    }
    case VK_STRUCTURE_TYPE_DEPTH_BIAS_REPRESENTATION_INFO_EXT:
      if (!vk_gfx_test(dyn, GFX_STATE_DEPTH_BIAS_FACTORS)) {
        auto *r = reinterpret_cast<const VkDepthBiasRepresentationInfoEXT *>(s);
        rs->depth_bias.representation = uint32_t(r->depthBiasRepresentation);
        rs->depth_bias.exact = r->depthBiasExact;
      }
      break;
    default:
      break;
    }
  }
}

// Either branch writes the fragment size and both combiners, so the target does not have to be
// cleared first. The default is a 1x1 rate with both combiners keeping it, which leaves shading at
// full rate.
void fill_fragment_shading_rate(vk_fragment_shading_rate_state *fsr, const VkGraphicsPipelineCreateInfo *pci) {
  auto *info = static_cast<const VkPipelineFragmentShadingRateStateCreateInfoKHR *>(
      vk_find_struct_const(pci->pNext, VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_SHADING_RATE_STATE_CREATE_INFO_KHR));
  if (info) {
    fsr->fragment_size = info->fragmentSize;
    fsr->combiner_ops[0] = uint32_t(info->combinerOps[0]);
    fsr->combiner_ops[1] = uint32_t(info->combinerOps[1]);
  } else {
    fsr->fragment_size = {1, 1};
    fsr->combiner_ops[0] = fsr->combiner_ops[1] = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR;
  }
}

// Accepts null info so that callers can pass pMultisampleState unchecked.
const VkPipelineSampleLocationsStateCreateInfoEXT *
sample_locations_info(const VkPipelineMultisampleStateCreateInfo *info) {
  if (!info) return nullptr;
  return static_cast<const VkPipelineSampleLocationsStateCreateInfoEXT *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_SAMPLE_LOCATIONS_STATE_CREATE_INFO_EXT));
}

// Fills ms and, when custom positions are used, the separate block sl that ms then points to. sl
// may be null, in which case custom locations are not stored. ms->sample_locations ends up
// pointing to sl, to the standard pattern for the sample count, or to nothing.
void fill_multisample(vk_multisample_state *ms, vk_sample_locations_state *sl, const vk_gfx_state_set &dyn,
                      const VkPipelineMultisampleStateCreateInfo *info) {
  memset(ms, 0, sizeof(*ms));
  if (info) {
    if (!vk_gfx_test(dyn, GFX_STATE_RASTERIZATION_SAMPLES))
      ms->rasterization_samples = uint32_t(info->rasterizationSamples);
    ms->sample_shading_enable = info->sampleShadingEnable;
    ms->min_sample_shading = info->minSampleShading;
    // A null mask pointer means that no sample is masked off. Only the low 16 bits of the first
    // mask word are kept.
    ms->sample_mask = info->pSampleMask ? uint16_t(info->pSampleMask[0]) : 0xffff;
    ms->alpha_to_coverage_enable = info->alphaToCoverageEnable;
    ms->alpha_to_one_enable = info->alphaToOneEnable;
  }
  auto *sli = sample_locations_info(info);
  // A dynamic enable is recorded as true, since locations may be switched on at draw time and have
  // to be available then.
  ms->sample_locations_enable =
      vk_gfx_test(dyn, GFX_STATE_SAMPLE_LOCATIONS_ENABLE) || (sli && sli->sampleLocationsEnable);
  // Dynamic locations are supplied by a command, so the pointer stays null from the memset.
  if (vk_gfx_test(dyn, GFX_STATE_SAMPLE_LOCATIONS)) return;
  if (sli && ms->sample_locations_enable && sl) {
    const auto &l = sli->sampleLocationsInfo;
    memset(sl, 0, sizeof(*sl));
    sl->per_pixel = uint32_t(l.sampleLocationsPerPixel);
    sl->grid_size = l.sampleLocationGridSize;
    // Limits the copy to the capacity of the locations array; any unused tail was cleared above.
    uint32_t n = std::min<uint32_t>(l.sampleLocationsCount, VK_MAX_SAMPLE_LOCATIONS_ZUNA);
    memcpy(sl->locations, l.pSampleLocations, n * sizeof(VkSampleLocationEXT));
    ms->sample_locations = sl;
  } else if (!vk_gfx_test(dyn, GFX_STATE_RASTERIZATION_SAMPLES) && info) {
    // The standard pattern depends on the sample count, so it can be chosen here only when that
    // count is static.
    ms->sample_locations = vk_standard_sample_locations_state(info->rasterizationSamples);
  }
}

// The masks and the reference are cut to 8 bits, the depth of a stencil value, so 0xffffffff
// becomes 0xff.
void fill_stencil_face(vk_stencil_test_face_state *f, const VkStencilOpState &s) {
  f->op.fail = uint8_t(s.failOp);
  f->op.pass = uint8_t(s.passOp);
  f->op.depth_fail = uint8_t(s.depthFailOp);
  f->op.compare = uint8_t(s.compareOp);
  f->compare_mask = uint8_t(s.compareMask);
  f->write_mask = uint8_t(s.writeMask);
  f->reference = uint8_t(s.reference);
}

// Copies the static values without looking at the dynamic set, so consumers have to check that set
// before using a field. With null info the depth and stencil tests are off.
void fill_depth_stencil(vk_depth_stencil_state *ds, const VkPipelineDepthStencilStateCreateInfo *info) {
  memset(ds, 0, sizeof(*ds));
  ds->stencil.write_enable = true;
  if (!info) return;
  ds->depth.test_enable = info->depthTestEnable;
  ds->depth.write_enable = info->depthWriteEnable;
  ds->depth.bounds_test.enable = info->depthBoundsTestEnable;
  ds->depth.compare_op = uint32_t(info->depthCompareOp);
  ds->depth.bounds_test.min = info->minDepthBounds;
  ds->depth.bounds_test.max = info->maxDepthBounds;
  ds->stencil.test_enable = info->stencilTestEnable;
  fill_stencil_face(&ds->stencil.front, info->front);
  fill_stencil_face(&ds->stencil.back, info->back);
}

// Starts with every color write enabled and, if there is no create info, stops there. Values that
// are dynamic are replaced by permissive placeholders, so a consumer reading them does not wrongly
// conclude that blending or a channel is off.
void fill_color_blend(vk_color_blend_state *cb, const vk_gfx_state_set &dyn,
                      const VkPipelineColorBlendStateCreateInfo *info) {
  memset(cb, 0, sizeof(*cb));
  cb->color_write_enables = 0xff;
  if (!info) return;
  cb->logic_op_enable = info->logicOpEnable;
  cb->logic_op = uint8_t(info->logicOp);
  cb->attachment_count = uint8_t(info->attachmentCount);
  // The attachment array is skipped only when each of its four inputs is dynamic; one static input
  // is enough to make the loop necessary.
  bool read_atts = !all_dynamic(dyn, {GFX_STATE_BLEND_ENABLES, GFX_STATE_BLEND_EQUATIONS,
                                      GFX_STATE_COLOR_WRITE_MASKS, GFX_STATE_BLEND_ADVANCED});
  auto *adv = static_cast<const VkPipelineColorBlendAdvancedStateCreateInfoEXT *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_ADVANCED_STATE_CREATE_INFO_EXT));
  // Dropping the pointer makes the loop below store the defaults for advanced blending.
  if (vk_gfx_test(dyn, GFX_STATE_BLEND_ADVANCED)) adv = nullptr;
  uint32_t n = std::min<uint32_t>(info->attachmentCount, VK_MAX_COLOR_ATTACHMENTS_ZUNA);
  for (uint32_t i = 0; read_atts && info->pAttachments && i < n; i++) {
    const auto &a = info->pAttachments[i];
    auto &d = cb->attachments[i];
    // Blending that may be enabled later is recorded as enabled. In the same way a dynamic write
    // mask becomes 0xf, meaning all four channels may be written.
    d.blend_enable = vk_gfx_test(dyn, GFX_STATE_BLEND_ENABLES) || a.blendEnable;
    if (!vk_gfx_test(dyn, GFX_STATE_BLEND_EQUATIONS)) {
      d.src_color_blend_factor = uint8_t(a.srcColorBlendFactor);
      d.dst_color_blend_factor = uint8_t(a.dstColorBlendFactor);
      d.src_alpha_blend_factor = uint8_t(a.srcAlphaBlendFactor);
      d.dst_alpha_blend_factor = uint8_t(a.dstAlphaBlendFactor);
      d.color_blend_op = uint32_t(a.colorBlendOp);
      d.alpha_blend_op = uint32_t(a.alphaBlendOp);
    }
    d.write_mask = vk_gfx_test(dyn, GFX_STATE_COLOR_WRITE_MASKS) ? 0xf : uint8_t(a.colorWriteMask);
    if (adv) {
      d.src_premultiplied = adv->srcPremultiplied;
      d.dst_premultiplied = adv->dstPremultiplied;
      d.blend_overlap = uint32_t(adv->blendOverlap);
    } else {
      // These are the values Vulkan assumes when the advanced blend structure is absent;
      // blend_overlap stays zero from the memset.
      d.src_premultiplied = d.dst_premultiplied = true;
    }
  }
  memcpy(cb->blend_constants, info->blendConstants, sizeof(cb->blend_constants));
  auto *cw = static_cast<const VkPipelineColorWriteCreateInfoEXT *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_COLOR_WRITE_CREATE_INFO_EXT));
  if (cw) {
    if (vk_gfx_test(dyn, GFX_STATE_COLOR_WRITE_ENABLES)) {
      cb->color_write_enables = 0xff;
    } else {
      // The structure replaces the default, so attachments beyond its count end up disabled. Three
      // entries of 1, 0, 1 give 0b101.
      cb->color_write_enables = 0;
      for (uint32_t i = 0; i < cw->attachmentCount && i < 8; i++)
        if (cw->pColorWriteEnables[i]) cb->color_write_enables |= uint8_t(1u << i);
    }
  }
}

// Begins with an identity map, so color attachment i is read through input index i, and with no
// index for depth and stencil. The count 0xff marks that no mapping was supplied, which differs
// from an explicit mapping of 0 attachments.
void fill_input_attachment_map(vk_input_attachment_index_state *ial, const VkRenderingInputAttachmentIndexInfo *info) {
  for (uint8_t i = 0; i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++) ial->color_map[i] = i;
  ial->color_attachment_count = 0xff;
  ial->depth_att = ial->stencil_att = VK_ATTACHMENT_NO_INDEX_ZUNA;
  if (!info) return;
  ial->color_attachment_count = uint8_t(info->colorAttachmentCount);
  for (uint32_t i = 0; i < info->colorAttachmentCount && i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++)
    ial->color_map[i] = info->pColorAttachmentInputIndices ? uint8_t(info->pColorAttachmentInputIndices[i]) : uint8_t(i);
  // The cast shortens VK_ATTACHMENT_UNUSED, which is ~0u, to 0xff. A null pointer stores the
  // separate NO_INDEX value instead.
  ial->depth_att = info->pDepthInputAttachmentIndex ? uint8_t(*info->pDepthInputAttachmentIndex)
                                                    : VK_ATTACHMENT_NO_INDEX_ZUNA;
  ial->stencil_att = info->pStencilInputAttachmentIndex ? uint8_t(*info->pStencilInputAttachmentIndex)
                                                        : VK_ATTACHMENT_NO_INDEX_ZUNA;
}

// Unlike a missing entry, which keeps its identity location, an attachment explicitly marked
// unused is stored as 0xff. A null location array also means identity.
void fill_color_attachment_map(vk_color_attachment_location_state *cal, const VkGraphicsPipelineCreateInfo *pci) {
  for (uint8_t i = 0; i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++) cal->color_map[i] = i;
  auto *info = static_cast<const VkRenderingAttachmentLocationInfo *>(
      vk_find_struct_const(pci->pNext, VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_LOCATION_INFO));
  if (!info) return;
  for (uint32_t i = 0; i < info->colorAttachmentCount && i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++) {
    uint32_t loc = info->pColorAttachmentLocations ? info->pColorAttachmentLocations[i] : i;
    cal->color_map[i] = loc == VK_ATTACHMENT_UNUSED ? 0xff : uint8_t(loc);
  }
}

// The render pass from the driver's object or from the rendering info.
void determine_render_pass(vk_render_pass_state *rp, const VkGraphicsPipelineCreateInfo *info,
                           const vk_render_pass_state *driver_rp, bool fragment_output) {
  memset(rp, 0, sizeof(*rp));
  // INVALID means that the attachments are not known yet, as opposed to 0, which means known to
  // have none. It stays in place on the early returns below.
  rp->attachments = VK_RP_ATTACHMENT_INFO_INVALID_ZUNA;
  if (driver_rp && info->renderPass != VK_NULL_HANDLE) {
    *rp = *driver_rp;
    return;
  }
  auto *ri = vk_get_pipeline_rendering_create_info(info);
  if (!ri) return;
  auto *cr = static_cast<const VkCustomResolveCreateInfoEXT *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_CUSTOM_RESOLVE_CREATE_INFO_EXT));
  rp->custom_resolve = cr && cr->customResolve;
  // Under dynamic rendering the formats belong to the fragment output part. Another part returns
  // here with attachments still INVALID, so vk_graphics_pipeline_state_merge can later take the
  // complete description from a different library.
  if (!fragment_output && info->renderPass == VK_NULL_HANDLE) return;
  rp->color_attachment_count = uint8_t(ri->colorAttachmentCount);
  // A custom resolve takes its formats from its own structure. If the format array is null the
  // loop does not run, and the formats stay 0, which is VK_FORMAT_UNDEFINED.
  uint32_t nformats = rp->custom_resolve ? cr->colorAttachmentCount : ri->colorAttachmentCount;
  const VkFormat *formats = rp->custom_resolve ? cr->pColorAttachmentFormats : ri->pColorAttachmentFormats;
  for (uint32_t i = 0; i < nformats && i < VK_MAX_COLOR_ATTACHMENTS_ZUNA && formats; i++)
    rp->color_attachment_formats[i] = uint32_t(formats[i]);
  rp->depth_attachment_format = uint32_t(rp->custom_resolve ? cr->depthAttachmentFormat : ri->depthAttachmentFormat);
  rp->stencil_attachment_format =
      uint32_t(rp->custom_resolve ? cr->stencilAttachmentFormat : ri->stencilAttachmentFormat);
  if (auto *sc = vk_get_pipeline_sample_count_info_amd(info)) {
    for (uint32_t i = 0; i < sc->colorAttachmentCount && i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++)
      rp->color_attachment_samples[i] = uint8_t(sc->pColorAttachmentSamples[i]);
    rp->depth_stencil_attachment_samples = uint8_t(sc->depthStencilAttachmentSamples);
  }
  // From here on the attachments are known, so INVALID is replaced by a mask with one bit per used
  // format. Color formats of {defined, undefined, defined} set bits 0 and 2.
  rp->attachments = 0;
  for (uint32_t i = 0; i < ri->colorAttachmentCount && i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++)
    if (rp->color_attachment_formats[i] != VK_FORMAT_UNDEFINED) rp->attachments |= 1u << i;
  if (rp->depth_attachment_format != VK_FORMAT_UNDEFINED) rp->attachments |= VK_RP_ATTACHMENT_DEPTH_BIT_ZUNA;
  if (rp->stencil_attachment_format != VK_FORMAT_UNDEFINED) rp->attachments |= VK_RP_ATTACHMENT_STENCIL_BIT_ZUNA;
}

} // namespace

// Adds to state the sub-states that this create info provides and that state does not hold yet.
// state must therefore be zeroed or already hold merged libraries on entry. The steps are: find
// the pipeline parts described, turn them into groups, drop groups already present or fully
// dynamic, obtain memory, then fill. Sub-states live in storage if it is given and otherwise in
// one allocated block, and must outlive state.
VkResult vk_graphics_pipeline_state_fill(const vk_device *device, vk_graphics_pipeline_state *state,
                                         const VkGraphicsPipelineCreateInfo *info,
                                         const vk_multiview_state *driver_mv, const vk_render_pass_state *driver_rp,
                                         uint64_t driver_rp_flags, vk_graphics_pipeline_state_storage *storage,
                                         const VkAllocationCallbacks *alloc, VkSystemAllocationScope scope,
                                         void **alloc_ptr_out) {
  vk_gfx_state_set dyn;
  vk_get_dynamic_graphics_states(&dyn, info->pDynamicState, device);

  auto *gpl = static_cast<const VkGraphicsPipelineLibraryCreateInfoEXT *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT));
  auto *libs = static_cast<const VkPipelineLibraryCreateInfoKHR *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR));
  auto *flags2 = static_cast<const VkPipelineCreateFlags2CreateInfo *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO));
  // The flags2 structure, when chained, replaces the 32-bit flags entirely; the two are not
  // combined.
  uint64_t flags = flags2 ? flags2->flags : info->flags;

  VkShaderStageFlags stage_mask = 0;
  // A complete pipeline accepts 0xdf, which is the union of the two library masks 0xcf and 0x10. A
  // library accepts only stages belonging to the parts it declares, and one without a library
  // structure accepts none.
  if (!(flags & LIBRARY_BIT)) {
    stage_mask = 0xdf;
  } else if (gpl) {
    if (gpl->flags & VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT) stage_mask |= 0xcf;
    if (gpl->flags & VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT) stage_mask |= 0x10;
  }
  for (uint32_t i = 0; i < info->stageCount; i++) state->shader_stages |= info->pStages[i].stage & stage_mask;

  // Cleared early so that returns without an allocation, including the storage case, leave the
  // caller nothing to free.
  if (alloc_ptr_out) *alloc_ptr_out = nullptr;

  bool raster_discard;
  // An existing rasterization state, for instance from a merged library, takes precedence over the
  // create info. A dynamic discard counts as not discarding, because fragments may still be
  // produced. This has to be computed before dyn is narrowed below, which could hide the dynamic
  // bit.
  if (state->rs)
    raster_discard = state->rs->rasterizer_discard_enable;
  else
    raster_discard = !vk_gfx_test(dyn, GFX_STATE_RASTERIZER_DISCARD_ENABLE) && info->pRasterizationState &&
                     info->pRasterizationState->rasterizerDiscardEnable;

  uint32_t parts = 0;
  if (gpl) {
    parts = gpl->flags;
  } else if ((flags & LIBRARY_BIT) || (libs && libs->libraryCount > 0)) {
    // A library that declares no parts, or a pipeline linked from libraries, adds no parts of its
    // own; its state comes from the libraries already merged.
    parts = 0;
  } else {
    parts = VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT;
    // Vertex input exists only with a vertex shader, so a pipeline starting with a mesh shader
    // does not read that state.
    if (state->shader_stages & VK_SHADER_STAGE_VERTEX_BIT)
      parts |= VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT;
    // When rasterization is always discarded no fragments exist, so the fragment parts of the
    // create info are not looked at.
    if (!raster_discard)
      parts |= VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT |
               VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT;
  }
  const bool p_vi = parts & VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT;
  const bool p_pre = parts & VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT;
  const bool p_fs = parts & VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT;
  const bool p_fo = parts & VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT;

  uint32_t groups = 0;
  if (p_vi) groups |= VK_GFX_GROUP_VERTEX_INPUT | VK_GFX_GROUP_INPUT_ASSEMBLY;
  if (p_pre || p_fs) groups |= VK_GFX_GROUP_MULTIVIEW;

  vk_render_pass_state rp;
  memset(&rp, 0, sizeof(rp));
  rp.attachments = VK_RP_ATTACHMENT_INFO_INVALID_ZUNA;
  if (p_pre || p_fs || p_fo) {
    // A complete render pass already in state is reused, so the decisions below that depend on
    // attachments also work when another library supplied it.
    if (state->rp && state->rp->attachments != VK_RP_ATTACHMENT_INFO_INVALID_ZUNA)
      rp = *state->rp;
    else
      determine_render_pass(&rp, info, driver_rp, p_fo);
    if (state->rp && state->rp->attachments == VK_RP_ATTACHMENT_INFO_INVALID_ZUNA &&
        rp.attachments == VK_RP_ATTACHMENT_INFO_INVALID_ZUNA)
      state->rp = nullptr;

    // Each part may contribute only the flags it owns. Feedback loop flags belong to fragment
    // output, and the application's are dropped when that state is dynamic, while those from the
    // driver's render pass or the rendering info are still accepted.
    uint64_t base = (p_fs ? FSR_ATTACHMENT | FDM_ATTACHMENT : 0) | (p_pre || p_fs ? RP_BIT40 : 0);
    uint64_t allowed_driver = base | (p_fo ? FEEDBACK_LOOPS : 0);
    uint64_t allowed_app = base | (p_fo && !vk_gfx_test(dyn, GFX_STATE_FEEDBACK_LOOP_ENABLE) ? FEEDBACK_LOOPS : 0);
    uint64_t driver_flags = driver_rp ? driver_rp_flags : vk_get_pipeline_rendering_flags(info);
    state->pipeline_flags |= (driver_flags & allowed_driver) | (flags & allowed_app);
    // Records that the feedback loop was requested through the API. Flags that come only from the
    // driver's own render pass do not count.
    if ((flags & allowed_app & FEEDBACK_LOOPS) || (!driver_rp && (driver_flags & allowed_driver & FEEDBACK_LOOPS)))
      state->api_feedback_loop = true;
    groups |= VK_GFX_GROUP_RENDER_PASS;
  }

  if (p_pre) {
    groups |= VK_GFX_GROUP_DISCARD_RECTANGLES | VK_GFX_GROUP_RASTERIZATION | VK_GFX_GROUP_FRAGMENT_SHADING_RATE;
    // Tessellation state is ignored in Vulkan unless a tessellation stage is present. The test
    // uses the accumulated shader_stages, so stages from merged libraries count as well.
    if (state->shader_stages &
        (VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT))
      groups |= VK_GFX_GROUP_TESSELLATION;
    if (!raster_discard) groups |= VK_GFX_GROUP_VIEWPORT;
  }
  if (p_fs) {
    groups |= VK_GFX_GROUP_DEPTH_STENCIL | VK_GFX_GROUP_INPUT_ATTACHMENT_MAP | VK_GFX_GROUP_FRAGMENT_SHADING_RATE;
    // Both fragment parts can supply multisample state. For the fragment shader part it is
    // optional, so a missing pointer requests nothing, while fragment output always requests it.
    if (info->pMultisampleState) groups |= VK_GFX_GROUP_MULTISAMPLE;
  }
  if (p_fo) {
    groups |= VK_GFX_GROUP_MULTISAMPLE | VK_GFX_GROUP_COLOR_ATTACHMENT_MAP;
    if (rp.attachments & VK_RP_ATTACHMENT_ALL_COLOR_BITS_ZUNA) groups |= VK_GFX_GROUP_COLOR_BLEND;
  }

  // The order has to follow the group bit order, since index i is compared with bit i below.
  // Groups already present are dropped, so the first provider of a sub-state wins.
  const void *present[] = {state->vi, state->ia, state->ts, state->vp, state->dr, state->rs, state->fsr,
                           state->ms, state->ds, state->cb, state->ial, state->cal, state->rp, state->mv};
  for (uint32_t i = 0; i < 14; i++)
    if (present[i]) groups &= ~(1u << i);

  vk_gfx_state_set needed;
  get_dynamic_state_groups(&needed, groups);
  // The feedback loop state sits in the render pass group, which other parts request too, but only
  // fragment output may declare it dynamic.
  if (!p_fo) vk_gfx_clear(needed, GFX_STATE_FEEDBACK_LOOP_ENABLE);
  for (int i = 0; i < GFX_STATE_WORDS; i++) {
    // Narrows dyn to the states being filled in this call, so a dynamic state listed for a part
    // this pipeline does not provide is ignored. The bits are then added to those collected from
    // earlier libraries.
    dyn.w[i] &= needed.w[i];
    state->dynamic.w[i] |= dyn.w[i];
  }

  // For these groups the sub-state is left out when nothing in it is static, so its pointer in
  // state may be null even though the pipeline uses it. Groups not listed here are filled even
  // when fully dynamic. A group with a single state, such as fragment shading rate, disappears as
  // soon as that state is dynamic.
  for (uint32_t g : {VK_GFX_GROUP_VERTEX_INPUT, VK_GFX_GROUP_TESSELLATION, VK_GFX_GROUP_FRAGMENT_SHADING_RATE,
                     VK_GFX_GROUP_DEPTH_STENCIL, VK_GFX_GROUP_COLOR_BLEND, VK_GFX_GROUP_COLOR_ATTACHMENT_MAP,
                     VK_GFX_GROUP_INPUT_ATTACHMENT_MAP})
    if ((groups & g) && group_all_dynamic(state->dynamic, g)) groups &= ~g;
  if (!groups) return VK_SUCCESS;

  // Room for custom sample locations is needed only if they are static and are, or might later be,
  // enabled. If enabling is dynamic but no locations were given, fill_multisample uses the
  // standard pattern and the slot stays unused.
  const bool want_sl = (groups & VK_GFX_GROUP_MULTISAMPLE) && !vk_gfx_test(dyn, GFX_STATE_SAMPLE_LOCATIONS) &&
                       (vk_gfx_test(dyn, GFX_STATE_SAMPLE_LOCATIONS_ENABLE) ||
                        (sample_locations_info(info->pMultisampleState) &&
                         sample_locations_info(info->pMultisampleState)->sampleLocationsEnable));

  vk_graphics_pipeline_state_storage *s = storage;
  vk_vertex_input_state *vi = nullptr;
  vk_input_assembly_state *ia = nullptr;
  vk_tessellation_state *ts = nullptr;
  vk_viewport_state *vp = nullptr;
  vk_discard_rectangle_state *dr = nullptr;
  vk_rasterization_state *rs = nullptr;
  vk_fragment_shading_rate_state *fsr = nullptr;
  vk_multisample_state *ms = nullptr;
  vk_sample_locations_state *sl = nullptr;
  vk_depth_stencil_state *ds = nullptr;
  vk_color_blend_state *cb = nullptr;
  vk_input_attachment_index_state *ial = nullptr;
  vk_color_attachment_location_state *cal = nullptr;
  vk_multiview_state *mv = nullptr;
  vk_render_pass_state *rps = nullptr;
  // With caller storage nothing is allocated and the pointers refer to its members, whether or not
  // a group is going to be filled.
  if (s) {
    vi = &s->vi, ia = &s->ia, ts = &s->ts, vp = &s->vp, dr = &s->dr, rs = &s->rs, fsr = &s->fsr, ms = &s->ms;
    sl = &s->ms_sample_locations, ds = &s->ds, cb = &s->cb, ial = &s->ial, cal = &s->cal, mv = &s->mv, rps = &s->rp;
  } else {
    sub_state_block blk;
    VkResult r = blk.alloc(device, alloc, scope, groups | (want_sl ? 1u << SAMPLE_LOCATIONS_SLOT : 0));
    // The caller takes over the block through this pointer. It is one allocation, so it has to be
    // freed as a whole and not per sub-state. On failure mem is null, and so is the value stored.
    if (alloc_ptr_out) *alloc_ptr_out = blk.mem;
    if (r != VK_SUCCESS) return vk_error(device, r);
    // Pointers for groups outside the mask refer to the start of the block. They are harmless only
    // because each use below is guarded by its group bit.
    vi = blk.slot<vk_vertex_input_state>(0), ia = blk.slot<vk_input_assembly_state>(1);
    ts = blk.slot<vk_tessellation_state>(2), vp = blk.slot<vk_viewport_state>(3);
    dr = blk.slot<vk_discard_rectangle_state>(4), rs = blk.slot<vk_rasterization_state>(5);
    fsr = blk.slot<vk_fragment_shading_rate_state>(6), ms = blk.slot<vk_multisample_state>(7);
    ds = blk.slot<vk_depth_stencil_state>(8), cb = blk.slot<vk_color_blend_state>(9);
    ial = blk.slot<vk_input_attachment_index_state>(10), cal = blk.slot<vk_color_attachment_location_state>(11);
    rps = blk.slot<vk_render_pass_state>(12), mv = blk.slot<vk_multiview_state>(13);
    sl = want_sl ? blk.slot<vk_sample_locations_state>(SAMPLE_LOCATIONS_SLOT) : nullptr;
  }

  if (groups & VK_GFX_GROUP_VERTEX_INPUT) fill_vertex_input(vi, info->pVertexInputState), state->vi = vi;
  if (groups & VK_GFX_GROUP_INPUT_ASSEMBLY) fill_input_assembly(ia, info->pInputAssemblyState), state->ia = ia;
  if (groups & VK_GFX_GROUP_TESSELLATION) fill_tessellation(ts, dyn, info->pTessellationState), state->ts = ts;
  if (groups & VK_GFX_GROUP_VIEWPORT) fill_viewport(vp, dyn, info->pViewportState), state->vp = vp;
  if (groups & VK_GFX_GROUP_DISCARD_RECTANGLES) fill_discard_rectangles(dr, dyn, info), state->dr = dr;
  if (groups & VK_GFX_GROUP_RASTERIZATION) fill_rasterization(rs, dyn, info->pRasterizationState), state->rs = rs;
  if (groups & VK_GFX_GROUP_FRAGMENT_SHADING_RATE) fill_fragment_shading_rate(fsr, info), state->fsr = fsr;
  if (groups & VK_GFX_GROUP_DEPTH_STENCIL) {
    static const VkPipelineDepthStencilStateCreateInfo no_ds = {};
    const auto *dsi = info->pDepthStencilState;
    // Without a depth or stencil attachment pDepthStencilState is ignored, as it may be an invalid
    // pointer in that case. The zeroed structure stands in for it and leaves the tests disabled.
    if (!(rp.attachments & (VK_RP_ATTACHMENT_DEPTH_BIT_ZUNA | VK_RP_ATTACHMENT_STENCIL_BIT_ZUNA))) dsi = &no_ds;
    fill_depth_stencil(ds, dsi);
    state->ds = ds;
    if (dsi) {
      // raster_order_access collects three flags: bit 0 comes from the color blend flags further
      // down, bits 1 and 2 from the two depth-stencil flags here.
      if (dsi->flags & 1) state->raster_order_access |= 2;
      if (dsi->flags & 2) state->raster_order_access |= 4;
    }
  }
  if (groups & VK_GFX_GROUP_COLOR_BLEND) {
    fill_color_blend(cb, dyn, info->pColorBlendState);
    state->cb = cb;
    if (info->pColorBlendState && (info->pColorBlendState->flags & 1)) state->raster_order_access |= 1;
  }
  if (groups & VK_GFX_GROUP_INPUT_ATTACHMENT_MAP) {
    const VkRenderingInputAttachmentIndexInfo *ii =
        driver_rp ? static_cast<const VkRenderingInputAttachmentIndexInfo *>(
                        vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_RENDERING_INPUT_ATTACHMENT_INDEX_INFO))
                  : vk_get_pipeline_rendering_ial_info(info);
    fill_input_attachment_map(ial, ii);
    state->ial = ial;
  }
  if (groups & VK_GFX_GROUP_COLOR_ATTACHMENT_MAP) fill_color_attachment_map(cal, info), state->cal = cal;
  // rp was determined on the stack because the choice of groups depended on its attachments; only
  // now is there memory for it.
  if (groups & VK_GFX_GROUP_RENDER_PASS) *rps = rp, state->rp = rps;
  if (groups & VK_GFX_GROUP_MULTIVIEW) {
    // The view mask comes from the driver's render pass only if the create info really uses one.
    // Otherwise the rendering info supplies it, and 0 means multiview is off.
    if (driver_mv && info->renderPass != VK_NULL_HANDLE) {
      mv->view_mask = driver_mv->view_mask;
    } else {
      auto *ri = vk_get_pipeline_rendering_create_info(info);
      mv->view_mask = ri ? ri->viewMask : 0;
    }
    state->mv = mv;
  }
  if (groups & VK_GFX_GROUP_MULTISAMPLE) {
    // Caller storage always has a sample locations member, so sl has to be withheld when custom
    // locations are not wanted.
    fill_multisample(ms, want_sl ? sl : nullptr, dyn, info->pMultisampleState);
    state->ms = ms;
  }
  return VK_SUCCESS;
}

// Combines src into dst, with sub-states already in dst winning, so the order in which libraries
// are merged matters. Only pointers are taken over, so the memory behind src has to live as long
// as dst, or until vk_graphics_pipeline_state_copy has made an independent copy. Masks and flags
// are combined by OR.
vk_graphics_pipeline_state *vk_graphics_pipeline_state_merge(vk_graphics_pipeline_state *dst,
                                                             const vk_graphics_pipeline_state *src) {
  for (int i = 0; i < GFX_STATE_WORDS; i++) dst->dynamic.w[i] |= src->dynamic.w[i];
  dst->shader_stages |= src->shader_stages;
  dst->pipeline_flags |= src->pipeline_flags;
  dst->raster_order_access |= src->raster_order_access;
  dst->api_feedback_loop |= src->api_feedback_loop;
#define MERGE(f) \
  if (!dst->f) dst->f = src->f
  MERGE(vi);
  MERGE(ia);
  MERGE(ts);
  MERGE(vp);
  MERGE(dr);
  MERGE(rs);
  MERGE(fsr);
  MERGE(ms);
  MERGE(ds);
  MERGE(cb);
  MERGE(ial);
  MERGE(cal);
  MERGE(mv);
  MERGE(rp);
#undef MERGE
  // The exception to first-wins: a render pass whose attachments are unknown gives way to one that
  // knows them. This happens when a pre-rasterization library is merged before the fragment output
  // library.
  if (dst->rp && src->rp && dst->rp->attachments == VK_RP_ATTACHMENT_INFO_INVALID_ZUNA &&
      src->rp->attachments != VK_RP_ATTACHMENT_INFO_INVALID_ZUNA)
    dst->rp = src->rp;
  return dst;
}

// Copies sub-states into one new block, so dst does not point into memory owned by src. Pointers
// dst held before are overwritten without being freed. If the allocation fails, dst is left
// unchanged.
VkResult vk_graphics_pipeline_state_copy(const vk_device *device, vk_graphics_pipeline_state *dst,
                                         const vk_graphics_pipeline_state *src, const VkAllocationCallbacks *alloc,
                                         VkSystemAllocationScope scope, void **alloc_ptr_out) {
  const vk_gfx_state_set dyn = dst->dynamic;
  const void *const src_parts[14] = {src->vi, src->ia, src->ts, src->vp, src->dr, src->rs, src->fsr,
                                     src->ms, src->ds, src->cb, src->ial, src->cal, src->rp, src->mv};
  uint32_t slots = 0;
  for (uint32_t i = 0; i < 14; i++)
    if (src_parts[i] && ((1u << i) == VK_GFX_GROUP_RENDER_PASS || !group_all_dynamic(dyn, 1u << i)))
      slots |= 1u << i;
  // The locations are a separate object behind a pointer, so they need a slot of their own. The
  // standard pattern is copied in the same way as custom positions.
  const bool copy_sl = (slots & VK_GFX_GROUP_MULTISAMPLE) && src->ms->sample_locations &&
                       !vk_gfx_test(src->dynamic, GFX_STATE_SAMPLE_LOCATIONS);
  if (copy_sl) slots |= 1u << SAMPLE_LOCATIONS_SLOT;

  sub_state_block blk;
  VkResult r = blk.alloc(device, alloc, scope, slots);
  if (r != VK_SUCCESS) {
    if (alloc_ptr_out) *alloc_ptr_out = nullptr;
    return vk_error(device, r);
  }
  if (blk.mem && alloc_ptr_out) *alloc_ptr_out = blk.mem;
  // Copies sub-state i into its slot and points the field at it, or sets the field to null if it
  // has no slot. The element type is taken from the field with const removed, so the number passed
  // has to match the slot order.
  auto place = [&](auto &field, uint32_t i) {
    using T = std::remove_const_t<std::remove_pointer_t<std::remove_reference_t<decltype(field)>>>;
    T *copy = (slots & (1u << i)) ? blk.slot<T>(i) : nullptr;
    if (copy) *copy = *static_cast<const T *>(src_parts[i]);
    field = copy;
  };
  place(dst->vi, 0), place(dst->ia, 1), place(dst->ts, 2), place(dst->vp, 3), place(dst->dr, 4);
  place(dst->rs, 5), place(dst->fsr, 6), place(dst->ms, 7), place(dst->ds, 8), place(dst->cb, 9);
  place(dst->ial, 10), place(dst->cal, 11), place(dst->rp, 12), place(dst->mv, 13);
  if (slots & VK_GFX_GROUP_MULTISAMPLE) {
    auto *ms = blk.slot<vk_multisample_state>(bit_index(VK_GFX_GROUP_MULTISAMPLE));
    // The structure copy above also copied the pointer into src. It is cleared here and set again
    // only if the locations were copied too, otherwise dst would depend on the lifetime of src.
    ms->sample_locations = nullptr;
    if (copy_sl) {
      auto *sl = blk.slot<vk_sample_locations_state>(SAMPLE_LOCATIONS_SLOT);
      *sl = *src->ms->sample_locations;
      ms->sample_locations = sl;
    }
  }
  dst->dynamic = src->dynamic;
  dst->shader_stages = src->shader_stages;
  dst->pipeline_flags = src->pipeline_flags;
  dst->api_feedback_loop = src->api_feedback_loop;
  dst->raster_order_access = src->raster_order_access;
  return VK_SUCCESS;
}

// Reports the states that have a fixed value in this pipeline: the states of each group whose
// sub-state is present, minus the dynamic ones. If only the rasterization sub-state exists and
// cull mode is dynamic, the result is the rasterization group without cull mode.
void vk_graphics_pipeline_get_state(const vk_graphics_pipeline_state *state, vk_gfx_state_set *set_state_out) {
  const void *present[] = {state->vi, state->ia, state->ts, state->vp, state->dr, state->rs, state->fsr,
                           state->ms, state->ds, state->cb, state->ial, state->cal, state->rp, state->mv};
  uint32_t groups = 0;
  for (uint32_t i = 0; i < 14; i++)
    if (present[i]) groups |= 1u << i;
  get_dynamic_state_groups(set_state_out, groups);
  for (int i = 0; i < GFX_STATE_WORDS; i++) set_state_out->w[i] &= ~state->dynamic.w[i];
}
