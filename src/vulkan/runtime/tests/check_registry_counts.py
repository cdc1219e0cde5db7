#!/usr/bin/env python3
"""Checks every count the generated tables carry against the registry the
build used. The registry is read here on its own terms (plain XPath walks,
not the generators' module), so a generator that drops or doubles entries
shows up as a difference."""

import argparse
import re
import sys
import xml.etree.ElementTree as ET

# The loader-driver interface the registry keeps disabled but drivers serve.
EXTRA = {"VK_ANDROID_native_buffer"}


def vulkan(e):
    api = e.get("api")
    return api is None or "vulkan" in api.split(",")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xml", required=True)
    ap.add_argument("--gen-dir", required=True)
    args = ap.parse_args()
    root = ET.parse(args.xml).getroot()

    exts = [e for e in root.findall("extensions/extension")
            if "vulkan" in e.get("supported", "").split(",") or e.get("name") in EXTRA]
    expect = {
        "VK_INSTANCE_EXTENSION_COUNT": sum(e.get("type") == "instance" for e in exts),
        "VK_DEVICE_EXTENSION_COUNT": sum(e.get("type") == "device" for e in exts),
    }

    # Commands reached by a Vulkan feature or a kept extension, by the type of
    # their first parameter (aliases take their target's).
    required = set()
    for f in root.findall("feature"):
        if vulkan(f):
            for r in f.findall("require"):
                if vulkan(r):
                    required |= {c.get("name") for c in r.findall("command")}
    for e in exts:
        for r in e.findall("require"):
            if vulkan(r):
                required |= {c.get("name") for c in r.findall("command")}
    first, alias = {}, {}
    for c in root.findall("commands/command"):
        if not vulkan(c):
            continue
        if c.get("alias"):
            alias[c.get("name")] = c.get("alias")
        else:
            params = [p for p in c.findall("param") if vulkan(p)]
            first[c.find("proto/name").text] = params[0].find("type").text if params else None

    def root_of(name):
        while name in alias:
            name = alias[name]
        return name

    levels = {"INSTANCE": set(), "PHYSICAL_DEVICE": set(), "DEVICE": set()}
    for name in required:
        if name not in first and name not in alias:
            continue
        t = first[root_of(name)]
        level = ("DEVICE" if t in ("VkDevice", "VkQueue", "VkCommandBuffer")
                 else "PHYSICAL_DEVICE" if t == "VkPhysicalDevice" else "INSTANCE")
        levels[level].add(name)
    for level, names in levels.items():
        expect["VK_%s_ENTRYPOINT_COUNT" % level] = len(names)
        expect["VK_%s_DISPATCH_SLOT_COUNT" % level] = len({root_of(n) for n in names})

    # Distinct values of the three named enumerations.
    ext_number = {}
    for e in exts:
        for r in e.findall("require"):
            for en in r.findall("enum"):
                ext_number[id(en)] = int(e.get("number"))
    for enum, macro in (("VkResult", "VK_RESULT"), ("VkObjectType", "VK_OBJECT_TYPE"),
                        ("VkStructureType", "VK_STRUCTURE_TYPE")):
        values = set()
        for en in root.find("enums[@name='%s']" % enum).findall("enum"):
            if vulkan(en) and en.get("value") is not None:
                values.add(int(en.get("value"), 0))
        blocks = [r for f in root.findall("feature") if vulkan(f) for r in f.findall("require")]
        blocks += [r for e in exts for r in e.findall("require")]
        for r in blocks:
            if not vulkan(r):
                continue
            for en in r.findall("enum[@extends='%s']" % enum):
                if not vulkan(en) or en.get("alias"):
                    continue
                if en.get("value") is not None:
                    values.add(int(en.get("value"), 0))
                elif en.get("offset") is not None:
                    n = int(en.get("extnumber") or ext_number[id(en)])
                    v = 1000000000 + (n - 1) * 1000 + int(en.get("offset"))
                    values.add(-v if en.get("dir") == "-" else v)
        values.discard(0x7FFFFFFF)
        expect["%s_NAME_COUNT" % macro] = len(values)

    got = {}
    for header in ("vk_extensions.h", "vk_dispatch_table.h", "vk_enum_to_str.h"):
        with open("%s/%s" % (args.gen_dir, header)) as f:
            for m in re.finditer(r"^#define (VK_\w+_COUNT) (\d+)$", f.read(), re.M):
                got[m.group(1)] = int(m.group(2))

    bad = 0
    for key, value in sorted(expect.items()):
        status = "ok" if got.get(key) == value else "MISMATCH"
        bad += status != "ok"
        print("%-40s registry %5d generated %5s %s" % (key, value, got.get(key), status))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
