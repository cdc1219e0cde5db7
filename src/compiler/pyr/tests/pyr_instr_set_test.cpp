// The CSE instruction set: hashing, equality, flag merging, the accept hook,
// a dominance-tree CSE walk over it, and the negation tests.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_instr_set.h"
#include "pyr_validate.h"
#include "util/half_float.h"

namespace pyr_instr_set_test {

namespace {

// Each test gets a fresh shader and a fresh set that stores pointers into it. The teardown
// validates the shader, so a test may remove an instruction only once nothing uses its result.
struct InstrSetTest : ::testing::Test {
  pyr_builder b;
  set s;
  void SetUp() override
  {
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(ZUNA_SHADER_FRAGMENT, nullptr, "cse");
    pyr_instr_set_init(&s, nullptr);
  }
  void TearDown() override
  {
    // The set goes first because its entries point at instructions of the shader; the type
    // reference taken at the start of SetUp is given back last.
    pyr_instr_set_fini(&s);
    EXPECT_PYR_VALID(b.shader);
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  // Makes an operand the compiler cannot know. Each n reads another offset, n * 4, so two
  // different numbers are not equal to each other, while two calls with the same n would be.
  pyr_def *val(int n) { return _pyr_build_load_push_constant(&b, 1, 32, pyr_imm_int(&b, n * 4)); }
  // Returns the instruction that defines the value; it inserts nothing into the set.
  pyr_instr *add(pyr_def *d) { return pyr_def_instr(d); }
  // Adds to the set; on a match removes the newer instruction.
  pyr_instr *cse(pyr_def *d, pyr_instr_set_accept_cb accept = nullptr)
  {
    // The set moves the uses of the newer instruction to the match before it returns, which is
    // what makes the removal that follows valid.
    pyr_instr *m = pyr_instr_set_add_or_rewrite(&s, pyr_def_instr(d), nullptr, nullptr, accept);
    if (m)
      pyr_instr_remove_v(pyr_def_instr(d));
    return m;
  }
  pyr_alu_instr *alu(pyr_def *d) { return pyr_instr_as_alu(pyr_def_instr(d)); }
  pyr_def *vec(std::initializer_list<pyr_def *> comps)
  {
    std::vector<pyr_def *> v(comps);
    return pyr_vec(&b, v.data(), unsigned(v.size()));
  }
};

TEST_F(InstrSetTest, CommutativeOperandsAndWrapFlags)
{
  pyr_def *x = val(0), *y = val(1);
  pyr_def *ab = pyr_fadd(&b, x, y), *ba = pyr_fadd(&b, y, x);
  // The hash has to agree as well as the comparison: if swapped operands hashed differently, the
  // pair would not meet in the set.
  EXPECT_EQ(hash_instr(add(ab)), hash_instr(add(ba)));
  EXPECT_TRUE(pyr_instrs_equal(add(ab), add(ba)));
  pyr_def *sab = pyr_fsub(&b, x, y), *sba = pyr_fsub(&b, y, x);
  EXPECT_FALSE(pyr_instrs_equal(add(sab), add(sba)));

  pyr_def *i1 = pyr_iadd(&b, x, y), *i2 = pyr_iadd(&b, x, y);
  alu(i2)->no_unsigned_wrap = true;
  // A wrap flag on one side is enough to keep two otherwise identical adds apart, unlike the float
  // control bits, which are merged.
  EXPECT_FALSE(pyr_instrs_equal(add(i1), add(i2)));
  // Swizzles take part: x.x + y against the same on another component.
  pyr_def *v = vec({x, y});
  // c0 computes the same number as s0 but reads x by way of the vector. Equality looks at the
  // sources themselves and not at what they evaluate to.
  pyr_def *c0 = pyr_fadd(&b, pyr_channel(&b, v, 0), x);
  pyr_def *s0 = pyr_fadd(&b, x, x);
  EXPECT_FALSE(pyr_instrs_equal(add(c0), add(s0)));
  // Using all the values in one vector makes a rewrite visible: source 1 starts as ba and has to
  // read ab once ba has been merged.
  pyr_def *keep = vec({ab, ba, sab, sba, i1, i2, c0, s0});
  (void)keep;

  EXPECT_EQ(cse(ab), nullptr);
  EXPECT_EQ(cse(ba), add(ab));
  EXPECT_EQ(cse(i1), nullptr);
  EXPECT_EQ(cse(i2), nullptr);
  pyr_alu_instr *vec = alu(keep);
  EXPECT_EQ(vec->src[1].src.def, ab);
}

TEST_F(InstrSetTest, FpControlBitsMergeIntoTheSurvivor)
{
  pyr_def *x = val(0), *y = val(1);
  pyr_def *m1 = pyr_fmul(&b, x, y), *m2 = pyr_fmul(&b, x, y);
  // The bits differ on purpose. Hash and comparison ignore them, and the survivor takes the union,
  // so it honours what either multiply asked to preserve.
  alu(m1)->fp_math_ctrl = pyr_fp_preserve_nan;
  alu(m2)->fp_math_ctrl = pyr_fp_preserve_signed_zero;
  pyr_def *keep = pyr_fadd(&b, m1, m2);
  EXPECT_EQ(hash_instr(add(m1)), hash_instr(add(m2)));
  EXPECT_EQ(cse(m1), nullptr);
  EXPECT_EQ(cse(m2), add(m1));
  EXPECT_EQ(alu(m1)->fp_math_ctrl, pyr_fp_preserve_nan | pyr_fp_preserve_signed_zero);
  EXPECT_EQ(alu(keep)->src[1].src.def, m1);

  // Derivatives are candidates; their fp_math_ctrl index merges the same way.
  pyr_def *f = pyr_i2f32(&b, x);
  pyr_def *d1 = _pyr_build_ddx(&b, f, {.fp_math_ctrl = pyr_fp_preserve_inf});
  pyr_def *d2 = _pyr_build_ddx(&b, f, {.fp_math_ctrl = pyr_fp_no_contract});
  // Gives both derivatives a use, so the merge has something to rewrite.
  pyr_fadd(&b, d1, d2);
  EXPECT_EQ(cse(d1), nullptr);
  EXPECT_EQ(cse(d2), add(d1));
  EXPECT_EQ(pyr_intrinsic_get(pyr_instr_as_intrinsic(add(d1)), PYR_INTRINSIC_FP_MATH_CTRL),
            uint64_t(pyr_fp_preserve_inf | pyr_fp_no_contract));
}

TEST_F(InstrSetTest, NoSignedZeroIoSemantics)
{
  // The no-signed-zero bit of the semantics word is a permission and not a demand, so a merge
  // keeps it only if both loads had it. With one set and one clear, the survivor ends up clear.
  const uint64_t nsz = uint64_t(1) << 32;
  for (bool first_nsz : {false, true}) {
    for (bool second_nsz : {false, true}) {
      pyr_def *off = pyr_imm_int(&b, 0);
      pyr_def *l1 = _pyr_build_load_input(&b, 1, 32, off, {.io_semantics = 5 | (first_nsz ? nsz : 0)});
      pyr_def *l2 = _pyr_build_load_input(&b, 1, 32, off, {.io_semantics = 5 | (second_nsz ? nsz : 0)});
      // Another location, added between the two loads, to show that ignoring the one bit does not
      // make different slots match.
      pyr_def *other = _pyr_build_load_input(&b, 1, 32, off, {.io_semantics = 6});
      pyr_iadd(&b, pyr_iadd(&b, l1, l2), other);
      // A set of its own for each combination: the surviving loads of earlier rounds are still in
      // the shader and would match in a shared set.
      set local;
      pyr_instr_set_init(&local, nullptr);
      EXPECT_EQ(pyr_instr_set_add_or_rewrite(&local, add(l1), nullptr, nullptr, nullptr), nullptr);
      EXPECT_EQ(pyr_instr_set_add_or_rewrite(&local, add(other), nullptr, nullptr, nullptr), nullptr);
      EXPECT_EQ(pyr_instr_set_add_or_rewrite(&local, add(l2), nullptr, nullptr, nullptr), add(l1));
      pyr_instr_remove_v(add(l2));
      uint64_t sem = pyr_intrinsic_get(pyr_instr_as_intrinsic(add(l1)), PYR_INTRINSIC_IO_SEMANTICS);
      EXPECT_EQ((sem & nsz) != 0, first_nsz && second_nsz);
      pyr_instr_set_fini(&local);
    }
  }
}

TEST_F(InstrSetTest, ConstantsPhisAndAccept)
{
  // 1-bit constants compare their booleans, not the bytes beyond them.
  pyr_load_const_instr *t1 = pyr_load_const_instr_create(b.shader, 1, 1);
  pyr_load_const_instr *t2 = pyr_load_const_instr_create(b.shader, 1, 1);
  t1->value[0].u64 = 1;
  // Bit 0 is the same as in the first constant and the byte above it is not, so a comparison of
  // the raw 64 bits would keep them apart.
  t2->value[0].u64 = 0xff01;
  pyr_builder_instr_insert(&b, &t1->instr);
  pyr_builder_instr_insert(&b, &t2->instr);
  EXPECT_EQ(hash_instr(&t1->instr), hash_instr(&t2->instr));
  EXPECT_TRUE(pyr_instrs_equal(&t1->instr, &t2->instr));

  // Phis in different blocks never match, even with the same sources.
  pyr_def *x = val(0), *y = val(1);
  pyr_def *cond = pyr_ieq(&b, x, y);
  // The empty if exists only for the block after it, where the phi is placed. p1 sits behind the
  // first one, p2 and p3 share the block behind the second.
  pyr_if *i1 = pyr_push_if(&b, cond);
  pyr_pop_if(&b, i1);
  pyr_def *p1 = pyr_if_phi(&b, x, y);
  pyr_if *i2 = pyr_push_if(&b, cond);
  pyr_pop_if(&b, i2);
  pyr_def *p2 = pyr_if_phi(&b, x, y);
  pyr_def *p3 = pyr_if_phi(&b, x, y);
  EXPECT_FALSE(pyr_instrs_equal(add(p1), add(p2)));
  EXPECT_TRUE(pyr_instrs_equal(add(p2), add(p3)));

  // A refused match replaces the older entry and rewrites nothing.
  pyr_def *a1 = pyr_iadd(&b, p2, p3), *a2 = pyr_iadd(&b, p2, p3), *a3 = pyr_iadd(&b, p2, p3);
  pyr_def *keep = vec({p1, a1, a2, a3});
  auto refuse = [](pyr_instr *, pyr_instr *) { return false; };
  EXPECT_EQ(cse(a1), nullptr);
  // The lookup finds a1 and the callback declines. a2 then takes its place, so a3 merges with a2
  // and not with a1, and source 2 of the vector still reads a2 in between.
  EXPECT_EQ(cse(a2, refuse), nullptr);
  EXPECT_EQ(alu(keep)->src[2].src.def, a2);
  EXPECT_EQ(cse(a3), add(a2));
  // Calls, jumps and undefs are never candidates.
  pyr_def *u = pyr_undef(&b, 1, 32);
  EXPECT_EQ(pyr_instr_set_add_or_rewrite(&s, add(u), nullptr, nullptr, nullptr), nullptr);
  // A null return alone could also mean that the undef was newly added, so the search confirms
  // that it did not get in.
  EXPECT_EQ(_zuna_set_search(&s, add(u)), nullptr);
}

// The table of the CSE pass: members survive its growth, a refused match
// takes the older one's place, swizzle entries past the components read do
// not count, and a cleared table matches nothing.
TEST_F(InstrSetTest, TableGrowthRefusalAndClear)
{
  pyr_def *x = val(0);
  std::vector<pyr_def *> first, second, keep;
  // Forty sums of x with different loads. The second batch swaps the operands and takes the load
  // from the first batch, so each pair differs in operand order alone.
  for (int i = 0; i < 40; i++)
    first.push_back(pyr_iadd(&b, x, val(i + 1)));
  for (int i = 0; i < 40; i++)
    second.push_back(pyr_iadd(&b, alu(first[i])->src[1].src.def, x));
  pyr_def *c = pyr_channel(&b, vec({x, x, x, x}), 1);
  pyr_def *r1 = pyr_fadd(&b, c, x), *r2 = pyr_fadd(&b, c, x);
  // The scalar add reads swizzle entry 0. Entries 1 to 15 are overwritten with values that must
  // not influence the hash or the match.
  for (unsigned c = 1; c < 16; c++)
    alu(r2)->src[0].swizzle[c] = uint8_t(c % 4);
  pyr_def *t1 = pyr_fmul(&b, x, x), *t2 = pyr_fmul(&b, x, x), *t3 = pyr_fmul(&b, x, x);
  keep = first;
  keep.insert(keep.end(), second.begin(), second.end());
  for (pyr_def *d : {r1, r2, t1, t2, t3})
    keep.push_back(d);
  // Chains the values into one sum, so each has a use that the table has to redirect before the
  // duplicate can be removed.
  pyr_def *sum = keep[0];
  for (size_t i = 1; i < keep.size(); i++)
    sum = pyr_iadd(&b, sum, keep[i]);

  // Starting with an expected size of 0 makes the forty adds grow the table, and the second batch
  // then proves that the members can still be found after it.
  pyr_instr_table t(0);
  for (pyr_def *d : first)
    EXPECT_EQ(t.add_or_rewrite(add(d), nullptr, nullptr, nullptr), nullptr);
  for (size_t i = 0; i < second.size(); i++) {
    EXPECT_EQ(t.add_or_rewrite(add(second[i]), nullptr, nullptr, nullptr), add(first[i]));
    pyr_instr_remove_v(add(second[i]));
  }
  EXPECT_EQ(hash_instr(add(r1)), hash_instr(add(r2)));
  EXPECT_EQ(t.add_or_rewrite(add(r1), nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(t.add_or_rewrite(add(r2), nullptr, nullptr, nullptr), add(r1));
  pyr_instr_remove_v(add(r2));

  auto refuse = [](pyr_instr *, pyr_instr *) { return false; };
  EXPECT_EQ(t.add_or_rewrite(add(t1), nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(t.add_or_rewrite(add(t2), nullptr, nullptr, refuse), nullptr);
  EXPECT_EQ(t.add_or_rewrite(add(t3), nullptr, nullptr, nullptr), add(t2));
  pyr_instr_remove_v(add(t3));

  t.clear();
  EXPECT_EQ(t.add_or_rewrite(add(t2), nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(t.add_or_rewrite(add(first[3]), nullptr, nullptr, nullptr), nullptr);
  pyr_def *u = pyr_undef(&b, 1, 32);
  EXPECT_EQ(t.add_or_rewrite(add(u), nullptr, nullptr, nullptr), nullptr);
  // After the clear, t2 and one sum were added as new and the undef was turned away.
  EXPECT_EQ(t.count, 2u);
}

// The table's ALU entry and its general one share members: each finds what
// the other added, through growth, a refused match and wide swizzles, where
// only the entries an operation reads count.
TEST_F(InstrSetTest, AluEntryAgreesWithTheGeneralOne)
{
  pyr_def *x = val(0);
  std::vector<pyr_def *> first, second;
  for (int i = 0; i < 40; i++)
    first.push_back(pyr_iadd(&b, x, val(i + 1)));
  for (int i = 0; i < 40; i++)
    second.push_back(pyr_iadd(&b, alu(first[i])->src[1].src.def, x));
  // Sixteen different loads for the wide vector, so that its components differ and a changed
  // swizzle really selects another value.
  std::vector<pyr_def *> comps16(16, x), comps8(8, x);
  for (unsigned c = 0; c < 16; c++)
    comps16[c] = val(50 + int(c));
  pyr_def *v16 = pyr_vec(&b, comps16.data(), 16), *v8 = pyr_vec(&b, comps8.data(), 8);
  pyr_def *w1 = pyr_fadd(&b, v16, v16), *w2 = pyr_fadd(&b, v16, v16), *w3 = pyr_fadd(&b, v16, v16);
  // The operation is 16 wide and does read entry 15, so w3 is a different value and must stay
  // apart from w1.
  alu(w3)->src[1].swizzle[15] = 14;
  pyr_def *e1 = pyr_fmul(&b, v8, v8), *e2 = pyr_fmul(&b, v8, v8);
  // The multiply is 8 wide, so entries 8 to 15 are past what it reads, and e2 must still match e1.
  for (unsigned c = 8; c < 16; c++)
    alu(e2)->src[0].swizzle[c] = uint8_t(c - 8);
  pyr_def *t1 = pyr_fmul(&b, x, x), *t2 = pyr_fmul(&b, x, x), *t3 = pyr_fmul(&b, x, x);
  std::vector<pyr_def *> keep = first;
  // The values merged away later, w2, e2 and t3, are left out of this list. The ALU entry does not
  // redirect uses, so they can be removed only because they have none.
  for (pyr_def *d : {w1, w3, e1, t1, t2})
    keep.push_back(d);
  pyr_def *sum = keep[0];
  for (size_t i = 1; i < keep.size(); i++)
    sum = pyr_iadd(&b, sum, pyr_channel(&b, keep[i], 0));

  auto refuse = [](pyr_instr *, pyr_instr *) { return false; };
  pyr_instr_table t(0);
  // The ALU entry finds; the merge is the caller's.
  const auto alu_entry = [&](pyr_alu_instr *a, pyr_instr_set_accept_cb accept) {
    // Returns the match, or null after adding the instruction; joining the flags into the match is
    // a separate step here.
    pyr_instr *m = t.find_or_add_alu(a, accept);
    if (m)
      pyr_instr_merge_into(m, &a->instr);
    return m;
  };
  // Members go in alternately through both entries. Looking them up with i % 3 below then covers
  // all four pairings: i = 0 is general and general, 1 is ALU and ALU, 2 is general then ALU, 3 is
  // ALU then general.
  for (size_t i = 0; i < first.size(); i++) {
    EXPECT_EQ(i % 2 ? alu_entry(alu(first[i]), nullptr)
                    : t.add_or_rewrite(add(first[i]), nullptr, nullptr, nullptr),
              nullptr);
  }
  for (size_t i = 0; i < second.size(); i++) {
    EXPECT_EQ(i % 3 ? alu_entry(alu(second[i]), nullptr)
                    : t.add_or_rewrite(add(second[i]), nullptr, nullptr, nullptr),
              add(first[i]));
    pyr_instr_remove_v(add(second[i]));
  }
  EXPECT_EQ(t.add_or_rewrite(add(w1), nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(alu_entry(alu(w3), nullptr), nullptr);
  EXPECT_EQ(alu_entry(alu(w2), nullptr), add(w1));
  pyr_instr_remove_v(add(w2));
  EXPECT_EQ(alu_entry(alu(e1), nullptr), nullptr);
  EXPECT_EQ(alu_entry(alu(e2), nullptr), add(e1));
  pyr_instr_remove_v(add(e2));
  EXPECT_EQ(alu_entry(alu(t1), nullptr), nullptr);
  EXPECT_EQ(alu_entry(alu(t2), refuse), nullptr);
  EXPECT_EQ(t.add_or_rewrite(add(t3), nullptr, nullptr, nullptr), add(t2));
  pyr_instr_remove_v(add(t3));
  // Forty sums, w1, w3 and e1, and t2, which took the place of t1 when the match was refused: 40 +
  // 3 + 1 = 44.
  EXPECT_EQ(t.count, 44u);
}

// A table takes the zeroed slots of the one before it on the thread: what
// the earlier table held, before and after its growth and after a clear,
// matches nothing in the later ones, of the same size or smaller.
TEST_F(InstrSetTest, TablesMadeInTurnShareNoMembers)
{
  pyr_def *x = val(0);
  std::vector<pyr_def *> sums;
  for (int i = 0; i < 40; i++)
    sums.push_back(pyr_iadd(&b, x, val(i + 1)));
  // The sizes run from growing on demand, through one that fits all sums, to a smaller one, so
  // slots pass between tables of different capacity.
  for (uint32_t expected : {0u, 40u, 8u}) {
    {
      // The inner scope ends this table's life before the next one is made. It is cleared and
      // partly refilled first, so it goes away with 20 members still in it.
      pyr_instr_table t(expected);
      for (pyr_def *d : sums)
        EXPECT_EQ(t.add_or_rewrite(add(d), nullptr, nullptr, nullptr), nullptr);
      t.clear();
      for (int i = 0; i < 20; i++)
        EXPECT_EQ(t.add_or_rewrite(add(sums[i]), nullptr, nullptr, nullptr), nullptr);
    }
    pyr_instr_table t(expected);
    for (pyr_def *d : sums)
      EXPECT_EQ(t.add_or_rewrite(add(d), nullptr, nullptr, nullptr), nullptr);
    // All forty adds returned null and all were counted, so no slot still held a member of the
    // table before.
    EXPECT_EQ(t.count, 40u);
  }
}

// A CSE walk in dominance-tree preorder: an instruction is only replaced by
// one from a dominating block.
bool cse_block(set *s, pyr_block *block)
{
  bool progress = false;
  // The instructions this block put into the set, kept so that they can be taken out again when
  // its subtree is done.
  std::vector<pyr_instr *> added;
  pyr_foreach_instr_safe(instr, block) {
    pyr_instr *m = pyr_instr_set_add_or_rewrite(s, instr, nullptr, nullptr, nullptr);
    if (m) {
      pyr_instr_remove_v(instr);
      progress = true;
    } else if (_zuna_set_search(s, instr) && ((set_entry *)_zuna_set_search(s, instr))->key == instr) {
      // A null result means either newly added or not a candidate. Finding the instruction itself
      // as the key tells the two apart, and only the first kind needs removing later.
      added.push_back(instr);
    }
  }
  // The children run while this block's entries are still in the set, so they can merge with them.
  // Removing the entries before this loop would lose those merges; not removing them after it
  // would let a sibling match a block that does not dominate it.
  for (unsigned i = 0; i < block->num_dom_children; i++)
    progress |= cse_block(s, block->dom_children[i]);
  for (pyr_instr *instr : added)
    _zuna_set_remove_key(s, instr);
  return progress;
}

TEST_F(InstrSetTest, DominanceWalkNeverMergesSiblings)
{
  pyr_def *x = val(0), *y = val(1);
  pyr_def *before = pyr_imul(&b, x, y);
  // The same add appears in both branches and after them, and no one of these three dominates
  // another. Only the multiply ahead of the if dominates a duplicate.
  pyr_if *nif = pyr_push_if(&b, pyr_ieq(&b, x, y));
  pyr_def *in_then = pyr_iadd(&b, x, y);
  pyr_def *dup_before = pyr_imul(&b, y, x);
  pyr_def *then_val = pyr_iadd(&b, in_then, dup_before);
  pyr_push_else(&b, nif);
  pyr_def *in_else = pyr_iadd(&b, x, y);
  pyr_pop_if(&b, nif);
  pyr_def *phi = pyr_if_phi(&b, then_val, in_else);
  pyr_def *after = pyr_iadd(&b, x, y);
  vec({before, phi, after});

  // The walk follows the dominance children of each block, so they must be computed before it
  // starts.
  pyr_metadata_require(b.impl, pyr_metadata_dominance);
  set walk;
  pyr_instr_set_init(&walk, nullptr);
  EXPECT_TRUE(cse_block(&walk, pyr_start_block(b.impl)));
  pyr_instr_set_fini(&walk);
  EXPECT_PYR_VALID(b.shader);
  // The multiply in the branch merged into the dominating one; the adds of
  // the two branches and the one after them all survive.
  EXPECT_FALSE(pyr_node_is_linked(&add(dup_before)->node));
  EXPECT_TRUE(pyr_node_is_linked(&add(in_then)->node));
  EXPECT_TRUE(pyr_node_is_linked(&add(in_else)->node));
  EXPECT_TRUE(pyr_node_is_linked(&add(after)->node));
}

// Fills all 64 bits; the narrower types in the table below look at their low bits.
pyr_const_value cv(uint64_t bits)
{
  pyr_const_value v = {};
  v.u64 = bits;
  return v;
}
pyr_const_value cf(float f)
{
  pyr_const_value v = {};
  v.f32 = f;
  return v;
}

TEST_F(InstrSetTest, NegativeEqual)
{
  // The 32-bit minimum is its own negative because negation wraps, but 0x80 as int8 and 0x8000 as
  // uint16 are expected not to be. Zeros of opposite sign match, since they compare equal, and NaN
  // matches nothing, itself included. In int8, 0x7f and 0x81 are 127 and -127.
  struct row {
    pyr_const_value a, c;
    pyr_alu_type type;
    bool expect;
  } rows[] = {
      {cv(5), cv(uint32_t(-5)), pyr_type_int32, true},
      {cv(0x80000000u), cv(0x80000000u), pyr_type_int32, true},
      {cv(0x80), cv(0x80), pyr_type_int8, false},
      {cv(0x7f), cv(0x81), pyr_type_int8, true},
      {cv(0x8000), cv(0x8000), pyr_type_uint16, false},
      {cv(1), cv(~uint64_t(0)), pyr_type_int64, true},
      {cf(0.0f), cf(-0.0f), pyr_type_float32, true},
      {cf(NAN), cf(NAN), pyr_type_float32, false},
      {cf(2.5f), cf(-2.5f), pyr_type_float32, true},
      {cv(_zuna_float_to_half_slow(1.5f)), cv(_zuna_float_to_half_slow(-1.5f)), pyr_type_float16, true},
      {cv(1), cv(1), pyr_type_bool1, false},
  };
  for (const row &r : rows)
    EXPECT_EQ(pyr_const_value_negative_equal(r.a, r.c, r.type), r.expect) << int(r.type);

  pyr_def *x = val(0);
  pyr_def *f = pyr_fadd(&b, x, pyr_fneg(&b, x));
  pyr_def *g = pyr_fadd(&b, x, x);
  // Here the sources are constants and are compared by value, 5 against -5. The add below has no
  // constants and is recognised by the ineg around the same x.
  pyr_def *k = pyr_iadd(&b, pyr_imm_int(&b, 5), pyr_imm_int(&b, -5));
  pyr_def *i = pyr_iadd(&b, x, pyr_ineg(&b, x));
  EXPECT_TRUE(pyr_alu_srcs_negative_equal_typed(alu(f), alu(f), 0, 1, pyr_type_float));
  // Both sources are plain x: equal to each other, but with no negation between them.
  EXPECT_FALSE(pyr_alu_srcs_negative_equal_typed(alu(g), alu(g), 0, 1, pyr_type_float));
  EXPECT_TRUE(pyr_alu_srcs_negative_equal(alu(k), alu(k), 0, 1));
  EXPECT_TRUE(pyr_alu_srcs_negative_equal(alu(i), alu(i), 0, 1));
  // fneg is not a negation under an integer type.
  EXPECT_FALSE(pyr_alu_srcs_negative_equal_typed(alu(f), alu(f), 0, 1, pyr_type_int));
}

} // namespace

} // namespace pyr_instr_set_test
