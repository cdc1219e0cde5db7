#version 450
// The scene's vertices with two clip distances, which keep x > 16.3 and
// y < 20.6 (in pixels), and a cull distance of alpha - 0.5.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 smooth_color;
layout(location = 1) flat out vec4 flat_color;
out float gl_ClipDistance[2];
out float gl_CullDistance[1];
void main() {
  gl_Position = vec4(pos / 16.0 - 1.0, 0.0, 1.0);
  gl_ClipDistance[0] = pos.x - 16.3;
  gl_ClipDistance[1] = 20.6 - pos.y;
  gl_CullDistance[0] = color.a - 0.5;
  smooth_color = color;
  flat_color = color;
}
