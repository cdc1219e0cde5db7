/* The simulated shader processor runs programs written in back-end assembly,
 * assembled and encoded by the back end, on an A6XX, an A7XX and an A8XX. */
#include <gtest/gtest.h>

#include <ombrel/kgsl_sim.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "expect_assemble.h"
#include "zelphi/qsc/qsc_sched.h"

namespace shader_test {

namespace {

struct Chip {
  const char *name;
  uint32_t chip_id, gen;
};
const Chip chips[] = {{"A630", 0x06030000, 6}, {"A740", 0x43050a01, 7}, {"A830", 0x44050001, 8}};

constexpr uint64_t base = 0x100000000ull;

/* A dispatch over storage slots 0 (output), 1 and 2 (inputs) and one uniform
 * buffer, each 4 KiB of the range. */
struct Dispatch {
  std::vector<uint32_t> mem = std::vector<uint32_t>(5 * 1024, 0);
  uint64_t sets[8] = {};
  std::vector<uint32_t> consts = std::vector<uint32_t>(16, 0);
  std::vector<uint32_t> shared_regs = std::vector<uint32_t>(64, 0); /* shared-constant registers */
  uint32_t local = 4, groups = 1, wave = 64, shared = 4096, priv = 64;
  ombrel_kgsl_compute_result result = {};

  /* c1.x = 100, c2.xy = the address of slot 2; the uniform buffer holds
   * 6, 7, 8, 9 */
  Dispatch() {
    consts[4] = 100;
    consts[8] = (uint32_t)(base + 8192);
    consts[9] = (uint32_t)((base + 8192) >> 32);
    for (unsigned i = 0; i < 4; i++) slot(3)[i] = 6 + i;
    for (unsigned i = 0; i < shared_regs.size(); i++) shared_regs[i] = 1000 + i;
  }
  uint32_t *slot(unsigned i) { return &mem[i * 1024]; }
  bool go(const Chip &chip, const std::vector<uint64_t> &code) {
    ombrel_kgsl_range range = {base, mem.data(), mem.size() * 4};
    ombrel_kgsl_slot storage[3] = {{base, 4096}, {base + 4096, 4096}, {base + 8192, 4096}};
    ombrel_kgsl_slot uniform[1] = {{base + 12288, 4096}};
    ombrel_kgsl_compute c = {};
    c.chip_id = chip.chip_id;
    c.wave_size = wave;
    c.code = code.data();
    c.code_count = code.size();
    c.consts = consts.data();
    c.const_count = consts.size();
    c.ranges = &range;
    c.range_count = 1;
    c.storage = storage;
    c.storage_count = 3;
    c.uniform = uniform;
    c.uniform_count = 1;
    c.local_size[0] = local;
    c.local_size[1] = c.local_size[2] = 1;
    c.groups[0] = groups;
    c.groups[1] = c.groups[2] = 1;
    c.local_id_reg = 0;            /* r0.x */
    c.wgid_reg = OMBREL_KGSL_NO_REG;
    c.shared_size = shared;
    c.private_size = priv;
    memcpy(c.descriptor_sets, sets, sizeof sets);
    c.max_instructions = 1u << 20;
    c.shared_consts = shared_regs.data();
    c.shared_const_count = shared_regs.size();
    return ombrel_kgsl_run_compute(&c, &result) == 0;
  }
};

uint32_t f(float v) {
  uint32_t b;
  memcpy(&b, &v, 4);
  return b;
}

/* A storage-buffer load or store of one u32 at index coord of a slot, as a raw
 * word: the assembler does not take the disassembly's form of these yet. */
std::string ibo(bool store, unsigned value_reg, unsigned coord_reg, unsigned slot, bool bindless = false) {
  uint64_t w = 6ull << 61 | (uint64_t)(store ? 29 : 6) << 14 | 6ull << 20 | 2ull << 52 | 3ull << 49 |
               (uint64_t)slot << 41 | (uint64_t)value_reg << 32 | (uint64_t)coord_reg << 24 | (uint64_t)bindless << 8;
  char b[32];
  snprintf(b, sizeof b, "raw 0x%016llx\n", (unsigned long long)w);
  return b;
}

/* Loads a = slot 1 and b = slot 2 of the fiber's index into r1.x and r1.y,
 * runs the body, which leaves its result in r2.x, and stores r2.x to slot 0. */
std::string per_fiber(const std::string &body) {
  return ibo(false, 4, 0, 1) + ibo(false, 5, 0, 2) + "(sy)nop\n" + body + "\n(rpt5)nop\n" + ibo(true, 8, 0, 0) +
         "end\n";
}

struct Case {
  const char *name, *body;
  std::vector<uint32_t> a, b, expect;
  unsigned min_gen = 6;
};

const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      // moves and conversions
      {"mov", "mov.u32u32 r2.x, r1.x", {7, 0xffffffff, 0, 42}, {}, {7, 0xffffffff, 0, 42}},
      {"cov.f32s32", "cov.f32s32 r2.x, r1.x", {f(-2.5f), f(3.75f), f(1e10f), f(NAN)}, {},
       {(uint32_t)-2, 3, 0x7fffffff, 0}},
      {"cov.s32f32", "cov.s32f32 r2.x, r1.x", {(uint32_t)-3, 0, 16777217, 5}, {},
       {f(-3.0f), f(0.0f), f(16777216.0f), f(5.0f)}},
      {"half round trip",
       "cov.f32f16 hr8.x, r1.x\n(rpt5)nop\nadd.f hr8.y, hr8.x, hr8.x\n(rpt5)nop\ncov.f16f32 r2.x, hr8.y",
       {f(1.5f), f(-0.25f), f(1000.0f), f(65504.0f)}, {}, {f(3.0f), f(-0.5f), f(2000.0f), f(INFINITY)}},
      {"immediate and constant", "mov.u32u32 r2.y, 40\n(rpt5)nop\nadd.u r2.x, r2.y, c1.x", {0, 0, 0, 0}, {},
       {140, 140, 140, 140}},
      // integer ALU
      {"add.u", "add.u r2.x, r1.x, r1.y", {1, 0xffffffff, 5, 0}, {2, 2, 7, 0}, {3, 1, 12, 0}},
      {"sub.s", "sub.s r2.x, r1.x, r1.y", {1, 5, 0, 100}, {2, 2, 7, 1}, {(uint32_t)-1, 3, (uint32_t)-7, 99}},
      {"min.s", "min.s r2.x, r1.x, r1.y", {(uint32_t)-1, 5, 3, 9}, {2, 2, 3, 1}, {(uint32_t)-1, 2, 3, 1}},
      {"max.u", "max.u r2.x, r1.x, r1.y", {0xffffffff, 5, 3, 9}, {2, 2, 3, 1}, {0xffffffff, 5, 3, 9}},
      {"and/or/xor",
       "and.b r2.y, r1.x, r1.y\nor.b r2.z, r1.x, r1.y\n(rpt2)nop\nxor.b r2.x, r2.y, r2.z",
       {0xf0f0, 0xff, 0, 0x1234}, {0x0ff0, 0xf, 0, 0x1234}, {0xff00, 0xf0, 0, 0}},
      {"shifts", "shl.b r2.y, r1.x, r1.y\n(rpt2)nop\nashr.b r2.x, r2.y, 1", {1, 0x40000000, 3, 0x80}, {4, 1, 0, 24},
       {8, 0xc0000000, 1, 0xc0000000}},
      {"shr.b", "shr.b r2.x, r1.x, r1.y", {0x80000000, 0xff, 1, 0x1000}, {31, 4, 1, 12}, {1, 0xf, 0, 1}},
      {"cbits/clz/bfrev",
       "cbits.b r2.y, r1.x\nclz.b r2.z, r1.x\nbfrev.b r2.w, r1.x\n(rpt2)nop\nadd.u r2.y, r2.y, r2.z\n(rpt2)nop\n"
       "add.u r2.x, r2.y, r2.w",
       {0, 1, 0x80000000, 0xff}, {}, {0xffffffffu, 1 + 31 + 0x80000000u, 1 + 0 + 1, 8 + 24 + 0xff000000u}},
      {"sub.u (sat)", "sub.u (sat)r2.x, r1.x, r1.y", {5, 3, 0, 0xffffffff}, {3, 5, 4, 0}, {2, 0, 0, 0xffffffff}},
      {"add.u (sat)", "add.u (sat)r2.x, r1.x, r1.y", {5, 0xfffffff0, 0x80000000, 0}, {3, 0x20, 0x80000000, 0},
       {8, 0xffffffff, 0xffffffff, 0}},
      {"add.s (sat)", "add.s (sat)r2.x, r1.x, r1.y", {0x7ffffff0, 0x80000000, 5, (uint32_t)-3},
       {0x20, (uint32_t)-1, (uint32_t)-7, 1}, {0x7fffffff, 0x80000000, (uint32_t)-2, (uint32_t)-2}},
      {"sub.s (sat)", "sub.s (sat)r2.x, r1.x, r1.y", {0x80000010, 0x7fffffff, 5, 0}, {0x20, (uint32_t)-1, 7, 0x80000000},
       {0x80000000, 0x7fffffff, (uint32_t)-2, 0x7fffffff}},
      {"mul.u24 and mull.u", "mul.u24 r2.y, r1.x, r1.y\nmull.u r2.z, r1.x, r1.y\n(rpt2)nop\nadd.u r2.x, r2.y, r2.z",
       {3, 0x1000000, 0x10001, 1000}, {5, 7, 0x10001, 1000}, {30, 0, 0x20002, 2000000}},
      {"cmps.s and sel",
       "cmps.s.lt r2.y, r1.x, r1.y\n(rpt2)nop\nsel.b32 r2.x, r1.x, r2.y, r1.y",
       {(uint32_t)-1, 5, 3, 9}, {2, 2, 3, 10}, {(uint32_t)-1, 2, 3, 9}},
      {"mad.u24 and madsh.m16",
       "mad.u24 r2.y, r1.x, r1.y, r1.y\nmadsh.m16 r2.z, r1.x, r1.y, r1.x\n(rpt2)nop\nadd.u r2.x, r2.y, r2.z",
       {2, 0x30000, 1, 0}, {3, 2, 0, 9}, {11, 0xf0002, 1, 9}},
      // float ALU
      {"add.f/mul.f", "add.f r2.y, r1.x, r1.y\n(rpt2)nop\nmul.f r2.x, r2.y, r1.y", {f(1), f(-2), f(0.5f), f(3)},
       {f(2), f(2), f(0.25f), f(-1)}, {f(6), f(0), f(0.1875f), f(-2)}},
      {"(neg) and (abs) modifiers", "add.f r2.x, (neg)r1.x, (abs)r1.y", {f(1), f(-2), f(0.5f), f(3)},
       {f(-2), f(2), f(0.25f), f(-1)}, {f(1), f(4), f(-0.25f), f(-2)}},
      // the negate bit is a float negate of the values sel.f selects (and of
      // sel.b's where the chip has it) and a bitwise not of a bitwise
      // instruction's source
      {"sel.f32 float negate", "sel.f32 r2.x, (neg)r1.x, r1.y, (neg)r1.y", {f(1), f(2), f(3), f(4)},
       {f(0), f(-1), f(0), f(0.5f)}, {0x80000000, f(-2), 0x80000000, f(-4)}},
      {"sel.b32 float negate", "sel.b32 r2.x, (neg)r1.x, r0.x, (neg)r1.y", {f(1), f(-2), 0, f(NAN)}, {f(5)},
       {f(-5), f(2), 0x80000000, f(NAN) ^ 0x80000000}, 7},
      {"and.b bitwise not", "and.b r2.x, (neg)r1.x, r1.y", {0xf0f0, 0, 0xffffffff, 0x1234}, {0xffff, 0xff, 0xf, 0},
       {0x0f0f, 0xff, 0, 0}},
      {"shr.b bitwise not", "shr.b r2.x, (neg)r1.x, 28", {0, 0xffffffff, 0x10000000, 0x7fffffff}, {},
       {0xf, 0, 0xe, 8}},
      {"mov (sat)", "mov.f32f32 (sat)r2.x, r1.x", {f(-1), f(0.25f), f(7), f(NAN)}, {}, {0, f(0.25f), f(1), 0}},
      {"min.f/max.f and (sat)", "min.f r2.y, r1.x, r1.y\n(rpt2)nop\nadd.f (sat)r2.x, r2.y, r2.y",
       {f(1), f(-2), f(0.25f), f(3)}, {f(2), f(2), f(0.3f), f(-1)}, {f(1), f(0), f(0.5f), f(0)}},
      {"floor/ceil/trunc/rndne",
       "floor.f r2.y, r1.x\nceil.f r2.z, r1.x\ntrunc.f r2.w, r1.x\n(rpt2)nop\nadd.f r2.y, r2.y, r2.z\n"
       "rndne.f r2.z, r1.x\n(rpt2)nop\nadd.f r2.y, r2.y, r2.w\n(rpt2)nop\nadd.f r2.x, r2.y, r2.z",
       {f(1.5f), f(-1.5f), f(2.5f), f(3)}, {}, {f(1 + 2 + 1 + 2), f(-2 - 1 - 1 - 2), f(2 + 3 + 2 + 2), f(12)}},
      {"cmps.f", "cmps.f.ge r2.x, r1.x, r1.y", {f(1), f(-2), f(0.5f), f(NAN)}, {f(1), f(2), f(0.25f), f(0)},
       {1, 0, 1, 0}},
      {"mad.f32", "mad.f32 r2.x, r1.x, r1.y, r1.y", {f(2), f(-1), f(0.5f), f(3)}, {f(3), f(4), f(4), f(0)},
       {f(9), f(0), f(6), f(0)}},
      {"float table", "mul.f r2.x, r1.x, (0.5)", {f(2), f(-1), f(0.5f), f(3)}, {}, {f(1), f(-0.5f), f(0.25f), f(1.5f)}},
      {"add.f.mul2", "add.f.mul2.lt r2.x, r1.x, r1.y", {f(2), f(-1), f(0.5f), f(3)}, {f(1), f(1), f(1), f(1)},
       {f(6), f(0), f(3), f(8)}, 7},
      // special functions
      {"rcp/sqrt", "rcp r2.y, r1.x\nsqrt r2.z, r1.y\n(ss)add.f r2.x, r2.y, r2.z", {f(2), f(-4), f(0.5f), f(1)},
       {f(4), f(9), f(0), f(16)}, {f(2.5f), f(2.75f), f(2), f(5)}},
      {"exp2/log2", "exp2 r2.y, r1.x\nlog2 r2.z, r1.y\n(ss)add.f r2.x, r2.y, r2.z", {f(3), f(-1), f(0), f(10)},
       {f(8), f(0.25f), f(1), f(1024)}, {f(11), f(-1.5f), f(1), f(1034)}},
      {"swz", "swz.u32u32 r2.x, r2.y, r1.y, r1.x", {1, 2, 3, 4}, {5, 6, 7, 8}, {5, 6, 7, 8}},
      {"repeat with (r)", "(rpt1)add.u r2.y, (r)r1.x, 1\n(rpt5)nop\nadd.u r2.x, r2.y, r2.z", {1, 2, 3, 4},
       {5, 6, 7, 8}, {8, 10, 12, 14}},
      {"relative register",
       "mov.u32u32 r3.x, 11\nmov.u32u32 r3.y, 22\nmov.u32u32 r3.z, 33\nmov.u32u32 r3.w, 44\nmova a0.x, hr0.x\n"
       "(rpt5)nop\nmov.u32u32 r2.x, r<a0.x + 12>",
       {}, {}, {11, 22, 33, 44}},
      {"shared register", "mov.u32u32 r48.x, 5\n(ss)add.u r2.x, r48.x, r0.x", {}, {}, {5, 6, 7, 8}},
      // every fiber converts the one register: each reads it before any writes
      {"shared register converted in place",
       "mov.u32u32 r48.x, 0x40400000\n(ss)cov.f32u32 r48.x, r48.x\n(ss)add.u r2.x, r48.x, r0.x", {}, {}, {3, 4, 5, 6}},
      // a directed mode rounds to the destination's precision: 2^24 + 1 and
      // 2^24 + 3 up to the next float; 0.1 down to the half below it, -0.1 to
      // the half below (larger in magnitude), overflow to the largest half or -inf
      {"cov to float rounding up", "cov.u32f32 (pos_infinity)r2.x, r1.x", {16777217, 16777219, 5, 0xffffffff}, {},
       {f(16777218.0f), f(16777220.0f), f(5), f(4294967296.0f)}},
      {"cov to half rounding down", "cov.f32f16 (neg_infinity)hr6.x, r1.x\n(rpt5)nop\ncov.f16f32 r2.x, hr6.x",
       {f(0.1f), f(-0.1f), f(1e6f), f(-1e6f)}, {},
       {f(0.0999755859375f), f(-0.10003662109375f), f(65504), f(-INFINITY)}},
      // memory: private, shared and atomics
      {"private memory",
       "mov.u32u32 r3.x, 4\n(rpt5)nop\nstp.u32 p[r3.x], r1.x, 1\nldp.u32 r2.y, p[r3.x+0], 1\n(sy)add.u r2.x, r2.y, 1",
       {1, 2, 3, 4}, {}, {2, 3, 4, 5}},
      {"shared-memory atomics",
       "mov.u32u32 r3.x, 8\n(rpt5)nop\natomic.add.untyped.1d.u32.1.l r2.y, l[r3.x], r1.x\n"
       "ldl.u32 r2.x, l[r3.x+0], 1\n(ss)nop",
       {1, 2, 3, 4}, {}, {10, 10, 10, 10}},
      // a negative base plus a positive offset wraps at 32 bits to fiber * 4 + 16
      {"shared memory offsets wrap",
       "mov.u32u32 r3.y, 0xfffffff0\nshl.b r3.x, r0.x, 2\n(rpt5)nop\nadd.u r3.x, r3.x, r3.y\n(rpt5)nop\n"
       "stl.u32 l[r3.x+32], r1.x, 1\nldl.u32 r2.y, l[r3.x+32], 1\n(ss)nop\nmov.u32u32 r4.x, 16\n(rpt5)nop\n"
       "ldl.u32 r2.z, l[r4.x+0], 1\n(ss)add.u r2.x, r2.y, r2.z",
       {1, 2, 3, 4}, {}, {2, 3, 4, 5}},
      {"global atomics",
       "mov.u32u32 r1.z, c2.x\nmov.u32u32 r1.w, c2.y\n(rpt5)nop\natomic.g.add.untyped.1d.u32.1.g r2.y, r1.z, r1.x\n"
       "(sy)ldg.u32 r2.x, g[r1.z+0], 1\n(sy)nop",
       {1, 2, 3, 4}, {}, {20, 20, 20, 20}},
      // memory: global loads and stores through a64 addresses in constants
      {"ldg/stg",
       "shl.b r3.x, r0.x, 2\n(rpt5)nop\nadd.u r4.x, c2.x, r3.x\nmov.u32u32 r4.y, c2.y\n(rpt5)nop\n"
       "ldg.u32 r2.y, g[r4.x+0], 1\n(sy)add.u r2.x, r2.y, 1",
       {}, {}, {11, 21, 31, 41}},
      {"ldg.a", "shl.b r3.x, r0.x, 2\nmov.u32u32 r4.x, c2.x\nmov.u32u32 r4.y, c2.y\n(rpt5)nop\nldg.a.u32 r2.y, g[r4.x+r3.x+4], 1\n"
       "(sy)mov.u32u32 r2.x, r2.y", {}, {}, {20, 30, 40, 0}, 7},
      {"uniform buffer", "ldc.offset1.1.imm r2.y, 0, 0\n(sy)add.u r2.x, r2.y, r0.x", {}, {}, {7, 8, 9, 10}},
      // cross-fiber operations
      {"movmsk", "movmsk.w32 r2.x", {}, {}, {0xf, 0xf, 0xf, 0xf}},
      {"shfl.xor", "shfl.xor.u32 r2.y, r1.x, 1\n(ss)mov.u32u32 r2.x, r2.y", {10, 11, 12, 13}, {}, {11, 10, 13, 12}},
      {"movs", "movs.u32u32 r2.x, r1.x, 2", {10, 11, 12, 13}, {}, {12, 12, 12, 12}},
      // the upper half of each cluster takes the value of the lower half's
      // last active fiber, inactive fibers too; the lower half keeps the
      // destination (the scan's default)
      {"brcst.active",
       "mov.u32u32 r2.y, 0\ncmps.u.ne p0.x, r0.x, 1\n(rpt5)nop\nbr !p0.x, #skip\nbrcst.active.w2 (u32)(x)r2.y, r1.x\n"
       "skip:\n(jp)(sy)mov.u32u32 r2.x, r2.y",
       {10, 11, 12, 13}, {}, {0, 10, 0, 12}},
      {"brcst.active of clusters of four",
       "mov.u32u32 r2.y, 0\ncmps.u.ne p0.x, r0.x, 3\n(rpt5)nop\nbr !p0.x, #skip\nbrcst.active.w4 (u32)(x)r2.y, r1.x\n"
       "skip:\n(jp)(sy)mov.u32u32 r2.x, r2.y",
       {10, 11, 12, 13}, {}, {0, 0, 11, 11}},
      {"quad_shuffle.horiz", "quad_shuffle.horiz (u32)(x)r2.y, r1.x\n(sy)mov.u32u32 r2.x, r2.y", {10, 11, 12, 13}, {},
       {11, 10, 13, 12}},
      {"getfiberid", "getfiberid.u32 r2.y\n(ss)add.u r2.x, r2.y, r0.x", {}, {}, {0, 2, 4, 6}},
      // divergence: an if/else on the fiber index, then a loop of index + 1 rounds
      {"if/else reconverges",
       "cmps.u.lt p0.x, r0.x, 2\n(rpt5)nop\nbr !p0.x, #else\nmov.u32u32 r2.x, 100\n(rpt5)nop\njump #join\n"
       "else:\n(jp)mov.u32u32 r2.x, 200\n(rpt5)nop\njoin:\n(jp)add.u r2.x, r2.x, r0.x",
       {}, {}, {100, 101, 202, 203}},
      {"loops reconverge",
       "mov.u32u32 r2.x, 0\nmov.u32u32 r2.y, 0\nloop:\n(jp)(rpt5)nop\nadd.u r2.x, r2.x, 10\nadd.u r2.y, r2.y, 1\n"
       "(rpt5)nop\ncmps.u.le p0.x, r2.y, r0.x\n(rpt5)nop\nbr p0.x, #loop\nadd.u r2.x, r2.x, 1",
       {}, {}, {11, 21, 31, 41}},
      {"predication", "cmps.u.lt p0.x, r0.x, 2\n(rpt5)nop\nmov.u32u32 r2.x, 5\npredt\nmov.u32u32 r2.x, 9\nprede",
       {}, {}, {9, 9, 5, 5}},
      {"kill", "cmps.u.eq p0.x, r0.x, 1\n(rpt5)nop\nkill p0.x\nmov.u32u32 r2.x, 3", {}, {}, {3, 0, 3, 3}},
      {"preamble runs once and stores constants",
       "shps #main\ngetone #main\nmov.u32u32 r2.z, 77\n(rpt5)nop\nstc.u32 c[20], r2.z, 1\n(ss)(sy)shpe\nmain:\n"
       "(jp)(ss)add.u r2.x, c5.x, r0.x",
       {}, {}, {77, 78, 79, 80}},
      {"getlast keeps the last fiber of the cluster",
       "mov.u32u32 r2.x, 0\ngetlast.w8 #skip\nmov.u32u32 r2.x, 1\nskip:\n(jp)nop", {}, {}, {0, 0, 0, 1}},
      {"ldc.k into the constant file at a1.x",
       "mova1 a1.x, 16\n(rpt5)nop\nldc.1.k.imm c[a1.x], 0, 0\n(sy)add.u r2.x, c4.y, r0.x", {}, {}, {7, 8, 9, 10}},
      /* shared constants 3 and 4 (1003, 1004) into c65.x and c65.y: the
       * destination needs the high part of its split field */
      {"stsc copies shared constants into the constant file",
       "shps #main\ngetone #main\nstsc.u32 c[260], 3, 2\n(ss)(sy)shpe\nmain:\n"
       "(jp)(ss)add.u r2.y, c65.x, r0.x\n(rpt5)nop\nadd.u r2.x, r2.y, c65.y",
       {}, {}, {2007, 2008, 2009, 2010}, 7},
      {"getone elects one fiber",
       "mov.u32u32 r2.x, 0\ngetone #skip\nmov.u32u32 r2.x, 1\nskip:\n(jp)nop", {}, {}, {1, 0, 0, 0}},
  };
  return c;
}

class ShaderCategories : public ::testing::TestWithParam<Chip> {};

TEST_P(ShaderCategories, KnownResults) {
  const Chip &chip = GetParam();
  for (const Case &c : cases()) {
    if (chip.gen < c.min_gen) continue;
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> code = assemble(chip.gen, per_fiber(c.body));
    Dispatch r;
    for (size_t i = 0; i < c.a.size(); i++) r.slot(1)[i] = c.a[i];
    for (size_t i = 0; i < c.b.size(); i++) r.slot(2)[i] = c.b[i];
    if (c.b.empty())
      for (unsigned i = 0; i < 4; i++) r.slot(2)[i] = 10 * (i + 1);
    ASSERT_TRUE(r.go(chip, code)) << r.result.fault;
    for (size_t i = 0; i < c.expect.size(); i++)
      EXPECT_EQ(r.slot(0)[i], c.expect[i]) << "fiber " << i;
  }
}

/* getlast decides only the cluster of the first active fiber: with fibers 0
 * to 2 and 13 away, fibers 3 to 6 branch and fiber 7 and those of the later
 * clusters fall through, as the scan macros' loop over clusters expects. */
TEST_P(ShaderCategories, GetlastDecidesTheFirstActiveCluster) {
  const Chip &chip = GetParam();
  std::vector<uint64_t> code =
      assemble(chip.gen, per_fiber("mov.u32u32 r2.x, 2\ncmps.u.ge p0.x, r0.x, 3\n(rpt5)nop\ncmps.u.ne p0.y, r0.x, 13\n"
                                   "(rpt5)nop\nbraa p0.x, p0.y, #work\njump #skip\nwork:\n(jp)mov.u32u32 r2.x, 0\n"
                                   "getlast.w8 #skip\nmov.u32u32 r2.x, 1\nskip:\n(jp)nop"));
  Dispatch r;
  r.local = 24;
  ASSERT_TRUE(r.go(chip, code)) << r.result.fault;
  for (unsigned l = 0; l < 24; l++)
    EXPECT_EQ(r.slot(0)[l], l < 3 || l == 13 ? 2u : l < 7 ? 0u : 1u) << "fiber " << l;
}

/* Hazards: a missing (sy) after a load and too few cycles between dependent
 * ALU instructions fault naming the instruction; the legal forms run. */
TEST_P(ShaderCategories, HazardsFault) {
  const Chip &chip = GetParam();
  const std::string address = "mov.u32u32 r1.z, c2.x\nmov.u32u32 r1.w, c2.y\n(rpt5)nop\n";
  struct {
    const char *body, *named;
    unsigned legal_on = 0; /* entries without a name: bit n set, legal on generation n */
  } bad[] = {
      {"ldg.u32 r2.y, g[r1.z+0], 1\nadd.u r2.x, r2.y, 1", "add.u r2.x, r2.y, 1"},
      {"add.u r2.y, r1.x, 1\nadd.u r2.x, r2.y, 1", "add.u r2.x, r2.y, 1"},
      {"add.u r1.z, r1.x, 1\nnop\nldg.u32 r2.x, g[r1.z+0], 1", "ldg.u32 r2.x, g[r1.z], 1"},
      {"rcp r2.y, r1.x\nmov.u32u32 r2.x, r2.y", "mov.u32u32 r2.x, r2.y"},
      /* write after read: stg reads its sources after issue */
      {"mov.u32u32 r3.x, 5\n(rpt5)nop\nstg.u32 g[r1.z+0], r3.x, 1\nmov.u32u32 r3.x, 0\nmov.u32u32 r2.x, 0",
       "mov.u32u32 r3.x, 0"},
      /* mad reads its third source later than the others */
      {"add.f r2.y, r1.x, r1.y\nnop\nmad.f32 r2.x, r2.y, r1.y, r1.x", "mad.f32 r2.x, r2.y, r1.y, r1.x"},
      /* constants loaded by ldc.k */
      {"mova1 a1.x, 16\n(rpt5)nop\nldc.1.k.imm c[a1.x], 0, 0\nadd.u r2.x, c4.y, r0.x", "add.u r2.x, c4.y, r0.x"},
      /* after a barrier both flags */
      {"bar\nmov.u32u32 r2.x, 0", "mov.u32u32 r2.x, 0"},
      /* write after write: the load lands later */
      {"ldg.u32 r2.y, g[r1.z+0], 1\nmov.u32u32 r2.y, 0\nmov.u32u32 r2.x, 0", "mov.u32u32 r2.y, 0"},
      /* 2 cycles after a half ALU result: enough on the A7XX (2), too few on
       * the others (3) */
      {"cov.f32f16 hr4.x, r1.x\n(rpt1)nop\nadd.f hr4.y, hr4.x, hr4.x\n(rpt5)nop\nmov.u32u32 r2.x, 0", nullptr, 1u << 7},
      /* scalar ALU results of one precision need no (ss) for scalar readers
       * (A7XX on); the A6XX's vector ALU needs it for shared registers */
      {"mov.u32u32 r48.x, 5\nadd.u r48.y, r48.x, 1\n(ss)add.u r2.x, r48.y, 0", nullptr, 1u << 7 | 1u << 8},
  };
  for (auto &b : bad) {
    SCOPED_TRACE(b.body);
    Dispatch r;
    bool ok = r.go(chip, assemble(chip.gen, per_fiber(address + b.body)));
    if (!b.named) {
      EXPECT_EQ(ok, (bool)((b.legal_on >> chip.gen) & 1)) << r.result.fault;
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_NE(std::string(r.result.fault).find(b.named), std::string::npos) << r.result.fault;
    EXPECT_NE(std::string(r.result.fault).find("shader fault at 0x"), std::string::npos) << r.result.fault;
  }
  const char *good[] = {
      "ldg.u32 r2.y, g[r1.z+0], 1\n(sy)add.u r2.x, r2.y, 1",
      "add.u r2.y, r1.x, 1\n(rpt2)nop\nadd.u r2.x, r2.y, 1",
      "(nop3)add.u r2.y, r1.x, 1\nadd.u r2.x, r2.y, 1",
      "rcp r2.y, r1.x\n(ss)mov.u32u32 r2.x, r2.y",
      "add.f r2.y, r1.x, r1.y\nnop\nmad.f32 r2.x, r1.x, r1.y, r2.y",
      "mov.u32u32 r3.x, 5\n(rpt5)nop\nstg.u32 g[r1.z+0], r3.x, 1\n(ss)mov.u32u32 r3.x, 0\nmov.u32u32 r2.x, 0",
      "ldg.u32 r2.y, g[r1.z+0], 1\n(sy)mov.u32u32 r2.y, 0\nmov.u32u32 r2.x, 0",
      /* descriptor prefetches (samples into r63.x) read no coordinate and
       * leave no result to wait for */
      "mov.u32u32 r48.x, 5\nsam.base0 (f32)(xyzw)r63.x, r48.x, s#0, t#0\n"
      "sam.base0 (f32)(xyzw)r63.x, r48.x, s#0, t#0\nmov.u32u32 r2.x, 0",
  };
  for (const char *g : good) {
    Dispatch r;
    EXPECT_TRUE(r.go(chip, assemble(chip.gen, per_fiber(address + g)))) << g << ": " << r.result.fault;
  }
}

/* Hazards are per fiber: what one side of a divergent branch (or of
 * predt/predf) leaves in flight holds back only its own fibers, so the other
 * side runs at once after it; a side's own hazards and the join's still
 * fault. */
TEST_P(ShaderCategories, HazardsArePerFiber) {
  const Chip &chip = GetParam();
  const std::string spill = "mov.u32u32 r3.x, 4\n(rpt5)nop\nstp.u32 p[r3.x], r1.x, 1\n"
                            "cmps.u.lt p0.x, r0.x, 2\n(rpt5)nop\n";
  const struct {
    std::string body;
    const char *named; /* null: runs and stores expect */
    std::vector<uint32_t> expect;
  } cases[] = {
      /* both sides reload into the same register */
      {spill + "br !p0.x, #else\nldp.u32 r2.x, p[r3.x+0], 1\njump #join\nelse:\n(jp)ldp.u32 r2.x, p[r3.x+0], 1\n"
               "join:\n(jp)(sy)add.u r2.x, r2.x, r0.x",
       nullptr, {10, 12, 14, 16}},
      {spill + "br !p0.x, #else\nldp.u32 r2.x, p[r3.x+0], 1\njump #join\nelse:\n(jp)ldp.u32 r2.x, p[r3.x+0], 1\n"
               "add.u r2.x, r2.x, 1\njoin:\n(jp)(sy)nop",
       "add.u r2.x, r2.x, 1"},
      /* the else side reads at once a register whose then-side result is in flight */
      {spill + "br !p0.x, #else\nadd.u r2.x, r1.x, 1\njump #join\nelse:\n(jp)add.u r2.x, r2.x, 5\n"
               "join:\n(jp)(rpt5)nop\nadd.u r2.x, r2.x, r0.x",
       nullptr, {11, 13, 7, 8}},
      /* where the sides meet the then side's result is still in flight */
      {spill + "br !p0.x, #join\nadd.u r2.x, r1.x, 1\njoin:\n(jp)add.u r2.x, r2.x, r0.x", "add.u r2.x, r2.x, r0.x"},
      /* predt and predf sides */
      {spill + "predt\nldp.u32 r2.x, p[r3.x+0], 1\npredf\nldp.u32 r2.x, p[r3.x+0], 1\nprede\n"
               "(sy)add.u r2.x, r2.x, r0.x",
       nullptr, {10, 12, 14, 16}},
      {spill + "predt\nadd.u r2.x, r1.x, 1\npredf\nadd.u r2.x, r2.x, 5\nprede\n(rpt5)nop\nadd.u r2.x, r2.x, r0.x",
       nullptr, {11, 13, 7, 8}},
      {spill + "predt\nnop\npredf\nldp.u32 r2.x, p[r3.x+0], 1\nadd.u r2.y, r2.x, 1\nprede\n(sy)nop",
       "add.u r2.y, r2.x, 1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    Dispatch r;
    for (unsigned i = 0; i < 4; i++) r.slot(1)[i] = 10 + i;
    bool ok = r.go(chip, assemble(chip.gen, per_fiber(c.body)));
    if (c.named) {
      ASSERT_FALSE(ok);
      EXPECT_NE(std::string(r.result.fault).find(c.named), std::string::npos) << r.result.fault;
      continue;
    }
    ASSERT_TRUE(ok) << r.result.fault;
    for (size_t i = 0; i < c.expect.size(); i++) EXPECT_EQ(r.slot(0)[i], c.expect[i]) << "fiber " << i;
  }
}

/* Scalar ALU results need no (ss) for a scalar reader of their precision
 * on the generation-6 chips that have the scalar ALU, and do on the others. */
TEST(ShaderScalarAlu, ByChip) {
  const char *body = "mov.u32u32 r48.x, 5\nadd.u r48.y, r48.x, 1\n(ss)add.u r2.x, r48.y, 0";
  const struct {
    Chip chip;
    bool legal;
  } cases[] = {{{"A630", 0x06030000, 6}, false}, {{"A650", 0x06050000, 6}, true}, {{"A660", 0x06060000, 6}, true},
               {{"A690", 0x06090000, 6}, true}, {{"A740", 0x43050a01, 7}, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chip.name);
    Dispatch r;
    EXPECT_EQ(r.go(c.chip, assemble(c.chip.gen, per_fiber(body))), c.legal) << r.result.fault;
  }
}

/* A modifier an instruction's word carries that has no meaning for the
 * instruction faults naming it; sel.b32's float negate needs a chip that
 * has it. */
TEST_P(ShaderCategories, MeaninglessModifiersFault) {
  const Chip &chip = GetParam();
  const struct {
    const char *body, *why;
  } bad[] = {
      {"add.u r2.x, (neg)r1.x, r1.y", "(neg) on source 1 of add.u"},
      {"min.s r2.x, r1.x, (abs)r1.y", "(abs) on source 2 of min.s"},
      {"and.b r2.x, (abs)r1.x, r1.y", "(abs) on source 1 of and.b"},
      {"mul.u24 (sat)r2.x, r1.x, r1.y", "(sat) of mul.u24"},
      {"cmps.f.lt (sat)r2.x, r1.x, r1.y", "(sat) of cmps.f"},
      {"mad.u24 r2.x, (neg)r1.x, r1.y, r1.x", "(neg) on source 1 of mad.u24"},
      {"sel.b32 (sat)r2.x, r1.x, r0.x, r1.y", "(sat) of sel.b32"},
      {"mov.u32u32 (sat)r2.x, r1.x", "(sat) of mov"},
      {chip.gen >= 7 ? "sel.b32 r2.x, r1.x, (neg)r0.x, r1.y" : "sel.b32 r2.x, (neg)r1.x, r0.x, r1.y",
       chip.gen >= 7 ? "(neg) on source 2 of sel.b32" : "(neg) on sel.b32 needs a chip"},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(b.body);
    Dispatch r;
    ASSERT_FALSE(r.go(chip, assemble(chip.gen, per_fiber(b.body))));
    EXPECT_NE(std::string(r.result.fault).find(b.why), std::string::npos) << r.result.fault;
  }
}

TEST(ShaderSelFneg, ByChip) {
  const char *body = "sel.b32 r2.x, (neg)r1.x, r0.x, r1.y";
  const struct {
    Chip chip;
    bool legal;
  } cases[] = {{{"A630", 0x06030000, 6}, false}, {{"A650", 0x06050000, 6}, false}, {{"A660", 0x06060000, 6}, true},
               {{"A690", 0x06090000, 6}, true}, {{"A740", 0x43050a01, 7}, true}, {{"A830", 0x44050001, 8}, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chip.name);
    Dispatch r;
    r.slot(1)[1] = f(3);
    EXPECT_EQ(r.go(c.chip, assemble(c.chip.gen, per_fiber(body))), c.legal) << r.result.fault;
    if (c.legal) {
      EXPECT_EQ(r.slot(0)[1], f(-3));
    }
  }
}

/* Each body, run per fiber after prepare, faults with a message holding why. */
struct Bad {
  const char *body, *why;
};
void expect_faults(const Chip &chip, std::initializer_list<Bad> bad,
                   const std::function<void(Dispatch &)> &prepare = [](Dispatch &) {}) {
  for (const Bad &b : bad) {
    Dispatch r;
    prepare(r);
    EXPECT_FALSE(r.go(chip, assemble(chip.gen, per_fiber(b.body)))) << b.body;
    EXPECT_NE(std::string(r.result.fault).find(b.why), std::string::npos) << r.result.fault;
  }
}

/* stsc: a constant it wrote needs (ss) before it is read, and a copy past
 * the shared-constant registers or the constant file faults. */
TEST_P(ShaderCategories, StscFaults) {
  const Chip &chip = GetParam();
  if (chip.gen < 7) GTEST_SKIP() << "no stsc before the A7XX";
  expect_faults(chip, {
      {"stsc.u32 c[8], 0, 1\nadd.u r2.x, c2.x, r0.x",
       "add.u r2.x, c2.x, r0.x\": reads a constant written by stc or stsc"},
      {"stsc.u32 c[8], 60, 8\n(ss)nop", "past the 64 shared-constant dwords"},
      {"stsc.u32 c[2044], 0, 8\n(ss)nop", "past the constant file"},
  });
  Dispatch r;
  ASSERT_TRUE(r.go(chip, assemble(chip.gen, per_fiber("stsc.u32 c[8], 60, 4\n(ss)add.u r2.x, c2.w, r0.x"))))
      << r.result.fault;
  for (unsigned i = 0; i < 4; i++) EXPECT_EQ(r.slot(0)[i], 1063 + i);
}

/* Two waves of one workgroup exchange values through shared memory: with the
 * barrier every fiber reads its partner's store, without it the later wave
 * reads before the earlier one stored. */
TEST_P(ShaderCategories, BarrierOrdersSharedMemoryAcrossWaves) {
  const Chip &chip = GetParam();
  auto program = [&](bool barrier) {
    return std::string("shl.b r3.x, r0.x, 2\nadd.u r1.x, r0.x, 1000\nxor.b r3.y, r0.x, 64\n(rpt5)nop\n"
                       "shl.b r3.y, r3.y, 2\n(rpt5)nop\nstl.u32 l[r3.x], r1.x, 1\n") +
           (barrier ? "bar\n(ss)(sy)nop\n" : "") +
           "ldl.u32 r2.x, l[r3.y], 1\n(ss)nop\n" + ibo(true, 8, 0, 0) + "end\n";
  };
  for (bool barrier : {true, false}) {
    Dispatch r;
    r.local = 128;
    ASSERT_TRUE(r.go(chip, assemble(chip.gen, program(barrier)))) << r.result.fault;
    unsigned right = 0;
    for (unsigned i = 0; i < 128; i++) right += r.slot(0)[i] == 1000 + (i ^ 64);
    EXPECT_EQ(right, barrier ? 128u : 64u) << barrier;
  }
}

/* Bindless access: a storage-buffer view and a uniform-buffer descriptor in a
 * descriptor set, in each generation's descriptor layout. */
TEST_P(ShaderCategories, BindlessDescriptors) {
  const Chip &chip = GetParam();
  Dispatch r;
  uint32_t *set = r.slot(4);
  uint64_t out = base, ubo = base + 12288;
  if (chip.gen >= 8) {
    set[0] = (uint32_t)out;
    set[1] = (uint32_t)(out >> 32) | 1u << 19;
    set[2] = 1024;
  } else {
    set[1] = 1024;
    set[2] = 1u << 31;
    set[4] = (uint32_t)out;
    set[5] = (uint32_t)(out >> 32);
  }
  set[16] = (uint32_t)ubo;
  set[17] = (uint32_t)(ubo >> 32) | (4096 / 16) << 17;
  r.sets[0] = base + 16384;
  std::string text = "ldc.offset2.1.imm.base0 r2.y, 0, 1\n(sy)add.u r2.x, r2.y, r0.x\n(rpt5)nop\n" +
                     ibo(true, 8, 0, 0, true) + "end\n";
  ASSERT_TRUE(r.go(chip, assemble(chip.gen, text))) << r.result.fault;
  for (unsigned i = 0; i < 4; i++) EXPECT_EQ(r.slot(0)[i], 8 + i);
  r.sets[0] = 0;
  EXPECT_FALSE(r.go(chip, assemble(chip.gen, text)));
  EXPECT_NE(std::string(r.result.fault).find("descriptor set 0 is not bound"), std::string::npos) << r.result.fault;
}

/* A buffer texture descriptor in the generation's layout: hardware format
 * code, address, element count and a swizzle (per component 0..3 a channel,
 * 4 zero, 5 one). */
void buffer_texture(uint32_t *d, unsigned gen, uint32_t fmt, uint64_t address, uint32_t elements,
                    const unsigned swizzle[4], unsigned bytes_per_texel)
{
   memset(d, 0, 64);
   if (gen >= 8) {
      static const unsigned code[6] = {3, 4, 5, 6, 1, 2};
      d[0] = (uint32_t)address;
      d[1] = (uint32_t)(address >> 32) | 1u << 19;
      d[2] = elements;
      d[3] = fmt;
      for (unsigned c = 0; c < 4; c++) d[3] |= code[swizzle[c]] << (10 + 3 * c);
   } else {
      d[0] = fmt << 22;
      for (unsigned c = 0; c < 4; c++) d[0] |= swizzle[c] << (4 + 3 * c);
      d[1] = elements;
      d[2] = 1u << 31 | (uint32_t)(address % 64 / bytes_per_texel) << 16;
      d[4] = (uint32_t)address & ~0x3fu;
      d[5] = (uint32_t)(address >> 32);
   }
}

/* isam through bindless buffer descriptors: raw views of the instruction's
 * type (.v, with an immediate offset), typed texels through the format and
 * the swizzle, out-of-range fetches and null descriptors reading zeros; and
 * the forms the simulator does not model fault. Slot 1 holds 10, 20, 30, ... */
TEST_P(ShaderCategories, BufferTextureFetches) {
  const Chip &chip = GetParam();
  const unsigned identity[4] = {0, 1, 2, 3}, reversed[4] = {3, 2, 1, 0}, r001[4] = {0, 4, 4, 5};
  auto prepare = [&](Dispatch &r) {
    for (unsigned i = 0; i < 16; i++) r.slot(1)[i] = 10 * (i + 1);
    /* RGBA8 texels whose alpha is 255, 0, 255, 51 */
    const uint8_t alpha[4] = {255, 0, 255, 51};
    for (unsigned i = 0; i < 4; i++) r.slot(2)[i] = (uint32_t)alpha[i] << 24 | 0x010203;
    uint32_t *set = r.slot(4);
    /* 0: 16-bit view of 20 bytes of slot 1; 1: 3 u32 texels of slot 1; 2:
     * RGBA8 unorm reversed; 3: null; 4: 2D image; 5: unknown format; 6: r32
     * float with (r, 0, 0, 1); 7: a BC1 texel buffer */
    buffer_texture(set + 0 * 16, chip.gen, 24, base + 4096, 10, r001, 2);
    buffer_texture(set + 1 * 16, chip.gen, 75, base + 4096, 3, r001, 4);
    buffer_texture(set + 2 * 16, chip.gen, 48, base + 8192, 4, reversed, 4);
    buffer_texture(set + 4 * 16, chip.gen, 75, base + 4096, 3, identity, 4);
    if (chip.gen >= 8)
      set[4 * 16 + 1] = (uint32_t)((base + 4096) >> 32) | 2u << 17;
    else
      set[4 * 16 + 2] = 2u << 29;
    buffer_texture(set + 5 * 16, chip.gen, 250, base + 4096, 3, identity, 4);
    buffer_texture(set + 6 * 16, chip.gen, 74, base + 4096, 3, r001, 4);
    /* 7: a texel buffer of a block-compressed format */
    buffer_texture(set + 7 * 16, chip.gen, 179, base + 4096, 3, identity, 4);
    r.sets[0] = base + 16384;
    r.consts[1] = 1; /* c0.y */
  };
  struct Fetch {
    const char *name, *body;
    std::vector<uint32_t> expect;
    unsigned min_gen = 6;
  } fetches[] = {
      /* elements x+1 and x+2 as u32 from a view of 5 u32: fiber 3's second is past it */
      {"raw view", "isam.v.base0 (u32)(xy)r2.y, r0.x+1, s#0, t#0\n(sy)add.u r2.x, r2.y, r2.z", {50, 70, 90, 50}, 7},
      {"u32 texels", "isam.base0.1d (u32)(x)r2.x, r0.x, s#1, t#1\n(sy)nop", {10, 20, 30, 0}},
      /* component x reads the alpha channel: 255 / 255, 0, 255 / 255, 51 / 255 */
      {"unorm texels through the swizzle", "isam.base0.1d (f32)(x)r2.x, r0.x, s#2, t#2\n(sy)nop",
       {f(1.0f), 0, f(1.0f), f(0.2f)}},
      /* (y, w) of (r, 0, 0, 1): 0 and 1.0 land in r2.y and r2.w, at their
       * components' places from r2.x */
      {"constant components", "isam.base0.1d (f32)(yw)r2.x, r0.x, s#6, t#6\n(sy)add.f r2.x, r2.y, r2.w",
       {f(1.0f), f(1.0f), f(1.0f), f(1.0f)}},
      {"null descriptor", "mov.u32u32 r2.x, 7\nisam.base0.1d (u32)(x)r2.x, r0.x, s#3, t#3\n(sy)nop", {0, 0, 0, 0}},
      /* per fiber descriptor 1 or 3 (null) from a register */
      {"descriptor index in a register",
       "and.b r3.x, r0.x, 1\n(rpt5)nop\nshl.b r3.x, r3.x, 1\n(rpt5)nop\nadd.u r3.x, r3.x, 1\nmov.u32u32 r3.y, 0\n"
       "(rpt5)nop\nisam.s2en.nonuniform.base0.1d (u32)(x)r2.x, r0.x, r3.x\n(sy)nop",
       {10, 0, 30, 0}},
      /* with a1.x the word's 8 bits name the texture; a1.x holds the
       * sampler's set and index, which isam does not read */
      {"texture index beside a1.x", "mova1 a1.x, 9\n(rpt5)nop\nisam.base0.1d (u32)(x)r2.x, r0.x, t#1, a1.x\n(sy)nop",
       {10, 20, 30, 0}, 7},
      /* the alias table binds the registers the next texture instruction
       * reads to an immediate, a constant or another register */
      {"coordinate aliased to an immediate",
       "alias.tex.b32.0 r8.x, 2\nisam.base0.1d (u32)(x)r2.x, r8.x, s#1, t#1\n(sy)nop", {30, 30, 30, 30}, 7},
      {"coordinate and descriptor index aliased",
       "alias.tex.b32.1 r8.x, r0.x\nalias.tex.b32.0 r3.x, c0.y\n"
       "isam.s2en.nonuniform.base0.1d (u32)(x)r2.x, r8.x, r3.x\n(sy)nop",
       {10, 20, 30, 0}, 7},
      {"the table holds for one texture instruction",
       "mov.u32u32 r8.x, 1\n(rpt5)nop\nalias.tex.b32.0 r8.x, 0\nisam.base0.1d (u32)(x)r2.y, r8.x, s#1, t#1\n"
       "isam.base0.1d (u32)(x)r2.z, r8.x, s#1, t#1\n(sy)add.u r2.x, r2.y, r2.z",
       {30, 30, 30, 30}, 7},
  };
  for (const Fetch &t : fetches) {
    if (chip.gen < t.min_gen) continue;
    SCOPED_TRACE(t.name);
    Dispatch r;
    prepare(r);
    ASSERT_TRUE(r.go(chip, assemble(chip.gen, per_fiber(t.body)))) << r.result.fault;
    for (unsigned i = 0; i < 4; i++) EXPECT_EQ(r.slot(0)[i], t.expect[i]) << "fiber " << i;
  }
  expect_faults(chip,
                {
                    {"isam.base0.1d (f32)(x)r2.x, r0.x, s#7, t#7\n(sy)nop", "texture format 179 is not simulated"},
                    {"isam.base0.1d (u32)(x)r2.x, r0.x, s#5, t#5\n(sy)nop", "texture format 250 is not simulated"},
                    {"isam.base0.1d (f32)(x)r2.x, r0.x, s#1, t#1\n(sy)nop", "does not convert"},
                    {"isam.1d (u32)(x)r2.x, r0.x, s#1, t#1\n(sy)nop", "texture state slots"},
                    {"isam.o.base0.1d (u32)(x)r2.x, r0.x, s#1, t#1\n(sy)nop", "texel offsets"},
                    {"isam.base0.1d.rck (u32)(x)r2.x, r0.x, s#1, t#1\n(sy)nop", "residency"},
                },
                prepare);
  if (chip.gen < 7) return;
  expect_faults(chip,
                {
                    /* the aliased register's source is read by the texture instruction */
                    {"add.u r3.z, r0.x, 0\nalias.tex.b32.0 r8.x, r3.z\nisam.base0.1d (u32)(x)r2.x, r8.x, s#1, t#1\n"
                     "(sy)nop",
                     "isam.base0.1d (u32)(x)r2.x, r8.x, s#1, t#1\": reads r3.z"},
                    {"alias.tex.b32.1 r8.x, 2\nisam.base0.1d (u32)(x)r2.x, r8.x, s#1, t#1\n(sy)nop",
                     "the alias table holds 1 entries where its first alias.tex gives 2"},
                    {"alias.tex.b32.0 r8.x, 2\nadd.u r2.x, r0.x, 0", "alias.tex entries before an instruction that takes none"},
                },
                prepare);
}

/* A typed 2D storage store into a tiled R32_UINT image, 256 texels (4
 * macrotiles) wide: each fiber writes its index + 1 at (x, y) from slots 1
 * and 2, which lands where the GPU's tiling places the element. On the 618,
 * whose highest bank bit is 14, the bank swizzle flips bit 13 of the second
 * macrotile row. */
TEST_P(ShaderCategories, TiledStorageTexelsLandWhereTheTilingPlacesThem) {
  const Chip &chip = GetParam();
  struct Place {
    uint32_t x, y, offset;
  };
  const std::vector<Place> places = {{0, 0, 0},        {1, 0, 4},        {0, 1, 8},         {2, 0, 16},
                                     {16, 0, 7 * 256}, {32, 0, 10 * 256}, {0, 4, 6 * 256}};
  const Chip a618 = {"A618", 0x06010800, 6};
  for (const Chip &c : {chip, a618}) {
    if (c.gen != chip.gen) continue;
    SCOPED_TRACE(c.name);
    std::vector<Place> at = places;
    /* row 16 starts macrotile row 1: 4 macrotiles of 4096 bytes on; the
     * 618's bank swizzle flips bit 13 there, and the macrotile mode of the
     * A7XX and A8XX moves block row 4 four blocks on */
    at.push_back({0, 16, 4 * 4096 + (c.chip_id == a618.chip_id ? 8192u : 0u) + (c.gen >= 7 ? 4 * 256u : 0u)});
    Dispatch r;
    r.local = (uint32_t)at.size();
    const uint64_t image = base + 20480;
    r.mem.resize((20480 + 32768) / 4, 0);
    for (size_t i = 0; i < at.size(); i++) r.slot(1)[i] = at[i].x, r.slot(2)[i] = at[i].y;
    uint32_t *d = r.slot(4);
    const uint32_t width = 256, height = 32, pitch = width * 4;
    if (c.gen >= 8) {
      d[0] = (uint32_t)image;
      d[1] = (uint32_t)(image >> 32) | 1u << 17 | 1u << 20;
      d[2] = width | height << 15;
      d[3] = 75 | 3u << 10 | 4u << 13 | 5u << 16 | 6u << 19;
      d[4] = 3;
      d[6] = pitch << 3;
      d[7] = 8;
    } else {
      d[0] = 3 | 0u << 4 | 1u << 7 | 2u << 10 | 3u << 13 | 75u << 22;
      d[1] = width | height << 15;
      d[2] = pitch << 7 | 1u << 29;
      d[3] = 8;
      d[4] = (uint32_t)image;
      d[5] = (uint32_t)(image >> 32) | 1u << 17;
    }
    r.sets[0] = base + 16384;
    /* stib.b.typed.2d.u32.1.imm.base0 r2.x, r1.x, 0 */
    const uint64_t w = 6ull << 61 | 29ull << 14 | 6ull << 20 | 2ull << 52 | 3ull << 49 | 0ull << 41 | 8ull << 32 |
                       4ull << 24 | 1ull << 8 | 1ull << 9 | 1ull << 11;
    char word[40];
    snprintf(word, sizeof word, "raw 0x%016llx\n", (unsigned long long)w);
    const std::string text = ibo(false, 4, 0, 1) + ibo(false, 5, 0, 2) +
                             "(sy)nop\nadd.u r2.x, r0.x, 1\n(rpt5)nop\n" + word + "end\n";
    ASSERT_TRUE(r.go(c, assemble(c.gen, text))) << r.result.fault;
    for (size_t i = 0; i < at.size(); i++)
      EXPECT_EQ(r.mem[(20480 + at[i].offset) / 4], i + 1) << "(" << at[i].x << ", " << at[i].y << ")";
  }
}

/* A bindless storage view counts its offset and size in elements of its
 * format: a 16-bit view 4 bytes past a 64-byte boundary, 12 bytes long, serves
 * u32 loads of slot 1's words 1 to 3. */
TEST_P(ShaderCategories, StorageViewsCountInTheirFormat) {
  const Chip &chip = GetParam();
  Dispatch r;
  for (unsigned i = 0; i < 16; i++) r.slot(1)[i] = 10 * (i + 1);
  const unsigned r001[4] = {0, 4, 4, 5};
  buffer_texture(r.slot(4) + 7 * 16, chip.gen, 24, base + 4096 + 4, 6, r001, 2);
  r.sets[0] = base + 16384;
  ASSERT_TRUE(r.go(chip, assemble(chip.gen, per_fiber(ibo(false, 8, 0, 7, true) + "(sy)nop")))) << r.result.fault;
  const uint32_t expect[4] = {20, 30, 40, 0};
  for (unsigned i = 0; i < 4; i++) EXPECT_EQ(r.slot(0)[i], expect[i]) << "fiber " << i;
}

/* Wave sizes, several workgroups and a global atomic: every fiber of every
 * group adds its index plus one (the data after the placeholder r1.x). */
TEST_P(ShaderCategories, AtomicsOverWorkgroupsAndWaveSizes) {
  const Chip &chip = GetParam();
  std::string text = "add.u r1.y, r0.x, 1\nmov.u32u32 r1.x, 0\nmov.u32u32 r2.x, 0\n(rpt5)nop\n"
                     "atomic.b.add.untyped.1d.u32.1.imm r1.x, r2.x, 0\n(sy)nop\nend\n";
  for (uint32_t wave : {64u, 128u}) {
    Dispatch r;
    r.local = 200;
    r.groups = 3;
    r.wave = wave;
    ASSERT_TRUE(r.go(chip, assemble(chip.gen, text))) << r.result.fault;
    EXPECT_EQ(r.slot(0)[0], 3u * 200 * 201 / 2);
    EXPECT_EQ(r.result.instructions, 3u * ((200 + wave - 1) / wave) * 7);
  }
}

/* Bad programs and dispatches fault instead of crashing. */
TEST_P(ShaderCategories, BadProgramsFault) {
  const Chip &chip = GetParam();
  struct {
    std::string text;
    const char *why;
  } bad[] = {
      {"mov.u32u32 r1.x, 0\n", "past the end"},
      {"loop:\njump #loop\n", "instruction limit"},
      {"raw 0xffffffffffffffff\nend\n", "does not decode"},
      {"mov.u32u32 r1.x, 0\n(rpt5)nop\n" + ibo(true, 4, 4, 7) + "end\n", "no descriptor"},
      {"mov.u32u32 r1.x, 0x10000\n(rpt5)nop\nstl.u32 l[r1.x], r1.x, 1\nend\n", "outside"},
      // a fine derivative is the pair of an instruction and its .p copy
      {"dsxpp.1 r1.x, r0.x\n(sy)nop\nend\n", "without its .p copy"},
      {"dsypp.1 r1.x, r0.x\ndsypp.1.p r1.y, r0.x\n(sy)nop\nend\n", "without its .p copy"},
  };
  for (auto &b : bad) {
    Dispatch r;
    EXPECT_FALSE(r.go(chip, assemble(chip.gen, b.text))) << b.text;
    EXPECT_NE(std::string(r.result.fault).find(b.why), std::string::npos) << r.result.fault;
  }
  Dispatch r;
  r.wave = 48; // no model has waves of 48 fibers
  EXPECT_FALSE(r.go(chip, assemble(chip.gen, "end\n")));
}

/* The back end's legalization pass against the simulator's scoreboard. */
struct Legalizer {
  zp_dev_id id = {};
  zp_dev_info info = {};
  qsc_compiler *compiler = nullptr;

  explicit Legalizer(unsigned gen) {
    id.gpu_id = gen == 6 ? 630 : gen == 7 ? 740 : 0;
    id.chip_id = gen == 6 ? 0x60300ffull : gen == 7 ? 0x70400ffull : 0x44050001ull;
    info = zp_dev_info_get(&id);
    qsc_compiler_create_info ci = {};
    ci.no_disk_cache = true;
    compiler = qsc_compiler_create(nullptr, &id, &info, &ci);
  }
  ~Legalizer() { qsc_compiler_destroy(compiler); }

  bool postsched = false; /* reorder with the post-allocation scheduler first */

  /* One wait the pass gave: an instruction's (ss), (sy) or one nop cycle. */
  enum Kind { SS, SY, NOPS };

  /* The words of text legalized, except for the wait numbered drop (its
   * flag left out, one nop cycle fewer); the waits go to *asks. With everything, each instruction of the body gets both
   * flags and six cycles instead. */
  std::vector<uint64_t> words(const std::string &text, int drop, std::vector<Kind> *asks, bool everything = false) {
    auto *v = (qsc_shader_variant *)rzalloc_size(nullptr, sizeof(qsc_shader_variant));
    v->stage = ZUNA_SHADER_COMPUTE;
    v->compiler = compiler;
    qsc_asm_record rec = {};
    FILE *in = fmemopen((void *)text.data(), text.size(), "r");
    qsc_ir *ir = qsc_parse(v, &rec, in);
    fclose(in);
    std::vector<uint64_t> out;
    EXPECT_TRUE(ir) << text;
    if (ir) {
      qsc_foreach_block (b, &ir->blocks)
        qsc_foreach_instr (i, &b->instr_list) {
          /* the shared file as register allocation flags it */
          for (unsigned k = 0; k < i->num_dsts + i->num_srcs; k++) {
            qsc_reg *r = k < i->num_dsts ? i->dsts[k] : i->srcs[k - i->num_dsts];
            if (!(r->flags & (QSC_REG_CONST | QSC_REG_IMMED)) && r->num >= 192 && r->num < 224)
              r->flags |= QSC_REG_SHARED;
          }
          /* and the 64-bit addresses of global accesses */
          if ((i->opc == OPC_LDG || i->opc == OPC_STG || (i->opc >= OPC_ATOMIC_G_ADD && i->opc <= OPC_ATOMIC_G_XOR)) &&
              i->num_srcs)
            i->srcs[0]->wrmask = 3;
          /* the program ends after its stores, as the translation orders it */
          if (i->opc == OPC_END)
            qsc_foreach_instr (st, &b->instr_list)
              if (is_store(st->opc)) qsc_instr_add_dep(i, st);
        }
      if (postsched) {
        qsc_postsched(ir, v);
        /* the flags it estimated with are decided again below */
        qsc_foreach_block (b, &ir->blocks)
          qsc_foreach_instr (i, &b->instr_list) i->flags &= ~(unsigned)(QSC_INSTR_SS | QSC_INSTR_SY);
      }
      if (everything) {
        /* the fully synchronized copy: both flags and six cycles before every instruction */
        qsc_foreach_block (b, &ir->blocks)
          qsc_foreach_instr_safe (i, &b->instr_list) {
            if (qsc_is_meta(i) || i->opc == OPC_NOP || i->opc == OPC_END) continue;
            qsc_instr *nop = qsc_instr_create_at(qsc_before_instr(i), OPC_NOP, 0, 0);
            nop->repeat = 5;
            nop->flags = QSC_INSTR_SS | QSC_INSTR_SY;
          }
      } else {
        ir->type = v->stage;
        v->backend_ir = ir;
        /* the waits written around raw words, which the pass cannot read */
        std::vector<std::pair<qsc_instr *, unsigned>> written;
        qsc_foreach_block (b, &ir->blocks)
          qsc_foreach_instr (i, &b->instr_list)
            if (i->opc == OPC_NOP) written.push_back({i, i->flags & (QSC_INSTR_SS | QSC_INSTR_SY)});
        int max_bary = 0;
        qsc_legalize(ir, v, &max_bary, false);
        for (auto [i, f] : written) i->flags |= f;
        /* every wait the pass gave: a flag, or one cycle of a nop */
        unsigned n = 0;
        qsc_foreach_block (b, &ir->blocks)
          qsc_foreach_instr_safe (i, &b->instr_list) {
            if (std::find_if(written.begin(), written.end(), [&](auto &w) { return w.first == i; }) != written.end())
              continue;
            for (Kind k : {SS, SY}) {
              const unsigned bit = k == SS ? QSC_INSTR_SS : QSC_INSTR_SY;
              if (!(i->flags & bit)) continue;
              if ((int)n++ == drop) i->flags &= ~bit;
              asks->push_back(k);
            }
            /* a nop carrying a flag or an end-of-memory mark waits no cycle of its own */
            const unsigned held = QSC_INSTR_SS | QSC_INSTR_SY | QSC_INSTR_EOLM | QSC_INSTR_EOGM | QSC_INSTR_EQ;
            unsigned cycles = i->opc == OPC_NOP ? (i->flags & held ? i->repeat : i->repeat + 1u) : i->nop;
            for (unsigned c = 0; c < cycles; c++) {
              if ((int)n++ == drop) {
                if (i->opc != OPC_NOP)
                  i->nop--;
                else if (i->repeat)
                  i->repeat--;
                else
                  qsc_instr_remove(i);
              }
              asks->push_back(NOPS);
            }
          }
      }
      std::string error;
      qsc_foreach_block (b, &ir->blocks)
        qsc_foreach_instr (i, &b->instr_list) {
          uint64_t w = 0;
          EXPECT_TRUE(qsc_isa_encode_instr(id.gpu_id ? id.gpu_id : 800, i, &w, &error)) << error;
          out.push_back(w);
        }
    }
    for (auto *p : rec.buf_init) free(p);
    ralloc_free(v);
    return out;
  }
};

/* Every body, given exactly the flags and nops the state asks for, runs and
 * stores what the fully synchronized body stores; leaving out any one of
 * them faults. Together the bodies cover each way a result is waited for. */
TEST_P(ShaderCategories, LegalizationStateMatchesTheScoreboard) {
  const Chip &chip = GetParam();
  Legalizer lz(chip.gen);
  const std::string address = "mov.u32u32 r1.z, c2.x\nmov.u32u32 r1.w, c2.y\n";
  const struct {
    std::string body;
    unsigned min_gen = 6;
  } bodies[] = {
      {"add.u r2.y, r1.x, 1\nadd.u r2.x, r2.y, 1"},
      {"cov.f32f16 hr4.x, r1.x\nadd.f hr4.y, hr4.x, hr4.x\ncov.f16f32 r2.x, hr4.y"},
      {"add.f r2.y, r1.x, r1.y\nmad.f32 r2.x, r1.y, r1.x, r2.y"},
      {"add.f r2.y, r1.x, r1.y\nmad.f32 r2.x, r2.y, r1.x, r1.y"},
      {"rcp r2.y, r1.x\nmov.u32u32 r2.x, r2.y"},
      {"getfiberid.u32 r2.y\nadd.u r2.x, r2.y, r1.x"},
      {address + "ldg.u32 r2.y, g[r1.z+0], 1\nadd.u r2.x, r2.y, 1"},
      {address + "mov.u32u32 r3.x, 5\nstg.u32 g[r1.z+0], r3.x, 1\nmov.u32u32 r3.x, 0\nmov.u32u32 r2.x, r3.x"},
      {address + "ldg.u32 r2.y, g[r1.z+0], 1\nmov.u32u32 r2.y, 7\nadd.u r2.x, r2.y, r1.x"},
      {address + "atomic.g.add.untyped.1d.u32.1.g r2.y, r1.z, r1.x\nadd.u r2.x, r2.y, 1"},
      {"mov.u32u32 r3.x, 8\natomic.add.untyped.1d.u32.1.l r2.y, l[r3.x], r1.x\nadd.u r2.x, r2.y, 1"},
      {"mov.u32u32 r3.x, 8\nstl.u32 l[r3.x], r1.x, 1\nldl.u32 r2.y, l[r3.x+0], 1\nadd.u r2.x, r2.y, 1"},
      {"mov.u32u32 r3.x, 4\nstp.u32 p[r3.x], r1.x, 1\nldp.u32 r2.y, p[r3.x+0], 1\nadd.u r2.x, r2.y, 1"},
      {"ldc.offset1.1.imm r2.y, 0, 0\nadd.u r2.x, r2.y, r0.x"},
      {"shfl.xor.u32 r2.y, r1.x, 1\nmov.u32u32 r2.x, r2.y"},
      {"quad_shuffle.horiz (u32)(x)r2.y, r1.x\nmov.u32u32 r2.x, r2.y"},
      {"getfiberid.u32 r2.y\nrcp r2.z, r2.y\nmov.u32u32 r2.x, r2.z"},
      {"bar\nmov.u32u32 r2.x, r1.x"},
      {"mov.u32u32 r48.x, 5\nadd.u r48.y, r48.x, 1\nadd.u r2.x, r48.y, r1.x", 7},
      /* a swz writes its destinations a cycle apart */
      {"(rpt1)swz.u32u32 r2.z, r2.y, r1.y, r1.x\nadd.u r2.x, r2.y, 1"},
      {"(rpt1)swz.u32u32 r2.z, r2.y, r1.y, r1.x\nadd.u r2.x, r2.z, 1"},
  };
  for (const auto &b : bodies) {
    if (chip.gen < b.min_gen) continue;
    SCOPED_TRACE(b.body);
    const std::string text = per_fiber(b.body);
    std::vector<Legalizer::Kind> asks, ignored;
    Dispatch full, exact;
    for (unsigned i = 0; i < 4; i++) full.slot(1)[i] = exact.slot(1)[i] = f(1.5f + i);
    for (unsigned i = 0; i < 4; i++) full.slot(2)[i] = exact.slot(2)[i] = 10 * (i + 1);
    ASSERT_TRUE(full.go(chip, lz.words(text, -1, &ignored, true))) << full.result.fault;
    ASSERT_TRUE(exact.go(chip, lz.words(text, -1, &asks))) << exact.result.fault;
    EXPECT_FALSE(asks.empty());
    for (unsigned i = 0; i < 4; i++) EXPECT_EQ(exact.slot(0)[i], full.slot(0)[i]) << "fiber " << i;
    for (size_t k = 0; k < asks.size(); k++) {
      std::vector<Legalizer::Kind> again;
      Dispatch r;
      EXPECT_FALSE(r.go(chip, lz.words(text, (int)k, &again)))
          << "ask " << k << " (" << (asks[k] == Legalizer::SS ? "ss" : asks[k] == Legalizer::SY ? "sy" : "nops")
          << ") is not needed";
    }
  }
}

/* Random straight-line programs over aliasing full and half registers, with
 * loads, special functions and a final store: reordered by the
 * post-allocation scheduler and given exactly what the legalization state
 * asks, each runs and stores what the original order stores with every wait
 * made. */
TEST_P(ShaderCategories, ScheduledProgramsComputeTheSameValues) {
  const Chip &chip = GetParam();
  Legalizer lz(chip.gen);
  uint32_t seed = 12345;
  auto rnd = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto full = [&] { return "r" + std::to_string(2 + rnd(2)) + "." + "xyzw"[rnd(4)]; };
  auto half = [&] { return "hr" + std::to_string(4 + rnd(4)) + "." + "xyzw"[rnd(4)]; };
  /* slot 1 (read) at c3.xy, slot 0 (written) at c2.xy, each at the fiber's word */
  const std::string head =
      "shl.b r1.x, r0.x, 2\n(rpt5)nop\nadd.u r0.z, c3.x, r1.x\nadd.u r1.z, c2.x, r1.x\nmov.u32u32 r0.w, c3.y\n"
      "mov.u32u32 r1.w, c2.y\n(rpt5)nop\n"
      "add.u r2.x, r0.x, 1\nadd.u r2.y, r0.x, 7\nadd.u r2.z, r0.x, 100\nadd.u r2.w, r0.x, 3\n"
      "add.u r3.x, r0.x, 9\nadd.u r3.y, r0.x, 55\nadd.u r3.z, r0.x, 2\nadd.u r3.w, r0.x, 1000\n(rpt5)nop\n";
  unsigned reordered = 0;
  for (int prog = 0; prog < 40; prog++) {
    std::string body;
    for (int k = 0; k < 14; k++) {
      switch (rnd(12)) {
      case 9: body += "shfl.xor.u32 " + full() + ", " + full() + ", 1\n"; break;
      case 10: body += "quad_shuffle.horiz (u32)(x)" + full() + ", " + full() + "\n"; break;
      case 11: body += "getfiberid.u32 " + full() + "\n"; break;
      case 0: body += "add.u " + full() + ", " + full() + ", " + full() + "\n"; break;
      case 1: body += "xor.b " + full() + ", " + full() + ", c1.x\n"; break;
      case 2: body += "shl.b " + full() + ", " + full() + ", " + std::to_string(rnd(5)) + "\n"; break;
      case 3: body += "mov.u32u32 " + full() + ", " + full() + "\n"; break;
      case 4: body += "add.u " + half() + ", " + half() + ", " + half() + "\n"; break;
      case 5: body += "cov.u16u32 " + full() + ", " + half() + "\n"; break;
      case 6: body += "rcp " + full() + ", " + full() + "\n"; break;
      case 7: body += "ldg.u32 " + full() + ", g[r0.z+0], 1\n"; break;
      default: body += "mad.u24 " + full() + ", " + full() + ", " + full() + ", " + full() + "\n"; break;
      }
    }
    const std::string text = head + body + "(rpt5)nop\nstg.u32 g[r1.z+0], r2.x, 1\nend\n";
    SCOPED_TRACE(text);
    std::vector<Legalizer::Kind> asks;
    Dispatch want, got;
    want.consts[12] = got.consts[12] = (uint32_t)(base + 4096);
    want.consts[13] = got.consts[13] = (uint32_t)((base + 4096) >> 32);
    want.consts[8] = got.consts[8] = (uint32_t)base;
    want.consts[9] = got.consts[9] = (uint32_t)(base >> 32);
    want.consts[4] = got.consts[4] = 0x5a5a;
    for (unsigned i = 0; i < 4; i++) want.slot(1)[i] = got.slot(1)[i] = 0x1000 * (i + 1) + 17;
    lz.postsched = false;
    ASSERT_TRUE(want.go(chip, lz.words(text, -1, &asks, true))) << want.result.fault;
    std::vector<uint64_t> in_order = lz.words(text, -1, &asks);
    lz.postsched = true;
    std::vector<uint64_t> scheduled = lz.words(text, -1, &asks);
    reordered += scheduled != in_order;
    ASSERT_TRUE(got.go(chip, scheduled)) << got.result.fault;
    for (unsigned i = 0; i < 4; i++) ASSERT_EQ(got.slot(0)[i], want.slot(0)[i]) << "fiber " << i;
  }
  EXPECT_GE(reordered, 30u);
}

INSTANTIATE_TEST_SUITE_P(Chips, ShaderCategories, ::testing::ValuesIn(chips),
                         [](const ::testing::TestParamInfo<Chip> &i) { return std::string(i.param.name); });

} // namespace

} // namespace shader_test
