// Acceleration-structure builds on the command buffer: the device's radix
// sort, made on first use, and the application's compute state kept across
// the internal dispatches.
#pragma once

#include <cstdint>

#include "zelphi/vulkan/ko_cmd_buffer.h"

struct radix_sort_vk;
struct ko_device;

// The device's sort, created on first use; null when creation fails.
radix_sort_vk *ko_device_radix_sort(ko_device *device);
void ko_device_destroy_radix_sort(ko_device *device);

// What internal compute work overwrites: the bound compute pipeline and the
// push constants.
struct ko_saved_compute_state {
  ko_shader *shader;
  ko_draw_state load_state;
  uint8_t push_constants[KO_MAX_PUSH_CONSTANTS_SIZE];
};
void ko_save_compute_state(const ko_cmd_buffer *cmd, ko_saved_compute_state *saved);
// Rebinds the saved pipeline's program and has the next dispatch upload the
// push constants again.
void ko_restore_compute_state(ko_cmd_buffer *cmd, const ko_saved_compute_state *saved);
