"""Structure types of the Vulkan registry for the feature and property
generators: members in declaration order, structure-type enumerators, and
the core version and extensions that make each structure available.

Built on vk_registry's parse, so the extensions agree with the runtime's
extension tables."""

import re

from vk_registry import API, Version, for_api, generator_main  # noqa: F401


class Member:
    def __init__(self, elem):
        self.type = elem.find("type").text
        self.name = elem.find("name").text
        # The declaration without the registry's comments.
        text = (elem.text or "")
        for child in elem:
            if child.tag != "comment":
                text += "".join(child.itertext())
            text += child.tail or ""
        self.decl = " ".join(text.split())
        self.const = self.decl.startswith("const ")
        self.pointer = "*" in self.decl
        self.array = "[" in self.decl
        self.values = elem.get("values")
        self.len = elem.get("len")

    def field_decl(self, name):
        """The member's declaration under another name (const dropped)."""
        decl = re.sub(r"^const ", "", self.decl)
        return re.sub(r"\b%s\b" % re.escape(self.name), name, decl, count=1)


class Struct:
    def __init__(self, elem):
        self.name = elem.get("name")
        self.extends = [e for e in (elem.get("structextends") or "").split(",") if e]
        self.members = [Member(m) for m in elem.findall("member") if for_api(m)]
        self.stype = None
        for m in self.members:
            if m.name == "sType" and m.values:
                self.stype = m.values
        self.core_version = None
        self.extensions = []  # names, in registry order

    def body(self):
        """Members after the structure type and the next pointer."""
        return [m for m in self.members if m.name not in ("sType", "pNext")]

    def guard(self, reg):
        """The preprocessor symbol its type needs, or None."""
        if self.core_version:
            return None
        guards = {reg.extensions[e].guard for e in self.extensions if e in reg.extensions}
        if None in guards or not guards:
            return None
        return sorted(guards)[0]


class Structs:
    """Every Vulkan structure, in registry order, with aliases resolved."""

    def __init__(self, reg):
        self.reg = reg
        self.alias = {}
        self.order = []
        self.by_name = {}
        for t in reg.root.findall("types/type"):
            if t.get("category") != "struct" or not for_api(t):
                continue
            if t.get("alias"):
                self.alias[t.get("name")] = t.get("alias")
                continue
            s = Struct(t)
            self.order.append(s)
            self.by_name[s.name] = s
        for version, name in reg.core_requirements("type"):
            s = self.get(name)
            if s and (s.core_version is None or version.key() < s.core_version.key()):
                s.core_version = version
        for elem, name in reg.extension_requirements("type"):
            s = self.get(name)
            if s and elem.get("name") not in s.extensions:
                s.extensions.append(elem.get("name"))

    def get(self, name):
        while name in self.alias:
            name = self.alias[name]
        return self.by_name.get(name)

    def extending(self, base):
        """Structures that extend `base` and that the Vulkan API offers
        (some core version or a supported extension introduces them)."""
        return [s for s in self.order if base in s.extends and (s.core_version or s.extensions)]


def record_generator_main(build, source, header):
    """generator_main for a generator whose header and source both come from
    one model of the registry, built once."""
    cache = {}

    def model(reg):
        if "m" not in cache:
            cache["m"] = build(reg)
        return cache["m"]

    generator_main(lambda reg, _: source(model(reg)), lambda reg, _: header(model(reg)))


__all__ = ["API", "Member", "Struct", "Structs", "record_generator_main"]
