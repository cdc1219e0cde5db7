/*
 * Loads a Vulkan HAL module from a shared library and opens its device. Opening checks the module
 * record, calls its open method and then checks the device record, and the result is filled in
 * only after every check has passed. A failure undoes the steps taken so far, leaves the result
 * zeroed and returns -1 with a message. Closing goes in reverse, and the library must stay loaded
 * while its device is in use.
 */
#include <ombrel/hal_loader.h>

#include <dlfcn.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Returns -1 in every case so that callers can return its result directly. The message is cut to
// errlen, or dropped without a buffer.
int fail(char *err, size_t errlen, const char *fmt, ...) {
  if (err && errlen) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
  }
  return -1;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
ombrel_hal_open(const char *path, ombrel_hal *out, char *err, size_t errlen) {
  memset(out, 0, sizeof(*out));
  if (!path) path = getenv("OMBREL_DRIVER");
  if (!path || !*path) return fail(err, errlen, "no module path given and OMBREL_DRIVER is unset");

  void *dso = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!dso) return fail(err, errlen, "dlopen failed: %s", dlerror());

  auto *module = static_cast<const hwvulkan_module_t *>(dlsym(dso, HAL_MODULE_INFO_SYM_AS_STR));
  const char *why = nullptr;
  if (!module)
    why = "no HMI symbol";
  else if (module->common.tag != HARDWARE_MODULE_TAG)
    why = "bad module tag";
  else if (module->common.module_api_version != HWVULKAN_MODULE_API_VERSION_0_1)
    why = "unsupported module API version";
  else if (module->common.hal_api_version != HARDWARE_HAL_API_VERSION)
    why = "unsupported HAL API version";
  else if (!module->common.id || strcmp(module->common.id, HWVULKAN_HARDWARE_MODULE_ID) != 0)
    why = "module id is not \"vulkan\"";
  else if (!module->common.methods || !module->common.methods->open)
    why = "module has no open method";
  // why points to string literals in this file, so it is still readable after dlclose.
  if (why) {
    dlclose(dso);
    return fail(err, errlen, "%s: %s", path, why);
  }

  hw_device_t *dev = nullptr;
  int ret = module->common.methods->open(&module->common, HWVULKAN_DEVICE_0, &dev);
  if (ret != 0 || !dev) {
    dlclose(dso);
    return fail(err, errlen, "%s: open method failed (%d)", path, ret);
  }
  if (dev->tag != HARDWARE_DEVICE_TAG || dev->version != HWVULKAN_DEVICE_API_VERSION_0_1 ||
      dev->module != &module->common) {
    if (dev->close) dev->close(dev);
    dlclose(dso);
    return fail(err, errlen, "%s: malformed HAL device record", path);
  }
  out->dso = dso;
  out->module = module;
  out->device = reinterpret_cast<hwvulkan_device_t *>(dev);
  return 0;
}

extern "C" __attribute__((visibility("default"))) void ombrel_hal_close(ombrel_hal *hal) {
  // The device goes first because its close function is code inside the library.
  if (hal->device && hal->device->common.close) hal->device->common.close(&hal->device->common);
  if (hal->dso) dlclose(hal->dso);
  // Clearing the record makes a second close do nothing.
  memset(hal, 0, sizeof(*hal));
}
