// Logging cost: short messages stay on the stack, long ones allocate; and the
// uncontended futex mutex that many structures embed.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

#include "util/log.h"
#include "util/simple_mtx.h"

namespace {

// The file sink into /dev/null measures the formatting, not a device.
const bool configured = [] {
  setenv("ZUNA_LOG", "file", 1);
  setenv("ZUNA_LOG_FILE", "/dev/null", 1);
  return true;
}();

void BM_LogShort(benchmark::State &state) {
  for (auto _ : state) zuna_log(ZUNA_LOG_WARNING, "KO", "value %d of %s", 42, "something");
}
BENCHMARK(BM_LogShort);

void BM_LogLong(benchmark::State &state) {
  std::string text(5000, 'x');
  for (auto _ : state) zuna_log(ZUNA_LOG_WARNING, "KO", "%s", text.c_str());
}
BENCHMARK(BM_LogLong);

void BM_LogDropped(benchmark::State &state) {
  for (auto _ : state) zuna_log(ZUNA_LOG_DEBUG, "KO", "value %d", 42);
}
BENCHMARK(BM_LogDropped);

void BM_FutexMutexUncontended(benchmark::State &state) {
  simple_mtx_t m = SIMPLE_MTX_INITIALIZER;
  for (auto _ : state) {
    simple_mtx_lock(&m);
    benchmark::DoNotOptimize(m.val);
    simple_mtx_unlock(&m);
  }
}
BENCHMARK(BM_FutexMutexUncontended);

} // namespace
