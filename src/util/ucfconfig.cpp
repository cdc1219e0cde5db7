/*
 * Resolves named options in two stages. ucfParseOptionInfo hashes the descriptions into a table,
 * stores the defaults and replaces them with legal settings found by os_get_option.
 * ucfParseConfigFiles copies those values into a cache and lets matching rows of the built-in
 * tables overwrite them, except where a setting of the option's name exists. Queries look names up
 * through the entries a cache shares with its table, so the table must outlive its caches. String
 * values are heap copies, one per table or cache.
 */
#include "util/ucfconfig.h"

#include <blake3.h>
#include <regex.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "util/os_file.h"
#include "util/os_misc.h"
#include "util/u_process.h"
#include "util/ucfconf.h"

namespace {

constexpr uint32_t table_size_log2 = 7;
constexpr uint32_t table_size = 1u << table_size_log2;
constexpr uint32_t no_slot = UINT32_MAX;
constexpr size_t max_string = 1024;

#define CHECK_ALLOC(p)                                                 \
  do {                                                                 \
    if (!(p)) {                                                        \
      fprintf(stderr, "%s: %d: out of memory.\n", __FILE__, __LINE__); \
      abort();                                                         \
    }                                                                  \
  } while (0)

// The tables are compiled in, so there is no file name or position to give.
#define TABLE_WARNING(fmt, ...) \
  __ucfUtilMessage("Warning in %s line %d, column %d: " fmt, "(null)", -1, -1, ##__VA_ARGS__)

bool is_blank(char c) {
  return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

const char *skip_blanks(const char *s) {
  while (is_blank(*s)) s++;
  return s;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_decimal(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits after an optional "0x" (hex) or leading "0" (octal), else decimal.
// Returns the end of the digits, or `s` when there are none.
const char *parse_magnitude(const char *s, uint64_t *out) {
  uint64_t v = 0;
  const char *p = s;
  // The prefix counts only with a hex digit behind it. A bare "0x" falls to the octal branch,
  // reads as 0 and ends at the 'x', which parse_value then rejects as trailing text.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_value(p[2]) >= 0) {
    for (p += 2; hex_value(*p) >= 0; p++) v = v * 16 + uint64_t(hex_value(*p));
  } else if (p[0] == '0') {
    // The leading zero is itself a digit, so "0" alone is legal. "010" gives 8, while "08" stops
    // at the 8.
    for (p++; is_octal(*p); p++) v = v * 8 + uint64_t(*p - '0');
  } else {
    for (; is_decimal(*p); p++) v = v * 10 + uint64_t(*p - '0');
  }
  *out = v;
  return p;
}

const char *parse_int(const char *s, int32_t *out) {
  const char *p = s;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t mag;
  const char *end = parse_magnitude(p, &mag);
  // A sign without digits returns the original start, which callers take as no number; *out is
  // then left unwritten.
  if (end == p) return s;
  // Keeps the low 32 bits, so "0xffffffff" reads as -1. Negating in unsigned arithmetic avoids
  // signed overflow for "-2147483648".
  uint32_t v = uint32_t(mag);
  *out = int32_t(negative ? 0u - v : v);
  return end;
}

// Built most significant digit first in single precision, so that a value
// reads the same whatever the C library's strtof does.
const char *parse_float(const char *s, float *out) {
  const char *p = s;
  double sign = 1.0;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1.0 : 1.0;
  const char *int_digits = p;
  while (is_decimal(*p)) p++;
  int n_int = int(p - int_digits);
  const char *frac_digits = nullptr;
  int n_frac = 0;
  if (*p == '.') {
    frac_digits = ++p;
    while (is_decimal(*p)) p++;
    n_frac = int(p - frac_digits);
  }
  // Digits on either side of the point are enough: "5." and ".5" are both legal, a lone "." is
  // not.
  if (n_int + n_frac == 0) return s;
  long exponent = 0;
  if (*p == 'e' || *p == 'E') {
    const char *q = p + 1;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    // Without a digit after the 'e', p stays on the 'e' and the caller sees trailing text.
    if (is_decimal(*q)) {
      // Digits past the cap are consumed but no longer counted, which keeps the exponent from
      // overflowing.
      for (; is_decimal(*q); q++)
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      if (negative) exponent = -exponent;
      p = q;
    }
  }
  // The weight of the first digit, with the sign folded in. For "12.5" n_int is 2, so it starts at
  // 10 and the sum runs 1*10 + 2*1 + 5*0.1; for ".5" it starts at 0.1.
  float weight = float(sign * pow(10.0, double(n_int + exponent - 1)));
  float value = 0.0f;
  for (int i = 0; i < n_int + n_frac; i++) {
    char c = i < n_int ? int_digits[i] : frac_digits[i - n_int];
    value = fmaf(weight, float(c - '0'), value);
    weight *= 0.1f;
  }
  *out = value;
  return p;
}

// Parses `text` as `type` into `v`. Enum and int values are stored before the
// trailing text is checked; other types change `v` only when legal. A string
// replaces (and frees) the previous one.
bool parse_value(ucfOptionValue *v, ucfOptionType type, const char *text) {
  const char *s = skip_blanks(text);
  const char *end = s;
  switch (type) {
  case UCF_BOOL:
    // The whole rest of the text is compared, so "true " with a trailing blank is illegal, unlike
    // a number followed by blanks.
    if (!strcmp(s, "true")) {
      v->b = true;
      return true;
    }
    if (!strcmp(s, "false")) {
      v->b = false;
      return true;
    }
    return false;
  case UCF_ENUM:
  case UCF_INT:
    end = parse_int(s, &v->i);
    break;
  case UCF_UINT64: {
    uint64_t u;
    // No sign is accepted here: "-1" yields no digits and is rejected.
    end = parse_magnitude(s, &u);
    if (end != s && !*skip_blanks(end)) v->u64 = u;
    break;
  }
  case UCF_FLOAT: {
    float f;
    end = parse_float(s, &f);
    if (end != s && !*skip_blanks(end)) v->f = f;
    break;
  }
  case UCF_STRING: {
    // Leading blanks are dropped, trailing ones kept, and the text is cut at max_string bytes. A
    // string is therefore never illegal, and an empty one is stored as such.
    char *copy = strndup(s, max_string);
    CHECK_ALLOC(copy);
    // The old pointer must be null or heap memory owned by v, so scratch values have to start
    // zeroed.
    free(const_cast<char *>(v->str));
    v->str = copy;
    return true;
  }
  default:
    return false;
  }
  return end != s && !*skip_blanks(end);
}

bool in_range(const ucfOptionEntry *e, const ucfOptionValue *v) {
  switch (e->type) {
  case UCF_ENUM:
  case UCF_INT:
    return e->range_min.i == e->range_max.i || (e->range_min.i <= v->i && v->i <= e->range_max.i);
  case UCF_UINT64:
    return e->range_min.u64 == e->range_max.u64 ||
           (e->range_min.u64 <= v->u64 && v->u64 <= e->range_max.u64);
  case UCF_FLOAT:
    return e->range_min.f == e->range_max.f || (e->range_min.f <= v->f && v->f <= e->range_max.f);
  default:
    return true;
  }
}

// The slot holding `name`, else the empty slot where it would go, else
// no_slot when the table is full without it.
uint32_t find_option(const ucfOptionCache *cache, const char *name) {
  const uint32_t size = 1u << cache->table_size_log2, mask = size - 1;
  // Sums the name's bytes at shifts 0, 8, 16, 24 and then 0 again, so the fifth byte lands on the
  // first. Squaring mixes the sum before the index is cut from it.
  uint32_t hash = 0, shift = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    hash += uint32_t(*p) << shift;
    shift = (shift + 8) & 31;
  }
  hash *= hash;
  // With table_size_log2 at 7 the shift is 16 - 3 = 13, so bits 13 to 19 choose the first slot.
  uint32_t i = (hash >> (16 - cache->table_size_log2 / 2)) & mask;
  // Linear probing, wrapping at the end and limited to one full round so that a full table ends
  // the search. Stopping at the first empty slot works because entries are not removed singly.
  for (uint32_t n = 0; n < size; n++, i = (i + 1) & mask) {
    const char *slot = cache->info[i].name;
    if (!slot || !strcmp(slot, name)) return i;
  }
  return no_slot;
}

// The declared slot of `name`, or no_slot.
uint32_t declared_option(const ucfOptionCache *cache, const char *name) {
  // ucfDestroyOptionInfo leaves info null, and lookups in that table then find nothing.
  if (!cache->info) return no_slot;
  uint32_t i = find_option(cache, name);
  return i != no_slot && cache->info[i].name ? i : no_slot;
}

bool silent() {
  const char *d = os_get_option("ZUNA_DEBUG");
  return d && strstr(d, "silent");
}

// True when `pattern` is found in `text`; a pattern that does not compile
// is reported and does not exclude the row.
bool regex_search(const char *pattern, const char *text, const char *attr) {
  regex_t re;
  if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB)) {
    TABLE_WARNING("Invalid %s=\"%s\".", attr, pattern);
    return true;
  }
  bool found = regexec(&re, text, 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

// True when `version` lies in the "min:max" range; a malformed range is
// reported and does not exclude the row.
bool version_in_range(const char *range, uint32_t version, const char *attr) {
  const char *colon = strchr(range, ':');
  int32_t lo = 0, hi = 0;
  bool ok = false;
  if (colon) {
    // The minimum is copied out because parse_value rejects trailing text and would stop at the
    // colon.
    std::string first(range, size_t(colon - range));
    ucfOptionValue a{}, b{};
    // The minimum must be strictly below the maximum: "1:3" admits 1, 2 and 3, while "3:3" counts
    // as malformed.
    ok = parse_value(&a, UCF_INT, first.c_str()) && parse_value(&b, UCF_INT, colon + 1) && a.i < b.i;
    lo = a.i;
    hi = b.i;
  }
  if (!ok) {
    TABLE_WARNING("Failed to parse %s range=\"%s\".", attr, range);
    return true;
  }
  return lo <= int32_t(version) && int32_t(version) <= hi;
}

bool executable_digest(char hex[65]) {
  char path[4096];
  if (!util_get_process_exec_path(path, sizeof(path))) return false;
  size_t size = 0;
  char *data = os_read_file(path, &size);
  if (!data) return false;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, size);
  free(data);
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof(digest));
  // Each call writes two digits and a null that the next call overwrites; the last null lands in
  // hex[64].
  for (size_t i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return true;
}

// Fixed by the first ucfParseConfigFiles of the process.
std::once_flag executable_once;
char *executable;

const char *executable_name() {
  std::call_once(executable_once, [] {
    const char *v = os_get_option("ZUNA_UCFCONF_EXECUTABLE_OVERRIDE");
    if (!v) v = util_get_process_name();
    // An unknown process name becomes "", so the matching code can compare it without a null
    // check.
    executable = strdup(v ? v : "");
    CHECK_ALLOC(executable);
  });
  return executable;
}

bool application_applies(const ucfconf_application *app, const ucfConfigQuery *query,
                         const char *exec_name) {
  bool applies = true;
  if (app->executable) {
    applies = !strcmp(app->executable, exec_name);
  } else if (app->executable_regexp) {
    applies = regex_search(app->executable_regexp, exec_name, "executable_regexp");
  } else if (app->blake3) {
    char hex[65];
    if (strlen(app->blake3) != 64) {
      TABLE_WARNING("Incorrect blake3 application attribute");
      applies = false;
    } else {
      // The digest is written in lower case and compared exactly, so the table must use lower case
      // too. The executable is read and hashed anew for each row that gets here.
      applies = executable_digest(hex) && !strcmp(hex, app->blake3);
    }
  } else if (app->application_name_match) {
    applies = regex_search(app->application_name_match,
                           query->application_name ? query->application_name : "",
                           "application_name_match");
  }
  if (applies && app->application_versions)
    applies = version_in_range(app->application_versions, query->application_version,
                               "application_versions");
  return applies;
}

void apply_options(ucfOptionCache *cache, const ucfconf_option *options, uint32_t count) {
  for (uint32_t n = 0; n < count; n++) {
    const ucfconf_option *opt = &options[n];
    uint32_t i = declared_option(cache, opt->name);
    // Rows may name options this table never declared; those are passed over without a message.
    if (i == no_slot) continue;
    // A setting of the option's name wins, even one rejected as illegal.
    if (os_get_option(opt->name)) {
      if (!silent()) fprintf(stderr, "ATTENTION: option value of option %s ignored.\n", opt->name);
      continue;
    }
    if (!parse_value(&cache->values[i], cache->info[i].type, opt->value))
      TABLE_WARNING("illegal option value: %s.", opt->value);
  }
}

void apply_device(ucfOptionCache *cache, const ucfconf_device *dev, const ucfConfigQuery *query,
                  const char *exec_name) {
  // A row that names a driver or device does not match a query that leaves it null.
  if (dev->driver && (!query->driver_name || strcmp(dev->driver, query->driver_name))) return;
  if (dev->device && (!query->device_name || strcmp(dev->device, query->device_name))) return;
  const char *engine = query->engine_name ? query->engine_name : "";
  // Engine rows go first and each applied option overwrites the previous value, so an application
  // row beats an engine row and a later row beats an earlier one.
  for (uint64_t n = 0; n < dev->engine_count; n++) {
    const ucfconf_engine *e = &dev->engines[n];
    if (e->engine_name_match && !regex_search(e->engine_name_match, engine, "engine_name_match"))
      continue;
    if (e->engine_versions &&
        !version_in_range(e->engine_versions, query->engine_version, "engine_versions"))
      continue;
    apply_options(cache, e->options, e->option_count);
  }
  for (uint64_t n = 0; n < dev->application_count; n++) {
    const ucfconf_application *app = &dev->applications[n];
    if (application_applies(app, query, exec_name))
      apply_options(cache, app->options, app->option_count);
  }
}

ucfOptionValue *new_values() {
  // Zeroed memory gives unused slots a null string pointer.
  auto *values = static_cast<ucfOptionValue *>(calloc(table_size, sizeof(ucfOptionValue)));
  CHECK_ALLOC(values);
  return values;
}

void free_strings(const ucfOptionCache *cache) {
  // The entry's type tells which union members are pointers, so the entries must still be alive
  // when the values are freed.
  for (uint32_t i = 0; i < (1u << cache->table_size_log2); i++)
    if (cache->info[i].name && cache->info[i].type == UCF_STRING)
      free(const_cast<char *>(cache->values[i].str));
}

} // namespace

void __ucfUtilMessage(const char *format, ...) {
  const char *debug = os_get_option("LIBGL_DEBUG");
  if (!debug || strstr(debug, "quiet")) return;
  va_list args;
  va_start(args, format);
  fputs("libGL: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

void ucfReleaseExecutableName(void) {
  // The once flag stays set, so the name is not built again: call this only after the last
  // ucfParseConfigFiles.
  free(executable);
  executable = nullptr;
}

void ucfParseOptionInfo(ucfOptionCache *info, const ucfOptionDesc *descs, unsigned count) {
  info->table_size_log2 = table_size_log2;
  info->info = static_cast<ucfOptionEntry *>(calloc(table_size, sizeof(ucfOptionEntry)));
  CHECK_ALLOC(info->info);
  info->values = new_values();

  for (unsigned n = 0; n < count; n++) {
    const ucfOptionDesc *d = &descs[n];
    if (d->type == UCF_SECTION || !d->name) continue;
    uint32_t i = find_option(info, d->name);
    // Reached when all 128 slots hold other names. The option is dropped, and queries for it give
    // the undeclared result.
    if (i == no_slot) {
      fprintf(stderr, "too many options: %s not declared.\n", d->name);
      continue;
    }
    ucfOptionEntry *e = &info->info[i];
    if (e->name) {
      // Declared twice: the later declaration replaces the earlier one.
      if (e->type == UCF_STRING) free(const_cast<char *>(info->values[i].str));
    } else {
      e->name = strdup(d->name);
      CHECK_ALLOC(e->name);
    }
    e->type = d->type;
    e->range_min = d->range_min;
    e->range_max = d->range_max;
    // For a string this copies the description's pointer, which the table does not own; the heap
    // copy below replaces it.
    info->values[i] = d->def;
    if (d->type == UCF_STRING) {
      info->values[i].str = strdup(d->def.str ? d->def.str : "");
      CHECK_ALLOC(info->values[i].str);
    }
  }

  // Settings are read only after all declarations, so a name declared twice is checked against its
  // final type and range.
  for (uint32_t i = 0; i < table_size; i++) {
    const ucfOptionEntry *e = &info->info[i];
    if (!e->name) continue;
    const char *setting = os_get_option(e->name);
    if (!setting) continue;
    ucfOptionValue v{};
    if (parse_value(&v, e->type, setting) && in_range(e, &v)) {
      if (e->type == UCF_STRING) free(const_cast<char *>(info->values[i].str));
      // Moves v into the table, including ownership of its string, so v must not be freed on this
      // path.
      info->values[i] = v;
      if (!silent())
        fprintf(stderr, "ATTENTION: default value of option %s overridden by environment.\n", e->name);
    } else {
      fprintf(stderr, "illegal environment value for %s: \"%s\".  Ignoring.\n", e->name, setting);
      if (e->type == UCF_STRING) free(const_cast<char *>(v.str));
    }
  }
}

void ucfParseConfigFiles(ucfOptionCache *cache, const ucfOptionCache *info,
                         const ucfConfigQuery *query) {
  // The entries are borrowed, not copied. Destroy the cache with ucfDestroyOptionCache, before its
  // table goes, because freeing its strings reads these entries.
  cache->info = info->info;
  cache->table_size_log2 = info->table_size_log2;
  cache->values = new_values();
  memcpy(cache->values, info->values, sizeof(ucfOptionValue) << info->table_size_log2);
  // The memcpy also copied the table's string pointers. Each is replaced by a copy of its own, or
  // table and cache would free the same memory.
  for (uint32_t i = 0; i < (1u << info->table_size_log2); i++) {
    if (info->info[i].name && info->info[i].type == UCF_STRING) {
      cache->values[i].str = strdup(info->values[i].str);
      CHECK_ALLOC(cache->values[i].str);
    }
  }

  const char *exec_name = executable_name();
  for (unsigned n = 0; n < ucfconf_device_count; n++)
    apply_device(cache, &ucfconf_devices[n], query, exec_name);
}

// None of the queries checks the declared type; the union member is read as it stands, so the
// caller must pick the function that fits the option.
bool ucfQueryOptionb(const ucfOptionCache *cache, const char *name) {
  uint32_t i = declared_option(cache, name);
  return i != no_slot && cache->values[i].b;
}

int32_t ucfQueryOptioni(const ucfOptionCache *cache, const char *name) {
  uint32_t i = declared_option(cache, name);
  return i != no_slot ? cache->values[i].i : 0;
}

float ucfQueryOptionf(const ucfOptionCache *cache, const char *name) {
  uint32_t i = declared_option(cache, name);
  return i != no_slot ? cache->values[i].f : 0.0f;
}

const char *ucfQueryOptionstr(const ucfOptionCache *cache, const char *name) {
  uint32_t i = declared_option(cache, name);
  // The string stays owned by the cache and is valid until ucfDestroyOptionCache.
  return i != no_slot ? cache->values[i].str : nullptr;
}

void ucfDestroyOptionCache(ucfOptionCache *cache) {
  if (cache->values) free_strings(cache);
  free(cache->values);
  // With values null, a second call does nothing.
  cache->values = nullptr;
}

void ucfDestroyOptionInfo(ucfOptionCache *info) {
  // Values go first, since finding their strings needs the names and types freed below.
  ucfDestroyOptionCache(info);
  if (info->info) {
    for (uint32_t i = 0; i < (1u << info->table_size_log2); i++) free(info->info[i].name);
    free(info->info);
  }
  info->info = nullptr;
}
