// Draws in direct rendering: the draw packets run the vertex stage over the
// fetched vertices, assemble, clip, cull and rasterize the primitives and run
// the fragment stage, whose outputs go to the output merger.
#pragma once

#include "binning.h"
#include "compute.h"
#include "sim.h"

#include <string>

namespace ksim {

// A draw packet (0x38 direct or indexed, 0x2a indirect forms, 0x24 from a
// transform-feedback count) in direct rendering, or as `mode` says; false
// with the reason when it faults the context. The samples that pass the
// fragment tests are added to `samples_passed`, the count occlusion queries
// read.
bool draw_packet(state &s, compute_state &cs, uint32_t chip_id, uint64_t &samples_passed, uint32_t opcode,
                 const uint32_t *payload, uint32_t count, uint64_t at, std::string &why, draw_mode *mode = nullptr);

} // namespace ksim
