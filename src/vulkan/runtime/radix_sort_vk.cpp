// Sizing of the GPU radix sort.
#include "vulkan/runtime/radix_sort_vk.h"

#include <algorithm>
#include <cstring>

uint32_t radix_sort_vk_scatter_block(const radix_sort_vk_target_config &c) {
  return c.scatter.block_rows << c.scatter.workgroup_size_log2;
}

uint32_t radix_sort_vk_histogram_block(const radix_sort_vk_target_config &c) {
  return c.histogram.block_rows << c.histogram.workgroup_size_log2;
}

void radix_sort_vk_init_config(radix_sort_vk *rs, const radix_sort_vk_target_config &config) {
  memset(rs, 0, sizeof(*rs));
  rs->config = config;
  rs->internal_offsets.histograms = 0;
  rs->internal_offsets.partitions = config.keyval_dwords * 4096;
}

void radix_sort_vk_get_memory_requirements(const radix_sort_vk *rs, uint32_t count,
                                           radix_sort_vk_memory_requirements *out) {
  const radix_sort_vk_target_config &c = rs->config;
  const uint64_t s = 4ull * c.keyval_dwords;
  out->keyval_size = s;
  out->keyvals_alignment = s << c.histogram.subgroup_size_log2;
  out->internal_alignment =
      4ull * std::max(1u << c.histogram.subgroup_size_log2, 1u << c.prefix.subgroup_size_log2);
  if (count == 0) {
    out->keyvals_size = 0;
    out->internal_size = 0;
    out->indirect_size = 0;
    out->indirect_alignment = out->internal_alignment;
    return;
  }
  const uint64_t scatter = radix_sort_vk_scatter_block(c);
  const uint64_t histogram = radix_sort_vk_histogram_block(c);
  const uint64_t blocks = (count + scatter - 1) / scatter;
  const uint64_t padded = (blocks * scatter + histogram - 1) / histogram * histogram;
  out->keyvals_size = s * padded;
  // One 256-counter histogram per key-value byte, one partition per scatter
  // block after the first, and the scatter passes' counters.
  out->internal_size = 1024 * (s + blocks - 1) + 4 * s;
  out->indirect_size = 96;
  out->indirect_alignment = 16;
}
