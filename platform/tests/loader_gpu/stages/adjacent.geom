#version 450
// The triangle of the three adjacent vertices, in the colour of the first
// vertex: which vertices arrive where shows in the image.
layout(triangles_adjacency) in;
layout(triangle_strip, max_vertices = 3) out;
layout(location = 0) in vec4 v_color[];
layout(location = 0) out vec4 g_color;
void main() {
  for (int k = 1; k < 6; k += 2) {
    gl_Position = gl_in[k].gl_Position;
    g_color = v_color[0];
    EmitVertex();
  }
}
