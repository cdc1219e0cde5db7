#version 450
#extension GL_EXT_multiview : require
// The colour of the view.
layout(location = 0) out vec4 color;
void main() {
  const vec4 palette[4] = vec4[4](vec4(1, 0, 0, 1), vec4(0, 1, 0, 1), vec4(0, 0, 1, 1), vec4(1, 1, 0, 1));
  color = palette[gl_ViewIndex & 3];
}
