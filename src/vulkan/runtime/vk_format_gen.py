#!/usr/bin/env python3
"""Generates vk_format_tables.cpp: the map from core VkFormat values to
pipe_format, the switch for extension formats, and the YCbCr plane tables,
all derived from the VkFormat names of the registry."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vk_registry  # noqa: E402

CORE_COUNT = 185

# Packed 16-bit formats name their components the other way round.
PACKED16 = {
    "R4G4B4A4_UNORM_PACK16": "A4B4G4R4_UNORM", "B4G4R4A4_UNORM_PACK16": "A4R4G4B4_UNORM",
    "R5G6B5_UNORM_PACK16": "B5G6R5_UNORM", "B5G6R5_UNORM_PACK16": "R5G6B5_UNORM",
    "R5G5B5A1_UNORM_PACK16": "A1B5G5R5_UNORM", "B5G5R5A1_UNORM_PACK16": "A1R5G5B5_UNORM",
    "A1R5G5B5_UNORM_PACK16": "B5G5R5A1_UNORM",
}

EXPLICIT = {
    "B10G11R11_UFLOAT_PACK32": "R11G11B10_FLOAT", "E5B9G9R9_UFLOAT_PACK32": "R9G9B9E5_FLOAT",
    "D16_UNORM": "Z16_UNORM", "X8_D24_UNORM_PACK32": "Z24X8_UNORM", "D32_SFLOAT": "Z32_FLOAT",
    "S8_UINT": "S8_UINT", "D16_UNORM_S8_UINT": "Z16_UNORM_S8_UINT", "D24_UNORM_S8_UINT": "Z24_UNORM_S8_UINT",
    "D32_SFLOAT_S8_UINT": "Z32_FLOAT_S8X24_UINT",
    "BC1_RGB_UNORM_BLOCK": "DXT1_RGB", "BC1_RGB_SRGB_BLOCK": "DXT1_SRGB", "BC1_RGBA_UNORM_BLOCK": "DXT1_RGBA",
    "BC1_RGBA_SRGB_BLOCK": "DXT1_SRGBA", "BC2_UNORM_BLOCK": "DXT3_RGBA", "BC2_SRGB_BLOCK": "DXT3_SRGBA",
    "BC3_UNORM_BLOCK": "DXT5_RGBA", "BC3_SRGB_BLOCK": "DXT5_SRGBA", "BC4_UNORM_BLOCK": "RGTC1_UNORM",
    "BC4_SNORM_BLOCK": "RGTC1_SNORM", "BC5_UNORM_BLOCK": "RGTC2_UNORM", "BC5_SNORM_BLOCK": "RGTC2_SNORM",
    "BC6H_UFLOAT_BLOCK": "BPTC_RGB_UFLOAT", "BC6H_SFLOAT_BLOCK": "BPTC_RGB_FLOAT",
    "BC7_UNORM_BLOCK": "BPTC_RGBA_UNORM", "BC7_SRGB_BLOCK": "BPTC_SRGBA",
    "ETC2_R8G8B8_UNORM_BLOCK": "ETC2_RGB8", "ETC2_R8G8B8_SRGB_BLOCK": "ETC2_SRGB8",
    "ETC2_R8G8B8A1_UNORM_BLOCK": "ETC2_RGB8A1", "ETC2_R8G8B8A1_SRGB_BLOCK": "ETC2_SRGB8A1",
    "ETC2_R8G8B8A8_UNORM_BLOCK": "ETC2_RGBA8", "ETC2_R8G8B8A8_SRGB_BLOCK": "ETC2_SRGBA8",
    "EAC_R11_UNORM_BLOCK": "ETC2_R11_UNORM", "EAC_R11_SNORM_BLOCK": "ETC2_R11_SNORM",
    "EAC_R11G11_UNORM_BLOCK": "ETC2_RG11_UNORM", "EAC_R11G11_SNORM_BLOCK": "ETC2_RG11_SNORM",
    # Extension formats with a pipe equivalent.
    "G8B8G8R8_422_UNORM": "G8B8_G8R8_422_UNORM", "B8G8R8G8_422_UNORM": "B8G8_R8G8_422_UNORM",
    "G8_B8_R8_3PLANE_420_UNORM": "G8_B8_R8_420_UNORM", "G8_B8R8_2PLANE_420_UNORM": "G8_B8R8_420_UNORM",
    "G8_B8_R8_3PLANE_422_UNORM": "Y8_U8_V8_422_UNORM", "G8_B8R8_2PLANE_422_UNORM": "Y8_U8V8_422_UNORM",
    "G8_B8_R8_3PLANE_444_UNORM": "Y8_U8_V8_444_UNORM", "R10X6_UNORM_PACK16": "X6R10_UNORM",
    "R10X6G10X6_UNORM_2PACK16": "X6R10X6G10_UNORM",
    "R10X6G10X6B10X6A10X6_UNORM_4PACK16": "X6R10X6G10X6B10X6A10_UNORM",
    "G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16": "X6G10_X6B10X6R10_420_UNORM",
    "R12X4_UNORM_PACK16": "X4R12_UNORM", "R12X4G12X4_UNORM_2PACK16": "X4R12X4G12_UNORM",
    "G12X4_B12X4R12X4_2PLANE_420_UNORM_3PACK16": "X4G12_X4B12X4R12_420_UNORM",
    "G16_B16_R16_3PLANE_420_UNORM": "Y16_U16_V16_420_UNORM", "G16_B16R16_2PLANE_420_UNORM": "Y16_U16V16_420_UNORM",
    "G16_B16_R16_3PLANE_422_UNORM": "Y16_U16_V16_422_UNORM", "G16_B16R16_2PLANE_422_UNORM": "Y16_U16V16_422_UNORM",
    "G16_B16_R16_3PLANE_444_UNORM": "Y16_U16_V16_444_UNORM",
    "G8_B8R8_2PLANE_444_UNORM": "G8_B8R8_444_UNORM",
    "G10X6_B10X6R10X6_2PLANE_444_UNORM_3PACK16": "X6G10_X6B10X6R10_444_UNORM",
    "G12X4_B12X4R12X4_2PLANE_444_UNORM_3PACK16": "X4G12_X4B12X4R12_444_UNORM",
    "G16_B16R16_2PLANE_444_UNORM": "Y16_U16V16_444_UNORM",
    "A4R4G4B4_UNORM_PACK16": "B4G4R4A4_UNORM", "A4B4G4R4_UNORM_PACK16": "R4G4B4A4_UNORM",
    "A1B5G5R5_UNORM_PACK16": "R5G5B5A1_UNORM", "A8_UNORM": "A8_UNORM",
}

# Extension blocks whose formats map through the switch.
EXT_BLOCKS = (1000066000, 1000156000, 1000330000, 1000340000, 1000470000)


def pipe_name(name):
    """The pipe_format of a VkFormat name (without VK_FORMAT_), or None."""
    if name in PACKED16:
        return PACKED16[name]
    if name in EXPLICIT:
        return EXPLICIT[name]
    m = re.match(r"A8B8G8R8_(\w+)_PACK32$", name)
    if m:
        return "R8G8B8A8_" + m.group(1)
    m = re.match(r"A2R10G10B10_(\w+)_PACK32$", name)
    if m:
        return "B10G10R10A2_" + m.group(1)
    m = re.match(r"A2B10G10R10_(\w+)_PACK32$", name)
    if m:
        return "R10G10B10A2_" + m.group(1)
    m = re.match(r"ASTC_(\d+x\d+)_(UNORM|SRGB|SFLOAT)_BLOCK$", name)
    if m:
        return "ASTC_" + m.group(1) + {"UNORM": "", "SRGB": "_SRGB", "SFLOAT": "_FLOAT"}[m.group(2)]
    return None


def core_pipe_name(value, name):
    if value <= 1:
        return None
    if 9 <= value <= 50:
        return name
    if 70 <= value <= 121:
        return name.replace("SFLOAT", "FLOAT")
    return pipe_name(name)


# YCbCr descriptions.
DEPTH_FORMATS = {8: ("R8_UNORM", "R8G8_UNORM"), 10: ("R10X6_UNORM_PACK16", "R10X6G10X6_UNORM_2PACK16"),
                 12: ("R12X4_UNORM_PACK16", "R12X4G12X4_UNORM_2PACK16"), 16: ("R16_UNORM", "R16G16_UNORM")}
DENOMS = {"420": (2, 2), "422": (2, 1), "444": (1, 1)}


def ycbcr(name):
    """Plane records (format, has_chroma, denominators, swizzle) or []."""
    m = re.match(r"G(\d+)(?:X\d+)?_B\d+(?:X\d+)?_?R\d+(?:X\d+)?_(\dPLANE)_(\d{3})_UNORM", name)
    if m:
        depth, planes, sub = int(m.group(1)), m.group(2), m.group(3)
        one, two = DEPTH_FORMATS[depth]
        dx, dy = DENOMS[sub]
        luma = (one, 0, 1, 1, ("G", "ZERO", "ZERO", "ZERO"))
        if planes == "3PLANE":
            return [luma, (one, 1, dx, dy, ("B", "ZERO", "ZERO", "ZERO")), (one, 1, dx, dy, ("R", "ZERO", "ZERO", "ZERO"))]
        return [luma, (two, 1, dx, dy, ("B", "R", "ZERO", "ZERO"))]
    m = re.match(r"[GB](\d+)(?:X\d+)?[GBR]\d+(?:X\d+)?[GBR]\d+(?:X\d+)?[GBR]\d+(?:X\d+)?_422_UNORM", name)
    if m:
        swz = ("R", "G", "B", "ZERO") if m.group(1) == "8" else ("B", "G", "R", "ZERO")
        return [(name, 0, 1, 1, swz)]
    return []


def record(planes):
    def plane(p):
        fmt, chroma, dx, dy, swz = p
        return "{VK_FORMAT_%s, %d, %d, %d, {%s}}" % (fmt, chroma, dx, dy,
                                                  ", ".join("VK_COMPONENT_SWIZZLE_" + s for s in swz))
    body = ", ".join(plane(p) for p in planes)
    return "    {%d, {%s}}," % (len(planes), body)


def source(reg):
    fmt = reg.enums["VkFormat"]
    names = {v: fmt.name_of(v)[len("VK_FORMAT_"):] for v in fmt.values()}
    out = ["// Generated by vk_format_gen.py from vk.xml. Do not edit.",
           '#include "vulkan/runtime/vk_format.h"', "", "#include \"util/format/u_format.h\"", ""]
    out.append("const uint32_t vk_format_map[%d] = {" % CORE_COUNT)
    for v in range(CORE_COUNT):
        p = core_pipe_name(v, names[v])
        out.append("    PIPE_FORMAT_%s, // %s" % (p or "NONE", names[v]))
    out += ["};", ""]
    out += ["enum pipe_format vk_format_ext_to_pipe_format(VkFormat format) {",
            "  switch (static_cast<int32_t>(format)) {"]
    for v in fmt.values():
        if not any(b <= v < b + 1000 for b in EXT_BLOCKS):
            continue
        p = pipe_name(names[v])
        if p:
            out.append("  case %d: return PIPE_FORMAT_%s; // %s" % (v, p, names[v]))
    out += ["  default: return PIPE_FORMAT_NONE;", "  }", "}", ""]
    for table, base, count in (("ycbcr_infos", 1000156000, 34), ("ycbcr_2plane_444_infos", 1000330000, 4)):
        out.append("extern const vk_ycbcr_format_description %s[%d];" % (table, count))
        out.append("const vk_ycbcr_format_description %s[%d] = {" % (table, count))
        for v in range(base, base + count):
            out.append(record(ycbcr(names[v])) + " // " + names[v])
        out += ["};", ""]
    return "\n".join(out)


if __name__ == "__main__":
    vk_registry.generator_main(lambda reg, _: source(reg))
