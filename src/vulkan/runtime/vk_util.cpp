/*
 * Parses a dotted version string and packs the version one step below it, borrowing from the next
 * higher part when the lower ones are zero.
 */
#include "vulkan/runtime/vk_util.h"

#include <cstdlib>
#include <cstring>

#ifndef OMBREL_VERSION
#define OMBREL_VERSION "0.0.0"
#endif

uint32_t vk_driver_version_from_string(const char *version) {
  int major = atoi(version);
  const char *dot = strchr(version, '.');
  // A missing part counts as 0, so "7.1" gives 7.0.99.
  int minor = dot ? atoi(dot + 1) : 0;
  const char *dot2 = dot ? strchr(dot + 1, '.') : nullptr;
  int patch = dot2 ? atoi(dot2 + 1) : 0;
  if (patch > 0) {
    patch--;
  } else if (minor > 0) {
    minor--;
    patch = 99;
  } else {
    major--;
    minor = 99;
    patch = 99;
  }
  return VK_MAKE_VERSION(static_cast<uint32_t>(major), static_cast<uint32_t>(minor), static_cast<uint32_t>(patch));
}

uint32_t vk_get_driver_version(void) { return vk_driver_version_from_string(OMBREL_VERSION); }
