#version 450
// Invocation i emits the triangle moved down by 16i pixels, ends the
// strip, then emits it again moved right by 16 pixels in its colour with
// blue set; the first invocation's second triangle is discarded by leaving
// it one vertex short.
layout(triangles, invocations = 2) in;
layout(triangle_strip, max_vertices = 6) out;
layout(location = 0) in vec4 v_color[];
layout(location = 0) out vec4 g_color;
void main() {
  vec4 down = vec4(0.0, float(gl_InvocationID), 0.0, 0.0);
  for (int k = 0; k < 3; k++) {
    gl_Position = gl_in[k].gl_Position + down;
    g_color = v_color[k];
    EmitVertex();
  }
  EndPrimitive();
  int n = gl_InvocationID == 0 ? 2 : 3;
  for (int k = 0; k < n; k++) {
    gl_Position = gl_in[k].gl_Position + down + vec4(1.0, 0.0, 0.0, 0.0);
    g_color = vec4(v_color[k].rg, 1.0, 1.0);
    EmitVertex();
  }
}
