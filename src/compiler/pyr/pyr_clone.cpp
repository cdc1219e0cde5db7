// Deep copies of shaders, functions, bodies, control-flow lists,
// instructions, variables and constants, with a remap table from originals
// to copies.
#include <cstdlib>

#include "compiler/pyr/pyr.h"

// A copied value by its original's index; the original is kept to tell a
// collision (two values of one index) from a hit.
struct def_slot {
  // Compared with the value being looked up; a mismatch means that the index belongs to another
  // value and the table has to be asked.
  const pyr_def *from;
  pyr_def *to;
};

struct clone_state {
  // Set for whole-shader clones, where shader variables and functions have copies too. Otherwise
  // references to them stay on the originals.
  bool global_clone;
  bool own_table; // the remap table is the clone's own: no caller reads it
  // Maps originals to copies of blocks, variables, functions, strings and those values that have
  // no slot. When null, lookups return the original and nothing is recorded.
  hash_table *remap_table;
  // With an own table, the current body's values are remapped here by
  // index; only collisions go to the table. A slot is read only once its
  // bit in def_taken is set: only the bits are cleared, not the slots.
  def_slot *defs;
  // One bit per value index. It is also the start of the allocation that holds defs, so freeing it
  // frees both.
  uint64_t *def_taken;
  // Zero while there are no slots, which makes the range tests fail and sends values to the table.
  uint32_t num_defs;
  // A caller's values by index, in place of the table for values.
  pyr_def **values;
  // Indices below this are looked up in values alone, and a null entry there means that the
  // original is kept.
  uint32_t num_values;
  pyr_list phi_srcs; // pending phi sources, outside any use list
  // Phis wait outside their blocks until the unit is complete, so that
  // control flow inserted meanwhile does not give them sources.
  pyr_list phis;
  pyr_shader *ns;
  // The body that new ifs, loops and blocks are created for.
  pyr_function_impl *impl;
  bool blocks_made; // an unstructured body's copies of its blocks exist
};

// Sets every field, as callers pass uninitialized memory. If no table is given one is created
// here, and the caller has to destroy it.
static void init_clone_state(clone_state *state, hash_table *remap, bool global, pyr_shader *ns)
{
  state->global_clone = global;
  state->own_table = !remap;
  state->remap_table = remap ? remap : _zuna_pointer_hash_table_create(nullptr);
  state->defs = nullptr;
  state->def_taken = nullptr;
  state->num_defs = 0;
  state->values = nullptr;
  state->num_values = 0;
  pyr_list_init(&state->phi_srcs);
  pyr_list_init(&state->phis);
  state->ns = ns;
  state->impl = nullptr;
  state->blocks_made = false;
}

// Takes the copy first and the original second; the table is keyed by the original.
static void add_remap(clone_state *state, const void *nptr, const void *ptr)
{
  if (state->remap_table)
    _zuna_hash_table_insert(state->remap_table, ptr, (void *)nptr);
}

static void *remap_local(const clone_state *state, const void *ptr)
{
  if (!ptr)
    return nullptr;
  if (!state->remap_table)
    return (void *)ptr;
  hash_table_entry *e = _zuna_hash_table_search(state->remap_table, ptr);
  // A pointer without an entry maps to itself. This is what lets a cloned loop body go on reading
  // a value defined in front of the loop.
  return e ? e->data : (void *)ptr;
}

static void *remap_global(const clone_state *state, const void *ptr)
{
  // Outside a whole-shader clone the copy shares the shader's variables and functions, so the
  // table is not even asked.
  if (!ptr || !state->global_clone)
    return (void *)ptr;
  return remap_local(state, ptr);
}

// In line: asked once per source of every copied instruction.
[[gnu::always_inline]] static inline pyr_def *remap_def(const clone_state *s, pyr_def *d)
{
  // The lookup order here must match the order in which add_def_remap stores: the caller's array,
  // then the slots, then the table. An unnumbered value has the index 0xffffffff and goes past
  // both ranges to the table.
  if (d && d->index < s->num_values)
    return s->values[d->index] ? s->values[d->index] : d;
  if (d && d->index < s->num_defs && (s->def_taken[d->index / 64] >> (d->index % 64) & 1) &&
      s->defs[d->index].from == d)
    return s->defs[d->index].to;
  return (pyr_def *)remap_local(s, d);
}

[[gnu::always_inline]] static inline void add_def_remap(clone_state *state, pyr_def *nd, const pyr_def *d)
{
  if (d->index < state->num_values) {
    state->values[d->index] = nd;
    return;
  }
  // The first value of an index takes its slot. A second value with the same index finds the bit
  // set and goes to the table, where remap_def looks after its test of `from` fails.
  if (d->index < state->num_defs && !(state->def_taken[d->index / 64] >> (d->index % 64) & 1)) {
    state->def_taken[d->index / 64] |= uint64_t(1) << (d->index % 64);
    state->defs[d->index] = {d, nd};
    return;
  }
  add_remap(state, nd, d);
}

// Strings are remapped by address, so instructions that shared one file name share one copy.
// Without a table every call makes its own copy.
static char *clone_string(clone_state *state, const char *str)
{
  if (!str)
    return nullptr;
  if (!state->remap_table)
    return ralloc_strdup(state->ns, str);
  hash_table_entry *e = _zuna_hash_table_search(state->remap_table, str);
  if (e)
    return (char *)e->data;
  char *copy = ralloc_strdup(state->ns, str);
  add_remap(state, copy, str);
  return copy;
}

// Copies the whole tree of elements. Each nested constant is allocated under its parent's copy, so
// freeing the root frees them all.
pyr_constant *pyr_constant_clone(const pyr_constant *c, void *mem_ctx)
{
  pyr_constant *nc = rzalloc(mem_ctx, pyr_constant);
  memcpy(nc->values, c->values, sizeof(nc->values));
  nc->is_null_constant = c->is_null_constant;
  nc->num_elements = c->num_elements;
  if (c->num_elements) {
    nc->elements = ralloc_array(nc, pyr_constant *, c->num_elements);
    for (unsigned i = 0; i < c->num_elements; i++)
      nc->elements[i] = pyr_constant_clone(c->elements[i], nc);
  }
  return nc;
}

// Arrays and the initializer are copied into the destination shader's memory, while types are
// shared by pointer. The copy is not added to any variable list, and pointer_initializer still
// names the original's target.
pyr_variable *pyr_variable_clone(const pyr_variable *var, pyr_shader *shader)
{
  pyr_variable *nv = pyr_variable_create_zeroed(shader);
  nv->type = var->type;
  pyr_variable_set_name(shader, nv, var->name);
  nv->data = var->data;
  nv->num_state_slots = var->num_state_slots;
  if (var->num_state_slots) {
    nv->state_slots = ralloc_array(shader, pyr_state_slot, var->num_state_slots);
    memcpy(nv->state_slots, var->state_slots, var->num_state_slots * sizeof(pyr_state_slot));
  }
  if (var->constant_initializer)
    nv->constant_initializer = pyr_constant_clone(var->constant_initializer, shader);
  // Kept so the copy computes what the original does; whole-shader clones
  // remap it to the copied variable.
  nv->pointer_initializer = var->pointer_initializer;
  nv->interface_type = var->interface_type;
  if (var->max_ifc_array_access && var->interface_type) {
    unsigned n = glsl_get_length(var->interface_type);
    // One counter per member of the interface type. At least one is allocated, but only the n that
    // exist are copied.
    nv->max_ifc_array_access = rzalloc_array(shader, uint32_t, n ? n : 1);
    memcpy(nv->max_ifc_array_access, var->max_ifc_array_access, n * sizeof(uint32_t));
  }
  nv->num_members = var->num_members;
  if (var->num_members) {
    nv->members = ralloc_array(shader, pyr_variable_data, var->num_members);
    memcpy(nv->members, var->members, var->num_members * sizeof(pyr_variable_data));
  }
  return nv;
}

static pyr_variable *clone_variable(clone_state *state, const pyr_variable *var)
{
  pyr_variable *nv = pyr_variable_clone(var, state->ns);
  // Recorded so that derefs and pointer initializers that name the original can find the copy.
  add_remap(state, nv, var);
  return nv;
}

static void clone_debug_info(clone_state *state, pyr_instr *ninstr, const pyr_instr *instr)
{
  // Both instructions must have been allocated with the debug record, as it is there only when the
  // flag is set.
  if (!ninstr->has_debug_info || !instr->has_debug_info)
    return;
  const pyr_instr_debug_info *from = pyr_instr_get_debug_info((pyr_instr *)instr);
  pyr_instr_debug_info *to = pyr_instr_get_debug_info(ninstr);
  to->filename = clone_string(state, from->filename);
  to->variable_name = clone_string(state, from->variable_name);
  to->line = from->line;
  to->column = from->column;
  to->spirv_offset = from->spirv_offset;
  to->text_offset = from->text_offset;
}

static void init_def_copy(clone_state *state, pyr_instr *ninstr, pyr_def *nd, const pyr_def *d)
{
  pyr_def_init(ninstr, nd, d->num_components, d->bit_size);
  add_def_remap(state, nd, d);
}

// Sets the value and the parent but does not enter the source in the value's use list; that waits
// until the instruction is inserted.
[[gnu::always_inline]] static inline void set_src(const clone_state *state, pyr_src *dst, const pyr_src *src,
                                                 pyr_instr *parent)
{
  *dst = pyr_src_for_ssa(remap_def(state, src->def));
  pyr_src_set_parent_instr(dst, parent);
}

// An instruction copied whole, then given what a created one starts with: no
// links, flags or number. Most instructions are ALU ones, intrinsics and
// constants: this spares zeroing the memory and filling in the fields the
// copy overwrites. Debug information changes the layout: those take the
// general path.
static void *copy_instr_bytes(clone_state *state, const pyr_instr *instr, size_t size)
{
  // Allocated from the destination shader's context. On failure null is returned, and the three
  // callers pass it on.
  auto *c = (pyr_instr *)gc_alloc_size(state->ns->gctx, size, 8);
  if (!c)
    return nullptr;
  memcpy((void *)c, instr, size);
  // The copied links would still point at the neighbours of the original in its own block.
  c->node = {};
  c->block = nullptr;
  c->pass_flags = 0;
  c->index = 0;
  return c;
}

// A value as a created one starts: its own empty use list, unnumbered.
static void reset_def_copy(pyr_def *def)
{
  // The list is circular and its head lies inside the value, so the copied pointers would lead to
  // the original's users. An empty list points to itself.
  def->uses.next = def->uses.prev = &def->uses;
  // Unnumbered until it is inserted. The remapping is not affected, since it goes by the
  // original's index.
  def->index = 0xffffffffu;
  def->divergent = true;
  def->loop_invariant = false;
}

// Both sides are checked, because debug information changes the layout of the copy as well as that
// of the original.
static bool copies_whole(const clone_state *state, const pyr_instr *instr)
{
  return !state->ns->has_debug_info && !instr->has_debug_info;
}

static pyr_instr *clone_alu_by_copy(clone_state *state, const pyr_alu_instr *alu)
{
  const unsigned n = pyr_op_infos[alu->op].num_inputs;
  // The sources follow the instruction in the same allocation, so the size depends on the opcode.
  // Swizzles arrive with the bytes; set_src then replaces each copied source with an unlinked one.
  auto *c = (pyr_alu_instr *)copy_instr_bytes(state, &alu->instr, sizeof(pyr_alu_instr) + n * sizeof(pyr_alu_src));
  if (!c)
    return nullptr;
  reset_def_copy(&c->def);
  for (unsigned i = 0; i < n; i++)
    set_src(state, &c->src[i].src, &alu->src[i].src, &c->instr);
  add_def_remap(state, &c->def, &alu->def);
  return &c->instr;
}

static pyr_instr *clone_intrinsic_by_copy(clone_state *state, const pyr_intrinsic_instr *intr)
{
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
  auto *c = (pyr_intrinsic_instr *)copy_instr_bytes(state, &intr->instr,
                                                    sizeof(pyr_intrinsic_instr) + info.num_srcs * sizeof(pyr_src));
  if (!c)
    return nullptr;
  // The copied bytes hold the original's pointer, so the name is duplicated for the copy to own
  // it.
  c->name = intr->name ? ralloc_strdup(state->ns, intr->name) : nullptr;
  for (unsigned i = 0; i < info.num_srcs; i++)
    set_src(state, &c->src[i], &intr->src[i], &c->instr);
  if (info.has_dest) {
    reset_def_copy(&c->def);
    add_def_remap(state, &c->def, &intr->def);
  } else {
    // Without a result the value is cleared, so that no list pointers of the original remain in
    // it.
    c->def = {};
  }
  return &c->instr;
}

static pyr_instr *clone_load_const_by_copy(clone_state *state, const pyr_load_const_instr *lc)
{
  // The constant's values lie behind the header and are covered by the size; with no sources, only
  // the result needs resetting.
  auto *c = (pyr_load_const_instr *)copy_instr_bytes(
      state, &lc->instr, sizeof(pyr_load_const_instr) + lc->def.num_components * sizeof(pyr_const_value));
  if (!c)
    return nullptr;
  reset_def_copy(&c->def);
  add_def_remap(state, &c->def, &lc->def);
  return &c->instr;
}

// Returns a copy that is in no block and whose sources are in no use list: the caller has to
// insert it. Phis give null, as their sources may name values that are not copied yet.
static pyr_instr *clone_instr(clone_state *state, const pyr_instr *instr)
{
  pyr_shader *ns = state->ns;
  pyr_instr *ni = nullptr;
  switch (instr->type) {
  case pyr_instr_type_alu: {
    auto *alu = pyr_instr_as_alu(instr);
    if (copies_whole(state, instr))
      return clone_alu_by_copy(state, alu);
    pyr_alu_instr *n = pyr_alu_instr_create(ns, alu->op);
    n->no_signed_wrap = alu->no_signed_wrap;
    n->no_unsigned_wrap = alu->no_unsigned_wrap;
    n->fp_math_ctrl = alu->fp_math_ctrl;
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++) {
      set_src(state, &n->src[i].src, &alu->src[i].src, &n->instr);
      memcpy(n->src[i].swizzle, alu->src[i].swizzle, 16);
    }
    init_def_copy(state, &n->instr, &n->def, &alu->def);
    ni = &n->instr;
    break;
  }
  case pyr_instr_type_deref: {
    auto *d = pyr_instr_as_deref(instr);
    pyr_deref_instr *n = pyr_deref_instr_create(ns, d->deref_type);
    n->modes = d->modes;
    n->type = d->type;
    // Function temporaries are copied along with their function and looked up in every kind of
    // clone. Other variables are remapped only when the whole shader is copied.
    if (d->deref_type == pyr_deref_type_var) {
      n->var = (pyr_variable *)(d->var->data.mode == pyr_var_function_temp
                                    ? remap_local(state, d->var)
                                    : remap_global(state, d->var));
    } else {
      set_src(state, &n->parent, &d->parent, &n->instr);
      // Only the fields that belong to this deref type are copied; the types not listed have
      // nothing beyond the parent.
      switch (d->deref_type) {
      case pyr_deref_type_array:
      case pyr_deref_type_ptr_as_array:
        set_src(state, &n->arr.index, &d->arr.index, &n->instr);
        n->arr.in_bounds = d->arr.in_bounds;
        break;
      case pyr_deref_type_struct:
        n->strct.index = d->strct.index;
        break;
      case pyr_deref_type_cast:
        n->cast = d->cast;
        break;
      default:
        break;
      }
    }
    init_def_copy(state, &n->instr, &n->def, &d->def);
    ni = &n->instr;
    break;
  }
  case pyr_instr_type_call: {
    auto *c = pyr_instr_as_call(instr);
    // The callee's copy must already be in the table when a whole shader is cloned, which is why
    // pyr_shader_clone creates every function before the first body.
    pyr_call_instr *n = pyr_call_instr_create(ns, (pyr_function *)remap_global(state, c->callee));
    for (unsigned i = 0; i < c->num_params; i++)
      set_src(state, &n->params[i], &c->params[i], &n->instr);
    // A direct call has no value here, so its source is left as the creation set it.
    if (c->indirect_callee.def)
      set_src(state, &n->indirect_callee, &c->indirect_callee, &n->instr);
    ni = &n->instr;
    break;
  }
  case pyr_instr_type_tex: {
    auto *t = pyr_instr_as_tex(instr);
    pyr_tex_instr *n = pyr_tex_instr_create(ns, t->num_srcs);
    n->sampler_dim = t->sampler_dim;
    n->dest_type = t->dest_type;
    n->op = t->op;
    for (unsigned i = 0; i < t->num_srcs; i++) {
      n->src[i].src_type = t->src[i].src_type;
      set_src(state, &n->src[i].src, &t->src[i].src, &n->instr);
    }
    n->coord_components = t->coord_components;
    n->is_array = t->is_array;
    n->is_shadow = t->is_shadow;
    n->is_new_style_shadow = t->is_new_style_shadow;
    n->is_sparse = t->is_sparse;
    n->component = t->component;
    n->array_is_lowered_cube = t->array_is_lowered_cube;
    // Kept: a copy computes what the original computes.
    n->is_gather_implicit_lod = t->is_gather_implicit_lod;
    n->skip_helpers = t->skip_helpers;
    n->embedded_sampler = t->embedded_sampler;
    memcpy(n->tg4_offsets, t->tg4_offsets, sizeof(n->tg4_offsets));
    n->texture_non_uniform = t->texture_non_uniform;
    n->sampler_non_uniform = t->sampler_non_uniform;
    n->offset_non_uniform = t->offset_non_uniform;
    n->offset_divergent = t->offset_divergent;
    n->can_speculate = t->can_speculate;
    n->texture_index = t->texture_index;
    n->sampler_index = t->sampler_index;
    n->backend_flags = t->backend_flags;
    init_def_copy(state, &n->instr, &n->def, &t->def);
    ni = &n->instr;
    break;
  }
  case pyr_instr_type_intrinsic: {
    auto *intr = pyr_instr_as_intrinsic(instr);
    if (copies_whole(state, instr))
      return clone_intrinsic_by_copy(state, intr);
    pyr_intrinsic_instr *n = pyr_intrinsic_instr_create(ns, intr->intrinsic);
    const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
    n->num_components = intr->num_components;
    memcpy(n->const_index, intr->const_index, sizeof(n->const_index));
    n->name = intr->name ? ralloc_strdup(ns, intr->name) : nullptr;
    for (unsigned i = 0; i < info.num_srcs; i++)
      set_src(state, &n->src[i], &intr->src[i], &n->instr);
    if (info.has_dest)
      init_def_copy(state, &n->instr, &n->def, &intr->def);
    ni = &n->instr;
    break;
  }
  case pyr_instr_type_load_const: {
    auto *lc = pyr_instr_as_load_const(instr);
    if (copies_whole(state, instr))
      return clone_load_const_by_copy(state, lc);
    pyr_load_const_instr *n = pyr_load_const_instr_create(ns, lc->def.num_components, lc->def.bit_size);
    memcpy(n->value, lc->value, lc->def.num_components * sizeof(pyr_const_value));
    // The creation call has already set up the value from the component count and width, so only
    // the mapping is left to record.
    add_def_remap(state, &n->def, &lc->def);
    ni = &n->instr;
    break;
  }
  case pyr_instr_type_jump: {
    auto *j = pyr_instr_as_jump(instr);
    pyr_jump_instr *n = pyr_jump_instr_create(ns, j->type);
    // Goto targets are remapped before insertion links the successors:
    // unstructured bodies have their blocks made up front.
    n->target = (pyr_block *)remap_local(state, j->target);
    n->else_target = (pyr_block *)remap_local(state, j->else_target);
    // The other jump types carry no condition to remap.
    if (j->type == pyr_jump_goto_if)
      set_src(state, &n->condition, &j->condition, &n->instr);
    ni = &n->instr;
    break;
  }
  case pyr_instr_type_undef: {
    auto *u = pyr_instr_as_undef(instr);
    pyr_undef_instr *n = pyr_undef_instr_create(ns, u->def.num_components, u->def.bit_size);
    add_def_remap(state, &n->def, &u->def);
    ni = &n->instr;
    break;
  }
  case pyr_instr_type_cmat_call: {
    auto *c = pyr_instr_as_cmat_call(instr);
    pyr_cmat_call_instr *n =
        pyr_cmat_call_instr_create(ns, c->kind, (pyr_function *)remap_global(state, c->callee));
    for (unsigned i = 0; i < c->num_params; i++)
      set_src(state, &n->params[i], &c->params[i], &n->instr);
    memcpy(n->const_index, c->const_index, sizeof(n->const_index));
    ni = &n->instr;
    break;
  }
  case pyr_instr_type_phi:
    return nullptr; // phis are copied with their blocks
  }
  // Reached only on the general path: the whole-copy paths returned earlier, and they are taken
  // only when neither side has debug information.
  clone_debug_info(state, ni, instr);
  return ni;
}

// With no table in the state, the copy reads the same values, variables and blocks as the
// original. It is returned uninserted.
pyr_instr *pyr_instr_clone(pyr_shader *shader, const pyr_instr *instr)
{
  clone_state state = {};
  state.ns = shader;
  pyr_list_init(&state.phi_srcs);
  return clone_instr(&state, instr);
}

// Sources are looked up in the caller's table and the new value is added to it, so cloning a
// sequence in order makes later copies read earlier ones. A null table acts as in pyr_instr_clone.
pyr_instr *pyr_instr_clone_deep(pyr_shader *shader, const pyr_instr *instr, hash_table *remap_table)
{
  clone_state state = {};
  state.ns = shader;
  state.remap_table = remap_table;
  pyr_list_init(&state.phi_srcs);
  return clone_instr(&state, instr);
}

// As pyr_instr_clone_deep, but values with an index below num_values are read from and written to
// the caller's array. Blocks, variables and values with higher indices still use the table.
pyr_instr *pyr_instr_clone_deep_indexed(pyr_shader *shader, const pyr_instr *instr, hash_table *remap_table,
                                        pyr_def **values, uint32_t num_values)
{
  clone_state state = {};
  state.ns = shader;
  state.remap_table = remap_table;
  state.values = values;
  // Zeroed for a null array, since the range test is the only guard before the array is read.
  state.num_values = values ? num_values : 0;
  pyr_list_init(&state.phi_srcs);
  return clone_instr(&state, instr);
}

static void clone_cf_list(clone_state *state, pyr_list *dst, const pyr_list *list);

// The whole-copy paths of a block's clone, each source remapped, parented
// and registered in one step and the copy numbered and linked at the end of
// the block, as the copy and a later insertion would in two walks.
[[gnu::always_inline]] static inline void link_src_copy(const clone_state *state, pyr_src *dst, pyr_def *from,
                                                       pyr_instr *parent)
{
  pyr_def *d = remap_def(state, from);
  dst->parent = (uintptr_t)parent;
  dst->def = d;
  if (d) {
    pyr_use_link *head = &d->uses;
    // Added at the tail, in front of the head, so the uses stand in the order in which the sources
    // were copied.
    dst->use_link.prev = head->prev;
    dst->use_link.next = head;
    head->prev->next = &dst->use_link;
    head->prev = &dst->use_link;
  } else {
    // A source without a value belongs to no list, so the link is emptied.
    dst->use_link = {};
  }
}

// A copied header given what a created and inserted one has: no flags, its
// value's own empty use list and the block's next number.
[[gnu::always_inline]] static inline void start_linked_copy(pyr_block *blk, pyr_instr *c, pyr_def *def)
{
  c->block = blk;
  c->pass_flags = 0;
  c->index = 0;
  if (def) {
    def->uses.next = def->uses.prev = &def->uses;
    // Numbers are handed out as the copies are made, so they follow the order of the instructions
    // in the block.
    def->index = blk->impl->ssa_alloc++;
    def->divergent = true;
    def->loop_invariant = false;
    // A new value makes the stored liveness information out of date.
    blk->impl->valid_metadata &= ~pyr_metadata_live_defs;
  }
}

[[gnu::always_inline]] static inline void end_linked_copy(pyr_block *blk, pyr_instr *c)
{
  // Linking comes last, when the sources and the result are complete. It also sets the node, which
  // still held the original's links.
  pyr_list_push_tail(&blk->instr_list, &c->node);
  blk->impl->valid_metadata &= ~pyr_metadata_instr_index;
}

// False when the instruction takes the general path.
static bool clone_linked_into(clone_state *state, pyr_block *blk, const pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_alu: {
    auto *alu = pyr_instr_as_alu(instr);
    const unsigned n = pyr_op_infos[alu->op].num_inputs;
    auto *c = (pyr_alu_instr *)gc_alloc_size(state->ns->gctx, sizeof(pyr_alu_instr) + n * sizeof(pyr_alu_src), 8);
    // A failed allocation returns false before anything has been linked, so the general path can
    // still start from scratch.
    if (!c)
      return false;
    // Only the header is copied as a block; the sources are filled in one at a time below, where
    // each also joins a use list.
    memcpy((void *)c, alu, sizeof(pyr_alu_instr));
    start_linked_copy(blk, &c->instr, &c->def);
    for (unsigned i = 0; i < n; i++) {
      memcpy(c->src[i].swizzle, alu->src[i].swizzle, sizeof(c->src[i].swizzle));
      link_src_copy(state, &c->src[i].src, alu->src[i].src.def, &c->instr);
    }
    add_def_remap(state, &c->def, &alu->def);
    end_linked_copy(blk, &c->instr);
    return true;
  }
  case pyr_instr_type_intrinsic: {
    auto *intr = pyr_instr_as_intrinsic(instr);
    const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
    auto *c = (pyr_intrinsic_instr *)gc_alloc_size(state->ns->gctx,
                                                   sizeof(pyr_intrinsic_instr) + info.num_srcs * sizeof(pyr_src), 8);
    if (!c)
      return false;
    memcpy((void *)c, intr, sizeof(pyr_intrinsic_instr));
    if (info.has_dest) {
      start_linked_copy(blk, &c->instr, &c->def);
    } else {
      // An intrinsic without a result must not take a number, so null is passed and its value
      // cleared.
      start_linked_copy(blk, &c->instr, nullptr);
      c->def = {};
    }
    c->name = intr->name ? ralloc_strdup(state->ns, intr->name) : nullptr;
    // Linked before the result is recorded, as in the ALU case. The sources can only name other
    // values, so this order does not change what they find.
    for (unsigned i = 0; i < info.num_srcs; i++)
      link_src_copy(state, &c->src[i], intr->src[i].def, &c->instr);
    if (info.has_dest)
      add_def_remap(state, &c->def, &intr->def);
    end_linked_copy(blk, &c->instr);
    return true;
  }
  case pyr_instr_type_load_const: {
    auto *lc = pyr_instr_as_load_const(instr);
    // The size covers the constant's values, which follow the header, so one copy brings them all.
    const size_t size = sizeof(pyr_load_const_instr) + lc->def.num_components * sizeof(pyr_const_value);
    auto *c = (pyr_load_const_instr *)gc_alloc_size(state->ns->gctx, size, 8);
    if (!c)
      return false;
    memcpy((void *)c, lc, size);
    start_linked_copy(blk, &c->instr, &c->def);
    add_def_remap(state, &c->def, &lc->def);
    end_linked_copy(blk, &c->instr);
    return true;
  }
  default:
    return false;
  }
}

// Insertion at the end of a block, in line for all but jumps (which link
// successors): the copy's sources are registered in order and its value
// numbered, as pyr_instr_insert would.
static void append_clone(pyr_block *blk, pyr_instr *ni)
{
  if (ni->type == pyr_instr_type_jump) {
    // A jump changes the successors of its block, which needs the full insertion.
    pyr_instr_insert(pyr_after_block(blk), ni);
    return;
  }
  ni->block = blk;
  // Needed here because set_src left the sources outside the use lists; without it the values
  // would not know these users.
  pyr_instr_register_srcs(ni);
  pyr_instr_link_at(pyr_after_block(blk), blk, ni);
  blk->impl->valid_metadata &= ~pyr_metadata_instr_index;
}

// Appends copies of blk's instructions to the last block of cf_list, so that list must already end
// in a block.
static void clone_block(clone_state *state, pyr_list *cf_list, const pyr_block *blk)
{
  // Structured lists end in the block their last node made; an unstructured
  // body's copies already exist.
  auto *nblk = (pyr_block *)(state->blocks_made ? remap_local(state, blk) : pyr_list_last(cf_list));
  // Recorded so that phi sources can find the copy of their predecessor; unstructured bodies have
  // recorded their blocks beforehand.
  if (!state->blocks_made)
    add_remap(state, nblk, blk);
  pyr_list_foreach(pyr_instr, instr, &blk->instr_list) {
    if (instr->type == pyr_instr_type_phi) {
      auto *phi = pyr_instr_as_phi(instr);
      pyr_phi_instr *nphi = pyr_phi_instr_create(state->ns);
      clone_debug_info(state, &nphi->instr, instr);
      pyr_def_init(&nphi->instr, &nphi->def, phi->def.num_components, phi->def.bit_size);
      // Numbered in place, as insertion would: the copy prints as the original.
      nphi->def.index = nblk->impl->ssa_alloc++;
      add_def_remap(state, &nphi->def, &phi->def);
      // The phi is not in the block's list yet; this only remembers where fixup_phi_srcs has to
      // insert it.
      nphi->instr.block = nblk;
      pyr_list_push_tail(&state->phis, &nphi->instr.node);
      // A source can name a block or a value that comes later, as the back edge of a loop does. It
      // keeps the original pointers and moves to the pending list until everything has been
      // copied.
      pyr_foreach_phi_src(src, phi) {
        pyr_phi_src *ns = pyr_phi_instr_add_src(nphi, src->pred, src->src.def);
        pyr_node_remove(&ns->node);
        pyr_list_push_tail(&state->phi_srcs, &ns->node);
      }
      continue;
    }
    // If the linked copy is refused, the general path below does the work, so an instruction is
    // appended once either way.
    if (copies_whole(state, instr) && clone_linked_into(state, nblk, instr))
      continue;
    append_clone(nblk, clone_instr(state, instr));
  }
}

static void clone_if(clone_state *state, pyr_list *cf_list, const struct pyr_if *i)
{
  struct pyr_if *ni = pyr_if_create(state->impl);
  ni->control = i->control;
  // The condition is computed before the if, so its copy is already known and needs no later fix.
  ni->condition.def = remap_def(state, i->condition.def);
  // Inserted before the branches are filled, so the branch copies are built inside a body already
  // in place. The insertion also provides the block behind the if, which receives whatever follows
  // it.
  pyr_cf_node_insert_end(cf_list, &ni->cf_node);
  pyr_src_register(&ni->condition);
  clone_cf_list(state, &ni->then_list, &i->then_list);
  clone_cf_list(state, &ni->else_list, &i->else_list);
}

static void clone_loop(clone_state *state, pyr_list *cf_list, const pyr_loop *loop)
{
  pyr_loop *nl = pyr_loop_create(state->impl);
  nl->control = loop->control;
  nl->partially_unrolled = loop->partially_unrolled;
  nl->disable_first_break_peel = loop->disable_first_break_peel;
  // The loop is in place before its body is copied. Values that come round the back edge are
  // reached through phis and are resolved afterwards.
  pyr_cf_node_insert_end(cf_list, &nl->cf_node);
  clone_cf_list(state, &nl->body, &loop->body);
  if (pyr_loop_has_continue_construct(loop)) {
    // Has to come first: it provides the list, with its block, into which the continue part is
    // copied.
    pyr_loop_add_continue_construct(nl);
    clone_cf_list(state, &nl->continue_list, &loop->continue_list);
  }
}

// Copies the nodes in order and recurses through clone_if and clone_loop. In structured code
// values are therefore copied before the instructions that read them, except for the sources of
// phis.
static void clone_cf_list(clone_state *state, pyr_list *dst, const pyr_list *list)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      clone_block(state, dst, pyr_cf_node_as_block(node));
      break;
    case pyr_cf_node_if:
      clone_if(state, dst, pyr_cf_node_as_if(node));
      break;
    case pyr_cf_node_loop:
      clone_loop(state, dst, pyr_cf_node_as_loop(node));
      break;
    default:
      break;
    }
  }
}

// Must run after the whole unit is copied and before the slots are freed, because it remaps values
// and blocks through them.
static void fixup_phi_srcs(clone_state *state)
{
  while (pyr_list_node *n = pyr_list_pop_head(&state->phis)) {
    // The cast relies on the list node being the first member of an instruction; the same holds
    // for the phi sources below.
    auto *phi = (pyr_instr *)n;
    pyr_block *block = phi->block;
    phi->block = nullptr;
    // Taking from the head and inserting behind the phis already there keeps their order. They go
    // in without sources, which are attached in the second loop.
    pyr_instr_insert(pyr_after_phis(block), phi);
  }
  while (pyr_list_node *n = pyr_list_pop_head(&state->phi_srcs)) {
    auto *src = (pyr_phi_src *)n;
    // A predecessor outside the copied list has no entry and stays the original block.
    src->pred = (pyr_block *)remap_local(state, src->pred);
    src->src.def = remap_def(state, src->src.def);
    auto *phi = pyr_instr_as_phi(pyr_src_parent_instr(&src->src));
    // The pending list keeps the order of the originals, so adding at the tail rebuilds each phi's
    // sources in the same order.
    pyr_list_push_tail(&phi->srcs, &src->node);
    pyr_src_register(&src->src);
  }
}

// Makes a detached copy within the same function body. Values defined outside the list are shared
// with the original, and a caller's table receives the mapping of everything copied.
void pyr_cf_list_clone(pyr_cf_list *dst, pyr_cf_list *src, pyr_cf_node *parent,
                       hash_table *remap_table)
{
  pyr_list_init(&dst->list);
  dst->impl = src->impl;
  // An empty source gives an empty list, without even a block.
  if (pyr_list_is_empty(&src->list))
    return;
  clone_state state;
  init_clone_state(&state, remap_table, false, pyr_impl_shader(src->impl));
  state.impl = src->impl;
  // Made by hand because clone_block writes into the last block of the list and there is none yet.
  pyr_block *nblk = pyr_block_create(src->impl);
  nblk->cf_node.parent = parent;
  pyr_list_push_tail(&dst->list, &nblk->cf_node.node);
  clone_cf_list(&state, &dst->list, &src->list);
  fixup_phi_srcs(&state);
  // A table from the caller is left for the caller to read and destroy.
  if (!remap_table)
    _zuna_hash_table_destroy(state.remap_table, nullptr);
}

static pyr_function_impl *clone_function_impl(clone_state *state, const pyr_function_impl *fi)
{
  pyr_function_impl *nfi = pyr_function_impl_create_bare(state->ns);
  state->impl = nfi;
  // Values never leave their function: each body has its own slots.
  if (state->own_table && fi->ssa_alloc) {
    // One block: the bits, cleared, then the slots, left as they are.
    const size_t words = (size_t(fi->ssa_alloc) + 63) / 64;
    void *mem = malloc(words * sizeof(uint64_t) + size_t(fi->ssa_alloc) * sizeof(def_slot));
    // If the allocation fails num_defs stays zero, and the body is still copied through the hash
    // table.
    if (mem) {
      state->def_taken = (uint64_t *)mem;
      memset(state->def_taken, 0, words * sizeof(uint64_t));
      state->defs = (def_slot *)(state->def_taken + words);
      state->num_defs = fi->ssa_alloc;
    }
  }
  nfi->preamble = (pyr_function *)remap_global(state, fi->preamble);
  // Locals are copied before the body so that its derefs find the new variables.
  pyr_list_foreach(pyr_variable, var, &fi->locals) {
    pyr_variable *nv = clone_variable(state, var);
    pyr_list_push_tail(&nfi->locals, &nv->node);
  }
  nfi->structured = fi->structured;
  // The end block is not part of the body list, so it is mapped here for jumps and phi sources
  // that name it.
  add_remap(state, nfi->end_block, fi->end_block);
  // The body list starts with the bare body's start block, which receives
  // the first block's contents. Unstructured bodies are flat lists of blocks
  // that jump forward as well as back: every copy is made first.
  state->blocks_made = !fi->structured;
  if (!fi->structured) {
    bool first = true;
    pyr_list_foreach(pyr_cf_node, node, &fi->body) {
      // The bare body already has its start block, so the first original maps to that and only the
      // others get new blocks.
      pyr_block *nblk = first ? pyr_start_block(nfi) : pyr_block_create(nfi);
      if (!first) {
        nblk->cf_node.parent = &nfi->cf_node;
        pyr_list_push_tail(&nfi->body, &nblk->cf_node.node);
      }
      add_remap(state, nblk, pyr_cf_node_as_block(node));
      first = false;
    }
  }
  clone_cf_list(state, &nfi->body, &fi->body);
  state->blocks_made = false;
  fixup_phi_srcs(state);
  // Safe for a null pointer as well. Clearing the fields makes the next body of the shader start
  // without slots of this one.
  free(state->def_taken);
  state->defs = nullptr;
  state->def_taken = nullptr;
  state->num_defs = 0;
  // No analysis is carried over: each has to be computed again for the copy.
  nfi->valid_metadata = 0;
  return nfi;
}

// References to shader variables and functions are kept, so they still name the objects of the
// original. Attaching the result to a function is left to the caller.
pyr_function_impl *pyr_function_impl_clone(pyr_shader *shader, const pyr_function_impl *fi)
{
  clone_state state;
  init_clone_state(&state, nullptr, false, shader);
  pyr_function_impl *nfi = clone_function_impl(&state, fi);
  _zuna_hash_table_destroy(state.remap_table, nullptr);
  return nfi;
}

// Copies the declaration only, without the body, so that pyr_shader_clone can create all functions
// first.
pyr_function *pyr_function_clone(pyr_shader *shader, const pyr_function *fxn)
{
  pyr_function *nf = pyr_function_create(shader, fxn->name);
  nf->num_params = fxn->num_params;
  if (fxn->num_params) {
    nf->params = ralloc_array(shader, pyr_parameter, fxn->num_params);
    memcpy(nf->params, fxn->params, fxn->num_params * sizeof(pyr_parameter));
    // The copied parameters still point at the original's names, so each name is duplicated into
    // the new shader.
    for (unsigned i = 0; i < fxn->num_params; i++)
      nf->params[i].name = fxn->params[i].name ? ralloc_strdup(shader, fxn->params[i].name) : nullptr;
  }
  nf->is_entrypoint = fxn->is_entrypoint;
  nf->is_preamble = fxn->is_preamble;
  nf->is_cmat_call = fxn->is_cmat_call;
  nf->is_exported = fxn->is_exported;
  nf->should_inline = fxn->should_inline;
  nf->dont_inline = fxn->dont_inline;
  memcpy(nf->workgroup_size, fxn->workgroup_size, sizeof(nf->workgroup_size));
  return nf;
}

pyr_shader *pyr_shader_clone(void *mem_ctx, const pyr_shader *s)
{
  pyr_shader *ns = pyr_shader_create(mem_ctx, zuna_shader_stage(s->info.stage), s->options);
  clone_state state;
  init_clone_state(&state, nullptr, true, ns);
  // Set before any instruction is copied, since copies_whole reads it to choose between the two
  // ways of copying.
  ns->has_debug_info = s->has_debug_info;

  pyr_list_foreach(pyr_variable, var, &s->variables) {
    pyr_variable *nv = clone_variable(&state, var);
    pyr_list_push_tail(&ns->variables, &nv->node);
  }
  // A second walk, because an initializer can point at a variable that stands later in the list
  // and had no copy during the first.
  pyr_list_foreach(pyr_variable, nv, &ns->variables)
      nv->pointer_initializer = (pyr_variable *)remap_global(&state, nv->pointer_initializer);

  // Every function is registered before any body is copied, so a call finds its callee's copy
  // whichever of the two comes first.
  pyr_list_foreach(pyr_function, fxn, &s->functions) {
    pyr_function *nf = pyr_function_clone(ns, fxn);
    add_remap(&state, nf, fxn);
  }
  pyr_list_foreach(pyr_function, fxn, &s->functions) {
    // A function without a body is complete with its declaration.
    if (!fxn->impl)
      continue;
    auto *nf = (pyr_function *)remap_global(&state, fxn);
    pyr_function_impl *nfi = clone_function_impl(&state, fxn->impl);
    nf->impl = nfi;
    // Links the body back to its function, which clone_function_impl does not do.
    nfi->function = nf;
  }
  // Copied whole, strings included by pointer; the next three lines give the new shader its own
  // strings, so it does not depend on the original's memory.
  ns->info = s->info;
  ns->info.name = s->info.name ? ralloc_strdup(ns, s->info.name) : nullptr;
  ns->info.label = s->info.label ? ralloc_strdup(ns, s->info.label) : nullptr;
  ns->info.spec_text = s->info.spec_text ? ralloc_strdup(ns, s->info.spec_text) : nullptr;
  ns->num_inputs = s->num_inputs;
  ns->num_uniforms = s->num_uniforms;
  ns->num_outputs = s->num_outputs;
  ns->global_mem_size = s->global_mem_size;
  ns->scratch_size = s->scratch_size;
  ns->constant_data_size = s->constant_data_size;
  if (s->constant_data_size) {
    ns->constant_data = ralloc_size(ns, s->constant_data_size);
    memcpy(ns->constant_data, s->constant_data, s->constant_data_size);
  }
  if (s->xfb_info) {
    // The size varies with the number of outputs, so it is computed from the count instead of
    // taken from the type.
    size_t size = pyr_xfb_info_size(s->xfb_info->num_outputs);
    ns->xfb_info = (pyr_xfb_info *)ralloc_size(ns, size);
    memcpy(ns->xfb_info, s->xfb_info, size);
  }
  ns->printf_info_count = s->printf_info_count;
  if (s->printf_info_count) {
    ns->printf_info = ralloc_array(ns, pyr_printf_info, s->printf_info_count);
    for (unsigned i = 0; i < s->printf_info_count; i++) {
      const pyr_printf_info &from = s->printf_info[i];
      pyr_printf_info &to = ns->printf_info[i];
      // Brings over the counts and sizes; the two pointers it also copies are replaced just below
      // by arrays of the new shader's own.
      to = from;
      to.arg_sizes = ralloc_array(ns, uint32_t, from.num_args ? from.num_args : 1);
      memcpy(to.arg_sizes, from.arg_sizes, from.num_args * sizeof(uint32_t));
      to.strings = (char *)ralloc_size(ns, from.string_size ? from.string_size : 1);
      memcpy(to.strings, from.strings, from.string_size);
    }
  }
  // The table served only the copying; the new shader holds no reference to it.
  _zuna_hash_table_destroy(state.remap_table, nullptr);
  return ns;
}
