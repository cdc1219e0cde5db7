/* One row of the device table for each distinct set of what the translation
 * and the IR passes consult: the IR options (without their callbacks and the
 * workgroup limits, which bound sizes rather than choose operations), the
 * generation, the scalar ALU and the a702's own limits. The table sweeps run
 * once per row; what they share is here too: the whole compile of a shader
 * they built, and the account of what the back end refused. */
#pragma once

#include <string.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "qsc_backend_test_util.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"

struct OptionRow {
   uint32_t gpu;
   uint64_t chip;
   std::string name;
};

inline std::vector<OptionRow> option_rows()
{
   std::vector<OptionRow> rows;
   std::set<std::string> seen;
   for (const zp_dev_rec &r : zp_dev_recs) {
      if (r.info->chip < 6)
         continue; /* the driver runs generations 6 to 8 */
      QscDevice dev(r.id.gpu_id, r.id.chip_id);
      if (!dev.compiler)
         continue;
      pyr_compiler_options o = dev.compiler->pyr_options;
      o.lower_convert_alu_types = nullptr;
      o.get_offset_shift = nullptr;
      o.offset_shift_data = nullptr;
      o.max_workgroup_invocations = 0;
      memset(o.max_workgroup_count, 0, sizeof(o.max_workgroup_count));
      std::string key((const char *)&o, sizeof(o));
      key += (char)dev.compiler->generation;
      key += (char)dev.info.has_scalar_alu;
      key += (char)dev.info.is_a702;
      if (seen.insert(key).second)
         rows.push_back({r.id.gpu_id, r.id.chip_id, r.name});
   }
   return rows;
}

inline void PrintTo(const OptionRow &r, std::ostream *os)
{
   *os << r.name;
}

inline std::string option_row_name(const testing::TestParamInfo<OptionRow> &p)
{
   std::string n;
   for (char c : p.param.name)
      n += isalnum((unsigned char)c) ? c : '_';
   return n + "_" + std::to_string(p.index);
}

/* A shader a sweep builds: values read from the input buffer at `base`,
 * results stored 512 bytes after it. */
struct Fixture {
   pyr_builder b;
   pyr_def *base = nullptr;
   unsigned next = 0;

   /* A 32-bit word of the input buffer (divergent unless the fixture reads
    * one address in every invocation). */
   pyr_def *word()
   {
      pyr_def *at = pyr_iadd_imm(&b, base, 4 * next++);
      return _pyr_build_load_global(&b, 1, 32, at, {.align_mul = 4});
   }
   pyr_def *scalar(unsigned bits)
   {
      if (bits == 1)
         return pyr_ilt(&b, word(), word());
      if (bits == 64) {
         pyr_def *lo = word();
         return pyr_pack_64_2x32_split(&b, lo, word());
      }
      pyr_def *w = word();
      return bits == 32 ? w : pyr_u2uN(&b, w, bits);
   }
   pyr_def *value(unsigned components, unsigned bits)
   {
      pyr_def *c[16];
      for (unsigned i = 0; i < components; i++)
         c[i] = scalar(bits);
      return components == 1 ? c[0] : pyr_vec(&b, c, components);
   }
   void store(pyr_def *r)
   {
      pyr_def *out = pyr_iadd_imm(&b, base, 512);
      for (unsigned c = 0; c < r->num_components; c++) {
         pyr_def *x = pyr_channel(&b, r, c);
         if (x->bit_size == 1)
            x = pyr_b2i32(&b, x);
         else if (x->bit_size < 32)
            x = pyr_u2u32(&b, x);
         _pyr_build_store_global(&b, x, pyr_iadd_imm(&b, out, 8 * c),
                                 {.write_mask = 1, .align_mul = uint32_t(x->bit_size / 8)});
      }
   }
};

/* Compiles `s`, built for `dev` while a LogCapture lives, through the whole
 * compile (finalization, the once-per-shader and per-variant preparation,
 * translation and the back-end passes); the first error line when the back
 * end does not take it (or, with `needs_code`, makes no code of it). */
inline std::string back_end_refusal(QscDevice &dev, pyr_shader *s, bool needs_code)
{
   const uint32_t robust = 0;
   qsc_finalize_pyr(dev.compiler, &robust, s);
   pyr_shader_gather_info(s, pyr_shader_get_entrypoint(s));
   qsc_shader_create_info ci = {};
   qsc_shader *shader = qsc_shader_from_pyr(dev.compiler, s, &ci);
   if (!shader)
      return "no back-end shader";
   qsc_shader_key key = {};
   qsc_shader_variant *v = qsc_shader_create_variant(shader, &key, false);
   std::string error;
   if (!v) {
      const std::string &e = qsc_test_log_errors();
      size_t at = e.find("\": ");
      at = at == std::string::npos ? 0 : at + 3;
      error = e.substr(at, e.find('\n', at) - at);
      if (error.empty())
         error = "failed without a message";
   }
   else if (needs_code && !v->stats.code_bytes)
      error = "compiled to no code";
   ralloc_free(v);
   qsc_shader_destroy(shader);
   return error;
}

/* What a sweep of one row compiled and kept away from the back end. */
struct Sweep {
   unsigned fixtures = 0, kept_away = 0;
   std::map<std::string, unsigned> reasons;
   std::map<std::string, std::vector<std::string>> refused;

   void keep_away(const char *reason)
   {
      kept_away++;
      reasons[reason]++;
   }
   /* `error`: what back_end_refusal gave for `name` at `bits`. */
   void compiled(const std::string &error, const char *name, unsigned bits, bool uniform)
   {
      fixtures++;
      if (!error.empty())
         refused[error.substr(0, 100)].push_back(std::string(name) + "@" + std::to_string(bits) +
                                                 (uniform ? "(uniform)" : ""));
   }
   /* A failure for each refusal with what it refused, then the counts;
    * fewer than `at_least` fixtures fail too. */
   void report(const OptionRow &row, unsigned at_least) const
   {
      for (const auto &[why, list] : refused) {
         std::string s;
         for (const std::string &o : list)
            s += " " + o;
         ADD_FAILURE() << row.name << ": " << why << ":" << s;
      }
      for (auto &[r, n] : reasons)
         printf("  %u: %s\n", n, r.c_str());
      EXPECT_GT(fixtures, at_least);
      printf("%s: %u fixtures compiled, %u kept away from the back end\n", row.name.c_str(), fixtures, kept_away);
   }
};
