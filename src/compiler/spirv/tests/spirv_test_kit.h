// Test kit of the front end: a capturing diagnostic callback, SPIR-V from
// spirv-as, the corpus compiled by the build, and the translation up to the
// types section with its builder kept for inspection.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/glsl_types.h"
#include "compiler/spirv/xlt_private.h"
#include "util/ralloc.h"

struct Diagnostic {
  int level;
  size_t offset;
  std::string text;
};

struct Capture {
  std::vector<Diagnostic> messages;

  static void callback(void *data, int level, size_t offset, const char *text)
  {
    static_cast<Capture *>(data)->messages.push_back({level, offset, text});
  }
  // The first message of the level containing the text, or null.
  const Diagnostic *find(int level, const std::string &part) const
  {
    for (const Diagnostic &d : messages)
      if (d.level == level && d.text.find(part) != std::string::npos)
        return &d;
    return nullptr;
  }
  bool has_error() const
  {
    for (const Diagnostic &d : messages)
      if (d.level == XLT_DEBUG_ERROR)
        return true;
    return false;
  }
  std::string all() const
  {
    std::string s;
    for (const Diagnostic &d : messages)
      s += std::to_string(d.level) + ": " + d.text + "\n";
    return s;
  }
};

// The driver's options record, reporting into the capture.
inline xlt_translate_options driver_options(Capture *capture)
{
  xlt_translate_options o = {};
  o.environment = PYR_SPIRV_VULKAN;
  o.relaxed_precision_alu_16bit = true;
  o.ubo_address_format = 7;
  o.ssbo_address_format = 7;
  o.phys_ssbo_address_format = 1;
  o.push_const_address_format = 11;
  o.shared_address_format = 9;
  o.global_address_format = 1;
  o.unread0 = 64;
  o.unread1 = 4;
  o.debug_callback = capture ? Capture::callback : nullptr;
  o.debug_callback_data = capture;
  return o;
}

inline std::vector<uint32_t> read_words(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Assembles SPIR-V text with spirv-as (no validation: edge cases are often
// invalid modules).
inline std::vector<uint32_t> assemble(const std::string &text, const char *env = "spv1.6")
{
  char dir[] = "/tmp/spirv_as_XXXXXX";
  if (!mkdtemp(dir))
    return {};
  std::string in = std::string(dir) + "/in.spvasm", out = std::string(dir) + "/out.spv";
  std::ofstream(in) << text;
  std::string cmd = std::string("spirv-as --target-env ") + env + " -o " + out + " " + in;
  int rc = system(cmd.c_str());
  std::vector<uint32_t> words = rc == 0 ? read_words(out) : std::vector<uint32_t>{};
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir);
  EXPECT_EQ(rc, 0) << text;
  return words;
}

// A word-level module: the header, then instructions appended one by one.
struct Words {
  std::vector<uint32_t> w;
  explicit Words(uint32_t bound, uint32_t version = 0x10000)
      : w{SpvMagicNumber, version, 0, bound, 0} {}
  Words &op(SpvOp op, std::vector<uint32_t> operands)
  {
    w.push_back(uint32_t(operands.size() + 1) << 16 | op);
    w.insert(w.end(), operands.begin(), operands.end());
    return *this;
  }
  // A string operand: its words, NUL included.
  static std::vector<uint32_t> str(const std::string &s)
  {
    std::vector<uint32_t> out(s.size() / 4 + 1, 0);
    memcpy(out.data(), s.data(), s.size());
    return out;
  }
  Words &op_str(SpvOp o, std::vector<uint32_t> pre, const std::string &s, std::vector<uint32_t> post = {})
  {
    auto t = str(s);
    pre.insert(pre.end(), t.begin(), t.end());
    pre.insert(pre.end(), post.begin(), post.end());
    return op(o, pre);
  }
};

// A builder that went through the translation head (or failed in it).
struct Head {
  xlt_builder *b = nullptr;
  bool failed = false;
  ~Head() { ralloc_free(b); }
  pyr_shader_info &info() { return b->shader->info; }
};

inline void run_head(Head &h, const std::vector<uint32_t> &words, zuna_shader_stage stage,
                     const xlt_translate_options &o, const char *name = "main")
{
  h.b = xlt_create_builder(words.data(), words.size(), stage, name, &o);
  ASSERT_NE(h.b, nullptr);
  uint8_t digest[32] = {};
  const uint32_t *types;
  try {
    xlt_translate_head(h.b, nullptr, digest, &types);
  } catch (const xlt_failure &) {
    h.failed = true;
  }
}

struct CorpusModule {
  std::string file, stage, entry, path;
  std::vector<std::string> capabilities, modes;
  std::vector<uint32_t> words;
};

inline zuna_shader_stage stage_of(const std::string &s)
{
  if (s == "vert") return ZUNA_SHADER_VERTEX;
  if (s == "tesc") return ZUNA_SHADER_TESS_CTRL;
  if (s == "tese") return ZUNA_SHADER_TESS_EVAL;
  if (s == "geom") return ZUNA_SHADER_GEOMETRY;
  if (s == "frag") return ZUNA_SHADER_FRAGMENT;
  return ZUNA_SHADER_COMPUTE;
}

inline std::vector<std::string> split(const std::string &s, char sep)
{
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep))
    if (!part.empty())
      out.push_back(part);
  return out;
}

// The corpus as the build compiled it; empty when the build has no corpus.
inline const std::vector<CorpusModule> &corpus()
{
  static const std::vector<CorpusModule> modules = [] {
    std::vector<CorpusModule> m;
    std::string dir = std::string(OMBREL_BUILD_DIR) + "/spirv_corpus/";
    std::ifstream f(dir + "corpus.tsv");
    std::string line;
    while (std::getline(f, line)) {
      std::vector<std::string> col;
      std::stringstream ss(line);
      std::string c;
      while (std::getline(ss, c, '\t'))
        col.push_back(c);
      col.resize(6);
      CorpusModule cm{col[0], col[1], col[2], col[5], split(col[3], ','), split(col[4], ';'), {}};
      cm.words = read_words(dir + cm.file);
      m.push_back(std::move(cm));
    }
    return m;
  }();
  return modules;
}

#define REQUIRE_CORPUS()                                                        \
  do {                                                                         \
    if (corpus().empty())                                                      \
      GTEST_SKIP() << "no shader corpus in this build";                        \
  } while (0)

struct GlslTypes : ::testing::Test {
  static void SetUpTestSuite() { glsl_type_singleton_init_or_ref(); }
};
