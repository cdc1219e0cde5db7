// The bump suballocator and the scratch size classes on the simulated GPU.
#include <thread>

#include "ko_gpu_fixture.h"
#include "zelphi/vulkan/ko_suballoc.h"

namespace ko_suballoc_test {

namespace {

class KoSuballoc : public KoGpu {
protected:
  void SetUp() override {
    KoGpu::SetUp();
    open();
    ko_bo_suballocator_init(&sa, dev, 4096, KO_BO_ALLOC_INTERNAL_RESOURCE, "test_suballoc");
  }
  void TearDown() override {
    if (dev) ko_bo_suballocator_finish(&sa);
    KoGpu::TearDown();
  }
  ko_suballoc_bo alloc(uint32_t size, uint32_t align = 1) {
    ko_suballoc_bo p = {};
    EXPECT_EQ(ko_suballoc_bo_alloc(&p, &sa, size, align), VK_SUCCESS);
    return p;
  }
  ko_suballocator sa;
};

TEST_F(KoSuballoc, PacksAlignsAndMapsPieces) {
  const ko_suballoc_bo a = alloc(100, 64), b = alloc(100, 64), c = alloc(8, 1024);
  ASSERT_TRUE(a.bo);
  EXPECT_EQ(b.bo, a.bo);
  EXPECT_EQ(c.bo, a.bo);
  EXPECT_EQ(a.iova - a.bo->iova, 0u);
  EXPECT_EQ(b.iova - a.bo->iova, 128u);
  EXPECT_EQ(c.iova - a.bo->iova, 1024u);
  EXPECT_EQ(a.bo->refcnt.load(), 4); // the suballocator and three pieces

  // The CPU view of a piece is the buffer's mapping at the piece's offset.
  *static_cast<uint32_t *>(ko_suballoc_bo_map(&b)) = 0x1234;
  EXPECT_EQ(static_cast<uint32_t *>(a.bo->map)[32], 0x1234u);
  kgsl_abi_gpumem_get_info info;
  ASSERT_TRUE(kernel_info(a.bo->gem_handle, &info));
  EXPECT_EQ(info.gpu_address, a.bo->iova);

  // A piece larger than the default gets a buffer of exactly its size; the
  // old buffer lives on for its pieces only.
  const ko_suballoc_bo big = alloc(10000);
  EXPECT_NE(big.bo, a.bo);
  EXPECT_EQ(big.bo->size, 12288u);
  EXPECT_EQ(big.iova, big.bo->iova);
  EXPECT_EQ(a.bo->refcnt.load(), 3);

  for (ko_suballoc_bo p : {a, b, c, big}) ko_suballoc_bo_free(&sa, &p);
}

// The single cached spare: kept from the last piece of an abandoned buffer
// when the cache is empty, reused when large enough, released otherwise.
TEST_F(KoSuballoc, CachedSpareRules) {
  ko_suballoc_bo p1 = alloc(3000), p2 = alloc(1000);
  ko_bo *first = p1.bo;
  const uint32_t first_id = first->gem_handle;
  ko_suballoc_bo p3 = alloc(3000); // abandons the first buffer
  ko_bo *second = p3.bo;
  ASSERT_NE(second, first);

  ko_suballoc_bo_free(&sa, &p1);
  EXPECT_EQ(sa.cached_bo, nullptr); // p2 still holds it
  ko_suballoc_bo_free(&sa, &p2);
  EXPECT_EQ(sa.cached_bo, first);
  EXPECT_EQ(first->refcnt.load(), 1);
  EXPECT_TRUE(kernel_info(first_id));

  // The next exhaustion takes the spare instead of a new kernel object.
  ko_suballoc_bo p4 = alloc(3000);
  EXPECT_EQ(p4.bo, first);
  EXPECT_EQ(p4.iova, first->iova);
  EXPECT_EQ(sa.cached_bo, nullptr);

  // With the cache full, the last piece of another abandoned buffer
  // releases it.
  const uint32_t second_id = second->gem_handle;
  ko_suballoc_bo p5 = alloc(8000); // abandons `first`, new 8 KiB buffer
  ko_suballoc_bo_free(&sa, &p4);
  EXPECT_EQ(sa.cached_bo, first);
  ko_suballoc_bo_free(&sa, &p3);
  EXPECT_FALSE(kernel_info(second_id));

  // A spare too small for the next buffer is released, not reused.
  ko_suballoc_bo p6 = alloc(6000);
  EXPECT_EQ(p6.bo->size, 8192u);
  EXPECT_EQ(p6.iova, p6.bo->iova);
  EXPECT_EQ(sa.cached_bo, nullptr);

  // Finishing releases the current buffer once its pieces are gone.
  const uint32_t ids[] = {p5.bo->gem_handle, p6.bo->gem_handle};
  ko_suballoc_bo_free(&sa, &p5);
  ko_suballoc_bo_free(&sa, &p6);
  ko_suballoc_bo_free(&sa, &p6); // freed pieces hold nothing
  ko_bo_suballocator_finish(&sa);
  for (uint32_t id : ids) EXPECT_FALSE(kernel_info(id));
}

// An exhausted buffer none of whose pieces is alive starts over from its
// start instead of going back to the kernel; one live piece keeps its
// memory from being handed out again.
TEST_F(KoSuballoc, ExhaustedBufferWithoutPiecesStartsOver) {
  ko_suballoc_bo p1 = alloc(3000);
  ko_bo *first = p1.bo;
  const uint32_t first_id = first->gem_handle;
  *static_cast<uint32_t *>(ko_suballoc_bo_map(&p1)) = 0x5eed; // a new kernel object would read 0
  ko_suballoc_bo_free(&sa, &p1);
  ko_suballoc_bo p2 = alloc(3000);
  EXPECT_EQ(p2.bo, first);
  EXPECT_EQ(p2.iova, first->iova);
  EXPECT_TRUE(kernel_info(first_id));
  EXPECT_EQ(*static_cast<uint32_t *>(ko_suballoc_bo_map(&p2)), 0x5eedu);

  ko_suballoc_bo p3 = alloc(3000);
  EXPECT_NE(p3.bo, first); // p2 is alive in the first buffer
  ko_suballoc_bo_free(&sa, &p2);
  ko_suballoc_bo_free(&sa, &p3);
}

TEST_F(KoSuballoc, KernelFailureReturnsItsErrorAndRecovers) {
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, ENOMEM, 1);
  ko_suballoc_bo p = {};
  EXPECT_EQ(ko_suballoc_bo_alloc(&p, &sa, 64, 4), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(p.bo, nullptr);
  EXPECT_EQ(sa.bo, nullptr);
  ko_suballoc_bo_free(&sa, &p); // nothing to free
  p = alloc(64, 4);
  EXPECT_TRUE(p.bo);
  ko_suballoc_bo_free(&sa, &p);
}

// Kernel flags of the device's suballocators' buffers.
TEST_F(KoSuballoc, DeviceSuballocators) {
  struct Case {
    ko_suballocator *s;
    uint32_t size;
    bool read_only;
  } const cases[] = {{&dev->pipeline_suballoc, 128 * 1024, true},
                     {&dev->kgsl_profiling_suballoc, 128 * 1024, false},
                     {&dev->event_suballoc, 4096, false},
                     {&dev->vis_stream_suballoc, 4096, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.s->name);
    mtx_lock(&c.s->lock);
    ko_suballoc_bo p = {};
    ASSERT_EQ(ko_suballoc_bo_alloc(&p, c.s, 16, 16), VK_SUCCESS);
    kgsl_abi_gpumem_get_info info;
    ASSERT_TRUE(kernel_info(p.bo->gem_handle, &info));
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ((info.flags & KGSL_ABI_MEMFLAGS_GPU_READ_ONLY) != 0, c.read_only);
    ko_suballoc_bo_free(c.s, &p);
    mtx_unlock(&c.s->lock);
  }
}

TEST_F(KoSuballoc, ScratchClasses) {
  struct Step {
    uint64_t size;
    uint64_t bo_size; // of the buffer handed out
  } const steps[] = {
      {1, 4096}, // nothing ready: the smallest class
      {0, 4096},
      {4097, 8192},
      {4096, 4096},
      {5000, 8192},
      {20000, 32768},
      {9000, 32768},   // 16 KiB not ready: the next ready larger class
      {3000, 4096},    // the first ready class from the fitting one up
    };
  ko_bo *seen[64] = {};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.size);
    const uint64_t want = s.bo_size;
    ko_bo *bo = nullptr;
    ASSERT_EQ(ko_get_scratch_bo(dev, s.size, &bo), VK_SUCCESS);
    EXPECT_EQ(bo->size, want);
    kgsl_abi_gpumem_get_info info;
    ASSERT_TRUE(kernel_info(bo->gem_handle, &info));
    EXPECT_EQ(info.size, want);
    const int order = __builtin_ctzll(want);
    if (seen[order]) {
      EXPECT_EQ(seen[order], bo) << "a class was made twice";
    }
    seen[order] = bo;
  }

  // Threads asking for one new class together get one buffer.
  ko_bo *got[4] = {};
  std::vector<std::thread> threads;
  for (ko_bo *&g : got) threads.emplace_back([&] { ko_get_scratch_bo(dev, 1 << 20, &g); });
  for (std::thread &t : threads) t.join();
  for (ko_bo *g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0]->size, 1u << 20);

  ko_bo *bo = nullptr;
  // Classes of 4 GiB and more are allocated in full.
  ASSERT_EQ(ko_get_scratch_bo(dev, (uint64_t(4) << 30) + 1, &bo), VK_SUCCESS);
  EXPECT_EQ(bo->size, uint64_t(8) << 30);
  seen[33] = bo;
  EXPECT_EQ(ko_get_scratch_bo(dev, (uint64_t(1) << 47) + 1, &bo), VK_ERROR_OUT_OF_DEVICE_MEMORY);


  // The device releases them.
  std::vector<uint32_t> ids;
  for (ko_bo *b : seen)
    if (b) ids.push_back(b->gem_handle);
  ids.push_back(got[0]->gem_handle);
  ko_bo_suballocator_finish(&sa);
  close_device();
  for (uint32_t id : ids) EXPECT_FALSE(kernel_info(id));
}

} // namespace

} // namespace ko_suballoc_test
