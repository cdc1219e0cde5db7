/*
 * The translation context: creation (the IR clone lowered for the variant and
 * the back end's IR passes), the value map, address-register and predicate
 * caches, register arrays and error reports.
 */
#include "zelphi/qsc/qsc_context.h"

#include <stdarg.h>
#include <string.h>

#include "compiler/pyr/pyr_algebraic.h"
#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_divergence.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/pyr_tables.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "util/hash_table.h"
#include "util/log.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/qsc/qsc_emit.h"
#include "zelphi/qsc/qsc_pyr.h"
#include "zelphi/qsc/qsc_shader.h"

#define TAG "ZUNA"
#ifndef ARRAY_SIZE
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif


/* ----------------------------------------------------------------- creation */

static bool undef_bool_filter(const pyr_undef_instr *undef) { return undef->def.bit_size == 1; }

// Weighs an ALU instruction by the number of components it writes and any other instruction as 1,
// so a vec4 add counts 4 and a texture fetch 1. A shader without an entry point weighs 0.
static unsigned entry_work(pyr_shader *s)
{
   pyr_function_impl *impl = pyr_shader_get_entrypoint(s);
   unsigned count = 0;
   if (!impl)
      return 0;
   pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block)
         count += instr->type == pyr_instr_type_alu ? pyr_instr_as_alu(instr)->def.num_components : 1;
   }
   return count;
}

// The limit grows with the weight of the shader: 49 gives 2, 50 to 69 give 3, and 70 or more give
// 4.
static unsigned max_texture_prefetch(unsigned work) { return work < 50 ? 2 : work < 70 ? 3 : 4; }

// Printed when either the debug options ask for this shader or the bisect selection picks this
// variant; otherwise it returns before any formatting is done.
static void dump_final_ir(struct qsc_context *ctx, struct qsc_shader *shader)
{
   if (!qsc_shader_dump_wanted(shader, ctx->compiler->debug) && !qsc_shader_bisect_disasm_select(ctx->so))
      return;
   zuna_log(ZUNA_LOG_INFO, TAG, "PYR (final form) for %s shader %s:", qsc_variant_stage_name(ctx->so),
            ctx->so->name ? ctx->so->name : "");
   pyr_log_shader_annotated_tagged(ZUNA_LOG_INFO, TAG, ctx->s, nullptr);
}

// Sets up everything translation reads: key-dependent sampler state, empty lookup tables and a
// private, fully lowered copy of the IR. The context is the ralloc parent of the tables and the
// copy, so one qsc_context_free releases them. Returns null when the variant lowering fails, and
// the caller must check for that.
struct qsc_context *qsc_context_init(struct qsc_compiler *compiler, struct qsc_shader *shader,
                                     struct qsc_shader_variant *so)
{
   struct qsc_context *ctx = rzalloc(nullptr, struct qsc_context);
   const bool vs = shader->stage == ZUNA_SHADER_VERTEX;
   const bool fs_like = shader->stage == ZUNA_SHADER_FRAGMENT || shader->stage == ZUNA_SHADER_COMPUTE ||
                        shader->stage == ZUNA_SHADER_KERNEL;
   // The key's sampler fields are copied for generations 3 and 4 alone; elsewhere they keep the
   // zeros rzalloc gave them. On generation 4, compute and kernel shaders take the fragment fields
   // of the key.
   if (compiler->generation == 3) {
      if (vs)
         ctx->samples = so->key.vs_tex_samples;
      else if (shader->stage == ZUNA_SHADER_FRAGMENT)
         ctx->samples = so->key.fs_tex_samples;
   } else if (compiler->generation == 4 && (vs || fs_like)) {
      ctx->astc_srgb = vs ? so->key.vs_tex_srgb : so->key.fs_tex_srgb;
      for (unsigned i = 0; i < 16; i++)
         ctx->sampler_swizzles[i] = vs ? so->key.vs_tex_swizzles[i] : so->key.fs_tex_swizzles[i];
   }
   // Below generation 4 there is no function table, so code reached on generation 3 must not call
   // through ctx->funcs.
   ctx->funcs = compiler->generation >= 6 ? &qsc_a6xx_funcs : compiler->generation >= 4 ? &qsc_a4xx_funcs : nullptr;
   ctx->compiler = compiler;
   ctx->so = so;
   ctx->def_ht = _zuna_pointer_hash_table_create(ctx);
   ctx->block_ht = _zuna_pointer_hash_table_create(ctx);
   ctx->continue_block_ht = _zuna_pointer_hash_table_create(ctx);
   ctx->predicate_ht = _zuna_pointer_hash_table_create(ctx);

   // The passes below rewrite the IR in place, so they work on a clone. The shader's own IR stays
   // as it was for its other variants.
   pyr_shader *s = ctx->s = pyr_shader_clone(ctx, shader->pyr);
   // On failure the clone and the tables go together with the context, which is why nothing else
   // needs undoing here.
   if (!qsc_pyr_lower_variant(so, s)) {
      ralloc_free(ctx);
      return nullptr;
   }

   // Lowering integer multiplies leaves new arithmetic behind, so the cleanup runs only if that
   // pass changed something.
   if (qsc_pyr_lower_imul(s)) {
      bool progress;
      // Each pass can expose work for another, such as a folded constant enabling an algebraic
      // rule, so the group repeats until a whole round changes nothing. The late algebraic rules
      // wait until after the loop.
      do {
         progress = false;
         progress |= pyr_opt_algebraic(s);
         progress |= pyr_opt_copy_prop_vars(s);
         progress |= pyr_opt_dead_write_vars(s);
         progress |= pyr_opt_dce(s);
         progress |= pyr_opt_constant_folding(s);
      } while (progress);
      pyr_opt_algebraic_late(s);
      pyr_opt_dce(s);
   }
   if (compiler->generation >= 6)
      qsc_pyr_opt_branch_and_or_not(s);
   if (compiler->generation >= 5 && qsc_pyr_opt_triops_bitwise(s))
      pyr_opt_dce(s);

   // The local starts at QSC_BARY_NONE, so the variant records that value unless the pass replaces
   // it.
   if (s->info.stage == ZUNA_SHADER_FRAGMENT && compiler->device_info && compiler->device_info->has_fs_tex_prefetch) {
      unsigned bary = QSC_BARY_NONE;
      qsc_pyr_lower_tex_prefetch(s, &bary);
      so->prefetch_bary_type = (uint8_t)bary;
   }
   // The filter limits this to 1-bit undefs, which become false; wider undefs keep their freedom
   // for later passes.
   pyr_lower_undef_to_zero(s, undef_bool_filter);
   if (pyr_opt_vectorize(s, qsc_pyr_vectorize_filter, nullptr)) {
      pyr_opt_undef(s);
      pyr_opt_copy_prop(s);
      pyr_opt_dce(s);
      pyr_opt_if(s, pyr_opt_if_no_64bit_split);
   }
   // Closing loops with phis must come before the divergence analysis: a value that is uniform
   // inside a loop can differ between invocations once they have left it in different iterations,
   // and the exit phi gives that second state a def of its own. The analysis comes after every
   // pass that changes the IR here, because a later change could make its results stale.
   pyr_convert_to_lcssa(s, true, true);
   pyr_divergence_analysis(s);

   // Weighed after all the passes, so the limit reflects the code that is actually translated.
   if (s->info.stage == ZUNA_SHADER_FRAGMENT)
      ctx->max_texture_prefetch = max_texture_prefetch(entry_work(s));

   dump_final_ir(ctx, shader);
   qsc_ibo_mapping_init(&so->image_mapping, s->info.num_textures);
   return ctx;
}

void qsc_context_free(struct qsc_context *ctx) { ralloc_free(ctx); }

/* A compile runs on one thread from translation to encoding. */
static thread_local const struct qsc_shader_variant *refused_variant;

// The mark is a bare pointer. Without a reset, a new variant allocated at the address of a refused
// one would count as refused too. It clears the mark of the calling thread alone.
void qsc_refusal_reset(void)
{
   refused_variant = nullptr;
}

// Compares addresses with the latest refusal on this thread; refusing a second variant makes the
// first one's answer false again.
bool qsc_refused(const struct qsc_shader_variant *v)
{
   return refused_variant == v;
}

// Sets the mark that qsc_refused tests and writes the log line, so both error routes, through a
// variant or through a context, leave the same trace.
static void log_refusal(const struct qsc_shader_variant *v, const char *instr, const char *msg)
{
   refused_variant = v;
   const char *name = v->name ? v->name : "";
   /* one line: the message and the instruction up to their first newline */
   const int len = msg ? (int)strcspn(msg, "\n") : 0;
   // The lengths feed the %.*s fields, which stop there without copying the text. "bogus reg:
   // r5\n" is measured as 13 characters, so its newline does not split the line.
   const int instr_len = instr ? (int)strcspn(instr, "\n") : 0;
   zuna_log(ZUNA_LOG_ERROR, TAG, "%s%s shader%s%s: refused%s%.*s%s: %.*s", _zuna_shader_stage_to_string(v->stage),
            v->is_binning ? " (binning)" : "", *name ? " " : "", name, instr ? " at \"" : "", instr_len,
            instr ? instr : "", instr ? "\"" : "", len, msg ? msg : "");
}

// For use where no context is at hand. The first refusal of a variant wins: later ones return
// before formatting, since they tend to be consequences of the first.
void qsc_variant_refuse(const struct qsc_shader_variant *v, const char *instr, const char *format, ...)
{
   if (refused_variant == v)
      return;
   va_list ap;
   va_start(ap, format);
   // Has no ralloc parent, unlike the message in qsc_context_error, so it must be freed below.
   char *msg = ralloc_vasprintf(nullptr, format, ap);
   va_end(ap);
   log_refusal(v, instr, msg);
   ralloc_free(msg);
}

/* The first error of a compile is one log line naming what was refused, the
 * instruction being translated and the stage; the IR annotated with it follows
 * only when a debug option asks for the shader's dump. */
void qsc_context_error(struct qsc_context *ctx, const char *format, ...)
{
   va_list ap;
   va_start(ap, format);
   char *msg = ralloc_vasprintf(ctx, format, ap);
   va_end(ap);
   const struct qsc_shader_variant *v = ctx->so;
   // The stage comes from the variant, then from the IR, and is ZUNA_SHADER_NONE when there is
   // neither.
   const unsigned stage_id = v ? v->stage : ctx->s ? unsigned(ctx->s->info.stage) : unsigned(ZUNA_SHADER_NONE);
   /* the context's error flag is this road's own: a first error always logs */
   if (!ctx->error && v)
      log_refusal(v, ctx->cur_instr ? pyr_instr_as_str(ctx->cur_instr, ctx) : nullptr, msg);
   const bool dump = ctx->s && (qsc_stage_dump_wanted(stage_id, ctx->s->info.internal, ctx->compiler->debug) ||
                                (v && qsc_shader_bisect_disasm_select(v)));
   if (dump) {
      // Maps the current instruction to the message so that the dump prints it beside that
      // instruction. With no current instruction the table stays null and the dump carries no
      // annotation.
      struct hash_table *errors = nullptr;
      if (ctx->cur_instr) {
         errors = _zuna_pointer_hash_table_create(ctx);
         _zuna_hash_table_insert(errors, ctx->cur_instr, msg);
      }
      pyr_log_shader_annotated_tagged(ZUNA_LOG_ERROR, TAG, ctx->s, errors);
      if (errors)
         _zuna_hash_table_destroy(errors, nullptr);
   }
   // Set last, because the test above uses it to recognise the first error. The function returns
   // normally, so callers carry on and must be able to cope until the flag is checked.
   ctx->error = true;
}

/* ---------------------------------------------------------------- value map */

/* Value arrays, of defs and of their copies in the other register file,
 * live as long as the table: from an arena it owns. */
static struct qsc_instr **value_array(struct qsc_context *ctx, unsigned n)
{
   if (!ctx->def_values)
      ctx->def_values = linear_context(ctx->def_ht);
   /* a few components: zeroed in line */
   struct qsc_instr **v = (struct qsc_instr **)linear_alloc_child(ctx->def_values, n * (uint32_t)sizeof(*v));
   // The arena memory arrives with arbitrary contents. A null entry means a component that has not
   // been built, and the readers below test for it.
   if (v)
      for (unsigned i = 0; i < n; i++)
         v[i] = nullptr;
   return v;
}

// Registers a fresh array of n components for a def. Defs numbered below the entry point's
// ssa_alloc use a direct slot, the rest the hash table: with an ssa_alloc of 200, index 199 has a
// slot and index 200 is hashed.
static struct qsc_instr **new_entry(struct qsc_context *ctx, pyr_def *def, unsigned n)
{
   // The slot table is made together with the arena. If value_array created the arena first,
   // def_slots_count stays 0 and the entries go to the hash table, which qsc_find_def handles as
   // well.
   if (!ctx->def_values) {
      ctx->def_values = linear_context(ctx->def_ht);
      const pyr_function_impl *entry = ctx->s ? pyr_shader_get_entrypoint(ctx->s) : nullptr;
      if (entry && entry->ssa_alloc) {
         ctx->def_slots = rzalloc_array(ctx, struct qsc_def_slot, entry->ssa_alloc);
         ctx->def_slots_count = ctx->def_slots ? entry->ssa_alloc : 0;
      }
   }
   struct qsc_instr **value = value_array(ctx, n);
   if (def->index < ctx->def_slots_count) {
      struct qsc_def_slot &slot = ctx->def_slots[def->index];
      // Indices are unique within one function only, so a slot held by a different def is left
      // alone and the newcomer is hashed. Registering the same def again replaces its array.
      if (!slot.def || slot.def == def) {
         slot = {def, value};
         return value;
      }
   }
   _zuna_hash_table_insert(ctx->def_ht, def, value);
   return value;
}

// Looks in the same order as new_entry stores. The slot's def is compared because another def may
// hold that index; a def that was not registered gives null.
struct qsc_instr **qsc_find_def(struct qsc_context *ctx, const pyr_def *def)
{
   if (def->index < ctx->def_slots_count) {
      const struct qsc_def_slot &slot = ctx->def_slots[def->index];
      if (slot.def == def)
         return slot.value;
   }
   struct hash_table_entry *entry = _zuna_hash_table_search(ctx->def_ht, def);
   return entry ? (struct qsc_instr **)entry->data : nullptr;
}

// Registers the def without opening it: last_dst is untouched, so qsc_put_def will not convert
// these values to half registers.
struct qsc_instr **qsc_get_dst_ssa(struct qsc_context *ctx, pyr_def *def, unsigned n)
{
   return new_entry(ctx, def, n);
}

// Opens a def: the caller fills the returned array, then calls qsc_put_def. One def can be open at
// a time, and the assertion catches a missing qsc_put_def.
struct qsc_instr **qsc_get_def(struct qsc_context *ctx, pyr_def *def, unsigned n)
{
   qsc_compile_assert(ctx, !ctx->last_dst, nullptr);
   struct qsc_instr **value = new_entry(ctx, def, n);
   ctx->last_dst = value;
   ctx->last_dst_n = n;
   return value;
}

// The sources are fixed up after the destination type is set, so that both sides of the
// instruction agree on the register width.
static void make_half(struct qsc_instr *instr)
{
   qsc_set_dst_type(instr, true);
   qsc_fixup_src_type(instr);
}

// Closes the def opened by qsc_get_def and moves narrow results to half registers. Defs of 8 or 16
// bits qualify; a 1-bit def follows the compiler's boolean type, so it stays full when that type
// has 32 bits.
void qsc_put_def(struct qsc_context *ctx, pyr_def *def)
{
   const bool half_bool = def->bit_size == 1 && qsc_type_size(ctx->compiler->boolean_type) <= 16;
   if (def->bit_size <= 16 && (def->bit_size != 1 || half_bool)) {
      for (unsigned i = 0; i < ctx->last_dst_n; i++) {
         struct qsc_instr *instr = ctx->last_dst[i];
         if (!instr)
            continue;
         make_half(instr);
         // A split only picks a component out of a wider result. The instruction producing that
         // result and the register linking the two must become half as well, or the widths would
         // disagree.
         if (instr->opc == OPC_META_SPLIT) {
            if (struct qsc_instr *whole = qsc_ssa_src_instr(instr->srcs[0]))
               make_half(whole);
            instr->srcs[0]->flags |= QSC_REG_HALF;
         }
      }
   }
   ctx->last_dst = nullptr;
   ctx->last_dst_n = 0;
}

// Returns the components in whichever register file they were built, for callers that accept both.
// A def with no entry is a compile error.
struct qsc_instr *const *qsc_get_src_maybe_shared(struct qsc_context *ctx, pyr_src *src)
{
   struct qsc_instr **entry = qsc_find_def(ctx, src->def);
   qsc_compile_assert(ctx, entry, nullptr);
   return entry;
}

// Gives the value in the wanted register file, shared or ordinary. Nulls and values already there
// come back unchanged; anything else is copied at the current build position.
static struct qsc_instr *in_file(struct qsc_context *ctx, struct qsc_instr *value, bool shared)
{
   if (!value || ((value->dsts[0]->flags & QSC_REG_SHARED) != 0) == shared)
      return value;
   // A collect is taken apart and rebuilt from converted parts, so parts already in the right file
   // need no copy and the others get one mov each.
   if (value->opc == OPC_META_COLLECT) {
      struct qsc_instr **parts = value_array(ctx, value->num_srcs);
      for (unsigned i = 0; i < value->num_srcs; i++)
         parts[i] = in_file(ctx, qsc_ssa_src_instr(value->srcs[i]), shared);
      return qsc_create_collect(&ctx->build, parts, value->num_srcs);
   }
   // The copy keeps the width of the original: a half register is moved as 16 bits, a full one as
   // 32.
   const bool half = value->dsts[0]->flags & QSC_REG_HALF;
   struct qsc_instr *mov = qsc_MOV(&ctx->build, value, half ? QSC_TYPE_U16 : QSC_TYPE_U32);
   if (shared)
      mov->dsts[0]->flags |= QSC_REG_SHARED;
   else
      mov->dsts[0]->flags &= ~QSC_REG_SHARED;
   return mov;
}

// Fills a new array rather than the def's own, which must keep the original values for its other
// users. Kept out of line because qsc_get_src_shared seldom needs it.
[[gnu::noinline]] static struct qsc_instr *const *converted(struct qsc_context *ctx, struct qsc_instr *const *value,
                                                            unsigned n, bool shared)
{
   struct qsc_instr **c = value_array(ctx, n);
   for (unsigned i = 0; i < n; i++)
      c[i] = in_file(ctx, value[i], shared);
   return c;
}

// When each component is already in the wanted file, the def's own array is returned without
// allocating. A single component in the wrong file sends the whole vector through converted.
struct qsc_instr *const *qsc_get_src_shared(struct qsc_context *ctx, pyr_src *src, bool shared)
{
   struct qsc_instr *const *value = qsc_get_src_maybe_shared(ctx, src);
   if (!value)
      return nullptr;
   const unsigned n = src->def->num_components;
   const unsigned want = shared ? (unsigned)QSC_REG_SHARED : 0u;
   for (unsigned i = 0; i < n; i++) {
      const struct qsc_instr *v = value[i];
      if (v && (v->dsts[0]->flags & QSC_REG_SHARED) != want)
         return converted(ctx, value, n, shared);
   }
   return value;
}

/* ------------------------------------------------ address registers, predicates */

struct qsc_instr *qsc_get_addr0(struct qsc_context *ctx, struct qsc_instr *src, unsigned align)
{
   // An align of 0 wraps to the largest unsigned value and fails the bound check below.
   const unsigned idx = align - 1;
   qsc_compile_assert(ctx, idx < ARRAY_SIZE(ctx->addr0_ht), nullptr);
   struct hash_table *&ht = ctx->addr0_ht[idx];
   if (!ht)
      ht = _zuna_pointer_hash_table_create(ctx);
   // The key is the source and the alignment, not the position, so an entry can be reused only
   // where the mov emitted earlier comes before the new use.
   if (struct hash_table_entry *e = _zuna_hash_table_search(ht, src))
      return (struct qsc_instr *)e->data;

   const unsigned shared = src->dsts[0]->flags & QSC_REG_SHARED;
   struct qsc_instr *value = qsc_COV(&ctx->build, src, QSC_TYPE_U32, QSC_TYPE_S16);
   // Scales the index to components: index 5 becomes 5 << 1 = 10 for align 2, 5 * 3 = 15 for align
   // 3 and 5 << 2 = 20 for align 4. Align 1 needs no scaling.
   if (align != 1) {
      const bool mul = align == 3;
      struct qsc_instr *k = create_immed_typed_shared(&ctx->build, mul ? 3 : align == 2 ? 1 : align == 4 ? 2 : 3,
                                                      QSC_TYPE_S16);
      // The constant goes in the same register file as the source, so the operands of the scaling
      // match.
      k->dsts[0]->flags |= shared;
      struct qsc_instr *const srcs[] = {value, k};
      value = qsc_build_one(&ctx->build, mul ? OPC_MULL_U : OPC_SHL_B, 1, 2, srcs, nullptr, QSC_SHARED_ALL);
      qsc_set_dst_type(value, true);
   }
   // The address register is not part of the shared file, so the flag is cleared even when the
   // index was shared.
   struct qsc_instr *mov = qsc_MOV(&ctx->build, value, QSC_TYPE_S16);
   mov->dsts[0]->num = QSC_REGID_A0;
   mov->dsts[0]->flags &= ~QSC_REG_SHARED;
   _zuna_hash_table_insert(ht, src, mov);
   return mov;
}

// Turns a condition into a predicate register by comparing it with zero. The compare sits right
// behind the condition's definition instead of at the build position, so it precedes every place
// the condition can be used and the cached result serves all blocks.
struct qsc_instr *qsc_get_predicate(struct qsc_context *ctx, struct qsc_instr *src)
{
   struct qsc_instr *cond = qsc_get_cond_for_nonzero_compare(src);
   if (struct hash_table_entry *e = _zuna_hash_table_search(ctx->predicate_ht, cond))
      return (struct qsc_instr *)e->data;

   // Phis must stay together at the head of their block, so the compare of a phi goes after the
   // last of them.
   struct qsc_instr *after = cond;
   if (cond->opc == OPC_META_PHI)
      after = qsc_block_get_last_phi(cond->block);
   struct qsc_instr_builder b = qsc_builder_at(qsc_after_instr(after));
   const unsigned f = cond->dsts[0]->flags;
   const bool half = f & QSC_REG_HALF;
   struct qsc_instr *zero = create_immed_typed_shared(&b, 0, half ? QSC_TYPE_U16 : QSC_TYPE_U32);
   zero->dsts[0]->flags |= f & QSC_REG_SHARED;
   struct qsc_instr *const srcs[] = {cond, zero};
   struct qsc_instr *cmp = qsc_build_one(&b, OPC_CMPS_S, 1, 2, srcs, nullptr, QSC_SHARED_NEVER);
   cmp->cat2.cond = QSC_COND_NE;
   // A predicate register has no half form, so the width flag is dropped whatever the condition's
   // width.
   cmp->dsts[0]->flags = (cmp->dsts[0]->flags & ~QSC_REG_HALF) | QSC_REG_PREDICATE;
   // A shared condition has one value for all invocations, so its predicate can be marked uniform
   // where the device supports scalar predicates.
   if ((f & QSC_REG_SHARED) && ctx->compiler->device_info && ctx->compiler->device_info->has_scalar_predicates)
      cmp->dsts[0]->flags |= QSC_REG_UNIFORM;
   _zuna_hash_table_insert(ctx->predicate_ht, cond, cmp);
   /* later instructions follow the compare */
   if (ctx->build.cursor.option == QSC_CURSOR_AFTER_INSTR && ctx->build.cursor.instr == after)
      ctx->build.cursor = qsc_after_instr(cmp);
   return cmp;
}

/* ------------------------------------------------------------------- arrays */

struct qsc_array *qsc_declare_array(struct qsc_context *ctx, pyr_intrinsic_instr *decl)
{
   struct qsc_array *arr = rzalloc(ctx, struct qsc_array);
   const unsigned elems = (unsigned)pyr_intrinsic_get(decl, PYR_INTRINSIC_NUM_ARRAY_ELEMS);
   const unsigned bits = (unsigned)pyr_intrinsic_get(decl, PYR_INTRINSIC_BIT_SIZE);
   // Counted in components: 4 components with 8 elements give 32. An element count of 0 declares a
   // plain register and counts as one, so 3 components give 3.
   arr->length = (unsigned)pyr_intrinsic_get(decl, PYR_INTRINSIC_NUM_COMPONENTS) * (elems > 1 ? elems : 1);
   qsc_compile_assert(ctx, arr->length > 0, nullptr);
   // Incremented first, so ids start at 1 and 0 names no array.
   arr->id = ++ctx->num_arrays;
   arr->def = &decl->def;
   arr->half = bits == 1 ? qsc_type_size(ctx->compiler->boolean_type) <= 16 : bits <= 16;
   arr->base = QSC_REGID_INVALID;
   qsc_list_add_tail(&arr->node, &ctx->ir->arrays);
   return arr;
}

// Walks the list of declared arrays. An undeclared register reports an error and yields null,
// which the caller has to handle.
struct qsc_array *qsc_get_array(struct qsc_context *ctx, pyr_def *reg)
{
   qsc_foreach_array (arr, &ctx->ir->arrays)
      if (arr->def == reg)
         return arr;
   qsc_context_error(ctx, "bogus reg: r%d\n", (int)reg->index);
   return nullptr;
}

// Writes are linked within one block only; a write made in another block, or none at all, counts
// as no known previous write.
static bool in_current_block(struct qsc_context *ctx, const struct qsc_reg *reg)
{
   return reg && reg->instr && reg->instr->block == ctx->block;
}

struct qsc_instr *qsc_create_array_load(struct qsc_context *ctx, struct qsc_array *arr, int n,
                                        struct qsc_instr *address)
{
   const unsigned half = arr->half ? (unsigned)QSC_REG_HALF : 0u;
   struct qsc_instr *mov = qsc_build_instr(&ctx->build, OPC_MOV, 1, 2);
   mov->cat1.from_type = mov->cat1.to_type = arr->half ? QSC_TYPE_U16 : QSC_TYPE_U32;
   mov->access_kinds = QSC_BARRIER_ARRAY_R;
   // Loads are ordered against stores but not against each other, so neighbouring loads may be
   // swapped while none may cross a store.
   mov->ordered_kinds = QSC_BARRIER_ARRAY_W;
   qsc_ssa_dst(mov, half);
   struct qsc_reg *src =
      qsc_src_create(mov, QSC_REGID_INVALID, QSC_REG_ARRAY | half | (address ? (unsigned)QSC_REG_RELATIV : 0u));
   src->array.id = (uint16_t)arr->id;
   src->array.offset = (int16_t)n;
   src->array.base = QSC_REGID_INVALID;
   // The size covers the whole array, not one component, since an access through the address
   // register may land on any element.
   src->size = (uint16_t)arr->length;
   src->def = in_current_block(ctx, arr->latest_write) ? arr->latest_write : nullptr;
   if (address)
      qsc_instr_set_address(mov, address);
   return mov;
}

// Writes one component and makes that write the array's latest version, which later loads and
// stores in the same block link to.
void qsc_create_array_store(struct qsc_context *ctx, struct qsc_array *arr, int n, struct qsc_instr *src,
                            struct qsc_instr *address)
{
   const unsigned half = arr->half ? (unsigned)QSC_REG_HALF : 0u;
   struct qsc_instr *mov = qsc_build_instr(&ctx->build, OPC_MOV, 1, 3);
   mov->cat1.from_type = mov->cat1.to_type = arr->half ? QSC_TYPE_U16 : QSC_TYPE_U32;
   mov->access_kinds = QSC_BARRIER_ARRAY_W;
   // A store must keep its place relative to both loads and other stores of arrays.
   mov->ordered_kinds = QSC_BARRIER_ARRAY_R | QSC_BARRIER_ARRAY_W;
   struct qsc_reg *dst = qsc_dst_create(
      mov, QSC_REGID_INVALID, QSC_REG_ARRAY | QSC_REG_SSA | half | (address ? (unsigned)QSC_REG_RELATIV : 0u));
   dst->instr = mov;
   dst->array.id = (uint16_t)arr->id;
   dst->array.offset = (int16_t)n;
   dst->array.base = QSC_REGID_INVALID;
   dst->size = (uint16_t)arr->length;
   qsc_ssa_src(mov, src, half | (src->dsts[0]->flags & QSC_REG_SHARED));
   // A store replaces one component and the rest of the array lives on, so it depends on the
   // previous write. This must precede the update of latest_write below, or the store would be
   // linked to itself.
   if (in_current_block(ctx, arr->latest_write))
      qsc_reg_set_last_array(mov, dst, arr->latest_write);
   if (address)
      qsc_instr_set_address(mov, address);
   arr->latest_write = dst;
}

/* ---------------------------------------------------------- immediate offsets */

void qsc_lower_imm_offset(struct qsc_context *ctx, pyr_intrinsic_instr *intr, pyr_src *offset_src,
                          unsigned offset_bits, struct qsc_instr **base, unsigned *imm_offset)
{
   /* accesses without a base index (the back end's SSBO forms) start at 0 */
   const uint32_t base_index =
      pyr_intrinsic_infos[intr->intrinsic].index_map[PYR_INTRINSIC_BASE] ? (uint32_t)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE) : 0;
   if (pyr_src_is_const(*offset_src)) {
      // Base index and constant offset are added first and split afterwards, so a carry out of the
      // low bits ends up in the base register. The sum wraps at 32 bits.
      const uint32_t t = base_index + (uint32_t)pyr_const_value_as_uint(*pyr_src_as_const_value(*offset_src),
                                                                         offset_src->def->bit_size);
      // With 7 offset bits the mask is 127, and a total of 304 splits into a base of 256 and an
      // immediate of 48. Widths of 32 and up are handled apart because shifting a 32-bit value by
      // 32 is undefined.
      const uint32_t low = offset_bits >= 32 ? ~0u : (1u << offset_bits) - 1;
      *base = create_immed_typed_shared(&ctx->build, t & ~low, QSC_TYPE_U32);
      *imm_offset = t & low;
      return;
   }
   // An offset unknown at compile time stays in its register, and the intrinsic's base index
   // becomes the immediate as it stands. The base is null if the source has no value.
   struct qsc_instr *const *value = qsc_get_src(ctx, offset_src);
   *base = value ? value[0] : nullptr;
   *imm_offset = base_index;
}
