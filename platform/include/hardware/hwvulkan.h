// The Vulkan HAL extension of the hardware-device record: the three global
// commands the platform loader needs before an instance exists.
#pragma once

#include <hardware/hardware.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HWVULKAN_HARDWARE_MODULE_ID "vulkan"
#define HWVULKAN_MODULE_API_VERSION_0_1 HARDWARE_MAKE_API_VERSION(0, 1)
#define HWVULKAN_DEVICE_API_VERSION_0_1 HARDWARE_MAKE_API_VERSION_2(0, 1, 0)
#define HWVULKAN_DEVICE_0 "vk0"

// The common record comes first, so a pointer to it is also a pointer to the whole module.
typedef struct hwvulkan_module_t {
  struct hw_module_t common;
} hwvulkan_module_t;

// The module's open method hands back an hw_device_t pointer, which callers cast to this type.
// That works only while common stays the first member.
typedef struct hwvulkan_device_t {
  struct hw_device_t common;
  PFN_vkEnumerateInstanceExtensionProperties EnumerateInstanceExtensionProperties;
  PFN_vkCreateInstance CreateInstance;
  PFN_vkGetInstanceProcAddr GetInstanceProcAddr;
} hwvulkan_device_t;

#ifdef __cplusplus
}
// The 120-byte common record plus three 8-byte function pointers makes 144. The loader calls
// through these slots by position, so their order is fixed too.
static_assert(sizeof(void *) != 8 || sizeof(hwvulkan_device_t) == 144, "hwvulkan_device_t layout");
static_assert(sizeof(void *) != 8 || offsetof(hwvulkan_device_t, EnumerateInstanceExtensionProperties) == 120,
              "hwvulkan_device_t.EnumerateInstanceExtensionProperties");
static_assert(sizeof(void *) != 8 || offsetof(hwvulkan_device_t, GetInstanceProcAddr) == 136,
              "hwvulkan_device_t.GetInstanceProcAddr");
#endif
