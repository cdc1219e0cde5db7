// What the generated trace points share: captured-data reads, the value
// forms of their printers, and the command-buffer facts recorders take.
#pragma once

#include <cstdint>
#include <cstring>

#include "util/u_trace.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_cs.h"

// Outputs that need a recorded event: print, print_json, CSV and ranges.
constexpr uint32_t KO_TP_APPEND_MASK = 0x8d;

inline uint32_t ko_tp_u32(const void *indirect, uint32_t offset) {
  uint32_t v = 0;
  if (indirect) memcpy(&v, static_cast<const uint8_t *>(indirect) + offset, 4);
  return v;
}

inline uint64_t ko_tp_u64(const void *indirect, uint32_t offset) {
  uint64_t v = 0;
  if (indirect) memcpy(&v, static_cast<const uint8_t *>(indirect) + offset, 8);
  return v;
}

// At most `max` characters, always terminated.
inline void ko_tp_copy(char *dst, const char *src, size_t max) {
  const size_t n = src ? strnlen(src, max) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

const char *ko_tp_lrz_status(uint32_t status);
const char *ko_tp_format_name(uint32_t vk_format);
const char *ko_tp_app_name(const ko_cmd_buffer *cmd);
const char *ko_tp_engine_name(const ko_cmd_buffer *cmd);
inline void ko_tp_mark_client_visible(ko_cmd_buffer *cmd) { vk_object_mark_client_visible(&cmd->vk.base); }
