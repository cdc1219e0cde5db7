// The preamble: capabilities, the memory model, names, debug text and the
// extended-instruction-set imports.
#include <stdlib.h>
#include <string.h>

#include "compiler/spirv/xlt_private.h"

// Handles the SPIR-V instructions that come before a module's types, storing what they say in the
// builder. xlt_handle_preamble_instruction is the way in: it switches on the opcode, returns true
// once the instruction is consumed and false for an opcode it does not list. Debug text and
// extended sets have their own public handlers, which fail on an opcode they do not know instead
// of returning false. Order matters for ids: an OpString must be handled before the OpSource
// naming it, and an OpExtInstImport before an OpExtInst using its set. Failures do not return;
// they unwind the translation.
static void handle_capability(xlt_builder *b, uint32_t cap)
{
  const char *name = spirv_capability_to_string(cap);
  // These two capabilities are tested first so that they skip the implemented_capabilities check
  // below, which ends the translation.
  if (cap == SpvCapabilityOptNoneEXT)
    xlt_logf(b, XLT_DEBUG_INFO, b->spirv_offset, "Not fully supported capability: %s", name);
  else if (cap == SpvCapabilitySubgroupDispatch)
    xlt_warn(b, "Not fully supported capability: %s", name);
  else if (!spirv_capabilities_get(&implemented_capabilities, cap))
    xlt_fail(b, "Unimplemented SPIR-V capability: %s (%u)", name, cap);
  // Not being in the caller's supported set only warns, and the capability is still enabled below.
  // Only one the front end does not implement is fatal.
  if (!spirv_capabilities_get(&b->supported_capabilities, cap))
    xlt_warn(b, "Unsupported SPIR-V capability: %s (%u)", name, cap);
  spirv_capabilities_set(&b->enabled_capabilities, cap, true);
}

static void handle_memory_model(xlt_builder *b, uint32_t addressing, uint32_t model)
{
  // Logical addressing is refused for kernels and the Physical32 and Physical64 models for every
  // other stage, so the stage must be set in the shader info before this runs.
  const bool kernel = b->shader->info.stage == ZUNA_SHADER_KERNEL;
  switch (addressing) {
  case SpvAddressingModelLogical:
    xlt_fail_if(b, kernel, "AddressingModelLogical only supported for shaders");
    b->physical_addressing = false;
    break;
  case SpvAddressingModelPhysical32:
  case SpvAddressingModelPhysical64:
    xlt_fail_if(b, !kernel, addressing == SpvAddressingModelPhysical32
                                ? "AddressingModelPhysical32 only supported for kernels"
                                : "AddressingModelPhysical64 only supported for kernels");
    // Pointer size in bits: Physical32 gives 32, and the only other model reaching this line,
    // Physical64, gives 64.
    b->shader->info.cs.ptr_size = addressing == SpvAddressingModelPhysical32 ? 32 : 64;
    b->physical_addressing = true;
    break;
  case SpvAddressingModelPhysicalStorageBuffer64:
    // Open to kernels and shaders alike, given driver support. Neither ptr_size nor
    // physical_addressing is changed here.
    xlt_fail_if(b, !b->supported_capabilities.PhysicalStorageBufferAddresses,
                "AddressingModelPhysicalStorageBuffer64 not supported");
    break;
  default:
    xlt_fail(b, "Unknown addressing model: %s (%u)", spirv_addressingmodel_to_string(addressing),
             addressing);
  }
  b->memory_model = model;
  switch (model) {
  case SpvMemoryModelSimple:
  case SpvMemoryModelGLSL450:
  case SpvMemoryModelOpenCL: break;
  case SpvMemoryModelVulkan:
    xlt_fail_if(b, !b->supported_capabilities.VulkanMemoryModel,
                "Vulkan memory model is unsupported by this driver");
    b->shader->info.use_vulkan_memory_model = true;
    break;
  default: xlt_fail(b, "Unsupported memory model: %s", spirv_memorymodel_to_string(model));
  }
}

// Used for the log line of OpSource only, so an unlisted language gives "unknown" rather than a
// failure.
static const char *source_language_name(uint32_t lang)
{
  switch (lang) {
  case SpvSourceLanguageESSL: return "ESSL";
  case SpvSourceLanguageGLSL: return "GLSL";
  case SpvSourceLanguageOpenCL_C: return "OpenCL C";
  case SpvSourceLanguageOpenCL_CPP: return "OpenCL C++";
  case SpvSourceLanguageHLSL: return "HLSL";
  default: return "unknown";
  }
}

bool xlt_handle_debug_text(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  case SpvOpString: {
    xlt_value *v = xlt_push_value(b, w[1], xlt_value_type_string);
    // Word 0 holds the opcode and length and word 1 the result id, so the text starts at word 2
    // and has count - 2 words at most.
    v->str = xlt_string_literal(b, w + 2, count - 2, nullptr);
    // The length test comes first because it makes reading at offset 16 valid: 16 digits plus a
    // 5-character suffix is 21.
    if (b->options.use_dx_source_hash && strlen(v->str) == 21) {
      // 16 hex digits and ".dxil" or ".dxbc": the hash a DXIL translator left.
      unsigned kind = !strcmp(v->str + 16, ".dxil") ? 1 : !strcmp(v->str + 16, ".dxbc") ? 2 : 0;
      if (kind) {
        // strtoull stops at the dot, so the suffix need not be cut off: "00000000000000ff.dxil"
        // gives hash 255 and kind 1. A later matching string overwrites both fields.
        b->dx_source_hash = strtoull(v->str, nullptr, 16);
        b->dx_source_hash_kind = kind;
      }
    }
    return true;
  }
  case SpvOpSource: {
    const char *file = "";
    // The file id is an optional fourth word, after the opcode, language and version words.
    if (count > 3)
      file = xlt_value_of_kind(b, w[3], xlt_value_type_string)->str;
    xlt_logf(b, XLT_DEBUG_INFO, b->spirv_offset, "Parsing SPIR-V from %s %u source file %s",
             source_language_name(w[1]), w[2], file);
    // The name is set only while it is null, so the first OpSource decides it, whereas source_lang
    // follows the last one.
    if (!b->source_name)
      b->source_name = file;
    b->source_lang = w[1];
    return true;
  }
  case SpvOpSourceContinued:
  case SpvOpSourceExtension:
  case SpvOpModuleProcessed: return true;
  default: xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
}

// Picks the handler for an imported set by exact name, then by prefix. The table is built on each
// call because most of its switches come from this translation's options.
static xlt_extension_handler extension_handler(xlt_builder *b, const char *name)
{
  const xlt_translate_options &o = b->options;
  const struct {
    const char *name;
    bool enabled;
    xlt_extension_handler handler;
  } sets[] = {
      {"GLSL.std.450", true, xlt_handle_glsl450_instruction},
      {"SPV_AMD_gcn_shader", o.amd_gcn_shader, xlt_handle_amd_gcn_shader_instruction},
      {"SPV_AMD_shader_ballot", o.amd_shader_ballot, xlt_handle_amd_shader_ballot_instruction},
      {"SPV_AMD_shader_trinary_minmax", o.amd_shader_trinary_minmax,
       xlt_handle_amd_shader_trinary_minmax_instruction},
      {"SPV_AMD_shader_explicit_vertex_parameter", o.amd_shader_explicit_vertex_parameter,
       xlt_handle_amd_shader_explicit_vertex_parameter_instruction},
      {"OpenCL.std", true, xlt_handle_opencl_instruction},
      {"NonSemantic.DebugBreak", o.debug_break, xlt_handle_non_semantic_debug_break_instruction},
      {"NonSemantic.Shader.DebugInfo.100", o.debug_info, xlt_handle_non_semantic_debug_info},
      {"NonSemantic.DebugPrintf", o.debug_printf, xlt_handle_debug_printf},
      {"NonSemantic.dxil-spirv.quirks", true, xlt_handle_dxil_quirk},
  };
  // A disabled entry is passed over as if it were not listed. "NonSemantic.DebugPrintf" with
  // debug_printf off therefore reaches the prefix test below and gets the generic handler, while a
  // disabled "SPV_AMD_gcn_shader" fails as unsupported.
  for (const auto &s : sets)
    if (s.enabled && !strcmp(name, s.name))
      return s.handler;
  // Must stay after the table, or it would catch the non-semantic sets that have handlers of their
  // own. Both prefixes are 12 characters long.
  if (!strncmp(name, "NonSemantic.", 12))
    return xlt_handle_non_semantic_instruction;
  if (!strncmp(name, "ZunaInternal", 12))
    return xlt_handle_zuna_internal;
  xlt_fail(b, "Unsupported extension: %s", name);
}

bool xlt_handle_extension(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  case SpvOpExtInstImport: {
    xlt_value *v = xlt_push_value(b, w[1], xlt_value_type_extension);
    const char *name = xlt_string_literal(b, w + 2, count - 2, nullptr);
    // The handler is resolved once, at import, and kept in the value, so later instructions of the
    // set need no name lookup.
    v->ext_handler = extension_handler(b, name);
    return true;
  }
  case SpvOpExtInst:
  case SpvOpExtInstWithForwardRefsKHR: {
    xlt_value *set = xlt_value_of_kind(b, w[3], xlt_value_type_extension);
    // Word 3 is the set's id and word 4 the instruction number within it. The handler also gets
    // the whole instruction, so it indexes operands from word 0.
    bool handled = set->ext_handler(b, w[4], w, count);
    // A handler returning false ends the translation, so it must return true even for an
    // instruction it chooses to ignore.
    xlt_assert(b, handled);
    return true;
  }
  default: xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
}

bool xlt_handle_preamble_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w,
                                     unsigned count)
{
  switch (opcode) {
  case SpvOpSourceContinued:
  case SpvOpSource:
  case SpvOpSourceExtension:
  case SpvOpString:
  case SpvOpModuleProcessed: return xlt_handle_debug_text(b, opcode, w, count);
  case SpvOpName: {
    // Names precede the definitions of their ids, so the value has no kind yet and is fetched
    // without a kind check.
    xlt_value *v = xlt_untyped_value(b, w[1]);
    v->name = xlt_string_literal(b, w + 2, count - 2, nullptr);
    return true;
  }
  case SpvOpMemberName:
  case SpvOpExecutionMode:
  case SpvOpDecorate:
  case SpvOpMemberDecorate:
  case SpvOpDecorationGroup:
  case SpvOpGroupDecorate:
  case SpvOpGroupMemberDecorate:
  case SpvOpExecutionModeId:
  case SpvOpDecorateId:
  case SpvOpMemberDecorateIdEXT:
  case SpvOpDecorateString:
  case SpvOpMemberDecorateString: return xlt_handle_decoration(b, opcode, w, count);
  // Accepted without reading the extension's name, so an unknown extension is not refused here.
  case SpvOpExtension: return true;
  case SpvOpExtInstImport: return xlt_handle_extension(b, opcode, w, count);
  case SpvOpMemoryModel: handle_memory_model(b, w[1], w[2]); return true;
  case SpvOpEntryPoint: xlt_handle_entry_point(b, w, count); return true;
  case SpvOpCapability: handle_capability(b, w[1]); return true;
  // False is no error: it leaves the instruction to the caller, as with the first type
  // declaration.
  default: return false;
  }
}
