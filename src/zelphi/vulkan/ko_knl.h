// The kernel back end's entry from the enumerate hook.
#pragma once

#include <vulkan/vulkan.h>

struct ko_instance;

// Takes the opened device node; on success the physical device owns it, on
// failure it is closed exactly once.
VkResult ko_knl_kgsl_load(ko_instance *instance, int fd);
