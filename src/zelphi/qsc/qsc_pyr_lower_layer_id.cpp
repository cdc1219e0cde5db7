// The layer a fragment shader reads is an input the varying set-up provides.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "zelphi/qsc/qsc_pyr.h"

namespace {

// Replaces reads of the layer id in a shader with loads of a one-slot 32-bit integer input. A
// search first looks for an input load that already uses the layer slot and takes over its base;
// failing that, the walk allots a new base at the first read it meets. The base is kept in one
// struct for the whole walk, so the reads share a single input.
struct layer_state {
  int base = -1; // -1: not chosen yet
};

// The read mask is a quick way out. If its bit is set but no matching load is found, the answer is
// still -1.
int find_layer_input(pyr_shader *shader)
{
  if (!(shader->info.inputs_read & (uint64_t(1) << VARYING_SLOT_LAYER)))
    return -1;
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        if (intr->intrinsic == pyr_intrinsic_load_input &&
            pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS)).location == VARYING_SLOT_LAYER)
          return int(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
      }
    }
  }
  return -1;
}

bool lower_layer_id(pyr_builder *b, pyr_intrinsic_instr *intr, void *data)
{
  if (intr->intrinsic != pyr_intrinsic_load_layer_id)
    return false;
  layer_state *st = (layer_state *)data;
  // Allotting the base here leaves num_inputs unchanged in a shader that does not read the layer
  // id.
  if (st->base < 0)
    st->base = int(b->shader->num_inputs++);
  b->cursor = pyr_before_instr(&intr->instr);
  pyr_io_semantics sem = {};
  sem.location = VARYING_SLOT_LAYER;
  sem.num_slots = 1;
  pyr_def *v = _pyr_build_load_input(b, 1, 32, pyr_imm_int(b, 0),
                                     {.base = st->base, .range = 1, .component = 0, .dest_type = pyr_type_int32,
                                      .io_semantics = pyr_io_semantics_pack(sem)});
  pyr_def_rewrite_uses(&intr->def, v);
  pyr_instr_remove_v(&intr->instr);
  return true;
}

} // namespace

bool qsc_pyr_lower_layer_id(pyr_shader *shader)
{
  layer_state st;
  st.base = find_layer_input(shader);
  return pyr_shader_intrinsics_pass(shader, lower_layer_id,
                                    pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca, &st);
}
