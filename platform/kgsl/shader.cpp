// The shader processor: waves of 64 or 128 fibers run a decoded program with
// per-fiber program counters (the lowest counter runs next, so divergent
// fibers meet again where their paths join), full, half, shared, address and
// predicate registers, the constant file, workgroup-shared and private memory,
// and a scoreboard that faults a read issued before its value is ready.
#include "shader.h"

#include "shader_ops.h"
#include "texture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ksim {

namespace {

// Sizes the per-lane result array in execute_op and matches the two 64-bit words of lanemask.
// run_shader refuses wave sizes other than 16, 32, 64 and 128, so a lane number stays below this
// bound.
constexpr unsigned max_lanes = 128;
// Component numbers are register * 4 + component, so r3.y is 13. Numbers below this bound are held
// per fiber, 192 to 223 are the wave's shared registers, and 224 to 255 are the special ones;
// full_ref, unit_of and the operand checks all rely on these ranges.
constexpr unsigned gpr_comps = 192; // r0.x .. r47.w
// Units 0 to 383 are the halves of the 192 per-fiber components, 384 to 447 the halves of the 32
// shared ones, and 448 to 479 the special components at one unit each. unit_of has to stay below
// this count, because it indexes wave::pend and wave::writes.
constexpr unsigned units = 480;     // hazard units: half-register granular

// A set of fibers, one bit each: lane 70 is bit 6 of w[1]. first gives the lowest member, or -1
// for an empty set, and each visits the members in ascending order, which decides the order in
// which fibers touch memory and which of them counts as the first.
struct lanemask {
  uint64_t w[2] = {0, 0};
  void set(unsigned l) { w[l >> 6] |= 1ull << (l & 63); }
  void clear(unsigned l) { w[l >> 6] &= ~(1ull << (l & 63)); }
  bool test(unsigned l) const { return (w[l >> 6] >> (l & 63)) & 1; }
  bool any() const { return w[0] | w[1]; }
  int first() const { return w[0] ? __builtin_ctzll(w[0]) : w[1] ? 64 + __builtin_ctzll(w[1]) : -1; }
  lanemask operator&(const lanemask &o) const { return {{w[0] & o.w[0], w[1] & o.w[1]}}; }
  lanemask operator|(const lanemask &o) const { return {{w[0] | o.w[0], w[1] | o.w[1]}}; }
  // Also sets the bits past the wave's width when a wave has fewer than 128 lanes. The result
  // therefore serves as a mask to AND with live fibers, or as "everyone" in pred and owners, and
  // not as a list of lanes to visit.
  lanemask operator~() const { return {{~w[0], ~w[1]}}; }
  template <typename F> void each(F f) const {
    for (unsigned i = 0; i < 2; i++)
      for (uint64_t b = w[i]; b; b &= b - 1) f(i * 64 + __builtin_ctzll(b));
  }
};

// Per hazard unit: results not yet landed (read-after-write and
// write-after-write), and reads of asynchronous instructions not yet done
// (write-after-read). Each is held per fiber: a result still pending holds
// back only the fibers that issued it, so the two sides of a divergent branch
// run back to back without waiting for each other. The shared registers
// belong to the whole wave: their waits hold every fiber, and a flag that
// waits clears them for all.
enum pend_bits : uint8_t {
  // The four pend bits describe results that have not landed, and the three war bits describe
  // sources that may still be read. mark rewrites bits 0 to 3 by position, and pend_of and
  // clear_bits walk the bits by index, so the order and hazard_bits have to change together.
  pend_ss = 1, pend_sy = 2, pend_scalar_half = 4, pend_scalar_full = 8,
  war_ss = 16, war_ss_or_sy = 32, war_scalar = 64,
  // war_ss_or_sy sits in both clear masks because either flag ends that wait. pend_sy is absent
  // here, so an (ss) leaves a load's result pending until an (sy) comes.
  cleared_by_ss = pend_ss | pend_scalar_half | pend_scalar_full | war_ss | war_ss_or_sy | war_scalar,
  cleared_by_sy = pend_sy | war_ss_or_sy,
};
constexpr unsigned hazard_bits = 7;
// ready_now means that no ALU delay applies, and note_write then adds no entry. alu_special
// matches no reader's precision, so its results take the longer non-ALU delay in check_operand.
enum write_kind : uint8_t { ready_now, alu_full, alu_half, alu_special };

// An ALU result in flight: the cycle it was written and the fibers that
// wrote it. A unit holds the few whose delay has not passed.
struct alu_write {
  uint32_t cycle = 0;
  uint8_t kind = ready_now;
  lanemask lanes;
};
constexpr unsigned max_writes = 4;
struct unit_writes {
  uint8_t n = 0;
  alu_write e[max_writes];
};

// An alias.tex entry: reads of register num (of its precision) by the next
// texture instruction get src instead.
struct alias_entry {
  uint16_t num = 0;
  bool half = false;
  operand src;
};
constexpr unsigned max_aliases = 16;

// Waves are reused from one workgroup to the next: start_group resets them field by field, while
// start_stage assigns a fresh wave. A new field that must not carry over between groups needs its
// own reset in start_group.
struct wave {
  unsigned index = 0, lanes = 64;
  // Half registers share this storage: component n of the half file is the low (even n) or high
  // (odd n) 16 bits of full component n / 2. Lanes of one component are adjacent, at comp * lanes
  // + lane.
  std::vector<uint32_t> gpr;     // [component][lane]
  uint32_t shared[32] = {};      // r48.x .. r55.w, one per wave
  int shared_writer = -1;        // the one fiber whose result lands in a shared register; -1: any
  std::vector<uint32_t> special; // [component - 224][lane]: a0.x, a1.x, p0.x..w, r63.x
  std::vector<int64_t> pc;
  // Return addresses, one stack per fiber, since divergent fibers may be in different calls. A ret
  // on an empty stack ends the fiber.
  std::vector<std::vector<int64_t>> calls;
  std::vector<uint8_t> priv;
  // A fiber leaves live at end, at kill, or at a ret with no call. pred is all ones outside a
  // predicated region, so step can AND it in without asking whether a region is open.
  lanemask live, pred;
  lanemask killed; // fibers a kill ended
  lanemask helpers; // fibers that run for their quad alone: they write no memory
  // Render-target outputs aliases gave: [lane * 32 + target * 4 + component],
  // with a bit per entry set and one for half values.
  std::vector<uint32_t> rt_values;
  std::vector<uint32_t> rt_set, rt_half;
  bool at_barrier = false, done = false, waits_preamble = false;
  lanemask after_barrier; // fibers whose next instruction must carry (ss) and (sy)
  // All live fibers at pc_all (their own counters are then stale): the
  // common case needs no per-fiber bookkeeping.
  bool converged = true;
  int64_t pc_all = 0;
  // scoreboard
  uint32_t cycle = 0;
  std::vector<lanemask> pend;     // [unit * hazard_bits + bit]
  std::vector<unit_writes> writes; // [unit]
  // One byte per constant component holding pend_ss or pend_sy. Unlike the register bits it is not
  // kept per fiber, because the constant file belongs to the whole engine, though each wave tracks
  // its own writes to it.
  std::vector<uint8_t> const_pend;
  // Tested for non-zero alone, to skip scanning the scoreboard when nothing was marked. After a
  // flag has been handled, ss_count and sy_count become 0 or 1, so they are not exact numbers of
  // pending results.
  unsigned ss_count = 0, sy_count = 0, const_count = 0;
  std::vector<alias_entry> aliases; // the alias table for the next texture instruction
  uint32_t alias_count = 0;         // the entries its first alias.tex gives
};

// Kept by the engine and not reset between workgroups, so the preamble runs once per run. The
// first wave to reach shps moves none to running, other waves wait in step while it runs, and shpe
// moves it to done, after which shps branches over it.
enum class preamble_state { none, running, done };

// Runs one dispatch or one run of a graphics stage from decoding to result. step drives each
// instruction through the hazard checks, execute and account, and the first fault stops everything
// by returning false up the call chain. The scoreboard functions take the issuing fibers and the
// aliases from fields that step sets, so they are meaningful only during a step.
struct engine {
  const shader_dispatch &d;
  shader_memory &mem;
  std::vector<uop> prog;
  // Working copies of the dispatch's constants, padded with zeros to a fixed size. stc, stsc,
  // ldc.k and ldg.k change consts, and the changes last through the following workgroups of the
  // run.
  std::vector<uint32_t> consts, shared_consts;
  std::vector<uint8_t> local;
  std::vector<wave> waves;
  shader_result res;
  uint32_t alu_delay, non_alu_delay, src2_delay;
  bool scalar_alu;
  preamble_state preamble = preamble_state::none;
  uint32_t group_id[3] = {};
  // Equal to the execution mask after predication, and set by step before the checks. owners,
  // pend_of, mark and clear_bits depend on it without having it as a parameter.
  lanemask fibers; // the fibers that issue the instruction being run
  // Render-target outputs the preamble's aliases gave every fiber.
  uint32_t rt_uniform[32] = {}, rt_uniform_set = 0, rt_uniform_half = 0;
  const std::vector<alias_entry> *tex_aliases = nullptr; // in effect for the instruction being run

  // Generation 7 gets delays of 2 cycles between ALU instructions, 5 to other readers and 1 of
  // grace for the third source of a mad; the other generations get 3, 6 and 2. The scalar ALU is
  // on from generation 7, and on generation 6 when the dispatch asks for it.
  engine(const shader_dispatch &dd, shader_memory &m) : d(dd), mem(m) {
    alu_delay = d.generation == 7 ? 2 : 3;
    non_alu_delay = alu_delay + 3;
    src2_delay = d.generation == 7 ? 1 : 2;
    scalar_alu = d.generation >= 7 || d.gen6_scalar_alu;
  }

  // ---------------------------------------------------------------- faults

  bool fault(const wave &w, int64_t pc, const std::string &why) {
    if (!res.ok) return false;
    res.ok = false;
    char head[96];
    std::string text = pc >= 0 && (size_t)pc < d.code.size() ? disassemble_word(d.code[pc], d.generation) : "";
    snprintf(head, sizeof head, "shader fault at 0x%llx (instruction %lld, wave %u): ",
             (unsigned long long)(d.code_address + 8 * (uint64_t)pc), (long long)pc, w.index);
    res.fault = head + (text.empty() ? std::string() : "\"" + text + "\": ") + why;
    return false;
  }

  static std::string reg_name(unsigned num, bool half) {
    static const char comp[] = "xyzw";
    char b[24];
    if (num == 244 || num == 245)
      snprintf(b, sizeof b, "a%u.x", num - 244);
    else if (num >= 248 && num < 252)
      snprintf(b, sizeof b, "p0.%c", comp[num & 3]);
    else
      snprintf(b, sizeof b, "%sr%u.%c", half ? "h" : "", num >> 2, comp[num & 3]);
    return b;
  }

  // ---------------------------------------------------------------- registers

  uint32_t &full_ref(wave &w, unsigned comp, unsigned lane) {
    static uint32_t sink;
    if (comp < gpr_comps) return w.gpr[comp * w.lanes + lane];
    if (comp < 224) return w.shared[comp - 192];
    if (comp < 256) return w.special[(comp - 224) * w.lanes + lane];
    sink = 0;
    return sink;
  }

  // Example: hr1.y is number 5, so it is read from full component 2 (r0.z), upper 16 bits. Shared
  // half numbers count from 192 in the same way: 195 is the upper half of 193. Special registers
  // have no halves, so a half read takes their low 16 bits.
  uint32_t read_comp(wave &w, unsigned comp, bool half, unsigned lane) {
    if (!half || comp >= 224) {
      uint32_t v = full_ref(w, comp, lane);
      return half ? v & 0xffff : v;
    }
    unsigned base = comp < gpr_comps ? 0 : 192;
    uint32_t v = full_ref(w, base + ((comp - base) >> 1), lane);
    return (v >> (16 * (comp & 1))) & 0xffff;
  }

  void write_comp(wave &w, unsigned comp, bool half, unsigned lane, uint32_t v) {
    const unsigned full = !half || comp >= 224 ? comp : comp < gpr_comps ? comp >> 1 : 192 + ((comp - 192) >> 1);
    // While an instruction executes, shared_writer names its first fiber, and the writes of the
    // other fibers to a shared register are dropped. Without this the last lane visited would win.
    // The number is reduced to its full component first, so that half shared registers are caught
    // too.
    if (full >= 192 && full < 224 && w.shared_writer >= 0 && (int)lane != w.shared_writer) return;
    if (!half || comp >= 224) {
      full_ref(w, comp, lane) = half ? v & 0xffff : v;
      return;
    }
    unsigned base = comp < gpr_comps ? 0 : 192;
    uint32_t &r = full_ref(w, base + ((comp - base) >> 1), lane);
    unsigned sh = 16 * (comp & 1);
    r = (r & ~(0xffffu << sh)) | (v & 0xffff) << sh;
  }

  // The low 16 bits taken as signed, so a0.x can index backwards from a relative operand's offset.
  int32_t a0(wave &w, unsigned lane) { return (int16_t)w.special[(244 - 224) * w.lanes + lane]; }
  // One value stands for the wave, taken from the first live fiber, and 0 when no fiber is live.
  // The first live fiber may differ from the first fiber executing when the wave has diverged.
  uint32_t a1(wave &w) {
    int l = w.live.first();
    return l < 0 ? 0 : w.special[(245 - 224) * w.lanes + l];
  }

  // Constants past the end of the file read as 0 and raise no fault.
  uint32_t konst(unsigned comp, bool half) {
    uint32_t v = comp < consts.size() ? consts[comp] : 0;
    return half ? v & 0xffff : v;
  }

  // k is the repeat index, which advances the operand only when it carries (r). Relative numbers
  // wrap at 512 registers or 2048 constants, so a negative sum cannot index outside the storage:
  // registers past 255 read 0. An immediate does not advance here, and the varying reads add k
  // themselves.
  uint32_t read(wave &w, const operand &o, unsigned k, unsigned lane) {
    unsigned step = o.r ? k : 0;
    switch (o.kind) {
    case operand::reg: return read_comp(w, o.num + step, o.half, lane);
    case operand::konst: return konst(o.num + step, o.half);
    case operand::imm: return o.value;
    case operand::rel_reg: return read_comp(w, (unsigned)(a0(w, lane) + o.off + (int)step) & 0x1ff, o.half, lane);
    case operand::rel_const: return konst((unsigned)(a0(w, lane) + o.off + (int)step) & 0x7ff, o.half);
    default: return 0;
    }
  }

  // A destination advances with every repeat, with no (r) needed, unlike the sources in read.
  // Operand kinds other than a register or a relative register are ignored.
  void write(wave &w, const operand &o, unsigned k, unsigned lane, uint32_t v) {
    if (o.kind == operand::reg)
      write_comp(w, o.num + k, o.half, lane, v);
    else if (o.kind == operand::rel_reg)
      write_comp(w, (unsigned)(a0(w, lane) + o.off + (int)k) & 0x1ff, o.half, lane, v);
  }

  // The first entry that matches in both number and precision wins. Outside an instruction that
  // takes the alias table the pointer is null, and registers are read as they stand.
  const alias_entry *aliased(unsigned num, bool half) const {
    if (!tex_aliases) return nullptr;
    for (const alias_entry &a : *tex_aliases)
      if (a.num == num && a.half == half) return &a;
    return nullptr;
  }

  // A texture instruction's register read, through the alias table.
  uint32_t tex_read(wave &w, unsigned num, bool half, unsigned lane) {
    // The replacement is read in its own precision and as a plain operand, so a constant or an
    // immediate can take a register's place. The result is cut to 16 bits when the replaced
    // register is a half one.
    if (const alias_entry *a = aliased(num, half)) {
      uint32_t v = read(w, a->src, 0, lane);
      return half ? v & 0xffff : v;
    }
    return read_comp(w, num, half, lane);
  }

  // ---------------------------------------------------------------- scoreboard

  // r63.x is where prefetches (descriptor loads, resinfo) discard their
  // results: nothing lands there, so nothing waits for it.
  static int unit_of(unsigned num, bool half, unsigned &count) {
    // Full r2.y is number 9 and covers units 18 and 19, and hr4.z is number 18 and covers unit 18,
    // so a write of one is seen by a read of the other. A special component takes one unit
    // whatever the precision. -1 means the register is not tracked, and callers skip it.
    count = half ? 1 : 2;
    if (num == 252) return -1;
    if (num < gpr_comps) return half ? num : 2 * num;
    if (num < 224) return 384 + (half ? num - 192 : 2 * (num - 192));
    count = 1;
    if (num < 256) return 448 + (num - 224);
    return -1;
  }

  bool is_alu(const uop &u) { return u.cat >= 1 && u.cat <= 3; }

  // A descriptor prefetch: a sample into r63.x, whose whole result is
  // discarded; it reads its descriptor only, so no coordinate waits.
  static bool prefetch(const uop &u) {
    return u.o == op::sam && u.dst.kind == operand::reg && u.dst.num == 252 && !u.dst.half;
  }

  // Tells whether the instruction is issued to the scalar ALU: an ALU instruction with a shared
  // destination, or one marked uniform. A mov counts only when its source is a constant, an
  // immediate or another shared register. movs and movmsk gather from the wave and stay vector
  // instructions.
  bool is_scalar(const uop &u) {
    if (!scalar_alu || !is_alu(u) || u.o == op::movs || u.o == op::movmsk) return false;
    if (u.uniform_dst) return true;
    if (u.dst.kind != operand::reg || u.dst.num < 192 || u.dst.num >= 224) return false;
    if (u.o == op::mov) {
      const operand &s = u.src[0];
      return s.kind == operand::konst || s.kind == operand::imm || (s.kind == operand::reg && s.num >= 192 && s.num < 224);
    }
    return true;
  }

  // Jumps, the predicate branches and scalar instructions do not advance the cycle count, so they
  // do not help to fill the delay between a vector ALU result and its reader.
  bool counts_cycles(const uop &u) {
    if (u.cat == 0) return u.o != op::jump && u.o != op::br && u.o != op::brao && u.o != op::braa;
    return is_alu(u) && !is_scalar(u);
  }

  // Depends on the enumerators from mad_u16 to mad_f being adjacent in op. These instructions read
  // their third source src2_delay cycles later, and check_reads allows for that.
  bool mad_family(op o) { return o >= op::mad_u16 && o <= op::mad_f; }

  // How many components source i reads.
  unsigned source_comps(const uop &u, unsigned i) {
    switch (u.o) {
    case op::stg: return i == 0 ? 2 : i == 1 ? std::max(1u, u.size) : 1;
    case op::ldg: return i == 0 ? 2 : 1;
    case op::ldg_k: return i == 0 ? 2 : 1;
    case op::stl:
    case op::stp: return i == 1 ? std::max(1u, u.size) : 1;
    case op::stib: return i == 2 ? u.type_size : i == 1 ? u.dims : 1;
    case op::ldib: return i == 2 ? 0 : i == 1 ? u.dims : 1;
    // The value tuple: the placeholder the old value returns in, the data, then the compare value.
    case op::atomic_b: return i == 2 ? (u.atomic == atomic_kind::cmpxchg ? 3 : 2) : i == 1 ? u.dims : 1;
    case op::atomic_g: return i == 0 ? 2 : u.atomic == atomic_kind::cmpxchg ? 2 : 1;
    case op::atomic_l: return u.atomic == atomic_kind::cmpxchg && i == 1 ? 2 : 1;
    case op::stc: return std::max(1u, u.size);
    // The third source is a register pair, texture index then sampler index, in descriptor modes
    // 1, 2, 3 and 5, the modes in which texture_names reads both.
    case op::sam: return i == 0 ? u.dims : i == 1 ? u.size : u.desc_mode < 6 && u.desc_mode != 0 && u.desc_mode != 4 ? 2 : 1;
    default: return 1;
    }
  }

  // Checks one source read at cycle e over comps components, and returns false once it has
  // reported a fault. The tests run from flags to delays: a flag's wait is lifted by (ss) or (sy)
  // on this instruction, while an ALU delay passes only with cycles.
  bool check_operand(wave &w, const uop &u, int64_t pc, const operand &o, unsigned comps, uint32_t e, bool scalar) {
    if (o.kind == operand::konst || o.kind == operand::rel_const) {
      if (!w.const_count) return true;
      for (unsigned c = 0; c < comps; c++) {
        uint8_t p = 0;
        // A relative index may land on any constant, so a single pending one anywhere is enough to
        // demand the flag.
        if (o.kind == operand::rel_const) {
          for (uint8_t b : w.const_pend) p |= b;
        } else if (o.num + c < w.const_pend.size()) {
          p = w.const_pend[o.num + c];
        }
        if ((p & pend_ss) && !u.ss) return fault(w, pc, "reads a constant written by stc or stsc without (ss)");
        if ((p & pend_sy) && !u.sy) return fault(w, pc, "reads a constant loaded by ldc.k without (sy)");
      }
      return true;
    }
    if (o.kind != operand::reg) return true;
    bool alu = is_alu(u);
    for (unsigned c = 0; c < comps; c++) {
      unsigned num = o.num + c, n;
      int base = unit_of(num, o.half, n);
      if (base < 0) continue;
      // Under a repeat the components are read one per cycle. With (rpt2) the third component is
      // read at e + 2, so it may depend on a result that lands two cycles after the first read.
      // Without a repeat all components are read at e.
      uint32_t at = e + ((o.r || comps > 1) && u.rpt ? c : 0);
      // The instruction does not read the register itself when an alias replaces it. Its
      // replacement is checked on its own in check_reads.
      if (aliased(num, o.half)) continue;
      for (unsigned k = 0; k < n; k++) {
        unsigned un = base + k;
        uint8_t p = pend_of(w, un);
        if ((p & pend_ss) && !u.ss)
          return fault(w, pc, "reads " + reg_name(num, o.half) + " before its result is ready: needs (ss)");
        if ((p & pend_sy) && !u.sy)
          return fault(w, pc, "reads " + reg_name(num, o.half) + " before its result is ready: needs (sy)");
        // A scalar result passes without a flag to another scalar instruction of the same
        // precision. Vector readers, and scalar ones of the other precision, need (ss).
        if ((p & (pend_scalar_half | pend_scalar_full)) && !u.ss) {
          bool same = scalar && ((p & pend_scalar_half) ? o.half : !o.half);
          if (!same)
            return fault(w, pc, "reads " + reg_name(num, o.half) + " written by the scalar ALU: needs (ss)");
        }
        uint32_t ready = 0;
        const unit_writes &uw = w.writes[un];
        for (unsigned i = 0; i < uw.n; i++) {
          const alu_write &x = uw.e[i];
          if (!(x.lanes & fibers).any()) continue;
          // Example for generation 7: a full result recorded at cycle 10 is ready at 12 for a full
          // ALU source, and at 15 for a half source or an instruction that is not ALU. Entries
          // written by other fibers were skipped above, since those results cannot reach this
          // fiber.
          bool same_precision = (x.kind == alu_half) == o.half && x.kind != alu_special;
          ready = std::max(ready, x.cycle + (alu && same_precision ? alu_delay : non_alu_delay));
        }
        if (at < ready) {
          char b[96];
          snprintf(b, sizeof b, " %u cycle%s too early: needs (nop) or instructions between", ready - at,
                   ready - at == 1 ? "" : "s");
          return fault(w, pc, "reads " + reg_name(num, o.half) + b);
        }
      }
    }
    return true;
  }

  static bool shared_unit(unsigned un) { return un >= 384 && un < 448; }
  lanemask &bit(wave &w, unsigned un, unsigned b) { return w.pend[un * hazard_bits + b]; }
  // Shared registers answer for every lane, so a wait there holds fibers that did not issue the
  // result. The other units answer for the issuing fibers alone.
  lanemask owners(unsigned un) { return shared_unit(un) ? ~lanemask{} : fibers; }

  // The hazard bits of a unit that hold back one of the issuing fibers.
  uint8_t pend_of(wave &w, unsigned un) {
    uint8_t p = 0;
    for (unsigned b = 0; b < hazard_bits; b++)
      if ((bit(w, un, b) & fibers).any()) p |= (uint8_t)(1u << b);
    return p;
  }

  // Clears the bits for the issuing fibers (every fiber in the shared
  // registers); true when some are left for other fibers.
  bool clear_bits(wave &w, uint8_t bits) {
    // Reports bits of any kind that remain, including kinds this call was not asked to clear. The
    // caller's count may then stay non-zero with nothing of its own left, which costs one more
    // scan later and no wrong answer.
    bool left = false;
    for (unsigned un = 0; un < units; un++) {
      const lanemask keep = ~owners(un);
      for (unsigned b = 0; b < hazard_bits; b++) {
        lanemask &l = bit(w, un, b);
        if ((bits >> b) & 1) l = l & keep;
        left |= l.any();
      }
    }
    return left;
  }

  void clear_flags(wave &w, const uop &u) {
    if (u.ss && w.ss_count) w.ss_count = clear_bits(w, cleared_by_ss);
    if (u.sy && w.sy_count) w.sy_count = clear_bits(w, cleared_by_sy);
    // Constant bits are dropped for the whole wave at once because they are not held per fiber.
    // The count returns to 0 only when neither kind remains.
    if ((u.ss || u.sy) && w.const_count) {
      bool left = false;
      for (uint8_t &p : w.const_pend) {
        if (u.ss) p &= ~pend_ss;
        if (u.sy) p &= ~pend_sy;
        left |= p;
      }
      if (!left) w.const_count = 0;
    }
  }

  // Runs before check_writes and clears the instruction's flags first, so both checks see the
  // scoreboard as the instruction finds it after its waits. The barrier rule comes before that, as
  // it asks for both flags whether or not a register is pending.
  bool check_reads(wave &w, const uop &u, int64_t pc) {
    if (((w.after_barrier & fibers).any() || u.o == op::shpe) && !(u.ss && u.sy))
      return fault(w, pc, u.o == op::shpe ? "shpe needs (ss) and (sy)"
                                          : "the first instruction after a barrier or cache operation needs (ss) and (sy)");
    clear_flags(w, u);
    // an alias.tex source is read by the texture instruction it is for
    if (u.o == op::end || u.o == op::alias) return true;
    bool scalar = is_scalar(u);
    if (tex_aliases)
      for (const alias_entry &a : *tex_aliases)
        if (!check_operand(w, u, pc, a.src, 1, w.cycle, scalar)) return false;
    // A prefetch discards its result and reads no coordinates, so its first two sources are left
    // out and the check starts at the descriptor operand.
    for (unsigned i = prefetch(u) ? 2 : 0; i < u.nsrc && i < 4; i++) {
      const operand &o = u.src[i];
      uint32_t delay = 0;
      // swz and gat read source i in cycle i, so a later source may be produced up to i cycles
      // later than the first.
      if (u.o == op::swz || u.o == op::gat) delay = i;
      if (mad_family(u.o) && i == 2) delay = src2_delay;
      unsigned comps = source_comps(u, i);
      // With (r) under a repeat, the operand steps through rpt + 1 consecutive components, in
      // place of the count the operation reads by itself.
      if (u.rpt && o.r) comps = u.rpt + 1;
      if (!check_operand(w, u, pc, o, comps, w.cycle + delay, scalar)) return false;
    }
    // a0.x of relative operands and movs, the predicates of flow instructions
    for (unsigned i = 0; i < u.nsrc && i < 4; i++)
      if (u.src[i].kind == operand::rel_reg || u.src[i].kind == operand::rel_const || (i == 0 && u.movs_a0)) {
        operand a;
        a.kind = operand::reg;
        a.num = 244;
        if (!check_operand(w, u, pc, a, 1, w.cycle, scalar)) return false;
      }
    // Flow instructions name their predicates in comp1 and comp2 and not as source operands, so
    // the loop above misses them. p0.x to p0.w are numbers 248 to 251, written as special results
    // and therefore subject to the longer ALU delay.
    if (u.o == op::br || u.o == op::brao || u.o == op::braa || u.o == op::bany || u.o == op::ball ||
        u.o == op::kill || u.o == op::predt || u.o == op::predf) {
      operand p;
      p.kind = operand::reg;
      p.num = (uint16_t)(248 + u.comp1);
      if (!check_operand(w, u, pc, p, 1, w.cycle, false)) return false;
      if (u.o == op::brao || u.o == op::braa) {
        p.num = (uint16_t)(248 + u.comp2);
        if (!check_operand(w, u, pc, p, 1, w.cycle, false)) return false;
      }
    }
    return true;
  }

  // A result of the issuing fibers: what it leaves pending replaces what
  // the unit's earlier results left for them; reads still going on stay.
  void mark(wave &w, unsigned num, bool half, uint8_t pend, uint8_t wk, uint32_t cyc) {
    unsigned n;
    int base = unit_of(num, half, n);
    if (base < 0) return;
    for (unsigned k = 0; k < n; k++) {
      const unsigned un = base + k;
      const lanemask lanes = owners(un);
      // Covers pend_ss to pend_scalar_full, the first four bits of pend_bits. The war bits above
      // them belong to earlier asynchronous reads, which a new result does not end.
      for (unsigned b = 0; b < 4; b++) {
        lanemask &l = bit(w, un, b);
        l = (pend >> b) & 1 ? l | lanes : l & ~lanes;
      }
      note_write(w, un, lanes, wk, cyc);
    }
    if (pend & (pend_ss | pend_scalar_half | pend_scalar_full)) w.ss_count++;
    if (pend & pend_sy) w.sy_count++;
  }

  // Takes the issuing lanes out of older entries, since their newest result is what a reader now
  // waits for, and drops entries that no reader can still be too early for. With ready_now it
  // stops there; otherwise it adds the new result.
  void note_write(wave &w, unsigned un, const lanemask &lanes, uint8_t wk, uint32_t cyc) {
    unit_writes &uw = w.writes[un];
    unsigned kept = 0;
    for (unsigned i = 0; i < uw.n; i++) {
      alu_write x = uw.e[i];
      x.lanes = x.lanes & ~lanes;
      // non_alu_delay is the longest delay check_operand can ask for, so an entry that old can no
      // longer cause a fault. On generation 7 an entry of cycle 10 is kept until the count reaches
      // 15.
      if (x.lanes.any() && x.cycle + non_alu_delay > w.cycle) uw.e[kept++] = x;
    }
    uw.n = (uint8_t)kept;
    if (wk == ready_now || !lanes.any()) return;
    if (uw.n == max_writes) {
      // more writers in flight than kept apart: merged the safe way, the
      // later cycle and the longer delay for all of them
      alu_write &x = uw.e[max_writes - 1];
      x.lanes = x.lanes | lanes;
      x.cycle = std::max(x.cycle, cyc);
      if (x.kind != wk) x.kind = alu_special;
      return;
    }
    uw.e[uw.n++] = {cyc, wk, lanes};
  }

  // Results that (ss) waits for. Together with sy_producer it chooses the pending bit in account;
  // an instruction in neither list that writes a per-fiber register lands after a known number of
  // cycles or at once.
  bool ss_producer(const uop &u) {
    return u.cat == 4 || u.o == op::getfiberid || u.o == op::shfl || u.o == op::ldl || u.o == op::atomic_l ||
           u.o == op::resinfo;
  }

  bool sy_producer(const uop &u) {
    return u.cat == 5 || u.o == op::ldg || u.o == op::ldp || u.o == op::ldc || u.o == op::atomic_g ||
           u.o == op::atomic_b || u.o == op::ldib;
  }

  // Calls f(register number, half, index) for every component u writes.
  template <typename F> void each_dst(const uop &u, F f) {
    unsigned comps = 1;
    const operand *dst = &u.dst;
    switch (u.o) {
    case op::ldg:
    case op::ldl:
    case op::ldp: comps = std::max(1u, u.size); break;
    case op::ldc: comps = u.type_size; break;
    case op::ldib: comps = u.type_size; break;
    case op::resinfo: comps = u.dims; break;
    // atomic.b returns the old value in the first component of its value tuple, which is a source
    // operand, so that operand serves as the destination here and in first_dst.
    case op::atomic_b: dst = &u.src[2]; break;
    case op::movmsk: comps = u.rpt + 1u; break;
    default:
      if (is_alu(u)) comps = u.rpt + 1u;
      if (u.cat == 5) comps = __builtin_popcount(u.wrmask ? u.wrmask : 1);
      break;
    }
    if (u.o == op::alias || u.o == op::alias_rt || u.pair_start) return; // binds, or writes nothing
    // texture results land at their components' places
    if (u.o == op::sam) {
      if (prefetch(u)) return;
      // The destination number follows the component's place and not the count of bits set: a mask
      // of x and z writes num and num + 2 and leaves num + 1 alone.
      for (unsigned c = 0; c < 4; c++)
        if (((u.wrmask ? u.wrmask : 1) >> c) & 1 && u.dst.kind == operand::reg) f(u.dst.num + c, u.dst.half, c);
      return;
    }
    if (u.o == op::swz || u.o == op::sct) {
      for (unsigned k = 0; k < (u.o == op::swz ? 2u : 4u); k++)
        if (u.dsts[k].kind == operand::reg) f(u.dsts[k].num, u.dsts[k].half, k);
      return;
    }
    if (dst->kind != operand::reg) return;
    for (unsigned c = 0; c < comps; c++) f(dst->num + c, dst->half, c);
  }

  static bool shared_reg(const operand &o) { return o.kind == operand::reg && o.num >= 192 && o.num < 224; }
  const operand &first_dst(const uop &u) { return u.o == op::atomic_b ? u.src[2] : u.dst; }

  // Writes must wait for results still landing in the same registers and for
  // asynchronous reads of them still going on.
  bool check_writes(wave &w, const uop &u, int64_t pc) {
    // ok stops the walk at the first fault, as a lambda cannot leave each_dst early. A scalar
    // instruction may overwrite a register that an earlier scalar one reads (war_scalar) without a
    // flag, which a vector instruction may not.
    bool scalar = is_scalar(u), ok = true;
    each_dst(u, [&](unsigned num, bool half, unsigned) {
      unsigned n;
      int base = unit_of(num, half, n);
      for (unsigned k = 0; ok && base >= 0 && k < n; k++) {
        uint8_t p = pend_of(w, base + k);
        const char *need = nullptr, *landed = "before an earlier result in it landed",
                   *read = "while an earlier instruction may still read it", *what = landed;
        if ((p & pend_ss) && !u.ss)
          need = "(ss)";
        else if ((p & pend_sy) && !u.sy)
          need = "(sy)";
        else if (((p & war_ss) && !u.ss) || ((p & war_scalar) && !scalar && !u.ss))
          need = "(ss)", what = read;
        else if ((p & war_ss_or_sy) && !u.ss && !u.sy)
          need = "(ss) or (sy)", what = read;
        if (!need) continue;
        ok = fault(w, pc, "writes " + reg_name(num, half) + " " + what + ": needs " + need);
      }
    });
    return ok;
  }

  // Asynchronous instructions read their sources after issue.
  void mark_async_reads(wave &w, const uop &u) {
    // Only instructions of categories 4 to 6, and those that write a shared register, can leave a
    // read outstanding. A scalar instruction marks war_scalar, ones in the (ss) domain mark
    // war_ss, and the rest, texture reads and most loads, mark war_ss_or_sy.
    bool shared_dst = shared_reg(first_dst(u)), scalar = is_scalar(u);
    if (!(u.cat >= 4 && u.cat <= 6) && !shared_dst) return;
    bool ss_domain = shared_dst || u.cat == 4 || u.o == op::getfiberid || u.o == op::ldl || u.o == op::stg ||
                     u.o == op::stl || u.o == op::stp || u.o == op::stib || u.o == op::shfl || u.o == op::stc;
    std::vector<operand> srcs(u.src, u.src + std::min<unsigned>(u.nsrc, 4));
    std::vector<unsigned> counts;
    // Source counts follow check_reads: none for the coordinates of a prefetch, rpt + 1 for a
    // repeated (r) source. The alias sources are appended behind them, one component each, because
    // the instruction reads those as well.
    for (unsigned i = 0; i < srcs.size(); i++)
      counts.push_back(prefetch(u) && i < 2 ? 0 : u.rpt && srcs[i].r ? u.rpt + 1 : source_comps(u, i));
    if (tex_aliases)
      for (const alias_entry &a : *tex_aliases) {
        srcs.push_back(a.src);
        counts.push_back(1);
      }
    for (unsigned i = 0; i < srcs.size(); i++) {
      const operand &o = srcs[i];
      if (o.kind != operand::reg) continue;
      // Of a scalar instruction's sources, just the shared registers and a0.x are recorded as
      // still being read; its other registers may be overwritten at once.
      if (scalar && !shared_reg(o) && o.num != 244) continue;
      const unsigned war = __builtin_ctz(scalar ? war_scalar : ss_domain ? war_ss : war_ss_or_sy);
      for (unsigned c = 0; c < counts[i]; c++) {
        unsigned n;
        // Within the instruction's own operands an aliased register is not read, so it holds back
        // no writer. The appended alias sources have an index of nsrc or more and skip this test.
        int base = i < u.nsrc && aliased(o.num + c, o.half) ? -1 : unit_of(o.num + c, o.half, n);
        for (unsigned k = 0; base >= 0 && k < n; k++) {
          lanemask &l = bit(w, base + k, war);
          l = l | owners(base + k);
        }
      }
      // Both counts are raised because war_ss_or_sy is lifted by either flag, and clear_flags does
      // not scan when the count for its flag is 0.
      w.ss_count++;
      w.sy_count++;
    }
  }

  // Records the results of u issued at the current cycle.
  void account(wave &w, const uop &u) {
    bool counted = counts_cycles(u);
    if (counted) w.cycle += 1;
    uint32_t wc = w.cycle;
    const operand *dst = &first_dst(u);
    if ((u.o == op::stc || u.o == op::stsc) && u.size) {
      unsigned base = (u.o == op::stc && u.a1 ? a1(w) : 0) + u.const_dst;
      for (unsigned c = 0; c < u.size && base + c < w.const_pend.size(); c++) w.const_pend[base + c] |= pend_ss;
      w.const_count++;
    }
    if (u.o == op::ldc_k) {
      unsigned base = a1(w);
      for (unsigned c = 0; c < 4 * u.size && base + c < w.const_pend.size(); c++) w.const_pend[base + c] |= pend_sy;
      w.const_count++;
    }
    bool shared_dst = shared_reg(*dst);
    if (sy_producer(u)) {
      // A load into a shared register leaves both kinds of wait, so its reader needs (ss) and (sy)
      // together.
      each_dst(u, [&](unsigned n, bool h, unsigned) { mark(w, n, h, pend_sy | (shared_dst ? pend_ss : 0), ready_now, 0); });
    } else if (ss_producer(u) || (shared_dst && !is_scalar(u))) {
      each_dst(u, [&](unsigned n, bool h, unsigned) { mark(w, n, h, pend_ss, ready_now, 0); });
    } else if (is_scalar(u)) {
      each_dst(u, [&](unsigned n, bool h, unsigned) { mark(w, n, h, h ? pend_scalar_half : pend_scalar_full, ready_now, 0); });
    } else if (is_alu(u)) {
      each_dst(u, [&](unsigned n, bool h, unsigned c) {
        uint8_t kind = n >= 224 ? alu_special : h ? alu_half : alu_full;
        // Component c of a repeated instruction is written c cycles after the first, so a reader
        // of the last component has to wait longer than a reader of the first.
        mark(w, n, h, 0, kind, wc + (u.rpt ? c : 0) + (u.o == op::swz || u.o == op::sct ? c : 0));
      });
    } else {
      each_dst(u, [&](unsigned n, bool h, unsigned) { mark(w, n, h, 0, ready_now, 0); });
    }
    mark_async_reads(w, u);
    // Fibers that execute a category 7 instruction owe both flags on their next one, and any other
    // instruction pays the debt for the fibers that run it. The two alias operations are of that
    // category but synchronize nothing.
    w.after_barrier = (w.after_barrier & ~fibers) | (u.cat == 7 && u.o != op::alias && u.o != op::alias_rt ? fibers : lanemask{});
    // swz moves its two components, gat and sct their four, a cycle each
    // (the word has no repeat field for them)
    const unsigned multi = u.o == op::swz ? 1 : u.o == op::gat || u.o == op::sct ? 3 : 0;
    // Example: an ALU instruction with (rpt2) and (nop1) takes 4 cycles, one at the top of the
    // function and 1 + 2 here. Scalar instructions and uncounted branches add nothing, so their
    // nop field has no effect.
    if (counted) w.cycle += u.nop + (u.cat == 0 ? u.rpt : is_alu(u) ? u.rpt + multi : 0);
  }

  // ---------------------------------------------------------------- values

  static float fsrc(const operand &o, uint32_t raw) {
    float f = o.half ? f16_to_f32((uint16_t)raw) : as_f(raw);
    if (o.abs) f = fabsf(f);
    if (o.neg) f = -f;
    return f;
  }

  // Saturation turns NaN into 0 explicitly, because min and max with a NaN depend on the order of
  // their arguments. Rounding to half precision comes last.
  static uint32_t fdst(const uop &u, float f) {
    if (u.sat) f = std::isnan(f) ? 0.0f : std::min(std::max(f, 0.0f), 1.0f);
    return u.dst.half ? f32_to_f16(f) : f_bits(f);
  }

  // Applies not, then absolute value, then negation, to a value sign-extended from 16 bits for
  // half sources. Negating in unsigned arithmetic keeps the most negative number at itself and
  // avoids signed overflow.
  static int32_t isrc(const operand &o, uint32_t raw) {
    uint32_t v = o.half ? (uint32_t)(int32_t)(int16_t)raw : raw;
    if (o.bnot) v = ~v;
    if (o.abs && (int32_t)v < 0) v = 0u - v;
    if (o.neg) v = 0u - v;
    return (int32_t)v;
  }

  // A negated or inverted half value keeps ones above bit 15: -1 reads as 0xffffffff. Callers that
  // compare, shift right or count bits mask it to the operation's width first.
  static uint32_t usrc(const operand &o, uint32_t raw) {
    uint32_t v = o.half ? raw & 0xffff : raw;
    if (o.neg) v = -v;
    if (o.bnot) v = ~v;
    return v;
  }

  // The float negate of a value selected bit for bit.
  static uint32_t fneg_bits(const operand &o, uint32_t raw) {
    return o.neg ? raw ^ (o.half ? 0x8000u : 0x80000000u) : raw;
  }

  // (sat) of a move into a float type: clamped to [0, 1], NaN to 0.
  static uint32_t saturated(uint32_t bits, uint8_t type) {
    float f = type == 0 ? f16_to_f32((uint16_t)bits) : as_f(bits);
    f = std::isnan(f) ? 0.0f : std::min(std::max(f, 0.0f), 1.0f);
    return type == 0 ? f32_to_f16(f) : f_bits(f);
  }

  // Doubles hold 32-bit integers and floats exactly, so one function serves signed, unsigned and
  // float compares. With a NaN every condition is false except not-equal, the default.
  static bool compare(uint8_t cond, double a, double b) {
    switch (cond) {
    case 0: return a < b;
    case 1: return a <= b;
    case 2: return a > b;
    case 3: return a >= b;
    case 4: return a == b;
    default: return a != b;
    }
  }

  // The type codes as convert reads them: 0 and 1 are 16- and 32-bit floats, 2 and 3 unsigned, 4
  // and 5 signed, each pair 16 bits then 32, and 6 and 7 are bytes held in a half or a full
  // register.
  static bool type_half(uint8_t t) { return t == 0 || t == 2 || t == 4 || t == 6; }
  static bool type_float(uint8_t t) { return t <= 1; }
  static bool type_signed(uint8_t t) { return t == 4 || t == 5; }
  static unsigned type_bytes(uint8_t t) { return t == 6 || t == 7 ? 1 : type_half(t) ? 2 : 4; }

  static double rounded(double v, uint8_t round, bool to_int) {
    switch (round) {
    case 1: return std::nearbyint(v);
    case 2: return std::ceil(v);
    case 3: return std::floor(v);
    default: return to_int ? std::trunc(v) : v;
    }
  }

  // Moves and conversions between the eight types.
  static uint32_t convert(uint32_t raw, uint8_t st, uint8_t dt, uint8_t round, bool sat = false) {
    if (sat) return saturated(convert(raw, st, dt, round), dt);
    if (st == dt) return type_half(st) ? raw & 0xffff : raw;
    double v;
    switch (st) {
    case 0: v = f16_to_f32((uint16_t)raw); break;
    case 1: v = as_f(raw); break;
    case 2: v = raw & 0xffff; break;
    case 3: v = raw; break;
    case 4: v = (int16_t)raw; break;
    case 5: v = (int32_t)raw; break;
    default: v = raw & 0xff; break;
    }
    if (type_float(dt)) {
      // To a float the mode rounds to the destination's precision, not to an
      // integer: nearest even is the plain conversion; the directed modes
      // step the nearest value one unit toward +inf (2) or -inf (3) when it
      // lies on the wrong side.
      const bool up = round == 2, down = round == 3;
      if (dt == 1) {
        float f = (float)v;
        // Example: 16777217 has no 32-bit float and converts to 16777216. Rounding up sees that
        // this lies below the value and steps to 16777218; rounding down keeps it.
        if ((up && f < v) || (down && f > v)) f = std::nextafter(f, up ? INFINITY : -INFINITY);
        return f_bits(f);
      }
      uint16_t h = f32_to_f16((float)v);
      const double hv = f16_to_f32(h);
      if (!std::isnan(v) && ((up && hv < v) || (down && hv > v))) {
        const bool toward_magnitude = (h & 0x8000) ? down : up;
        // Half floats are ordered like their magnitude bits, so adding 1 moves away from zero and
        // subtracting 1 moves toward it. A zero has no smaller magnitude, so it steps to the
        // smallest value of the other sign.
        h = toward_magnitude ? uint16_t(h + 1) : (h & 0x7fff) ? uint16_t(h - 1) : uint16_t((h ^ 0x8000) | 1);
      }
      return h;
    }
    if (type_float(st)) {
      if (std::isnan(v)) return 0;
      v = rounded(v, round, true);
      double lo = type_signed(dt) ? (dt == 4 ? -32768.0 : -2147483648.0) : 0.0;
      double hi = dt == 2 ? 65535.0 : dt == 3 ? 4294967295.0 : dt == 4 ? 32767.0 : dt == 5 ? 2147483647.0 : 255.0;
      // Clamping before the cast makes out-of-range floats saturate: -5.0 becomes 0 for an
      // unsigned type and 300.0 becomes 255 for a byte. It also keeps infinities away from the
      // integer cast, which is undefined for them in C++.
      v = std::min(std::max(v, lo), hi);
      int64_t i = (int64_t)v;
      return type_half(dt) ? (uint32_t)i & 0xffff : (uint32_t)i;
    }
    // Conversions between integers wrap, unlike those from floats: -1 becomes 0xffff in 16 bits
    // and 0xff in a byte. A signed source widens with its sign because v already holds the signed
    // value.
    int64_t i = (int64_t)v;
    if (dt == 6 || dt == 7) return (uint32_t)i & 0xff;
    return type_half(dt) ? (uint32_t)i & 0xffff : (uint32_t)i;
  }

  static uint32_t bitrev(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; i++) r |= ((v >> i) & 1) << (31 - i);
    return r;
  }

  // One lane of a category 2 or 3 instruction.
  uint32_t alu(const uop &u, uint32_t a, uint32_t b, uint32_t c) {
    const operand &s0 = u.src[0], &s1 = u.src[1], &s2 = u.src[2];
    bool h = u.src_half;
    uint32_t mask = h ? 0xffff : 0xffffffff;
    unsigned shmask = h ? 15 : 31;
    // Half sources make a 16-bit operation, whose result a full destination
    // receives zero-extended.
    auto ures = [&](uint64_t v) { return (uint32_t)v & (u.dst.half || (h && u.dst.num < 248) ? 0xffff : 0xffffffff); };
    switch (u.o) {
    case op::add_f: return fdst(u, fsrc(s0, a) + fsrc(s1, b));
    case op::mul_f: return fdst(u, fsrc(s0, a) * fsrc(s1, b));
    case op::min_f: return fdst(u, fminf(fsrc(s0, a), fsrc(s1, b)));
    case op::max_f: return fdst(u, fmaxf(fsrc(s0, a), fsrc(s1, b)));
    case op::add_f_mul2: return fdst(u, (fsrc(s0, a) + fsrc(s1, b)) * 2.0f);
    case op::mul_f_mul2: return fdst(u, fsrc(s0, a) * fsrc(s1, b) * 2.0f);
    case op::add_f_div2: return fdst(u, (fsrc(s0, a) + fsrc(s1, b)) * 0.5f);
    case op::mul_f_div2: return fdst(u, fsrc(s0, a) * fsrc(s1, b) * 0.5f);
    case op::sign_f: {
      float f = fsrc(s0, a);
      // Zeros and NaNs are neither greater nor less than 0, so they come back unchanged, a
      // negative zero with its sign.
      return fdst(u, f > 0 ? 1.0f : f < 0 ? -1.0f : f);
    }
    case op::absneg_f: return fdst(u, fsrc(s0, a));
    case op::floor_f: return fdst(u, floorf(fsrc(s0, a)));
    case op::ceil_f: return fdst(u, ceilf(fsrc(s0, a)));
    case op::rndne_f: return fdst(u, nearbyintf(fsrc(s0, a)));
    case op::rndaz_f: return fdst(u, roundf(fsrc(s0, a)));
    case op::trunc_f: return fdst(u, truncf(fsrc(s0, a)));
    case op::absneg_s: return ures((uint32_t)isrc(s0, a));
    case op::not_b: return ures(~usrc(s0, a));
    case op::bfrev_b: return ures(h ? bitrev(usrc(s0, a) & 0xffff) >> 16 : bitrev(usrc(s0, a)));
    // Without a bit to find, the count is all ones (-1): the find-msb
    // and find-lsb translations select it as their "none" result.
    case op::clz_b: {
      uint32_t v = usrc(s0, a) & mask;
      // __builtin_clz counts over 32 bits and is undefined for 0, hence the test. For half sources
      // the 16 bits above the value are taken off: a half 1 gives 31 - 16 = 15.
      return ures(v ? __builtin_clz(v) - (h ? 16 : 0) : 0xffffffffu);
    }
    case op::clz_s: {
      int32_t v = isrc(s0, a);
      // Inverting a negative value turns the search for its first zero bit below the sign into a
      // search for a one. Both 0 and -1 become 0 here and give the "none" result.
      uint32_t x = (uint32_t)(v < 0 ? ~v : v) & mask;
      return ures(x ? __builtin_clz(x) - (h ? 16 : 0) : 0xffffffffu);
    }
    case op::cbits_b: return ures(__builtin_popcount(usrc(s0, a) & mask));
    case op::setrm: return ures(a);
    // (sat) clamps integer sums and differences to the operation's range:
    // unsigned at 0 and all ones, signed at its minimum and maximum
    case op::add_u:
    case op::sub_u: {
      // The sum is formed in 64 bits from masked sources, so a carry out of the operation's width
      // is visible to the clamp: half 65000 + 1000 saturates to 65535, and 3 - 5 to 0.
      const uint64_t x = usrc(s0, a) & mask, y = usrc(s1, b) & mask;
      if (!u.sat) return ures(u.o == op::add_u ? x + y : x - y);
      if (u.o == op::sub_u) return ures(x < y ? 0 : x - y);
      return ures(std::min<uint64_t>(x + y, mask));
    }
    case op::add_s:
    case op::sub_s: {
      if (!u.sat) return ures(u.o == op::add_s ? (uint64_t)usrc(s0, a) + usrc(s1, b) : (uint64_t)usrc(s0, a) - usrc(s1, b));
      const int64_t x = isrc(s0, a), y = isrc(s1, b), r = u.o == op::add_s ? x + y : x - y;
      const int64_t hi = h ? INT16_MAX : INT32_MAX, lo = h ? INT16_MIN : INT32_MIN;
      return ures((uint64_t)std::min(std::max(r, lo), hi));
    }
    case op::min_u: return ures(std::min(usrc(s0, a) & mask, usrc(s1, b) & mask));
    case op::max_u: return ures(std::max(usrc(s0, a) & mask, usrc(s1, b) & mask));
    case op::min_s: return ures((uint32_t)std::min(isrc(s0, a), isrc(s1, b)));
    case op::max_s: return ures((uint32_t)std::max(isrc(s0, a), isrc(s1, b)));
    case op::and_b: return ures(usrc(s0, a) & usrc(s1, b));
    case op::or_b: return ures(usrc(s0, a) | usrc(s1, b));
    case op::xor_b: return ures(usrc(s0, a) ^ usrc(s1, b));
    case op::mul_u24: return ures((uint64_t)(a & 0xffffff) * (b & 0xffffff));
    case op::mul_s24:
      // Shifting left and then arithmetically right by 8 copies bit 23 into the top byte: 0xffffff
      // becomes -1. The product is formed in 64 bits and cut to the low 32 on return.
      return ures((uint64_t)((int64_t)(((int32_t)(a << 8)) >> 8) * (int64_t)(((int32_t)(b << 8)) >> 8)));
    case op::mull_u: return ures((uint64_t)(a & 0xffff) * (b & 0xffff));
    case op::shl_b: return ures((uint64_t)usrc(s0, a) << (usrc(s1, b) & shmask));
    case op::shr_b: return ures((usrc(s0, a) & mask) >> (usrc(s1, b) & shmask));
    case op::ashr_b: return ures((uint32_t)(isrc(s0, a) >> (usrc(s1, b) & shmask)));
    case op::mgen_b: {
      uint32_t bits = usrc(s1, b), lo = usrc(s0, a);
      // Builds a run of ones, first source the position and second the length: length 4 at
      // position 8 gives 0xf00. Lengths of 32 and more give all ones and positions of 32 and more
      // give 0; both are tested apart because C++ shifts are undefined at the operand's width.
      uint64_t m = bits >= 32 ? 0xffffffffull : (1ull << bits) - 1;
      return ures(lo >= 32 ? 0 : m << lo);
    }
    case op::getbit_b: return ures((usrc(s0, a) >> (usrc(s1, b) & shmask)) & 1);
    case op::cmps_f:
    case op::cmpv_f: {
      bool t = compare(u.cond, fsrc(s0, a), fsrc(s1, b));
      // The cmps forms return 1 or 0, and the cmpv forms all ones or 0, which ures cuts to 16 bits
      // where the result is a half one.
      return u.o == op::cmps_f ? t : t ? ures(~0ull) : 0;
    }
    case op::cmps_u:
    case op::cmpv_u: {
      bool t = compare(u.cond, usrc(s0, a) & mask, usrc(s1, b) & mask);
      return u.o == op::cmps_u ? t : t ? ures(~0ull) : 0;
    }
    case op::cmps_s:
    case op::cmpv_s: {
      bool t = compare(u.cond, isrc(s0, a), isrc(s1, b));
      return u.o == op::cmps_s ? t : t ? ures(~0ull) : 0;
    }
    // three sources
    case op::mad_f: return fdst(u, fsrc(s0, a) * fsrc(s1, b) + fsrc(s2, c));
    case op::mad_f_mul2: return fdst(u, (fsrc(s0, a) * fsrc(s1, b) + fsrc(s2, c)) * 2.0f);
    case op::mad_f_div2: return fdst(u, (fsrc(s0, a) * fsrc(s1, b) + fsrc(s2, c)) * 0.5f);
    case op::mad_u16: return ures((uint64_t)(a & 0xffff) * (b & 0xffff) + usrc(s2, c));
    case op::mad_s16: return ures((uint64_t)((int64_t)(int16_t)a * (int16_t)b + isrc(s2, c)));
    case op::madsh_u16: return ures(((uint64_t)(a & 0xffff) * (b & 0xffff) << 16) + usrc(s2, c));
    // Multiplies the high half of the first source by the low half of the second and adds the
    // product shifted up by 16. mull_u, then this twice with the factors swapped, gives the low 32
    // bits of a full product.
    case op::madsh_m16: return ures(((uint64_t)(a >> 16) * (b & 0xffff) << 16) + usrc(s2, c));
    case op::mad_u24: return ures((uint64_t)(a & 0xffffff) * (b & 0xffffff) + usrc(s2, c));
    case op::mad_s24:
      return ures((uint64_t)((int64_t)(((int32_t)(a << 8)) >> 8) * (((int32_t)(b << 8)) >> 8) + isrc(s2, c)));
    // The middle source decides: non-zero takes the first source, zero the third. Negation flips
    // the float sign bit and leaves the rest of the selected bits as they were.
    case op::sel_b: return ures((b & mask) ? fneg_bits(s0, a) : fneg_bits(s2, c));
    case op::sel_f: return ures(fsrc(s1, b) != 0.0f ? fneg_bits(s0, a) : fneg_bits(s2, c));
    case op::sad_s: {
      int64_t x = isrc(s0, a), y = isrc(s1, b);
      return ures((uint64_t)((x > y ? x - y : y - x) + isrc(s2, c)));
    }
    case op::shrm: return ures(((a & mask) >> (b & shmask)) & c);
    case op::shlm: return ures(((uint64_t)a << (b & shmask)) & c);
    case op::shrg: return ures(((a & mask) >> (b & shmask)) | c);
    case op::shlg: return ures(((uint64_t)a << (b & shmask)) | c);
    case op::andg: return ures((a & b) | c);
    case op::dp4acc:
    case op::dp2acc: {
      int64_t sum = (int32_t)c;
      // dp4acc sums four byte products and dp2acc two, from the upper two bytes when pack is set.
      // The second source's bytes are taken as unsigned in both cases, while signedness applies to
      // the first source: bytes 0xff and 2 add -2 with it and 510 without.
      unsigned n = u.o == op::dp4acc ? 4 : 2, shift0 = u.o == op::dp2acc && u.pack ? 16 : 0;
      for (unsigned i = 0; i < n; i++) {
        uint32_t x = (a >> (shift0 + 8 * i)) & 0xff, y = (b >> (shift0 + 8 * i)) & 0xff;
        int64_t xv = u.signedness ? (int8_t)x : x;
        sum += xv * (int64_t)y;
      }
      return ures((uint64_t)sum);
    }
    default: return 0;
    }
  }

  // A float of `bits` bits one unit in the last place up (ulp > 0) or down;
  // zeros, infinities and NaNs stay, and no finite value becomes infinite.
  static uint32_t ulp_moved(uint32_t x, unsigned bits, int ulp) {
    const uint32_t sign = 1u << (bits - 1), exp_mask = bits == 16 ? 0x7c00u : 0x7f800000u, mag = x & (sign - 1);
    if (!mag || (x & exp_mask) == exp_mask) return x;
    // The sign is kept and only the magnitude moves, so up means larger for positive values and
    // smaller for negative ones: 1.0 (0x3f800000) becomes 0x3f800001, and -1.0 becomes 0xbf7fffff.
    const uint32_t moved = ((x & sign) == 0) == (ulp > 0) ? mag + 1 : mag - 1;
    return (moved & exp_mask) == exp_mask ? x : (x & sign) | moved;
  }

  // Special functions through the host's libm: double precision, rounded to
  // the destination's precision once; then, in the dispatch's perturbed
  // mode, moved one unit in the last place as a hardware unit may err
  // (saturated results are left exact).
  uint32_t sfu(const uop &u, uint32_t a) {
    const uint32_t exact = sfu_exact(u, a);
    return d.sfu_ulp && !u.sat ? ulp_moved(exact, u.dst.half ? 16 : 32, d.sfu_ulp) : exact;
  }

  uint32_t sfu_exact(const uop &u, uint32_t a) {
    double x = fsrc(u.src[0], a), r;
    switch (u.o) {
    case op::rcp: r = 1.0 / x; break;
    case op::rsq: r = 1.0 / std::sqrt(x); break;
    case op::log2: r = std::log2(x); break;
    case op::exp2: r = std::exp2(x); break;
    case op::sin: r = std::sin(x); break;
    case op::cos: r = std::cos(x); break;
    default: r = std::sqrt(x); break;
    }
    return fdst(u, (float)r);
  }

  // ---------------------------------------------------------------- memory

  bool access(wave &w, int64_t pc, uint64_t addr, void *buf, uint64_t n, bool wr) {
    std::string why;
    if (mem.rw(addr, buf, n, wr, why)) return true;
    char b[64];
    snprintf(b, sizeof b, "%s of %llu bytes at 0x%llx: ", wr ? "store" : "load", (unsigned long long)n,
             (unsigned long long)addr);
    return fault(w, pc, b + why);
  }

  // A 64-bit address from two consecutive 32-bit components, low half first, out of constants or
  // of the fiber's registers.
  uint64_t address(wave &w, const operand &o, unsigned lane) {
    if (o.kind == operand::konst) return konst(o.num, false) | (uint64_t)konst(o.num + 1, false) << 32;
    return read_comp(w, o.num, false, lane) | (uint64_t)read_comp(w, o.num + 1, false, lane) << 32;
  }

  static uint32_t from_bytes(const uint8_t *p, unsigned bytes) {
    uint32_t v = 0;
    memcpy(&v, p, bytes);
    return v;
  }

  // Serves workgroup-shared and private memory. The negative test comes first, because the cast to
  // unsigned in the second test would otherwise hide it. An access that ends past the space is a
  // fault, not a read of zeros.
  bool local_rw(wave &w, int64_t pc, std::vector<uint8_t> &m, int64_t off, void *buf, unsigned n, bool wr,
                const char *space) {
    if (off < 0 || (uint64_t)off + n > m.size()) {
      char b[96];
      snprintf(b, sizeof b, "%s memory access of %u bytes at offset %lld outside its %zu bytes", space, n,
               (long long)off, m.size());
      return fault(w, pc, b);
    }
    if (wr)
      memcpy(m.data() + off, buf, n);
    else
      memcpy(buf, m.data() + off, n);
    return true;
  }

  // The buffer a slot or a bindless descriptor names (elem: bytes per
  // element); false after a fault. An unset uniform slot reads as zeros.
  bool buffer(wave &w, int64_t pc, const uop &u, uint32_t index, bool ubo, uint64_t elem, shader_descriptor &out) {
    out = {};
    if (!u.bindless) {
      const std::vector<shader_descriptor> &v = ubo ? d.ubos : d.ibos;
      if (index < v.size()) out = v[index];
      else if (!ubo) return fault(w, pc, "storage slot " + std::to_string(index) + " has no descriptor");
      return true;
    }
    // Three bits of base choose the descriptor set, and the low six bits of its address are
    // dropped because sets are 64-byte aligned. A zero address is reported as an unbound set.
    // Entries are 64 bytes each.
    uint64_t set = d.descriptor_sets[u.base & 7] & ~0x3full;
    if (!set) return fault(w, pc, "descriptor set " + std::to_string(u.base & 7) + " is not bound");
    uint32_t words[16];
    if (!access(w, pc, set + (uint64_t)index * 64, words, sizeof words, false)) return false;
    if (ubo) {
      // A uniform descriptor holds a 49-bit address in its first word and the low 17 bits of the
      // second, with the size in 16-byte units in the 15 bits above: a field of 4 is 64 bytes.
      out = {words[0] | (uint64_t)(words[1] & 0x1ffff) << 32, (uint64_t)(words[1] >> 17) * 16};
      return true;
    }
    // The view counts its size and its offset from the 64-byte aligned
    // base in elements of its own format, which may be narrower than the
    // access (a 16-bit view serves 32-bit loads).
    uint64_t n;
    const texel_format *f = find_format(d.generation >= 8 ? words[3] & 0xff : (words[0] >> 22) & 0xff);
    // The size of one element in bytes: 8 for a two-channel 32-bit format. A format missing from
    // the table falls back to the size of the instruction's access.
    const uint64_t unit = f ? f->bits / 8 * f->channels : elem;
    if (d.generation >= 8) {
      out.address = words[0] | (uint64_t)(words[1] & 0x1ffff) << 32;
      n = words[2] & 0x3fffffff;
    } else {
      out.address = ((words[4] & ~0x3fu) | (uint64_t)words[5] << 32) + ((words[2] >> 16) & 0x3f) * unit;
      n = words[1] & 0x3fffffff;
    }
    out.size = n * unit;
    if (f) out.channel_bytes = f->bits / 8, out.channels = f->channels;
    out.elements = n;
    return true;
  }

  // Returns the value to store; the caller keeps old as the result. inc and dec wrap within 0 to
  // v: with v = 3, inc goes 2, 3, 0 and dec goes 1, 0, 3. A failed cmpxchg returns old, so the
  // store that follows changes nothing.
  static uint32_t atomic_op(atomic_kind k, uint32_t old, uint32_t v, uint32_t cmp, bool sign) {
    switch (k) {
    case atomic_kind::add: return old + v;
    case atomic_kind::sub: return old - v;
    case atomic_kind::xchg: return v;
    case atomic_kind::inc: return old >= v ? 0 : old + 1;
    case atomic_kind::dec: return old == 0 || old > v ? v : old - 1;
    case atomic_kind::cmpxchg: return old == cmp ? v : old;
    case atomic_kind::min: return sign ? (uint32_t)std::min((int32_t)old, (int32_t)v) : std::min(old, v);
    case atomic_kind::max: return sign ? (uint32_t)std::max((int32_t)old, (int32_t)v) : std::max(old, v);
    case atomic_kind::and_: return old & v;
    case atomic_kind::or_: return old | v;
    default: return old ^ v;
    }
  }

  // ---------------------------------------------------------------- textures

  // The texel formats a buffer descriptor may carry: hardware format code,
  // channels, bits per channel, and how a channel reads.
  enum class channel_kind : uint8_t { uint, sint, sfloat, unorm, snorm };
  struct texel_format {
    uint8_t code, channels, bits;
    channel_kind kind;
  };
  // Null for a code outside the table. buffer then falls back to the instruction's element size,
  // while texture_descriptor turns it into a fault.
  static const texel_format *find_format(uint32_t code) {
    static const texel_format formats[] = {
        {75, 1, 32, channel_kind::uint},   {76, 1, 32, channel_kind::sint},   {74, 1, 32, channel_kind::sfloat},
        {104, 2, 32, channel_kind::uint},  {105, 2, 32, channel_kind::sint},  {103, 2, 32, channel_kind::sfloat},
        {131, 4, 32, channel_kind::uint},  {132, 4, 32, channel_kind::sint},  {130, 4, 32, channel_kind::sfloat},
        {24, 1, 16, channel_kind::uint},   {25, 1, 16, channel_kind::sint},   {23, 1, 16, channel_kind::sfloat},
        {21, 1, 16, channel_kind::unorm},  {22, 1, 16, channel_kind::snorm},  {70, 2, 16, channel_kind::uint},
        {71, 2, 16, channel_kind::sint},   {69, 2, 16, channel_kind::sfloat}, {67, 2, 16, channel_kind::unorm},
        {68, 2, 16, channel_kind::snorm},  {99, 4, 16, channel_kind::uint},   {100, 4, 16, channel_kind::sint},
        {98, 4, 16, channel_kind::sfloat}, {96, 4, 16, channel_kind::unorm},  {97, 4, 16, channel_kind::snorm},
        {5, 1, 8, channel_kind::uint},     {6, 1, 8, channel_kind::sint},     {3, 1, 8, channel_kind::unorm},
        {4, 1, 8, channel_kind::snorm},    {17, 2, 8, channel_kind::uint},    {18, 2, 8, channel_kind::sint},
        {15, 2, 8, channel_kind::unorm},   {16, 2, 8, channel_kind::snorm},   {51, 4, 8, channel_kind::uint},
        {52, 4, 8, channel_kind::sint},    {48, 4, 8, channel_kind::unorm},   {50, 4, 8, channel_kind::snorm},
    };
    for (const texel_format &f : formats)
      if (f.code == code) return &f;
    return nullptr;
  }

  // A buffer texture as its descriptor describes it.
  struct buffer_texture {
    uint64_t address = 0, elements = 0;
    // Stays null for an all-zero descriptor, and texture uses that to return zeros without
    // touching memory.
    const texel_format *format = nullptr;
    uint8_t swizzle[4] = {0, 1, 2, 3}; // per component: channel 0..3, 4 zero, 5 one
  };

  bool texture_descriptor(wave &w, int64_t pc, uint32_t set_index, uint32_t index, buffer_texture &t) {
    uint32_t words[16];
    if (!descriptor_words(w, pc, set_index, index, words, 16)) return false;
    uint32_t type, code;
    uint64_t offset = 0;
    if (d.generation >= 8) {
      type = (words[1] >> 17) & 7;
      code = words[3] & 0xff;
      t.address = words[0] | (uint64_t)(words[1] & 0x1ffff) << 32;
      t.elements = words[2] & 0x3fffffff;
      // Translates generation 8's component codes to those of buffer_texture: 3 to 6 select
      // channels 0 to 3, 2 gives one, and the others give zero. Earlier generations already use
      // the numbering of swizzle, with codes above 5 reduced to 5.
      static const uint8_t codes[8] = {4, 4, 5, 0, 1, 2, 3, 4};
      for (unsigned c = 0; c < 4; c++) t.swizzle[c] = codes[(words[3] >> (10 + 3 * c)) & 7];
    } else {
      type = words[2] >> 29;
      code = (words[0] >> 22) & 0xff;
      t.address = (words[4] & ~0x3fu) | (uint64_t)(words[5] & 0x1ffff) << 32;
      t.elements = words[1] & 0x3fffffff;
      offset = (words[2] >> 16) & 0x3f;
      for (unsigned c = 0; c < 4; c++) t.swizzle[c] = std::min<uint8_t>((words[0] >> (4 + 3 * c)) & 7, 5);
    }
    // An all-zero descriptor is a null one: every fetch reads zeros.
    bool null = true;
    for (uint32_t x : words) null &= x == 0;
    if (null) return true;
    if (type != 4)
      return fault(w, pc, "texture descriptor " + std::to_string(index) + " of type " + std::to_string(type) +
                              " is not a buffer: images are not simulated");
    t.format = find_format(code);
    if (!t.format) return fault(w, pc, "texture format " + std::to_string(code) + " is not simulated");
    // The offset counts elements, so it becomes bytes only after the format is known: an offset of
    // 3 in a format of four 8-bit channels adds 12.
    t.address += offset * (t.format->bits / 8 * t.format->channels);
    return true;
  }

  // One channel converted to the destination type; false when the
  // conversion is not one the texture unit makes.
  static bool texel_channel(const texel_format &f, uint32_t raw, uint8_t type, uint32_t &out) {
    bool want_float = type_float(type);
    if (f.kind == channel_kind::uint || f.kind == channel_kind::sint) {
      if (want_float) return false;
      if (f.kind == channel_kind::sint && f.bits < 32)
        raw = (uint32_t)((int32_t)(raw << (32 - f.bits)) >> (32 - f.bits));
      out = type_half(type) ? raw & 0xffff : raw;
      return true;
    }
    if (!want_float) return false;
    float v;
    uint32_t max = f.bits == 32 ? 0xffffffffu : (1u << f.bits) - 1;
    if (f.kind == channel_kind::sfloat)
      v = f.bits == 32 ? as_f(raw) : f16_to_f32((uint16_t)raw);
    else if (f.kind == channel_kind::unorm)
      v = (float)raw / (float)max;
    else
      v = std::max(-1.0f, (float)((int32_t)(raw << (32 - f.bits)) >> (32 - f.bits)) / (float)(max >> 1));
    out = type == 0 ? f32_to_f16(v) : f_bits(v);
    return true;
  }

  // The set and index of the texture and of the sampler an instruction
  // names for fiber l: immediates, a register pair, and a1.x, which holds
  // the sampler's set and the index the word has no room for.
  bool texture_names(wave &w, const uop &u, int64_t pc, unsigned l, uint32_t &tset, uint32_t &tex, uint32_t &sset,
                     uint32_t &samp) {
    if (u.desc_mode == 8 && d.texture_slots) {
      // A slot of the fragment stage's texture-state table.
      tset = sset = state_slots;
      tex = u.tex;
      samp = u.samp;
      return true;
    }
    if (u.desc_mode == 8 || u.desc_mode == 0 || u.desc_mode == 4)
      return fault(w, pc, "texture state slots are not simulated: only bindless descriptors");
    tset = sset = u.base & 7;
    tex = u.tex;
    samp = u.samp;
    // Modes 1, 2, 3 and 5 take both indices from registers, texture first. They are read per
    // fiber, so fibers of one wave may name different textures, and through the alias table like
    // the coordinates.
    if (u.desc_mode < 6) {
      tex = tex_read(w, u.src[2].num, false, l);
      samp = tex_read(w, u.src[2].num + 1, false, l);
    }
    // a1.x carries the sampler's set in its low 3 bits. In mode 7 the bits above give an index,
    // the sampler's from generation 7 on and the texture's before it: 42 means set 2 and index 5.
    if (u.desc_mode == 1 || u.desc_mode == 3 || u.desc_mode == 7) {
      const uint32_t a = a1(w);
      sset = a & 7;
      if (u.desc_mode == 7) (d.generation >= 7 ? samp : tex) = a >> 3;
    }
    return true;
  }

  // One past the highest descriptor set number, 7, so a set of this value can stand for the state
  // tables without clashing with a real set.
  static constexpr uint32_t state_slots = 8;
  bool descriptor_words(wave &w, int64_t pc, uint32_t set_index, uint32_t index, uint32_t *words, unsigned n) {
    if (set_index == state_slots) {
      // The word count tells the two tables apart: 16 words ask for a texture and 4 for a sampler.
      // Sampler slots are 16 bytes apart, whereas in a descriptor set both kinds take 64 bytes.
      // Only the texture table has a count to check the index against.
      if (n != 16) {
        if (!d.sampler_slots)
          return fault(w, pc, "sampler state slot " + std::to_string(index) + " with no sampler table");
        return access(w, pc, d.sampler_slots + (uint64_t)index * 16, words, 4ull * n, false);
      }
      if (index >= d.texture_slot_count)
        return fault(w, pc, "texture state slot " + std::to_string(index) + " past the " +
                                std::to_string(d.texture_slot_count) + " of the fragment stage's table");
      return access(w, pc, d.texture_slots + (uint64_t)index * 64, words, 4ull * n, false);
    }
    uint64_t set = d.descriptor_sets[set_index & 7] & ~0x3full;
    if (!set) return fault(w, pc, "descriptor set " + std::to_string(set_index & 7) + " is not bound");
    return access(w, pc, set + (uint64_t)index * 64, words, 4ull * n, false);
  }

  static uint32_t descriptor_type(const uint32_t *words, uint32_t generation) {
    return generation >= 8 ? (words[1] >> 17) & 7 : words[2] >> 29;
  }

  // isam of buffer textures: texel fetches, or with .v consecutive elements
  // of the instruction's type.
  bool texture(wave &w, const uop &u, int64_t pc, const lanemask &m) {
    if (u.sample_flags & (sf_offset | sf_3d | sf_array | sf_shadow))
      return fault(w, pc, "isam of a buffer texture with texel offsets, 3D or array coordinates");
    unsigned esz = type_bytes(u.src_type);
    bool ok = true;
    // Results are gathered for the whole wave and written once all fibers have succeeded, so a
    // fiber's write cannot change what a later one reads through a shared register.
    std::vector<uint32_t> vals((size_t)w.lanes * 4, 0);
    m.each([&](unsigned l) {
      if (!ok) return;
      uint32_t tset = 0, index = 0, sset = 0, samp = 0;
      if (!(ok = texture_names(w, u, pc, l, tset, index, sset, samp))) return;
      buffer_texture t;
      if (!(ok = texture_descriptor(w, pc, tset, index, t))) return;
      uint64_t x = (uint64_t)tex_read(w, u.src[0].num, u.src[0].half, l) + (uint32_t)u.offset;
      uint32_t *out = &vals[(size_t)l * 4];
      if (!t.format) return;
      unsigned fbytes = t.format->bits / 8, tbytes = fbytes * t.format->channels;
      if (u.raw_view) {
        // consecutive elements of the instruction's type
        uint64_t bytes = t.elements * tbytes;
        for (unsigned k = 0, c = 0; ok && c < 4; c++) {
          // Elements are packed by set mask bits while results keep their component's place: a
          // mask of y and w reads elements x and x + 1 into the second and fourth result. Elements
          // past the view's end read 0.
          if (!((u.wrmask ? u.wrmask : 1) >> c & 1)) continue;
          uint64_t at = (x + k++) * esz;
          uint32_t v = 0;
          if (at + esz <= bytes) ok = access(w, pc, t.address + at, &v, esz, false);
          out[c] = v;
        }
        return;
      }
      uint32_t channel[4] = {0, 0, 0, 0};
      // Past the end no memory is read and the channels stay 0. The swizzle still applies, so a
      // component set to one, or the fourth component of a format without it, reads as one there
      // too.
      if (x < t.elements) {
        uint8_t texel[16] = {};
        if (!(ok = access(w, pc, t.address + x * tbytes, texel, tbytes, false))) return;
        for (unsigned c = 0; c < t.format->channels; c++) channel[c] = from_bytes(texel + c * fbytes, fbytes);
      }
      bool float_type = type_float(u.src_type);
      uint32_t one = float_type ? (u.src_type == 0 ? 0x3c00u : 0x3f800000u) : 1u;
      for (unsigned c = 0; c < 4; c++) {
        if (!((u.wrmask ? u.wrmask : 1) >> c & 1)) continue;
        uint8_t sw = t.swizzle[c];
        uint32_t v = 0;
        if (sw == 5) {
          v = one;
        } else if (sw < 4) {
          uint32_t raw = sw < t.format->channels ? channel[sw] : 0;
          if (sw >= t.format->channels) {
            v = sw == 3 ? one : 0;
          } else if (!texel_channel(*t.format, raw, u.src_type, v)) {
            ok = fault(w, pc, "isam of a texel format into a type it does not convert to");
            return;
          }
        }
        out[c] = v;
      }
    });
    if (!ok) return false;
    m.each([&](unsigned l) {
      for (unsigned c = 0; c < 4; c++)
        if ((u.wrmask ? u.wrmask : 1) >> c & 1) write_comp(w, u.dst.num + c, u.dst.half, l, vals[(size_t)l * 4 + c]);
    });
    return true;
  }

  // Every other texture instruction, and isam of images, through the
  // texture unit.
  bool sample(wave &w, const uop &u, int64_t pc, const lanemask &m) {
    // a descriptor prefetch: the result goes nowhere
    if (u.dst.kind == operand::reg && u.dst.num == 252) return true;
    const sample_instr si = sample_of(u);
    const bool needs_sampler = si.op == sample_op::sam || si.op == sample_op::samb || si.op == sample_op::saml ||
                               si.op == sample_op::samgq || si.op == sample_op::gather || si.op == sample_op::getlod;
    std::vector<sample_lane> lanes(w.lanes);
    bool ok = true, buffers = false, images = false;
    m.each([&](unsigned l) {
      if (!ok) return;
      uint32_t tset = 0, tex = 0, sset = 0, samp = 0;
      if (!(ok = texture_names(w, u, pc, l, tset, tex, sset, samp))) return;
      sample_lane &ln = lanes[l];
      ln.active = true;
      if (!(ok = descriptor_words(w, pc, tset, tex, ln.tex_words, 16))) return;
      bool null = true;
      for (uint32_t x : ln.tex_words) null &= x == 0;
      // Null descriptors count as neither kind, so fibers that hold one can share an instruction
      // with buffer or with image descriptors.
      if (!null) (descriptor_type(ln.tex_words, d.generation) == 4 ? buffers : images) = true;
      if (needs_sampler && !(ok = descriptor_words(w, pc, sset, samp, ln.samp_words, 4))) return;
      ln.src_half = u.src[0].half;
      for (unsigned k = 0; k < u.dims && k < 12; k++) ln.src0[k] = tex_read(w, u.src[0].num + k, u.src[0].half, l);
      for (unsigned k = 0; k < u.size && k < 6; k++) ln.src1[k] = tex_read(w, u.src[1].num + k, u.src[1].half, l);
    });
    if (!ok) return false;
    // An isam through a buffer descriptor is a texel fetch and goes to texture, as does one with
    // .v even when all the descriptors are null. A wave that mixes both kinds faults because each
    // path handles the whole wave.
    if (si.op == sample_op::isam && (buffers || u.raw_view)) {
      if (images && buffers) return fault(w, pc, "isam over buffer and image descriptors at once is not simulated");
      return texture(w, u, pc, m);
    }
    texture_env env{d, mem};
    std::string why;
    // Inactive lanes are passed along with active left unset, so the texture unit sees the whole
    // wave in lane order. Sources were all read before this point, and results are written only
    // after it succeeds.
    if (!sample_wave(env, si, lanes, why)) return fault(w, pc, why);
    m.each([&](unsigned l) {
      for (unsigned c = 0; c < 4; c++)
        if ((si.wrmask >> c) & 1) write_comp(w, u.dst.num + c, u.dst.half, l, lanes[l].out[c]);
    });
    return true;
  }

  // Typed accesses, image accesses and image sizes through a bindless
  // storage descriptor; false after a fault, `handled` false when the
  // buffer path serves the instruction.
  bool image_memory(wave &w, const uop &u, int64_t pc, const lanemask &m, bool &handled) {
    handled = false;
    if (!u.bindless) return true;
    const unsigned n = u.o == op::atomic_b ? 1 : u.type_size;
    bool ok = true;
    struct lane_view {
      bool image;
      view_desc v;
    };
    std::vector<lane_view> views(w.lanes);
    bool any_image = false, any_buffer = false;
    m.each([&](unsigned l) {
      if (!ok) return;
      uint32_t words[16];
      if (!(ok = descriptor_words(w, pc, u.base, read(w, u.src[0], 0, l), words, 16))) return;
      std::string why;
      bool null = true;
      for (uint32_t x : words) null &= x == 0;
      const uint32_t type = descriptor_type(words, d.generation);
      views[l].image = !null && type != 4;
      // storage buffers keep the buffer path: untyped accesses, sizes, and
      // atomics, which count 32-bit elements
      if (!views[l].image && (!u.typed || u.o == op::resinfo || u.o == op::atomic_b)) {
        any_buffer = true;
        return;
      }
      any_image = true;
      // A size query answers for multisampled images too.
      if (!parse_view(words, d.generation, views[l].v, why, u.o == op::resinfo)) ok = fault(w, pc, why);
    });
    // handled is still false here, so a wave without views to serve returns to the buffer path,
    // and a fault returns false.
    if (!ok || !any_image) return ok;
    if (any_buffer) return fault(w, pc, "one access through buffer and image descriptors at once is not simulated");
    handled = true;
    texture_env env{d, mem};
    const bool half = type_half(u.src_type);
    m.each([&](unsigned l) {
      if (!ok) return;
      const view_desc &v = views[l].v;
      uint32_t coord[3] = {0, 0, 0};
      for (unsigned k = 0; k < u.dims && k < 3; k++) coord[k] = read_comp(w, u.src[1].num + k, false, l);
      if (!views[l].image) coord[0] += (uint32_t)u.offset;
      std::string why;
      const operand &val = u.src[2];
      if (u.o == op::resinfo) {
        uint32_t size[3];
        image_size(v, size);
        for (unsigned k = 0; k < u.dims && k < 3; k++) write_comp(w, u.dst.num + k, half, l, size[k]);
      } else if (u.o == op::ldib) {
        uint32_t out[4];
        if (!image_load(env, v, coord, u.dims, u.src_type, n, out, why)) {
          ok = fault(w, pc, why);
          return;
        }
        for (unsigned k = 0; k < n && k < 4; k++) write_comp(w, val.num + k, half, l, out[k]);
      } else if (u.o == op::stib) {
        uint32_t in[4] = {0, 0, 0, 0};
        for (unsigned k = 0; k < n && k < 4; k++) in[k] = read_comp(w, val.num + k, half, l);
        if (!image_store(env, v, coord, u.dims, u.src_type, n, in, why)) ok = fault(w, pc, why);
      } else {
        uint64_t at = 0;
        bool inside = false;
        if (!image_atomic_address(env, v, coord, u.dims, at, inside, why)) {
          ok = fault(w, pc, why);
          return;
        }
        uint32_t old = 0;
        // Outside the image nothing is read or written, and the old value returned is 0. Inside,
        // each fiber finishes its load and store before the next fiber starts, so fibers that hit
        // the same texel see each other's results in lane order.
        if (inside) {
          ok = access(w, pc, at, &old, 4, false);
          uint32_t nv = atomic_op(u.atomic, old, read_comp(w, val.num + 1, false, l),
                                  read_comp(w, val.num + 2, false, l), type_signed(u.src_type));
          ok = ok && access(w, pc, at, &nv, 4, true);
        }
        write_comp(w, val.num, false, l, old);
      }
    });
    return ok;
  }

  // m is the execution mask, already without helper fibers for instructions that write global
  // memory. The lambdas go on to the remaining fibers after a fault, so each one tests ok first to
  // do nothing.
  bool memory(wave &w, const uop &u, int64_t pc, const lanemask &m) {
    bool ok = true;
    unsigned esz = type_bytes(u.src_type);
    bool half = type_half(u.src_type);
    switch (u.o) {
    case op::ldg:
    case op::stg:
      m.each([&](unsigned l) {
        if (!ok) return;
        uint64_t a = address(w, u.src[0], l);
        if (u.indexed) {
          const operand &ix = u.o == op::ldg ? u.src[1] : u.src[2];
          // generation 6 counts the offset in units of the access type, later ones in bytes
          uint64_t units = (uint32_t)((read_comp(w, ix.num, false, l) << u.shift) + (uint32_t)u.offset);
          a += d.generation >= 7 ? units : units * esz;
        } else {
          a += (int64_t)u.offset;
        }
        for (unsigned i = 0; ok && i < std::max(1u, u.size); i++) {
          uint8_t b[4] = {};
          if (u.o == op::ldg) {
            ok = access(w, pc, a + i * esz, b, esz, false);
            write_comp(w, u.dst.num + i, half, l, from_bytes(b, esz));
          } else {
            uint32_t v = read_comp(w, u.src[1].num + i, half, l);
            memcpy(b, &v, esz);
            ok = access(w, pc, a + i * esz, b, esz, true);
          }
        }
      });
      return ok;
    case op::ldl:
    case op::stl:
    case op::ldp:
    case op::stp:
      m.each([&](unsigned l) {
        if (!ok) return;
        bool priv = u.o == op::ldp || u.o == op::stp;
        bool load = u.o == op::ldl || u.o == op::ldp;
        // Register plus immediate wraps at 32 bits, as the address arithmetic does.
        int64_t off = (uint32_t)(read_comp(w, u.src[0].num, false, l) + (uint32_t)u.offset);
        std::vector<uint8_t> *space = &local;
        std::vector<uint8_t> slice;
        if (priv) {
          // Each fiber owns a slice of private_size bytes at its lane's place. The bounds are
          // tested against that slice here, since local_rw knows the whole vector and would let
          // one fiber reach into its neighbour's slice.
          off += (int64_t)l * d.private_size;
          if (off < (int64_t)l * d.private_size || off + esz * u.size > (int64_t)(l + 1) * d.private_size) {
            ok = fault(w, pc, "private memory access outside the fiber's private memory");
            return;
          }
          space = &w.priv;
        }
        for (unsigned i = 0; ok && i < std::max(1u, u.size); i++) {
          uint8_t b[4] = {};
          if (load) {
            ok = local_rw(w, pc, *space, off + i * esz, b, esz, false, priv ? "private" : "shared");
            write_comp(w, u.dst.num + i, half, l, from_bytes(b, esz));
          } else {
            uint32_t v = read_comp(w, u.src[1].num + i, half, l);
            memcpy(b, &v, esz);
            ok = local_rw(w, pc, *space, off + i * esz, b, esz, true, priv ? "private" : "shared");
          }
        }
      });
      return ok;
    case op::ldc:
      m.each([&](unsigned l) {
        if (!ok) return;
        uint32_t slot = read(w, u.src[1], 0, l), vec = read(w, u.src[0], 0, l);
        shader_descriptor desc;
        ok = buffer(w, pc, u, slot, true, 16, desc);
        for (unsigned i = 0; ok && i < u.type_size; i++) {
          // The register counts 16-byte vectors and the offset 4-byte components: vector 2 with
          // offset 1 starts at byte 36. Each component is tested on its own, so a load across the
          // end returns the leading components and zeros after them.
          uint64_t off = ((uint64_t)vec * 4 + u.offset + i) * 4;
          uint32_t v = 0;
          if (off + 4 <= desc.size) ok = access(w, pc, desc.address + off, &v, 4, false);
          write_comp(w, u.dst.num + i, false, l, v);
        }
      });
      return ok;
    // Fills the constant file that all waves share, so one fiber, the first executing, gives slot
    // and address for all. a1.x holds the first constant to write, size counts vectors of four,
    // and components past the end of the file are dropped.
    case op::ldc_k: {
      int l = m.first();
      uint32_t slot = read(w, u.src[1], 0, l), vec = read(w, u.src[0], 0, l), base = a1(w);
      shader_descriptor desc;
      ok = buffer(w, pc, u, slot, true, 16, desc);
      for (unsigned i = 0; ok && i < 4 * u.size; i++) {
        uint64_t off = ((uint64_t)vec * 4 + i) * 4;
        uint32_t v = 0;
        if (off + 4 <= desc.size) ok = access(w, pc, desc.address + off, &v, 4, false);
        if (base + i < consts.size()) consts[base + i] = v;
      }
      return ok;
    }
    case op::ldg_k: {
      int l = m.first();
      uint64_t a = address(w, u.src[0], l) + (int64_t)u.offset;
      // The second source gives the number of dwords to load. The first constant is the
      // instruction's own field, plus a1.x when the instruction asks for it.
      uint32_t n = read(w, u.src[1], 0, l), base = (u.a1 ? a1(w) : 0) + u.const_dst;
      for (unsigned i = 0; ok && i < n; i++) {
        uint32_t v = 0;
        ok = access(w, pc, a + 4 * i, &v, 4, false);
        if (base + i < consts.size()) consts[base + i] = v;
      }
      return ok;
    }
    case op::stc: {
      int l = m.first();
      uint32_t base = (u.a1 ? a1(w) : 0) + u.const_dst;
      for (unsigned i = 0; i < u.size; i++)
        if (base + i < consts.size()) consts[base + i] = read_comp(w, u.src[0].num + i, half, l);
      return true;
    }
    case op::stsc: {
      if (esz != 4) return fault(w, pc, "stsc copies 32-bit constants only");
      // Widened to 64 bits so that a large start plus the size cannot wrap below the limit. Both
      // ends are checked before anything is copied, so a fault leaves the constants as they were.
      if ((uint64_t)u.src[0].value + u.size > shared_consts.size())
        return fault(w, pc, "stsc reads past the " + std::to_string(shared_consts.size()) + " shared-constant dwords");
      if ((uint64_t)u.const_dst + u.size > consts.size())
        return fault(w, pc, "stsc writes past the constant file");
      for (unsigned i = 0; i < u.size; i++) consts[u.const_dst + i] = shared_consts[u.src[0].value + i];
      return true;
    }
    case op::ldib:
    case op::stib:
    case op::atomic_b:
    case op::resinfo: {
      // Every fiber predicated off: no descriptor to tell an image from a
      // buffer, and nothing to access.
      if (!m.any()) return true;
      bool handled = false;
      if (!image_memory(w, u, pc, m, handled)) return false;
      if (handled) return true;
      if (u.dims > 1 && u.o != op::resinfo) return fault(w, pc, "image dimensions above 1 are not supported");
      m.each([&](unsigned l) {
        if (!ok) return;
        unsigned n = u.o == op::atomic_b ? 1 : u.type_size;
        uint64_t elem = u.typed ? (uint64_t)esz * n : esz;
        shader_descriptor dd;
        if (!(ok = buffer(w, pc, u, read(w, u.src[0], 0, l), false, elem, dd))) return;
        const shader_descriptor *desc = &dd;
        if (u.o == op::resinfo) {
          // The size is counted in the view's elements, whatever the instruction's type.
          write_comp(w, u.dst.num, half, l, (uint32_t)(desc->elements ? desc->elements : desc->size / elem));
          return;
        }
        // A typed access moves texels of the view's format: the channels it
        // has, each of its width, the instruction's other components read 0.
        const bool texels = u.typed && u.o != op::atomic_b && desc->channels;
        const unsigned cb = texels ? desc->channel_bytes : esz, channels = texels ? std::min(n, desc->channels) : n;
        if (texels) elem = (uint64_t)desc->channel_bytes * desc->channels;
        // the element index wraps at 32 bits, as a negative register plus
        // the immediate offset does
        uint64_t off = (uint64_t)(uint32_t)(read_comp(w, u.src[1].num, false, l) + (uint32_t)u.offset) * elem;
        // The access has to fit whole, or it does nothing: loads return zeros, stores are dropped,
        // and an atomic returns 0. No fault is raised for it.
        bool inside = off + (texels ? elem : (uint64_t)esz * n) <= desc->size;
        const operand &v = u.src[2];
        if (u.o == op::atomic_b) {
          uint32_t old = 0;
          if (inside) {
            ok = access(w, pc, desc->address + off, &old, 4, false);
            uint32_t nv = atomic_op(u.atomic, old, read_comp(w, v.num + 1, false, l),
                                    read_comp(w, v.num + 2, false, l), type_signed(u.src_type));
            ok = ok && access(w, pc, desc->address + off, &nv, 4, true);
          }
          write_comp(w, v.num, false, l, old);
          return;
        }
        for (unsigned i = 0; ok && i < n; i++) {
          uint8_t b[4] = {};
          if (u.o == op::ldib) {
            if (inside && i < channels) ok = access(w, pc, desc->address + off + i * cb, b, cb, false);
            // Runs for all n components, so those past the view's channels, and all of them when
            // the access is outside, are written as 0 and do not keep old register contents.
            write_comp(w, v.num + i, half, l, from_bytes(b, cb));
          } else if (inside && i < channels) {
            uint32_t x = read_comp(w, v.num + i, half, l);
            memcpy(b, &x, cb);
            ok = access(w, pc, desc->address + off + i * cb, b, cb, true);
          }
        }
      });
      return ok;
    }
    case op::atomic_l:
    case op::atomic_g:
      m.each([&](unsigned l) {
        if (!ok) return;
        uint32_t old = 0, v = read(w, u.src[1], 0, l), cmp = 0;
        if (u.src[1].kind == operand::reg) cmp = read_comp(w, u.src[1].num + 1, false, l);
        bool sign = type_signed(u.src_type);
        if (u.o == op::atomic_l) {
          int64_t off = read(w, u.src[0], 0, l);
          ok = local_rw(w, pc, local, off, &old, 4, false, "shared");
          uint32_t nv = atomic_op(u.atomic, old, v, cmp, sign);
          ok = ok && local_rw(w, pc, local, off, &nv, 4, true, "shared");
        } else {
          uint64_t a = address(w, u.src[0], l);
          ok = access(w, pc, a, &old, 4, false);
          uint32_t nv = atomic_op(u.atomic, old, v, cmp, sign);
          ok = ok && access(w, pc, a, &nv, 4, true);
        }
        write_comp(w, u.dst.num, false, l, old);
      });
      return ok;
    // Mode 1 reads from lane l ^ delta, 2 from l - delta, 3 from l + delta, and 6 and 7 are the
    // last two with wrap-around. Lane 5 with a delta of 2 reads lane 3 in mode 2 and lane 7 in
    // mode 3. A source outside the wave falls back to the fiber's own value. All reads come before
    // the writes, as one lane's destination may be another's source.
    case op::shfl: {
      std::vector<uint32_t> vals(w.lanes);
      m.each([&](unsigned l) {
        uint32_t delta = read(w, u.src[1], 0, l), src = l;
        switch (u.mode) {
        case 1: src = l ^ delta; break;
        case 2: src = l >= delta ? l - delta : l; break;
        case 3: src = l + delta < w.lanes ? l + delta : l; break;
        case 6: src = (l + w.lanes - delta % w.lanes) % w.lanes; break;
        case 7: src = (l + delta) % w.lanes; break;
        default: break;
        }
        vals[l] = read_comp(w, u.src[0].num, half, src < w.lanes ? src : l);
      });
      m.each([&](unsigned l) { write_comp(w, u.dst.num, half, l, vals[l]); });
      return true;
    }
    case op::getspid:
    case op::getwid:
    case op::getfiberid:
      m.each([&](unsigned l) {
        uint32_t v = u.o == op::getspid ? 0 : u.o == op::getwid ? w.index : l;
        write_comp(w, u.dst.num, half, l, v);
      });
      return true;
    default:
      return fault(w, pc, "instruction is not supported by the simulator");
    }
  }

  // ---------------------------------------------------------------- execution

  bool pred_of(wave &w, unsigned comp, bool inv, unsigned lane) {
    return (w.special[(248 + comp - 224) * w.lanes + lane] != 0) != inv;
  }

  // Executes u for the fibers in m (all at pc); at holds every fiber at pc,
  // which move on unless a branch sends them elsewhere.
  bool execute(wave &w, const uop &u, int64_t pc, const lanemask &at, const lanemask &m) {
    if (w.converged) {
      // Instructions outside category 0, and nop, cannot send fibers apart, so one shared counter
      // is enough. Any other instruction first copies that counter to the live fibers and runs
      // with their own counters.
      if (u.cat != 0 || u.o == op::nop) {
        w.pc_all = pc + 1;
        w.shared_writer = m.first();
        bool ok = execute_op(w, u, pc, at, m);
        w.shared_writer = -1;
        return ok;
      }
      w.live.each([&](unsigned l) { w.pc[l] = pc; });
      w.converged = false;
    }
    // A shared register takes the result of the first fiber executing.
    w.shared_writer = m.first();
    bool ok = execute_op(w, u, pc, at, m);
    w.shared_writer = -1;
    // The fibers may have met again.
    int64_t first = -1;
    bool same = true;
    w.live.each([&](unsigned l) {
      if (first < 0) first = w.pc[l];
      same &= w.pc[l] == first;
    });
    // Going back to pc_all restores the fast path once all live fibers stand at one place. With no
    // fiber left alive this also holds, with a counter of -1, which is not used because step tests
    // live first.
    if (same) {
      w.converged = true;
      w.pc_all = first;
    }
    return ok;
  }

  bool execute_op(wave &w, const uop &u, int64_t pc, const lanemask &at, const lanemask &m) {
    // Moves all fibers at pc, including those that predication turned off, which would otherwise
    // stay behind at this instruction. Branches call it first and then overwrite the counter of
    // the fibers that jump, so the order matters.
    auto next_all = [&]() {
      if (!w.converged) at.each([&](unsigned l) { w.pc[l] = pc + 1; });
    };
    auto take = [&](unsigned l) { w.pc[l] = u.target; };
    if (u.cat != 0 || u.o == op::nop) next_all();
    switch (u.o) {
    case op::undecodable: return fault(w, pc, "the word does not decode as an instruction");
    case op::unsupported: return fault(w, pc, u.why.empty() ? "instruction is not supported" : u.why);
    case op::nop:
    case op::fence:
    case op::setrm: return true;
    case op::end:
      m.each([&](unsigned l) { w.live.clear(l); });
      next_all();
      return true;
    case op::kill:
      // All fibers at pc move on before the killed ones leave live. killed outlives the run, so
      // finish_stage can tell the stage which fibers were discarded.
      next_all();
      m.each([&](unsigned l) {
        if (pred_of(w, u.comp1, u.inv1, l)) {
          w.live.clear(l);
          w.killed.set(l);
        }
      });
      return true;
    case op::jump:
      next_all();
      m.each(take);
      return true;
    case op::br:
    case op::brao:
    case op::braa:
      next_all();
      m.each([&](unsigned l) {
        bool p1 = pred_of(w, u.comp1, u.inv1, l), t = p1;
        if (u.o == op::brao) t = p1 || pred_of(w, u.comp2, u.inv2, l);
        if (u.o == op::braa) t = p1 && pred_of(w, u.comp2, u.inv2, l);
        if (t) take(l);
      });
      return true;
    case op::bany:
    case op::ball: {
      next_all();
      bool any = false, all = true;
      m.each([&](unsigned l) {
        bool p = pred_of(w, u.comp1, u.inv1, l);
        any |= p;
        all &= p;
      });
      // The fibers decide together: either all of them branch or none does, unlike br, where each
      // follows its own predicate.
      if (u.o == op::bany ? any : all) m.each(take);
      return true;
    }
    case op::getone: {
      next_all();
      // The first executing fiber falls through and the others branch, so exactly one of them runs
      // the code that follows.
      int one = m.first();
      m.each([&](unsigned l) {
        if ((int)l != one) take(l);
      });
      return true;
    }
    case op::getlast: {
      // Only the cluster of the first active fiber is decided: its fibers
      // but the last active one branch; that one and every fiber of a later
      // cluster fall through. A loop of getlast and getone so walks the
      // clusters in order, one per round.
      next_all();
      const int first = m.first();
      if (first < 0) return true;
      // Example with clusters of 4 and active fibers 5, 6 and 9: the first is 5, so lanes 4 to 7
      // are decided. Fiber 6 is their last and falls through, 5 branches, and 9 falls through as a
      // member of a later cluster.
      const unsigned cs = std::max(1u, u.cluster), c0 = unsigned(first) / cs * cs;
      int last = -1;
      for (unsigned l = c0; l < c0 + cs && l < w.lanes; l++)
        if (m.test(l)) last = int(l);
      for (unsigned l = c0; l < c0 + cs && l < w.lanes; l++)
        if (m.test(l) && int(l) != last) take(l);
      return true;
    }
    case op::call:
      next_all();
      m.each([&](unsigned l) {
        w.calls[l].push_back(pc + 1);
        take(l);
      });
      return true;
    case op::ret:
      next_all();
      m.each([&](unsigned l) {
        if (w.calls[l].empty()) {
          w.live.clear(l);
        } else {
          w.pc[l] = w.calls[l].back();
          w.calls[l].pop_back();
        }
      });
      return true;
    case op::predt:
    case op::predf:
      next_all();
      // Starts from an empty mask, so the new region replaces the old one and fibers elsewhere in
      // the program have their bit off. From here on step leaves the others out of non-flow
      // instructions until prede sets all the bits again.
      w.pred = lanemask{};
      at.each([&](unsigned l) {
        if (pred_of(w, 0, u.o == op::predf, l)) w.pred.set(l);
      });
      return true;
    case op::prede:
      next_all();
      w.pred = ~lanemask{};
      return true;
    case op::shps:
      next_all();
      // The first wave to arrive falls into the preamble. Since step holds back others while it
      // runs, the else branch is reached only when it is done, and jumps past it.
      if (preamble == preamble_state::none) {
        preamble = preamble_state::running;
      } else {
        m.each(take);
      }
      return true;
    case op::shpe:
      next_all();
      preamble = preamble_state::done;
      return true;
    case op::bar:
      // Stops the wave's loop in run_group, which lowers the flag again once all unfinished waves
      // have reached a barrier.
      w.at_barrier = true;
      return true;
    case op::alias: {
      // The first alias.tex states how many entries the table will have. step compares this with
      // the entries collected when the texture instruction arrives, so a missing or an extra alias
      // shows up there.
      if (w.aliases.empty()) w.alias_count = u.alias_table;
      if (w.aliases.size() == max_aliases) return fault(w, pc, "more than 16 alias.tex entries for one texture instruction");
      alias_entry a;
      a.num = u.dst.num;
      a.half = u.dst.half;
      a.src = u.src[0];
      w.aliases.push_back(a);
      return true;
    }
    case op::alias_rt: {
      if (!d.stage) return fault(w, pc, "a render-target alias outside the fragment stage");
      // Numbers the 32 outputs as target * 4 + component, so component 1 of target 2 is entry 9.
      // The same number is the bit in the set and half masks, and finish_stage splits it again.
      const unsigned entry = (u.tex & 7) * 4 + (u.comp1 & 3);
      // The tables are made when a wave first needs them. An empty rt_set tells finish_stage that
      // this wave has no aliased outputs of its own.
      if (w.rt_values.empty()) {
        w.rt_values.assign(32 * w.lanes, 0);
        w.rt_set.assign(w.lanes, 0);
        w.rt_half.assign(w.lanes, 0);
      }
      // The preamble's aliases hold for every fiber of the run.
      if (preamble == preamble_state::running) {
        const int l = m.first();
        if (l >= 0) rt_uniform[entry] = read(w, u.src[0], 0, unsigned(l));
        rt_uniform_set |= 1u << entry;
        rt_uniform_half = (rt_uniform_half & ~(1u << entry)) | uint32_t(u.src[0].half) << entry;
        return true;
      }
      m.each([&](unsigned l) {
        w.rt_values[l * 32 + entry] = read(w, u.src[0], 0, l);
        w.rt_set[l] |= 1u << entry;
        w.rt_half[l] = (w.rt_half[l] & ~(1u << entry)) | uint32_t(u.src[0].half) << entry;
      });
      return true;
    }
    case op::dsx:
    case op::dsy: {
      // Within a quad (lanes x + 2y), the right or lower fiber's value less
      // the left or upper one's, in the fiber's own row or column: the fine
      // derivative. Of the `pp` pair, the .p copy writes it.
      if (u.pair_start) return true;
      const unsigned other = u.o == op::dsx ? 1 : 2;
      const bool half = type_half(u.src_type);
      std::vector<uint32_t> vals(w.lanes * 4);
      m.each([&](unsigned l) {
        // Lane 6 is the lower left of its quad: dsx pairs it with 7 and dsy with 4. The partner's
        // register is read whether or not that fiber executes, so helper fibers have to keep their
        // values up to date.
        const unsigned lo = l & ~other, hi = lo | other;
        for (unsigned c = 0; c < 4; c++) {
          if (!((u.wrmask >> c) & 1)) continue;
          const uint32_t a = read_comp(w, u.src[0].num + c, half, lo), b = read_comp(w, u.src[0].num + c, half, hi);
          vals[l * 4 + c] = half ? f32_to_f16(f16_to_f32(uint16_t(b)) - f16_to_f32(uint16_t(a)))
                                 : f_bits(as_f(b) - as_f(a));
        }
      });
      m.each([&](unsigned l) {
        for (unsigned c = 0; c < 4; c++)
          if ((u.wrmask >> c) & 1) write_comp(w, u.dst.num + c, half, l, vals[l * 4 + c]);
      });
      return true;
    }
    case op::rgetpos: {
      if (!d.stage) return fault(w, pc, "a sample position outside the fragment stage");
      std::vector<float> pos(w.lanes * 2);
      bool ok = true;
      std::string why;
      m.each([&](unsigned l) {
        if (ok)
          ok = d.stage->sample_position(w.index * w.lanes + l, tex_read(w, u.src[0].num, u.src[0].half, l), pos[2 * l],
                                        pos[2 * l + 1], why);
      });
      if (!ok) return fault(w, pc, why);
      m.each([&](unsigned l) {
        for (unsigned c = 0; c < 2; c++)
          if ((u.wrmask >> c) & 1) write_comp(w, u.dst.num + c, false, l, f_bits(pos[2 * l + c]));
      });
      return true;
    }
    case op::bary_f:
    case op::flat_b: {
      if (!d.stage) return fault(w, pc, "a varying read outside the fragment stage");
      // The location counts up with the repeat; the barycentric pair does not.
      std::vector<uint32_t> vals(w.lanes);
      for (unsigned k = 0; k <= u.rpt; k++) {
        bool ok = true;
        std::string why;
        m.each([&](unsigned l) {
          if (!ok) return;
          // A repeated immediate location with (r) counts up too.
          const operand &lo = u.src[0];
          const uint32_t loc = read(w, lo, k, l) + (lo.kind == operand::imm && lo.r ? k : 0);
          float i = 0, j = 0;
          if (u.o == op::bary_f && u.src[1].kind == operand::reg) {
            i = as_f(read_comp(w, u.src[1].num, false, l));
            j = as_f(read_comp(w, u.src[1].num + 1, false, l));
          }
          uint32_t v = 0;
          ok = d.stage->varying(w.index * w.lanes + l, loc, u.o == op::flat_b, i, j, v, why);
          // An interpolated value is a float and is converted to half precision, while a flat one
          // is raw bits, of which the low 16 are kept.
          vals[l] = u.dst.half ? (u.o == op::bary_f ? f32_to_f16(as_f(v)) : v & 0xffff) : v;
        });
        if (!ok) return fault(w, pc, why);
        m.each([&](unsigned l) { write(w, u.dst, k, l, vals[l]); });
      }
      return true;
    }
    case op::mov: {
      // Every fiber reads before any writes: a shared register moved onto
      // itself (an in-place conversion) is a source of the other fibers.
      std::vector<uint32_t> vals(w.lanes);
      for (unsigned k = 0; k <= u.rpt; k++) {
        m.each([&](unsigned l) { vals[l] = convert(read(w, u.src[0], k, l), u.src_type, u.dst_type, u.round, u.sat); });
        m.each([&](unsigned l) { write(w, u.dst, k, l, vals[l]); });
      }
      return true;
    }
    case op::movs: {
      std::vector<uint32_t> vals(w.lanes);
      m.each([&](unsigned l) {
        // Each fiber copies from the lane that a0.x or the instruction names, active or not, and
        // from itself when that lane is outside the wave. Reading all values first keeps the copy
        // right when the destination is also the source.
        unsigned from = u.movs_a0 ? (unsigned)a0(w, l) : u.invocation;
        vals[l] = convert(read(w, u.src[0], 0, from < w.lanes ? from : l), u.src_type, u.dst_type, u.round, u.sat);
      });
      m.each([&](unsigned l) { write(w, u.dst, 0, l, vals[l]); });
      return true;
    }
    case op::swz:
    case op::gat:
    case op::sct:
      m.each([&](unsigned l) {
        uint32_t v[4];
        unsigned n = u.o == op::swz ? 2 : 4;
        // Every component is read before the first is written, so swz can exchange two registers.
        // sct spreads consecutive source components to separate destinations, and gat collects
        // separate sources into consecutive ones.
        for (unsigned k = 0; k < n; k++)
          v[k] = u.o == op::sct ? read_comp(w, u.src[0].num + k, u.src[0].half, l) : read(w, u.src[k], 0, l);
        for (unsigned k = 0; k < n; k++) {
          uint32_t x = convert(v[k], u.src_type, u.dst_type, u.round, u.sat);
          if (u.o == op::gat)
            write_comp(w, u.dst.num + k, u.dst.half, l, x);
          else
            write(w, u.dsts[k], 0, l, x);
        }
      });
      return true;
    case op::movmsk:
      // one 32-fiber word per component
      m.each([&](unsigned l) {
        for (unsigned k = 0; k <= u.rpt; k++) {
          // Component k holds the bits of lanes 32k to 32k + 31, so k = 1 is the upper half of
          // w[0] and k = 2 the lower half of w[1]. Repeats past the fourth give 0.
          uint64_t word = k < 4 ? m.w[k >> 1] : 0;
          write(w, u.dst, k, l, (uint32_t)(word >> (32 * (k & 1))));
        }
      });
      return true;
    case op::brcst_active: {
      // The last active fiber of each cluster's lower half gives its value
      // to every fiber of the upper half, active or not; the lower half, and
      // an upper half whose lower half has no active fiber, keep the
      // destination (tied to the default value): one step of a scan.
      unsigned cs = std::max(2u, u.cluster), comps = std::max(1, __builtin_popcount(u.wrmask ? u.wrmask : 1));
      bool half = type_half(u.src_type);
      for (unsigned c0 = 0; c0 < w.lanes; c0 += cs) {
        int from = -1;
        for (unsigned l = c0; l < c0 + cs / 2 && l < w.lanes; l++)
          if (m.test(l)) from = (int)l;
        if (from < 0) continue;
        uint32_t v[4];
        for (unsigned k = 0; k < comps; k++) v[k] = read_comp(w, u.src[0].num + k, half, from);
        for (unsigned l = c0 + cs / 2; l < c0 + cs && l < w.lanes; l++)
          if (w.live.test(l))
            for (unsigned k = 0; k < comps; k++) write_comp(w, u.dst.num + k, half, l, v[k]);
      }
      return true;
    }
    case op::sam: return sample(w, u, pc, m);
    case op::quad_brcst:
    case op::quad_horiz:
    case op::quad_vert:
    case op::quad_diag: {
      std::vector<uint32_t> vals(w.lanes * 4);
      unsigned comps = std::max(1, __builtin_popcount(u.wrmask ? u.wrmask : 1));
      bool half = type_half(u.src_type);
      m.each([&](unsigned l) {
        // A quad is four consecutive lanes. Lane 5 reads lane 4 for horizontal, 7 for vertical and
        // 6 for diagonal, while a broadcast picks lane 4 to 7 by the low two bits of its second
        // source.
        unsigned from = u.o == op::quad_brcst
                            ? (l & ~3u) | (read_comp(w, u.src[1].num, u.src[1].half, l) & 3)
                            : l ^ (u.o == op::quad_horiz ? 1 : u.o == op::quad_vert ? 2 : 3);
        for (unsigned k = 0; k < comps; k++)
          vals[l * 4 + k] = read_comp(w, u.src[0].num + k, half, from < w.lanes ? from : l);
      });
      m.each([&](unsigned l) {
        for (unsigned k = 0; k < comps; k++) write_comp(w, u.dst.num + k, half, l, vals[l * 4 + k]);
      });
      return true;
    }
    default:
      break;
    }
    // Every fiber reads its sources before any writes: a shared destination
    // is also a source of the other fibers.
    uint32_t results[max_lanes];
    if (u.cat == 2 || u.cat == 3) {
      for (unsigned k = 0; k <= u.rpt; k++) {
        m.each([&](unsigned l) {
          uint32_t a = read(w, u.src[0], k, l), b = u.nsrc > 1 ? read(w, u.src[1], k, l) : 0,
                   c = u.nsrc > 2 ? read(w, u.src[2], k, l) : 0;
          results[l] = alu(u, a, b, c);
        });
        m.each([&](unsigned l) { write(w, u.dst, k, l, results[l]); });
      }
      return true;
    }
    if (u.cat == 4) {
      for (unsigned k = 0; k <= u.rpt; k++) {
        m.each([&](unsigned l) { results[l] = sfu(u, read(w, u.src[0], k, l)); });
        m.each([&](unsigned l) { write(w, u.dst, k, l, results[l]); });
      }
      return true;
    }
    if (u.cat == 6) {
      // Helper fibers exist for their quad's derivatives and must leave no trace in global memory,
      // so they are taken out of stores and atomics. Their loads still run, since those values may
      // feed a coordinate.
      const bool writes = u.o == op::stg || u.o == op::stib || u.o == op::atomic_g || u.o == op::atomic_b;
      return memory(w, u, pc, writes ? m & ~w.helpers : m);
    }
    return fault(w, pc, "instruction is not supported by the simulator");
  }

  // Runs one instruction of w; false when the wave cannot go on now.
  bool step(wave &w) {
    if (!w.live.any()) {
      w.done = true;
      return true;
    }
    // In a converged wave the fibers' own counters are stale, so pc_all is used. Otherwise the
    // lowest counter among live fibers runs next: fibers ahead of it wait, and join in when the
    // others reach their place.
    int64_t pc = w.pc_all;
    lanemask at = w.live;
    if (!w.converged) {
      pc = INT64_MAX;
      w.live.each([&](unsigned l) { pc = std::min(pc, w.pc[l]); });
      at = lanemask{};
      w.live.each([&](unsigned l) {
        if (w.pc[l] == pc) at.set(l);
      });
    }
    if (pc < 0 || (size_t)pc >= prog.size()) return fault(w, pc, "execution ran past the end of the program");
    const uop &u = prog[pc];
    if (u.o == op::shps && preamble == preamble_state::running) {
      // Returns true without counting an instruction. run_group reads an unchanged count as
      // "waiting" and goes on to another wave, and this wave tries the same shps again on the next
      // round.
      w.waits_preamble = true;
      return true;
    }
    w.waits_preamble = false;
    lanemask m = at & w.pred;
    // Flow instructions run for all fibers at pc whatever the predication mask says. They test
    // their own predicates, and prede would otherwise be skipped by the very fibers it has to
    // bring back.
    if (u.cat == 0 && u.o != op::nop) m = at;
    fibers = m;
    tex_aliases = nullptr;
    // The table has to be used by the next instruction that is neither an alias nor a nop, and
    // only instructions that read through tex_read accept it. A table left over would silently
    // change a later texture read.
    if (!w.aliases.empty() && u.o != op::alias && u.o != op::nop) {
      // (one the simulator does not run names itself when it runs)
      if (u.o != op::isam && u.o != op::sam && u.o != op::rgetpos && u.o != op::unsupported)
        return fault(w, pc, "alias.tex entries before an instruction that takes none");
      if (w.aliases.size() != w.alias_count) {
        char b[128];
        snprintf(b, sizeof b, "the alias table holds %zu entries where its first alias.tex gives %u", w.aliases.size(),
                 w.alias_count);
        return fault(w, pc, b);
      }
      tex_aliases = &w.aliases;
    }
    // The checks look at registers as they are before the instruction, and account records its
    // results afterwards. With check_hazards off, the checks and their flag clearing are skipped,
    // while the values computed stay the same.
    const bool ok = (!d.check_hazards || (check_reads(w, u, pc) && check_writes(w, u, pc))) && execute(w, u, pc, at, m);
    if (ok) account(w, u);
    tex_aliases = nullptr;
    if (u.cat == 5) w.aliases.clear();
    if (!ok) return false;
    res.instructions++;
    return true;
  }

  // The local id of fiber i in tiled order (shader_dispatch::tiled_ids).
  void tiled_id(uint32_t i, uint32_t id[3]) const {
    // Lanes are placed quad by quad within tiles of 4x4, or of width or height 2 where the
    // workgroup is not a multiple of 4. For an 8x8 group, fiber 21 is in tile 1 at position 5,
    // quad 1, so its id is (4 + 2 + 1, 0, 0).
    const uint32_t lx = d.local_size[0], ly = d.local_size[1];
    const uint32_t tw = lx % 4 ? 2 : 4, th = ly % 4 ? 2 : 4, r = i % (lx * ly);
    const uint32_t tile = r / (tw * th), in = r % (tw * th), quad = in / 4;
    id[0] = tile % (lx / tw) * tw + quad % (tw / 2) * 2 + (in & 1);
    id[1] = tile / (lx / tw) * th + quad / (tw / 2) * 2 + ((in >> 1) & 1);
    id[2] = i / (lx * ly);
  }

  void start_group(uint32_t gx, uint32_t gy, uint32_t gz) {
    uint32_t lx = d.local_size[0], ly = d.local_size[1], lz = d.local_size[2];
    uint32_t total = lx * ly * lz, lanes = d.wave_size;
    // Rounded up, so the last wave may be part full. Its surplus lanes are never set live, and
    // their registers stay 0.
    waves.resize((total + lanes - 1) / lanes);
    local.assign(d.shared_size, 0);
    for (unsigned wi = 0; wi < waves.size(); wi++) {
      wave &w = waves[wi];
      w.index = wi;
      w.lanes = lanes;
      w.gpr.assign(gpr_comps * lanes, 0);
      w.special.assign(32 * lanes, 0);
      memset(w.shared, 0, sizeof w.shared);
      w.pc.assign(lanes, 0);
      w.calls.assign(lanes, {});
      w.priv.assign((size_t)d.private_size * lanes, 0);
      w.live = lanemask{};
      w.killed = lanemask{};
      w.pred = ~lanemask{};
      w.at_barrier = w.done = w.waits_preamble = false;
      w.after_barrier = lanemask{};
      w.converged = true;
      w.pc_all = 0;
      w.cycle = 0;
      w.pend.assign(units * hazard_bits, lanemask{});
      w.writes.assign(units, unit_writes{});
      w.const_pend.assign(shader_const_components, 0);
      w.ss_count = w.sy_count = w.const_count = 0;
      w.aliases.clear();
      for (unsigned l = 0; l < lanes; l++) {
        uint32_t i = wi * lanes + l;
        if (i >= total) break;
        uint32_t id[3] = {i % lx, (i / lx) % ly, i / (lx * ly)};
        if (d.tiled_ids) tiled_id(i, id);
        uint32_t g[3] = {gx, gy, gz};
        // A non-zero global size cuts off the last group: with 100 invocations and groups of 64,
        // the second group keeps ids 0 to 35 in that dimension. The fibers outside get registers
        // but are not live.
        bool inside = true;
        for (unsigned c = 0; c < 3; c++)
          if (d.global_size[c] && uint64_t(g[c] - d.group_base[c]) * d.local_size[c] + id[c] >= d.global_size[c])
            inside = false;
        if (inside) w.live.set(l);
        for (unsigned c = 0; c < 3; c++) {
          // The subtraction drops components that would fall past r47.w, and a register number
          // outside the file means that the input is not wanted. The check of the workgroup id
          // below also accepts a place in the shared registers.
          if (d.local_id_reg < gpr_comps - c) w.gpr[(d.local_id_reg + c) * lanes + l] = id[c];
          // The workgroup id, the same in every fiber, may go to the shared
          // registers.
          if (d.wgid_reg < gpr_comps - c) w.gpr[(d.wgid_reg + c) * lanes + l] = g[c];
          else if (d.wgid_reg >= gpr_comps && d.wgid_reg + c < 224) w.shared[d.wgid_reg + c - gpr_comps] = g[c];
        }
      }
    }
  }

  bool run_group() {
    for (;;) {
      bool progress = false, all_done = true;
      // Each wave runs until it waits, later waves first, so that a missing
      // barrier shows.
      for (size_t i = waves.size(); i-- > 0;) {
        wave &w = waves[i];
        while (!w.done && !w.at_barrier) {
          uint64_t before = res.instructions;
          if (!step(w)) return false;
          // An unchanged count means that step only waited for the preamble, so another wave gets
          // its turn. The wave is not finished, which keeps all_done false below.
          if (res.instructions == before && !w.done) break;
          progress = true;
          // The count runs over the whole dispatch and not per workgroup, so the limit bounds the
          // total work of one run_shader call.
          if (res.instructions > d.max_instructions)
            return fault(w, -1, "instruction limit reached (endless loop?)");
        }
        if (!w.done) all_done = false;
      }
      if (all_done) return true;
      bool all_waiting = true;
      // Finished waves do not hold the barrier back. A wave that waits for the preamble does,
      // since it has not arrived at one.
      for (wave &w : waves)
        if (!w.done && !w.at_barrier) all_waiting = false;
      if (all_waiting) {
        for (wave &w : waves) w.at_barrier = false;
        progress = true;
      }
      // Reached when waves wait for each other, for example when the wave running the preamble
      // stops at a barrier while the rest wait for the preamble to end. It is reported at the
      // first unfinished wave's position.
      if (!progress) {
        for (wave &w : waves)
          if (!w.done) {
            int l = w.live.first();
            return fault(w, w.converged ? w.pc_all : l >= 0 ? w.pc[l] : -1, "no wave of the workgroup can go on");
          }
      }
    }
  }

  // A graphics stage's fibers, in waves of one group, with the registers
  // the stage's inputs placed.
  void start_stage(uint32_t first, uint32_t count) {
    const unsigned lanes = d.wave_size;
    waves.resize((count + lanes - 1) / lanes);
    local.assign(d.shared_size, 0);
    std::vector<uint32_t> regs(gpr_comps);
    for (unsigned wi = 0; wi < waves.size(); wi++) {
      wave &w = waves[wi];
      // A whole new wave, which also empties the killed and helper sets and the render-target
      // tables; start_group leaves those tables alone because they are used with a stage only.
      w = wave{};
      w.index = wi;
      w.lanes = lanes;
      w.gpr.assign(gpr_comps * lanes, 0);
      w.special.assign(32 * lanes, 0);
      w.pc.assign(lanes, 0);
      w.calls.assign(lanes, {});
      w.priv.assign((size_t)d.private_size * lanes, 0);
      w.pred = ~lanemask{};
      w.pend.assign(units * hazard_bits, lanemask{});
      w.writes.assign(units, unit_writes{});
      w.const_pend.assign(shader_const_components, 0);
      for (unsigned l = 0; l < lanes && wi * lanes + l < count; l++) {
        // Cleared for each fiber, so registers the stage does not fill read 0 and do not carry the
        // previous fiber's inputs.
        std::fill(regs.begin(), regs.end(), 0);
        d.stage->inputs(first + wi * lanes + l, regs.data(), gpr_comps);
        if (d.stage->helper(first + wi * lanes + l)) w.helpers.set(l);
        for (unsigned c = 0; c < gpr_comps; c++) w.gpr[c * lanes + l] = regs[c];
        w.live.set(l);
      }
    }
  }

  // Hands each fiber's final registers to the stage, then its aliased outputs, with the preamble's
  // values first and the fiber's own after them. The count limits the last wave to the lanes that
  // were started.
  void finish_stage(uint32_t first, uint32_t count) {
    std::vector<uint32_t> regs(gpr_comps);
    for (const wave &w : waves)
      for (unsigned l = 0; l < w.lanes && w.index * w.lanes + l < count; l++) {
        for (unsigned c = 0; c < gpr_comps; c++) regs[c] = w.gpr[c * w.lanes + l];
        d.stage->outputs(first + w.index * w.lanes + l, regs.data(), gpr_comps, w.killed.test(l));
        for (uint32_t m = rt_uniform_set; m; m &= m - 1) {
          const unsigned e = __builtin_ctz(m);
          d.stage->aliased_output(first + w.index * w.lanes + l, e / 4, e % 4, rt_uniform[e], (rt_uniform_half >> e) & 1);
        }
        if (!w.rt_set.empty())
          for (uint32_t m = w.rt_set[l]; m; m &= m - 1) {
            const unsigned e = __builtin_ctz(m);
            d.stage->aliased_output(first + w.index * w.lanes + l, e / 4, e % 4, w.rt_values[l * 32 + e],
                                    (w.rt_half[l] >> e) & 1);
          }
      }
  }

  void run() {
    decode_program(d.code, d.generation, d.sel_b_fneg, prog);
    consts = d.consts;
    consts.resize(shader_const_components, 0);
    shared_consts = d.shared_consts;
    shared_consts.resize(shader_shared_const_dwords, 0);
    if (d.stage) {
      // One group holds the run: varying reads name a fiber by its place in
      // it. The caller bounds how many fibers one run takes.
      const uint32_t n = d.stage->fibers();
      start_stage(0, n);
      // A stage that keeps local memory between runs lends it by a swap, without a copy. It is
      // swapped back before the result is looked at, so the stage has its memory again after a
      // fault as well.
      std::vector<uint8_t> *kept = d.stage->local_memory();
      if (kept) local.swap(*kept);
      const bool ok = run_group();
      if (kept) local.swap(*kept);
      if (ok) finish_stage(0, n);
      return;
    }
    // Workgroups run one after another with x fastest, and each has its own zeroed shared memory.
    // The first group to fail ends the dispatch, with the fault left in res.
    for (uint32_t z = 0; z < d.groups[2]; z++)
      for (uint32_t y = 0; y < d.groups[1]; y++)
        for (uint32_t x = 0; x < d.groups[0]; x++) {
          start_group(d.group_base[0] + x, d.group_base[1] + y, d.group_base[2] + z);
          if (!run_group()) return;
        }
  }
};

} // namespace

// Checks what the engine takes for granted and then runs it. Bad parameters come back as a fault
// in the result, in the same form as a fault in the shader. A graphics stage skips the workgroup
// checks, as its fibers come from the stage and the local size is not used.
shader_result run_shader(const shader_dispatch &d, shader_memory &mem) {
  shader_result r;
  if (d.wave_size != 16 && d.wave_size != 32 && d.wave_size != 64 && d.wave_size != 128) {
    r.ok = false;
    r.fault = "wave size " + std::to_string(d.wave_size) + " is not 16, 32, 64 or 128";
    return r;
  }
  if (d.stage) {
    engine e(d, mem);
    e.run();
    return e.res;
  }
  // Up to 16 waves of the dispatch's width.
  const uint64_t max_invocations = 16ull * d.wave_size;
  // Zero sizes are refused as well as large ones, because start_group divides by the width and by
  // width times height to find the local ids. With a wave size of 64 the limit is 1024
  // invocations.
  if ((uint64_t)d.local_size[0] * d.local_size[1] * d.local_size[2] > max_invocations || !d.local_size[0] ||
      !d.local_size[1] || !d.local_size[2]) {
    r.ok = false;
    r.fault = "workgroup size outside 1.." + std::to_string(max_invocations) + " invocations";
    return r;
  }
  // Tiles of 2x2 quads need an even width and height.
  if (d.tiled_ids && (d.local_size[0] % 2 || d.local_size[1] % 2)) {
    r.ok = false;
    r.fault = "tiled fiber order of a workgroup " + std::to_string(d.local_size[0]) + " wide and " +
              std::to_string(d.local_size[1]) + " high (not both even)";
    return r;
  }
  engine e(d, mem);
  e.run();
  return e.res;
}

} // namespace ksim
