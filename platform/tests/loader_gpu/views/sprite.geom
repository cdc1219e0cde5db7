#version 450
// A point of the size the push constant's route gives, at the rectangle's
// first corner, for every triangle.
layout(triangles) in;
layout(points, max_vertices = 1) out;
layout(push_constant) uniform pc { vec4 rect; int route; } p;
layout(location = 0) flat out int index;
void main() {
  gl_Position = gl_in[0].gl_Position;
  gl_PointSize = float(p.route);
  index = gl_PrimitiveIDIn;
  EmitVertex();
  EndPrimitive();
}
