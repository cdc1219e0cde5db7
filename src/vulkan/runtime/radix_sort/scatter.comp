#version 460
// One pass of the sort: moves one block of key-values to its place by the
// digit at `pass_offset` of dword RS_DWORD, keeping equal digits in order.
// Blocks run in order; block w waits for the running digit counts of the
// blocks before it in partition w - 1 (stored plus one, so zero means not
// yet written) and leaves its own in partition w for the next. The reader
// clears what it read, so the partitions are zero again for the next pass.
#extension GL_GOOGLE_include_directive : require
#include "rs_common.glsl"

layout(local_size_x_id = 7) in;

layout(push_constant) uniform rs_push_scatter {
  rs_keyvals devaddr_keyvals_even;
  rs_keyvals devaddr_keyvals_odd;
  rs_counters devaddr_partitions;
  rs_counters devaddr_histograms;
  uint pass_offset;
};

shared uint running[RS_RADIX];
shared uint row_digits[RS_MAX_WORKGROUP_SIZE];

uint digit_of(uvec2 kv) { return (kv[RS_DWORD] >> pass_offset) & 0xffu; }

void main() {
#if RS_ODD
  rs_keyvals src = devaddr_keyvals_odd, dst = devaddr_keyvals_even;
#else
  rs_keyvals src = devaddr_keyvals_even, dst = devaddr_keyvals_odd;
#endif
  const uint lid = gl_LocalInvocationID.x, wg = gl_WorkGroupID.x;
  const uint rows = RS_SCATTER_BLOCK_ROWS, size = RS_SCATTER_WORKGROUP_SIZE;
  const uint base = wg * rows * size;

  // The block's digit counts.
  for (uint d = lid; d < RS_RADIX; d += size) running[d] = 0u;
  barrier();
  for (uint r = 0u; r < rows; r++) atomicAdd(running[digit_of(src.kv[base + r * size + lid])], 1u);
  barrier();

  // Where each digit of this block starts in the destination.
  for (uint d = lid; d < RS_RADIX; d += size) {
    uint before = 0u;
    if (wg > 0u) {
      uint v;
      do {
        v = atomicExchange(devaddr_partitions.c[(wg - 1u) * RS_RADIX + d], 0u);
      } while (v == 0u);
      before = v - 1u;
    }
    if (wg + 1u < gl_NumWorkGroups.x)
      atomicExchange(devaddr_partitions.c[wg * RS_RADIX + d], before + running[d] + 1u);
    running[d] = devaddr_histograms.c[d] + before;
  }
  barrier();

  // Row by row, each key after the keys of its digit in earlier rows and in
  // lower invocations of its row.
  for (uint r = 0u; r < rows; r++) {
    const uvec2 kv = src.kv[base + r * size + lid];
    const uint d = digit_of(kv);
    row_digits[lid] = d;
    barrier();
    uint at = running[d];
    for (uint j = 0u; j < lid; j++) at += row_digits[j] == d ? 1u : 0u;
    dst.kv[at] = kv;
    barrier();
    atomicAdd(running[d], 1u);
    barrier();
  }
}
