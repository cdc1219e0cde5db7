#!/usr/bin/env python3
"""Generates the per-generation performance-counter tables and the A7XX
derived counters from their description files, and checks the totals."""
import sys


def fail(path, lineno, msg):
    sys.exit('%s:%d: %s' % (path, lineno, msg))


def read_groups(path):
    gens = []  # [name, groups, countables, [group dicts]]
    cur = None
    for lineno, raw in enumerate(open(path), 1):
        line = raw.strip()
        if not line or line.startswith('#'):
            continue
        words = line.split()
        if words[0] == 'gen':
            gens.append({'name': words[1], 'ngroups': int(words[2]), 'ncountables': int(words[3]),
                         'groups': [], 'line': lineno})
            cur = None
        elif words[0] == 'group':
            if len(words) != 9:
                fail(path, lineno, 'group wants 8 fields')
            reg = lambda w: 0 if w == '-' else int(w, 0)
            cur = {'name': words[1], 'pipe': int(words[2]), 'counters': int(words[3]),
                   'S': reg(words[4]), 'S2': reg(words[5]), 'S3': reg(words[6]), 'L': reg(words[7]),
                   'count': int(words[8]), 'prefix': None, 'base': None, 'names': [], 'line': lineno}
            gens[-1]['groups'].append(cur)
        elif words[0] == '=':
            cur['base'] = words[1]
        elif words[0] == 'prefix':
            cur['prefix'] = words[1]
        else:
            if cur is None or cur['prefix'] is None or len(words) != 1:
                fail(path, lineno, 'countable outside a group')
            cur['names'].append(cur['prefix'] + words[0])
    for gen in gens:
        by_name = {g['name']: g for g in gen['groups']}
        total = 0
        for g in gen['groups']:
            if g['base']:
                if not g['name'].startswith('BV_') or g['name'][3:] != g['base'] or g['base'] not in by_name:
                    fail(path, g['line'], 'a BV_ group names the list of the group after its prefix')
                if g['pipe'] != 2 and g['name'] != 'BV_CP':
                    fail(path, g['line'], 'BV_ groups run on pipe 2')
                g['names'] = by_name[g['base']]['names']
            if len(g['names']) != g['count']:
                fail(path, g['line'], '%s lists %d countables, declares %d' % (g['name'], len(g['names']), g['count']))
            if len(set(g['names'])) != len(g['names']):
                fail(path, g['line'], '%s repeats a countable' % g['name'])
            if g['counters'] > 32:
                fail(path, g['line'], 'a group has at most 32 counters')
            total += g['count']
        if len(gen['groups']) != gen['ngroups'] or total != gen['ncountables']:
            fail(path, gen['line'], '%s: %d groups and %d countables, declared %d and %d' %
                 (gen['name'], len(gen['groups']), total, gen['ngroups'], gen['ncountables']))
    return gens


def read_derived(path, a7xx):
    groups = {g['name']: g for g in a7xx['groups']}
    rows, counters = [], []
    for lineno, raw in enumerate(open(path), 1):
        line = raw.rstrip('\n')
        if not line.strip() or line.startswith('#'):
            continue
        kind, rest = line.split(' ', 1)
        if kind == 'map':
            g, c = rest.split()
            if g not in groups or c not in groups[g]['names']:
                fail(path, lineno, 'no countable %s in group %s' % (c, g))
            rows.append((g, c))
        elif kind == 'counter':
            f = [x.strip() for x in rest.split('|')]
            if len(f) != 7:
                fail(path, lineno, 'counter wants 7 fields')
            name, cat, typ, cs, num, den, desc = f
            idx = []
            for ref in cs.split(','):
                key = tuple(ref.split())
                if key not in rows:
                    fail(path, lineno, '%s is not in the countable map' % ref.strip())
                idx.append(rows.index(key))
            if len(idx) > 8:
                fail(path, lineno, 'at most 8 countables')
            typ = int(typ)
            if (typ == 0) != (den == '') or typ not in (0, 3, 4):
                fail(path, lineno, 'type 0 has no denominator, types 3 and 4 have one')
            counters.append({'name': name, 'cat': cat, 'type': typ, 'idx': idx, 'num': num,
                             'dens': [d.strip() for d in den.split(';')] if den else [], 'desc': desc,
                             'line': lineno})
        else:
            fail(path, lineno, 'unknown line')
    if len(set(rows)) != len(rows) or len(rows) > 128:
        fail(path, 1, 'the countable map holds distinct rows, at most 128')
    return rows, counters


def ident(name):
    out = ''.join(c.lower() if c.isalnum() else '_' for c in name)
    while '__' in out:
        out = out.replace('__', '_')
    return out.strip('_') or 'x'


def cstr(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def main():
    groups_txt, derived_txt, out = sys.argv[1:4]
    gens = read_groups(groups_txt)
    a7xx = next(g for g in gens if g['name'] == 'A7XX')
    rows, counters = read_derived(derived_txt, a7xx)
    o = ['// Generated by gen_zp_perfcntr.py; do not edit.',
         '#include "zelphi/common/zp_perfcntr.h"', '', '#include <cstdint>', '', 'namespace {', '']
    for gen in gens:
        g6 = gen['name'].lower()
        for g in gen['groups']:
            if g['base']:
                continue
            o.append('const zp_perfcntr_countable %s_%s_countables[] = {' % (g6, g['name'].lower()))
            o += ['    {%s, %d, {}},' % (cstr(n), i) for i, n in enumerate(g['names'])]
            o.append('};')
        for g in gen['groups']:
            o.append('const zp_perfcntr_counter %s_%s_counters[] = {' % (g6, g['name'].lower()))
            for k in range(g['counters']):
                sel = lambda b: b + k if b else 0
                o.append('    {0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0, 0},' %
                         (sel(g['S']), sel(g['S2']), sel(g['S3']), g['L'] + 2 * k, g['L'] + 2 * k + 1))
            o.append('};')
        o.append('')
    o += ['} // namespace', '']
    for gen in gens:
        g6 = gen['name'].lower()
        o.append('extern const zp_perfcntr_group %s_perfcntr_groups[%d] = {' % (g6, len(gen['groups'])))
        for g in gen['groups']:
            list_name = (g['base'] or g['name']).lower()
            o.append('    {%s, %d, %d, %s_%s_counters, %d, %s_%s_countables},' %
                     (cstr(g['name']), g['pipe'], g['counters'], g6, g['name'].lower(), g['count'], g6, list_name))
        o.append('};')
        o.append('extern const uint32_t %s_perfcntr_group_count = %d;' % (g6, len(gen['groups'])))
    o += ['', 'extern const zp_derived_counter_countable a7xx_derived_counter_perfcntrs[%d] = {' % len(rows)]
    o += ['    {%s, %s},' % (cstr(g), cstr(c)) for g, c in rows]
    o += ['};', 'extern const uint32_t a7xx_derived_counter_perfcntr_count = %d;' % len(rows), '']
    seen = set()
    for c in counters:
        base = ident(c['name'])
        if base in seen:
            fail(derived_txt, c['line'], 'two counters give the name %s' % base)
        seen.add(base)
        c['id'] = base
        n = len(c['idx'])
        o.append('uint64_t a7xx_derived_counter_%s_derive(const zp_derivation_context *ctx, const uint64_t *v) {' % base)
        o.append('  [[maybe_unused]] const uint64_t K1 = ctx->k1, K2 = ctx->k2;')
        o += ['  [[maybe_unused]] const uint64_t v%d = v[%d];' % (i, i) for i in range(n)]
        if c['type'] == 0:
            o.append('  return %s;' % c['num'])
        else:
            ft = 'double' if c['type'] == 3 else 'float'
            o += ['  const uint64_t d%d = %s;' % (i, d) for i, d in enumerate(c['dens'])]
            o.append('  if (%s) return 0;' % ' || '.join('d%d == 0' % i for i in range(len(c['dens']))))
            expr = '%s(%s)' % (ft, c['num'])
            for i in range(len(c['dens'])):
                expr = '%s / %s(d%d)' % (expr, ft, i)
            if c['type'] == 3:
                o.append('  return zp_derived_bits(%s);' % expr)
            else:
                o.append('  return zp_derived_bits(%s * 100.0f);' % expr)
        o.append('}')
        o.append('extern const zp_derived_counter a7xx_derived_counter_%s = {%s, %s, %s, %d, %d, {%s}, a7xx_derived_counter_%s_derive};'
                 % (base, cstr(c['name']), cstr(c['desc']), cstr(c['cat']), c['type'], n,
                    ', '.join(str(i) for i in c['idx']), base))
    o += ['', 'extern const zp_derived_counter *const a7xx_derived_counters[%d] = {' % len(counters)]
    o += ['    &a7xx_derived_counter_%s,' % c['id'] for c in counters]
    o += ['};', 'extern const uint32_t a7xx_derived_counter_count = %d;' % len(counters), '']
    open(out, 'w').write('\n'.join(o))


if __name__ == '__main__':
    main()
