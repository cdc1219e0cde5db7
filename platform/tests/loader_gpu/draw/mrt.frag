#version 450
// The flat colour into five targets, each its own arrangement of it.
layout(location = 1) flat in vec4 flat_color;
layout(location = 0) out vec4 o0;
layout(location = 1) out vec4 o1;
layout(location = 2) out vec4 o2;
layout(location = 3) out vec4 o3;
layout(location = 4) out uvec4 o4;
void main() {
  vec3 c = flat_color.rgb;
  o0 = vec4(c * 0.5, 0.5);
  o1 = vec4(c.gbr, 0.25);
  o2 = vec4(c.brg, 0.0);
  o3 = vec4(1.0 - c, 1.0);
  o4 = uvec4(7u);
}
