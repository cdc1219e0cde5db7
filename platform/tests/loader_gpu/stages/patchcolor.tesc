#version 450
// Each invocation passes its control point on; after the barrier the first
// reads every invocation's colour and writes their mean as a per-patch
// output, with levels of 3.
layout(vertices = 4) out;
layout(location = 0) in vec4 v_color[];
layout(location = 0) out vec4 c_color[];
layout(location = 1) patch out vec4 mean;
void main() {
  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
  c_color[gl_InvocationID] = v_color[gl_InvocationID];
  barrier();
  if (gl_InvocationID == 0) {
    mean = (c_color[0] + c_color[1] + c_color[2] + c_color[3]) / 4.0;
    for (int i = 0; i < 4; i++) gl_TessLevelOuter[i] = 3.0;
    gl_TessLevelInner[0] = gl_TessLevelInner[1] = 3.0;
  }
}
