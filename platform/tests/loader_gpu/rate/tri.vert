#version 450
// A triangle in pixels of a 32x32 target: x, y and depth per vertex.
layout(push_constant) uniform Params {
  vec4 v[3];
} params;
layout(location = 0) out vec2 pix;
void main() {
  vec4 q = params.v[gl_VertexIndex];
  gl_Position = vec4(q.xy / 16.0 - 1.0, q.z, 1.0);
  pix = q.xy / 32.0;
}
