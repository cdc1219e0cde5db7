/*
 * Answers lookups in the GPU table and derives the hashes that identify the driver and a device.
 * Record and name queries share one first-match scan of the rows, so they agree on the row for an
 * identity. zp_dev_info_get copies the matched record and lets ZP_DEV_FEATURES overwrite single
 * fields of that copy, which leaves the shared table untouched.
 */
#include "zelphi/common/zp_dev_info.h"

#include <blake3.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ombrel_version.h"
#include "util/log.h"
#include "util/u_debug.h"

namespace {

// Two nonzero GPU ids settle the match alone, even when the chip ids differ; chip ids count only
// when either GPU id is 0. The patch wildcard compares bits 31..8, so a row 0x070301ff takes
// 0x07030102 whatever its fuse bits are.
bool row_matches(const zp_dev_id &row, const zp_dev_id &id) {
  if (row.gpu_id && id.gpu_id) return row.gpu_id == id.gpu_id;
  if (!id.chip_id) return false;
  if (row.chip_id == id.chip_id) return true;
  // Patch wildcard: any patch level of the same core, major and minor.
  if ((row.chip_id & 0xff) == 0xff && ((row.chip_id ^ id.chip_id) & 0xffffff00ull) == 0) return true;
  // Fuse wildcard: any fuse bits.
  constexpr uint64_t fuse = 0xffffull << 32;
  // Setting the id's fuse bits to ones cancels them out of the comparison, while the low 32 bits
  // must still agree exactly.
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
  // The first match wins, so an exact row has to stand before a wildcard row that also covers it.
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
  // Shifting the bytes out one at a time gives the same hash on any host byte order.
  for (int i = 0; i < 4; i++) bytes[i] = uint8_t(id->gpu_id >> (8 * i));
  for (int i = 0; i < 8; i++) bytes[8 + i] = uint8_t(id->chip_id >> (8 * i));
  blake3_16(uuid, "zelphi", 6, bytes, sizeof(bytes));
}

namespace {

struct zp_prop_desc {
  const char *name;
  zp_prop_kind kind;
  size_t offset;
};

// A property that may not be overridden gets a null name, which find_prop skips, so naming it in
// the setting is reported like an unknown one.
#define ZP_PROP_DESC(name, type, kind, overridable) {overridable ? #name : nullptr, kind, offsetof(zp_dev_info, name)},
const zp_prop_desc zp_prop_descs[] = {ZP_DEV_INFO_PROPS(ZP_PROP_DESC)};
#undef ZP_PROP_DESC

const zp_prop_desc *find_prop(const std::string &name) {
  for (const zp_prop_desc &d : zp_prop_descs)
    if (d.name && name == d.name) return &d;
  return nullptr;
}

// ZP_DEV_FEATURES=name[=value]:name[=value]... A token without a name or
// with an unknown name is logged and skipped: a developer's typo must not
// take the application down.
void apply_dev_features(zp_dev_info *info) {
  const char *setting = debug_get_option("ZP_DEV_FEATURES", nullptr);
  if (!setting || !*setting) return;
  std::string text = setting;
  size_t pos = 0;
  // With "a:b=2" the tokens start at 0 and 2, then pos becomes 6, past the size of 5, and the loop
  // ends. A trailing colon yields one last empty token, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find(':', pos);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(pos, end - pos);
    pos = end + 1;
    if (token.empty()) continue;

    size_t eq = token.find('=');
    std::string name = token.substr(0, eq);
    const char *value = eq == std::string::npos ? nullptr : token.c_str() + eq + 1;
    const zp_prop_desc *d = name.empty() ? nullptr : find_prop(name);
    if (!d) {
      zuna_log(ZUNA_LOG_ERROR, "ZUNA", "Invalid feature \"%s\" in ZP_DEV_FEATURES", name.empty() ? token.c_str() : name.c_str());
      continue;
    }
    char *field = reinterpret_cast<char *>(info) + d->offset;
    switch (d->kind) {
    case ZP_PROP_BOOL: {
      bool v;
      memcpy(&v, field, sizeof(v));
      v = debug_parse_bool_option(value, v);
      memcpy(field, &v, sizeof(v));
      break;
    }
    case ZP_PROP_U32: {
      uint32_t v;
      memcpy(&v, field, sizeof(v));
      v = uint32_t(debug_parse_num_option(value, v));
      memcpy(field, &v, sizeof(v));
      break;
    }
    case ZP_PROP_F32: {
      // Line widths are given as integers.
      float v;
      memcpy(&v, field, sizeof(v));
      v = float(debug_parse_num_option(value, int64_t(v)));
      memcpy(field, &v, sizeof(v));
      break;
    }
    }
  }
}

} // namespace

zp_dev_info zp_dev_info_get(const zp_dev_id *id) {
  zp_dev_info info;
  memset(&info, 0, sizeof(info));
  if (const zp_dev_info *raw = zp_dev_info_raw(id)) {
    info = *raw;
    apply_dev_features(&info);
  }
  return info;
}
