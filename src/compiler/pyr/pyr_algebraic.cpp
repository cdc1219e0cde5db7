#include "compiler/pyr/pyr_algebraic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "compiler/pyr/pyr_constant_eval.h"
#include "util/hash_table.h"
#include "util/u_dynarray.h"

const uint8_t identity_swizzle[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

struct family {
  uint16_t search_op;
  pyr_op members[4]; // by size 8, 16, 32, 64; pyr_num_opcodes when absent
};

constexpr pyr_op NONE = pyr_op(pyr_num_opcodes);

constexpr family families[] = {
    {pyr_search_op_i2f, {NONE, pyr_op_i2f16, pyr_op_i2f32, pyr_op_i2f64}},
    {pyr_search_op_u2f, {NONE, pyr_op_u2f16, pyr_op_u2f32, pyr_op_u2f64}},
    {pyr_search_op_f2f, {NONE, pyr_op_f2f16, pyr_op_f2f32, pyr_op_f2f64}},
    {pyr_search_op_f2u, {pyr_op_f2u8, pyr_op_f2u16, pyr_op_f2u32, pyr_op_f2u64}},
    {pyr_search_op_f2i, {pyr_op_f2i8, pyr_op_f2i16, pyr_op_f2i32, pyr_op_f2i64}},
    {pyr_search_op_u2u, {pyr_op_u2u8, pyr_op_u2u16, pyr_op_u2u32, pyr_op_u2u64}},
    {pyr_search_op_i2i, {pyr_op_i2i8, pyr_op_i2i16, pyr_op_i2i32, pyr_op_i2i64}},
    {pyr_search_op_b2f, {NONE, pyr_op_b2f16, pyr_op_b2f32, pyr_op_b2f64}},
    {pyr_search_op_b2i, {pyr_op_b2i8, pyr_op_b2i16, pyr_op_b2i32, pyr_op_b2i64}},
};

const family &family_of(uint16_t search_op) { return families[search_op - pyr_search_op_i2f]; }

// The member built for a bit size: three-member families take 32 bits for
// every size other than 16 and 64.
pyr_op family_member(uint16_t search_op, unsigned bit_size)
{
  const family &f = family_of(search_op);
  const bool three = f.members[0] == NONE;
  switch (bit_size) {
  case 8: return three ? f.members[2] : f.members[0];
  case 16: return f.members[1];
  case 32: return f.members[2];
  case 64: return f.members[3];
  default: return three ? f.members[2] : NONE;
  }
}

constexpr uint16_t search_op_by_families(pyr_op op)
{
  for (const family &f : families)
    for (pyr_op m : f.members)
      if (m == op)
        return f.search_op;
  return op;
}

// Every instruction's automaton state asks this: a table built at compile
// time, read in line.
constexpr std::array<uint16_t, pyr_num_opcodes> search_ops = [] {
  std::array<uint16_t, pyr_num_opcodes> t{};
  for (unsigned i = 0; i < pyr_num_opcodes; i++)
    t[i] = search_op_by_families(pyr_op(i));
  return t;
}();

inline uint16_t search_op_of(pyr_op op)
{
  return unsigned(op) < pyr_num_opcodes ? search_ops[op] : search_op_by_families(op);
}

bool op_matches(uint16_t search_op, pyr_op op)
{
  if (search_op < pyr_search_op_i2f)
    return search_op == op;
  return search_op_of(op) == search_op;
}

uint16_t *states_of(pyr_match_state *st) { return (uint16_t *)st->states->data; }

// Covers every value index; false when the array cannot grow.
bool cover_states(util_dynarray *states, pyr_function_impl *impl)
{
  const size_t have = util_dynarray_num_elements(states, uint16_t);
  if (have >= impl->ssa_alloc)
    return true;
  uint16_t *p = util_dynarray_grow(states, uint16_t, impl->ssa_alloc - have);
  if (!p)
    return false;
  memset(p, 0, (impl->ssa_alloc - have) * sizeof(uint16_t));
  return true;
}

// Recomputes and stores the automaton state of instr's value (only
// constants and ALU instructions have one); returns whether it changed.
// op_states is by opcode and holds the input count: one load finds all.
[[gnu::always_inline]] inline bool update_state(pyr_instr *instr, uint16_t *states, const pyr_pass_op_entry *op_states)
{
  uint16_t s;
  const pyr_def *def;
  if (instr->type == pyr_instr_type_load_const) {
    s = 1;
    def = &pyr_instr_as_load_const(instr)->def;
  } else if (instr->type == pyr_instr_type_alu) {
    const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    const pyr_pass_op_entry &e = op_states[alu->op];
    if (e.num_filtered_states == 0)
      return false;
    unsigned index = 0;
    if (const uint16_t *f = e.filter) {
      // Most opcodes read one or two sources: those without the loop.
      const unsigned m = e.num_filtered_states;
      auto in = [&](unsigned i) -> unsigned { return f[states[alu->src[i].src.def->index]]; };
      switch (e.num_inputs) {
      case 0: break;
      case 1: index = in(0); break;
      case 2: index = in(0) * m + in(1); break;
      default:
        for (unsigned i = 0; i < e.num_inputs; i++)
          index = index * m + in(i);
        break;
      }
    }
    s = e.table[index];
    def = &alu->def;
  } else {
    return false;
  }
  if (states[def->index] == s)
    return false;
  states[def->index] = s;
  return true;
}

bool constant_matches(const pyr_search_constant &c, const pyr_load_const_instr *lc, unsigned b, unsigned n,
                      const uint8_t *swizzle)
{
  if (c.type == pyr_type_float) {
    if (b < 16)
      return false;
    for (unsigned i = 0; i < n; i++) {
      const double v = pyr_const_value_as_float(lc->value[swizzle[i]], b);
      // NaN compares unequal; the signs of zeros must agree.
      if (v != c.data.d || std::signbit(v) != std::signbit(c.data.d))
        return false;
    }
    return true;
  }
  const uint64_t mask = b >= 64 ? ~uint64_t(0) : (uint64_t(1) << b) - 1;
  for (unsigned i = 0; i < n; i++)
    if ((pyr_const_value_as_uint(lc->value[swizzle[i]], b) & mask) != (c.data.u & mask))
      return false;
  return true;
}

bool match_value(const pyr_algebraic_table *table, const pyr_search_value *value, pyr_alu_instr *instr,
                 unsigned src, unsigned num_components, const uint8_t *swizzle, pyr_match_state *state)
{
  uint8_t new_swizzle[16] = {};
  const unsigned n = pyr_op_infos[instr->op].input_sizes[src] ? pyr_op_infos[instr->op].input_sizes[src]
                                                             : num_components;
  const uint8_t *base = pyr_op_infos[instr->op].input_sizes[src] ? identity_swizzle : swizzle;
  for (unsigned k = 0; k < n; k++)
    new_swizzle[k] = instr->src[src].swizzle[base[k]];

  pyr_def *def = instr->src[src].src.def;
  if (value->expr.bit_size > 0 && def->bit_size != value->expr.bit_size)
    return false;
  pyr_instr *parent = pyr_def_instr(def);

  switch (value->expr.kind) {
  case pyr_search_value_expression:
    if (parent->type != pyr_instr_type_alu)
      return false;
    return match_expression(table, &value->expr, pyr_instr_as_alu(parent), n, new_swizzle, state);

  case pyr_search_value_variable: {
    const pyr_search_variable &var = value->var;
    const unsigned k = var.variable & 0x7F;
    if ((var.variable & 0x80) && parent->type != pyr_instr_type_load_const)
      return false;
    if (var.cond >= 0 && !table->variable_cond[var.cond](state->analysis, instr, src, n, new_swizzle))
      return false;
    if (state->variables_seen & (1u << k)) {
      if (state->variables[k].src.def != def)
        return false;
      return memcmp(state->variables[k].swizzle, new_swizzle, n) == 0;
    }
    state->variables[k].src = instr->src[src].src;
    memcpy(state->variables[k].swizzle, new_swizzle, 16);  // zero past n already
    state->variables_seen |= 1u << k;
    return true;
  }

  case pyr_search_value_constant:
    if (parent->type != pyr_instr_type_load_const)
      return false;
    return constant_matches(value->cnst, pyr_instr_as_load_const(parent), def->bit_size, n, new_swizzle);
  }
  return false;
}

// Which sources of a commutative pattern node may swap: the matcher flips
// only the first eight such nodes.
bool flips(const pyr_search_expression *e) { return e->comm_expr_idx >= 0 && e->comm_expr_idx < 8; }

// A value a variable may be bound to: a source read through a swizzle,
// itself read through `base` (identity when null), over n components.
struct candidate {
  const pyr_def *def;
  const uint8_t *swizzle;
  const uint8_t *base;
  unsigned n;
};

bool same_binding(const candidate &x, const candidate &y)
{
  if (x.def != y.def)
    return false;
  // The match compares the swizzles over the later one's components, the
  // earlier padded with zeros: only equal counts are compared here.
  if (x.n != y.n)
    return true;
  for (unsigned k = 0; k < x.n; k++)
    if (x.swizzle[x.base ? x.base[k] : k] != y.swizzle[y.base ? y.base[k] : k])
      return false;
  return true;
}

// The values the variable at `place` may stand for with the root's sources
// in order o: one for a root source, one per order of the source's own.
[[gnu::always_inline]] inline unsigned candidates(const pyr_algebraic_table *table,
                                                  const pyr_search_expression *root, const pyr_alu_instr *alu,
                                                  unsigned o, uint8_t place, candidate *out)
{
  const unsigned j = place >> 4, i = place & 15;
  const unsigned s = j < 2 ? j ^ o : j;
  const unsigned fixed = pyr_op_infos[alu->op].input_sizes[s];
  // The root is read through the identity swizzle.
  const unsigned c = fixed ? fixed : alu->def.num_components;
  if (i == 15) {
    out[0] = {alu->src[s].src.def, alu->src[s].swizzle, nullptr, c};
    return 1;
  }
  const pyr_alu_instr *child = pyr_instr_as_alu(pyr_def_instr(alu->src[s].src.def));
  const unsigned count = flips(&table->values[root->srcs[j]].expr) && i < 2 ? 2 : 1;
  for (unsigned k = 0; k < count; k++) {
    const unsigned src = i ^ k;
    const unsigned cf = pyr_op_infos[child->op].input_sizes[src];
    out[k] = {child->src[src].src.def, child->src[src].swizzle, cf ? nullptr : alu->src[s].swizzle, cf ? cf : c};
  }
  return count;
}

// The values alone of candidates(): most pairs of places fail on them, and
// only a pair that shares a value needs the swizzles and sizes.
[[gnu::always_inline]] inline unsigned candidate_defs(const pyr_algebraic_table *table,
                                                      const pyr_search_expression *root, const pyr_alu_instr *alu,
                                                      unsigned o, uint8_t place, const pyr_def **out)
{
  const unsigned j = place >> 4, i = place & 15;
  const pyr_def *d = alu->src[j < 2 ? j ^ o : j].src.def;
  if (i == 15) {
    out[0] = d;
    return 1;
  }
  const pyr_alu_instr *child = pyr_instr_as_alu(pyr_def_instr(d));
  out[0] = child->src[i].src.def;
  if (!(flips(&table->values[root->srcs[j]].expr) && i < 2))
    return 1;
  out[1] = child->src[i ^ 1].src.def;
  return 2;
}

// Whether the two places of a pair may hold one value, by their values alone.
[[gnu::always_inline]] inline bool places_share(const pyr_algebraic_table *table, const pyr_search_expression *root,
                                                const pyr_alu_instr *alu, unsigned o, uint8_t x, uint8_t y)
{
  const pyr_def *xd[2], *yd[2];
  const unsigned ndx = candidate_defs(table, root, alu, o, x, xd);
  const unsigned ndy = candidate_defs(table, root, alu, o, y, yd);
  bool shares = false;
  for (unsigned a = 0; a < ndx; a++)
    for (unsigned b = 0; b < ndy; b++)
      shares |= xd[a] == yd[b];
  return shares;
}

// Source j of an instruction against entry j of its pattern's signature.
[[gnu::always_inline]] inline bool source_fits_signature(const pyr_search_signature &g, unsigned j,
                                                         const pyr_def *d)
{
  if (g.bit_size[j] && d->bit_size != g.bit_size[j])
    return false;
  if (!g.kind[j])
    return true;
  const pyr_instr *p = pyr_def_instr(d);
  return g.kind[j] == 1 ? p->type == pyr_instr_type_load_const
                        : p->type == pyr_instr_type_alu &&
                              op_matches(g.op[j], pyr_instr_as_alu(const_cast<pyr_instr *>(p))->op);
}

// A variable met once under each of the root's first two sources, among
// their own first two (PYR_SEARCH_SIG_CHILD_SHARED): the values it may
// stand for are among those of the two sources' sources, read alike, under
// either order of the root and of each source. Asked of a scalar root with
// no fixed input sizes, the scalar matrix products' case, before the rest
// of signature_fits: false only where its test of the pair fails too, at a
// fraction of its cost.
[[gnu::noinline]] bool children_may_share(const pyr_alu_instr *alu)
{
  const pyr_op_info &info = pyr_op_infos[alu->op];
  if (alu->def.num_components != 1 || info.num_inputs < 2 || info.input_sizes[0] || info.input_sizes[1])
    return true;
  const pyr_instr *p0 = pyr_def_instr(alu->src[0].src.def), *p1 = pyr_def_instr(alu->src[1].src.def);
  if (p0->type != pyr_instr_type_alu || p1->type != pyr_instr_type_alu)
    return true;
  const pyr_alu_instr *c0 = pyr_instr_as_alu(const_cast<pyr_instr *>(p0));
  const pyr_alu_instr *c1 = pyr_instr_as_alu(const_cast<pyr_instr *>(p1));
  const pyr_op_info &i0 = pyr_op_infos[c0->op], &i1 = pyr_op_infos[c1->op];
  if (i0.num_inputs < 2 || i1.num_inputs < 2 || i0.input_sizes[0] || i0.input_sizes[1] || i1.input_sizes[0] ||
      i1.input_sizes[1])
    return true;
  const uint8_t r0 = alu->src[0].swizzle[0], r1 = alu->src[1].swizzle[0];
  for (unsigned a = 0; a < 2; a++)
    for (unsigned b = 0; b < 2; b++)
      if (c0->src[a].src.def == c1->src[b].src.def && c0->src[a].swizzle[r0] == c1->src[b].swizzle[r1])
        return true;
  return false;
}

// A test of the root's sources and theirs by their values alone (sizes,
// kinds of instruction, the constants of both, the values a variable met
// twice stands for) under either order of each commutative node: what it
// rejects the match rejects too. Most attempts fail, most of them here, at
// a fraction of the match's cost. The root's own size is the caller's test.
bool signature_fits(const pyr_algebraic_table *table, const pyr_search_signature &g,
                    const pyr_search_expression *root, const pyr_alu_instr *alu)
{
  if ((g.flags & PYR_SEARCH_SIG_CHILD_SHARED) && !children_may_share(alu))
    return false;
  const pyr_op_info &info = pyr_op_infos[alu->op];
  const unsigned n = info.num_inputs;
  const unsigned orders = flips(root) ? 2 : 1;
  // Whether each pair of places sits at one position under the root's first
  // two sources, which read alike: the second order then meets the first
  // order's candidates with the roles of the two places swapped, and its
  // test of the pairs, symmetric, gives the first order's answer. Asked
  // only when the first order failed on them.
  auto mirrored = [&] {
    if (orders != 2 || info.input_sizes[0] != info.input_sizes[1])
      return false;
    for (unsigned p = 0; p < 4 && g.shared[p] != 0xFF; p += 2) {
      const unsigned x = g.shared[p], y = g.shared[p + 1];
      if (!((x >> 4) < 2 && (y >> 4) < 2 && (x >> 4) != (y >> 4) && (x & 15) == (y & 15) &&
            flips(&table->values[root->srcs[x >> 4]].expr) == flips(&table->values[root->srcs[y >> 4]].expr)))
        return false;
    }
    return true;
  };
  for (unsigned o = 0; o < orders; o++) {
    // The first pair's values alone, once the one or two sources it reads
    // fit, before the other sources: most attempts fail there.
    if (g.flags & PYR_SEARCH_SIG_SHARED) {
      const unsigned jx = g.shared[0] >> 4, jy = g.shared[1] >> 4;
      if (!source_fits_signature(g, jx, alu->src[jx < 2 ? jx ^ o : jx].src.def) ||
          !source_fits_signature(g, jy, alu->src[jy < 2 ? jy ^ o : jy].src.def))
        continue;
      if (!places_share(table, root, alu, o, g.shared[0], g.shared[1]))
        continue;
    }
    bool ok = true;
    for (unsigned j = 0; ok && j < n; j++)
      ok = source_fits_signature(g, j, alu->src[j < 2 ? j ^ o : j].src.def);
    const bool sources_fit = ok;
    for (unsigned p = 0; ok && (g.flags & PYR_SEARCH_SIG_SHARED) && p < 4 && g.shared[p] != 0xFF; p += 2) {
      // The first pair's values were tested above.
      if (p && !places_share(table, root, alu, o, g.shared[p], g.shared[p + 1])) {
        ok = false;
        break;
      }
      candidate x[2], y[2];
      const unsigned nx = candidates(table, root, alu, o, g.shared[p], x);
      const unsigned ny = candidates(table, root, alu, o, g.shared[p + 1], y);
      bool meet = false;
      for (unsigned a = 0; a < nx && !meet; a++)
        for (unsigned b = 0; b < ny && !meet; b++)
          meet = same_binding(x[a], y[b]);
      ok = meet;
    }
    if (o == 0 && sources_fit && !ok && mirrored())
      return false;
    if (ok && (g.flags & PYR_SEARCH_SIG_CONSTANTS)) {
      for (unsigned j = 0; ok && j < n; j++) {
        const pyr_search_value *v = &table->values[root->srcs[j]];
        if (v->expr.kind != pyr_search_value_constant)
          continue;
        const unsigned s = j < 2 ? j ^ o : j;
        const pyr_def *d = alu->src[s].src.def;
        const unsigned c = info.input_sizes[s] ? info.input_sizes[s] : alu->def.num_components;
        ok = constant_matches(v->cnst, pyr_instr_as_load_const(pyr_def_instr(d)), d->bit_size, c,
                              alu->src[s].swizzle);
      }
    }
    // One level down, each source on its own, either order; a constant
    // there by its value too, read as the match reads it: through the
    // source's swizzle, itself read through the root's.
    for (unsigned j = 0; ok && (g.flags & PYR_SEARCH_SIG_EXPRESSIONS) && j < n; j++) {
      if (g.kind[j] != 2)
        continue;
      const pyr_search_expression *e = &table->values[root->srcs[j]].expr;
      const pyr_search_signature &cg = table->signatures[root->srcs[j]];
      const unsigned s = j < 2 ? j ^ o : j;
      const pyr_alu_instr *child = pyr_instr_as_alu(pyr_def_instr(alu->src[s].src.def));
      const pyr_op_info &child_info = pyr_op_infos[child->op];
      const unsigned cn = child_info.num_inputs;
      const bool cf = flips(e);
      const bool child_constants = cg.flags & PYR_SEARCH_SIG_CONSTANTS;
      const auto value_fits = [&](unsigned i, unsigned src) {
        const pyr_def *d = child->src[src].src.def;
        const unsigned fixed = child_info.input_sizes[src];
        const unsigned c = fixed ? fixed : info.input_sizes[s] ? info.input_sizes[s] : alu->def.num_components;
        uint8_t swizzle[16];
        for (unsigned k = 0; k < c; k++)
          swizzle[k] = child->src[src].swizzle[fixed ? k : alu->src[s].swizzle[k]];
        return constant_matches(table->values[e->srcs[i]].cnst, pyr_instr_as_load_const(pyr_def_instr(d)),
                                d->bit_size, c, swizzle);
      };
      for (unsigned i = 0; ok && i < cn; i++) {
        const bool by_value = child_constants && table->values[e->srcs[i]].expr.kind == pyr_search_value_constant;
        ok = (source_fits_signature(cg, i, child->src[i].src.def) && (!by_value || value_fits(i, i))) ||
             (cf && i < 2 && source_fits_signature(cg, i, child->src[i ^ 1].src.def) &&
              (!by_value || value_fits(i, i ^ 1)));
      }
    }
    // The conditions of those sources and of theirs, last, as they read
    // uses: the matrix reassociation fails there, on a product used twice.
    for (unsigned j = 0; ok && (g.flags & PYR_SEARCH_SIG_CONDITIONS) && j < n; j++) {
      if (g.kind[j] != 2)
        continue;
      const pyr_search_expression *e = &table->values[root->srcs[j]].expr;
      const pyr_alu_instr *child = pyr_instr_as_alu(pyr_def_instr(alu->src[j < 2 ? j ^ o : j].src.def));
      if (e->cond >= 0 && !table->expression_cond[e->cond](child)) {
        ok = false;
        break;
      }
      const pyr_search_signature &cg = table->signatures[root->srcs[j]];
      const bool cf = flips(e);
      for (unsigned i = 0; ok && i < pyr_op_infos[child->op].num_inputs; i++) {
        const pyr_search_expression *ge = &table->values[e->srcs[i]].expr;
        if (cg.kind[i] != 2 || ge->cond < 0)
          continue;
        const auto fits = [&](const pyr_def *d) {
          return source_fits_signature(cg, i, d) &&
                 table->expression_cond[ge->cond](pyr_instr_as_alu(pyr_def_instr(d)));
        };
        ok = fits(child->src[i].src.def) || (cf && i < 2 && fits(child->src[i ^ 1].src.def));
      }
    }
    if (ok)
      return true;
  }
  return false;
}

// What signature_fits asks of the root's sources alone, order by order:
// their sizes, the root's constants, and one value at both places of a
// variable the root reads twice (such a pair reads the same two sources
// under either order when both places are among the first two or both past
// them). False only where signature_fits is false too; it rejects most
// attempts without the call or a look at the sources' own sources.
[[gnu::always_inline]] inline bool root_sources_may_fit(const pyr_algebraic_table *table,
                                                        const pyr_search_signature &g,
                                                        const pyr_search_expression *root,
                                                        const pyr_alu_instr *alu)
{
  const bool flip = flips(root);
  // The other pairs need the sources' own sources: signature_fits.
  if (g.flags & PYR_SEARCH_SIG_ROOT_SHARED) {
    for (unsigned p = 0; p < 4 && g.shared[p] != 0xFF; p += 2) {
      const unsigned x = g.shared[p], y = g.shared[p + 1];
      if ((x & y & 15) != 15 || (flip && ((x >> 4) < 2) != ((y >> 4) < 2)))
        continue;
      if (alu->src[x >> 4].src.def != alu->src[y >> 4].src.def)
        return false;
    }
  }
  uint32_t sizes;
  memcpy(&sizes, g.bit_size, 4);
  const bool constants = g.flags & PYR_SEARCH_SIG_CONSTANTS;
  if (!sizes && !constants)
    return true;
  const pyr_op_info &info = pyr_op_infos[alu->op];
  const unsigned n = info.num_inputs;
  for (unsigned o = 0; o <= unsigned(flip); o++) {
    bool ok = true;
    for (unsigned j = 0; ok && sizes && j < n; j++)
      ok = !g.bit_size[j] || alu->src[j < 2 ? j ^ o : j].src.def->bit_size == g.bit_size[j];
    for (unsigned j = 0; ok && constants && j < n; j++) {
      const pyr_search_value *v = &table->values[root->srcs[j]];
      if (v->expr.kind != pyr_search_value_constant)
        continue;
      const unsigned s = j < 2 ? j ^ o : j;
      const pyr_def *d = alu->src[s].src.def;
      pyr_instr *p = pyr_def_instr(d);
      const unsigned c = info.input_sizes[s] ? info.input_sizes[s] : alu->def.num_components;
      ok = p->type == pyr_instr_type_load_const &&
           constant_matches(v->cnst, pyr_instr_as_load_const(p), d->bit_size, c, alu->src[s].swizzle);
    }
    if (ok)
      return true;
  }
  return false;
}

} // namespace

uint16_t pyr_search_op_for_pyr_op(pyr_op op) { return search_op_of(op); }

bool match_expression(const pyr_algebraic_table *table, const pyr_search_expression *expr, pyr_alu_instr *instr,
                      unsigned num_components, const uint8_t *swizzle, pyr_match_state *state)
{
  if (expr->cond >= 0 && !table->expression_cond[expr->cond](instr))
    return false;
  if (!op_matches(expr->opcode & 0x1FFF, instr->op))
    return false;
  if (expr->bit_size > 0 && instr->def.bit_size != expr->bit_size)
    return false;
  const uint32_t m = instr->fp_math_ctrl;
  if (m & expr->flags & PYR_SEARCH_EXCLUDE_MASK)
    return false;
  state->fp_math_ctrl |= m;

  const pyr_op_info &info = pyr_op_infos[instr->op];
  if (!(expr->component & 0x10)) {
    if (num_components != 1 || swizzle[0] != (expr->component & 0xF))
      return false;
  } else if (info.output_size) {
    for (unsigned k = 0; k < num_components; k++)
      if (swizzle[k] != k)
        return false;
  }

  unsigned flip = 0;
  if (expr->comm_expr_idx >= 0 && expr->comm_expr_idx < 8) {
    flip = (state->comm_op_direction >> expr->comm_expr_idx) & 1;
    state->comm_dirs_read |= uint8_t(1u << expr->comm_expr_idx);
  }
  const unsigned rev = (expr->flags & PYR_SEARCH_SWAP_SOURCES) ? 1 : 0;
  for (unsigned i = 0; i < info.num_inputs; i++) {
    const unsigned j = i < 2 ? i ^ rev : i;
    const unsigned s = i < 2 ? j ^ flip : i;
    if (!match_value(table, &table->values[expr->srcs[j]], instr, s, num_components, swizzle, state))
      return false;
  }
  return true;
}

// An attempt follows one path through the pattern, and which direction bit
// it reads next depends only on the bits it read before: every direction
// that agrees with a failed attempt on the bits it read takes the same path
// and fails the same way (the conditions are pure, and it meets the same
// math controls). Those are marked and skipped. The patterns of the matrix
// reassociation fail at their first few sums for most instructions whose
// opcodes fit, and trying all 256 orders was most of that pass.
namespace {

// The directions whose bit b is set, for the 64 of one word of `failed`.
constexpr uint64_t direction_bit[6] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull, 0xF0F0F0F0F0F0F0F0ull,
                                       0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};

// Marks every direction up to `all` that agrees with dir on the bits in
// read (a subset of all).
inline void mark_failed(uint64_t failed[4], unsigned dir, unsigned read, unsigned all)
{
  uint64_t low = ~uint64_t(0);
  for (unsigned r = read & 63; r; r &= r - 1) {
    const unsigned b = unsigned(__builtin_ctz(r));
    low &= (dir >> b) & 1 ? direction_bit[b] : ~direction_bit[b];
  }
  const unsigned high = (read >> 6) & 3;
  for (unsigned w = 0; w <= all >> 6; w++)
    if ((w & high) == ((dir >> 6) & high))
      failed[w] |= low;
}

// The first direction from `from` on not marked, or all + 1.
inline unsigned next_unmarked(const uint64_t failed[4], unsigned from, unsigned all)
{
  for (unsigned w = from >> 6; w <= all >> 6; w++) {
    uint64_t open = ~failed[w];
    if (w == from >> 6)
      open &= ~uint64_t(0) << (from & 63);
    if (open) {
      const unsigned d = w * 64 + unsigned(__builtin_ctzll(open));
      return d <= all ? d : all + 1;
    }
  }
  return all + 1;
}

} // namespace

bool match_search(const pyr_algebraic_table *table, const pyr_search_expression *search, pyr_alu_instr *instr,
                  pyr_match_state *state)
{
  const unsigned c = search->comm_exprs < 8 ? search->comm_exprs : 8;
  const unsigned all = (1u << c) - 1;
  uint64_t failed[4] = {};
  // A wider counter: 2^8 orders do not fit in the u8 direction word. The
  // marks are set a word at a time and the next open order found by a bit
  // scan: the orders tried are those of a walk over every one in turn.
  for (unsigned dir = 0; dir <= all; dir = next_unmarked(failed, dir + 1, all)) {
    state->comm_op_direction = uint8_t(dir);
    state->comm_dirs_read = 0;
    state->variables_seen = 0;
    if (match_expression(table, search, instr, instr->def.num_components, identity_swizzle, state))
      return true;
    const unsigned read = state->comm_dirs_read & all;
    if (!read)
      return false;
    mark_failed(failed, dir, read, all);
  }
  return false;
}

bool search_signature_fits(const pyr_algebraic_table *table, uint16_t search, const pyr_alu_instr *instr)
{
  const pyr_search_expression *e = &table->values[search].expr;
  if (!op_matches(e->opcode & 0x1FFF, instr->op) || (e->bit_size > 0 && instr->def.bit_size != e->bit_size))
    return false;
  if (!table->signatures)
    return true;
  const pyr_search_signature &g = table->signatures[search];
  return root_sources_may_fit(table, g, e, instr) && signature_fits(table, g, e, instr);
}

namespace {

unsigned value_size(int8_t size, unsigned bit_size, const pyr_match_state *state)
{
  if (size > 0)
    return size;
  if (size < 0)
    return state->variables[-size - 1].src.def->bit_size;
  return bit_size;
}

pyr_alu_src src_with_swizzle(pyr_def *def, const uint8_t *swizzle)
{
  pyr_alu_src s = {};
  s.src = pyr_src_for_ssa(def);
  memcpy(s.swizzle, swizzle, 16);
  return s;
}

// Gives a new value its automaton state; false when the array cannot grow.
bool place_state(pyr_match_state *state, pyr_instr *instr)
{
  if (!cover_states(state->states, instr->block->impl))
    return false;
  update_state(instr, states_of(state), state->table->op_states);
  return true;
}

} // namespace

pyr_alu_src construct_value(pyr_builder *build, const pyr_search_value *value, unsigned num_components,
                            unsigned bit_size, pyr_match_state *state)
{
  switch (value->expr.kind) {
  case pyr_search_value_variable: {
    const pyr_alu_src &bound = state->variables[value->var.variable & 0x7F];
    pyr_alu_src s = {};
    s.src = pyr_src_for_ssa(bound.src.def);
    // Most rules read a variable whole: its swizzle is the bound one.
    if (!memcmp(value->var.swizzle, identity_swizzle, 16)) {
      memcpy(s.swizzle, bound.swizzle, 16);
      return s;
    }
    for (unsigned k = 0; k < 16; k++)
      s.swizzle[k] = bound.swizzle[value->var.swizzle[k]];
    return s;
  }

  case pyr_search_value_constant: {
    const pyr_search_constant &c = value->cnst;
    const unsigned b = value_size(c.bit_size, bit_size, state);
    pyr_load_const_instr *lc = pyr_load_const_instr_create(build->shader, 1, b);
    switch (c.type) {
    case pyr_type_float: lc->value[0] = pyr_const_value_for_float(c.data.d, b); break;
    case pyr_type_bool:
      lc->value[0] = pyr_const_value_for_uint(c.data.u ? (b == 1 ? 1 : ~uint64_t(0)) : 0, b);
      break;
    default: lc->value[0] = pyr_const_value_for_uint(b == 1 ? (c.data.u != 0) : c.data.u, b); break;
    }
    pyr_builder_instr_insert(build, &lc->instr);
    if (!place_state(state, &lc->instr))
      state->out_of_memory = true;
    static const uint8_t zeros[16] = {};
    return src_with_swizzle(&lc->def, zeros);
  }

  case pyr_search_value_expression:
  default: {
    const pyr_search_expression &e = value->expr;
    const unsigned b = value_size(e.bit_size, bit_size, state);
    const uint16_t sop = e.opcode & 0x1FFF;
    const pyr_op op = sop < pyr_search_op_i2f ? pyr_op(sop) : family_member(sop, b);
    const pyr_op_info &info = pyr_op_infos[op];
    const unsigned count = info.output_size ? info.output_size : num_components;

    pyr_alu_instr *alu = pyr_alu_instr_create(build->shader, op);
    pyr_def_init(&alu->instr, &alu->def, count, b);
    alu->fp_math_ctrl = (state->fp_math_ctrl | (e.flags >> PYR_SEARCH_SET_SHIFT)) & info.valid_fp_math_ctrl;
    unsigned src_count = count;
    for (unsigned i = 0; i < info.num_inputs; i++) {
      if (info.input_sizes[i])
        src_count = info.input_sizes[i];
      alu->src[i] = construct_value(build, &state->table->values[e.srcs[i]], src_count, bit_size, state);
    }

    pyr_def *def = pyr_try_constant_fold_alu(build, alu);
    if (def) {
      pyr_instr_free(&alu->instr);
      pyr_instr *folded = pyr_def_instr(def);
      if (folded->type == pyr_instr_type_alu) {
        pyr_alu_instr *sel = pyr_instr_as_alu(folded);
        for (unsigned i = 1; i <= 2; i++)
          if (!place_state(state, pyr_def_instr(sel->src[i].src.def)))
            state->out_of_memory = true;
      }
    } else {
      pyr_builder_instr_insert(build, &alu->instr);
      def = &alu->def;
    }
    if (!place_state(state, pyr_def_instr(def)))
      state->out_of_memory = true;

    uint8_t swz[16];
    if (!(e.component & 0x10))
      memset(swz, e.component & 0xF, 16);
    else
      memcpy(swz, identity_swizzle, 16);
    return src_with_swizzle(def, swz);
  }
  }
}

namespace {

// A first-in first-out list of instructions in one array; emptied, it
// starts again at the array's start.
struct queue {
  util_dynarray items;
  uint32_t head;
};

bool push(queue *q, pyr_instr *instr)
{
  auto **slot = util_dynarray_grow(&q->items, pyr_instr *, 1);
  if (!slot)
    return false;
  *slot = instr;
  return true;
}

pyr_instr *pop(queue *q)
{
  if (q->head == util_dynarray_num_elements(&q->items, pyr_instr *)) {
    q->head = 0;
    util_dynarray_clear(&q->items);
    return nullptr;
  }
  return *util_dynarray_element(&q->items, pyr_instr *, q->head++);
}

// The ALU user of src goes onto `vec` when its state changed; false when
// `vec` cannot grow.
bool add_user_if_changed(pyr_src *src, queue *vec, uint16_t *states, const pyr_pass_op_entry *op_states)
{
  if (pyr_src_is_if(src))
    return true;
  pyr_instr *user = pyr_src_parent_instr(src);
  if (user->type != pyr_instr_type_alu || !update_state(user, states, op_states))
    return true;
  return push(vec, user);
}

// Users of instr's value whose state changed go onto `vec`.
bool add_uses_to_worklist(pyr_instr *instr, queue *vec, uint16_t *states, const pyr_pass_op_entry *op_states)
{
  pyr_def *def = pyr_instr_def(instr);
  if (!def)
    return true;
  pyr_foreach_use_including_if(src, def) {
    if (!add_user_if_changed(src, vec, states, op_states))
      return false;
  }
  return true;
}

// Like add_uses_to_worklist for def, but only over the uses after `last`
// (those a rewrite just moved onto it): def's other users kept their inputs,
// so their states cannot change. Walking the moved uses alone visits the
// changed users in the order a walk over every use would, unless one of them
// already read def before the rewrite (readers_moved_onto).
bool add_moved_uses_to_worklist(pyr_def *def, pyr_use_link *last, queue *vec, uint16_t *states,
                                const pyr_pass_op_entry *op_states)
{
  for (pyr_use_link *l = last->next; l != &def->uses; l = l->next) {
    if (!add_user_if_changed(pyr_src_from_use_link(l), vec, states, op_states))
      return false;
  }
  return true;
}

// The ALU users of old that already read def: the first one met, and
// whether there is another.
struct readers {
  pyr_instr *first;
  bool more;
};

readers readers_moved_onto(pyr_def *old, const pyr_def *def)
{
  readers r = {};
  pyr_foreach_use_including_if(src, old) {
    if (pyr_src_is_if(src))
      continue;
    pyr_instr *user = pyr_src_parent_instr(src);
    if (user->type != pyr_instr_type_alu || user == r.first)
      continue;
    const pyr_alu_instr *alu = pyr_instr_as_alu(user);
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++) {
      if (alu->src[i].src.def == def) {
        if (r.first) {
          r.more = true;
          return r;
        }
        r.first = user;
        break;
      }
    }
  }
  return r;
}

bool uses_source_cursor(const pyr_alu_instr *alu)
{
  switch (alu->op) {
  case pyr_op_fabs:
  case pyr_op_fneg:
  case pyr_op_iabs:
  case pyr_op_ineg:
  case pyr_op_inot:
    return pyr_def_instr(alu->src[0].src.def)->type == pyr_instr_type_alu;
  default:
    return false;
  }
}

} // namespace

bool pyr_algebraic_impl(pyr_function_impl *impl, const uint8_t *condition_flags, const pyr_algebraic_table *table)
{
  if ((int32_t)impl->ssa_alloc <= 0)
    return pyr_progress(false, impl, 0);

  // Most runs meet no instruction whose opcode roots a rule (a pass whose
  // rules sit on a few opcodes, run over every body time and again): such a
  // run finds nothing, and is answered by a look at the opcodes before any
  // state is computed or room taken. The walk stops at the first root.
  {
    bool any_root = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_alu && table->op_states[pyr_instr_as_alu(instr)->op].root) {
          any_root = true;
          break;
        }
        instr->pass_flags = 0;
      }
      if (any_root)
        break;
    }
    if (!any_root)
      return pyr_progress(false, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }

  util_dynarray states;
  util_dynarray_init(&states, nullptr);
  const uint32_t bytes = impl->ssa_alloc * 2 * sizeof(uint16_t) > 64 ? impl->ssa_alloc * 2 * sizeof(uint16_t) : 64;
  if (!util_dynarray_grow_bytes(&states, 1, bytes))
    return pyr_progress(false, impl, 0);
  states.size = 0;
  if (!cover_states(&states, impl)) {
    util_dynarray_fini(&states);
    return pyr_progress(false, impl, 0);
  }

  pyr_search_analysis analysis = {};
  queue worklist = {}, temp = {};
  util_dynarray_init(&worklist.items, nullptr);
  util_dynarray_init(&temp.items, nullptr);
  util_dynarray removed;
  util_dynarray_init(&removed, nullptr);
  pyr_builder build = pyr_builder_create(impl);

  pyr_match_state state = {};
  state.states = &states;
  state.pass_op_table = table->pass_op_table;
  state.table = table;
  state.analysis = &analysis;

  bool progress = false;
  bool out_of_memory = false;
  // Every ALU instruction that roots a rule goes onto the worklist, each
  // with a value of its own: room for all at once rather than a growth by
  // doubling per pass.
  if (!util_dynarray_grow(&worklist.items, pyr_instr *, impl->ssa_alloc))
    out_of_memory = true;
  util_dynarray_clear(&worklist.items);

  if (!out_of_memory) {
    // The ALU instructions are looked at last first: gathered in order in
    // the walk that gives the states, then reversed. They are stored
    // straight into the room taken above, which a value index bounds.
    auto **first = (pyr_instr **)worklist.items.data;
    const uint32_t room = impl->ssa_alloc;
    uint32_t count = 0;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        instr->pass_flags = 0;
        update_state(instr, states_of(&state), table->op_states);
        // An instruction whose opcode roots no rule finds none in any state.
        if (instr->type != pyr_instr_type_alu || !table->op_states[pyr_instr_as_alu(instr)->op].root)
          continue;
        if (count < room)
          first[count++] = instr;
        else
          out_of_memory = true;
      }
    }
    worklist.items.size = count * sizeof(pyr_instr *);
    std::reverse(first, first + count);
    // The analyses serve matches only: a body without a root needs none.
    if (count) {
      analysis.fp_class_state = pyr_create_fp_analysis_state(impl);
      analysis.range_ht = _zuna_pointer_hash_table_create(nullptr);
      out_of_memory = !analysis.range_ht;
    }
  }

  while (!out_of_memory) {
    pyr_instr *instr = pop(&worklist);
    if (!instr)
      break;
    if (instr->pass_flags || instr->type != pyr_instr_type_alu)
      continue;
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    const uint16_t st = states_of(&state)[alu->def.index];
    for (const pyr_algebraic_transform *t = &table->transforms[table->transform_offsets[st]];
         t->condition != 0xFFFFFFFFu; t++) {
      if (!condition_flags[t->condition])
        continue;
      const pyr_search_expression *search = &table->values[t->search].expr;
      // The automaton has matched the root's opcode. A third of the
      // attempts fail on the root's size, tested here without a call.
      if (search->bit_size > 0 && alu->def.bit_size != search->bit_size)
        continue;
      if (table->signatures && !(root_sources_may_fit(table, table->signatures[t->search], search, alu) &&
                                 signature_fits(table, table->signatures[t->search], search, alu)))
        continue;
      state.fp_math_ctrl = 0;
      if (!match_search(table, search, alu, &state))
        continue;

      build.cursor = uses_source_cursor(alu) ? pyr_after_instr(pyr_def_instr(alu->src[0].src.def))
                                             : pyr_before_instr(instr);
      pyr_alu_src repl = construct_value(&build, &table->values[t->replace], alu->def.num_components,
                                         alu->def.bit_size, &state);
      // Only the users moved onto the replacement have new inputs: a value
      // used all over the shader is not walked whole for each rewrite.
      pyr_def *target = repl.src.def;
      pyr_use_link *last = target->uses.prev;
      const readers early = readers_moved_onto(&alu->def, target);
      pyr_def *mov = pyr_def_rewrite_uses_with_alu_src(&build, &alu->def, repl);
      if (mov && !place_state(&state, pyr_def_instr(mov)))
        state.out_of_memory = true;

      // Users whose state changed are looked at again, and so on outwards.
      // A walk over every use of the target meets first the users that read
      // it before, of which only those a source moved from can change: with
      // one such, it comes first and the rest of the walk is the moved uses.
      bool room;
      if (early.more) {
        room = add_uses_to_worklist(pyr_def_instr(target), &temp, states_of(&state), table->op_states);
      } else {
        room = !early.first || !update_state(early.first, states_of(&state), table->op_states) ||
               push(&temp, early.first);
        room = add_moved_uses_to_worklist(target, last, &temp, states_of(&state), table->op_states) && room;
      }
      if (!room)
        out_of_memory = true;
      if (mov && !add_uses_to_worklist(pyr_def_instr(mov), &temp, states_of(&state), table->op_states))
        out_of_memory = true;
      while (pyr_instr *user = pop(&temp)) {
        if ((table->op_states[pyr_instr_as_alu(user)->op].root && !push(&worklist, user)) ||
            !add_uses_to_worklist(user, &temp, states_of(&state), table->op_states))
          out_of_memory = true;
      }

      instr->pass_flags = 1;
      pyr_instr_remove_v(instr);
      if (!util_dynarray_grow(&removed, pyr_instr *, 1)) {
        // Not freed: leaks one instruction rather than freeing one the
        // worklist may still name.
        out_of_memory = true;
      } else {
        *util_dynarray_top_ptr(&removed, pyr_instr *) = instr;
      }
      pyr_invalidate_fp_analysis_state(&analysis.fp_class_state);
      if (analysis.range_ht->entry_count)
        _zuna_hash_table_clear(analysis.range_ht, nullptr);
      progress = true;
      if (state.out_of_memory)
        out_of_memory = true;
      break;
    }
  }

  util_dynarray_foreach(&removed, pyr_instr *, p) pyr_instr_free(*p);
  util_dynarray_fini(&removed);
  util_dynarray_fini(&worklist.items);
  util_dynarray_fini(&temp.items);
  if (analysis.range_ht)
    _zuna_hash_table_destroy(analysis.range_ht, nullptr);
  pyr_free_fp_analysis_state(&analysis.fp_class_state);
  util_dynarray_fini(&states);
  return pyr_progress(progress, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
}
