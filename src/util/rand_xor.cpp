/*
 * Steps a generator whose whole state is the caller's two words, and seeds those words.
 */
#include "util/rand_xor.h"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

uint64_t rand_xorshift128plus(uint64_t seed[2]) {
  uint64_t s1 = seed[0];
  const uint64_t s0 = seed[1];
  seed[0] = s0;
  s1 ^= s1 << 23;
  seed[1] = s1 ^ s0 ^ (s1 >> 18) ^ (s0 >> 5);
  return seed[1] + s0;
}

void s_rand_xorshift128plus(uint64_t seed[2], bool randomised) {
  if (!randomised) {
    seed[0] = 0x3bffb83978e24f88;
    seed[1] = 0x9238d5d56c71cd35;
    return;
  }
  if (getrandom(seed, 16, GRND_NONBLOCK) == 16) return;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, seed, 16);
    close(fd);
    if (n == 16) return;
  }
  // From an all-zero state the generator would yield zeros forever; the constant word rules that
  // out.
  seed[0] = 0x3bffb83978e24f88;
  seed[1] = (uint64_t)time(nullptr);
}
