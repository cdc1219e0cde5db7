// Events: one 64-bit state word in GPU-visible memory (1 set, 0 reset),
// written by the host and by command buffers, polled by waits.
#pragma once

#include "vulkan/runtime/vk_object.h"
#include "zelphi/vulkan/ko_suballoc.h"

struct ko_event {
  vk_object_base base;
  ko_suballoc_bo bo; // 64 bytes from the device's event suballocator
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_event, base, VkEvent, VK_OBJECT_TYPE_EVENT)
