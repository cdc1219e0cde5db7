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

// Before a store that does not cover whole 64-byte lines: flushes the colour
// cache and idles the GPU. After it: declares the colour-cache write.
template <chip CHIP> void prepare_unaligned_store(ko_cmd_buffer *cmd);
void declare_unaligned_store(ko_cmd_buffer *cmd);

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

// ---- The 3D path ----

// The draw r3d_common prepares.
enum r3d_type : uint32_t {
  R3D_TYPE_CLEAR = 0,
  R3D_TYPE_BLIT = 1,
  R3D_TYPE_MULTI_BLIT = 2,
};

// The 3D path's blit parameter.
enum : uint32_t {
  R3D_FLAG_ZSCALE = 0x1,             // sample a 3D source at a depth from the constants
  R3D_FLAG_GMEM_DST = 0x2,           // the destination is tile memory
  R3D_FLAG_RECT_LIST = 0x8,          // rectangles from uniform buffer 0
  R3D_FLAG_FORCE_SYSMEM_STATE = 0x10, // direct-rendering state even inside a pass
  R3D_FLAG_SELF_COPY = 0x20,         // source and destination are one image
};

// Uploads `count` vec4 of `data` and loads them at `offset` of the stage
// the opcode and state block name. A failed upload is recorded as the
// command buffer's error and loads nothing.
void ko6_emit_blit_consts_load(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t opcode, uint32_t block, uint32_t offset,
                               const void *data, uint32_t count);
void r3d_coords(ko_cmd_buffer *cmd, ko_cs *cs, VkOffset2D dst, VkOffset2D src, VkExtent2D extent);
void r3d_clear_value(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format format, const VkClearValue *value);
// The four constant words r3d_clear_value loads.
void r3d_clear_words(pipe_format format, const VkClearValue *value, uint32_t out[4]);
// Binds a copy of `desc`, its base moved by `layer_offset` bytes (and its
// UBWC flags, when it has them, by `ubwc_layer_offset`), and a sampler.
template <chip CHIP>
void r3d_src_common(ko_cmd_buffer *cmd, ko_cs *cs, const uint32_t desc[16], uint64_t layer_offset,
                    uint64_t ubwc_layer_offset, VkFilter filter);
template <chip CHIP>
void r3d_src(ko_cmd_buffer *cmd, ko_cs *cs, const zpl6_view *view, uint32_t layer, VkFilter filter,
             pipe_format dst_format);
template <chip CHIP>
void r3d_src_buffer(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format format, uint64_t va, uint32_t pitch, uint32_t width,
                    uint32_t height, pipe_format dst_format);
template <chip CHIP> void r3d_dst(ko_cs *cs, const zpl6_view *view, uint32_t layer, pipe_format src_format);
template <chip CHIP>
void r3d_dst_buffer(ko_cs *cs, pipe_format format, uint64_t va, uint32_t pitch, pipe_format src_format);
// The A8XX descriptor's component swizzle (word 3): X, Y, Z, W, 0, 1 for
// bytes 0 to 5, none for larger ones.
void ko_desc_set_swiz(uint32_t desc[16], const uint8_t swiz[4]);
// The internal program and fixed state of a rectangle draw writing the
// render targets of `rts_mask`.
template <chip CHIP>
void r3d_common(ko_cmd_buffer *cmd, ko_cs *cs, r3d_type type, uint32_t rts_mask, bool z_scale,
                VkSampleCountFlagBits src_samples, VkSampleCountFlagBits dst_samples);
template <chip CHIP>
void r3d_setup(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format src_format, pipe_format dst_format, uint32_t aspect_mask,
               uint32_t blit_param, bool clear, bool ubwc, VkSampleCountFlagBits src_samples,
               VkSampleCountFlagBits dst_samples);
void r3d_run(ko_cmd_buffer *cmd, ko_cs *cs);
template <chip CHIP> void r3d_teardown(ko_cmd_buffer *cmd, ko_cs *cs);

template <chip CHIP>
inline constexpr blit_path_ops r3d_ops = {
    r3d_coords,           r3d_clear_value, r3d_src<CHIP>, r3d_src_buffer<CHIP>, r3d_dst<CHIP>,
    r3d_dst_buffer<CHIP>, r3d_setup<CHIP>, r3d_run,       r3d_teardown<CHIP>,
};

// Window scissor, inclusive corners.
template <chip CHIP> void ko6_emit_window_scissor(ko_cs *cs, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2);
// The blit scissor of the render area of `view`; with `align`, widened to
// the tile-memory alignment. Nothing for an empty area.
template <chip CHIP> void ko6_emit_blit_scissor(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t view, bool align);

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
struct qsc_shader_variant;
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
// The low 8 bits of the register of the fragment variant's colour output k,
// 0xfc when it has none.
uint32_t ko_fs_color_output_reg(const qsc_shader_variant *fs, uint32_t k);

// ---- Views and trace points shared by the transfer commands ----

struct ko_image;
struct ko_image_view;
struct ko_render_pass_attachment;
struct zpl_layout;

// `enabled_traces` when the trace-point group is on, else 0.
uint32_t ko_transfer_traces(const ko_cmd_buffer *cmd, uint64_t group);

// `layer_count` layers from `layer` of one level of a plane at `iova`.
template <chip CHIP>
zpl6_view ko_plane_view(const zpl_layout *layout, uint64_t iova, pipe_format format, uint32_t level, uint32_t layer,
                        uint32_t layer_count, uint32_t type);
// One layer (or, for a 3D view, every slice) of one level of an image in
// `format` through `aspect`; packed 24-bit depth/stencil is viewed as whole
// texels.
template <chip CHIP>
zpl6_view ko_transfer_view(const ko_image *image, pipe_format format, uint32_t aspect, uint32_t level, uint32_t layer,
                           uint32_t type);

// ---- Event blits and resolve groups ----

// Event blits recorded since the group was last closed; A7XX and later may
// run them concurrently while each has its own buffer id.
struct ko_resolve_group {
  uint32_t color_blit_count;
  bool pending_blits;
};

// Closes the group: one event after the blits, then a fresh group.
template <chip CHIP> void ko_emit_resolve_group(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group);
// The buffer id of an event blit of `format` (the blitted plane's) in the
// group, which it marks pending: 8 for depth, 9 for stencil, else the next
// colour id. Always 0 on A6XX, which has no groups.
template <chip CHIP> uint32_t ko_event_blit_buffer_id(ko_resolve_group *group, VkFormat format);

enum a6xx_blit_event_type : uint32_t {
  BLIT_EVENT_STORE = 0,
  BLIT_EVENT_STORE_AND_CLEAR = 1,
  BLIT_EVENT_CLEAR = 2,
  BLIT_EVENT_LOAD = 3,
};

// The blit-info word of an event blit of `format`.
uint32_t ko_event_blit_info(VkFormat format, a6xx_blit_event_type kind, uint32_t clear_mask, uint32_t buffer_id);
// The 128-bit clear value the event-blit engine takes for `format`; only
// the words the format uses are written, so `out` comes zeroed.
void pack_blit_event_clear_value(const VkClearValue *value, pipe_format format, uint32_t out[4]);
void event_blit_setup(ko_cs *cs, uint32_t buffer_id, const ko_render_pass_attachment *att, a6xx_blit_event_type kind,
                      uint32_t clear_mask);
// One layer: destination, tile-memory offset (with an attachment) and the
// blit event.
template <chip CHIP>
void event_blit_run(ko_cmd_buffer *cmd, ko_cs *cs, const ko_render_pass_attachment *att, const zpl6_view *view,
                    uint32_t layer, bool separate_stencil);

// ---- Image blits, resolves and clears ----

template <chip CHIP>
void ko6_blit_image(ko_cmd_buffer *cmd, const ko_image *src, const ko_image *dst, const VkImageBlit2 *region,
                    VkFilter filter);
template <chip CHIP> void ko_CmdBlitImage2(VkCommandBuffer commandBuffer, const VkBlitImageInfo2 *info);
template <chip CHIP> void ko_CmdResolveImage2(VkCommandBuffer commandBuffer, const VkResolveImageInfo2 *info);

// Resolves (or copies) the layers of `src` into `dst` within the render
// areas; a zero mask means layers 0 to `layer_count` - 1.
template <chip CHIP>
void ko_resolve_sysmem(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *src, const ko_image_view *dst,
                       uint32_t layer_mask, uint32_t layer_count, bool per_view_rects, const VkRect2D *rects);

template <chip CHIP>
void ko_CmdClearColorImage(VkCommandBuffer commandBuffer, VkImage image, VkImageLayout layout,
                           const VkClearColorValue *color, uint32_t rangeCount, const VkImageSubresourceRange *ranges);
template <chip CHIP>
void ko_CmdClearDepthStencilImage(VkCommandBuffer commandBuffer, VkImage image, VkImageLayout layout,
                                  const VkClearDepthStencilValue *value, uint32_t rangeCount,
                                  const VkImageSubresourceRange *ranges);
// Whether an image is cleared by event blits rather than the 2D or 3D path.
bool ko_clear_uses_event_blit(const ko_device *device, const ko_image *image);
// Resets the LRZ buffer of a cleared depth image from the first range that
// holds depth; nothing without GPU direction tracking.
template <chip CHIP>
void ko_lrz_clear_depth_image(ko_cmd_buffer *cmd, ko_image *image, const VkClearDepthStencilValue *value,
                              uint32_t range_count, const VkImageSubresourceRange *ranges);

// ---- Aprons of subsampled images ----

struct ko_rect2d_float;
// Loads one uniform-buffer descriptor of `count` records (destination and
// source corners of each rectangle) for the multi-rectangle blit shader.
void r3d_coords_multi(ko_cmd_buffer *cmd, ko_cs *cs, const VkRect2D *dst, const ko_rect2d_float *src, uint32_t count);
// Stretches the edge pixels of each bin into the border around it within one
// layer of the view, in one draw. `format` names the plane.
template <chip CHIP>
void blit_subsampled_apron(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *iview, VkFormat format, uint32_t layer,
                           const VkRect2D *dst, const ko_rect2d_float *src, uint32_t count);
// D32_SFLOAT_S8_UINT views blit each stored plane; `depth` and `stencil`
// are the attachment's store flags.
template <chip CHIP>
void ko_blit_subsampled_apron(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *iview, bool depth, bool stencil,
                              uint32_t layer, const VkRect2D *dst, const ko_rect2d_float *src, uint32_t count);
