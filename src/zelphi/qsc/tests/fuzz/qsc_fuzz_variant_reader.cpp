// libFuzzer target over the variant-blob reader: any bytes must be rejected
// cleanly, or read to a variant that lists without fault and writes back the
// very bytes it was read from.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>

#include "util/blob.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_disasm.h"
#include "zelphi/qsc/qsc_disk_cache.h"
#include "zelphi/qsc/qsc_shader.h"

#include "qsc_fuzz_device.h"

namespace {

QscFuzzDevice *devices[2];
FILE *sink;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  devices[0] = new QscFuzzDevice(740, 0x70400ff);   // immediates in the blob
  devices[1] = new QscFuzzDevice(0, 0x44050001);    // constants through the preamble
  sink = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  qsc_compiler *compiler = devices[data[0] & 1]->compiler;
  blob_reader r;
  blob_reader_init(&r, data + 1, size - 1);
  qsc_shader_variant *v = qsc_retrieve_variant(&r, compiler, nullptr);
  if (v) {
    if (r.overrun)
      abort();
    qsc_shader_disasm_options(v, v->code, sink, true);
    if (v->binning_twin)
      qsc_shader_disasm_options(v->binning_twin, v->binning_twin->code, sink, false);
    blob b;
    blob_init(&b);
    qsc_store_variant(&b, v);
    size_t consumed = (size_t)(r.current - (data + 1));
    if (b.out_of_memory || b.size != consumed || memcmp(b.data, data + 1, consumed) != 0)
      abort();
    blob_finish(&b);
    ralloc_free(v);
  }
  return 0;
}
