/*
 * Back-end shaders and variants: PROVISIONAL SUBSET.
 *
 * Only what the back-end IR needs of a variant: it is the IR's allocation
 * parent and gives the stage. The shader and variant records proper replace
 * this file; the field names here are final.
 */
#pragma once

#include <stdint.h>

struct qsc_compiler;
struct qsc_ir;

struct qsc_shader_variant {
   struct qsc_ir *backend_ir;     /* present only while compiling */
   uint32_t stage;                /* zuna_shader_stage */
   struct qsc_compiler *compiler;
};
