/*
 * Immediates in the constant file written by the preamble, on devices that
 * load shader constants that way instead of uploading them.
 */
#include <algorithm>

#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_shader.h"

// Emits stores that put a variant's immediates in the constant file from the shader's preamble. An
// empty preamble is created when the entry block doesn't already lead to one, then the immediates
// are written in groups of up to four. Returns true only if stores were added; on false the IR is
// untouched.
bool qsc_imm_const_to_preamble(struct qsc_ir *ir, struct qsc_shader_variant *v)
{
   const struct zp_dev_info *info = v->compiler->device_info;
   // The empty-list test must precede taking the head, which would otherwise not be a real block.
   if (!info || !info->load_shader_consts_via_preamble || !v->imm_used || qsc_list_is_empty(&ir->blocks))
      return false;

   struct qsc_block *first = qsc_container_of(ir->blocks.next, struct qsc_block, node);
   struct qsc_instr *t = qsc_block_get_terminator(first);
   if (!t || t->opc != OPC_SHPS || !first->succs[1] || first->succs[1]->succs[0] == first)
      qsc_create_empty_preamble(ir);
   // Creating a preamble can change the head block, so fetch it again before following its
   // successors.
   first = qsc_container_of(ir->blocks.next, struct qsc_block, node);
   struct qsc_block *body = first->succs[0]->succs[0];

   // A binning variant takes its constant layout from the main variant, while the values and their
   // count still come from v.
   const struct qsc_shader_variant *owner = v->is_binning && v->main_variant ? v->main_variant : v;
   const struct qsc_const_state *cs = owner->const_layout;
   struct qsc_instr_builder b = qsc_builder_at(qsc_before_block(body));
   for (uint32_t i = 0; i < v->imm_used; i += 4) {
      // The last group may be short: with imm_used = 6, i = 0 gives k = 4 and i = 4 gives k = 2.
      const unsigned k = std::min(4u, v->imm_used - i);
      struct qsc_instr *moves[4];
      for (unsigned j = 0; j < k; j++) {
         struct qsc_instr *mov = qsc_build_instr(&b, OPC_MOV, 1, 1);
         // Equal integer types make this a plain bit copy, so float immediates keep their pattern.
         mov->cat1.from_type = mov->cat1.to_type = QSC_TYPE_U32;
         struct qsc_reg *d = qsc_dst_create(mov, QSC_REGID_INVALID, QSC_REG_SSA | QSC_REG_SHARED);
         d->instr = mov;
         qsc_src_create(mov, 0, QSC_REG_IMMED)->uim_val = v->imms[i + j];
         moves[j] = mov;
      }
      struct qsc_instr *collect = qsc_create_collect(&b, moves, k);
      qsc_store_const(v, &b, collect, uint16_t(qsc_const_imm_index_to_reg(cs, i)));
   }
   return true;
}
