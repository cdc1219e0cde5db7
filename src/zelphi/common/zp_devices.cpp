#include "zelphi/common/zp_dev_info.h"

#include <blake3.h>

#include <cstring>

#include "ombrel_version.h"

namespace {

bool row_matches(const zp_dev_id &row, const zp_dev_id &id) {
  if (row.gpu_id && id.gpu_id) return row.gpu_id == id.gpu_id;
  if (!id.chip_id) return false;
  if (row.chip_id == id.chip_id) return true;
  // Patch wildcard: any patch level of the same core, major and minor.
  if ((row.chip_id & 0xff) == 0xff && ((row.chip_id ^ id.chip_id) & 0xffffff00ull) == 0) return true;
  // Fuse wildcard: any fuse bits.
  constexpr uint64_t fuse = 0xffffull << 32;
  if ((row.chip_id & fuse) == fuse) return row.chip_id == (id.chip_id | fuse);
  return false;
}

void blake3_16(uint8_t out[16], const void *a, size_t alen, const void *b, size_t blen) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, a, alen);
  if (b) blake3_hasher_update(&h, b, blen);
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, digest, sizeof(digest));
  memcpy(out, digest, 16);
}

} // namespace

const zp_dev_rec *zp_dev_find_rec(const zp_dev_id *id) {
  for (const zp_dev_rec &rec : zp_dev_recs)
    if (row_matches(rec.id, *id)) return &rec;
  return nullptr;
}

const zp_dev_info *zp_dev_info_raw(const zp_dev_id *id) {
  const zp_dev_rec *rec = zp_dev_find_rec(id);
  return rec ? rec->info : nullptr;
}

const char *zp_dev_name(const zp_dev_id *id) {
  const zp_dev_rec *rec = zp_dev_find_rec(id);
  return rec ? rec->name : nullptr;
}

const char *zp_build_version_string(void) { return OMBREL_VERSION_STRING; }

void zp_get_driver_uuid(uint8_t uuid[16]) {
  const char *v = zp_build_version_string();
  blake3_16(uuid, v, strlen(v), nullptr, 0);
}

void zp_get_device_uuid(uint8_t uuid[16], const zp_dev_id *id) {
  // GPU id little-endian, four zero bytes, chip id little-endian.
  uint8_t bytes[16] = {};
  for (int i = 0; i < 4; i++) bytes[i] = uint8_t(id->gpu_id >> (8 * i));
  for (int i = 0; i < 8; i++) bytes[8 + i] = uint8_t(id->chip_id >> (8 * i));
  blake3_16(uuid, "zelphi", 6, bytes, sizeof(bytes));
}

zp_dev_info zp_dev_info_get(const zp_dev_id *id) {
  zp_dev_info info;
  memset(&info, 0, sizeof(info));
  if (const zp_dev_info *raw = zp_dev_info_raw(id)) info = *raw;
  return info;
}
