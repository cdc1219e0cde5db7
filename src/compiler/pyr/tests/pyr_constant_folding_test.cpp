// Constant folding on small built shaders: the ALU fold and the select
// form, the foldable intrinsics, constant loads, IO offsets and texture
// sources; the validator runs after every pass.
#include <gtest/gtest.h>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "pyr_validate.h"

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>
#include "pyr_opt_test_util.h"

namespace pyr_constant_folding_test {

namespace {

// Each fixture owns one shader, and the destructor's ralloc_free also frees what was allocated
// from it. Pointers to instructions, defs or constant values taken from a fixture must therefore
// not be used after it goes out of scope.
struct shader_fixture {
  pyr_builder b;
  explicit shader_fixture(zuna_shader_stage stage = ZUNA_SHADER_FRAGMENT)
      : b(pyr_builder_init_simple_shader(stage, nullptr, "fold"))
  {
  }
  ~shader_fixture() { ralloc_free(b.shader); }
  pyr_shader *shader() { return b.shader; }
  // A value the pass cannot know.
  pyr_def *unknown(unsigned num_components = 1, unsigned bit_size = 32)
  {
    // The offset is a constant but the loaded value exists only at run time, so neither the
    // builder nor the pass can replace it. Each call emits a new load, so two calls give two
    // distinct defs.
    return _pyr_build_load_push_constant(&b, num_components, bit_size, pyr_imm_int(&b, 0),
                                         {.range = 64});
  }
  // Only meaningful right after an insertion, while the builder's cursor still points at the
  // instruction just added. Callers must take it before building anything else.
  pyr_instr *last() { return b.cursor.instr; }
  // Each run also asks the pass's look ahead, which must foresee exactly
  // whether it changes anything.
  bool fold()
  {
    // The look ahead has to be asked first, because the pass rewrites the very instructions it
    // inspects.
    const bool may_act = pyr_opt_constant_folding_may_act(b.shader);
    bool progress = pyr_opt_constant_folding(b.shader);
    // Equality checks both directions: a look ahead that promises work where none is done fails
    // just like one that misses a change.
    EXPECT_EQ(may_act, progress);
    EXPECT_PYR_VALID(b.shader);
    return progress;
  }
};

// Returns null for anything but a load_const, so callers use it both as a yes/no check and to read
// components. The pointer refers to the instruction's own slots and lives no longer than they do.
const pyr_const_value *as_const(pyr_def *d)
{
  pyr_instr *i = pyr_def_instr(d);
  return i->type == pyr_instr_type_load_const ? pyr_instr_as_load_const(i)->value : nullptr;
}

// The value now feeding the result: the single source of a store of it.
pyr_def *stored(pyr_intrinsic_instr *store) { return store->src[0].def; }

// The store gives the value a use that survives the pass. When the pass replaces the value, the
// store's source is rewritten, so a test builds first, folds, and then reads the outcome through
// stored().
pyr_intrinsic_instr *keep(shader_fixture &s, pyr_def *v)
{
  // The offset is already zero and the semantics name a single slot, so for a 32-bit value the
  // store gives the pass nothing to do. That matters to tests that expect no progress at all.
  _pyr_build_store_output(&s.b, v, pyr_imm_int(&s.b, 0),
                          {.write_mask = pyr_component_mask(v->num_components), .io_semantics = 1u << 7});
  return pyr_instr_as_intrinsic(s.last());
}


TEST(PyrConstantFolding, BuilderFoldsWhileBuilding)
{
  shader_fixture s;
  s.b.constant_fold = true;
  pyr_def *sum = pyr_iadd(&s.b, pyr_imm_int(&s.b, 40), pyr_imm_int(&s.b, 2));
  ASSERT_TRUE(as_const(sum));
  EXPECT_EQ(as_const(sum)[0].u32, 42u);
  // The add leaves no ALU instruction behind: the builder hands back only the constant.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu), 0u);
  // Swizzled sources pick their components; the upper bits stay clean.
  pyr_const_value v[2] = {};
  // As half floats these are 1.0 and 2.0. The swizzle {1, 1} turns the first operand into (2.0,
  // 2.0), so the products are 2.0 and 4.0, or 0x4000 and 0x4400. Comparing u64 below also proves
  // that the bits above the low 16 are zero.
  v[0].u16 = 0x3c00, v[1].u16 = 0x4000;
  pyr_def *vec = pyr_build_imm(&s.b, 2, 16, v);
  unsigned swz[2] = {1, 1};
  pyr_def *prod = pyr_fmul(&s.b, pyr_swizzle(&s.b, vec, swz, 2), vec);
  ASSERT_TRUE(as_const(prod));
  EXPECT_EQ(as_const(prod)[0].u64, 0x4000u);
  EXPECT_EQ(as_const(prod)[1].u64, 0x4400u);
  // Without the flag nothing folds.
  s.b.constant_fold = false;
  EXPECT_FALSE(as_const(pyr_iadd(&s.b, pyr_imm_int(&s.b, 1), pyr_imm_int(&s.b, 2))));
}

TEST(PyrConstantFolding, FoldsThroughASharedSelect)
{
  struct tcase {
    const char *what;
    bool folds;
  };
  // Cases 0 and 1 must become a select of two folded constants, while 2 to 5 must keep the
  // operation that uses the select. Each case has its own shader, so one cannot influence another.
  for (int k = 0; k < 6; k++) {
    shader_fixture s;
    // The condition depends on an unknown value, so the select itself can never be resolved. Only
    // the operation after it can be evaluated, once for each arm.
    pyr_def *c = pyr_ieq(&s.b, s.unknown(), pyr_imm_int(&s.b, 7));
    pyr_def *sel = k == 2 ? pyr_bcsel(&s.b, c, pyr_imm_intN_t(&s.b, 1, 64), pyr_imm_intN_t(&s.b, 2, 64))
                          : pyr_bcsel(&s.b, c, pyr_imm_int(&s.b, 1), pyr_imm_int(&s.b, 2));
    pyr_def *r;
    bool folds = false;
    switch (k) {
    // Evaluated per arm, 1 + 3 and 2 + 3 give a select of 4 and 5.
    case 0: r = pyr_iadd(&s.b, sel, pyr_imm_int(&s.b, 3)); folds = true; break;
    // Both operands are the same select, so they always take the same arm: 1 + 1 or 2 + 2, never 1
    // + 2.
    case 1: r = pyr_iadd(&s.b, sel, sel); folds = true; break;
    case 2: r = pyr_iadd(&s.b, sel, pyr_imm_intN_t(&s.b, 3, 64)); break; // 64-bit result
    case 3: r = pyr_fneg(&s.b, sel); break;
    case 4: r = pyr_mov(&s.b, sel); break;
    default: { // two selects on different conditions
      // Independent conditions allow four different sums, which one select between two constants
      // cannot express.
      pyr_def *c2 = pyr_ieq(&s.b, s.unknown(), pyr_imm_int(&s.b, 8));
      r = pyr_iadd(&s.b, sel, pyr_bcsel(&s.b, c2, pyr_imm_int(&s.b, 5), pyr_imm_int(&s.b, 6)));
      break;
    }
    }
    pyr_intrinsic_instr *st = keep(s, r);
    s.fold();
    pyr_def *now = stored(st);
    SCOPED_TRACE(k);
    pyr_instr *ni = pyr_def_instr(now);
    // This holds whether or not the case folds: the store is fed by the new select or by the
    // original operation, and both are ALU instructions.
    ASSERT_EQ(ni->type, pyr_instr_type_alu);
    pyr_alu_instr *a = pyr_instr_as_alu(ni);
    if (!folds) {
      EXPECT_NE(a->op, pyr_op_bcsel);
      continue;
    }
    ASSERT_EQ(a->op, pyr_op_bcsel);
    // The new select must test the original condition def. Another one could pick the wrong arm
    // even if both constants were right.
    EXPECT_EQ(a->src[0].src.def, c);
    ASSERT_TRUE(as_const(a->src[1].src.def) && as_const(a->src[2].src.def));
    EXPECT_EQ(as_const(a->src[1].src.def)[0].u32, k == 0 ? 4u : 2u);
    EXPECT_EQ(as_const(a->src[2].src.def)[0].u32, k == 0 ? 5u : 4u);
  }
}

TEST(PyrConstantFolding, SubgroupAndDerivativeIntrinsics)
{
  shader_fixture s;
  pyr_def *five = pyr_imm_float(&s.b, 5.0f);
  // Whichever invocation is read, a constant holds the same value there, so the shuffle reduces to
  // its source. The check below compares defs, so the existing constant must be reused and not
  // copied.
  pyr_intrinsic_instr *st_shuffle = keep(s, _pyr_build_shuffle(&s.b, five, s.unknown()));
  pyr_intrinsic_instr *st_feq = keep(s, pyr_b2i32(&s.b, _pyr_build_vote_feq(&s.b, s.unknown())));
  pyr_intrinsic_instr *st_feq_c = keep(s, pyr_b2i32(&s.b, _pyr_build_vote_feq(&s.b, five)));
  // A false condition sets no bit in any invocation, so all four words are zero. A true one yields
  // the mask of active invocations, which is known only at run time, so the next ballot must stay.
  pyr_intrinsic_instr *st_ballot0 = keep(s, _pyr_build_ballot(&s.b, 4, 32, pyr_imm_bool(&s.b, false)));
  pyr_intrinsic_instr *st_ballot1 = keep(s, _pyr_build_ballot(&s.b, 4, 32, pyr_imm_true(&s.b)));
  pyr_intrinsic_instr *st_inv[3];
  // With all bits set the answer is true for every invocation, and with none set it is false. The
  // value 1 is true for invocation 0 alone, so it depends on who asks and must not fold.
  uint32_t inv_src[3] = {0xffffffff, 0, 1};
  for (int k = 0; k < 3; k++)
    st_inv[k] = keep(s, pyr_b2i32(&s.b, _pyr_build_inverse_ballot(&s.b, pyr_imm_int(&s.b, int32_t(inv_src[k])))));
  pyr_const_value d[3] = {};
  // A finite constant has derivative zero. Infinity minus infinity is NaN, and the third component
  // is a NaN already. Both must come out as the one quiet pattern 0x7fc00000, not with the
  // source's payload.
  d[0].f32 = 5.0f, d[1].f32 = INFINITY, d[2].u32 = 0x7f800001;
  pyr_intrinsic_instr *st_ddx = keep(s, _pyr_build_ddx(&s.b, pyr_build_imm(&s.b, 3, 32, d)));

  s.fold();
  EXPECT_EQ(stored(st_shuffle), five);
  EXPECT_FALSE(as_const(stored(st_feq)));
  ASSERT_TRUE(as_const(stored(st_feq_c)));
  EXPECT_EQ(as_const(stored(st_feq_c))[0].u32, 1u); // the fold went on through b2i32
  ASSERT_TRUE(as_const(stored(st_ballot0)));
  EXPECT_EQ(stored(st_ballot0)->num_components, 4u);
  for (int c = 0; c < 4; c++)
    EXPECT_EQ(as_const(stored(st_ballot0))[c].u64, 0u);
  EXPECT_FALSE(as_const(stored(st_ballot1)));
  ASSERT_TRUE(as_const(stored(st_inv[0])) && as_const(stored(st_inv[1])));
  EXPECT_EQ(as_const(stored(st_inv[0]))[0].u32, 1u);
  EXPECT_EQ(as_const(stored(st_inv[1]))[0].u32, 0u);
  EXPECT_FALSE(as_const(stored(st_inv[2])));
  const pyr_const_value *dd = as_const(stored(st_ddx));
  ASSERT_TRUE(dd);
  EXPECT_EQ(dd[0].u64, 0u);
  EXPECT_EQ(dd[1].u64, 0x7fc00000u);
  EXPECT_EQ(dd[2].u64, 0x7fc00000u);
}

TEST(PyrConstantFolding, DemoteAndTerminateWithConstantConditions)
{
  shader_fixture s;
  // The three conditions cover the three outcomes: true makes the demote unconditional, false
  // removes the instruction, and an unknown condition leaves it as it was.
  _pyr_build_demote_if(&s.b, pyr_imm_true(&s.b));
  _pyr_build_terminate_if(&s.b, pyr_imm_bool(&s.b, false));
  _pyr_build_terminate_if(&s.b, pyr_ieq(&s.b, s.unknown(), pyr_imm_int(&s.b, 0)));
  EXPECT_TRUE(s.fold());
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_demote), 1u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_demote_if), 0u);
  // Zero here means the false condition deleted its terminate_if; turning it into an unconditional
  // terminate would end every invocation.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_terminate), 0u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_terminate_if), 1u);
}

void set_constant_data(pyr_shader *sh, const void *bytes, unsigned size)
{
  // The copy is allocated from the shader, so it is freed with it and the caller's buffer need not
  // outlive the call.
  sh->constant_data = ralloc_size(sh, size);
  memcpy(sh->constant_data, bytes, size);
  sh->constant_data_size = size;
}

TEST(PyrConstantFolding, LoadConstantRangesAndDataLifetime)
{
  // Every byte is its offset plus one, so a loaded value shows directly which bytes were read.
  const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  {
    shader_fixture s;
    set_constant_data(s.shader(), data, sizeof(data));
    pyr_intrinsic_instr *a = keep(s, _pyr_build_load_constant(&s.b, 2, 32, pyr_imm_int(&s.b, 4), {.base = 0, .range = 16}));
    // 6 bytes left in the range before the 64-bit component.
    pyr_intrinsic_instr *c = keep(s, _pyr_build_load_constant(&s.b, 1, 64, pyr_imm_int(&s.b, 2), {.base = 8, .range = 8}));
    // Offset 8 is already at the end of the 8-byte range. The data does hold bytes there, but the
    // declared range decides, so the result is undefined and not the bytes 9 to 12.
    pyr_intrinsic_instr *u = keep(s, _pyr_build_load_constant(&s.b, 1, 32, pyr_imm_int(&s.b, 8), {.base = 0, .range = 8}));
    EXPECT_TRUE(s.fold());
    ASSERT_TRUE(as_const(stored(a)) && as_const(stored(c)));
    // Offset 4 starts at the byte holding 5, and the lowest address goes into the lowest bits: 5,
    // 6, 7, 8 read as 0x08070605.
    EXPECT_EQ(as_const(stored(a))[0].u32, 0x08070605u);
    EXPECT_EQ(as_const(stored(a))[1].u32, 0x0c0b0a09u);
    // Base 8 plus offset 2 starts at the byte holding 0x0b. Only six bytes remain up to 0x10, and
    // the two missing high bytes read as zero.
    EXPECT_EQ(as_const(stored(c))[0].u64, 0x0000100f0e0d0c0bull);
    EXPECT_EQ(pyr_def_instr(stored(u))->type, pyr_instr_type_undef);
    // Every load folded: the data goes.
    EXPECT_EQ(s.shader()->constant_data_size, 0u);
    EXPECT_EQ(s.shader()->constant_data, nullptr);
  }
  {
    // An indirect load keeps the data, and so does a range reaching past it.
    for (int k = 0; k < 3; k++) {
      shader_fixture s;
      set_constant_data(s.shader(), data, sizeof(data));
      // Case 0 cannot know its offset. Case 1 knows it, but eight bytes from offset 12 would end
      // at 20, past the 16 bytes of data.
      pyr_def *off = k == 0 ? s.unknown() : pyr_imm_int(&s.b, 12);
      if (k < 2)
        keep(s, _pyr_build_load_constant(&s.b, 2, 32, off, {.base = 0, .range = k == 0 ? 16u : 64u}));
      s.fold();
      // The data may be dropped only after loads were folded and none is left. In case 2 no load
      // was folded, so even unused data stays.
      EXPECT_EQ(s.shader()->constant_data_size, 16u) << k; // k 2: no load at all
      EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_load_constant), k < 2 ? 1u : 0u);
    }
  }
}

// Holds a reference on the shared GLSL type table. Declare it before the fixture: locals are
// destroyed in reverse order, so the shader that points at these types goes first.
struct glsl_types_ref {
  glsl_types_ref() { glsl_type_singleton_init_or_ref(); }
  ~glsl_types_ref() { glsl_type_singleton_decref(); }
};

// Builds one array step by hand and inserts it at the cursor, so the parent must already be in the
// shader. The same helper selects an array element or, applied to a vector, a single component.
pyr_deref_instr *deref_array(shader_fixture &s, pyr_deref_instr *parent, pyr_def *index, const glsl_type *type)
{
  pyr_deref_instr *d = pyr_deref_instr_create(s.shader(), pyr_deref_type_array);
  d->modes = parent->modes;
  d->type = type;
  d->parent = pyr_src_for_ssa(&parent->def);
  d->arr.index = pyr_src_for_ssa(index);
  pyr_def_init(&d->instr, &d->def, 1, parent->def.bit_size);
  pyr_builder_instr_insert(&s.b, &d->instr);
  return d;
}

TEST(PyrConstantFolding, LoadDerefOfConstantInitializers)
{
  glsl_types_ref types;
  shader_fixture s;
  const glsl_type *vec4 = glsl_vector_type(GLSL_TYPE_UINT, 4);
  const glsl_type *arr = glsl_array_type(vec4, 2, 0);
  pyr_variable *var = pyr_variable_create(s.shader(), pyr_var_mem_constant, arr, "table");
  pyr_constant *init = rzalloc(s.shader(), pyr_constant);
  // Element e, component c holds 10 * e + c, so element 1 gives 10 to 13 and its component 2 gives
  // 12. rzalloc leaves the value slots after the fourth at zero.
  init->num_elements = 2;
  init->elements = ralloc_array(s.shader(), pyr_constant *, 2);
  for (unsigned e = 0; e < 2; e++) {
    init->elements[e] = rzalloc(s.shader(), pyr_constant);
    for (unsigned c = 0; c < 4; c++)
      init->elements[e]->values[c].u32 = 10 * e + c;
  }
  var->constant_initializer = init;

  // A negative component loads the whole vec4; otherwise a second array step narrows the load to
  // one scalar.
  auto load = [&](pyr_def *index, int component) {
    pyr_deref_instr *d = deref_array(s, pyr_build_deref_var(&s.b, var), index, vec4);
    if (component >= 0)
      d = deref_array(s, d, pyr_imm_int(&s.b, component), glsl_vector_type(GLSL_TYPE_UINT, 1));
    return keep(s, _pyr_build_load_deref(&s.b, component >= 0 ? 1 : 4, 32, &d->def));
  };
  pyr_intrinsic_instr *whole = load(pyr_imm_int(&s.b, 1), -1);
  pyr_intrinsic_instr *comp = load(pyr_imm_int(&s.b, 1), 2);
  // The array has elements 0 and 1, so index 2 has no initializer to read and the load must stay.
  pyr_intrinsic_instr *out_of_range = load(pyr_imm_int(&s.b, 2), -1);
  pyr_intrinsic_instr *past_values = load(pyr_imm_int(&s.b, 0), 15); // 15 + 1 fits; 16 would not
  pyr_intrinsic_instr *indirect = load(s.unknown(), -1);
  s.fold();
  ASSERT_TRUE(as_const(stored(whole)) && as_const(stored(comp)));
  for (unsigned c = 0; c < 4; c++)
    EXPECT_EQ(as_const(stored(whole))[c].u32, 10 + c);
  EXPECT_EQ(as_const(stored(comp))[0].u32, 12u);
  EXPECT_FALSE(as_const(stored(out_of_range)));
  ASSERT_TRUE(as_const(stored(past_values)));
  // Component 15 lies past the vec4 but is still a slot of the constant's value array, and rzalloc
  // left it zero.
  EXPECT_EQ(as_const(stored(past_values))[0].u32, 0u);
  EXPECT_FALSE(as_const(stored(indirect)));

  // A null initializer reads as zeros; other modes are left alone.
  shader_fixture z;
  pyr_variable *nv = pyr_variable_create(z.shader(), pyr_var_mem_constant, vec4, "zeros");
  nv->constant_initializer = rzalloc(z.shader(), pyr_constant);
  nv->constant_initializer->is_null_constant = true;
  // The stray 99 proves that the null flag wins: a pass that read the slot anyway would return 99
  // instead of zero.
  nv->constant_initializer->values[0].u32 = 99;
  pyr_intrinsic_instr *zl = keep(z, pyr_load_var(&z.b, nv));
  z.fold();
  ASSERT_TRUE(as_const(stored(zl)));
  EXPECT_EQ(as_const(stored(zl))[0].u32, 0u);
}

TEST(PyrConstantFolding, IoOffsetsMoveIntoTheBase)
{
  // Case 0 is the plain move, 1 a value that needs two slots, 2 an offset that is already zero, 3
  // a shader that forbids the move and 4 a location that must be left alone.
  for (int k = 0; k < 5; k++) {
    shader_fixture s(k == 4 ? ZUNA_SHADER_MESH : ZUNA_SHADER_VERTEX);
    if (k == 3)
      s.shader()->info.disable_output_offset_src_folding = true;
    pyr_def *value = k == 1 ? pyr_imm_zero(&s.b, 3, 64) : pyr_imm_zero(&s.b, 4, 32);
    uint64_t location = k == 4 ? 27 : 5;
    // The low seven bits of the semantics hold the location and the six above them the slot count,
    // here 5, as for an output array indexed by the offset.
    _pyr_build_store_output(&s.b, value, pyr_imm_int(&s.b, k == 2 ? 0 : 2),
                            {.base = 3, .write_mask = 0xf, .io_semantics = location | 5u << 7});
    pyr_intrinsic_instr *st = pyr_instr_as_intrinsic(s.last());
    bool progress = s.fold();
    SCOPED_TRACE(k);
    uint64_t sem = pyr_intrinsic_get(st, PYR_INTRINSIC_IO_SEMANTICS);
    pyr_def *off = st->src[1].def;
    if (k >= 3) { // forbidden, or the mesh primitive-index slot
      EXPECT_FALSE(progress);
      EXPECT_EQ(pyr_intrinsic_get(st, PYR_INTRINSIC_BASE), 3u);
      EXPECT_EQ(as_const(off)[0].u32, 2u);
      continue;
    }
    // Case 2 also counts as progress: its offset has nothing to add, but the slot count still
    // shrinks from 5 to 1.
    EXPECT_TRUE(progress);
    // Base and location must move together: with offset 2 the base goes from 3 to 5 and the
    // location from 5 to 7.
    EXPECT_EQ(pyr_intrinsic_get(st, PYR_INTRINSIC_BASE), k == 2 ? 3u : 5u);
    EXPECT_EQ(sem & 0x7f, k == 2 ? 5u : 7u);
    // A constant offset pins the access to one place, so only the slots really touched remain.
    // Three 64-bit components take 24 bytes, more than one 16-byte slot, hence 2 in case 1.
    EXPECT_EQ(sem >> 7 & 0x3f, k == 1 ? 2u : 1u);
    // The source must be reset once it is folded into the base, or the offset would be applied
    // twice.
    EXPECT_EQ(as_const(off)[0].u32, 0u);
  }
  // The input direction has its own switch.
  shader_fixture s(ZUNA_SHADER_FRAGMENT);
  s.shader()->info.disable_input_offset_src_folding = true;
  pyr_intrinsic_instr *ld = keep(s, _pyr_build_load_input(&s.b, 4, 32, pyr_imm_int(&s.b, 1), {.io_semantics = 9 | 1u << 7}));
  // keep() returned the store, so this steps back through its source to the load. With folding
  // off, location 9 must not become 10 despite the constant offset 1.
  ld = pyr_instr_as_intrinsic(pyr_def_instr(stored(ld)));
  s.fold();
  EXPECT_EQ(pyr_intrinsic_get(ld, PYR_INTRINSIC_IO_SEMANTICS) & 0x7f, 9u);
}

// Sources are attached in list order and the result is stored, so the instruction has a use. The
// pass edits it in place, which is why tests can go on reading the returned pointer after folding.
pyr_tex_instr *make_tex(shader_fixture &s, pyr_texop op,
                        std::initializer_list<std::pair<pyr_tex_src_type, pyr_def *>> srcs)
{
  pyr_tex_instr *tex = pyr_tex_instr_create(s.shader(), unsigned(srcs.size()));
  tex->op = op;
  tex->sampler_dim = GLSL_SAMPLER_DIM_2D;
  tex->dest_type = pyr_type_float32;
  tex->coord_components = 2;
  unsigned i = 0;
  for (auto &[type, def] : srcs) {
    tex->src[i].src_type = type;
    tex->src[i].src = pyr_src_for_ssa(def);
    i++;
  }
  pyr_def_init(&tex->instr, &tex->def, 4, 32);
  pyr_builder_instr_insert(&s.b, &tex->instr);
  keep(s, &tex->def);
  return tex;
}

TEST(PyrConstantFolding, TextureSources)
{
  shader_fixture s;
  pyr_def *coord = s.unknown(2);
  pyr_def *zero2 = pyr_imm_zero(&s.b, 2, 32);
  pyr_tex_instr *idx = make_tex(s, pyr_texop_tex, {{pyr_tex_src_coord, coord},
                                                   {pyr_tex_src_texture_offset, pyr_imm_int(&s.b, 3)},
                                                   {pyr_tex_src_sampler_offset, s.unknown()}});
  // Set before the fold: the constant texture offset 3 is added to this index, giving 5, and its
  // source is removed. The unknown sampler offset stays, leaving two sources.
  idx->texture_index = 2;
  // Negative zero has its sign bit set, so the check for a zero bias must compare as a float and
  // not by bits.
  pyr_tex_instr *txb = make_tex(s, pyr_texop_txb, {{pyr_tex_src_coord, coord}, {pyr_tex_src_bias, pyr_imm_float(&s.b, -0.0f)}});
  pyr_tex_instr *txd = make_tex(s, pyr_texop_txd, {{pyr_tex_src_coord, coord}, {pyr_tex_src_ddx, zero2}, {pyr_tex_src_ddy, zero2}});
  // Same zero derivatives as above, but the minimum LOD keeps the instruction a txd.
  pyr_tex_instr *txd_min = make_tex(s, pyr_texop_txd, {{pyr_tex_src_coord, coord}, {pyr_tex_src_ddx, zero2},
                                                       {pyr_tex_src_ddy, zero2}, {pyr_tex_src_min_lod, pyr_imm_float(&s.b, 1)}});
  // A zero offset built through a vec of movs of constants.
  pyr_def *zero_off = pyr_vec2(&s.b, pyr_mov(&s.b, pyr_imm_int(&s.b, 0)), pyr_imm_int(&s.b, 0));
  pyr_tex_instr *offs = make_tex(s, pyr_texop_tex, {{pyr_tex_src_coord, coord}, {pyr_tex_src_offset, zero_off}});
  // One nonzero component is enough to keep the whole offset source.
  pyr_def *one_off = pyr_vec2(&s.b, pyr_imm_int(&s.b, 0), pyr_imm_int(&s.b, 1));
  pyr_tex_instr *offs1 = make_tex(s, pyr_texop_tex, {{pyr_tex_src_coord, coord}, {pyr_tex_src_offset, one_off}});

  EXPECT_TRUE(s.fold());
  EXPECT_EQ(idx->texture_index, 5u);
  EXPECT_EQ(idx->num_srcs, 2u);
  EXPECT_GE(pyr_tex_instr_src_index(idx, pyr_tex_src_sampler_offset), 0);
  EXPECT_EQ(txb->op, pyr_texop_tex);
  EXPECT_LT(pyr_tex_instr_src_index(txb, pyr_tex_src_bias), 0);
  // Zero derivatives select the base level, so the sample becomes an explicit LOD of zero and both
  // derivative sources go.
  EXPECT_EQ(txd->op, pyr_texop_txl);
  int lod = pyr_tex_instr_src_index(txd, pyr_tex_src_lod);
  ASSERT_GE(lod, 0);
  EXPECT_EQ(as_const(txd->src[lod].src.def)[0].u32, 0u);
  EXPECT_LT(pyr_tex_instr_src_index(txd, pyr_tex_src_ddx), 0);
  EXPECT_EQ(txd_min->op, pyr_texop_txd);
  EXPECT_LT(pyr_tex_instr_src_index(offs, pyr_tex_src_offset), 0);
  EXPECT_GE(pyr_tex_instr_src_index(offs1, pyr_tex_src_offset), 0);
}

// Each texture case alone in a shader: the pass's look ahead sees it (or
// sees nothing) without another case to act for it.
TEST(PyrConstantFolding, TextureSourcesOneByOne)
{
  enum kind { texture_offset, unknown_sampler_offset, zero_bias, zero_derivatives, derivatives_with_min_lod,
              zero_offset, nonzero_offset };
  for (kind k : {texture_offset, unknown_sampler_offset, zero_bias, zero_derivatives, derivatives_with_min_lod,
                 zero_offset, nonzero_offset}) {
    SCOPED_TRACE(k);
    shader_fixture s;
    pyr_def *coord = s.unknown(2);
    // The zeros are a single load_const and not an ALU expression, so any progress reported below
    // comes from the texture instruction alone.
    pyr_def *zero2 = pyr_imm_zero(&s.b, 2, 32);
    switch (k) {
    case texture_offset:
      make_tex(s, pyr_texop_tex, {{pyr_tex_src_coord, coord}, {pyr_tex_src_texture_offset, pyr_imm_int(&s.b, 3)}});
      break;
    case unknown_sampler_offset:
      make_tex(s, pyr_texop_tex, {{pyr_tex_src_coord, coord}, {pyr_tex_src_sampler_offset, s.unknown()}});
      break;
    case zero_bias:
      make_tex(s, pyr_texop_txb, {{pyr_tex_src_coord, coord}, {pyr_tex_src_bias, pyr_imm_float(&s.b, 0.0f)}});
      break;
    case zero_derivatives:
      make_tex(s, pyr_texop_txd, {{pyr_tex_src_coord, coord}, {pyr_tex_src_ddx, zero2}, {pyr_tex_src_ddy, zero2}});
      break;
    case derivatives_with_min_lod:
      make_tex(s, pyr_texop_txd, {{pyr_tex_src_coord, coord}, {pyr_tex_src_ddx, zero2}, {pyr_tex_src_ddy, zero2},
                                  {pyr_tex_src_min_lod, pyr_imm_float(&s.b, 1)}});
      break;
    case zero_offset:
      make_tex(s, pyr_texop_tex, {{pyr_tex_src_coord, coord}, {pyr_tex_src_offset, zero2}});
      break;
    case nonzero_offset:
      // One component is unknown, so neither the vec2 nor the offset source can fold, although the
      // other component is zero.
      make_tex(s, pyr_texop_tex,
               {{pyr_tex_src_coord, coord}, {pyr_tex_src_offset, pyr_vec2(&s.b, s.unknown(), pyr_imm_int(&s.b, 0))}});
      break;
    }
    const bool folds = k != unknown_sampler_offset && k != derivatives_with_min_lod && k != nonzero_offset;
    EXPECT_EQ(s.fold(), folds);
  }
}

// Runs the unfolded ALU instructions of a straight-line body in order on
// their constant inputs and returns the components of `target`.
std::vector<uint64_t> interpret(pyr_shader *sh, pyr_def *target)
{
  // Holds sixteen slots per def, filled in program order so that operands are ready before use. A
  // def that is neither a constant nor an ALU result is never entered, and at() throws if
  // something reads it.
  std::map<pyr_def *, std::array<pyr_const_value, 16>> vals;
  pyr_foreach_block(block, pyr_shader_get_entrypoint(sh)) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_load_const) {
        pyr_load_const_instr *lc = pyr_instr_as_load_const(instr);
        std::copy(lc->value, lc->value + lc->def.num_components, vals[&lc->def].begin());
      } else if (instr->type == pyr_instr_type_alu) {
        pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        const pyr_op_info &info = pyr_op_infos[alu->op];
        pyr_const_value src[16][16] = {};
        pyr_const_value *ptr[16];
        // Takes the width of the first source whose type has no fixed size. A comparison needs it,
        // since its result width says nothing about the operands.
        unsigned unsized_bits = 0;
        for (unsigned i = 0; i < info.num_inputs; i++) {
          for (unsigned c = 0; c < 16; c++)
            src[i][c] = vals.at(alu->src[i].src.def)[alu->src[i].swizzle[c]];
          ptr[i] = src[i];
          if (!unsized_bits && !pyr_alu_type_get_type_size(info.input_types[i]))
            unsized_bits = alu->src[i].src.def->bit_size;
        }
        // An unsized result gives the width itself. For a sized one, such as a 32-bit boolean from
        // comparing 64-bit values, the operands' 64 is used. With no unsized type at all, 32
        // stands in.
        unsigned bits = !pyr_alu_type_get_type_size(info.output_type) ? alu->def.bit_size
                                                                       : unsized_bits ? unsized_bits : 32;
        std::array<pyr_const_value, 16> out = {};
        pyr_eval_const_opcode(alu->op, out.data(), alu->def.num_components, bits, ptr, 0);
        vals[&alu->def] = out;
      }
    }
  }
  std::vector<uint64_t> r;
  for (unsigned c = 0; c < target->num_components; c++)
    r.push_back(pyr_const_value_as_uint(vals.at(target)[c], target->bit_size));
  return r;
}

// Random ALU expressions over constants: the unfolded shader run on its
// constants, folding while building, and the pass over the unfolded shader
// give the same values.
TEST(PyrConstantFolding, FoldedAndUnfoldedAgree)
{
  std::mt19937 rng(24);
  const pyr_op binary[] = {pyr_op_fadd, pyr_op_fmul, pyr_op_iadd, pyr_op_imul, pyr_op_ishl, pyr_op_iand,
                           pyr_op_fmin, pyr_op_flt32, pyr_op_ult32, pyr_op_pack_32_2x16_split};
  for (int round = 0; round < 40; round++) {
    // One seed per round drives both builds. The number of draws depends only on the values drawn,
    // so the two runs build the same expression.
    uint32_t seed = rng();
    pyr_const_value results[2][4];
    for (int folded = 0; folded < 2; folded++) {
      shader_fixture s;
      s.b.constant_fold = folded;
      std::mt19937 r(seed);
      pyr_def *vals[8];
      for (auto &v : vals) {
        // About half the inputs are raw 32-bit patterns, which bring in NaNs and huge values. The
        // rest are quarters from -2.0 to 2.0, so that float arithmetic also gets ordinary
        // operands. Both leave the upper 32 bits zero.
        pyr_const_value c[4];
        for (auto &x : c)
          x.u64 = (r() & 1) ? r() : uint32_t(std::bit_cast<uint32_t>(float(int(r() % 17) - 8) / 4));
        v = pyr_build_imm(&s.b, 4, 32, c);
      }
      for (int step = 0; step < 12; step++) {
        pyr_op op = binary[r() % std::size(binary)];
        pyr_def *a = vals[r() % 8], *b2 = vals[r() % 8];
        unsigned swz[4] = {unsigned(r() % 4), unsigned(r() % 4), unsigned(r() % 4), unsigned(r() % 4)};
        b2 = pyr_swizzle(&s.b, b2, swz, 4);
        pyr_def *res;
        // The pack takes 16-bit halves, so its operands are narrowed first. Half of the fadd draws
        // are swapped for a vector of a dot product, a sum, a select and a plain channel, which
        // covers operations that are not per component.
        if (op == pyr_op_pack_32_2x16_split)
          res = pyr_build_alu2(&s.b, op, pyr_u2u16(&s.b, a), pyr_u2u16(&s.b, b2));
        else if (op == pyr_op_fadd && (r() & 1))
          res = pyr_vec4(&s.b, pyr_fdot3(&s.b, a, b2), pyr_fsum2(&s.b, pyr_channels(&s.b, a, 3)),
                         pyr_bcsel(&s.b, pyr_ieq(&s.b, pyr_channel(&s.b, a, 0), pyr_channel(&s.b, b2, 1)),
                                   pyr_channel(&s.b, a, 2), pyr_channel(&s.b, b2, 3)),
                         pyr_channel(&s.b, b2, 0));
        else
          res = pyr_build_alu2(&s.b, op, a, b2);
        // Overwriting a random slot lets later steps build on earlier results, so the expressions
        // grow deep and share operands.
        vals[r() % 8] = res;
      }
      pyr_intrinsic_instr *st = keep(s, vals[0]);
      std::vector<uint64_t> expect;
      if (!folded) {
        EXPECT_GT(count_instrs(s.shader(), pyr_instr_type_alu), 0u);
        // Must run before the first fold, which replaces the instructions it evaluates.
        expect = interpret(s.shader(), vals[0]);
        // Repeats until a run changes nothing, so the look ahead is also checked on a shader with
        // no work left.
        while (s.fold()) {
        }
      }
      const pyr_const_value *v = as_const(stored(st));
      ASSERT_TRUE(v) << round;
      // Covers the whole shader, so expressions that never reach the stored value must be folded
      // too.
      EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu), 0u);
      // The constant belongs to the shader, which is freed at the end of this iteration, so the
      // slots are copied out for the comparison after the loop.
      memcpy(results[folded], v, sizeof(results[folded]));
      for (unsigned c = 0; c < expect.size(); c++)
        EXPECT_EQ(pyr_const_value_as_uint(v[c], 32), expect[c]) << "round " << round << " component " << c;
    }
    for (int c = 0; c < 4; c++)
      EXPECT_EQ(results[0][c].u32, results[1][c].u32) << "round " << round << " component " << c;
  }
}

} // namespace

} // namespace pyr_constant_folding_test
