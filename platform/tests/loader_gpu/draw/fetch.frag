#version 450
#extension GL_ARB_shader_texture_image_samples : require
// The pixel's four samples of a multisampled image, channel n of sample n
// in channel n; grey where the image's size or sample count is not what
// it was created with (32x32, 4 samples).
layout(set = 0, binding = 0) uniform sampler2DMS image;
layout(location = 0) out vec4 result;
void main() {
  const ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 c;
  for (int n = 0; n < 4; n++) c[n] = texelFetch(image, p, n)[n];
  result = textureSize(image) == ivec2(32, 32) && textureSamples(image) == 4 ? c : vec4(0.5);
}
