// Clears, copies and blits: the operations table both blit paths offer, the
// 2D-engine path, and the buffer transfer commands built on it.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "util/format/u_format.h"
#include "zelphi/common/zp_dev_info.h"

struct ko_cmd_buffer;
struct ko_cs;
struct zpl6_view;

// The nine operations of a blit path, in the order every user relies on.
// Pitches are in bytes (0 for one-row buffers); a source offset of (-1, -1)
// to `coords` means there is no source.
struct blit_path_ops {
  void (*coords)(ko_cmd_buffer *cmd, ko_cs *cs, VkOffset2D dst, VkOffset2D src, VkExtent2D extent);
  void (*clear_value)(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format format, const VkClearValue *value);
  void (*src)(ko_cmd_buffer *cmd, ko_cs *cs, const zpl6_view *view, uint32_t layer, VkFilter filter,
              pipe_format dst_format);
  void (*src_buffer)(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format format, uint64_t va, uint32_t pitch,
                     uint32_t width, uint32_t height, pipe_format dst_format);
  void (*dst)(ko_cs *cs, const zpl6_view *view, uint32_t layer, pipe_format src_format);
  void (*dst_buffer)(ko_cs *cs, pipe_format format, uint64_t va, uint32_t pitch, pipe_format src_format);
  void (*setup)(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format src_format, pipe_format dst_format, uint32_t aspect_mask,
                uint32_t blit_param, bool clear, bool ubwc, VkSampleCountFlagBits src_samples,
                VkSampleCountFlagBits dst_samples);
  void (*run)(ko_cmd_buffer *cmd, ko_cs *cs);
  void (*teardown)(ko_cmd_buffer *cmd, ko_cs *cs);
};

// The 2D engine's internal format class: how it takes clear values and
// converts pixels.
uint32_t format_to_ifmt(pipe_format format);

// The 2D set-up without the cache-unit switch, for callers that manage the
// cache unit and the scissor themselves.
template <chip CHIP>
void r2d_setup_common(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format src_format, pipe_format dst_format,
                      uint32_t aspect_mask, uint32_t blit_param, bool clear, bool ubwc, bool scissor);

template <chip CHIP>
void r2d_setup(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format src_format, pipe_format dst_format, uint32_t aspect_mask,
               uint32_t blit_param, bool clear, bool ubwc, VkSampleCountFlagBits src_samples,
               VkSampleCountFlagBits dst_samples);
template <chip CHIP> void r2d_coords(ko_cmd_buffer *cmd, ko_cs *cs, VkOffset2D dst, VkOffset2D src, VkExtent2D extent);
void r2d_clear_value(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format format, const VkClearValue *value);
// The four solid-colour words r2d_clear_value writes.
void r2d_clear_words(pipe_format format, const VkClearValue *value, uint32_t out[4]);
template <chip CHIP>
void r2d_src(ko_cmd_buffer *cmd, ko_cs *cs, const zpl6_view *view, uint32_t layer, VkFilter filter,
             pipe_format dst_format);
template <chip CHIP>
void r2d_src_buffer(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format format, uint64_t va, uint32_t pitch, uint32_t width,
                    uint32_t height, pipe_format dst_format);
template <chip CHIP> void r2d_dst(ko_cs *cs, const zpl6_view *view, uint32_t layer, pipe_format src_format);
void r2d_dst_buffer(ko_cs *cs, pipe_format format, uint64_t va, uint32_t pitch, pipe_format src_format);
void r2d_run(ko_cmd_buffer *cmd, ko_cs *cs);
void r2d_teardown(ko_cmd_buffer *cmd, ko_cs *cs);

// Buffer transfers on the 2D engine. `unaligned_store` is the command's
// flag: the colour-cache preparation runs while it is false.
template <chip CHIP>
void copy_buffer(ko_cmd_buffer *cmd, uint64_t dst_va, uint64_t src_va, uint64_t size, uint32_t block_size,
                 bool *unaligned_store);
template <chip CHIP> void ko_cmd_fill_buffer(VkCommandBuffer commandBuffer, uint64_t va, uint64_t size, uint32_t value);
// The device's fill hook: ko_cmd_fill_buffer of the device's generation.
void ko_cmd_fill_buffer_addr(VkCommandBuffer commandBuffer, uint64_t va, uint64_t size, uint32_t value);

template <chip CHIP> void ko_CmdCopyBuffer2(VkCommandBuffer commandBuffer, const VkCopyBufferInfo2 *info);
template <chip CHIP>
void ko_CmdUpdateBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer, VkDeviceSize dstOffset,
                        VkDeviceSize dataSize, const void *pData);
template <chip CHIP>
void ko_CmdFillBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer, VkDeviceSize dstOffset, VkDeviceSize size,
                      uint32_t data);

// The 2D path's tables, one per generation.
template <chip CHIP>
inline constexpr blit_path_ops r2d_ops = {
    r2d_coords<CHIP>, r2d_clear_value, r2d_src<CHIP>, r2d_src_buffer<CHIP>, r2d_dst<CHIP>,
    r2d_dst_buffer,   r2d_setup<CHIP>, r2d_run,       r2d_teardown,
};

// ---- The internal clear and blit shaders ----

// In order of compilation and of placement at the start of the global
// buffer object.
enum global_shader : uint32_t {
  GLOBAL_SHADER_BLIT_VS,
  GLOBAL_SHADER_MULTI_BLIT_VS,
  GLOBAL_SHADER_CLEAR_VS,
  GLOBAL_SHADER_BLIT_FS,
  GLOBAL_SHADER_ZSCALE_BLIT_FS,
  GLOBAL_SHADER_MS_COPY_FS,
  GLOBAL_SHADER_CLEAR_FS0,
  GLOBAL_SHADER_CLEAR_FS8 = GLOBAL_SHADER_CLEAR_FS0 + 8,
  GLOBAL_SHADER_COUNT,
};

struct ko_device;
struct pyr_compiler_options;
struct pyr_shader;

// The IR of one internal shader, before compilation.
pyr_shader *ko_build_clear_blit_shader(global_shader which, const pyr_compiler_options *options);
// The constants an internal shader reserves, in vec4 before rounding.
uint32_t ko_clear_blit_shader_consts(global_shader which);
// The dword offset of the next binary of `size` dwords, advancing `offset`
// past it to the next 128-byte boundary; false when it would not end at or
// below `limit` dwords.
bool ko_place_clear_blit_shader(uint32_t *offset, uint32_t size, uint32_t limit, uint32_t *start);

// Compiles the fifteen shaders into the device's global buffer object. A
// failure leaves what was made for ko_destroy_clear_blit_shaders.
VkResult ko_init_clear_blit_shaders(ko_device *device);
void ko_destroy_clear_blit_shaders(ko_device *device);
