#version 450
// Each triangle passed on to stream 0, rasterized and its positions
// captured into buffer 0, and on stream 1 a triangle of its primitive id
// and vertex numbers captured into buffer 1.
layout(triangles) in;
layout(triangle_strip, max_vertices = 6) out;
layout(location = 0) in vec4 v_color[];
layout(location = 0, stream = 0) out vec4 g_color;
layout(xfb_buffer = 1, xfb_stride = 16) out;
layout(location = 2, stream = 1, xfb_buffer = 1, xfb_offset = 0) out vec4 cap_b;
layout(xfb_buffer = 0, xfb_stride = 16) out;
out gl_PerVertex {
  layout(xfb_offset = 0) vec4 gl_Position;
};
void main() {
  for (int k = 0; k < 3; k++) {
    gl_Position = gl_in[k].gl_Position;
    g_color = v_color[k];
    EmitStreamVertex(0);
  }
  EndStreamPrimitive(0);
  for (int k = 0; k < 3; k++) {
    cap_b = vec4(float(gl_PrimitiveIDIn), float(k), 7.0, 9.0);
    EmitStreamVertex(1);
  }
}
