#version 450
// The perspective (mode 0) or the noperspective (mode 1) colour of
// persp.vert read by interpolateAtOffset (-0.25, 0.375).
layout(push_constant) uniform params { int mode; } p;
layout(location = 0) in vec4 smooth_color;
layout(location = 1) noperspective in vec4 linear_color;
layout(location = 0) out vec4 result;
void main() {
  const vec2 at = vec2(-0.25, 0.375);
  result = vec4((p.mode == 0 ? interpolateAtOffset(smooth_color, at) : interpolateAtOffset(linear_color, at)).rgb, 1.0);
}
