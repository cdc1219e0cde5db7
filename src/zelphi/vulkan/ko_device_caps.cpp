// What the physical device offers: device extensions, features, limits and
// properties, and the queries that answer from them.
//
// The features and properties are kept in the Vulkan 1.0 to 1.4 structures
// and copied into the caller's chain; features that only an extension
// structure carries are reported once the runtime's generated feature and
// property tables replace these records.
#include <cstring>

#include "util/os_misc.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_outarray.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace {

const char *const always_offered[] = {
    "VK_KHR_bind_memory2", "VK_KHR_buffer_device_address", "VK_KHR_compute_shader_derivatives",
    "VK_KHR_copy_commands2", "VK_KHR_create_renderpass2", "VK_KHR_dedicated_allocation",
    "VK_KHR_deferred_host_operations", "VK_KHR_depth_clamp_zero_one", "VK_KHR_depth_stencil_resolve",
    "VK_KHR_descriptor_update_template", "VK_KHR_device_group", "VK_KHR_draw_indirect_count",
    "VK_KHR_driver_properties", "VK_KHR_dynamic_rendering", "VK_KHR_dynamic_rendering_local_read",
    "VK_KHR_external_fence", "VK_KHR_external_fence_fd", "VK_KHR_external_memory", "VK_KHR_external_memory_fd",
    "VK_KHR_external_semaphore", "VK_KHR_external_semaphore_fd", "VK_KHR_format_feature_flags2",
    "VK_KHR_get_memory_requirements2", "VK_KHR_image_format_list", "VK_KHR_imageless_framebuffer",
    "VK_KHR_index_type_uint8", "VK_KHR_load_store_op_none", "VK_KHR_maintenance1", "VK_KHR_maintenance2",
    "VK_KHR_maintenance3", "VK_KHR_map_memory2", "VK_KHR_pipeline_executable_properties",
    "VK_KHR_pipeline_library", "VK_KHR_push_descriptor", "VK_KHR_relaxed_block_layout", "VK_KHR_robustness2",
    "VK_KHR_sampler_mirror_clamp_to_edge", "VK_KHR_sampler_ycbcr_conversion",
    "VK_KHR_separate_depth_stencil_layouts", "VK_KHR_shader_clock", "VK_KHR_shader_draw_parameters",
    "VK_KHR_shader_expect_assume", "VK_KHR_shader_float16_int8", "VK_KHR_shader_float_controls",
    "VK_KHR_shader_integer_dot_product", "VK_KHR_shader_non_semantic_info",
    "VK_KHR_shader_relaxed_extended_instruction", "VK_KHR_shader_subgroup_rotate",
    "VK_KHR_shader_terminate_invocation", "VK_KHR_storage_buffer_storage_class", "VK_KHR_synchronization2",
    "VK_KHR_timeline_semaphore", "VK_KHR_unified_image_layouts", "VK_KHR_uniform_buffer_standard_layout",
    "VK_KHR_variable_pointers", "VK_KHR_vertex_attribute_divisor", "VK_KHR_vulkan_memory_model",
    "VK_KHR_workgroup_memory_explicit_layout", "VK_KHR_zero_initialize_workgroup_memory", "VK_EXT_4444_formats",
    "VK_EXT_attachment_feedback_loop_dynamic_state", "VK_EXT_attachment_feedback_loop_layout",
    "VK_EXT_border_color_swizzle", "VK_EXT_color_write_enable", "VK_EXT_conditional_rendering",
    "VK_EXT_custom_border_color", "VK_EXT_custom_resolve", "VK_EXT_debug_marker", "VK_EXT_depth_clamp_control",
    "VK_EXT_depth_clamp_zero_one", "VK_EXT_depth_clip_control", "VK_EXT_depth_clip_enable",
    "VK_EXT_descriptor_buffer", "VK_EXT_descriptor_indexing", "VK_EXT_device_address_binding_report",
    "VK_EXT_device_memory_report", "VK_EXT_dynamic_rendering_unused_attachments",
    "VK_EXT_extended_dynamic_state", "VK_EXT_extended_dynamic_state2", "VK_EXT_extended_dynamic_state3",
    "VK_EXT_external_memory_dma_buf", "VK_EXT_fragment_density_map", "VK_EXT_fragment_density_map_offset",
    "VK_EXT_graphics_pipeline_library", "VK_EXT_hdr_metadata", "VK_EXT_host_image_copy",
    "VK_EXT_host_query_reset", "VK_EXT_image_2d_view_of_3d", "VK_EXT_image_compression_control",
    "VK_EXT_image_drm_format_modifier", "VK_EXT_image_robustness", "VK_EXT_image_view_min_lod",
    "VK_EXT_index_type_uint8", "VK_EXT_inline_uniform_block", "VK_EXT_legacy_dithering",
    "VK_EXT_legacy_vertex_attributes", "VK_EXT_line_rasterization", "VK_EXT_load_store_op_none",
    "VK_EXT_map_memory_placed", "VK_EXT_memory_budget", "VK_EXT_multi_draw",
    "VK_EXT_multisampled_render_to_single_sampled", "VK_EXT_mutable_descriptor_type",
    "VK_EXT_nested_command_buffer", "VK_EXT_non_seamless_cube_map", "VK_EXT_pipeline_creation_cache_control",
    "VK_EXT_pipeline_creation_feedback", "VK_EXT_primitive_restart_index",
    "VK_EXT_primitive_topology_list_restart", "VK_EXT_primitives_generated_query", "VK_EXT_private_data",
    "VK_EXT_provoking_vertex", "VK_EXT_queue_family_foreign", "VK_EXT_rasterization_order_attachment_access",
    "VK_EXT_robustness2", "VK_EXT_scalar_block_layout", "VK_EXT_separate_stencil_usage",
    "VK_EXT_shader_atomic_float", "VK_EXT_shader_demote_to_helper_invocation", "VK_EXT_shader_module_identifier",
    "VK_EXT_shader_replicated_composites", "VK_EXT_shader_stencil_export",
    "VK_EXT_shader_uniform_buffer_unsized_array", "VK_EXT_texel_buffer_alignment", "VK_EXT_tooling_info",
    "VK_EXT_transform_feedback", "VK_EXT_vertex_attribute_divisor", "VK_EXT_vertex_input_dynamic_state",
    "VK_EXT_zero_initialize_device_memory", "VK_AMD_buffer_marker",
    "VK_ARM_rasterization_order_attachment_access", "VK_GOOGLE_decorate_string", "VK_GOOGLE_hlsl_functionality1",
    "VK_GOOGLE_user_type", "VK_NV_compute_shader_derivatives", "VK_QCOM_fragment_density_map_offset",
    "VK_QCOM_multiview_per_view_render_areas", "VK_QCOM_render_pass_shader_resolve",
    "VK_VALVE_mutable_descriptor_type",
};

void offer(vk_device_extension_flags *e, const char *name, bool on = true) {
  int i = vk_device_extension_index(name);
  if (i >= 0) e->extensions[i] = on;
}

bool offered(const ko_physical_device *pdev, const char *name) {
  int i = vk_device_extension_index(name);
  return i >= 0 && pdev->supported_extensions.extensions[i];
}

void fill_extensions(ko_physical_device *pdev, bool f) {
  const zp_dev_info &r = *pdev->info;
  vk_device_extension_flags *e = &pdev->supported_extensions;
  *e = {};
  for (const char *name : always_offered) offer(e, name);
  offer(e, "VK_KHR_8bit_storage", r.storage_8bit);
  offer(e, "VK_KHR_16bit_storage", r.storage_16bit);
  const bool rt = r.has_ray_intersection && (!r.has_sw_fuse || pdev->has_raytracing);
  for (const char *name : {"VK_KHR_acceleration_structure", "VK_KHR_ray_query", "VK_KHR_ray_tracing_maintenance1"})
    offer(e, name, rt);
  offer(e, "VK_KHR_calibrated_timestamps", r.has_persistent_counter);
  offer(e, "VK_EXT_calibrated_timestamps", r.has_persistent_counter);
  offer(e, "VK_KHR_fragment_shading_rate", r.has_attachment_shading_rate);
  for (const char *name :
       {"VK_KHR_global_priority", "VK_EXT_global_priority", "VK_EXT_global_priority_query",
        "VK_KHR_internally_synchronized_queues", "VK_KHR_maintenance4", "VK_KHR_maintenance5", "VK_KHR_maintenance6",
        "VK_KHR_maintenance7", "VK_KHR_maintenance8", "VK_KHR_maintenance9", "VK_KHR_multiview", "VK_KHR_spirv_1_4",
        "VK_KHR_shader_float_controls2", "VK_KHR_shader_subgroup_extended_types",
        "VK_KHR_shader_subgroup_uniform_control_flow", "VK_EXT_shader_viewport_index_layer",
        "VK_EXT_subgroup_size_control", "VK_VALVE_fragment_density_map_layered"})
    offer(e, name, f);
  offer(e, "VK_KHR_line_rasterization", !r.is_a702);
  offer(e, "VK_KHR_performance_query", ko_debug(KO_DEBUG_PERFC | KO_DEBUG_PERFCRAW) && pdev->has_perfcntrs);
  offer(e, "VK_KHR_shader_atomic_int64", r.has_64b_ssbo_atomics);
  offer(e, "VK_EXT_conservative_rasterization", r.chip >= 7);
  offer(e, "VK_EXT_filter_cubic", r.has_tex_filter_cubic);
  offer(e, "VK_IMG_filter_cubic", r.has_tex_filter_cubic);
  offer(e, "VK_EXT_sample_locations", r.has_sample_locations);
  offer(e, "VK_EXT_sampler_filter_minmax", r.has_sampler_minmax);
  offer(e, "VK_EXT_shader_image_atomic_int64", r.has_64b_image_atomics);
  offer(e, "VK_EXT_texture_compression_astc_hdr", r.has_astc_hdr);
  offer(e, "VK_QCOM_image_processing", r.has_image_processing);
  offer(e, "VK_QCOM_multiview_per_view_viewports", r.has_per_view_viewport);
  offer(e, "VK_EXT_physical_device_drm", strcmp(pdev->instance->knl->name, "kgsl") != 0);
  offer(e, "VK_ANDROID_native_buffer", pdev->has_gralloc);
  offer(e, "VK_ANDROID_external_memory_android_hardware_buffer", pdev->has_gralloc);
}

void fill_features(ko_physical_device *pdev, bool f) {
  const zp_dev_info &r = *pdev->info;
  VkPhysicalDeviceFeatures &f10 = pdev->features10;
  VkPhysicalDeviceVulkan11Features &f11 = pdev->features11;
  VkPhysicalDeviceVulkan12Features &f12 = pdev->features12;
  VkPhysicalDeviceVulkan13Features &f13 = pdev->features13;
  VkPhysicalDeviceVulkan14Features &f14 = pdev->features14;
  f10 = {};
  f11 = {};
  f12 = {};
  f13 = {};
  f14 = {};
  f10.robustBufferAccess = f10.fullDrawIndexUint32 = f10.imageCubeArray = f10.independentBlend =
  f10.sampleRateShading = f10.dualSrcBlend = f10.logicOp = f10.multiDrawIndirect =
  f10.drawIndirectFirstInstance = f10.depthClamp = f10.fillModeNonSolid = f10.depthBounds = f10.largePoints =
  f10.alphaToOne = f10.samplerAnisotropy = f10.textureCompressionETC2 = f10.textureCompressionBC =
  f10.pipelineStatisticsQuery = f10.vertexPipelineStoresAndAtomics = f10.fragmentStoresAndAtomics =
  f10.shaderTessellationAndGeometryPointSize = f10.shaderStorageImageExtendedFormats =
  f10.shaderStorageImageMultisample = f10.shaderStorageImageWriteWithoutFormat =
  f10.shaderUniformBufferArrayDynamicIndexing = f10.shaderSampledImageArrayDynamicIndexing =
  f10.shaderStorageBufferArrayDynamicIndexing = f10.shaderStorageImageArrayDynamicIndexing =
  f10.shaderClipDistance = f10.shaderCullDistance = f10.shaderFloat64 = f10.shaderInt16 =
  f10.shaderResourceResidency = f10.sparseBinding = f10.inheritedQueries = f13.privateData =
  f11.variablePointersStorageBuffer = f11.variablePointers = f11.multiview = f12.shaderSubgroupExtendedTypes =
  f11.samplerYcbcrConversion = f13.inlineUniformBlock =
  f13.descriptorBindingInlineUniformBlockUpdateAfterBind = f13.maintenance4 = f14.maintenance5 =
  f14.maintenance6 = f11.shaderDrawParameters = f12.shaderFloat16 = f12.shaderInt8 = f12.hostQueryReset =
  f14.globalPriorityQuery = f12.shaderUniformTexelBufferArrayDynamicIndexing =
  f12.shaderStorageTexelBufferArrayDynamicIndexing = f12.shaderUniformBufferArrayNonUniformIndexing =
  f12.shaderSampledImageArrayNonUniformIndexing = f12.shaderStorageBufferArrayNonUniformIndexing =
  f12.shaderStorageImageArrayNonUniformIndexing = f12.shaderUniformTexelBufferArrayNonUniformIndexing =
  f12.shaderStorageTexelBufferArrayNonUniformIndexing = f12.descriptorBindingUniformBufferUpdateAfterBind =
  f12.descriptorBindingSampledImageUpdateAfterBind = f12.descriptorBindingStorageImageUpdateAfterBind =
  f12.descriptorBindingStorageBufferUpdateAfterBind = f12.descriptorBindingUniformTexelBufferUpdateAfterBind =
  f12.descriptorBindingStorageTexelBufferUpdateAfterBind = f12.descriptorBindingUpdateUnusedWhilePending =
  f12.descriptorBindingPartiallyBound = f12.descriptorBindingVariableDescriptorCount =
  f12.runtimeDescriptorArray = f12.timelineSemaphore = f12.vulkanMemoryModel =
  f12.vulkanMemoryModelDeviceScope = f12.vulkanMemoryModelAvailabilityVisibilityChains =
  f14.vertexAttributeInstanceRateDivisor = f14.vertexAttributeInstanceRateZeroDivisor = f12.scalarBlockLayout =
  f12.uniformBufferStandardLayout = f12.bufferDeviceAddress = f12.imagelessFramebuffer = f14.indexTypeUint8 =
  f12.separateDepthStencilLayouts = f13.shaderDemoteToHelperInvocation = f13.subgroupSizeControl =
  f13.computeFullSubgroups = f14.bresenhamLines = f13.pipelineCreationCacheControl =
  f12.samplerMirrorClampToEdge = f12.drawIndirectCount = f12.descriptorIndexing =
  f12.shaderOutputViewportIndex = f12.shaderOutputLayer = f12.subgroupBroadcastDynamicId =
  f13.robustImageAccess = f13.shaderTerminateInvocation = f13.synchronization2 =
  f13.shaderZeroInitializeWorkgroupMemory = f13.dynamicRendering = f13.shaderIntegerDotProduct =
  f14.shaderSubgroupRotate = f14.shaderSubgroupRotateClustered = f14.shaderFloatControls2 =
  f14.shaderExpectAssume = f14.dynamicRenderingLocalRead = f14.pipelineRobustness = f14.hostImageCopy =
  f14.pushDescriptor = true;

  const bool full = !r.is_a702;
  f10.geometryShader = f10.tessellationShader = f10.depthBiasClamp = f10.occlusionQueryPrecise =
      f10.shaderImageGatherExtended = full;
  f10.wideLines = r.line_width_max > 1.0f;
  f10.multiViewport = f;
  f11.storageBuffer16BitAccess = r.storage_16bit;
  f12.storageBuffer8BitAccess = r.storage_8bit;
  f12.shaderBufferInt64Atomics = r.has_64b_ssbo_atomics && offered(pdev, "VK_KHR_shader_atomic_int64");
  f13.textureCompressionASTC_HDR = r.has_astc_hdr;
  f12.samplerFilterMinmax = r.has_sampler_minmax;
  f10.sparseResidencyBuffer = pdev->has_sparse;
  f10.sparseResidencyImage2D = f10.shaderResourceMinLod = f10.variableMultisampleRate = pdev->has_sparse_prr;
  f10.sparseResidencyImage3D = f10.sparseResidency4Samples = f10.sparseResidency8Samples =
      f10.sparseResidency16Samples = pdev->has_sparse_prr && r.ubwc_all_formats_compatible;
  f12.bufferDeviceAddressCaptureReplay = pdev->has_set_iova;
  f11.multiviewGeometryShader = r.chip >= 7;

  // The 1.4 structure exists only for devices that report 1.4.
  if (pdev->dev_id.gpu_id >= 605 && pdev->dev_id.gpu_id <= 619) f14 = {};
}

void fill_properties(ko_physical_device *pdev, bool f) {
  const zp_dev_info &r = *pdev->info;
  const bool a702 = r.is_a702;
  VkPhysicalDeviceProperties &p = pdev->properties10;
  VkPhysicalDeviceLimits &l = p.limits;
  VkPhysicalDeviceVulkan11Properties &p11 = pdev->properties11;
  VkPhysicalDeviceVulkan12Properties &p12 = pdev->properties12;
  VkPhysicalDeviceVulkan13Properties &p13 = pdev->properties13;
  VkPhysicalDeviceVulkan14Properties &p14 = pdev->properties14;
  p = {};
  p11 = {};
  p12 = {};
  p13 = {};
  p14 = {};

  l.maxImageDimension1D = l.maxImageDimension2D = l.maxImageDimensionCube = 16384;
  l.maxImageDimension3D = 2048;
  l.maxImageArrayLayers = a702 ? 256 : 2048;
  l.maxTexelBufferElements =
      pdev->compile_options & KO_COMPILE_TEXEL_BUFFER_EMULATION ? 0x1fffffff : r.max_texel_buffer_range_elements;
  l.maxUniformBufferRange = 65536;
  l.maxStorageBufferRange =
      pdev->compile_options & KO_COMPILE_SSBO_EMULATION ? 0x7fffffff : r.max_storage_buffer_range_bytes;
  l.maxPushConstantsSize = 256;
  l.maxMemoryAllocationCount = 0xffffffff;
  l.maxSamplerAllocationCount = 65536;
  l.bufferImageGranularity = 64;
  l.sparseAddressSpaceSize = pdev->va_size;
  l.maxBoundDescriptorSets = pdev->usable_sets;
  constexpr uint32_t MAX = 16777216;
  l.maxPerStageDescriptorSamplers = l.maxPerStageDescriptorUniformBuffers = l.maxPerStageDescriptorStorageBuffers =
      l.maxPerStageDescriptorSampledImages = l.maxPerStageDescriptorStorageImages = MAX;
  l.maxPerStageDescriptorInputAttachments = 8;
  l.maxPerStageResources = MAX;
  l.maxDescriptorSetSamplers = l.maxDescriptorSetUniformBuffers = l.maxDescriptorSetStorageBuffers =
      l.maxDescriptorSetSampledImages = l.maxDescriptorSetStorageImages = MAX;
  l.maxDescriptorSetUniformBuffersDynamic = 16;
  l.maxDescriptorSetStorageBuffersDynamic = 8;
  l.maxDescriptorSetInputAttachments = 8;
  l.maxVertexInputAttributes = l.maxVertexInputBindings = r.vs_max_inputs_count;
  l.maxVertexInputAttributeOffset = 4095;
  l.maxVertexInputBindingStride = 2048;
  l.maxVertexOutputComponents = a702 ? 64 : 128;
  if (!a702) {
    l.maxTessellationGenerationLevel = 64;
    l.maxTessellationPatchSize = 32;
    l.maxTessellationControlPerVertexInputComponents = 128;
    l.maxTessellationControlPerVertexOutputComponents = 128;
    l.maxTessellationControlPerPatchOutputComponents = 120;
    l.maxTessellationControlTotalOutputComponents = 4096;
    l.maxTessellationEvaluationInputComponents = 128;
    l.maxTessellationEvaluationOutputComponents = 128;
    l.maxGeometryShaderInvocations = 32;
    l.maxGeometryInputComponents = 64;
    l.maxGeometryOutputComponents = 128;
    l.maxGeometryOutputVertices = 256;
    l.maxGeometryTotalOutputComponents = 1024;
  }
  l.maxFragmentInputComponents = a702 ? 64 : 128;
  l.maxFragmentOutputAttachments = 8;
  l.maxFragmentDualSrcAttachments = 1;
  l.maxFragmentCombinedOutputResources = 0x2000008;
  l.maxComputeSharedMemorySize = r.cs_shared_mem_size;
  l.maxComputeWorkGroupCount[0] = l.maxComputeWorkGroupCount[1] = l.maxComputeWorkGroupCount[2] = 65535;
  l.maxComputeWorkGroupInvocations = r.threadsize_base * r.max_waves * (pdev->double_threadsize ? 2 : 1);
  l.maxComputeWorkGroupSize[0] = a702 ? 512 : 1024;
  l.maxComputeWorkGroupSize[1] = a702 ? 512 : 1024;
  l.maxComputeWorkGroupSize[2] = a702 ? 64 : 1024;
  l.subPixelPrecisionBits = l.subTexelPrecisionBits = l.mipmapPrecisionBits = 8;
  l.maxDrawIndexedIndexValue = l.maxDrawIndirectCount = 0xffffffff;
  l.maxSamplerLodBias = 15.99609375f;
  l.maxSamplerAnisotropy = 16.0f;
  l.maxViewports = f ? 16 : 1;
  l.maxViewportDimensions[0] = l.maxViewportDimensions[1] = 16384;
  l.viewportBoundsRange[0] = -32768.0f;
  l.viewportBoundsRange[1] = 32767.0f;
  l.viewportSubPixelBits = 8;
  l.minMemoryMapAlignment = 4096;
  l.minTexelBufferOffsetAlignment = 64;
  l.minUniformBufferOffsetAlignment = 64;
  l.minStorageBufferOffsetAlignment = 4;
  l.minTexelOffset = -16;
  l.maxTexelOffset = 15;
  l.minTexelGatherOffset = -32;
  l.maxTexelGatherOffset = 31;
  l.minInterpolationOffset = -0.5f;
  l.maxInterpolationOffset = 0.4375f;
  l.subPixelInterpolationOffsetBits = 4;
  l.maxFramebufferWidth = l.maxFramebufferHeight = 16384;
  l.maxFramebufferLayers = a702 ? 256 : 1024;
  l.framebufferColorSampleCounts = l.framebufferDepthSampleCounts = l.framebufferStencilSampleCounts =
      l.framebufferNoAttachmentsSampleCounts = 0x7;
  l.maxColorAttachments = 8;
  l.sampledImageColorSampleCounts = l.sampledImageIntegerSampleCounts = l.sampledImageDepthSampleCounts =
      l.sampledImageStencilSampleCounts = 0x7;
  l.storageImageSampleCounts = 0x1;
  l.maxSampleMaskWords = 1;
  l.timestampComputeAndGraphics = VK_TRUE;
  l.timestampPeriod = 33.112583f;
  l.maxClipDistances = l.maxCullDistances = l.maxCombinedClipAndCullDistances = 8;
  l.discreteQueuePriorities = 2;
  l.pointSizeRange[0] = 1.0f;
  l.pointSizeRange[1] = 4092.0f;
  l.lineWidthRange[0] = r.line_width_min;
  l.lineWidthRange[1] = r.line_width_max;
  l.pointSizeGranularity = 0.0625f;
  l.lineWidthGranularity = r.line_width_max == 1.0f ? 0.0f : 0.5f;
  l.strictLines = !a702;
  l.standardSampleLocations = VK_TRUE;
  l.optimalBufferCopyOffsetAlignment = 128;
  l.optimalBufferCopyRowPitchAlignment = 128;
  l.nonCoherentAtomSize = 64;

  VkPhysicalDeviceSparseProperties &s = p.sparseProperties;
  s.residencyStandard2DBlockShape = s.residencyStandard2DMultisampleBlockShape = VK_TRUE;
  s.residencyNonResidentStrict = VK_TRUE;

  const uint32_t subgroup = r.threadsize_base * (pdev->double_threadsize ? 2 : 1);
  p11.subgroupSize = subgroup;
  if (r.has_getfiberid) {
    p11.subgroupSupportedStages = 0x3f;
    p11.subgroupSupportedOperations = 0x6ff;
  } else {
    p11.subgroupSupportedStages = VK_SHADER_STAGE_COMPUTE_BIT;
    p11.subgroupSupportedOperations = 0x67f;
  }
  p11.subgroupQuadOperationsInAllStages = VK_FALSE;
  p11.pointClippingBehavior = VK_POINT_CLIPPING_BEHAVIOR_ALL_CLIP_PLANES;
  p11.maxMultiviewViewCount = f ? 6 : 1;
  p11.maxMultiviewInstanceIndex = 0x7fffffff;
  p11.protectedNoFault = VK_FALSE;
  p11.maxPerSetDescriptors = 8388608;
  p11.maxMemoryAllocationSize = 0xffffffffffffffffull;

  p12.denormBehaviorIndependence = VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
  p12.roundingModeIndependence = VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
  p12.shaderSignedZeroInfNanPreserveFloat16 = p12.shaderSignedZeroInfNanPreserveFloat32 = VK_TRUE;
  p12.shaderDenormPreserveFloat16 = r.chip >= 8;
  p12.shaderDenormPreserveFloat32 = pdev->instance->options.enable_softfloat32;
  p12.shaderDenormFlushToZeroFloat16 = r.chip < 8;
  p12.shaderDenormFlushToZeroFloat32 = VK_TRUE;
  p12.shaderRoundingModeRTEFloat16 = p12.shaderRoundingModeRTEFloat32 = VK_TRUE;
  p12.maxUpdateAfterBindDescriptorsInAllPools = MAX;
  p12.shaderUniformBufferArrayNonUniformIndexingNative = p12.shaderSampledImageArrayNonUniformIndexingNative =
      p12.shaderStorageBufferArrayNonUniformIndexingNative = p12.shaderStorageImageArrayNonUniformIndexingNative =
          VK_TRUE;
  p12.robustBufferAccessUpdateAfterBind = VK_TRUE;
  p12.maxPerStageDescriptorUpdateAfterBindSamplers = p12.maxPerStageDescriptorUpdateAfterBindUniformBuffers =
      p12.maxPerStageDescriptorUpdateAfterBindStorageBuffers = p12.maxPerStageDescriptorUpdateAfterBindSampledImages =
          p12.maxPerStageDescriptorUpdateAfterBindStorageImages = MAX;
  p12.maxPerStageDescriptorUpdateAfterBindInputAttachments = 8;
  p12.maxPerStageUpdateAfterBindResources = MAX;
  p12.maxDescriptorSetUpdateAfterBindSamplers = p12.maxDescriptorSetUpdateAfterBindUniformBuffers =
      p12.maxDescriptorSetUpdateAfterBindStorageBuffers = p12.maxDescriptorSetUpdateAfterBindSampledImages =
          p12.maxDescriptorSetUpdateAfterBindStorageImages = MAX;
  p12.maxDescriptorSetUpdateAfterBindUniformBuffersDynamic = 16;
  p12.maxDescriptorSetUpdateAfterBindStorageBuffersDynamic = 8;
  p12.maxDescriptorSetUpdateAfterBindInputAttachments = 8;
  p12.supportedDepthResolveModes = p12.supportedStencilResolveModes = 0x21;
  p12.filterMinmaxSingleComponentFormats = p12.filterMinmaxImageComponentMapping = VK_TRUE;
  p12.maxTimelineSemaphoreValueDifference = 0xffffffffffffffffull;
  p12.framebufferIntegerColorSampleCounts = VK_SAMPLE_COUNT_1_BIT;

  p13.minSubgroupSize = r.threadsize_base;
  p13.maxSubgroupSize = subgroup;
  p13.maxComputeWorkgroupSubgroups = r.max_waves;
  p13.requiredSubgroupSizeStages = 0x7fffffff;
  p13.maxInlineUniformBlockSize = 256;
  p13.maxPerStageDescriptorInlineUniformBlocks = p13.maxPerStageDescriptorUpdateAfterBindInlineUniformBlocks =
      p13.maxDescriptorSetInlineUniformBlocks = p13.maxDescriptorSetUpdateAfterBindInlineUniformBlocks = 4;
  p13.maxInlineUniformTotalSize = 1024;
  p13.integerDotProduct4x8BitPackedUnsignedAccelerated = r.has_dp2acc;
  p13.integerDotProduct4x8BitPackedMixedSignednessAccelerated = r.has_dp2acc;
  p13.integerDotProductAccumulatingSaturating4x8BitPackedUnsignedAccelerated = r.has_dp2acc;
  p13.integerDotProductAccumulatingSaturating4x8BitPackedMixedSignednessAccelerated = r.has_dp2acc;
  p13.storageTexelBufferOffsetAlignmentBytes = p13.uniformTexelBufferOffsetAlignmentBytes = 64;
  p13.storageTexelBufferOffsetSingleTexelAlignment = p13.uniformTexelBufferOffsetSingleTexelAlignment = VK_TRUE;
  p13.maxBufferSize = 0x100000000ull;

  p14.lineSubPixelPrecisionBits = 8;
  p14.maxVertexAttribDivisor = 0xffffffff;
  p14.supportsNonZeroFirstInstance = VK_TRUE;
  p14.maxPushDescriptors = 32;
  p14.dynamicRenderingLocalReadDepthStencilAttachments = VK_FALSE;
  p14.earlyFragmentMultisampleCoverageAfterSampleCounting = VK_TRUE;
  p14.earlyFragmentSampleMaskTestBeforeSampleCounting = VK_TRUE;
  p14.depthStencilSwizzleOneSupport =
      r.has_z24uint_s8uint && pdev->instance->options.enable_d24s8_border_color_workaround;
  p14.polygonModePointSize = VK_TRUE;
  p14.blockTexelViewCompatibleMultipleLayers = VK_TRUE;
  p14.maxCombinedImageSamplerDescriptorCount = 1;
  p14.fragmentShadingRateClampCombinerInputs = VK_TRUE;
  p14.defaultRobustnessStorageBuffers = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS;
  p14.defaultRobustnessUniformBuffers = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS;
  p14.defaultRobustnessVertexInputs = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS_2;
  p14.defaultRobustnessImages = VK_PIPELINE_ROBUSTNESS_IMAGE_BEHAVIOR_ROBUST_IMAGE_ACCESS_2;
  // The host-image-copy layout lists are handed out by the query.
  p14.identicalMemoryTypeRequirements = VK_TRUE;
  {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, "kovra-v1", 8);
    const uint32_t words[3] = {pdev->ubwc_highest_bank_bit, uint32_t(pdev->ubwc_bank_swizzle_levels),
                               uint32_t(pdev->ubwc_macrotile_mode)};
    for (uint32_t w : words) {
      const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
      blake3_hasher_update(&h, b, 4);
    }
    uint8_t digest[32];
    blake3_hasher_finalize(&h, digest, sizeof(digest));
    memcpy(p14.optimalTilingLayoutUUID, digest, VK_UUID_SIZE);
  }
}

const VkImageLayout host_copy_layouts[] = {
    VkImageLayout(1),          VkImageLayout(2),          VkImageLayout(3),          VkImageLayout(4),
    VkImageLayout(5),          VkImageLayout(6),          VkImageLayout(7),          VkImageLayout(8),
    VkImageLayout(1000117000), VkImageLayout(1000117001), VkImageLayout(1000241000), VkImageLayout(1000241001),
    VkImageLayout(1000241002), VkImageLayout(1000241003), VkImageLayout(1000314000), VkImageLayout(1000314001),
    VkImageLayout(1000218000), VkImageLayout(1000164003), VkImageLayout(1000339000), VkImageLayout(1000232000),
};
constexpr uint32_t host_copy_layout_count = sizeof(host_copy_layouts) / sizeof(host_copy_layouts[0]);

void copy_layouts(uint32_t *count, VkImageLayout *layouts) {
  if (!layouts) {
    *count = host_copy_layout_count;
    return;
  }
  uint32_t n = *count < host_copy_layout_count ? *count : host_copy_layout_count;
  memcpy(layouts, host_copy_layouts, n * sizeof(VkImageLayout));
  *count = n;
}

// Copies a record into a chained structure, keeping the caller's header.
template <typename T> void copy_body(VkBaseOutStructure *ext, const T &src) {
  VkBaseOutStructure head = *ext;
  memcpy(ext, &src, sizeof(T));
  *ext = head;
}

} // namespace

void ko_physical_device_fill_caps(ko_physical_device *pdev) {
  const bool f = pdev->info->has_hw_multiview || ko_debug(KO_DEBUG_NOCONFORM);
  fill_extensions(pdev, f);
  fill_properties(pdev, f);
  fill_features(pdev, f);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_EnumerateDeviceExtensionProperties(VkPhysicalDevice physicalDevice,
                                                                     const char *layer, uint32_t *count,
                                                                     VkExtensionProperties *props) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  if (layer) return vk_error(pdev, VK_ERROR_LAYER_NOT_PRESENT);
  vk_outarray<VkExtensionProperties> out(props, count);
  for (int i = 0; i < VK_DEVICE_EXTENSION_COUNT; i++) {
    if (!pdev->supported_extensions.extensions[i]) continue;
    if (VkExtensionProperties *p = out.append()) *p = vk_device_extensions[i];
  }
  return out.status();
}

VKAPI_ATTR VkResult VKAPI_CALL ko_EnumerateDeviceLayerProperties(VkPhysicalDevice, uint32_t *count,
                                                                 VkLayerProperties *) {
  *count = 0;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceFeatures2(VkPhysicalDevice physicalDevice,
                                                         VkPhysicalDeviceFeatures2 *features) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  features->features = pdev->features10;
  for (auto *ext = static_cast<VkBaseOutStructure *>(features->pNext); ext; ext = ext->pNext) {
    switch (ext->sType) {
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES:
      copy_body(ext, pdev->features11);
      break;
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES:
      copy_body(ext, pdev->features12);
      break;
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES:
      copy_body(ext, pdev->features13);
      break;
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_4_FEATURES:
      copy_body(ext, pdev->features14);
      break;
    default:
      break;
    }
  }
}

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceFeatures(VkPhysicalDevice physicalDevice,
                                                        VkPhysicalDeviceFeatures *features) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  *features = pdev->features10;
}

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceProperties(VkPhysicalDevice physicalDevice,
                                                          VkPhysicalDeviceProperties *props) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  *props = pdev->properties10;
}

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceProperties2(VkPhysicalDevice physicalDevice,
                                                           VkPhysicalDeviceProperties2 *props) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  props->properties = pdev->properties10;
  for (auto *ext = static_cast<VkBaseOutStructure *>(props->pNext); ext; ext = ext->pNext) {
    switch (ext->sType) {
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES:
      copy_body(ext, pdev->properties11);
      break;
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES:
      copy_body(ext, pdev->properties12);
      break;
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES:
      copy_body(ext, pdev->properties13);
      break;
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_4_PROPERTIES: {
      auto *p14 = reinterpret_cast<VkPhysicalDeviceVulkan14Properties *>(ext);
      uint32_t src_count = p14->copySrcLayoutCount, dst_count = p14->copyDstLayoutCount;
      VkImageLayout *src = p14->pCopySrcLayouts, *dst = p14->pCopyDstLayouts;
      copy_body(ext, pdev->properties14);
      p14->copySrcLayoutCount = src_count;
      p14->copyDstLayoutCount = dst_count;
      p14->pCopySrcLayouts = src;
      p14->pCopyDstLayouts = dst;
      copy_layouts(&p14->copySrcLayoutCount, src);
      copy_layouts(&p14->copyDstLayoutCount, dst);
      break;
    }
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES: {
      auto *d = reinterpret_cast<VkPhysicalDeviceDriverProperties *>(ext);
      d->driverID = pdev->properties12.driverID;
      memcpy(d->driverName, pdev->properties12.driverName, sizeof(d->driverName));
      memcpy(d->driverInfo, pdev->properties12.driverInfo, sizeof(d->driverInfo));
      d->conformanceVersion = pdev->properties12.conformanceVersion;
      break;
    }
    case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES: {
      auto *id = reinterpret_cast<VkPhysicalDeviceIDProperties *>(ext);
      memcpy(id->deviceUUID, pdev->properties11.deviceUUID, VK_UUID_SIZE);
      memcpy(id->driverUUID, pdev->properties11.driverUUID, VK_UUID_SIZE);
      memset(id->deviceLUID, 0, VK_LUID_SIZE);
      id->deviceNodeMask = 0;
      id->deviceLUIDValid = VK_FALSE;
      break;
    }
    default:
      break;
    }
  }
}
