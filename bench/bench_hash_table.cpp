// hash_table against std::unordered_map: insertion and lookup of pointer and
// string keys, pointer lookups over several layouts of the keys in memory.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/hash_table.h"
#include "util/ralloc.h"

namespace {

// Compares the two tables on building and on successful lookups. Insertion benchmarks create, fill
// and destroy a table in each timed iteration, while lookup benchmarks fill it once and then
// search for the same keys in another order. Key generators use fixed seeds and keep pointer keys
// in static storage, so both tables get the same keys for a given size. The key vectors must
// outlive the tables, which hold pointers or views into the strings.
struct Node {
  char payload[48];
};

// Keys as the compiler's tables see them: addresses of heap objects.
std::vector<const void *> pointer_keys(size_t n) {
  // The nodes are kept for the whole process and only added to, so a later call with a smaller n
  // gets a prefix of the same addresses. The shuffle stops keys from arriving in allocation order.
  static std::vector<Node *> nodes;
  while (nodes.size() < n)
    nodes.push_back(new Node);
  std::vector<const void *> keys(nodes.begin(), nodes.begin() + n);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
  return keys;
}

std::vector<std::string> string_keys(size_t n) {
  std::vector<std::string> keys;
  char buf[64];
  for (size_t i = 0; i < n; i++) {
    // The number is distinct for each i below 1000003, since that is a prime which does not divide
    // the multiplier; 100000 keys therefore hold no duplicates. For example, i = 0 gives ssa_0_x
    // and i = 1 gives ssa_427799_value.
    snprintf(buf, sizeof(buf), "ssa_%zu_%s", i * 2654435761u % 1000003, i % 3 ? "value" : "x");
    keys.push_back(buf);
  }
  return keys;
}

void BM_PointerInsert_HashTable(benchmark::State &state) {
  auto keys = pointer_keys(state.range(0));
  for (auto _ : state) {
    // Creation and destruction are inside the timed loop, so the cost of growing from an empty
    // table is part of the result.
    hash_table *ht = _zuna_pointer_hash_table_create(nullptr);
    for (const void *k : keys)
      _zuna_hash_table_insert(ht, k, (void *)k);
    benchmark::DoNotOptimize(ht->entry_count);
    _zuna_hash_table_destroy(ht, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_PointerInsert_UnorderedMap(benchmark::State &state) {
  auto keys = pointer_keys(state.range(0));
  for (auto _ : state) {
    std::unordered_map<const void *, void *> map;
    for (const void *k : keys)
      map[k] = (void *)k;
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_StringInsert_HashTable(benchmark::State &state) {
  auto keys = string_keys(state.range(0));
  for (auto _ : state) {
    hash_table *ht = _zuna_hash_table_create(nullptr, _zuna_hash_string, _zuna_key_string_equal);
    // Only the pointer is handed over, so keys must not be changed or resized while the table is
    // in use.
    for (const std::string &k : keys)
      _zuna_hash_table_insert(ht, k.c_str(), nullptr);
    benchmark::DoNotOptimize(ht->entry_count);
    _zuna_hash_table_destroy(ht, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_StringInsert_UnorderedMap(benchmark::State &state) {
  auto keys = string_keys(state.range(0));
  for (auto _ : state) {
    // Views keep the map from copying the strings, to match the other table, which is given bare
    // pointers.
    std::unordered_map<std::string_view, void *> map;
    for (const std::string &k : keys)
      map[k] = nullptr;
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_StringLookup_HashTable(benchmark::State &state) {
  auto keys = string_keys(state.range(0));
  hash_table *ht = _zuna_hash_table_create(nullptr, _zuna_hash_string, _zuna_key_string_equal);
  for (const std::string &k : keys)
    _zuna_hash_table_insert(ht, k.c_str(), nullptr);
  // Look up equal strings at other addresses, as callers do.
  auto probes = keys;
  std::shuffle(probes.begin(), probes.end(), std::mt19937(2));
  for (auto _ : state)
    for (const std::string &k : probes)
      benchmark::DoNotOptimize(_zuna_hash_table_search(ht, k.c_str()));
  state.SetItemsProcessed(state.iterations() * keys.size());
  _zuna_hash_table_destroy(ht, nullptr);
}

void BM_StringLookup_UnorderedMap(benchmark::State &state) {
  auto keys = string_keys(state.range(0));
  std::unordered_map<std::string_view, void *> map;
  for (const std::string &k : keys)
    map[k] = nullptr;
  auto probes = keys;
  std::shuffle(probes.begin(), probes.end(), std::mt19937(2));
  // Building the view with strlen charges the map for finding the length, as a caller holding only
  // a C string would have to.
  for (auto _ : state)
    for (const std::string &k : probes)
      benchmark::DoNotOptimize(map.find(std::string_view(k.c_str(), strlen(k.c_str()))));
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// Where the keys live. Both tables place a pointer by its address (the
// pointer hash keeps low address bits, std::hash is the address itself), so
// either may be lucky with one layout: lookups are timed over several.
// Keys are never dereferenced, so the last two only reserve address space.
enum Layout { kHeap, kRalloc, kArray, kPages, kScattered, kLayoutCount };
// Indexed by Layout, so the order must follow the enum.
const char *const kLayoutNames[kLayoutCount] = {"heap", "ralloc", "array", "pages", "scattered"};
// Bounds the static array and the page reservation in layout_keys. The sizes registered for the
// layouts must not exceed it; kHeap and kRalloc grow on demand instead.
constexpr size_t kMaxLayoutKeys = 1000;

// Returns addresses that may be used as keys but not read or written: PROT_NONE makes any access
// fault. The callers keep the range in a static and never unmap it, so it is reserved once per
// process.
const char *reserve(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<const char *>(p);
}

std::vector<const void *> layout_keys(Layout layout, size_t n) {
  std::vector<const void *> keys;
  switch (layout) {
  case kHeap: // 48-byte nodes from malloc
    // Returns directly because pointer_keys has already shuffled.
    return pointer_keys(n);
  case kRalloc: { // 48-byte nodes of one context, as IR passes make them
    static void *ctx = ralloc_context(nullptr);
    static std::vector<const void *> nodes;
    while (nodes.size() < n) nodes.push_back(ralloc_size(ctx, 48));
    keys.assign(nodes.begin(), nodes.begin() + n);
    break;
  }
  case kArray: { // elements of one array of pointers
    static void *elements[kMaxLayoutKeys];
    for (size_t i = 0; i < n; i++) keys.push_back(&elements[i]);
    break;
  }
  case kPages: { // page-aligned blocks
    // Neighbouring keys differ by 4096, so the low 12 bits of each address are zero and carry
    // nothing for a hash to use.
    static const char *base = reserve(kMaxLayoutKeys * 4096);
    for (size_t i = 0; i < n; i++) keys.push_back(base + i * 4096);
    break;
  }
  case kScattered: { // 64-byte-aligned anywhere in 1 GiB
    static const char *base = reserve(size_t(1) << 30);
    std::mt19937 rng(3);
    std::unordered_set<uint32_t> taken;
    while (keys.size() < n) {
      const uint32_t slot = rng() >> 8; // below 2^24
      // 2^24 slots of 64 bytes cover exactly the 1 GiB reserved. A slot drawn twice is skipped and
      // the loop draws again, so the n keys are distinct.
      if (taken.insert(slot).second) keys.push_back(base + size_t(slot) * 64);
    }
    break;
  }
  default:
    break;
  }
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
  return keys;
}

void lookup_hash_table(benchmark::State &state, Layout layout) {
  auto keys = layout_keys(layout, state.range(0));
  hash_table *ht = _zuna_pointer_hash_table_create(nullptr);
  for (const void *k : keys)
    _zuna_hash_table_insert(ht, k, (void *)k);
  // A different seed from the one in layout_keys, so lookups do not follow insertion order.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(2));
  // Each probe was inserted above, so the search finds an entry and reading its data is valid.
  for (auto _ : state)
    for (const void *k : keys)
      benchmark::DoNotOptimize(_zuna_hash_table_search(ht, k)->data);
  state.SetItemsProcessed(state.iterations() * keys.size());
  _zuna_hash_table_destroy(ht, nullptr);
}

void lookup_unordered_map(benchmark::State &state, Layout layout) {
  auto keys = layout_keys(layout, state.range(0));
  std::unordered_map<const void *, void *> map;
  for (const void *k : keys)
    map[k] = (void *)k;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(2));
  for (auto _ : state)
    for (const void *k : keys)
      benchmark::DoNotOptimize(map.find(k)->second);
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_PointerLookup_HashTable(benchmark::State &state) { lookup_hash_table(state, kHeap); }
void BM_PointerLookup_UnorderedMap(benchmark::State &state) { lookup_unordered_map(state, kHeap); }

// BM_PointerLookupIn_<table>/<layout>/<entries>, the two tables side by side.
[[maybe_unused]] const bool registered = [] {
  // Runs during static initialisation, so the benchmarks are registered before main starts. Five
  // layouts, two tables and three sizes make 30 runs; the layout reaches the function as an extra
  // argument after the state.
  for (int l = 0; l < kLayoutCount; l++) {
    const std::string name = kLayoutNames[l];
    using lookup = void (*)(benchmark::State &, Layout);
    const std::pair<const char *, lookup> tables[] = {{"HashTable", lookup_hash_table},
                                                      {"UnorderedMap", lookup_unordered_map}};
    for (const auto &[table, fn] : tables)
      benchmark::RegisterBenchmark(("BM_PointerLookupIn_" + std::string(table) + "/" + name).c_str(), fn, Layout(l))
          ->Arg(16)
          ->Arg(600)
          ->Arg(1000);
  }
  return true;
}();

// The largest size is above kMaxLayoutKeys, which is fine here because these benchmarks use only
// pointer_keys and string_keys, and both produce as many keys as asked.
#define SIZES ->Arg(16)->Arg(600)->Arg(1000)->Arg(100000)
BENCHMARK(BM_PointerInsert_HashTable) SIZES;
BENCHMARK(BM_PointerInsert_UnorderedMap) SIZES;
BENCHMARK(BM_PointerLookup_HashTable) SIZES;
BENCHMARK(BM_PointerLookup_UnorderedMap) SIZES;
BENCHMARK(BM_StringInsert_HashTable) SIZES;
BENCHMARK(BM_StringInsert_UnorderedMap) SIZES;
BENCHMARK(BM_StringLookup_HashTable) SIZES;
BENCHMARK(BM_StringLookup_UnorderedMap) SIZES;

} // namespace
