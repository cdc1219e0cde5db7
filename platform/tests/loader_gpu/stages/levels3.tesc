#version 450
// Passes the control points on; the levels come from push constants.
layout(vertices = 3) out;
layout(push_constant) uniform levels { vec4 outer; vec2 inner; } pc;
layout(location = 0) in vec4 v_color[];
layout(location = 0) out vec4 c_color[];
void main() {
  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
  c_color[gl_InvocationID] = v_color[gl_InvocationID];
  if (gl_InvocationID == 0) {
    gl_TessLevelOuter[0] = pc.outer.x;
    gl_TessLevelOuter[1] = pc.outer.y;
    gl_TessLevelOuter[2] = pc.outer.z;
    gl_TessLevelOuter[3] = pc.outer.w;
    gl_TessLevelInner[0] = pc.inner.x;
    gl_TessLevelInner[1] = pc.inner.y;
  }
}
