#version 450
// The shader's sample mask keeps samples 0 and 2.
layout(location = 1) flat in vec4 flat_color;
layout(location = 0) out vec4 result;
void main() {
  gl_SampleMask[0] = 0x5;
  result = flat_color;
}
