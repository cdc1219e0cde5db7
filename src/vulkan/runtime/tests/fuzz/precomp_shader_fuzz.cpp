// libFuzzer target over the pre-compiled shader's cache form: any bytes
// either give null or an object that writes the bytes it read back out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pipeline_cache_fuzz_device.h"
#include "vulkan/runtime/vk_pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz_cache::device d;
  static const uint8_t key[32] = {1};
  blob_reader r;
  blob_reader_init(&r, data, size);
  vk_pipeline_cache_object *o = vk_pipeline_precomp_shader_deserialize(&d.dev, key, 32, &r);
  if (!o) return 0;
  const size_t used = size_t(r.current - r.data);
  blob b;
  blob_init(&b);
  if (!vk_pipeline_precomp_shader_serialize(o, &b) || b.size != used || memcmp(b.data, data, used)) abort();
  blob_finish(&b);
  vk_pipeline_cache_object_unref(&d.dev, o);
  return 0;
}
