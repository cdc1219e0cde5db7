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
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "pyr_interp.h"
#include "pyr_validate.h"
#include "compiler/spirv/xlt_private.h"
#include "spirv_driver_options.h"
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
  xlt_translate_options o = driver_translate_options();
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

// A type record made by hand, as the types section would.
inline xlt_type *make_type(xlt_builder *b, xlt_base_type base, const glsl_type *t)
{
  xlt_type *x = linear_zalloc(b->lin_ctx, xlt_type);
  x->base_type = base;
  x->type = t;
  return x;
}

// A builder that went through the translation head (or failed in it).
struct Head {
  xlt_builder *b = nullptr;
  bool failed = false;
  const uint32_t *types = nullptr; // the first instruction after the preamble
  ~Head() { ralloc_free(b); }
  pyr_shader_info &info() { return b->shader->info; }
};

inline void run_head(Head &h, const std::vector<uint32_t> &words, zuna_shader_stage stage,
                     const xlt_translate_options &o, const char *name = "main")
{
  h.b = xlt_create_builder(words.data(), words.size(), stage, name, &o);
  ASSERT_NE(h.b, nullptr);
  uint8_t digest[32] = {};
  try {
    xlt_translate_head(h.b, nullptr, digest, &h.types);
  } catch (const xlt_failure &) {
    h.failed = true;
  }
}

// A translation head over a preamble with the given capabilities, a function
// body to build into, and hand-made types and constants from id 20 on.
struct BodyKit {
  Capture c;
  Head h;
  xlt_builder *b = nullptr;
  uint32_t next_id = 20;
  xlt_type *uint_type = nullptr;

  void start(zuna_shader_stage stage, std::vector<SpvCapability> caps = {},
             uint32_t environment = PYR_SPIRV_VULKAN, uint32_t generator = 0, bool debug_info = false)
  {
    Words w(4096);
    w.w[2] = generator;
    const bool kernel = stage == ZUNA_SHADER_KERNEL;
    if (kernel)
      w.op(SpvOpCapability, {SpvCapabilityKernel}).op(SpvOpCapability, {SpvCapabilityAddresses});
    else
      w.op(SpvOpCapability, {SpvCapabilityShader});
    for (SpvCapability cap : caps)
      w.op(SpvOpCapability, {cap});
    w.op(SpvOpMemoryModel, {kernel ? 2u : 0u, kernel ? 2u : 1u});
    xlt_translate_options o = driver_options(&c);
    o.library_mode = true;
    o.environment = environment;
    o.debug_info = debug_info;
    run_head(h, w.w, stage, o);
    ASSERT_FALSE(h.failed) << c.all();
    b = h.b;
    pyr_function_impl *impl = pyr_function_impl_create(pyr_function_create(b->shader, "f"));
    b->nb = pyr_builder_create(impl);
    b->nb.cursor = pyr_after_impl(impl);
    uint_type = type(glsl_uvec_type(1), xlt_base_type_scalar);
  }
  xlt_type *type(const glsl_type *t, xlt_base_type base)
  {
    xlt_type *x = make_type(b, base, t);
    x->id = next_id;
    if (base == xlt_base_type_scalar)
      x->length = 1;
    b->values[next_id].value_type = xlt_value_type_type;
    b->values[next_id++].type = x;
    return x;
  }
  uint32_t constant(uint64_t value, xlt_type *t = nullptr)
  {
    xlt_value &v = b->values[next_id];
    v.value_type = xlt_value_type_constant;
    v.type = t ? t : uint_type;
    v.constant = linear_zalloc(b->lin_ctx, pyr_constant);
    v.constant->values[0].u64 = value;
    return next_id++;
  }
  // A fresh id holding an IR value of the type, or only typed.
  uint32_t value(pyr_def *def, xlt_type *t)
  {
    b->values[next_id].type = t;
    xlt_push_pyr_ssa(b, next_id, def);
    return next_id++;
  }
  uint32_t result(xlt_type *t)
  {
    b->values[next_id].type = t;
    return next_id++;
  }
  // Runs a barrier instruction whose operands are constants.
  bool run(SpvOp op, std::vector<uint64_t> operands)
  {
    std::vector<uint32_t> w = {uint32_t(operands.size() + 1) << 16 | op};
    for (uint64_t v : operands)
      w.push_back(constant(v));
    try {
      return xlt_handle_barrier_instruction(b, op, w.data(), unsigned(w.size()));
    } catch (const xlt_failure &) {
      return false;
    }
  }
  std::vector<pyr_intrinsic_instr *> intrinsics()
  {
    std::vector<pyr_intrinsic_instr *> out;
    pyr_foreach_block(block, b->nb.impl) pyr_foreach_instr(instr, block) if (instr->type == pyr_instr_type_intrinsic)
        out.push_back(pyr_instr_as_intrinsic(instr));
    return out;
  }
  // The indices of the barriers emitted so far: exec, mem scope, semantics, modes.
  std::vector<std::vector<uint32_t>> barriers()
  {
    std::vector<std::vector<uint32_t>> out;
    for (pyr_intrinsic_instr *i : intrinsics())
      if (i->intrinsic == pyr_intrinsic_barrier)
        out.push_back({i->const_index[0], i->const_index[1], i->const_index[2], i->const_index[3]});
    return out;
  }
};

// The tool's output when it fails, else "" (its output in *out when given).
inline std::string run_tool(const std::string &cmd, std::string *captured = nullptr)
{
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p)
    return "popen failed";
  char buf[512];
  while (fgets(buf, sizeof(buf), p))
    out += buf;
  int rc = pclose(p);
  if (captured)
    *captured = out;
  return rc == 0 ? std::string() : out;
}

// GLSL through glslangValidator, checked by spirv-val.
inline std::vector<uint32_t> compile_glsl(const std::string &src, const char *stage)
{
  char dir[] = "/tmp/spirv_glsl_XXXXXX";
  if (!mkdtemp(dir))
    return {};
  std::string in = std::string(dir) + "/s." + stage, out = std::string(dir) + "/s.spv";
  std::ofstream(in) << src;
  std::string err = run_tool("glslangValidator -V --target-env vulkan1.2 -o " + out + " " + in);
  if (err.empty())
    err = run_tool("spirv-val --target-env vulkan1.2 " + out);
  std::vector<uint32_t> words = err.empty() ? read_words(out) : std::vector<uint32_t>{};
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir);
  EXPECT_EQ(err, "") << src;
  return words;
}

// spirv-val's complaints about a module, "" when it is valid.
inline std::string spirv_val(const std::vector<uint32_t> &words, const char *env)
{
  char path[] = "/tmp/spirv_val_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return "mkstemp failed";
  const ssize_t bytes = ssize_t(words.size() * 4);
  std::string err = write(fd, words.data(), size_t(bytes)) == bytes ? "" : "write failed";
  close(fd);
  if (err.empty())
    err = run_tool(std::string("spirv-val --target-env ") + env + " " + path);
  unlink(path);
  return err;
}

struct CorpusModule {
  std::string file, stage, entry, path;
  std::vector<std::string> capabilities, modes;
  std::vector<uint32_t> words;
  std::string workgroup_size;      // from the built-in or LocalSizeId, as "x y z"
  std::vector<std::string> layout; // "id.member.Decoration=value", member -1 for the type
};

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
      col.resize(8);
      CorpusModule cm{col[0], col[1], col[2], col[5], split(col[3], ','), split(col[4], ';'), {}, col[6],
                      split(col[7], ',')};
      cm.words = read_words(dir + cm.file);
      m.push_back(std::move(cm));
    }
    return m;
  }();
  return modules;
}

// A missing corpus fails rather than skips: a skip would pass every corpus
// test without running one.
#define REQUIRE_CORPUS()                                                        \
  do {                                                                         \
    if (corpus().empty())                                                      \
      GTEST_FAIL() << "no shader corpus in this build (build the "             \
                      "ombrel_spirv_corpus target; OMBREL_CORPUS_DIR names "   \
                      "the GLSL corpus)";                                      \
  } while (0)

struct GlslTypes : ::testing::Test {
  static void SetUpTestSuite() { glsl_type_singleton_init_or_ref(); }
};

// ---------------------------------------------------------------------------
// Function bodies: GLSL through glslangValidator and spirv-val, whole
// translations, and compute shaders run by the IR interpreter.


struct Translated {
  Capture c;
  pyr_shader *shader = nullptr;
  ~Translated() { ralloc_free(shader); }
  std::string error() const
  {
    for (const Diagnostic &d : c.messages)
      if (d.level == XLT_DEBUG_ERROR) {
        std::string t = d.text;
        const std::string head = "SPIR-V parsing FAILED:\n";
        if (t.compare(0, head.size(), head) == 0)
          t = t.substr(head.size());
        while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
          t.pop_back();
        size_t at = t.find("\n");
        t = at == std::string::npos ? t : t.substr(0, at);
        return t.substr(std::min(t.find_first_not_of(' '), t.size()));
      }
    return "";
  }
  std::string ir() const
  {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    pyr_print_shader(shader, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
  pyr_variable *var(const char *name) const
  {
    pyr_foreach_shader_variable(v, shader) if (v->name && !strcmp(v->name, name)) return v;
    return nullptr;
  }
};

inline void translate(Translated &t, const std::vector<uint32_t> &words, zuna_shader_stage stage,
               const char *entry = "main", uint32_t environment = PYR_SPIRV_VULKAN)
{
  xlt_translate_options o = driver_options(&t.c);
  o.environment = environment;
  t.shader = spirv_to_pyr(words.data(), words.size(), nullptr, stage, entry, &o, nullptr);
}

// Every instruction `pick` (called once per instruction, in order) accepts,
// cut to each shorter word count with the cut words made OpNop, translated
// by `run`: an orderly failure or a translation, never a crash. Returns the
// number of cuts.
template <typename Pick, typename Run>
unsigned cut_instructions(const std::vector<uint32_t> &words, Pick pick, Run run)
{
  unsigned cuts = 0;
  for (size_t i = 5; i < words.size(); i += words[i] >> 16) {
    const unsigned op = words[i] & 0xffff, n = words[i] >> 16;
    if (n == 0) {
      ADD_FAILURE() << "an instruction of no words at word " << i;
      break;
    }
    if (!pick(op))
      continue;
    for (unsigned k = 1; k < n; k++) {
      std::vector<uint32_t> cut = words;
      cut[i] = (k << 16) | op;
      for (unsigned j = k; j < n; j++)
        cut[i + j] = (1u << 16) | SpvOpNop;
      Translated t;
      run(t, cut);
      if (!t.shader) {
        EXPECT_NE(t.error(), "") << spirv_op_to_string(SpvOp(op)) << " cut to " << k;
      }
      cuts++;
    }
  }
  return cuts;
}

inline std::vector<uint8_t> words_bytes(const std::vector<uint32_t> &w)
{
  std::vector<uint8_t> b(w.size() * 4);
  if (!w.empty())
    memcpy(b.data(), w.data(), b.size());
  return b;
}

inline std::vector<uint32_t> bytes_words(const std::vector<uint8_t> &b)
{
  std::vector<uint32_t> w(b.size() / 4);
  if (!w.empty())
    memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

// Translates a compute shader and runs it over the buffers (binding order)
// and push constants in subgroups of `subgroup_size`; returns the buffers
// afterwards.
inline std::vector<std::vector<uint32_t>> run_compute(const std::string &glsl, std::vector<std::vector<uint32_t>> buffers,
                                               std::vector<uint32_t> push = {}, uint32_t groups = 1,
                                               uint32_t subgroup_size = 64)
{
  std::vector<uint32_t> words = compile_glsl(glsl, "comp");
  Translated t;
  translate(t, words, ZUNA_SHADER_COMPUTE);
  EXPECT_NE(t.shader, nullptr) << t.c.all();
  if (!t.shader)
    return {};
  EXPECT_PYR_VALID(t.shader);
  pyr_interp_memory mem;
  for (uint32_t i = 0; i < buffers.size(); i++) {
    pyr_interp_buffer buf;
    buf.binding = i;
    buf.data = words_bytes(buffers[i]);
    mem.buffers.push_back(buf);
  }
  mem.push_constants = words_bytes(push);
  pyr_interp_config config;
  config.workgroup_count[0] = groups;
  config.subgroup_size = subgroup_size;
  pyr_interp_result r = pyr_interp_run(t.shader, config, mem);
  EXPECT_TRUE(r.ok()) << r.message << "\n" << t.ir();
  for (const std::string &e : r.events)
    ADD_FAILURE() << e << "\n" << t.ir();
  std::vector<std::vector<uint32_t>> out;
  for (const pyr_interp_buffer &b : mem.buffers)
    out.push_back(bytes_words(b.data));
  return out;
}

// The form the optimization passes meet in the back end: local variables in
// SSA form, copies propagated, constants folded, dead code gone; the shader
// takes the given options.
inline void prepare_for_passes(pyr_shader *s, const pyr_compiler_options *options)
{
  s->options = options;
  pyr_lower_global_vars_to_local(s);
  pyr_lower_vars_to_ssa(s);
  pyr_opt_copy_prop(s);
  pyr_opt_constant_folding(s);
  pyr_opt_remove_phis(s);
  pyr_opt_dce(s);
}

// Random interpreter inputs at the locations of the shader's input variables
// and a few after each, for arrays and matrices.
inline void add_input_locations(pyr_interp_check_options &o, pyr_shader *s)
{
  pyr_foreach_shader_variable(var, s) if ((var->data.mode & pyr_var_shader_in) && var->data.location >= 0)
      for (int k = 0; k < 4; k++) o.input_locations.push_back(uint32_t(var->data.location + k));
}

// Runs each of `count` passes on a copy of the shader as the passes before it
// left it; only copies that changed go through the interpreter. Counts
// progress per pass and the runs the interpreter checked.
inline void run_passes_in_turn(Translated &t, const std::pair<const char *, pyr_interp_pass> *passes, size_t count,
                               const pyr_interp_check_options &o, unsigned *progress, unsigned *checked)
{
  EXPECT_PYR_VALID(t.shader);
  for (size_t p = 0; p < count; p++) {
    SCOPED_TRACE(passes[p].first);
    pyr_shader *after = pyr_shader_clone(nullptr, t.shader);
    if (!passes[p].second(after)) {
      ralloc_free(after);
      continue;
    }
    progress[p]++;
    EXPECT_PYR_VALID(after);
    pyr_interp_check_result r = pyr_interp_compare(t.shader, after, o);
    EXPECT_NE(r.verdict, pyr_interp_verdict::failed) << r.report;
    *checked += r.verdict == pyr_interp_verdict::passed;
    ralloc_free(t.shader);
    t.shader = after;
  }
}
