/* A translation harness: an IR shader built by the test, a back-end shader
 * and variant for it on a real table row, the translation context made from
 * them, and either the context's first block translated instruction by
 * instruction (so a test can show only the instructions after a mark) or the
 * whole body through the control-flow translation. */
#pragma once

#include <string>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "qsc_backend_test_util.h"
#include "qsc_ssa_verify.h"
#include "util/hash_table.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_translate.h"

/* The constant-file layout of every harness variant (vec4 starts). */
#define QSC_XLT_DRIVER_PARAMS 4
#define QSC_XLT_PRIMITIVE_PARAM 6
#define QSC_XLT_PRIMITIVE_MAP 8

struct QscTranslate {
   QscDevice dev;
   pyr_builder b;
   qsc_shader_key key = {};
   qsc_shader *shader = nullptr;
   qsc_shader_variant *v = nullptr;
   qsc_context *ctx = nullptr;
   qsc_block *block = nullptr;
   unsigned next_const = 16;
   unsigned mark_at = 0;  /* IR instructions before the ones under test */
   unsigned cut = 0;      /* back-end instructions made before them */

   QscTranslate(uint32_t gpu, uint64_t chip, zuna_shader_stage stage = ZUNA_SHADER_COMPUTE,
                qsc_compiler_create_info ci = QscDevice::driver_create_info())
      : dev(gpu, chip, ci)
   {
      glsl_type_singleton_init_or_ref();
      b = qsc_test_pyr(dev.compiler, stage);
      qsc_variant_lowering_off = true; /* the IR is built in the lowered form */
   }
   ~QscTranslate()
   {
      qsc_variant_lowering_off = false;
      if (ctx)
         qsc_context_free(ctx);
      if (shader)
         qsc_shader_destroy(shader);
      else
         ralloc_free(b.shader);
      glsl_type_singleton_decref();
   }
   QscTranslate(const QscTranslate &) = delete;
   QscTranslate &operator=(const QscTranslate &) = delete;

   /* A uniform value of the fixture: a constant-file read. */
   pyr_def *uniform(unsigned n = 1, unsigned bits = 32)
   {
      pyr_def *d = _pyr_build_load_const_qsc(&b, n, bits, pyr_imm_int(&b, 0), {.base = (int32_t)next_const});
      next_const += 4;
      return d;
   }
   /* A divergent value: component c of the local invocation id, at bits. */
   pyr_def *varying(unsigned c = 0, unsigned bits = 32)
   {
      pyr_def *id = pyr_channel(&b, _pyr_build_load_local_invocation_id(&b), c);
      return bits == 32 ? id : pyr_u2uN(&b, id, bits);
   }

   /* The instructions built from here on are the ones text() shows. */
   void mark()
   {
      mark_at = 0;
      pyr_foreach_instr(i, pyr_cursor_current_block(b.cursor))
         mark_at++;
   }

   /* The back-end shader and a variant of it with the harness's constant
    * layout. */
   void make_variant()
   {
      shader = qsc_shader_from_pyr(dev.compiler, b.shader, &info);
      v = (qsc_shader_variant *)rzalloc_size(shader, sizeof(*v));
      v->shader = shader;
      v->compiler = dev.compiler;
      v->stage = (uint32_t)shader->stage;
      v->key = key;
      v->name = "t";
      qsc_const_state *cs = rzalloc(v, qsc_const_state);
      cs->regions.region[QSC_CONST_DRIVER_PARAMS].start = QSC_XLT_DRIVER_PARAMS;
      cs->regions.region[QSC_CONST_PRIMITIVE_PARAM].start = QSC_XLT_PRIMITIVE_PARAM;
      cs->regions.region[QSC_CONST_PRIMITIVE_MAP].start = QSC_XLT_PRIMITIVE_MAP;
      v->const_layout = cs;
   }
   /* The whole compile of the variant, passes and results included. */
   int compile()
   {
      make_variant();
      return qsc_compile_shader_pyr(dev.compiler, shader, v);
   }

   /* Makes the context (the IR clone lowered for the key) and translates
    * the entry function's only block; whether it translated without error.
    * `edit` may change the context's IR clone before translation. */
   template <typename F>
   bool translate(F edit)
   {
      make_variant();
      ctx = qsc_context_init(dev.compiler, shader, v);
      edit(ctx->s);
      ctx->ir = v->backend_ir = qsc_create(dev.compiler, v);
      pyr_function_impl *impl = pyr_shader_get_entrypoint(ctx->s);
      pyr_block *first = pyr_start_block(impl);
      block = qsc_get_block(ctx, first);
      if (whole_body) {
         ctx->block = ctx->in_block = block;
         setup_io();
         emit_cf_list(ctx, &impl->body);
         if (!ctx->error)
            ::emit_block(ctx, impl->end_block);
         if (!ctx->error)
            qsc_validate(ctx->ir);
         return !ctx->error;
      }
      qsc_list_add_tail(&block->node, &ctx->ir->blocks);
      ctx->block = ctx->in_block = block;
      setup_io();
      emit_block(first, block, mark_at);
      qsc_validate(ctx->ir);
      return !ctx->error;
   }
   /* The value arrays and register arrays, as the driver makes them before
    * the body. */
   void setup_io()
   {
      ctx->build = qsc_builder_at(qsc_before_terminator(ctx->block));
      ctx->ninputs = 4 * (ctx->s->num_inputs + 1);
      ctx->noutputs = 4 * (ctx->s->num_outputs + 1);
      ctx->inputs = rzalloc_array(ctx, qsc_instr *, ctx->ninputs);
      ctx->outputs = rzalloc_array(ctx, qsc_instr *, ctx->noutputs);
      pyr_foreach_instr(instr, pyr_start_block(pyr_shader_get_entrypoint(ctx->s))) {
         if (instr->type == pyr_instr_type_intrinsic &&
             pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_decl_reg)
            qsc_declare_array(ctx, pyr_instr_as_intrinsic(instr));
      }
   }
   /* Translates one IR block into a back-end block (made when none is
    * given), as the control-flow translation does; marks the cut at the
    * instruction numbered `mark`. */
   qsc_block *emit_block(pyr_block *pb, qsc_block *qb = nullptr, unsigned mark = ~0u)
   {
      if (!qb) {
         qb = qsc_block_create(ctx->ir);
         qb->pyr_block = pb;
         qsc_list_add_tail(&qb->node, &ctx->ir->blocks);
      }
      ctx->block = qb;
      ctx->build = qsc_builder_at(qsc_before_terminator(qb));
      for (hash_table *&ht : ctx->addr0_ht) {
         if (ht)
            _zuna_hash_table_destroy(ht, nullptr);
         ht = nullptr;
      }
      unsigned idx = 0;
      pyr_foreach_instr(instr, pb) {
         if (idx++ == mark) {
            cut = 0;
            qsc_foreach_instr (i, &qb->instr_list)
               cut++;
         }
         ctx->cur_instr = instr;
         emit_instr(ctx, instr);
         ctx->cur_instr = nullptr;
         if (ctx->error)
            break;
      }
      qsc_end_block_caches(ctx);
      return qb;
   }

   bool translate()
   {
      return translate([](pyr_shader *) {});
   }
   /* Translates the whole entry body through the control-flow translation
    * (blocks in program order, successors and terminators set). */
   bool translate_body()
   {
      whole_body = true;
      return translate([](pyr_shader *) {});
   }
   bool whole_body = false;

   /* The printed instructions of the block after the mark, colours stripped. */
   std::string text() const { return qsc_test_block_lines(block, cut); }

   qsc_shader_create_info info = {};
};
