// The GPU radix sort: sizing, the sort object and the recorded passes.
#include "vulkan/runtime/radix_sort_vk.h"

#include "vulkan/runtime/radix_sort_spv.h"
#include "vulkan/runtime/vk_acceleration_structure.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_meta.h"

#include <algorithm>
#include <cstring>

// Sizes, builds and records a least-significant-byte-first radix sort that runs in compute
// shaders. A config alone is enough to work out memory sizes; a full sort object adds eight
// pipelines with their layouts. Sizing and recording use the same block rounding and the same
// internal offsets, so memory sized for a count fits what the recorded passes touch. Recording
// goes through padding and clears, histograms, prefix sums and then one scatter per sorted byte,
// each step behind a barrier because it reads what the step before wrote.
uint32_t radix_sort_vk_scatter_block(const radix_sort_vk_target_config &c) {
  return c.scatter.block_rows << c.scatter.workgroup_size_log2;
}

// Rows per invocation times invocations per workgroup. With 14 rows and a workgroup log2 of 8 this
// gives 14 << 8 = 3584 key-values.
uint32_t radix_sort_vk_histogram_block(const radix_sort_vk_target_config &c) {
  return c.histogram.block_rows << c.histogram.workgroup_size_log2;
}

// Clearing the whole object leaves null pipeline and layout handles, which lets a half-built
// object be torn down by skipping nulls.
void radix_sort_vk_init_config(radix_sort_vk *rs, const radix_sort_vk_target_config &config) {
  memset(rs, 0, sizeof(*rs));
  rs->config = config;
  rs->internal_offsets.histograms = 0;
  // The partitions follow one 1024-byte table per key-value byte: 4 bytes per dword times 1024 is
  // 4096. Two dwords put them at 8192.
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
  // An empty sort needs no memory, but the alignments are still filled in. Without this return the
  // formula below would ask for internal memory even with no keys.
  if (count == 0) {
    out->keyvals_size = 0;
    out->internal_size = 0;
    out->indirect_size = 0;
    out->indirect_alignment = out->internal_alignment;
    return;
  }
  // Held in 64 bits so that the round-up additions below cannot wrap for counts near the 32-bit
  // limit.
  const uint64_t scatter = radix_sort_vk_scatter_block(c);
  const uint64_t histogram = radix_sort_vk_histogram_block(c);
  const uint64_t blocks = (count + scatter - 1) / scatter;
  // Rounds up to whole scatter blocks first, then to whole histogram blocks. With blocks of 2560
  // and 3584, 3000 keys take 2 scatter blocks, 5120 keys, which become 7168; at 8 bytes each that
  // is 57344 bytes.
  const uint64_t padded = (blocks * scatter + histogram - 1) / histogram * histogram;
  out->keyvals_size = s * padded;
  // One 256-counter histogram per key-value byte, one partition per scatter
  // block after the first, and the scatter passes' counters.
  out->internal_size = 1024 * (s + blocks - 1) + 4 * s;
  out->indirect_size = 96;
  out->indirect_alignment = 16;
}

namespace {

// Push constant bytes per pipeline, in pipeline order. The sizes must match what the recording
// pushes: 24 for the histogram, 8 for the prefix's single address, 40 for each scatter.
constexpr uint32_t kPushSizes[RADIX_SORT_VK_PIPELINE_COUNT] = {24, 24, 24, 8, 40, 40, 40, 40};
// Indices into the pipeline and layout arrays. RS_SCATTER is the first of four, and the recording
// adds the dword and direction to it.
enum { RS_INIT, RS_FILL, RS_HISTOGRAM, RS_PREFIX, RS_SCATTER };

const vk_device_dispatch_table &dispatch(VkDevice device) { return vk_device_from_handle(device)->dispatch_table; }

// Releases the Vulkan objects but not the struct, which the callers free. Null handles are skipped
// because creation may have stopped at any step.
void destroy_objects(radix_sort_vk *rs, VkDevice device, const VkAllocationCallbacks *alloc) {
  const vk_device_dispatch_table &d = dispatch(device);
  for (unsigned i = 0; i < RADIX_SORT_VK_PIPELINE_COUNT; i++) {
    if (rs->pipelines[i]) d.DestroyPipeline(device, rs->pipelines[i], alloc);
    if (rs->layouts[i]) d.DestroyPipelineLayout(device, rs->layouts[i], alloc);
  }
}

} // namespace

radix_sort_vk *radix_sort_vk_create(VkDevice device, const VkAllocationCallbacks *alloc, VkPipelineCache cache,
                                    const uint32_t *const *module_words, const uint32_t *module_sizes,
                                    const radix_sort_vk_target_config &config) {
  const vk_device_dispatch_table &d = dispatch(device);
  // Vulkan calls get the caller's allocator even when it is null, while the struct itself falls
  // back to the device's allocator. Destruction makes the same choice, so both sides pair up.
  const VkAllocationCallbacks *host = alloc ? alloc : &vk_device_from_handle(device)->alloc;
  auto *rs = static_cast<radix_sort_vk *>(
      vk_zalloc(host, sizeof(radix_sort_vk), alignof(radix_sort_vk), VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  if (!rs) return nullptr;
  radix_sort_vk_init_config(rs, config);

  VkShaderModule modules[RADIX_SORT_VK_PIPELINE_COUNT] = {};
  bool ok = true;
  // The loops stop at the first failure and leave the later handles null, so the common cleanup
  // below handles every outcome.
  for (unsigned i = 0; ok && i < RADIX_SORT_VK_PIPELINE_COUNT; i++) {
    const VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushSizes[i]};
    const VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 0, nullptr, 1,
                                           &range};
    ok = d.CreatePipelineLayout(device, &li, alloc, &rs->layouts[i]) == VK_SUCCESS;
  }
  for (unsigned i = 0; ok && i < RADIX_SORT_VK_PIPELINE_COUNT; i++) {
    const VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, module_sizes[i],
                                         module_words[i]};
    ok = d.CreateShaderModule(device, &mi, alloc, &modules[i]) == VK_SUCCESS;
  }
  if (ok) {
    // Constant id i reads word i, so this order is a contract with the shaders. Workgroup sizes
    // are expanded from log2, while subgroup sizes stay log2. All pipelines share the table, since
    // Vulkan ignores ids a shader does not declare.
    const uint32_t spec[11] = {1u << config.fill.workgroup_size_log2,
                               config.fill.block_rows,
                               1u << config.histogram.workgroup_size_log2,
                               config.histogram.subgroup_size_log2,
                               config.histogram.block_rows,
                               1u << config.prefix.workgroup_size_log2,
                               config.prefix.subgroup_size_log2,
                               1u << config.scatter.workgroup_size_log2,
                               config.scatter.subgroup_size_log2,
                               config.scatter.block_rows,
                               config.nonsequential_dispatch};
    VkSpecializationMapEntry entries[11];
    for (uint32_t i = 0; i < 11; i++) entries[i] = {i, 4 * i, 4};
    const VkSpecializationInfo si = {11, entries, sizeof spec, spec};
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo sizes[3] = {};
    const uint32_t log2s[3] = {config.histogram.subgroup_size_log2, config.prefix.subgroup_size_log2,
                               config.scatter.subgroup_size_log2};
    for (unsigned i = 0; i < 3; i++)
      sizes[i] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, nullptr, 1u << log2s[i]};
    VkComputePipelineCreateInfo ci[RADIX_SORT_VK_PIPELINE_COUNT] = {};
    for (unsigned i = 0; i < RADIX_SORT_VK_PIPELINE_COUNT; i++) {
      // Init and fill take no required subgroup size. Histogram, prefix and scatter use entries 0,
      // 1 and 2, and the clamp gives pipelines 4 to 7 the same scatter entry.
      const void *chain = i < RS_HISTOGRAM ? nullptr : &sizes[std::min(i - RS_HISTOGRAM, 2u)];
      ci[i] = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, nullptr, 0,
               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, chain, 0, VK_SHADER_STAGE_COMPUTE_BIT, modules[i],
                "main", &si},
               rs->layouts[i], VK_NULL_HANDLE, -1};
    }
    // Lives to the end of this block, so it spans the pipeline creation and nothing after it.
    const vk_meta_internal_scope internal;
    ok = d.CreateComputePipelines(device, cache, RADIX_SORT_VK_PIPELINE_COUNT, ci, alloc, rs->pipelines) == VK_SUCCESS;
  }
  // Modules are needed only while pipelines are being created, so they go on success and on
  // failure alike.
  for (VkShaderModule m : modules)
    if (m) d.DestroyShaderModule(device, m, alloc);
  // A failed batch can still have produced some pipelines, so everything non-null is released
  // before the struct.
  if (!ok) {
    destroy_objects(rs, device, alloc);
    vk_free(host, rs);
    return nullptr;
  }
  return rs;
}

radix_sort_vk *vk_create_radix_sort_u64(VkDevice device, const VkAllocationCallbacks *alloc, VkPipelineCache cache,
                                        const radix_sort_vk_target_config &config) {
  const uint32_t *words[RADIX_SORT_VK_PIPELINE_COUNT];
  uint32_t sizes[RADIX_SORT_VK_PIPELINE_COUNT];
  // The loop reads one embedded module per pipeline, so a differing count has to stop the build.
  static_assert(radix_sort_spv_module_count == RADIX_SORT_VK_PIPELINE_COUNT);
  for (unsigned i = 0; i < RADIX_SORT_VK_PIPELINE_COUNT; i++) {
    words[i] = radix_sort_spv_modules[i].words;
    sizes[i] = uint32_t(radix_sort_spv_modules[i].size);
  }
  return radix_sort_vk_create(device, alloc, cache, words, sizes, config);
}

// Accepts null. The allocator must be the one given at creation, and the GPU must have finished
// with the pipelines.
void radix_sort_vk_destroy(radix_sort_vk *rs, VkDevice device, const VkAllocationCallbacks *alloc) {
  if (!rs) return;
  destroy_objects(rs, device, alloc);
  vk_free(alloc ? alloc : &vk_device_from_handle(device)->alloc, rs);
}

// Each job's passes must not exceed the key-value size in bytes, as the first sorted byte comes
// from an unsigned subtraction. Jobs in one step run without barriers between them, so their
// memory must not overlap.
void radix_sort_vk_cmd_sort(VkDevice device, const radix_sort_vk *rs, VkCommandBuffer cmd,
                            const radix_sort_vk_job *jobs, uint32_t job_count, radix_sort_vk_fill_fn fill,
                            void *fill_ctx) {
  const vk_device_dispatch_table &d = dispatch(device);
  const radix_sort_vk_target_config &c = rs->config;
  const uint32_t s = 4 * c.keyval_dwords;
  const uint32_t scatter_block = radix_sort_vk_scatter_block(c), histo_block = radix_sort_vk_histogram_block(c);
  uint32_t max_passes = 0;
  bool any = false;
  for (uint32_t j = 0; j < job_count; j++) {
    const radix_sort_vk_job &job = jobs[j];
    if (!job.count) continue;
    any = true;
    max_passes = std::max(max_passes, job.passes);
    const uint32_t scatter_blocks = (job.count + scatter_block - 1) / scatter_block;
    // The same rounding as in the memory requirements, so the padding ends exactly at the end of
    // the key-value buffer.
    const uint64_t padded =
        (uint64_t(scatter_blocks) * scatter_block + histo_block - 1) / histo_block * histo_block;
    // Padding sorts after every key: all bits set.
    if (padded > job.count)
      fill(fill_ctx, cmd, job.keyvals_even + uint64_t(s) * job.count, uint64_t(s) * (padded - job.count), ~0u);
    // The sorted bytes' histograms, the partitions and the trailing counters.
    const uint32_t first = s - job.passes;
    // Starts at the first sorted byte's table and runs to the end of the internal memory. With
    // 8-byte keys, 3 passes and 2 scatter blocks it starts at 5 * 1024 = 5120 and covers 4 * 1024
    // + 32 = 4128 bytes, ending at 9248, the internal size for that sort.
    fill(fill_ctx, cmd, job.internal + rs->internal_offsets.histograms + first * 1024ull,
         (job.passes - 1 + scatter_blocks) * 1024ull + 4ull * s, 0);
  }
  // With only empty jobs nothing has been recorded so far, and neither barriers nor binds are
  // added.
  if (!any) return;
  vk_barrier_transfer_w_to_compute_r(cmd);

  auto blocks = [&](const radix_sort_vk_job &job, uint32_t block) { return (job.count + block - 1) / block; };
  d.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rs->pipelines[RS_HISTOGRAM]);
  for (uint32_t j = 0; j < job_count; j++) {
    if (!jobs[j].count) continue;
    // Explicit padding brings the block to the 24 bytes its layout declares.
    struct {
      uint64_t histograms, keyvals;
      uint32_t passes, pad;
    } push = {jobs[j].internal + rs->internal_offsets.histograms, jobs[j].keyvals_even, jobs[j].passes, 0};
    d.CmdPushConstants(cmd, rs->layouts[RS_HISTOGRAM], VK_SHADER_STAGE_COMPUTE_BIT, 0, 24, &push);
    // Histogram blocks over the count rounded up to whole scatter blocks.
    d.CmdDispatch(cmd, (blocks(jobs[j], scatter_block) * scatter_block + histo_block - 1) / histo_block, 1, 1);
  }
  vk_barrier_compute_w_to_compute_r(cmd);

  d.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rs->pipelines[RS_PREFIX]);
  for (uint32_t j = 0; j < job_count; j++) {
    if (!jobs[j].count) continue;
    const uint64_t histograms = jobs[j].internal + rs->internal_offsets.histograms;
    d.CmdPushConstants(cmd, rs->layouts[RS_PREFIX], VK_SHADER_STAGE_COMPUTE_BIT, 0, 8, &histograms);
    // As many workgroups as sorted bytes, so a three-pass job dispatches three.
    d.CmdDispatch(cmd, jobs[j].passes, 1, 1);
  }
  vk_barrier_compute_w_to_compute_r(cmd);

  // Byte p of every job that sorts it; jobs sorting fewer bytes start later
  // but alternate buffers from their own first byte. A pipeline is bound
  // only when it changes.
  for (uint32_t p = s - max_passes; p < s; p++) {
    // No pipeline has this index, so the first active job of each byte always binds.
    unsigned bound = RADIX_SORT_VK_PIPELINE_COUNT;
    for (uint32_t j = 0; j < job_count; j++) {
      const radix_sort_vk_job &job = jobs[j];
      // With 8-byte keys, a three-pass job sits out bytes 0 to 4 and joins at byte 5.
      if (!job.count || p < s - job.passes) continue;
      const bool odd = (p - (s - job.passes)) & 1;
      // At byte 6 that three-pass job is on its second pass, so it takes 4 + 2 + 1 = 7, while an
      // eight-pass job takes 6. Jobs can therefore need different pipelines for the same byte.
      const unsigned pipe = RS_SCATTER + 2 * (p / 4) + (odd ? 1 : 0);
      if (pipe != bound) d.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, rs->pipelines[pipe]);
      bound = pipe;
      const uint64_t internal = job.internal;
      // Both buffers are pushed in a fixed order, since the pipeline decides the direction. The
      // shift selects the byte within its dword: byte 6 is bits 16 to 23 of the second dword.
      const rs_push_scatter push = {job.keyvals_even, job.keyvals_odd, internal + rs->internal_offsets.partitions,
                                    internal + rs->internal_offsets.histograms + p * 1024ull, (p % 4) * 8};
      d.CmdPushConstants(cmd, rs->layouts[pipe], VK_SHADER_STAGE_COMPUTE_BIT, 0, 40, &push);
      d.CmdDispatch(cmd, blocks(job, scatter_block), 1, 1);
    }
    vk_barrier_compute_w_to_compute_r(cmd);
  }
}
