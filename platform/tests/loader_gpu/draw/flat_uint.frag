#version 450
// The flat colour in steps of 1/255 for an unsigned integer target.
layout(location = 1) flat in vec4 flat_color;
layout(location = 0) out uvec4 result;
void main() { result = uvec4(flat_color * 255.0 + 0.5); }
