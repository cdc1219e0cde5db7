#version 450
// Can discard (never does: every colour has alpha 1), so its depth test runs
// after it.
layout(push_constant) uniform Params {
  vec4 rect;
  vec4 color;
  float z;
  float bias;
} params;
layout(location = 0) out vec4 result;
void main() {
  if (params.color.a < 0.5) discard;
  result = params.color;
}
