// Command-stream dump settings, read once per process.
#pragma once

#include <cstdint>

enum zp_rd_dump_flags : uint32_t {
  ZP_RD_DUMP_ENABLE = 0x1,
  ZP_RD_DUMP_COMBINE = 0x2,
  ZP_RD_DUMP_FULL = 0x4,
  ZP_RD_DUMP_TRIGGER = 0x8,
};

struct zp_rd_dump_env_t {
  uint32_t flags;
  char path[4096];
};

extern zp_rd_dump_env_t zp_rd_dump_env;

// Reads ZP_RD_DUMP and ZP_RD_DUMP_PATH once per process.
void zp_rd_dump_env_init(void);

// The dump output of one device. Provisional: the output that writes dump
// files comes with the diagnostics; until then every submission is
// declined, so nothing is written.
struct zp_rd_output;
// Whether submission `submit` of frame `frame` is dumped.
bool zp_rd_output_begin(zp_rd_output *output, uint32_t frame, uint32_t submit);
void zp_rd_output_write_section(zp_rd_output *output, uint32_t type, const void *data, uint32_t size);
void zp_rd_output_end(zp_rd_output *output);
