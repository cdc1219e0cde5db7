#version 450
// The quad domain without records, in front of a geometry stage.
layout(quads, equal_spacing, ccw) in;
layout(location = 0) in vec4 c_color[];
layout(location = 0) out vec4 v_color;
void main() {
  vec2 uv = gl_TessCoord.xy;
  gl_Position = mix(mix(gl_in[0].gl_Position, gl_in[1].gl_Position, uv.x),
                    mix(gl_in[2].gl_Position, gl_in[3].gl_Position, uv.x), uv.y);
  v_color = vec4(uv, 0.0, 1.0);
}
