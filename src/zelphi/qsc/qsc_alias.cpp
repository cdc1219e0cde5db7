/*
 * Alias registers (generation 7 and later). Texture sources: before register
 * allocation, a coordinate assembled by a collect (or a copy) becomes a group
 * of sources reading the parts directly; after allocation each group gets an
 * alias.tex table binding consecutive alias registers to its members and
 * collapses into one source. Render targets: constant components of colour
 * outputs are written by alias.rt at the end of the preamble instead of by
 * the end of the program.
 */
#include <algorithm>
#include <bitset>
#include <vector>

#include "compiler/shader_enums.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_sched.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

// Bounds the sources one instruction may have flagged for aliasing, and with them the entry table
// and the per-group scratch array in alloc_alias.
constexpr unsigned max_aliased = 16;  /* components per texture instruction */
// 48 registers of four components: numbers 0 to 191, ending just below QSC_REGID_SHARED_FIRST.
constexpr unsigned alias_regs = 192;  /* alias register numbers per precision */

// Both texture passes ask this same question, so an instruction grouped before allocation is also
// accepted when its aliases are inserted.
bool takes_tex_aliases(const struct qsc_compiler *compiler, const struct qsc_instr *i)
{
   if (compiler->generation < 7 || (compiler->debug & QSC_DBG_NOALIASTEX))
      return false;
   if (qsc_opc_cat(i->opc) != 5)
      return false;
   switch (i->opc) {
   case OPC_BRCST_ACTIVE:
   case OPC_QUAD_SHUFFLE_BRCST:
   case OPC_QUAD_SHUFFLE_HORIZ:
   case OPC_QUAD_SHUFFLE_VERT:
   case OPC_QUAD_SHUFFLE_DIAG:
   case OPC_TCINV:
      return false;
   case OPC_ISAM:
      return !(i->flags & QSC_INSTR_IMM_OFFSET);
   case OPC_SAM:
      return !(i->num_srcs && i->srcs[0] && (i->srcs[0]->flags & QSC_REG_DUMMY));
   default:
      return true;
   }
}

bool eligible_source(const struct qsc_reg *r)
{
   /* Already in a group: a second run leaves it. */
   if (!r || (r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_PREDICATE | QSC_REG_RT | QSC_REG_SHARED |
                          QSC_REG_ALIAS)))
      return false;
   /* the address registers are no texture data: a1.x names the descriptor */
   if (r->num == QSC_REGID_A0 || r->num == QSC_REGID_A1)
      return false;
   // Before allocation an SSA source still carries number 252, so the number only disqualifies a
   // source that is neither SSA nor relative.
   return (r->flags & (QSC_REG_SSA | QSC_REG_RELATIV)) || r->num != QSC_REGID_INVALID;
}

/* A collect, or a move that only copies: its sources can be read directly. */
bool transparent_producer(const struct qsc_instr *p)
{
   // Null comes from a source that reads no SSA value, or one with no defining instruction.
   if (!p)
      return false;
   if (p->opc == OPC_META_COLLECT)
      return true;
   // With differing types the move converts, say f32 to f16, and reading its source directly would
   // give other bits.
   if (p->opc != OPC_MOV || p->cat1.from_type != p->cat1.to_type || !p->num_dsts || !p->num_srcs)
      return false;
   const struct qsc_reg *d = p->dsts[0], *s = p->srcs[0];
   if (d->flags & (QSC_REG_PREDICATE | QSC_REG_RELATIV | QSC_REG_ARRAY) || d->num == QSC_REGID_A0)
      return false;
   // The flags are compared as well as the types, since the member has to sit in the same register
   // file as the value it replaces.
   if ((d->flags & QSC_REG_HALF) != (s->flags & QSC_REG_HALF))
      return false;
   return !(s->flags & (QSC_REG_RELATIV | QSC_REG_SHARED));
}

/* A new source reading what `from` (a source of the producer) reads. */
struct qsc_reg *member_of(struct qsc_ir *ir, const struct qsc_reg *from, unsigned alias_flags)
{
   // Works on a clone, because the producer keeps its own sources and may have other readers.
   struct qsc_reg *r = qsc_reg_clone(ir, from);
   // Precision, shared flag and write mask come from the destination being read, not from the
   // producer's operand. Constants and immediates have no def and keep what the clone copied.
   if (qsc_reg_is_ssa_src(from) && from->def) {
      const unsigned keep = QSC_REG_HALF | QSC_REG_SHARED;
      r->flags = (r->flags & ~keep) | (from->def->flags & keep);
      r->wrmask = from->def->wrmask;
   }
   r->flags |= alias_flags;
   return r;
}

// Builds the new source list on the side, then writes it back. Each group is a run of sources
// whose first member has FIRST_ALIAS and ALIAS and whose others have ALIAS alone. A coordinate
// collected from three values followed by one plain scalar thus turns two sources into four,
// flagged first, member, member, first.
bool create_tex_groups(struct qsc_ir *ir, struct qsc_instr *tex)
{
   std::vector<struct qsc_reg *> srcs;
   unsigned aliased = 0;
   for (unsigned s = 0; s < tex->num_srcs; s++) {
      struct qsc_reg *r = tex->srcs[s];
      // The address operand is matched by pointer and passed through untouched, so tex->address
      // still points into the source list afterwards.
      if (r == tex->address || !eligible_source(r)) {
         srcs.push_back(r);
         continue;
      }
      struct qsc_instr *p = qsc_ssa_src_instr(r);
      // The budget counts members over the whole instruction: with 12 taken, a three-part collect
      // still fits and brings the count to 15.
      if (transparent_producer(p) && aliased + p->num_srcs <= max_aliased) {
         for (unsigned k = 0; k < p->num_srcs; k++)
            srcs.push_back(member_of(ir, p->srcs[k], k == 0 ? QSC_REG_FIRST_ALIAS | QSC_REG_ALIAS : QSC_REG_ALIAS));
         aliased += p->num_srcs;
      } else if (aliased + 1 <= max_aliased) {
         r->flags |= QSC_REG_FIRST_ALIAS | QSC_REG_ALIAS;
         srcs.push_back(r);
         aliased++;
      } else {
         // Over the budget the source goes in without alias flags, and the later pass treats it as
         // an ordinary register read.
         srcs.push_back(r);
      }
   }
   // Leaves before the extra destination is added, so an instruction without groups is unchanged.
   if (!aliased)
      return false;

   // On devices with this quirk the instruction also gets a half a0.x destination, which needs one
   // more slot in the destination array.
   const bool mova = ir->compiler->device_info && ir->compiler->device_info->alias_mova_quirk;
   const unsigned ndst = tex->num_dsts + (mova ? 1 : 0);
   // A longer source list or the extra destination does not fit the existing arrays, so one new
   // array holds destinations first and sources from regs + ndst. Otherwise the list has its old
   // length and is written back in place.
   if (srcs.size() > tex->num_srcs || mova) {
      auto **regs = (struct qsc_reg **)linear_zalloc_child(ir->instr_arena,
                                                           (uint32_t)((ndst + srcs.size()) * sizeof(struct qsc_reg *)));
      std::copy(tex->dsts, tex->dsts + tex->num_dsts, regs);
      tex->dsts = regs;
      tex->srcs = regs + ndst;
   }
   std::copy(srcs.begin(), srcs.end(), tex->srcs);
   tex->num_srcs = (unsigned)srcs.size();
   if (mova)
      qsc_dst_create(tex, QSC_REGID_A0, QSC_REG_HALF);
   return true;
}

/* ------------------------------------------------------------------------ */
/* Allocation of alias registers for one texture instruction.               */

struct alias_entry {
   // The alias register number to bind.
   unsigned dst;
   // Points at the member still held by the texture instruction, not at a copy; it must be read
   // before that source is rewritten.
   struct qsc_reg *src;
};

// Placement state for a single texture instruction. The order of entries is the order in which the
// alias instructions are emitted.
struct alias_ctx {
   alias_entry entries[max_aliased];
   unsigned count = 0;
   std::bitset<alias_regs> used[2]; /* full, half */
};

// The upper bound also rejects the unassigned number 252, so a true result can index the used sets
// directly.
bool general_register(const struct qsc_reg *r)
{
   return !(r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_PREDICATE | QSC_REG_RT | QSC_REG_SHARED)) &&
          r->num != QSC_REGID_A0 && r->num < alias_regs;
}

unsigned precision(const struct qsc_reg *r) { return (r->flags & QSC_REG_HALF) ? 1 : 0; }

// Counts from a first member up to the next group's first member or the next source without ALIAS.
// For flags first, member, member, first, the group at 0 has size 3.
unsigned group_size(const struct qsc_instr *tex, unsigned first)
{
   unsigned c = 1;
   while (first + c < tex->num_srcs && (tex->srcs[first + c]->flags & QSC_REG_ALIAS) &&
          !(tex->srcs[first + c]->flags & QSC_REG_FIRST_ALIAS))
      c++;
   return c;
}

// A run reaching past number 191 counts as taken, which also keeps the bitset index in range.
bool run_free(const std::bitset<alias_regs> &used, unsigned base, unsigned c)
{
   for (unsigned k = 0; k < c; k++)
      if (base + k >= alias_regs || used[base + k])
         return false;
   return true;
}

// base is 252 when no run was found; score counts members that already sit in their slot of the
// run.
struct placement {
   unsigned base, score;
};

// Looks for a run of consecutive registers where as many members as possible already sit, since
// those need no alias. For members r1.x, a constant and r1.z, own is 4, 252, 6; base 4 scores 2,
// and only the constant gets an entry, at number 5.
placement alloc_alias(alias_ctx &ctx, struct qsc_instr *tex, unsigned first)
{
   const unsigned c = group_size(tex, first);
   std::bitset<alias_regs> &used = ctx.used[precision(tex->srcs[first])];
   unsigned own[max_aliased];
   for (unsigned k = 0; k < c; k++) {
      const struct qsc_reg *m = tex->srcs[first + k];
      // A member whose register is already taken, by a plain source or an earlier group, cannot
      // stay in place and is treated like a constant.
      own[k] = general_register(m) && !used[m->num] ? m->num : QSC_REGID_INVALID;
   }

   placement best = {QSC_REGID_INVALID, 0};
   bool found = false;
   for (unsigned k = 0; k < c; k++) {
      if (own[k] == QSC_REGID_INVALID || own[k] < k)
         continue;
      // The base that would leave member k where it is; the check above keeps the subtraction from
      // wrapping below zero.
      const unsigned b = own[k] - k;
      if (b + c > alias_regs - 1 || !run_free(used, b, c))
         continue;
      unsigned score = 0;
      // Counting may start at k: had an earlier member also fitted this base, its own turn would
      // have tried the same base with a higher score.
      for (unsigned j = k; j < c; j++)
         score += own[j] == b + j;
      if (!found || score > best.score) {
         best = {b, score};
         found = true;
      }
   }
   if (!found) {
      best.score = 0;
      // No member can stay, so take the lowest free run at 160 and above. 31 is the longest group
      // that can satisfy b + c < 192 from there.
      if (c <= 31)
         for (unsigned b = 160; b + c < alias_regs && best.base == QSC_REGID_INVALID; b++)
            if (run_free(used, b, c))
               best.base = b;
      // Then the lowest free run that ends below 160.
      for (unsigned b = 0; b + c < 160 && best.base == QSC_REGID_INVALID; b++)
         if (run_free(used, b, c))
            best.base = b;
      /* No window holds the group: it stays unaliased. */
      if (best.base == QSC_REGID_INVALID)
         return best;
   }
   // The whole run is reserved, members in place included, so that later groups cannot land on it.
   // Only displaced members need an entry.
   for (unsigned k = 0; k < c; k++) {
      used[best.base + k] = true;
      if (own[k] != best.base + k && ctx.count < max_aliased)
         ctx.entries[ctx.count++] = {best.base + k, tex->srcs[first + k]};
   }
   return best;
}

// The kind flags are compared first because constant 4 and register 4 share a number. Immediates
// compare by their bits, everything else by number.
bool same_source(const struct qsc_reg *a, const struct qsc_reg *b)
{
   const unsigned kind = QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_HALF;
   if ((a->flags & kind) != (b->flags & kind))
      return false;
   return (a->flags & QSC_REG_IMMED) ? a->uim_val == b->uim_val : a->num == b->num;
}

/* The base of entries already made that hold the whole group, or 252. */
unsigned reuse(const alias_ctx &ctx, const struct qsc_instr *tex, unsigned first)
{
   // Only entries are searched: a member that stayed in place made none, so a group containing one
   // is not found here. Two groups of the same constants share one set of aliases.
   const unsigned c = group_size(tex, first);
   for (unsigned e = 0; e < ctx.count; e++) {
      const unsigned base = ctx.entries[e].dst;
      if (!same_source(ctx.entries[e].src, tex->srcs[first]) || base == QSC_REGID_INVALID)
         continue;
      bool all = true;
      for (unsigned k = 1; k < c && all; k++) {
         all = false;
         for (unsigned f = 0; f < ctx.count && !all; f++)
            all = ctx.entries[f].dst == base + k && same_source(ctx.entries[f].src, tex->srcs[first + k]);
      }
      if (all)
         return base;
   }
   return QSC_REGID_INVALID;
}

bool cmp_alloc(const std::pair<unsigned, unsigned> &a, const std::pair<unsigned, unsigned> &b)
{
   return a.second > b.second;
}

/* The base register of every group, indexed by the group's first source. */
void alloc_aliases(alias_ctx &ctx, struct qsc_instr *tex, std::vector<unsigned> &bases)
{
   // Each group is first scored alone in an empty context. The score only fixes the order; the
   // real placement is computed again below against the shared state.
   std::vector<std::pair<unsigned, unsigned>> groups; /* first source, trial score */
   for (unsigned s = 0; s < tex->num_srcs; s++) {
      if (!(tex->srcs[s]->flags & QSC_REG_FIRST_ALIAS))
         continue;
      alias_ctx trial;
      groups.push_back({s, alloc_alias(trial, tex, s).score});
   }
   // Groups with the most members in place choose first, before others can take their registers.
   // The stable sort keeps source order among equals.
   std::stable_sort(groups.begin(), groups.end(), cmp_alloc);

   // Registers the instruction still reads directly are reserved before any group is placed, so no
   // alias covers them. Number 8 with write mask 0x7 reserves 8, 9 and 10.
   for (unsigned s = 0; s < tex->num_srcs; s++) {
      const struct qsc_reg *r = tex->srcs[s];
      if (!general_register(r) || (r->flags & QSC_REG_ALIAS) || r->num == QSC_REGID_INVALID)
         continue;
      for (unsigned k = 0; k < 4; k++)
         if ((r->wrmask >> k) & 1 && r->num + k < alias_regs)
            ctx.used[precision(r)][r->num + k] = true;
   }
   for (auto [first, score] : groups) {
      unsigned base = ctx.count ? reuse(ctx, tex, first) : QSC_REGID_INVALID;
      if (base == QSC_REGID_INVALID)
         base = alloc_alias(ctx, tex, first).base;
      bases[first] = base;
   }
}

bool insert_aliases(struct qsc_instr *tex)
{
   alias_ctx ctx;
   std::vector<unsigned> bases(tex->num_srcs, QSC_REGID_INVALID);
   alloc_aliases(ctx, tex, bases);

   // Must run before the sources are collapsed below: entries point at those sources, and
   // collapsing overwrites the number and flags of each group's first one.
   for (unsigned e = 0; e < ctx.count; e++) {
      struct qsc_instr *a = qsc_instr_create_at(qsc_before_instr(tex), OPC_ALIAS, 1, 1);
      const struct qsc_reg *src = ctx.entries[e].src;
      qsc_dst_create(a, ctx.entries[e].dst, (src->flags & QSC_REG_HALF) | QSC_REG_ALIAS);
      struct qsc_reg *copy = qsc_src_create(a, src->num, src->flags & ~(QSC_REG_ALIAS | QSC_REG_FIRST_ALIAS));
      // Copies the value union too, which is where an immediate keeps its bits.
      copy->uim_val = src->uim_val;
      copy->wrmask = src->wrmask;
      a->cat7.alias_scope = QSC_ALIAS_TEX;
      // The first alias of the table carries its length: three entries give 2, 0, 0.
      a->cat7.alias_table_size_minus_one = e == 0 ? ctx.count - 1 : 0;
   }

   // Compacts in place; kept never passes s, so no source is overwritten before it is read.
   unsigned kept = 0;
   for (unsigned s = 0; s < tex->num_srcs;) {
      struct qsc_reg *r = tex->srcs[s];
      if (!(r->flags & QSC_REG_FIRST_ALIAS)) {
         tex->srcs[kept++] = r;
         s++;
         continue;
      }
      const unsigned c = group_size(tex, s);
      if (bases[s] == QSC_REGID_INVALID) {
         /* Unplaced: the members stay ordinary sources. */
         for (unsigned k = 0; k < c; k++) {
            tex->srcs[s + k]->flags &= ~(QSC_REG_ALIAS | QSC_REG_FIRST_ALIAS);
            tex->srcs[kept++] = tex->srcs[s + k];
         }
      } else {
         // The first member becomes the group's single source. A group of three at base 4 reads
         // r1.x with write mask 0x7, and loses the constant and immediate flags because it now
         // names a register.
         r->num = (uint16_t)bases[s];
         r->flags &= ~(QSC_REG_CONST | QSC_REG_IMMED);
         r->wrmask = (uint16_t)((1u << c) - 1);
         tex->srcs[kept++] = r;
      }
      s += c;
   }
   tex->num_srcs = kept;
   // Tells whether aliases were emitted, not whether the sources changed: a group whose members
   // were all in place collapses without any alias.
   return ctx.count != 0;
}

bool has_group(const struct qsc_instr *tex)
{
   for (unsigned s = 0; s < tex->num_srcs; s++)
      if (tex->srcs[s] && (tex->srcs[s]->flags & QSC_REG_FIRST_ALIAS))
         return true;
   return false;
}

} // namespace

bool qsc_create_alias_tex_regs(struct qsc_ir *ir)
{
   const struct zp_dev_info *info = ir->compiler->device_info;
   bool progress = false, after_pred = false;
   qsc_foreach_block (block, &ir->blocks) {
      // Read before after_pred is updated for this block, so it speaks of the previous block in
      // list order. A skipped block still updates it for the next.
      const bool skip = after_pred && info && info->alias_predication_quirk;
      struct qsc_instr *term = qsc_block_get_terminator(block);
      after_pred = term && (term->opc == OPC_PREDT || term->opc == OPC_PREDF);
      if (!term) {
         // Without a terminator, the predicate instruction may still be the last one in the block.
         struct qsc_instr *last = qsc_block_get_last_non_terminator(block);
         after_pred = last && (last->opc == OPC_PREDT || last->opc == OPC_PREDF);
      }
      if (skip)
         continue;
      qsc_foreach_instr (i, &block->instr_list)
         if (takes_tex_aliases(ir->compiler, i))
            progress |= create_tex_groups(ir, i);
   }
   return progress;
}

// Aliases go in before the current instruction, so the walk does not meet them. Blocks skipped
// while grouping have no flagged sources, and has_group passes over them.
bool qsc_insert_alias_tex(struct qsc_ir *ir)
{
   bool emitted = false;
   qsc_foreach_block (block, &ir->blocks)
      qsc_foreach_instr (i, &block->instr_list)
         if (takes_tex_aliases(ir->compiler, i) && has_group(i))
            emitted |= insert_aliases(i);
   return emitted;
}

// Walks the sources of the end, maps each to its output, and moves constant components of colour
// outputs into the preamble. The shader's output record and the end's write mask are updated
// together, so each moved component has one writer.
bool qsc_create_alias_rt(struct qsc_ir *ir, struct qsc_shader_variant *v)
{
   const struct qsc_compiler *compiler = ir->compiler;
   if (!compiler->device_info || !compiler->device_info->has_alias_rt || (compiler->debug & QSC_DBG_NOALIASRT) ||
       v->stage != ZUNA_SHADER_FRAGMENT)
      return false;
   struct qsc_instr *end = qsc_find_end(ir);
   if (!end || !end->end.output_index)
      return false;

   struct qsc_instr *shpe = NULL;
   bool progress = false;
   for (unsigned s = 0; s < end->num_srcs; s++) {
      struct qsc_reg *src = end->srcs[s];
      if (!src)
         continue;
      const unsigned out = end->end.output_index[s];
      if (out >= v->outputs_count || out >= QSC_MAX_VARIANT_IO)
         continue;
      struct qsc_variant_io *io = &v->output_regs[out];
      if (io->slot < FRAG_RESULT_DATA0 || io->slot > FRAG_RESULT_DATA7)
         continue;
      struct qsc_instr *p = qsc_ssa_src_instr(src);
      if (!p || (p->opc != OPC_META_COLLECT && p->opc != OPC_MOV))
         continue;
      for (unsigned j = 0; j < p->num_srcs; j++) {
         const struct qsc_reg *c = p->srcs[j];
         // Half constants stay with the end, while half immediates are accepted.
         if (!c || !(c->flags & (QSC_REG_CONST | QSC_REG_IMMED)) ||
             (c->flags & (QSC_REG_CONST | QSC_REG_HALF)) == (QSC_REG_CONST | QSC_REG_HALF))
            continue;
         // Looked up, or created, only once a component qualifies, so a shader with nothing to
         // move gets no preamble from this pass.
         if (!shpe)
            shpe = qsc_find_shpe(ir);
         if (!shpe)
            shpe = qsc_create_empty_preamble(ir);
         if (!shpe)
            return progress;
         struct qsc_instr *a = qsc_instr_create_at(qsc_before_instr(shpe), OPC_ALIAS, 1, 1);
         // Four numbers per render target: component 1 of FRAG_RESULT_DATA2 is 2 * 4 + 1 = 9.
         qsc_dst_create(a, (io->slot - FRAG_RESULT_DATA0) * 4 + (j % 4), QSC_REG_RT);
         struct qsc_reg *copy =
            qsc_src_create(a, c->num, c->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_HALF));
         copy->uim_val = c->uim_val;
         a->cat7.alias_scope = QSC_ALIAS_RT;
         // The cat1 types share a union with the other payloads, so they are read only when the
         // producer is a move.
         a->cat7.alias_float_type =
            p->opc == OPC_MOV && (p->cat1.to_type == QSC_TYPE_F16 || p->cat1.to_type == QSC_TYPE_F32);
         a->access_kinds = QSC_BARRIER_CONST_W;
         a->ordered_kinds = QSC_BARRIER_CONST_W;
         // No source reads the render target register, so the alias is listed in the block's
         // keeps.
         qsc_array_append(shpe->block, shpe->block->keeps, a);
         // For a four-component colour whose last part is an immediate, aliased_comps gains 0x8
         // and the write mask goes from 0xf to 0x7.
         io->aliased_comps |= (uint8_t)(1u << j);
         src->wrmask &= (uint16_t)~(1u << j);
         progress = true;
      }
      /* Nothing of the output is left for the end to read. */
      if (!src->wrmask)
         src->def = NULL;
   }
   return progress;
}
