// Writes seed payloads for the compiled-shader reader fuzz target: a
// vertex and a fragment shader of the back end, with and without a
// safe-constant variant, each file led by the device-selector byte.
#include <cstdio>
#include <cstring>
#include <string>

#include "compiler/pyr/pyr_builder.h"
#include "util/blob.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_disk_cache.h"
#include "zelphi/qsc/qsc_shader.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  zp_dev_id id = {};
  id.gpu_id = 740;
  id.chip_id = 0x70400ff;
  zp_dev_info info = zp_dev_info_get(&id);
  qsc_compiler_create_info ci = {};
  ci.no_disk_cache = true;
  ci.fb_fetch_set = ci.fb_fetch_binding = -1;
  qsc_compiler *c = qsc_compiler_create(nullptr, &id, &info, &ci);
  int n = 0;
  for (zuna_shader_stage stage : {ZUNA_SHADER_VERTEX, ZUNA_SHADER_FRAGMENT}) {
    for (bool safe : {false, true}) {
      pyr_builder b = pyr_builder_init_simple_shader(stage, &c->pyr_options, "seed");
      qsc_shader_create_info sci = {};
      qsc_shader *s = qsc_shader_from_pyr(c, b.shader, &sci);
      qsc_shader_key k = {};
      qsc_shader_variant *v = qsc_shader_create_variant(s, &k, false);
      if (!v) return 1;
      // The fixed head: constant layout (driver UBOs unassigned), set
      // sizes, view mask, descriptor sets, layer viewport.
      blob out;
      blob_init(&out);
      uint8_t head[178] = {};
      for (int i = 0; i < 4; i++) memset(head + 108 + 8 * i, 0xff, 4);
      memset(head + 140, 0xff, 32);
      blob_write_bytes(&out, head, sizeof(head));
      qsc_store_variant(&out, v);
      blob_write_uint8(&out, safe);
      if (safe) qsc_store_variant(&out, v);
      if (stage == ZUNA_SHADER_FRAGMENT) {
        const uint8_t fs[16] = {};
        blob_write_bytes(&out, fs, sizeof(fs));
      }
      std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
      FILE *f = fopen(path.c_str(), "wb");
      if (!f || fputc(0, f) == EOF || fwrite(out.data, 1, out.size, f) != out.size) return 1;
      fclose(f);
      blob_finish(&out);
      ralloc_free(v);
      qsc_shader_destroy(s);
    }
  }
  qsc_compiler_destroy(c);
  return 0;
}
