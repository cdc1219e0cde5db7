#version 450
#extension GL_ARB_shader_viewport_layer_array : require
// A rectangle as two triangles from the vertex index, sent to the viewport
// or the layer of the instance (by the push constant) in its colour.
layout(push_constant) uniform pc { vec4 rect; int route; } p;
layout(location = 0) flat out int index;
void main() {
  const int corner[6] = int[6](0, 1, 2, 2, 1, 3);
  int c = corner[gl_VertexIndex % 6];
  gl_Position = vec4((c & 1) != 0 ? p.rect.z : p.rect.x, (c & 2) != 0 ? p.rect.w : p.rect.y, 0, 1);
  index = gl_InstanceIndex;
  gl_ViewportIndex = p.route == 0 ? gl_InstanceIndex : 0;
  gl_Layer = p.route == 1 ? gl_InstanceIndex : 0;
}
