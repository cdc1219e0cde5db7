// Helpers for the driver's event commands.
#pragma once

#include <vulkan/vulkan.h>

// The OR of the source (destination) stage masks of every barrier of a
// dependency info, memory range barriers included.
VkPipelineStageFlags2 vk_collect_dependency_info_src_stages(const VkDependencyInfo *info);
VkPipelineStageFlags2 vk_collect_dependency_info_dst_stages(const VkDependencyInfo *info);
