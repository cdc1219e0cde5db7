#version 450
// Per-sample shading: each sample's invocation writes the channel of its
// sample id, with 1, its position's x or y, or whether the coverage it reads
// is its own sample alone (by the pushed mode).
layout(push_constant) uniform params { int mode; } p;
layout(location = 0) out vec4 result;
void main() {
  const float v = p.mode == 0   ? 1.0
                  : p.mode == 1 ? gl_SamplePosition.x
                  : p.mode == 2 ? gl_SamplePosition.y
                                : (gl_SampleMaskIn[0] == (1 << gl_SampleID) ? 1.0 : 0.0);
  result = vec4(equal(ivec4(0, 1, 2, 3), ivec4(gl_SampleID))) * v;
}
