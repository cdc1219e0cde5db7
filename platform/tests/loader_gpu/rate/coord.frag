#version 450
// The point coordinate where the fragment is shaded, and the tint (the
// first vertex's w).
layout(push_constant) uniform Params {
  vec4 v[3];
} params;
layout(location = 0) out vec4 color;
void main() { color = vec4(gl_PointCoord, 0.0, params.v[0].w); }
