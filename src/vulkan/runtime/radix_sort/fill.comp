#version 460
// Created with the sort but never dispatched by this driver: the build
// pads and clears with the generic buffer fill.
#extension GL_GOOGLE_include_directive : require
#include "rs_common.glsl"

layout(local_size_x_id = 0) in;

layout(push_constant) uniform rs_push_fill {
  rs_counters devaddr_info;
  rs_counters devaddr_dwords;
  uint dword;
};

void main() {}
