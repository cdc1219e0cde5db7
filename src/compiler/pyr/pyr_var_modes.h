// Variable modes and accesses the variable passes (store combining, copy
// propagation, dead-write removal) treat alike.
#ifndef PYR_VAR_MODES_H
#define PYR_VAR_MODES_H

#include "compiler/pyr/pyr.h"

// What a call may read or write.
constexpr uint32_t pyr_call_modes = pyr_var_shader_out | pyr_var_mem_ssbo | pyr_var_shader_temp |
                                    pyr_var_function_temp | pyr_var_mem_shared | pyr_var_mem_global;
// What a ray-tracing terminate or ignore makes visible, and a hit report.
constexpr uint32_t pyr_ray_end_modes = pyr_var_mem_ssbo | pyr_var_shader_call_data | pyr_var_mem_global;
constexpr uint32_t pyr_ray_report_modes = pyr_ray_end_modes | pyr_var_ray_hit_attrib;

inline bool pyr_access_is_volatile(uint32_t access) { return access & ACCESS_VOLATILE; }

#endif
