// Writes the assembler fuzzer's starting texts into the folder given: forms
// of every category on each GPU and stage the target picks.
#include <stdio.h>

#include <string>

// Writes each sample program once per selector byte, giving sixteen numbered files in the folder
// named by the only argument. The selector goes first because the fuzz target strips it before
// parsing the rest as text.
int main(int argc, char **argv)
{
  if (argc != 2)
    return 1;
  const char *texts[] = {
    "@localsize 1, 1, 1\n(sy)mov.u32u32 r0.x, 0x10\nadd.f r0.y, (neg)r0.x, h(2)\n"
    "sam.3d (f32)(xyzw)r1.x, r0.z, s#1, t#2\nstg.u32 g[r0.x+4], r1.x, 1\nl0:\nbr !p0.x, #l0\nend\n",
    "mov.u8_32u32 r0.x, r1.x\nadd.f r0.x, r1.x, (pi)\nmov.f32f32 r0.x, (1.0)\n(rpt3)mul.f r6.y, (r)r1.z, r52.x\n"
    "mad.f32 r0.x, r1.x, c2.x, r2.x\nrcp r0.y, r0.x\nend\n",
    "@in(r0.x) in0 (wrmask=0x7)\nldc.u.offset0.4.imm.base0 r48.x, 0, 0\n(ss)mov.u32u32 r1.z, r48.x\n"
    "cmps.u.lt p0.x, r1.z, 4\nldg.u32 r2.x, g[r0.x+4], 1\natomic.g.add.untyped.1d.u32.1.g r3.x, r0.x, r2.x\n"
    "(sy)nop\nend\n",
    "shps #l3\ngetone #l3\nldc.u.offset0.4.imm.base0 r48.x, 0, 0\n(sy)mov.u32u32 r1.x, r48.x\nl3:\nshpe\n"
    "bary.f r0.x, 0, r0.x\nend\n",
  };
  unsigned n = 0;
  for (const char *t : texts) {
    // Steps of 5 move both two-bit fields together: 0, 5, 10 and 15 pick devices 0, 1, 2 and 0
    // again, with vertex, fragment, compute and geometry in turn.
    for (unsigned head = 0; head < 16; head += 5) {
      const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
      FILE *f = fopen(path.c_str(), "wb");
      if (!f)
        return 1;
      fputc((int)head, f);
      fputs(t, f);
      fclose(f);
    }
  }
  return 0;
}
