/*
 * Geometry shaders on this GPU run one invocation per output vertex: each
 * invocation executes the whole program, captures the outputs of the one
 * emit whose count matches its thread id, and writes them once at the end.
 * The vertex flags tell the hardware where primitives start and which stream
 * a vertex belongs to.
 */
#include <vector>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/log.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_pyr_lowerings.h"
#include "zelphi/qsc/qsc_shader.h"

// Turns a geometry shader that emits many vertices into a program that outputs one. Output
// variables exist in three sets: the body writes the first, the matching emit copies it to the
// second, and the end of the program copies that to the real outputs. A running vertex count,
// compared with the thread id from the header, picks the emit that is captured. Bodies that use
// several streams are cloned before any emit is lowered, so the clones go through the same steps.
// Generic passes at the end turn the variable copies into plain loads and stores.
#define TAG "ZUNA"

namespace {

const unsigned VERTEX_FLAGS_SLOT = VARYING_SLOT_GS_VERTEX_FLAGS_QSC;
// This bit lies above the stream number, which uses the low two bits for streams 0 to 3. The first
// vertex of a primitive on stream 1 therefore has flags 4 | 1 = 5.
const unsigned NEW_PRIMITIVE = 4;

bool is_emit_or_end(const pyr_instr *instr)
{
   if (instr->type != pyr_instr_type_intrinsic)
      return false;
   const pyr_intrinsic_op k = pyr_instr_as_intrinsic(instr)->intrinsic;
   return k == pyr_intrinsic_emit_vertex || k == pyr_intrinsic_end_primitive;
}

unsigned stream_of(const pyr_instr *instr)
{
   return (unsigned)pyr_intrinsic_get(pyr_instr_as_intrinsic(instr), PYR_INTRINSIC_STREAM_ID);
}

/* One copy of the body per stream, each keeping only its own stream's emits,
 * so an invocation's vertex count is per stream. */
void split_streams(pyr_shader *shader, pyr_function_impl *impl)
{
   uint32_t streams = 0;
   pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
         if (is_emit_or_end(instr))
            streams |= 1u << stream_of(instr);
      }
   }
   // With fewer than two streams there is nothing to separate, and the body stays as it is.
   if (__builtin_popcount(streams) < 2)
      return;
   pyr_cf_list body;
   // The function is emptied and the extracted body serves as a template. Copies are appended in
   // ascending stream order, and the template is deleted after the last one.
   pyr_cf_extract(&body, pyr_before_cf_list(&impl->body), pyr_after_cf_list(&impl->body));
   for (uint32_t m = streams; m; m &= m - 1) {
      const unsigned stream = (unsigned)__builtin_ctz(m);
      pyr_builder b = pyr_builder_at(pyr_after_cf_list(&impl->body));
      _pyr_build_nop(&b);
      // The nop marks where the new copy begins. Without it, the scan for stream 2 would also
      // strip the emits of stream 0 from the copy made before.
      pyr_instr *anchor = b.cursor.instr;
      pyr_cf_list copy;
      pyr_cf_list_clone(&copy, &body, &impl->cf_node, nullptr);
      pyr_cf_reinsert(&copy, pyr_after_cf_list(&impl->body));
      bool after = false;
      // Instructions are gathered first and removed afterwards, so the walk does not lose its
      // place.
      std::vector<pyr_instr *> dead;
      pyr_foreach_block(block, impl) {
         pyr_foreach_instr(instr, block) {
            after |= instr == anchor;
            if (after && is_emit_or_end(instr) && stream_of(instr) != stream)
               dead.push_back(instr);
         }
      }
      for (pyr_instr *instr : dead)
         pyr_instr_remove_v(instr);
      pyr_instr_remove_v(anchor);
      b = pyr_builder_at(pyr_after_cf_list(&impl->body));
      // Ends the last primitive of this copy, so that the first vertex of the next copy starts a
      // new one. It is lowered later like an end_primitive from the source.
      _pyr_build_end_primitive(&b, {.stream_id = stream});
   }
   pyr_cf_delete(&body);
   (void)shader;
}

// Copies pair up by index, so both lists must hold the same variables in the same order.
void copy_vars(pyr_builder *b, const std::vector<pyr_variable *> &dst, const std::vector<pyr_variable *> &src)
{
   for (size_t i = 0; i < dst.size() && i < src.size(); i++)
      _pyr_build_copy_deref(b, &pyr_build_deref_var(b, dst[i])->def, &pyr_build_deref_var(b, src[i])->def);
}

// The three lists run in parallel: entry i of each stands for the same output. vertex_flags points
// to the temporary the body writes, not to the real output cloned from it.
struct gs_state {
   pyr_variable *vertex_flags, *vertex_count, *emitted_vertex;
   pyr_def *header;
   std::vector<pyr_variable *> old_outputs, emit_outputs, new_outputs;
};

void store_u32(pyr_builder *b, pyr_variable *var, pyr_def *value) { pyr_store_var(b, var, value, 1); }

// Replaces an emit by a runtime test, which also works for emits inside loops. With thread id 2,
// the emits seen at counts 0 and 1 skip the capture and the third one, at count 2, takes it.
void lower_emit(pyr_builder *b, pyr_intrinsic_instr *intr, gs_state *st)
{
   b->cursor = pyr_before_instr(&intr->instr);
   pyr_def *count = pyr_load_var(b, st->vertex_count);
   // The thread id is the ten bits of the header from bit 16 up: a header of 0x30000 gives thread
   // 3.
   pyr_def *thread = pyr_iand_imm(b, pyr_ushr_imm(b, st->header, 16), 1023);
   struct pyr_if *nif = pyr_push_if(b, pyr_ieq(b, count, thread));
   const unsigned stream = stream_of(&intr->instr);
   // The stream must be merged in before the copy, because the flags are captured together with
   // the other outputs.
   store_u32(b, st->vertex_flags, pyr_ior_imm(b, pyr_load_var(b, st->vertex_flags), stream));
   copy_vars(b, st->emit_outputs, st->old_outputs);
   store_u32(b, st->emitted_vertex, pyr_iadd_imm(b, pyr_load_var(b, st->emitted_vertex), 1));
   pyr_pop_if(b, nif);
   // These two stores stay outside the if, since every emit advances the count and uses up the
   // new-primitive flag, whichever thread it belongs to.
   store_u32(b, st->vertex_count, pyr_iadd_imm(b, count, 1));
   store_u32(b, st->vertex_flags, pyr_imm_int(b, 0));
   pyr_instr_remove_v(&intr->instr);
}

void debug_log(pyr_shader *shader, const char *text)
{
   if (!qsc_stage_dump_wanted(shader->info.stage, shader->info.internal, qsc_shader_debug))
      return;
   zuna_log(ZUNA_LOG_INFO, TAG, "%s", text);
   pyr_log_shader_annotated_tagged(ZUNA_LOG_INFO, TAG, shader, nullptr);
}

} // namespace

bool qsc_pyr_lower_gs(pyr_shader *shader)
{
   // An output in the flags slot means the shader has already been lowered, and a second run would
   // leave it alone.
   pyr_foreach_shader_variable(var, shader) {
      if ((var->data.mode & pyr_var_shader_out) && var->data.location == (int)VERTEX_FLAGS_SLOT)
         return false;
   }
   debug_log(shader, "PYR (before gs lowering):");
   /* One block must precede the end block, so code appended at the end runs
    * on every path. */
   pyr_lower_returns(shader);
   pyr_function_impl *impl = pyr_shader_get_entrypoint(shader);
   if (shader->info.gs.output_primitive != 0 /* points */)
      split_streams(shader, impl);

   gs_state st = {};
   // Created before the outputs are gathered, so the loops below give it a temporary and a real
   // output like any other.
   st.vertex_flags = pyr_variable_create(shader, pyr_var_shader_out, glsl_uvec_type(1), "vertex_flags");
   st.vertex_flags->data.driver_location = shader->num_outputs++;
   st.vertex_flags->data.location = VERTEX_FLAGS_SLOT;
   st.vertex_flags->data.interpolation = INTERP_MODE_NONE;

   pyr_builder b = pyr_builder_at(pyr_before_cf_list(&impl->body));
   st.header = _pyr_build_load_gs_header_qsc(&b);

   /* The outputs as written become temporaries; clones made first keep the
    * names and stay the real outputs. */
   pyr_foreach_variable_safe(var, &shader->variables) {
      if (!(var->data.mode & pyr_var_shader_out))
         continue;
      pyr_node_remove(&var->node);
      st.old_outputs.push_back(var);
   }
   for (pyr_variable *var : st.old_outputs) {
      // The body's derefs point at var itself, so changing its mode redirects the existing writes
      // to a temporary without touching the code. The emit clone is made after that change and is
      // a temporary as well.
      pyr_variable *real = pyr_variable_clone(var, shader);
      st.new_outputs.push_back(real);
      pyr_variable_set_namef(shader, var, "%s@gs-temp", real->name ? real->name : "");
      var->data.mode = pyr_var_shader_temp;
      pyr_variable *emit = pyr_variable_clone(var, shader);
      pyr_variable_set_namef(shader, emit, "%s@emit-temp", real->name ? real->name : "");
      st.emit_outputs.push_back(emit);
   }
   st.vertex_count = pyr_local_variable_create(impl, glsl_uvec_type(1), "vertex_count");
   st.emitted_vertex = pyr_local_variable_create(impl, glsl_uvec_type(1), "emitted_vertex");
   store_u32(&b, st.vertex_count, pyr_imm_int(&b, 0));
   store_u32(&b, st.emitted_vertex, pyr_imm_int(&b, 0));
   // The very first vertex starts a primitive although no end_primitive comes before it.
   store_u32(&b, st.vertex_flags, pyr_imm_int(&b, NEW_PRIMITIVE));

   /* vertex_flags is among the old outputs (a temporary from here on), so the
    * flags an emit captures travel with the other outputs. */
   std::vector<pyr_intrinsic_instr *> emits, ends;
   // This scan must follow the stream split, so that it finds the cloned emits and the
   // end_primitive added after each copy.
   pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
         if (instr->type != pyr_instr_type_intrinsic)
            continue;
         pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
         if (intr->intrinsic == pyr_intrinsic_emit_vertex)
            emits.push_back(intr);
         else if (intr->intrinsic == pyr_intrinsic_end_primitive)
            ends.push_back(intr);
      }
   }
   for (pyr_intrinsic_instr *intr : emits)
      lower_emit(&b, intr, &st);
   for (pyr_intrinsic_instr *intr : ends) {
      b.cursor = pyr_before_instr(&intr->instr);
      store_u32(&b, st.vertex_flags, pyr_imm_int(&b, NEW_PRIMITIVE));
      pyr_instr_remove_v(&intr->instr);
   }

   /* An invocation with no vertex of its own is discarded. */
   pyr_block *last = pyr_impl_last_block(impl);
   pyr_instr *jump = pyr_block_last_instr(last);
   // Nothing may follow a jump within a block, so the closing code goes in front of one if the
   // last block has it.
   b.cursor = jump && jump->type == pyr_instr_type_jump ? pyr_before_instr(jump) : pyr_after_block(last);
   pyr_def *cond = pyr_ieq(&b, pyr_load_var(&b, st.emitted_vertex), pyr_imm_int(&b, 0));
   // If no emit matched, the capture set was never written. It is filled here so that the final
   // copy reads written variables on both paths.
   struct pyr_if *nif = pyr_push_if(&b, cond);
   store_u32(&b, st.vertex_flags, pyr_imm_int(&b, NEW_PRIMITIVE));
   copy_vars(&b, st.emit_outputs, st.old_outputs);
   pyr_pop_if(&b, nif);
   // After a demote the invocation keeps running as a helper and still reaches the copy below; a
   // terminate ends it here.
   if (shader->options && shader->options->discard_is_demote)
      _pyr_build_demote_if(&b, cond);
   else
      _pyr_build_terminate_if(&b, cond);
   copy_vars(&b, st.new_outputs, st.emit_outputs);

   // The old outputs were unlinked from the shader and the clones were never linked, so all three
   // sets are added before the passes below look for variables.
   for (auto *list : {&st.old_outputs, &st.emit_outputs, &st.new_outputs})
      for (pyr_variable *var : *list)
         pyr_shader_add_variable(shader, var);
   pyr_progress(true, impl, pyr_metadata_none);
   // The temporaries become function locals, then whole-variable copies are split and turned into
   // loads and stores. The last call brings the modes held in derefs back in line with their
   // variables.
   pyr_lower_global_vars_to_local(shader);
   pyr_split_var_copies(shader);
   pyr_lower_var_copies(shader);
   pyr_fixup_deref_modes(shader);
   debug_log(shader, "PYR (after gs lowering):");
   return true;
}
