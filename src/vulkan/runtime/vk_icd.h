// The driver's instance-level command lookup, which the module entry and the
// loader-negotiation path use.
#pragma once

#include <vulkan/vulkan.h>

extern "C" PFN_vkVoidFunction vk_icdGetInstanceProcAddr(VkInstance instance, const char *name);
