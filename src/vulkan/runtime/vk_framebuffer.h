// The common framebuffer, used by render passes run as dynamic rendering.
#pragma once

#include "vulkan/runtime/vk_object.h"

struct vk_framebuffer {
  vk_object_base base;
  VkFramebufferCreateFlags flags;
  uint32_t width;
  uint32_t height;
  uint32_t layers;
  uint32_t attachment_count;
  VkImageView attachments[]; // none when imageless
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_framebuffer, base, VkFramebuffer, VK_OBJECT_TYPE_FRAMEBUFFER)
