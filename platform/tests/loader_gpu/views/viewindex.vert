#version 450
#extension GL_EXT_multiview : require
// The rectangle moved right by a quarter of the target per view, with the
// view as a varying (so every output differs per view).
layout(push_constant) uniform pc { vec4 rect; int route; } p;
layout(location = 0) flat out int index;
void main() {
  const int corner[6] = int[6](0, 1, 2, 2, 1, 3);
  int c = corner[gl_VertexIndex % 6];
  float dx = 0.5 * float(gl_ViewIndex);
  gl_Position = vec4(((c & 1) != 0 ? p.rect.z : p.rect.x) + dx, (c & 2) != 0 ? p.rect.w : p.rect.y, 0, 1);
  index = int(gl_ViewIndex);
}
