// Command-stream dumps of real submissions on the simulated GPU: the
// sections each dumped submission writes and the combined file's members.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>
#include <zlib.h>

#include "ko_gpu_fixture.h"
#include "zelphi/common/zp_rd_output.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"

namespace rd_dump_test {

namespace {

// One record of a dump: a type word, a byte count, then that many payload bytes. The count is not
// kept, since payload.size() gives it.
struct Section {
  uint32_t type;
  std::vector<uint8_t> payload;
  // Copies with memcpy because the payload is a plain byte array. There is no bounds check:
  // word(2) needs a payload of at least 12 bytes.
  uint32_t word(size_t i) const {
    uint32_t w;
    memcpy(&w, payload.data() + 4 * i, 4);
    return w;
  }
};

// Each gzip member of a file, decompressed.
std::vector<std::vector<uint8_t>> gzip_members(const std::string &file) {
  // Stays empty when the file cannot be opened. The loop below then does not run and the caller
  // sees zero members, so its size check reports the missing file.
  std::vector<uint8_t> raw;
  if (FILE *f = fopen(file.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) raw.insert(raw.end(), buf, buf + n);
    fclose(f);
  }
  std::vector<std::vector<uint8_t>> members;
  size_t at = 0;
  while (at < raw.size()) {
    z_stream z = {};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) break;
    z.next_in = raw.data() + at;
    z.avail_in = uInt(raw.size() - at);
    std::vector<uint8_t> out;
    int r;
    // Z_OK means there is more to do. The loop ends on Z_STREAM_END, or on an error such as
    // Z_BUF_ERROR when the input stops before the trailer.
    do {
      uint8_t buf[4096];
      z.next_out = buf;
      z.avail_out = sizeof(buf);
      r = inflate(&z, Z_NO_FLUSH);
      out.insert(out.end(), buf, buf + (sizeof(buf) - z.avail_out));
    } while (r == Z_OK);
    // The input zlib left unread starts the next member. With members of 180 and 120 bytes, the
    // first leaves avail_in at 120, so at becomes 300 - 120 = 180; the second leaves 0 and the
    // outer loop ends.
    at = raw.size() - z.avail_in;
    inflateEnd(&z);
    if (r != Z_STREAM_END) {
      ADD_FAILURE() << "a truncated gzip member in " << file;
      break;
    }
    members.push_back(out);
  }
  return members;
}

// Splits one decompressed member into its sections, which follow each other without padding: a
// head of {14, 8} at offset 0 puts the next head at 16.
std::vector<Section> sections_of(const std::vector<uint8_t> &data) {
  std::vector<Section> out;
  size_t at = 0;
  while (at + 8 <= data.size()) {
    uint32_t head[2];
    memcpy(head, data.data() + at, 8);
    at += 8;
    // Compares against the bytes that remain instead of adding to at, so a huge size word cannot
    // wrap. The loop condition keeps the subtraction from going below zero.
    if (head[1] > data.size() - at) {
      ADD_FAILURE() << "a section runs past the end";
      break;
    }
    out.push_back({head[0], std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + head[1]))});
    at += head[1];
  }
  // Fails when one to seven stray bytes follow the last section, which are too few for another
  // head.
  EXPECT_EQ(at, data.size());
  return out;
}

class KoRdDump : public KoGpu {
protected:
  void SetUp() override {
    KoGpu::SetUp();
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/ko_rd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    zp_rd_dump_env_init(); // once per process: it must not overwrite the path later
    // A copy of the whole structure, taken before path and flags are changed, so that TearDown can
    // put the process-wide settings back for the next test.
    saved = zp_rd_dump_env;
    snprintf(zp_rd_dump_env.path, sizeof(zp_rd_dump_env.path), "%s", dir.c_str());
  }
  void TearDown() override {
    // The pool has to go while the device still exists. A test that destroys the pool itself must
    // set it to null, or it would be destroyed twice.
    if (dev && pool) dev->vk.dispatch_table.DestroyCommandPool(ko_device_to_handle(dev), pool, nullptr);
    KoGpu::TearDown();
    zp_rd_dump_env = saved;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // Opens the device with the given dump flags and records one empty primary command buffer for
  // the test to submit. The flags are stored before open() so that they are in place when the
  // device is created.
  void start(uint32_t flags) {
    zp_rd_dump_env.flags = flags;
    open("740");
    ASSERT_NE(dev->rd_output.name, nullptr);
    const auto &d = dev->vk.dispatch_table;
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ASSERT_EQ(d.CreateCommandPool(ko_device_to_handle(dev), &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(d.AllocateCommandBuffers(ko_device_to_handle(dev), &ai, &cmd), VK_SUCCESS);
    // No usage flags: the buffer may be submitted again, but not while an earlier submission of it
    // is still pending.
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(d.BeginCommandBuffer(cmd, &bi), VK_SUCCESS);
    ASSERT_EQ(d.EndCommandBuffer(cmd), VK_SUCCESS);
    d.GetDeviceQueue(ko_device_to_handle(dev), 0, 0, &queue);
  }

  // Waits for the queue to go idle, which makes it valid to submit the same command buffer again
  // straight afterwards.
  void submit_and_wait() {
    const auto &d = dev->vk.dispatch_table;
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cmd};
    ASSERT_EQ(d.QueueSubmit(queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    ASSERT_EQ(d.QueueWaitIdle(queue), VK_SUCCESS);
  }

  // Names in the dump directory without the dot entries. readdir promises no order, so comparing
  // the whole list suits a directory with a single file.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }

  // One dumped submission: chip id, tag, every dump-list object, then every
  // entry of the command buffer among the indirect buffers.
  struct Expected {
    uint64_t chip_id, global_iova;
    uint32_t global_size;
    std::vector<std::pair<uint64_t, uint32_t>> entries; // address, dwords
    uint64_t contents_iova;                             // 0: no object with contents
    std::vector<uint8_t> contents;
  };

  // Taken while the device lives.
  Expected expected() const {
    Expected e = {pdev->dev_id.chip_id, dev->global_bo->iova, uint32_t(dev->global_bo->size), {}, 0, {}};
    const ko_cs &cs = ko_cmd_buffer_from_handle(cmd)->cs;
    // Entry sizes are in bytes while the dump counts dwords, so an entry of 64 bytes is expected
    // as 16.
    for (uint32_t i = 0; i < cs.entry_count; i++)
      e.entries.push_back({cs.entries[i].bo->iova + cs.entries[i].offset, cs.entries[i].size / 4});
    return e;
  }

  // Walks the sections once with a shared index: two fixed ones, then the objects, then the
  // indirect buffers up to the end. A section out of this order fails one of the type checks.
  void expect_submission(const std::vector<Section> &s, const Expected &want) {
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0].type, 14u);
    ASSERT_EQ(s[0].payload.size(), 8u);
    EXPECT_EQ(s[0].word(0) | uint64_t(s[0].word(1)) << 32, want.chip_id);
    EXPECT_EQ(s[1].type, 2u);
    // The length of 8 takes in the terminating zero, which is part of the payload.
    EXPECT_EQ(std::string(s[1].payload.begin(), s[1].payload.end()), std::string("ko-dump", 8));
    size_t i = 2;
    bool saw_global = false, saw_contents = false;
    for (; i < s.size() && (s[i].type == 3 || s[i].type == 12); i++) {
      if (s[i].type == 12) continue;
      ASSERT_EQ(s[i].payload.size(), 12u);
      // The address is split around the size: low half in word 0, size in word 1, high half in
      // word 2.
      const uint64_t iova = s[i].word(0) | uint64_t(s[i].word(2)) << 32;
      if (iova == want.global_iova) {
        saw_global = true;
        EXPECT_EQ(s[i].word(1), want.global_size);
      }
      if (want.contents_iova && iova == want.contents_iova) {
        ASSERT_LT(i + 1, s.size());
        EXPECT_EQ(s[i + 1].type, 12u);
        EXPECT_EQ(s[i + 1].payload, want.contents);
        saw_contents = true;
      }
    }
    EXPECT_TRUE(saw_global);
    // Works both ways: with contents_iova at 0 the flag stays false, as expected; otherwise the
    // object must have been found.
    EXPECT_EQ(saw_contents, want.contents_iova != 0);
    std::vector<std::pair<uint64_t, uint32_t>> ibs;
    for (; i < s.size(); i++) {
      EXPECT_EQ(s[i].type, 6u);
      ibs.push_back({s[i].word(0) | uint64_t(s[i].word(2)) << 32, s[i].word(1)});
    }
    // The command buffer's own entries, in order, among what reached the kernel.
    size_t at = 0;
    // Without entries the loop below would pass without checking anything.
    ASSERT_FALSE(want.entries.empty());
    // The position does not move back, so the order is checked while foreign buffers in between
    // are skipped. For buffers A, X, B and entries A, B it stops at 0 and then at 2.
    for (const auto &e : want.entries) {
      while (at < ibs.size() && ibs[at] != e) at++;
      EXPECT_LT(at, ibs.size()) << "an entry of the command buffer is missing";
    }
  }

  std::string dir;
  zp_rd_dump_env_t saved;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
};

} // namespace

TEST_F(KoRdDump, CombinedWritesOneMemberPerSubmission) {
  start(ZP_RD_DUMP_ENABLE | ZP_RD_DUMP_COMBINE);
  // Taken before the pool and the device go away, because it reads both the command buffer and the
  // global buffer. Both submissions use the same command buffer, so one expectation serves for
  // both members.
  const Expected want = expected();
  submit_and_wait();
  submit_and_wait();
  // Copied into a string now, since the name belongs to the device closed below.
  const std::string name = std::string(dev->rd_output.name) + "_combined.rd.gz";
  EXPECT_EQ(name.rfind("ko_t.unknown-engine_instance", 0), 0u) << name;
  dev->vk.dispatch_table.DestroyCommandPool(ko_device_to_handle(dev), pool, nullptr);
  pool = VK_NULL_HANDLE;
  close_device();
  EXPECT_EQ(files(), std::vector<std::string>{name});
  const auto members = gzip_members(dir + "/" + name);
  ASSERT_EQ(members.size(), 2u);
  for (const auto &m : members) expect_submission(sections_of(m), want);
}

TEST_F(KoRdDump, MarkedObjectsCarryTheirContents) {
  start(ZP_RD_DUMP_ENABLE);
  ko_bo *bo = nullptr;
  ASSERT_EQ(ko_bo_init_new_explicit_iova(dev, nullptr, &bo, 4096, 0,
                                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                         KO_BO_ALLOC_NO_FLAGS, nullptr, "marked"),
            VK_SUCCESS);
  ASSERT_EQ(ko_bo_map(dev, bo, nullptr), VK_SUCCESS);
  std::vector<uint8_t> contents(4096);
  // The pattern runs 5, 18, 31 and so on modulo 256. As 13 is odd, no value repeats within 256
  // bytes, so cleared or slightly shifted contents would not match.
  for (size_t i = 0; i < contents.size(); i++) contents[i] = uint8_t(i * 13 + 5);
  memcpy(bo->map, contents.data(), contents.size());
  ko_bo_allow_dump(dev, bo);
  // Read before submitting, because the file name carries the count from before the submission:
  // frame 0 and count 3 give _frame00000_submit00003.rd.
  const uint32_t frame = dev->vk.current_frame, first = dev->submit_count;
  submit_and_wait();
  char file[256];
  snprintf(file, sizeof(file), "%s_frame%.5u_submit%.5u.rd", dev->rd_output.name, frame, first);
  const auto members = gzip_members(dir + "/" + file);
  ASSERT_EQ(members.size(), 1u) << file;
  Expected want = expected();
  want.contents_iova = bo->iova;
  want.contents = contents;
  expect_submission(sections_of(members[0]), want);
  ko_bo_finish(dev, bo);
}

// With full, every object of the list carries its contents, after the wait
// for the work before.
TEST_F(KoRdDump, FullWritesEveryObject) {
  start(ZP_RD_DUMP_ENABLE | ZP_RD_DUMP_FULL);
  submit_and_wait();
  // The second submission is the one examined, so that its dump has earlier GPU work to wait for.
  const uint32_t first = dev->submit_count;
  submit_and_wait();
  char file[256];
  snprintf(file, sizeof(file), "%s_frame%.5u_submit%.5u.rd", dev->rd_output.name, dev->vk.current_frame, first);
  const auto members = gzip_members(dir + "/" + file);
  ASSERT_EQ(members.size(), 1u) << file;
  const std::vector<Section> s = sections_of(members[0]);
  size_t objects = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i].type != 3) continue;
    objects++;
    // Each object section must be followed directly by a contents section as long as the size the
    // object states.
    ASSERT_LT(i + 1, s.size());
    EXPECT_EQ(s[i + 1].type, 12u);
    EXPECT_EQ(s[i + 1].payload.size(), s[i].word(1));
  }
  EXPECT_EQ(objects, util_dynarray_num_elements(&dev->dump_bo_list, ko_bo *));
  // The global buffer's contents as the GPU left them.
  for (size_t i = 0; i < s.size(); i++)
    if (s[i].type == 3 && (s[i].word(0) | uint64_t(s[i].word(2)) << 32) == dev->global_bo->iova) {
      // Reading section i + 1 is in range: the loop above has already asserted that a section
      // follows each object.
      EXPECT_EQ(memcmp(s[i + 1].payload.data(), dev->global_bo_map, 256), 0);
    }
}

} // namespace rd_dump_test
