#version 450
layout(push_constant) uniform Params {
  vec4 rect;
  vec4 color;
  float z;
  float bias;
} params;
layout(location = 0) out vec4 result;
void main() { result = params.color; }
