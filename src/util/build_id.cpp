/*
 * Finds the build-id note of the loaded object that contains an address. dladdr gives the object's
 * base, then dl_iterate_phdr runs find_note on each loaded object until one matches that base, and
 * the search struct carries the base in and the note out. The result points into the object's own
 * mapping, so it is valid only while the object stays loaded.
 */
#include "util/build_id.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <string.h>

struct build_id_note {
  ElfW(Nhdr) nhdr;
  char name[4]; // "GNU" and its zero
  uint8_t build_id[];
};

namespace {
struct search {
  const void *base;
  const struct build_id_note *note;
};

uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

int find_note(struct dl_phdr_info *info, size_t, void *data) {
  search *s = (search *)data;
  const ElfW(Phdr) *first_load = nullptr;
  for (unsigned i = 0; i < info->dlpi_phnum && !first_load; i++)
    if (info->dlpi_phdr[i].p_type == PT_LOAD) first_load = &info->dlpi_phdr[i];
  // Returning 0 moves on to the next object. The segment address is added because an executable
  // linked at a fixed address has dlpi_addr 0.
  if (!first_load || (const void *)(info->dlpi_addr + first_load->p_vaddr) != s->base) return 0;

  for (unsigned i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_NOTE) continue;
    const uint8_t *p = (const uint8_t *)(info->dlpi_addr + ph->p_vaddr);
    size_t left = ph->p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      const ElfW(Nhdr) *n = (const ElfW(Nhdr) *)p;
      // Name and descriptor are each padded to 4 bytes: a 4-byte name and 20-byte descriptor give
      // 12 + 4 + 20 = 36.
      size_t step = sizeof(ElfW(Nhdr)) + (size_t)align4(n->n_namesz) + align4(n->n_descsz);
      if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && n->n_descsz != 0 &&
          left >= sizeof(ElfW(Nhdr)) + 4 + n->n_descsz && memcmp(p + sizeof(*n), "GNU", 4) == 0) {
        s->note = (const struct build_id_note *)p;
        return 1;
      }
      if (step > left) break;
      p += step;
      left -= step;
    }
  }
  return 1; // the right object, but without a build id
}
} // namespace

const struct build_id_note *build_id_find_nhdr_for_addr(const void *addr) {
  Dl_info info;
  if (!dladdr(addr, &info) || !info.dli_fbase) return nullptr;
  search s = {info.dli_fbase, nullptr};
  dl_iterate_phdr(find_note, &s);
  return s.note;
}

unsigned build_id_length(const struct build_id_note *note) { return note->nhdr.n_descsz; }

const uint8_t *build_id_data(const struct build_id_note *note) { return note->build_id; }
