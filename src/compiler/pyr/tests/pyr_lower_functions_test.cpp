// One function per shader: return lowering and inlining (checked together
// and apart against the interpreter), continue-construct lowering, variable
// initializers and shared-memory zeroing.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "pyr_opt_test_util.h"
#include "util/hash_table.h"

namespace pyr_lower_functions_test {

namespace {

// A jump can only end a block, so looking at the last instruction of each block finds them all.
// Blocks that end without one give a null pointer and count as 0.
unsigned count_jumps(pyr_shader *s, pyr_jump_type type)
{
  unsigned n = 0;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_jump_instr *j = pyr_block_last_jump(block);
      n += j && j->type == type;
    }
  }
  return n;
}

// Looks at the entry point only, so code left over in other functions does not count. A
// non-negative intrinsic number needs type to be the intrinsic type, because the instruction is
// then read as one.
unsigned count_in_entry(pyr_shader *s, pyr_instr_type type, int intrinsic = -1)
{
  unsigned n = 0;
  pyr_foreach_block(block, pyr_shader_get_entrypoint(s)) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == type &&
          (intrinsic < 0 || int(pyr_instr_as_intrinsic(instr)->intrinsic) == intrinsic))
        n++;
    }
  }
  return n;
}

// Returns the first local of that name, or null. Locals can be unnamed, so the name is tested
// before it is compared.
pyr_variable *find_local(pyr_function_impl *impl, const char *name)
{
  pyr_foreach_variable(var, &impl->locals) {
    if (var->name && !strcmp(var->name, name))
      return var;
  }
  return nullptr;
}

// A function of `n` 32-bit value parameters, the last `ptrs` of them
// pointers to a uint; the builder is placed in its body.
pyr_builder make_function(pyr_shader *shader, const char *name, unsigned n)
{
  pyr_function *f = pyr_function_create(shader, name);
  // The parameter list is filled in before any call is made to the function. It is allocated under
  // the shader and goes away with it.
  f->num_params = n;
  f->params = rzalloc_array(shader, pyr_parameter, n);
  for (unsigned i = 0; i < n; i++)
    f->params[i] = {1, 32, 0, false, 0, nullptr, nullptr};
  pyr_builder b = pyr_builder_create(pyr_function_impl_create(f));
  b.cursor = pyr_after_cf_list(&b.impl->body);
  return b;
}
pyr_def *param(pyr_builder *b, unsigned i) { return _pyr_build_load_param(b, 1, 32, {.param_idx = i}); }
// Pointers travel as plain 32-bit values, so the body has to cast the parameter to a uint pointer
// before it can load or store. The mode given here is the callee's own assumption, which the
// argument of a call may not share.
pyr_deref_instr *param_ptr(pyr_builder *b, unsigned i, uint32_t modes = pyr_var_function_temp)
{
  return pyr_build_deref_cast(b, param(b, i), modes, glsl_uvec_type(1), 0);
}
// Arguments are stored by position, so args needs one value for each parameter of f, in the order
// the function reads them.
void call(pyr_builder *b, pyr_function *f, std::initializer_list<pyr_def *> args)
{
  pyr_call_instr *c = pyr_call_instr_create(b->shader, f);
  unsigned i = 0;
  for (pyr_def *a : args)
    c->params[i++] = pyr_src_for_ssa(a);
  pyr_builder_instr_insert(b, &c->instr);
}

// Returns are lowered first because a return copied into a caller would leave the caller instead
// of the inlined body. The validation in between separates a fault of the first pass from one of
// the second.
bool lower_and_inline(pyr_shader *s)
{
  bool progress = pyr_lower_returns(s);
  EXPECT_PYR_VALID(s);
  progress |= pyr_inline_functions(s);
  return progress;
}

TEST(PyrInline, EarlyReturnInALoopCalledTwiceThroughAChain)
{
  opt_shader s;
  // c(x, r): for (i = 0;; i++) { if (i >= 6) break; if (i * x > 7) { *r = i; return; } } *r = 100;
  pyr_builder cb = make_function(s.shader(), "c", 2);
  {
    pyr_builder *b = &cb;
    pyr_variable *i = pyr_local_variable_create(b->impl, glsl_uvec_type(1), "i");
    // The counter is a variable, which spares the test from building a loop phi by hand.
    pyr_store_var(b, i, pyr_imm_int(b, 0), 1);
    pyr_def *x = param(b, 0);
    pyr_deref_instr *r = param_ptr(b, 1);
    pyr_loop *loop = pyr_push_loop(b);
    pyr_def *iv = pyr_load_var(b, i);
    struct pyr_if *done = pyr_push_if(b, pyr_uge(b, iv, pyr_imm_int(b, 6)));
    pyr_jump(b, pyr_jump_break);
    pyr_pop_if(b, done);
    struct pyr_if *hit = pyr_push_if(b, pyr_ult(b, pyr_imm_int(b, 7), pyr_imul(b, iv, x)));
    _pyr_build_store_deref(b, &r->def, iv, {.write_mask = 1});
    // This return has to leave the loop and also skip the store of 100 after it, so both places
    // need to know that the function is done.
    pyr_jump(b, pyr_jump_return);
    pyr_pop_if(b, hit);
    pyr_store_var(b, i, pyr_iadd_imm(b, iv, 1), 1);
    pyr_pop_loop(b, loop);
    // Reached only when the loop runs out. With x = 1 the largest product is 5, so the result is
    // 100; with x = 3 the loop returns at i = 3, where the product is 9, and the result is 3.
    _pyr_build_store_deref(b, &r->def, pyr_imm_int(b, 100), {.write_mask = 1});
  }
  // b(x, r): c(x, r); *r += 1;
  pyr_builder bb = make_function(s.shader(), "b", 2);
  pyr_function *c_fn = cb.impl->function;
  {
    pyr_def *x = param(&bb, 0), *p = param(&bb, 1);
    // The pointer is handed on unchanged, so after both levels are inlined the store in c has to
    // reach the caller's variable.
    call(&bb, c_fn, {x, p});
    pyr_deref_instr *r = pyr_build_deref_cast(&bb, p, pyr_var_function_temp, glsl_uvec_type(1), 0);
    // Reads back what c stored and adds 1, which depends on the early return in c not ending b as
    // well: x = 3 gives 4 and x = 1 gives 101.
    _pyr_build_store_deref(&bb, &r->def, pyr_iadd_imm(&bb, _pyr_build_load_deref(&bb, 1, 32, &r->def), 1),
                           {.write_mask = 1});
  }
  pyr_variable *out = pyr_local_variable_create(s.impl(), glsl_uvec_type(1), "out");
  pyr_def *x = pyr_iand_imm(&s.b, s.in(0), 7);
  pyr_def *ptr = &pyr_build_deref_var(&s.b, out)->def;
  // All three calls write the same variable, and it is read after each one, so a call whose body
  // landed in the wrong place changes an output. With x = 3 the outputs are 4, 3 and 3.
  call(&s.b, bb.impl->function, {x, ptr});
  s.out(0, pyr_load_var(&s.b, out));
  call(&s.b, bb.impl->function, {pyr_iadd_imm(&s.b, x, 1), ptr});
  s.out(1, pyr_load_var(&s.b, out));
  call(&s.b, c_fn, {x, ptr});
  s.out(2, pyr_load_var(&s.b, out));

  EXPECT_TRUE(run_pass(s, lower_and_inline));
  EXPECT_EQ(count_jumps(s.shader(), pyr_jump_return), 0u);
  EXPECT_EQ(count_in_entry(s.shader(), pyr_instr_type_call), 0u);
  // b's own call was inlined first (and once): it has no call left either.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_call), 0u);
  // Finding the flag among the entry point's own locals shows that return lowering made one in the
  // callee and that inlining brought it along.
  EXPECT_NE(find_local(s.impl(), "return"), nullptr);
}

// Return shapes in one body, each against the interpreter.
TEST(PyrLowerReturns, ReturnShapes)
{
  enum shape { last_only, early_in_if, nested_if, in_loop, in_nested_loop, unreachable };
  for (shape sh : {last_only, early_in_if, nested_if, in_loop, in_nested_loop, unreachable}) {
    SCOPED_TRACE(int(sh));
    opt_shader s;
    pyr_builder *b = &s.b;
    // Values from 0 to 15 fall on both sides of the limits 5, 8 and 10 used below.
    pyr_def *x = pyr_iand_imm(b, s.in(0), 15);
    // Stored before any shape, so it is written on each path. Slot 1 is stored after the shape and
    // shows whether an early return really skipped the rest.
    s.out(0, x);
    switch (sh) {
    case last_only: break;
    case early_in_if: {
      struct pyr_if *nif = pyr_push_if(b, pyr_ult(b, x, s.imm(5)));
      pyr_jump(b, pyr_jump_return);
      pyr_pop_if(b, nif);
      break;
    }
    case nested_if: {
      struct pyr_if *outer = pyr_push_if(b, pyr_ult(b, x, s.imm(10)));
      struct pyr_if *inner = pyr_push_if(b, pyr_ult(b, x, s.imm(5)));
      pyr_jump(b, pyr_jump_return);
      pyr_pop_if(b, inner);
      // Reached for x from 5 to 9 only: smaller values return in the inner if and larger ones do
      // not enter the outer one. The return has to guard the rest of both levels.
      s.out(2, s.imm(77));
      pyr_pop_if(b, outer);
      break;
    }
    case in_loop:
    case in_nested_loop: {
      pyr_variable *i = pyr_local_variable_create(b->impl, glsl_uvec_type(1), "i");
      pyr_store_var(b, i, s.imm(0), 1);
      pyr_loop *outer = pyr_push_loop(b);
      // In the nested shape one return has to get out of two loops, so the outer loop needs a
      // check of its own after the inner one ends.
      pyr_loop *inner = sh == in_nested_loop ? pyr_push_loop(b) : nullptr;
      pyr_def *iv = pyr_load_var(b, i);
      pyr_store_var(b, i, pyr_iadd_imm(b, iv, 1), 1);
      // The test for the return comes before the one for the break. So x from 0 to 8 returns when
      // the counter reaches it, and 9 to 15 breaks with i at 9, which then goes to slot 3.
      struct pyr_if *ret = pyr_push_if(b, pyr_ieq(b, iv, x));
      pyr_jump(b, pyr_jump_return);
      pyr_pop_if(b, ret);
      struct pyr_if *brk = pyr_push_if(b, pyr_uge(b, iv, s.imm(8)));
      pyr_jump(b, pyr_jump_break);
      pyr_pop_if(b, brk);
      if (inner) {
        pyr_pop_loop(b, inner);
        // The outer loop runs once: it leaves as soon as the inner loop is done.
        pyr_jump(b, pyr_jump_break);
      }
      pyr_pop_loop(b, outer);
      s.out(3, pyr_load_var(b, i));
      break;
    }
    case unreachable: {
      struct pyr_if *nif = pyr_push_if(b, pyr_ult(b, x, s.imm(5)));
      s.out(4, s.imm(1));
      pyr_jump(b, pyr_jump_return);
      pyr_push_else(b, nif);
      s.out(4, s.imm(2));
      pyr_jump(b, pyr_jump_return);
      pyr_pop_if(b, nif);
      s.out(5, s.imm(3)); // reached by no path
      break;
    }
    }
    s.out(1, pyr_iadd_imm(b, x, 1));
    // Each shape ends in a return at the end of the body, which is why the pass makes progress
    // even for the first one.
    pyr_jump(b, pyr_jump_return);

    EXPECT_TRUE(run_pass(s, [](pyr_shader *sh) { return pyr_lower_returns(sh); }));
    EXPECT_EQ(count_jumps(s.shader(), pyr_jump_return), 0u);
    // A return that ends the body can simply be dropped, since nothing follows it that would have
    // to be skipped. The other shapes need a flag to guard the code behind them.
    EXPECT_EQ(find_local(s.impl(), "return") != nullptr, sh != last_only);
    EXPECT_FALSE(pyr_lower_returns(s.shader()));
  }
}

TEST(PyrInline, NineArgumentsAndParameterOrder)
{
  // One of the parameters is the result pointer, so the two rounds pass seven and eight values
  // next to it.
  for (unsigned n : {8u, 9u}) {
    SCOPED_TRACE(n);
    opt_shader s;
    // f(a0..a(n-2), r): *r = sum(ai * (i + 1)).
    pyr_builder fb = make_function(s.shader(), "f", n);
    pyr_def *sum = pyr_imm_int(&fb, 0);
    // Weighting each parameter by its position makes swapped arguments change the sum; a plain sum
    // would hide them. For n = 8 this is a0 * 1 up to a6 * 7.
    for (unsigned i = 0; i + 1 < n; i++)
      sum = pyr_iadd(&fb, sum, pyr_imul_imm(&fb, param(&fb, i), i + 1));
    _pyr_build_store_deref(&fb, &param_ptr(&fb, n - 1)->def, sum, {.write_mask = 1});

    pyr_variable *out = pyr_local_variable_create(s.impl(), glsl_uvec_type(1), "out");
    // The call is filled in by hand because the number of arguments varies with n, while the
    // helper takes a fixed list.
    pyr_call_instr *c = pyr_call_instr_create(s.shader(), fb.impl->function);
    for (unsigned i = 0; i + 1 < n; i++)
      c->params[i] = pyr_src_for_ssa(s.in(i % 8));
    c->params[n - 1] = pyr_src_for_ssa(&pyr_build_deref_var(&s.b, out)->def);
    pyr_builder_instr_insert(&s.b, &c->instr);
    s.out(0, pyr_load_var(&s.b, out));
    EXPECT_TRUE(run_pass(s, [](pyr_shader *sh) { return pyr_inline_functions(sh); }));
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_call), 0u);
  }
}

TEST(PyrInline, CastOfAPointerParameterTakesTheArgumentsMode)
{
  opt_shader s;
  const glsl_type *arr = glsl_array_type(glsl_uvec_type(1), 4, 4);
  pyr_variable *ssbo = pyr_variable_create(s.shader(), pyr_var_mem_ssbo, arr, "buf");
  // f(p): ((uint[4] *)p)[2] = 5, through a function-temporary cast.
  pyr_builder fb = make_function(s.shader(), "f", 1);
  // The callee claims function-temporary memory although the caller passes a pointer to a storage
  // buffer. Only the call site shows which memory is meant.
  pyr_deref_instr *cast = pyr_build_deref_cast(&fb, param(&fb, 0), pyr_var_function_temp, arr, 0);
  pyr_deref_instr *elem = pyr_build_deref_array_imm(&fb, cast, 2);
  _pyr_build_store_deref(&fb, &elem->def, pyr_imm_int(&fb, 5), {.write_mask = 1});
  call(&s.b, fb.impl->function, {&pyr_build_deref_var(&s.b, ssbo)->def});

  EXPECT_TRUE(pyr_inline_functions(s.shader()));
  EXPECT_PYR_VALID(s.shader());
  unsigned casts = 0, arrays = 0;
  pyr_foreach_block(block, s.impl()) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_deref)
        continue;
      pyr_deref_instr *d = pyr_instr_as_deref(instr);
      // Checks the caller's own deref as well as the copied ones: after inlining the cast and the
      // array element built on it have to agree with the variable they come from.
      EXPECT_EQ(d->modes, uint32_t(pyr_var_mem_ssbo));
      casts += d->deref_type == pyr_deref_type_cast;
      arrays += d->deref_type == pyr_deref_type_array;
    }
  }
  // The cast stays in the chain, as it still turns a uint pointer into an array pointer; only its
  // mode changes.
  EXPECT_EQ(casts, 1u);
  EXPECT_EQ(arrays, 1u);
}

TEST(PyrInline, HaltingCalleeGoesUnderAnIfOnTrueAndBodilessCallsStay)
{
  opt_shader s;
  pyr_builder hb = make_function(s.shader(), "stop", 0);
  // Without a body there is nothing to copy, so the call to this function has to remain, and it
  // accounts for the count of 1 below.
  pyr_function *external = pyr_function_create(s.shader(), "external");
  pyr_def *x = s.in(0);
  s.out(0, x);
  call(&s.b, external, {});
  call(&s.b, hb.impl->function, {});
  s.out(1, x);
  // The callee gets its body after the calls to it are built. That works because a call refers to
  // the function and the copying happens only in the pass.
  pyr_jump(&hb, pyr_jump_halt);

  EXPECT_TRUE(pyr_inline_functions(s.shader()));
  EXPECT_PYR_VALID(s.shader());
  EXPECT_EQ(count_in_entry(s.shader(), pyr_instr_type_call), 1u);
  bool found = false;
  pyr_foreach_block(block, s.impl()) {
    pyr_jump_instr *j = pyr_block_last_jump(block);
    if (!j || j->type != pyr_jump_halt)
      continue;
    found = true;
    // A jump has to end its block, but the caller still has a store behind the call. An if with a
    // constant true condition gives the halt a block of its own and leaves the later code in
    // place.
    pyr_cf_node *parent = block->cf_node.parent;
    ASSERT_EQ(parent->type, pyr_cf_node_if);
    pyr_def *cond = pyr_cf_node_as_if(parent)->condition.def;
    const pyr_const_value *v = pyr_src_as_const_value(pyr_src_for_ssa(cond));
    // The constant is checked for null first, since a condition computed at run time has no value
    // to read.
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v[0].b);
  }
  EXPECT_TRUE(found);
}

TEST(PyrInline, KernelsInlineSelectivelyWhenAsked)
{
  // A callee of 60 values and one of 3; each called twice, the second call
  // of each last in its block.
  for (bool selective : {false, true}) {
    SCOPED_TRACE(selective);
    pyr_compiler_options options = {};
    options.inline_kernel_calls_selectively = selective;
    // This test builds its shader without the opt_shader helper, so it takes its own reference to
    // the type tables. The matching release follows the freeing of the shader, which uses those
    // types.
    glsl_type_singleton_init_or_ref();
    pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_KERNEL, &options, "k");
    pyr_builder big = make_function(b.shader, "big", 1), small = make_function(b.shader, "small", 1);
    pyr_def *v = param(&big, 0);
    // Each round makes a constant and an addition, so 30 rounds give the 60 values.
    for (int i = 0; i < 30; i++)
      v = pyr_iadd(&big, v, pyr_imm_int(&big, i));
    _pyr_build_store_deref(&big, &param_ptr(&big, 0)->def, v, {.write_mask = 1});
    _pyr_build_store_deref(&small, &param_ptr(&small, 0)->def, pyr_imm_int(&small, 1), {.write_mask = 1});
    pyr_variable *out = pyr_local_variable_create(b.impl, glsl_uvec_type(1), "out");
    pyr_def *ptr = &pyr_build_deref_var(&b, out)->def;
    call(&b, big.impl->function, {ptr});
    call(&b, small.impl->function, {ptr});
    pyr_load_var(&b, out);
    call(&b, big.impl->function, {ptr});
    EXPECT_TRUE(pyr_inline_functions(b.shader));
    EXPECT_PYR_VALID(b.shader);
    // Selective inlining leaves one of the three calls in place, and without the option none is
    // left.
    EXPECT_EQ(count_in_entry(b.shader, pyr_instr_type_call), selective ? 1u : 0u);
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
}

TEST(PyrInline, VariableMapRedirectsOtherShadersVariablesToOneCopy)
{
  opt_shader s;
  // The callee lives in a second shader with no parent context, so neither the lowering nor the
  // end of s frees it; the test does that itself.
  pyr_shader *lib = pyr_shader_create(nullptr, ZUNA_SHADER_COMPUTE, nullptr);
  pyr_variable *g = pyr_variable_create(lib, pyr_var_mem_ssbo, glsl_uvec_type(1), "g");
  pyr_builder fb = make_function(lib, "f", 0);
  pyr_local_variable_create(fb.impl, glsl_uvec_type(1), "scratch");
  _pyr_build_store_deref(&fb, &pyr_build_deref_var(&fb, g)->def, pyr_imm_int(&fb, 1), {.write_mask = 1});

  // Maps a variable of the other shader to its copy in this one. Using the same map for both calls
  // is what lets the second one find the copy the first one made.
  hash_table *map = _zuna_pointer_hash_table_create(nullptr);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(pyr_inline_function_impl(&s.b, fb.impl, nullptr, map), nullptr);
  pyr_index_ssa_defs(s.impl()); // the copies keep the callee's numbering
  EXPECT_PYR_VALID(s.shader());
  ASSERT_EQ(map->entry_count, 1u);
  pyr_variable *copy = (pyr_variable *)_zuna_hash_table_search(map, g)->data;
  EXPECT_NE(copy, g);
  unsigned derefs = 0, globals = 0, scratch = 0;
  pyr_foreach_shader_variable(var, s.shader()) globals += var == copy;
  pyr_foreach_variable(var, &s.impl()->locals) scratch += !strcmp(var->name, "scratch");
  for (pyr_intrinsic_instr *st : shader_intrinsics(s.shader(), pyr_intrinsic_store_deref)) {
    derefs++;
    // Both copied stores have to point at the new variable; one that still named g would refer to
    // memory of another shader.
    EXPECT_EQ(pyr_src_as_deref(st->src[0])->var, copy);
  }
  EXPECT_EQ(derefs, 2u);
  EXPECT_EQ(globals, 1u);
  // Locals are not shared through the map: each inlined body has its own copy, so two calls give
  // two of them.
  EXPECT_EQ(scratch, 2u); // the callee's locals move into the caller's body
  _zuna_hash_table_destroy(map, nullptr);
  ralloc_free(lib);
}

// --- Continue constructs ----------------------------------------------------

TEST(PyrLowerContinueConstructs, LoopShapes)
{
  // The shapes differ in how control gets from the body to the construct: by falling through, by
  // one or more continues, or not at all. The last one puts a phi in the header, whose
  // predecessors change when the construct is merged into the loop.
  enum shape { falls_through, ends_with_continue, continue_in_if, continue_in_nested_if, always_breaks, header_phi };
  for (shape sh : {falls_through, ends_with_continue, continue_in_if, continue_in_nested_if, always_breaks, header_phi}) {
    SCOPED_TRACE(int(sh));
    opt_shader s;
    pyr_builder *b = &s.b;
    pyr_def *x = pyr_iand_imm(b, s.in(0), 7);
    pyr_variable *i = pyr_local_variable_create(b->impl, glsl_uvec_type(1), "i");
    pyr_variable *acc = pyr_local_variable_create(b->impl, glsl_uvec_type(1), "acc");
    pyr_store_var(b, i, s.imm(0), 1);
    pyr_store_var(b, acc, s.imm(0), 1);
    pyr_def *three = s.imm(3);
    pyr_block *pre = s.block();
    pyr_loop *loop = pyr_push_loop(b);
    // The construct has to exist before the body is built, so that a continue leads to it and not
    // straight to the header.
    pyr_loop_add_continue_construct(loop);
    pyr_phi_instr *phi = sh == header_phi ? s.header_phi(loop) : nullptr;
    if (phi)
      b->cursor = pyr_after_instr(&phi->instr);
    pyr_def *iv = pyr_load_var(b, i);
    // Placed ahead of the shapes, so each of them ends after at most ten rounds as long as the
    // construct advances i.
    struct pyr_if *done = pyr_push_if(b, pyr_uge(b, iv, s.imm(10)));
    pyr_jump(b, pyr_jump_break);
    pyr_pop_if(b, done);
    switch (sh) {
    case ends_with_continue: pyr_jump(b, pyr_jump_continue); break;
    case continue_in_if:
    case continue_in_nested_if: {
      struct pyr_if *outer = sh == continue_in_nested_if ? pyr_push_if(b, pyr_ult(b, iv, s.imm(8))) : nullptr;
      // Even rounds skip the additions but still have to run the construct, as i would stop
      // advancing otherwise. Without the outer if, the odd rounds add 1 + 3 + 5 + 7 + 9, so acc
      // ends as 25 + 5x.
      struct pyr_if *skip = pyr_push_if(b, pyr_ieq(b, pyr_iand_imm(b, iv, 1), s.imm(0)));
      pyr_jump(b, pyr_jump_continue);
      pyr_pop_if(b, skip);
      pyr_store_var(b, acc, pyr_iadd(b, pyr_load_var(b, acc), iv), 1);
      if (outer)
        pyr_pop_if(b, outer);
      // In the nested shape rounds 8 and 9 do not enter the outer if and so both come here. The
      // total is 1 + 3 + 5 + 7 = 16 plus x for six rounds, or 16 + 6x.
      pyr_store_var(b, acc, pyr_iadd(b, pyr_load_var(b, acc), x), 1);
      break;
    }
    case always_breaks: {
      pyr_store_var(b, acc, s.imm(42), 1);
      pyr_jump(b, pyr_jump_break);
      break;
    }
    default: pyr_store_var(b, acc, pyr_iadd(b, pyr_load_var(b, acc), x), 1); break;
    }
    // From here on code goes into the construct, which runs between the end of one round and the
    // header of the next.
    pyr_push_continue(b, loop);
    pyr_store_var(b, i, pyr_iadd_imm(b, pyr_load_var(b, i), 1), 1);
    pyr_def *next = phi ? pyr_iadd(b, &phi->def, x) : nullptr;
    // The construct's last block is the one that jumps back, so it is the predecessor the header
    // phi has to name.
    pyr_block *latch = s.block();
    pyr_pop_loop(b, loop);
    if (phi) {
      // Two sources are enough: with a construct, continues go there first, and the header is
      // entered only from before the loop and from the latch.
      opt_shader::add_src(phi, pre, three);
      opt_shader::add_src(phi, latch, next);
      s.out(1, pyr_load_var(b, i));
    }
    s.out(0, pyr_load_var(b, acc));

    EXPECT_TRUE(run_pass(s, [](pyr_shader *sh) { return pyr_lower_continue_constructs(sh); }));
    EXPECT_FALSE(pyr_loop_has_continue_construct(loop));
    EXPECT_EQ(count_jumps(s.shader(), pyr_jump_continue), 0u);
    // Phis are taken through registers while the blocks are rearranged. Finding no declaration or
    // load afterwards shows that the code is back in SSA form.
    EXPECT_EQ(count_in_entry(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_decl_reg), 0u);
    EXPECT_EQ(count_in_entry(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_load_reg), 0u);
    if (sh == header_phi) {
      // The header phi came back through the register rebuild.
      pyr_instr *first = pyr_block_first_instr(pyr_loop_first_block(loop));
      EXPECT_TRUE(first && first->type == pyr_instr_type_phi);
    }
    if (sh == always_breaks) {
      // The construct was deleted: no increment of i is left.
      EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_iadd), 0u);
    }
    // The loop has lost its construct, so a second run has nothing to do.
    EXPECT_FALSE(pyr_lower_continue_constructs(s.shader()));
  }
}

// --- Variable initializers and shared-memory zeroing -----------------------

TEST(PyrLowerVariableInitializers, ArrayOfStructsStoredInOrderOnce)
{
  opt_shader s;
  glsl_struct_field fields[2] = {};
  fields[0].type = glsl_uvec_type(2);
  fields[0].name = "a";
  fields[1].type = glsl_uvec_type(1);
  fields[1].name = "b";
  for (glsl_struct_field &f : fields)
    f.offset = f.location = -1;
  const glsl_type *st = glsl_struct_type(fields, 2, "S", false);
  const glsl_type *arr = glsl_array_type(st, 2, 0);
  pyr_variable *var = pyr_local_variable_create(s.impl(), arr, "init");
  // The constant has the same nesting as the type: the array's elements, then the struct's fields,
  // and vector channels as values in the innermost node.
  pyr_constant *c = rzalloc(s.shader(), pyr_constant);
  c->num_elements = 2;
  c->elements = rzalloc_array(s.shader(), pyr_constant *, 2);
  // Numbering the channels in storage order gives element 0 the values (1, 2) and 3, and element 1
  // the values (4, 5) and 6. The position of each store can then be read from its value.
  uint32_t next = 1;
  for (unsigned e = 0; e < 2; e++) {
    pyr_constant *sc = c->elements[e] = rzalloc(s.shader(), pyr_constant);
    sc->num_elements = 2;
    sc->elements = rzalloc_array(s.shader(), pyr_constant *, 2);
    for (unsigned f = 0; f < 2; f++) {
      sc->elements[f] = rzalloc(s.shader(), pyr_constant);
      for (unsigned k = 0; k < glsl_get_vector_elements(fields[f].type); k++)
        sc->elements[f]->values[k].u32 = next++;
    }
  }
  var->constant_initializer = c;
  pyr_deref_instr *d = pyr_build_deref_var(&s.b, var);
  // Loads field a of element 1, a spot in the middle of the data, so a store to the wrong element
  // or field shows up as something other than 4 and 5.
  s.out(0, _pyr_build_load_deref(&s.b, 2, 32, &pyr_build_deref_struct(&s.b, pyr_build_deref_array_imm(&s.b, d, 1), 0)->def));

  // The variable is a function temporary, so a mask of other modes has to leave it and its
  // initializer alone for the run that follows.
  EXPECT_FALSE(pyr_lower_variable_initializers(s.shader(), pyr_var_mem_ssbo | pyr_var_uniform));
  // The interpreter does not model initializers: the lowered shader is run
  // on its own.
  EXPECT_TRUE(run_pass(s.shader(), [](pyr_shader *sh) { return pyr_lower_variable_initializers(sh, pyr_var_function_temp); },
                       nullptr));
  // The buffers the harness would normally supply are set up by hand: the second value of each
  // entry tells input 0 from output 1, and the size covers all slots of all invocations at 16
  // bytes each.
  pyr_interp_memory mem;
  mem.buffers.push_back({0, 0, 0, 0, std::vector<uint8_t>(opt_shader::slots * opt_shader::invocations * 16)});
  mem.buffers.push_back({0, 1, 0, 0, std::vector<uint8_t>(opt_shader::slots * opt_shader::invocations * 16)});
  pyr_interp_result r = pyr_interp_run(s.shader(), s.check.config, mem);
  ASSERT_TRUE(r.ok()) << r.message;
  uint32_t got[2];
  memcpy(got, mem.buffers[1].data.data(), 8);
  EXPECT_EQ(got[0], 4u);
  EXPECT_EQ(got[1], 5u);
  // Clearing the initializer is what makes a second run a no-op; left in place, it would be stored
  // again.
  EXPECT_EQ(var->constant_initializer, nullptr);
  std::vector<uint32_t> stored;
  for (pyr_intrinsic_instr *st_instr : shader_intrinsics(s.shader(), pyr_intrinsic_store_deref)) {
    const pyr_const_value *v = pyr_src_as_const_value(st_instr->src[1]);
    ASSERT_NE(v, nullptr);
    // Flattening the stores in program order checks order and completeness together, however the
    // pass divides the values among its stores.
    for (unsigned k = 0; k < st_instr->src[1].def->num_components; k++)
      stored.push_back(v[k].u32);
  }
  EXPECT_EQ(stored, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(pyr_lower_variable_initializers(s.shader(), pyr_var_function_temp));
}

TEST(PyrZeroInitializeSharedMemory, EveryByteReadsZero)
{
  for (unsigned size : {1024u, 4096u}) {
    for (bool variable : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (variable ? " variable" : ""));
      opt_shader s;
      s.b.shader->info.workgroup_size[0] = 64;
      // With a variable size the pass cannot count on the 64 invocations set above, though the
      // interpreter below still runs 64.
      s.b.shader->info.workgroup_size_variable = variable;
      s.b.shader->info.shared_size = size;
      // Each invocation reads back the chunks at 16 * index + 1024 * k.
      pyr_def *base = pyr_imul_imm(&s.b, s.lid(), 16);
      pyr_def *acc = s.imm(0);
      for (unsigned k = 0; k < size / 1024; k++) {
        pyr_def *v = _pyr_build_load_shared(&s.b, 4, 32, pyr_iadd_imm(&s.b, base, 1024 * k), {.align_mul = 16});
        for (unsigned c = 0; c < 4; c++)
          acc = pyr_ior(&s.b, acc, pyr_channel(&s.b, v, c));
      }
      _pyr_build_store_ssbo(&s.b, acc, s.buffer(1), base, {.write_mask = 1, .align_mul = 4});
      EXPECT_TRUE(pyr_zero_initialize_shared_memory(s.shader(), size, 16));
      EXPECT_PYR_VALID(s.shader());
      // 64 invocations clearing 16 bytes each cover 1024 bytes in one go. For 4096 bytes they need
      // four rounds, and with an unknown number of invocations the rounds cannot be counted in
      // advance, so both cases need a loop.
      const bool loop = variable || size > 1024;
      unsigned loops = 0;
      pyr_foreach_block(block, s.impl()) loops += pyr_block_get_following_loop(block) != nullptr;
      EXPECT_EQ(loops, loop ? 1u : 0u);

      pyr_interp_memory mem;
      // The output starts as 0xee bytes, so a word that was not written cannot pass for a zero
      // result.
      mem.buffers.push_back({0, 1, 0, 0, std::vector<uint8_t>(64 * 16, 0xee)});
      mem.buffers.push_back({0, 0, 0, 0, std::vector<uint8_t>(64 * 16 * 8)});
      pyr_interp_config config;
      config.workgroup_size[0] = 64;
      config.shared_size = size;
      pyr_interp_result r = pyr_interp_run(s.shader(), config, mem);
      ASSERT_TRUE(r.ok()) << r.message;
      // The message reads the first event only when the check fails, and then the list is not
      // empty.
      EXPECT_TRUE(r.events.empty()) << r.events[0];
      for (unsigned inv = 0; inv < 64; inv++) {
        uint32_t w;
        // Invocation inv stored its word at 16 * inv, the same offset it used for its shared
        // reads.
        memcpy(&w, mem.buffers[0].data.data() + 16 * inv, 4);
        EXPECT_EQ(w, 0u) << inv;
      }
    }
  }
}

} // namespace

} // namespace pyr_lower_functions_test
