// Shaders with lowered IO for the tests of the IO and varying passes: IO
// intrinsics built directly, with their semantics.
#pragma once

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_tables.h"
#include "pyr_opt_test_util.h"

// Builds lowered IO intrinsics one at a time for pass tests. Semantics travel as packed 64-bit
// words, which the free functions unpack, change and pack again. The fixture emits loads and
// stores at its builder's cursor and hands back the intrinsic, so that a test can inspect or edit
// it.
inline pyr_io_semantics sem_of(const pyr_intrinsic_instr *i)
{
  return pyr_io_semantics_unpack(pyr_intrinsic_get(i, PYR_INTRINSIC_IO_SEMANTICS));
}

inline uint64_t sem(unsigned location, unsigned slots = 1)
{
  pyr_io_semantics s = {};
  s.location = location;
  s.num_slots = slots;
  return pyr_io_semantics_pack(s);
}

// The edit works on an unpacked copy, so the word passed in is unchanged. A plain function pointer
// takes lambdas without captures.
inline uint64_t with(uint64_t packed, void (*edit)(pyr_io_semantics &))
{
  pyr_io_semantics s = pyr_io_semantics_unpack(packed);
  edit(s);
  return pyr_io_semantics_pack(s);
}

constexpr unsigned VAR(unsigned n) { return VARYING_SLOT_VAR0 + n; }

struct io_shader : opt_shader {
  pyr_compiler_options opts = {};
  explicit io_shader(zuna_shader_stage stage) : opt_shader(stage)
  {
    // The shader keeps a pointer to the fixture's own options: a test can set flags after
    // construction, but a copied fixture would still point at the old object.
    b.shader->options = &opts;
    check.config.num_invocations = 4;
  }
  // Zero semantics stand for "one slot at `loc`".
  pyr_intrinsic_instr *load(unsigned loc, unsigned comp, uint64_t semantics = 0, unsigned bits = 32, unsigned n = 1)
  {
    pyr_def *d = _pyr_build_load_input(&b, n, bits, imm(0),
                                       {.base = 99, .component = comp, .dest_type = pyr_type_float | bits,
                                        .io_semantics = semantics ? semantics : sem(loc)});
    return pyr_instr_as_intrinsic(pyr_def_instr(d));
  }
  // A fragment input interpolated at the pixel centre with `mode`.
  pyr_intrinsic_instr *interp(unsigned loc, unsigned comp, unsigned mode = INTERP_MODE_SMOOTH,
                              pyr_intrinsic_op bary_op = pyr_intrinsic_load_barycentric_pixel)
  {
    pyr_def *bary = pyr_load_barycentric(&b, bary_op, mode);
    pyr_def *d = _pyr_build_load_interpolated_input(&b, 1, 32, bary, imm(0),
                                                    {.component = comp, .dest_type = pyr_type_float32,
                                                     .io_semantics = sem(loc)});
    return pyr_instr_as_intrinsic(pyr_def_instr(d));
  }
  pyr_intrinsic_instr *store(pyr_def *v, unsigned loc, unsigned comp, uint64_t semantics = 0, uint64_t xfb = 0,
                             pyr_def *offset = nullptr)
  {
    _pyr_build_store_output(&b, v, offset ? offset : imm(0),
                            {.base = 99, .write_mask = pyr_component_mask(v->num_components), .component = comp,
                             .src_type = uint32_t(pyr_type_float | v->bit_size), .io_semantics = semantics ? semantics : sem(loc),
                             .io_xfb = xfb});
    // A store defines no value to look it up by, so it is read from the cursor, which the builder
    // leaves on the inserted instruction.
    return pyr_instr_as_intrinsic(b.cursor.instr);
  }
};
