// A compiler for one GPU, as the qsc fuzz targets make them at start.
#pragma once

#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"

struct QscFuzzDevice {
  zp_dev_id id = {};
  zp_dev_info info = {};
  qsc_compiler *compiler = nullptr;
  QscFuzzDevice(uint32_t gpu, uint64_t chip)
  {
    id.gpu_id = gpu;
    id.chip_id = chip;
    info = zp_dev_info_get(&id);
    qsc_compiler_create_info ci = {};
    ci.no_disk_cache = true;
    ci.fb_fetch_set = ci.fb_fetch_binding = -1;
    compiler = qsc_compiler_create(nullptr, &id, &info, &ci);
  }
};
