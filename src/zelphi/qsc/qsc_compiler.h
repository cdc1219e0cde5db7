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
};
