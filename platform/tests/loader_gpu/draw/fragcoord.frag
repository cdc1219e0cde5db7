#version 450
// The fragment coordinates over a target of 32x64 pixels.
layout(location = 0) out vec4 result;
void main() { result = vec4(gl_FragCoord.x / 32.0, gl_FragCoord.y / 64.0, 0, 1); }
