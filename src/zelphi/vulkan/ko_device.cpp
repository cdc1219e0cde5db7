// Logical device creation and teardown, and the built-in border colours of
// the device's global buffer object.
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_binning.h"
#include "zelphi/vulkan/ko_acceleration_structure.h"
#include "zelphi/vulkan/ko_as_build.h"
#include "zelphi/vulkan/ko_rmv.h"

#include <cstring>
#include <new>

#include "util/format/u_format.h"
#include "util/format/u_format_zs.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_pipeline_cache.h"
#include "vulkan/runtime/vk_sampler.h"
#include "vulkan/runtime/vk_util.h"
#include "vulkan/wsi/wsi_entrypoints.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "util/u_process.h"
#include "zelphi/common/zp_perfcntr.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_cmd_consts.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_queue.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_shader.h"
#include "zelphi/vulkan/ko_softfloat.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/vulkan/ko_stomp.h"
#include "zelphi/vulkan/ko_trace.h"

namespace {

using pack_fn = void (*)(uint8_t *, uint32_t, const float *, uint32_t, uint32_t, uint32_t);

// Converts a single RGBA colour with one of Mesa's rectangle packers. Width and height are 1, so
// both strides can be 0. T only spares callers the cast: the packer decides how many bytes are
// written, so the field passed in must match its format.
template <typename T> void pack(T *dst, pack_fn fn, const float *rgba) {
  fn(reinterpret_cast<uint8_t *>(dst), 0, rgba, 0, 1, 1);
}

// Copies the value bytewise, so the offset needs no particular alignment for T. There is no bounds
// check; the caller must keep offset plus sizeof(T) inside the mapping.
template <typename T> void put(void *map, uint32_t offset, T value) {
  memcpy(static_cast<char *>(map) + offset, &value, sizeof(value));
}

// Adds the entries `table` has to `dispatch` where it has none.
void add_missing(vk_device_dispatch_table *dispatch, const vk_device_dispatch_table *table) {
  // The table is walked as a flat array of function pointers, so entries are matched by position
  // and both arguments must have the same layout.
  constexpr size_t count = sizeof(dispatch->entrypoints) / sizeof(dispatch->entrypoints[0]);
  for (size_t i = 0; i < count; i++)
    if (!dispatch->entrypoints[i]) dispatch->entrypoints[i] = table->entrypoints[i];
}

// Runs before ko_CreateDevice allocates anything, so a refusal here needs no cleanup.
// create_queues later indexes by family and sizes its arrays from the same requests without
// checking them again.
VkResult check_queue_requests(ko_physical_device *pdev, const VkDeviceCreateInfo *info) {
  for (uint32_t i = 0; i < info->queueCreateInfoCount; i++) {
    const VkDeviceQueueCreateInfo &q = info->pQueueCreateInfos[i];
    // The family index has to be checked first, because the next statement uses it to index
    // queue_families.
    if (q.queueFamilyIndex >= pdev->queue_family_count)
      return vk_errorf(pdev, VK_ERROR_INITIALIZATION_FAILED, "queue family %u does not exist", q.queueFamilyIndex);
    uint32_t available = pdev->queue_families[q.queueFamilyIndex].properties->queueCount;
    // The doubled family offers twice its reported count: if the properties say 1, a request for 2
    // passes and a request for 3 is refused. The signed comparison lets a negative
    // doubled_queue_family match no family.
    if (int32_t(q.queueFamilyIndex) == pdev->doubled_queue_family) available *= 2;
    if (q.queueCount == 0 || q.queueCount > available)
      return vk_errorf(pdev, VK_ERROR_INITIALIZATION_FAILED, "%u queues requested of family %u, which has %u",
                       q.queueCount, q.queueFamilyIndex, available);
  }
  return VK_SUCCESS;
}

// Writes the starting contents of the global buffer through its CPU mapping, so global_bo_map must
// be set before the call.
void init_global_words(ko_device *device) {
  void *map = device->global_bo_map;
  put<uint64_t>(map, KO_GLOBAL_PREDICATE, 0);
  put<uint32_t>(map, KO_GLOBAL_QUERY_FLAG, 1);
  put<uint32_t>(map, KO_GLOBAL_ALL_ONES, 0xffffffffu);
  for (uint32_t offset : {KO_GLOBAL_GMEM_LOADS_TOTAL, KO_GLOBAL_GMEM_LOADS_EXECUTED, KO_GLOBAL_GMEM_STORES_TOTAL,
                          KO_GLOBAL_GMEM_STORES_EXECUTED})
    put<uint32_t>(map, offset, 0);
  put<uint64_t>(map, KO_GLOBAL_SPARE, 0);
  for (uint32_t i = 0; i < KO_BORDER_COLOR_COUNT; i++) {
    // The loop index serves both as the Vulkan enum value and as the slot number, so built-in
    // colours sit in the buffer in VkBorderColor order and can be found by enum value alone.
    const VkBorderColor border = VkBorderColor(i);
    const VkClearColorValue color = vk_border_color_value(border);
    auto *entry = reinterpret_cast<ko_bcolor_entry *>(static_cast<char *>(map) + ko_global_border_color(i));
    // Whether a colour is integer or float is taken from the enum, because VkClearColorValue is a
    // union and does not record which member is meant.
    ko6_pack_border_color(entry, &color, vk_border_color_is_int(border));
  }
}

// The register helper takes the chip generation as a template argument, so this switch turns the
// run-time chip into one of the compiled variants. A chip that is neither A8XX nor A7XX gets the
// A6XX form.
ko_reg_value scratch_reg(const ko_device *device, uint32_t index, uint32_t value) {
  switch (device->physical_device->info->chip) {
  case A8XX: return ko_scratch_reg<A8XX>(index, value);
  case A7XX: return ko_scratch_reg<A7XX>(index, value);
  default: return ko_scratch_reg<A6XX>(index, value);
  }
}

// One tiny stream per performance-counter pass, carved from "device sub cs":
// the pass number in scratch register 4, then a wait for the micro-engine.
void init_rd_output(ko_device *device) {
  const vk_instance *instance = device->vk.physical->instance;
  // The application may leave either name out. The process name stands in for the application, and
  // an empty string is used if that is null too, so no null pointer reaches the format string.
  const char *app = instance->app_info.app_name ? instance->app_info.app_name : util_get_process_name();
  const char *engine = instance->app_info.engine_name ? instance->app_info.engine_name : "unknown-engine";
  char name[160];
  // The precisions keep the numbers at the end from being cut off: at most 63 and 31 characters of
  // names, two ten-digit numbers and the fixed text come to 134 characters, which fits in 160. An
  // application "demo" without an engine name gives "ko_demo.unknown-engine_instance0_device0" for
  // the first instance and device.
  snprintf(name, sizeof(name), "ko_%.63s.%.31s_instance%u_device%u", app ? app : "", engine,
           device->physical_device->instance->instance_idx, device->device_idx);
  zp_rd_output_init(&device->rd_output, name);
}

// The stored entries are pieces of sub_cs, so that stream must be initialised first and must stay
// alive as long as they are used. On failure the array stays in the device, and the fail_sub_cs
// path of ko_CreateDevice frees it.
VkResult init_perfcntr_passes(ko_device *device) {
  device->perfcntrs_pass_cs_entries = static_cast<ko_cs_entry *>(vk_zalloc(
      &device->vk.alloc, KO_PERFCNTR_PASS_COUNT * sizeof(ko_cs_entry), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!device->perfcntrs_pass_cs_entries)
    return vk_startup_errorf(device->instance, VK_ERROR_OUT_OF_HOST_MEMORY, "OOM");
  for (uint32_t pass = 0; pass < KO_PERFCNTR_PASS_COUNT; pass++) {
    ko_cs sub;
    VkResult result = ko_cs_begin_sub_stream_aligned(&device->sub_cs, 3, 1, &sub);
    if (result != VK_SUCCESS)
      return vk_startup_errorf(device->instance, result, "failed to allocate commands streams");
    // The register receives one bit per pass, not the plain index: pass 0 writes 1 and pass 3
    // writes 8. The shift is on a 32-bit value, so the pass count must not exceed 32.
    ko_cs_emit_reg_values(&sub, scratch_reg(device, 4, 1u << pass));
    ko_cs_emit_pkt7(&sub, KO_CP_WAIT_FOR_ME, 0);
    device->perfcntrs_pass_cs_entries[pass] = ko_cs_end_sub_stream(&device->sub_cs, &sub);
  }
  return VK_SUCCESS;
}

// A priority chained to the queue request wins; the debug flag only changes the default from
// medium to high. Both create_queues and the autotuner setup call this, so they agree on which
// queues are high priority.
VkQueueGlobalPriority queue_priority(const VkDeviceQueueCreateInfo &q) {
  if (const auto *p = static_cast<const VkDeviceQueueGlobalPriorityCreateInfo *>(
          vk_find_struct_const(q.pNext, VK_STRUCTURE_TYPE_DEVICE_QUEUE_GLOBAL_PRIORITY_CREATE_INFO)))
    return p->globalPriority;
  return ko_debug(KO_DEBUG_HIPRIO) ? VK_QUEUE_GLOBAL_PRIORITY_HIGH : VK_QUEUE_GLOBAL_PRIORITY_MEDIUM;
}

// Goes backwards so that the first queue of a family is finished last, since later queues of the
// doubled family run on its context. Resetting the pointer and count leaves nothing for a second
// call to release.
void finish_queues(ko_device *device) {
  for (uint32_t f = KO_MAX_QUEUE_FAMILIES; f-- > 0;) {
    // queue_count holds only queues whose ko_queue_init succeeded, so after a partial failure the
    // untouched rest of the array is skipped, while the array itself is still freed.
    for (int i = device->queue_count[f]; i-- > 0;) ko_queue_finish(&device->queues[f][i]);
    vk_free(&device->vk.alloc, device->queues[f]);
    device->queues[f] = nullptr;
    device->queue_count[f] = 0;
  }
}

// Every requested queue; a queue after the first of the doubled family
// runs on the first one's kernel context.
VkResult create_queues(ko_device *device, const VkDeviceCreateInfo *info) {
  ko_physical_device *pdev = device->physical_device;
  for (uint32_t i = 0; i < info->queueCreateInfoCount; i++) {
    const VkDeviceQueueCreateInfo &q = info->pQueueCreateInfos[i];
    const uint32_t f = q.queueFamilyIndex;
    // The array is stored in the device before any queue is initialised, so an early return leaves
    // it where finish_queues can find it.
    device->queues[f] = static_cast<ko_queue *>(
        vk_zalloc(&device->vk.alloc, q.queueCount * sizeof(ko_queue), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
    if (!device->queues[f]) return vk_startup_errorf(device->instance, VK_ERROR_OUT_OF_HOST_MEMORY, "OOM");
    for (uint32_t j = 0; j < q.queueCount; j++) {
      // With two queues in the doubled family, j = 0 gets a null pointer and its own context, and
      // j = 1 gets the address of queue 0. Queue 0 must therefore be initialised first, which the
      // loop order ensures.
      ko_queue *emulate_on = j >= 1 && int32_t(f) == pdev->doubled_queue_family ? &device->queues[f][0] : nullptr;
      VkResult result = ko_queue_init(device, &device->queues[f][j], pdev->queue_families[f].type,
                                      queue_priority(q), j, &q, emulate_on);
      if (result != VK_SUCCESS) return result;
      // Counted one at a time and only after success: if the third queue fails, the count is 2 and
      // cleanup finishes exactly those two.
      device->queue_count[f]++;
    }
  }
  return VK_SUCCESS;
}

// Finishes the kgsl suballocator even on other kernel backends, where ko_bo_suballocator_init was
// not called for it. It is then still zeroed apart from its lock. The locks are destroyed
// separately, in ko_device_destroy_mutexes.
void finish_suballocators(ko_device *device) {
  ko_bo_suballocator_finish(&device->pipeline_suballoc);
  ko_bo_suballocator_finish(&device->kgsl_profiling_suballoc);
  ko_bo_suballocator_finish(&device->event_suballoc);
  ko_bo_suballocator_finish(&device->vis_stream_suballoc);
}

} // namespace

// Fills one hardware entry with the same colour in the encodings that different texture formats
// need. For an integer colour just fp32 and fp16 are written and the other fields keep their
// contents, so a caller that reuses an entry must not rely on them.
void ko6_pack_border_color(ko_bcolor_entry *entry, const VkClearColorValue *color, bool is_int) {
  // Copies raw bits through the integer view of the union, which suits float and integer colours
  // alike because nothing is converted.
  memcpy(entry->fp32, color->uint32, sizeof(entry->fp32));
  if (is_int) {
    const uint32_t *c = color->uint32;
    // Keeps the low 16 bits of each component and puts two in a word, the first in the low half.
    // The colour {1, 2, 3, 4} becomes 0x00020001 and 0x00040003.
    const uint32_t words[2] = {(c[1] << 16) | (c[0] & 0xffff), (c[3] << 16) | (c[2] & 0xffff)};
    memcpy(&entry->fp16, words, sizeof(words));
    return;
  }
  const float *rgba = color->float32;
  // From here each packer rescales the same four floats. A component of 1.0 becomes 0xffff in
  // ui16, 0x7fff in si16 and 0x3c00 in fp16.
  pack(&entry->ui16, util_format_r16g16b16a16_unorm_pack_rgba_float, rgba);
  pack(&entry->si16, util_format_r16g16b16a16_snorm_pack_rgba_float, rgba);
  pack(&entry->fp16, util_format_r16g16b16a16_float_pack_rgba_float, rgba);
  pack(&entry->rgb565, util_format_r5g6b5_unorm_pack_rgba_float, rgba);
  pack(&entry->rgb5a1, util_format_r5g5b5a1_unorm_pack_rgba_float, rgba);
  pack(&entry->rgba4, util_format_r4g4b4a4_unorm_pack_rgba_float, rgba);
  pack(&entry->ui8, util_format_r8g8b8a8_unorm_pack_rgba_float, rgba);
  pack(&entry->si8, util_format_r8g8b8a8_snorm_pack_rgba_float, rgba);
  pack(&entry->rgb10a2, util_format_r10g10b10a2_unorm_pack_rgba_float, rgba);
  // Depth has a single channel, so only the first component, red, is read; 1.0 gives 0xffffff in
  // the 24 depth bits.
  util_format_z24x8_unorm_pack_z_float(reinterpret_cast<uint8_t *>(&entry->z24), 0, rgba, 0, 1, 1);
  // Stores the same half floats as fp16; no sRGB curve is applied to the colour here.
  pack(&entry->srgb, util_format_r16g16b16a16_float_pack_rgba_float, rgba);
}

// Counterpart of the block of mutex initialisations in ko_CreateDevice. A lock added there must be
// added here too. Call it only after that block has run and once nothing can take these locks any
// more.
void ko_device_destroy_mutexes(ko_device *device) {
  mtx_destroy(&device->bo_mutex);
  mtx_destroy(&device->custom_border_color_mutex);
  mtx_destroy(&device->msrtss_mutex);
  mtx_destroy(&device->device_mutex);
  mtx_destroy(&device->softfloat_mutex);
  mtx_destroy(&device->radix_sort_mutex);
  pthread_mutex_destroy(&device->submit_mutex);
  mtx_destroy(&device->vis_stream_mtx);
  mtx_destroy(&device->fiber_pvtmem_bo.mtx);
  mtx_destroy(&device->wave_pvtmem_bo.mtx);
  // vma_mutex is initialised only when the physical device has has_set_iova, so the same condition
  // has to guard its destruction.
  if (device->physical_device->has_set_iova) mtx_destroy(&device->vma_mutex);
  for (ko_suballocator *s : {&device->pipeline_suballoc, &device->kgsl_profiling_suballoc, &device->event_suballoc,
                             &device->vis_stream_suballoc})
    mtx_destroy(&s->lock);
  for (ko_scratch_bo_class &c : device->scratch_bos) mtx_destroy(&c.construct_mtx);
}

// Builds the device in dependency order. Each step that can fail jumps to a label that undoes the
// steps already completed, and the labels fall through in roughly the reverse order. A new step
// needs both its place here and its undo at the matching label, as well as in ko_DestroyDevice.
VKAPI_ATTR VkResult VKAPI_CALL ko_CreateDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo *info,
                                               const VkAllocationCallbacks *alloc, VkDevice *out) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  ko_instance *instance = pdev->instance;
  VkResult result = check_queue_requests(pdev, info);
  if (result != VK_SUCCESS) return result;

  bool border_color_without_format = false;
  // The feature is read from the application's own chain and kept in a local until
  // use_z24uint_s8uint is decided near the end. If the structure is absent, it counts as not
  // requested.
  for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext)
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT)
      border_color_without_format =
          reinterpret_cast<const VkPhysicalDeviceCustomBorderColorFeaturesEXT *>(s)->customBorderColorWithoutFormat;

  // The zeroed memory matters later: cleanup and destruction treat null pointers and zero queue
  // counts as "never created".
  auto *device = static_cast<ko_device *>(
      vk_zalloc2(&instance->vk.alloc, alloc, sizeof(ko_device), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!device) return vk_startup_errorf(instance, VK_ERROR_OUT_OF_HOST_MEMORY, "OOM");

  // The memory-trace layer goes ahead of the driver's commands; the
  // per-generation command tables join with the parts that implement them.
  const bool rmv = instance->vk.trace_mode & VK_TRACE_MODE_RMV;
  vk_device_dispatch_table dispatch = {};
  // The last argument says whether existing entries are overwritten. With tracing on, the trace
  // entries go in first and the driver's then only fill gaps; with tracing off, the driver's table
  // is written directly.
  if (rmv) vk_device_dispatch_table_from_entrypoints(&dispatch, &ko_rmv_device_entrypoints, true);
  vk_device_dispatch_table_from_entrypoints(&dispatch, &ko_device_entrypoints, !rmv);

  // Devices make later instances start with concurrent binning off.
  ko_env_set_flags(KO_DEBUG_NOCB);

  // Window-system entries fill only what the driver left empty, and the kernel backend's entries
  // come after them, so the order of these calls sets the precedence.
  vk_device_dispatch_table_from_entrypoints(&dispatch, &wsi_device_entrypoints, false);
  if (instance->knl->device_entrypoints) add_missing(&dispatch, instance->knl->device_entrypoints);
  result = vk_device_init(&device->vk, &pdev->vk, &dispatch, info, alloc);
  if (result != VK_SUCCESS) {
    vk_free(&device->vk.alloc, device);
    return vk_startup_errorf(instance, result, "vk_device_init failed");
  }

  device->instance = instance;
  device->physical_device = pdev;
  // fetch_add returns the old value, so the first device gets 0 and the second gets 1, and devices
  // created on several threads at once cannot share an index.
  device->device_idx = pdev->device_count.fetch_add(1, std::memory_order_acq_rel);
  result = ko_drm_device_init(device);
  if (result != VK_SUCCESS) goto fail_drm;

  device->vk.check_status = ko_device_check_status;
  device->vk.get_timestamp = ko_device_get_timestamp;
  device->vk.command_buffer_ops = &ko_cmd_buffer_ops;
  device->vk.as_build_ops = &ko_as_build_ops;
  device->vk.write_buffer_cp = ko_write_buffer_cp;
  device->vk.flush_buffer_write_cp = ko_flush_buffer_write_cp;
  device->vk.cmd_fill_buffer_addr = ko_cmd_fill_buffer_addr;
  device->vk.cmd_dispatch_unaligned = ko_dispatch_unaligned;

  // The locks are set up before bookkeeping, queues and suballocators, and after the kernel
  // device. A failure in ko_drm_device_init therefore jumps past ko_device_destroy_mutexes, which
  // must not see uninitialised locks.
  mtx_init(&device->bo_mutex, mtx_plain);
  mtx_init(&device->custom_border_color_mutex, mtx_plain);
  mtx_init(&device->msrtss_mutex, mtx_plain);
  mtx_init(&device->device_mutex, mtx_plain);
  mtx_init(&device->softfloat_mutex, mtx_plain);
  mtx_init(&device->radix_sort_mutex, mtx_plain);
  pthread_mutex_init(&device->submit_mutex, nullptr);
  mtx_init(&device->vis_stream_mtx, mtx_plain);
  mtx_init(&device->fiber_pvtmem_bo.mtx, mtx_plain);
  mtx_init(&device->wave_pvtmem_bo.mtx, mtx_plain);
  for (ko_suballocator *s : {&device->pipeline_suballoc, &device->kgsl_profiling_suballoc, &device->event_suballoc,
                             &device->vis_stream_suballoc})
    mtx_init(&s->lock, mtx_plain);
  for (ko_scratch_bo_class &c : device->scratch_bos) mtx_init(&c.construct_mtx, mtx_plain);
  if (pdev->has_set_iova) {
    mtx_init(&device->vma_mutex, mtx_plain);
    // The mask rounds the size down to whole pages, so the heap never hands out a partial page at
    // its end. With 4096-byte pages a size of 0x12345 becomes 0x12000.
    util_vma_heap_init(&device->vma, pdev->va_start, pdev->va_size & ~(ko_page_size() - 1));
  }

  result = ko_bo_bookkeeping_init(device);
  if (result != VK_SUCCESS) {
    // Called just to log; result already holds the error that will be returned.
    vk_startup_errorf(instance, result, "OOM");
    goto fail_meta;
  }

  if (rmv) ko_memory_trace_init(device);
  result = create_queues(device, info);
  if (result != VK_SUCCESS) goto fail_queues;

  result = vk_meta_device_init(&device->vk, &device->meta);
  if (result != VK_SUCCESS) goto fail_meta_device;

  {
    qsc_compiler_create_info ci = {};
    ci.ubo_push_by_preamble = true;
    ci.no_disk_cache = true;
    ci.fb_fetch_set = ci.fb_fetch_binding = -1;
    ci.storage_16bit = pdev->info->storage_16bit;
    ci.storage_8bit = pdev->info->storage_8bit;
    ci.push_consts_shared = !ko_debug(KO_DEBUG_PUSH_CONSTS_PER_STAGE);
    ci.trap_address = pdev->uche_trap_base;
    device->compiler = qsc_compiler_create(nullptr, &pdev->dev_id, pdev->info, &ci);
    if (!device->compiler) {
      result = vk_startup_errorf(instance, VK_ERROR_INITIALIZATION_FAILED, "failed to initialize qsc compiler");
      goto fail_compiler;
    }
    // The compiler calls back into the driver for 64-bit float lowering and passes the device as
    // its data pointer, so the device must outlive the compiler.
    device->compiler->lower_doubles = ko_lower_soft_doubles;
    device->compiler->lower_doubles_data = device;
  }

  util_sparse_array_init(&device->bo_map, KO_BO_TABLE_ELEMENT_SIZE, KO_BO_TABLE_NODE_SIZE);
  if (pdev->has_set_iova && !u_vector_init_pow2(&device->zombie_vmas, 64, 32)) {
    result = vk_startup_errorf(instance, VK_ERROR_INITIALIZATION_FAILED, "zombie_vmas create failed");
    goto fail_zombie;
  }

  device->vsc_draw_strm_pitch = 0x1040;
  device->vsc_prim_strm_pitch = 0x4040;
  {
    const uint64_t page = ko_page_size();
    ko_bo_suballocator_init(&device->pipeline_suballoc, device, 128 * 1024,
                            ko_bo_alloc_flags(KO_BO_ALLOC_ALLOW_DUMP | KO_BO_ALLOC_GPU_READ_ONLY |
                                              KO_BO_ALLOC_INTERNAL_RESOURCE),
                            "pipeline_suballoc");
    // strcmp returns 0 on a match, so this suballocator is set up on the kgsl backend alone.
    if (!strcmp(instance->knl->name, "kgsl"))
      ko_bo_suballocator_init(&device->kgsl_profiling_suballoc, device, 128 * 1024, KO_BO_ALLOC_INTERNAL_RESOURCE,
                              "kgsl_profiling_suballoc");
    ko_bo_suballocator_init(&device->event_suballoc, device, uint32_t(page), KO_BO_ALLOC_INTERNAL_RESOURCE,
                            "event_suballoc");
    ko_bo_suballocator_init(&device->vis_stream_suballoc, device, uint32_t(page),
                            ko_bo_alloc_flags(KO_BO_ALLOC_ALLOW_DUMP | KO_BO_ALLOC_INTERNAL_RESOURCE),
                            "vis_stream_suballoc");
  }

  {
    // Custom border colours take extra room behind the fixed global area, and only when the
    // feature is enabled. Code that writes or addresses custom entries must therefore depend on
    // the same feature.
    const uint32_t size = KO_GLOBAL_SIZE + (device->vk.enabled_features.customBorderColors
                                                ? KO_MAX_CUSTOM_BORDER_COLORS * sizeof(ko_bcolor_entry)
                                                : 0);
    // The memory is host-visible and coherent, so init_global_words can write through the mapping
    // without flushing.
    result = ko_bo_init_new_explicit_iova(
        device, nullptr, &device->global_bo, size, 0,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
            VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        ko_bo_alloc_flags(KO_BO_ALLOC_ALLOW_DUMP | KO_BO_ALLOC_INTERNAL_RESOURCE), nullptr, "global");
    if (result != VK_SUCCESS) {
      vk_startup_errorf(instance, result, "BO init");
      goto fail_global_bo;
    }
  }
  result = ko_bo_map(device, device->global_bo, nullptr);
  if (result != VK_SUCCESS) {
    vk_startup_errorf(instance, result, "BO map");
    goto fail_global_bo_map;
  }
  device->global_bo_map = device->global_bo->map;

  result = ko_init_clear_blit_shaders(device);
  // Shares its cleanup with later failures, so ko_destroy_clear_blit_shaders also runs after an
  // initialisation that stopped partway.
  if (result != VK_SUCCESS) goto fail_clear_blit_shaders;
  // The empty shaders and the null acceleration structure come with the
  // pipelines and passes that need them.

  init_global_words(device);
  memset(device->custom_border_color, 0xff, sizeof(device->custom_border_color));

  result = ko_init_dynamic_rendering(device);
  if (result != VK_SUCCESS) {
    vk_startup_errorf(instance, result, "dynamic rendering");
    goto fail_dynamic_rendering;
  }

  {
    const vk_pipeline_cache_create_info cache_info = {};
    device->mem_cache = vk_pipeline_cache_create(&device->vk, &cache_info, nullptr);
    if (!device->mem_cache) {
      result = vk_startup_errorf(instance, VK_ERROR_OUT_OF_HOST_MEMORY, "create pipeline cache failed");
      goto fail_pipeline_cache;
    }
  }

  // Must come before init_perfcntr_passes, which carves its small streams out of this one.
  ko_cs_init(&device->sub_cs, device, KO_CS_MODE_SUB_STREAM, 1024, "device sub cs");
  if (device->vk.enabled_features.performanceCounterQueryPools) {
    result = init_perfcntr_passes(device);
    if (result != VK_SUCCESS) goto fail_sub_cs;
  }
  if (pdev->info->cmdbuf_start_a725_quirk) {
    result = ko_init_cmdbuf_start_a725_quirk(device);
    if (result != VK_SUCCESS) goto fail_sub_cs;
  }

  device->perfcntr_state = zp_perfcntr_state_alloc(&pdev->dev_id, -1);
  ko_init_dbg_reg_stomper(device);
  device->autotune = static_cast<ko_autotune *>(
      vk_zalloc(&device->vk.alloc, sizeof(ko_autotune), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  // This failure goes to fail_sub_cs rather than fail_timeline_cond, because the latter runs the
  // autotuner's destructor and no object exists yet.
  if (!device->autotune) {
    result = vk_startup_errorf(instance, VK_ERROR_OUT_OF_HOST_MEMORY, "OOM");
    goto fail_sub_cs;
  }
  // Constructed in place so that the memory comes from the Vulkan allocator. That is why teardown
  // calls the destructor explicitly and then vk_free instead of using delete.
  new (device->autotune) ko_autotune(device);
  // High-priority queues preempt others; shrinking tiles for them gains nothing.
  for (uint32_t i = 0; i < info->queueCreateInfoCount; i++)
    if (queue_priority(info->pQueueCreateInfos[i]) == VK_QUEUE_GLOBAL_PRIORITY_HIGH)
      device->autotune->disable_preempt_optimize();

  result = ko_init_empty_shaders(device);
  if (result != VK_SUCCESS) {
    vk_startup_errorf(instance, result, "empty shaders");
    goto fail_timeline_cond;
  }
  result = ko_init_bin_preamble(device);
  if (result != VK_SUCCESS) goto fail_timeline_cond;
  // The null acceleration structure is built only if both features are on, yet both teardown paths
  // call ko_finish_null_accel_struct regardless.
  if (device->vk.enabled_features.accelerationStructure && device->vk.enabled_features.nullDescriptor) {
    result = ko_init_null_accel_struct(device);
    if (result != VK_SUCCESS) {
      vk_startup_errorf(instance, result, "null acceleration struct");
      goto fail_timeline_cond;
    }
  }

  {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
      result = vk_startup_errorf(instance, VK_ERROR_INITIALIZATION_FAILED, "pthread condattr init");
      goto fail_timeline_cond;
    }
    // With the monotonic clock, changes to the system time cannot stretch or shorten a timed wait.
    // Callers of pthread_cond_timedwait on timeline_cond must compute their deadlines from
    // CLOCK_MONOTONIC as well.
    if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) {
      pthread_condattr_destroy(&attr);
      result = vk_startup_errorf(instance, VK_ERROR_INITIALIZATION_FAILED, "pthread condattr clock setup");
      goto fail_timeline_cond;
    }
    // The return code is saved first so that the attribute object is destroyed on success and
    // failure alike. This is the last step that can fail, so no cleanup label has to destroy
    // timeline_cond.
    int ret = pthread_cond_init(&device->timeline_cond, &attr);
    pthread_condattr_destroy(&attr);
    if (ret != 0) {
      result = vk_startup_errorf(instance, VK_ERROR_INITIALIZATION_FAILED, "pthread cond init");
      goto fail_timeline_cond;
    }
  }

  // Needs hardware support, and is given up only when the application asked for border colours
  // without a format and the workaround option is set as well. With hardware support and the
  // feature but without the option, it stays true.
  device->use_z24uint_s8uint = pdev->info->has_z24uint_s8uint &&
                               !(border_color_without_format && instance->options.enable_d24s8_border_color_workaround);
  device->use_lrz = !(ko_env.startup & KO_DEBUG_NOLRZ);
  device->submit_count = 0;
  ko_breadcrumbs_init(device);

  ko_trace_device_init(device);
  if (zp_rd_dump_env.flags & ZP_RD_DUMP_ENABLE) init_rd_output(device);

  *out = ko_device_to_handle(device);
  return VK_SUCCESS;

// Reached only once the autotuner has been constructed. The empty shaders or the null acceleration
// structure may not have been created yet, so their cleanup functions must cope with that.
fail_timeline_cond:
  ko_finish_null_accel_struct(device);
  ko_destroy_empty_shaders(device);
  device->autotune->~ko_autotune();
  vk_free(&device->vk.alloc, device->autotune);
fail_sub_cs:
  // Some jumps arrive here before the performance-counter state or the pass entries were
  // allocated; those pointers are then still null from the zeroed device.
  zp_perfcntr_state_free(device->perfcntr_state);
  ko_finish_dbg_reg_stomper(device);
  vk_free(&device->vk.alloc, device->perfcntrs_pass_cs_entries);
  ko_cs_finish(&device->sub_cs);
  vk_pipeline_cache_destroy(device->mem_cache, nullptr);
fail_pipeline_cache:
  ko_destroy_dynamic_rendering(device);
fail_dynamic_rendering:
fail_clear_blit_shaders:
  ko_destroy_clear_blit_shaders(device);
fail_global_bo_map:
  ko_bo_finish(device, device->global_bo);
fail_global_bo:
  finish_suballocators(device);
  if (pdev->has_set_iova) u_vector_finish(&device->zombie_vmas);
fail_zombie:
  util_sparse_array_finish(&device->bo_map);
  qsc_compiler_destroy(device->compiler);
fail_compiler:
  vk_meta_device_finish(&device->vk, &device->meta);
fail_meta_device:
// A failed vk_meta_device_init enters here too: the queues exist by then, but there is no meta
// state to finish.
fail_queues:
  finish_queues(device);
fail_meta:
  if (pdev->has_set_iova) util_vma_heap_finish(&device->vma);
  ko_bo_bookkeeping_finish(device);
  ko_device_destroy_mutexes(device);
  ko_drm_device_finish(device);
fail_drm:
  vk_device_finish(&device->vk);
  vk_free(&device->vk.alloc, device);
  return result;
}

// Mirrors ko_CreateDevice and also releases what was created on demand during the device's life.
// The application must have finished all work on the device first, as Vulkan requires.
VKAPI_ATTR void VKAPI_CALL ko_DestroyDevice(VkDevice _device, const VkAllocationCallbacks *) {
  VK_FROM_HANDLE(ko_device, device, _device);
  // Vulkan allows destroying a null handle, which does nothing.
  if (!device) return;
  ko_physical_device *pdev = device->physical_device;

  ko_breadcrumbs_finish(device);
  // The output is opened only when dumping was enabled at creation; a null name shows that it
  // never was.
  if (device->rd_output.name) zp_rd_output_fini(&device->rd_output);
  // Trace processing may still wait on the queues' fences.
  ko_trace_device_finish(device);
  finish_queues(device);
  // These buffers are created on first use. The flag is tested before c.bo is read, so a class
  // that was never used is skipped.
  for (ko_scratch_bo_class &c : device->scratch_bos)
    if (c.initialized.load(std::memory_order_acquire)) ko_bo_finish(device, c.bo);

  ko_destroy_clear_blit_shaders(device);
  ko_destroy_dynamic_rendering(device);
  ko_device_destroy_radix_sort(device);
  ko_finish_null_accel_struct(device);
  vk_meta_device_finish(&device->vk, &device->meta);
  ko_finish_msrtss_temporaries(device);
  vk_pipeline_cache_destroy(device->mem_cache, nullptr);
  ko_destroy_empty_shaders(device);
  ko_destroy_softfloat(device);
  // Private memory exists only if some shader came to need it; a null pointer means there is
  // nothing to release.
  for (ko_pvtmem_bo *p : {&device->fiber_pvtmem_bo, &device->wave_pvtmem_bo})
    if (p->bo) ko_bo_finish(device, p->bo);
  qsc_compiler_destroy(device->compiler);
  device->autotune->~ko_autotune();
  vk_free(&device->vk.alloc, device->autotune);
  zp_perfcntr_state_free(device->perfcntr_state);
  ko_finish_dbg_reg_stomper(device);
  ko_cs_finish(&device->sub_cs);
  vk_free(&device->vk.alloc, device->perfcntrs_pass_cs_entries);
  if (device->vis_stream_bo) ko_bo_finish(device, device->vis_stream_bo);
  if (ko_bo *tess = device->tess_bo.load(std::memory_order_acquire)) ko_bo_finish(device, tess);
  // The suballocators release their own backing buffers, so this comes after the objects that may
  // hold pieces of them and before the kernel device is closed.
  finish_suballocators(device);
  ko_bo_finish(device, device->global_bo);

  ko_drm_device_finish(device);
  if (pdev->has_set_iova) util_vma_heap_finish(&device->vma);
  util_sparse_array_finish(&device->bo_map);
  // Destroyed late, because the release calls above may still take these locks.
  ko_device_destroy_mutexes(device);
  if (pdev->has_set_iova) u_vector_finish(&device->zombie_vmas);
  pthread_cond_destroy(&device->timeline_cond);
  ko_bo_bookkeeping_finish(device);

  ko_memory_trace_finish(device);
  // Freed with the callbacks given at creation, whatever is passed here.
  VkAllocationCallbacks alloc = device->vk.alloc;
  // The callbacks were copied out first because they live inside the very memory that the next
  // call frees.
  vk_device_finish(&device->vk);
  vk_free(&alloc, device);
}
