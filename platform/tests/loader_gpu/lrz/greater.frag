#version 450
// Writes a depth at or behind the rasterized one, and says so.
layout(push_constant) uniform Params {
  vec4 rect;
  vec4 color;
  float z;
  float bias;
} params;
layout(depth_greater) out float gl_FragDepth;
layout(location = 0) out vec4 result;
void main() {
  gl_FragDepth = gl_FragCoord.z + params.bias;
  result = params.color;
}
