#version 450
// Isolines across the patch's four corners (0, 0), (1, 0), (0, 1), (1, 1),
// white; every invocation records its coordinate.
layout(isolines, equal_spacing) in;
layout(std430, binding = 0) buffer record { uint count; vec2 coord[]; } rec;
layout(location = 0) out vec4 v_color;
void main() {
  vec2 uv = gl_TessCoord.xy;
  vec4 top = mix(gl_in[0].gl_Position, gl_in[1].gl_Position, uv.x);
  vec4 bottom = mix(gl_in[2].gl_Position, gl_in[3].gl_Position, uv.x);
  gl_Position = mix(top, bottom, uv.y);
  v_color = vec4(1.0);
  rec.coord[atomicAdd(rec.count, 1u)] = uv;
}
