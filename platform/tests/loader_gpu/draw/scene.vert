#version 450
// Positions in pixels of a 32x32 target; instances move right by 16 pixels.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 color;
layout(location = 2) in float shift;
layout(location = 0) out vec4 smooth_color;
layout(location = 1) flat out vec4 flat_color;
void main() {
  vec2 p = pos + vec2(shift, 0.0);
  gl_Position = vec4(p / 16.0 - 1.0, 0.0, 1.0);
  smooth_color = color;
  flat_color = color;
}
