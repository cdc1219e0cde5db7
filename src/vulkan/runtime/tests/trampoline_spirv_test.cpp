// Trampolines reach the dispatch table of the object they are given; the
// SPIR-V capability set follows the physical device's inputs.
#include <cstring>

#include "runtime_fixture.h"
#include "vulkan/runtime/vk_physical_device.h"

namespace trampoline_spirv_test {

namespace {

// Records which fake device a call reached and with what.
struct call_log {
  // 0 means no call arrived; the image format functions store 1 or 2 and the barrier function
  // stores 3.
  int which = 0;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkImageUsageFlags usage = 0;
  VkImageCreateFlags flags = 0;
  uint32_t barriers[3] = {};
  // Kept only to compare addresses. It points into the calling test's stack, so it must not be
  // read through later.
  const VkImageMemoryBarrier *image_barriers = nullptr;
  VkDependencyFlags dependency = 0;
};
// Global because dispatch table entries are plain function pointers and cannot carry state of
// their own.
call_log g_log;

// Each N makes a separate function with its own address, so two devices can hold different entries
// for one command. N comes back through the log, the output struct and the result, which is a
// success for 1 and an error otherwise; together they show that arguments and return value both
// pass through.
template <int N>
VKAPI_ATTR VkResult VKAPI_CALL image_format(VkPhysicalDevice, VkFormat format, VkImageType, VkImageTiling,
                                            VkImageUsageFlags usage, VkImageCreateFlags flags,
                                            VkImageFormatProperties *out) {
  g_log.which = N;
  g_log.format = format;
  g_log.usage = usage;
  g_log.flags = flags;
  out->maxMipLevels = N;
  return N == 1 ? VK_SUCCESS : VK_ERROR_FORMAT_NOT_SUPPORTED;
}

// Stores the counts and pointers without reading any array, which lets the test pass non-zero
// counts with null arrays.
VKAPI_ATTR void VKAPI_CALL pipeline_barrier(VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags,
                                            VkDependencyFlags dependency, uint32_t memory_count,
                                            const VkMemoryBarrier *, uint32_t buffer_count,
                                            const VkBufferMemoryBarrier *, uint32_t image_count,
                                            const VkImageMemoryBarrier *images) {
  g_log.which = 3;
  g_log.dependency = dependency;
  g_log.barriers[0] = memory_count;
  g_log.barriers[1] = buffer_count;
  g_log.barriers[2] = image_count;
  g_log.image_barriers = images;
}

class Trampolines : public RuntimeFixture {};

TEST_F(Trampolines, OneTrampolineServesEveryObject) {
  // disp ends with the lambda, so the physical device must keep its own copy of the table for the
  // later calls to work. A failed ASSERT_EQ leaves only the lambda, not the test.
  auto init = [&](vk_physical_device *p, PFN_vkGetPhysicalDeviceImageFormatProperties fn) {
    vk_physical_device_dispatch_table disp = {};
    disp.GetPhysicalDeviceImageFormatProperties = fn;
    ASSERT_EQ(vk_physical_device_init(p, &instance, nullptr, nullptr, nullptr, &disp), VK_SUCCESS);
  };
  auto *a = new vk_physical_device;
  auto *b = new vk_physical_device;
  init(a, image_format<1>);
  init(b, image_format<2>);
  auto tramp = vk_physical_device_trampolines.GetPhysicalDeviceImageFormatProperties;
  ASSERT_NE(tramp, nullptr);
  // The trampoline the instance-level lookup hands out is this one.
  EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(tramp),
            vk_instance_get_physical_device_proc_addr(&instance, "vkGetPhysicalDeviceImageFormatProperties"));

  VkImageFormatProperties out = {};
  EXPECT_EQ(tramp(vk_physical_device_to_handle(a), VK_FORMAT_R8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                  0x55, 0x66, &out),
            VK_SUCCESS);
  EXPECT_EQ(g_log.which, 1);
  EXPECT_EQ(out.maxMipLevels, 1u);
  // Format, usage and flags all differ from the first call, so values left in g_log by device a
  // cannot satisfy the checks below.
  EXPECT_EQ(tramp(vk_physical_device_to_handle(b), VK_FORMAT_R8G8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                  0x77, 0x88, &out),
            VK_ERROR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(g_log.which, 2);
  EXPECT_EQ(g_log.format, VK_FORMAT_R8G8_UNORM);
  EXPECT_EQ(g_log.usage, 0x77u);
  EXPECT_EQ(g_log.flags, 0x88u);
  EXPECT_EQ(out.maxMipLevels, 2u);

  // Slots the driver leaves empty hold the runtime's common commands.
  uint32_t count = 7;
  EXPECT_EQ(vk_physical_device_trampolines.GetPhysicalDeviceToolProperties(vk_physical_device_to_handle(b), &count,
                                                                           nullptr),
            VK_SUCCESS);
  // count went in as 7, so zero proves that the common command ran and wrote it.
  EXPECT_EQ(count, 0u);
  vk_physical_device_finish(a);
  vk_physical_device_finish(b);
  delete a;
  delete b;
}

TEST_F(Trampolines, CommandBufferCommandsReachTheirDevice) {
  device.dispatch_table.CmdPipelineBarrier = pipeline_barrier;
  // A bare object base is enough for a command buffer here: the trampoline gets from it to the
  // device and its table, and pipeline_barrier ignores the handle.
  vk_object_base cmd = make_object(VK_OBJECT_TYPE_COMMAND_BUFFER);
  VkImageMemoryBarrier images[2] = {};
  // Clears what an earlier test in the same process may have logged.
  g_log = {};
  // Ten arguments: the last ones travel on the stack.
  vk_device_trampolines.CmdPipelineBarrier(reinterpret_cast<VkCommandBuffer>(&cmd), 1, 2, 0x4, 11, nullptr, 22,
                                           nullptr, 2, images);
  EXPECT_EQ(g_log.which, 3);
  EXPECT_EQ(g_log.dependency, 0x4u);
  EXPECT_EQ(g_log.barriers[0], 11u);
  EXPECT_EQ(g_log.barriers[1], 22u);
  EXPECT_EQ(g_log.barriers[2], 2u);
  EXPECT_EQ(g_log.image_barriers, images);
  vk_object_base_finish(&cmd);
}

TEST_F(Trampolines, AnEmptySlotAbortsNamingTheCommand) {
  vk_object_base queue = make_object(VK_OBJECT_TYPE_QUEUE);
  // The call runs in a child process, which aborts and whose error output must contain the command
  // name. The parent lives on and can finish the queue object.
  EXPECT_DEATH(vk_device_trampolines.QueueWaitIdle(reinterpret_cast<VkQueue>(&queue)), "vkQueueWaitIdle");
  vk_object_base_finish(&queue);
}

class SpirvCapabilities : public RuntimeFixture {
protected:
  // Reads the whole set as an array of bool and adds up the ones that are set. This holds only
  // while every member is a one-byte bool; a member of another type or padding would spoil the
  // count.
  int count(const spirv_capability_set &caps) {
    const bool *b = reinterpret_cast<const bool *>(&caps);
    int n = 0;
    for (unsigned i = 0; i < sizeof(caps); i++) n += b[i];
    return n;
  }
  // The version is taken from the instance's application info, and it stays in force until the
  // next call changes it.
  spirv_capability_set caps_for(uint32_t version) {
    instance.app_info.api_version = version;
    return vk_physical_device_get_spirv_capabilities(&pdev);
  }
};

TEST_F(SpirvCapabilities, NothingSupportedLeavesTheVersionCapabilities) {
  vk_physical_device_dispatch_table disp = {};
  // The fixture has already initialised pdev, so its base is finished before init sets it up
  // again, this time with no extensions, features or properties.
  vk_object_base_finish(&pdev.base);
  ASSERT_EQ(vk_physical_device_init(&pdev, &instance, nullptr, nullptr, nullptr, &disp), VK_SUCCESS);

  spirv_capability_set caps = caps_for(VK_API_VERSION_1_0);
  EXPECT_EQ(count(caps), 10);
  EXPECT_TRUE(caps.Shader && caps.Matrix && caps.DerivativeControl && caps.ImageQuery);
  EXPECT_TRUE(spirv_capabilities_get(&caps, SpvCapabilityInputAttachment));

  // A patch number, however large, does not lift version 1.0 to 1.1.
  caps = caps_for(VK_MAKE_API_VERSION(0, 1, 0, 999));
  EXPECT_FALSE(caps.DeviceGroup);
  caps = caps_for(VK_MAKE_API_VERSION(0, 1, 1, 5));
  EXPECT_TRUE(caps.DeviceGroup);
  // Each version keeps the capabilities below it: 10 at 1.0, one more at 1.1, one more at 1.2 and
  // two more at 1.3, which makes 14.
  EXPECT_EQ(count(caps), 11);
  caps = caps_for(VK_MAKE_API_VERSION(0, 1, 2, 7));
  EXPECT_TRUE(caps.ShaderNonUniform);
  EXPECT_FALSE(caps.StorageImageReadWithoutFormat);
  EXPECT_EQ(count(caps), 12);
  caps = caps_for(VK_API_VERSION_1_3);
  EXPECT_TRUE(caps.StorageImageReadWithoutFormat && caps.StorageImageWriteWithoutFormat);
  EXPECT_EQ(count(caps), 14);
}

TEST_F(SpirvCapabilities, SingleInputsEnableTheirCapabilities) {
  vk_physical_device_dispatch_table disp = {};
  vk_object_base_finish(&pdev.base);
  ASSERT_EQ(vk_physical_device_init(&pdev, &instance, nullptr, nullptr, nullptr, &disp), VK_SUCCESS);
  // Measured instead of written down, so the checks below count only what each input adds.
  const int base = count(caps_for(VK_API_VERSION_1_0));

  pdev.properties.supportedOperations = 0x7ff; // up to the rotate bits
  spirv_capability_set caps = caps_for(VK_API_VERSION_1_0);
  // Eleven operation bits are set but nine capabilities appear. The two rotate bits, 0x200 and
  // 0x400, do not enable the rotate capability by themselves.
  EXPECT_EQ(count(caps), base + 9);
  EXPECT_TRUE(caps.GroupNonUniformPartitionedEXT);
  EXPECT_FALSE(caps.GroupNonUniformRotateKHR);
  // Each group of inputs is cleared before the next, or its capabilities would be counted again.
  pdev.properties.supportedOperations = 0;

  pdev.supported_features.uniformAndStorageBuffer16BitAccess = true;
  pdev.supported_features.shaderTileImageStencilReadAccess = true;
  caps = caps_for(VK_API_VERSION_1_0);
  EXPECT_FALSE(caps.StoragePushConstant16);
  EXPECT_TRUE(caps.UniformAndStorageBuffer16BitAccess);
  EXPECT_TRUE(caps.TileImageStencilReadAccessEXT);
  EXPECT_EQ(count(caps), base + 2);
  pdev.supported_features = {};

  // One float width is enough for RoundingModeRTZ, and the AMD extension turns on Float16 without
  // the matching feature: two inputs, two capabilities.
  pdev.properties.shaderRoundingModeRTZFloat64 = VK_TRUE;
  pdev.supported_extensions.AMD_gpu_shader_half_float = true;
  caps = caps_for(VK_API_VERSION_1_0);
  EXPECT_TRUE(caps.RoundingModeRTZ);
  EXPECT_TRUE(caps.Float16);
  EXPECT_EQ(count(caps), base + 2);
}

TEST_F(SpirvCapabilities, EveryInputOnEnablesExactlyTheOfferedSet) {
  vk_physical_device_dispatch_table disp = {};
  vk_object_base_finish(&pdev.base);
  ASSERT_EQ(vk_physical_device_init(&pdev, &instance, nullptr, nullptr, nullptr, &disp), VK_SUCCESS);
  // Extensions and features are bools, so each byte is set to 1, a valid true. The properties hold
  // masks and numbers as well, and 0xff sets every bit in them.
  memset(&pdev.supported_extensions, 1, sizeof(pdev.supported_extensions));
  memset(&pdev.supported_features, 1, sizeof(pdev.supported_features));
  memset(&pdev.properties, 0xff, sizeof(pdev.properties));
  spirv_capability_set caps = caps_for(VK_API_VERSION_1_4);
  // Equality works in both directions: a capability that no input reaches, or one enabled outside
  // the offered set, changes the count.
  EXPECT_EQ(count(caps), static_cast<int>(vk_spirv_offered_capability_count()));
  EXPECT_LT(vk_spirv_offered_capability_count(), static_cast<uint32_t>(SPIRV_CAPABILITY_COUNT));
  // Kernel-only and vendor capabilities no Vulkan enabler reaches stay off.
  EXPECT_FALSE(caps.Kernel || caps.Addresses || caps.Linkage || caps.ImageGatherLinearQCOM ||
               caps.ShaderEnqueueAMDX || caps.IntrinsicSAMSUNG);
  EXPECT_TRUE(caps.CooperativeMatrixKHR && caps.MeshShadingEXT && caps.RayQueryKHR);
}

TEST(SpirvCapabilitySet, AccessorsByNumberAndAlias) {
  spirv_capability_set caps = {};
  spirv_capabilities_set(&caps, SpvCapabilityStorageBuffer16BitAccess, true);
  EXPECT_TRUE(caps.StorageBuffer16BitAccess);
  // An alias names the same member.
  EXPECT_TRUE(spirv_capabilities_get(&caps, SpvCapabilityStorageUniformBufferBlock16));
  // The number lies far beyond the known capabilities, so it must not be turned into a position in
  // the struct. Reading it back gives false.
  spirv_capabilities_set(&caps, static_cast<SpvCapability>(0x7ffffff0), true); // unknown: ignored
  EXPECT_FALSE(spirv_capabilities_get(&caps, static_cast<SpvCapability>(0x7ffffff0)));
}

} // namespace

} // namespace trampoline_spirv_test
