#version 450
// Two attachments of earlier subpasses, read at this pixel.
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInput a;
layout(input_attachment_index = 1, set = 0, binding = 1) uniform subpassInput b;
layout(location = 0) out vec4 result;
void main() {
  vec4 x = subpassLoad(a), y = subpassLoad(b);
  result = vec4(y.r, x.g, y.g, x.a);
}
