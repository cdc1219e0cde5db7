#version 460
// With compaction the structure's sizes count only the nodes the encoder
// allocated.
#extension GL_GOOGLE_include_directive : require
#include "ko_bvh_common.glsl"

layout(local_size_x = 1) in;

layout(push_constant) uniform header_args {
  uvec2 src; // the IR header
  uvec2 dst; // the structure
  uint bvh_offset;
  uint instance_count;
};

void main() {
  ko_words ir = ko_words(src), as = ko_words(dst);
  const uint compacted = bvh_offset + 64u * ir.w[19];
  as.w[KO_HDR_COPY_DISPATCH] = (compacted + 2047u) >> 11;
  as.w[KO_HDR_COPY_DISPATCH + 1u] = 1u;
  as.w[KO_HDR_COPY_DISPATCH + 2u] = 1u;
  ko_store64(as, KO_HDR_COMPACTED, uvec2(compacted, 0u));
  ko_store64(as, KO_HDR_SERIALIZATION, uvec2(compacted + 56u + 8u * instance_count, 0u));
  ko_store64(as, KO_HDR_SIZE, uvec2(compacted, 0u));
}
