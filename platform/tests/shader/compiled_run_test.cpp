/* Compute programs compiled by the back end from IR (control flow through
 * the whole pipeline) run on the simulated shader processor and store what
 * the IR interpreter and the host compute. */
#include <gtest/gtest.h>

#include <ombrel/kgsl_sim.h>

#include <cstring>
#include <cstdlib>
#include <memory>
#include <vector>

#include "compiler/glsl_types.h"
#include "compiler/pyr/interp/pyr_interp.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"

namespace compiled_run_test {

namespace {

constexpr uint64_t base = 0x100000000ull;
constexpr unsigned fibers = 8;

/* i counts up from the fiber index; odd steps and steps below 3 continue
 * before adding; the loop leaves once i reaches 12. */
uint32_t host(uint32_t x)
{
   uint32_t i = x, sum = 0;
   for (;;) {
      i++;
      if (i & 1)
         continue;
      if (i < 3)
         continue;
      sum += i;
      if (i >= 12)
         break;
   }
   return sum;
}

/* The loop, ending in the back end's storage store or, for the interpreter,
 * in the Vulkan form it models. */
pyr_shader *build(const qsc_compiler *c, bool for_interp)
{
   pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, c ? &c->pyr_options : nullptr, "loop");
   b.shader->info.workgroup_size[0] = fibers;
   b.shader->info.workgroup_size[1] = b.shader->info.workgroup_size[2] = 1;
   pyr_def *x = pyr_channel(&b, _pyr_build_load_local_invocation_id(&b), 0);
   pyr_variable *iv = pyr_local_variable_create(b.impl, glsl_uvec_type(1), "i");
   pyr_variable *sv = pyr_local_variable_create(b.impl, glsl_uvec_type(1), "sum");
   pyr_store_var(&b, iv, x, 1);
   pyr_store_var(&b, sv, pyr_imm_int(&b, 0), 1);
   pyr_loop *loop = pyr_push_loop(&b);
   pyr_def *i = pyr_iadd_imm(&b, pyr_load_var(&b, iv), 1);
   pyr_store_var(&b, iv, i, 1);
   pyr_push_if(&b, pyr_ine(&b, pyr_iand_imm(&b, i, 1), pyr_imm_int(&b, 0)));
   pyr_jump(&b, pyr_jump_continue);
   pyr_pop_if(&b, nullptr);
   pyr_push_if(&b, pyr_ult(&b, i, pyr_imm_int(&b, 3)));
   pyr_jump(&b, pyr_jump_continue);
   pyr_pop_if(&b, nullptr);
   pyr_store_var(&b, sv, pyr_iadd(&b, pyr_load_var(&b, sv), i), 1);
   pyr_push_if(&b, pyr_uge(&b, i, pyr_imm_int(&b, 12)));
   pyr_jump(&b, pyr_jump_break);
   pyr_pop_if(&b, nullptr);
   pyr_pop_loop(&b, loop);
   if (for_interp) {
      pyr_def *index = _pyr_build_vulkan_resource_index(&b, 3, 32, pyr_imm_int(&b, 0), {.desc_set = 0, .binding = 0});
      _pyr_build_store_ssbo(&b, pyr_load_var(&b, sv), _pyr_build_load_vulkan_descriptor(&b, 3, 32, index),
                            pyr_imul_imm(&b, x, 4), {.write_mask = 1, .align_mul = 4});
   } else {
      _pyr_build_store_ssbo_qsc(&b, pyr_load_var(&b, sv), pyr_imm_int(&b, 0), pyr_imul_imm(&b, x, 4), x,
                                {.write_mask = 1});
   }
   pyr_lower_vars_to_ssa(b.shader);
   return b.shader;
}

struct Chip {
   const char *name;
   uint32_t gpu;
   uint64_t chip;
   uint32_t sim_chip;
};
const Chip chips[] = {{"A630", 630, 0x60300ffull, 0x06030000}, {"A740", 740, 0x70400ffull, 0x43050a01},
                      {"A830", 0, 0x44050001ull, 0x44050001}};

/* Compiles the shader `build` makes for chip's compiler and runs one
 * workgroup of `fibers` on the simulated GPU over `mem` at `base` (also the
 * one storage buffer when `storage` is set). */
void compile_and_run(const Chip &chip, pyr_shader *(*build)(const qsc_compiler *, bool), std::vector<uint32_t> &mem,
                     bool storage)
{
   zp_dev_id id = {};
   id.gpu_id = chip.gpu;
   id.chip_id = chip.chip;
   zp_dev_info info = zp_dev_info_get(&id);
   qsc_compiler_create_info ci = {};
   ci.ubo_push_by_preamble = true;
   ci.no_disk_cache = true;
   ci.fb_fetch_set = ci.fb_fetch_binding = -1;
   ci.push_consts_shared = true;
   qsc_compiler *c = qsc_compiler_create(nullptr, &id, &info, &ci);
   std::unique_ptr<qsc_compiler, void (*)(qsc_compiler *)> own_c(c, qsc_compiler_destroy);
   qsc_shader_create_info sci = {};
   qsc_shader *shader = qsc_shader_from_pyr(c, build(c, false), &sci);
   std::unique_ptr<qsc_shader, void (*)(qsc_shader *)> own_s(shader, qsc_shader_destroy);
   qsc_shader_key key = {};
   qsc_shader_variant *v = qsc_shader_create_variant(shader, &key, true);
   std::unique_ptr<qsc_shader_variant, void (*)(void *)> own_v(v, ralloc_free);
   ASSERT_NE(v, nullptr);
   ASSERT_NE(v->code, nullptr);
   if (getenv("COMPILED_RUN_LISTING")) printf("%s\n", v->asm_text);

   std::vector<uint32_t> consts(4 * std::max(v->constlen, 1u), 0);
   ombrel_kgsl_range range = {base, mem.data(), mem.size() * 4};
   ombrel_kgsl_slot slots[1] = {{base, 4096}};
   ombrel_kgsl_compute d = {};
   d.chip_id = chip.sim_chip;
   d.wave_size = 64;
   d.code = (const uint64_t *)v->code;
   d.code_count = v->stats.code_dwords / 2;
   d.consts = consts.data();
   d.const_count = consts.size();
   d.ranges = &range;
   d.range_count = 1;
   if (storage) {
      d.storage = slots;
      d.storage_count = 1;
   }
   d.local_size[0] = fibers;
   d.local_size[1] = d.local_size[2] = 1;
   d.groups[0] = d.groups[1] = d.groups[2] = 1;
   d.local_id_reg = v->local_id_reg;
   d.wgid_reg = OMBREL_KGSL_NO_REG;
   d.shared_size = 4096;
   d.private_size = 64;
   d.max_instructions = 1u << 20;
   ombrel_kgsl_compute_result result = {};
   ASSERT_EQ(ombrel_kgsl_run_compute(&d, &result), 0) << result.fault;
}

TEST(CompiledRun, LoopWithContinues)
{
   glsl_type_singleton_init_or_ref();
   for (const Chip &chip : chips) {
      SCOPED_TRACE(chip.name);
      std::vector<uint32_t> mem(1024, 0xdeadbeef);
      compile_and_run(chip, build, mem, true);
      if (HasFatalFailure())
         break;
      /* the IR interpreter on the same loop fills the same words */
      pyr_shader *ir = build(nullptr, true);
      pyr_interp_memory imem;
      pyr_interp_buffer buf;
      buf.data.resize(4 * fibers);
      imem.buffers.push_back(buf);
      pyr_interp_result ir_result = pyr_interp_run(ir, pyr_interp_config(), imem);
      ASSERT_TRUE(ir_result.ok()) << ir_result.message;
      for (uint32_t x = 0; x < fibers; x++) {
         uint32_t want;
         memcpy(&want, &imem.buffers[0].data[4 * x], 4);
         EXPECT_EQ(want, host(x));
         EXPECT_EQ(mem[x], want) << "fiber " << x;
      }
      ralloc_free(ir);
   }
   glsl_type_singleton_decref();
}

/* Global memory through shifted offsets: word 2x+1 is read through
 * ishl(x, 1) with base 1 in 4-byte units, word 1030 through a constant beyond
 * the 13-bit byte immediate, and their sum is stored through the register
 * x + 16 with base 2 in 4-byte units, and through x in 2-byte units with base
 * 80. The back end takes (low, high) addresses, the interpreter one 64-bit
 * value. */
pyr_shader *build_global(const qsc_compiler *c, bool for_interp)
{
   pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, c ? &c->pyr_options : nullptr, "global");
   b.shader->info.workgroup_size[0] = fibers;
   b.shader->info.workgroup_size[1] = b.shader->info.workgroup_size[2] = 1;
   pyr_def *x = pyr_channel(&b, _pyr_build_load_local_invocation_id(&b), 0);
   pyr_def *addr = for_interp ? pyr_imm_intN_t(&b, base, 64)
                              : pyr_vec2(&b, pyr_imm_int(&b, int32_t(uint32_t(base))), pyr_imm_int(&b, int32_t(base >> 32)));
   pyr_def *a = _pyr_build_load_global_offset(&b, 1, 32, addr, pyr_ishl(&b, x, pyr_imm_int(&b, 1)),
                                              {.align_mul = 4, .base = 1, .offset_shift = 2});
   pyr_def *k = _pyr_build_load_global_offset(&b, 1, 32, addr, pyr_imm_int(&b, 1030),
                                              {.align_mul = 4, .offset_shift = 2});
   pyr_def *sum = pyr_iadd(&b, a, k);
   _pyr_build_store_global_offset(&b, sum, addr, pyr_iadd_imm(&b, x, 16),
                                  {.write_mask = 1, .align_mul = 4, .base = 2, .offset_shift = 2});
   _pyr_build_store_global_offset(&b, pyr_ishl(&b, sum, pyr_imm_int(&b, 1)), addr, pyr_ishl(&b, x, pyr_imm_int(&b, 1)),
                                  {.write_mask = 1, .align_mul = 4, .base = 80, .offset_shift = 1});
   return b.shader;
}

TEST(CompiledRun, ShiftedGlobalOffsets)
{
   glsl_type_singleton_init_or_ref();
   constexpr unsigned words = 1100;
   std::vector<uint32_t> init(words);
   for (unsigned i = 0; i < words; i++)
      init[i] = 1000 + 3 * i;
   /* the interpreter gives the expected memory */
   pyr_shader *ir = build_global(nullptr, true);
   pyr_interp_memory imem;
   pyr_interp_buffer buf;
   buf.address = base;
   buf.data.resize(4 * words);
   memcpy(buf.data.data(), init.data(), 4 * words);
   imem.buffers.push_back(buf);
   pyr_interp_result ir_result = pyr_interp_run(ir, pyr_interp_config(), imem);
   ASSERT_TRUE(ir_result.ok()) << ir_result.message;
   std::vector<uint32_t> want(words);
   memcpy(want.data(), imem.buffers[0].data.data(), 4 * words);
   ralloc_free(ir);
   for (uint32_t x = 0; x < fibers; x++) {
      EXPECT_EQ(want[18 + x], init[2 * x + 1] + init[1030]) << x;
      EXPECT_EQ(want[40 + x], 2 * want[18 + x]) << x;
   }

   for (const Chip &chip : chips) {
      SCOPED_TRACE(chip.name);
      std::vector<uint32_t> mem = init;
      compile_and_run(chip, build_global, mem, false);
      if (HasFatalFailure())
         break;
      for (unsigned i = 0; i < words; i++)
         EXPECT_EQ(mem[i], want[i]) << "word " << i;
   }
   glsl_type_singleton_decref();
}

} // namespace

} // namespace compiled_run_test
