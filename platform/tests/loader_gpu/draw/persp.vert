#version 450
// Positions in pixels of a 32x32 target with their own depth and w: the
// pixel a vertex lands on does not depend on w.
layout(location = 0) in vec4 pos;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 smooth_color;
layout(location = 1) noperspective out vec4 linear_color;
void main() {
  gl_Position = vec4((pos.xy / 16.0 - 1.0) * pos.w, pos.z, pos.w);
  smooth_color = color;
  linear_color = color;
}
