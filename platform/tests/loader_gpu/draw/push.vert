#version 450
// The scene's vertices moved by a push-constant offset in pixels.
layout(location = 0) in vec2 pos;
layout(push_constant) uniform Params {
  vec4 color;
  vec2 offset;
} params;
void main() { gl_Position = vec4((pos + params.offset) / 16.0 - 1.0, 0.0, 1.0); }
