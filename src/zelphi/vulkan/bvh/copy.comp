#version 460
// Copies a structure in 16-byte blocks up to its compacted size: as it is
// (mode 0), into the serialized form (mode 1) or back out of it (mode 2).
// Serialization records each instance's referenced structure address, and
// deserialization points the descriptors at those structures again; a copy
// or deserialized structure points its header at its own nodes.
#extension GL_GOOGLE_include_directive : require
#include "ko_bvh_common.glsl"

layout(local_size_x = 128) in;

layout(push_constant) uniform copy_args {
  uvec2 src_addr;
  uvec2 dst_addr;
  uint mode;
};

const uint MODE_COPY = 0u, MODE_SERIALIZE = 1u, MODE_DESERIALIZE = 2u;
const uint SER_HEADER_BYTES = 56u;

void main() {
  ko_words src_ser = ko_words(src_addr);
  // Instances of the structure being read.
  uint instance_count;
  if (mode == MODE_DESERIALIZE)
    instance_count = src_ser.w[12];
  else
    instance_count = ko_words(src_addr).w[KO_HDR_INSTANCE_COUNT];
  const uint addresses = SER_HEADER_BYTES + 8u * instance_count;
  const uvec2 src_base = mode == MODE_DESERIALIZE ? ko_add64(src_addr, addresses) : src_addr;
  const uvec2 dst_base = mode == MODE_SERIALIZE ? ko_add64(dst_addr, addresses) : dst_addr;
  ko_words src = ko_words(src_base), dst = ko_words(dst_base);
  ko_words ser = mode == MODE_SERIALIZE ? ko_words(dst_addr) : src_ser;

  const uint compacted = src.w[KO_HDR_COMPACTED];
  const uint g = gl_GlobalInvocationID.x;
  if (mode == MODE_SERIALIZE && g == 0u) {
    ko_store64(ser, 8u, ko_load64(src, KO_HDR_SERIALIZATION));
    ko_store64(ser, 10u, uvec2(compacted, 0u));
    ko_store64(ser, 12u, uvec2(instance_count, 0u));
  }
  const uint step = 16u * 128u * gl_NumWorkGroups.x;
  for (uint offset = 16u * g; offset < compacted; offset += step) {
    const uint i = offset / 4u;
    uvec4 block = uvec4(src.w[i], src.w[i + 1u], src.w[i + 2u], src.w[i + 3u]);
    if (offset >= 128u && offset < 128u + 128u * instance_count && (offset & 127u) == 0u) {
      const uint k = (offset - 128u) / 128u;
      const uint bvh_offset = src.w[i + 16u];
      if (mode == MODE_SERIALIZE) {
        ko_store64(ser, 14u + 2u * k, ko_sub64(block.xy, uvec2(bvh_offset, 0u)));
      } else if (mode == MODE_DESERIALIZE) {
        block.xy = ko_add64(ko_load64(ser, 14u + 2u * k), bvh_offset);
      }
    }
    if (mode != MODE_SERIALIZE) {
      // The node array keeps its offset from the structure's start.
      if (offset == 16u)
        block.zw = ko_add64(dst_addr, ko_sub64(ko_load64(src, KO_HDR_BVH_PTR), ko_load64(src, KO_HDR_SELF_PTR)).x);
      else if (offset == 80u)
        block.xy = dst_addr;
    }
    dst.w[i] = block.x;
    dst.w[i + 1u] = block.y;
    dst.w[i + 2u] = block.z;
    dst.w[i + 3u] = block.w;
  }
}
