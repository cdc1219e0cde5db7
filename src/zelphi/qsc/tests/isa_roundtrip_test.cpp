/* Every instruction on every generation where it exists: random well-formed
 * words decode into fields, the fields encode back into a word that prints
 * the same text, and that word survives decoding and encoding unchanged. */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "zelphi/qsc/isa.h"

namespace isa_roundtrip_test {

namespace {

void
clear_ids(const isa_encode_fields *f)
{
   for (unsigned i = 0; i < f->count; i++) {
      f->values[i].id = ISA_NAME_NONE;
      if (f->values[i].sub)
         clear_ids(f->values[i].sub);
   }
}

/* Packs the sub-formats ahead, innermost first, as the encoder does; each
 * one packed ahead packs the same again as a leaf, given its own packed
 * sub-formats as their words. */
void
prepack_subs(isa_decoded_fields *d, uint32_t gpu, unsigned *leaves)
{
   for (isa_decoded_fields &sub : d->subs) {
      prepack_subs(&sub, gpu, leaves);
      if (!isa_encode_prepack(&sub.fields, gpu))
         continue;
      std::vector<isa_leaf_value> lv;
      for (const isa_encode_value &v : sub.values) {
         if (v.sub && !v.sub->packed)
            break;
         lv.push_back({v.id, v.sub ? v.sub->word : v.value, v.sub ? v.sub->bitset : nullptr});
      }
      if (lv.size() != sub.values.size())
         continue;
      uint64_t leaf = 0;
      EXPECT_TRUE(isa_encode_pack_leaf(sub.fields.bitset, lv.data(), (unsigned)lv.size(), gpu, &leaf))
         << sub.fields.bitset->name;
      EXPECT_EQ(leaf, sub.fields.word) << sub.fields.bitset->name;
      ++*leaves;
   }
}

TEST(IsaRoundTrip, EveryInstructionEveryGeneration)
{
   unsigned leaves = 0, by_values = 0;
   std::mt19937_64 rng(25);
   unsigned checked = 0;
   for (const isa_bitset *const *bp = isa_instructions; *bp; bp++) {
      const isa_bitset *b = *bp;
      for (uint32_t gpu = 300; gpu <= 800; gpu += 100) {
         if (gpu < b->gen_min || gpu > b->gen_max)
            continue;
         unsigned good = 0;
         for (unsigned attempt = 0; attempt < 400 && good < 8; attempt++) {
            uint64_t w = (b->match | (rng() & ~b->mask)) & ~b->dontcare;
            /* sparse words reach the forms that need zero fields */
            if (attempt & 1)
               w = (b->match | (rng() & rng() & rng() & ~b->mask)) & ~b->dontcare;
            if (isa_find_instruction(w, gpu) != b)
               continue;
            std::string text = qsc_isa_disasm_to_string(&w, 1, gpu);
            if (text.find("\t;") != std::string::npos && std::string(b->name) != "brax")
               continue; /* not a well-formed word (an assert or a sub-format failed) */
            isa_decoded_fields fields;
            std::string err;
            ASSERT_TRUE(isa_decode_fields(w, gpu, b, &fields, &err)) << b->name << ": " << err;
            uint64_t again = 0;
            ASSERT_TRUE(isa_encode_bitset(&fields.fields, gpu, &again, &err))
               << b->name << " on " << gpu << ": " << err << " word " << std::hex << w;
            /* bits that no field of the chosen cases holds are dropped; the
             * rest comes back, and decoding the result is stable */
            EXPECT_EQ(qsc_isa_disasm_to_string(&again, 1, gpu), text) << b->name << " on " << gpu;
            isa_decoded_fields fields2;
            ASSERT_TRUE(isa_decode_fields(again, gpu, b, &fields2, &err)) << b->name << ": " << err;
            uint64_t third = 0;
            ASSERT_TRUE(isa_encode_bitset(&fields2.fields, gpu, &third, &err)) << b->name << ": " << err;
            EXPECT_EQ(third, again) << b->name << " on " << gpu << ": " << text;
            /* slots found as the encoder finds them while it sets the values
             * pack as the straight-line packer that finds them itself */
            if (b->direct_slots && b->num_slots < 64) {
               const isa_encode_value *slots[256];
               uint64_t have = 0;
               for (unsigned k = 0; k < fields2.fields.count; k++) {
                  unsigned i = b->slot_of[fields2.fields.values[k].id];
                  slots[i] = &fields2.fields.values[k];
                  have |= UINT64_C(1) << (i & 63);
               }
               bool whole = (unsigned)__builtin_popcountll(have) == fields2.fields.count && !(have >> b->num_slots);
               uint64_t direct = 0, from_slots = 0;
               bool by_direct = b->direct(b, &fields2.fields, gpu, nullptr, &direct);
               EXPECT_EQ(whole && b->direct_slots(b, &fields2.fields, gpu, nullptr, slots, have, &from_slots),
                         by_direct)
                  << b->name << " on " << gpu;
               if (by_direct) {
                  EXPECT_EQ(direct, third) << b->name << " on " << gpu << ": " << text;
                  EXPECT_EQ(from_slots, third) << b->name << " on " << gpu << ": " << text;
               }
            }
            /* with the sub-formats packed ahead, the values given by slot
             * alone pack as the slots of their records do */
            if (b->direct_values && b->num_slots < 64) {
               isa_decoded_fields fields3;
               ASSERT_TRUE(isa_decode_fields(again, gpu, b, &fields3, &err)) << b->name << ": " << err;
               prepack_subs(&fields3, gpu, &leaves);
               const isa_encode_value *slots[256];
               uint64_t values[64], have = 0;
               const isa_encode_fields *subs[64];
               for (unsigned k = 0; k < fields3.fields.count; k++) {
                  const isa_encode_value &v = fields3.fields.values[k];
                  unsigned i = b->slot_of[v.id];
                  slots[i] = &v;
                  values[i & 63] = v.value;
                  subs[i & 63] = v.sub;
                  have |= UINT64_C(1) << (i & 63);
               }
               bool whole = (unsigned)__builtin_popcountll(have) == fields3.fields.count && !(have >> b->num_slots);
               uint64_t from_slots = 0, from_values = 0;
               bool slotted = whole && b->direct_slots(b, &fields3.fields, gpu, nullptr, slots, have, &from_slots);
               EXPECT_EQ(whole && b->direct_values(b, gpu, values, subs, have, 0, &from_values), slotted)
                  << b->name << " on " << gpu << ": " << text;
               if (slotted) {
                  EXPECT_EQ(from_values, third) << b->name << " on " << gpu << ": " << text;
                  EXPECT_EQ(from_slots, third) << b->name << " on " << gpu << ": " << text;
                  by_values++;
               }
            }
            /* fields given by name alone pack as those given by number */
            clear_ids(&fields2.fields);
            uint64_t by_name = 0;
            ASSERT_TRUE(isa_encode_bitset(&fields2.fields, gpu, &by_name, &err)) << b->name << ": " << err;
            EXPECT_EQ(by_name, again) << b->name << " on " << gpu << ": " << text;
            good++;
         }
         /* every mova-r-immed word also matches mov-immed: it never decodes */
         if (std::string(b->name) != "mova-r-immed") {
            EXPECT_GT(good, 0u) << "no well-formed word found for " << b->name << " on " << gpu;
         }
         checked++;
      }
   }
   EXPECT_GT(checked, 265u);
   EXPECT_GT(by_values, 1000u);
   EXPECT_GT(leaves, 1000u);
}

/* The packer refuses what the format cannot hold. */
TEST(IsaRoundTrip, PackerRefusals)
{
   const isa_bitset *b[2];
   ASSERT_EQ(isa_instructions_named("getlast", b, 2), 1u);
   isa_encode_value v[] = {{"W", 8, nullptr, false}};
   isa_encode_fields f = {b[0], 1, v};
   uint64_t w;
   std::string err;
   EXPECT_FALSE(isa_encode_bitset(&f, 600, &w, &err));
   EXPECT_NE(err.find("does not fit field W"), std::string::npos) << err;
   v[0].value = 2;
   EXPECT_FALSE(isa_encode_bitset(&f, 500, &w, &err));
   EXPECT_NE(err.find("does not exist"), std::string::npos) << err;
   v[0].name = "NOPE";
   EXPECT_FALSE(isa_encode_bitset(&f, 600, &w, &err));
   EXPECT_NE(err.find("no field 'NOPE'"), std::string::npos) << err;
}

} // namespace

} // namespace isa_roundtrip_test
