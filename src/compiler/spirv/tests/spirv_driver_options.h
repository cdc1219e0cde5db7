// The driver's translation options and the corpus's stage names, without the
// test framework, for the test kit and the benchmarks.
#pragma once

#include <string>

#include "compiler/spirv/spirv_to_pyr.h"
#include "zelphi/vulkan/ko_spirv_options.h"

inline xlt_translate_options driver_translate_options() { return ko_spirv_translate_options(); }

inline zuna_shader_stage stage_of(const std::string &s)
{
  if (s == "vert") return ZUNA_SHADER_VERTEX;
  if (s == "tesc") return ZUNA_SHADER_TESS_CTRL;
  if (s == "tese") return ZUNA_SHADER_TESS_EVAL;
  if (s == "geom") return ZUNA_SHADER_GEOMETRY;
  if (s == "frag") return ZUNA_SHADER_FRAGMENT;
  return ZUNA_SHADER_COMPUTE;
}
