// Shared by the structure shaders: word views of GPU addresses given as
// (low, high) pairs, so that no shader needs 64-bit integers.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require

layout(buffer_reference, std430, buffer_reference_align = 4) coherent buffer ko_words { uint w[]; };

uvec2 ko_add64(uvec2 a, uint b) {
  const uint lo = a.x + b;
  return uvec2(lo, a.y + (lo < b ? 1u : 0u));
}

uvec2 ko_sub64(uvec2 a, uvec2 b) { return uvec2(a.x - b.x, a.y - b.y - (a.x < b.x ? 1u : 0u)); }

uvec2 ko_load64(ko_words v, uint i) { return uvec2(v.w[i], v.w[i + 1u]); }

void ko_store64(ko_words v, uint i, uvec2 x) {
  v.w[i] = x.x;
  v.w[i + 1u] = x.y;
}

// Structure header words.
const uint KO_HDR_BVH_PTR = 6u, KO_HDR_INSTANCE_FLAGS = 8u, KO_HDR_COPY_DISPATCH = 9u, KO_HDR_COMPACTED = 12u,
           KO_HDR_SERIALIZATION = 14u, KO_HDR_SIZE = 16u, KO_HDR_INSTANCE_COUNT = 18u, KO_HDR_SELF_PTR = 20u;
