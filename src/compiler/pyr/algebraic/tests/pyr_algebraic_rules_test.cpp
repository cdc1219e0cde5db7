// The rule tables as a whole: every rule built as IR from its own search
// pattern is rewritten, the automaton always picks the rule a plain scan of
// the rule file would pick, and random shaders keep their values through the
// passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/pyr_opt_test_util.h"
#include "compiler/pyr/algebraic/pyr_algebraic_check_list.h"
#include "compiler/pyr/pyr_algebraic.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "pyr_algebraic_test_rules.h"
#include "util/hash_table.h"
#include "util/ralloc.h"

namespace pyr_algebraic_rules_test {

namespace {

struct table_ref {
  const char *name;
  const pyr_algebraic_table *table;
  const pyr_algebraic_rule_ref *rules;
  unsigned num_rules, num_flags;
  void (*flags)(const pyr_compiler_options *, uint32_t, unsigned, uint8_t *);
};

const table_ref tables[] = {
    {"main", &pyr_opt_algebraic_table, pyr_opt_algebraic_rules, pyr_opt_algebraic_num_rules,
     pyr_opt_algebraic_num_conditions, pyr_opt_algebraic_condition_flags},
    {"late", &pyr_opt_algebraic_late_table, pyr_opt_algebraic_late_rules, pyr_opt_algebraic_late_num_rules,
     pyr_opt_algebraic_late_num_conditions, pyr_opt_algebraic_late_condition_flags},
    {"matrix", &pyr_opt_reassociate_matrix_mul_table, pyr_opt_reassociate_matrix_mul_rules,
     pyr_opt_reassociate_matrix_mul_num_rules, pyr_opt_reassociate_matrix_mul_num_conditions,
     pyr_opt_reassociate_matrix_mul_condition_flags},
};

constexpr uint32_t END = 0xFFFFFFFFu;

// Matches search patterns against instructions the way the engine does.
struct matcher {
  const table_ref &t;
  pyr_search_analysis analysis = {};
  pyr_match_state state = {};
  std::vector<uint16_t> states; // automaton state by value index

  matcher(const table_ref &tr, pyr_function_impl *impl) : t(tr)
  {
    analysis.fp_class_state = pyr_create_fp_analysis_state(impl);
    analysis.range_ht = _zuna_pointer_hash_table_create(nullptr);
    state.table = t.table;
    state.pass_op_table = t.table->pass_op_table;
    state.analysis = &analysis;
    // The automaton walked forward over the body.
    states.assign(impl->ssa_alloc, 0);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_load_const) {
          states[pyr_instr_as_load_const(instr)->def.index] = 1;
          continue;
        }
        if (instr->type != pyr_instr_type_alu)
          continue;
        pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        const pyr_pass_op_entry &e = t.table->pass_op_table[pyr_search_op_for_pyr_op(alu->op)];
        if (!e.num_filtered_states)
          continue;
        unsigned index = 0;
        if (e.filter)
          for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
            index = index * e.num_filtered_states + e.filter[states[alu->src[i].src.def->index]];
        states[alu->def.index] = e.table[index];
      }
    }
  }
  ~matcher()
  {
    _zuna_hash_table_destroy(analysis.range_ht, nullptr);
    pyr_free_fp_analysis_state(&analysis.fp_class_state);
  }

  bool matches(uint16_t search, pyr_alu_instr *alu)
  {
    const pyr_search_expression *e = &t.table->values[search].expr;
    const unsigned c = e->comm_exprs < 8 ? e->comm_exprs : 8;
    for (unsigned dir = 0; dir < (1u << c); dir++) {
      state.fp_math_ctrl = 0;
      state.comm_op_direction = uint8_t(dir);
      state.variables_seen = 0;
      if (match_expression(t.table, e, alu, alu->def.num_components, identity_swizzle, &state))
        return true;
    }
    return false;
  }

  // The first rule of the file whose flag is on and whose pattern matches.
  int naive(pyr_alu_instr *alu, const uint8_t *flags)
  {
    for (unsigned i = 0; i < t.num_rules; i++)
      if (flags[t.rules[i].flag] && matches(t.rules[i].search, alu))
        return int(i);
    return -1;
  }

  // The rule the engine applies: the first of the state's list that matches.
  int automaton(pyr_alu_instr *alu, const uint8_t *flags)
  {
    const uint16_t st = states[alu->def.index];
    for (const pyr_algebraic_transform *tr = &t.table->transforms[t.table->transform_offsets[st]];
         tr->condition != END; tr++) {
      if (!flags[tr->condition] || !matches(tr->search, alu))
        continue;
      for (unsigned i = 0; i < t.num_rules; i++)
        if (t.rules[i].search == tr->search && t.rules[i].replace == tr->replace && t.rules[i].flag == tr->condition)
          return int(i);
      ADD_FAILURE() << "transform not in the rule list";
      return -2;
    }
    return -1;
  }
};

// Checks every ALU instruction of the body: the automaton's choice is the
// naive one. Returns how many instructions some rule matched.
unsigned expect_automaton_is_naive(const table_ref &t, pyr_function_impl *impl, const uint8_t *flags)
{
  pyr_index_ssa_defs(impl);
  matcher m(t, impl);
  unsigned matched = 0;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_alu)
        continue;
      pyr_alu_instr *alu = pyr_instr_as_alu(instr);
      const int naive = m.naive(alu, flags);
      EXPECT_EQ(m.automaton(alu, flags), naive)
          << t.name << " table, " << pyr_op_infos[alu->op].name << ": naive picks line "
          << (naive >= 0 ? t.rules[naive].line : 0);
      matched += naive >= 0;
    }
  }
  return matched;
}

// --- the checker's list: each rule with concrete sizes --------------------------

using pnode = pyr_check_node;

struct listed_rule {
  unsigned line, size;
  std::string text;
  pnode search;
};

std::vector<listed_rule> read_check_list()
{
  std::vector<listed_rule> out;
  std::ifstream in(PYR_ALGEBRAIC_CHECK_LIST);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2)
      continue;
    std::istringstream is(line.substr(2));
    if (line[0] == 'R') {
      listed_rule r;
      is >> r.line >> r.text >> r.size; // the modes field is skipped
      r.text.clear();
      out.push_back(r);
    } else if (line[0] == 'T') {
      out.back().text = line.substr(2);
    } else if (line[0] == 'S') {
      out.back().search = pyr_parse_check_node(is);
    }
  }
  return out;
}

// Components each variable is read with (the widest use).
void var_widths(const pnode &n, unsigned count, std::map<unsigned, unsigned> &w)
{
  if (n.kind == 'V') {
    w[n.var] = std::max(w[n.var], count);
    return;
  }
  if (n.kind != 'E')
    return;
  const pyr_op_info &info = pyr_op_infos[n.op];
  const unsigned c = info.output_size ? info.output_size : count;
  for (unsigned i = 0; i < n.srcs.size(); i++)
    var_widths(n.srcs[i], info.input_sizes[i] ? info.input_sizes[i] : c, w);
}

bool is_float_use(const pnode &n, unsigned var)
{
  for (unsigned i = 0; i < n.srcs.size(); i++) {
    if (n.srcs[i].kind == 'V' && n.srcs[i].var == var)
      return pyr_alu_type_get_base_type(pyr_op_infos[n.op].input_types[i]) == pyr_type_float;
    if (is_float_use(n.srcs[i], var))
      return true;
  }
  return false;
}

pyr_def *alu_n(pyr_builder &b, pyr_op op, unsigned count, unsigned bits, std::vector<pyr_def *> srcs)
{
  pyr_alu_instr *alu = pyr_alu_instr_create(b.shader, op);
  for (unsigned i = 0; i < srcs.size(); i++) {
    alu->src[i].src = pyr_src_for_ssa(srcs[i]);
    for (unsigned k = 0; k < 16; k++)
      alu->src[i].swizzle[k] = uint8_t(k < srcs[i]->num_components ? k : 0);
  }
  const unsigned n = pyr_op_infos[op].output_size ? pyr_op_infos[op].output_size : count;
  pyr_def_init(&alu->instr, &alu->def, n, bits);
  pyr_builder_instr_insert(&b, &alu->instr);
  return &alu->def;
}

pyr_def *constant(pyr_builder &b, unsigned count, unsigned bits, const std::vector<uint64_t> &comps)
{
  pyr_load_const_instr *lc = pyr_load_const_instr_create(b.shader, count, bits);
  for (unsigned k = 0; k < count; k++)
    lc->value[k] = pyr_const_value_for_uint(comps[k % comps.size()], bits);
  pyr_builder_instr_insert(&b, &lc->instr);
  return &lc->def;
}

// Values a constant leaf may take: the edges the checker uses.
uint64_t leaf_value(std::mt19937_64 &rng, unsigned bits, bool is_float)
{
  if (bits == 1)
    return rng() & 1;
  const uint64_t mask = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  if (is_float && bits >= 16) {
    static const double picks[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, -0.5, 3.0, 0.25, 4.0, 1e3, -7.5, 0.75,
                                   INFINITY, -INFINITY, NAN};
    const uint64_t r = rng();
    if (r % 5 == 0)
      return rng() & mask;
    return pyr_const_value_as_uint(pyr_const_value_for_float(picks[(r / 5) % std::size(picks)], bits), bits) & mask;
  }
  static const int64_t ints[] = {0, 1, -1, 2, 3, 4, 8, 16, 7, 31, 255, 0xff00, 0x7fffffff, 24, 5, 6, 32, 0x80};
  const uint64_t r = rng();
  if (r % 4 == 0)
    return rng() & mask;
  return uint64_t(ints[(r / 4) % std::size(ints)]) & mask;
}

struct built_rule {
  pyr_def *root = nullptr;
  pyr_alu_instr *user = nullptr;
};

// Builds the search pattern: constants for # variables and, from the second
// attempt on, for the others; values from producers for the producer
// conditions.
built_rule build_pattern(pyr_builder &b, const listed_rule &r, std::mt19937_64 &rng, unsigned attempt)
{
  std::map<unsigned, unsigned> widths;
  var_widths(r.search, 1, widths);
  std::map<unsigned, pyr_def *> vars;
  std::function<pyr_def *(const pnode &, unsigned)> build = [&](const pnode &n, unsigned count) -> pyr_def * {
    if (n.kind == 'V') {
      auto it = vars.find(n.var);
      if (it != vars.end())
        return it->second;
      const unsigned w = widths[n.var];
      pyr_def *d;
      if (n.cond == "is_fmul" || n.cond == "is_created_as_float")
        d = alu_n(b, n.cond == "is_fmul" ? pyr_op_fmul : pyr_op_fadd, w, n.size,
                  {pyr_undef(&b, w, n.size), pyr_undef(&b, w, n.size)});
      else if (!n.is_const && (attempt == 0 || n.cond == "is_not_const" || n.cond == "is_undef" ||
                               n.cond == "is_not_const_and_not_fsign" || n.cond == "cannot_add_output_modifier" ||
                               (attempt % 3 == 1 && n.cond == "-")))
        d = pyr_undef(&b, w, n.size);
      else {
        std::vector<uint64_t> comps;
        const bool f = is_float_use(r.search, n.var);
        const bool splat = rng() % 2;
        // NaN conditions get NaNs often; the edge values hold few.
        const bool wants_nan = n.cond == "is_nan" || n.cond == "is_any_comp_nan";
        auto value = [&] {
          return wants_nan && rng() % 2
                     ? pyr_const_value_as_uint(pyr_const_value_for_float(NAN, n.size), n.size)
                     : leaf_value(rng, n.size, f);
        };
        const uint64_t first = value();
        for (unsigned k = 0; k < w; k++)
          comps.push_back(splat ? first : value());
        d = constant(b, w, n.size, comps);
      }
      vars[n.var] = d;
      return d;
    }
    if (n.kind == 'C') {
      uint64_t v = n.bits;
      if (n.ctype == 'f') {
        double d;
        memcpy(&d, &n.bits, 8);
        v = pyr_const_value_as_uint(pyr_const_value_for_float(d, n.size), n.size);
      } else if (n.ctype == 'b') {
        v = n.bits ? (n.size == 1 ? 1 : ~uint64_t(0)) : 0;
      }
      return constant(b, count, n.size, {v});
    }
    const pyr_op_info &info = pyr_op_infos[n.op];
    const unsigned c = info.output_size ? info.output_size : count;
    std::vector<pyr_def *> srcs;
    for (unsigned i = 0; i < n.srcs.size(); i++)
      srcs.push_back(build(n.srcs[i], info.input_sizes[i] ? info.input_sizes[i] : c));
    return alu_n(b, pyr_op(n.op), c, n.size, srcs);
  };
  built_rule out;
  out.root = build(r.search, 1);
  // The root's one user, as its expression condition asks.
  const std::string &cond = r.search.cond;
  const unsigned bits = out.root->bit_size, count = out.root->num_components;
  pyr_def *u;
  if (cond == "is_only_used_as_float" || cond == "is_only_used_as_float_nsz")
    u = alu_n(b, pyr_op_fneg, count, bits, {out.root});
  else if (cond == "only_lower_8_bits_used" || cond == "only_lower_16_bits_used") {
    // A shift that pushes the upper bits out: no rule folds it into the root
    // as one would fold a mask of the low bits.
    const unsigned low = cond[11] == '8' ? 8 : 16;
    u = bits > low ? alu_n(b, pyr_op_ishl, count, bits, {out.root, constant(b, 1, 32, {bits - low})})
                   : alu_n(b, pyr_op_iand, count, bits, {out.root, constant(b, count, bits, {(1u << low) - 1})});
  }
  else if (cond == "is_only_used_by_fadd")
    u = alu_n(b, pyr_op_fadd, count, bits, {out.root, pyr_undef(&b, count, bits)});
  else if (cond == "is_only_used_by_iadd")
    u = alu_n(b, pyr_op_iadd, count, bits, {out.root, pyr_undef(&b, count, bits)});
  else
    u = alu_n(b, pyr_op_mov, count, bits, {out.root});
  out.user = pyr_instr_as_alu(pyr_def_instr(u));
  return out;
}

const table_ref *table_of_line(unsigned line, unsigned *index)
{
  for (const table_ref &t : tables)
    for (unsigned i = 0; i < t.num_rules; i++)
      if (t.rules[i].line == line) {
        *index = i;
        return &t;
      }
  return nullptr;
}

// Every rule, at every size it serves, built from its own pattern with only
// its flag on: the first rule a plain scan finds is it or an earlier one, the
// automaton finds the same, and the engine rewrites the root.
TEST(PyrAlgebraicRules, EachRuleFiresOnItsOwnPattern)
{
  glsl_type_singleton_init_or_ref();
  const std::vector<listed_rule> list = read_check_list();
  ASSERT_FALSE(list.empty()) << PYR_ALGEBRAIC_CHECK_LIST;
  unsigned failures = 0;
  for (const listed_rule &r : list) {
    unsigned index = 0;
    const table_ref *t = table_of_line(r.line, &index);
    ASSERT_NE(t, nullptr) << "line " << r.line;
    std::vector<uint8_t> flags(t->num_flags, 0);
    flags[0] = 1;
    flags[t->rules[index].flag] = 1;
    std::mt19937_64 rng(r.line * 131 + r.size);
    bool fired = false;
    std::string why = "never matched";
    for (unsigned attempt = 0; attempt < 48 && !fired; attempt++) {
      pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_FRAGMENT, nullptr, "rule");
      built_rule br = build_pattern(b, r, rng, attempt);
      pyr_index_ssa_defs(b.impl);
      int naive, chosen;
      {
        matcher m(*t, b.impl);
        pyr_alu_instr *root = pyr_instr_as_alu(pyr_def_instr(br.root));
        naive = m.naive(root, flags.data());
        chosen = m.automaton(root, flags.data());
      }
      if (naive >= 0 && naive <= int(index)) {
        EXPECT_EQ(chosen, naive) << "line " << r.line;
        const bool progress = pyr_algebraic_impl(b.impl, flags.data(), t->table);
        EXPECT_PYR_VALID(b.shader);
        fired = progress && br.user->src[0].src.def != br.root;
        if (!fired)
          why = "matched but the root stayed";
        // Rewrites settle: no two rules under these flags undo each other.
        unsigned rounds = 0;
        while (rounds < 16 && pyr_algebraic_impl(b.impl, flags.data(), t->table))
          rounds++;
        EXPECT_LT(rounds, 16u) << "line " << r.line << " at " << r.size << " bits never settles";
      } else if (naive > int(index)) {
        why = "a later rule (line " + std::to_string(t->rules[naive].line) + ") matched first";
      }
      ralloc_free(b.shader);
    }
    if (!fired) {
      failures++;
      ADD_FAILURE() << "line " << r.line << " at " << r.size << " bits: " << why << ": " << r.text;
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << list.size() << " rule sizes";
  glsl_type_singleton_decref();
}

// --- random shaders ----------------------------------------------------------------

// A copy of a table whose noted rules (exact only under a stated condition)
// are switched off through an extra flag that is always 0.
struct exact_table {
  std::vector<pyr_algebraic_transform> transforms;
  pyr_algebraic_table table;
  explicit exact_table(const table_ref &t)
  {
    table = *t.table;
    // The lists end where the last state's list ends.
    size_t end = 0;
    const pyr_pass_op_entry *ops = t.table->pass_op_table;
    unsigned max_state = 1;
    for (unsigned op = 0; op < pyr_num_search_ops; op++) {
      if (!ops[op].num_filtered_states)
        continue;
      const unsigned n = ops[op].num_filtered_states, k = op < pyr_search_op_i2f ? pyr_op_infos[op].num_inputs : 1;
      size_t entries = 1;
      if (ops[op].filter)
        for (unsigned i = 0; i < k; i++)
          entries *= n;
      for (size_t e = 0; e < entries; e++)
        max_state = std::max<unsigned>(max_state, ops[op].table[e]);
    }
    for (unsigned s = 0; s <= max_state; s++) {
      size_t o = t.table->transform_offsets[s];
      while (t.table->transforms[o].condition != END)
        o++;
      end = std::max(end, o + 1);
    }
    transforms.assign(t.table->transforms, t.table->transforms + end);
    for (pyr_algebraic_transform &tr : transforms)
      for (unsigned i = 0; i < t.num_rules; i++)
        if (t.rules[i].noted && tr.condition != END && t.rules[i].search == tr.search &&
            t.rules[i].replace == tr.replace && t.rules[i].flag == tr.condition)
          tr.condition = t.num_flags;
    table.transforms = transforms.data();
  }
};

struct random_web {
  opt_shader s;
  std::mt19937_64 rng;
  std::map<std::pair<int, unsigned>, std::vector<pyr_def *>> pool; // (base, bits) -> values
  enum base { F, I, B };
  explicit random_web(uint64_t seed) : rng(seed) {}

  pyr_def *pick(base t, unsigned bits)
  {
    auto &p = pool[{t, bits}];
    if (p.empty() || rng() % 4 == 0) {
      // A constant leaf, or now and then an input word the passes cannot know.
      pyr_def *leaf;
      if (rng() % 6 == 0 && bits >= 8) {
        pyr_def *w = s.in(unsigned(rng() % opt_shader::slots));
        leaf = bits == 32 ? w : bits < 32 ? alu_n(s.b, bits == 8 ? pyr_op_u2u8 : pyr_op_u2u16, 1, bits, {w})
                                          : alu_n(s.b, pyr_op_u2u64, 1, 64, {w});
      } else if (bits == 1) {
        leaf = constant(s.b, 1, 1, {rng() & 1});
      } else {
        leaf = constant(s.b, 1, bits, {leaf_value(rng, bits, t == F)});
      }
      p.push_back(leaf);
      return leaf;
    }
    return p[rng() % p.size()];
  }

  pyr_def *op(pyr_op o, base t, unsigned bits, std::vector<pyr_def *> srcs)
  {
    pyr_def *d = alu_n(s.b, o, 1, bits, srcs);
    pyr_alu_instr *alu = pyr_instr_as_alu(pyr_def_instr(d));
    alu->fp_math_ctrl = pyr_op_infos[o].valid_fp_math_ctrl; // every math-control bit the opcode takes
    pool[{t, bits}].push_back(d);
    return d;
  }

  // One random instruction of a family.
  void step()
  {
    static const unsigned fbits[] = {16, 32, 64}, ibits[] = {8, 16, 32, 64, 1};
    const unsigned fb = fbits[rng() % 3], ib = ibits[rng() % 5];
    static const pyr_op fbin[] = {pyr_op_fadd, pyr_op_fmul, pyr_op_fsub, pyr_op_fmin, pyr_op_fmax};
    static const pyr_op fun[] = {pyr_op_fneg, pyr_op_fabs, pyr_op_fsat, pyr_op_fsign, pyr_op_ffloor,
                                 pyr_op_fceil, pyr_op_ftrunc, pyr_op_ffract, pyr_op_fround_even,
                                 pyr_op_fcanonicalize};
    static const pyr_op fcmp[] = {pyr_op_flt, pyr_op_fge, pyr_op_feq, pyr_op_fneu, pyr_op_fltu, pyr_op_fgeu,
                                  pyr_op_fequ, pyr_op_fneo};
    static const pyr_op ibin[] = {pyr_op_iadd, pyr_op_imul, pyr_op_iand, pyr_op_ior, pyr_op_ixor, pyr_op_umin,
                                  pyr_op_umax, pyr_op_imin, pyr_op_imax, pyr_op_isub};
    static const pyr_op icmp[] = {pyr_op_ieq, pyr_op_ine, pyr_op_ult, pyr_op_uge, pyr_op_ilt, pyr_op_ige};
    static const pyr_op shifts[] = {pyr_op_ishl, pyr_op_ushr, pyr_op_ishr};
    static const pyr_op scmp[] = {pyr_op_slt, pyr_op_sge, pyr_op_seq, pyr_op_sne};
    switch (rng() % 14) {
    case 0:
    case 1: {
      const pyr_op o = fbin[rng() % std::size(fbin)];
      op(o, F, fb, {pick(F, fb), pick(F, fb)});
      break;
    }
    case 2: op(pyr_op_ffma, F, fb, {pick(F, fb), pick(F, fb), pick(F, fb)}); break;
    case 3: op(fun[rng() % std::size(fun)], F, fb, {pick(F, fb)}); break;
    case 4: op(fcmp[rng() % std::size(fcmp)], B, 1, {pick(F, fb), pick(F, fb)}); break;
    case 5: op(scmp[rng() % std::size(scmp)], F, fb, {pick(F, fb), pick(F, fb)}); break;
    case 6:
    case 7: {
      const pyr_op o = ibin[rng() % std::size(ibin)];
      if (ib == 1 && o != pyr_op_iand && o != pyr_op_ior && o != pyr_op_ixor)
        op(pyr_op_iand, B, 1, {pick(B, 1), pick(B, 1)});
      else
        op(o, ib == 1 ? B : I, ib, {pick(ib == 1 ? B : I, ib), pick(ib == 1 ? B : I, ib)});
      break;
    }
    case 8:
      if (ib == 1)
        op(pyr_op_inot, B, 1, {pick(B, 1)});
      else
        op(shifts[rng() % 3], I, ib, {pick(I, ib), pick(I, 32)});
      break;
    case 9:
      if (ib > 1)
        op(icmp[rng() % std::size(icmp)], B, 1, {pick(I, ib), pick(I, ib)});
      else
        op(pyr_op_inot, B, 1, {pick(B, 1)});
      break;
    case 10:
    case 11: {
      // Selects of either kind of value.
      if (rng() % 2)
        op(pyr_op_bcsel, F, fb, {pick(B, 1), pick(F, fb), pick(F, fb)});
      else if (ib == 1)
        op(pyr_op_bcsel, B, 1, {pick(B, 1), pick(B, 1), pick(B, 1)});
      else
        op(pyr_op_bcsel, I, ib, {pick(B, 1), pick(I, ib), pick(I, ib)});
      break;
    }
    case 12:
      if (ib > 1)
        op(rng() % 2 ? pyr_op_ineg : pyr_op_inot, I, ib, {pick(I, ib)});
      else
        op(pyr_op_ixor, B, 1, {pick(B, 1), pick(B, 1)});
      break;
    case 13: {
      // Conversions between the families, to connect the webs.
      switch (rng() % 4) {
      case 0: op(fb == 16 ? pyr_op_b2f16 : fb == 32 ? pyr_op_b2f32 : pyr_op_b2f64, F, fb, {pick(B, 1)}); break;
      case 1:
        if (ib > 1)
          op(ib == 8 ? pyr_op_b2i8 : ib == 16 ? pyr_op_b2i16 : ib == 32 ? pyr_op_b2i32 : pyr_op_b2i64, I, ib,
             {pick(B, 1)});
        break;
      case 2: op(fb == 16 ? pyr_op_f2f16 : fb == 32 ? pyr_op_f2f32 : pyr_op_f2f64, F, fb, {pick(F, 32)}); break;
      default:
        if (ib > 1)
          op(ib == 8 ? pyr_op_u2u8 : ib == 16 ? pyr_op_u2u16 : ib == 32 ? pyr_op_u2u32 : pyr_op_u2u64, I, ib,
             {pick(I, 32)});
        break;
      }
      break;
    }
    }
  }

  // Stores the last values of every pool as 32-bit words or wider.
  void store_results()
  {
    unsigned slot = 0;
    for (auto &[key, values] : pool) {
      for (unsigned i = 0; i < 2 && i < values.size() && slot < opt_shader::slots; i++) {
        pyr_def *v = values[values.size() - 1 - i];
        if (v->bit_size == 1)
          v = alu_n(s.b, pyr_op_b2i32, 1, 32, {v});
        else if (v->bit_size < 32)
          v = alu_n(s.b, pyr_op_u2u32, 1, 32, {v});
        s.out(slot++, v);
      }
    }
  }
};

bool run_exact(pyr_shader *shader, const exact_table &et, const uint8_t *flags)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= pyr_algebraic_impl(impl, flags, &et.table);
  return progress;
}

// A mix whose weight is 1 + c (mix(x, y, 1.0 - s) after the subtraction is
// an addition of the negation) expanded where flrp is lowered: the values,
// up to the expansion's rounding, of x, y and s in [-4, 4].
TEST(PyrAlgebraicRules, ExpandedMixKeepsItsValue)
{
  opt_shader s;
  s.options.lower_flrp32 = true;
  s.b.shader->options = &s.options;
  pyr_def *x = s.in(0), *y = s.in(1), *w = s.in(2);
  s.out(0, pyr_flrp(&s.b, x, y, pyr_fadd(&s.b, pyr_imm_float(&s.b, 1.0f), pyr_fneg(&s.b, w))));
  s.out(1, pyr_flrp(&s.b, x, y, pyr_fadd(&s.b, pyr_imm_float(&s.b, 1.0f), w)));
  s.check.ulp = 64;
  s.check.shape_inputs = [](std::mt19937_64 &rng, pyr_interp_memory &mem) {
    std::vector<uint8_t> &d = mem.buffers[0].data;
    for (size_t i = 0; i + 4 <= d.size(); i += 4) {
      const float f = std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
      memcpy(&d[i], &f, 4);
    }
  };
  EXPECT_TRUE(run_pass(s.shader(), [](pyr_shader *sh) { return pyr_opt_algebraic(sh); }, &s.check));
  unsigned mixes = 0;
  pyr_foreach_block(block, s.impl())
    pyr_foreach_instr(instr, block) mixes += instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == pyr_op_flrp;
  EXPECT_EQ(mixes, 0u) << "the mixes are expanded";
}

// Random webs of float arithmetic, compares, logic and selects at every size,
// with constant leaves (and a few inputs) and every math-control bit set:
// folding alone and the main and late passes then folding give the same bits,
// and the automaton agrees with a plain scan on every instruction.
TEST(PyrAlgebraicRules, RandomShadersKeepTheirValues)
{
  const exact_table main_exact(tables[0]), late_exact(tables[1]);
  unsigned matched = 0;
  for (uint64_t seed = 1; seed <= 48; seed++) {
    random_web w(seed);
    for (unsigned i = 0; i < 60; i++)
      w.step();
    w.store_results();
    EXPECT_PYR_VALID(w.s.shader());

    // Options drawn per seed so that gated rules take part too.
    pyr_compiler_options o = {};
    auto *bytes = reinterpret_cast<uint8_t *>(&o);
    std::mt19937_64 orng(seed * 977);
    for (size_t k = 0; k < sizeof o; k++)
      bytes[k] = (seed % 3 == 0) ? 0 : uint8_t(orng() & 1);
    o.fma_support16 = uint32_t(orng() & 0x1f);
    o.fma_support32 = uint32_t(orng() & 0x1f);
    o.fma_support64 = uint32_t(orng() & 0x1f);
    o.int64_lowering_mask = uint32_t(orng());
    o.doubles_lowering_mask = uint32_t(orng()) & ~0x4000u;
    const uint32_t fc = uint32_t(orng() & 0xfff);
    std::vector<uint8_t> main_flags(tables[0].num_flags + 1, 0), late_flags(tables[1].num_flags + 1, 0);
    tables[0].flags(&o, fc, ZUNA_SHADER_COMPUTE, main_flags.data());
    tables[1].flags(&o, fc, ZUNA_SHADER_COMPUTE, late_flags.data());
    w.s.b.shader->info.float_controls_execution_mode = fc;

    matched += expect_automaton_is_naive(tables[0], w.s.impl(), main_flags.data());
    matched += expect_automaton_is_naive(tables[1], w.s.impl(), late_flags.data());

    pyr_shader *folded = pyr_shader_clone(nullptr, w.s.shader());
    pyr_shader *rewritten = pyr_shader_clone(nullptr, w.s.shader());
    pyr_opt_constant_folding(folded);
    // Each pass as the back end runs it: until it makes no progress.
    for (const auto &[et, flags] : {std::pair{&main_exact, &main_flags}, std::pair{&late_exact, &late_flags}}) {
      unsigned rounds = 0;
      while (rounds < 16 && run_exact(rewritten, *et, flags->data()))
        rounds++;
      EXPECT_LT(rounds, 16u) << "seed " << seed << ": the pass never settles";
      EXPECT_PYR_VALID(rewritten);
    }
    pyr_opt_constant_folding(rewritten);
    EXPECT_PYR_VALID(rewritten);
    pyr_interp_check_result r = pyr_interp_compare(folded, rewritten, w.s.check);
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << "seed " << seed << ": " << r.report;
    ralloc_free(folded);
    ralloc_free(rewritten);
  }
  EXPECT_GT(matched, 100u); // the webs do reach the rules
}

// --- the search over commutative orders ---------------------------------------------

struct search_result {
  bool matched = false;
  uint32_t fp_math_ctrl = 0, variables_seen = 0;
  std::vector<std::pair<const pyr_def *, std::vector<uint8_t>>> variables;
  bool operator==(const search_result &) const = default;
};

search_result result_of(bool matched, const pyr_match_state &st)
{
  search_result r;
  r.matched = matched;
  r.fp_math_ctrl = st.fp_math_ctrl;
  if (!matched)
    return r;
  r.variables_seen = st.variables_seen;
  for (unsigned k = 0; k < PYR_ALGEBRAIC_MAX_VARIABLES; k++)
    if (st.variables_seen & (1u << k))
      r.variables.push_back({st.variables[k].src.def, {st.variables[k].swizzle, st.variables[k].swizzle + 16}});
  return r;
}

// Every order in turn, the math controls gathered over all attempts.
search_result every_order(const pyr_algebraic_table *table, const pyr_search_expression *e, pyr_alu_instr *alu,
                          pyr_match_state &st, unsigned *most_read)
{
  const unsigned c = e->comm_exprs < 8 ? e->comm_exprs : 8;
  st.fp_math_ctrl = 0;
  for (unsigned dir = 0; dir < (1u << c); dir++) {
    st.comm_op_direction = uint8_t(dir);
    st.comm_dirs_read = 0;
    st.variables_seen = 0;
    const bool m = match_expression(table, e, alu, alu->def.num_components, identity_swizzle, &st);
    *most_read = std::max<unsigned>(*most_read, unsigned(__builtin_popcount(st.comm_dirs_read)));
    if (m)
      return result_of(true, st);
  }
  return result_of(false, st);
}

struct search_counts {
  unsigned matched = 0, deep_failures = 0, signature_rejects = 0;
};

// The engine's search, which skips the orders a failed attempt shows must
// fail too, finds what trying every order finds (the same verdict, bindings
// and math controls), for every rule of the table at every ALU instruction.
search_counts expect_search_is_every_order(const table_ref &t, pyr_function_impl *impl)
{
  pyr_index_ssa_defs(impl);
  matcher m(t, impl);
  search_counts n;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_alu)
        continue;
      pyr_alu_instr *alu = pyr_instr_as_alu(instr);
      for (unsigned i = 0; i < t.num_rules; i++) {
        const pyr_search_expression *e = &t.table->values[t.rules[i].search].expr;
        unsigned most_read = 0;
        const search_result want = every_order(t.table, e, alu, m.state, &most_read);
        m.state.fp_math_ctrl = 0;
        const search_result got = result_of(match_search(t.table, e, alu, &m.state), m.state);
        EXPECT_TRUE(got == want) << t.name << " table, line " << t.rules[i].line << " at "
                                 << pyr_op_infos[alu->op].name << ": every order "
                                 << (want.matched ? "matches" : "fails") << ", the search "
                                 << (got.matched ? "matches" : "fails")
                                 << (got.matched == want.matched ? " with other bindings or math controls" : "");
        // The engine's test before the search rejects only what fails.
        const bool fits = search_signature_fits(t.table, t.rules[i].search, alu);
        EXPECT_TRUE(fits || !want.matched) << t.name << " table, line " << t.rules[i].line << " at "
                                           << pyr_op_infos[alu->op].name << ": the signature rejects a match";
        n.matched += want.matched;
        n.deep_failures += !want.matched && most_read >= 4;
        n.signature_rejects += !fits;
      }
    }
  }
  return n;
}

// (M * N) * v in scalar form, as a vertex shader's transform leaves it, at
// sizes 2 to 4, float and integer: each sum's and product's operands in a
// random order, some inner sums using a wrong row entry or used twice, some
// instructions exact, so that matches also fail deep in the pattern after
// several commutative choices.
void matrix_products(opt_shader &s, std::mt19937_64 &rng, unsigned n, bool is_float, unsigned slot)
{
  std::vector<pyr_def *> leaves;
  for (unsigned k = 0; k < 4; k++) {
    pyr_def *word = s.in(k, 4);
    for (unsigned c = 0; c < 4; c++)
      leaves.push_back(pyr_channel(&s.b, word, c));
  }
  const auto leaf = [&] { return leaves[rng() % leaves.size()]; };
  const auto op = [&](bool add, pyr_def *a, pyr_def *b) {
    if (rng() % 2)
      std::swap(a, b);
    const pyr_op o = is_float ? (add ? pyr_op_fadd : pyr_op_fmul) : (add ? pyr_op_iadd : pyr_op_imul);
    pyr_def *d = alu_n(s.b, o, 1, 32, {a, b});
    if (is_float && rng() % 8 == 0)
      pyr_instr_as_alu(pyr_def_instr(d))->fp_math_ctrl = pyr_op_infos[o].valid_fp_math_ctrl;
    return d;
  };
  std::vector<pyr_def *> m(n), v(n);
  for (unsigned j = 0; j < n; j++) {
    m[j] = leaf();
    v[j] = leaf();
  }
  pyr_def *sum = nullptr;
  for (unsigned k = 0; k < n; k++) {
    const unsigned wrong = rng() % 3 == 0 ? unsigned(rng() % n) : n;
    pyr_def *p = nullptr;
    for (unsigned j = 0; j < n; j++) {
      pyr_def *t = op(false, j == wrong ? leaf() : m[j], leaf());
      p = p ? op(true, p, t) : t;
    }
    if (rng() % 6 == 0)
      s.out(slot + 1, p); // a second use: the pattern wants the sum used once
    pyr_def *t = op(false, p, v[k]);
    sum = sum ? op(true, sum, t) : t;
  }
  s.out(slot, sum);
}

TEST(PyrAlgebraicRules, CommutativeSearchFindsWhatEveryOrderFinds)
{
  search_counts matrix;
  for (uint64_t seed = 1; seed <= 24; seed++) {
    opt_shader s;
    std::mt19937_64 rng(seed);
    for (unsigned shape = 0; shape < 3; shape++)
      matrix_products(s, rng, 2 + unsigned(rng() % 3), rng() % 4 != 0, 2 * shape);
    const search_counts c = expect_search_is_every_order(tables[2], s.impl());
    matrix.matched += c.matched;
    matrix.deep_failures += c.deep_failures;
    matrix.signature_rejects += c.signature_rejects;
  }
  EXPECT_GT(matrix.matched, 0u);       // whole products do match
  EXPECT_GT(matrix.deep_failures, 0u); // and some fail after four choices or more
  EXPECT_GT(matrix.signature_rejects, 0u); // some without a search (a row entry read twice)

  search_counts web;
  for (uint64_t seed = 1; seed <= 8; seed++) {
    random_web w(seed);
    for (unsigned i = 0; i < 60; i++)
      w.step();
    w.store_results();
    for (unsigned t = 0; t < 2; t++) {
      const search_counts c = expect_search_is_every_order(tables[t], w.s.impl());
      web.matched += c.matched;
      web.deep_failures += c.deep_failures;
      web.signature_rejects += c.signature_rejects;
    }
  }
  EXPECT_GT(web.matched, 0u);
  EXPECT_GT(web.signature_rejects, 0u);
}

// Constants under the root's sources (a shift by a sum with 32, a compare of
// a masked value with zero) in vectors, each instruction reading its sources
// through a random swizzle: the signature reads such a constant as the match
// does, through the source's swizzle read through the root's, and rejects
// only what the search fails on.
TEST(PyrAlgebraicRules, SignatureReadsConstantsUnderTheRootThroughSwizzles)
{
  search_counts n;
  for (uint64_t seed = 1; seed <= 16; seed++) {
    opt_shader s;
    std::mt19937_64 rng(seed);
    // Source i of d reads components below `from` in a random order.
    const auto shuffle = [&](pyr_def *d, unsigned i, unsigned from) {
      pyr_alu_instr *alu = pyr_instr_as_alu(pyr_def_instr(d));
      for (unsigned k = 0; k < alu->def.num_components; k++)
        alu->src[i].swizzle[k] = uint8_t(rng() % from);
    };
    const auto vec4 = [&](uint64_t hit, uint64_t miss) {
      std::vector<uint64_t> c(4);
      for (uint64_t &v : c)
        v = rng() % 3 ? hit : miss;
      return constant(s.b, 4, 32, c);
    };
    for (unsigned slot = 0; slot < 4; slot++) {
      pyr_def *x = s.in(slot, 4), *y = s.in(slot + 4, 4);
      const unsigned inner = 2 + unsigned(rng() % 3), outer = 1 + unsigned(rng() % inner);
      pyr_def *sum = alu_n(s.b, pyr_op_iadd, inner, 32, {x, vec4(32, 31)});
      shuffle(sum, 0, 4);
      shuffle(sum, 1, 4);
      pyr_def *shift = alu_n(s.b, rng() % 2 ? pyr_op_ishl : pyr_op_ushr, outer, 32, {y, sum});
      shuffle(shift, 1, inner);
      s.out(slot, shift);
      pyr_def *masked = alu_n(s.b, pyr_op_iand, inner, 32, {x, vec4(0x80000000u, 0x40000000u)});
      shuffle(masked, 1, 4);
      pyr_def *cmp = alu_n(s.b, pyr_op_ieq, outer, 1, {masked, vec4(0, 1)});
      shuffle(cmp, 0, inner);
      shuffle(cmp, 1, 4);
      s.out(slot + 4, alu_n(s.b, pyr_op_b2i32, outer, 32, {cmp}));
    }
    for (unsigned t = 0; t < 2; t++) {
      const search_counts c = expect_search_is_every_order(tables[t], s.impl());
      n.matched += c.matched;
      n.signature_rejects += c.signature_rejects;
    }
  }
  EXPECT_GT(n.matched, 0u);
  EXPECT_GT(n.signature_rejects, 0u);
}

} // namespace

} // namespace pyr_algebraic_rules_test
