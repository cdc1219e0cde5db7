/* Back-end assembly to machine words, through the back end's assembler and
 * encoder. */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_parser.h"
#include "zelphi/qsc/qsc_shader.h"

/* Assembles text for generation gen into machine words. */
inline std::vector<uint64_t> assemble(unsigned gen, const std::string &text) {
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
  EXPECT_NE(ir, nullptr) << text;
  if (ir)
    qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
        uint64_t w = 0;
        std::string why;
        EXPECT_TRUE(qsc_isa_encode_instr(gen * 100, i, &w, &why)) << why << "\n" << text;
        words.push_back(w);
      }
  for (auto *p : rec.buf_init) free(p);
  ralloc_free(variant);
  return words;
}

