/*
 * Subgroup operations in the IR: which intrinsics the IR's generic subgroup
 * lowering expands, scans and reductions rebuilt from the GPU's cluster
 * broadcasts and scan macros, and shuffles turned into uniform shuffles.
 */
#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_divergence.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_pyr_lowerings.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

// Decides how subgroup intrinsics are expanded and rewrites scans, reductions and shuffles for the
// hardware. The filter answers true for what the generic lowering should take apart and leaves it
// scalar scans and reductions it can keep. Those are rebuilt as a doubling chain of broadcasts
// over up to eight invocations, followed by a cluster macro or a loop over clusters. Shuffles
// become uniform shuffles, inside a loop when the offset differs between invocations. The scan
// rewrite builds one-component values, so vectors must be split before it runs.
bool is_64bit_minmax_or_mul(pyr_op op)
{
   return op == pyr_op_imul || op == pyr_op_imin || op == pyr_op_imax || op == pyr_op_umin || op == pyr_op_umax;
}

bool is_float_op(pyr_op op)
{
   return op == pyr_op_fadd || op == pyr_op_fmul || op == pyr_op_fmin || op == pyr_op_fmax;
}

// The loop variables only carry bits from one block to another, so an unsigned type of the right
// width serves floats and signed values as well.
const glsl_type *uint_type_of(unsigned bits)
{
   switch (bits) {
   case 1: return glsl_bvec_type(1);
   case 8: return glsl_u8vec_type(1);
   case 16: return glsl_u16vec_type(1);
   case 64: return glsl_u64vec_type(1);
   default: return glsl_uvec_type(1);
   }
}

unsigned variant_subgroup_size(const qsc_shader_variant *v)
{
   unsigned size = 0, max = 0;
   qsc_shader_get_subgroup_size(v->compiler, &v->variant_create_info, v->stage, &size, &max);
   // A size of 0 means the variant has no fixed one, and the largest possible size is used
   // instead.
   return size ? size : max;
}

/* ------------------------------------------------------- scans and reduces */

typedef pyr_def *(*cluster_fn)(pyr_builder *b, pyr_op op, pyr_def *value);

// Takes an operation it ignores, to fit cluster_fn; the value must already hold the finished
// result in the last invocation of the cluster.
pyr_def *read_last(pyr_builder *b, pyr_op, pyr_def *value) { return _pyr_build_read_getlast_qsc(b, value); }

pyr_def *reduce_clusters(pyr_builder *b, pyr_op op, pyr_def *value)
{
   return _pyr_build_reduce_clusters_qsc(b, value, {.reduction_op = (uint32_t)op});
}

/* Each iteration leaves exactly the invocations of the next cluster inside the
 * if, so the per-cluster function sees one cluster at a time. */
pyr_def *foreach_cluster(pyr_builder *b, pyr_op op, pyr_def *value, unsigned n, cluster_fn fn)
{
   pyr_def *id = _pyr_build_load_subgroup_invocation(b);
   pyr_variable *cur_end = pyr_local_variable_create(b->impl, glsl_uvec_type(1), "cur_cluster_end");
   pyr_variable *cluster_val = pyr_local_variable_create(b->impl, uint_type_of(value->bit_size), "cluster_val");
   pyr_store_var(b, cur_end, pyr_imm_int(b, (int)n), 1);
   pyr_loop *loop = pyr_push_loop(b);
   pyr_def *end = pyr_load_var(b, cur_end);
   // With n = 4, invocation 6 skips the first round (6 < 4 fails), the end moves to 8, and it
   // enters in the second. Invocations 0 to 3 have left by then, so 4 to 7 are alone inside.
   struct pyr_if *nif = pyr_push_if(b, pyr_ult(b, id, end));
   pyr_store_var(b, cluster_val, fn(b, op, value), 1);
   // This break is the loop's sole exit and follows the store, so cluster_val is set whenever the
   // loop is left.
   pyr_jump(b, pyr_jump_break);
   pyr_pop_if(b, nif);
   pyr_store_var(b, cur_end, pyr_iadd_imm(b, end, n), 1);
   pyr_pop_loop(b, loop);
   return pyr_load_var(b, cluster_val);
}

/* The cluster macro; the exclusive form takes the exclusive chain too where
 * the IR's row has a second source. */
pyr_def *build_clusters(pyr_builder *b, pyr_intrinsic_op k, pyr_op op, pyr_def *incl, pyr_def *excl)
{
   pyr_intrinsic_instr *m = pyr_intrinsic_instr_create(b->shader, k);
   m->src[0] = pyr_src_for_ssa(incl);
   // Inclusive scans and reductions pass a null `excl`, which is fine only while their rows have a
   // single source.
   if (pyr_intrinsic_infos[k].num_srcs > 1)
      m->src[1] = pyr_src_for_ssa(excl);
   m->num_components = 1;
   pyr_intrinsic_set(m, PYR_INTRINSIC_REDUCTION_OP, (uint32_t)op);
   pyr_def_init(&m->instr, &m->def, 1, incl->bit_size);
   pyr_builder_instr_insert(b, &m->instr);
   return &m->def;
}

bool filter_scan_reduce(const pyr_instr *instr, const void *)
{
   if (instr->type != pyr_instr_type_intrinsic)
      return false;
   const pyr_intrinsic_op k = pyr_instr_as_intrinsic(instr)->intrinsic;
   return k == pyr_intrinsic_exclusive_scan || k == pyr_intrinsic_inclusive_scan || k == pyr_intrinsic_reduce;
}

// Both chains start from scalars: the inclusive one from the invocation's own value, the exclusive
// one from the operation's identity.
pyr_def *lower_scan_reduce(pyr_builder *b, pyr_instr *instr, void *data)
{
   const qsc_shader_variant *v = (const qsc_shader_variant *)data;
   pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
   pyr_def *value = intr->src[0].def;
   const pyr_op op = (pyr_op)pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP);
   const unsigned bits = value->bit_size;
   const pyr_const_value ident_v = pyr_alu_binop_identity(op, bits);
   pyr_def *ident = pyr_build_imm(b, 1, bits, &ident_v);
   const unsigned cluster =
      intr->intrinsic == pyr_intrinsic_reduce ? (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE) : 0;
   // Small clusters stop the doubling early. A cluster of 4 runs k = 2 and 4, a cluster of 1 runs
   // no round, and scans, whole-subgroup reductions and clusters of 8 or more run k = 2, 4 and 8.
   const unsigned limit = cluster >= 1 && cluster <= 7 ? cluster : 8;
   pyr_def *inclusive = value, *exclusive = ident;
   for (unsigned k = 2; k <= limit; k *= 2) {
      pyr_def *bc = _pyr_build_brcst_active_qsc(b, ident, inclusive, ident, {.cluster_size = k});
      inclusive = pyr_build_alu2(b, op, inclusive, bc);
      // The exclusive chain takes in the same broadcasts but never the invocation's own value,
      // which is what keeps that value out of its result.
      if (intr->intrinsic == pyr_intrinsic_exclusive_scan)
         exclusive = pyr_build_alu2(b, op, exclusive, bc);
   }
   switch (intr->intrinsic) {
   case pyr_intrinsic_exclusive_scan:
      return build_clusters(b, pyr_intrinsic_exclusive_scan_clusters_qsc, op, inclusive, exclusive);
   case pyr_intrinsic_inclusive_scan:
      return build_clusters(b, pyr_intrinsic_inclusive_scan_clusters_qsc, op, inclusive, nullptr);
   default:
      break;
   }
   // A cluster as large as the subgroup is the whole subgroup, so one macro finishes it without a
   // loop.
   if (cluster == 0 || cluster >= variant_subgroup_size(v))
      return build_clusters(b, pyr_intrinsic_reduce_clusters_qsc, op, inclusive, nullptr);
   // Up to 8, the chain has already covered the cluster and its last invocation holds the result.
   // A cluster of 16 still has two groups of eight to combine, which the reduction macro does.
   return foreach_cluster(b, op, inclusive, cluster, cluster <= 8 ? read_last : reduce_clusters);
}

/* ----------------------------------------------------------------- shuffles */

pyr_def *shuffle_to_uniform(pyr_builder *b, pyr_intrinsic_op kind, pyr_def *x, pyr_def *u)
{
   switch (kind) {
   // `u` must be the same in all invocations taking part. For a plain shuffle it is a distance
   // from the reader rather than an index, which makes it a rotation.
   case pyr_intrinsic_shuffle: return _pyr_build_rotate(b, x, u, {.cluster_size = 0});
   case pyr_intrinsic_shuffle_down: return _pyr_build_shuffle_down_uniform_qsc(b, x, u);
   case pyr_intrinsic_shuffle_up: return _pyr_build_shuffle_up_uniform_qsc(b, x, u);
   default: return _pyr_build_shuffle_xor_uniform_qsc(b, x, u);
   }
}

bool filter_shuffle(const pyr_instr *instr, const void *)
{
   if (instr->type != pyr_instr_type_intrinsic)
      return false;
   const pyr_intrinsic_op k = pyr_instr_as_intrinsic(instr)->intrinsic;
   // The four kinds here must match those of shuffle_to_uniform, whose default case takes whatever
   // is left to be the xor form.
   return k == pyr_intrinsic_shuffle || k == pyr_intrinsic_shuffle_up || k == pyr_intrinsic_shuffle_down ||
          k == pyr_intrinsic_shuffle_xor;
}

pyr_def *lower_shuffle(pyr_builder *b, pyr_instr *instr, void *)
{
   pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
   pyr_def *x = intr->src[0].def, *d = intr->src[1].def;
   const pyr_intrinsic_op kind = intr->intrinsic;
   if (kind == pyr_intrinsic_shuffle) {
      // An absolute index becomes a distance: invocation 5 reading from 7 gets 2. Neighbours that
      // all read their next invocation then share one offset and need one round instead of many.
      d = pyr_isub(b, d, _pyr_build_load_subgroup_invocation(b));
      d->divergent = true; /* new values count as divergent */
   }
   if (!d->divergent)
      return shuffle_to_uniform(b, kind, x, d);

   /* One iteration per distinct offset among the invocations. */
   pyr_variable *done = pyr_local_variable_create(b->impl, glsl_bvec_type(1), "done");
   pyr_variable *result = pyr_local_variable_create(b->impl, uint_type_of(x->bit_size), "result");
   pyr_store_var(b, done, pyr_imm_bool(b, false), 1);
   pyr_loop *loop = pyr_push_loop(b);
   // Picks the offset of one invocation that is not done yet, so each round finishes at least that
   // one.
   pyr_def *u = _pyr_build_read_invocation_cond_qsc(b, d, pyr_inot(b, pyr_load_var(b, done)));
   // The divergence analysis ran before this value existed, so the flag is set by hand.
   u->divergent = false;
   // The shuffle stays outside the if, because invocations with other offsets may hold the value
   // being read.
   pyr_def *r = shuffle_to_uniform(b, kind, x, u);
   // Equal offsets finish together. With offsets 1, 1, 3, 1, picking 1 settles three invocations
   // and the next round settles the last; a finished one never matches again, so its result stays.
   struct pyr_if *nif = pyr_push_if(b, pyr_ieq(b, d, u));
   pyr_store_var(b, result, r, 1);
   pyr_store_var(b, done, pyr_imm_true(b), 1);
   pyr_pop_if(b, nif);
   // Nobody leaves until everyone is done, since a finished invocation's value may still be read
   // by another.
   nif = pyr_push_if(b, _pyr_build_vote_all(b, pyr_load_var(b, done)));
   pyr_jump(b, pyr_jump_break);
   pyr_pop_if(b, nif);
   pyr_pop_loop(b, loop);
   return pyr_load_var(b, result);
}

} // namespace

// True hands the instruction to the generic lowering and false keeps it. Missing device
// information counts as a missing feature.
bool qsc_pyr_lower_subgroups_filter(const pyr_instr *instr, const void *data)
{
   const qsc_compiler *compiler = (const qsc_compiler *)data;
   const zp_dev_info *dev = compiler->device_info;
   if (instr->type != pyr_instr_type_intrinsic)
      return true;
   const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
   switch (intr->intrinsic) {
   case pyr_intrinsic_read_invocation:
      return !(dev && dev->has_movs);
   case pyr_intrinsic_reduce: {
      const unsigned cluster = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE);
      // A cluster of 1 needs no macro, and smaller clusters need the fiber id. A whole-subgroup
      // reduction, with cluster 0, goes on to the scan rules.
      if (cluster == 1 || (cluster != 0 && !(dev && dev->has_getfiberid)))
         return true;
   }
      [[fallthrough]];
   case pyr_intrinsic_inclusive_scan:
   case pyr_intrinsic_exclusive_scan: {
      const pyr_op op = (pyr_op)pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP);
      if (intr->def.bit_size == 64 && is_64bit_minmax_or_mul(op))
         return true;
      /* The scan macros and broadcasts combine 32-bit values only; a 64-bit
       * float scan becomes shuffles and float arithmetic that the double
       * emulation, running right after this lowering, replaces. */
      if (intr->def.bit_size == 64 && is_float_op(op))
         return true;
      // Vectors are expanded, and scalars are left for qsc_pyr_opt_subgroups. A 64-bit integer add
      // reaches this line too, as it is in neither list above.
      return intr->def.num_components > 1;
   }
   default:
      return true;
   }
}

bool qsc_pyr_opt_subgroups(pyr_shader *shader, const qsc_shader_variant *v)
{
   if (!v->compiler->device_info || !v->compiler->device_info->has_getfiberid)
      return false;
   // The lowering only reads the variant, so casting away const for the callback is harmless.
   return pyr_shader_lower_instructions(shader, filter_scan_reduce, lower_scan_reduce, (void *)v);
}

bool qsc_pyr_lower_shuffle(pyr_shader *shader, const qsc_compiler *compiler)
{
   if (!compiler->hw_shuffle)
      return false;
   // lower_shuffle chooses between one shuffle and a loop by the divergent flag, so the analysis
   // has to come first.
   pyr_divergence_analysis(shader);
   return pyr_shader_lower_instructions(shader, filter_shuffle, lower_shuffle, nullptr);
}
