// Data-cache maintenance over address ranges, for CPU mappings that the GPU
// does not snoop.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The cache writeback granule in bytes.
uint32_t util_cache_granularity(void);

// Writes back (clean) every data-cache line overlapping [addr, addr + size),
// then waits for completion. Size 0 does nothing.
void util_flush_range(void *addr, size_t size);

// The same, also invalidating the lines.
void util_flush_inval_range(void *addr, size_t size);

// The line walk behind both: calls op on the start of every `line_size`-byte
// line overlapping [addr, addr + size), from addr rounded down to a line.
// Returns the number of lines.
size_t util_cache_walk_range(const void *addr, size_t size, uint32_t line_size,
                             void (*op)(const void *line, void *data), void *data);
