/*
 * Checks the meta device's object cache and its rectangle drawing. The dispatch table is filled
 * with stubs that make or free bare vk_object_base objects, counted in created and destroyed, and
 * that record viewports, scissors and draws in rec. This state sits outside the fixture instance
 * because the captureless stubs cannot reach it. TearDown finishes the meta device and then
 * compares the counters, so an object that a test makes has to be handed to the meta device or
 * destroyed before then.
 */
#include <atomic>
#include <thread>

#include "vulkan/runtime/tests/device_fixture.h"
#include "vulkan/runtime/vk_meta.h"

namespace meta_test {

namespace {

// Objects made and destroyed through the device's dispatch table.
std::atomic<int> destroyed;
// Both counters are atomic because the cache test makes and destroys objects from two threads.
std::atomic<int> created;
vk_device *the_device;

// The handle is the object's address, and destroy turns it back to free it. SetUp must have set
// the_device before the first call.
template <typename H> H make(VkObjectType type) {
  auto *o = new vk_object_base;
  vk_object_base_init(the_device, o, type);
  created++;
  return reinterpret_cast<H>(o);
}

void destroy(uint64_t h) {
  auto *o = reinterpret_cast<vk_object_base *>(uintptr_t(h));
  vk_object_base_finish(o);
  delete o;
  destroyed++;
}

struct recorded_draw {
  std::vector<VkViewport> viewports;
  std::vector<VkRect2D> scissors;
  std::vector<std::pair<uint32_t, uint32_t>> draws; // vertices, instances
  // One float vector per created buffer serves as that buffer's mapped memory.
  std::vector<std::vector<float>> buffers;
};
recorded_draw rec;

class MetaCache : public DeviceFixture {
protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    the_device = &device;
    destroyed = created = 0;
    rec = {};
    auto &d = device.dispatch_table;
    d.CreatePipelineLayout = [](VkDevice, const VkPipelineLayoutCreateInfo *info, const VkAllocationCallbacks *,
                                VkPipelineLayout *out) {
      last_layout_sets = info->setLayoutCount;
      last_layout_ranges = info->pushConstantRangeCount;
      *out = make<VkPipelineLayout>(VK_OBJECT_TYPE_PIPELINE_LAYOUT);
      return VK_SUCCESS;
    };
    d.CreateDescriptorSetLayout = [](VkDevice, const VkDescriptorSetLayoutCreateInfo *, const VkAllocationCallbacks *,
                                     VkDescriptorSetLayout *out) {
      *out = make<VkDescriptorSetLayout>(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT);
      return VK_SUCCESS;
    };
    d.DestroyPipelineLayout = [](VkDevice, VkPipelineLayout h, const VkAllocationCallbacks *) {
      destroy(reinterpret_cast<uint64_t>(h));
    };
    d.DestroyDescriptorSetLayout = [](VkDevice, VkDescriptorSetLayout h, const VkAllocationCallbacks *) {
      destroy(reinterpret_cast<uint64_t>(h));
    };
    d.DestroyPipeline = [](VkDevice, VkPipeline h, const VkAllocationCallbacks *) {
      destroy(reinterpret_cast<uint64_t>(h));
    };
    d.CreateBuffer = [](VkDevice, const VkBufferCreateInfo *info, const VkAllocationCallbacks *, VkBuffer *out) {
      EXPECT_EQ(info->usage, VkBufferUsageFlags(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT));
      *out = make<VkBuffer>(VK_OBJECT_TYPE_BUFFER);
      rec.buffers.emplace_back(info->size / sizeof(float));
      return VK_SUCCESS;
    };
    d.DestroyBuffer = [](VkDevice, VkBuffer h, const VkAllocationCallbacks *) {
      destroy(reinterpret_cast<uint64_t>(h));
    };
    d.CmdSetViewport = [](VkCommandBuffer, uint32_t, uint32_t n, const VkViewport *v) {
      rec.viewports.insert(rec.viewports.end(), v, v + n);
    };
    d.CmdSetScissor = [](VkCommandBuffer, uint32_t, uint32_t n, const VkRect2D *s) {
      rec.scissors.insert(rec.scissors.end(), s, s + n);
    };
    d.CmdBindVertexBuffers = [](VkCommandBuffer, uint32_t, uint32_t, const VkBuffer *, const VkDeviceSize *) {};
    d.CmdDraw = [](VkCommandBuffer, uint32_t v, uint32_t i, uint32_t, uint32_t) { rec.draws.push_back({v, i}); };
    ASSERT_EQ(vk_meta_device_init(&device, &meta), VK_SUCCESS);
    // The newest buffer's storage is handed out whatever handle is passed, so a buffer has to be
    // mapped before the next is created. Growth of rec.buffers moves the inner vectors without
    // moving their elements, so earlier mappings stay valid until rec is reset.
    meta.bind_and_map_buffer = [](vk_command_buffer *, vk_meta_device *, VkBuffer, void **map) {
      *map = rec.buffers.back().data();
      return VK_SUCCESS;
    };
  }
  void TearDown() override {
    // Finishing comes first because it destroys the objects still in the cache; the counters match
    // only after that.
    vk_meta_device_finish(&device, &meta);
    EXPECT_EQ(created.load(), destroyed.load()) << "every object is destroyed once";
    DeviceFixture::TearDown();
  }

  vk_command_buffer *command_buffer() {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb;
    EXPECT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, &cb), VK_SUCCESS);
    return vk_command_buffer_from_handle(cb);
  }

  // Static so that the stubs can write to them. They describe the latest pipeline layout created
  // and are not cleared in SetUp, so read them only after a call that creates one.
  static inline uint32_t last_layout_sets, last_layout_ranges;
  vk_meta_device meta;
};

TEST_F(MetaCache, TwoThreadsInsertingOneKeyKeepOneObject) {
  const char key[] = "clear-rgba8";
  for (int round = 0; round < 20; round++) {
    // A fresh key per round makes both threads start from a cache miss.
    std::string k = key + std::to_string(round);
    uint64_t results[2] = {};
    std::atomic<bool> go{false};
    std::thread t[2];
    // The index is captured by value, as the loop changes it while the thread runs. Each thread
    // makes its object before waiting for go, which brings the two inserts close together.
    for (int i = 0; i < 2; i++)
      t[i] = std::thread([&, i] {
        uint64_t obj = reinterpret_cast<uint64_t>(make<VkPipeline>(VK_OBJECT_TYPE_PIPELINE));
        while (!go) std::this_thread::yield();
        // The cache takes over the object passed in. The thread that comes second has its copy
        // destroyed and gets the first one's handle back.
        results[i] = vk_meta_cache_object(&device, &meta, k.data(), k.size(), VK_OBJECT_TYPE_PIPELINE, obj);
      });
    go = true;
    for (auto &th : t) th.join();
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(vk_meta_lookup_object(&meta, VK_OBJECT_TYPE_PIPELINE, k.data(), k.size()), results[0]);
  }
  // Twenty rounds make 40 objects. The 20 losers are gone by now, and the 20 winners stay until
  // TearDown.
  EXPECT_EQ(destroyed.load(), 20) << "each loser's copy is destroyed";
}

TEST_F(MetaCache, KeysAreTypedAndLayoutsCached) {
  const uint32_t key = 42;
  VkPipelineLayout plain;
  ASSERT_EQ(vk_meta_get_pipeline_layout(&device, &meta, nullptr, nullptr, &key, sizeof(key), &plain), VK_SUCCESS);
  EXPECT_EQ(last_layout_sets, 0u);
  EXPECT_EQ(last_layout_ranges, 0u);
  VkPipelineLayout again;
  ASSERT_EQ(vk_meta_get_pipeline_layout(&device, &meta, nullptr, nullptr, &key, sizeof(key), &again), VK_SUCCESS);
  EXPECT_EQ(again, plain);
  // The second request was answered from the cache, so no new object was made.
  EXPECT_EQ(created.load(), 1);

  // Same bytes, other key: a set layout and its pipeline layout.
  const uint32_t key2 = 43;
  VkDescriptorSetLayoutCreateInfo dsl = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
  VkPipelineLayout with_set;
  ASSERT_EQ(vk_meta_get_pipeline_layout(&device, &meta, &dsl, &range, &key2, sizeof(key2), &with_set), VK_SUCCESS);
  EXPECT_EQ(last_layout_sets, 1u);
  EXPECT_EQ(last_layout_ranges, 1u);
  // The set layout is stored under the caller's key as well, and the object type keeps it apart
  // from the pipeline layout.
  uint64_t set_layout = vk_meta_lookup_object(&meta, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, &key2, sizeof(key2));
  EXPECT_NE(set_layout, 0u);
  EXPECT_NE(set_layout, reinterpret_cast<uint64_t>(with_set)) << "one entry per type";
  // The first key was used without a set layout, so this lookup misses and returns 0.
  EXPECT_EQ(vk_meta_lookup_object(&meta, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, &key, sizeof(key)), 0u);
}

TEST_F(MetaCache, RectangleDrawsSizeTheViewportByPowersOfTwo) {
  vk_command_buffer *cmd = command_buffer();
  struct {
    uint32_t x1;
    float width;
  } cases[] = {{1, 2}, {128, 128}, {129, 256}};
  // The viewport width is the rectangle's right edge rounded up to a power of two, with 1 giving
  // 2: 128 stays as it is and 129 becomes 256.
  for (auto c : cases) {
    rec = {};
    vk_meta_draw_rect r = {0, 0, c.x1, 1, 0.5f, 0};
    meta.draw_rects_hook(cmd, &meta, 1, &r);
    ASSERT_EQ(rec.viewports.size(), 1u);
    EXPECT_EQ(rec.viewports[0].width, c.width) << c.x1;
    EXPECT_EQ(rec.viewports[0].minDepth, 0.0f);
    EXPECT_EQ(rec.viewports[0].maxDepth, 1.0f);
  }

  // Two rectangles in batches of one; a depth outside [0, 1] pins the range.
  rec = {};
  // This limit leaves room for one rectangle per buffer, so two rectangles need two draws of six
  // vertices.
  meta.batch_buffer_limit = 72;
  vk_meta_draw_rect two[2] = {{0, 0, 4, 4, 2.0f, 3}, {2, 2, 4, 4, 2.0f, 3}};
  vk_meta_draw_rects(cmd, &meta, 2, two);
  // With equal minimum and maximum, the viewport's depth mapping yields 2.0 for each vertex.
  EXPECT_EQ(rec.viewports[0].minDepth, 2.0f);
  EXPECT_EQ(rec.viewports[0].maxDepth, 2.0f);
  ASSERT_EQ(rec.draws.size(), 2u);
  EXPECT_EQ(rec.draws[0], std::make_pair(6u, 1u));
  // First vertex (x0, y1) of a 4x4 target: (-1, 1), depth, layer bits.
  const auto &v = rec.buffers[0];
  // In a viewport 4 wide and high, x0 = 0 maps to 2 * 0 / 4 - 1 = -1 and y1 = 4 maps to 2 * 4 / 4
  // - 1 = 1.
  EXPECT_EQ(v[0], -1.0f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[2], 2.0f);
  uint32_t layer;
  // The layer is an integer stored in a float's place, so its bits are copied out rather than
  // converted.
  memcpy(&layer, &v[3], 4);
  EXPECT_EQ(layer, 3u);

  rec = {};
  // Five layers become five instances of the same six vertices in one draw.
  vk_meta_draw_volume(cmd, &meta, &two[0], 5);
  ASSERT_EQ(rec.draws.size(), 1u);
  EXPECT_EQ(rec.draws[0], std::make_pair(6u, 5u));
  // The cast relies on a command buffer handle being the pointer to its object.
  vk_common_FreeCommandBuffers(dev, pool, 1, reinterpret_cast<VkCommandBuffer *>(&cmd));
}

} // namespace

} // namespace meta_test
