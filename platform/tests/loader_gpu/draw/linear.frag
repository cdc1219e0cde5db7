#version 450
layout(location = 1) noperspective in vec4 linear_color;
layout(location = 0) out vec4 result;
void main() { result = linear_color; }
