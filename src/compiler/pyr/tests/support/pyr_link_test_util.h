// A linking harness over the interpreter: the producer runs on random
// attributes, every consumer input takes its slot's output of the same
// invocation (interpolation is then the identity), and the consumer runs.
// A pair pass is checked by comparing the consumer's outputs, and the
// producer's fixed-function outputs, before and after it.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pyr_interp.h"
#include "pyr_validate.h"

using pyr_link_pass = std::function<bool(pyr_shader *producer, pyr_shader *consumer)>;

struct pyr_link_check_result {
  pyr_interp_verdict verdict;
  std::string report;
};

struct pyr_link_run {
  pyr_interp_result producer, consumer;
};

// Runs the pair on one input set: four random words per attribute location
// and invocation.
inline pyr_link_run pyr_link_run_pair(pyr_shader *producer, pyr_shader *consumer,
                                      const std::vector<uint32_t> &attributes, uint64_t seed,
                                      unsigned invocations = 4)
{
  std::mt19937_64 rng(seed);
  pyr_interp_config config;
  config.num_invocations = invocations;
  pyr_interp_memory pm;
  pm.inputs.resize(invocations);
  for (unsigned i = 0; i < invocations; i++)
    for (uint32_t loc : attributes)
      for (uint32_t c = 0; c < 4; c++) {
        // Small floats mostly, so that arithmetic stays meaningful.
        const float f = float(int(rng() % 2001) - 1000) / 64.0f;
        uint32_t w;
        memcpy(&w, &f, 4);
        pm.inputs[i].push_back({loc, c, (rng() % 8) ? w : uint32_t(rng())});
      }
  pyr_link_run r;
  r.producer = pyr_interp_run(producer, config, pm);
  pyr_interp_memory cm;
  cm.inputs.resize(invocations);
  for (unsigned i = 0; i < invocations && i < r.producer.outputs.size(); i++) {
    const pyr_interp_output_slots &o = r.producer.outputs[i];
    for (uint32_t loc = 0; loc * 16 < o.data.size(); loc++)
      for (uint32_t c = 0; c < 4; c++) {
        const size_t at = size_t(loc) * 16 + c * 4;
        if (!o.defined[at] && !o.defined[at + 2])
          continue;
        uint32_t w;
        memcpy(&w, &o.data[at], 4);
        cm.inputs[i].push_back({loc, c, w});
      }
  }
  r.consumer = pyr_interp_run(consumer, config, cm);
  return r;
}

// Every word `before` defined must be defined and equal in `after`.
inline std::string pyr_link_compare_outputs(const pyr_interp_result &before, const pyr_interp_result &after,
                                            const char *what, const std::vector<uint32_t> &only = {})
{
  for (unsigned i = 0; i < before.outputs.size(); i++) {
    const pyr_interp_output_slots &b = before.outputs[i];
    for (uint32_t loc = 0; loc * 16 < b.data.size(); loc++) {
      if (!only.empty() && std::find(only.begin(), only.end(), loc) == only.end())
        continue;
      for (uint32_t c = 0; c < 4; c++) {
        uint32_t x, y;
        if (!before.output(i, loc, c, &x))
          continue;
        if (!after.output(i, loc, c, &y))
          return std::string(what) + " output " + std::to_string(loc) + "." + std::to_string(c) + " of invocation " +
                 std::to_string(i) + " became undefined";
        if (x != y)
          return std::string(what) + " output " + std::to_string(loc) + "." + std::to_string(c) + " of invocation " +
                 std::to_string(i) + ": " + std::to_string(x) + " became " + std::to_string(y);
      }
    }
  }
  return "";
}

// Clones the pair, runs the pass on the clones, validates them and compares
// both runs on `sets` input sets.
inline pyr_link_check_result pyr_link_check_pass(const pyr_shader *producer, const pyr_shader *consumer,
                                                 const pyr_link_pass &pass, const std::vector<uint32_t> &attributes,
                                                 unsigned sets = 6)
{
  pyr_shader *p0 = pyr_shader_clone(nullptr, producer), *c0 = pyr_shader_clone(nullptr, consumer);
  pyr_shader *p1 = pyr_shader_clone(nullptr, producer), *c1 = pyr_shader_clone(nullptr, consumer);
  pass(p1, c1);
  pyr_link_check_result out{pyr_interp_verdict::passed, ""};
  std::string invalid = pyr_validate_shader(p1) + pyr_validate_shader(c1);
  if (!invalid.empty())
    out = {pyr_interp_verdict::failed, "invalid after the pass: " + invalid};
  // The producer's outputs fixed function reads.
  const std::vector<uint32_t> fixed = {VARYING_SLOT_POS, VARYING_SLOT_PSIZ, VARYING_SLOT_CLIP_DIST0,
                                       VARYING_SLOT_CLIP_DIST1, VARYING_SLOT_LAYER, VARYING_SLOT_VIEWPORT};
  for (unsigned s = 0; s < sets && out.verdict == pyr_interp_verdict::passed; s++) {
    pyr_link_run before = pyr_link_run_pair(p0, c0, attributes, s + 1);
    pyr_link_run after = pyr_link_run_pair(p1, c1, attributes, s + 1);
    for (const pyr_interp_result *r : {&before.producer, &before.consumer, &after.producer, &after.consumer})
      if (!r->ok()) {
        out = {pyr_interp_verdict::not_checked, "not checked: " + r->message};
        break;
      }
    if (out.verdict != pyr_interp_verdict::passed)
      break;
    std::string d = pyr_link_compare_outputs(before.consumer, after.consumer, "consumer");
    if (d.empty())
      d = pyr_link_compare_outputs(before.producer, after.producer, "producer", fixed);
    if (!d.empty())
      out = {pyr_interp_verdict::failed, d + " (input set " + std::to_string(s + 1) + ")"};
  }
  for (pyr_shader *s : {p0, c0, p1, c1})
    ralloc_free(s);
  return out;
}
