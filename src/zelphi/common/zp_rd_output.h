// Command-stream dump settings, read once per process.
#pragma once

#include <cstdint>

#include <zlib.h>

#include "util/u_dynarray.h"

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

struct zp_rd_dump_range {
  uint32_t first, last; // both inclusive
};

// The dump writer of one device, used only under the device's submit lock.
struct zp_rd_output {
  char *name;
  bool combined;
  gzFile file;
  int trigger_fd;    // -1: none
  int trigger_count; // -1 without limit, 0 nothing, N the next N submissions
  util_dynarray frame_ranges;
  util_dynarray submit_ranges;
  bool failed; // a write failed: the rest of this submission's dump is dropped
};

void zp_rd_output_init(zp_rd_output *output, const char *base_name);
void zp_rd_output_fini(zp_rd_output *output);
// Reads the range list of setting `name` into `ranges`; a malformed list
// becomes one range that no frame or submission number reaches.
void zp_rd_parse_dump_range(const char *name, util_dynarray *ranges);
// Whether submission `submit` of frame `frame` (0xffffffff: none) is dumped;
// when it is and the writer is not combined, its file is open.
bool zp_rd_output_begin(zp_rd_output *output, uint32_t frame, uint32_t submit);
void zp_rd_output_write_section(zp_rd_output *output, uint32_t type, const void *data, uint32_t size);
void zp_rd_output_end(zp_rd_output *output);
void zp_rd_output_update_trigger_count(zp_rd_output *output);
