// Small helpers shared by the constant-evaluation tests.
#pragma once

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_constant_eval.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

// Evaluates op on per-component scalar sources, each source given as one
// 64-bit pattern per component, and returns the result slots (unwritten slots
// hold zero).
struct eval_call {
  pyr_const_value src[16][16] = {};
  pyr_const_value out[16] = {};

  std::vector<uint64_t> run(pyr_op op, unsigned bit_size,
                            std::initializer_list<std::initializer_list<uint64_t>> sources,
                            unsigned mode = 0, unsigned num_components = 0)
  {
    pyr_const_value *ptrs[16];
    unsigned k = 0, nc = 0;
    for (auto &s : sources) {
      unsigned c = 0;
      for (uint64_t v : s)
        src[k][c++].u64 = v;
      nc = nc ? nc : c;
      ptrs[k] = src[k];
      k++;
    }
    if (num_components)
      nc = num_components;
    memset(out, 0, sizeof(out));
    pyr_eval_const_opcode(op, out, nc, bit_size, ptrs, mode);
    std::vector<uint64_t> r;
    unsigned n = pyr_op_infos[op].output_size ? pyr_op_infos[op].output_size : nc;
    for (unsigned i = 0; i < n; i++)
      r.push_back(out[i].u64);
    return r;
  }

  // One component, one result.
  uint64_t one(pyr_op op, unsigned bit_size, std::initializer_list<uint64_t> scalars,
               unsigned mode = 0)
  {
    pyr_const_value *ptrs[16];
    unsigned k = 0;
    for (uint64_t v : scalars) {
      src[k][0].u64 = v;
      ptrs[k] = src[k];
      k++;
    }
    out[0].u64 = 0;
    pyr_eval_const_opcode(op, out, 1, bit_size, ptrs, mode);
    return out[0].u64;
  }
};

static inline uint64_t f32_bits(float f)
{
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
static inline uint64_t f64_bits(double d)
{
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}
static inline float bits_f32(uint64_t u)
{
  uint32_t w = uint32_t(u);
  float f;
  memcpy(&f, &w, 4);
  return f;
}
static inline double bits_f64(uint64_t u)
{
  double d;
  memcpy(&d, &u, 8);
  return d;
}

// A table row: op at bit size bs on one component of each source, and the
// expected low bits of the result at the result's width.
struct eval_row {
  pyr_op op;
  unsigned bs;
  std::vector<uint64_t> srcs;
  unsigned mode;
  uint64_t want;
};

static inline uint64_t eval_result_mask(pyr_op op, unsigned bs)
{
  unsigned w = pyr_alu_type_get_type_size(pyr_op_infos[op].output_type);
  w = w ? w : bs;
  return w == 64 ? ~0ull : (1ull << (w == 1 ? 8 : w)) - 1;
}

static inline void run_rows(const std::vector<eval_row> &rows)
{
  for (const eval_row &r : rows) {
    pyr_const_value src[4][16] = {};
    pyr_const_value *ptrs[4];
    for (unsigned k = 0; k < r.srcs.size(); k++) {
      src[k][0].u64 = r.srcs[k];
      ptrs[k] = src[k];
    }
    pyr_const_value out[16] = {};
    pyr_eval_const_opcode(r.op, out, 1, r.bs, ptrs, r.mode);
    EXPECT_EQ(out[0].u64 & eval_result_mask(r.op, r.bs), r.want)
        << std::hex << pyr_op_infos[r.op].name << " @" << std::dec << r.bs << " mode 0x" << std::hex
        << r.mode << " src0 0x" << r.srcs[0];
  }
}
