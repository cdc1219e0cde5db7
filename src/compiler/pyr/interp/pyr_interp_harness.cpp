// The pass-checking harness: run a shader before and after a pass on seeded
// random inputs and compare everything the original run defined.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "pyr_interp_internal.h"
#include "pyr_validate.h"

using namespace pyr_interp_detail;

namespace {

// Bytes of a block, with a trailing unsized array given 64 elements.
unsigned block_size(const glsl_type *t)
{
  unsigned size = type_size(t, false);
  if (glsl_type_is_struct_or_ifc(t) && glsl_get_length(t)) {
    // Only the last member is tested for being unsized. Its 64 elements are counted from its own
    // offset, so one at offset 16 with a stride of 4 gives 16 + 256 = 272 bytes.
    unsigned last = glsl_get_length(t) - 1;
    const glsl_type *f = glsl_get_struct_field(t, last);
    if (glsl_type_is_unsized_array(f))
      size = std::max(size, field_offset(t, last, false) + 64 * array_stride(f, false));
  } else if (glsl_type_is_unsized_array(t)) {
    size = 64 * array_stride(t, false);
  }
  return size;
}

// Push constants don't enter the list but raise *push_size, which never shrinks, so a larger size
// set by the caller survives.
std::vector<pyr_interp_buffer_desc> buffers_of(pyr_shader *shader, uint32_t *push_size)
{
  std::vector<pyr_interp_buffer_desc> out;
  pyr_foreach_shader_variable(var, shader) {
    if (var->data.mode == pyr_var_mem_push_const) {
      *push_size = std::max(*push_size, block_size(var->type));
      continue;
    }
    if (!(var->data.mode & (pyr_var_mem_ssbo | pyr_var_mem_ubo)))
      continue;
    // An array of blocks becomes one buffer per element, told apart by index; an array of length 0
    // still gets one buffer, at index 0.
    unsigned count = glsl_type_is_array(var->type) ? std::max(1u, glsl_get_length(var->type)) : 1;
    const glsl_type *block = glsl_type_is_array(var->type) ? glsl_get_array_element(var->type) : var->type;
    for (unsigned k = 0; k < count; k++)
      out.push_back({var->data.descriptor_set, var->data.binding, k, block_size(block)});
  }
  return out;
}

// The draws come in a fixed order (buffers, push constants, inputs, shape_inputs), so a seed with
// the same descriptors and options rebuilds the same memory. Reordering them changes the data
// behind each seed.
pyr_interp_memory random_memory(std::mt19937_64 &rng, const std::vector<pyr_interp_buffer_desc> &descs,
                                uint32_t push_size, const pyr_interp_check_options &o)
{
  pyr_interp_memory mem;
  for (const pyr_interp_buffer_desc &d : descs) {
    pyr_interp_buffer b;
    b.set = d.set, b.binding = d.binding, b.index = d.index, b.address = d.address;
    b.data.resize(d.size);
    for (uint8_t &x : b.data)
      x = uint8_t(rng());
    // The defined list stays empty, which marks every random byte as defined.
    mem.buffers.push_back(std::move(b));
  }
  mem.push_constants.resize(push_size);
  for (uint8_t &x : mem.push_constants)
    x = uint8_t(rng());
  unsigned n = o.config.num_invocations;
  mem.inputs.resize(n);
  for (unsigned l = 0; l < n; l++)
    for (uint32_t loc : o.input_locations)
      for (uint32_t c = 0; c < 4; c++)
        mem.inputs[l].push_back({loc, c, uint32_t(rng())});
  // Runs last so that its values replace the random ones, and draws from the same generator so
  // that they repeat with the seed.
  if (o.shape_inputs)
    o.shape_inputs(rng, mem);
  return mem;
}

bool words_close(uint32_t a, uint32_t b, unsigned ulp)
{
  if (a == b)
    return true;
  if (!ulp)
    return false;
  float fa, fb;
  memcpy(&fa, &a, 4);
  memcpy(&fb, &b, 4);
  // The bits already differ here. Without this test the largest finite float, 0x7f7fffff, would
  // count as one unit away from infinity, 0x7f800000.
  if (std::isnan(fa) || std::isnan(fb) || std::isinf(fa) || std::isinf(fb))
    return false;
  // Ordered integer images of the floats differ by the ULP distance.
  auto ordered = [](uint32_t v) { return v & 0x80000000u ? int64_t(0x80000000u) - int64_t(v & 0x7fffffffu) : int64_t(v) + 0x80000000ll; };
  // Negative floats are mirrored below 0x80000000, so both zeros map to that number, and
  // 0x00000001 and 0x80000001 are 2 apart. The 64-bit difference cannot overflow.
  return std::llabs(ordered(a) - ordered(b)) <= int64_t(ulp);
}

// Compares the bytes the reference defined; appends at most a few lines.
void compare_bytes(const std::string &what, const std::vector<uint8_t> &ra, const std::vector<uint8_t> &rd,
                   const std::vector<uint8_t> &ta, const std::vector<uint8_t> &td, unsigned ulp,
                   std::string &report, unsigned &faults)
{
  // An empty defined list means every byte is defined.
  auto defined = [](const std::vector<uint8_t> &d, const std::vector<uint8_t> &data, size_t i) {
    // An index past the end counts as undefined, so a shorter result after the pass shows up as
    // lost bytes.
    return d.empty() ? i < data.size() : i < d.size() && d[i];
  };
  for (size_t w = 0; w < ra.size(); w += 4) {
    // The last group is shorter when the size is not a multiple of 4.
    size_t n = std::min<size_t>(4, ra.size() - w);
    uint32_t a = 0, b = 0;
    bool any = false, lost = false;
    for (size_t k = 0; k < n; k++) {
      if (!defined(rd, ra, w + k))
        continue;
      any = true;
      lost |= !defined(td, ta, w + k);
      // Bytes the reference left undefined stay zero in both words, so they can never cause a
      // mismatch.
      a |= uint32_t(ra[w + k]) << (8 * k);
      b |= uint32_t(w + k < ta.size() ? ta[w + k] : 0) << (8 * k);
    }
    if (!any)
      continue;
    // The tolerance needs all four bytes defined, since a word with gaps filled by zeros is not
    // the float that was stored.
    bool full = n == 4 && defined(rd, ra, w) && defined(rd, ra, w + 1) && defined(rd, ra, w + 2) &&
                defined(rd, ra, w + 3);
    // A byte that was defined before and is undefined after is a fault even if its bits happen to
    // match.
    if (!lost && (a == b || (full && words_close(a, b, ulp))))
      continue;
    // The count covers every differing word, but only the first 8 are described; the caller shares
    // one counter among all the buffers and outputs of an input set.
    if (faults++ < 8) {
      char line[160];
      snprintf(line, sizeof(line), "%s, byte %zu: before 0x%08x, after %s0x%08x\n", what.c_str(), w, a,
               lost ? "undefined " : "", b);
      report += line;
    }
  }
}

const char *status_name(pyr_interp_status s)
{
  switch (s) {
  case pyr_interp_status::ok: return "ok";
  case pyr_interp_status::step_budget: return "step budget";
  case pyr_interp_status::unmodelled: return "unmodelled";
  default: return "error";
  }
}

} // namespace

// Returns at the first input set that fails or cannot be checked, so a pass means that every set
// ran and matched.
pyr_interp_check_result pyr_interp_compare(pyr_shader *before, pyr_shader *after,
                                           const pyr_interp_check_options &o)
{
  uint32_t push_size = o.push_constant_size;
  // The list comes from the shader before the pass and serves both runs, so a pass that removes or
  // changes a buffer variable doesn't alter the inputs.
  std::vector<pyr_interp_buffer_desc> descs = o.buffers.empty() ? buffers_of(before, &push_size) : o.buffers;
  // Called only for the push constant size; the caller's buffer list stands.
  if (!o.buffers.empty())
    buffers_of(before, &push_size);
  for (unsigned set = 0; set < o.num_sets; set++) {
    // Set 5 of base seed 1 uses seed 6, so a reported seed can be run alone as the base seed with
    // one set.
    uint64_t seed = o.seed + set;
    std::mt19937_64 rng(seed);
    pyr_interp_memory in = random_memory(rng, descs, push_size, o);
    // Each run writes its buffers in place and so needs its own copy.
    pyr_interp_memory mb = in, ma = in;
    pyr_interp_result rb = pyr_interp_run(before, o.config, mb);
    pyr_interp_result ra = pyr_interp_run(after, o.config, ma);
    char head[96];
    snprintf(head, sizeof(head), "input set %u (seed %" PRIu64 "): ", set, seed);
    for (const pyr_interp_result *r : {&rb, &ra})
      if (r->status == pyr_interp_status::unmodelled)
        return {pyr_interp_verdict::not_checked,
                std::string(head) + "not checked: " + (r == &rb ? "before" : "after") +
                    " the pass the run met an unmodelled " + r->message};
    // Without a complete reference run there is nothing to compare against, so this is no verdict
    // on the pass.
    if (!rb.ok())
      return {pyr_interp_verdict::not_checked,
              std::string(head) + "not checked: the original stopped (" + status_name(rb.status) + "): " + rb.message};
    if (!ra.ok())
      return {pyr_interp_verdict::failed,
              std::string(head) + "after the pass the run stopped (" + status_name(ra.status) + "): " + ra.message};
    std::string report;
    unsigned faults = 0;
    // Both memories are copies of one input, so index k names the same buffer in each.
    for (size_t k = 0; k < mb.buffers.size(); k++) {
      const pyr_interp_buffer &b = mb.buffers[k], &a = ma.buffers[k];
      compare_bytes("buffer (set " + std::to_string(b.set) + ", binding " + std::to_string(b.binding) +
                        ", index " + std::to_string(b.index) + ")",
                    b.data, b.defined, a.data, a.defined, o.ulp, report, faults);
    }
    for (size_t l = 0; l < rb.outputs.size(); l++) {
      // Stands in for an invocation without outputs after the pass; each byte the original defined
      // there then counts as lost.
      const pyr_interp_output_slots empty;
      const pyr_interp_output_slots &ob = rb.outputs[l], &oa = l < ra.outputs.size() ? ra.outputs[l] : empty;
      compare_bytes("outputs of invocation " + std::to_string(l) + " (16 bytes per location)", ob.data,
                    ob.defined, oa.data, oa.defined, o.ulp, report, faults);
    }
    // Compared exactly and in order; the ulp tolerance does not apply here.
    if (rb.image_writes != ra.image_writes) {
      faults++;
      report += "image stores differ\n";
    }
    if (faults)
      return {pyr_interp_verdict::failed, std::string(head) + "differences: " + std::to_string(faults) + "\n" + report};
  }
  return {pyr_interp_verdict::passed, ""};
}

pyr_interp_check_result pyr_interp_check_pass(const pyr_shader *shader, const pyr_interp_pass &pass,
                                              const pyr_interp_check_options &o)
{
  // The original is cloned too, because it is const and a run renumbers the values of the shader
  // it executes.
  pyr_shader *before = pyr_shader_clone(nullptr, shader);
  pyr_shader *after = pyr_shader_clone(nullptr, shader);
  // The pass's return value is ignored, so a shader it changed without reporting progress is still
  // checked.
  pass(after);
  std::string problems = pyr_validate_shader(after);
  pyr_interp_check_result r;
  if (!problems.empty())
    r = {pyr_interp_verdict::failed, "the shader is invalid after the pass:\n" + problems};
  else
    r = pyr_interp_compare(before, after, o);
  // The clones have no ralloc parent and must be freed here; the result keeps its own strings.
  ralloc_free(before);
  ralloc_free(after);
  return r;
}
