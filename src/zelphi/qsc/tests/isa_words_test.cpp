/* Words built bit by bit from the documented layouts (not from the tables),
 * with the text each must disassemble to. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelphi/qsc/isa.h"

namespace isa_words_test {

namespace {

// Places v in bits lo to hi, both ends included. Bits of v above the field width are cut off
// instead of spilling into the neighbouring field, which also lets a negative offset be passed as
// its two's complement. F(40, 42, 3) gives 3 << 40. The 64-bit width is handled apart because
// shifting a 64-bit value by 64 is undefined.
constexpr uint64_t
F(unsigned lo, unsigned hi, uint64_t v)
{
   return (v & ((hi - lo + 1 >= 64) ? ~0ull : ((1ull << (hi - lo + 1)) - 1))) << lo;
}
constexpr uint64_t
B(unsigned bit)
{
   return 1ull << bit;
}
// The category sits in the top three bits, so CAT(7) alone is 0xe000000000000000.
constexpr uint64_t CAT(unsigned c) { return F(61, 63, c); }

// Disassembles a single word and drops one trailing newline, so expected texts can be written
// without it. Diagnostics stay in the result, after the instruction text.
std::string
dis(uint64_t w, uint32_t gpu)
{
   std::string s = qsc_isa_disasm_to_string(&w, 1, gpu);
   if (!s.empty() && s.back() == '\n')
      s.pop_back();
   return s;
}

// One word and the text it must give on each generation in gens. A word whose text changes with
// the generation needs a separate entry for each text, as ldg.a has.
struct WordCase {
   const char *what;
   uint64_t word;
   std::vector<uint32_t> gens;
   const char *text;
};

// Register operands count four components to a register: 0x1006 is bit 12, which selects a
// constant, plus 6 = 1 * 4 + 2, hence c1.z. The low 1 is r0.y, and the destination field left at
// zero is r0.x.
const uint64_t ADD_F = CAT(2) | B(52) | F(16, 31, 0x1006) | 1; /* add.f r0.x, r0.y, c1.z */

// Several entries differ in one detail to pin down a rule. Bit 43 prints as (nop1) alone but as
// (r) once a repeat is set, and bit 51 alone gives (nop2). An integer move prints 0x1000 as 4096
// but 0x1001 in hex. The stg offset is split over two fields: 1 in the upper one and 44 in the
// lower give 1 * 256 + 44 = 300. Destination 248 = 62 * 4 prints as p0.x, and 0xf4 = 61 * 4 as
// a0.x.
const WordCase kWords[] = {
   {"nop", 0, {600, 700, 800}, "nop"},
   {"nop sy rpt3", B(60) | F(40, 42, 3), {600, 700, 800}, "(sy)(rpt3)nop"},
   {"add.f", ADD_F, {600, 700, 800}, "add.f r0.x, r0.y, c1.z"},
   {"nop form 1", ADD_F | B(43), {600, 800}, "(nop1) add.f r0.x, r0.y, c1.z"},
   {"repeat with (r)", ADD_F | B(43) | F(40, 41, 1), {600}, "(rpt1)add.f r0.x, (r)r0.y, c1.z"},
   {"nop form 2", ADD_F | B(51), {700}, "(nop2) add.f r0.x, r0.y, c1.z"},
   {"add.f float table", CAT(2) | B(52) | F(16, 31, (5u << 11) | 2) | 1, {600}, "add.f r0.x, r0.y, (1.0)"},
   {"add.u immediate", CAT(2) | F(53, 58, 16) | B(52) | F(16, 31, (4u << 11) | 5) | 1, {600}, "add.u r0.x, r0.y, 5"},
   {"cmps.f.ge", CAT(2) | F(53, 58, 5) | F(48, 50, 3) | B(52) | F(32, 39, 248) | F(16, 31, 2) | 1, {600},
    "cmps.f.ge p0.x, r0.y, r0.z"},
   {"bary.f ei", CAT(2) | F(53, 58, 57) | B(52) | B(47) | F(0, 15, 4u << 11), {600, 800}, "bary.f (ei)r0.x, 0, r0.x"},
   {"flat.b", CAT(2) | F(53, 58, 57) | B(50) | B(52) | F(32, 39, 4) | F(0, 15, 4u << 11), {600},
    "flat.b r1.x, 0, r0.x"},
   {"mov u32 hex", CAT(1) | F(53, 54, 2) | F(50, 52, 3) | F(46, 48, 3) | F(32, 39, 4) | 0x1001, {600},
    "mov.u32u32 r1.x, 0x1001"},
   {"mov u32 decimal", CAT(1) | F(53, 54, 2) | F(50, 52, 3) | F(46, 48, 3) | F(32, 39, 4) | 0x1000, {600},
    "mov.u32u32 r1.x, 4096"},
   {"mov f32", CAT(1) | F(53, 54, 2) | F(50, 52, 1) | F(46, 48, 1) | 0x3f800000, {700}, "mov.f32f32 r0.x, (1.0)"},
   {"mov f16", CAT(1) | F(53, 54, 2) | 0x3c00, {700}, "mov.f16f16 hr0.x, h(1.0)"},
   {"mova", CAT(1) | F(50, 52, 4) | F(46, 48, 4) | F(32, 39, 0xf4) | 1, {600}, "mova a0.x, hr0.y"},
   {"cov", CAT(1) | F(50, 52, 1) | F(46, 48, 3) | F(32, 39, 9), {600}, "cov.f32u32 r2.y, r0.x"},
   {"mov const", CAT(1) | F(53, 54, 1) | F(50, 52, 1) | F(46, 48, 1) | F(0, 10, (3u << 2) | 1), {600},
    "mov.f32f32 r0.x, c3.y"},
   {"swz half", CAT(1) | F(57, 58, 2) | F(0, 7, 4) | F(8, 15, 5) | F(16, 23, 1), {600},
    "swz.f16f16 hr0.x, hr0.y, hr1.x, hr1.y"},
   {"mad.f32", CAT(3) | F(55, 58, 7) | 1 | F(47, 54, 2) | F(16, 28, 3), {600, 800}, "mad.f32 r0.x, r0.y, r0.z, r0.w"},
   {"mad.f16 half", CAT(3) | F(55, 58, 6) | 1 | F(47, 54, 2) | F(16, 28, 3), {600},
    "mad.f16 hr0.x, hr0.y, hr0.z, hr0.w"},
   {"rcp", CAT(4) | B(52) | F(32, 39, 4), {600, 700, 800}, "rcp r1.x, r0.x"},
   {"sam", CAT(5) | F(54, 58, 3) | 1 | F(1, 8, 2) | F(32, 39, 4) | F(40, 43, 15) | F(44, 46, 1) | F(21, 24, 1) |
       F(25, 31, 2),
    {600, 800}, "sam (f32)(xyzw)r1.x, r0.z, s#1, t#2"},
   {"sam rck", CAT(5) | F(54, 58, 3) | 1 | F(1, 8, 2) | F(32, 39, 4) | F(40, 43, 15) | F(44, 46, 7) | F(21, 24, 1) |
       F(25, 31, 2),
    {600}, "sam.rck (xyzw)r1.x, r0.z, s#1, t#2"},
   /* bits 9..16 are the second source, unused by brcst.active, not fixed bits */
   {"brcst.active", CAT(5) | F(54, 58, 31) | 1 | F(1, 8, 2) | F(9, 16, 5) | F(19, 20, 2) | F(32, 39, 4) |
       F(40, 43, 1) | F(44, 46, 3),
    {600, 800}, "brcst.active.w8 (u32)(x)r1.x, r0.z"},
   {"bar", CAT(7) | B(49) | B(54) | B(51), {600, 700}, "bar.g.w"},
   {"sleep", CAT(7) | F(55, 58, 2) | B(51), {600}, "sleep.l"},
   {"ldg", CAT(6) | B(23) | 1 | F(1, 13, 4) | F(14, 21, 4) | F(24, 26, 1) | F(49, 51, 3), {600, 800},
    "ldg.u32 r0.x, g[r1.x+4], 1"},
   {"stg offset 300", CAT(6) | F(53, 58, 6) | B(23) | F(32, 39, 44) | F(9, 13, 1) | F(41, 48, 8) | F(24, 26, 1) |
       B(40) | F(49, 51, 3),
    {600, 700}, "stg.u32 g[r2.x+300], r0.x, 1"},
   {"ldg.a gen 6", CAT(6) | B(23) | B(22) | 1 | F(1, 8, 12) | F(14, 21, 4) | F(24, 26, 1) | F(49, 51, 3), {600},
    "ldg.a.u32 r0.x, g[r1.x+(r3.x<<2)], 1"},
   {"ldg.a gen 7", CAT(6) | B(23) | B(22) | 1 | F(1, 8, 12) | F(14, 21, 4) | F(24, 26, 1) | F(49, 51, 3), {700, 800},
    "ldg.a.u32 r0.x, g[r1.x+r3.x+0], 1"},
   /* the constant-or-register source names every register r<n>, a0 included */
   {"ldg.a gen 7 register 61", CAT(6) | B(23) | B(22) | 1 | F(1, 8, 12) | F(14, 21, 0xf4) | F(24, 26, 1) |
       F(49, 51, 3),
    {700}, "ldg.a.u32 r0.x, g[r61.x+r3.x+0], 1"},
   {"ldg.a gen 7 constant", CAT(6) | B(23) | B(22) | 1 | F(1, 8, 12) | B(13) | F(14, 21, 9) | F(24, 26, 1) |
       F(49, 51, 3),
    {700}, "ldg.a.u32 r0.x, g[c2.y+r3.x+0], 1"},
   {"getlast", CAT(0) | F(55, 58, 4) | B(49) | F(52, 54, 2) | 3, {600}, "getlast.w8 #3"},
   {"br", CAT(0) | F(55, 58, 1) | B(52) | F(53, 54, 1) | 5, {600}, "br !p0.y, #5"},
   {"kill", CAT(0) | F(55, 58, 5), {700}, "kill p0.x"},
   {"brax", CAT(0) | F(55, 58, 1) | F(37, 39, 6), {600}, "\t; brax: no display template"},
   {"shfl", CAT(6) | F(52, 58, 0x6e) | F(1, 8, 1) | B(23) | F(24, 31, 1) | F(45, 47, 1) | F(49, 51, 3), {600},
    "shfl.xor.u32 r0.x, r0.y, 1"},
   {"alias rt", CAT(7) | F(55, 58, 8) | B(47) | F(32, 36, 6) | B(48) | B(50) | 16, {700},
    "alias.rt.b32.0 rt1.z, r4.x"},
   {"ldc", CAT(6) | F(14, 19, 30) | F(52, 53, 2) | F(49, 50, 3) | B(22) | B(23) | F(24, 31, 4) | F(41, 48, 2), {600},
    "ldc.offset0.1.imm r0.x, 4, 2"},
   {"ldc gen 8 half source", CAT(6) | F(14, 19, 30) | F(52, 53, 2) | F(49, 50, 3) | B(22) | F(24, 31, 4) | F(41, 48, 2),
    {800}, "ldc.offset0.1.imm r0.x, hr1.x, 2"},
   {"dp2acc", CAT(3) | F(55, 58, 13) | B(13) | 1 | F(47, 54, 2) | F(16, 28, 3), {600, 700},
    "dp2acc.unsigned.low r0.x, r0.y, r0.z, r0.w"},
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run lists every failing word together
// with its generation.
TEST(IsaWords, DisassembleToDocumentedText)
{
   for (const WordCase &c : kWords)
      for (uint32_t gpu : c.gens)
         EXPECT_EQ(dis(c.word, gpu), c.text) << c.what << " on " << gpu;
}

// Looks up the same bits under different generations and checks which instruction claims them.
// ASSERT_NE stands before a name is read where a failed lookup would otherwise dereference null.
TEST(IsaWords, GenerationDecides)
{
   /* dp2acc ends with generation 7 */
   uint64_t dp2 = CAT(3) | F(55, 58, 13) | B(13) | 1;
   EXPECT_NE(isa_find_instruction(dp2, 700), nullptr);
   // A generation outside the instruction's range yields null, even though the word itself is
   // unchanged.
   EXPECT_EQ(isa_find_instruction(dp2, 800), nullptr);
   /* stsc and the old stib share opcode 29 */
   uint64_t w = CAT(6) | F(52, 58, 0x74) | F(22, 23, 3) | 1;
   ASSERT_NE(isa_find_instruction(w, 700), nullptr);
   EXPECT_STREQ(isa_find_instruction(w, 700)->name, "stsc");
   ASSERT_NE(isa_find_instruction(w, 500), nullptr);
   EXPECT_STREQ(isa_find_instruction(w, 500)->name, "stib");
   /* ldib.b from generation 6, the old ldib up to 5 */
   uint64_t ldib = CAT(6) | F(54, 58, 6) | 1;
   EXPECT_STREQ(isa_find_instruction(ldib, 500)->name, "ldib");
   uint64_t ldibb = CAT(6) | F(14, 19, 6) | F(20, 22, 6) | F(52, 53, 2);
   ASSERT_NE(isa_find_instruction(ldibb, 600), nullptr);
   EXPECT_STREQ(isa_find_instruction(ldibb, 600)->name, "ldib.b");
}

TEST(IsaWords, Diagnostics)
{
   /* bits 19..20 outside the descriptor form */
   uint64_t sam = CAT(5) | F(54, 58, 3) | 1 | F(40, 43, 1) | F(44, 46, 1) | F(19, 20, 1);
   // The mismatch is printed as found versus expected, with the field shifted down to bit 0: bits
   // 19..20 holding 1 show as 1, not as 0x80000.
   EXPECT_EQ(dis(sam, 600), "sam (f32)(x)r0.x, r0.x, s#0, t#0\t; WARNING: unexpected bits[19:20] in sam: "
                            "0000000000000001 vs 0000000000000000");
   /* a set don't-care bit is reported */
   EXPECT_EQ(dis(B(43), 600), "nop\t; dontcare bits in nop: 0000080000000000");
   /* gen-8 mova-r-immed against a move with relative destination 0xf4 */
   uint64_t conflict = CAT(1) | B(49) | F(32, 39, 0xf4) | F(53, 54, 2);
   // When no single instruction can be chosen, the whole word is printed in hex and no instruction
   // text appears.
   EXPECT_EQ(dis(conflict, 800), "no match: 204200f400000000");
   /* the matrix format gives its first source no immediate encoding */
   uint64_t wmm = CAT(3) | F(55, 58, 14) | B(13) | B(12) | 5;
   std::string s = dis(wmm, 600);
   // Only the part of the message that names the field and the format is checked, so the text
   // around it may change without breaking the test.
   EXPECT_NE(s.find("no field 'IMMED_ENCODING' in '#cat3-src-const-or-immed'"), std::string::npos) << s;
   /* an unknown word */
   EXPECT_EQ(dis(CAT(7) | F(55, 58, 15), 600), "no match: e780000000000000");
}

// Counts matches of what in s. The search resumes one character after each hit, so overlapping
// matches count too.
unsigned
occurrences(const std::string &s, const std::string &what)
{
   unsigned n = 0;
   for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
      n++;
   return n;
}

// Covers the disassembler's settings on hand-made words: the cap on problems shown per
// instruction, output without diagnostics, stopping after repeated failures, and the field
// callback. The settings object o is shared by the later steps, so what one step sets stays in
// force until o is cleared.
TEST(IsaWords, ErrorLimitsAndOptions)
{
   /* five problems in one dsx: a don't-care bit, bits 19..20, bit 47, a
    * sampler and a texture it does not have; only the first four show */
   uint64_t dsx = CAT(5) | F(54, 58, 14) | 1 | F(40, 43, 1) | F(44, 46, 1) | B(17) | F(19, 20, 1) | B(47) |
                  F(21, 24, 1) | F(25, 31, 1);
   std::string s = dis(dsx, 600);
   // rfind with position 0 is a prefix test. It also fixes that the don't-care report comes ahead
   // of the warnings.
   EXPECT_EQ(s.rfind("dsx (f32)(x)r0.x, r0.x\t; dontcare bits in dsx: 0000000000020000, ", 0), 0u) << s;
   // The don't-care report uses one of the four places, which leaves three for warnings: bits
   // 19..20, bit 47 and the sampler. The texture warning is the fifth problem and is dropped.
   EXPECT_EQ(occurrences(s, "WARNING: unexpected bits"), 3u) << s;
   EXPECT_EQ(occurrences(s, "#cat5-samp"), 1u) << s;
   EXPECT_EQ(occurrences(s, "#cat5-tex"), 0u) << s;

   /* without show errors nothing follows the text */
   char *buf = nullptr;
   size_t size = 0;
   // open_memstream allocates the buffer and updates buf and size on flush or close, so buf is
   // read only after fclose and then released with free.
   FILE *f = open_memstream(&buf, &size);
   qsc_isa_disasm_settings o = {};
   o.gpu_id = 600;
   // The size is in bytes: 8 is one instruction word, and the 32 further down is four.
   qsc_isa_disasm(&dsx, 8, f, &o);
   fclose(f);
   EXPECT_EQ(std::string(buf), "dsx (f32)(x)r0.x, r0.x\n");
   free(buf);

   /* max errors stops after more than that many failures in a row */
   uint64_t garbage[4] = {CAT(7) | F(55, 58, 15), CAT(7) | F(55, 58, 15), CAT(7) | F(55, 58, 15), 0};
   buf = nullptr;
   f = open_memstream(&buf, &size);
   // The second failure in a row exceeds the limit of 1, so output ends after two lines. Neither
   // the third bad word nor the valid nop behind it is printed.
   o.max_errors = 1;
   qsc_isa_disasm(garbage, 32, f, &o);
   fclose(f);
   EXPECT_EQ(std::string(buf), "no match: e780000000000000\nno match: e780000000000000\n");
   free(buf);

   /* the field callback sees the name first, then each field */
   struct Seen {
      std::string names;
   } seen;
   buf = nullptr;
   f = open_memstream(&buf, &size);
   // Clears max_errors left over from the step before.
   o = {};
   o.gpu_id = 600;
   o.cbdata = &seen;
   // The lambda captures nothing and gets its state through cbdata. A field without a string adds
   // just its name, so str is tested for null before it is appended.
   o.field_cb = [](void *data, const char *name, qsc_isa_field_value *v) {
      Seen *sn = (Seen *)data;
      sn->names += std::string(name) + (v->str ? std::string("=") + v->str : "") + " ";
   };
   uint64_t nop = B(60);
   qsc_isa_disasm(&nop, 8, f, &o);
   fclose(f);
   free(buf);
   // Pins the order of the calls as well as the names. NAME arrives at the end and is the one
   // entry with text; the trailing space comes from the separator added after each field.
   EXPECT_EQ(seen.names, "SY SS EQ JP EOLM EOGM EOSTSC REPEAT NAME=nop ");
}

TEST(IsaWords, BranchLabelsAndEntryPoints)
{
   // Offsets count words from the jump itself. The first jump goes to 0 + 2 = 2 and gets label l2.
   // The last would land at 3 - 9 = -6, outside the program, so it keeps its raw offset #-9.
   uint64_t prog[4] = {CAT(0) | F(55, 58, 2) | 2, 0, 0, CAT(0) | F(55, 58, 2) | F(0, 31, (uint32_t)-9)};
   EXPECT_EQ(qsc_isa_disasm_to_string(prog, 4, 600, true), "jump #l2\nnop\nl2:\nnop\njump #-9\n");

   char *buf = nullptr;
   size_t size = 0;
   FILE *f = open_memstream(&buf, &size);
   // Listed out of address order on purpose of the check below: main at word 0 must still print
   // before second at word 2.
   qsc_isa_entrypoint eps[] = {{"second", 2}, {"main", 0}};
   qsc_isa_disasm_settings o = {};
   o.gpu_id = 600;
   o.branch_labels = true;
   o.num_entrypoints = 2;
   o.entrypoints = eps;
   // 24 bytes cover the first three words, leaving out the backward jump.
   qsc_isa_disasm(prog, 24, f, &o);
   fclose(f);
   // At word 2 the entry point name comes before the branch label. The empty line precedes second
   // but not main, which opens the output.
   EXPECT_EQ(std::string(buf), "main:\njump #l2\nnop\n\nsecond:\nl2:\nnop\n");
   free(buf);

   // An empty program gives an empty string, with no label or newline.
   EXPECT_EQ(qsc_isa_disasm_to_string(prog, 0, 600, true), "");

   /* a call target is a function: an empty line, then its label */
   uint64_t calls[3] = {CAT(0) | F(55, 58, 3) | 2, 0, CAT(0) | F(55, 58, 4)};
   EXPECT_EQ(qsc_isa_disasm_to_string(calls, 3, 600, true), "call #fxn2\nnop\n\nfxn2:\nret\n");
}

} // namespace

} // namespace isa_words_test
