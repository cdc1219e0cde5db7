#!/usr/bin/env python3
"""Builds the assembler's scanner automaton and LALR(1) parse tables.

Input: the grammar file (token patterns, then one production per line with
its C++ action). Output: one C++ file with the character classes, the DFA, the
parse tables and the action function. A grammar with conflicts is refused.

Grammar file:
  %token NAME /regex/      pattern token (earlier lines win ties)
  %skip /regex/            separator; %line /regex/ counts a line
  %%
  lhs = sym sym ... { C++ }   sym: NAME, nonterminal or "keyword"
Quoted symbols are keyword tokens; they rank after the pattern tokens listed
before %keywords and before those listed after it.
"""
import re
import sys


# ------------------------------------------------------------------ regex
class Nfa:
    def __init__(self):
        self.trans = []  # state -> list of (charset or None, target)

    def new(self):
        self.trans.append([])
        return len(self.trans) - 1


def parse_regex(nfa, text):
    pos = [0]

    def peek():
        return text[pos[0]] if pos[0] < len(text) else None

    def take():
        c = text[pos[0]]
        pos[0] += 1
        return c

    def atom():
        c = take()
        if c == '(':
            s, e = alt()
            assert take() == ')', text
            return s, e
        if c == '[':
            chars = set()
            neg = False
            if peek() == '^':
                take()
                neg = True
            while peek() != ']':
                a = take()
                if a == '\\':
                    a = take()
                    a = {'n': '\n', 't': '\t', 'r': '\r'}.get(a, a)
                if peek() == '-' and text[pos[0] + 1] != ']':
                    take()
                    b = take()
                    chars.update(range(ord(a), ord(b) + 1))
                else:
                    chars.add(ord(a))
            take()
            if neg:
                chars = set(range(256)) - chars
            cs = frozenset(chars)
        else:
            if c == '\\':
                c = take()
                c = {'n': '\n', 't': '\t', 'r': '\r'}.get(c, c)
            cs = frozenset([ord(c)])
        s, e = nfa.new(), nfa.new()
        nfa.trans[s].append((cs, e))
        return s, e

    def piece():
        s, e = atom()
        while peek() in ('*', '+', '?'):
            op = take()
            ns, ne = nfa.new(), nfa.new()
            nfa.trans[ns].append((None, s))
            nfa.trans[e].append((None, ne))
            if op in '*?':
                nfa.trans[ns].append((None, ne))
            if op in '*+':
                nfa.trans[e].append((None, s))
            s, e = ns, ne
        return s, e

    def seq():
        s = e = nfa.new()
        while peek() is not None and peek() not in '|)':
            a, b = piece()
            nfa.trans[e].append((None, a))
            e = b
        return s, e

    def alt():
        s, e = seq()
        while peek() == '|':
            take()
            a, b = seq()
            ns, ne = nfa.new(), nfa.new()
            nfa.trans[ns] += [(None, s), (None, a)]
            nfa.trans[e].append((None, ne))
            nfa.trans[b].append((None, ne))
            s, e = ns, ne
        return s, e

    s, e = alt()
    assert pos[0] == len(text), text
    return s, e


def build_dfa(rules):
    """rules: list of (regex, token index) by priority. Returns (classes,
    table, accept) with state 0 the start and -1 no transition."""
    nfa = Nfa()
    start = nfa.new()
    accept_of = {}
    for prio, (rx, tok) in enumerate(rules):
        s, e = parse_regex(nfa, rx)
        nfa.trans[start].append((None, s))
        accept_of[e] = (prio, tok)

    def closure(states):
        out, work = set(states), list(states)
        while work:
            st = work.pop()
            for cs, t in nfa.trans[st]:
                if cs is None and t not in out:
                    out.add(t)
                    work.append(t)
        return frozenset(out)

    d0 = closure([start])
    index, order, table, accept = {d0: 0}, [d0], [], []
    i = 0
    while i < len(order):
        cur = order[i]
        i += 1
        row = [-1] * 256
        moves = {}
        for st in cur:
            for cs, t in nfa.trans[st]:
                if cs is not None:
                    for ch in cs:
                        moves.setdefault(ch, set()).add(t)
        for ch, targets in moves.items():
            tgt = closure(targets)
            if tgt not in index:
                index[tgt] = len(order)
                order.append(tgt)
            row[ch] = index[tgt]
        table.append(row)
        best = min((accept_of[s] for s in cur if s in accept_of), default=None)
        accept.append(best[1] if best else -1)
    # character classes: columns that agree everywhere
    cols = {}
    classes = []
    for ch in range(256):
        key = tuple(row[ch] for row in table)
        if key not in cols:
            cols[key] = len(cols)
        classes.append(cols[key])
    ctab = [[0] * len(cols) for _ in table]
    for key, c in cols.items():
        for s, v in enumerate(key):
            ctab[s][c] = v
    return classes, ctab, accept


# ---------------------------------------------------------------- grammar
def load(path):
    patterns = []  # (name, regex, kind) kind: token / skip / line
    keywords = []
    prods = []  # (lhs, [syms], action, lineno)
    late = []
    in_rules = False
    after_kw = False
    for lineno, line in enumerate(open(path, encoding='utf-8'), 1):
        s = line.rstrip('\n')
        if not s.strip() or s.lstrip().startswith('#'):
            continue
        if s.strip() == '%%':
            in_rules = True
            continue
        if not in_rules:
            if s.strip() == '%keywords':
                after_kw = True
                continue
            m = re.match(r'%(token|skip|line)\s+(?:(\w+)\s+)?/(.*)/\s*$', s)
            assert m, f'{path}:{lineno}: bad declaration'
            (late if after_kw else patterns).append((m.group(2), m.group(3), m.group(1)))
            continue
        m = re.match(r'\s*(\w+)\s*=\s*(.*)$', s)
        assert m, f'{path}:{lineno}: bad production'
        lhs, rest = m.group(1), m.group(2)
        action = ''
        b = rest.find('{')
        if b >= 0:
            action = rest[b + 1:rest.rindex('}')].strip()
            rest = rest[:b]
        syms = re.findall(r'"(?:[^"\\]|\\.)*"|\S+', rest)
        for sym in syms:
            if sym.startswith('"') and sym not in keywords:
                keywords.append(sym)
        prods.append((lhs, syms, action, lineno))
    return patterns, keywords, late, prods


def main():
    src, out = sys.argv[1], sys.argv[2]
    patterns, keywords, late, prods = load(src)
    terms = ['$end']
    names = ['end of file']
    scan_rules = []  # (regex, code)  code: >=0 token, -2 skip, -3 line
    for name, rx, kind in patterns:
        if kind == 'token':
            scan_rules.append((rx, len(terms)))
            terms.append(name)
            names.append(name)
        else:
            scan_rules.append((rx, -2 if kind == 'skip' else -3))
    for kw in keywords:
        text = kw[1:-1].replace('\\"', '"')
        scan_rules.append((''.join('\\' + c if not c.isalnum() else c for c in text), len(terms)))
        terms.append(kw)
        names.append(text)
    for name, rx, kind in late:
        scan_rules.append((rx, len(terms)))
        terms.append(name)
        names.append(name)
    tindex = {t: i for i, t in enumerate(terms)}
    nonterms = []
    for lhs, _, _, _ in prods:
        if lhs not in nonterms:
            nonterms.append(lhs)
    ntindex = {n: i for i, n in enumerate(nonterms)}
    NT = len(terms)
    sym_id = lambda s: tindex[s] if s in tindex else NT + ntindex[s]
    for lhs, syms, _, lineno in prods:
        for s in syms:
            if s not in tindex and s not in ntindex:
                sys.exit(f'{src}:{lineno}: unknown symbol {s}')
    # augmented start
    P = [(NT + len(nonterms), [NT + ntindex[nonterms[0]]], '', 0)]
    for lhs, syms, action, lineno in prods:
        P.append((NT + ntindex[lhs], [sym_id(s) for s in syms], action, lineno))
    nsyms = NT + len(nonterms) + 1
    by_lhs = {}
    for pi, p in enumerate(P):
        by_lhs.setdefault(p[0], []).append(pi)

    # FIRST and nullable
    nullable = set()
    first = {s: set() for s in range(NT, nsyms)}
    changed = True
    while changed:
        changed = False
        for lhs, rhs, _, _ in P:
            before = (lhs in nullable, len(first[lhs]))
            allnull = True
            for s in rhs:
                if s < NT:
                    first[lhs].add(s)
                    allnull = False
                    break
                first[lhs] |= first[s]
                if s not in nullable:
                    allnull = False
                    break
            if allnull:
                nullable.add(lhs)
            if (lhs in nullable, len(first[lhs])) != before:
                changed = True

    def first_seq(seq, la):
        out = set()
        for s in seq:
            if s < NT:
                out.add(s)
                return out
            out |= first[s]
            if s not in nullable:
                return out
        out |= la
        return out

    # LR(0) automaton on kernels
    def closure0(items):
        out, work = set(items), list(items)
        while work:
            p, d = work.pop()
            rhs = P[p][1]
            if d < len(rhs) and rhs[d] >= NT:
                for q in by_lhs[rhs[d]]:
                    if (q, 0) not in out:
                        out.add((q, 0))
                        work.append((q, 0))
        return out

    k0 = frozenset([(0, 0)])
    states, sindex, gotos = [k0], {k0: 0}, []
    i = 0
    while i < len(states):
        cl = closure0(states[i])
        i += 1
        moves = {}
        for p, d in cl:
            rhs = P[p][1]
            if d < len(rhs):
                moves.setdefault(rhs[d], set()).add((p, d + 1))
        g = {}
        for s, kern in sorted(moves.items()):
            kern = frozenset(kern)
            if kern not in sindex:
                sindex[kern] = len(states)
                states.append(kern)
            g[s] = sindex[kern]
        gotos.append(g)

    # LALR lookaheads by propagation to a fixpoint
    def lr1_closure(si):
        """The state's items with lookaheads from its kernel's current sets."""
        items = {it: set(la[si][it]) for it in states[si]}
        work = list(items)
        while work:
            p, d = work.pop()
            rhs = P[p][1]
            if d < len(rhs) and rhs[d] >= NT:
                f = first_seq(rhs[d + 1:], items[(p, d)])
                for q in by_lhs[rhs[d]]:
                    cur = items.setdefault((q, 0), set())
                    if not f <= cur:
                        cur |= f
                        work.append((q, 0))
        return items

    la = [{it: set() for it in k} for k in states]
    la[0][(0, 0)].add(0)
    changed = True
    while changed:
        changed = False
        for si, kern in enumerate(states):
            items = lr1_closure(si)
            for (p, d), l in items.items():
                rhs = P[p][1]
                if d < len(rhs):
                    tgt = gotos[si][rhs[d]]
                    dst = la[tgt][(p, d + 1)]
                    if not l <= dst:
                        dst |= l
                        changed = True
            for it in kern:
                if not items[it] <= la[si][it]:
                    la[si][it] |= items[it]
                    changed = True
        # closures recomputed each round from kernels

    # actions: shift s -> s+1, reduce p -> -(p+1), accept -> -(1), error 0
    actions = []
    conflicts = []
    for si, kern in enumerate(states):
        items = lr1_closure(si)
        row = {}
        for s, t in gotos[si].items():
            if s < NT:
                row[s] = t + 1
        for (p, d), l in items.items():
            if d == len(P[p][1]):
                for t in l:
                    act = -(p + 1)
                    if t in row and row[t] != act:
                        conflicts.append((si, names[t], row[t], act, P[p][3]))
                    row[t] = act
        actions.append(row)
    if conflicts:
        for c in conflicts[:40]:
            print('conflict in state %d on %s: %d vs %d (line %d)' % c, file=sys.stderr)
        sys.exit(f'{len(conflicts)} conflicts')

    classes, dfa, accept = build_dfa(scan_rules)

    w = []
    w.append('/* Generated by qsc_asm_gen.py from qsc_asm.y: do not edit. */')
    w.append('#include "zelphi/qsc/qsc_asm_impl.h"\n')
    w.append('const unsigned char qsc_asm_char_class[256] = {%s};' % ','.join(map(str, classes)))
    w.append('const unsigned qsc_asm_num_classes = %d;' % len(dfa[0]))
    w.append('const short qsc_asm_dfa[][%d] = {%s};' % (len(dfa[0]), ','.join('{' + ','.join(map(str, r)) + '}' for r in dfa)))
    w.append('const short qsc_asm_dfa_accept[] = {%s};' % ','.join(map(str, accept)))
    w.append('const unsigned qsc_asm_num_terms = %d;' % NT)
    w.append('const char *const qsc_asm_term_names[] = {%s};' % ','.join('"%s"' % n.replace('\\', '\\\\').replace('"', '\\"') for n in names))
    offs, flat = [], []
    for row in actions:
        offs.append(len(flat) // 2)
        for t in sorted(row):
            flat += [t, row[t]]
    offs.append(len(flat) // 2)
    w.append('const unsigned qsc_asm_action_index[] = {%s};' % ','.join(map(str, offs)))
    w.append('const short qsc_asm_actions[][2] = {%s};' % ','.join('{%d,%d}' % (flat[k], flat[k + 1]) for k in range(0, len(flat), 2)))
    goffs, gflat = [], []
    for nt in range(NT, nsyms):
        goffs.append(len(gflat) // 2)
        for si, g in enumerate(gotos):
            if nt in g:
                gflat += [si, g[nt]]
    goffs.append(len(gflat) // 2)
    w.append('const unsigned qsc_asm_goto_index[] = {%s};' % ','.join(map(str, goffs)))
    w.append('const unsigned short qsc_asm_gotos[][2] = {%s};' % ','.join('{%d,%d}' % (gflat[k], gflat[k + 1]) for k in range(0, len(gflat), 2)))
    w.append('const unsigned short qsc_asm_rule_lhs[] = {%s};' % ','.join(str(p[0] - NT) for p in P))
    w.append('const unsigned char qsc_asm_rule_len[] = {%s};' % ','.join(str(len(p[1])) for p in P))
    w.append('const unsigned qsc_asm_num_rules = %d;\n' % len(P))
    w.append('void qsc_asm_reduce(struct qsc_asm_state *st, unsigned rule, struct qsc_asm_val *yyv, struct qsc_asm_val *yylhs)')
    w.append('{')
    w.append('   (void)st; (void)yyv; (void)yylhs;')
    w.append('   switch (rule) {')
    for pi, (lhs, rhs, action, lineno) in enumerate(P):
        if not action:
            continue
        code = re.sub(r'\$\$', '(*yylhs)', action)
        code = re.sub(r'\$(\d+)', lambda m: 'yyv[%d]' % (int(m.group(1)) - 1), code)
        w.append('   case %d: { %s } break;' % (pi, code))
    w.append('   default: break;')
    w.append('   }')
    w.append('}')
    with open(out, 'w', encoding='utf-8') as f:
        f.write('\n'.join(w) + '\n')
    for n, t in enumerate(terms):
        if re.fullmatch(r'T_\w+', t):
            pass
    # token ids the scanner code needs
    hdr = out.replace('.cpp', '.h')
    with open(hdr, 'w', encoding='utf-8') as f:
        f.write('/* Generated by qsc_asm_gen.py: token numbers. */\n#pragma once\n')
        f.write('#define QSC_ASM_DFA_COLUMNS %d\n' % len(dfa[0]))
        for n, t in enumerate(terms):
            if re.fullmatch(r'T_\w+', t):
                f.write('#define QSC_ASM_%s %d\n' % (t, n))
    print(f'{len(states)} states, {NT} terminals, {len(P)} rules, {len(dfa)} scanner states')


if __name__ == '__main__':
    main()
