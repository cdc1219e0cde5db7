// Writes seed inputs for the disk-cache item fuzz target: items as the cache
// writes them for text, binary and empty data, a key list, compressed and
// not, each led by the target's compression byte.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "disk_cache_fuzz_device.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  disk_cache *cache = fuzz_disk_cache::create();
  if (!cache) return 1;
  std::string text;
  for (int i = 0; i < 64; i++) text += "shader cache entry " + std::to_string(i) + "\n";
  std::string binary;
  for (int i = 0; i < 700; i++) binary += char(i * 37 % 251);
  std::string empty;
  cache_key keys[2] = {{1, 2, 3}, {4, 5, 6}};
  int n = 0;
  for (bool raw : {false, true}) {
    cache->compression_disabled = raw;
    for (const std::string *d : {&text, &binary, &empty}) {
      for (bool list : {false, true}) {
        disk_cache_put_job job = {};
        job.cache = cache;
        job.data = const_cast<char *>(d->data());
        job.size = d->size();
        job.md_type = list ? CACHE_ITEM_TYPE_KEY_LIST : CACHE_ITEM_TYPE_UNKNOWN;
        job.keys = keys;
        job.num_keys = list ? 2 : 0;
        size_t size = 0;
        void *item = disk_cache_encode_item(cache, &job, &size);
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
        FILE *f = fopen(path.c_str(), "wb");
        const unsigned char head = raw;
        if (!item || !f || fwrite(&head, 1, 1, f) != 1 || fwrite(item, 1, size, f) != size) return 1;
        fclose(f);
        free(item);
      }
    }
  }
  disk_cache_destroy(cache);
  return 0;
}
