// The GNU build-id note of a loaded object, found from an address inside it.
#pragma once

#include <stdint.h>

struct build_id_note;

// The note of type 3 named "GNU" with a non-empty descriptor, in the note
// segments of the object that contains `addr`; null when there is none.
const struct build_id_note *build_id_find_nhdr_for_addr(const void *addr);
unsigned build_id_length(const struct build_id_note *note);
const uint8_t *build_id_data(const struct build_id_note *note);
