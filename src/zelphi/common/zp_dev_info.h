/*
 * GPU description record: PROVISIONAL SUBSET.
 *
 * Only the fields the back-end IR reads today. The GPU description table
 * (zp_dev_recs, zp_dev_info_raw and the full record in its fixed field order)
 * replaces this header; keep these field names, which are the ZP_DEV_FEATURES
 * names, so readers need no change.
 */
#pragma once

#include <stdint.h>

struct zp_dev_info {
   uint8_t chip; /* GPU generation, 2 to 8 */

   bool has_scalar_alu; /* shared-to-shared conversions and scalar instructions */
   bool has_sel_b_fneg; /* sel.b16/sel.b32 accept a float negate */

   /* PROVISIONAL: what the wave limits read. */
   uint32_t reg_size_vec4;       /* register file per wave, vec4 */
   bool round_robin_errata;      /* forward-progress compute limited to 8 waves */
   bool supports_double_threadsize;
   bool has_dual_wave_dispatch;
   uint32_t threadsize_base;     /* threads per wave */
   uint32_t wave_granularity;    /* waves per scheduling unit */
   uint32_t max_waves;           /* waves per core */
   uint32_t cs_shared_mem_size;  /* local memory per core for compute */
   uint32_t compute_lb_size;     /* compute local buffer, 0 when not given */
};
