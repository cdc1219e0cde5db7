#version 450
// Where the fragment is shaded: its coordinate and the interpolated
// position (the mean of its x and y), in 32nds of the target, and the tint
// (the first vertex's w).
layout(push_constant) uniform Params {
  vec4 v[3];
} params;
layout(location = 0) in vec2 pix;
layout(location = 0) out vec4 color;
void main() { color = vec4(gl_FragCoord.xy / 32.0, (pix.x + pix.y) * 0.5, params.v[0].w); }
