#version 450
#extension GL_EXT_fragment_shading_rate : require
// Passes the triangle on, each vertex writing the shading rate of its
// index.
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
layout(push_constant) uniform Params {
  vec4 v[3];
  ivec4 rate;
} params;
layout(location = 0) in vec2 pix_in[];
layout(location = 0) out vec2 pix;
void main() {
  for (int i = 0; i < 3; i++) {
    gl_Position = gl_in[i].gl_Position;
    pix = pix_in[i];
    gl_PrimitiveShadingRateEXT = params.rate[i];
    EmitVertex();
  }
}
