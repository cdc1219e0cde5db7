#version 450
// One sample per invocation: coordinates, level and filter from `coords`
// (w above one half: the linear sampler), the texel into `texels`.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform sampler2D nearest_tex;
layout(set = 0, binding = 1) uniform sampler2D linear_tex;
layout(std430, set = 0, binding = 2) readonly buffer Coords { vec4 coords[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Texels { vec4 texels[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  vec4 c = coords[i];
  texels[i] = c.w > 0.5 ? textureLod(linear_tex, c.xy, c.z) : textureLod(nearest_tex, c.xy, c.z);
}
