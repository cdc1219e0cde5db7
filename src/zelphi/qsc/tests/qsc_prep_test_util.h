/* IR shaders taken through the driver's steps and the back end's
 * preparation as a compile does it, for tests that look at the prepared IR. */
#pragma once

#include <functional>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "qsc_backend_test_util.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_shader.h"

/* What the driver does to a translated shader before the back end takes it,
 * in the driver's order: the common clean-up, IO through temporaries, driver
 * locations, IO intrinsics, then the finalization (which lowers a geometry
 * shader's IO once more around its emit rewrite). The driver's own
 * descriptor and buffer lowering runs before the finalization; a test may
 * put a stand-in of its own there. */
inline void qsc_test_driver_steps(qsc_compiler *compiler, pyr_shader *s, void (*descriptors)(pyr_shader *) = nullptr)
{
   pyr_lower_variable_initializers(s, pyr_var_function_temp);
   pyr_lower_returns(s);
   pyr_inline_functions(s);
   pyr_remove_non_cmat_call_entrypoints(s);
   pyr_lower_variable_initializers(s, ~0u);
   pyr_split_var_copies(s);
   pyr_lower_var_copies(s);
   pyr_lower_system_values(s);
   qsc_pyr_lower_io_vars_to_temporaries(s);
   pyr_assign_io_var_locations(s, pyr_var_shader_in);
   pyr_assign_io_var_locations(s, pyr_var_shader_out);
   pyr_shader_gather_info(s, pyr_shader_get_entrypoint(s));
   qsc_pyr_lower_io(s);
   if (descriptors)
      descriptors(s);
   const uint32_t robust = 0;
   qsc_finalize_pyr(compiler, &robust, s);
   pyr_shader_gather_info(s, pyr_shader_get_entrypoint(s));
}

/* The once-per-shader step on an IR shader the caller keeps. */
inline void qsc_test_post_finalize(qsc_compiler *compiler, pyr_shader *s)
{
   qsc_shader sh = {};
   sh.compiler = compiler;
   sh.stage = (zuna_shader_stage)s->info.stage;
   sh.pyr = s;
   qsc_pyr_post_finalize(&sh);
}

/* Asks a back-end shader for the variant of a key with the translation
 * replaced: `look` sees the variant as the compile made it and a clone of
 * the shader's IR after the per-variant lowering (`context`: after the
 * translation context's own clean-up too, as the translation meets it).
 * Returns whether the lowering succeeded. */
inline bool qsc_test_lowered(qsc_shader *shader, const qsc_shader_key &key, bool context,
                             const std::function<void(qsc_shader_variant *, pyr_shader *)> &look)
{
   static const std::function<void(qsc_shader_variant *, pyr_shader *)> *seen;
   static bool with_context, lowered;
   seen = &look;
   with_context = context;
   lowered = false;
   qsc_translation_stand_in = [](qsc_shader *sh, qsc_shader_variant *v) {
      if (v->is_binning)
         return -1;
      if (with_context) {
         qsc_context *ctx = qsc_context_init(v->compiler, sh, v);
         if (ctx) {
            lowered = true;
            (*seen)(v, ctx->s);
         }
         qsc_context_free(ctx);
      } else {
         void *mem = ralloc_context(nullptr);
         pyr_shader *s = pyr_shader_clone(mem, sh->pyr);
         if ((lowered = qsc_pyr_lower_variant(v, s)))
            (*seen)(v, s);
         ralloc_free(mem);
      }
      return -1; /* nothing to assemble: the variant is dropped */
   };
   ralloc_free(qsc_shader_create_variant(shader, &key, false));
   qsc_translation_stand_in = nullptr;
   return lowered;
}

/* A shader prepared as the driver does, made a back-end shader and put
 * through the once-per-shader step. */
struct QscPrepared {
   QscDevice dev;
   qsc_shader *shader = nullptr;
   QscPrepared(uint32_t gpu, uint64_t chip, const std::vector<uint32_t> &words, zuna_shader_stage stage,
               const char *entry = "main", uint32_t debug = 0)
       : dev(gpu, chip)
   {
      dev.compiler->debug |= debug;
      Translated t;
      translate(t, words, stage, entry);
      if (!t.shader)
         return;
      t.shader->options = &dev.compiler->pyr_options;
      pyr_split_per_member_structs(t.shader); /* gl_Position out of its block */
      qsc_test_driver_steps(dev.compiler, t.shader);
      qsc_shader_create_info info = {};
      shader = qsc_shader_from_pyr(dev.compiler, t.shader, &info);
      t.shader = nullptr;
      qsc_pyr_post_finalize(shader);
      shader->prepared = true;
   }
   QscPrepared(uint32_t gpu, uint64_t chip, const std::string &glsl, const char *stage_name, zuna_shader_stage stage,
               uint32_t debug = 0)
       : QscPrepared(gpu, chip, compile_glsl(glsl, stage_name), stage, "main", debug)
   {
   }
   ~QscPrepared()
   {
      if (shader)
         qsc_shader_destroy(shader);
   }
   QscPrepared(const QscPrepared &) = delete;
   QscPrepared &operator=(const QscPrepared &) = delete;

   /* The variant lowering of a key on a clone, with a bare variant (no
    * constant layout, so the constant-file passes stay out). */
   pyr_shader *lower(void *mem, uint32_t key_flags)
   {
      qsc_shader_variant *v = rzalloc(mem, qsc_shader_variant);
      v->shader = shader;
      v->compiler = dev.compiler;
      v->stage = shader->stage;
      v->key.flags = key_flags;
      v->variant_create_info = shader->create_info;
      pyr_shader *s = pyr_shader_clone(mem, shader->pyr);
      EXPECT_TRUE(qsc_pyr_lower_variant(v, s));
      return s;
   }
};
