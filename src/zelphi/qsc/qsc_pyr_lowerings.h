// The back end's lowerings of subgroup operations, interpolation, shading
// rate, trigonometry, the tessellation and geometry stage interfaces, and the
// IR preparation pipeline that runs them.
#pragma once

#include "compiler/pyr/pyr.h"

struct pyr_builder;
struct qsc_compiler;
struct qsc_shader;
struct qsc_shader_variant;

/* ---- subgroups */
// Whether the IR's subgroup lowering expands the instruction (data: the compiler).
bool qsc_pyr_lower_subgroups_filter(const pyr_instr *instr, const void *data);
// Scans and reductions through cluster broadcasts and the cluster macros.
bool qsc_pyr_opt_subgroups(pyr_shader *shader, const qsc_shader_variant *v);
// Shuffles through uniform shuffles, looping over divergent offsets.
bool qsc_pyr_lower_shuffle(pyr_shader *shader, const qsc_compiler *compiler);

/* ---- interpolation, sample positions, shading rate, trigonometry */
// Shading-rate codes, hardware to API and back (the same swap of two 2-bit fields).
extern const uint32_t hw_to_vk_shading_rate_lut[16];
extern const uint32_t vk_to_hw_shading_rate_lut[16];
bool qsc_pyr_lower_load_barycentric_at_offset(pyr_shader *shader);
// Sample positions are read relative to the pixel's corner: + 0.5.
bool qsc_pyr_lower_load_sample_pos(pyr_shader *shader);
bool qsc_pyr_lower_frag_shading_rate(pyr_shader *shader);
bool qsc_pyr_lower_primitive_shading_rate(pyr_shader *shader);
// A new function-local array of the 16 words, filled at the builder's position.
pyr_deref_instr *create_lut(pyr_builder *b, const uint32_t values[16], const char *name);
// 32-bit sin and cos arguments reduced into [-pi, pi) (a generated rule table).
bool qsc_pyr_apply_trig_workarounds(pyr_shader *shader);

/* ---- tessellation and geometry stage interfaces (through memory) */
// The primitive-map index (0..44) of a varying slot; 0 for slots it lacks.
unsigned shader_io_get_unique_index(unsigned slot);
// The first slot of the mask with no primitive-map index (tessellation-level
// slots have none and need none), or -1.
int qsc_pyr_tess_unmapped_slot(uint64_t mask);
bool qsc_pyr_lower_to_explicit_output(pyr_shader *shader, qsc_shader_variant *v, unsigned tess_mode);
bool qsc_pyr_lower_to_explicit_input(pyr_shader *shader, qsc_shader_variant *v);
bool qsc_pyr_lower_tess_ctrl(pyr_shader *shader, qsc_shader_variant *v, unsigned tess_mode);
bool qsc_pyr_lower_tess_eval(pyr_shader *shader, qsc_shader_variant *v, unsigned tess_mode);
// Geometry shaders through shadow outputs and "vertex_flags"; false when
// the shader is already lowered.
bool qsc_pyr_lower_gs(pyr_shader *shader);
