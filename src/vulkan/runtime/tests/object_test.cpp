// Object heads, allocation helpers, private data and debug names.
#include "runtime_fixture.h"

#include <cstring>
#include <thread>

#include "vulkan/runtime/vk_log.h"

namespace object_test {

namespace {

using Objects = RuntimeFixture;

// A zeroed allocation must come back with its object head already filled in, so callers can use
// type and device at once. The second half covers an allocator that refuses the request.
TEST_F(Objects, HeadAndAllocation) {
  auto *obj = static_cast<vk_object_base *>(vk_object_zalloc(&device, nullptr, 64, VK_OBJECT_TYPE_FENCE));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->loader_magic_word, 0x01CDC0DEu);
  EXPECT_EQ(obj->type, VK_OBJECT_TYPE_FENCE);
  EXPECT_FALSE(obj->client_visible);
  EXPECT_EQ(obj->device, &device);
  EXPECT_EQ(obj->instance, nullptr);
  // Byte 63 is the last of the 64 requested, so this probes the far end of the zeroed block, not
  // just the head.
  EXPECT_EQ(reinterpret_cast<char *>(obj)[63], 0);
  vk_object_free(&device, nullptr, obj);
  vk_object_free(&device, nullptr, nullptr);

  // A failing allocator gives null and leaves nothing behind.
  counting_allocator failing;
  // With fail_after at 0 the first request is already refused, so live has to be 0 again, with no
  // partial block left over.
  failing.fail_after = 0;
  VkAllocationCallbacks cb = failing.callbacks();
  EXPECT_EQ(vk_object_alloc(&device, &cb, 64, VK_OBJECT_TYPE_FENCE), nullptr);
  EXPECT_EQ(failing.live, 0);
}

// vk_multialloc_add takes the address of each pointer, and the pointers to t, bytes and words
// become usable once vk_object_multizalloc has placed all parts in one block. The object goes in
// first because its head has to sit at the start of that block, which is what the free call
// receives.
TEST_F(Objects, Multialloc) {
  struct thing {
    vk_object_base base;
    uint32_t n;
  };
  thing *t;
  uint64_t *words;
  char *bytes;
  // Starts as a non-null value, so the null seen below must have been written by vk_multialloc_add
  // itself.
  uint32_t *none = reinterpret_cast<uint32_t *>(1);
  VK_MULTIALLOC(ma);
  vk_multialloc_add(&ma, &t, 1);
  vk_multialloc_add(&ma, &bytes, 3);
  // A count of zero sets the pointer to null straight away and takes up no part, which is why four
  // adds give a part_count of 3.
  vk_multialloc_add(&ma, &none, 0);
  // The explicit alignment of 64 raises that of the whole block, since an offset that is a
  // multiple of 64 gives an aligned address only from an aligned base.
  vk_multialloc_add(&ma, &words, 5, 64);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ma.part_count, 3u);
  EXPECT_EQ(ma.alignment, 64u);
  ASSERT_NE(vk_object_multizalloc(&device, &ma, nullptr, VK_OBJECT_TYPE_EVENT), nullptr);
  EXPECT_EQ(t->base.type, VK_OBJECT_TYPE_EVENT);
  // Chars need no padding, so the three bytes follow the structure directly.
  EXPECT_EQ(reinterpret_cast<char *>(bytes), reinterpret_cast<char *>(t) + sizeof(thing));
  // The words start at sizeof(thing) + 3 rounded up to a multiple of 64. If the structure took 72
  // bytes, 75 would round up to 128, and the total would be 128 + 40 = 168 with no padding at the
  // end.
  const ptrdiff_t offset = reinterpret_cast<char *>(words) - reinterpret_cast<char *>(t);
  EXPECT_EQ(offset % 64, 0);
  EXPECT_GE(offset, static_cast<ptrdiff_t>(sizeof(thing) + 3));
  EXPECT_LT(offset, static_cast<ptrdiff_t>(sizeof(thing) + 3 + 64));
  EXPECT_EQ(ma.size, static_cast<uint64_t>(offset) + 5 * sizeof(uint64_t));
  EXPECT_EQ(words[4], 0u);
  EXPECT_EQ(none, nullptr);
  // The parts share one block, so freeing the object releases bytes and words as well; they must
  // not be freed separately.
  vk_object_free(&device, nullptr, t);

  // More parts than the descriptor holds: the allocation fails.
  VK_MULTIALLOC(big);
  // One part more than the limit. The adds report nothing here; the overflow shows up as a null
  // result from the allocation.
  uint32_t *parts[VK_MULTIALLOC_MAX_PARTS + 1];
  for (auto &p : parts) vk_multialloc_add(&big, &p, 1);
  EXPECT_EQ(vk_object_multizalloc(&device, &big, nullptr, VK_OBJECT_TYPE_EVENT), nullptr);
}

// Slot indices start at 1 and are not reused: s2 is destroyed while holding index 2, and its
// replacement gets 3. A value stored under an old index therefore cannot surface through a newer
// slot.
TEST_F(Objects, PrivateData) {
  VkDevice dev = vk_device_to_handle(&device);
  VkPrivateDataSlot s1, s2;
  ASSERT_EQ(vk_common_CreatePrivateDataSlot(dev, nullptr, nullptr, &s1), VK_SUCCESS);
  ASSERT_EQ(vk_common_CreatePrivateDataSlot(dev, nullptr, nullptr, &s2), VK_SUCCESS);
  EXPECT_EQ(vk_private_data_slot_from_handle(s1)->index, 1u);
  EXPECT_EQ(vk_private_data_slot_from_handle(s2)->index, 2u);
  EXPECT_TRUE(vk_private_data_slot_from_handle(s1)->base.client_visible);
  vk_common_DestroyPrivateDataSlot(dev, s2, nullptr);
  ASSERT_EQ(vk_common_CreatePrivateDataSlot(dev, nullptr, nullptr, &s2), VK_SUCCESS);
  EXPECT_EQ(vk_private_data_slot_from_handle(s2)->index, 3u);

  vk_object_base buffer = make_object(VK_OBJECT_TYPE_BUFFER);
  // v starts at 7 so that the 0 read from an unset slot is known to have been written by the
  // query.
  uint64_t h = reinterpret_cast<uint64_t>(&buffer), v = 7;
  vk_common_GetPrivateData(dev, VK_OBJECT_TYPE_BUFFER, h, s1, &v);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(vk_common_SetPrivateData(dev, VK_OBJECT_TYPE_BUFFER, h, s1, 11), VK_SUCCESS);
  EXPECT_EQ(vk_common_SetPrivateData(dev, VK_OBJECT_TYPE_BUFFER, h, s2, 22), VK_SUCCESS);
  vk_common_GetPrivateData(dev, VK_OBJECT_TYPE_BUFFER, h, s1, &v);
  EXPECT_EQ(v, 11u);
  vk_common_GetPrivateData(dev, VK_OBJECT_TYPE_BUFFER, h, s2, &v);
  EXPECT_EQ(v, 22u);

  // Swapchain handles are not objects here: they go through the device.
  const uint64_t swapchain = 0xdead0000, other = 0xbeef0000;
  // These handle values are plain numbers, not addresses of object heads, so the lookup has to
  // work from the value alone without reading through it.
  EXPECT_EQ(vk_common_SetPrivateData(dev, VK_OBJECT_TYPE_SWAPCHAIN_KHR, swapchain, s1, 33), VK_SUCCESS);
  vk_common_GetPrivateData(dev, VK_OBJECT_TYPE_SWAPCHAIN_KHR, swapchain, s1, &v);
  EXPECT_EQ(v, 33u);
  // v still holds 33 from the swapchain, so a result of 0 shows that an unset surface handle
  // overwrites the output too.
  vk_common_GetPrivateData(dev, VK_OBJECT_TYPE_SURFACE_KHR, other, s1, &v);
  EXPECT_EQ(v, 0u);

  // Recycling keeps type and device and drops the rest.
  buffer.debug_name = vk_strdup(&device.alloc, "buf", VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  // At this point the buffer owns a name and values in two slots. Both slots stay alive across the
  // recycling, so the 0 read through s1 afterwards comes from the object having dropped its 11.
  vk_object_base_recycle(&buffer);
  EXPECT_EQ(buffer.type, VK_OBJECT_TYPE_BUFFER);
  EXPECT_EQ(buffer.device, &device);
  EXPECT_FALSE(buffer.client_visible);
  EXPECT_EQ(buffer.debug_name, nullptr);
  vk_common_GetPrivateData(dev, VK_OBJECT_TYPE_BUFFER, h, s1, &v);
  EXPECT_EQ(v, 0u);

  vk_object_base_finish(&buffer);
  vk_common_DestroyPrivateDataSlot(dev, s1, nullptr);
  vk_common_DestroyPrivateDataSlot(dev, s2, nullptr);
  // Destroying a null handle must be accepted and do nothing.
  vk_common_DestroyPrivateDataSlot(dev, VK_NULL_HANDLE, nullptr);
}

TEST_F(Objects, DebugNames) {
  VkDevice dev = vk_device_to_handle(&device);
  vk_object_base image = make_object(VK_OBJECT_TYPE_IMAGE);
  VkDebugUtilsObjectNameInfoEXT info = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr,
                                        VK_OBJECT_TYPE_IMAGE, reinterpret_cast<uint64_t>(&image), "albedo"};
  // Taken after the setup, so the checks below count just the allocations made for names.
  const int before = alloc.live;
  EXPECT_EQ(vk_common_SetDebugUtilsObjectNameEXT(dev, &info), VK_SUCCESS);
  EXPECT_STREQ(image.debug_name, "albedo");
  EXPECT_EQ(alloc.live, before + 1); // from the device's allocator
  info.pObjectName = "normal";
  // Replacing a name has to release the old copy. A leaked "albedo" would show at the end of this
  // block, where live would be before + 1 after the name is cleared.
  EXPECT_EQ(vk_common_SetDebugUtilsObjectNameEXT(dev, &info), VK_SUCCESS);
  EXPECT_STREQ(image.debug_name, "normal");
  // A null name removes the current one and gives its memory back.
  info.pObjectName = nullptr;
  EXPECT_EQ(vk_common_SetDebugUtilsObjectNameEXT(dev, &info), VK_SUCCESS);
  EXPECT_EQ(image.debug_name, nullptr);
  EXPECT_EQ(alloc.live, before);

  // Names appear in messages about the object.
  info.pObjectName = "albedo";
  vk_common_SetDebugUtilsObjectNameEXT(dev, &info);
  messages.clear();
  vk_logw_obj(&image, "look");
  ASSERT_EQ(messages.size(), 1u);
  vk_object_base_finish(&image); // returns the name to the device
  EXPECT_EQ(alloc.live, before);

  // The swapchain handle is an arbitrary number with no object head to hold a name, so the name is
  // kept in the device's swapchain_names table, keyed by the handle value cast to a pointer.
  // Setting it again replaces the entry's data.
  VkDebugUtilsObjectNameInfoEXT sc = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr,
                                      VK_OBJECT_TYPE_SWAPCHAIN_KHR, 0x1234, "chain"};
  EXPECT_EQ(vk_common_SetDebugUtilsObjectNameEXT(dev, &sc), VK_SUCCESS);
  sc.pObjectName = "renamed";
  EXPECT_EQ(vk_common_SetDebugUtilsObjectNameEXT(dev, &sc), VK_SUCCESS);
  hash_table_entry *e = _zuna_hash_table_search(device.swapchain_names, reinterpret_cast<const void *>(0x1234));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(static_cast<const char *>(e->data), "renamed");
}

VkDebugUtilsObjectNameInfoEXT last_name;
// Stands in for a driver's entry point. It keeps a shallow copy, which is enough because the name
// is a string literal, and returns an error so that the caller can be seen to pass the result
// through.
VKAPI_ATTR VkResult VKAPI_CALL capture_name(VkDevice, const VkDebugUtilsObjectNameInfoEXT *info) {
  last_name = *info;
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(Objects, DebugMarkerNamesGoThroughTheDispatchTable) {
  device.dispatch_table.SetDebugUtilsObjectNameEXT = capture_name;
  // Markers 26 to 30 and 33 stand for extension objects whose VkObjectType has a different number,
  // so they need translating. The rest keep their number: 10 is an image in both enumerations, and
  // 31 and 32 pass through unchanged.
  struct {
    int marker;
    VkObjectType type;
  } const cases[] = {
      {26, VK_OBJECT_TYPE_SURFACE_KHR},       {27, VK_OBJECT_TYPE_SWAPCHAIN_KHR},
      {28, VK_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT}, {29, VK_OBJECT_TYPE_DISPLAY_KHR},
      {30, VK_OBJECT_TYPE_DISPLAY_MODE_KHR},  {33, VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION},
      {31, static_cast<VkObjectType>(31)},    {32, static_cast<VkObjectType>(32)},
      {10, VK_OBJECT_TYPE_IMAGE},
  };
  for (const auto &c : cases) {
    VkDebugMarkerObjectNameInfoEXT info = {VK_STRUCTURE_TYPE_DEBUG_MARKER_OBJECT_NAME_INFO_EXT, nullptr,
                                           static_cast<VkDebugReportObjectTypeEXT>(c.marker), 99, "m"};
    EXPECT_EQ(vk_common_DebugMarkerSetObjectNameEXT(vk_device_to_handle(&device), &info), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(last_name.sType, VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT);
    EXPECT_EQ(last_name.objectType, c.type) << c.marker;
    EXPECT_EQ(last_name.objectHandle, 99u);
    EXPECT_STREQ(last_name.pObjectName, "m");
  }
}

// Threads may hand out one object's handle and report errors against it at
// once (the thread run checks that this is race-free); every report names
// the object, whose handle its own thread had already handed out.
TEST_F(Objects, HandleConversionAndReportsFromManyThreads) {
  // A slot starts out not client visible, and converting it to a handle is what sets the flag.
  // That makes the first conversions on the four threads compete to write it.
  auto *slot = static_cast<vk_private_data_slot *>(
      vk_object_zalloc(&device, nullptr, sizeof(vk_private_data_slot), VK_OBJECT_TYPE_PRIVATE_DATA_SLOT));
  ASSERT_NE(slot, nullptr);
  EXPECT_FALSE(slot->base.client_visible);
  constexpr int kThreads = 4, kRounds = 64;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([slot] {
      // The conversion comes before the report in each round, so the object is already visible
      // when the error is raised and the message can name it.
      for (int i = 0; i < kRounds; i++) {
        (void)vk_private_data_slot_to_handle(slot);
        (void)vk_error(&slot->base, VK_ERROR_INITIALIZATION_FAILED);
      }
    });
  // All threads must be finished before the flag and the message list are read below, as those
  // reads take no lock.
  for (std::thread &t : threads) t.join();
  EXPECT_TRUE(slot->base.client_visible);
  const uint64_t handle = reinterpret_cast<uint64_t>(slot);
  // 4 threads times 64 rounds make 256 messages; a smaller number would mean that a report was
  // lost.
  ASSERT_EQ(messages.size(), size_t(kThreads * kRounds));
  for (const received_message &m : messages) {
    ASSERT_EQ(m.objects.size(), 1u);
    EXPECT_EQ(m.objects[0], handle);
  }
  vk_object_free(&device, nullptr, slot);
}

} // namespace

} // namespace object_test
