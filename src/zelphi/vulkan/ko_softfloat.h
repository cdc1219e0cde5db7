// The soft-float IR libraries: IEEE single and double arithmetic written on
// integers, embedded as SPIR-V library modules and translated once per
// device, for the lowerings that replace float operations by calls of them.
#pragma once

#include <cstddef>
#include <cstdint>

struct ko_device;
struct pyr_shader;
struct qsc_compiler;
struct qsc_loop_memo;

extern const uint32_t float32_spv[];
extern const size_t float32_spv_words;
extern const uint32_t float64_spv[];
extern const size_t float64_spv_words;

// Translates a library module (every exported function, no entry point) and
// prepares it to be inlined: calls within it inlined, non-exported functions
// dropped, variables in SSA form. Null when the module does not translate.
pyr_shader *ko_spirv_to_pyr_library(const qsc_compiler *compiler, const uint32_t *words, size_t word_count);

// The device's 32- or 64-bit library, built on first use; null (logged) when
// it cannot be built.
const pyr_shader *ko_softfloat_library(ko_device *dev, unsigned bit_size);
// Replaces the shader's float operations by inlined library calls: 32-bit
// ones when the shader keeps 32-bit denormals, 64-bit ones whenever it has
// them; each lowering is followed by an optimization loop. False (logged)
// when a library or one of its functions is missing.
bool ko_lower_soft_floats(ko_device *dev, pyr_shader *shader);
// The back end's hook (`dev` is the device): the 64-bit float operations
// its own lowerings made, replaced the same way, with the back end's loop
// memo told and kept.
bool ko_lower_soft_doubles(void *dev, pyr_shader *shader, qsc_loop_memo *memo);
// Frees both libraries when present.
void ko_destroy_softfloat(ko_device *dev);
