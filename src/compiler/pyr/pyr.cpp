// Creation of shaders, variables, functions, control-flow nodes and
// instructions.
#include "compiler/pyr/pyr.h"

#include <cstdio>

// Allocates and initialises the objects of the IR in a detached state, ready for other code to
// link them up. Variables, instructions and source arrays come from the shader's garbage-collected
// context, while functions, bodies, blocks, ifs and loops are ralloc objects. An instruction
// constructor sets the kind and empties the sources; the caller fills those in, initialises the
// result with pyr_def_init where there is one, and inserts the instruction, which registers the
// sources and numbers the value. Control-flow constructors also create the blocks their lists
// start with. The last functions edit the sources of existing instructions and keep the use lists
// consistent.
static void *gc_zalloc_instr(pyr_shader *shader, size_t size)
{
  if (!shader->has_debug_info) {
    auto *instr = (pyr_instr *)gc_zalloc_size(shader->gctx, size, 8);
    return instr;
  }
  // The debug record and the instruction share one allocation, record first. The returned pointer
  // is therefore not the start of the allocation, and whatever needs the start, such as
  // gc_get_context, must be given the record's address instead.
  char *mem = (char *)gc_zalloc_size(shader->gctx, sizeof(pyr_instr_debug_info) + size, 8);
  if (!mem)
    return nullptr;
  auto *instr = (pyr_instr *)(mem + sizeof(pyr_instr_debug_info));
  // pyr_instr_get_debug_info steps back from the instruction only when this flag is set, so it
  // must match the layout chosen here.
  instr->has_debug_info = true;
  return instr;
}

// A zeroed, detached instruction of kind T with `extra` trailing bytes.
template <typename T>
static T *alloc_instr(pyr_shader *shader, pyr_instr_type type, size_t extra = 0)
{
  // T has to begin with a pyr_instr, since the same address is used as both. The extra bytes hold
  // the flexible array at the end of T, such as the sources of an alu.
  auto *instr = (pyr_instr *)gc_zalloc_instr(shader, sizeof(T) + extra);
  if (!instr)
    return nullptr;
  instr->type = type;
  return (T *)instr;
}

static void src_init(pyr_src *src) { *src = pyr_src{}; }

pyr_shader *pyr_shader_create(void *mem_ctx, zuna_shader_stage stage,
                              const pyr_compiler_options *options)
{
  auto *shader = rzalloc(mem_ctx, pyr_shader);
  if (!shader)
    return nullptr;
  // The context is created under the shader, so freeing the shader releases the variables and
  // instructions as well.
  shader->gctx = gc_context(shader);
  pyr_list_init(&shader->variables);
  pyr_list_init(&shader->functions);
  // Only the pointer is stored, so the options must outlive the shader.
  shader->options = options;
  shader->info.stage = uint8_t(stage);
  shader->info.prev_stage = 0xff;
  shader->info.next_stage = 0xff;
  shader->info.max_subgroup_size = 128;
  shader->info.min_subgroup_size = 1;
  return shader;
}

// Tells whether a mode is one known bit whose variables belong in the shader's list. Function
// temporaries are refused because they live in the locals of a body.
static bool mode_is_single_shader_wide(uint32_t mode)
{
  // Clearing the lowest set bit leaves something only when several are set: 0x6 & 0x5 is 0x4 and
  // is refused, 0x4 & 0x3 is 0 and passes.
  if (!mode || (mode & (mode - 1)))
    return false;
  // 0xe0000 covers bits 17 to 19, which no mode uses although they lie inside pyr_var_all.
  if (mode == pyr_var_function_temp || (mode & 0xe0000) || (mode & ~uint32_t(pyr_var_all)))
    return false;
  return true;
}

// A variable of any other mode is silently left out of the list; the caller must then link it
// somewhere itself, as pyr_local_variable_create does.
void pyr_shader_add_variable(pyr_shader *shader, pyr_variable *var)
{
  if (mode_is_single_shader_wide(var->data.mode))
    pyr_list_push_tail(&shader->variables, &var->node);
}

pyr_variable *pyr_variable_create_zeroed(pyr_shader *shader)
{
  return (pyr_variable *)gc_zalloc_size(shader->gctx, sizeof(pyr_variable), 8);
}

// A name is either null, a pointer to the variable's own name_storage, or a separate ralloc
// string. Only the last may be passed to ralloc_free.
static void free_separate_name(pyr_variable *var)
{
  if (var->name && var->name != var->name_storage)
    ralloc_free(var->name);
  var->name = nullptr;
}

void pyr_variable_set_name(pyr_shader *shader, pyr_variable *var, const char *name)
{
  free_separate_name(var);
  if (!name)
    return;
  size_t len = strlen(name);
  // The terminator needs a byte too: with 16 bytes of storage, 15 characters fit inline and 16 go
  // to a ralloc string owned by the shader.
  if (len < sizeof(var->name_storage)) {
    memcpy(var->name_storage, name, len + 1);
    var->name = var->name_storage;
  } else {
    var->name = ralloc_strdup(shader, name);
  }
}

// Formats into the inline storage first and falls back to a ralloc string if the text was cut.
// Returns the length of the name, or 0 with a null name when formatting or allocation fails.
int pyr_variable_set_namef(pyr_shader *shader, pyr_variable *var, const char *fmt, ...)
{
  free_separate_name(var);
  va_list args;
  va_start(args, fmt);
  int len = vsnprintf(var->name_storage, sizeof(var->name_storage), fmt, args);
  va_end(args);
  if (len < 0)
    return 0;
  // vsnprintf returns the full length even when it truncates, so a 20-character result gives 21 >
  // 16 and takes the second path.
  if (size_t(len) + 1 <= sizeof(var->name_storage)) {
    var->name = var->name_storage;
    return len;
  }
  // The first pass consumed the argument list, so it has to be started again.
  va_start(args, fmt);
  var->name = ralloc_vasprintf(shader, fmt, args);
  va_end(args);
  return var->name ? len : 0;
}

// Moves a name between variables and leaves the source unnamed, unless both are the same variable,
// which keeps its name.
void pyr_variable_steal_name(pyr_shader *shader, pyr_variable *to, pyr_variable *from)
{
  if (!from->name) {
    to->name = nullptr;
    return;
  }
  if (from->name == from->name_storage) {
    if (to != from) {
      // An inline name has to be copied: taking over the pointer would leave one variable pointing
      // into the storage of the other.
      memcpy(to->name_storage, from->name_storage, sizeof(to->name_storage));
      to->name = to->name_storage;
      from->name = nullptr;
    }
    return;
  }
  // A separate string changes hands without a copy; reparenting ties its lifetime to the given
  // shader.
  ralloc_steal(shader, from->name);
  to->name = from->name;
  if (to != from)
    from->name = nullptr;
}

// Creates a variable with the defaults of its mode and lists it if the mode is shader-wide.
// Uniforms and inputs become read-only; varyings between stages get smooth interpolation, while
// vertex and kernel inputs and fragment outputs keep 0.
pyr_variable *pyr_variable_create(pyr_shader *shader, pyr_variable_mode mode,
                                  const glsl_type *type, const char *name)
{
  pyr_variable *var = pyr_variable_create_zeroed(shader);
  if (!var)
    return nullptr;
  pyr_variable_set_name(shader, var, name);
  var->type = type;
  var->data.mode = mode;
  var->data.view_bits = 0;
  unsigned stage = shader->info.stage;
  if (mode == pyr_var_uniform) {
    var->data.read_only = true;
  } else if (mode == pyr_var_shader_out) {
    if (stage != ZUNA_SHADER_FRAGMENT)
      var->data.interpolation = 1; // smooth
  } else if (mode == pyr_var_shader_in) {
    var->data.read_only = true;
    if (stage != ZUNA_SHADER_VERTEX && stage != ZUNA_SHADER_KERNEL)
      var->data.interpolation = 1;
  }
  pyr_shader_add_variable(shader, var);
  return var;
}

// The shader is found through the ralloc parent of the body, so the body must still be a direct
// child of its shader.
pyr_variable *pyr_local_variable_create(pyr_function_impl *impl, const glsl_type *type,
                                        const char *name)
{
  pyr_shader *shader = pyr_impl_shader(impl);
  pyr_variable *var = pyr_variable_create_zeroed(shader);
  if (!var)
    return nullptr;
  pyr_variable_set_name(shader, var, name);
  var->type = type;
  var->data.mode = pyr_var_function_temp;
  pyr_list_push_tail(&impl->locals, &var->node);
  return var;
}

pyr_variable *pyr_state_variable_create(pyr_shader *shader, const glsl_type *type,
                                        const char *name, const int16_t tokens[4])
{
  pyr_variable *var = pyr_variable_create(shader, pyr_var_uniform, type, name);
  if (!var)
    return nullptr;
  var->num_state_slots = 1;
  var->state_slots = rzalloc_array(shader, pyr_state_slot, 1);
  // The size is taken from the destination because the tokens parameter is really a pointer, whose
  // sizeof would not be that of the array.
  memcpy(var->state_slots[0].tokens, tokens, sizeof(var->state_slots[0].tokens));
  shader->num_uniforms++;
  return var;
}

// Names the variable after its location, using the table that fits mode and stage. Any mode other
// than system value or output creates a shader input, whatever was passed.
pyr_variable *pyr_create_variable_with_location(pyr_shader *shader, pyr_variable_mode mode,
                                                int location, const glsl_type *type)
{
  const zuna_shader_stage stage = zuna_shader_stage(shader->info.stage);
  pyr_variable *var;
  if (mode == pyr_var_system_value) {
    var = pyr_variable_create(shader, mode, type, gl_system_value_name(location));
    var->data.location = location;
  } else if (mode == pyr_var_shader_out) {
    const char *name = stage == ZUNA_SHADER_FRAGMENT ? gl_frag_result_name(location)
                                                     : gl_varying_slot_name_for_stage(location, stage);
    var = pyr_variable_create(shader, mode, type, name);
    var->data.location = location;
    // Driver locations are handed out in creation order from 0, and the counter ends up as the
    // number of outputs. Inputs do the same with their own counter; system values get none.
    var->data.driver_location = shader->num_outputs++;
  } else {
    const char *name = stage == ZUNA_SHADER_VERTEX ? gl_vert_attrib_name(location)
                                                   : gl_varying_slot_name_for_stage(location, stage);
    var = pyr_variable_create(shader, pyr_var_shader_in, type, name);
    var->data.location = location;
    var->data.driver_location = shader->num_inputs++;
  }
  return var;
}

// A linear search; with several matches, for instance variables sharing a location, the first in
// list order wins.
pyr_variable *pyr_find_variable_with_location(pyr_shader *shader, uint32_t modes, int location)
{
  pyr_foreach_shader_variable(var, shader) {
    if ((var->data.mode & modes) && var->data.location == location)
      return var;
  }
  return nullptr;
}

// The mask doubles as the mode for creation, so it should hold a single bit: a mask of input and
// output together searches both but creates an input.
pyr_variable *pyr_get_variable_with_location(pyr_shader *shader, uint32_t modes, int location,
                                             const glsl_type *type)
{
  pyr_variable *var = pyr_find_variable_with_location(shader, modes, location);
  if (!var)
    var = pyr_create_variable_with_location(shader, pyr_variable_mode(modes), location, type);
  return var;
}

pyr_function *pyr_function_create(pyr_shader *shader, const char *name)
{
  auto *func = rzalloc(shader, pyr_function);
  pyr_list_push_tail(&shader->functions, &func->node);
  func->name = ralloc_strdup(func, name);
  func->shader = shader;
  return func;
}

// Null links mark a node that is in no list yet.
static void cf_init(pyr_cf_node *node, pyr_cf_node_type type)
{
  node->node.next = node->node.prev = nullptr;
  node->type = type;
  node->parent = nullptr;
}

// Records one half of an edge. The caller sets the matching successor, and both halves must always
// agree.
static void block_add_pred(pyr_block *succ, pyr_block *pred)
{
  util_dynarray_append(&succ->predecessors.array, pyr_block *, pred);
}

// Builds the smallest valid body: an empty start block whose only successor is the end block. The
// function pointer stays null until pyr_function_impl_create or the caller sets it.
pyr_function_impl *pyr_function_impl_create_bare(pyr_shader *shader)
{
  auto *impl = rzalloc(shader, pyr_function_impl);
  cf_init(&impl->cf_node, pyr_cf_node_function);
  pyr_list_init(&impl->body);
  pyr_list_init(&impl->locals);
  impl->structured = 1;

  pyr_block *start = pyr_block_create(impl);
  pyr_block *end = pyr_block_create(impl);
  start->cf_node.parent = &impl->cf_node;
  end->cf_node.parent = &impl->cf_node;
  pyr_list_push_tail(&impl->body, &start->cf_node.node);
  // The end block is reachable only through this field and the edges. It is not in the body list,
  // so pyr_impl_last_block does not return it.
  impl->end_block = end;
  start->successors[0] = end;
  block_add_pred(end, start);
  return impl;
}

pyr_function_impl *pyr_function_impl_create(pyr_function *function)
{
  pyr_function_impl *impl = pyr_function_impl_create_bare(function->shader);
  function->impl = impl;
  impl->function = function;
  return impl;
}

void pyr_block_destructor(void *ptr)
{
  auto *block = (pyr_block *)ptr;
  util_dynarray *a = &block->predecessors.array;
  // Predecessors beyond the inline room for two move to separate storage, and only that may be
  // released; the inline array is part of the block itself.
  if (a->data && a->data != block->predecessors.inline_storage)
    util_dynarray_fini(a);
  a->data = nullptr;
  a->size = a->capacity = 0;
}

pyr_block *pyr_block_create(pyr_function_impl *impl)
{
  auto *block = rzalloc(impl, pyr_block);
  cf_init(&block->cf_node, pyr_cf_node_block);
  pyr_list_init(&block->instr_list);
  block->impl = impl;
  util_dynarray_init_from_stack(&block->predecessors.array, block->predecessors.inline_storage,
                                sizeof(block->predecessors.inline_storage));
  _zuna_pointer_set_init(&block->dom_frontier, block);
  // Set after the predecessor array is initialised, so that freeing the block also releases an
  // array that has outgrown it.
  ralloc_set_destructor(block, pyr_block_destructor);
  return block;
}

// Each branch starts with one empty block, so first and last block queries on a new if have an
// answer. The blocks have no successors yet.
struct pyr_if *pyr_if_create(pyr_function_impl *impl)
{
  auto *nif = rzalloc(impl, struct pyr_if);
  cf_init(&nif->cf_node, pyr_cf_node_if);
  src_init(&nif->condition);
  // The parent is the if, marked by bit 0, which is how walks over a value's uses tell conditions
  // from instruction sources.
  pyr_src_set_parent_if(&nif->condition, nif);
  pyr_list_init(&nif->then_list);
  pyr_list_init(&nif->else_list);
  pyr_block *then_block = pyr_block_create(impl);
  then_block->cf_node.parent = &nif->cf_node;
  pyr_list_push_tail(&nif->then_list, &then_block->cf_node.node);
  pyr_block *else_block = pyr_block_create(impl);
  else_block->cf_node.parent = &nif->cf_node;
  pyr_list_push_tail(&nif->else_list, &else_block->cf_node.node);
  return nif;
}

pyr_loop *pyr_loop_create(pyr_function_impl *impl)
{
  auto *loop = rzalloc(impl, pyr_loop);
  cf_init(&loop->cf_node, pyr_cf_node_loop);
  pyr_list_init(&loop->body);
  pyr_list_init(&loop->continue_list);
  // Both flags start at the conservative answer, which holds until an analysis proves otherwise.
  loop->divergent_continue = true;
  loop->divergent_break = true;
  pyr_block *body = pyr_block_create(impl);
  body->cf_node.parent = &loop->cf_node;
  pyr_list_push_tail(&loop->body, &body->cf_node.node);
  // With no continue construct the body block is its own continue target, so a new loop already
  // has its back edge, recorded in both directions.
  body->successors[0] = body;
  block_add_pred(body, body);
  return loop;
}

// The source count comes from the opcode table and fixes the size of the allocation, so the opcode
// must not later change to one with more inputs. The result still needs pyr_def_init: a merely
// zeroed one has index 0, and insertion would take it for numbered.
pyr_alu_instr *pyr_alu_instr_create(pyr_shader *shader, pyr_op op)
{
  unsigned n = pyr_op_infos[op].num_inputs;
  auto *alu = alloc_instr<pyr_alu_instr>(shader, pyr_instr_type_alu, n * sizeof(pyr_alu_src));
  if (!alu)
    return nullptr;
  alu->op = op;
  for (unsigned i = 0; i < n; i++) {
    src_init(&alu->src[i].src);
    // Identity swizzle over all 16 entries, whatever width the source turns out to have.
    for (unsigned c = 0; c < 16; c++)
      alu->src[i].swizzle[c] = uint8_t(c);
  }
  return alu;
}

pyr_deref_instr *pyr_deref_instr_create(pyr_shader *shader, pyr_deref_type deref_type)
{
  auto *d = alloc_instr<pyr_deref_instr>(shader, pyr_instr_type_deref);
  if (!d)
    return nullptr;
  d->deref_type = deref_type;
  // The parent source shares a union with the variable pointer, so it exists only for the other
  // deref types.
  if (deref_type != pyr_deref_type_var)
    src_init(&d->parent);
  if (deref_type == pyr_deref_type_array || deref_type == pyr_deref_type_ptr_as_array)
    src_init(&d->arr.index);
  return d;
}

pyr_jump_instr *pyr_jump_instr_create(pyr_shader *shader, pyr_jump_type type)
{
  auto *j = alloc_instr<pyr_jump_instr>(shader, pyr_instr_type_jump);
  if (!j)
    return nullptr;
  j->type = type;
  src_init(&j->condition);
  return j;
}

static void def_init_detached(pyr_def *def, unsigned num_components, unsigned bit_size)
{
  // An empty use list is a head pointing to itself; with null links pyr_def_is_unused would answer
  // false and registering a use would crash.
  def->uses.next = def->uses.prev = &def->uses;
  def->num_components = uint8_t(num_components);
  def->bit_size = uint8_t(bit_size);
  def->divergent = true;
  def->loop_invariant = false;
  // This index makes pyr_instr_link_at assign a number on insertion.
  def->index = 0xffffffffu;
}

pyr_load_const_instr *pyr_load_const_instr_create(pyr_shader *shader, unsigned num_components,
                                                  unsigned bit_size)
{
  auto *lc = alloc_instr<pyr_load_const_instr>(shader, pyr_instr_type_load_const, num_components * sizeof(pyr_const_value));
  if (!lc)
    return nullptr;
  def_init_detached(&lc->def, num_components, bit_size);
  return lc;
}

pyr_intrinsic_instr *pyr_intrinsic_instr_create(pyr_shader *shader, pyr_intrinsic_op op)
{
  unsigned n = pyr_intrinsic_infos[op].num_srcs;
  auto *intr = alloc_instr<pyr_intrinsic_instr>(shader, pyr_instr_type_intrinsic, n * sizeof(pyr_src));
  if (!intr)
    return nullptr;
  intr->intrinsic = op;
  for (unsigned i = 0; i < n; i++)
    src_init(&intr->src[i]);
  return intr;
}

pyr_call_instr *pyr_call_instr_create(pyr_shader *shader, pyr_function *callee)
{
  unsigned n = callee->num_params;
  auto *call = alloc_instr<pyr_call_instr>(shader, pyr_instr_type_call, n * sizeof(pyr_src));
  if (!call)
    return nullptr;
  call->callee = callee;
  call->num_params = n;
  // A null indirect callee makes pyr_visit_srcs skip this source, which is what a direct call
  // needs.
  src_init(&call->indirect_callee);
  for (unsigned i = 0; i < n; i++)
    src_init(&call->params[i]);
  return call;
}

// Some kinds have a fixed parameter count; the others, 3 included, take it from the callee, or 0
// without one.
static unsigned cmat_call_num_params(uint32_t kind, const pyr_function *callee)
{
  switch (kind) {
  case 0: return 2;
  case 1: return 3;
  case 2:
  case 4: return 5;
  case 5: return 4;
  default: return callee ? callee->num_params : 0;
  }
}

pyr_cmat_call_instr *pyr_cmat_call_instr_create(pyr_shader *shader, uint32_t kind,
                                                pyr_function *callee)
{
  unsigned n = cmat_call_num_params(kind, callee);
  auto *call = alloc_instr<pyr_cmat_call_instr>(shader, pyr_instr_type_cmat_call, n * sizeof(pyr_src));
  if (!call)
    return nullptr;
  call->kind = kind;
  call->callee = callee;
  call->num_params = n;
  for (unsigned i = 0; i < n; i++)
    src_init(&call->params[i]);
  return call;
}

static const int8_t default_tg4_offsets[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};

pyr_tex_instr *pyr_tex_instr_create(pyr_shader *shader, unsigned num_srcs)
{
  auto *tex = alloc_instr<pyr_tex_instr>(shader, pyr_instr_type_tex);
  if (!tex)
    return nullptr;
  tex->num_srcs = num_srcs;
  // Unlike other instructions, the sources sit in an array of their own, which lets
  // pyr_tex_instr_add_src replace it without moving the instruction.
  tex->src = num_srcs ? (pyr_tex_src *)gc_zalloc_size(shader->gctx, num_srcs * sizeof(pyr_tex_src), 8)
                      : nullptr;
  for (unsigned i = 0; i < num_srcs; i++) {
    src_init(&tex->src[i].src);
    tex->src[i].src_type = pyr_tex_src_coord;
  }
  memcpy(tex->tg4_offsets, default_tg4_offsets, sizeof(default_tg4_offsets));
  return tex;
}

// Compares against the defaults set at creation, so offsets written explicitly but equal to the
// defaults count as not explicit.
bool pyr_tex_instr_has_explicit_tg4_offsets(const pyr_tex_instr *tex)
{
  return tex->op == pyr_texop_tg4 &&
         memcmp(tex->tg4_offsets, default_tg4_offsets, sizeof(default_tg4_offsets)) != 0;
}

pyr_phi_instr *pyr_phi_instr_create(pyr_shader *shader)
{
  auto *phi = alloc_instr<pyr_phi_instr>(shader, pyr_instr_type_phi);
  if (!phi)
    return nullptr;
  pyr_list_init(&phi->srcs);
  return phi;
}

// Appends a source without registering it in the value's use list. Inserting the phi does that for
// the sources it has by then; for a phi already in place the caller must register the new one.
pyr_phi_src *pyr_phi_instr_add_src(pyr_phi_instr *phi, pyr_block *pred, pyr_def *def)
{
  // The context is looked up from the start of the allocation, which is the debug record when
  // there is one.
  gc_ctx *ctx = gc_get_context(phi->instr.has_debug_info ? (void *)pyr_instr_get_debug_info(&phi->instr)
                                                         : (void *)phi);
  auto *src = (pyr_phi_src *)gc_zalloc_size(ctx, sizeof(pyr_phi_src), 8);
  src->pred = pred;
  src->src = pyr_src_for_ssa(def);
  pyr_src_set_parent_instr(&src->src, &phi->instr);
  pyr_list_push_tail(&phi->srcs, &src->node);
  return src;
}

pyr_phi_src *pyr_phi_get_src_from_block(pyr_phi_instr *phi, pyr_block *pred)
{
  pyr_foreach_phi_src(src, phi) {
    if (src->pred == pred)
      return src;
  }
  return nullptr;
}

pyr_undef_instr *pyr_undef_instr_create(pyr_shader *shader, unsigned num_components,
                                        unsigned bit_size)
{
  auto *u = alloc_instr<pyr_undef_instr>(shader, pyr_instr_type_undef);
  if (!u)
    return nullptr;
  def_init_detached(&u->def, num_components, bit_size);
  return u;
}

void pyr_def_init(pyr_instr *instr, pyr_def *def, unsigned num_components, unsigned bit_size)
{
  def_init_detached(def, num_components, bit_size);
  // The block pointer is kept after removal, so a removed instruction is numbered at once too. A
  // new value makes the live-value sets stale, hence the cleared bit.
  if (instr->block) {
    pyr_function_impl *impl = instr->block->impl;
    def->index = impl->ssa_alloc++;
    impl->valid_metadata &= ~pyr_metadata_live_defs;
  }
}

void pyr_def_init_for_type(pyr_instr *instr, pyr_def *def, const glsl_type *type)
{
  // A matrix counts as all its components: 3 columns of 4 elements give 12.
  pyr_def_init(instr, def, glsl_get_vector_elements(type) * glsl_get_matrix_columns(type),
               glsl_get_bit_size(type));
}

static void src_move(pyr_src *dst, pyr_src *src)
{
  // Re-register at the tail of the value's list, as a moved source does.
  bool registered = pyr_src_is_registered(src);
  // Must come before the copy, while the neighbours in the list still point to the old address,
  // and after the registration test, since it clears the links.
  pyr_src_unregister(src);
  *dst = *src;
  dst->use_link.next = dst->use_link.prev = nullptr;
  if (registered && dst->def)
    pyr_src_register(dst);
}

// Grows the array by one and registers the new source at once, so it is meant for an instruction
// already inserted; insertion would register the source a second time. The value must not be null.
void pyr_tex_instr_add_src(pyr_tex_instr *tex, pyr_tex_src_type src_type, pyr_def *def)
{
  gc_ctx *ctx = gc_get_context(tex->instr.has_debug_info ? (void *)pyr_instr_get_debug_info(&tex->instr)
                                                         : (void *)tex);
  auto *srcs = (pyr_tex_src *)gc_zalloc_size(ctx, (tex->num_srcs + 1) * sizeof(pyr_tex_src), 8);
  for (unsigned i = 0; i < tex->num_srcs; i++) {
    srcs[i].src_type = tex->src[i].src_type;
    // Each source leaves the old array before that is freed, otherwise use lists would keep links
    // into released memory.
    src_move(&srcs[i].src, &tex->src[i].src);
  }
  if (tex->src)
    gc_free(tex->src);
  tex->src = srcs;
  pyr_tex_src *s = &tex->src[tex->num_srcs++];
  s->src_type = src_type;
  s->src = pyr_src_for_ssa(def);
  pyr_src_set_parent_instr(&s->src, &tex->instr);
  pyr_src_register(&s->src);
}

// Closes the gap so that the order of the remaining sources is kept: removing index 1 of 4 moves 2
// to 1 and 3 to 2. The array keeps its size, and the index must be below num_srcs.
void pyr_tex_instr_remove_src(pyr_tex_instr *tex, unsigned index)
{
  pyr_instr_clear_src(&tex->instr, &tex->src[index].src);
  for (unsigned i = index + 1; i < tex->num_srcs; i++) {
    tex->src[i - 1].src_type = tex->src[i].src_type;
    // The destination was cleared or moved out of just before, so overwriting it loses no
    // registered link.
    src_move(&tex->src[i - 1].src, &tex->src[i].src);
  }
  tex->num_srcs--;
}

// Takes the source off its value's use list before wiping it; wiping first would leave the
// neighbours linked to an empty entry. The parent is reset as well.
void pyr_instr_clear_src(pyr_instr *instr, pyr_src *src)
{
  if (src->def)
    pyr_src_unregister(src);
  *src = pyr_src{};
}
