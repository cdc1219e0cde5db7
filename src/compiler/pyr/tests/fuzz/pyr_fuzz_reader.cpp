// libFuzzer target over the serialized-IR reader: any bytes must be rejected
// cleanly or read to a shader that prints and serializes again.
#include <cstddef>
#include <cstdint>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/pyr_serialize.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  glsl_type_singleton_init_or_ref();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  void *ctx = ralloc_context(nullptr);
  blob_reader r;
  blob_reader_init(&r, data, size);
  pyr_shader *shader = pyr_deserialize(ctx, nullptr, &r);
  if (!r.overrun && shader) {
    ralloc_free(pyr_shader_as_str(shader, nullptr));
    blob b;
    blob_init(&b);
    pyr_serialize(&b, shader, false);
    blob_finish(&b);
  }
  ralloc_free(ctx);
  return 0;
}
