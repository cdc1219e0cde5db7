#version 460
// Turns the build's binary IR into 8-wide hardware nodes, one invocation per
// IR internal node, the root first. A node waits until its parent has given
// it a slot, gathers up to eight children by opening its largest internal
// children (those it opens are marked merged and their invocations end),
// takes consecutive slots for them, encodes the leaves among them, gives the
// internal ones their slots and writes itself with compressed child boxes.
//
// The waves of a workgroup step together, a barrier per round, so that no
// wave waiting for a slot can keep the wave that gives it from running.
#extension GL_GOOGLE_include_directive : require
#include "ko_bvh_common.glsl"

layout(local_size_x = 128) in;

layout(push_constant) uniform encode_args {
  uvec2 intermediate_bvh; // the IR
  uvec2 output_bvh;       // the node array
  uvec2 header;           // the IR header
  uint output_bvh_offset;
  uint leaf_node_count;
  uint geometry_type;
};

const uint INVALID = 0xffffffffu, MERGED = 0xfffffffeu;
const uint GEOMETRY_TRIANGLES = 0u, GEOMETRY_AABBS = 1u, GEOMETRY_INSTANCES = 2u;
const uint IR_TRIANGLE = 0u, IR_INTERNAL = 1u, IR_INSTANCE = 2u, IR_AABB = 3u;
const uint NODE_INSTANCE = 1u << 24, NODE_LEAF = 1u << 25, NODE_NOT_OPAQUE = 1u << 26, NODE_BOX = 1u << 27;
const uint IR_HDR_INTERNAL_COUNT = 8u, IR_HDR_DST_NODE_OFFSET = 19u;

shared uint busy[3];

ko_words ir_words() { return ko_words(intermediate_bvh); }
ko_words as_words() { return ko_words(ko_sub64(output_bvh, uvec2(output_bvh_offset, 0u))); }

// Word index of a node slot and of its parent link, from the structure start.
uint node_word(uint slot) { return output_bvh_offset / 4u + 16u * slot; }
uint parent_word(uint slot) { return output_bvh_offset / 4u - 1u - slot; }

void read_box(uint id, out vec3 lo, out vec3 hi) {
  ko_words ir = ir_words();
  const uint w = (id & ~3u) / 4u;
  lo = uintBitsToFloat(uvec3(ir.w[w], ir.w[w + 1u], ir.w[w + 2u]));
  hi = uintBitsToFloat(uvec3(ir.w[w + 3u], ir.w[w + 4u], ir.w[w + 5u]));
}

float area(uint id) {
  vec3 lo, hi;
  read_box(id, lo, hi);
  precise vec3 d = hi - lo;
  precise float a = d.x * d.y + d.y * d.z + d.z * d.x;
  return a;
}

// One unit in the last place down or up, for non-negative values.
uint ulp_down(float x) { return x > 0.0 ? floatBitsToUint(x) - 1u : 0u; }
uint ulp_up(float x) {
  if (x == 0.0) return 1u;
  return isinf(x) ? floatBitsToUint(x) : floatBitsToUint(x) + 1u;
}

// Mantissa with the implicit one and exponent of a non-negative float's
// bits; denormals count with exponent 1 and no implicit one.
void split(uint bits, out uint m, out uint e) {
  e = bits >> 23;
  m = bits & 0x7fffffu;
  if (e == 0u)
    e = 1u;
  else
    m |= 0x800000u;
}

uint mantissa_down(uint bits, uint E) {
  uint m, e;
  split(bits, m, e);
  const int shift = 16 + int(E) - int(e);
  if (bits == 0u || shift >= 32) return 0u;
  return (m >> uint(max(shift, 0))) & 0xffu;
}

uint mantissa_up(uint bits, uint E) {
  uint m, e;
  split(bits, m, e);
  if (bits == 0u) return 0u;
  const int shift = 16 + int(E) - int(e);
  if (shift >= 32) return 1u;
  const uint s = uint(max(shift, 0));
  return ((m + (1u << s) - 1u) >> s) & 0xffu;
}

void encode_leaf(uint id, uint slot) {
  ko_words ir = ir_words(), as = as_words();
  const uint w = (id & ~3u) / 4u, n = node_word(slot), type = id & 3u;
  if (type == IR_INSTANCE) {
    const uint index = ir.w[w + 22u];
    const uvec2 blas = uvec2(ir.w[w + 6u], ir.w[w + 7u]);
    ko_words ref = ko_words(blas);
    const uvec2 blas_bvh = ko_load64(ref, KO_HDR_BVH_PTR);
    const uint custom_and_mask = ir.w[w + 8u], sbt = ir.w[w + 9u];
    const uint d = 32u + 32u * index;
    ko_store64(as, d, blas_bvh);
    as.w[d + 2u] = custom_and_mask & 0xffffffu;
    as.w[d + 3u] = sbt;
    as.w[d + 16u] = ko_sub64(blas_bvh, blas).x;
    float m[12];
    for (uint i = 0u; i < 12u; i++) {
      m[i] = uintBitsToFloat(ir.w[w + 10u + i]);
      as.w[d + 20u + i] = ir.w[w + 10u + i];
    }
    // World to object: the inverse of the affine transform.
    precise float c00 = m[5] * m[10] - m[6] * m[9], c01 = m[6] * m[8] - m[4] * m[10], c02 = m[4] * m[9] - m[5] * m[8];
    precise float det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    precise float r = 1.0 / det;
    precise float i00 = c00 * r, i01 = (m[2] * m[9] - m[1] * m[10]) * r, i02 = (m[1] * m[6] - m[2] * m[5]) * r;
    precise float i10 = c01 * r, i11 = (m[0] * m[10] - m[2] * m[8]) * r, i12 = (m[2] * m[4] - m[0] * m[6]) * r;
    precise float i20 = c02 * r, i21 = (m[1] * m[8] - m[0] * m[9]) * r, i22 = (m[0] * m[5] - m[1] * m[4]) * r;
    precise float t0 = -(i00 * m[3] + i01 * m[7] + i02 * m[11]);
    precise float t1 = -(i10 * m[3] + i11 * m[7] + i12 * m[11]);
    precise float t2 = -(i20 * m[3] + i21 * m[7] + i22 * m[11]);
    const float inv[12] = float[12](i00, i01, i02, t0, i10, i11, i12, t1, i20, i21, i22, t2);
    for (uint i = 0u; i < 12u; i++) as.w[d + 4u + i] = floatBitsToUint(inv[i]);

    // Cull word: the referenced structure's flags, with the instance's
    // force-opaque and force-no-opaque flags in their place when given.
    uint flags = ref.w[KO_HDR_INSTANCE_FLAGS] & 0xffu;
    const uint force = (sbt >> 24) & 0xcu;
    if (force != 0u) flags = (flags & ~0xcu) | force;
    as.w[n] = index;
    for (uint i = 0u; i < 6u; i++) as.w[n + 1u + i] = ir.w[w + i];
    as.w[n + 7u] = flags | ((custom_and_mask >> 24) << 8);
    as.w[n + 10u] = 0u;
    as.w[n + 15u] = NODE_INSTANCE | NODE_LEAF;
    return;
  }
  const uint gid = type == IR_AABB ? ir.w[w + 7u] : ir.w[w + 16u];
  const bool opaque = (gid & 0x80000000u) != 0u;
  uint flags = NODE_LEAF | (opaque ? 0u : NODE_NOT_OPAQUE);
  if (type == IR_AABB) {
    as.w[n] = ir.w[w + 6u];
    for (uint i = 0u; i < 6u; i++) as.w[n + 1u + i] = ir.w[w + i];
    flags |= NODE_BOX;
  } else {
    as.w[n] = ir.w[w + 15u];
    for (uint i = 0u; i < 9u; i++) as.w[n + 1u + i] = ir.w[w + 6u + i];
  }
  as.w[n + 10u] = gid & 0xffffffu;
  as.w[n + 15u] = flags;
  atomicAnd(as.w[KO_HDR_INSTANCE_FLAGS], opaque ? ~0x8u : ~0x4u);
}

// Encodes the IR internal node at byte offset `off`; false while it has no
// slot yet.
bool encode_node(bool root, uint off) {
  ko_words ir = ir_words(), as = as_words(), hdr = ko_words(header);
  uint slot = 0u;
  if (root) {
    as.w[KO_HDR_INSTANCE_FLAGS] = 0xcu | (geometry_type == GEOMETRY_AABBS ? 0x40u : 0u);
    hdr.w[IR_HDR_DST_NODE_OFFSET] = 1u;
    memoryBarrierBuffer();
  } else {
    slot = atomicOr(ir.w[off / 4u + 8u], 0u);
    if (slot == INVALID) return false;
    if (slot == MERGED) return true;
    memoryBarrierBuffer();
  }

  uint children[8];
  uint count = 0u;
  for (uint i = 0u; i < 2u; i++) {
    const uint c = ir.w[off / 4u + 6u + i];
    if (c != INVALID) children[count++] = c;
  }
  while (count < 8u) {
    int pick = -1;
    float best = 0.0;
    for (uint i = 0u; i < count; i++) {
      if ((children[i] & 3u) != IR_INTERNAL) continue;
      const float a = area(children[i]);
      if (pick < 0 || a > best) {
        pick = int(i);
        best = a;
      }
    }
    if (pick < 0) break;
    const uint w = (children[pick] & ~3u) / 4u;
    ir.w[w + 8u] = MERGED;
    uint grand[2];
    uint n = 0u;
    for (uint i = 0u; i < 2u; i++) {
      const uint c = ir.w[w + 6u + i];
      if (c != INVALID) grand[n++] = c;
    }
    if (n == 2u) {
      children[pick] = grand[0];
      children[count++] = grand[1];
    } else if (n == 1u) {
      children[pick] = grand[0];
    } else {
      children[pick] = children[count - 1u];
      count--;
    }
  }

  const uint first = count > 1u ? atomicAdd(hdr.w[IR_HDR_DST_NODE_OFFSET], count) : slot;
  vec3 lo = vec3(uintBitsToFloat(0x7f800000u)), hi = -lo;
  for (uint i = 0u; i < count; i++) {
    const uint c = children[i], s = first + i;
    vec3 clo, chi;
    read_box(c, clo, chi);
    lo = min(lo, clo);
    hi = max(hi, chi);
    if (count > 1u) as.w[parent_word(s)] = slot;
    if ((c & 3u) == IR_INTERNAL) {
      memoryBarrierBuffer();
      atomicExchange(ir.w[(c & ~3u) / 4u + 8u], s);
    } else {
      encode_leaf(c, s);
    }
  }

  if (count != 1u) {
    uint nw[16];
    nw[0] = first;
    uint bases[3], exps[3];
    for (uint k = 0u; k < 3u; k++) {
      const uint b = floatBitsToUint(lo[k]);
      bases[k] = (b & 0x80000000u) != 0u ? (b + 0xffffu) >> 16 : b >> 16;
      const float base = uintBitsToFloat(bases[k] << 16);
      const float extent = hi[k] - base;
      const uint eb = extent == 0.0 ? 0u : isinf(extent) ? floatBitsToUint(extent) : floatBitsToUint(extent) + 1u;
      exps[k] = (eb + 0xffffu) >> 23;
    }
    nw[1] = bases[0] | (bases[1] << 16);
    nw[2] = bases[2];
    for (uint w = 3u; w < 16u; w++) nw[w] = 0u;
    for (uint i = 0u; i < 8u; i++) {
      for (uint k = 0u; k < 6u; k++) {
        uint m = k < 3u ? 255u : 0u;
        if (i < count) {
          const uint axis = k % 3u;
          const float base = uintBitsToFloat(bases[axis] << 16);
          vec3 clo, chi;
          read_box(children[i], clo, chi);
          m = k < 3u ? mantissa_down(ulp_down(clo[axis] - base), exps[axis])
                     : mantissa_up(ulp_up(chi[axis] - base), exps[axis]);
        }
        const uint byte_offset = 10u + 6u * i + k;
        nw[byte_offset / 4u] |= m << ((byte_offset & 3u) * 8u);
      }
    }
    const uint type_flags = geometry_type == GEOMETRY_INSTANCES ? 0x100u : 0u;
    nw[14] |= ((exps[0] & 0xffu) << 16) | ((exps[1] & 0xffu) << 24);
    nw[15] = (exps[2] & 0xffu) | (count << 8) | (type_flags << 16);
    memoryBarrierBuffer();
    const uint n = node_word(slot);
    for (uint w = 0u; w < 16u; w++) as.w[n + w] = nw[w];
  }

  if (root) {
    vec3 rlo, rhi;
    read_box(off | IR_INTERNAL, rlo, rhi);
    for (uint k = 0u; k < 3u; k++) {
      as.w[k] = floatBitsToUint(rlo[k]);
      as.w[3u + k] = floatBitsToUint(rhi[k]);
    }
    ko_store64(as, KO_HDR_BVH_PTR, output_bvh);
    as.w[parent_word(0u)] = INVALID;
  }
  return true;
}

void main() {
  const uint count = ko_words(header).w[IR_HDR_INTERNAL_COUNT];
  const uint inv = gl_GlobalInvocationID.x, local = gl_LocalInvocationIndex;
  const uint leaf_size = geometry_type == GEOMETRY_AABBS ? 32u : geometry_type == GEOMETRY_INSTANCES ? 96u : 68u;
  const uint off = leaf_size * leaf_node_count + 40u * (count - 1u - inv);
  bool done = inv >= count;
  if (local < 3u) busy[local] = 0u;
  barrier();
  for (uint round = 0u;; round++) {
    if (!done) done = encode_node(inv == 0u, off);
    if (!done) atomicAdd(busy[round % 3u], 1u);
    // Cleared two rounds after it was last read, one before it is counted.
    if (local == 0u) busy[(round + 1u) % 3u] = 0u;
    barrier();
    if (busy[round % 3u] == 0u) break;
  }
}
