// hash_table against std::unordered_map: insertion and lookup of pointer and
// string keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/hash_table.h"

namespace {

struct Node {
  char payload[48];
};

// Keys as the compiler's tables see them: addresses of heap objects.
std::vector<const void *> pointer_keys(size_t n) {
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
    snprintf(buf, sizeof(buf), "ssa_%zu_%s", i * 2654435761u % 1000003, i % 3 ? "value" : "x");
    keys.push_back(buf);
  }
  return keys;
}

void BM_PointerInsert_HashTable(benchmark::State &state) {
  auto keys = pointer_keys(state.range(0));
  for (auto _ : state) {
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

void BM_PointerLookup_HashTable(benchmark::State &state) {
  auto keys = pointer_keys(state.range(0));
  hash_table *ht = _zuna_pointer_hash_table_create(nullptr);
  for (const void *k : keys)
    _zuna_hash_table_insert(ht, k, (void *)k);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(2));
  for (auto _ : state)
    for (const void *k : keys)
      benchmark::DoNotOptimize(_zuna_hash_table_search(ht, k)->data);
  state.SetItemsProcessed(state.iterations() * keys.size());
  _zuna_hash_table_destroy(ht, nullptr);
}

void BM_PointerLookup_UnorderedMap(benchmark::State &state) {
  auto keys = pointer_keys(state.range(0));
  std::unordered_map<const void *, void *> map;
  for (const void *k : keys)
    map[k] = (void *)k;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(2));
  for (auto _ : state)
    for (const void *k : keys)
      benchmark::DoNotOptimize(map.find(k)->second);
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_StringInsert_HashTable(benchmark::State &state) {
  auto keys = string_keys(state.range(0));
  for (auto _ : state) {
    hash_table *ht = _zuna_hash_table_create(nullptr, _zuna_hash_string, _zuna_key_string_equal);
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
  for (auto _ : state)
    for (const std::string &k : probes)
      benchmark::DoNotOptimize(map.find(std::string_view(k.c_str(), strlen(k.c_str()))));
  state.SetItemsProcessed(state.iterations() * keys.size());
}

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
