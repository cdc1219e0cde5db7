#version 450
// Each point becomes a square 6 pixels wide of its colour.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;
layout(location = 0) in vec4 v_color[];
layout(location = 0) out vec4 g_color;
void main() {
  for (int i = 0; i < 4; i++) {
    vec2 corner = vec2(i & 1, i >> 1) * 2.0 - 1.0;
    gl_Position = gl_in[0].gl_Position + vec4(corner * (3.0 / 16.0), 0.0, 0.0);
    g_color = v_color[0];
    EmitVertex();
  }
}
