// Writes seed inputs for the pipeline-cache fuzz target: caches holding raw
// records and records of the checked kind, read out as an application would.
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline_cache_fuzz_device.h"

// Writes four files, seed0 to seed3, into the folder given; seed n comes from a cache given n + 1
// objects. The data is read in the usual two calls, size first and bytes second, and a file that
// can't be written in full ends the run with 1.
int main(int argc, char **argv) {
  if (argc != 2) return 2;
  fuzz_cache::device d;
  VkDevice dev = reinterpret_cast<VkDevice>(&d.dev);
  for (int seed = 0; seed < 4; seed++) {
    const vk_pipeline_cache_create_info info = {nullptr, true, false, true, nullptr};
    vk_pipeline_cache *cache = vk_pipeline_cache_create(&d.dev, &info, nullptr);
    for (int i = 0; i <= seed; i++) {
      // Keys grow as 1, 6, 11 and 16 letters. The byte after TK counts the x bytes behind it, so i
      // = 2 gives TK, 6 and six x.
      std::string key(size_t(1 + 5 * i), char('a' + i)), payload = "TK";
      payload += char(i * 3);
      payload += std::string(size_t(i * 3), 'x');
      // Odd i passes the checked ops, even i passes null for a raw record.
      auto *o = vk_pipeline_cache_create_and_insert_object(cache, key.data(), uint32_t(key.size()), payload.data(),
                                                           payload.size(), i % 2 ? &fuzz_cache::ops : nullptr);
      if (o) vk_pipeline_cache_object_unref(&d.dev, o);
    }
    size_t size = 0;
    VkPipelineCache h = reinterpret_cast<VkPipelineCache>(cache);
    vk_common_GetPipelineCacheData(dev, h, &size, nullptr);
    std::vector<uint8_t> out(size);
    vk_common_GetPipelineCacheData(dev, h, &size, out.data());
    std::string path = std::string(argv[1]) + "/seed" + std::to_string(seed);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(out.data(), 1, out.size(), f) != out.size()) return 1;
    fclose(f);
    vk_pipeline_cache_destroy(cache, nullptr);
  }
  return 0;
}
