/*
 * Checks a growable byte array that typed macros fill and read, with storage from the heap, from
 * the caller or from a ralloc context. The tests follow its capacity, data pointer and owner while
 * elements are added, since these show when the storage moves. Heap arrays are released with
 * util_dynarray_fini, while context storage goes when its context is freed.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "util/ralloc.h"
#include "util/u_dynarray.h"

namespace dynarray_test {

namespace {

TEST(Dynarray, HeapGrowthDoublesFrom64Bytes) {
  util_dynarray a;
  util_dynarray_init(&a, nullptr);
  // Growing by no elements returns null without allocating.
  EXPECT_EQ(util_dynarray_grow_bytes(&a, 0, 4), nullptr);
  EXPECT_EQ(a.data, nullptr);
  util_dynarray_append(&a, uint32_t, 0);
  EXPECT_EQ(a.capacity, 64u);
  for (uint32_t i = 1; i < 16; i++)
    util_dynarray_append(&a, uint32_t, i);
  EXPECT_EQ(a.capacity, 64u);
  // Sixteen elements of 4 bytes fill the 64 exactly, so the seventeenth doubles the capacity.
  util_dynarray_append(&a, uint32_t, 16);
  EXPECT_EQ(a.capacity, 128u);
  EXPECT_EQ(util_dynarray_num_elements(&a, uint32_t), 17u);
  // Appending an element of the array itself while it grows.
  for (uint32_t i = 17; i < 32; i++)
    util_dynarray_append(&a, uint32_t, *util_dynarray_element(&a, uint32_t, i - 17));
  // The array is full at 32 elements, so this append has to grow while its argument still refers
  // to the old storage; the value must be read first.
  util_dynarray_append(&a, uint32_t, *util_dynarray_element(&a, uint32_t, 3));
  EXPECT_EQ(a.capacity, 256u);
  EXPECT_EQ(util_dynarray_top(&a, uint32_t), 3u);
  // Shrinks the used size only; the capacity stays at 256.
  a.size = 17 * 4;
  // One growth bigger than doubling takes exactly what it needs.
  EXPECT_NE(util_dynarray_grow_bytes(&a, 1000, 1), nullptr);
  EXPECT_EQ(a.capacity, 68u + 1000u);

  uint32_t expect = 0;
  util_dynarray_foreach(&a, uint32_t, v) {
    // Stops before the 1000 added bytes, which were never written.
    if (expect == 17)
      break;
    EXPECT_EQ(*v, expect++);
  }
  a.size = 17 * 4;
  EXPECT_EQ(util_dynarray_top(&a, uint32_t), 16u);
  EXPECT_EQ(util_dynarray_pop(&a, uint32_t), 16u);
  EXPECT_EQ(*util_dynarray_element(&a, uint32_t, 3), 3u);
  EXPECT_EQ(util_dynarray_num_elements(&a, uint32_t), 16u);
  util_dynarray_fini(&a);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.capacity, 0u);
}

TEST(Dynarray, OversizedGrowthFailsAndLeavesArrayUnchanged) {
  util_dynarray a;
  util_dynarray_init(&a, nullptr);
  util_dynarray_append(&a, uint8_t, 1);
  struct Case {
    // In turn: a product of 2^32, a zero element size, a sum that passes 32 bits only through the
    // byte already stored, and an element size beyond 32 bits.
    uint32_t count;
    size_t eltsize;
  } cases[] = {{UINT32_MAX / 8 + 1, 8}, {1, 0}, {UINT32_MAX, 1}, {2, (size_t)1 << 32}};
  for (const Case &c : cases) {
    EXPECT_EQ(util_dynarray_grow_bytes(&a, c.count, c.eltsize), nullptr) << c.count;
    EXPECT_EQ(a.size, 1u);
    EXPECT_EQ(a.capacity, 64u);
  }
  util_dynarray_fini(&a);
}

TEST(Dynarray, CallerStorageMovesToHeapOnOverflow) {
  uint32_t storage[4];
  util_dynarray a;
  util_dynarray_init_from_stack(&a, storage, sizeof(storage));
  for (uint32_t i = 0; i < 4; i++)
    util_dynarray_append(&a, uint32_t, i + 10);
  EXPECT_EQ(a.data, (void *)storage);
  // This address serves as a mark that the bytes belong to the caller.
  EXPECT_EQ(a.owner, &util_dynarray_is_data_stack_allocated);

  util_dynarray before;
  util_dynarray_init_from_stack(&before, storage, sizeof(storage));
  util_dynarray_fini(&before); // frees nothing

  // The fifth element no longer fits the 16 bytes, so the contents are copied to the heap and the
  // owner becomes null.
  util_dynarray_append(&a, uint32_t, 14);
  EXPECT_NE(a.data, (void *)storage);
  EXPECT_EQ(a.owner, nullptr);
  EXPECT_EQ(a.capacity, 64u);
  for (uint32_t i = 0; i < 5; i++)
    EXPECT_EQ(*util_dynarray_element(&a, uint32_t, i), i + 10);
  util_dynarray_fini(&a);
}

TEST(Dynarray, ContextOwnedStorageDiesWithContext) {
  void *ctx = ralloc_context(nullptr);
  util_dynarray a;
  util_dynarray_init(&a, ctx);
  for (uint64_t i = 0; i < 100; i++)
    util_dynarray_append(&a, uint64_t, i * i);
  EXPECT_EQ(ralloc_parent(a.data), ctx);
  EXPECT_EQ(*util_dynarray_element(&a, uint64_t, 99), 99u * 99u);
  ralloc_free(ctx); // no fini: the context owns the bytes
}

} // namespace

} // namespace dynarray_test
