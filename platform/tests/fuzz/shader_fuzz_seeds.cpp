// Writes seed inputs for the shader-processor fuzz target: programs of the
// back end's assembler (arithmetic, constant and uniform loads, branches,
// stores to the target's buffer) for each generation, each led by the four
// dispatch bytes the target reads.
#include <cstdio>
#include <string>
#include <vector>

#include "../shader/assemble.h"

namespace {

const char *const programs[] = {
    "add.u r1.x, r0.x, 1\nadd.u r1.y, r1.x, 1\nend\n",
    "shl.b r1.y, r0.x, 2\n(rpt5)nop\nadd.u r2.x, c0.x, r1.y\nmov.u32u32 r2.y, c0.y\n(rpt5)nop\n"
    "stg.u32 g[r2.x+0], r1.y, 1\nend\n",
    "shl.b r1.x, r1.x, 3\n(rpt5)nop\nadd.u r1.x, r1.x, r0.x\n"
    "ldc.offset0.1.imm r3.y, 0, 0\n(rpt5)nop\n"
    "shl.b r1.y, r1.x, 2\n(rpt5)nop\nadd.u r2.x, c0.x, r1.y\nmov.u32u32 r2.y, c0.y\n(rpt5)nop\n"
    "(sy)add.u r3.x, r3.y, r1.x\n(rpt5)nop\nstg.u32 g[r2.x+0], r3.x, 1\nend\n",
    "mov.f32f32 r0.y, c1.x\nadd.f r0.z, r0.y, r0.y\nmul.f r0.w, r0.z, r0.y\n(rpt5)nop\nend\n",
};

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int n = 0;
  for (unsigned gen = 6; gen <= 8; gen++) {
    for (const char *text : programs) {
      std::string error;
      const std::vector<uint64_t> words = assemble_words(gen, text, &error);
      if (words.empty()) continue;
      // generation, wave size, workgroup width, workgroup count
      const unsigned char head[4] = {(unsigned char)(gen - 6), (unsigned char)(n & 1), 31, 1};
      const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
      FILE *f = fopen(path.c_str(), "wb");
      if (!f || fwrite(head, 1, 4, f) != 4 || fwrite(words.data(), 8, words.size(), f) != words.size()) return 1;
      fclose(f);
    }
  }
  return n >= 6 ? 0 : 1;
}
