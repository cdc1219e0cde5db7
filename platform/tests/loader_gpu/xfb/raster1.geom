#version 450
// Stream 0 carries each triangle's vertices as captured values only;
// stream 1 carries the triangle moved 8 pixels right, with its colour: the
// one the pipeline rasterizes.
layout(triangles) in;
layout(triangle_strip, max_vertices = 6) out;
layout(location = 0) in vec4 v_color[];
layout(stream = 1) out gl_PerVertex {
  vec4 gl_Position;
};
layout(location = 0, stream = 1) out vec4 g_color;
layout(xfb_buffer = 0, xfb_stride = 16) out;
layout(location = 1, stream = 0, xfb_buffer = 0, xfb_offset = 0) out vec4 cap;
void main() {
  for (int k = 0; k < 3; k++) {
    cap = vec4(gl_in[k].gl_Position.xy, float(gl_PrimitiveIDIn), float(k));
    EmitStreamVertex(0);
  }
  EndStreamPrimitive(0);
  for (int k = 0; k < 3; k++) {
    gl_Position = gl_in[k].gl_Position + vec4(0.5, 0.0, 0.0, 0.0);
    g_color = v_color[k];
    EmitStreamVertex(1);
  }
}
