// The translation driver: header checks, the builder, the fixed sequence of
// passes over the words and the clean-up of the new shader; the module dump
// and replacement of the debugging settings.
#include "compiler/spirv/spirv_to_pyr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/spirv/xlt_private.h"
#include "util/hash_table.h"
#include "util/memstream.h"
#include "util/os_misc.h"
#include "util/set.h"
#include "util/u_debug.h"
#include "util/zuna_blake3.h"

// The largest id SPIR-V allows a module to declare.
static constexpr uint32_t XLT_MAX_ID_BOUND = 4194303;

// Set of XLT_DEBUG_* bits. It is zero until initialize_zuna_spirv_debug has run, which
// spirv_to_pyr does before anything else.
uint32_t zuna_spirv_debug;

static const debug_flag_desc zuna_spirv_debug_control[] = {
    {"structured", XLT_DEBUG_STRUCTURED, "Print information of the SPIR-V structured control flow parsing"},
    {"values", XLT_DEBUG_VALUES, "Print information of the SPIR-V values"},
    {"asm", XLT_DEBUG_ASM, "Print the SPIR-V assembly"},
    {"offsets", XLT_DEBUG_OFFSETS, "Print the SPIR-V assembly with offsets"},
    {"color", XLT_DEBUG_COLOR, "Debug in color, if available"},
    DEBUG_NAMED_VALUE_END,
};

// Reads the option once per process, even when several threads translate at the same time; later
// callers wait until the first has stored the flags. An unset option gives 0.
void initialize_zuna_spirv_debug()
{
  static std::once_flag once;
  std::call_once(once, [] {
    const char *text = debug_get_option_cached("ZUNA_SPIRV_DEBUG", nullptr);
    zuna_spirv_debug =
        uint32_t(debug_parse_flags_option("ZUNA_SPIRV_DEBUG", text, zuna_spirv_debug_control, 0));
  });
}

// A header that is not SPIR-V's is reported like every other translation
// error, at the offending word, and as the one log line naming the refusal.
__attribute__((format(printf, 2, 3))) static void log_refusal(xlt_builder *b, const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  xlt_log_refusal(b, fmt, args);
  va_end(args);
}

// `offset` is in bytes from the start of the module, so words[3] is reported at 12. It is stored
// in the builder first, where the logging code can find it.
__attribute__((format(printf, 3, 4))) static void header_error(xlt_builder *b, size_t offset, const char *fmt, ...)
{
  b->spirv_offset = offset;
  va_list args;
  va_start(args, fmt);
  xlt_log_err(b, XLT_DEBUG_ERROR, "SPIR-V ERROR:\n", fmt, args);
  va_end(args);
  // The argument list is started a second time because the first logging call may have consumed
  // it, and a used va_list can't be read again.
  va_start(args, fmt);
  xlt_log_refusal(b, fmt, args);
  va_end(args);
}

// Checks the five header words and sets up the state for one translation. Returns null, with
// everything freed, on a bad header or a failed allocation. The builder keeps `words` and
// `entry_point_name` as pointers, so both must outlive it. Everything else allocated here is a
// child of the builder, so freeing the builder is enough.
xlt_builder *xlt_create_builder(const uint32_t *words, size_t word_count, zuna_shader_stage stage,
                                const char *entry_point_name,
                                const xlt_translate_options *options)
{
  xlt_builder *b = rzalloc(nullptr, xlt_builder);
  if (!b)
    return nullptr;
  b->words = words;
  b->word_count = word_count;
  b->entry_point_stage = stage;
  b->entry_point_name = entry_point_name;
  b->current_file = nullptr;
  b->current_line = -1;
  b->current_col = -1;
  pyr_list_init(&b->functions);
  // The callback reports the header errors below.
  b->options = *options;

  // The checks run in a fixed order and only the first failure is reported. The length comes first
  // because the others read words[0] to words[4]; a module of exactly five words is refused too,
  // as it holds no instruction.
  bool fail = true;
  if (word_count <= 5)
    log_refusal(b, "%zu words hold no module header", word_count);
  else if (words[0] != SpvMagicNumber)
    header_error(b, 0, "words[0] was 0x%x, want 0x%x", words[0], SpvMagicNumber);
  else if (words[1] < 0x10000)
    header_error(b, 4, "version was 0x%x, want >= 0x10000", words[1]);
  else if (words[4] != 0)
    header_error(b, 16, "words[4] was %u, want 0", words[4]);
  else if (words[3] > XLT_MAX_ID_BOUND)
    header_error(b, 12, "id bound was %u, want <= %u", words[3], XLT_MAX_ID_BOUND);
  else
    fail = false;
  if (fail) {
    ralloc_free(b);
    return nullptr;
  }

  b->spirv_version = words[1];
  // The upper half of words[2] identifies the generator and the lower half its version: 0x0008000A
  // gives generator 8, version 10.
  b->generator_id = uint16_t(words[2] >> 16);
  b->generator_version = uint16_t(words[2]);
  b->value_id_bound = words[3];
  // A module cannot define more ids than it has words.
  linear_opts lopts = {uint32_t(144 * (size_t(b->value_id_bound) < word_count
                                           ? size_t(b->value_id_bound) : word_count))};
  // The size hint is at most 144 * 4194303 = 603979632, which fits in 32 bits. Taking the smaller
  // of the two counts keeps a short module with a huge id bound from asking for a large buffer.
  b->lin_ctx = linear_context_with_opts(b, &lopts);
  // An id bound of 0 passes the header checks, so at least one entry is allocated. The entries
  // start zeroed.
  b->values = rzalloc_array(b, xlt_value, b->value_id_bound ? b->value_id_bound : 1);
  if (!b->lin_ctx || !b->values) {
    ralloc_free(b);
    return nullptr;
  }

  b->supported_capabilities = options->capabilities ? *options->capabilities : implemented_capabilities;
  // Follows library mode even when the caller supplied its own capabilities. The set was copied,
  // so the caller's is not changed.
  b->supported_capabilities.Linkage = options->library_mode;

  // The workarounds depend on which generator wrote the module and in what version. For generator
  // 8, version 10, the stray-return one applies (10 < 11) but the barrier-scope one does not (10
  // is not below 3).
  const unsigned G = b->generator_id, V = b->generator_version;
  b->wa_compute_barrier_scope = (G == 8 || G == 13) && V < 3;
  b->wa_ignore_workgroup_initializer =
      ((G == 0 && V == 17) || G == 17) && options->environment == PYR_SPIRV_OPENCL;
  b->wa_ignore_stray_return = ((G == 8 || G == 13) && V < 11) || (G == 19 && V < 18);

  // Exists only for Vulkan modules older than 1.4 (0x10400). Elsewhere it stays null, and
  // translate then removes dead variables without a filter.
  if (options->environment == PYR_SPIRV_VULKAN && b->spirv_version < 0x10400)
    b->kept_resource_vars = _zuna_pointer_set_create(b);
  if (options->debug_info)
    b->debug_file_names = _zuna_hash_table_create(b, _zuna_hash_string, _zuna_key_string_equal);
  return b;
}

// ---------------------------------------------------------------------------
// Dump and replacement

// The module goes to a new temporary file that is renamed into place: an
// existing file or symbolic link of that name is replaced, never written
// through, and concurrent dumps of one module do not interleave.
void xlt_dump_shader(xlt_builder *b, const char *directory, const char *name)
{
  char path[4096];
  int n = snprintf(path, sizeof(path), "%s/0x%s.%s", directory, name,
                   _zuna_shader_stage_to_file_ext(b->entry_point_stage));
  // Keeps 8 bytes in reserve for the temporary name, whose suffix takes 7 characters and a
  // terminator.
  if (n < 0 || size_t(n) >= sizeof(path) - 8)
    return;
  char tmp[sizeof(path) + 8];
  snprintf(tmp, sizeof(tmp), "%s.XXXXXX", path);
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0)
    return;
  const char *data = reinterpret_cast<const char *>(b->words);
  size_t left = b->word_count * 4;
  bool ok = true;
  while (left && ok) {
    ssize_t w = write(fd, data, left);
    // An interrupted write moved no data, so it is tried again with the same pointer and length. A
    // write of 0 bytes counts as failure, or the loop might never end.
    if (w < 0 && errno == EINTR)
      continue;
    ok = w > 0;
    if (ok) {
      data += w;
      left -= size_t(w);
    }
  }
  // The file is closed whether or not the writes succeeded, and an error from close also counts,
  // since delayed write errors can surface there.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp, path) != 0) {
    unlink(tmp);
    return;
  }
  xlt_logf(b, XLT_DEBUG_INFO, 0, "SPIR-V shader dumped to %s", path);
}

// Reads a replacement module; null (after a message) when there is none to
// use. The file must be a regular file of whole words.
static uint32_t *read_replacement(xlt_builder *b, const char *dir, const char *hex,
                                  size_t *word_count, char *path, size_t path_size)
{
  const char *ext = _zuna_shader_stage_to_file_ext(b->entry_point_stage);
  int n = snprintf(path, path_size, "%s/0x%s.%s", dir, hex, ext);
  if (n < 0 || size_t(n) >= path_size) {
    xlt_logf(b, XLT_DEBUG_ERROR, 0, "Invalid replacement SPIR-V shader file path length: %s/%s.%s",
             dir, hex, ext);
    return nullptr;
  }
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // waiting for a writer if the name is a FIFO, which the check below then rejects.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    xlt_logf(b, XLT_DEBUG_INFO, 0, "Replacement SPIR-V shader file %s not found.", path);
    return nullptr;
  }
  struct stat st;
  // The opened descriptor is examined, not the path, so the file checked is the one that will be
  // read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    xlt_logf(b, XLT_DEBUG_ERROR, 0, "Replacement SPIR-V shader file %s is not a regular file", path);
    close(fd);
    return nullptr;
  }
  size_t size = size_t(st.st_size);
  if (size == 0) {
    xlt_logf(b, XLT_DEBUG_INFO, 0, "Replacement SPIR-V shader file %s is empty.", path);
    close(fd);
    return nullptr;
  }
  if (size % 4) {
    xlt_logf(b, XLT_DEBUG_ERROR, 0,
             "Replacement SPIR-V shader file %s is not a whole number of words", path);
    close(fd);
    return nullptr;
  }
  uint32_t *buf = static_cast<uint32_t *>(malloc(size));
  if (!buf) {
    xlt_logf(b, XLT_DEBUG_ERROR, 0, "Failed to allocate memory for replacement SPIR-V shader %s", path);
    close(fd);
    return nullptr;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t r = read(fd, reinterpret_cast<char *>(buf) + got, size - got);
    if (r < 0 && errno == EINTR)
      continue;
    // End of file before `size` bytes, as when the file was shortened after fstat, ends the loop
    // and is caught by the length check below.
    if (r <= 0)
      break;
    got += size_t(r);
  }
  close(fd);
  if (got < size) {
    xlt_logf(b, XLT_DEBUG_ERROR, 0, "Failed to read replacement SPIR-V shader file %s", path);
    free(buf);
    return nullptr;
  }
  *word_count = size / 4;
  return buf;
}

// ---------------------------------------------------------------------------
// The passes

static void write_specialization_text(xlt_builder *b, const xlt_specialization *spec)
{
  char *buf = nullptr;
  size_t size = 0;
  u_memstream mem;
  if (!u_memstream_open(&mem, &buf, &size))
    return;
  FILE *f = u_memstream_get(&mem);
  for (uint32_t i = 0; i < spec->num_entries; i++) {
    const xlt_specialization_entry &e = spec->entries[i];
    fprintf(f, "spec[%u] =", e.id);
    const uint8_t *p = static_cast<const uint8_t *>(e.data);
    // An entry without data prints only its "spec[id] =" part, whatever its size says.
    uint32_t left = e.data ? e.size : 0;
    while (left) {
      // Takes the largest piece that fits, so 7 bytes come out as one 8-digit, one 4-digit and one
      // short hex number. memcpy is used because the data need not be aligned; the pieces are read
      // in the host's byte order.
      if (left >= 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        fprintf(f, " 0x%.8x", v);
        p += 4, left -= 4;
      } else if (left >= 2) {
        uint16_t v;
        memcpy(&v, p, 2);
        fprintf(f, " 0x%.4x", v);
        p += 2, left -= 2;
      } else {
        fprintf(f, " 0x%x", *p);
        p += 1, left -= 1;
      }
    }
    fputc('\n', f);
  }
  // The terminator must be written before closing, as the buffer is then copied as a C string. The
  // copy belongs to the shader and outlives the builder; the stream's buffer is freed separately.
  fputc('\0', f);
  u_memstream_close(&mem);
  b->shader->info.spec_text = ralloc_strdup(b->shader, buf);
  free(buf);
}

// Filter for the dead-variable pass: a variable found in the set given as `data` must stay.
static bool can_remove(pyr_variable *var, void *data)
{
  return !_zuna_set_search(static_cast<set *>(data), var);
}

// Push-constant variables that some deref names.
static set *referenced_variables(xlt_builder *b)
{
  set *used = _zuna_pointer_set_create(b);
  pyr_foreach_function_impl(impl, b->shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_deref)
          continue;
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        if (d->deref_type == pyr_deref_type_var)
          _zuna_set_add(used, d->var);
      }
    }
  }
  return used;
}

// Fills in the buffer counts and the push-constant size. Each SSBO or UBO variable counts once,
// arrays included, whether or not it is used.
static void count_resources(xlt_builder *b)
{
  set *used = referenced_variables(b);
  pyr_foreach_shader_variable(var, b->shader) {
    if (var->data.mode == pyr_var_mem_ssbo)
      b->shader->info.num_ssbos++;
    else if (var->data.mode == pyr_var_mem_ubo)
      b->shader->info.num_ubos++;
    else if (var->data.mode == pyr_var_mem_push_const && _zuna_set_search(used, var)) {
      // Only one referenced push-constant block may give the size, so a second one after a nonzero
      // size fails the assertion. Unreferenced blocks are ignored, which lets a module declare
      // several.
      xlt_assert(b, b->shader->num_uniforms == 0);
      b->shader->num_uniforms = glsl_get_explicit_size(glsl_without_array(var->type), false);
    }
  }
}

// Sets the flag when a listed system value or a per-sample input is present. It is only ever
// raised here, so a value set earlier is kept.
static void gather_sample_shading(xlt_builder *b)
{
  auto uses = [](uint32_t mode, const pyr_variable_data &d) {
    return (mode == pyr_var_system_value && (d.location == 29 || d.location == 30)) ||
           (mode == pyr_var_shader_in && d.sample);
  };
  pyr_foreach_shader_variable(var, b->shader) {
    uint32_t mode = var->data.mode;
    if (mode != pyr_var_system_value && mode != pyr_var_shader_in)
      continue;
    bool s = false;
    // A variable with members carries these properties on each member, so they are checked instead
    // of its own data, and one match is enough.
    if (var->num_members) {
      for (unsigned i = 0; i < var->num_members; i++)
        s |= uses(mode, var->members[i]);
    } else {
      s = uses(mode, var->data);
    }
    if (s)
      b->shader->info.fs.uses_sample_shading = true;
  }
}

// Creates the shader and handles the module up to the first instruction that the preamble handler
// does not take, whose address goes out through `types_start`. Capabilities and source language
// are known only after that walk, so the decisions based on them follow it.
void xlt_translate_head(xlt_builder *b, const pyr_compiler_options *compiler_options,
                        const uint8_t digest[32], const uint32_t **types_start)
{
  const zuna_shader_stage stage = b->entry_point_stage;
  const xlt_translate_options &o = b->options;
  // The shader starts as a child of the builder, so a failure at any later point frees both
  // together.
  b->shader = pyr_shader_create(b, stage, compiler_options);
  if (!b->shader)
    xlt_fail(b, "Out of memory");
  pyr_shader_info &info = b->shader->info;
  info.float_controls_execution_mode = o.float_controls_execution_mode;
  if (zuna_shader_stage_is_compute_like(stage))
    info.workgroup_size_variable = true;
  info.shader_index = o.shader_index;
  b->shader->has_debug_info = o.debug_info;
  memcpy(info.source_blake3, digest, sizeof(info.source_blake3));

  const uint32_t *end = b->words + b->word_count;
  const uint32_t *w = xlt_foreach_instruction(b, b->words + 5, end, xlt_handle_preamble_instruction);

  if (b->enabled_capabilities.GroupNonUniform && o.subgroup_size) {
    info.api_subgroup_size = o.subgroup_size;
    info.max_subgroup_size = o.subgroup_size;
  }
  const unsigned G = b->generator_id;
  bool discard_is_demote = compiler_options && compiler_options->discard_is_demote;
  // Any of three cases asks for the conversion: the compiler option, HLSL source from generator 8
  // or 13, or generator 14 without the demote capability enabled. It is then switched on only if
  // demotion is supported.
  if (discard_is_demote || ((G == 8 || G == 13) && b->source_lang == SpvSourceLanguageHLSL) ||
      (G == 14 && !b->enabled_capabilities.DemoteToHelperInvocation))
    b->convert_discard_to_demote = b->supported_capabilities.DemoteToHelperInvocation;
  if (stage == ZUNA_SHADER_MESH || stage == ZUNA_SHADER_TASK)
    info.mesh.nv = b->enabled_capabilities.MeshShadingNV;

  if (!o.library_mode && !b->entry_point)
    xlt_fail(b, "Entry point not found for %s shader \"%s\"", _zuna_shader_stage_to_string(stage),
             b->entry_point_name);
  // Set before the execution modes are handled, so that a count given there replaces this default.
  if (stage == ZUNA_SHADER_GEOMETRY)
    info.gs.invocations = 1;
  if (!o.library_mode)
    xlt_handle_execution_modes(b);
  *types_start = w;
}

// Tests by instruction address whether every value read in the body is defined there. It does not
// use value numbers, so it still works when these are duplicated or out of range.
bool xlt_values_local_by_set(pyr_function_impl *impl)
{
  // Sized for every instruction at once: growing by rehashes cost more
  // than the walk that counts them.
  uint32_t count = 0;
  // The first walk only counts. The definitions must all be collected before any source is tested,
  // since a phi can read a value defined later.
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) count++;
  }
  set *defs = _zuna_pointer_set_create(nullptr);
  _zuna_set_resize(defs, count);
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) _zuna_set_add(defs, instr);
  }
  struct state {
    set *defs;
    bool ok;
  } st = {defs, true};
  auto local = [](pyr_src *src, void *data) {
    state *s = static_cast<state *>(data);
    // The result is accumulated with &, so once a foreign value is found it stays false, even
    // though the outer loops go on.
    s->ok &= _zuna_set_search(s->defs, pyr_def_instr(src->def)) != nullptr;
    return s->ok;
  };
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) pyr_foreach_src(instr, local, &st);
    if (pyr_if *nif = pyr_block_get_following_if(block))
      local(&nif->condition, &st);
  }
  _zuna_set_destroy(defs, nullptr);
  return st.ok;
}

// The same answer by the values' numbers, without hashing: a value is the
// body's when the slot of its number holds it. Gives up (the set answers)
// when two values share a number, a number is past the count, or a source
// reads what is not an instruction's value.
static bool values_local_by_number(pyr_function_impl *impl, bool *ok)
{
  const uint32_t n = impl->ssa_alloc;
  // One bit per value number. With 70 values there are (70 + 63) / 64 = 2 words, and number 69 is
  // bit 5 of the second.
  std::vector<uint64_t> taken((n + 63) / 64);
  // Read only where taken marks a slot written.
  auto slot = std::make_unique_for_overwrite<const pyr_def *[]>(n ? n : 1);
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      const pyr_def *def = pyr_instr_def(instr);
      if (!def)
        continue;
      const uint32_t i = def->index;
      // The range test comes first because it guards the access to `taken`. A repeated number
      // would overwrite a slot, so the slower method has to decide.
      if (i >= n || (taken[i / 64] >> (i % 64) & 1))
        return false;
      taken[i / 64] |= uint64_t(1) << (i % 64);
      slot[i] = def;
    }
  }
  bool answered = true;
  *ok = true;
  const auto local = [&](pyr_src *src) {
    const pyr_def *d = src->def;
    // Checks that the instruction derived from `d` really has `d` as its result; otherwise its
    // number means nothing here and the question is left undecided.
    if (d && pyr_instr_def(pyr_def_instr(d)) != d) {
      answered = false;
      return false;
    }
    // A null source gets number n, which fails the range test, so the answer is "not local"
    // without touching the tables.
    const uint32_t i = d ? d->index : n;
    *ok = d && i < n && (taken[i / 64] >> (i % 64) & 1) && slot[i] == d;
    return *ok;
  };
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      // The visit stops either because a foreign value was found, which is a final answer, or
      // because the method gave up; `answered` tells the two apart.
      if (!pyr_visit_srcs(instr, local))
        return answered;
    }
    if (pyr_if *nif = pyr_block_get_following_if(block)) {
      if (!local(&nif->condition))
        return answered;
    }
  }
  return true;
}

bool xlt_values_local(pyr_function_impl *impl)
{
  // Left uninitialized on purpose: it is read only when the first method returns true, and by then
  // it has been set.
  bool ok;
  return values_local_by_number(impl, &ok) ? ok : xlt_values_local_by_set(impl);
}

// Every value an instruction or an if of a body reads is defined in that
// body. The handlers refuse values of another function where they look them
// up; this keeps any other way a malformed module finds from reaching the
// passes, which number values per body.
static void check_values_local(xlt_builder *b)
{
  pyr_foreach_function_impl(impl, b->shader) {
    xlt_fail_if(b, !xlt_values_local(impl), "A value is used outside the function that defines it");
  }
}

// Everything after the header checks; failures unwind out of it.
static void translate(xlt_builder *b, const xlt_specialization *specialization,
                      const pyr_compiler_options *compiler_options, const blake3_hash digest)
{
  const zuna_shader_stage stage = b->entry_point_stage;
  const xlt_translate_options &o = b->options;
  const uint32_t *end = b->words + b->word_count;
  const uint32_t *w;
  // Must come first, since it creates the shader and finds where the types begin.
  xlt_translate_head(b, compiler_options, digest, &w);
  pyr_shader_info &info = b->shader->info;

  // Types, constants and variables.
  b->specializations = specialization;
  w = xlt_foreach_instruction(b, w, end, xlt_handle_variable_or_type_instruction);
  if (!o.library_mode) {
    // These modes refer to ids, so they can be handled only now that the constants have been read.
    xlt_handle_execution_modes_with_ids(b);
    xlt_apply_workgroup_size_builtin(b);
  }

  // Result types of every body instruction before any body is translated,
  // so forward references have types.
  xlt_foreach_instruction(b, w, end, xlt_set_instruction_result_type);

  xlt_build_cfg(b, w, end);
  if (!o.library_mode) {
    xlt_assert(b, b->entry_point->value_type == xlt_value_type_function);
    // Seeds the loop below: outside library mode, only functions marked as called are translated.
    b->entry_point->func->called = true;
  }
  // Repeats because a body translated late in a round can mark a function that the round had
  // already passed. The loop ends when no wanted function is left without a body, and therefore
  // relies on body_done being set by the translation.
  for (bool progress = true; progress;) {
    progress = false;
    pyr_list_foreach(xlt_function, func, &b->functions) {
      if (func->body_done || !(func->called || o.library_mode))
        continue;
      // Entries are dropped before each function, so none of them carries over from one body to
      // the next.
      if (b->debug_file_names)
        _zuna_hash_table_clear(b->debug_file_names, nullptr);
      xlt_function_emit(b, func, xlt_handle_body_instruction);
      progress = true;
    }
  }

  if (specialization)
    write_specialization_text(b, specialization);
  info.name = b->source_name ? ralloc_strdup(b->shader, b->source_name) : nullptr;

  if (!o.library_mode)
    xlt_finish_entry_point(b);
  if (zuna_spirv_debug & XLT_DEBUG_VALUES)
    xlt_dump_values(b, stdout);
  // Must stay ahead of the first pass below, as the passes work on value numbers that have meaning
  // only within a body.
  check_values_local(b);

  bool malformed = false;
  // `malformed` is only ever examined after the pass, and then turned into an ordinary translation
  // failure.
  pyr_lower_goto_ifs(b->shader, &malformed);
  xlt_fail_if(b, malformed, "Unstructured control flow that cannot be structurized");
  if (stage == ZUNA_SHADER_RAYGEN || stage == ZUNA_SHADER_MISS)
    pyr_remove_dead_variables(b->shader, pyr_var_ray_hit_attrib, nullptr);
  // The range test relies on the ray-tracing stages being numbered consecutively from raygen to
  // callable.
  if (stage >= ZUNA_SHADER_RAYGEN && stage <= ZUNA_SHADER_CALLABLE)
    pyr_remove_dead_variables(b->shader, pyr_var_shader_call_data, nullptr);
  pyr_lower_continue_constructs(b->shader);
  // For these older modules, unused variables are removed except for inputs, outputs, system
  // values and function temporaries, and except for those in kept_resource_vars. This has to
  // precede count_resources, which counts whatever declarations remain.
  if (!o.library_mode && b->spirv_version < 0x10400) {
    uint32_t modes = ~uint32_t(pyr_var_system_value | pyr_var_shader_in | pyr_var_shader_out |
                               pyr_var_function_temp);
    const pyr_remove_dead_variables_options keep = {can_remove, b->kept_resource_vars};
    pyr_remove_dead_variables(b->shader, modes, b->kept_resource_vars ? &keep : nullptr);
  }
  // Runs before dead-code removal, so a push-constant block named only by a deref that is about to
  // be removed still sets the size.
  count_resources(b);
  pyr_opt_dce(b->shader);
  if (stage == ZUNA_SHADER_FRAGMENT)
    gather_sample_shading(b);
  if (o.use_dx_source_hash && b->dx_source_hash_kind) {
    // The hash in use here has only 8 bytes, so the field is cleared first to keep bytes of the
    // BLAKE3 digest out of the rest.
    memset(info.source_blake3, 0, sizeof(info.source_blake3));
    memcpy(info.source_blake3, &b->dx_source_hash, 8);
    info.source_hash_kind = uint8_t(b->dx_source_hash_kind);
  }
}

// Translates a module and returns a shader that the caller owns, or null on failure. Header
// problems end it before the try block; later ones arrive as xlt_failure and free the builder,
// including the unfinished shader.
pyr_shader *spirv_to_pyr(const uint32_t *words, size_t word_count,
                         const xlt_specialization *specialization, zuna_shader_stage stage,
                         const char *entry_point_name, const xlt_translate_options *options,
                         const pyr_compiler_options *compiler_options)
{
  initialize_zuna_spirv_debug();
  xlt_builder *b = xlt_create_builder(words, word_count, stage, entry_point_name, options);
  if (!b)
    return nullptr;
  if (zuna_spirv_debug & XLT_DEBUG_ASM)
    spirv_print_asm(stderr, words, word_count);

  try {
    // The digest names the dump and the replacement.
    blake3_hash digest;
    _zuna_blake3_compute(words, word_count * 4, digest);
    // 32 digest bytes give 64 hex digits, plus the terminator.
    char hex[65];
    _zuna_blake3_format(hex, digest);
    if (const char *dir = os_get_option_secure("ZUNA_SPIRV_DUMP_PATH"))
      xlt_dump_shader(b, dir, hex);
    const char *read_dir = options->skip_replacement ? nullptr : os_get_option_secure("ZUNA_SPIRV_READ_PATH");
    if (read_dir) {
      char path[4096];
      size_t count = 0;
      if (uint32_t *buf = read_replacement(b, read_dir, hex, &count, path, sizeof(path))) {
        xlt_logf(b, XLT_DEBUG_INFO, 0, "Replacing shader 0x%s with contents of %s", hex, path);
        // The first builder is no longer needed, as the replacement is translated from the start
        // with a builder of its own. Its digest is then also that of the replacement's words, not
        // of the original module.
        ralloc_free(b);
        xlt_translate_options copy = *options;
        // Limits the recursion to one level; without it, a replacement could be replaced in turn,
        // and one stored under its own digest would recurse without end.
        copy.skip_replacement = true;
        pyr_shader *s = spirv_to_pyr(buf, count, specialization, stage, entry_point_name, &copy,
                                     compiler_options);
        // Freed only after the nested call, because the nested builder reads these words in place.
        free(buf);
        return s;
      }
    }
    translate(b, specialization, compiler_options, digest);
  } catch (const xlt_failure &) {
    ralloc_free(b);
    return nullptr;
  }
  pyr_shader *shader = b->shader;
  // The shader must be detached before its parent, the builder, is freed, or it would be freed
  // along with it.
  ralloc_steal(nullptr, shader);
  ralloc_free(b);
  return shader;
}
