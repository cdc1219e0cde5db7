// The command-processor threads BR and BV and how they order each other
// (threads.h).
#include "threads.h"

#include <cstdio>

namespace ksim {

namespace {

constexpr uint32_t join_threads = 1u << 27;
constexpr uint32_t onchip_timestamp = 0x09200001, visibility_done_event = 0x00010001;

const char *thread_name(uint32_t on) {
  return on == thread_br ? "the rendering thread" : on == thread_bv ? "the binning thread" : "both threads";
}

// The rendering thread has waited for everything the binning thread did
// up to `upto`.
void br_saw(cp_state::threads_state &t, uint64_t upto) {
  if (t.unseen_visibility && t.unseen_visibility <= upto) t.unseen_visibility = 0;
}

bool slot_of(uint32_t v, uint32_t &slot, uint64_t at, std::string &why) {
  slot = v;
  if (v < 8) return true;
  why = text("on-chip timestamp slot %u at 0x%llx is not modelled", v, (unsigned long long)at);
  return false;
}

} // namespace

bool thread_event(cp_state &cp, const uint32_t *payload, uint32_t count, uint64_t at, bool &ok, std::string &why) {
  cp_state::threads_state &t = cp.threads;
  ok = true;
  if (count == 2 && payload[0] == onchip_timestamp) {
    uint32_t slot;
    if (!slot_of(payload[1], slot, at, why)) return ok = false, true;
    if (t.on != thread_br && t.on != thread_bv)
      return why = text("on-chip timestamp %u written by both threads at 0x%llx", slot, (unsigned long long)at),
             ok = false, true;
    t.slots[slot] = {++t.clock, t.on, false};
    return true;
  }
  if (count == 1 && payload[0] == visibility_done_event) {
    // Only the binning thread's counts; on BR it orders nothing.
    if (t.on == thread_bv) t.visibility_done = ++t.clock;
    return true;
  }
  return false;
}

bool thread_packet(cp_state &cp, uint32_t opcode, const uint32_t *payload, uint32_t count, uint64_t at,
                   uint64_t &skip, std::string &why) {
  cp_state::threads_state &t = cp.threads;
  switch (opcode) {
  case 0x17: {
    const uint32_t v = count == 1 ? payload[0] : 0, on = v & 3;
    if (count != 1 || (v & ~(join_threads | 3u)) || !on)
      return why = text("thread control 0x%08x with %u dwords at 0x%llx is not modelled", v, count,
                        (unsigned long long)at),
             false;
    t.on = on;
    // Joined, the rendering thread goes on once the binning thread has
    // caught up with it.
    if (v & join_threads) br_saw(t, t.clock);
    return true;
  }
  case 0x14: {
    // {0x12, slot, 0}: wait until the timestamp written into the slot has
    // retired. A wait for the other thread needs a write of it that no
    // earlier wait has used: a stale slot would let the waiter run ahead.
    uint32_t slot;
    if (count != 3 || payload[0] != 0x12 || payload[2] != 0)
      return why = text("wait 0x14 with %u dwords (0x%08x) at 0x%llx is not modelled", count, count ? payload[0] : 0,
                        (unsigned long long)at),
             false;
    if (!slot_of(payload[1], slot, at, why)) return false;
    cp_state::threads_state::slot &s = t.slots[slot];
    if (!s.written)
      return why = text("%s waits at 0x%llx for on-chip timestamp %u, which no thread has written: it never ends",
                        thread_name(t.on), (unsigned long long)at, slot),
             false;
    if (s.writer != t.on) {
      if (t.on != thread_br && t.on != thread_bv)
        return why = text("both threads wait at 0x%llx for on-chip timestamp %u", (unsigned long long)at, slot), false;
      if (s.waited)
        return why = text("%s waits at 0x%llx for on-chip timestamp %u, which %s has not written since its last "
                          "wait: it would pass on a stale timestamp",
                          thread_name(t.on), (unsigned long long)at, slot, thread_name(s.writer)),
               false;
      s.waited = true;
      if (t.on == thread_br) br_saw(t, s.written);
    }
    return true;
  }
  case 0x1b:
    // {2, count}: the passes of the command buffer; {4}: the binning thread
    // starts a pass ahead of the rendering one; {3}: the rendering thread
    // waits for the binning thread's end-of-visibility event.
    if (count == 2 && payload[0] == 2) return true;
    if (count == 1 && payload[0] == 4) return true;
    if (count == 1 && payload[0] == 3) {
      if (t.on != thread_br)
        return why = text("%s waits for the end of visibility at 0x%llx", thread_name(t.on), (unsigned long long)at),
               false;
      if (!t.visibility_done)
        return why = text("the rendering thread waits at 0x%llx for the binning thread's end of visibility, which it "
                          "has not signalled: it never ends",
                          (unsigned long long)at),
               false;
      br_saw(t, t.visibility_done);
      t.visibility_done = 0;
      return true;
    }
    return why = text("packet 0x1b with %u dwords (0x%08x) at 0x%llx is not modelled", count, count ? payload[0] : 0,
                      (unsigned long long)at),
           false;
  case 0x18: {
    // The resource list: {BV entries n, n addresses, BR entries (count in
    // bits 0-15, flags above), their addresses}. Every access here is
    // coherent and ordered, so it only has to be well formed.
    const uint32_t bv = count ? payload[0] : 0;
    const uint64_t br_at = 1 + 2ull * bv;
    if (!count || bv > 0xffff || br_at >= count || 2ull * (payload[br_at] & 0xffff) + br_at + 1 != count)
      return why = text("resource list 0x18 with %u dwords at 0x%llx is not modelled", count, (unsigned long long)at),
             false;
    return true;
  }
  case 0x47: {
    // {0x21000000 | slot A, 0x01000000 | slot B, dwords}.
    uint32_t a, b;
    if (count != 3 || (payload[0] & ~0xffu) != 0x21000000 || (payload[1] & ~0xffu) != 0x01000000)
      return why = text("conditional execution 0x%08x with %u dwords at 0x%llx is not modelled", count ? payload[0] : 0,
                        count, (unsigned long long)at),
             false;
    if (!slot_of(payload[0] & 0xff, a, at, why) || !slot_of(payload[1] & 0xff, b, at, why)) return false;
    if (!t.slots[a].written)
      return why = text("conditional execution at 0x%llx compares on-chip timestamp %u, which no thread has written",
                        (unsigned long long)at, a),
             false;
    skip = t.slots[b].written > t.slots[a].written ? 0 : payload[2];
    return true;
  }
  default:
    return why = text("packet 0x%02x is not one of the threads'", opcode), false;
  }
}

void thread_wrote_visibility(cp_state &cp) {
  cp_state::threads_state &t = cp.threads;
  if (t.on == thread_bv && !t.unseen_visibility) t.unseen_visibility = ++t.clock;
}

bool thread_reads_visibility(const cp_state &cp, const char *what, uint64_t at, std::string &why) {
  const cp_state::threads_state &t = cp.threads;
  if (!(t.on & thread_br) || !t.unseen_visibility) return true;
  why = text("%s at 0x%llx reads the visibility the binning thread wrote before waiting for it", what,
             (unsigned long long)at);
  return false;
}

} // namespace ksim
