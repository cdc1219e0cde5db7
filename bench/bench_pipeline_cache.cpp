// Pipeline caches: a lookup hit by a 32-byte key against std::unordered_map,
// and vkGetPipelineCacheData of 1000 objects against a memcpy of its bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_pipeline_cache.h"

namespace {

// Times cache hits and serialisation against a standard map and a memcpy. No Vulkan device is
// created: the structures are zeroed, and only the allocator and the physical device pointer are
// set, which is what filled and the benchmarks work with. That pointer refers to the object's own
// pdev, so a copy would still point into the original. The device must outlive the cache, so each
// benchmark destroys the cache before its device goes out of scope.
struct bench_device {
  vk_physical_device pdev = {};
  vk_device dev = {};
  bench_device() {
    dev.alloc = *vk_default_allocator();
    dev.physical = &pdev;
  }
};

std::string key_of(int i) {
  std::string k(32, '\0');
  for (int b = 0; b < 32; b++) k[size_t(b)] = char((i * 131 + b * 7) & 0xff);
  // The byte pattern alone repeats every 256 values of i (0 and 256 give the same bytes), so the
  // first four bytes are overwritten with i itself to make the keys distinct.
  memcpy(k.data(), &i, sizeof(i));
  return k;
}

vk_pipeline_cache *filled(bench_device &d, int n, size_t payload) {
  const vk_pipeline_cache_create_info info = {nullptr, true, false, true, nullptr};
  vk_pipeline_cache *cache = vk_pipeline_cache_create(&d.dev, &info, nullptr);
  std::string data(payload, 'x');
  for (int i = 0; i < n; i++) {
    std::string k = key_of(i);
    // The call returns a reference for the caller. Dropping it at once leaves the object held by
    // the cache alone.
    vk_pipeline_cache_object_unref(&d.dev, vk_pipeline_cache_create_and_insert_object(
                                               cache, k.data(), 32, data.data(), data.size(), nullptr));
  }
  return cache;
}

void BM_CacheLookupHit(benchmark::State &state) {
  bench_device d;
  const int n = int(state.range(0));
  vk_pipeline_cache *cache = filled(d, n, 64);
  std::vector<std::string> keys;
  for (int i = 0; i < n; i++) keys.push_back(key_of(i));
  size_t i = 0;
  for (auto _ : state) {
    vk_pipeline_cache_object *o =
        vk_pipeline_cache_lookup_object(cache, keys[i].data(), 32, &vk_raw_data_cache_object_ops, nullptr);
    benchmark::DoNotOptimize(o);
    // Each hit hands out a reference, so giving it back is part of the timed cost.
    vk_pipeline_cache_object_unref(&d.dev, o);
    i = (i + 1) % keys.size();
  }
  vk_pipeline_cache_destroy(cache, nullptr);
}
BENCHMARK(BM_CacheLookupHit)->Arg(16)->Arg(1000);

void BM_UnorderedMapLookupHit(benchmark::State &state) {
  const int n = int(state.range(0));
  std::unordered_map<std::string, std::string> map;
  std::vector<std::string> keys;
  for (int i = 0; i < n; i++) {
    keys.push_back(key_of(i));
    map.emplace(keys.back(), std::string(64, 'x'));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i]));
    i = (i + 1) % keys.size();
  }
}
BENCHMARK(BM_UnorderedMapLookupHit)->Arg(16)->Arg(1000);

void BM_GetPipelineCacheData1000(benchmark::State &state) {
  bench_device d;
  vk_pipeline_cache *cache = filled(d, 1000, size_t(state.range(0)));
  VkDevice dev = reinterpret_cast<VkDevice>(&d.dev);
  VkPipelineCache h = reinterpret_cast<VkPipelineCache>(cache);
  size_t size = 0;
  // With a null buffer the call only reports the size needed, which then sizes out.
  vk_common_GetPipelineCacheData(dev, h, &size, nullptr);
  std::vector<uint8_t> out(size);
  for (auto _ : state) {
    // The size is both input and output, so it is set to the full capacity again for each call.
    size_t s = out.size();
    vk_common_GetPipelineCacheData(dev, h, &s, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  vk_pipeline_cache_destroy(cache, nullptr);
}
BENCHMARK(BM_GetPipelineCacheData1000)->Arg(256)->Arg(4096);

void BM_MemcpyOfTheSameBytes(benchmark::State &state) {
  // Worked out by hand, not queried from a cache: 32 is the key length, and a payload of 256 gives
  // 36 + 1000 * 300 = 300036 bytes. It has to follow any change to the serialised layout.
  const size_t size = 36 + 1000 * (12 + 32 + size_t(state.range(0)));
  std::vector<uint8_t> in(size, 1), out(size);
  for (auto _ : state) {
    memcpy(out.data(), in.data(), size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_MemcpyOfTheSameBytes)->Arg(256)->Arg(4096);

} // namespace
