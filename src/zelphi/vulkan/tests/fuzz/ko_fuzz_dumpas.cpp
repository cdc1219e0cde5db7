// libFuzzer target over the structure dump: any bytes as the mapped buffer
// of a structure are dumped without a read outside them. The node-array
// address is mostly folded into the buffer so that the nodes get read.
#include <cstdint>
#include <cstring>
#include <vector>

#include "zelphi/vulkan/ko_bvh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint64_t gpu = 0x100000000ull;
  const bool fold = data[0] & 1;
  const uint64_t start = (data[1] & 0x80) ? 0 : data[1] * 4ull;
  // A copy of exactly the input's length, so that reads past it are caught.
  std::vector<uint8_t> map(data + 2, data + size);
  if (fold && map.size() >= start + sizeof(ko_accel_struct_header)) {
    uint64_t bvh;
    memcpy(&bvh, map.data() + start + 24, 8);
    bvh = gpu + bvh % map.size();
    memcpy(map.data() + start + 24, &bvh, 8);
  }
  const std::string text = ko_dump_as_text(map.data(), gpu, map.size(), gpu + start);
  return text.empty() ? 1 : 0;
}
