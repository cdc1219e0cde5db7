/*
 * Back-end shaders and variants: PROVISIONAL SUBSET.
 *
 * Only what the back-end IR needs of a variant: it is the IR's allocation
 * parent and gives the stage. The shader and variant records proper replace
 * this file; the field names here are final.
 */
#pragma once

#include <stdint.h>

#include "zelphi/qsc/qsc_info.h"

struct qsc_compiler;
struct qsc_ir;

/* PROVISIONAL: an input or output as the statistics read it. */
struct qsc_variant_io {
   uint8_t regid;    /* register number; 252 and above: none */
   uint8_t compmask; /* components used */
   bool half;
   bool bary;        /* inputs: barycentric-interpolated */
   bool sysval;      /* PROVISIONAL: slot is a system value */
   uint32_t slot;    /* PROVISIONAL: system value or varying slot */
};

/* PROVISIONAL: the part of the create info the statistics read. */
struct qsc_shader_create_info {
   uint32_t api_wave_size;
   uint32_t usable_wave_size; /* 0 single, 1 either, 2 doubled */
};

struct qsc_shader_variant {
   struct qsc_ir *backend_ir;     /* present only while compiling */
   uint32_t stage;                /* zuna_shader_stage */
   struct qsc_compiler *compiler;

   /* PROVISIONAL: the fields the statistics (qsc_info.h) read and write. */
   const char *name;
   struct qsc_shader_create_info variant_create_info;
   struct qsc_variant_info stats;
   uint32_t instrlen;             /* instruction groups of code_align_instrs */
   uint32_t loops;                /* counted by the translation */
   uint32_t branchstack;          /* branch-stack depth */
   bool early_preamble;           /* set by the legalizer */
   bool shared_half_full_regs;
   bool need_full_quad;           /* fragment: helper invocations needed */
   bool early_fragment_tests;     /* fragment: helpers may stop before the end */
   bool has_barrier;              /* compute: a workgroup barrier */
   bool requires_forward_progress;
   bool workgroup_size_variable;
   uint16_t workgroup_size[3];
   uint32_t shared_mem_size;      /* bytes of workgroup-shared memory */
   const struct qsc_variant_io *inputs;
   uint32_t inputs_count;
   uint32_t total_in;             /* PROVISIONAL: inputs including system values */

   /* PROVISIONAL: what the assembler's header lines fill. */
   uint32_t constlen;             /* vec4s */
   uint32_t private_mem_size;
   uint32_t imm_capacity;         /* dwords */
   uint32_t imm_used;
   uint32_t *imms;
   const struct qsc_variant_io *outputs;
   uint32_t outputs_count;
};
