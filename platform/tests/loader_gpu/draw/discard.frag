#version 450
// Discards the pixels of odd x + y, and writes the fragment coordinates.
layout(location = 0) out vec4 result;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  if (((p.x + p.y) & 1) != 0) discard;
  result = vec4(gl_FragCoord.x / 32.0, gl_FragCoord.y / 32.0, 0, 1);
}
