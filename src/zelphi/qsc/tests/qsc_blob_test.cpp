/* Variant blobs: store, retrieve and store again give equal bytes; short and
 * corrupt blobs are rejected cleanly; the back-end disk cache. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qsc_backend_test_util.h"
#include "util/blob.h"
#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_disk_cache.h"

namespace qsc_blob_test {

namespace {

/* A compiled variant of an assembled program, with its blob. */
struct Stored {
   // Declared first and so destroyed last: the destructor's body frees the variant and the shader
   // while their compiler still exists.
   QscDevice dev;
   qsc_shader *shader = nullptr;
   qsc_shader_variant *v = nullptr;
   std::vector<uint8_t> bytes;

   // Compiles one variant and stores it at once. extra_imms adds that many distinct immediates
   // after the compile but before the store, so bytes includes their effect.
   Stored(uint32_t gpu, uint64_t chip, zuna_shader_stage stage, uint32_t key_flags, unsigned extra_imms = 0)
      : dev(gpu, chip)
   {
      // Lives only for this constructor, which does all the compiling; retrieving a blob
      // translates nothing. The twin gets a shorter program, so its code differs from the main
      // variant's.
      QscStandIn stand_in(kQscTestProgram, "mov.f32f32 r0.x, c1.x\nend\n");
      qsc_shader_create_info ci = {};
      shader = qsc_shader_from_pyr(dev.compiler, qsc_test_pyr(dev.compiler, stage).shader, &ci);
      qsc_shader_key k = {};
      k.flags = key_flags;
      // A non-zero value outside the flags, so that comparing keys after a round trip covers more
      // than the flags.
      k.vs_tex_swizzles[3] = 0x1234;
      v = qsc_shader_create_variant(shader, &k, false);
      EXPECT_NE(v, nullptr);
      for (unsigned i = 0; i < extra_imms; i++)
         qsc_const_add_imm(v, 0x77 + i);
      bytes = store(v);
   }
   ~Stored()
   {
      ralloc_free(v);
      qsc_shader_destroy(shader);
   }

   // Writes v into a fresh blob behind lead filler bytes, which shift everything after them and so
   // exercise the padding.
   static std::vector<uint8_t> store(const qsc_shader_variant *v, size_t lead = 0)
   {
      blob b;
      blob_init(&b);
      for (size_t i = 0; i < lead; i++)
         blob_write_uint8(&b, 0xee);
      qsc_store_variant(&b, v);
      EXPECT_FALSE(b.out_of_memory);
      // Copied out before blob_finish, which releases the blob's buffer.
      std::vector<uint8_t> out(b.data, b.data + b.size);
      blob_finish(&b);
      return out;
   }

   /* Reads bytes back (after lead bytes); null when rejected. */
   qsc_shader_variant *retrieve(const std::vector<uint8_t> &data, void *parent, bool *overrun, size_t lead = 0)
   {
      // The lead bytes are read through the same reader, so its position, and with it the padding
      // it skips, matches what store() wrote for the same lead.
      blob_reader r;
      blob_reader_init(&r, data.data(), data.size());
      for (size_t i = 0; i < lead; i++)
         blob_read_uint8(&r);
      qsc_shader_variant *out = qsc_retrieve_variant(&r, dev.compiler, parent);
      *overrun = r.overrun;
      return out;
   }
};

// Expected bytes of one variant after the 88-byte header: the tail, the code, the constant layout
// if it has its own, then the immediates as a 4-byte count and 4 bytes for each slot of capacity.
// A capacity of 4 thus adds 4 + 16 = 20 bytes.
size_t body_size(const qsc_shader_variant *v, bool layout, bool imms)
{
   size_t n = QSC_VARIANT_TAIL_SIZE + v->stats.code_bytes + (layout ? sizeof(qsc_const_state) : 0);
   return n + (imms ? 4 + 4 * (size_t)v->imm_capacity : 0);
}

TEST(QscBlob, RoundTripWithTwin)
{
   Stored s(QSC_GEN7, ZUNA_SHADER_VERTEX, 0x3);
   ASSERT_NE(s.v, nullptr);
   ASSERT_NE(s.v->binning_twin, nullptr);
   // The header is counted once for both variants: 80 bytes, the stage at 80 and a flag at 84,
   // which makes 88. The twin adds no layout because it uses the main variant's.
   EXPECT_EQ(s.bytes.size(), 88 + body_size(s.v, true, true) + body_size(s.v->binning_twin, false, true));

   void *ctx = ralloc_context(nullptr);
   bool overrun = true;
   qsc_shader_variant *r = s.retrieve(s.bytes, ctx, &overrun);
   ASSERT_NE(r, nullptr);
   EXPECT_FALSE(overrun);
   // Storing the result again compares everything the blob carries; the checks below cover what
   // equal bytes cannot show, such as shared pointers and reset fields.
   EXPECT_EQ(Stored::store(r), s.bytes);
   EXPECT_EQ(memcmp(&r->key, &s.v->key, sizeof(r->key)), 0);
   EXPECT_STREQ(r->digest_hex, s.v->digest_hex);
   EXPECT_EQ(r->id, 0u);
   EXPECT_EQ(r->shader, nullptr);
   ASSERT_NE(r->binning_twin, nullptr);
   EXPECT_TRUE(r->binning_twin->is_binning);
   // Compares pointers, not contents: the twin must refer to the main variant's layout and not to
   // a copy.
   EXPECT_EQ(qsc_variant_const_state(r->binning_twin), r->const_layout);
   EXPECT_EQ(memcmp(r->binning_twin->code, s.v->binning_twin->code, s.v->binning_twin->stats.code_bytes), 0);
   // The stored count is the capacity, so after reading back the filler slots count as used too.
   EXPECT_EQ(r->imm_used, r->imm_capacity);
   ralloc_free(ctx);
}

TEST(QscBlob, GeometryStageNoTwinAndUnalignedStart)
{
   Stored s(QSC_GEN7, ZUNA_SHADER_VERTEX, QSC_KEY_GEOMETRY_STAGE);
   ASSERT_NE(s.v, nullptr);
   EXPECT_EQ(s.v->binning_twin, nullptr);
   EXPECT_EQ(s.bytes.size(), 88 + body_size(s.v, true, true));

   /* one byte ahead of the key: padding only in front of the stage */
   std::vector<uint8_t> shifted = Stored::store(s.v, 1);
   // With one lead byte the first 80 bytes end at 81, and the stage needs a multiple of 4, so 3
   // bytes of padding follow: 1 + 3 = 4 more in all. From there on, offset 84 matches offset 80 of
   // the unshifted blob.
   EXPECT_EQ(shifted.size(), s.bytes.size() + 4);
   EXPECT_EQ(memcmp(shifted.data() + 1, s.bytes.data(), 80), 0);
   EXPECT_EQ(memcmp(shifted.data() + 84, s.bytes.data() + 80, s.bytes.size() - 80), 0);
   bool overrun;
   qsc_shader_variant *r = s.retrieve(shifted, nullptr, &overrun, 1);
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(r->binning_twin, nullptr);
   EXPECT_EQ(Stored::store(r, 1), shifted);
   ralloc_free(r);
}

TEST(QscBlob, ImmediatesPartByGpu)
{
   /* three immediates are stored as four, the last the filler */
   Stored s(QSC_GEN7, ZUNA_SHADER_FRAGMENT, 0);
   ASSERT_NE(s.v, nullptr);
   // Drops the immediates the compile left, pointer and both counts together, so that the three
   // added next start from an empty array.
   ralloc_free(s.v->imms);
   s.v->imms = nullptr;
   s.v->imm_used = s.v->imm_capacity = 0;
   for (uint32_t k = 0; k < 3; k++)
      qsc_const_add_imm(s.v, 0x10 + k);
   std::vector<uint8_t> b = Stored::store(s.v);
   ASSERT_EQ(b.size(), 88 + body_size(s.v, true, true));
   uint32_t tail[5];
   // The last 20 bytes are the whole immediates part: tail[0] is the count 4, tail[1] to tail[3]
   // are the three values added above, and tail[4] is the filler.
   memcpy(tail, b.data() + b.size() - 20, 20);
   EXPECT_EQ(tail[0], 4u);
   EXPECT_EQ(tail[4], 0xd0d0d0d0u);
   bool overrun;
   qsc_shader_variant *r = s.retrieve(b, nullptr, &overrun);
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(r->imm_used, 4u);
   ralloc_free(r);

   /* constants through the preamble: no immediates part */
   Stored p(QSC_GEN8, ZUNA_SHADER_FRAGMENT, 0, 3);
   ASSERT_NE(p.v, nullptr);
   // Three immediates were added to this variant, yet the size has no part for them, not even a
   // count.
   EXPECT_EQ(p.bytes.size(), 88 + body_size(p.v, true, false));
   r = p.retrieve(p.bytes, nullptr, &overrun);
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(r->imm_capacity, 0u);
   EXPECT_EQ(Stored::store(r), p.bytes);
   ralloc_free(r);
}

TEST(QscBlob, EveryTruncationIsRejected)
{
   Stored s(QSC_GEN7, ZUNA_SHADER_VERTEX, 0);
   ASSERT_NE(s.v, nullptr);
   // Tries each proper prefix, from no bytes at all to all but the last one, so each field
   // boundary and each place inside a field is cut once.
   for (size_t n = 0; n < s.bytes.size(); n++) {
      std::vector<uint8_t> cut(s.bytes.begin(), s.bytes.begin() + n);
      bool overrun = false;
      qsc_shader_variant *r = s.retrieve(cut, nullptr, &overrun);
      EXPECT_EQ(r, nullptr) << n;
      EXPECT_TRUE(overrun) << n;
      ralloc_free(r);
   }
}

TEST(QscBlob, CountsOutsideTheirLimitsAreRejected)
{
   Stored s(QSC_GEN7, ZUNA_SHADER_FRAGMENT, 0);
   ASSERT_NE(s.v, nullptr);
   const size_t tail = 88;
   // Turns a field's offset in the struct into its place in the blob. The tail is a straight copy
   // of the struct from QSC_VARIANT_TAIL_OFFSET on, so a field 8 bytes after that lands at 88 + 8
   // = 96.
   auto at = [&](size_t field) { return tail + field - QSC_VARIANT_TAIL_OFFSET; };
   // Parts behind the tail are found by adding up sizes: the code follows the tail, then the
   // constant layout, then the immediates' count. Some values sit just over a limit; others break
   // a shape rule, as 12 code bytes do, being one and a half 8-byte instructions. Private memory
   // of 0x80000200 is over 2^31, and the next power of two needs 33 bits.
   struct {
      const char *what;
      size_t offset;
      uint32_t value;
   } cases[] = {
      {"code bytes", at(offsetof(qsc_shader_variant, stats.code_bytes)), 0x7fffffff},
      {"code bytes not whole words", at(offsetof(qsc_shader_variant, stats.code_bytes)), 12},
      {"inputs", at(offsetof(qsc_shader_variant, inputs_count)), QSC_MAX_VARIANT_IO + 1},
      {"outputs", at(offsetof(qsc_shader_variant, outputs_count)), 0xffffffff},
      {"prefetches", at(offsetof(qsc_shader_variant, num_sampler_prefetch)), QSC_MAX_PREFETCH + 1},
      {"stream-out outputs", at(offsetof(qsc_shader_variant, stream_out.output_count)), 129},
      {"primitive-map entries", at(offsetof(qsc_shader_variant, consumed_slot_count)), QSC_MAX_PRIMITIVE_MAP + 1},
      {"large constants", at(offsetof(qsc_shader_variant, large_consts_size)), 0x10000},
      {"private memory no power of two can hold", at(offsetof(qsc_shader_variant, private_mem_size)), 0x80000200},
      {"private memory past 32 bits per processor", at(offsetof(qsc_shader_variant, private_mem_size)), 0x01000000},
      {"private memory not whole units", at(offsetof(qsc_shader_variant, private_mem_size)), 100},
      {"stage", 80, 99},
      {"flag not a boolean", 84, 2},
      {"flag against the tail", 84, 0},
      {"ubo ranges", tail + QSC_VARIANT_TAIL_SIZE + s.v->stats.code_bytes + offsetof(qsc_const_state, ubo_state.num_enabled), 33},
      {"immediates", tail + QSC_VARIANT_TAIL_SIZE + s.v->stats.code_bytes + sizeof(qsc_const_state), 0x40000000},
      {"immediates not whole vec4s", tail + QSC_VARIANT_TAIL_SIZE + s.v->stats.code_bytes + sizeof(qsc_const_state), 3},
   };
   for (auto &c : cases) {
      // Each case starts from the good bytes, so only one four-byte value is ever wrong.
      std::vector<uint8_t> bad = s.bytes;
      ASSERT_LE(c.offset + 4, bad.size()) << c.what;
      memcpy(bad.data() + c.offset, &c.value, 4);
      bool overrun = false;
      qsc_shader_variant *r = s.retrieve(bad, nullptr, &overrun);
      EXPECT_EQ(r, nullptr) << c.what;
      EXPECT_TRUE(overrun) << c.what;
      ralloc_free(r);
   }
   /* an unterminated digest is rejected too */
   std::vector<uint8_t> bad = s.bytes;
   // Index 64 holds the terminator behind the 64 hex digits.
   bad[at(offsetof(qsc_shader_variant, digest_hex)) + 64] = 'a';
   bool overrun = false;
   EXPECT_EQ(s.retrieve(bad, nullptr, &overrun), nullptr);
}

/* The geometry fields reach the primitive-control register as they stand:
 * counts of 0 would wrap their fields, larger ones or an unknown primitive
 * spill into the neighbouring ones, so such a record is a miss. */
TEST(QscBlob, GeometryFieldsOutsideTheirLimitsAreRejected)
{
   Stored s(QSC_GEN7, ZUNA_SHADER_GEOMETRY, 0);
   ASSERT_NE(s.v, nullptr);
   // Sets the same values in the main variant and in its twin, if there is one, so that a refusal
   // comes from the values and not from a disagreement between the two.
   auto set = [](qsc_shader_variant *v, uint8_t prim, uint16_t verts, uint8_t invocations, uint8_t in) {
      for (qsc_shader_variant *x : {v, v->binning_twin})
         if (x) {
            x->stage_info.gs.output_primitive = prim;
            x->stage_info.gs.vertices_out = verts;
            x->stage_info.gs.invocations = invocations;
            x->stage_info.gs.input_primitive = in;
         }
   };
   // Accepted input vertex counts are a set, not a range: 6 passes while 5 and 7 do not. Vertices
   // out are tried at both ends, 1 and 256, against 0 and 257, and 32 invocations against 33.
   struct {
      const char *what;
      uint8_t prim;
      uint16_t verts;
      uint8_t invocations;
      uint8_t in;
      bool accepted;
   } cases[] = {
      {"triangle strips of 256 vertices", QSC_GS_OUT_TRIANGLE_STRIP, 256, 32, 6, true},
      {"points of one vertex", QSC_GS_OUT_POINTS, 1, 1, 1, true},
      {"line strips", QSC_GS_OUT_LINE_STRIP, 16, 4, 4, true},
      {"no vertex", QSC_GS_OUT_POINTS, 0, 1, 1, false},
      {"257 vertices", QSC_GS_OUT_POINTS, 257, 1, 1, false},
      {"a vertex count of all ones", QSC_GS_OUT_POINTS, 0xffff, 1, 1, false},
      {"triangle lists", 4, 3, 1, 3, false},
      {"an output primitive past the numbering", 0xff, 3, 1, 3, false},
      {"no invocation", QSC_GS_OUT_POINTS, 1, 0, 1, false},
      {"33 invocations", QSC_GS_OUT_POINTS, 1, 33, 1, false},
      {"no input vertex", QSC_GS_OUT_POINTS, 1, 1, 0, false},
      {"five input vertices", QSC_GS_OUT_POINTS, 1, 1, 5, false},
      {"seven input vertices", QSC_GS_OUT_POINTS, 1, 1, 7, false},
   };
   for (auto &c : cases) {
      set(s.v, c.prim, c.verts, c.invocations, c.in);
      // Stored without a new digest, also in the accepted cases, so the digest must not depend on
      // these fields.
      const std::vector<uint8_t> bytes = Stored::store(s.v);
      bool overrun = false;
      qsc_shader_variant *r = s.retrieve(bytes, nullptr, &overrun);
      EXPECT_EQ(r != nullptr, c.accepted) << c.what;
      EXPECT_EQ(overrun, !c.accepted) << c.what;
      if (r) {
         EXPECT_EQ(r->stage_info.gs.vertices_out, c.verts) << c.what;
         EXPECT_EQ(Stored::store(r), bytes) << c.what;
      }
      ralloc_free(r);
   }
   /* other stages keep other fields in the same bytes */
   Stored f(QSC_GEN7, ZUNA_SHADER_FRAGMENT, 0);
   ASSERT_NE(f.v, nullptr);
   set(f.v, 0xff, 0, 0, 0);
   bool overrun = true;
   // The same values, 0xff and three zeros, would be refused for a geometry shader; here the stage
   // makes the reader leave them alone.
   qsc_shader_variant *r = f.retrieve(Stored::store(f.v), nullptr, &overrun);
   EXPECT_NE(r, nullptr);
   EXPECT_FALSE(overrun);
   ralloc_free(r);
}

TEST(QscBlob, DamagedCodeAndOffsetsAreRejected)
{
   Stored s(QSC_GEN7, ZUNA_SHADER_FRAGMENT, 0);
   ASSERT_NE(s.v, nullptr);
   qsc_shader_variant *v = s.v;
   const uint64_t garbage = ~0ull;
   // Makes sure that all ones is no instruction on this generation; otherwise the case that writes
   // such a word would damage nothing.
   ASSERT_EQ(isa_find_instruction(garbage, v->compiler->generation * 100u), nullptr);
   ASSERT_GT(v->compiler->code_align_instrs, 0u);
   const uint32_t file = 0x10000;
   /* Each case damages the stored variant one way and stores it again; the
    * digest is recomputed only where the case says, so that nothing but the
    * damage named can refuse the blob. */
   struct {
      const char *what;
      // A plain function pointer, so the lambdas can capture nothing; the oversized constant file
      // length is passed in as an argument instead.
      void (*damage)(qsc_shader_variant *v, uint32_t file);
      bool rehash;
   } cases[] = {
      {"a bit of the code", [](qsc_shader_variant *v, uint32_t) { v->code[1] ^= 4; }, false},
      {"a word that decodes to nothing",
       [](qsc_shader_variant *v, uint32_t) { v->code[0] = v->code[1] = 0xffffffffu; }, true},
      {"a program length past the code",
       [](qsc_shader_variant *v, uint32_t) { v->instrlen = v->stats.code_bytes / 8 + 1; }, false},
      {"a dword count short of the code", [](qsc_shader_variant *v, uint32_t) { v->stats.code_dwords = 2; }, false},
      {"a constant file larger than the GPU's", [](qsc_shader_variant *v, uint32_t f) { v->constlen = f; }, false},
      {"a region past the regions' end",
       [](qsc_shader_variant *v, uint32_t) {
          // Starts exactly where the regions end, so with a size of 4 it reaches 4 past them.
          qsc_const_regions &r = v->const_layout->regions;
          r.region[QSC_CONST_DRIVER_PARAMS] = {r.regions_end, 4, 0, 0};
       },
       false},
      {"regions past the constant file",
       [](qsc_shader_variant *v, uint32_t f) { v->const_layout->regions.regions_end = f; }, false},
      {"a uniform range past the constant file",
       [](qsc_shader_variant *v, uint32_t f) {
          qsc_ubo_state &u = v->const_layout->ubo_state;
          // Enables one range so that range[0] is looked at. It starts 16 before f * 16 and is 32
          // long, which puts its end at f * 16 + 16.
          u.num_enabled = 1;
          u.range[0] = {0, 0, 0, 0, f * 16 - 16, 0, 32};
       },
       false},
      {"a uniform range ending before it starts",
       [](qsc_shader_variant *v, uint32_t) {
          qsc_ubo_state &u = v->const_layout->ubo_state;
          u.num_enabled = 1;
          u.range[0] = {0, 0, 0, 0, 0, 64, 32};
       },
       false},
      {"an image slot outside its region",
       [](qsc_shader_variant *v, uint32_t) {
          qsc_image_table &t = v->const_layout->image_table;
          // Marks slot 0 as used. Its offset is the first one outside the region whatever the
          // region's size: for an empty region, offset 0 is already outside.
          t.image_mask |= 1;
          t.image_offsets[0] = v->const_layout->regions.region[QSC_CONST_IMAGE_DIMS].size * 4;
       },
       false},
   };
   // Copies of the three parts the damages write to: the tail, the code and the layout. The digest
   // lies in the tail, so restoring that also undoes a rehash.
   const std::vector<uint8_t> tail((const uint8_t *)v + QSC_VARIANT_TAIL_OFFSET,
                                   (const uint8_t *)v + QSC_VARIANT_TAIL_OFFSET + QSC_VARIANT_TAIL_SIZE);
   const std::vector<uint32_t> code(v->code, v->code + v->stats.code_bytes / 4);
   const qsc_const_state layout = *v->const_layout;
   for (auto &c : cases) {
      c.damage(v, file);
      // With a digest that matches the damaged code, only the decoding of the instructions can
      // still refuse the blob.
      if (c.rehash)
         qsc_variant_hash(v);
      const std::vector<uint8_t> bad = Stored::store(v);
      // Put back right after the store and before the checks, so each case damages an intact
      // variant whatever the previous one did.
      memcpy((uint8_t *)v + QSC_VARIANT_TAIL_OFFSET, tail.data(), tail.size());
      memcpy(v->code, code.data(), code.size() * 4);
      *v->const_layout = layout;
      // Guards the case itself: a damage that left the bytes unchanged would test nothing.
      EXPECT_NE(bad, s.bytes) << c.what;
      bool overrun = false;
      qsc_shader_variant *r = s.retrieve(bad, nullptr, &overrun);
      EXPECT_EQ(r, nullptr) << c.what;
      EXPECT_TRUE(overrun) << c.what;
      ralloc_free(r);
   }
   /* the variant as it was still reads back */
   bool overrun = false;
   // Also proves that the restoring in the loop was complete, since a leftover of any case would
   // be refused here.
   qsc_shader_variant *r = s.retrieve(Stored::store(v), nullptr, &overrun);
   EXPECT_NE(r, nullptr);
   ralloc_free(r);
}

TEST(QscBlob, RandomMutations)
{
   Stored s(QSC_GEN7, ZUNA_SHADER_VERTEX, 0);
   ASSERT_NE(s.v, nullptr);
   // A fixed seed gives the same mutations in each run, so a failing iteration can be repeated.
   std::mt19937 rng(74);
   for (int iter = 0; iter < 3000; iter++) {
      std::vector<uint8_t> m = s.bytes;
      // One to eight bytes are overwritten. A new value may equal the old one or hit a byte that
      // is not checked, so an accepted blob is no failure here.
      int flips = 1 + (int)(rng() % 8);
      for (int k = 0; k < flips; k++)
         m[rng() % m.size()] = (uint8_t)rng();
      // About one blob in four is also cut short. This comes after the overwriting because the cut
      // may leave no bytes, and the modulo by m.size() would then divide by zero.
      if (rng() % 4 == 0)
         m.resize(rng() % m.size());
      bool overrun;
      qsc_shader_variant *r = s.retrieve(m, nullptr, &overrun);
      if (r) {
         EXPECT_FALSE(overrun);
         /* what is accepted writes back and lists without fault */
         EXPECT_EQ(Stored::store(r).size() <= m.size(), true);
         ralloc_free(r);
      }
   }
}

TEST(QscBlob, DiskCacheOffInTheDriver)
{
   Stored s(QSC_GEN7, ZUNA_SHADER_VERTEX, 0);
   ASSERT_NE(s.v, nullptr);
   // The default create info turns the cache off, so there is no cache object; retrieve must then
   // report a miss, and store must accept the call.
   EXPECT_EQ(s.dev.compiler->disk_cache, nullptr);
   EXPECT_FALSE(qsc_disk_cache_retrieve(s.shader, s.v));
   qsc_disk_cache_store(s.shader, s.v); /* nothing to do */
}

TEST(QscBlob, DiskCacheKeepsVariantsAcrossCompilers)
{
   char tmpl[] = "/tmp/qsc_disk_cache_XXXXXX";
   std::string dir = mkdtemp(tmpl);
   // Both variables are set before the first compiler is made, because the cache is created along
   // with it.
   setenv("ZUNA_SHADER_CACHE_DIR", dir.c_str(), 1);
   setenv("ZUNA_SHADER_CACHE_DISABLE", "false", 1);
   qsc_compiler_create_info ci = QscDevice::driver_create_info();
   ci.no_disk_cache = false;
   qsc_shader_key k = {};
   std::vector<uint32_t> first;
   // Each round builds its own compiler and shader and drops them at the end, so the second round
   // can find the variant only on disk. The key is shared, as a different one would miss.
   for (int round = 0; round < 2; round++) {
      // Its constructor sets the call count back to 0, so each round counts only its own
      // translations.
      QscStandIn stand_in(kQscTestProgram, "mov.f32f32 r0.x, c1.x\nend\n");
      QscDevice d(QSC_GEN7, ci);
      ASSERT_NE(d.compiler->disk_cache, nullptr);
      qsc_shader_create_info sci = {};
      qsc_shader *sh = qsc_shader_from_pyr(d.compiler, qsc_test_pyr(d.compiler, ZUNA_SHADER_VERTEX).shader, &sci);
      qsc_shader_variant *v = qsc_shader_create_variant(sh, &k, false);
      ASSERT_NE(v, nullptr);
      ASSERT_NE(v->binning_twin, nullptr);
      // Copied because the variant is freed at the end of the round, while the code is compared in
      // the next one.
      std::vector<uint32_t> code(v->code, v->code + v->stats.code_bytes / 4);
      if (round == 0) {
         // One call for the main variant and one for its binning twin.
         EXPECT_EQ(stand_in.calls, 2);
         first = code;
      } else {
         EXPECT_EQ(stand_in.calls, 0); /* found: nothing compiled */
         EXPECT_EQ(code, first);
      }
      ralloc_free(v);
      qsc_shader_destroy(sh);
   }
   unsetenv("ZUNA_SHADER_CACHE_DIR");
   unsetenv("ZUNA_SHADER_CACHE_DISABLE");
   // Removed only after the loop, when both compilers that used the folder are gone.
   std::filesystem::remove_all(dir);
}

} // namespace

} // namespace qsc_blob_test
