/* Every corpus shader the front end translates, compiled into variants for
 * the keys of its stage on generation 6, 7 and 8 rows and the a702 row, with
 * the assembler round trip checked, after the driver's steps (without its
 * descriptor lowering, so resource indices stay). This counts what compiles
 * and names the most common causes of failure rather than requiring every
 * shader to compile; whatever compiles must assemble and round-trip.
 * QSC_CORPUS_ONLY=<part of a path> limits it to matching modules. Small
 * shaders check the key-driven and medium-precision IO lowerings. */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <set>

#include "compiler/pyr/tests/pyr_opt_test_util.h"
#include "compiler/pyr/tests/support/pyr_validate.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "qsc_prep_test_util.h"
#include "qsc_translate_checker.h"

namespace qsc_corpus_test {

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

/* A minimal stand-in for the driver's descriptor lowering, so that the
 * back end meets buffers, textures and images as it does in the driver:
 * buffer, push-constant, global and shared-memory derefs become explicit
 * accesses, compute system values are derived, and every resource becomes a bindless resource of its set whose index is
 * its binding plus its array element (the driver's real descriptor layout is
 * of no concern to the compile). */
pyr_def *bindless_of(pyr_builder *b, pyr_src src)
{
   /* the explicit accesses take the first two words of the descriptor */
   while (pyr_def_instr(src.def)->type == pyr_instr_type_alu) {
      const pyr_alu_instr *alu = pyr_instr_as_alu(pyr_def_instr(src.def));
      if ((alu->op != pyr_op_mov && alu->op != pyr_op_vec2 && alu->op != pyr_op_vec3) || alu->src[0].swizzle[0] != 0)
         break;
      src = alu->src[0].src;
   }
   const pyr_binding r = pyr_chase_binding(src);
   if (!r.success)
      return nullptr;
   pyr_def *index = pyr_imm_int(b, (int)r.binding);
   if (r.num_indices)
      index = pyr_iadd(b, index, pyr_u2u32(b, r.indices[0].def));
   return _pyr_build_bindless_resource_qsc(b, index, {.desc_set = r.desc_set});
}

/* data: set when some access's resource could not be traced. */
bool bind_resources(pyr_builder *b, pyr_instr *instr, void *data)
{
   bool &untraced = *(bool *)data;
   b->cursor = pyr_before_instr(instr);
   if (instr->type == pyr_instr_type_tex) {
      pyr_tex_instr *tex = pyr_instr_as_tex(instr);
      bool progress = false;
      for (unsigned i = 0; i < tex->num_srcs; i++) {
         const pyr_tex_src_type t = tex->src[i].src_type;
         if (t != pyr_tex_src_texture_deref && t != pyr_tex_src_sampler_deref)
            continue;
         pyr_def *h = bindless_of(b, tex->src[i].src);
         if (!h)
            continue;
         pyr_src_rewrite(&tex->src[i].src, h);
         tex->src[i].src_type = t == pyr_tex_src_texture_deref ? pyr_tex_src_texture_handle : pyr_tex_src_sampler_handle;
         progress = true;
      }
      return progress;
   }
   if (instr->type != pyr_instr_type_intrinsic)
      return false;
   pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
   const char *name = pyr_intrinsic_infos[intr->intrinsic].name;
   if (!strncmp(name, "image_deref_", 12)) {
      pyr_def *h = bindless_of(b, intr->src[0]);
      if (!h)
         return false;
      pyr_rewrite_image_intrinsic(intr, h, 1);
      return true;
   }
   int src = -1;
   switch (intr->intrinsic) {
   case pyr_intrinsic_load_ubo:
   case pyr_intrinsic_load_ssbo:
   case pyr_intrinsic_ssbo_atomic:
   case pyr_intrinsic_ssbo_atomic_swap:
   case pyr_intrinsic_get_ssbo_size: src = 0; break;
   case pyr_intrinsic_store_ssbo: src = 1; break;
   default: return false;
   }
   pyr_def *h = bindless_of(b, intr->src[src]);
   if (!h) {
      untraced = true;
      return false;
   }
   pyr_src_rewrite(&intr->src[src], h);
   return true;
}

/* Once the accesses name their resources, descriptors only feed offsets
 * (zero); push constants are read as a buffer of a set of their own. */
bool drop_descriptors(pyr_builder *b, pyr_intrinsic_instr *intr, void *)
{
   b->cursor = pyr_before_instr(&intr->instr);
   switch (intr->intrinsic) {
   case pyr_intrinsic_vulkan_resource_index:
   case pyr_intrinsic_vulkan_resource_reindex:
   case pyr_intrinsic_load_vulkan_descriptor:
      pyr_def_rewrite_uses(&intr->def, pyr_imm_zero(b, intr->def.num_components, intr->def.bit_size));
      return true;
   case pyr_intrinsic_load_push_constant: {
      const uint32_t base = (uint32_t)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
      pyr_def *res = _pyr_build_bindless_resource_qsc(b, pyr_imm_int(b, 0), {.desc_set = 7});
      pyr_def *v = _pyr_build_load_ubo(b, intr->def.num_components, intr->def.bit_size, res,
                                       pyr_iadd_imm(b, intr->src[0].def, base),
                                       {.align_mul = 4, .range = (uint32_t)pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE) + base});
      pyr_def_rewrite_uses(&intr->def, v);
      return true;
   }
   default:
      return false;
   }
}

void shared_size_align(const glsl_type *t, unsigned *size, unsigned *align)
{
   if (glsl_type_is_boolean(t)) {
      *size = 4 * glsl_get_vector_elements(t);
      *align = 4;
      return;
   }
   glsl_get_natural_size_align_bytes(t, size, align);
}

void descriptor_stand_in(pyr_shader *s)
{
   pyr_lower_explicit_io(s, pyr_var_mem_push_const, pyr_address_format_offset32);
   pyr_lower_explicit_io(s, pyr_var_mem_ubo | pyr_var_mem_ssbo, pyr_address_format_index2_offset);
   pyr_lower_explicit_io(s, pyr_var_mem_global, pyr_address_format_global64);
   if (zuna_shader_stage_is_compute_like((zuna_shader_stage)s->info.stage)) {
      pyr_lower_vars_to_explicit_types(s, pyr_var_mem_shared, shared_size_align);
      pyr_lower_explicit_io(s, pyr_var_mem_shared, pyr_address_format_offset32);
      pyr_lower_compute_system_values_options cs = {};
      cs.base_workgroup_id_present = 1;
      pyr_lower_compute_system_values(s, &cs);
   }
   bool untraced = false;
   pyr_shader_instructions_pass(s, bind_resources, pyr_metadata_block_index | pyr_metadata_dominance, &untraced);
   /* an access whose resource is unknown keeps its descriptor: the variant
    * then stops on it rather than reading some other buffer */
   if (!untraced)
      pyr_shader_intrinsics_pass(s, drop_descriptors, pyr_metadata_block_index | pyr_metadata_dominance, nullptr);
   pyr_opt_dce(s);
   pyr_remove_dead_variables(s, pyr_var_uniform | pyr_var_mem_ubo | pyr_var_mem_ssbo, nullptr);
   pyr_shader_gather_info(s, pyr_shader_get_entrypoint(s));
}

/* The most frequent entries of a count table, one per line. */
std::string top(const std::map<std::string, unsigned> &counts, size_t n = 8)
{
   std::vector<std::pair<unsigned, std::string>> sorted;
   for (auto &[c, k] : counts)
      sorted.push_back({k, c});
   std::sort(sorted.rbegin(), sorted.rend());
   std::string report;
   for (size_t i = 0; i < sorted.size() && i < n; i++)
      report += "  " + std::to_string(sorted[i].first) + "x " + sorted[i].second + "\n";
   return report;
}

/* What the operation checker found over the variants of one row. */
struct CheckTally {
   unsigned prepared = 0, clean = 0, descriptor = 0, refused = 0;
   std::map<std::string, unsigned> ops; /* variants holding each refused operation */
};

/* Prepares the variant of a key as the translation meets it and judges
 * every instruction. A variant that compiled holds only what the
 * translation takes. */
void check_prepared(qsc_shader *shader, const qsc_shader_key &key, const qsc_compiler *compiler, bool compiled,
                    CheckTally &tally)
{
   std::set<std::string> descriptor, refused;
   const bool lowered = qsc_test_lowered(shader, key, true, [&](qsc_shader_variant *, pyr_shader *s) {
      pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
      {
         std::string what;
         switch (qsc_checker_verdict(instr, compiler, &what)) {
         case qsc_check_verdict::accepted: break;
         case qsc_check_verdict::descriptor: descriptor.insert(what); break;
         case qsc_check_verdict::refused: refused.insert(what); break;
         }
      }
   });
   if (!lowered) {
      EXPECT_FALSE(compiled) << "compiled, but its preparation fails";
      return;
   }
   tally.prepared++;
   if (!refused.empty())
      tally.refused++;
   else if (!descriptor.empty())
      tally.descriptor++;
   else
      tally.clean++;
   for (const std::string &op : refused)
      tally.ops[op]++;
   if (compiled) {
      for (const std::string &op : descriptor)
         ADD_FAILURE() << "compiled with " << op << ", which the driver's descriptor lowering removes";
      for (const std::string &op : refused)
         ADD_FAILURE() << "compiled with " << op << ", which the checker refuses";
   }
}

struct CorpusRow {
   const char *name;
   uint32_t gpu;
   uint64_t chip;
};

void PrintTo(const CorpusRow &r, std::ostream *os) { *os << r.name; }

/* One test per row, so that the rows run side by side. */
struct QscCorpusRows : QscCorpus, ::testing::WithParamInterface<CorpusRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, QscCorpusRows,
                         ::testing::Values(CorpusRow{"gen6", QSC_GEN6}, CorpusRow{"gen7", QSC_GEN7},
                                           CorpusRow{"gen8", QSC_GEN8}, CorpusRow{"a702", QSC_A702}),
                         [](const ::testing::TestParamInfo<CorpusRow> &i) { return std::string(i.param.name); });

TEST_P(QscCorpusRows, VariantsCompileAndRoundTrip)
{
   REQUIRE_CORPUS();
   {
      const CorpusRow &r = GetParam();
      SCOPED_TRACE(r.name);
      QscDevice dev(r.gpu, r.chip);
      dev.compiler->debug |= QSC_DBG_ASMROUNDTRIP;
      unsigned tried = 0, compiled = 0;
      std::map<std::string, unsigned> causes;
      CheckTally tally;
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
            qsc_test_driver_steps(dev.compiler, t.shader, descriptor_stand_in);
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
            const bool compiled_now = v && v->code;
            if (compiled_now) {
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
            {
               LogCapture quiet;
               check_prepared(shader, key, dev.compiler, compiled_now, tally);
            }
            qsc_shader_destroy(shader);
         }
      }
      printf("[%s] %u of %u variants compiled; main causes:\n%s", r.name, compiled, tried, top(causes).c_str());
      printf("[%s] checker: %u of %u variants prepared, %u with only operations the translation takes, %u also "
             "with descriptor operations, %u with refused operations:\n%s",
             r.name, tally.prepared, tried, tally.clean, tally.descriptor, tally.refused, top(tally.ops).c_str());
      EXPECT_GT(tried, 0u);
   }
}

/* IO intrinsics of a location, and the bit size of their value. */
std::vector<unsigned> io_at(pyr_shader *s, pyr_intrinsic_op op, unsigned location)
{
   std::vector<unsigned> sizes;
   pyr_foreach_function_impl(impl, s) pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
   {
      if (instr->type != pyr_instr_type_intrinsic)
         continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (intr->intrinsic != op ||
          pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS)).location != location)
         continue;
      sizes.push_back(pyr_intrinsic_infos[op].has_dest ? intr->def.bit_size : pyr_get_io_data_src(intr)->def->bit_size);
   }
   return sizes;
}

const char kClipVs[] = R"(#version 450
layout(location = 0) in vec4 p;
void main() { gl_Position = p; }
)";

/* User clip planes become clip-distance stores only in the last stage before
 * rasterization: none in a vertex shader followed by tessellation or geometry. */
TEST_F(QscCorpus, ClipPlanesLowerInTheLastGeometryStage)
{
   struct Case {
      uint32_t flags;
      unsigned stores;
   } cases[] = {
      {0x3, 2},                                        /* planes 0-1: two distances of one slot */
      {0x21, 6},                                       /* plane 5: distances 0-5 across two slots */
      {0, 0},                                          /* no planes */
      {0x3 | (1u << QSC_KEY_TESS_MODE_SHIFT), 0},      /* evaluation stage's job */
      {0x3 | QSC_KEY_GEOMETRY_STAGE, 0},               /* geometry stage's job */
   };
   QscPrepared p(QSC_GEN7, kClipVs, "vert", ZUNA_SHADER_VERTEX);
   ASSERT_NE(p.shader, nullptr);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.flags);
      void *mem = ralloc_context(nullptr);
      pyr_shader *s = p.lower(mem, c.flags);
      EXPECT_PYR_VALID(s);
      /* the second four distances end up in their own slot */
      const size_t stores = io_at(s, pyr_intrinsic_store_output, VARYING_SLOT_CLIP_DIST0).size() +
                            io_at(s, pyr_intrinsic_store_output, VARYING_SLOT_CLIP_DIST1).size();
      EXPECT_EQ(stores, c.stores);
      EXPECT_EQ(count_instrs(s, pyr_instr_type_intrinsic, pyr_intrinsic_load_user_clip_plane) > 0, c.stores > 0);
      char *text = pyr_shader_as_str(s, mem);
      EXPECT_EQ(strstr(text, "VARYING_SLOT_CLIP_DIST0") != nullptr, c.stores > 0) << text;
      ralloc_free(mem);
   }
}

/* Without clipping in hardware the fragment shader kills itself on a
 * negative clip distance; with it nothing is added. */
TEST_F(QscCorpus, ClipPlanesKillFragmentsWithoutHardwareClipping)
{
   QscPrepared p(QSC_GEN7, R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0); }
)", "frag", ZUNA_SHADER_FRAGMENT);
   ASSERT_NE(p.shader, nullptr);
   for (const bool hw : {false, true}) {
      SCOPED_TRACE(hw);
      p.dev.compiler->hw_clip_cull = hw;
      void *mem = ralloc_context(nullptr);
      pyr_shader *s = p.lower(mem, 0x5);
      EXPECT_PYR_VALID(s);
      const unsigned kills = count_instrs(s, pyr_instr_type_intrinsic, pyr_intrinsic_terminate_if) +
                             count_instrs(s, pyr_instr_type_intrinsic, pyr_intrinsic_demote_if);
      EXPECT_EQ(kills > 0, !hw);
      EXPECT_EQ(io_at(s, pyr_intrinsic_load_interpolated_input, VARYING_SLOT_CLIP_DIST0).empty(), hw);
      ralloc_free(mem);
   }
}

/* Medium-precision fragment inputs and outputs are 16-bit after the
 * once-per-shader step, unless fp16 is turned off or the GPU is older. */
TEST_F(QscCorpus, MediumPrecisionFragmentIoNarrows)
{
   const char *glsl = R"(#version 450
layout(location = 0) in mediump vec4 c;
layout(location = 0) out mediump vec4 o;
void main() { o = c * 2.0; }
)";
   struct Case {
      uint32_t gpu;
      uint64_t chip;
      uint32_t debug;
      unsigned bits;
   } cases[] = {{QSC_GEN7, 0, 16}, {QSC_GEN6, 0, 16}, {QSC_GEN7, QSC_DBG_NOFP16, 32}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.gpu);
      QscPrepared p(c.gpu, c.chip, glsl, "frag", ZUNA_SHADER_FRAGMENT, c.debug);
      ASSERT_NE(p.shader, nullptr);
      EXPECT_PYR_VALID(p.shader->pyr);
      EXPECT_EQ(io_at(p.shader->pyr, pyr_intrinsic_store_output, FRAG_RESULT_DATA0), std::vector<unsigned>{c.bits});
      const std::vector<unsigned> in = io_at(p.shader->pyr, pyr_intrinsic_load_interpolated_input, VARYING_SLOT_VAR0);
      ASSERT_FALSE(in.empty());
      for (unsigned bits : in)
         EXPECT_EQ(bits, c.bits);
   }
}

/* Uniform loads at constant offsets read their rows as constants, an equal
 * constant before them in the block where there is one: corpus shaders with
 * the driver's bindless uniform loads lower as when the IR's pass lowers
 * them all and the late loop folds and merges their rows. */
TEST_F(QscCorpus, ConstantUniformRowsLowerAsTheLateLoopFoldsThem)
{
   REQUIRE_CORPUS();
   const struct {
      uint32_t gpu;
      uint64_t chip;
   } devices[] = {{QSC_GEN7}, {QSC_GEN8}};
   for (const auto &d : devices) {
      QscDevice dev(d.gpu, d.chip);
      unsigned compared = 0, rows = 0;
      qsc_ubo_rows_made = 0;
      for (const CorpusModule &m : corpus()) {
         SCOPED_TRACE(m.path);
         std::string text[2];
         LogCapture quiet;
         for (int off = 0; off < 2; off++) {
            Translated t;
            translate(t, m.words, stage_of(m.stage), m.entry.c_str());
            if (!t.shader)
               break;
            t.shader->options = &dev.compiler->pyr_options;
            qsc_test_driver_steps(dev.compiler, t.shader, descriptor_stand_in);
            qsc_shader_create_info info = {};
            qsc_shader *shader = qsc_shader_from_pyr(dev.compiler, t.shader, &info);
            t.shader = nullptr;
            qsc_pyr_post_finalize(shader);
            shader->prepared = true;
            qsc_ubo_rows_off = off;
            qsc_test_lowered(shader, {}, false, [&](qsc_shader_variant *, pyr_shader *s) {
               pyr_foreach_function_impl(impl, s) pyr_index_ssa_defs(impl);
               char *str = pyr_shader_as_str(s, nullptr);
               text[off] = str;
               ralloc_free(str);
            });
            qsc_ubo_rows_off = false;
            qsc_shader_destroy(shader);
         }
         EXPECT_EQ(text[0], text[1]);
         compared += !text[0].empty();
         rows += text[0].find("@load_ubo_vec4") != std::string::npos;
      }
      EXPECT_GT(compared, 400u) << d.gpu;
      // shaders with row loads, and rows made as constants
      EXPECT_GT(rows, 100u) << d.gpu;
      EXPECT_GT(qsc_ubo_rows_made.load(), 300u) << d.gpu;
   }
}

/* The printed IR of a corpus shader after the per-variant lowering on a
 * generation 7 row, without the line that hashes the SPIR-V. */
std::string lowered_text(const std::string &path, uint32_t key_flags)
{
   for (const CorpusModule &m : corpus()) {
      if (m.path.size() < path.size() || m.path.compare(m.path.size() - path.size(), path.size(), path))
         continue;
      QscPrepared p(QSC_GEN7, m.words, stage_of(m.stage), m.entry.c_str());
      if (!p.shader)
         return "not translated";
      qsc_shader_key key = {};
      key.flags = key_flags;
      std::string text;
      EXPECT_TRUE(qsc_test_lowered(p.shader, key, false, [&](qsc_shader_variant *, pyr_shader *s) {
         EXPECT_PYR_VALID(s);
         // Value names in the listing are numbered in program order.
         pyr_foreach_function_impl(impl, s) pyr_index_ssa_defs(impl);
         char *t = pyr_shader_as_str(s, nullptr);
         text = t;
         ralloc_free(t);
      }));
      return std::regex_replace(text, std::regex("source_blake3: [0-9a-f]+\n"), "");
   }
   return "not in the corpus";
}

std::string read_file(const std::string &path)
{
   std::ifstream f(path);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

/* A tessellation pair and a geometry shader after lowering, against listings
 * checked by hand: memory offsets of the primitive map and the parameter and
 * factor buffers, the guarded control-stage body, and one vertex per
 * invocation with its flags word in the geometry stage. */
TEST_F(QscCorpus, TessellationAndGeometryGoldenIr)
{
   REQUIRE_CORPUS();
   const struct {
      const char *path;
      uint32_t key_flags;
      const char *golden;
   } cases[] = {
      {"tessellation/passthrough.tesc", 2u << QSC_KEY_TESS_MODE_SHIFT, "passthrough.tesc.pyr"},
      {"tessellation/passthrough.tese", 2u << QSC_KEY_TESS_MODE_SHIFT, "passthrough.tese.pyr"},
      {"geometryshader/normaldebug.geom", QSC_KEY_GEOMETRY_STAGE, "normaldebug.geom.pyr"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      const std::string want = read_file(std::string(OMBREL_SOURCE_DIR) + "/src/zelphi/qsc/tests/golden/" + c.golden);
      ASSERT_FALSE(want.empty()) << c.golden;
      const std::vector<std::string> got = split(lowered_text(c.path, c.key_flags), '\n'), lines = split(want, '\n');
      for (size_t i = 0; i < std::max(got.size(), lines.size()); i++)
         if (i >= got.size() || i >= lines.size() || got[i] != lines[i]) {
            ADD_FAILURE() << c.golden << " line " << i + 1 << ":\n  got:  " << (i < got.size() ? got[i] : "(end)")
                          << "\n  want: " << (i < lines.size() ? lines[i] : "(end)");
            break;
         }
   }
}

} // namespace

} // namespace qsc_corpus_test
