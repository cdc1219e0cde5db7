// Unpacking a 1024x1024 image row by row, against memcpy of the source bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "util/format/u_format.h"

namespace {

// Times converting a square image to 8-bit or float RGBA, with a memcpy of the same source as the
// baseline. source_image builds the input once per run, outside the timed loop, and both runners
// count source bytes, so their throughput figures compare directly even though the unpacked output
// may be larger.
constexpr uint32_t kSize = 1024;

/* Random bytes, or for half-float images colours in [0, 1] as images hold. */
std::vector<uint8_t>
source_image(enum pipe_format format)
{
   const unsigned bpp = util_format_description(format)->block_bits / 8;
   std::vector<uint8_t> src((size_t)kSize * kSize * bpp);
   uint32_t s = 1;
   if (util_format_is_float16(format)) {
      for (size_t i = 0; i < src.size(); i += 2) {
         s = s * 1664525u + 1013904223u;
         // The remainder lies in 0 to 0x3c00, and 0x3c00 is 1.0 as a half float, so negative
         // values, infinities and NaNs do not occur. Shifting first drops the generator's weakest
         // low bits.
         const uint16_t h = (uint16_t)((s >> 8) % 0x3c01);
         memcpy(&src[i], &h, 2);
      }
      return src;
   }
   for (uint8_t &b : src) {
      s = s * 1664525u + 1013904223u;
      b = (uint8_t)(s >> 24);
   }
   return src;
}

void
run_unpack(benchmark::State &state, enum pipe_format format, bool to_float)
{
   const unsigned bpp = util_format_description(format)->block_bits / 8;
   const std::vector<uint8_t> src = source_image(format);
   // Four floats take 16 bytes a pixel and four 8-bit channels take 4, so the output is 16 MiB or
   // 4 MiB. The row offsets below must use the same sizes.
   std::vector<uint8_t> dst((size_t)kSize * kSize * (to_float ? 16 : 4));
   const auto *rec = util_format_unpack_description(format);
   for (auto _ : state) {
      for (uint32_t y = 0; y < kSize; y++) {
         // bpp is in bytes here: 4 for rgba8, so row 1 starts at 4096, and 8 for rgba16f, where it
         // starts at 8192.
         const uint8_t *row = &src[(size_t)y * kSize * bpp];
         if (to_float)
            rec->unpack_rgba(&dst[(size_t)y * kSize * 16], row, kSize);
         else
            rec->unpack_rgba_8unorm(&dst[(size_t)y * kSize * 4], row, kSize);
      }
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * src.size());
}

void
run_memcpy(benchmark::State &state, enum pipe_format format)
{
   const std::vector<uint8_t> src = source_image(format);
   std::vector<uint8_t> dst(src.size());
   for (auto _ : state) {
      memcpy(dst.data(), src.data(), src.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * src.size());
}

} // namespace

BENCHMARK_CAPTURE(run_memcpy, rgba8, PIPE_FORMAT_R8G8B8A8_UNORM)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_unpack, rgba8_to_8unorm, PIPE_FORMAT_R8G8B8A8_UNORM, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_unpack, rgba8_to_float, PIPE_FORMAT_R8G8B8A8_UNORM, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_unpack, bgra8_to_8unorm, PIPE_FORMAT_B8G8R8A8_UNORM, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_memcpy, rgba16f, PIPE_FORMAT_R16G16B16A16_FLOAT)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_unpack, rgba16f_to_8unorm, PIPE_FORMAT_R16G16B16A16_FLOAT, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_unpack, rgba16f_to_float, PIPE_FORMAT_R16G16B16A16_FLOAT, true)->Unit(benchmark::kMicrosecond);
