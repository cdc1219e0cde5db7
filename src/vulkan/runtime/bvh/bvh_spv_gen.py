#!/usr/bin/env python3
"""Compiles the acceleration-structure build shaders with glslangValidator
and writes them as SPIR-V word arrays, through the radix sort's writer."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "radix_sort"))
import radix_sort_spv_gen as gen  # noqa: E402

# (array name, source, defines)
MODULES = [
    ("leaf_spv", "leaf.comp", []),
    ("morton_spv", "morton.comp", []),
    ("lbvh_main_spv", "lbvh_main.comp", []),
    ("lbvh_generate_ir_spv", "lbvh_generate_ir.comp", []),
    ("ploc_spv", "ploc.comp", []),
    ("hploc_spv", "hploc.comp", []),
]


def main():
    a = gen.parse_args()
    gen.generate(a.glslang, a.src_dir, a.out_h, a.out_c, MODULES, "bvh", "bvh_spv_gen.py")


if __name__ == "__main__":
    main()
