/* Back-end assembly to machine words, through the back end's assembler and
 * encoder; for the tests and the benchmark of the simulated shader processor. */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_parser.h"
#include "zelphi/qsc/qsc_shader.h"

/* The words of text on generation gen; empty, with the reason in *error, when
 * it does not assemble or encode. */
inline std::vector<uint64_t> assemble_words(unsigned gen, const std::string &text, std::string *error) {
  zp_dev_info info = {};
  info.chip = (uint8_t)gen;
  qsc_compiler compiler = {};
  compiler.generation = (uint8_t)gen;
  compiler.device_info = &info;
  auto *variant = (qsc_shader_variant *)rzalloc_size(nullptr, sizeof(qsc_shader_variant));
  variant->stage = 5;
  variant->compiler = &compiler;
  qsc_asm_record rec = {};
  FILE *in = fmemopen((void *)text.data(), text.size(), "r");
  qsc_ir *ir = qsc_parse(variant, &rec, in);
  fclose(in);
  std::vector<uint64_t> words;
  if (!ir) *error = "does not parse";
  if (ir)
    qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
        uint64_t w = 0;
        if (!qsc_isa_encode_instr(gen * 100, i, &w, error)) words.clear();
        if (!error->empty()) break;
        words.push_back(w);
      }
  for (auto *p : rec.buf_init) free(p);
  ralloc_free(variant);
  if (!error->empty()) words.clear();
  return words;
}
