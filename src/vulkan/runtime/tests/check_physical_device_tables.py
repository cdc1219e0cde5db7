#!/usr/bin/env python3
"""Checks the counts of the feature and property records, the trampoline
tables and the SPIR-V capability set against the registry and grammar the
build used, read here with plain XPath walks rather than the generators'
modules."""

import argparse
import json
import re
import sys
import xml.etree.ElementTree as ET

# Platforms whose types the driver builds; structures and commands of the
# others are left out (their feature fields are kept, see below).
SERVED_PLATFORMS = {None, "android", "provisional"}
EXTRA = {"VK_ANDROID_native_buffer"}
# Members that keep a field of their own beside the earlier one of their name.
OWN_FEATURE_FIELDS = 13
# Aggregate members that are the subgroup structure's fields under other names.
RENAMED_INTO_EXISTING = 3
# Same-named members that get a second field (descriptor-heap sizes).
SPLIT_PROPERTY_FIELDS = 1
# Capabilities the registry allows that the front end does not translate.
UNOFFERED = 4


def vulkan(e):
    api = e.get("api")
    return api is None or "vulkan" in api.split(",")


def define(text, name):
    m = re.search(r"#define %s (\d+)" % name, text)
    return int(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xml", required=True)
    ap.add_argument("--grammar", required=True)
    ap.add_argument("--gen-dir", required=True)
    ap.add_argument("--spirv-gen-dir", required=True)
    args = ap.parse_args()
    root = ET.parse(args.xml).getroot()

    exts = [e for e in root.findall("extensions/extension")
            if "vulkan" in e.get("supported", "").split(",") or e.get("name") in EXTRA]
    alias = {}
    structs = {}
    for t in root.findall("types/type"):
        if t.get("category") != "struct" or not vulkan(t):
            continue
        if t.get("alias"):
            alias[t.get("name")] = t.get("alias")
        else:
            structs[t.get("name")] = t

    def root_of(name):
        while name in alias:
            name = alias[name]
        return name

    # For each structure: is it reached at all, and by a served platform?
    reached, served = set(), set()
    for f in root.findall("feature"):
        if vulkan(f):
            for r in f.findall("require"):
                for t in r.findall("type"):
                    reached.add(root_of(t.get("name")))
                    served.add(root_of(t.get("name")))
    for e in exts:
        platform = e.get("platform")
        if e.get("provisional") == "true" and not platform:
            platform = "provisional"
        for r in e.findall("require"):
            if vulkan(r):
                for t in r.findall("type"):
                    reached.add(root_of(t.get("name")))
                    if platform in SERVED_PLATFORMS:
                        served.add(root_of(t.get("name")))

    def members(name):
        return [m.find("name").text for m in structs[name].findall("member")
                if vulkan(m) and m.find("name").text not in ("sType", "pNext")]

    def extending(base):
        return [n for n, t in structs.items() if n in reached and base in (t.get("structextends") or "").split(",")]

    expect = {}
    feats = extending("VkPhysicalDeviceFeatures2")
    names = set(members("VkPhysicalDeviceFeatures"))
    for n in feats:
        names |= set(members(n))
    expect["features.h", "VK_FEATURE_STRUCT_COUNT"] = sum(n in served for n in feats)
    expect["features.h", "VK_FEATURE_FIELD_COUNT"] = len(names) + OWN_FEATURE_FIELDS
    expect["features.h", "VK_FEATURE_CORE_FIELD_COUNT"] = len(members("VkPhysicalDeviceFeatures"))

    props = [n for n in extending("VkPhysicalDeviceProperties2") if n in served]
    core = set()
    for m in members("VkPhysicalDeviceProperties"):
        if m == "limits":
            core |= set(members("VkPhysicalDeviceLimits"))
        elif m == "sparseProperties":
            core |= set(members("VkPhysicalDeviceSparseProperties"))
        else:
            core.add(m)
    names = set(core)
    for n in props:
        names |= set(members(n))
    expect["properties.h", "VK_PROPERTY_STRUCT_COUNT"] = len(props)
    expect["properties.h", "VK_PROPERTY_FIELD_COUNT"] = len(names) - RENAMED_INTO_EXISTING + SPLIT_PROPERTY_FIELDS

    with open(args.grammar, encoding="utf-8") as f:
        grammar = json.load(f)
    caps = next(k for k in grammar["operand_kinds"] if k["kind"] == "Capability")["enumerants"]
    cap_names = {}
    for c in caps:
        cap_names[c["enumerant"]] = c["value"]
        for a in c.get("aliases", []):
            cap_names[a] = c["value"]
    expect["spirv", "SPIRV_CAPABILITY_COUNT"] = len({c["value"] for c in caps})
    offered = {cap_names[c.get("name")] for c in root.find("spirvcapabilities") if c.get("name") in cap_names}
    expect["caps.cpp", "VK_SPIRV_OFFERED_CAPABILITY_COUNT"] = len(offered) - UNOFFERED

    files = {
        "features.h": "%s/vk_physical_device_features.h" % args.gen_dir,
        "properties.h": "%s/vk_physical_device_properties.h" % args.gen_dir,
        "caps.cpp": "%s/vk_physical_device_spirv_caps.cpp" % args.gen_dir,
        "spirv": "%s/spirv_capabilities.h" % args.spirv_gen_dir,
    }
    texts = {k: open(v, encoding="utf-8").read() for k, v in files.items()}

    # Trampolines: one per slot whose command some served extension or a core
    # version reaches.
    cmd_ext = {}
    for f in root.findall("feature"):
        if vulkan(f):
            for r in f.findall("require"):
                for c in r.findall("command"):
                    cmd_ext.setdefault(c.get("name"), set()).add(None)
    for e in exts:
        platform = e.get("platform")
        if e.get("provisional") == "true" and not platform:
            platform = "provisional"
        if e.get("name") in EXTRA:
            platform = None
        for r in e.findall("require"):
            if vulkan(r):
                for c in r.findall("command"):
                    cmd_ext.setdefault(c.get("name"), set()).add(platform)
    first, calias = {}, {}
    for c in root.findall("commands/command"):
        if not vulkan(c):
            continue
        if c.get("alias"):
            calias[c.get("name")] = c.get("alias")
        else:
            params = [p for p in c.findall("param") if vulkan(p)]
            first[c.find("proto/name").text] = params[0].find("type").text if params else None

    def croot(name):
        while name in calias:
            name = calias[name]
        return name

    slots = {"physical_device": {}, "device": {}}
    for name, platforms in cmd_ext.items():
        t = first.get(croot(name))
        level = ("device" if t in ("VkDevice", "VkQueue", "VkCommandBuffer")
                 else "physical_device" if t == "VkPhysicalDevice" else None)
        if level:
            slot = slots[level].setdefault(croot(name), False)
            slots[level][croot(name)] = slot or bool(platforms & SERVED_PLATFORMS)
    tramp = open("%s/vk_dispatch_trampolines.cpp" % args.gen_dir, encoding="utf-8").read()
    failures = 0
    for level in slots:
        table = tramp[tramp.index("vk_%s_trampolines = {" % level):]
        table = table[:table.index("};")]
        got = len(re.findall(r"= vk_tramp_", table))
        want = sum(slots[level].values())
        print("%s trampolines: %d of %d slots (registry: %d)" % (level, got, len(slots[level]), want))
        if got != want:
            failures += 1

    for (f, macro), want in sorted(expect.items()):
        got = define(texts[f], macro)
        status = "ok" if got == want else "MISMATCH"
        print("%s: generated %s, registry %d %s" % (macro, got, want, status))
        if got != want:
            failures += 1

    # A member shared by name is one field: multiview of the aggregate and of
    # the multiview structure.
    if len(re.findall(r"\bbool multiview;", texts["features.h"])) != 1:
        print("multiview is not exactly one field")
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
