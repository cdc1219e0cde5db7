// Hardware-module and hardware-device records as the platform loader reads
// them from a module's exported HMI symbol. Our own declaration of that fixed
// layout; the static checks below pin every offset on 64-bit targets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The first character lands in the top byte, so ('H','W','M','T') gives 0x48574d54. Casting to
// uint32_t before the shift keeps the top byte out of a signed int's sign bit.
#define MAKE_TAG_CONSTANT(A, B, C, D) \
  (((uint32_t)(A) << 24) | ((uint32_t)(B) << 16) | ((uint32_t)(C) << 8) | (uint32_t)(D))

#define HARDWARE_MODULE_TAG MAKE_TAG_CONSTANT('H', 'W', 'M', 'T')
#define HARDWARE_DEVICE_TAG MAKE_TAG_CONSTANT('H', 'W', 'D', 'T')

// Major goes in the high byte and minor in the low one: (1, 0) gives 0x0100, which fits the module
// record's 16-bit version fields.
#define HARDWARE_MAKE_API_VERSION(maj, min) ((((uint16_t)(maj)) << 8) | ((uint16_t)(min) & 0xff))
// The 32-bit form for hw_device_t.version: (0, 1, 0) gives 0x00010000.
#define HARDWARE_MAKE_API_VERSION_2(maj, min, hdr) \
  ((((uint32_t)(maj) & 0xff) << 24) | (((uint32_t)(min) & 0xff) << 16) | ((uint32_t)(hdr) & 0xffff))
#define HARDWARE_HAL_API_VERSION HARDWARE_MAKE_API_VERSION(1, 0)

// A module defines its record under this bare identifier, and a loader looks up the string form,
// so the two must spell the same name.
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

typedef struct hw_module_methods_t {
  int (*open)(const struct hw_module_t *module, const char *id, struct hw_device_t **device);
} hw_module_methods_t;

typedef struct hw_module_t {
  uint32_t tag;
  uint16_t module_api_version;
  uint16_t hal_api_version;
  const char *id;
  const char *name;
  const char *author;
  struct hw_module_methods_t *methods;
  void *dso;
  // Fills the record to its fixed size: 48 + 25 * 8 = 248 bytes on 64-bit targets.
  uintptr_t reserved[32 - 7];
} hw_module_t;

typedef struct hw_device_t {
  uint32_t tag;
  uint32_t version;
  struct hw_module_t *module;
  // Keeps close at its fixed place: 16 + 12 * 8 = 112 on 64-bit targets.
  uintptr_t reserved[12];
  int (*close)(struct hw_device_t *device);
} hw_device_t;

#ifdef __cplusplus
}
// On 32-bit targets the first operand is true, so these checks pass without testing the layout.
static_assert(sizeof(void *) != 8 || sizeof(hw_module_t) == 248, "hw_module_t layout");
static_assert(sizeof(void *) != 8 || offsetof(hw_module_t, id) == 8, "hw_module_t.id");
static_assert(sizeof(void *) != 8 || offsetof(hw_module_t, methods) == 32, "hw_module_t.methods");
static_assert(sizeof(void *) != 8 || offsetof(hw_module_t, dso) == 40, "hw_module_t.dso");
static_assert(sizeof(void *) != 8 || offsetof(hw_module_t, reserved) == 48, "hw_module_t.reserved");
static_assert(sizeof(void *) != 8 || offsetof(hw_device_t, module) == 8, "hw_device_t.module");
static_assert(sizeof(void *) != 8 || offsetof(hw_device_t, close) == 112, "hw_device_t.close");
static_assert(sizeof(void *) != 8 || sizeof(hw_device_t) == 120, "hw_device_t layout");
#endif
