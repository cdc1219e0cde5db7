// libFuzzer target over the compiled-shader cache payload: any bytes are
// refused cleanly, or read to a shader that writes as many bytes as it read
// and whose written form reads back to the same writing.
#include <cstdlib>
#include <cstring>

#include "util/blob.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/vulkan/ko_shader.h"

namespace {

qsc_compiler *compilers[2];

qsc_compiler *make_compiler(uint32_t gpu, uint64_t chip) {
  auto *id = new zp_dev_id{};
  id->gpu_id = gpu;
  id->chip_id = chip;
  auto *info = new zp_dev_info(zp_dev_info_get(id));
  qsc_compiler_create_info ci = {};
  ci.no_disk_cache = true;
  ci.fb_fetch_set = ci.fb_fetch_binding = -1;
  return qsc_compiler_create(nullptr, id, info, &ci);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  compilers[0] = make_compiler(740, 0x70400ff);
  compilers[1] = make_compiler(0, 0x44050001);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  qsc_compiler *compiler = compilers[data[0] & 1];
  blob_reader r;
  blob_reader_init(&r, data + 1, size - 1);
  ko_shader s{};
  if (!ko_shader_read(&s, &r, compiler)) {
    if (s.variant || s.safe_const_variant) abort();
    return 0;
  }
  if (r.overrun) abort();
  // Alignment padding is skipped on reading, so the comparison is between
  // what was written and what writing the read-back writes.
  blob first;
  blob_init(&first);
  ko_shader_serialize(&s.base, &first);
  if (first.out_of_memory || first.size != size_t(r.current - (data + 1))) abort();
  blob_reader r2;
  blob_reader_init(&r2, first.data, first.size);
  ko_shader again{};
  if (!ko_shader_read(&again, &r2, compiler) || r2.current != r2.end) abort();
  blob second;
  blob_init(&second);
  ko_shader_serialize(&again.base, &second);
  if (second.size != first.size || memcmp(first.data, second.data, first.size) != 0) abort();
  blob_finish(&first);
  blob_finish(&second);
  for (ko_shader *x : {&s, &again}) {
    ralloc_free(x->variant);
    ralloc_free(x->safe_const_variant);
  }
  return 0;
}
