#version 450
// The smooth colour from a shader that may discard (it never does for the
// scenes' alpha of 1), so that the depth test may not run before it.
layout(location = 0) in vec4 smooth_color;
layout(location = 0) out vec4 result;
void main() {
  if (smooth_color.a < 0.5) discard;
  result = smooth_color;
}
