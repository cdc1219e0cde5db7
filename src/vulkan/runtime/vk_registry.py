"""The Vulkan XML registry as the runtime's generators see it.

One parse of vk.xml gives the commands (with their levels, aliases, core
versions and extensions), the extensions (instance and device, in table
order), the platforms and the enumerations. Every generator of the runtime
imports this module, so all generated tables agree on one order.

Only what belongs to the "vulkan" API is kept: vulkansc-only commands,
parameters and enumerants, and disabled extensions, are dropped.
"""

import argparse
import xml.etree.ElementTree as ET

API = "vulkan"

# Extensions the registry marks disabled that drivers still implement: the
# Android loader talks to drivers through VK_ANDROID_native_buffer. Its types
# live in Android's own header, which defines the given symbol.
DRIVER_EXTENSIONS = {"VK_ANDROID_native_buffer": "VK_ANDROID_native_buffer"}

# Name hash of the entry-point string maps: h = h * FACTOR + c (32 bits);
# probing steps by STEP.
HASH_FACTOR = 5024183
HASH_STEP = 19

DEVICE_HANDLES = ("VkDevice", "VkQueue", "VkCommandBuffer")


def for_api(elem):
    """True when an element with an optional api attribute applies to Vulkan."""
    api = elem.get("api")
    return api is None or API in api.split(",")


def name_hash(name):
    h = 0
    for c in name.encode():
        h = (h * HASH_FACTOR + c) & 0xFFFFFFFF
    return h


class Version:
    def __init__(self, text):
        major, minor = text.split(".")
        self.major = int(major)
        self.minor = int(minor)

    def packed(self):
        return (self.major << 22) | (self.minor << 12)

    def key(self):
        return (self.major, self.minor)

    def __str__(self):
        return "%d.%d" % (self.major, self.minor)


class Param:
    def __init__(self, elem):
        self.type = elem.find("type").text
        self.name = elem.find("name").text
        self.decl = " ".join("".join(elem.itertext()).split())
        self.pointer = "*" in self.decl or "[" in self.decl


class Extension:
    def __init__(self, elem, platforms):
        self.name = elem.get("name")
        self.number = int(elem.get("number"))
        self.type = elem.get("type")
        self.vendor = self.name.split("_")[1]
        self.provisional = elem.get("provisional") == "true"
        platform = elem.get("platform")
        self.guard = platforms.get(platform) if platform else None
        if self.provisional and not self.guard:
            self.guard = platforms.get("provisional")
        self.spec_version = None
        for req in elem.findall("require"):
            for enum in req.findall("enum"):
                if enum.get("name", "").endswith("_SPEC_VERSION") and enum.get("value"):
                    self.spec_version = int(enum.get("value").strip('"'))
        self.index = None  # position in the instance or device table

    @property
    def short(self):
        """The field name in an extension-flag record (no "VK_" prefix)."""
        return self.name[3:]

    def order_key(self):
        group = {"KHR": 0, "EXT": 1}.get(self.vendor, 2)
        return (group, "" if group < 2 else self.vendor, self.name)


class Command:
    def __init__(self, name):
        self.name = name
        self.alias_of = None  # the Command this one is an alias of (the root)
        self.return_type = None
        self.params = []
        self.core_version = None
        self.extensions = []
        # Per extension name: the dependency expressions of the <require>
        # blocks that bring the command in; None for an unconditional block.
        self.ext_depends = {}
        self.level = None
        # Set per level by Registry: index among the level's entries, and slot.
        self.index = None
        self.slot = None

    @property
    def root(self):
        return self.alias_of if self.alias_of else self

    @property
    def short(self):
        """The name without its "vk" prefix, as used in table fields."""
        return self.name[2:]

    def guard(self):
        """The preprocessor symbol needed for the command's types, if any.

        A command reached by several extensions needs none unless every
        one of them is guarded."""
        guards = {e.guard for e in self.extensions}
        if self.core_version or None in guards or not guards:
            return None
        return sorted(guards)[0]

    def param_decls(self):
        return ", ".join(p.decl for p in self.root.params) or "void"

    def param_names(self):
        return ", ".join(p.name for p in self.root.params)


class EnumType:
    def __init__(self, name):
        self.name = name
        # value -> list of (name, is_alias), in registry order
        self.by_value = {}
        self.by_name = {}

    def add(self, name, value, alias=False):
        if name in self.by_name:
            return
        self.by_name[name] = value
        self.by_value.setdefault(value, []).append((name, alias))

    def name_of(self, value):
        """One fixed name per value: the shortest of its names, aliases
        included; among equals the first in registry order (non-aliases
        before aliases)."""
        return min((n for n, _ in self.by_value[value]), key=len)

    def values(self):
        return sorted(self.by_value)


class Registry:
    def __init__(self, path):
        self.root = ET.parse(path).getroot()
        self.platforms = {p.get("name"): p.get("protect") for p in self.root.findall("platforms/platform")}
        self._parse_extensions()
        self._parse_commands()
        self._parse_features()
        self._assign_levels()
        self._parse_enums()

    # -- extensions ------------------------------------------------------

    def _parse_extensions(self):
        self.extension_elems = []
        exts = []
        for elem in self.root.findall("extensions/extension"):
            supported = elem.get("supported", "").split(",")
            name = elem.get("name")
            if API not in supported and name not in DRIVER_EXTENSIONS:
                continue
            self.extension_elems.append(elem)
            ext = Extension(elem, self.platforms)
            if name in DRIVER_EXTENSIONS:
                ext.guard = DRIVER_EXTENSIONS[name]
            exts.append(ext)
        exts.sort(key=Extension.order_key)
        self.extensions = {e.name: e for e in exts}
        self.instance_extensions = [e for e in exts if e.type == "instance"]
        self.device_extensions = [e for e in exts if e.type == "device"]
        for table in (self.instance_extensions, self.device_extensions):
            for i, e in enumerate(table):
                e.index = i

    # -- commands --------------------------------------------------------

    def _parse_commands(self):
        self.commands = {}
        order = []
        for elem in self.root.findall("commands/command"):
            if not for_api(elem):
                continue
            if elem.get("alias"):
                cmd = Command(elem.get("name"))
                cmd._alias_name = elem.get("alias")
            else:
                proto = elem.find("proto")
                cmd = Command(proto.find("name").text)
                cmd._alias_name = None
                cmd.return_type = proto.find("type").text
                cmd.params = [Param(p) for p in elem.findall("param") if for_api(p)]
            self.commands[cmd.name] = cmd
            order.append(cmd)
        for cmd in order:
            target = cmd._alias_name
            while target:
                root = self.commands[target]
                cmd.alias_of = root
                target = root._alias_name
        self._command_order = order

    def core_requirements(self, tag):
        """(version, name) for every <tag> that a core version requires."""
        for feature in self.root.findall("feature"):
            if not for_api(feature):
                continue
            version = Version(feature.get("number"))
            for req in feature.findall("require"):
                if for_api(req):
                    for t in req.findall(tag):
                        yield version, t.get("name")

    def extension_requirements(self, tag):
        """(extension element, name) for every <tag> that an extension requires."""
        for elem in self.extension_elems:
            for req in elem.findall("require"):
                if for_api(req):
                    for t in req.findall(tag):
                        yield elem, t.get("name")

    def extension_requirement_blocks(self, tag):
        """(extension element, <require> element, name) for every <tag> an extension requires."""
        for elem in self.extension_elems:
            for req in elem.findall("require"):
                if for_api(req):
                    for t in req.findall(tag):
                        yield elem, req, t.get("name")

    def _parse_features(self):
        for version, name in self.core_requirements("command"):
            cmd = self.commands.get(name)
            if cmd and (cmd.core_version is None or version.key() < cmd.core_version.key()):
                cmd.core_version = version
        for elem, req, name in self.extension_requirement_blocks("command"):
            ext = self.extensions[elem.get("name")]
            cmd = self.commands.get(name)
            if cmd and ext not in cmd.extensions:
                cmd.extensions.append(ext)
            if cmd:
                cmd.ext_depends.setdefault(ext.name, []).append(req.get("depends"))

    def _assign_levels(self):
        self.entrypoints = {"instance": [], "physical_device": [], "device": []}
        for cmd in self._command_order:
            if not cmd.core_version and not cmd.extensions:
                continue
            params = cmd.root.params
            first = params[0].type if params else None
            if first in DEVICE_HANDLES:
                cmd.level = "device"
            elif first == "VkPhysicalDevice":
                cmd.level = "physical_device"
            else:
                cmd.level = "instance"
            self.entrypoints[cmd.level].append(cmd)
        for level, cmds in self.entrypoints.items():
            slots = {}
            for i, cmd in enumerate(cmds):
                cmd.index = i
                root = cmd.root.name
                if root not in slots:
                    slots[root] = len(slots)
                cmd.slot = slots[root]

    def slot_count(self, level):
        cmds = self.entrypoints[level]
        return max(c.slot for c in cmds) + 1 if cmds else 0

    def slots(self, level):
        """The entries of a level grouped by slot, in slot order."""
        groups = [[] for _ in range(self.slot_count(level))]
        for c in self.entrypoints[level]:
            groups[c.slot].append(c)
        return groups

    # -- enumerations ----------------------------------------------------

    def _parse_enums(self):
        self.enums = {}
        for block in self.root.findall("enums"):
            if block.get("type") not in ("enum", "bitmask"):
                continue
            et = self.enums.setdefault(block.get("name"), EnumType(block.get("name")))
            for e in block.findall("enum"):
                if not for_api(e):
                    continue
                self._add_enum(et, e, None)
        # Feature and extension blocks extend the enumerations.
        for feature in self.root.findall("feature"):
            if not for_api(feature):
                continue
            for req in feature.findall("require"):
                if for_api(req):
                    for e in req.findall("enum"):
                        self._extend(e, None)
        for elem in self.extension_elems:
            number = int(elem.get("number"))
            for req in elem.findall("require"):
                if for_api(req):
                    for e in req.findall("enum"):
                        self._extend(e, number)
        # Aliases last, so that every target value is known.
        for et, name, target in getattr(self, "_pending_aliases", []):
            if target in et.by_name:
                et.add(name, et.by_name[target], alias=True)

    def _extend(self, e, ext_number):
        target = e.get("extends")
        if not target or not for_api(e) or target not in self.enums:
            return
        self._add_enum(self.enums[target], e, ext_number)

    def _add_enum(self, et, e, ext_number):
        name = e.get("name")
        if e.get("alias"):
            self.__dict__.setdefault("_pending_aliases", []).append((et, name, e.get("alias")))
            return
        if e.get("value") is not None:
            text = e.get("value")
            value = int(text, 0) if not text.startswith("-") else -int(text[1:], 0)
        elif e.get("bitpos") is not None:
            value = 1 << int(e.get("bitpos"))
        elif e.get("offset") is not None:
            number = int(e.get("extnumber", ext_number))
            value = 1000000000 + (number - 1) * 1000 + int(e.get("offset"))
            if e.get("dir") == "-":
                value = -value
        else:
            return
        et.add(name, value)


def write_if_changed(path, text):
    """Writes a generated file only when its contents change, so that the
    build does not recompile what did not change."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def generator_main(source, header=None, add_args=None):
    """The command line every generator shares: --xml, --out-c and, for
    generators with a header, --out-h. `source` and `header` take the
    registry and the parsed arguments and return the file's text."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--xml", required=True)
    if header:
        ap.add_argument("--out-h", required=True)
    ap.add_argument("--out-c", required=True)
    if add_args:
        add_args(ap)
    args = ap.parse_args()
    reg = Registry(args.xml)
    if header:
        write_if_changed(args.out_h, header(reg, args))
    write_if_changed(args.out_c, source(reg, args))
