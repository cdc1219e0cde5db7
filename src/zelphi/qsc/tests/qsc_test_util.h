/* A small back-end IR fixture: a compiler for one GPU generation, a variant
 * owning the IR, and one block linked into it. */
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"

struct QscFixture {
   zp_dev_info info = {};
   qsc_compiler compiler = {};
   qsc_shader_variant *variant = nullptr;
   qsc_ir *ir = nullptr;
   qsc_block *block = nullptr;

   explicit QscFixture(unsigned gen = 6, bool scalar_alu = false, bool sel_b_fneg = false)
   {
      info.chip = (uint8_t)gen;
      info.has_scalar_alu = scalar_alu;
      info.has_sel_b_fneg = sel_b_fneg;
      compiler.generation = (uint8_t)gen;
      compiler.device_info = &info;
      compiler.repeat_bary_ok = gen >= 6;
      variant = (qsc_shader_variant *)rzalloc_size(nullptr, sizeof(*variant));
      variant->stage = 4;
      variant->compiler = &compiler;
      ir = qsc_create(&compiler, variant);
      block = add_block();
   }
   ~QscFixture() { ralloc_free(variant); }
   QscFixture(const QscFixture &) = delete;
   QscFixture &operator=(const QscFixture &) = delete;

   qsc_block *add_block()
   {
      qsc_block *b = qsc_block_create(ir);
      qsc_list_add_tail(&b->node, &ir->blocks);
      return b;
   }

   /* An SSA instruction at the end of b: one destination, sources of the
    * given flags (SSA sources are left undefined). */
   qsc_instr *instr(uint32_t opc, unsigned dst_flags, std::initializer_list<unsigned> srcs,
                    qsc_block *b = nullptr)
   {
      qsc_instr *i = qsc_instr_create_at_end(b ? b : block, opc, 1, (unsigned)srcs.size());
      qsc_dst_create(i, QSC_REGID_INVALID, QSC_REG_SSA | dst_flags)->instr = i;
      for (unsigned f : srcs)
         qsc_src_create(i, (f & QSC_REG_CONST) ? 4 : 0, f);
      return i;
   }

   /* A value: an immediate move of the given type. */
   qsc_instr *value(uint32_t v = 0, uint32_t type = QSC_TYPE_U32, qsc_block *b = nullptr)
   {
      qsc_instr_builder bld = qsc_builder_at(qsc_after_block(b ? b : block));
      return create_immed_typed_shared(&bld, v, type);
   }
};

static inline std::vector<qsc_instr *> block_instrs(qsc_block *b)
{
   std::vector<qsc_instr *> v;
   qsc_foreach_instr (i, &b->instr_list)
      v.push_back(i);
   return v;
}
