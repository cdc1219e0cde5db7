// The xorshift128+ generator.
#pragma once

#include <stdbool.h>
#include <stdint.h>

uint64_t rand_xorshift128plus(uint64_t seed[2]);

// Seeds from the kernel's random source when `randomised` (falling back to a
// constant and the time), else with a fixed seed that repeats every run.
void s_rand_xorshift128plus(uint64_t seed[2], bool randomised);
