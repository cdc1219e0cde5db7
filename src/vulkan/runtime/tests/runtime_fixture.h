// A common instance with one physical device and one device, built from the
// runtime alone, and a messenger that records what it receives.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/hash_table.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_instance.h"
#include "vulkan/runtime/vk_physical_device.h"

// Puts a small runtime stack together for each test and takes it down again. SetUp initialises the
// instance first, then the physical device and the device that hang off it, and creates the
// messenger last; TearDown starts with the messenger and ends with the instance. Messages travel
// through a bare pointer: messenger_info stores the address of a vector in pUserData, and
// record_message casts it back and appends a copy. Instance and device share one counting
// allocator, so a block still live at the end fails the test.
struct received_message {
  VkDebugUtilsMessageSeverityFlagBitsEXT severity;
  VkDebugUtilsMessageTypeFlagsEXT types;
  std::string id_name, text;
  // Runs parallel to object_types: entry i of both describes the same object.
  std::vector<uint64_t> objects;
  std::vector<VkObjectType> object_types;
  // While this is false, binding is just zeroes. When it is true, binding is a shallow copy, so
  // its pNext must not be followed after the callback has returned.
  bool has_binding;
  VkDeviceAddressBindingCallbackDataEXT binding; // copied from the chain
  // The default initialisers let record_message leave these two out of its braced list and fill
  // them afterwards.
  std::vector<std::string> queue_labels = {}, cmd_labels = {};
};

// The user pointer must be the vector given to messenger_info. Callback data is only valid during
// the call, so strings and handles are copied out of it.
inline VKAPI_ATTR VkBool32 VKAPI_CALL record_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT types,
                                                     const VkDebugUtilsMessengerCallbackDataEXT *data,
                                                     void *user) {
  auto *out = static_cast<std::vector<received_message> *>(user);
  // A std::string must not be built from a null pointer, so absent names and texts become empty
  // strings.
  received_message m{severity, types, data->pMessageIdName ? data->pMessageIdName : "",
                     data->pMessage ? data->pMessage : "", {}, {}, false, {}};
  // Vulkan chain structures start with sType, so the cast can come before the type test. Only the
  // head of the chain is looked at.
  const auto *next = static_cast<const VkDeviceAddressBindingCallbackDataEXT *>(data->pNext);
  if (next && next->sType == VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT) {
    m.has_binding = true;
    m.binding = *next;
  }
  for (uint32_t i = 0; i < data->queueLabelCount; i++)
    m.queue_labels.push_back(data->pQueueLabels[i].pLabelName ? data->pQueueLabels[i].pLabelName : "");
  for (uint32_t i = 0; i < data->cmdBufLabelCount; i++)
    m.cmd_labels.push_back(data->pCmdBufLabels[i].pLabelName ? data->pCmdBufLabels[i].pLabelName : "");
  for (uint32_t i = 0; i < data->objectCount; i++) {
    m.objects.push_back(data->pObjects[i].objectHandle);
    m.object_types.push_back(data->pObjects[i].objectType);
  }
  out->push_back(m);
  // VK_FALSE lets the call that raised the message carry on.
  return VK_FALSE;
}

// The messenger keeps the bare sink pointer, so the vector must outlive it.
inline VkDebugUtilsMessengerCreateInfoEXT messenger_info(std::vector<received_message> *sink,
                                                         VkDebugUtilsMessageSeverityFlagsEXT severity = 0x1111,
                                                         VkDebugUtilsMessageTypeFlagsEXT types = 0xf) {
  VkDebugUtilsMessengerCreateInfoEXT info = {};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  info.messageSeverity = severity;
  info.messageType = types;
  info.pfnUserCallback = record_message;
  info.pUserData = sink;
  return info;
}

// Allocation callbacks that count live blocks and can fail on demand.
struct counting_allocator {
  int live = 0;
  // With 2, two allocations succeed and the third returns null.
  int fail_after = -1; // allocations left before failing; -1 never
  // The table holds the address of this object, which must therefore not move or die while the
  // table is in use.
  VkAllocationCallbacks callbacks() {
    VkAllocationCallbacks a = {};
    a.pUserData = this;
    a.pfnAllocation = [](void *u, size_t size, size_t, VkSystemAllocationScope) -> void * {
      auto *self = static_cast<counting_allocator *>(u);
      // Zero is tested before the decrement and never counts down further, so later allocations
      // keep failing until a test resets the field.
      if (self->fail_after == 0) return nullptr;
      if (self->fail_after > 0) self->fail_after--;
      __atomic_add_fetch(&self->live, 1, __ATOMIC_RELAXED); // threads share it
      return malloc(size);
    };
    // Resizing a block leaves the live count alone, and fail_after has no effect here.
    a.pfnReallocation = [](void *, void *p, size_t size, size_t, VkSystemAllocationScope) { return realloc(p, size); };
    a.pfnFree = [](void *u, void *p) {
      // Freeing null is allowed in Vulkan; returning early keeps the count balanced.
      if (!p) return;
      __atomic_sub_fetch(&static_cast<counting_allocator *>(u)->live, 1, __ATOMIC_RELAXED);
      free(p);
    };
    return a;
  }
};

// Replaces the version query in the dispatch table, and reports more than the 1.3 that SetUp
// requests.
inline VKAPI_ATTR VkResult VKAPI_CALL instance_version_1_4(uint32_t *v) {
  *v = VK_API_VERSION_1_4;
  return VK_SUCCESS;
}

class RuntimeFixture : public ::testing::Test {
protected:
  void SetUp() override {
    vk_instance_dispatch_table disp = {};
    disp.EnumerateInstanceVersion = instance_version_1_4;
    supported = {};
    supported.EXT_debug_utils = true;
    supported.EXT_debug_report = true;
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "test", 1, nullptr, 0, VK_API_VERSION_1_3};
    const char *exts[] = {"VK_EXT_debug_utils"};
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 1, exts};
    // A member rather than a local, so the address passed to the instance holds for the whole
    // test.
    alloc_cb = alloc.callbacks();
    ASSERT_EQ(vk_instance_init(&instance, &supported, &disp, &info, &alloc_cb), VK_SUCCESS);
    vk_instance_to_handle(&instance);

    vk_object_base_instance_init(&instance, &pdev.base, VK_OBJECT_TYPE_PHYSICAL_DEVICE);
    pdev.instance = &instance;
    vk_physical_device_to_handle(&pdev);

    // The device is filled in by hand, including its allocator and the two locks that TearDown
    // must destroy.
    device.alloc = alloc_cb;
    vk_object_base_init(&device, &device.base, VK_OBJECT_TYPE_DEVICE);
    device.physical = &pdev;
    mtx_init(&device.swapchain_data_lock, mtx_plain);
    mtx_init(&device.swapchain_name_lock, mtx_plain);
    vk_device_to_handle(&device);

    // From here on, messages of the instance reach the vector.
    VkDebugUtilsMessengerCreateInfoEXT mi = messenger_info(&messages);
    ASSERT_EQ(vk_common_CreateDebugUtilsMessengerEXT(vk_instance_to_handle(&instance), &mi, nullptr, &messenger),
              VK_SUCCESS);
  }

  void TearDown() override {
    vk_common_DestroyDebugUtilsMessengerEXT(vk_instance_to_handle(&instance), messenger, nullptr);
    // The table is null unless the test made something create it. It is destroyed without a
    // callback, so the contents of its entries must be released first.
    if (device.swapchain_data) {
      hash_table_foreach(device.swapchain_data, e) util_sparse_array_finish(static_cast<util_sparse_array *>(e->data));
      _zuna_hash_table_destroy(device.swapchain_data, nullptr);
    }
    if (device.swapchain_names) {
      // The names are freed through the device allocator, which also keeps the live count right.
      hash_table_foreach(device.swapchain_names, e) vk_free(&device.alloc, e->data);
      _zuna_hash_table_destroy(device.swapchain_names, nullptr);
    }
    mtx_destroy(&device.swapchain_data_lock);
    mtx_destroy(&device.swapchain_name_lock);
    vk_object_base_finish(&device.base);
    vk_object_base_finish(&pdev.base);
    vk_instance_finish(&instance);
    // Checked only after the instance is finished, because its own blocks count as live until
    // then.
    EXPECT_EQ(alloc.live, 0) << "blocks leaked through the instance allocator";
  }

  // An object of the device, as a queue or image would be.
  vk_object_base make_object(VkObjectType type, bool visible = true) {
    vk_object_base obj;
    vk_object_base_init(&device, &obj, type);
    // Set after the init so that the caller's choice is what stays.
    obj.client_visible = visible;
    return obj;
  }

  counting_allocator alloc;
  VkAllocationCallbacks alloc_cb;
  vk_instance_extension_flags supported;
  vk_instance instance;
  vk_physical_device pdev = {};
  vk_device device = {};
  std::vector<received_message> messages;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
};
