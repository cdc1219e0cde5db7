#version 450
#extension GL_EXT_multiview : require
// quad.vert for two views: the rectangle at depth z in view 0 and at the
// second depth in view 1.
layout(push_constant) uniform Params {
  vec4 rect;
  vec4 color;
  float z;
  float z1;
} params;
void main() {
  vec2 c = vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1);
  vec2 p = mix(params.rect.xy, params.rect.zw, c);
  gl_Position = vec4(p / 32.0 - 1.0, gl_ViewIndex == 0 ? params.z : params.z1, 1.0);
}
