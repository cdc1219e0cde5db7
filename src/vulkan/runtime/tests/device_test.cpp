/*
 * Tests how a device is set up and how its device-level entry points answer: extension and feature
 * checks, sync modes, queue and function lookup, device loss, timestamps, robustness defaults and
 * memory reports. Many tests initialise a second device on the fixture's physical device and read
 * its fields directly, while the rest use the fixture's own device. A second device must be
 * finished by the test if its initialisation succeeded, and is not finished if it failed.
 */
#include "vulkan/runtime/tests/device_fixture.h"

namespace device_test {

using DeviceBase = DeviceFixture;

// Creates no queues and passes an empty driver dispatch table. The chain, if given, becomes the
// create info's pNext.
static VkResult init_with(vk_device *d, vk_physical_device *pdev, std::vector<const char *> exts,
                          const void *chain = nullptr) {
  VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, chain};
  info.enabledExtensionCount = uint32_t(exts.size());
  info.ppEnabledExtensionNames = exts.data();
  vk_device_dispatch_table disp = {};
  return vk_device_init(d, pdev, &disp, &info, nullptr);
}

TEST_F(DeviceBase, ExtensionChecks) {
  vk_device d;
  // Naming the same extension twice is accepted and simply enables it.
  ASSERT_EQ(init_with(&d, &pdev, {"VK_KHR_timeline_semaphore", "VK_KHR_timeline_semaphore"}), VK_SUCCESS);
  EXPECT_TRUE(d.enabled_extensions.KHR_timeline_semaphore);
  vk_device_finish(&d);
  // The first name is unknown, the second is a real extension that the fixture's physical device
  // does not offer. Both must give the same error.
  for (const char *bad : {"VK_KHR_no_such_extension", "VK_KHR_present_wait"}) {
    messages.clear();
    EXPECT_EQ(init_with(&d, &pdev, {bad}), VK_ERROR_EXTENSION_NOT_PRESENT);
    EXPECT_TRUE(has_message(std::string(bad) + " not supported (VK_ERROR_EXTENSION_NOT_PRESENT)")) << bad;
  }
}

TEST_F(DeviceBase, ModesFollowTheSyncTypes) {
  static const vk_sync_type *const binary_only[] = {&fake::binary_type, nullptr};
  // Only the feature bits matter here, because these devices are initialised and finished without
  // any sync object being created by the test.
  static vk_sync_type native = fake::binary_type;
  native.features = VK_SYNC_FEATURE_TIMELINE | VK_SYNC_FEATURE_WAIT_BEFORE_SIGNAL;
  static const vk_sync_type *const with_native[] = {&fake::binary_type, &native, nullptr};
  struct {
    const vk_sync_type *const *types;
    uint32_t timeline, submit;
  } cases[] = {{nullptr, VK_DEVICE_TIMELINE_MODE_NONE, VK_QUEUE_SUBMIT_MODE_IMMEDIATE},
               {binary_only, VK_DEVICE_TIMELINE_MODE_NONE, VK_QUEUE_SUBMIT_MODE_IMMEDIATE},
               {with_native, VK_DEVICE_TIMELINE_MODE_NATIVE, VK_QUEUE_SUBMIT_MODE_IMMEDIATE},
               {fake::sync_types, VK_DEVICE_TIMELINE_MODE_EMULATED, VK_QUEUE_SUBMIT_MODE_DEFERRED}};
  // With no list, or with binary types only, there is no timeline. A native timeline keeps
  // submission immediate, and only the emulated one leads to deferred submission.
  for (auto &c : cases) {
    pdev.supported_sync_types = c.types;
    vk_device d;
    ASSERT_EQ(init_with(&d, &pdev, {}), VK_SUCCESS);
    EXPECT_EQ(d.timeline_mode, c.timeline);
    EXPECT_EQ(d.submit_mode, c.submit);
    vk_device_finish(&d);
  }
}

TEST_F(DeviceBase, QueueLookupAndProcAddr) {
  VkQueue q;
  vk_common_GetDeviceQueue(dev, 0, 2, &q);
  EXPECT_EQ(q, queue(2));
  VkDeviceQueueInfo2 info = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2, nullptr, VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT, 0,
                             2};
  // The fixture created its queues with flags 0, so asking for a protected queue finds none even
  // though index 2 exists.
  vk_common_GetDeviceQueue2(dev, &info, &q);
  EXPECT_EQ(q, VK_NULL_HANDLE) << "create flags must match";

  EXPECT_EQ(vk_common_GetDeviceProcAddr(dev, nullptr), nullptr);
  // The fixture's driver table is empty, so the lookup has to return the common implementation.
  EXPECT_EQ(vk_common_GetDeviceProcAddr(dev, "vkQueueSubmit2"),
            reinterpret_cast<PFN_vkVoidFunction>(vk_common_QueueSubmit2));
  // Supported by the physical device but not enabled on this device.
  EXPECT_EQ(vk_common_GetDeviceProcAddr(dev, "vkGetCalibratedTimestampsKHR"), nullptr);
}

TEST_F(DeviceBase, SecondLossReportsNothingNew) {
  EXPECT_EQ(vk_device_set_lost(&device, "GPU hang %d", 3), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(has_message("GPU hang 3 (VK_ERROR_DEVICE_LOST)"));
  ASSERT_TRUE(has_message("Timeline mode is EMULATED."));
  for (auto &m : messages) {
    if (m.text == "Timeline mode is EMULATED.") {
      EXPECT_EQ(m.severity, VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT);
    }
  }
  // Taken after the first loss, so the unchanged size below proves that the second one added no
  // message though it still returned the error.
  size_t count = messages.size();
  EXPECT_EQ(vk_device_set_lost(&device, "again"), VK_ERROR_DEVICE_LOST);
  EXPECT_EQ(messages.size(), count);
  // Even a fence created signalled reports the loss, so the device's state takes precedence over
  // the payload.
  VkFence f = fence(true);
  EXPECT_EQ(vk_common_GetFenceStatus(dev, f), VK_ERROR_DEVICE_LOST);
}

TEST_F(DeviceBase, CalibratedTimestamps) {
  vk_device d;
  ASSERT_EQ(init_with(&d, &pdev, {"VK_KHR_calibrated_timestamps"}), VK_SUCCESS);
  EXPECT_EQ(d.calibrate_domain, VK_TIME_DOMAIN_CLOCK_MONOTONIC_RAW_KHR);
  EXPECT_EQ(d.device_timestamp_period, 53u) << "rounded up";
  // Switched to the domain that infos[0] asks for, so the returned time can be compared with the
  // os_time_get_nano reading taken just before the call.
  d.calibrate_domain = VK_TIME_DOMAIN_CLOCK_MONOTONIC_KHR;
  VkDevice h = vk_device_to_handle(&d);
  VkCalibratedTimestampInfoKHR infos[2] = {
      {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_KHR, nullptr, VK_TIME_DOMAIN_CLOCK_MONOTONIC_KHR},
      {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_KHR, nullptr, VK_TIME_DOMAIN_CLOCK_MONOTONIC_RAW_KHR}};
  uint64_t ts[2], deviation = 0;
  uint64_t before = static_cast<uint64_t>(os_time_get_nano());
  ASSERT_EQ(vk_common_GetCalibratedTimestampsKHR(h, 1, infos, ts, &deviation), VK_SUCCESS);
  EXPECT_GE(ts[0], before);
  // The deviation is in nanoseconds: never zero, and expected to stay below one second.
  EXPECT_GE(deviation, 1u);
  EXPECT_LT(deviation, 1000000000u);
  EXPECT_EQ(vk_common_GetCalibratedTimestampsKHR(h, 2, infos, ts, &deviation), VK_SUCCESS);
  // One domain that cannot be served fails the whole call, although infos[0] is still valid.
  infos[1].timeDomain = VK_TIME_DOMAIN_QUERY_PERFORMANCE_COUNTER_KHR;
  EXPECT_EQ(vk_common_GetCalibratedTimestampsKHR(h, 2, infos, ts, &deviation), VK_ERROR_OUT_OF_HOST_MEMORY);
  vk_device_finish(&d);
}

TEST_F(DeviceBase, RobustnessDefaultsAndMemoryReports) {
  VkPhysicalDeviceRobustness2FeaturesKHR r2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_KHR};
  r2.robustBufferAccess2 = VK_TRUE;
  r2.nullDescriptor = VK_TRUE;
  VkPhysicalDeviceFeatures geometry = {};
  // The fixture's feature set lacks geometryShader, so a request through pEnabledFeatures must be
  // refused.
  geometry.geometryShader = VK_TRUE;
  vk_device d;
  VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  info.pEnabledFeatures = &geometry;
  EXPECT_EQ(vk_device_init(&d, &pdev, nullptr, &info, nullptr), VK_ERROR_FEATURE_NOT_PRESENT);

  // The chain is linked back to front: mr[1], then mr[0], then r2. Each report carries its own
  // address as user data, which lets the test tell which one was stored first.
  VkDeviceDeviceMemoryReportCreateInfoEXT mr[2] = {
      {VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT, &r2, 0, nullptr, &r2},
      {VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT, &mr[0], 0, nullptr, &mr[1]}};
  ASSERT_EQ(init_with(&d, &pdev, {"VK_KHR_robustness2"}, &mr[1]), VK_SUCCESS);
  // The defaults follow the chained features. Buffer access 2 was requested and image access was
  // not, so storage buffers reach 3 while images stay at 1.
  EXPECT_EQ(d.default_robustness.storage_buffers, 3u);
  EXPECT_EQ(d.default_robustness.images, 1u);
  EXPECT_TRUE(d.default_robustness.null_uniform_buffer_descriptor);
  ASSERT_EQ(d.memory_report_count, 2u);
  EXPECT_EQ(d.memory_reports[0].data, &mr[1]) << "chain order";
  vk_device_finish(&d);
}

TEST_F(DeviceBase, AbortOnDeviceLoss) {
  // This style re-runs the test binary for the child instead of carrying on from a bare fork,
  // which is unreliable once a process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable is set inside the death statement, so only the child process sees it and later
  // tests are unaffected.
  EXPECT_DEATH(
      {
        setenv("ZUNA_VK_ABORT_ON_DEVICE_LOSS", "1", 1);
        vk_device_set_lost(&device, "hang");
      },
      "");
}

} // namespace device_test
