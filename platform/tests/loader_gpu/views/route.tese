#version 450
#extension GL_ARB_shader_viewport_layer_array : require
// The patch's quad, sent to the viewport or layer of the patch (by the push
// constant's route, less 4) in its colour; route 6 clips it at x = 0 by a clip distance and
// culls odd patches by a cull distance.
layout(quads, equal_spacing, ccw) in;
layout(push_constant) uniform pc { vec4 rect; int route; } p;
layout(location = 0) flat out int index;
out float gl_ClipDistance[1];
out float gl_CullDistance[1];
void main() {
  vec4 a = mix(gl_in[0].gl_Position, gl_in[1].gl_Position, gl_TessCoord.x);
  vec4 b = mix(gl_in[2].gl_Position, gl_in[3].gl_Position, gl_TessCoord.x);
  gl_Position = mix(a, b, gl_TessCoord.y);
  index = gl_PrimitiveID;
  gl_ViewportIndex = (p.route & 3) == 0 ? gl_PrimitiveID : 0;
  gl_Layer = (p.route & 3) == 1 ? gl_PrimitiveID : 0;
  gl_ClipDistance[0] = (p.route & 3) == 2 ? gl_Position.x : 1.0;
  gl_CullDistance[0] = (p.route & 3) == 2 && gl_PrimitiveID % 2 == 1 ? -1.0 : 1.0;
}
