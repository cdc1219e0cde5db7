// Link-time varying optimization: pairs of shaders with lowered, scalar IO
// built here, checked by running producer and consumer through the
// interpreter before and after (each consumer input takes its slot's
// output of the same invocation), and the bulk entry's order of work.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pyr_io_test_util.h"
#include "pyr_link_test_util.h"

namespace pyr_opt_varyings_test {

namespace {

// Holds one producer and one consumer shader, vertex and fragment by default, and runs the
// optimization over them. A test adds outputs through p() and reads through c(), may call
// check_bulk(), then calls optimize() and inspects what is left. That order matters because
// optimize() rewrites both shaders in place, so a later bulk check would start from the optimized
// pair instead of the one the test built.
struct link_pair {
  io_shader producer, consumer;
  // Passed to the interpreter in both checks. It names the attribute that attr() loads, so the two
  // must stay in step.
  std::vector<uint32_t> attributes = {uint32_t(VERT_ATTRIB_GENERIC0)};
  link_pair(zuna_shader_stage p = ZUNA_SHADER_VERTEX, zuna_shader_stage c = ZUNA_SHADER_FRAGMENT)
      : producer(p), consumer(c)
  {
  }
  io_shader &p() { return producer; }
  io_shader &c() { return consumer; }
  // Builds a new load on each call, so two calls with the same component give two separate defs.
  // Tests that need two outputs with the same value keep one def and store it twice.
  pyr_def *attr(unsigned comp) { return &producer.load(VERT_ATTRIB_GENERIC0, comp, sem(VERT_ATTRIB_GENERIC0))->def; }
  // The pair optimization, checked against the interpreter when both stages
  // run there.
  uint32_t optimize(bool check = true)
  {
    EXPECT_PYR_VALID(producer.shader());
    EXPECT_PYR_VALID(consumer.shader());
    uint32_t progress = 0;
    // One lambda serves the checked run and the real run, so both use the same arguments. It
    // captures progress by reference because the checker only takes a yes or no, while optimize()
    // returns the full mask.
    auto pass = [&](pyr_shader *p, pyr_shader *c) {
      progress = pyr_opt_varyings(p, c, true, ~0u, ~0u, false);
      return progress != 0;
    };
    // Tests pass false for the geometry and tessellation pairs, and for the fragment cases with an
    // unwritten LAYER read and an infinite constant. Behaviour is then not compared, and the
    // test's own expectations carry the whole proof.
    if (check) {
      pyr_link_check_result r = pyr_link_check_pass(producer.shader(), consumer.shader(), pass, attributes);
      EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report;
    }
    progress = 0;
    // Taken before the real run, as the pass renumbers the inputs. The check above is relied on to
    // leave the two shaders as they were; otherwise this count and the returned mask would
    // describe an already optimized pair.
    const unsigned locations = consumer_locations();
    pass(producer.shader(), consumer.shader());
    EXPECT_PYR_VALID(producer.shader());
    EXPECT_PYR_VALID(consumer.shader());
    EXPECT_LE(consumer_locations(), locations) << "compaction never needs more vec4 locations";
    return progress;
  }
  // The vec4 input locations the consumer reads once dead code is gone.
  unsigned consumer_locations()
  {
    // Works on a clone so that counting does not delete instructions the test still wants to
    // inspect. Dead code has to go first, since a load whose uses were replaced would otherwise
    // still count as a location.
    pyr_shader *c = pyr_shader_clone(nullptr, consumer.shader());
    pyr_opt_dce(c);
    std::set<unsigned> locs;
    // The set folds components that share a location: reads of VAR0.x and VAR0.y count once. An
    // array read counts each of its slots, so num_slots = 4 at VAR0 adds VAR0 to VAR3, and
    // num_slots = 0 is taken as one slot.
    for (pyr_intrinsic_op op : {pyr_intrinsic_load_input, pyr_intrinsic_load_interpolated_input,
                                pyr_intrinsic_load_per_vertex_input, pyr_intrinsic_load_input_vertex})
      for (pyr_intrinsic_instr *i : shader_intrinsics(c, op))
        for (unsigned k = 0; k < std::max(1u, sem_of(i).num_slots); k++)
          locs.insert(sem_of(i).location + k);
    // The clone was made with a null parent, so no other context frees it.
    ralloc_free(c);
    return unsigned(locs.size());
  }
  // The bulk entry over the pair, against the interpreter.
  void check_bulk()
  {
    // Unlike optimize(), this leaves no result to look at: the two shaders are handed over as a
    // list in pipeline order, and only the interpreter's verdict on the outcome matters.
    pyr_link_check_result r = pyr_link_check_pass(
        producer.shader(), consumer.shader(),
        [](pyr_shader *p, pyr_shader *c) {
          pyr_shader *list[] = {p, c};
          pyr_opt_varyings_bulk(list, 2, true, ~0u, ~0u, clean_up, nullptr);
          return true;
        },
        attributes);
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << r.report;
  }
  static void clean_up(pyr_shader *s, void *)
  {
    // The single | runs all three passes in every round, where || would stop at the first one that
    // made progress. The loop ends after a round in which none of them changed the shader.
    while (pyr_opt_copy_prop(s) | pyr_opt_dce(s) | pyr_opt_cse(s)) {
    }
  }
  // Counts every store_output, the position included, but not per-vertex stores, which are a
  // different intrinsic.
  unsigned stores() { return unsigned(shader_intrinsics(producer.shader(), pyr_intrinsic_store_output).size()); }
  // The default counts interpolated inputs only. Flat inputs use load_input, so an array index
  // read flat does not disturb a count of interpolated loads.
  unsigned consumer_loads(pyr_intrinsic_op op = pyr_intrinsic_load_interpolated_input)
  {
    return unsigned(shader_intrinsics(consumer.shader(), op).size());
  }
};

// The constant a consumer output ends up with, or NAN-like marker.
bool output_constant(io_shader &s, unsigned index, float *value)
{
  // The index is the store's place in the shader, not its location or component, so tests number
  // outputs in the order they built them.
  auto stores = shader_intrinsics(s.shader(), pyr_intrinsic_store_output);
  // A missing store and a non-constant value both give false and leave *value untouched, which
  // lets a test expect either outcome instead of failing in the helper.
  if (index >= stores.size())
    return false;
  // Looks through moves, so a constant that reaches the store by way of a copy still counts. Only
  // component 0 of the stored value is examined, which is enough for scalar IO.
  pyr_scalar v = pyr_scalar_chase_movs({stores[index]->src[0].def, 0});
  pyr_instr *i = pyr_def_instr(v.def);
  if (i->type != pyr_instr_type_load_const)
    return false;
  *value = float(pyr_const_value_as_float(pyr_instr_as_load_const(i)->value[v.comp], 32));
  return true;
}

// ---------------------------------------------------------------------------
// Dead IO and replaced reads

TEST(PyrOptVaryings, ConstantReachesTheFragmentShader)
{
  // The same constant is tried with and without transform feedback. The consumer must lose its
  // load in both rounds, but the producer may drop the store only when nothing captures it.
  for (bool xfb : {false, true}) {
    SCOPED_TRACE(xfb);
    link_pair t;
    // Shifts bind tighter than |, so the captured round passes 1 | 0 | 512 = 0x201, and the other
    // round passes 0 for no capture.
    t.p().store(pyr_imm_float(&t.p().b, 0.5f), VAR(3), 0, 0, xfb ? 1 | 0 << 4 | 2 << 8 : 0);
    t.p().store(t.attr(0), VARYING_SLOT_POS, 0);
    t.c().store(&t.c().interp(VAR(3), 0)->def, FRAG_RESULT_DATA0, 0);
    t.check_bulk();
    // 3 is the two low bits together, expected in a case where both shaders change: the consumer's
    // read becomes a constant and the producer's output loses its reader.
    EXPECT_EQ(t.optimize(), 3u);
    float v = 0;
    ASSERT_TRUE(output_constant(t.c(), 0, &v));
    EXPECT_EQ(v, 0.5f);
    // Stores come back in build order, so in the captured round index 0 is VAR3 and index 1 the
    // position. The VAR3 store survives for the capture alone, which no_varying records.
    auto stores = shader_intrinsics(t.p().shader(), pyr_intrinsic_store_output);
    ASSERT_EQ(stores.size(), xfb ? 2u : 1u) << "the position stays";
    if (xfb) {
      EXPECT_TRUE(sem_of(stores[0]).no_varying);
    }
  }
}

TEST(PyrOptVaryings, FragmentConstantsByLocation)
{
  struct row {
    unsigned location, component;
    float value;
    bool propagated;
  };
  // Whether a constant may replace the read depends on location, component and value. COL0.y
  // accepts 1.0 but not 1.5; TEX0.z accepts 0.0 and TEX0.w accepts 1.0, the same values an
  // unwritten read of those components gives in the next test; TEX0.x keeps its load even for 0.0;
  // FOGC.x accepts 7.0.
  const row rows[] = {
      {VARYING_SLOT_COL0, 1, 1.0f, true},  {VARYING_SLOT_COL0, 1, 1.5f, false},
      {VARYING_SLOT_TEX0, 3, 1.0f, true},  {VARYING_SLOT_TEX0, 3, 0.0f, false},
      {VARYING_SLOT_TEX0, 2, 0.0f, true},  {VARYING_SLOT_TEX0, 0, 0.0f, false},
      {VARYING_SLOT_FOGC, 0, 7.0f, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(gl_varying_slot_name_for_stage(r.location, ZUNA_SHADER_VERTEX)) + "." +
                 std::to_string(r.component) + " = " + std::to_string(r.value));
    link_pair t;
    t.p().store(pyr_imm_float(&t.p().b, r.value), r.location, r.component);
    t.c().store(&t.c().interp(r.location, r.component)->def, FRAG_RESULT_DATA0, 0);
    t.optimize();
    float v = 0;
    // When the load stays, output_constant() returns false, so one comparison covers both kinds of
    // row. The producer's store must then go or stay with it, which the next line checks.
    EXPECT_EQ(output_constant(t.c(), 0, &v), r.propagated);
    EXPECT_EQ(t.stores(), r.propagated ? 0u : 1u);
  }
}

TEST(PyrOptVaryings, UnwrittenReadsByStage)
{
  // Fragment consumer: LAYER reads 0, TEX3.z 0.0 and TEX3.w 1.0; TEX3.x
  // keeps its load (fixed function may supply it).
  {
    link_pair t;
    t.p().store(t.attr(0), VAR(0), 0);
    // LAYER is an integer, so it is read with a flat load and a uint32 type instead of through
    // interp().
    auto *layer = _pyr_build_load_input(&t.c().b, 1, 32, t.c().imm(0),
                                        {.dest_type = pyr_type_uint32, .io_semantics = sem(VARYING_SLOT_LAYER)});
    t.c().store(layer, FRAG_RESULT_DATA0, 0);
    t.c().store(&t.c().interp(VARYING_SLOT_TEX0 + 3, 2)->def, FRAG_RESULT_DATA0, 1);
    t.c().store(&t.c().interp(VARYING_SLOT_TEX0 + 3, 3)->def, FRAG_RESULT_DATA0, 2);
    t.c().store(&t.c().interp(VARYING_SLOT_TEX0 + 3, 0)->def, FRAG_RESULT_DATA0, 3);
    t.c().store(&t.c().interp(VAR(0), 0)->def, FRAG_RESULT_DATA0 + 1, 0);
    t.optimize(false);
    // Outputs 0 to 2 are the LAYER, TEX3.z and TEX3.w stores, in the order they were built above.
    float v[3];
    for (unsigned k = 0; k < 3; k++)
      ASSERT_TRUE(output_constant(t.c(), k, &v[k])) << k;
    // Compares the raw bits, since LAYER is an integer. A float comparison of v[0] with 0.0 would
    // also accept the bit pattern of -0.0.
    EXPECT_EQ(pyr_instr_as_load_const(pyr_def_instr(shader_intrinsics(t.c().shader(), pyr_intrinsic_store_output)[0]->src[0].def))
                  ->value[0]
                  .u32,
              0u);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], 1.0f);
    EXPECT_EQ(t.consumer_loads(), 2u) << "TEX3.x and VAR0 stay";
  }
  // Geometry consumer: the same LAYER read is undefined.
  {
    link_pair t(ZUNA_SHADER_VERTEX, ZUNA_SHADER_GEOMETRY);
    // The producer writes nothing at all. Storing the value gives the read a use, so that its
    // replacement can be inspected afterwards.
    pyr_def *layer = _pyr_build_load_per_vertex_input(&t.c().b, 1, 32, t.c().imm(0), t.c().imm(0),
                                                      {.dest_type = pyr_type_uint32, .io_semantics = sem(VARYING_SLOT_LAYER)});
    t.c().store(layer, VAR(0), 0);
    t.optimize(false);
    auto stores = shader_intrinsics(t.c().shader(), pyr_intrinsic_store_output);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(pyr_def_instr(stores[0]->src[0].def)->type, pyr_instr_type_undef);
  }
}

TEST(PyrOptVaryings, UnreadOutputsGoUnlessSomethingElseReadsThem)
{
  link_pair t;
  t.p().store(t.attr(0), VAR(1), 0);                           // nobody reads it
  t.p().store(t.attr(1), VAR(2), 0, 0, 1 | 0 << 4 | 0 << 8);   // captured
  t.p().store(t.attr(2), VARYING_SLOT_POS, 1);                 // fixed function
  t.p().store(t.attr(3), VAR(4), 0);
  t.c().store(&t.c().interp(VAR(4), 0)->def, FRAG_RESULT_DATA0, 0);
  t.check_bulk();
  EXPECT_EQ(t.optimize() & 1, 1u);
  // With VAR1 gone, indices 0, 1 and 2 are the stores built for VAR2, the position and VAR4. VAR2
  // stays for its capture but no longer counts as a varying, while VAR4 moves down to VAR0.
  auto stores = shader_intrinsics(t.p().shader(), pyr_intrinsic_store_output);
  ASSERT_EQ(stores.size(), 3u);
  EXPECT_TRUE(sem_of(stores[0]).no_varying);
  EXPECT_EQ(sem_of(stores[2]).location, VAR(0)) << "the read output is compacted to the first location";
  EXPECT_FALSE(sem_of(stores[2]).no_varying);
}

// A four-element output array of which the consumer reads element 0 only:
// the constant stores to elements 1 to 3 go, the indirect store writes
// element 0 only.
TEST(PyrOptVaryings, ArrayReadAtItsFirstElementShrinks)
{
  link_pair t;
  for (unsigned k = 0; k < 4; k++)
    t.p().store(t.attr(k), VAR(0), 0, sem(VAR(0), 4), 0, t.p().imm(k));
  // The clamp to 3 keeps the index inside the four elements whatever the attribute holds, so the
  // program is well defined when the interpreter runs it.
  pyr_def *index = pyr_umin(&t.p().b, pyr_f2u32(&t.p().b, t.attr(1)), t.p().imm(3));
  t.p().store(t.attr(2), VAR(0), 0, sem(VAR(0), 4), 0, index);
  t.c().store(&t.c().interp(VAR(0), 0)->def, FRAG_RESULT_DATA0, 0);
  t.optimize();
  auto stores = shader_intrinsics(t.p().shader(), pyr_intrinsic_store_output);
  // The two left are the direct store to element 0 and the rewritten indirect one. The latter now
  // has constant offset 0, so it needs its guard: with index 2 an unguarded store would overwrite
  // element 0 with the value meant for element 2.
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_TRUE(pyr_src_is_const(stores[1]->src[1]));
  EXPECT_EQ(pyr_src_as_uint(stores[1]->src[1]), 0u);
  EXPECT_EQ(stores[1]->instr.block->cf_node.parent->type, pyr_cf_node_if) << "guarded by index == 0";
}

// Reads and writes with a non-constant offset reach every element: an
// indirect read of an array whose first element nobody writes, and an
// indirect write of one whose first element nobody reads, stay.
TEST(PyrOptVaryings, IndirectAccessesReachTheOtherElements)
{
  // Each round makes one side indirect and the other a constant 2. Element 0 is never accessed
  // directly, so a pass that looked at the first element alone would take the output for unread or
  // the input for unwritten.
  for (bool indirect_store : {false, true}) {
    SCOPED_TRACE(indirect_store);
    link_pair t;
    pyr_def *index = t.p().imm(2);
    // Takes the lowest bit of the attribute's raw 32 bits, giving 0 or 1. Adding 2 below makes the
    // written element 2 or 3, so the index is dynamic and still inside the array of four.
    if (indirect_store)
      index = pyr_umin(&t.p().b, pyr_iand_imm(&t.p().b, t.attr(1), 1), t.p().imm(1));
    t.p().store(t.attr(0), VAR(0), 0, sem(VAR(0), 4), 0, indirect_store ? pyr_iadd_imm(&t.p().b, index, 2) : index);
    pyr_def *c_index = pyr_imm_int(&t.c().b, 2);
    if (!indirect_store) {
      // The index travels through a flat integer input for which the producer writes 2, so at run
      // time the read meets the element that was written. The clamp to 3 bounds it to the array.
      pyr_def *flat = _pyr_build_load_input(&t.c().b, 1, 32, t.c().imm(0),
                                            {.dest_type = pyr_type_uint32, .io_semantics = sem(VAR(5))});
      c_index = pyr_umin(&t.c().b, flat, t.c().imm(3));
      t.p().store(t.p().imm(2), VAR(5), 0);
    }
    pyr_def *bary = pyr_load_barycentric(&t.c().b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_SMOOTH);
    pyr_def *x = _pyr_build_load_interpolated_input(&t.c().b, 1, 32, bary, c_index,
                                                    {.dest_type = pyr_type_float32, .io_semantics = sem(VAR(0), 4)});
    t.c().store(x, FRAG_RESULT_DATA0, 0);
    t.optimize();
    // Counts the array read only; the index in VAR5 is a flat load and does not enter.
    EXPECT_EQ(t.consumer_loads(), 1u);
  }
}

TEST(PyrOptVaryings, TessControlReadBackStaysAsProducerOutput)
{
  link_pair t(ZUNA_SHADER_TESS_CTRL, ZUNA_SHADER_TESS_EVAL);
  io_shader &p = t.p();
  pyr_def *inv = _pyr_build_load_invocation_id(&p.b);
  pyr_def *x = _pyr_build_load_per_vertex_input(&p.b, 1, 32, inv, p.imm(0),
                                                {.dest_type = pyr_type_float32, .io_semantics = sem(VARYING_SLOT_VAR0)});
  // The evaluation shader reads nothing, so the load below is the only reason to keep this store.
  _pyr_build_store_per_vertex_output(&p.b, x, inv, p.imm(0),
                                     {.write_mask = 1, .src_type = pyr_type_float32, .io_semantics = sem(VAR(5))});
  pyr_def *back = _pyr_build_load_per_vertex_output(&p.b, 1, 32, inv, p.imm(0),
                                                    {.dest_type = pyr_type_float32, .io_semantics = sem(VAR(5))});
  // Gives the value read back a use. Without it the load would be dead, and the output with it.
  _pyr_build_store_output(&p.b, back, p.imm(0),
                          {.write_mask = 1, .src_type = pyr_type_float32, .io_semantics = sem(VARYING_SLOT_TESS_LEVEL_OUTER)});
  t.optimize(false);
  auto stores = shader_intrinsics(p.shader(), pyr_intrinsic_store_per_vertex_output);
  ASSERT_EQ(stores.size(), 1u) << "read back: kept";
  // The output stays for the control shader's own read, while the mark tells that the next stage
  // does not take it.
  EXPECT_TRUE(sem_of(stores[0]).no_varying);
}

// ---------------------------------------------------------------------------
// Propagation details and deduplication

// An interpolated input replaced by a constant keeps turning an infinite
// value into NaN where a non-ALU user (a store) sees it; an ALU user that
// drops NaN gets the bare constant.
TEST(PyrOptVaryings, InfiniteConstantThroughAWeakFma)
{
  link_pair t;
  t.p().store(pyr_imm_float(&t.p().b, INFINITY), VAR(0), 0);
  // The input is loaded twice so that each load has one kind of user: x goes straight into a
  // store, y into an addition.
  pyr_def *x = &t.c().interp(VAR(0), 0)->def;
  t.c().store(x, FRAG_RESULT_DATA0, 0);
  pyr_def *y = &t.c().interp(VAR(0), 0)->def;
  t.c().store(pyr_fadd(&t.c().b, y, pyr_imm_float(&t.c().b, 1.0f)), FRAG_RESULT_DATA0, 1);
  t.optimize(false);
  float v[2];
  // output_constant() succeeds only on a load_const, so both values must have been folded
  // completely: to NaN for the direct store, and to Inf + 1 = Inf for the addition. NaN compares
  // unequal to itself, hence isnan().
  ASSERT_TRUE(output_constant(t.c(), 0, &v[0]));
  ASSERT_TRUE(output_constant(t.c(), 1, &v[1]));
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_EQ(v[1], INFINITY);
}

TEST(PyrOptVaryings, EqualOutputsMerge)
{
  link_pair t;
  pyr_def *a = pyr_fmul(&t.p().b, t.attr(0), t.attr(1));
  t.p().store(a, VAR(0), 0);
  // The second copy sits in another component, z instead of x, so merging must not depend on
  // components matching.
  t.p().store(a, VAR(1), 2);
  t.p().store(t.attr(2), VAR(2), 0);
  t.c().store(pyr_fadd(&t.c().b, &t.c().interp(VAR(0), 0)->def, &t.c().interp(VAR(1), 2)->def), FRAG_RESULT_DATA0, 0);
  t.c().store(&t.c().interp(VAR(2), 0)->def, FRAG_RESULT_DATA0, 1);
  t.check_bulk();
  t.optimize();
  // Only loads still in use should count. Of three stores and three loads, two of each remain: one
  // for the product and one for VAR2.
  pyr_opt_dce(t.c().shader());
  EXPECT_EQ(t.stores(), 2u);
  EXPECT_EQ(t.consumer_loads(), 2u) << "both reads of the merged output became one";
}

// An output kept only for transform feedback takes over the reads of an
// equal one: the next stage reads it now.
TEST(PyrOptVaryings, MergedIntoACapturedOutput)
{
  link_pair t;
  pyr_def *a = t.attr(0);
  // This output is captured and unread by the consumer, so on its own it would end up marked
  // no_varying. Taking over the reads of VAR1 has to clear that.
  t.p().store(a, VAR(0), 0, 0, 1);
  t.p().store(a, VAR(1), 0);
  pyr_def *flat = _pyr_build_load_input(&t.c().b, 1, 32, t.c().imm(0),
                                        {.dest_type = pyr_type_float32, .io_semantics = sem(VAR(1))});
  t.c().store(flat, FRAG_RESULT_DATA0, 0);
  t.optimize();
  auto stores = shader_intrinsics(t.p().shader(), pyr_intrinsic_store_output);
  auto loads = shader_intrinsics(t.c().shader(), pyr_intrinsic_load_input);
  ASSERT_EQ(stores.size(), 1u);
  ASSERT_EQ(loads.size(), 1u);
  // Load and store are compared with each other rather than with a fixed slot: what matters is
  // that the surviving pair still meets.
  EXPECT_EQ(sem_of(loads[0]).location, sem_of(stores[0]).location);
  EXPECT_FALSE(sem_of(stores[0]).no_varying);
}

TEST(PyrOptVaryings, OutputsNeverMergeAcrossClassesOrVertices)
{
  // Flat and interpolated reads of equal outputs stay apart.
  {
    // Between vertices a smooth read gives a blend and a flat read one vertex's value. A single
    // slot cannot serve both here, although the producer stores the same def in each.
    link_pair t;
    pyr_def *a = t.attr(0);
    t.p().store(a, VAR(0), 0);
    t.p().store(a, VAR(1), 0);
    pyr_def *flat = _pyr_build_load_input(&t.c().b, 1, 32, t.c().imm(0),
                                          {.dest_type = pyr_type_float32, .io_semantics = sem(VAR(1))});
    t.c().store(pyr_fadd(&t.c().b, &t.c().interp(VAR(0), 0)->def, flat), FRAG_RESULT_DATA0, 0);
    t.optimize();
    EXPECT_EQ(t.stores(), 2u);
  }
  // Stores of one value before and after an emitted vertex are different
  // outputs; after the same number of emits they merge.
  for (bool split : {true, false}) {
    // In the split round VAR0 is stored before the first emit and VAR1 after it, so they belong to
    // different vertices and both stay. Without the split both come before the only emit and one
    // store is enough.
    SCOPED_TRACE(split);
    link_pair t(ZUNA_SHADER_GEOMETRY, ZUNA_SHADER_FRAGMENT);
    pyr_def *a = _pyr_build_load_per_vertex_input(&t.p().b, 1, 32, t.p().imm(0), t.p().imm(0),
                                                  {.dest_type = pyr_type_float32, .io_semantics = sem(VAR(0))});
    t.p().store(a, VAR(0), 0);
    if (split)
      _pyr_build_emit_vertex(&t.p().b, {.stream_id = 0});
    t.p().store(a, VAR(1), 0);
    _pyr_build_emit_vertex(&t.p().b, {.stream_id = 0});
    t.c().store(pyr_fadd(&t.c().b, &t.c().interp(VAR(0), 0)->def, &t.c().interp(VAR(1), 0)->def), FRAG_RESULT_DATA0, 0);
    t.optimize(false);
    EXPECT_EQ(t.stores(), split ? 2u : 1u);
  }
}

TEST(PyrOptVaryings, SignedZeroMarks)
{
  link_pair t;
  t.p().store(t.attr(0), VAR(0), 0);
  t.p().store(t.attr(1), VAR(1), 0);
  t.c().store(&t.c().interp(VAR(0), 0)->def, FRAG_RESULT_DATA0, 0);
  pyr_def *flat = _pyr_build_load_input(&t.c().b, 1, 32, t.c().imm(0),
                                        {.dest_type = pyr_type_float32, .io_semantics = sem(VAR(1))});
  t.c().store(flat, FRAG_RESULT_DATA0, 1);
  t.optimize();
  auto stores = shader_intrinsics(t.p().shader(), pyr_intrinsic_store_output);
  ASSERT_EQ(stores.size(), 2u);
  // Interpolation sums weighted terms, and -0.0 + 0.0 is 0.0, so the sign of a zero can get lost
  // anyway. A flat read hands the value over as it is, so its output must not get the mark.
  EXPECT_TRUE(sem_of(stores[0]).no_signed_zero) << "read only through interpolation";
  EXPECT_FALSE(sem_of(stores[1]).no_signed_zero) << "a flat read sees the sign";
}

// ---------------------------------------------------------------------------
// Backward code motion

// The instruction behind the value the consumer stores at `location`.
pyr_instr *stored_at(io_shader &c, unsigned location)
{
  // Takes the first store at the location and ignores its component, so a test should store each
  // location once. The result is the instruction behind any moves, or null when no store matches.
  for (pyr_intrinsic_instr *st : shader_intrinsics(c.shader(), pyr_intrinsic_store_output))
    if (sem_of(st).location == location)
      return pyr_def_instr(pyr_scalar_chase_movs({st->src[0].def, 0}).def);
  return nullptr;
}
pyr_instr *stored_at_data0(io_shader &c) { return stored_at(c, FRAG_RESULT_DATA0); }

TEST(PyrOptVaryingsMotion, ExpressionsThatCommuteWithInterpolationMove)
{
  enum shape { scale_bias, scale_plus_other, product, interp_select, captured };
  struct row {
    shape s;
    bool moves;
    unsigned stores_left; // producer varyings after the pass
  };
  // A move is valid only where computing per vertex and then interpolating gives the same result.
  // 2a + 1 and 2a + b are linear and do; the second folds two varyings into one. A product does
  // not: with a and b both running from 0 to 1, the midpoint is 0.25, but interpolating the
  // products gives 0.5. A select is not linear either.
  const row rows[] = {{scale_bias, true, 1},  {scale_plus_other, true, 1}, {product, false, 2},
                      {interp_select, false, 1}, {captured, false, 1}};
  for (const row &r : rows) {
    SCOPED_TRACE(int(r.s));
    link_pair t;
    t.p().store(t.attr(0), VAR(3), 0, 0, r.s == captured ? 1 | 0 << 4 | 0 << 8 : 0);
    pyr_builder *b = &t.c().b;
    pyr_def *a = &t.c().interp(VAR(3), 0)->def, *v = nullptr;
    if (r.s == scale_plus_other || r.s == product)
      t.p().store(t.attr(1), VAR(5), 0);
    switch (r.s) {
    // Both shapes build the same expression, so transform feedback is the only difference: a
    // captured output must keep its original value and cannot take the scaled one.
    case scale_bias:
    case captured: v = pyr_fadd(b, pyr_fmul(b, a, pyr_imm_float(b, 2.0f)), pyr_imm_float(b, 1.0f)); break;
    case scale_plus_other:
      v = pyr_fadd(b, pyr_fmul(b, a, pyr_imm_float(b, 2.0f)), &t.c().interp(VAR(5), 0)->def);
      break;
    case product: v = pyr_fmul(b, a, &t.c().interp(VAR(5), 0)->def); break;
    case interp_select:
      v = pyr_bcsel(b, pyr_flt(b, a, pyr_imm_float(b, 0.0f)), pyr_imm_float(b, 1.0f), pyr_imm_float(b, 2.0f));
      break;
    }
    t.c().store(v, FRAG_RESULT_DATA0, 0);
    t.optimize();
    pyr_opt_dce(t.c().shader());
    EXPECT_PYR_VALID(t.c().shader());
    pyr_instr *out = stored_at_data0(t.c());
    ASSERT_NE(out, nullptr);
    // After a move the consumer stores an input load directly; otherwise an ALU instruction still
    // stands between the load and the store.
    EXPECT_EQ(out->type == pyr_instr_type_intrinsic, r.moves);
    unsigned varyings = 0;
    for (pyr_intrinsic_instr *st : shader_intrinsics(t.p().shader(), pyr_intrinsic_store_output))
      varyings += sem_of(st).location >= VARYING_SLOT_VAR0;
    EXPECT_EQ(varyings, r.stores_left);
    if (!r.moves)
      continue;
    pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(out);
    ASSERT_EQ(load->intrinsic, pyr_intrinsic_load_interpolated_input);
    // The new input must be sampled as the old ones were, at the pixel centre with smooth
    // interpolation; any other barycentric would change the value between vertices.
    pyr_intrinsic_instr *bary = pyr_instr_as_intrinsic(pyr_def_instr(load->src[0].def));
    EXPECT_EQ(bary->intrinsic, pyr_intrinsic_load_barycentric_pixel);
    EXPECT_EQ(pyr_intrinsic_get(bary, PYR_INTRINSIC_INTERP_MODE), uint64_t(INTERP_MODE_SMOOTH));
    // One load is left even for 2a + b, which started with two.
    EXPECT_EQ(shader_intrinsics(t.c().shader(), pyr_intrinsic_load_interpolated_input).size(), 1u);
    auto stores = shader_intrinsics(t.p().shader(), pyr_intrinsic_store_output);
    ASSERT_FALSE(stores.empty());
    EXPECT_EQ(pyr_def_instr(stores.back()->src[0].def)->type, pyr_instr_type_alu) << "the producer stores the expression";
  }
}

TEST(PyrOptVaryingsMotion, BooleanOfAFlatInputMovesAsA32BitInput)
{
  link_pair t;
  t.p().store(t.attr(0), VAR(2), 1);
  pyr_builder *b = &t.c().b;
  pyr_def *a = &t.c().load(VAR(2), 1)->def;
  // True for -0.5 < a < 0.5. Both comparisons read the same flat input, so the whole condition can
  // be computed in the producer even though comparisons do not commute with interpolation.
  pyr_def *cond = pyr_iand(b, pyr_flt(b, a, pyr_imm_float(b, 0.5f)), pyr_flt(b, pyr_imm_float(b, -0.5f), a));
  struct pyr_if *nif = pyr_push_if(b, cond);
  t.c().store(pyr_imm_float(b, 1.0f), FRAG_RESULT_DATA0, 0);
  pyr_pop_if(b, nif);
  t.optimize();
  pyr_opt_dce(t.c().shader());
  // The if node is kept from before the pass, so its condition shows what replaced the expression:
  // a 32-bit input turned back into a boolean by an integer not-equal.
  pyr_instr *c = pyr_def_instr(nif->condition.def);
  ASSERT_EQ(c->type, pyr_instr_type_alu);
  EXPECT_EQ(pyr_instr_as_alu(c)->op, pyr_op_ine);
  auto loads = shader_intrinsics(t.c().shader(), pyr_intrinsic_load_input);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]->def.bit_size, 32u);
  EXPECT_EQ(shader_intrinsics(t.c().shader(), pyr_intrinsic_load_interpolated_input).size(), 0u);
}

TEST(PyrOptVaryingsMotion, ScaledTessInterpolationMovesIntoTheTessControlShader)
{
  // Both shapes of the triangle interpolation, scaled by 3.0; a control
  // shader writing another invocation's vertex keeps it.
  enum shape { mul_add, mul_fma, other_vertex };
  for (shape sh : {mul_add, mul_fma, other_vertex}) {
    SCOPED_TRACE(int(sh));
    link_pair t(ZUNA_SHADER_TESS_CTRL, ZUNA_SHADER_TESS_EVAL);
    pyr_builder *p = &t.p().b, *b = &t.c().b;
    pyr_def *id = sh == other_vertex ? t.p().imm(0) : _pyr_build_load_invocation_id(p);
    // The stored value ends in an addition on purpose. If the scale moves, the last operation
    // becomes a multiplication, so the opcode alone tells whether the motion happened.
    pyr_def *stored = pyr_fadd(p, t.attr(0), pyr_imm_float(p, 0.5f));
    _pyr_build_store_per_vertex_output(p, stored, id, t.p().imm(0),
                                       {.write_mask = 1, .src_type = pyr_type_float32, .io_semantics = sem(VAR(0))});
    pyr_def *tc = _pyr_build_load_tess_coord(b);
    pyr_def *v[3];
    for (unsigned i = 0; i < 3; i++)
      v[i] = _pyr_build_load_per_vertex_input(b, 1, 32, t.c().imm(i), t.c().imm(0),
                                              {.dest_type = pyr_type_float32, .io_semantics = sem(VAR(0))});
    pyr_def *interp;
    // Both forms compute a weighted sum of the three vertices, one as separate products and sums,
    // the other as nested fused multiply-adds with rotated weights. Scaling the sum by 3 equals
    // scaling each vertex by 3 whichever weight it gets, so the factor can move in either case.
    if (sh == mul_fma) // vertices weighed by z, x, y
      interp = pyr_ffma(b, v[2], pyr_channel(b, tc, 1),
                        pyr_ffma(b, v[1], pyr_channel(b, tc, 0), pyr_fmul(b, v[0], pyr_channel(b, tc, 2))));
    else
      interp = pyr_fadd(b, pyr_fadd(b, pyr_fmul(b, v[0], pyr_channel(b, tc, 0)), pyr_fmul(b, v[1], pyr_channel(b, tc, 1))),
                        pyr_fmul(b, v[2], pyr_channel(b, tc, 2)));
    pyr_def *scaled = pyr_fmul(b, interp, pyr_imm_float(b, 3.0f));
    t.c().store(scaled, VARYING_SLOT_POS, 0);
    t.optimize(false);
    pyr_opt_dce(t.c().shader());
    auto stores = shader_intrinsics(t.p().shader(), pyr_intrinsic_store_per_vertex_output);
    // Still one store: the scaled value replaces the original output instead of adding a second
    // one.
    ASSERT_EQ(stores.size(), 1u);
    pyr_instr *value = pyr_def_instr(stores[0]->src[0].def);
    ASSERT_EQ(value->type, pyr_instr_type_alu);
    EXPECT_EQ(pyr_instr_as_alu(value)->op, sh == other_vertex ? pyr_op_fadd : pyr_op_fmul);
    pyr_instr *out = stored_at(t.c(), VARYING_SLOT_POS);
    ASSERT_EQ(out->type, pyr_instr_type_alu);
    // The consumer now only interpolates: the scale is gone from it.
    EXPECT_EQ(pyr_instr_as_alu(out)->op, sh == other_vertex ? pyr_op_fmul : pyr_op_ffma_weak);
    // All three vertices are read in every case; the motion changes what the vertices hold, not
    // how many are fetched.
    EXPECT_EQ(shader_intrinsics(t.c().shader(), pyr_intrinsic_load_per_vertex_input).size(), 3u);
  }
}

// ---------------------------------------------------------------------------
// Slot compaction

// Where each consumer input ended up, by the output it feeds.
struct placed_input {
  // The intrinsic is kept beside the slot because it tells whether the input ended up flat or
  // interpolated, which location and component do not show.
  unsigned location, component;
  pyr_intrinsic_op op;
};
placed_input placement_of(io_shader &c, unsigned frag_output)
{
  for (pyr_intrinsic_instr *st : shader_intrinsics(c.shader(), pyr_intrinsic_store_output)) {
    if (sem_of(st).location != frag_output)
      continue;
    // Fails on a value that does not come straight from an intrinsic, so these tests store their
    // inputs without arithmetic in between.
    pyr_instr *i = pyr_def_instr(pyr_scalar_chase_movs({st->src[0].def, 0}).def);
    if (i->type != pyr_instr_type_intrinsic)
      break;
    pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(i);
    return {sem_of(load).location, unsigned(pyr_intrinsic_get(load, PYR_INTRINSIC_COMPONENT)), load->intrinsic};
  }
  // ADD_FAILURE does not stop the test, so a slot of ~0u is returned that no expected placement
  // matches.
  ADD_FAILURE() << "no input feeds output " << frag_output;
  return {~0u, ~0u, pyr_intrinsic_load_input};
}

TEST(PyrOptVaryingsCompaction, ClassesShareLocationsAndConvergentFillsHoles)
{
  // Smooth VAR0.x, VAR3.y, VAR7.z, flat VAR5.w and a convergent (draw id)
  // smooth VAR9.x: two locations. The convergent input takes a flat hole and
  // turns flat, unless it must stay in interpolated locations.
  for (bool in_interp : {false, true}) {
    SCOPED_TRACE(in_interp);
    link_pair t;
    // The round sets bit 7 (0x80) in the consumer's IO options, which keeps the convergent input
    // among the interpolated ones.
    if (in_interp)
      t.c().opts.io_options = 1u << 7;
    const unsigned smooth[] = {VAR(0), VAR(3), VAR(7)};
    for (unsigned i = 0; i < 3; i++) {
      t.p().store(t.attr(i), smooth[i], i);
      t.c().store(&t.c().interp(smooth[i], i)->def, FRAG_RESULT_DATA0 + i, 0);
    }
    t.p().store(t.attr(3), VAR(5), 3);
    t.c().store(&t.c().load(VAR(5), 3)->def, FRAG_RESULT_DATA0 + 3, 0);
    // The draw id is the same for every vertex of a draw, so interpolating it yields the same
    // value. That is what allows this input to be read flat.
    pyr_def *draw = pyr_u2f32(&t.p().b, _pyr_build_load_draw_id(&t.p().b));
    t.p().store(draw, VAR(9), 0);
    t.c().store(&t.c().interp(VAR(9), 0)->def, FRAG_RESULT_DATA0 + 4, 0);
    t.p().store(t.attr(0), VARYING_SLOT_POS, 0);
    t.optimize();
    // Five scalar inputs need at least two vec4 locations. The three smooth ones fill VAR0.x to z
    // and the flat one takes VAR1.x, which leaves VAR0.w or VAR1.y for the convergent input.
    EXPECT_EQ(t.consumer_locations(), 2u);
    for (unsigned i = 0; i < 3; i++) {
      const placed_input p = placement_of(t.c(), FRAG_RESULT_DATA0 + i);
      EXPECT_EQ(p.location, unsigned(VAR(0)));
      EXPECT_EQ(p.op, pyr_intrinsic_load_interpolated_input);
    }
    const placed_input flat = placement_of(t.c(), FRAG_RESULT_DATA0 + 3);
    EXPECT_EQ(flat.location, unsigned(VAR(1)));
    EXPECT_EQ(flat.component, 0u);
    const placed_input conv = placement_of(t.c(), FRAG_RESULT_DATA0 + 4);
    // Looks for the producer's store at the slot the consumer now reads. Finding it also shows
    // that both shaders were renumbered alike.
    pyr_intrinsic_instr *conv_store = nullptr;
    for (pyr_intrinsic_instr *st : shader_intrinsics(t.p().shader(), pyr_intrinsic_store_output))
      if (sem_of(st).location == conv.location && pyr_intrinsic_get(st, PYR_INTRINSIC_COMPONENT) == conv.component)
        conv_store = st;
    ASSERT_NE(conv_store, nullptr);
    pyr_instr *stored = pyr_def_instr(conv_store->src[0].def);
    const bool weak = stored->type == pyr_instr_type_alu && pyr_instr_as_alu(stored)->op == pyr_op_ffma_weak;
    if (in_interp) {
      EXPECT_EQ(conv.location, unsigned(VAR(0)));
      EXPECT_EQ(conv.component, 3u);
      EXPECT_EQ(conv.op, pyr_intrinsic_load_interpolated_input);
      EXPECT_FALSE(weak);
    } else {
      EXPECT_EQ(conv.location, unsigned(VAR(1)));
      EXPECT_EQ(conv.component, 1u);
      EXPECT_EQ(conv.op, pyr_intrinsic_load_input);
      EXPECT_TRUE(weak) << "a flat read stored directly must see NaN for Inf";
    }
  }
}

TEST(PyrOptVaryingsCompaction, ColourStaysInColourLocationsRotatedAfterTheLastComponent)
{
  for (bool rotate : {false, true}) {
    SCOPED_TRACE(rotate);
    link_pair t;
    // Bit 8 (0x100) in the consumer's options selects the rotation. The colour then starts after
    // the two components the generic inputs use, at 2 instead of 0.
    if (rotate)
      t.c().opts.io_options = 1u << 8;
    t.p().store(t.attr(0), VAR(4), 0);
    t.p().store(t.attr(1), VAR(6), 0);
    t.p().store(t.attr(2), VARYING_SLOT_COL1, 2);
    t.c().store(&t.c().interp(VAR(4), 0)->def, FRAG_RESULT_DATA0, 0);
    t.c().store(&t.c().interp(VAR(6), 0)->def, FRAG_RESULT_DATA0 + 1, 0);
    t.c().store(&t.c().interp(VARYING_SLOT_COL1, 2, INTERP_MODE_NONE)->def, FRAG_RESULT_DATA0 + 2, 0);
    t.optimize();
    const placed_input c = placement_of(t.c(), FRAG_RESULT_DATA0 + 2);
    // The colour came from COL1.z and moves to the first colour location, not into the free
    // components of VAR0.
    EXPECT_EQ(c.location, unsigned(VARYING_SLOT_COL0));
    // VAR0.x and VAR0.y are taken: the colour starts at component 2.
    EXPECT_EQ(c.component, rotate ? 2u : 0u);
    EXPECT_EQ(placement_of(t.c(), FRAG_RESULT_DATA0 + 1).component, 1u);
  }
}

TEST(PyrOptVaryingsCompaction, IndirectArrayStaysAndKeepsItsClass)
{
  // VAR1[2] read with a dynamic index stays; its locations take another
  // smooth input beside it, but not a flat one.
  link_pair t;
  // These two direct stores fill the two-element array that the consumer reads with a dynamic
  // index.
  t.p().store(t.attr(0), VAR(1), 0);
  t.p().store(t.attr(1), VAR(2), 0);
  t.p().store(t.attr(2), VAR(6), 1);
  t.p().store(t.attr(3), VAR(7), 2);
  // The lowest bit of the vertex id gives 0 or 1, so the index stays within the array. It travels
  // as a float in a flat input and is converted back in the consumer.
  t.p().store(pyr_u2f32(&t.p().b, pyr_iand_imm(&t.p().b, _pyr_build_load_vertex_id(&t.p().b), 1)), VAR(9), 0);
  pyr_def *index = pyr_f2u32(&t.c().b, &t.c().load(VAR(9), 0)->def);
  pyr_def *bary = pyr_load_barycentric(&t.c().b, pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_SMOOTH);
  pyr_def *array = _pyr_build_load_interpolated_input(&t.c().b, 1, 32, bary, index,
                                                      {.component = 0, .dest_type = pyr_type_float32,
                                                       .io_semantics = sem(VAR(1), 2)});
  t.c().store(array, FRAG_RESULT_DATA0, 0);
  t.c().store(&t.c().interp(VAR(6), 1)->def, FRAG_RESULT_DATA0 + 1, 0);
  t.c().store(&t.c().load(VAR(7), 2)->def, FRAG_RESULT_DATA0 + 2, 0);
  t.optimize();
  // Uses the def from before the pass, so the original load must still be there with its location
  // and size unchanged.
  pyr_intrinsic_instr *arr = pyr_instr_as_intrinsic(pyr_def_instr(array));
  EXPECT_EQ(sem_of(arr).location, unsigned(VAR(1)));
  EXPECT_EQ(sem_of(arr).num_slots, 2u);
  const placed_input smooth = placement_of(t.c(), FRAG_RESULT_DATA0 + 1);
  EXPECT_EQ(smooth.location, unsigned(VAR(0)));
  const placed_input flat = placement_of(t.c(), FRAG_RESULT_DATA0 + 2);
  // VAR1 and VAR2 hold the interpolated array, so a flat input may not share either. The test
  // leaves open which other location it gets.
  EXPECT_NE(flat.location, unsigned(VAR(1)));
  EXPECT_NE(flat.location, unsigned(VAR(2)));
}

TEST(PyrOptVaryingsCompaction, TessControlReadsCrossInvocationInputsFirst)
{
  // Three inputs read through the invocation id and three read from vertex 1:
  // the latter come first; from VAR0, or from scalar slot 0 jumping to VAR0
  // once location 0 is full.
  for (bool from_var0 : {true, false}) {
    SCOPED_TRACE(from_var0);
    link_pair t(ZUNA_SHADER_VERTEX, ZUNA_SHADER_TESS_CTRL);
    if (from_var0)
      t.p().opts.io_options = 1u << 1;
    pyr_def *id = _pyr_build_load_invocation_id(&t.c().b);
    std::vector<pyr_intrinsic_instr *> own, cross;
    for (unsigned i = 0; i < 6; i++) {
      // Components repeat for i = 4 and 5, but through fresh loads, and the expectations below
      // give all six inputs slots of their own.
      t.p().store(t.attr(i % 4), VAR(10 + i), 0);
      const bool is_cross = i % 2;
      pyr_def *v = _pyr_build_load_per_vertex_input(&t.c().b, 1, 32, is_cross ? t.c().imm(1) : id, t.c().imm(0),
                                                    {.dest_type = pyr_type_float32, .io_semantics = sem(VAR(10 + i))});
      (is_cross ? cross : own).push_back(pyr_instr_as_intrinsic(pyr_def_instr(v)));
      // Each input is stored so that its load has a use and stays in the shader.
      _pyr_build_store_per_vertex_output(&t.c().b, v, id, t.c().imm(0),
                                         {.write_mask = 1, .src_type = pyr_type_float32,
                                          .io_semantics = sem(VAR(i))});
    }
    t.optimize(false);
    // Maps a slot to one number: eight steps per location, two per 32-bit component. VAR0.w, for
    // example, becomes VAR0 * 8 + 6, and VAR1.x follows at VAR0 * 8 + 8.
    auto scalar = [](pyr_intrinsic_instr *i) {
      return sem_of(i).location * 8 + unsigned(pyr_intrinsic_get(i, PYR_INTRINSIC_COMPONENT)) * 2;
    };
    const unsigned base = from_var0 ? VARYING_SLOT_VAR0 * 8 : 0;
    for (unsigned k = 0; k < 3; k++)
      EXPECT_EQ(scalar(cross[k]), base + 2 * k);
    // The three cross-invocation inputs use offsets 0, 2 and 4, so the first own input takes 6 and
    // fills the location. The next two go on in VAR1 when counting began at VAR0, and at VAR0.x
    // and VAR0.y when it began at location 0.
    EXPECT_EQ(scalar(own[0]), base + 6);
    EXPECT_EQ(scalar(own[1]), from_var0 ? base + 8 : VARYING_SLOT_VAR0 * 8);
    EXPECT_EQ(scalar(own[2]), from_var0 ? base + 10 : VARYING_SLOT_VAR0 * 8 + 2);
  }
}

// ---------------------------------------------------------------------------
// The pair driver and the bulk entry

TEST(PyrOptVaryings, TaskProducerIsLeftAlone)
{
  link_pair t(ZUNA_SHADER_TASK, ZUNA_SHADER_MESH);
  t.p().store(pyr_imm_float(&t.p().b, 1.0f), VAR(0), 0);
  // The constant is unread by the mesh shader, so for other stage pairs it would go. A result of 0
  // and the surviving store show that the pass did nothing.
  EXPECT_EQ(pyr_opt_varyings(t.p().shader(), t.c().shader(), true, ~0u, ~0u, false), 0u);
  EXPECT_EQ(t.stores(), 1u);
}

TEST(PyrOptVaryings, ShaderInfoAfterThePair)
{
  link_pair t(ZUNA_SHADER_VERTEX, ZUNA_SHADER_TESS_CTRL);
  // The fields start with values the expectations below reject, so the test cannot pass on
  // defaults.
  t.p().shader()->info.clip_distance_array_size = 4;
  t.p().shader()->info.cull_distance_array_size = 2;
  t.p().shader()->info.next_stage = 0xff;
  t.c().shader()->info.prev_stage = 0xff;
  pyr_opt_varyings(t.p().shader(), t.c().shader(), true, ~0u, ~0u, false);
  EXPECT_EQ(t.p().shader()->info.clip_distance_array_size, 0u);
  EXPECT_EQ(t.p().shader()->info.cull_distance_array_size, 0u);
  EXPECT_EQ(t.p().shader()->info.next_stage, uint8_t(ZUNA_SHADER_TESS_CTRL));
  EXPECT_EQ(t.c().shader()->info.prev_stage, uint8_t(ZUNA_SHADER_VERTEX));
}

struct recorder {
  std::vector<pyr_shader *> calls;
  static void cb(pyr_shader *s, void *data)
  {
    // The user pointer carries the recorder, and each call is logged before the cleanup. The dead
    // code loop matters for the sweep: once a store is gone, the input load feeding it must go
    // too, or the pair before it would still see its output as read.
    static_cast<recorder *>(data)->calls.push_back(s);
    while (pyr_opt_dce(s)) {
    }
  }
};

TEST(PyrOptVaryingsBulk, OneShaderOnlyRevectorizes)
{
  io_shader s(ZUNA_SHADER_VERTEX);
  pyr_def *v[4];
  for (unsigned c = 0; c < 4; c++)
    v[c] = &s.load(VERT_ATTRIB_GENERIC0, c, sem(VERT_ATTRIB_GENERIC0))->def;
  s.store(pyr_vec(&s.b, v, 4), VAR(0), 0);
  recorder r;
  pyr_shader *list[] = {s.shader()};
  // A single shader forms no producer and consumer pair, so the cleanup callback must not run.
  // What remains to check is one four-component store and the refreshed outputs_written mask.
  pyr_opt_varyings_bulk(list, 1, true, ~0u, ~0u, recorder::cb, &r);
  EXPECT_TRUE(r.calls.empty());
  auto stores = shader_intrinsics(s.shader(), pyr_intrinsic_store_output);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]->src[0].def->num_components, 4u);
  EXPECT_EQ(s.shader()->info.outputs_written, 1ull << VAR(0));
}

// Vertex, tessellation control, tessellation evaluation and fragment: the
// evaluation shader computes an output nobody reads from an input, so its
// pair with the fragment shader changes it, and the sweep back removes the
// chain of outputs behind it.
TEST(PyrOptVaryingsBulk, BackwardSweepBelowTheLastChangedProducer)
{
  io_shader vs(ZUNA_SHADER_VERTEX), tcs(ZUNA_SHADER_TESS_CTRL), tes(ZUNA_SHADER_TESS_EVAL), fs(ZUNA_SHADER_FRAGMENT);
  vs.store(&vs.load(VERT_ATTRIB_GENERIC0, 0, sem(VERT_ATTRIB_GENERIC0))->def, VAR(0), 0);
  vs.store(&vs.load(VERT_ATTRIB_GENERIC0, 1, sem(VERT_ATTRIB_GENERIC0))->def, VAR(1), 0);
  pyr_def *inv = _pyr_build_load_invocation_id(&tcs.b);
  for (unsigned v : {0u, 1u}) {
    pyr_def *x = _pyr_build_load_per_vertex_input(&tcs.b, 1, 32, inv, tcs.imm(0),
                                                  {.dest_type = pyr_type_float32, .io_semantics = sem(VAR(v))});
    _pyr_build_store_per_vertex_output(&tcs.b, x, inv, tcs.imm(0),
                                       {.write_mask = 1, .src_type = pyr_type_float32, .io_semantics = sem(VAR(v))});
  }
  for (unsigned v : {0u, 1u}) {
    pyr_def *x = _pyr_build_load_per_vertex_input(&tes.b, 1, 32, tes.imm(0), tes.imm(0),
                                                  {.dest_type = pyr_type_float32, .io_semantics = sem(VAR(v))});
    tes.store(x, VAR(v), 0);
  }
  // Only VAR0 is read, so the evaluation shader's VAR1 store is dead. That shows only at the last
  // pair, after the earlier pairs were already handled.
  fs.store(&fs.interp(VAR(0), 0)->def, FRAG_RESULT_DATA0, 0);
  recorder r;
  pyr_shader *list[] = {vs.shader(), tcs.shader(), tes.shader(), fs.shader()};
  pyr_opt_varyings_bulk(list, 4, true, ~0u, ~0u, recorder::cb, &r);
  // The first four calls go down the pipeline, one per shader. The sweep then returns from the
  // evaluation shader to the vertex shader; the fragment shader is not visited again.
  const std::vector<pyr_shader *> expected = {vs.shader(),  tcs.shader(), tes.shader(), fs.shader(),
                                              tes.shader(), tcs.shader(), vs.shader()};
  EXPECT_EQ(r.calls, expected);
  // The vertex shader started with two stores. VAR1 can go only after the evaluation store, its
  // input load, the control shader's store and that shader's load have gone in turn.
  EXPECT_EQ(shader_intrinsics(vs.shader(), pyr_intrinsic_store_output).size(), 1u);
  for (pyr_shader *s : list)
    EXPECT_PYR_VALID(s);
}

TEST(PyrOptVaryingsBulk, ProducerTakesTheFragmentQualifiers)
{
  link_pair t;
  t.p().store(t.attr(0), VAR(0), 0);
  t.c().store(&t.c().interp(VAR(0), 0, INTERP_MODE_NOPERSPECTIVE)->def, FRAG_RESULT_DATA0, 0);
  pyr_shader *list[] = {t.p().shader(), t.c().shader()};
  // No cleanup callback is given, so the bulk entry has to work with a null one.
  pyr_opt_varyings_bulk(list, 2, true, ~0u, ~0u, nullptr, nullptr);
  EXPECT_EQ(t.p().shader()->info.linear_varyings, t.c().shader()->info.linear_varyings);
  EXPECT_EQ(t.p().shader()->info.perspective_varyings, t.c().shader()->info.perspective_varyings);
  EXPECT_EQ(t.p().shader()->info.known_interpolation_qualifiers, t.c().shader()->info.known_interpolation_qualifiers);
  // Without this, the equalities above would also hold if both masks had stayed zero.
  EXPECT_NE(t.c().shader()->info.linear_varyings, 0u);
}

} // namespace

} // namespace pyr_opt_varyings_test
