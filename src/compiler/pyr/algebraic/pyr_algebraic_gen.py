#!/usr/bin/env python3
# Turns the rule description file into the rule tables of the rewrite engine
# (pyr_algebraic.h gives the format) and the condition-flag computation of
# each pass, or into the rule list the soundness checker reads.
#
#   pyr_algebraic_gen.py tables RULES OUT.cpp   the tables and the passes
#   pyr_algebraic_gen.py check RULES OUT.txt    the rules for the checker
#   pyr_algebraic_gen.py rules RULES OUT.cpp    each table's rules in file
#                                               order, for the engine's tests
#
# The rule file holds one or more tables:
#
#   table NAME [passes]        starts a table; "passes" also writes NAME(shader)
#   expression_conds P...      the expression-condition list, by index
#   variable_conds P...        the variable-condition list, by index
#   flag N = FORMULA           condition flag N (0, 1, ... in order), a C
#                              expression over option fields, fc (the float
#                              controls), stage and flag[K] (an earlier flag)
#   SEARCH => REPLACE [@N] [; note TEXT]
#
# Patterns: (op[:size][~excl...][+set...][?cond] src...), a variable
# [#]name[:size][.swizzle][?cond] (# must be a constant), a constant
# 1.0, -0.0, inf, nan, 7, 0xff, true, false with an optional :size.
# Exclusions: ~inexact ~nsz ~ninf ~nnan ~ncontract; set: +exact +sz +infnan.
# A rule that is exact only under its flag's or its exclusions' conditions,
# or is an approximation, carries a note; the checker then reports its worst
# difference instead of failing.
import os
import random
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pyr_ops_def as defs  # noqa: E402

OPS = {o.name: i for i, o in enumerate(defs.OPCODES)}
NUM_SEARCH_OPS = 458
COMMUTATIVE = defs.COMMUTATIVE
# The packed layout of an expression value.
EXPR = "<BbHBBHbB4Hh4x"

# Conversion families: search number, members by size, and the member built
# for a size (three-member families map every other size to 32).
FAMILIES = {
    "i2f": (449, {16: "i2f16", 32: "i2f32", 64: "i2f64"}),
    "u2f": (450, {16: "u2f16", 32: "u2f32", 64: "u2f64"}),
    "f2f": (451, {16: "f2f16", 32: "f2f32", 64: "f2f64"}),
    "f2u": (452, {8: "f2u8", 16: "f2u16", 32: "f2u32", 64: "f2u64"}),
    "f2i": (453, {8: "f2i8", 16: "f2i16", 32: "f2i32", 64: "f2i64"}),
    "u2u": (454, {8: "u2u8", 16: "u2u16", 32: "u2u32", 64: "u2u64"}),
    "i2i": (455, {8: "i2i8", 16: "i2i16", 32: "i2i32", 64: "i2i64"}),
    "b2f": (456, {16: "b2f16", 32: "b2f32", 64: "b2f64"}),
    "b2i": (457, {8: "b2i8", 16: "b2i16", 32: "b2i32", 64: "b2i64"}),
}


def search_num_inputs(sop):
    """Sources of a search opcode: a conversion family (numbered past the
    opcodes) takes one."""
    return defs.OPCODES[sop].num_inputs if sop < len(defs.OPCODES) else 1
FAMILY_OF_MEMBER = {}
for _fam, (_num, _members) in FAMILIES.items():
    for _size, _m in _members.items():
        FAMILY_OF_MEMBER[_m] = (_fam, _size)
FAMILY_BY_NUM = {num: (fam, members) for fam, (num, members) in FAMILIES.items()}

# Conversions to 1-bit integers: rules on them can never fire.
NEVER_FIRES = {"i2i1", "u2u1"}
MAX_VARIABLES = 24
EXCL = {"inexact": 0x38, "nsz": 0x1, "ninf": 0x2, "nnan": 0x4, "ncontract": 0x8}
SETS = {"exact": 0x38, "sz": 0x1, "infnan": 0x6}
SWZ = {"x": 0, "y": 1, "z": 2, "w": 3}


class RuleError(Exception):
    pass


def family_member(num, size):
    fam, members = FAMILY_BY_NUM[num]
    if len(members) == 3:
        return members.get(size, members[32])
    if size not in members:
        return None
    return members[size]


def split_type(t):
    m = re.match(r"([a-z]+)(\d*)$", t)
    return m.group(1), int(m.group(2) or 0)


# --- parsing ----------------------------------------------------------------

class Node:
    pass


class Expr(Node):
    def __init__(self, op, size, excl, sets, comp, cond, srcs):
        self.op, self.size, self.excl, self.sets, self.comp = op, size, excl, sets, comp
        self.cond, self.srcs = cond, srcs


class Var(Node):
    def __init__(self, name, size, const, swizzle, cond):
        self.name, self.size, self.const, self.swizzle, self.cond = name, size, const, swizzle, cond


class Const(Node):
    def __init__(self, kind, value, size, text):
        self.kind, self.value, self.size, self.text = kind, value, size, text


TOKEN = re.compile(r"\s*(\(|\)|[^\s()]+)")
OP_RE = re.compile(r"^([a-z][a-z0-9_]*)(?::(\d+))?((?:[~+][a-z]+)*)(?:\.([xyzw]))?(?:\?([a-z0-9_]+))?$")
VAR_RE = re.compile(r"^(#?)([a-z][a-z0-9]*)(?::(\d+))?(?:\.([xyzw]+))?(?:\?([a-z0-9_]+))?$")
NUM_RE = re.compile(r"^(-?(?:inf|nan|0x[0-9a-fA-F]+|\d+(?:\.\d*)?(?:e-?\d+)?|true|false))(?::(\d+))?$")


def parse_const(tok):
    m = NUM_RE.match(tok)
    if not m:
        return None
    text, size = m.group(1), int(m.group(2) or 0)
    neg = text.startswith("-")
    body = text[1:] if neg else text
    if body in ("true", "false"):
        if neg:
            raise RuleError("bad constant " + tok)
        return Const("bool", body == "true", size, tok)
    if body in ("inf", "nan") or "." in body or "e" in body and not body.startswith("0x"):
        v = float(body)
        return Const("float", -v if neg else v, size, tok)
    v = int(body, 0)
    return Const("int", -v if neg else v, size, tok)


def parse_pattern(text):
    toks = TOKEN.findall(text)
    pos = [0]

    def node():
        if pos[0] >= len(toks):
            raise RuleError("pattern ends early")
        t = toks[pos[0]]
        pos[0] += 1
        if t == "(":
            m = OP_RE.match(toks[pos[0]])
            if not m:
                raise RuleError("bad operation " + toks[pos[0]])
            pos[0] += 1
            name, size, mods, comp, cond = m.groups()
            excl = sets = 0
            for mod in re.findall(r"[~+][a-z]+", mods or ""):
                table = EXCL if mod[0] == "~" else SETS
                if mod[1:] not in table:
                    raise RuleError("unknown modifier " + mod)
                if mod[0] == "~":
                    excl |= table[mod[1:]]
                else:
                    sets |= table[mod[1:]]
            srcs = []
            while pos[0] < len(toks) and toks[pos[0]] != ")":
                srcs.append(node())
            if pos[0] >= len(toks):
                raise RuleError("missing )")
            pos[0] += 1
            return Expr(name, int(size or 0), excl, sets, SWZ[comp] if comp else -1, cond, srcs)
        if t == ")":
            raise RuleError("unexpected )")
        c = parse_const(t)
        if c:
            return c
        m = VAR_RE.match(t)
        if not m:
            raise RuleError("bad value " + t)
        const, name, size, swz, cond = m.groups()
        return Var(name, int(size or 0), bool(const), [SWZ[c] for c in swz] if swz else None, cond)

    n = node()
    if pos[0] != len(toks):
        raise RuleError("text after the pattern")
    return n


class Table:
    def __init__(self, name, passes):
        self.name, self.passes = name, passes
        self.expression_conds, self.variable_conds = [], []
        self.flags = []  # formula text per index
        self.rules = []


class Rule:
    pass


def read_rules(path):
    tables = []
    with open(path) as f:
        lines = f.read().split("\n")
    for lineno, raw in enumerate(lines, 1):
        line = raw.split("//")[0].strip()
        if not line or line.startswith("#"):
            continue
        try:
            if line.startswith("table "):
                parts = line.split()
                tables.append(Table(parts[1], "passes" in parts[2:]))
                continue
            if not tables:
                raise RuleError("rule outside a table")
            t = tables[-1]
            if line.startswith("expression_conds"):
                t.expression_conds += line.split()[1:]
                continue
            if line.startswith("variable_conds"):
                t.variable_conds += line.split()[1:]
                continue
            m = re.match(r"flag\s+(\d+)\s*=\s*(.+)$", line)
            if m:
                if int(m.group(1)) != len(t.flags):
                    raise RuleError("flags must be numbered 0, 1, ... in order")
                t.flags.append(m.group(2).strip())
                continue
            note = None
            if ";" in line:
                line, note = line.split(";", 1)
                note = note.strip()
                if not note.startswith("note "):
                    raise RuleError("only '; note TEXT' may follow a rule")
                note = note[5:].strip()
            m = re.match(r"(.+?)=>(.+?)(?:@(\d+))?\s*$", line)
            if not m:
                raise RuleError("not a rule")
            r = Rule()
            r.line, r.text, r.note = lineno, raw.strip(), note
            r.search, r.replace = parse_pattern(m.group(1)), parse_pattern(m.group(2))
            r.flag = int(m.group(3) or 0)
            if not isinstance(r.search, Expr):
                raise RuleError("a search pattern must be an expression")
            t.rules.append(r)
        except RuleError as e:
            raise RuleError("%s:%d: %s" % (path, lineno, e))
    for t in tables:
        if not t.flags or t.flags[0] != "true":
            raise RuleError("%s: table %s: flag 0 must be true" % (path, t.name))
        for r in t.rules:
            if r.flag >= len(t.flags):
                raise RuleError("%s:%d: flag %d is not declared" % (path, r.line, r.flag))
    return tables


# --- resolving a rule into value nodes ----------------------------------------

def op_info(name):
    if name not in OPS:
        raise RuleError("unknown opcode " + name)
    return defs.OPCODES[OPS[name]]


class Resolved:
    """A rule with variables numbered and opcodes resolved."""


def resolve(table, rule):
    varnum = {}
    comm = [0]

    def search(n, parent_op, parent_src):
        if isinstance(n, Expr) and n.op in NEVER_FIRES:
            raise RuleError("%s yields a 1-bit integer no rule can use; the rule would never fire" % n.op)
        if isinstance(n, Var):
            if n.swizzle:
                raise RuleError("a search variable takes no swizzle")
            if n.name not in varnum:
                if len(varnum) == MAX_VARIABLES:
                    raise RuleError("more than %d variables" % MAX_VARIABLES)
                varnum[n.name] = len(varnum)
            n.num = varnum[n.name]
            n.cond_idx = cond_index(table.variable_conds, n.cond, "variable")
            return
        if isinstance(n, Const):
            return
        name, size = n.op, n.size
        if name in FAMILY_OF_MEMBER:
            fam, msize = FAMILY_OF_MEMBER[name]
            if size and size != msize:
                raise RuleError("%s at %d bits" % (name, size))
            name, size = fam, msize
        if name in FAMILIES:
            n.search_op = FAMILIES[name][0]
            n.info = op_info(FAMILIES[name][1][32])
        else:
            n.search_op = OPS[name] if name in OPS else op_info(name)
            n.info = op_info(name)
        n.size = size
        if len(n.srcs) != n.info.num_inputs:
            raise RuleError("%s takes %d sources" % (n.op, n.info.num_inputs))
        n.cond_idx = cond_index(table.expression_conds, n.cond, "expression")
        if n.sets:
            raise RuleError("a search expression sets no math-control bits")
        if n.info.algebraic_properties & COMMUTATIVE:
            n.comm_idx = comm[0]
            comm[0] += 1
        else:
            n.comm_idx = -1
        before = comm[0]
        for i, s in enumerate(n.srcs):
            search(s, n, i)
        n.comm_count = comm[0] - before + (1 if n.comm_idx >= 0 else 0)

    def replace(n):
        if isinstance(n, Var):
            if n.name not in varnum:
                raise RuleError("variable %s is not bound by the search" % n.name)
            if n.const or n.cond:
                raise RuleError("replacement variables take no # or condition")
            n.num = varnum[n.name]
            return
        if isinstance(n, Const):
            return
        if n.excl or n.cond:
            raise RuleError("a replacement expression takes no exclusions or conditions")
        if n.op in FAMILIES:
            n.search_op = FAMILIES[n.op][0]
            n.info = op_info(FAMILIES[n.op][1][32])
        else:
            n.info = op_info(n.op)
            n.search_op = OPS[n.op]
        if len(n.srcs) != n.info.num_inputs:
            raise RuleError("%s takes %d sources" % (n.op, n.info.num_inputs))
        for s in n.srcs:
            replace(s)

    search(rule.search, None, 0)
    replace(rule.replace)
    rule.num_vars = len(varnum)
    rule.var_names = varnum
    infer_sizes(rule)


def cond_index(lst, name, what):
    if name is None:
        return -1
    if name not in lst:
        raise RuleError("%s condition %s is not in the table's list" % (what, name))
    return lst.index(name)


# Bit sizes: every node has a size class; an unsized-output expression shares
# its class with its unsized-typed sources; variables share one class per
# variable across search and replacement; the replacement root shares the
# search root's class. Fixed sizes come from explicit sizes and sized types.
class SizeClasses:
    def __init__(self):
        self.parent, self.fixed = {}, {}

    def find(self, k):
        self.parent.setdefault(k, k)
        while self.parent[k] != k:
            self.parent[k] = self.parent[self.parent[k]]
            k = self.parent[k]
        return k

    def union(self, a, b):
        a, b = self.find(a), self.find(b)
        if a == b:
            return
        fa, fb = self.fixed.get(a), self.fixed.get(b)
        if fa and fb and fa != fb:
            raise RuleError("bit sizes %d and %d meet" % (fa, fb))
        self.parent[a] = b
        if fa:
            self.fixed[b] = fa

    def fix(self, k, size):
        k = self.find(k)
        if self.fixed.get(k, size) != size:
            raise RuleError("bit sizes %d and %d meet" % (self.fixed[k], size))
        self.fixed[k] = size


def infer_sizes(rule):
    sc = SizeClasses()
    rule.classes = sc
    bases = {}

    def walk(n, side):
        key = ("var", n.num) if isinstance(n, Var) else id(n)
        n.key = key
        sc.find(key)
        if isinstance(n, (Var, Const)) and n.size:
            sc.fix(key, n.size)
        if isinstance(n, Expr):
            if n.size:
                sc.fix(key, n.size)
            base, osize = split_type(n.info.output_type)
            if osize and n.search_op < 449:
                sc.fix(key, osize)
            bases.setdefault(sc.find(key), base)
            unsized = None
            for i, s in enumerate(n.srcs):
                walk(s, side)
                ib, isize = split_type(n.info.input_types[i])
                if isize:
                    sc.fix(s.key, isize)
                elif not osize and n.search_op < 449:
                    sc.union(key, s.key)
                elif n.search_op < 449:
                    # The unsized sources of an opcode share one size.
                    if unsized is not None:
                        sc.union(unsized, s.key)
                    unsized = s.key
                bases.setdefault(sc.find(s.key), ib)

    walk(rule.search, "s")
    walk(rule.replace, "r")
    sc.union(rule.search.key, rule.replace.key)
    # A class that holds a boolean is boolean, whatever else joined it.
    rule.bases = {}
    for k, b in bases.items():
        r = sc.find(k)
        if b == "bool" or r not in rule.bases:
            rule.bases[r] = b


def served_sizes(rule):
    """The root sizes the rule serves: every assignment of its free classes."""
    sc = rule.classes
    root = sc.find(rule.search.key)
    base = rule.bases.get(root, "int")
    sizes = {"float": [16, 32, 64], "bool": [1], "int": [8, 16, 32, 64], "uint": [8, 16, 32, 64]}
    if root in sc.fixed:
        # A sized root (a compare, a conversion) over unsized values: check
        # those at every size of their kind.
        free = [rule.bases.get(k, "int") for k in {sc.find(k) for k in sc.parent}
                if k not in sc.fixed and rule.bases.get(k, "int") != "bool"]
        if free:
            return sizes.get(free[0], [32])
        return [sc.fixed[root]]
    return sizes.get(base, [32])


def size_of(rule, n, root_size):
    sc = rule.classes
    k = sc.find(n.key)
    if k in sc.fixed:
        return sc.fixed[k]
    if k == sc.find(rule.search.key):
        return root_size
    base = rule.bases.get(k, "int")
    if base == "bool":
        return 1
    return root_size if root_size > 1 else 32


# --- values, automaton, tables --------------------------------------------------

class TableBuilder:
    def __init__(self, table):
        self.t = table
        self.values = []  # bytes of each value
        self.index = {}   # key -> index
        self.items = {}   # automaton item key -> item number
        self.item_list = []  # (search op, [src items], commutative)

    def add(self, key, data):
        if key in self.index:
            return self.index[key]
        if len(self.values) >= 0xFFFF:
            raise RuleError("more than 65535 values")
        self.index[key] = len(self.values)
        self.values.append(data)
        return self.index[key]

    # Items: 0 any value, 1 a constant, then one per distinct search shape.
    def item(self, n):
        if isinstance(n, Var):
            return 1 if n.const else 0
        if isinstance(n, Const):
            return 1
        key = (n.search_op, tuple(self.item(s) for s in n.srcs))
        if key not in self.items:
            self.items[key] = len(self.item_list) + 2
            comm = bool(n.info.algebraic_properties & COMMUTATIVE) and len(n.srcs) >= 2
            self.item_list.append((key[0], list(key[1]), comm))
        return self.items[key]

    def search_value(self, rule, n):
        if isinstance(n, Var):
            size = self.search_size(rule, n)
            data = struct.pack("<BbBBh16B2x", 1, size, n.num | (0x80 if n.const else 0), 0, n.cond_idx,
                               *range(16))
            return self.add(data, data)
        if isinstance(n, Const):
            return self.constant(n, self.search_size(rule, n))
        srcs = [self.search_value(rule, s) for s in n.srcs]
        if len(srcs) > 4:
            raise RuleError("search expressions take at most 4 sources")
        data = struct.pack(EXPR, 0, self.search_size(rule, n), n.excl, n.comp & 0x1F, 0, n.search_op,
                           min(n.comm_idx, 8), min(n.comm_count, 255),
                           *(srcs + [0] * (4 - len(srcs))), n.cond_idx)
        return self.add(data, data)

    def search_size(self, rule, n):
        """A search node's size: fixed by the rule's sizes and types, else any."""
        return rule.classes.fixed.get(rule.classes.find(n.key), 0)

    def constant(self, n, size):
        if n.kind == "float":
            data = struct.pack("<BbB5xd8x", 2, size, 128, n.value)
        elif n.kind == "bool":
            data = struct.pack("<BbB5xQ8x", 2, size, 6, 0xFFFFFFFF if n.value else 0)
        else:
            data = struct.pack("<BbB5xQ8x", 2, size, 2, n.value & 0xFFFFFFFFFFFFFFFF)
        return self.add(data, data)

    def replace_value(self, rule, n, parent=None, src_i=0):
        sc = rule.classes
        if isinstance(n, Var):
            swz = list(n.swizzle or [])
            swz = swz + [swz[-1] if swz else k for k in range(len(swz), 16)]
            size = -n.num - 1
            data = struct.pack("<BbBBh16B2x", 1, size, n.num, 0, -1, *swz)
            return self.add(data, data)
        if isinstance(n, Const):
            return self.constant(n, self.replace_size(rule, n))
        srcs = [self.replace_value(rule, s, n, i) for i, s in enumerate(n.srcs)]
        data = struct.pack(EXPR, 0, self.replace_size(rule, n), n.sets << 6, n.comp & 0x1F, 0,
                           n.search_op, -1, 0, *(srcs + [0] * (4 - len(srcs))), -1)
        return self.add(data, data)

    def replace_size(self, rule, n):
        """Explicit, fixed, a variable's size (-k-1), or 0 for the handed-down size."""
        sc = rule.classes
        k = sc.find(n.key)
        if k in sc.fixed:
            return sc.fixed[k]
        if k == sc.find(rule.search.key):
            return 0
        for name, num in rule.var_names.items():
            if sc.find(("var", num)) == k:
                return -num - 1
        raise RuleError("the bit size of a replacement node is unknown")

    def check_families(self, rule):
        for size in served_sizes(rule):
            def walk(n):
                if isinstance(n, Expr):
                    if n.search_op >= 449:
                        s = size_of(rule, n, size)
                        if family_member(n.search_op, s) is None:
                            raise RuleError("family %s has no member for %d bits" % (n.op, s))
                    for s in n.srcs:
                        walk(s)
            walk(rule.replace)

    def build(self, automaton=True):
        t = self.t
        self.transforms_of_rule = []
        seen = {}
        for r in t.rules:
            resolve(t, r)
            self.check_families(r)
            s = self.search_value(r, r.search)
            v = self.replace_value(r, r.replace)
            if (s, r.flag) in seen:
                raise RuleError("line %d: shadowed by the rule of line %d (same pattern and flag)" %
                                (r.line, seen[(s, r.flag)]))
            seen[(s, r.flag)] = r.line
            r.root_item = self.item(r.search)
            r.s_index, r.r_index = s, v
        if automaton:
            self.automaton()

    def automaton(self):
        items = self.item_list
        ops = sorted({it[0] for it in items})
        # Items that are sources of each opcode's items: what its filter keeps.
        relevant = {op: {0} for op in ops}
        for op, srcs, _ in items:
            relevant[op].update(srcs)
        by_op = {op: [(i + 2, srcs, comm) for i, (o, srcs, comm) in enumerate(items) if o == op] for op in ops}
        states = [frozenset([0]), frozenset([0, 1])]
        state_num = {s: i for i, s in enumerate(states)}
        filtered = {op: [] for op in ops}       # filtered state sets, numbered
        filt_num = {op: {} for op in ops}
        filt_of = {op: [] for op in ops}       # state -> filtered number
        trans = {op: {} for op in ops}
        nin = {op: search_num_inputs(op) for op in ops}

        # Per opcode, source position and filtered state: the bit set of the
        # opcode's items whose source at that position the state holds (an
        # item without that source always matches). A state is then the AND
        # of one set per position, the swapped first two for commutative ones.
        pos_mask = {op: [[] for _ in range(nin[op])] for op in ops}
        comm_mask = {op: sum(1 << j for j, (_, _, comm) in enumerate(by_op[op]) if comm) for op in ops}
        full_mask = {op: (1 << len(by_op[op])) - 1 for op in ops}
        state_of_mask = {op: {} for op in ops}

        def filt(op, s):
            f = frozenset(s & relevant[op])
            if f not in filt_num[op]:
                filt_num[op][f] = len(filtered[op])
                filtered[op].append(f)
                for i in range(nin[op]):
                    pos_mask[op][i].append(sum(1 << j for j, (_, srcs, _) in enumerate(by_op[op])
                                               if i >= len(srcs) or srcs[i] in f))
                return filt_num[op][f], True
            return filt_num[op][f], False

        def make_state(op, combo):
            pm = pos_mask[op]
            m = full_mask[op]
            for i, c in enumerate(combo):
                m &= pm[i][c]
            cm = comm_mask[op]
            if cm and len(combo) >= 2:
                cm &= pm[0][combo[1]] & pm[1][combo[0]]
                for i in range(2, len(combo)):
                    cm &= pm[i][combo[i]]
                m |= cm
            known = state_of_mask[op].get(m)
            if known is not None:
                return known
            st = frozenset([0] + [num for j, (num, _, _) in enumerate(by_op[op]) if m >> j & 1])
            if st not in state_num:
                state_num[st] = len(states)
                states.append(st)
                if len(states) > 0xFFFF:
                    raise RuleError("more than 65535 automaton states")
            state_of_mask[op][m] = state_num[st]
            return state_num[st]

        import itertools
        done = 0
        while done < len(states):
            s = states[done]
            for op in ops:
                f, new = filt(op, s)
                filt_of[op].append(f)
                if new:
                    k = nin[op]
                    n = len(filtered[op])
                    for combo in itertools.product(range(n), repeat=k):
                        if f in combo and combo not in trans[op]:
                            trans[op][combo] = make_state(op, combo)
            done += 1
        self.states = states
        self.ops = ops
        self.filt_of, self.filtered, self.trans, self.nin = filt_of, filtered, trans, nin
        for op in ops:
            n, k = len(filtered[op]), nin[op]
            if n ** k > 4_000_000:
                raise RuleError("the transition table of opcode %d would hold %d entries" % (op, n ** k))
        # Transform lists: each state's rules in file order.
        self.lists = []
        for st in states:
            lst = [(r.s_index, r.r_index, r.flag) for r in self.t.rules if r.root_item in st]
            self.lists.append(lst)
        for r in self.t.rules:
            if not any(r.root_item in st for st in states[2:]):
                raise RuleError("line %d: the rule can never fire (no automaton state for its root)" % r.line)

    def emit(self, out):
        t, p = self.t, self.t.name
        transforms, offsets = [], []
        empty = None
        for lst in self.lists:
            if not lst:
                if empty is None:
                    empty = len(transforms)
                    transforms.append((0xFFFF, 0xFFFF, 0xFFFFFFFF))
                offsets.append(empty)
                continue
            offsets.append(len(transforms))
            transforms += lst
            transforms.append((0xFFFF, 0xFFFF, 0xFFFFFFFF))
        if len(transforms) > 0xFFFF:
            raise RuleError("more than 65535 transform entries")
        w = out.append
        w("static const pyr_algebraic_transform %s_transforms[] = {" % p)
        for s, r, c in transforms:
            w("  {%d, %d, 0x%x}," % (s, r, c))
        w("};")
        w("static const uint16_t %s_transform_offsets[] = {%s};" % (p, ", ".join(map(str, offsets))))
        for op in self.ops:
            n, k = len(self.filtered[op]), self.nin[op]
            if n > 1:
                w("static const uint16_t %s_filter_%d[] = {%s};" % (p, op, ", ".join(map(str, self.filt_of[op]))))
                size = n ** k
                tab = [0] * size
                for combo, st in self.trans[op].items():
                    idx = 0
                    for c in combo:
                        idx = idx * n + c
                    tab[idx] = st
            else:
                tab = [self.trans[op][tuple([0] * k)]]
            w("static const uint16_t %s_transition_%d[] = {%s};" % (p, op, ", ".join(map(str, tab))))
        # An opcode is a root when a state it gives has rules.
        root = {op: int(any(self.lists[st] for st in self.trans[op].values())) for op in self.ops}
        w("static const pyr_pass_op_entry %s_pass_op_table[%d] = {" % (p, NUM_SEARCH_OPS))
        for op in range(NUM_SEARCH_OPS):
            if op not in self.filtered:
                w("  {},")
                continue
            n = len(self.filtered[op])
            filt = "%s_filter_%d" % (p, op) if n > 1 else "nullptr"
            w("  {%s, %d, %d, %d, {}, %s_transition_%d}," % (filt, n, self.nin[op], root[op], p, op))
        w("};")
        # The same entries by opcode, conversions under their family's: the
        # engine's state update then needs no other table.
        w("static const pyr_pass_op_entry %s_op_states[%d] = {" % (p, len(defs.OPCODES)))
        for i, o in enumerate(defs.OPCODES):
            op = FAMILIES[FAMILY_OF_MEMBER[o.name][0]][0] if o.name in FAMILY_OF_MEMBER else i
            if op not in self.filtered:
                w("  {},")
                continue
            n = len(self.filtered[op])
            filt = "%s_filter_%d" % (p, op) if n > 1 else "nullptr"
            w("  {%s, %d, %d, %d, {}, %s_transition_%d}," % (filt, n, o.num_inputs, root[op], p, op))
        w("};")
        w("static const pyr_search_value %s_values[] = {" % p)
        for data in self.values:
            w("  " + value_initializer(data) + ",")
        w("};")
        w("static const pyr_search_signature %s_signatures[] = {" % p)
        for data in self.values:
            w("  " + signature_initializer(self.values, data) + ",")
        w("};")
        if t.expression_conds:
            w("static const pyr_search_expression_cond %s_expression_cond[] = {%s};" %
              (p, ", ".join("pyr_search::" + c for c in t.expression_conds)))
        if t.variable_conds:
            w("static const pyr_search_variable_cond %s_variable_cond[] = {%s};" %
              (p, ", ".join("pyr_search::" + c for c in t.variable_conds)))
        w("extern const pyr_algebraic_table %s_table;" % p)
        w("extern const unsigned %s_num_conditions;" % p)
        w("void %s_condition_flags(const pyr_compiler_options *o, uint32_t fc, unsigned stage, uint8_t *flag);" % p)
        w("const pyr_algebraic_table %s_table = {%s_transforms, %s_transform_offsets, %s_pass_op_table, "
          "%s_values, %s, %s, %s_signatures, %s_op_states};" % (p, p, p, p, p,
                                                                "%s_expression_cond" % p if t.expression_conds else "nullptr",
                                                                "%s_variable_cond" % p if t.variable_conds else "nullptr", p, p))
        w("const unsigned %s_num_conditions = %d;" % (p, len(t.flags)))
        w("")
        # Condition flags.
        w("void %s_condition_flags(const pyr_compiler_options *o, uint32_t fc, unsigned stage, uint8_t *flag) {" % p)
        w("  (void)o; (void)fc; (void)stage;")
        for i, f in enumerate(t.flags):
            w("  flag[%d] = (%s) ? 1 : 0;" % (i, c_formula(f)))
        w("}")
        if t.passes:
            w("")
            w("bool %s(pyr_shader *shader) {" % p)
            w("  static const pyr_compiler_options no_options = {};")
            w("  uint8_t flags[%d];" % len(t.flags))
            w("  %s_condition_flags(shader->options ? shader->options : &no_options, "
              "shader->info.float_controls_execution_mode, shader->info.stage, flags);" % p)
            w("  bool progress = false;")
            w("  pyr_foreach_function_impl(impl, shader) progress |= pyr_algebraic_impl(impl, flags, &%s_table);" % p)
            w("  return progress;")
            w("}")
        w("")


def value_initializer(data):
    if data[0] == 0:
        _, size, flags, comp, _, op, ci, cc, s0, s1, s2, s3, cond = struct.unpack(EXPR, data)
        return "{.expr = {0, %d, 0x%x, 0x%x, 0, %d, %d, %d, {%d, %d, %d, %d}, %d, {}}}" % (
            size, flags, comp, op, ci, cc, s0, s1, s2, s3, cond)
    if data[0] == 1:
        f = struct.unpack("<BbBBh16B2x", data)
        return "{.var = {1, %d, 0x%x, 0, %d, {%s}, {}}}" % (f[1], f[2], f[4], ", ".join(map(str, f[5:21])))
    _, size, typ, bits = struct.unpack("<BbB5xQ8x", data)
    return "{.cnst = {2, %d, %d, {}, {.u = 0x%xull}, {}}}" % (size, typ, bits)


def signature_initializer(values, data):
    """What an expression asks of its instruction's own sources (sizes,
    kinds, opcodes, the places of a variable met twice), for the engine's
    test before a match."""
    if data[0] != 0:
        return "{}"
    _, _, _, _, _, op, _, _, s0, s1, s2, s3, _ = struct.unpack(EXPR, data)
    sop = op & 0x1FFF
    n = search_num_inputs(sop)
    bits, ops, kinds, flags = [0] * 4, [0] * 4, [0] * 4, 0
    for j, si in enumerate([s0, s1, s2, s3][:n]):
        d = values[si]
        if d[0] == 0:
            f = struct.unpack(EXPR, d)
            bits[j], ops[j], kinds[j] = max(f[1], 0), f[5] & 0x1FFF, 2
            flags |= 4
            # Conditions on the source or on an expression source of it.
            cn = search_num_inputs(ops[j])
            if f[12] >= 0 or any(values[ci][0] == 0 and struct.unpack(EXPR, values[ci])[12] >= 0
                                 for ci in f[8:8 + cn]):
                flags |= 8
        elif d[0] == 1:
            f = struct.unpack("<BbBBh16B2x", d)
            bits[j], kinds[j] = max(f[1], 0), 1 if f[2] & 0x80 else 0
        else:
            bits[j], kinds[j] = max(struct.unpack("<BbB5xQ8x", d)[1], 0), 1
            flags |= 1
    # Where variables met twice sit: a source (j, 15) or a source's source
    # (j, i); the first two pairs are tested.
    places = {}
    for j, si in enumerate([s0, s1, s2, s3][:n]):
        d = values[si]
        if d[0] == 1:
            places.setdefault(d[2] & 0x7F, []).append(j << 4 | 15)
        elif d[0] == 0:
            f = struct.unpack(EXPR, d)
            cop = f[5] & 0x1FFF
            for i, ci in enumerate(f[8:12][:search_num_inputs(cop)]):
                if values[ci][0] == 1:
                    places.setdefault(values[ci][2] & 0x7F, []).append(j << 4 | i)
    pairs = []
    for v in sorted(places):
        pairs += [(places[v][0], q) for q in places[v][1:]]
    if pairs:
        flags |= 2
    # A tested pair of two of the root's own sources that either order of
    # the root reads alike: the one test of the variables without a look at
    # the sources' sources.
    ci = struct.unpack(EXPR, data)[6]
    flip = 0 <= ci < 8
    if any((x & y & 15) == 15 and not (flip and ((x >> 4) < 2) != ((y >> 4) < 2)) for x, y in pairs[:2]):
        flags |= 16
    # A tested pair of places under the root's first two sources, one under
    # each, among their own first two sources.
    if any(x >> 4 < 2 and y >> 4 < 2 and x >> 4 != y >> 4 and (x & 15) < 2 and (y & 15) < 2 for x, y in pairs[:2]):
        flags |= 32
    shared = [b for pair in pairs[:2] for b in pair]
    shared += [0xFF] * (4 - len(shared))
    return "{{%s}, {%s}, {%s}, {%s}, %d, {}}" % (", ".join(map(str, bits)), ", ".join(map(str, ops)),
                                                 ", ".join(map(str, kinds)), ", ".join(map(str, shared)), flags)


IDENT = re.compile(r"(?<![0-9A-Za-z_])[A-Za-z_][A-Za-z0-9_]*")
KEEP = {"fc", "stage", "flag", "true", "false"}


def c_formula(f):
    def sub(m):
        s = m.group(0)
        if s in KEEP or s.startswith("PYR_") or s.startswith("ZUNA_"):
            return s
        return "o->" + s
    return IDENT.sub(sub, f)


FC_BITS = {"PYR_FC_PRESERVE_DENORMS_16": 0x1, "PYR_FC_PRESERVE_DENORMS_32": 0x2, "PYR_FC_PRESERVE_DENORMS_64": 0x4,
           "PYR_FC_FLUSH_DENORMS_16": 0x8, "PYR_FC_FLUSH_DENORMS_32": 0x10, "PYR_FC_FLUSH_DENORMS_64": 0x20,
           "PYR_FC_ROUND_NEAREST_16": 0x40, "PYR_FC_ROUND_NEAREST_32": 0x80, "PYR_FC_ROUND_NEAREST_64": 0x100,
           "PYR_FC_ROUND_TO_ZERO_16": 0x200, "PYR_FC_ROUND_TO_ZERO_32": 0x400, "PYR_FC_ROUND_TO_ZERO_64": 0x800}
# The float-controls modes the checker evaluates under.
FC_MODES = [0, 0x38, 0xE00, 0x7]


def py_formula(f):
    f = f.replace("&&", " and ").replace("||", " or ")
    f = re.sub(r"!(?!=)", " not ", f)
    return f


_compiled_formulas = {}


def compiled_formula(f):
    """The flag formula f compiled once: the checker's list evaluates each
    flag's formulas thousands of times."""
    code = _compiled_formulas.get(f)
    if code is None:
        code = _compiled_formulas[f] = compile(py_formula(f).lstrip(" \t"), "<flag>", "eval")
    return code


def allowed_fc_modes(table, flag):
    """The checked modes under which the flag can be on, trying a few option settings."""
    env_rng = random.Random(flag)
    modes = []
    for fc in FC_MODES:
        for trial in range(12):
            class Env(dict):
                def __missing__(self, k):
                    if k in FC_BITS:
                        return FC_BITS[k]
                    if k.startswith("ZUNA_"):
                        return 1000
                    v = [0, 1, 0xFFFFFFFF, env_rng.getrandbits(32) | env_rng.getrandbits(1)][trial % 4 if trial < 4
                                                                                             else env_rng.randrange(4)]
                    if not k.endswith(("mask", "support16", "support32", "support64")):
                        v = v & 1
                    self[k] = v
                    return v
            env = Env(fc=fc, stage=4, true=True, false=False)
            flags = []
            for fl in table.flags[:flag + 1]:
                env["flag"] = flags
                flags.append(bool(eval(compiled_formula(fl), {}, env)))
            if flags[flag]:
                modes.append(fc)
                break
    return modes


# --- the checker's rule list ------------------------------------------------------

def check_tree(rule, n, size, search):
    if isinstance(n, Var):
        s = size_of(rule, n, size)
        swz = n.swizzle or []
        swz = swz + [swz[-1] if swz else k for k in range(len(swz), 16)]
        return "V %d %d %d %s %s" % (n.num, s, int(bool(getattr(n, "const", False))), n.cond or "-",
                                     "".join("%x" % c for c in swz))
    if isinstance(n, Const):
        s = size_of(rule, n, size)
        if n.kind == "float":
            bits = struct.unpack("<Q", struct.pack("<d", n.value))[0]
            return "C f %d %x" % (s, bits)
        if n.kind == "bool":
            return "C b %d %x" % (s, 1 if n.value else 0)
        return "C i %d %x" % (s, n.value & 0xFFFFFFFFFFFFFFFF)
    s = size_of(rule, n, size)
    op = n.search_op
    if op >= 449:
        name = family_member(op, s)
    else:
        name = defs.OPCODES[op].name
    parts = ["E %d %d %x %x %s %d" % (OPS[name], s, n.excl, n.sets, n.cond or "-", len(n.srcs))]
    for src in n.srcs:
        parts.append(check_tree(rule, src, size, search))
    return " ".join(parts)


def uses_float(n):
    if isinstance(n, Const):
        return n.kind == "float"
    if isinstance(n, Var):
        return False
    types = [n.info.output_type] + list(n.info.input_types)
    return any(t.startswith("float") for t in types) or any(uses_float(s) for s in n.srcs)


def write_check(tables, out):
    for t in tables:
        for r in t.rules:
            modes = allowed_fc_modes(t, r.flag)
            if not modes:
                continue
            if not uses_float(r.search) and not uses_float(r.replace):
                modes = modes[:1]  # the float controls cannot change integer results
            for size in served_sizes(r):
                out.append("R %d %s %d %s" % (r.line, ",".join("%x" % m for m in modes), size,
                                              (r.note or "-").replace(" ", "_")))
                out.append("T " + r.text)
                out.append("S " + check_tree(r, r.search, size, True))
                out.append("P " + check_tree(r, r.replace, size, False))


def write_rule_lists(builders, out):
    out.append("// Generated by pyr_algebraic_gen.py; do not edit.")
    out.append('#include "pyr_algebraic_test_rules.h"')
    out.append("")
    for b in builders:
        p = b.t.name
        out.append("const pyr_algebraic_rule_ref %s_rules[] = {" % p)
        for r in b.t.rules:
            out.append("  {%d, %d, %d, %d, %s}," % (r.s_index, r.r_index, r.flag, r.line,
                                                  "true" if r.note else "false"))
        out.append("};")
        out.append("const unsigned %s_num_rules = %d;" % (p, len(b.t.rules)))
        out.append("")


def main():
    mode, rules_path, out_path = sys.argv[1:4]
    try:
        tables = read_rules(rules_path)
        builders = []
        for t in tables:
            b = TableBuilder(t)
            try:
                # The checker's list needs the rules resolved, not the
                # automaton, which the tables step builds (and checks).
                b.build(automaton=mode != "check")
            except RuleError as e:
                bad = [r for r in t.rules if not hasattr(r, "s_index")]
                where = "%s:%d: " % (rules_path, bad[0].line) if bad else "%s: " % rules_path
                raise RuleError(where + str(e))
            builders.append(b)
    except RuleError as e:
        sys.stderr.write("error: %s\n" % e)
        sys.exit(1)
    out = []
    if mode == "check":
        write_check(tables, out)
    elif mode == "rules":
        write_rule_lists(builders, out)
    else:
        out.append("// Generated by pyr_algebraic_gen.py from %s; do not edit." % os.path.basename(rules_path))
        out.append('#include "compiler/pyr/pyr_algebraic.h"')
        out.append('#include "compiler/pyr/pyr_constant_eval.h"')
        out.append("")
        for b in builders:
            b.emit(out)
    tmp = out_path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
