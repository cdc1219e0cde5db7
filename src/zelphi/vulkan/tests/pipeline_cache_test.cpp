// Pipeline caches on a real device of the simulated GPU: the data format,
// initial data that is short, foreign or damaged, object kinds turning from
// raw data, weak caches, threads, and the on-disk cache behind it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/blob.h"
#include "vulkan/runtime/vk_pipeline_cache.h"
#include "vulkan/runtime/vk_shader_module.h"
#include "util/zuna_blake3.h"
#include "ko_gpu_fixture.h"

namespace pipeline_cache_test {

namespace {

using bytes = std::vector<uint8_t>;

// A test kind: data must start with "TK"; the rest is its payload.
struct test_object {
  // Has to stay the first member: the callbacks cast between a pointer to this base and a pointer
  // to the whole object.
  vk_pipeline_cache_object base;
  std::string payload;
  // The object's own copy of the key. The base is given a pointer into this string, so it must not
  // change while the object lives.
  std::string key;
};

// Raised by test_new and lowered by the destroy callback, so it shows lost or doubled references.
// Atomic because one test creates and drops objects from several threads.
std::atomic<int> test_objects_live{0};

// Declared ahead because the deserialize callback below creates objects with it, while its
// definition needs the table of callbacks.
vk_pipeline_cache_object *test_new(const void *key, size_t key_size, std::string payload);

// The callbacks that let a cache store a test_object. Serialize writes the two-byte tag and then
// the payload, and deserialize takes the same bytes apart again.
const vk_pipeline_cache_object_ops test_ops = {
    .serialize =
        [](vk_pipeline_cache_object *o, blob *b) {
          auto *t = reinterpret_cast<test_object *>(o);
          blob_write_bytes(b, "TK", 2);
          blob_write_bytes(b, t->payload.data(), t->payload.size());
          return true;
        },
    .deserialize = [](vk_pipeline_cache *, const void *key, size_t key_size,
                      blob_reader *r) -> vk_pipeline_cache_object * {
      // The payload carries no length of its own, so it is whatever the reader has left:
      // "TKpayload" gives 9 bytes and the payload "payload".
      const size_t n = size_t(r->end - r->current);
      auto *d = static_cast<const char *>(blob_read_bytes(r, n));
      // The length is tested first, so the comparison does not read past data shorter than the
      // tag. Returning null tells the cache that the bytes do not fit this kind.
      if (n < 2 || memcmp(d, "TK", 2)) return nullptr;
      return test_new(key, key_size, std::string(d + 2, n - 2));
    },
    .destroy =
        [](vk_device *, vk_pipeline_cache_object *o) {
          test_objects_live--;
          delete reinterpret_cast<test_object *>(o);
        },
};

// Another kind that cannot be written out or read back.
const vk_pipeline_cache_object_ops opaque_ops = {nullptr, nullptr, test_ops.destroy};

// Creates an object with one reference, owned by the caller. Handing it to
// vk_pipeline_cache_add_object gives that reference away, and the caller gets one back on
// whichever object stayed in the cache.
vk_pipeline_cache_object *test_new(const void *key, size_t key_size, std::string payload) {
  auto *t = new test_object;
  t->payload = std::move(payload);
  // The key is copied before the base is initialized, because the base is handed the address of
  // this copy and not the caller's buffer.
  t->key.assign(static_cast<const char *>(key), key_size);
  vk_pipeline_cache_object_init(&t->base, &test_ops, t->key.data(), uint32_t(key_size));
  test_objects_live++;
  return &t->base;
}

std::string payload_of(vk_pipeline_cache_object *o) { return reinterpret_cast<test_object *>(o)->payload; }

// Appends the value with its lowest byte first, regardless of the host's byte order.
void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the bytes out, since a record may begin at an offset that is not a multiple of four.
uint32_t get32(const bytes &b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

// Fixture for caches on an open device. Caches created through make are kept in a list and
// destroyed in TearDown.
class PipelineCache : public KoGpu {
protected:
  void SetUp() override {
    KoGpu::SetUp();
    open();
    test_objects_live = 0;
  }
  // Caches go first because destroying them needs the device. Live objects are counted after the
  // device is gone too, so a reference that was not given back shows up as a count other than 0.
  void TearDown() override {
    for (VkPipelineCache c : caches) vk_common_DestroyPipelineCache(device(), c, nullptr);
    caches.clear();
    KoGpu::TearDown();
    EXPECT_EQ(test_objects_live.load(), 0);
  }

  VkDevice device() const { return ko_device_to_handle(dev); }

  // Creates a cache the way an application does and expects success whatever the initial data
  // holds. A test that destroys the cache itself must also take the handle off the list.
  vk_pipeline_cache *make(const bytes &initial = {}, VkPipelineCacheCreateFlags flags = 0) {
    VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, flags, initial.size(),
                                    initial.empty() ? nullptr : initial.data()};
    VkPipelineCache h = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreatePipelineCache(device(), &ci, nullptr, &h), VK_SUCCESS);
    caches.push_back(h);
    return vk_pipeline_cache_from_handle(h);
  }

  // Inserts untyped bytes under a key. The reference returned by the insert is dropped at once, so
  // the cache alone keeps the entry.
  void add_raw(vk_pipeline_cache *c, const std::string &key, const std::string &data) {
    vk_pipeline_cache_object *o = vk_pipeline_cache_create_and_insert_object(c, key.data(), uint32_t(key.size()),
                                                                             data.data(), data.size(), nullptr);
    ASSERT_NE(o, nullptr);
    vk_pipeline_cache_object_unref(&dev->vk, o);
  }

  // Reads a cache's data in the usual two calls, size first and then contents. A given capacity
  // replaces the reported size, which is how the truncated reads are produced.
  VkResult data(vk_pipeline_cache *c, bytes *out, size_t capacity = SIZE_MAX) {
    size_t size = 0;
    EXPECT_EQ(vk_common_GetPipelineCacheData(device(), vk_pipeline_cache_to_handle(c), &size, nullptr), VK_SUCCESS);
    if (capacity != SIZE_MAX) size = capacity;
    // The filler is not zero, so bytes the call counts as written but leaves alone do not pass for
    // zero padding or a zero count.
    out->assign(size, 0xcd);
    VkResult r = vk_common_GetPipelineCacheData(device(), vk_pipeline_cache_to_handle(c), &size, out->data());
    // The call updates size to the bytes it wrote, so the caller sees only those, even after an
    // incomplete read.
    out->resize(size);
    return r;
  }

  // Builds the standard cache header: four 32-bit fields and the 16-byte UUID, 32 bytes together.
  // The record count that follows is not part of it.
  bytes header() const {
    bytes h;
    put32(h, 32);
    put32(h, 1);
    put32(h, pdev->vk.properties.vendorID);
    put32(h, pdev->vk.properties.deviceID);
    h.insert(h.end(), pdev->vk.properties.pipelineCacheUUID, pdev->vk.properties.pipelineCacheUUID + 16);
    return h;
  }

  // One record as it stands at offset `at` of a blob.
  static void record(bytes &b, int32_t ops, const std::string &key, const std::string &payload) {
    // Three 32-bit fields come first: the kind index, the key length and the data length. The key
    // is then padded to a multiple of 8 counted from the start of b, so b must hold the whole blob
    // so far. Nothing is padded after the payload.
    put32(b, uint32_t(ops));
    put32(b, uint32_t(key.size()));
    put32(b, uint32_t(payload.size()));
    b.insert(b.end(), key.begin(), key.end());
    while (b.size() % 8) b.push_back(0);
    b.insert(b.end(), payload.begin(), payload.end());
  }

  // Builds a complete blob: header, record count at offset 32, then the records in the order
  // given. Index -1 marks raw data.
  bytes blob_of(const std::vector<std::pair<std::string, std::string>> &records, int32_t ops = -1) {
    bytes b = header();
    put32(b, uint32_t(records.size()));
    for (auto &[k, d] : records) record(b, ops, k, d);
    return b;
  }

  // Returns a new reference on a hit, which the caller has to drop, or null on a miss.
  vk_pipeline_cache_object *lookup(vk_pipeline_cache *c, const std::string &key,
                                   const vk_pipeline_cache_object_ops *ops, bool *hit = nullptr) {
    return vk_pipeline_cache_lookup_object(c, key.data(), key.size(), ops, hit);
  }

  std::vector<VkPipelineCache> caches;
};

TEST_F(PipelineCache, HeaderAndRecordsLaidOutAsDocumented) {
  vk_pipeline_cache *c = make();
  add_raw(c, "abc", "hello");
  add_raw(c, "12345678", "xy");
  bytes out;
  ASSERT_EQ(data(c, &out), VK_SUCCESS);
  EXPECT_EQ(pdev->vk.properties.vendorID, 0x5143u);
  ASSERT_GE(out.size(), 36u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 32), header());
  EXPECT_EQ(get32(out, 32), 2u);
  // Set order is unspecified: the two possible golden blobs.
  bytes a = blob_of({{"abc", "hello"}, {"12345678", "xy"}});
  // The other order has another length as well, 85 bytes instead of 90, because the key padding
  // depends on where a record starts.
  bytes b = blob_of({{"12345678", "xy"}, {"abc", "hello"}});
  EXPECT_TRUE(out == a || out == b);
  // The first key starts at 48 and the data of "abc" at 56; the record
  // after "hello" starts unaligned, its key padded from the blob start.
  EXPECT_EQ(a.size(), 90u);
  // Worked through: 36 + 12 = 48, the key ends at 51 and is padded to 56, "hello" ends at 61. The
  // next record's fields end at 73, its key at 81, padded to 88, and "xy" ends at 90.
  EXPECT_EQ(memcmp(a.data() + 48, "abc\0\0\0\0\0hello", 13), 0);
}

TEST_F(PipelineCache, DataSizesAndTruncatedReads) {
  vk_pipeline_cache *c = make();
  add_raw(c, "k1", "data-one");
  add_raw(c, "k2-longer-key", "data-two");
  size_t full = 0;
  ASSERT_EQ(vk_common_GetPipelineCacheData(device(), vk_pipeline_cache_to_handle(c), &full, nullptr), VK_SUCCESS);
  bytes out;
  // A buffer of exactly the reported size is enough and must not count as incomplete.
  EXPECT_EQ(data(c, &out, full), VK_SUCCESS);
  EXPECT_EQ(out.size(), full);

  struct {
    size_t capacity;
    VkResult result;
    size_t size;
    uint32_t count;
  } cases[] = {
      {35, VK_INCOMPLETE, 0, 0},
      {36, VK_INCOMPLETE, 36, 0},
  };
  // Header and count need 36 bytes. With 35 nothing is written, while 36 gives a valid blob with
  // no records.
  for (auto &t : cases) {
    EXPECT_EQ(data(c, &out, t.capacity), t.result) << t.capacity;
    EXPECT_EQ(out.size(), t.size) << t.capacity;
    // The count can be read only when the result reaches past offset 32.
    if (t.size >= 36) {
      EXPECT_EQ(get32(out, 32), t.count);
    }
  }

  // A buffer ending inside the second record's key keeps the first record.
  bytes whole;
  data(c, &whole);
  // Either record may come first, so the lengths are taken from the blob: the first record starts
  // at 36, with its key length at 40 and its data length at 44.
  const uint32_t k0 = get32(whole, 40), d0 = get32(whole, 44);
  // If "k1" comes first, 36 + 12 + 2 = 50 is rounded up to 56, and 8 bytes of data end at 64.
  const size_t first_end = ((36 + 12 + k0 + 7) & ~size_t(7)) + d0;
  // Room for the next record's three fields and two bytes of its key, but none of its data, so
  // that record has to be left out whole.
  EXPECT_EQ(data(c, &out, first_end + 12 + 2), VK_INCOMPLETE);
  EXPECT_EQ(out.size(), first_end);
  EXPECT_EQ(get32(out, 32), 1u);
  // Everything but the count is the full blob's beginning.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32, whole.begin()));
  // The count at 32 to 35 is skipped, as it is 1 here and 2 in the full blob.
  EXPECT_TRUE(std::equal(out.begin() + 36, out.end(), whole.begin() + 36));
}

TEST_F(PipelineCache, InitialDataRoundTripsAndForeignDataIsIgnored) {
  vk_pipeline_cache *c = make();
  add_raw(c, "k1", "one");
  add_raw(c, "k2", "two");
  bytes out;
  data(c, &out);

  vk_pipeline_cache *copy = make(out);
  bytes again;
  data(copy, &again);
  // Both records have the same lengths, so the size is equal in either order, while comparing the
  // bytes would depend on the order.
  EXPECT_EQ(again.size(), out.size());
  EXPECT_EQ(get32(again, 32), 2u);

  bytes foreign = out;
  // The UUID takes up offsets 16 to 31, so one flipped bit at 20 is enough to make the data
  // foreign.
  foreign[20] ^= 1; // another pipelineCacheUUID
  bytes empty;
  data(make(foreign), &empty);
  // The result carries this device's own header and a count of 0; the foreign header is not copied
  // through.
  EXPECT_EQ(empty, header() + bytes(4, 0));
}

TEST_F(PipelineCache, OpsIndexOutsideTheListStaysRawAndRoundTrips) {
  // Covers both sides of the valid range, so an index is not used to reach outside the list in
  // either direction.
  for (int32_t ops : {-1, 7, 2, INT32_MIN}) { // 2: just past the driver's two kinds
    bytes in = blob_of({{"key", "TKpayload"}}, ops);
    vk_pipeline_cache *c = make(in);
    bytes out;
    data(c, &out);
    // The invalid index is not preserved: the record is written back as raw, with key and data
    // unchanged.
    EXPECT_EQ(out, blob_of({{"key", "TKpayload"}}, -1)) << ops;
    // Raw data becomes the kind asked for on the first typed lookup.
    vk_pipeline_cache_object *o = lookup(c, "key", &test_ops);
    ASSERT_NE(o, nullptr) << ops;
    EXPECT_EQ(o->ops, &test_ops);
    // The tag is gone, which shows that the object went through deserialize and is not the raw
    // bytes under another label.
    EXPECT_EQ(payload_of(o), "payload");
    vk_pipeline_cache_object_unref(&dev->vk, o);
    // ...and stays that kind.
    bool hit = false;
    o = lookup(c, "key", &test_ops, &hit);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(hit);
    vk_pipeline_cache_object_unref(&dev->vk, o);
  }
}

TEST_F(PipelineCache, LookupsHandOutOnlyTheKindAskedFor) {
  vk_pipeline_cache *c = make();
  // A failed conversion drops the raw entry.
  add_raw(c, "bad", "not-a-test-object");
  // The data lacks the "TK" tag, so deserialize returns null. The raw lookup below then misses as
  // well, as the entry has been removed.
  EXPECT_EQ(lookup(c, "bad", &test_ops), nullptr);
  EXPECT_EQ(lookup(c, "bad", &vk_raw_data_cache_object_ops), nullptr);

  // An entry of one real kind is a miss for another, and for raw data.
  vk_pipeline_cache_object *t = test_new("k", 1, "p");
  // The add takes over the reference from test_new. Nothing was stored under this key, so the same
  // object comes back.
  vk_pipeline_cache_object *in = vk_pipeline_cache_add_object(c, t);
  EXPECT_EQ(in, t);
  vk_pipeline_cache_object_unref(&dev->vk, in);
  // Starts as true, so the check below passes only if the miss really clears it.
  bool hit = true;
  EXPECT_EQ(lookup(c, "k", &opaque_ops, &hit), nullptr);
  EXPECT_FALSE(hit);
  EXPECT_EQ(lookup(c, "k", &vk_raw_data_cache_object_ops), nullptr);
  vk_pipeline_cache_object *o = lookup(c, "k", &test_ops);
  // The two misses above left the entry in place, and the right kind still finds the same object.
  EXPECT_EQ(o, t);
  vk_pipeline_cache_object_unref(&dev->vk, o);

  // A kind without deserialize cannot turn raw data into itself.
  add_raw(c, "raw", "TKx");
  EXPECT_EQ(lookup(c, "raw", &opaque_ops), nullptr);
}

TEST_F(PipelineCache, EqualKeysShareOneObject) {
  vk_pipeline_cache *c = make();
  vk_pipeline_cache_object *first = vk_pipeline_cache_add_object(c, test_new("k", 1, "a"));
  // The key is taken, so the new object is dropped and the caller gets a second reference to the
  // first one. That is why one object is live below, yet two references are given back.
  vk_pipeline_cache_object *second = vk_pipeline_cache_add_object(c, test_new("k", 1, "b"));
  EXPECT_EQ(first, second);
  EXPECT_EQ(payload_of(second), "a");
  EXPECT_EQ(test_objects_live.load(), 1);
  vk_pipeline_cache_object_unref(&dev->vk, first);
  vk_pipeline_cache_object_unref(&dev->vk, second);

  // Threads adding one key all get the object that stayed.
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes its own element and the vector does not move. The
  // results are read after the joins.
  std::vector<vk_pipeline_cache_object *> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] { got[i] = vk_pipeline_cache_add_object(c, test_new("t", 1, std::to_string(i))); });
  for (auto &th : threads) th.join();
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(got[i], got[0]);
    vk_pipeline_cache_object_unref(&dev->vk, got[i]);
  }
  // One object for "k" and one for "t"; the seven other objects made by the threads must have been
  // destroyed by the add.
  EXPECT_EQ(test_objects_live.load(), 2);
}

TEST_F(PipelineCache, WeakCachesLoseEntriesAtTheLastReference) {
  const vk_pipeline_cache_create_info info = {nullptr, true, true, true, nullptr};
  // Created directly and not through make, so it is missing from the fixture's list and the test
  // destroys it itself.
  vk_pipeline_cache *weak = vk_pipeline_cache_create(&dev->vk, &info, nullptr);
  ASSERT_NE(weak, nullptr);
  vk_pipeline_cache_object *o = vk_pipeline_cache_add_object(weak, test_new("w", 1, "p"));
  vk_pipeline_cache_object *again = lookup(weak, "w", &test_ops);
  EXPECT_EQ(again, o);
  vk_pipeline_cache_object_unref(&dev->vk, again);
  vk_pipeline_cache_object_unref(&dev->vk, o);
  // The cache holds no reference of its own, so dropping the two handed out destroys the object
  // and takes its entry away.
  EXPECT_EQ(test_objects_live.load(), 0);
  EXPECT_EQ(lookup(weak, "w", &test_ops), nullptr);
  vk_pipeline_cache_destroy(weak, nullptr);
}

TEST_F(PipelineCache, MergeSharesObjectsAndUpgradesRawEntries) {
  vk_pipeline_cache *dst = make(), *src = make();
  add_raw(dst, "k", "TKold");
  // The reference is kept until the end, so the address compared after the merge cannot have been
  // reused by another object.
  vk_pipeline_cache_object *real = vk_pipeline_cache_add_object(src, test_new("k", 1, "new"));
  vk_pipeline_cache_object_unref(&dev->vk, vk_pipeline_cache_add_object(src, test_new("only", 4, "x")));
  // The destination is also listed as a source, which the merge has to accept without disturbing
  // the entries it is adding to.
  VkPipelineCache srcs[] = {vk_pipeline_cache_to_handle(src), vk_pipeline_cache_to_handle(dst)};
  EXPECT_EQ(vk_common_MergePipelineCaches(device(), vk_pipeline_cache_to_handle(dst), 2, srcs), VK_SUCCESS);
  vk_pipeline_cache_object *o = lookup(dst, "k", &test_ops);
  // Had the raw entry stayed, the lookup would have turned "TKold" into a new object. Getting the
  // very object of the source shows that the merge replaced the raw entry.
  EXPECT_EQ(o, real);
  vk_pipeline_cache_object_unref(&dev->vk, o);
  o = lookup(dst, "only", &test_ops);
  ASSERT_NE(o, nullptr);
  vk_pipeline_cache_object_unref(&dev->vk, o);
  vk_pipeline_cache_object_unref(&dev->vk, real);

  // Into itself: nothing changes.
  bytes before, after;
  data(dst, &before);
  VkPipelineCache self = vk_pipeline_cache_to_handle(dst);
  EXPECT_EQ(vk_common_MergePipelineCaches(device(), self, 1, &self), VK_SUCCESS);
  data(dst, &after);
  EXPECT_EQ(before, after);
}

TEST_F(PipelineCache, DamagedInitialDataKeepsTheRecordsBeforeTheDamage) {
  bytes good = blob_of({{"first", "1111"}, {"second", "22"}, {"third", "3"}});
  // Every cut: only whole records before it survive.
  for (size_t cut = 0; cut <= good.size(); cut++) {
    // The blob is 105 bytes long. A cut at 70 falls within the fields and key of "second", and a
    // cut at 104 removes just the one data byte of "third".
    bytes in(good.begin(), good.begin() + cut);
    vk_pipeline_cache *c = make(in);
    bytes out;
    data(c, &out);
    // Even a cut inside the header must give a cache that writes out a full header and count.
    ASSERT_GE(out.size(), 36u);
    const uint32_t n = get32(out, 32);
    EXPECT_LE(n, 3u);
    EXPECT_TRUE(cut == good.size() ? n == 3 : n < 3) << cut;
    vk_common_DestroyPipelineCache(device(), caches.back(), nullptr);
    // Taken off the list after being destroyed here, so that TearDown does not destroy it again.
    caches.pop_back();
  }
  // Huge sizes and counts.
  for (uint32_t field : {36u, 40u, 44u, 32u}) {
    bytes in = good;
    // Sets a whole field to 0xffffffff: in turn the first record's kind index, key length and data
    // length, and then the record count. Offset arithmetic on such lengths must not wrap round and
    // accept them.
    in[field] = in[field + 1] = in[field + 2] = in[field + 3] = 0xff;
    bytes out;
    data(make(in), &out);
    EXPECT_LE(get32(out, 32), 3u) << field;
  }
  // Random bytes behind a valid header.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; i++) {
    bytes in = header();
    // From 0 to 199 bytes, which includes tails too short to hold the record count.
    const size_t n = rng() % 200;
    for (size_t j = 0; j < n; j++) in.push_back(uint8_t(rng()));
    bytes out;
    // No particular content is expected; loading and writing out again have to get through any
    // input.
    data(make(in), &out);
    vk_common_DestroyPipelineCache(device(), caches.back(), nullptr);
    caches.pop_back();
  }
}

TEST_F(PipelineCache, SettingOffDisablesTheMemoryCache) {
  // The setting is needed only while the cache is created. It is removed right after, and the
  // cache stays disabled for the calls below.
  setenv("VK_ENABLE_PIPELINE_CACHE", "false", 1);
  vk_pipeline_cache *c = make(blob_of({{"k", "TKv"}}));
  unsetenv("VK_ENABLE_PIPELINE_CACHE");
  // The add still hands back an object to use and release, although the cache does not keep it.
  vk_pipeline_cache_object *o = vk_pipeline_cache_add_object(c, test_new("k", 1, "v"));
  vk_pipeline_cache_object_unref(&dev->vk, o);
  EXPECT_EQ(lookup(c, "k", &test_ops), nullptr);
  bytes out;
  EXPECT_EQ(data(c, &out), VK_SUCCESS);
  // The record passed as initial data is not kept either, so what comes out is a valid blob
  // without records.
  EXPECT_EQ(out, header() + bytes(4, 0));
}

TEST_F(PipelineCache, DeviceOwnsAnInternalCache) {
  ASSERT_NE(dev->mem_cache, nullptr);
  EXPECT_FALSE(dev->mem_cache->base.client_visible);
  EXPECT_FALSE(dev->mem_cache->weak_ref);
  EXPECT_NE(dev->mem_cache->object_cache, nullptr);
}

TEST_F(PipelineCache, ShaderModuleIdentifiersAreBlake3OfTheCode) {
  const uint32_t code[] = {0x07230203, 0x00010000, 0, 5, 0, 1, 2, 3};
  VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, sizeof(code), code};
  VkShaderModule a = VK_NULL_HANDLE, b = VK_NULL_HANDLE;
  ASSERT_EQ(vk_common_CreateShaderModule(device(), &ci, nullptr, &a), VK_SUCCESS);
  ASSERT_EQ(vk_common_CreateShaderModule(device(), &ci, nullptr, &b), VK_SUCCESS);
  // The two copies carry over the structure type, which has to be set before the identifier calls.
  VkShaderModuleIdentifierEXT ia = {VK_STRUCTURE_TYPE_SHADER_MODULE_IDENTIFIER_EXT}, ib = ia, ic = ia;
  vk_common_GetShaderModuleIdentifierEXT(device(), a, &ia);
  vk_common_GetShaderModuleIdentifierEXT(device(), b, &ib);
  vk_common_GetShaderModuleCreateInfoIdentifierEXT(device(), &ci, &ic);
  blake3_hash expect;
  _zuna_blake3_compute(code, sizeof(code), expect);
  // Two modules with the same code and the create info alone must give one identifier, so it
  // depends on the code and not on the module object.
  for (auto *id : {&ia, &ib, &ic}) {
    EXPECT_EQ(id->identifierSize, 32u);
    EXPECT_EQ(memcmp(id->identifier, expect, 32), 0);
  }
  vk_common_DestroyShaderModule(device(), a, nullptr);
  vk_common_DestroyShaderModule(device(), b, nullptr);
  // Vulkan allows destroying a null handle, and the call must do nothing.
  vk_common_DestroyShaderModule(device(), VK_NULL_HANDLE, nullptr);
  // The name is 11 characters long and is filled up with zeros to the 16 bytes of a UUID.
  EXPECT_EQ(memcmp(vk_shaderModuleIdentifierAlgorithmUUID, "ZUNA-BLAKE3\0\0\0\0\0", 16), 0);
}

// The on-disk cache behind every cache: a fresh device finds what another
// added, and a damaged entry is removed.
class PipelineDiskCache : public PipelineCache {
protected:
  // The variables have to be in place before the base class opens the device, as that is when the
  // disk cache is set up. mkdtemp writes the final name into the array, so it cannot be given a
  // literal.
  void SetUp() override {
    char tmpl[] = "/tmp/ombrel-pcache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("ZUNA_SHADER_CACHE_DISABLE", "false", 1);
    setenv("ZUNA_SHADER_CACHE_DIR", dir.c_str(), 1);
    PipelineCache::SetUp();
  }
  // The base class is torn down while the directory still exists, and the directory is removed
  // last, when the caches that use it are gone.
  void TearDown() override {
    PipelineCache::TearDown();
    unsetenv("ZUNA_SHADER_CACHE_DISABLE");
    unsetenv("ZUNA_SHADER_CACHE_DIR");
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Destroying the instance drains the cache's writer.
  void reopen() {
    // Objects and caches belong to the old device, so they go before it, and the list is emptied
    // to keep TearDown away from stale handles. A test must not hold object references across this
    // call.
    for (VkPipelineCache c : caches) vk_common_DestroyPipelineCache(device(), c, nullptr);
    caches.clear();
    close_device();
    ko_DestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    open();
  }
  std::string dir;
};

TEST_F(PipelineDiskCache, ObjectsOutliveTheDeviceThatAddedThem) {
  // Without a disk cache the lookups after reopening could not find anything, so the test stops
  // here.
  ASSERT_NE(pdev->vk.disk_cache, nullptr);
  // The reference is dropped at once and the cache dies in reopen, so the copy on disk is the one
  // thing left.
  vk_pipeline_cache_object_unref(&dev->vk, vk_pipeline_cache_add_object(make(), test_new("disk", 4, "kept")));
  add_raw(make(), "damaged", "no magic");
  reopen();
  vk_pipeline_cache *c = make();
  bool hit = true;
  vk_pipeline_cache_object *o = lookup(c, "disk", &test_ops, &hit);
  ASSERT_NE(o, nullptr);
  // The object was found, yet hit is false: it reports entries found in memory, and this one had
  // to be read from disk.
  EXPECT_FALSE(hit);
  EXPECT_EQ(payload_of(o), "kept");
  vk_pipeline_cache_object_unref(&dev->vk, o);
  // Now in memory.
  o = lookup(c, "disk", &test_ops, &hit);
  EXPECT_TRUE(hit);
  vk_pipeline_cache_object_unref(&dev->vk, o);

  // Damaged for the kind asked for: removed from the disk, so even raw
  // lookups miss afterwards.
  EXPECT_EQ(lookup(c, "damaged", &test_ops), nullptr);
  // A second fresh device rules out that the miss below comes from memory; it has to come from the
  // disk.
  reopen();
  EXPECT_EQ(lookup(make(), "damaged", &vk_raw_data_cache_object_ops), nullptr);
}

} // namespace

} // namespace pipeline_cache_test
