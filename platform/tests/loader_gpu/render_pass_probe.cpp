// Through the Khronos loader on the simulated GPU: render passes without
// draws (clears, loads, stores, multisampled clears with resolves, depth and
// stencil load and store ops, several subpasses, multisampled stores over
// unaligned render areas, multisampled rendering to single-sampled
// attachments) leave the bytes a CPU reference computes, whichever render
// mode KO_DEBUG forces. Prints "ok" or every difference and exits non-zero,
// and on stderr the simulated GPU's count of draws its bins ran into tile
// memory and into memory. An argument runs only the passes whose names
// contain it, or with a leading '-' the others.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "loader_probe.h"

namespace {

// One-letter and short names keep each row of the `passes` table readable as a tuple of aspects,
// operations and sample counts.
constexpr VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT, D = VK_IMAGE_ASPECT_DEPTH_BIT,
                             S = VK_IMAGE_ASPECT_STENCIL_BIT;
// ANY leaves the pixels of the render area undefined, so reference() marks them so and run_pass()
// does not compare them unless a resolve defines them.
constexpr VkAttachmentLoadOp LOAD = VK_ATTACHMENT_LOAD_OP_LOAD, CLEAR = VK_ATTACHMENT_LOAD_OP_CLEAR,
                             ANY = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
constexpr VkAttachmentStoreOp STORE = VK_ATTACHMENT_STORE_OP_STORE, DROP = VK_ATTACHMENT_STORE_OP_DONT_CARE;
// The size of every image, framebuffer and host copy. The render areas in `passes` have to stay
// inside it, and pixel t of a buffer is (t % W, t / W).
constexpr uint32_t W = 100, H = 70;

// One aspect of an attachment as the host image copy sees it: bytes per
// texel, and the bytes a clear leaves in them (only `cleared.size()` bytes
// of a texel are defined).
struct aspect_case {
  // A single aspect bit, not a mask: it is compared with S to choose between the plain and the
  // stencil operations.
  VkImageAspectFlags aspect;
  uint32_t texel;
  // Also needed for attachments that are only loaded, because its length sets how many bytes of
  // each texel run_pass() compares. D24 depth has 3 bytes here for a 4-byte texel, so the fourth
  // is left out.
  std::vector<uint8_t> cleared;
};

struct attachment {
  VkFormat format;
  VkSampleCountFlagBits samples;
  // `load` and `store` apply to colour and depth, the `stencil_` ones to the stencil aspect alone,
  // as in VkAttachmentDescription2.
  VkAttachmentLoadOp load, stencil_load;
  VkAttachmentStoreOp store, stencil_store;
  VkClearValue clear;
  std::vector<aspect_case> aspects;
  // An index into pass_case::atts that reference() alone reads. The resolve Vulkan performs comes
  // from the subpass, so the two have to name the same pair of attachments.
  int resolves = -1; // the multisampled attachment this one receives the resolve of
  // When set: the image's format, created mutable, of which the attachment
  // is a view of `format`.
  VkFormat image_format = VK_FORMAT_UNDEFINED;
};

struct subpass {
  // These and the other numbers in a subpass are indices into pass_case::atts.
  std::vector<uint32_t> colors;
  int depth = -1;
  // May be shorter than `colors`, as make_pass() takes the missing entries as -1. When it is empty
  // the subpass gets no resolve array at all.
  std::vector<int> resolves; // per colour, -1 for none
  int depth_resolve = -1;     // sample 0 of the depth/stencil attachment
};

struct pass_case {
  // Matched against the command line argument and printed in front of each difference.
  const char *name;
  std::vector<attachment> atts;
  std::vector<subpass> subpasses;
  VkRect2D area = {{0, 0}, {W, H}}; // outside it every attachment keeps its bytes
  // Every subpass renders with 4 samples into its single-sampled
  // attachments (multisampled-render-to-single-sampled).
  bool msrtss = false;
  // Passes run after this one on the same images, each with its own
  // operations and area (their attachments keep the formats and samples).
  std::vector<pass_case> then = {};
};

// Fills the float member of the clear union, which fits the UNORM and SFLOAT formats; integer
// formats need color_u(), since the driver reads the same bits as integers there.
VkClearValue color(float r, float g, float b, float a) {
  VkClearValue v = {};
  v.color.float32[0] = r, v.color.float32[1] = g, v.color.float32[2] = b, v.color.float32[3] = a;
  return v;
}
VkClearValue color_u(uint32_t r, uint32_t g) {
  VkClearValue v = {};
  v.color.uint32[0] = r, v.color.uint32[1] = g;
  return v;
}
// Depth and stencil share one clear value, so a format with both aspects clears each from its own
// half of it.
VkClearValue ds(float d, uint32_t s) {
  VkClearValue v = {};
  v.depthStencil = {d, s};
  return v;
}

constexpr VkSampleCountFlagBits ONE = VK_SAMPLE_COUNT_1_BIT, FOUR = VK_SAMPLE_COUNT_4_BIT,
                                EIGHT = VK_SAMPLE_COUNT_8_BIT;

// The expected bytes are the clear colour in UNORM: 0.5 * 255 = 127.5 gives 0x80, 0.25 * 255 =
// 63.75 gives 0x40, 1 gives 0xff and 0 gives 0x00.
attachment rgba8(VkAttachmentLoadOp load, VkAttachmentStoreOp store, VkSampleCountFlagBits samples = ONE) {
  return {VK_FORMAT_R8G8B8A8_UNORM, samples, load, ANY, store, DROP, color(0.5f, 0.25f, 1, 0),
          {{C, 4, {0x80, 0x40, 0xff, 0x00}}}};
}
// Memory holds blue first, so the clear (1, 0.5, 0, 1) is expected as 00 80 ff ff. A driver that
// forgot the swap would leave ff 80 00 ff.
attachment bgra8(VkAttachmentLoadOp load, VkAttachmentStoreOp store) {
  return {VK_FORMAT_B8G8R8A8_UNORM, ONE, load, ANY, store, DROP, color(1, 0.5f, 0, 1),
          {{C, 4, {0x00, 0x80, 0xff, 0xff}}}};
}
// A B8G8R8A8 view of an R8G8B8A8 image: its colours land swapped in the
// image's bytes, as they do in those of a B8G8R8A8 image.
attachment bgra8_of_rgba8(VkAttachmentLoadOp load, VkAttachmentStoreOp store, VkSampleCountFlagBits samples = ONE) {
  // The -1 is `resolves`, spelled out so that `image_format` after it can be given.
  return {VK_FORMAT_B8G8R8A8_UNORM, samples, load, ANY, store, DROP, color(1, 0.5f, 0, 1),
          {{C, 4, {0x00, 0x80, 0xff, 0xff}}}, -1, VK_FORMAT_R8G8B8A8_UNORM};
}
// Each channel is a little-endian 32-bit word: 0xdeadbeef is stored as ef be ad de, and 7 as 07 00
// 00 00.
attachment rg32ui(VkAttachmentLoadOp load, VkAttachmentStoreOp store) {
  return {VK_FORMAT_R32G32_UINT, ONE, load, ANY, store, DROP, color_u(0xdeadbeef, 7),
          {{C, 8, {0xef, 0xbe, 0xad, 0xde, 7, 0, 0, 0}}}};
}
// Two 8-bit channels: tiled, such images take the banks of 1-byte ones.
attachment rg8(VkAttachmentLoadOp load, VkAttachmentStoreOp store) {
  return {VK_FORMAT_R8G8_UNORM, ONE, load, ANY, store, DROP, color(0.5f, 1, 0, 0), {{C, 2, {0x80, 0xff}}}};
}
// Half floats in little-endian order: 1 is 0x3c00 and -2 is 0xc000. The contents are dropped by
// default, so they can be seen only through a resolve, or in a later pass once with() has made the
// store op STORE.
attachment rg16f_ms(VkAttachmentLoadOp load) {
  return {VK_FORMAT_R16G16_SFLOAT, FOUR, load, ANY, DROP, DROP, color(1, -2, 0, 0), {{C, 4, {0x00, 0x3c, 0x00, 0xc0}}}};
}
// Makes the single-sampled target from a copy of its source, so that both have the same format and
// the same aspects in the same order; reference() pairs them by aspect index. Nothing is loaded,
// because the resolve writes the whole render area.
attachment resolve_of(attachment ms, int source) {
  ms.samples = ONE, ms.load = ms.stencil_load = ANY, ms.store = ms.stencil_store = STORE, ms.resolves = source;
  return ms;
}
// Depth 0.5 scales to 8388607.5 of 0xffffff and is expected as 0x800000, bytes 00 00 80. Host
// copies move depth and stencil separately, hence a 4-byte depth texel and a 1-byte stencil one.
attachment d24s8(VkAttachmentLoadOp load, VkAttachmentStoreOp store, VkAttachmentLoadOp sload,
                 VkAttachmentStoreOp sstore) {
  return {VK_FORMAT_D24_UNORM_S8_UINT, ONE, load, sload, store, sstore, ds(0.5f, 0x5a),
          {{D, 4, {0x00, 0x00, 0x80}}, {S, 1, {0x5a}}}};
}
attachment d24s8_ms() {
  attachment a = d24s8(CLEAR, DROP, CLEAR, DROP);
  a.samples = FOUR;
  return a;
}
// 0.375 is 1.5 * 2^-2, so its float bits are 0x3ec00000, stored as 00 00 c0 3e. It is exact in
// binary and needs no rounding.
attachment d32(VkAttachmentLoadOp load, VkAttachmentStoreOp store) {
  return {VK_FORMAT_D32_SFLOAT, ONE, load, ANY, store, DROP, ds(0.375f, 0), {{D, 4, {0x00, 0x00, 0xc0, 0x3e}}}};
}
// 0.5 * 65535 = 32767.5, expected as 0x8000.
attachment d16(VkAttachmentLoadOp load, VkAttachmentStoreOp store) {
  return {VK_FORMAT_D16_UNORM, ONE, load, ANY, store, DROP, ds(0.5f, 0), {{D, 2, {0x00, 0x80}}}};
}
attachment d32s8(VkAttachmentLoadOp load, VkAttachmentStoreOp store, VkAttachmentLoadOp sload,
                 VkAttachmentStoreOp sstore) {
  return {VK_FORMAT_D32_SFLOAT_S8_UINT, ONE, load, sload, store, sstore, ds(0.375f, 0x3c),
          {{D, 4, {0x00, 0x00, 0xc0, 0x3e}}, {S, 1, {0x3c}}}};
}
// The format has no depth, so its depth operations are fixed to ANY and DROP and the parameters go
// to the stencil ones.
attachment s8(VkAttachmentLoadOp sload, VkAttachmentStoreOp sstore) {
  return {VK_FORMAT_S8_UINT, ONE, ANY, sload, DROP, sstore, ds(0, 0xa7), {{S, 1, {0xa7}}}};
}
// The same attachment with other operations (of each aspect) and, where
// given, other clear bytes per aspect.
attachment with(attachment a, VkAttachmentLoadOp load, VkAttachmentStoreOp store, VkClearValue clear,
                std::vector<std::vector<uint8_t>> cleared = {}) {
  // A colour attachment has no S aspect, so its stencil operations stay as they were.
  a.load = load, a.store = store, a.clear = clear;
  for (size_t k = 0; k < a.aspects.size(); k++) {
    if (a.aspects[k].aspect == S) a.stencil_load = load, a.stencil_store = store;
    // An aspect without an entry keeps its old bytes, which is right only if `clear` still
    // produces them. A caller that passes a new clear value has to pass its bytes as well.
    if (k < cleared.size()) a.aspects[k].cleared = cleared[k];
  }
  return a;
}
// A multisampled attachment cleared over the whole image, then cleared again
// over an unaligned area and stored (copies out of tile memory by draws),
// then loaded and resolved: the resolve shows the second clear inside that
// area and the first outside.
pass_case unaligned_multisampled_store(const char *name, attachment ms, VkClearValue second,
                                       std::vector<std::vector<uint8_t>> second_bytes) {
  const bool depth = ms.aspects[0].aspect != C;
  // Attachment 0 is the multisampled one and attachment 1 its resolve target, for colour and depth
  // alike.
  const subpass use = depth ? subpass{{}, 0} : subpass{{0}};
  const subpass resolve_use = depth ? subpass{{}, 0, {}, 1} : subpass{{0}, -1, {1}};
  const attachment first = with(ms, CLEAR, STORE, ms.clear);
  attachment target = resolve_of(first, 0);
  // The first two passes list the target without using it in a subpass. It is there because the
  // three passes share one set of images, matched by index.
  target.store = target.stencil_store = DROP;
  pass_case pc = {name, {first, target}, {use}};
  // The area covers x 5 to 85 and y 3 to 63 of the 100 x 70 image, leaving a border on each side
  // where the first clear has to survive.
  pass_case again = {name, {with(ms, CLEAR, STORE, second, second_bytes), target}, {use}, {{5, 3}, {81, 61}}};
  // This pass takes the default area, the whole image, so the resolve exposes the border as well
  // as the inside. Its target is stored, which makes the result readable by the host.
  pass_case resolve = {name, {with(ms, LOAD, DROP, ms.clear), resolve_of(first, 0)}, {resolve_use}};
  pc.then = {again, resolve};
  return pc;
}

// Rows are name, attachments, subpasses, area and msrtss; a subpass is its colours, depth, colour
// resolves and depth resolve. So {{{0, 1}, -1, {-1, 2}}} is one subpass with colours 0 and 1 and
// no depth, where only colour 1 is resolved, into attachment 2. In "several subpasses" attachment
// 0 is used by the first and last subpass, so its clear has to survive the one between.
const pass_case passes[] = {
    {"clear store", {rgba8(CLEAR, STORE), bgra8(CLEAR, STORE), rg32ui(CLEAR, STORE)}, {{{0, 1, 2}}}},
    {"load store", {rgba8(LOAD, STORE), rg32ui(LOAD, STORE)}, {{{0, 1}}}},
    {"clear and load", {rgba8(LOAD, STORE), bgra8(CLEAR, STORE)}, {{{0, 1}}}},
    {"multisampled clear resolve", {rg16f_ms(CLEAR), resolve_of(rg16f_ms(CLEAR), 0)}, {{{0}, -1, {1}}}},
    {"multisampled clear resolve 8-bit", {rgba8(CLEAR, DROP, FOUR), resolve_of(rgba8(CLEAR, DROP, FOUR), 0)},
     {{{0}, -1, {1}}}},
    // Eight samples of a 4-byte format: 32-byte elements.
    {"8x multisampled clear resolve", {rgba8(CLEAR, DROP, EIGHT), resolve_of(rgba8(CLEAR, DROP, EIGHT), 0)},
     {{{0}, -1, {1}}}},
    {"two-channel 8-bit clear and load", {rg8(CLEAR, STORE), rg8(LOAD, STORE), rgba8(LOAD, STORE)}, {{{0, 1, 2}}}},
    {"depth stencil clear", {d24s8(CLEAR, STORE, CLEAR, STORE)}, {{{}, 0}}},
    {"depth stencil load", {d24s8(LOAD, STORE, LOAD, STORE)}, {{{}, 0}}},
    {"depth clear stencil load", {d24s8(CLEAR, STORE, LOAD, STORE)}, {{{}, 0}}},
    {"depth load stencil clear", {d24s8(LOAD, STORE, CLEAR, STORE)}, {{{}, 0}}},
    {"depth stored stencil dropped", {d24s8(CLEAR, STORE, ANY, DROP)}, {{{}, 0}}},
    {"float depth", {d32(CLEAR, STORE), rgba8(LOAD, STORE)}, {{{1}, 0}}},
    {"float depth load", {d32(LOAD, STORE)}, {{{}, 0}}},
    {"16-bit depth", {d16(CLEAR, STORE)}, {{{}, 0}}},
    {"stencil only", {s8(CLEAR, STORE)}, {{{}, 0}}},
    {"multisampled depth stencil resolve",
     {rgba8(CLEAR, DROP, FOUR), d24s8_ms(), resolve_of(d24s8_ms(), 1)},
     {{{0}, 1, {}, 2}}},
    {"separate stencil clear", {d32s8(CLEAR, STORE, LOAD, STORE)}, {{{}, 0}}},
    {"separate stencil load", {d32s8(LOAD, STORE, CLEAR, STORE)}, {{{}, 0}}},
    {"unaligned render area", {rgba8(CLEAR, STORE), bgra8(LOAD, STORE)}, {{{0, 1}}}, {{3, 5}, {90, 60}}},
    {"unaligned swapped view", {bgra8_of_rgba8(CLEAR, STORE), bgra8_of_rgba8(LOAD, STORE)}, {{{0, 1}}},
     {{3, 5}, {90, 60}}},
    {"unaligned two-channel 8-bit and multisampled resolve",
     {rg8(CLEAR, STORE), rg16f_ms(CLEAR), resolve_of(rg16f_ms(CLEAR), 1)}, {{{0, 1}, -1, {-1, 2}}}, {{1, 2}, {97, 61}}},
    {"several subpasses",
     {rgba8(CLEAR, STORE), bgra8(LOAD, STORE), rg32ui(CLEAR, STORE), d24s8(CLEAR, STORE, LOAD, STORE)},
     {{{0}}, {{1}, 3}, {{2, 0}}}},
    unaligned_multisampled_store("unaligned multisampled store", rgba8(CLEAR, STORE, FOUR), color(0, 1, 0.5f, 1),
                                 {{0x00, 0xff, 0x80, 0xff}}),
    unaligned_multisampled_store("unaligned 8x multisampled store", rgba8(CLEAR, STORE, EIGHT),
                                 color(1, 0, 0.25f, 0.5f), {{0xff, 0x00, 0x40, 0x80}}),
    // Through the view's swap on the way out of tile memory.
    unaligned_multisampled_store("unaligned multisampled store of a swapped view", bgra8_of_rgba8(CLEAR, STORE, FOUR),
                                 color(0, 0.25f, 1, 0.5f), {{0xff, 0x40, 0x00, 0x80}}),
    unaligned_multisampled_store("unaligned float multisampled store", rg16f_ms(CLEAR), color(-0.5f, 2, 0, 0),
                                 {{0x00, 0xb8, 0x00, 0x40}}),
    unaligned_multisampled_store("unaligned multisampled depth stencil store", d24s8_ms(), ds(0.25f, 0x33),
                                 {{0x00, 0x00, 0x40}, {0x33}}),
    // Loaded attachments are copied into the multisampled tile memory
    // (unresolved) and resolved back unchanged; cleared ones only resolved.
    {"multisampled render to single-sampled load",
     {rgba8(LOAD, STORE), bgra8(LOAD, STORE), d24s8(LOAD, STORE, LOAD, STORE)}, {{{0, 1}, 2}}, {{0, 0}, {W, H}},
     true},
    {"multisampled render to single-sampled load and clear", {rgba8(CLEAR, STORE), rg32ui(LOAD, STORE)},
     {{{0, 1}}}, {{3, 5}, {90, 60}}, true},
};

// The loader's handles together with the device functions this probe calls, so that one argument
// carries both.
struct vk : loader_handles {
#define FN(name) PFN_##name name;
// This list is expanded twice, here into members and in main() into the lookups, so a new function
// has to be added in this one place.
#define FNS(X)                                                                                                         \
  X(vkGetImageMemoryRequirements) X(vkAllocateMemory) X(vkBindImageMemory) X(vkCreateImage) X(vkDestroyImage)          \
  X(vkFreeMemory) X(vkCreateImageView) X(vkDestroyImageView) X(vkCreateRenderPass2) X(vkDestroyRenderPass)             \
  X(vkCreateFramebuffer) X(vkDestroyFramebuffer) X(vkCmdBeginRenderPass2) X(vkCmdNextSubpass2) X(vkCmdEndRenderPass2)  \
  X(vkCopyMemoryToImage) X(vkCopyImageToMemory) X(vkTransitionImageLayout)
  FNS(FN)
};

// Counts each differing byte and each pass that could not run. Anything but zero makes the exit
// code 1.
int failures = 0;

// Decides the usage an image is created with. A new depth or stencil format has to be added here,
// or its image would be created as a colour attachment.
bool is_depth_stencil(VkFormat f) {
  return f == VK_FORMAT_D24_UNORM_S8_UINT || f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D16_UNORM ||
         f == VK_FORMAT_S8_UINT || f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Views, layout transitions and depth references cover both aspects of a combined format, while
// the host copies go one aspect at a time.
VkImageAspectFlags aspects_of(const attachment &a) {
  VkImageAspectFlags m = 0;
  for (const aspect_case &x : a.aspects) m |= x.aspect;
  return m;
}

struct image {
  VkImage handle = VK_NULL_HANDLE;
  VkDeviceMemory mem = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
};

// Creates the image, backs it with host-visible memory, moves a single-sampled one to GENERAL from
// the host and makes the view that the framebuffer uses.
bool make_image(const vk &v, const attachment &a, bool msrtss, image &img) {
  VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // Needed for a single-sampled image to be an attachment of a subpass that renders with 4
  // samples. This assigns the flags, so it has to come before the |= below.
  if (msrtss) ci.flags = VK_IMAGE_CREATE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_BIT_EXT;
  // Without the mutable flag a view may not have another format than its image.
  if (a.image_format) ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = a.image_format ? a.image_format : a.format;
  ci.extent = {W, H, 1};
  ci.mipLevels = ci.arrayLayers = 1;
  ci.samples = a.samples;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = is_depth_stencil(a.format) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                        : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // Host transfers keep single-sampled attachments uncompressed; without
  // noubwc the multisampled ones have UBWC.
  if (a.samples == ONE) ci.usage |= VK_IMAGE_USAGE_HOST_TRANSFER_BIT;
  if (v.vkCreateImage(v.dev, &ci, nullptr, &img.handle) != VK_SUCCESS) return false;
  VkMemoryRequirements req;
  v.vkGetImageMemoryRequirements(v.dev, img.handle, &req);
  // The check for ~0u comes first in the condition below, so no allocation is tried with an
  // invalid type index.
  const uint32_t type = find_type(v, req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, type};
  if (type == ~0u || v.vkAllocateMemory(v.dev, &ai, nullptr, &img.mem) != VK_SUCCESS ||
      v.vkBindImageMemory(v.dev, img.handle, img.mem, 0) != VK_SUCCESS)
    return false;
  // Host copies and render passes both name GENERAL as the layout, so the image has to be in it
  // before fill data is written. The transition from the host needs the host transfer usage, which
  // multisampled images are not given.
  if (a.samples == ONE) {
    VkHostImageLayoutTransitionInfo t = {VK_STRUCTURE_TYPE_HOST_IMAGE_LAYOUT_TRANSITION_INFO, nullptr, img.handle,
                                         VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                                         {aspects_of(a), 0, 1, 0, 1}};
    if (v.vkTransitionImageLayout(v.dev, 1, &t) != VK_SUCCESS) return false;
  }
  // The view takes the attachment's own format, which differs from the image's when `image_format`
  // is set.
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, img.handle,
                              VK_IMAGE_VIEW_TYPE_2D, a.format, {}, {aspects_of(a), 0, 1, 0, 1}};
  return v.vkCreateImageView(v.dev, &vi, nullptr, &img.view) == VK_SUCCESS;
}

// Goes from user to used: the view refers to the image, and the image is bound to the memory.
void free_image(const vk &v, image &img) {
  v.vkDestroyImageView(v.dev, img.view, nullptr);
  v.vkDestroyImage(v.dev, img.handle, nullptr);
  v.vkFreeMemory(v.dev, img.mem, nullptr);
}

// Copies one aspect of the whole image, into it when `write` is set and out of it otherwise. Row
// length and image height are 0, meaning tightly packed, so `bytes` has to hold W * H * texel
// bytes and pixel t starts at t * texel.
bool host_io(const vk &v, const image &img, const aspect_case &x, std::vector<uint8_t> &bytes, bool write) {
  const VkImageSubresourceLayers sub = {x.aspect, 0, 0, 1};
  if (write) {
    VkMemoryToImageCopy r = {VK_STRUCTURE_TYPE_MEMORY_TO_IMAGE_COPY, nullptr, bytes.data(), 0, 0, sub, {}, {W, H, 1}};
    VkCopyMemoryToImageInfo ci = {VK_STRUCTURE_TYPE_COPY_MEMORY_TO_IMAGE_INFO, nullptr, 0, img.handle,
                                  VK_IMAGE_LAYOUT_GENERAL, 1, &r};
    return v.vkCopyMemoryToImage(v.dev, &ci) == VK_SUCCESS;
  }
  VkImageToMemoryCopy r = {VK_STRUCTURE_TYPE_IMAGE_TO_MEMORY_COPY, nullptr, bytes.data(), 0, 0, sub, {}, {W, H, 1}};
  VkCopyImageToMemoryInfo ci = {VK_STRUCTURE_TYPE_COPY_IMAGE_TO_MEMORY_INFO, nullptr, 0, img.handle,
                                VK_IMAGE_LAYOUT_GENERAL, 1, &r};
  return v.vkCopyImageToMemory(v.dev, &ci) == VK_SUCCESS;
}

void fill(std::mt19937 &rng, const attachment &a, const aspect_case &x, std::vector<uint8_t> &bytes) {
  // Random contents make a pixel that was wrongly cleared, or wrongly kept, very likely to differ
  // from what is expected.
  for (uint8_t &b : bytes) b = uint8_t(rng());
  // Float depth stays in [0, 1].
  if (a.format == VK_FORMAT_D32_SFLOAT || (a.format == VK_FORMAT_D32_SFLOAT_S8_UINT && x.aspect == D))
    for (size_t t = 0; t + 4 <= bytes.size(); t += x.texel) {
      // The remainder runs from 0 to 1000000, so both 0 and 1 can occur. Plain random bytes could
      // form a NaN or a value out of range, which need not come back bit for bit.
      const float f = float(rng() % 1000001) / 1000000.0f;
      memcpy(&bytes[t], &f, 4);
    }
}

// The subpass description with its references, kept alive together.
struct subpass_refs {
  // VkSubpassDescription2 holds plain pointers into these vectors and members, so they must
  // neither move nor be freed before vkCreateRenderPass2 returns.
  std::vector<VkAttachmentReference2> colors, resolves;
  VkAttachmentReference2 depth = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2};
  VkAttachmentReference2 depth_resolve = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2};
  VkSubpassDescriptionDepthStencilResolve ds_resolve = {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_DEPTH_STENCIL_RESOLVE};
  VkMultisampledRenderToSingleSampledInfoEXT msrtss = {
      VK_STRUCTURE_TYPE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_INFO_EXT, nullptr, VK_TRUE, FOUR};
};

VkAttachmentReference2 ref(uint32_t index, VkImageLayout layout, VkImageAspectFlags aspects) {
  return {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, index, layout, aspects};
}

// Translates a pass_case into a render pass: one description per attachment, one subpass per entry
// with its optional structures chained on, and a dependency between neighbouring subpasses.
bool make_pass(const vk &v, const pass_case &pc, VkRenderPass &rp) {
  std::vector<VkAttachmentDescription2> descs;
  // GENERAL before and after means the pass changes no layout, so a later pass can load the
  // attachment and the host can read it without a transition.
  for (const attachment &a : pc.atts)
    descs.push_back({VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2, nullptr, 0, a.format, a.samples, a.load, a.store,
                     a.stencil_load, a.stencil_store, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL});
  // Sized once, before pointers into the elements are taken. Growing it inside the loop would move
  // the elements and leave the earlier descriptions dangling.
  std::vector<subpass_refs> refs(pc.subpasses.size());
  std::vector<VkSubpassDescription2> subs;
  for (size_t i = 0; i < pc.subpasses.size(); i++) {
    const subpass &sp = pc.subpasses[i];
    subpass_refs &r = refs[i];
    for (size_t k = 0; k < sp.colors.size(); k++) {
      r.colors.push_back(ref(sp.colors[k], VK_IMAGE_LAYOUT_GENERAL, C));
      // Vulkan wants one resolve reference per colour, so the gaps are filled with
      // VK_ATTACHMENT_UNUSED. With resolves {-1, 2}, colour 0 gets the unused reference and colour
      // 1 attachment 2.
      const int res = k < sp.resolves.size() ? sp.resolves[k] : -1;
      r.resolves.push_back(ref(res < 0 ? VK_ATTACHMENT_UNUSED : uint32_t(res), VK_IMAGE_LAYOUT_GENERAL, C));
    }
    if (sp.depth >= 0) r.depth = ref(uint32_t(sp.depth), VK_IMAGE_LAYOUT_GENERAL, aspects_of(pc.atts[sp.depth]));
    VkSubpassDescription2 d = {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    d.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    d.colorAttachmentCount = uint32_t(r.colors.size());
    d.pColorAttachments = r.colors.data();
    d.pResolveAttachments = sp.resolves.empty() ? nullptr : r.resolves.data();
    d.pDepthStencilAttachment = sp.depth >= 0 ? &r.depth : nullptr;
    // With msrtss the depth attachment is resolved back into itself, so the resolve modes are
    // given even though there is no separate resolve attachment.
    if (sp.depth_resolve >= 0 || (pc.msrtss && sp.depth >= 0)) {
      if (sp.depth_resolve >= 0) {
        r.depth_resolve =
            ref(uint32_t(sp.depth_resolve), VK_IMAGE_LAYOUT_GENERAL, aspects_of(pc.atts[sp.depth_resolve]));
        r.ds_resolve.pDepthStencilResolveAttachment = &r.depth_resolve;
      }
      // Taking sample 0 agrees with the reference, as the samples of a pixel are equal when
      // nothing is drawn.
      r.ds_resolve.depthResolveMode = r.ds_resolve.stencilResolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
      d.pNext = &r.ds_resolve;
    }
    if (pc.msrtss) {
      // Put at the head of the chain, keeping whatever is already there behind it. Done before the
      // depth resolve is linked, it would be lost, since that step overwrites d.pNext.
      r.msrtss.pNext = const_cast<void *>(d.pNext);
      d.pNext = &r.msrtss;
    }
    subs.push_back(d);
  }
  std::vector<VkSubpassDependency2> deps;
  // Chains each subpass to the one before: three subpasses give 0 to 1 and 1 to 2, and a single
  // one gives none. This orders the attachment writes of neighbouring subpasses.
  for (uint32_t i = 1; i < subs.size(); i++) {
    VkSubpassDependency2 d = {VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2};
    d.srcSubpass = i - 1, d.dstSubpass = i;
    d.srcStageMask = d.dstStageMask = VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT;
    d.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    d.dstAccessMask = d.srcAccessMask;
    deps.push_back(d);
  }
  VkRenderPassCreateInfo2 ci = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
  ci.attachmentCount = uint32_t(descs.size());
  ci.pAttachments = descs.data();
  ci.subpassCount = uint32_t(subs.size());
  ci.pSubpasses = subs.data();
  ci.dependencyCount = uint32_t(deps.size());
  ci.pDependencies = deps.data();
  return v.vkCreateRenderPass2(v.dev, &ci, nullptr, &rp) == VK_SUCCESS;
}

// What an aspect of an attachment holds, pixel by pixel, as far as the
// passes define it. Multisampled attachments are only ever cleared, so one
// value stands for all samples of a pixel.
struct contents {
  // The bytes of a pixel that is not defined are stale and must not be compared.
  std::vector<uint8_t> bytes;
  std::vector<bool> defined;
};

// Takes a row-major pixel index. The far edges are exclusive: {{3, 5}, {90, 60}} holds x 3 to 92
// and y 5 to 64. The sums are in 64 bits, so a large extent cannot wrap.
bool inside(const VkRect2D &r, size_t t) {
  const int64_t px = int64_t(t % W), py = int64_t(t / W);
  return px >= r.offset.x && px < r.offset.x + int64_t(r.extent.width) && py >= r.offset.y &&
         py < r.offset.y + int64_t(r.extent.height);
}

// An attachment that no subpass refers to gets neither its load nor its store operation, so
// reference() leaves its contents as they were.
bool used(const pass_case &pc, uint32_t a) {
  for (const subpass &sp : pc.subpasses)
    if (std::count(sp.colors.begin(), sp.colors.end(), a) ||
        std::count(sp.resolves.begin(), sp.resolves.end(), int(a)) || sp.depth == int(a) || sp.depth_resolve == int(a))
      return true;
  return false;
}

// The reference of one pass: each attachment's contents during the pass
// inside its area (loaded, cleared, resolved from its source or undefined),
// kept after it by a store.
void reference(const pass_case &pc, std::vector<std::vector<contents>> &now) {
  // Works on a copy, so that `now` changes only through the store step at the end, and pixels
  // outside the area keep their old value and state.
  std::vector<std::vector<contents>> during = now;
  for (size_t i = 0; i < pc.atts.size(); i++) {
    const attachment &a = pc.atts[i];
    // Resolve targets wait for the next loop, because their source may come later in the list and
    // has to be loaded or cleared first.
    if (!used(pc, uint32_t(i)) || a.resolves >= 0) continue;
    for (size_t k = 0; k < a.aspects.size(); k++) {
      const aspect_case &x = a.aspects[k];
      const VkAttachmentLoadOp load = x.aspect == S ? a.stencil_load : a.load;
      contents &c = during[i][k];
      for (size_t t = 0; t < size_t(W) * H; t++) {
        if (!inside(pc.area, t) || load == LOAD) continue;
        // For ANY this makes the pixel undefined, whatever it held before.
        c.defined[t] = load == CLEAR;
        if (load == CLEAR) std::copy(x.cleared.begin(), x.cleared.end(), c.bytes.begin() + t * x.texel);
      }
    }
  }
  for (size_t i = 0; i < pc.atts.size(); i++) {
    const attachment &a = pc.atts[i];
    if (a.resolves < 0 || !used(pc, uint32_t(i))) continue;
    for (size_t k = 0; k < a.aspects.size(); k++)
      for (size_t t = 0; t < size_t(W) * H; t++) {
        if (!inside(pc.area, t)) continue;
        // An undefined source pixel makes the target's undefined too, so the resolve of something
        // never cleared is not checked.
        const contents &src = during[size_t(a.resolves)][k];
        contents &c = during[i][k];
        c.defined[t] = src.defined[t];
        const uint32_t n = a.aspects[k].texel;
        std::copy_n(src.bytes.begin() + t * n, n, c.bytes.begin() + t * n);
      }
  }
  for (size_t i = 0; i < pc.atts.size(); i++) {
    const attachment &a = pc.atts[i];
    if (!used(pc, uint32_t(i))) continue;
    for (size_t k = 0; k < a.aspects.size(); k++) {
      const VkAttachmentStoreOp store = a.aspects[k].aspect == S ? a.stencil_store : a.store;
      for (size_t t = 0; t < size_t(W) * H; t++) {
        if (!inside(pc.area, t)) continue;
        // A multisampled attachment can be dropped here and still have been resolved, since the
        // resolve read `during` and not `now`.
        if (store == STORE) {
          now[i][k].defined[t] = during[i][k].defined[t];
          std::copy_n(during[i][k].bytes.begin() + t * a.aspects[k].texel, a.aspects[k].texel,
                      now[i][k].bytes.begin() + t * a.aspects[k].texel);
        } else {
          // After a dropped store the old bytes may or may not survive, so nothing can be expected
          // of them.
          now[i][k].defined[t] = false;
        }
      }
    }
  }
}

// Builds the render pass and framebuffer for one step, records it without draws and submits it.
// `imgs` has to be in the order of pc.atts.
bool submit_pass(const vk &v, const pass_case &pc, const std::vector<image> &imgs) {
  VkRenderPass rp;
  if (!make_pass(v, pc, rp)) return false;
  std::vector<VkImageView> views;
  std::vector<VkClearValue> clears;
  // Clear values are looked up by attachment number, so there is one for each attachment,
  // including those that are loaded.
  for (size_t i = 0; i < pc.atts.size(); i++) {
    views.push_back(imgs[i].view);
    clears.push_back(pc.atts[i].clear);
  }
  VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, rp, uint32_t(views.size()),
                                views.data(), W, H, 1};
  VkFramebuffer fb;
  if (v.vkCreateFramebuffer(v.dev, &fi, nullptr, &fb) != VK_SUCCESS) return false;

  recorder rec(v);
  if (!rec.begun) return false;
  const VkCommandBuffer cb = rec.cb;
  VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp, fb, pc.area,
                              uint32_t(clears.size()), clears.data()};
  VkSubpassBeginInfo sb = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
  VkSubpassEndInfo se = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
  v.vkCmdBeginRenderPass2(cb, &rb, &sb);
  // Beginning the pass already enters subpass 0, so the loop starts at 1. A missing step would end
  // the pass before its last subpass.
  for (size_t i = 1; i < pc.subpasses.size(); i++) v.vkCmdNextSubpass2(cb, &sb, &se);
  v.vkCmdEndRenderPass2(cb, &se);
  const bool ok = rec.submit();
  v.vkDestroyFramebuffer(v.dev, fb, nullptr);
  v.vkDestroyRenderPass(v.dev, rp, nullptr);
  return ok;
}

// Fills the images, runs the pass and its follow-ups while reference() tracks the expected
// contents, then reads back and compares. False means that a step could not run; differing bytes
// are counted in `failures` and do not change the result.
bool run_pass(const vk &v, const pass_case &pc, std::mt19937 &rng) {
  std::vector<image> imgs(pc.atts.size());
  std::vector<std::vector<contents>> now(pc.atts.size());
  for (size_t i = 0; i < pc.atts.size(); i++) {
    const attachment &a = pc.atts[i];
    if (!make_image(v, a, pc.msrtss, imgs[i])) return false;
    for (const aspect_case &x : a.aspects) {
      // Single-sampled images start fully defined, by the fill below. Multisampled ones cannot be
      // written from the host and become defined by their first clear.
      contents c = {std::vector<uint8_t>(size_t(W) * H * x.texel), std::vector<bool>(size_t(W) * H, a.samples == ONE)};
      if (a.samples == ONE) {
        fill(rng, a, x, c.bytes);
        if (!host_io(v, imgs[i], x, c.bytes, true)) return false;
      }
      now[i].push_back(c);
    }
  }
  // The images were made from the first pass alone, so the follow-ups have to list the same
  // attachments in the same order.
  std::vector<const pass_case *> steps = {&pc};
  for (const pass_case &p : pc.then) steps.push_back(&p);
  bool ok = true;
  for (const pass_case *p : steps) {
    // Once a step fails no later one is submitted. The reference then no longer matches the
    // images, but the comparison is skipped as well.
    ok = ok && submit_pass(v, *p, imgs);
    reference(*p, now);
  }
  for (size_t i = 0; ok && i < pc.atts.size(); i++) {
    const attachment &a = pc.atts[i];
    // Multisampled contents are checked indirectly, through the single-sampled attachment they are
    // resolved into.
    if (a.samples != ONE) continue;
    for (size_t k = 0; ok && k < a.aspects.size(); k++) {
      const aspect_case &x = a.aspects[k];
      std::vector<uint8_t> got(size_t(W) * H * x.texel);
      ok = host_io(v, imgs[i], x, got, false);
      // Only the bytes a clear defines are compared (not the X of X8D24).
      for (size_t t = 0; ok && t < size_t(W) * H; t++) {
        if (!now[i][k].defined[t]) continue;
        for (size_t b = 0; b < x.cleared.size(); b++) {
          const uint8_t want = now[i][k].bytes[t * x.texel + b];
          // The counter goes up only on a difference, as && stops before it otherwise. The first
          // 24 differences of the whole run are printed and the rest just counted.
          if (got[t * x.texel + b] != want && ++failures <= 24)
            fprintf(stderr, "%s: attachment %zu aspect 0x%x: pixel (%zu, %zu) byte %zu is 0x%02x, not 0x%02x\n",
                    pc.name, i, x.aspect, t % W, t / W, b, got[t * x.texel + b], want);
        }
      }
    }
  }
  for (image &img : imgs) free_image(v, img);
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  loader_instance li;
  if (open_loader_instance(li)) return 1;
  vk v = {};
  loader_device ld;
  VkPhysicalDeviceMultisampledRenderToSingleSampledFeaturesEXT msrtss = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_FEATURES_EXT, nullptr, VK_TRUE};
  // The msrtss passes need this extension with its feature enabled, so the probe stops here when
  // the device cannot be opened with them.
  if (open_loader_device(li, ld, "VK_EXT_multisampled_render_to_single_sampled", &msrtss)) return 1;
  take_handles(li, ld, v);
// Tries the core name first and then the one with EXT, so vkCopyMemoryToImage is also found as
// vkCopyMemoryToImageEXT on a device that has it as an extension.
#define DPROC(name)                                                                                                    \
  v.name = reinterpret_cast<PFN_##name>(ld.gdpa(v.dev, #name));                                                      \
  if (!v.name) v.name = reinterpret_cast<PFN_##name>(ld.gdpa(v.dev, #name "EXT"));
  FNS(DPROC)

  std::mt19937 rng(119);
  // The generator has a fixed seed and is shared by the passes, so a full run is repeatable, but a
  // pass picked by an argument can start from other bytes than it gets in a full run.
  for (const pass_case &pc : passes) {
    // With "-load" a pass whose name contains "load" is skipped, with "load" one whose name does
    // not. Without an argument the second branch is false and nothing is skipped.
    if (argc > 1 && argv[1][0] == '-' ? strstr(pc.name, argv[1] + 1) != nullptr
                                      : argc > 1 && !strstr(pc.name, argv[1]))
      continue;
    // One pass that cannot run does not stop the others, but it still fails the probe.
    if (!run_pass(v, pc, rng)) {
      fprintf(stderr, "%s: could not run\n", pc.name);
      failures++;
    }
  }
  close_loader_device(li, ld);
  // The function is found by name, with no type check, so this layout has to match what it writes:
  // two 64-bit counts in this order.
  struct tile_draws {
    uint64_t into_tile_memory, into_memory;
  };
  using tile_draws_fn = void (*)(tile_draws *);
  // The symbol exists only when a library loaded in the process exports it. Otherwise the line is
  // left out and the result is unaffected.
  if (auto get = reinterpret_cast<tile_draws_fn>(dlsym(RTLD_DEFAULT, "ombrel_kgsl_tile_draws"))) {
    tile_draws n{};
    get(&n);
    fprintf(stderr, "tile draws: %llu into tile memory, %llu into memory\n", (unsigned long long)n.into_tile_memory,
            (unsigned long long)n.into_memory);
  }
  report_lrz_stats();
  report_ubwc_stats();
  if (failures) return 1;
  printf("ok\n");
  return 0;
}
