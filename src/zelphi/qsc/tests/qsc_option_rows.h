/* One row of the device table for each distinct set of what the translation
 * and the IR passes consult: the IR options (without their callbacks and the
 * workgroup limits, which bound sizes rather than choose operations), the
 * generation, the scalar ALU and the a702's own limits. The table sweeps run
 * once per row. */
#pragma once

#include <string.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "qsc_backend_test_util.h"

struct OptionRow {
   uint32_t gpu;
   uint64_t chip;
   std::string name;
};

inline std::vector<OptionRow> option_rows()
{
   std::vector<OptionRow> rows;
   std::set<std::string> seen;
   for (const zp_dev_rec &r : zp_dev_recs) {
      if (r.info->chip < 6)
         continue; /* the driver runs generations 6 to 8 */
      QscDevice dev(r.id.gpu_id, r.id.chip_id);
      if (!dev.compiler)
         continue;
      pyr_compiler_options o = dev.compiler->pyr_options;
      o.lower_convert_alu_types = nullptr;
      o.get_offset_shift = nullptr;
      o.offset_shift_data = nullptr;
      o.max_workgroup_invocations = 0;
      memset(o.max_workgroup_count, 0, sizeof(o.max_workgroup_count));
      std::string key((const char *)&o, sizeof(o));
      key += (char)dev.compiler->generation;
      key += (char)dev.info.has_scalar_alu;
      key += (char)dev.info.is_a702;
      if (seen.insert(key).second)
         rows.push_back({r.id.gpu_id, r.id.chip_id, r.name});
   }
   return rows;
}

inline void PrintTo(const OptionRow &r, std::ostream *os)
{
   *os << r.name;
}

inline std::string option_row_name(const testing::TestParamInfo<OptionRow> &p)
{
   std::string n;
   for (char c : p.param.name)
      n += isalnum((unsigned char)c) ? c : '_';
   return n + "_" + std::to_string(p.index);
}
