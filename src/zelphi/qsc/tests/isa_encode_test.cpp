/* The encoder from back-end IR instructions: the hand-built words of the
 * disassembler tests come out of the matching IR, and what cannot be encoded
 * is refused. */
#include "isa_test_util.h"

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/qsc_encode.h"

namespace isa_encode_test {

namespace {

// Places the low hi - lo + 1 bits of v at bits lo to hi of an instruction word, both ends
// included, so F(40, 43, 15) is 15 << 40. A field of all 64 bits would need a shift by 64, which
// C++ leaves undefined, so fields must be narrower.
constexpr uint64_t
F(unsigned lo, unsigned hi, uint64_t v)
{
   // Bits of v above the field are dropped silently: F(19, 20, 6) would keep 6 & 3 = 2. A mistyped
   // expected value therefore shrinks to fit and does not spill into the neighbouring field.
   return (v & ((1ull << (hi - lo + 1)) - 1)) << lo;
}
constexpr uint64_t B(unsigned bit) { return 1ull << bit; }
// The category sits in the top three bits. CAT(0) adds nothing, which is why the plain nop word is
// 0, while CAT(2) is 2 << 61, or 0x4000000000000000.
constexpr uint64_t CAT(unsigned c) { return F(61, 63, c); }

constexpr unsigned H = QSC_REG_HALF, K = QSC_REG_CONST;

using Build = IrBuild;

// One accepted instruction: how to build it in IR, the exact word it must become, and the text
// that word must disassemble to.
struct IrCase {
   const char *what;
   // Generation as a small number; the tests pass gen * 100 to the encoder and the disassembler,
   // so 6 becomes 600.
   unsigned gen;
   uint32_t opc;
   // Operand counts handed to qsc_instr_create_at_end before fill runs, so they must cover what
   // fill adds.
   unsigned ndst, nsrc;
   // Runs after the instruction exists. It can be a lambda or one of the named functions below,
   // which lets several rows share operands and change one property.
   std::function<void(Build &)> fill;
   uint64_t word;
   // Expected text without the line end; the test appends the newline that the disassembler
   // prints.
   const char *text;
};

// Built to match add_f below: 1 in the low bits is r0.y, 0x1006 in bits 16 to 31 is constant
// number 6 with the constant marker 0x1000, and destination 0 contributes no bits.
const uint64_t ADD_F = CAT(2) | B(52) | F(16, 31, 0x1006) | 1;

void add_f(Build &b)
{
   // Register numbers count components, four to a register: 0 is r0.x, 1 is r0.y, and 6 = 4 * 1 +
   // 2 is c1.z, since K selects the constant file.
   b.d(0);
   b.s(1);
   b.s(6, K);
}

// Source 2 lies in bits 1 to 8, destination 4 in bits 32 to 39 and the one-component write mask in
// bits 40 to 43. The cluster size 8 = 2 << 2 is stored as 2 in bits 19 to 20. Register 4 appears
// once, as the destination, although the IR also has it as a source.
const uint64_t BRCST_ACTIVE =
   CAT(5) | F(54, 58, 31) | 1 | F(1, 8, 2) | F(19, 20, 2) | F(32, 39, 4) | F(40, 43, 1) | F(44, 46, 3);

void brcst_active(Build &b)
{
   qsc_reg *d = b.d(4);
   b.s(2);
   qsc_reg *dflt = b.s(4);
   // The link is made in both directions, and both registers carry the number 4, so the default
   // value lives where the result is written.
   d->tied = dflt;
   dflt->tied = d;
   b.i->cat5.type = QSC_TYPE_U32;
   b.i->cat5.cluster = 8;
}

// Rows that differ in one property show how bits are shared. In add.f a nop count of 1 sets bit 43
// and a count of 2 sets bit 51, so the count is split. With a repeat, bit 43 stands for (r) on the
// first source instead. The two ldg.a rows have equal words but different text, because the
// disassembler depends on the generation. For stg, the offset 300 = 256 + 44 is split into 1 in
// bits 9 to 13 and 44 in bits 32 to 39.
const IrCase kCases[] = {
   {"nop", 6, OPC_NOP, 0, 0, [](Build &) {}, 0, "nop"},
   {"nop sy rpt3", 7, OPC_NOP, 0, 0, [](Build &b) { b.i->flags = QSC_INSTR_SY; b.i->repeat = 3; },
    B(60) | F(40, 42, 3), "(sy)(rpt3)nop"},
   {"add.f", 6, OPC_ADD_F, 1, 2, add_f, ADD_F, "add.f r0.x, r0.y, c1.z"},
   {"nop count 1", 8, OPC_ADD_F, 1, 2, [](Build &b) { add_f(b); b.i->nop = 1; }, ADD_F | B(43),
    "(nop1) add.f r0.x, r0.y, c1.z"},
   {"repeat and (r)", 6, OPC_ADD_F, 1, 2,
    [](Build &b) { add_f(b); b.i->repeat = 1; b.i->srcs[0]->flags |= QSC_REG_R; },
    ADD_F | B(43) | F(40, 41, 1), "(rpt1)add.f r0.x, (r)r0.y, c1.z"},
   {"nop count 2", 7, OPC_ADD_F, 1, 2, [](Build &b) { add_f(b); b.i->nop = 2; }, ADD_F | B(51),
    "(nop2) add.f r0.x, r0.y, c1.z"},
   {"float table", 6, OPC_ADD_F, 1, 2, [](Build &b) { b.d(0); b.s(1); b.imm(2); },
    CAT(2) | B(52) | F(16, 31, (5u << 11) | 2) | 1, "add.f r0.x, r0.y, (1.0)"},
   {"integer immediate", 6, OPC_ADD_U, 1, 2, [](Build &b) { b.d(0); b.s(1); b.imm(5); },
    CAT(2) | F(53, 58, 16) | B(52) | F(16, 31, (4u << 11) | 5) | 1, "add.u r0.x, r0.y, 5"},
   {"cmps.f.ge", 6, OPC_CMPS_F, 1, 2, [](Build &b) { b.d(248); b.s(1); b.s(2); b.i->cat2.cond = QSC_COND_GE; },
    CAT(2) | F(53, 58, 5) | F(48, 50, 3) | B(52) | F(32, 39, 248) | F(16, 31, 2) | 1, "cmps.f.ge p0.x, r0.y, r0.z"},
   {"bary.f ei", 6, OPC_BARY_F, 1, 2, [](Build &b) { b.d(0, QSC_REG_EI); b.imm(0); b.s(0); },
    CAT(2) | F(53, 58, 57) | B(52) | B(47) | F(0, 15, 4u << 11), "bary.f (ei)r0.x, 0, r0.x"},
   {"mov u32", 6, OPC_MOV, 1, 1,
    [](Build &b) { b.d(4); b.imm(0x1001); b.i->cat1.from_type = b.i->cat1.to_type = QSC_TYPE_U32; },
    CAT(1) | F(53, 54, 2) | F(50, 52, 3) | F(46, 48, 3) | F(32, 39, 4) | 0x1001, "mov.u32u32 r1.x, 0x1001"},
   {"mova", 6, OPC_MOV, 1, 1,
    [](Build &b) { b.d(QSC_REGID_A0, H); b.s(1, H); b.i->cat1.from_type = b.i->cat1.to_type = QSC_TYPE_S16; },
    CAT(1) | F(50, 52, 4) | F(46, 48, 4) | F(32, 39, 0xf4) | 1, "mova a0.x, hr0.y"},
   {"cov", 6, OPC_MOV, 1, 1,
    [](Build &b) { b.d(9); b.s(0); b.i->cat1.from_type = QSC_TYPE_F32; b.i->cat1.to_type = QSC_TYPE_U32; },
    CAT(1) | F(50, 52, 1) | F(46, 48, 3) | F(32, 39, 9), "cov.f32u32 r2.y, r0.x"},
   {"mov const", 6, OPC_MOV, 1, 1,
    [](Build &b) { b.d(0); b.s(13, K); b.i->cat1.from_type = b.i->cat1.to_type = QSC_TYPE_F32; },
    CAT(1) | F(53, 54, 1) | F(50, 52, 1) | F(46, 48, 1) | F(0, 10, 13), "mov.f32f32 r0.x, c3.y"},
   {"mad.f32", 8, OPC_MAD_F32, 1, 3, [](Build &b) { b.d(0); b.s(1); b.s(2); b.s(3); },
    CAT(3) | F(55, 58, 7) | 1 | F(47, 54, 2) | F(16, 28, 3), "mad.f32 r0.x, r0.y, r0.z, r0.w"},
   {"mad.f16", 6, OPC_MAD_F16, 1, 3, [](Build &b) { b.d(0, H); b.s(1, H); b.s(2, H); b.s(3, H); },
    CAT(3) | F(55, 58, 6) | 1 | F(47, 54, 2) | F(16, 28, 3), "mad.f16 hr0.x, hr0.y, hr0.z, hr0.w"},
   {"rcp", 7, OPC_RCP, 1, 1, [](Build &b) { b.d(4); b.s(0); }, CAT(4) | B(52) | F(32, 39, 4), "rcp r1.x, r0.x"},
   {"sam", 6, OPC_SAM, 1, 1,
    [](Build &b) {
       // The mask 0xf selects four components, stored as 15 in bits 40 to 43 and printed as
       // (xyzw).
       b.d(4, 0, 0xf);
       b.s(2);
       b.i->cat5.type = QSC_TYPE_F32;
       // Sampler 1 goes to bits 21 to 24 and texture 2 to bits 25 to 31, so swapping the two would
       // change both the word and the text.
       b.i->cat5.samp = 1;
       b.i->cat5.tex = 2;
    },
    CAT(5) | F(54, 58, 3) | 1 | F(1, 8, 2) | F(32, 39, 4) | F(40, 43, 15) | F(44, 46, 1) | F(21, 24, 1) | F(25, 31, 2),
    "sam (f32)(xyzw)r1.x, r0.z, s#1, t#2"},
   {"sam rck", 8, OPC_SAM, 1, 1,
    [](Build &b) {
       b.d(4, 0, 0xf);
       b.s(2);
       // No type is set in this row. The flag makes the type field in bits 44 to 46 hold 7, and
       // the text then shows .rck where the row above shows (f32).
       b.i->flags = QSC_INSTR_RCK;
       b.i->cat5.samp = 1;
       b.i->cat5.tex = 2;
    },
    CAT(5) | F(54, 58, 3) | 1 | F(1, 8, 2) | F(32, 39, 4) | F(40, 43, 15) | F(44, 46, 7) | F(21, 24, 1) | F(25, 31, 2),
    "sam.rck (xyzw)r1.x, r0.z, s#1, t#2"},
   {"bar", 6, OPC_BAR, 0, 0, [](Build &b) { b.i->cat7.scopes = QSC_SCOPE_G | QSC_SCOPE_W; },
    CAT(7) | B(49) | B(54) | B(51), "bar.g.w"},
   {"sleep", 6, OPC_SLEEP, 0, 0, [](Build &) {}, CAT(7) | F(55, 58, 2) | B(51), "sleep.l"},
   {"ldg", 6, OPC_LDG, 1, 3,
    [](Build &b) { b.d(0); b.s(4); b.imm(4); b.imm(1); b.i->cat6.type = QSC_TYPE_U32; },
    CAT(6) | B(23) | 1 | F(1, 13, 4) | F(14, 21, 4) | F(24, 26, 1) | F(49, 51, 3), "ldg.u32 r0.x, g[r1.x+4], 1"},
   {"stg offset 300", 7, OPC_STG, 0, 4,
    [](Build &b) { b.s(8); b.imm(300); b.s(0); b.imm(1); b.i->cat6.type = QSC_TYPE_U32; },
    CAT(6) | F(53, 58, 6) | B(23) | F(32, 39, 44) | F(9, 13, 1) | F(41, 48, 8) | F(24, 26, 1) | B(40) | F(49, 51, 3),
    "stg.u32 g[r2.x+300], r0.x, 1"},
   {"ldg.a gen 6", 6, OPC_LDG_A, 1, 5,
    [](Build &b) { b.d(0); b.s(4); b.s(12); b.imm(0); b.imm(0); b.imm(1); b.i->cat6.type = QSC_TYPE_U32; },
    CAT(6) | B(23) | B(22) | 1 | F(1, 8, 12) | F(14, 21, 4) | F(24, 26, 1) | F(49, 51, 3),
    "ldg.a.u32 r0.x, g[r1.x+(r3.x<<2)], 1"},
   {"ldg.a gen 7", 7, OPC_LDG_A, 1, 5,
    [](Build &b) { b.d(0); b.s(4); b.s(12); b.imm(0); b.imm(0); b.imm(1); b.i->cat6.type = QSC_TYPE_U32; },
    CAT(6) | B(23) | B(22) | 1 | F(1, 8, 12) | F(14, 21, 4) | F(24, 26, 1) | F(49, 51, 3),
    "ldg.a.u32 r0.x, g[r1.x+r3.x+0], 1"},
   {"getlast", 6, OPC_GETLAST, 0, 0, [](Build &b) { b.i->cat0.immed = 3; },
    CAT(0) | F(55, 58, 4) | B(49) | F(52, 54, 2) | 3, "getlast.w8 #3"},
   {"br", 6, OPC_BR, 0, 1, [](Build &b) { b.s(249); b.i->cat0.invert_first = 1; b.i->cat0.immed = 5; },
    CAT(0) | F(55, 58, 1) | B(52) | F(53, 54, 1) | 5, "br !p0.y, #5"},
   {"demote as kill", 7, OPC_DEMOTE, 0, 1, [](Build &b) { b.s(248); }, CAT(0) | F(55, 58, 5), "kill p0.x"},
   {"shfl", 6, OPC_SHFL, 1, 2,
    [](Build &b) { b.d(0); b.s(1); b.imm(1); b.i->cat6.shfl_mode = QSC_SHFL_XOR; b.i->cat6.type = QSC_TYPE_U32; },
    CAT(6) | F(52, 58, 0x6e) | F(1, 8, 1) | B(23) | F(24, 31, 1) | F(45, 47, 1) | F(49, 51, 3),
    "shfl.xor.u32 r0.x, r0.y, 1"},
   {"alias rt", 7, OPC_ALIAS, 1, 1, [](Build &b) { b.d(6); b.s(16); b.i->cat7.alias_scope = QSC_ALIAS_RT; },
    CAT(7) | F(55, 58, 8) | B(47) | F(32, 36, 6) | B(48) | B(50) | 16, "alias.rt.b32.0 rt1.z, r4.x"},
   {"ldc", 6, OPC_LDC, 1, 2, [](Build &b) { b.d(0); b.imm(2); b.imm(4); b.i->cat6.immed = 1; },
    CAT(6) | F(14, 19, 30) | F(52, 53, 2) | F(49, 50, 3) | B(22) | B(23) | F(24, 31, 4) | F(41, 48, 2),
    "ldc.offset0.1.imm r0.x, 4, 2"},
   /* the second IR source is the default value tied to the destination:
    * no machine source */
   {"brcst.active gen 6", 6, OPC_BRCST_ACTIVE, 1, 2, brcst_active, BRCST_ACTIVE, "brcst.active.w8 (u32)(x)r1.x, r0.z"},
   {"brcst.active gen 7", 7, OPC_BRCST_ACTIVE, 1, 2, brcst_active, BRCST_ACTIVE, "brcst.active.w8 (u32)(x)r1.x, r0.z"},
   {"brcst.active gen 8", 8, OPC_BRCST_ACTIVE, 1, 2, brcst_active, BRCST_ACTIVE, "brcst.active.w8 (u32)(x)r1.x, r0.z"},
   {"dp2acc", 7, OPC_DP2ACC, 1, 3, [](Build &b) { b.d(0); b.s(1); b.s(2); b.s(3); },
    CAT(3) | F(55, 58, 13) | B(13) | 1 | F(47, 54, 2) | F(16, 28, 3), "dp2acc.unsigned.low r0.x, r0.y, r0.z, r0.w"},
};

// Checks both directions for each row: the IR must give the exact word, and the word the encoder
// produced must print the expected text.
TEST(IsaEncode, IrToDocumentedWords)
{
   for (const IrCase &c : kCases) {
      // A new fixture per row keeps the block to one instruction and ties the IR to the row's
      // generation.
      QscFixture f(c.gen);
      Build b;
      b.i = qsc_instr_create_at_end(f.block, c.opc, c.ndst, c.nsrc);
      c.fill(b);
      uint64_t w = 0;
      std::string err;
      // A failed encode stops the whole test here, because the word and text checks below would
      // otherwise run on a word that was not produced.
      ASSERT_TRUE(qsc_isa_encode_instr(c.gen * 100, b.i, &w, &err)) << c.what << ": " << err;
      EXPECT_EQ(w, c.word) << c.what << std::hex << ": got " << w << " want " << c.word;
      std::string text = qsc_isa_disasm_to_string(&w, 1, c.gen * 100);
      EXPECT_EQ(text, std::string(c.text) + "\n") << c.what;
   }
}

// One instruction the encoder must reject. The repeated-forms test further down reuses the type as
// a plain recipe and leaves message empty.
struct Refusal {
   const char *what;
   unsigned gen;
   uint32_t opc;
   unsigned ndst, nsrc;
   std::function<void(Build &)> fill;
   // Searched for inside the error, so a distinctive part of the message is enough.
   const char *message;
};

// Values lie just past or well past their fields. The ldg and stg offsets have 13 signed bits,
// -4096 to 4095, so 5000 is too large, and 300 exceeds the 8 bits of the constant destination
// offset. 0x3f800000 is the bit pattern of the float 1.0, but the operand must be a table index,
// such as the 2 that prints as (1.0) in the accepted rows.
const Refusal kRefusals[] = {
   {"cat3 immediate below gen 8", 7, OPC_MAD_F32, 1, 3, [](Build &b) { b.d(0); b.s(1); b.s(2); b.imm(2); },
    "Unhandled #cat3-src encode case"},
   {"getlast before gen 6", 5, OPC_GETLAST, 0, 0, [](Build &) {}, "does not exist on generation 5"},
   {"ccinv before gen 7", 6, OPC_CCINV, 0, 0, [](Build &) {}, "does not exist on generation 6"},
   {"dp2acc on gen 8", 8, OPC_DP2ACC, 1, 3, [](Build &b) { b.d(0); b.s(1); b.s(2); b.s(3); }, "dp2acc"},
   {"ldg.a before gen 6", 5, OPC_LDG_A, 1, 5, [](Build &b) { b.d(0); b.s(4); b.s(12); b.imm(0); b.imm(0); b.imm(1); },
    "does not exist"},
   {"integer immediate too wide", 6, OPC_ADD_U, 1, 2, [](Build &b) { b.d(0); b.s(1); b.imm(5000); },
    "does not fit field IMMED"},
   {"float-table index out of range", 6, OPC_ADD_F, 1, 2, [](Build &b) { b.d(0); b.s(1); b.imm(0x3f800000); },
    "not a float-table index"},
   /* a sub-format packed ahead of its parent only when it fits: else the
    * packer's own message */
   {"relative source offset too wide", 6, OPC_ADD_F, 1, 2,
    [](Build &b) {
       b.d(0);
       // 5000 fits the 16-bit offset member, so the value arrives whole and the refusal comes from
       // the encoder's field check, not from an earlier truncation.
       b.s(0, QSC_REG_RELATIV)->array.offset = 5000;
       b.s(1);
    },
    "does not fit field OFFSET of #reg-relative-gpr"},
   /* likewise a sub-format packed as it is set */
   {"constant destination offset too wide", 6, OPC_LDG_K, 0, 4,
    [](Build &b) { b.imm(300); b.s(4); b.imm(0); b.imm(1); },
    "does not fit field OFFSET of #cat6-dst-const-offset"},
   {"ldg offset too wide", 6, OPC_LDG, 1, 3, [](Build &b) { b.d(0); b.s(4); b.imm(5000); b.imm(1); },
    "does not fit field OFF"},
   {"stg offset too wide", 6, OPC_STG, 0, 4, [](Build &b) { b.s(8); b.imm(5000); b.s(0); b.imm(1); },
    "offset 5000 does not fit"},
   {"macro", 6, OPC_SCAN_MACRO, 1, 1, [](Build &b) { b.d(0); b.s(1); }, "Unhandled #instruction encode case: 0xba"},
   {"stks", 6, OPC_STKS, 0, 0, [](Build &) {}, "Unhandled #instruction encode case: 0x11"},
   {"atomic.b.inc", 6, OPC_ATOMIC_B_INC, 1, 3, [](Build &) {}, "0x32f"},
   {"mova.r with other types", 8, OPC_MOV, 1, 1,
    [](Build &b) { b.d(QSC_REGID_A0); b.imm(3); b.i->cat1.r0 = 1; b.i->cat1.from_type = QSC_TYPE_U32; },
    "mova.r takes only s16"},
   {"sampler on a form without one", 6, OPC_GETSIZE, 1, 1, [](Build &b) { b.d(0); b.s(0); b.i->cat5.samp = 3; },
    "no field 'SAMP'"},
   {"wmm immediate first source", 6, OPC_WMM, 1, 3, [](Build &b) { b.d(0); b.imm(1); b.s(2); b.s(3); },
    "wmm takes no immediate first source"},
};

// Requires two texts in each error: the row's own reason, and the general line that names the
// instruction as unhandled. For the macro and stks rows the reason is itself that general line
// with the opcode number.
TEST(IsaEncode, RefusesWhatCannotBeEncoded)
{
   for (const Refusal &c : kRefusals) {
      QscFixture f(c.gen);
      Build b;
      b.i = qsc_instr_create_at_end(f.block, c.opc, c.ndst, c.nsrc);
      c.fill(b);
      uint64_t w = 0x1234;
      std::string err;
      EXPECT_FALSE(qsc_isa_encode_instr(c.gen * 100, b.i, &w, &err)) << c.what;
      EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
      EXPECT_NE(err.find("Unhandled #instruction encode case: 0x"), std::string::npos) << c.what;
   }
}

// The full observable result of one encode, so that two runs can be compared in success, word and
// message alike.
struct Encoded {
   bool ok;
   uint64_t word;
   std::string error;
};

// Builds the form in a fixture of its own and encodes it without checking anything. The caller
// decides which thread runs it, and that is what the next test depends on.
Encoded
encode(const Refusal &c)
{
   QscFixture f(c.gen);
   Build b;
   b.i = qsc_instr_create_at_end(f.block, c.opc, c.ndst, c.nsrc);
   c.fill(b);
   // Both runs of a form start from the same zero word and empty message, so a failed encode also
   // has a defined word to compare.
   Encoded e = {false, 0, ""};
   e.ok = qsc_isa_encode_instr(c.gen * 100, b.i, &e.word, &e.error);
   return e;
}

/* The packer remembers how a format was packed from values of the same
 * names, and the encoder a register source's word: encoded after others of
 * its format whose values, chosen cases or failures differ (or that read its
 * registers with other flags, in other formats or on other generations), an
 * instruction gives the word or message it gives as the first in a thread. */
TEST(IsaEncode, RepeatedFormsEncodeAsTheFirst)
{
   // The checks at the end of the test refer to these rows by index: 5 is the too-wide add.u, 10
   // is r64.x, 12 to 14 are the mov variants and 15 is movmsk. Inserting or moving a row means
   // renumbering those checks; new rows go most easily at the end.
   const Refusal forms[] = {
      {"add.f", 6, OPC_ADD_F, 1, 2, [](Build &b) { b.d(0); b.s(1); b.s(2); }, ""},
      {"add.f (nop1)", 6, OPC_ADD_F, 1, 2, [](Build &b) { b.d(0); b.s(1); b.s(2); b.i->nop = 1; }, ""},
      {"add.f (nop3)", 6, OPC_ADD_F, 1, 2, [](Build &b) { b.d(4); b.s(5); b.s(6); b.i->nop = 3; }, ""},
      {"add.f (rpt1)", 6, OPC_ADD_F, 1, 2,
       [](Build &b) {
          b.d(0);
          // The (r) flag on the first source goes with the repeat below. In add.f it uses the bit
          // that holds the low bit of the nop count in the (nop1) row, so equal field names carry
          // different meanings.
          b.s(1, QSC_REG_R);
          b.s(2);
          b.i->repeat = 1;
       },
       ""},
      {"add.u", 6, OPC_ADD_U, 1, 2, [](Build &b) { b.d(0); b.s(1); b.imm(5); }, ""},
      {"add.u too wide", 6, OPC_ADD_U, 1, 2, [](Build &b) { b.d(0); b.s(1); b.imm(5000); }, ""},
      {"add.u r9", 6, OPC_ADD_U, 1, 2, [](Build &b) { b.d(36); b.s(37); b.imm(7); }, ""},
      {"add.f (neg) (abs) last", 6, OPC_ADD_F, 1, 2,
       [](Build &b) {
          b.d(0);
          // The same registers as the first row with other flags, so a remembered source word that
          // ignored the flags would show up as a wrong result.
          b.s(1, QSC_REG_NEGATE | QSC_REG_LAST_USE);
          b.s(2, QSC_REG_ABSOLUTE);
       },
       ""},
      {"add.f on 7", 7, OPC_ADD_F, 1, 2, [](Build &b) { b.d(0); b.s(1); b.s(2); }, ""},
      {"add.f on 8", 8, OPC_ADD_F, 1, 2, [](Build &b) { b.d(0); b.s(1); b.s(2); }, ""},
      {"add.f r64.x", 6, OPC_ADD_F, 1, 2, [](Build &b) { b.d(0); b.s(256); b.s(2); }, ""},
      {"mad.f32", 6, OPC_MAD_F32, 1, 3, [](Build &b) { b.d(0); b.s(1); b.s(2); b.s(1, QSC_REG_LAST_USE); }, ""},
      {"mov", 6, OPC_MOV, 1, 1, [](Build &b) { b.d(0); b.s(1); }, ""},
      {"mov last", 6, OPC_MOV, 1, 1, [](Build &b) { b.d(0); b.s(1, QSC_REG_LAST_USE); }, ""},
      {"mov to r1.y", 6, OPC_MOV, 1, 1, [](Build &b) { b.d(5); b.s(1); }, ""},
      {"movmsk to r1.y", 6, OPC_MOVMSK, 1, 0, [](Build &b) { b.d(5); b.i->repeat = 1; }, ""},
      {"mov const", 6, OPC_MOV, 1, 1, [](Build &b) { b.d(2); b.s(13, K); }, ""},
      /* the same names, a destination field of another case */
      {"alias rt", 7, OPC_ALIAS, 1, 1, [](Build &b) { b.d(6); b.s(16); b.i->cat7.alias_scope = QSC_ALIAS_RT; }, ""},
      {"alias gpr", 7, OPC_ALIAS, 1, 1, [](Build &b) { b.d(6); b.s(16); }, ""},
   };
   std::vector<Encoded> first;
   for (const Refusal &c : forms) {
      // A new thread starts with empty thread-local memory, so this is the reference result.
      // Joining at once keeps the push_back calls from overlapping and leaves first in the order
      // of forms.
      std::thread t([&] { first.push_back(encode(c)); });
      t.join();
   }
   // These rounds all run on the test's own thread, where what earlier forms left behind is still
   // remembered. That is the situation being compared with the fresh threads.
   for (unsigned round = 0; round < 3; round++) {
      for (unsigned n = 0; n < std::size(forms); n++) {
         // Odd rounds go backwards, so a form meets different predecessors. Round 1 begins with
         // the last row, which round 0 has just encoded, and round 2 begins with row 0 again, so
         // immediate repeats are covered too.
         unsigned i = round % 2 ? std::size(forms) - 1 - n : n;
         Encoded e = encode(forms[i]);
         EXPECT_EQ(e.ok, first[i].ok) << forms[i].what;
         EXPECT_EQ(e.word, first[i].word) << forms[i].what;
         EXPECT_EQ(e.error, first[i].error) << forms[i].what;
      }
   }
   // The comparisons above would also pass if the forms were all alike. These checks make sure
   // that the list really mixes failures with successes and that flags, nop count and destination
   // change the word.
   EXPECT_FALSE(first[5].ok);
   EXPECT_NE(first[1].word, first[0].word);
   EXPECT_NE(first[7].word, first[0].word);
   EXPECT_FALSE(first[10].ok);
   EXPECT_NE(first[13].word, first[12].word);
   EXPECT_NE(first[14].word, first[12].word);
   EXPECT_TRUE(first[15].ok) << first[15].error;
}

/* Moves, categories 2, 3 and 4, ldc and stc have encoders that make the word
 * straight from the fields: over random opcodes of those, generations, flags
 * and operands of every register kind (values that do not fit among them),
 * they give the generic packer's word, or its failure and message. */
TEST(IsaEncode, DirectEncodersMatchThePacker)
{
   std::vector<uint32_t> opcodes;
   for (uint32_t o = 0; o < QSC_OPC_META_END; o++) {
      // Opcodes without a name are left out, which also keeps the label built further down from
      // constructing a string from a null pointer.
      unsigned cat = qsc_opc_cat(o);
      if (cat >= 1 && cat <= 4 && qsc_isa_opcode_name(o))
         opcodes.push_back(o);
   }
   // The two category 6 opcodes are added eight times each, so that they are drawn more often
   // among the many opcodes of the other categories.
   for (unsigned k = 0; k < 8; k++) {
      opcodes.push_back(OPC_LDC);
      opcodes.push_back(OPC_STC);
   }
   // A fixed seed with plain modulo arithmetic gives the same draws on every run and standard
   // library, so a reported draw number can be reproduced. Adding or removing a draw shifts
   // everything after it.
   std::mt19937 rng(1234);
   auto pick = [&](unsigned n) { return (unsigned)(rng() % n); };
   // Takes each listed bit with a chance of one in one_in; with 5, about a fifth of the operands
   // carry any given modifier.
   auto some = [&](std::initializer_list<unsigned> bits, unsigned one_in) {
      unsigned f = 0;
      for (unsigned b : bits)
         if (!pick(one_in))
            f |= b;
      return f;
   };
   auto reg_num = [&] {
      // Numbers at or past the edges of the ordinary registers: 244 is a0.x, 248 is p0.x, 255 is
      // the largest 8-bit number, and 256 and 300 no longer fit in 8 bits.
      static const unsigned special[] = {244, 245, 248, 251, 255, 256, 300};
      return pick(4) ? pick(64) : special[pick(std::size(special))];
   };
   auto operand = [&](Build &b) {
      const unsigned mods = some({H, QSC_REG_R, QSC_REG_FNEG, QSC_REG_FABS, QSC_REG_SNEG, QSC_REG_BNOT,
                                  QSC_REG_LAST_USE, QSC_REG_EI, QSC_REG_UNIFORM},
                                 5);
      // Of eight equal outcomes, one each gives an immediate, a constant and a relative operand;
      // the other five give a plain register.
      switch (pick(8)) {
      case 0: {
         // The values surround the limits of a signed 11-bit field: 1023 fits and 1024 does not,
         // 0xfffffc00 is -1024 and fits, 0xfffffbff is -1025 and does not. 70000 is too large even
         // for 16 bits.
         static const uint32_t imms[] = {0, 1, 5, 11, 12, 1023, 1024, 0xffffffffu, 0xfffffc00u, 0xfffffbffu,
                                         0x1234, 0xfffb, 70000};
         b.imm(imms[pick(std::size(imms))], mods);
         break;
      }
      // A third of the constants fall in 2032 to 2063, on both sides of 2048, the first number
      // that needs more than 11 bits.
      case 1: b.s(pick(3) ? pick(64) : 0x7f0 + pick(32), K | mods); break;
      case 2: {
         qsc_reg *r = b.s(0, QSC_REG_RELATIV | (pick(2) ? K : 0) | mods);
         // Gives -16 to 47. The subtraction wraps in unsigned arithmetic, and the cast to 16 bits
         // turns the result back into the negative offset.
         r->array.offset = (int16_t)(pick(64) - 16);
         break;
      }
      default: b.s(reg_num(), mods); break;
      }
   };
   unsigned direct_forms = 0, total = 0;
   for (unsigned gen : {5u, 6u, 7u, 8u}) {
      // The instructions of one generation pile up in a single block. That does no harm here,
      // since the encoders are given the instruction itself and not the block.
      QscFixture f(gen);
      for (unsigned n = 0; n < 6000; n++) {
         const uint32_t opc = opcodes[pick(opcodes.size())];
         // Category 3 gets its three sources seven times in eight. Otherwise one or two sources
         // are usual, and now and then any count from 0 to 3, so wrong operand counts reach both
         // encoders as well.
         const unsigned nsrc = qsc_opc_cat(opc) == 3 && pick(8) ? 3 : pick(8) ? 1 + pick(2) : pick(4);
         const unsigned ndst = pick(16) ? 1 : 0;
         Build b;
         b.i = qsc_instr_create_at_end(f.block, opc, ndst, nsrc);
         if (ndst)
            b.d(reg_num(), some({H, QSC_REG_UNIFORM, QSC_REG_EI, K, QSC_REG_RELATIV}, 6));
         for (unsigned k = 0; k < nsrc; k++)
            operand(b);
         b.i->flags = some({QSC_INSTR_SY, QSC_INSTR_SS, QSC_INSTR_JP, QSC_INSTR_UL, QSC_INSTR_SAT, QSC_INSTR_U,
                            QSC_INSTR_EQ, QSC_INSTR_B, QSC_INSTR_NONUNIF, QSC_INSTR_A1EN},
                           3);
         // Two thirds of the instructions have no repeat; the rest draw 0 to 4. The nop count is
         // drawn independently, so both can be set at once.
         b.i->repeat = pick(3) ? 0 : pick(5);
         b.i->nop = pick(3) ? 0 : pick(5);
         if (qsc_opc_cat(opc) == 2)
            b.i->cat2.cond = pick(8);
         else if (qsc_opc_cat(opc) == 1) {
            b.i->cat1.from_type = pick(9);
            b.i->cat1.to_type = pick(9);
            b.i->cat1.rounding = pick(3) ? 0 : pick(5);
         } else {
            b.i->cat6.type = pick(8);
            // Ranges from -2 to 7, so zero and negative values are tried along with ordinary ones.
            b.i->cat6.immed = (int32_t)pick(10) - 2;
            b.i->cat6.comp_offset = pick(8);
            b.i->cat6.base = pick(3) ? 0 : pick(8);
         }
         Encoded direct = {false, 0, ""}, generic = {false, 0, ""};
         // Both calls get the same instruction, the direct encoder first and the generic packer
         // second, each with its own result to fill.
         direct.ok = qsc_isa_encode_instr(gen * 100, b.i, &direct.word, &direct.error);
         generic.ok = qsc_isa_encode_instr_generic(gen * 100, b.i, &generic.word, &generic.error);
         const std::string what = std::string(qsc_isa_opcode_name(opc)) + " on " + std::to_string(gen) + ", #" +
                                  std::to_string(n);
         // A mismatch ends the test at once, with opcode, generation and draw number in the
         // message to locate it.
         ASSERT_EQ(direct.ok, generic.ok) << what << ": " << direct.error << generic.error;
         ASSERT_EQ(direct.word, generic.word) << what;
         ASSERT_EQ(direct.error, generic.error) << what;
         direct_forms += direct.ok;
         total++;
      }
   }
   /* enough of them encode for the comparison to mean something */
   EXPECT_GT(direct_forms, total / 4);
}

TEST(IsaEncode, AssembleWalksBlocksAndFailsTheVariant)
{
   QscFixture f(6);
   // isa_assemble is given just the variant, so the IR has to be attached to it first.
   f.variant->backend_ir = f.ir;
   qsc_instr *raw = qsc_instr_create_at_end(f.block, OPC_META_RAW, 0, 0);
   // A raw instruction carries a finished word, which must come out unchanged.
   raw->raw.value = 0x0123456789abcdefull;
   // The second block shows that the walk goes on past the first one and that its words follow
   // without a gap.
   qsc_block *second = f.add_block();
   qsc_instr *end = qsc_instr_create_at_end(second, OPC_END, 0, 0);
   end->flags = QSC_INSTR_SS;
   // The size is in bytes: room for four words while the program has two, so the last two must
   // read as zero.
   uint64_t *words = isa_assemble(f.variant, 4 * 8);
   ASSERT_NE(words, nullptr);
   EXPECT_EQ(words[0], 0x0123456789abcdefull);
   EXPECT_EQ(words[1], CAT(0) | F(55, 58, 6) | B(44));
   EXPECT_EQ(words[2], 0u);
   EXPECT_EQ(words[3], 0u);

   /* one instruction that cannot be encoded fails the whole program */
   qsc_instr_create_at_end(second, OPC_STKS, 0, 0);
   // The same variant is assembled again, now with three instructions that would still fit in the
   // 32 bytes. The null result is therefore due to the stks instruction and not to the size.
   EXPECT_EQ(isa_assemble(f.variant, 4 * 8), nullptr);
}

} // namespace

} // namespace isa_encode_test
