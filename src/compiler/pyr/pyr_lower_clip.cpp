// User clip planes as clip distances: the last pre-rasterization stage
// writes the plane distances of the clip vertex, the fragment stage kills by
// them.
#include <cstdio>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"

namespace {

// The clip passes add straight-line instructions to blocks that exist, so these analyses stay
// valid.
constexpr uint32_t kept = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;
constexpr uint64_t bit_pos = 1ull << VARYING_SLOT_POS;
constexpr uint64_t bit_clip_vertex = 1ull << VARYING_SLOT_CLIP_VERTEX;
constexpr uint64_t bit_dist0 = 1ull << VARYING_SLOT_CLIP_DIST0;
constexpr uint64_t bit_dist1 = 1ull << VARYING_SLOT_CLIP_DIST1;

// One more than the index of the highest set bit: 0x21 gives 6, and 0 gives 0. The zero test is
// needed because __builtin_clz is undefined for 0.
unsigned last_bit(unsigned mask) { return mask ? 32 - unsigned(__builtin_clz(mask)) : 0; }

// A missing options table counts as no support for compact arrays.
bool compact(const pyr_shader *shader) { return shader->options && shader->options->compact_arrays; }

// Clip-distance variables of the mode, taking driver locations from the
// shader's input or output count.
void create_clipdist_vars(pyr_shader *shader, pyr_variable *out[2], unsigned mask, bool output, bool array)
{
  const pyr_variable_mode mode = output ? pyr_var_shader_out : pyr_var_shader_in;
  uint32_t &count = output ? shader->num_outputs : shader->num_inputs;
  out[0] = out[1] = nullptr;
  if (array) {
    // The array form depends on clip_distance_array_size, so callers must set it before coming
    // here. Four floats share a slot: size 6 takes (6 + 3) / 4 = 2 driver locations.
    const unsigned size = shader->info.clip_distance_array_size;
    const glsl_type *type = size ? glsl_array_type(glsl_vec_type(1), size, 4) : glsl_vec_type(4);
    out[0] = pyr_variable_create(shader, mode, type, "clipdist_0");
    out[0]->data.location = VARYING_SLOT_CLIP_DIST0;
    out[0]->data.driver_location = count;
    out[0]->data.compact = size != 0;
    count += size ? (size + 3) / 4 : 1;
    return;
  }
  for (unsigned i = 0; i < 2; i++) {
    // A group of four planes with none enabled gets no variable and uses up no location, so out[1]
    // can be set while out[0] is null.
    if (!(mask & (0xFu << (4 * i))))
      continue;
    char name[16];
    snprintf(name, sizeof(name), "clipdist_%u", i);
    out[i] = pyr_variable_create(shader, mode, glsl_vec_type(4), name);
    out[i]->data.location = int(VARYING_SLOT_CLIP_DIST0 + i);
    out[i]->data.driver_location = count++;
  }
}

// The plane equation comes from a state variable when the caller supplies state tokens, and
// otherwise from an intrinsic that leaves the lookup to the driver.
pyr_def *get_ucp(pyr_builder *b, unsigned plane, const int16_t (*tokens)[4])
{
  if (tokens) {
    char name[32];
    snprintf(name, sizeof(name), "gl_ClipPlane%uZUNA", plane);
    pyr_variable *var = pyr_state_variable_create(b->shader, glsl_vec_type(4), name, tokens[plane]);
    return pyr_load_var(b, var);
  }
  return _pyr_build_load_user_clip_plane(b, {.ucp_id = plane});
}

void store_clipdist_output(pyr_builder *b, unsigned base, unsigned location, unsigned array_index,
                           pyr_def *const values[4])
{
  const int n = int(b->shader->info.clip_distance_array_size);
  // How many distances this slot holds. With size 6 the first slot gets 4 and the second 6 - 4 =
  // 2; with size 3 the first gets 3.
  const int count = (array_index == 1 || location == VARYING_SLOT_CLIP_DIST1) ? n - 4 : (n < 4 ? n : 4);
  pyr_io_semantics sem = {};
  sem.location = location;
  // With compact arrays the slot count in the semantics is the number of floats in the whole
  // array, not of vec4 slots.
  sem.num_slots = compact(b->shader) ? unsigned(n) : 1;
  sem.no_validate = compact(b->shader);
  for (int i = 0; i < count; i++) {
    pyr_def *v = values[i] ? values[i] : pyr_imm_float(b, 0.0f);
    _pyr_build_store_output(b, v, pyr_imm_int(b, int32_t(array_index)),
                            {.base = int32_t(base), .range = 0, .write_mask = 1, .component = unsigned(i),
                             .src_type = uint32_t(pyr_type_float | v->bit_size),
                             .io_semantics = pyr_io_semantics_pack(sem)});
  }
}

bool is_output_store(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_store_output || op == pyr_intrinsic_store_per_primitive_output ||
         op == pyr_intrinsic_store_per_vertex_output || op == pyr_intrinsic_store_per_view_output;
}

// The clip vertex from the stores of `slot` in program order, the later
// store of a component winning; clip-vertex stores are removed.
pyr_def *lower_clip_vertex_intrin(pyr_builder *b, pyr_function_impl *entry, unsigned slot)
{
  // Holds, for x to w, the stored value and channel last seen. The values are read again at the
  // end of the entry point, so their stores must dominate that point.
  pyr_scalar comps[4] = {};
  pyr_foreach_function_impl(impl, b->shader) pyr_foreach_block(block, impl) pyr_foreach_instr_safe(instr, block)
  {
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (!is_output_store(intr->intrinsic) ||
        pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS)).location != slot)
      continue;
    const unsigned first = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT));
    const unsigned mask = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
    // The write mask counts channels of the stored value, and `first` shifts them to output
    // components: a two-channel store at component 2 fills z and w from its channels 0 and 1.
    for (unsigned k = 0; k < 4; k++)
      if ((mask & (1u << k)) && first + k < 4)
        comps[first + k] = {intr->src[0].def, k};
    // Position stores stay, as the rasterizer still needs them; the clip vertex has no further use
    // once the distances are computed.
    if (slot == VARYING_SLOT_CLIP_VERTEX)
      pyr_instr_remove_v(instr);
  }
  pyr_def *undef = nullptr;
  // Components without a store share a single undef, placed at the very start of the entry point
  // so that it dominates the use at the end.
  for (pyr_scalar &s : comps) {
    if (s.def)
      continue;
    if (!undef) {
      pyr_undef_instr *u = pyr_undef_instr_create(b->shader, 1, 32);
      pyr_instr_insert(pyr_before_cf_list(&entry->body), &u->instr);
      undef = &u->def;
    }
    s = {undef, 0};
  }
  return pyr_vec_scalars(b, comps, 4);
}

// The clip vertex (or position) variable read at the end; a clip vertex
// then stops being an output.
pyr_def *lower_clip_vertex_var(pyr_builder *b, pyr_variable *position, pyr_variable *clip_vertex)
{
  pyr_def *v = pyr_load_var(b, clip_vertex ? clip_vertex : position);
  if (clip_vertex) {
    // Derefs carry the mode of their variable, so they must be brought in line after the mode
    // changes.
    clip_vertex->data.mode = pyr_var_shader_temp;
    pyr_fixup_deref_modes(b->shader);
  }
  return v;
}

void load_clipdist_input(pyr_builder *b, unsigned location, int base, unsigned array_index, pyr_def *out[4],
                         bool interpolated)
{
  const bool c = compact(b->shader);
  // There are two ways to reach the second group of four. With compact arrays the base and
  // location stay and the offset becomes 1; without them the offset is 0 and both base and
  // location move up by one.
  pyr_def *offset = pyr_imm_int(b, c ? int32_t(array_index) : 0);
  const int32_t at = c ? base : base + int32_t(array_index);
  pyr_io_semantics sem = {};
  sem.location = c ? location : location + array_index;
  sem.num_slots = 1;
  sem.no_validate = c;
  const uint64_t packed = pyr_io_semantics_pack(sem);
  // Either way a full vec4 is loaded. The caller tests just the channels of enabled planes, so the
  // others may hold leftovers.
  pyr_def *load;
  if (interpolated) {
    pyr_def *bary = _pyr_build_load_barycentric_pixel(b, {.interp_mode = 0});
    load = _pyr_build_load_interpolated_input(b, 4, 32, bary, offset,
                                              {.base = at, .component = 0, .dest_type = pyr_type_float32,
                                               .io_semantics = packed});
  } else {
    load = _pyr_build_load_input(b, 4, 32, offset,
                                 {.base = at, .range = 0, .component = 0, .dest_type = pyr_type_float32,
                                  .io_semantics = packed});
  }
  for (unsigned i = 0; i < 4; i++)
    out[i] = pyr_channel(b, load, i);
}

} // namespace

bool pyr_lower_clip_vs(pyr_shader *shader, unsigned ucp_enables, bool use_vars, bool use_clipdist_array,
                       const int16_t (*clipplane_state_tokens)[4])
{
  if (!ucp_enables)
    return false;
  // The distances are added at the end of the last entry point, where the position or clip vertex
  // has its final value.
  pyr_function_impl *impl = pyr_shader_last_entrypoint(shader);
  if (!impl)
    return false;
  pyr_builder b = pyr_builder_at(pyr_after_block(pyr_impl_last_block(impl)));

  pyr_variable *position = nullptr, *clip_vertex = nullptr;
  const bool io_lowered = shader->info.io_lowered;
  if (io_lowered) {
    // A shader that writes clip distances itself keeps them, and one with neither position nor
    // clip vertex has nothing to measure. These exits, like those in the variable scan, come
    // before the shader is changed.
    const uint64_t written = shader->info.outputs_written;
    if ((written & (bit_dist0 | bit_dist1)) || !(written & (bit_pos | bit_clip_vertex)))
      return false;
  } else {
    pyr_foreach_shader_variable(var, shader)
    {
      if (!(var->data.mode & pyr_var_shader_out))
        continue;
      if (var->data.location == VARYING_SLOT_POS)
        position = var;
      else if (var->data.location == VARYING_SLOT_CLIP_VERTEX)
        clip_vertex = var;
      else if (var->data.location == VARYING_SLOT_CLIP_DIST0 || var->data.location == VARYING_SLOT_CLIP_DIST1)
        return false;
    }
    if (!position && !clip_vertex)
      return false;
  }

  // Must be set before the outputs are created or stored, since both steps read it. It covers gaps
  // too: planes 0 and 5 give size 6, not 2.
  shader->info.clip_distance_array_size = last_bit(ucp_enables) & 0xF;
  const unsigned size = shader->info.clip_distance_array_size;

  pyr_variable *out[2] = {};
  unsigned base = 0;
  pyr_def *cv;
  if (io_lowered || !use_vars) {
    if (io_lowered) {
      // With lowered I/O there are no variables to create, so the new slots are claimed directly
      // at the end of the output count.
      base = shader->num_outputs;
      shader->num_outputs += (size + 3) / 4;
    } else {
      create_clipdist_vars(shader, out, ucp_enables, true, use_clipdist_array);
      // Only planes 4-7: the second variable is the one at base + 1.
      base = out[0] ? out[0]->data.driver_location : out[1]->data.driver_location - 1;
    }
    // The clip vertex takes precedence over the position when the shader writes both.
    const unsigned slot = (shader->info.outputs_written & bit_clip_vertex) ? VARYING_SLOT_CLIP_VERTEX : VARYING_SLOT_POS;
    cv = lower_clip_vertex_intrin(&b, impl, slot);
  } else {
    create_clipdist_vars(shader, out, ucp_enables, true, use_clipdist_array);
    cv = lower_clip_vertex_var(&b, position, clip_vertex);
  }

  // A plane that is not enabled gets distance 0.0, which is not negative and so clips nothing.
  // With planes 0 and 2 enabled, dist[1] is such a filler.
  pyr_def *dist[8];
  for (unsigned i = 0; i < 8; i++)
    dist[i] = (ucp_enables & (1u << i)) ? pyr_fdot4(&b, get_ucp(&b, i, clipplane_state_tokens), cv)
                                        : pyr_imm_float(&b, 0.0f);

  const bool low = ucp_enables & 0xF, high = ucp_enables & 0xF0;
  if (io_lowered || !use_vars) {
    store_clipdist_output(&b, base, VARYING_SLOT_CLIP_DIST0, 0, dist);
    // The second group lives either in the same array one slot on, or in an output of its own at
    // the next base.
    if (high) {
      if (use_clipdist_array)
        store_clipdist_output(&b, base, VARYING_SLOT_CLIP_DIST0, 1, dist + 4);
      else
        store_clipdist_output(&b, base + 1, VARYING_SLOT_CLIP_DIST1, 0, dist + 4);
    }
    shader->info.outputs_written |= (low ? bit_dist0 : 0) | (high ? bit_dist1 : 0);
  } else if (use_clipdist_array) {
    // The array has one float per distance, so the elements are stored one by one up to the
    // highest enabled plane.
    for (unsigned i = 0; i < size; i++) {
      pyr_deref_instr *d = pyr_build_deref_array_imm(&b, pyr_build_deref_var(&b, out[0]), i);
      _pyr_build_store_deref(&b, &d->def, dist[i], {.write_mask = 1});
    }
  } else {
    // Whole vectors are written; the fillers in dist cover the planes of the group that are not
    // enabled.
    if (low)
      pyr_store_var(&b, out[0], pyr_vec(&b, dist, 4), 0xF);
    if (high)
      pyr_store_var(&b, out[1], pyr_vec(&b, dist + 4, 4), 0xF);
    shader->info.outputs_written |= (low ? bit_dist0 : 0) | (high ? bit_dist1 : 0);
  }
  pyr_progress(true, impl, kept);
  return true;
}

// Loads the interpolated distances at the start of main and discards the fragment if one of them
// is negative. Most of the work before that finds the input slots, reusing those the shader
// already reads and claiming new ones otherwise.
bool pyr_lower_clip_fs(pyr_shader *shader, unsigned ucp_enables, bool use_clipdist_array, bool use_load_interp)
{
  if (!ucp_enables)
    return false;
  unsigned mask = ucp_enables;
  // Driver locations of the two groups, with -1 for a group that has no slot of its own.
  int base[2] = {-1, -1};

  if (shader->info.io_lowered) {
    bool found = false;
    if (shader->info.clip_distance_array_size) {
      // Planes beyond the distances the shader declares are dropped: enables 0xF with size 3 leave
      // 0x7.
      mask &= (1u << shader->info.clip_distance_array_size) - 1;
      if (shader->info.inputs_read & (bit_dist0 | bit_dist1)) {
        pyr_function_impl *entry = pyr_shader_last_entrypoint(shader);
        if (entry)
          pyr_foreach_block(block, entry)
          {
            pyr_foreach_instr(instr, block)
            {
              if (instr->type != pyr_instr_type_intrinsic)
                continue;
              pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
              if (intr->intrinsic != pyr_intrinsic_load_input && intr->intrinsic != pyr_intrinsic_load_interpolated_input)
                continue;
              const unsigned loc = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS)).location;
              if (loc != VARYING_SLOT_CLIP_DIST0 && loc != VARYING_SLOT_CLIP_DIST1)
                continue;
              // Turns the base of the load that was found into the base of the first group, one
              // lower if the load belongs to the second. One match is enough, so both loops stop
              // here.
              base[0] = int(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE)) - (loc == VARYING_SLOT_CLIP_DIST1);
              found = true;
              break;
            }
            if (found)
              break;
          }
        if (found)
          base[1] = (use_clipdist_array || !(mask & 0xF0)) ? -1 : base[0] + 1;
      }
    } else {
      shader->info.clip_distance_array_size = last_bit(ucp_enables) & 0xF;
    }
    // No existing load gave a location, so new ones are taken from the input count. The array form
    // claims them in one run from base[0]; otherwise a group without enabled planes takes none.
    if (!found) {
      const unsigned size = shader->info.clip_distance_array_size;
      if (use_clipdist_array) {
        base[0] = int(shader->num_inputs);
        shader->num_inputs += (size + 3) / 4;
      } else {
        if (mask & 0xF)
          base[0] = int(shader->num_inputs++);
        if (mask & 0xF0)
          base[1] = int(shader->num_inputs++);
      }
    }
  } else {
    shader->info.clip_distance_array_size = last_bit(ucp_enables) & 0xF;
    pyr_variable *existing = nullptr;
    pyr_foreach_shader_variable(var, shader) if ((var->data.mode & pyr_var_shader_in) &&
                                                 var->data.location == VARYING_SLOT_CLIP_DIST0) existing = var;
    if (existing) {
      base[0] = int(existing->data.driver_location);
      const unsigned len = glsl_type_is_array(existing->type) ? glsl_get_length(existing->type)
                                                                : glsl_get_vector_elements(existing->type);
      // Limits the test to the distances the input really has. A shift by 32 or more is undefined,
      // hence the separate case for long arrays.
      mask &= len >= 32 ? ~0u : (1u << len) - 1;
    } else {
      pyr_variable *in[2];
      create_clipdist_vars(shader, in, ucp_enables, false, use_clipdist_array);
      for (unsigned i = 0; i < 2; i++)
        base[i] = in[i] ? int(in[i]->data.driver_location) : -1;
    }
  }

  pyr_foreach_function_impl(impl, shader)
  {
    // Functions without a name, or with another one, are passed over; the kill belongs at the
    // start of main alone.
    if (!impl->function->name || strcmp(impl->function->name, "main") != 0)
      continue;
    pyr_builder b = pyr_builder_at(pyr_before_block(pyr_start_block(impl)));
    pyr_def *dist[8] = {};
    if (mask & 0xF)
      load_clipdist_input(&b, VARYING_SLOT_CLIP_DIST0, base[0], 0, dist, use_load_interp);
    if (mask & 0xF0) {
      if (use_clipdist_array)
        load_clipdist_input(&b, VARYING_SLOT_CLIP_DIST0, base[0], 1, dist + 4, use_load_interp);
      else
        load_clipdist_input(&b, VARYING_SLOT_CLIP_DIST1, base[1], 0, dist + 4, use_load_interp);
    }
    // The loads just added must show up in the shader's record of inputs read, by the groups that
    // hold an enabled plane.
    shader->info.inputs_read |= ((mask & 0xF) ? bit_dist0 : 0) | ((mask & 0xF0) ? bit_dist1 : 0);
    pyr_def *cond = nullptr;
    for (unsigned i = 0; i < 8; i++) {
      if (!(mask & (1u << i)))
        continue;
      // The comparison is strict, so a fragment exactly on a plane, at distance 0, survives.
      pyr_def *t = pyr_flt(&b, dist[i], pyr_imm_floatN_t(&b, 0.0, dist[i]->bit_size));
      cond = cond ? pyr_ior(&b, cond, t) : t;
    }
    if (cond) {
      // Demoting lets the invocation run on as a helper, which keeps derivatives working for its
      // neighbours; terminating ends it. The shader options decide which of the two a discard
      // means.
      if (shader->options && shader->options->discard_is_demote)
        _pyr_build_demote_if(&b, cond);
      else
        _pyr_build_terminate_if(&b, cond);
      shader->info.fs.uses_discard = 1;
    }
    pyr_progress(true, impl, kept);
  }
  return true;
}
