#version 460
// Workgroup w turns histogram slot 7 - w into exclusive prefix sums.
#extension GL_GOOGLE_include_directive : require
#include "rs_common.glsl"

layout(local_size_x_id = 5) in;

layout(push_constant) uniform rs_push_prefix {
  rs_counters devaddr_histograms;
};

// The counters, then their exclusive sums.
shared uint sums[2][RS_RADIX];

void main() {
  const uint lid = gl_LocalInvocationID.x;
  const uint slot = (7u - gl_WorkGroupID.x) * RS_RADIX;
  for (uint d = lid; d < RS_RADIX; d += RS_PREFIX_WORKGROUP_SIZE) sums[0][d] = devaddr_histograms.c[slot + d];
  barrier();
  // 256 steps in one invocation, each reading the last from shared memory.
  if (lid == 0u) {
    sums[1][0] = 0u;
    for (uint d = 1u; d < RS_RADIX; d++) sums[1][d] = sums[1][d - 1u] + sums[0][d - 1u];
  }
  barrier();
  for (uint d = lid; d < RS_RADIX; d += RS_PREFIX_WORKGROUP_SIZE) devaddr_histograms.c[slot + d] = sums[1][d];
}
