#version 450
#extension GL_EXT_fragment_shading_rate : require
// The fragment's shading rate: log2 of its height and of its width in
// thirds, and the tint (the first vertex's w).
layout(push_constant) uniform Params {
  vec4 v[3];
} params;
layout(location = 0) out vec4 color;
void main() {
  color = vec4(float(gl_ShadingRateEXT & 3) / 3.0, float((gl_ShadingRateEXT >> 2) & 3) / 3.0, 0.0, params.v[0].w);
}
