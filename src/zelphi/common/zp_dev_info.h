// The GPU description table of the driver family: device identities, the
// description record of each GPU and the identity hashes.
#pragma once

#include <cstdint>

#include "zelphi/common/zp_dev_info_props.h"

// The GPU generation that per-generation templates are instantiated for.
enum chip : uint8_t { A6XX = 6, A7XX = 7, A8XX = 8 };

#define ZP_DEV_NUM_RECORDS 38
#define ZP_DEV_NUM_ROWS 83
#define ZP_DEV_MAX_STATIC_REGS 64

struct zp_dev_id {
  uint32_t gpu_id; // core * 100 + major * 10 + minor; 0 when unknown
  uint32_t pad;    // zero; part of the identity when it is hashed
  uint64_t chip_id; // core 31..24, major 23..16, minor 15..8, patch 7..0, fuse 47..32
};
static_assert(sizeof(zp_dev_id) == 16);

struct zp_static_reg {
  uint32_t reg;
  uint32_t value;
};

enum zp_prop_kind { ZP_PROP_BOOL, ZP_PROP_U32, ZP_PROP_F32 };

struct zp_dev_info {
  uint8_t chip; // GPU generation
  uint32_t tile_align_w, tile_align_h;
  uint32_t gmem_align_w, gmem_align_h;
  uint32_t tile_max_w, tile_max_h;
  uint32_t num_vsc_pipes;
  uint32_t cs_shared_mem_size;
  uint32_t wave_granularity;
  // Fallbacks when the kernel reports no UBWC configuration.
  uint32_t highest_bank_bit;
  uint32_t ubwc_swizzle_levels;
  uint32_t macrotile_mode;
  uint32_t fibers_per_sp;
  uint32_t threadsize_base;
  uint32_t max_waves;
  uint32_t reserved_zero;
  uint32_t num_sp_cores;
  uint32_t a8xx_unit_count;
  uint32_t reg_values[2];
  uint32_t reg_flag;
  zp_static_reg static_regs[ZP_DEV_MAX_STATIC_REGS]; // unused entries {0, 0}

#define ZP_DEV_INFO_FIELD(name, type, kind, overridable) type name;
  ZP_DEV_INFO_PROPS(ZP_DEV_INFO_FIELD)
#undef ZP_DEV_INFO_FIELD
};

struct zp_dev_rec {
  zp_dev_id id;
  const char *name;
  const zp_dev_info *info;
};

extern const zp_dev_info zp_dev_records[ZP_DEV_NUM_RECORDS];
extern const zp_dev_rec zp_dev_recs[ZP_DEV_NUM_ROWS];

// The table's record for the identity, or null when no row matches.
const zp_dev_info *zp_dev_info_raw(const zp_dev_id *id);
// A copy of the record with ZP_DEV_FEATURES applied; all zero when no row
// matches. (Named apart from the record type, which C++ would hide.)
zp_dev_info zp_dev_info_get(const zp_dev_id *id);
// The row's name, or null when no row matches.
const char *zp_dev_name(const zp_dev_id *id);
// The matching row, or null.
const zp_dev_rec *zp_dev_find_rec(const zp_dev_id *id);

void zp_get_driver_uuid(uint8_t uuid[16]);
void zp_get_device_uuid(uint8_t uuid[16], const zp_dev_id *id);
// "<version> (<revision>)", hashed into the driver UUID.
const char *zp_build_version_string(void);
