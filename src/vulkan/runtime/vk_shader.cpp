/*
 * Implements shader objects: creation, serialisation, destruction and binding, with the compile,
 * load and bind themselves left to the driver's ops tables. SPIR-V goes through translate,
 * shader_record and vk_compile_shaders; a binary goes through vk_shader_deserialize, which passes
 * on the payload only after vk_shader_binary_check has accepted header and digest.
 * vk_shader_serialize writes that same layout, for the application's binary query and for the
 * optional round trip after a compile. Linked SPIR-V stages are gathered, sorted and compiled
 * together in one call.
 */
#include "vulkan/runtime/vk_shader.h"

#include <cstring>
#include <vector>

#include <algorithm>

#include "util/blob.h"
#include "util/ralloc.h"
#include "compiler/spirv/spirv_to_pyr.h"
#include "util/u_debug.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_descriptor_set_layout.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "vulkan/runtime/vk_pyr.h"
#include "vulkan/runtime/vk_pyr_lower_descriptor_heaps.h"

// Fifteen characters and the terminator fill the array exactly, so copying and comparing 16 bytes
// stays in bounds.
static const char shader_bin_magic[16] = "ZunaVkShaderBin";

namespace {
// The layout of stored binaries, copied byte for byte. The first four fields take 16 + 4 + 16 + 4
// = 40 bytes, so `size` lands on an 8-byte boundary and the total of 80 contains no padding.
// Reordering or resizing fields makes existing binaries unreadable.
struct header {
  char magic[16];
  uint32_t driver_id;
  uint8_t uuid[VK_UUID_SIZE];
  uint32_t version;
  uint64_t size;
  uint8_t blake3[32];
};
static_assert(sizeof(header) == VK_SHADER_BINARY_HEADER_SIZE);
} // namespace

// The digest covers the header with its digest field zero, then the payload.
static void binary_digest(const uint8_t *data, size_t size, uint8_t out[32]) {
  // Works on a copy because the input is const and its digest field has to be zeroed. `size` must
  // cover at least the header, which both callers ensure.
  std::vector<uint8_t> copy(data, data + size);
  memset(copy.data() + offsetof(header, blake3), 0, 32);
  _zuna_blake3_compute(copy.data(), copy.size(), out);
}

// Reserves the header, lets the driver append its payload, then fills the header in, since size
// and digest are known only at the end. The blob may already hold data: sizes are measured from
// `start`.
VkResult vk_shader_serialize(vk_device *device, const vk_shader *shader, blob *out) {
  const size_t start = out->size;
  intptr_t at = blob_reserve_bytes(out, sizeof(header));
  // VK_INCOMPLETE covers a failed reservation, a driver that reports failure, and a fixed buffer
  // that ran out of room.
  if (at < 0 || !shader->ops->serialize(device, shader, out) || out->out_of_memory) return VK_INCOMPLETE;

  const vk_properties &p = device->physical->properties;
  header h = {};
  memcpy(h.magic, shader_bin_magic, 16);
  h.driver_id = p.driverID;
  memcpy(h.uuid, p.shaderBinaryUUID, VK_UUID_SIZE);
  h.version = p.shaderBinaryVersion;
  // Includes the header: a payload of 100 bytes gives 80 + 100 = 180.
  h.size = out->size - start;
  // A counting writer has no bytes to digest.
  if (out->data) {
    // The digest is computed over the bytes in the blob, so the header goes in first with its
    // digest still zero. The second write below adds the result.
    blob_overwrite_bytes(out, at, &h, sizeof(h));
    binary_digest(out->data + start, h.size, h.blake3);
  }
  blob_overwrite_bytes(out, at, &h, sizeof(h));
  return VK_SUCCESS;
}

// Accepts a binary only if it was made for this driver and device and arrived whole. `version` is
// written on success only.
VkResult vk_shader_binary_check(const vk_properties *props, const void *data, size_t size, uint32_t *version) {
  // Must precede the copy below, which reads a full header.
  if (size < sizeof(header)) return VK_INCOMPATIBLE_SHADER_BINARY_EXT;
  header h;
  // Copied out because `data` comes from the application and need not be aligned for the 64-bit
  // field.
  memcpy(&h, data, sizeof(h));
  // Older versions pass and are left to the deserializer, which is told the version; newer ones
  // are refused. With a supported version of 3, a binary of version 2 is accepted and one of
  // version 4 is not.
  if (memcmp(h.magic, shader_bin_magic, 16) || h.driver_id != uint32_t(props->driverID) ||
      memcmp(h.uuid, props->shaderBinaryUUID, VK_UUID_SIZE) || h.version > props->shaderBinaryVersion ||
      h.size != size)
    return VK_INCOMPATIBLE_SHADER_BINARY_EXT;
  // Comes last, as it copies and hashes the whole binary, while the tests above reject most
  // mismatches cheaply.
  uint8_t digest[32];
  binary_digest(static_cast<const uint8_t *>(data), size, digest);
  if (memcmp(digest, h.blake3, 32)) return VK_INCOMPATIBLE_SHADER_BINARY_EXT;
  *version = h.version;
  return VK_SUCCESS;
}

VkResult vk_shader_deserialize(vk_device *device, size_t size, const void *data, const VkAllocationCallbacks *alloc,
                               vk_shader **out) {
  uint32_t version = 0;
  if (vk_shader_binary_check(&device->physical->properties, data, size, &version) != VK_SUCCESS)
    return vk_error(device, VK_INCOMPATIBLE_SHADER_BINARY_EXT);
  blob_reader r;
  // The driver sees only its own payload: of a 180-byte binary the reader covers the last 100
  // bytes.
  blob_reader_init(&r, static_cast<const uint8_t *>(data) + sizeof(header), size - sizeof(header));
  return device->shader_ops->deserialize(device, &r, version, alloc, out);
}

// Orders stages as the graphics pipeline runs them, in the manner of a qsort comparator: vertex
// against fragment gives 1 - 7 = -6, so vertex comes first. The ranks are spelled out because
// stage numbers follow the Vulkan bit order, in which task and mesh come after fragment.
int vk_shader_cmp_graphics_stages(zuna_shader_stage a, zuna_shader_stage b) {
  auto rank = [](zuna_shader_stage s) {
    switch (s) {
    case ZUNA_SHADER_COMPUTE: return 0;
    case ZUNA_SHADER_VERTEX: return 1;
    case ZUNA_SHADER_TESS_CTRL: return 2;
    case ZUNA_SHADER_TESS_EVAL: return 3;
    case ZUNA_SHADER_GEOMETRY: return 4;
    case ZUNA_SHADER_TASK: return 5;
    case ZUNA_SHADER_MESH: return 6;
    case ZUNA_SHADER_FRAGMENT: return 7;
    default: return 8;
    }
  };
  return rank(a) - rank(b);
}

// Serialises once to learn the size and, if the application passed a buffer, a second time into
// it.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetShaderBinaryDataEXT(VkDevice _device, VkShaderEXT _shader,
                                                               size_t *pDataSize, void *pData) {
  vk_device *device = vk_device_from_handle(_device);
  vk_shader *shader = vk_shader_from_handle(_shader);
  blob counter;
  // A null buffer with unlimited size makes the blob count bytes without storing them.
  blob_init_fixed(&counter, nullptr, SIZE_MAX);
  VkResult result = vk_shader_serialize(device, shader, &counter);
  if (result != VK_SUCCESS) return result;
  if (!pData) {
    *pDataSize = counter.size;
    return VK_SUCCESS;
  }
  // A part of a binary would be useless, so nothing is written and the size is reported as 0.
  if (*pDataSize < counter.size) {
    *pDataSize = 0;
    return VK_INCOMPLETE;
  }
  blob b;
  blob_init_fixed(&b, pData, *pDataSize);
  result = vk_shader_serialize(device, shader, &b);
  *pDataSize = result == VK_SUCCESS ? b.size : 0;
  return result;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyShaderEXT(VkDevice _device, VkShaderEXT _shader,
                                                     const VkAllocationCallbacks *pAllocator) {
  vk_shader *shader = vk_shader_from_handle(_shader);
  if (!shader) return;
  shader->ops->destroy(vk_device_from_handle(_device), shader, pAllocator);
}

// Compiles through the driver and, when the debug option is on, replaces each shader with one
// rebuilt from its own binary, so that later use also exercises serialisation.
VkResult vk_compile_shaders(vk_device *device, uint32_t count, vk_shader_compile_info *infos,
                            const vk_graphics_pipeline_state *state, const vk_features *features,
                            const VkAllocationCallbacks *alloc, vk_shader **out) {
  VkResult result = device->shader_ops->compile(device, count, infos, state, features, alloc, out);
  // Static, so the option is read on the first call and changing it later has no effect.
  static const bool validate = debug_get_bool_option("ZUNA_VK_VALIDATE_SHADER_BINARIES", false);
  if (result != VK_SUCCESS || !validate) return result;
  for (uint32_t i = 0; i < count; i++) {
    blob b;
    blob_init(&b);
    VkResult r = vk_shader_serialize(device, out[i], &b);
    vk_shader *copy = nullptr;
    if (r == VK_SUCCESS) r = vk_shader_deserialize(device, b.size, b.data, alloc, &copy);
    blob_finish(&b);
    if (r != VK_SUCCESS) return r;
    // The original goes only after its replacement exists, so `out` never holds a destroyed
    // shader.
    out[i]->ops->destroy(device, out[i], alloc);
    out[i] = copy;
  }
  return VK_SUCCESS;
}

// Relies on the stage enum having the order of the Vulkan bits: VK_SHADER_STAGE_FRAGMENT_BIT is
// 0x10 and gives 4. Zero is mapped to -1 separately, as __builtin_ctz is undefined for it.
static zuna_shader_stage shader_stage_of(VkShaderStageFlagBits stage) {
  return static_cast<zuna_shader_stage>(stage ? __builtin_ctz(static_cast<uint32_t>(stage)) : -1);
}

// Takes one SPIR-V create info to PYR with the device's default robustness, then applies subgroup
// sizes and descriptor heap mappings from the pNext chain. Returns null on failure; otherwise the
// caller receives the shader.
static pyr_shader *translate(vk_device *device, const VkShaderCreateInfoEXT *info) {
  zuna_shader_stage stage = shader_stage_of(info->stage);
  const vk_pipeline_robustness_state *rs = &device->default_robustness;
  xlt_translate_options spirv = {};
  device->shader_ops->get_spirv_options(device, stage, rs, &spirv);
  pyr_shader *s = vk_spirv_to_pyr(device, static_cast<const uint32_t *>(info->pCode), info->codeSize, stage,
                                  info->pName, info->pSpecializationInfo, &spirv,
                                  device->shader_ops->get_pyr_options(device, stage, rs), false, nullptr);
  if (!s) return nullptr;
  const vk_properties &p = device->physical->properties;
  vk_set_subgroup_size(s, p.subgroupSize, p.minSubgroupSize, p.maxSubgroupSize,
                       vk_spirv_version(static_cast<const uint32_t *>(info->pCode), info->codeSize), info->pNext,
                       info->flags & VK_SHADER_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT_EXT,
                       info->flags & VK_SHADER_CREATE_REQUIRE_FULL_SUBGROUPS_BIT_EXT);
  if (vk_pyr_lower_stage_descriptor_heaps(s, info->pNext) != VK_SUCCESS) {
    // The caller sees only null and could not free it.
    ralloc_free(s);
    return nullptr;
  }
  return s;
}

namespace {
// The compile record of one create info, with the set layouts it names.
struct shader_record {
  // Points into `layouts` through `set_layouts`, so the record has to outlive every copy of `info`
  // that is still in use. Copying a record would leave the new `info` pointing at the old record's
  // array.
  vk_shader_compile_info info = {};
  std::vector<vk_descriptor_set_layout *> layouts;

  shader_record(vk_device *device, const VkShaderCreateInfoEXT &c, pyr_shader *pyr) {
    for (uint32_t i = 0; i < c.setLayoutCount; i++) layouts.push_back(vk_descriptor_set_layout_from_handle(c.pSetLayouts[i]));
    info.stage = shader_stage_of(c.stage);
    info.flags = c.flags;
    info.next_stage_mask = c.nextStage;
    info.pyr = pyr;
    info.robustness = &device->default_robustness;
    info.set_layout_count = c.setLayoutCount;
    info.set_layouts = layouts.data();
    info.push_constant_range_count = c.pushConstantRangeCount ? 1 : 0;
    info.push_constant_range = c.pPushConstantRanges;
  }
};
} // namespace

// Handles every create info even after a failure, leaving a null handle for each one that failed,
// and returns the first error met.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateShadersEXT(VkDevice _device, uint32_t createInfoCount,
                                                         const VkShaderCreateInfoEXT *pCreateInfos,
                                                         const VkAllocationCallbacks *pAllocator,
                                                         VkShaderEXT *pShaders) {
  vk_device *device = vk_device_from_handle(_device);
  // Done before anything can fail, so the application never reads an unset handle.
  for (uint32_t i = 0; i < createInfoCount; i++) pShaders[i] = VK_NULL_HANDLE;

  auto linked = [](const VkShaderCreateInfoEXT &c) { return (c.flags & VK_SHADER_CREATE_LINK_STAGE_BIT_EXT) != 0; };
  // Linked stages must be all binary or all SPIR-V. This is settled before any shader is created,
  // so the refusal below has nothing to undo.
  bool linked_binary = false, linked_spirv = false;
  for (uint32_t i = 0; i < createInfoCount; i++) {
    if (!linked(pCreateInfos[i])) continue;
    (pCreateInfos[i].codeType == VK_SHADER_CODE_TYPE_BINARY_EXT ? linked_binary : linked_spirv) = true;
  }
  if (linked_binary && linked_spirv)
    return vk_errorf(device, VK_INCOMPATIBLE_SHADER_BINARY_EXT, "Cannot mix linked binary and SPIR-V");

  VkResult first = VK_SUCCESS;
  auto note = [&](VkResult r) {
    if (first == VK_SUCCESS) first = r;
  };
  // Holds indices, not create infos, so results can be put back in the application's order after
  // sorting.
  std::vector<uint32_t> link;
  for (uint32_t i = 0; i < createInfoCount; i++) {
    const VkShaderCreateInfoEXT &c = pCreateInfos[i];
    vk_shader *shader = nullptr;
    VkResult r;
    if (c.codeType == VK_SHADER_CODE_TYPE_BINARY_EXT) {
      r = vk_shader_deserialize(device, c.codeSize, c.pCode, pAllocator, &shader);
    } else if (linked(c)) {
      // Linked SPIR-V waits until the loop has seen every stage, because the driver is to compile
      // the stages together.
      link.push_back(i);
      continue;
    } else if (pyr_shader *p = translate(device, &c)) {
      shader_record rec(device, c, p);
      r = vk_compile_shaders(device, 1, &rec.info, nullptr, &device->enabled_features, pAllocator, &shader);
    } else {
      r = vk_errorf(device, VK_ERROR_UNKNOWN, "Failed to compile shader to PYR");
    }
    if (r != VK_SUCCESS) {
      note(r);
      continue;
    }
    shader->base.client_visible = true;
    pShaders[i] = vk_shader_to_handle(shader);
  }

  if (!link.empty()) {
    // Puts the stages in pipeline order for the driver, whatever order the application used.
    std::stable_sort(link.begin(), link.end(), [&](uint32_t a, uint32_t b) {
      return vk_shader_cmp_graphics_stages(shader_stage_of(pCreateInfos[a].stage), shader_stage_of(pCreateInfos[b].stage)) < 0;
    });
    std::vector<shader_record> recs;
    std::vector<vk_shader_compile_info> infos;
    std::vector<vk_shader *> out(link.size(), nullptr);
    bool ok = true;
    // Keeps the records in place while they are added. Each entry of `infos` points into its
    // record's layout array, so `recs` must also stay alive until the compile returns.
    recs.reserve(link.size());
    for (uint32_t i : link) {
      recs.emplace_back(device, pCreateInfos[i], translate(device, &pCreateInfos[i]));
      ok &= recs.back().info.pyr != nullptr;
      infos.push_back(recs.back().info);
    }
    VkResult r;
    if (!ok) {
      // One missing stage rules out the linked compile, so the stages that did translate are
      // released here.
      for (const vk_shader_compile_info &i : infos) ralloc_free(i.pyr);
      r = vk_errorf(device, VK_ERROR_UNKNOWN, "Failed to compile shader to PYR");
    } else {
      r = vk_compile_shaders(device, uint32_t(infos.size()), infos.data(), nullptr, &device->enabled_features,
                             pAllocator, out.data());
    }
    if (r != VK_SUCCESS) {
      note(r);
    } else {
      // Maps sorted positions back. With fragment at index 0 and vertex at index 1, `link` becomes
      // {1, 0}, so out[0], the vertex shader, goes to pShaders[1].
      for (size_t k = 0; k < link.size(); k++) {
        out[k]->base.client_visible = true;
        pShaders[link[k]] = vk_shader_to_handle(out[k]);
      }
    }
  }
  return first;
}

// Binds one shader per listed stage. A null `pShaders` leaves all entries null, which unbinds
// those stages.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdBindShadersEXT(VkCommandBuffer commandBuffer, uint32_t stageCount,
                                                      const VkShaderStageFlagBits *pStages,
                                                      const VkShaderEXT *pShaders) {
  vk_command_buffer *cmd = vk_command_buffer_from_handle(commandBuffer);
  std::vector<zuna_shader_stage> stages(stageCount);
  std::vector<vk_shader *> shaders(stageCount, nullptr);
  VkShaderStageFlags mask = 0;
  for (uint32_t i = 0; i < stageCount; i++) {
    stages[i] = shader_stage_of(pStages[i]);
    if (pShaders) shaders[i] = vk_shader_from_handle(pShaders[i]);
    mask |= pStages[i];
  }
  // Pipelines and shader objects replace each other per stage, so pipelines bound to these stages
  // have to go before the new shaders are set.
  vk_cmd_unbind_pipelines_for_stages(cmd, mask);
  // Shaders bound directly may write any attachment.
  if (mask & ~VK_SHADER_STAGE_COMPUTE_BIT)
    vk_cmd_set_rp_attachments(cmd, VK_RP_ATTACHMENT_ALL_COLOR_BITS_ZUNA | VK_RP_ATTACHMENT_DEPTH_BIT_ZUNA |
                                       VK_RP_ATTACHMENT_STENCIL_BIT_ZUNA);
  // Both arrays are local to this function, so the driver must take what it needs during the call.
  cmd->base.device->shader_ops->cmd_bind_shaders(cmd, stageCount, stages.data(), shaders.data());
}
