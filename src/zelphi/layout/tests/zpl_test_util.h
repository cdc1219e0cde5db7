// GPU records and layout requests shared by the layout tests.
#pragma once

#include "zelphi/common/zp_dev_info.h"
#include "zelphi/layout/zpl_layout.h"

// One GPU of each generation: A618, A740, A830.
inline zp_dev_info zpl_test_gpu(chip c) {
  zp_dev_id id = c == A6XX ? zp_dev_id{618, 0, 0} : c == A7XX ? zp_dev_id{740, 0, 0x43050a01} : zp_dev_id{0, 0, 0x44050001};
  return zp_dev_info_get(&id);
}

inline zpl_image_params zpl_test_params(pipe_format f, uint32_t w, uint32_t h, uint32_t tile_mode = TILE6_3,
                                        bool ubwc = false) {
  zpl_image_params p = {};
  p.format = f;
  p.samples = 1;
  p.width = w, p.height = h, p.depth = 1;
  p.level_count = 1, p.array_size = 1;
  p.tile_mode = tile_mode;
  p.ubwc = ubwc;
  return p;
}
