// The linear arena and the garbage-collected slab allocator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/ralloc.h"

namespace arena_test {

namespace {

// The linear context's first buffer follows its header inline, so a fresh
// context with a given minimum is ralloc'ed at header + minimum bytes; the
// size of later buffers is seen from where the second buffer switch happens.
TEST(Linear, MinimumBufferSizes) {
  struct Case {
    uint32_t option;
    uint32_t buffer;
  } cases[] = {{0, 2048}, {100, 2048}, {2048, 2048}, {2049, 4096}, {6000, 6144}};
  for (const Case &c : cases) {
    linear_opts opts = {c.option};
    linear_ctx *ctx = linear_context_with_opts(nullptr, &opts);
    // Fill the inline buffer exactly, then one more byte starts a new buffer.
    char *first = (char *)linear_alloc_child(ctx, c.buffer);
    char *next = (char *)linear_alloc_child(ctx, 8);
    EXPECT_NE(next, first + c.buffer) << c.option;
    // A request of the minimum size gets its own block; the buffer stays.
    char *own = (char *)linear_alloc_child(ctx, c.buffer);
    char *after = (char *)linear_alloc_child(ctx, 8);
    EXPECT_EQ(after, next + 8) << c.option;
    EXPECT_EQ(ralloc_parent(own), ctx);
    // The new buffer holds exactly the minimum: 16 bytes used, so this fits...
    EXPECT_EQ((char *)linear_alloc_child(ctx, c.buffer - 16), next + 16) << c.option;
    // ...and this does not.
    EXPECT_NE((char *)linear_alloc_child(ctx, 8), next + c.buffer) << c.option;
    linear_free_context(ctx);
  }
}

// With a maximum, each new buffer is twice the last until it reaches the
// maximum (rounded up like the minimum); each buffer's size shows where the
// next switch happens.
TEST(Linear, BuffersGrowToTheMaximum) {
  struct Case {
    linear_opts opts;
    std::vector<uint32_t> buffers;
  } cases[] = {{{0, 16384}, {2048, 4096, 8192, 16384, 16384}},
               {{6000, 20000}, {6144, 12288, 20480, 20480}},
               {{4096, 1000}, {4096, 4096, 4096}}};
  for (const Case &c : cases) {
    linear_ctx *ctx = linear_context_with_opts(nullptr, &c.opts);
    char *start = (char *)linear_alloc_child(ctx, 8);
    for (uint32_t buffer : c.buffers) {
      EXPECT_EQ((char *)linear_alloc_child(ctx, buffer - 16), start + 8) << buffer;
      EXPECT_EQ((char *)linear_alloc_child(ctx, 8), start + buffer - 8) << buffer;
      // Larger than any buffer: a block of its own, the buffer stays full.
      char *own = (char *)linear_alloc_child(ctx, 40000);
      EXPECT_EQ(ralloc_parent(own), ctx);
      char *next = (char *)linear_alloc_child(ctx, 8);
      EXPECT_NE(next, start + buffer) << buffer;
      start = next;
    }
    linear_free_context(ctx);
  }
}

TEST(Linear, AllocationSpacingAndOversizedRequests) {
  void *parent = ralloc_context(nullptr);
  linear_ctx *ctx = linear_context(parent);
  EXPECT_EQ(ralloc_parent_of_linear_context(ctx), parent);
  char *a = (char *)linear_alloc_child(ctx, 1);
  char *b = (char *)linear_alloc_child(ctx, 9);
  char *c = (char *)linear_alloc_child(ctx, 1);
  EXPECT_EQ((uintptr_t)a % 8, 0u);
  EXPECT_EQ(b, a + 8);
  EXPECT_EQ(c, b + 16);

  char *big = (char *)linear_alloc_child(ctx, 5000);
  memset(big, 1, 5000);
  EXPECT_EQ((char *)linear_alloc_child(ctx, 8), c + 8);

  EXPECT_EQ(linear_alloc_child_array(ctx, SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(linear_alloc_child_array(ctx, (size_t)1 << 31, 2), nullptr);
  uint32_t *z = (uint32_t *)linear_zalloc_child_array(ctx, 4, 300);
  for (int i = 0; i < 300; i++)
    EXPECT_EQ(z[i], 0u);

  EXPECT_EQ(linear_strdup(ctx, nullptr), nullptr);
  char *s = linear_strdup(ctx, "abc");
  EXPECT_STREQ(s, "abc");
  char *s2 = linear_strdup(ctx, "x");
  EXPECT_EQ(s2, s + 8);
  EXPECT_STREQ(linear_asprintf(ctx, "%d-%s", 12, "ab"), "12-ab");
  linear_free_context(nullptr);
  ralloc_free(parent);
}

TEST(Gc, SizeClassBoundariesAndAlignment) {
  gc_ctx *ctx = gc_context(nullptr);
  struct Case {
    size_t size, alignment;
    bool large;
    size_t pad;  // header area in front of the object
  } cases[] = {
      {1, 1, false, 4},    {28, 4, false, 4},  {29, 4, false, 4},  {508, 4, false, 4},
      {509, 4, true, 4},   {504, 8, false, 8}, {505, 8, true, 8},  {1, 16, false, 16},
      {496, 16, false, 16}, {497, 16, true, 16}, {100000, 8, true, 8},
  };
  for (const Case &c : cases) {
    uint8_t *p = (uint8_t *)gc_zalloc_size(ctx, c.size, c.alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % (c.alignment < 2 ? 2 : c.alignment), 0u) << c.size;
    EXPECT_EQ(p[c.size - 1], 0);
    if (c.pad != 4) {
      EXPECT_EQ(p[-1], 0x80 | (c.pad - 4)) << c.size;
    }
    // A large object is a ralloc block of its own under the context.
    if (c.large) {
      EXPECT_EQ(ralloc_parent(p - c.pad), ctx) << c.size;
    }
    EXPECT_EQ(gc_get_context(p), ctx);
    gc_free(p);
  }
  EXPECT_EQ(gc_alloc_size(ctx, 8, 32), nullptr);
  ralloc_free(ctx);
}

// The first object of a class opens its slab; those after it come from the
// slab already open: each lies one block of its class after the one before,
// and a freed one is handed out again, whatever the alignment asked.
TEST(Gc, OpenSlabBlocksFollowTheirClass) {
  gc_ctx *ctx = gc_context(nullptr);
  struct Case {
    size_t size, alignment, block;
  } cases[] = {
      {1, 0, 32},   {28, 4, 32},  {29, 4, 64},  {24, 8, 32},  {25, 8, 64},   {1, 16, 32},
      {17, 16, 64}, {508, 4, 512}, {504, 8, 512}, {496, 16, 512}, {200, 2, 224},
  };
  for (const Case &c : cases) {
    char *a = (char *)gc_alloc_size(ctx, c.size, c.alignment);
    char *b = (char *)gc_alloc_size(ctx, c.size, c.alignment);
    char *d = (char *)gc_zalloc_size(ctx, c.size, c.alignment);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b - a, (ptrdiff_t)c.block) << c.size << " " << c.alignment;
    EXPECT_EQ(d - b, (ptrdiff_t)c.block) << c.size << " " << c.alignment;
    EXPECT_EQ((uintptr_t)d % (c.alignment < 2 ? 2 : c.alignment), 0u);
    EXPECT_EQ(gc_get_context(d), ctx);
    gc_free(b);
    EXPECT_EQ(gc_alloc_size(ctx, c.size, c.alignment), b) << c.size;
    // Beyond what slabs give, with their slab open.
    EXPECT_EQ(gc_alloc_size(ctx, c.size, 3), nullptr);
    EXPECT_EQ(gc_alloc_size(ctx, c.size, 32), nullptr);
  }
  ralloc_free(ctx);
}

TEST(Gc, SlabsFillRecycleAndRelease) {
  gc_ctx *ctx = gc_context(nullptr);
  // 1022 blocks of 32 bytes fit one slab; the next one opens a second slab.
  std::vector<void *> objs;
  for (int i = 0; i < 1023; i++)
    objs.push_back(gc_alloc_size(ctx, 20, 4));
  const uintptr_t first = (uintptr_t)objs[0];
  for (int i = 1; i < 1022; i++)
    EXPECT_EQ((uintptr_t)objs[i], first + 32 * i);
  EXPECT_NE((uintptr_t)objs[1022], first + 32 * 1022);

  // A freed block is handed out again.
  gc_free(objs[5]);
  EXPECT_EQ(gc_alloc_size(ctx, 20, 4), objs[5]);

  // Emptying the second slab while the first has free blocks releases it;
  // a new allocation then comes from the first slab.
  gc_free(objs[7]);
  gc_free(objs[1022]);
  EXPECT_EQ(gc_alloc_size(ctx, 20, 4), objs[7]);

  // Freeing everything keeps the only slab of the class for reuse; its free
  // list hands back the most recently freed block first.
  for (int i = 0; i < 1022; i++)
    gc_free(objs[i]);
  EXPECT_EQ(gc_alloc_size(ctx, 20, 4), objs[1021]);
  EXPECT_EQ(gc_alloc_size(ctx, 20, 4), objs[1020]);
  ralloc_free(ctx);
}

int large_frees;
void count_large_free(void *) { large_frees++; }

TEST(Gc, SweepFreesUnmarkedObjects) {
  void *parent = ralloc_context(nullptr);
  gc_ctx *ctx = gc_context(parent);
  std::vector<char *> small, large;
  for (int i = 0; i < 300; i++) {
    small.push_back((char *)gc_alloc_size(ctx, 40 + i % 200, 8));
    memset(small.back(), i, 40);
  }
  for (int i = 0; i < 5; i++) {
    large.push_back((char *)gc_alloc_size(ctx, 2000, 8));
    ralloc_set_destructor(large.back() - 8, count_large_free);
  }
  large_frees = 0;

  gc_sweep_start(ctx);
  for (int i = 0; i < 300; i += 3)
    gc_mark_live(ctx, small[i]);
  gc_mark_live(ctx, small[1]);
  gc_mark_live(ctx, small[1]);  // marked twice: not live
  gc_mark_live(ctx, large[2]);
  char *during = (char *)gc_alloc_size(ctx, 40, 8);
  gc_sweep_end(ctx);
  EXPECT_EQ(large_frees, 4);

  // Survivors are intact; reuse of freed blocks never hands out a survivor.
  for (int i = 0; i < 300; i += 3)
    EXPECT_EQ(small[i][39], (char)i);
  EXPECT_EQ(gc_get_context(large[2]), ctx);
  EXPECT_EQ(ralloc_parent(large[2] - 8), ctx);
  memset(during, 0, 40);
  std::vector<char *> fresh;
  for (int i = 0; i < 400; i++) {
    char *p = (char *)gc_alloc_size(ctx, 40, 8);
    for (int j = 0; j < 300; j += 3)
      ASSERT_NE(p, small[j]);
    ASSERT_NE(p, during);
    fresh.push_back(p);
  }

  // Nothing marked: everything allocated before the collection goes.
  gc_sweep_start(ctx);
  gc_sweep_end(ctx);
  EXPECT_EQ(large_frees, 5);
  char *again = (char *)gc_alloc_size(ctx, 40, 8);
  EXPECT_NE(again, nullptr);
  ralloc_free(parent);  // ASan: no leak, nothing freed twice
}

} // namespace

} // namespace arena_test
