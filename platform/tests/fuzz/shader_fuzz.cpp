// libFuzzer target: arbitrary machine words (and a few dispatch parameters)
// on the simulated shader processor fault or finish, never crash.
#include "../../kgsl/shader.h"

#include <cstring>

namespace {

// Turns fuzzer bytes into one dispatch and runs it against 4 KiB of memory based at 0x1000. The
// first four bytes pick generation, wave size, width and group count; each whole 8 bytes after
// them become a code word. Accesses outside the memory are refused with a reason.
struct small_memory : ksim::shader_memory {
  uint8_t bytes[4096] = {};
  bool rw(uint64_t address, void *buf, uint64_t n, bool write, std::string &why) override {
    // Testing n first keeps sizeof bytes - n from wrapping; 8 bytes at 0x1ff8 are the last that
    // fit.
    if (address < 0x1000 || n > sizeof bytes || address - 0x1000 > sizeof bytes - n) {
      why = "outside";
      return false;
    }
    if (write)
      memcpy(bytes + (address - 0x1000), buf, n);
    else
      memcpy(buf, bytes + (address - 0x1000), n);
    return true;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  ksim::shader_dispatch d;
  d.generation = 6 + data[0] % 3;
  d.wave_size = data[1] & 1 ? 128 : 64;
  d.local_size[0] = 1 + data[2] % 130;
  d.groups[0] = 1 + data[3] % 2;
  d.local_id_reg = 0;
  d.shared_size = 1024;
  d.private_size = 16;
  d.max_instructions = 20000;
  d.consts.assign(16, 0x1000);
  d.ibos = {{0x1000, 1024}};
  d.ubos = {{0x1400, 256}};
  for (size_t i = 4; i + 8 <= size; i += 8) {
    uint64_t w;
    memcpy(&w, data + i, 8);
    d.code.push_back(w);
  }
  small_memory mem;
  ksim::run_shader(d, mem);
  return 0;
}
