// Instruction queries that depend on the opcode and intrinsic tables.
#include <mutex>

#include "compiler/pyr/pyr.h"

// ---------------------------------------------------------------------------
// System values

static pyr_intrinsic_op find_intrinsic(const char *name)
{
  // A linear string search over the whole table, so it suits one-time table building and rare
  // rewrites, not a query made per instruction.
  for (unsigned i = 0; i < pyr_num_intrinsics; i++)
    if (!strcmp(pyr_intrinsic_infos[i].name, name))
      return pyr_intrinsic_op(i);
  // One past the last op means "none"; callers compare with pyr_num_intrinsics and must not index
  // the info table with it.
  return pyr_intrinsic_op(pyr_num_intrinsics);
}

// Values listed here keep the "none" entry in by_sysval, and the name lookup isn't tried for them.
static bool sysval_has_no_intrinsic(unsigned sv)
{
  switch (sv) {
  case SYSTEM_VALUE_INSTANCE_INDEX:
  case SYSTEM_VALUE_DEVICE_INDEX:
  case SYSTEM_VALUE_VERTEX_CNT:
  case SYSTEM_VALUE_MESH_VIEW_INDICES:
  case SYSTEM_VALUE_GS_HEADER_QSC:
  case SYSTEM_VALUE_TCS_HEADER_QSC:
  case SYSTEM_VALUE_REL_PATCH_ID_QSC:
    return true;
  default:
    return sv >= SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL && sv <= 68;
  }
}

// The tables are derived from the names once: SYSTEM_VALUE_<X> loads
// through load_<x>. The reverse one answers for every intrinsic in one step
// (the information gathering asks of each intrinsic instruction).
struct sysval_tables {
  // Holds pyr_num_intrinsics where a system value has no load.
  pyr_intrinsic_op by_sysval[SYSTEM_VALUE_MAX];
  uint16_t by_intrinsic[pyr_num_intrinsics]; // the first system value loaded through it
};

// call_once makes concurrent first callers wait until both tables are filled. After that they are
// only read, so no lock is needed to use the returned reference.
static const sysval_tables &sysval_tables_get()
{
  static sysval_tables t;
  static std::once_flag once;
  std::call_once(once, [] {
    pyr_intrinsic_op *table = t.by_sysval;
    for (unsigned sv = 0; sv < SYSTEM_VALUE_MAX; sv++) {
      // Preset to "none" so that each early continue below leaves a valid entry behind.
      table[sv] = pyr_intrinsic_op(pyr_num_intrinsics);
      if (sysval_has_no_intrinsic(sv))
        continue;
      // The derived name would be load_vertices_in, but the load is called load_patch_vertices_in.
      // The global group size below needs the same kind of exception.
      if (sv == SYSTEM_VALUE_VERTICES_IN) {
        table[sv] = pyr_intrinsic_load_patch_vertices_in;
        continue;
      }
      if (sv == SYSTEM_VALUE_GLOBAL_GROUP_SIZE) {
        table[sv] = pyr_intrinsic_load_global_size;
        continue;
      }
      // Rows that print without a name still have their loads.
      switch (sv) {
      // The continue belongs to the enclosing for loop, not the switch, so these rows skip the
      // name lookup that would otherwise overwrite them.
      case 31: table[sv] = pyr_intrinsic_load_sample_pos_or_center; continue;
      case 49: table[sv] = pyr_intrinsic_load_workgroup_index; continue;
      case 57: table[sv] = pyr_intrinsic_load_amplification_id_xq; continue;
      case 82: table[sv] = pyr_intrinsic_load_ray_instance_custom_index; continue;
      default: break;
      }
      const char *name = gl_system_value_name(sv);
      // 13 is the length of the prefix "SYSTEM_VALUE_"; a missing or differently formed name
      // leaves the entry at "none".
      if (!name || strncmp(name, "SYSTEM_VALUE_", 13))
        continue;
      char buf[96] = "load_";
      size_t n = 5;
      // SYSTEM_VALUE_TESS_COORD becomes load_tess_coord: writing starts at 5, just after "load_".
      // The bound keeps one byte for the terminator, so an overlong name is cut rather than
      // written past the buffer.
      for (const char *p = name + 13; *p && n + 1 < sizeof(buf); p++)
        buf[n++] = char(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
      buf[n] = 0;
      table[sv] = find_intrinsic(buf);
    }
    for (unsigned i = 0; i < pyr_num_intrinsics; i++)
      t.by_intrinsic[i] = SYSTEM_VALUE_MAX;
    // Runs from the highest value down, so when several system values share a load the lowest one
    // is written last and wins. The decrement inside the test lets an unsigned counter reach 0 and
    // stop.
    for (unsigned sv = SYSTEM_VALUE_MAX; sv-- > 0;)
      if (table[sv] < pyr_num_intrinsics)
        t.by_intrinsic[table[sv]] = uint16_t(sv);
  });
  return t;
}

pyr_intrinsic_op pyr_intrinsic_from_system_value(unsigned sv)
{
  // The bound is checked before the table lookup, so an out-of-range value gives "none" instead of
  // reading past the array.
  if (sv >= SYSTEM_VALUE_MAX)
    return pyr_intrinsic_op(pyr_num_intrinsics);
  return sysval_tables_get().by_sysval[sv];
}

unsigned pyr_system_value_from_intrinsic(pyr_intrinsic_op op)
{
  // Cases the reverse table can't answer by name. The two header values are on the no-intrinsic
  // list, so they have no row at all, and load_tess_coord_xy is a further load of a value whose
  // name leads to load_tess_coord.
  switch (op) {
  case pyr_intrinsic_load_barycentric_model: return SYSTEM_VALUE_BARYCENTRIC_PULL_MODEL;
  case pyr_intrinsic_load_gs_header_qsc: return SYSTEM_VALUE_GS_HEADER_QSC;
  case pyr_intrinsic_load_tcs_header_qsc: return SYSTEM_VALUE_TCS_HEADER_QSC;
  case pyr_intrinsic_load_tess_coord_xy: return SYSTEM_VALUE_TESS_COORD;
  default: break;
  }
  // Catches the "none" op as well, so the result of pyr_intrinsic_from_system_value can be passed
  // in unchecked.
  if (unsigned(op) >= pyr_num_intrinsics)
    return SYSTEM_VALUE_MAX;
  return sysval_tables_get().by_intrinsic[op];
}

// Climbs from the given deref through its parents to the variable at the root. Returns null as
// soon as a link isn't a deref, for example when the chain starts from a computed pointer.
static pyr_variable *queries_deref_chain_variable(pyr_def *def)
{
  for (;;) {
    pyr_instr *instr = pyr_def_instr(def);
    if (instr->type != pyr_instr_type_deref)
      return nullptr;
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    if (d->deref_type == pyr_deref_type_var)
      return d->var;
    def = d->parent.def;
  }
}

unsigned pyr_system_value_from_instr(const pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return SYSTEM_VALUE_MAX;
  const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  unsigned sv = pyr_system_value_from_intrinsic(intr->intrinsic);
  // Only a load_deref without a table entry goes on; there the system value may still be named by
  // the variable being loaded.
  if (sv != SYSTEM_VALUE_MAX || intr->intrinsic != pyr_intrinsic_load_deref)
    return sv;
  pyr_variable *var = queries_deref_chain_variable(intr->src[0].def);
  // For a system-value variable the location field holds the SYSTEM_VALUE number, so it can be
  // returned directly.
  if (var && var->data.mode == pyr_var_system_value)
    return unsigned(var->data.location);
  return SYSTEM_VALUE_MAX;
}

// ---------------------------------------------------------------------------
// Intrinsics

unsigned pyr_intrinsic_src_components(const pyr_intrinsic_instr *intr, unsigned src)
{
  // The table entry has three readings: positive is a fixed count, negative takes the width of the
  // actual source, and zero takes the intrinsic's own num_components. A row of 1 gives 1 whatever
  // the source; a row of -1 with a vec3 source gives 3.
  int n = pyr_intrinsic_infos[intr->intrinsic].src_components[src];
  if (n > 0)
    return unsigned(n);
  if (n < 0)
    return intr->src[src].def->num_components;
  return intr->num_components;
}

unsigned pyr_intrinsic_dest_components(const pyr_intrinsic_instr *intr)
{
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
  if (!info.has_dest)
    return 0;
  // Zero in the table means a variable width, taken from the instruction; it doesn't mean that
  // there is no result, which has_dest has already settled.
  return info.dest_components ? info.dest_components : intr->num_components;
}

// Null when the value isn't produced by a deref, which the callers turn into an invalid type.
static const glsl_type *deref_type_of(pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  return instr->type == pyr_instr_type_deref ? pyr_instr_as_deref(instr)->type : nullptr;
}

// The offset source of the IO intrinsics, -1 for others. The IO lowering
// owns the full list; these are the rows the source types need.
static int io_offset_src_number(const pyr_intrinsic_instr *intr)
{
  // The number depends on what precedes the offset: nothing gives 0, one source such as a buffer,
  // a vertex index or the stored value gives 1, and a stored value plus an index gives 2.
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_per_primitive_input:
  case pyr_intrinsic_load_output:
  case pyr_intrinsic_load_shared:
  case pyr_intrinsic_load_task_payload:
  case pyr_intrinsic_load_uniform:
  case pyr_intrinsic_load_push_constant:
  case pyr_intrinsic_load_kernel_input:
  case pyr_intrinsic_load_global_constant_offset:
    return 0;
  case pyr_intrinsic_load_ubo:
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_load_per_vertex_input:
  case pyr_intrinsic_load_per_vertex_output:
  case pyr_intrinsic_load_per_primitive_output:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_store_output:
  case pyr_intrinsic_store_shared:
  case pyr_intrinsic_store_task_payload:
  case pyr_intrinsic_load_scratch:
    // load_scratch sits in this group but has nothing in front of its offset, so it is singled out
    // here.
    return intr->intrinsic == pyr_intrinsic_load_scratch ? 0 : 1;
  case pyr_intrinsic_store_ssbo:
  case pyr_intrinsic_store_per_vertex_output:
  case pyr_intrinsic_store_per_primitive_output:
    return 2;
  default:
    return -1;
  }
}

pyr_alu_type pyr_intrinsic_instr_src_type(const pyr_intrinsic_instr *intr, unsigned src)
{
  if (intr->intrinsic == pyr_intrinsic_store_output && src == 0)
    return pyr_alu_type(pyr_intrinsic_get(intr, PYR_INTRINSIC_SRC_TYPE));
  // The stored value carries no type of its own, so it is read from the deref being written to. If
  // source 0 isn't a deref, the checks below run and end in the invalid type.
  if (intr->intrinsic == pyr_intrinsic_store_deref && src == 1) {
    if (const glsl_type *t = deref_type_of(intr->src[0].def))
      return pyr_get_pyr_type_for_glsl_base_type(glsl_get_base_type(t));
  }
  // The -1 for other intrinsics can't equal a real source number, so they fall through to the
  // invalid type.
  if (int(src) == io_offset_src_number(intr))
    return pyr_type_int;
  return pyr_type_invalid;
}

pyr_alu_type pyr_intrinsic_instr_dest_type(const pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_deref:
    if (const glsl_type *t = deref_type_of(intr->src[0].def))
      return pyr_get_pyr_type_for_glsl_base_type(glsl_get_base_type(t));
    return pyr_type_invalid;
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_per_primitive_input:
  case pyr_intrinsic_load_uniform:
    return pyr_alu_type(pyr_intrinsic_get(intr, PYR_INTRINSIC_DEST_TYPE));
  default:
    return pyr_type_invalid;
  }
}

void pyr_intrinsic_copy_const_indices(pyr_intrinsic_instr *dst, const pyr_intrinsic_instr *src)
{
  // Equal opcodes share one slot layout, so the raw words can be copied as they are.
  if (dst->intrinsic == src->intrinsic) {
    memcpy(dst->const_index, src->const_index, sizeof(dst->const_index));
    return;
  }
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[src->intrinsic];
  // Different opcodes may keep the same index in different slots, so each is moved by kind. The
  // loop follows the source's list: an index that only dst has keeps its old value.
  for (unsigned i = 0; i < info.num_indices; i++) {
    auto kind = pyr_intrinsic_index_flag(info.indices[i]);
    pyr_intrinsic_set(dst, kind, pyr_intrinsic_get(src, kind));
  }
}

// Both bits are required; testing the mask against zero would accept an intrinsic that has only
// one of them.
static bool flags_eliminate_and_reorder(uint32_t flags)
{
  return (flags & (PYR_INTRINSIC_CAN_ELIMINATE | PYR_INTRINSIC_CAN_REORDER)) ==
         (PYR_INTRINSIC_CAN_ELIMINATE | PYR_INTRINSIC_CAN_REORDER);
}

bool pyr_intrinsic_can_reorder(const pyr_intrinsic_instr *intr)
{
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
  // The result depends on which invocations take part at that point, so no access flag can allow a
  // move. That is why this test comes first.
  if (info.flags & (PYR_INTRINSIC_SUBGROUP | PYR_INTRINSIC_QUAD))
    return false;
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS)) {
    uint32_t access = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS));
    // Volatile is tested before the reorder bit, so an access carrying both stays in place.
    if (access & ACCESS_VOLATILE)
      return false;
    if (access & ACCESS_CAN_REORDER)
      return true;
  }
  // One opcode covers every kind of memory, so the mode of the deref decides instead of the table
  // flags.
  if (intr->intrinsic == pyr_intrinsic_load_deref) {
    pyr_instr *d = pyr_def_instr(intr->src[0].def);
    // A source that isn't a deref gives no modes, and so ends in false on the next test.
    uint32_t modes = d->type == pyr_instr_type_deref ? pyr_instr_as_deref(d)->modes : 0;
    if (!(modes & pyr_var_system_value))
      return (modes & (pyr_var_uniform | pyr_var_shader_in | pyr_var_mem_ubo | pyr_var_mem_constant)) != 0;
    pyr_variable *var = queries_deref_chain_variable(intr->src[0].def);
    if (!var)
      return false;
    // A system-value variable is judged by the load it corresponds to; one without such a load
    // counts as movable.
    pyr_intrinsic_op op = pyr_intrinsic_from_system_value(unsigned(var->data.location));
    if (op == pyr_num_intrinsics)
      return true;
    return flags_eliminate_and_reorder(pyr_intrinsic_infos[op].flags);
  }
  return flags_eliminate_and_reorder(info.flags);
}

// Tells whether the instruction may run on paths where it would not have run before. That is
// stricter than moving it, so for intrinsics pyr_intrinsic_can_reorder must hold first.
bool pyr_instr_can_speculate(const pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_alu:
  case pyr_instr_type_deref:
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
    return true;
  case pyr_instr_type_tex:
    return pyr_instr_as_tex(instr)->can_speculate;
  case pyr_instr_type_intrinsic: {
    const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (!pyr_intrinsic_can_reorder(intr))
      return false;
    // An intrinsic with an access index needs the speculate bit as well: being free to move
    // doesn't make the access valid when a guarding condition is false.
    if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS))
      return (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_SPECULATE) != 0;
    return true;
  }
  default:
    return false;
  }
}

// Returns the address of the source slot inside the instruction, so a caller can rewrite the
// payload in place. The ray-tracing ops carry it behind their other arguments, at source 10.
pyr_src *pyr_get_shader_call_payload_src(pyr_intrinsic_instr *intr)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_trace_ray:
  case pyr_intrinsic_rt_trace_ray:
    return &intr->src[10];
  default:
    return &intr->src[1];
  }
}

unsigned pyr_image_intrinsic_coord_components(const pyr_intrinsic_instr *intr)
{
  auto dim = glsl_sampler_dim(pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM));
  unsigned n = glsl_get_sampler_dim_coordinate_components(dim);
  // The layer adds one component: a 2D array has 2 + 1 = 3. Cubes are left out, so a cube array
  // uses the same count as a plain cube.
  if (pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_ARRAY) && dim != GLSL_SAMPLER_DIM_CUBE)
    n++;
  return n;
}

// Switches an image intrinsic to another way of naming its image: form 0 is plain, 3 is heap, and
// other values are bindless. The steps must keep their order: look up the op, save the indices,
// switch the op, write the indices back, then replace the handle.
void pyr_rewrite_image_intrinsic(pyr_intrinsic_instr *intr, pyr_def *handle, unsigned form)
{
  const char *name = pyr_intrinsic_infos[intr->intrinsic].name;
  const char *family = nullptr;
  // The bare "image_" must come last, because it is also the start of "image_deref_" and
  // "image_heap_". Tried first, it would turn image_deref_load into the family "deref_load"
  // instead of "load".
  for (const char *prefix : {"image_deref_", "bindless_image_", "image_heap_", "image_"}) {
    size_t n = strlen(prefix);
    if (!strncmp(name, prefix, n)) {
      family = name + n;
      break;
    }
  }
  char buf[96];
  snprintf(buf, sizeof(buf), "%s%s", form == 0 ? "image_" : form == 3 ? "image_heap_" : "bindless_image_",
           family ? family : "");
  pyr_intrinsic_op new_op = find_intrinsic(buf);
  // When the target form has no such op, nothing has been changed yet and the instruction stays as
  // it was.
  if (new_op == pyr_num_intrinsics)
    return;

  // These values must be read while the old opcode is in place, since the opcode determines which
  // slot holds which index. If an op has both types, the destination type is the one kept.
  uint64_t type = 0;
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_SRC_TYPE))
    type = pyr_intrinsic_get(intr, PYR_INTRINSIC_SRC_TYPE);
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_DEST_TYPE))
    type = pyr_intrinsic_get(intr, PYR_INTRINSIC_DEST_TYPE);
  uint64_t atomic_op = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ATOMIC_OP)
                           ? pyr_intrinsic_get(intr, PYR_INTRINSIC_ATOMIC_OP) : 0;
  bool explicit_coord = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_EXPLICIT_COORD) &&
                        pyr_intrinsic_get(intr, PYR_INTRINSIC_EXPLICIT_COORD);
  uint32_t format = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_FORMAT));
  uint32_t access = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS));

  // Looked up before the last step, which replaces source 0 and with it the path to the variable.
  pyr_variable *var = queries_deref_chain_variable(intr->src[0].def);
  uint32_t old_slots[PYR_INTRINSIC_MAX_CONST_INDEX];
  memcpy(old_slots, intr->const_index, sizeof(old_slots));
  // The first four words carry over. The rest followed the old opcode's layout and are cleared,
  // then written again by kind once the new opcode is set.
  memset(intr->const_index + 4, 0, sizeof(intr->const_index) - 4 * sizeof(uint32_t));
  intr->intrinsic = new_op;
  (void)old_slots;
  if (var) {
    // A format on the instruction wins and the variable only fills in a missing one, whereas
    // access flags from both are combined.
    if (!format)
      format = var->data.image_format;
    access |= var->data.access;
  }
  pyr_intrinsic_set(intr, PYR_INTRINSIC_FORMAT, format);
  pyr_intrinsic_set(intr, PYR_INTRINSIC_ACCESS, access);
  // The same question as above, now asked of the new opcode: a saved value is dropped if the new
  // form has no such index.
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_SRC_TYPE))
    pyr_intrinsic_set(intr, PYR_INTRINSIC_SRC_TYPE, type);
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_DEST_TYPE))
    pyr_intrinsic_set(intr, PYR_INTRINSIC_DEST_TYPE, type);
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ATOMIC_OP))
    pyr_intrinsic_set(intr, PYR_INTRINSIC_ATOMIC_OP, atomic_op);
  if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_EXPLICIT_COORD))
    pyr_intrinsic_set(intr, PYR_INTRINSIC_EXPLICIT_COORD, explicit_coord);
  pyr_src_rewrite(&intr->src[0], handle);
}

// ---------------------------------------------------------------------------
// Bindings

static bool is_identity_of(const pyr_alu_instr *alu, pyr_def **out)
{
  if (alu->op == pyr_op_mov) {
    for (unsigned c = 0; c < alu->def.num_components; c++)
      if (alu->src[0].swizzle[c] != c)
        return false;
    // A swizzle in order isn't enough: taking xy of a vec4 passes the loop but yields a narrower
    // value, so it isn't the same value.
    if (alu->src[0].src.def->num_components != alu->def.num_components)
      return false;
    *out = alu->src[0].src.def;
    return true;
  }
  // A vec that puts one value back together, such as vec3(a.x, a.y, a.z) with a three-component a,
  // counts as a itself. Component i must come from channel i of the same value, and the widths
  // must match.
  if (pyr_op_is_vec(alu->op)) {
    pyr_def *d = alu->src[0].src.def;
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      if (alu->src[i].src.def != d || alu->src[i].swizzle[0] != i)
        return false;
    if (d->num_components != alu->def.num_components)
      return false;
    *out = d;
    return true;
  }
  return false;
}

// Follows a resource source back to its binding. A deref chain is climbed first. If it doesn't end
// in a variable, or there was none, copies are looked through and the value must then be a
// constant or a known descriptor intrinsic. Failures return an empty binding, whose success is
// false.
pyr_binding pyr_chase_binding(pyr_src src)
{
  pyr_binding res = {};
  pyr_def *def = src.def;
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->type == pyr_instr_type_deref) {
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    const glsl_type *t = glsl_without_array(d->type);
    // Array indices are gathered only for samplers, images and textures; for other types they are
    // steps inside the buffer, not a choice of descriptor.
    bool collect = glsl_type_is_sampler(t) || glsl_type_is_image(t) || glsl_type_is_texture(t);
    pyr_src idx[8];
    unsigned num = 0;
    for (;;) {
      if (d->deref_type == pyr_deref_type_var) {
        pyr_variable *var = d->var;
        res.success = true;
        res.var = var;
        res.desc_set = var->data.descriptor_set;
        res.binding = var->data.binding;
        res.resource_type = var->data.resource_type;
        res.num_indices = num;
        // The climb meets the last index first, so the order is turned around: for t[i][j], idx
        // holds j, i and the result holds i, j.
        for (unsigned i = 0; i < num; i++)
          res.indices[i] = idx[num - 1 - i];
        return res;
      }
      if (collect && d->deref_type == pyr_deref_type_array) {
        // More than four array levels can't be reported, so the whole chase fails instead of
        // returning part of the indices.
        if (num == 4)
          return pyr_binding{};
        idx[num++] = d->arr.index;
      }
      pyr_instr *p = pyr_def_instr(d->parent.def);
      // The chain starts from a pointer that isn't a deref, so the search goes on from that
      // pointer in the loop below.
      if (p->type != pyr_instr_type_deref) {
        def = d->parent.def;
        break;
      }
      d = pyr_instr_as_deref(p);
    }
  }

  // Peels off any mix of first-invocation reads and identity copies until something else produces
  // the value.
  for (;;) {
    instr = pyr_def_instr(def);
    if (instr->type == pyr_instr_type_intrinsic &&
        pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_read_first_invocation) {
      // Remembered because the binding found below the read isn't the whole story: the original
      // source held one invocation's value of it.
      res.read_first_invocation = true;
      def = pyr_instr_as_intrinsic(instr)->src[0].def;
      continue;
    }
    pyr_def *inner;
    if (instr->type == pyr_instr_type_alu && is_identity_of(pyr_instr_as_alu(instr), &inner)) {
      def = inner;
      continue;
    }
    break;
  }

  if (instr->type == pyr_instr_type_load_const) {
    res.success = true;
    // A plain constant gives just a binding number; the descriptor set keeps its zero from the
    // initialisation.
    res.binding = uint32_t(pyr_const_value_as_uint(pyr_instr_as_load_const(instr)->value[0], def->bit_size));
    return res;
  }
  if (instr->type != pyr_instr_type_intrinsic)
    return pyr_binding{};
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  if (intr->intrinsic == pyr_intrinsic_load_vulkan_descriptor) {
    pyr_instr *p = pyr_def_instr(intr->src[0].def);
    if (p->type != pyr_instr_type_intrinsic)
      return pyr_binding{};
    // From here intr is the resource index under the descriptor load, so both spellings share the
    // branch that follows.
    intr = pyr_instr_as_intrinsic(p);
    if (intr->intrinsic != pyr_intrinsic_vulkan_resource_index)
      return pyr_binding{};
  }
  if (intr->intrinsic == pyr_intrinsic_vulkan_resource_index) {
    res.success = true;
    res.desc_set = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_DESC_SET));
    res.binding = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BINDING));
    res.resource_type = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_RESOURCE_TYPE));
    res.num_indices = 1;
    res.indices[0] = intr->src[0];
    return res;
  }
  // Gives two indices and no resource type, which therefore stays zero.
  if (intr->intrinsic == pyr_intrinsic_resource_intel) {
    res.success = true;
    res.desc_set = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_DESC_SET));
    res.binding = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BINDING));
    res.num_indices = 2;
    res.indices[0] = intr->src[0];
    res.indices[1] = intr->src[1];
    return res;
  }
  return pyr_binding{};
}

pyr_variable *pyr_get_binding_variable(pyr_shader *shader, pyr_binding binding)
{
  if (!binding.success)
    return nullptr;
  // A binding found through derefs already knows its variable; the search is for those that only
  // have numbers.
  if (binding.var)
    return binding.var;
  pyr_variable *found = nullptr;
  pyr_foreach_shader_variable(var, shader) {
    if (!(var->data.mode & (pyr_var_mem_ubo | pyr_var_mem_ssbo)))
      continue;
    if (var->data.descriptor_set == binding.desc_set && var->data.binding == binding.binding) {
      // Two buffer variables on the same set and binding can't be told apart, so the answer is
      // null rather than the first match.
      if (found)
        return nullptr;
      found = var;
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// Textures

bool pyr_tex_instr_need_sampler(const pyr_tex_instr *tex)
{
  // Ops outside this list count as using a sampler, so a new op that reads texels or properties
  // directly has to be added here.
  switch (tex->op) {
  case pyr_texop_txf:
  case pyr_texop_txf_ms:
  case pyr_texop_txs:
  case pyr_texop_query_levels:
  case pyr_texop_texture_samples:
  case pyr_texop_samples_identical:
  case pyr_texop_fragment_fetch_amd:
  case pyr_texop_fragment_mask_fetch_amd:
  case pyr_texop_descriptor_amd:
  case pyr_texop_image_min_lod_agx:
  case pyr_texop_resinfo_intel:
  case pyr_texop_sparse_residency_txf_intel:
    return false;
  default:
    return true;
  }
}

bool pyr_tex_instr_is_query(const pyr_tex_instr *tex)
{
  // Being a query is independent of needing a sampler: lod is listed here, yet it needs a sampler
  // and takes implicit derivatives.
  switch (tex->op) {
  case pyr_texop_txs:
  case pyr_texop_lod:
  case pyr_texop_query_levels:
  case pyr_texop_texture_samples:
  case pyr_texop_tex_prefetch:
  case pyr_texop_lod_bias:
  case pyr_texop_descriptor_amd:
  case pyr_texop_sampler_descriptor_amd:
  case pyr_texop_image_min_lod_agx:
  case pyr_texop_has_custom_border_color_agx:
  case pyr_texop_custom_border_color_agx:
  case pyr_texop_hdr_dim_nv:
  case pyr_texop_tex_type_nv:
  case pyr_texop_sample_pos_nv:
  case pyr_texop_resinfo_intel:
  case pyr_texop_sparse_residency_intel:
  case pyr_texop_sparse_residency_txf_intel:
    return true;
  default:
    return false;
  }
}

bool pyr_tex_instr_has_implicit_derivative(const pyr_tex_instr *tex)
{
  switch (tex->op) {
  case pyr_texop_tex:
  case pyr_texop_txb:
  case pyr_texop_lod:
    return true;
  case pyr_texop_tg4:
    // Gathers take an implicit level of detail only when the instruction says so.
    return tex->is_gather_implicit_lod;
  default:
    return false;
  }
}

unsigned pyr_tex_instr_result_size(const pyr_tex_instr *tex)
{
  switch (tex->op) {
  case pyr_texop_txs: {
    unsigned n;
    // Cubes fall under the default and report 2, as their faces are flat images. An array adds its
    // layer count, so a 2D array or a cube array gives 3.
    switch (tex->sampler_dim) {
    case GLSL_SAMPLER_DIM_1D:
    case GLSL_SAMPLER_DIM_BUF: n = 1; break;
    case GLSL_SAMPLER_DIM_3D: n = 3; break;
    default: n = 2; break;
    }
    return n + (tex->is_array ? 1 : 0);
  }
  case pyr_texop_lod:
  case pyr_texop_gradient_tlo:
    return 2;
  case pyr_texop_query_levels:
  case pyr_texop_texture_samples:
  case pyr_texop_samples_identical:
  case pyr_texop_lod_bias:
  case pyr_texop_fragment_mask_fetch_amd:
  case pyr_texop_image_min_lod_agx:
  case pyr_texop_has_custom_border_color_agx:
  case pyr_texop_sparse_residency_intel:
  case pyr_texop_sparse_residency_txf_intel:
    return 1;
  case pyr_texop_descriptor_amd:
    return tex->sampler_dim == GLSL_SAMPLER_DIM_BUF ? 4 : 8;
  case pyr_texop_sampler_descriptor_amd:
  case pyr_texop_custom_border_color_agx:
  case pyr_texop_hdr_dim_nv:
  case pyr_texop_tex_type_nv:
  case pyr_texop_sample_pos_nv:
  case pyr_texop_sample_weighted_qcom:
  case pyr_texop_box_filter_qcom:
  case pyr_texop_block_match_sad_qcom:
  case pyr_texop_block_match_ssd_qcom:
  case pyr_texop_resinfo_intel:
    return 4;
  default:
    // A new-style shadow lookup returns the bare comparison result; the older style still fills
    // four components.
    return tex->is_shadow && tex->is_new_style_shadow ? 1 : 4;
  }
}

pyr_alu_type pyr_tex_instr_src_type(const pyr_tex_instr *tex, unsigned src)
{
  switch (tex->src[src].src_type) {
  case pyr_tex_src_coord:
  case pyr_tex_src_ref_coord:
    // Texel fetches address by whole texel, while sampling ops use float coordinates.
    switch (tex->op) {
    case pyr_texop_txf:
    case pyr_texop_txf_ms:
    case pyr_texop_txf_ms_fb:
    case pyr_texop_txf_ms_mcs_intel:
    case pyr_texop_samples_identical:
    case pyr_texop_fragment_fetch_amd:
    case pyr_texop_fragment_mask_fetch_amd:
    case pyr_texop_block_match_sad_qcom:
    case pyr_texop_block_match_ssd_qcom:
      return pyr_type_int;
    default:
      return pyr_type_float;
    }
  case pyr_tex_src_lod:
    // Not the same list as for coordinates: txs takes an integer level although it would get a
    // float coordinate, so the two switches can't be merged.
    switch (tex->op) {
    case pyr_texop_txf:
    case pyr_texop_txf_ms:
    case pyr_texop_txs:
    case pyr_texop_fragment_fetch_amd:
    case pyr_texop_fragment_mask_fetch_amd:
      return pyr_type_int;
    default:
      return pyr_type_float;
    }
  case pyr_tex_src_projector:
  case pyr_tex_src_comparator:
  case pyr_tex_src_bias:
  case pyr_tex_src_min_lod:
  case pyr_tex_src_max_lod_xq:
  case pyr_tex_src_ddx:
  case pyr_tex_src_ddy:
  case pyr_tex_src_backend1:
  case pyr_tex_src_backend2:
  case pyr_tex_src_box_size:
    return pyr_type_float;
  case pyr_tex_src_offset:
  case pyr_tex_src_ms_index:
  case pyr_tex_src_plane:
    return pyr_type_int;
  default:
    return pyr_type_uint;
  }
}

unsigned pyr_tex_instr_src_size(const pyr_tex_instr *tex, unsigned src)
{
  switch (tex->src[src].src_type) {
  case pyr_tex_src_coord:
    return tex->coord_components;
  case pyr_tex_src_offset:
    // The layer of an array can't be offset. A 2D array has three coordinate components but a
    // two-component offset.
    return tex->coord_components - (tex->is_array ? 1 : 0);
  case pyr_tex_src_ms_mcs_intel:
    return 4;
  case pyr_tex_src_ddx:
  case pyr_tex_src_ddy:
    // Derivatives leave out the layer too, except for lowered cube arrays, where the full
    // coordinate count is kept.
    return tex->is_array && !tex->array_is_lowered_cube ? tex->coord_components - 1
                                                        : tex->coord_components;
  case pyr_tex_src_texture_handle:
  case pyr_tex_src_sampler_handle:
  case pyr_tex_src_ref_coord:
  case pyr_tex_src_block_size:
    // Zero isn't a usable width, so callers must test for it before sizing anything by the result.
    return 0;
  case pyr_tex_src_backend1:
  case pyr_tex_src_backend2:
    return tex->src[src].src.def->num_components;
  case pyr_tex_src_box_size:
    return 2;
  default:
    return 1;
  }
}

int pyr_tex_instr_src_index(const pyr_tex_instr *tex, pyr_tex_src_type type)
{
  // The first match is returned, so a second source of the same type wouldn't be found; -1 means
  // there is none.
  for (unsigned i = 0; i < tex->num_srcs; i++)
    if (tex->src[i].src_type == type)
      return int(i);
  return -1;
}

// ---------------------------------------------------------------------------
// Outputs and varyings

uint32_t pyr_instr_xfb_write_mask(const pyr_intrinsic_instr *intr)
{
  if (!pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_XFB))
    return 0;
  uint64_t xfb = pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_XFB);
  // The write mask counts from the store's first component. Shifting makes it count from the start
  // of the slot: mask 0x3 at component 2 becomes 0xc.
  uint32_t w = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK))
               << pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT);
  uint32_t mask = 0;
  for (unsigned b = 0; b < 4; b++) {
    if (!(w & (1u << b)))
      continue;
    // Each component has 16 bits of xfb, whose low four give the length n of a run starting there.
    // With w = 0xc, b = 2 and n = 2 the run is 0xf & ~0x3 = 0xc, so both written components are
    // captured. With n = 0 the run is empty.
    unsigned n = unsigned(xfb >> (16 * b)) & 0xf;
    mask |= w & (pyr_component_mask(b + n) & ~pyr_component_mask(b));
  }
  return mask;
}

unsigned pyr_slot_num_components(unsigned slot, zuna_shader_stage stage)
{
  // Zero marks a generic slot, whose width isn't fixed by its number.
  if (slot >= VARYING_SLOT_VAR0)
    return 0;
  switch (slot) {
  case VARYING_SLOT_FOGC:
  case VARYING_SLOT_PSIZ:
  case VARYING_SLOT_EDGE:
  case VARYING_SLOT_PRIMITIVE_ID:
  case VARYING_SLOT_LAYER:
  case VARYING_SLOT_VIEWPORT:
  case VARYING_SLOT_FACE:
  case VARYING_SLOT_VIEW_INDEX:
  case VARYING_SLOT_VIEWPORT_MASK:
    return 1;
  case VARYING_SLOT_PNTC:
    return 2;
  case VARYING_SLOT_TESS_LEVEL_OUTER:
    // Widths of some slots depend on the stage, so a result can't be reused for the same slot in
    // another stage.
    return stage == ZUNA_SHADER_MESH ? 1 : 4;
  case VARYING_SLOT_TESS_LEVEL_INNER:
    return stage == ZUNA_SHADER_MESH ? 0 : 2;
  case VARYING_SLOT_BOUNDING_BOX0:
    switch (stage) {
    case ZUNA_SHADER_VERTEX:
    case ZUNA_SHADER_TESS_EVAL:
    case ZUNA_SHADER_GEOMETRY:
    case ZUNA_SHADER_TASK:
      return 1;
    case ZUNA_SHADER_FRAGMENT:
      return 2;
    default:
      return 4;
    }
  case VARYING_SLOT_BOUNDING_BOX1:
    return stage == ZUNA_SHADER_GEOMETRY || stage == ZUNA_SHADER_MESH ? 1 : 4;
  default:
    return 4;
  }
}

static bool slot_in_fixed_function_set(unsigned slot)
{
  switch (slot) {
  case VARYING_SLOT_POS:
  case VARYING_SLOT_PSIZ:
  case VARYING_SLOT_EDGE:
  case VARYING_SLOT_CLIP_VERTEX:
  case VARYING_SLOT_CLIP_DIST0:
  case VARYING_SLOT_CLIP_DIST1:
  case VARYING_SLOT_CULL_DIST0:
  case VARYING_SLOT_CULL_DIST1:
  case VARYING_SLOT_LAYER:
  case VARYING_SLOT_VIEWPORT:
  case VARYING_SLOT_FACE:
  case VARYING_SLOT_TESS_LEVEL_OUTER:
  case VARYING_SLOT_TESS_LEVEL_INNER:
  case VARYING_SLOT_VIEW_INDEX:
  case VARYING_SLOT_VIEWPORT_MASK:
    return true;
  default:
    return false;
  }
}

static bool slot_for_tess_eval(unsigned slot)
{
  return slot == VARYING_SLOT_TESS_LEVEL_OUTER || slot == VARYING_SLOT_TESS_LEVEL_INNER ||
         slot == VARYING_SLOT_BOUNDING_BOX0 || slot == VARYING_SLOT_BOUNDING_BOX1;
}

// Tells whether the stage after this one consumes the slot as something other than an ordinary
// varying. A next_stage of -1 means unknown and accepts whatever either fixed-function or
// tessellation consumers would use.
bool pyr_slot_is_sysval_output(unsigned slot, int next_stage)
{
  switch (next_stage) {
  case ZUNA_SHADER_FRAGMENT:
    return slot_in_fixed_function_set(slot);
  case ZUNA_SHADER_MESH:
    return slot == VARYING_SLOT_BOUNDING_BOX0;
  case ZUNA_SHADER_TESS_EVAL:
    return slot_for_tess_eval(slot);
  case -1:
    return slot_in_fixed_function_set(slot) || slot_for_tess_eval(slot);
  default:
    return false;
  }
}

bool pyr_slot_is_varying(unsigned slot, int next_stage)
{
  // Checked first, so generic slots count as varyings for any next stage. A slot can be both a
  // varying and a system-value output, as the clip distances are before a fragment shader.
  if (slot >= VARYING_SLOT_VAR0)
    return true;
  switch (slot) {
  case VARYING_SLOT_COL0:
  case VARYING_SLOT_COL1:
  case VARYING_SLOT_FOGC:
  case VARYING_SLOT_BFC0:
  case VARYING_SLOT_BFC1:
  case VARYING_SLOT_CLIP_DIST0:
  case VARYING_SLOT_CLIP_DIST1:
  case VARYING_SLOT_CULL_DIST0:
  case VARYING_SLOT_CULL_DIST1:
  case VARYING_SLOT_PRIMITIVE_ID:
  case VARYING_SLOT_LAYER:
  case VARYING_SLOT_VIEWPORT:
  case VARYING_SLOT_PNTC:
  case VARYING_SLOT_TESS_LEVEL_OUTER:
    return true;
  case VARYING_SLOT_POS:
  case VARYING_SLOT_CLIP_VERTEX:
  case VARYING_SLOT_TESS_LEVEL_INNER:
    // These can be read as inputs by the stages before the fragment shader, but not by the
    // fragment shader itself. An unknown next stage keeps them.
    return next_stage == -1 || next_stage < ZUNA_SHADER_FRAGMENT;
  case VARYING_SLOT_VIEW_INDEX:
    return next_stage == -1 || next_stage == ZUNA_SHADER_FRAGMENT;
  default:
    return slot >= VARYING_SLOT_TEX0 && slot <= VARYING_SLOT_TEX0 + 7;
  }
}

bool pyr_remove_varying(pyr_intrinsic_instr *store, int next_stage)
{
  uint64_t sem = pyr_intrinsic_get(store, PYR_INTRINSIC_IO_SEMANTICS);
  unsigned location = unsigned(sem & 0x7f);
  // The store has another use if the next stage consumes the slot as a system value, unless bit 29
  // rules that out, or if any component goes to transform feedback.
  if ((!(sem & (1u << 29)) && pyr_slot_is_sysval_output(location, next_stage)) ||
      pyr_instr_xfb_write_mask(store)) {
    // The store stays and only gains bit 28. False tells the caller that the instruction is still
    // there.
    pyr_intrinsic_set(store, PYR_INTRINSIC_IO_SEMANTICS, sem | (1u << 28));
    return false;
  }
  pyr_instr_remove_v(&store->instr);
  return true;
}

// ---------------------------------------------------------------------------
// Shaders, functions, blocks and loops

bool pyr_shader_supports_implicit_lod(const pyr_shader *shader)
{
  switch (shader->info.stage) {
  case ZUNA_SHADER_FRAGMENT:
    return true;
  case ZUNA_SHADER_COMPUTE:
  case ZUNA_SHADER_TASK:
  case ZUNA_SHADER_MESH:
  case ZUNA_SHADER_KERNEL:
    // Outside fragment shaders there are no quads by default, so derivatives exist only when a
    // derivative group is declared.
    return shader->info.derivative_group != 0;
  default:
    return false;
  }
}

void pyr_remove_non_cmat_call_entrypoints(pyr_shader *shader)
{
  // The safe form of the loop is needed because the current node is unlinked while walking.
  pyr_list_foreach_safe(pyr_function, f, &shader->functions) {
    if (!f->is_entrypoint && !f->is_cmat_call)
      pyr_node_remove(&f->node);
  }
}

void pyr_remove_non_exported(pyr_shader *shader)
{
  pyr_list_foreach_safe(pyr_function, f, &shader->functions) {
    if (!f->is_exported)
      pyr_node_remove(&f->node);
  }
}

bool pyr_block_contains_work(pyr_block *block)
{
  // An if or loop straight after the block counts as work, even when the block itself is empty.
  if (pyr_cf_node *next = pyr_cf_node_next(&block->cf_node))
    if (next->type == pyr_cf_node_if || next->type == pyr_cf_node_loop)
      return true;
  pyr_foreach_instr(instr, block) {
    // Phis, moves and vecs only pass values along. Anything else counts, including constants and
    // jumps.
    if (instr->type == pyr_instr_type_phi)
      continue;
    if (instr->type == pyr_instr_type_alu) {
      pyr_op op = pyr_instr_as_alu(instr)->op;
      if (op == pyr_op_mov || pyr_op_is_vec(op))
        continue;
    }
    return true;
  }
  return false;
}

bool pyr_loop_has_back_edge(pyr_loop *loop)
{
  pyr_block *header = pyr_loop_first_block(loop);
  pyr_block *entry = pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node));
  // The block before the loop may end in a jump and never reach the header, so its edge is tested
  // rather than assumed.
  unsigned entry_edges = (entry->successors[0] == header || entry->successors[1] == header) ? 1 : 0;
  // Predecessors beyond the entry edge come from inside the loop. With an entry edge and one
  // continue the count is 2 against 1, so there is a back edge; a loop that leaves on every path
  // gives 1 against 1.
  return pyr_block_num_preds(header) != entry_edges;
}
