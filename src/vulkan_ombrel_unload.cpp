// The driver library's own code: loaders open and close it per instance
// (the Khronos loader does), so what the process-lifetime caches hold is
// given back when it is unloaded, and leak checkers see a clean cycle.
#include "util/u_process.h"
#include "vulkan/runtime/vk_android.h"

__attribute__((destructor)) static void release_on_unload(void) {
  vk_android_release_ugralloc();
  util_release_process_caches();
}
