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
};
