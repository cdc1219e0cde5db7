// Cost of binding 8 vertex buffers and 4 descriptor sets on a recording
// command buffer of the simulated GPU, against a memcpy of the words the
// binds write (the vertex-buffer draw state and the set addresses).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_device.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"

namespace {

// The bench device with a bound buffer and four sets of one uniform buffer.
struct Setup : BenchDevice {
  // Every handle starts null so that the destructor can tell what open() created, even when it
  // stopped halfway.
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorPool dpool = VK_NULL_HANDLE;
  VkDescriptorSet sets[4] = {};

  // Stops at the first failure and returns false without undoing anything; handles made so far
  // stay in the fields for the destructor to release.
  bool open(const char *gpu) {
    if (!BenchDevice::open(gpu)) return false;
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 65536,
                             VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT};
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 65536, 0};
    if (d->CreateBuffer(device, &bi, nullptr, &buffer) != VK_SUCCESS ||
        d->AllocateMemory(device, &ai, nullptr, &memory) != VK_SUCCESS ||
        d->BindBufferMemory(device, buffer, memory, 0) != VK_SUCCESS)
      return false;
    VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL};
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
    if (d->CreateDescriptorSetLayout(device, &li, nullptr, &set_layout) != VK_SUCCESS) return false;
    // The one set layout fills all four slots, and the same array serves the pipeline layout and
    // the set allocation, so each set matches the slot it is bound to.
    VkDescriptorSetLayout four[4] = {set_layout, set_layout, set_layout, set_layout};
    VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 4, four};
    if (d->CreatePipelineLayout(device, &pli, nullptr, &layout) != VK_SUCCESS) return false;
    // Four sets of one uniform buffer each need exactly 4 descriptors, and the pool allows 4 sets,
    // so the single allocation below uses it up.
    VkDescriptorPoolSize ps = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4};
    VkDescriptorPoolCreateInfo dpi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 4, 1, &ps};
    if (d->CreateDescriptorPool(device, &dpi, nullptr, &dpool) != VK_SUCCESS) return false;
    VkDescriptorSetAllocateInfo sai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, dpool, 4, four};
    return d->AllocateDescriptorSets(device, &sai, sets) == VK_SUCCESS;
  }

  // Runs before the BenchDevice base is destroyed. The four sets have no call of their own, since
  // destroying their pool frees them.
  ~Setup() {
    if (!d) return;
    if (dpool) d->DestroyDescriptorPool(device, dpool, nullptr);
    if (layout) d->DestroyPipelineLayout(device, layout, nullptr);
    if (set_layout) d->DestroyDescriptorSetLayout(device, set_layout, nullptr);
    if (buffer) d->DestroyBuffer(device, buffer, nullptr);
    if (memory) d->FreeMemory(device, memory, nullptr);
  }
};

void BM_Bind8VertexBuffers4Sets(benchmark::State &state, const char *gpu) {
  Setup s;
  if (!s.open(gpu)) {
    state.SkipWithError("no device on the simulated GPU");
    return;
  }
  const VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  VkBuffer vbs[8];
  VkDeviceSize offsets[8];
  // All eight bindings share one buffer at offsets 0, 256, up to 1792, well inside its 65536
  // bytes, so each binding has a different address.
  for (int i = 0; i < 8; i++) vbs[i] = s.buffer, offsets[i] = 256 * i;
  const VkBindDescriptorSetsInfo info = {VK_STRUCTURE_TYPE_BIND_DESCRIPTOR_SETS_INFO, nullptr,
                                         VK_SHADER_STAGE_ALL_GRAPHICS, s.layout, 0, 4, s.sets, 0, nullptr};
  // Recording restarts every batch so that sub-stream memory stays bounded;
  // only the binds are timed.
  constexpr int BATCH = 512;
  double bind_ns = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // Begin stays ahead of t0 and end comes after the sum, so bind_ns leaves both out. The
    // library's own time column still includes them; the counters below are the figures to read.
    s.d->BeginCommandBuffer(s.cb, &bi);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < BATCH; i++) {
      s.d->CmdBindVertexBuffers2(s.cb, 0, 8, vbs, offsets, nullptr, nullptr);
      s.d->CmdBindDescriptorSets2(s.cb, &info);
    }
    bind_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    // One count is a pair of calls, one vertex-buffer bind and one descriptor-set bind, so bind_ns
    // / n is the cost of both together.
    n += BATCH;
    s.d->EndCommandBuffer(s.cb);
  }
  // Vertex-buffer packets (4 words per binding) and the four set addresses.
  const uint32_t words = 8 * 4 + 4 * 2;
  // The words come to 32 + 8 = 40, or 160 bytes.
  const double copy_ns = memcpy_ns(words);
  state.counters["ns_per_bind_pair"] = bind_ns / n;
  // A copy time of zero reports 0 instead of dividing by it. A pair taking 200 ns against a 4 ns
  // copy would report 50.
  state.counters["x_memcpy"] = copy_ns > 0 ? bind_ns / n / copy_ns : 0;
}

BENCHMARK_CAPTURE(BM_Bind8VertexBuffers4Sets, a618, "618");
BENCHMARK_CAPTURE(BM_Bind8VertexBuffers4Sets, a740, "740");
BENCHMARK_CAPTURE(BM_Bind8VertexBuffers4Sets, a830, "830");

} // namespace
