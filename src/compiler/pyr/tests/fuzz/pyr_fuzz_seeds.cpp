// Writes serialized shaders into the directory given as the argument: the
// seed corpus of the reader's fuzz target.
#include <cstdio>
#include <random>
#include <string>

#include "compiler/pyr/pyr_serialize.h"
#include "pyr_random_ir.h"
#include "pyr_serialize_fixture.h"

// Serializes one shader into a blob and writes it to a file, failing on blob exhaustion, open or
// short write. main calls it for the fixture shader with and without debug and strip (fixture0 to
// fixture3), then for eight random shaders seeded 0 to 7, carrying on after a failure.
static bool write_seed(const std::string &path, const pyr_shader *shader, bool strip)
{
  blob b;
  blob_init(&b);
  pyr_serialize(&b, shader, strip);
  FILE *f = fopen(path.c_str(), "wb");
  bool ok = f && !b.out_of_memory && fwrite(b.data, 1, b.size, f) == b.size;
  // Buffered bytes may reach the disk only at fclose, so its result counts too.
  if (f)
    ok &= fclose(f) == 0;
  blob_finish(&b);
  return ok;
}

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bool ok = true;
  for (bool debug : {false, true}) {
    pyr_shader *s = pyr_make_fixture_shader(debug);
    for (bool strip : {false, true})
      ok &= write_seed(dir + "/fixture" + std::to_string(debug * 2 + strip), s, strip);
    ralloc_free(s);
  }
  for (unsigned seed = 0; seed < 8; seed++) {
    std::mt19937 rng(seed);
    pyr_random_shader r = pyr_make_random_shader(rng, 3);
    ok &= write_seed(dir + "/random" + std::to_string(seed), r.shader, false);
    ralloc_free(r.shader);
  }
  return ok ? 0 : 1;
}
