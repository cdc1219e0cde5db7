/*
 * The back-end compiler object: PROVISIONAL SUBSET.
 *
 * Only the fields the back-end IR reads (generation, device record and the
 * repeat rule for bary.f). The compiler object proper (qsc_compiler_create and
 * the full record) replaces this file; the field names here are final.
 */
#pragma once

#include <stdint.h>

struct zp_dev_info;

struct qsc_compiler {
   uint8_t generation;                   /* GPU generation, 3 to 8 */
   const struct zp_dev_info *device_info;
   bool repeat_bary_ok;                  /* gen >= 6: bary.f may be repeated */

   /* PROVISIONAL: what the statistics and wave limits read. */
   uint32_t code_align_instrs;           /* 16 */
   uint32_t reg_size_vec4;
   uint32_t branchstack_size;            /* 64 */
   uint32_t threadsize_budget;           /* 512 with dual-wave dispatch, else 256 */
   bool prefer_double_threadsize;        /* the chip's GPU profile, read on gen 8 */
   uint64_t debug;                       /* QSC_SHADER_DEBUG bits */
};
