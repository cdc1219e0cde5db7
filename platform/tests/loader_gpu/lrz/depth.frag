#version 450
// Writes a depth of its own, in either direction.
layout(push_constant) uniform Params {
  vec4 rect;
  vec4 color;
  float z;
  float bias;
} params;
layout(location = 0) out vec4 result;
void main() {
  gl_FragDepth = params.z + params.bias;
  result = params.color;
}
