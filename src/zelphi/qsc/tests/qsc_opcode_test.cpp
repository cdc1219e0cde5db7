/*
 * Pins opcode numbers and the names the disassembler's lookup returns for them, so that a shifted
 * enumerator or table entry shows up as a failed case. A table of chosen opcodes goes through the
 * name lookup first, then a few numbers and their categories are compared with fixed values.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zelphi/qsc/qsc.h"

namespace qsc_opcode_test {

namespace {

TEST(QscOpcode, NumberingAndNames)
{
   struct Case {
      // A plain number rather than the enum, so slots can be listed by value: 187 is category 1,
      // index 59, and 1151 is category 8, index 127, the last of its category.
      uint32_t opc;
      const char *name; /* null: the slot has no table name */
   } cases[] = {
      {OPC_NOP, "nop"},           {OPC_JUMP, "jump"},        {OPC_BRAX, nullptr},
      {OPC_DEMOTE, "demote"},     {OPC_MOV, ""},             {OPC_MOVS, "movs"},
      {OPC_MOV_IMMED, nullptr},   {OPC_BALLOT_MACRO, "ballot.macro"},
      {OPC_READ_GETLAST_MACRO, nullptr},                     {187, nullptr},
      {OPC_SCAN_CLUSTERS_MACRO, "scan_clusters.macro"},      {OPC_ADD_F, "add.f"},
      {OPC_MUL_F_MUL2, nullptr},  {OPC_FLAT_B, "flat.b"},    {OPC_MAD_F32, "mad.f32"},
      {OPC_MAD_F32_DIV2, nullptr},{OPC_HEXP2, "hexp2"},      {OPC_DSXPP_1, "dsxpp.1"},
      {OPC_DSYPP_MACRO, "dsypp.macro"},                      {OPC_EMIT, "emit"},
      {OPC_EMIT_CAT6, "emit"},    {OPC_RESINFO_B, nullptr},  {OPC_ATOMIC_B_XOR, "atomic.b.xor"},
      {OPC_ATOMIC_S_ADD, "atomic.s.add"},                    {OPC_ATOMIC_G_XOR, "atomic.g.xor"},
      {OPC_RESBASE, "resbase"},   {OPC_BAR, "bar"},          {OPC_SLEEP, nullptr},
      {OPC_CCINV, nullptr},       {OPC_ALIAS, "alias"},      {OPC_META_INPUT, "??meta??"},
      {1025, "??meta??"},         {OPC_META_RAW, "??meta??"},{1151, "??meta??"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.opc);
      const char *n = disasm_a3xx_instr_name(c.opc);
      if (!c.name)
         EXPECT_EQ(n, nullptr);
      else
         EXPECT_STREQ(n, c.name);
   }
   /* The numbering is category * 128 + index. */
   EXPECT_EQ(OPC_ATOMIC_ADD, 784u);
   // 6 * 128 + 76.
   EXPECT_EQ(OPC_ATOMIC_G_XOR, 844u);
   EXPECT_EQ(OPC_STG_A, 846u);
   EXPECT_EQ(OPC_RAY_INTERSECTION, 858u);
   // 8 * 128 + 6, so dividing by 128 gives back category 8.
   EXPECT_EQ(OPC_META_PHI, 1030u);
   EXPECT_EQ(qsc_opc_cat(OPC_ISAM), 5u);
   EXPECT_EQ(qsc_opc_cat(OPC_META_SPLIT), 8u);
}

} // namespace

} // namespace qsc_opcode_test
