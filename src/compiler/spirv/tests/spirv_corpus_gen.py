#!/usr/bin/env python3
"""Compiles the GLSL shader corpus once per build for the front end's tests:
glslangValidator per the manifest's stage and target, checked by spirv-val.
Writes <out>/<n>.spv and <out>/corpus.tsv: file, stage, entry point name,
the capabilities and the execution modes as spirv-dis prints them. With
--seeds, each file of that folder also becomes <out>/seed-<name>.spv, a
fuzz seed the corpus list leaves out: GLSL (stage from its extension)
compiled and validated, SPIR-V text assembled, SPIR-V binaries copied."""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys


def compile_one(corpus, out, n, row):
    source, path, stage, target = row
    src = os.path.join(corpus, "glsl", source, path)
    spv = os.path.join(out, "%d.spv" % n)
    subprocess.run(["glslangValidator", "--target-env", target, "-S", stage, "--amb", "--aml",
                    "-o", spv, src], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["spirv-val", "--target-env", target, spv], check=True)
    dis = subprocess.run(["spirv-dis", "--raw-id", spv], check=True, capture_output=True,
                         text=True).stdout
    entry, caps, modes, layout = "", [], [], []
    consts, composites, builtin_wg = {}, {}, None
    for line in dis.splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "OpEntryPoint":
            entry = words[3].strip('"')
        elif words[0] == "OpCapability":
            caps.append(words[1])
        elif words[0] in ("OpExecutionMode", "OpExecutionModeId"):
            modes.append(" ".join(words[2:]))
        elif words[0] == "OpMemberDecorate" and words[3] in ("Offset", "MatrixStride"):
            layout.append("%s.%s.%s=%s" % (words[1][1:], words[2], words[3], words[4]))
        elif words[0] == "OpMemberDecorate" and words[3] == "RowMajor":
            layout.append("%s.%s.RowMajor=1" % (words[1][1:], words[2]))
        elif words[0] == "OpDecorate" and words[2] == "ArrayStride":
            layout.append("%s.-1.ArrayStride=%s" % (words[1][1:], words[3]))
        elif words[0] == "OpDecorate" and words[2:4] == ["BuiltIn", "WorkgroupSize"]:
            builtin_wg = words[1]
        elif len(words) > 4 and words[2] in ("OpConstant", "OpSpecConstant"):
            consts[words[0]] = words[4]
        elif len(words) > 4 and words[2] in ("OpConstantComposite", "OpSpecConstantComposite"):
            composites[words[0]] = words[4:]
    # The workgroup size the module states: the built-in, else LocalSizeId.
    wg = ""
    if builtin_wg in composites:
        wg = " ".join(consts.get(c, "?") for c in composites[builtin_wg])
    else:
        for m in modes:
            if m.startswith("LocalSizeId "):
                wg = " ".join(consts.get(c, "?") for c in m.split()[1:])
    return "\t".join(["%d.spv" % n, stage, entry, ",".join(caps), ";".join(modes), path, wg,
                      ",".join(layout)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seeds")
    ap.add_argument("--jobs", type=int, default=3)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name in sorted(os.listdir(args.seeds)) if args.seeds else []:
        stem, ext = os.path.splitext(name)
        src = os.path.join(args.seeds, name)
        spv = os.path.join(args.out, "seed-%s.spv" % stem)
        if ext == ".spvasm":
            # Kept inputs written as text, most of them invalid on purpose.
            subprocess.run(["spirv-as", "--target-env", "vulkan1.3", "-o", spv, src], check=True)
        elif ext == ".spv":
            shutil.copyfile(src, spv)
        else:
            subprocess.run(["glslangValidator", "-V", "--target-env", "vulkan1.2", "-o", spv, src],
                           check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["spirv-val", "--target-env", "vulkan1.2", spv], check=True)
    with open(os.path.join(args.corpus, "manifest.tsv"), encoding="utf-8") as f:
        rows = [l.rstrip("\n").split("\t") for l in f][1:]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        lines = list(pool.map(lambda a: compile_one(args.corpus, args.out, *a), enumerate(rows)))
    with open(os.path.join(args.out, "corpus.tsv"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
