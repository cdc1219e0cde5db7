#version 450
// The colour is the barycentric coordinate. Every invocation records its
// coordinate.
layout(triangles, fractional_odd_spacing, cw) in;
layout(std430, binding = 0) buffer record { uint count; vec2 coord[]; } rec;
layout(location = 0) out vec4 v_color;
void main() {
  vec3 b = gl_TessCoord;
  gl_Position = b.x * gl_in[0].gl_Position + b.y * gl_in[1].gl_Position + b.z * gl_in[2].gl_Position;
  v_color = vec4(b, 1.0);
  rec.coord[atomicAdd(rec.count, 1u)] = b.xy;
}
