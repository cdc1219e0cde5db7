// The builder, its ALU finish step and the helpers built on it.
#include "compiler/pyr/pyr_builder.h"

#include <cstdio>

// Builds a shader holding one empty entrypoint and returns a builder whose cursor stands at the
// end of its body, so the caller can start emitting at once. A null name_format leaves the name as
// shader creation set it; otherwise it is a printf format for the arguments that follow.
pyr_builder pyr_builder_init_simple_shader(zuna_shader_stage stage,
                                           const pyr_compiler_options *options,
                                           const char *name_format, ...)
{
  pyr_shader *shader = pyr_shader_create(nullptr, stage, options);
  if (name_format) {
    va_list args;
    va_start(args, name_format);
    // Allocated with the shader as its ralloc context, so the name lives and dies with the shader.
    shader->info.name = ralloc_vasprintf(shader, name_format, args);
    va_end(args);
  }
  shader->info.internal = true;
  shader->info.workgroup_size[0] = shader->info.workgroup_size[1] = shader->info.workgroup_size[2] = 1;
  pyr_function *main = pyr_function_create(shader, "main");
  main->is_entrypoint = true;
  pyr_function_impl *impl = pyr_function_impl_create(main);
  pyr_builder b = pyr_builder_create(impl);
  b.cursor = pyr_after_cf_list(&impl->body);
  return b;
}

static void inherit_debug_info(pyr_builder *b, pyr_instr *instr)
{
  if (!b->shader->has_debug_info || !instr->has_debug_info)
    return;
  if (b->cursor.option != pyr_cursor_before_instr && b->cursor.option != pyr_cursor_after_instr)
    return;
  pyr_instr_debug_info *from = pyr_instr_get_debug_info(b->cursor.instr);
  pyr_instr_debug_info *to = pyr_instr_get_debug_info(instr);
  if (!from)
    return;
  if (!to->line)
    to->line = from->line;
  if (!to->column)
    to->column = from->column;
  if (!to->spirv_offset)
    to->spirv_offset = from->spirv_offset;
  if (!to->filename)
    to->filename = from->filename;
}

// The debug info has to be taken before the cursor moves on: afterwards the cursor names instr
// itself and there is no neighbour to copy from. Leaving the cursor behind instr makes successive
// builds come out in program order.
void pyr_builder_instr_insert(pyr_builder *b, pyr_instr *instr)
{
  pyr_instr_insert(b->cursor, instr);
  inherit_debug_info(b, instr);
  b->cursor = pyr_after_instr(instr);
}

void pyr_instr_move_mapped(pyr_cursor cursor, pyr_instr *instr, pyr_def *(*map)(pyr_def *, void *), void *data)
{
  if (instr->type == pyr_instr_type_jump) {
    // A jump changes its block's successors: the general steps see to them.
    pyr_instr_remove_v(instr);
    pyr_instr_insert(cursor, instr);
    return;
  }
  // Instructions other than jumps take the linked move, which passes their source defs through
  // map. A null map leaves each def as it is.
  pyr_instr_move_linked(cursor, instr, [map, data](pyr_def *def) { return map ? map(def, data) : def; });
}

// The counterpart of pyr_builder_instr_insert for an instruction that is already in the program,
// with the same order: move, inherit debug info, then advance the cursor.
void pyr_builder_instr_move(pyr_builder *b, pyr_instr *instr, pyr_def *(*map)(pyr_def *, void *), void *data)
{
  pyr_instr_move_mapped(b->cursor, instr, map, data);
  inherit_debug_info(b, instr);
  b->cursor = pyr_after_instr(instr);
}

void pyr_builder_instr_insert_at_top(pyr_builder *b, pyr_instr *instr)
{
  pyr_cursor top = pyr_before_cf_list(&b->impl->body);
  // Compared before the insertion, because afterwards the top of the body is in front of instr and
  // the answer would be lost.
  bool at_top = b->cursor.block && pyr_cursors_equal(b->cursor, top);
  pyr_instr_insert(top, instr);
  // Without this step, code built next would land ahead of instr and could read its value before
  // it is defined. A cursor elsewhere stays where it was.
  if (at_top)
    b->cursor = pyr_after_instr(instr);
}

// Derives the result's width and bit size from the op table and the sources, completes the
// swizzles, then folds or inserts. When folding succeeds the alu is freed, so callers must go on
// with the returned def and not touch alu again.
pyr_def *pyr_builder_alu_instr_finish_and_insert(pyr_builder *b, pyr_alu_instr *alu)
{
  const pyr_op_info &info = pyr_op_infos[alu->op];
  alu->fp_math_ctrl = b->fp_math_ctrl & info.valid_fp_math_ctrl;

  // An output size of 0 means the op works per component, and the result is as wide as the widest
  // source that is also unsized. A vec4 plus a scalar gives 4; the swizzle loop below then spreads
  // the scalar over all four channels.
  unsigned num_components = info.output_size;
  if (!num_components) {
    for (unsigned i = 0; i < info.num_inputs; i++)
      if (info.input_sizes[i] == 0 && alu->src[i].src.def->num_components > num_components)
        num_components = alu->src[i].src.def->num_components;
  }

  // An unsized output takes its bit size from the first input whose type is unsized too. Inputs of
  // a fixed size are passed over because they say nothing about the result, and 32 remains if
  // there is no unsized input.
  unsigned bit_size = pyr_alu_type_get_type_size(info.output_type);
  if (!bit_size) {
    bit_size = 32;
    for (unsigned i = 0; i < info.num_inputs; i++) {
      if (!pyr_alu_type_get_type_size(info.input_types[i])) {
        bit_size = alu->src[i].src.def->bit_size;
        break;
      }
    }
  }

  // Channels past the source's width repeat its last component, so no channel names one that does
  // not exist: a scalar becomes .xxxx and a vec3 .xyzz. Channels below the width keep what the
  // caller set.
  for (unsigned i = 0; i < info.num_inputs; i++) {
    unsigned n = alu->src[i].src.def->num_components;
    for (unsigned c = n; c < 16; c++)
      alu->src[i].swizzle[c] = uint8_t(n - 1);
  }

  pyr_def_init(&alu->instr, &alu->def, num_components, bit_size);

  // Folding comes after pyr_def_init, so the def's width and bit size are already there to be
  // read. The alu is in no block yet, so a folded one can simply be freed.
  if (b->constant_fold) {
    if (pyr_def *folded = pyr_try_constant_fold_alu(b, alu)) {
      pyr_instr_free(&alu->instr);
      return folded;
    }
  }
  pyr_builder_instr_insert(b, &alu->instr);
  return &alu->def;
}

// Only as many of the four sources are read as the op has inputs, so the rest may be null.
pyr_def *pyr_build_alu(pyr_builder *b, pyr_op op, pyr_def *src0, pyr_def *src1, pyr_def *src2,
                       pyr_def *src3)
{
  pyr_def *srcs[4] = {src0, src1, src2, src3};
  return pyr_build_alu_src_arr(b, op, srcs);
}

// srcs needs at least as many entries as the op has inputs. Returns null if the instruction cannot
// be created.
pyr_def *pyr_build_alu_src_arr(pyr_builder *b, pyr_op op, pyr_def **srcs)
{
  pyr_alu_instr *alu = pyr_alu_instr_create(b->shader, op);
  if (!alu)
    return nullptr;
  for (unsigned i = 0; i < pyr_op_infos[op].num_inputs; i++)
    alu->src[i].src = pyr_src_for_ssa(srcs[i]);
  return pyr_builder_alu_instr_finish_and_insert(b, alu);
}

// This and the next three pass arrays of exactly 1, 2, 3 and 4 sources. The op must not have more
// inputs than that, since pyr_build_alu_src_arr reads by the op's count and not by the array's
// length.
pyr_def *pyr_build_alu1(pyr_builder *b, pyr_op op, pyr_def *src0)
{
  pyr_def *srcs[1] = {src0};
  return pyr_build_alu_src_arr(b, op, srcs);
}
pyr_def *pyr_build_alu2(pyr_builder *b, pyr_op op, pyr_def *src0, pyr_def *src1)
{
  pyr_def *srcs[2] = {src0, src1};
  return pyr_build_alu_src_arr(b, op, srcs);
}
pyr_def *pyr_build_alu3(pyr_builder *b, pyr_op op, pyr_def *src0, pyr_def *src1, pyr_def *src2)
{
  pyr_def *srcs[3] = {src0, src1, src2};
  return pyr_build_alu_src_arr(b, op, srcs);
}
pyr_def *pyr_build_alu4(pyr_builder *b, pyr_op op, pyr_def *src0, pyr_def *src1, pyr_def *src2,
                        pyr_def *src3)
{
  pyr_def *srcs[4] = {src0, src1, src2, src3};
  return pyr_build_alu_src_arr(b, op, srcs);
}

// Resolves a swizzled source to a plain def in the cheapest way: the source's own def if the
// swizzle changes nothing, a new immediate if it is constant and folding is on, else a mov. The
// result may therefore be an existing def that others use.
pyr_def *pyr_mov_alu(pyr_builder *b, pyr_alu_src src, unsigned num_components)
{
  if (pyr_alu_src_is_trivial_ssa(&src, num_components))
    return src.src.def;
  pyr_def *def = src.src.def;
  if (b->constant_fold) {
    if (const pyr_const_value *v = pyr_src_as_const_value(src.src)) {
      // The constant is swizzled here and now: (5, 7, 9) read as .zx gives vals = (9, 5).
      pyr_const_value vals[16];
      for (unsigned c = 0; c < num_components; c++)
        vals[c] = v[src.swizzle[c]];
      return pyr_build_imm(b, num_components, def->bit_size, vals);
    }
  }
  pyr_alu_instr *mov = pyr_alu_instr_create(b->shader, pyr_op_mov);
  if (!mov)
    return nullptr;
  pyr_alu_src_copy(&mov->src[0], &src);
  pyr_def_init(&mov->instr, &mov->def, num_components, def->bit_size);
  pyr_builder_instr_insert(b, &mov->instr);
  return &mov->def;
}

pyr_def *pyr_swizzle(pyr_builder *b, pyr_def *src, const unsigned *swiz, unsigned num_components)
{
  pyr_alu_src alu_src = {};
  alu_src.src = pyr_src_for_ssa(src);
  // Equal width is part of being the identity: .xy of a vec4 keeps its channels in place but still
  // has to narrow the value.
  bool identity = num_components == src->num_components;
  for (unsigned c = 0; c < 16; c++) {
    // swiz is read only up to num_components, which lets pyr_channel pass the address of a single
    // number. The other channels get 0.
    alu_src.swizzle[c] = uint8_t(c < num_components ? swiz[c] : 0);
    if (c < num_components && swiz[c] != c)
      identity = false;
  }
  if (identity)
    return src;
  return pyr_mov_alu(b, alu_src, num_components);
}

// Keeps the first num_components components. The count must not exceed the source's width, or the
// identity swizzle would name components the source lacks.
pyr_def *pyr_trim_vector(pyr_builder *b, pyr_def *src, unsigned num_components)
{
  if (src->num_components == num_components)
    return src;
  static const unsigned identity[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  return pyr_swizzle(b, src, identity, num_components);
}

// Gives source src of alu as a def of just the components alu reads, with the swizzle already
// applied, for code that cannot carry a swizzle of its own.
pyr_def *pyr_ssa_for_alu_src(pyr_builder *b, pyr_alu_instr *alu, unsigned src)
{
  if (pyr_alu_has_trivial_src(alu, src))
    return alu->src[src].src.def;
  return pyr_mov_alu(b, alu->src[src], pyr_ssa_alu_instr_src_components(alu, src));
}

// Gathers components of possibly different defs into one vector. count must be at least 1 and the
// scalars must share a bit size, because the first one's size is used for the whole result. As in
// the finish step, a folded vector replaces the instruction, which is then freed.
pyr_def *pyr_vec_scalars(pyr_builder *b, const pyr_scalar *scalars, unsigned count)
{
  pyr_op op = pyr_op_vec(count);
  pyr_alu_instr *vec = pyr_alu_instr_create(b->shader, op);
  if (!vec)
    return nullptr;
  for (unsigned i = 0; i < count; i++) {
    vec->src[i].src = pyr_src_for_ssa(scalars[i].def);
    vec->src[i].swizzle[0] = uint8_t(scalars[i].comp);
  }
  pyr_def_init(&vec->instr, &vec->def, count, scalars[0].def->bit_size);
  if (b->constant_fold) {
    if (pyr_def *folded = pyr_try_constant_fold_alu(b, vec)) {
      pyr_instr_free(&vec->instr);
      return folded;
    }
  }
  pyr_builder_instr_insert(b, &vec->instr);
  return &vec->def;
}

// Uses component 0 of each def, whatever its width, and takes at most 16 of them.
pyr_def *pyr_vec(pyr_builder *b, pyr_def *const *comps, unsigned count)
{
  pyr_scalar scalars[16];
  for (unsigned i = 0; i < count; i++)
    scalars[i] = {comps[i], 0};
  return pyr_vec_scalars(b, scalars, count);
}

pyr_def *pyr_channel(pyr_builder *b, pyr_def *def, unsigned c)
{
  return pyr_swizzle(b, def, &c, 1);
}

// Packs the chosen components together in ascending order: mask 0b1010 gives swiz = {1, 3} and a
// result of two components. Mask bits from 16 up are ignored.
pyr_def *pyr_channels(pyr_builder *b, pyr_def *def, uint32_t mask)
{
  unsigned swiz[16], n = 0;
  for (unsigned c = 0; c < 16; c++)
    if (mask & (1u << c))
      swiz[n++] = c;
  return pyr_swizzle(b, def, swiz, n);
}

// Points the uses of def at alu_src. ALU users can carry a swizzle, so they read the source
// directly; other users, if conditions included, share one mov. Returns that mov, or null when
// none was needed.
pyr_def *pyr_def_rewrite_uses_with_alu_src(pyr_builder *b, pyr_def *def, pyr_alu_src alu_src)
{
  if (pyr_alu_src_is_trivial_ssa(&alu_src, def->num_components)) {
    pyr_def_rewrite_uses(def, alu_src.src.def);
    return nullptr;
  }
  pyr_def *mov = nullptr;
  pyr_foreach_use_including_if_safe(src, def) {
    pyr_instr *user = pyr_src_parent_instr(src);
    if (user && user->type == pyr_instr_type_alu) {
      // The cast relies on a pyr_alu_src starting with its pyr_src, which makes the use's address
      // that of the whole ALU source.
      auto *use = (pyr_alu_src *)src;
      uint8_t swiz[16];
      // The two swizzles are composed: a use reading .yx of a def that stands for .zwxy looks up
      // entries 1 and 0, and so reads .wz of the new source.
      for (unsigned c = 0; c < 16; c++)
        swiz[c] = alu_src.swizzle[use->swizzle[c]];
      memcpy(use->swizzle, swiz, sizeof(swiz));
      pyr_src_rewrite(src, alu_src.src.def);
      continue;
    }
    // Made once, on first need, at the builder's cursor. The cursor must therefore stand where the
    // mov dominates the remaining non-ALU uses.
    if (!mov)
      mov = pyr_mov_alu(b, alu_src, def->num_components);
    pyr_src_rewrite(src, mov);
  }
  return mov;
}

// ---------------------------------------------------------------------------
// Textures

pyr_def *pyr_build_tex_struct(pyr_builder *b, pyr_texop op, pyr_tex_builder o)
{
  unsigned dim = o.dim;
  pyr_alu_type dest_type = pyr_alu_type(o.dest_type);
  bool is_array = o.is_array;
  // A texture deref knows its own type, so dimension, result type and arrayness come from it and
  // override what the caller put in the struct.
  if (o.texture_deref) {
    const glsl_type *t = glsl_without_array(o.texture_deref->type);
    dim = glsl_get_sampler_dim(t);
    dest_type = pyr_get_pyr_type_for_glsl_base_type(glsl_get_sampler_result_type(t));
    is_array = glsl_sampler_type_is_array(t);
  }

  // A plain sample is turned into the variant that matches its sources. An explicit lod takes
  // precedence over a bias.
  if (op == pyr_texop_tex) {
    if (o.lod)
      op = pyr_texop_txl;
    else if (o.bias)
      op = pyr_texop_txb;
  }
  // Has to come before the default lod below: once the op is txf_ms that test no longer matches,
  // and a multisample fetch gets no lod added.
  if (op == pyr_texop_txf && o.ms_index)
    op = pyr_texop_txf_ms;

  // Size queries and fetches on these dimensions need a level, so level 0 is filled in. This must
  // happen before the sources are counted, since it adds one.
  if (!o.lod && (op == pyr_texop_txs || op == pyr_texop_txf) &&
      (dim == GLSL_SAMPLER_DIM_1D || dim == GLSL_SAMPLER_DIM_2D || dim == GLSL_SAMPLER_DIM_3D ||
       dim == GLSL_SAMPLER_DIM_CUBE))
    o.lod = pyr_imm_int(b, 0);

  // The count fixes how many source slots the instruction is created with, so it must agree with
  // the add calls below: one texture source at most, one sampler source at most, and one for each
  // other def that is set.
  bool has_texture = o.texture_deref || o.texture_handle || o.texture_offset || o.texture_heap_offset;
  bool has_sampler = o.sampler_deref || o.sampler_handle || o.sampler_offset || o.sampler_heap_offset;
  unsigned num_srcs = has_texture + has_sampler;
  for (pyr_def *d : {o.coord, o.lod, o.ms_index, o.bias, o.comparator, o.backend1, o.backend2})
    num_srcs += d != nullptr;

  pyr_tex_instr *tex = pyr_tex_instr_create(b->shader, num_srcs);
  tex->sampler_dim = dim;
  tex->op = op;
  tex->backend_flags = o.backend_flags;
  tex->is_sparse = o.is_sparse;
  tex->can_speculate = o.can_speculate;
  tex->texture_index = o.texture_index;
  tex->sampler_index = o.sampler_index;
  tex->is_array = is_array;
  tex->is_shadow = false;
  // These ops return sizes, counts, raw data or a yes/no instead of a sampled colour, so their
  // result type is fixed here, whatever the deref or caller gave.
  switch (op) {
  case pyr_texop_txf_ms_mcs_intel:
  case pyr_texop_txs:
  case pyr_texop_query_levels:
  case pyr_texop_texture_samples:
  case pyr_texop_fragment_mask_fetch_amd:
  case pyr_texop_descriptor_amd:
  case pyr_texop_resinfo_intel:
  case pyr_texop_sparse_residency_intel:
  case pyr_texop_sparse_residency_txf_intel:
    dest_type = pyr_type_int32;
    break;
  case pyr_texop_lod:
    dest_type = pyr_type_float32;
    break;
  case pyr_texop_samples_identical:
    dest_type = pyr_type_bool1;
    break;
  default:
    break;
  }
  tex->dest_type = dest_type;

  unsigned i = 0;
  auto add = [&](pyr_tex_src_type type, pyr_def *def) {
    tex->src[i].src_type = type;
    tex->src[i].src = pyr_src_for_ssa(def);
    i++;
  };
  // If several forms of the texture are given, only one becomes a source, in the order deref,
  // handle, offset, heap offset. The sampler follows the same order, which keeps the count above
  // right.
  if (o.texture_deref)
    add(pyr_tex_src_texture_deref, &o.texture_deref->def);
  else if (o.texture_handle)
    add(pyr_tex_src_texture_handle, o.texture_handle);
  else if (o.texture_offset)
    add(pyr_tex_src_texture_offset, o.texture_offset);
  else if (o.texture_heap_offset)
    add(pyr_tex_src_texture_heap_offset, o.texture_heap_offset);
  if (o.sampler_deref)
    add(pyr_tex_src_sampler_deref, &o.sampler_deref->def);
  else if (o.sampler_handle)
    add(pyr_tex_src_sampler_handle, o.sampler_handle);
  else if (o.sampler_offset)
    add(pyr_tex_src_sampler_offset, o.sampler_offset);
  else if (o.sampler_heap_offset)
    add(pyr_tex_src_sampler_heap_offset, o.sampler_heap_offset);
  if (o.coord) {
    add(pyr_tex_src_coord, o.coord);
    tex->coord_components = o.coord->num_components;
  }
  if (o.lod)
    add(pyr_tex_src_lod, o.lod);
  if (o.ms_index)
    add(pyr_tex_src_ms_index, o.ms_index);
  if (o.comparator) {
    add(pyr_tex_src_comparator, o.comparator);
    tex->is_shadow = tex->is_new_style_shadow = true;
  }
  if (o.backend1)
    add(pyr_tex_src_backend1, o.backend1);
  if (o.backend2)
    add(pyr_tex_src_backend2, o.backend2);
  if (o.bias)
    add(pyr_tex_src_bias, o.bias);

  // The size is asked of the instruction itself, so op, dimension, array and shadow flags and
  // sources have to be in place by now. A sparse lookup adds one component: a size of 4 becomes 5.
  // A type without a size gives 32 bits.
  unsigned bits = pyr_alu_type_get_type_size(dest_type);
  pyr_def_init(&tex->instr, &tex->def, pyr_tex_instr_result_size(tex) + tex->is_sparse,
               bits ? bits : 32);
  pyr_builder_instr_insert(b, &tex->instr);
  return &tex->def;
}

// ---------------------------------------------------------------------------
// Intrinsics

pyr_def *_pyr_build_intrinsic(pyr_builder *b, pyr_intrinsic_op op, unsigned num_components,
                              unsigned bit_size, pyr_def *const *srcs,
                              const uint32_t *const_index)
{
  // The generic builder for intrinsics. Passing 0 for num_components or bit_size asks for it to be
  // derived from the info table and the sources.
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[op];
  pyr_intrinsic_instr *intr = pyr_intrinsic_instr_create(b->shader, op);
  if (!intr)
    return nullptr;
  for (unsigned i = 0; i < info.num_srcs; i++)
    intr->src[i] = pyr_src_for_ssa(srcs[i]);
  // Copies the instruction's whole index array, so const_index must point at that many entries
  // even if the intrinsic uses fewer.
  memcpy(intr->const_index, const_index, sizeof(intr->const_index));

  // The instruction's width: given, else the first source sized by it.
  if (!num_components) {
    // A fixed destination width goes first; only without one do the sources get searched.
    if (info.has_dest && info.dest_components)
      num_components = info.dest_components;
    for (unsigned i = 0; !num_components && i < info.num_srcs; i++)
      if (info.src_components[i] == 0)
        num_components = srcs[i]->num_components;
  }
  // The instruction's own num_components means something only if the destination or a source is
  // sized by it. Otherwise it is left as creation set it.
  bool width_from_instr = info.has_dest ? info.dest_components == 0 : false;
  for (unsigned i = 0; i < info.num_srcs; i++)
    width_from_instr |= info.src_components[i] == 0;
  if (width_from_instr)
    intr->num_components = uint8_t(num_components ? num_components : 1);

  if (info.has_dest) {
    // Derived in this order: the source the table names, the one size the table allows, then 32.
    // dest_bit_sizes is a mask of sizes, and the test accepts a single bit: 32 & 31 is 0, so 32 is
    // taken, while 32|64 = 96 gives 96 & 95 = 64 and falls through to 32.
    if (!bit_size) {
      if (info.bit_size_src >= 0)
        bit_size = srcs[info.bit_size_src]->bit_size;
      else if (info.dest_bit_sizes && !(info.dest_bit_sizes & (info.dest_bit_sizes - 1)))
        bit_size = info.dest_bit_sizes;
      else
        bit_size = 32;
    }
    unsigned dest_components = info.dest_components ? info.dest_components : intr->num_components;
    pyr_def_init(&intr->instr, &intr->def, dest_components ? dest_components : 1, bit_size);
  }
  pyr_builder_instr_insert(b, &intr->instr);
  // Null is also the normal answer for an intrinsic without a destination, so it does not by
  // itself mean failure.
  return info.has_dest ? &intr->def : nullptr;
}

// Here the caller states width and bit size outright and nothing is derived. index goes into the
// first constant index, whatever that index means for op.
pyr_def *pyr_load_system_value(pyr_builder *b, pyr_intrinsic_op op, int index,
                               unsigned num_components, unsigned bit_size)
{
  pyr_intrinsic_instr *intr = pyr_intrinsic_instr_create(b->shader, op);
  if (pyr_intrinsic_infos[op].dest_components == 0)
    intr->num_components = uint8_t(num_components);
  intr->const_index[0] = uint32_t(index);
  pyr_def_init(&intr->instr, &intr->def, num_components, bit_size);
  pyr_builder_instr_insert(b, &intr->instr);
  return &intr->def;
}

pyr_def *pyr_load_barycentric(pyr_builder *b, pyr_intrinsic_op op, unsigned interp_mode)
{
  unsigned n = op == pyr_intrinsic_load_barycentric_model ? 3 : 2;
  pyr_intrinsic_instr *intr = pyr_intrinsic_instr_create(b->shader, op);
  if (pyr_intrinsic_infos[op].dest_components == 0)
    intr->num_components = uint8_t(n);
  pyr_def_init(&intr->instr, &intr->def, n, 32);
  // Not each op passed here has to carry an interpolation mode; it is set only where the intrinsic
  // has that index.
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_INTERP_MODE))
    pyr_intrinsic_set(intr, PYR_INTRINSIC_INTERP_MODE, interp_mode);
  pyr_builder_instr_insert(b, &intr->instr);
  return &intr->def;
}

// ---------------------------------------------------------------------------
// Structured control flow

struct pyr_if *pyr_push_if(pyr_builder *b, pyr_def *condition)
{
  struct pyr_if *nif = pyr_if_create(b->impl);
  nif->condition.def = condition;
  pyr_cf_node_insert(b->cursor, &nif->cf_node);
  // The condition was written straight into the field, so its use must be registered by hand.
  // Without that, the def's use list would miss this if, and the condition could pass for unused.
  pyr_src_register(&nif->condition);
  b->cursor = pyr_before_cf_list(&nif->then_list);
  return nif;
}

// Lets callers pass null for the innermost if around the cursor, found by walking up the parents
// and past loops. pyr_push_else and pyr_pop_if use the answer unchecked, so with null the cursor
// must be inside an if.
static struct pyr_if *enclosing_if(pyr_builder *b, struct pyr_if *nif)
{
  if (nif)
    return nif;
  for (pyr_cf_node *n = pyr_cursor_current_block(b->cursor)->cf_node.parent; n; n = n->parent)
    if (n->type == pyr_cf_node_if)
      return pyr_cf_node_as_if(n);
  return nullptr;
}

// The same search for loops. It passes through ifs, so it also works from within a branch of the
// loop's body.
static pyr_loop *enclosing_loop(pyr_builder *b, pyr_loop *loop)
{
  if (loop)
    return loop;
  for (pyr_cf_node *n = pyr_cursor_current_block(b->cursor)->cf_node.parent; n; n = n->parent)
    if (n->type == pyr_cf_node_loop)
      return pyr_cf_node_as_loop(n);
  return nullptr;
}

struct pyr_if *pyr_push_else(pyr_builder *b, struct pyr_if *nif)
{
  nif = enclosing_if(b, nif);
  b->cursor = pyr_before_cf_list(&nif->else_list);
  return nif;
}

// Leaves the cursor in the block right after the if, which is where pyr_if_phi expects it.
struct pyr_if *pyr_pop_if(pyr_builder *b, struct pyr_if *nif)
{
  nif = enclosing_if(b, nif);
  b->cursor = pyr_after_cf_node(&nif->cf_node);
  return nif;
}

// Merges one value from each branch of the if just closed. Call it straight after pyr_pop_if: the
// if is found as the node before the cursor's block, and phis must precede the other instructions
// of that block. Both values need the same width and bit size, as only then_def's are read.
pyr_def *pyr_if_phi(pyr_builder *b, pyr_def *then_def, pyr_def *else_def)
{
  pyr_block *block = pyr_cursor_current_block(b->cursor);
  struct pyr_if *nif = pyr_cf_node_as_if(pyr_cf_node_prev(&block->cf_node));
  pyr_phi_instr *phi = pyr_phi_instr_create(b->shader);
  pyr_phi_instr_add_src(phi, pyr_if_last_then_block(nif), then_def);
  pyr_phi_instr_add_src(phi, pyr_if_last_else_block(nif), else_def);
  pyr_def_init(&phi->instr, &phi->def, then_def->num_components, then_def->bit_size);
  pyr_builder_instr_insert(b, &phi->instr);
  return &phi->def;
}

pyr_loop *pyr_push_loop(pyr_builder *b)
{
  pyr_loop *loop = pyr_loop_create(b->impl);
  pyr_cf_node_insert(b->cursor, &loop->cf_node);
  b->cursor = pyr_before_cf_list(&loop->body);
  return loop;
}

// Moves building to the loop's continue list, the code run between one iteration and the next.
pyr_loop *pyr_push_continue(pyr_builder *b, pyr_loop *loop)
{
  loop = enclosing_loop(b, loop);
  b->cursor = pyr_before_cf_list(&loop->continue_list);
  return loop;
}

pyr_loop *pyr_pop_loop(pyr_builder *b, pyr_loop *loop)
{
  loop = enclosing_loop(b, loop);
  b->cursor = pyr_after_cf_node(&loop->cf_node);
  return loop;
}

// A jump ends its block, yet the cursor is left behind it. Move the cursor, for instance with
// pyr_pop_if, before building anything else.
void pyr_jump(pyr_builder *b, pyr_jump_type type)
{
  pyr_jump_instr *jump = pyr_jump_instr_create(b->shader, type);
  pyr_builder_instr_insert(b, &jump->instr);
}

// ---------------------------------------------------------------------------
// Conversions and the fragment coordinate

pyr_def *pyr_type_convert(pyr_builder *b, pyr_def *src, pyr_alu_type src_type,
                          pyr_alu_type dst_type, pyr_rounding_mode rnd)
{
  pyr_alu_type src_base = pyr_alu_type_get_base_type(src_type);
  // The size comes from the def itself, so a size given in src_type does not matter; only its base
  // type counts.
  pyr_alu_type full_src = pyr_alu_type(src_base | src->bit_size);
  // Converting to bool is a comparison with zero and needs no rounding mode. For floats, -0.0
  // gives false and NaN gives true, since NaN differs from everything.
  if (pyr_alu_type_get_base_type(dst_type) == pyr_type_bool && src_base != pyr_type_bool) {
    pyr_def *zero = pyr_imm_zero(b, src->num_components, src->bit_size);
    return src_base == pyr_type_float ? pyr_fneu(b, src, zero) : pyr_ine(b, src, zero);
  }
  pyr_op op = pyr_type_conversion_op(full_src, dst_type, rnd);
  // A mov here means the bits already are the wanted value, so the source is returned and no
  // instruction is built.
  if (op == pyr_op_mov)
    return src;
  return pyr_build_alu1(b, op, src);
}

pyr_def *pyr_build_frag_coord(pyr_builder *b, unsigned n)
{
  const pyr_compiler_options *opts = b->shader->options;
  // Without the split loads, the whole coordinate is loaded at once and cut down to the n
  // components asked for.
  if (!opts || !opts->has_fragcoord_split)
    return pyr_trim_vector(b, _pyr_build_load_frag_coord(b), n);

  pyr_def *xy;
  if (opts->has_pixel_coord) {
    xy = pyr_u2f32(b, _pyr_build_load_pixel_coord(b));
    // The pixel coordinate is an integer, while the fragment coordinate lies at the pixel's centre
    // by default: pixel (3, 7) becomes (3.5, 7.5). Shaders that ask for integer centres take it as
    // it is.
    if (!b->shader->info.fs.pixel_center_integer)
      xy = pyr_fadd(b, xy, pyr_imm_float(b, 0.5f));
  } else {
    xy = _pyr_build_load_frag_coord_xy(b);
  }
  if (n <= 2)
    return pyr_trim_vector(b, xy, n);

  pyr_def *x = xy->num_components == 1 ? xy : pyr_channel(b, xy, 0);
  pyr_def *y = pyr_channel(b, xy, 1);
  pyr_def *z = _pyr_build_load_frag_coord_z(b);
  if (n == 3)
    return pyr_vec3(b, x, y, z);
  // Where the backend supplies the reciprocal of w, it is inverted again to give the same value as
  // the direct load.
  pyr_def *w = opts->has_frag_coord_w_rcp ? pyr_frcp(b, _pyr_build_load_frag_coord_w_rcp(b))
                                          : _pyr_build_load_frag_coord_w(b);
  return pyr_vec4(b, x, y, z, w);
}

// ---------------------------------------------------------------------------
// Constants and immediates

pyr_def *pyr_build_imm(pyr_builder *b, unsigned num_components, unsigned bit_size,
                       const pyr_const_value *values)
{
  pyr_load_const_instr *lc = pyr_load_const_instr_create(b->shader, num_components, bit_size);
  if (!lc)
    return nullptr;
  memcpy(lc->value, values, num_components * sizeof(pyr_const_value));
  pyr_builder_instr_insert(b, &lc->instr);
  return &lc->def;
}

pyr_def *pyr_imm_intN_t(pyr_builder *b, uint64_t x, unsigned bit_size)
{
  pyr_const_value v = pyr_const_value_for_uint(x, bit_size);
  return pyr_build_imm(b, 1, bit_size, &v);
}

pyr_def *pyr_imm_floatN_t(pyr_builder *b, double x, unsigned bit_size)
{
  pyr_const_value v = pyr_const_value_for_float(x, bit_size);
  return pyr_build_imm(b, 1, bit_size, &v);
}

// Handles up to 16 components, the size of the local array.
pyr_def *pyr_imm_zero(pyr_builder *b, unsigned num_components, unsigned bit_size)
{
  pyr_const_value v[16] = {};
  return pyr_build_imm(b, num_components, bit_size, v);
}

// Placed at the top of the function, not at the cursor, so the def dominates each place that may
// come to use it.
pyr_def *pyr_undef(pyr_builder *b, unsigned num_components, unsigned bit_size)
{
  pyr_undef_instr *u = pyr_undef_instr_create(b->shader, num_components, bit_size);
  pyr_builder_instr_insert_at_top(b, &u->instr);
  return &u->def;
}

// The test for 64 is needed because shifting a 64-bit value by its full width is undefined in C++.
static uint64_t bit_mask(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }
// Zero is excluded explicitly: x & (x - 1) is 0 for it too, and __builtin_ctzll of zero is
// undefined.
static bool is_pow2(uint64_t x) { return x && !(x & (x - 1)); }

// The immediate is first cut to x's width, here and in the helpers below that mask it. This lets
// negative numbers be passed as uint64_t: -1 becomes 0xFFFF for a 16-bit x. It also means 0x100
// added to an 8-bit x counts as 0 and returns x.
pyr_def *pyr_iadd_imm(pyr_builder *b, pyr_def *x, uint64_t imm)
{
  imm &= bit_mask(x->bit_size);
  if (!imm)
    return x;
  return pyr_iadd(b, x, pyr_imm_intN_t(b, imm, x->bit_size));
}

// Both ends are settled without an AND: 0 gives a constant zero and a mask of all ones gives x
// itself.
pyr_def *pyr_iand_imm(pyr_builder *b, pyr_def *x, uint64_t imm)
{
  imm &= bit_mask(x->bit_size);
  if (!imm)
    return pyr_imm_intN_t(b, 0, x->bit_size);
  if (imm == bit_mask(x->bit_size))
    return x;
  return pyr_iand(b, x, pyr_imm_intN_t(b, imm, x->bit_size));
}

pyr_def *pyr_ior_imm(pyr_builder *b, pyr_def *x, uint64_t imm)
{
  imm &= bit_mask(x->bit_size);
  if (!imm)
    return x;
  if (imm == bit_mask(x->bit_size))
    return pyr_imm_intN_t(b, imm, x->bit_size);
  return pyr_ior(b, x, pyr_imm_intN_t(b, imm, x->bit_size));
}

// Picks the multiply by immediate and backend. Factors 1 and 0 need none. An amul stays an amul
// where supported, or where there are no options to ask. Otherwise a power of two becomes a shift,
// unless the options prefer imul: 8 gives a shift by 3, 12 an imul.
static pyr_def *mul_imm(pyr_builder *b, pyr_def *x, uint64_t imm, bool amul)
{
  imm &= bit_mask(x->bit_size);
  if (imm == 1)
    return x;
  if (!imm)
    return pyr_imm_intN_t(b, 0, x->bit_size);
  const pyr_compiler_options *opts = b->shader->options;
  if (amul && (!opts || opts->has_amul))
    return pyr_amul(b, x, pyr_imm_intN_t(b, imm, x->bit_size));
  bool prefer_imul = opts && (opts->prefer_imul & 1);
  if (!is_pow2(imm) || prefer_imul)
    return pyr_imul(b, x, pyr_imm_intN_t(b, imm, x->bit_size));
  return pyr_ishl(b, x, pyr_imm_int(b, __builtin_ctzll(imm)));
}

pyr_def *pyr_imul_imm(pyr_builder *b, pyr_def *x, uint64_t imm) { return mul_imm(b, x, imm, false); }
pyr_def *pyr_amul_imm(pyr_builder *b, pyr_def *x, uint64_t imm) { return mul_imm(b, x, imm, true); }

pyr_def *pyr_ishl_imm(pyr_builder *b, pyr_def *x, uint32_t shift)
{
  return shift ? pyr_ishl(b, x, pyr_imm_int(b, int32_t(shift))) : x;
}

pyr_def *pyr_ushr_imm(pyr_builder *b, pyr_def *x, uint32_t shift)
{
  return shift ? pyr_ushr(b, x, pyr_imm_int(b, int32_t(shift))) : x;
}

// Computes imm - x, not x - imm; the parameters stand in the order of the subtraction.
pyr_def *pyr_isub_imm(pyr_builder *b, uint64_t imm, pyr_def *x)
{
  return pyr_isub(b, pyr_imm_intN_t(b, imm, x->bit_size), x);
}

// A power of two becomes a shift: dividing by 16 shifts right by 4. Zero is no power of two, so it
// reaches the real udiv and that op decides the result.
pyr_def *pyr_udiv_imm(pyr_builder *b, pyr_def *x, uint64_t imm)
{
  imm &= bit_mask(x->bit_size);
  if (imm == 1)
    return x;
  if (is_pow2(imm))
    return pyr_ushr_imm(b, x, __builtin_ctzll(imm));
  return pyr_udiv(b, x, pyr_imm_intN_t(b, imm, x->bit_size));
}

// Gives a value whose low bits are ones, by shifting all ones down: bits = 5 at 32 bits shifts by
// 27 and leaves 0x1F. bits must lie between 1 and bit_size, because shift counts wrap at the width
// and 0 would ask for a shift by all of it.
pyr_def *pyr_mask(pyr_builder *b, pyr_def *bits, unsigned bit_size)
{
  pyr_def *count = pyr_u2uN(b, bits, 32);
  pyr_def *shift = pyr_isub_imm(b, bit_size, count);
  return pyr_ushr(b, pyr_imm_intN_t(b, ~0ull, bit_size), shift);
}

// ---------------------------------------------------------------------------
// Bit regrouping

pyr_def *pyr_pack_bits(pyr_builder *b, pyr_def *src, unsigned dest_bit_size)
{
  // Joins the components into one value with component 0 lowest. n * bits is expected to fill
  // dest_bit_size; the common shapes have an op of their own.
  unsigned n = src->num_components, bits = src->bit_size;
  if (n * bits == dest_bit_size && n == 1)
    return src;
  if (dest_bit_size == 32 && bits == 8 && n == 4)
    return pyr_pack_32_4x8(b, src);
  if (dest_bit_size == 32 && bits == 16 && n == 2)
    return pyr_pack_32_2x16(b, src);
  if (dest_bit_size == 64 && bits == 32 && n == 2)
    return pyr_pack_64_2x32(b, src);
  if (dest_bit_size == 64 && bits == 16 && n == 4)
    return pyr_pack_64_4x16(b, src);
  // Eight bytes go through two 32-bit halves, with components 0 to 3 in the low one.
  if (dest_bit_size == 64 && bits == 8 && n == 8) {
    unsigned lo[4] = {0, 1, 2, 3}, hi[4] = {4, 5, 6, 7};
    pyr_def *l = pyr_pack_32_4x8(b, pyr_swizzle(b, src, lo, 4));
    pyr_def *h = pyr_pack_32_4x8(b, pyr_swizzle(b, src, hi, 4));
    return pyr_pack_64_2x32(b, pyr_vec2(b, l, h));
  }
  pyr_def *dest = nullptr;
  for (unsigned c = 0; c < n; c++) {
    // The general way widens each component with zeros, shifts it to its place and ORs it in: the
    // bytes (0x34, 0x12) give 0x34 | 0x1200 = 0x1234. Zero extension matters, as sign bits would
    // spill into the components above.
    pyr_def *v = pyr_u2uN(b, pyr_channel(b, src, c), dest_bit_size);
    v = pyr_ishl_imm(b, v, c * bits);
    dest = dest ? pyr_ior(b, dest, v) : v;
  }
  return dest;
}

// One component of `bits` bits split into pieces of `piece` bits.
static void split_component(pyr_builder *b, pyr_def *comp, unsigned piece, pyr_def **out)
{
  // The reverse of packing, lowest piece first; out needs room for bits / piece entries.
  unsigned bits = comp->bit_size, n = bits / piece;
  pyr_def *split = nullptr;
  if (bits == 64 && piece == 32)
    split = pyr_unpack_64_2x32(b, comp);
  else if (bits == 64 && piece == 16)
    split = pyr_unpack_64_4x16(b, comp);
  else if (bits == 32 && piece == 16)
    split = pyr_unpack_32_2x16(b, comp);
  else if (bits == 32 && piece == 8)
    split = pyr_unpack_32_4x8(b, comp);
  if (split) {
    for (unsigned i = 0; i < n; i++)
      out[i] = pyr_channel(b, split, i);
    return;
  }
  // Shapes without an unpack op are shifted down and truncated: 0x1234 in bytes gives 0x34, then
  // 0x12.
  for (unsigned i = 0; i < n; i++)
    out[i] = pyr_u2uN(b, pyr_ushr_imm(b, comp, i * piece), piece);
}

pyr_def *pyr_extract_bits(pyr_builder *b, pyr_def *const *srcs, unsigned num_srcs,
                          unsigned first_bit, unsigned dest_num_components,
                          unsigned dest_bit_size)
{
  // Treats the sources as one string of bits, lowest first, and reads the result from first_bit
  // on. Everything is cut to a common piece size that divides each source, the destination and the
  // starting offset. The sources must together reach the last bit asked for.
  unsigned common = dest_bit_size;
  for (unsigned i = 0; i < num_srcs; i++)
    common = std::min(common, unsigned(srcs[i]->bit_size));
  // The lowest set bit of first_bit is the largest power of two dividing it: for 48 that is 16, so
  // 32-bit sources are cut into 16-bit pieces and reading starts at piece 3. Zero is left out
  // because it limits nothing and __builtin_ctz(0) is undefined.
  if (first_bit)
    common = std::min(common, 1u << __builtin_ctz(first_bit));

  // Every source component cut to the common size, lowest first.
  pyr_def *pieces[128];
  unsigned num_pieces = 0;
  const unsigned first_piece = first_bit / common;
  // The loops stop once this many pieces exist, so later components cost no instructions. Two
  // 32-bit results from bit 64 with 32-bit pieces need 2 + 2 * 1 = 4.
  const unsigned needed = first_piece + dest_num_components * (dest_bit_size / common);
  for (unsigned i = 0; i < num_srcs && num_pieces < needed; i++) {
    for (unsigned c = 0; c < srcs[i]->num_components && num_pieces < needed; c++) {
      pyr_def *comp = pyr_channel(b, srcs[i], c);
      if (comp->bit_size == common) {
        pieces[num_pieces++] = comp;
      } else {
        // Room for a 64-bit component in bytes. The common size must therefore stay at 8 or more,
        // which asks for a first_bit that is a multiple of 8.
        pyr_def *split[8];
        split_component(b, comp, common, split);
        for (unsigned k = 0; k < comp->bit_size / common && num_pieces < 128; k++)
          pieces[num_pieces++] = split[k];
      }
    }
  }

  pyr_def *dest_comps[16];
  unsigned per = dest_bit_size / common;
  for (unsigned d = 0; d < dest_num_components; d++) {
    pyr_def *group = per == 1 ? pieces[first_piece + d]
                              : pyr_vec(b, &pieces[first_piece + d * per], per);
    dest_comps[d] = pyr_pack_bits(b, group, dest_bit_size);
  }
  return dest_num_components == 1 ? dest_comps[0] : pyr_vec(b, dest_comps, dest_num_components);
}

// Keeps the bits and regroups them: a vec2 of 32 bits read as 16 has 64 / 16 = 4 components. The
// total should be a multiple of dest_bit_size, since the division rounds down.
pyr_def *pyr_bitcast_vector(pyr_builder *b, pyr_def *src, unsigned dest_bit_size)
{
  if (src->bit_size == dest_bit_size)
    return src;
  unsigned total = src->num_components * src->bit_size;
  return pyr_extract_bits(b, &src, 1, 0, total / dest_bit_size, dest_bit_size);
}

// Selects arr[idx] from the half-open range start to end, which must not be empty, through a
// balanced tree of compares. For four entries it tests idx < 2, then idx < 1 or idx < 3, so the
// depth grows with the logarithm. The compare is signed: a negative index ends at the first entry,
// one past the end at the last.
pyr_def *_pyr_select_from_array_helper(pyr_builder *b, pyr_def *const *arr, pyr_def *idx,
                                       unsigned start, unsigned end)
{
  if (start == end - 1)
    return arr[start];
  unsigned mid = start + (end - start) / 2;
  pyr_def *high = _pyr_select_from_array_helper(b, arr, idx, mid, end);
  pyr_def *low = _pyr_select_from_array_helper(b, arr, idx, start, mid);
  return pyr_bcsel(b, pyr_ilt_imm(b, idx, mid), low, high);
}

pyr_def *pyr_vector_extract(pyr_builder *b, pyr_def *vec, pyr_def *c)
{
  if (pyr_src_is_const(pyr_src_for_ssa(c))) {
    // A constant index needs no selection tree. Out of range it yields an undef, whereas the tree
    // below would settle on the first or last component.
    uint64_t i = pyr_const_value_as_uint(pyr_src_as_const_value(pyr_src_for_ssa(c))[0], c->bit_size);
    if (i < vec->num_components)
      return pyr_channel(b, vec, unsigned(i));
    return pyr_undef(b, 1, vec->bit_size);
  }
  pyr_def *comps[16];
  for (unsigned i = 0; i < vec->num_components; i++)
    comps[i] = pyr_channel(b, vec, i);
  return _pyr_select_from_array_helper(b, comps, c, 0, vec->num_components);
}

// ---------------------------------------------------------------------------
// Variables

pyr_deref_instr *pyr_build_deref_var(pyr_builder *b, pyr_variable *var)
{
  pyr_deref_instr *d = pyr_deref_instr_create(b->shader, pyr_deref_type_var);
  d->modes = var->data.mode;
  d->type = var->type;
  d->var = var;
  // Derefs are 32 bits wide except in kernels that state a pointer size.
  unsigned bits = 32;
  if (b->shader->info.stage == ZUNA_SHADER_KERNEL && b->shader->info.cs.ptr_size)
    bits = b->shader->info.cs.ptr_size;
  pyr_def_init(&d->instr, &d->def, 1, bits);
  pyr_builder_instr_insert(b, &d->instr);
  return d;
}

pyr_def *pyr_load_var(pyr_builder *b, pyr_variable *var)
{
  pyr_deref_instr *d = pyr_build_deref_var(b, var);
  unsigned n = glsl_get_vector_elements(var->type);
  return _pyr_build_load_deref(b, n, glsl_get_bit_size(var->type), &d->def);
}

void pyr_store_var(pyr_builder *b, pyr_variable *var, pyr_def *value, unsigned write_mask)
{
  pyr_deref_instr *d = pyr_build_deref_var(b, var);
  unsigned full = pyr_component_mask(value->num_components);
  // Mask bits beyond the value's components are dropped. If nothing is left, as with a mask of 0,
  // all components are written: a vec3 then gets 0b111.
  write_mask &= full;
  if (!write_mask)
    write_mask = full;
  _pyr_build_store_deref(b, &d->def, value, {.write_mask = write_mask});
}

// ---------------------------------------------------------------------------
// Pass drivers

template <typename F>
static bool instructions_pass(pyr_shader *shader, uint32_t preserved, F &&visit)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    // The builder's cursor is not placed for the callback, which has to set it before building
    // anything.
    pyr_builder b = pyr_builder_create(impl);
    bool impl_progress = false;
    pyr_foreach_block_safe(block, impl) {
      // The safe iterators let the callback remove the instruction it is given. The |= has no
      // short circuit, so visiting goes on after the first change.
      pyr_foreach_instr_safe(instr, block) impl_progress |= visit(&b, instr);
    }
    // Reported for each function separately, so a change in one does not cost the others their
    // metadata.
    progress |= pyr_progress(impl_progress, impl, preserved);
  }
  return progress;
}

bool pyr_shader_instructions_pass(pyr_shader *shader, pyr_instr_pass_cb cb, uint32_t preserved,
                                  void *data)
{
  return instructions_pass(shader, preserved,
                           [&](pyr_builder *b, pyr_instr *instr) { return cb(b, instr, data); });
}

bool pyr_shader_intrinsics_pass(pyr_shader *shader, pyr_intrinsic_pass_cb cb, uint32_t preserved,
                                void *data)
{
  return instructions_pass(shader, preserved, [&](pyr_builder *b, pyr_instr *instr) {
    // The type test comes first because the cast is valid only for intrinsics.
    return instr->type == pyr_instr_type_intrinsic && cb(b, pyr_instr_as_intrinsic(instr), data);
  });
}

// pyr_instr_def in line: the lowering walk asks it of every instruction.
static inline pyr_def *def_in_line(pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_alu: return &pyr_instr_as_alu(instr)->def;
  case pyr_instr_type_load_const: return &pyr_instr_as_load_const(instr)->def;
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    // An intrinsic without a destination has no def to speak of, so null is returned in place of
    // the field's address.
    return pyr_intrinsic_infos[intr->intrinsic].has_dest ? &intr->def : nullptr;
  }
  default: return pyr_instr_def(instr);
  }
}

// The instruction at or after a position, walking blocks in structured order.
static pyr_instr *instr_at_or_after(pyr_cursor pos)
{
  pyr_block *block = nullptr;
  pyr_instr *instr = nullptr;
  switch (pos.option) {
  case pyr_cursor_before_block:
    block = pos.block;
    instr = pyr_block_first_instr(block);
    break;
  case pyr_cursor_after_block:
    block = pos.block;
    instr = nullptr;
    break;
  case pyr_cursor_before_instr:
    return pos.instr;
  case pyr_cursor_after_instr:
    // The position is resolved from the instruction's current links, so that instruction must
    // still be in its block when the walk resumes.
    block = pos.instr->block;
    instr = pyr_instr_next(pos.instr);
    break;
  }
  // Skips empty blocks, and runs for the after-block case as well, where instr starts out null.
  // Null at the end means the function is done.
  while (!instr) {
    block = pyr_block_cf_tree_next(block);
    if (!block)
      return nullptr;
    instr = pyr_block_first_instr(block);
  }
  return instr;
}

// Walks by position and looks up the next instruction afresh each time, so the callback may insert
// code and split blocks. Code it emits behind an instruction that stays is visited in turn, so a
// filter that keeps accepting what its own lowering emits would not come to an end. A null filter
// accepts everything.
bool pyr_function_impl_lower_instructions(pyr_function_impl *impl, pyr_instr_filter_cb filter,
                                          pyr_lower_instr_cb lower, void *data)
{
  pyr_builder b = pyr_builder_create(impl);
  // These hold as long as lowering leaves the blocks alone, and are given up below once a
  // replacement turns up in a different block.
  uint32_t preserved = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;
  bool progress = false;
  pyr_cursor pos = pyr_before_block(pyr_start_block(impl));

  while (pyr_instr *instr = instr_at_or_after(pos)) {
    if (filter && !filter(instr, data)) {
      pos = pyr_after_instr(instr);
      continue;
    }
    pyr_def *def = def_in_line(instr);
    pyr_use_link saved;
    bool has_saved = false;
    // The existing uses are moved to a ring headed by the local saved, leaving def with an empty
    // list, so that uses the callback adds can be told from the old ones. If d is lowered to an
    // expression that reads d, redirecting all uses would make that expression read itself. An
    // unused def is skipped because its ring holds only its own head.
    if (def && !pyr_def_is_unused(def)) {
      saved = def->uses;
      saved.next->prev = &saved;
      saved.prev->next = &saved;
      def->uses.next = def->uses.prev = &def->uses;
      has_saved = true;
    }

    b.cursor = pyr_after_instr(instr);
    pyr_def *result = lower(&b, instr, data);

    if (result > PYR_LOWER_INSTR_PROGRESS_REPLACE && !def) {
      // A value for an instruction without one replaces nothing.
      progress = true;
      pos = pyr_after_instr(instr);
      continue;
    }
    // Markers and null compare no higher than PROGRESS_REPLACE, so a larger pointer is a real def
    // that takes the old one's place.
    if (result > PYR_LOWER_INSTR_PROGRESS_REPLACE) {
      // A result in another block shows that the callback changed the control flow, so no metadata
      // is claimed for this function any more.
      if (pyr_def_instr(result)->block != instr->block)
        preserved = pyr_metadata_none;
      if (has_saved) {
        while (saved.next != &saved) {
          pyr_src *src = pyr_src_from_use_link(saved.next);
          // The use is unlinked from saved before pyr_src_register, which reuses the same link to
          // hang it on result's list.
          saved.next = src->use_link.next;
          src->use_link.next->prev = &saved;
          src->def = result;
          pyr_src_register(src);
        }
      }
      // The replacement may still read the old value, and then the instruction has to stay.
      // Otherwise it is freed along with sources that become dead, and the walk goes on from the
      // position that call returns, as instr is gone.
      if (pyr_def_is_unused(def))
        pos = pyr_instr_free_and_dce(instr);
      else
        pos = pyr_after_instr(instr);
      progress = true;
      continue;
    }

    if (has_saved) {
      // Put the old uses back ahead of any the callback created.
      pyr_use_link *first = saved.next, *last = saved.prev;
      // The saved ring is spliced in between the list head and its present first entry. If the
      // callback added no uses, old_first is the head itself and the same four writes close the
      // ring.
      pyr_use_link *old_first = def->uses.next;
      def->uses.next = first;
      first->prev = &def->uses;
      last->next = old_first;
      old_first->prev = last;
    }
    // The instruction is removed with no value put in its place, so this answer suits one that has
    // no def or whose def nobody reads.
    if (result == PYR_LOWER_INSTR_PROGRESS_REPLACE) {
      pos = pyr_instr_free_and_dce(instr);
      progress = true;
    } else {
      if (result == PYR_LOWER_INSTR_PROGRESS)
        progress = true;
      pos = pyr_after_instr(instr);
    }
  }
  return pyr_progress(progress, impl, preserved);
}

bool pyr_shader_lower_instructions(pyr_shader *shader, pyr_instr_filter_cb filter,
                                   pyr_lower_instr_cb lower, void *data)
{
  bool progress = false;
  // Each function is lowered even after an earlier one made progress, since |= does not
  // short-circuit.
  pyr_foreach_function_impl(impl, shader)
      progress |= pyr_function_impl_lower_instructions(impl, filter, lower, data);
  return progress;
}
