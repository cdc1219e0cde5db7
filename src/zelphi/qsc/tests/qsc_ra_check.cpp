#include "qsc_ra_check.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include "zelphi/qsc/qsc.h"

namespace {

using Val = QscRaChecker::Val;

char kConflict, kImmed, kConst, kFresh, kUndefined;

/* Units of a register: half-register units of a file. */
enum Cls { CLS_FULL, CLS_HALF, CLS_SHARED, CLS_PRED, CLS_COUNT };
constexpr unsigned kUnits = 512;

unsigned elems_of(const qsc_reg *r)
{
   if (r->flags & QSC_REG_ARRAY)
      return r->size;
   return r->wrmask ? 32 - __builtin_clz((unsigned)r->wrmask) : 0;
}

unsigned elem_units(const qsc_reg *r) { return (r->flags & (QSC_REG_HALF | QSC_REG_PREDICATE)) ? 1 : 2; }

unsigned units_of(const qsc_reg *r) { return elems_of(r) * elem_units(r); }

/* The class and first unit of a register operand after allocation. */
bool locate(const qsc_reg *r, bool merged, Cls *cls, unsigned *unit)
{
   unsigned num = r->num;
   if (r->flags & QSC_REG_PREDICATE) {
      if (num < QSC_REGID_P0 || num >= QSC_REGID_P0 + 4)
         return false;
      *cls = CLS_PRED;
      *unit = num - QSC_REGID_P0;
      return true;
   }
   const bool half = r->flags & QSC_REG_HALF;
   /* the address registers are no general registers, half or full: units
    * of their own past the general file (a half a0.x would otherwise land
    * on r30.z with merged registers) */
   if (!(r->flags & QSC_REG_SHARED) && num >= QSC_REGID_A0 && num < QSC_REGID_P0) {
      *cls = CLS_FULL;
      *unit = 400 + (num - QSC_REGID_A0) * 2;
      return true;
   }
   if (r->flags & QSC_REG_SHARED) {
      if (num < QSC_REGID_SHARED_FIRST)
         return false;
      *cls = CLS_SHARED;
      num -= QSC_REGID_SHARED_FIRST;
   } else {
      *cls = half && !merged ? CLS_HALF : CLS_FULL;
   }
   *unit = half ? num : num * 2;
   return *unit < kUnits;
}

std::vector<Val> canon(const qsc_reg *def);
Val canon_piece(const qsc_reg *def, unsigned piece);

/* Predicate definitions that compute what an earlier one computes. */
const std::map<const qsc_reg *, const qsc_reg *> *g_alias;

/* A move of an immediate holds that immediate: a recomputed copy holds the
 * same. */
bool is_imm_move(const qsc_instr *i)
{
   return i && i->opc == OPC_MOV && i->num_srcs == 1 && (i->srcs[0]->flags & QSC_REG_IMMED) &&
          !(i->srcs[0]->flags & QSC_REG_RELATIV) && i->cat1.from_type == i->cat1.to_type;
}

/* A move of a constant holds that constant, as an allocator's recomputed
 * copy of it does: the constant file does not change under the program. */
bool is_const_move(const qsc_instr *i)
{
   return i && i->opc == OPC_MOV && i->num_srcs == 1 && (i->srcs[0]->flags & QSC_REG_CONST) &&
          !(i->srcs[0]->flags & QSC_REG_RELATIV) && i->cat1.from_type == i->cat1.to_type;
}

/* Whether two sources read alike but for the value of a register: the same
 * immediate or constant, and the same modifiers. */
bool same_operand_form(const qsc_reg *a, const qsc_reg *b)
{
   const unsigned form = QSC_REG_IMMED | QSC_REG_CONST | QSC_REG_RELATIV | QSC_REG_MODIFIERS;
   if ((a->flags ^ b->flags) & form)
      return false;
   if (a->flags & QSC_REG_IMMED)
      return a->uim_val == b->uim_val;
   if (a->flags & QSC_REG_CONST)
      return a->num == b->num;
   return true;
}

/* Phis being looked through, against cycles of phis. */
std::vector<const qsc_reg *> g_open_phis;

Val src_piece(const qsc_reg *src, unsigned piece)
{
   if (src->flags & QSC_REG_IMMED)
      return {&kImmed, src->uim_val * 2 + piece};
   if (src->flags & QSC_REG_CONST)
      return {&kConst, src->num * 2u + piece};
   if ((src->flags & QSC_REG_SSA) && src->def)
      return canon_piece(src->def, piece);
   return {};
}

Val canon_piece(const qsc_reg *def, unsigned piece)
{
   if (g_alias) {
      auto a = g_alias->find(def);
      if (a != g_alias->end())
         def = a->second;
   }
   const qsc_instr *i = def->instr;
   if (is_imm_move(i))
      return {&kImmed, i->srcs[0]->uim_val * 2 + piece};
   if (is_const_move(i))
      return {&kConst, i->srcs[0]->num * 2u + piece};
   /* a parallel copy copies; a phi joining one value (or itself) is that value */
   if (i && i->opc == OPC_META_PARALLEL_COPY) {
      for (unsigned d = 0; d < i->num_dsts && d < i->num_srcs; d++)
         if (i->dsts[d] == def) {
            const Val v = src_piece(i->srcs[d], piece);
            if (v.id)
               return v;
         }
   }
   if (i && i->opc == OPC_META_PHI &&
       std::find(g_open_phis.begin(), g_open_phis.end(), def) == g_open_phis.end()) {
      /* The web of phis and copies around this phi: when everything else it
       * reaches is one value, every phi of it holds that value. */
      g_open_phis.push_back(def);
      /* A phi whose sources, itself aside, are one value is that value,
       * however large the web of phis beyond that value is. */
      Val one_src;
      bool trivial = true;
      for (unsigned k = 0; k < i->num_srcs && trivial; k++) {
         const qsc_reg *src = i->srcs[k];
         if (src && (src->flags & QSC_REG_SSA) && src->def == def)
            continue;
         const Val v = src ? src_piece(src, piece) : Val{};
         trivial = v.id && (!one_src.id || v == one_src) && !(v.id == def && v.piece == piece);
         one_src = v;
      }
      if (trivial && one_src.id) {
         g_open_phis.pop_back();
         return one_src;
      }
      std::vector<const qsc_reg *> seen, work = {def};
      Val same;
      bool one = true;
      while (!work.empty() && one) {
         const qsc_reg *p = work.back();
         work.pop_back();
         if (std::find(seen.begin(), seen.end(), p) != seen.end())
            continue;
         seen.push_back(p);
         for (unsigned k = 0; k < p->instr->num_srcs && one; k++) {
            const qsc_reg *src = p->instr->srcs[k];
            /* through copies */
            while (src && (src->flags & QSC_REG_SSA) && src->def && src->def->instr &&
                   src->def->instr->opc == OPC_META_PARALLEL_COPY) {
               const qsc_instr *pc = src->def->instr;
               const qsc_reg *next = nullptr;
               for (unsigned e = 0; e < pc->num_dsts && e < pc->num_srcs; e++)
                  if (pc->dsts[e] == src->def)
                     next = pc->srcs[e];
               src = next;
            }
            Val v;
            if (src && (src->flags & QSC_REG_SSA) && src->def && src->def->instr &&
                src->def->instr->opc == OPC_META_PHI) {
               work.push_back(src->def);
               continue;
            }
            if (src)
               v = src_piece(src, piece);
            if (v.piece == piece && std::find(seen.begin(), seen.end(), v.id) != seen.end())
               continue; /* a phi of the web again, through splits and collects */
            one = v.id && (!same.id || v == same);
            same = v;
         }
      }
      g_open_phis.pop_back();
      if (one && same.id)
         return same;
   }
   if (i && i->opc == OPC_META_SPLIT && i->srcs[0]->def)
      return canon_piece(i->srcs[0]->def, i->split.off * elem_units(def) + piece);
   if (i && i->opc == OPC_META_COLLECT) {
      const unsigned eu = elem_units(def), j = piece / eu;
      if (j < i->num_srcs && i->srcs[j] && (i->srcs[j]->flags & QSC_REG_SSA) && i->srcs[j]->def)
         return canon_piece(i->srcs[j]->def, piece % eu);
      if (j < i->num_srcs && i->srcs[j] && (i->srcs[j]->flags & QSC_REG_IMMED))
         return {&kImmed, i->srcs[j]->uim_val * 2 + piece % eu};
      if (j < i->num_srcs && i->srcs[j] && (i->srcs[j]->flags & QSC_REG_CONST) &&
          !(i->srcs[j]->flags & QSC_REG_RELATIV))
         return {&kConst, i->srcs[j]->num * 2u + piece % eu};
      /* a component the program leaves undefined may hold anything */
      if (j < i->num_srcs && i->srcs[j] && (i->srcs[j]->flags & QSC_REG_SSA) && !i->srcs[j]->def)
         return {&kUndefined, 0};
   }
   return {def, piece};
}

std::vector<Val> canon(const qsc_reg *def)
{
   std::vector<Val> v;
   for (unsigned p = 0; p < units_of(def); p++)
      v.push_back(canon_piece(def, p));
   return v;
}

std::vector<Val> source_pieces(const qsc_reg *src)
{
   if (src->flags & QSC_REG_IMMED) {
      const unsigned n = elem_units(src);
      std::vector<Val> v;
      for (unsigned p = 0; p < n; p++)
         v.push_back({&kImmed, src->uim_val * 2 + p});
      return v;
   }
   if (src->flags & QSC_REG_CONST)
      return {{&kConst, src->num * 2u}, {&kConst, src->num * 2u + 1}};
   return canon(src->def);
}

/* A private-memory slot: what the base register holds and a byte offset. */
typedef std::tuple<const void *, uint32_t, int32_t> Slot;

struct State {
   std::vector<Val> u[CLS_COUNT];
   std::vector<const qsc_instr *> writer[CLS_COUNT];
   std::map<Slot, Val> slots; /* 16-bit pieces */
   /* What a slot no store reached holds: nothing usable, except that while
    * a loop's back edge is not known yet it may hold a value of the
    * header's phis that no known edge defines (the back edge decides). */
   Val unwritten{&kConflict, 0};
   State()
   {
      for (unsigned c = 0; c < CLS_COUNT; c++) {
         u[c].assign(kUnits, Val{});
         writer[c].assign(kUnits, nullptr);
      }
   }
};

Val meet(Val a, Val b)
{
   if (!a.id)
      return b;
   if (!b.id)
      return a;
   if (a != b)
      return Val{&kConflict, 0};
   if (a.phis != b.phis)
      a.phis = nullptr;
   return a;
}

/* Whether a place holding `v` holds the piece `want`, also as one of the
 * phis' pieces it may be. */
bool holds(const Val &v, const Val &want)
{
   return v.id && (v == want || (v.phis && std::find(v.phis->begin(), v.phis->end(), want) != v.phis->end()));
}

bool identical(const std::vector<Val> &a, const std::vector<Val> &b)
{
   return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Val &x, const Val &y) { return x.identical(y); });
}

std::string opname(uint32_t opc)
{
   const char *n = opc == OPC_MOV ? "mov" : disasm_a3xx_instr_name(opc);
   return n && *n ? n : "opcode " + std::to_string(opc);
}

std::string describe(Val v)
{
   std::ostringstream o;
   if (!v.id)
      o << "nothing";
   else if (v.id == &kConflict)
      o << "disagreeing values";
   else if (v.id == &kImmed)
      o << "immediate piece " << v.piece;
   else if (v.id == &kFresh)
      o << "an unrelated value";
   else if (v.id == &kUndefined)
      o << "an undefined value";
   else if (v.id == &kConst)
      o << "constant piece " << v.piece;
   else {
      const qsc_reg *r = (const qsc_reg *)v.id;
      o << "value ssa_" << (r->instr ? r->instr->serial : 0) << " piece " << v.piece;
   }
   return o.str();
}

struct Walker {
   const QscRaChecker &ck;
   std::ostringstream *err; /* null while iterating */

   /* Reads units of a plain register operand. */
   bool operand(const qsc_reg *r, unsigned n_units, Cls *cls, unsigned *unit) const
   {
      (void)n_units;
      return locate(r, ck.merged, cls, unit);
   }

   std::vector<Val> read(const State &s, const qsc_reg *r, unsigned n) const
   {
      std::vector<Val> v;
      if (r->flags & QSC_REG_IMMED) {
         for (unsigned p = 0; p < n; p++)
            v.push_back({&kImmed, r->uim_val * 2 + p});
         return v;
      }
      if (r->flags & QSC_REG_CONST) {
         for (unsigned p = 0; p < n; p++)
            v.push_back({&kConst, r->num * 2u + p});
         return v;
      }
      Cls c;
      unsigned u;
      if (!operand(r, n, &c, &u)) {
         v.assign(n, Val{&kConflict, 0});
         return v;
      }
      for (unsigned p = 0; p < n; p++)
         v.push_back(u + p < kUnits ? s.u[c][u + p] : Val{&kConflict, 0});
      return v;
   }

   void write(State &s, const qsc_reg *r, const std::vector<Val> &v, const qsc_instr *by) const
   {
      /* an alias binds a number in the alias table, a render target or an
       * alias register: no general register changes */
      if (by && by->opc == OPC_ALIAS)
         return;
      Cls c;
      unsigned u;
      if (!operand(r, (unsigned)v.size(), &c, &u))
         return;
      for (unsigned p = 0; p < v.size() && u + p < kUnits; p++) {
         s.u[c][u + p] = v[p];
         s.writer[c][u + p] = by;
      }
   }

   /* Spill stores and reloads: base register, then value, count and offset. */
   void step_private(State &s, const qsc_instr *i) const
   {
      const bool store = i->opc == OPC_STP;
      const qsc_reg *value = store ? i->srcs[1] : i->dsts[0];
      const unsigned count = i->srcs[2]->uim_val;
      const unsigned n = count * elem_units(value);
      const int32_t offset = store ? i->cat6.dst_offset : i->srcs[1]->iim_val;
      const Val base = read(s, i->srcs[0], 1)[0];
      if (store) {
         std::vector<Val> v = read(s, value, n);
         for (unsigned p = 0; p < n; p++)
            s.slots[Slot(base.id, base.piece, offset + 2 * (int32_t)p)] = v[p];
         return;
      }
      std::vector<Val> v;
      for (unsigned p = 0; p < n; p++) {
         auto it = s.slots.find(Slot(base.id, base.piece, offset + 2 * (int32_t)p));
         v.push_back(it == s.slots.end() ? s.unwritten : it->second);
      }
      write(s, value, v, i);
   }

   /* An instruction the allocator made: moves, swaps and recomputations. */
   void step_new(State &s, const qsc_instr *i, const qsc_instr *next1, const qsc_instr *next2, int *skip) const
   {
      if ((i->opc == OPC_STP || i->opc == OPC_LDP) && i->num_srcs == 3) {
         step_private(s, i);
         return;
      }
      if (i->opc == OPC_MOV && i->num_dsts == 1 && i->num_srcs == 1 && i->repeat) {
         /* a repeated move of a whole value: element k from the source's
          * element k ((r)) or from its only element */
         const qsc_reg *d = i->dsts[0], *src = i->srcs[0];
         const unsigned n = elem_units(d), count = i->repeat + 1u;
         const bool steps = src->flags & QSC_REG_R;
         std::vector<Val> from = read(s, src, steps ? count * n : n), v;
         for (unsigned k = 0; k < count; k++)
            for (unsigned p = 0; p < n; p++)
               v.push_back(from[(steps ? k * n : 0) + p]);
         write(s, d, v, i);
         return;
      }
      if (i->opc == OPC_MOV && i->num_dsts == 1 && i->num_srcs == 1) {
         const qsc_reg *d = i->dsts[0], *src = i->srcs[0];
         const unsigned n = elem_units(d);
         std::vector<Val> v;
         if (!(src->flags & (QSC_REG_IMMED | QSC_REG_CONST)) && !(src->flags & QSC_REG_HALF) && n == 1)
            v = read(s, src, 2); /* u32 to u16: the low half */
         else
            v = read(s, src, n);
         v.resize(n);
         write(s, d, v, i);
         return;
      }
      if (i->opc == OPC_SWZ && i->num_dsts == 2 && i->num_srcs == 2) {
         const unsigned n = elem_units(i->dsts[0]);
         std::vector<Val> a = read(s, i->srcs[0], n), b = read(s, i->srcs[1], n);
         write(s, i->dsts[0], a, i);
         write(s, i->dsts[1], b, i);
         return;
      }
      if (i->opc == OPC_SHR_B && (i->dsts[0]->flags & QSC_REG_HALF) && !(i->srcs[0]->flags & QSC_REG_HALF) &&
          (i->srcs[1]->flags & QSC_REG_IMMED) && i->srcs[1]->uim_val == 16) {
         std::vector<Val> v = read(s, i->srcs[0], 2);
         write(s, i->dsts[0], {v[1]}, i);
         return;
      }
      if (i->opc == OPC_XOR_B && next1 && next2 && next1->opc == OPC_XOR_B && next2->opc == OPC_XOR_B) {
         const qsc_reg *a = i->dsts[0], *b = i->srcs[1];
         auto same = [](const qsc_reg *x, const qsc_reg *y) {
            return x->num == y->num && ((x->flags ^ y->flags) & (QSC_REG_HALF | QSC_REG_SHARED)) == 0;
         };
         if (same(i->srcs[0], a) && same(next1->dsts[0], b) && same(next1->srcs[0], b) && same(next1->srcs[1], a) &&
             same(next2->dsts[0], a) && same(next2->srcs[0], a) && same(next2->srcs[1], b)) {
            const unsigned n = elem_units(a);
            std::vector<Val> va = read(s, a, n), vb = read(s, b, n);
            write(s, a, vb, i);
            write(s, b, va, i);
            *skip = 2;
            return;
         }
      }
      /* A recomputation: an instruction of the program whose sources now
       * hold the same values. */
      for (const auto &kv : ck.reads) {
         const qsc_instr *orig = kv.first;
         /* the payload holds what the sources alone do not tell: a
          * compare's condition, a conversion's types */
         if (orig->opc != i->opc || orig->num_srcs != i->num_srcs || orig->num_dsts != i->num_dsts ||
             memcmp(orig->payload, i->payload, sizeof(orig->payload)))
            continue;
         bool match = true;
         for (const QscRaChecker::Read &r : kv.second) {
            if (r.src >= i->num_srcs || read(s, i->srcs[r.src], (unsigned)r.pieces.size()) != r.pieces) {
               match = false;
               break;
            }
         }
         for (unsigned k = 0; match && k < i->num_srcs; k++)
            match = same_operand_form(orig->srcs[k], i->srcs[k]);
         /* a compare into a register and one into a predicate are not one
          * value */
         for (unsigned d = 0; match && d < i->num_dsts; d++)
            match = !((orig->dsts[d]->flags ^ i->dsts[d]->flags) & (QSC_REG_PREDICATE | QSC_REG_HALF));
         if (!match)
            continue;
         auto w = ck.writes.find(orig);
         for (unsigned d = 0; w != ck.writes.end() && d < i->num_dsts; d++)
            write(s, i->dsts[d], w->second[d], i);
         return;
      }
      for (unsigned d = 0; d < i->num_dsts; d++)
         write(s, i->dsts[d], std::vector<Val>(units_of(i->dsts[d]), Val{&kFresh, 0}), i);
   }

   void step(State &s, const qsc_block *b, unsigned index, const qsc_instr *i, const qsc_instr *n1,
             const qsc_instr *n2, int *skip) const
   {
      auto r = ck.reads.find(i);
      if (r == ck.reads.end()) {
         step_new(s, i, n1, n2, skip);
         return;
      }
      for (const QscRaChecker::Read &rd : r->second) {
         const qsc_reg *src = i->srcs[rd.src];
         std::vector<Val> have = read(s, src, (unsigned)rd.pieces.size());
         for (unsigned p = 0; err && p < rd.pieces.size(); p++) {
            if (holds(have[p], rd.pieces[p]) || rd.pieces[p].id == &kUndefined)
               continue;
            Cls c;
            unsigned u = 0;
            locate(src, ck.merged, &c, &u);
            *err << "block " << qsc_block_id(b) << " instruction " << index << " (" << opname(i->opc)
                 << ") source " << rd.src << ": unit " << u + p << " holds " << describe(have[p]) << ", expected "
                 << describe(rd.pieces[p]);
            const qsc_instr *w = u + p < kUnits ? s.writer[c][u + p] : nullptr;
            if (w && w != i) {
               *err << " (last written by " << opname(w->opc) << ")";
            }
            *err << "\n";
            break;
         }
      }
      auto w = ck.writes.find(i);
      for (unsigned d = 0; w != ck.writes.end() && d < i->num_dsts; d++)
         write(s, i->dsts[d], w->second[d], i);
   }
};

} // namespace

void QscRaChecker::record(qsc_ir *ir, bool merged_regs)
{
   merged = merged_regs;
   std::vector<const qsc_instr *> predicate_defs;
   std::map<const qsc_reg *, const qsc_reg *> alias;
   reads.clear();
   writes.clear();
   phis.clear();
   /* Equal predicate computations are one value: a recomputation of either
    * stands for both. */
   qsc_foreach_block (b, &ir->blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         if (i->num_dsts != 1 || !(i->dsts[0]->flags & QSC_REG_PREDICATE))
            continue;
         const qsc_instr *same = nullptr;
         for (const qsc_instr *o : predicate_defs) {
            if (o->opc != i->opc || o->num_srcs != i->num_srcs || memcmp(o->payload, i->payload, sizeof(o->payload)))
               continue;
            bool eq = true;
            for (unsigned s = 0; s < i->num_srcs && eq; s++) {
               const qsc_reg *a = o->srcs[s], *c = i->srcs[s];
               /* a relative constant depends on a0, which is no source */
               eq = same_operand_form(a, c) && !(a->flags & QSC_REG_RELATIV) &&
                    ((a->flags & (QSC_REG_IMMED | QSC_REG_CONST)) || (a->def && c->def && canon(a->def) == canon(c->def)));
            }
            if (eq) {
               same = o;
               break;
            }
         }
         if (same)
            alias[i->dsts[0]] = same->dsts[0];
         else
            predicate_defs.push_back(i);
      }
   }
   g_alias = &alias;
   qsc_foreach_block (b, &ir->blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         if (i->opc == OPC_META_PHI) {
            Phi phi;
            phi.dst = i->dsts[0];
            phi.self = canon(phi.dst); /* pieces joining one value are that value */
            for (unsigned s = 0; s < i->num_srcs; s++)
               phi.incoming.push_back(i->srcs[s] && (i->srcs[s]->def || (i->srcs[s]->flags & QSC_REG_IMMED))
                                         ? source_pieces(i->srcs[s])
                                         : std::vector<Val>());
            phis[b].push_back(phi);
            continue;
         }
         std::vector<Read> rd;
         for (unsigned s = 0; s < i->num_srcs; s++) {
            const qsc_reg *src = i->srcs[s];
            if (src && (src->flags & QSC_REG_SSA) && src->def && !(src->flags & QSC_REG_ARRAY)) {
               /* components outside the write mask are not read (an end
                * whose constant components alias.rt writes) */
               std::vector<Val> v = canon(src->def);
               for (unsigned p = 0; p < v.size(); p++)
                  if (src->wrmask && !(src->wrmask & (1u << (p / elem_units(src)))))
                     v[p] = {&kUndefined, 0};
               rd.push_back({s, v});
            }
         }
         reads[i] = rd;
         std::vector<std::vector<Val>> wr;
         for (unsigned d = 0; d < i->num_dsts; d++)
            wr.push_back(canon(i->dsts[d]));
         writes[i] = wr;
      }
   }
   g_alias = nullptr;
}

std::string QscRaChecker::check(qsc_ir *ir) const
{
   std::vector<const qsc_block *> blocks;
   std::map<const qsc_block *, State> out;
   /* the phi candidates of slots, each list kept once */
   struct ByPieces {
      bool operator()(const std::vector<Val> &a, const std::vector<Val> &b) const
      {
         return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const Val &x, const Val &y) {
            return std::tie(x.id, x.piece) < std::tie(y.id, y.piece);
         });
      }
   };
   std::set<std::vector<Val>, ByPieces> candidate_sets;
   qsc_foreach_block (b, &ir->blocks)
      blocks.push_back(b);

   /* A block's entry state: the predecessors' exit states met unit by unit
    * and slot by slot. Where they disagree, a phi of the block may join
    * them: a place holding each predecessor's incoming value of the phi
    * holds the phi's value, wherever the allocator or spiller put it. */
   auto entry = [&](const qsc_block *b) {
      State in;
      auto ph = phis.find(b);
      std::vector<std::pair<unsigned, const State *>> preds;
      for (uint32_t p = 0; p < b->preds_count; p++) {
         auto o = out.find(b->preds[p]);
         if (o != out.end())
            preds.push_back({p, &o->second});
      }
      /* Allocated phis: their destination's units give the piece. */
      std::vector<std::pair<Cls, unsigned>> at;
      if (ph != phis.end())
         for (const Phi &phi : ph->second) {
            Cls c = CLS_COUNT;
            unsigned u = 0;
            /* a phi the spiller removed was never given a register */
            if (phi.dst->num == QSC_REGID_INVALID || !locate(phi.dst, merged, &c, &u))
               c = CLS_COUNT;
            at.push_back({c, u});
         }
      /* The pieces of `phi` (only `piece` unless it is ~0u) that every
       * predecessor's place holds; all ones when no known edge defines it. */
      auto phi_mask = [&](const Phi &phi, unsigned piece, auto get) {
         /* only the first 64 pieces are tracked */
         uint64_t ks = ~0ull;
         if (piece != ~0u)
            ks = piece < 64 ? 1ull << piece : 0;
         for (auto &pr : preds) {
            const Val v = get(*pr.second);
            const std::vector<Val> *want = pr.first < phi.incoming.size() ? &phi.incoming[pr.first] : nullptr;
            if (!want || want->empty())
               continue; /* undefined along this edge: anything will do */
            uint64_t m = 0;
            for (unsigned k = 0; k < want->size() && k < 64; k++)
               if (holds(v, (*want)[k]))
                  m |= 1ull << k;
            ks &= m;
         }
         return ks;
      };
      /* The piece of `phi` that every predecessor's place holds, only
       * `piece` unless it is ~0u; nothing when they do not agree. */
      auto phi_piece = [&](const Phi &phi, unsigned piece, auto get) {
         const uint64_t ks = phi_mask(phi, piece, get);
         if (ks && ks != ~0ull && __builtin_ctzll(ks) < (int)phi.self.size())
            return phi.self[__builtin_ctzll(ks)];
         return Val{};
      };
      /* A slot the known predecessors agree on, at a block some of whose
       * predecessors are not known yet (a loop header before its back
       * edge): it may hold a phi's value, which the spiller keeps in the
       * slot of its sources; the back edge decides on a later pass. */
      auto may_be_phi = [&](Val raw, auto get, int cls) {
         if (cls >= 0 || preds.size() == b->preds_count || ph == phis.end())
            return raw;
         std::vector<Val> candidates;
         for (const Phi &phi : ph->second) {
            const Val v = phi_piece(phi, ~0u, get);
            if (v.id)
               candidates.push_back(v);
         }
         if (!candidates.empty())
            raw.phis = &*candidate_sets.insert(candidates).first;
         return raw;
      };
      /* piece: -1 when the place is not known to be a phi's */
      auto combine = [&](auto get, int cls, unsigned unit) {
         Val raw;
         for (auto &pr : preds)
            raw = meet(raw, get(*pr.second));
         if (ph == phis.end())
            return raw;
         /* first the phi whose destination is here (before the plain meet, so
          * that a loop's phis hold their own values while the back edge is
          * not known yet), then the meet, then any phi */
         std::vector<Val> any;
         for (size_t t = 0; t < 2 * ph->second.size(); t++) {
            const size_t n = t % ph->second.size();
            const Phi &phi = ph->second[n];
            const bool here = at[n].first != CLS_COUNT && (int)at[n].first == cls && unit >= at[n].second &&
                              unit < at[n].second + units_of(phi.dst);
            if (here != (t < ph->second.size()))
               continue;
            if (!here && raw.id != &kConflict)
               return may_be_phi(raw, get, cls);
            const Val v = phi_piece(phi, here ? unit - at[n].second : ~0u, get);
            if (v.id && here)
               return v;
            if (v.id)
               any.push_back(v);
         }
         /* Several phis match where they differ only along edges that
          * leave them undefined: the place holds each of them wherever it
          * is defined, and a read of any of them finds it. */
         if (any.size() > 1) {
            Val v = any[0];
            v.phis = &*candidate_sets.insert(any).first;
            return v;
         }
         return any.empty() ? raw : any[0];
      };
      for (unsigned c = 0; c < CLS_COUNT; c++)
         for (unsigned u = 0; u < kUnits; u++) {
            in.u[c][u] = combine([&](const State &s) { return s.u[c][u]; }, (int)c, u);
            for (auto &pr : preds)
               if (!in.writer[c][u])
                  in.writer[c][u] = pr.second->writer[c][u];
         }
      /* A slot some predecessor never wrote holds nothing usable; at a
       * loop header before its back edge, it may hold any piece of a phi
       * that what the known edges left there can be. */
      for (auto &pr : preds)
         in.unwritten = &pr == &preds[0] ? pr.second->unwritten : meet(in.unwritten, pr.second->unwritten);
      if (preds.size() != b->preds_count && ph != phis.end()) {
         std::vector<Val> candidates;
         if (in.unwritten.phis)
            candidates = *in.unwritten.phis;
         for (const Phi &phi : ph->second) {
            const uint64_t ks = phi_mask(phi, ~0u, [](const State &s) { return s.unwritten; });
            for (unsigned k = 0; k < phi.self.size(); k++)
               if (k < 64 ? (ks >> k) & 1 : ks == ~0ull)
                  candidates.push_back(phi.self[k]);
         }
         if (!candidates.empty())
            in.unwritten.phis = &*candidate_sets.insert(candidates).first;
      }
      std::set<Slot> slots;
      for (auto &pr : preds)
         for (const auto &kv : pr.second->slots)
            slots.insert(kv.first);
      for (const Slot &sl : slots)
         in.slots[sl] = combine([&](const State &s) {
            auto it = s.slots.find(sl);
            return it == s.slots.end() ? s.unwritten : it->second;
         }, -1, 0);
      /* shared registers also flow along edges no branch takes; a logical
       * edge is already met above, phis included */
      for (uint32_t p = 0; p < b->physical_preds_count; p++) {
         bool logical = false;
         for (uint32_t q = 0; q < b->preds_count && !logical; q++)
            logical = b->preds[q] == b->physical_preds[p];
         auto o = out.find(b->physical_preds[p]);
         if (logical || o == out.end())
            continue;
         for (unsigned u = 0; u < kUnits; u++) {
            in.u[CLS_SHARED][u] = meet(in.u[CLS_SHARED][u], o->second.u[CLS_SHARED][u]);
            if (!in.writer[CLS_SHARED][u])
               in.writer[CLS_SHARED][u] = o->second.writer[CLS_SHARED][u];
         }
      }
      return in;
   };

   auto run = [&](const qsc_block *b, std::ostringstream *err) {
      State s = entry(b);
      Walker w{*this, err};
      std::vector<const qsc_instr *> list;
      qsc_foreach_instr (i, &b->instr_list)
         list.push_back(i);
      for (size_t k = 0; k < list.size(); k++) {
         int skip = 0;
         w.step(s, b, (unsigned)k, list[k], k + 1 < list.size() ? list[k + 1] : nullptr,
                k + 2 < list.size() ? list[k + 2] : nullptr, &skip);
         k += skip;
      }
      return s;
   };

   auto same = [](const State &x, const State &y) {
      for (unsigned c = 0; c < CLS_COUNT; c++)
         if (!identical(x.u[c], y.u[c]))
            return false;
      return x.unwritten.identical(y.unwritten) &&
             std::equal(x.slots.begin(), x.slots.end(), y.slots.begin(), y.slots.end(),
                        [](const auto &p, const auto &q) { return p.first == q.first && p.second.identical(q.second); });
   };
   /* Blocks come in program order, a loop's blocks one after the other from
    * its header to its last back edge. A loop is solved whole before what
    * follows it, and again from scratch whenever it is entered anew: what
    * its back edges carried from an earlier entry state (a guess of an
    * enclosing or earlier loop still unsolved) would otherwise meet the
    * new entry state as a disagreement that sustains itself around the
    * loop. */
   std::map<const qsc_block *, size_t> pos;
   for (size_t k = 0; k < blocks.size(); k++)
      pos[blocks[k]] = k;
   std::function<void(size_t, size_t)> solve = [&](size_t from, size_t to) {
      for (size_t k = from; k < to;) {
         const qsc_block *b = blocks[k];
         size_t last = k;
         bool loop = false;
         for (uint32_t p = 0; p < b->preds_count; p++) {
            auto at = pos.find(b->preds[p]);
            if (at != pos.end() && at->second >= k && at->second < to) {
               last = std::max(last, at->second);
               loop = true;
            }
         }
         if (!loop) {
            out[b] = run(b, nullptr);
            k++;
            continue;
         }
         for (size_t j = k; j <= last; j++)
            out.erase(blocks[j]);
         for (unsigned iter = 0; iter < 64; iter++) {
            std::map<const qsc_block *, State> before;
            for (size_t j = k; j <= last; j++)
               if (out.count(blocks[j]))
                  before.emplace(blocks[j], out[blocks[j]]);
            out[b] = run(b, nullptr);
            solve(k + 1, last + 1);
            bool stable = before.size() == last - k + 1;
            for (size_t j = k; j <= last && stable; j++)
               stable = same(before.at(blocks[j]), out.at(blocks[j]));
            if (stable)
               break;
         }
         k = last + 1;
      }
   };
   solve(0, blocks.size());
   /* anything else that flows backwards (shared registers along physical
    * edges) */
   for (unsigned iter = 0; iter < 64; iter++) {
      bool changed = false;
      for (const qsc_block *b : blocks) {
         State s = run(b, nullptr);
         auto o = out.find(b);
         if (o == out.end() || !same(o->second, s)) {
            out[b] = s;
            changed = true;
         }
      }
      if (!changed)
         break;
   }
   std::ostringstream err;
   for (const qsc_block *b : blocks)
      run(b, &err);
   return err.str();
}
