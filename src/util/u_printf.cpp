/*
 * Finds conversions in a printf format string, and stores format records as a count followed by
 * each record's two sizes, argument sizes and string bytes, an order that the writer and the
 * reader must keep alike.
 */
#include "util/u_printf.h"

#include <string.h>

#include "util/blob.h"

size_t util_printf_next_spec_pos(const char *str, size_t pos) {
  if (!str) return (size_t)-1;
  const char *s = str + pos;
  for (;;) {
    s = strchr(s, '%');
    if (!s) return (size_t)-1;
    s++;
    if (*s == '%') {
      s++;
      continue;
    }
    // Flags, width, precision and length modifiers are stepped over: in "a%-5ld" from position 0
    // the result is 5, the index of 'd'.
    const char *spec = strpbrk(s, "cdieEfFgGaAosuxXp%");
    return spec ? (size_t)(spec - str) : (size_t)-1;
  }
}

void u_printf_serialize_info(struct blob *blob, const struct u_printf_info *info, unsigned count) {
  blob_write_uint32(blob, count);
  for (unsigned i = 0; i < count; i++) {
    blob_write_uint32(blob, info[i].num_args);
    blob_write_uint32(blob, info[i].string_size);
    blob_write_bytes(blob, info[i].arg_sizes, info[i].num_args * sizeof(uint32_t));
    blob_write_bytes(blob, info[i].strings, info[i].string_size);
  }
}

struct u_printf_info *u_printf_deserialize_info(void *mem_ctx, struct blob_reader *blob, unsigned *count) {
  *count = 0;
  uint32_t n = blob_read_uint32(blob);
  // Each record takes at least 8 bytes: a corrupt count must not drive a
  // huge allocation.
  if (blob->overrun || n > (size_t)(blob->end - blob->current) / 8) return nullptr;
  // One element is allocated even for zero records, so an empty list returns non-null and only
  // failure returns null.
  auto *info = rzalloc_array(mem_ctx, struct u_printf_info, n ? n : 1);
  if (!info) return nullptr;
  for (uint32_t i = 0; i < n; i++) {
    info[i].num_args = blob_read_uint32(blob);
    info[i].string_size = blob_read_uint32(blob);
    const void *sizes = blob_read_bytes(blob, (size_t)info[i].num_args * sizeof(uint32_t));
    const void *strings = blob_read_bytes(blob, info[i].string_size);
    if (blob->overrun) {
      ralloc_free(info);
      return nullptr;
    }
    // The copies hang off the array, so freeing info also releases those of the records already
    // read.
    info[i].arg_sizes = static_cast<uint32_t *>(ralloc_memdup(info, sizes, (size_t)info[i].num_args * sizeof(uint32_t)));
    info[i].strings = static_cast<char *>(ralloc_memdup(info, strings, info[i].string_size));
    if ((info[i].num_args && !info[i].arg_sizes) || (info[i].string_size && !info[i].strings)) {
      ralloc_free(info);
      return nullptr;
    }
  }
  *count = n;
  return info;
}
