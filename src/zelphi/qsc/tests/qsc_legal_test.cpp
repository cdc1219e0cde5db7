/*
 * Checks, with GoogleTest, which operand forms a shader instruction may take: register flags,
 * immediates, constant indices, table floats, repeats, the scalar ALU and what counts as a store.
 * Most tests walk a table of rows, build an instruction in a QscFixture that stands for one
 * hardware configuration, and compare the answer of a predicate with the expected value in the
 * row. The flag queries ask about a proposed operand, so the instruction supplies the context
 * while the source index and new flags are passed separately. A trace names the row in the larger
 * tables, and a failed expectation does not stop the later rows.
 */
#include "qsc_test_util.h"

namespace qsc_legal_test {

namespace {

// Short names keep the tables readable. The enum is unscoped so that values combine with | and
// convert to the unsigned fields without casts. A 0 in a destination or source column means a
// plain register with none of these flags.
enum : unsigned {
   C = QSC_REG_CONST,
   I = QSC_REG_IMMED,
   H = QSC_REG_HALF,
   S = QSC_REG_SHARED,
   R = QSC_REG_RELATIV,
   FN = QSC_REG_FNEG,
   FA = QSC_REG_FABS,
   SN = QSC_REG_SNEG,
   BN = QSC_REG_BNOT,
   U = QSC_REG_UNIFORM,
};

// The settings handed to the QscFixture constructor, in the same order.
struct Dev {
   unsigned gen;
   bool scalar_alu, sel_b_fneg;
};
// A630 and A660 share generation 6 and differ only in the two feature bits. Two rows that differ
// just in these devices, such as the sel.b32 fneg pair, therefore test the feature and not the
// generation.
const Dev A5 = {5, false, false}, A630 = {6, false, false}, A660 = {6, true, true}, A7 = {7, true, true};

// One question to qsc_valid_flags. The srcs list only refers to an array that lives as long as the
// table's own row, so a copy of a row must not outlive the table.
struct FlagCase {
   const char *what;
   Dev dev;
   uint32_t opc;
   unsigned dst;
   std::initializer_list<unsigned> srcs; /* the instruction's current sources */
   // n is the index of the source being asked about, and flags are what that source would carry,
   // which may differ from its entry in srcs.
   unsigned n, flags;
   bool legal;
   // Kept last with a default, so that only rows which depend on instruction flags need to spell
   // it out.
   uint32_t instr_flags = 0;
};

TEST(QscLegal, ValidFlags)
{
   // Neighbouring rows usually change one thing, so a failure points at one rule. For example,
   // add.f with sources {C, C} is asked whether source 1 may be a constant: with destination 0 the
   // answer is false, with destination S it is true. Likewise shrm refuses C alone at source 0 but
   // takes C | R there.
   const FlagCase cases[] = {
      /* category 2: the pairing of constants, shared registers and immediates */
      {"add.f second const, plain dst", A630, OPC_ADD_F, 0, {C, C}, 1, C, false},
      {"add.f second const, shared dst", A630, OPC_ADD_F, S, {C, C}, 1, C, true},
      {"add.f const beside a gpr", A630, OPC_ADD_F, 0, {C, 0}, 0, C, true},
      {"add.u two immediates", A630, OPC_ADD_U, 0, {I, I}, 1, I, false},
      {"add.u two immediates, other order", A630, OPC_ADD_U, 0, {I, I}, 0, I, false},
      {"add.u immediate and const", A630, OPC_ADD_U, 0, {I, C}, 0, I, true},
      {"add.f float modifiers", A630, OPC_ADD_F, 0, {0, 0}, 0, FN | FA, true},
      {"add.f no bitwise not", A630, OPC_ADD_F, 0, {0, 0}, 0, BN, false},
      {"and.b bitwise not", A630, OPC_AND_B, 0, {0, 0}, 0, BN, true},
      {"and.b no float negate", A630, OPC_AND_B, 0, {0, 0}, 0, FN, false},
      {"absneg.s integer negate", A630, OPC_ABSNEG_S, 0, {0}, 0, SN, true},
      {"add.u no modifiers", A630, OPC_ADD_U, 0, {0, 0}, 0, SN, false},
      {"plain source into shared dst", A660, OPC_ADD_U, S, {0, 0}, 0, 0, false},
      {"plain source into uniform dst", A660, OPC_ADD_U, U, {0, 0}, 0, 0, false},
      {"flat.b immediate at 1", A630, OPC_FLAT_B, 0, {I, I}, 1, I, true},
      {"half is ignored", A630, OPC_ADD_F, 0, {0, 0}, 0, H | FN, true},
      /* relative operands */
      {"relative on gen 5", A5, OPC_ADD_F, 0, {0, 0}, 0, R | C, false},
      {"relative mov on gen 5", A5, OPC_MOV, 0, {0}, 0, R, false},
      {"relative on gen 6", A630, OPC_ADD_F, 0, {0, 0}, 0, R | C, true},
      /* category 3 */
      {"mad.f32 const at 0", A630, OPC_MAD_F32, 0, {0, 0, 0}, 0, C, true},
      {"mad.f32 const at 1", A630, OPC_MAD_F32, 0, {0, 0, 0}, 1, C, false},
      {"mad.f32 const at 2", A630, OPC_MAD_F32, 0, {0, 0, 0}, 2, C, true},
      {"mad.f32 no immediate", A630, OPC_MAD_F32, 0, {0, 0, 0}, 0, I, false},
      {"mad.f32 float negate", A630, OPC_MAD_F32, 0, {0, 0, 0}, 0, FN, true},
      {"mad.f32 shared at 1", A630, OPC_MAD_F32, 0, {0, 0, 0}, 1, S, false},
      {"mad.u16 no float negate", A630, OPC_MAD_U16, 0, {0, 0, 0}, 0, FN, false},
      {"sel.b32 fneg without the feature", A630, OPC_SEL_B32, 0, {0, 0, 0}, 0, FN, false},
      {"sel.b32 fneg with the feature", A660, OPC_SEL_B32, 0, {0, 0, 0}, 0, FN, true},
      {"sad.s32 integer negate at 1 only", A660, OPC_SAD_S32, 0, {0, 0, 0}, 0, SN, false},
      {"shrm immediate at 0", A630, OPC_SHRM, 0, {0, 0, 0}, 0, I, true},
      {"shrm immediate at 1", A630, OPC_SHRM, 0, {0, 0, 0}, 1, I, false},
      {"shrm const alone", A630, OPC_SHRM, 0, {0, 0, 0}, 0, C, false},
      {"shrm const relative", A630, OPC_SHRM, 0, {0, 0, 0}, 0, C | R, true},
      {"shrm two shared sources, plain dst", A660, OPC_SHRM, 0, {S, S, 0}, 0, S, false},
      {"dp4acc no const", A7, OPC_DP4ACC, 0, {0, 0, 0}, 0, C, false},
      {"wmm const only at 2", A7, OPC_WMM, 0, {0, 0, 0}, 2, C, true},
      {"wmm no const at 0", A7, OPC_WMM, 0, {0, 0, 0}, 0, C, false},
      /* category 4 */
      {"rcp const", A630, OPC_RCP, 0, {0}, 0, C, false},
      {"rcp float negate", A630, OPC_RCP, 0, {0}, 0, FN, true},
      {"rcp shared into plain dst", A660, OPC_RCP, 0, {0}, 0, S, false},
      {"rcp shared into shared dst", A660, OPC_RCP, S, {0}, 0, S, true},
      /* category 1 */
      {"cov f32->f16 into shared from gpr", A660, OPC_MOV, S, {0}, 0, 0, false},
      {"mov const", A630, OPC_MOV, 0, {0}, 0, C, true},
      {"mov no modifiers", A630, OPC_MOV, 0, {0}, 0, FN, false},
      {"movs shared at 0", A7, OPC_MOVS, 0, {0, 0}, 0, S, true},
      {"movs immediate at 1", A7, OPC_MOVS, 0, {0, 0}, 1, I, true},
      {"movs immediate at 0", A7, OPC_MOVS, 0, {0, 0}, 0, I, false},
      {"scan.macro shared at 1", A7, OPC_SCAN_MACRO, 0, {0, 0}, 1, S, true},
      {"scan.macro shared at 0", A7, OPC_SCAN_MACRO, 0, {0, 0}, 0, S, false},
      {"scan_clusters.macro shared at 0", A7, OPC_SCAN_CLUSTERS_MACRO, 0, {0, 0}, 0, S, true},
      /* category 0, 5, 6, 7 and meta */
      {"br immediate", A630, OPC_BR, 0, {0}, 0, I, false},
      {"br plain", A630, OPC_BR, 0, {0}, 0, 0, true},
      {"sam const", A630, OPC_SAM, 0, {0, 0}, 0, C, false},
      {"isam.v immediate at 1", A7, OPC_ISAM, 0, {0, 0}, 1, I, true, QSC_INSTR_V},
      {"isam.v immediate at 0", A7, OPC_ISAM, 0, {0, 0}, 0, I, false, QSC_INSTR_V},
      {"isam.v.s2en immediate at 2", A7, OPC_ISAM, 0, {0, 0, 0}, 2, I, true, QSC_INSTR_V | QSC_INSTR_S2EN},
      {"isam immediate at 1", A7, OPC_ISAM, 0, {0, 0}, 1, I, false},
      {"stg immediate value", A630, OPC_STG, 0, {0, 0, 0}, 1, I, true},
      {"stg immediate at 2", A630, OPC_STG, 0, {0, 0, 0}, 2, I, false},
      /* the address is a register field: an immediate there cannot be encoded */
      {"stg immediate address", A630, OPC_STG, 0, {0, 0, 0}, 0, I, false},
      {"stg.a immediate address", A7, OPC_STG_A, 0, {0, 0, 0, 0, 0, 0}, 0, I, false},
      {"stg.a constant address", A7, OPC_STG_A, 0, {0, 0, 0, 0, 0, 0}, 0, C, true},
      {"stl immediate at 1", A630, OPC_STL, 0, {0, 0, 0}, 1, I, false},
      {"stl immediate at 2", A630, OPC_STL, 0, {0, 0, 0}, 2, I, true},
      {"ldib immediate at 0", A630, OPC_LDIB, 0, {0, 0, 0, 0}, 0, I, true},
      {"ldib immediate at 1", A630, OPC_LDIB, 0, {0, 0, 0, 0}, 1, I, false},
      {"ldib immediate at 2", A630, OPC_LDIB, 0, {0, 0, 0, 0}, 2, I, true},
      {"ldib immediate at 3", A630, OPC_LDIB, 0, {0, 0, 0, 0}, 3, I, false},
      {"ldg immediate address", A630, OPC_LDG, 0, {0, 0, 0}, 0, I, false},
      {"ldg shared", A630, OPC_LDG, 0, {0, 0, 0}, 0, S, false},
      {"ldg.a const at 0, gen 6", A660, OPC_LDG_A, 0, {0, 0, 0}, 0, C, false},
      {"ldg.a const at 0, gen 7", A7, OPC_LDG_A, 0, {0, 0, 0}, 0, C, true},
      {"ldg.a const at 1, gen 7", A7, OPC_LDG_A, 0, {0, 0, 0}, 1, C, false},
      {"atomic.g.add immediate", A630, OPC_ATOMIC_G_ADD, 0, {0, 0, 0}, 0, I, false},
      {"atomic.b.add immediate at 0", A630, OPC_ATOMIC_B_ADD, 0, {0, 0, 0}, 0, I, true},
      {"atomic.b.add immediate at 1", A630, OPC_ATOMIC_B_ADD, 0, {0, 0, 0}, 1, I, false},
      {"stc immediate offset", A630, OPC_STC, 0, {0, 0}, 0, I, true},
      {"stc shared value", A630, OPC_STC, 0, {0, 0}, 1, S, true},
      {"stc immediate value", A630, OPC_STC, 0, {0, 0}, 1, I, false},
      {"shfl nothing at 0", A7, OPC_SHFL, 0, {0, 0}, 0, I, false},
      {"shfl shared at 1", A7, OPC_SHFL, 0, {0, 0}, 1, S, true},
      {"resinfo immediate at 1", A630, OPC_RESINFO, 0, {0, 0}, 1, I, false},
      {"bar anything", A630, OPC_BAR, 0, {0}, 0, C | I, true},
      {"collect const", A630, OPC_META_COLLECT, 0, {0, 0}, 0, C, true},
      {"collect negate", A630, OPC_META_COLLECT, 0, {0, 0}, 0, FN, false},
      {"collect shared into plain", A630, OPC_META_COLLECT, 0, {0, 0}, 0, S, false},
      {"collect shared into shared", A630, OPC_META_COLLECT, S, {0, 0}, 0, S, true},
   };
   for (const FlagCase &c : cases) {
      SCOPED_TRACE(c.what);
      // A new fixture for each row, because the device settings are constructor arguments and
      // differ between rows.
      QscFixture f(c.dev.gen, c.dev.scalar_alu, c.dev.sel_b_fneg);
      qsc_instr *i = f.instr(c.opc, c.dst, c.srcs);
      // This must precede the query: isam takes an immediate at source 1 with QSC_INSTR_V set and
      // refuses it without.
      i->flags = c.instr_flags;
      if (c.opc == OPC_MOV) {
         /* the shared-destination case converts f32 to f16 */
         i->cat1.from_type = QSC_TYPE_F32;
         // With destination S this gives f32 to f16, a real conversion; with destination 0 both
         // types are f32 and the mov is a plain copy.
         i->cat1.to_type = c.dst & S ? QSC_TYPE_F16 : QSC_TYPE_F32;
      }
      EXPECT_EQ(qsc_valid_flags(i, c.n, c.flags), c.legal);
   }
}

// Narrowing u32 to u16 from shared to shared is legal only with the scalar ALU, while a copy of
// equal types is legal either way.
TEST(QscLegal, SharedConversionNeedsScalarAlu)
{
   for (bool scalar : {false, true}) {
      QscFixture f(6, scalar);
      qsc_instr *i = f.instr(OPC_MOV, S, {S});
      i->cat1.from_type = QSC_TYPE_U32;
      i->cat1.to_type = QSC_TYPE_U16;
      EXPECT_EQ(qsc_valid_flags(i, 0, S), scalar);
      // Only the type changes on the same instruction, so a different answer can come from nothing
      // else.
      i->cat1.to_type = QSC_TYPE_U32;
      EXPECT_TRUE(qsc_valid_flags(i, 0, S));
   }
}

// Models folding a relative constant load into its user, which is allowed only where the user sits
// in the block that sets the address register.
TEST(QscLegal, RelativeSourceNeedsAddressInSameBlock)
{
   QscFixture f(6);
   qsc_block *other = f.add_block();
   // The builder appends to f.block, which puts the address write in the block that the first loop
   // pass also uses.
   qsc_instr_builder b = qsc_builder_at(qsc_after_block(f.block));
   qsc_instr *addr = qsc_MOV(&b, f.value(3), QSC_TYPE_S16);
   addr->dsts[0]->num = QSC_REGID_A0;

   qsc_instr *load = f.instr(OPC_MOV, 0, {C | R}); /* reads through a0.x */
   qsc_instr_set_address(load, addr);
   for (qsc_block *user_block : {f.block, other}) {
      qsc_instr *use = f.instr(OPC_ADD_F, 0, {0, 0}, user_block);
      // The flag and the def go together: they make source 0 the result of the load, linking the
      // use to the address behind it.
      use->srcs[0]->flags |= QSC_REG_SSA;
      use->srcs[0]->def = load->dsts[0];
      // Expected true on the first pass, where the blocks match, and false on the second, where
      // the user is in the other block.
      EXPECT_EQ(qsc_valid_flags(use, 0, C | R), user_block == f.block);
   }
   /* a relative source and a relative destination never pair */
   qsc_instr *rel_dst = f.instr(OPC_MOV, R, {0});
   // The same C | R that passed above for add.f fails here, since the destination is already
   // relative.
   EXPECT_FALSE(qsc_valid_flags(rel_dst, 0, C | R));
}

// Rows sit on both sides of each limit. For add.u, 511 and -511 pass while 512 and -512 fail; shrm
// reaches 4095, and ldc takes 255 but neither 256 nor -1. The mov, alias and collect rows show
// that large values pass there.
TEST(QscLegal, Immediates)
{
   struct Case {
      uint32_t opc;
      int32_t value;
      bool ok;
   } cases[] = {
      {OPC_ADD_U, 511, true},   {OPC_ADD_U, 512, false},  {OPC_ADD_U, -511, true},
      {OPC_ADD_U, -512, false}, {OPC_SHRM, 512, true},    {OPC_SHRM, 4095, true},
      {OPC_SHRM, 4096, false},  {OPC_LDG, 512, true},     {OPC_LDG, -70000, true},
      {OPC_LDC, 255, true},     {OPC_LDC, 256, false},    {OPC_LDC, -1, false},
      {OPC_GETFIBERID, 300, true}, {OPC_GETFIBERID, 512, false},
      {OPC_MOV, INT32_MIN, true}, {OPC_ALIAS, 1 << 20, true}, {OPC_META_COLLECT, 99999, true},
   };
   QscFixture f;
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << disasm_a3xx_instr_name(c.opc) << " " << c.value);
      // The instruction has no sources; a row varies only the opcode and the value.
      EXPECT_EQ(qsc_valid_immediate(f.instr(c.opc, 0, {}), c.value), c.ok);
   }
}

// The last argument is the constant index. For ldg.a, 255 is the last one accepted and 256 is
// refused, whereas add.f still takes 2000.
TEST(QscLegal, ConstIndices)
{
   QscFixture f(7);
   EXPECT_TRUE(qsc_valid_const(f.instr(OPC_LDG_A, 0, {}), 0, 255));
   EXPECT_FALSE(qsc_valid_const(f.instr(OPC_LDG_A, 0, {}), 0, 256));
   EXPECT_FALSE(qsc_valid_const(f.instr(OPC_RAY_INTERSECTION, 0, {}), 0, 256));
   EXPECT_TRUE(qsc_valid_const(f.instr(OPC_ADD_F, 0, {}), 0, 2000));
}

// qsc_flut gives a table index for the float held in an immediate, or -1 when the value has no
// entry. The half flag decides how the bits are read: 0x3c00 is 1.0 as a half and yields 2, the
// same index as 0x3f800000 as a full float, but 0x3c00 without H yields -1.
TEST(QscLegal, FloatTable)
{
   struct Case {
      unsigned flags;
      uint32_t bits;
      int index;
   } cases[] = {
      {H, 0x3c00, 2},       {0, 0x3f800000, 2}, {0, 0x40400000, -1}, /* 3.0 */
      {0, 0x00000000, 0},   {H, 0x4248, 5},     {0, 0x40490fdb, 5},  {0, 0x40800000, 11},
      {H, 0x4400, 11},      {0, 0x3c00, -1},    {H, 0x3e00, -1},
   };
   QscFixture f;
   qsc_instr *i = f.instr(OPC_MOV, 0, {I});
   for (const Case &c : cases) {
      qsc_reg *r = i->srcs[0];
      // Assigned whole rather than or-ed in, because the register is reused and H from an earlier
      // row would otherwise stay set.
      r->flags = I | c.flags;
      // Stores the raw bit pattern, with no numeric conversion.
      r->uim_val = c.bits;
      EXPECT_EQ(qsc_flut(r), c.index) << std::hex << c.bits;
   }
}

// Support is a matter of opcode and generation, so no instruction is built. bary.f is the one row
// whose answer changes between generations 5 and 6, and rcp and rsq give opposite answers.
TEST(QscLegal, RepeatSupport)
{
   struct Case {
      uint32_t opc;
      bool gen5, gen6;
   } cases[] = {
      {OPC_NOP, true, true},     {OPC_JUMP, false, false},    {OPC_MOV, true, true},
      {OPC_MOVMSK, true, true},  {OPC_MOVS, false, false},    {OPC_ADD_F, true, true},
      {OPC_BARY_F, false, true}, {OPC_FLAT_B, true, true},    {OPC_MAD_F32, true, true},
      {OPC_DP4ACC, false, false},{OPC_RCP, false, false},     {OPC_RSQ, true, true},
      {OPC_SAM, false, false},   {OPC_LDG, false, false},     {OPC_META_COLLECT, false, false},
   };
   QscFixture f5(5), f6(6);
   for (const Case &c : cases) {
      SCOPED_TRACE(disasm_a3xx_instr_name(c.opc));
      EXPECT_EQ(qsc_supports_rpt(&f5.compiler, c.opc), c.gen5);
      EXPECT_EQ(qsc_supports_rpt(&f6.compiler, c.opc), c.gen6);
   }
}

// Without the feature each row expects false. With it the answer depends on opcode, destination
// and source: add.f into a shared register passes even from a plain source, but a mov does so only
// from the constant here, not from the plain register.
TEST(QscLegal, ScalarAlu)
{
   struct Case {
      const char *what;
      uint32_t opc;
      unsigned dst, src;
      bool with, without;
   } cases[] = {
      {"add.f shared", OPC_ADD_F, S, 0, true, false},
      {"add.f uniform", OPC_ADD_F, U, 0, true, false},
      {"add.f plain dst", OPC_ADD_F, 0, S, false, false},
      {"mov from gpr", OPC_MOV, S, 0, false, false},
      {"mov from const", OPC_MOV, S, C, true, false},
      {"ballot from shared", OPC_BALLOT_MACRO, S, S, true, false},
      {"read_getlast from gpr", OPC_READ_GETLAST_MACRO, S, 0, false, false},
      {"movs", OPC_MOVS, S, S, false, false},
      {"scan.macro", OPC_SCAN_MACRO, S, S, false, false},
      {"sam", OPC_SAM, S, S, false, false},
      {"rcp (category 4)", OPC_RCP, S, S, false, false},
      {"mad.f32 shared", OPC_MAD_F32, S, 0, true, false},
   };
   QscFixture with(6, true), without(6, false);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // The instruction and the compiler must come from the same fixture, so that both describe
      // one configuration.
      EXPECT_EQ(is_scalar_alu(with.instr(c.opc, c.dst, {c.src}), &with.compiler), c.with);
      EXPECT_EQ(is_scalar_alu(without.instr(c.opc, c.dst, {c.src}), &without.compiler), c.without);
   }
}

// The mnemonic is no guide to the answer: stc, stib.b and stsc are expected not to count as
// stores, and neither is the atomic add.
TEST(QscLegal, Stores)
{
   for (uint32_t opc : {OPC_STG, OPC_STL, OPC_STP, OPC_G2L, OPC_L2G, OPC_STLW, OPC_STGB, OPC_STIB, OPC_STG_A})
      EXPECT_TRUE(is_store(opc)) << opc;
   for (uint32_t opc : {OPC_LDG, OPC_STC, OPC_STIB_B, OPC_ATOMIC_ADD, OPC_STSC})
      EXPECT_FALSE(is_store(opc)) << opc;
}

} // namespace

} // namespace qsc_legal_test
