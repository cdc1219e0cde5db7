// libFuzzer target over the disk cache's item reader, which every back end
// (one file per item, the single-file archive, the database) applies to the
// bytes it finds: any item decodes to null or to data that encodes back
// into an item decoding to the same data. Each input is also read with its
// checksum mended, so that the checks behind it are reached too. The first
// byte chooses whether the cache compresses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disk_cache_fuzz_device.h"
#include "util/crc32.h"

namespace {

disk_cache *cache;

void decode_and_check(const uint8_t *item, size_t size) {
  size_t data_size = 0;
  void *data = disk_cache_decode_item(cache, item, size, &data_size);
  if (!data) return;
  disk_cache_put_job job = {};
  job.cache = cache;
  job.data = data;
  job.size = data_size;
  job.md_type = CACHE_ITEM_TYPE_UNKNOWN;
  size_t again_size = 0, round_size = 0;
  void *again = disk_cache_encode_item(cache, &job, &again_size);
  if (!again) abort();
  void *round = disk_cache_decode_item(cache, again, again_size, &round_size);
  if (!round || round_size != data_size || memcmp(round, data, data_size)) abort();
  free(round);
  free(again);
  free(data);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  cache = fuzz_disk_cache::create();
  return cache ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  cache->compression_disabled = data[0] & 1;
  std::vector<uint8_t> item(data + 1, data + size);
  decode_and_check(item.data(), item.size());

  // The checksum sits behind the driver's keys, the type and any key list.
  size_t at = cache->driver_keys_blob_size;
  if (item.size() < at + 4) return 0;
  uint32_t type;
  memcpy(&type, item.data() + at, 4);
  at += 4;
  if (type == CACHE_ITEM_TYPE_KEY_LIST) {
    uint32_t keys;
    if (item.size() < at + 4) return 0;
    memcpy(&keys, item.data() + at, 4);
    at += 4 + sizeof(cache_key) * (size_t)keys;
  }
  if (at > item.size() || item.size() - at < 8) return 0;
  const uint32_t crc = util_hash_crc32(item.data() + at + 8, item.size() - at - 8);
  memcpy(item.data() + at, &crc, 4);
  decode_and_check(item.data(), item.size());
  return 0;
}
