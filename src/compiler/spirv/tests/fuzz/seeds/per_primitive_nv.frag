#version 460
#extension GL_NV_mesh_shader : require
// Per-primitive inputs of a mesh pipeline's fragment shader.
layout(location = 0) perprimitiveNV in vec4 prim_color;
layout(location = 1) perprimitiveNV flat in int prim_id;
layout(location = 0) out vec4 color;

void main()
{
  color = prim_color + vec4(float(prim_id));
}
