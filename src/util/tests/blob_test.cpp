/*
 * Checks the growable byte buffer and its reader: capacity growth, alignment padding, fixed
 * storage, patching of earlier bytes and behaviour at the end of the data. Writers append at the
 * blob's size, and numbers are padded to their own width first, so a reader gets the values back
 * only by making the matching calls in the same order. Both sides carry a sticky failure flag,
 * out_of_memory for the blob and overrun for the reader, which lets a caller issue a whole series
 * of calls and test once at the end. write_record and read_record are such a matching pair, shared
 * by the round-trip and truncation tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "util/blob.h"

namespace blob_test {

namespace {

// The expected sizes follow one rule: the new capacity is the larger of twice the old one (4096
// for an empty blob) and the old one plus the request. For {1, 10000} that is max(8192, 4096 +
// 10000) = 14096, although only 10001 bytes are used.
TEST(Blob, GrowthSizes) {
  struct Case {
    std::vector<size_t> writes;
    size_t allocated;
  } cases[] = {
      {{1}, 4096},
      {{4096}, 4096},
      {{4096, 1}, 8192},
      {{10000}, 10000},
      {{1, 10000}, 4096 + 10000},
      {{5000, 5000}, 10000},
  };
  for (const Case &c : cases) {
    blob b;
    blob_init(&b);
    std::vector<uint8_t> src(20000, 0x11);
    for (size_t n : c.writes)
      ASSERT_TRUE(blob_write_bytes(&b, src.data(), n));
    EXPECT_EQ(b.allocated, c.allocated) << c.writes.size() << " " << c.writes[0];
    blob_finish(&b);
  }
}

// Offsets run 0 to 1 for the byte, padding to 4 and up to 8 for the 32-bit value, 9 for the next
// byte, padding to 10 and up to 12, then padding to 16 and up to 24.
TEST(Blob, AlignedWritesPadWithZeros) {
  blob b;
  blob_init(&b);
  blob_write_uint8(&b, 0xff);
  blob_write_uint32(&b, 0xdeadbeef);
  EXPECT_EQ(b.size, 8u);
  EXPECT_EQ(b.data[1] | b.data[2] | b.data[3], 0);
  blob_write_uint8(&b, 1);
  blob_write_uint16(&b, 2);
  EXPECT_EQ(b.size, 12u);
  blob_write_uint64(&b, 3);
  EXPECT_EQ(b.size, 24u);
  EXPECT_TRUE(blob_align(&b, 64));
  EXPECT_EQ(b.size, 64u);
  // The size is already a multiple of 64, so a second alignment adds nothing.
  EXPECT_TRUE(blob_align(&b, 64));
  EXPECT_EQ(b.size, 64u);
  for (size_t i = 24; i < 64; i++)
    EXPECT_EQ(b.data[i], 0);
  blob_finish(&b);
}

// With null storage the blob only counts, yet the capacity of 100 is still enforced. A failed call
// leaves the size where it was.
TEST(Blob, FixedNullStorageCountsAndFailsPastCapacity) {
  blob b;
  blob_init_fixed(&b, nullptr, 100);
  for (int i = 0; i < 100; i++)
    ASSERT_TRUE(blob_write_uint8(&b, (uint8_t)i));
  EXPECT_EQ(b.size, 100u);
  EXPECT_FALSE(b.out_of_memory);
  EXPECT_FALSE(blob_write_uint8(&b, 0));
  EXPECT_TRUE(b.out_of_memory);
  EXPECT_EQ(b.size, 100u);
  // Failure is -1 because 0 is a valid offset, the one a reservation in an empty blob returns.
  EXPECT_EQ(blob_reserve_uint32(&b), -1);
  EXPECT_FALSE(blob_align(&b, 1024));
  EXPECT_EQ(b.size, 100u);
}

TEST(Blob, FixedStorageFailureIsStickyAndKeepsBytes) {
  uint8_t storage[8];
  // The nonzero fill makes the later check of storage[7] meaningful: a zero there can only come
  // from written padding.
  memset(storage, 0xee, sizeof(storage));
  blob b;
  blob_init_fixed(&b, storage, sizeof(storage));
  EXPECT_TRUE(blob_write_uint32(&b, 0x01020304));
  EXPECT_TRUE(blob_write_uint8(&b, 9));
  EXPECT_FALSE(blob_write_uint64(&b, 5)); // pads to 8, then has no room
  EXPECT_TRUE(b.out_of_memory);
  EXPECT_EQ(b.size, 8u);
  EXPECT_EQ(storage[4], 9);
  EXPECT_EQ(storage[7], 0);
  // Winding the size back makes three bytes free again, so only the recorded failure can refuse
  // the next write.
  b.size = 5;
  EXPECT_FALSE(blob_write_uint8(&b, 1)); // would fit, but the failure sticks
  EXPECT_EQ(storage[5], 0);
  uint32_t first;
  // Copying avoids reading a byte array through a uint32_t pointer, and compares in the machine's
  // own byte order.
  memcpy(&first, storage, 4);
  EXPECT_EQ(first, 0x01020304u);
}

TEST(Blob, OverwriteBounds) {
  blob b;
  blob_init(&b);
  intptr_t at = blob_reserve_uint32(&b);
  EXPECT_EQ(at, 0);
  blob_write_uint32(&b, 7);
  // The blob holds 8 bytes, so offset 4 is the last place where four bytes fit; offset 5 would end
  // at 9.
  EXPECT_TRUE(blob_overwrite_uint32(&b, b.size - 4, 9));
  EXPECT_FALSE(blob_overwrite_uint32(&b, b.size - 3, 9));
  // The offset plus the length wraps around to 0, so a bounds check that simply added them would
  // accept this.
  EXPECT_FALSE(blob_overwrite_bytes(&b, SIZE_MAX - 1, "ab", 2));
  // An empty overwrite exactly at the end is in range.
  EXPECT_TRUE(blob_overwrite_bytes(&b, b.size, "", 0));
  blob_finish(&b);
}

// One of each writer, read back by the matching reader.
void write_record(blob *b) {
  // Layout: u8 at 0, u16 at 2, "hello" with its terminator at 4 to 9, u32 at 12, the patched word
  // at 16, u64 at 24, three bytes at 32, the hole at 35, alignment to 48, the empty string's
  // terminator at 48 and the last byte at 49, 50 bytes in all. The truncation test relies on these
  // offsets.
  blob_write_uint8(b, 0xa5);
  blob_write_uint16(b, 0xbeef);
  blob_write_string(b, "hello");
  blob_write_uint32(b, 0x12345678);
  intptr_t patch = blob_reserve_uint32(b);
  blob_write_uint64(b, 0x0123456789abcdefull);
  blob_write_bytes(b, "\x01\x02\x03", 3);
  intptr_t hole = blob_reserve_bytes(b, 2);
  blob_align(b, 16);
  blob_write_string(b, "");
  blob_write_uint8(b, 0x5a);
  blob_overwrite_uint32(b, (size_t)patch, 0xcafef00d);
  blob_overwrite_bytes(b, (size_t)hole, "zz", 2);
}

// The three pointers refer into the reader's buffer, so a Record must not be used after that
// buffer is gone.
struct Record {
  uint8_t u8;
  uint16_t u16;
  const char *hello;
  uint32_t u32, patched;
  uint64_t u64;
  uint8_t bytes[3];
  const void *hole;
  const char *empty;
  uint8_t last;
};

// The calls must mirror write_record one for one, including the alignment to 16.
Record read_record(blob_reader *r) {
  Record rec;
  // The marker bytes show whether blob_copy_bytes wrote anything.
  memset(rec.bytes, 0x77, 3);
  rec.u8 = blob_read_uint8(r);
  rec.u16 = blob_read_uint16(r);
  rec.hello = blob_read_string(r);
  rec.u32 = blob_read_uint32(r);
  rec.patched = blob_read_uint32(r);
  rec.u64 = blob_read_uint64(r);
  blob_copy_bytes(r, rec.bytes, 3);
  rec.hole = blob_read_bytes(r, 2);
  blob_reader_align(r, 16);
  rec.empty = blob_read_string(r);
  rec.last = blob_read_uint8(r);
  return rec;
}

TEST(Blob, RoundTripOfEveryWriter) {
  blob b;
  blob_init(&b);
  write_record(&b);
  ASSERT_FALSE(b.out_of_memory);

  // A dry run over null storage with no practical limit must arrive at the same size, which is how
  // a caller can measure before allocating.
  blob counter;
  blob_init_fixed(&counter, nullptr, SIZE_MAX);
  write_record(&counter);
  EXPECT_EQ(counter.size, b.size);

  blob_reader r;
  blob_reader_init(&r, b.data, b.size);
  Record rec = read_record(&r);
  EXPECT_FALSE(r.overrun);
  EXPECT_EQ(r.current, r.end);
  EXPECT_EQ(rec.u8, 0xa5);
  EXPECT_EQ(rec.u16, 0xbeef);
  EXPECT_STREQ(rec.hello, "hello");
  EXPECT_EQ(rec.u32, 0x12345678u);
  EXPECT_EQ(rec.patched, 0xcafef00du);
  EXPECT_EQ(rec.u64, 0x0123456789abcdefull);
  EXPECT_EQ(memcmp(rec.bytes, "\x01\x02\x03", 3), 0);
  EXPECT_EQ(memcmp(rec.hole, "zz", 2), 0);
  EXPECT_STREQ(rec.empty, "");
  EXPECT_EQ(rec.last, 0x5a);
  blob_finish(&b);
}

// Every truncation of a written record overruns; numbers read from the cut
// on are zero, and nothing is read outside the (exactly sized) buffer.
TEST(Blob, TruncationAtEveryByteOverruns) {
  blob b;
  blob_init(&b);
  write_record(&b);
  blob_reader full;
  blob_reader_init(&full, b.data, b.size);
  Record whole = read_record(&full);

  for (size_t len = 0; len < b.size; len++) {
    // The heap block is exactly as long as the cut data, so a memory checker can notice a read
    // beyond it.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
    memcpy(copy.get(), b.data, len);
    blob_reader r;
    blob_reader_init(&r, copy.get(), len);
    Record rec = read_record(&r);
    EXPECT_TRUE(r.overrun) << len;

    // A null pointer passes; otherwise all n bytes must end within the cut data.
    auto inside = [&](const void *p, size_t n) {
      return p == nullptr || ((const uint8_t *)p >= copy.get() &&
                              (const uint8_t *)p + n <= copy.get() + len);
    };
    EXPECT_TRUE(inside(rec.hello, rec.hello ? strlen(rec.hello) + 1 : 0)) << len;
    EXPECT_TRUE(inside(rec.empty, rec.empty ? strlen(rec.empty) + 1 : 0)) << len;
    EXPECT_TRUE(inside(rec.hole, 2)) << len;
    // Each number is either the written value or zero; the last never survives.
    EXPECT_TRUE(rec.u8 == whole.u8 || rec.u8 == 0);
    EXPECT_TRUE(rec.u16 == whole.u16 || rec.u16 == 0);
    EXPECT_TRUE(rec.u32 == whole.u32 || rec.u32 == 0);
    EXPECT_TRUE(rec.patched == whole.patched || rec.patched == 0);
    EXPECT_TRUE(rec.u64 == whole.u64 || rec.u64 == 0);
    // The last byte sits at the end of the record, so each cut removes it.
    EXPECT_EQ(rec.last, 0) << len;
    if (len < 16) {
      EXPECT_EQ(rec.u32, 0u) << len;
    }
    // The written u64 is nonzero, so zero means the overrun has already happened, and the copy
    // that follows must leave its destination untouched.
    if (rec.u64 == 0) {
      EXPECT_EQ(memcmp(rec.bytes, "\x77\x77\x77", 3), 0) << len;
    }
  }
  blob_finish(&b);
}

TEST(Blob, ReaderEdgeCases) {
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  blob_reader r;
  blob_reader_init(&r, six, sizeof(six));
  EXPECT_EQ(blob_read_uint8(&r), 1);
  // The read aligns from 1 to 4, finds two bytes where it needs four and stays there. The position
  // is counted from the start of the buffer, not from its address.
  EXPECT_EQ(blob_read_uint32(&r), 0u);
  EXPECT_EQ(r.current, six + 4);
  EXPECT_TRUE(r.overrun);
  // Two bytes are still left, but the earlier overrun makes number reads return zero.
  EXPECT_EQ(blob_read_uint8(&r), 0);
  EXPECT_EQ(blob_read_uint16(&r), 0);
  EXPECT_EQ(blob_read_uint64(&r), 0u);
  EXPECT_EQ(blob_read_bytes(&r, 0), nullptr);

  const char no_nul[3] = {'a', 'b', 'c'};
  blob_reader_init(&r, no_nul, sizeof(no_nul));
  EXPECT_EQ(blob_read_string(&r), nullptr);
  EXPECT_TRUE(r.overrun);

  // Strings wholly inside the buffer are still returned after an overrun.
  const char strs[] = "ab\0cd";
  blob_reader_init(&r, strs, sizeof(strs));
  // The failed request does not move the position, so the first string is still next.
  EXPECT_EQ(blob_read_bytes(&r, 100), nullptr);
  EXPECT_STREQ(blob_read_string(&r), "ab");
  EXPECT_STREQ(blob_read_string(&r), "cd");
  EXPECT_EQ(blob_read_string(&r), nullptr);

  // Alignment may step past the end; the next read fails without touching it.
  blob_reader_init(&r, six, 5);
  blob_read_uint8(&r);
  // Aligning from 1 to 64 passes the end at 5, so the remaining length must not be computed as an
  // unsigned difference that wraps.
  blob_reader_align(&r, 64);
  EXPECT_EQ(blob_read_string(&r), nullptr);
  EXPECT_TRUE(r.overrun);

  blob_reader_init(&r, nullptr, 0);
  EXPECT_EQ(blob_read_uint32(&r), 0u);
  EXPECT_TRUE(r.overrun);
}

} // namespace

} // namespace blob_test
