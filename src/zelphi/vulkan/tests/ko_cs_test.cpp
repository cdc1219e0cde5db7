// Command streams on the simulated GPU: what they write is run by the
// simulated command processor, which checks every header's parity and
// follows indirect-buffer calls.
#include <bit>
#include <string>

#include "ko_gpu_fixture.h"
#include "zelphi/vulkan/ko_cs.h"

namespace ko_cs_test {

namespace {

constexpr uint32_t kMemWrite = 0x3d;
// Conditions of blocks for one command-processor thread, which the simulated
// command processor, playing both threads, always runs.
constexpr uint32_t kThreadA = 0x54000000, kThreadB = 0x5c000000;

std::vector<ko_cs_entry> entries_of(const ko_cs &cs) { return {cs.entries, cs.entries + cs.entry_count}; }

const uint32_t *words_at(const ko_cs_entry &e) {
  return static_cast<const uint32_t *>(e.bo->map) + e.offset / 4;
}

// Runs the entries and checks that the command processor accepted them.
struct GpuRun {
  GpuRun(const KoGpu &gpu, const std::vector<ko_cs_entry> &entries) : s(gpu.run(entries)) {
    EXPECT_TRUE(s);
    if (s) {
      EXPECT_FALSE(s->faulted) << s->fault;
    }
  }
  ~GpuRun() { ombrel_kgsl_submission_free(s); }
  ombrel_kgsl_submission *s;
};

class KoCs : public KoGpu {
protected:
  void SetUp() override {
    KoGpu::SetUp();
    open();
  }
  // A writeable buffer the GPU's memory writes land in.
  ko_bo *target() {
    if (!target_bo) {
      EXPECT_EQ(ko_bo_init_new_explicit_iova(dev, nullptr, &target_bo, 4096, 0, 0x7, KO_BO_ALLOC_NO_FLAGS, nullptr,
                                             "target"),
                VK_SUCCESS);
      EXPECT_EQ(ko_bo_map(dev, target_bo, nullptr), VK_SUCCESS);
    }
    return target_bo;
  }
  void TearDown() override {
    if (target_bo) ko_bo_finish(dev, target_bo);
    KoGpu::TearDown();
  }
  static void mem_write(ko_cs *cs, uint64_t iova, uint32_t value) {
    ko_cs_emit_pkt7(cs, kMemWrite, 3);
    ko_cs_emit_u64(cs, iova);
    ko_cs_emit_dword(cs, value);
  }
  ko_bo *target_bo = nullptr;
};

TEST(KoPacket, HeadersAndParity) {
  struct Case {
    uint32_t header, expected;
  } const cases[] = {
      {ko_pkt7_hdr(0x10, 0), 0x70108000}, {ko_pkt7_hdr(0x3f, 3), 0x70bf8003}, {ko_pkt7_hdr(0x47, 2), 0x70c70002},
      {ko_pkt7_hdr(0x3d, 3), 0x703d8003}, {ko_pkt4_hdr(0x883, 1), 0x48088301},
  };
  for (const Case &c : cases) EXPECT_EQ(c.header, c.expected) << std::hex << c.expected;
  // A field with its parity bit always has an odd number of one bits.
  for (uint32_t v = 0; v <= 0xffff; v++)
    ASSERT_EQ((std::popcount(v) + ko_packet_parity(v)) % 2, 1) << v;

  // Fields that do not fit never make a header, in any build.
  EXPECT_DEATH(ko_pkt7_hdr(0x10, 0x8000), "does not fit");
  EXPECT_DEATH(ko_pkt7_hdr(0x80, 1), "does not fit");
  EXPECT_DEATH(ko_pkt4_hdr(0x883, 0x80), "does not fit");
  EXPECT_DEATH(ko_pkt4_hdr(0x883, 0), "does not fit");

  const ko_reg_value a6 = ko_scratch_reg<A6XX>(4, 9), a7 = ko_scratch_reg<A7XX>(0, 1), a8 = ko_scratch_reg<A8XX>(4, 2);
  EXPECT_EQ(a6.reg, 0x887u);
  EXPECT_EQ(a7.reg, 0x883u);
  EXPECT_EQ(a8.reg, 0x82eu);
  EXPECT_FALSE(a6.is_64);
}

TEST_F(KoCs, GrowsAcrossBufferObjectsIntoEntries) {
  ko_cs cs;
  ko_cs_init(&cs, dev, KO_CS_MODE_GROW, 4096, "test cs");
  ko_cs_begin(&cs);
  ko_cs_end(&cs);
  EXPECT_EQ(cs.entry_count, 0u); // nothing written, no entry

  // 250 no-ops of 100 words: 40 fit the first buffer, 81 the second.
  uint32_t n = 0;
  for (int p = 0; p < 250; p++) {
    ko_cs_emit_pkt7(&cs, KO_CP_NOP, 99);
    for (int i = 0; i < 99; i++) ko_cs_emit_dword(&cs, n++);
  }
  ko_cs_end(&cs);
  ko_cs_end(&cs);
  ASSERT_EQ(cs.read_only.bo_count, 3u);
  ASSERT_EQ(cs.entry_count, 3u);
  const uint32_t sizes[] = {4000 * 4, 8100 * 4, 12900 * 4};
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(cs.read_only.bos[i]->size, (4096u << i) * 4);
    EXPECT_EQ(cs.entries[i].bo, cs.read_only.bos[i]);
    EXPECT_EQ(cs.entries[i].offset, 0u);
    EXPECT_EQ(cs.entries[i].size, sizes[i]);
  }
  {
    GpuRun r(*this, entries_of(cs));
    ASSERT_EQ(r.s->packet_count, 250u);
    uint32_t expect = 0;
    for (size_t p = 0; p < r.s->packet_count; p++) {
      const ombrel_kgsl_packet &k = r.s->packets[p];
      ASSERT_EQ(k.type, 7u);
      ASSERT_EQ(k.code, KO_CP_NOP);
      ASSERT_EQ(k.count, 99u);
      for (uint32_t i = 0; i < 99; i++) ASSERT_EQ(k.payload[i], expect++);
    }
  }

  // The next buffer would be 32768 dwords; a larger request gets exactly
  // its size.
  EXPECT_EQ(cs.next_size, 32768u);
  ASSERT_EQ(ko_cs_reserve_space(&cs, 40000), VK_SUCCESS);
  EXPECT_EQ(cs.end - cs.cur, 40000);
  EXPECT_EQ(cs.read_only.bos[3]->size, 163840u);
  EXPECT_EQ(cs.next_size, 80000u);

  // A reset keeps the newest buffer and no entries.
  const uint32_t released[] = {cs.read_only.bos[0]->gem_handle, cs.read_only.bos[1]->gem_handle,
                               cs.read_only.bos[2]->gem_handle};
  ko_bo *newest = cs.read_only.bos[3];
  ko_cs_reset(&cs);
  EXPECT_EQ(cs.read_only.bo_count, 1u);
  EXPECT_EQ(cs.read_only.bos[0], newest);
  EXPECT_EQ(cs.entry_count, 0u);
  EXPECT_EQ(cs.cur, static_cast<uint32_t *>(newest->map));
  for (uint32_t id : released) EXPECT_FALSE(kernel_info(id));
  const uint32_t kept = newest->gem_handle;
  ko_cs_finish(&cs);
  EXPECT_FALSE(kernel_info(kept));
}

TEST_F(KoCs, ConditionalBlocksReopenInTheNextBuffer) {
  ko_cs cs;
  ko_cs_init(&cs, dev, KO_CS_MODE_GROW, 64, "test cs");
  // An empty block leaves nothing.
  ko_cs_reserve_space(&cs, 1);
  uint32_t *before = cs.cur;
  ko_cs_cond_begin(&cs, 0x99);
  ko_cs_cond_end(&cs);
  EXPECT_EQ(cs.cur, before);

  ko_cs_cond_begin(&cs, kThreadA);
  ko_cs_cond_begin(&cs, kThreadB);
  for (int p = 0; p < 6; p++) { // the sixth no-op crosses into a new buffer
    ko_cs_emit_pkt7(&cs, KO_CP_NOP, 9);
    for (int i = 0; i < 9; i++) ko_cs_emit_dword(&cs, p);
  }
  ko_cs_cond_end(&cs);
  ko_cs_emit_pkt7(&cs, KO_CP_NOP, 9);
  for (int i = 0; i < 9; i++) ko_cs_emit_dword(&cs, 7);
  ko_cs_cond_end(&cs);
  ko_cs_end(&cs);

  ASSERT_EQ(cs.entry_count, 2u);
  const uint32_t *old = words_at(cs.entries[0]), *fresh = words_at(cs.entries[1]);
  EXPECT_EQ(cs.entries[0].size, 56u * 4);
  EXPECT_EQ(old[0], 0x70c70002u);
  EXPECT_EQ(old[1], kThreadA);
  EXPECT_EQ(old[2], 53u); // up to where writing in this buffer stopped
  EXPECT_EQ(old[4], kThreadB);
  EXPECT_EQ(old[5], 50u);
  const uint32_t expected[] = {0x70c70002, kThreadA, 23, 0x70c70002, kThreadB, 10, ko_pkt7_hdr(KO_CP_NOP, 9)};
  for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(fresh[i], expected[i]) << i;
  EXPECT_EQ(cs.entries[1].size, 26u * 4);
  EXPECT_EQ(cs.cond_stack_depth, 0u);
  GpuRun r(*this, entries_of(cs));
  ko_cs_finish(&cs);
}

// Pieces carved from a pool, called from a grow stream: the memory writes
// they hold land where their addresses say.
TEST_F(KoCs, SubStreamsDataBlocksAndDrawStates) {
  ko_cs pool, sub, main;
  ko_cs_init(&pool, dev, KO_CS_MODE_SUB_STREAM, 256, "pool");
  ko_cs_init(&main, dev, KO_CS_MODE_GROW, 256, "main");
  const uint64_t t = target()->iova;

  ko_cs_memory none;
  ASSERT_EQ(ko_cs_alloc(&pool, 0, 4, &none), VK_SUCCESS);
  EXPECT_EQ(none.map, nullptr);
  EXPECT_EQ(none.iova, 0xdead0000u);
  EXPECT_EQ(pool.read_only.bo_count, 0u);

  ASSERT_EQ(ko_cs_begin_sub_stream_aligned(&pool, 4, 1, &sub), VK_SUCCESS);
  mem_write(&sub, t, 0xa);
  const ko_cs_entry e1 = ko_cs_end_sub_stream(&pool, &sub);
  ASSERT_TRUE(e1.bo);
  EXPECT_EQ(e1.offset, 0u);
  EXPECT_EQ(e1.size, 16u);

  // Aligned to 4 dwords: one word of padding after the first piece.
  ASSERT_EQ(ko_cs_begin_sub_stream_aligned(&pool, 2, 4, &sub), VK_SUCCESS);
  EXPECT_EQ(ko_cs_get_cur_iova(&sub), e1.bo->iova + 16);
  mem_write(&sub, t + 4, 0xb);
  const ko_cs_entry e2 = ko_cs_end_sub_stream(&pool, &sub);
  EXPECT_EQ(e2.bo, e1.bo);
  EXPECT_EQ(e2.offset, 16u);
  EXPECT_EQ(e2.size, 16u);

  ko_cs_memory block;
  ASSERT_EQ(ko_cs_alloc(&pool, 2, 8, &block), VK_SUCCESS);
  EXPECT_EQ(block.iova, e1.bo->iova + 32);
  EXPECT_EQ(block.map, static_cast<uint32_t *>(e1.bo->map) + 8);

  ko_cs fixed;
  const ko_draw_state ds = ko_cs_draw_state_begin(&pool, &fixed, 4);
  EXPECT_EQ(ds.iova, e1.bo->iova + 96);
  EXPECT_EQ(ds.size, 4u);
  mem_write(&fixed, t + 8, 0xc);

  // A piece that does not fit starts a new buffer at offset 0.
  ASSERT_EQ(ko_cs_begin_sub_stream_aligned(&pool, 300, 1, &sub), VK_SUCCESS);
  mem_write(&sub, t + 12, 0xd);
  const ko_draw_state ds2 = ko_cs_draw_state_end(&pool, &sub);
  ASSERT_EQ(pool.read_only.bo_count, 2u);
  EXPECT_EQ(ds2.iova, pool.read_only.bos[1]->iova);
  EXPECT_EQ(ds2.size, 4u);
  EXPECT_EQ(pool.entry_count, 0u); // the pool keeps no entries

  ko_cs_call_entry(&main, &e1);
  ko_cs_call_entry(&main, &e2);
  const ko_cs_entry pieces[] = {{e1.bo, 16, 96}, {pool.read_only.bos[1], 16, 0}};
  for (const ko_cs_entry &e : pieces) ko_cs_call_entry(&main, &e);
  ko_cs_end(&main);
  {
    GpuRun r(*this, entries_of(main));
    uint32_t calls = 0, writes = 0;
    for (size_t p = 0; p < r.s->packet_count; p++) {
      calls += r.s->packets[p].code == KO_CP_INDIRECT_BUFFER && r.s->packets[p].depth == 1;
      writes += r.s->packets[p].code == kMemWrite && r.s->packets[p].depth == 2;
    }
    EXPECT_EQ(calls, 4u);
    EXPECT_EQ(writes, 4u);
    const uint32_t *w = static_cast<const uint32_t *>(target()->map);
    EXPECT_EQ(w[0], 0xau);
    EXPECT_EQ(w[1], 0xbu);
    EXPECT_EQ(w[2], 0xcu);
    EXPECT_EQ(w[3], 0xdu);
  }
  ko_cs_finish(&main);
  ko_cs_finish(&pool);
}

// The read-only list's buffers are read-only for the GPU; switching lists
// and back continues where each list stopped.
TEST_F(KoCs, WriteableListAndItsFlags) {
  ko_cs cs;
  ko_cs_init(&cs, dev, KO_CS_MODE_GROW, 256, "test cs");
  ko_cs_emit_pkt7(&cs, KO_CP_NOP, 0);
  ko_cs_set_writeable(&cs, true);
  ko_cs_emit_pkt7(&cs, KO_CP_NOP, 0);
  ko_cs_emit_pkt7(&cs, KO_CP_NOP, 0);
  ko_cs_set_writeable(&cs, false);
  ko_cs_emit_pkt7(&cs, KO_CP_NOP, 0);
  ko_cs_end(&cs);
  ASSERT_EQ(cs.entry_count, 3u);
  ko_bo *ro = cs.read_only.bos[0], *rw = cs.read_write.bos[0];
  const ko_cs_entry expected[] = {{ro, 4, 0}, {rw, 8, 0}, {ro, 4, 4}};
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(cs.entries[i].bo, expected[i].bo) << i;
    EXPECT_EQ(cs.entries[i].size, expected[i].size) << i;
    EXPECT_EQ(cs.entries[i].offset, expected[i].offset) << i;
  }
  struct Case {
    ko_bo *bo;
    bool faults;
  } const cases[] = {{rw, false}, {ro, true}};
  for (const Case &c : cases) {
    ko_cs writer;
    ko_cs_init(&writer, dev, KO_CS_MODE_GROW, 64, "writer");
    mem_write(&writer, c.bo->iova + 0x100, 5);
    ko_cs_end(&writer);
    ombrel_kgsl_submission *s = run(entries_of(writer));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->faulted != 0, c.faults) << s->fault;
    ombrel_kgsl_submission_free(s);
    ko_cs_finish(&writer);
  }

  // Reset selects the read-only list again.
  ko_cs_set_writeable(&cs, true);
  ko_cs_reset(&cs);
  EXPECT_FALSE(cs.writeable);
  EXPECT_EQ(cs.cur, static_cast<uint32_t *>(ro->map));
  ko_cs_finish(&cs);
}

TEST_F(KoCs, Emitters) {
  ko_cs cs;
  ko_cs_init(&cs, dev, KO_CS_MODE_GROW, 0x8000, "test cs");

  // Data 4 bytes past a 64-byte boundary: 15 words of padding.
  const uint32_t data[2] = {0xd1, 0xd2};
  const uint64_t g = ko_cs_emit_data_nop(&cs, data, 2, 16);
  const ko_bo *bo = cs.read_only.bos[0];
  const uint32_t *w = static_cast<const uint32_t *>(bo->map);
  EXPECT_EQ(g, bo->iova + 64);
  EXPECT_EQ(w[0], ko_pkt7_hdr(KO_CP_NOP, 17));
  EXPECT_EQ(w[16], 0xd1u);
  EXPECT_EQ(w[17], 0xd2u);
  EXPECT_EQ(cs.cur, w + 18);

  ko_cs_emit_debug_string(&cs, "hello", 5);
  EXPECT_EQ(w[18], ko_pkt7_hdr(KO_CP_NOP, 2));
  EXPECT_EQ(w[19], 0x6c6c6568u);
  EXPECT_EQ(w[20], 0x6fu);
  const std::string long_text(70000, 'x');
  ko_cs_emit_debug_string(&cs, long_text.data(), int(long_text.size()));
  EXPECT_EQ(w[21], ko_pkt7_hdr(KO_CP_NOP, 0x3fff));
  EXPECT_EQ(cs.cur, w + 22 + 0x3fff);
  uint32_t *p = cs.cur;

  ko_cs_trace_start(nullptr, &cs, "r%d", 5);
  ko_cs_trace_end(nullptr, &cs, "%s", "");
  ko_cs_trace_singular(nullptr, &cs, "m");
  const uint32_t markers[] = {ko_pkt7_hdr(KO_CP_NOP, 2), 0x4245474E, 0x3572, ko_pkt7_hdr(KO_CP_NOP, 2), 0x454E4400, 0,
                              ko_pkt7_hdr(KO_CP_NOP, 2), 0x4D455347, 0x6d};
  for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(p[i], markers[i]) << i;
  p += 9;

  ko_cs_emit_reg_values(&cs, {0x900, 0x1122334455667788ull, true});
  ko_cs_emit_reg_values(&cs, {0x883, 7, false});
  cs.crb(4).add(0x100, 1).add({0x200, 0xaabbccdd00000002ull, true}).close();
  cs.crb(4).close(); // no registers: no packet
  { ko_crb open = cs.crb(1); } // closed when it goes
  const uint32_t regs[] = {ko_pkt4_hdr(0x900, 2), 0x55667788, 0x11223344, 0x48088301, 7,
                           ko_pkt7_hdr(0x5c, 6),  0x100,      1,          0x200,      2,
                           0x201,                 0xaabbccdd};
  for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(p[i], regs[i]) << i;
  EXPECT_EQ(cs.cur, p + 12);
  EXPECT_EQ(cs.crb_open, nullptr);

  // Calling another stream: one call per entry.
  ko_cs other;
  ko_cs_init(&other, dev, KO_CS_MODE_GROW, 16, "other");
  for (int i = 0; i < 3; i++) ko_cs_emit_pkt7(&other, KO_CP_NOP, 9), other.cur += 9; // crosses buffers
  ko_cs_end(&other);
  ASSERT_EQ(other.entry_count, 2u);
  ko_cs_call_stream(&cs, &other);
  ko_cs_end(&cs);
  p += 12;
  for (uint32_t i = 0; i < 2; i++) {
    const ko_cs_entry &e = other.entries[i];
    EXPECT_EQ(p[4 * i], 0x70bf8003u);
    EXPECT_EQ(p[4 * i + 1] | uint64_t(p[4 * i + 2]) << 32, e.bo->iova + e.offset);
    EXPECT_EQ(p[4 * i + 3], e.size / 4);
  }
  GpuRun r(*this, entries_of(cs));
  ko_cs_finish(&other);
  ko_cs_finish(&cs);
}

// Data of one packet's payload or less is one well-formed no-op the GPU
// runs; more puts the stream in error rather than write a bad header or past
// the reservation.
TEST_F(KoCs, DataNopCountsUpToOnePacket) {
  const std::vector<uint32_t> data(0x10000, 0xdada);
  struct Case {
    uint32_t count, align;
    bool fits;
  } const cases[] = {{0x7fff, 1, true}, {0x7ffd, 3, true}, {0x7ffe, 4, false},
                     {0x8000, 1, false}, {0xffff, 1, false}, {0x10000, 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    ko_cs cs;
    ko_cs_init(&cs, dev, KO_CS_MODE_GROW, 0x10000, "test cs"); // one buffer for all
    mem_write(&cs, target()->iova, 1);
    const uint64_t g = ko_cs_emit_data_nop(&cs, data.data(), c.count, c.align);
    mem_write(&cs, target()->iova + 4, 2);
    ko_cs_end(&cs);
    if (c.fits) {
      ASSERT_EQ(cs.error, VK_SUCCESS);
      ASSERT_NE(g, 0u);
      ASSERT_EQ(cs.entry_count, 1u);
      const uint32_t *w = words_at(cs.entries[0]);
      const uint32_t payload = c.count + c.align - 1;
      EXPECT_EQ(w[4], ko_pkt7_hdr(KO_CP_NOP, payload));
      EXPECT_EQ(cs.entries[0].size, 4 * (4 + 1 + payload + 4));
      const uint32_t *copied = w + (g - (cs.entries[0].bo->iova + cs.entries[0].offset)) / 4;
      EXPECT_EQ(copied[0], 0xdadau);
      EXPECT_EQ(copied[c.count - 1], 0xdadau);
      GpuRun r(*this, entries_of(cs));
      EXPECT_EQ(static_cast<const uint32_t *>(target()->map)[1], 2u) << "the packet after the data did not run";
    } else {
      EXPECT_EQ(g, 0u);
      EXPECT_EQ(cs.error, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    }
    ko_cs_finish(&cs);
  }
}

TEST_F(KoCs, FailedGrowthLeavesAConsistentStream) {
  ko_cs cs, pool, sub;
  ko_cs_init(&cs, dev, KO_CS_MODE_GROW, 64, "test cs");
  ko_cs_init(&pool, dev, KO_CS_MODE_SUB_STREAM, 64, "pool");
  ko_cs_emit_pkt7(&cs, KO_CP_NOP, 0);
  ko_cs_cond_begin(&cs, kThreadA);

  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, ENOMEM, 2);
  EXPECT_EQ(ko_cs_reserve_space(&cs, 100), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(ko_cs_begin_sub_stream_aligned(&pool, 8, 1, &sub), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, 0, 0);

  // Every later reservation keeps the first error; writing goes on into
  // the sink without harm.
  EXPECT_EQ(ko_cs_reserve_space(&cs, 1), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(ko_cs_get_cur_iova(&cs), 0u);
  for (int i = 0; i < 1000; i++) ko_cs_emit_pkt7(&cs, KO_CP_NOP, 9), cs.cur += 9;
  const uint32_t data[4] = {};
  EXPECT_EQ(ko_cs_emit_data_nop(&cs, data, 4, 4), 0u);
  const std::string text(70000, 'y');
  ko_cs_emit_debug_string(&cs, text.data(), int(text.size()));
  cs.crb(8).add(1, 2).close();
  ko_cs_cond_end(&cs);
  ko_cs_set_writeable(&cs, true);
  EXPECT_FALSE(cs.writeable);
  ko_cs_end(&cs);
  // The entry closed before the failure is all there is, and it runs.
  ASSERT_EQ(cs.entry_count, 1u);
  EXPECT_EQ(cs.entries[0].size, 16u);
  EXPECT_EQ(words_at(cs.entries[0])[0], ko_pkt7_hdr(KO_CP_NOP, 0)) << "the closed entry was overwritten";
  { GpuRun r(*this, entries_of(cs)); }

  // The carved piece of a failed pool is an error stream, its entry empty.
  EXPECT_EQ(sub.error, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  mem_write(&sub, 0, 0);
  const ko_cs_entry none = ko_cs_end_sub_stream(&pool, &sub);
  EXPECT_EQ(none.bo, nullptr);
  EXPECT_EQ(none.size, 0u);
  const ko_draw_state ds = ko_cs_draw_state_end(&pool, &sub);
  EXPECT_EQ(ds.iova, 0u);
  ko_cs_call_entry(&cs, &none); // nothing to call

  // A reset makes both healthy again.
  ko_cs_reset(&cs);
  ko_cs_reset(&pool);
  EXPECT_EQ(cs.error, VK_SUCCESS);
  EXPECT_EQ(cs.entry_count, 0u);
  ko_cs_emit_pkt7(&cs, KO_CP_NOP, 0);
  ko_cs_end(&cs);
  EXPECT_EQ(cs.entry_count, 1u);
  ASSERT_EQ(ko_cs_begin_sub_stream_aligned(&pool, 8, 1, &sub), VK_SUCCESS);
  EXPECT_NE(ko_cs_end_sub_stream(&pool, &sub).bo, nullptr);

  // Host memory: a full entry array that cannot grow puts the stream in
  // error; adding entries fails without it.
  ko_cs other;
  ko_cs_init(&other, dev, KO_CS_MODE_GROW, 64, "other");
  ko_cs_emit_pkt7(&other, KO_CP_NOP, 0);
  ko_cs_end(&other);
  host.budget = 0;
  for (uint32_t i = cs.entry_count; i < cs.entry_capacity; i++)
    ASSERT_EQ(ko_cs_add_entries(&cs, &other), VK_SUCCESS);
  EXPECT_EQ(ko_cs_add_entries(&cs, &other), VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(cs.error, VK_SUCCESS);
  EXPECT_EQ(ko_cs_reserve_space(&cs, 1), VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(cs.error, VK_ERROR_OUT_OF_HOST_MEMORY);
  host.budget = -1;

  std::vector<uint32_t> ids;
  for (const ko_cs *s : {&cs, &pool, &other})
    for (const ko_bo_array *l : {&s->read_only, &s->read_write})
      for (uint32_t i = 0; i < l->bo_count; i++) ids.push_back(l->bos[i]->gem_handle);
  ko_cs_finish(&other);
  ko_cs_finish(&pool);
  ko_cs_finish(&cs);
  for (uint32_t id : ids) EXPECT_FALSE(kernel_info(id));
}

// With performance queries the device carves one stream per counter pass
// from "device sub cs".
TEST_F(KoGpu, DevicePerformancePassStreams) {
  open_instance("740", KO_DEBUG_PERFC);
  // The counter tables that would report the GPU's counters are not there
  // yet; stand the GPU up as having them.
  pdev->has_perfcntrs = true;
  ko_physical_device_fill_caps(pdev);
  VkPhysicalDevicePerformanceQueryFeaturesKHR perf = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PERFORMANCE_QUERY_FEATURES_KHR};
  perf.performanceCounterQueryPools = VK_TRUE;
  const char *ext = "VK_KHR_performance_query";
  ASSERT_EQ(create_device(&perf, 1, &ext), VK_SUCCESS);
  ASSERT_TRUE(dev->perfcntrs_pass_cs_entries);
  EXPECT_STREQ(dev->sub_cs.name, "device sub cs");
  std::vector<ko_cs_entry> passes(dev->perfcntrs_pass_cs_entries, dev->perfcntrs_pass_cs_entries + 32);
  for (uint32_t j = 0; j < 32; j++) {
    const ko_cs_entry &e = passes[j];
    ASSERT_EQ(e.size, 12u) << j;
    const uint32_t *w = words_at(e);
    EXPECT_EQ(w[0], ko_pkt4_hdr(0x887, 1));
    EXPECT_EQ(w[1], 1u << j);
    EXPECT_EQ(w[2], ko_pkt7_hdr(KO_CP_WAIT_FOR_ME, 0));
  }
  GpuRun r(*this, passes);
  EXPECT_EQ(r.s->packet_count, 64u);
  const uint32_t sub_bo = dev->sub_cs.read_only.bos[0]->gem_handle;
  close_device();
  EXPECT_FALSE(kernel_info(sub_bo));

  // Without the feature there are none: the sub-stream holds only the bin
  // preambles.
  ASSERT_EQ(create_device(), VK_SUCCESS);
  EXPECT_EQ(dev->perfcntrs_pass_cs_entries, nullptr);
  EXPECT_EQ(dev->sub_cs.read_only.bo_count, 1u);
}

} // namespace

} // namespace ko_cs_test
