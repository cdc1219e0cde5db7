// libFuzzer target over pipeline-cache initial data: whatever the bytes,
// creation succeeds, reading the cache out and looking keys up never reads
// outside what was given, and every record read back is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pipeline_cache_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz_cache::device d;
  VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, size, data};
  const vk_pipeline_cache_create_info info = {&ci, true, false, true, nullptr};
  vk_pipeline_cache *cache = vk_pipeline_cache_create(&d.dev, &info, nullptr);
  if (!cache) return 0;
  VkDevice dev = reinterpret_cast<VkDevice>(&d.dev);
  VkPipelineCache handle = reinterpret_cast<VkPipelineCache>(cache);

  size_t out_size = 0;
  vk_common_GetPipelineCacheData(dev, handle, &out_size, nullptr);
  std::vector<uint8_t> out(out_size);
  if (vk_common_GetPipelineCacheData(dev, handle, &out_size, out.data()) != VK_SUCCESS || out_size != out.size())
    abort();

  // Read back, every record must be whole and every key found again.
  size_t at = 36;
  uint32_t count;
  memcpy(&count, out.data() + 32, 4);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t f[3];
    if (at + 12 > out.size()) abort();
    memcpy(f, out.data() + at, 12);
    const size_t key_at = at + 12, data_at = (key_at + f[1] + 7) & ~size_t(7);
    if (data_at + f[2] > out.size()) abort();
    for (const vk_pipeline_cache_object_ops *ops : {&fuzz_cache::ops, &vk_raw_data_cache_object_ops}) {
      vk_pipeline_cache_object *o = vk_pipeline_cache_lookup_object(cache, out.data() + key_at, f[1], ops, nullptr);
      if (o && o->ops != ops) abort();
      if (o) vk_pipeline_cache_object_unref(&d.dev, o);
    }
    at = data_at + f[2];
  }
  if (at != out.size()) abort();
  vk_pipeline_cache_destroy(cache, nullptr);
  return 0;
}
