// Two passes that bring variables and copies to the shapes the other variable
// passes work on: IO blocks with per-member data become one variable per
// member, and copies of aggregates become copies of their leaves.
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

// The member's type wrapped in the array levels of the block's type.
const glsl_type *member_type(const glsl_type *type, unsigned index)
{
  // Recurses through the array levels and rebuilds them around the member: member vec4[2] of a
  // block in an array of 3 gives an array of 3 whose elements are vec4[2]. The existing array
  // indices then fit the new variable unchanged.
  if (glsl_type_is_array(type))
    return glsl_array_type(member_type(glsl_get_array_element(type), index), glsl_get_length(type), 0);
  return glsl_get_struct_field(type, index);
}

unsigned array_levels(const glsl_type *type)
{
  unsigned n = 0;
  for (; glsl_type_is_array(type); type = glsl_get_array_element(type))
    n++;
  return n;
}

// Recurses up to the variable, puts the member's variable in its place, and replays the array
// steps on the way back. The caller passes the parent of the struct deref, so the struct step
// itself drops out: block[i].m becomes m_var[i].
pyr_deref_instr *build_member_deref(pyr_builder *b, pyr_deref_instr *deref, pyr_variable *member)
{
  if (deref->deref_type == pyr_deref_type_var)
    return pyr_build_deref_var(b, member);
  pyr_deref_instr *parent = build_member_deref(b, pyr_deref_instr_parent(deref), member);
  return pyr_build_deref_follower(b, parent, deref);
}

// The variable of a struct deref whose chain up to it holds array steps only.
pyr_variable *member_block_var(pyr_deref_instr *deref)
{
  // A struct step further up ends the walk with null, so just the outermost member selection of a
  // block is matched. Deeper selections need no work of their own, as they hang off the deref
  // whose uses are rewritten.
  pyr_deref_instr *d = pyr_deref_instr_parent(deref);
  while (d && (d->deref_type == pyr_deref_type_array || d->deref_type == pyr_deref_type_array_wildcard))
    d = pyr_deref_instr_parent(d);
  return d && d->deref_type == pyr_deref_type_var ? d->var : nullptr;
}

void split_deref_copy_instr(pyr_builder *b, pyr_deref_instr *dst, pyr_deref_instr *src, uint32_t dst_access,
                            uint32_t src_access)
{
  // Structs fan out into one recursion per member, while arrays and matrices take one wildcard
  // step per level and stay a single copy. A struct {mat4 m; float f[3];} ends as two copies, m[*]
  // and f[*]. Just the source's type is examined, so the destination must have the same shape.
  while (!glsl_type_is_vector_or_scalar(src->type)) {
    if (glsl_type_is_struct_or_ifc(src->type)) {
      for (unsigned i = 0; i < glsl_get_length(src->type); i++)
        split_deref_copy_instr(b, pyr_build_deref_struct(b, dst, i), pyr_build_deref_struct(b, src, i),
                               dst_access, src_access);
      return;
    }
    dst = pyr_build_deref_array_wildcard(b, dst);
    src = pyr_build_deref_array_wildcard(b, src);
  }
  _pyr_build_copy_deref(b, &dst->def, &src->def, {.dst_access = dst_access, .src_access = src_access});
}

} // namespace

bool pyr_split_per_member_structs(pyr_shader *shader)
{
  std::unordered_map<pyr_variable *, std::vector<pyr_variable *>> members;
  // The originals leave the variable list here but remain the keys of `members`, through which the
  // derefs are redirected below.
  pyr_foreach_variable_safe(var, &shader->variables) {
    if (!(var->data.mode & (pyr_var_system_value | pyr_var_shader_in | pyr_var_shader_out)) ||
        !var->num_members)
      continue;
    const glsl_type *block = glsl_without_array(var->type);
    std::vector<pyr_variable *> &split = members[var];
    for (unsigned i = 0; i < var->num_members; i++) {
      std::string name;
      const bool named = var->name && *var->name;
      if (named) {
        name = var->name;
        // One [*] is added per array level: a variable named blk, an array of blocks with member
        // pos, gives blk[*].pos. A member without a name uses its index, as in blk[*].@2.
        for (unsigned l = array_levels(var->type); l; l--)
          name += "[*]";
        const char *member = glsl_get_struct_field_data(block, i)->name;
        name += member && *member ? "." + std::string(member) : ".@" + std::to_string(i);
      }
      pyr_variable *m = pyr_variable_create(shader, pyr_variable_mode(var->members[i].mode),
                                            member_type(var->type, i), named ? name.c_str() : nullptr);
      // Each member has its own mode and data in the block variable's `members` array, so these
      // come from there and not from the block as a whole.
      m->data = var->members[i];
      if (var->interface_type)
        m->interface_type = glsl_get_struct_field(var->interface_type, i);
      split.push_back(m);
    }
    pyr_node_remove(&var->node);
  }
  if (members.empty())
    return false;

  pyr_foreach_function_impl(impl, shader) {
    bool progress = false;
    pyr_builder b = pyr_builder_create(impl);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_deref)
          continue;
        pyr_deref_instr *deref = pyr_instr_as_deref(instr);
        if (deref->deref_type != pyr_deref_type_struct)
          continue;
        pyr_variable *var = member_block_var(deref);
        auto it = var ? members.find(var) : members.end();
        if (it == members.end())
          continue;
        b.cursor = pyr_before_instr(instr);
        pyr_deref_instr *parent = pyr_deref_instr_parent(deref);
        // The index of the struct step selects the variable, and the steps above it are rebuilt on
        // that. Chains below this deref follow through the rewritten uses.
        pyr_deref_instr *rebuilt = build_member_deref(&b, parent, it->second[deref->strct.index]);
        pyr_def_rewrite_uses(&deref->def, &rebuilt->def);
        pyr_deref_instr_remove_if_unused(deref);
        progress = true;
      }
    }
    pyr_progress(progress, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  // Replacing the variables is a change in itself, so the result is true even when no body
  // accessed them.
  return true;
}

// Expands each copy_deref in front of itself and then removes it. The forward walk does not meet
// the new copies again, since they are inserted before the current instruction.
bool pyr_split_var_copies(pyr_shader *shader)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    bool had_copy = false;
    pyr_builder b = pyr_builder_create(impl);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        pyr_intrinsic_instr *copy = pyr_instr_as_copy_deref(instr);
        if (!copy)
          continue;
        pyr_deref_instr *dst = pyr_src_as_deref(copy->src[0]), *src = pyr_src_as_deref(copy->src[1]);
        if (!dst || !src)
          continue;
        // A copy that already moves a vector or scalar is rebuilt as well and counts as progress.
        // A true result therefore means that a copy was found, not that an aggregate was split.
        had_copy = true;
        b.cursor = pyr_before_instr(instr);
        split_deref_copy_instr(&b, dst, src, uint32_t(pyr_intrinsic_get(copy, PYR_INTRINSIC_DST_ACCESS)),
                               uint32_t(pyr_intrinsic_get(copy, PYR_INTRINSIC_SRC_ACCESS)));
        // Removal comes last because the builder's cursor, the derefs and both access masks are
        // taken from this instruction.
        pyr_instr_remove_v(instr);
      }
    }
    pyr_progress(had_copy, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    any |= had_copy;
  }
  return any;
}
