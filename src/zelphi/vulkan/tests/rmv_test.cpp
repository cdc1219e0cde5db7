// The memory trace of a device on the simulated GPU: the tokens its loggers
// append for real objects, the layer's wrappers, the present's capture hook
// and a capture of it read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "ko_gpu_fixture.h"
#include "util/hash_table.h"
#include "vulkan/runtime/tests/rmv_reader.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_rmv.h"

namespace rmv_test {

namespace {

// Runs a traced device on the simulated GPU and checks the token stream its driver calls append.
// SetUp opens the device with tracing on. A test then notes count(), makes its calls and reads
// what was added through since() or at(). The handle table behind ids() is shared with the
// loggers, so its size shows which objects still hold an id. Later tests write the stream to a
// capture and read it back, and check the warning printed when a device ends with ids still held.
class KoRmv : public KoGpu {
protected:
  // The variable has to be set before open(), since the trace is set up while the device is
  // created. It is cleared right after, so a test that creates another device must set it again.
  void SetUp() override {
    KoGpu::SetUp();
    setenv("ZUNA_VK_TRACE", "rmv", 1);
    open("740");
    unsetenv("ZUNA_VK_TRACE");
  }

  vk_memory_trace_state *state() { return &dev->vk.memory_trace_data; }
  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice h() const { return ko_device_to_handle(dev); }
  size_t count() { return util_dynarray_num_elements(&state()->tokens, vk_rmv_token); }
  // The reference points into the token array, which can move when it grows, so don't keep it
  // across a call that logs.
  const vk_rmv_token &at(size_t i) { return *util_dynarray_element(&state()->tokens, vk_rmv_token, i); }
  // Copies the tokens from index first to the end, so the result stays valid while later calls
  // append more. It is empty if nothing was logged since first.
  std::vector<vk_rmv_token> since(size_t first) {
    std::vector<vk_rmv_token> out;
    for (size_t i = first; i < count(); i++) out.push_back(at(i));
    return out;
  }
  // Counts the objects that hold an id now, not the ids ever given out.
  uint32_t ids() { return state()->handle_table->table.entry_count; }

  VkBuffer buffer(uint64_t size = 256) {
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                             VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    VkBuffer b = VK_NULL_HANDLE;
    EXPECT_EQ(d().CreateBuffer(h(), &bi, nullptr, &b), VK_SUCCESS);
    return b;
  }

  // Hands the result back unchecked, so callers can also name object types that log nothing.
  VkResult name(VkObjectType type, uint64_t handle, const char *text) {
    VkDebugUtilsObjectNameInfoEXT ni = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, type, handle, text};
    return d().SetDebugUtilsObjectNameEXT(h(), &ni);
  }
};

TEST_F(KoRmv, TracedDeviceHasTheLayer) {
  EXPECT_TRUE(state()->is_enabled);
  EXPECT_NE(dev->vk.capture_trace, nullptr);
  // The flush entry point must be the layer's wrapper, while CreateBuffer stays the driver's own
  // function. Buffer tokens therefore come from inside the driver, not from a wrapper.
  EXPECT_NE(reinterpret_cast<void *>(d().FlushMappedMemoryRanges), reinterpret_cast<void *>(ko_FlushMappedMemoryRanges));
  EXPECT_EQ(reinterpret_cast<void *>(d().CreateBuffer), reinterpret_cast<void *>(ko_CreateBuffer));
  // The internal objects made at creation are already logged, with names.
  bool named_global = false;
  for (const vk_rmv_token &t : since(0))
    if (t.type == VK_RMV_TOKEN_TYPE_USERDATA && !strcmp(t.data.userdata.name, "global")) named_global = true;
  EXPECT_TRUE(named_global);
}

TEST_F(KoRmv, BufferObjectPages) {
  // Sizes round up to whole 4096-byte pages: 1 byte takes 1 page, 8192 bytes exactly 2, and 8193
  // bytes spill into a third.
  struct Case {
    uint64_t size;
    uint32_t pages;
  };
  for (const Case c : {Case{1, 1}, Case{8192, 2}, Case{8193, 3}}) {
    const size_t first = count();
    ko_bo *bo = nullptr;
    ASSERT_EQ(ko_bo_init_new_explicit_iova(dev, nullptr, &bo, c.size, 0, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                           KO_BO_ALLOC_NO_FLAGS, nullptr, "pages"),
              VK_SUCCESS);
    ASSERT_EQ(ko_bo_map(dev, bo, nullptr), VK_SUCCESS);
    // Kept now because the object must not be read after ko_bo_finish.
    const uint64_t iova = bo->iova;
    // Nothing here unmaps the object first, so finishing it has to log the CPU unmap as well as
    // the free.
    ko_bo_finish(dev, bo);
    const auto t = since(first);
    // Six tokens, with teardown mirroring setup: page table map, allocate, CPU map, then CPU
    // unmap, free, page table unmap. The size is asserted first so that the indexing below stays
    // in bounds.
    ASSERT_EQ(t.size(), 6u) << c.size;
    EXPECT_EQ(t[0].type, uint32_t(VK_RMV_TOKEN_TYPE_PAGE_TABLE_UPDATE));
    EXPECT_EQ(t[0].data.page_table_update.page_count, c.pages);
    EXPECT_EQ(t[0].data.page_table_update.virtual_address, iova);
    EXPECT_FALSE(t[0].data.page_table_update.is_unmap);
    EXPECT_EQ(t[1].type, uint32_t(VK_RMV_TOKEN_TYPE_VIRTUAL_ALLOCATE));
    EXPECT_EQ(t[1].data.virtual_allocate.page_count, c.pages);
    EXPECT_EQ(t[1].data.virtual_allocate.memory_domain, 4u);
    EXPECT_EQ(t[2].type, uint32_t(VK_RMV_TOKEN_TYPE_CPU_MAP));
    EXPECT_FALSE(t[2].data.cpu_map.unmapped);
    EXPECT_EQ(t[3].type, uint32_t(VK_RMV_TOKEN_TYPE_CPU_MAP));
    EXPECT_TRUE(t[3].data.cpu_map.unmapped);
    EXPECT_EQ(t[4].type, uint32_t(VK_RMV_TOKEN_TYPE_VIRTUAL_FREE));
    EXPECT_EQ(t[5].type, uint32_t(VK_RMV_TOKEN_TYPE_PAGE_TABLE_UPDATE));
    EXPECT_TRUE(t[5].data.page_table_update.is_unmap);
  }
}

TEST_F(KoRmv, NamesAndIds) {
  VkBuffer b = buffer();
  // The creation token is the last one logged at this point. Its id is kept to match the naming
  // and destruction tokens later.
  const uint32_t id = at(count() - 1).data.resource_create.resource_id;
  EXPECT_EQ(at(count() - 1).data.resource_create.type, uint32_t(VK_RMV_RESOURCE_TYPE_BUFFER));
  EXPECT_EQ(at(count() - 1).data.resource_create.buffer.size, 256u);
  size_t first = count();
  ASSERT_EQ(name(VK_OBJECT_TYPE_BUFFER, uint64_t(b), "one"), VK_SUCCESS);
  // Each naming call logs its own token, even for the same buffer. The 200 characters are cut to
  // 127.
  ASSERT_EQ(name(VK_OBJECT_TYPE_BUFFER, uint64_t(b), std::string(200, 'n').c_str()), VK_SUCCESS);
  auto t = since(first);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].data.userdata.resource_id, id);
  EXPECT_EQ(t[1].data.userdata.resource_id, id);
  EXPECT_STREQ(t[0].data.userdata.name, "one");
  EXPECT_EQ(strlen(t[1].data.userdata.name), 127u);
  // Samplers are not memory resources.
  VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  VkSampler sampler;
  ASSERT_EQ(d().CreateSampler(h(), &si, nullptr, &sampler), VK_SUCCESS);
  // Counted again after the sampler is created, so that only the naming call is measured.
  first = count();
  EXPECT_EQ(name(VK_OBJECT_TYPE_SAMPLER, uint64_t(sampler), "s"), VK_SUCCESS);
  EXPECT_EQ(count(), first);
  d().DestroySampler(h(), sampler, nullptr);

  // A destroyed buffer gives its id up; one never logged gets a fresh one.
  const uint32_t before = ids();
  d().DestroyBuffer(h(), b, nullptr);
  EXPECT_EQ(at(count() - 1).type, uint32_t(VK_RMV_TOKEN_TYPE_RESOURCE_DESTROY));
  EXPECT_EQ(at(count() - 1).data.resource_destroy.resource_id, id);
  EXPECT_EQ(ids(), before - 1);
  int never_logged;
  // The local is never read; its address only serves as a key that the handle table doesn't hold.
  ko_rmv_log_resource_destroy(dev, &never_logged);
  EXPECT_GT(at(count() - 1).data.resource_destroy.resource_id, id);
  // The fresh id is not left behind in the table: the count stays where the buffer's destruction
  // put it.
  EXPECT_EQ(ids(), before - 1);
}

// Only occlusion, statistics and stream-output pools are logged; a pipeline
// without program memory has no bind.
TEST_F(KoRmv, QueryPoolsAndPipelines) {
  // Only their addresses name the objects.
  int pools[3] = {}, pipeline = 0;
  size_t first = count();
  ko_rmv_log_query_pool_create(dev, &pools[0], VK_QUERY_TYPE_TIMESTAMP, dev->global_bo);
  // A timestamp pool logs no token at all, even with a buffer object given.
  EXPECT_EQ(count(), first);
  ko_rmv_log_query_pool_create(dev, &pools[1], VK_QUERY_TYPE_OCCLUSION, dev->global_bo);
  ko_rmv_log_query_pool_create(dev, &pools[2], VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT, nullptr);
  auto t = since(first);
  // Both pools log two tokens each, the second one too, although its buffer object is null. That
  // puts its creation at index 2.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].data.resource_create.type, uint32_t(VK_RMV_RESOURCE_TYPE_QUERY_HEAP));
  EXPECT_EQ(t[0].data.resource_create.query_pool.has_cpu_access, 1u);
  EXPECT_EQ(t[1].data.resource_bind.address, dev->global_bo->iova);
  EXPECT_EQ(t[2].data.resource_create.query_pool.type, uint32_t(VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT));
  first = count();
  ko_rmv_log_compute_pipeline_create(dev, &pipeline, VK_SHADER_STAGE_COMPUTE_BIT, nullptr);
  t = since(first);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].data.resource_create.pipeline.shader_stages, uint32_t(VK_SHADER_STAGE_COMPUTE_BIT));
  // The timestamp pool was never logged: its destruction gets a fresh id.
  const uint32_t before = ids();
  ko_rmv_log_resource_destroy(dev, &pools[0]);
  EXPECT_EQ(ids(), before);
  // These three were logged and hold ids, so destroying them shrinks the table by three, unlike
  // the timestamp pool above.
  for (const void *o : {(const void *)&pools[1], (const void *)&pools[2], (const void *)&pipeline})
    ko_rmv_log_resource_destroy(dev, o);
  EXPECT_EQ(ids(), before - 3);
}

TEST_F(KoRmv, WrappersLogMisc) {
  size_t first = count();
  // A call with zero ranges still logs one event.
  EXPECT_EQ(d().FlushMappedMemoryRanges(h(), 0, nullptr), VK_SUCCESS);
  EXPECT_EQ(d().InvalidateMappedMemoryRanges(h(), 0, nullptr), VK_SUCCESS);
  auto t = since(first);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].data.misc.type, uint32_t(VK_RMV_MISC_EVENT_TYPE_FLUSH_MAPPED_RANGE));
  EXPECT_EQ(t[1].data.misc.type, uint32_t(VK_RMV_MISC_EVENT_TYPE_INVALIDATE_RANGES));

  // A present that fails logs nothing, yet counts the frame and runs the
  // capture hook when asked.
  static int captures;
  // The hook is a plain function pointer, so its lambda can't capture and the counter has to be
  // static. A static outlives the test body, hence the reset for repeated runs.
  captures = 0;
  dev->vk.capture_trace = [](VkQueue) {
    captures++;
    return VK_SUCCESS;
  };
  VkQueue queue;
  d().GetDeviceQueue(h(), 0, 0, &queue);
  const uint32_t frame = dev->vk.current_frame;
  dev->vk.trace_hotkey_trigger = true;
  first = count();
  // The present names no swapchain, which is what makes it fail here.
  VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  EXPECT_EQ(d().QueuePresentKHR(queue, &pi), VK_ERROR_OUT_OF_DATE_KHR);
  EXPECT_EQ(count(), first);
  EXPECT_EQ(captures, 1);
  // The present clears the trigger, so one request gives one capture and the second present below
  // leaves the counter at 1.
  EXPECT_FALSE(dev->vk.trace_hotkey_trigger);
  EXPECT_EQ(dev->vk.current_frame, frame + 1);
  d().QueuePresentKHR(queue, &pi);
  EXPECT_EQ(captures, 1);
}

TEST_F(KoRmv, CaptureOfRealObjects) {
  VkBuffer b = buffer(4096);
  // Naming has to be the last logged call before the capture, because the checks at the end expect
  // this token to close the stream.
  ASSERT_EQ(name(VK_OBJECT_TYPE_BUFFER, uint64_t(b), "abc"), VK_SUCCESS);
  // mkdtemp writes the final name into this array, so it can't be a string literal.
  char tmpl[] = "/tmp/ko_rmv_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/c.rmv";
  // Held over both the count and the write, so no token can be added between them and the two
  // totals can be compared.
  futex_mutex_lock(&state()->token_mtx);
  const size_t logged = count();
  EXPECT_EQ(vk_rmv_write_capture(state(), path.c_str()), 0);
  futex_mutex_unlock(&state()->token_mtx);
  const std::vector<uint8_t> bytes = rmv::read_file(path);
  // The bytes are in memory by now. The file has to go first, as rmdir only removes an empty
  // directory.
  unlink(path.c_str());
  rmdir(tmpl);
  rmv::Capture c;
  ASSERT_TRUE(rmv::read(bytes.data(), bytes.size(), &c)) << c.error;
  EXPECT_EQ(c.tokens.size(), logged);
  char want[128];
  // Builds the expected device name: the physical device's name followed by its chip id in hex.
  snprintf(want, sizeof(want), "%s (0x%lx)", pdev->name, (unsigned long)pdev->dev_id.chip_id);
  EXPECT_STREQ(reinterpret_cast<const char *>(c.chunks[4].payload.data()), want);
  // The name ends the stream: header byte, 0x80 0 0, the text, the buffer's id.
  const rmv::Token &last = c.tokens.back();
  EXPECT_EQ(last.code, 4u);
  // Three length bytes, four for "abc" with its terminator and four for the id make 11. The header
  // byte is not part of bytes.
  ASSERT_EQ(last.bytes.size(), 11u);
  EXPECT_EQ(last.bytes[0], 0x80);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(last.bytes.data() + 3)), "abc");
  // A buffer still alive when the device is destroyed would set off the leak warning tested below.
  d().DestroyBuffer(h(), b, nullptr);
}

// The buffer is left alive on purpose, and stderr is captured only around the closing of the
// device.
TEST_F(KoRmv, LeakWarningAtDestruction) {
  VkBuffer b = buffer();
  testing::internal::CaptureStderr();
  close_device();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string warning = "zuna: Unfreed resources detected at device destroy, there may be memory leaks!\n";
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  // The first and the last match are at the same place, so the warning is printed exactly once
  // however many ids leaked.
  EXPECT_EQ(err.find(warning), err.rfind(warning));
  // The leak was the point; its object goes back to the allocator by hand.
  const VkAllocationCallbacks cb = host.callbacks();
  // The device is gone, so DestroyBuffer can't be called any more. The handle is the object's
  // address, which lets the host callback free it directly.
  cb.pfnFree(cb.pUserData, reinterpret_cast<void *>(b));

  // A device whose objects are all gone ends without it.
  setenv("ZUNA_VK_TRACE", "rmv", 1);
  ASSERT_EQ(create_device(), VK_SUCCESS);
  unsetenv("ZUNA_VK_TRACE");
  // Without a running trace the missing warning would prove nothing.
  ASSERT_TRUE(state()->is_enabled);
  d().DestroyBuffer(h(), buffer(), nullptr);
  testing::internal::CaptureStderr();
  close_device();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Unfreed"), std::string::npos);
}

} // namespace

} // namespace rmv_test
