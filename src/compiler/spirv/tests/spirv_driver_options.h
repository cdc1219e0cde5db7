// The driver's translation options and the corpus's stage names, without the
// test framework, for the test kit and the benchmarks.
#pragma once

#include <string>

#include "compiler/spirv/spirv_to_pyr.h"

inline xlt_translate_options driver_translate_options()
{
  xlt_translate_options o = {};
  o.environment = PYR_SPIRV_VULKAN;
  o.relaxed_precision_alu_16bit = true;
  o.ubo_address_format = 7;
  o.ssbo_address_format = 7;
  o.phys_ssbo_address_format = 1;
  o.push_const_address_format = 11;
  o.shared_address_format = 9;
  o.global_address_format = 1;
  o.min_ubo_alignment = 64;
  o.min_ssbo_alignment = 4;
  return o;
}

inline zuna_shader_stage stage_of(const std::string &s)
{
  if (s == "vert") return ZUNA_SHADER_VERTEX;
  if (s == "tesc") return ZUNA_SHADER_TESS_CTRL;
  if (s == "tese") return ZUNA_SHADER_TESS_EVAL;
  if (s == "geom") return ZUNA_SHADER_GEOMETRY;
  if (s == "frag") return ZUNA_SHADER_FRAGMENT;
  return ZUNA_SHADER_COMPUTE;
}
