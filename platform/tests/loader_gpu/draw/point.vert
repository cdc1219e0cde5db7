#version 450
// Points at positions in pixels of a 32x32 target, of the size in z.
layout(location = 0) in vec4 pos;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 smooth_color;
layout(location = 1) flat out vec4 flat_color;
void main() {
  gl_Position = vec4(pos.xy / 16.0 - 1.0, 0.0, 1.0);
  gl_PointSize = pos.z;
  smooth_color = color;
  flat_color = color;
}
