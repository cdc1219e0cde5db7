// The pipeline's stream and its program state: the size of the stream, the
// push-constant mode of a layout, the descriptor load state generation 6
// prefetches at bind time, the dynamic-descriptor offsets each stage reads,
// and the one program a graphics pipeline combines its stages into.
#include <algorithm>
#include <bit>
#include <cstring>

#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_shader.h"
#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline_create.h"
#include "zelphi/vulkan/ko_rmv.h"

namespace {

// A part test has to compare against the whole mask, as one of the two bits alone still means an
// incomplete program.
constexpr uint32_t kBothShaderParts =
    VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT | VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT;
// Storage descriptors use this to tell compute from the graphics stages, which share one load
// packet.
constexpr uint32_t kComputeBit = VK_SHADER_STAGE_COMPUTE_BIT;

// State-load opcodes: the fragment and compute stages have their own.
uint32_t load_opcode(uint32_t stage) { return stage == ZUNA_SHADER_FRAGMENT || stage == ZUNA_SHADER_COMPUTE ? 0x34 : 0x32; }

bool combined_form(uint32_t type) {
  return type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || type == VK_DESCRIPTOR_TYPE_SAMPLE_WEIGHT_IMAGE_QCOM ||
         type == VK_DESCRIPTOR_TYPE_BLOCK_MATCH_IMAGE_QCOM;
}

// These types load in units of 64 bytes, with one packet serving the graphics stages together
// instead of one packet per stage.
bool storage_form(uint32_t type) {
  return type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER ||
         type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC ||
         type == VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
}

// One packet per stage covers the whole array here, because the packet's count field carries the
// array size.
bool per_stage_form(uint32_t type) {
  return type == VK_DESCRIPTOR_TYPE_SAMPLER || type == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE ||
         type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
         type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
}

// Packets the load state writes for one binding seen by `n` stages. The
// combined form (and the sample-weight and block-match images written in
// it) takes two per element and stage.
uint32_t binding_packets(uint32_t type, uint32_t array_size, uint32_t n) {
  // The array size plays no part: a sampled-image array of 10 seen by two stages still takes 2
  // packets.
  if (per_stage_form(type)) return n;
  // For example, 3 combined elements seen by vertex and fragment take 2 * 3 * 2 = 12 packets,
  // which is 48 dwords.
  if (combined_form(type)) return 2 * array_size * n;
  // One packet is enough only while the active stages do not mix compute with graphics, since
  // ko6_emit_load_state writes a separate packet for each of the two.
  if (storage_form(type)) return n ? 1 : 0;
  // Other types, input attachments among them, count nothing, and the emitter has no branch for
  // them either. A type given a packet there must be counted here as well.
  return 0;
}

// Sizing and emission both walk the bindings through this function, so they agree on what is
// visited: sets in index order, then bindings in layout order. A null layout, a set the pipeline
// does not use, a missing set layout and a binding with an array size of zero are passed over.
template <typename F> void for_each_active_binding(const ko_pipeline *p, const ko_pipeline_layout *layout, F &&f) {
  if (!layout) return;
  for (uint32_t i = 0; i < std::min(layout->num_sets, uint32_t(KO_MAX_SETS)); i++) {
    if (!(p->active_desc_sets & (1u << i))) continue;
    const ko_descriptor_set_layout *set = ko_pipeline_layout_set(layout, i);
    if (!set) continue;
    for (uint32_t j = 0; j < set->binding_count; j++)
      if (set->binding[j].array_size) f(i, *set, j);
  }
}

// Each call writes one header and three payload dwords, which is the factor 4 in
// ko6_load_state_size. The base is in dwords, not bytes, and must stay below bit 28, where the set
// index begins.
void load_state_packet(ko_cs *cs, uint32_t opcode, uint32_t word0, uint32_t set, uint32_t base) {
  ko_cs_emit_pkt7(cs, opcode, 3);
  ko_cs_emit_dword(cs, word0);
  ko_cs_emit_dword(cs, set << 28 | base);
  ko_cs_emit_dword(cs, 0);
}

} // namespace

// The checks run in order of priority. No layout or no push constants gives 0, the debug flag then
// wins even where the shared file has room, and shared constants are used while the byte size fits
// in the file's vec4s. With 8 shared vec4s, 128 bytes still fit and 132 do not. What does not fit
// falls back to 1 on generation 6 and to the preamble on the others.
uint32_t ko_push_consts_type(const ko_pipeline_layout *layout, const qsc_compiler *compiler) {
  if (!layout || !layout->push_constant_size) return 0;
  if (ko_debug(KO_DEBUG_PUSH_CONSTS_PER_STAGE)) return 1;
  if (layout->push_constant_size <= 16 * compiler->shared_consts_vec4) return QSC_PUSH_CONSTS_SHARED;
  return compiler->generation == 6 ? 1 : QSC_PUSH_CONSTS_PREAMBLE;
}

// The kind is tested first because the cast to a library pipeline is valid only for that kind. Any
// other pipeline gives false, whatever stages it has.
bool ko_pipeline_lacks_shader_part(const ko_pipeline *p) {
  return p->kind == KO_PIPELINE_GRAPHICS_LIB &&
         (reinterpret_cast<const ko_library_pipeline *>(p)->parts & kBothShaderParts) != kBothShaderParts;
}

// One library has to hold both parts by itself. Two libraries with one part each give false, and
// the pipeline that links them then reserves the load state for the combination.
bool ko_builder_imports_program(const ko_pipeline_builder *b) {
  for (const ko_library_pipeline *lib : b->libraries)
    if ((lib->parts & kBothShaderParts) == kBothShaderParts) return true;
  return false;
}

// The result is in dwords and is an upper bound: a trailing variable-count binding is counted here
// although ko6_emit_load_state skips it. Stages the pipeline does not run are masked off first, so
// a uniform buffer declared for all graphics stages but used with vertex and fragment alone costs
// 2 packets, or 8 dwords.
uint32_t ko6_load_state_size(const ko_pipeline *p, const ko_pipeline_layout *layout) {
  uint32_t dwords = 0;
  for_each_active_binding(p, layout, [&](uint32_t, const ko_descriptor_set_layout &set, uint32_t j) {
    const ko_descriptor_set_binding_layout &b = set.binding[j];
    dwords += 4 * binding_packets(b.type, b.array_size, std::popcount(b.shader_stages & p->active_stages));
  });
  return dwords;
}

// The size depends on the pipeline's active sets and active stages, so both must be set before
// this call. The builder may be null, in which case the smaller base size applies and the load
// state depends on the pipeline alone.
VkResult ko_pipeline_allocate_cs(ko_device *dev, ko_pipeline *pipeline, const ko_pipeline_layout *layout,
                                 const ko_pipeline_builder *builder) {
  uint32_t dwords =
      builder && (builder->parts & VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT) ? 1089 : 1024;
  // A library lacking a shader part has no load state, and one imported
  // with both parts brings its own.
  if (!ko_pipeline_lacks_shader_part(pipeline) && !(builder && ko_builder_imports_program(builder)))
    dwords += ko6_load_state_size(pipeline, layout);
  // The suballocator belongs to the device and is shared by pipeline creations on several threads.
  // The lock covers just the allocation, and the result is checked after the unlock so that a
  // failure cannot leave it held.
  mtx_lock(&dev->pipeline_suballoc.lock);
  // The count so far is in dwords, while the suballocator takes bytes.
  const VkResult r = ko_suballoc_bo_alloc(&pipeline->bo, &dev->pipeline_suballoc, dwords * 4, 128);
  mtx_unlock(&dev->pipeline_suballoc.lock);
  if (r != VK_SUCCESS) return r;
  if (ko_rmv_enabled(dev)) ko_rmv_log_cmd_buffer_suballoc_bo_create(dev, &pipeline->bo);
  // The pipeline frees its piece after its stream (ko_pipeline_finish).
  ko_cs_init_suballoc_borrowed(&pipeline->cs, dev, &pipeline->bo);
  return VK_SUCCESS;
}

// A successful begin needs a matching ko_pipeline_sub_stream_end, because that is where an overrun
// of the reserved dwords is detected and the draw state is made.
VkResult ko_pipeline_sub_stream_begin(ko_pipeline *pipeline, uint32_t dwords, ko_cs *sub) {
  return ko_cs_begin_sub_stream_aligned(&pipeline->cs, dwords, 1, sub);
}

// The result may be stored without a check. On failure it is an empty draw state, and the error is
// kept in the pipeline's own stream for the creation code to find.
ko_draw_state ko_pipeline_sub_stream_end(ko_pipeline *pipeline, ko_cs *sub) {
  // Writes into caller-given memory are not bounded as they go: a
  // sub-stream that ran past its reservation fails the creation.
  VkResult r = sub->error;
  // Filling the reservation exactly, with cur equal to end, is allowed.
  if (r == VK_SUCCESS && sub->cur > sub->end) r = VK_ERROR_OUT_OF_HOST_MEMORY;
  if (r != VK_SUCCESS) {
    // The first error is kept, so a later failure that merely follows from it does not hide the
    // cause.
    if (pipeline->cs.error == VK_SUCCESS) pipeline->cs.error = r;
    return {};
  }
  return ko_cs_draw_state_end(&pipeline->cs, sub);
}

// Writes one prefetch group for the descriptors the pipeline's stages can reach. Dynamic buffers
// are located through the program's dynamic offsets, so ko_program_fill_dynamic_offsets must have
// run before.
void ko6_emit_load_state(ko_device *dev, ko_pipeline *pipeline, const ko_pipeline_layout *layout) {
  const uint32_t size = ko6_load_state_size(pipeline, layout);
  if (!size) return;
  const int32_t reserved = dev->physical_device->reserved_set_idx;
  const uint32_t dyn_set = reserved >= 0 ? uint32_t(reserved) : 0;
  ko_cs sub;
  if (ko_pipeline_sub_stream_begin(pipeline, size, &sub) != VK_SUCCESS) return;
  ko_cs *cs = &sub;
  for_each_active_binding(pipeline, layout, [&](uint32_t i, const ko_descriptor_set_layout &set, uint32_t j) {
    // The last binding of such a set gets its real length when the set is allocated. The array
    // size in the layout is just its upper limit, so prefetching by it could read past the end of
    // the set.
    if (set.has_variable_descriptors && j == set.binding_count - 1) return;
    const ko_descriptor_set_binding_layout &b = set.binding[j];
    const uint32_t stages = b.shader_stages & pipeline->active_stages;
    if (!stages) return;
    // Dynamic buffers are not read from their own set but from the reserved one, at the start of
    // set i's share plus the binding's place in it. Byte offsets become dwords: a share at 128 and
    // a binding at 64 give (128 + 64) / 4 = 48.
    const bool dynamic =
        b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC || b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
    const uint32_t set_index = dynamic ? dyn_set : i;
    const uint32_t base =
        dynamic ? (pipeline->program.dynamic_descriptor_offsets[i] + b.dynamic_offset_offset) / 4 : b.offset / 4;
    // The count sits in bits 22 to 31 of the packet word, so 1023 is the most it can hold. A
    // larger array is prefetched only up to that limit.
    const uint32_t count = std::min(b.array_size, 1023u);
    const auto each_stage = [&](auto &&emit) {
      // Clearing the lowest set bit each round visits the stages in ascending order. The bit
      // position doubles as the stage number in the packet, so stages 0x11 give 0 for vertex and
      // then 4 for fragment.
      for (uint32_t m = stages; m; m &= m - 1) emit(uint32_t(std::countr_zero(m)));
    };
    if (storage_form(b.type)) {
      // Sizes are in bytes here: 4 descriptors of 64 bytes make 4 units. The result goes into the
      // same ten-bit field and needs the same clamp.
      const uint32_t units = std::min(b.array_size * b.size / 64, 1023u);
      if (stages & ~kComputeBit) load_state_packet(cs, 0x36, 0xeu << 18 | 1u << 16 | units << 22, set_index, base);
      if (stages & kComputeBit)
        load_state_packet(cs, 0x34, 0xdu << 18 | 3u << 14 | 1u << 16 | units << 22, set_index, base);
    } else if (combined_form(b.type)) {
      each_stage([&](uint32_t t) {
        // An element is 32 dwords, the image half first and the sampler half 16 dwords later, so
        // element 2 loads from base + 64 and base + 80. The halves of neighbouring elements
        // alternate in memory, which is why one packet cannot cover the array.
        for (uint32_t k = 0; k < b.array_size; k++) {
          load_state_packet(cs, load_opcode(t), t << 18 | 1u << 14 | 1u << 16 | 1u << 22, set_index, base + 32 * k);
          load_state_packet(cs, load_opcode(t), t << 18 | 1u << 16 | 1u << 22, set_index, base + 32 * k + 16);
        }
      });
    } else if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) {
      // Uniform buffers add 8 to the stage number, as ko6_emit_dynamic_offset does for constants.
      // This branch has to stay ahead of the per-stage one, whose test matches uniform buffers too
      // and would load them with the texture encoding.
      each_stage([&](uint32_t t) {
        load_state_packet(cs, load_opcode(t), (8 + t) << 18 | 2u << 14 | 1u << 16 | count << 22, set_index, base);
      });
    } else if (per_stage_form(b.type)) {
      // What is left here is samplers, sampled images and uniform texel buffers. The value matches
      // the combined form above, where the sampler half also has 0 in this field and the image
      // half has 1.
      const uint32_t kind = b.type == VK_DESCRIPTOR_TYPE_SAMPLER ? 0 : 1;
      each_stage([&](uint32_t t) {
        load_state_packet(cs, load_opcode(t), t << 18 | kind << 14 | 1u << 16 | count << 22, set_index, base);
      });
    }
  });
  pipeline->load_state = ko_pipeline_sub_stream_end(pipeline, &sub);
}

// Gives each set a start in the common array of dynamic descriptors by summing the sizes of the
// sets before it. The stages' sizes are merged first, as one stage may know nothing about a set
// that another uses.
void ko_program_fill_dynamic_offsets(ko_program_state *program, ko_shader *const shaders[KO_STAGE_SLOT_COUNT]) {
  uint32_t sizes[7] = {};
  for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++) {
    if (!shaders[s]) continue;
    // A negative size means the stage has no size for that set and must not overwrite one already
    // found. Where several stages give a size the last slot wins, so they are expected to agree.
    // Seven sizes are enough for eight starts, because the size of the last set moves nothing.
    for (uint32_t j = 0; j < 7; j++)
      if (shaders[s]->dynamic_descriptor_sizes[j] >= 0) sizes[j] = uint32_t(shaders[s]->dynamic_descriptor_sizes[j]);
  }
  program->dynamic_descriptor_offsets[0] = 0;
  // Sizes of 64, 0 and 128 bytes give starts of 0, 64, 64 and 192, so a set without dynamic
  // descriptors shares its start with the next one.
  for (uint32_t i = 1; i < 8; i++)
    program->dynamic_descriptor_offsets[i] = program->dynamic_descriptor_offsets[i - 1] + sizes[i - 1];
}

// Hands a stage the starts of the sets' dynamic descriptors, through a uniform buffer or straight
// into its constants. The program's offsets must be filled first. The shader may be null only
// together with the variant, which is checked before the shader is touched.
void ko6_emit_dynamic_offset(ko_cs *cs, const qsc_shader_variant *v, const ko_shader *shader,
                             const ko_program_state *program) {
  if (!v) return;
  const ko_physical_device *pdev = cs->device->physical_device;
  const uint32_t stage = v->stage;
  const uint32_t count = std::min(pdev->usable_sets, KO_MAX_SETS);
  uint32_t values[KO_MAX_SETS] = {};
  // The stage receives the starts in units of 64 bytes, so a start of 192 is passed as 3.
  for (uint32_t i = 0; i < count; i++) values[i] = program->dynamic_descriptor_offsets[i] >> 6;

  if (pdev->info->load_shader_consts_via_preamble) {
    const qsc_driver_ubo &ubo = shader->const_state.dynamic_offsets_ubo;
    if (!ubo.dwords || ubo.binding < 0) return;
    // The values are embedded in the command stream and the uniform buffer descriptor points at
    // them there, so they need no allocation of their own.
    const uint64_t va = ko_cs_emit_data_nop(cs, values, count, 4);
    ko_cs_emit_pkt7(cs, load_opcode(stage), 5);
    ko_cs_emit_dword(cs, (uint32_t(ubo.binding) & 0x3fff) | 2u << 14 | (8 + stage) << 18 | 1u << 22);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_dword(cs, uint32_t(va));
    // The buffer size shares this word with the upper address bits and counts vec4s from bit 17
    // up: 5 sets need 2.
    ko_cs_emit_dword(cs, uint32_t(va >> 32) | (count + 3) / 4 << 17);
    return;
  }
  const uint32_t loc = shader->const_state.dynamic_offset_loc;
  // The location is in dwords and the constant length in vec4s, hence the division. UINT32_MAX
  // marks a stage that has no place for the offsets, and a location at or past the variant's
  // length must not be written.
  if (loc == UINT32_MAX || loc / 4 >= v->constlen) return;
  // The unit count covers whole vec4s: the payload fills the last one so
  // the load reads nothing past its packet.
  const uint32_t units = (count + 3) / 4;
  // With 5 sets there are 2 units and 3 + 8 = 11 payload dwords, the last three of them zero.
  ko_cs_emit_pkt7(cs, load_opcode(stage), 3 + 4 * units);
  ko_cs_emit_dword(cs, (loc / 4) | 1u << 14 | (8 + stage) << 18 | units << 22);
  ko_cs_emit_dword(cs, 0);
  ko_cs_emit_dword(cs, 0);
  for (uint32_t i = 0; i < 4 * units; i++) ko_cs_emit_dword(cs, i < count ? values[i] : 0);
}

// ---- Graphics program ----

namespace {

// The per-vertex output map of a producer, padded to the rounded size the
// consumer reads.
struct output_map {
  uint32_t words[(QSC_MAX_PRIMITIVE_MAP + 3) / 4 * 4] = {};
  // Used as a temporary inside a call, the copy lives until that call returns, so the pointer to
  // its words must not be kept any longer.
  explicit output_map(const qsc_shader_variant *v) {
    memcpy(words, v->primitive_map_locations, sizeof(v->primitive_map_locations));
  }
};

// Rounds the slots the consumer reads up to whole vec4s, 5 becoming 8, and caps the result at what
// output_map holds. A consumer that reads nothing gives 0, and the emit helper then writes no
// packet.
uint32_t map_size(const qsc_shader_variant *consumer) {
  return std::min<uint32_t>((consumer->consumed_slot_count + 3) / 4 * 4, (QSC_MAX_PRIMITIVE_MAP + 3) / 4 * 4);
}

// Links the stages before rasterization: each consumer learns where its producer put the outputs,
// and the strides at which vertices and primitives lie. The constant layouts and lengths in
// prog.stages must be filled before this call.
template <chip CHIP>
VkResult emit_geometry_consts(ko_device *dev, ko_cs *cs, const ko_program_state &prog,
                              const qsc_shader_variant *const v[KO_STAGE_SLOT_COUNT]) {
  const qsc_shader_variant *vs = v[KO_STAGE_SLOT_VERTEX], *hs = v[KO_STAGE_SLOT_TESS_CTRL],
                           *ds = v[KO_STAGE_SLOT_TESS_EVAL], *gs = v[KO_STAGE_SLOT_GEOMETRY];
  const auto emit = [&](ko_geom_consts_type type, uint32_t slot, uint32_t dwords, const uint32_t *data) {
    if (!dwords) return;
    ko6_emit_const(cs, type, &prog.stages[slot].const_layout, prog.stages[slot].constlen, 8 + slot, dwords, data);
  };
  // This is the stage that feeds the geometry shader, if there is one. It is null when a control
  // stage comes without an evaluation stage, so its uses check for that.
  const qsc_shader_variant *p = hs ? ds : vs;
  if (hs) {
    emit(KO_GEOM_CONSTS_PRIMITIVE_MAP, KO_STAGE_SLOT_TESS_CTRL, map_size(hs), output_map(vs).words);
    if (ds) emit(KO_GEOM_CONSTS_PRIMITIVE_MAP, KO_STAGE_SLOT_TESS_EVAL, map_size(ds), output_map(hs).words);
  }
  const uint32_t verts = gs ? gs->stage_info.gs.input_primitive & 7 : 0;
  const uint32_t p_out = p ? ko6_variant_output_size(p) : 0;
  if (gs && p) {
    emit(KO_GEOM_CONSTS_PRIMITIVE_MAP, KO_STAGE_SLOT_GEOMETRY, map_size(gs), output_map(p).words);
    if constexpr (CHIP == A6XX) {
      ko_cs_emit_pkt4(cs, 0x9b06, 1);
      // The size is in dwords and is rounded up to vec4s per vertex before the multiplication: 3
      // vertices of 10 dwords give 3 * 3 = 9.
      ko_cs_emit_dword(cs, verts * ((p_out + 3) / 4));
    }
    ko_cs_emit_pkt4(cs, 0xa871, 1);
    // The values around the limit are deliberate: 63 stays 63, 64 also becomes 63, and anything
    // larger becomes 64.
    ko_cs_emit_dword(cs, p_out < 64 ? p_out : p_out == 64 ? 63 : 64);
  }
  if (!hs && gs) {
    const uint32_t out = ko6_variant_output_size(vs);
    // The first two words are byte strides, per primitive and per vertex. With 8 output dwords,
    // one view and 3 vertices they are 96 and 32.
    const uint32_t params[4] = {out * 4 * vs->primitive_map_views * verts, out * 4, 0, 0};
    emit(KO_GEOM_CONSTS_PRIMITIVE_PARAM, KO_STAGE_SLOT_VERTEX, 4, params);
  }
  if (hs) {
    // No address of a buffer that is not there: creation fails instead.
    ko_bo *tess = ko_get_tess_bo<CHIP>(dev);
    if (!tess) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    // Both addresses lie in the one device buffer, the factors at its start and the parameters at
    // a distance that depends on the chip.
    const uint64_t factor = tess->iova, param = factor + (CHIP == A8XX ? 0x4040 : 0x2000);
    const uint32_t ds_out = ds ? ko6_variant_output_size(ds) : 0;
    const uint32_t params[8] = {gs && ds ? ds_out * 4 * ds->primitive_map_views * verts : 0,
                                ds_out * 4,
                                ko6_variant_output_size(hs),
                                hs->stage_info.tess.tcs_vertices_out,
                                uint32_t(param),
                                uint32_t(param >> 32),
                                uint32_t(factor),
                                uint32_t(factor >> 32)};
    if (ds) emit(KO_GEOM_CONSTS_PRIMITIVE_PARAM, KO_STAGE_SLOT_TESS_EVAL, 8, params);
  }
  if (gs && p) {
    const uint32_t params[4] = {p_out * 4 * p->primitive_map_views * verts, p_out * 4, 0, 0};
    emit(KO_GEOM_CONSTS_PRIMITIVE_PARAM, KO_STAGE_SLOT_GEOMETRY, 4, params);
  }
  return VK_SUCCESS;
}

// The order of the steps matters. Variants are chosen first because lengths, states and constants
// depend on the choice; the dynamic offsets and stage records come next because the configuration
// stream and the load state read them.
template <chip CHIP> VkResult emit_program(ko_pipeline_builder *b, ko_pipeline *pipeline) {
  ko_device *dev = b->device;
  ko_program_state &prog = pipeline->program;
  ko_shader *const *shaders = pipeline->shaders;

  // Chosen variants: the safe-constant ones where the stages together
  // would overflow the constant file.
  qsc_shader_variant *main[KO_STAGE_SLOT_COUNT] = {};
  for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++) main[s] = shaders[s] ? shaders[s]->variant : nullptr;
  const uint32_t trim = qsc_trim_constlen(main, dev->compiler);
  const qsc_shader_variant *v[KO_STAGE_SLOT_COUNT] = {};
  ko_draw_state state[KO_STAGE_SLOT_COUNT] = {};
  for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++) {
    if (!main[s]) continue;
    // A stage picked for trimming keeps its main variant when it has no safe one. Variant and
    // state must be switched together, since the prebuilt stream belongs to one particular
    // variant.
    const bool safe = (trim >> s & 1) && shaders[s]->safe_const_variant;
    v[s] = safe ? shaders[s]->safe_const_variant : main[s];
    state[s] = safe ? shaders[s]->safe_const_state : shaders[s]->state;
  }

  ko_program_fill_dynamic_offsets(&prog, shaders);
  for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++) {
    if (!v[s]) continue;
    auto &st = prog.stages[s];
    if (const qsc_const_state *layout = qsc_variant_const_state(v[s])) st.const_layout = *layout;
    st.constlen = v[s]->constlen;
    st.consts = shaders[s]->const_state;
    // The 64 digits and the terminator; the field never takes more.
    memcpy(prog.variant_ids[s], v[s]->digest_hex, 64);
    prog.variant_ids[s][64] = 0;
    const uint32_t type = st.consts.push_consts.type;
    // The program has one record for these two modes, taken from the last stage that uses one. The
    // configuration below reads it, so the loop has to finish first.
    if (type == QSC_PUSH_CONSTS_SHARED || type == QSC_PUSH_CONSTS_PREAMBLE) prog.shared_consts = st.consts.push_consts;
  }

  // Program configuration.
  ko_cs sub;
  if (ko_pipeline_sub_stream_begin(pipeline, 512, &sub) != VK_SUCCESS) return pipeline->cs.error;
  {
    const bool shared = prog.shared_consts.type == QSC_PUSH_CONSTS_SHARED;
    // The enclosing block ends the life of this register writer before the dynamic offsets go into
    // the same sub-stream.
    ko_crb crb = sub.crb(16);
    if constexpr (CHIP == A6XX) {
      crb.add(0xbb11, shared ? 1 : 0).add(0xab00, shared ? 13 : 5).add(0xbb08, shared ? 0x19f : 0x9f);
    } else {
      crb.add(0xab00, shared ? 13 : 5).add(0xab1f, CHIP == A7XX ? 0x9f : 0x1f);
    }
    ko6_emit_xs_config<CHIP>(crb, {{v[0], v[1], v[2], v[3], v[4], nullptr}});
  }
  for (uint32_t s = 0; s <= KO_STAGE_SLOT_FRAGMENT; s++) ko6_emit_dynamic_offset(&sub, v[s], shaders[s], &prog);
  const VkResult r = emit_geometry_consts<CHIP>(dev, &sub, prog, v);
  // The sub-stream is closed before r is tested, so it is ended properly even when the
  // tessellation buffer could not be made.
  prog.groups[KO_DSG_PROGRAM_CONFIG] = ko_pipeline_sub_stream_end(pipeline, &sub);
  if (r != VK_SUCCESS) return r;

  // Stage streams.
  const ko_shader *vs = shaders[KO_STAGE_SLOT_VERTEX], *gs = shaders[KO_STAGE_SLOT_GEOMETRY];
  prog.groups[KO_DSG_VERTEX] = state[KO_STAGE_SLOT_VERTEX];
  // With a geometry stage the binning pass keeps the full vertex state, because the geometry
  // shader consumes the vertex outputs. Otherwise the binning state must match the variant chosen
  // above, safe or main.
  if (v[KO_STAGE_SLOT_GEOMETRY])
    prog.groups[KO_DSG_VERTEX_BINNING] = state[KO_STAGE_SLOT_VERTEX];
  else if (vs)
    prog.groups[KO_DSG_VERTEX_BINNING] = (trim & 1) && vs->safe_const_variant ? vs->safe_const_binning_state
                                                                              : vs->binning_state;
  prog.groups[KO_DSG_TESS_CTRL] = state[KO_STAGE_SLOT_TESS_CTRL];
  prog.groups[KO_DSG_TESS_EVAL] = state[KO_STAGE_SLOT_TESS_EVAL];
  prog.groups[KO_DSG_GEOM] = state[KO_STAGE_SLOT_GEOMETRY];
  if (gs)
    prog.groups[KO_DSG_GEOM_BINNING] = (trim >> KO_STAGE_SLOT_GEOMETRY & 1) && gs->safe_const_variant
                                           ? gs->safe_const_binning_state
                                           : gs->binning_state;
  prog.groups[KO_DSG_FRAGMENT] = state[KO_STAGE_SLOT_FRAGMENT];

  // Varyings.
  if (v[KO_STAGE_SLOT_VERTEX] && ko_pipeline_sub_stream_begin(pipeline, 512, &sub) == VK_SUCCESS) {
    ko6_emit_vpc<CHIP>(&sub, v[0], v[1], v[2], v[3], v[4]);
    prog.groups[KO_DSG_VARYINGS] = ko_pipeline_sub_stream_end(pipeline, &sub);
  }

  // Flags, from the last stage before rasterization.
  const uint32_t last = v[KO_STAGE_SLOT_GEOMETRY]   ? KO_STAGE_SLOT_GEOMETRY
                        : v[KO_STAGE_SLOT_TESS_EVAL] ? KO_STAGE_SLOT_TESS_EVAL
                                                     : KO_STAGE_SLOT_VERTEX;
  // This is null for a library without pre-rasterization stages, so the flags below test it first.
  const qsc_shader_variant *lv = v[last];
  const ko_shader *fs = shaders[KO_STAGE_SLOT_FRAGMENT];
  ko_program_flags &f = prog.flags;
  f = {};
  bool fdm_rule = false;
  // The first matching rule wins. A shader that writes the viewport itself rules out the per-view
  // choice, the enabled device feature comes next, and a density-map fragment stage asks for
  // per-view viewports only where the hardware has them.
  if (lv && (lv->io_flags & QSC_IO_WRITES_VIEWPORT)) {
    f.per_view_viewport = false;
  } else if (dev->vk.enabled_features.multiviewPerViewViewports) {
    f.per_view_viewport = true;
  } else if (fs && fs->fs.has_fdm) {
    f.per_view_viewport = dev->physical_device->info->has_per_view_viewport;
    fdm_rule = f.per_view_viewport;
  }
  f.layer_viewport = shaders[last] && shaders[last]->layer_viewport;
  f.viewport_follows_layer = f.layer_viewport || fdm_rule;
  // A viewport made to follow the layer is the application's one viewport
  // in every layer.
  f.replicate_viewport_0 = fdm_rule || f.layer_viewport;
  f.writes_shading_rate = lv && (lv->io_flags & QSC_IO_WRITES_SHADING_RATE);
  // The persisted flag: a variant from a cache has no translation results.
  f.reads_shading_rate = v[KO_STAGE_SLOT_FRAGMENT] && (v[KO_STAGE_SLOT_FRAGMENT]->io_flags & QSC_IO_READS_SHADING_RATE);

  if constexpr (CHIP == A6XX) ko6_emit_load_state(dev, pipeline, &b->layout);
  return VK_SUCCESS;
}

} // namespace

// Every chip number other than 6 and 7 takes the A8XX path.
VkResult ko_pipeline_emit_program(ko_pipeline_builder *b, ko_pipeline *pipeline) {
  switch (b->device->physical_device->info->chip) {
  case 6: return emit_program<A6XX>(b, pipeline);
  case 7: return emit_program<A7XX>(b, pipeline);
  default: return emit_program<A8XX>(b, pipeline);
  }
}
