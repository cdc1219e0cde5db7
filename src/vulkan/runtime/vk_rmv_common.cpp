/*
 * Records a device's memory trace as the program runs. Tokens are appended to one growing array
 * under a futex lock, and a hash table gives each tracked object a small numeric id. Init has to
 * run first, since the other functions work on the array and table it sets up. The logging path
 * checks is_enabled, takes the lock and appends, while the emit and _locked functions expect the
 * lock to be held already. Finish frees the memory that tokens own before it drops the array.
 */
#include "vulkan/runtime/vk_rmv_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/hash_table.h"
#include "util/os_time.h"
#include "vulkan/runtime/vk_device.h"

namespace {

// Payload bytes each token type uses.
size_t payload_size(vk_rmv_token_type type) {
  // The emitter copies exactly this many bytes, so a new token type needs a case here; a type
  // without one yields 0 and is logged with a zeroed payload.
  switch (type) {
  case VK_RMV_TOKEN_TYPE_USERDATA: return sizeof(vk_rmv_userdata_token);
  case VK_RMV_TOKEN_TYPE_MISC: return sizeof(vk_rmv_misc_token);
  case VK_RMV_TOKEN_TYPE_RESOURCE_BIND: return sizeof(vk_rmv_resource_bind_token);
  case VK_RMV_TOKEN_TYPE_RESOURCE_REFERENCE: return sizeof(vk_rmv_resource_reference_token);
  case VK_RMV_TOKEN_TYPE_PAGE_TABLE_UPDATE: return sizeof(vk_rmv_page_table_update_token);
  case VK_RMV_TOKEN_TYPE_CPU_MAP: return sizeof(vk_rmv_cpu_map_token);
  case VK_RMV_TOKEN_TYPE_VIRTUAL_FREE: return sizeof(vk_rmv_virtual_free_token);
  case VK_RMV_TOKEN_TYPE_VIRTUAL_ALLOCATE: return sizeof(vk_rmv_virtual_allocate_token);
  case VK_RMV_TOKEN_TYPE_RESOURCE_CREATE: return sizeof(vk_rmv_resource_create_token);
  case VK_RMV_TOKEN_TYPE_RESOURCE_DESTROY: return sizeof(vk_rmv_resource_destroy_token);
  }
  return 0;
}

static_assert(sizeof(vk_rmv_userdata_token) == 16 && sizeof(vk_rmv_misc_token) == 4);
static_assert(sizeof(vk_rmv_resource_bind_token) == 24 && sizeof(vk_rmv_resource_reference_token) == 16);
static_assert(sizeof(vk_rmv_page_table_update_token) == 40 && sizeof(vk_rmv_cpu_map_token) == 16);
static_assert(sizeof(vk_rmv_virtual_free_token) == 8 && sizeof(vk_rmv_virtual_allocate_token) == 24);
// The image description is the largest member: 16 bytes up to the union plus 120 for the image
// give 136.
static_assert(sizeof(vk_rmv_resource_create_token) <= 136 && sizeof(vk_rmv_resource_destroy_token) == 4);

} // namespace

void vk_memory_trace_init(vk_device *device, const vk_rmv_device_desc *device_info) {
  vk_memory_trace_state *state = &device->memory_trace_data;
  state->device_info = *device_info;
  util_dynarray_init(&state->tokens, nullptr);
  state->token_mtx = 0;
  // Ids start at 1 because they are stored as pointer values, and an id of 0 would look like a
  // failed lookup.
  state->next_resource_id = 1;
  state->handle_table = _zuna_hash_table_u64_create(nullptr);
  state->is_enabled = state->handle_table != nullptr;
}

void vk_memory_trace_finish(vk_device *device) {
  vk_memory_trace_state *state = &device->memory_trace_data;
  if (!state->is_enabled) return;
  util_dynarray_foreach (&state->tokens, vk_rmv_token, t) {
    // Only these two payloads own heap memory. The type is tested first because the payloads share
    // a union.
    if (t->type == VK_RMV_TOKEN_TYPE_USERDATA) free(t->data.userdata.name);
    else if (t->type == VK_RMV_TOKEN_TYPE_RESOURCE_CREATE &&
             t->data.resource_create.type == VK_RMV_RESOURCE_TYPE_DESCRIPTOR_POOL)
      free(t->data.resource_create.descriptor_pool.pool_sizes);
  }
  util_dynarray_fini(&state->tokens);
  if (state->handle_table->table.entry_count)
    fprintf(stderr, "zuna: Unfreed resources detected at device destroy, there may be memory leaks!\n");
  _zuna_hash_table_u64_destroy(state->handle_table);
  state->handle_table = nullptr;
  state->is_enabled = false;
}

void vk_rmv_emit_token(vk_memory_trace_state *state, vk_rmv_token_type type, const void *data) {
  vk_rmv_token *t = util_dynarray_grow(&state->tokens, vk_rmv_token, 1);
  if (!t) return;
  memset(t, 0, sizeof(*t));
  t->type = type;
  t->timestamp = uint64_t(os_time_get_nano());
  // Pointers are copied, not what they point to, so the log takes over the names and pool sizes.
  memcpy(&t->data, data, payload_size(type));
}

uint32_t vk_rmv_get_resource_id_locked(vk_device *device, uint64_t key) {
  vk_memory_trace_state *state = &device->memory_trace_data;
  if (void *id = _zuna_hash_table_u64_search(state->handle_table, key)) return uint32_t(uintptr_t(id));
  // Removing a key does not free its number: with two keys holding 1 and 2, removing the first and
  // looking it up again yields 3.
  const uint32_t id = state->next_resource_id++;
  _zuna_hash_table_u64_insert(state->handle_table, key, reinterpret_cast<void *>(uintptr_t(id)));
  return id;
}

// Drops the mapping and logs nothing, so a caller that needs the id for a destroy token must fetch
// it first.
void vk_rmv_destroy_resource_id_locked(vk_device *device, uint64_t key) {
  _zuna_hash_table_u64_remove(device->memory_trace_data.handle_table, key);
}

void vk_rmv_log_misc_token(vk_device *device, vk_rmv_misc_type type) {
  vk_memory_trace_state *state = &device->memory_trace_data;
  if (!state->is_enabled) return;
  futex_mutex_lock(&state->token_mtx);
  const vk_rmv_misc_token misc = {type};
  vk_rmv_emit_token(state, VK_RMV_TOKEN_TYPE_MISC, &misc);
  futex_mutex_unlock(&state->token_mtx);
}
