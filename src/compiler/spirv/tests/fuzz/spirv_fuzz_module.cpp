// libFuzzer target over the SPIR-V module reader: any bytes must end in a
// shader or in null with a diagnostic, never in a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/glsl_types.h"
#include "compiler/spirv/spirv_to_pyr.h"
#include "util/ralloc.h"

// The front end's switch between the structured and the goto path.
bool &xlt_force_unstructured();

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  glsl_type_singleton_init_or_ref();
  return 0;
}

static void ignore(void *, int, size_t, const char *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<uint32_t> words(size / 4);
  if (!words.empty())
    memcpy(words.data(), data, words.size() * 4);
  xlt_translate_options o = {};
  o.debug_callback = ignore;
  o.skip_replacement = true;
  o.amd_gcn_shader = o.amd_shader_ballot = o.amd_shader_trinary_minmax = o.amd_shader_explicit_vertex_parameter = true;
  o.debug_printf = true;
  // As a library, and for one stage picked by the input's length, on the
  // structured path (kernels take the goto path by themselves).
  o.library_mode = true;
  ralloc_free(spirv_to_pyr(words.data(), words.size(), nullptr, ZUNA_SHADER_COMPUTE, "main", &o, nullptr));
  static const zuna_shader_stage stages[] = {ZUNA_SHADER_VERTEX, ZUNA_SHADER_TESS_CTRL,
                                             ZUNA_SHADER_TESS_EVAL, ZUNA_SHADER_GEOMETRY,
                                             ZUNA_SHADER_FRAGMENT, ZUNA_SHADER_COMPUTE,
                                             ZUNA_SHADER_KERNEL};
  o.library_mode = false;
  ralloc_free(spirv_to_pyr(words.data(), words.size(), nullptr, stages[size % 7], "main", &o, nullptr));
  // Shader stages again on the goto path.
  xlt_force_unstructured() = true;
  ralloc_free(spirv_to_pyr(words.data(), words.size(), nullptr, stages[size % 6], "main", &o, nullptr));
  xlt_force_unstructured() = false;
  return 0;
}
