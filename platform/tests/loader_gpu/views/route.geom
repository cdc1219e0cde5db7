#version 450
// Each of four invocations sends the triangle to its viewport or layer (by
// the push constant) in its colour; route 2 clips it at x = 0 by a clip
// distance and culls the second triangle of each rectangle by a cull
// distance.
layout(triangles, invocations = 4) in;
layout(triangle_strip, max_vertices = 3) out;
layout(push_constant) uniform pc { vec4 rect; int route; } p;
layout(location = 0) flat out int index;
out float gl_ClipDistance[1];
out float gl_CullDistance[1];
void main() {
  if (p.route == 2 && gl_InvocationID != 0) return;
  for (int k = 0; k < 3; k++) {
    gl_Position = gl_in[k].gl_Position;
    index = gl_InvocationID;
    gl_ViewportIndex = p.route == 0 ? gl_InvocationID : 0;
    gl_Layer = p.route == 1 ? gl_InvocationID : 0;
    gl_ClipDistance[0] = p.route == 2 ? gl_Position.x : 1.0;
    gl_CullDistance[0] = p.route == 2 && gl_PrimitiveIDIn % 2 == 1 ? -1.0 : 1.0;
    EmitVertex();
  }
  EndPrimitive();
}
