// printf helpers: the position of the next conversion and the binary form of
// printf format records. u_printf_length lives with the allocator (ralloc.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/ralloc.h"

struct blob;
struct blob_reader;

// One printf format record: the sizes of its arguments and its strings.
struct u_printf_info {
  uint32_t num_args;
  uint32_t *arg_sizes;
  uint32_t string_size;
  char *strings;
};

// The index of the conversion character of the next conversion at or after
// pos ("%%" is skipped), or (size_t)-1 when there is none or str is null.
size_t util_printf_next_spec_pos(const char *str, size_t pos);

void u_printf_serialize_info(struct blob *blob, const struct u_printf_info *info, unsigned count);

// The records as an array under mem_ctx, each record's arrays under the
// array. Null with *count 0 when the data is truncated or malformed.
struct u_printf_info *u_printf_deserialize_info(void *mem_ctx, struct blob_reader *blob, unsigned *count);
