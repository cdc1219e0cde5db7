// A device on the simulated GPU with one host-visible buffer of device
// addresses, and structures encoded from binary IRs the test writes into
// build scratch as the common build would leave them.
#pragma once

#include <functional>
#include <map>
#include <random>

#include "ko_gpu_memory_fixture.h"
#include "compiler/pyr/interp/pyr_interp.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "ko_bvh_reference.h"
#include "zelphi/vulkan/ko_acceleration_structure.h"
#include "zelphi/vulkan/ko_as_build.h"
#include "zelphi/vulkan/ko_bvh_spv.h"
#include "zelphi/vulkan/ko_queue.h"

class BvhGpu : public KoGpuMemory {
protected:
  static void SetUpTestSuite() { glsl_type_singleton_init_or_ref(); }

  // Runs a structure shader with the IR interpreter over the buffer, as a
  // dispatch of `groups` workgroups would: the back end's programs of these
  // shaders still trip the simulated GPU's hazard checks.
  void interpret(const char *name, const void *push, size_t push_size, uint32_t groups) {
    const ko_bvh_spv_module *m = nullptr;
    for (const ko_bvh_spv_module &s : ko_bvh_spv_modules)
      if (!strcmp(s.name, name)) m = &s;
    ASSERT_NE(m, nullptr);
    Translated t;
    translate(t, std::vector<uint32_t>(m->words, m->words + m->size / 4), ZUNA_SHADER_COMPUTE);
    ASSERT_NE(t.shader, nullptr) << t.error();
    pyr_interp_memory im;
    pyr_interp_buffer b;
    b.address = base;
    b.data.assign(map, map + used);
    im.buffers.push_back(std::move(b));
    im.push_constants.assign(static_cast<const uint8_t *>(push), static_cast<const uint8_t *>(push) + push_size);
    pyr_interp_config config;
    config.workgroup_count[0] = groups;
    config.subgroup_size = 128; // one subgroup per workgroup: its atomics on shared memory do not race
    config.step_budget = 1ull << 30;
    // Pointers kept in variables become values, then global addresses.
    pyr_lower_vars_to_ssa(t.shader);
    pyr_opt_deref(t.shader);
    pyr_lower_explicit_io(t.shader, pyr_var_mem_global, pyr_address_format_global64);
    const pyr_interp_result r = pyr_interp_run(t.shader, config, im);
    ASSERT_TRUE(r.ok()) << r.message;
    // Out-of-bounds accesses and undefined stores are faults of the shader.
    for (size_t i = 0; i < r.events.size() && i < 5; i++) ADD_FAILURE() << r.events[i];
    memcpy(map, im.buffers[0].data.data(), used);
  }
  void start(const char *gpu) {
    open_gpu(gpu);
    used = 0;
  }

  // Destroys the device and what the fixture made on it.
  void close_device() {
    if (dev) {
      for (VkAccelerationStructureKHR s : structures) vk_common_DestroyAccelerationStructureKHR(device(), s, nullptr);
      structures.clear();
      if (buffer) d().DestroyBuffer(device(), buffer, nullptr);
      if (memory) d().FreeMemory(device(), memory, nullptr);
      if (fence) d().DestroyFence(device(), fence, nullptr);
      if (pool) d().DestroyCommandPool(device(), pool, nullptr);
      buffer = VK_NULL_HANDLE;
      memory = VK_NULL_HANDLE;
      fence = VK_NULL_HANDLE;
      pool = VK_NULL_HANDLE;
    }
    KoGpu::close_device();
  }
  void TearDown() override {
    close_device();
    KoGpuMemory::TearDown();
  }

  // Offset in the buffer of a new 256-byte aligned range.
  uint64_t alloc(uint64_t size) {
    const uint64_t at = used;
    used = (used + size + 255) & ~255ull;
    EXPECT_LE(used, kMemory);
    return at;
  }

  VkAccelerationStructureKHR structure(uint64_t offset, uint64_t size) {
    VkAccelerationStructureCreateInfoKHR ci = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    ci.buffer = buffer;
    ci.offset = offset;
    ci.size = size;
    VkAccelerationStructureKHR s = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreateAccelerationStructureKHR(device(), &ci, nullptr, &s), VK_SUCCESS);
    structures.push_back(s);
    return s;
  }

  // Records, submits and waits for one command buffer.
  void record(const std::function<void(VkCommandBuffer)> &fn) {
    begin();
    fn(cb);
    EXPECT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb};
    EXPECT_EQ(d().QueueSubmit(queue, 1, &si, fence), VK_SUCCESS);
    if (d().WaitForFences(device(), 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS) {
      d().ResetFences(device(), 1, &fence);
      return;
    }
    const ko_queue *q = ko_queue_from_handle(queue);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(q->msm_queue_id, q->fence.load());
    gpu_fault = s && s->faulted ? s->fault : "lost";
    if (s) ombrel_kgsl_submission_free(s);
    if (!encode_on_gpu) FAIL() << gpu_fault;
  }

  // The encoder runs on the simulated GPU instead of the interpreter; a
  // fault of the submission is kept in gpu_fault.
  bool encode_on_gpu = false;
  std::string gpu_fault;

  template <typename T> void put(uint64_t offset, const T &v) { memcpy(map + offset, &v, sizeof v); }

  float rnd(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

  // A structure the encoder wrote, with the IR it came from.
  struct Built {
    VkGeometryTypeKHR type;
    uint32_t leaves;
    bvh_ref::Ir ir;
    std::vector<uint32_t> active; // leaf ids in the tree
    uint64_t offset, address;
    uint32_t bvh_offset;
    uint64_t size;
    VkAccelerationStructureKHR handle;
    const uint8_t *mem;
    const uint8_t *at(uint64_t o) const { return mem + offset + o; }
    const uint8_t *node(uint32_t slot) const { return at(bvh_offset + 64ull * slot); }
    uint32_t parent(uint32_t slot) const {
      uint32_t p;
      memcpy(&p, at(bvh_offset - 4ull * (slot + 1)), 4);
      return p;
    }
  };

  // Bottom-level headers the instances refer to: their flags by address.
  std::map<uint64_t, uint32_t> blas_flags;
  // Object-to-world transforms of instances by index, for tests that walk.
  std::vector<uint64_t> instance_targets;

  uint64_t fake_blas(uint32_t flags) {
    const uint64_t at = alloc(256);
    ko_accel_struct_header h = {};
    h.bvh_ptr = base + at + 192;
    h.instance_flags = flags;
    h.self_ptr = base + at;
    put(at, h);
    blas_flags[base + at] = flags;
    return base + at;
  }

  // Writes leaf i of the IR: a triangle, box or instance at random.
  void write_leaf(bvh_ref::Ir &ir, VkGeometryTypeKHR type, uint32_t i) {
    uint8_t *p = ir.bytes.data() + ir.leaf_size * i;
    const float cx = rnd(-50, 50), cy = rnd(-50, 50), cz = rnd(-50, 50), s = rnd(0.1f, 5);
    bvh_ref::Box box = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    const uint32_t gid = (i % 3) | (rng() % 3 ? 0x80000000u : 0);
    if (type == VK_GEOMETRY_TYPE_TRIANGLES_KHR) {
      float v[9];
      for (int k = 0; k < 9; k++) v[k] = (k % 3 == 0 ? cx : k % 3 == 1 ? cy : cz) + rnd(-s, s);
      for (int k = 0; k < 9; k++) {
        box.lo[k % 3] = std::fmin(box.lo[k % 3], v[k]);
        box.hi[k % 3] = std::fmax(box.hi[k % 3], v[k]);
      }
      memcpy(p + 24, v, 36);
      memcpy(p + 60, &i, 4);
      memcpy(p + 64, &gid, 4);
    } else {
      for (int k = 0; k < 3; k++) {
        const float c = k == 0 ? cx : k == 1 ? cy : cz;
        box.lo[k] = c - rnd(0, s);
        box.hi[k] = c + rnd(0, s);
      }
      if (type == VK_GEOMETRY_TYPE_AABBS_KHR) {
        memcpy(p + 24, &i, 4);
        memcpy(p + 28, &gid, 4);
      } else {
        const uint64_t blas = instance_targets.empty() ? blas_list[i % blas_list.size()]
                                                       : instance_targets[i % instance_targets.size()];
        const uint32_t custom = (0x10 + i) | (uint32_t(1 + rng() % 255) << 24);
        const uint32_t force[4] = {0, 0x4, 0x8, 0x1};
        const uint32_t sbt = (0x100 + i) | (force[rng() % 4] << 24);
        const float a = rnd(0, 6.28f), sc = rnd(0.5f, 2), co = std::cos(a), si = std::sin(a);
        const float otw[12] = {sc * co, -sc * si, 0, rnd(-20, 20), sc * si, sc * co, 0, rnd(-20, 20),
                               0,       0,        sc, rnd(-20, 20)};
        memcpy(p + 24, &blas, 8);
        memcpy(p + 32, &custom, 4);
        memcpy(p + 36, &sbt, 4);
        memcpy(p + 40, otw, 48);
        memcpy(p + 88, &i, 4);
      }
    }
    memcpy(p, &box, 24);
  }

  std::vector<uint64_t> blas_list;

  // The IR of `leaves` leaves, `inactive` of them left out of the tree,
  // built into a binary tree of random merges of neighbours (the root
  // last), then encoded on the GPU.
  Built build(VkGeometryTypeKHR type, uint32_t leaves, uint32_t inactive, bool compaction,
              const std::function<void(bvh_ref::Ir &, uint32_t)> &leaf = nullptr) {
    if (type == VK_GEOMETRY_TYPE_INSTANCES_KHR && blas_list.empty())
      for (uint32_t f : {0x4u, 0x8u, 0xcu}) blas_list.push_back(fake_blas(f));
    Built b = {};
    b.type = type;
    b.leaves = leaves;
    bvh_ref::Ir &ir = b.ir;
    ir.leaf_size = type == VK_GEOMETRY_TYPE_AABBS_KHR ? 32 : type == VK_GEOMETRY_TYPE_INSTANCES_KHR ? 96 : 68;
    ir.leaf_count = leaves;
    ir.bytes.assign(ir.leaf_size * leaves, 0);
    const uint32_t tag = type == VK_GEOMETRY_TYPE_AABBS_KHR ? 3 : type == VK_GEOMETRY_TYPE_INSTANCES_KHR ? 2 : 0;
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < leaves; i++) {
      if (leaf)
        leaf(ir, i);
      else
        write_leaf(ir, type, i);
      list.push_back(ir.leaf_size * i | tag);
    }
    std::shuffle(list.begin(), list.end(), rng);
    list.resize(leaves - inactive);
    b.active = list;
    auto add_internal = [&](uint32_t c0, uint32_t c1) {
      bvh_ref::Box box = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
      for (uint32_t c : {c0, c1}) {
        if (c == 0xffffffffu) continue;
        const bvh_ref::Box cb_ = ir.box(c);
        for (int k = 0; k < 3; k++) {
          box.lo[k] = std::fmin(box.lo[k], cb_.lo[k]);
          box.hi[k] = std::fmax(box.hi[k], cb_.hi[k]);
        }
      }
      const uint32_t id = uint32_t(ir.bytes.size()) | 1;
      ir.bytes.resize(ir.bytes.size() + 40);
      uint8_t *p = ir.bytes.data() + (id & ~3u);
      const uint32_t w[4] = {c0, c1, 0xffffffffu, 0};
      memcpy(p, &box, 24);
      memcpy(p + 24, w, 16);
      ir.internal_count++;
      return id;
    };
    if (list.size() < 2) add_internal(list.empty() ? 0xffffffffu : list[0], 0xffffffffu);
    while (list.size() > 1) {
      // Mostly merges at the front, so that trees get deep and lopsided.
      const size_t i = rng() % 4 ? rng() % std::min<size_t>(list.size() - 1, 3) : rng() % (list.size() - 1);
      list[i] = add_internal(list[i], list[i + 1]);
      list.erase(list.begin() + long(i) + 1);
    }

    VkAccelerationStructureGeometryKHR g = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    g.geometryType = type;
    VkAccelerationStructureBuildGeometryInfoKHR info = {
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    info.type = type == VK_GEOMETRY_TYPE_INSTANCES_KHR ? VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR
                                                       : VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
    info.flags = compaction ? VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR : 0;
    info.geometryCount = 1;
    info.pGeometries = &g;
    const vk_acceleration_structure_build_args args =
        ko_as_build_args(*pdev->info, ko_device_radix_sort(dev));
    vk_acceleration_structure_build_state state = {};
    vk_acceleration_structure_build_state_init(&state, &dev->vk, leaves, &info, &args);
    EXPECT_EQ(state.scratch.internal_node_offset - state.scratch.ir_offset, ir.internal_base());

    const uint64_t scratch = alloc(state.scratch_size);
    memset(map + scratch, 0x5a, state.scratch_size);
    vk_ir_header header = vk_ir_header_initial();
    put(scratch + state.scratch.header_offset, header);
    memcpy(map + scratch + state.scratch.ir_offset, ir.bytes.data(), ir.bytes.size());
    info.scratchData.deviceAddress = base + scratch;

    b.size = get_bvh_size(device(), &state);
    b.bvh_offset = ko_bvh_offset(leaves, state.internal_node_count, type == VK_GEOMETRY_TYPE_INSTANCES_KHR);
    b.offset = alloc(b.size);
    b.address = base + b.offset;
    b.mem = map;
    memset(map + b.offset, 0xcd, b.size);
    b.handle = structure(b.offset, b.size);
    info.dstAccelerationStructure = b.handle;
    // The recorded encode on the simulated GPU with no IR node to encode
    // writes the header's sizes; the shaders then run interpreted.
    if (encode_on_gpu) {
      header.ir_internal_node_count = ir.internal_count;
      put(scratch + state.scratch.header_offset, header);
    }
    record([&](VkCommandBuffer c) {
      EXPECT_EQ(ko_encode(c, &dev->vk, &dev->meta, &args, &state, 1, true, true), VK_SUCCESS);
    });
    if (encode_on_gpu) return b;
    header.ir_internal_node_count = ir.internal_count;
    put(scratch + state.scratch.header_offset, header);
    const uint32_t n = type == VK_GEOMETRY_TYPE_INSTANCES_KHR ? leaves : 0;
    const struct {
      uint64_t ir, out, header;
      uint32_t bvh_offset, leaves, type, pad;
    } encode = {base + scratch + state.scratch.ir_offset, b.address + b.bvh_offset,
                base + scratch + state.scratch.header_offset, b.bvh_offset, leaves, uint32_t(type), 0};
    interpret("encode_spv", &encode, sizeof encode, (ir.internal_count + 127) / 128);
    if (compaction) {
      const struct {
        uint64_t header, dst;
        uint32_t bvh_offset, instances;
      } h = {encode.header, b.address, b.bvh_offset, n};
      interpret("header_spv", &h, sizeof h, 1);
    }
    return b;
  }

  uint64_t used = 0;
  std::vector<VkAccelerationStructureKHR> structures;
  std::mt19937 rng{102};
};
