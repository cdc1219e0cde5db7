// The on-disk cache per back end against plain write and read of the same
// bytes. Items are half noise, half runs, about as compressible as shader
// binaries. Put is timed until the workers have written the items.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/disk_cache.h"
#include "util/disk_cache_os.h"

namespace {

// Times puts and gets in the disk cache for three back ends, with plain file writes and reads of
// the same sizes as a baseline. Each benchmark first builds a scratch, which makes a temporary
// directory and sets the cache's environment, so it has to come before disk_cache_create.
// backend_args passes back end, size and compression in the order the cache benchmarks read them;
// the back end number indexes this array.
const char *const backend_settings[] = {"ZUNA_DISK_CACHE_MULTI_FILE", "ZUNA_DISK_CACHE_SINGLE_FILE",
                                        "ZUNA_DISK_CACHE_DATABASE"};

std::vector<uint8_t> item_bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245 + 12345;
    // Blocks of 64 bytes alternate: bytes 0 to 63 are a run of 0, bytes 64 to 127 are noise, and
    // from byte 256 the run value is 1. The noise takes the top byte of x because the low bits of
    // such a generator repeat after short periods.
    v[i] = (i / 64) % 2 ? (uint8_t)(x >> 24) : (uint8_t)(i / 256);
  }
  return v;
}

struct scratch {
  std::string dir;
  scratch(int backend) {
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array.
    char tmpl[] = "/tmp/ombrel-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    // Clearing all three first keeps a back end chosen by an earlier benchmark in this process
    // from staying enabled.
    for (const char *s : backend_settings) setenv(s, "false", 1);
    setenv(backend_settings[backend], "true", 1);
    setenv("ZUNA_SHADER_CACHE_DIR", dir.c_str(), 1);
    setenv("ZUNA_SHADER_CACHE_DISABLE", "false", 1);
  }
  ~scratch() { delete_dir(dir.c_str()); }
};

const char *driver_id(int64_t compressed) { return compressed ? "bench" : "make_check_uncompressed"; }

// Args: back end, item size, compressed.
void BM_CachePut(benchmark::State &state) {
  scratch s((int)state.range(0));
  const size_t size = (size_t)state.range(1);
  const int batch = 16;
  uint32_t seed = 0;
  std::vector<uint8_t> data = item_bytes(size, 1);
  for (auto _ : state) {
    // Creating the cache is not timed; destroying it is, since the writes finish there.
    state.PauseTiming();
    struct disk_cache *c = disk_cache_create("gpu", driver_id(state.range(2)), 0);
    state.ResumeTiming();
    // seed runs on across batches (0 to 15, then 16 to 31), so later puts get new keys instead of
    // ones already stored.
    for (int i = 0; i < batch; i++, seed++) {
      cache_key key;
      disk_cache_compute_key(c, &seed, sizeof(seed), key);
      memcpy(data.data(), &seed, sizeof(seed));
      disk_cache_put(c, key, data.data(), size, nullptr);
    }
    disk_cache_destroy(c); // waits for the writes
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * (int64_t)size);
}

void BM_CacheGet(benchmark::State &state) {
  scratch s((int)state.range(0));
  const size_t size = (size_t)state.range(1);
  std::vector<uint8_t> data = item_bytes(size, 1);
  struct disk_cache *c = disk_cache_create("gpu", driver_id(state.range(2)), 0);
  cache_key key;
  disk_cache_compute_key(c, "k", 1, key);
  disk_cache_put(c, key, data.data(), size, nullptr);
  disk_cache_destroy(c);
  c = disk_cache_create("gpu", driver_id(state.range(2)), 0);
  for (auto _ : state) {
    size_t got = 0;
    void *p = disk_cache_get(c, key, &got);
    if (!p || got != size) state.SkipWithError("miss");
    free(p);
  }
  disk_cache_destroy(c);
  state.SetBytesProcessed(state.iterations() * (int64_t)size);
}

void BM_RawWrite(benchmark::State &state) {
  scratch s(0);
  const size_t size = (size_t)state.range(0);
  std::vector<uint8_t> data = item_bytes(size, 1);
  int n = 0;
  for (auto _ : state) {
    // Names cycle through f0 to f63, so from the 65th write on an existing file is truncated and
    // rewritten.
    std::string path = s.dir + "/f" + std::to_string(n++ % 64);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data.data(), size) != (ssize_t)size) state.SkipWithError("write");
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)size);
}

void BM_RawRead(benchmark::State &state) {
  scratch s(0);
  const size_t size = (size_t)state.range(0);
  std::vector<uint8_t> data = item_bytes(size, 1);
  std::string path = s.dir + "/f";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (write(fd, data.data(), size) != (ssize_t)size) state.SkipWithError("write");
  close(fd);
  for (auto _ : state) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    void *buf = malloc(size);
    if (fd < 0 || read(fd, buf, size) != (ssize_t)size) state.SkipWithError("read");
    benchmark::DoNotOptimize(buf);
    free(buf);
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)size);
}

void backend_args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"backend", "size", "deflate"});
  for (int backend = 0; backend < 3; backend++)
    for (int64_t size : {4096, 262144})
      for (int compressed : {1, 0}) b->Args({backend, size, compressed});
}

} // namespace

// Wall time, because the main thread's CPU time would leave out the work of the writing threads.
BENCHMARK(BM_CachePut)->Apply(backend_args)->UseRealTime();
BENCHMARK(BM_CacheGet)->Apply(backend_args);
BENCHMARK(BM_RawWrite)->Arg(4096)->Arg(262144);
BENCHMARK(BM_RawRead)->Arg(4096)->Arg(262144);
