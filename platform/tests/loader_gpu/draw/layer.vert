#version 450
#extension GL_ARB_shader_viewport_layer_array : require
// The scene's positions into the layer of the instance.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 smooth_color;
layout(location = 1) flat out vec4 flat_color;
void main() {
  gl_Position = vec4(pos / 16.0 - 1.0, 0.0, 1.0);
  gl_Layer = gl_InstanceIndex;
  smooth_color = color;
  flat_color = color;
}
