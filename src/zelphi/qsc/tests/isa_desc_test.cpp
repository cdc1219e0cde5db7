#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <utility>

#include "zelphi/qsc/isa.h"

namespace isa_desc_test {

namespace {

unsigned
count(const struct isa_bitset *const *list)
{
   unsigned n = 0;
   while (list[n])
      n++;
   return n;
}

TEST(IsaDescription, TablesHoldTheDescribedTotals)
{
   const isa_totals &t = isa_description_totals;
   EXPECT_EQ(t.instructions, 265u);
   EXPECT_EQ(t.enums, 21u);
   EXPECT_EQ(count(isa_instructions), t.instructions);
   EXPECT_EQ(count(isa_all_bitsets), t.bitsets);
   unsigned lists = 0, fields = 0;
   while (isa_root_lists[lists])
      lists++;
   EXPECT_EQ(lists, t.root_lists);
   for (const isa_bitset *const *b = isa_all_bitsets; *b; b++)
      for (unsigned i = 0; i < (*b)->num_cases; i++)
         fields += (*b)->cases[i]->num_fields;
   EXPECT_EQ(fields, t.fields);
   unsigned enums = 0;
   while (isa_enums[enums])
      enums++;
   EXPECT_EQ(enums, 21u);
}

/* Every instruction's last case is the default (no condition), and every
 * child's fixed bits contain its parent's. */
TEST(IsaDescription, WellFormedBitsets)
{
   for (const isa_bitset *const *b = isa_all_bitsets; *b; b++) {
      ASSERT_GT((*b)->num_cases, 0u) << (*b)->name;
      EXPECT_EQ((*b)->cases[(*b)->num_cases - 1]->expr, nullptr) << (*b)->name;
      EXPECT_EQ((*b)->dontcare & ~(*b)->mask, 0u) << (*b)->name;
      EXPECT_EQ((*b)->match & ~(*b)->mask, 0u) << (*b)->name;
      EXPECT_EQ((*b)->match & (*b)->dontcare, 0u) << (*b)->name;
      if ((*b)->parent) {
         EXPECT_EQ((*b)->mask & (*b)->parent->mask, (*b)->parent->mask) << (*b)->name;
         EXPECT_EQ((*b)->match & (*b)->parent->mask, (*b)->parent->match) << (*b)->name;
      }
   }
}

bool
overlaps(const isa_bitset *a, const isa_bitset *b, uint32_t gpu)
{
   if (gpu < a->gen_min || gpu > a->gen_max || gpu < b->gen_min || gpu > b->gen_max)
      return false;
   uint64_t ma = a->mask & ~a->dontcare, mb = b->mask & ~b->dontcare;
   return ((a->match ^ b->match) & ma & mb) == 0;
}

/* Pairs of instructions that a word can match both of, per generation. The
 * description is known to hold such pairs only between the gen-8 mova.r forms
 * and moves with a relative destination, and between ldib.b/stib.b with some
 * offset values and the a3xx-layout memory forms whose opcode the offset
 * can spell. */
TEST(IsaDescription, OverlapsOnlyWhereKnown)
{
   static const std::set<std::pair<std::string, std::string>> known = {
      {"mov-immed", "mova-r-immed"}, {"mov-gpr", "mova-r-gpr"},   {"movs-immed", "mova-r-gpr"},
      {"movs-a0", "mova-r-gpr"},     {"ldl", "ldib.b"},           {"ldp", "ldib.b"},
      {"ldlw", "ldib.b"},            {"stl", "ldib.b"},           {"stp", "ldib.b"},
      {"stlw", "ldib.b"},            {"ldl", "stib.b"},           {"ldp", "stib.b"},
      {"ldlw", "stib.b"},            {"stl", "stib.b"},           {"stp", "stib.b"},
      {"stlw", "stib.b"},            {"ray_intersection", "ldib.b"}, {"ray_intersection", "stib.b"},
   };
   std::set<std::pair<std::string, std::string>> seen;
   for (uint32_t gpu : {300u, 400u, 500u, 600u, 700u, 800u}) {
      for (const isa_bitset *const *a = isa_instructions; *a; a++) {
         for (const isa_bitset *const *b = a + 1; *b; b++) {
            if (!overlaps(*a, *b, gpu))
               continue;
            auto p = std::make_pair(std::string((*a)->name), std::string((*b)->name));
            seen.insert(p);
            EXPECT_TRUE(known.count(p)) << "gen " << gpu << ": " << p.first << " overlaps " << p.second;
         }
      }
      /* sub-format lists are scanned the same way */
      for (const isa_bitset *const *const *l = isa_root_lists; *l; l++)
         for (const isa_bitset *const *a = *l; *a; a++)
            for (const isa_bitset *const *b = a + 1; *b; b++)
               EXPECT_FALSE(overlaps(*a, *b, gpu)) << (*a)->name << " vs " << (*b)->name;
   }
   EXPECT_TRUE(seen.count({"mov-immed", "mova-r-immed"}));
   EXPECT_TRUE(seen.count({"stl", "ldib.b"}));
}

} // namespace

} // namespace isa_desc_test
