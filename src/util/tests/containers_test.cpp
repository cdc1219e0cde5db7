// u_vector, util_sparse_array, u_worklist, the thread-local sort, memstream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "util/memstream.h"
#include "util/ralloc.h"
#include "util/sparse_array.h"
#include "util/u_qsort.h"
#include "util/u_vector.h"
#include "util/u_worklist.h"

namespace containers_test {

namespace {

// Empties the vector and relies on null from u_vector_remove as the end mark. Each removed element
// is read before any further add could reuse its slot.
std::vector<uint64_t> drain(u_vector *v) {
  std::vector<uint64_t> out;
  while (uint64_t *p = (uint64_t *)u_vector_remove(v))
    out.push_back(*p);
  return out;
}

// Growth from every wrap position keeps FIFO order.
TEST(Vector, GrowthKeepsOrderFromEveryWrapPosition) {
  // Four slots and eight shifts move the starting point twice around the ring, so growth has to
  // copy contents that are split at every possible place.
  for (uint32_t shift = 0; shift < 8; shift++) {
    u_vector v;
    ASSERT_TRUE(u_vector_init_pow2(&v, 4, 8));
    // Each add and remove pair advances head and tail together and leaves the vector empty.
    for (uint32_t i = 0; i < shift; i++) {
      *(uint64_t *)u_vector_add(&v) = 0;
      u_vector_remove(&v);
    }
    for (uint64_t i = 0; i < 4; i++)
      *(uint64_t *)u_vector_add(&v) = i;
    // Sizes are in bytes: four elements of 8 fill 32 without growth, and the fifth doubles it to
    // 64.
    EXPECT_EQ(v.size, 32u);
    *(uint64_t *)u_vector_add(&v) = 4;
    EXPECT_EQ(v.size, 64u);
    EXPECT_EQ(u_vector_length(&v), 5u);
    for (uint64_t i = 5; i < 20; i++)
      *(uint64_t *)u_vector_add(&v) = i;
    std::vector<uint64_t> expect;
    for (uint64_t i = 0; i < 20; i++)
      expect.push_back(i);
    EXPECT_EQ(drain(&v), expect) << "tail offset " << shift;
    EXPECT_EQ(u_vector_remove(&v), nullptr);
    u_vector_finish(&v);
  }
}

TEST(Vector, CountersWrapAt32Bits) {
  u_vector v;
  ASSERT_TRUE(u_vector_init_pow2(&v, 2, 8));
  // Tail is 2^32 - 16. After two adds head has wrapped to 0, and head - tail in 32-bit arithmetic
  // is still 16, the full size, so the third add must grow the vector exactly at the wrap.
  v.head = v.tail = UINT32_MAX - 15;  // two elements before the counters wrap
  for (uint64_t i = 0; i < 7; i++)
    *(uint64_t *)u_vector_add(&v) = i;
  uint64_t n = 0;
  void *elem;
  // Walking does not remove anything, which is why drain still finds all seven.
  u_vector_foreach(elem, &v) EXPECT_EQ(*(uint64_t *)elem, n++);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(drain(&v), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
  u_vector_finish(&v);
}

TEST(SparseArray, ZeroedStableElements) {
  for (size_t node_size : {1u, 2u, 8u, 64u}) {
    util_sparse_array arr;
    util_sparse_array_init(&arr, 24, node_size);
    // Neighbours on both sides of node boundaries (7 and 8, 63 and 64), then indices that need
    // more levels, up to the largest 64-bit value.
    const uint64_t indices[] = {0, 1, 7, 8, 63, 64, 4096, 1u << 20, UINT32_MAX, 1ull << 40,
                                UINT64_MAX};
    std::vector<void *> ptrs;
    for (uint64_t i : indices) {
      uint8_t *p = (uint8_t *)util_sparse_array_get(&arr, i);
      for (int b = 0; b < 24; b++)
        ASSERT_EQ(p[b], 0) << i;
      // The fill is between 1 and 251, so if two indices shared memory, the later one would fail
      // the zero check above.
      memset(p, (int)(i % 251) + 1, 24);
      ptrs.push_back(p);
    }
    for (size_t k = 0; k < ptrs.size(); k++) {
      // The array has gained levels since these pointers were handed out, and they must still be
      // the ones returned.
      EXPECT_EQ(util_sparse_array_get(&arr, indices[k]), ptrs[k]);
      EXPECT_EQ(((uint8_t *)ptrs[k])[23], (uint8_t)(indices[k] % 251 + 1));
    }
    util_sparse_array_finish(&arr);
  }
}

// All threads ask for the same indices in the same order, so they race to create the same nodes.
// Had two of them kept different copies, the pointers would differ and the counts would fall short
// of four.
TEST(SparseArray, ConcurrentLookupsAgree) {
  util_sparse_array arr;
  util_sparse_array_init(&arr, sizeof(std::atomic<uint32_t>), 16);
  constexpr int threads = 4, per_thread = 3000;
  std::vector<std::vector<void *>> seen(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) {
        uint64_t index = (uint64_t)i * 977;  // spread over several levels
        // Fresh elements are zeroed, so the counter starts at 0 without being initialised.
        auto *counter = (std::atomic<uint32_t> *)util_sparse_array_get(&arr, index);
        counter->fetch_add(1);
        // Each thread appends only to its own vector, so this needs no lock.
        seen[t].push_back(counter);
      }
    });
  }
  for (auto &th : pool)
    th.join();
  for (int i = 0; i < per_thread; i++) {
    for (int t = 1; t < threads; t++)
      ASSERT_EQ(seen[t][i], seen[0][i]) << i;
    ASSERT_EQ(((std::atomic<uint32_t> *)seen[0][i])->load(), (uint32_t)threads);
  }
  util_sparse_array_finish(&arr);
}

// The worklist macros are given the name of the index field. It identifies the item, so it must be
// unique and below the size passed to u_worklist_init.
struct Item {
  int value;
  uint32_t index;
};

TEST(Worklist, PushOrderAndDuplicates) {
  void *ctx = ralloc_context(nullptr);
  Item items[40];
  for (uint32_t i = 0; i < 40; i++)
    items[i] = {(int)i * 10, i};
  u_worklist w;
  u_worklist_init(&w, 40, ctx);

  // Pushing an item that is already queued does nothing, so 3, 5, 7, 5, 3 leaves 3, 5, 7.
  for (int i : {3, 5, 7, 5, 3})
    u_worklist_push_tail(&w, &items[i], index);
  EXPECT_EQ(w.count, 3u);
  for (int i : {3, 5, 7})
    EXPECT_EQ(u_worklist_pop_head(&w, Item, index), &items[i]);
  EXPECT_TRUE(u_worklist_is_empty(&w));

  // The second push of 2 does not move it to the front: the order stays 3, 2, 1.
  for (int i : {1, 2, 3, 2})
    u_worklist_push_head(&w, &items[i], index);
  for (int i : {3, 2, 1})
    EXPECT_EQ(u_worklist_pop_head(&w, Item, index)->value, i * 10);

  // Every item at once, wrapping the ring; a popped item may be pushed again.
  for (uint32_t round = 0; round < 3; round++) {
    for (uint32_t i = 0; i < 40; i++)
      u_worklist_push_tail(&w, &items[(i + round * 7) % 40], index);
    EXPECT_EQ(w.count, 40u);
    // The list is full, but item 0 is already in it, so the push is ignored and needs no slot.
    u_worklist_push_head(&w, &items[0], index);
    EXPECT_EQ(w.count, 40u);
    for (uint32_t i = 0; i < 40; i++)
      EXPECT_EQ(u_worklist_pop_head(&w, Item, index), &items[(i + round * 7) % 40]);
  }
  u_worklist_fini(&w);
  ralloc_free(ctx);
}

// Orders by remainder, so different numbers with equal remainders compare as equal and may end up
// in any order.
int compare_mod(const void *a, const void *b, void *arg) {
  int m = *(int *)arg;
  int x = *(const int *)a % m, y = *(const int *)b % m;
  return (x > y) - (x < y);
}

TEST(Qsort, ArgumentReachesComparatorOnEveryThread) {
  auto run = [](int m, int seed) {
    std::vector<int> v;
    srand(seed);
    for (int i = 0; i < 5000; i++)
      v.push_back(rand() % 100000);
    util_tls_qsort_r(v.data(), v.size(), sizeof(int), compare_mod, &m);
    for (size_t i = 1; i < v.size(); i++)
      if (v[i - 1] % m > v[i] % m)
        return false;
    return true;
  };
  std::atomic<int> ok{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; t++)
    pool.emplace_back([&, t] {
      // The moduli are all different, 7 to 11 on the first thread and 20 to 24 on the second, so a
      // comparator that received another thread's argument would leave the data in the wrong
      // order.
      for (int k = 0; k < 5; k++)
        ok += run(7 + t * 13 + k, t * 100 + k);
    });
  for (auto &th : pool)
    th.join();
  // Four threads with five sorts each, every success adding 1.
  EXPECT_EQ(ok.load(), 20);
}

TEST(Memstream, CollectsWrittenText) {
  char *buf = nullptr;
  size_t size = 0;
  u_memstream mem;
  ASSERT_TRUE(u_memstream_open(&mem, &buf, &size));
  fprintf(u_memstream_get(&mem), "%s=%d;", "a", 1);
  for (int i = 0; i < 1000; i++)
    fputc('x', u_memstream_get(&mem));
  // The buffer and size are read only after closing, when the stream has flushed them. The size is
  // 4 for "a=1;" plus 1000, and the terminator is not counted.
  EXPECT_EQ(u_memstream_close(&mem), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 1004u);
  EXPECT_EQ(strncmp(buf, "a=1;xxx", 7), 0);
  EXPECT_EQ(buf[size], '\0');
  free(buf);
}

} // namespace

} // namespace containers_test
