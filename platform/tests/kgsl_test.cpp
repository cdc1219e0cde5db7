// The simulated KGSL device, driven through the same calls the driver makes.
#include <gtest/gtest.h>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <utility>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kgsl_test {

namespace {

uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }

bool readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

struct object {
  uint32_t id = 0;
  uint64_t gpu = 0;
  uint32_t *cpu = nullptr;
  uint64_t size = 0;
};

class Kgsl : public ::testing::Test {
protected:
  int fd = -1;

  void SetUp() override {
    ombrel_kgsl_reset();
    unsetenv("OMBREL_KGSL_GPU");
    unsetenv("OMBREL_KGSL_RAYTRACING");
    unsetenv("OMBREL_KGSL_DMABUF");
    fd = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
  }

  void TearDown() override {
    ombrel_kgsl_reset();
    if (fd >= 0) close(fd);
  }

  int property(int node, uint32_t id, void *value, size_t size) {
    kgsl_abi_property p = {id, 0, ptr(value), size};
    return ioctl(node, KGSL_ABI_IOCTL_DEVICE_GETPROPERTY, &p) == 0 ? 0 : errno;
  }

  uint32_t context() {
    kgsl_abi_context_create c = {0x13, 0};
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_CONTEXT_CREATE, &c), 0);
    return c.context_id;
  }

  uint32_t reset_status(uint32_t ctx) {
    uint32_t v = ctx;
    EXPECT_EQ(property(fd, KGSL_ABI_PROP_RESET_STATUS, &v, sizeof v), 0);
    return v;
  }

  object alloc(uint64_t size, uint32_t flags = 0) {
    kgsl_abi_gpumem_alloc_id a = {};
    a.flags = flags;
    a.size = size;
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), 0) << strerror(errno);
    object o{a.id, a.gpu_address, nullptr, a.mmap_size};
    void *p = mmap(nullptr, a.mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)a.id * 4096);
    EXPECT_NE(p, MAP_FAILED) << strerror(errno);
    o.cpu = (uint32_t *)p;
    if (flags & KGSL_ABI_MEMFLAGS_USE_CPU_MAP) o.gpu = ptr(p);
    return o;
  }

  uint32_t virtual_object(uint64_t size, uint64_t flags, uint64_t *gpu) {
    kgsl_abi_gpuobj_alloc a = {};
    a.size = size;
    a.flags = KGSL_ABI_MEMFLAGS_VIRTUAL | flags;
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUOBJ_ALLOC, &a), 0) << strerror(errno);
    kgsl_abi_gpumem_get_info i = {};
    i.id = a.id;
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_GET_INFO, &i), 0);
    *gpu = i.gpu_address;
    return a.id;
  }

  // Submits the words of `stream` (already in GPU memory at `gpu`).
  int submit(uint32_t ctx, uint64_t gpu, size_t dwords, uint32_t *ts, std::vector<kgsl_abi_sync_point> syncs = {}) {
    kgsl_abi_command_object cmd = {0, gpu, dwords * 4, KGSL_ABI_CMDOBJ_IB, 0};
    kgsl_abi_gpu_command c = {};
    c.flags = KGSL_ABI_CMD_SUBMIT_IB_LIST;
    c.cmdlist_ptr = ptr(&cmd);
    c.cmd_size = sizeof cmd;
    c.cmd_count = 1;
    c.synclist_ptr = ptr(syncs.data());
    c.sync_size = sizeof(kgsl_abi_sync_point);
    c.sync_count = (uint32_t)syncs.size();
    c.context_id = ctx;
    int r = ioctl(fd, KGSL_ABI_IOCTL_GPU_COMMAND, &c) == 0 ? 0 : errno;
    if (ts) *ts = c.timestamp;
    return r;
  }

  int wait(uint32_t ctx, uint32_t ts, uint32_t ms) {
    kgsl_abi_wait_timestamp w = {ctx, ts, ms};
    return ioctl(fd, KGSL_ABI_IOCTL_WAIT_TIMESTAMP, &w) == 0 ? 0 : errno;
  }

  int event(uint32_t ctx, uint32_t ts) {
    int32_t out = -1;
    kgsl_abi_timestamp_event e = {KGSL_ABI_TIMESTAMP_EVENT_FENCE, ts, ctx, 0, ptr(&out), sizeof out};
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_TIMESTAMP_EVENT, &e), 0) << strerror(errno);
    return out;
  }

  // The id the next allocation gets; nothing is left allocated.
  uint32_t next_id() {
    kgsl_abi_gpumem_alloc_id a = {};
    a.size = 4096;
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), 0);
    kgsl_abi_gpumem_free_id f = {a.id, 0};
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_FREE_ID, &f), 0);
    return a.id;
  }

  void free_object(object &o) {
    if (o.cpu) munmap(o.cpu, o.size);
    kgsl_abi_gpumem_free_id f = {o.id, 0};
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_FREE_ID, &f), 0);
    o.cpu = nullptr;
  }

  // A stream that stores `value` at `dst`.
  static size_t emit_write(uint32_t *w, uint64_t dst, uint32_t value) {
    w[0] = ombrel_kgsl_pkt7(0x3d, 3);
    w[1] = (uint32_t)dst;
    w[2] = (uint32_t)(dst >> 32);
    w[3] = value;
    return 4;
  }
};

TEST(KgslPackets, HeadersMatchTheHardwareExamples) {
  EXPECT_EQ(ombrel_kgsl_pkt7(0x10, 0), 0x70108000u);
  EXPECT_EQ(ombrel_kgsl_pkt7(0x3f, 3), 0x70bf8003u);
  EXPECT_EQ(ombrel_kgsl_pkt7(0x47, 2), 0x70c70002u);
  EXPECT_EQ(ombrel_kgsl_pkt7(0x3d, 3), 0x703d8003u);
  EXPECT_EQ(ombrel_kgsl_pkt4(0x883, 1), 0x48088301u);
}

// The preloaded library leaves every other path to the C library.
TEST(KgslPreload, OrdinaryProcessesAreUntouched) {
  std::string path = ::testing::TempDir() + "/kgsl_preload.txt";
  std::ofstream(path) << "real file\n";
  // Under a sanitizer its runtime comes first, and the leaks of programs
  // not built here are theirs.
  const std::string sanitizer = OMBREL_SANITIZER_PRELOAD;
  std::string pre = "LD_PRELOAD=" + (sanitizer.empty() ? "" : sanitizer + ":") + OMBREL_KGSL_LIBRARY + " ";
  const std::string foreign = pre + (sanitizer.empty() ? "" : "ASAN_OPTIONS=detect_leaks=0 ");
  auto run = [](const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    int rc = p ? pclose(p) : -1;
    return std::make_pair(rc, out);
  };
  EXPECT_EQ(run(pre + OMBREL_KGSL_PRELOAD_PROBE + " file " + path), std::make_pair(0, std::string("real file\n")));
  EXPECT_EQ(run(pre + OMBREL_KGSL_PRELOAD_PROBE + " kgsl"), std::make_pair(0, std::string("chip 0x43050a01\n")));
  EXPECT_EQ(run(std::string(OMBREL_KGSL_PRELOAD_PROBE) + " kgsl"), std::make_pair(0, std::string("no kgsl\n")));
  EXPECT_EQ(run(foreign + "python3 -c 'print(open(\"" + path + "\").read(), end=\"\")'").second, "real file\n");
  EXPECT_EQ(run(foreign + "ls " + path).second, path + "\n");
}

TEST_F(Kgsl, PropertiesFollowTheChosenGpu) {
  struct row {
    const char *setting;
    uint32_t chip, gpu_id;
    uint64_t gmem;
  } rows[] = {
      {nullptr, 0x43050a01, 6760, 0x300000},   {"618", 0x06010800, 618, 0x80000},
      {"a730", 0x07030001, 730, 0x200000},     {"ZP830", 0x44050001, 6850, 0x400000},
      {"0x06060300:0x180000", 0x06060300, 663, 0x180000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.setting ? r.setting : "default");
    if (r.setting)
      setenv("OMBREL_KGSL_GPU", r.setting, 1);
    else
      unsetenv("OMBREL_KGSL_GPU");
    int node = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(node, 0);
    kgsl_abi_device_info info;
    ASSERT_EQ(property(node, KGSL_ABI_PROP_DEVICE_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.chip_id, r.chip);
    EXPECT_EQ(info.gpu_id, r.gpu_id);
    EXPECT_EQ(info.gmem_size, r.gmem);
    uint32_t ubwc = 0, bank = 0;
    EXPECT_EQ(property(node, KGSL_ABI_PROP_UBWC_VERSION, &ubwc, 4), 0);
    EXPECT_GE(ubwc, 1u);
    EXPECT_LE(ubwc, 6u);
    EXPECT_EQ(property(node, KGSL_ABI_PROP_UBWC_HIGHEST_BANK_BIT, &bank, 4), 0);
    EXPECT_GE(bank, 13u);
    close(node);
  }

  uint64_t va = 0, gmem_base = 0, address = 0;
  EXPECT_EQ(property(fd, KGSL_ABI_PROP_VA_SIZE, &va, 8), 0);
  EXPECT_GT(va, 1ull << 32);
  EXPECT_EQ(property(fd, KGSL_ABI_PROP_GMEM_BASE, &gmem_base, 8), 0);
  EXPECT_EQ(property(fd, KGSL_ABI_PROP_COMPILER_ADDRESS, &address, 8), 0);
  uint32_t rt = 0;
  EXPECT_EQ(property(fd, KGSL_ABI_PROP_RAYTRACING, &rt, 4), 0);
  EXPECT_EQ(rt, 1u);
  setenv("OMBREL_KGSL_RAYTRACING", "0", 1);
  int node = open("/dev/kgsl-3d0", O_RDWR);
  EXPECT_EQ(property(node, KGSL_ABI_PROP_RAYTRACING, &rt, 4), 0);
  EXPECT_EQ(rt, 0u);
  close(node);

  // Wrong sizes and unknown ids are refused; an unknown GPU has no node.
  EXPECT_EQ(property(fd, KGSL_ABI_PROP_UBWC_VERSION, &va, 8), EINVAL);
  EXPECT_EQ(property(fd, 0x7777, &va, 8), EINVAL);
  setenv("OMBREL_KGSL_GPU", "a999", 1);
  EXPECT_EQ(open("/dev/kgsl-3d0", O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(Kgsl, InjectedPropertiesAndFailures) {
  uint32_t zero = 0, v = 7;
  ombrel_kgsl_property_override(KGSL_ABI_PROP_UBWC_VERSION, &zero, sizeof zero);
  EXPECT_EQ(property(fd, KGSL_ABI_PROP_UBWC_VERSION, &v, 4), 0);
  EXPECT_EQ(v, 0u);
  ombrel_kgsl_property_fail(KGSL_ABI_PROP_RAYTRACING, EINVAL);
  EXPECT_EQ(property(fd, KGSL_ABI_PROP_RAYTRACING, &v, 4), EINVAL);

  // Retried requests: two EINTRs, then the allocation goes through.
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, EINTR, 2);
  kgsl_abi_gpumem_alloc_id a = {};
  a.size = 4096;
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), -1);
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), 0);
  EXPECT_NE(a.id, 0u);

  // GPU memory exhaustion at the third allocation from here, virtual
  // objects counted; imports are not allocations.
  ombrel_kgsl_fail_allocation(3, ENOMEM);
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), 0);
  kgsl_abi_gpuobj_alloc va = {};
  va.size = 4096;
  va.flags = KGSL_ABI_MEMFLAGS_VIRTUAL;
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUOBJ_ALLOC, &va), 0);
  EXPECT_TRUE(ombrel_kgsl_allocation_failure_armed());
  const size_t objects = ombrel_kgsl_object_count();
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_FALSE(ombrel_kgsl_allocation_failure_armed());
  EXPECT_EQ(ombrel_kgsl_object_count(), objects);
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), 0);
  EXPECT_EQ(ombrel_kgsl_object_count(), objects + 1);

  uint32_t ctx = context();
  EXPECT_EQ(reset_status(ctx), 0u);
  EXPECT_EQ(ombrel_kgsl_inject_fault(ctx, KGSL_ABI_RESET_INNOCENT), 0);
  EXPECT_EQ(reset_status(ctx), 2u);
  EXPECT_EQ(ombrel_kgsl_inject_fault(ctx + 100, 1), -1);
}

TEST_F(Kgsl, NodeLooksLikeADeviceAndSurvivesDup) {
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  EXPECT_EQ(ioctl(fd, 0xc0080999, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);

  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  object o = alloc(4096);
  close(fd);
  fd = copy; // the objects belong to the open file, not to one descriptor
  kgsl_abi_gpumem_get_info i = {};
  i.id = o.id;
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_GET_INFO, &i), 0);
  EXPECT_EQ(i.gpu_address, o.gpu);

  // The last close frees every object, but CPU mappings stay usable.
  close(fd);
  fd = open("/dev/kgsl-3d0", O_RDWR);
  o.cpu[0] = 5;
  EXPECT_EQ(o.cpu[0], 5u);
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_GET_INFO, &i), -1);
}

TEST_F(Kgsl, MemoryObjects) {
  // Granted flags echo the capability probes.
  for (uint32_t flags : {0x10000000u, 0x8c000000u, 0x0c000000u | KGSL_ABI_MEMFLAGS_GPU_READ_ONLY}) {
    kgsl_abi_gpumem_alloc_id a = {};
    a.flags = flags;
    a.size = 4096;
    ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), 0);
    EXPECT_EQ(a.flags & flags, flags);
    kgsl_abi_gpumem_free_id f = {a.id, 0};
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_FREE_ID, &f), 0);
  }

  object a = alloc(100), b = alloc(0x20000);
  EXPECT_EQ(a.size, 4096u);
  EXPECT_GE(a.gpu, 0x100000000ull);
  EXPECT_EQ(b.gpu % 0x10000, 0u);
  EXPECT_TRUE(b.gpu >= a.gpu + a.size || a.gpu >= b.gpu + b.size);

  // Placed at the CPU mapping: no GPU address until mapped, then the mapping
  // (several such mappings may lie back to back).
  for (int k = 0; k < 3; k++) {
    kgsl_abi_gpumem_alloc_id r = {};
    r.flags = KGSL_ABI_MEMFLAGS_USE_CPU_MAP;
    r.size = 8192;
    ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &r), 0);
    EXPECT_EQ(r.gpu_address, 0u);
    void *p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)r.id * 4096);
    ASSERT_NE(p, MAP_FAILED) << strerror(errno);
    kgsl_abi_gpumem_get_info i = {};
    i.id = r.id;
    ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_GET_INFO, &i), 0);
    EXPECT_EQ(i.gpu_address, ptr(p));
  }

  // Bad mappings and ids; freed ids come back lowest first.
  EXPECT_EQ(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, (off_t)a.id * 4096), MAP_FAILED);
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 999 * 4096), MAP_FAILED);
  kgsl_abi_gpumem_free_id f = {a.id, 0};
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_FREE_ID, &f), 0);
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_FREE_ID, &f), -1);
  EXPECT_EQ(alloc(4096).id, a.id);
  kgsl_abi_gpumem_alloc_id zero = {};
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &zero), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Kgsl, MemoryWriteLandsAndIndirectCallsAreFollowed) {
  object stream = alloc(4096), sub = alloc(4096), target = alloc(4096);
  uint32_t ctx = context();
  // The submitted buffer writes 0x1234 and calls a second one that writes 0x5678.
  size_t n = emit_write(stream.cpu, target.gpu, 0x1234);
  stream.cpu[n++] = ombrel_kgsl_pkt4(0x883, 1);
  stream.cpu[n++] = 0xabc;
  size_t m = emit_write(sub.cpu, target.gpu + 8, 0x5678);
  stream.cpu[n++] = ombrel_kgsl_pkt7(0x3f, 3);
  stream.cpu[n++] = (uint32_t)sub.gpu;
  stream.cpu[n++] = (uint32_t)(sub.gpu >> 32);
  stream.cpu[n++] = (uint32_t)m;
  stream.cpu[n++] = ombrel_kgsl_pkt7(0x10, 0);

  uint32_t ts = 0;
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
  EXPECT_EQ(ts, 1u);
  ASSERT_EQ(wait(ctx, ts, 1000), 0);
  EXPECT_EQ(target.cpu[0], 0x1234u);
  EXPECT_EQ(target.cpu[2], 0x5678u);
  EXPECT_EQ(reset_status(ctx), 0u);

  ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(ctx, ts);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->executed);
  EXPECT_FALSE(s->faulted);
  struct want {
    uint32_t type, code, count, depth;
  } expect[] = {{7, 0x3d, 3, 1}, {4, 0x883, 1, 1}, {7, 0x3f, 3, 1}, {7, 0x3d, 3, 2}, {7, 0x10, 0, 1}};
  ASSERT_EQ(s->packet_count, std::size(expect));
  for (size_t i = 0; i < s->packet_count; i++) {
    EXPECT_EQ(s->packets[i].type, expect[i].type) << i;
    EXPECT_EQ(s->packets[i].code, expect[i].code) << i;
    EXPECT_EQ(s->packets[i].count, expect[i].count) << i;
    EXPECT_EQ(s->packets[i].depth, expect[i].depth) << i;
  }
  EXPECT_EQ(s->packets[1].payload[0], 0xabcu);
  EXPECT_EQ(s->packets[3].gpu_address, sub.gpu);
  ombrel_kgsl_submission_free(s);

  // A profiling object gets the clocks of the submission.
  object prof = alloc(4096);
  kgsl_abi_command_object cmd = {0, stream.gpu, n * 4, KGSL_ABI_CMDOBJ_IB, stream.id};
  kgsl_abi_command_object obj = {64, prof.gpu, sizeof(kgsl_abi_profiling_buffer), KGSL_ABI_OBJLIST_PROFILING, prof.id};
  kgsl_abi_gpu_command c = {};
  c.flags = KGSL_ABI_CMD_SUBMIT_IB_LIST | KGSL_ABI_CMD_PROFILING;
  c.cmdlist_ptr = ptr(&cmd);
  c.cmd_size = sizeof cmd;
  c.cmd_count = 1;
  c.objlist_ptr = ptr(&obj);
  c.obj_size = sizeof obj;
  c.obj_count = 1;
  c.context_id = ctx;
  ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPU_COMMAND, &c), 0);
  ASSERT_EQ(wait(ctx, c.timestamp, 1000), 0);
  kgsl_abi_profiling_buffer pb;
  memcpy(&pb, (char *)prof.cpu + 64, sizeof pb);
  EXPECT_GT(pb.wall_clock_s, 0u);
  EXPECT_GT(pb.gpu_ticks_queued, 0u);
  EXPECT_LE(pb.gpu_ticks_queued, pb.gpu_ticks_submitted);
  EXPECT_LE(pb.gpu_ticks_submitted, pb.gpu_ticks_retired);

  // Timestamps increase per context.
  uint32_t other = context(), t2 = 0, t3 = 0;
  ASSERT_EQ(submit(ctx, stream.gpu, n, &t2), 0);
  ASSERT_EQ(submit(other, stream.gpu, n, &t3), 0);
  EXPECT_EQ(t2, 3u);
  EXPECT_EQ(t3, 1u);
  EXPECT_EQ(wait(ctx, t2, 1000), 0);
}

// Event writes with an address store the GPU counter (or their value);
// copies move whole dwords; the record tells the sync points waited on.
TEST_F(Kgsl, EventTimestampsCopiesAndSyncPoints) {
  object stream = alloc(4096), target = alloc(4096);
  uint32_t ctx = context();
  target.cpu[40] = 0xcafe;
  target.cpu[41] = 0xf00d;
  size_t n = 0;
  uint32_t *w = stream.cpu;
  auto event = [&](uint32_t e, uint64_t dst, bool value) {
    w[n++] = ombrel_kgsl_pkt7(0x46, value ? 4 : 3);
    w[n++] = e;
    w[n++] = (uint32_t)dst;
    w[n++] = (uint32_t)(dst >> 32);
    if (value) w[n++] = 0x77;
  };
  event(0x40000016, target.gpu, true);       // A6XX timestamp form
  event(0x08300016, target.gpu + 8, false);  // A7XX timestamp form
  event(0x0000001d, target.gpu + 16, true);  // the value form
  w[n++] = ombrel_kgsl_pkt7(0x75, 5);
  w[n++] = 2;
  w[n++] = (uint32_t)(target.gpu + 160);
  w[n++] = (uint32_t)((target.gpu + 160) >> 32);
  w[n++] = (uint32_t)(target.gpu + 200);
  w[n++] = (uint32_t)((target.gpu + 200) >> 32);
  // Memory-to-memory: destination first; one word, or two with the double flag.
  for (auto [flags, dst] : {std::pair<uint32_t, uint64_t>{0, 240}, {1u << 29, 248}}) {
    w[n++] = ombrel_kgsl_pkt7(0x73, 5);
    w[n++] = flags;
    w[n++] = (uint32_t)(target.gpu + dst);
    w[n++] = (uint32_t)((target.gpu + dst) >> 32);
    w[n++] = (uint32_t)(target.gpu + 160);
    w[n++] = (uint32_t)((target.gpu + 160) >> 32);
  }
  uint32_t ts = 0;
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
  ASSERT_EQ(wait(ctx, ts, 1000), 0);
  uint64_t a, b;
  memcpy(&a, target.cpu, 8);
  memcpy(&b, target.cpu + 2, 8);
  EXPECT_GT(a, 0u);
  EXPECT_GE(b, a);
  EXPECT_EQ(target.cpu[4], 0x77u);
  EXPECT_EQ(target.cpu[50], 0xcafeu);
  EXPECT_EQ(target.cpu[51], 0xf00du);
  EXPECT_EQ(target.cpu[60], 0xcafeu);
  EXPECT_EQ(target.cpu[61], 0u);
  EXPECT_EQ(target.cpu[62], 0xcafeu);
  EXPECT_EQ(target.cpu[63], 0xf00du);

  // A second submission waits on the first by timestamp.
  kgsl_abi_sync_timestamp t = {ctx, ts};
  kgsl_abi_sync_point sp = {ptr(&t), sizeof t, KGSL_ABI_SYNC_TIMESTAMP, 0};
  uint32_t ts2 = 0;
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts2, {sp}), 0);
  ASSERT_EQ(wait(ctx, ts2, 1000), 0);
  ombrel_kgsl_submission *s1 = ombrel_kgsl_submission_get(ctx, ts), *s2 = ombrel_kgsl_submission_get(ctx, ts2);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->sync_count, 0u);
  EXPECT_EQ(s2->sync_count, 1u);
  EXPECT_EQ(s2->sync_type, (uint32_t)KGSL_ABI_SYNC_TIMESTAMP);
  EXPECT_FALSE(s2->faulted) << s2->fault;
  ombrel_kgsl_submission_free(s1);
  ombrel_kgsl_submission_free(s2);
}

// A forked child has no worker thread of its own until it submits.
TEST_F(Kgsl, WorkRunsInAForkedChild) {
#ifdef OMBREL_TEST_UNDER_QEMU
  GTEST_SKIP() << "qemu-user 7.2 aborts when the child of a multi-threaded process starts a thread";
#endif
  GTEST_FLAG_SET(death_test_style, "fast");
  object stream = alloc(4096), target = alloc(4096);
  uint32_t ctx = context(), ts = 0;
  size_t n = emit_write(stream.cpu, target.gpu, 3);
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
  ASSERT_EQ(wait(ctx, ts, 1000), 0);
  EXPECT_EXIT(
      {
        emit_write(stream.cpu, target.gpu, 4);
        bool ok = submit(ctx, stream.gpu, n, &ts) == 0 && wait(ctx, ts, 1000) == 0 && target.cpu[0] == 4;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Kgsl, BadStreamsFaultTheContext) {
  object stream = alloc(4096), ro = alloc(4096, KGSL_ABI_MEMFLAGS_GPU_READ_ONLY);
  auto write_to = [](uint64_t dst) {
    std::vector<uint32_t> w(4);
    emit_write(w.data(), dst, 1);
    return w;
  };
  struct bad {
    const char *what, *reason;
    std::vector<uint32_t> words;
  } cases[] = {
      {"opcode parity", "malformed", {ombrel_kgsl_pkt7(0x10, 0) ^ (1u << 23)}},
      {"count parity", "malformed", {ombrel_kgsl_pkt7(0x10, 0) ^ (1u << 15)}},
      {"register parity", "malformed", {ombrel_kgsl_pkt4(0x883, 1) ^ (1u << 27), 0}},
      {"empty register write", "malformed", {0x40000000u | ombrel_kgsl_parity(0x883) << 27 | 0x883 << 8}},
      {"type", "malformed", {0x20000000}},
      {"past the end", "past the end", {ombrel_kgsl_pkt7(0x10, 4), 0}},
      {"guard page", "outside every object", write_to(stream.gpu + 4096)},
      {"read-only", "read-only", write_to(ro.gpu)},
      {"call outside", "outside every object", {ombrel_kgsl_pkt7(0x3f, 3), 0x1000, 0, 4}},
      {"draw-state group outside", "draw-state group 5", {ombrel_kgsl_pkt7(0x43, 3), 5u << 24 | 4, 0x1000, 0}},
      {"draw-state group past its object", "runs past the end",
       {ombrel_kgsl_pkt7(0x43, 3), 7u << 24 | 8, uint32_t(stream.gpu + 4096 - 16), uint32_t(stream.gpu >> 32)}},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t ctx = context(), ts = 0;
    memcpy(stream.cpu, c.words.data(), c.words.size() * 4);
    ASSERT_EQ(submit(ctx, stream.gpu, c.words.size(), &ts), 0);
    ASSERT_EQ(wait(ctx, ts, 1000), 0);
    EXPECT_EQ(reset_status(ctx), (uint32_t)KGSL_ABI_RESET_GUILTY);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(ctx, ts);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->faulted);
    EXPECT_NE(strstr(s->fault, c.reason), nullptr) << s->fault;
    ombrel_kgsl_submission_free(s);
    EXPECT_EQ(submit(ctx, stream.gpu, 1, nullptr), EDEADLK);
  }
  EXPECT_EQ(ro.cpu[0], 0u);

  // Disabled groups and the disable-all entry are not fetched; an enabled
  // group inside its object is.
  const uint32_t lo = uint32_t(stream.gpu + 64), hi = uint32_t(stream.gpu >> 32);
  const uint32_t good[] = {ombrel_kgsl_pkt7(0x43, 9), 0x00040000, 0, 0, 3u << 24 | 1u << 17 | 4, 0x1000, 0,
                           4u << 24 | 16, lo, hi};
  memcpy(stream.cpu, good, sizeof good);
  uint32_t ctx = context(), ts = 0;
  ASSERT_EQ(submit(ctx, stream.gpu, sizeof good / 4, &ts), 0);
  ASSERT_EQ(wait(ctx, ts, 1000), 0);
  ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(ctx, ts);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->faulted) << s->fault;
  ombrel_kgsl_submission_free(s);
}

// Memory freed while a submission that uses it is pending faults that
// submission, naming the address and the object, whichever part of the GPU
// reaches it and however long the submission waits; a submission queued
// after the free names it as freed before. Addresses beside an object name
// their neighbour.
TEST_F(Kgsl, FreedMemoryFaultsThePendingSubmissionsThatUseIt) {
  enum class what { stream, write_target, called_stream, copy_source };
  struct use {
    const char *name;
    what freed;
    bool free_before_submit;
    const char *reason;
  } cases[] = {
      {"its own stream", what::stream, false, "freed while the submission was pending"},
      {"the target of a memory write", what::write_target, false, "freed while the submission was pending"},
      {"a called stream", what::called_stream, false, "freed while the submission was pending"},
      {"the source of a memory copy", what::copy_source, false, "freed while the submission was pending"},
      {"a write target freed before submitting", what::write_target, true, "freed before the submission"},
  };
  for (const use &c : cases) {
    SCOPED_TRACE(c.name);
    object stream = alloc(4096), called = alloc(4096), target = alloc(4096), source = alloc(4096);
    uint32_t *w = called.cpu;
    emit_write(w, target.gpu + 16, 5);
    w = stream.cpu;
    size_t n = 0;
    if (c.freed == what::called_stream) {
      w[n++] = ombrel_kgsl_pkt7(0x3f, 3);
      w[n++] = uint32_t(called.gpu), w[n++] = uint32_t(called.gpu >> 32), w[n++] = 4;
    } else if (c.freed == what::copy_source) {
      w[n++] = ombrel_kgsl_pkt7(0x75, 5);
      w[n++] = 4;
      w[n++] = uint32_t(source.gpu), w[n++] = uint32_t(source.gpu >> 32);
      w[n++] = uint32_t(target.gpu), w[n++] = uint32_t(target.gpu >> 32);
    } else {
      n += emit_write(w, target.gpu + 16, 5);
    }
    object &gone = c.freed == what::stream          ? stream
                   : c.freed == what::called_stream ? called
                   : c.freed == what::copy_source   ? source
                                                    : target;
    const uint32_t gone_id = gone.id;
    const uint64_t gone_gpu = gone.gpu;
    uint32_t ctx = context(), ts = 0;
    ombrel_kgsl_hold(1);
    if (c.free_before_submit) free_object(gone);
    ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
    if (!c.free_before_submit) free_object(gone);
    // The freed range stays unused while the submission is pending, though
    // its id is handed out again.
    object later = alloc(4096);
    EXPECT_EQ(later.id, gone_id);
    EXPECT_TRUE(later.gpu >= gone_gpu + 4096 || later.gpu + later.size <= gone_gpu);
    ombrel_kgsl_hold(0);
    ASSERT_EQ(wait(ctx, ts, 5000), 0);
    EXPECT_EQ(reset_status(ctx), (uint32_t)KGSL_ABI_RESET_GUILTY);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(ctx, ts);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->faulted);
    char object_name[64];
    snprintf(object_name, sizeof object_name, "object %u [0x%llx, +0x1000)", gone_id, (unsigned long long)gone_gpu);
    EXPECT_NE(strstr(s->fault, object_name), nullptr) << s->fault;
    EXPECT_NE(strstr(s->fault, c.reason), nullptr) << s->fault;
    ombrel_kgsl_submission_free(s);
    if (c.freed != what::write_target) {
      EXPECT_EQ(target.cpu[4], 0u) << "the write ran";
    }
    for (object *o : {&stream, &called, &target, &source, &later}) {
      if (o->cpu) free_object(*o);
    }
  }

  // Once no submission can reach it, a freed range is named as freed before
  // the submission that reaches it.
  object stream = alloc(4096), target = alloc(4096);
  const uint32_t target_id = target.id;
  const uint64_t target_gpu = target.gpu;
  free_object(target);
  struct stray {
    const char *name;
    uint64_t address;
    const char *reason;
  } strays[] = {
      {"freed object", target_gpu + 8, "freed before the submission"},
      {"past the stream", stream.gpu + 4096 + 0x40, "outside every object, 0x40 past the end of object"},
      {"straddling the end", stream.gpu + 4092, "runs past the end of object"},
  };
  for (const stray &c : strays) {
    SCOPED_TRACE(c.name);
    uint32_t ctx = context(), ts = 0;
    size_t n;
    if (c.address == stream.gpu + 4092) {
      stream.cpu[0] = ombrel_kgsl_pkt7(0x3d, 4);
      stream.cpu[1] = uint32_t(c.address), stream.cpu[2] = uint32_t(c.address >> 32), stream.cpu[3] = 1,
      stream.cpu[4] = 2;
      n = 5;
    } else {
      n = emit_write(stream.cpu, c.address, 1);
    }
    ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
    ASSERT_EQ(wait(ctx, ts, 5000), 0);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(ctx, ts);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->faulted);
    char address[32];
    snprintf(address, sizeof address, "write 0x%llx..", (unsigned long long)c.address);
    EXPECT_NE(strstr(s->fault, address), nullptr) << s->fault;
    EXPECT_NE(strstr(s->fault, c.reason), nullptr) << s->fault;
    if (c.address == target_gpu + 8) {
      char name[32];
      snprintf(name, sizeof name, "object %u [", target_id);
      EXPECT_NE(strstr(s->fault, name), nullptr) << s->fault;
    }
    ombrel_kgsl_submission_free(s);
  }
}

TEST_F(Kgsl, HeldRetirementTimesOutWaitsAndKeepsSyncFilesUnsignalled) {
  object stream = alloc(4096), target = alloc(4096);
  uint32_t ctx = context(), ts = 0;
  size_t n = emit_write(stream.cpu, target.gpu, 9);
  ombrel_kgsl_hold(1);
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
  int sync = event(ctx, ts);
  ASSERT_GE(sync, 0);
  EXPECT_EQ(wait(ctx, ts, 20), ETIMEDOUT);
  EXPECT_FALSE(readable(sync));
  EXPECT_EQ(target.cpu[0], 0u);
  ombrel_kgsl_hold(0);
  EXPECT_EQ(wait(ctx, ts, 1000), 0);
  struct pollfd p = {sync, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(target.cpu[0], 9u);
  close(sync);

  // An event for a retired timestamp is readable at once.
  int done = event(ctx, ts);
  EXPECT_TRUE(readable(done));
  close(done);

  // A wait without limit ends when the work is let go.
  ombrel_kgsl_hold(1);
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
  std::thread waiter([&] { EXPECT_EQ(wait(ctx, ts, KGSL_ABI_WAIT_FOREVER), 0); });
  usleep(10000);
  ombrel_kgsl_hold(0);
  waiter.join();

  // Work queued on a destroyed context still runs and signals.
  ombrel_kgsl_hold(1);
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
  sync = event(ctx, ts);
  kgsl_abi_context_destroy d = {ctx};
  ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_CONTEXT_DESTROY, &d), 0);
  EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_CONTEXT_DESTROY, &d), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(submit(ctx, stream.gpu, n, nullptr), EINVAL);
  EXPECT_FALSE(readable(sync));
  ombrel_kgsl_hold(0);
  p.fd = sync;
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  close(sync);
}

TEST_F(Kgsl, SyncPointsOrderWorkAcrossContextsAndFences) {
  object stream = alloc(4096), target = alloc(4096);
  uint32_t a = context(), b = context(), ta = 0, tb = 0, tc = 0;
  size_t n = emit_write(stream.cpu, target.gpu, 1);
  size_t m = emit_write(stream.cpu + 64, target.gpu + 4, 2);

  ombrel_kgsl_hold(1);
  ASSERT_EQ(submit(a, stream.gpu, n, &ta), 0);
  kgsl_abi_sync_timestamp after_a = {a, ta};
  std::vector<kgsl_abi_sync_point> on_a = {{ptr(&after_a), sizeof after_a, KGSL_ABI_SYNC_TIMESTAMP, 0}};
  ASSERT_EQ(submit(b, stream.gpu + 256, m, &tb, on_a), 0);

  // A fence that this test signals by hand.
  int fence = eventfd(0, EFD_CLOEXEC);
  kgsl_abi_sync_fence f = {fence};
  std::vector<kgsl_abi_sync_point> on_fence = {{ptr(&f), sizeof f, KGSL_ABI_SYNC_FENCE, 0}};
  ASSERT_EQ(submit(a, stream.gpu, n, &tc, on_fence), 0);
  ombrel_kgsl_hold(0);
  EXPECT_EQ(wait(b, tb, 1000), 0);
  EXPECT_EQ(target.cpu[1], 2u);
  EXPECT_EQ(wait(a, tc, 30), ETIMEDOUT);
  uint64_t one = 1;
  ASSERT_EQ(write(fence, &one, sizeof one), 8);
  EXPECT_EQ(wait(a, tc, 1000), 0);
  close(fence);

  kgsl_abi_sync_fence badf = {-1};
  std::vector<kgsl_abi_sync_point> bad = {{ptr(&badf), sizeof badf, KGSL_ABI_SYNC_FENCE, 0}};
  EXPECT_EQ(submit(a, stream.gpu, n, nullptr, bad), EINVAL);
  EXPECT_EQ(submit(a + b + 50, stream.gpu, n, nullptr), EINVAL);
}

TEST_F(Kgsl, VirtualObjectsMapBoundMemory) {
  uint64_t va = 0, zero_va = 0;
  uint32_t vbo = virtual_object(0x2000, KGSL_ABI_MEMFLAGS_VIRTUAL_NO_ZERO, &va);
  uint32_t sparse = virtual_object(0x2000, 0, &zero_va);
  object mem = alloc(0x1000), stream = alloc(4096), probe = alloc(4096);
  kgsl_abi_bind_range range = {0, 0x1000, 0x1000, mem.id, KGSL_ABI_BIND_OP_BIND};
  kgsl_abi_gpumem_bind_ranges b = {ptr(&range), 1, sizeof range, vbo, 0, 0, 0};
  ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_BIND_RANGES, &b), 0);

  // A write through the virtual address lands in the bound memory.
  uint32_t ctx = context(), ts = 0;
  size_t n = emit_write(stream.cpu, va + 0x1010, 77);
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
  ASSERT_EQ(wait(ctx, ts, 1000), 0);
  EXPECT_EQ(mem.cpu[4], 77u);

  // Unbound pages read zero in a sparse-residency object, and fault otherwise.
  n = emit_write(stream.cpu, zero_va, 1);
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
  ASSERT_EQ(wait(ctx, ts, 1000), 0);
  EXPECT_EQ(reset_status(ctx), 0u);
  n = emit_write(stream.cpu, va, 1);
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
  ASSERT_EQ(wait(ctx, ts, 1000), 0);
  EXPECT_EQ(reset_status(ctx), (uint32_t)KGSL_ABI_RESET_GUILTY);

  // Binds through the auxiliary command happen when it retires.
  uint32_t c2 = context(), t2 = 0;
  kgsl_abi_bind_range r2 = {0, 0, 0x1000, probe.id, KGSL_ABI_BIND_OP_BIND};
  kgsl_abi_aux_bind bind = {ptr(&r2), 1, sizeof r2, vbo, 0};
  kgsl_abi_aux_entry entry = {ptr(&bind), sizeof bind, KGSL_ABI_AUX_ENTRY_BIND, 0};
  kgsl_abi_aux_command aux = {KGSL_ABI_AUX_BIND, ptr(&entry), sizeof entry, 1, 0, sizeof(kgsl_abi_sync_point), 0, c2, 0};
  ombrel_kgsl_hold(1);
  ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPU_AUX_COMMAND, &aux), 0);
  n = emit_write(stream.cpu, va, 55);
  ASSERT_EQ(submit(c2, stream.gpu, n, &t2), 0);
  EXPECT_EQ(t2, aux.timestamp + 1);
  ombrel_kgsl_hold(0);
  ASSERT_EQ(wait(c2, t2, 1000), 0);
  EXPECT_EQ(probe.cpu[0], 55u);
  EXPECT_EQ(reset_status(c2), 0u);

  // Out-of-range and virtual children are refused.
  kgsl_abi_bind_range bad[] = {{0, 0x2000, 0x1000, mem.id, 1}, {0, 0, 0x1000, sparse, 1}, {0, 0, 0x1000, mem.id, 3}};
  for (kgsl_abi_bind_range &r : bad) {
    b.ranges_ptr = ptr(&r);
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUMEM_BIND_RANGES, &b), -1);
  }
}

TEST_F(Kgsl, DmaBufHeapImportAndExport) {
  int heap = open("/dev/dma_heap/system", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(heap, 0);
  dma_heap_abi_alloc a = {10000, 0, O_RDWR | O_CLOEXEC, 0};
  ASSERT_EQ(ioctl(heap, DMA_HEAP_ABI_IOCTL_ALLOC, &a), 0);
  int buf = (int)a.fd;
  EXPECT_EQ(lseek(buf, 0, SEEK_END), 12288);
  auto *cpu = (uint32_t *)mmap(nullptr, 12288, PROT_READ | PROT_WRITE, MAP_SHARED, buf, 0);
  ASSERT_NE(cpu, MAP_FAILED);

  kgsl_abi_import_dmabuf d = {buf};
  kgsl_abi_gpuobj_import im = {ptr(&d), sizeof d, 0, KGSL_ABI_IMPORT_DMABUF, 0};
  ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUOBJ_IMPORT, &im), 0);
  kgsl_abi_gpuobj_info info = {};
  info.id = im.id;
  ASSERT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUOBJ_INFO, &info), 0);
  EXPECT_EQ(info.size, 12288u);
  close(buf); // the import keeps its own reference

  object stream = alloc(4096);
  uint32_t ctx = context(), ts = 0;
  size_t n = emit_write(stream.cpu, info.gpu_address + 8192, 31);
  ASSERT_EQ(submit(ctx, stream.gpu, n, &ts), 0);
  ASSERT_EQ(wait(ctx, ts, 1000), 0);
  EXPECT_EQ(cpu[2048], 31u);

  dma_heap_abi_alloc bad = {4096, 0, 0, 1};
  EXPECT_EQ(ioctl(heap, DMA_HEAP_ABI_IOCTL_ALLOC, &bad), -1);
  close(heap);

  // What is not a dma-buf is refused, as the kernel refuses it.
  char path[] = "/tmp/ombrel-kgsl-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  ASSERT_EQ(ftruncate(file, 4096), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const struct {
    int fd, err;
  } refused[] = {{-1, EBADF}, {file, EINVAL}, {pipe_fds[0], EINVAL}};
  for (const auto &r : refused) {
    d.fd = r.fd;
    EXPECT_EQ(ioctl(fd, KGSL_ABI_IOCTL_GPUOBJ_IMPORT, &im), -1) << r.fd;
    EXPECT_EQ(errno, r.err) << r.fd;
  }
  close(file);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(open("/dev/ion", O_RDONLY), -1);
}

TEST_F(Kgsl, IonInterfaces) {
  setenv("OMBREL_KGSL_DMABUF", "ion", 1);
  EXPECT_EQ(open("/dev/dma_heap/system", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  int ion = open("/dev/ion", O_RDONLY);
  ASSERT_GE(ion, 0);
  ion_abi_legacy_free f = {0};
  EXPECT_EQ(ioctl(ion, ION_ABI_IOCTL_LEGACY_FREE, &f), -1);
  EXPECT_EQ(errno, ENOTTY); // the current interface
  ion_abi_alloc a = {4096, ION_ABI_SYSTEM_HEAP_MASK, 0, -1, 0};
  ASSERT_EQ(ioctl(ion, ION_ABI_IOCTL_ALLOC, &a), 0);
  EXPECT_GE(a.fd, 0);
  close(a.fd);
  close(ion);

  setenv("OMBREL_KGSL_DMABUF", "ion-legacy", 1);
  ion = open("/dev/ion", O_RDONLY);
  ASSERT_GE(ion, 0);
  EXPECT_EQ(ioctl(ion, ION_ABI_IOCTL_LEGACY_FREE, &f), -1);
  EXPECT_EQ(errno, EINVAL); // the legacy interface: no handle 0
  ion_abi_legacy_alloc la = {4096, 4096, ION_ABI_SYSTEM_HEAP_MASK, 0, -1, 0};
  ASSERT_EQ(ioctl(ion, ION_ABI_IOCTL_LEGACY_ALLOC, &la), 0);
  ion_abi_legacy_share sh = {la.handle, -1};
  ASSERT_EQ(ioctl(ion, ION_ABI_IOCTL_LEGACY_SHARE, &sh), 0);
  f.handle = la.handle;
  ASSERT_EQ(ioctl(ion, ION_ABI_IOCTL_LEGACY_FREE, &f), 0);
  void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, sh.fd, 0);
  EXPECT_NE(p, MAP_FAILED); // the shared descriptor survives the handle
  close(sh.fd);
  close(ion);

  setenv("OMBREL_KGSL_DMABUF", "none", 1);
  EXPECT_EQ(open("/dev/ion", O_RDONLY), -1);
  EXPECT_EQ(open("/dev/dma_heap/system", O_RDONLY), -1);
}

// A stream built word by word in one object, submitted on one context whose
// command-processor state lasts from one submission to the next.
struct Stream {
  std::vector<uint32_t> w;
  Stream &pkt7(uint32_t op, std::vector<uint32_t> payload) {
    w.push_back(ombrel_kgsl_pkt7(op, uint32_t(payload.size())));
    w.insert(w.end(), payload.begin(), payload.end());
    return *this;
  }
  Stream &reg(uint32_t r, uint32_t v) {
    w.push_back(ombrel_kgsl_pkt4(r, 1));
    w.push_back(v);
    return *this;
  }
  Stream &write(uint64_t dst, uint32_t v) { return pkt7(0x3d, {uint32_t(dst), uint32_t(dst >> 32), v}); }
  // A conditional block around `body`.
  Stream &cond(uint32_t condition, const Stream &body) {
    pkt7(0x47, {condition, uint32_t(body.w.size())});
    w.insert(w.end(), body.w.begin(), body.w.end());
    return *this;
  }
};

class KgslCp : public Kgsl {
protected:
  object code, data;
  uint32_t ctx = 0;

  // Reopens the node as `gpu`.
  void as(const char *gpu) {
    close(fd);
    setenv("OMBREL_KGSL_GPU", gpu, 1);
    fd = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
    unsetenv("OMBREL_KGSL_GPU");
    ASSERT_GE(fd, 0);
    code = alloc(4096);
    data = alloc(4096);
    ctx = context();
  }

  // Runs the stream; the fault text, empty when it ran cleanly.
  std::string run(const Stream &st) {
    memcpy(code.cpu, st.w.data(), st.w.size() * 4);
    uint32_t ts = 0;
    EXPECT_EQ(submit(ctx, code.gpu, st.w.size(), &ts), 0);
    EXPECT_EQ(wait(ctx, ts, 1000), 0);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(ctx, ts);
    if (!s) return "no record";
    std::string fault = s->faulted ? s->fault : "";
    if (s->faulted && fault.empty()) fault = "faulted";
    ombrel_kgsl_submission_free(s);
    return fault;
  }
  uint64_t slot(uint32_t i) const { return data.gpu + 4 * i; }
};

// Only the taken branch of a conditional block runs: the render mode the
// last marker set, the predicate bits register tests set, and either
// thread's block on the one simulated processor.
TEST_F(KgslCp, ConditionalBlocksRunOnlyWhenTheirConditionHolds) {
  struct row {
    const char *what, *gpu;
    Stream setup;
    uint32_t condition;
    bool taken;
  } rows[] = {
      {"direct, direct-only", "740", Stream().pkt7(0x65, {1}), 0x38000000, true},
      {"direct, tiled-only", "740", Stream().pkt7(0x65, {1}), 0x34000000, false},
      {"direct, either replay", "740", Stream().pkt7(0x65, {1}), 0x3c000000, true},
      {"direct, binning-only", "740", Stream().pkt7(0x65, {1}), 0x32000000, false},
      {"direct, binning or direct", "740", Stream().pkt7(0x65, {1}), 0x3a000000, true},
      {"bin, tiled-only", "740", Stream().pkt7(0x65, {0x14}), 0x34000000, true},
      {"bin, direct-only", "740", Stream().pkt7(0x65, {0x14}), 0x38000000, false},
      {"bin, binning or direct", "740", Stream().pkt7(0x65, {0x14}), 0x3a000000, false},
      {"A8XX bin stores, tiled-only", "830", Stream().pkt7(0x65, {0x86}), 0x34000000, true},
      {"A6XX end of bin keeps the mode", "630", Stream().pkt7(0x65, {0x14}).pkt7(0x65, {7}), 0x34000000, true},
      {"binning, binning-only", "740", Stream().pkt7(0x65, {2}), 0x32000000, true},
      {"binning, either replay", "740", Stream().pkt7(0x65, {2}), 0x3c000000, false},
      {"predicate 0 set", "740", Stream().pkt7(0x39, {0x82000000, 1, 1}), 0x10000000, true},
      {"predicate 0 clear", "740", Stream().pkt7(0x39, {0x82000000, 1, 0}), 0x10000000, false},
      {"predicate 8 of a pair", "740", Stream().pkt7(0x39, {0x82000000, 0x300, 0x100}), 0x10200000, true},
      {"predicate 9 of a pair", "740", Stream().pkt7(0x39, {0x82000000, 0x300, 0x100}), 0x10240000, false},
      {"A6XX visibility bit set", "630", Stream().reg(0x0c39, 4).pkt7(0x39, {0x0c39 | 2 << 20}), 0x10000000, true},
      {"A6XX visibility bit clear", "630", Stream().reg(0x0c39, 4).pkt7(0x39, {0x0c39 | 1 << 20}), 0x10000000,
       false},
      {"A7XX pipe 1 visibility", "740", Stream().reg(0x0c39, 4).pkt7(0x39, {1 | 2 << 20 | 0x02040000}),
       0x10000000, true},
      {"register bit into predicate 1", "740",
       Stream().pkt7(0x39, {0x82000000, 1, 0}).reg(0x887, 8).pkt7(0x39, {0x887 | 3 << 20 | 0x06000000}),
       0x10040000, true},
      {"rendering thread", "740", Stream(), 0x54000000, true},
      {"binning thread", "740", Stream(), 0x52000000, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    as(r.gpu);
    Stream st = r.setup;
    st.cond(r.condition, Stream().write(slot(0), 1).write(slot(1), 1)).write(slot(2), 1);
    EXPECT_EQ(run(st), "");
    EXPECT_EQ(data.cpu[0], r.taken ? 1u : 0u);
    EXPECT_EQ(data.cpu[1], r.taken ? 1u : 0u);
    EXPECT_EQ(data.cpu[2], 1u); // what follows the block always runs
  }

  // A skipped block skips the blocks inside it; a taken one runs only its
  // taken inner blocks. The mode lasts into the next submission.
  as("740");
  EXPECT_EQ(run(Stream().pkt7(0x65, {1})), "");
  Stream inner = Stream().cond(0x34000000, Stream().write(slot(0), 1)).write(slot(1), 1);
  Stream binning_only = Stream().cond(0x38000000, Stream().write(slot(2), 1));
  EXPECT_EQ(run(Stream().cond(0x3c000000, inner).cond(0x32000000, binning_only)), "");
  EXPECT_EQ(data.cpu[0], 0u);
  EXPECT_EQ(data.cpu[1], 1u);
  EXPECT_EQ(data.cpu[2], 0u);
}

// What a conditional block depends on and the simulator cannot tell faults
// the context, naming it.
TEST_F(KgslCp, ConditionsTheSimulatorCannotDecideFault) {
  struct row {
    const char *what;
    Stream st;
    const char *reason;
  } rows[] = {
      {"render mode before any marker", Stream().cond(0x34000000, Stream().pkt7(0x10, {})), "in no render mode"},
      {"render mode in compute", Stream().pkt7(0x65, {8}).cond(0x38000000, Stream().pkt7(0x10, {})), "in compute"},
      {"predicate never set", Stream().cond(0x10180000, Stream().pkt7(0x10, {})), "predicate bit 6"},
      {"visibility of a binning pass", Stream().pkt7(0x39, {3 | 0x02040000}), "visibility state"},
      {"three-dword form", Stream().pkt7(0x47, {0x22000000, 0x01000001, 1}).pkt7(0x10, {}), "3 dwords"},
      {"unknown test", Stream().pkt7(0x47, {0x70000000, 1}).pkt7(0x10, {}), "condition 0x70000000"},
      {"block past its buffer", Stream().pkt7(0x65, {1}).pkt7(0x47, {0x34000000, 5}).pkt7(0x10, {}),
       "past the end"},
      {"unknown marker", Stream().pkt7(0x65, {3}), "marker 0x3"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    as("740");
    const std::string fault = run(r.st);
    EXPECT_NE(fault.find(r.reason), std::string::npos) << fault;
  }
}

// The two command-processor threads of A7XX and later: BR (1) renders, BV
// (2) bins ahead of it. The stream runs once in order; what the rendering
// thread takes from the binning one must be ordered by a wait, and a wait
// for the other thread must find a write of it that no earlier wait used.
TEST_F(KgslCp, ThreadsOrderWhatTheBinningThreadHandsTheRenderingOne) {
  const auto thread = [](uint32_t t) { return Stream().pkt7(0x17, {t}); };
  const auto stamp = [](uint32_t slot) { return Stream().pkt7(0x46, {0x09200001, slot}); };
  const auto wait = [](uint32_t slot) { return Stream().pkt7(0x14, {0x12, slot, 0}); };
  const auto join = [](Stream a, const Stream &b) {
    a.w.insert(a.w.end(), b.w.begin(), b.w.end());
    return a;
  };
  // The binning pass on BV, then a register test of pipe 0's visibility.
  const Stream binning = join(thread(2), Stream().pkt7(0x65, {2}));
  const Stream test_pipe = Stream().pkt7(0x39, {0 | 0x02040000});
  const Stream done = Stream().pkt7(0x46, {0x00010001});
  // The timestamp handshake at the start of a concurrent pass: the block
  // that would stop concurrent binning runs only when BV's timestamp is
  // newer than BR's.
  const auto compare_block = [&](Stream st) {
    const Stream refuse = Stream().write(slot(0), 1);
    st.pkt7(0x47, {0x21000000, 0x01000001, uint32_t(refuse.w.size())});
    return join(st, refuse);
  };
  struct row {
    const char *what;
    Stream st;
    const char *fault; // "" when it runs
    uint32_t refused;  // slot 0 afterwards
  };
  // Built for each context, whose data object the blocks write.
  const auto rows = [&] {
    return std::vector<row>{
        {"handshake in order",
         join(compare_block(join(join(join(thread(2), stamp(1)), join(thread(1), stamp(0))), thread(2))),
              join(join(stamp(2), thread(1)), wait(2))),
         "", 0},
        {"binning thread newer", compare_block(join(join(thread(1), stamp(0)), join(thread(2), stamp(1)))), "", 1},
        {"compare before any timestamp", compare_block(thread(2)), "no thread has written", 0},
        {"wait for a slot never written", join(thread(1), wait(6)), "no thread has written", 0},
        {"a second wait on one write", join(join(join(thread(2), stamp(2)), thread(1)), join(wait(2), wait(2))),
         "stale timestamp", 0},
        {"a thread waits for its own timestamp twice", join(join(thread(1), stamp(0)), join(wait(0), wait(0))), "",
         0},
        {"a timestamp of both threads", join(thread(3), stamp(1)), "written by both threads", 0},
        {"visibility read before any wait", join(join(binning, thread(1)), test_pipe), "before waiting for it", 0},
        {"visibility after the end-of-visibility wait",
         join(join(join(binning, done), thread(1)), join(Stream().pkt7(0x1b, {3}), test_pipe)), "", 0},
        {"end-of-visibility wait without the event", join(join(binning, thread(1)), Stream().pkt7(0x1b, {3})),
         "has not signalled", 0},
        {"end-of-visibility event of the rendering thread",
         join(join(binning, thread(1)), join(done, Stream().pkt7(0x1b, {3}))), "has not signalled", 0},
        {"visibility after a timestamp wait",
         join(join(join(binning, stamp(1)), thread(1)), join(wait(1), test_pipe)), "", 0},
        {"visibility after a joining thread control", join(join(binning, thread(0x08000001)), test_pipe), "", 0},
        {"visibility on BV itself", join(binning, test_pipe), "", 0},
        {"thread control of no thread", thread(0), "thread control", 0},
        {"thread control flags", thread(0x10000001), "thread control 0x10000001", 0},
        {"resource lists", Stream().pkt7(0x18, {1, 0x1000 | 1, 0, 0}).pkt7(0x18, {0, 0x85000001, 0x1000, 0}), "", 0},
        {"resource list past its entries", Stream().pkt7(0x18, {2, 0x1000, 0, 0}), "resource list", 0},
    };
  };
  for (size_t i = 0; i < rows().size(); i++) {
    as("740");
    const row r = rows()[i];
    SCOPED_TRACE(r.what);
    const std::string fault = run(r.st);
    if (*r.fault) {
      EXPECT_NE(fault.find(r.fault), std::string::npos) << fault;
    } else {
      EXPECT_EQ(fault, "");
      EXPECT_EQ(data.cpu[0], r.refused);
    }
  }

  // The block that moves a concurrent pass's binning onto BV runs when
  // predicate bit 2 says the pass bins concurrently (bit 23 asks both
  // threads); otherwise the thread-control packet kept in the no-op after
  // it does.
  for (uint32_t on : {0u, 4u}) {
    SCOPED_TRACE(on);
    as("740");
    const Stream body = Stream().pkt7(0x17, {2}).write(slot(1), 1);
    Stream st = Stream().pkt7(0x39, {0x82000000, 4, on}).pkt7(0x17, {3});
    st.pkt7(0x47, {0x10880000, uint32_t(body.w.size() + 1)});
    st = join(st, body);
    st.pkt7(0x10, {ombrel_kgsl_pkt7(0x17, 1), 0x08000001}).write(slot(2), 1);
    EXPECT_EQ(run(st), "");
    EXPECT_EQ(data.cpu[1], on ? 1u : 0u);
    EXPECT_EQ(data.cpu[2], 1u);
  }
}

// Set-draw-state groups run at each draw, those enabled for the render mode
// the processor is in; disabling one group or all of them stops them.
TEST_F(KgslCp, DrawStateGroupsRunAtDrawsInTheirRenderModes) {
  // Group i + 1, enabled for modes[i], writes slot i; its words sit in the
  // second half of the data object.
  const uint32_t modes[] = {1u << 20, 1u << 21, 1u << 22, 7u << 20};
  auto groups = [&] {
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < 4; i++) {
      Stream g = Stream().write(slot(i), 1);
      memcpy(data.cpu + 512 + 16 * i, g.w.data(), g.w.size() * 4);
      const uint64_t at = data.gpu + 2048 + 64 * i;
      const uint32_t control = (i + 1) << 24 | modes[i] | uint32_t(g.w.size());
      entries.insert(entries.end(), {control, uint32_t(at), uint32_t(at >> 32)});
    }
    return entries;
  };
  as("740");
  const std::vector<uint32_t> entries = groups();
  // Draws of no vertices: direct, indirect with no draws, and from a
  // transform-feedback counter that holds 0 bytes.
  const std::vector<uint32_t> draw = {0, 0, 0};
  const uint64_t zero = data.gpu + 256;
  const std::vector<uint32_t> indirect = {0, 2, 0, uint32_t(zero), uint32_t(zero >> 32), 16};
  struct step {
    const char *what;
    Stream st;
    bool ran[4];
  } steps[] = {
      {"set, no draw", Stream().pkt7(0x43, entries), {false, false, false, false}},
      {"direct draw", Stream().pkt7(0x65, {1}).pkt7(0x38, draw), {false, false, true, true}},
      {"direct indirect draw", Stream().pkt7(0x2a, indirect), {false, false, true, true}},
      {"binning draw", Stream().pkt7(0x65, {2}).pkt7(0x38, draw), {true, false, false, true}},
      {"all disabled", Stream().pkt7(0x43, {0x00040000, 0, 0}).pkt7(0x38, draw), {false, false, false, false}},
  };
  for (const step &p : steps) {
    SCOPED_TRACE(p.what);
    memset(data.cpu, 0, 64);
    EXPECT_EQ(run(p.st), "");
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(data.cpu[i], p.ran[i] ? 1u : 0u) << i;
  }
  // In tile memory the groups enabled for it run before the draw.
  for (bool disabled : {false, true}) {
    const step p = {disabled ? "group 2 disabled" : "bin draw", Stream(),
                    {false, !disabled, false, true}};
    SCOPED_TRACE(p.what);
    as("740");
    memset(data.cpu, 0, 512);
    // The draws read the new context's objects.
    const uint64_t empty = data.gpu + 256;
    Stream st = Stream().pkt7(0x43, groups());
    if (disabled)
      st.pkt7(0x43, {2u << 24 | 1u << 17, 0, 0})
          .pkt7(0x65, {0x14})
          .pkt7(0x24, {0, 1, uint32_t(empty), uint32_t(empty >> 32), 0, 4});
    else
      st.pkt7(0x65, {0x14}).pkt7(0x2a, {0, 2, 0, uint32_t(empty), uint32_t(empty >> 32), 16});
    EXPECT_EQ(run(st), "");
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(data.cpu[i], p.ran[i] ? 1u : 0u) << i;
  }

  // A group's fault names the group; a draw with groups outside a render
  // mode faults; entry bits without a meaning here fault.
  as("740");
  const uint64_t bad = data.gpu + 1024;
  data.cpu[256] = 0x20000000;
  EXPECT_NE(run(Stream().pkt7(0x65, {1}).pkt7(0x43, {5u << 24 | 4u << 20 | 1, uint32_t(bad), uint32_t(bad >> 32)})
                    .pkt7(0x38, draw))
                .find("draw-state group 5 of the draw"),
            std::string::npos);
  as("740");
  EXPECT_NE(run(Stream().pkt7(0x43, groups()).pkt7(0x38, draw)).find("in no render mode"), std::string::npos);
  as("740");
  const Stream unknown_bit = Stream().pkt7(0x43, {1u << 24 | 1u << 19 | 1, uint32_t(bad), uint32_t(bad >> 32)});
  EXPECT_NE(run(unknown_bit).find("bits 0x00080000 are not modelled"), std::string::npos);
}

// A 2D copy of n R32_UINT pixels from src to dst, both 64-byte aligned, as
// a buffer copy programs it on generation gen.
Stream copy_2d(uint32_t gen, uint64_t src, uint64_t dst, uint32_t n) {
  const uint32_t fmt = 0x4b, rect = gen == 8 ? 0x8500 : 0x8400, surface = gen == 6 ? 0xb4c0 : 0xb2c0;
  Stream st;
  st.reg(0x8c00, fmt << 8).reg(rect, fmt << 8).reg(0x8c01, 0).reg(gen == 6 ? 0xacc0 : 0xa9bf, fmt << 3);
  st.reg(0x8c17, fmt).reg(0x8c18, uint32_t(dst)).reg(0x8c19, uint32_t(dst >> 32)).reg(rect + 5, 0).reg(rect + 6, n - 1);
  st.reg(surface, fmt).reg(surface + 1, n | 1 << 15);
  st.reg(surface + 2, uint32_t(src)).reg(surface + 3, uint32_t(src >> 32));
  st.reg(rect + 1, 0).reg(rect + 2, (n - 1) * 256).reg(rect + 3, 0).reg(rect + 4, 0);
  return st;
}

// The A7XX 2D engine starts a buffer source at the pixel that bits 16 and up
// of 0xb2d2 name within the 64-byte line at its base (unaligned buffer
// copies); the other generations read from the base itself.
TEST_F(KgslCp, TwoDSourceStartsAtTheOffsetOfItsControlRegister) {
  struct row {
    const char *gpu;
    uint32_t gen;
    bool write;
    uint32_t control, first;
    const char *reason;
  } rows[] = {
      {"630", 6, false, 0, 0, nullptr},
      {"740", 7, true, 0x20000000, 0, nullptr},
      {"740", 7, true, 0xa0030000, 3, nullptr},
      {"740", 7, true, 0xa00f0000, 15, nullptr},
      {"830", 8, true, 0xa0000000, 0, nullptr},
      {"740", 7, true, 0x20030000, 0, nullptr}, // without bit 31 the offset is not taken
      {"830", 8, true, 0xa0030000, 0, "further 2D control (0xa0030000) is not modelled"},
      {"740", 7, true, 0x20000001, 0, "further 2D control (0x20000001) is not modelled"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.gpu) + " " + std::to_string(r.control));
    as(r.gpu);
    for (uint32_t i = 0; i < 32; i++) data.cpu[i] = 100 + i;
    Stream st = copy_2d(r.gen, data.gpu, data.gpu + 256, 8);
    if (r.write) st.reg(0xb2d2, r.control);
    st.pkt7(0x2c, {3});
    const std::string fault = run(st);
    if (r.reason) {
      EXPECT_NE(fault.find(r.reason), std::string::npos) << fault;
      continue;
    }
    EXPECT_EQ(fault, "");
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(data.cpu[64 + i], 100 + r.first + i) << i;
  }
}

// One unmodelled thing of each kind faults the context with its name.
TEST_F(KgslCp, UnmodelledPacketsEventsAndRegisterValuesFaultByName) {
  as("740");
  struct row {
    const char *what;
    Stream st;
    const char *reason;
  } rows[] = {
      {"packet", Stream().pkt7(0x7e, {1, 2}), "packet 0x7e with 2 dwords"},
      {"event", Stream().pkt7(0x46, {0x3e}), "event 0x3e (unknown)"},
      {"register value", copy_2d(7, data.gpu, data.gpu + 256, 8).reg(0xb2d2, 0x20000001).pkt7(0x2c, {3}),
       "further 2D control (0x20000001) is not modelled"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ctx = context();
    const std::string fault = run(r.st);
    EXPECT_NE(fault.find(r.reason), std::string::npos) << fault;
  }
}

// The 2D engine and the blit event, programmed register by register.
class KgslBlits : public Kgsl {
protected:
  struct program {
    std::vector<uint32_t> w;
    program &reg(uint32_t r, std::initializer_list<uint32_t> v) {
      w.push_back(ombrel_kgsl_pkt4(r, uint32_t(v.size())));
      w.insert(w.end(), v);
      return *this;
    }
    program &blit() {
      w.push_back(ombrel_kgsl_pkt7(0x2c, 1));
      w.push_back(3);
      return *this;
    }
    program &event(uint32_t e) {
      w.push_back(ombrel_kgsl_pkt7(0x46, 1));
      w.push_back(e);
      return *this;
    }
  };

  // The bin-size register's value for a bin of w x h pixels.
  static uint32_t bin_size(const char *gpu, uint32_t w, uint32_t h) {
    return gpu[0] == '8' ? (h / 16) << 16 | w / 32 : (h / 16) << 8 | w / 32;
  }
  // The blit-info word and the memory side of an event blit.
  static program &attachment(program &p, uint32_t info, uint32_t format_word, uint64_t a, uint32_t pitch) {
    return p.reg(0x88e3, {info}).reg(0x88d7, {format_word, uint32_t(a), uint32_t(a >> 32), pitch / 64});
  }

  // Reopens the node as another model.
  void use(const char *gpu) {
    close(fd);
    setenv("OMBREL_KGSL_GPU", gpu, 1);
    fd = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }

  // Runs the program; the fault text, empty when it ran.
  std::string run(const program &p) {
    object stream = alloc(65536);
    memcpy(stream.cpu, p.w.data(), p.w.size() * 4);
    uint32_t ctx = context(), ts = 0;
    EXPECT_EQ(submit(ctx, stream.gpu, p.w.size(), &ts), 0);
    EXPECT_EQ(wait(ctx, ts, 1000), 0);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(ctx, ts);
    std::string fault = s && s->faulted ? s->fault : "";
    if (!s) fault = "no record";
    ombrel_kgsl_submission_free(s);
    free_object(stream);
    return fault;
  }

  // The set-up of a blit of hardware format f and class k on generation 6 or 7.
  static program setup(uint32_t gen, uint32_t f, uint32_t k, bool clear, uint32_t rotation, uint32_t dst_fmt_flags) {
    program p;
    const uint32_t cntl = rotation | (clear ? 0x80 : 0) | f << 8 | 0xfu << 20 | k << 24;
    p.reg(0x8c01, {0}).reg(0x8c00, {cntl}).reg(0x8400, {cntl});
    if (gen == 7) p.reg(0xb2d2, {0x20000000});
    p.reg(gen == 6 ? 0xacc0 : 0xa9bf, {dst_fmt_flags | f << 3 | 0xf000});
    return p;
  }
  static void dst(program &p, uint32_t info, uint64_t a, uint32_t pitch) {
    p.reg(0x8c17, {info, uint32_t(a), uint32_t(a >> 32), pitch / 64});
  }
  static void src(program &p, uint32_t gen, uint32_t info, uint32_t w, uint32_t h, uint64_t a, uint32_t pitch) {
    p.reg(gen == 6 ? 0xb4c0 : 0xb2c0, {info | 1u << 20 | 1u << 22, w | h << 15, uint32_t(a), uint32_t(a >> 32),
                                       pitch << 3});
  }
  static void rects(program &p, uint32_t dx0, uint32_t dy0, uint32_t dx1, uint32_t dy1, uint32_t sx0 = 0,
                    uint32_t sy0 = 0, uint32_t sx1 = 0, uint32_t sy1 = 0) {
    p.reg(0x8405, {dx0 | dy0 << 16, dx1 | dy1 << 16});
    if (sx1) p.reg(0x8401, {sx0 * 256, sx1 * 256 - 256, sy0 * 256, sy1 * 256 - 256});
  }
};

// One-texel fills of a tiled R32_UINT surface land at the byte offsets of
// the macrotile layout: 630 has no bank swizzle for a pitch of one
// macrotile, and swizzles bit 14 of macrotile row 1 for a pitch of eight.
TEST_F(KgslBlits, TiledFillsLandWhereTheLayoutPutsThem) {
  use("630");
  object mem = alloc(1 << 16);
  const struct {
    uint32_t pitch, x, y;
    uint64_t offset;
  } cases[] = {{256, 1, 0, 4},         {256, 0, 1, 8},          {256, 2, 0, 16},       {256, 16, 0, 7 * 256},
               {256, 32, 0, 10 * 256}, {256, 0, 4, 6 * 256},    {256, 0, 16, 4096},    {2048, 0, 16, 32768 + 16384},
               {2048, 5, 3, 0x6c}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    memset(mem.cpu, 0, 1 << 16);
    program p = setup(6, 0x4b, 7, true, 0, 4);
    dst(p, 0x4b | 3 << 8, mem.gpu, c.pitch);
    rects(p, c.x, c.y, c.x, c.y);
    p.reg(0x8c2c, {0xfeedf00d, 0, 0, 0}).blit();
    ASSERT_EQ(run(p), "");
    for (uint32_t i = 0; i < (1 << 14); i++)
      if (mem.cpu[i] && i * 4 != c.offset) ADD_FAILURE() << "written at " << i * 4;
    EXPECT_EQ(mem.cpu[c.offset / 4], 0xfeedf00du);
  }
  free_object(mem);
}

// Copies of an 8 x 4 R8_UNORM surface: mirrored in y and in both axes,
// magnified 2x nearest, minified 2x with the linear filter, and through the
// A7XX source texel offset.
TEST_F(KgslBlits, MirrorsScalesFiltersAndOffsets) {
  object mem = alloc(1 << 16);
  uint8_t *bytes = reinterpret_cast<uint8_t *>(mem.cpu);
  auto texel = [](uint32_t x, uint32_t y) { return uint8_t(16 * y + 4 * x + 4); };
  const struct {
    const char *what;
    uint32_t rotation, dw, dh, sx1, sy1, filter, offset;
  } cases[] = {{"y mirrored", 5, 8, 4, 8, 4, 0, 0},   {"half turn", 2, 8, 4, 8, 4, 0, 0},
               {"magnified", 0, 8, 4, 4, 2, 0, 0},    {"minified, filtered", 0, 4, 2, 8, 4, 1, 0},
               {"texel offset", 0, 5, 4, 5, 4, 0, 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(bytes, 0, 1 << 16);
    for (uint32_t y = 0; y < 4; y++)
      for (uint32_t x = 0; x < 8; x++) bytes[64 * y + x] = texel(x, y);
    program p = setup(7, 0x03, 0, false, c.rotation, 0);
    if (c.offset) p.reg(0xb2d2, {0xa0000000 | c.offset << 16});
    src(p, 7, 0x03 | c.filter << 16, c.sx1, c.sy1, mem.gpu, 64);
    dst(p, 0x03, mem.gpu + 4096, 64);
    rects(p, 0, 0, c.dw - 1, c.dh - 1, 0, 0, c.sx1, c.sy1);
    p.blit();
    ASSERT_EQ(run(p), "");
    for (uint32_t y = 0; y < c.dh; y++)
      for (uint32_t x = 0; x < c.dw; x++) {
        uint32_t want;
        if (c.rotation == 5)
          want = texel(x, 3 - y);
        else if (c.rotation == 2)
          want = texel(7 - x, 3 - y);
        else if (c.sx1 == 4)
          want = texel(x / 2, y / 2);
        else if (c.filter)
          want = (texel(2 * x, 2 * y) + texel(2 * x + 1, 2 * y) + texel(2 * x, 2 * y + 1) +
                  texel(2 * x + 1, 2 * y + 1) + 2) / 4;
        else
          want = texel(x + c.offset, y);
        EXPECT_EQ(bytes[4096 + 64 * y + x], want) << x << "," << y;
      }
  }
  free_object(mem);
}

// A four-sample R8G8B8A8_UNORM source resolves to the mean of its samples
// when its info word asks for filtering, else to sample 0; R8G8B8A8_UINT
// takes sample 0 either way.
TEST_F(KgslBlits, ResolvesAverageOrTakeSampleZero) {
  object mem = alloc(1 << 16);
  uint8_t *bytes = reinterpret_cast<uint8_t *>(mem.cpu);
  const struct {
    uint32_t format, filtered, cls;
    uint8_t want;
  } cases[] = {{0x30, 1, 0, (10 + 20 + 30 + 44 + 2) / 4}, {0x30, 0, 0, 10}, {0x33, 1, 5, 10}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.filtered);
    memset(bytes, 0, 1 << 16);
    const uint8_t samples[4] = {10, 20, 30, 44};
    for (uint32_t x = 0; x < 4; x++)
      for (uint32_t k = 0; k < 4; k++) memset(bytes + 16 * x + 4 * k, samples[k], 4);
    program p = setup(7, c.format, c.cls, false, 0, 0);
    src(p, 7, c.format | 2u << 14 | c.filtered << 18, 4, 1, mem.gpu, 64);
    dst(p, c.format, mem.gpu + 4096, 64);
    rects(p, 0, 0, 3, 0, 0, 0, 4, 1);
    p.blit();
    ASSERT_EQ(run(p), "");
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(bytes[4096 + i], c.want) << i;
  }
  free_object(mem);
}

// What the engines do not model faults the context naming it.
TEST_F(KgslBlits, UnmodelledBlitsFaultNamingWhat) {
  object mem = alloc(1 << 16);
  auto copy = [&](uint32_t rotation, uint32_t sinfo, uint32_t dinfo, uint64_t src_off) {
    program p = setup(7, dinfo & 0xff, 0, false, rotation, 0);
    src(p, 7, sinfo, 8, 4, mem.gpu + src_off, 64);
    dst(p, dinfo, mem.gpu + 4096, 64);
    rects(p, 0, 0, 7, 3, 0, 0, 8, 4);
    return p.blit();
  };
  program aspect = copy(0, 0x30, 0x30, 0);
  aspect.reg(0x8c01, {0x41}).blit();
  program outside = copy(0, 0x30, 0x30, 0);
  rects(outside, 0, 0, 7, 3, 2, 0, 10, 4);
  outside.blit();
  program ev = program().reg(0x88e4, {0}).reg(0x88e3, {0x72}).reg(0x88d7, {0x30 << 7 | 4});
  ev.w.push_back(ombrel_kgsl_pkt7(0x46, 1));
  ev.w.push_back(0x1e);
  const struct {
    const char *reason;
    program p;
  } cases[] = {
      {"UBWC-compressed destination that is not tiled", copy(0, 0x30, 0x30 | 1 << 12, 0)},
      {"UBWC-compressed source that is not tiled", copy(0, 0x30 | 1 << 12, 0x30, 0)},
      {"rotation by a quarter turn", copy(1, 0x30, 0x30, 0)},
      {"destination colour format", copy(0, 0x30, 0xb0, 0)},
      {"source format", copy(0, 0xb0, 0x30, 0)},
      {"source tile mode", copy(0, 0x30 | 1 << 8, 0x30, 0)},
      {"tile-memory source outside tile memory", copy(0, 0x30 | 2 << 8, 0x30, 0)},
      {"source base not 64-byte aligned", copy(0, 0x30, 0x30, 4)},
      {"conversion between integer and other formats", copy(0, 0x33, 0x30, 0)},
      {"one-aspect write mask", aspect},
      {"source rectangle outside the source surface", outside},
      {"event blit", ev},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string fault = run(c.p);
    EXPECT_NE(fault.find(c.reason), std::string::npos) << fault;
  }
  free_object(mem);
}

// UBWC surfaces hold the bytes of plain tiled ones and flag bytes marked as
// stored uncompressed for every block written: a 64 x 32 RGBA8 image copied
// by the 2D engine (630 and 740) or stored from tile memory by the event
// blit (630, 740, 830) into a UBWC image, then out of it again, comes back
// unchanged; a flag that no writer marked (a compressed block) faults the
// reader by name.
TEST_F(KgslBlits, UbwcSurfacesAreStoredUncompressedAndReadBack) {
  constexpr uint32_t w = 64, h = 32, pitch = 256, flag_pitch = 64;
  constexpr uint64_t plain = 8192, ubwc = 16384, out = 24576, flags = 32768;
  auto flag_regs = [](program &p, uint32_t reg, uint64_t a) { p.reg(reg, {uint32_t(a), uint32_t(a >> 32), 1}); };
  auto check_flags = [&](object &mem) {
    const uint8_t *f = reinterpret_cast<const uint8_t *>(mem.cpu) + flags;
    for (uint32_t by = 0; by < h / 4; by++)
      for (uint32_t bx = 0; bx < w / 16; bx++) ASSERT_EQ(f[by * flag_pitch + bx], 0xa5) << bx << ", " << by;
  };
  for (const char *gpu : {"630", "740", "830"}) {
    for (bool engine : {true, false}) {
      if (engine && !strcmp(gpu, "830")) continue;
      SCOPED_TRACE(std::string(gpu) + (engine ? " 2D engine" : " event blits"));
      use(gpu);
      object mem = alloc(1 << 16);
      for (uint32_t i = 0; i < w * h; i++) mem.cpu[i] = 0x9e3779b9u * (i + 1);
      auto copy = [&](uint32_t sinfo, uint64_t from, uint32_t dinfo, uint64_t to, bool flagged) {
        const uint32_t gen = gpu[0] == '6' ? 6 : 7;
        program p = setup(gen, 0x30, 0, false, 0, 0);
        src(p, gen, sinfo, w, h, mem.gpu + from, pitch);
        dst(p, dinfo, mem.gpu + to, pitch);
        if (flagged) flag_regs(p, sinfo & 1 << 12 ? (gen == 6 ? 0xb4ca : 0xb2ca) : 0x8c20, mem.gpu + flags);
        rects(p, 0, 0, w - 1, h - 1, 0, 0, w, h);
        return run(p.blit());
      };
      // Through tile memory: one bin of the whole image, loaded and stored.
      auto through_tile_memory = [&](uint32_t from_word, uint64_t from, uint32_t to_word, uint64_t to) {
        program p;
        if (strcmp(gpu, "630")) p.reg(0x88e4, {1});
        p.reg(0x88d3, {bin_size(gpu, w, h)}).reg(0x88d4, {0}).reg(0x88d5, {0}).reg(0x88d6, {0x4000});
        p.reg(0x88d1, {0, (w - 1) | (h - 1) << 16});
        attachment(p, 3, from_word, mem.gpu + from, pitch);
        flag_regs(p, 0x88dc, mem.gpu + flags);
        p.event(0x1e);
        attachment(p, 0, to_word, mem.gpu + to, pitch);
        flag_regs(p, 0x88dc, mem.gpu + flags);
        p.event(0x1e);
        return run(p);
      };
      const uint32_t tiled = 0x30 | 3 << 8;
      if (engine) {
        ASSERT_EQ(copy(0x30, 0, tiled, plain, false), "");
        ASSERT_EQ(copy(0x30, 0, tiled | 1 << 12, ubwc, true), "");
      } else {
        ASSERT_EQ(through_tile_memory(0x30u << 7, 0, 0x30u << 7 | 3, plain), "");
        ASSERT_EQ(through_tile_memory(0x30u << 7, 0, 0x30u << 7 | 3 | 4, ubwc), "");
      }
      EXPECT_EQ(memcmp(mem.cpu + plain / 4, mem.cpu + ubwc / 4, w * h * 4), 0);
      check_flags(mem);
      const std::string back = engine ? copy(tiled | 1 << 12, ubwc, 0x30, out, true)
                                      : through_tile_memory(0x30u << 7 | 3 | 4, ubwc, 0x30u << 7, out);
      ASSERT_EQ(back, "");
      EXPECT_EQ(memcmp(mem.cpu, mem.cpu + out / 4, w * h * 4), 0);
      // The block of pixels (16..31, 4..7) no writer marked.
      reinterpret_cast<uint8_t *>(mem.cpu)[flags + flag_pitch + 1] = 0x3c;
      const std::string fault = engine ? copy(tiled | 1 << 12, ubwc, 0x30, out, true)
                                       : through_tile_memory(0x30u << 7 | 3 | 4, ubwc, 0x30u << 7, out);
      EXPECT_NE(fault.find("UBWC block of pixel (16, 4) layer 0 has flag 0x3c"), std::string::npos) << fault;
      EXPECT_NE(fault.find("a compressed block is not simulated"), std::string::npos) << fault;
      free_object(mem);
    }
  }
}

// A copy out of tile memory (tile mode 2) reads the bin the window offset
// places, in rows of the bin's width, and writes only inside the window
// scissor: the one bin of a 64 x 32 framebuffer loaded there reaches the
// destination, the rest of it stays as it was.
TEST_F(KgslBlits, TileMemoryCopiesReadTheBinInsideTheWindowScissor) {
  use("740");
  object mem = alloc(1 << 16);
  const uint64_t gmem = 0x100000; // where the node reports tile memory
  for (uint32_t i = 0; i < 64 * 32; i++) mem.cpu[i] = 0x9e3779b9u * (i + 1);
  program p;
  p.reg(0x88e4, {1}).reg(0x88d3, {bin_size("740", 32, 16), 32 | 16u << 16, 0, 0x2000}).reg(0x88d1, {0, 63 | 31u << 16});
  attachment(p, 3, 0x30u << 7, mem.gpu, 256).event(0x1e);
  program q = setup(7, 0x30, 0, false, 0, 0);
  p.w.insert(p.w.end(), q.w.begin(), q.w.end());
  p.reg(0x8c00, {0x00f13000}).reg(0x8400, {0x00f13000}); // scissored
  p.reg(0x840a, {32 | 16u << 16, 63 | 31u << 16}).reg(0xb2d1, {32 | 16u << 16});
  src(p, 7, 0x30 | 2u << 8, 64, 32, gmem + 0x2000, 32 * 4);
  dst(p, 0x30, mem.gpu + 16384, 256);
  rects(p, 0, 0, 63, 31, 0, 0, 64, 32);
  p.blit();
  ASSERT_EQ(run(p), "");
  for (uint32_t y = 0; y < 32; y++)
    for (uint32_t x = 0; x < 64; x++)
      ASSERT_EQ(mem.cpu[4096 + y * 64 + x], x >= 32 && y >= 16 ? mem.cpu[y * 64 + x] : 0u) << x << ", " << y;
  free_object(mem);
}

// The blit event clears memory outside tile rendering on A7XX and later,
// the packed value's channels swapped as the format word says, inside the
// scissor only; in tile rendering and on A6XX it does not write memory.
TEST_F(KgslBlits, EventBlitClearsMemoryOutsideTileRendering) {
  for (const char *gpu : {"740", "830", "630"}) {
    for (uint32_t tiles : {0u, 1u}) {
      SCOPED_TRACE(std::string(gpu) + (tiles ? " tile rendering" : " direct"));
      use(gpu);
      object mem = alloc(4096);
      program p;
      p.reg(0x88e4, {tiles}).reg(0x88d0, {0}).reg(0x88e3, {0xf2}).reg(0x88df, {0x00ff0180, 0, 0, 0});
      p.reg(0x88d1, {1 | 1u << 16, 2 | 1u << 16}).reg(0x88d3, {bin_size(gpu, 32, 16), 0});
      p.reg(0x88d7, {0x30u << 7 | 1u << 5, uint32_t(mem.gpu), uint32_t(mem.gpu >> 32), 1});
      p.reg(0x88dc, {0, 0, 0});
      p.event(0x1e);
      ASSERT_EQ(run(p), "");
      // In tile rendering (always on A6XX) the clear lands in tile memory.
      const bool writes = !tiles && strcmp(gpu, "630");
      for (uint32_t i = 0; i < 32; i++) {
        const bool inside = i == 16 + 1 || i == 16 + 2;
        EXPECT_EQ(mem.cpu[i], writes && inside ? 0x008001ffu : 0u) << i;
      }
      free_object(mem);
    }
  }
}

// Tiled rendering of a 64 x 32 RGBA8 framebuffer in four 32 x 16 bins:
// per bin the window offset moves the bin, a load fills its part of tile
// memory from one image, a clear crossing every bin and a store into
// another image follow. The second image ends up as the first with the
// cleared rectangle, only if each blit kept to its bin.
TEST_F(KgslBlits, EventBlitsLoadClearAndStoreEachBin) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    use(gpu);
    object mem = alloc(1 << 16);
    const uint64_t src = mem.gpu, dst = mem.gpu + 8192;
    for (uint32_t i = 0; i < 64 * 32; i++) mem.cpu[i] = 0x9e3779b9u * (i + 1);
    program p;
    if (strcmp(gpu, "630")) p.reg(0x88e4, {1});
    p.reg(0x88d3, {bin_size(gpu, 32, 16)}).reg(0x88d5, {0}).reg(0x88d6, {0x4000});
    p.reg(0x88df, {0x11223344, 0, 0, 0});
    for (uint32_t by : {0u, 16u})
      for (uint32_t bx : {0u, 32u}) {
        p.reg(0x88d4, {bx | by << 16});
        attachment(p, 3, 0x30u << 7, src, 256).reg(0x88d1, {0, 63 | 31u << 16}).event(0x1e);
        attachment(p, 0xf2, 0x30u << 7, src, 256).reg(0x88d1, {20 | 10u << 16, 40 | 20u << 16}).event(0x1e);
        attachment(p, 0, 0x30u << 7, dst, 256).reg(0x88d1, {0, 63 | 31u << 16}).event(0x1e);
      }
    ASSERT_EQ(run(p), "");
    for (uint32_t y = 0; y < 32; y++)
      for (uint32_t x = 0; x < 64; x++) {
        const bool cleared = x >= 20 && x <= 40 && y >= 10 && y <= 20;
        ASSERT_EQ(mem.cpu[2048 + y * 64 + x], cleared ? 0x11223344u : mem.cpu[y * 64 + x]) << x << ", " << y;
      }
    free_object(mem);
  }
}

// A four-sample attachment loaded into tile memory and stored into a
// single-sampled image: normalized formats take the average of the
// samples, integer ones sample 0; a store of as many samples copies them.
TEST_F(KgslBlits, EventBlitStoresResolveMultisampledTileMemory) {
  use("740");
  object mem = alloc(1 << 16);
  uint8_t *bytes = reinterpret_cast<uint8_t *>(mem.cpu);
  const uint8_t samples[4][4] = {{0, 0, 255, 4}, {1, 40, 255, 4}, {1, 80, 255, 4}, {1, 120, 255, 8}};
  const struct {
    uint32_t format, samples_out;
    uint8_t want[4];
  } cases[] = {{0x30, 0, {1, 60, 255, 5}}, {0x33, 0, {0, 0, 255, 4}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    memset(bytes, 0, 1 << 16);
    for (uint32_t x = 0; x < 32; x++)
      for (uint32_t k = 0; k < 4; k++) memcpy(bytes + 16 * x + 4 * k, samples[k], 4);
    program p;
    p.reg(0x88e4, {1}).reg(0x88d3, {bin_size("740", 32, 16)}).reg(0x88d4, {0}).reg(0x88d5, {2u << 3});
    p.reg(0x88d6, {0}).reg(0x88d1, {0, 31});
    attachment(p, 3, c.format << 7 | 2u << 3, mem.gpu, 512).event(0x1e);
    attachment(p, c.format == 0x33 ? 4 : 0, c.format << 7, mem.gpu + 4096, 128).event(0x1e);
    attachment(p, 0, c.format << 7 | 2u << 3, mem.gpu + 8192, 512).event(0x1e);
    ASSERT_EQ(run(p), "");
    for (uint32_t x = 0; x < 32; x++) {
      EXPECT_EQ(0, memcmp(bytes + 4096 + 4 * x, c.want, 4)) << x;
      EXPECT_EQ(0, memcmp(bytes + 8192 + 16 * x, bytes + 16 * x, 16)) << x;
    }
  }
  free_object(mem);
}

// Packed formats in tile memory: a clear whose component mask names one
// channel writes that channel's bits inside its bytes, and a store under a
// component swap moves every channel with its width (5_5_5_1 reversed is
// A1B5G5R5, its alpha bit lowest); the load under the same swap undoes it.
TEST_F(KgslBlits, EventBlitsClearAndSwapPackedChannels) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    use(gpu);
    object mem = alloc(1 << 16);
    uint16_t *px = reinterpret_cast<uint16_t *>(mem.cpu);
    for (uint32_t i = 0; i < 32 * 16; i++) px[i] = uint16_t(0x9e37u * (i + 1) >> 3);
    const uint64_t src = mem.gpu, swapped = mem.gpu + 4096, back = mem.gpu + 8192;
    const uint32_t code = 0x0a; // 5_5_5_1
    program p;
    if (strcmp(gpu, "630")) p.reg(0x88e4, {1});
    p.reg(0x88d3, {bin_size(gpu, 32, 16)}).reg(0x88d4, {0}).reg(0x88d5, {0}).reg(0x88d6, {0x4000});
    p.reg(0x88d1, {0, 31 | 15u << 16}).reg(0x88df, {0xffff, 0, 0, 0});
    attachment(p, 3, code << 7, src, 64).event(0x1e);
    attachment(p, 0x22, code << 7, src, 64).event(0x1e);         // clear green alone
    attachment(p, 0, code << 7 | 3u << 5, swapped, 64).event(0x1e); // store reversed
    attachment(p, 3, code << 7 | 3u << 5, swapped, 64).event(0x1e); // load it back
    attachment(p, 0, code << 7, back, 64).event(0x1e);
    ASSERT_EQ(run(p), "");
    for (uint32_t i = 0; i < 32 * 16; i++) {
      const uint32_t g = px[i] | 0x3e0u;
      const uint32_t reversed = (g >> 15) | (g >> 10 & 31) << 1 | (g >> 5 & 31) << 6 | (g & 31) << 11;
      ASSERT_EQ(px[2048 + i], reversed) << i;
      ASSERT_EQ(px[4096 + i], g) << i;
    }
    free_object(mem);
  }
}

// Tile memory holds mutable tiles as memory holds them: a load and a store
// under the format word's swap move their bytes unchanged and a clear lands
// there swapped; a store without the mutable bit applies the swap.
TEST_F(KgslBlits, MutableTilesKeepTheirSwapInTileMemory) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    use(gpu);
    object mem = alloc(1 << 16);
    const uint64_t src = mem.gpu, same = mem.gpu + 4096, plain = mem.gpu + 8192;
    for (uint32_t i = 0; i < 32 * 16; i++) mem.cpu[i] = 0x9e3779b9u * (i + 1);
    const uint32_t swapped = 0x30u << 7 | 1u << 5, mutable_tiles = 0x10000;
    program p;
    if (strcmp(gpu, "630")) p.reg(0x88e4, {1});
    p.reg(0x88d3, {bin_size(gpu, 32, 16)}).reg(0x88d4, {0}).reg(0x88d5, {0}).reg(0x88d6, {0x4000});
    p.reg(0x88d1, {0, 31 | 15u << 16}).reg(0x88df, {0x11223344, 0, 0, 0});
    attachment(p, 3, swapped | mutable_tiles, src, 128).event(0x1e);
    attachment(p, 0xf2, swapped | mutable_tiles, src, 128).reg(0x88d1, {4 | 2u << 16, 9 | 5u << 16}).event(0x1e);
    p.reg(0x88d1, {0, 31 | 15u << 16});
    attachment(p, 0, swapped | mutable_tiles, same, 128).event(0x1e);
    attachment(p, 0, swapped, plain, 128).event(0x1e);
    ASSERT_EQ(run(p), "");
    // Red and blue exchanged.
    auto rb = [](uint32_t v) { return (v & 0xff00ff00u) | (v >> 16 & 0xff) | (v & 0xff) << 16; };
    for (uint32_t y = 0; y < 16; y++)
      for (uint32_t x = 0; x < 32; x++) {
        const uint32_t i = y * 32 + x;
        const bool cleared = x >= 4 && x <= 9 && y >= 2 && y <= 5;
        const uint32_t held = cleared ? rb(0x11223344u) : mem.cpu[i];
        ASSERT_EQ(mem.cpu[1024 + i], held) << x << ", " << y;
        ASSERT_EQ(mem.cpu[2048 + i], rb(held)) << x << ", " << y;
      }
    free_object(mem);
  }
}

// What the blit event in tile memory does not model faults naming it.
TEST_F(KgslBlits, TileMemoryBlitsFaultNamingWhat) {
  use("740");
  object mem = alloc(1 << 16);
  const uint32_t bin = bin_size("740", 32, 16);
  struct row {
    const char *what;
    program p;
    const char *reason;
  } rows[] = {
      {"no bin size", program().reg(0x88e4, {1}), "before any bin size"},
      {"sample counts", program().reg(0x88e4, {1}).reg(0x88d3, {bin}).reg(0x88d5, {1u << 3}), "load between sample counts"},
      {"past tile memory", program().reg(0x88e4, {1}).reg(0x88d3, {bin}).reg(0x88d6, {0x7fffff00}), "past its"},
      {"outside tile rendering", program().reg(0x88e4, {0}), "a load outside tile rendering"},
  };
  for (row &r : rows) {
    SCOPED_TRACE(r.what);
    r.p.reg(0x88d1, {0, 31 | 15u << 16});
    attachment(r.p, 3, 0x30u << 7, mem.gpu, 256).event(0x1e);
    const std::string fault = run(r.p);
    EXPECT_NE(fault.find(r.reason), std::string::npos) << fault;
  }
  free_object(mem);
}

} // namespace

} // namespace kgsl_test
