// The memory sweep: what the shader reaches survives (the text and the bytes
// stay the same), what it does not reach is freed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/pyr_serialize.h"
#include "compiler/pyr/pyr_sweep.h"
#include "pyr_serialize_fixture.h"
#include "pyr_validate.h"

namespace pyr_sweep_test {

namespace {

// Holds the addresses of released tracked allocations. They are only compared, not dereferenced,
// because the memory behind them is gone.
std::set<void *> freed;
void on_free(void *p) { freed.insert(p); }

// Puts the copy under ctx and hooks on_free to it, so the release of this one allocation shows up
// in freed by its address.
char *tracked_string(void *ctx, const char *s)
{
  char *copy = ralloc_strdup(ctx, s);
  ralloc_set_destructor(copy, on_free);
  return copy;
}

std::string text(pyr_shader *s)
{
  char *t = pyr_shader_as_str(s, nullptr);
  std::string out = t;
  ralloc_free(t);
  return out;
}

std::vector<uint8_t> bytes(pyr_shader *s) { return pyr_serialized_bytes(s, false); }

TEST(PyrSweep, KeepsWhatIsReachedAndFreesTheRest)
{
  // The set is shared by the whole test program, so it is emptied before anything that counts is
  // tracked.
  freed.clear();
  pyr_shader *s = pyr_make_fixture_shader(true);
  pyr_function_impl *impl = pyr_shader_get_entrypoint(s);

  // Live: a variable's long name, an intrinsic's name, a debug file name,
  // the specialization text.
  pyr_variable *var = nullptr;
  pyr_foreach_shader_variable(v, s) var = v;
  pyr_variable_set_name(s, var, "a name too long for the inline storage");
  // The long name matters here: a destructor can only be set on a pointer that is itself a ralloc
  // allocation, and a name stored inline in the variable is not one.
  ralloc_set_destructor(var->name, on_free);
  pyr_intrinsic_instr *live_intr = nullptr;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_intrinsic)
        live_intr = pyr_instr_as_intrinsic(instr);
    }
  }
  ASSERT_NE(live_intr, nullptr);
  live_intr->name = tracked_string(s, "kept");
  pyr_instr_debug_info *di = pyr_instr_get_debug_info(&live_intr->instr);
  di->filename = tracked_string(s, "kept.glsl");
  s->info.spec_text = tracked_string(s, "// spec constants: 0 = 1\n");

  // Dead: a removed variable's name, a removed instruction's name, an
  // unreferenced block under the shader.
  pyr_variable *gone = pyr_variable_create(s, pyr_var_mem_shared, &glsl_type_builtin_float,
                                           "another name too long to be inline");
  ralloc_set_destructor(gone->name, on_free);
  // Unlinking takes the variable off the shader's list but releases nothing, which leaves memory
  // for the sweep to find.
  pyr_node_remove(&gone->node);
  char *dead_name = gone->name;
  pyr_builder b = pyr_builder_create(impl);
  b.cursor = pyr_before_cf_list(&impl->body);
  pyr_def *d = _pyr_build_load_deref(&b, 1, 32, &pyr_build_deref_var(&b, var)->def);
  pyr_intrinsic_instr *dead = pyr_instr_as_intrinsic(pyr_def_instr(d));
  // The name is allocated under the shader rather than under the instruction that points to it.
  char *dead_intr_name = tracked_string(s, "dropped");
  dead->name = dead_intr_name;
  pyr_instr_free_and_dce(&dead->instr);
  char *loose = tracked_string(s, "unreferenced");

  // Loop analysis has to be present before the sweep, or the later check that loop->info became
  // null would prove nothing.
  pyr_metadata_require(impl, pyr_metadata_dominance | pyr_metadata_loop_analysis, 0u, 0);
  std::vector<pyr_loop *> loops;
  pyr_foreach_block(block, impl) {
    pyr_cf_node *parent = block->cf_node.parent;
    // Testing for the first block records each loop once, however many blocks have it as their
    // parent.
    if (parent->type == pyr_cf_node_loop && block == pyr_loop_first_block(pyr_cf_node_as_loop(parent)))
      loops.push_back(pyr_cf_node_as_loop(parent));
  }
  ASSERT_FALSE(loops.empty());
  EXPECT_NE(loops[0]->info, nullptr);
  // The reference text and bytes are taken after the dead items were unlinked, so a later
  // difference can only come from the sweep.
  std::string before = text(s);
  std::vector<uint8_t> before_bytes = bytes(s);
  pyr_sweep(s);
  // Set equality checks both directions: the three dead strings are released, and none of the four
  // tracked live ones is.
  EXPECT_EQ(freed, (std::set<void *>{dead_name, dead_intr_name, loose}));
  EXPECT_EQ(impl->valid_metadata, 0u);
  for (pyr_loop *loop : loops)
    EXPECT_EQ(loop->info, nullptr); // loop information is analysis storage too
  EXPECT_PYR_VALID(s);
  EXPECT_EQ(text(s), before);
  EXPECT_EQ(bytes(s), before_bytes);

  // A second sweep frees nothing.
  freed.clear();
  pyr_sweep(s);
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(text(s), before);
  // Freeing the shader runs the remaining destructors, which insert into freed again, so every
  // check on the set must come before this.
  ralloc_free(s);
}

TEST(PyrSweep, DeclarationsAndPointerInitializers)
{
  pyr_shader *s = pyr_shader_create(nullptr, ZUNA_SHADER_COMPUTE, nullptr);
  pyr_function *decl = pyr_function_create(s, "declared_only");
  decl->num_params = 1;
  decl->params = rzalloc_array(decl, pyr_parameter, 1);
  decl->params[0].num_components = 1;
  decl->params[0].bit_size = 32;
  decl->params[0].name = ralloc_strdup(decl, "x");
  pyr_variable *target = pyr_variable_create(s, pyr_var_shader_temp, &glsl_type_builtin_uint,
                                             "the target of a pointer");
  pyr_variable *ptr = pyr_variable_create(s, pyr_var_shader_temp, &glsl_type_builtin_uint, "p");
  ptr->pointer_initializer = target;
  // The initializer is reached only through the pointer.
  pyr_node_remove(&target->node);
  pyr_sweep(s);
  // If the sweep did not follow pointer_initializer, this would read released memory, since target
  // is on no list any more.
  EXPECT_STREQ(ptr->pointer_initializer->name, "the target of a pointer");
  EXPECT_STREQ(decl->params[0].name, "x");
  // The declaration must still print its parameter as bit size and then name, which needs both the
  // parameter array and the name string to survive.
  EXPECT_NE(text(s).find("decl_function declared_only (32 x)"), std::string::npos);
  ralloc_free(s);
}

} // namespace

} // namespace pyr_sweep_test
