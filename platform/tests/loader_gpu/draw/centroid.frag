#version 450
// Colours that carry the window position (red x, green y): where in its
// pixel the centroid input was interpolated (red, green) and where the plain
// one was (blue, alpha).
layout(location = 0) centroid in vec4 smooth_color;
layout(location = 1) flat in vec4 flat_color;
layout(location = 0) out vec4 result;
void main() {
  const vec2 corner = floor(gl_FragCoord.xy);
  const vec2 at_centroid = smooth_color.xy - corner;
  const vec2 at_centre = interpolateAtOffset(smooth_color, vec2(0.0)).xy - corner;
  result = vec4(at_centroid, at_centre);
}
