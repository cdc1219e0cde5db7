#version 450
// The colour of an index.
layout(location = 0) flat in int index;
layout(location = 0) out vec4 color;
void main() {
  const vec4 palette[4] = vec4[4](vec4(1, 0, 0, 1), vec4(0, 1, 0, 1), vec4(0, 0, 1, 1), vec4(1, 1, 0, 1));
  color = palette[index & 3];
}
