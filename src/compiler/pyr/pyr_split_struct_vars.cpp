// Struct variable splitting: variables of structs (or arrays of them) become
// one variable per leaf member, arrays of structs arrays of the member, and
// every chain reaching a vector or scalar in them is rebuilt on the member's
// variable with the same array indices.
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

// A node of the tree that mirrors a split variable's type. There is one node per struct member and
// none per array level: `type` keeps the arrays, while `members` belongs to the struct inside
// them.
struct split_struct_field {
  split_struct_field *parent = nullptr;
  const glsl_type *type = nullptr; // array levels included
  std::vector<split_struct_field *> members;
  unsigned current_member = 0; // while the tree is built
  pyr_variable *var = nullptr;  // leaves only
};

struct split_state {
  pyr_shader *shader;
  // Owns every node of every tree. Nodes, `members` and `roots` hold plain pointers into it, which
  // stay valid because a deque's emplace_back does not move existing elements; a vector would
  // break them.
  std::deque<split_struct_field> fields;
  std::unordered_map<const pyr_variable *, split_struct_field *> roots;
  std::unordered_set<const pyr_variable *> complex_used;
  bool complex_gathered = false;
};

// Runs at most once per pass, when the first struct variable turns up, and covers the whole
// shader. The set therefore serves shader variables and the locals of each function alike, and is
// taken before any chain has been rebuilt.
void gather_complex_used_vars(split_state *st)
{
  if (st->complex_gathered)
    return;
  st->complex_gathered = true;
  pyr_foreach_function_impl(impl, st->shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_deref)
          continue;
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        if (d->deref_type == pyr_deref_type_var &&
            pyr_deref_instr_has_complex_use(d, pyr_deref_instr_has_complex_use_allow_atomics))
          st->complex_used.insert(d->var);
      }
    }
  }
}

// The leaf's share of the split variable's initializer: the member each
// struct level of the tree is building, every array element kept.
pyr_constant *gather_constant_initializers(pyr_constant *c, const glsl_type *type, split_struct_field *field,
                                           pyr_shader *shader)
{
  if (!c)
    return nullptr;
  // Each init_field_for_type call up the stack has set current_member before descending, so
  // following it from the root leads to the leaf being built right now. For a leaf that is member
  // 0 of member 1, this takes elements[1] and then elements[0].
  while (glsl_type_is_struct_or_ifc(type)) {
    const unsigned m = field->current_member;
    c = c->elements[m];
    type = glsl_get_struct_field(type, m);
    field = field->members[m];
  }
  // An array of structs becomes an array of the member: the initializer {{1, 2}, {3, 4}} gives {1,
  // 3} for member 0 and {2, 4} for member 1. `field` is passed on unchanged because an array level
  // has no node of its own.
  if (glsl_type_is_array(type)) {
    pyr_constant *r = static_cast<pyr_constant *>(rzalloc_size(shader, sizeof(pyr_constant)));
    r->num_elements = c->num_elements;
    r->elements = static_cast<pyr_constant **>(rzalloc_array_size(r, sizeof(pyr_constant *), c->num_elements));
    for (unsigned i = 0; i < c->num_elements; i++)
      r->elements[i] = gather_constant_initializers(c->elements[i], glsl_get_array_element(type), field, shader);
    return r;
  }
  return pyr_constant_clone(c, shader);
}

// Builds the tree depth first and creates the variables at its leaves. `split` and `root` are
// handed down unchanged, since a leaf's initializer is found by walking again from the whole
// variable.
void init_field_for_type(split_state *st, split_struct_field *field, split_struct_field *parent, const glsl_type *type,
                         const std::string &name, pyr_variable *split, split_struct_field *root,
                         pyr_function_impl *impl)
{
  field->parent = parent;
  field->type = type;
  const glsl_type *bare = glsl_without_array(type);
  if (glsl_type_is_struct_or_ifc(bare)) {
    const unsigned n = glsl_get_length(bare);
    field->members.resize(n);
    for (unsigned i = 0; i < n; i++) {
      field->current_member = i;
      const char *member_name = bare->fields.structure[i].name;
      // Member names are joined with underscores: member b of member a in variable s becomes
      // s_a_b. For a variable without a name the struct's type name stands in at the first level;
      // deeper levels then extend that non-empty name.
      std::string child = !name.empty() || split->name
                              ? name + "_" + member_name
                              : std::string("{unnamed ") + glsl_get_type_name(bare) + "}_" + member_name;
      st->fields.emplace_back();
      field->members[i] = &st->fields.back();
      init_field_for_type(st, field->members[i], field, glsl_get_struct_field(bare, i), child, split, root, impl);
    }
    return;
  }
  // Wrapping goes from the innermost parent outwards, so the outermost array stays outermost. A
  // float[3] member of a struct held in an array of 2 becomes an array of 2 whose elements are
  // float[3], and the indices keep their order.
  const glsl_type *leaf = type;
  for (split_struct_field *p = parent; p; p = p->parent)
    leaf = glsl_type_wrap_in_arrays(leaf, p->type);
  const auto mode = pyr_variable_mode(uint32_t(split->data.mode));
  field->var = mode == pyr_var_function_temp ? pyr_local_variable_create(impl, leaf, name.c_str())
                                            : pyr_variable_create(st->shader, mode, leaf, name.c_str());
  field->var->data.ray_query = split->data.ray_query;
  field->var->constant_initializer =
      gather_constant_initializers(split->constant_initializer, split->type, root, st->shader);
}

// Takes the matching variables off the list and records a tree for each in `roots`, which the
// chain rewrite looks up later. `impl` is needed just for function temporaries and is null for
// shader variables.
bool split_var_list_structs(split_state *st, pyr_function_impl *impl, pyr_list *vars, uint32_t mode)
{
  std::vector<pyr_variable *> split;
  pyr_foreach_variable_safe(var, vars) {
    if (var->data.mode != mode || !glsl_type_is_struct_or_ifc(glsl_without_array(var->type)))
      continue;
    gather_complex_used_vars(st);
    // A variable with a complex use stays whole, because rebuilding access chains would not cover
    // such a use.
    if (st->complex_used.count(var))
      continue;
    pyr_node_remove(&var->node);
    split.push_back(var);
  }
  // The leaves are created after the walk, so that no variable is added to the list while it is
  // being iterated.
  for (pyr_variable *var : split) {
    st->fields.emplace_back();
    split_struct_field *root = &st->fields.back();
    init_field_for_type(st, root, nullptr, var->type, var->name ? var->name : "", var, root, impl);
    st->roots[var] = root;
  }
  return !split.empty();
}

} // namespace

bool pyr_split_struct_vars(pyr_shader *shader, uint32_t modes)
{
  split_state st;
  st.shader = shader;
  const uint32_t shader_modes = modes & ~uint32_t(pyr_var_function_temp);
  // Shader variables are split before any function is visited, since chains in each body may reach
  // them. Once one was split, every body must be walked, even one without split locals.
  const bool split_globals = shader_modes && split_var_list_structs(&st, nullptr, &shader->variables, shader_modes);
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    bool split_locals = false;
    if (modes & pyr_var_function_temp)
      split_locals = split_var_list_structs(&st, impl, &impl->locals, pyr_var_function_temp);
    if (!split_globals && !split_locals) {
      pyr_progress(false, impl, 0);
      continue;
    }
    any |= split_locals;
    bool rewritten = false;
    pyr_builder b = pyr_builder_create(impl);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_deref)
          continue;
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        // Just the chains that end in a vector or scalar are rebuilt. An access to a whole struct
        // or array of a split variable would go on naming the removed variable, so such copies
        // must be broken into leaves before this pass.
        if (!(d->modes & modes) || pyr_deref_instr_remove_if_unused(d) ||
            !glsl_type_is_vector_or_scalar(d->type))
          continue;
        pyr_variable *var = pyr_deref_instr_get_variable(d);
        auto it = var ? st.roots.find(var) : st.roots.end();
        if (it == st.roots.end())
          continue;
        b.cursor = pyr_before_instr(instr);
        split_struct_field *field = it->second;
        // Array steps above the first struct step are rebuilt once the leaf
        // variable is known.
        std::vector<pyr_deref_instr *> chain;
        // The chain is gathered from the leaf up and read backwards. For s[i].b[j] it holds [j],
        // .b, [i]; the first reverse walk uses .b to pick the node, and the second applies [i] and
        // [j] to the variable s_b.
        for (pyr_deref_instr *p = d; p->deref_type != pyr_deref_type_var; p = pyr_deref_instr_parent(p))
          chain.push_back(p);
        for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
          if ((*c)->deref_type == pyr_deref_type_struct)
            field = field->members[(*c)->strct.index];
        }
        pyr_deref_instr *head = pyr_build_deref_var(&b, field->var);
        for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
          if ((*c)->deref_type != pyr_deref_type_struct)
            head = pyr_build_deref_follower(&b, head, *c);
        }
        pyr_def_rewrite_uses(&d->def, &head->def);
        pyr_deref_instr_remove_if_unused(d);
        rewritten = true;
      }
    }
    pyr_progress(rewritten, impl, 0x83);
  }
  // Splitting a variable counts as progress even if no chain reached it, because the variable
  // lists have changed.
  return split_globals || any;
}
