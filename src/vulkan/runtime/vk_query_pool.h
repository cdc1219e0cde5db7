// The common part of a query pool.
#pragma once

#include "vulkan/runtime/vk_object.h"

// State that the Vulkan create info supplies for a pool. Query types that have no use for the
// statistics, video or feedback fields still carry them.
struct vk_query_pool {
  vk_object_base base;
  VkQueryType query_type;
  uint32_t query_count;
  VkQueryPipelineStatisticFlags pipeline_statistics;
  struct {
    VkVideoCodecOperationFlagBitsKHR codec_op;
    VkVideoChromaSubsamplingFlagsKHR chroma_subsampling;
    VkVideoComponentBitDepthFlagsKHR luma_bit_depth;
    VkVideoComponentBitDepthFlagsKHR chroma_bit_depth;
  } video_profile;
  VkVideoEncodeFeedbackFlagsKHR encode_feedback_flags;
  struct {
    uint32_t max_entries;
    VkVideoEncodePerPartitionFeedbackFlagsKHR flags;
  } per_partition_feedback;
};

// The casts between handle and struct go through `base`.
VK_DEFINE_NONDISP_HANDLE_CASTS(vk_query_pool, base, VkQueryPool, VK_OBJECT_TYPE_QUERY_POOL)

void vk_query_pool_init(vk_device *device, vk_query_pool *pool, const VkQueryPoolCreateInfo *info);
// The caller gives `size` and gets an untyped pointer, which leaves room for a larger struct that
// begins with vk_query_pool.
void *vk_query_pool_create(vk_device *device, const VkQueryPoolCreateInfo *info, const VkAllocationCallbacks *alloc,
                           size_t size);
void vk_query_pool_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_query_pool *pool);
