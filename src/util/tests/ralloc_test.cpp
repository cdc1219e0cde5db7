/*
 * Checks the hierarchical allocator by watching which blocks die, and in what order, when a parent
 * is freed. Most ownership tests build their trees from string blocks whose destructor logs the
 * string into one shared vector, then compare that log with an exact sequence. The log is emptied
 * before each test, and again inside a test where a second phase needs a fresh record. The
 * remaining tests look at alignment, size overflow, zeroing and the string and printf helpers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/ralloc.h"

namespace ralloc_test {

namespace {

// Destructors append the name stored at the start of their block, which also
// shows the block's memory is still intact when the destructor runs.
std::vector<std::string> freed;

// Reads the block as a C string, so it may only be attached to blocks that hold terminated text.
void record_destructor(void *p) { freed.push_back((const char *)p); }

// The returned string is itself a ralloc block, so the tests pass it on as the parent of further
// blocks.
char *named(const void *ctx, const char *name) {
  char *p = ralloc_strdup(ctx, name);
  ralloc_set_destructor(p, record_destructor);
  return p;
}

class Ralloc : public ::testing::Test {
protected:
  void SetUp() override { freed.clear(); }
};

TEST_F(Ralloc, NullArgumentsAreHarmless) {
  ralloc_free(nullptr);
  void *ctx = ralloc_context(nullptr);
  ralloc_steal(ctx, nullptr);
  EXPECT_EQ(ralloc_parent(nullptr), nullptr);
  EXPECT_EQ(ralloc_parent(ctx), nullptr);
  ralloc_adopt(ctx, nullptr);
  EXPECT_EQ(ralloc_strdup(ctx, nullptr), nullptr);
  ralloc_free(ctx);
}

TEST_F(Ralloc, FreeRunsEveryDestructorOnceChildrenNewestFirst) {
  char *ctx = named(nullptr, "ctx");
  char *a = named(ctx, "A");
  named(a, "A1");
  char *b = named(ctx, "B");
  named(b, "B1");
  named(b, "B2");
  EXPECT_EQ(ralloc_parent(a), ctx);
  ralloc_free(ctx);
  // Siblings go newest first and a block's children go before the block: B precedes A, yet B2 and
  // B1 precede B.
  EXPECT_EQ(freed, (std::vector<std::string>{"B2", "B1", "B", "A1", "A", "ctx"}));
}

TEST_F(Ralloc, FreeingAChildDetachesItOnly) {
  char *ctx = named(nullptr, "ctx");
  named(ctx, "A");
  char *b = named(ctx, "B");
  named(ctx, "C");
  // B sits between two siblings, so removing it must join C and A; the second free finds both only
  // if that link was repaired.
  ralloc_free(b);
  EXPECT_EQ(freed, (std::vector<std::string>{"B"}));
  ralloc_free(ctx);
  EXPECT_EQ(freed, (std::vector<std::string>{"B", "C", "A", "ctx"}));
}

TEST_F(Ralloc, UserPointersAre16ByteAligned) {
  void *ctx = ralloc_context(nullptr);
  // The sizes straddle multiples of 16 and include 0; growing to size * 3 + 1 turns 0 into 1 and
  // 4095 into 12286.
  for (size_t size : {0, 1, 7, 15, 16, 17, 100, 4095}) {
    void *p = ralloc_size(ctx, size);
    EXPECT_EQ((uintptr_t)p % 16, 0u) << size;
    p = reralloc_size(ctx, p, size * 3 + 1);
    EXPECT_EQ((uintptr_t)p % 16, 0u) << size;
  }
  ralloc_free(ctx);
}

TEST_F(Ralloc, ReallocKeepsTreeLinks) {
  char *ctx = named(nullptr, "ctx");
  named(ctx, "A");
  char *b = named(ctx, "B");
  named(ctx, "C");
  char *b1 = named(b, "B1");
  char *b2 = named(b, "B2");
  // Grow until the block moves, then check every link around it.
  char *moved = b;
  // The null context does not detach the block: its parent is still expected to be ctx. After the
  // move b is only compared as an address. B has siblings on both sides and two children, so a
  // move must update neighbours, parent and children alike.
  for (size_t size = 64; moved == b && size < (64u << 20); size *= 2)
    moved = (char *)reralloc_size(nullptr, moved, size);
  ASSERT_NE(moved, b);
  EXPECT_STREQ(moved, "B");
  EXPECT_EQ(ralloc_parent(moved), ctx);
  EXPECT_EQ(ralloc_parent(b1), moved);
  EXPECT_EQ(ralloc_parent(b2), moved);
  ralloc_free(ctx);
  EXPECT_EQ(freed, (std::vector<std::string>{"C", "B2", "B1", "B", "A", "ctx"}));
}

TEST_F(Ralloc, StealAndAdoptMoveOwnership) {
  char *old_ctx = named(nullptr, "old");
  char *new_ctx = named(nullptr, "new");
  named(new_ctx, "Z");
  char *x = named(old_ctx, "X0");
  named(x, "X1");
  ralloc_steal(new_ctx, x);
  EXPECT_EQ(ralloc_parent(x), new_ctx);

  // old's list is Y, W (newest first); adopt puts it in front of new's list.
  named(old_ctx, "W");
  named(old_ctx, "Y");
  // Adopt moves the children but leaves old_ctx alive and empty, so freeing it logs only its own
  // name.
  ralloc_adopt(new_ctx, old_ctx);
  ralloc_free(old_ctx);
  EXPECT_EQ(freed, (std::vector<std::string>{"old"}));
  freed.clear();
  ralloc_free(new_ctx);
  EXPECT_EQ(freed, (std::vector<std::string>{"Y", "W", "X1", "X0", "Z", "new"}));

  freed.clear();
  void *ctx = ralloc_context(nullptr);
  char *r = named(ctx, "R");
  named(ctx, "S");
  ralloc_adopt(ctx, ctx);  // no-op, not a cycle
  freed.clear();
  // Stealing to a null parent makes R a root, which therefore outlives ctx and needs its own free.
  ralloc_steal(nullptr, r);
  EXPECT_EQ(ralloc_parent(r), nullptr);
  ralloc_free(ctx);
  EXPECT_EQ(freed, (std::vector<std::string>{"S"}));
  ralloc_free(r);
  EXPECT_EQ(freed, (std::vector<std::string>{"S", "R"}));
}

TEST_F(Ralloc, ArraySizesAndZeroing) {
  void *ctx = ralloc_context(nullptr);
  EXPECT_EQ(ralloc_array_size(ctx, SIZE_MAX / 2, 3), nullptr);
  // 2^33 * (2^32 - 1) does not fit in 64 bits; the product must be refused, not wrapped into a
  // small allocation.
  EXPECT_EQ(rzalloc_array_size(ctx, (size_t)1 << 33, UINT32_MAX), nullptr);
  EXPECT_NE(ralloc_array_size(ctx, 8, 0), nullptr);

  uint32_t *z = rzalloc_array(ctx, uint32_t, 5);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(z[i], 0u);

  uint8_t *p = (uint8_t *)ralloc_size(ctx, 20);
  memset(p, 0xab, 20);
  // The caller's old size of 10 decides what is cleared: bytes 10 to 19 held 0xab and must read as
  // zero afterwards.
  p = (uint8_t *)rerzalloc_size(ctx, p, 10, 20);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(p[i], i < 10 ? 0xab : 0) << i;
  memset(p, 0xcd, 20);
  p = (uint8_t *)rerzalloc_size(ctx, p, 20, 10);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(p[i], 0xcd);

  uint16_t *a = rerzalloc(ctx, (uint16_t *)nullptr, uint16_t, 0, 4);
  a[0] = 7;
  a = rerzalloc(ctx, a, uint16_t, 4, 8);
  EXPECT_EQ(a[0], 7);
  EXPECT_EQ(a[7], 0);
  ralloc_free(ctx);
}

char *rewrite(char **str, size_t *start, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  EXPECT_TRUE(ralloc_vasprintf_rewrite_tail(str, start, fmt, args));
  va_end(args);
  return *str;
}

TEST_F(Ralloc, StringHelpers) {
  void *ctx = ralloc_context(nullptr);
  char *s = ralloc_strdup(ctx, "abc");
  EXPECT_TRUE(ralloc_strcat(&s, "def"));
  EXPECT_STREQ(s, "abcdef");
  EXPECT_EQ(ralloc_parent(s), ctx);

  char *f = ralloc_asprintf(ctx, "%s-%d-%05.1f", "x", -3, 2.5);
  EXPECT_STREQ(f, "x--3-002.5");

  char *appended = ralloc_strdup(ctx, "abc");
  EXPECT_TRUE(ralloc_asprintf_append(&appended, "%d", 42));
  EXPECT_STREQ(appended, "abc42");
  EXPECT_EQ(ralloc_parent(appended), ctx);

  char *root = nullptr;
  EXPECT_TRUE(ralloc_asprintf_append(&root, "n=%u", 7u));
  EXPECT_STREQ(root, "n=7");
  EXPECT_EQ(ralloc_parent(root), nullptr);
  ralloc_free(root);

  char *t = ralloc_strdup(ctx, "abcdef");
  // The offset marks where rewriting begins: "ab" stays, "XY" replaces "cdef", and the offset
  // advances to 2 + 2 = 4.
  size_t start = 2;
  EXPECT_STREQ(rewrite(&t, &start, "%s", "XY"), "abXY");
  EXPECT_EQ(start, 4u);

  char *fresh = nullptr;
  // With a null string the incoming offset is ignored and replaced by the new length.
  size_t fresh_start = 99;
  EXPECT_STREQ(rewrite(&fresh, &fresh_start, "%d", 123), "123");
  EXPECT_EQ(fresh_start, 3u);
  ralloc_free(fresh);

  const char bytes[] = {1, 0, 2};
  char *m = (char *)ralloc_memdup(ctx, bytes, 3);
  EXPECT_EQ(memcmp(m, bytes, 3), 0);
  ralloc_free(ctx);
}

// Measures first, then formats with the same list, which works only if measuring leaves args
// unconsumed. For "%100s" the length is 100 while the 64-byte buffer holds 63 characters.
size_t printf_length(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  size_t n = u_printf_length(fmt, args);
  // The list must still be usable afterwards.
  char buf[64];
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  EXPECT_EQ(strlen(buf), n < sizeof(buf) ? n : sizeof(buf) - 1);
  return n;
}

TEST_F(Ralloc, PrintfLength) {
  EXPECT_EQ(printf_length("%d", 12345), 5u);
  EXPECT_EQ(printf_length(""), 0u);
  EXPECT_EQ(printf_length("%100s", "a"), 100u);
}

} // namespace

} // namespace ralloc_test
