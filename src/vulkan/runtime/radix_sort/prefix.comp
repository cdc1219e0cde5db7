#version 460
// Workgroup w turns histogram slot 7 - w into exclusive prefix sums.
#extension GL_GOOGLE_include_directive : require
#include "rs_common.glsl"

layout(local_size_x_id = 5) in;

layout(push_constant) uniform rs_push_prefix {
  rs_counters devaddr_histograms;
};

shared uint sums[RS_RADIX];

void main() {
  const uint lid = gl_LocalInvocationID.x;
  const uint slot = (7u - gl_WorkGroupID.x) * RS_RADIX;
  for (uint d = lid; d < RS_RADIX; d += RS_PREFIX_WORKGROUP_SIZE) sums[d] = devaddr_histograms.c[slot + d];
  barrier();
  if (lid == 0u) {
    uint run = 0u;
    for (uint d = 0u; d < RS_RADIX; d++) {
      const uint n = sums[d];
      sums[d] = run;
      run += n;
    }
  }
  barrier();
  for (uint d = lid; d < RS_RADIX; d += RS_PREFIX_WORKGROUP_SIZE) devaddr_histograms.c[slot + d] = sums[d];
}
