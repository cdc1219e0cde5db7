#version 460
// Created with the sort but never dispatched by this driver: the build
// writes the sort's dispatch records itself.
#extension GL_GOOGLE_include_directive : require
#include "rs_common.glsl"

layout(local_size_x = 1) in;

layout(push_constant) uniform rs_push_init {
  rs_counters devaddr_info;
  rs_counters devaddr_count;
  uint passes;
};

void main() {}
