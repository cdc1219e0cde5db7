// Compiled shader objects on the simulated GPU: the constant layout a
// pipeline layout gives, the uploaded states, private-memory pools, failure
// paths that must leave nothing behind, and the cache payload read back.
// The shaders are small IR programs that the back end compiles today.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/shader_enums.h"
#include "util/blob.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_disk_cache.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_shader.h"
#include "ko_shader_fixture.h"

namespace shader_test {

namespace {

// Push constants uploaded by each stage whatever the layout's size.
struct PerStagePushConstants {
  const uint64_t saved = ko_env.debug.load();
  PerStagePushConstants() { ko_env.debug.store(saved | KO_DEBUG_PUSH_CONSTS_PER_STAGE); }
  ~PerStagePushConstants() { ko_env.debug.store(saved); }
};

// A pipeline layout built by hand: per set either no layout (unknown) or
// one with the given dynamic-descriptor size and bindings.
struct FakeLayout {
  ko_pipeline_layout layout = {};
  std::vector<void *> sets;
  ~FakeLayout() {
    for (void *p : sets) free(p);
  }
  ko_descriptor_set_layout *add_set(uint16_t dynamic_size, std::vector<ko_descriptor_set_binding_layout> bindings = {},
                                    bool variable = false) {
    const size_t size = sizeof(ko_descriptor_set_layout) + bindings.size() * sizeof(ko_descriptor_set_binding_layout);
    auto *sl = static_cast<ko_descriptor_set_layout *>(calloc(1, size));
    sl->binding_count = uint32_t(bindings.size());
    sl->dynamic_offset_size = dynamic_size;
    sl->has_variable_descriptors = variable;
    for (size_t i = 0; i < bindings.size(); i++) {
      sl->binding[i] = bindings[i];
      if (bindings[i].type == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) sl->has_inline_uniforms = true;
    }
    sets.push_back(sl);
    layout.vk.set_layouts[layout.num_sets++] = &sl->vk;
    return sl;
  }
  void add_unknown() { layout.vk.set_layouts[layout.num_sets++] = nullptr; }
};

pyr_def *fvec4(pyr_builder *b, float x, float y, float z, float w) {
  return pyr_vec4(b, pyr_imm_float(b, x), pyr_imm_float(b, y), pyr_imm_float(b, z), pyr_imm_float(b, w));
}

pyr_def *push_load(pyr_builder *b, uint32_t base, uint32_t range) {
  return _pyr_build_load_push_constant(b, 4, 32, pyr_imm_int(b, 0), {.base = int32_t(base), .range = range});
}

class KoShader : public KoShaderGpu {
protected:
  void TearDown() override {
    for (ko_shader *s : made) ko_shader_unref(dev, s);
    KoShaderGpu::TearDown();
  }

  // A vertex shader writing `pos` (built by the callback) to the position.
  template <typename F> pyr_shader *vertex(F pos) {
    pyr_builder b = builder(ZUNA_SHADER_VERTEX);
    pyr_io_semantics sem = {};
    sem.location = VARYING_SLOT_POS;
    sem.num_slots = 1;
    _pyr_build_store_output(&b, pos(&b), pyr_imm_int(&b, 0),
                            {.write_mask = 0xf, .src_type = pyr_type_float32,
                             .io_semantics = pyr_io_semantics_pack(sem)});
    b.shader->num_outputs = 1;
    return b.shader;
  }
  pyr_shader *constant_vertex() {
    return vertex([](pyr_builder *b) { return fvec4(b, 0.0f, 0.5f, 0.0f, 1.0f); });
  }

  ko_shader *create(pyr_shader *pyr, const FakeLayout *layout = nullptr, ko_shader_key key = {},
                    VkResult expect = VK_SUCCESS) {
    const qsc_shader_key bkey = {};
    const uint8_t key_bytes[33] = {1, 2, 3};
    ko_shader *s = nullptr;
    EXPECT_EQ(ko_shader_create(dev, &s, pyr, &key, nullptr, &bkey, key_bytes, sizeof(key_bytes),
                               layout ? &layout->layout : nullptr, false),
              expect);
    if (s) made.push_back(s);
    return s;
  }

  std::vector<uint8_t> payload(ko_shader *s) {
    blob b;
    blob_init(&b);
    EXPECT_TRUE(ko_shader_serialize(&s->base, &b));
    std::vector<uint8_t> out(b.data, b.data + b.size);
    blob_finish(&b);
    return out;
  }

  ko_shader *read_back(const std::vector<uint8_t> &data, size_t size) {
    blob_reader r;
    blob_reader_init(&r, data.data(), size);
    auto *o = ko_shader_deserialize(dev->mem_cache, "k", 1, &r);
    if (o) made.push_back(reinterpret_cast<ko_shader *>(o));
    return reinterpret_cast<ko_shader *>(o);
  }

  const uint32_t *map(ko_shader *s, const ko_draw_state &st) {
    return static_cast<const uint32_t *>(ko_suballoc_bo_map(&s->bo)) + (st.iova - s->bo.iova) / 4;
  }

  std::vector<ko_shader *> made;
};

// Push-constant ranges of a per-stage layout: the upload covers every load,
// starting and ending on vec4 boundaries.
TEST_F(KoShader, PerStagePushConstantRange) {
  const PerStagePushConstants per_stage;
  struct Case {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> loads;
    ko_push_constant_range want;
  } const cases[] = {
      {"one load", {{20, 16}}, {4, 8, 1}},
      {"none", {}, {0, 0, 0}},
      {"two loads in one block", {{20, 16}, {100, 16}}, {4, 28, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeLayout layout;
    layout.layout.push_constant_size = 128;
    ko_shader *s = create(vertex([&](pyr_builder *b) {
                            pyr_def *sum = fvec4(b, 0.0f, 0.0f, 0.0f, 1.0f);
                            for (auto [base, range] : c.loads) sum = pyr_fadd(b, sum, push_load(b, base, range));
                            return sum;
                          }),
                          &layout);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->const_state.push_consts.lo_dwords, c.want.lo_dwords);
    EXPECT_EQ(s->const_state.push_consts.dwords, c.want.dwords);
    EXPECT_EQ(s->const_state.push_consts.type, c.want.type);
    const qsc_const_region &r = s->variant->const_layout->regions.region[QSC_CONST_PUSH_CONSTS];
    EXPECT_EQ(r.size, qsc_align_up((c.want.dwords + 3) / 4, dev->compiler->const_unit_vec4));
  }
}

// Dynamic offsets are read at run time only when a set of unknown size comes
// before a set with dynamic descriptors.
TEST_F(KoShader, DynamicOffsetLocation) {
  {
    FakeLayout layout;
    layout.add_set(0);
    layout.add_unknown();
    layout.add_set(16);
    ko_shader *s = create(constant_vertex(), &layout);
    ASSERT_TRUE(s);
    EXPECT_NE(s->const_state.dynamic_offset_loc, UINT32_MAX);
    EXPECT_EQ(s->const_state.dynamic_offset_loc % 4, 0u);
    EXPECT_EQ(s->dynamic_descriptor_sizes[1], -1);
    EXPECT_EQ(s->dynamic_descriptor_sizes[2], 16);
    EXPECT_EQ(s->dynamic_descriptor_sizes[3], -1);
  }
  {
    FakeLayout layout;
    layout.add_unknown();
    layout.add_set(0);
    ko_shader *s = create(constant_vertex(), &layout);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->const_state.dynamic_offset_loc, UINT32_MAX);
  }
}

// Descriptor access is lowered before the back end sees it; the back end's
// IR preparation lowers the storage-buffer accesses that follow.
TEST_F(KoShader, StorageBufferShaderCompiles) {
  FakeLayout layout;
  ko_descriptor_set_binding_layout ssbo = {};
  ssbo.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  ssbo.array_size = 1;
  ssbo.size = 64;
  ssbo.offset = 128;
  ssbo.shader_stages = VK_SHADER_STAGE_COMPUTE_BIT;
  layout.add_set(0);
  layout.add_set(0, {ssbo});
  pyr_builder b = builder(ZUNA_SHADER_COMPUTE);
  const uint32_t type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  pyr_def *ri = _pyr_build_vulkan_resource_index(&b, 3, 32, pyr_imm_int(&b, 0), {.desc_set = 1, .desc_type = type});
  pyr_def *res = _pyr_build_load_vulkan_descriptor(&b, 3, 32, ri, {.desc_type = type});
  pyr_def *v = _pyr_build_load_ssbo(&b, 1, 32, res, pyr_imm_int(&b, 0), {.align_mul = 4});
  _pyr_build_store_ssbo(&b, pyr_iadd_imm(&b, v, 1), res, pyr_imm_int(&b, 4), {.write_mask = 1, .align_mul = 4});
  b.shader->info.num_ssbos = 1;
  ko_shader *s = create(b.shader, &layout);
  ASSERT_NE(s, nullptr);
}

// A variable-count inline block that is the last binding is read through its
// address: one vec4 is reserved for it.
TEST_F(KoShader, VariableInlineBlockReservesItsAddress) {
  FakeLayout layout;
  ko_descriptor_set_binding_layout fixed = {}, variable = {};
  fixed.type = variable.type = VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK;
  fixed.shader_stages = variable.shader_stages = VK_SHADER_STAGE_VERTEX_BIT;
  fixed.size = 40;
  variable.offset = 64;
  variable.size = 256;
  layout.add_set(0, {fixed, variable}, true);
  ko_shader *s = create(constant_vertex(), &layout);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->const_state.num_inline_ubos, 2u);
  const ko_inline_ubo &a = s->const_state.ubos[0], &v = s->const_state.ubos[1];
  EXPECT_FALSE(a.push_address);
  EXPECT_EQ(a.size_vec4, 3u);
  EXPECT_TRUE(v.push_address);
  EXPECT_EQ(v.size_vec4, 1u);
  EXPECT_EQ(v.offset, 64u);
  const uint32_t unit = dev->compiler->const_unit_vec4;
  EXPECT_EQ(v.const_offset_vec4, a.const_offset_vec4 + qsc_align_up(3, unit));
  EXPECT_EQ(s->variant->const_layout->regions.region[QSC_CONST_INLINE_UNIFORM_ADDRS].size,
            qsc_align_up(3, unit) + qsc_align_up(1, unit));
}

// With transform feedback the vertex stage bins with its own variant: the
// binning state starts with the very words of the main state.
TEST_F(KoShader, TransformFeedbackBinsWithItsOwnVariant) {
  pyr_shader *pyr = constant_vertex();
  auto *xfb = static_cast<pyr_xfb_info *>(rzalloc_size(pyr, pyr_xfb_info_size(1)));
  xfb->num_outputs = 1;
  xfb->written_buffer_mask = 1;
  xfb->buffer_info[0].stride = 16;
  xfb->outputs[0].location = VARYING_SLOT_POS;
  xfb->outputs[0].comp_mask = 0xf;
  pyr->xfb_info = xfb;
  ko_shader *s = create(pyr);
  ASSERT_TRUE(s);
  ASSERT_GT(s->binning_state.size, s->state.size);
  EXPECT_EQ(memcmp(map(s, s->binning_state), map(s, s->state), s->state.size * 4), 0);

  ko_shader *plain = create(constant_vertex());
  ASSERT_TRUE(plain && plain->variant->binning_twin);
  EXPECT_NE(plain->binning_state.size, 0);
}

// A geometry stage has no binning variant; its binning state is the varying
// state alone.
TEST_F(KoShader, GeometryBinningStateIsVaryingsOnly) {
  ko_shader *s = create(builder(ZUNA_SHADER_GEOMETRY).shader);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->variant->binning_twin, nullptr);
  EXPECT_NE(s->binning_state.size, 0);
  EXPECT_NE(s->binning_state.iova, s->state.iova);
  EXPECT_EQ(s->safe_const_binning_state.size, 0);
}

// The geometry stage's primitive facts reach the variant in the numbering the
// stage registers read (points 0, line strip 3, triangle strip 5).
TEST_F(KoShader, GeometryVariantFacts) {
  struct Case {
    uint8_t out_prim;
    uint16_t vertices_out;
    uint8_t invocations, vertices_in;
  } const cases[] = {{0, 1, 1, 1}, {3, 18, 4, 2}, {5, 256, 32, 3}, {5, 3, 1, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.out_prim) << " " << c.vertices_out);
    pyr_shader *pyr = builder(ZUNA_SHADER_GEOMETRY).shader;
    pyr->info.gs.output_primitive = c.out_prim;
    pyr->info.gs.vertices_out = c.vertices_out;
    pyr->info.gs.invocations = c.invocations;
    pyr->info.gs.vertices_in = c.vertices_in & 7;
    ko_shader *s = create(pyr);
    ASSERT_TRUE(s);
    const auto &g = s->variant->stage_info.gs;
    EXPECT_EQ(g.output_primitive, c.out_prim);
    EXPECT_EQ(g.vertices_out, c.vertices_out);
    EXPECT_EQ(g.invocations, c.invocations);
    EXPECT_EQ(g.input_primitive & 7, c.vertices_in);
  }
}

// Tessellation output of the evaluation stage per domain origin, and its
// spacing.
TEST_F(KoShader, TessellationEvaluationFacts) {
  struct Case {
    uint8_t mode, spacing;
    bool ccw, point;
    uint32_t upper_left, lower_left, hw_spacing;
  } const cases[] = {
      {1, 1, false, false, 3, 2, 0}, {1, 2, true, false, 2, 3, 2}, {2, 3, false, false, 3, 2, 3},
      {3, 1, false, false, 1, 1, 0}, {1, 1, true, true, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.ccw << c.point);
    pyr_shader *pyr = builder(ZUNA_SHADER_TESS_EVAL).shader;
    pyr->info.tess.primitive_mode = c.mode;
    pyr->info.tess.spacing = c.spacing;
    pyr->info.tess.ccw = c.ccw;
    pyr->info.tess.point_mode = c.point;
    ko_shader *s = create(pyr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tes.tess_output_upper_left, c.upper_left);
    EXPECT_EQ(s->tes.tess_output_lower_left, c.lower_left);
    EXPECT_EQ(s->tes.tess_spacing, c.hw_spacing);
  }
}

// Fragment facts for state emission: the density-map flag, the layer count
// of a per-layer map, and LRZ kept from writing when the shader may discard.
TEST_F(KoShader, FragmentFacts) {
  ko_shader_key key = {};
  key.flags = KO_KEY_FDM | KO_KEY_FDM_PER_LAYER;
  key.max_fdm_layers = 3;
  ko_shader *plain = create(builder(ZUNA_SHADER_FRAGMENT).shader, nullptr, key);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->fs.has_fdm);
  EXPECT_EQ(plain->fs.max_fdm_layers, 3u);
  EXPECT_EQ(plain->fs.lrz_status, 0u);

  pyr_builder b = builder(ZUNA_SHADER_FRAGMENT);
  _pyr_build_demote(&b);
  ko_shader *discards = create(b.shader);
  ASSERT_TRUE(discards);
  EXPECT_TRUE(discards->variant->has_discard);
  EXPECT_EQ(discards->fs.lrz_status, uint32_t(KO_LRZ_FORCE_DISABLE_WRITE));
  EXPECT_FALSE(discards->fs.has_fdm);
}

// Private memory: a pool grows to the next power of two; shaders uploaded
// before keep the old buffer, smaller ones later share the new one.
TEST_F(KoShader, PrivateMemoryPoolGrowth) {
  ko_shader *base = create(constant_vertex());
  ASSERT_TRUE(base);
  const std::vector<uint8_t> data = payload(base);
  auto upload_with = [&](uint32_t pvt) {
    ko_shader *s = ko_shader_alloc(dev, nullptr, 0);
    blob_reader r;
    blob_reader_init(&r, data.data(), data.size());
    EXPECT_TRUE(ko_shader_read(s, &r, dev->compiler));
    s->variant->private_mem_size = pvt;
    s->variant->private_mem_per_wave = false;
    if (s->variant->binning_twin) {
      s->variant->binning_twin->private_mem_size = 0;
      s->variant->binning_twin->private_mem_per_wave = false;
    }
    EXPECT_EQ(ko_upload_shader(dev, s), VK_SUCCESS);
    made.push_back(s);
    return s;
  };
  ko_shader *a = upload_with(1000);
  EXPECT_EQ(dev->fiber_pvtmem_bo.per_fiber_size, 1024u);
  ko_bo *old_bo = a->pvtmem_bo;
  ko_shader *b = upload_with(3000);
  EXPECT_EQ(dev->fiber_pvtmem_bo.per_fiber_size, 4096u);
  EXPECT_NE(b->pvtmem_bo, old_bo);
  EXPECT_EQ(old_bo->refcnt.load(), 1); // only the earlier shader holds it
  ko_shader *c = upload_with(2000);
  EXPECT_EQ(c->pvtmem_bo, b->pvtmem_bo);
  EXPECT_EQ(dev->wave_pvtmem_bo.bo, nullptr);

  // A failed pool allocation returns the suballocation and keeps nothing.
  const int bo_refs = dev->pipeline_suballoc.bo->refcnt.load();
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, ENOMEM, 1);
  ko_shader *d = ko_shader_alloc(dev, nullptr, 0);
  blob_reader r;
  blob_reader_init(&r, data.data(), data.size());
  ASSERT_TRUE(ko_shader_read(d, &r, dev->compiler));
  d->variant->private_mem_size = 100000;
  EXPECT_NE(ko_upload_shader(dev, d), VK_SUCCESS);
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, 0, 0);
  EXPECT_EQ(d->bo.bo, nullptr);
  EXPECT_EQ(d->pvtmem_bo, nullptr);
  EXPECT_EQ(dev->pipeline_suballoc.bo->refcnt.load(), bo_refs);
  ko_shader_destroy(dev, d);

  // Sizes whose per-processor total does not fit 32 bits fail the upload
  // (the largest once never finished rounding up) and keep nothing.
  const uint32_t fibers = dev->physical_device->info->fibers_per_sp;
  for (uint32_t pvt : {0x80000001u, 0xfffffe00u, UINT32_MAX, UINT32_MAX / fibers + 1}) {
    SCOPED_TRACE(pvt);
    ko_shader *e = ko_shader_alloc(dev, nullptr, 0);
    blob_reader er;
    blob_reader_init(&er, data.data(), data.size());
    ASSERT_TRUE(ko_shader_read(e, &er, dev->compiler));
    e->variant->private_mem_size = pvt;
    EXPECT_EQ(ko_upload_shader(dev, e), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(e->pvtmem_bo, nullptr);
    EXPECT_EQ(dev->pipeline_suballoc.bo->refcnt.load(), bo_refs);
    ko_shader_destroy(dev, e);
  }
  EXPECT_EQ(dev->fiber_pvtmem_bo.per_fiber_size, 4096u);
}

// Every host allocation of creation, and of the empty shaders, may fail;
// nothing is left behind.
TEST_F(KoShader, AllocationFailuresLeaveNothing) {
  const int bo_refs = dev->pipeline_suballoc.bo->refcnt.load();
  const int live = host.live;
  bool done = false;
  for (int budget = 0; !done && budget < 64; budget++) {
    host.budget = budget;
    ko_shader *s = nullptr;
    const qsc_shader_key bkey = {};
    const ko_shader_key key = {};
    const VkResult r = ko_shader_create(dev, &s, constant_vertex(), &key, nullptr, &bkey, "k", 1, nullptr, false);
    host.budget = -1;
    if (r == VK_SUCCESS) {
      done = true;
      ko_shader_unref(dev, s);
    } else {
      EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(host.live, live) << "budget " << budget;
    EXPECT_EQ(dev->pipeline_suballoc.bo->refcnt.load(), bo_refs) << "budget " << budget;
  }
  EXPECT_TRUE(done);

  ko_destroy_empty_shaders(dev);
  const int without_empty = host.live;
  done = false;
  for (int budget = 0; !done && budget < 64; budget++) {
    host.budget = budget;
    const VkResult r = ko_init_empty_shaders(dev);
    host.budget = -1;
    done = r == VK_SUCCESS;
    if (!done) {
      EXPECT_EQ(host.live, without_empty) << "budget " << budget;
      EXPECT_EQ(dev->empty_fs, nullptr);
    }
  }
  EXPECT_TRUE(done);
  for (ko_shader *s : {dev->empty_tcs, dev->empty_tes, dev->empty_gs, dev->empty_fs, dev->empty_fs_fdm})
    EXPECT_NE(s->state.size, 0);
  EXPECT_TRUE(dev->empty_fs_fdm->fs.has_fdm);
  EXPECT_FALSE(dev->empty_fs->fs.has_fdm);
}

// Wave sizes of the key from the stage's subgroup-size requests.
TEST_F(KoShader, SubgroupSizeKey) {
  const uint32_t base = pdev->info->threadsize_base;
  VkPipelineShaderStageRequiredSubgroupSizeCreateInfo base_size = {
      VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, nullptr, base};
  VkPipelineShaderStageRequiredSubgroupSizeCreateInfo double_size = base_size;
  double_size.requiredSubgroupSize = 2 * base;
  struct Case {
    bool doubled, varying, full;
    const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo *size;
    uint32_t api, real;
  } const cases[] = {
      {false, true, true, &double_size, 0, 0}, {true, true, false, nullptr, 1, 1},
      // a required size is run at that size, full subgroups or not
      {true, false, false, &base_size, 0, 0},  {true, false, false, &double_size, 2, 2},
      {true, false, true, &double_size, 2, 2}, {true, false, false, nullptr, 2, 1},
  };
  const bool had = pdev->double_threadsize;
  for (const Case &c : cases) {
    pdev->double_threadsize = c.doubled;
    ko_shader_key key = {};
    ko_shader_key_subgroup_size(&key, c.varying, c.full, c.size, dev);
    EXPECT_EQ(key.api_wavesize, c.api);
    EXPECT_EQ(key.real_wavesize, c.real);
  }
  pdev->double_threadsize = had;

  ko_shader_key key = {};
  key.flags = KO_KEY_FDM | KO_KEY_ROBUST_UNIFORM_ACCESS2;
  vk_pipeline_robustness_state rs = {};
  rs.storage_buffers = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS_2;
  rs.uniform_buffers = VK_PIPELINE_ROBUSTNESS_BUFFER_BEHAVIOR_ROBUST_BUFFER_ACCESS;
  ko_shader_key_robustness(&key, &rs);
  EXPECT_EQ(key.flags, KO_KEY_FDM | KO_KEY_ROBUST_STORAGE_ACCESS2);
}

// ---- cache payload ----

TEST_F(KoShader, PayloadRoundTripsPerStage) {
  struct Case {
    zuna_shader_stage stage;
    size_t tail;
  } const cases[] = {{ZUNA_SHADER_VERTEX, 0},    {ZUNA_SHADER_TESS_CTRL, 0}, {ZUNA_SHADER_TESS_EVAL, 16},
                     {ZUNA_SHADER_GEOMETRY, 0}, {ZUNA_SHADER_FRAGMENT, 16}, {ZUNA_SHADER_COMPUTE, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stage);
    pyr_shader *ir = c.stage == ZUNA_SHADER_VERTEX ? constant_vertex() : builder(c.stage).shader;
    if (c.stage == ZUNA_SHADER_GEOMETRY) {
      // What every geometry shader declares; a record without it is a miss.
      ir->info.gs.vertices_in = 3;
      ir->info.gs.output_primitive = QSC_GS_OUT_TRIANGLE_STRIP;
      ir->info.gs.vertices_out = 3;
      ir->info.gs.invocations = 1;
    }
    ko_shader *s = create(ir);
    ASSERT_TRUE(s);
    s->active_desc_sets = 5;
    s->view_mask = 3;
    const std::vector<uint8_t> first = payload(s);
    // Layout: record, sizes, view mask, two bytes, the variant, the
    // safe-variant byte, and the union only where the stage has one.
    blob vb;
    blob_init(&vb);
    const uint8_t head[178] = {}; // variant records align as they do behind it
    blob_write_bytes(&vb, head, sizeof(head));
    qsc_store_variant(&vb, s->variant);
    const size_t variant_end = vb.size;
    blob_finish(&vb);
    ASSERT_EQ(first.size(), variant_end + 1 + c.tail);
    EXPECT_EQ(first[variant_end], 0); // no safe-constant variant
    EXPECT_EQ(first[176], 5);

    ko_shader *back = read_back(first, first.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(payload(back), first);
    EXPECT_NE(back->state.size, 0);
    EXPECT_EQ(back->view_mask, 3u);
    EXPECT_EQ(back->base.key_size, 1u);
  }
}

// A constant file past the safe length gets a second variant for it; both
// travel in the payload.
TEST_F(KoShader, SafeConstantVariant) {
  const PerStagePushConstants per_stage;
  FakeLayout layout;
  layout.layout.push_constant_size = 2048;
  ko_shader *s = create(vertex([](pyr_builder *b) {
                          return pyr_fadd(b, push_load(b, 0, 16), push_load(b, 1800, 16));
                        }),
                        &layout);
  ASSERT_TRUE(s);
  EXPECT_GT(s->variant->constlen, dev->compiler->const_limit_safe);
  ASSERT_TRUE(s->safe_const_variant);
  EXPECT_TRUE(s->safe_const_variant->key.flags & QSC_KEY_SAFE_CONST_LENGTH);
  EXPECT_NE(s->safe_const_state.size, 0);
  EXPECT_NE(s->safe_const_binning_state.size, 0);
  const std::vector<uint8_t> data = payload(s);
  ko_shader *back = read_back(data, data.size());
  ASSERT_TRUE(back && back->safe_const_variant);
  EXPECT_EQ(payload(back), data);

  ko_shader *small = create(constant_vertex());
  ASSERT_TRUE(small);
  EXPECT_EQ(small->safe_const_variant, nullptr);
}

TEST_F(KoShader, CorruptPayloadsAreMisses) {
  ko_shader *s = create(builder(ZUNA_SHADER_FRAGMENT).shader);
  ASSERT_TRUE(s);
  std::vector<uint8_t> data = payload(s);
  const int live = host.live;
  for (size_t cut = 0; cut < data.size(); cut++) ASSERT_EQ(read_back(data, cut), nullptr) << "cut at " << cut;
  EXPECT_EQ(host.live, live);

  // Foreign data: a layer-viewport byte of 2 reads as 1; an inline-block
  // count past the array is refused.
  data[177] = 2;
  ko_shader *back = read_back(data, data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->layer_viewport, 1);
  data[offsetof(ko_const_state, num_inline_ubos)] = 5;
  EXPECT_EQ(read_back(data, data.size()), nullptr);
}

} // namespace

} // namespace shader_test
