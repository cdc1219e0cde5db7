// Render-pass objects: attachment operations, subpasses with their resolve,
// unresolve and input lists, multisampled-render-to-single-sampled
// attachments, dependencies, the tile-memory layout and the bandwidth words.
// Dynamic rendering rebuilds the same records in the command buffer.
#include "zelphi/vulkan/ko_render_pass.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "util/format/u_format.h"
#include "util/format/u_format_vk.h"
#include "util/log.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_image.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"

namespace {

constexpr uint32_t UNUSED = VK_ATTACHMENT_UNUSED;

// Tile memory -------------------------------------------------------------

struct gmem_slot {
  // Offset is in bytes and cpp counts all samples of a pixel. first and last are an inclusive
  // range of subpasses during which the slot is taken.
  uint32_t offset, cpp, first, last;
};

// Both ends are inclusive: 0..1 and 2..3 can share a slot, while 0..2 and 2..3 collide in subpass
// 2.
bool slot_free(const gmem_slot &s, uint32_t first, uint32_t last) { return last < s.first || s.last < first; }

// The slot an attachment's plane takes: an exact free fit, else the smallest
// larger free one, else a new one.
uint32_t take_slot(gmem_slot *slots, uint32_t *count, uint32_t cpp, uint32_t first, uint32_t last) {
  // UINT32_MAX stands for no candidate yet. Slots are tried in order, so the first exact fit ends
  // the search, while a larger one is only remembered until a closer fit turns up.
  uint32_t best = UINT32_MAX;
  for (uint32_t i = 0; i < *count; i++) {
    const gmem_slot &s = slots[i];
    if (!slot_free(s, first, last)) continue;
    if (s.cpp == cpp) {
      best = i;
      break;
    }
    if (s.cpp > cpp && (best == UINT32_MAX || s.cpp < slots[best].cpp)) best = i;
  }
  if (best == UINT32_MAX) {
    best = (*count)++;
    // The offset stays 0 until gmem_layout knows the sizes. There is no bounds check, so the
    // caller provides room for two slots per attachment, one for each possible plane.
    slots[best] = {0, cpp, first, last};
    return best;
  }
  // The range grows to one span that includes any gap: a slot used in 0..0 and then in 3..3
  // becomes 0..3 and is no longer offered for 1..2. Its cpp stays as it was, so a smaller newcomer
  // lives in the larger slot.
  slots[best].first = std::min(slots[best].first, first);
  slots[best].last = std::max(slots[best].last, last);
  return best;
}

// Rounds the bytes up to whole blocks, then up to a multiple of min_blocks, which must be a power
// of two for the mask to work. With 4096-byte blocks, 768 pixels of 16 bytes need 3 blocks and
// min_blocks 2 makes that 4. Zero pixels still cost min_blocks.
uint32_t slot_blocks(uint32_t cpp, uint32_t min_blocks, uint64_t pixels, uint32_t gmem_align) {
  const uint64_t raw = (uint64_t(cpp) * pixels + gmem_align - 1) / gmem_align;
  const uint32_t rounded = uint32_t(raw + min_blocks - 1) & (0u - min_blocks);
  return std::max(min_blocks, rounded);
}

// Looks for a custom-resolve subpass that uses depth or stencil; gmem_layout then limits the
// second layout to a separate budget.
bool crd_uses_depth(const ko_render_pass *pass) {
  for (uint32_t i = 0; i < pass->subpass_count; i++) {
    const ko_subpass &s = pass->subpasses[i];
    if (s.custom_resolve && s.depth_stencil_attachment != UNUSED && (s.depth_used || s.stencil_used)) return true;
  }
  return false;
}

// Works in three phases: give each tile-memory plane a slot, search for the largest pixel count
// per tile at which the slots fit, then place the slots one after another and copy their offsets
// to the attachments. It relies on final subpass ranges and in_tile_memory flags, and runs once
// per layout, rebuilding the scratch arrays each time.
void gmem_layout(ko_render_pass *pass, const ko_physical_device *pdev, uint32_t layout, bool crd, gmem_slot *slots,
                 uint32_t *att_slot, uint32_t *stencil_slot) {
  const zp_dev_info &info = *pdev->info;
  uint32_t align_w = info.tile_align_w;
  const uint32_t gmem_align = info.tile_align_w * info.tile_align_h * 8;
  // A minimum tile of align_w by align_h pixels takes cpp * align_w * align_h bytes, and a block
  // is eight times that area, so cpp >> 3 is the number of blocks: a 16-byte slot needs 2.
  uint32_t shift = 3;
  uint32_t count = 0;
  for (uint32_t a = 0; a < pass->attachment_count; a++) {
    const ko_render_pass_attachment &att = pass->attachments[a];
    att_slot[a] = stencil_slot[a] = UINT32_MAX;
    if (!att.in_tile_memory) continue;
    uint32_t cpp = att.cpp;
    att_slot[a] = take_slot(slots, &count, cpp, att.first_subpass, att.last_subpass);
    if (att.format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
      // For this format att.cpp covers depth alone. Stencil gets a slot of one byte per sample,
      // and overwriting cpp lets the one-byte test below see the stencil plane.
      cpp = att.samples;
      stencil_slot[a] = take_slot(slots, &count, cpp, att.first_subpass, att.last_subpass);
    }
    // One-byte formats need twice the tile width per block.
    if (cpp == 1 && align_w % 64 != 0) {
      // A tile width of 96 becomes 192, and since 192 % 64 is 0 it is not doubled again. The tile
      // now has twice the pixels, so the shift drops by one and a 16-byte slot needs 16 >> 2 = 4
      // blocks. gmem_align keeps the size derived from the original width.
      align_w *= 2;
      shift--;
    }
  }
  pass->tile_align_width = align_w;
  // Nothing lives in tile memory, so memory puts no limit on the tile size. This differs from a
  // budget of 0, which means that no tile fits.
  if (!count) {
    pass->min_slot_cpp = UINT32_MAX;
    pass->tile_pixel_budget[0] = pass->tile_pixel_budget[1] = KO_GMEM_UNLIMITED_PIXELS;
    return;
  }
  uint32_t min_cpp = UINT32_MAX, total = 0;
  for (uint32_t i = 0; i < count; i++) {
    min_cpp = std::min(min_cpp, slots[i].cpp);
    total += slots[i].cpp;
  }
  pass->min_slot_cpp = min_cpp;
  // Slots that all have zero bytes per pixel take no space, so they are handled like having no
  // slots.
  if (!total) {
    pass->tile_pixel_budget[0] = pass->tile_pixel_budget[1] = KO_GMEM_UNLIMITED_PIXELS;
    return;
  }
  // The second layout never gets more than the first: its budget is the smaller of the two,
  // lowered once more when a custom resolve uses depth.
  uint32_t bytes = pdev->gmem_budget[0];
  if (layout == 1) {
    bytes = std::min(bytes, pdev->gmem_budget[1]);
    if (crd) bytes = std::min(bytes, pdev->gmem_budget_custom_resolve);
  }
  // Rounds down, so a partial block at the end of the budget is not used.
  const uint32_t blocks = bytes / gmem_align;
  auto min_blocks = [&](uint32_t i) { return std::max(1u, slots[i].cpp >> shift); };
  uint64_t needed = 0;
  for (uint32_t i = 0; i < count; i++) needed += min_blocks(i);
  // Even the smallest tile does not fit. The budget of 0 rules this layout out, and the tile
  // offsets are left unset.
  if (needed > blocks) {
    pass->tile_pixel_budget[layout] = 0;
    return;
  }
  // More pixels never need fewer blocks, and the bisection below depends on that.
  auto fits = [&](uint64_t pixels) {
    uint64_t used = 0;
    for (uint32_t i = 0; i < count; i++) {
      used += slot_blocks(slots[i].cpp, min_blocks(i), pixels, gmem_align);
      if (used > blocks) return false;
    }
    return true;
  };
  // lo fits at the start, because zero pixels cost just the minimum blocks checked above. hi does
  // not: with 10 blocks of 4096 bytes and min_cpp 4 it is 10241 pixels, or 40964 bytes, which is
  // 11 blocks for that slot alone.
  uint64_t lo = 0, hi = uint64_t(blocks) * gmem_align / min_cpp + 1;
  while (lo + 1 < hi) {
    // Each step keeps lo fitting and hi not fitting, so when they are neighbours lo is the largest
    // pixel count that fits.
    const uint64_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  pass->tile_pixel_budget[layout] = uint32_t(lo);
  // Slots are packed in order from 0 at multiples of gmem_align. The sizes are computed with the
  // same lo that passed the fit test, so the last slot ends inside the budget.
  uint32_t offset = 0;
  for (uint32_t i = 0; i < count; i++) {
    slots[i].offset = offset;
    offset += slot_blocks(slots[i].cpp, min_blocks(i), lo, gmem_align) * gmem_align;
  }
  // Attachments that share a slot receive the same offset, which is correct because their subpass
  // ranges do not overlap.
  for (uint32_t a = 0; a < pass->attachment_count; a++) {
    ko_render_pass_attachment &att = pass->attachments[a];
    if (att_slot[a] != UINT32_MAX) att.tile_offset[layout] = slots[att_slot[a]].offset;
    if (stencil_slot[a] != UINT32_MAX) att.tile_offset_stencil[layout] = slots[stencil_slot[a]].offset;
  }
}

// Attachments --------------------------------------------------------------

bool has_stencil(VkFormat f) { return vk_format_aspects(f) & VK_IMAGE_ASPECT_STENCIL_BIT; }
bool is_depth_stencil(VkFormat f) {
  return vk_format_aspects(f) & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
}
bool is_srgb(VkFormat f) {
  return util_format_description(vk_format_to_pipe_format(f))->colorspace == UTIL_FORMAT_COLORSPACE_SRGB;
}

// cpp counts all samples, so a 32-bit colour format with 4 samples gets 16. The combined D32 and
// S8 format counts only its 4 depth bytes per sample, as gmem_layout sizes the stencil plane
// itself. The range starts as UINT32_MAX..0 so that the first use_in sets both ends; an attachment
// without a use keeps first above last.
void attachment_init(ko_render_pass_attachment *att, VkFormat format, uint32_t samples) {
  att->format = format;
  att->samples = samples;
  att->cpp = format == VK_FORMAT_D32_SFLOAT_S8_UINT ? 4 * samples
                                                     : samples * (vk_format_get_blocksizebits(format) / 8);
  att->clear_redirect = UNUSED;
  att->msrtss_source = UNUSED;
  att->first_subpass = UINT32_MAX;
  att->last_subpass = 0;
}

// Turns the API operations into flags. In clear_mask 1 clears the whole attachment, 2 the depth
// aspect and 4 the stencil aspect. Formats without a case of their own ignore the stencil
// operations.
void attachment_set_ops(const ko_device *device, ko_render_pass_attachment *att, VkAttachmentLoadOp load,
                        VkAttachmentStoreOp store, VkAttachmentLoadOp stencil_load, VkAttachmentStoreOp stencil_store) {
  // Has to run before the flags are derived, so that a replaced operation reaches each format case
  // below.
  if (device->instance->options.dont_care_as_load) {
    if (load == VK_ATTACHMENT_LOAD_OP_DONT_CARE) load = VK_ATTACHMENT_LOAD_OP_LOAD;
    if (stencil_load == VK_ATTACHMENT_LOAD_OP_DONT_CARE) stencil_load = VK_ATTACHMENT_LOAD_OP_LOAD;
  }
  att->clear_mask = load == VK_ATTACHMENT_LOAD_OP_CLEAR ? 1 : 0;
  att->load = load == VK_ATTACHMENT_LOAD_OP_LOAD;
  att->store = store == VK_ATTACHMENT_STORE_OP_STORE;
  switch (att->format) {
  // Stencil is the sole aspect here, so the stencil operations replace what the depth/colour ones
  // set above.
  case VK_FORMAT_S8_UINT:
    att->clear_mask = stencil_load == VK_ATTACHMENT_LOAD_OP_CLEAR ? 1 : 0;
    att->load = stencil_load == VK_ATTACHMENT_LOAD_OP_LOAD;
    att->store = stencil_store == VK_ATTACHMENT_STORE_OP_STORE;
    break;
  case VK_FORMAT_D32_SFLOAT_S8_UINT:
    att->clear_mask = (load == VK_ATTACHMENT_LOAD_OP_CLEAR ? 2 : 0) |
                      (stencil_load == VK_ATTACHMENT_LOAD_OP_CLEAR ? 4 : 0);
    // load and store keep the depth results from above, since stencil has its own plane and its
    // own pair of flags.
    att->load_stencil = stencil_load == VK_ATTACHMENT_LOAD_OP_LOAD;
    att->store_stencil = stencil_store == VK_ATTACHMENT_STORE_OP_STORE;
    break;
  case VK_FORMAT_D24_UNORM_S8_UINT:
    // One plane holds both aspects: storing one aspect must keep the other.
    att->clear_mask = (load == VK_ATTACHMENT_LOAD_OP_CLEAR ? 2 : 0) |
                      (stencil_load == VK_ATTACHMENT_LOAD_OP_CLEAR ? 4 : 0);
    // With a shared plane, loading or storing either aspect moves both.
    if (stencil_load == VK_ATTACHMENT_LOAD_OP_LOAD) att->load = true;
    if (stencil_store == VK_ATTACHMENT_STORE_OP_STORE) {
      att->store = true;
      // NONE promises that the depth in memory stays as it is, yet storing stencil writes the
      // whole plane. Loading first puts the old depth into tile memory so the store writes it back
      // unchanged. DONT_CARE makes no such promise and needs no load.
      if (store == VK_ATTACHMENT_STORE_OP_NONE) att->load = true;
    }
    // The mirrored case: depth is stored and stencil must survive, so the plane is loaded first.
    if (store == VK_ATTACHMENT_STORE_OP_STORE && stencil_store == VK_ATTACHMENT_STORE_OP_NONE) att->load = true;
    break;
  default: break;
  }
}

// Every use that needs the contents in tile memory must be recorded here. take_slot reuses memory
// outside this range, so a missed use would let another attachment overwrite live data.
void use_in(ko_render_pass_attachment *att, uint32_t subpass) {
  att->first_subpass = std::min(att->first_subpass, subpass);
  att->last_subpass = std::max(att->last_subpass, subpass);
}

// The density map is given up when a multisampled attachment would be loaded
// or stored: per-bin scaling cannot keep its samples.
bool density_map_allowed(const ko_render_pass *pass, uint32_t count) {
  // The count is a parameter because dynamic rendering asks before pass->attachment_count is set.
  // The load and store flags must already hold the application's operations.
  for (uint32_t a = 0; a < count; a++) {
    const ko_render_pass_attachment &att = pass->attachments[a];
    if (att.samples < 2) continue;
    const char *what = nullptr;
    if (att.load || att.load_stencil)
      what = "load";
    else if (att.store || att.store_stencil)
      what = "store";
    if (what) {
      if (ko_debug(KO_DEBUG_PERF))
        zuna_log(ZUNA_LOG_WARNING, "KO", "Disabling fragment density map due to %s of multisample attachment", what);
      return false;
    }
  }
  return true;
}

// Without an attachment the map is used only when the debug flag forces it, which leaves
// uses_density_map set and density_map_attachment unused. Readers have to handle that pair. A
// refusal is recorded only when the application supplied a map.
void request_density_map(ko_render_pass *pass, uint32_t attachment, uint32_t user_count, bool per_layer) {
  if (ko_debug(KO_DEBUG_NOFDM)) return;
  if (attachment == UNUSED && !ko_debug(KO_DEBUG_FDM)) return;
  if (!density_map_allowed(pass, user_count)) {
    pass->density_map_refused = attachment != UNUSED;
    return;
  }
  pass->uses_density_map = true;
  pass->density_map_attachment = attachment;
  pass->per_layer_density = per_layer;
}

// Steps shared with dynamic rendering: stores at end, conditional loads and
// stores, tile memory, bandwidth and view count.
void finish_pass(const ko_device *device, ko_render_pass *pass) {
  // Stores can wait for the end of the pass unless an earlier subpass resolves or a stored
  // attachment is last used before the final subpass. With three subpasses, a stored attachment
  // last used in subpass 1 clears the flag.
  pass->stores_at_end = true;
  for (uint32_t i = 0; i + 1 < pass->subpass_count; i++)
    if (pass->subpasses[i].resolve_count) pass->stores_at_end = false;
  for (uint32_t a = 0; a < pass->attachment_count; a++) {
    ko_render_pass_attachment &att = pass->attachments[a];
    if ((att.store || att.store_stencil) && att.last_subpass != pass->subpass_count - 1) pass->stores_at_end = false;
    // A GPU of this family always profits from skipping untouched tiles.
    att.cond_load_ok = (att.load || att.load_stencil) && !att.clear_mask && !att.is_resolve_source;
    // A cleared attachment must be written even in tiles no draw touches, because the clear itself
    // changes them. That is why a clear rules out the conditional store.
    att.cond_store_ok = (att.store || att.store_stencil) && !att.clear_mask;
    if (att.cond_load_ok || att.cond_store_ok) pass->cond_load_store_any = true;
  }
  // Comes after the attachment flags and ranges are settled, as the layout reads them. It also
  // resets the tile budgets, so anything that wants to zero them must run later.
  ko_render_pass_gmem_config(pass, device->physical_device);
  uint32_t tiled = 0, direct = 0, views = 0;
  for (uint32_t a = 0; a < pass->attachment_count; a++) {
    // Tiled cost counts the loads and stores, direct cost the clears and resolves, both in bytes
    // per pixel. A resolve source with 4 samples and cpp 16 adds 20 to the direct cost: 16 read
    // and 16 / 4 = 4 written.
    const ko_render_pass_attachment &att = pass->attachments[a];
    if (att.load || att.load_stencil) tiled += att.cpp;
    if (att.store || att.store_stencil) tiled += att.cpp;
    if (att.clear_mask) direct += att.cpp;
    if (att.is_resolve_source) direct += att.cpp + att.cpp / std::max(att.samples, 1u);
  }
  for (uint32_t i = 0; i < pass->subpass_count; i++) views |= pass->subpasses[i].view_mask;
  pass->tiled_bandwidth_per_pixel = tiled;
  pass->direct_bandwidth_per_pixel = direct;
  // The highest view index plus one, not the number of set bits: mask 0b101 gives 3. The test for
  // zero is needed because __builtin_clz(0) is undefined.
  pass->view_count = views ? 32 - __builtin_clz(views) : 0;
}

// Dependencies -------------------------------------------------------------

constexpr VkPipelineStageFlags2 FB_SRC_STAGES = 0x781;
constexpr VkPipelineStageFlags2 FB_DST_STAGES = 0x2780;
// The implicit dependencies use this as destination access on the way into the pass and as source
// access on the way out.
constexpr VkAccessFlags2 ATTACHMENT_ACCESS = 0x790;

// Masks are added to what is there, because several dependencies can meet in one barrier and each
// must still hold.
void or_barrier(struct ko_subpass_barrier *b, VkPipelineStageFlags2 src_stage, VkPipelineStageFlags2 dst_stage,
                VkAccessFlags2 src_access, uint64_t src_access3, VkAccessFlags2 dst_access, uint64_t dst_access3) {
  b->src_stage_mask |= src_stage;
  b->dst_stage_mask |= dst_stage;
  b->src_access_mask |= src_access;
  b->src_access_mask2 |= src_access3;
  b->dst_access_mask |= dst_access;
  b->dst_access_mask2 |= dst_access3;
}

// Merges one dependency into the start barrier of its destination subpass, or into the pass's end
// barrier for an external destination. It has to run after finish_pass, whose layout step would
// overwrite the zeroed budgets.
void add_subpass_dep(ko_render_pass *pass, const VkSubpassDependency2 *dep) {
  // A self-dependency has no point between two subpasses where a start barrier could act, so it
  // adds nothing here.
  if (dep->srcSubpass == dep->dstSubpass) return;
  VkPipelineStageFlags2 src_stage = dep->srcStageMask, dst_stage = dep->dstStageMask;
  VkAccessFlags2 src_access = dep->srcAccessMask, dst_access = dep->dstAccessMask;
  uint64_t src_access3 = 0, dst_access3 = 0;
  if (auto *mb = vk_find_in<VkMemoryBarrier2>(dep->pNext, VK_STRUCTURE_TYPE_MEMORY_BARRIER_2)) {
    // A chained VkMemoryBarrier2 replaces the four masks of the dependency instead of adding to
    // them. The third set of access flags is looked up only together with it.
    src_stage = mb->srcStageMask;
    dst_stage = mb->dstStageMask;
    src_access = mb->srcAccessMask;
    dst_access = mb->dstAccessMask;
    if (auto *f3 = vk_find_in<VkMemoryBarrierAccessFlags3KHR>(dep->pNext,
                                                               VK_STRUCTURE_TYPE_MEMORY_BARRIER_ACCESS_FLAGS_3_KHR)) {
      src_access3 = f3->srcAccessMask3;
      dst_access3 = f3->dstAccessMask3;
    }
  }
  // In tiles, all subpasses run for one tile before the next tile starts. A dependency between
  // subpasses that is not by region, or that involves stages outside the two masks, would need the
  // whole earlier subpass finished first, so both budgets go to 0 and rule tiles out.
  if (dep->srcSubpass != VK_SUBPASS_EXTERNAL && dep->dstSubpass != VK_SUBPASS_EXTERNAL &&
      ((src_stage & ~FB_SRC_STAGES) || (dst_stage & ~FB_DST_STAGES) ||
       !(dep->dependencyFlags & VK_DEPENDENCY_BY_REGION_BIT))) {
    pass->tile_pixel_budget[0] = pass->tile_pixel_budget[1] = 0;
    if (ko_debug(KO_DEBUG_PERF))
      zuna_log(ZUNA_LOG_WARNING, "KO", "Disabling gmem rendering due to invalid subpass dependency");
  }
  struct ko_subpass_barrier *b = dep->dstSubpass == VK_SUBPASS_EXTERNAL ? &pass->end_barrier
                                                                 : &pass->subpasses[dep->dstSubpass].start_barrier;
  or_barrier(b, src_stage, dst_stage, src_access, src_access3, dst_access, dst_access3);
}

// Visits every application reference of a subpass with its layouts.
template <typename F> void for_each_ref(const VkSubpassDescription2 &desc, F f) {
  // Unused references are passed on as well, so the callback has to test for them before indexing.
  // The number of resolve references is the colour count, as the API defines it.
  for (uint32_t i = 0; i < desc.inputAttachmentCount; i++) f(desc.pInputAttachments[i]);
  for (uint32_t i = 0; i < desc.colorAttachmentCount; i++) f(desc.pColorAttachments[i]);
  if (desc.pDepthStencilAttachment) f(*desc.pDepthStencilAttachment);
  if (desc.pResolveAttachments)
    for (uint32_t i = 0; i < desc.colorAttachmentCount; i++) f(desc.pResolveAttachments[i]);
  auto *dsr = vk_find_in<VkSubpassDescriptionDepthStencilResolve>(
      desc.pNext, VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_DEPTH_STENCIL_RESOLVE);
  if (dsr && dsr->pDepthStencilResolveAttachment) f(*dsr->pDepthStencilResolveAttachment);
}

// The reference must name a real attachment, since it indexes pAttachments unchecked. The stencil
// layout is compared only for formats with stencil, where it can differ from the main layout.
bool layout_differs(const VkRenderPassCreateInfo2 *info, const VkAttachmentReference2 &ref, bool final) {
  const VkAttachmentDescription2 &d = info->pAttachments[ref.attachment];
  const VkImageLayout want = final ? d.finalLayout : d.initialLayout;
  if (ref.layout != want) return true;
  if (!has_stencil(d.format)) return false;
  return vk_att_ref_stencil_layout(&ref, info->pAttachments) != vk_att_desc_stencil_layout(&d, final);
}

// Adds the external dependencies Vulkan implies when the application gave none. seen is scratch
// for attachmentCount + 2 * subpassCount flags: first the attachments, then two flags per subpass.
void add_implicit_deps(ko_render_pass *pass, const VkRenderPassCreateInfo2 *info, bool *seen) {
  const uint32_t n = info->subpassCount;
  bool *has_from_external = seen + info->attachmentCount;
  bool *has_to_external = has_from_external + n;
  // The two per-subpass arrays are adjacent, so a single call with 2 * n clears both.
  memset(has_from_external, 0, 2 * n);
  for (uint32_t i = 0; i < info->dependencyCount; i++) {
    const VkSubpassDependency2 &d = info->pDependencies[i];
    if (d.srcSubpass == VK_SUBPASS_EXTERNAL && d.dstSubpass != VK_SUBPASS_EXTERNAL)
      has_from_external[d.dstSubpass] = true;
    if (d.dstSubpass == VK_SUBPASS_EXTERNAL && d.srcSubpass != VK_SUBPASS_EXTERNAL)
      has_to_external[d.srcSubpass] = true;
  }
  // The first round walks forward and compares first uses with the initial layout, the second
  // walks backward and compares last uses with the final layout. An attachment used in subpasses 1
  // and 2 is checked at 1 in the first round and at 2 in the second.
  for (int pass_dir = 0; pass_dir < 2; pass_dir++) {
    const bool final = pass_dir == 1;
    // Both rounds need a fresh record, or attachments found going forward would be skipped going
    // backward.
    memset(seen, 0, info->attachmentCount);
    for (uint32_t k = 0; k < n; k++) {
      const uint32_t j = final ? n - 1 - k : k;
      bool add = false;
      for_each_ref(info->pSubpasses[j], [&](const VkAttachmentReference2 &ref) {
        if (ref.attachment == UNUSED || seen[ref.attachment]) return;
        seen[ref.attachment] = true;
        if (layout_differs(info, ref, final)) add = true;
      });
      if (!add) continue;
      // An explicit external dependency for this subpass takes the place of the implied one.
      if (!final && !has_from_external[j])
        or_barrier(&pass->subpasses[j].start_barrier, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, 0, ATTACHMENT_ACCESS, 0);
      if (final && !has_to_external[j])
        or_barrier(&pass->end_barrier, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT,
                   ATTACHMENT_ACCESS, 0, 0, 0);
    }
  }
  // The flag goes on the first subpass, whichever subpass uses the attachment first, so the caller
  // must not come here with zero subpasses.
  for (uint32_t a = 0; a < info->attachmentCount; a++) {
    const VkAttachmentDescription2 &d = info->pAttachments[a];
    if (d.initialLayout != VK_IMAGE_LAYOUT_UNDEFINED && d.initialLayout != VK_IMAGE_LAYOUT_PREINITIALIZED) continue;
    if (is_depth_stencil(d.format))
      pass->subpasses[0].start_barrier.incoherent_ccu_depth = true;
    else
      pass->subpasses[0].start_barrier.incoherent_ccu_color = true;
  }
}

// Creation -------------------------------------------------------------------

const VkMultisampledRenderToSingleSampledInfoEXT *msrtss_info(const void *chain) {
  // A structure that is present but disabled also returns null, so callers test a single pointer.
  auto *m = vk_find_in<VkMultisampledRenderToSingleSampledInfoEXT>(
      chain, VK_STRUCTURE_TYPE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_INFO_EXT);
  return m && m->multisampledRenderToSingleSampledEnable ? m : nullptr;
}

// An attachment that already has the requested sample count is rendered to directly and needs no
// added one. A null m answers false.
bool needs_msrtss(const VkMultisampledRenderToSingleSampledInfoEXT *m, uint32_t samples) {
  return m && samples != uint32_t(m->rasterizationSamples);
}

// Must apply the same conditions as fill_subpass: the attachment array is sized from this count
// and add_msrtss_attachment does not check its index. An attachment used by two such subpasses
// counts twice, because each reference gets its own added attachment.
uint32_t count_added(const VkRenderPassCreateInfo2 *info) {
  uint32_t added = 0;
  for (uint32_t j = 0; j < info->subpassCount; j++) {
    const VkSubpassDescription2 &d = info->pSubpasses[j];
    const auto *m = msrtss_info(d.pNext);
    if (!m) continue;
    for (uint32_t i = 0; i < d.colorAttachmentCount; i++) {
      const uint32_t a = d.pColorAttachments[i].attachment;
      if (a != UNUSED && needs_msrtss(m, info->pAttachments[a].samples)) added++;
    }
    if (d.pDepthStencilAttachment && d.pDepthStencilAttachment->attachment != UNUSED &&
        needs_msrtss(m, info->pAttachments[d.pDepthStencilAttachment->attachment].samples))
      added++;
  }
  return added;
}

// A chained structure without a reference, or with an unused one, counts as no resolve.
const VkAttachmentReference2 *ds_resolve_ref(const VkSubpassDescription2 &d) {
  auto *dsr = vk_find_in<VkSubpassDescriptionDepthStencilResolve>(
      d.pNext, VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_DEPTH_STENCIL_RESOLVE);
  if (!dsr || !dsr->pDepthStencilResolveAttachment || dsr->pDepthStencilResolveAttachment->attachment == UNUSED)
    return nullptr;
  return dsr->pDepthStencilResolveAttachment;
}

bool has_ds(const VkSubpassDescription2 &d) {
  return d.pDepthStencilAttachment && d.pDepthStencilAttachment->attachment != UNUSED;
}

// Fixes the list sizes before any list exists, and the depth/stencil entry comes last. Two colours
// with depth under multisampled-to-single rendering give 3 resolves and 3 unresolves. Two colours
// without colour resolves but with a depth resolve give a resolve_count of 1, and slot 0 is then
// the depth entry.
void subpass_counts(const VkSubpassDescription2 &d, ko_subpass *s) {
  const bool m = msrtss_info(d.pNext) != nullptr;
  s->input_count = d.inputAttachmentCount;
  s->color_count = d.colorAttachmentCount;
  s->resolve_count = (d.pResolveAttachments || m) ? d.colorAttachmentCount : 0;
  // The depth/stencil resolve entry exists only with something to resolve.
  if (ds_resolve_ref(d) || (m && has_ds(d))) s->resolve_count++;
  s->unresolve_count = m ? d.colorAttachmentCount + (has_ds(d) ? 1 : 0) : 0;
}

// An added multisampled attachment standing for application attachment `src`.
uint32_t add_msrtss_attachment(const ko_device *device, ko_render_pass *pass, uint32_t *next, uint32_t src,
                               uint32_t samples) {
  // Added attachments are numbered after the application's own, in the order the subpasses ask for
  // them.
  const uint32_t k = (*next)++;
  ko_render_pass_attachment &att = pass->attachments[k];
  attachment_init(&att, pass->attachments[src].format, samples);
  const bool opt = device->instance->options.dont_care_as_load;
  // These flags follow the option, not the application's load operation. When set, they make
  // trim_msrtss keep the unresolve.
  att.load = opt;
  att.load_stencil = opt && att.format == VK_FORMAT_D32_SFLOAT_S8_UINT;
  att.msrtss_source = src;
  att.is_resolve_source = true;
  pass->has_msrtss_attachments = true;
  return k;
}

// Fills the lists of one subpass and marks each attachment's uses, views and tile-memory need. The
// list pointers and counts must be in place, and calls run in subpass order because they share
// next_added.
void fill_subpass(const ko_device *device, ko_render_pass *pass, const VkSubpassDescription2 &d, uint32_t j,
                  uint32_t *next_added) {
  ko_subpass &s = pass->subpasses[j];
  const auto *m = msrtss_info(d.pNext);
  constexpr uint32_t ROA = VK_SUBPASS_DESCRIPTION_RASTERIZATION_ORDER_ATTACHMENT_COLOR_ACCESS_BIT_EXT |
                           VK_SUBPASS_DESCRIPTION_RASTERIZATION_ORDER_ATTACHMENT_DEPTH_ACCESS_BIT_EXT |
                           VK_SUBPASS_DESCRIPTION_RASTERIZATION_ORDER_ATTACHMENT_STENCIL_ACCESS_BIT_EXT;
  s.legacy_dither = d.flags & VK_SUBPASS_DESCRIPTION_ENABLE_LEGACY_DITHERING_BIT_EXT;
  s.raster_order_access = d.flags & ROA;
  s.custom_resolve = d.flags & VK_SUBPASS_DESCRIPTION_CUSTOM_RESOLVE_BIT_EXT;
  s.view_mask = d.viewMask;
  for (uint32_t i = 0; i < s.input_count; i++) {
    const uint32_t a = d.pInputAttachments[i].attachment;
    s.input_refs[i] = {a, false};
    // Reading an input extends the attachment's lifetime but does not by itself put it in tile
    // memory.
    if (a != UNUSED) use_in(&pass->attachments[a], j);
  }
  // The list memory is not cleared on allocation, and colours without a resolve skip their slot,
  // so each entry needs a defined unused value first.
  for (uint32_t i = 0; i < s.resolve_count; i++) s.resolve_refs[i] = {UNUSED, false};
  for (uint32_t i = 0; i < s.unresolve_count; i++) s.unresolve_refs[i] = {UNUSED, false};
  for (uint32_t i = 0; i < s.color_count; i++) {
    uint32_t a = d.pColorAttachments[i].attachment;
    s.color_refs[i] = {a, false};
    if (a == UNUSED) continue;
    if (needs_msrtss(m, pass->attachments[a].samples)) {
      // The subpass now renders into the added attachment. The application's attachment becomes
      // both the source of the unresolve and the target of the resolve in the same slot, and is
      // marked as used so that its range stays right.
      const uint32_t k = add_msrtss_attachment(device, pass, next_added, a, m->rasterizationSamples);
      s.resolve_refs[i] = s.unresolve_refs[i] = {a, false};
      pass->attachments[a].resolve_views |= d.viewMask;
      use_in(&pass->attachments[a], j);
      s.color_refs[i].attachment = a = k;
    } else if (d.pResolveAttachments && d.pResolveAttachments[i].attachment != UNUSED) {
      const uint32_t t = d.pResolveAttachments[i].attachment;
      s.resolve_refs[i] = {t, false};
      pass->attachments[a].is_resolve_source = true;
      pass->attachments[t].resolve_views |= d.viewMask;
      use_in(&pass->attachments[t], j);
    }
    ko_render_pass_attachment &att = pass->attachments[a];
    // A custom-resolve subpass does not pull its outputs into tile memory; they live there only if
    // another subpass puts them there.
    if (!s.custom_resolve) att.in_tile_memory = true;
    att.clear_views |= d.viewMask;
    use_in(&att, j);
    s.samples = att.samples;
    // Bit i belongs to colour slot i, not to the attachment index.
    if (is_srgb(att.format)) s.srgb_mask |= 1u << i;
  }
  s.depth_stencil_attachment = UNUSED;
  if (has_ds(d)) {
    uint32_t a = d.pDepthStencilAttachment->attachment;
    s.depth_used = s.stencil_used = true;
    if (needs_msrtss(m, pass->attachments[a].samples)) {
      const uint32_t k = add_msrtss_attachment(device, pass, next_added, a, m->rasterizationSamples);
      // subpass_counts reserved the last slot of both lists for depth/stencil under this same
      // condition, so both counts are at least 1 here.
      s.resolve_refs[s.resolve_count - 1] = s.unresolve_refs[s.unresolve_count - 1] = {a, false};
      s.resolve_depth_stencil = true;
      pass->attachments[a].resolve_views |= d.viewMask;
      use_in(&pass->attachments[a], j);
      a = k;
    } else if (const VkAttachmentReference2 *r = ds_resolve_ref(d)) {
      // The last slot is the depth entry even when no colour resolves, and resolve_depth_stencil
      // tells the lookup function to read it that way.
      s.resolve_refs[s.resolve_count - 1] = {r->attachment, false};
      s.resolve_depth_stencil = true;
      pass->attachments[a].is_resolve_source = true;
      pass->attachments[r->attachment].resolve_views |= d.viewMask;
      use_in(&pass->attachments[r->attachment], j);
    }
    s.depth_stencil_attachment = a;
    ko_render_pass_attachment &att = pass->attachments[a];
    if (!s.custom_resolve) {
      att.in_tile_memory = true;
      s.samples = att.samples;
      att.clear_views |= d.viewMask;
    }
    use_in(&att, j);
  }
  s.shading_rate_attachment = UNUSED;
  auto *sr = vk_find_in<VkFragmentShadingRateAttachmentInfoKHR>(
      d.pNext, VK_STRUCTURE_TYPE_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR);
  // The shading-rate image is only referenced. It gets neither a use nor a tile-memory flag, so it
  // takes no slot.
  if (sr && sr->pFragmentShadingRateAttachment && sr->pFragmentShadingRateAttachment->attachment != UNUSED) {
    s.shading_rate_attachment = sr->pFragmentShadingRateAttachment->attachment;
    s.shading_rate_texel_size = sr->shadingRateAttachmentTexelSize;
  }
}

// Decides for each input whether it is read from tile memory or from the image, by walking the
// subpasses in order and noting what has been written so far. written is scratch with one flag per
// attachment.
void patch_inputs(ko_render_pass *pass, bool *written) {
  memset(written, 0, pass->attachment_count);
  for (uint32_t j = 0; j < pass->subpass_count; j++) {
    ko_subpass &s = pass->subpasses[j];
    for (uint32_t i = 0; i < s.input_count; i++) {
      ko_subpass_attachment &in = s.input_refs[i];
      if (in.attachment == UNUSED) continue;
      const ko_render_pass_attachment &att = pass->attachments[in.attachment];
      if (!written[in.attachment]) {
        // A cleared attachment is read after its clear, in tile memory.
        if (att.clear_mask) {
          written[in.attachment] = true;
          s.invalidate_for_input = true;
        }
        in.patch_input_gmem = false;
      } else {
        // An earlier subpass wrote this attachment, so the newest contents are in tile memory if
        // the attachment lives there: colour 0 written in subpass 0 and read in subpass 1 is the
        // usual case.
        in.patch_input_gmem = att.in_tile_memory;
      }
    }
    auto mark = [&](uint32_t a) {
      if (a == UNUSED) return;
      written[a] = true;
      // Handles an attachment that is both input and output of this subpass. The input was set to
      // read the image, but the new contents appear in tile memory, so it is switched over and an
      // invalidate is requested.
      for (uint32_t i = 0; i < s.input_count; i++) {
        ko_subpass_attachment &in = s.input_refs[i];
        if (in.attachment == a && !in.patch_input_gmem) {
          in.patch_input_gmem = true;
          s.invalidate_for_input = true;
        }
      }
    };
    // Outputs are marked after the inputs were classified, so a subpass's own writes do not look
    // like those of an earlier subpass.
    for (uint32_t i = 0; i < s.color_count; i++) mark(s.color_refs[i].attachment);
    for (uint32_t i = 0; i < s.resolve_count; i++) mark(s.resolve_refs[i].attachment);
    mark(s.depth_stencil_attachment);
  }
}

// Flags a subpass that reads an attachment it also renders to. The comparison is by attachment
// index within one subpass; a write in one subpass and a read in the next is not feedback.
void set_feedback(ko_render_pass *pass) {
  for (uint32_t j = 0; j < pass->subpass_count; j++) {
    ko_subpass &s = pass->subpasses[j];
    for (uint32_t i = 0; i < s.input_count; i++) {
      const uint32_t a = s.input_refs[i].attachment;
      if (a == UNUSED) continue;
      for (uint32_t c = 0; c < s.color_count; c++)
        if (s.color_refs[c].attachment == a) s.feedback_color = true;
      if (s.depth_stencil_attachment == a) s.feedback_depth = true;
    }
  }
}

// Drops unresolves of added attachments nothing needs loaded and resolves
// into targets nothing stores; a dropped unresolve's clear moves to the
// attachment it stands for. An added attachment needs loading when the
// attachment it stands for is loaded (its own load flag only carries the
// option that loads what is not cared for).
void trim_msrtss(ko_render_pass *pass) {
  for (uint32_t j = 0; j < pass->subpass_count; j++) {
    ko_subpass &s = pass->subpasses[j];
    for (uint32_t i = 0; i < s.unresolve_count; i++) {
      if (s.unresolve_refs[i].attachment == UNUSED) continue;
      const uint32_t added = ko_subpass_get_attachment_to_unresolve(&s, i);
      if (added == UNUSED) continue;
      ko_render_pass_attachment &att = pass->attachments[added];
      ko_render_pass_attachment &user = pass->attachments[s.unresolve_refs[i].attachment];
      // The unresolve stays when real contents have to come in, either because the application
      // loads them or because the option asks for a load.
      if (att.msrtss_source == UNUSED || att.first_subpass != j || att.load || att.load_stencil || user.load ||
          user.load_stencil)
        continue;
      // The added attachment takes over the clear, and clear_redirect leads from the application's
      // attachment to it, so a clear value given for the former can be applied to the latter.
      if (user.clear_mask) {
        att.clear_mask = user.clear_mask;
        att.clear_views = user.clear_views;
        user.clear_redirect = added;
      }
      s.unresolve_refs[i].attachment = UNUSED;
    }
    for (uint32_t i = 0; i < s.resolve_count; i++) {
      const uint32_t target = s.resolve_refs[i].attachment;
      if (target == UNUSED) continue;
      const uint32_t src = ko_subpass_get_attachment_to_resolve(&s, i);
      if (src == UNUSED || pass->attachments[src].msrtss_source == UNUSED) continue;
      const ko_render_pass_attachment &t = pass->attachments[target];
      // A target that is used in a later subpass or stored still needs the resolved pixels.
      if (t.last_subpass != j || t.store || t.store_stencil) continue;
      // Clearing this also changes the bandwidth sums and the conditional-load flag, so trimming
      // has to precede finish_pass.
      pass->attachments[src].is_resolve_source = false;
      s.resolve_refs[i].attachment = UNUSED;
      // Only the depth entry can be cut off, since it is last. Colour entries stay as unused holes
      // because slot i must keep matching color_refs[i].
      if (s.resolve_depth_stencil && i == s.resolve_count - 1) {
        s.resolve_depth_stencil = false;
        s.resolve_count--;
      }
    }
  }
}

} // namespace

// Computes both tile layouts. The budgets start at 0, so each early return leaves the pass without
// a tile size.
void ko_render_pass_gmem_config(ko_render_pass *pass, const ko_physical_device *pdev) {
  pass->tile_pixel_budget[0] = pass->tile_pixel_budget[1] = 0;
  if (!pass->attachment_count) return;
  const bool crd = crd_uses_depth(pass);
  // Up to 32 attachments work on the stack. Both arrays have twice that length: an attachment can
  // need a depth and a stencil slot, and the map holds one index list for each.
  constexpr uint32_t INLINE = 32;
  gmem_slot inline_slots[2 * INLINE];
  uint32_t inline_map[2 * INLINE];
  gmem_slot *slots = inline_slots;
  uint32_t *map = inline_map;
  if (pass->attachment_count > INLINE) {
    slots = static_cast<gmem_slot *>(calloc(2 * pass->attachment_count, sizeof(gmem_slot) + 2 * sizeof(uint32_t)));
    // Without working memory the pass renders directly.
    if (!slots) return;
    // The index lists follow the 2 * attachment_count slots in the same allocation, so the single
    // free below releases both.
    map = reinterpret_cast<uint32_t *>(slots + 2 * pass->attachment_count);
  }
  for (uint32_t layout = 0; layout < KO_GMEM_LAYOUT_COUNT; layout++)
    gmem_layout(pass, pdev, layout, crd, slots, map, map + pass->attachment_count);
  if (slots != inline_slots) free(slots);
}

// Slot i resolves colour i, except that the last slot is depth/stencil when resolve_depth_stencil
// is set. Flag and count must change together, as trim_msrtss does, or the last colour would be
// taken for depth.
uint32_t ko_subpass_get_attachment_to_resolve(const ko_subpass *subpass, uint32_t i) {
  if (subpass->resolve_depth_stencil && i == subpass->resolve_count - 1) return subpass->depth_stencil_attachment;
  return subpass->color_refs[i].attachment;
}

// Unresolves have no flag: the depth entry is recognised as the one slot beyond the colours. With
// two colours and an unresolve_count of 3, slot 2 is depth/stencil.
uint32_t ko_subpass_get_attachment_to_unresolve(const ko_subpass *subpass, uint32_t i) {
  if (i == subpass->color_count && subpass->unresolve_count == i + 1) return subpass->depth_stencil_attachment;
  return subpass->color_refs[i].attachment;
}

// The order of steps matters. Counting sizes the arrays, descriptions fill them, inputs and
// feedback are derived from the complete lists, and trimming comes before the layout. Explicit and
// implicit dependencies come last, since they may zero the budgets the layout computed.
VKAPI_ATTR VkResult VKAPI_CALL ko_CreateRenderPass2(VkDevice _device, const VkRenderPassCreateInfo2 *info,
                                                    const VkAllocationCallbacks *alloc, VkRenderPass *out) {
  VK_FROM_HANDLE(ko_device, device, _device);
  // ko_DestroyRenderPass makes the same test, so an object is released by the implementation that
  // created it.
  if (ko_debug(KO_DEBUG_DYNAMIC)) return vk_common_CreateRenderPass2(_device, info, alloc, out);
  const uint32_t added = count_added(info);
  const uint32_t att_count = info->attachmentCount + added;
  ko_render_pass *pass;
  ko_subpass *subpasses;
  ko_render_pass_attachment *attachments;
  VK_MULTIALLOC(ma);
  vk_multialloc_add(&ma, &pass, 1);
  vk_multialloc_add(&ma, &subpasses, info->subpassCount);
  vk_multialloc_add(&ma, &attachments, att_count);
  // Pass, subpasses and attachments share one zeroed allocation, so fields not set below start at
  // 0 and freeing the pass frees all three.
  if (!vk_object_multizalloc(&device->vk, &ma, alloc, VK_OBJECT_TYPE_RENDER_PASS))
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  pass->subpasses = subpasses;
  pass->attachments = attachments;
  pass->attachment_count = att_count;
  pass->user_attachment_count = info->attachmentCount;
  pass->subpass_count = info->subpassCount;
  pass->density_map_attachment = UNUSED;

  // Covers the application's attachments; the added ones behind them are initialised by
  // add_msrtss_attachment.
  for (uint32_t a = 0; a < info->attachmentCount; a++) {
    const VkAttachmentDescription2 &d = info->pAttachments[a];
    ko_render_pass_attachment &att = attachments[a];
    attachment_init(&att, d.format, d.samples);
    attachment_set_ops(device, &att, d.loadOp, d.storeOp, d.stencilLoadOp, d.stencilStoreOp);
  }

  size_t ref_count = 0;
  for (uint32_t j = 0; j < info->subpassCount; j++) {
    subpass_counts(info->pSubpasses[j], &subpasses[j]);
    const ko_subpass &s = subpasses[j];
    ref_count += s.input_count + s.color_count + s.resolve_count + s.unresolve_count;
  }
  // Scratch for input patching and implicit dependencies.
  const size_t scratch = std::max<size_t>(att_count, info->attachmentCount + 2 * info->subpassCount);
  // One allocation holds the lists and, behind them, one-byte flags used first by patch_inputs and
  // then by add_implicit_deps, each clearing what it needs. With 3 attachments, 1 added and 2
  // subpasses the flags take max(4, 3 + 4) = 7 bytes.
  void *refs = vk_alloc2(&device->vk.alloc, alloc, ref_count * sizeof(ko_subpass_attachment) + scratch, 8,
                         VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  if (!refs) {
    vk_object_free(&device->vk, alloc, pass);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  pass->attachment_refs = static_cast<ko_subpass_attachment *>(refs);
  ko_subpass_attachment *p = pass->attachment_refs;
  for (uint32_t j = 0; j < info->subpassCount; j++) {
    ko_subpass &s = subpasses[j];
    s.input_refs = p;
    p += s.input_count;
    s.color_refs = p;
    p += s.color_count;
    s.resolve_refs = p;
    p += s.resolve_count;
    s.unresolve_refs = p;
    p += s.unresolve_count;
  }
  // p has moved past the last list and now points at the scratch bytes.
  bool *flags = reinterpret_cast<bool *>(p);

  // The density map is settled before the loop below drops load flags, because density_map_allowed
  // has to see the operations the application asked for.
  if (auto *fdm = vk_find_in<VkRenderPassFragmentDensityMapCreateInfoEXT>(
          info->pNext, VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_CREATE_INFO_EXT))
    request_density_map(pass, fdm->fragmentDensityMapAttachment.attachment, info->attachmentCount,
                        info->flags & VK_RENDER_PASS_CREATE_PER_LAYER_FRAGMENT_DENSITY_BIT_VALVE);
  else
    request_density_map(pass, UNUSED, info->attachmentCount, false);

  uint32_t next_added = info->attachmentCount;
  for (uint32_t j = 0; j < info->subpassCount; j++) fill_subpass(device, pass, info->pSubpasses[j], j, &next_added);
  patch_inputs(pass, flags);
  set_feedback(pass);
  trim_msrtss(pass);
  // An attachment outside tile memory has nothing to clear or load there. This must follow
  // trim_msrtss, which still reads those flags to move clears and keep unresolves. The store flags
  // stay.
  for (uint32_t a = 0; a < att_count; a++) {
    ko_render_pass_attachment &att = attachments[a];
    if (att.in_tile_memory) continue;
    att.clear_mask = 0;
    att.load = att.load_stencil = false;
  }
  finish_pass(device, pass);
  for (uint32_t i = 0; i < info->dependencyCount; i++) add_subpass_dep(pass, &info->pDependencies[i]);
  // Without subpasses there is no start barrier to write to.
  if (info->subpassCount) add_implicit_deps(pass, info, flags);
  *out = ko_render_pass_to_handle(pass);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyRenderPass(VkDevice _device, VkRenderPass _pass,
                                                const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(ko_device, device, _device);
  if (ko_debug(KO_DEBUG_DYNAMIC)) return vk_common_DestroyRenderPass(_device, _pass, alloc);
  VK_FROM_HANDLE(ko_render_pass, pass, _pass);
  // Destroying a null handle is allowed by Vulkan and does nothing. The reference lists are a
  // separate allocation and have to go before the pass that points to them.
  if (!pass) return;
  vk_free2(&device->vk.alloc, alloc, pass->attachment_refs);
  vk_object_free(&device->vk, alloc, pass);
}

VKAPI_ATTR void VKAPI_CALL ko_GetRenderAreaGranularity(VkDevice _device, VkRenderPass, VkExtent2D *granularity) {
  VK_FROM_HANDLE(ko_device, device, _device);
  const zp_dev_info *info = device->physical_device->info;
  *granularity = {info->gmem_align_w, info->gmem_align_h};
}

VKAPI_ATTR void VKAPI_CALL ko_GetRenderingAreaGranularityKHR(VkDevice _device, const VkRenderingAreaInfoKHR *,
                                                             VkExtent2D *granularity) {
  ko_GetRenderAreaGranularity(_device, VK_NULL_HANDLE, granularity);
}

// Dynamic rendering --------------------------------------------------------

ko_dynamic_rendering *ko_cmd_dynamic_rendering(ko_cmd_buffer *cmd) {
  // Allocated at first use and kept for later passes in the same command buffer. On failure the
  // error is recorded there and null is returned, so callers must check before using the result.
  if (!cmd->dynamic_rendering) {
    cmd->dynamic_rendering = static_cast<ko_dynamic_rendering *>(
        vk_zalloc(&cmd->vk.pool->alloc, sizeof(ko_dynamic_rendering), 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
    if (!cmd->dynamic_rendering) ko_cmd_set_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  return cmd->dynamic_rendering;
}

namespace {

// The records are reused from pass to pass, so leftovers are cleared and the internal pointers set
// again. dr->views is not cleared; its entries mean something only for attachments added since.
ko_render_pass *reset_dynamic_pass(ko_dynamic_rendering *dr, uint32_t subpass_count) {
  ko_render_pass *pass = &dr->pass;
  memset(pass, 0, sizeof(*pass));
  memset(dr->subpasses, 0, sizeof(dr->subpasses));
  memset(dr->attachments, 0, sizeof(dr->attachments));
  memset(dr->refs, 0, sizeof(dr->refs));
  pass->base.type = VK_OBJECT_TYPE_RENDER_PASS;
  pass->subpasses = dr->subpasses;
  pass->attachments = dr->attachments;
  pass->attachment_refs = dr->refs;
  pass->subpass_count = subpass_count;
  pass->density_map_attachment = UNUSED;
  for (uint32_t j = 0; j < subpass_count; j++) {
    ko_subpass &s = dr->subpasses[j];
    s.depth_stencil_attachment = UNUSED;
    s.shading_rate_attachment = UNUSED;
    // Every subpass has room for colours, their resolves and unresolves and
    // the inputs (depth/stencil and every colour).
    ko_subpass_attachment *p = dr->refs + j * 4 * (KO_MAX_RT + 1);
    // Each subpass owns four lists of KO_MAX_RT + 1 entries. If KO_MAX_RT were 8, that would be 36
    // entries per subpass, with the second subpass's inputs starting at entry 36.
    s.input_refs = p;
    s.color_refs = p + (KO_MAX_RT + 1);
    s.resolve_refs = p + 2 * (KO_MAX_RT + 1);
    s.unresolve_refs = p + 3 * (KO_MAX_RT + 1);
  }
  return pass;
}

const ko_image_view *view_of(VkImageView h) { return ko_image_view_from_handle(h); }

uint32_t view_samples(const ko_image_view *v) { return v->image->vk.samples; }

// Rendering attachment info -> internal attachment; returns its index.
uint32_t add_rendering_attachment(const ko_device *device, ko_dynamic_rendering *dr, uint32_t *n,
                                  const ko_image_view *view, VkAttachmentLoadOp load, VkAttachmentStoreOp store,
                                  VkAttachmentLoadOp sload, VkAttachmentStoreOp sstore) {
  // The attachment and its view share one index, which is how a view is found again later.
  const uint32_t a = (*n)++;
  ko_render_pass_attachment &att = dr->attachments[a];
  attachment_init(&att, VkFormat(view->vk.format), view_samples(view));
  attachment_set_ops(device, &att, load, store, sload, sstore);
  dr->views[a] = view;
  return a;
}

struct dynamic_msrtss {
  // Keeps the raw operations, which attachment_set_ops has already reduced to flags. These entries
  // are handled after all application attachments have their numbers, so that the added ones come
  // behind them.
  uint32_t user, load_op, store_op;
};

} // namespace

// Builds the same records as ko_CreateRenderPass2 from one VkRenderingInfo. The attachments are
// numbered as colours and depth with their resolve targets, then density map, shading rate and
// finally the added multisampled ones. A failure is recorded in the command buffer and the
// function returns early.
void ko_setup_dynamic_render_pass(ko_cmd_buffer *cmd, const VkRenderingInfo *info) {
  ko_device *device = cmd->device;
  ko_dynamic_rendering *dr = ko_cmd_dynamic_rendering(cmd);
  if (!dr) return;
  if (info->colorAttachmentCount > KO_MAX_RT) {
    ko_cmd_set_error(cmd, vk_errorf(cmd, VK_ERROR_UNKNOWN, "%u colour attachments, at most %u",
                                    info->colorAttachmentCount, KO_MAX_RT));
    return;
  }
  const bool custom = info->flags & VK_RENDERING_CUSTOM_RESOLVE_BIT_EXT;
  // A custom resolve gets a second subpass that writes the resolve targets; otherwise there is
  // just the main one.
  ko_render_pass *pass = reset_dynamic_pass(dr, custom ? 2 : 1);
  ko_subpass &s = dr->subpasses[0];
  ko_subpass *crs = custom ? &dr->subpasses[1] : nullptr;
  const uint32_t vm = info->viewMask;
  s.view_mask = vm;
  if (crs) {
    crs->view_mask = vm;
    crs->custom_resolve = true;
  }
  const auto *m = msrtss_info(info->pNext);
  dynamic_msrtss pending[KO_MAX_RT + 1];
  uint32_t pending_count = 0;
  uint32_t n = 0;
  s.color_count = info->colorAttachmentCount;
  bool any_resolve = false;

  auto add_resolve = [&](const VkRenderingAttachmentInfo &ai, uint32_t src, uint32_t slot, bool is_ds) {
    // Both a resolve mode and a view are needed, otherwise no target is added and no index is used
    // up.
    if (ai.resolveMode == VK_RESOLVE_MODE_NONE || !ai.resolveImageView) return;
    const ko_image_view *rv = view_of(ai.resolveImageView);
    const uint32_t t = n++;
    ko_render_pass_attachment &ta = dr->attachments[t];
    attachment_init(&ta, VkFormat(rv->vk.format), 1);
    dr->views[t] = rv;
    if (ai.resolveMode == VK_RESOLVE_MODE_CUSTOM_BIT_EXT && crs) {
      // Written by the custom-resolve subpass instead of a resolve.
      ta.clear_views = vm;
      ta.in_tile_memory = true;
      if (is_ds) {
        crs->depth_stencil_attachment = t;
        crs->depth_used = crs->stencil_used = true;
      } else {
        crs->color_refs[slot] = {t, false};
        // Slots can be skipped, so the count reaches up to the highest slot written: a custom
        // resolve on slot 2 alone gives 3, with slots 0 and 1 unused.
        crs->color_count = std::max(crs->color_count, slot + 1);
      }
      use_in(&ta, 1);
      return;
    }
    // A resolve target has no store operation of its own in this API; its result is meant to be
    // kept, so the store is set here.
    ta.store = true;
    ta.resolve_views |= vm;
    use_in(&ta, 0);
    dr->attachments[src].is_resolve_source = true;
    s.resolve_refs[slot] = {t, false};
    any_resolve = true;
    if (is_ds) s.resolve_depth_stencil = true;
  };

  // The reset left zeros, and zero would name attachment 0, so the slots are set to unused
  // explicitly.
  for (uint32_t i = 0; i < KO_MAX_RT + 1; i++) s.resolve_refs[i] = s.unresolve_refs[i] = {UNUSED, false};
  if (crs)
    for (uint32_t i = 0; i < KO_MAX_RT; i++) crs->color_refs[i] = {UNUSED, false};
  for (uint32_t i = 0; i < info->colorAttachmentCount; i++) {
    const VkRenderingAttachmentInfo &ai = info->pColorAttachments[i];
    s.color_refs[i] = {UNUSED, false};
    // A null view keeps its colour slot but gets no attachment, so slot and attachment numbers can
    // differ: with slot 0 empty, slot 1 refers to attachment 0.
    if (!ai.imageView) continue;
    const uint32_t a = add_rendering_attachment(device, dr, &n, view_of(ai.imageView), ai.loadOp, ai.storeOp,
                                                VK_ATTACHMENT_LOAD_OP_NONE, VK_ATTACHMENT_STORE_OP_NONE);
    s.color_refs[i] = {a, false};
    if (needs_msrtss(m, dr->attachments[a].samples)) pending[pending_count++] = {a, ai.loadOp, ai.storeOp};
    add_resolve(ai, a, i, false);
  }
  const VkRenderingAttachmentInfo *dai = info->pDepthAttachment, *sai = info->pStencilAttachment;
  const ko_image_view *ds_view = dai && dai->imageView   ? view_of(dai->imageView)
                                 : sai && sai->imageView ? view_of(sai->imageView)
                                                         : nullptr;
  if (ds_view) {
    const bool d = dai && dai->imageView, st = sai && sai->imageView;
    // An aspect that is not bound gets NONE for both operations. For D24S8 that makes
    // attachment_set_ops load the plane before a store, which preserves the unbound aspect.
    const uint32_t a = add_rendering_attachment(
        device, dr, &n, ds_view, d ? dai->loadOp : VK_ATTACHMENT_LOAD_OP_NONE,
        d ? dai->storeOp : VK_ATTACHMENT_STORE_OP_NONE, st ? sai->loadOp : VK_ATTACHMENT_LOAD_OP_NONE,
        st ? sai->storeOp : VK_ATTACHMENT_STORE_OP_NONE);
    s.depth_stencil_attachment = a;
    s.depth_used = d;
    s.stencil_used = st;
    // Depth's operations win when both aspects are bound.
    if (needs_msrtss(m, dr->attachments[a].samples))
      pending[pending_count++] = {a, d ? dai->loadOp : sai->loadOp, d ? dai->storeOp : sai->storeOp};
    add_resolve(d ? *dai : *sai, a, info->colorAttachmentCount, true);
  }
  s.color_count = info->colorAttachmentCount;
  // Once anything resolves, each colour has a slot so that slot and colour numbers agree. Two
  // colours and a depth resolve give 3, with depth at slot 2.
  if (any_resolve || m) s.resolve_count = s.color_count + (ds_view && (s.resolve_depth_stencil || m) ? 1 : 0);

  if (auto *fdm = vk_find_in<VkRenderingFragmentDensityMapAttachmentInfoEXT>(
          info->pNext, VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT);
      fdm && fdm->imageView) {
    const uint32_t a = n++;
    const ko_image_view *v = view_of(fdm->imageView);
    attachment_init(&dr->attachments[a], VkFormat(v->vk.format), 1);
    dr->views[a] = v;
    // Passing a as the count checks the attachments numbered before the density map and leaves out
    // the map itself.
    request_density_map(pass, a, a, info->flags & VK_RENDERING_PER_LAYER_FRAGMENT_DENSITY_BIT_VALVE);
  } else {
    request_density_map(pass, UNUSED, n, false);
  }
  if (auto *sr = vk_find_in<VkRenderingFragmentShadingRateAttachmentInfoKHR>(
          info->pNext, VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR);
      sr && sr->imageView) {
    const uint32_t a = n++;
    const ko_image_view *v = view_of(sr->imageView);
    attachment_init(&dr->attachments[a], VkFormat(v->vk.format), 1);
    dr->views[a] = v;
    s.shading_rate_attachment = a;
    s.shading_rate_texel_size = sr->shadingRateAttachmentTexelSize;
  }
  pass->user_attachment_count = n;

  if (m) {
    s.unresolve_count = s.color_count + (ds_view ? 1 : 0);
    for (uint32_t p = 0; p < pending_count; p++) {
      const dynamic_msrtss &pm = pending[p];
      ko_render_pass_attachment &user = dr->attachments[pm.user];
      // Depth/stencil goes into the last unresolve slot. For a colour the search below finds the
      // slot, because attachment numbers do not follow slot numbers.
      const uint32_t slot = pm.user == s.depth_stencil_attachment ? s.unresolve_count - 1 : UINT32_MAX;
      uint32_t i = slot;
      for (uint32_t c = 0; c < s.color_count && i == UINT32_MAX; c++)
        if (s.color_refs[c].attachment == pm.user) i = c;
      const uint32_t k = n++;
      ko_render_pass_attachment &att = dr->attachments[k];
      attachment_init(&att, user.format, m->rasterizationSamples);
      // The clear happens on the attachment that is rendered to. The application's attachment
      // loses its clear and load below, since its contents come in through an unresolve when they
      // are wanted.
      att.clear_mask = user.clear_mask;
      att.in_tile_memory = true;
      att.msrtss_source = pm.user;
      att.clear_views = vm;
      use_in(&att, 0);
      user.clear_mask = 0;
      user.load = user.load_stencil = false;
      user.store = pm.store_op == VK_ATTACHMENT_STORE_OP_STORE;
      user.resolve_views |= vm;
      // A clear or don't-care leaves the unresolve slot unused, and without a store no resolve is
      // entered either, so no pixels are copied for nothing.
      if (pm.load_op == VK_ATTACHMENT_LOAD_OP_LOAD) s.unresolve_refs[i] = {pm.user, false};
      if (pm.store_op == VK_ATTACHMENT_STORE_OP_STORE) {
        s.resolve_refs[i] = {pm.user, false};
        att.is_resolve_source = true;
      }
      // From here on the subpass renders into the added attachment, while the application's one is
      // reached through the resolve and unresolve lists.
      if (i == s.unresolve_count - 1 && ds_view) {
        s.depth_stencil_attachment = k;
        s.resolve_depth_stencil = pm.store_op == VK_ATTACHMENT_STORE_OP_STORE;
      } else {
        s.color_refs[i].attachment = k;
      }
      pass->has_msrtss_attachments = true;
    }
    // Depth does not resolve, so its slot is cut off. Left in place,
    // ko_subpass_get_attachment_to_resolve would read it as a colour past the end.
    if (ds_view && !s.resolve_depth_stencil) s.resolve_count = s.color_count;
  }
  pass->attachment_count = n;

  // Colour and depth attachments of the main subpass live in tile memory;
  // local reads see every one of them.
  s.input_count = 0;
  // Depth/stencil takes input 0 when present and the colours follow in slot order: with depth,
  // colour 1 is input 2, without it input 1.
  if (s.depth_stencil_attachment != UNUSED) s.input_refs[s.input_count++] = {s.depth_stencil_attachment, true};
  for (uint32_t i = 0; i < s.color_count; i++) {
    const uint32_t a = s.color_refs[i].attachment;
    // Unused colours keep their input entry, so the later ones do not shift.
    s.input_refs[s.input_count++] = {a, true};
    if (a == UNUSED) continue;
    ko_render_pass_attachment &att = dr->attachments[a];
    att.in_tile_memory = true;
    att.clear_views |= vm;
    use_in(&att, 0);
    s.samples = att.samples;
    if (is_srgb(att.format)) s.srgb_mask |= 1u << i;
  }
  if (s.depth_stencil_attachment != UNUSED) {
    ko_render_pass_attachment &att = dr->attachments[s.depth_stencil_attachment];
    att.in_tile_memory = true;
    att.clear_views |= vm;
    use_in(&att, 0);
    s.samples = att.samples;
  }
  if (crs)
    for (uint32_t i = 0; i < crs->color_count; i++)
      if (crs->color_refs[i].attachment != UNUSED)
        crs->samples = dr->attachments[crs->color_refs[i].attachment].samples;
  dr->per_layer_density = pass->per_layer_density;
  // Runs last because it needs the final attachment count, ranges and tile-memory flags.
  finish_pass(device, pass);
}

// Builds a one-subpass pass for a secondary command buffer from formats and a sample count alone,
// as inheritance info names no views. Load and store flags therefore stay unset.
void ko_setup_dynamic_inheritance(ko_cmd_buffer *cmd, const VkCommandBufferInheritanceRenderingInfo *info) {
  ko_device *device = cmd->device;
  ko_dynamic_rendering *dr = ko_cmd_dynamic_rendering(cmd);
  if (!dr) return;
  ko_render_pass *pass = reset_dynamic_pass(dr, 1);
  ko_subpass &s = dr->subpasses[0];
  s.view_mask = info->viewMask;
  uint32_t count = info->colorAttachmentCount;
  const VkFormat *formats = info->pColorAttachmentFormats;
  uint32_t samples = info->rasterizationSamples;
  VkFormat depth = info->depthAttachmentFormat, stencil = info->stencilAttachmentFormat;
  if (auto *cr =
          vk_find_in<VkCustomResolveCreateInfoEXT>(info->pNext, VK_STRUCTURE_TYPE_CUSTOM_RESOLVE_CREATE_INFO_EXT);
      cr && cr->customResolve) {
    // With a custom resolve the secondary draws into the resolve targets, so their formats replace
    // the inherited ones and the sample count becomes 1.
    count = cr->colorAttachmentCount;
    formats = cr->pColorAttachmentFormats;
    depth = cr->depthAttachmentFormat;
    stencil = cr->stencilAttachmentFormat;
    samples = 1;
    s.custom_resolve = true;
  }
  // Checked after the replacement above, since the count may have come from there.
  if (count > KO_MAX_RT) {
    ko_cmd_set_error(cmd,
                     vk_errorf(cmd, VK_ERROR_UNKNOWN, "%u inherited colour attachments, at most %u", count, KO_MAX_RT));
    return;
  }
  uint32_t n = 0;
  s.color_count = count;
  for (uint32_t i = 0; i < count; i++) {
    s.color_refs[i] = {UNUSED, false};
    if (formats[i] == VK_FORMAT_UNDEFINED) continue;
    const uint32_t a = n++;
    ko_render_pass_attachment &att = dr->attachments[a];
    attachment_init(&att, formats[i], samples);
    att.cond_load_ok = att.cond_store_ok = true;
    att.in_tile_memory = !s.custom_resolve;
    att.clear_views = info->viewMask;
    use_in(&att, 0);
    s.color_refs[i] = {a, false};
    s.samples = samples;
    if (is_srgb(formats[i])) s.srgb_mask |= 1u << i;
  }
  // The depth format stands for the combined attachment; the stencil format is used only without
  // depth. The two used flags still record which aspects are bound.
  const VkFormat ds = depth != VK_FORMAT_UNDEFINED ? depth : stencil;
  if (ds != VK_FORMAT_UNDEFINED) {
    const uint32_t a = n++;
    ko_render_pass_attachment &att = dr->attachments[a];
    attachment_init(&att, ds, samples);
    att.in_tile_memory = !s.custom_resolve;
    att.clear_views = info->viewMask;
    use_in(&att, 0);
    s.depth_stencil_attachment = a;
    s.depth_used = depth != VK_FORMAT_UNDEFINED;
    s.stencil_used = stencil != VK_FORMAT_UNDEFINED;
    s.samples = samples;
  }
  pass->attachment_count = pass->user_attachment_count = n;
  finish_pass(device, pass);
  // The inherited pass is only continued: every attachment may skip tiles.
  for (uint32_t i = 0; i < s.color_count; i++)
    if (s.color_refs[i].attachment != UNUSED) {
      // finish_pass derived these flags from load and store, which are unset here, and so turned
      // them off. They have to be set again after it.
      ko_render_pass_attachment &att = dr->attachments[s.color_refs[i].attachment];
      att.cond_load_ok = att.cond_store_ok = true;
      pass->cond_load_store_any = true;
    }
  const uint32_t views = info->viewMask;
  pass->view_count = views ? 32 - __builtin_clz(views) : 0;
}
