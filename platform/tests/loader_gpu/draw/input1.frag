#version 450
// The colour attachment the previous subpass drew, read at this pixel.
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput a;
layout(location = 0) out vec4 result;
void main() {
  vec4 c = subpassLoad(a);
  result = vec4(c.g, c.b, c.r, 1.0 - c.a);
}
