// A device that only carries a GPU description, a stream into memory and the
// helpers the register-state tests compare decoded writes with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#include "ko_cmd_decode.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"

// Runs register-emitting code without hardware and returns the register writes it produced. The
// device and physical device are zeroed bytes, linked to each other and to info, so fields not set
// in the constructor read as zero. A test adjusts info, passes a callback to run, and looks up the
// result with value_of and count_of; packets keeps the last run for closer checks. The records
// hold pointers into the object itself, so it must not be copied or moved.
struct FakeGpu {
  explicit FakeGpu(chip c) {
    std::memset(pd_mem, 0, sizeof(pd_mem));
    std::memset(dev_mem, 0, sizeof(dev_mem));
    info.chip = c;
    info.prim_alloc_threshold = 0x1d;
    info.supports_multiview_mask = true;
    info.instr_cache_size = 64;
    pd()->info = &info;
    dev()->physical_device = pd();
  }
  ko_physical_device *pd() { return reinterpret_cast<ko_physical_device *>(pd_mem); }
  ko_device *dev() { return reinterpret_cast<ko_device *>(dev_mem); }

  template <typename F> std::vector<RegWrite> run(F &&emit) {
    // Clears what an earlier run left, so one object can serve several runs; the stream has 8192
    // dwords to fill.
    words.assign(8192, 0);
    ko_cs cs{};
    ko_cs_init_external(&cs, dev(), words.data(), words.data() + words.size(), 0x100000, false);
    emit(&cs);
    // Decodes only up to the write position, so the zero words after it are not taken for packets.
    packets = decode_words(words.data(), size_t(cs.cur - words.data()));
    for (const auto &p : packets) EXPECT_NE(p.type, 0u) << "malformed packet";
    return reg_writes(packets);
  }

  zp_dev_info info{};
  std::vector<uint32_t> words;
  std::vector<DecodedPacket> packets;
  alignas(ko_physical_device) unsigned char pd_mem[sizeof(ko_physical_device)];
  alignas(ko_device) unsigned char dev_mem[sizeof(ko_device)];
};

// The last value written to the register.
inline std::optional<uint32_t> value_of(const std::vector<RegWrite> &w, uint32_t reg) {
  // Stays empty when the register was never written, which callers tell apart from a written 0.
  std::optional<uint32_t> v;
  for (const auto &r : w)
    if (r.reg == reg) v = r.value;
  return v;
}

inline int count_of(const std::vector<RegWrite> &w, uint32_t reg) {
  return int(std::count_if(w.begin(), w.end(), [reg](const RegWrite &r) { return r.reg == reg; }));
}

template <chip C> using Chip = std::integral_constant<chip, C>;
// Passes the generation as a type, so a generic lambda can recover it as a constant and use it as
// a template argument.
template <typename F> void for_each_chip(F &&f) {
  f(Chip<A6XX>{});
  f(Chip<A7XX>{});
  f(Chip<A8XX>{});
}
