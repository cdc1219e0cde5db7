// The driver driven by the Khronos Vulkan loader through the desktop-loader
// bridge and its manifest, as vulkaninfo and the validation layers reach it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

namespace {

// Runs the driver through the real Vulkan loader: the suite setup points the loader at one driver
// manifest through environment variables, opens the library at run time and keeps its
// vkGetInstanceProcAddr in a static pointer shared by the tests. Every Vulkan entry point is then
// looked up from that pointer, global and instance commands through get and device commands
// through vkGetDeviceProcAddr, so each call takes the loader's path. The tests that need no GPU
// check the extension list, instance creation and refusal of absent extensions. The GPU tests skip
// themselves without the device node; otherwise they build a device with open_device, submit work,
// wait for it and tear everything down in reverse dependency order.
class KhronosLoader : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Only our driver, and no layers from the machine.
    setenv("VK_DRIVER_FILES", OMBREL_ICD_MANIFEST, 1);
    // This is the older name of the same setting, kept so that loaders which don't know
    // VK_DRIVER_FILES still see only this manifest.
    setenv("VK_ICD_FILENAMES", OMBREL_ICD_MANIFEST, 1);
    // The loader reads "~all~" as a pattern covering every layer, so an installed overlay or
    // validation layer can't alter the results. The variables are set before the library is
    // opened, so they are in place for its first call.
    setenv("VK_LOADER_LAYERS_DISABLE", "~all~", 1);
    // A failed open isn't reported here; gipa simply stays null and SetUp turns that into a
    // failure of each test.
    lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib) gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies may call through gipa
  // without checking it.
  void SetUp() override { ASSERT_NE(gipa, nullptr) << "libvulkan.so.1: " << dlerror(); }

  // Pass VK_NULL_HANDLE only for global commands such as vkCreateInstance; the others need a live
  // instance. The cast trusts the caller to pair F with the right name, and an unknown name gives
  // null.
  template <typename F> static F get(VkInstance instance, const char *name) {
    return reinterpret_cast<F>(gipa(instance, name));
  }

  // Returns the result instead of asserting, so that MissingExtensionIsRefused can expect an
  // error. An empty list gives a count of 0, and then the data pointer isn't read.
  static VkResult create(const std::vector<const char *> &exts, VkInstance *out) {
    // Asking for API 1.3 lets the tests use commands promoted to core, such as vkCreateRenderPass2
    // and vkWaitSemaphores, without enabling device extensions.
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "loader_test", 1, nullptr, 0,
                             VK_API_VERSION_1_3};
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr,
                                 static_cast<uint32_t>(exts.size()), exts.data()};
    return get<PFN_vkCreateInstance>(VK_NULL_HANDLE, "vkCreateInstance")(&info, nullptr, out);
  }

  // The simulated GPU is there when its simulator is preloaded.
  static bool has_gpu() {
    // The node has to open for reading and writing; one that exists but can't be opened counts as
    // no GPU.
    const int fd = open("/dev/kgsl-3d0", O_RDWR);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  // An instance and a device with one queue of family 0.
  static void open_device(const void *features, VkInstance *instance, VkDevice *device) {
    // The ASSERT macros only return from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well. That is also why it returns void and hands its
    // results back through pointers.
    ASSERT_EQ(create({}, instance), VK_SUCCESS);
    // Room for a single handle: with two devices the call would return VK_INCOMPLETE and fail the
    // first assertion, and with none the count check below fails. Exactly one device passes.
    uint32_t count = 1;
    VkPhysicalDevice pdev = VK_NULL_HANDLE;
    ASSERT_EQ(get<PFN_vkEnumeratePhysicalDevices>(*instance, "vkEnumeratePhysicalDevices")(*instance, &count, &pdev),
              VK_SUCCESS);
    ASSERT_EQ(count, 1u);
    const float prio = 1.0f;
    VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
    // The features pointer becomes pNext, so it must be null or a structure that may extend
    // VkDeviceCreateInfo, with sType filled in. No device extensions are enabled.
    VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, features, 0, 1, &q, 0, nullptr, 0, nullptr};
    ASSERT_EQ(get<PFN_vkCreateDevice>(*instance, "vkCreateDevice")(pdev, &di, nullptr, device), VK_SUCCESS);
  }

  // Both statics start out null and are filled once for the whole suite, before its first test.
  static inline void *lib;
  static inline PFN_vkGetInstanceProcAddr gipa;
};

// The full set expected from the driver, also enabled as a whole in CreateEnumerateDestroy. Adding
// or dropping an instance extension in the driver means changing this list; order doesn't matter,
// since the comparison sorts both sides.
const std::vector<std::string> kDriverExtensions = {
    "VK_KHR_device_group_creation",         "VK_KHR_external_fence_capabilities",
    "VK_KHR_external_memory_capabilities",  "VK_KHR_external_semaphore_capabilities",
    "VK_KHR_get_physical_device_properties2", "VK_EXT_debug_report",
    "VK_EXT_debug_utils",                   "VK_EXT_headless_surface",
};

// Extensions the loader implements itself and lists beside the driver's.
bool loader_owned(const std::string &name) {
  // Names are matched exactly, so any other extension the loader adds would show up as a
  // difference in the list test.
  return name == "VK_KHR_portability_enumeration" || name == "VK_LUNARG_direct_driver_loading";
}

TEST_F(KhronosLoader, ListsExactlyTheDriversInstanceExtensions) {
  auto enumerate =
      get<PFN_vkEnumerateInstanceExtensionProperties>(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties");
  ASSERT_NE(enumerate, nullptr);
  uint32_t n = 0;
  // First call of the usual pair: with a null array it only stores the count, which then sizes the
  // vector for the second call.
  ASSERT_EQ(enumerate(nullptr, &n, nullptr), VK_SUCCESS);
  std::vector<VkExtensionProperties> props(n);
  ASSERT_EQ(enumerate(nullptr, &n, props.data()), VK_SUCCESS);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < n; i++)
    if (!loader_owned(props[i].extensionName)) names.push_back(props[i].extensionName);
  // Sorting makes the comparison independent of listing order while still counting duplicates: a
  // name reported twice makes the vector longer and fails the test.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kDriverExtensions;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(KhronosLoader, CreateEnumerateDestroy) {
  std::vector<const char *> exts;
  // These pointers borrow from the strings in kDriverExtensions, which outlive the call.
  for (const auto &e : kDriverExtensions) exts.push_back(e.c_str());
  VkInstance instance = VK_NULL_HANDLE;
  ASSERT_EQ(create(exts, &instance), VK_SUCCESS);
  ASSERT_NE(instance, VK_NULL_HANDLE);

  struct stat st;
  // The enumeration check applies only when the device node is absent; with it present, this test
  // goes straight on to the messenger.
  if (stat("/dev/kgsl-3d0", &st) != 0) {
    auto enumerate = get<PFN_vkEnumeratePhysicalDevices>(instance, "vkEnumeratePhysicalDevices");
    ASSERT_NE(enumerate, nullptr);
    // Asking twice checks that an empty answer stays the same on a repeated query to the same
    // instance.
    for (int i = 0; i < 2; i++) {
      // Starts at 0 on each pass because an error return need not write it, and the check below
      // covers both accepted results.
      uint32_t count = 0;
      VkResult r = enumerate(instance, &count, nullptr);
      // The driver answers an empty list; this loader turns "no GPU from any
      // driver" into VK_ERROR_INITIALIZATION_FAILED.
      EXPECT_TRUE(r == VK_SUCCESS || r == VK_ERROR_INITIALIZATION_FAILED) << r;
      EXPECT_EQ(count, 0u);
    }
  }

  // A messenger created through the loader reaches the driver's.
  auto create_messenger = get<PFN_vkCreateDebugUtilsMessengerEXT>(instance, "vkCreateDebugUtilsMessengerEXT");
  auto destroy_messenger = get<PFN_vkDestroyDebugUtilsMessengerEXT>(instance, "vkDestroyDebugUtilsMessengerEXT");
  ASSERT_NE(create_messenger, nullptr);
  VkDebugUtilsMessengerCreateInfoEXT mi = {};
  mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
  mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
  // The lambda captures nothing, so it converts to a plain function pointer. Returning VK_FALSE
  // tells the implementation not to abort the call that raised the message.
  mi.pfnUserCallback = [](VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                          const VkDebugUtilsMessengerCallbackDataEXT *, void *) -> VkBool32 { return VK_FALSE; };
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  EXPECT_EQ(create_messenger(instance, &mi, nullptr, &messenger), VK_SUCCESS);
  // The messenger is a child of the instance and has to go before it.
  destroy_messenger(instance, messenger, nullptr);

  get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

// On the simulated GPU (run with the simulator preloaded): a device, its
// queue, a recorded command buffer submitted with a fence and a timeline
// semaphore, and the waits, all through the loader's dispatch.
TEST_F(KhronosLoader, SubmitAndWait) {
  if (!has_gpu()) GTEST_SKIP() << "no GPU";
  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  // A timeline semaphore may only be created on a device that enabled this feature; the structure
  // reaches vkCreateDevice through open_device's features argument.
  v12.timelineSemaphore = VK_TRUE;
  ASSERT_NO_FATAL_FAILURE(open_device(&v12, &instance, &device));
  auto gdpa = get<PFN_vkGetDeviceProcAddr>(instance, "vkGetDeviceProcAddr");
// Declares a local pointer with the command's own name, hiding the header's prototype, so the
// calls below read like ordinary Vulkan but use the address returned for this device. A missing
// command ends the test at its own line. It expands to two statements, so it can't be the body of
// an unbraced if.
#define DEV(name) auto name = reinterpret_cast<PFN_##name>(gdpa(device, #name)); ASSERT_NE(name, nullptr)
  DEV(vkGetDeviceQueue);
  DEV(vkCreateCommandPool);
  DEV(vkDestroyCommandPool);
  DEV(vkAllocateCommandBuffers);
  DEV(vkBeginCommandBuffer);
  DEV(vkEndCommandBuffer);
  DEV(vkCreateFence);
  DEV(vkDestroyFence);
  DEV(vkWaitForFences);
  DEV(vkCreateSemaphore);
  DEV(vkDestroySemaphore);
  DEV(vkWaitSemaphores);
  DEV(vkQueueSubmit);
  DEV(vkQueueWaitIdle);
  DEV(vkDestroyDevice);
#undef DEV
  VkQueue queue = VK_NULL_HANDLE;
  // Family 0, index 0 is the one queue that open_device requested.
  vkGetDeviceQueue(device, 0, 0, &queue);
  ASSERT_NE(queue, VK_NULL_HANDLE);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool pool = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateCommandPool(device, &pi, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer cb = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateCommandBuffers(device, &ai, &cb), VK_SUCCESS);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  // Nothing is recorded between begin and end: the test is about submission and signalling, not
  // about commands.
  ASSERT_EQ(vkBeginCommandBuffer(cb, &bi), VK_SUCCESS);
  ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);

  VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateFence(device, &fi, nullptr, &fence), VK_SUCCESS);
  // The counter starts at 0, so a wait for 7 can't be satisfied until the submission below has
  // signalled it.
  VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE, 0};
  VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti};
  VkSemaphore timeline = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSemaphore(device, &si, nullptr, &timeline), VK_SUCCESS);
  // One variable serves as both the signalled and the awaited value, so the two can't drift apart.
  const uint64_t value = 7;
  // No wait values and one signal value, matching the submit's zero wait semaphores and one signal
  // semaphore. It travels in the submit's pNext.
  VkTimelineSemaphoreSubmitInfo tsi = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 0, nullptr, 1,
                                       &value};
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &tsi, 0, nullptr, nullptr, 1, &cb, 1, &timeline};
  ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, fence), VK_SUCCESS);
  // The same submission is observed in three ways: by its fence, by the timeline reaching 7 and by
  // the queue going idle. UINT64_MAX means these waits don't give up on a timeout.
  EXPECT_EQ(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
  VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &timeline, &value};
  EXPECT_EQ(vkWaitSemaphores(device, &wi, UINT64_MAX), VK_SUCCESS);
  EXPECT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);

  // The work has finished by now, so its objects may be destroyed. Destroying the pool also frees
  // the command buffer, and the device goes before its instance.
  vkDestroySemaphore(device, timeline, nullptr);
  vkDestroyFence(device, fence, nullptr);
  vkDestroyCommandPool(device, pool, nullptr);
  vkDestroyDevice(device, nullptr);
  get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

// Render passes and framebuffers are made, and a secondary command buffer
// that binds buffers, descriptor sets and push constants and sets an event
// runs inside its primary on the GPU.
TEST_F(KhronosLoader, RenderPassesAndSecondaries) {
  if (!has_gpu()) GTEST_SKIP() << "no GPU";
  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  // Null features: nothing in this test needs an optional one.
  ASSERT_NO_FATAL_FAILURE(open_device(nullptr, &instance, &device));
  auto gdpa = get<PFN_vkGetDeviceProcAddr>(instance, "vkGetDeviceProcAddr");
#define DEV(name) auto name = reinterpret_cast<PFN_##name>(gdpa(device, #name)); ASSERT_NE(name, nullptr)
  DEV(vkGetDeviceQueue);
  DEV(vkCreateRenderPass2);
  DEV(vkDestroyRenderPass);
  DEV(vkGetRenderAreaGranularity);
  DEV(vkCreateImage);
  DEV(vkDestroyImage);
  DEV(vkGetImageMemoryRequirements);
  DEV(vkAllocateMemory);
  DEV(vkFreeMemory);
  DEV(vkBindImageMemory);
  DEV(vkCreateImageView);
  DEV(vkDestroyImageView);
  DEV(vkCreateFramebuffer);
  DEV(vkDestroyFramebuffer);
  DEV(vkCreateBuffer);
  DEV(vkDestroyBuffer);
  DEV(vkBindBufferMemory);
  DEV(vkCreateDescriptorSetLayout);
  DEV(vkDestroyDescriptorSetLayout);
  DEV(vkCreatePipelineLayout);
  DEV(vkDestroyPipelineLayout);
  DEV(vkCreateDescriptorPool);
  DEV(vkDestroyDescriptorPool);
  DEV(vkAllocateDescriptorSets);
  DEV(vkUpdateDescriptorSets);
  DEV(vkCreateEvent);
  DEV(vkDestroyEvent);
  DEV(vkGetEventStatus);
  DEV(vkCreateCommandPool);
  DEV(vkDestroyCommandPool);
  DEV(vkAllocateCommandBuffers);
  DEV(vkBeginCommandBuffer);
  DEV(vkEndCommandBuffer);
  DEV(vkCmdBindVertexBuffers);
  DEV(vkCmdBindIndexBuffer);
  DEV(vkCmdBindDescriptorSets);
  DEV(vkCmdPushConstants);
  DEV(vkCmdSetEvent);
  DEV(vkCmdExecuteCommands);
  DEV(vkCreateFence);
  DEV(vkDestroyFence);
  DEV(vkWaitForFences);
  DEV(vkQueueSubmit);
  DEV(vkDestroyDevice);
#undef DEV
  // A pass with a cleared colour attachment and a depth attachment.
  VkAttachmentDescription2 atts[2] = {{VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2},
                                      {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2}};
  // Index 0 is colour and index 1 is depth; the references, images, views and framebuffer below
  // all keep this order.
  atts[0].format = VK_FORMAT_R8G8B8A8_UNORM;
  atts[1].format = VK_FORMAT_D16_UNORM;
  for (auto &a : atts) {
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
  }
  // The third field is the index into atts: 0 here, 1 for depth.
  VkAttachmentReference2 color = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT};
  VkAttachmentReference2 depth = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 1,
                                  VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT};
  VkSubpassDescription2 sub = {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &color;
  sub.pDepthStencilAttachment = &depth;
  VkRenderPassCreateInfo2 rpi = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2, nullptr, 0, 2, atts, 1, &sub};
  VkRenderPass pass = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateRenderPass2(device, &rpi, nullptr, &pass), VK_SUCCESS);
  VkExtent2D granularity = {};
  vkGetRenderAreaGranularity(device, pass, &granularity);
  EXPECT_GT(granularity.width, 0u);
  // Slots 0 and 1 of memories back the two images, and slot 2 backs the buffer made later.
  VkImageView views[2];
  VkImage images[2];
  VkDeviceMemory memories[3];
  for (int i = 0; i < 2; i++) {
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    // Taken from the pass's attachment so that image, view and render pass agree on the format, as
    // a framebuffer requires.
    ii.format = atts[i].format;
    ii.extent = {64, 64, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = i ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ASSERT_EQ(vkCreateImage(device, &ii, nullptr, &images[i]), VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, images[i], &req);
    // The allocation uses the size the driver reports, which may exceed the plain pixel size
    // because of tiling or alignment.
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, 0};
    ASSERT_EQ(vkAllocateMemory(device, &ai, nullptr, &memories[i]), VK_SUCCESS);
    ASSERT_EQ(vkBindImageMemory(device, images[i], memories[i], 0), VK_SUCCESS);
    VkImageViewCreateInfo vi = {
        VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        nullptr,
        0,
        images[i],
        VK_IMAGE_VIEW_TYPE_2D,
        atts[i].format,
        {},
        {i ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT) : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT), 0, 1, 0,
         1}};
    ASSERT_EQ(vkCreateImageView(device, &vi, nullptr, &views[i]), VK_SUCCESS);
  }
  // Views are matched to attachments by position, and 64 by 64 is the full size of both images.
  // The pass and framebuffer are only created and destroyed; no command buffer begins the pass.
  VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 2, views, 64, 64, 1};
  VkFramebuffer fb = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateFramebuffer(device, &fi, nullptr, &fb), VK_SUCCESS);

  // One buffer plays vertex, index and uniform buffer in the secondary, so it carries all three
  // usages.
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 4096,
                           VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                               VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT};
  VkBuffer buffer = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateBuffer(device, &bi, nullptr, &buffer), VK_SUCCESS);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 4096, 0};
  ASSERT_EQ(vkAllocateMemory(device, &ai, nullptr, &memories[2]), VK_SUCCESS);
  ASSERT_EQ(vkBindBufferMemory(device, buffer, memories[2], 0), VK_SUCCESS);
  // A dynamic uniform buffer takes an extra offset at bind time, which is what the bind in the
  // secondary exercises.
  VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_ALL};
  VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &binding};
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateDescriptorSetLayout(device, &li, nullptr, &set_layout), VK_SUCCESS);
  // 16 bytes hold the four 32-bit values pushed later.
  VkPushConstantRange range = {VK_SHADER_STAGE_ALL, 0, 16};
  VkPipelineLayoutCreateInfo pli = {
      VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 1, &range};
  VkPipelineLayout layout = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreatePipelineLayout(device, &pli, nullptr, &layout), VK_SUCCESS);
  VkDescriptorPoolSize ps = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1};
  VkDescriptorPoolCreateInfo dpi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &ps};
  VkDescriptorPool dpool = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateDescriptorPool(device, &dpi, nullptr, &dpool), VK_SUCCESS);
  VkDescriptorSetAllocateInfo dai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, dpool, 1, &set_layout};
  VkDescriptorSet set = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateDescriptorSets(device, &dai, &set), VK_SUCCESS);
  // The descriptor covers bytes 0 to 255. With the dynamic offset of 256 given at bind time the
  // window moves to bytes 256 to 511, still inside the 4096-byte buffer.
  VkDescriptorBufferInfo dbi = {buffer, 0, 256};
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
                            VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, nullptr, &dbi};
  vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
  VkEventCreateInfo ei = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
  VkEvent event = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateEvent(device, &ei, nullptr, &event), VK_SUCCESS);

  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool pool = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateCommandPool(device, &pi, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                     VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
  VkCommandBuffer secondary = VK_NULL_HANDLE, primary = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateCommandBuffers(device, &cai, &secondary), VK_SUCCESS);
  // The same structure is reused with only the level changed, so both command buffers come from
  // one pool.
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ASSERT_EQ(vkAllocateCommandBuffers(device, &cai, &primary), VK_SUCCESS);
  // A secondary must be begun with inheritance info. It names no render pass, because this one is
  // executed outside any pass, where vkCmdSetEvent is allowed.
  VkCommandBufferInheritanceInfo inh = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
  VkCommandBufferBeginInfo sbi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, &inh};
  ASSERT_EQ(vkBeginCommandBuffer(secondary, &sbi), VK_SUCCESS);
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(secondary, 0, 1, &buffer, &offset);
  vkCmdBindIndexBuffer(secondary, buffer, 0, VK_INDEX_TYPE_UINT16);
  const uint32_t dynamic_offset = 256;
  vkCmdBindDescriptorSets(secondary, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 1, &dynamic_offset);
  const uint32_t values[4] = {1, 2, 3, 4};
  vkCmdPushConstants(secondary, layout, VK_SHADER_STAGE_ALL, 0, 16, values);
  // The one command here whose effect the host can observe; the binds and push constants only have
  // to be recorded and executed without trouble, since nothing draws with them.
  vkCmdSetEvent(secondary, event, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  ASSERT_EQ(vkEndCommandBuffer(secondary), VK_SUCCESS);
  VkCommandBufferBeginInfo pbi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  ASSERT_EQ(vkBeginCommandBuffer(primary, &pbi), VK_SUCCESS);
  // The secondary has to be ended before it can be recorded into the primary.
  vkCmdExecuteCommands(primary, 1, &secondary);
  ASSERT_EQ(vkEndCommandBuffer(primary), VK_SUCCESS);
  // Recording alone must not set the event. Checking this before submission gives the later
  // VK_EVENT_SET its meaning: the change came from execution.
  EXPECT_EQ(vkGetEventStatus(device, event), VK_EVENT_RESET);
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, 0, 0, &queue);
  VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateFence(device, &fci, nullptr, &fence), VK_SUCCESS);
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &primary};
  ASSERT_EQ(vkQueueSubmit(queue, 1, &submit, fence), VK_SUCCESS);
  EXPECT_EQ(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
  // The fence has signalled, so the primary is complete; a set event shows that the secondary's
  // commands really ran within it.
  EXPECT_EQ(vkGetEventStatus(device, event), VK_EVENT_SET);

  vkDestroyFence(device, fence, nullptr);
  // Frees both command buffers, which refer to the event, descriptor set and buffer destroyed
  // next.
  vkDestroyCommandPool(device, pool, nullptr);
  vkDestroyEvent(device, event, nullptr);
  // The descriptor set is freed along with its pool and needs no call of its own.
  vkDestroyDescriptorPool(device, dpool, nullptr);
  vkDestroyPipelineLayout(device, layout, nullptr);
  vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
  vkDestroyBuffer(device, buffer, nullptr);
  // Users go before what they use: framebuffer, then views, then images.
  vkDestroyFramebuffer(device, fb, nullptr);
  for (int i = 0; i < 2; i++) {
    vkDestroyImageView(device, views[i], nullptr);
    vkDestroyImage(device, images[i], nullptr);
  }
  // Memory is released only after both images and the buffer bound to it are gone.
  for (VkDeviceMemory m : memories) vkFreeMemory(device, m, nullptr);
  vkDestroyRenderPass(device, pass, nullptr);
  vkDestroyDevice(device, nullptr);
  get<PFN_vkDestroyInstance>(instance, "vkDestroyInstance")(instance, nullptr);
}

TEST_F(KhronosLoader, MissingExtensionIsRefused) {
  // One real extension that isn't in kDriverExtensions and one invented name; both must be refused
  // in the same way. A failed creation yields no instance, so there is nothing to destroy.
  for (const char *ext : {"VK_KHR_surface", "VK_KHR_no_such_extension"}) {
    VkInstance instance = VK_NULL_HANDLE;
    EXPECT_EQ(create({ext}, &instance), VK_ERROR_EXTENSION_NOT_PRESENT) << ext;
  }
}

} // namespace
