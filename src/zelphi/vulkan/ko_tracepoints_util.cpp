/*
 * Turns trace-point values and a command buffer's application info into printable strings, with a
 * fallback word where there is no name, and fills the global trace-point mask from an option
 * string.
 */
#include "zelphi/vulkan/ko_tracepoints_util.h"

#include <mutex>

#include "util/format/u_format.h"
#include "util/os_misc.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_instance.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_tracepoints.h"

const char *ko_tp_lrz_status(uint32_t status) {
  // A value from 4 to 255 has a bit in 0xfc and gives INVALID; 2 passes and gives DIR_GREATER.
  if (status & 0xfc) return "INVALID";
  static const char *const names[] = {"DISABLED", "DIR_LESS", "DIR_GREATER", "DIR_NOT_SET"};
  return names[status & 3];
}

const char *ko_tp_format_name(uint32_t vk_format) {
  const pipe_format pf = vk_format_to_pipe_format(VkFormat(vk_format));
  const char *name = util_format_description(pf)->short_name;
  return name ? name : "none";
}

const char *ko_tp_app_name(const ko_cmd_buffer *cmd) {
  const char *name = cmd->device->vk.physical->instance->app_info.app_name;
  return name ? name : "Unknown";
}

const char *ko_tp_engine_name(const ko_cmd_buffer *cmd) {
  const char *name = cmd->device->vk.physical->instance->app_info.engine_name;
  return name ? name : "Unknown";
}

uint64_t ko_gpu_tracepoint_mask(const char *setting) {
  return parse_enable_string(setting, KO_GPU_TRACEPOINT_DEFAULT, config_control);
}

void ko_gpu_tracepoint_config_variable() {
  // Threads may race to this call: one parses and stores the mask, the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { ko_gpu_tracepoint = ko_gpu_tracepoint_mask(os_get_option("KO_GPU_TRACEPOINT")); });
}
