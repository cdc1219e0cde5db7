// Built-in functions with no single opcode, emitted at a builder's cursor:
// their sequences and constants are the compiler's numerical behaviour.
#pragma once

#include "compiler/pyr/pyr_builder.h"

// The dot product of two vectors by their component count (fmul for one).
pyr_def *pyr_fdot(pyr_builder *b, pyr_def *x, pyr_def *y);
pyr_def *pyr_cross3(pyr_builder *b, pyr_def *x, pyr_def *y);
pyr_def *pyr_cross4(pyr_builder *b, pyr_def *x, pyr_def *y);
pyr_def *pyr_fast_length(pyr_builder *b, pyr_def *v);
pyr_def *pyr_nextafter(pyr_builder *b, pyr_def *x, pyr_def *y);
pyr_def *pyr_normalize(pyr_builder *b, pyr_def *v);
pyr_def *pyr_copysign(pyr_builder *b, pyr_def *x, pyr_def *y);
pyr_def *pyr_smoothstep(pyr_builder *b, pyr_def *edge0, pyr_def *edge1, pyr_def *x);
pyr_def *pyr_upsample(pyr_builder *b, pyr_def *hi, pyr_def *lo);
pyr_def *pyr_asin(pyr_builder *b, pyr_def *x);
pyr_def *pyr_acos(pyr_builder *b, pyr_def *x);
pyr_def *pyr_atan(pyr_builder *b, pyr_def *y_over_x);
pyr_def *pyr_atan2(pyr_builder *b, pyr_def *y, pyr_def *x);
pyr_def *pyr_ffma_weak_imm12(pyr_builder *b, pyr_def *x, double c1, double c2);

// A query of the texture tex reads, keeping its texture and sampler sources
// (and its coordinate with include_coord); add_lod appends a zero lod.
// `components` is not used.
pyr_def *pyr_build_texture_query(pyr_builder *b, pyr_tex_instr *tex, pyr_texop texop,
                                 unsigned components, pyr_alu_type dest_type, bool include_coord,
                                 bool add_lod);
pyr_def *pyr_get_texture_size(pyr_builder *b, pyr_tex_instr *tex);
pyr_def *pyr_get_texture_lod(pyr_builder *b, pyr_tex_instr *tex);

// Raw texel conversions: integer channels of the given widths packed from
// the low bit up, and the sRGB decode.
pyr_def *pyr_format_unpack_int(pyr_builder *b, pyr_def *packed, const unsigned *bits,
                               unsigned num_components, bool sign_extend);
pyr_def *pyr_format_srgb_to_linear(pyr_builder *b, pyr_def *v);
