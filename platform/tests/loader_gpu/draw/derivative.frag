#version 450
// The screen-space derivatives of a smooth input, scaled into range.
layout(location = 0) in vec4 smooth_color;
layout(location = 0) out vec4 result;
void main() { result = vec4(dFdx(smooth_color.r) * 8.0, dFdy(smooth_color.g) * 8.0, 0, 1); }
