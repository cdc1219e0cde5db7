/* Every encodable opcode on every generation, with random legal operands:
 * encode, disassemble (no diagnostics), decode again as the expected
 * instruction, and the decoded fields encode to the same word. */
#include "isa_test_util.h"

#include <random>
#include <regex>
#include <set>
#include <string>

#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_parser.h"

namespace isa_ir_roundtrip_test {

namespace {

constexpr unsigned H = QSC_REG_HALF, K = QSC_REG_CONST, REL = QSC_REG_RELATIV;

// The random source for the round trip. It extends the instruction builder with operand generators
// that stay within what the encoder accepts, so that a refusal in the test is a real failure.
struct Gen : IrBuild {
   std::mt19937 rng;
   // Set by the test before fill runs, because several operand choices below depend on it.
   unsigned gen = 6;

   // Both ends are included. The standard does not fix how uniform_int_distribution maps its
   // input, so the same seed may give other operands with another standard library.
   unsigned u(unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng); }
   bool coin() { return u(0, 1); }
   // 0 to 191 covers r0.x to r47.w, which stays clear of a0.x at 244 and the predicates from 248
   // on.
   unsigned gpr() { return u(0, 191); }
   qsc_reg *rel(unsigned flags)
   {
      qsc_reg *r = qsc_src_create(i, 0, REL | flags);
      // Gives -512 to 511. The draw is made signed before the subtraction, so small draws become
      // negative offsets.
      r->array.offset = (int16_t)((int)u(0, 1023) - 512);
      return r;
   }
   // Categories 5 and 6 pass false and so never get SS here.
   void sync_flags(bool ss = true)
   {
      if (coin())
         i->flags |= QSC_INSTR_SY;
      if (coin())
         i->flags |= QSC_INSTR_JP;
      if (ss && coin())
         i->flags |= QSC_INSTR_SS;
   }
   /* a multi-form or category-3 source */
   void alu_src(unsigned half, bool consts, bool immeds, uint32_t imm_max)
   {
      // A kind the caller does not allow falls through to the plain register, so registers are
      // more frequent where constants or immediates are barred.
      unsigned kind = u(0, 3);
      if (kind == 1 && consts) {
         s(u(0, 2047), K | half);
      } else if (kind == 2 && immeds) {
         imm(u(0, imm_max), half);
      } else if (kind == 3) {
         // This ignores consts: even a caller that bars direct constants can get a constant
         // addressed relative to a0.x.
         rel(half | (coin() ? K : 0));
      } else {
         unsigned f = half | (coin() ? (unsigned)QSC_REG_LAST_USE : 0u);
         s(gpr(), f);
      }
   }
};

bool
in(const std::string &n, std::initializer_list<const char *> names)
{
   for (const char *x : names)
      if (n == x)
         return true;
   return false;
}

/* Fills g.i for opcode name n; returns the description instruction the word
 * must decode as, or "" to skip. */
std::string
fill(Gen &g, uint32_t opc, const std::string &n)
{
   // The operands are appended in the order the encoder expects, and the returned name is the form
   // the word should decode to, which may differ from n. The caller must have reset the operand
   // counts beforehand.
   qsc_instr *i = g.i;
   unsigned cat = qsc_opc_cat(opc);
   switch (cat) {
   case 0:
      g.sync_flags();
      // These take no operands, so the repeat count and the pair of flags below are all that
      // varies.
      if (in(n, {"nop", "ret", "end", "emit", "cut", "shpe", "chmask", "chsh", "flow_rev", "predt", "predf", "prede"})) {
         i->repeat = (uint8_t)g.u(0, 7);
         if (g.coin())
            i->flags |= QSC_INSTR_EQ | QSC_INSTR_EOLM;
         return n;
      }
      if (in(n, {"kill", "demote", "br", "bany", "ball", "brao", "braa"})) {
         // 248 to 251 are the predicates p0.x to p0.w.
         g.s(248 + g.u(0, 3));
         i->cat0.invert_first = (uint8_t)g.coin();
         if (in(n, {"brao", "braa"})) {
            g.s(248 + g.u(0, 3));
            i->cat0.invert_second = (uint8_t)g.coin();
         }
         // Takes a full 32-bit random value, so negative offsets occur as well.
         i->cat0.immed = (int32_t)g.rng();
         // demote shares its encoding with kill, and the word decodes under the latter name.
         return n == "demote" ? "kill" : n;
      }
      if (n == "brac") {
         i->cat0.brac_index = g.u(0, 31);
         i->cat0.immed = (int32_t)g.rng();
         return n;
      }
      if (n == "brax")
         return "";
      i->cat0.immed = (int32_t)g.rng();
      return n;
   case 1: {
      i->cat1.from_type = g.u(0, 7);
      // Half of the time both types are equal, which gives a plain move; otherwise the draw
      // usually gives a conversion.
      i->cat1.to_type = g.coin() ? i->cat1.from_type : g.u(0, 7);
      i->cat1.rounding = g.u(0, 3);
      g.sync_flags();
      if (n == "swz" || n == "gat" || n == "sct") {
         // The counts are destinations and sources: swz has 2 and 2, gat has 1 and 4, and sct has
         // 4 and 1.
         unsigned nd = n == "swz" ? 2 : n == "gat" ? 1 : 4, ns = n == "swz" ? 2 : n == "gat" ? 4 : 1;
         for (unsigned k = 0; k < nd; k++)
            g.d(g.gpr());
         for (unsigned k = 0; k < ns; k++)
            g.s(g.gpr());
         return n;
      }
      if (n == "movmsk") {
         // Replaces the types and rounding drawn above, since this form is fixed at u32 without
         // rounding.
         i->cat1.from_type = i->cat1.to_type = QSC_TYPE_U32;
         i->cat1.rounding = 0;
         g.d(g.gpr());
         i->repeat = (uint8_t)g.u(0, 3);
         return n;
      }
      i->repeat = (uint8_t)g.u(0, 3);
      if (g.coin()) {
         qsc_reg *dr = g.d(0, REL);
         // Relative destinations get offsets from 0 to 255, with no negative ones, unlike the
         // relative sources.
         dr->array.offset = (int16_t)g.u(0, 255);
      } else {
         g.d(g.gpr());
      }
      bool half_type = qsc_type_size(i->cat1.from_type) <= 16;
      if (n == "mova-r-immed" || n == "mova-r-gpr")
         return "";
      if (n == "movs" || n == "movs-immed" || n == "movs-a0") {
         g.s(g.gpr());
         // The generic movs may take either second source, and the returned name follows the one
         // chosen. The two specific names keep to their own form.
         if (n == "movs-immed" || (n == "movs" && g.coin())) {
            g.imm(g.u(0, 127));
            return "movs-immed";
         }
         g.s(QSC_REGID_A0);
         return "movs-a0";
      }
      /* the direct move forms take the source they name */
      unsigned kind = n == "mov-immed" ? 0 : n == "mov-const" ? 1 : n == "mov-relgpr" || n == "mov-relconst" ? 2
                    : n == "mov-gpr" ? 3 : g.u(0, 3);
      /* mov: every source form */
      switch (kind) {
      case 0:
         // The immediate has to look as the type would extend it: a drawn 0xfffb becomes
         // 0xfffffffb for s16, while the other types of 16 bits or less keep 0x0000fffb. Wider
         // types use all 32 bits.
         if (i->cat1.from_type == QSC_TYPE_S16)
            g.imm((uint32_t)(int32_t)(int16_t)g.u(0, 0xffff));
         else
            g.imm(half_type ? g.u(0, 0xffff) : (uint32_t)g.rng());
         return "mov-immed";
      case 1:
         g.s(g.u(0, 2047), K);
         return "mov-const";
      case 2: {
         // The plain mov tosses for the constant or general register file; the named forms are
         // bound to theirs.
         bool c = n == "mov-relconst" || (n == "mov" && g.coin());
         g.rel(c ? K : 0);
         return c ? "mov-relconst" : "mov-relgpr";
      }
      default:
         g.s(g.gpr(), g.coin() ? (unsigned)QSC_REG_R : 0u);
         return "mov-gpr";
      }
   }
   case 2: {
      g.sync_flags();
      // One draw decides the size of the destination and all sources together, so half and full
      // operands are not mixed.
      unsigned half = g.coin() ? H : 0;
      bool one = in(n, {"sign.f", "absneg.f", "floor.f", "ceil.f", "rndne.f", "rndaz.f", "trunc.f", "absneg.s",
                        "not.b", "bfrev.b", "clz.s", "clz.b", "setrm", "cbits.b"});
      // Half of the results go to a predicate, p0.x to p0.w, and the rest to a general register.
      g.d(g.coin() ? g.gpr() : 248 + g.u(0, 3), half | (g.coin() ? (unsigned)QSC_REG_EI : 0u));
      for (unsigned k = 0; k < (one ? 1u : 2u); k++) {
         // 11 is the largest float-table index used here; the integer instructions take the same
         // small values as plain integers.
         g.alu_src(half, true, true, 11);
         // The flag is added to srcs[k] right after alu_src has appended that source. It applies
         // to immediates and constants as well as registers.
         if (g.coin())
            i->srcs[k]->flags |= QSC_REG_FNEG;
      }
      // A repeat and a nop count exclude each other, because the bits of the nop count serve as
      // (r) flags when the instruction repeats.
      if (g.coin()) {
         i->repeat = (uint8_t)g.u(1, 3);
      } else {
         i->nop = (uint8_t)g.u(0, 3);
      }
      i->cat2.cond = g.u(0, 5);
      return n;
   }
   case 3: {
      g.sync_flags();
      // The three groups differ from ordinary category 3 instructions in which operands they take:
      // the shift group has wide immediates and no direct constants, wmm has an immediate in third
      // place at most, and the dot products exist in full size alone.
      bool alt = in(n, {"shrm", "shlm", "shrg", "shlg", "andg"}), wmm = in(n, {"wmm", "wmm.accu"});
      bool dp = in(n, {"dp2acc", "dp4acc"});
      unsigned half = (dp || wmm) ? 0 : (g.coin() ? H : 0);
      g.d(g.gpr(), half);
      // Outside the shift group, immediates in category 3 begin with generation 8; below that the
      // encoder refuses them.
      bool immeds = alt || g.gen >= 8;
      g.alu_src(half, !alt && !wmm, immeds && !wmm, alt ? 4095 : 11);
      // The middle source is a plain register in every form, unlike the two around it.
      g.s(g.gpr(), half);
      g.alu_src(half, !alt && !wmm, immeds || wmm, (alt || wmm) ? 4095 : 11);
      if (g.coin())
         i->repeat = (uint8_t)g.u(1, 3);
      else
         i->nop = (uint8_t)g.u(0, 3);
      i->cat3.signedness = g.coin();
      i->cat3.pack = g.coin();
      return n;
   }
   case 4: {
      g.sync_flags();
      unsigned half = g.coin() ? H : 0;
      g.d(g.gpr(), half);
      g.alu_src(half, true, true, 11);
      i->repeat = (uint8_t)g.u(0, 3);
      return n;
   }
   case 5: {
      g.sync_flags(false);
      if (n == "tcinv")
         return n;
      // Two IR names are spelled with an underscore where the decoded name has a dot, so they are
      // translated before any of the lists below are consulted.
      std::string expect = n == "img_bindless_hof" ? "img_bindless.hof" : n == "img_bindless_pcmn" ? "img_bindless.pcmn" : n;
      bool quad = expect.rfind("quad_shuffle", 0) == 0, brcst = expect == "brcst.active";
      bool img = expect.rfind("img_bindless", 0) == 0;
      // The lists below start from one source with both sampler and texture and record the
      // exceptions. A name can be in several: getinfo has no source and no sampler but keeps its
      // texture.
      unsigned nsrc = 1;
      bool samp = true, tex = true;
      if (in(expect, {"isaml", "samb", "saml", "conv", "convm", "quad_shuffle.brcst", "img_bindless.pcmn", "img_bindless"}))
         nsrc = 2;
      if (in(expect, {"getbuf", "getinfo", "rgetinfo"}))
         nsrc = 0;
      if (in(expect, {"getsize", "getbuf", "getpos", "getinfo", "img_bindless"}))
         samp = false;
      if (in(expect, {"dsx", "dsy", "dsxpp.1", "dsypp.1", "rgetpos", "rgetinfo"}) || quad || brcst)
         samp = tex = false;
      i->cat5.type = g.u(0, 6);
      if (g.coin())
         i->flags |= QSC_INSTR_3D;
      bool descriptor = !quad && !brcst && g.coin();
      if (descriptor) {
         if (g.coin())
            i->flags |= QSC_INSTR_S2EN;
         // A descriptor form needs a register, a base or both. When S2EN was not drawn, B is
         // forced, so the combination with neither does not arise.
         if (!(i->flags & QSC_INSTR_S2EN) || g.coin()) {
            i->flags |= QSC_INSTR_B;
            i->cat5.desc_base = g.u(0, 7) & 7;
         }
         if (g.coin() && (i->flags & QSC_INSTR_B))
            i->flags |= QSC_INSTR_A1EN;
         if (g.coin() && (i->flags & QSC_INSTR_S2EN))
            i->flags |= QSC_INSTR_NONUNIF;
      }
      // With a1.x and no descriptor register, one index comes from a1.x, and the other gets a
      // wider immediate of up to 255. On generation 6 that is the sampler and the texture stays 0;
      // from generation 7 on it is the reverse.
      bool a1_imm = g.gen >= 6 && (i->flags & QSC_INSTR_A1EN) && !(i->flags & QSC_INSTR_S2EN);
      if (samp)
         i->cat5.samp = a1_imm && g.gen == 6 ? g.u(0, 255) : g.u(0, 15);
      if (tex)
         i->cat5.tex = a1_imm && g.gen >= 7 ? g.u(0, 255) : descriptor ? g.u(0, 15) : g.u(0, 127);
      if (a1_imm)
         (g.gen == 6 ? i->cat5.tex : i->cat5.samp) = 0;
      if (i->flags & QSC_INSTR_S2EN)
         i->cat5.samp = i->cat5.tex = 0; /* both come from the descriptor register */
      unsigned half = g.coin() ? H : 0;
      // The mask starts at 1, so at least one component is written.
      g.d(g.gpr(), 0, g.u(1, 15));
      // The descriptor register comes first among the sources, ahead of the coordinates.
      if (i->flags & QSC_INSTR_S2EN)
         g.s(g.gpr());
      if (expect == "isam" && g.coin()) {
         i->flags |= QSC_INSTR_IMM_OFFSET;
         g.s(g.gpr(), half);
         g.imm(g.u(0, 255));
      } else {
         for (unsigned k = 0; k < nsrc; k++)
            g.s(g.gpr(), half);
      }
      // Gives a cluster of 2, 4 or 8.
      if (brcst)
         i->cat5.cluster = 2u << g.u(0, 2);
      if (img)
         i->cat5.matchmode = g.coin();
      return expect;
   }
   case 6: {
      g.sync_flags(false);
      // These are defaults for the whole category; ldc and ldc.k replace some of them below.
      i->cat6.type = g.u(0, 6);
      i->cat6.comp_offset = g.u(1, 4);
      i->cat6.typed = g.coin();
      i->cat6.immed = (int32_t)g.u(1, 4);
      auto res = [&] {
         if (g.coin())
            g.imm(g.u(0, 255));
         else
            g.s(g.gpr());
      };
      auto memsrc = [&] {
         if (g.coin())
            g.imm(g.u(0, 255));
         else
            g.s(g.gpr());
      };
      if (n == "ldg") {
         g.d(g.gpr());
         g.s(g.gpr());
         // Covers the whole signed 13-bit range, -4096 to 4095. Negative values are stored in the
         // unsigned immediate in two's complement form.
         g.imm((uint32_t)((int)g.u(0, 8191) - 4096));
         g.imm(g.u(0, 7));
      } else if (n == "ldg.a" || n == "stg.a") {
         bool st = n == "stg.a";
         if (!st)
            g.d(g.gpr());
         // A constant as the base address is tried from generation 7 on.
         if (g.gen >= 7 && g.coin())
            g.s(g.u(0, 255), K);
         else
            g.s(g.gpr());
         g.s(g.gpr());
         g.imm(g.u(0, 3));
         // The offset may reach 255 from generation 7 on, but 3 before that.
         g.imm(g.gen >= 7 ? g.u(0, 255) : g.u(0, 3));
         if (st)
            g.s(g.gpr());
         g.imm(g.u(0, 7));
      } else if (n == "ldg.k") {
         if (g.coin())
            i->flags |= QSC_INSTR_A1EN;
         g.imm(g.u(0, 255));
         g.s(g.gpr());
         g.imm((uint32_t)((int)g.u(0, 8191) - 4096));
         // The count is either an immediate from 1 to 256, not 0 to 255, or a register.
         if (g.coin())
            g.imm(g.u(1, 256));
         else
            g.s(g.gpr());
      } else if (n == "stg") {
         g.s(g.gpr());
         g.imm((uint32_t)((int)g.u(0, 8191) - 4096));
         g.s(g.gpr());
         g.imm(g.u(0, 7));
      } else if (in(n, {"ldl", "ldp", "ldlw"})) {
         g.d(g.gpr());
         g.s(g.gpr());
         g.imm((uint32_t)((int)g.u(0, 8191) - 4096));
         g.imm(g.u(0, 255));
      } else if (n == "ldlv") {
         g.d(g.gpr());
         g.imm(g.u(0, 8191));
         g.imm(g.u(0, 255));
      } else if (in(n, {"stl", "stp", "stlw"})) {
         g.s(g.gpr());
         g.s(g.gpr());
         g.imm(g.u(0, 255));
         // The offset of these stores belongs to the destination side, so it goes in a field of
         // its own and not among the sources.
         i->cat6.dst_offset = (int)g.u(0, 8191) - 4096;
      } else if (n == "stc") {
         if (g.coin())
            i->flags |= QSC_INSTR_A1EN;
         g.imm(g.u(0, 255));
         g.s(g.gpr());
      } else if (n == "stsc") {
         g.imm(g.u(0, 8191));
         g.imm(g.u(0, 255));
      } else if (n == "resinfo" && g.gen < 6) {
         // The branches limited to generations below 6 must precede the bindless one further down,
         // which lists resinfo, ldib and stib again for later generations.
         g.d(g.gpr());
         memsrc();
      } else if ((n == "ldgb" || n == "ldib") && g.gen < 6) {
         g.d(g.gpr());
         memsrc();
         memsrc();
         memsrc();
      } else if ((n == "stgb" || n == "stib") && g.gen < 6) {
         memsrc();
         g.s(g.gpr());
         memsrc();
         memsrc();
      } else if (n.rfind("atomic.s.", 0) == 0) {
         // The prefixes atomic.s. and atomic.b. are tested before the general atomic. branch,
         // which would otherwise take them with too few operands.
         g.d(g.gpr());
         memsrc();
         memsrc();
         memsrc();
         g.s(g.gpr());
      } else if (n.rfind("atomic.b.", 0) == 0 || in(n, {"ldib", "stib", "ldib.b", "stib.b", "resinfo", "resinfo.b",
                                                         "resbase", "ldc", "ldc.k"})) {
         if (g.coin()) {
            i->flags |= QSC_INSTR_B;
            i->cat6.base = g.u(0, 7) & 7;
         }
         if (g.coin())
            i->flags |= QSC_INSTR_NONUNIF;
         bool ld = in(n, {"ldib", "ldib.b"}), st = in(n, {"stib", "stib.b"});
         if (n == "ldc") {
            i->cat6.comp_offset = g.u(0, 3);
            if (g.coin())
               i->flags |= QSC_INSTR_U;
         }
         if (n == "ldc.k")
            i->cat6.immed = (int32_t)g.u(1, 256);
         // Stores, the bindless atomics and ldc.k get no destination operand.
         if (!st && n.rfind("atomic.b.", 0) != 0 && n != "ldc.k")
            g.d(g.gpr());
         else if (ld)
            g.d(g.gpr());
         res();
         if (n == "ldc" || n == "ldc.k") {
            memsrc();
         } else if (ld || st || n.rfind("atomic.b.", 0) == 0) {
            g.s(g.gpr());
            if (ld || st) {
               if (g.coin()) {
                  // The flag and a real offset go together; without the flag the offset operand is
                  // still present, but as 0.
                  i->flags |= QSC_INSTR_IMM_OFFSET;
                  g.imm(g.u(0, 127));
               } else {
                  g.imm(0);
               }
            } else {
               g.s(g.gpr());
            }
            if (st)
               g.s(g.gpr());
            if (g.coin())
               i->flags |= QSC_INSTR_RCK;
         }
         // On these generations the three plain names encode as the bindless form, so the word
         // decodes with the .b suffix.
         if (g.gen >= 6) {
            if (n == "ldib")
               return "ldib.b";
            if (n == "stib")
               return "stib.b";
            if (n == "resinfo")
               return "resinfo.b";
         }
      } else if (n.rfind("atomic.", 0) == 0) {
         g.d(g.gpr());
         memsrc();
         memsrc();
      } else if (n == "shfl") {
         g.d(g.gpr());
         g.s(g.gpr());
         memsrc();
         i->cat6.shfl_mode = g.coin() ? 1 : 6;
      } else if (n == "ray_intersection") {
         g.d(g.gpr());
         if (g.coin())
            g.s(g.u(0, 255), K);
         else
            g.s(g.gpr());
         g.s(g.gpr());
         g.s(g.gpr());
         g.s(g.gpr());
      } else if (in(n, {"getspid", "getwid", "getfiberid"})) {
         g.d(g.gpr());
      } else {
         // A name without a branch is skipped silently here, but the coverage check at the end of
         // the test then reports any instruction that was missed.
         return "";
      }
      return n;
   }
   case 7:
      g.sync_flags();
      if (n == "alias") {
         i->cat7.alias_scope = g.u(0, 2);
         i->cat7.alias_table_size_minus_one = g.u(0, 15);
         i->cat7.alias_float_type = g.coin();
         // With alias_scope 1 the destination number has five bits, 0 to 31; otherwise it is an
         // ordinary register.
         g.d(i->cat7.alias_scope == 1 ? g.u(0, 31) : g.gpr());
         switch (g.u(0, 2)) {
         case 0: g.s(g.gpr(), g.coin() ? H : 0); break;
         case 1: g.s(g.u(0, 2047), K | (g.coin() ? H : 0)); break;
         // A half immediate is limited to 16 bits, while a full one uses all 32.
         default: g.coin() ? (void)g.imm(g.u(0, 0xffff), H) : (void)g.imm((uint32_t)g.rng()); break;
         }
      } else if (n == "bar" || n == "fence") {
         i->cat7.scopes = g.u(0, 15);
      }
      return n;
   }
   return "";
}

// A name may have several encodings for different generations, so one whose inclusive range
// contains gpu is enough.
bool
exists_on(const std::string &name, uint32_t gpu)
{
   const isa_bitset *b[4];
   unsigned n = isa_instructions_named(name.c_str(), b, 4);
   for (unsigned k = 0; k < n; k++)
      if (gpu >= b[k]->gen_min && gpu <= b[k]->gen_max)
         return true;
   return false;
}

/* Assembles one line on generation gen and encodes its single instruction. */
bool
assemble_one(unsigned gen, const std::string &text, uint64_t *word, std::string *why)
{
   // The parser gets a variant of its own, so the program it builds does not mix with the
   // instruction under test.
   QscFixture f(gen);
   qsc_asm_record rec = {};
   // The cast drops const, but the stream is opened for reading and does not write to the string.
   FILE *in = fmemopen((void *)text.data(), text.size(), "r");
   qsc_ir *ir = qsc_parse(f.variant, &rec, in);
   fclose(in);
   if (!ir) {
      *why = "no parse";
      return false;
   }
   qsc_block *b = qsc_container_of(ir->blocks.next, qsc_block, node);
   std::vector<qsc_instr *> is = block_instrs(b);
   // The text is one line and must give exactly one instruction; anything extra or missing would
   // make the comparison of words meaningless.
   if (is.size() != 1) {
      *why = "instruction count";
      return false;
   }
   // On failure why receives the encoder's own message, which the test prints.
   return qsc_isa_encode_instr(gen * 100, is[0], word, why);
}

/* The words whose text cannot say what they hold: forms the assembly
 * language cannot express, and bits the disassembler does not print (the
 * reassembled word then prints the very same text). Anything else must
 * assemble back to its word. */
struct Outside {
   const char *names; /* regular expression over the instruction name */
   // Entries are split by how the round trip differed. With true, assembling gave another nonzero
   // word that prints the same text; with false, it failed or gave a word with different text.
   bool hidden;       /* the same text, another word */
   const char *text;  /* regular expression the text contains */
   const char *reason;
};

// The first entry that matches takes the word, so a broad entry must not stand before a narrower
// one it would hide. An empty text pattern matches any line.
const Outside kOutside[] = {
   {"atomic\\.(add|sub|xchg|inc|dec|cmpxchg|min|max|and|or|xor)", false, ", -?[0-9]+$",
    "an immediate value operand: the grammar takes a register"},
   {"atomic\\.s\\..*", false, "\\](, [^,]+)*, -?[0-9]+(,|$)",
    "an immediate among the sources after g[]: the grammar takes three registers"},
   {"atomic\\.g\\..*", false, ", -?[0-9]+(,|$)", "an immediate source: the grammar takes two registers"},
   {"atomic\\.b\\..*", true, "", "rck, which the text of atomic.b does not show"},
   {"ldib|stib", false, "g\\[r|, -?[0-9]+(,|$)",
    "a register inside g[] or an immediate source: the grammar takes an integer inside and registers after"},
   {"ldgb", false, "\\](, [^,]+)?, -?[0-9]+(,|$)", "an immediate source after g[]: the grammar takes registers"},
   {"stgb", false, "\\], -?[0-9]+,|, -?[0-9]+$", "an immediate first or last source: the grammar takes registers"},
   {"stib\\.b", false, "\\.rck\\.", "rck: the grammar gives it to ldib.b only"},
   {"ds[xy]pp\\.1", false, ", [^,]+, [^,]+$",
    "a second source (the s2en register or a1.x): the grammar gives dsxpp.1 and dsypp.1 one"},
   {"ds[xy]pp\\.1", false, " (\\([xyzw]+\\))?hr[0-9]+\\.[xyzw], ",
    "a half destination: the grammar fixes the type of dsxpp.1 and dsypp.1 at f32"},
   {"ds[xy]pp\\.1", true, "", "the type, which their text does not show (the grammar fixes f32)"},
   {"brcst\\.active|quad_shuffle\\..*", true, "", ".3d, which their text does not show"},
   {"img_bindless", true, "", "the match mode, which the text shows only with a descriptor"},
   {"dp[24]acc", false, "^[^,]*, (\\(last\\))?h?c[0-9]+\\.|, (\\(last\\))?h?c[0-9]+\\.[xyzw]$",
    "a constant first or third source: the grammar takes a register, relative operand or immediate"},
   {"dp[24]acc", true, "", "the repeat count, which their text does not show"},
   {"wmm|wmm\\.accu", false, ", [^0-9-][^,]*$|^[^,]*, c<",
    "a register or relative third source, or a relative constant first source: the grammar takes an "
    "immediate third source and only r<a0.x> as relative first source"},
   {"mad\\..*|sel\\..*|sad\\..*", false, "^(\\([a-z0-9]+\\))* ?[a-z0-9.]+ h?r[0-9]+\\.[xyzw], (h?\\(|[0-9])",
    "an immediate first source on generation 8: FULL and DST_CONV follow the immediate's half flag, which "
    "its text does not carry (the 8-bit form prints none)"},
   {"mad\\.f(16|32)\\.(mul2|div2)", false, ", -?[0-9]+(,|$)",
    "an integer immediate: the grammar gives mad.f16 and mad.f32 float-table constants only"},
   {"ldg\\.a|stg\\.a", true, "", "an offset, which the generation-6 src+src form does not print"},
};

/* How many words each entry excused: an entry nothing needs any more is a
 * failure too, so the list cannot outgrow the language's gaps. */
unsigned outside_used[std::size(kOutside)];

bool
outside_the_text(const std::string &name, const std::string &text, bool hidden)
{
   std::string line = text;
   // The newline has to go first, so that patterns ending in $ are matched against the last
   // operand.
   if (!line.empty() && line.back() == '\n')
      line.pop_back();
   for (size_t k = 0; k < std::size(kOutside); k++) {
      const Outside &o = kOutside[k];
      // The name has to match the whole expression, while the text need just contain a match: ldib
      // does not cover ldib.b.
      if (o.hidden == hidden && std::regex_match(name, std::regex(o.names)) &&
          std::regex_search(line, std::regex(o.text))) {
         // The count goes up for the first match alone. An entry hidden completely by earlier ones
         // stays at 0 and fails the check at the end of the test.
         outside_used[k]++;
         return true;
      }
   }
   return false;
}

TEST(IsaIrRoundTrip, EveryEncodableOpcodeEveryGeneration)
{
   Gen g;
   // One generator runs through all generations and opcodes, so a change to the draws in fill
   // alters the operands of everything after it, and with them possibly which exceptions are
   // needed.
   g.rng.seed(2025);
   std::set<std::string> covered;
   for (unsigned gen = 3; gen <= 8; gen++) {
      for (uint32_t opc = 0; opc < 1024; opc++) {
         // The single mov opcode covers several encodings, so it enters fill under this collective
         // name and comes back as mov-gpr, mov-immed and so on.
         std::string n = "mov";
         if (opc != OPC_MOV) {
            const char *name = qsc_isa_opcode_name(opc);
            // Macros have no word of their own; the encoder refuses them.
            if (!name || !*name || strstr(name, ".macro"))
               continue;
            n = name;
         }
         // Six rounds let the random choices reach different operand forms of one opcode.
         for (unsigned round = 0; round < 6; round++) {
            QscFixture f(gen);
            g.gen = gen;
            /* enough slots for any form */
            g.i = qsc_instr_create_at_end(f.block, opc, 4, 8);
            // The slots are kept but the counts go back to zero, so that fill appends from the
            // first one. sct needs all four destinations, and stg.a uses six of the eight sources.
            g.i->num_dsts = g.i->num_srcs = 0;
            std::string expect = fill(g, opc, n);
            if (expect.empty())
               break;
            uint32_t gpu = gen * 100;
            uint64_t w = 0;
            std::string err;
            bool ok = qsc_isa_encode_instr(gpu, g.i, &w, &err);
            // An instruction the description lacks on this generation must be refused and not
            // encoded as something else. dp2acc is held to the same rule on generation 8.
            if (!exists_on(expect, gpu) || (expect == "dp2acc" && gen >= 8)) {
               EXPECT_FALSE(ok) << n << " on gen " << gen << " encoded as " << std::hex << w;
               break;
            }
            /* opcodes the hardware has no encoding for */
            if (in(expect, {"stks", "stkr", "xset", "xclr", "dbg", "atomic.b.inc", "atomic.b.dec"})) {
               EXPECT_FALSE(ok) << n;
               EXPECT_NE(err.find("Unhandled #instruction encode case"), std::string::npos);
               break;
            }
            ASSERT_TRUE(ok) << n << " on gen " << gen << ": " << err;
            // From here on the word alone is examined: it must be recognised as the expected
            // instruction without help from the IR it came from.
            const isa_bitset *b = isa_find_instruction(w, gpu);
            /* offsets that spell an a3xx memory opcode make a known overlap */
            if (!b && in(expect, {"ldib.b", "stib.b"}))
               continue;
            ASSERT_NE(b, nullptr) << n << " on gen " << gen << " word " << std::hex << w;
            EXPECT_EQ(std::string(b->name), expect) << n << " on gen " << gen;
            std::string text = qsc_isa_disasm_to_string(&w, 1, gpu);
            // Diagnostics follow a tab and a semicolon in the text, so their absence shows that
            // the disassembler accepted the word.
            EXPECT_EQ(text.find("\t;"), std::string::npos) << n << " on gen " << gen << ": " << text;
            isa_decoded_fields fields;
            ASSERT_TRUE(isa_decode_fields(w, gpu, b, &fields, &err)) << err;
            uint64_t again = 0;
            // This goes from the decoded fields straight back to a word without IR, so it tests
            // that decoding lost no bits.
            ASSERT_TRUE(isa_encode_bitset(&fields.fields, gpu, &again, &err)) << n << ": " << err;
            EXPECT_EQ(again, w) << n << " on gen " << gen << ": " << text;
            // Recorded under the decoded name, so the different forms of mov and movs count
            // separately.
            covered.insert(expect);
            /* the text assembles back to the same word, unless it is one of
             * the forms below */
            uint64_t reassembled = 0;
            std::string why;
            if (!assemble_one(gen, text, &reassembled, &why) || reassembled != w) {
               // A text that did not parse leaves reassembled at 0, which counts as not hidden.
               // Otherwise printing both words and comparing the text tells whether the difference
               // is visible.
               const bool hidden = reassembled && qsc_isa_disasm_to_string(&reassembled, 1, gpu) == text;
               if (!outside_the_text(expect, text, hidden))
                  ADD_FAILURE() << expect << " on gen " << gen << " did not assemble back: " << text << " ("
                                << (why.empty() ? "another word" : why) << ")";
            }
         }
      }
   }
   // The counters cover all generations together, so an exception needed on a single one is enough
   // to keep its entry.
   for (size_t k = 0; k < std::size(kOutside); k++)
      EXPECT_GT(outside_used[k], 0u) << "no word needs the exception for " << kOutside[k].names << ": "
                                     << kOutside[k].reason;
   /* every instruction of the description but the never-decodable mova-r-immed
    * and brax (fixed bits only) is reached from the IR */
   for (const isa_bitset *const *b = isa_instructions; *b; b++) {
      std::string name = (*b)->name;
      // These are the forms for which fill returns an empty name, so they cannot appear in
      // covered.
      if (name == "brax" || name.rfind("mova-r", 0) == 0 || name == "mova-r-immed")
         continue;
      EXPECT_TRUE(covered.count(name)) << name << " not reached from the IR";
   }
}

} // namespace

} // namespace isa_ir_roundtrip_test
