// A device on the simulated GPU with the IR type tables loaded, for tests
// that build IR shaders for the driver's compiler.
#pragma once

#include <vector>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "ko_gpu_fixture.h"

class KoShaderGpu : public KoGpu {
protected:
  void SetUp() override {
    KoGpu::SetUp();
    glsl_type_singleton_init_or_ref();
    open();
  }
  // Opens another device on `gpu`.
  void reopen(const char *gpu) {
    TearDown();
    KoGpu::SetUp();
    glsl_type_singleton_init_or_ref();
    open(gpu);
  }
  void TearDown() override {
    if (dev)
      for (VkShaderModule m : modules) vk_common_DestroyShaderModule(ko_device_to_handle(dev), m, nullptr);
    modules.clear();
    KoGpu::TearDown();
    glsl_type_singleton_decref();
  }
  // A shader module of the words, kept until the test ends.
  VkShaderModule module(const std::vector<uint32_t> &words) {
    VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, words.size() * 4,
                                   words.data()};
    VkShaderModule m = VK_NULL_HANDLE;
    EXPECT_EQ(vk_common_CreateShaderModule(ko_device_to_handle(dev), &ci, nullptr, &m), VK_SUCCESS);
    modules.push_back(m);
    return m;
  }
  std::vector<VkShaderModule> modules;
  pyr_builder builder(zuna_shader_stage stage) {
    return pyr_builder_init_simple_shader(stage, qsc_get_compiler_options(dev->compiler), "t");
  }
};
