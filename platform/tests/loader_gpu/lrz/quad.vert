#version 450
// A rectangle in pixels of a 64x64 target at one depth, as a strip of four
// vertices.
layout(push_constant) uniform Params {
  vec4 rect;
  vec4 color;
  float z;
  float bias;
} params;
void main() {
  vec2 c = vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1);
  vec2 p = mix(params.rect.xy, params.rect.zw, c);
  gl_Position = vec4(p / 32.0 - 1.0, params.z, 1.0);
}
