#version 450
layout(push_constant) uniform Params {
  vec4 color;
  vec2 offset;
} params;
layout(location = 0) out vec4 result;
void main() { result = params.color; }
