// The soundness checker of the algebraic rules: evaluates each rule's search
// and replacement on constants with the constant evaluator and fails when
// they differ. Run by the build on the list pyr_algebraic_gen.py writes.
//
//   pyr_algebraic_check LIST CACHE STAMP        the clean check; verdicts of
//                                               unchanged rules come from CACHE
//   pyr_algebraic_check LIST --exhaustive       the full sweep, no cache
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <array>

#include "compiler/pyr/algebraic/pyr_algebraic_check_list.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_constant_eval_internal.h"
#include "compiler/pyr/pyr_search_predicates.h"
#include "util/ralloc.h"

namespace {

// Hashed in front of each rule's key in main. The key covers only the rule's own text from the
// list, so after a change to the checking logic this string has to change too; otherwise old
// verdicts keep being taken from the cache.
constexpr const char *CHECKER_VERSION = "3";

using node = pyr_check_node;

inline node parse_node(std::istringstream &in) { return pyr_parse_check_node(in); }

// One rule at one bit size. modes lists the float control words to evaluate it under, and var_size
// is indexed by variable number. A non-empty note marks a rule known to be inexact: its mismatches
// are measured, but do not count as failures. key is the text that identifies the rule in the
// cache.
struct rule {
  unsigned line = 0, root_size = 0;
  std::vector<uint32_t> modes;
  std::string note, text, key;
  node search, replace;
  unsigned num_vars = 0;
  std::vector<unsigned> var_size;
};

// Grows the table to the highest variable number seen, with 32 bits as the size for numbers not
// met yet. If only variable 2 occurs, num_vars becomes 3 and entries 0 and 1 keep 32. When a
// variable occurs several times, the last visit sets its size.
void collect_vars(const node &n, rule &r)
{
  if (n.kind == 'V') {
    if (n.var + 1 > r.num_vars) {
      r.num_vars = n.var + 1;
      r.var_size.resize(r.num_vars, 32);
    }
    r.var_size[n.var] = n.size;
  }
  for (const node &s : n.srcs)
    collect_vars(s, r);
}

// A shift by 64 is undefined, so full width is handled apart. mask_of(8) is 0xFF and mask_of(1) is
// 1.
uint64_t mask_of(unsigned b) { return b >= 64 ? ~uint64_t(0) : (uint64_t(1) << b) - 1; }

using vec = std::array<pyr_const_value, 16>; // fixed: no allocation per evaluated node

struct sample {
  std::vector<vec> vars; // 16 components each
};

// A scratch shader to call the real variable conditions on constants.
struct predicate_host {
  pyr_builder b;
  std::map<std::string, pyr_search_variable_cond> conds;
  // Answers already computed, since each new one costs building and freeing instructions. The key
  // has to contain everything that can alter the answer.
  std::map<std::string, bool> cache;
  predicate_host() : b(pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "check"))
  {
// Turns each predicate into an entry under its own name, so the condition names written in the
// rule list find the real functions.
#define ADD(name) conds[#name] = pyr_search::name;
    PYR_SEARCH_VARIABLE_CONDS(ADD)
#undef ADD
  }
  ~predicate_host() { ralloc_free(b.shader); }

  // Conditions on the producer say nothing about the value.
  static bool value_independent(const std::string &c)
  {
    return c == "is_not_const" || c == "is_fmul" || c == "is_not_fmul" || c == "is_created_as_float" ||
           c == "is_undef" || c == "is_not_const_and_not_fsign" || c == "cannot_add_output_modifier";
  }

  // Builds a constant holding v and an instruction of the given opcode whose inputs all read it,
  // then asks the predicate about input src. The temporary instructions are gone again on return,
  // so the scratch shader doesn't grow with the number of queries.
  bool holds(const std::string &cond, unsigned op, unsigned src, unsigned n, const vec &v, unsigned size)
  {
    if (value_independent(cond))
      return true;
    std::string key = cond + ":" + std::to_string(op) + ":" + std::to_string(src) + ":" + std::to_string(n) +
                      ":" + std::to_string(size);
    // Only the n components the predicate is asked about enter the key. Each is masked to its size
    // so that bits above it can't split one value into two entries.
    for (unsigned k = 0; k < n; k++)
      key += ":" + std::to_string(pyr_const_value_as_uint(v[k], size) & mask_of(size));
    auto it = cache.find(key);
    if (it != cache.end())
      return it->second;
    // Sixteen components, so that the identity swizzle set below stays in range for whichever
    // width the opcode reads.
    pyr_load_const_instr *lc = pyr_load_const_instr_create(b.shader, 16, size);
    for (unsigned k = 0; k < 16; k++)
      lc->value[k] = v[k];
    // Only the constant is inserted into the block. The ALU instruction stays outside, which is
    // why the cleanup frees it directly but has to remove the constant from the block before
    // freeing it.
    b.cursor = pyr_before_block(pyr_start_block(b.impl));
    pyr_builder_instr_insert(&b, &lc->instr);
    pyr_alu_instr *alu = pyr_alu_instr_create(b.shader, pyr_op(op));
    for (unsigned i = 0; i < pyr_op_infos[op].num_inputs; i++) {
      alu->src[i].src = pyr_src_for_ssa(&lc->def);
      for (unsigned k = 0; k < 16; k++)
        alu->src[i].swizzle[k] = uint8_t(k);
    }
    alu->fp_math_ctrl = pyr_fp_preserve_all; // the full excluded classes
    pyr_def_init(&alu->instr, &alu->def, 1, size);
    pyr_search_analysis analysis = {};
    // Made anew for each query, because the instructions it analyses are freed right after;
    // results kept longer would describe instructions that no longer exist.
    analysis.fp_class_state = pyr_create_fp_analysis_state(b.impl);
    analysis.range_ht = nullptr;
    // at() throws for a name missing from the table, so a misspelled condition ends the run
    // instead of passing as met.
    const bool r = conds.at(cond)(&analysis, alu, src, n, identity_swizzle_bytes());
    pyr_free_fp_analysis_state(&analysis.fp_class_state);
    pyr_instr_free(&alu->instr);
    pyr_instr_remove_v(&lc->instr);
    pyr_instr_free(&lc->instr);
    cache[key] = r;
    return r;
  }

  static const uint8_t *identity_swizzle_bytes()
  {
    static const uint8_t id[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return id;
  }
};

// Set by main before the first rule is checked, and points to a local of main. eval reads it when
// a search variable has a condition.
predicate_host *host;

// State of one evaluation of one side of a rule. The whole recursion shares it, so a flag raised
// deep in the expression is visible to try_sample at the end.
struct eval_ctx {
  const sample *s;
  uint32_t fc;
  bool search;
  bool promise_broken = false;
  bool saw_nan_or_inf = false;
};

// Picks the bit size that selects the evaluator's variant. An opcode with an unsized output uses
// the node's own size. With a fixed output size, as for a comparison giving a 1-bit result, the
// first unsized input decides: comparing two 16-bit values gives 16. If everything is fixed, the
// answer is 32.
unsigned eval_bit_size(const node &n)
{
  const pyr_op_info &info = pyr_op_infos[n.op];
  if (!pyr_alu_type_get_type_size(info.output_type))
    return n.size;
  for (unsigned i = 0; i < info.num_inputs; i++)
    if (!pyr_alu_type_get_type_size(info.input_types[i]))
      return n.srcs[i].size;
  return 32;
}

// Evaluates bottom-up and returns the vector by value. Components beyond those computed stay zero
// from the initialization of out.
vec eval(const node &n, unsigned count, eval_ctx &ctx)
{
  vec out{};
  if (n.kind == 'V') {
    const vec &v = ctx.s->vars[n.var];
    // With count 2 and swizzle {1, 0} this gives {v[1], v[0]}. Variable conditions are not tested
    // here but by the parent, which knows the opcode and input index they are asked for.
    for (unsigned k = 0; k < count; k++)
      out[k] = v[n.swz[k]];
    return out;
  }
  if (n.kind == 'C') {
    pyr_const_value c;
    if (n.ctype == 'f') {
      double d;
      // A float constant is stored as the bits of a double whatever the node's size, so it is
      // first read back as a double and then converted to n.size.
      memcpy(&d, &n.bits, 8);
      c = pyr_const_value_for_float(d, n.size);
    } else if (n.ctype == 'b') {
      // True is 1 at one bit, but all ones at wider sizes.
      c = pyr_const_value_for_uint(n.bits ? (n.size == 1 ? 1 : ~uint64_t(0)) : 0, n.size);
    } else {
      c = pyr_const_value_for_uint(n.size == 1 ? (n.bits != 0) : n.bits, n.size);
    }
    for (unsigned k = 0; k < count; k++)
      out[k] = c;
    return out;
  }
  const pyr_op_info &info = pyr_op_infos[n.op];
  // A fixed output size overrides what the parent asks for; a per-component opcode computes
  // exactly the requested number.
  const unsigned num = info.output_size ? info.output_size : count;
  vec srcs[16];
  pyr_const_value *ptrs[16];
  // The two sides size their unsized inputs differently. With num 1 and input sizes {3, 0}, the
  // search reads 3 and then 1 component. The replacement carries the last fixed size forward and
  // reads 3 and 3.
  unsigned running = num;
  for (unsigned i = 0; i < info.num_inputs; i++) {
    unsigned ni;
    if (ctx.search) {
      ni = info.input_sizes[i] ? info.input_sizes[i] : num;
    } else {
      if (info.input_sizes[i])
        running = info.input_sizes[i];
      ni = running;
    }
    srcs[i] = eval(n.srcs[i], ni, ctx);
    ptrs[i] = srcs[i].data();
    const node &sn = n.srcs[i];
    // A condition that fails doesn't end the evaluation; the flag tells try_sample to drop the
    // sample. "-" means the variable has no condition.
    if (ctx.search && sn.kind == 'V' && sn.cond != "-" &&
        !host->holds(sn.cond, n.op, i, ni, ctx.s->vars[sn.var], sn.size))
      ctx.promise_broken = true;
  }
  // The checker runs in the default float environment throughout, so it calls
  // the evaluators without the per-call environment switch.
  pyr_eval_const_opcode_switch(pyr_op(n.op), out.data(), num, eval_bit_size(n), ptrs, ctx.fc);
  // Looks at computed results only, since variables and constants returned earlier. try_sample
  // therefore tests the inputs separately.
  if (ctx.search && pyr_alu_type_get_base_type(info.output_type) == pyr_type_float) {
    for (unsigned k = 0; k < num; k++) {
      const double d = pyr_const_value_as_float(out[k], n.size);
      if (std::isnan(d) || std::isinf(d))
        ctx.saw_nan_or_inf = true;
    }
  }
  return out;
}

// Combines the bits of the whole tree, so an exclusion on one inner operation relaxes the
// comparison for the entire rule. check_rule reads 0x1 as permission to ignore the sign of zero
// and 0x6 as excluding nan and infinity.
unsigned exclusions(const node &n)
{
  unsigned e = n.kind == 'E' ? n.excl : 0;
  for (const node &s : n.srcs)
    e |= exclusions(s);
  return e;
}

// Edge values of one bit size, as raw bits.
std::vector<uint64_t> edges(unsigned b, bool is_float)
{
  std::vector<uint64_t> e;
  if (is_float && b >= 16) {
    for (double d : {0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, 0.25, 1e3, -7.5, double(INFINITY), -double(INFINITY), double(NAN)})
      e.push_back(pyr_const_value_as_uint(pyr_const_value_for_float(d, b), b));
    // Mantissa width by size, from which the boundary patterns are built. At 16 bits the smallest
    // normal is 1 << 10 = 0x0400, and the largest finite value is 0x7FFF ^ 0x0400 = 0x7BFF.
    const unsigned mant = b == 16 ? 10 : b == 32 ? 23 : 52;
    const uint64_t sign = uint64_t(1) << (b - 1);
    e.push_back(1);                                // smallest denormal
    e.push_back((uint64_t(1) << mant) - 1);        // largest denormal
    e.push_back(uint64_t(1) << mant);              // smallest normal
    e.push_back((sign - 1) ^ (uint64_t(1) << mant)); // largest finite
    e.push_back(sign | 1);
    return e;
  }
  const uint64_t m = mask_of(b);
  // Small sizes yield duplicates: at one bit the list is 0, 1, 1, 0, 1, 0. That only repeats
  // samples and does not change a verdict.
  for (uint64_t v : {uint64_t(0), uint64_t(1), m, uint64_t(2), uint64_t(3), m - 1})
    e.push_back(v & m);
  if (b > 1) {
    const uint64_t sign = uint64_t(1) << (b - 1);
    for (uint64_t v : {sign, sign - 1, sign + 1})
      e.push_back(v & m);
    // Values around powers of two. At 8 bits p is 2, 4 and 6, which gives 4, 3, 5, then 16, 15,
    // 17, then 64, 63, 65. Above 16 bits the step is 5, to keep the pairwise loops short.
    for (unsigned p = 2; p < b; p += (b > 16 ? 5 : 2)) {
      e.push_back((uint64_t(1) << p) & m);
      e.push_back(((uint64_t(1) << p) - 1) & m);
      e.push_back(((uint64_t(1) << p) + 1) & m);
    }
  }
  return e;
}

// A bare variable has no type of its own and answers false; the input type of the operation
// reading it is what counts.
bool touches_float(const node &n)
{
  if (n.kind == 'C')
    return n.ctype == 'f';
  if (n.kind != 'E')
    return false;
  const pyr_op_info &info = pyr_op_infos[n.op];
  if (pyr_alu_type_get_base_type(info.output_type) == pyr_type_float)
    return true;
  for (unsigned i = 0; i < n.srcs.size(); i++)
    if (pyr_alu_type_get_base_type(info.input_types[i]) == pyr_type_float || touches_float(n.srcs[i]))
      return true;
  return false;
}

// The most components any variable of the pattern is read with.
unsigned read_width(const node &n, unsigned count)
{
  if (n.kind == 'V') {
    // A swizzle may read past the components its user takes.
    unsigned w = count;
    // A variable read with count 1 through a swizzle selecting component 3 gives a width of 4, so
    // that fill draws the component that is really used.
    for (unsigned k = 0; k < count && k < 16; k++)
      w = std::max(w, n.swz[k] + 1u);
    return w;
  }
  if (n.kind != 'E')
    return count;
  const pyr_op_info &info = pyr_op_infos[n.op];
  const unsigned c = info.output_size ? info.output_size : count;
  unsigned w = count;
  for (unsigned i = 0; i < n.srcs.size(); i++)
    w = std::max(w, read_width(n.srcs[i], info.input_sizes[i] ? info.input_sizes[i] : c));
  return w;
}

struct var_space {
  unsigned size;
  bool is_float;
  std::vector<uint64_t> edge;
};

// found separates "not a float" from "not in this subtree", as both return false. The first
// occurrence in source order decides, even when a later one reads the same variable as another
// type.
bool node_var_is_float(const node &n, unsigned var, bool *found)
{
  for (unsigned i = 0; i < n.srcs.size(); i++) {
    const node &s = n.srcs[i];
    if (s.kind == 'V' && s.var == var) {
      *found = true;
      return pyr_alu_type_get_base_type(pyr_op_infos[n.op].input_types[i]) == pyr_type_float;
    }
    bool f = false;
    const bool r = node_var_is_float(s, var, &f);
    if (f) {
      *found = true;
      return r;
    }
  }
  return false;
}

// ok starts out true, so it means something only together with checked: a rule whose samples were
// all filtered out ends as ok but not checked, and main records it as "unchecked". worst is the
// largest relative difference seen, infinite where no finite one applies.
struct verdict {
  bool ok = true;
  bool checked = false;
  double worst = 0;
  std::string counterexample;
};

std::string show(const vec &v, unsigned n, unsigned b)
{
  std::string s;
  char buf[64];
  for (unsigned k = 0; k < n; k++) {
    snprintf(buf, sizeof buf, "%s0x%llx", k ? "," : "", (unsigned long long)(pyr_const_value_as_uint(v[k], b) & mask_of(b)));
    s += buf;
  }
  return s;
}

// Works out how each variable is to be sampled and how results are to be compared, then runs
// chosen values followed by random ones through try_sample. A rule without a note ends at its
// first mismatch; one with a note runs on to find its worst difference.
verdict check_rule(const rule &r, bool exhaustive)
{
  verdict v;
  // Seeded from the rule and not from the clock, so the same list gives the same samples and a
  // failure can be reproduced.
  std::mt19937_64 rng(r.line * 7919u + r.root_size);
  std::vector<var_space> space(r.num_vars);
  for (unsigned k = 0; k < r.num_vars; k++) {
    bool found = false;
    space[k].size = r.var_size[k];
    space[k].is_float = node_var_is_float(r.search, k, &found);
    space[k].edge = edges(space[k].size, space[k].is_float);
  }
  const unsigned excl = exclusions(r.search);
  const pyr_op_info &root = pyr_op_infos[r.search.op];
  const bool float_root = pyr_alu_type_get_base_type(root.output_type) == pyr_type_float;
  // An integer-typed root may still be used only as a float. It is then compared by value, so that
  // two nans with different bits count as equal.
  const bool as_float = r.search.cond == "is_only_used_as_float" || r.search.cond == "is_only_used_as_float_nsz";
  const bool nsz_ok = (excl & 0x1) || r.search.cond == "is_only_used_as_float_nsz";
  // 64 means no limit, as the comparison takes the smaller of this and the result size.
  unsigned low_bits = 64;
  if (r.search.cond == "only_lower_8_bits_used")
    low_bits = 8;
  if (r.search.cond == "only_lower_16_bits_used")
    low_bits = 16;
  const unsigned count = root.output_size ? root.output_size : 1;

  auto random_value = [&](unsigned k) -> uint64_t {
    const var_space &sp = space[k];
    // A third of the draws are edge values. The others are raw random bits, of which half are
    // replaced by ordinary numbers when the variable is a float.
    if (rng() % 3 == 0)
      return sp.edge[rng() % sp.edge.size()];
    uint64_t x = rng() & mask_of(sp.size);
    if (sp.is_float && rng() % 2) {
      // Moderate magnitudes, where arithmetic identities are most telling.
      // (Drawn one statement at a time: argument order differs between
      // compilers and targets, and the draws must not.)
      const double mantissa = double(int64_t(rng() % 2000001) - 1000000);
      // Ranges from 0 down to -19. A mantissa of 1000000 with exponent -19 gives about 1.9, with
      // exponent 0 the full million.
      const int exponent = -int(rng() % 20);
      const double d = std::ldexp(mantissa, exponent);
      x = pyr_const_value_as_uint(pyr_const_value_for_float(d, sp.size), sp.size);
    }
    return x;
  };
  // The float controls change nothing in a rule without float operations.
  std::vector<uint32_t> modes = r.modes;
  // One mode is enough then. The test for empty matters because resize(1) on an empty list would
  // add a mode that the rule doesn't have.
  if (!modes.empty() && !touches_float(r.search) && !touches_float(r.replace))
    modes.resize(1);
  // Only the components the search reads are drawn; the rest stay zero.
  const unsigned width = read_width(r.search, count);
  // An entry of -1 in fixed leaves that variable's first component to chance. Components after the
  // first are drawn at random even when the first is fixed.
  auto fill = [&](sample &s, const std::vector<int64_t> &fixed) {
    s.vars.assign(r.num_vars, vec{});
    for (unsigned k = 0; k < r.num_vars; k++)
      for (unsigned c = 0; c < width; c++) {
        const uint64_t x = c == 0 && fixed[k] >= 0 ? uint64_t(fixed[k]) : random_value(k);
        s.vars[k][c] = pyr_const_value_for_uint(x, space[k].size);
      }
  };

  // Returns false only to stop the search, at the first mismatch of a rule without a note. A
  // sample that is skipped returns true, like one that agrees.
  auto try_sample = [&](const sample &s) -> bool {
    for (uint32_t fc : modes) {
      eval_ctx cs{&s, fc, true};
      vec a = eval(r.search, count, cs);
      // Leaves the function instead of trying the next mode: the conditions depend on the sample
      // and not on the float controls, so the other modes would be turned down too.
      if (cs.promise_broken)
        return true;
      if ((excl & 0x6) && cs.saw_nan_or_inf) {
        // Not nan / not inf searches make no promise where such values meet.
        continue;
      }
      // An operation can take nan or infinity and still give an ordinary result, as a comparison
      // does. The results alone therefore don't show whether such a value was involved.
      bool input_special = false;
      if (excl & 0x6)
        for (unsigned k = 0; k < r.num_vars; k++)
          if (space[k].is_float)
            for (unsigned c = 0; c < 16; c++) {
              const double d = pyr_const_value_as_float(s.vars[k][c], space[k].size);
              input_special |= std::isnan(d) || std::isinf(d);
            }
      if (input_special)
        continue;
      eval_ctx cr{&s, fc, false};
      vec b = eval(r.replace, count, cr);
      // Set only once both sides have been evaluated, so skipped samples don't count as evidence.
      v.checked = true;
      for (unsigned c = 0; c < count; c++) {
        const unsigned bs = r.search.size;
        bool same;
        double diff = 0;
        if (float_root || as_float) {
          const double x = pyr_const_value_as_float(a[c], bs), y = pyr_const_value_as_float(b[c], bs);
          // Two nans match whatever their bits. 0.0 == -0.0 is true, so the sign has to be
          // compared separately unless the rule may ignore it.
          same = (std::isnan(x) && std::isnan(y)) || (x == y && (nsz_ok || std::signbit(x) == std::signbit(y)));
          // The difference is relative to the search result: 2 against 2.5 gives 0.25. The floor
          // of 1e-30 avoids a division by zero when the search gives zero.
          if (!same)
            diff = std::isnan(x) || std::isnan(y) || std::isinf(x) || std::isinf(y)
                       ? INFINITY
                       : std::fabs(x - y) / std::fmax(std::fabs(x), 1e-30);
        } else {
          // With only_lower_8_bits_used on a 32-bit result the mask is 0xFF, so differences higher
          // up are ignored.
          const uint64_t m = mask_of(low_bits < bs ? low_bits : bs);
          same = ((pyr_const_value_as_uint(a[c], bs) ^ pyr_const_value_as_uint(b[c], bs)) & m) == 0;
          if (!same)
            diff = INFINITY;
        }
        if (!same) {
          // A mismatch in the sign of zero has a difference of 0 and could not exceed worst. The
          // test for an empty text makes sure that it is still reported.
          if (diff > v.worst || v.counterexample.empty()) {
            v.worst = std::fmax(v.worst, diff);
            std::string ce = "float controls 0x" + [&] {
              char buf[16];
              snprintf(buf, sizeof buf, "%x", fc);
              return std::string(buf);
            }();
            for (unsigned k = 0; k < r.num_vars; k++)
              ce += ", var" + std::to_string(k) + "=" + show(s.vars[k], 4, space[k].size);
            ce += ": search " + show(a, count, bs) + ", replacement " + show(b, count, bs);
            v.counterexample = ce;
          }
          v.ok = false;
          if (r.note.empty())
            return false;
        }
      }
    }
    return true;
  };

  sample s;
  std::vector<int64_t> fixed(r.num_vars, -1);
  const bool small = r.num_vars > 0 && space[0].size == 8;
  bool all8 = true;
  for (const var_space &sp : space)
    all8 &= sp.size == 8;
  // For two variables the counter holds both values: i = 0x1234 gives 0x34 to the first and 0x12
  // to the second.
  if (all8 && r.num_vars <= 2 && r.num_vars > 0) {
    // Every combination at 8 bits.
    const unsigned total = r.num_vars == 1 ? 256 : 65536;
    for (unsigned i = 0; i < total; i++) {
      fixed[0] = i & 0xFF;
      if (r.num_vars == 2)
        fixed[1] = i >> 8;
      fill(s, fixed);
      if (!try_sample(s))
        return v;
    }
  } else if (all8 && small) {
    // Three variables would need 2^24 combinations. Instead each one runs through its 256 values
    // while the others take random edge values, 768 samples in that case.
    for (unsigned k = 0; k < r.num_vars; k++) {
      for (unsigned x = 0; x < 256; x++) {
        for (unsigned o = 0; o < r.num_vars; o++)
          fixed[o] = o == k ? int64_t(x) : int64_t(space[o].edge[rng() % space[o].edge.size()]);
        fill(s, fixed);
        if (!try_sample(s))
          return v;
      }
    }
  } else {
    // Edge values: all pairs for two variables, one at a time for more.
    if (r.num_vars <= 2) {
      // A rule without variables gets one pass through both loops, which compares its constants
      // once.
      const size_t e0 = r.num_vars ? space[0].edge.size() : 1, e1 = r.num_vars > 1 ? space[1].edge.size() : 1;
      for (size_t i = 0; i < e0; i++)
        for (size_t j = 0; j < e1; j++) {
          if (r.num_vars)
            fixed[0] = int64_t(space[0].edge[i]);
          if (r.num_vars > 1)
            fixed[1] = int64_t(space[1].edge[j]);
          fill(s, fixed);
          if (!try_sample(s))
            return v;
        }
    } else {
      for (unsigned k = 0; k < r.num_vars; k++)
        for (uint64_t e : space[k].edge) {
          // Clears the variable fixed in the previous round, so that only variable k is held and
          // the others are drawn.
          std::fill(fixed.begin(), fixed.end(), -1);
          fixed[k] = int64_t(e);
          fill(s, fixed);
          if (!try_sample(s))
            return v;
        }
    }
    if (exhaustive && r.num_vars == 1 && space[0].size == 16) {
      for (unsigned x = 0; x < 65536; x++) {
        fixed[0] = x;
        fill(s, fixed);
        if (!try_sample(s))
          return v;
      }
    }
  }
  // Back to fully random samples; without this the last chosen values would stay fixed for the
  // whole loop.
  std::fill(fixed.begin(), fixed.end(), -1);
  const unsigned randoms = exhaustive ? 50000 : 600;
  for (unsigned i = 0; i < randoms; i++) {
    fill(s, fixed);
    if (!try_sample(s))
      return v;
  }
  return v;
}

// 64-bit FNV-1a: xor first, then multiply. Reading bytes as unsigned char keeps those from 0x80 up
// from being sign-extended. The hashes are stored in the cache file, so a change here makes its
// entries miss.
uint64_t fnv(const std::string &s)
{
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s)
    h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// An R line starts a rule, and T, S and P lines add to the latest one, so they must come after an
// R. P has to follow S, because variables are collected from both sides once P is read. Lines with
// other tags are ignored.
std::vector<rule> read_list(const char *path)
{
  std::ifstream in(path);
  std::vector<rule> rules;
  std::string line;
  while (std::getline(in, line)) {
    // substr(2) throws on a shorter line, so blank lines are dropped first.
    if (line.size() < 2)
      continue;
    const char tag = line[0];
    const std::string rest = line.substr(2);
    if (tag == 'R') {
      rule r;
      std::istringstream is(rest);
      std::string modes;
      is >> r.line >> modes >> r.root_size >> r.note;
      // Fields are split at whitespace, so the list writes an empty note as "-" and the spaces in
      // a note as underscores.
      if (r.note == "-")
        r.note.clear();
      for (auto &ch : r.note)
        if (ch == '_')
          ch = ' ';
      std::istringstream ms(modes);
      std::string m;
      // The modes are hexadecimal and separated by commas: "0,1f" gives 0 and 0x1f.
      while (std::getline(ms, m, ','))
        r.modes.push_back(uint32_t(std::stoul(m, nullptr, 16)));
      // The verdict does not depend on where the rule stands in the file.
      r.key = modes + " " + std::to_string(r.root_size) + " " + r.note + "\n";
      rules.push_back(r);
    } else if (tag == 'T') {
      rules.back().text = rest;
      rules.back().key += line + "\n";
    } else if (tag == 'S' || tag == 'P') {
      std::istringstream is(rest);
      (tag == 'S' ? rules.back().search : rules.back().replace) = parse_node(is);
      rules.back().key += line + "\n";
      if (tag == 'P') {
        collect_vars(rules.back().search, rules.back());
        collect_vars(rules.back().replace, rules.back());
      }
    }
  }
  return rules;
}

} // namespace

// Exits with 2 on wrong usage, 1 when a rule is unsound and 0 otherwise.
int main(int argc, char **argv)
{
  if (argc < 3) {
    fprintf(stderr, "usage: %s LIST CACHE STAMP | LIST --exhaustive\n", argv[0]);
    return 2;
  }
  const bool exhaustive = !strcmp(argv[2], "--exhaustive");
  std::vector<rule> rules = read_list(argv[1]);
  predicate_host ph;
  host = &ph;

  // next collects only the rules of the current list, so entries of removed or changed rules drop
  // out when the cache is rewritten.
  std::map<uint64_t, std::string> cache, next;
  // In a full sweep the cache stays empty, so the lookup below misses and rules get evaluated
  // afresh.
  if (!exhaustive) {
    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
      const size_t sp = line.find(' ');
      if (sp != std::string::npos)
        cache[std::stoull(line.substr(0, sp), nullptr, 16)] = line.substr(sp + 1);
    }
  }

  unsigned failures = 0, evaluated = 0;
  for (const rule &r : rules) {
    const uint64_t h = fnv(std::string(CHECKER_VERSION) + r.key);
    std::string verdict_text;
    auto it = cache.find(h);
    if (it != cache.end()) {
      verdict_text = it->second;
    } else {
      evaluated++;
      verdict v = check_rule(r, exhaustive);
      if (v.ok) {
        verdict_text = v.checked ? "exact" : "unchecked";
      } else if (!r.note.empty()) {
        char buf[64];
        snprintf(buf, sizeof buf, "noted worst relative difference %g", v.worst);
        verdict_text = buf;
        // Expected and kept in the verdicts; the build stays quiet about them.
        if (exhaustive)
          printf("line %u (%u bits): %s (%s): %s\n", r.line, r.root_size, buf, r.note.c_str(),
                 v.counterexample.c_str());
      } else {
        // A failing rule is left out of next, so it is evaluated and reported again on the
        // following run.
        fprintf(stderr, "line %u: rule is not sound at %u bits: %s\n  %s\n", r.line, r.root_size, r.text.c_str(),
                v.counterexample.c_str());
        failures++;
        continue;
      }
    }
    next[h] = verdict_text;
  }
  // Returns before the cache and the stamp are written; a full sweep leaves both untouched.
  if (exhaustive) {
    printf("%zu rule sizes checked, %u unsound\n", rules.size(), failures);
    return failures ? 1 : 0;
  }
  {
    // Written even when rules failed, so the verdicts of the sound ones need not be computed
    // again. The map keeps the lines sorted by hash, whatever the order of the rules.
    std::ofstream out(argv[2]);
    for (auto &[h, t] : next) {
      char buf[32];
      snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
      out << buf << " " << t << "\n";
    }
  }
  if (failures) {
    fprintf(stderr, "%u rule(s) failed the soundness check\n", failures);
    return 1;
  }
  // Reached only without failures, so the stamp file is not updated by a failing run.
  std::ofstream stamp(argv[3]);
  stamp << rules.size() << " rule sizes sound (" << evaluated << " evaluated)\n";
  return 0;
}
