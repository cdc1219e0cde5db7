/* Compute dispatch through the command processor: the program, constants and
 * uniform-buffer descriptors loaded by packets, the compute registers, and
 * direct and indirect dispatch packets, submitted through the KGSL interface. */
#include <gtest/gtest.h>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "expect_assemble.h"

namespace dispatch_test {

namespace {

struct Memory {
  uint64_t gpu = 0;
  uint32_t *cpu = nullptr;
};

class Dispatch : public ::testing::Test {
protected:
  int fd = -1;
  uint32_t ctx = 0;

  void SetUp() override { open_gpu("740"); }
  /* A fresh simulator with one context on the GPU. */
  void open_gpu(const char *gpu) {
    if (fd >= 0) close(fd);
    ombrel_kgsl_reset();
    setenv("OMBREL_KGSL_GPU", gpu, 1);
    fd = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    kgsl_abi_context_create c = {0x13, 0};
    ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_CONTEXT_CREATE, &c), 0);
    ctx = c.context_id;
  }
  void TearDown() override {
    unsetenv("OMBREL_KGSL_GPU");
    if (fd >= 0) close(fd);
  }

  Memory memory(uint64_t size) {
    kgsl_abi_gpumem_alloc_id a = {};
    a.size = size;
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), 0) << strerror(errno);
    void *p = mmap(nullptr, a.mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)a.id * 4096);
    EXPECT_NE(p, MAP_FAILED);
    return {a.gpu_address, (uint32_t *)p};
  }

  /* Runs the stream to its retirement; the submission's record. */
  ombrel_kgsl_submission *run(Memory &stream, const std::vector<uint32_t> &words) {
    memcpy(stream.cpu, words.data(), words.size() * 4);
    kgsl_abi_command_object cmd = {0, stream.gpu, words.size() * 4, KGSL_ABI_CMDOBJ_IB, 0};
    kgsl_abi_gpu_command c = {};
    c.flags = KGSL_ABI_CMD_SUBMIT_IB_LIST;
    c.cmdlist_ptr = (uint64_t)(uintptr_t)&cmd;
    c.cmd_size = sizeof cmd;
    c.cmd_count = 1;
    c.context_id = ctx;
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPU_COMMAND, &c), 0) << strerror(errno);
    kgsl_abi_wait_timestamp w = {ctx, c.timestamp, 5000};
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_WAIT_TIMESTAMP, &w), 0);
    return ombrel_kgsl_submission_get(ctx, c.timestamp);
  }
};

void reg(std::vector<uint32_t> &s, uint32_t r, std::initializer_list<uint32_t> values) {
  s.push_back(ombrel_kgsl_pkt4(r, (uint32_t)values.size()));
  s.insert(s.end(), values);
}

void pkt(std::vector<uint32_t> &s, uint32_t op, std::initializer_list<uint32_t> payload) {
  s.push_back(ombrel_kgsl_pkt7(op, (uint32_t)payload.size()));
  s.insert(s.end(), payload);
}

/* Every fiber i of every workgroup g of 8 stores 8g + i + the first dword of
 * uniform-buffer slot 0 + the second dword of the uniform buffer of bindless
 * descriptor 0 of set 0, at c0.xy + 4 * (8g + i). */
const char *program = "shl.b r1.x, r1.x, 3\n(rpt5)nop\nadd.u r1.x, r1.x, r0.x\n"
                      "ldc.offset0.1.imm r3.y, 0, 0\nldc.offset1.1.imm.base0 r3.z, 0, 0\n(rpt5)nop\n"
                      "shl.b r1.y, r1.x, 2\n(rpt5)nop\nadd.u r2.x, c0.x, r1.y\nmov.u32u32 r2.y, c0.y\n(rpt5)nop\n"
                      "(sy)add.u r3.x, r3.y, r1.x\n(rpt2)nop\nadd.u r3.x, r3.x, r3.z\n(rpt5)nop\n"
                      "stg.u32 g[r2.x+0], r3.x, 1\nend\n";

TEST_F(Dispatch, StateLoadsRegistersAndDispatchPackets) {
  Memory code = memory(4096), out = memory(4096), ubo = memory(8192), stream = memory(4096), counts = memory(4096),
         set = memory(4096);
  std::vector<uint64_t> words = assemble(7, program);
  memcpy(code.cpu, words.data(), words.size() * 8);
  ubo.cpu[0] = 1000;
  ubo.cpu[1025] = 20000; /* the bindless one: 4 KiB further on */
  set.cpu[0] = (uint32_t)(ubo.gpu + 4096);
  set.cpu[1] = (uint32_t)((ubo.gpu + 4096) >> 32) | 16u << 17;
  counts.cpu[0] = 3;
  counts.cpu[1] = counts.cpu[2] = 1;
  // Direct, indirect, and direct with a global size that ends inside the
  // second workgroup (an unaligned dispatch): fibers past it do not run.
  for (int mode : {0, 1, 2}) {
    const bool indirect = mode == 1;
    const uint32_t global = mode == 2 ? 13 : 16;
    memset(out.cpu, 0, 4096);
    std::vector<uint32_t> s;
    reg(s, 0xa9d4, {3 | (8 - 1) << 2, global, 0, 1, 0, 1, 0});    /* dimensions, local size 8x1x1 */
    pkt(s, 0x5c, {0xa9c2, 4 | 0xfc << 8 | 0xfc << 16 | 0u << 24}); /* ids: wgid r1.x, local id r0.x */
    reg(s, 0xa9b4, {(uint32_t)code.gpu, (uint32_t)(code.gpu >> 32)});
    reg(s, 0xa9e8, {(uint32_t)set.gpu, (uint32_t)(set.gpu >> 32)});
    pkt(s, 0x34, {0 | 1 << 14 | 13 << 18 | 1u << 22, 0, 0, (uint32_t)out.gpu, (uint32_t)(out.gpu >> 32), 0, 0});
    pkt(s, 0x34, {0 | 2 << 14 | 13 << 18 | 1u << 22, 0, 0, (uint32_t)ubo.gpu, (uint32_t)(ubo.gpu >> 32) | 1u << 17});
    /* prefetches from bindless set 0 and 1 change nothing */
    pkt(s, 0x34, {3u << 14 | 1u << 16 | 13 << 18 | 1u << 22, 0, 0});
    pkt(s, 0x34, {2u << 14 | 1u << 16 | 13 << 18 | 1u << 22, 1u << 28 | 16, 0});
    if (indirect)
      pkt(s, 0x41, {0, (uint32_t)counts.gpu, (uint32_t)(counts.gpu >> 32), (8 - 1) << 2});
    else
      pkt(s, 0x33, {0, 2, 1, 1});
    ombrel_kgsl_submission *sub = run(stream, s);
    ASSERT_NE(sub, nullptr);
    EXPECT_FALSE(sub->faulted) << sub->fault;
    ombrel_kgsl_submission_free(sub);
    const unsigned fibers = indirect ? 24 : global;
    for (unsigned i = 0; i < fibers; i++) EXPECT_EQ(out.cpu[i], 21000 + i) << i;
    EXPECT_EQ(out.cpu[fibers], 0u);
  }
}

/* A hazard in the program faults the context, naming the instruction. */
TEST_F(Dispatch, ShaderFaultsFaultTheContext) {
  Memory code = memory(4096), stream = memory(4096);
  std::vector<uint64_t> words = assemble(7, "add.u r1.x, r0.x, 1\nadd.u r1.y, r1.x, 1\nend\n");
  memcpy(code.cpu, words.data(), words.size() * 8);
  std::vector<uint32_t> s;
  reg(s, 0xa9d4, {3, 1, 0, 1, 0, 1, 0});
  reg(s, 0xa9b4, {(uint32_t)code.gpu, (uint32_t)(code.gpu >> 32)});
  pkt(s, 0x33, {0, 1, 1, 1});
  ombrel_kgsl_submission *sub = run(stream, s);
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->faulted);
  EXPECT_NE(std::string(sub->fault).find("\"add.u r1.y, r1.x, 1\""), std::string::npos) << sub->fault;
  ombrel_kgsl_submission_free(sub);
}

/* Push constants as the driver leaves them for the shader: on the A7XX and
 * A8XX in the shared-constant registers, which the preamble's stsc copies
 * into the constant file; on the A6XX in the shared constants of state block
 * 14, which the constant file's last vec4s show while SP_MODE_CTRL enables
 * them. Each fiber stores push dwords 2 and 3 plus its index. */
TEST_F(Dispatch, PushConstantsReachTheConstantFile) {
  struct {
    const char *gpu;
    unsigned gen;
    uint32_t shared_regs; /* 0: the A6XX's state block */
  } gpus[] = {{"740", 7, 0xab40}, {"830", 8, 0xab30}, {"630", 6, 0}};
  const std::string store = "shl.b r1.y, r0.x, 2\n(rpt5)nop\nadd.u r2.x, c0.x, r1.y\nmov.u32u32 r2.y, c0.y\n"
                            "(rpt5)nop\nstg.u32 g[r2.x+0], r3.x, 1\nend\n";
  for (const auto &g : gpus) {
    SCOPED_TRACE(g.gpu);
    open_gpu(g.gpu);
    const std::string sum =
        g.shared_regs ? "shps #main\ngetone #main\nstsc.u32 c[8], 2, 2\n(ss)(sy)shpe\nmain:\n"
                        "(jp)(ss)add.u r3.x, c2.x, c2.y\n(rpt5)nop\nadd.u r3.x, r3.x, r0.x\n(rpt5)nop\n"
                      : "add.u r3.x, c504.z, c504.w\n(rpt5)nop\nadd.u r3.x, r3.x, r0.x\n(rpt5)nop\n";
    Memory code = memory(4096), out = memory(4096), stream = memory(4096);
    std::vector<uint64_t> words = assemble(g.gen, sum + store);
    memcpy(code.cpu, words.data(), words.size() * 8);
    for (bool enabled : {true, false}) {
      if (g.shared_regs && !enabled) continue;
      memset(out.cpu, 0, 4096);
      std::vector<uint32_t> s;
      const uint32_t dims = g.gen == 6 ? 0xb990 : 0xa9d4, ids = g.gen == 6 ? 0xb997 : 0xa9c2;
      reg(s, dims, {3 | (4 - 1) << 2});
      reg(s, ids, {0xfc | 0xfc << 8 | 0xfc << 16 | 0u << 24});
      reg(s, 0xa9b4, {(uint32_t)code.gpu, (uint32_t)(code.gpu >> 32)});
      pkt(s, 0x34, {0 | 1 << 14 | 13 << 18 | 1u << 22, 0, 0, (uint32_t)out.gpu, (uint32_t)(out.gpu >> 32), 0, 0});
      if (g.shared_regs) {
        reg(s, g.shared_regs + 2, {300, 4000});
      } else {
        reg(s, 0xab00, {enabled ? 13u : 5u});
        pkt(s, 0x34, {2 | 2 << 14 | 14 << 18 | 2u << 22, 0, 0, 300, 4000});
      }
      pkt(s, 0x33, {0, 1, 1, 1});
      ombrel_kgsl_submission *sub = run(stream, s);
      ASSERT_NE(sub, nullptr);
      EXPECT_FALSE(sub->faulted) << sub->fault;
      ombrel_kgsl_submission_free(sub);
      for (unsigned i = 0; i < 4; i++) EXPECT_EQ(out.cpu[i], (enabled ? 4300 : 0) + i) << i << " " << enabled;
    }
  }
  /* a load past the shared constants faults the context */
  Memory stream = memory(4096);
  std::vector<uint32_t> s;
  pkt(s, 0x34, {62 | 2 << 14 | 14 << 18 | 4u << 22, 0, 0, 1, 2, 3, 4});
  ombrel_kgsl_submission *sub = run(stream, s);
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->faulted);
  EXPECT_NE(std::string(sub->fault).find("past its 64 dwords"), std::string::npos) << sub->fault;
  ombrel_kgsl_submission_free(sub);
}

} // namespace

namespace {

uint32_t reg_after(const ombrel_kgsl_submission *s, uint32_t r) {
  uint32_t v = 0xdeadbeef;
  EXPECT_EQ(ombrel_kgsl_submission_reg(s, r, &v), 0) << std::hex << r;
  return v;
}

/* The register file: type-4 writes and bunches, a register loaded from
 * memory, scratch registers and their read-modify-write, kept by the context
 * from one submission to the next; the waits change nothing. */
TEST_F(Dispatch, RegisterFileLoadsAndScratchArithmetic) {
  Memory stream = memory(4096), data = memory(4096);
  data.cpu[1] = 100;
  std::vector<uint32_t> s;
  reg(s, 0xa9d5, {7});
  pkt(s, 0x5c, {0xa9d7, 0x55});
  pkt(s, 0x42, {0xa9d9, (uint32_t)data.gpu + 4, (uint32_t)(data.gpu >> 32)});
  pkt(s, 0x26, {});
  pkt(s, 0x13, {});
  pkt(s, 0x12, {});
  pkt(s, 0x4c, {0, 0xffffffff});
  pkt(s, 0x21, {0xa0880000, 0xa9d9, 63}); /* scratch0 = (scratch0 & reg) + 63 = 163 */
  pkt(s, 0x21, {0x1a880000, 0xffffffc0, 0}); /* (163 & -64) rotated left by 26: 128 >> 6 = 2 */
  pkt(s, 0x4d, {0xa9dc});
  pkt(s, 0x4c, {1, 0xf0});
  pkt(s, 0x21, {0x20000000 | 0xa9d5, 0xff, 1}); /* a register destination: (7 & 0xff) + 1 */
  ombrel_kgsl_submission *sub = run(stream, s);
  ASSERT_NE(sub, nullptr);
  EXPECT_FALSE(sub->faulted) << sub->fault;
  EXPECT_EQ(reg_after(sub, 0xa9d5), 8u);
  EXPECT_EQ(reg_after(sub, 0xa9d7), 0x55u);
  EXPECT_EQ(reg_after(sub, 0xa9d9), 100u);
  EXPECT_EQ(reg_after(sub, 0xa9dc), 2u);
  EXPECT_EQ(reg_after(sub, 0x883), 2u);
  EXPECT_EQ(reg_after(sub, 0x884), 0xf0u);
  uint32_t v;
  EXPECT_EQ(ombrel_kgsl_submission_reg(sub, 0xa9de, &v), -1);
  ombrel_kgsl_submission_free(sub);

  /* The next submission sees what the last one left, ORing this time. */
  s.clear();
  pkt(s, 0x21, {0x00880000, 0x3, 0x10});
  pkt(s, 0x4d, {0xa9df});
  sub = run(stream, s);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(reg_after(sub, 0xa9df), 0x12u);
  EXPECT_EQ(reg_after(sub, 0xa9d7), 0x55u);
  ombrel_kgsl_submission_free(sub);

  /* A load from outside every object faults the context. */
  s.clear();
  pkt(s, 0x42, {0xa9d9, 0, 0});
  sub = run(stream, s);
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->faulted);
  ombrel_kgsl_submission_free(sub);
}

} // namespace

} // namespace dispatch_test
