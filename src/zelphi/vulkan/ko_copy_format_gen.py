#!/usr/bin/env python3
"""Writes the bit-preserving UNORM twin of every SNORM pipe_format that has
one, from the pixel-format table: the format whose name has UNORM where the
SNORM one has SNORM and whose channels have the same widths."""
import re
import sys


def channels(fields, name):
    # Plain lines describe their format by the name: the widths are its digits.
    if len(fields) < 5:
        return tuple(int(w) for w in re.findall(r"\d+", name.split("_")[0]))
    return tuple(int(re.sub(r"^[A-Z]+", "", c)) for c in fields[4].split(",") if c != "-")


def main(src, out):
    table = {}
    order = []
    with open(src) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            table[fields[0]] = channels(fields, fields[0])
            order.append(fields[0])
    lines = [
        "// Generated from the pixel-format table; do not edit.",
        "#pragma once",
        "",
        '#include "util/format/u_format.h"',
        "",
        "// The UNORM format with the bits of an SNORM one, or the format itself.",
        "static inline pipe_format ko_snorm_to_unorm(pipe_format f) {",
        "  switch (f) {",
    ]
    for name in order:
        if "SNORM" not in name:
            continue
        twin = name.replace("SNORM", "UNORM")
        if twin in table and table[twin] == table[name]:
            lines.append(f"  case PIPE_FORMAT_{name}: return PIPE_FORMAT_{twin};")
    lines += ["  default: return f;", "  }", "}", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
