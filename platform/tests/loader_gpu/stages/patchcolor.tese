#version 450
layout(quads, equal_spacing, cw) in;
layout(location = 1) patch in vec4 mean;
layout(location = 0) out vec4 v_color;
void main() {
  vec2 uv = gl_TessCoord.xy;
  gl_Position = mix(mix(gl_in[0].gl_Position, gl_in[1].gl_Position, uv.x),
                    mix(gl_in[2].gl_Position, gl_in[3].gl_Position, uv.x), uv.y);
  v_color = mean;
}
