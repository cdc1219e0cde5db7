#version 450
// Two sources for blending: the flat colour and a second colour unlike it.
layout(location = 1) flat in vec4 flat_color;
layout(location = 0, index = 0) out vec4 result;
layout(location = 0, index = 1) out vec4 second;
void main() {
  result = flat_color;
  second = vec4(0.125, 0.625, 0.375, 0.25);
}
