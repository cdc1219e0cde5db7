// Named, typed configuration options. Values come from the declared
// defaults, then the built-in per-application tables, then settings of the
// option's own name, which win over everything.
#pragma once

#include <stdbool.h>
#include <stdint.h>

enum ucfOptionType : uint32_t {
  UCF_BOOL = 0,
  UCF_ENUM = 1,
  UCF_INT = 2,
  UCF_UINT64 = 3,
  UCF_FLOAT = 4,
  UCF_STRING = 5,
  UCF_SECTION = 6, // a section header of a description table, not an option
};

union ucfOptionValue {
  bool b;
  int32_t i; // enum and int
  float f;
  uint64_t u64;
  // In tables and caches a heap string they own; in a description, the
  // default text.
  const char *str;
};
static_assert(sizeof(ucfOptionValue) == 8);

struct ucfOptionDesc {
  const char *desc; // for a section header, its title
  const char *name; // null for a section header
  ucfOptionType type;
  // A range whose minimum equals its maximum is unbounded.
  ucfOptionValue range_min;
  ucfOptionValue range_max;
  ucfOptionValue def;
  char enum_desc[320]; // not read
};

struct ucfOptionEntry {
  char *name; // null for an empty slot
  ucfOptionType type;
  ucfOptionValue range_min;
  ucfOptionValue range_max;
};

// Both the option table built from the descriptions and a per-instance
// cache; a cache shares the entries of its table and owns its values.
struct ucfOptionCache {
  ucfOptionEntry *info;
  ucfOptionValue *values;
  uint32_t table_size_log2; // always 7: 128 slots
};

// The running application, as the driver describes it.
struct ucfConfigQuery {
  int32_t screen;
  const char *driver_name;
  const char *kernel_driver_name; // may be null
  const char *device_name;        // may be null
  const char *application_name;   // null reads as ""
  uint32_t application_version;
  const char *engine_name; // null reads as ""
  uint32_t engine_version;
  uint8_t reserved[16];
};

void ucfParseOptionInfo(ucfOptionCache *info, const ucfOptionDesc *descs, unsigned count);
void ucfParseConfigFiles(ucfOptionCache *cache, const ucfOptionCache *info,
                         const ucfConfigQuery *query);

// A name that was never declared reads as false, 0, 0.0 or null.
bool ucfQueryOptionb(const ucfOptionCache *cache, const char *name);
int32_t ucfQueryOptioni(const ucfOptionCache *cache, const char *name);
float ucfQueryOptionf(const ucfOptionCache *cache, const char *name);
const char *ucfQueryOptionstr(const ucfOptionCache *cache, const char *name);

void ucfDestroyOptionCache(ucfOptionCache *cache);
void ucfDestroyOptionInfo(ucfOptionCache *info);
// Frees the executable name the tables match; see util_release_process_caches.
void ucfReleaseExecutableName(void);

// Warnings about the built-in tables: written to stderr as "libGL: <text>"
// only when LIBGL_DEBUG is set and does not contain "quiet".
void __ucfUtilMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));
