// Specialization records: plain heap memory owned by the caller.
#include <stdlib.h>
#include <string.h>

#include "compiler/spirv/spirv_to_pyr.h"

xlt_specialization *xlt_alloc_specialization(uint32_t count)
{
  auto *spec = static_cast<xlt_specialization *>(malloc(sizeof(xlt_specialization)));
  if (!spec)
    return nullptr;
  spec->num_entries = count;
  // A zero count still allocates one entry, because calloc may return null for zero and that would
  // look like a failure. Zeroed entries hold null data, so a partly filled record can be freed.
  spec->entries = static_cast<xlt_specialization_entry *>(calloc(count ? count : 1, sizeof(xlt_specialization_entry)));
  if (!spec->entries) {
    free(spec);
    return nullptr;
  }
  return spec;
}

// The entry gets its own copy of data; index must be below num_entries. On false its data is null,
// and the caller still owns the record and frees it.
bool xlt_add_specialization_entry(xlt_specialization *spec, uint32_t index, uint32_t id,
                                  uint32_t size, const void *data, uint8_t flag)
{
  xlt_specialization_entry &e = spec->entries[index];
  e.id = id;
  e.size = size;
  e.flag = flag;
  e.data = nullptr;
  if (size) {
    e.data = malloc(size);
    if (!e.data)
      return false;
    memcpy(e.data, data, size);
  }
  return true;
}

void xlt_free_specialization(xlt_specialization *spec)
{
  if (!spec)
    return;
  for (uint32_t i = 0; i < spec->num_entries; i++)
    free(spec->entries[i].data);
  free(spec->entries);
  free(spec);
}
