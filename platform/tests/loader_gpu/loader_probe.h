// What the probes run through the Khronos loader share: a failure check that
// ends the probe, the loader's instance on the one physical device, its
// device with the handles and memory types a probe keeps, and command
// buffers recorded, submitted and waited for one at a time.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include <vulkan/vulkan.h>

#define CHECK(x)                                                                                   \
  do {                                                                                             \
    if (!(x)) {                                                                                    \
      fprintf(stderr, "failed: %s\n", #x);                                                         \
      return 1;                                                                                    \
    }                                                                                              \
  } while (0)

struct loader_instance {
  PFN_vkGetInstanceProcAddr gipa = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice pdev = VK_NULL_HANDLE;
};

// 0 on success, else 1 after saying what failed.
inline int open_loader_instance(loader_instance &out) {
  void *lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  CHECK(lib);
  out.gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
  CHECK(out.gipa);
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "probe", 1, nullptr, 0, VK_API_VERSION_1_3};
  VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
  CHECK(reinterpret_cast<PFN_vkCreateInstance>(out.gipa(nullptr, "vkCreateInstance"))(&ici, nullptr,
                                                                                      &out.instance) == VK_SUCCESS);
  auto enumerate =
      reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(out.gipa(out.instance, "vkEnumeratePhysicalDevices"));
  uint32_t n = 1;
  CHECK(enumerate(out.instance, &n, &out.pdev) >= 0 && n == 1);
  return 0;
}

// A primary command buffer of `pool`, begun. 0 on success, else 1 after
// saying what failed.
inline int begin_commands(PFN_vkGetDeviceProcAddr gdpa, VkDevice dev, VkCommandPool pool, VkCommandBuffer &cmd) {
  auto allocate = reinterpret_cast<PFN_vkAllocateCommandBuffers>(gdpa(dev, "vkAllocateCommandBuffers"));
  auto begin = reinterpret_cast<PFN_vkBeginCommandBuffer>(gdpa(dev, "vkBeginCommandBuffer"));
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  CHECK(allocate(dev, &ai, &cmd) == VK_SUCCESS);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  CHECK(begin(cmd, &bi) == VK_SUCCESS);
  return 0;
}

// Ends `cmd`, submits it alone to `queue` and waits until the queue is idle.
// 0 on success, else 1 after saying what failed.
inline int submit_and_wait(PFN_vkGetDeviceProcAddr gdpa, VkDevice dev, VkQueue queue, VkCommandBuffer cmd) {
  auto end = reinterpret_cast<PFN_vkEndCommandBuffer>(gdpa(dev, "vkEndCommandBuffer"));
  auto submit = reinterpret_cast<PFN_vkQueueSubmit>(gdpa(dev, "vkQueueSubmit"));
  auto wait = reinterpret_cast<PFN_vkQueueWaitIdle>(gdpa(dev, "vkQueueWaitIdle"));
  CHECK(end(cmd) == VK_SUCCESS);
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cmd, 0, nullptr};
  CHECK(submit(queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS);
  CHECK(wait(queue) == VK_SUCCESS);
  return 0;
}

// A primary command buffer of a probe's command pool, begun; submit() ends
// it, runs it alone on the probe's queue, waits and frees it. `V` holds the
// handles gdpa, dev, queue and pool.
template <typename V> struct recorder {
  const V &v;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  const bool begun;
  explicit recorder(const V &vv) : v(vv), begun(begin_commands(v.gdpa, v.dev, v.pool, cb) == 0) {}
  // false after saying what failed.
  bool submit() {
    const bool ok = begun && submit_and_wait(v.gdpa, v.dev, v.queue, cb) == 0;
    if (cb) reinterpret_cast<PFN_vkFreeCommandBuffers>(v.gdpa(v.dev, "vkFreeCommandBuffers"))(v.dev, v.pool, 1, &cb);
    return ok;
  }
};

// A device of the one physical device with host image copies and image
// compression control, its queue and a command pool; closing it destroys the
// instance too.
struct loader_device {
  VkDevice dev;
  VkQueue queue;
  VkCommandPool pool;
  PFN_vkGetDeviceProcAddr gdpa;
};

// 0 on success, else 1 after saying what failed. `ext` and its feature
// structure `features` (whose pNext this sets) are enabled besides.
inline int open_loader_device(const loader_instance &li, loader_device &out, const char *ext = nullptr,
                              void *features = nullptr) {
  auto create = reinterpret_cast<PFN_vkCreateDevice>(li.gipa(li.instance, "vkCreateDevice"));
  out.gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(li.gipa(li.instance, "vkGetDeviceProcAddr"));
  CHECK(create && out.gdpa);
  const float prio = 1.0f;
  VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
  // The loader's instance is of Vulkan 1.3: host image copies come from
  // the extension.
  VkPhysicalDeviceHostImageCopyFeatures host = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_IMAGE_COPY_FEATURES};
  host.hostImageCopy = VK_TRUE;
  VkPhysicalDeviceImageCompressionControlFeaturesEXT compression = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_COMPRESSION_CONTROL_FEATURES_EXT, &host, VK_TRUE};
  const char *exts[] = {"VK_EXT_host_image_copy", "VK_EXT_image_compression_control", ext};
  void *chain = &compression;
  if (features) {
    static_cast<VkBaseOutStructure *>(features)->pNext = static_cast<VkBaseOutStructure *>(chain);
    chain = features;
  }
  VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, chain, 0, 1, &q, 0, nullptr, ext ? 3u : 2u, exts};
  CHECK(create(li.pdev, &dci, nullptr, &out.dev) == VK_SUCCESS);
  reinterpret_cast<PFN_vkGetDeviceQueue>(out.gdpa(out.dev, "vkGetDeviceQueue"))(out.dev, 0, 0, &out.queue);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  CHECK(reinterpret_cast<PFN_vkCreateCommandPool>(out.gdpa(out.dev, "vkCreateCommandPool"))(out.dev, &pi, nullptr,
                                                                                           &out.pool) == VK_SUCCESS);
  return 0;
}

// The handles of a probe that keeps its own table of device functions.
struct loader_handles {
  PFN_vkGetInstanceProcAddr gipa;
  VkInstance instance;
  VkPhysicalDevice pdev;
  VkDevice dev;
  VkQueue queue;
  VkCommandPool pool;
  VkPhysicalDeviceMemoryProperties mp;
  PFN_vkGetDeviceProcAddr gdpa;
};

// The handles of `li` and `d`, with the memory types of the physical device.
inline void take_handles(const loader_instance &li, const loader_device &d, loader_handles &h) {
  h.gipa = li.gipa, h.instance = li.instance, h.pdev = li.pdev;
  auto memory_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      li.gipa(li.instance, "vkGetPhysicalDeviceMemoryProperties"));
  memory_properties(li.pdev, &h.mp);
  h.dev = d.dev, h.queue = d.queue, h.pool = d.pool, h.gdpa = d.gdpa;
}

// The first memory type of `bits` in `v.mp` with the properties `want`, ~0u
// where there is none.
template <typename V> uint32_t find_type(const V &v, uint32_t bits, VkMemoryPropertyFlags want) {
  for (uint32_t t = 0; t < v.mp.memoryTypeCount; t++)
    if ((bits & (1u << t)) && (v.mp.memoryTypes[t].propertyFlags & want) == want) return t;
  return ~0u;
}

inline void close_loader_device(const loader_instance &li, loader_device &d) {
  reinterpret_cast<PFN_vkDestroyCommandPool>(d.gdpa(d.dev, "vkDestroyCommandPool"))(d.dev, d.pool, nullptr);
  reinterpret_cast<PFN_vkDestroyDevice>(d.gdpa(d.dev, "vkDestroyDevice"))(d.dev, nullptr);
  reinterpret_cast<PFN_vkDestroyInstance>(li.gipa(li.instance, "vkDestroyInstance"))(li.instance, nullptr);
}

// Fetches `N` counts from the simulated GPU's `symbol` (absent outside
// it) and says them on standard error through `format`, a %llu each.
template <size_t N, size_t... I>
inline void report_counts(const char *symbol, const char *format, std::index_sequence<I...> = {}) {
  if constexpr (sizeof...(I) != N) {
    report_counts<N>(symbol, format, std::make_index_sequence<N>());
  } else {
    using counts_fn = void (*)(uint64_t *);
    if (auto get = reinterpret_cast<counts_fn>(dlsym(RTLD_DEFAULT, symbol))) {
      uint64_t n[N] = {};
      get(n);
      fprintf(stderr, format, (unsigned long long)n[I]...);
    }
  }
}

// The simulated GPU's count of draws that bins ran and skipped by their
// visibility streams, of streams that overflowed and of binning passes run
// on the binning thread.
inline void report_bin_stats() {
  report_counts<4>("ombrel_kgsl_bin_stats",
                   "bin draws: %llu run, %llu skipped\nstreams overflowed: %llu\nconcurrent binning passes: %llu\n");
}

// The count of draws that ran the LRZ test and that wrote LRZ bounds, of the
// samples it culled and of the LRZ clears, so that a script can tell that
// its run used LRZ (or did not).
inline void report_lrz_stats() {
  report_counts<4>("ombrel_kgsl_lrz_stats",
                   "lrz draws: %llu tested, %llu written, %llu samples culled\nlrz clears: %llu\n");
}

// The count of UBWC blocks the writers stored and of reads that found them
// so, so that a script can tell that its run had UBWC on (or off).
inline void report_ubwc_stats() {
  report_counts<2>("ombrel_kgsl_ubwc_stats", "ubwc blocks: %llu written, %llu read\n");
}
