/* The shader listing on assembler-built variants. */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qsc_backend_test_util.h"
#include "util/memstream.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_disasm.h"

namespace qsc_disasm_test {

namespace {

// Builds a variant from assembler text and owns it for the length of a test. Everything it
// allocates hangs off v, so the single ralloc_free in the destructor releases it, and dev is still
// alive then because members are destroyed after the destructor body. The listing function is
// static so that a test can also list a variant that no Listed owns, as the binning test does.
struct Listed {
   QscDevice dev{QSC_GEN7};
   qsc_shader_variant *v = nullptr;

   Listed(const std::string &text, unsigned stage)
   {
      // Zeroed memory matters: tests set only the fields they care about, and counts, flags and
      // pointers left alone read as zero or null.
      v = (qsc_shader_variant *)rzalloc_size(nullptr, sizeof(*v));
      v->compiler = dev.compiler;
      v->stage = stage;
      v->owner_id = 3;
      v->id = 1;
      v->const_layout = (qsc_const_state *)rzalloc_size(v, sizeof(qsc_const_state));
      // The checks in this constructor are EXPECT because gtest's ASSERT macros return from the
      // function, which a constructor does not allow. After a failure here the test body still
      // runs.
      EXPECT_NE(qsc_test_parse(v, text), nullptr);
      EXPECT_TRUE(qsc_variant_settle_io(v));
      v->code = qsc_shader_assemble(v);
      EXPECT_NE(v->code, nullptr);
   }
   ~Listed() { ralloc_free(v); }

   static std::string listing(const qsc_shader_variant *v, bool raw = false)
   {
      char *buf = nullptr;
      size_t size = 0;
      u_memstream mem;
      EXPECT_TRUE(u_memstream_open(&mem, &buf, &size));
      qsc_shader_disasm_options(v, v->code, u_memstream_get(&mem), raw);
      // The stream must be closed before buf is read, since the buffer and size are only final
      // then. The caller owns buf and frees it after copying.
      u_memstream_close(&mem);
      std::string s(buf ? buf : "");
      free(buf);
      return s;
   }
};

TEST(QscDisasm, GoldenFragmentListing)
{
   Listed l("mov.f32f32 r1.x, r0.x\n"
            "end\n",
            ZUNA_SHADER_FRAGMENT);
   qsc_shader_variant *v = l.v;
   qsc_const_state *cs = v->const_layout;
   cs->num_ubos = 2;
   cs->num_driver_params = 8;
   /* listed in region order, not start order; empty regions left out */
   qsc_const_alloc(&cs->regions, QSC_CONST_UBO_RANGES, 2, 1);
   // Arguments are size and alignment in vec4s. The UBO ranges take c0 and c1, and the alignment
   // of 4 moves this region from c2 to c4. It ends at c8, which is where the immediates begin.
   qsc_const_alloc(&cs->regions, QSC_CONST_DRIVER_PARAMS, 4, 4);
   qsc_const_alloc(&cs->regions, QSC_CONST_PREAMBLE, 0, 1);
   cs->ubo_state.num_enabled = 2;
   cs->ubo_state.range[0] = {};
   cs->ubo_state.range[0].block = 1;
   cs->ubo_state.range[0].offset = 0;
   // Range offsets and byte bounds are in bytes, while the listing prints vec4s of 16 bytes: 0 to
   // 32 is 2 vec4, and the second range's offset of 16 prints as c1.x.
   cs->ubo_state.range[0].to_byte = 32;
   cs->ubo_state.range[1] = {};
   cs->ubo_state.range[1].bindless = 1;
   cs->ubo_state.range[1].bindless_base = 3;
   cs->ubo_state.range[1].offset = 16;
   cs->ubo_state.range[1].from_byte = 64;
   cs->ubo_state.range[1].to_byte = 80;
   /* 5 immediates after the regions: two lines, the second padded */
   for (uint32_t k = 0; k < 5; k++)
      ASSERT_NE(qsc_const_add_imm(v, 0x100 + k), QSC_NO_CONST_REG);
   v->output_regs[0] = {};
   v->output_regs[0].slot = FRAG_RESULT_DATA0;
   // Register ids count components, four to a register, so 4 is r1.x, the destination of the mov.
   v->output_regs[0].regid = 4;
   v->outputs_count = 1;
   v->input_regs[0] = {};
   v->input_regs[0].slot = 19;
   // This flag makes the listing name slot 19 as a system value instead of a varying.
   v->input_regs[0].sysval = true;
   v->input_regs[0].regid = 0;
   v->input_regs[0].compmask = 0xf;
   v->inputs_count = 1;

   /* the translation's input instructions (outside the assembled blocks) */
   qsc_ir *ir = v->backend_ir;
   // The code was already assembled in the constructor, so these extra blocks change the listing
   // header but not the machine words.
   qsc_instr *in = qsc_instr_create_at_end(qsc_block_create(ir), OPC_META_INPUT, 1, 0);
   qsc_dst_create(in, 0, 0)->wrmask = 0x3;
   qsc_instr *hin = qsc_instr_create_at_end(qsc_block_create(ir), OPC_META_INPUT, 1, 0);
   // Component 6 of the half registers is hr1.z: 6 = 1 * 4 + 2.
   qsc_dst_create(hin, 6, QSC_REG_HALF)->wrmask = 0x1;
   qsc_instr *ins[2] = {in, hin};
   ir->inputs = ins;
   ir->inputs_count = 2;

   std::string s = Listed::listing(v);
   // The IR belongs to l, which outlives the local array ins, so the borrowed pointer is cleared
   // before the array goes out of scope.
   ir->inputs = nullptr;
   ir->inputs_count = 0;
   std::string head = s.substr(0, s.find("mov.f32f32"));
   EXPECT_EQ(head, "; num_ubos:           2\n"
                   "; num_driver_params:  8\n"
                   "; offsets:\n"
                   ";   driver_params              c4.x (4 vec4)\n"
                   ";   ubo_ranges                 c0.x (2 vec4)\n"
                   "; ubo_state:\n"
                   ";   num_enabled:      2\n"
                   ";   range[0]:\n"
                   ";     block:          1\n"
                   ";     offset:         c0.x\n"
                   ";     size:           2 vec4 (0b -> 32b)\n"
                   ";   range[1]:\n"
                   ";     block:          0\n"
                   ";     bindless_base:  3\n"
                   ";     offset:         c1.x\n"
                   ";     size:           1 vec4 (64b -> 80b)\n"
                   "@in(r0.x)\tin0 (wrmask=0x3)\n"
                   "@in(hr1.z)\tin1 (wrmask=0x1)\n"
                   "@const(c8.x)\t0x00000100, 0x00000101, 0x00000102, 0x00000103\n"
                   "@const(c9.x)\t0x00000104, 0xd0d0d0d0, 0xd0d0d0d0, 0xd0d0d0d0\n");
   // Counts that depend on how the assembler lays out the program are taken from v->stats; those
   // that follow from the two-line text, such as 1 mov and 2 full registers, are written out.
   std::string tail = s.substr(s.find("; FRAG: outputs:"));
   char stats[512];
   const qsc_variant_info &st = v->stats;
   snprintf(stats, sizeof(stats),
            "; FRAG: outputs: r1.x (FRAG_RESULT_DATA0)\n"
            "; FRAG: inputs: r0.x (SYSTEM_VALUE_FRAG_COORD slot=19 cm=f,il=0,b=0)\n"
            "; FRAG prog 3/1: %u instr, %u nops, %u non-nops, 1 mov, 0 cov, %u dwords\n"
            "; FRAG prog 3/1: 0 last-baryf, 0 last-helper, 0 half, 2 full, %u constlen\n"
            "; FRAG prog 3/1: %u cat0, 1 cat1, 0 cat2, 0 cat3, 0 cat4, 0 cat5, 0 cat6, 0 cat7\n"
            "; FRAG prog 3/1: 0 sstall, 0 (ss), 0 systall, 0 (sy), 0 loops\n"
            "; FRAG prog 3/1: %u max_waves, %u double_threadsize\n"
            "; data0: r1.x\n"
            "; fragcoord: r0.x\n"
            "\n",
            st.instr_total, st.nop_total, st.instr_total - st.nop_total, st.code_dwords, v->constlen,
            st.cat_totals[0], st.wave_limit, st.wide_waves);
   EXPECT_EQ(tail, stats);
   EXPECT_EQ(st.instr_total, 2u);
}

TEST(QscDisasm, FragmentInputsWithoutRegisterShowTheirFetch)
{
   Listed l("mov.f32f32 r1.x, r0.x\nend\n", ZUNA_SHADER_FRAGMENT);
   qsc_ir *ir = l.v->backend_ir;
   qsc_block *b = qsc_block_create(ir);
   auto fetch = [&](int loc, unsigned reg) {
      qsc_instr *f = qsc_instr_create_at_end(b, OPC_BARY_F, 1, 2);
      qsc_dst_create(f, reg, 0);
      qsc_src_create(f, 0, QSC_REG_IMMED)->iim_val = loc;
      qsc_src_create(f, 0, 0);
      return f;
   };
   // Locations and registers run in different orders on purpose: location 9 is in r5.x (20), 6 in
   // r3.y (13) and 5 in r3.z (14).
   qsc_instr *fetches[3] = {fetch(9, 20), fetch(6, 13), fetch(5, 14)};
   ir->varying_fetches = fetches;
   ir->varying_fetches_count = 3;
   for (unsigned k = 0; k < 3; k++) {
      qsc_variant_io &in = l.v->input_regs[k];
      in = {};
      in.regid = QSC_REGID_NONE;
      in.slot = 32 + k;
      in.compmask = 0xf;
      in.bary = true;
   }
   // Four components from location 4 cover 4 to 7, so the fetches of 5 and 6 both belong to this
   // input. The listing shows r3.y, the lower register number, although location 5 is the lower
   // location.
   l.v->input_regs[0].inloc = 4; /* later components only: the lowest */
   l.v->input_regs[1].inloc = 9; /* its own fetch */
   // No fetch reaches location 12 or above, so the input keeps QSC_REGID_NONE, which prints as
   // r63.x.
   l.v->input_regs[2].inloc = 12; /* none */
   l.v->inputs_count = 3;
   std::string s = Listed::listing(l.v);
   ir->varying_fetches = nullptr;
   ir->varying_fetches_count = 0;
   EXPECT_NE(s.find("; FRAG: inputs: r3.y (VARYING_SLOT_VAR0 slot=32 cm=f,il=4,b=1)"
                    " r5.x (VARYING_SLOT_VAR1 slot=33 cm=f,il=9,b=1)"
                    " r63.x (VARYING_SLOT_VAR2 slot=34 cm=f,il=12,b=1)\n"),
             std::string::npos)
      << s;
}

TEST(QscDisasm, NoImmediatesNoConstLines)
{
   Listed l("mov.f32f32 r1.x, r0.x\nend\n", ZUNA_SHADER_VERTEX);
   std::string s = Listed::listing(l.v);
   EXPECT_EQ(s.find("@const"), std::string::npos);
   EXPECT_NE(s.find("; VERT prog 3/1: "), std::string::npos);
}

TEST(QscDisasm, ListingAssemblesBack)
{
   // The constants start at c1.x, component 4, so the four values occupy immediates 4 to 7 and c0
   // counts as used too.
   const char *text = "@const(c1.x) 0x3f800000, 0x40000000, 0x40400000, 0x40800000\n"
                      "mov.f32f32 r0.x, c1.x\n"
                      "(rpt1)add.f r0.y, (r)r0.x, c1.y\n"
                      "l1:\n"
                      "(jp)mul.f r0.z, r0.y, r0.x\n"
                      "br p0.x, #l1\n"
                      "end\n";
   // Assembles the text, lists the result, then assembles that listing, so the header, constants,
   // labels and flags the listing prints must all be accepted by the parser.
   Listed a(text, ZUNA_SHADER_FRAGMENT);
   std::string s = Listed::listing(a.v);
   Listed b(s, ZUNA_SHADER_FRAGMENT);
   /* the padding words list as nops: compare without trailing zero words */
   auto trimmed = [](const qsc_shader_variant *v) {
      const uint64_t *w = (const uint64_t *)v->code;
      std::vector<uint64_t> words(w, w + v->stats.code_bytes / 8);
      while (!words.empty() && !words.back())
         words.pop_back();
      return words;
   };
   EXPECT_EQ(trimmed(a.v), trimmed(b.v)) << s;
   // One word each for mov, add, mul, br and end; the label and the constants take none, and the
   // repeat is a flag on the add. This also keeps two empty programs from passing as equal.
   EXPECT_EQ(trimmed(a.v).size(), 5u);
   // Fatal, because the next line reads immediate 4.
   ASSERT_EQ(b.v->imm_used, 8u);
   EXPECT_EQ(b.v->imms[4], 0x3f800000u);
}

TEST(QscDisasm, BinningTwinUsesTheMainLayout)
{
   Listed main("mov.f32f32 r1.x, r0.x\nend\n", ZUNA_SHADER_VERTEX);
   qsc_const_alloc(&main.v->const_layout->regions, QSC_CONST_PRIMITIVE_PARAM, 1, 1);
   // The twin is a ralloc child of the main variant and goes away with it. Its own const_layout
   // stays null, so the primitive_param line expected below can only come from main_variant.
   qsc_shader_variant *twin = (qsc_shader_variant *)rzalloc_size(main.v, sizeof(*twin));
   twin->compiler = main.v->compiler;
   twin->stage = ZUNA_SHADER_VERTEX;
   twin->is_binning = true;
   twin->main_variant = main.v;
   // Shared with the main variant, not copied.
   twin->code = main.v->code;
   twin->stats = main.v->stats;
   twin->owner_id = 3;
   twin->id = 2;
   std::string s = Listed::listing(twin);
   EXPECT_NE(s.find(";   primitive_param            c0.x (1 vec4)\n"), std::string::npos);
   EXPECT_NE(s.find("; BVERT prog 3/2: "), std::string::npos);
   EXPECT_NE(s.find("; BVERT: outputs:"), std::string::npos);
}

TEST(QscDisasm, RawWordsAndUndecodableWords)
{
   Listed l("mov.f32f32 r1.x, r0.x\nend\n", ZUNA_SHADER_FRAGMENT);
   /* a word no instruction matches */
   uint64_t *w = (uint64_t *)l.v->code;
   // Replaces the end instruction and leaves the mov in word 0 intact for the raw check below.
   w[1] = 0xffffffffffffffffull;
   std::string s = Listed::listing(l.v);
   EXPECT_NE(s.find("raw 0xFFFFFFFFFFFFFFFF\n"), std::string::npos);
   std::string raw = Listed::listing(l.v, true);
   char prefix[64];
   // Raw mode prefixes an instruction with its index and its 64-bit word, high half first.
   snprintf(prefix, sizeof(prefix), "  0[%08x_%08x] ", (uint32_t)(w[0] >> 32), (uint32_t)w[0]);
   EXPECT_NE(raw.find(prefix), std::string::npos);
}

} // namespace

} // namespace qsc_disasm_test
