// Stream output (transform feedback): the vertices of each primitive of a
// vertex stream, written through the stream-output program from their
// varying locations into the buffers that stream owns, while stream output
// is begun; the counts of primitives written and needed per stream; the
// events that write those counts and flush the buffers' write positions.
#pragma once

#include "compute.h"
#include "draw_stages.h"

#include <string>
#include <vector>

namespace ksim {

// A write of one of the stream-output registers that does more than hold
// its value: the program's address (bit 16 clears the program first) and
// its data (each write fills the next dword).
void stream_out_register(stream_out_state &so, uint32_t chip_id, uint32_t reg, uint32_t value);

// Whether stream output is begun and the program writes a stream.
bool stream_out_on(const compute_state &cs, uint32_t chip_id);

// Captures the primitives of vertex stream `stream`, `n` vertices each (1,
// 2 or 3) as indices into `verts`: counted as needed, and written (and
// counted) when every buffer of the stream has room for the whole
// primitive. False with the reason when a write faults.
bool stream_out(state &s, compute_state &cs, uint32_t chip_id, uint32_t stream, uint32_t n,
                const std::vector<uint32_t> &prims, const std::vector<vertex_out> &verts, std::string &why);

// Events 0x09 (the four streams' {written, needed} counts, 64 bits each,
// to the statistics address) and 0x11-0x14 (buffer 0-3's write position,
// 32 bits, to its flush address); false for other events.
bool is_stream_out_event(uint32_t event);
bool stream_out_event(state &s, compute_state &cs, uint32_t chip_id, uint32_t event, std::string &why);

} // namespace ksim
