/* Shaders and variants: key comparison, lookup and twins, the compile flow
 * on assembler-built variants (hash, round trip, overrides), constant-length
 * trimming, stream-out linkage and subgroup sizes. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qsc_backend_test_util.h"
#include "util/zuna_blake3.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_disk_cache.h"

namespace qsc_shader_test {

namespace {

// Zeroes the whole key first, so two keys built here differ just in the flags word and the first
// swizzle, and a whole-key comparison depends on nothing else.
qsc_shader_key key_with(uint32_t flags, uint16_t swizzle0 = 0)
{
   qsc_shader_key k = {};
   k.flags = flags;
   k.fs_tex_swizzles[0] = swizzle0;
   return k;
}

TEST(QscShaderKey, Comparison)
{
   const uint32_t T = QSC_KEY_PER_TEXTURE_FIELDS;
   // Cached and wanted are not interchangeable: the key being asked for decides how much is
   // compared. With flags 0x10 on both sides, swizzles 1 and 2 still match, but once both carry
   // bit 8 the same difference makes them distinct.
   struct {
      qsc_shader_key cached, wanted;
      bool match;
   } cases[] = {
      {key_with(0x10, 1), key_with(0x10, 2), true},      /* bit 8 clear in both: rest ignored */
      {key_with(0x10), key_with(0x11), false},
      {key_with(0x10, 1), key_with(0x10 | T, 2), false}, /* requested bit 8: whole key */
      {key_with(0x10 | T, 2), key_with(0x10 | T, 2), true},
      {key_with(0x10 | T, 1), key_with(0x10 | T, 2), false},
      {key_with(0x10 | T, 1), key_with(0x10, 1), false}, /* first words differ */
   };
   for (auto &c : cases)
      EXPECT_EQ(qsc_shader_key_matches(&c.cached, &c.wanted), c.match)
         << std::hex << c.cached.flags << " " << c.wanted.flags;

   EXPECT_TRUE(qsc_key_has_binning_twin(ZUNA_SHADER_VERTEX, &cases[0].cached));
   // Two different non-zero values placed from bit 11 upwards, and the geometry flag, must each
   // rule out a twin on their own, even for a vertex shader.
   for (uint32_t bit : {1u << 11, 2u << 11, QSC_KEY_GEOMETRY_STAGE}) {
      qsc_shader_key k = key_with(bit);
      EXPECT_FALSE(qsc_key_has_binning_twin(ZUNA_SHADER_VERTEX, &k));
   }
   // This is the key that allowed a twin for the vertex stage above, so here the stage alone
   // decides the answer.
   EXPECT_FALSE(qsc_key_has_binning_twin(ZUNA_SHADER_FRAGMENT, &cases[0].cached));
}

// Owns a device and one shader built on it. The destructor body runs before members are destroyed,
// so the shader goes while the compiler it was made with still exists.
struct ShaderFixture {
   QscDevice dev;
   qsc_shader *shader = nullptr;

   // The chip parameter has no default, yet callers write f(QSC_GEN7). That works because the
   // QSC_GEN macros expand to two values, gpu and chip, which also lets a row such as {QSC_GEN6}
   // fill two fields.
   explicit ShaderFixture(uint32_t gpu, uint64_t chip, zuna_shader_stage stage = ZUNA_SHADER_FRAGMENT,
                          const char *name = "t")
      : dev(gpu, chip)
   {
      pyr_builder b = qsc_test_pyr(dev.compiler, stage, name);
      qsc_shader_create_info ci = {};
      shader = qsc_shader_from_pyr(dev.compiler, b.shader, &ci);
   }
   ~ShaderFixture() { qsc_shader_destroy(shader); }
};

/* The code an assembly text gives on its own. */
std::vector<uint32_t> assembled(qsc_compiler *c, const std::string &text, unsigned stage = ZUNA_SHADER_FRAGMENT)
{
   // A zeroed variant with just compiler and stage set is enough for the parser and assembler, so
   // the expected words come out without any shader or translation.
   qsc_shader_variant *v = (qsc_shader_variant *)rzalloc_size(nullptr, sizeof(qsc_shader_variant));
   v->compiler = c;
   v->stage = stage;
   std::vector<uint32_t> words;
   // When parsing or assembling fails, words stays empty, so a comparison with real variant code
   // fails instead of reading a null pointer.
   if (qsc_test_parse(v, text)) {
      uint32_t *code = qsc_shader_assemble(v);
      if (code)
         words.assign(code, code + v->stats.code_bytes / 4);
   }
   // The words were copied into the vector above, so the result does not depend on the variant's
   // lifetime.
   ralloc_free(v);
   return words;
}

std::vector<uint32_t> code_of(const qsc_shader_variant *v)
{
   // The size is kept in bytes while code points at 32-bit words, hence the division: 16 bytes
   // give 4 words.
   return std::vector<uint32_t>(v->code, v->code + v->stats.code_bytes / 4);
}

TEST(QscShader, IdsCountFromOne)
{
   // The ids expected below need a counter that starts over with a new device, since other tests
   // in the same process create shaders too.
   QscDevice d(QSC_GEN7);
   qsc_shader_create_info ci = {};
   qsc_shader *a = qsc_shader_from_pyr(d.compiler, qsc_test_pyr(d.compiler, ZUNA_SHADER_VERTEX).shader, &ci);
   qsc_shader *b = qsc_shader_from_pyr(d.compiler, qsc_test_pyr(d.compiler, ZUNA_SHADER_VERTEX).shader, &ci);
   EXPECT_EQ(a->id, 1u);
   EXPECT_EQ(b->id, 2u);
   EXPECT_EQ(a->stage, ZUNA_SHADER_VERTEX);
   qsc_shader_destroy(a);
   qsc_shader_destroy(b);
}

TEST(QscShader, EmptyShaderTranslatesIntoACachedVariant)
{
   ShaderFixture f(QSC_GEN7);
   qsc_shader_key k = {};
   qsc_shader_variant *v = qsc_shader_get_variant(f.shader, &k, false, false, nullptr, nullptr);
   ASSERT_NE(v, nullptr);
   EXPECT_NE(v->code, nullptr);
   EXPECT_EQ(v->backend_ir, nullptr); /* freed once encoded */
   EXPECT_EQ(f.shader->cached_variants, v);
}

TEST(QscShader, AssembleHashAndRoundTripOnEachGeneration)
{
   struct {
      uint32_t gpu;
      uint64_t chip;
   } rows[] = {{QSC_GEN6}, {QSC_GEN7}, {QSC_GEN8}};
   for (auto &r : rows) {
      SCOPED_TRACE(r.chip);
      QscStandIn stand_in(kQscTestProgram);
      ShaderFixture f(r.gpu, r.chip);
      // With this flag on, creating a variant also requires its disassembly to assemble back to
      // the same words, so a non-null result below covers the round trip as well.
      f.dev.compiler->debug |= QSC_DBG_ASMROUNDTRIP;
      qsc_shader_key k = {};
      // A variant from qsc_shader_create_variant belongs to the caller and is released with
      // ralloc_free. Those from qsc_shader_get_variant are kept in the shader's cached list and
      // must not be freed by the test.
      qsc_shader_variant *v = qsc_shader_create_variant(f.shader, &k, true);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->backend_ir, nullptr);
      EXPECT_EQ(code_of(v), assembled(f.dev.compiler, kQscTestProgram));

      /* BLAKE3 over the code bytes and the wide-wave byte */
      std::vector<uint8_t> bytes((uint8_t *)v->code, (uint8_t *)v->code + v->stats.code_bytes);
      // The order matters to the hash: the wave byte follows the last code byte. Two variants with
      // equal code but different wave widths therefore get different digests.
      bytes.push_back(v->stats.wide_waves);
      blake3_hash h;
      _zuna_blake3_compute(bytes.data(), bytes.size(), h);
      // A BLAKE3 hash is 32 bytes, so 64 hex digits plus the terminator.
      char hex[65];
      _zuna_blake3_format(hex, h);
      EXPECT_STREQ(v->digest_hex, hex);

      // An instruction takes 8 bytes, so the code size must be a whole number of alignment units;
      // an alignment of 16 instructions, for example, would mean multiples of 128 bytes.
      EXPECT_EQ(v->stats.code_bytes % (f.dev.compiler->code_align_instrs * 8), 0u);
      EXPECT_EQ(v->constlen % 4, 0u);
      EXPECT_EQ(v->stats.highest_const, v->constlen);
      ASSERT_NE(v->asm_text, nullptr);
      // rfind with position 0 can match just at the start, so this is a prefix test.
      EXPECT_EQ(std::string(v->asm_text).rfind("Native code for unnamed FRAG shader t with blake3 ", 0), 0u);
      EXPECT_NE(std::string(v->asm_text).find(hex), std::string::npos);
      EXPECT_NE(v->pyr_text, nullptr);
      EXPECT_TRUE(f.shader->prepared);
      ralloc_free(v);
   }
}

TEST(QscShader, RoundTripMismatchFailsTheVariant)
{
   /* an undecodable word lists without its leading zeros and so cannot
    * assemble back to itself */
   const char *text = "mov.f32f32 r0.x, c1.x\nraw 0xFFFFFFFF0000000F\nend\n";
   QscStandIn stand_in(text);
   ShaderFixture f(QSC_GEN7);
   qsc_shader_key k = {};
   // The same text compiles while the round-trip check is off. This shows that the null result
   // below comes from the flag and not from the program.
   qsc_shader_variant *v = qsc_shader_create_variant(f.shader, &k, false);
   ASSERT_NE(v, nullptr);
   ralloc_free(v);
   f.dev.compiler->debug |= QSC_DBG_ASMROUNDTRIP;
   EXPECT_EQ(qsc_shader_create_variant(f.shader, &k, false), nullptr);
}

/* A refused operation fails the variant with one error line that names it and
 * the stage, then "compile failed!"; the annotated IR is logged only when the
 * stage's dump is asked for. */
TEST(QscShader, RefusalIsOneLineBeforeCompileFailed)
{
   for (uint64_t debug : {uint64_t(0), uint64_t(QSC_DBG_CS)}) {
      SCOPED_TRACE(debug);
      QscDevice dev(QSC_GEN7);
      dev.compiler->debug = debug;
      pyr_builder b = qsc_test_pyr(dev.compiler, ZUNA_SHADER_COMPUTE, "refuser");
      b.shader->info.internal = false;
      // The two loads read 8 bytes each at 0x1000 and 0x1008, matching the stated alignment of 8.
      // Their sum is stored back so that the addition has a use and reaches the backend.
      pyr_def *addr = pyr_imm_intN_t(&b, 0x1000, 64);
      pyr_def *x = _pyr_build_load_global(&b, 1, 64, addr, {.align_mul = 8});
      pyr_def *y = _pyr_build_load_global(&b, 1, 64, pyr_iadd_imm(&b, addr, 8), {.align_mul = 8});
      /* a 64-bit float addition is left to the driver's emulation */
      _pyr_build_store_global(&b, pyr_fadd(&b, x, y), addr, {.write_mask = 1, .align_mul = 8});
      qsc_shader_create_info ci = {};
      qsc_shader *shader = qsc_shader_from_pyr(dev.compiler, b.shader, &ci);
      // Capturing starts after the shader is built, so the lines counted below belong to the
      // variant's compilation.
      LogCapture log;
      qsc_shader_key k = {};
      EXPECT_EQ(qsc_shader_create_variant(shader, &k, false), nullptr);
      std::vector<std::string> lines;
      // Cuts the log at newlines; text after the last newline would be dropped, so each message
      // has to end its line to be counted.
      for (size_t at = 0, end; (end = qsc_test_log_errors().find('\n', at)) != std::string::npos; at = end + 1)
         lines.push_back(qsc_test_log_errors().substr(at, end - at));
      ASSERT_GE(lines.size(), 2u) << qsc_test_log_errors();
      EXPECT_EQ(lines[0].rfind("compute shader refuser: refused at \"", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("\": Unhandled ALU op: fadd"), std::string::npos) << lines[0];
      EXPECT_EQ(lines.back(), "compile failed! (refuser:)");
      // Together with the minimum of two checked above, this means exactly two lines without the
      // dump flag and at least three with it.
      EXPECT_EQ(lines.size() > 2, debug != 0) << qsc_test_log_errors();
      qsc_shader_destroy(shader);
   }
}

TEST(QscShader, LookupCachesByKeyAndReturnsTwins)
{
   // The first text stands for the main variant and the second for its binning twin, which is why
   // their code can be told apart below.
   QscStandIn stand_in(kQscTestProgram, "mov.f32f32 r0.x, c1.x\nend\n");
   ShaderFixture f(QSC_GEN7, ZUNA_SHADER_VERTEX);
   std::vector<qsc_shader_variant *> seen;
   // The lambda captures nothing so that it can convert to a plain function pointer; the vector
   // travels through the data argument instead.
   auto cb = [](qsc_shader_variant *v, void *data) {
      ((std::vector<qsc_shader_variant *> *)data)->push_back(v);
   };

   qsc_shader_key k = key_with(0x3);
   // Asking for the twin on an empty cache compiles both variants. The callback sees the main one
   // first, then the twin, and the caller gets the twin, whose main_variant leads back.
   qsc_shader_variant *twin = qsc_shader_get_variant(f.shader, &k, true, false, cb, &seen);
   ASSERT_NE(twin, nullptr);
   EXPECT_TRUE(twin->is_binning);
   qsc_shader_variant *main = twin->main_variant;
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], main);
   EXPECT_EQ(seen[1], twin);
   EXPECT_EQ(main->id, 1u);
   EXPECT_EQ(twin->id, 2u);
   // The twin uses the main variant's constant layout, not one of its own, so constants laid out
   // for one fit the other.
   EXPECT_EQ(qsc_variant_const_state(twin), main->const_layout);
   EXPECT_NE(code_of(main), code_of(twin));
   EXPECT_EQ(stand_in.calls, 2);

   /* same first word, other per-texture bytes: the cached variant */
   qsc_shader_key k2 = key_with(0x3, 7);
   EXPECT_EQ(qsc_shader_get_variant(f.shader, &k2, false, false, cb, &seen), main);
   // The count stays at 2 because the callback runs for newly compiled variants and not on a cache
   // hit.
   EXPECT_EQ(seen.size(), 2u);
   /* per-texture fields asked for: a new variant */
   qsc_shader_key k3 = key_with(0x3 | QSC_KEY_PER_TEXTURE_FIELDS, 7);
   qsc_shader_variant *v3 = qsc_shader_get_variant(f.shader, &k3, false, false, cb, &seen);
   ASSERT_NE(v3, nullptr);
   EXPECT_NE(v3, main);
   // New variants go to the head of the list, so the head shows which compilation was cached last.
   EXPECT_EQ(f.shader->cached_variants, v3);
   EXPECT_EQ(qsc_shader_get_variant(f.shader, &k3, false, false, nullptr, nullptr), v3);

   /* a geometry stage after it: no twin */
   qsc_shader_key kg = key_with(QSC_KEY_GEOMETRY_STAGE);
   EXPECT_EQ(qsc_shader_get_variant(f.shader, &kg, true, false, nullptr, nullptr), nullptr);
   qsc_shader_variant *vg = qsc_shader_get_variant(f.shader, &kg, false, false, nullptr, nullptr);
   ASSERT_NE(vg, nullptr);
   EXPECT_EQ(vg->binning_twin, nullptr);

   /* a failing compilation caches nothing */
   stand_in.fail = true;
   qsc_shader_key kf = key_with(0x5);
   EXPECT_EQ(qsc_shader_get_variant(f.shader, &kf, false, false, cb, &seen), nullptr);
   // The head is still the geometry variant, so the failed compilation left no entry behind for a
   // later lookup to find.
   EXPECT_EQ(f.shader->cached_variants, vg);
}

TEST(QscShader, ConcurrentLookupsCompileOnce)
{
   QscStandIn stand_in(kQscTestProgram);
   ShaderFixture f(QSC_GEN7);
   qsc_shader_key k = key_with(0x9);
   // Each thread writes its own slot and the slots are read after the joins, so the array needs no
   // lock.
   qsc_shader_variant *got[4] = {};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++)
      threads.emplace_back([&, t] { got[t] = qsc_shader_get_variant(f.shader, &k, false, false, nullptr, nullptr); });
   for (std::thread &t : threads)
      t.join();
   // Needed before the comparison below, since four failed lookups would also be equal to each
   // other.
   ASSERT_NE(got[0], nullptr);
   for (qsc_shader_variant *v : got)
      EXPECT_EQ(v, got[0]);
   // A single translation for four callers shows that the lookup and the compilation are covered
   // together; checking the cache alone would let several threads miss and compile.
   EXPECT_EQ(stand_in.calls, 1);
}

// Points the global override path at a temporary directory for the object's lifetime. The global
// holds a pointer into the path member, so the object must stay in place until the destructor has
// restored the old value.
struct OverrideDir {
   std::filesystem::path dir;
   // This initializer runs before the constructor body, so it captures the earlier path before the
   // body replaces it.
   const char *saved = qsc_shader_override_path;
   OverrideDir()
   {
      // mkdtemp writes the generated name over the X characters, so the template has to be a
      // writable array and not a string literal.
      char tmpl[] = "/tmp/qsc_override_XXXXXX";
      dir = mkdtemp(tmpl);
      path = dir.string();
      qsc_shader_override_path = path.c_str();
   }
   ~OverrideDir()
   {
      qsc_shader_override_path = saved;
      std::filesystem::remove_all(dir);
   }
   // The file is named after the digest of the variant it replaces. The temporary stream closes at
   // the end of the statement, so the text is complete before the next compile, and a second write
   // for the same digest replaces the first.
   void write(const std::string &digest, const std::string &text)
   {
      std::ofstream(dir / (digest + ".asm")) << text;
   }
   std::string path;
};

TEST(QscShader, AssemblyOverride)
{
   QscStandIn stand_in(kQscTestProgram);
   std::string digest;
   {
      // The digest is taken before the override directory exists. Later blocks repeat this
      // generation, key and program so that they arrive at the same digest and find the file.
      ShaderFixture f(QSC_GEN6);
      qsc_shader_key k = {};
      qsc_shader_variant *v = qsc_shader_create_variant(f.shader, &k, false);
      ASSERT_NE(v, nullptr);
      digest = v->digest_hex;
      ralloc_free(v);
   }
   const std::string replacement = "@const(c2.x) 1, 2, 3, 4\nmov.f32f32 r1.x, c2.x\nend\n";

   OverrideDir dir;
   {
      /* a missing file changes nothing */
      ShaderFixture f(QSC_GEN6);
      qsc_shader_key k = {};
      qsc_shader_variant *v = qsc_shader_create_variant(f.shader, &k, true);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(code_of(v), assembled(f.dev.compiler, kQscTestProgram));
      EXPECT_EQ(std::string(v->asm_text).find("(overridden)"), std::string::npos);
      ralloc_free(v);
   }
   dir.write(digest, replacement);
   {
      ShaderFixture f(QSC_GEN6);
      qsc_shader_key k = {};
      qsc_shader_variant *v = qsc_shader_create_variant(f.shader, &k, true);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(code_of(v), assembled(f.dev.compiler, replacement));
      /* the header lines start from a clean state */
      ASSERT_EQ(v->imm_used, 12u);
      EXPECT_EQ(v->imms[0], 0xd0d0d0d0u);
      EXPECT_EQ(v->imms[8], 1u);
      EXPECT_EQ(std::string(v->asm_text).rfind("Native code (overridden) for unnamed FRAG shader", 0), 0u);
      /* the digest stays that of the translated code */
      EXPECT_EQ(v->digest_hex, digest);
      ralloc_free(v);
   }
   dir.write(digest, "this is not assembly\n");
   {
      ShaderFixture f(QSC_GEN6);
      qsc_shader_key k = {};
      // An override that does not parse fails the variant; there is no fallback to the translated
      // code.
      EXPECT_EQ(qsc_shader_create_variant(f.shader, &k, false), nullptr);
      /* only that variant: another program compiles */
      QscStandIn other("mov.f32f32 r0.x, c1.x\nend\n");
      EXPECT_NE(qsc_shader_get_variant(f.shader, &k, false, false, nullptr, nullptr), nullptr);
   }
}

TEST(QscShader, TrimConstlen)
{
   QscDevice gen6(QSC_GEN6), a702(QSC_A702);
   // Works on a copy so that the limits can be set to round numbers while the gen6 compiler keeps
   // its own for the later rows.
   qsc_compiler manual = *gen6.compiler;
   manual.const_limit_pipeline = 256;
   manual.const_limit_safe = 100;

   // The index in len is the stage number and bit s of the mask means stage s is trimmed. In row
   // one 200 + 200 exceeds 256; stage 4 drops to 100, 300 is still too much, so stage 0 drops too,
   // giving 0x11. In row two 150 + 150 becomes 250 after one trim, giving 0x10.
   struct {
      const qsc_compiler *c;
      uint32_t len[6]; /* 0: stage absent */
      uint32_t mask;
   } cases[] = {
      {&manual, {200, 0, 0, 0, 200, 0}, 0x11},   /* tie to the later stage, then the other */
      {&manual, {150, 0, 0, 0, 150, 0}, 0x10},   /* one trim suffices */
      {&manual, {100, 0, 0, 0, 100, 0}, 0},
      {a702.compiler, {100, 0, 100, 0, 0, 0}, 0}, /* over the geometry limit, nothing above safe */
      {a702.compiler, {200, 0, 0, 0, 60, 0}, 0x1},
      {gen6.compiler, {300, 300, 0, 0, 0, 0}, 0x2},
      {gen6.compiler, {0, 0, 0, 0, 0, 600}, 0},   /* compute is never trimmed */
   };
   for (auto &c : cases) {
      qsc_shader_variant vs[6] = {};
      // Absent stages stay null in the pointer array, as opposed to pointing at a variant of
      // length zero.
      qsc_shader_variant *ptrs[6] = {};
      for (unsigned s = 0; s < 6; s++)
         if (c.len[s]) {
            vs[s].constlen = c.len[s];
            ptrs[s] = &vs[s];
         }
      EXPECT_EQ(qsc_trim_constlen(ptrs, c.c), c.mask) << c.len[0] << " " << c.len[4];
   }

   /* with the shared range the safe length drops by its reservation */
   qsc_shader_variant vs[6] = {};
   qsc_shader_variant *ptrs[6] = {&vs[0], nullptr, nullptr, nullptr, &vs[4], nullptr};
   vs[0].constlen = 300;
   vs[4].constlen = 300;
   vs[4].variant_create_info.push_const_mode = QSC_PUSH_CONSTS_SHARED;
   EXPECT_EQ(qsc_trim_constlen(ptrs, gen6.compiler), 0x10u); /* 300 + 300 > 512 - 8 */
}

TEST(QscShader, StreamOutLinkage)
{
   qsc_shader_variant v = {};
   // The linker reads outputs through this pointer, so it must refer to the variant's own array
   // before linking.
   v.outputs = v.output_regs;
   auto out = [&](uint32_t slot, uint8_t reg) {
      qsc_variant_io &o = v.output_regs[v.outputs_count++];
      o.slot = slot;
      o.regid = reg;
   };
   out(VARYING_SLOT_PSIZ, 8);
   out(32, 12);
   out(33, 16);
   out(34, QSC_REGID_NONE);
   auto so = [&](uint32_t slot, uint32_t first, uint32_t count) {
      v.stream_out.entries[v.stream_out.output_count++] = qsc_so_pack(slot, first, count, 0, 0, 0);
   };
   so(VARYING_SLOT_PSIZ, 0, 1); /* never linked */
   so(32, 0, 2);
   so(33, 1, 1);
   so(32, 2, 1);                /* widens the first entry */
   so(34, 0, 4);                /* no register */
   so(35, 0, 4);                /* no output */

   qsc_shader_linkage l = {};
   qsc_link_stream_out(&l, &v);
   // Six stream-out entries reduce to two links: three are dropped and the second one for slot 32
   // merges into the first. Stopping here on a wrong count keeps the checks below off unfilled
   // entries.
   ASSERT_EQ(l.cnt, 2);
   EXPECT_EQ(l.var[0].slot, 32);
   EXPECT_EQ(l.var[0].regid, 12);
   // A mask covers the components from 0 up to the last one streamed. First 2 with count 1 gives
   // (1 << 3) - 1 = 0x7, and slot 33 with first 1 and count 1 gives 0x3, so component 0 is
   // included though not streamed.
   EXPECT_EQ(l.var[0].compmask, 0x7);
   EXPECT_EQ(l.var[0].loc, 0);
   EXPECT_EQ(l.var[1].slot, 33);
   EXPECT_EQ(l.var[1].compmask, 0x3);
   // Slot 32 took two components when it was added, and the next link starts at the following
   // multiple of four. Its two components then end at 4 + 2 = 6, the final max_location.
   EXPECT_EQ(l.var[1].loc, 4);
   EXPECT_EQ(l.varmask[0], 0x33u); /* locations 0-1 and 4-5 */
   EXPECT_EQ(l.max_location, 6);
}

TEST(QscShader, SubgroupSizes)
{
   QscDevice d(QSC_GEN7);
   // Expected sizes are derived from the device's base, so the table holds for whatever base the
   // device reports.
   const unsigned base = d.info.threadsize_base;
   // A size of 0 means no single size is promised, and max then gives the upper bound. With
   // visible set to 1, fragment and compute get 0 and twice the base, while vertex is fixed at the
   // base.
   struct {
      uint32_t visible;
      unsigned stage, size, max;
   } cases[] = {
      {0, ZUNA_SHADER_FRAGMENT, base, base},
      {2, ZUNA_SHADER_VERTEX, 2 * base, 2 * base},
      {1, ZUNA_SHADER_FRAGMENT, 0, 2 * base},
      {1, ZUNA_SHADER_COMPUTE, 0, 2 * base},
      {1, ZUNA_SHADER_VERTEX, base, base},
      {7, ZUNA_SHADER_VERTEX, 99, 99}, /* untouched */
   };
   for (auto &c : cases) {
      qsc_shader_create_info ci = {};
      ci.visible_wave_size = c.visible;
      // Starting from 99 makes an output the function did not write visible, which the last row
      // relies on.
      unsigned size = 99, max = 99;
      qsc_shader_get_subgroup_size(d.compiler, &ci, c.stage, &size, &max);
      EXPECT_EQ(size, c.size) << c.visible << " " << c.stage;
      EXPECT_EQ(max, c.max) << c.visible << " " << c.stage;
   }
}

} // namespace

} // namespace qsc_shader_test
