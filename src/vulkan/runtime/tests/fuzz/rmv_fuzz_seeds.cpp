// Seeds of the capture-reader fuzz target: a capture holding one token of
// each kind the driver logs, written into the corpus folder given.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "util/hash_table.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_rmv_common.h"

// Builds a zeroed device, starts its memory trace, emits seven tokens by hand and writes them to
// seed.rmv in the folder given. The tokens tell one story: resource 1 is created, bound at
// 0x100000000 and destroyed, and the page-table, allocation and map tokens use that address too.
int main(int argc, char **argv) {
  if (argc < 2) return 1;
  auto dev = std::make_unique<vk_device>();
  // No real device is created, so zeroed memory stands for its fields; the trace must be
  // initialised after this, or its state would be wiped.
  memset(static_cast<void *>(dev.get()), 0, sizeof(vk_device));
  vk_rmv_device_desc desc = {};
  vk_memory_trace_init(dev.get(), &desc);
  vk_memory_trace_state *s = &dev->memory_trace_data;
  const vk_rmv_page_table_update_token p = {0x100000000ull, 0x100000000ull, 2, 4096, 0, false, 1};
  vk_rmv_emit_token(s, VK_RMV_TOKEN_TYPE_PAGE_TABLE_UPDATE, &p);
  const vk_rmv_virtual_allocate_token a = {2, 0, 0, 0x100000000ull, 4};
  vk_rmv_emit_token(s, VK_RMV_TOKEN_TYPE_VIRTUAL_ALLOCATE, &a);
  vk_rmv_resource_create_token c = {};
  c.resource_id = 1;
  c.type = VK_RMV_RESOURCE_TYPE_BUFFER;
  c.buffer = {0, 0x20, 4096};
  vk_rmv_emit_token(s, VK_RMV_TOKEN_TYPE_RESOURCE_CREATE, &c);
  const vk_rmv_resource_bind_token b = {0x100000000ull, 4096, false, 1};
  vk_rmv_emit_token(s, VK_RMV_TOKEN_TYPE_RESOURCE_BIND, &b);
  const vk_rmv_userdata_token u = {strdup("seed"), 1};
  vk_rmv_emit_token(s, VK_RMV_TOKEN_TYPE_USERDATA, &u);
  const vk_rmv_cpu_map_token m = {0x100000000ull, false};
  vk_rmv_emit_token(s, VK_RMV_TOKEN_TYPE_CPU_MAP, &m);
  const vk_rmv_resource_destroy_token d = {1};
  vk_rmv_emit_token(s, VK_RMV_TOKEN_TYPE_RESOURCE_DESTROY, &d);
  const std::string path = std::string(argv[1]) + "/seed.rmv";
  // The result is kept rather than returned at once, so the teardown below runs after a failed
  // write too.
  const int r = vk_rmv_write_capture(s, path.c_str());
  _zuna_hash_table_u64_clear(s->handle_table);
  vk_memory_trace_finish(dev.get());
  return r == 0 ? 0 : 1;
}
