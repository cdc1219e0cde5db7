#version 450
// The rectangle's corners for the later stages: two triangles (routes below
// 4) or one patch of four corners (routes 4 and up).
layout(push_constant) uniform pc { vec4 rect; int route; } p;
void main() {
  const int corner[6] = int[6](0, 1, 2, 2, 1, 3);
  int c = p.route >= 4 ? gl_VertexIndex % 4 : corner[gl_VertexIndex % 6];
  gl_Position = vec4((c & 1) != 0 ? p.rect.z : p.rect.x, (c & 2) != 0 ? p.rect.w : p.rect.y, 0, 1);
}
