// Shared by every sort shader: the eleven specialization constants (ids in
// the order of the configuration words) and the buffer views of the push
// records' addresses.
#extension GL_EXT_buffer_reference : require

layout(constant_id = 0) const uint RS_FILL_WORKGROUP_SIZE = 256;
layout(constant_id = 1) const uint RS_FILL_BLOCK_ROWS = 8;
layout(constant_id = 2) const uint RS_HISTOGRAM_WORKGROUP_SIZE = 256;
layout(constant_id = 3) const uint RS_HISTOGRAM_SUBGROUP_SIZE_LOG2 = 6;
layout(constant_id = 4) const uint RS_HISTOGRAM_BLOCK_ROWS = 14;
layout(constant_id = 5) const uint RS_PREFIX_WORKGROUP_SIZE = 256;
layout(constant_id = 6) const uint RS_PREFIX_SUBGROUP_SIZE_LOG2 = 6;
layout(constant_id = 7) const uint RS_SCATTER_WORKGROUP_SIZE = 256;
layout(constant_id = 8) const uint RS_SCATTER_SUBGROUP_SIZE_LOG2 = 6;
layout(constant_id = 9) const uint RS_SCATTER_BLOCK_ROWS = 14;
layout(constant_id = 10) const uint RS_SCATTER_NONSEQUENTIAL_DISPATCH = 0;

#define RS_RADIX 256u
// Largest workgroup any configuration asks for; shared arrays are sized by it.
#define RS_MAX_WORKGROUP_SIZE 1024u

// Key-values: dword 0 is the low half (the id), dword 1 the key.
layout(buffer_reference, std430, buffer_reference_align = 8) buffer rs_keyvals { uvec2 kv[]; };
layout(buffer_reference, std430, buffer_reference_align = 4) coherent buffer rs_counters { uint c[]; };

// Digit b (0 = least significant byte) of a key-value.
uint rs_digit(uvec2 kv, uint b) { return ((b >= 4u ? kv.y : kv.x) >> ((b & 3u) * 8u)) & 0xffu; }
