#version 450
// The pixel's four samples of a multisampled input attachment, channel n of
// sample n in channel n.
layout(input_attachment_index = 0, set = 0, binding = 0) uniform subpassInputMS a;
layout(location = 0) out vec4 result;
void main() {
  vec4 c;
  for (int n = 0; n < 4; n++) c[n] = subpassLoad(a, n)[n];
  result = c;
}
