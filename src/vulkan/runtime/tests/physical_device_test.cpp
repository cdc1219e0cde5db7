// The common physical device: its records, the feature check at device
// creation, the older query forms, the trampolines and the SPIR-V
// capabilities derived from what it supports.
#include <cstring>
#include <string>

#include "runtime_fixture.h"
#include "vulkan/runtime/vk_physical_device.h"

namespace physical_device_test {

namespace {

// Base for the tests below, which fill in features, call init() for a given API version and then
// either query through the device's dispatch table or run check() on a creation chain. The device
// is rebuilt from these records, so a test describes a driver by setting fields and, where it
// matters, by passing its own extension flags or entry points.
class PhysicalDevice : public RuntimeFixture {
protected:
  void init(uint32_t api_version, const vk_device_extension_flags *exts = nullptr,
            const vk_physical_device_dispatch_table *disp = nullptr) {
    // Releases the state of the previous initialisation, since init() may run several times in one
    // test on the same device.
    vk_object_base_finish(&pdev.base);
    // Clears whatever a test stored in props beforehand, so properties have to be set on pdev
    // after this call or passed to vk_physical_device_init directly.
    props = {};
    props.apiVersion = api_version;
    // An empty table leaves each entry to the runtime, which supplies its common implementations
    // during initialisation.
    vk_physical_device_dispatch_table none = {};
    // A fatal assertion leaves just this helper, not the calling test, which would carry on with
    // the device as it is.
    ASSERT_EQ(vk_physical_device_init(&pdev, &instance, exts, &features, &props, disp ? disp : &none), VK_SUCCESS);
    // The returned handle is dropped; the call is made to hand the object out, as messages about
    // the device are later expected to carry its handle.
    vk_physical_device_to_handle(&pdev);
  }
  // A bare cast, relying on init() to have done the real conversion already.
  VkPhysicalDevice handle() { return reinterpret_cast<VkPhysicalDevice>(&pdev); }

  // Runs the feature check as device creation would, with the request given as a chain, as core
  // features or both. Messages are cleared first, so what a test sees afterwards belongs to this
  // one call.
  VkResult check(const void *chain, const VkPhysicalDeviceFeatures *core = nullptr) {
    VkDeviceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = chain;
    info.pEnabledFeatures = core;
    messages.clear();
    return vk_physical_device_check_device_features(&pdev, &info);
  }
  // Gives an empty string when nothing was reported, so a comparison fails cleanly rather than
  // reading the back of an empty vector.
  std::string last_text() { return messages.empty() ? "" : messages.back().text; }

  // Passed to init() by address, so tests set the supported features before calling it.
  vk_features features = {};
  vk_properties props = {};
};

// The chain runs from the core structure through v11, mv, unknown and bda to mesh. With the
// unrecognised structure in the middle, the answers in bda show that the walk steps over it and
// goes on.
TEST_F(PhysicalDevice, FeatureQuerySharesFieldsByNameAndKeepsOwnFields) {
  features.multiview = true;
  features.bufferDeviceAddress = true;
  features.bufferDeviceAddressCaptureReplay = true; // the core structure's, not the EXT one's
  features.taskShader = true;                       // NV only
  features.geometryShader = true;
  init(VK_API_VERSION_1_0);

  VkPhysicalDeviceMeshShaderFeaturesEXT mesh = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT};
  VkPhysicalDeviceBufferDeviceAddressFeaturesEXT bda = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES_EXT, &mesh};
  VkPhysicalDeviceMemoryProperties2 unknown = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &bda};
  // The fill pattern makes any write visible: four bytes of 0xab read back as 0xabababab in
  // memoryTypeCount.
  memset(&unknown.memoryProperties, 0xab, sizeof(unknown.memoryProperties));
  VkPhysicalDeviceMultiviewFeatures mv = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES, &unknown};
  VkPhysicalDeviceVulkan11Features v11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &mv};
  VkPhysicalDeviceFeatures2 f2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v11};
  pdev.dispatch_table.GetPhysicalDeviceFeatures2(handle(), &f2);

  EXPECT_TRUE(f2.features.geometryShader);
  EXPECT_FALSE(f2.features.tessellationShader);
  // One record field, multiview, answers both the 1.1 aggregate and the separate multiview
  // structure.
  EXPECT_TRUE(v11.multiview);
  EXPECT_TRUE(mv.multiview);
  EXPECT_EQ(unknown.memoryProperties.memoryTypeCount, 0xababababu) << "unknown structure written";
  EXPECT_TRUE(bda.bufferDeviceAddress);
  // The record has a true field of this name, but the EXT structure's member is backed by a field
  // of its own, which was left false. The same holds for taskShader in the mesh structure below.
  EXPECT_FALSE(bda.bufferDeviceAddressCaptureReplay);
  EXPECT_FALSE(mesh.taskShader);
  EXPECT_EQ(mv.pNext, &unknown);
}

// Enabling is cumulative: the helpers turn on what a structure requests and leave everything else
// as it was. A false member in a later structure must not undo an earlier request.
TEST_F(PhysicalDevice, SetHelpersMergeEveryRequest) {
  vk_features enabled = {};
  VkPhysicalDeviceMeshShaderFeaturesEXT mesh = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT};
  mesh.taskShader = VK_TRUE;
  // Here multiview is false, while the v11 structure ahead of it in the chain asks for it. The
  // merged result has to stay true.
  VkPhysicalDeviceMultiviewFeatures mv = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES, &mesh};
  VkPhysicalDeviceVulkan11Features v11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &mv};
  v11.multiview = VK_TRUE;
  VkPhysicalDeviceFeatures2 f2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v11};
  f2.features.depthClamp = VK_TRUE;
  VkPhysicalDeviceFeatures core = {};
  // Any non-zero value counts as a request, not just VK_TRUE.
  core.geometryShader = 2;
  vk_set_physical_device_features_1_0(&enabled, &core);
  // f2 leaves geometryShader at zero, so its being true afterwards shows that the first call's
  // result survived. A null chain, as in the next call, changes nothing.
  vk_set_physical_device_features(&enabled, &f2);
  vk_set_physical_device_features(&enabled, nullptr);
  EXPECT_TRUE(enabled.geometryShader);
  EXPECT_TRUE(enabled.depthClamp);
  EXPECT_TRUE(enabled.multiview);
  // The EXT request lands in a field separate from the NV taskShader, which stays false.
  EXPECT_TRUE(enabled.taskShaderEXT);
  EXPECT_FALSE(enabled.taskShader);
  EXPECT_FALSE(enabled.tessellationShader);
}

// The check compares each requested feature with what the device reports and, on a mismatch,
// raises one message naming the structure and member. Callers rely on that text to tell which
// request failed.
TEST_F(PhysicalDevice, FeatureCheckNamesTheFirstMissingFeature) {
  features.drawIndirectCount = false;
  features.samplerMirrorClampToEdge = true;
  init(VK_API_VERSION_1_2);

  EXPECT_EQ(check(nullptr), VK_SUCCESS);

  VkPhysicalDeviceFeatures core = {};
  core.geometryShader = VK_TRUE;
  EXPECT_EQ(check(nullptr, &core), VK_ERROR_FEATURE_NOT_PRESENT);
  EXPECT_EQ(last_text(), "VkPhysicalDeviceFeatures.geometryShader not supported (VK_ERROR_FEATURE_NOT_PRESENT)");

  // The same feature requested through the chain is reported under the chained structure's name,
  // so the message tells the two routes apart.
  VkPhysicalDeviceFeatures2 f2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  f2.features.geometryShader = VK_TRUE;
  EXPECT_EQ(check(&f2), VK_ERROR_FEATURE_NOT_PRESENT);
  EXPECT_EQ(last_text(),
            "VkPhysicalDeviceFeatures2.features.geometryShader not supported (VK_ERROR_FEATURE_NOT_PRESENT)");

  // The first unsupported member in declaration order, behind an unknown structure.
  VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  // Of the three requests this one is supported, while drawIndirectCount and
  // storageBuffer8BitAccess are not. Since drawIndirectCount is declared before
  // storageBuffer8BitAccess, it is the one named, and its value of 2 again counts as a request.
  v12.samplerMirrorClampToEdge = VK_TRUE;
  v12.drawIndirectCount = 2;
  v12.storageBuffer8BitAccess = VK_TRUE;
  VkPhysicalDeviceMemoryProperties2 unknown = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &v12};
  EXPECT_EQ(check(&unknown), VK_ERROR_FEATURE_NOT_PRESENT);
  EXPECT_EQ(last_text(), "VkPhysicalDeviceVulkan12Features.drawIndirectCount not supported (VK_ERROR_FEATURE_NOT_PRESENT)");
  ASSERT_FALSE(messages.empty());
  // The message is attached to the physical device, since no logical device exists yet when the
  // check fails.
  ASSERT_EQ(messages.back().objects.size(), 1u);
  EXPECT_EQ(messages.back().objects[0], reinterpret_cast<uint64_t>(&pdev));

  // Supported requests pass.
  v12.drawIndirectCount = VK_FALSE;
  // With both unsupported requests withdrawn, samplerMirrorClampToEdge is still asked for and
  // passes.
  v12.storageBuffer8BitAccess = VK_FALSE;
  EXPECT_EQ(check(&unknown), VK_SUCCESS);
}

// A structure takes part in the check when the API version or an extension brings it in; otherwise
// its requests are ignored without a message. The device supports none of the features used here,
// so a success means that the structure was skipped.
TEST_F(PhysicalDevice, FeatureCheckSkipsStructuresTheDeviceDoesNotOffer) {
  VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  v12.drawIndirectCount = VK_TRUE;
  VkPhysicalDeviceMultiviewFeatures mv = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES, &v12};
  mv.multiview = VK_TRUE;

  init(VK_API_VERSION_1_1);
  EXPECT_EQ(check(&v12), VK_SUCCESS);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(check(&mv), VK_ERROR_FEATURE_NOT_PRESENT); // 1.1 offers the multiview structure
  EXPECT_EQ(last_text(), "VkPhysicalDeviceMultiviewFeatures.multiview not supported (VK_ERROR_FEATURE_NOT_PRESENT)");

  // On 1.0 without extensions neither structure in the chain is offered, so the same request that
  // failed on 1.1 now passes.
  init(VK_API_VERSION_1_0);
  EXPECT_EQ(check(&mv), VK_SUCCESS);
  vk_device_extension_flags exts = {};
  // The extension offers the multiview structure on a 1.0 device, so its request is compared again
  // and fails.
  exts.KHR_multiview = true;
  exts.KHR_driver_properties = true;
  init(VK_API_VERSION_1_0, &exts);
  EXPECT_EQ(check(&mv), VK_ERROR_FEATURE_NOT_PRESENT);
}

// A driver's feature query that records the chain it is asked to fill.
int g_feature_calls;
// Kept outside the fixture because the dispatch table holds plain function pointers, which cannot
// carry a test object along.
std::vector<VkStructureType> g_feature_chain;
VKAPI_ATTR void VKAPI_CALL recording_features2(VkPhysicalDevice, VkPhysicalDeviceFeatures2 *features) {
  g_feature_calls++;
  g_feature_chain.clear();
  for (auto *s = static_cast<VkBaseOutStructure *>(features->pNext); s; s = s->pNext) g_feature_chain.push_back(s->sType);
  // Reports a feature that the test's features record leaves off, so that the two sources can be
  // told apart.
  features->features.geometryShader = VK_TRUE;
}

// The check builds a chain of its own, asks the device once through its dispatch table and
// compares the requests with that answer. A driver that overrides the query therefore decides what
// is supported.
TEST_F(PhysicalDevice, FeatureCheckAsksTheDeviceOnceForTheOfferedStructures) {
  vk_physical_device_dispatch_table disp = {};
  disp.GetPhysicalDeviceFeatures2 = recording_features2;
  init(VK_API_VERSION_1_1, nullptr, &disp);
  // Reset after init() so that queries made during initialisation do not count.
  g_feature_calls = 0;
  EXPECT_EQ(check(nullptr), VK_SUCCESS);
  // Even an empty request costs one query, made with nothing chained.
  EXPECT_EQ(g_feature_calls, 1);
  EXPECT_TRUE(g_feature_chain.empty());

  // The 1.2 aggregate is not offered; the unknown structure is not passed on;
  // the repeated multiview structure is asked for once.
  VkPhysicalDeviceMultiviewFeatures mv2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES};
  VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &mv2};
  VkPhysicalDeviceMemoryProperties2 unknown = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &v12};
  VkPhysicalDeviceMultiviewFeatures mv = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES, &unknown};
  VkPhysicalDeviceFeatures core = {};
  core.geometryShader = VK_TRUE; // what the driver's query reports, not the record
  g_feature_calls = 0;
  // The request chain is multiview, unknown, 1.2 aggregate, multiview, of which one structure
  // reaches the driver. It succeeds because the recorded query reports geometryShader, while the
  // record alone would have refused it.
  EXPECT_EQ(check(&mv, &core), VK_SUCCESS);
  EXPECT_EQ(g_feature_calls, 1);
  EXPECT_EQ(g_feature_chain, std::vector<VkStructureType>{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES});
}

// Both copies of a repeated structure are compared against the device. The first copy asks for the
// supported multiview and the second for multiviewGeometryShader, so a check that stopped at the
// first copy would wrongly pass.
TEST_F(PhysicalDevice, FeatureCheckWarnsOfDuplicatesAndComparesEveryCopy) {
  features.multiview = true;
  init(VK_API_VERSION_1_3);
  VkPhysicalDeviceVulkan11Features second = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  second.multiviewGeometryShader = VK_TRUE;
  VkPhysicalDeviceVulkan11Features first = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &second};
  first.multiview = VK_TRUE;
  EXPECT_EQ(check(&first), VK_ERROR_FEATURE_NOT_PRESENT);
  // The warning about the duplicate comes first and does not end the check; the error for the
  // unsupported member follows.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text,
            "WARNING: Duplicate sType VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES in the device creation chain.\n");
  EXPECT_EQ(messages[0].severity, VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT);
  EXPECT_EQ(messages[1].text,
            "VkPhysicalDeviceVulkan11Features.multiviewGeometryShader not supported (VK_ERROR_FEATURE_NOT_PRESENT)");

  // Two VkPhysicalDeviceFeatures2 are both compared, without a warning.
  VkPhysicalDeviceFeatures2 b = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  // The unsupported request sits in the second structure, as the first one asks for nothing. The
  // single message shows that the second was compared and that no duplicate warning was raised.
  b.features.wideLines = VK_TRUE;
  VkPhysicalDeviceFeatures2 a = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &b};
  EXPECT_EQ(check(&a), VK_ERROR_FEATURE_NOT_PRESENT);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(last_text(), "VkPhysicalDeviceFeatures2.features.wideLines not supported (VK_ERROR_FEATURE_NOT_PRESENT)");
}

// Builds one long chain to show how a single properties record feeds structures that share fields,
// that name them differently, or that return arrays into caller memory.
TEST_F(PhysicalDevice, PropertiesShareFieldsAndCopyDriverArrays) {
  props.subgroupSize = 64;
  props.supportedOperations = VK_SUBGROUP_FEATURE_BALLOT_BIT;
  props.quadOperationsInAllStages = VK_TRUE;
  props.driverID = VK_DRIVER_ID_QUALCOMM_PROPRIETARY;
  strcpy(props.driverName, "name");
  props.driverName[200] = 'x'; // bytes past the terminator travel too
  // Entries past the first two are zero, which is VK_IMAGE_LAYOUT_UNDEFINED. Having PREINITIALIZED
  // at index 1 lets the copy be recognised in the caller's array.
  static const VkImageLayout layouts[20] = {VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_PREINITIALIZED};
  props.copySrcLayoutCount = 20;
  props.pCopySrcLayouts = layouts;
  props.copyDstLayoutCount = 20;
  props.pCopyDstLayouts = layouts;
  props.maxImageDimension2D = 16384;
  props.pointSizeRange[1] = 64.0f;
  props.tensorDescriptorSize = 48;
  props.heapSamplerDescriptorSize = 16;
  props.samplerDescriptorSize = 32;
  vk_features none = {};
  vk_physical_device_dispatch_table disp = {};
  // Initialises the device directly, because the fixture's init() would clear the properties set
  // above.
  vk_object_base_finish(&pdev.base);
  ASSERT_EQ(vk_physical_device_init(&pdev, &instance, nullptr, &none, &props, &disp), VK_SUCCESS);

  // Answered structures include those that bring no field of their own.
  EXPECT_STREQ(vk_property_struct_name(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES),
               "VkPhysicalDeviceVulkan11Properties");
  // The name lookup answers for property structures alone, so a feature structure gives null.
  EXPECT_EQ(vk_property_struct_name(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2), nullptr);

  // Larger than the driver's 20 layouts, so that a later query can offer more room than there is
  // data.
  VkImageLayout dst[30];
  VkPhysicalDeviceHostImageCopyProperties hic = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_IMAGE_COPY_PROPERTIES};
  hic.copySrcLayoutCount = 8;
  hic.pCopySrcLayouts = dst;
  VkPhysicalDeviceLayeredApiPropertiesListKHR layered = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LAYERED_API_PROPERTIES_LIST_KHR, &hic};
  // The input count of 5 must be replaced by 0, as there are no layered APIs to list.
  layered.layeredApiCount = 5;
  VkPhysicalDeviceDriverProperties drv = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES, &layered};
  VkPhysicalDeviceVulkan12Properties v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES, &drv};
  VkPhysicalDeviceSubgroupProperties sg = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES, &v12};
  VkPhysicalDeviceVulkan11Properties v11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES, &sg};
  // Tensor descriptors have one size for buffers and heaps; sampler
  // descriptors of heaps and of buffers differ.
  VkPhysicalDeviceDescriptorHeapPropertiesEXT heap = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_HEAP_PROPERTIES_EXT,
                                                      &sg};
  VkPhysicalDeviceDescriptorBufferPropertiesEXT buf = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_PROPERTIES_EXT, &heap};
  VkPhysicalDeviceDescriptorHeapTensorPropertiesARM heap_tensor = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_HEAP_TENSOR_PROPERTIES_ARM, &buf};
  VkPhysicalDeviceDescriptorBufferTensorPropertiesARM buf_tensor = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_TENSOR_PROPERTIES_ARM, &heap_tensor};
  // Replaces the link to sg, so v11 now leads through buf_tensor, heap_tensor, buf and heap before
  // reaching sg and the rest. Each structure is still visited once.
  v11.pNext = &buf_tensor;
  VkPhysicalDeviceProperties2 p2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &v11};
  pdev.dispatch_table.GetPhysicalDeviceProperties2(handle(), &p2);

  EXPECT_EQ(p2.properties.limits.maxImageDimension2D, 16384u);
  EXPECT_EQ(p2.properties.limits.pointSizeRange[1], 64.0f);
  EXPECT_EQ(v11.subgroupSize, 64u);
  EXPECT_EQ(sg.subgroupSize, 64u);
  // The same value appears under two member names: the 1.1 aggregate adds a subgroup prefix to the
  // one in the older structure.
  EXPECT_EQ(v11.subgroupSupportedOperations, VK_SUBGROUP_FEATURE_BALLOT_BIT);
  EXPECT_EQ(sg.supportedOperations, VK_SUBGROUP_FEATURE_BALLOT_BIT);
  EXPECT_TRUE(v11.subgroupQuadOperationsInAllStages);
  EXPECT_EQ(v12.driverID, VK_DRIVER_ID_QUALCOMM_PROPRIETARY);
  EXPECT_EQ(drv.driverID, VK_DRIVER_ID_QUALCOMM_PROPRIETARY);
  // Compares the whole array, since a string comparison would stop at the terminator after "name"
  // and miss the byte at index 200.
  EXPECT_EQ(memcmp(drv.driverName, props.driverName, sizeof(drv.driverName)), 0);
  EXPECT_EQ(memcmp(v12.driverName, props.driverName, sizeof(v12.driverName)), 0);
  EXPECT_EQ(layered.layeredApiCount, 0u);
  // Room for 8 out of 20 layouts gives 8, with the array filled up to that number.
  EXPECT_EQ(hic.copySrcLayoutCount, 8u);
  EXPECT_EQ(dst[1], VK_IMAGE_LAYOUT_PREINITIALIZED);
  EXPECT_EQ(hic.copyDstLayoutCount, 20u) << "a null array gets the whole count";
  EXPECT_EQ(buf_tensor.tensorDescriptorSize, 48u);
  EXPECT_EQ(heap_tensor.tensorDescriptorSize, 48u);
  EXPECT_EQ(heap.samplerDescriptorSize, 16u);
  EXPECT_EQ(buf.samplerDescriptorSize, 32u);
  EXPECT_EQ(v11.pNext, &buf_tensor);

  // Offering room for 30 lowers the count to the 20 that exist, so the caller learns how many
  // entries are valid.
  hic.copySrcLayoutCount = 30;
  pdev.dispatch_table.GetPhysicalDeviceProperties2(handle(), &p2);
  EXPECT_EQ(hic.copySrcLayoutCount, 20u);

  // The first-version query goes through the newer one.
  VkPhysicalDeviceProperties p1;
  pdev.dispatch_table.GetPhysicalDeviceProperties(handle(), &p1);
  EXPECT_EQ(p1.limits.maxImageDimension2D, 16384u);
}

// A driver's queue-family query with many families.
VKAPI_ATTR void VKAPI_CALL twelve_families(VkPhysicalDevice, uint32_t *count, VkQueueFamilyProperties2 *props) {
  // Without an array the call reports the total and writes no families.
  if (!props) {
    *count = 12;
    return;
  }
  // Writes no more than the caller has room for: a count of 5 gives 5 families, a count of 20
  // gives 12.
  const uint32_t n = *count < 12 ? *count : 12;
  for (uint32_t i = 0; i < n; i++) {
    // The older query has to build an array of the newer structures for this call, and each one
    // must arrive with its type set and no chain.
    EXPECT_EQ(props[i].sType, VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2);
    EXPECT_EQ(props[i].pNext, nullptr);
    // A different value for each family, so that a missing or misplaced entry would show in the
    // caller's copy.
    props[i].queueFamilyProperties.queueCount = i + 1;
  }
  *count = n;
}

TEST_F(PhysicalDevice, OlderQueriesAndLists) {
  vk_physical_device_dispatch_table disp = {};
  disp.GetPhysicalDeviceQueueFamilyProperties2 = twelve_families;
  vk_device_extension_flags exts = {};
  exts.KHR_multiview = true;
  exts.KHR_video_decode_queue = true; // supported, but hidden on Android
  exts.EXT_present_timing = true;
  init(VK_API_VERSION_1_3, &exts, &disp);

  uint32_t count = 0;
  // The driver supplied just the newer query, so the older entry must have been filled in by the
  // runtime with a version that calls it.
  EXPECT_EQ(pdev.dispatch_table.GetPhysicalDeviceQueueFamilyProperties == nullptr, false);
  pdev.dispatch_table.GetPhysicalDeviceQueueFamilyProperties(handle(), &count, nullptr);
  EXPECT_EQ(count, 12u);
  VkQueueFamilyProperties fam[12] = {};
  pdev.dispatch_table.GetPhysicalDeviceQueueFamilyProperties(handle(), &count, fam);
  ASSERT_EQ(count, 12u);
  // The last family reports 12 queues, so all twelve were carried over from the newer structures,
  // in order.
  EXPECT_EQ(fam[11].queueCount, 12u);

  // A driver without the newer sparse query supports no sparse images.
  VkSparseImageFormatProperties sparse[2];
  // Goes through both the counting and the filling form. The count starts at 2 each time, so the 0
  // has to be written by the call.
  for (VkSparseImageFormatProperties *out : {static_cast<VkSparseImageFormatProperties *>(nullptr), sparse}) {
    count = 2;
    pdev.dispatch_table.GetPhysicalDeviceSparseImageFormatProperties(handle(), VK_FORMAT_R8G8B8A8_UNORM,
                                                                     VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT,
                                                                     VK_IMAGE_USAGE_SAMPLED_BIT,
                                                                     VK_IMAGE_TILING_OPTIMAL, &count, out);
    EXPECT_EQ(count, 0u);
  }

  // Extensions: supported and allowed on Android only.
  count = 0;
  EXPECT_EQ(pdev.dispatch_table.EnumerateDeviceExtensionProperties(handle(), nullptr, &count, nullptr), VK_SUCCESS);
  // Saved because count is reused as both input and output by the calls that follow.
  const uint32_t listed = count;
  EXPECT_GE(listed, 1u);
  std::vector<VkExtensionProperties> ext(listed);
  EXPECT_EQ(pdev.dispatch_table.EnumerateDeviceExtensionProperties(handle(), nullptr, &count, ext.data()), VK_SUCCESS);
  for (auto &e : ext) EXPECT_STRNE(e.extensionName, "VK_KHR_video_decode_queue");
  count = 0;
  // An array with a capacity of zero is not a counting call: it returns VK_INCOMPLETE and leaves
  // the count at 0.
  EXPECT_EQ(pdev.dispatch_table.EnumerateDeviceExtensionProperties(handle(), nullptr, &count, ext.data()), VK_INCOMPLETE);
  EXPECT_EQ(count, 0u);

  VkLayerProperties layer;
  count = 3;
  EXPECT_EQ(pdev.dispatch_table.EnumerateDeviceLayerProperties(handle(), &count, nullptr), VK_SUCCESS);
  EXPECT_EQ(count, 0u);
  // Asking for the count succeeds with zero layers, but passing an array gives an error even
  // though there is nothing to return.
  EXPECT_EQ(pdev.dispatch_table.EnumerateDeviceLayerProperties(handle(), &count, &layer), VK_ERROR_LAYER_NOT_PRESENT);

  // Time domains: the device first, then both monotonic clocks and present timing.
  VkTimeDomainKHR domains[8];
  count = 8;
  EXPECT_EQ(pdev.dispatch_table.GetPhysicalDeviceCalibrateableTimeDomainsKHR(handle(), &count, domains), VK_SUCCESS);
  // The device domain, two monotonic clocks and the present-stage domain make four; the last of
  // them goes with EXT_present_timing, enabled above.
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(domains[0], VK_TIME_DOMAIN_DEVICE_KHR);
  EXPECT_EQ(domains[3], VK_TIME_DOMAIN_PRESENT_STAGE_LOCAL_EXT);
  // Room for one of the four domains gives VK_INCOMPLETE and a count of the entries written.
  count = 1;
  EXPECT_EQ(pdev.dispatch_table.GetPhysicalDeviceCalibrateableTimeDomainsKHR(handle(), &count, domains), VK_INCOMPLETE);
  EXPECT_EQ(count, 1u);

  count = 5;
  EXPECT_EQ(pdev.dispatch_table.GetPhysicalDeviceToolProperties(handle(), &count, nullptr), VK_SUCCESS);
  EXPECT_EQ(count, 0u);
}

TEST_F(PhysicalDevice, DescriptorSizeByType) {
  init(VK_API_VERSION_1_3);
  // Set on the device itself, as init() cleared the properties record. samplerDescriptorSize stays
  // at zero, so the 16 expected for samplers has to come from the heap size.
  pdev.properties.heapSamplerDescriptorSize = 16;
  pdev.properties.imageDescriptorSize = 64;
  pdev.properties.bufferDescriptorSize = 32;
  // Images share one size, and so do buffers and acceleration structures. Types without a single
  // descriptor size of their own here, such as combined image samplers, dynamic buffers and inline
  // blocks, give 0.
  const struct {
    VkDescriptorType type;
    VkDeviceSize size;
  } cases[] = {
      {VK_DESCRIPTOR_TYPE_SAMPLER, 16},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 0},
      {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 64},
      {VK_DESCRIPTOR_TYPE_BLOCK_MATCH_IMAGE_QCOM, 64},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32},
      {VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_NV, 32},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 0},
      {VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pdev.dispatch_table.GetPhysicalDeviceDescriptorSizeEXT(handle(), c.type), c.size) << c.type;
}

} // namespace

} // namespace physical_device_test
