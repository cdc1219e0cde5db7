#version 450
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
layout(location = 0) in vec4 v_color[];
layout(location = 0) out vec4 g_color;
void main() {
  for (int k = 0; k < 3; k++) {
    gl_Position = gl_in[k].gl_Position;
    g_color = v_color[k];
    EmitVertex();
  }
}
