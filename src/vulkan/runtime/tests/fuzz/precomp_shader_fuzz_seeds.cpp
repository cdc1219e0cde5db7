// Writes seed inputs for the pre-compiled shader fuzz target: the cache form
// of stages holding real serialized IR shaders (the IR's own fixtures and
// random shaders), with and without robustness state, tessellation fields
// and an embedded sampler record.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_serialize.h"
#include "pyr_random_ir.h"
#include "pyr_serialize_fixture.h"
#include "util/blob.h"
#include "vulkan/runtime/vk_pipeline.h"

static bool write_seed(const std::string &path, const pyr_shader *shader, uint32_t variant) {
  blob ir;
  blob_init(&ir);
  pyr_serialize(&ir, shader, variant & 1);
  const uint32_t stage = uint32_t(shader->info.stage);
  vk_pipeline_robustness_state rs;
  memset(&rs, variant & 2 ? 0x01 : 0, sizeof(rs));
  const uint32_t tess = variant & 2 ? 3u | 1u << 8 | 1u << 12 : 0;
  const uint32_t samplers = variant >> 2 & 1;
  std::vector<uint8_t> records(samplers * VK_EMBEDDED_SAMPLER_RECORD_SIZE, 0);
  const uint64_t size = ir.size;
  FILE *f = fopen(path.c_str(), "wb");
  bool ok = f && !ir.out_of_memory && fwrite(&stage, 4, 1, f) == 1 && fwrite(&rs, sizeof(rs), 1, f) == 1 &&
            fwrite(&tess, 4, 1, f) == 1 && fwrite(&samplers, 4, 1, f) == 1 &&
            fwrite(records.data(), 1, records.size(), f) == records.size() && fwrite(&size, 8, 1, f) == 1 &&
            fwrite(ir.data, 1, ir.size, f) == ir.size;
  if (f) ok &= fclose(f) == 0;
  blob_finish(&ir);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  bool ok = true;
  for (uint32_t variant = 0; variant < 8; variant++) {
    pyr_shader *s = pyr_make_fixture_shader(variant & 1);
    ok &= write_seed(dir + "/fixture" + std::to_string(variant), s, variant);
    ralloc_free(s);
  }
  for (unsigned seed = 0; seed < 4; seed++) {
    std::mt19937 rng(seed);
    pyr_random_shader r = pyr_make_random_shader(rng, 3);
    ok &= write_seed(dir + "/random" + std::to_string(seed), r.shader, seed);
    ralloc_free(r.shader);
  }
  return ok ? 0 : 1;
}
