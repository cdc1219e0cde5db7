#!/usr/bin/env python3
"""Generates the static builtin glsl_type records, their name pool and the
component-count, matrix and scalar lookup tables."""

import os
import sys

GL = {
    "float": 0x1406, "vec2": 0x8B50, "vec3": 0x8B51, "vec4": 0x8B52,
    "int": 0x1404, "ivec2": 0x8B53, "ivec3": 0x8B54, "ivec4": 0x8B55,
    "bool": 0x8B56, "bvec2": 0x8B57, "bvec3": 0x8B58, "bvec4": 0x8B59,
    "uint": 0x1405, "uvec2": 0x8DC6, "uvec3": 0x8DC7, "uvec4": 0x8DC8,
    "double": 0x140A, "dvec2": 0x8FFC, "dvec3": 0x8FFD, "dvec4": 0x8FFE,
    "int64_t": 0x140E, "i64vec2": 0x8FE9, "i64vec3": 0x8FEA, "i64vec4": 0x8FEB,
    "uint64_t": 0x140F, "u64vec2": 0x8FF5, "u64vec3": 0x8FF6, "u64vec4": 0x8FF7,
    "float16_t": 0x8FF8, "f16vec2": 0x8FF9, "f16vec3": 0x8FFA, "f16vec4": 0x8FFB,
    "int8_t": 0x8FE0, "i8vec2": 0x8FE1, "i8vec3": 0x8FE2, "i8vec4": 0x8FE3,
    "int16_t": 0x8FE4, "i16vec2": 0x8FE5, "i16vec3": 0x8FE6, "i16vec4": 0x8FE7,
    "uint8_t": 0x8FEC, "u8vec2": 0x8FED, "u8vec3": 0x8FEE, "u8vec4": 0x8FEF,
    "uint16_t": 0x8FF0, "u16vec2": 0x8FF1, "u16vec3": 0x8FF2, "u16vec4": 0x8FF3,
    "mat2": 0x8B5A, "mat3": 0x8B5B, "mat4": 0x8B5C, "mat2x3": 0x8B65, "mat2x4": 0x8B66,
    "mat3x2": 0x8B67, "mat3x4": 0x8B68, "mat4x2": 0x8B69, "mat4x3": 0x8B6A,
    "dmat2": 0x8F46, "dmat3": 0x8F47, "dmat4": 0x8F48, "dmat2x3": 0x8F49, "dmat2x4": 0x8F4A,
    "dmat3x2": 0x8F4B, "dmat3x4": 0x8F4C, "dmat4x2": 0x8F4D, "dmat4x3": 0x8F4E,
    "f16mat2": 0x91C5, "f16mat3": 0x91C6, "f16mat4": 0x91C7, "f16mat2x3": 0x91C8,
    "f16mat2x4": 0x91C9, "f16mat3x2": 0x91CA, "f16mat3x4": 0x91CB, "f16mat4x2": 0x91CC,
    "f16mat4x3": 0x91CD,
    "atomic_uint": 0x92DB, "error": 0x500, "void": 0x500,
    "sampler1D": 0x8B5D, "sampler2D": 0x8B5E, "sampler3D": 0x8B5F, "samplerCube": 0x8B60,
    "sampler1DShadow": 0x8B61, "sampler2DShadow": 0x8B62, "sampler2DRect": 0x8B63,
    "sampler2DRectShadow": 0x8B64, "sampler1DArray": 0x8DC0, "sampler2DArray": 0x8DC1,
    "samplerBuffer": 0x8DC2, "sampler1DArrayShadow": 0x8DC3, "sampler2DArrayShadow": 0x8DC4,
    "samplerCubeShadow": 0x8DC5, "isampler1D": 0x8DC9, "isampler2D": 0x8DCA,
    "isampler3D": 0x8DCB, "isamplerCube": 0x8DCC, "isampler2DRect": 0x8DCD,
    "isampler1DArray": 0x8DCE, "isampler2DArray": 0x8DCF, "isamplerBuffer": 0x8DD0,
    "usampler1D": 0x8DD1, "usampler2D": 0x8DD2, "usampler3D": 0x8DD3, "usamplerCube": 0x8DD4,
    "usampler2DRect": 0x8DD5, "usampler1DArray": 0x8DD6, "usampler2DArray": 0x8DD7,
    "usamplerBuffer": 0x8DD8, "samplerCubeArray": 0x900C, "samplerCubeArrayShadow": 0x900D,
    "isamplerCubeArray": 0x900E, "usamplerCubeArray": 0x900F, "sampler2DMS": 0x9108,
    "isampler2DMS": 0x9109, "usampler2DMS": 0x910A, "sampler2DMSArray": 0x910B,
    "isampler2DMSArray": 0x910C, "usampler2DMSArray": 0x910D, "samplerExternalOES": 0x8D66,
}
_IMAGE_GL = 0x904C
for _prefix in ["", "i", "u"]:
    for _dim in ["1D", "2D", "3D", "2DRect", "Cube", "Buffer", "1DArray", "2DArray",
                 "CubeArray", "2DMS", "2DMSArray"]:
        GL["%simage%s" % (_prefix, _dim)] = _IMAGE_GL
        _IMAGE_GL += 1

# (enumerator, scalar name, vector prefix) in glsl_base_type order.
BASES = [
    ("UINT", "uint", "uvec"), ("INT", "int", "ivec"), ("FLOAT", "float", "vec"),
    ("FLOAT16", "float16_t", "f16vec"), ("BFLOAT16", "bfloat16_t", "bf16vec"),
    ("FLOAT_E4M3FN", "e4m3fn_t", "e4m3fnvec"), ("FLOAT_E5M2", "e5m2_t", "e5m2vec"),
    ("DOUBLE", "double", "dvec"), ("UINT8", "uint8_t", "u8vec"), ("INT8", "int8_t", "i8vec"),
    ("UINT16", "uint16_t", "u16vec"), ("INT16", "int16_t", "i16vec"),
    ("UINT64", "uint64_t", "u64vec"), ("INT64", "int64_t", "i64vec"), ("BOOL", "bool", "bvec"),
]
VEC_SIZES = [1, 2, 3, 4, 5, 8, 16]
MAT_SHAPES = [(c, r) for c in (2, 3, 4) for r in (2, 3, 4)]  # (columns, rows)
MAT_PREFIX = {"FLOAT": "", "FLOAT16": "f16", "DOUBLE": "d"}

# Sampler dimension names: (suffix, dim, array).
DIMS = [("1D", "1D", 0), ("2D", "2D", 0), ("3D", "3D", 0), ("Cube", "CUBE", 0),
        ("1DArray", "1D", 1), ("2DArray", "2D", 1), ("CubeArray", "CUBE", 1),
        ("2DRect", "RECT", 0), ("Buffer", "BUF", 0), ("2DMS", "MS", 0), ("2DMSArray", "MS", 1)]
IMAGE_DIMS = [("1D", "1D", 0), ("2D", "2D", 0), ("3D", "3D", 0), ("2DRect", "RECT", 0),
              ("Cube", "CUBE", 0), ("Buffer", "BUF", 0), ("1DArray", "1D", 1),
              ("2DArray", "2D", 1), ("CubeArray", "CUBE", 1), ("2DMS", "MS", 0),
              ("2DMSArray", "MS", 1)]
RESULT = {"": "FLOAT", "i": "INT", "u": "UINT", "i64": "INT64", "u64": "UINT64"}


class T:
    def __init__(self, name, base, gl=None, elems=0, cols=0, sampled="VOID", dim="1D",
                 shadow=0, array=0):
        self.name, self.base, self.elems, self.cols = name, base, elems, cols
        self.gl = GL.get(name, 0) if gl is None else gl
        self.sampled, self.dim, self.shadow, self.array = sampled, dim, shadow, array


types = [T("error", "ERROR"), T("void", "VOID")]
for enum, scalar, prefix in BASES:
    for n in VEC_SIZES:
        types.append(T(scalar if n == 1 else "%s%d" % (prefix, n), enum, elems=n, cols=1))
for enum in ["FLOAT", "FLOAT16", "DOUBLE"]:
    for c, r in MAT_SHAPES:
        name = "%smat%d" % (MAT_PREFIX[enum], c) if c == r else "%smat%dx%d" % (MAT_PREFIX[enum], c, r)
        types.append(T(name, enum, elems=r, cols=c))
types.append(T("atomic_uint", "ATOMIC_UINT", elems=1, cols=1))

# Samplers.
types.append(T("sampler", "SAMPLER", gl=GL["sampler1D"], elems=1, cols=1))
for prefix in ["", "i", "u"]:
    for suffix, dim, array in DIMS:
        types.append(T("%ssampler%s" % (prefix, suffix), "SAMPLER", elems=1, cols=1,
                       sampled=RESULT[prefix], dim=dim, array=array))
types.append(T("samplerShadow", "SAMPLER", gl=GL["sampler1DShadow"], elems=1, cols=1, shadow=1))
for suffix, dim, array in [("1D", "1D", 0), ("2D", "2D", 0), ("Cube", "CUBE", 0),
                           ("1DArray", "1D", 1), ("2DArray", "2D", 1), ("CubeArray", "CUBE", 1),
                           ("2DRect", "RECT", 0)]:
    types.append(T("sampler%sShadow" % suffix, "SAMPLER", elems=1, cols=1, sampled="FLOAT",
                   dim=dim, array=array, shadow=1))
types.append(T("samplerExternalOES", "SAMPLER", elems=1, cols=1, sampled="FLOAT", dim="EXTERNAL"))

# Textures carry the enumerant of the sampler of the same shape.
for prefix in ["", "i", "u"]:
    for suffix, dim, array in DIMS:
        types.append(T("%stexture%s" % (prefix, suffix), "TEXTURE",
                       gl=GL["%ssampler%s" % (prefix, suffix)], elems=1, cols=1,
                       sampled=RESULT[prefix], dim=dim, array=array))
types.append(T("textureExternalOES", "TEXTURE", gl=GL["samplerExternalOES"], elems=1, cols=1,
               sampled="FLOAT", dim="EXTERNAL"))
for suffix, dim, array in [("1D", "1D", 0), ("2D", "2D", 0), ("3D", "3D", 0), ("2DMS", "MS", 0),
                           ("2DMSArray", "MS", 1), ("1DArray", "1D", 1), ("2DArray", "2D", 1),
                           ("Buffer", "BUF", 0)]:
    types.append(T("vtexture" + suffix, "TEXTURE", gl=GL["sampler" + suffix], elems=1, cols=1,
                   dim=dim, array=array))

# Images; 64-bit integer images carry the enumerants of the 32-bit ones.
for prefix in ["", "i", "u", "i64", "u64"]:
    for suffix, dim, array in IMAGE_DIMS:
        types.append(T("%simage%s" % (prefix, suffix), "IMAGE",
                       gl=GL["%simage%s" % (prefix[:1], suffix)], elems=1, cols=1,
                       sampled=RESULT[prefix], dim=dim, array=array))
types.append(T("vbuffer", "IMAGE", gl=GL["imageBuffer"], elems=1, cols=1, dim="BUF"))
for suffix, dim, array in [("1D", "1D", 0), ("2D", "2D", 0), ("3D", "3D", 0), ("2DMS", "MS", 0),
                           ("2DMSArray", "MS", 1), ("1DArray", "1D", 1), ("2DArray", "2D", 1)]:
    types.append(T("vimage" + suffix, "IMAGE", gl=GL["image" + suffix], elems=1, cols=1,
                   dim=dim, array=array))

# Subpass inputs.
for prefix in ["", "i", "u"]:
    for ms in ["", "MS"]:
        dim = "SUBPASS_MS" if ms else "SUBPASS"
        types.append(T("%ssubpassInput%s" % (prefix, ms), "IMAGE", gl=0, elems=1, cols=1,
                       sampled=RESULT[prefix], dim=dim))
        types.append(T("%stextureSubpassInput%s" % (prefix, ms), "TEXTURE", gl=0, elems=1,
                       cols=1, sampled=RESULT[prefix], dim=dim))

assert len(types) == 295, len(types)
assert len(set(t.name for t in types)) == 295
by_name = {t.name: t for t in types}

HEADER = "/* Generated by glsl_builtin_types_gen.py; do not edit. */\n"


def gen_h():
    out = [HEADER, "#pragma once\n", "// Included by compiler/glsl_types.h.\n"]
    for t in types:
        out.append("extern const glsl_type glsl_type_builtin_%s;" % t.name)
    out.append("")
    out.append("#define GLSL_BUILTIN_TYPE_COUNT %d" % len(types))
    out.append("extern const glsl_type *const glsl_builtin_types[GLSL_BUILTIN_TYPE_COUNT];")
    out.append("")
    out.append("// Lookup tables of the type system.")
    out.append("extern const glsl_type *const glsl_vector_types[15][7];")
    out.append("extern const glsl_type *const glsl_matrix_types[3][9];")
    out.append("extern const glsl_type *const glsl_scalar_types[24];")
    return "\n".join(out) + "\n"


def gen_cpp():
    pool = ["INVALID"]
    offsets = {}
    pos = len("INVALID") + 1
    for t in types:
        offsets[t.name] = pos
        pool.append(t.name)
        pos += len(t.name) + 1
    out = [HEADER, '#include "compiler/glsl_types.h"\n']
    out.append("const char glsl_type_builtin_names[] =")
    for n in pool:
        out.append('  "%s\\0"' % n)
    out.append(";\n")
    for t in types:
        out.append("const glsl_type glsl_type_builtin_%s = {0x%x, GLSL_TYPE_%s, GLSL_TYPE_%s, "
                   "GLSL_SAMPLER_DIM_%s, %d, %d, 0, 0, {}, 0, 1, %d, %d, 0, %d, 0, 0, {nullptr}};" % (
                       t.name, t.gl, t.base, t.sampled, t.dim, t.shadow, t.array, t.elems,
                       t.cols, offsets[t.name]))
    out.append("")
    out.append("const glsl_type *const glsl_builtin_types[GLSL_BUILTIN_TYPE_COUNT] = {")
    for t in types:
        out.append("  &glsl_type_builtin_%s," % t.name)
    out.append("};\n")

    # Per base type, the scalar and vectors of 1, 2, 3, 4, 5, 8 and 16 components.
    out.append("const glsl_type *const glsl_vector_types[15][7] = {")
    for enum, scalar, prefix in BASES:
        row = [scalar if n == 1 else "%s%d" % (prefix, n) for n in VEC_SIZES]
        out.append("  {%s}," % ", ".join("&glsl_type_builtin_" + r for r in row))
    out.append("};\n")
    out.append("// Indexed by (columns - 2) * 3 + (rows - 2); double, float, float16.")
    out.append("const glsl_type *const glsl_matrix_types[3][9] = {")
    for enum in ["DOUBLE", "FLOAT", "FLOAT16"]:
        row = []
        for c, r in MAT_SHAPES:
            p = MAT_PREFIX[enum]
            row.append("%smat%d" % (p, c) if c == r else "%smat%dx%d" % (p, c, r))
        out.append("  {%s}," % ", ".join("&glsl_type_builtin_" + r for r in row))
    out.append("};\n")
    out.append("// The scalar builtin of a base type; error for the others, void for void.")
    out.append("const glsl_type *const glsl_scalar_types[24] = {")
    row = [b[1] for b in BASES] + ["error"] * 8 + ["void"]
    out.append("  " + ", ".join("&glsl_type_builtin_" + r for r in row))
    out.append("};")
    return "\n".join(out) + "\n"


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name, text in [("glsl_builtin_types.h", gen_h()), ("glsl_builtin_types.cpp", gen_cpp())]:
        with open(os.path.join(outdir, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
