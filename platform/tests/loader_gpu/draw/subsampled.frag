#version 450
// A subsampled image over a target of its size, filtered three quarters of
// the way across each pixel, so that bilinear filtering reads the
// neighbours right of and below every texel the pixel's centre would.
layout(set = 0, binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 result;
void main() { result = textureLod(image, (gl_FragCoord.xy + vec2(0.25)) / vec2(textureSize(image, 0)), 0.0); }
