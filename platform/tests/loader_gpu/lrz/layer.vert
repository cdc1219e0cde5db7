#version 450
#extension GL_ARB_shader_viewport_layer_array : require
// quad.vert into the layer of the rendering that the last value names.
layout(push_constant) uniform Params {
  vec4 rect;
  vec4 color;
  float z;
  float layer;
} params;
void main() {
  vec2 c = vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1);
  vec2 p = mix(params.rect.xy, params.rect.zw, c);
  gl_Position = vec4(p / 32.0 - 1.0, params.z, 1.0);
  gl_Layer = int(params.layer);
}
