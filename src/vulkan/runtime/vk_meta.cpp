/*
 * Keeps a device-wide cache of internal Vulkan objects and records rectangle draws for meta
 * operations. Callers look an object up by type and key bytes, create it on a miss and pass it to
 * vk_meta_cache_object, which settles races between threads and returns the handle to continue
 * with. Lookups and inserts run under cache_lock; setup and teardown do not take it. The draws set
 * one viewport around their rectangles, then write clip-space vertices into buffers owned by the
 * command buffer.
 */
#include "vulkan/runtime/vk_meta.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/hash_table.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_device.h"

namespace {

// The hashed object type seeds the hash of the bytes, so equal bytes used for two types normally
// get different hashes.
uint32_t cache_key_hash(const void *p) {
  auto *k = static_cast<const vk_meta_cache_key *>(p);
  return _zuna_hash_data_with_seed(k->data, k->key_size, _zuna_hash_u32(&k->object_type));
}

// Sizes are compared first, so memcmp stays inside both keys. Bytes are compared raw: a struct
// used as a key needs its padding set to fixed values.
bool cache_key_equal(const void *a, const void *b) {
  auto *ka = static_cast<const vk_meta_cache_key *>(a);
  auto *kb = static_cast<const vk_meta_cache_key *>(b);
  return ka->object_type == kb->object_type && ka->key_size == kb->key_size &&
         memcmp(ka->data, kb->data, ka->key_size) == 0;
}

// One heap block: the header, then the key bytes it points at.
vk_meta_cache_key *new_key(VkObjectType type, const void *data, size_t size) {
  auto *k = static_cast<vk_meta_cache_key *>(malloc(sizeof(vk_meta_cache_key) + size));
  if (!k) return nullptr;
  k->object_type = uint32_t(type);
  k->key_size = uint32_t(size);
  k->data = k + 1;
  memcpy(k + 1, data, size);
  return k;
}

vk_object_base *as_object(uint64_t handle) { return reinterpret_cast<vk_object_base *>(uintptr_t(handle)); }

} // namespace

VkResult vk_meta_device_init(vk_device *device, vk_meta_device *meta) {
  (void)device;
  // Clears pipeline_cache, batch_buffer_limit and bind_and_map_buffer too, so a driver has to set
  // them after this call, not before.
  memset(meta, 0, sizeof(*meta));
  meta->cache = _zuna_hash_table_create(nullptr, cache_key_hash, cache_key_equal);
  meta->cache_lock = 0;
  meta->draw_rects_hook = vk_meta_draw_rects;
  meta->draw_volume_hook = vk_meta_draw_volume;
  return meta->cache ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
}

void vk_meta_device_finish(vk_device *device, vk_meta_device *meta) {
  if (!meta->cache) return;
  // Runs without cache_lock, so no other thread may still use the cache. Keys and objects are
  // released here, hence no delete callback below.
  hash_table_foreach(meta->cache, entry) {
    free(const_cast<void *>(entry->key));
    vk_meta_destroy_object(device, static_cast<vk_object_base *>(entry->data));
  }
  _zuna_hash_table_destroy(meta->cache, nullptr);
  meta->cache = nullptr;
}

// Returns 0 on a miss. The search key borrows the caller's bytes, so a lookup allocates nothing.
uint64_t vk_meta_lookup_object(vk_meta_device *meta, VkObjectType type, const void *key_data, size_t key_size) {
  vk_meta_cache_key key = {uint32_t(type), uint32_t(key_size), key_data};
  uint32_t hash = cache_key_hash(&key);
  futex_mutex_lock(&meta->cache_lock);
  hash_table_entry *e = _zuna_hash_table_search_pre_hashed(meta->cache, hash, &key);
  void *obj = e ? e->data : nullptr;
  futex_mutex_unlock(&meta->cache_lock);
  return uint64_t(uintptr_t(obj));
}

uint64_t vk_meta_cache_object(vk_device *device, vk_meta_device *meta, const void *key_data, size_t key_size,
                              VkObjectType type, uint64_t handle) {
  vk_meta_cache_key *key = new_key(type, key_data, key_size);
  if (!key) return handle; // not cached; the caller still owns a working object
  uint32_t hash = cache_key_hash(key);
  futex_mutex_lock(&meta->cache_lock);
  // Searches again under the lock that also covers the insert. If threads A and B both missed and
  // A inserts first, B finds A's entry here, destroys its own object and returns A's.
  hash_table_entry *e = _zuna_hash_table_search_pre_hashed(meta->cache, hash, key);
  void *cached = e ? e->data : nullptr;
  bool inserted = false;
  if (!e) inserted = _zuna_hash_table_insert_pre_hashed(meta->cache, hash, key, as_object(handle)) != nullptr;
  futex_mutex_unlock(&meta->cache_lock);
  if (inserted) return handle;
  free(key);
  if (!cached) return handle; // the table could not grow: leave the object uncached
  vk_meta_destroy_object(device, as_object(handle));
  return uint64_t(uintptr_t(cached));
}

VkResult vk_meta_get_pipeline_layout(vk_device *device, vk_meta_device *meta,
                                     const VkDescriptorSetLayoutCreateInfo *desc_info,
                                     const VkPushConstantRange *push_range, const void *key_data, size_t key_size,
                                     VkPipelineLayout *layout_out) {
  // A hit ignores desc_info and push_range, so the key bytes must determine both. The same bytes
  // also key the descriptor set layout; the object type keeps the two entries apart.
  uint64_t cached = vk_meta_lookup_object(meta, VK_OBJECT_TYPE_PIPELINE_LAYOUT, key_data, key_size);
  if (cached) {
    *layout_out = reinterpret_cast<VkPipelineLayout>(cached);
    return VK_SUCCESS;
  }
  VkDevice dev = vk_device_to_handle(device);
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  if (desc_info) {
    uint64_t s = vk_meta_lookup_object(meta, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, key_data, key_size);
    if (!s) {
      VkDescriptorSetLayout created;
      VkResult r = device->dispatch_table.CreateDescriptorSetLayout(dev, desc_info, nullptr, &created);
      if (r != VK_SUCCESS) return r;
      // Cached on its own, so if the pipeline layout fails below, a later call can reuse it. The
      // result may be another thread's object.
      s = vk_meta_cache_object(device, meta, key_data, key_size, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT,
                               reinterpret_cast<uint64_t>(created));
    }
    set_layout = reinterpret_cast<VkDescriptorSetLayout>(s);
  }
  VkPipelineLayoutCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  info.setLayoutCount = desc_info ? 1 : 0;
  info.pSetLayouts = desc_info ? &set_layout : nullptr;
  info.pushConstantRangeCount = push_range ? 1 : 0;
  info.pPushConstantRanges = push_range;
  VkPipelineLayout layout;
  VkResult r = device->dispatch_table.CreatePipelineLayout(dev, &info, nullptr, &layout);
  if (r != VK_SUCCESS) return r;
  *layout_out = reinterpret_cast<VkPipelineLayout>(vk_meta_cache_object(
      device, meta, key_data, key_size, VK_OBJECT_TYPE_PIPELINE_LAYOUT, reinterpret_cast<uint64_t>(layout)));
  return VK_SUCCESS;
}

namespace {
// A counter rather than a flag, because leaving a nested scope must not end the outer one. Each
// thread has its own.
thread_local unsigned internal_depth;
}
vk_meta_internal_scope::vk_meta_internal_scope() { internal_depth++; }
vk_meta_internal_scope::~vk_meta_internal_scope() { internal_depth--; }
bool vk_meta_internal_scope::active() { return internal_depth != 0; }

// Creates without a lookup, so callers should try vk_meta_lookup_object first. On failure
// pipeline_out is left unwritten.
VkResult vk_meta_create_compute_pipeline(vk_device *device, vk_meta_device *meta,
                                         const VkComputePipelineCreateInfo *info, const void *key_data,
                                         size_t key_size, VkPipeline *pipeline_out) {
  VkPipeline pipeline;
  const vk_meta_internal_scope internal;
  VkResult r = device->dispatch_table.CreateComputePipelines(vk_device_to_handle(device), meta->pipeline_cache, 1,
                                                             info, nullptr, &pipeline);
  if (r != VK_SUCCESS) return r;
  *pipeline_out = reinterpret_cast<VkPipeline>(vk_meta_cache_object(device, meta, key_data, key_size,
                                                                    VK_OBJECT_TYPE_PIPELINE,
                                                                    reinterpret_cast<uint64_t>(pipeline)));
  return VK_SUCCESS;
}

VkResult vk_meta_create_buffer(vk_command_buffer *cmd, vk_meta_device *meta, const VkBufferCreateInfo *info,
                               VkBuffer *buffer_out) {
  (void)meta;
  vk_device *device = cmd->base.device;
  VkResult r = device->dispatch_table.CreateBuffer(vk_device_to_handle(device), info, nullptr, buffer_out);
  if (r != VK_SUCCESS) return r;
  // From here the command buffer's list owns the buffer and keeps it alive until
  // vk_meta_object_list_reset; callers must not destroy it.
  util_dynarray_append(&cmd->meta_objects.arr, vk_object_base *, reinterpret_cast<vk_object_base *>(*buffer_out));
  return VK_SUCCESS;
}

namespace {

// Smallest power of two, at least 2, not below any bound.
uint32_t extent_of(uint32_t ored_minus_one) {
  // Only the top set bit matters. Setting bit 0 avoids __builtin_clz(0), which is undefined, and
  // gives the minimum of 2. For 799 there are 22 leading zeros, so 1 << 10 gives 1024.
  uint32_t v = ored_minus_one | 1;
  return uint32_t(1ull << (32 - __builtin_clz(v)));
}

void depth_range(uint32_t count, const vk_meta_draw_rect *rects, float *min, float *max) {
  bool all_unit = true;
  float zmin = NAN;
  for (uint32_t i = 0; i < count; i++) {
    float z = rects[i].z;
    // Written as a negated range test so that a NaN depth also clears all_unit.
    if (!(z >= 0.0f && z <= 1.0f)) all_unit = false;
    if (std::isnan(zmin) || z < zmin) zmin = z;
  }
  if (all_unit) {
    *min = 0.0f;
    *max = 1.0f;
  } else {
    // Rectangles outside [0, 1] draw at one depth: the smallest given.
    *min = *max = zmin;
  }
}

void set_viewport_and_scissor(vk_command_buffer *cmd, uint32_t count, const vk_meta_draw_rect *rects,
                              float *scale_x, float *scale_y) {
  uint32_t xs = 0, ys = 0;
  for (uint32_t i = 0; i < count; i++) {
    // The OR keeps the top bit of the largest value. Right edges 300 and 700 give 299 | 699, whose
    // top bit is 512, so the width becomes 1024.
    xs |= rects[i].x1 - 1;
    ys |= rects[i].y1 - 1;
  }
  uint32_t w = extent_of(xs), h = extent_of(ys);
  VkViewport vp = {0, 0, float(w), float(h), 0, 1};
  depth_range(count, rects, &vp.minDepth, &vp.maxDepth);
  VkRect2D sc = {{0, 0}, {w, h}};
  const auto &d = cmd->base.device->dispatch_table;
  VkCommandBuffer h_cmd = vk_command_buffer_to_handle(cmd);
  d.CmdSetViewport(h_cmd, 0, 1, &vp);
  d.CmdSetScissor(h_cmd, 0, 1, &sc);
  *scale_x = 2.0f / float(w);
  *scale_y = 2.0f / float(h);
}

// Layout of vertex binding 0: position at offset 0, integer layer at offset 12. Pipelines used
// with these draws must read it the same way.
struct vertex {
  float x, y, z;
  uint32_t layer;
};

// Maps pixels to clip space: at width 1024 the scale is 2/1024, so x = 0 gives -1, 512 gives 0 and
// 1024 gives 1.
void write_rect(vertex *v, const vk_meta_draw_rect &r, float sx, float sy) {
  float x0 = std::fma(float(r.x0), sx, -1.0f), x1 = std::fma(float(r.x1), sx, -1.0f);
  float y0 = std::fma(float(r.y0), sy, -1.0f), y1 = std::fma(float(r.y1), sy, -1.0f);
  const float corners[6][2] = {{x0, y1}, {x0, y0}, {x1, y1}, {x1, y0}, {x1, y1}, {x0, y0}};
  for (int i = 0; i < 6; i++) v[i] = {corners[i][0], corners[i][1], r.z, r.layer};
}

// A vertex buffer of count rectangles with memory mapped; null on failure.
VkBuffer vertex_buffer(vk_command_buffer *cmd, vk_meta_device *meta, uint32_t count, vertex **map) {
  uint32_t family = cmd->pool->queue_family;
  VkBufferCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = uint64_t(count) * 6 * sizeof(vertex);
  info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.queueFamilyIndexCount = 1;
  info.pQueueFamilyIndices = &family;
  VkBuffer buf;
  if (vk_meta_create_buffer(cmd, meta, &info, &buf) != VK_SUCCESS) return VK_NULL_HANDLE;
  void *p = nullptr;
  // A missing hook counts as failure. The buffer is not destroyed on this path, since the command
  // buffer's list already holds it.
  if (!meta->bind_and_map_buffer || meta->bind_and_map_buffer(cmd, meta, buf, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
  *map = static_cast<vertex *>(p);
  return buf;
}

} // namespace

void vk_meta_draw_rects(vk_command_buffer *cmd, vk_meta_device *meta, uint32_t rect_count,
                        const vk_meta_draw_rect *rects) {
  if (rect_count == 0) return;
  float sx, sy;
  // Computed once over all rectangles, so the batches share one scale. Viewport, scissor and
  // vertex binding 0 are not restored afterwards.
  set_viewport_and_scissor(cmd, rect_count, rects, &sx, &sy);
  const auto &d = cmd->base.device->dispatch_table;
  VkCommandBuffer h_cmd = vk_command_buffer_to_handle(cmd);
  // A limit below one rectangle still draws one per buffer.
  uint32_t per_batch = meta->batch_buffer_limit ? meta->batch_buffer_limit / 72 : rect_count;
  if (per_batch == 0) per_batch = 1;
  for (uint32_t done = 0; done < rect_count;) {
    // The last batch takes what is left: 5 rectangles at 2 per batch draw 12, 12 and 6 vertices.
    uint32_t n = rect_count - done < per_batch ? rect_count - done : per_batch;
    vertex *map;
    VkBuffer buf = vertex_buffer(cmd, meta, n, &map);
    if (!buf) return;
    for (uint32_t i = 0; i < n; i++) write_rect(map + 6 * i, rects[done + i], sx, sy);
    VkDeviceSize offset = 0;
    d.CmdBindVertexBuffers(h_cmd, 0, 1, &buf, &offset);
    d.CmdDraw(h_cmd, 6 * n, 1, 0, 0);
    done += n;
  }
}

void vk_meta_draw_volume(vk_command_buffer *cmd, vk_meta_device *meta, const vk_meta_draw_rect *rect,
                         uint32_t layer_count) {
  float sx, sy;
  set_viewport_and_scissor(cmd, 1, rect, &sx, &sy);
  vertex *map;
  VkBuffer buf = vertex_buffer(cmd, meta, 1, &map);
  if (!buf) return;
  write_rect(map, *rect, sx, sy);
  const auto &d = cmd->base.device->dispatch_table;
  VkCommandBuffer h_cmd = vk_command_buffer_to_handle(cmd);
  VkDeviceSize offset = 0;
  d.CmdBindVertexBuffers(h_cmd, 0, 1, &buf, &offset);
  // One instance per layer. The instances read the same six vertices with the same rect->layer, so
  // only the instance index tells them apart.
  d.CmdDraw(h_cmd, 6, layer_count, 0, 0);
}
