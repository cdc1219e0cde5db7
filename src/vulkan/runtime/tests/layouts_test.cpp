/*
 * Checks the runtime's layout objects and other small device objects, and the replay of recorded
 * command lists. Most tests create an object through the common entry point or its create helper,
 * turn the handle back into the runtime struct and compare the stored fields with the create info.
 * The layout test also follows reference counts, since set layouts, pipeline layouts and recorded
 * lists keep one another alive. The binding sort and the replay test need no device and call the
 * helpers directly.
 */
#include "vulkan/runtime/tests/device_fixture.h"
#include "vulkan/runtime/vk_descriptor_update_template.h"
#include "vulkan/runtime/vk_device_memory.h"
#include "vulkan/runtime/vk_framebuffer.h"
#include "vulkan/runtime/vk_pipeline_layout.h"
#include "vulkan/runtime/vk_query_pool.h"

namespace layouts_test {

using Layouts = DeviceFixture;

TEST(SortedBindings, SortsWithFlags) {
  VkDescriptorSetLayoutBinding b[3] = {{3, VK_DESCRIPTOR_TYPE_SAMPLER, 1, 0, nullptr},
                                       {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, 0, nullptr},
                                       {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, 0, nullptr}};
  // Each flag value equals the binding number at the same index, so flags that failed to move with
  // their binding would show up at once: bindings 0, 1, 3 must carry 0x0, 0x1, 0x3.
  VkDescriptorBindingFlags flags[3] = {0x3, 0x0, 0x1};
  VkDescriptorSetLayoutBindingFlagsCreateInfo fi = {
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO, nullptr, 3, flags};
  VkDescriptorSetLayoutBinding *sorted;
  VkDescriptorBindingFlags *sorted_flags;
  ASSERT_EQ(vk_create_sorted_bindings(b, 3, &sorted, &fi, &sorted_flags), VK_SUCCESS);
  EXPECT_EQ(sorted[0].binding, 0u);
  EXPECT_EQ(sorted[1].binding, 1u);
  EXPECT_EQ(sorted[2].binding, 3u);
  EXPECT_EQ(sorted_flags[0], 0x0u);
  EXPECT_EQ(sorted_flags[1], 0x1u);
  EXPECT_EQ(sorted_flags[2], 0x3u);
  // Both arrays belong to the caller and are released with plain free.
  free(sorted);
  free(sorted_flags);
  // A marker address that is never dereferenced. Without a flags structure the function must leave
  // the output pointer alone, so the caller must not free it in that case.
  VkDescriptorBindingFlags *untouched = reinterpret_cast<VkDescriptorBindingFlags *>(0x1);
  ASSERT_EQ(vk_create_sorted_bindings(b, 3, &sorted, nullptr, &untouched), VK_SUCCESS);
  EXPECT_EQ(untouched, reinterpret_cast<VkDescriptorBindingFlags *>(0x1));
  free(sorted);
}

TEST_F(Layouts, PipelineLayoutHoldsItsSetLayouts) {
  VkDescriptorSetLayoutCreateInfo plain = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  VkDescriptorSetLayoutCreateInfo push = plain;
  push.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT;
  auto *a = static_cast<vk_descriptor_set_layout *>(vk_descriptor_set_layout_zalloc(&device, sizeof(vk_descriptor_set_layout), &plain));
  auto *b = static_cast<vk_descriptor_set_layout *>(vk_descriptor_set_layout_zalloc(&device, sizeof(vk_descriptor_set_layout), &push));
  a->dynamic_descriptor_count = 2;
  b->dynamic_descriptor_count = 1;
  // An empty slot in the middle and the same layout used twice cover the special cases of the
  // offset sums and of the push set search below.
  VkDescriptorSetLayout sets[4] = {vk_descriptor_set_layout_to_handle(a), VK_NULL_HANDLE,
                                   vk_descriptor_set_layout_to_handle(b), vk_descriptor_set_layout_to_handle(b)};
  VkPipelineLayoutCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 4, sets};
  VkPipelineLayout pl;
  ASSERT_EQ(vk_common_CreatePipelineLayout(dev, &info, nullptr, &pl), VK_SUCCESS);
  auto *layout = vk_pipeline_layout_from_handle(pl);
  // Each start is the sum of the dynamic descriptors in the sets before it: 0, then 2 after a,
  // still 2 after the empty slot, and 3 after the first b.
  EXPECT_EQ(layout->dynamic_offset_starts[0], 0u);
  EXPECT_EQ(layout->dynamic_offset_starts[1], 2u);
  EXPECT_EQ(layout->dynamic_offset_starts[2], 2u);
  EXPECT_EQ(layout->dynamic_offset_starts[3], 3u);
  // Sets 2 and 3 both use the push layout, and the later index is the one recorded.
  EXPECT_EQ(layout->push_descriptor_set, 3);
  // One reference is held by the creator and one by the pipeline layout. Destroying the handle
  // gives up only the creator's.
  EXPECT_EQ(a->ref_count, 2u);
  vk_common_DestroyDescriptorSetLayout(dev, sets[0], nullptr);
  vk_common_DestroyDescriptorSetLayout(dev, sets[2], nullptr);
  EXPECT_EQ(a->ref_count, 1u) << "kept alive by the pipeline layout";

  // A recorded list holding the last reference destroys the layout, and
  // through it the set layouts (the allocator count at teardown checks).
  vk_cmd_queue list = {};
  ASSERT_TRUE(vk_cmd_queue_init(&list));
  // The list takes a reference of its own, so destroying the handle lowers the count from 2 to 1
  // and vk_free_queue drops the last one. After that, layout must not be touched.
  util_dynarray_append(&list.pipeline_layouts, vk_pipeline_layout *, vk_pipeline_layout_ref(layout));
  vk_common_DestroyPipelineLayout(dev, pl, nullptr);
  EXPECT_EQ(layout->ref_count, 1u);
  vk_free_queue(&list);

  // All the entries are null handles, so the number of sets is the only possible reason for the
  // refusal.
  VkDescriptorSetLayout many[33] = {};
  info.setLayoutCount = 33;
  info.pSetLayouts = many;
  EXPECT_EQ(vk_common_CreatePipelineLayout(dev, &info, nullptr, &pl), VK_ERROR_OUT_OF_HOST_MEMORY)
      << "more sets than the layout holds are refused";
}

TEST_F(Layouts, TemplatesFramebuffersQueryPools) {
  VkDescriptorUpdateTemplateEntry entries[3] = {{0, 0, 2, VK_DESCRIPTOR_TYPE_SAMPLER, 0, 8},
                                                {1, 0, 0, VK_DESCRIPTOR_TYPE_SAMPLER, 16, 8},
                                                {2, 1, 5, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32, 16}};
  VkDescriptorUpdateTemplateCreateInfo ti = {VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO, nullptr, 0, 3,
                                             entries};
  VkDescriptorUpdateTemplate t;
  ASSERT_EQ(vk_common_CreateDescriptorUpdateTemplate(dev, &ti, nullptr, &t), VK_SUCCESS);
  auto *tmpl = vk_descriptor_update_template_from_handle(t);
  // The middle entry has a descriptor count of 0 and is left out, so binding 2 moves up to index
  // 1.
  ASSERT_EQ(tmpl->entry_count, 2u);
  EXPECT_EQ(tmpl->entries[1].binding, 2u);
  EXPECT_EQ(tmpl->entries[1].array_element, 1u);
  EXPECT_EQ(tmpl->entries[1].stride, 16u);
  vk_common_DestroyDescriptorUpdateTemplate(dev, t, nullptr);

  // Made-up handles are enough, because the framebuffer only stores them and the test only
  // compares them.
  VkImageView views[2] = {reinterpret_cast<VkImageView>(0x10), reinterpret_cast<VkImageView>(0x20)};
  VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, VK_NULL_HANDLE, 2, views, 64,
                                32, 1};
  VkFramebuffer fb;
  ASSERT_EQ(vk_common_CreateFramebuffer(dev, &fi, nullptr, &fb), VK_SUCCESS);
  EXPECT_EQ(vk_framebuffer_from_handle(fb)->attachments[1], views[1]);
  vk_common_DestroyFramebuffer(dev, fb, nullptr);
  // The create info still lists two views, but an imageless framebuffer must ignore them and
  // record no attachments.
  fi.flags = VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT;
  ASSERT_EQ(vk_common_CreateFramebuffer(dev, &fi, nullptr, &fb), VK_SUCCESS);
  EXPECT_EQ(vk_framebuffer_from_handle(fb)->attachment_count, 0u);
  vk_common_DestroyFramebuffer(dev, fb, nullptr);

  VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, VK_QUERY_TYPE_OCCLUSION, 8, 0x7};
  auto *qp = static_cast<vk_query_pool *>(vk_query_pool_create(&device, &qi, nullptr, sizeof(vk_query_pool)));
  EXPECT_EQ(qp->query_count, 8u);
  EXPECT_EQ(qp->pipeline_statistics, 0u) << "only for pipeline-statistics pools";
  vk_query_pool_destroy(&device, nullptr, qp);
}

TEST_F(Layouts, DeviceMemoryAndDeferredOperations) {
  // The handle type is 0, which means no import takes place, so 5 need not be an open descriptor.
  // The structure sits second in the pNext chain, behind the allocate flags, so both have to be
  // found by walking it.
  VkImportMemoryFdInfoKHR fd = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr, {}, 5};
  VkMemoryAllocateFlagsInfo fl = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, &fd,
                                  VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &fl, 4096, 1};
  auto *mem = static_cast<vk_device_memory *>(vk_device_memory_create(&device, &ai, nullptr, sizeof(vk_device_memory)));
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->allocation_size, 4096u);
  EXPECT_EQ(mem->memory_type, 1u);
  EXPECT_EQ(mem->allocate_flags, VkMemoryAllocateFlags(VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT));
  EXPECT_EQ(mem->imported_handle_type, 0u) << "an fd import of handle type 0 imports nothing";
  vk_device_memory_destroy(&device, nullptr, mem);

  VkDeferredOperationKHR op;
  ASSERT_EQ(vk_common_CreateDeferredOperationKHR(dev, nullptr, &op), VK_SUCCESS);
  // No work was ever deferred to this operation, so it already counts as complete, and at most one
  // thread could be of use to it.
  EXPECT_EQ(vk_common_GetDeferredOperationResultKHR(dev, op), VK_SUCCESS);
  EXPECT_EQ(vk_common_GetDeferredOperationMaxConcurrencyKHR(dev, op), 1u);
  vk_common_DestroyDeferredOperationKHR(dev, op, nullptr);
}

// Replay calls each entry's command with its stored parameters, in order.
TEST(CommandList, ReplaysInRecordingOrder) {
  // Pins the size of the command enum, so adding or removing a recorded command means updating
  // this number.
  EXPECT_EQ(VK_CMD_TYPE_COUNT, 267);
  EXPECT_STREQ(vk_cmd_queue_type_name(VK_CMD_BIND_PIPELINE), "vkCmdBindPipeline");
  EXPECT_STREQ(vk_cmd_queue_type_name(VK_CMD_SET_DISPATCH_PARAMETERS_ARM), "vkCmdSetDispatchParametersARM");

  // The dispatch table takes plain function pointers, so the lambdas cannot capture; a static can
  // be used without capturing. It survives the test, hence the clear.
  static std::vector<std::string> calls;
  calls.clear();
  vk_device_dispatch_table disp = {};
  disp.CmdSetBlendConstants = [](VkCommandBuffer, const float c[4]) {
    // Adding the four constants puts them all into one number: 1 + 2 + 3 + 4 gives "blend 10", and
    // a lost element would change it.
    calls.push_back("blend " + std::to_string(int(c[0] + c[1] + c[2] + c[3])));
  };
  disp.CmdDraw = [](VkCommandBuffer, uint32_t v, uint32_t i, uint32_t fv, uint32_t fi) {
    calls.push_back("draw " + std::to_string(v) + " " + std::to_string(i) + " " + std::to_string(fv) + " " +
                    std::to_string(fi));
  };
  vk_cmd_queue list = {};
  // Only the list head is set up and ctx stays null, which is the state of a command buffer
  // without a recorded list. Replay has to cope with it and call nothing.
  list_inithead(&list.cmds);
  vk_cmd_queue_execute(&list, VK_NULL_HANDLE, &disp);
  EXPECT_TRUE(calls.empty()) << "no list, nothing replayed";

  ASSERT_TRUE(vk_cmd_queue_init(&list));
  // Entries come from the list's own allocator and go away with vk_free_queue, so they are not
  // freed one by one.
  auto *blend = linear_zalloc(list.ctx, vk_cmd_queue_entry);
  blend->type = VK_CMD_SET_BLEND_CONSTANTS;
  for (int i = 0; i < 4; i++) blend->u.set_blend_constants.blendConstants[i] = float(i + 1);
  auto *draw = linear_zalloc(list.ctx, vk_cmd_queue_entry);
  draw->type = VK_CMD_DRAW;
  // Four different values in the order vertex count, instance count, first vertex, first instance,
  // so that swapped arguments would change the recorded string.
  draw->u.draw = {3, 1, 7, 2};
  list_addtail(&blend->cmd_link, &list.cmds);
  list_addtail(&draw->cmd_link, &list.cmds);
  vk_cmd_queue_execute(&list, VK_NULL_HANDLE, &disp);
  EXPECT_EQ(calls, (std::vector<std::string>{"blend 10", "draw 3 1 7 2"}));
  vk_free_queue(&list);
}

} // namespace layouts_test
