#version 460
// Counts the digits of one block of key-values for the top `passes` bytes
// into the histogram slots 7, 6, ..., 8 - passes.
#extension GL_GOOGLE_include_directive : require
#include "rs_common.glsl"

layout(local_size_x_id = 2) in;

layout(push_constant) uniform rs_push_histogram {
  rs_counters devaddr_histograms;
  rs_keyvals devaddr_keyvals;
  uint passes;
};

shared uint counts[8 * RS_RADIX];

void main() {
  const uint lid = gl_LocalInvocationID.x;
  for (uint i = lid; i < 8u * RS_RADIX; i += RS_HISTOGRAM_WORKGROUP_SIZE) counts[i] = 0u;
  barrier();
  const uint block = RS_HISTOGRAM_BLOCK_ROWS * RS_HISTOGRAM_WORKGROUP_SIZE;
  const uint base = gl_WorkGroupID.x * block;
  for (uint r = 0u; r < RS_HISTOGRAM_BLOCK_ROWS; r++) {
    const uvec2 kv = devaddr_keyvals.kv[base + r * RS_HISTOGRAM_WORKGROUP_SIZE + lid];
    for (uint p = 0u; p < passes; p++) {
      const uint b = 7u - p;
      atomicAdd(counts[b * RS_RADIX + rs_digit(kv, b)], 1u);
    }
  }
  barrier();
  for (uint p = 0u; p < passes; p++) {
    const uint b = 7u - p;
    for (uint d = lid; d < RS_RADIX; d += RS_HISTOGRAM_WORKGROUP_SIZE) {
      const uint n = counts[b * RS_RADIX + d];
      if (n != 0u) atomicAdd(devaddr_histograms.c[b * RS_RADIX + d], n);
    }
  }
}
