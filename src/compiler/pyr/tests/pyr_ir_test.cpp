// Records, instruction operations, control-flow edits and queries on small
// hand-built shaders.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "pyr_shape_test_util.h"
#include "pyr_validate.h"

namespace pyr_ir_test {

namespace {

// Checks the IR core on small shaders: how records start out, how instructions and control flow
// are edited, what the builder emits, what queries answer and what clones carry over. A test
// builds code at the cursor of the fixture's builder, applies one operation, then compares links,
// use lists, predecessors and metadata directly, often ending with the validator. The destructor
// frees the whole shader, so instructions and values taken from it must not outlive the fixture.
// Options are held by pointer and have to live at least as long.
struct simple_shader {
  pyr_builder b;
  simple_shader(zuna_shader_stage stage = ZUNA_SHADER_COMPUTE, const pyr_compiler_options *o = nullptr)
      : b(pyr_builder_init_simple_shader(stage, o, "test"))
  {
  }
  ~simple_shader() { ralloc_free(b.shader); }
  pyr_shader *shader() { return b.shader; }
  pyr_function_impl *impl() { return b.impl; }
};

pyr_alu_instr *alu_of(pyr_def *d) { return pyr_instr_as_alu(pyr_def_instr(d)); }

// Adds the comparison itself, 0 or 1 per instruction. The walk covers the blocks of the body,
// nested ones included.
unsigned count_instrs(pyr_function_impl *impl, pyr_instr_type type)
{
  unsigned n = 0;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) n += instr->type == type;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Records

TEST(PyrRecords, CreationDefaults)
{
  simple_shader s;
  pyr_shader *sh = s.shader();
  EXPECT_EQ(sh->info.prev_stage, 0xff);
  EXPECT_EQ(sh->info.max_subgroup_size, 128);
  EXPECT_TRUE(sh->info.internal);
  EXPECT_STREQ(sh->info.name, "test");

  // A new body: the start block in the list, the end block outside, linked.
  pyr_function_impl *impl = s.impl();
  EXPECT_EQ(pyr_list_length(&impl->body), 1u);
  pyr_block *start = pyr_start_block(impl);
  EXPECT_EQ(start->successors[0], impl->end_block);
  // This stops the test on a wrong count, because the next line reads the first predecessor.
  ASSERT_EQ(pyr_block_num_preds(impl->end_block), 1u);
  EXPECT_EQ(pyr_block_preds_begin(impl->end_block)[0], start);
  EXPECT_EQ(impl->structured, 1u);

  // A new loop's block is its own successor and predecessor.
  pyr_loop *loop = pyr_loop_create(impl);
  pyr_block *header = pyr_loop_first_block(loop);
  EXPECT_EQ(header->successors[0], header);
  ASSERT_EQ(pyr_block_num_preds(header), 1u);
  EXPECT_EQ(pyr_block_preds_begin(header)[0], header);
  EXPECT_TRUE(loop->divergent_break && loop->divergent_continue);

  // A value of a detached instruction is numbered on insertion.
  pyr_load_const_instr *lc = pyr_load_const_instr_create(sh, 1, 32);
  EXPECT_EQ(lc->def.index, 0xffffffffu);
  // The index comes from ssa_alloc, which then moves on by one. With ssa_alloc at n, the constant
  // gets n and the counter becomes n + 1, so the counter stays above the indices handed out.
  unsigned before = impl->ssa_alloc;
  pyr_builder_instr_insert(&s.b, &lc->instr);
  EXPECT_EQ(lc->def.index, before);
  EXPECT_EQ(impl->ssa_alloc, before + 1);
}

TEST(PyrRecords, VariableNamesAndModes)
{
  simple_shader s;
  pyr_shader *sh = s.shader();
  pyr_variable *v = pyr_variable_create(sh, pyr_var_shader_in, glsl_vec_type(4), "abcdefghijklmno");
  // Comparing pointers, not text, shows where the name is stored. 15 characters and the terminator
  // take 16 bytes; one character more moves the name out of the variable.
  EXPECT_EQ(v->name, v->name_storage); // 15 characters fit inline
  pyr_variable_set_name(sh, v, "abcdefghijklmnop");
  EXPECT_NE(v->name, v->name_storage); // 16 do not
  EXPECT_STREQ(v->name, "abcdefghijklmnop");
  // The result is the length without the terminator: "in_7" gives 4. The name is short again, so
  // it returns to the inline storage although the previous one was outside.
  EXPECT_EQ(pyr_variable_set_namef(sh, v, "in_%d", 7), 4);
  EXPECT_EQ(v->name, v->name_storage);
  // The prefix has 22 characters and the number 5, hence 27, too long for the inline storage.
  EXPECT_EQ(pyr_variable_set_namef(sh, v, "a_long_generated_name_%d", 12345), 27);
  EXPECT_STREQ(v->name, "a_long_generated_name_12345");

  pyr_variable *w = pyr_variable_create_zeroed(sh);
  // The name moves instead of being copied: afterwards v has a null name, which must not be read
  // as a string until v is named again.
  pyr_variable_steal_name(sh, w, v);
  EXPECT_STREQ(w->name, "a_long_generated_name_12345");
  EXPECT_EQ(v->name, nullptr);

  // Defaults by mode: inputs read-only and smooth outside vertex shaders.
  EXPECT_TRUE(v->data.read_only);
  EXPECT_EQ(v->data.interpolation, 1u);
  pyr_variable *u = pyr_variable_create(sh, pyr_var_uniform, glsl_vec_type(1), "u");
  EXPECT_TRUE(u->data.read_only);

  // A function temporary never joins the shader list.
  unsigned n = pyr_list_length(&sh->variables);
  pyr_variable *t = pyr_variable_create_zeroed(sh);
  t->data.mode = pyr_var_function_temp;
  pyr_shader_add_variable(sh, t);
  // A mode with two bits set does not name a single kind of variable, and it is turned away like
  // the function temporary. The list length therefore still equals n after both attempts.
  t->data.mode = pyr_var_uniform | pyr_var_shader_in;
  pyr_shader_add_variable(sh, t);
  EXPECT_EQ(pyr_list_length(&sh->variables), n);
  pyr_variable *local = pyr_local_variable_create(s.impl(), glsl_ivec_type(1), "l");
  EXPECT_EQ(pyr_list_length(&s.impl()->locals), 1u);
  EXPECT_EQ(local->data.mode, pyr_var_function_temp);

  // Locations hand out driver locations.
  pyr_variable *o = pyr_get_variable_with_location(sh, pyr_var_shader_out, VARYING_SLOT_VAR0 + 1, glsl_vec_type(4));
  EXPECT_EQ(o->data.driver_location, 0u);
  // A second request for the same mode and location finds the existing variable, so num_outputs
  // stays at 1 and no further driver location is used up.
  EXPECT_EQ(pyr_get_variable_with_location(sh, pyr_var_shader_out, VARYING_SLOT_VAR0 + 1, glsl_vec_type(4)), o);
  EXPECT_EQ(sh->num_outputs, 1u);
  const int16_t tokens[4] = {1, 2, 3, 4};
  pyr_variable *st = pyr_state_variable_create(sh, glsl_vec_type(4), "state", tokens);
  EXPECT_EQ(st->num_state_slots, 1u);
  EXPECT_EQ(st->state_slots[0].tokens[3], 4);
  // The counter is 1 although two uniforms exist by now: creating "u" directly did not raise it,
  // while the state variable did.
  EXPECT_EQ(sh->num_uniforms, 1u);
}

TEST(PyrRecords, DebugRecordSitsBeforeTheInstruction)
{
  simple_shader s;
  // The flag is read when an instruction is created, since the record shares its allocation. It
  // has to be set before the first instruction that should carry one.
  s.shader()->has_debug_info = true;
  pyr_alu_instr *alu = pyr_alu_instr_create(s.shader(), pyr_op_iadd);
  ASSERT_TRUE(alu->instr.has_debug_info);
  pyr_instr_debug_info *dbg = pyr_instr_get_debug_info(&alu->instr);
  // The record ends exactly where the instruction begins. The start of the allocation is therefore
  // the record and not the instruction, which matters to whatever frees it.
  EXPECT_EQ((char *)dbg + sizeof(*dbg), (char *)alu);
  EXPECT_EQ(dbg->line, 0u);
  pyr_instr_free(&alu->instr); // frees from the record

  // Builder insertions inherit the cursor instruction's position.
  pyr_def *c = pyr_imm_int(&s.b, 1);
  // The builder's cursor stands after this constant, so the line written here is the one that the
  // following iadd takes over.
  pyr_instr_get_debug_info(pyr_def_instr(c))->line = 42;
  pyr_def *sum = pyr_iadd(&s.b, c, c);
  EXPECT_EQ(pyr_instr_get_debug_info(pyr_def_instr(sum))->line, 42u);
}

// ---------------------------------------------------------------------------
// Instruction operations

TEST(PyrInstr, CursorsAndMoves)
{
  simple_shader s;
  pyr_block *block = pyr_start_block(s.impl());
  // In an empty block both ends are the same position, so cursors of different kinds must still
  // compare equal.
  EXPECT_TRUE(pyr_cursors_equal(pyr_before_block(block), pyr_after_block(block)));
  pyr_def *a = pyr_imm_int(&s.b, 1);
  pyr_def *b = pyr_imm_int(&s.b, 2);
  pyr_def *sum = pyr_iadd(&s.b, a, b);
  pyr_instr *first = pyr_def_instr(a), *last = pyr_def_instr(sum);
  EXPECT_TRUE(pyr_cursors_equal(pyr_before_instr(first), pyr_before_block(block)));
  EXPECT_TRUE(pyr_cursors_equal(pyr_after_instr(last), pyr_after_block(block)));
  EXPECT_FALSE(pyr_cursors_equal(pyr_before_instr(last), pyr_after_block(block)));

  // Moving to where it already stands changes nothing.
  EXPECT_FALSE(pyr_instr_move(pyr_after_instr(pyr_def_instr(b)), last));
  EXPECT_FALSE(pyr_instr_move(pyr_after_block(block), last));
  EXPECT_FALSE(pyr_instr_move(pyr_before_instr(last), last));
  // The order becomes b, a, sum. This stays valid because a constant has no sources and sum still
  // follows both of its operands.
  EXPECT_TRUE(pyr_instr_move(pyr_before_block(block), pyr_def_instr(b)));
  EXPECT_EQ(pyr_block_first_instr(block), pyr_def_instr(b));
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrValidate, ReportsAUseBeforeItsDefinitionInAnyFunction)
{
  // A function without a name is reported as such, not thrown over; a named
  // one under its name.
  for (const char *name : {(const char *)nullptr, "named"}) {
    simple_shader s;
    s.impl()->function->name = name;
    pyr_def *a = pyr_imm_int(&s.b, 1);
    pyr_def *sum = pyr_iadd(&s.b, a, a);
    // The move does not check that definitions come before uses. That is how the test gets a
    // broken shader: sum now stands before the constant it reads.
    pyr_instr_move(pyr_before_instr(pyr_def_instr(a)), pyr_def_instr(sum));
    const std::string report = pyr_validate_shader(s.shader());
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the report begins with this heading.
    EXPECT_EQ(report.rfind(std::string(name ? name : "(unnamed function)") + ":\n", 0), 0u) << report;
    // The longer heading, "(unnamed function):" with its newline, is exactly 20 characters. A
    // longer report must have some text after the heading.
    EXPECT_GT(report.size(), 20u) << report;
  }
}

TEST(PyrInstr, FreeAndDceDeletesTheDeadChain)
{
  simple_shader s;
  pyr_def *x = pyr_imm_int(&s.b, 3);
  pyr_def *kept = pyr_imm_int(&s.b, 4);
  pyr_def *y = pyr_iadd(&s.b, x, x);
  pyr_def *z = pyr_imul(&s.b, y, kept);
  _pyr_build_store_output(&s.b, kept, pyr_imm_int(&s.b, 0));
  pyr_def *w = pyr_ineg(&s.b, z);
  // Deleting w leaves z without a use, then y, then x, and the deletion follows that chain. It
  // stops at kept, which loses its use in z but is still read by the store.
  pyr_cursor c = pyr_instr_free_and_dce(pyr_def_instr(w));
  // x, y, z and w are gone; kept (still used by the store) and the store stay.
  EXPECT_EQ(count_instrs(s.impl(), pyr_instr_type_alu), 0u);
  // The two that remain are kept and the zero offset of the store.
  EXPECT_EQ(count_instrs(s.impl(), pyr_instr_type_load_const), 2u);
  EXPECT_EQ(count_instrs(s.impl(), pyr_instr_type_intrinsic), 1u);
  // The cursor is after the store, which stood before the deleted ineg.
  ASSERT_EQ(c.option, pyr_cursor_after_instr);
  EXPECT_EQ(c.instr->type, pyr_instr_type_intrinsic);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrInstr, UsesRewritingAndComponentMasks)
{
  simple_shader s;
  // The replacements, other and c1, are built before v and the condition. They therefore stand
  // before the uses they take over, and the shader is still valid after the rewriting.
  pyr_def *other = pyr_imm_zero(&s.b, 4, 32);
  pyr_def *c1 = pyr_imm_true(&s.b);
  pyr_def *v = pyr_imm_zero(&s.b, 4, 32);
  pyr_def *yz = pyr_channels(&s.b, v, 0x6);
  pyr_def *w = pyr_channel(&s.b, v, 3);
  // Mask 0x6 reads components 1 and 2, and the channel reads component 3: 0x2 | 0x4 | 0x8 = 0xe.
  // Component 0 is not read by either.
  EXPECT_EQ(pyr_def_components_read(v), 0xeu);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, w, w));
  pyr_pop_if(&s.b, nif);
  // An if condition reads component 0.
  pyr_def *cond = nif->condition.def;
  EXPECT_EQ(pyr_def_components_read(cond), 1u);

  // Rewriting changes which value a source points to and leaves its swizzle alone, so the new
  // value needs the components that the old one was read for. Here both have four.
  pyr_def_rewrite_uses(v, other);
  EXPECT_TRUE(pyr_def_is_unused(v));
  EXPECT_EQ(alu_of(yz)->src[0].src.def, other);
  // The condition of an if is a use as well, though no instruction holds it, and it has to be
  // moved along with the rest.
  pyr_def_rewrite_uses(cond, c1);
  EXPECT_EQ(nif->condition.def, c1);
  EXPECT_PYR_VALID(s.shader());

  // Two 32-bit components cover bits 0 to 63, which are four whole 16-bit ones. In the next line
  // component 1 covers bits 32 to 63, so it becomes components 2 and 3, or 0xc.
  EXPECT_TRUE(pyr_component_mask_can_reinterpret(0x3, 32, 16));
  EXPECT_EQ(pyr_component_mask_reinterpret(0x2, 32, 16), 0xcu);
  EXPECT_TRUE(pyr_component_mask_can_reinterpret(0xc, 16, 32));
  // Component 1 of 16 bits covers bits 16 to 31, just half of a 32-bit component. A mask cannot
  // express half a component, so the conversion is refused; 0xc above covers component 1
  // completely.
  EXPECT_FALSE(pyr_component_mask_can_reinterpret(0x2, 16, 32));
  EXPECT_EQ(pyr_component_mask_reinterpret(0xc, 16, 32), 0x2u);
  // A single bit does not fill a 32-bit component either.
  EXPECT_FALSE(pyr_component_mask_can_reinterpret(0x1, 1, 32));
}

TEST(PyrInstr, RewriteUsesAfterInstrKeepsTheSpanBetween)
{
  simple_shader s;
  pyr_def *a = pyr_imm_int(&s.b, 1);
  pyr_def *u1 = pyr_iadd(&s.b, a, a);
  pyr_def *repl = pyr_imm_int(&s.b, 2);
  pyr_def *u2 = pyr_ineg(&s.b, a);
  // The order is a, u1, repl, u2. The use in u1 stands before repl and must keep a, since repl
  // does not exist yet at that point; u2 comes later and is moved.
  pyr_def_rewrite_uses_after_instr(a, repl, pyr_def_instr(repl));
  EXPECT_EQ(alu_of(u1)->src[0].src.def, a);
  EXPECT_EQ(alu_of(u2)->src[0].src.def, repl);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrInstr, NumberingAndWalks)
{
  simple_shader s;
  pyr_index_blocks(s.impl());
  EXPECT_EQ(pyr_start_block(s.impl())->index, 0u);
  // The end block is numbered straight after the body but is not counted: with one block in the
  // body it has index 1 and num_blocks is 1. An array that is indexed by block and includes the
  // end block needs one more element than num_blocks.
  EXPECT_EQ(s.impl()->end_block->index, 1u);
  EXPECT_EQ(s.impl()->num_blocks, 1u);

  pyr_def *c = pyr_imm_true(&s.b);
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  pyr_def *t = pyr_imm_int(&s.b, 1);
  pyr_push_else(&s.b, nif);
  pyr_def *e = pyr_imm_int(&s.b, 2);
  pyr_pop_if(&s.b, nif);
  pyr_def *phi = pyr_if_phi(&s.b, t, e);
  pyr_loop *loop = pyr_push_loop(&s.b);
  // The continue construct adds a block of its own behind the body, which is why the walk below
  // finds seven blocks. The break that follows still goes into the body.
  pyr_loop_add_continue_construct(loop);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_loop(&s.b, loop);
  EXPECT_PYR_VALID(s.shader());

  // Structured order: start, then, else, merge, header, continue, after.
  std::vector<pyr_block *> order;
  pyr_foreach_block(b, s.impl()) order.push_back(b);
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[1], pyr_if_first_then_block(nif));
  EXPECT_EQ(order[2], pyr_if_first_else_block(nif));
  EXPECT_EQ(order[3], pyr_def_instr(phi)->block);
  EXPECT_EQ(order[5], pyr_loop_first_continue_block(loop));
  std::vector<pyr_block *> rev;
  // Each block is put in front of those already seen, so the reverse walk has to rebuild the
  // forward order exactly.
  pyr_foreach_block_reverse(b, s.impl()) rev.insert(rev.begin(), b);
  EXPECT_EQ(rev, order);
  // With a continue construct present, the last block of the loop's tree is the continue block and
  // not the last one of the body.
  EXPECT_EQ(pyr_cf_node_cf_tree_last(&loop->cf_node), order[5]);
  EXPECT_EQ(pyr_cf_node_cf_tree_next(&nif->cf_node), order[3]);

  // Instruction numbers leave a gap between blocks.
  unsigned next = pyr_index_instrs(s.impl());
  EXPECT_EQ(order[0]->start_ip, 0u);
  EXPECT_EQ(order[1]->start_ip, order[0]->end_ip + 1);
  // The returned number is the first free one, one past the end of the last block in the walk.
  EXPECT_EQ(next, order[6]->end_ip + 1);

  auto *p = pyr_instr_as_phi(pyr_def_instr(phi));
  EXPECT_EQ(pyr_list_length(&p->srcs), 2u);
  // Phi sources are looked up by predecessor block, so their order in the list carries no meaning.
  EXPECT_NE(pyr_phi_get_src_from_block(p, pyr_if_last_then_block(nif)), nullptr);
}

// ---------------------------------------------------------------------------
// Control-flow editing

TEST(PyrControlFlow, BreakBlockMergesIntoTheLoopBody)
{
  simple_shader s;
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_block *header = pyr_loop_first_block(loop);
  pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(&loop->cf_node));
  // The loop has no break yet, so nothing leads to the block after it.
  EXPECT_EQ(pyr_block_num_preds(after), 0u);
  // A header phi keyed by the entry and the back edge.
  pyr_phi_instr *phi = pyr_phi_instr_create(s.shader());
  pyr_block *entry = pyr_start_block(s.impl());
  pyr_def *zero = pyr_imm_zero(&s.b, 1, 32);
  // The constant was built inside the loop, where the cursor stood. As the phi's source for the
  // entry edge it has to be available at the end of the entry block, so it is moved there.
  pyr_instr_move(pyr_after_block(entry), pyr_def_instr(zero));
  // Sources can be added freely while the phi is detached; inserting it further down registers
  // them as uses.
  pyr_phi_instr_add_src(phi, entry, zero);
  pyr_phi_instr_add_src(phi, header, zero);
  pyr_def_init(&phi->instr, &phi->def, 1, 32);
  pyr_instr_insert(pyr_before_block(header), &phi->instr);
  EXPECT_PYR_VALID(s.shader());

  pyr_block *brk = pyr_block_create(s.impl());
  pyr_jump_instr *j = pyr_jump_instr_create(s.shader(), pyr_jump_break);
  // The jump is linked into the loose block by hand, both the list node and the block pointer. The
  // block belongs to no loop yet, so there is no target that a break could be linked to.
  pyr_list_push_tail(&brk->instr_list, &j->instr.node);
  j->instr.block = brk;
  // Two blocks cannot stand side by side in a body, so inserting brk after the header joins its
  // instructions to the header. From here on the jump belongs to the header.
  pyr_cf_node_insert(pyr_after_block(header), &brk->cf_node);
  // The header now ends in the break, leads after the loop and lost its
  // back edge together with the phi source.
  EXPECT_EQ(pyr_block_last_instr(header), &j->instr);
  EXPECT_EQ(header->successors[0], after);
  // The predecessor that remains is the entry block. A phi needs one source per predecessor, so
  // the source for the back edge has to go together with the edge.
  EXPECT_EQ(pyr_block_num_preds(header), 1u);
  EXPECT_EQ(pyr_list_length(&phi->srcs), 1u);
  EXPECT_FALSE(pyr_loop_has_back_edge(loop));
  EXPECT_PYR_VALID(s.shader());

  // Removing it links the header back to itself with an undefined source.
  pyr_instr_remove_v(&j->instr);
  EXPECT_EQ(header->successors[0], header);
  EXPECT_EQ(pyr_list_length(&phi->srcs), 2u);
  EXPECT_TRUE(pyr_loop_has_back_edge(loop));
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrControlFlow, ExtractEdgeCases)
{
  simple_shader s;
  pyr_def *a = pyr_imm_int(&s.b, 1);
  pyr_def *b = pyr_iadd(&s.b, a, a);
  pyr_def *c = pyr_imul(&s.b, b, a);
  pyr_ineg(&s.b, c);
  // The flag is set by hand, without running the analysis, to make visible which of the
  // extractions clears it.
  s.impl()->valid_metadata = pyr_metadata_block_index;

  // Equal cursors: nothing extracted, analyses untouched.
  pyr_cf_list list;
  // "Before b" and "after a" are the same point, since b directly follows a.
  pyr_cf_extract(&list, pyr_before_instr(pyr_def_instr(b)), pyr_after_instr(pyr_def_instr(a)));
  EXPECT_TRUE(pyr_list_is_empty(&list.list));
  EXPECT_EQ(s.impl()->valid_metadata, uint32_t(pyr_metadata_block_index));

  // A range inside one block leaves one block, stitched back together.
  pyr_cf_extract(&list, pyr_before_instr(pyr_def_instr(b)), pyr_after_instr(pyr_def_instr(c)));
  // The extraction first splits the block around b and c, then joins what is left. The constant a
  // and the ineg end up in one block, hence two instructions and a single block in the body.
  EXPECT_EQ(pyr_list_length(&list.list), 1u);
  EXPECT_EQ(pyr_list_length(&s.impl()->body), 1u);
  EXPECT_EQ(s.impl()->valid_metadata, 0u);
  pyr_block *rest = pyr_start_block(s.impl());
  EXPECT_EQ(pyr_list_length(&rest->instr_list), 2u);
  EXPECT_EQ(rest->successors[0], s.impl()->end_block);

  // Deleting code whose values are used outside leaves undefined values.
  pyr_cf_delete(&list);
  pyr_instr *top = pyr_block_first_instr(rest);
  EXPECT_EQ(top->type, pyr_instr_type_undef);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrControlFlow, RemoveAfterNode)
{
  simple_shader s;
  pyr_def *c = pyr_imm_true(&s.b);
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  pyr_def *t = pyr_imm_int(&s.b, 1);
  pyr_push_else(&s.b, nif);
  pyr_def *e = pyr_imm_int(&s.b, 2);
  pyr_pop_if(&s.b, nif);
  pyr_def *phi = pyr_if_phi(&s.b, t, e);
  pyr_def *use = pyr_iadd(&s.b, phi, phi);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_loop(&s.b, loop);
  pyr_ineg(&s.b, use);
  // Checking here separates mistakes in building the shader from mistakes of the removal below.
  ASSERT_PYR_VALID(s.shader());

  // The phi, its use, the loop and the ineg all stand behind the if and disappear. One empty block
  // stays, since a body has to end in a block, and it takes over the link to the end block.
  pyr_remove_after_cf_node(&nif->cf_node);
  EXPECT_TRUE(pyr_cf_node_is_last(pyr_cf_node_next(&nif->cf_node)));
  pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(&nif->cf_node));
  EXPECT_TRUE(pyr_list_is_empty(&after->instr_list));
  EXPECT_EQ(after->successors[0], s.impl()->end_block);
  EXPECT_EQ(count_instrs(s.impl(), pyr_instr_type_phi), 0u);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrControlFlow, ContinueConstructsAndJumpRemoval)
{
  simple_shader s;
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_def *c = pyr_imm_true(&s.b);
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  // This is the block after the if, at the end of the body. It is remembered before the construct
  // is added, so that the test can follow how its successor changes.
  pyr_block *last = pyr_loop_last_block(loop);
  pyr_loop_add_continue_construct(loop);
  pyr_block *header = pyr_loop_first_block(loop);
  pyr_block *cont = pyr_loop_first_continue_block(loop);
  // The two are the block before the loop and the continue block. The end of the body no longer
  // reaches the header directly, but through the continue block.
  ASSERT_EQ(pyr_block_num_preds(header), 2u);
  EXPECT_EQ(last->successors[0], cont);
  EXPECT_EQ(cont->successors[0], header);
  EXPECT_PYR_VALID(s.shader());

  // A phi in the continue block gets an undefined source when the last
  // body block's jump goes away.
  pyr_builder b = pyr_builder_at(pyr_after_block(last));
  // The explicit continue leads to the same block that falling through would reach. Removing it
  // later must nevertheless take the edge away and put it back, and that touches the phi.
  pyr_jump(&b, pyr_jump_continue);
  pyr_phi_instr *phi = pyr_phi_instr_create(s.shader());
  pyr_def_init(&phi->instr, &phi->def, 1, 32);
  pyr_instr_insert(pyr_before_block(cont), &phi->instr);
  pyr_phi_src *src = pyr_phi_instr_add_src(phi, last, c);
  // The phi is already in the block, so its insertion did not see this source. It has to be
  // registered by hand, or the use list of c would not contain it.
  pyr_src_register(&src->src);
  pyr_instr_remove_v(pyr_block_last_instr(last));
  EXPECT_EQ(last->successors[0], cont);
  EXPECT_EQ(pyr_list_length(&phi->srcs), 1u);
  // Dropping the old edge dropped the source that read c, and the new edge came with a fresh
  // undefined one. The count is still 1, so just the type of the defining instruction shows the
  // exchange.
  EXPECT_EQ(pyr_def_instr(pyr_phi_get_src_from_block(phi, last)->src.def)->type, pyr_instr_type_undef);
  pyr_instr_remove_v(&phi->instr);

  // Without the construct the end of the body leads straight to the header again. The header keeps
  // two predecessors, now the block before the loop and the last block of the body.
  pyr_loop_remove_continue_construct(loop);
  EXPECT_FALSE(pyr_loop_has_continue_construct(loop));
  EXPECT_EQ(last->successors[0], header);
  EXPECT_EQ(pyr_block_num_preds(header), 2u);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrControlFlow, ReinsertIntoAnotherBodyRetargetsHalts)
{
  simple_shader s;
  pyr_def *c = pyr_imm_true(&s.b);
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  pyr_jump(&s.b, pyr_jump_halt);
  pyr_push_else(&s.b, nif);
  pyr_jump(&s.b, pyr_jump_return);
  pyr_pop_if(&s.b, nif);
  pyr_block *then_block = pyr_if_last_then_block(nif), *else_block = pyr_if_last_else_block(nif);

  pyr_function *other = pyr_function_create(s.shader(), "other");
  pyr_function_impl *oi = pyr_function_impl_create(other);
  pyr_builder ob = pyr_builder_create(oi);
  ob.cursor = pyr_after_impl(oi);
  pyr_def *oc = pyr_imm_true(&ob);

  pyr_cf_list list;
  pyr_cf_extract(&list, pyr_before_cf_node(&nif->cf_node), pyr_after_cf_node(&nif->cf_node));
  // The condition belongs to the first body and may not be read from another function. Clearing it
  // takes the use off c before the move, and a condition from the new body is set afterwards.
  pyr_if_rewrite_condition(nif, nullptr);
  pyr_cf_reinsert(&list, pyr_after_instr(pyr_def_instr(oc)));
  pyr_if_rewrite_condition(nif, oc);
  EXPECT_EQ(then_block->impl, oi);
  // A halt leads to the end block of the body it stands in, so reinsertion has to point it at the
  // new one.
  EXPECT_EQ(then_block->successors[0], oi->end_block);
  EXPECT_EQ(else_block->successors[0], s.impl()->end_block); // returns keep their links
  // The return still leads to the first body's end block, which neither body could validate with.
  // Removing the jump lets the else block fall through within its new body.
  pyr_instr_remove_v(pyr_block_last_instr(else_block));
  // Each body is validated by itself; an empty report means that nothing was found.
  EXPECT_EQ(pyr_validate_impl(oi), "");
  EXPECT_EQ(pyr_validate_impl(s.impl()), "");
}

// ---------------------------------------------------------------------------
// Builder

TEST(PyrBuilder, FinishStepSizes)
{
  simple_shader s;
  pyr_def *v2 = pyr_imm_zero(&s.b, 2, 32);
  pyr_def *v4 = pyr_imm_zero(&s.b, 4, 32);
  pyr_def *sum = pyr_fadd(&s.b, v2, v4);
  EXPECT_EQ(sum->num_components, 4u);
  // The result takes the larger size, 4. The swizzle of the shorter operand repeats its last
  // component from there on: 0, 1, 1, 1 and so on up to entry 15. The operand with four components
  // keeps 3 at position 3.
  EXPECT_EQ(alu_of(sum)->src[0].swizzle[2], 1u);
  EXPECT_EQ(alu_of(sum)->src[0].swizzle[15], 1u);
  EXPECT_EQ(alu_of(sum)->src[1].swizzle[3], 3u);
  // A comparison has a fixed result size of one bit, whatever the width of its operands.
  EXPECT_EQ(pyr_flt(&s.b, v4, v4)->bit_size, 1u);
  pyr_def *h = pyr_imm_zero(&s.b, 1, 16);
  pyr_def *m = pyr_build_alu1(&s.b, pyr_op_mov, h);
  EXPECT_EQ(m->bit_size, 16u);
  // The width follows the shifted value, 16 bits, and not the 32-bit shift count.
  EXPECT_EQ(pyr_ishl(&s.b, h, pyr_imm_int(&s.b, 1))->bit_size, 16u);
  EXPECT_EQ(pyr_vec3(&s.b, h, h, h)->num_components, 3u);

  // Float controls are masked by the opcode.
  s.b.fp_math_ctrl = pyr_fp_exact | pyr_fp_preserve_all;
  EXPECT_EQ(alu_of(pyr_fadd(&s.b, v4, v4))->fp_math_ctrl, 0x3f);
  EXPECT_EQ(alu_of(pyr_fmax(&s.b, v4, v4))->fp_math_ctrl, 0x07);
  EXPECT_EQ(alu_of(pyr_iadd(&s.b, h, h))->fp_math_ctrl, 0);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrBuilder, SwizzlesAndImmediates)
{
  // The options are declared before the shader that points at them, so they are destroyed after
  // it. The assignments below take effect on the next build call because the builder reads them
  // through that pointer.
  pyr_compiler_options opts = {};
  simple_shader s(ZUNA_SHADER_COMPUTE, &opts);
  pyr_def *v2 = pyr_imm_zero(&s.b, 2, 32);
  pyr_def *v4 = pyr_imm_zero(&s.b, 4, 32);
  const unsigned xy[2] = {0, 1};
  // Components 0 and 1 of a two-component value are the whole value in order, so no instruction is
  // built. The same swizzle of four components drops two and needs a mov.
  EXPECT_EQ(pyr_swizzle(&s.b, v2, xy, 2), v2);
  pyr_def *t = pyr_swizzle(&s.b, v4, xy, 2);
  EXPECT_NE(t, v4);
  EXPECT_EQ(alu_of(t)->op, pyr_op_mov);

  // With folding on, a swizzle of a constant is a constant.
  pyr_const_value vals[4] = {{.u32 = 10}, {.u32 = 20}, {.u32 = 30}, {.u32 = 40}};
  pyr_def *k = pyr_build_imm(&s.b, 4, 32, vals);
  s.b.constant_fold = true;
  const unsigned wz[2] = {3, 2};
  // Swizzle {3, 2} picks 40 and then 30 out of 10, 20, 30, 40, so component 0 of the new constant
  // is 40.
  pyr_def *r = pyr_swizzle(&s.b, k, wz, 2);
  ASSERT_EQ(pyr_def_instr(r)->type, pyr_instr_type_load_const);
  EXPECT_EQ(pyr_instr_as_load_const(pyr_def_instr(r))->value[0].u32, 40u);
  // Folding is switched off again because the operands below derive from constants; the checks
  // need real instructions whose opcode can be read.
  s.b.constant_fold = false;

  pyr_def *x = pyr_channel(&s.b, v4, 0);
  // 8 is 2 to the power of 3, so the multiplication becomes a shift by 3. 6 is not a power of two
  // and stays an imul, as does 8 once prefer_imul is set.
  pyr_def *sh = pyr_imul_imm(&s.b, x, 8);
  EXPECT_EQ(alu_of(sh)->op, pyr_op_ishl);
  EXPECT_EQ(pyr_src_as_const_value(alu_of(sh)->src[1].src)[0].u32, 3u);
  EXPECT_EQ(alu_of(pyr_imul_imm(&s.b, x, 6))->op, pyr_op_imul);
  opts.prefer_imul = 1;
  EXPECT_EQ(alu_of(pyr_imul_imm(&s.b, x, 8))->op, pyr_op_imul);
  pyr_def *h = pyr_imm_zero(&s.b, 1, 16);
  // The immediate is first cut to the width of the operand: 0x10001 in 16 bits is 1, and
  // multiplying by 1 returns the operand itself.
  EXPECT_EQ(pyr_imul_imm(&s.b, h, 0x10001), h); // cut to 1
  // In 16 bits 0xffff has every bit set. The "and" therefore changes nothing and returns h, while
  // the "or" further down no longer depends on h and gives a constant.
  EXPECT_EQ(pyr_iand_imm(&s.b, h, 0xffff), h);
  EXPECT_EQ(pyr_iadd_imm(&s.b, x, 0), x);
  EXPECT_EQ(pyr_def_instr(pyr_ior_imm(&s.b, h, 0xffff))->type, pyr_instr_type_load_const);
  // prefer_imul is still set here; it concerns multiplications and does not stop a division by 4
  // from becoming a shift.
  EXPECT_EQ(alu_of(pyr_udiv_imm(&s.b, x, 4))->op, pyr_op_ushr);
  // Without has_amul the call falls back to the ordinary multiplication, which would stay an imul
  // if prefer_imul were still set. With has_amul the dedicated opcode is used even for a power of
  // two.
  opts.prefer_imul = 0;
  EXPECT_EQ(alu_of(pyr_amul_imm(&s.b, x, 4))->op, pyr_op_ishl);
  opts.has_amul = 1;
  EXPECT_EQ(alu_of(pyr_amul_imm(&s.b, x, 4))->op, pyr_op_amul);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrBuilder, BitRegrouping)
{
  simple_shader s;
  pyr_def *q = pyr_imm_zero(&s.b, 2, 32);
  // Two 32-bit components make exactly 64 bits, and that pair of sizes has a packing opcode of its
  // own.
  pyr_def *d = pyr_pack_bits(&s.b, q, 64);
  EXPECT_EQ(alu_of(d)->op, pyr_op_pack_64_2x32);
  pyr_def *bytes = pyr_bitcast_vector(&s.b, q, 8);
  // 2 x 32 = 64 bits, divided into bytes, gives 8 components.
  EXPECT_EQ(bytes->num_components, 8u);
  EXPECT_EQ(bytes->bit_size, 8u);
  pyr_def *srcs[2] = {q, q};
  // The sources count as one run of 128 bits. Two 32-bit components starting at bit 32 cover bits
  // 32 to 95: the second component of the first source and the first of the second.
  pyr_def *mid = pyr_extract_bits(&s.b, srcs, 2, 32, 2, 32);
  EXPECT_EQ(mid->num_components, 2u);
  pyr_def *idx = pyr_channel(&s.b, q, 0);
  // The index is the result of a mov, not a constant, so the component is chosen at run time
  // through selects.
  pyr_def *e = pyr_vector_extract(&s.b, pyr_imm_zero(&s.b, 4, 32), idx);
  EXPECT_EQ(alu_of(e)->op, pyr_op_bcsel);
  // A constant index is resolved while building. 7 lies outside the two components of q, so the
  // result is undefined instead of an out-of-range read.
  EXPECT_EQ(pyr_def_instr(pyr_vector_extract(&s.b, q, pyr_imm_int(&s.b, 7)))->type, pyr_instr_type_undef);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrBuilder, VariablesTexturesAndTop)
{
  simple_shader s;
  pyr_variable *v = pyr_variable_create(s.shader(), pyr_var_shader_out, glsl_vec_type(1), "o");
  pyr_def *x = pyr_imm_float(&s.b, 1.0f);
  pyr_store_var(&s.b, v, x, 0x3);
  auto *store = pyr_instr_as_intrinsic(pyr_block_last_instr(pyr_start_block(s.impl())));
  EXPECT_EQ(store->intrinsic, pyr_intrinsic_store_deref);
  // Mask 0x3 names two components, but the variable has one; the mask is cut to 0x1.
  EXPECT_EQ(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK), 1u);
  // A mask of 0 means the whole value, which is again 0x1 here and not a store that writes
  // nothing.
  pyr_store_var(&s.b, v, pyr_imm_zero(&s.b, 1, 32), 0);
  store = pyr_instr_as_intrinsic(pyr_block_last_instr(pyr_start_block(s.impl())));
  EXPECT_EQ(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK), 1u);
  pyr_def *loaded = pyr_load_var(&s.b, v);
  EXPECT_EQ(loaded->num_components, 1u);
  EXPECT_EQ(pyr_intrinsic_instr_dest_type(pyr_instr_as_intrinsic(pyr_def_instr(loaded))), pyr_type_float32);

  pyr_tex_builder t = {};
  t.dim = GLSL_SAMPLER_DIM_2D;
  t.texture_index = 1;
  // No lod was given, yet the size query of a 2D texture gets a lod source, as sizes differ by mip
  // level. A buffer has no levels, so the query below goes without one and the lookup returns a
  // negative index.
  pyr_def *size = pyr_build_tex_struct(&s.b, pyr_texop_txs, t);
  auto *tex = pyr_instr_as_tex(pyr_def_instr(size));
  EXPECT_EQ(size->num_components, 2u);
  EXPECT_EQ(tex->dest_type, pyr_type_int32);
  EXPECT_GE(pyr_tex_instr_src_index(tex, pyr_tex_src_lod), 0);
  t.dim = GLSL_SAMPLER_DIM_BUF;
  tex = pyr_instr_as_tex(pyr_def_instr(pyr_build_tex_struct(&s.b, pyr_texop_txs, t)));
  EXPECT_LT(pyr_tex_instr_src_index(tex, pyr_tex_src_lod), 0);
  t.dim = GLSL_SAMPLER_DIM_2D;
  t.coord = pyr_imm_zero(&s.b, 2, 32);
  t.lod = pyr_imm_float(&s.b, 0.0f);
  t.comparator = pyr_imm_float(&s.b, 0.5f);
  tex = pyr_instr_as_tex(pyr_def_instr(pyr_build_tex_struct(&s.b, pyr_texop_tex, t)));
  // An explicit lod turns the plain sample into txl. The comparator makes it a shadow lookup,
  // whose result is a single component.
  EXPECT_EQ(tex->op, pyr_texop_txl);
  EXPECT_TRUE(tex->is_shadow);
  EXPECT_EQ(tex->def.num_components, 1u);
  EXPECT_EQ(tex->coord_components, 2u);

  // Inserting at the top while the cursor is there keeps later builds after it.
  pyr_builder top = pyr_builder_at(pyr_before_cf_list(&s.impl()->body));
  pyr_undef_instr *u = pyr_undef_instr_create(s.shader(), 1, 32);
  // The builder's cursor stood at the place of the insertion. It has to move behind the new
  // instruction; otherwise the constant built next would land in front of the undef.
  pyr_builder_instr_insert_at_top(&top, &u->instr);
  pyr_def *after = pyr_imm_int(&top, 5);
  EXPECT_EQ(pyr_instr_next(&u->instr), pyr_def_instr(after));
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrBuilder, FragCoordBySplitOptions)
{
  struct {
    bool split, pixel, rcp;
    unsigned n;
    // The number of loads expected. Unsplit, one intrinsic delivers all four components. Split,
    // the first two come from one load, the third adds a second and the fourth a third, so n = 2,
    // 3, 4 gives 1, 2, 3.
    unsigned intrinsics;
  } cases[] = {
      {false, false, false, 4, 1}, {true, false, false, 2, 1}, {true, true, false, 2, 1},
      {true, false, false, 3, 2}, {true, false, true, 4, 3},
  };
  for (auto &c : cases) {
    // Each case starts from cleared options, and they outlive the shader built with them in the
    // same round.
    pyr_compiler_options opts = {};
    opts.has_fragcoord_split = c.split;
    opts.has_pixel_coord = c.pixel;
    opts.has_frag_coord_w_rcp = c.rcp;
    simple_shader s(ZUNA_SHADER_FRAGMENT, &opts);
    pyr_def *fc = pyr_build_frag_coord(&s.b, c.n);
    EXPECT_EQ(fc->num_components, c.n);
    EXPECT_EQ(count_instrs(s.impl(), pyr_instr_type_intrinsic), c.intrinsics);
    EXPECT_PYR_VALID(s.shader());
  }
}

// A lowering callback turning every ineg into isub(0, x).
pyr_def *lower_ineg(pyr_builder *b, pyr_instr *instr, void *data)
{
  // Null tells the driver to leave the instruction alone. A returned value makes it redirect the
  // uses of the old one.
  if (instr->type != pyr_instr_type_alu || pyr_instr_as_alu(instr)->op != pyr_op_ineg)
    return nullptr;
  pyr_def *x = pyr_instr_as_alu(instr)->src[0].src.def;
  ++*(unsigned *)data;
  // The zero gets the width of x, since both operands of isub must agree.
  return pyr_isub(b, pyr_imm_intN_t(b, 0, x->bit_size), x);
}

// Wraps every ineg in another ineg that uses it.
pyr_def *wrap_ineg(pyr_builder *b, pyr_instr *instr, void *)
{
  if (instr->type != pyr_instr_type_alu || pyr_instr_as_alu(instr)->op != pyr_op_ineg ||
      instr->pass_flags)
    return nullptr;
  pyr_def *w = pyr_ineg(b, &pyr_instr_as_alu(instr)->def);
  // The wrapper is itself an ineg. Marking it keeps the callback from wrapping it in turn, should
  // the walk reach it.
  pyr_def_instr(w)->pass_flags = 1;
  return w;
}

TEST(PyrBuilder, LoweringDriver)
{
  simple_shader s;
  pyr_def *a = pyr_imm_int(&s.b, 3);
  pyr_def *n = pyr_ineg(&s.b, a);
  pyr_def *user = pyr_iadd(&s.b, n, n);
  unsigned count = 0;
  pyr_metadata_require(s.impl(), pyr_metadata_block_index | pyr_metadata_dominance |
                                    pyr_metadata_dominance_lca | pyr_metadata_instr_index);
  EXPECT_TRUE(pyr_shader_lower_instructions(s.shader(), nullptr, lower_ineg, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(alu_of(alu_of(user)->src[0].src.def)->op, pyr_op_isub);
  // Replacing instructions does not keep each analysis: four were required above, and 0x83 has
  // three bits set.
  EXPECT_EQ(s.impl()->valid_metadata, 0x83u);
  // The first run left no ineg behind, so there is nothing to do and the driver reports no
  // progress.
  EXPECT_FALSE(pyr_shader_lower_instructions(s.shader(), nullptr, lower_ineg, &count));
  EXPECT_PYR_VALID(s.shader());

  // A replacement that uses the old value keeps it; only old uses move.
  pyr_def *n2 = pyr_ineg(&s.b, a);
  pyr_def *user2 = pyr_iadd(&s.b, n2, a);
  // The new ineg reads n2, so n2 has to stay, and its use inside the wrapper must not be
  // redirected, or the wrapper would read itself. The use in user2 existed before and moves to the
  // wrapper.
  EXPECT_TRUE(pyr_shader_lower_instructions(s.shader(), nullptr, wrap_ineg, nullptr));
  pyr_def *wrapped = alu_of(user2)->src[0].src.def;
  EXPECT_NE(wrapped, n2);
  EXPECT_EQ(alu_of(wrapped)->src[0].src.def, n2);
  EXPECT_PYR_VALID(s.shader());
}

// The uses of each value in program order, as (user's place, source).
std::vector<std::vector<std::pair<unsigned, unsigned>>> use_lists(pyr_function_impl *impl)
{
  // The order is collected first so that a user can be recorded by its position. Pointers would
  // differ between two separately built shaders and could not be compared.
  std::vector<pyr_instr *> order;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) order.push_back(instr);
  }
  std::vector<std::vector<std::pair<unsigned, unsigned>>> lists;
  for (pyr_instr *instr : order) {
    pyr_def *def = pyr_instr_def(instr);
    if (!def)
      continue;
    // A value without uses still gets an empty list, so the same index means the same value in
    // both runs.
    lists.emplace_back();
    pyr_foreach_use_including_if(src, def) {
      // This works for ALU users alone; a test that adds an if or an intrinsic as a user would
      // need another way to name the source.
      pyr_alu_instr *user = pyr_instr_as_alu(pyr_src_parent_instr(src));
      unsigned place = unsigned(std::find(order.begin(), order.end(), &user->instr) - order.begin());
      // The source is the first member of its ALU source, so the cast and the subtraction give its
      // number within the user. Uses are kept in list order and not sorted, because that order is
      // what gets compared.
      lists.back().emplace_back(place, unsigned((const pyr_alu_src *)src - user->src));
    }
  }
  return lists;
}

pyr_def *swap_pq(pyr_def *d, void *data)
{
  // p and q change places; other values pass through unchanged.
  pyr_def **pq = (pyr_def **)data;
  return d == pq[0] ? pq[1] : d == pq[1] ? pq[0] : d;
}

// The one-walk move leaves the IR and every use list as the removal, the
// mapping and the insertion do, with sources that swap values, repeat a
// value and join lists with other users, at each kind of cursor.
TEST(PyrBuilder, MovedInstructionKeepsUseOrder)
{
  for (unsigned where = 0; where < 3; where++) {
    for (bool map : {false, true}) {
      std::vector<std::vector<std::pair<unsigned, unsigned>>> lists[2];
      for (unsigned one_walk = 0; one_walk < 2; one_walk++) {
        simple_shader s;
        pyr_def *p = pyr_imm_int(&s.b, 1), *q = pyr_imm_int(&s.b, 2);
        pyr_def *x = pyr_iadd(&s.b, p, q);
        pyr_def *y = pyr_imul(&s.b, q, p);
        // z reads p twice and y once, so the moved instruction's uses share a list with repeated
        // users.
        pyr_def *z = pyr_iadd3(&s.b, p, y, p);
        pyr_def *pq[2] = {p, q};
        // Cursors 1 and 2 are the same place, since z ends the block, but are expressed
        // differently and may take different paths through the move.
        pyr_cursor to = where == 0   ? pyr_before_instr(pyr_def_instr(z))
                        : where == 1 ? pyr_after_instr(pyr_def_instr(z))
                                     : pyr_after_block(pyr_start_block(s.impl()));
        pyr_instr *moved = pyr_def_instr(x);
        if (one_walk) {
          pyr_instr_move_mapped(to, moved, map ? swap_pq : nullptr, pq);
        } else {
          // The order matters: removal takes the sources off the use lists, after which their
          // values can be overwritten directly. The insertion then registers the new values.
          // Overwriting a registered source would leave it on the wrong list.
          pyr_instr_remove_v(moved);
          if (map)
            pyr_visit_srcs(moved, [&pq](pyr_src *src) {
              src->def = swap_pq(src->def, pq);
              return true;
            });
          pyr_instr_insert(to, moved);
        }
        // The block starts as p, q, x, y, z. Moved before z, x directly follows y; with the other
        // two cursors it goes to the end, and z follows y.
        EXPECT_EQ(pyr_instr_next(pyr_def_instr(y)), where == 0 ? moved : pyr_def_instr(z));
        EXPECT_EQ(alu_of(x)->src[0].src.def, map ? q : p);
        lists[one_walk] = use_lists(s.impl());
      }
      EXPECT_EQ(lists[0], lists[1]) << "cursor " << where << ", map " << map;
    }
  }
}

// ---------------------------------------------------------------------------
// Queries

TEST(PyrQueries, SystemValuesAndReordering)
{
  // pyr_num_intrinsics is the answer for "no intrinsic", one past the last valid opcode. In the
  // other direction SYSTEM_VALUE_MAX plays that part, as the store_output check shows.
  EXPECT_EQ(pyr_intrinsic_from_system_value(SYSTEM_VALUE_MAX), pyr_num_intrinsics);
  EXPECT_EQ(pyr_intrinsic_from_system_value(SYSTEM_VALUE_VERTICES_IN), pyr_intrinsic_load_patch_vertices_in);
  EXPECT_EQ(pyr_intrinsic_from_system_value(SYSTEM_VALUE_TESS_COORD), pyr_intrinsic_load_tess_coord);
  EXPECT_EQ(pyr_intrinsic_from_system_value(SYSTEM_VALUE_INSTANCE_INDEX), pyr_num_intrinsics);
  // The mapping is not one to one: this value is loaded through load_tess_coord, yet the xy form
  // leads back to it too. The scan below could not find such an entry and skips it.
  EXPECT_EQ(pyr_system_value_from_intrinsic(pyr_intrinsic_load_tess_coord_xy), unsigned(SYSTEM_VALUE_TESS_COORD));
  EXPECT_EQ(pyr_system_value_from_intrinsic(pyr_intrinsic_load_patch_vertices_in), unsigned(SYSTEM_VALUE_VERTICES_IN));
  EXPECT_EQ(pyr_system_value_from_intrinsic(pyr_intrinsic_store_output), unsigned(SYSTEM_VALUE_MAX));
  // Every intrinsic but the four named in the query names the first system
  // value loaded through it, as a scan of the forward table finds it.
  for (unsigned i = 0; i < pyr_num_intrinsics; i++) {
    const pyr_intrinsic_op op = pyr_intrinsic_op(i);
    if (op == pyr_intrinsic_load_barycentric_model || op == pyr_intrinsic_load_gs_header_qsc ||
        op == pyr_intrinsic_load_tcs_header_qsc || op == pyr_intrinsic_load_tess_coord_xy)
      continue;
    // The same constant serves as the "not found" answer and as the condition to keep searching,
    // so the scan stops at the lowest system value that matches.
    unsigned first = SYSTEM_VALUE_MAX;
    for (unsigned sv = 0; sv < SYSTEM_VALUE_MAX && first == SYSTEM_VALUE_MAX; sv++)
      if (pyr_intrinsic_from_system_value(sv) == op)
        first = sv;
    EXPECT_EQ(pyr_system_value_from_intrinsic(op), first) << pyr_intrinsic_infos[i].name;
  }

  simple_shader s(ZUNA_SHADER_FRAGMENT);
  pyr_variable *u = pyr_variable_create(s.shader(), pyr_var_uniform, glsl_vec_type(1), "u");
  pyr_variable *b = pyr_variable_create(s.shader(), pyr_var_mem_ssbo, glsl_vec_type(1), "b");
  auto *lu = pyr_instr_as_intrinsic(pyr_def_instr(pyr_load_var(&s.b, u)));
  auto *lb = pyr_instr_as_intrinsic(pyr_def_instr(pyr_load_var(&s.b, b)));
  // A uniform does not change while the shader runs, so its load may be moved. Buffer memory can
  // be written in between. Volatile access takes the permission away from the uniform load as
  // well.
  EXPECT_TRUE(pyr_intrinsic_can_reorder(lu));
  EXPECT_FALSE(pyr_intrinsic_can_reorder(lb));
  pyr_intrinsic_set(lu, PYR_INTRINSIC_ACCESS, ACCESS_VOLATILE);
  EXPECT_FALSE(pyr_intrinsic_can_reorder(lu));
  pyr_def *d = _pyr_build_ddx(&s.b, pyr_imm_float(&s.b, 1.0f));
  EXPECT_FALSE(pyr_intrinsic_can_reorder(pyr_instr_as_intrinsic(pyr_def_instr(d))));
  // The fixture was made for the fragment stage, and the answer depends on it.
  EXPECT_TRUE(pyr_shader_supports_implicit_lod(s.shader()));
}

TEST(PyrQueries, ChaseBinding)
{
  simple_shader s;
  pyr_def *idx = pyr_imm_int(&s.b, 0);
  pyr_def *res = _pyr_build_vulkan_resource_index(&s.b, 2, 32, idx, {.desc_set = 1, .binding = 5});
  pyr_def *rfi = _pyr_build_read_first_invocation(&s.b, res);
  pyr_def *v = pyr_vec2(&s.b, pyr_channel(&s.b, rfi, 0), pyr_channel(&s.b, rfi, 1));
  // vec2 of two movs is not the identity of one value; build it from swizzles.
  pyr_scalar sc[2] = {{rfi, 0}, {rfi, 1}};
  pyr_def *vs = pyr_vec_scalars(&s.b, sc, 2);
  // The chase passes through the vector and the read-first-invocation, noting the latter, and ends
  // at the resource index, from which set 1, binding 5 and the single index come.
  pyr_binding bind = pyr_chase_binding(pyr_src_for_ssa(vs));
  EXPECT_TRUE(bind.success);
  EXPECT_TRUE(bind.read_first_invocation);
  EXPECT_EQ(bind.desc_set, 1u);
  EXPECT_EQ(bind.binding, 5u);
  EXPECT_EQ(bind.num_indices, 1u);
  EXPECT_FALSE(pyr_chase_binding(pyr_src_for_ssa(v)).success);
  const unsigned yx[2] = {1, 0};
  // With the components exchanged the value is no longer the binding as it was produced, so the
  // chase must give up instead of looking through the swizzle.
  EXPECT_FALSE(pyr_chase_binding(pyr_src_for_ssa(pyr_swizzle(&s.b, res, yx, 2))).success);
}

TEST(PyrQueries, SlotsAndVaryings)
{
  // 0 means that the slot has no fixed size: a generic varying is as wide as the shader declares
  // it. The point size is always one component.
  EXPECT_EQ(pyr_slot_num_components(VARYING_SLOT_VAR0, ZUNA_SHADER_VERTEX), 0u);
  EXPECT_EQ(pyr_slot_num_components(VARYING_SLOT_PSIZ, ZUNA_SHADER_VERTEX), 1u);
  EXPECT_EQ(pyr_slot_num_components(VARYING_SLOT_TESS_LEVEL_INNER, ZUNA_SHADER_MESH), 0u);
  EXPECT_TRUE(pyr_slot_is_sysval_output(VARYING_SLOT_POS, ZUNA_SHADER_FRAGMENT));
  EXPECT_FALSE(pyr_slot_is_sysval_output(VARYING_SLOT_VAR0, ZUNA_SHADER_FRAGMENT));
  // The position depends on the consumer: a geometry shader reads it as an ordinary input, while a
  // fragment shader does not receive it as a varying.
  EXPECT_TRUE(pyr_slot_is_varying(VARYING_SLOT_POS, ZUNA_SHADER_GEOMETRY));
  EXPECT_FALSE(pyr_slot_is_varying(VARYING_SLOT_POS, ZUNA_SHADER_FRAGMENT));
  EXPECT_FALSE(pyr_slot_is_varying(VARYING_SLOT_PSIZ, -1));

  simple_shader s(ZUNA_SHADER_VERTEX);
  pyr_def *v = pyr_imm_zero(&s.b, 4, 32);
  pyr_def *off = pyr_imm_int(&s.b, 0);
  // The bare slot number can stand for packed semantics, since the location occupies the lowest
  // bits and the remaining fields may be zero.
  _pyr_build_store_output(&s.b, v, off, {.write_mask = 0xf, .io_semantics = VARYING_SLOT_POS});
  auto *pos = pyr_instr_as_intrinsic(pyr_block_last_instr(pyr_start_block(s.impl())));
  _pyr_build_store_output(&s.b, v, off, {.write_mask = 0xf, .io_semantics = VARYING_SLOT_VAR0});
  auto *var0 = pyr_instr_as_intrinsic(pyr_block_last_instr(pyr_start_block(s.impl())));
  // The position is still needed as a system value, so the store stays and the result is false.
  // What changes is bit 28 of its semantics, set for the removed varying use.
  EXPECT_FALSE(pyr_remove_varying(pos, ZUNA_SHADER_FRAGMENT));
  EXPECT_TRUE(pyr_intrinsic_get(pos, PYR_INTRINSIC_IO_SEMANTICS) & (1u << 28));
  // Nothing else reads this slot, so the store itself is deleted and var0 must not be used
  // afterwards. The position store is the one intrinsic left.
  EXPECT_TRUE(pyr_remove_varying(var0, ZUNA_SHADER_FRAGMENT));
  EXPECT_EQ(count_instrs(s.impl(), pyr_instr_type_intrinsic), 1u);
}

TEST(PyrQueries, RewriteImageIntrinsicToIndexedForm)
{
  simple_shader s;
  const glsl_type *t = glsl_image_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_FLOAT);
  pyr_variable *img = pyr_variable_create(s.shader(), pyr_var_image, t, "img");
  // Format and coherent access are set on the variable, not on the load. The indexed form no
  // longer refers to the variable, so both have to be carried over to the intrinsic.
  img->data.image_format = 77;
  img->data.access = ACCESS_COHERENT;
  pyr_deref_instr *d = pyr_build_deref_var(&s.b, img);
  pyr_def *coord = pyr_imm_zero(&s.b, 4, 32), *zero = pyr_imm_int(&s.b, 0);
  pyr_def *handle = pyr_imm_int(&s.b, 3);
  pyr_def *v = _pyr_build_image_deref_load(&s.b, 4, 32, &d->def, coord, zero, zero,
                                           {.image_dim = GLSL_SAMPLER_DIM_2D, .access = ACCESS_NON_WRITEABLE,
                                            .dest_type = pyr_type_float32});
  auto *intr = pyr_instr_as_intrinsic(pyr_def_instr(v));
  // The intrinsic is rewritten in place, so pointers to it stay valid. Its destination type is
  // kept, and the access flags of the load and the variable are combined.
  pyr_rewrite_image_intrinsic(intr, handle, 0);
  EXPECT_EQ(intr->intrinsic, pyr_intrinsic_image_load);
  EXPECT_EQ(pyr_intrinsic_get(intr, PYR_INTRINSIC_DEST_TYPE), pyr_type_float32);
  EXPECT_EQ(pyr_intrinsic_get(intr, PYR_INTRINSIC_FORMAT), 77u);
  EXPECT_EQ(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS), uint64_t(ACCESS_NON_WRITEABLE | ACCESS_COHERENT));
  EXPECT_EQ(intr->src[0].def, handle);
  // The deref loses its use but is not deleted by the rewrite.
  EXPECT_TRUE(pyr_def_is_unused(&d->def));
  // The coordinate source is four components wide, but a 2D image without layers uses two of them.
  EXPECT_EQ(pyr_image_intrinsic_coord_components(intr), 2u);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrBuilder, InstructionsPassMayRemoveTheCurrentInstruction)
{
  simple_shader s;
  pyr_def *a = pyr_imm_int(&s.b, 1);
  pyr_ineg(&s.b, a);
  pyr_ineg(&s.b, a);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_imm_true(&s.b));
  pyr_ineg(&s.b, a);
  pyr_pop_if(&s.b, nif);
  pyr_metadata_require(s.impl(), pyr_metadata_block_index | pyr_metadata_dominance);
  unsigned visited = 0;
  bool progress = pyr_shader_instructions_pass(
      s.shader(),
      [](pyr_builder *b, pyr_instr *instr, void *data) {
        ++*(unsigned *)data;
        if (instr->type != pyr_instr_type_alu || pyr_instr_as_alu(instr)->op != pyr_op_ineg)
          return false;
        // A replacement after the instruction is not visited.
        b->cursor = pyr_after_instr(instr);
        // The operand is fetched before the instruction is removed. No uses need redirecting,
        // because nothing reads the negations in this shader.
        pyr_def *x = pyr_instr_as_alu(instr)->src[0].src.def;
        pyr_isub(b, pyr_imm_int(b, 0), x);
        pyr_instr_remove_v(instr);
        return true;
      },
      pyr_metadata_block_index, &visited);
  EXPECT_TRUE(progress);
  EXPECT_EQ(visited, 5u); // two constants and three negations
  EXPECT_EQ(count_instrs(s.impl(), pyr_instr_type_alu), 3u);
  // The pass made progress, so the dominance information required above is dropped and what the
  // caller named as preserved is kept.
  EXPECT_EQ(s.impl()->valid_metadata, uint32_t(pyr_metadata_block_index));
  EXPECT_PYR_VALID(s.shader());
}

// ---------------------------------------------------------------------------
// Cloning details

TEST(PyrClone, LoopPhisLocalsAndCalls)
{
  simple_shader s;
  pyr_shader *sh = s.shader();
  // A callee declared after main: the clone calls the copy.
  pyr_function *callee = pyr_function_create(sh, "callee");
  pyr_function_impl_create(callee);
  pyr_call_instr *call = pyr_call_instr_create(sh, callee);
  pyr_builder_instr_insert(&s.b, &call->instr);

  pyr_variable *local = pyr_local_variable_create(s.impl(), glsl_ivec_type(1), "tmp");
  pyr_variable *global = pyr_variable_create(sh, pyr_var_mem_shared, glsl_ivec_type(1), "shared");
  pyr_build_deref_var(&s.b, local);
  pyr_build_deref_var(&s.b, global);

  // A loop whose header phi reads a value made at the end of the body.
  pyr_def *zero = pyr_imm_int(&s.b, 0);
  // The block before the loop is noted now because push_loop moves the cursor into the loop.
  // Likewise the block with the back edge is noted below before pop_loop leaves it.
  pyr_block *entry = pyr_cursor_current_block(s.b.cursor);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_block *header = pyr_loop_first_block(loop);
  pyr_phi_instr *phi = pyr_phi_instr_create(sh);
  pyr_def_init(&phi->instr, &phi->def, 1, 32);
  // The phi goes in without sources, since the value of its second one depends on the phi itself
  // and is built later.
  pyr_builder_instr_insert(&s.b, &phi->instr);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ilt(&s.b, &phi->def, zero));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  pyr_def *next = pyr_iadd_imm(&s.b, &phi->def, 1);
  pyr_block *back = pyr_cursor_current_block(s.b.cursor);
  pyr_pop_loop(&s.b, loop);
  // The phi is already part of the shader, so sources added now must be registered by hand to
  // appear in the use lists.
  pyr_src_register(&pyr_phi_instr_add_src(phi, entry, zero)->src);
  pyr_src_register(&pyr_phi_instr_add_src(phi, back, next)->src);
  ASSERT_PYR_VALID(sh);
  (void)header;

  pyr_shader *copy = pyr_shader_clone(nullptr, sh);
  ASSERT_PYR_VALID(copy);
  // The text dump compares contents; the walk below then makes sure that the references point into
  // the copy and not back at the original.
  EXPECT_EQ(pyr_test_dump_shader(copy), pyr_test_dump_shader(sh));
  pyr_function_impl *ci = pyr_shader_get_entrypoint(copy);
  pyr_function *ccallee = (pyr_function *)pyr_list_last(&copy->functions);
  pyr_loop *cloop = nullptr;
  pyr_foreach_block(b, ci) {
    if (!cloop)
      cloop = pyr_block_get_following_loop(b);
    pyr_foreach_instr(instr, b) {
      if (instr->type == pyr_instr_type_call) {
        EXPECT_EQ(pyr_instr_as_call(instr)->callee, ccallee);
      }
      if (instr->type == pyr_instr_type_deref) {
        pyr_variable *var = pyr_instr_as_deref(instr)->var;
        EXPECT_NE(var, local);
        EXPECT_NE(var, global);
      }
    }
  }
  ASSERT_NE(cloop, nullptr);
  auto *cphi = pyr_instr_as_phi(pyr_block_first_instr(pyr_loop_first_block(cloop)));
  pyr_foreach_phi_src(src, cphi) {
    EXPECT_EQ(src->pred->impl, ci);
    // One source is defined after the phi in program order, so it has no copy yet when the phi is
    // cloned. A clone that forgot to fill it in later would still point at the old body.
    EXPECT_EQ(pyr_def_instr(src->src.def)->block->impl, ci);
  }
  ralloc_free(copy);

  // A body clone keeps shader-wide variables, copies locals.
  pyr_function_impl *bi = pyr_function_impl_clone(sh, s.impl());
  pyr_foreach_block(b, bi) {
    pyr_foreach_instr(instr, b) {
      if (instr->type == pyr_instr_type_deref) {
        pyr_variable *var = pyr_instr_as_deref(instr)->var;
        // The clone lives in the same shader, so it may share the global. The local belongs to the
        // original body and must have been replaced by another function temporary.
        EXPECT_TRUE(var == global || (var != local && var->data.mode == pyr_var_function_temp));
      }
    }
  }

  // A list clone leaves uses of outside values on the originals.
  pyr_cf_list src_list, dst_list;
  pyr_cf_extract(&src_list, pyr_before_cf_node(&loop->cf_node), pyr_after_cf_node(&loop->cf_node));
  // With no remap table, values defined outside the list are not replaced, so the copy reads the
  // same zero as the original loop.
  pyr_cf_list_clone(&dst_list, &src_list, &s.impl()->cf_node, nullptr);
  pyr_cf_reinsert(&src_list, pyr_after_impl(s.impl()));
  pyr_cf_reinsert(&dst_list, pyr_after_impl(s.impl()));
  EXPECT_PYR_VALID(sh);
  unsigned zero_uses = 0;
  pyr_foreach_use_including_if(u, zero) zero_uses += u->def == zero;
  // Each loop reads zero twice, in the source of its header phi and in the comparison. Two loops
  // give 2 x 2 = 4, which also shows that the cloned sources were registered.
  EXPECT_EQ(zero_uses, 4u);
}

TEST(PyrClone, InstructionsAndDebugStrings)
{
  simple_shader s;
  pyr_def *a = pyr_imm_int(&s.b, 1), *b = pyr_imm_int(&s.b, 2);
  pyr_def *sum = pyr_iadd(&s.b, a, b);
  auto *copy = pyr_instr_as_alu(pyr_instr_clone(s.shader(), pyr_def_instr(sum)));
  EXPECT_EQ(copy->src[0].src.def, a);
  hash_table *table = _zuna_pointer_hash_table_create(nullptr);
  // The table says that a is to be replaced by b. The deep clone looks up its sources there, while
  // the plain clone above kept a.
  _zuna_hash_table_insert(table, a, b);
  auto *deep = pyr_instr_as_alu(pyr_instr_clone_deep(s.shader(), pyr_def_instr(sum), table));
  EXPECT_EQ(deep->src[0].src.def, b);
  _zuna_hash_table_destroy(table, nullptr);

  // The flag is switched on halfway, so the three instructions built earlier have no record. Just
  // x and y contribute a file name, which is why the loop below tests for null and expects two.
  s.shader()->has_debug_info = true;
  pyr_def *x = pyr_imm_int(&s.b, 3);
  pyr_def *y = pyr_ineg(&s.b, x);
  const char *file = ralloc_strdup(s.shader(), "shader.glsl");
  pyr_instr_get_debug_info(pyr_def_instr(x))->filename = (char *)file;
  pyr_instr_get_debug_info(pyr_def_instr(y))->filename = (char *)file;
  pyr_shader *c = pyr_shader_clone(nullptr, s.shader());
  std::vector<char *> names;
  pyr_foreach_block(blk, pyr_shader_get_entrypoint(c)) {
    pyr_foreach_instr(instr, blk) {
      if (auto *dbg = pyr_instr_get_debug_info(instr); dbg && dbg->filename)
        names.push_back(dbg->filename);
    }
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], names[1]); // one copy per clone
  // The name belongs to the source shader's memory. The clone needs its own string, or freeing the
  // original would leave it with a dangling pointer.
  EXPECT_NE(names[0], file);
  EXPECT_STREQ(names[0], "shader.glsl");
  ralloc_free(c);
}

// An ALU instruction is copied whole when there is no debug information: the
// copy must start as the created one of the general path does, whatever
// passes left on the original.
TEST(PyrClone, AluCopiesStartAsCreatedOnes)
{
  simple_shader s;
  pyr_def *v = pyr_imm_zero(&s.b, 3, 32);
  pyr_def *w = pyr_undef(&s.b, 3, 32);
  pyr_alu_instr *alu = pyr_instr_as_alu(pyr_def_instr(pyr_iadd(&s.b, v, w)));
  // What a copy must carry is given unusual values: the wrap flag, the float controls and a
  // swizzle that is not the identity. The flags, index and analysis results set after them are
  // leftovers that a copy must not inherit.
  alu->no_signed_wrap = true;
  alu->fp_math_ctrl = 5;
  alu->src[1].swizzle[0] = 2;
  alu->src[1].swizzle[2] = 0;
  alu->instr.pass_flags = 7;
  alu->instr.index = 42;
  alu->def.divergent = false;
  alu->def.loop_invariant = true;

  // Both paths are held against the same list of expectations, so a field that one of them forgets
  // shows up as a difference.
  auto check = [&](pyr_alu_instr *c) {
    EXPECT_EQ(c->instr.block, nullptr);
    EXPECT_EQ(c->instr.node.prev, nullptr);
    EXPECT_EQ(c->instr.node.next, nullptr);
    EXPECT_EQ(c->instr.pass_flags, 0);
    EXPECT_EQ(c->instr.index, 0u);
    EXPECT_EQ(c->op, alu->op);
    EXPECT_TRUE(c->no_signed_wrap);
    EXPECT_FALSE(c->no_unsigned_wrap);
    EXPECT_EQ(c->fp_math_ctrl, 5);
    EXPECT_EQ(c->def.num_components, 3);
    EXPECT_EQ(c->def.bit_size, 32);
    EXPECT_EQ(c->def.index, 0xffffffffu);
    EXPECT_TRUE(c->def.divergent);
    EXPECT_FALSE(c->def.loop_invariant);
    EXPECT_TRUE(pyr_def_is_unused(&c->def));
    for (unsigned i = 0; i < 2; i++) {
      EXPECT_EQ(c->src[i].src.def, alu->src[i].src.def);
      EXPECT_EQ(pyr_src_parent_instr(&c->src[i].src), &c->instr);
      // A detached copy names its sources without standing in their use lists; registration
      // happens on insertion.
      EXPECT_EQ(c->src[i].src.use_link.next, nullptr);
      // All 16 entries are compared, also those beyond the three components in use.
      EXPECT_EQ(memcmp(c->src[i].swizzle, alu->src[i].swizzle, 16), 0);
    }
  };
  check(pyr_instr_as_alu(pyr_instr_clone(s.shader(), &alu->instr)));
  // The flag changes which path the clone takes, although the instruction itself is the same.
  s.shader()->has_debug_info = true; // the general path
  check(pyr_instr_as_alu(pyr_instr_clone(s.shader(), &alu->instr)));
}

std::string clone_shape(pyr_shader *sh)
{
  return pyr_test_shape(pyr_shader_get_entrypoint(sh), false);
}

// ALU instructions, intrinsics and constants of a block are copied, their
// sources registered and the copy linked in one step; the general path
// (taken with debug information) is the reference.
TEST(PyrClone, LinkedCopiesMatchTheGeneralPath)
{
  simple_shader s;
  pyr_shader *sh = s.shader();
  pyr_variable *v = pyr_local_variable_create(s.impl(), glsl_ivec_type(1), "v");
  pyr_def *a = pyr_imm_int(&s.b, 3);
  pyr_def *x = pyr_load_var(&s.b, v);
  pyr_def *sum = pyr_iadd(&s.b, x, x);
  pyr_def *m = pyr_imul(&s.b, sum, a);
  // The if adds a nested block and a condition, so linking is tested beyond one straight run of
  // instructions.
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ilt(&s.b, m, a));
  pyr_store_var(&s.b, v, pyr_iadd(&s.b, a, m), 1);
  pyr_pop_if(&s.b, nif);
  pyr_store_var(&s.b, v, pyr_isub(&s.b, sum, a), 1);
  // Leftovers of earlier passes, which copies do not carry.
  pyr_foreach_block(b, s.impl()) {
    pyr_foreach_instr(i, b) {
      i->pass_flags = 5;
      i->index = 9;
      if (pyr_def *d = pyr_instr_def(i)) {
        d->divergent = false;
        d->loop_invariant = true;
      }
    }
  }
  ASSERT_PYR_VALID(sh);

  pyr_shader *linked = pyr_shader_clone(nullptr, sh);
  // The flag is raised just for this clone, to force the general path, and taken back so that
  // later comparisons see the source as it was.
  sh->has_debug_info = true;
  pyr_shader *general = pyr_shader_clone(nullptr, sh);
  sh->has_debug_info = false;
  EXPECT_PYR_VALID(linked);
  // The dump is the same for copy and original, so it does not show the leftovers set above.
  EXPECT_EQ(pyr_test_dump_shader(linked), pyr_test_dump_shader(sh));
  EXPECT_EQ(clone_shape(linked), clone_shape(general));
  // The shape does show them. This check proves that the comparison before it is sharp enough: had
  // the copies kept the leftovers, their shape would equal that of the original.
  EXPECT_NE(clone_shape(linked), clone_shape(sh));
  ralloc_free(linked);
  ralloc_free(general);
}

} // namespace

} // namespace pyr_ir_test
