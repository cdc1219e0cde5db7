// The soft-float libraries of a device: translated from their embedded
// SPIR-V library modules on first use and prepared for inlining.
#include "zelphi/vulkan/ko_softfloat.h"

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/spirv/spirv_to_pyr.h"
#include "util/log.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_spirv_options.h"

// Replaces float arithmetic in a shader with integer code taken from a per-device library. The two
// lowering entry points decide whether a shader needs this, then lower_with fetches the library,
// rewrites the shader and optimizes it again. Each width's library sits in an atomic slot of the
// device, filled under softfloat_mutex on first use and shared until ko_destroy_softfloat frees
// it. A false result means the shader must not be compiled further, since it may already be partly
// rewritten.
pyr_shader *ko_spirv_to_pyr_library(const qsc_compiler *compiler, const uint32_t *words, size_t word_count)
{
  xlt_translate_options opts = ko_spirv_translate_options();
  opts.library_mode = true;
  pyr_shader *s = spirv_to_pyr(words, word_count, nullptr, ZUNA_SHADER_COMPUTE, "main", &opts,
                               qsc_get_compiler_options(compiler));
  if (!s)
    return nullptr;

  pyr_lower_system_values(s);
  // Temporaries get their initial values as stores inside their own function before inlining;
  // afterwards the stores would land at the top of the caller and miss repeated calls in a loop.
  // Returns go next, because an inlined return would leave the caller.
  pyr_lower_variable_initializers(s, pyr_var_function_temp);
  pyr_lower_returns(s);
  pyr_inline_functions(s);
  // Helpers can go only now that inlining has copied their bodies into the functions that call
  // them.
  pyr_remove_non_exported(s);
  pyr_opt_copy_prop(s);
  pyr_opt_deref(s);
  pyr_lower_constant_to_temp(s);
  pyr_lower_variable_initializers(s, pyr_var_all);
  pyr_opt_find_array_copies(s);
  pyr_opt_copy_prop_vars(s);
  pyr_opt_dce(s);
  pyr_split_var_copies(s);
  pyr_lower_var_copies(s);
  pyr_lower_mediump_vars(s, pyr_var_function_temp);
  pyr_opt_copy_prop_vars(s);
  pyr_opt_combine_stores(s, pyr_var_all);
  pyr_lower_vars_to_ssa(s);
  pyr_remove_dead_variables(s, pyr_var_function_temp, nullptr);
  pyr_opt_copy_prop(s);
  pyr_opt_dce(s);
  pyr_opt_cse(s);
  pyr_opt_gcm(s, true, true);
  const pyr_opt_peephole_select_options select = {1, false, false, false};
  pyr_opt_peephole_select(s, &select);
  pyr_opt_dce(s);
  return s;
}

// The library stays owned by the device, so callers must not free it. Any bit_size other than 64
// selects the 32-bit one. Null means translation failed.
const pyr_shader *ko_softfloat_library(ko_device *dev, unsigned bit_size)
{
  std::atomic<pyr_shader *> &slot = bit_size == 64 ? dev->softfloat64 : dev->softfloat32;
  // The acquire pairs with the release store below, so a thread that sees the pointer without the
  // lock also sees the finished shader behind it.
  if (pyr_shader *lib = slot.load(std::memory_order_acquire))
    return lib;
  mtx_lock(&dev->softfloat_mutex);
  // Another thread may have filled the slot while this one waited for the mutex, which already
  // gives the ordering a relaxed load lacks.
  pyr_shader *lib = slot.load(std::memory_order_relaxed);
  if (!lib) {
    lib = bit_size == 64 ? ko_spirv_to_pyr_library(dev->compiler, float64_spv, float64_spv_words)
                         : ko_spirv_to_pyr_library(dev->compiler, float32_spv, float32_spv_words);
    if (!lib)
      zuna_loge("the %u-bit soft-float library could not be translated", bit_size);
    // A failed translation stores null again, so the next call retries it.
    slot.store(lib, std::memory_order_release);
  }
  mtx_unlock(&dev->softfloat_mutex);
  return lib;
}

namespace {

// Float-controls bit of 32-bit denormals preserved.
constexpr uint32_t kDenormPreserve32 = 0x2;

bool is_f2f16_of_double(const pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_alu)
    return false;
  const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  return (alu->op == pyr_op_f2f16 || alu->op == pyr_op_f2f16_rtz || alu->op == pyr_op_f2f16_rtne) &&
         alu->src[0].src.def->bit_size == 64;
}

// A double to half conversion through a float rounded to odd: truncated to
// 32 bits, with the lowest bit set when that lost anything. A half has far
// fewer bits than a float, so rounding that float to half, to nearest or
// toward zero, gives what rounding the double would (a float rounded to
// nearest would round twice).
bool f2f16_via_odd_float(pyr_builder *b, pyr_instr *instr, void *)
{
  if (!is_f2f16_of_double(instr))
    return false;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  b->cursor = pyr_before_instr(instr);
  // The copy applies the old swizzle, which is why the source is reset to components in order
  // below.
  pyr_def *x = pyr_mov_alu(b, alu->src[0], alu->def.num_components);
  pyr_def *t = pyr_f2f32(b, x);
  // rounded away from zero: one float step back toward it (t is not zero)
  pyr_def *over = pyr_flt(b, pyr_fabs(b, x), pyr_fabs(b, pyr_f2f64(b, t)));
  // Floats are sign and magnitude, so subtracting one from the bits moves either sign toward zero;
  // an overflow to infinity becomes the largest finite float.
  pyr_def *tz = pyr_bcsel(b, over, pyr_isub(b, t, pyr_imm_int(b, 1)), t);
  // For 1 + 2^-11 + 2^-40 the float is 1 + 2^-11, a tie that would round to 1.0 as a half. Setting
  // the low bit puts it above the tie, giving the correct 1 + 2^-10.
  pyr_def *odd = pyr_bcsel(b, pyr_fneu(b, pyr_f2f64(b, tz), x), pyr_ior(b, tz, pyr_imm_int(b, 1)), tz);
  pyr_src_rewrite(&alu->src[0].src, odd);
  for (unsigned c = 0; c < alu->def.num_components; c++)
    alu->src[0].swizzle[c] = uint8_t(c);
  return true;
}

bool lower_with(ko_device *dev, pyr_shader *shader, unsigned bit_size, qsc_loop_memo *memo = nullptr)
{
  const pyr_shader *lib = ko_softfloat_library(dev, bit_size);
  if (!lib) {
    zuna_loge("%s shader: refused: the device's %u-bit soft-float library is not available",
              _zuna_shader_stage_to_string(shader->info.stage), bit_size);
    return false;
  }
  pyr_softfloat_status status = {};
  if (bit_size == 64) {
    // This must precede the double lowering, because it emits 64-bit compares and conversions that
    // the lowering then has to replace.
    pyr_shader_instructions_pass(shader, f2f16_via_odd_float, pyr_metadata_block_index | pyr_metadata_dominance,
                                 nullptr);
    pyr_lower_doubles(shader, lib, pyr_lower_fp64_full_software, &status);
  } else {
    pyr_lower_floats(shader, lib, &status);
  }
  // The memo describes the shader before the rewrite, so it is told of the change before the loop
  // below uses it.
  if (memo)
    qsc_loop_memo_changed(memo);
  if (status.missing_function) {
    zuna_loge("%s shader: refused: an operation on %u-bit floats the device's soft-float library lacks",
              _zuna_shader_stage_to_string(shader->info.stage), bit_size);
    return false;
  }
  const pyr_opt_uub_options no_uub = {};
  qsc_optimize_loop(dev->compiler, &no_uub, shader, memo);
  return true;
}

} // namespace

// Relies on the shader's gathered info being current. 32-bit floats are lowered only when their
// denormals must be preserved, doubles whenever the info reports them.
bool ko_lower_soft_floats(ko_device *dev, pyr_shader *shader)
{
  if ((shader->info.float_controls_execution_mode & kDenormPreserve32) && !lower_with(dev, shader, 32))
    return false;
  if ((shader->info.bit_sizes_float & 64) && !lower_with(dev, shader, 64))
    return false;
  return true;
}

namespace {

bool is_float64(pyr_alu_type t, unsigned bits) { return bits == 64 && pyr_alu_type_get_base_type(t) == pyr_type_float; }

// Whether an ALU instruction reads or makes a 64-bit float; the shader's
// gathered information is not refreshed this late.
bool has_float64_alu(pyr_shader *shader)
{
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_alu)
          continue;
        const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        const pyr_op_info &info = pyr_op_infos[alu->op];
        // Width alone is not enough: a 64-bit integer add does not count, while a double to float
        // conversion does, through its source.
        if (is_float64(info.output_type, alu->def.bit_size))
          return true;
        for (unsigned i = 0; i < info.num_inputs; i++)
          if (is_float64(info.input_types[i], alu->src[i].src.def->bit_size))
            return true;
      }
    }
  }
  return false;
}

} // namespace

// The untyped dev must point to a ko_device. A shader without double arithmetic returns true
// untouched, without building the library.
bool ko_lower_soft_doubles(void *dev, pyr_shader *shader, qsc_loop_memo *memo)
{
  return !has_float64_alu(shader) || lower_with(static_cast<ko_device *>(dev), shader, 64, memo);
}

// No other thread may still be using the libraries, as neither the mutex nor any ordering guards
// this.
void ko_destroy_softfloat(ko_device *dev)
{
  for (std::atomic<pyr_shader *> *slot : {&dev->softfloat32, &dev->softfloat64}) {
    ralloc_free(slot->load(std::memory_order_relaxed));
    slot->store(nullptr, std::memory_order_relaxed);
  }
}
