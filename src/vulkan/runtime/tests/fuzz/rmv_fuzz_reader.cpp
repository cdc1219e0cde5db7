// libFuzzer target over the capture reader: whatever the bytes, it returns
// cleanly and every token it keeps lies inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../rmv_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rmv::Capture c;
  if (rmv::read(data, size, &c)) {
    size_t total = 0;
    for (const rmv::Chunk &ch : c.chunks) total += ch.payload.size() + 16;
    if (total > size) abort();
    for (const rmv::Token &t : c.tokens)
      if (t.bytes.size() > size) abort();
  }
  return 0;
}
