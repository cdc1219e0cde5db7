// A vertex shader holding every instruction kind, most deref kinds and
// variables with initializers, interface types and state slots; with
// `debug` every instruction carries a debug record. Free with ralloc_free.
#pragma once

#include <cstdint>
#include <vector>

#include "compiler/pyr/pyr.h"

pyr_shader *pyr_make_fixture_shader(bool debug);

// Gives every field of `info` except the name, label and stage a distinct
// non-default value, and so the union section of its stage.
void pyr_fixture_fill_info(pyr_shader_info *info);

// The serialized bytes of `shader`.
std::vector<uint8_t> pyr_serialized_bytes(const pyr_shader *shader, bool strip);
