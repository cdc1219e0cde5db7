#version 450
#extension GL_EXT_fragment_shading_rate : require
// A primitive in pixels of a 32x32 target: x, y and depth per vertex (a
// point's size in the second vertex's x), and the shading rate each vertex
// writes.
layout(push_constant) uniform Params {
  vec4 v[3];
  ivec4 rate;
} params;
layout(location = 0) out vec2 pix;
void main() {
  vec4 q = params.v[gl_VertexIndex];
  gl_Position = vec4(q.xy / 16.0 - 1.0, q.z, 1.0);
  gl_PointSize = params.v[1].x;
  gl_PrimitiveShadingRateEXT = params.rate[gl_VertexIndex];
  pix = q.xy / 32.0;
}
