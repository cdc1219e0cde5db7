// What the physical device offers: its device extensions, the features it
// reports and the values of its properties and limits, written into the
// common base's tables.
#include <cstring>

#include "vulkan/runtime/vk_android.h"
#include "vulkan/runtime/vk_shader_module.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_feature_gating.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace {

// Turns the chip description and the physical device's own fields into three capability tables.
// The unconditional names below and the conditional ones in fill_extensions settle the extension
// flags first; offered() then lets the property and feature steps read those decisions instead of
// repeating their chip tests. One multiview flag, computed at the entry point, steers all three
// steps, so that viewport limits, the multiViewport feature and the multiview extensions agree.
// The feature step first sets a wide list to true, then narrows it by chip, and ends with a filter
// on API version and offered extensions.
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

// Looks the name up in the common extension table and sets its flag to `on`, so a later call for
// the same name overrides an earlier one. A name the table does not know yields a negative index
// and is skipped without any message: a misspelt string simply never shows up as offered.
void offer(vk_device_extension_flags *e, const char *name, bool on = true) {
  int i = vk_device_extension_index(name);
  if (i >= 0) e->extensions[i] = on;
}

// Reads back what offer() stored, with an unknown name counting as not offered. The answer means
// something only after fill_extensions has run, since that step clears the whole table before
// filling it.
bool offered(const ko_physical_device *pdev, const char *name) {
  int i = vk_device_extension_index(name);
  return i >= 0 && pdev->vk.supported_extensions.extensions[i];
}

// Builds the extension list from nothing: the table is cleared, the fixed names are set, then each
// conditional name gets the result of its own test. `f` is the multiview flag of
// ko_physical_device_fill_caps and covers many extensions besides multiview itself. Where an
// extension has matching features or limits, fill_features and fill_properties must use the same
// condition or ask offered().
void fill_extensions(ko_physical_device *pdev, bool f) {
  const zp_dev_info &r = *pdev->info;
  vk_device_extension_flags *e = &pdev->vk.supported_extensions;
  *e = {};
  // A chip-dependent name must not stay in this table unless a later offer() call turns it off
  // again, because everything listed here is switched on for every device.
  for (const char *name : always_offered) offer(e, name);
  offer(e, "VK_KHR_8bit_storage", r.storage_8bit);
  offer(e, "VK_KHR_16bit_storage", r.storage_16bit);
  // Ray tracing needs the intersection hardware, and on chips with a software fuse also the
  // device's own has_raytracing. Without a fuse that field is not consulted: has_ray_intersection
  // true and has_sw_fuse false gives true whatever has_raytracing holds.
  const bool rt = r.has_ray_intersection && (!r.has_sw_fuse || pdev->has_raytracing);
  // The three names share one condition, so an application never sees ray queries without the
  // acceleration structures they trace against.
  for (const char *name : {"VK_KHR_acceleration_structure", "VK_KHR_ray_query", "VK_KHR_ray_tracing_maintenance1"})
    offer(e, name, rt);
  // Both the KHR and the EXT name of calibrated timestamps follow the same counter flag. The two
  // are aliases for one function set, so they have to change together.
  offer(e, "VK_KHR_calibrated_timestamps", r.has_persistent_counter);
  offer(e, "VK_EXT_calibrated_timestamps", r.has_persistent_counter);
  offer(e, "VK_KHR_fragment_shading_rate", r.has_attachment_shading_rate);
  // These depend on the multiview flag as a group. With no hardware multiview and without the
  // NOCONFORM debug setting, not only VK_KHR_multiview but also VK_KHR_maintenance4 to 9 and
  // VK_KHR_spirv_1_4 are absent from the list.
  for (const char *name :
       {"VK_KHR_global_priority", "VK_EXT_global_priority", "VK_EXT_global_priority_query",
        "VK_KHR_internally_synchronized_queues", "VK_KHR_maintenance4", "VK_KHR_maintenance5", "VK_KHR_maintenance6",
        "VK_KHR_maintenance7", "VK_KHR_maintenance8", "VK_KHR_maintenance9", "VK_KHR_multiview", "VK_KHR_spirv_1_4",
        "VK_KHR_shader_float_controls2", "VK_KHR_shader_subgroup_extended_types",
        "VK_KHR_shader_subgroup_uniform_control_flow", "VK_EXT_shader_viewport_index_layer",
        "VK_EXT_subgroup_size_control", "VK_VALVE_fragment_density_map_layered"})
    offer(e, name, f);
  offer(e, "VK_KHR_line_rasterization", !r.is_a702);
  // Performance queries are opt-in: counters on the device are not enough, a performance-counter
  // debug setting has to be given too. The performanceCounterQueryPools feature is set
  // unconditionally in fill_features and relies on this decision through the filter there.
  offer(e, "VK_KHR_performance_query", ko_debug(KO_DEBUG_PERFC | KO_DEBUG_PERFCRAW) && pdev->has_perfcntrs);
  offer(e, "VK_KHR_shader_atomic_int64", r.has_64b_ssbo_atomics);
  offer(e, "VK_EXT_conservative_rasterization", r.chip >= 7);
  // The EXT and IMG cubic filter extensions describe the same hardware ability, so both names take
  // the same chip flag.
  offer(e, "VK_EXT_filter_cubic", r.has_tex_filter_cubic);
  offer(e, "VK_IMG_filter_cubic", r.has_tex_filter_cubic);
  offer(e, "VK_EXT_sample_locations", r.has_sample_locations);
  offer(e, "VK_EXT_sampler_filter_minmax", r.has_sampler_minmax);
  offer(e, "VK_EXT_shader_image_atomic_int64", r.has_64b_image_atomics);
  offer(e, "VK_EXT_texture_compression_astc_hdr", r.has_astc_hdr);
  offer(e, "VK_QCOM_image_processing", r.has_image_processing);
  offer(e, "VK_QCOM_multiview_per_view_viewports", r.has_per_view_viewport);
  // The back end is told apart by the text of its name, so the instance must have chosen its back
  // end before this runs. strcmp returns 0 for "kgsl", which makes the condition false there; a
  // back end of any other name offers the extension.
  offer(e, "VK_EXT_physical_device_drm", strcmp(pdev->instance->knl->name, "kgsl") != 0);
  // Both Android extensions exchange gralloc buffers, so they depend on gralloc having been found
  // rather than on the chip.
  offer(e, "VK_ANDROID_native_buffer", pdev->has_gralloc);
  offer(e, "VK_ANDROID_external_memory_android_hardware_buffer", pdev->has_gralloc);
}

// Works in three passes over one table: clear it, set the broad list to true, then assign the
// features that depend on the chip, the kernel or the multiview flag. The closing filter reads the
// API version and the extension flags, so both must be final before the call. A feature named in
// none of the passes stays false.
void fill_features(ko_physical_device *pdev, bool multiview) {
  const zp_dev_info &r = *pdev->info;
  vk_features &f = pdev->vk.supported_features;
  f = {};
  // One chained assignment gives all these the value true, including some that not every device
  // has, such as accelerationStructure, rayQuery and performanceCounterQueryPools. Those are
  // withdrawn by the filter at the end when their extension is not offered. A feature whose
  // condition is not already the condition of its extension must not be added here; it needs an
  // assignment of its own below.
  f.robustBufferAccess = f.fullDrawIndexUint32 = f.imageCubeArray = f.independentBlend = f.sampleRateShading =
      f.dualSrcBlend = f.logicOp = f.multiDrawIndirect = f.drawIndirectFirstInstance = f.depthClamp =
      f.fillModeNonSolid = f.depthBounds = f.largePoints = f.alphaToOne = f.samplerAnisotropy =
      f.textureCompressionETC2 = f.pipelineStatisticsQuery =
      f.vertexPipelineStoresAndAtomics = f.fragmentStoresAndAtomics = f.shaderTessellationAndGeometryPointSize =
      f.shaderStorageImageExtendedFormats = f.shaderStorageImageMultisample =
      f.shaderStorageImageWriteWithoutFormat = f.shaderUniformBufferArrayDynamicIndexing =
      f.shaderSampledImageArrayDynamicIndexing = f.shaderStorageBufferArrayDynamicIndexing =
      f.shaderStorageImageArrayDynamicIndexing = f.shaderClipDistance = f.shaderCullDistance = f.shaderFloat64 =
      f.shaderInt16 = f.shaderResourceResidency = f.sparseBinding = f.inheritedQueries = f.privateData =
      f.variablePointersStorageBuffer = f.variablePointers = f.multiview = f.shaderSubgroupExtendedTypes =
      f.samplerYcbcrConversion = f.multiDraw = f.inlineUniformBlock =
      f.descriptorBindingInlineUniformBlockUpdateAfterBind = f.maintenance4 = f.maintenance5 = f.maintenance6 =
      f.maintenance7 = f.maintenance8 = f.maintenance9 = f.shaderDrawParameters = f.shaderFloat16 = f.shaderInt8 =
      f.hostQueryReset = f.globalPriorityQuery = f.deviceMemoryReport =
      f.shaderUniformTexelBufferArrayDynamicIndexing = f.shaderStorageTexelBufferArrayDynamicIndexing =
      f.shaderUniformBufferArrayNonUniformIndexing = f.shaderSampledImageArrayNonUniformIndexing =
      f.shaderStorageBufferArrayNonUniformIndexing = f.shaderStorageImageArrayNonUniformIndexing =
      f.shaderUniformTexelBufferArrayNonUniformIndexing = f.shaderStorageTexelBufferArrayNonUniformIndexing =
      f.descriptorBindingUniformBufferUpdateAfterBind = f.descriptorBindingSampledImageUpdateAfterBind =
      f.descriptorBindingStorageImageUpdateAfterBind = f.descriptorBindingStorageBufferUpdateAfterBind =
      f.descriptorBindingUniformTexelBufferUpdateAfterBind = f.descriptorBindingStorageTexelBufferUpdateAfterBind =
      f.descriptorBindingUpdateUnusedWhilePending = f.descriptorBindingPartiallyBound =
      f.descriptorBindingVariableDescriptorCount = f.runtimeDescriptorArray = f.timelineSemaphore =
      f.conditionalRendering = f.inheritedConditionalRendering = f.vulkanMemoryModel =
      f.vulkanMemoryModelDeviceScope = f.vulkanMemoryModelAvailabilityVisibilityChains =
      f.shaderBufferFloat32Atomics = f.shaderSharedFloat32Atomics = f.shaderImageFloat32Atomics =
      f.vertexAttributeInstanceRateDivisor = f.vertexAttributeInstanceRateZeroDivisor = f.transformFeedback =
      f.computeDerivativeGroupLinear = f.accelerationStructure =
      f.descriptorBindingAccelerationStructureUpdateAfterBind = f.rayQuery = f.rayTracingMaintenance1 =
      f.fragmentDensityMap = f.fragmentDensityMapNonSubsampledImages = f.fragmentDensityMapOffset =
      f.scalarBlockLayout = f.uniformBufferStandardLayout = f.depthClipEnable = f.bufferDeviceAddress =
      f.imagelessFramebuffer = f.performanceCounterQueryPools = f.shaderSubgroupClock = f.shaderDeviceClock =
      f.indexTypeUint8 = f.separateDepthStencilLayouts = f.primitiveTopologyListRestart = f.pipelineExecutableInfo =
      f.shaderDemoteToHelperInvocation = f.texelBufferAlignment = f.subgroupSizeControl = f.computeFullSubgroups =
      f.bresenhamLines = f.pipelineCreationCacheControl = f.samplerMirrorClampToEdge = f.drawIndirectCount =
      f.descriptorIndexing = f.shaderOutputViewportIndex = f.shaderOutputLayer = f.subgroupBroadcastDynamicId =
      f.robustImageAccess = f.shaderTerminateInvocation = f.synchronization2 =
      f.shaderZeroInitializeWorkgroupMemory = f.dynamicRendering = f.shaderIntegerDotProduct =
      f.shaderSubgroupRotate = f.shaderSubgroupRotateClustered = f.shaderFloatControls2 = f.shaderExpectAssume =
      f.dynamicRenderingLocalRead = f.pipelineRobustness = f.hostImageCopy = f.pushDescriptor =
      f.customBorderColors = f.customBorderColorWithoutFormat = f.borderColorSwizzle =
      f.borderColorSwizzleFromImage = f.extendedDynamicState = f.extendedDynamicState2 =
      f.extendedDynamicState2LogicOp = f.extendedDynamicState3DepthClampEnable = f.extendedDynamicState3PolygonMode =
      f.extendedDynamicState3RasterizationSamples = f.extendedDynamicState3SampleMask =
      f.extendedDynamicState3AlphaToCoverageEnable = f.extendedDynamicState3AlphaToOneEnable =
      f.extendedDynamicState3LogicOpEnable = f.extendedDynamicState3ColorBlendEnable =
      f.extendedDynamicState3ColorBlendEquation = f.extendedDynamicState3ColorWriteMask =
      f.extendedDynamicState3DepthClipEnable = f.extendedDynamicState3ProvokingVertexMode =
      f.extendedDynamicState3LineRasterizationMode = f.extendedDynamicState3DepthClipNegativeOneToOne =
      f.shaderSubgroupUniformControlFlow = f.robustBufferAccess2 = f.robustImageAccess2 = f.nullDescriptor =
      f.workgroupMemoryExplicitLayout = f.workgroupMemoryExplicitLayoutScalarBlockLayout =
      f.workgroupMemoryExplicitLayout8BitAccess = f.workgroupMemoryExplicitLayout16BitAccess = f.formatA4R4G4B4 =
      f.formatA4B4G4R4 = f.image2DViewOf3D = f.sampler2DViewOf3D = f.attachmentFeedbackLoopDynamicState =
      f.legacyVertexAttributes = f.mutableDescriptorType = f.depthClipControl = f.zeroInitializeDeviceMemory =
      f.customResolve = f.depthClampControl = f.vertexInputDynamicState = f.shaderRelaxedExtendedInstruction =
      f.colorWriteEnable = f.unifiedImageLayouts = f.primitivesGeneratedQuery = f.legacyDithering =
      f.multisampledRenderToSingleSampled = f.provokingVertexLast = f.descriptorBuffer =
      f.descriptorBufferImageLayoutIgnored = f.descriptorBufferPushDescriptors = f.minLod =
      f.rasterizationOrderColorAttachmentAccess = f.rasterizationOrderDepthAttachmentAccess =
      f.rasterizationOrderStencilAttachmentAccess = f.graphicsPipelineLibrary = f.nestedCommandBuffer =
      f.nestedCommandBufferRendering = f.nestedCommandBufferSimultaneousUse = f.shaderModuleIdentifier =
      f.imageCompressionControl = f.nonSeamlessCubeMap = f.attachmentFeedbackLoopLayout = f.reportAddressBinding =
      f.dynamicRenderingUnusedAttachments = f.internallySynchronizedQueues = f.multiviewPerViewViewports =
      f.multiviewPerViewRenderAreas = f.memoryMapPlaced = f.memoryUnmapReserve = f.shaderReplicatedComposites =
      f.depthClampZeroOne = f.fragmentDensityMapLayered = f.shaderUniformBufferUnsizedArray =
      f.primitiveRestartIndex = true;

  // The A702 lacks the geometry and tessellation stages, so their features and the dynamic states
  // that belong to them go off together. fill_properties makes the same distinction and leaves the
  // tessellation and geometry limits unwritten for that chip; the two places have to agree.
  const bool full = !r.is_a702;
  f.geometryShader = f.tessellationShader = f.depthBiasClamp = f.occlusionQueryPrecise =
      f.shaderImageGatherExtended = f.geometryStreams = f.rectangularLines = f.extendedDynamicState2PatchControlPoints =
          f.extendedDynamicState3TessellationDomainOrigin = f.extendedDynamicState3RasterizationStream = full;
  // The A702 samples no BC6H or BC7 block, which the feature promises.
  f.textureCompressionBC = full;
  // A strict comparison, because a maximum of exactly 1.0 means only the ordinary width exists.
  // For that same value fill_properties reports a line width granularity of 0, as Vulkan expects
  // from a device without wide lines.
  f.wideLines = r.line_width_max > 1.0f;
  // Must follow the same flag as maxViewports in fill_properties, which reports 16 viewports with
  // it and 1 without.
  f.multiViewport = multiview;
  // Storage access, 64-bit buffer atomics, HDR ASTC and min/max filtering have all been promoted
  // into core Vulkan versions. Leaving out the extension is therefore not enough to hide them on a
  // device of a high enough API version, and each takes its chip flag directly here. The flags are
  // the same ones fill_extensions tests, which keeps feature and extension in step.
  f.storageBuffer16BitAccess = r.storage_16bit;
  f.storageBuffer8BitAccess = r.storage_8bit;
  f.shaderBufferInt64Atomics = r.has_64b_ssbo_atomics;
  f.shaderImageInt64Atomics = r.has_64b_image_atomics;
  f.textureCompressionASTC_HDR = r.has_astc_hdr;
  f.samplerFilterMinmax = r.has_sampler_minmax;
  // Per-draw and attachment rates share the flag that also decides VK_KHR_fragment_shading_rate,
  // while per-primitive rates have one of their own. A chip may thus offer the extension with
  // primitiveFragmentShadingRate false.
  f.pipelineFragmentShadingRate = f.attachmentFragmentShadingRate = r.has_attachment_shading_rate;
  f.primitiveFragmentShadingRate = r.has_primitive_shading_rate;
  // Sparse support comes in steps. Buffers need only has_sparse; 2D images, the resource minimum
  // LOD and variable multisample rate need has_sparse_prr. sparseBinding itself is already true
  // from the list above.
  f.sparseResidencyBuffer = pdev->has_sparse;
  f.sparseResidencyImage2D = f.shaderResourceMinLod = f.variableMultisampleRate = pdev->has_sparse_prr;
  // 3D and multisampled residency ask for one thing more than 2D residency: all formats must be
  // UBWC compatible. With has_sparse_prr true and ubwc_all_formats_compatible false,
  // sparseResidencyImage2D is reported and these four are not.
  f.sparseResidencyImage3D = f.sparseResidency4Samples = f.sparseResidency8Samples = f.sparseResidency16Samples =
      pdev->has_sparse_prr && r.ubwc_all_formats_compatible;
  // Capture and replay must place an object at the address it had during capture, so all three
  // features depend on the kernel interface letting the driver choose the GPU address.
  f.accelerationStructureCaptureReplay = f.bufferDeviceAddressCaptureReplay = f.descriptorBufferCaptureReplay =
      pdev->has_set_iova;
  // Only quad derivative groups depend on the chip generation here; the linear arrangement was set
  // for every device in the list above.
  f.multiviewGeometryShader = f.computeDerivativeGroupQuads = r.chip >= 7;
  // Asks for the offered extension instead of testing the generation again, so that a change to
  // the condition in fill_extensions carries over to these dynamic states. They belong to the
  // structure of VK_EXT_extended_dynamic_state3, which is offered on every device, so the closing
  // filter would not remove them.
  f.extendedDynamicState3ConservativeRasterizationMode = f.extendedDynamicState3ExtraPrimitiveOverestimationSize =
      offered(pdev, "VK_EXT_conservative_rasterization");
  // The same reasoning holds for this state: its structure survives the filter, so the sample
  // location flag has to be applied here.
  f.extendedDynamicState3SampleLocationsEnable = r.has_sample_locations;
  f.textureSampleWeighted = f.textureBoxFilter = f.textureBlockMatch = offered(pdev, "VK_QCOM_image_processing");

  // Only what a structure of the device's version or of an offered
  // extension carries is reported.
  ko_clear_unoffered_features(&f, pdev->vk.properties.apiVersion, &pdev->vk.supported_extensions);
}

// The image layouts host copies accept as source and as destination, given by their raw Vulkan
// values. VK_IMAGE_LAYOUT_UNDEFINED, value 0, is not among them because it has no contents to
// read. The properties table keeps a pointer to this array rather than a copy, so the array needs
// static lifetime.
const VkImageLayout host_copy_layouts[] = {
    VkImageLayout(1),          VkImageLayout(2),          VkImageLayout(3),          VkImageLayout(4),
    VkImageLayout(5),          VkImageLayout(6),          VkImageLayout(7),          VkImageLayout(8),
    VkImageLayout(1000117000), VkImageLayout(1000117001), VkImageLayout(1000241000), VkImageLayout(1000241001),
    VkImageLayout(1000241002), VkImageLayout(1000241003), VkImageLayout(1000314000), VkImageLayout(1000314001),
    VkImageLayout(1000218000), VkImageLayout(1000164003), VkImageLayout(1000339000), VkImageLayout(1000232000),
};

// Derives the identifier of the optimal tiling layout by hashing a format tag and the three UBWC
// bank settings. Applications compare it before they reuse raw image data saved with the memcpy
// flag of host image copies: equal identifiers promise equal memory layouts. Any change to the way
// images are tiled must therefore also change what is hashed, or stale data would be accepted.
void layout_uuid(const ko_physical_device *pdev, uint8_t uuid[VK_UUID_SIZE]) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  // The length 8 covers just the characters of the tag, without its terminating zero. Changing the
  // tag changes every identifier, whatever the bank settings are.
  blake3_hasher_update(&h, "kovra-v1", 8);
  const uint32_t words[3] = {pdev->ubwc_highest_bank_bit, uint32_t(pdev->ubwc_bank_swizzle_levels),
                             uint32_t(pdev->ubwc_macrotile_mode)};
  // Each word is fed lowest byte first, which makes the digest independent of the byte order of
  // the host. A value of 15, for instance, enters the hash as the bytes 15, 0, 0, 0.
  for (uint32_t w : words) {
    const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    blake3_hasher_update(&h, b, 4);
  }
  uint8_t digest[32];
  blake3_hasher_finalize(&h, digest, sizeof(digest));
  // Keeps the first 16 of the 32 digest bytes, the size of a Vulkan UUID.
  memcpy(uuid, digest, VK_UUID_SIZE);
}

// Writes limits and properties straight into the common table without clearing it, so a field that
// is not assigned keeps the value it had before the call. It reads extension flags through
// offered() and therefore has to follow fill_extensions.
void fill_properties(ko_physical_device *pdev, bool multiview) {
  const zp_dev_info &r = *pdev->info;
  const bool a702 = r.is_a702;
  vk_properties &p = pdev->vk.properties;
  // 2^24, the number used wherever descriptors are not limited by a smaller fixed count.
  constexpr uint32_t MAX = 16777216;

  // Core limits.
  p.maxImageDimension1D = p.maxImageDimension2D = p.maxImageDimensionCube = 16384;
  p.maxImageDimension3D = 2048;
  p.maxImageArrayLayers = a702 ? 256 : 2048;
  // With texel buffer emulation the chip's own limit no longer applies and a fixed maximum of
  // 536870911 elements is reported. The bit test binds tighter than the conditional operator, so
  // the expression needs no parentheses.
  p.maxTexelBufferElements =
      pdev->compile_options & KO_COMPILE_TEXEL_BUFFER_EMULATION ? 0x1fffffff : r.max_texel_buffer_range_elements;
  p.maxUniformBufferRange = 65536;
  // Chosen like the texel buffer limit: SSBO emulation replaces the chip's range with 0x7fffffff,
  // one byte less than 2 GiB.
  p.maxStorageBufferRange =
      pdev->compile_options & KO_COMPILE_SSBO_EMULATION ? 0x7fffffff : r.max_storage_buffer_range_bytes;
  p.maxPushConstantsSize = 256;
  p.maxMemoryAllocationCount = 0xffffffff;
  p.maxSamplerAllocationCount = 65536;
  p.bufferImageGranularity = 64;
  p.sparseAddressSpaceSize = pdev->va_size;
  // The number of sets comes from the device rather than from a constant, and the descriptor
  // buffer binding limits further down use the same field, so both ways of binding allow equally
  // many sets.
  p.maxBoundDescriptorSets = pdev->usable_sets;
  p.maxPerStageDescriptorSamplers = p.maxPerStageDescriptorUniformBuffers = p.maxPerStageDescriptorStorageBuffers =
      p.maxPerStageDescriptorSampledImages = p.maxPerStageDescriptorStorageImages = MAX;
  p.maxPerStageDescriptorInputAttachments = 8;
  p.maxPerStageResources = MAX;
  p.maxDescriptorSetSamplers = p.maxDescriptorSetUniformBuffers = p.maxDescriptorSetStorageBuffers =
      p.maxDescriptorSetSampledImages = p.maxDescriptorSetStorageImages = MAX;
  // The dynamic buffer limits appear again in the update-after-bind fields and in the totals of
  // the later maintenance properties. 16 uniform plus 8 storage buffers give the combined total of
  // 24 there; changing one number means changing all of them.
  p.maxDescriptorSetUniformBuffersDynamic = 16;
  p.maxDescriptorSetStorageBuffersDynamic = 8;
  p.maxDescriptorSetInputAttachments = 8;
  p.maxVertexInputAttributes = p.maxVertexInputBindings = r.vs_max_inputs_count;
  p.maxVertexInputAttributeOffset = 4095;
  p.maxVertexInputBindingStride = 2048;
  p.maxVertexOutputComponents = a702 ? 64 : 128;
  // Skipped on the A702, whose geometryShader and tessellationShader features are false, so these
  // fields keep whatever the table already held.
  if (!a702) {
    p.maxTessellationGenerationLevel = 64;
    p.maxTessellationPatchSize = 32;
    p.maxTessellationControlPerVertexInputComponents = 128;
    p.maxTessellationControlPerVertexOutputComponents = 128;
    p.maxTessellationControlPerPatchOutputComponents = 120;
    p.maxTessellationControlTotalOutputComponents = 4096;
    p.maxTessellationEvaluationInputComponents = 128;
    p.maxTessellationEvaluationOutputComponents = 128;
    p.maxGeometryShaderInvocations = 32;
    p.maxGeometryInputComponents = 64;
    p.maxGeometryOutputComponents = 128;
    p.maxGeometryOutputVertices = 256;
    p.maxGeometryTotalOutputComponents = 1024;
  }
  p.maxFragmentInputComponents = a702 ? 64 : 128;
  p.maxFragmentOutputAttachments = 8;
  p.maxFragmentDualSrcAttachments = 1;
  // Vulkan counts storage buffers, storage images and colour outputs together here: 16777216 +
  // 16777216 + 8 = 33554440, which is 0x2000008. It has to be recomputed when the descriptor
  // maximum or the attachment count changes.
  p.maxFragmentCombinedOutputResources = 0x2000008;
  // The compute registers give shared memory as a five-bit count of KiB
  // (less one): a larger size would run into the constant-RAM mode beside it.
  p.maxComputeSharedMemorySize = std::min(r.cs_shared_mem_size, 32u * 1024u);
  p.maxComputeWorkGroupCount[0] = p.maxComputeWorkGroupCount[1] = p.maxComputeWorkGroupCount[2] = 65535;
  // The largest subgroup is the base thread size, doubled where the device can run double-size
  // threads. minSubgroupSize below stays at the base, so that the two limits span the sizes a
  // shader can get.
  const uint32_t subgroup = r.threadsize_base * (pdev->double_threadsize ? 2 : 1);
  // One workgroup can fill every wave once. With a base size of 64, doubling available and 16
  // waves, this is 128 * 16 = 2048 invocations.
  p.maxComputeWorkGroupInvocations = subgroup * r.max_waves;
  p.maxComputeWorkGroupSize[0] = p.maxComputeWorkGroupSize[1] = a702 ? 512 : 1024;
  p.maxComputeWorkGroupSize[2] = a702 ? 64 : 1024;
  p.subPixelPrecisionBits = p.subTexelPrecisionBits = p.mipmapPrecisionBits = 8;
  p.maxDrawIndexedIndexValue = p.maxDrawIndirectCount = 0xffffffff;
  // 16 - 1/256, that is 4095/256: the largest bias below 16 in steps of eight fractional bits, the
  // same number of bits as mipmapPrecisionBits.
  p.maxSamplerLodBias = 15.99609375f;
  p.maxSamplerAnisotropy = 16.0f;
  p.maxViewports = multiview ? 16 : 1;
  p.maxViewportDimensions[0] = p.maxViewportDimensions[1] = 16384;
  // Vulkan asks for bounds of at least minus twice the viewport size up to twice the size less
  // one. With 16384 that is exactly -32768 to 32767, so a larger maxViewportDimensions would need
  // wider bounds as well.
  p.viewportBoundsRange[0] = -32768.0f;
  p.viewportBoundsRange[1] = 32767.0f;
  p.viewportSubPixelBits = 8;
  p.minMemoryMapAlignment = 4096;
  p.minTexelBufferOffsetAlignment = 64;
  p.minUniformBufferOffsetAlignment = 64;
  p.minStorageBufferOffsetAlignment = 4;
  p.minTexelOffset = -16;
  p.maxTexelOffset = 15;
  p.minTexelGatherOffset = -32;
  p.maxTexelGatherOffset = 31;
  p.minInterpolationOffset = -0.5f;
  // One step below half a pixel: four sub-pixel bits make a step of 1/16, and 0.5 - 0.0625 =
  // 0.4375.
  p.maxInterpolationOffset = 0.4375f;
  p.subPixelInterpolationOffsetBits = 4;
  p.maxFramebufferWidth = p.maxFramebufferHeight = 16384;
  p.maxFramebufferLayers = a702 ? 256 : 1024;
  // A mask of sample counts: 0x7 is 1, 2 and 4 samples. Storage images below allow a single
  // sample, although shaderStorageImageMultisample is set.
  p.framebufferColorSampleCounts = p.framebufferDepthSampleCounts = p.framebufferStencilSampleCounts =
      p.framebufferNoAttachmentsSampleCounts = p.framebufferIntegerColorSampleCounts = 0x7;
  p.maxColorAttachments = 8;
  p.sampledImageColorSampleCounts = p.sampledImageIntegerSampleCounts = p.sampledImageDepthSampleCounts =
      p.sampledImageStencilSampleCounts = 0x7;
  p.storageImageSampleCounts = 0x1;
  p.maxSampleMaskWords = 1;
  p.timestampComputeAndGraphics = VK_TRUE;
  p.timestampPeriod = KO_TIMESTAMP_PERIOD_NS;
  p.maxClipDistances = p.maxCullDistances = p.maxCombinedClipAndCullDistances = 8;
  p.discreteQueuePriorities = 2;
  p.pointSizeRange[0] = 1.0f;
  p.pointSizeRange[1] = 4092.0f;
  p.lineWidthRange[0] = r.line_width_min;
  p.lineWidthRange[1] = r.line_width_max;
  p.pointSizeGranularity = 0.0625f;
  // Tests for exactly 1.0, the case in which wideLines is false; wider lines come in steps of half
  // a pixel.
  p.lineWidthGranularity = r.line_width_max == 1.0f ? 0.0f : 0.5f;
  p.strictLines = !a702;
  p.standardSampleLocations = VK_TRUE;
  p.optimalBufferCopyOffsetAlignment = 128;
  p.optimalBufferCopyRowPitchAlignment = 128;
  p.nonCoherentAtomSize = 64;
  p.residencyStandard2DBlockShape = p.residencyStandard2DMultisampleBlockShape = VK_TRUE;
  p.residencyNonResidentStrict = VK_TRUE;

  // Subgroups.
  p.subgroupSize = subgroup;
  // Without has_getfiberid subgroup operations are limited to compute shaders. With it the mask
  // 0x3f covers the six classic stages from vertex to compute.
  p.supportedStages = r.has_getfiberid ? 0x3f : VK_SHADER_STAGE_COMPUTE_BIT;
  // The two masks differ only in bit 0x80, the quad operations: 0x6ff with has_getfiberid, 0x67f
  // without. Partitioned operations, bit 0x100, are in neither mask.
  p.supportedOperations = r.has_getfiberid ? 0x6ff : 0x67f;
  p.quadOperationsInAllStages = VK_FALSE;
  p.minSubgroupSize = r.threadsize_base;
  p.maxSubgroupSize = subgroup;
  p.maxComputeWorkgroupSubgroups = r.max_waves;
  p.requiredSubgroupSizeStages = 0x7fffffff;

  p.pointClippingBehavior = VK_POINT_CLIPPING_BEHAVIOR_ALL_CLIP_PLANES;
  // Follows the multiview flag, like the viewport count. Without it a single view is reported.
  p.maxMultiviewViewCount = multiview ? 6 : 1;
  p.maxMultiviewInstanceIndex = 0x7fffffff;
  p.protectedNoFault = VK_FALSE;
  p.maxPerSetDescriptors = 8388608;
  p.maxMemoryAllocationSize = 0xffffffffffffffffull;
  p.maxBufferSize = 0x100000000ull;

  // Float controls.
  p.denormBehaviorIndependence = VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
  p.roundingModeIndependence = VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
  p.shaderSignedZeroInfNanPreserveFloat16 = p.shaderSignedZeroInfNanPreserveFloat32 = VK_TRUE;
  // Half-float denormals are either preserved, from generation 8 on, or flushed, before it; the
  // pair of tests never reports both or neither.
  p.shaderDenormPreserveFloat16 = r.chip >= 8;
  // Preserving 32-bit denormals is offered only when the instance option for software floating
  // point is on, while flushing them is reported in either case.
  p.shaderDenormPreserveFloat32 = pdev->instance->options.enable_softfloat32;
  p.shaderDenormFlushToZeroFloat16 = r.chip < 8;
  p.shaderDenormFlushToZeroFloat32 = VK_TRUE;
  p.shaderRoundingModeRTEFloat16 = p.shaderRoundingModeRTEFloat32 = VK_TRUE;

  // Descriptor indexing: the update-after-bind limits are the plain ones.
  p.maxUpdateAfterBindDescriptorsInAllPools = MAX;
  p.shaderUniformBufferArrayNonUniformIndexingNative = p.shaderSampledImageArrayNonUniformIndexingNative =
      p.shaderStorageBufferArrayNonUniformIndexingNative = p.shaderStorageImageArrayNonUniformIndexingNative = VK_TRUE;
  p.robustBufferAccessUpdateAfterBind = VK_TRUE;
  p.maxPerStageDescriptorUpdateAfterBindSamplers = p.maxPerStageDescriptorUpdateAfterBindUniformBuffers =
      p.maxPerStageDescriptorUpdateAfterBindStorageBuffers = p.maxPerStageDescriptorUpdateAfterBindSampledImages =
          p.maxPerStageDescriptorUpdateAfterBindStorageImages = MAX;
  p.maxPerStageDescriptorUpdateAfterBindInputAttachments = 8;
  p.maxPerStageUpdateAfterBindResources = MAX;
  p.maxDescriptorSetUpdateAfterBindSamplers = p.maxDescriptorSetUpdateAfterBindUniformBuffers =
      p.maxDescriptorSetUpdateAfterBindStorageBuffers = p.maxDescriptorSetUpdateAfterBindSampledImages =
          p.maxDescriptorSetUpdateAfterBindStorageImages = MAX;
  p.maxDescriptorSetUpdateAfterBindUniformBuffersDynamic = 16;
  p.maxDescriptorSetUpdateAfterBindStorageBuffersDynamic = 8;
  p.maxDescriptorSetUpdateAfterBindInputAttachments = 8;

  p.supportedDepthResolveModes = p.supportedStencilResolveModes = 0x21;
  p.filterMinmaxSingleComponentFormats = p.filterMinmaxImageComponentMapping = VK_TRUE;
  p.maxTimelineSemaphoreValueDifference = 0xffffffffffffffffull;

  p.maxInlineUniformBlockSize = 256;
  p.maxPerStageDescriptorInlineUniformBlocks = p.maxPerStageDescriptorUpdateAfterBindInlineUniformBlocks =
      p.maxDescriptorSetInlineUniformBlocks = p.maxDescriptorSetUpdateAfterBindInlineUniformBlocks = 4;
  // Four blocks of 256 bytes each: 4 * 256 = 1024, so the total follows from the two limits above.
  p.maxInlineUniformTotalSize = 1024;

  p.integerDotProduct4x8BitPackedUnsignedAccelerated = p.integerDotProduct4x8BitPackedMixedSignednessAccelerated =
      p.integerDotProductAccumulatingSaturating4x8BitPackedUnsignedAccelerated =
          p.integerDotProductAccumulatingSaturating4x8BitPackedMixedSignednessAccelerated = r.has_dp2acc;

  p.storageTexelBufferOffsetAlignmentBytes = p.uniformTexelBufferOffsetAlignmentBytes = 64;
  p.storageTexelBufferOffsetSingleTexelAlignment = p.uniformTexelBufferOffsetSingleTexelAlignment = VK_TRUE;

  p.maxPushDescriptors = 32;
  p.maxMultiDrawCount = 2048;
  // Has to equal KO_MAX_CUSTOM_BORDER_COLORS, which sizes the device's bitmap of free slots: 4096
  // slots in 64 words of 64 bits. Reporting more would let applications create samplers for which
  // no slot exists.
  p.maxCustomBorderColorSamplers = 4096;
  p.lineSubPixelPrecisionBits = 8;
  p.maxVertexAttribDivisor = 0xffffffff;
  p.supportsNonZeroFirstInstance = VK_TRUE;

  // Maintenance 5 to 9.
  p.earlyFragmentMultisampleCoverageAfterSampleCounting = VK_TRUE;
  p.earlyFragmentSampleMaskTestBeforeSampleCounting = VK_TRUE;
  p.depthStencilSwizzleOneSupport =
      r.has_z24uint_s8uint && pdev->instance->options.enable_d24s8_border_color_workaround;
  p.polygonModePointSize = VK_TRUE;
  p.blockTexelViewCompatibleMultipleLayers = VK_TRUE;
  p.maxCombinedImageSamplerDescriptorCount = 1;
  p.fragmentShadingRateClampCombinerInputs = VK_TRUE;
  p.robustFragmentShadingRateAttachmentAccess = VK_TRUE;
  p.separateDepthStencilAttachmentAccess = VK_FALSE;
  p.maxDescriptorSetTotalUniformBuffersDynamic = p.maxDescriptorSetUpdateAfterBindTotalUniformBuffersDynamic = 16;
  p.maxDescriptorSetTotalStorageBuffersDynamic = p.maxDescriptorSetUpdateAfterBindTotalStorageBuffersDynamic = 8;
  p.maxDescriptorSetTotalBuffersDynamic = p.maxDescriptorSetUpdateAfterBindTotalBuffersDynamic = 24;
  p.image2DViewOf3DSparse = VK_FALSE;
  p.defaultVertexAttributeValue = VK_DEFAULT_VERTEX_ATTRIBUTE_VALUE_ZERO_ZERO_ZERO_ZERO_KHR;

  p.defaultRobustnessStorageBuffers = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS;
  p.defaultRobustnessUniformBuffers = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS;
  p.defaultRobustnessVertexInputs = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS_2;
  p.defaultRobustnessImages = VK_PIPELINE_ROBUSTNESS_IMAGE_BEHAVIOR_ROBUST_IMAGE_ACCESS_2;

  // Host image copies.
  p.copySrcLayoutCount = p.copyDstLayoutCount = sizeof(host_copy_layouts) / sizeof(host_copy_layouts[0]);
  p.pCopySrcLayouts = p.pCopyDstLayouts = host_copy_layouts;
  layout_uuid(pdev, p.optimalTilingLayoutUUID);
  memcpy(p.shaderModuleIdentifierAlgorithmUUID, vk_shaderModuleIdentifierAlgorithmUUID, VK_UUID_SIZE);
  p.identicalMemoryTypeRequirements = VK_TRUE;

  // Transform feedback.
  p.maxTransformFeedbackStreams = a702 ? 1 : 4;
  p.maxTransformFeedbackBuffers = 4;
  p.maxTransformFeedbackBufferSize = 0xffffffff;
  p.maxTransformFeedbackStreamDataSize = p.maxTransformFeedbackBufferDataSize =
      p.maxTransformFeedbackBufferDataStride = 512;
  p.transformFeedbackQueries = p.transformFeedbackStreamsLinesTriangles = p.transformFeedbackRasterizationStreamSelect =
      p.transformFeedbackDraw = VK_TRUE;

  // Conservative rasterization.
  p.primitiveOverestimationSize = 0.50390625f;
  p.maxExtraPrimitiveOverestimationSize = 0.5f;
  p.extraPrimitiveOverestimationSizeGranularity = 0.5f;
  p.degenerateTrianglesRasterized = VK_TRUE;

  // Sample locations.
  p.sampleLocationSampleCounts = offered(pdev, "VK_EXT_sample_locations") ? 0x6 : 0;
  p.maxSampleLocationGridSize = {1, 1};
  p.sampleLocationCoordinateRange[0] = 0.0f;
  // 15/16, the last position that four sub-pixel bits can express inside a pixel; the range
  // therefore ends one step before 1.0.
  p.sampleLocationCoordinateRange[1] = 0.9375f;
  p.sampleLocationSubPixelBits = 4;
  p.variableSampleLocations = VK_TRUE;

  p.provokingVertexModePerPipeline = VK_TRUE;
  p.transformFeedbackPreservesTriangleFanProvokingVertex = VK_FALSE;
  p.robustStorageBufferAccessSizeAlignment = 4;
  p.robustUniformBufferAccessSizeAlignment = 16;

  // Fragment density maps.
  p.minFragmentDensityTexelSize = {32, 32};
  p.maxFragmentDensityTexelSize = {1024, 1024};
  p.fragmentDensityInvocations = VK_FALSE;
  p.fragmentDensityOffsetGranularity = {8, 8};
  p.maxFragmentDensityMapLayers = 6;

  // Fragment shading rates.
  const VkExtent2D rate_texel = r.has_attachment_shading_rate ? VkExtent2D{8, 8} : VkExtent2D{0, 0};
  p.minFragmentShadingRateAttachmentTexelSize = p.maxFragmentShadingRateAttachmentTexelSize = rate_texel;
  p.maxFragmentShadingRateAttachmentTexelSizeAspectRatio = 1;
  p.primitiveFragmentShadingRateWithMultipleViewports = r.has_primitive_shading_rate;
  p.layeredShadingRateAttachments = VK_FALSE;
  p.fragmentShadingRateNonTrivialCombinerOps = VK_TRUE;
  p.maxFragmentSize = {4, 4};
  p.maxFragmentSizeAspectRatio = 4;
  // 16 covers a full 4 by 4 fragment with one sample per pixel, or a 2 by 2 fragment with four: 2
  // * 2 * 4 = 16.
  p.maxFragmentShadingRateCoverageSamples = 16;
  p.maxFragmentShadingRateRasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
  p.fragmentShadingRateWithShaderDepthStencilWrites = p.fragmentShadingRateWithSampleMask =
      p.fragmentShadingRateWithShaderSampleMask = p.fragmentShadingRateWithConservativeRasterization =
          p.fragmentShadingRateWithCustomSampleLocations = p.fragmentShadingRateStrictMultiplyCombiner = VK_TRUE;
  p.fragmentShadingRateWithFragmentShaderInterlock = VK_FALSE;

  // Acceleration structures.
  p.maxGeometryCount = 0xffffff;
  p.maxInstanceCount = 0xffffff;
  p.maxPrimitiveCount = 0x1fffffff;
  p.maxPerStageDescriptorAccelerationStructures = p.maxPerStageDescriptorUpdateAfterBindAccelerationStructures =
      p.maxDescriptorSetAccelerationStructures = p.maxDescriptorSetUpdateAfterBindAccelerationStructures = MAX;
  p.minAccelerationStructureScratchOffsetAlignment = 128;

  // Descriptor buffers.
  p.combinedImageSamplerDescriptorSingleArray = VK_TRUE;
  p.bufferlessPushDescriptors = VK_TRUE;
  p.allowSamplerImageViewPostSubmitCreation = VK_TRUE;
  p.descriptorBufferOffsetAlignment = 64;
  p.maxDescriptorBufferBindings = p.maxResourceDescriptorBufferBindings = p.maxSamplerDescriptorBufferBindings =
      p.maxEmbeddedImmutableSamplerBindings = pdev->usable_sets;
  p.maxEmbeddedImmutableSamplers = MAX;
  p.bufferCaptureReplayDescriptorDataSize = 8;
  p.imageCaptureReplayDescriptorDataSize = 8;
  p.imageViewCaptureReplayDescriptorDataSize = 0;
  p.samplerCaptureReplayDescriptorDataSize = 4;
  p.accelerationStructureCaptureReplayDescriptorDataSize = 0;
  p.samplerDescriptorSize = 64;
  // Twice the 64 bytes of a plain descriptor, room for the image and its sampler together.
  // Applications place descriptors by these sizes, so they must match what the descriptor writing
  // code stores.
  p.combinedImageSamplerDescriptorSize = 128;
  p.sampledImageDescriptorSize = p.storageImageDescriptorSize = p.uniformTexelBufferDescriptorSize =
      p.robustUniformTexelBufferDescriptorSize = p.storageTexelBufferDescriptorSize =
          p.robustStorageTexelBufferDescriptorSize = p.uniformBufferDescriptorSize =
              p.robustUniformBufferDescriptorSize = p.inputAttachmentDescriptorSize =
                  p.accelerationStructureDescriptorSize = 64;
  // Counts the 64-byte descriptors a storage buffer takes before 8-bit access is considered: one
  // without 16-bit storage, two with it, and one again when has_isam_v is set as well.
  const uint32_t s = r.storage_16bit ? 2 - (r.has_isam_v ? 1 : 0) : 1;
  // 8-bit storage adds one more descriptor. A chip with both small storage sizes but without
  // has_isam_v needs 64 * 3 = 192 bytes, with has_isam_v 64 * 2 = 128, and one with neither
  // storage size 64. The robust size is the same, so enabling robustness does not move later
  // descriptors.
  p.storageBufferDescriptorSize = p.robustStorageBufferDescriptorSize = 64 * (r.storage_8bit ? s + 1 : s);
  p.maxSamplerDescriptorBufferRange = p.maxResourceDescriptorBufferRange = p.samplerDescriptorBufferAddressSpaceSize =
      p.resourceDescriptorBufferAddressSpaceSize = p.descriptorBufferAddressSpaceSize = 0xffffffffffffffffull;
  p.combinedImageSamplerDensityMapDescriptorSize = 192;

  p.graphicsPipelineLibraryFastLinking = VK_TRUE;
  p.graphicsPipelineLibraryIndependentInterpolationDecoration = VK_TRUE;
  p.dynamicPrimitiveTopologyUnrestricted = VK_TRUE;
  p.nativeUnalignedPerformance = VK_TRUE;
  p.maxCommandBufferNestingLevel = 0xffffffff;
  // Taken from the running system because a placed mapping must start on a page of the host, and
  // the page size is not the same on every kernel.
  p.minPlacedMemoryMapAlignment = ko_page_size();
  p.meshAndTaskShaderDerivatives = VK_FALSE;
  p.allowCommandBufferQueryCopies = VK_FALSE;

  // Image processing.
  p.maxWeightFilterPhases = 1024;
  // Reports zero extents when the image processing extension is absent, using the decision already
  // made in fill_extensions.
  const VkExtent2D block = offered(pdev, "VK_QCOM_image_processing") ? VkExtent2D{64, 64} : VkExtent2D{0, 0};
  p.maxWeightFilterDimension = p.maxBlockMatchRegion = p.maxBoxFilterBlockSize = block;

  // Shared presentable images need gralloc's front-buffer usage.
  p.sharedImage = vk_android_get_front_buffer_usage() != 0;

  // The KGSL back end has no DRM nodes.
  p.hasPrimary = p.hasRender = VK_FALSE;
}

} // namespace

// The entry point. The chip description, the instance with its back end, the API version and the
// device fields tested above must be filled in before the call, since nothing here sets them.
void ko_physical_device_fill_caps(ko_physical_device *pdev) {
  // The NOCONFORM debug setting turns on everything tied to multiview even on a chip without the
  // hardware for it.
  const bool multiview = pdev->info->has_hw_multiview || ko_debug(KO_DEBUG_NOCONFORM);
  // Has to come first: the other two steps call offered(), and the feature filter also reads the
  // extension table. Run later, they would see flags from before this call and hide or report the
  // wrong capabilities.
  fill_extensions(pdev, multiview);
  fill_properties(pdev, multiview);
  fill_features(pdev, multiview);
}
