/* A compiler for a real GPU of the description table, IR shaders for it, and
 * a translation stand-in that fills a variant's back-end IR from assembly
 * text through the assembler. */
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include <android/log.h>

#include "compiler/pyr/pyr_builder.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_parser.h"
#include "zelphi/qsc/qsc_shader.h"

struct QscDevice {
   zp_dev_id id = {};
   zp_dev_info info = {};
   qsc_compiler *compiler = nullptr;

   static qsc_compiler_create_info driver_create_info()
   {
      qsc_compiler_create_info ci = {};
      ci.ubo_push_by_preamble = true;
      ci.no_disk_cache = true;
      ci.fb_fetch_set = ci.fb_fetch_binding = -1;
      ci.push_consts_shared = true;
      return ci;
   }

   QscDevice(uint32_t gpu_id, uint64_t chip_id, qsc_compiler_create_info ci = driver_create_info())
   {
      id.gpu_id = gpu_id;
      id.chip_id = chip_id;
      info = zp_dev_info_get(&id);
      EXPECT_NE(info.chip, 0) << "no table row for chip 0x" << std::hex << chip_id;
      compiler = qsc_compiler_create(nullptr, &id, &info, &ci);
   }
   ~QscDevice() { qsc_compiler_destroy(compiler); }
   QscDevice(const QscDevice &) = delete;
   QscDevice &operator=(const QscDevice &) = delete;
};

/* A variant of one stage with an empty back-end IR, for building IR by hand. */
struct QscIrFixture {
   QscDevice dev;
   qsc_shader_variant *v;
   qsc_ir *ir;

   QscIrFixture(uint32_t gpu, uint64_t chip, zuna_shader_stage stage) : dev(gpu, chip)
   {
      v = rzalloc(nullptr, qsc_shader_variant);
      v->compiler = dev.compiler;
      v->stage = stage;
      v->name = "t";
      ir = qsc_create(dev.compiler, v);
      v->backend_ir = ir;
   }
   ~QscIrFixture() { ralloc_free(v); }
   QscIrFixture(const QscIrFixture &) = delete;
   QscIrFixture &operator=(const QscIrFixture &) = delete;

   qsc_block *block()
   {
      qsc_block *b = qsc_block_create(ir);
      qsc_list_add_tail(&b->node, &ir->blocks);
      return b;
   }
   std::vector<qsc_block *> blocks(unsigned n)
   {
      std::vector<qsc_block *> r;
      for (unsigned i = 0; i < n; i++)
         r.push_back(block());
      return r;
   }
   static void edge(qsc_block *from, unsigned slot, qsc_block *to)
   {
      from->succs[slot] = to;
      qsc_block_add_predecessor(to, from);
   }
};

/* Table rows used by the tests. */
#define QSC_GEN6 630, 0x60300ffull
#define QSC_GEN7 740, 0x70400ffull
#define QSC_GEN8 0, 0x44050001ull
#define QSC_A702 702, 0x70002ffull

/* An IR shader with an empty entry function, owned by the caller until a
 * back-end shader takes it. */
static inline pyr_builder qsc_test_pyr(const qsc_compiler *c, zuna_shader_stage stage, const char *name = "t")
{
   return pyr_builder_init_simple_shader(stage, &c->pyr_options, "%s", name);
}

/* Parses text into the variant's back-end IR; null when it does not parse. */
static inline qsc_ir *qsc_test_parse(qsc_shader_variant *v, const std::string &text)
{
   FILE *f = fmemopen((void *)text.data(), text.size(), "r");
   qsc_asm_record rec = {};
   qsc_ir *ir = qsc_parse(v, &rec, f);
   fclose(f);
   for (uint32_t *p : rec.buf_init)
      free(p);
   return ir;
}

/* Installs the translation stand-in for the life of the object. */
struct QscStandIn {
   static inline std::string text, twin_text;
   static inline int calls;
   static inline bool fail;

   static int run(qsc_shader *, qsc_shader_variant *v)
   {
      calls++;
      if (fail)
         return -1;
      const std::string &t = v->is_binning && !twin_text.empty() ? twin_text : text;
      return qsc_test_parse(v, t) ? 0 : -1;
   }
   explicit QscStandIn(std::string main_text, std::string twin = "")
   {
      text = std::move(main_text);
      twin_text = std::move(twin);
      calls = 0;
      fail = false;
      qsc_translation_stand_in = run;
   }
   ~QscStandIn() { qsc_translation_stand_in = nullptr; }
   QscStandIn(const QscStandIn &) = delete;
   QscStandIn &operator=(const QscStandIn &) = delete;
};

/* A small program every generation from 6 on assembles. */
static const char *const kQscTestProgram =
   "@const(c1.x) 0x3f800000, 0x40000000, 0x40400000, 0x40800000\n"
   "mov.f32f32 r0.x, c1.x\n"
   "add.f r0.y, r0.x, c1.y\n"
   "mul.f r0.z, r0.y, r0.x\n"
   "end\n";

/* The instruction lines of a printed block (colours stripped, position
 * prefix dropped), after the first `skip`. */
inline std::string qsc_test_block_lines(qsc_block *block, unsigned skip = 0)
{
   char *t = qsc_block_print_text(block);
   std::string all = std::regex_replace(t, std::regex("\x1b\\[[0-9;]*m"), "");
   free(t);
   std::string out;
   size_t pos = 0;
   while ((pos = all.find("\t0000:000: \t", pos)) != std::string::npos) {
      pos += 12;
      const size_t end = all.find('\n', pos);
      if (skip)
         skip--;
      else
         out += all.substr(pos, end - pos) + "\n";
   }
   return out;
}

// Error-level log lines, captured while a LogCapture lives.
inline std::string &qsc_test_log_errors()
{
   static std::string lines;
   return lines;
}
struct LogCapture {
   static void capture(const __android_logger_data *data, const char *msg)
   {
      if (data->priority == ANDROID_LOG_ERROR)
         qsc_test_log_errors() += std::string(msg) + "\n";
   }
   LogCapture()
   {
      qsc_test_log_errors().clear();
      /* a variant made where an earlier refused one was freed is refused
       * anew: its first refusal logs */
      qsc_refusal_reset();
      __android_log_set_logger(capture);
   }
   ~LogCapture() { __android_log_set_logger(__android_log_stderr_logger); }
};
