// The error reporter, the message router, messengers, debug-report
// callbacks and label stacks.
#include "runtime_fixture.h"

#include "vulkan/runtime/vk_enum_to_str.h"
#include "vulkan/runtime/vk_log.h"

namespace log_test {

namespace {

using ErrorReport = RuntimeFixture;

// Messages list their objects as 64-bit handles. Comparing these with an address relies on a
// handle being the address of its object.
uint64_t handle_of(const void *p) { return reinterpret_cast<uint64_t>(p); }

// The error code picks the object that is named. Host memory and unknown errors climb to the
// instance, device memory and mapping errors to the device, and a missing feature to the physical
// device, while an initialization failure or a lost device stays with the object it was raised on.
// An instance does not lead down to one physical device, so a missing feature raised on the
// instance is reported there.
TEST_F(ErrorReport, ReportsAgainstTheObjectThatFitsTheError) {
  vk_object_base queue = make_object(VK_OBJECT_TYPE_QUEUE);
  vk_object_base image = make_object(VK_OBJECT_TYPE_IMAGE);
  struct Case {
    const vk_object_base *raised_on;
    VkResult error;
    const void *reported_against;
    VkObjectType type;
  } cases[] = {
      {&queue, VK_ERROR_OUT_OF_HOST_MEMORY, &instance, VK_OBJECT_TYPE_INSTANCE},
      {&queue, VK_ERROR_UNKNOWN, &instance, VK_OBJECT_TYPE_INSTANCE},
      {&image, VK_ERROR_OUT_OF_DEVICE_MEMORY, &device, VK_OBJECT_TYPE_DEVICE},
      {&image, VK_ERROR_MEMORY_MAP_FAILED, &device, VK_OBJECT_TYPE_DEVICE},
      {&image, VK_ERROR_FEATURE_NOT_PRESENT, &pdev, VK_OBJECT_TYPE_PHYSICAL_DEVICE},
      {&image, VK_ERROR_INITIALIZATION_FAILED, &image, VK_OBJECT_TYPE_IMAGE},
      {&image, VK_ERROR_DEVICE_LOST, &image, VK_OBJECT_TYPE_IMAGE},
      {&device.base, VK_ERROR_TOO_MANY_OBJECTS, &device, VK_OBJECT_TYPE_DEVICE},
      {&pdev.base, VK_ERROR_EXTENSION_NOT_PRESENT, &instance, VK_OBJECT_TYPE_INSTANCE},
      {&instance.base, VK_ERROR_FEATURE_NOT_PRESENT, &instance, VK_OBJECT_TYPE_INSTANCE},
  };
  for (const Case &c : cases) {
    // Cleared for each row, so that the size check below counts this row's message alone.
    messages.clear();
    // The error comes back unchanged, which lets a caller report and return in one statement.
    EXPECT_EQ(vk_errorf(c.raised_on, c.error, "Out of heap %s", "memory"), c.error);
    ASSERT_EQ(messages.size(), 1u);
    const received_message &m = messages[0];
    // The result's name is added in parentheses after the formatted text, so the first row reads
    // "Out of heap memory (VK_ERROR_OUT_OF_HOST_MEMORY)".
    EXPECT_EQ(m.text, std::string("Out of heap memory (") + vk_Result_to_str(c.error) + ")");
    // Errors raised this way go out with warning severity and the general type; the mask tests
    // further down depend on this pair.
    EXPECT_EQ(m.severity, VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT);
    EXPECT_EQ(m.types, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT);
    // The id name holds the source position of the call. Only the part up to the colon is
    // compared, so moving lines in this file does no harm, but renaming the file breaks the check.
    EXPECT_NE(m.id_name.find("log_test.cpp:"), std::string::npos) << m.id_name;
    ASSERT_EQ(m.objects.size(), 1u) << vk_Result_to_str(c.error);
    EXPECT_EQ(m.objects[0], handle_of(c.reported_against)) << vk_Result_to_str(c.error);
    EXPECT_EQ(m.object_types[0], c.type);
  }
  vk_object_base_finish(&queue);
  vk_object_base_finish(&image);
}

TEST_F(ErrorReport, InvisibleObjectsAreNotNamed) {
  // The second argument makes the object one the application has not seen. It still leads to the
  // instance and its messengers, so the message arrives, but with an empty object list.
  vk_object_base image = make_object(VK_OBJECT_TYPE_IMAGE, false);
  EXPECT_EQ(vk_error(&image, VK_ERROR_INITIALIZATION_FAILED), VK_ERROR_INITIALIZATION_FAILED);
  ASSERT_EQ(messages.size(), 1u);
  // Without a format string the text is the bare result name, with no parentheses.
  EXPECT_EQ(messages[0].text, "VK_ERROR_INITIALIZATION_FAILED");
  EXPECT_TRUE(messages[0].objects.empty());
  // Without an object nothing can be found to report to.
  messages.clear();
  EXPECT_EQ(vk_error(nullptr, VK_ERROR_DEVICE_LOST), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(messages.empty());
  vk_object_base_finish(&image);
}

TEST_F(ErrorReport, MessengerMasksFilter) {
  std::vector<received_message> info_only, perf_only;
  VkDebugUtilsMessengerEXT a, b;
  VkInstance h = vk_instance_to_handle(&instance);
  VkDebugUtilsMessengerCreateInfoEXT ia = messenger_info(&info_only, VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT);
  // The mask 0x1111 sets all four severity bits, so this messenger filters by type alone, while
  // the first one filters by severity.
  VkDebugUtilsMessengerCreateInfoEXT ib = messenger_info(&perf_only, 0x1111, VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT);
  ASSERT_EQ(vk_common_CreateDebugUtilsMessengerEXT(h, &ia, nullptr, &a), VK_SUCCESS);
  ASSERT_EQ(vk_common_CreateDebugUtilsMessengerEXT(h, &ib, nullptr, &b), VK_SUCCESS);
  // A warning of the general type fails the first messenger on severity and the second on type.
  // Both masks must match for delivery, so just the fixture's own messenger hears it.
  vk_errorf(&instance, VK_ERROR_OUT_OF_HOST_MEMORY, "x");
  EXPECT_TRUE(info_only.empty());
  EXPECT_TRUE(perf_only.empty());
  EXPECT_EQ(messages.size(), 1u);
  const void *objs[] = {&instance};
  // Info severity with the performance type satisfies both messengers at once.
  vk_log_objs(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT, 1, objs,
              "n=%d", 3);
  ASSERT_EQ(info_only.size(), 1u);
  ASSERT_EQ(perf_only.size(), 1u);
  EXPECT_EQ(perf_only[0].text, "n=3");
  // The application's own messages go through the same filter.
  VkDebugUtilsMessengerCallbackDataEXT data = {};
  data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
  data.pMessage = "from the application";
  vk_common_SubmitDebugUtilsMessageEXT(h, VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT,
                                       VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, &data);
  // Info severity with the general type passes the first messenger, taking it from 1 to 2, and
  // fails the second on type.
  EXPECT_EQ(info_only.size(), 2u);
  EXPECT_EQ(perf_only.size(), 1u);
  // The messengers write to vectors local to this test, so they have to go before the vectors do.
  vk_common_DestroyDebugUtilsMessengerEXT(h, a, nullptr);
  vk_common_DestroyDebugUtilsMessengerEXT(h, b, nullptr);
  // Destroying a null handle must be accepted and do nothing.
  vk_common_DestroyDebugUtilsMessengerEXT(h, VK_NULL_HANDLE, nullptr);
}

TEST_F(ErrorReport, NullAndInvisibleObjectsInTheRouter) {
  vk_object_base image = make_object(VK_OBJECT_TYPE_IMAGE, false);
  vk_object_base buffer = make_object(VK_OBJECT_TYPE_BUFFER);
  // Null entries are skipped; the first real one decides the instance, and
  // only visible objects are named.
  const void *objs[] = {nullptr, &image, &buffer};
  // The invisible image comes first among the real entries, so it supplies the instance, yet the
  // message names the buffer alone.
  vk_log_objs(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, 3, objs, "m");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].objects, std::vector<uint64_t>{handle_of(&buffer)});
  const void *nulls[] = {nullptr, nullptr};
  // With nothing but null entries there is no instance to report to, so the message is dropped and
  // the count stays at 1.
  vk_log_objs(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, 2, nulls, "m");
  EXPECT_EQ(messages.size(), 1u);
  vk_object_base_finish(&image);
  vk_object_base_finish(&buffer);
}

// The strings are copied because the pointers given to the callback need not stay valid after it
// returns.
struct report_record {
  VkDebugReportFlagsEXT flags;
  VkDebugReportObjectTypeEXT type;
  uint64_t object;
  std::string prefix, message;
};

// The user pointer must be the vector given at creation. Both strings must be non-null, as they
// are turned into std::string.
VKAPI_ATTR VkBool32 VKAPI_CALL record_report(VkDebugReportFlagsEXT flags, VkDebugReportObjectTypeEXT type,
                                             uint64_t object, size_t, int32_t, const char *prefix, const char *message,
                                             void *user) {
  static_cast<std::vector<report_record> *>(user)->push_back({flags, type, object, prefix, message});
  return VK_FALSE;
}

TEST_F(ErrorReport, DebugReportCallbacks) {
  std::vector<report_record> warnings, perf;
  VkInstance h = vk_instance_to_handle(&instance);
  VkDebugReportCallbackCreateInfoEXT info = {VK_STRUCTURE_TYPE_DEBUG_REPORT_CALLBACK_CREATE_INFO_EXT, nullptr,
                                             VK_DEBUG_REPORT_WARNING_BIT_EXT, record_report, &warnings};
  VkDebugReportCallbackEXT a, b;
  ASSERT_EQ(vk_common_CreateDebugReportCallbackEXT(h, &info, nullptr, &a), VK_SUCCESS);
  // The same create info is changed and used again. This works because the first callback keeps
  // its own flags and user pointer; if it held on to info, it would start writing to perf.
  info.flags = VK_DEBUG_REPORT_PERFORMANCE_WARNING_BIT_EXT;
  info.pUserData = &perf;
  ASSERT_EQ(vk_common_CreateDebugReportCallbackEXT(h, &info, nullptr, &b), VK_SUCCESS);

  vk_object_base image = make_object(VK_OBJECT_TYPE_IMAGE);
  // Warning severity with the general type becomes the plain warning flag, so the performance
  // callback stays silent.
  vk_errorf(&image, VK_ERROR_INITIALIZATION_FAILED, "bad %s", "image");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].flags, VK_DEBUG_REPORT_WARNING_BIT_EXT);
  EXPECT_EQ(warnings[0].type, VK_DEBUG_REPORT_OBJECT_TYPE_IMAGE_EXT);
  EXPECT_EQ(warnings[0].object, handle_of(&image));
  EXPECT_EQ(warnings[0].message, "bad image (VK_ERROR_INITIALIZATION_FAILED)");
  EXPECT_NE(warnings[0].prefix.find("log_test.cpp:"), std::string::npos);
  EXPECT_TRUE(perf.empty());

  const void *objs[] = {&image};
  // The same severity with the performance type becomes the performance warning flag instead of
  // the plain one, not in addition to it: perf gets its first entry and warnings stays at 1.
  vk_log_objs(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT, 1, objs,
              "slow");
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(perf[0].flags, VK_DEBUG_REPORT_PERFORMANCE_WARNING_BIT_EXT);
  EXPECT_EQ(warnings.size(), 1u);

  // An application's message may carry several flags, and one flag in common with a callback is
  // enough. Both callbacks are called here, and the made-up object 42 is passed on as it stands.
  vk_common_DebugReportMessageEXT(h, VK_DEBUG_REPORT_WARNING_BIT_EXT | VK_DEBUG_REPORT_PERFORMANCE_WARNING_BIT_EXT,
                                  VK_DEBUG_REPORT_OBJECT_TYPE_BUFFER_EXT, 42, 0, 0, "app", "hello");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].object, 42u);
  EXPECT_EQ(warnings[1].message, "hello");
  EXPECT_EQ(perf.size(), 2u);

  // Both callbacks hold pointers to local vectors, so they are destroyed before the function
  // returns.
  vk_common_DestroyDebugReportCallbackEXT(h, a, nullptr);
  vk_common_DestroyDebugReportCallbackEXT(h, b, nullptr);
  vk_object_base_finish(&image);
}

TEST_F(ErrorReport, AddressBindingReport) {
  std::vector<received_message> binding;
  VkInstance h = vk_instance_to_handle(&instance);
  VkDebugUtilsMessengerCreateInfoEXT info = messenger_info(&binding, VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT,
                                                           VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT);
  VkDebugUtilsMessengerEXT m;
  ASSERT_EQ(vk_common_CreateDebugUtilsMessengerEXT(h, &info, nullptr, &m), VK_SUCCESS);
  // This buffer is hidden from the application. Unlike an ordinary error message, a binding report
  // still names such an object and sets the internal-object flag instead.
  vk_object_base buffer = make_object(VK_OBJECT_TYPE_BUFFER, false);
  vk_address_binding_report(&instance, &buffer, 0x10000, 0x100, VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT);
  ASSERT_EQ(binding.size(), 1u);
  // The fixture's messenger takes every severity and type, so it hears it too.
  EXPECT_EQ(messages.size(), 1u);
  ASSERT_TRUE(binding[0].has_binding);
  const VkDeviceAddressBindingCallbackDataEXT *data = &binding[0].binding;
  EXPECT_EQ(data->flags, VK_DEVICE_ADDRESS_BINDING_INTERNAL_OBJECT_BIT_EXT);
  EXPECT_EQ(data->baseAddress, 0x10000u);
  EXPECT_EQ(data->bindingType, VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT);
  EXPECT_EQ(binding[0].severity, VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT);
  EXPECT_EQ(binding[0].objects, std::vector<uint64_t>{handle_of(&buffer)});
  // Visible objects are not marked internal; messengers without the binding
  // type do not hear of it.
  buffer.client_visible = true;
  messages.clear();
  // The fixture's messenger is replaced by one limited to the general type, with the same vector
  // behind it. The new handle goes back into the fixture's member, so that member does not keep
  // naming a destroyed messenger.
  vk_common_DestroyDebugUtilsMessengerEXT(h, messenger, nullptr);
  VkDebugUtilsMessengerCreateInfoEXT general = messenger_info(&messages, 0x1111, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT);
  ASSERT_EQ(vk_common_CreateDebugUtilsMessengerEXT(h, &general, nullptr, &messenger), VK_SUCCESS);
  // The buffer is now visible, so its flags are 0. The binding messenger reaches two reports,
  // while the general one hears nothing.
  vk_address_binding_report(&instance, &buffer, 0x20000, 0x100, VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT);
  ASSERT_EQ(binding.size(), 2u);
  EXPECT_EQ(binding[1].binding.flags, 0u);
  EXPECT_TRUE(messages.empty());
  vk_common_DestroyDebugUtilsMessengerEXT(h, m, nullptr);
  vk_object_base_finish(&buffer);
}

// Messengers chained to the instance's create info must hear errors raised inside
// vk_instance_init. Both write to the same vector, so one error heard by both appears twice in it.
TEST(CreateTimeMessengers, SeeErrorsWhileTheInstanceIsMade) {
  std::vector<received_message> got;
  VkDebugUtilsMessengerCreateInfoEXT first = messenger_info(&got), second = messenger_info(&got);
  first.pNext = &second;
  vk_instance_extension_flags supported = {};
  // Every extension is marked as supported, so the refusals in the table do not come from the
  // driver's flags.
  for (bool &b : supported.extensions) b = true;
  vk_instance_dispatch_table disp = {};
  disp.EnumerateInstanceVersion = instance_version_1_4;
  counting_allocator alloc;
  VkAllocationCallbacks cb = alloc.callbacks();

  struct Case {
    const char *ext;
    // A value of -1 turns failures off. With 1, the first messenger's allocation succeeds and the
    // second's fails, so the last row expects one message instead of two.
    int fail_after;
    VkResult result;
    const char *text;
    size_t received;
  } cases[] = {
      // Barred on this platform even when the driver supports it.
      {"VK_KHR_surface_maintenance1", -1, VK_ERROR_EXTENSION_NOT_PRESENT,
       "VK_KHR_surface_maintenance1 not supported (VK_ERROR_EXTENSION_NOT_PRESENT)", 2},
      {"VK_KHR_no_such_extension", -1, VK_ERROR_EXTENSION_NOT_PRESENT,
       "VK_KHR_no_such_extension not supported (VK_ERROR_EXTENSION_NOT_PRESENT)", 2},
      // The second messenger cannot be allocated: only the first hears of it.
      {nullptr, 1, VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY", 1},
  };
  for (const Case &c : cases) {
    got.clear();
    alloc.fail_after = c.fail_after;
    // A null ext gives an extension count of 0, in which case the name array is not to be read.
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, &first, 0, nullptr, 0, nullptr,
                                 c.ext ? 1u : 0u, &c.ext};
    vk_instance instance;
    EXPECT_EQ(vk_instance_init(&instance, &supported, &disp, &info, &cb), c.result);
    ASSERT_EQ(got.size(), c.received) << c.text;
    for (const received_message &m : got) {
      EXPECT_EQ(m.text, c.text);
      // The instance is still being made, so there is no finished object to name.
      EXPECT_TRUE(m.objects.empty());
    }
    // A failed init frees its own allocations, including the temporary messengers. That is why the
    // loop never calls a finish function on the instance.
    EXPECT_EQ(alloc.live, 0);
  }

  // With the driver not supporting it, the same message.
  supported = {};
  got.clear();
  // The last row left a failure point set. It is turned off here so that the extension check, not
  // an allocation, decides the result.
  alloc.fail_after = -1;
  const char *ext = "VK_EXT_debug_utils";
  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, &first, 0, nullptr, 0, nullptr, 1, &ext};
  vk_instance instance;
  EXPECT_EQ(vk_instance_init(&instance, &supported, &disp, &info, &cb), VK_ERROR_EXTENSION_NOT_PRESENT);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "VK_EXT_debug_utils not supported (VK_ERROR_EXTENSION_NOT_PRESENT)");
}

// An inserted label sits on top of the open regions just until the next begin, insert or end,
// which removes it first. The steps below follow that rule from an empty stack.
TEST(LabelStack, BeginEndInsert) {
  auto label = [](const char *name) {
    VkDebugUtilsLabelEXT l = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, name, {1, 2, 3, 4}};
    return l;
  };
  auto names = [](const vk_label_stack &s) {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < vk_label_stack_size(&s); i++) {
      const char *n = vk_label_stack_data(&s)[i].pLabelName;
      // A null name cannot be made into a std::string, so it is shown as a marker.
      v.push_back(n ? n : "(null)");
    }
    return v;
  };
  using V = std::vector<std::string>;
  vk_label_stack s;
  vk_label_stack_init(&s);
  VkDebugUtilsLabelEXT a = label("a"), b = label("b"), c = label("c"), n = label(nullptr);

  vk_label_stack_begin(&s, &a);
  vk_label_stack_insert(&s, &b);
  EXPECT_EQ(names(s), (V{"a", "b"}));
  // Inserting c replaces the earlier insert b, but the open region a stays below it.
  vk_label_stack_insert(&s, &c);
  EXPECT_EQ(names(s), (V{"a", "c"}));
  // Ending the region removes two entries, the inserted c and then a itself.
  vk_label_stack_end(&s);
  EXPECT_EQ(names(s), V{});

  vk_label_stack_end(&s); // nothing to end
  EXPECT_EQ(names(s), V{});
  vk_label_stack_insert(&s, &a);
  // The insert of a was made with no region open. Beginning b drops it, leaving b as the only
  // entry.
  vk_label_stack_begin(&s, &b);
  EXPECT_EQ(names(s), V{"b"});
  // A label without a name is still pushed, so that a later end has its matching entry.
  vk_label_stack_begin(&s, &n);
  EXPECT_EQ(names(s), (V{"b", "(null)"}));
  EXPECT_EQ(vk_label_stack_data(&s)[0].color[3], 4.0f);
  // The stack owns its copies of the names.
  char name[] = "temp";
  VkDebugUtilsLabelEXT t = label(name);
  vk_label_stack_begin(&s, &t);
  name[0] = 'X';
  EXPECT_EQ(names(s).back(), "temp");
  // Reset empties the stack but leaves it usable, as the begin after it shows.
  vk_label_stack_reset(&s);
  EXPECT_EQ(names(s), V{});
  // A label is left open on purpose, so that finish has a copied name to release.
  vk_label_stack_begin(&s, &a);
  vk_label_stack_finish(&s);
}

} // namespace

namespace {

// Both logs point to one shared order vector, and the tag tells which log was written to. That
// makes the sequence of calls across callbacks visible.
struct memory_report_log {
  std::vector<VkDeviceMemoryReportCallbackDataEXT> events;
  int tag;
  std::vector<int> *order;
};

TEST_F(ErrorReport, DeviceMemoryReportsInRegistrationOrder) {
  std::vector<int> order;
  memory_report_log a{{}, 1, &order}, b{{}, 2, &order};
  // The lambda captures nothing, so it converts to a plain function pointer. Each registration
  // finds its own log through the user pointer.
  auto cb = [](const VkDeviceMemoryReportCallbackDataEXT *data, void *user) {
    auto *log = static_cast<memory_report_log *>(user);
    log->events.push_back(*data);
    log->order->push_back(log->tag);
  };
  vk_device::vk_device_memory_report reports[] = {{cb, &a}, {cb, &b}};
  // The device borrows this local array.
  device.memory_reports = reports;
  device.memory_report_count = 2;
  vk_emit_device_memory_report(&device, VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT, 17, 4096,
                               VK_OBJECT_TYPE_DEVICE_MEMORY, 0x1234, 0);
  // Setting the count to 0 stops the device from walking the array once it has gone out of scope.
  device.memory_report_count = 0;
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].sType, VK_STRUCTURE_TYPE_DEVICE_MEMORY_REPORT_CALLBACK_DATA_EXT);
  EXPECT_EQ(b.events[0].memoryObjectId, 17u);
  EXPECT_EQ(b.events[0].size, 4096u);
  EXPECT_EQ(b.events[0].objectHandle, 0x1234u);
  EXPECT_EQ(b.events[0].heapIndex, 0u);
}

} // namespace

} // namespace log_test
