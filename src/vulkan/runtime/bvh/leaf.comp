#version 460
// One IR leaf per primitive of one geometry: the leaf at index first_id +
// primitive, its bounds merged into the header's, the active leaves counted,
// and its id (0xffffffff when inactive) in its key/id record.
#extension GL_GOOGLE_include_directive : require
#include "build_interface.glsl"

layout(local_size_x_id = 0) in;

layout(push_constant) uniform leaf_args {
  uint64_t bvh;
  uint64_t header;
  uint64_t ids;
  uint64_t data;
  uint64_t indices;
  uint64_t transform;
  uint geometry_id;
  uint geometry_type;
  uint first_id;
  uint stride;
  uint vertex_format;
  uint index_format;
};

#define INDEX_UINT16 0u
#define INDEX_UINT32 1u
#define INDEX_NONE 1000165000u
#define INDEX_UINT8 1000265000u

// Aligned words around an address that may be aligned to 2 bytes only.
uint load_word(uint64_t address) { return u32_array(address & ~uint64_t(3)).v[0]; }
uint load_u16(uint64_t address) { return (load_word(address) >> (uint(address & 2ul) * 8u)) & 0xffffu; }
uint load_u8(uint64_t address) { return (load_word(address) >> (uint(address & 3ul) * 8u)) & 0xffu; }

// By hand: the back end has no half-unpacking instruction.
float half_to_float(uint h) {
  const uint sign = (h & 0x8000u) << 16, e = (h >> 10) & 0x1fu, m = h & 0x3ffu;
  if (e == 0u) {
    const float v = float(m) * uintBitsToFloat(0x33800000u); // 2^-24
    return sign != 0u ? -v : v;
  }
  if (e == 31u) return uintBitsToFloat(sign | 0x7f800000u | m << 13);
  return uintBitsToFloat(sign | (e + 112u) << 23 | m << 13);
}

float unorm(uint v, uint bits) { return float(v) / float((1u << bits) - 1u); }
float snorm(uint v, uint bits) {
  int s = int(v << (32u - bits)) >> (32u - bits);
  return max(float(s) / float((1u << (bits - 1u)) - 1u), -1.0);
}

vec3 load_vertex(uint64_t a) {
  switch (vertex_format) {
  case 16u: return vec3(unorm(load_u8(a), 8u), unorm(load_u8(a + 1ul), 8u), 0.0);  // R8G8_UNORM
  case 17u: return vec3(snorm(load_u8(a), 8u), snorm(load_u8(a + 1ul), 8u), 0.0);  // R8G8_SNORM
  case 37u: return vec3(unorm(load_u8(a), 8u), unorm(load_u8(a + 1ul), 8u), unorm(load_u8(a + 2ul), 8u));
  case 38u: return vec3(snorm(load_u8(a), 8u), snorm(load_u8(a + 1ul), 8u), snorm(load_u8(a + 2ul), 8u));
  case 64u: { // A2B10G10R10_UNORM_PACK32
    uint w = load_word(a);
    return vec3(unorm(w & 0x3ffu, 10u), unorm((w >> 10) & 0x3ffu, 10u), unorm((w >> 20) & 0x3ffu, 10u));
  }
  case 77u: return vec3(unorm(load_u16(a), 16u), unorm(load_u16(a + 2ul), 16u), 0.0);
  case 78u: return vec3(snorm(load_u16(a), 16u), snorm(load_u16(a + 2ul), 16u), 0.0);
  case 83u: return vec3(half_to_float(load_u16(a)), half_to_float(load_u16(a + 2ul)), 0.0);
  case 90u:
  case 97u:
    return vec3(half_to_float(load_u16(a)), half_to_float(load_u16(a + 2ul)), half_to_float(load_u16(a + 4ul)));
  case 91u: return vec3(unorm(load_u16(a), 16u), unorm(load_u16(a + 2ul), 16u), unorm(load_u16(a + 4ul), 16u));
  case 92u: return vec3(snorm(load_u16(a), 16u), snorm(load_u16(a + 2ul), 16u), snorm(load_u16(a + 4ul), 16u));
  case 103u: {
    f32_array f = f32_array(a);
    return vec3(f.v[0], f.v[1], 0.0);
  }
  default: { // R32G32B32_SFLOAT, R32G32B32A32_SFLOAT
    f32_array f = f32_array(a);
    return vec3(f.v[0], f.v[1], f.v[2]);
  }
  }
}

uint load_index(uint i) {
  switch (index_format) {
  case INDEX_NONE: return i;
  case INDEX_UINT16: return load_u16(indices + 2ul * i);
  case INDEX_UINT8: return load_u8(indices + uint64_t(i));
  default: return u32_array(indices).v[i];
  }
}

// Rows of a 3 x 4 row-major matrix.
void load_matrix(uint64_t a, out vec4 rows[3]) {
  f32_array f = f32_array(a);
  for (uint r = 0u; r < 3u; r++) rows[r] = vec4(f.v[4u * r], f.v[4u * r + 1u], f.v[4u * r + 2u], f.v[4u * r + 3u]);
}
vec3 apply(vec4 rows[3], vec3 v) { return vec3(dot(rows[0], vec4(v, 1.0)), dot(rows[1], vec4(v, 1.0)), dot(rows[2], vec4(v, 1.0))); }

bool has_nan(vec3 v) { return any(isnan(v)); }

void main() {
  const uint prim = gl_GlobalInvocationID.x;
  const uint index = first_id + prim;
  const bool updateable = (BUILD_FLAGS & BUILD_FLAG_UPDATEABLE) != 0u;
  ir_header h = ir_header(header);
  uint offset, id;
  vk_aabb box;
  bool live;

  if (geometry_type == GEOMETRY_TRIANGLES) {
    offset = index * IR_TRIANGLE_NODE_SIZE;
    id = offset | NODE_TRIANGLE;
    vec3 v[3];
    vec4 m[3];
    if (transform != 0ul) load_matrix(transform, m);
    live = true;
    for (uint k = 0u; k < 3u; k++) {
      v[k] = load_vertex(data + uint64_t(stride) * uint64_t(load_index(3u * prim + k)));
      if (transform != 0ul) v[k] = apply(m, v[k]);
      if (has_nan(v[k])) live = false;
    }
    if (!live && updateable)
      for (uint k = 0u; k < 3u; k++) v[k] = vec3(0.0);
    box = vk_aabb(min(min(v[0], v[1]), v[2]), max(max(v[0], v[1]), v[2]));
    uint64_t at = bvh + uint64_t(offset);
    store_box(at, box);
    f32_array f = f32_array(at);
    for (uint k = 0u; k < 3u; k++)
      for (uint c = 0u; c < 3u; c++) f.v[6u + 3u * k + c] = v[k][c];
    u32_array w = u32_array(at);
    w.v[15] = prim;
    w.v[16] = geometry_id;
  } else if (geometry_type == GEOMETRY_AABBS) {
    offset = index * IR_AABB_NODE_SIZE;
    id = offset | NODE_AABB;
    box = load_box(data + uint64_t(stride) * uint64_t(prim));
    live = !has_nan(box.lo) && !has_nan(box.hi);
    if (!live && updateable) box = vk_aabb(vec3(0.0), vec3(0.0));
    uint64_t at = bvh + uint64_t(offset);
    store_box(at, box);
    u32_array w = u32_array(at);
    w.v[6] = prim;
    w.v[7] = geometry_id;
  } else {
    offset = index * IR_INSTANCE_NODE_SIZE;
    id = offset | NODE_INSTANCE;
    uint64_t inst = data + uint64_t(stride) * uint64_t(prim);
    if (stride == 8u) {
      u32_array p = u32_array(inst);
      inst = uint64_t(p.v[0]) | uint64_t(p.v[1]) << 32;
    }
    u32_array iw = u32_array(inst);
    const uint64_t ref = uint64_t(iw.v[14]) | uint64_t(iw.v[15]) << 32;
    const uint custom_and_mask = iw.v[12], sbt_and_flags = iw.v[13];
    vec4 m[3];
    load_matrix(inst, m);
    live = ref != 0ul && (custom_and_mask >> 24) != 0u;
    box = vk_aabb(vec3(0.0), vec3(0.0));
    uint root_flags = 0u;
    if (ref != 0ul) {
      vk_aabb b = load_box(ref + uint64_t(BVH_BOUNDS_OFFSET));
      // Centre and half extent through the transform.
      vec3 c = (b.lo + b.hi) * 0.5, e = (b.hi - b.lo) * 0.5;
      vec3 cc = apply(m, c);
      vec3 ee = vec3(dot(abs(m[0].xyz), e), dot(abs(m[1].xyz), e), dot(abs(m[2].xyz), e));
      box = vk_aabb(cc - ee, cc + ee);
      if (has_nan(box.lo) || has_nan(box.hi)) live = false;
      if ((BUILD_FLAGS & BUILD_FLAG_PROPAGATE_CULL_FLAGS) != 0u)
        root_flags = (sbt_and_flags & 0x4000000u) != 0u   ? 1u
                     : (sbt_and_flags & 0x8000000u) != 0u ? 2u
                                                           : u32_array(ref + uint64_t(ROOT_FLAGS_OFFSET)).v[0];
    }
    uint64_t at = bvh + uint64_t(offset);
    store_box(at, box);
    u32_array w = u32_array(at);
    w.v[6] = uint(ref);
    w.v[7] = uint(ref >> 32);
    w.v[8] = custom_and_mask;
    w.v[9] = sbt_and_flags;
    f32_array f = f32_array(at);
    for (uint r = 0u; r < 3u; r++)
      for (uint c = 0u; c < 4u; c++) f.v[10u + 4u * r + c] = m[r][c];
    w.v[22] = prim;
    if ((BUILD_FLAGS & BUILD_FLAG_PROPAGATE_CULL_FLAGS) != 0u) w.v[23] = root_flags;
  }

  if (updateable) live = true;
  if (live) {
    for (uint c = 0u; c < 3u; c++) {
      atomicMin(h.min_bounds[c], to_ordered(box.lo[c]));
      atomicMax(h.max_bounds[c], to_ordered(box.hi[c]));
    }
    atomicAdd(h.active_leaf_count, 1u);
  }
  u32_array(ids).v[2u * index] = live ? id : INVALID_NODE;
}
