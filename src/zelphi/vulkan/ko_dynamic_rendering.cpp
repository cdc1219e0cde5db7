// Render passes suspended across command buffers: at submission every chain
// is gathered into an internal command buffer that renders it once, placed
// right before the command buffer that ends the chain. The GPU writes a
// fence value when it has run one; later submissions free those it passed.
#include <cstring>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_device.h"

namespace {

// The GPU writes this word through the global buffer object while the host reads it through the
// mapping; volatile forces a fresh load on each call.
uint32_t read_fence(const ko_device *device) {
  return *reinterpret_cast<volatile const uint32_t *>(static_cast<const uint8_t *>(device->global_bo_map) +
                                                     KO_GLOBAL_DYNAMIC_RENDERING_FENCE);
}

// Frees internal command buffers the GPU is done with; later ones stay in
// their order.
void retire(ko_device *device) {
  const uint32_t done = read_fence(device);
  util_dynarray *list = &device->dynamic_rendering_pending;
  auto *p = static_cast<ko_dynamic_rendering_pending *>(list->data);
  const uint32_t n = util_dynarray_num_elements(list, ko_dynamic_rendering_pending);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (p[i].fence > done) {
      p[kept++] = p[i];
      continue;
    }
    VkCommandBuffer h = ko_cmd_buffer_to_handle(p[i].cmd);
    vk_common_FreeCommandBuffers(ko_device_to_handle(device), device->dynamic_rendering_pool, 1, &h);
  }
  list->size = kept * sizeof(ko_dynamic_rendering_pending);
}

// Finishes b, the internal command buffer, with the pass state that c, the command buffer ending
// the chain, contributes. The fence write is recorded after the render, so the GPU reaches it only
// once the pass commands are behind it. The result of ending b also reports errors from its
// recording.
template <chip CHIP> VkResult complete(ko_device *device, ko_cmd_buffer *b, ko_cmd_buffer *c) {
  b->rp_trace_start = u_trace_end_iterator(&b->rp_trace);
  ko_append_pre_chain(b, c);
  ko_cmd_render<CHIP>(b, b->pre_chain.fdm_offset ? b->pre_chain.fdm_offsets : nullptr);
  ko_cs_emit_pkt7(&b->cs, KO_CP_MEM_WRITE, 3);
  ko_cs_emit_u64(&b->cs, device->global_bo->iova + KO_GLOBAL_DYNAMIC_RENDERING_FENCE);
  // The counter still holds the number start gave b as long as no other start ran in between;
  // insert therefore completes b before it starts the next one.
  ko_cs_emit_dword(&b->cs, device->dynamic_rendering_fence);
  return ko_EndCommandBuffer<CHIP>(ko_cmd_buffer_to_handle(b));
}

// Opens an internal command buffer that takes up the pass c suspended. Retiring first gives
// finished command buffers back to the pool before another is taken from it.
VkResult start(ko_device *device, ko_cmd_buffer *c, ko_cmd_buffer **out) {
  retire(device);
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                    device->dynamic_rendering_pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer h = VK_NULL_HANDLE;
  VkResult r = vk_common_AllocateCommandBuffers(ko_device_to_handle(device), &ai, &h);
  if (r != VK_SUCCESS) return r;
  ko_cmd_buffer *b = ko_cmd_buffer_from_handle(h);
  auto *slot = util_dynarray_grow(&device->dynamic_rendering_pending, ko_dynamic_rendering_pending, 1);
  // Without a list entry retire would never find the command buffer, so it is freed here at once.
  // The counter has not moved yet, so no fence number is lost.
  if (!slot) {
    vk_common_FreeCommandBuffers(ko_device_to_handle(device), device->dynamic_rendering_pool, 1, &h);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  *slot = {b, ++device->dynamic_rendering_fence};
  const VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                       VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
  ko_cmd_buffer_begin(b, &bi);
  ko_restore_suspended_pass(b, c);
  *out = b;
  return VK_SUCCESS;
}

// Rewrites the submission list. For A (in chain), B (in pre-chain), C (after pre-chain): A is
// listed and opens b, A and B are appended to it, and C completes it, giving A, B, b, C. On
// success *cmds either keeps the caller's array, when nothing suspends or resumes, or points to a
// new one from the device allocator; on failure both outputs stay unchanged.
template <chip CHIP> VkResult insert(ko_device *device, ko_cmd_buffer ***cmds, uint32_t *count) {
  const uint32_t n = *count;
  bool any = false;
  for (uint32_t i = 0; i < n && !any; i++) any = (*cmds)[i]->state.suspend_resume != KO_SR_NONE;
  if (!any) return VK_SUCCESS;
  // At most one internal command buffer per listed one.
  auto *list = static_cast<ko_cmd_buffer **>(
      vk_alloc(&device->vk.alloc, sizeof(ko_cmd_buffer *) * 2 * n, 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!list) return VK_ERROR_OUT_OF_HOST_MEMORY;
  uint32_t out = 0;
  ko_cmd_buffer *b = nullptr;
  for (uint32_t i = 0; i < n; i++) {
    ko_cmd_buffer *c = (*cmds)[i];
    const uint32_t st = c->state.suspend_resume;
    // Completion comes before c is listed, which puts b right ahead of it. A command buffer that
    // ends one chain and begins another passes here first, so b is free again when start sets it
    // below.
    if ((st == KO_SR_AFTER_PRE_CHAIN || st == KO_SR_IN_CHAIN_AFTER_PRE_CHAIN) && b) {
      // An internal command buffer whose recording failed would render an
      // incomplete pass: the submission fails instead.
      const VkResult r = complete<CHIP>(device, b, c);
      if (r != VK_SUCCESS) {
        vk_free(&device->vk.alloc, list);
        return r;
      }
      list[out++] = b;
      b = nullptr;
    }
    list[out++] = c;
    if (st == KO_SR_IN_CHAIN || st == KO_SR_IN_CHAIN_AFTER_PRE_CHAIN) {
      const VkResult r = start(device, c, &b);
      if (r != VK_SUCCESS) {
        vk_free(&device->vk.alloc, list);
        return r;
      }
    }
    // The command buffer that opened the chain is appended here as well, right after start.
    if (b && (st == KO_SR_IN_PRE_CHAIN || st == KO_SR_IN_CHAIN || st == KO_SR_IN_CHAIN_AFTER_PRE_CHAIN)) {
      ko_append_pre_post_chain(b, c);
      // b runs after c, so its recording carries on from the cache state c leaves; each further
      // member of the chain overwrites it.
      b->state.ccu_state = c->state.ccu_state;
    }
  }
  // The work list has room for 2 * n entries; the caller gets an array of exactly the final count,
  // 4 of 6 in the example above.
  auto *copy = static_cast<ko_cmd_buffer **>(
      vk_alloc(&device->vk.alloc, sizeof(ko_cmd_buffer *) * out, 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!copy) {
    vk_free(&device->vk.alloc, list);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  memcpy(copy, list, sizeof(ko_cmd_buffer *) * out);
  vk_free(&device->vk.alloc, list);
  *cmds = copy;
  *count = out;
  return VK_SUCCESS;
}

} // namespace

VkResult ko_init_dynamic_rendering(ko_device *device) {
  util_dynarray_init(&device->dynamic_rendering_pending, nullptr);
  // start increments before use, so the first fence is 1 and a fence word of 0 retires nothing.
  device->dynamic_rendering_fence = 0;
  const VkCommandPoolCreateInfo info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
  return vk_common_CreateCommandPool(ko_device_to_handle(device), &info, &device->vk.alloc,
                                     &device->dynamic_rendering_pool);
}

// Destroying the pool frees the command buffers still pending in it, so only the list's storage
// remains to be released. The GPU must be done with them by then.
void ko_destroy_dynamic_rendering(ko_device *device) {
  if (device->dynamic_rendering_pool)
    vk_common_DestroyCommandPool(ko_device_to_handle(device), device->dynamic_rendering_pool, &device->vk.alloc);
  device->dynamic_rendering_pool = VK_NULL_HANDLE;
  util_dynarray_fini(&device->dynamic_rendering_pending);
}

// An empty submission returns before the chip is looked at; chips other than A7XX and A8XX take
// the A6XX path.
VkResult ko_insert_dynamic_cmdbufs(ko_device *device, ko_cmd_buffer ***cmds, uint32_t *count) {
  if (!*count) return VK_SUCCESS;
  switch (device->physical_device->info->chip) {
  case A8XX: return insert<A8XX>(device, cmds, count);
  case A7XX: return insert<A7XX>(device, cmds, count);
  default: return insert<A6XX>(device, cmds, count);
  }
}
