// Pipeline executable properties: a pipeline's executables (one per compiled
// variant, the binning variant of a vertex stage one of its own), recorded
// while it is created when it captures text and otherwise read from its
// shaders when asked, their statistics and their text forms.
#include <cstdio>
#include <cstring>

#include "compiler/shader_enums.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline_create.h"

namespace {

// Taking the field as an array reference keeps sizeof equal to the full VK_MAX_DESCRIPTION_SIZE; a
// plain pointer parameter would shrink it to the pointer's size.
void pipeline_exec_copy_text(char (&field)[VK_MAX_DESCRIPTION_SIZE], const char *text) {
  // Clears the whole field first, so the bytes after the terminator are zero and not left over
  // from the client's memory.
  memset(field, 0, sizeof(field));
  // Cuts a long text to fit and still terminates it. The "%s" format keeps a percent sign in the
  // text from being read as a conversion.
  snprintf(field, sizeof(field), "%s", text);
}

// The variants of a pipeline's shaders in slot order, a vertex stage's
// binning variant after its main one: the executables of a creation that
// recorded none. Returns the count; `index` picks one into `*found`.
uint32_t shader_variants(const ko_pipeline *p, uint32_t index, const qsc_shader_variant **found) {
  // Counts the non-null variants while looking for the wanted one. With a vertex shader that has a
  // binning variant and a fragment shader, index 0 is the vertex main variant, 1 its binning
  // variant, 2 the fragment variant, and the result is 3. `*found` is written on a match and
  // otherwise left alone.
  uint32_t n = 0;
  for (const ko_shader *s : p->shaders) {
    if (!s || !s->variant) continue;
    const qsc_shader_variant *main = s->variant;
    const qsc_shader_variant *twin = main->stage == ZUNA_SHADER_VERTEX ? main->binning_twin : nullptr;
    for (const qsc_shader_variant *v : {main, twin})
      if (v && n++ == index) *found = v;
  }
  return n;
}

// Decides where executables come from: recorded ones win as soon as there is one, otherwise the
// shaders are walked. The array is read even if no context was ever made, so a new pipeline must
// start with it empty. UINT32_MAX as the index matches no variant, which is why the null `found`
// is not dereferenced.
uint32_t executable_count(const ko_pipeline *p) {
  const uint32_t recorded = uint32_t(util_dynarray_num_elements(&p->executables, ko_pipeline_executable));
  return recorded ? recorded : shader_variants(p, UINT32_MAX, nullptr);
}

// Executable `index` into `*out`; false past the last.
bool executable(const ko_pipeline *p, uint32_t index, ko_pipeline_executable *out) {
  // Must pick the same source as executable_count, or an index below that count could fail here.
  // The record is copied shallowly: its text pointers still belong to the pipeline's context.
  if (const uint32_t recorded = uint32_t(util_dynarray_num_elements(&p->executables, ko_pipeline_executable))) {
    if (index >= recorded) return false;
    *out = *util_dynarray_element(&p->executables, ko_pipeline_executable, index);
    return true;
  }
  const qsc_shader_variant *v = nullptr;
  // The walk returns the full count whatever the index, so one call both finds the variant and
  // checks the range; past this line `v` is set. The texts in the record built next are borrowed
  // from the variant, and the IR after translation is null because this path has no copy of it.
  if (index >= shader_variants(p, index, &v)) return false;
  *out = {v->stage, v->stats, v->constlen, v->is_binning, nullptr, v->pyr_text, v->asm_text};
  return true;
}

// Keeps null as null, since the representation query takes a null text to mean the form was not
// captured and leaves it out.
char *dup_text(void *ctx, const char *text) { return text ? ralloc_strdup(ctx, text) : nullptr; }

// One reported statistic: its texts and a captureless function that reads the value from a record.
// `boolean` selects the Vulkan value format; rows that leave it out get false.
struct statistic {
  const char *name, *description;
  uint64_t (*value)(const ko_pipeline_executable &);
  bool boolean;
};

// Row order is the order clients see. The two register rows turn a highest register number into a
// count: 11 gives 12, and -1 gives 0. KO_CAT(3) expands to a "cat3 instructions" row reading
// cat_totals[3].
const statistic kStatistics[] = {
    {"Max Waves Per Core", "Maximum number of simultaneous waves per core.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.wave_limit; }},
    {"Instruction Count", "Total number of QSC instructions in the final generated shader executable.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.instr_total; }},
    {"Code size", "Total number of dwords in the final generated shader executable.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.code_dwords; }},
    {"NOPs Count", "Number of NOP instructions in the final generated shader executable.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.nop_total; }},
    {"MOV Count", "Number of MOV instructions in the final generated shader executable.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.mov_total; }},
    {"COV Count", "Number of COV instructions in the final generated shader executable.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.cov_total; }},
    {"Registers used", "Number of registers used in the final generated shader executable.",
     [](const ko_pipeline_executable &e) -> uint64_t { return uint16_t(e.stats.top_full_reg + 1); }},
    {"Half-registers used", "Number of half-registers used in the final generated shader executable.",
     [](const ko_pipeline_executable &e) -> uint64_t { return uint16_t(e.stats.top_half_reg + 1); }},
    {"Last interpolation instruction", "The instruction where varying storage in Local Memory is released",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.last_ei_fetch; }},
    {"Last helper instruction", "The instruction where helper invocations are killed",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.last_helper_use; }},
    {"Instructions with SS sync bit",
     "SS bit is set for instructions which depend on a result of long instructions to prevent RAW hazard.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.ss_total; }},
    {"Instructions with SY sync bit",
     "SY bit is set for instructions which depend on a result of loads from global memory to prevent RAW hazard.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.sy_total; }},
    {"Estimated cycles stalled on SS", "A better metric to estimate the impact of SS syncs.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.ss_stall_cycles; }},
    {"Estimated cycles stalled on SY", "A better metric to estimate the impact of SY syncs.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.sy_stall_cycles; }},
#define KO_CAT(n)                                                                                                  \
  {"cat" #n " instructions", "Number of cat" #n " instructions.",                                                  \
   [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.cat_totals[n]; }}
    KO_CAT(0), KO_CAT(1), KO_CAT(2), KO_CAT(3), KO_CAT(4), KO_CAT(5), KO_CAT(6), KO_CAT(7),
#undef KO_CAT
    {"Loops", "Number of hardware loops",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.loop_total; }},
    {"STP Count", "Number of STore Private instructions in the final generated shader executable.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.stp_components; }},
    {"LDP Count", "Number of LoaD Private instructions in the final generated shader executable.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.ldp_components; }},
    {"Preamble Instruction Count", "Total number of QSC instructions in the preamble.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.preamble_instr_total; }},
    {"Early preamble", "Whether the preamble will be executed early.",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.stats.early_preamble; }, true},
    {"Const file size", "Size of the const file in vec4",
     [](const ko_pipeline_executable &e) -> uint64_t { return e.constlen; }},
};
// Ties the table to the literal 28 that the statistics query uses as its total; a new row needs
// both numbers changed together.
static_assert(sizeof(kStatistics) / sizeof(kStatistics[0]) == 28);

} // namespace

// The context and the array are set up together, so a non-null context means the array is ready
// for appends. The array's storage hangs off the context, as do the duplicated texts, so freeing
// the context releases them all. It has no ralloc parent and has to be freed explicitly.
void *ko_pipeline_executables_ctx(ko_pipeline *pipeline) {
  if (!pipeline->executables_ctx) {
    pipeline->executables_ctx = ralloc_context(nullptr);
    util_dynarray_init(&pipeline->executables, pipeline->executables_ctx);
  }
  return pipeline->executables_ctx;
}

// Once one record exists, the queries stop looking at the shaders, so a creation that records must
// add every variant it wants reported. A null variant returns before the context is made.
void ko_pipeline_add_executable(ko_pipeline *pipeline, const qsc_shader_variant *v, const char *pyr_from_spirv) {
  if (!v) return;
  void *ctx = ko_pipeline_executables_ctx(pipeline);
  // Statistics are copied by value and texts duplicated into the pipeline's context, so the record
  // does not lean on the variant's lifetime.
  const ko_pipeline_executable e = {v->stage,          v->stats,
                                    v->constlen,       v->is_binning,
                                    dup_text(ctx, pyr_from_spirv), dup_text(ctx, v->pyr_text),
                                    dup_text(ctx, v->asm_text)};
  util_dynarray_append(&pipeline->executables, ko_pipeline_executable, e);
}

void ko_pipeline_add_shader_executables(ko_pipeline *pipeline, const ko_shader *shader, const char *pyr_from_spirv) {
  if (!shader || !shader->variant) return;
  ko_pipeline_add_executable(pipeline, shader->variant, pyr_from_spirv);
  const qsc_shader_variant *twin = shader->variant->binning_twin;
  // The binning variant follows the main one, matching the order of shader_variants. Both are
  // given the same translation text, each record with its own copy.
  if (shader->variant->stage == ZUNA_SHADER_VERTEX && twin) ko_pipeline_add_executable(pipeline, twin, pyr_from_spirv);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_GetPipelineExecutablePropertiesKHR(VkDevice _device,
                                                                     const VkPipelineInfoKHR *pPipelineInfo,
                                                                     uint32_t *pExecutableCount,
                                                                     VkPipelineExecutablePropertiesKHR *pProperties) {
  VK_FROM_HANDLE(ko_device, dev, _device);
  VK_FROM_HANDLE(ko_pipeline, pipeline, pPipelineInfo->pipeline);
  const uint32_t total = executable_count(pipeline);
  // Without an output array the capacity is unbounded, so the loop just counts up to the total and
  // the call succeeds.
  const uint32_t capacity = pProperties ? *pExecutableCount : UINT32_MAX;
  uint32_t n = 0;
  for (; n < total && n < capacity; n++) {
    if (!pProperties) continue;
    ko_pipeline_executable e;
    // The result can be ignored because `n` is below the total taken from the same source.
    executable(pipeline, n, &e);
    VkPipelineExecutablePropertiesKHR &out = pProperties[n];
    // Relies on stage numbers equalling Vulkan's stage bit positions: stage 4 becomes 0x10, the
    // fragment bit.
    out.stages = 1u << e.stage;
    // The two executables of a vertex stage share stage and description, so the name is what tells
    // them apart.
    pipeline_exec_copy_text(out.name, e.binning ? "Binning VS" : _zuna_shader_stage_to_abbrev(e.stage));
    pipeline_exec_copy_text(out.description, _zuna_shader_stage_to_string(e.stage));
    // Wide waves double the base size: a base of 64 would be reported as 128.
    out.subgroupSize = dev->physical_device->info->threadsize_base << (e.stats.wide_waves ? 1 : 0);
  }
  *pExecutableCount = n;
  // With three executables and room for two, two are written, the count becomes 2 and the result
  // is VK_INCOMPLETE.
  return n < total ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_GetPipelineExecutableStatisticsKHR(VkDevice,
                                                                     const VkPipelineExecutableInfoKHR *pExecutableInfo,
                                                                     uint32_t *pStatisticCount,
                                                                     VkPipelineExecutableStatisticKHR *pStatistics) {
  VK_FROM_HANDLE(ko_pipeline, pipeline, pExecutableInfo->pipeline);
  ko_pipeline_executable found;
  // `e` points at the local `found`, or is null for an index past the last executable, which then
  // yields zero statistics and success.
  const ko_pipeline_executable *e = executable(pipeline, pExecutableInfo->executableIndex, &found) ? &found : nullptr;
  const uint32_t total = e ? 28 : 0;
  const uint32_t capacity = pStatistics ? *pStatisticCount : UINT32_MAX;
  uint32_t n = 0;
  for (; n < total && n < capacity; n++) {
    if (!pStatistics) continue;
    const statistic &s = kStatistics[n];
    VkPipelineExecutableStatisticKHR &out = pStatistics[n];
    pipeline_exec_copy_text(out.name, s.name);
    pipeline_exec_copy_text(out.description, s.description);
    // The format tells the client which union member to read, so each branch sets the two
    // together.
    if (s.boolean) {
      out.format = VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR;
      out.value.b32 = s.value(*e) ? VK_TRUE : VK_FALSE;
    } else {
      out.format = VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR;
      out.value.u64 = s.value(*e);
    }
  }
  *pStatisticCount = n;
  return n < total ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_GetPipelineExecutableInternalRepresentationsKHR(
    VkDevice, const VkPipelineExecutableInfoKHR *pExecutableInfo, uint32_t *pInternalRepresentationCount,
    VkPipelineExecutableInternalRepresentationKHR *pInternalRepresentations) {
  VK_FROM_HANDLE(ko_pipeline, pipeline, pExecutableInfo->pipeline);
  ko_pipeline_executable found;
  const ko_pipeline_executable *e = executable(pipeline, pExecutableInfo->executableIndex, &found) ? &found : nullptr;
  // The forms in reporting order. A null text, from a form not captured or an index out of range,
  // drops the row from both the count and the output.
  struct {
    const char *name, *description, *text;
  } const forms[] = {
      {"PYR from SPIRV", "Initial PYR before any optimizations", e ? e->pyr_from_spirv : nullptr},
      {"Final PYR", "Final PYR before going into the back-end compiler", e ? e->pyr_final : nullptr},
      {"QSC Assembly", "Final QSC assembly for the generated shader binary", e ? e->disasm : nullptr},
  };
  const uint32_t capacity = pInternalRepresentations ? *pInternalRepresentationCount : UINT32_MAX;
  VkResult result = VK_SUCCESS;
  uint32_t n = 0;
  for (const auto &f : forms) {
    if (!f.text) continue;
    // Tested after the null check, so VK_INCOMPLETE is raised here just when a form that has text
    // finds no room; skipped forms do not count against the capacity.
    if (n == capacity) {
      result = VK_INCOMPLETE;
      break;
    }
    if (pInternalRepresentations) {
      VkPipelineExecutableInternalRepresentationKHR &out = pInternalRepresentations[n];
      pipeline_exec_copy_text(out.name, f.name);
      pipeline_exec_copy_text(out.description, f.description);
      out.isText = VK_TRUE;
      // The size includes the terminator, as the client needs it to allocate.
      const size_t need = strlen(f.text) + 1;
      // A null pData asks for this form's size, separately from the count query made with a null
      // array.
      if (!out.pData) {
        out.dataSize = need;
      } else {
        // Bounded by the caller's size; a short buffer gets no terminator.
        strncpy(static_cast<char *>(out.pData), f.text, out.dataSize);
        // For a 10-character text `need` is 11: a buffer of 8 receives 8 characters, keeps
        // dataSize at 8 and marks the result incomplete, while a buffer of 32 gets dataSize 11.
        if (out.dataSize < need)
          result = VK_INCOMPLETE;
        else
          out.dataSize = need;
      }
    }
    // A truncated form still counts as written, and the loop goes on to the later forms; the
    // VK_INCOMPLETE it set stays in `result`.
    n++;
  }
  *pInternalRepresentationCount = n;
  return result;
}
