#version 450
// The vertex as the vertex buffer holds it (position in pixels, colour),
// captured in that layout, so the capture can be drawn again.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 color;
layout(location = 0, xfb_buffer = 0, xfb_offset = 8) out vec4 v_color;
layout(location = 1, xfb_buffer = 0, xfb_offset = 0) out vec2 cap_pos;
layout(xfb_buffer = 0, xfb_stride = 24) out;
void main() {
  gl_Position = vec4(pos / 16.0 - 1.0, 0.0, 1.0);
  v_color = color;
  cap_pos = pos;
}
