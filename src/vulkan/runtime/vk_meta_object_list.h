// Internal objects that meta operations create for one command buffer and
// that die with its next reset.
#pragma once

#include "util/u_dynarray.h"

struct vk_device;
struct vk_object_base;

struct vk_meta_object_list {
  util_dynarray arr; // vk_object_base pointers
};

void vk_meta_object_list_init(vk_meta_object_list *list);
void vk_meta_object_list_reset(vk_device *device, vk_meta_object_list *list);
void vk_meta_object_list_finish(vk_device *device, vk_meta_object_list *list);
// Destroys one object through the device's dispatch table.
void vk_meta_destroy_object(vk_device *device, vk_object_base *obj);
