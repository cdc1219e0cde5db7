// Relaxed precision made real: medium-precision IO and variables become
// 16-bit, with conversions where their values meet 32-bit code.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/set.h"

namespace {

// The passes here add and alter instructions inside existing blocks only, so these stay valid.
constexpr uint32_t kept = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;

// Keeps the base type and swaps the width, so float32 becomes float16.
pyr_alu_type to_16bit(pyr_alu_type t) { return pyr_alu_type(pyr_alu_type_get_base_type(t) | 16); }

// Widens to 32 bits; the base matters because signed values are sign-extended and unsigned ones
// zero-filled.
pyr_def *up_convert(pyr_builder *b, pyr_def *v, pyr_alu_type base)
{
  if (base == pyr_type_float)
    return pyr_f2f32(b, v);
  return base == pyr_type_int ? pyr_i2i32(b, v) : pyr_u2u32(b, v);
}

// Names the opcode up_convert would emit for the same base, so that such a widening can be
// recognised; the two must stay in step.
pyr_op up_op(pyr_alu_type base)
{
  return base == pyr_type_float ? pyr_op_f2f32 : base == pyr_type_int ? pyr_op_i2i32 : pyr_op_u2u32;
}

bool is_op(pyr_def *def, pyr_op op)
{
  pyr_instr *i = pyr_def_instr(def);
  return i->type == pyr_instr_type_alu && pyr_instr_as_alu(i)->op == op;
}

} // namespace

// Narrows IO intrinsics of the entry point in place: stores get their data converted down
// beforehand, loads return 16 bits and are widened afterwards. With use_16bit_slots, generic
// varyings are also packed two to a slot.
bool pyr_lower_mediump_io(pyr_shader *shader, uint32_t modes, uint64_t varying_mask, bool use_16bit_slots)
{
  pyr_function_impl *impl = pyr_shader_last_entrypoint(shader);
  if (!impl)
    return false;
  const zuna_shader_stage stage = zuna_shader_stage(shader->info.stage);
  pyr_builder b = pyr_builder_create(impl);
  bool changed = false;

  pyr_foreach_block(block, impl) pyr_foreach_instr_safe(instr, block)
  {
    uint32_t mode = 0;
    pyr_intrinsic_instr *intr = pyr_get_io_intrinsic(instr, modes, &mode);
    if (!intr || !pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_SEMANTICS))
      continue;
    pyr_io_semantics sem = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
    // Vertex inputs and fragment outputs do not link to another shader stage, so varying_mask does
    // not apply to them.
    const bool varying = !(mode == pyr_var_shader_in && stage == ZUNA_SHADER_VERTEX) &&
                         !(mode == pyr_var_shader_out && stage == ZUNA_SHADER_FRAGMENT);
    // Locations from 64 up have no bit in the mask and are let through; testing them first also
    // keeps the shift within 64 bits.
    if (varying && sem.location < 64 && !(varying_mask & (1ull << sem.location)))
      continue;

    // A source type marks a store; the other branch handles loads.
    if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_SRC_TYPE)) {
      const pyr_alu_type type = pyr_alu_type(pyr_intrinsic_get(intr, PYR_INTRINSIC_SRC_TYPE));
      if (type != pyr_type_float32 && type != pyr_type_int32 && type != pyr_type_uint32)
        continue;
      const pyr_alu_type base = pyr_alu_type_get_base_type(type);
      pyr_src *data = pyr_get_io_data_src(intr);
      const bool is_depth = stage == ZUNA_SHADER_FRAGMENT && mode == pyr_var_shader_out &&
                            sem.location == FRAG_RESULT_DEPTH;
      // Without the precision flag, only a fragment output other than depth is still narrowed, and
      // only if its data was just converted to 32 bits, where nothing needs the wide form.
      if (!sem.medium_precision && (varying || is_depth || !is_op(data->def, up_op(base))))
        continue;
      b.cursor = pyr_before_instr(instr);
      // One integer conversion serves signed and unsigned, as narrowing keeps the same low bits
      // for both.
      pyr_def *narrow = base == pyr_type_float ? pyr_f2fmp(&b, data->def) : pyr_i2imp(&b, data->def);
      pyr_src_rewrite(data, narrow);
      // The recorded type has to follow the data's new width.
      pyr_intrinsic_set(intr, PYR_INTRINSIC_SRC_TYPE, to_16bit(type));
    } else {
      if (!sem.medium_precision)
        continue;
      const pyr_alu_type type = pyr_alu_type(pyr_intrinsic_get(intr, PYR_INTRINSIC_DEST_TYPE));
      if (type != pyr_type_float32 && type != pyr_type_int32 && type != pyr_type_uint32)
        continue;
      b.cursor = pyr_after_instr(instr);
      intr->def.bit_size = 16;
      pyr_intrinsic_set(intr, PYR_INTRINSIC_DEST_TYPE, to_16bit(type));
      pyr_def *wide = up_convert(&b, &intr->def, pyr_alu_type_get_base_type(type));
      // Only uses after the widening are redirected; the widening itself must keep reading the
      // 16-bit value, or it would consume its own result.
      pyr_def_rewrite_uses_after_instr(&intr->def, wide, pyr_def_instr(wide));
    }
    if (use_16bit_slots && varying && sem.location >= VARYING_SLOT_VAR0 && sem.location <= 63) {
      // Two neighbouring slots share one: VAR0 + 5 goes to the high half (5 & 1 = 1) of 16-bit
      // slot 2 (5 / 2). The half must be worked out before location is overwritten.
      sem.high_16bits = (sem.location - VARYING_SLOT_VAR0) & 1;
      sem.location = VARYING_SLOT_VAR0_16BIT + (sem.location - VARYING_SLOT_VAR0) / 2;
      pyr_intrinsic_set(intr, PYR_INTRINSIC_IO_SEMANTICS, pyr_io_semantics_pack(sem));
    }
    changed = true;
  }

  // Slots have moved, so the bases derived from them are stale.
  if (changed && use_16bit_slots)
    pyr_recompute_io_bases(shader, modes);
  return pyr_progress(changed, impl, kept);
}

namespace {

bool is_16bit_type(const glsl_type *t)
{
  switch (glsl_get_base_type(t)) {
  case GLSL_TYPE_FLOAT16:
  case GLSL_TYPE_BFLOAT16:
  case GLSL_TYPE_UINT16:
  case GLSL_TYPE_INT16: return true;
  default: return false;
  }
}

// Tests bit 1 of the precision value, so 2 and 3 pass while 0 and 1 do not.
bool relaxed(const pyr_variable *var) { return var->data.precision & 2; }

// The variable at the root of an access chain through element links and
// casts of derefs; null when the chain leaves the derefs.
pyr_variable *chain_variable(pyr_deref_instr *d)
{
  // The walk goes from the leaf up and also passes through casts, so a variable is found even
  // where the access views it under another type.
  while (d && d->deref_type != pyr_deref_type_var) {
    if (d->deref_type != pyr_deref_type_array && d->deref_type != pyr_deref_type_array_wildcard &&
        d->deref_type != pyr_deref_type_struct && d->deref_type != pyr_deref_type_cast &&
        d->deref_type != pyr_deref_type_ptr_as_array)
      return nullptr;
    d = pyr_deref_instr_parent(d);
  }
  return d ? d->var : nullptr;
}

// Variables that must keep their types: those behind atomics (an atomic is
// 32-bit), those a cast or pointer-as-array deref reaches, whose types have
// no retyping rule, and both sides of copies. False when an atomic's variable cannot be found.
bool collect_kept_vars(pyr_shader *shader, uint32_t modes, set *keep)
{
  // Atomics are searched for only when modes beyond function temporaries are asked for, and only
  // in the entry point.
  if (modes & ~uint32_t(pyr_var_function_temp)) {
    pyr_function_impl *entry = pyr_shader_last_entrypoint(shader);
    if (entry)
      pyr_foreach_block(block, entry) pyr_foreach_instr(instr, block)
      {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        if (intr->intrinsic != pyr_intrinsic_deref_atomic && intr->intrinsic != pyr_intrinsic_deref_atomic_swap)
          continue;
        pyr_variable *var = chain_variable(pyr_src_as_deref(intr->src[0]));
        // With the variable unknown, no retyping can be shown to spare it, so the caller gives up
        // before changing anything.
        if (!var)
          return false;
        _zuna_set_add(keep, var);
      }
  }
  pyr_foreach_function_impl(impl, shader) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type == pyr_instr_type_intrinsic) {
      // Copies have no conversion: both sides keep their types.
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      // The first two sources are the destination and source derefs of the copy; a side with no
      // known variable is skipped.
      if (intr->intrinsic == pyr_intrinsic_copy_deref || intr->intrinsic == pyr_intrinsic_memcpy_deref)
        for (unsigned i = 0; i < 2; i++)
          if (pyr_variable *var = chain_variable(pyr_src_as_deref(intr->src[i])))
            _zuna_set_add(keep, var);
      continue;
    }
    if (instr->type != pyr_instr_type_deref)
      continue;
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    if (!(d->modes & modes))
      continue;
    // A cast counts only when its parent is another deref; one from a raw pointer has no variable
    // to protect.
    if (d->deref_type == pyr_deref_type_ptr_as_array ||
        (d->deref_type == pyr_deref_type_cast && pyr_src_as_deref(d->parent)))
      if (pyr_variable *var = chain_variable(d))
        _zuna_set_add(keep, var);
  }
  return true;
}

// Narrows one variable's type and reports whether it changed. Only the declaration is touched, so
// derefs and accesses disagree with it until rewrite_body has run.
bool retype(pyr_variable *var, const set *keep)
{
  if (!relaxed(var) || _zuna_set_search(keep, var))
    return false;
  const glsl_type *t = glsl_type_to_16bit(var->type);
  // The type had nothing to narrow, so this must not count as a change.
  if (t == var->type)
    return false;
  var->type = t;
  return true;
}

// Deref types again from their parents, and conversions at 16-bit loads and
// stores.
bool rewrite_body(pyr_function_impl *impl, uint32_t modes)
{
  pyr_builder b = pyr_builder_create(impl);
  bool progress = false;
  // Definitions come ahead of their uses, so a parent deref has its new type before its children
  // read it, and loads and stores see finished deref types. One pass in program order is enough.
  pyr_foreach_block(block, impl) pyr_foreach_instr_safe(instr, block)
  {
    if (instr->type == pyr_instr_type_deref) {
      pyr_deref_instr *d = pyr_instr_as_deref(instr);
      if (!(d->modes & modes))
        continue;
      pyr_deref_instr *parent = pyr_deref_instr_parent(d);
      switch (d->deref_type) {
      case pyr_deref_type_var: d->type = d->var->type; break;
      case pyr_deref_type_array:
      case pyr_deref_type_array_wildcard:
        if (parent)
          d->type = glsl_get_array_element(parent->type);
        break;
      case pyr_deref_type_struct:
        if (parent)
          d->type = glsl_get_struct_field(parent->type, d->strct.index);
        break;
      // Casts and pointer-as-array derefs state their own type, and the variables they reach were
      // kept unchanged.
      default: break;
      }
      continue;
    }
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic == pyr_intrinsic_load_deref) {
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
      // A 32-bit result over a 16-bit deref marks a load that still needs converting; a load
      // already at 16 bits is passed over.
      if (!d || intr->def.bit_size != 32 || !is_16bit_type(d->type))
        continue;
      intr->def.bit_size = 16;
      b.cursor = pyr_after_instr(instr);
      const glsl_base_type base = glsl_get_base_type(d->type);
      pyr_def *wide = base == GLSL_TYPE_FLOAT16 ? pyr_f2f32(&b, &intr->def)
                      : base == GLSL_TYPE_INT16 ? pyr_i2i32(&b, &intr->def)
                                                : pyr_u2u32(&b, &intr->def);
      // Uses up to and including the widening keep the narrow value, so the conversion does not
      // feed on itself.
      pyr_def_rewrite_uses_after_instr(&intr->def, wide, pyr_def_instr(wide));
      progress = true;
    } else if (intr->intrinsic == pyr_intrinsic_store_deref) {
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
      if (!d || intr->src[1].def->bit_size != 32 || !is_16bit_type(d->type))
        continue;
      b.cursor = pyr_before_instr(instr);
      // The stored value is narrowed for this store alone; its other users go on reading the
      // 32-bit original.
      pyr_def *narrow = glsl_get_base_type(d->type) == GLSL_TYPE_FLOAT16 ? pyr_f2fmp(&b, intr->src[1].def)
                                                                         : pyr_i2imp(&b, intr->src[1].def);
      pyr_src_rewrite(&intr->src[1], narrow);
      progress = true;
    }
  }
  return progress;
}

} // namespace

// Works in three steps whose order matters: collect the variables that must keep their types,
// retype the remaining relaxed ones, then bring the function bodies into line with the new
// declarations.
bool pyr_lower_mediump_vars(pyr_shader *shader, uint32_t modes)
{
  modes &= pyr_var_all;
  set *keep = _zuna_pointer_set_create(nullptr);
  if (!collect_kept_vars(shader, modes, keep)) {
    _zuna_set_destroy(keep, nullptr);
    return false;
  }

  bool retyped = false;
  // Shader-level variables are retyped before any body is visited, because every function may
  // refer to them.
  if (modes & ~uint32_t(pyr_var_function_temp))
    pyr_foreach_shader_variable(var, shader) if (var->data.mode & modes) retyped |= retype(var, keep);

  bool progress = retyped;
  pyr_foreach_function_impl(impl, shader)
  {
    if (modes & pyr_var_function_temp)
      pyr_foreach_variable(var, &impl->locals) retyped |= retype(var, keep);
    // The flag carries over between functions: a changed shader variable sends every body through
    // the rewrite, while a changed local affects its own function and those after it. Functions
    // before it can't refer to that local and are rightly skipped.
    if (!retyped)
      continue;
    const bool body = rewrite_body(impl, modes);
    pyr_progress(body, impl, kept);
    progress |= body;
  }
  // The set was created without a parent context, so it has to be destroyed on this path as well
  // as on the early return.
  _zuna_set_destroy(keep, nullptr);
  return progress || retyped;
}
