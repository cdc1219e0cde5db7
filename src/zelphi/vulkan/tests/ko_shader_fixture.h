// A device on the simulated GPU with the IR type tables loaded, for tests
// that build IR shaders for the driver's compiler.
#pragma once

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
  void TearDown() override {
    KoGpu::TearDown();
    glsl_type_singleton_decref();
  }
  pyr_builder builder(zuna_shader_stage stage) {
    return pyr_builder_init_simple_shader(stage, qsc_get_compiler_options(dev->compiler), "t");
  }
};
