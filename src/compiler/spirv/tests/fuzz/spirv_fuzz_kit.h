// Shared by the SPIR-V fuzz target and the test that replays its kept
// inputs: the entry point a module names and the translations one input
// goes through.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <spirv/unified1/spirv.h>

#include "compiler/spirv/spirv_to_pyr.h"
#include "../spirv_driver_options.h"

// The front end's switch between the structured and the goto path.
bool &xlt_force_unstructured();

namespace spirv_fuzz {

inline bool stage_of_model(uint32_t model, zuna_shader_stage *stage)
{
  switch (model) {
  case SpvExecutionModelVertex: *stage = ZUNA_SHADER_VERTEX; return true;
  case SpvExecutionModelTessellationControl: *stage = ZUNA_SHADER_TESS_CTRL; return true;
  case SpvExecutionModelTessellationEvaluation: *stage = ZUNA_SHADER_TESS_EVAL; return true;
  case SpvExecutionModelGeometry: *stage = ZUNA_SHADER_GEOMETRY; return true;
  case SpvExecutionModelFragment: *stage = ZUNA_SHADER_FRAGMENT; return true;
  case SpvExecutionModelGLCompute: *stage = ZUNA_SHADER_COMPUTE; return true;
  case SpvExecutionModelKernel: *stage = ZUNA_SHADER_KERNEL; return true;
  case SpvExecutionModelTaskEXT: *stage = ZUNA_SHADER_TASK; return true;
  case SpvExecutionModelMeshEXT: *stage = ZUNA_SHADER_MESH; return true;
  default: return false;
  }
}

// The stage and name of the module's first entry point of a known stage;
// false when it has none (the words are read with every bound checked).
inline bool first_entry_point(const uint32_t *w, size_t n, zuna_shader_stage *stage, std::string *name)
{
  for (size_t i = 5; i < n;) {
    const uint32_t count = w[i] >> 16;
    if (count == 0 || count > n - i)
      return false;
    if ((w[i] & 0xffff) == SpvOpEntryPoint && count >= 4 && stage_of_model(w[i + 1], stage)) {
      const char *s = reinterpret_cast<const char *>(w + i + 3);
      *name = std::string(s, strnlen(s, size_t(count - 3) * 4));
      return true;
    }
    i += count;
  }
  return false;
}

// One run of the front end: the driver's options, for a stage and entry
// point or as a library, on the structured or the goto path.
struct run {
  zuna_shader_stage stage;
  std::string entry;
  bool library, unstructured;
};

// The runs an input gets: its entry point on both paths and the library.
inline std::vector<run> runs_of(const uint32_t *w, size_t n)
{
  std::vector<run> runs = {{ZUNA_SHADER_COMPUTE, "main", true, false}};
  zuna_shader_stage stage;
  std::string name;
  if (first_entry_point(w, n, &stage, &name)) {
    runs.push_back({stage, name, false, false});
    if (stage != ZUNA_SHADER_KERNEL)
      runs.push_back({stage, name, false, true});
  }
  return runs;
}

inline pyr_shader *translate(const run &r, const uint32_t *w, size_t n, const xlt_specialization *spec,
                             xlt_translate_options o)
{
  o.skip_replacement = true;
  o.library_mode = r.library;
  xlt_force_unstructured() = r.unstructured;
  pyr_shader *s = spirv_to_pyr(w, n, spec, r.stage, r.entry.c_str(), &o, nullptr);
  xlt_force_unstructured() = false;
  return s;
}

} // namespace spirv_fuzz
