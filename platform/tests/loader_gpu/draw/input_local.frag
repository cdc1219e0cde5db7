#version 450
// Dynamic rendering's local read: colour attachment 0, drawn earlier in
// the same rendering, read at this pixel into attachment 1.
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput a;
layout(location = 1) out vec4 result;
void main() {
  vec4 c = subpassLoad(a);
  result = vec4(c.g, c.b, c.r, 1.0 - c.a);
}
