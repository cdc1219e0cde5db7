// The two command-processor threads of A7XX and later: BR, which renders,
// and BV, which can bin a pass ahead of it. This processor runs the stream
// once, in order, which is one interleaving the hardware may take; what the
// other interleavings would break is checked instead: the rendering thread
// may read what the binning thread wrote (the visibility streams and the
// pipes' saved visibility state) only after a wait that orders the write
// before it, and a wait for the other thread must find a write of it that
// no earlier wait used.
//
// Packets: thread control 0x17 ({threads | bit 27 to join them}); the
// on-chip timestamp write (event 0x09200001, slot) and its wait (0x14 {0x12,
// slot, 0}); the binning thread's end-of-visibility event (0x00010001) that
// 0x1b {3} waits for on BR; conditional execution comparing two on-chip
// timestamps (0x47 {0x21000000 | slot A, 0x01000000 | slot B, dwords}: the
// block runs when slot B was written after slot A); the resource list 0x18,
// whose entries name what both threads use.
#pragma once

#include "sim.h"

#include <cstdint>
#include <string>

namespace ksim {

// The threads the packets run on: 1 BR, 2 BV, 3 both.
constexpr uint32_t thread_br = 1, thread_bv = 2;

// 0x17, 0x14, 0x1b, 0x18 and the forms of 0x46 and 0x47 above; false with
// the reason. `skip` receives the dwords a false condition skips.
bool thread_packet(cp_state &cp, uint32_t opcode, const uint32_t *payload, uint32_t count, uint64_t at,
                   uint64_t &skip, std::string &why);
// Whether an event write is one of the threads' (the on-chip timestamp or
// the end-of-visibility event); it is carried out when it is.
bool thread_event(cp_state &cp, const uint32_t *payload, uint32_t count, uint64_t at, bool &ok, std::string &why);

// The binning thread writes visibility data; the rendering thread reads it.
void thread_wrote_visibility(cp_state &cp);
bool thread_reads_visibility(const cp_state &cp, const char *what, uint64_t at, std::string &why);

} // namespace ksim
