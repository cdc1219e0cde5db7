#version 450
// Positions in pixels of a 32x32 target; the position and two values made
// from the vertex and instance go to two transform-feedback buffers.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 v_color;
layout(xfb_buffer = 1, xfb_stride = 12) out;
layout(location = 2, xfb_buffer = 1, xfb_offset = 4) out float cap_b;
layout(xfb_buffer = 0, xfb_stride = 32) out;
layout(location = 1, xfb_buffer = 0, xfb_offset = 16) out vec2 cap_a;
out gl_PerVertex {
  layout(xfb_offset = 0) vec4 gl_Position;
};
void main() {
  gl_Position = vec4(pos / 16.0 - 1.0, 0.0, 1.0);
  v_color = color;
  cap_a = pos * 2.0 + vec2(gl_VertexIndex, gl_InstanceIndex);
  cap_b = float(gl_VertexIndex) + 100.0 * float(gl_InstanceIndex);
}
