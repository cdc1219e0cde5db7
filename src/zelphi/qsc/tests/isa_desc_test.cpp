#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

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

/* The packer's plan of a stored field or assert says what the field does. */
void
expect_pack_field(const isa_pack_field &pf, const isa_field *f, const isa_bitset *b)
{
   unsigned width = f->high - f->low + 1;
   uint64_t ones = width >= 64 ? ~UINT64_C(0) : (UINT64_C(1) << width) - 1;
   EXPECT_EQ(pf.field, f) << b->name;
   EXPECT_EQ(pf.low, f->low) << b->name << "." << f->name;
   EXPECT_EQ(pf.width, width) << b->name << "." << f->name;
   EXPECT_EQ(pf.mask, ones) << b->name << "." << f->name;
   if (f->type == ISA_TYPE_ASSERT) {
      EXPECT_EQ(pf.op, ISA_PACK_ASSERT) << b->name << "." << f->name;
      EXPECT_EQ(pf.clear, ~(ones << f->low)) << b->name << "." << f->name;
      EXPECT_EQ(pf.bits, f->val << f->low) << b->name << "." << f->name;
      return;
   }
   EXPECT_EQ(pf.name_id, f->name_id) << b->name << "." << f->name;
   bool is_signed = f->type == ISA_TYPE_INT || f->type == ISA_TYPE_OFFSET || f->type == ISA_TYPE_BRANCH;
   isa_pack_op op = f->type == ISA_TYPE_BITSET ? ISA_PACK_SUB : is_signed ? ISA_PACK_SINT : ISA_PACK_UINT;
   EXPECT_EQ(pf.op, op) << b->name << "." << f->name;
}

/* Each format's plan holds the cases of the format and its parents in the
 * order the decoder tries them, with their stored fields and asserts; a
 * format packed without its conditions has none that could change its word,
 * and its fields are its default cases' in that order. */
TEST(IsaDescription, PackingPlansFollowTheCases)
{
   unsigned simple = 0, simple_with_subs = 0;
   for (const isa_bitset *const *bp = isa_all_bitsets; *bp; bp++) {
      const isa_bitset *b = *bp;
      std::vector<const isa_field *> defaults;
      bool conditions = false, subs = false, cond_fields = false, cond_template = false, cut = false,
           shown = false;
      unsigned n = 0;
      for (const isa_bitset *p = b; p; p = p->parent) {
         for (unsigned i = 0; i < p->num_cases; i++, n++) {
            const isa_case *c = p->cases[i];
            ASSERT_LT(n, b->num_pack_cases) << b->name;
            const isa_pack_case &pc = b->pack_cases[n];
            EXPECT_EQ(pc.c, c) << b->name;
            EXPECT_EQ(pc.fast != nullptr, c->expr != nullptr) << b->name;
            unsigned k = 0;
            for (unsigned j = 0; j < c->num_fields; j++) {
               const isa_field *f = &c->fields[j];
               subs |= f->type == ISA_TYPE_BITSET;
               if (f->expr)
                  continue;
               ASSERT_LT(k, pc.num_fields) << b->name;
               expect_pack_field(pc.fields[k++], f, b);
               if (c->expr) {
                  cond_fields = true;
               } else if (f->type != ISA_TYPE_ASSERT || !shown) {
                  /* an assert holds until a chosen case prints */
                  cut |= f->type == ISA_TYPE_ASSERT && cond_template;
                  defaults.push_back(f);
               }
            }
            EXPECT_EQ(k, pc.num_fields) << b->name;
            conditions |= c->expr != nullptr;
            cond_template |= c->expr && c->display;
            shown |= !c->expr && c->display;
         }
      }
      EXPECT_EQ(n, b->num_pack_cases) << b->name;
      if (!b->simple)
         continue;
      simple++;
      simple_with_subs += subs;
      EXPECT_FALSE(cond_fields) << b->name;
      EXPECT_FALSE(cut) << b->name;
      EXPECT_FALSE(subs && conditions) << b->name;
      ASSERT_EQ(b->num_simple_fields, defaults.size()) << b->name;
      for (unsigned i = 0; i < defaults.size(); i++)
         expect_pack_field(b->simple_fields[i], defaults[i], b);
   }
   /* register operands, most of the instructions of categories 0, 6 and 7,
    * and sources that hold a register operand */
   EXPECT_GT(simple, 60u);
   EXPECT_GT(simple_with_subs, 10u);
}

} // namespace

} // namespace isa_desc_test
