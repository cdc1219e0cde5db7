// The sweep moves every ralloc child of the shader into a dead context,
// steals back what the shader reaches, marks the reached gc objects live,
// and frees the rest in bulk. Function and body records keep their own
// ownership: their dead children go too, their live ones are stolen back.
#include "compiler/pyr/pyr_sweep.h"

#include "util/set.h"

namespace {

struct sweep_ctx {
  pyr_shader *shader;
  void *dead;
  set *vars; // variables already swept (pointer initializers may form chains)
};

void steal(void *owner, const void *ptr)
{
  if (ptr)
    ralloc_steal(owner, const_cast<void *>(ptr));
}

void mark(sweep_ctx *s, const void *ptr)
{
  if (ptr)
    gc_mark_live(s->shader->gctx, ptr);
}

void sweep_constant(sweep_ctx *s, pyr_constant *c)
{
  if (!c)
    return;
  steal(s->shader, c);
  steal(c, c->elements);
  for (unsigned i = 0; i < c->num_elements; i++)
    sweep_constant(s, c->elements[i]);
}

void sweep_variable(sweep_ctx *s, pyr_variable *var)
{
  while (var && !_zuna_set_search(s->vars, var)) {
    _zuna_set_add(s->vars, var);
    mark(s, var);
    if (var->name && var->name != var->name_storage)
      steal(s->shader, var->name);
    steal(s->shader, var->max_ifc_array_access);
    steal(s->shader, var->state_slots);
    sweep_constant(s, var->constant_initializer);
    steal(s->shader, var->members);
    var = var->pointer_initializer;
  }
}

void sweep_block(sweep_ctx *s, pyr_block *block, pyr_function_impl *impl)
{
  steal(impl, block);
  // Analysis storage under the body is not kept; every analysis is invalid
  // after the sweep.
  block->num_dom_children = 0;
  block->dom_children = nullptr;
  block->live_in = block->live_out = u_chunked_bitset{};
  pyr_foreach_instr(instr, block) {
    if (pyr_instr_debug_info *di = pyr_instr_get_debug_info(instr)) {
      mark(s, di);
      steal(s->shader, di->filename);
      steal(s->shader, di->variable_name);
    } else {
      mark(s, instr);
    }
    switch (instr->type) {
    case pyr_instr_type_phi:
      pyr_foreach_phi_src(src, pyr_instr_as_phi(instr)) mark(s, src);
      break;
    case pyr_instr_type_intrinsic: steal(s->shader, pyr_instr_as_intrinsic(instr)->name); break;
    case pyr_instr_type_tex: mark(s, pyr_instr_as_tex(instr)->src); break;
    default: break;
    }
  }
}

void sweep_cf_list(sweep_ctx *s, pyr_list *list, pyr_function_impl *impl)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block: sweep_block(s, pyr_cf_node_as_block(node), impl); break;
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      steal(impl, nif);
      sweep_cf_list(s, &nif->then_list, impl);
      sweep_cf_list(s, &nif->else_list, impl);
      break;
    }
    case pyr_cf_node_loop: {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      steal(impl, loop);
      ralloc_free(loop->info);
      loop->info = nullptr;
      sweep_cf_list(s, &loop->body, impl);
      // Continue constructs are expected to be gone by now; keep one that is
      // still there rather than free memory the shader reaches.
      sweep_cf_list(s, &loop->continue_list, impl);
      break;
    }
    default: break;
    }
  }
}

void sweep_function(sweep_ctx *s, pyr_function *func)
{
  steal(s->shader, func);
  ralloc_adopt(s->dead, func);
  steal(func, func->name);
  steal(func, func->params);
  for (unsigned i = 0; i < func->num_params; i++)
    steal(func, func->params[i].name);
  pyr_function_impl *impl = func->impl;
  if (!impl)
    return;
  // Free the analyses' own storage while it is still valid.
  pyr_progress(true, impl, pyr_metadata_none);
  steal(s->shader, impl);
  ralloc_adopt(s->dead, impl);
  pyr_foreach_variable(var, &impl->locals) sweep_variable(s, var);
  sweep_cf_list(s, &impl->body, impl);
  sweep_block(s, impl->end_block, impl);
  impl->dom_lca_info = range_minimum_query_table{};
  impl->dom_lca_blocks = nullptr;
}

} // namespace

void pyr_sweep(pyr_shader *shader)
{
  sweep_ctx s = {};
  s.shader = shader;
  s.dead = ralloc_context(nullptr);
  ralloc_adopt(s.dead, shader);
  s.vars = _zuna_pointer_set_create(s.dead);

  gc_sweep_start(shader->gctx);
  steal(shader, shader->gctx);
  steal(shader, shader->info.name);
  steal(shader, shader->info.label);
  steal(shader, shader->info.spec_text);

  pyr_foreach_shader_variable(var, shader) sweep_variable(&s, var);
  pyr_foreach_function(func, shader) sweep_function(&s, func);

  steal(shader, shader->constant_data);
  steal(shader, shader->xfb_info);
  steal(shader, shader->printf_info);
  for (unsigned i = 0; i < shader->printf_info_count; i++) {
    steal(shader, shader->printf_info[i].arg_sizes);
    steal(shader, shader->printf_info[i].strings);
  }
  gc_sweep_end(shader->gctx);
  ralloc_free(s.dead);
}
