#!/usr/bin/env python3
"""Reads the instruction-set description (isa.desc) and writes its C++ tables.

Usage: isaspec.py DESC OUT.cpp [--names OUT.h] [--check-totals B,F,I,R,E]

With --names the sorted names of fields and formats go to a header, so that
the encoder resolves each name it sets to its number when it is compiled.

With --check-totals the counts of bitsets, fields, instructions, further root
lists and enumerations must equal the given numbers, or nothing is written and
the build fails.
"""
import re
import shlex
import sys

KINDS = ['branch', 'absbranch', 'int', 'uint', 'hex', 'offset', 'uoffset',
         'float', 'bool', 'inv', 'enum', 'custom', 'assert', 'sub']
KIND_C = ['ISA_TYPE_BRANCH', 'ISA_TYPE_ABSBRANCH', 'ISA_TYPE_INT', 'ISA_TYPE_UINT',
          'ISA_TYPE_HEX', 'ISA_TYPE_OFFSET', 'ISA_TYPE_UOFFSET', 'ISA_TYPE_FLOAT',
          'ISA_TYPE_BOOL', 'ISA_TYPE_BOOL_INV', 'ISA_TYPE_ENUM', 'ISA_TYPE_CUSTOM',
          'ISA_TYPE_ASSERT', 'ISA_TYPE_BITSET']
GEN_MAX = 0xffffffff


class DescError(Exception):
    pass


class Field:
    def __init__(self, name, lo, hi, kind):
        self.name, self.lo, self.hi, self.kind = name, lo, hi, kind
        self.display = None
        self.enum = None
        self.call = False
        self.value = 0
        self.list = None
        self.params = []
        self.expr = None


class Case:
    def __init__(self, expr):
        self.expr = expr
        self.template = None
        self.fields = []


class Bitset:
    def __init__(self, name, parent, gen_min, gen_max, size):
        self.name, self.parent = name, parent
        self.gen_min, self.gen_max, self.size = gen_min, gen_max, size
        self.match = self.mask = self.dontcare = 0
        self.cases = []
        self.default = Case(None)
        self.nasserts = 0
        self.index = 0
        self.gen_given = False

    def all_cases(self):
        return self.cases + [self.default]


class Desc:
    def __init__(self):
        self.enums = {}
        self.exprs = {}          # name -> C text
        self.anon = {}           # C text -> expression id
        self.lists = {}          # name -> [bitset names]
        self.bitsets = []

    def expr_id(self, text):
        if text.startswith('@'):
            name = text[1:]
            if name not in self.exprs:
                raise DescError('unknown expression ' + name)
            text = self.exprs[name]
        if text not in self.anon:
            self.anon[text] = len(self.anon)
        return self.anon[text]


def parse_bits(lo, hi, bits, line):
    if len(bits) != hi - lo + 1:
        raise DescError('line %d: pattern %s does not cover bits %d..%d' % (line, bits, lo, hi))
    match = dc = mask = 0
    for i, ch in enumerate(reversed(bits)):
        b = 1 << (lo + i)
        mask |= b
        if ch == '1':
            match |= b
        elif ch == 'x':
            dc |= b
        elif ch != '0':
            raise DescError('line %d: bad pattern bit %r' % (line, ch))
    return match, dc, mask


def tokens(line):
    lex = shlex.shlex(line, posix=True)
    lex.whitespace_split = True
    lex.quotes = '"`'
    lex.commenters = ''
    return list(lex)


def parse(path):
    d = Desc()
    lines = open(path, encoding='utf-8').read().split('\n')
    bitset = None
    case = None
    enum = None
    for n, raw in enumerate(lines, 1):
        line = raw.split(';;', 1)[0].strip() if not raw.lstrip().startswith(';;') else ''
        if not line:
            continue
        # keep backtick expressions whole
        exprs = re.findall(r'`([^`]*)`', line)
        t = tokens(line)
        key = t[0]
        if enum is not None:
            if key == 'end':
                enum = None
            else:
                d.enums[enum].append((int(t[0], 0), t[1]))
            continue
        if bitset is None:
            if key == 'enum':
                enum = t[1]
                d.enums[enum] = []
            elif key == 'expr':
                d.exprs[t[1]] = exprs[0]
            elif key == 'list':
                d.lists[t[1]] = t[2:]
            elif key == 'bitset':
                name = t[1]
                parent = None
                gen_min, gen_max, size = 300, GEN_MAX, 64
                gen_given = False
                i = 2
                while i < len(t):
                    if t[i] == 'extends':
                        parent = t[i + 1]
                        i += 2
                    elif t[i] == 'gen':
                        gen_given = True
                        gen_min = int(t[i + 1])
                        i += 2
                        if i < len(t) and t[i].isdigit():
                            gen_max = int(t[i])
                            i += 1
                    elif t[i] == 'size':
                        size = int(t[i + 1])
                        i += 2
                    else:
                        raise DescError('line %d: bad bitset option %s' % (n, t[i]))
                bitset = Bitset(name, parent, gen_min, gen_max, size)
                bitset.gen_given = gen_given
                case = bitset.default
            else:
                raise DescError('line %d: unexpected %s' % (n, key))
            continue
        # inside a bitset
        if key == 'end':
            d.bitsets.append(bitset)
            bitset = None
            continue
        if key == 'case':
            case = Case(d.expr_id(exprs[0] if exprs else t[1]))
            bitset.cases.append(case)
            continue
        if key == 'endcase':
            case = bitset.default
            continue
        if key == 't':
            case.template = t[1]
            continue
        if key in ('pat', 'val', 'zero', 'x', 'assert'):
            lo = int(t[1])
            if key == 'pat' and len(t) == 3:
                hi, bits = lo, t[2]
            else:
                hi = int(t[2])
                if key == 'val':
                    v = int(t[3], 0)
                    w = hi - lo + 1
                    if v >> w:
                        raise DescError('line %d: %d does not fit bits %d..%d' % (n, v, lo, hi))
                    bits = format(v, '0%db' % w)
                elif key == 'zero':
                    bits = '0' * (hi - lo + 1)
                elif key == 'x':
                    bits = 'x' * (hi - lo + 1)
                else:
                    bits = t[3]
            if key == 'assert':
                m, dc, mask = parse_bits(lo, hi, bits, n)
                bitset.nasserts += 1
                f = Field('%s#assert%d' % (bitset.name, bitset.nasserts), lo, hi, 'assert')
                f.value = m >> lo
                case.fields.append(f)
                continue
            if case is not bitset.default:
                raise DescError('line %d: fixed bits inside a case' % n)
            m, dc, mask = parse_bits(lo, hi, bits, n)
            if bitset.mask & mask:
                raise DescError('line %d: bits %d..%d of %s fixed twice' % (n, lo, hi, bitset.name))
            bitset.match |= m
            bitset.dontcare |= dc
            bitset.mask |= mask
            continue
        if key in ('f', 'd'):
            name = t[1]
            i = 2
            lo = int(t[i]); i += 1
            hi = lo
            if t[i].isdigit():
                hi = int(t[i]); i += 1
            kind = t[i]; i += 1
            if kind not in KINDS or kind == 'assert':
                raise DescError('line %d: bad kind %s' % (n, kind))
            f = Field(name, lo, hi, kind)
            rest = t[i:]
            if key == 'd':
                if not rest:
                    raise DescError('line %d: derived field without expression' % n)
                ex = rest.pop()
                f.expr = d.expr_id(ex if ex.startswith('@') else ex)
            if kind in ('bool', 'inv') and rest:
                f.display = rest.pop(0)
            elif kind == 'enum':
                f.enum = rest.pop(0)
            elif kind == 'branch' and rest and rest[0] == 'call':
                f.call = True
                rest.pop(0)
            elif kind == 'sub':
                f.list = rest.pop(0)
                for p in rest:
                    outer, inner = p.split('=')
                    f.params.append((outer, inner))
                rest = []
            if rest:
                raise DescError('line %d: trailing %s' % (n, rest))
            case.fields.append(f)
            continue
        raise DescError('line %d: unexpected %s' % (n, key))
    if bitset is not None or enum is not None:
        raise DescError('unterminated block at end of file')
    return d


def resolve(d):
    by_name = {}
    for i, b in enumerate(d.bitsets):
        b.index = i
        by_name.setdefault(b.name, []).append(b)
    # parents are abstract and unique
    for b in d.bitsets:
        if b.parent:
            ps = by_name.get(b.parent)
            if not ps or len(ps) != 1:
                raise DescError('%s: unknown parent %s' % (b.name, b.parent))
            b.parent = ps[0]
    # a child without a generation range of its own has its parent's
    for b in d.bitsets:
        if b.parent and not b.gen_given:
            b.gen_min, b.gen_max = b.parent.gen_min, b.parent.gen_max
        if b.parent and (b.gen_min < b.parent.gen_min or b.gen_max > b.parent.gen_max):
            raise DescError('%s: generations outside those of %s' % (b.name, b.parent.name))
    # a child carries its parents' fixed bits
    own = {id(b): (b.match, b.dontcare, b.mask) for b in d.bitsets}
    for b in d.bitsets:
        p = b.parent
        while p:
            pm, pdc, pmask = own[id(p)]
            if b.mask & pmask:
                raise DescError('%s fixes bits that %s fixes' % (b.name, p.name))
            b.match |= pm
            b.dontcare |= pdc
            b.mask |= pmask
            p = p.parent
    for name, members in d.lists.items():
        for m in members:
            if m not in by_name:
                raise DescError('list %s: unknown bitset %s' % (name, m))
    for b in d.bitsets:
        for c in b.all_cases():
            for f in c.fields:
                if f.kind == 'enum' and f.enum not in d.enums:
                    raise DescError('%s.%s: unknown enum %s' % (b.name, f.name, f.enum))
                if f.kind == 'sub' and f.list not in d.lists:
                    raise DescError('%s.%s: unknown list %s' % (b.name, f.name, f.list))
                if f.expr is None and f.kind != 'assert' and f.hi >= b.size:
                    raise DescError('%s.%s outside the %d-bit format' % (b.name, f.name, b.size))
                # a stored field never lies on fixed bits of its own format
                if f.expr is None and f.kind not in ('assert', 'sub'):
                    m = ((1 << (f.hi - f.lo + 1)) - 1) << f.lo
                    if m & b.mask:
                        raise DescError('%s.%s overlaps fixed bits' % (b.name, f.name))
    instrs = [b for b in d.bitsets if not b.name.startswith('#')]
    return instrs


def c_str(s):
    if s is None:
        return 'nullptr'
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def field_names(d):
    """Every name a field, a parameter or an expression uses, sorted: a
    name's number is its place here."""
    names = set()
    for b in d.bitsets:
        for c in b.all_cases():
            for f in c.fields:
                names.add(f.name)
                for o, i in f.params:
                    names.update((o, i))
    for text in d.anon:
        names.update(re.findall(r'\{([A-Z0-9_]+)\}', text))
    return sorted(names)


def form_names(d):
    return sorted(set(b.name for b in d.bitsets))


def c_expr(text, ids):
    body = re.sub(r'\{([A-Z0-9_]+)\}',
                  lambda m: 'isa_decode_field_id(scope, %d /* %s */)' % (ids[m.group(1)], m.group(1)), text)
    body = re.sub(r'\bGPU\b', 'isa_decode_gpu_id(scope)', body)
    return body


def c_fast_expr(text, ids, w, i):
    """The expression on the values being encoded in the scope itself, found
    through the first value of each name, or for a name the format does not
    hold through the scope's parameters in the enclosing values: false, for
    the interpreter to resolve them, when a name it reads has neither. Names
    are read as the expression reaches them, as the interpreter reads them."""
    body = re.sub(r'\{([A-Z0-9_]+)\}', lambda m: 'get(%d /* %s */)' % (ids[m.group(1)], m.group(1)), text)
    body = re.sub(r'\bGPU\b', 'gpu_id', body)
    w.append('bool isa_fast_%d(const uint16_t *first, const struct isa_encode_value *values, uint32_t gpu_id, '
             'struct isa_decode_scope *scope, uint64_t *value)' % i)
    w.append('{')
    w.append('   (void)gpu_id;')
    w.append('   bool ok = true;')
    w.append('   auto get = [&](unsigned id) -> uint64_t {')
    w.append('      unsigned k = first[id];')
    w.append('      if (k != ISA_NAME_NONE)')
    w.append('         return values[k].value;')
    w.append('      uint64_t x = 0;')
    w.append('      ok = ok && isa_fast_outer(scope, id, &x);')
    w.append('      return x;')
    w.append('   };')
    w.append('   (void)get;')
    w.append('   uint64_t r = (uint64_t)(%s);' % body)
    w.append('   if (!ok)')
    w.append('      return false;')
    w.append('   *value = r;')
    w.append('   return true;')
    w.append('}')


PACK_ASSERT, PACK_UINT, PACK_SINT, PACK_SUB = 'ISA_PACK_ASSERT', 'ISA_PACK_UINT', 'ISA_PACK_SINT', 'ISA_PACK_SUB'
M64 = (1 << 64) - 1


def pack_field(f, ids, ref):
    """One entry of a format's packing plan: its name's number, place, kind,
    width mask, and for asserts the bits to clear and set."""
    width = f.hi - f.lo + 1
    mask = M64 if width >= 64 else (1 << width) - 1
    if f.kind == 'assert':
        clear = ~((((1 << width) - 1) << f.lo) & M64) & M64
        return '{ ISA_NAME_NONE, %du, %du, %s, UINT64_C(0x%x), UINT64_C(0x%x), UINT64_C(0x%x), %s }' % (
            f.lo, width, PACK_ASSERT, mask, clear, (f.value << f.lo) & M64, ref)
    op = PACK_SUB if f.kind == 'sub' else PACK_SINT if f.kind in ('int', 'offset', 'branch') else PACK_UINT
    return '{ %d, %du, %du, %s, UINT64_C(0x%x), 0, 0, %s }' % (ids[f.name], f.lo, width, op, mask, ref)


def simple_plan(b, texts):
    """A format whose word does not depend on which of its conditions hold:
    no stored fields in conditional cases, no assert that a conditional
    template could cut off, and sub-formats only without conditions. Its
    plan is its default cases' stored fields and the asserts that hold, in
    the packer's order, and the names its conditions read. None for any
    other format."""
    chain = []
    p = b
    while p:
        chain.append(p)
        p = p.parent
    # a sub-format's conditions may read this format's: those must be
    # evaluated as the interpreter would, so only a format without
    # conditions packs its sub-formats this way
    if any(f.kind == 'sub' for p in chain for c in p.all_cases() for f in c.fields) and \
            any(p.cases for p in chain):
        return None
    fields, names = [], []
    cond_template = shown = False
    for p in chain:
        for c in p.cases:
            if any(f.expr is None for f in c.fields):
                return None
            if c.template:
                cond_template = True
        ci = len(p.cases)
        for fi, f in enumerate(p.default.fields):
            if f.expr is not None:
                continue
            if f.kind == 'assert':
                if shown:
                    continue
                if cond_template:
                    return None
            fields.append((p, ci, fi, f))
        if p.default.template:
            shown = True
    for p in chain:
        for c in p.cases:
            for n in re.findall(r'\{([A-Z0-9_]+)\}', texts[c.expr]):
                if n not in names:
                    names.append(n)
    return fields, names


def simple_pack_bodies(fields, ids, list_ids):
    """isa_encode_prepack's and isa_encode_pack_leaf's loops over a simple
    format's plan, unrolled: the values in the plan's order, each of the
    field's name and fitting it; false where the loops return false. A
    leaf's sub-format is given as its word and format."""
    pa, pl = [], []
    j = 0
    for _, _, _, f in fields:
        width = f.hi - f.lo + 1
        mask = M64 if width >= 64 else (1 << width) - 1
        if f.kind == 'assert':
            clear = ~((((1 << width) - 1) << f.lo) & M64) & M64
            for out in (pa, pl):
                out.append('   w = (w & UINT64_C(0x%x)) | UINT64_C(0x%x);' % (clear, (f.value << f.lo) & M64))
            continue
        for out in (pa, pl):
            out.append('   if (v[%d].id != %d) /* %s */' % (j, ids[f.name], f.name))
            out.append('      return false;')
            out.append('   x = v[%d].value;' % j)
        if f.kind == 'sub':
            pa.append('   if (!v[%d].sub || !v[%d].sub->packed || !isa_listed(isa_list_%d, v[%d].sub->bitset))' % (
                j, j, list_ids[f.list], j))
            pa.append('      return false;')
            pa.append('   x = v[%d].sub->word;' % j)
            # a leaf's sub-format is given packed: its word and format
            pl.append('   if (!v[%d].sub || !isa_listed(isa_list_%d, v[%d].sub))' % (j, list_ids[f.list], j))
            pl.append('      return false;')
        signed = f.kind in ('int', 'offset', 'branch')
        if signed:
            pa.append('   if (v[%d].imm32)' % j)
            pa.append('      x = (uint64_t)(int64_t)(int32_t)(uint32_t)x;')
        for out in (pa, pl):
            if signed and width < 64:
                out.append('   if (!fits_signed(x, %d))' % width)
                out.append('      return false;')
            elif not signed and width < 64:
                out.append('   if (x & ~UINT64_C(0x%x))' % mask)
                out.append('      return false;')
            out.append('   w |= (x & UINT64_C(0x%x)) << %d;' % (mask, f.lo))
        j += 1
    head = ['   uint64_t w = b->match, x = 0;', '   (void)x;']
    if j:
        pa = ['   const struct isa_encode_value *v = f->values;'] + head + pa
    else:
        pa = head + pa
    pa += ['   f->word = w;', '   f->packed = true;', '   return true;']
    pl = head + pl + ['   (void)v;', '   *word = w;', '   return true;']
    return '\n'.join(pa), '\n'.join(pl)


def derived_text(chain, name, texts):
    """The expression of the derived field of this name that the
    interpreter's search of the format's cases (each level's conditional
    cases first) meets first, when it is in a default case; None
    otherwise."""
    for p in chain:
        for c in p.all_cases():
            for f in c.fields:
                if f.name != name:
                    continue
                if c.expr is not None or f.expr is None:
                    return None
                return texts[f.expr]
    return None


def derived_c(text, slots, ids):
    """A derived field's expression on the format's values: unknown when it
    reads a name no value gives."""
    def get(m):
        n = m.group(1)
        if n in slots:
            return 'dval(%d /* %s */)' % (slots.index(n), n)
        return 'dnone()'
    body = re.sub(r'\{([A-Z0-9_]+)\}', get, text)
    return re.sub(r'\bGPU\b', 'gpu_id', body)


def direct_plan(b, ids, texts, list_ids, tables):
    """The body of a format's straight-line packer: the packer's way with
    each stored name taken at most once, every condition answered by the
    values (or a parameter's outer value) and every sub-format packed ahead
    or by its own such packer. It returns false, for the packer to decide,
    on anything else. None for a format with more than 64 stored names;
    else the lines that find each value's slot, those that pack from the
    slots, and the slots' table."""
    chain = []
    p = b
    while p:
        chain.append(p)
        p = p.parent
    slots, every = [], set()
    for p in chain:
        for c in p.all_cases():
            for f in c.fields:
                every.add(f.name)
                if f.expr is None and f.kind != 'assert' and f.name not in slots:
                    slots.append(f.name)
    if len(slots) > 64:
        return None
    w = []
    w.append('   if (gpu_id < b->gen_min || gpu_id > b->gen_max || enc->count > 64)')
    w.append('      return false;')
    if slots:
        w.append('   const struct isa_encode_value *s[%d] = {};' % len(slots))
    w.append('   uint64_t have = 0;')
    # each value's slot by its name's number, from a table the formats of
    # the same names share
    key = tuple(slots)
    if key not in tables:
        tables[key] = len(tables)
    w.append('   for (unsigned k = 0; k < enc->count; k++) {')
    w.append('      unsigned id = enc->values[k].id;')
    w.append('      if (id >= %d)' % len(ids))
    w.append('         return false;')
    w.append('      unsigned i = isa_ds_%d[id];' % tables[key])
    w.append('      if (i == 0xff || ((have >> i) & 1))')
    w.append('         return false;')
    w.append('      have |= UINT64_C(1) << i;')
    if slots:
        w.append('      s[i] = &enc->values[k];')
    w.append('   }')
    head, w = w, []
    w.append('   (void)outer;')
    w.append('   (void)s;')
    w.append('   bool ok = true;')

    def cond(text):
        def get(m):
            n = m.group(1)
            if n in slots:
                i = slots.index(n)
                return 'val(%d /* %s */)' % (i, n)
            if n in every:
                return 'none()'
            return 'param(%d /* %s */)' % (ids[n], n)
        body = re.sub(r'\{([A-Z0-9_]+)\}', get, text)
        return re.sub(r'\bGPU\b', 'gpu_id', body)

    used = ''.join(cond(texts[c.expr]) for p in chain for c in p.cases)
    if 'val(' in used:
        w.append('   auto val = [&](unsigned i) -> uint64_t {')
        w.append('      if ((have >> i) & 1)')
        w.append('         return s[i]->value;')
        w.append('      ok = false;')
        w.append('      return 0;')
        w.append('   };')
    if 'none()' in used:
        w.append('   auto none = [&]() -> uint64_t {')
        w.append('      ok = false;')
        w.append('      return 0;')
        w.append('   };')
    uses_param = 'param(' in used
    if uses_param:
        w.append('   auto param = [&](unsigned id) -> uint64_t {')
        w.append('      uint64_t x = 0;')
        w.append('      ok = ok && isa_direct_param(outer, id, &x);')
        w.append('      return x;')
        w.append('   };')
    for li, p in enumerate(chain):
        if p.cases:
            w.append('   unsigned pick%d = %d;' % (li, len(p.cases)))
            for ci, c in enumerate(p.cases):
                w.append('   %sif ((uint64_t)(%s))' % ('else ' if ci else '', cond(texts[c.expr])))
                w.append('      pick%d = %d;' % (li, ci))
    w.append('   if (!ok)')
    w.append('      return false;')
    w.append('   uint64_t w = b->match, used = 0;')
    w.append('   bool shown = false;')
    w.append('   (void)shown;')

    # a name stored once, in a default case (chosen always), takes its value
    # whenever there is one: no record of it being used
    stored = [(c.expr is None, f.name) for p in chain for c in p.all_cases() for f in c.fields
              if f.expr is None and f.kind != 'assert']
    once = set(n for d, n in stored if d and sum(1 for _, m in stored if m == n) == 1)

    def pack_case(p, ci, c, ind):
        for fi, f in enumerate(c.fields):
            if f.expr is not None:
                continue
            width = f.hi - f.lo + 1
            mask = M64 if width >= 64 else (1 << width) - 1
            if f.kind == 'assert':
                clear = ~((((1 << width) - 1) << f.lo) & M64) & M64
                w.append(ind + 'if (!shown)')
                w.append(ind + '   w = (w & UINT64_C(0x%x)) | UINT64_C(0x%x);' % (clear, (f.value << f.lo) & M64))
                continue
            i = slots.index(f.name)
            if f.name in once:
                w.append(ind + 'if ((have >> %d) & 1) { /* %s */' % (i, f.name))
            else:
                w.append(ind + 'if (((have & ~used) >> %d) & 1) { /* %s */' % (i, f.name))
            w.append(ind + '   uint64_t v = s[%d]->value;' % i)
            if f.kind == 'sub':
                params = '&isa_pm_%d_%d_%d' % (p.index, ci, fi) if f.params else 'nullptr'
                # most are packed ahead and their field's first candidate
                w.append(ind + '   const struct isa_encode_fields *sub = s[%d]->sub;' % i)
                w.append(ind + '   if (sub && sub->packed && sub->bitset == isa_list_%d[0])' % list_ids[f.list])
                w.append(ind + '      v = sub->word;')
                # the parameters' outer names no value gives that a derived
                # field answers, worked out only for such a call
                derived = []
                for o, _ in f.params:
                    if o not in slots and o not in [n for n, _ in derived]:
                        text = derived_text(chain, o, texts)
                        if text is not None:
                            derived.append((o, text))
                if not derived:
                    w.append(ind + '   else if (!isa_direct_sub(s[%d], isa_list_%d, %s, enc, isa_ds_%d, s, have, nullptr, 0, gpu_id, &v))' % (
                        i, list_ids[f.list], params, tables[key]))
                    w.append(ind + '      return false;')
                else:
                    w.append(ind + '   else {')
                    w.append(ind + '      struct isa_leaf_value derived[%d];' % len(derived))
                    w.append(ind + '      unsigned num_derived = 0;')
                    for n, text in derived:
                        e = derived_c(text, slots, ids)
                        w.append(ind + '      {')
                        w.append(ind + '         bool known = true;')
                        if 'dval(' in e:
                            w.append(ind + '         auto dval = [&](unsigned i) -> uint64_t {')
                            w.append(ind + '            if ((have >> i) & 1)')
                            w.append(ind + '               return s[i]->value;')
                            w.append(ind + '            known = false;')
                            w.append(ind + '            return 0;')
                            w.append(ind + '         };')
                        if 'dnone()' in e:
                            w.append(ind + '         auto dnone = [&]() -> uint64_t {')
                            w.append(ind + '            known = false;')
                            w.append(ind + '            return 0;')
                            w.append(ind + '         };')
                        w.append(ind + '         uint64_t x = (uint64_t)(%s); /* %s */' % (e, n))
                        w.append(ind + '         if (known)')
                        w.append(ind + '            derived[num_derived++] = { %d, x };' % ids[n])
                        w.append(ind + '      }')
                    w.append(ind + '      if (!isa_direct_sub(s[%d], isa_list_%d, %s, enc, isa_ds_%d, s, have, derived, num_derived, gpu_id, &v))' % (
                        i, list_ids[f.list], params, tables[key]))
                    w.append(ind + '         return false;')
                    w.append(ind + '   }')
            if f.kind in ('int', 'offset', 'branch'):
                w.append(ind + '   if (s[%d]->imm32)' % i)
                w.append(ind + '      v = (uint64_t)(int64_t)(int32_t)(uint32_t)v;')
                if width < 64:
                    w.append(ind + '   if (!fits_signed(v, %d))' % width)
                    w.append(ind + '      return false;')
            elif width < 64:
                w.append(ind + '   if (v & ~UINT64_C(0x%x))' % mask)
                w.append(ind + '      return false;')
            w.append(ind + '   w |= (v & UINT64_C(0x%x)) << %d;' % (mask, f.lo))
            if f.name not in once:
                w.append(ind + '   used |= UINT64_C(1) << %d;' % i)
            w.append(ind + '}')
        if c.template:
            w.append(ind + 'shown = true;')

    for li, p in enumerate(chain):
        if p.cases:
            w.append('   switch (pick%d) {' % li)
            for ci, c in enumerate(p.cases):
                w.append('   case %d:' % ci)
                pack_case(p, ci, c, '      ')
                w.append('      break;')
            w.append('   }')
        pack_case(p, len(p.cases), p.default, '   ')
    once_mask = sum(1 << slots.index(n) for n in once)
    if once_mask:
        w.append('   if ((used | (have & UINT64_C(0x%x))) != have)' % once_mask)
    else:
        w.append('   if (used != have)')
    w.append('      return false;')
    w.append('   *word = w;')
    w.append('   return true;')
    return '\n'.join(head), '\n'.join(w), tables[key], len(slots)


def values_body(body):
    """A straight-line packer's body on the values themselves, by slot: the
    slots' values, their sub-formats and which are 32-bit immediates in
    arrays and a mask. For an instruction's own format, with no enclosing
    values: a parameter is not answered."""
    body = re.sub(r'isa_direct_sub\(s\[(\d+)\], (isa_list_\d+, [^,]+), enc, (isa_ds_\d+), s, have, ',
                  r'isa_values_sub(subs[\1], \2, \3, vs, have, ', body)
    body = re.sub(r's\[(\d+|i)\]->value', r'vs[\1]', body)
    body = re.sub(r's\[(\d+)\]->sub', r'subs[\1]', body)
    body = re.sub(r's\[(\d+)\]->imm32', r'((imm32 >> \1) & 1)', body)
    body = body.replace('ok = ok && isa_direct_param(outer, id, &x);', '(void)id;\n      ok = false;')
    body = body.replace('   (void)outer;\n   (void)s;\n', '   (void)vs;\n   (void)subs;\n   (void)imm32;\n')
    if re.search(r'\bs\[|\bouter\b|\benc\b', body):
        raise DescError('a packer reads what its values form has not')
    return body


def emit(d, instrs, out):
    ids = {n: i for i, n in enumerate(field_names(d))}
    forms = form_names(d)
    w = []
    w.append('/* Generated by isaspec.py from isa.desc; do not edit. */')
    w.append('#include "zelphi/qsc/isa.h"')
    w.append('')
    w.append('namespace {')
    conds = set(c.expr for b in d.bitsets for c in b.cases)
    for text, i in sorted(d.anon.items(), key=lambda kv: kv[1]):
        w.append('uint64_t isa_expr_%d(struct isa_decode_scope *scope)' % i)
        w.append('{')
        w.append('   (void)scope;')
        w.append('   return (uint64_t)(%s);' % c_expr(text, ids))
        w.append('}')
        if i in conds:
            c_fast_expr(text, ids, w, i)
    w.append('}')
    w.append('')
    enum_ids = {}
    for i, (name, vals) in enumerate(d.enums.items()):
        enum_ids[name] = i
        w.append('static const struct isa_enum_value isa_enum_%d_values[] = {' % i)
        for v, s in vals:
            w.append('   { %du, %s },' % (v, c_str(s)))
        w.append('};')
        w.append('static const struct isa_enum isa_enum_%d = { %d, isa_enum_%d_values, %s };' %
                 (i, len(vals), i, c_str(name)))
    w.append('')
    for b in d.bitsets:
        w.append('extern const struct isa_bitset isa_bitset_%d;' % b.index)
    by_name = {}
    for b in d.bitsets:
        by_name.setdefault(b.name, []).append(b)
    list_ids = {}
    for i, (name, members) in enumerate(d.lists.items()):
        list_ids[name] = i
        refs = []
        for m in members:
            refs += ['&isa_bitset_%d' % b.index for b in by_name[m]]
        w.append('static const struct isa_bitset *isa_list_%d[] = { %s, nullptr };' % (i, ', '.join(refs)))
    w.append('const struct isa_bitset *isa_instructions[] = {')
    for b in instrs:
        w.append('   &isa_bitset_%d,' % b.index)
    w.append('   nullptr,')
    w.append('};')
    w.append('')
    nfields = 0
    for b in d.bitsets:
        for ci, c in enumerate(b.all_cases()):
            pid = 0
            for fi, f in enumerate(c.fields):
                if f.params:
                    w.append('static const struct isa_field_param isa_p_%d_%d_%d[] = { %s };' % (
                        b.index, ci, fi, ', '.join('{ %s, %s, %d, %d }' % (c_str(o), c_str(i), ids[o], ids[i])
                                                   for o, i in f.params)))
                    w.append('static const struct isa_field_params isa_pm_%d_%d_%d = { %d, isa_p_%d_%d_%d };' % (
                        b.index, ci, fi, len(f.params), b.index, ci, fi))
            if c.fields:
                w.append('static const struct isa_field isa_f_%d_%d[] = {' % (b.index, ci))
                for fi, f in enumerate(c.fields):
                    nfields += 1
                    kind = KIND_C[KINDS.index(f.kind)]
                    w.append('   { %s, %s, %du, %du, %s, %s, %s, %s, UINT64_C(0x%x), %s, %s, %d },' % (
                        c_str(f.name),
                        'isa_expr_%d' % f.expr if f.expr is not None else 'nullptr',
                        f.lo, f.hi, kind,
                        c_str(f.display),
                        '&isa_enum_%d' % enum_ids[f.enum] if f.enum else 'nullptr',
                        'true' if f.call else 'false',
                        f.value,
                        'isa_list_%d' % list_ids[f.list] if f.list else 'nullptr',
                        '&isa_pm_%d_%d_%d' % (b.index, ci, fi) if f.params else 'nullptr',
                        ids[f.name]))
                w.append('};')
            w.append('static const struct isa_case isa_c_%d_%d = { %s, %s, %d, %s };' % (
                b.index, ci,
                'isa_expr_%d' % c.expr if c.expr is not None else 'nullptr',
                c_str(c.template), len(c.fields),
                'isa_f_%d_%d' % (b.index, ci) if c.fields else 'nullptr'))
        w.append('static const struct isa_case *isa_cs_%d[] = { %s };' % (
            b.index, ', '.join('&isa_c_%d_%d' % (b.index, ci) for ci in range(len(b.all_cases())))))
    # The packer's plan of each format: the cases of it and its parents,
    # level by level (each level's default last), with their stored fields
    # and asserts as constants.
    for b in d.bitsets:
        entries = []
        p = b
        while p:
            for ci, c in enumerate(p.all_cases()):
                pf = [(fi, f) for fi, f in enumerate(c.fields) if f.expr is None]
                if pf:
                    w.append('static const struct isa_pack_field isa_pf_%d_%d_%d[] = {' % (b.index, p.index, ci))
                    for fi, f in pf:
                        w.append('   %s,' % pack_field(f, ids, '&isa_f_%d_%d[%d]' % (p.index, ci, fi)))
                    w.append('};')
                entries.append('{ &isa_c_%d_%d, %s, %d, %s }' % (
                    p.index, ci, 'isa_fast_%d' % c.expr if c.expr is not None else 'nullptr', len(pf),
                    'isa_pf_%d_%d_%d' % (b.index, p.index, ci) if pf else 'nullptr'))
            p = p.parent
        w.append('static const struct isa_pack_case isa_pc_%d[] = {' % b.index)
        for e in entries:
            w.append('   %s,' % e)
        w.append('};')
    simple, plans = {}, {}
    texts = {i: text for text, i in d.anon.items()}
    for b in d.bitsets:
        plan = simple_plan(b, texts)
        if plan is None:
            continue
        fields, names = plan
        stored = [f.name for _, _, _, f in fields if f.kind != 'assert']
        simple[b.index] = (len(fields), len(names), len(stored), all(n in stored for n in names))
        plans[b.index] = fields
        if fields:
            w.append('static const struct isa_pack_field isa_sf_%d[] = {' % b.index)
            for p, ci, fi, f in fields:
                w.append('   %s,' % pack_field(f, ids, '&isa_f_%d_%d[%d]' % (p.index, ci, fi)))
            w.append('};')
        if names:
            w.append('static const uint16_t isa_sn_%d[] = { %s };' % (
                b.index, ', '.join('%d /* %s */' % (ids[n], n) for n in names)))
    # the straight-line packers, one function for each distinct body (a
    # parent's instructions mostly share one)
    bodies, direct, tables, slot_table = {}, {}, {}, {}
    for b in d.bitsets:
        plan = direct_plan(b, ids, texts, list_ids, tables)
        if plan is None:
            continue
        if plan[:2] not in bodies:
            bodies[plan[:2]] = len(bodies)
        direct[b.index] = bodies[plan[:2]]
        slot_table[b.index] = plan[2:]
    # a simple format's plan in straight-line code, for values in its
    # order: packed ahead, or as leaves
    ahead, leaves, prepack, leaf = {}, {}, {}, {}
    for b in d.bitsets:
        if b.index not in plans or not simple[b.index][3]:
            continue
        pa, pl = simple_pack_bodies(plans[b.index], ids, list_ids)
        prepack[b.index] = ahead.setdefault(pa, len(ahead))
        leaf[b.index] = leaves.setdefault(pl, len(leaves))
    w.append('namespace {')
    w.append('bool')
    w.append('fits_signed(uint64_t v, unsigned width)')
    w.append('{')
    w.append('   uint64_t m = UINT64_C(1) << (width - 1), x = v & ((UINT64_C(1) << width) - 1);')
    w.append('   return (uint64_t)((x ^ m) - m) == v;')
    w.append('}')
    w.append('bool')
    w.append('isa_listed(const struct isa_bitset *const *list, const struct isa_bitset *b)')
    w.append('{')
    w.append('   for (; *list; list++)')
    w.append('      if (*list == b)')
    w.append('         return true;')
    w.append('   return false;')
    w.append('}')
    for kind, proto in ((ahead, 'isa_ahead_%d(const struct isa_bitset *b, struct isa_encode_fields *f)'),
                         (leaves, 'isa_leaf_%d(const struct isa_bitset *b, const struct isa_leaf_value *v, uint64_t *word)')):
        for body, k in sorted(kind.items(), key=lambda kv: kv[1]):
            w += ['bool', proto % k, '{', body, '}']
    for slots, k in sorted(tables.items(), key=lambda kv: kv[1]):
        t = ['0xff'] * len(ids)
        for i, n in enumerate(slots):
            t[ids[n]] = str(i)
        w.append('const uint8_t isa_ds_%d[] = { %s };' % (k, ', '.join(t)))
    # each packer's slots found from the values, or given by a caller that
    # found them as it set the values
    for (head, body), k in sorted(bodies.items(), key=lambda kv: kv[1]):
        w.append('bool')
        w.append('isa_slots_%d(const struct isa_bitset *b, const struct isa_encode_fields *enc, uint32_t gpu_id,' % k)
        w.append('            const struct isa_direct_outer *outer, const struct isa_encode_value *const *s, uint64_t have,')
        w.append('            uint64_t *word)')
        w.append('{')
        w.append(body)
        w.append('}')
        w.append('bool')
        w.append('isa_direct_%d(const struct isa_bitset *b, const struct isa_encode_fields *enc, uint32_t gpu_id,' % k)
        w.append('             const struct isa_direct_outer *outer, uint64_t *word)')
        w.append('{')
        w.append(head)
        w.append('   return isa_slots_%d(b, enc, gpu_id, outer, %s, have, word);' % (k, 's' if 'const struct isa_encode_value *s[' in head else 'nullptr'))
        w.append('}')
        w.append('bool')
        w.append('isa_values_%d(const struct isa_bitset *b, uint32_t gpu_id, const uint64_t *vs,' % k)
        w.append('             const struct isa_encode_fields *const *subs, uint64_t have, uint64_t imm32, uint64_t *word)')
        w.append('{')
        w.append('   (void)gpu_id;')
        w.append(values_body(body))
        w.append('}')
    w.append('}')
    # the names of every field of each format and its parents, as bits
    words = (len(ids) + 63) // 64
    for b in d.bitsets:
        bits = 0
        p = b
        while p:
            for c in p.all_cases():
                for f in c.fields:
                    bits |= 1 << ids[f.name]
            p = p.parent
        w.append('static const uint64_t isa_fn_%d[] = { %s };' % (
            b.index, ', '.join('UINT64_C(0x%x)' % ((bits >> (64 * k)) & M64) for k in range(words))))
    for b in d.bitsets:
        npack = 0
        p = b
        while p:
            npack += len(p.all_cases())
            p = p.parent
        if b.index in simple:
            nf, nn, ns, cs = simple[b.index]
            sp = 'true, %d, %s, %d, %s, %d, %s' % (nf, 'isa_sf_%d' % b.index if nf else 'nullptr',
                                                 nn, 'isa_sn_%d' % b.index if nn else 'nullptr',
                                                 ns, 'true' if cs else 'false')
        else:
            sp = 'false, 0, nullptr, 0, nullptr, 0, false'
        w.append('const struct isa_bitset isa_bitset_%d = { %s, %s, %du, %du, %du, UINT64_C(0x%016x), UINT64_C(0x%016x), UINT64_C(0x%016x), %d, isa_cs_%d, %d, isa_pc_%d, %s, isa_fn_%d, %s, %s, %s, %s, %s, %s };' % (
            b.index, '&isa_bitset_%d' % b.parent.index if b.parent else 'nullptr',
            c_str(b.name), b.gen_min, b.gen_max, b.size, b.match, b.dontcare, b.mask,
            len(b.all_cases()), b.index, npack, b.index, sp, b.index,
            'isa_direct_%d' % direct[b.index] if b.index in direct else 'nullptr',
            'isa_ds_%d, %d' % slot_table[b.index] if b.index in direct else 'nullptr, 0',
            'isa_slots_%d' % direct[b.index] if b.index in direct else 'nullptr',
            'isa_values_%d' % direct[b.index] if b.index in direct else 'nullptr',
            'isa_ahead_%d' % prepack[b.index] if b.index in prepack else 'nullptr',
            'isa_leaf_%d' % leaf[b.index] if b.index in leaf else 'nullptr'))
    w.append('')
    w.append('const struct isa_bitset *const isa_all_bitsets[] = {')
    for b in d.bitsets:
        w.append('   &isa_bitset_%d,' % b.index)
    w.append('   nullptr,')
    w.append('};')
    w.append('const struct isa_bitset *const *const isa_root_lists[] = {')
    for i in range(len(d.lists)):
        w.append('   isa_list_%d,' % i)
    w.append('   nullptr,')
    w.append('};')
    w.append('const struct isa_enum *const isa_enums[] = {')
    for i in range(len(d.enums)):
        w.append('   &isa_enum_%d,' % i)
    w.append('   nullptr,')
    w.append('};')
    # the formats of each name in table order, by the name's number
    for fi, name in enumerate(forms):
        w.append('static const struct isa_bitset *const isa_form_%d[] = { %s, nullptr };' % (
            fi, ', '.join('&isa_bitset_%d' % b.index for b in by_name[name])))
    w.append('const struct isa_bitset *const *const isa_forms_by_name[] = {')
    for fi in range(len(forms)):
        w.append('   isa_form_%d,' % fi)
    w.append('   nullptr,')
    w.append('};')
    w.append('const struct isa_totals isa_description_totals = { %d, %d, %d, %d, %d };' % (
        len(d.bitsets), nfields, len(instrs), len(d.lists), len(d.enums)))
    open(out, 'w', encoding='utf-8').write('\n'.join(w) + '\n')


def emit_names(d, out):
    w = ['/* Generated by isaspec.py from isa.desc; do not edit. */',
         '#ifndef QSC_ISA_NAMES_H',
         '#define QSC_ISA_NAMES_H',
         '',
         '#include <string_view>',
         '']
    for table, names in (('isa_field_names', field_names(d)), ('isa_form_names', form_names(d))):
        w.append('inline constexpr std::string_view %s[] = {' % table)
        for n in names:
            w.append('   %s,' % c_str(n))
        w.append('};')
    levels = 0
    for b in d.bitsets:
        n, p = 0, b
        while p:
            n, p = n + 1, p.parent
        levels = max(levels, n)
    w.append('')
    w.append('/* The most levels (a format and its parents) of any format. */')
    w.append('inline constexpr unsigned isa_max_levels = %d;' % levels)
    w.append('')
    w.append('/* The place of s in a sorted table, or -1. */')
    w.append('template <unsigned N>')
    w.append('constexpr int')
    w.append('isa_name_index(const std::string_view (&table)[N], std::string_view s)')
    w.append('{')
    w.append('   unsigned lo = 0, hi = N;')
    w.append('   while (lo < hi) {')
    w.append('      unsigned mid = (lo + hi) / 2;')
    w.append('      if (table[mid] < s)')
    w.append('         lo = mid + 1;')
    w.append('      else')
    w.append('         hi = mid;')
    w.append('   }')
    w.append('   return lo < N && table[lo] == s ? (int)lo : -1;')
    w.append('}')
    w.append('')
    w.append('#endif')
    open(out, 'w', encoding='utf-8').write('\n'.join(w) + '\n')


def totals(d, instrs):
    nfields = sum(len(c.fields) for b in d.bitsets for c in b.all_cases())
    return (len(d.bitsets), nfields, len(instrs), len(d.lists), len(d.enums))


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        d = parse(argv[1])
        instrs = resolve(d)
    except DescError as e:
        sys.stderr.write('%s: %s\n' % (argv[1], e))
        return 1
    got = totals(d, instrs)
    if '--check-totals' in argv:
        want = tuple(int(x) for x in argv[argv.index('--check-totals') + 1].split(','))
        if got != want:
            names = ('bitsets', 'fields', 'instructions', 'further root lists', 'enumerations')
            for n, g, w in zip(names, got, want):
                if g != w:
                    sys.stderr.write('%s: %d %s, expected %d\n' % (argv[1], g, n, w))
            return 1
    if '--totals' in argv:
        print('bitsets %d fields %d instructions %d lists %d enums %d' % got)
        return 0
    emit(d, instrs, argv[2])
    if '--names' in argv:
        emit_names(d, argv[argv.index('--names') + 1])
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
