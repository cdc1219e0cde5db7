#!/usr/bin/env python3
"""Compiles the driver's acceleration-structure shaders (encode, header,
copy) with glslangValidator into SPIR-V word arrays, through the radix
sort's writer."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "vulkan", "runtime",
                                "radix_sort"))
import radix_sort_spv_gen as gen  # noqa: E402

# (array name, source, defines)
MODULES = [
    ("encode_spv", "encode.comp", []),
    ("header_spv", "header.comp", []),
    ("copy_spv", "copy.comp", []),
]


def main():
    a = gen.parse_args()
    gen.generate(a.glslang, a.src_dir, a.out_h, a.out_c, MODULES, "ko_bvh", "ko_bvh_spv_gen.py")


if __name__ == "__main__":
    main()
