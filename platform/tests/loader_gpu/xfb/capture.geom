#version 450
// Each triangle passed on, its vertices captured with the primitive id and
// the vertex's place in the triangle.
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
layout(location = 0) in vec4 v_color[];
layout(location = 0) out vec4 g_color;
layout(location = 1, xfb_buffer = 0, xfb_offset = 16) out vec2 cap_a;
layout(xfb_buffer = 0, xfb_stride = 24) out;
out gl_PerVertex {
  layout(xfb_buffer = 0, xfb_offset = 0) vec4 gl_Position;
};
void main() {
  for (int k = 0; k < 3; k++) {
    gl_Position = gl_in[k].gl_Position;
    g_color = v_color[k];
    cap_a = vec2(gl_PrimitiveIDIn, k);
    EmitVertex();
  }
}
