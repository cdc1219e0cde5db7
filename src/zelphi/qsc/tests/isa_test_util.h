/* Building back-end instructions operand by operand for the encoder tests. */
#pragma once

#include "qsc_test_util.h"

/* i must be set before d, s or imm is called, since all three create their operands on it. */
struct IrBuild {
   qsc_instr *i = nullptr;

   qsc_reg *d(unsigned num, unsigned flags = 0, unsigned wrmask = 1)
   {
      qsc_reg *r = qsc_dst_create(i, num, flags);
      r->wrmask = (uint16_t)wrmask;
      return r;
   }
   qsc_reg *s(unsigned num, unsigned flags = 0) { return qsc_src_create(i, num, flags); }
   /* The value is stored as raw bits, so a float has to be passed as its bit pattern. */
   qsc_reg *imm(uint32_t v, unsigned flags = 0)
   {
      qsc_reg *r = qsc_src_create(i, 0, QSC_REG_IMMED | flags);
      r->uim_val = v;
      return r;
   }
};
