// The GPU radix sort of 64-bit key-values: its tuning configuration, the
// sort object and the memory a sort of n keys needs.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

// Thirteen words in this order; sizes are log2 where named so.
struct radix_sort_vk_target_config {
  uint32_t keyval_dwords;
  uint32_t unused; // kept for the layout of the tables
  struct {
    uint32_t workgroup_size_log2;
    uint32_t block_rows;
  } fill;
  struct {
    uint32_t workgroup_size_log2;
    uint32_t subgroup_size_log2;
    uint32_t block_rows;
  } histogram;
  struct {
    uint32_t workgroup_size_log2;
    uint32_t subgroup_size_log2;
  } prefix;
  struct {
    uint32_t workgroup_size_log2;
    uint32_t subgroup_size_log2;
    uint32_t block_rows;
  } scatter;
  uint32_t nonsequential_dispatch;
};
static_assert(sizeof(radix_sort_vk_target_config) == 13 * 4);

// The pipelines in the order init, fill, histogram, prefix, then scatter
// 0 even, 0 odd, 1 even, 1 odd.
enum { RADIX_SORT_VK_PIPELINE_COUNT = 8 };

struct radix_sort_vk {
  radix_sort_vk_target_config config;
  VkPipelineLayout layouts[RADIX_SORT_VK_PIPELINE_COUNT];
  VkPipeline pipelines[RADIX_SORT_VK_PIPELINE_COUNT];
  struct {
    uint32_t histograms;
    uint32_t partitions;
  } internal_offsets;
};

struct radix_sort_vk_memory_requirements {
  uint64_t keyval_size;
  uint64_t keyvals_size;
  uint64_t keyvals_alignment;
  uint64_t internal_size;
  uint64_t internal_alignment;
  uint64_t indirect_size;
  uint64_t indirect_alignment;
};

// Key-values per scatter and per histogram workgroup.
uint32_t radix_sort_vk_scatter_block(const radix_sort_vk_target_config &c);
uint32_t radix_sort_vk_histogram_block(const radix_sort_vk_target_config &c);

// A sort object that holds only the configuration and its internal offsets;
// enough for sizing before any pipeline exists.
void radix_sort_vk_init_config(radix_sort_vk *rs, const radix_sort_vk_target_config &config);

void radix_sort_vk_get_memory_requirements(const radix_sort_vk *rs, uint32_t count,
                                           radix_sort_vk_memory_requirements *out);

// Creates the layouts and pipelines from eight modules in pipeline order
// (`sizes` in bytes); null on any failure, with nothing left behind.
radix_sort_vk *radix_sort_vk_create(VkDevice device, const VkAllocationCallbacks *alloc, VkPipelineCache cache,
                                    const uint32_t *const *module_words, const uint32_t *module_sizes,
                                    const radix_sort_vk_target_config &config);
// The same from the embedded modules.
radix_sort_vk *vk_create_radix_sort_u64(VkDevice device, const VkAllocationCallbacks *alloc, VkPipelineCache cache,
                                        const radix_sort_vk_target_config &config);
void radix_sort_vk_destroy(radix_sort_vk *rs, VkDevice device, const VkAllocationCallbacks *alloc);

// One sort of `count` key-values in place at `keyvals_even`, with
// `keyvals_odd` (as large) between passes and `internal` as the memory
// requirements ask. The top `passes` bytes are sorted; with an odd number of
// passes the result ends in `keyvals_odd`.
struct radix_sort_vk_job {
  uint32_t count;
  uint32_t passes;
  uint64_t keyvals_even;
  uint64_t keyvals_odd;
  uint64_t internal;
};

// Writes `size` bytes of the 32-bit `value` at a device address (a
// multiple of 4); the sort's padding and clears go through it.
using radix_sort_vk_fill_fn = void (*)(void *ctx, VkCommandBuffer cmd, uint64_t address, uint64_t size,
                                       uint32_t value);

// Records the sorts of `jobs` side by side: fills, then histogram, prefix
// and one scatter per sorted byte, with the barriers between them; the
// results are visible to compute shaders afterwards. The caller's compute
// pipeline and push constants are not restored.
void radix_sort_vk_cmd_sort(VkDevice device, const radix_sort_vk *rs, VkCommandBuffer cmd,
                            const radix_sort_vk_job *jobs, uint32_t job_count, radix_sort_vk_fill_fn fill,
                            void *fill_ctx);
