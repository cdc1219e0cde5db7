// Writes seed blobs for the variant-reader fuzz target: assembled variants of
// a few stages and keys on the two fuzzed devices, each file led by the
// device-selector byte.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "compiler/pyr/pyr_builder.h"
#include "util/blob.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_disk_cache.h"
#include "zelphi/qsc/qsc_parser.h"
#include "zelphi/qsc/qsc_shader.h"

// Produces eight seed files, one for each mix of two devices, two stages and two key values. The
// program text here is assembled by stand_in, which is installed as the translation hook, so the
// empty shader built for each seed only supplies the stage and options. Each resulting variant is
// serialized with qsc_store_variant and written after its device byte.
static const char *kProgram = "@const(c1.x) 0x3f800000, 0x40000000, 0x40400000, 0x40800000\n"
                              "mov.f32f32 r0.x, c1.x\n"
                              "add.f r0.y, r0.x, c1.y\n"
                              "end\n";

// Parses the fixed text into the variant it is given and reports 0 on success or -1 when no IR
// results. The buffers left in the record are the caller's to free.
static int stand_in(qsc_shader *, qsc_shader_variant *v)
{
  FILE *f = fmemopen((void *)kProgram, strlen(kProgram), "r");
  qsc_asm_record rec = {};
  qsc_ir *ir = qsc_parse(v, &rec, f);
  fclose(f);
  for (uint32_t *p : rec.buf_init)
    free(p);
  return ir ? 0 : -1;
}

int main(int argc, char **argv)
{
  if (argc < 2)
    return 2;
  // The hook must be in place before the first variant is created below.
  qsc_translation_stand_in = stand_in;
  // The order must match the reader target's device array, because the index d is written as the
  // selector byte.
  struct {
    uint32_t gpu;
    uint64_t chip;
  } devs[2] = {{740, 0x70400ff}, {0, 0x44050001}};
  int n = 0;
  for (unsigned d = 0; d < 2; d++) {
    zp_dev_id id = {};
    id.gpu_id = devs[d].gpu;
    id.chip_id = devs[d].chip;
    zp_dev_info info = zp_dev_info_get(&id);
    qsc_compiler_create_info ci = {};
    ci.no_disk_cache = true;
    ci.fb_fetch_set = ci.fb_fetch_binding = -1;
    qsc_compiler *c = qsc_compiler_create(nullptr, &id, &info, &ci);
    const zuna_shader_stage stages[] = {ZUNA_SHADER_VERTEX, ZUNA_SHADER_FRAGMENT};
    const uint32_t keys[] = {0, QSC_KEY_GEOMETRY_STAGE};
    for (zuna_shader_stage stage : stages) {
      for (uint32_t flags : keys) {
        pyr_builder b = pyr_builder_init_simple_shader(stage, &c->pyr_options, "seed");
        qsc_shader_create_info sci = {};
        qsc_shader *s = qsc_shader_from_pyr(c, b.shader, &sci);
        qsc_shader_key k = {};
        k.flags = flags;
        qsc_shader_variant *v = qsc_shader_create_variant(s, &k, false);
        if (!v)
          return 1;
        blob out;
        blob_init(&out);
        qsc_store_variant(&out, v);
        std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
        FILE *f = fopen(path.c_str(), "wb");
        // the selector byte, then the blob as the reader sees it from its start
        if (!f || fputc((int)d, f) == EOF || fwrite(out.data, 1, out.size, f) != out.size)
          return 1;
        fclose(f);
        blob_finish(&out);
        ralloc_free(v);
        qsc_shader_destroy(s);
      }
    }
    // The compiler goes last, after the shaders and variants made with it.
    qsc_compiler_destroy(c);
  }
  return 0;
}
