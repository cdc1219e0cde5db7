/* Every corpus shader the front end translates, compiled into variants for
 * the keys of its stage on generation 6, 7 and 8 rows and the a702 row, with
 * the assembler round trip checked, after the driver's steps (without its
 * descriptor lowering, so resource indices stay). This counts what compiles
 * and names the most common causes of failure rather than requiring every
 * shader to compile; whatever compiles must assemble and round-trip.
 * QSC_CORPUS_ONLY=<part of a path> limits it to matching modules. */
#include <gtest/gtest.h>

#include <map>

#include "compiler/pyr/tests/support/pyr_validate.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "qsc_backend_test_util.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

struct QscCorpus : GlslTypes {};

std::vector<qsc_shader_key> keys_of(zuna_shader_stage stage)
{
   std::vector<qsc_shader_key> keys(1);
   qsc_shader_key k = {};
   if (stage == ZUNA_SHADER_VERTEX) {
      k.flags = QSC_KEY_GEOMETRY_STAGE;
      keys.push_back(k);
      k.flags = 1u << QSC_KEY_TESS_MODE_SHIFT;
      keys.push_back(k);
   } else if (stage == ZUNA_SHADER_TESS_CTRL || stage == ZUNA_SHADER_TESS_EVAL) {
      /* the control and evaluation stages only run in tessellating pipelines */
      keys[0].flags = 2u << QSC_KEY_TESS_MODE_SHIFT;
      if (stage == ZUNA_SHADER_TESS_EVAL) {
         k.flags = (2u << QSC_KEY_TESS_MODE_SHIFT) | QSC_KEY_GEOMETRY_STAGE;
         keys.push_back(k);
      }
   } else if (stage == ZUNA_SHADER_GEOMETRY) {
      keys[0].flags = QSC_KEY_GEOMETRY_STAGE;
   }
   return keys;
}

/* The translation error of a failed compile (the message that follows the
 * annotated IR instruction, else the last line before the failure), without
 * the numbers that differ between shaders. */
std::string cause(const std::string &errors)
{
   std::string line;
   size_t at = errors.find("Unhandled");
   if (at == std::string::npos)
      at = errors.find("failed assert");
   if (at != std::string::npos) {
      line = errors.substr(at, errors.find('\n', at) - at);
   } else {
      size_t end = errors.find("compile failed!");
      std::string head = errors.substr(0, end == std::string::npos ? errors.size() : end);
      while (!head.empty() && head.back() == '\n')
         head.pop_back();
      line = head.substr(head.rfind('\n') == std::string::npos ? 0 : head.rfind('\n') + 1);
   }
   std::string out;
   for (char ch : line)
      if (!isdigit((unsigned char)ch))
         out += ch;
   return out.substr(0, 90);
}

/* What the driver does to a translated shader before the back end takes it:
 * the common clean-up, then the back end's two steps. The driver's own
 * descriptor and buffer lowering is not part of this. */
void driver_steps(qsc_compiler *compiler, pyr_shader *s)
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
   const uint32_t robust = 0;
   qsc_finalize_pyr(compiler, &robust, s);
   pyr_assign_io_var_locations(s, pyr_var_shader_in);
   pyr_assign_io_var_locations(s, pyr_var_shader_out);
   pyr_shader_gather_info(s, pyr_shader_get_entrypoint(s));
   qsc_pyr_lower_io(s);
   pyr_shader_gather_info(s, pyr_shader_get_entrypoint(s));
}

TEST_F(QscCorpus, VariantsCompileAndRoundTrip)
{
   REQUIRE_CORPUS();
   struct Row {
      const char *name;
      uint32_t gpu;
      uint64_t chip;
   } rows[] = {{"gen6", QSC_GEN6}, {"gen7", QSC_GEN7}, {"gen8", QSC_GEN8}, {"a702", QSC_A702}};
   for (const Row &r : rows) {
      SCOPED_TRACE(r.name);
      QscDevice dev(r.gpu, r.chip);
      dev.compiler->debug |= QSC_DBG_ASMROUNDTRIP;
      unsigned tried = 0, compiled = 0;
      std::map<std::string, unsigned> causes;
      for (const CorpusModule &m : corpus()) {
         if (const char *only = getenv("QSC_CORPUS_ONLY"); only && m.path.find(only) == std::string::npos)
            continue;
         const zuna_shader_stage stage = stage_of(m.stage);
         for (const qsc_shader_key &key : keys_of(stage)) {
            Translated t;
            translate(t, m.words, stage, m.entry.c_str());
            if (!t.shader)
               break;
            SCOPED_TRACE(m.path);
            t.shader->options = &dev.compiler->pyr_options;
            driver_steps(dev.compiler, t.shader);
            EXPECT_PYR_VALID(t.shader);
            qsc_shader_create_info info = {};
            qsc_shader *shader = qsc_shader_from_pyr(dev.compiler, t.shader, &info);
            t.shader = nullptr; /* the back-end shader owns it now */
            tried++;
            if (getenv("QSC_CORPUS_DUMP"))
               fprintf(stderr, "==== %s %s key 0x%x\n", r.name, m.path.c_str(), key.flags);
            LogCapture log;
            qsc_shader_variant *v = qsc_shader_create_variant(shader, &key, false);
            const std::string errors = qsc_test_log_errors();
            if (v && v->code) {
               compiled++;
               if (getenv("QSC_CORPUS_DUMP"))
                  fprintf(stderr, "++++ %s %s\n", r.name, m.path.c_str());
               EXPECT_EQ(errors.find("Unhandled"), std::string::npos) << errors;
               EXPECT_EQ(errors.find("no match"), std::string::npos) << errors;
            } else {
               causes[cause(errors)]++;
               if (getenv("QSC_CORPUS_DUMP"))
                  fprintf(stderr, "---- %s\n%s", m.path.c_str(), errors.c_str());
            }
            ralloc_free(v);
            qsc_shader_destroy(shader);
         }
      }
      std::vector<std::pair<unsigned, std::string>> sorted;
      for (auto &[c, n] : causes)
         sorted.push_back({n, c});
      std::sort(sorted.rbegin(), sorted.rend());
      std::string report;
      for (size_t i = 0; i < sorted.size() && i < 8; i++)
         report += "  " + std::to_string(sorted[i].first) + "x " + sorted[i].second + "\n";
      printf("[%s] %u of %u variants compiled; main causes:\n%s", r.name, compiled, tried, report.c_str());
      EXPECT_GT(tried, 0u);
   }
}

} // namespace
