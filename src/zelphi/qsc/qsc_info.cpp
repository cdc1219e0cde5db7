/*
 * Variant statistics, register footprint and wave limits, collected from the
 * finished back-end IR before it is encoded.
 */
#include "zelphi/qsc/qsc_info.h"

#include <string.h>

#include <algorithm>
#include <bitset>
#include <unordered_map>

#include "util/log.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_sched.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

/* zuna_shader_stage values */
constexpr uint32_t kStageFragment = 4;
constexpr uint32_t kStageCompute = 5;
constexpr uint32_t kStageKernel = 14;

// Rules out the doubled wave size wherever usable_wave_size leaves the choice open; a forced size
// is settled before this bit is looked at.
constexpr uint64_t kDebugThread64 = 0x200000;

bool
is_compute(uint32_t stage)
{
   return stage == kStageCompute || stage == kStageKernel;
}

// The stages in which doubling may be chosen by heuristic. Others get doubled waves only when
// usable_wave_size is 2.
bool
fast_stage(uint32_t stage)
{
   return stage == kStageFragment || is_compute(stage);
}

// Index of the highest set bit: 0x5 gives 2. Masks 0 and 1 both give 0, so callers that must tell
// an empty mask apart test it first. The zero test is needed because __builtin_clz(0) is
// undefined.
unsigned
highest_bit(unsigned mask)
{
   /* of the low 16 bits; 0 when none is set */
   mask &= 0xffffu;
   return mask ? 31u - (unsigned)__builtin_clz(mask) : 0u;
}

/* The units a register covers: each half component one unit, each full
 * component two. */
constexpr unsigned kUnits = 2 * 256;
using UnitSet = std::bitset<kUnits>;

// Adds the register's units to *out without clearing it, so successive calls accumulate. Full
// component 3 covers units 6 and 7, and half component 6 covers unit 6, which is how overlaps show
// up. Gaps in a write mask are covered too: wrmask 0x5 spans three components.
void
reg_units(const qsc_reg *r, UnitSet *out)
{
   unsigned n = (r->flags & QSC_REG_ARRAY) ? r->size : highest_bit(r->wrmask) + 1;
   unsigned base = (r->flags & QSC_REG_RELATIV) ? r->array.base : r->num;
   for (unsigned c = 0; c < n; c++) {
      unsigned comp = base + c;
      if (r->flags & QSC_REG_HALF) {
         // bitset::set throws on an index out of range, so components beyond the set are dropped
         // here and in the full case below.
         if (comp < kUnits)
            out->set(comp);
      } else if (2 * comp + 1 < kUnits) {
         out->set(2 * comp);
         out->set(2 * comp + 1);
      }
   }
}

enum AliasSet { kFull, kHalf, kShared, kOther, kSets };

// Chooses the set in which a register's units are compared, so equal numbers in different files
// don't collide. The shared flag is tested first: a shared half register belongs to kShared, not
// kHalf.
AliasSet
alias_set(const qsc_reg *r)
{
   if (r->flags & QSC_REG_SHARED)
      return kShared;
   if (r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RT))
      return kOther;
   return (r->flags & QSC_REG_HALF) ? kHalf : kFull;
}

/* One past the highest component the operands reach (0 for none), by
 * file, full and half: the top registers follow at the end, a register's
 * number being monotonic in its components. */
struct Footprint {
   unsigned end[2] = {};

   void count(unsigned top, bool half)
   {
      // Ids from QSC_REGID_SHARED_FIRST up take no part in the footprint. Storing top + 1 lets 0
      // mean that nothing was counted.
      if (top < QSC_REGID_SHARED_FIRST)
         end[half] = std::max(end[half], top + 1);
   }

   void reg(const qsc_reg *r)
   {
      const uint32_t f = r->flags;
      if (f & (QSC_REG_CONST | QSC_REG_IMMED))
         return;
      // A relative access may land anywhere in its array, so the array's last component counts.
      // Otherwise the highest written component does: num 4 with wrmask 0x3 reaches component 5.
      count((f & QSC_REG_RELATIV) ? r->array.base + r->size - 1 : r->num + highest_bit(r->wrmask),
            (f & QSC_REG_HALF) != 0);
   }

   /* The top full and half registers, -1 for none; half registers count
    * in full ones when the files are shared. */
   int max_full(bool shared_half_full) const
   {
      // Four components make a register: end 9 means last component 8, so register 2. With shared
      // files, eight half components fill one full register, so a half end of 9 reaches full
      // register 1.
      int m = end[0] ? (int)((end[0] - 1) / 4) : -1;
      if (shared_half_full && end[1])
         m = std::max(m, (int)((end[1] - 1) / 8));
      return m;
   }
   int max_half(bool shared_half_full) const
   {
      // With shared files the half registers are already in max_full(); returning -1 here keeps
      // them from being counted twice.
      return !shared_half_full && end[1] ? (int)((end[1] - 1) / 4) : -1;
   }
};

bool
is_texture(const qsc_instr *i)
{
   return (qsc_opc_cat(i->opc) == 5 && i->opc != OPC_TCINV) || i->opc == OPC_META_TEX_PREFETCH;
}

uint16_t
sat16(unsigned v)
{
   return (uint16_t)std::min(v, 0xffffu);
}

} // namespace

// Zero registers returns early, which also avoids dividing by zero. The division comes before the
// multiplication, so only whole groups of waves count: 96 registers, a footprint of 10 and doubled
// waves give 96 / 20 = 4, times a granularity of 2 = 8 waves.
unsigned
qsc_get_reg_dependent_max_waves(const struct qsc_compiler *compiler, unsigned regs, bool double_threadsize)
{
   const zp_dev_info *info = compiler->device_info;
   if (regs == 0)
      return info->max_waves;
   unsigned r = double_threadsize ? regs * 2 : regs;
   return info->wave_granularity * (compiler->reg_size_vec4 / r);
}

namespace {

/* Waves one workgroup takes. */
unsigned
workgroup_waves(const qsc_shader_variant *v, bool double_threadsize)
{
   const zp_dev_info *info = v->compiler->device_info;
   unsigned threads = (unsigned)v->workgroup_size[0] * v->workgroup_size[1] * v->workgroup_size[2];
   unsigned per_wave = info->threadsize_base * (double_threadsize ? 2 : 1) * info->wave_granularity;
   // Rounds up to whole groups of wave_granularity waves. With 64 threads per wave and a
   // granularity of 2, a workgroup of 200 threads needs two groups of 128, so 4 waves.
   return per_wave ? info->wave_granularity * ((threads + per_wave - 1) / per_wave) : 0;
}

/* Waves per core allowed by the branch stack and, for compute, local memory. */
unsigned
resident_waves(const qsc_shader_variant *v, bool double_threadsize)
{
   const qsc_compiler *compiler = v->compiler;
   const zp_dev_info *info = compiler->device_info;
   unsigned limit = info->max_waves;
   if (v->branchstack) {
      unsigned s = v->branchstack;
      if (compiler->generation >= 5) {
         s = std::min(s, compiler->branchstack_size);
         // An odd depth is rounded up to even after the clamp, so 5 is charged as 6.
         s = (s + 1) & ~1u;
      }
      limit = std::min(limit, compiler->threadsize_budget / s);
   }
   if (is_compute(v->stage) && v->shared_mem_size && !v->workgroup_size_variable) {
      // Local memory is charged in steps of 1024 bytes, so 1500 becomes 2048. The division then
      // gives whole workgroups that fit, and each brings all its waves. A variable workgroup size
      // skips this, as the wave count is computed from workgroup_size.
      unsigned shared = (v->shared_mem_size + 1023) & ~1023u;
      limit = std::min(limit, info->cs_shared_mem_size / shared * workgroup_waves(v, double_threadsize));
   }
   return limit;
}

/* A workgroup with a barrier must be resident at once: when only doubled
 * waves make it fit, the doubled size is the one that works. */
bool
workgroup_needs_double(const qsc_shader_variant *v)
{
   if (!is_compute(v->stage) || !v->has_barrier || !v->compiler->device_info->supports_double_threadsize)
      return false;
   return resident_waves(v, false) < workgroup_waves(v, false) && resident_waves(v, true) >= workgroup_waves(v, true);
}

} // namespace

// The tests run from binding to heuristic, and the first that decides wins: the requested wave
// size, the debug bit, the branch stack, the stage, the barrier's need, then register space.
// Moving one changes which rule overrides which.
bool
qsc_should_double_threadsize(struct qsc_shader_variant *v, unsigned regs)
{
   const qsc_compiler *compiler = v->compiler;
   const zp_dev_info *info = compiler->device_info;
   switch (v->variant_create_info.usable_wave_size) {
   case 0:
      return false;
   case 2:
      return true;
   default:
      break;
   }
   if (compiler->debug & kDebugThread64)
      return false;
   // The depth is capped at the thread count of a doubled wave before it is compared with what the
   // compiler's branch stack holds.
   if (std::min(v->branchstack, 2 * info->threadsize_base) > compiler->branchstack_size)
      return false;
   if (!fast_stage(v->stage))
      return false;
   // Comes before the register tests, so a barrier workgroup that fits only with doubled waves
   // gets them whatever its footprint.
   if (workgroup_needs_double(v))
      return true;
   if (compiler->generation >= 8)
      return compiler->prefer_double_threadsize && compiler->reg_size_vec4 >= 2 * regs;
   // Without back-end IR there is no instruction mix to weigh, so only the register space decides.
   if (!v->backend_ir)
      return compiler->reg_size_vec4 >= 2 * regs;

   unsigned half = 0, full = 0;
   qsc_foreach_block (b, &v->backend_ir->blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         if (i->opc >= 640)
            continue;
         // An instruction is half only if it both reads and writes a half register; a conversion
         // between sizes, or one with no registers, counts as full.
         bool half_dst = false, half_src = false;
         for (unsigned d = 0; d < i->num_dsts; d++)
            half_dst |= i->dsts[d] && (i->dsts[d]->flags & QSC_REG_HALF);
         for (unsigned s = 0; s < i->num_srcs; s++)
            half_src |= i->srcs[s] && (i->srcs[s]->flags & QSC_REG_HALF);
         if (half_dst && half_src)
            half++;
         else
            full++;
      }
   }
   // With fewer than four full instructions per half one, the doubled footprint may use the whole
   // register file; otherwise only a quarter of it. For 96 registers that allows footprints up to
   // 48 or up to 12.
   if (full < 4 * half)
      return compiler->reg_size_vec4 >= 2 * regs;
   return compiler->reg_size_vec4 / 4 >= 2 * regs;
}

unsigned
qsc_get_reg_independent_max_waves(struct qsc_shader_variant *v, bool double_threadsize)
{
   const zp_dev_info *info = v->compiler->device_info;
   unsigned limit = resident_waves(v, double_threadsize);
   if (!is_compute(v->stage))
      return limit;

   const unsigned c = workgroup_waves(v, double_threadsize);
   // Without a barrier, a limit below the workgroup's wave count is no failure and is returned as
   // it is.
   if (v->has_barrier && limit < c) {
      zuna_loge("Compute shader (%s) which has workgroup barrier cannot be used because it's impossible to have "
                "enough concurrent waves.",
                v->name ? v->name : "");
      return 0;
   }
   if (v->requires_forward_progress && info->round_robin_errata) {
      if (v->has_barrier && c > 8) {
         zuna_loge("Compute shader (%s) requires forward progress but uses more than 8 waves.",
                   v->name ? v->name : "");
         return 0;
      }
      // The clamp can't undo the barrier test above: a workgroup with a barrier that gets here
      // needs at most 8 waves.
      limit = std::min(limit, 8u);
   }
   return limit;
}

// One walk over the IR gathers counts, stalls and footprint; inputs and outputs then widen the
// footprint, from which the wave size and limits follow. Failure is found only at the end, when
// v->stats and v->instrlen are already written, so their being filled doesn't mean success.
bool
qsc_collect_info(struct qsc_shader_variant *v)
{
   qsc_variant_info *info = &v->stats;
   const qsc_compiler *compiler = v->compiler;
   const zp_dev_info *dev = compiler->device_info;
   qsc_ir *ir = v->backend_ir;

   // Clears the padding and reserved fields as well, which matters because the record is persisted
   // byte for byte.
   memset(info, 0, sizeof(*info));
   info->top_full_reg = info->top_half_reg = -1;

   info->loop_total = sat16(v->loops);
   info->early_preamble = v->early_preamble;

   Footprint fp;
   const bool shared_half_full = v->shared_half_full_regs;
   struct Countdowns {
      unsigned ss = 0, sy = 0;
   };
   // The wait cycles still outstanding when each visited block ends, for its successors to start
   // from.
   std::unordered_map<const qsc_block *, Countdowns> at_end;
   bool in_preamble = false, seen_eq = false;
   unsigned n = 0; /* the instructions, counted by the one walk; the code size follows */
   unsigned instr_total = 0, preamble_total = 0, nop_total = 0, mov_total = 0, cov_total = 0;
   unsigned ss_total = 0, sy_total = 0, ss_stall = 0, sy_stall = 0, stp = 0, ldp = 0;
   unsigned cat[8] = {};
   const bool helper_end = v->stage == kStageFragment && v->need_full_quad && !v->early_fragment_tests;

   qsc_foreach_block (b, &ir->blocks) {
      Countdowns cd;
      for (unsigned p = 0; p < b->preds_count; p++) {
         auto it = at_end.find(b->preds[p]);
         // A predecessor later in the list, such as the source of a loop's back edge, has no entry
         // yet and adds nothing. Among the visited ones the longest wait wins.
         if (it != at_end.end()) {
            cd.ss = std::max(cd.ss, it->second.ss);
            cd.sy = std::max(cd.sy, it->second.sy);
         }
      }
      // Declared per block, so aliases don't carry over into the next one.
      UnitSet aliased[kSets];
      /* no alias.tex since the last texture: every set is empty, and no
       * source needs its units */
      bool any_aliased = false;

      qsc_foreach_instr (i, &b->instr_list) {
         n++;
         const uint32_t opc = i->opc;
         // rpt is the number of issues and d adds the trailing nops: repeat 2 with nop 1 gives rpt
         // 3 and d 4.
         const unsigned rpt = i->repeat + 1u, d = rpt + i->nop;
         // The state outlives the block loop, since a preamble may span blocks. Both its opening
         // and its closing instruction count as preamble.
         const bool preamble = opc == OPC_SHPS || in_preamble;
         in_preamble = preamble && opc != OPC_SHPE;

         /* register footprint */
         const bool alias_tex = opc == OPC_ALIAS && i->cat7.alias_scope == QSC_ALIAS_TEX;
         // An alias destination is recorded as aliased instead of entering the footprint. The
         // alias's own sources still go through the check below.
         if (alias_tex && i->num_dsts && i->dsts[0]) {
            reg_units(i->dsts[0], &aliased[alias_set(i->dsts[0])]);
            any_aliased = true;
         } else {
            // The mask is tested because highest_bit() would report component 0 for an empty one
            // and count a register that isn't written.
            for (unsigned k = 0; k < i->num_dsts; k++)
               if (i->dsts[k] && i->dsts[k]->wrmask)
                  fp.reg(i->dsts[k]);
         }
         if (!any_aliased) {
            for (unsigned k = 0; k < i->num_srcs; k++)
               if (const qsc_reg *s = i->srcs[k])
                  fp.reg(s);
         } else {
            for (unsigned k = 0; k < i->num_srcs; k++) {
               const qsc_reg *s = i->srcs[k];
               if (!s)
                  continue;
               if (!(s->flags & (QSC_REG_CONST | QSC_REG_IMMED))) {
                  UnitSet u;
                  reg_units(s, &u);
                  // Any overlap with an aliased unit leaves the whole source out of the footprint,
                  // even when the rest of it isn't aliased.
                  if ((u & aliased[alias_set(s)]).any())
                     continue;
               }
               fp.reg(s);
            }
            // A texture instruction ends the aliases gathered so far, after its own sources have
            // been checked against them. A prefetch leaves them in place.
            if (is_texture(i) && opc != OPC_META_TEX_PREFETCH) {
               for (auto &set : aliased)
                  set.reset();
               any_aliased = false;
            }
         }

         /* by opcode */
         switch (opc) {
         case OPC_NOP:
            if (i->flags & QSC_INSTR_EQ) {
               // instr_total doesn't include the current instruction yet, so this is the slot at
               // which it starts. Later matches overwrite earlier ones.
               info->last_helper_use = sat16(instr_total);
               seen_eq = true;
            }
            break;
         case OPC_BARY_F:
         case OPC_FLAT_B:
            if (i->num_dsts && i->dsts[0] && (i->dsts[0]->flags & QSC_REG_EI))
               info->last_ei_fetch = sat16(instr_total);
            break;
         case OPC_LDP:
         case OPC_STP:
            if (i->num_srcs > 2 && i->srcs[2]) {
               unsigned comps = i->srcs[2]->uim_val;
               (opc == OPC_LDP ? ldp : stp) += comps;
               if (comps > 1)
                  info->wide_private_access = 1;
            }
            break;
         case OPC_END:
            // Fallback for a shader in which no nop carried the EQ flag: helpers count as used up
            // to the end.
            if (helper_end && !seen_eq)
               info->last_helper_use = sat16(instr_total);
            break;
         default:
            break;
         }

         if (preamble) {
            preamble_total += d;
         } else {
            if (opc == OPC_NOP) {
               cat[0] += rpt;
               nop_total += rpt;
            } else if (!qsc_is_meta(i)) {
               // cat has eight slots, so an opcode that isn't meta must have a category below 8.
               // Trailing nops go to category 0: repeat 2 with nop 1 adds 3 to its own category
               // and 1 to cat[0].
               cat[qsc_opc_cat(opc)] += rpt;
               cat[0] += i->nop;
               nop_total += i->nop;
            } else {
               nop_total += i->nop;
            }
            if (opc == OPC_MOV)
               (i->cat1.from_type == i->cat1.to_type ? mov_total : cov_total) += rpt;
            instr_total += d;
         }

         const uint32_t flags = i->flags;
         // Waiting is charged before the countdown is restarted below, since one instruction may
         // both wait and produce. After a producer with latency 10, instructions taking 3 and 1
         // slots leave 6 cycles to charge.
         if (flags & QSC_INSTR_SS) {
            ss_total++;
            ss_stall += cd.ss;
            cd.ss = 0;
         }
         if (flags & QSC_INSTR_SY) {
            sy_total++;
            sy_stall += cd.sy;
            cd.sy = 0;
         }

         const unsigned producer = qsc_producer_flags(i);
         if (producer & QSC_INSTR_SS)
            cd.ss = qsc_ss_latency(i);
         else
            cd.ss = cd.ss > d ? cd.ss - d : 0;
         if (producer & QSC_INSTR_SY)
            cd.sy = qsc_sy_latency(i, v->stage);
         else
            cd.sy = cd.sy > d ? cd.sy - d : 0;
      }
      at_end[b] = cd;
   }

   unsigned a = compiler->code_align_instrs;
   unsigned groups = a ? (n + a - 1) / a : 0;
   // At least four instructions of room follow the code, even past the last aligned group. With
   // groups of 16, 30 instructions give 2 groups but max(32, 34) = 34 padded, so 272 bytes and 68
   // dwords.
   unsigned padded = std::max(a * groups, n + 4);
   info->code_bytes = padded * 8;
   info->code_dwords = sat16(padded * 2);
   v->instrlen = groups;

   // Inputs and outputs count by their assigned registers, even if no instruction names them.
   for (unsigned k = 0; k < v->inputs_count; k++) {
      const qsc_variant_io *in = &v->inputs[k];
      if (in->bary || in->regid >= QSC_REGID_SHARED_FIRST || !in->compmask)
         continue;
      fp.count(in->regid + highest_bit(in->compmask), in->half);
   }
   for (unsigned k = 0; k < v->outputs_count; k++) {
      const qsc_variant_io *out = &v->outputs[k];
      if (out->regid >= QSC_REGID_SHARED_FIRST)
         continue;
      // An output with an empty mask still counts as one component.
      fp.count(out->regid + highest_bit(out->compmask ? out->compmask : 1), out->half);
   }

   info->instr_total = sat16(instr_total);
   info->preamble_instr_total = sat16(preamble_total);
   info->nop_total = sat16(nop_total);
   info->mov_total = sat16(mov_total);
   info->cov_total = sat16(cov_total);
   info->stp_components = sat16(stp);
   info->ldp_components = sat16(ldp);
   info->ss_total = sat16(ss_total);
   info->sy_total = sat16(sy_total);
   info->ss_stall_cycles = sat16(ss_stall);
   info->sy_stall_cycles = sat16(sy_stall);
   for (unsigned c = 0; c < 8; c++)
      info->cat_totals[c] = sat16(cat[c]);

   int max_full = fp.max_full(shared_half_full);
   const int max_half = fp.max_half(shared_half_full);
   unsigned regs = (unsigned)(max_full + 1);
   // Two half registers take one full one, rounded up: a top half register of 4 means five of
   // them, so (4 + 2) / 2 = 3. A top of -1 adds (-1 + 2) / 2 = 0.
   if (compiler->generation >= 6)
      regs += (unsigned)(max_half + 2) / 2;

   bool doubled = qsc_should_double_threadsize(v, regs);
   info->wide_waves = doubled;

   if (is_compute(v->stage) && v->requires_forward_progress && dev->round_robin_errata && dev->wave_granularity) {
      // Raises the reported footprint until the registers alone allow no more than 8 waves. With
      // 96 registers and granularity 2, w is 5 and the top register at least 19: 20 registers give
      // 2 * (96 / 20) = 8 waves. regs keeps the real footprint for the limit below.
      unsigned w = ((8 / dev->wave_granularity) << (doubled ? 1 : 0)) + 1;
      max_full = std::max(max_full, (int)(compiler->reg_size_vec4 / w));
   }
   info->top_full_reg = (int8_t)std::min(max_full, 127);
   info->top_half_reg = (int8_t)std::min(max_half, 127);
   info->wave_threads = (uint8_t)(dev->threadsize_base << (doubled ? 1 : 0));

   unsigned independent = qsc_get_reg_independent_max_waves(v, doubled);
   // A zero limit fails only compute variants; other stages carry on and record it.
   if (independent == 0 && is_compute(v->stage))
      return false;
   unsigned dependent = qsc_get_reg_dependent_max_waves(compiler, regs, doubled);
   info->wave_limit = (uint8_t)std::min(std::min(independent, dependent), 255u);
   return true;
}
