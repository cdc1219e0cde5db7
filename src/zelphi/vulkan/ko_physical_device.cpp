// The physical device: identity, GMEM layout, memory heap and types, queue
// families, the on-disk cache, and the queries answered from them.
#include "zelphi/vulkan/ko_physical_device.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ombrel_version.h"

#include "util/build_id.h"
#include "util/cache_ops.h"
#include "util/disk_cache.h"
#include "util/os_misc.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_android.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_outarray.h"
#include "vulkan/runtime/vk_pipeline_cache.h"
#include "vulkan/runtime/vk_util.h"
#include "vulkan/wsi/wsi_entrypoints.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_pipeline_create.h"
#include "zelphi/vulkan/ko_shader.h"

// The kinds cached records are read back as, by their index in the data.
static const vk_pipeline_cache_object_ops *const ko_pipeline_cache_import_ops[] = {
    &ko_shader_ops, &ko_pyr_shaders_ops, nullptr};

namespace {

// Both versions carry the same patch number; fill_identity picks one of them by GPU id.
constexpr uint32_t API_VERSION_1_4 = VK_MAKE_API_VERSION(0, 1, 4, 359);
constexpr uint32_t API_VERSION_1_3 = VK_MAKE_API_VERSION(0, 1, 3, 359);

// After the flags come the queue count, the valid timestamp bits and the image transfer
// granularity. With 48 bits at the 19.2 MHz of KO_ALWAYS_ON_HZ a timestamp wraps after about 170
// days (2^48 / 19200000 is roughly 14.66 million seconds).
constexpr VkQueueFamilyProperties queue_family_normal_sparse = {
    VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT | VK_QUEUE_SPARSE_BINDING_BIT, 1, 48,
    {1, 1, 1}};
constexpr VkQueueFamilyProperties queue_family_normal = {
    VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 1, 48, {1, 1, 1}};
// Has no graphics bit, so the search in setup_queue_families for a family to double passes over
// it.
constexpr VkQueueFamilyProperties queue_family_sparse = {VK_QUEUE_SPARSE_BINDING_BIT, 1, 48, {1, 1, 1}};

// Feeds the low bytes of v to the hash, lowest first, so the digest does not depend on the host's
// byte order. The count may be at most 8, the size of b. For example, 0x0102 with a count of 4 is
// hashed as 02 01 00 00.
void put_le(blake3_hasher *h, uint64_t v, unsigned bytes) {
  uint8_t b[8];
  for (unsigned i = 0; i < bytes; i++) b[i] = uint8_t(v >> (8 * i));
  blake3_hasher_update(h, b, bytes);
}

// Everything below the caches' share of tile memory holds attachments, in
// both layouts alike until render-pass execution reserves more for layout 1.
void set_gmem_budgets(ko_physical_device *pdev) {
  // depth_offset is the lowest carved area of the tiled layout, so the bytes from 0 up to it are
  // free and the offset doubles as their count. The layout has to be filled in before this runs.
  const uint32_t usable = pdev->ccu_layout_gmem.depth_offset;
  pdev->gmem_budget[0] = pdev->gmem_budget[1] = pdev->gmem_budget_custom_resolve = usable;
}

// Needs pdev->info and gmem_size to be set. The arithmetic is 32-bit and unchecked, so
// ko_physical_device_init first compares ko_ccu_layout_bytes with gmem_size for both modes.
void compute_gmem_layout(ko_physical_device *pdev) {
  const zp_dev_info &r = *pdev->info;
  const uint32_t n = r.num_sp_cores;
  const uint32_t g = pdev->gmem_size;
  ko_ccu_layout &gm = pdev->ccu_layout_gmem;
  ko_ccu_layout &sm = pdev->ccu_layout_sysmem;
  // Cleared first because the path for chips before 8 sets only some of the fields; the position
  // buffers, for instance, stay at zero there.
  gm = {};
  sm = {};
  if (r.chip >= 8) {
    // Both layouts are carved from the top down: binning positions,
    // attributes, positions, colour cache, depth cache.
    auto carve = [&](ko_ccu_layout &l, uint32_t bv, uint32_t attr, uint32_t pos, uint32_t color, uint32_t depth,
                     uint32_t depth_fraction, uint32_t color_fraction) {
      // Sizes are per core, offsets cover all cores. With g = 1000, n = 2 and sizes bv 10, attr
      // 20, pos 30, color 40 and depth 50, the offsets come out as 980, 940, 880, 800 and 700. The
      // 300 units taken equal the sum that ko_ccu_layout_bytes returns.
      l.vpc_bv_pos_buf_size = bv;
      l.vpc_bv_pos_buf_offset = g - bv * n;
      l.vpc_attr_buf_size = attr;
      l.vpc_attr_buf_offset = g - bv * n - attr * n;
      l.vpc_pos_buf_size = pos;
      l.vpc_pos_buf_offset = l.vpc_attr_buf_offset - pos * n;
      l.color_offset = l.vpc_pos_buf_offset - color * n;
      l.depth_offset = l.color_offset - depth * n;
      l.depth_cache_fraction = depth_fraction;
      l.color_cache_fraction = color_fraction;
      l.color_cache_size = color;
      l.depth_cache_size = depth;
    };
    carve(gm, r.gmem_vpc_bv_pos_buf_size, r.gmem_vpc_attr_buf_size, r.gmem_vpc_pos_buf_size,
          r.gmem_per_ccu_color_cache_size, r.gmem_per_ccu_depth_cache_size, r.gmem_ccu_depth_cache_fraction,
          r.gmem_ccu_color_cache_fraction);
    carve(sm, r.sysmem_vpc_bv_pos_buf_size, r.sysmem_vpc_attr_buf_size, r.sysmem_vpc_pos_buf_size,
          r.sysmem_per_ccu_color_cache_size, r.sysmem_per_ccu_depth_cache_size, r.sysmem_ccu_depth_cache_fraction,
          r.sysmem_ccu_color_cache_fraction);
    pdev->usable_gmem_size_gmem = gm.depth_offset;
    set_gmem_budgets(pdev);
    return;
  }
  uint32_t usable = g;
  if (r.has_gmem_vpc_attr_buf) {
    usable -= r.gmem_vpc_attr_buf_size * n;
    gm.vpc_attr_buf_offset = g - r.gmem_vpc_attr_buf_size * n;
    gm.vpc_attr_buf_size = r.gmem_vpc_attr_buf_size;
    // In direct rendering depth starts at 0, colour follows and the attribute buffer comes after
    // both. With 4 cores, 32 KiB of depth and 64 KiB of colour each, colour starts at 128 KiB and
    // attributes at 384 KiB.
    sm.vpc_attr_buf_offset = r.sysmem_per_ccu_color_cache_size * n + r.sysmem_per_ccu_depth_cache_size * n;
    sm.vpc_attr_buf_size = r.sysmem_vpc_attr_buf_size;
  }
  // Unlike on chip 8 and later, this figure still includes the colour and depth caches, which are
  // cut from its top next. The budgets hold the room that is left for attachments.
  pdev->usable_gmem_size_gmem = usable;
  // The tiled cache is a part of the direct-rendering one, and the fraction field is a right
  // shift: 4 cores of 64 KiB with a fraction of 2 give 256 KiB >> 2 = 64 KiB below usable.
  gm.color_offset = usable - ((r.sysmem_per_ccu_color_cache_size * n) >> r.gmem_ccu_color_cache_fraction);
  gm.depth_offset = gm.color_offset - ((r.sysmem_per_ccu_depth_cache_size * n) >> r.gmem_ccu_depth_cache_fraction);
  gm.depth_cache_fraction = r.gmem_ccu_depth_cache_fraction;
  sm.color_offset = r.sysmem_per_ccu_depth_cache_size * n;
  sm.depth_offset = 0;
  sm.depth_cache_fraction = r.sysmem_ccu_depth_cache_fraction;
  set_gmem_budgets(pdev);
}

} // namespace

// Has to stay in step with compute_gmem_layout: an area added there but not here would escape the
// size check. The sums are 64-bit so that an oversized layout compares as too large instead of
// wrapping to a small number.
uint64_t ko_ccu_layout_bytes(const zp_dev_info &r, bool gmem) {
  const uint64_t n = r.num_sp_cores;
  if (r.chip >= 8) {
    const uint64_t per_core = gmem ? uint64_t(r.gmem_vpc_bv_pos_buf_size) + r.gmem_vpc_attr_buf_size +
                                         r.gmem_vpc_pos_buf_size + r.gmem_per_ccu_color_cache_size +
                                         r.gmem_per_ccu_depth_cache_size
                                   : uint64_t(r.sysmem_vpc_bv_pos_buf_size) + r.sysmem_vpc_attr_buf_size +
                                         r.sysmem_vpc_pos_buf_size + r.sysmem_per_ccu_color_cache_size +
                                         r.sysmem_per_ccu_depth_cache_size;
    return per_core * n;
  }
  if (gmem) {
    const uint64_t attr = r.has_gmem_vpc_attr_buf ? uint64_t(r.gmem_vpc_attr_buf_size) * n : 0;
    return attr + ((r.sysmem_per_ccu_color_cache_size * n) >> r.gmem_ccu_color_cache_fraction) +
           ((r.sysmem_per_ccu_depth_cache_size * n) >> r.gmem_ccu_depth_cache_fraction);
  }
  // Direct rendering also tests has_gmem_vpc_attr_buf, since compute_gmem_layout places both
  // attribute buffers under that one flag.
  const uint64_t attr = r.has_gmem_vpc_attr_buf ? uint64_t(r.sysmem_vpc_attr_buf_size) * n : 0;
  return (uint64_t(r.sysmem_per_ccu_depth_cache_size) + r.sysmem_per_ccu_color_cache_size) * n + attr;
}

namespace {

// The word is hashed into cache_uuid, so changing one of these options or debug flags also changes
// the UUID that cached shaders are kept under. A new option that alters generated code belongs
// here for the same reason.
uint32_t compile_options(const ko_physical_device *pdev) {
  const ko_options &o = pdev->instance->options;
  const zp_dev_info &r = *pdev->info;
  uint32_t word = 0;
  // Emulation is chosen only where the hardware range is at or below the limit; a GPU with a
  // larger range keeps native access even with the option on. The storage buffer case below works
  // alike.
  if (r.chip >= 7 && r.max_texel_buffer_range_elements <= 0x1ffffffe && o.enable_texel_buffer_emulation)
    word |= KO_COMPILE_TEXEL_BUFFER_EMULATION;
  if (r.chip >= 7 && r.max_storage_buffer_range_bytes <= 0x7ffffffe && o.enable_ssbo_emulation)
    word |= KO_COMPILE_SSBO_EMULATION;
  if (o.allow_oob_indirect_ubo_loads) word |= KO_COMPILE_ALLOW_OOB_INDIRECT_UBO_LOADS;
  if (ko_debug(KO_DEBUG_NOMULTIPOS)) word |= KO_COMPILE_NO_MULTIPOS;
  if (ko_debug(KO_DEBUG_COMPUTEROUNDROBIN)) word |= KO_COMPILE_COMPUTE_ROUND_ROBIN;
  return word;
}

// Fills at most four entries, which is exactly KO_MAX_MEMORY_TYPES; a further type needs a larger
// array. The has_ flags must be final before the call, as they decide which index each type gets.
void setup_memory_types(ko_physical_device *pdev) {
  uint32_t n = 0;
  pdev->memory_type_flags[n++] =
      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  if (pdev->has_cached_coherent_memory)
    pdev->memory_type_flags[n++] = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  if (pdev->has_cached_non_coherent_memory)
    pdev->memory_type_flags[n++] =
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  // Taken before the lazily allocated type is added, so the host-visible types are the indices
  // below this count.
  pdev->host_visible_memory_type_count = n;
  if (pdev->has_lazy_bos)
    pdev->memory_type_flags[n++] = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
  pdev->memory_type_count = n;
  // When the cached coherent type exists it is the second one added, hence index 1; -1 means no
  // override.
  pdev->memory_type_coherent_override =
      pdev->instance->options.override_uncached_as_cache_coherent && pdev->has_cached_coherent_memory ? 1 : -1;
}

// The normal family is index 0 on every device, and the sparse one, if present, is index 1.
void setup_queue_families(ko_physical_device *pdev) {
  uint32_t n = 0;
  pdev->queue_families[n++] = {KO_QUEUE_NORMAL, pdev->has_sparse ? &queue_family_normal_sparse : &queue_family_normal};
  if (pdev->has_sparse) pdev->queue_families[n++] = {KO_QUEUE_SPARSE, &queue_family_sparse};
  pdev->queue_family_count = n;
  pdev->doubled_queue_family = -1;
  if (pdev->instance->options.emulate_second_queue) {
    // Stops at the first graphics family, so no more than one family is doubled.
    for (uint32_t i = 0; i < n; i++) {
      if (pdev->queue_families[i].properties->queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        pdev->doubled_queue_family = int32_t(i);
        break;
      }
    }
  }
}

// Works on a copy because the tables are constants shared by all devices; only the copy shows the
// second queue.
VkQueueFamilyProperties family_properties(const ko_physical_device *pdev, uint32_t i) {
  VkQueueFamilyProperties p = *pdev->queue_families[i].properties;
  if (int32_t(i) == pdev->doubled_queue_family) p.queueCount = 2;
  return p;
}

// Reads the name and the three UUIDs, so they must be computed before the call.
void fill_identity(ko_physical_device *pdev) {
  vk_properties &p = pdev->vk.properties;
  const ko_options &o = pdev->instance->options;
  // GPU ids from 605 to 619 inclusive report 1.3; ids outside that range report 1.4.
  p.apiVersion = pdev->dev_id.gpu_id >= 605 && pdev->dev_id.gpu_id <= 619 ? API_VERSION_1_3 : API_VERSION_1_4;
  p.driverVersion = vk_get_driver_version();
  p.vendorID = o.force_vk_vendor ? uint32_t(o.force_vk_vendor) : 0x5143;
  p.deviceID = uint32_t(pdev->dev_id.chip_id);
  p.deviceType = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  snprintf(p.deviceName, sizeof(p.deviceName), "%s (%s)/unknown", pdev->name, OMBREL_REVISION);
  memcpy(p.pipelineCacheUUID, pdev->cache_uuid, VK_UUID_SIZE);
  memcpy(p.deviceUUID, pdev->device_uuid, VK_UUID_SIZE);
  memcpy(p.driverUUID, pdev->driver_uuid, VK_UUID_SIZE);
  p.driverID = VkDriverId(18);
  snprintf(p.driverName, sizeof(p.driverName), "OmbrelVK public driver");
  snprintf(p.driverInfo, sizeof(p.driverInfo), "OmbrelVK %s", zp_build_version_string());
  p.conformanceVersion = {1, 4, 0, 0};
  // Runs last so that it overwrites the identity set above. A vendor forced by option still wins,
  // while the device id, names and driver id are replaced regardless.
  if (ko_debug(KO_DEBUG_DECK_EMU)) {
    // A handheld PC's GPU, for applications that only run on one.
    if (!o.force_vk_vendor) p.vendorID = 0x1002;
    p.deviceID = 0x163f;
    snprintf(p.deviceName, sizeof(p.deviceName), "AMD Custom GPU 0405 (YELT VANGOGH)");
    p.driverID = VkDriverId(3);
    snprintf(p.driverName, sizeof(p.driverName), "yelt");
  }
}

} // namespace

// Formats twice: the first pass only measures, the second writes into a block of that length plus
// one for the terminator. The caller owns the result and frees it with the same allocator.
char *vk_asprintf(const VkAllocationCallbacks *alloc, VkSystemAllocationScope scope, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (len < 0) return nullptr;
  auto *out = static_cast<char *>(vk_alloc(alloc, size_t(len) + 1, 1, scope));
  if (!out) return nullptr;
  // The first vsnprintf used up the argument list, so it has to be started again.
  va_start(args, fmt);
  vsnprintf(out, size_t(len) + 1, fmt, args);
  va_end(args);
  return out;
}

// Looks up the library through the address of this very function, so the identity belongs to the
// binary that holds the driver and not to the application that loaded it.
bool ko_device_get_build_id(blake3_hasher *ctx) {
  const build_id_note *note = build_id_find_nhdr_for_addr(reinterpret_cast<const void *>(&ko_device_get_build_id));
  if (note) {
    blake3_hasher_update(ctx, build_id_data(note), build_id_length(note));
    return true;
  }
  // Without a build-id note the modification time of the library file stands in for the build,
  // which changes the hash when the file is replaced by a newer one.
  Dl_info info;
  if (!dladdr(reinterpret_cast<const void *>(&ko_device_get_build_id), &info) || !info.dli_fname) return false;
  struct stat st;
  if (stat(info.dli_fname, &st) != 0) return false;
  if (st.st_mtime == 0) {
    fprintf(stderr, "Zuna: The provided filesystem timestamp for the cache is bogus! Disabling On-disk cache.\n");
    return false;
  }
  put_le(ctx, uint32_t(st.st_mtime), 4);
  return true;
}

// Despite its name heap_memory_percent is a fraction: 0.5 means half. At 0 a value is chosen from
// the memory size and stored back into the instance, so later calls reuse it. With 4 GiB of memory
// the heap is 2 GiB, with 8 GiB it is 6 GiB.
uint64_t ko_get_system_heap_size(ko_physical_device *pdev) {
  uint64_t total = 0;
  if (!os_get_total_physical_memory(&total)) total = 0;
  float fraction = pdev->instance->options.heap_memory_percent;
  if (fraction == 0.0f) {
    if (total <= (1ull << 30))
      fraction = 0.25f;
    else if (total <= (4ull << 30))
      fraction = 0.5f;
    else
      fraction = 0.75f;
    pdev->instance->options.heap_memory_percent = fraction;
  }
  // Rounds down to a whole MiB. The address-space cap comes afterwards, so a capped size need not
  // be a multiple of a MiB; a va_size of 0 means no cap.
  uint64_t size = uint64_t(fraction * float(total)) & ~uint64_t(0xfffff);
  if (pdev->va_size && size > pdev->va_size) size = pdev->va_size;
  return size;
}

// Expects pdev->instance, dev_id, gmem_size and the capability flags to be set already, since the
// helpers called here read them. The steps build on each other: the info table feeds the layout
// and compile options, these feed the cache UUID, and that feeds the identity and the disk cache.
VkResult ko_physical_device_init(ko_physical_device *pdev, ko_instance *instance) {
  const char *table_name = zp_dev_name(&pdev->dev_id);
  if (!table_name)
    return vk_startup_errorf(instance, VK_ERROR_INCOMPATIBLE_DRIVER, "device (chip_id = %" PRIX64 ", gpu_id = %u) is unsupported",
                             pdev->dev_id.chip_id, pdev->dev_id.gpu_id);
  zp_dev_info info = zp_dev_info_get(&pdev->dev_id);
  const zp_dev_info *raw = zp_dev_info_raw(&pdev->dev_id);

  const char *suffix = info.has_sw_fuse && !pdev->has_raytracing ? " (raytracing disabled)" : "";
  // A table name starting with ZP loses those two letters: ZP740 would become "OmbrelVK-public
  // Adreno (TM) 740". Other names are used as they are.
  if (strncmp(table_name, "ZP", 2) == 0)
    pdev->name = vk_asprintf(&instance->vk.alloc, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE,
                             "OmbrelVK-public Adreno (TM) %s%s", table_name + 2, suffix);
  else
    pdev->name = vk_asprintf(&instance->vk.alloc, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE, "%s%s", table_name, suffix);
  if (!pdev->name) return vk_startup_errorf(instance, VK_ERROR_OUT_OF_HOST_MEMORY, "device name alloc fail");

  VkResult result = VK_SUCCESS;
  if (raw->chip < 6 || raw->chip > 8) {
    result = vk_startup_errorf(instance, VK_ERROR_INITIALIZATION_FAILED, "device %s is unsupported", pdev->name);
    goto fail;
  }

  pdev->dev_info = info;
  pdev->info = &pdev->dev_info;
  // Areas carved from a GMEM too small for them would wrap around and
  // overlap: such a GPU cannot be driven.
  for (bool gmem : {true, false}) {
    const uint64_t need = ko_ccu_layout_bytes(info, gmem);
    // A need equal to gmem_size passes and, in tiled mode, leaves budgets of 0 bytes.
    if (need > pdev->gmem_size) {
      result = vk_startup_errorf(instance, VK_ERROR_INITIALIZATION_FAILED,
                                 "GMEM of %u bytes cannot hold the %" PRIu64 " bytes of caches of %s rendering",
                                 pdev->gmem_size, need, gmem ? "tiled" : "direct");
      goto fail;
    }
  }
  compute_gmem_layout(pdev);

  if (instance->options.dont_reserve_descriptor_set) {
    pdev->usable_sets = info.max_sets;
    pdev->reserved_set_idx = -1;
  } else {
    // The last set is held back from applications: with max_sets of 8, sets 0 to 6 are usable and
    // index 7 is reserved. An index of -1 means none is.
    pdev->usable_sets = info.max_sets - 1;
    pdev->reserved_set_idx = int32_t(info.max_sets - 1);
  }

  // Must follow the assignment of pdev->info, which it reads, and precede the hash below, which
  // includes it.
  pdev->compile_options = compile_options(pdev);

  {
    blake3_hasher h;
    blake3_hasher_init(&h);
    if (!ko_device_get_build_id(&h)) {
      result = vk_startup_errorf(instance, VK_ERROR_INITIALIZATION_FAILED, "cannot generate UUID");
      goto fail;
    }
    // Each value has a fixed width, so neighbouring fields cannot run together in the hash.
    put_le(&h, uint32_t(pdev->dev_id.chip_id), 4);
    put_le(&h, pdev->uche_trap_base, 8);
    put_le(&h, pdev->compile_options, 4);
    uint8_t digest[32];
    blake3_hasher_finalize(&h, digest, sizeof(digest));
    // Keeps the first VK_UUID_SIZE bytes of the 32-byte digest. They serve both as
    // pipelineCacheUUID and as the timestamp of the disk cache.
    memcpy(pdev->cache_uuid, digest, VK_UUID_SIZE);
  }

  pdev->double_threadsize = info.supports_double_threadsize && !instance->options.restrict_subgroup_size_64;

  pdev->level1_dcache_size = util_cache_granularity();
  // A granularity of 0 drops the cached non-coherent type, so this has to be settled before the
  // memory types are built.
  pdev->has_cached_non_coherent_memory = pdev->level1_dcache_size != 0;
  setup_memory_types(pdev);

  // A bank bit of 0, or -1 in the next two fields, means no value was supplied, and the table's
  // default is used.
  if (pdev->ubwc_highest_bank_bit == 0) pdev->ubwc_highest_bank_bit = info.highest_bank_bit;
  if (pdev->ubwc_bank_swizzle_levels == -1) pdev->ubwc_bank_swizzle_levels = int32_t(info.ubwc_swizzle_levels);
  if (pdev->ubwc_macrotile_mode == -1) pdev->ubwc_macrotile_mode = int32_t(info.macrotile_mode);

  zp_get_driver_uuid(pdev->driver_uuid);
  zp_get_device_uuid(pdev->device_uuid, &pdev->dev_id);

  {
    // The braces keep this initialised variable out of the way of the earlier jumps to fail, which
    // C++ does not allow to cross an initialisation in the same scope.
    vk_physical_device_dispatch_table dispatch = {};
    vk_physical_device_dispatch_table_from_entrypoints(&dispatch, &ko_physical_device_entrypoints, true);
    vk_physical_device_dispatch_table_from_entrypoints(&dispatch, &wsi_physical_device_entrypoints, false);
    result = vk_physical_device_init(&pdev->vk, &instance->vk, nullptr, nullptr, nullptr, &dispatch);
    if (result != VK_SUCCESS) goto fail;
  }
  pdev->vk.supported_sync_types = pdev->sync_types;
  pdev->vk.pipeline_cache_import_ops = ko_pipeline_cache_import_ops;

  // The Android buffer extensions need gralloc to read buffer layouts.
  pdev->has_gralloc = vk_android_get_ugralloc() != nullptr;

  fill_identity(pdev);
  ko_physical_device_fill_caps(pdev);
  setup_queue_families(pdev);

  {
    // Two hex digits per byte plus the terminator. Each snprintf also writes a null that the next
    // one overwrites, and the last stays as the end of the string.
    char timestamp[2 * VK_UUID_SIZE + 1];
    for (unsigned i = 0; i < VK_UUID_SIZE; i++) snprintf(timestamp + 2 * i, 3, "%02x", pdev->cache_uuid[i]);
    pdev->vk.disk_cache = disk_cache_create(pdev->name, timestamp, 0);
  }

  if (info.chip >= 8) pdev->has_perfcntrs = false;
  return VK_SUCCESS;

fail:
  // No step after a successful vk_physical_device_init jumps here, so the base needs no teardown.
  // Only the name is released; pdev and its file descriptors are left to the caller.
  vk_free(&instance->vk.alloc, pdev->name);
  pdev->name = nullptr;
  return result;
}

// The cast relies on vk being the first member of ko_physical_device. The instance is read up
// front, and pdev is freed last because the steps before still use it.
void ko_destroy_physical_device(vk_physical_device *vk_pdev) {
  auto *pdev = reinterpret_cast<ko_physical_device *>(vk_pdev);
  vk_instance *instance = vk_pdev->instance;
  close(pdev->local_fd);
  if (pdev->master_fd != -1) close(pdev->master_fd);
  if (pdev->dma_fd != -1) close(pdev->dma_fd);
  if (vk_pdev->disk_cache) disk_cache_destroy(vk_pdev->disk_cache);
  vk_free(&instance->alloc, pdev->name);
  vk_physical_device_finish(vk_pdev);
  vk_free(&instance->alloc, pdev);
}

void ko_physical_device_get_global_priority_properties(const ko_physical_device *pdev, ko_queue_type type,
                                                       VkQueueFamilyGlobalPriorityProperties *props) {
  if (type == KO_QUEUE_SPARSE) {
    props->priorityCount = 1;
    props->priorities[0] = VK_QUEUE_GLOBAL_PRIORITY_MEDIUM;
    return;
  }
  // One level is medium, two add high, three or more add low below.
  static const VkQueueGlobalPriority by_levels[3][3] = {
      {VK_QUEUE_GLOBAL_PRIORITY_MEDIUM},
      {VK_QUEUE_GLOBAL_PRIORITY_MEDIUM, VK_QUEUE_GLOBAL_PRIORITY_HIGH},
      {VK_QUEUE_GLOBAL_PRIORITY_LOW, VK_QUEUE_GLOBAL_PRIORITY_MEDIUM, VK_QUEUE_GLOBAL_PRIORITY_HIGH}};
  // Clamped to 1 to 3 because it selects a row of the table: a count of 5 uses the third row, a
  // count of 0 is treated as one level.
  uint32_t levels = pdev->submitqueue_priority_count < 3 ? pdev->submitqueue_priority_count : 3;
  if (levels == 0) levels = 1;
  props->priorityCount = levels;
  for (uint32_t i = 0; i < levels; i++) props->priorities[i] = by_levels[levels - 1][i];
}

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceQueueFamilyProperties2(VkPhysicalDevice physicalDevice, uint32_t *count,
                                                                      VkQueueFamilyProperties2 *props) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  vk_outarray<VkQueueFamilyProperties2> out(props, count);
  for (uint32_t i = 0; i < pdev->queue_family_count; i++) {
    VkQueueFamilyProperties2 *p = out.append();
    // Goes on without a slot instead of stopping, so that the remaining families are still counted
    // when the array is short or absent.
    if (!p) continue;
    p->queueFamilyProperties = family_properties(pdev, i);
    for (auto *ext = static_cast<VkBaseOutStructure *>(p->pNext); ext; ext = ext->pNext) {
      switch (ext->sType) {
      case VK_STRUCTURE_TYPE_QUEUE_FAMILY_GLOBAL_PRIORITY_PROPERTIES:
        ko_physical_device_get_global_priority_properties(
            pdev, pdev->queue_families[i].type, reinterpret_cast<VkQueueFamilyGlobalPriorityProperties *>(ext));
        break;
      case VK_STRUCTURE_TYPE_QUEUE_FAMILY_OWNERSHIP_TRANSFER_PROPERTIES_KHR:
        // One bit for each family: with two families the mask is (1 << 2) - 1 = 3.
        reinterpret_cast<VkQueueFamilyOwnershipTransferPropertiesKHR *>(ext)->optimalImageTransferToQueueFamilies =
            (1u << pdev->queue_family_count) - 1;
        break;
      default:
        break;
      }
    }
  }
}

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceMemoryProperties2(VkPhysicalDevice physicalDevice,
                                                                 VkPhysicalDeviceMemoryProperties2 *props2) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  VkPhysicalDeviceMemoryProperties &p = props2->memoryProperties;
  p = {};
  p.memoryTypeCount = pdev->memory_type_count;
  // The 0 is the heap index: all types share the single heap.
  for (uint32_t i = 0; i < pdev->memory_type_count; i++) p.memoryTypes[i] = {pdev->memory_type_flags[i], 0};
  p.memoryHeapCount = 1;
  p.memoryHeaps[0] = {pdev->heap.size, pdev->heap.flags};
  for (auto *ext = static_cast<VkBaseOutStructure *>(props2->pNext); ext; ext = ext->pNext) {
    if (ext->sType != VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT) continue;
    auto *budget = reinterpret_cast<VkPhysicalDeviceMemoryBudgetPropertiesEXT *>(ext);
    // Clears the entries of all heaps, since only heap 0 is filled in below.
    memset(budget->heapBudget, 0, sizeof(budget->heapBudget));
    memset(budget->heapUsage, 0, sizeof(budget->heapUsage));
    // Relaxed is enough, as the counter is reported as a snapshot and orders no other data.
    uint64_t used = pdev->heap.used.load(std::memory_order_relaxed);
    budget->heapUsage[0] = used;
    uint64_t available = 0;
    if (!os_get_available_system_memory(&available)) {
      const void *obj = pdev;
      vk_log_objs(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, 1, &obj,
                  "Failed to query available system memory");
      continue;
    }
    // What is in use plus 90% of what the system still has, capped at the heap and rounded down to
    // a MiB. With 1 GiB used and 2 GiB available that is 2.8 GiB, reported as 2867 MiB.
    uint64_t b = used + uint64_t(0.9 * double(available));
    if (b > pdev->heap.size) b = pdev->heap.size;
    budget->heapBudget[0] = b & ~uint64_t(0xfffff);
  }
}

VKAPI_ATTR VkResult VKAPI_CALL ko_GetPhysicalDeviceFragmentShadingRatesKHR(
    VkPhysicalDevice physicalDevice, uint32_t *count, VkPhysicalDeviceFragmentShadingRateKHR *rates) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  struct rate {
    uint32_t w, h;
    VkSampleCountFlags samples;
    bool a8xx_only;
  };
  // Ordered by falling width, then falling height, as Vulkan requires; a new rate must keep that
  // order. The masks are sample count bits, so 0x3 allows 1 and 2 samples and 0x7 allows 1, 2 and
  // 4. Chips before 8 skip 2x4 and list six rates.
  static const rate list[] = {{4, 4, 0x1, false}, {4, 2, 0x3, false}, {2, 4, 0x3, true}, {2, 2, 0x7, false},
                              {2, 1, 0x7, false}, {1, 2, 0x7, false}, {1, 1, ~0u, false}};
  vk_outarray<VkPhysicalDeviceFragmentShadingRateKHR> out(rates, count);
  for (const rate &r : list) {
    if (r.a8xx_only && pdev->info->chip < 8) continue;
    if (VkPhysicalDeviceFragmentShadingRateKHR *p = out.append()) {
      p->sampleCounts = r.samples;
      p->fragmentSize = {r.w, r.h};
    }
  }
  return out.status();
}

