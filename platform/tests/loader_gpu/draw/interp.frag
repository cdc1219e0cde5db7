#version 450
// Colours that carry the window position (red x, green y): the offset from
// the pixel centre at which interpolateAtSample (sample 3, or sample 1 by
// mode 3), interpolateAtOffset (-0.25, 0.375) and interpolateAtCentroid
// read them (by the pushed mode), plus one half.
layout(push_constant) uniform params { int mode; } p;
layout(location = 0) in vec4 smooth_color;
layout(location = 0) out vec4 result;
void main() {
  const vec4 at = p.mode == 0   ? interpolateAtSample(smooth_color, 3)
                  : p.mode == 1 ? interpolateAtOffset(smooth_color, vec2(-0.25, 0.375))
                  : p.mode == 2 ? interpolateAtCentroid(smooth_color)
                                : interpolateAtSample(smooth_color, 1);
  result = vec4(at.xy - smooth_color.xy + 0.5, 0.0, 1.0);
}
