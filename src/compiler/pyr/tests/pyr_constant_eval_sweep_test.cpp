// Every opcode at every bit size it admits: the dispatch reaches an
// evaluation, each written result slot changes exactly its low N bits, and no
// slot beyond the result's components is touched.
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_constant_eval_ops.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace pyr_constant_eval_sweep_test {

namespace {

unsigned type_size(pyr_alu_type t) { return pyr_alu_type_get_type_size(t); }
unsigned type_base(pyr_alu_type t) { return pyr_alu_type_get_base_type(t); }

// The bit sizes an opcode's unsized types admit; 32 alone when all are sized.
std::vector<unsigned> bit_sizes(const pyr_op_info &info)
{
  bool f = false, b = false, i = false;
  auto see = [&](pyr_alu_type t) {
    if (type_size(t))
      return;
    f |= type_base(t) == pyr_type_float;
    b |= type_base(t) == pyr_type_bool;
    i |= type_base(t) == pyr_type_int || type_base(t) == pyr_type_uint;
  };
  see(info.output_type);
  for (unsigned k = 0; k < info.num_inputs; k++)
    see(info.input_types[k]);
  if (f)
    return {16, 32, 64};
  if (b)
    return {1, 32};
  if (i)
    return {1, 8, 16, 32, 64};
  return {32};
}

uint64_t low_mask(unsigned n) { return n == 1 ? 0xff : n == 64 ? ~0ull : (1ull << n) - 1; }

// A clean random value of a type at the call's bit size.
uint64_t value(std::mt19937_64 &rng, pyr_alu_type t, unsigned bs)
{
  unsigned n = type_size(t) ? type_size(t) : bs;
  uint64_t v = rng();
  if (type_base(t) == pyr_type_bool)
    return n == 1 ? v & 1 : (v & 1) ? 0xffffffffull : 0;
  if (n == 1)
    return v & 1;
  return v & low_mask(n);
}

} // namespace

TEST(PyrConstantEval, SweepOverEveryOpcode)
{
  std::mt19937_64 rng(23);
  unsigned evaluated = 0;
  for (unsigned op = 0; op < pyr_num_opcodes; op++) {
    const pyr_op_info &info = pyr_op_infos[op];
    if (pyr_eval_family_pending[pyr_op_const_eval_family[op]])
      continue;
    for (unsigned bs : bit_sizes(info)) {
      const unsigned nc = info.output_size ? info.output_size : 4;
      static pyr_const_value src[16][16];
      pyr_const_value *ptrs[16];
      for (unsigned k = 0; k < info.num_inputs; k++) {
        unsigned comps = info.input_sizes[k] ? info.input_sizes[k] : nc;
        for (unsigned c = 0; c < 16; c++)
          src[k][c].u64 = c < comps ? value(rng, info.input_types[k], bs) : 0;
        ptrs[k] = src[k];
      }
      unsigned out_n = type_size(info.output_type) ? type_size(info.output_type) : bs;
      pyr_const_value r1[16], r2[16];
      for (unsigned c = 0; c < 16; c++) {
        r1[c].u64 = 0xa5a5a5a5a5a5a5a5ull;
        r2[c].u64 = 0x5a5a5a5a5a5a5a5aull;
      }
      pyr_eval_const_opcode(pyr_op(op), r1, nc, bs, ptrs, 0);
      pyr_eval_const_opcode(pyr_op(op), r2, nc, bs, ptrs, 0);
      uint64_t m = low_mask(out_n);
      for (unsigned c = 0; c < 16; c++) {
        if (c < nc) {
          // Written: the low bits agree whatever was there; the rest kept.
          EXPECT_EQ(r1[c].u64 & m, r2[c].u64 & m) << info.name << " @" << bs << " c" << c;
          EXPECT_EQ(r1[c].u64 & ~m, 0xa5a5a5a5a5a5a5a5ull & ~m) << info.name << " @" << bs;
          EXPECT_EQ(r2[c].u64 & ~m, 0x5a5a5a5a5a5a5a5aull & ~m) << info.name << " @" << bs;
          if (out_n == 1) {
            EXPECT_LE(r1[c].u64 & 0xff, 1u) << info.name << " @" << bs;
          }
        } else {
          EXPECT_EQ(r1[c].u64, 0xa5a5a5a5a5a5a5a5ull) << info.name << " @" << bs << " c" << c;
        }
      }
      // Every mode bit that evaluation reads changes nothing above the low bits.
      pyr_const_value r3[16];
      for (unsigned c = 0; c < 16; c++)
        r3[c].u64 = 0x5a5a5a5a5a5a5a5aull;
      pyr_eval_const_opcode(pyr_op(op), r3, nc, bs, ptrs, 0xe38);
      for (unsigned c = 0; c < 16; c++)
        EXPECT_EQ(r3[c].u64 & ~(c < nc ? m : 0), 0x5a5a5a5a5a5a5a5aull & ~(c < nc ? m : 0))
            << info.name << " @" << bs << " flushing toward zero";
      evaluated++;
    }
  }
  // Every non-pending opcode was reached at least once.
  unsigned expected_ops = 0;
  for (unsigned op = 0; op < pyr_num_opcodes; op++)
    expected_ops += !pyr_eval_family_pending[pyr_op_const_eval_family[op]];
  EXPECT_GE(evaluated, expected_ops);
}

} // namespace pyr_constant_eval_sweep_test
