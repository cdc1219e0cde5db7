// The driver's SPIR-V translation options: buffers are reached through a
// two-component index and a 32-bit offset, push constants through a 32-bit
// offset and physical storage buffers through 64-bit global addresses. The
// front end's tests and benchmarks translate with the same record.
#pragma once

#include "compiler/spirv/spirv_to_pyr.h"

inline xlt_translate_options ko_spirv_translate_options()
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
