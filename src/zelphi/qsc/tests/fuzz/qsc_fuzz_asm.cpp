// libFuzzer target over the assembler, the reader of shader override files:
// any text is refused cleanly, or assembles to code that disassembles. The
// first byte picks the GPU and the stage.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>

#include "util/ralloc.h"
#include "zelphi/qsc/qsc_disasm.h"
#include "zelphi/qsc/qsc_parser.h"
#include "zelphi/qsc/qsc_shader.h"

#include "qsc_fuzz_device.h"

namespace {

QscFuzzDevice *devices[3];
FILE *sink;

// the stages an override can name a variant of
const uint32_t kStages[] = {ZUNA_SHADER_VERTEX, ZUNA_SHADER_FRAGMENT, ZUNA_SHADER_COMPUTE, ZUNA_SHADER_GEOMETRY};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  devices[0] = new QscFuzzDevice(630, 0x6030001);
  devices[1] = new QscFuzzDevice(740, 0x70400ff);
  devices[2] = new QscFuzzDevice(0, 0x44050001);
  sink = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  qsc_compiler *compiler = devices[(data[0] & 3) % 3]->compiler;
  if (!compiler)
    return 0;
  qsc_shader_variant *v = (qsc_shader_variant *)rzalloc_size(nullptr, sizeof(*v));
  v->compiler = compiler;
  v->stage = kStages[(data[0] >> 2) & 3];
  v->shared_half_full_regs = compiler->shared_half_full_regs;
  v->const_layout = (qsc_const_state *)rzalloc_size(v, sizeof(qsc_const_state));
  v->const_layout->large_consts_ubo.binding = -1;
  v->const_layout->driver_param_ubo.binding = -1;
  v->const_layout->prim_map_ubo.binding = -1;
  v->const_layout->prim_param_ubo.binding = -1;
  FILE *in = fmemopen((void *)(data + 1), size - 1, "r");
  if (!in)
    in = fopen("/dev/null", "r");
  qsc_asm_record rec = {};
  qsc_ir *ir = qsc_parse(v, &rec, in);
  fclose(in);
  for (uint32_t *p : rec.buf_init)
    free(p);
  if (ir) {
    v->code = qsc_shader_assemble(v);
    if (v->code)
      qsc_shader_disasm_options(v, v->code, sink, true);
  }
  ralloc_free(v);
  return 0;
}
