// Command streams: growth over chained buffer objects, entries, sub-streams
// and data blocks carved from pools, conditional blocks that survive buffer
// changes, and the no-op, trace-marker and register-bunch emitters.
#include "zelphi/vulkan/ko_cs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_draw_group.h"
#include "zelphi/vulkan/ko_rmv.h"
#include "zelphi/vulkan/ko_suballoc.h"

// Packet words go to the write position of a stream, and a reservation made first swaps in a new
// buffer when the current one is too short. In grow mode the words between `start` and `cur` are
// cut into entries, which other streams can copy or call. Pools hand out stretches of their buffer
// instead, either as external streams that write in place or as raw blocks. A failure moves `cur`
// into this shared array, so emitters can carry on without checks; its contents mean nothing.
alignas(64) uint32_t ko_cs_fail_sink[KO_CS_FAIL_SINK_DWORDS];

namespace {

// Host-coherent memory lets the CPU write packets through the mapping without flushing them
// afterwards.
constexpr VkMemoryPropertyFlags kStreamMemory = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

constexpr uint32_t kTraceStart = 0x4245474E, kTraceEnd = 0x454E4400, kTraceSingular = 0x4D455347;

ko_bo_array *current_list(ko_cs *cs) { return cs->writeable ? &cs->read_write : &cs->read_only; }

ko_bo *current_bo(const ko_cs *cs) { return ko_cs_current_bo(cs); }

uint32_t *bo_words(const ko_bo *bo) { return static_cast<uint32_t *>(bo->map); }

// The cap matters when a kept buffer is reused after a reset or a list switch: a run cut from it
// must not exceed the largest indirect buffer.
uint32_t *usable_end(const ko_bo *bo) {
  const uint64_t words = bo->size / 4;
  return bo_words(bo) + (words < KO_CS_MAX_BO_DWORDS ? words : KO_CS_MAX_BO_DWORDS);
}

// Words from the current buffer's start to `p`; 0 without a buffer.
uint32_t offset_words(const ko_cs *cs, const uint32_t *p) {
  const ko_bo *bo = current_bo(cs);
  return bo ? uint32_t(p - bo_words(bo)) : 0;
}

// The end is included because a write that exactly fills the sink leaves `cur` one past its last
// word.
bool in_sink(const uint32_t *p) { return p >= ko_cs_fail_sink && p <= ko_cs_fail_sink + KO_CS_FAIL_SINK_DWORDS; }

// Only `cur` and `reserved_end` move; `start` and `end` still describe the old buffer, so code
// that subtracts them from `cur` must test `error` first.
VkResult enter_error(ko_cs *cs, VkResult result) {
  cs->error = result;
  cs->cur = ko_cs_fail_sink;
  cs->reserved_end = ko_cs_fail_sink + KO_CS_FAIL_SINK_DWORDS;
  return result;
}

// Keeps the device: emitters writing into the sink still read its GPU
// description.
void make_error_stream(ko_cs *cs, VkResult result, ko_device *device) {
  memset(static_cast<void *>(cs), 0, sizeof(*cs));
  cs->device = device;
  enter_error(cs, result);
}

// Grows a device-allocated array to max(4, 2 × count) elements.
template <typename T> bool grow_array(ko_device *dev, T **array, uint32_t count, uint32_t *capacity) {
  const uint32_t new_capacity = count < 2 ? 4 : 2 * count;
  auto *grown = static_cast<T *>(vk_alloc(&dev->vk.alloc, sizeof(T) * new_capacity, alignof(T) < 8 ? 8 : alignof(T),
                                          VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  if (!grown) return false;
  if (count) memcpy(static_cast<void *>(grown), *array, sizeof(T) * count);
  vk_free(&dev->vk.alloc, *array);
  *array = grown;
  *capacity = new_capacity;
  return true;
}

// Cuts the words written since the chunk start into an entry (healthy
// grow-mode streams; every successful reservation left a free slot).
void close_chunk(ko_cs *cs) {
  if (cs->mode != KO_CS_MODE_GROW || cs->error != VK_SUCCESS || cs->cur == cs->start) return;
  assert(cs->entry_count < cs->entry_capacity);
  const ko_bo *bo = current_bo(cs);
  cs->entries[cs->entry_count++] = {bo, uint32_t(cs->cur - cs->start) * 4,
                                    bo ? uint32_t(cs->start - bo_words(bo)) * 4 : 0};
  cs->start = cs->cur;
}

// Drops one reference per buffer but leaves the array and its count alone; the caller must correct
// them.
void release_bos(ko_cs *cs, ko_bo_array *list, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) ko_bo_finish(cs->device, list->bos[i]);
}

// Keeps only the newest buffer of the list.
void keep_last(ko_cs *cs, ko_bo_array *list) {
  if (list->bo_count < 2) return;
  release_bos(cs, list, list->bo_count - 1);
  list->bos[0] = list->bos[list->bo_count - 1];
  list->bo_count = 1;
}

// Formats twice, first to measure and then to write. The first pass consumes `args`, hence the
// copy. If memory runs out the marker is dropped and the stream stays healthy.
void emit_marker(ko_cs *cs, uint32_t prefix, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int len = vsnprintf(nullptr, 0, format, args);
  if (len < 0) {
    va_end(copy);
    return;
  }
  auto *buffer = static_cast<char *>(malloc(4 + size_t(len) + 1));
  if (buffer) {
    memcpy(buffer, &prefix, 4);
    vsnprintf(buffer + 4, size_t(len) + 1, format, copy);
    // The length covers the 4-byte prefix, the text and its terminator: a 4-character text gives 9
    // bytes, which take 3 payload words.
    ko_cs_emit_debug_string(cs, buffer, len + 5);
    free(buffer);
  }
  va_end(copy);
}

} // namespace

// Allocates nothing: all pointers start null, so the first reservation sees no room and creates a
// buffer of at least `initial_size` dwords. Whatever the struct held before is overwritten without
// being released.
void ko_cs_init(ko_cs *cs, ko_device *dev, ko_cs_mode mode, uint32_t initial_size, const char *name) {
  memset(static_cast<void *>(cs), 0, sizeof(*cs));
  cs->mode = mode;
  cs->next_size = initial_size;
  cs->name = name;
  cs->device = dev;
}

// ko_cs_ensure_space returns at once for this mode, so packet emission does not compare against
// `end`; only a direct call to ko_cs_reserve_space does. The caller must size the memory for what
// it writes.
void ko_cs_init_external(ko_cs *cs, ko_device *dev, uint32_t *start, uint32_t *end, uint64_t iova,
                         bool writeable) {
  memset(static_cast<void *>(cs), 0, sizeof(*cs));
  cs->device = dev;
  cs->start = cs->cur = cs->reserved_end = start;
  cs->end = end;
  cs->mode = KO_CS_MODE_EXTERNAL;
  cs->external_iova = iova;
  cs->writeable = writeable;
}

// Both buffer lists stay empty, so ko_cs_current_bo falls back to `refcount_bo`. The suballocation
// may begin in the middle of that buffer, which is why offsets are measured from the buffer's own
// mapping and not from `start`.
void ko_cs_init_suballoc_borrowed(ko_cs *cs, ko_device *dev, const ko_suballoc_bo *suballoc) {
  memset(static_cast<void *>(cs), 0, sizeof(*cs));
  auto *map = static_cast<uint32_t *>(ko_suballoc_bo_map(suballoc));
  cs->device = dev;
  cs->start = cs->cur = cs->reserved_end = map;
  cs->end = map + suballoc->size / 4;
  cs->mode = KO_CS_MODE_SUB_STREAM;
  cs->refcount_bo = suballoc->bo;
  cs->borrowed_bo = true;
}

// The added reference is the one ko_cs_finish drops; clearing `borrowed_bo` is what makes it do
// so.
void ko_cs_init_suballoc(ko_cs *cs, ko_device *dev, const ko_suballoc_bo *suballoc) {
  ko_cs_init_suballoc_borrowed(cs, dev, suballoc);
  suballoc->bo->refcnt.fetch_add(1, std::memory_order_acq_rel);
  cs->borrowed_bo = false;
}

// Pointers and counts are cleared after release, so a second call drops no reference twice. A
// zeroed stream has no device and returns at once.
void ko_cs_finish(ko_cs *cs) {
  if (!cs->device) return;
  release_bos(cs, &cs->read_only, cs->read_only.bo_count);
  release_bos(cs, &cs->read_write, cs->read_write.bo_count);
  if (cs->refcount_bo && !cs->borrowed_bo) ko_bo_finish(cs->device, cs->refcount_bo);
  vk_free(&cs->device->vk.alloc, cs->entries);
  vk_free(&cs->device->vk.alloc, cs->read_only.bos);
  vk_free(&cs->device->vk.alloc, cs->read_write.bos);
  cs->entries = nullptr;
  cs->read_only.bos = cs->read_write.bos = nullptr;
  cs->refcount_bo = nullptr;
  cs->borrowed_bo = false;
  cs->entry_count = cs->entry_capacity = 0;
  cs->read_only.bo_count = cs->read_only.bo_capacity = 0;
  cs->read_write.bo_count = cs->read_write.bo_capacity = 0;
}

// Keeps one buffer per list for reuse and clears the error. External streams just go back to their
// first word. Others return to the read-only list, whichever was current before.
void ko_cs_reset(ko_cs *cs) {
  cs->error = VK_SUCCESS;
  if (cs->mode == KO_CS_MODE_EXTERNAL) {
    cs->cur = cs->reserved_end = cs->start;
    return;
  }
  keep_last(cs, &cs->read_only);
  keep_last(cs, &cs->read_write);
  if (cs->read_only.bo_count) {
    ko_bo *bo = cs->read_only.bos[0];
    cs->start = cs->cur = cs->reserved_end = bo_words(bo);
    cs->end = usable_end(bo);
  } else if (!cs->refcount_bo || in_sink(cs->cur)) {
    // Nothing to write into until the next reservation allocates: the write
    // position may point into the sink or into the writeable list's buffer.
    cs->start = cs->cur = cs->reserved_end = cs->end = nullptr;
  }
  // The saved position may point into a buffer that was just released, so it is moved to the start
  // of the one kept.
  if (cs->read_write.bo_count) cs->read_write.start = bo_words(cs->read_write.bos[0]);
  cs->entry_count = 0;
  cs->writeable = false;
}

// On success the current buffer has `n` free words, and a grow-mode stream also has a free entry
// slot, which close_chunk relies on. The buffer may have changed, so callers must read positions
// and addresses again afterwards.
VkResult ko_cs_reserve_space(ko_cs *cs, uint32_t n) {
  if (cs->error != VK_SUCCESS) return cs->error;

  if (uint32_t(cs->end - cs->cur) < n) {
    // Memory given by the caller cannot grow: writing past it is a recording
    // error, not a reason to allocate buffers nobody releases.
    if (cs->mode == KO_CS_MODE_EXTERNAL) return enter_error(cs, VK_ERROR_OUT_OF_HOST_MEMORY);

    // This has to happen before the new buffer joins the list, because close_chunk takes the last
    // buffer of the list as the one holding the words.
    close_chunk(cs);

    // The open blocks end where this buffer stops; each is re-opened at the
    // start of the next one.
    for (uint32_t i = 0; i < cs->cond_stack_depth; i++) {
      *cs->cond_dwords[i] = uint32_t(cs->cur - cs->cond_dwords[i] - 1);
      // Re-opening a block costs a header, a flag word and a count word. With two open blocks a
      // request for 10 words becomes 16.
      n += 3;
    }

    const uint32_t new_size = cs->next_size > n ? cs->next_size : n;

    ko_bo_array *list = current_list(cs);
    // The list slot is secured before the buffer exists, so a failure here leaves no buffer to
    // release.
    if (list->bo_count == list->bo_capacity &&
        !grow_array(cs->device, &list->bos, list->bo_count, &list->bo_capacity))
      return enter_error(cs, VK_ERROR_OUT_OF_HOST_MEMORY);

    ko_bo *bo;
    const ko_bo_alloc_flags flags =
        cs->writeable ? KO_BO_ALLOC_ALLOW_DUMP : ko_bo_alloc_flags(KO_BO_ALLOC_ALLOW_DUMP | KO_BO_ALLOC_GPU_READ_ONLY);
    VkResult result = ko_bo_init_new_explicit_iova(cs->device, nullptr, &bo, uint64_t(new_size) * 4, 0,
                                                   kStreamMemory, flags, nullptr, cs->name);
    if (result != VK_SUCCESS) return enter_error(cs, result);
    result = ko_bo_map(cs->device, bo, nullptr);
    if (result != VK_SUCCESS) {
      // The buffer is not in the list yet, so ko_cs_finish would not find it; it is released here.
      ko_bo_finish(cs->device, bo);
      return enter_error(cs, result);
    }
    if (ko_rmv_enabled(cs->device)) ko_rmv_log_cmd_buffer_bo_create(cs->device, bo);

    list->bos[list->bo_count++] = bo;
    cs->start = cs->cur = bo_words(bo);
    cs->end = cs->cur + new_size;

    if (cs->cond_stack_depth) {
      cs->reserved_end = cs->cur + n;
      for (uint32_t i = 0; i < cs->cond_stack_depth; i++) {
        // The new buffer already has room for these words, but close_chunk may have used the last
        // entry slot. This call then grows the entry array.
        if (cs->mode == KO_CS_MODE_GROW) ko_cs_ensure_space(cs, 3);
        ko_cs_emit_dword(cs, ko_pkt7_hdr(KO_CP_COND_REG_EXEC, 2));
        ko_cs_emit_dword(cs, cs->cond_flags[i]);
        ko_cs_emit_dword(cs, 0);
        // From here on the count to patch is the one in the new buffer. Going from the outermost
        // block inwards keeps the nesting as it was.
        cs->cond_dwords[i] = cs->cur - 1;
      }
      if (cs->error != VK_SUCCESS) return cs->error;
    }

    // With `next_size` 1024 and a request for 3000 words, this buffer gets 3000 and the next at
    // least 6000. The size never shrinks and doubling stops at the indirect buffer limit.
    const uint32_t doubled = 2 * new_size < KO_CS_MAX_BO_DWORDS ? 2 * new_size : KO_CS_MAX_BO_DWORDS;
    if (doubled > cs->next_size) cs->next_size = doubled;
  }

  cs->reserved_end = cs->cur + n;

  // Runs even when no new buffer was needed, since ko_cs_ensure_space also comes here when only
  // the entry slots have run out.
  if (cs->mode == KO_CS_MODE_GROW && cs->entry_count == cs->entry_capacity &&
      !grow_array(cs->device, &cs->entries, cs->entry_count, &cs->entry_capacity))
    return enter_error(cs, VK_ERROR_OUT_OF_HOST_MEMORY);

  return cs->error;
}

// Words written since the last cut are in no entry until this runs, so call it before another
// stream copies or calls this one's entries.
void ko_cs_end(ko_cs *cs) { close_chunk(cs); }

uint64_t ko_cs_get_cur_iova(const ko_cs *cs) {
  if (cs->error != VK_SUCCESS) return 0;
  // External streams are never cut into entries, so `start` still matches `external_iova`: 3 words
  // after address 0x1000 is 0x100c.
  if (cs->mode == KO_CS_MODE_EXTERNAL) return cs->external_iova + uint64_t(cs->cur - cs->start) * 4;
  const ko_bo *bo = current_bo(cs);
  return bo ? bo->iova + uint64_t(cs->cur - bo_words(bo)) * 4 : 0;
}

// Entries are copied but their buffers gain no reference, so `other` must keep them alive while
// they are in use. Closing the open chunk first keeps this stream's earlier words ahead of the
// added ones. On failure the entries already copied remain.
VkResult ko_cs_add_entries(ko_cs *cs, const ko_cs *other) {
  close_chunk(cs);
  for (uint32_t i = 0; i < other->entry_count; i++) {
    if (cs->entry_count == cs->entry_capacity &&
        !grow_array(cs->device, &cs->entries, cs->entry_count, &cs->entry_capacity))
      return VK_ERROR_OUT_OF_HOST_MEMORY;
    // This may fill the last slot; the next ko_cs_ensure_space notices and takes the slow path,
    // which makes room again.
    cs->entries[cs->entry_count++] = other->entries[i];
  }
  return VK_SUCCESS;
}

// Each list remembers its own write position across switches. A list not used before has null
// pointers, so the next reservation allocates its first buffer.
void ko_cs_set_writeable(ko_cs *cs, bool writeable) {
  if (cs->error != VK_SUCCESS || cs->writeable == writeable) return;
  close_chunk(cs);
  current_list(cs)->start = cs->start;
  cs->writeable = writeable;
  ko_bo_array *list = current_list(cs);
  cs->start = cs->cur = cs->reserved_end = list->start;
  cs->end = list->bo_count ? usable_end(list->bos[list->bo_count - 1]) : nullptr;
}

// The pool's own position stays at the piece's start while `sub` is open, so only one piece may be
// open at a time; another one begun earlier would receive the same words. ko_cs_end_sub_stream
// moves the pool on.
VkResult ko_cs_begin_sub_stream_aligned(ko_cs *pool, uint32_t count, uint32_t size, ko_cs *sub) {
  assert(size && (size & (size - 1)) == 0);
  const uint32_t need = count * size;
  // Unaligned pieces that fit a healthy pool (most draw-time groups) skip
  // the general reservation; what it would do reduces to these stores.
  if (size == 1 && pool->mode == KO_CS_MODE_SUB_STREAM && pool->error == VK_SUCCESS &&
      need <= uint32_t(pool->end - pool->cur)) {
    pool->reserved_end = pool->cur + need;
    pool->cur = pool->start;
    const ko_bo *bo = current_bo(pool);
    ko_cs_init_external(sub, pool->device, pool->start, pool->reserved_end,
                        bo ? bo->iova + uint64_t(pool->start - bo_words(bo)) * 4 : 0, pool->writeable);
    sub->reserved_end = sub->cur + need;
    return VK_SUCCESS;
  }
  VkResult result;
  if (need > uint32_t(pool->end - pool->cur)) {
    // A new buffer starts at offset 0, which is aligned.
    result = ko_cs_reserve_space(pool, need);
  } else {
    // With `start` at word 5 and `size` 4, the unsigned (4 - 5) % 4 is 3, which moves `start` to
    // word 8. The wrap-around gives the right result only because `size` is a power of two.
    uint32_t off = offset_words(pool, pool->start);
    result = ko_cs_reserve_space(pool, need + (size - off) % size);
    if (result == VK_SUCCESS) {
      // The added padding may have pushed the reservation into a new buffer, so the offset is read
      // again; at offset 0 no padding is applied.
      off = offset_words(pool, pool->start);
      pool->start += (size - off) % size;
    }
  }
  if (result != VK_SUCCESS) {
    // The caller can go on emitting into `sub`, whose words then land in the sink.
    make_error_stream(sub, result, pool->device);
    return result;
  }

  pool->cur = pool->start;
  ko_cs_init_external(sub, pool->device, pool->start, pool->reserved_end, ko_cs_get_cur_iova(pool),
                      pool->writeable);
  if (need <= uint32_t(sub->end - sub->cur))
    sub->reserved_end = sub->cur + need;
  else
    ko_cs_reserve_space(sub, need);
  return VK_SUCCESS;
}

// Reserved words that `sub` did not use return to the pool: after reserving 64 and writing 20, the
// entry has size 80 and the next piece starts right behind those 20 words.
ko_cs_entry ko_cs_end_sub_stream(ko_cs *pool, ko_cs *sub) {
  if (pool->error != VK_SUCCESS || sub->error != VK_SUCCESS) return {nullptr, 0, 0};
  close_chunk(sub);
  pool->cur = sub->cur;
  const ko_bo *bo = current_bo(pool);
  const ko_cs_entry entry = {bo, uint32_t(pool->cur - pool->start) * 4,
                             bo ? uint32_t(pool->start - bo_words(bo)) * 4 : 0};
  pool->start = pool->cur;
  return entry;
}

// On failure `out` is left unset. The block's words are not cleared, so the caller has to fill
// them. A zero `count` reserves nothing and gives a null `map`.
VkResult ko_cs_alloc(ko_cs *pool, uint32_t count, uint32_t size, ko_cs_memory *out) {
  assert(size && (size & (size - 1)) == 0);
  if (count == 0) {
    *out = {nullptr, 0xdead0000, false};
    return VK_SUCCESS;
  }
  // The extra `size - 1` words cover the worst padding. Two blocks of 8 reserve 23 words; from
  // word 13 they are placed at word 16 and the pool continues at word 32.
  VkResult result = ko_cs_reserve_space(pool, size - 1 + count * size);
  if (result != VK_SUCCESS) return result;

  const ko_bo *bo = current_bo(pool);
  const uint32_t off = (offset_words(pool, pool->start) + size - 1) & ~(size - 1);
  *out = {bo_words(bo) + off, bo->iova + uint64_t(off) * 4, pool->writeable};
  pool->start = pool->cur = out->map + count * size;
  return VK_SUCCESS;
}

// Rewinding before each emission means that a single emission has to fit the sink, not everything
// written after the error.
void ko_cs_rewind_sink(ko_cs *cs) {
  cs->cur = ko_cs_fail_sink;
  cs->reserved_end = ko_cs_fail_sink + KO_CS_FAIL_SINK_DWORDS;
}

VkResult ko_cs_begin_group_slow(ko_cs *pool, uint32_t size) {
  if (const VkResult result = ko_cs_reserve_space(pool, size); result != VK_SUCCESS) {
    // A pool already in error returns early from the reservation with `cur` wherever the last
    // write left it, so the rewind is needed here too.
    ko_cs_rewind_sink(pool);
    return result;
  }
  pool->cur = pool->start;
  return VK_SUCCESS;
}

// The pool has already moved past the whole block, so no matching end call is needed. The returned
// size is the full `size` whatever gets written; the caller must fill all of it, and it must fit
// in 16 bits.
ko_draw_state ko_cs_draw_state_begin(ko_cs *pool, ko_cs *stream, uint32_t size) {
  ko_cs_memory memory;
  VkResult result = ko_cs_alloc(pool, size, 1, &memory);
  if (result != VK_SUCCESS) {
    make_error_stream(stream, result, pool->device);
    return {0, 0, false};
  }
  ko_cs_init_external(stream, pool->device, memory.map, memory.map + size, memory.iova, memory.writeable);
  ko_cs_begin(stream);
  ko_cs_reserve_space(stream, size);
  return {memory.iova, uint16_t(size), memory.writeable};
}

// The size is what was really written, in dwords, and must fit in 16 bits. A failed piece gives a
// state of size 0.
ko_draw_state ko_cs_draw_state_end(ko_cs *pool, ko_cs *sub) {
  const ko_cs_entry entry = ko_cs_end_sub_stream(pool, sub);
  if (!entry.bo) return {0, 0, false};
  return {entry.bo->iova + entry.offset, uint16_t(entry.size / 4), false};
}

void ko_cs_call_entry(ko_cs *cs, const ko_cs_entry *entry) {
  // The empty entry of a failed piece has nothing to call.
  if (!entry->bo) return;
  ko_cs_emit_pkt7(cs, KO_CP_INDIRECT_BUFFER, 3);
  ko_cs_emit_u64(cs, entry->bo->iova + entry->offset);
  ko_cs_emit_dword(cs, entry->size / 4);
}

// Only finished entries are called, so `other` must have been ended first.
void ko_cs_call_stream(ko_cs *cs, const ko_cs *other) {
  for (uint32_t i = 0; i < other->entry_count; i++) ko_cs_call_entry(cs, &other->entries[i]);
}

void ko_cs_cond_begin(ko_cs *cs, uint32_t flags) {
  assert(cs->mode == KO_CS_MODE_GROW && cs->cond_stack_depth < KO_CS_MAX_COND_DEPTH);
  ko_cs_emit_pkt7(cs, KO_CP_COND_REG_EXEC, 2);
  ko_cs_emit_dword(cs, flags);
  ko_cs_emit_dword(cs, 0);
  // The block is recorded only after its three words are written. If emitting them changes
  // buffers, just the outer blocks are re-opened and this one is not opened twice.
  cs->cond_flags[cs->cond_stack_depth] = flags;
  cs->cond_dwords[cs->cond_stack_depth] = cs->cur - 1;
  cs->cond_stack_depth++;
}

void ko_cs_cond_end(ko_cs *cs) {
  assert(cs->cond_stack_depth > 0);
  const uint32_t i = --cs->cond_stack_depth;
  cs->cond_flags[i] = 0;
  // In error the count word may lie in a buffer the write position left.
  if (cs->error != VK_SUCCESS) return;
  uint32_t *count = cs->cond_dwords[i];
  // With the count word at word 12 and `cur` at word 20, the block holds 7 words. If the buffer
  // changed meanwhile, this covers only the part in the current one; the earlier part was patched
  // at the change.
  const uint32_t n = uint32_t(cs->cur - count - 1);
  // An empty block disappears, unless its words were already cut into an
  // entry.
  if (n == 0 && count - 2 >= cs->start)
    cs->cur -= 3;
  else
    *count = n;
}

void ko_packet_header_fault(uint32_t type, uint32_t field, uint32_t count) {
  fprintf(stderr, "ko_cs: type-%u packet header with field 0x%x and count 0x%x does not fit\n", type, field, count);
  abort();
}

uint64_t ko_cs_emit_data_nop(ko_cs *cs, const uint32_t *data, uint32_t count, uint32_t align) {
  if (cs->error != VK_SUCCESS) return 0;
  if (align == 0) align = 1;
  // The data must be contiguous, so it cannot be split across packets.
  const uint64_t words = uint64_t(count) + align - 1;
  if (words > 0x7fff) {
    enter_error(cs, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    return 0;
  }
  const uint32_t payload = uint32_t(words);
  ko_cs_emit_pkt7(cs, KO_CP_NOP, payload);
  // A failed reservation leaves only the sink; nothing is copied there.
  if (cs->error != VK_SUCCESS) return 0;
  // Read after the header is written, so this is the address of the first payload word. For 0x1004
  // and a 16-byte granule the data goes to 0x1010, a padding of 3 words.
  const uint64_t iova = ko_cs_get_cur_iova(cs);
  const uint64_t granule = uint64_t(align) * 4;
  const uint32_t pad = uint32_t(((iova + granule - 1) / granule * granule - iova) / 4);
  memcpy(cs->cur + pad, data, size_t(count) * 4);
  // Skips the whole payload, not just the data, so that `cur` agrees with the length in the
  // header.
  cs->cur += payload;
  return iova + uint64_t(pad) * 4;
}

void ko_cs_emit_debug_string(ko_cs *cs, const char *text, int length) {
  // The cap of 0xfffc bytes makes 0x3fff payload words; with the header that is exactly the 0x4000
  // dwords of the sink, so the copy below fits even in error.
  const int len = length < 0 ? 0 : (length > 0xfffc ? 0xfffc : length);
  const uint32_t words = uint32_t(len + 3) / 4;
  ko_cs_emit_pkt7(cs, KO_CP_NOP, words);
  const uint32_t whole = uint32_t(len) / 4;
  memcpy(cs->cur, text, size_t(whole) * 4);
  cs->cur += whole;
  // The tail goes through a zeroed word so that nothing past the text is read: 9 bytes become two
  // whole words and one holding the last byte and three zeros.
  if (len % 4) {
    uint32_t last = 0;
    memcpy(&last, text + whole * 4, size_t(len % 4));
    ko_cs_emit_dword(cs, last);
  }
}

void ko_cs_trace_start(u_trace_context *, ko_cs *cs, const char *format, ...) {
  va_list args;
  va_start(args, format);
  emit_marker(cs, kTraceStart, format, args);
  va_end(args);
}

void ko_cs_trace_end(u_trace_context *, ko_cs *cs, const char *format, ...) {
  va_list args;
  va_start(args, format);
  emit_marker(cs, kTraceEnd, format, args);
  va_end(args);
}

void ko_cs_trace_singular(u_trace_context *, ko_cs *cs, const char *format, ...) {
  va_list args;
  va_start(args, format);
  emit_marker(cs, kTraceSingular, format, args);
  va_end(args);
}

void ko_breadcrumbs_init(ko_device *dev) { dev->breadcrumbs_ctx = nullptr; }

// The context is freed only after its thread has been joined. With the null pointer set by
// ko_breadcrumbs_init there is nothing to stop.
void ko_breadcrumbs_finish(ko_device *dev) {
  ko_breadcrumbs_context *ctx = dev->breadcrumbs_ctx;
  if (!ctx || ctx->stop) return;
  ctx->stop = true;
  thrd_join(ctx->thread, nullptr);
  free(ctx);
  dev->breadcrumbs_ctx = nullptr;
}
