#version 450
// White where the smooth red is at least one half: per-sample shading
// decides it at each sample.
layout(location = 0) in vec4 smooth_color;
layout(location = 0) out vec4 result;
void main() { result = vec4(vec3(smooth_color.r >= 0.5 ? 1.0 : 0.0), 1.0); }
