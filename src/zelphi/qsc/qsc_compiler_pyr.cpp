/*
 * The back end's preparation of an IR shader: the driver's two steps while it
 * builds a shader, the once-per-shader step at the first variant and the
 * per-variant lowering of the translation context's clone, all around one
 * optimization loop; and the callbacks the IR's generic passes get.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_algebraic.h"
#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_census.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/pyr/pyr_sweep.h"
#include "util/log.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_pyr.h"
#include "zelphi/qsc/qsc_pyr_lowerings.h"
#include "zelphi/qsc/qsc_pyr_prep.h"
#include "zelphi/qsc/qsc_ra.h"
#include "zelphi/qsc/qsc_shader.h"

#define TAG "ZUNA"

/* ------------------------------------------------------ the option words */

/* The IR lowering switches of the subgroup options word the Parts' 0xd40139
 * stands for, and those added without hardware shuffles or fiber ids. */
const uint32_t qsc_subgroup_lowering_flags = pyr_lower_to_scalar | pyr_lower_vote_feq | pyr_lower_vote_ieq |
                                             pyr_lower_vote_bool_eq | pyr_lower_subgroup_masks |
                                             pyr_lower_read_invocation_to_cond |
                                             pyr_lower_rotate_clustered_to_shuffle | pyr_lower_inverse_ballot |
                                             pyr_lower_reduce;
const uint32_t qsc_subgroup_no_hw_shuffle_flags =
   pyr_lower_relative_shuffle | pyr_lower_shuffle | pyr_lower_rotate_to_shuffle;
const uint32_t qsc_subgroup_no_fiber_id_flags = pyr_lower_vote_trivial;
/* Inputs and outputs: 64-bit values split, interpolated inputs explicit. */
const uint32_t qsc_io_lowering_flags = pyr_lower_io_split_64bit | pyr_lower_io_interpolated_inputs;
/* Input loads and other interpolated inputs hoisted to the top. */
const int qsc_move_to_top_flags = pyr_move_to_top_input_loads | pyr_move_to_top_other_interpolated_inputs;

/* --------------------------------------------------------------- callbacks */

unsigned qsc_glsl_type_size(const glsl_type *type, bool bindless)
{
   return glsl_count_vec4_slots(type, false, bindless);
}

unsigned qsc_lower_bit_size(const pyr_instr *instr, void *)
{
   if (instr->type == pyr_instr_type_intrinsic) {
      const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      switch (intr->intrinsic) {
      case pyr_intrinsic_quad_broadcast:
      case pyr_intrinsic_quad_swap_horizontal:
      case pyr_intrinsic_quad_swap_vertical:
      case pyr_intrinsic_quad_swap_diagonal:
      case pyr_intrinsic_reduce:
      case pyr_intrinsic_inclusive_scan:
      case pyr_intrinsic_exclusive_scan:
         return intr->def.bit_size == 8 ? 16 : 0;
      default:
         return 0;
      }
   }
   if (instr->type != pyr_instr_type_alu)
      return 0;
   const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
   switch (alu->op) {
   case pyr_op_bit_count:
   case pyr_op_ieq:
   case pyr_op_ige:
   case pyr_op_ilt:
   case pyr_op_ine:
   case pyr_op_uge:
   case pyr_op_ult:
      return alu->src[0].src.def->bit_size == 8 ? 16 : 0;
   case pyr_op_iabs:
   case pyr_op_iadd_sat:
   case pyr_op_imax:
   case pyr_op_imin:
   case pyr_op_ineg:
   case pyr_op_ishl:
   case pyr_op_ishr:
   case pyr_op_isub_sat:
   case pyr_op_uadd_sat:
   case pyr_op_umax:
   case pyr_op_umin:
   case pyr_op_ushr:
   case pyr_op_usub_sat:
      return alu->def.bit_size == 8 ? 16 : 0;
   case pyr_op_bitfield_reverse:
      return alu->def.bit_size < 32 ? 32 : 0;
   case pyr_op_bitfield_insert:
      /* the inserted field lies within the narrow value, so a 32-bit insert
       * of the zero-extended operands has it in its low bits; the lowering
       * of bit-field inserts takes only 32 bits */
      return alu->def.bit_size < 32 ? 32 : 0;
   default:
      return 0;
   }
}

namespace {

/* What the callback above widens: 8-bit values, and narrow bit-field
 * reversals and inserts. */
bool lower_bit_size_may_act(const pyr_census &c)
{
   return (c.bit_sizes & 8) || c.has(pyr_op_bitfield_reverse) || c.has(pyr_op_bitfield_insert);
}

} // namespace

bool qsc_pyr_should_vectorize_mem(uint32_t align_mul, uint32_t align_offset, uint32_t bit_size,
                                  uint32_t num_components, int64_t hole_size, pyr_intrinsic_instr *low,
                                  pyr_intrinsic_instr *high, void *data)
{
   (void)high;
   const qsc_compiler *compiler = (const qsc_compiler *)data;
   if (hole_size > 0)
      return false;
   switch (num_components) {
   case 1: case 2: case 3: case 4: case 5: case 8: case 16: break;
   default: return false;
   }
   const unsigned comp_bytes = bit_size / 8;
   const unsigned bytes = num_components * comp_bytes;
   switch (low->intrinsic) {
   case pyr_intrinsic_load_ubo:
      return align_mul >= 4 && bit_size == 32 &&
             (align_offset % 16) + (align_mul < 16 ? 16 - align_mul : 0) + bytes < 17;
   case pyr_intrinsic_load_const_qsc:
      return bit_size <= 32 && num_components <= 4;
   case pyr_intrinsic_store_const_qsc:
      return bit_size == 32 && num_components <= 4;
   case pyr_intrinsic_load_ssbo: {
      const bool reorderable = pyr_intrinsic_get(low, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_REORDER;
      if (reorderable && compiler->ssbo_via_texture && !(compiler->device_info && compiler->device_info->has_isam_v))
         return false;
      if (low->def.bit_size == 8)
         return false;
      break;
   }
   case pyr_intrinsic_store_ssbo:
      if (low->src[0].def->bit_size == 8)
         return false;
      break;
   default:
      break;
   }
   return bit_size <= 32 && align_mul >= comp_bytes && num_components <= 4 && align_offset % comp_bytes == 0;
}

pyr_mem_access_request qsc_mem_access_size_align(uint32_t op, uint32_t bytes, uint32_t bit_size,
                                                 uint32_t align_mul, uint32_t align_offset, bool, uint32_t,
                                                 const void *)
{
   const unsigned align = align_offset ? 1u << __builtin_ctz(align_offset) : align_mul;
   unsigned chunk;
   if ((bytes & 1) || align == 1)
      chunk = 8;
   else if (align == 2 || (bytes & 2))
      chunk = 16;
   else
      chunk = bit_size < 32 ? bit_size : 32;
   if (op == pyr_intrinsic_load_ubo)
      chunk = 32;
   const unsigned chunk_bytes = chunk / 8;
   pyr_mem_access_request r = {};
   r.bit_size = (uint8_t)chunk;
   r.num_components = (uint8_t)(bytes < chunk_bytes ? 1 : std::min(bytes / chunk_bytes, 4u));
   r.align = (uint16_t)chunk_bytes;
   return r;
}

bool qsc_pyr_should_scalarize_mem(const pyr_intrinsic_instr *intr, const void *data)
{
   const qsc_compiler *compiler = (const qsc_compiler *)data;
   if (intr->intrinsic == pyr_intrinsic_store_ssbo)
      return intr->src[0].def->bit_size == 8;
   if (intr->intrinsic == pyr_intrinsic_load_ssbo) {
      const bool reorderable = pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_REORDER;
      return (reorderable && compiler->ssbo_via_texture &&
              !(compiler->device_info && compiler->device_info->has_isam_v)) ||
             intr->def.bit_size == 8;
   }
   return false;
}

bool atomic_supported(const pyr_instr *instr, const void *)
{
   if (instr->type != pyr_instr_type_intrinsic)
      return true;
   const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
   return !pyr_intrinsic_infos[intr->intrinsic].has_dest || intr->def.bit_size != 64;
}

/* ----------------------------------------------------- the optimization loop */

unsigned qsc_gcm_setting(void)
{
   static std::once_flag once;
   static unsigned value;
   std::call_once(once, [] {
      const char *s = getenv("GCM");
      value = s ? (unsigned)strtoul(s, nullptr, 0) : 0;
   });
   return value;
}

bool qsc_loop_check_removals;
unsigned qsc_loop_removal_checks;
unsigned qsc_loop_removal_misses;

namespace {

/* A pass's result depends on the shader alone, so a pass that found nothing
 * to do finds nothing again until some pass changes the shader: the last
 * round runs only the passes up to the last change. Passes run in the same
 * order every round and every loop, so a pass is known by its place. */
class pass_rounds {
 public:
   explicit pass_rounds(qsc_loop_memo &memo) : m_(memo) {}

   void begin_round()
   {
      next_ = 0;
      progress_ = false;
   }

   bool progress() const { return progress_; }

   /* A pass changed the shader without reporting progress. */
   void changed() { m_.changes++; }

   /* Whether the census leaves a pass gated here work (always when the test
    * seam asks for every pass). */
   bool may_act(pyr_shader *s, bool (*gate)(const pyr_census &))
   {
      return qsc_lowering_scan_off || gate(census(s));
   }

   /* The kinds of instruction in the shader, taken again after a change. */
   const pyr_census &census(pyr_shader *s)
   {
      if (!census_taken_ || census_at_ != m_.changes) {
         census_ = pyr_take_census(s);
         census_at_ = m_.changes;
         census_taken_ = true;
      }
      return census_;
   }

   template <typename F> void run(F &&pass) { run_at(next_++, pass); }

   /* A pass that tells, when it finds nothing, whether removing dead values
    * or merging equal ones may give it work it refused (by their uses, by
    * which of two equal values it reads, by a cap of an analysis): where
    * neither may, the progress of those two leaves it idle. */
   template <typename F> void run_telling(F &&pass)
   {
      bool may_help = true;
      run_at(next_++, [&] { return pass(&may_help); }, false, false, &may_help);
   }

   /* The unsigned-bounds pass: its place is kept for qsc_loop_memo_uub_idle. */
   template <typename F> void run_uub(F &&pass)
   {
      m_.uub_place = next_ + 1;
      run_telling(pass);
   }

   /* A pass that only removes instructions and moves uses to equal values:
    * the census stays an over-count through its progress. One that
    * settles leaves nothing for a second run of its own. */
   template <typename F> void run_removing(F &&pass, bool settles = false) { run_at(next_++, pass, true, settles); }

   /* A pass that looks at variables, not only at the code: a variable
    * leaving a list may give it work. */
   template <typename F> void run_on_vars(F &&pass) { run_marked(m_.var_passes, pass); }

   /* A pass whose work may depend on the alignment of memory accesses
    * (compares them, or computes from it). */
   template <typename F> void run_on_alignment(F &&pass, bool removes_only = false, bool settles = false)
   {
      run_marked(m_.align_passes, pass, removes_only, settles);
   }

 private:
   static constexpr unsigned max_passes = sizeof(qsc_loop_memo::idle_since) / sizeof(uint32_t);

   /* a pass of a kind some change reopens alone: its place goes in marks */
   template <typename F> void run_marked(uint64_t &marks, F &&pass, bool removes_only = false, bool settles = false)
   {
      if (next_ < max_passes)
         marks |= uint64_t(1) << next_;
      run_at(next_++, pass, removes_only, settles);
   }

   template <typename F>
   void run_at(unsigned place, F &&pass, bool removes_only = false, bool settles = false,
               const bool *may_help = nullptr)
   {
      /* a pass past the table is never skipped */
      uint32_t spare = 0;
      uint32_t &idle = place < max_passes ? m_.idle_since[place] : spare;
      const uint64_t bit = place < max_passes ? uint64_t(1) << place : 0;
      const uint32_t before = m_.changes;
      /* the check runs a pass left idle through removals, which must find
       * nothing */
      const bool checked = qsc_loop_check_removals && check_carried(idle, bit);
      const bool ran = idle != before + 1;
      const bool census_current = census_taken_ && census_at_ == m_.changes;
      const bool progress = qsc_run_unless_idle(idle, m_.changes, settles, pass);
      if (may_help && ran) {
         if (!progress && !*may_help)
            m_.removal_proof |= bit;
         else
            m_.removal_proof &= ~bit;
      }
      if (progress) {
         progress_ = true;
         qsc_loop_removal_misses += checked;
         if (removes_only)
            carry_removal_proof(before);
         if (removes_only && census_current)
            census_at_ = m_.changes;
      }
   }

   /* Under the check: whether the pass is idle through removals alone, then
    * opened for the run. */
   bool check_carried(uint32_t &idle, uint64_t bit)
   {
      const bool carried = (m_.removal_carried & bit) && idle == m_.changes + 1;
      m_.removal_carried &= ~bit;
      if (carried) {
         idle = 0;
         qsc_loop_removal_checks++;
      }
      return carried;
   }

   /* Removals took the shader from change `before` to now: the passes idle
    * then that removals leave idle stay so. */
   void carry_removal_proof(uint32_t before)
   {
      for (uint64_t p = m_.removal_proof; p; p &= p - 1) {
         const unsigned i = unsigned(__builtin_ctzll(p));
         if (m_.idle_since[i] == before + 1) {
            m_.idle_since[i] = m_.changes + 1;
            m_.removal_carried |= uint64_t(1) << i;
         }
      }
   }

   qsc_loop_memo &m_;
   unsigned next_ = 0;
   bool progress_ = false;
   pyr_census census_;
   uint32_t census_at_ = 0;
   bool census_taken_ = false;
};

bool list_loops(pyr_list *list)
{
   pyr_list_foreach(pyr_cf_node, node, list) {
      if (node->type == pyr_cf_node_loop)
         return true;
      if (node->type == pyr_cf_node_if) {
         pyr_if *nif = pyr_cf_node_as_if(node);
         if (list_loops(&nif->then_list) || list_loops(&nif->else_list))
            return true;
      }
   }
   return false;
}

/* No body has a loop: every value, phis too, comes after its operands. */
bool loop_free(pyr_shader *s)
{
   pyr_foreach_function_impl(impl, s) {
      if (!impl->structured || list_loops(&impl->body))
         return false;
   }
   return true;
}

bool has_derefs(const pyr_census &c)
{
   return c.deref;
}

bool has_control_flow(const pyr_census &c)
{
   return c.control_flow || c.jump;
}

} // namespace

void qsc_loop_memo_changed(struct qsc_loop_memo *memo)
{
   memo->changes++;
}

/* A pass that reads no alignment sees the shader it found nothing in: it
 * stays idle through the change. */
void qsc_loop_memo_alignment_changed(struct qsc_loop_memo *memo)
{
   for (unsigned i = 0; i < sizeof(memo->idle_since) / sizeof(uint32_t); i++) {
      if (!(memo->align_passes & (uint64_t(1) << i)) && memo->idle_since[i] == memo->changes + 1)
         memo->idle_since[i]++;
   }
   memo->changes++;
}

bool qsc_loop_memo_uub_idle(const struct qsc_loop_memo *memo)
{
   const unsigned place = memo->uub_place;
   return place && place <= sizeof(memo->idle_since) / sizeof(uint32_t) &&
          memo->idle_since[place - 1] == memo->changes + 1 &&
          !(qsc_loop_check_removals && (memo->removal_carried >> (place - 1) & 1));
}

void qsc_loop_memo_variables_changed(struct qsc_loop_memo *memo)
{
   for (unsigned i = 0; i < sizeof(memo->idle_since) / sizeof(uint32_t); i++) {
      if (memo->var_passes & (uint64_t(1) << i))
         memo->idle_since[i] = 0;
   }
}

namespace {

/* With `settled`, whether the loop ended with every pass finding nothing in
 * what it leaves (not at the round limit, nor after lowering copies). */
bool optimize(qsc_compiler *compiler, const pyr_opt_uub_options *uub, pyr_shader *s, qsc_loop_memo *memo,
              bool *settled)
{
   const pyr_compiler_options *o = &compiler->pyr_options;
   const unsigned flrp_mask = (o->lower_flrp16 ? 16 : 0) | (o->lower_flrp32 ? 32 : 0) | (o->lower_flrp64 ? 64 : 0);
   const unsigned gcm = qsc_gcm_setting();
   const pyr_opt_peephole_select_options peephole = {
      .instr_limit = 16, .allow_indirect_loads = true, .allow_expensive_alu = true, .allow_demote = false};
   const unsigned stage = s->info.stage;
   const pyr_opt_offsets_options offsets = {.max_uniform_offset = 511,
                                            .max_ubo_vec4_offset = 0,
                                            .max_shared_offset = 4095,
                                            .max_shared_atomic_offset = 0,
                                            .max_buffer_offset = 0,
                                            .max_global_offset = 0,
                                            .max_offset_callback = qsc_pyr_max_imm_offset,
                                            .callback_data = compiler,
                                            .allow_wrap_callback = qsc_pyr_allow_base_offset_wrap};
   bool first = false;
   unsigned round = 0;
   qsc_loop_memo fresh = {};
   /* what the unsigned-bounds pass found nothing for under other options
    * says nothing */
   if (memo && memo->narrow_imul != uub->allow_narrow_imul) {
      *memo = {};
      memo->narrow_imul = uub->allow_narrow_imul;
   }
   pass_rounds r(memo ? *memo : fresh);
   do {
      r.begin_round();
      r.run_on_vars([&] { return pyr_lower_vars_to_ssa(s); });
      /* A pass the census shows nothing for is as one that found nothing. */
      r.run([&] {
         return pyr_lower_alu_to_scalar_may_act(r.census(s)) && pyr_lower_alu_to_scalar(s, nullptr, nullptr);
      });
      r.run([&] { return pyr_lower_phis_to_scalar(s, nullptr, nullptr); });
      r.run([&] { return pyr_opt_copy_prop_may_act(r.census(s)) && pyr_opt_copy_prop(s); });
      r.run_on_vars([&] { return pyr_opt_deref_may_act(r.census(s)) && pyr_opt_deref(s); });
      /* Without loops one walk of each in program order removes all that is
       * dead and merges all that is equal. */
      const bool straight = loop_free(s);
      r.run_removing([&] { return pyr_opt_dce(s); }, straight);
      r.run_on_alignment([&] { return pyr_opt_cse(s); }, true, straight);
      /* These three look only at loads, stores and copies through derefs. */
      r.run_on_vars([&] { return r.may_act(s, has_derefs) && pyr_opt_find_array_copies(s); });
      r.run_on_vars([&] { return r.may_act(s, has_derefs) && pyr_opt_copy_prop_vars(s); });
      r.run_on_vars([&] { return r.may_act(s, has_derefs) && pyr_opt_dead_write_vars(s); });
      r.run_on_vars([&] { return pyr_split_struct_vars(s, pyr_var_function_temp); });
      r.run_on_vars([&] { return pyr_opt_shrink_stores(s, true); });
      r.run_on_vars([&] { return pyr_shrink_vec_array_vars(s, pyr_var_function_temp | pyr_var_mem_shared); });
      if (gcm == 1 || gcm == 2)
         r.run_on_alignment([&] { return pyr_opt_gcm(s, gcm == 1, false); });
      r.run([&] { return pyr_opt_peephole_select(s, &peephole); });
      r.run_on_alignment([&] { return pyr_opt_intrinsics_may_act(r.census(s)) && pyr_opt_intrinsics(s); });
      if (stage == ZUNA_SHADER_FRAGMENT || stage == ZUNA_SHADER_COMPUTE || stage == ZUNA_SHADER_KERNEL)
         r.run([&] { return pyr_opt_phi_precision(s); });
      r.run([&] { return pyr_opt_algebraic(s); });
      r.run([&] { return pyr_lower_alu_may_act(r.census(s), s->options) && pyr_lower_alu(s); });
      r.run([&] { return pyr_lower_pack_may_act(r.census(s)) && pyr_lower_pack(s); });
      r.run([&] {
         return r.may_act(s, lower_bit_size_may_act) && pyr_lower_bit_size(s, qsc_lower_bit_size, nullptr);
      });
      r.run_on_vars([&] { return pyr_opt_constant_folding(s); });
      r.run_uub([&](bool *may_help) { return pyr_opt_uub(s, uub, may_help); });
      r.run_on_alignment([&] { return pyr_opt_shrink_vectors(s, true); });
      r.run([&] { return pyr_opt_offsets(s, &offsets); });
      /* The first run marks the shader lowered and clears its pass flags
       * even when there is nothing to lower: no change to the other passes,
       * which set the pass flags they read. */
      if (flrp_mask)
         r.run([&] { return pyr_lower_flrp(s, flrp_mask, false); });
      /* Straight-line code without jumps has no dead control flow. */
      r.run([&] { return r.may_act(s, has_control_flow) && pyr_opt_dead_cf(s); });
      r.run([&] {
         if (!pyr_opt_loop(s))
            return false;
         pyr_opt_copy_prop(s);
         pyr_opt_dce(s);
         return true;
      });
      /* 64-bit phis are split once, before the variant's late passes: an
       * operation on the halves of loop phis is not merged back into one. */
      r.run([&] { return pyr_opt_if(s, pyr_opt_if_phi_to_condition | pyr_opt_if_no_64bit_split); });
      r.run([&] { return pyr_opt_loop_unroll(s); });
      r.run_on_alignment([&] { return pyr_opt_remove_phis(s); });
      r.run([&] { return pyr_opt_undef_may_act(r.census(s)) && pyr_opt_undef(s); });
      if (round++ == 0)
         first = r.progress();
   } while (r.progress() && round < 64);
   const bool copies = pyr_lower_var_copies(s);
   if (copies)
      r.changed();
   if (settled)
      *settled = !r.progress() && !copies;
   return first;
}

} // namespace

bool qsc_optimize_loop(struct qsc_compiler *compiler, const pyr_opt_uub_options *uub, pyr_shader *s,
                       struct qsc_loop_memo *memo)
{
   return optimize(compiler, uub, s, memo, nullptr);
}

/* ------------------------------------------------------ the driver's steps */

bool qsc_lowering_scan_off;
bool qsc_ubo_rows_off;
std::atomic<unsigned> qsc_ubo_rows_made;

namespace {

/* What some lowerings look for, each in a walk over all the shader: a shader
 * without it they leave as it is, so one walk tells which would find
 * nothing. */
struct shader_contents {
   std::bitset<pyr_num_opcodes> alu;
   std::bitset<pyr_num_intrinsics> intrinsics;
   bool tex;           /* texture instructions */
   bool vector_consts; /* constants of more than one component */
   bool wide;          /* values of more than 32 bits */
   bool tex_image16;   /* what the 16-bit texture and image narrowing visits */

   template <typename... Ops> bool any(Ops... ops) const { return (has(ops) || ...); }

 private:
   bool has(pyr_op op) const { return alu[op]; }
   bool has(pyr_intrinsic_op op) const { return intrinsics[op]; }
};

void scan_contents(pyr_shader *s, shader_contents &c)
{
   c = {};
   if (qsc_lowering_scan_off) {
      c.alu.set();
      c.intrinsics.set();
      c.tex = c.vector_consts = c.wide = c.tex_image16 = true;
      return;
   }
   /* by intrinsic, once: asked of every intrinsic instruction */
   static const auto visits16 = [] {
      std::array<bool, pyr_num_intrinsics> t{};
      for (unsigned i = 0; i < pyr_num_intrinsics; i++)
         t[i] = pyr_opt_16bit_tex_image_visits(pyr_intrinsic_op(i));
      return t;
   }();
   unsigned widest = 0;
   pyr_foreach_function_impl(impl, s) {
      pyr_foreach_block(block, impl) {
         pyr_foreach_instr(instr, block) {
            switch (instr->type) {
            case pyr_instr_type_alu: {
               const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
               c.alu[alu->op] = true;
               widest |= alu->def.bit_size;
               break;
            }
            case pyr_instr_type_intrinsic: {
               const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
               c.intrinsics[intr->intrinsic] = true;
               c.tex_image16 |= visits16[intr->intrinsic];
               if (pyr_intrinsic_infos[intr->intrinsic].has_dest)
                  widest |= intr->def.bit_size;
               break;
            }
            case pyr_instr_type_load_const: {
               const pyr_load_const_instr *lc = pyr_instr_as_load_const(instr);
               c.vector_consts |= lc->def.num_components > 1;
               widest |= lc->def.bit_size;
               break;
            }
            case pyr_instr_type_tex:
               c.tex = true;
               [[fallthrough]];
            default:
               if (const pyr_def *def = pyr_instr_def(instr))
                  widest |= def->bit_size;
               break;
            }
         }
      }
   }
   /* of bit sizes, powers of two up to 64, only 64 sets its bit */
   c.wide = widest > 63;
   c.tex_image16 |= c.tex;
}

/* Every rule of the matrix-product reassociation multiplies a sum used once
 * (fmul of an fadd, imul of an iadd): a shader without one leaves the pass
 * nothing to match. Finding nothing, the pass has cleared every
 * instruction's pass flags; so does this walk, up to the first such
 * product, after which the pass runs and clears them itself. */
bool may_reassociate_matrix_mul(pyr_shader *s)
{
   if (qsc_lowering_scan_off)
      return true;
   pyr_foreach_function_impl(impl, s) {
      pyr_foreach_block(block, impl) {
         pyr_foreach_instr(instr, block) {
            instr->pass_flags = 0;
            if (instr->type != pyr_instr_type_alu)
               continue;
            const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
            pyr_op sum;
            if (alu->op == pyr_op_fmul)
               sum = pyr_op_fadd;
            else if (alu->op == pyr_op_imul)
               sum = pyr_op_iadd;
            else
               continue;
            for (unsigned i = 0; i < 2; i++) {
               const pyr_def *d = alu->src[i].src.def;
               const pyr_instr *p = pyr_def_instr(d);
               if (p->type == pyr_instr_type_alu && pyr_instr_as_alu(p)->op == sum && pyr_def_has_single_use(d))
                  return true;
            }
         }
      }
   }
   return false;
}

/* The contents as of the last change: each step tells whether it made one,
 * and the walk is made again when one is asked for after a change. */
class contents_scan {
 public:
   explicit contents_scan(pyr_shader *s) : s_(s) {}

   const shader_contents &get()
   {
      if (stale_)
         scan_contents(s_, c_);
      stale_ = false;
      return c_;
   }

   bool ran(bool progress)
   {
      stale_ |= progress;
      return progress;
   }

 private:
   pyr_shader *s_;
   bool stale_ = true;
   shader_contents c_;
};

void log_framed(const qsc_compiler *compiler, pyr_shader *s)
{
   if (!(compiler->debug & QSC_DBG_DISASM))
      return;
   zuna_log(ZUNA_LOG_INFO, TAG, "----------------------");
   pyr_log_shader_annotated_tagged(ZUNA_LOG_INFO, TAG, s, nullptr);
   zuna_log(ZUNA_LOG_INFO, TAG, "----------------------");
}

const pyr_opt_uub_options uub_off = {.allow_narrow_imul = false};
const pyr_opt_uub_options uub_on = {.allow_narrow_imul = true};

/* min_lod = min(min_lod, levels - 1): a clamp beyond the last level would
 * sample nothing. */
bool clamp_min_lod_instr(pyr_builder *b, pyr_instr *instr, void *)
{
   if (instr->type != pyr_instr_type_tex)
      return false;
   pyr_tex_instr *tex = pyr_instr_as_tex(instr);
   const int i = pyr_tex_instr_src_index(tex, pyr_tex_src_min_lod);
   if (i < 0)
      return false;
   b->cursor = pyr_before_instr(instr);
   pyr_tex_instr *q = pyr_tex_instr_create(b->shader, 0);
   q->op = pyr_texop_query_levels;
   q->sampler_dim = tex->sampler_dim;
   q->is_array = tex->is_array;
   q->is_shadow = tex->is_shadow;
   q->dest_type = pyr_type_uint32;
   q->texture_index = tex->texture_index;
   q->sampler_index = tex->sampler_index;
   for (unsigned k = 0; k < tex->num_srcs; k++) {
      const pyr_tex_src_type t = tex->src[k].src_type;
      if (t == pyr_tex_src_texture_deref || t == pyr_tex_src_texture_offset || t == pyr_tex_src_texture_handle ||
          t == pyr_tex_src_texture_heap_offset)
         pyr_tex_instr_add_src(q, t, tex->src[k].src.def);
   }
   pyr_def_init(&q->instr, &q->def, 1, 32);
   pyr_builder_instr_insert(b, &q->instr);
   pyr_def *min_lod = tex->src[i].src.def;
   pyr_def *last = pyr_type_convert(b, pyr_iadd_imm(b, &q->def, (uint64_t)-1), pyr_type_uint32,
                                    pyr_alu_type(pyr_type_float | min_lod->bit_size), pyr_rounding_mode_undef);
   pyr_src_rewrite(&tex->src[i].src, pyr_fmin(b, min_lod, last));
   return true;
}

} // namespace

void qsc_pyr_lower_io_vars_to_temporaries(pyr_shader *s)
{
   pyr_function_impl *entry = pyr_shader_get_entrypoint(s);
   const unsigned stage = s->info.stage;
   if (stage != ZUNA_SHADER_TESS_CTRL && entry) {
      uint32_t modes = pyr_var_shader_out;
      if (stage == ZUNA_SHADER_VERTEX || stage == ZUNA_SHADER_FRAGMENT)
         modes |= pyr_var_shader_in;
      pyr_lower_io_vars_to_temporaries(s, entry, modes);
      pyr_split_var_copies(s);
      pyr_lower_var_copies(s);
      pyr_lower_global_vars_to_local(s);
   }
   uint32_t indirect = 0;
   const pyr_compiler_options *o = s->options;
   if (!o || !(o->support_indirect_inputs & (1u << stage)))
      indirect |= pyr_var_shader_in;
   if (!o || !(o->support_indirect_outputs & (1u << stage)))
      indirect |= pyr_var_shader_out;
   if (indirect)
      pyr_lower_indirect_derefs_to_if_else_trees(s, indirect, UINT32_MAX);
}

void qsc_pyr_lower_io(pyr_shader *s)
{
   pyr_lower_io(s, pyr_var_shader_in | pyr_var_shader_out, qsc_glsl_type_size, qsc_io_lowering_flags);
   pyr_opt_dce(s);
   pyr_remove_dead_variables(s, pyr_var_shader_in | pyr_var_shader_out, nullptr);
   if (s->xfb_info) {
      pyr_opt_constant_folding(s);
      pyr_io_add_intrinsic_xfb_info(s);
   }
   s->info.io_lowered = 1;
}

void qsc_finalize_pyr(struct qsc_compiler *compiler, const uint32_t *bounds_checked_modes, pyr_shader *s,
                      struct qsc_loop_memo *memo)
{
   qsc_loop_memo own;
   if (!memo)
      memo = &own;
   *memo = {};
   log_framed(compiler, s);
   const unsigned stage = s->info.stage;
   if (stage == ZUNA_SHADER_VERTEX || stage == ZUNA_SHADER_FRAGMENT)
      pyr_opt_move_to_top(s, qsc_move_to_top_flags);
   if (stage == ZUNA_SHADER_GEOMETRY) {
      pyr_opt_constant_folding(s);
      pyr_opt_dce(s);
      if (s->info.io_lowered)
         pyr_unlower_io_to_vars(s, false);
      pyr_opt_constant_folding(s);
      pyr_opt_dce(s);
      qsc_pyr_lower_gs(s);
      qsc_pyr_lower_io(s);
   }
   contents_scan scan(s);
   if (scan.get().any(pyr_op_frexp_exp, pyr_op_frexp_sig))
      scan.ran(pyr_lower_frexp(s));
   /* Only multiplies change, which the steps below do not look for. */
   pyr_lower_amul(s, qsc_glsl_type_size);
   pyr_lower_tex_options tex = {};
   tex.project_dims = compiler->generation < 4 ? 4u : ~0u;
   tex.tg4_offsets = true;
   tex.invalid_implicit_lod = true;
   tex.index_to_offset = true;
   scan.ran(pyr_lower_tex(s, &tex));
   /* Only constants and vectors change, which the steps below do not look
    * for. */
   if (scan.get().vector_consts)
      pyr_lower_load_const_to_scalar(s);
   if (scan.get().any(pyr_intrinsic_sparse_residency_code_and, pyr_intrinsic_is_sparse_texels_resident))
      scan.ran(qsc_pyr_lower_sparse_residency(s));
   if (scan.get().tex) {
      scan.ran(pyr_shader_instructions_pass(s, clamp_min_lod_instr, pyr_metadata_block_index | pyr_metadata_dominance,
                                            nullptr));
      if (compiler->array_layer_round && stage != ZUNA_SHADER_KERNEL)
         scan.ran(qsc_pyr_lower_array_sampler(s));
      scan.ran(qsc_pyr_lower_image_processing(s));
   }
   if (compiler->generation >= 6 && scan.get().any(pyr_intrinsic_shader_clock))
      scan.ran(qsc_pyr_lower_shader_clock(s, compiler));
   scan.ran(pyr_lower_is_helper_invocation(s));
   if (scan.get().any(pyr_intrinsic_barrier))
      pyr_opt_combine_barriers(s, combine_all_barriers, nullptr);
   qsc_optimize_loop(compiler, &uub_off, s, memo);
   scan.ran(true);

   bool more = false;
   if (scan.get().any(pyr_op_idiv, pyr_op_imod, pyr_op_irem, pyr_op_udiv, pyr_op_umod)) {
      more = scan.ran(pyr_opt_idiv_const(s, 8));
      const pyr_lower_idiv_options idiv = {.twice_width_float = true};
      if (scan.get().any(pyr_op_idiv, pyr_op_imod, pyr_op_irem, pyr_op_udiv, pyr_op_umod))
         more |= pyr_lower_idiv(s, &idiv);
   }
   pyr_load_store_vectorize_options vec = {};
   vec.callback = qsc_pyr_should_vectorize_mem;
   vec.cb_data = compiler;
   vec.modes = pyr_var_uniform | pyr_var_mem_ubo | pyr_var_mem_ssbo | pyr_var_mem_shared | pyr_var_mem_global;
   vec.robust_modes = bounds_checked_modes ? *bounds_checked_modes : 0;
   bool only_alignment = false;
   const bool vectorized = pyr_opt_load_store_vectorize(s, &vec, &only_alignment);
   if (more || vectorized) {
      /* Alignment proven for accesses it could not combine is often all
       * it finds: only the passes that read alignment can find more. */
      if (!more && only_alignment)
         qsc_loop_memo_alignment_changed(memo);
      else
         qsc_loop_memo_changed(memo);
      qsc_optimize_loop(compiler, &uub_off, s, memo);
   }
   /* Variables nothing refers to leave no code behind; the stores of those
    * only written do. */
   const unsigned instrs = pyr_shader_instr_count(s);
   if (pyr_remove_dead_variables(s, pyr_var_function_temp, nullptr)) {
      if (pyr_shader_instr_count(s) == instrs)
         qsc_loop_memo_variables_changed(memo);
      else
         qsc_loop_memo_changed(memo);
   }
   log_framed(compiler, s);

   pyr_foreach_variable_safe(var, &s->variables) {
      if (!(var->data.mode & pyr_var_uniform))
         continue;
      const glsl_type *t = glsl_without_array(var->type);
      if (!glsl_type_is_image(t) && !glsl_type_is_sampler(t) && t->base_type != GLSL_TYPE_TEXTURE) {
         pyr_node_remove(&var->node);
         qsc_loop_memo_variables_changed(memo);
      }
   }
   pyr_sweep(s);
}

/* ------------------------------------------------- once per back-end shader */

void qsc_pyr_post_finalize(struct qsc_shader *shader)
{
   qsc_compiler *compiler = shader->compiler;
   pyr_shader *s = shader->pyr;
   const zp_dev_info *dev = compiler->device_info;
   const unsigned stage = s->info.stage;
   const bool rate_matches = dev && dev->shading_rate_matches_vk;
   /* whether these steps left the driver's last loop anything new */
   bool changed = false;
   if (stage == ZUNA_SHADER_FRAGMENT) {
      changed |= pyr_opt_barycentric(s, true);
      changed |= qsc_pyr_lower_load_sample_pos(s);
      changed |= qsc_pyr_lower_load_barycentric_at_offset(s);
      changed |= qsc_pyr_move_varying_inputs(s);
      changed |= pyr_lower_fb_read(s);
      changed |= qsc_pyr_lower_layer_id(s);
      if (!rate_matches)
         changed |= qsc_pyr_lower_frag_shading_rate(s);
   }
   if ((stage == ZUNA_SHADER_VERTEX || stage == ZUNA_SHADER_GEOMETRY) && !rate_matches)
      changed |= qsc_pyr_lower_primitive_shading_rate(s);
   if (compiler->generation >= 6 && stage == ZUNA_SHADER_FRAGMENT && !(compiler->debug & QSC_DBG_NOFP16)) {
      /* Only interpolated inputs narrow; each varying keeps its own slot. */
      const uint64_t varyings = s->info.perspective_varyings | s->info.linear_varyings;
      if (varyings)
         changed |= pyr_lower_mediump_io(s, pyr_var_shader_in, varyings, false);
      changed |= pyr_lower_mediump_io(s, pyr_var_shader_out, 0, false);
   }

   unsigned size = 0, max = 0;
   qsc_shader_get_subgroup_size(compiler, &shader->create_info, stage, &size, &max);
   pyr_lower_subgroups_options sub = {};
   sub.filter = qsc_pyr_lower_subgroups_filter;
   sub.filter_data = compiler;
   sub.subgroup_size = (uint8_t)size;
   sub.ballot_bit_size = 32;
   sub.ballot_components = (uint8_t)std::max(max / 32, 1u);
   sub.flags = qsc_subgroup_lowering_flags;
   if (!compiler->hw_shuffle)
      sub.flags |= qsc_subgroup_no_hw_shuffle_flags;
   /* Without fiber ids the IR's lowering takes clustered reductions, and
    * the translation takes no quad vote for it to make of a boolean one. */
   if (!(dev && dev->has_getfiberid))
      sub.flags |= pyr_lower_quad_vote;
   if (stage != ZUNA_SHADER_COMPUTE && stage != ZUNA_SHADER_KERNEL && !(dev && dev->has_getfiberid)) {
      sub.subgroup_size = 1;
      sub.flags |= qsc_subgroup_no_fiber_id_flags;
   }
   changed |= pyr_opt_uniform_subgroup(s, &sub);
   changed |= pyr_lower_subgroups(s, &sub);
   changed |= qsc_pyr_lower_shuffle(s, compiler);
   if (stage == ZUNA_SHADER_COMPUTE || stage == ZUNA_SHADER_KERNEL) {
      bool shift = false;
      changed |= qsc_pyr_lower_subgroup_id(s, &shift);
      if (shift || s->info.derivative_group == 2)
         shader->needs_subgroup_shift = true;
      /* whatever the driver left and the subgroup-id lowering made (the
       * local index); the base workgroup id is the translation's to read,
       * not zero */
      pyr_lower_compute_system_values_options csv = {};
      csv.base_workgroup_id_present = 1;
      changed |= pyr_lower_compute_system_values(s, &csv);
   }
   /* After the compute lowerings, which find nothing in the soft-float
    * library's code: the hook's loop settles what they changed too, where
    * otherwise the last loop would go over all the inlined code again. */
   if (compiler->lower_doubles) {
      /* the hook's own loop runs on what the memo knows by then */
      if (changed)
         qsc_loop_memo_changed(&shader->loop_memo);
      changed = false;
      compiler->lower_doubles(compiler->lower_doubles_data, s, &shader->loop_memo);
   }

   changed |= qsc_pyr_apply_trig_workarounds(s);
   const pyr_lower_image_options img = {.cube_size = true, .fragment_mask_load = false, .samples_to_one = true};
   changed |= pyr_lower_image(s, &img);
   const pyr_lower_idiv_options idiv = {.twice_width_float = true};
   changed |= pyr_lower_idiv(s, &idiv);
   if (compiler->generation == 4)
      changed |= qsc_pyr_lower_ssbo_size(s, 2);
   else if (compiler->generation >= 6)
      changed |= qsc_pyr_lower_ssbo_size(s, compiler->create_info.storage_16bit ? 1 : 2);
   if (changed)
      qsc_loop_memo_changed(&shader->loop_memo);
   qsc_optimize_loop(compiler, &uub_off, s, &shader->loop_memo);
}

/* ------------------------------------------------------------- per variant */

namespace {

/* Memory between the stages is laid out by the primitive map: a slot the map
 * has no place for would alias position, so such a variant is refused. */
bool tess_slots_mapped(const qsc_shader_variant *v, const pyr_shader *s)
{
   const unsigned stage = s->info.stage;
   uint64_t mask = 0;
   if (stage == ZUNA_SHADER_VERTEX || (stage == ZUNA_SHADER_TESS_EVAL && (v->key.flags & QSC_KEY_GEOMETRY_STAGE)))
      mask |= s->info.outputs_written;
   if (stage == ZUNA_SHADER_TESS_CTRL || stage == ZUNA_SHADER_GEOMETRY)
      mask |= s->info.inputs_read;
   if (stage == ZUNA_SHADER_TESS_CTRL)
      mask |= s->info.outputs_written;
   const int slot = qsc_pyr_tess_unmapped_slot(mask);
   if (slot < 0)
      return true;
   zuna_log(ZUNA_LOG_ERROR, TAG, "%s shader: varying slot %d cannot pass between stages through memory",
            zuna_shader_stage_name(stage), slot);
   return false;
}

bool lower_tess_and_gs(qsc_shader_variant *v, pyr_shader *s)
{
   const unsigned mode = (v->key.flags & QSC_KEY_TESS_MODE_MASK) >> QSC_KEY_TESS_MODE_SHIFT;
   const bool gs = v->key.flags & QSC_KEY_GEOMETRY_STAGE;
   if (!tess_slots_mapped(v, s))
      return false;
   switch (s->info.stage) {
   case ZUNA_SHADER_VERTEX:
      qsc_pyr_lower_to_explicit_output(s, v, mode);
      break;
   case ZUNA_SHADER_TESS_CTRL:
      pyr_lower_io_to_scalar(s, pyr_var_shader_in | pyr_var_shader_out, nullptr, nullptr);
      qsc_pyr_lower_tess_ctrl(s, v, mode);
      qsc_pyr_lower_to_explicit_input(s, v);
      break;
   case ZUNA_SHADER_TESS_EVAL:
      qsc_pyr_lower_tess_eval(s, v, mode);
      if (gs)
         qsc_pyr_lower_to_explicit_output(s, v, mode);
      break;
   case ZUNA_SHADER_GEOMETRY:
      qsc_pyr_lower_to_explicit_input(s, v);
      break;
   default:
      break;
   }
   return true;
}

void choose_wave_size(qsc_shader_variant *v, const pyr_shader *s)
{
   qsc_shader_create_info &ci = v->variant_create_info;
   const zp_dev_info *dev = v->compiler->device_info;
   if (ci.usable_wave_size != 1 || !dev || (s->info.stage != ZUNA_SHADER_COMPUTE && s->info.stage != ZUNA_SHADER_KERNEL))
      return;
   const unsigned threads = s->info.workgroup_size[0] * s->info.workgroup_size[1] * s->info.workgroup_size[2];
   if (!s->info.workgroup_size_variable && dev->threadsize_base >= threads)
      ci.usable_wave_size = 0;
   else if (v->compiler->generation <= 5 &&
            (s->info.workgroup_size_variable || threads > dev->threadsize_base * dev->max_waves))
      ci.usable_wave_size = 2;
}

pyr_mem_access_request mem_access_cb(uint32_t op, uint32_t bytes, uint32_t bit_size, uint32_t align_mul,
                                     uint32_t align_offset, bool offset_is_const, uint32_t access, const void *data)
{
   return qsc_mem_access_size_align(op, bytes, bit_size, align_mul, align_offset, offset_is_const, access, data);
}

bool scalarize_mem_filter(const pyr_intrinsic_instr *intr, const void *data)
{
   return qsc_pyr_should_scalarize_mem(intr, data);
}

/* A uniform load at a constant offset within one row reads the constant row,
 * the value the late loop would fold the row's shift into at the place of
 * the shift; the other loads are lowered as the IR's pass lowers them. */
pyr_def *lower_ubo_row(pyr_builder *b, pyr_instr *instr, void *data)
{
   pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
   const unsigned n = intr->def.num_components, bits = intr->def.bit_size, c = bits / 8;
   const unsigned align_mul = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL));
   const unsigned f = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET)) & 15;
   if (!pyr_src_is_const(intr->src[1]) || align_mul < 16 || f + n * c > 16)
      return pyr_lower_ubo_vec4_lower(b, instr, nullptr);
   b->cursor = pyr_before_instr(instr);
   pyr_def *row = pyr_imm_intN_t(b, pyr_src_as_uint(intr->src[1]) >> 4, intr->src[1].def->bit_size);
   static_cast<std::vector<pyr_instr *> *>(data)->push_back(pyr_def_instr(row));
   return _pyr_build_load_ubo_vec4(b, n, bits, intr->src[0].def, row,
                                   {.access = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS)),
                                    .component = f / c});
}

/* A scalar constant by its bit size and value, compared as the IR's merging
 * of equal constants compares them. */
struct scalar_const_key {
   uint64_t value;
   unsigned bit_size;
   bool operator==(const scalar_const_key &) const = default;
   auto operator<=>(const scalar_const_key &) const = default;
};

scalar_const_key key_of(const pyr_load_const_instr *lc)
{
   scalar_const_key k = {0, lc->def.bit_size};
   if (lc->def.bit_size == 1)
      k.value = lc->value[0].b;
   else
      memcpy(&k.value, &lc->value[0], sizeof(k.value));
   return k;
}

struct scalar_const_hash {
   size_t operator()(const scalar_const_key &k) const
   {
      return std::hash<uint64_t>()(k.value * 0x9e3779b97f4a7c15ull ^ k.bit_size);
   }
};

/* Whether the constant rows leave the late loop as it leaves the shifts of
 * the IR's pass: every uniform load at a constant offset within one row, no
 * other constant equal to the shift, and none equal to an offset only the
 * loads read. The loop merges equal constants into the first that dominates
 * them, which the shifts and offsets are among until it folds the shifts. */
bool ubo_rows_foldable(pyr_shader *s)
{
   std::vector<scalar_const_key> consts;
   std::vector<pyr_def *> offsets;
   const pyr_const_value four = pyr_const_value_for_uint(4, 32);
   pyr_foreach_function_impl(impl, s) {
      pyr_foreach_block(block, impl) {
         pyr_foreach_instr(instr, block) {
            if (instr->type == pyr_instr_type_load_const) {
               pyr_load_const_instr *lc = pyr_instr_as_load_const(instr);
               if (lc->def.num_components == 1 && lc->def.bit_size == 32 && !memcmp(lc->value, &four, sizeof(four)))
                  return false;
               if (lc->def.num_components == 1)
                  consts.push_back(key_of(lc));
               continue;
            }
            if (!pyr_lower_ubo_vec4_filter(instr, nullptr))
               continue;
            pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
            const unsigned n = intr->def.num_components, c = intr->def.bit_size / 8;
            const unsigned f = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET)) & 15;
            if (!pyr_src_is_const(intr->src[1]) || pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL) < 16 ||
                f + n * c > 16)
               return false;
            offsets.push_back(intr->src[1].def);
         }
      }
   }
   std::sort(consts.begin(), consts.end());
   for (pyr_def *o : offsets) {
      bool loads_only = true;
      pyr_foreach_use_including_if(use, o) {
         pyr_instr *user = pyr_src_parent_instr(use);
         if (!user || !pyr_lower_ubo_vec4_filter(user, nullptr) || use != &pyr_instr_as_intrinsic(user)->src[1]) {
            loads_only = false;
            break;
         }
      }
      if (!loads_only)
         continue;
      /* the offset itself is one of them */
      const scalar_const_key k = key_of(pyr_instr_as_load_const(pyr_def_instr(o)));
      const auto [first, last] = std::equal_range(consts.begin(), consts.end(), k);
      if (last - first > 1)
         return false;
   }
   return true;
}

/* The rows made, in program order: one equal to a constant before it in its
 * block is that constant, as the loop's merging of equal values would make
 * it, so the loop finds nothing of theirs to fold or merge there. */
bool lower_ubo_rows(pyr_shader *s)
{
   if (qsc_ubo_rows_off || !ubo_rows_foldable(s))
      return pyr_lower_ubo_vec4(s);
   std::vector<pyr_instr *> made;
   const bool progress = pyr_shader_lower_instructions(s, pyr_lower_ubo_vec4_filter, lower_ubo_row, &made);
   qsc_ubo_rows_made.fetch_add(unsigned(made.size()), std::memory_order_relaxed);
   if (made.empty())
      return progress;
   std::unordered_map<scalar_const_key, pyr_load_const_instr *, scalar_const_hash> seen;
   size_t next = 0;
   pyr_foreach_function_impl(impl, s) {
      pyr_foreach_block(block, impl) {
         if (next == made.size())
            return progress;
         seen.clear();
         pyr_foreach_instr_safe(instr, block) {
            if (instr->type != pyr_instr_type_load_const)
               continue;
            pyr_load_const_instr *lc = pyr_instr_as_load_const(instr);
            const bool mine = next < made.size() && made[next] == instr;
            next += mine;
            if (lc->def.num_components != 1)
               continue;
            const scalar_const_key k = key_of(lc);
            const auto earlier = seen.find(k);
            if (earlier != seen.end()) {
               if (mine) {
                  pyr_def_rewrite_uses(&lc->def, &earlier->second->def);
                  pyr_instr_remove_v(instr);
               }
            } else if (!pyr_def_is_unused(&lc->def)) {
               /* one unread the loop removes before merging */
               seen.emplace(k, lc);
            }
         }
      }
   }
   return progress;
}

} // namespace

bool qsc_variant_lowering_off;

bool qsc_pyr_lower_variant(struct qsc_shader_variant *v, pyr_shader *s)
{
   if (qsc_variant_lowering_off)
      return true;
   qsc_compiler *compiler = v->compiler;
   log_framed(compiler, s);
   choose_wave_size(v, s);
   const bool scalarized = pyr_lower_io_to_scalar(s, pyr_var_mem_ssbo, scalarize_mem_filter, compiler);

   bool progress = false;
   if (v->key.flags & QSC_KEY_LATER_GEOM_STAGES) {
      if (!lower_tess_and_gs(v, s))
         return false;
      progress = true;
   }
   if (const unsigned ucp = v->key.flags & QSC_KEY_CLIP_PLANE_MASK) {
      const unsigned stage = s->info.stage;
      const bool tess = v->key.flags & QSC_KEY_TESS_MODE_MASK;
      const bool gs = v->key.flags & QSC_KEY_GEOMETRY_STAGE;
      const bool last_geom = stage == ZUNA_SHADER_GEOMETRY || (stage == ZUNA_SHADER_TESS_EVAL && !gs) ||
                             (stage == ZUNA_SHADER_VERTEX && !tess && !gs);
      if (last_geom)
         progress |= pyr_lower_clip_vs(s, ucp, false, true, nullptr);
      else if (stage == ZUNA_SHADER_FRAGMENT && !compiler->hw_clip_cull)
         progress |= pyr_lower_clip_fs(s, ucp, true, true);
   }
   if (v->is_binning && qsc_pyr_remove_nonbinning_outputs(s)) {
      pyr_shader_gather_info(s, pyr_shader_get_entrypoint(s));
      progress = true;
   }
   progress |= pyr_opt_large_constants(s, glsl_get_vec4_size_align_bytes, 32);
   /* The constant-file passes need the variant's constant layout. */
   const bool consts = qsc_variant_const_state(v) != nullptr;
   if (consts)
      progress |= qsc_pyr_lower_load_constant(s, v);
   if (compiler->private_mem_ok) {
      /* Indirectly indexed local arrays too large for the register file of
       * this variant's wave size live in scratch memory instead. */
      const qsc_ra_reg_file_limits regs = qsc_ra_get_reg_file_limits(v);
      qsc_scratch_limits limits = {regs.full, regs.half};
      progress |= pyr_lower_vars_to_scratch_global(s, glsl_get_natural_size_align_bytes, qsc_vars_to_scratch_cb,
                                                   &limits);
   }
   /* What these steps look for, none of them makes where there was none
    * (none makes texture instructions or image accesses at all): one scan
    * answers for all. */
   shader_contents c;
   scan_contents(s, c);
   const bool tex_image16 = c.tex_image16;
   /* only 64-bit atomics are lowered */
   if (c.wide)
      progress |= pyr_lower_atomics(s, atomic_supported);
   if (pyr_lower_locals_to_regs(s, 1)) {
      progress = true;
      qsc_pyr_lower_64b_regs(s);
   }
   pyr_lower_mem_access_bit_sizes_options mem = {};
   mem.callback = mem_access_cb;
   mem.modes = pyr_var_mem_ubo | pyr_var_mem_ssbo | pyr_var_mem_constant | pyr_var_function_temp |
               pyr_var_mem_shared | pyr_var_mem_global;
   mem.cb_data = compiler;
   progress |= pyr_lower_mem_access_bit_sizes(s, &mem);
   if (c.wide)
      progress |= qsc_pyr_lower_64b_undef(s);
   if (c.any(pyr_intrinsic_bindless_image_load, pyr_intrinsic_bindless_image_store))
      progress |= qsc_pyr_lower_64b_image(s);
   if (c.wide) {
      progress |= pyr_lower_int64(s);
      progress |= pyr_lower_64bit_phis(s);
   }
   if (c.any(pyr_intrinsic_exclusive_scan, pyr_intrinsic_inclusive_scan, pyr_intrinsic_reduce))
      progress |= qsc_pyr_opt_subgroups(s, v);
   const zp_dev_info *dev = compiler->device_info;
   const bool consts_by_preamble = dev && dev->load_shader_consts_via_preamble;
   if (consts_by_preamble && consts)
      progress |= qsc_pyr_lower_driver_params_to_ubo(s, v);
   if (!v->is_binning && v->const_layout)
      qsc_setup_const_state(s, v, v->const_layout);
   /* Unchanged since the shader's last loop, which found nothing for the
    * bounds pass: narrowing multiplications is all the pass does more here. */
   const bool uub_idle = !progress && !scalarized && !c.any(pyr_op_imul) && !qsc_lowering_scan_off &&
                         !v->shader->loop_memo.narrow_imul && qsc_loop_memo_uub_idle(&v->shader->loop_memo);
   if ((!uub_idle && pyr_opt_uub(s, &uub_on)) || progress)
      qsc_optimize_loop(compiler, &uub_on, s);
   progress = false;
   if (consts && compiler->preamble_ok && !(compiler->debug & QSC_DBG_NOPREAMBLE)) {
      progress |= qsc_pyr_opt_preamble(s, v);
      if (consts_by_preamble)
         progress |= qsc_pyr_lower_driver_params_to_ubo(s, v);
   }
   if (may_reassociate_matrix_mul(s))
      progress |= pyr_opt_reassociate_matrix_mul(s);
   if (consts) {
      if (compiler->generation >= 7)
         progress |= qsc_pyr_lower_const_global_loads(s, v);
      if (!v->is_binning)
         qsc_pyr_analyze_ubo_ranges(s, v);
      progress |= qsc_pyr_lower_ubo_loads(s, v);
      if (compiler->generation >= 7 && !(compiler->debug & (QSC_DBG_NOPREAMBLE | QSC_DBG_NODESCPREFETCH)))
         progress |= qsc_pyr_opt_prefetch_descriptors(s, v);
      if (v->variant_create_info.push_const_mode == QSC_PUSH_CONSTS_PREAMBLE)
         progress |= qsc_pyr_lower_push_consts_to_preamble(s, v);
      progress |= qsc_pyr_lower_preamble(s, v);
   }
   progress |= pyr_lower_amul(s, qsc_glsl_type_size);
   if (compiler->generation >= 6)
      progress |= lower_ubo_rows(s);
   progress |= qsc_pyr_lower_io_offsets(s, compiler);
   if (!v->is_binning && v->const_layout)
      qsc_const_alloc_all_reserved_space(&v->const_layout->regions);
   /* Whether the shader is as a loop left it, every pass of the loop finding
    * nothing in it: the cleanup at the end, all passes of the loop, would
    * find nothing either. */
   bool settled = false;
   if (progress)
      optimize(compiler, &uub_on, s, nullptr, &settled);
   if (qsc_pyr_fixup_load_const_qsc(s))
      optimize(compiler, &uub_on, s, nullptr, &settled);
   while (pyr_opt_algebraic_late(s)) {
      settled = false;
      pyr_opt_constant_folding(s);
      pyr_opt_copy_prop(s);
      pyr_opt_dce(s);
      pyr_opt_cse(s);
   }
   if (compiler->generation >= 5 && tex_image16) {
      static const pyr_tex_src_16bit_rule rule = {
         .dims = ~0u,
         .src_kinds = (1u << pyr_tex_src_coord) | (1u << pyr_tex_src_comparator) | (1u << pyr_tex_src_offset) |
                      (1u << pyr_tex_src_bias) | (1u << pyr_tex_src_lod) | (1u << pyr_tex_src_min_lod) |
                      (1u << pyr_tex_src_ms_index) | (1u << pyr_tex_src_ddx) | (1u << pyr_tex_src_ddy)};
      pyr_opt_16bit_tex_image_options t16 = {};
      t16.fp16_rounding = pyr_rounding_mode_rtz;
      t16.tex_result_types = 0x80;
      t16.image_result_types = compiler->generation >= 6 ? 0x86 : 0;
      t16.int_results_saturate = false;
      t16.image_store_data = compiler->generation >= 6;
      t16.image_coords = false;
      t16.tex_src_rule_count = 1;
      t16.tex_src_rules = &rule;
      if (pyr_opt_16bit_tex_image(s, &t16))
         settled = false;
   }
   if (!settled || qsc_lowering_scan_off) {
      pyr_opt_constant_folding(s);
      pyr_opt_copy_prop(s);
      pyr_opt_dce(s);
      pyr_opt_cse(s);
   }
   pyr_opt_sink(s, pyr_move_const_undef | pyr_move_copies | pyr_move_comparisons | pyr_move_load_input |
                      pyr_move_load_ubo | pyr_move_load_uniform | pyr_move_load_frag_coord);
   log_framed(compiler, s);
   pyr_sweep(s);
   return true;
}
