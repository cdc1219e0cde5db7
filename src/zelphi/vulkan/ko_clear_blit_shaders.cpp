// The internal clear and blit shaders: built as IR, compiled once per device
// and copied to the start of the global buffer object, where the 3D blit
// path finds them by address.
#include <cstring>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_opt.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_device.h"

// The code below indexes the device's per-shader arrays by global_shader up to GLOBAL_SHADER_COUNT
// - 1, so KO_INTERNAL_SHADER_COUNT has to change whenever a shader is added to or removed from the
// enum.
static_assert(GLOBAL_SHADER_COUNT == KO_INTERNAL_SHADER_COUNT);

namespace {

// Constant component bases the shaders read (4 per vec4).
constexpr int32_t CONST_CORNER0 = 0, CONST_CORNER1 = 4, CONST_BLIT_R = 16;

// `base` counts 32-bit components, not vec4: CONST_CORNER1 = 4 is the x of the second vec4. The
// dynamic offset stays 0, so each read has a fixed place.
pyr_def *load_const(pyr_builder *b, unsigned n, int32_t base) {
  return _pyr_build_load_const_qsc(b, n, 32, pyr_imm_int(b, 0), {.base = base});
}

// Vertex 0 takes the first corner, every other vertex the second.
pyr_def *corner(pyr_builder *b, pyr_def *first, pyr_def *second) {
  pyr_def *vertex = _pyr_build_load_vertex_id(b);
  return pyr_bcsel(b, pyr_ine(b, vertex, pyr_imm_int(b, 0)), second, first);
}

// The write mask covers all components of `value`: 0xf for a vec4, 0x7 for a vec3, 0x1 for the
// scalar layer.
void store_output(pyr_builder *b, int slot, const glsl_type *type, pyr_def *value) {
  pyr_variable *var = pyr_create_variable_with_location(b->shader, pyr_var_shader_out, slot, type);
  pyr_store_var(b, var, value, (1u << value->num_components) - 1);
}

// Declares a new variable on each call, so a shader calls it once per slot. `n` may be smaller
// than what the vertex shader writes: the 2D blit reads two of the three components of VAR0.
pyr_def *input(pyr_builder *b, int slot, unsigned n) {
  return pyr_load_var(b, pyr_create_variable_with_location(b->shader, pyr_var_shader_in, slot, glsl_vec_type(n)));
}

// Each corner constant is (x, y, s, t): the first half becomes the position, the second the
// texture coordinate. `r` is the same for both corners, so the rectangle samples at one depth;
// only the zscale fragment shader reads it.
void build_blit_vs(pyr_builder *b) {
  pyr_def *c = corner(b, load_const(b, 4, CONST_CORNER0), load_const(b, 4, CONST_CORNER1));
  pyr_def *r = load_const(b, 1, CONST_BLIT_R);
  store_output(b, VARYING_SLOT_POS, glsl_vec_type(4),
               pyr_vec4(b, pyr_channel(b, c, 0), pyr_channel(b, c, 1), pyr_imm_float(b, 0.0f), pyr_imm_float(b, 1.0f)));
  store_output(b, VARYING_SLOT_VAR0, glsl_vec_type(3), pyr_vec3(b, pyr_channel(b, c, 2), pyr_channel(b, c, 3), r));
}

// One vec4 (x, y, s, t) per vertex from uniform buffer 0.
void build_multi_blit_vs(pyr_builder *b) {
  b->shader->info.num_ubos = 1;
  // 16 bytes per vertex: vertex 3 reads from byte 48. The declared range of 0x10000 bytes covers
  // vertices 0 to 4095.
  pyr_def *offset = pyr_ishl(b, _pyr_build_load_vertex_id(b), pyr_imm_int(b, 4));
  pyr_def *v = _pyr_build_load_ubo(b, 4, 32, pyr_imm_int(b, 0), offset,
                                   {.align_mul = 16, .align_offset = 0, .range_base = 0, .range = 0x10000});
  store_output(b, VARYING_SLOT_POS, glsl_vec_type(4),
               pyr_vec4(b, pyr_channel(b, v, 0), pyr_channel(b, v, 1), pyr_imm_float(b, 0.0f), pyr_imm_float(b, 1.0f)));
  // The third component is a constant 0, which keeps VAR0 the same vec3 that the plain blit vertex
  // shader writes.
  store_output(b, VARYING_SLOT_VAR0, glsl_vec_type(3),
               pyr_vec3(b, pyr_channel(b, v, 2), pyr_channel(b, v, 3), pyr_imm_float(b, 0.0f)));
}

// Only x and y differ between the corners. Depth and layer come from z and w of the first constant
// for every vertex, so a rectangle has one depth and one layer.
void build_clear_vs(pyr_builder *b) {
  pyr_def *first = load_const(b, 4, CONST_CORNER0);
  pyr_def *c = corner(b, first, load_const(b, 2, CONST_CORNER1));
  store_output(b, VARYING_SLOT_POS, glsl_vec_type(4),
               pyr_vec4(b, pyr_channel(b, c, 0), pyr_channel(b, c, 1), pyr_channel(b, first, 2),
                        pyr_imm_float(b, 1.0f)));
  store_output(b, VARYING_SLOT_LAYER, &glsl_type_builtin_uint, pyr_channel(b, first, 3));
}

// With `zscale` the coordinate takes in `r` and the texture is sampled as 3D; otherwise two
// components sample a 2D texture.
void build_blit_fs(pyr_builder *b, bool zscale) {
  b->shader->info.num_textures = 1;
  pyr_tex_builder t = {};
  t.coord = input(b, VARYING_SLOT_VAR0, zscale ? 3 : 2);
  t.dim = zscale ? GLSL_SAMPLER_DIM_3D : GLSL_SAMPLER_DIM_2D;
  t.dest_type = pyr_type_float32;
  store_output(b, FRAG_RESULT_DATA0, glsl_vec_type(4), pyr_build_tex_struct(b, pyr_texop_tex, t));
}

void build_ms_copy_fs(pyr_builder *b) {
  b->shader->info.num_textures = 1;
  pyr_tex_builder t = {};
  // The texel fetch takes integer coordinates, so the interpolated value is truncated: 5.5, a
  // pixel centre, fetches texel 5.
  t.coord = pyr_f2i32(b, input(b, VARYING_SLOT_VAR0, 2));
  // Reading the sample id makes the shader run per sample, so each sample is copied from its
  // counterpart instead of being averaged.
  t.ms_index = _pyr_build_load_sample_id(b);
  t.dim = GLSL_SAMPLER_DIM_MS;
  t.dest_type = pyr_type_float32;
  store_output(b, FRAG_RESULT_DATA0, glsl_vec_type(4), pyr_build_tex_struct(b, pyr_texop_txf_ms, t));
}

// Target j takes the vec4 at component 4 * j, so target 3 reads components 12 to 15. With `mrts` 0
// the shader writes no colour.
void build_clear_fs(pyr_builder *b, uint32_t mrts) {
  for (uint32_t j = 0; j < mrts; j++)
    store_output(b, FRAG_RESULT_DATA0 + int(j), glsl_vec_type(4), load_const(b, 4, int32_t(4 * j)));
}

unsigned vec4_slots(const glsl_type *type, bool bindless) { return glsl_count_vec4_slots(type, false, bindless); }

// Inputs and outputs to IO intrinsics, the form the back end translates.
void lower_io(pyr_shader *s) {
  pyr_lower_io(s, pyr_var_shader_in | pyr_var_shader_out, vec4_slots,
               pyr_lower_io_split_64bit | pyr_lower_io_interpolated_inputs);
  // Dead code goes first, so that variables whose accesses were lowered no longer count as used
  // when the next pass removes them.
  pyr_opt_dce(s);
  pyr_remove_dead_variables(s, pyr_var_shader_in | pyr_var_shader_out, nullptr);
}

struct shader_desc {
  zuna_shader_stage stage;
  // Null for the clear fragment shaders, whose name is built from `consts`.
  const char *name;
  // In vec4. For the clear fragment shaders it is also the number of render targets, one colour
  // each.
  uint32_t consts;
};

shader_desc describe(global_shader which) {
  switch (which) {
  case GLOBAL_SHADER_BLIT_VS: return {ZUNA_SHADER_VERTEX, "blit vs", 3};
  case GLOBAL_SHADER_MULTI_BLIT_VS: return {ZUNA_SHADER_VERTEX, "multi blit vs", 3};
  case GLOBAL_SHADER_CLEAR_VS: return {ZUNA_SHADER_VERTEX, "blit vs", 2};
  case GLOBAL_SHADER_BLIT_FS: return {ZUNA_SHADER_FRAGMENT, "blit fs", 0};
  case GLOBAL_SHADER_ZSCALE_BLIT_FS: return {ZUNA_SHADER_FRAGMENT, "zscale blit fs", 0};
  case GLOBAL_SHADER_MS_COPY_FS: return {ZUNA_SHADER_FRAGMENT, "multisample copy fs", 0};
  default: return {ZUNA_SHADER_FRAGMENT, nullptr, uint32_t(which - GLOBAL_SHADER_CLEAR_FS0)};
  }
}

// Compiles one shader (taking the IR), records it and places its binary.
VkResult compile_shader(ko_device *dev, pyr_shader *s, uint32_t consts, uint32_t *offset, global_shader index) {
  s->options = qsc_get_compiler_options(dev->compiler);
  // Locations are assigned while the inputs and outputs are still variables; lower_io below turns
  // them into intrinsics.
  pyr_assign_io_var_locations(s, pyr_var_shader_in);
  pyr_assign_io_var_locations(s, pyr_var_shader_out);

  // The constant reservation is rounded up to a multiple of 8 vec4, so 2, 3 and 8 all reserve 8; a
  // shader with 0 reserves nothing.
  qsc_shader_create_info info = {};
  info.visible_wave_size = 1;
  info.usable_wave_size = 1;
  // The driver's values sit at the start of the constant file, clear of
  // whatever the back end places there.
  if (consts > 0) qsc_const_alloc(&info.const_regions, QSC_CONST_UBO_RANGES, (consts + 7) & ~7u, 1);
  info.fs_outputs_remappable = index != GLOBAL_SHADER_BLIT_VS && index != GLOBAL_SHADER_MULTI_BLIT_VS;

  lower_io(s);
  qsc_shader *shader = qsc_shader_from_pyr(dev->compiler, s, &info);
  if (!shader) {
    // No shader took over the IR, so it is freed here.
    ralloc_free(s);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  // Recorded before the variant is compiled, so that ko_destroy_clear_blit_shaders finds the
  // shader if a later step fails.
  dev->internal_shaders[index] = shader;
  const qsc_shader_key key = {};
  qsc_shader_variant *v = qsc_shader_get_variant(shader, &key, false, false, nullptr, nullptr);
  if (!v || !v->code) return VK_ERROR_INITIALIZATION_FAILED;
  dev->internal_shader_variants[index] = v;

  uint32_t start;
  // Sizes and offsets are in dwords here. The limit keeps the binaries below the
  // KO_GLOBAL_EVENT_TIMESTAMP field of the same buffer.
  if (!ko_place_clear_blit_shader(offset, v->stats.code_bytes / 4, KO_GLOBAL_EVENT_TIMESTAMP / 4, &start))
    return VK_ERROR_INITIALIZATION_FAILED;
  memcpy(static_cast<uint32_t *>(dev->global_bo_map) + start, v->code, v->stats.code_bytes);
  // `start` is a dword index, hence the factor of 4 for the GPU address; the copy above gets the
  // same scaling from its pointer type.
  dev->internal_shader_addresses[index] = dev->global_bo->iova + 4ull * start;
  return VK_SUCCESS;
}

} // namespace

uint32_t ko_clear_blit_shader_consts(global_shader which) { return describe(which).consts; }

pyr_shader *ko_build_clear_blit_shader(global_shader which, const pyr_compiler_options *options) {
  const shader_desc d = describe(which);
  pyr_builder b = d.name ? pyr_builder_init_simple_shader(d.stage, options, "%s", d.name)
                         : pyr_builder_init_simple_shader(d.stage, options, "mrt%u clear fs", d.consts);
  switch (which) {
  case GLOBAL_SHADER_BLIT_VS: build_blit_vs(&b); break;
  case GLOBAL_SHADER_MULTI_BLIT_VS: build_multi_blit_vs(&b); break;
  case GLOBAL_SHADER_CLEAR_VS: build_clear_vs(&b); break;
  case GLOBAL_SHADER_BLIT_FS: build_blit_fs(&b, false); break;
  case GLOBAL_SHADER_ZSCALE_BLIT_FS: build_blit_fs(&b, true); break;
  case GLOBAL_SHADER_MS_COPY_FS: build_ms_copy_fs(&b); break;
  default: build_clear_fs(&b, d.consts); break;
  }
  return b.shader;
}

bool ko_place_clear_blit_shader(uint32_t *offset, uint32_t size, uint32_t limit, uint32_t *start) {
  // Summed in 64 bits so that a large size cannot wrap past the check. With offset 0 and size 40,
  // `start` is 0 and the next offset 64.
  const uint64_t end = uint64_t(*offset) + size;
  // Ending exactly at the limit is allowed. On failure neither `offset` nor `start` is changed.
  if (end > limit) return false;
  *start = *offset;
  *offset = uint32_t((end + 31) & ~31ull);
  return true;
}

// Needs the compiler and the mapped global buffer object to exist already. One running offset
// passes through all the compilations, and the first failure ends the loop.
VkResult ko_init_clear_blit_shaders(ko_device *device) {
  uint32_t offset = 0;
  for (uint32_t i = 0; i < GLOBAL_SHADER_COUNT; i++) {
    const global_shader which = global_shader(i);
    pyr_shader *s = ko_build_clear_blit_shader(which, qsc_get_compiler_options(device->compiler));
    if (!s) return vk_startup_errorf(device->instance, VK_ERROR_OUT_OF_HOST_MEMORY, "OOM");
    const VkResult result = compile_shader(device, s, ko_clear_blit_shader_consts(which), &offset, which);
    if (result != VK_SUCCESS)
      return vk_startup_errorf(device->instance, result, "failed to compile internal shader %u", i);
  }
  return VK_SUCCESS;
}

// A clear shader for two targets has outputs 0 and 1, so asking for k = 2 gives 0xfc.
uint32_t ko_fs_color_output_reg(const qsc_shader_variant *fs, uint32_t k) {
  for (uint32_t i = 0; i < fs->outputs_count; i++)
    if (fs->output_regs[i].slot == FRAG_RESULT_DATA0 + k) return fs->output_regs[i].regid & 0xff;
  return 0xfc;
}

// Works after a partial initialisation because null entries are skipped, which requires the array
// to start out null. Only the shaders are destroyed; variants and addresses are just reset, so a
// second call does nothing.
void ko_destroy_clear_blit_shaders(ko_device *device) {
  for (uint32_t i = 0; i < GLOBAL_SHADER_COUNT; i++) {
    if (device->internal_shaders[i]) qsc_shader_destroy(device->internal_shaders[i]);
    device->internal_shaders[i] = nullptr;
    device->internal_shader_variants[i] = nullptr;
    device->internal_shader_addresses[i] = 0;
  }
}
