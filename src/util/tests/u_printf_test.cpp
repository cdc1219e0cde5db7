// printf conversion positions, lengths and the printf record format.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <vector>

#include "util/blob.h"
#include "util/u_printf.h"

namespace u_printf_test {

namespace {

// Covers scanning of format strings, measuring of formatted output, and storing format records in
// a blob and reading them back. The scan returns the index of the conversion letter, not of its
// percent sign, and (size_t)-1 when there is none. Records are written, checked for their exact
// layout, read into a ralloc context and then read again from shortened or corrupt data, which has
// to give null and a count of 0 for each truncated length.
TEST(UPrintf, NextSpecPos) {
  struct {
    const char *fmt;
    size_t pos, expected;
  } cases[] = {
      {"%%d %5.2f", 0, 8},      {"100%%", 0, (size_t)-1}, {"%d and %s", 0, 1},
      {"%d and %s", 2, 8},      {"%-08lx", 0, 5},          {"no specs", 0, (size_t)-1},
      {"%5.2", 0, (size_t)-1},  {"%%%d", 0, 3},
  };
  for (const auto &c : cases) EXPECT_EQ(util_printf_next_spec_pos(c.fmt, c.pos), c.expected) << c.fmt;
  EXPECT_EQ(util_printf_next_spec_pos(nullptr, 0), (size_t)-1);
}

// Turns variable arguments into the va_list that u_printf_length takes.
size_t length_of(const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  size_t n = u_printf_length(fmt, va);
  va_end(va);
  return n;
}

TEST(UPrintf, Length) {
  EXPECT_EQ(length_of("%d", 12345), 5u);
  // "key=00000001" has 12 characters; the terminator is not counted.
  EXPECT_EQ(length_of("%s=%08x", "key", 1u), 12u);
  EXPECT_EQ(length_of(""), 0u);
}

TEST(UPrintf, RecordsRoundTrip) {
  uint32_t sizes0[] = {4, 8, 4};
  // The inner NUL is part of the data: 7 characters, NUL, 4 characters and the final NUL make 13
  // bytes. Code that used strlen would lose the tail.
  char strings0[] = "v=%d %f\0tail";
  uint32_t sizes1[] = {8};
  char strings1[] = "x";
  u_printf_info in[] = {
      {3, sizes0, sizeof(strings0), strings0},
      {1, sizes1, 1, strings1}, // odd string size: the next record is padded
      {0, nullptr, 0, nullptr},
  };
  blob b;
  blob_init(&b);
  u_printf_serialize_info(&b, in, 3);
  ASSERT_FALSE(b.out_of_memory);
  // count, then {3, 13, 3 sizes, 13 bytes, 3 padding}, {1, 1, 1 size, 1 byte, 3 padding}, {0, 0}.
  EXPECT_EQ(b.size, 4u + (8 + 12 + 13 + 3) + (8 + 4 + 1 + 3) + 8);
  uint32_t word;
  // Offset 40 is where the second record starts if the padding is right, so its argument count of
  // 1 must be found there.
  memcpy(&word, b.data + 4 + 8 + 12 + 13 + 3, 4);
  EXPECT_EQ(word, 1u);

  void *ctx = ralloc_context(nullptr);
  blob_reader r;
  blob_reader_init(&r, b.data, b.size);
  unsigned count = 0;
  u_printf_info *out = u_printf_deserialize_info(ctx, &r, &count);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(count, 3u);
  for (unsigned i = 0; i < 3; i++) {
    EXPECT_EQ(out[i].num_args, in[i].num_args);
    EXPECT_EQ(out[i].string_size, in[i].string_size);
    if (in[i].num_args) {
      EXPECT_EQ(memcmp(out[i].arg_sizes, in[i].arg_sizes, in[i].num_args * 4), 0);
    }
    if (in[i].string_size) {
      EXPECT_EQ(memcmp(out[i].strings, in[i].strings, in[i].string_size), 0);
    }
  }
  // The array belongs to ctx and its members belong to the array, so freeing either parent
  // releases everything below it.
  EXPECT_EQ(ralloc_parent(out), ctx);
  EXPECT_EQ(ralloc_parent(out[0].arg_sizes), out);
  EXPECT_EQ(ralloc_parent(out[1].strings), out);

  // Every truncation of the data is refused.
  for (size_t len = 0; len < b.size; len++) {
    blob_reader_init(&r, b.data, len);
    EXPECT_EQ(u_printf_deserialize_info(ctx, &r, &count), nullptr) << len;
    EXPECT_EQ(count, 0u);
  }
  ralloc_free(ctx);
  blob_finish(&b);
}

TEST(UPrintf, NoRecordsAndCorruptCounts) {
  blob b;
  blob_init(&b);
  u_printf_serialize_info(&b, nullptr, 0);
  EXPECT_EQ(b.size, 4u);
  blob_reader r;
  blob_reader_init(&r, b.data, b.size);
  // Starting at 99 shows that count is really written. An empty list still returns a non-null
  // pointer, because null is the sign of failure.
  unsigned count = 99;
  void *ctx = ralloc_context(nullptr);
  EXPECT_NE(u_printf_deserialize_info(ctx, &r, &count), nullptr);
  EXPECT_EQ(count, 0u);

  // A record claiming four billion arguments.
  uint32_t words[] = {1, 0xffffffffu, 0};
  blob_reader_init(&r, words, sizeof(words));
  EXPECT_EQ(u_printf_deserialize_info(ctx, &r, &count), nullptr);
  // This claims 0x80000000 records. Even empty ones take 8 bytes each, 16 GiB in total, but only 8
  // bytes follow the count.
  uint32_t many[] = {0x80000000u, 0, 0};
  blob_reader_init(&r, many, sizeof(many));
  EXPECT_EQ(u_printf_deserialize_info(ctx, &r, &count), nullptr);
  ralloc_free(ctx);
  blob_finish(&b);
}

} // namespace

} // namespace u_printf_test
