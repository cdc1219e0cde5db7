#version 460
// The Morton key of each leaf's box centre within the header's bounds;
// inactive records get the all-ones key and sort last.
#extension GL_GOOGLE_include_directive : require
#include "build_interface.glsl"

layout(local_size_x_id = 0) in;

layout(push_constant) uniform morton_args {
  uint64_t bvh;
  uint64_t header;
  uint64_t ids;
};

// Spreads the low 8 bits of v to every third bit.
uint spread8(uint v) {
  v &= 0xffu;
  v = (v | (v << 8)) & 0x0f00fu;
  v = (v | (v << 4)) & 0xc30c3u;
  v = (v | (v << 2)) & 0x249249u;
  return v;
}

void main() {
  const uint i = gl_GlobalInvocationID.x;
  u32_array rec = u32_array(ids);
  const uint id = rec.v[2u * i];
  uint key = 0xffffffffu;
  if (id != INVALID_NODE) {
    ir_header h = ir_header(header);
    const vec3 lo = vec3(from_ordered(h.min_bounds[0]), from_ordered(h.min_bounds[1]), from_ordered(h.min_bounds[2]));
    const vec3 hi = vec3(from_ordered(h.max_bounds[0]), from_ordered(h.max_bounds[1]), from_ordered(h.max_bounds[2]));
    const vk_aabb b = load_box(node_address(bvh, id));
    const vec3 extent = hi - lo;
    vec3 n = ((b.lo + b.hi) * 0.5 - lo);
    for (uint c = 0u; c < 3u; c++) n[c] = extent[c] > 0.0 ? n[c] / extent[c] : 0.0;
    const uvec3 q = uvec3(clamp(n, 0.0, 1.0) * 255.0);
    const uint code = spread8(q.x) << 2 | spread8(q.y) << 1 | spread8(q.z);
    key = min(code << 8, 0xfffffe00u);
  }
  rec.v[2u * i + 1u] = key;
}
