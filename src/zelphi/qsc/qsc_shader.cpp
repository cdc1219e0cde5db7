/* Back-end shaders, their variants and the compile flow of a variant. */
#include "zelphi/qsc/qsc_shader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/shader_enums.h"
#include "util/log.h"
#include "util/memstream.h"
#include "util/os_misc.h"
#include "util/ralloc.h"
#include "util/zuna_blake3.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_disasm.h"
#include "zelphi/qsc/qsc_disk_cache.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_info.h"
#include "zelphi/qsc/qsc_parser.h"

// Turns a pyr shader into machine-code variants, one per distinct key, and owns what belongs to
// them. A shader takes over its pyr IR; each variant goes through the disk cache or, on a miss,
// through compile, input/output settling, assembly, digest, optional override, listing and
// round-trip check. A vertex variant whose key has no later geometry stages carries a binning twin
// that is compiled after it and freed with it. Lookups by key run under the shader's lock, which
// also covers the compile. The last functions work across a pipeline or beside it: constant-length
// trimming, stream-output linkage and subgroup sizes.
#define TAG "ZUNA"

/* ------------------------------------------------------------------ keys */

bool qsc_shader_key_matches(const struct qsc_shader_key *cached, const struct qsc_shader_key *wanted)
{
   /* the per-texture fields count only where either key says they matter */
   if ((wanted->flags | cached->flags) & QSC_KEY_PER_TEXTURE_FIELDS)
      return memcmp(cached, wanted, sizeof(*cached)) == 0;
   // Keys that differ only in the per-texture fields share a variant here. Since the test above
   // ors both flag words, one side with a per-texture flag is enough to force the comparison of
   // the whole key, byte by byte.
   return cached->flags == wanted->flags;
}

// Decides in create_variant whether a second variant is allocated. For a key it refuses,
// binning_twin stays null, and qsc_shader_get_variant returns null when asked for the binning
// form.
bool qsc_key_has_binning_twin(unsigned stage, const struct qsc_shader_key *key)
{
   return stage == ZUNA_SHADER_VERTEX && !(key->flags & QSC_KEY_LATER_GEOM_STAGES);
}

const char *qsc_variant_stage_name(const struct qsc_shader_variant *v)
{
   switch (v->stage) {
   case ZUNA_SHADER_VERTEX:
      return v->is_binning ? "BVERT" : "VERT";
   case ZUNA_SHADER_TESS_CTRL:
      return "TCS";
   case ZUNA_SHADER_TESS_EVAL:
      return "TES";
   case ZUNA_SHADER_GEOMETRY:
      return "GEOM";
   case ZUNA_SHADER_FRAGMENT:
      return "FRAG";
   case ZUNA_SHADER_COMPUTE:
   case ZUNA_SHADER_KERNEL:
      return "CL";
   default:
      return "???";
   }
}

bool qsc_variant_settle_io(struct qsc_shader_variant *v)
{
   // Both counts are checked before either list is copied, so a failure leaves the pointers and
   // the embedded arrays as they were.
   if (v->inputs_count > QSC_MAX_VARIANT_IO || v->outputs_count > QSC_MAX_VARIANT_IO) {
      zuna_log(ZUNA_LOG_ERROR, TAG, "too many inputs or outputs (%u, %u)", v->inputs_count, v->outputs_count);
      return false;
   }
   // A null pointer means there is nothing to copy, and a pointer already at the embedded array
   // means an earlier call settled it, so calling this again after an override is harmless.
   // memmove allows the source to overlap the embedded array.
   if (v->inputs && v->inputs != v->input_regs)
      memmove(v->input_regs, v->inputs, v->inputs_count * sizeof(qsc_variant_io));
   if (v->outputs && v->outputs != v->output_regs)
      memmove(v->output_regs, v->outputs, v->outputs_count * sizeof(qsc_variant_io));
   // From here on the lists live inside the variant itself and no longer depend on the array the
   // pointer named before.
   v->inputs = v->input_regs;
   v->outputs = v->output_regs;
   return true;
}

/* ------------------------------------------------------- translation */

int (*qsc_translation_stand_in)(struct qsc_shader *shader, struct qsc_shader_variant *v);


/* --------------------------------------------------------------- shaders */

struct qsc_shader *qsc_shader_from_pyr(struct qsc_compiler *compiler, struct pyr_shader *pyr,
                                       const struct qsc_shader_create_info *info)
{
   // On failure null is returned and pyr still belongs to the caller; on success the shader owns
   // it.
   qsc_shader *s = (qsc_shader *)rzalloc_size(nullptr, sizeof(qsc_shader));
   if (!s)
      return nullptr;
   // The mutex is made with new because ralloc memory runs no constructor. For the same reason
   // qsc_shader_destroy must delete it before freeing the shader; ralloc_free alone would leak it.
   s->variant_lock = new std::mutex;
   s->compiler = compiler;
   // Shaders may be created on several threads, so the counter is atomic. Relaxed order is enough,
   // as the number only has to be unique and orders no other memory. Adding 1 gives the first
   // shader id 1 when the counter starts at 0.
   s->id = __atomic_fetch_add(&compiler->next_shader_id, 1, __ATOMIC_RELAXED) + 1;
   s->stage = pyr->info.stage;

   if (const pyr_xfb_info *xfb = pyr->xfb_info) {
      qsc_stream_out_layout &so = s->stream_out;
      // Outputs past QSC_MAX_SO_OUTPUTS are dropped, which keeps the writes to entries within the
      // array.
      unsigned n = std::min<unsigned>(xfb->num_outputs, QSC_MAX_SO_OUTPUTS);
      so.output_count = n;
      for (unsigned b = 0; b < 4; b++) {
         so.buffer_stride[b] = xfb->buffer_info[b].stride / 4;
         so.buffer_stream[b] = xfb->stream_of_buffer[b];
      }
      so.stream_mask = xfb->written_stream_mask;
      for (unsigned i = 0; i < n; i++) {
         const pyr_xfb_output_info &o = xfb->outputs[i];
         // The component mask is reduced to a count, with its position carried by first_component:
         // mask 0b0110 with first component 1 is stored as 2 components from 1. Offsets are
         // divided by four like the strides above, so 12 becomes 3.
         so.entries[i] = qsc_so_pack(o.location, o.first_component, __builtin_popcount(o.comp_mask), o.buffer,
                                     o.offset / 4, xfb->stream_of_buffer[o.buffer & 3]);
      }
   }
   s->create_info = *info;
   s->pyr = pyr;
   // Reparents the IR to the shader, so that ralloc_free in qsc_shader_destroy releases it too.
   // The caller must not free it afterwards.
   ralloc_steal(s, pyr);
   // The digest is computed just when the disk cache or the bisect feature will ask for it, and
   // last, once the stage, stream-output layout, create info and IR are in place.
   if (compiler->disk_cache || qsc_shader_bisect_need_shader_key())
      qsc_shader_compute_cache_digest(s);
   return s;
}

void qsc_shader_destroy(struct qsc_shader *shader)
{
   if (!shader)
      return;
   delete shader->variant_lock;
   ralloc_free(shader);
}

/* -------------------------------------------------------------- variants */

static qsc_shader_variant *alloc_variant(qsc_shader *shader, const qsc_shader_key *key, qsc_shader_variant *main,
                                         void *parent)
{
   // A twin is allocated as a ralloc child of its main variant whatever parent says, so freeing
   // the main variant frees the twin as well.
   qsc_shader_variant *v = (qsc_shader_variant *)rzalloc_size(main ? main : parent, sizeof(*v));
   if (!v)
      return nullptr;
   const pyr_shader *pyr = shader->pyr;
   // The counter is raised first, so ids start at 1; the first vertex variant with a twin takes 1
   // and its twin 2.
   v->id = ++shader->variants_made;
   v->owner_id = shader->id;
   v->shader = shader;
   v->main_variant = main;
   v->is_binning = main != nullptr;
   v->key = *key;
   v->stage = (uint32_t)shader->stage;
   v->compiler = shader->compiler;
   v->shared_half_full_regs = shader->compiler->shared_half_full_regs;
   v->stream_out = shader->stream_out;
   v->name = pyr->info.name ? ralloc_strdup(v, pyr->info.name) : nullptr;
   switch (shader->stage) {
   case ZUNA_SHADER_TESS_CTRL:
   case ZUNA_SHADER_TESS_EVAL:
      v->stage_info.tess.primitive_mode = pyr->info.tess.primitive_mode;
      v->stage_info.tess.tcs_vertices_out = pyr->info.tess.tcs_vertices_out;
      v->stage_info.tess.spacing = pyr->info.tess.spacing;
      v->stage_info.tess.ccw_point_mode = (pyr->info.tess.ccw ? 1 : 0) | (pyr->info.tess.point_mode ? 2 : 0);
      break;
   case ZUNA_SHADER_GEOMETRY:
      v->stage_info.gs.input_primitive = pyr->info.gs.vertices_in;
      v->stage_info.gs.output_primitive = pyr->info.gs.output_primitive;
      v->stage_info.gs.vertices_out = pyr->info.gs.vertices_out;
      v->stage_info.gs.invocations = pyr->info.gs.invocations;
      break;
   case ZUNA_SHADER_FRAGMENT:
      v->need_full_quad =
         pyr->info.fs.needs_full_quad_helper_invocations || pyr->info.fs.require_full_quads;
      break;
   case ZUNA_SHADER_COMPUTE:
   case ZUNA_SHADER_KERNEL:
      v->local_mem_request = shader->local_mem_request;
      break;
   default:
      break;
   }
   v->num_ssbos = pyr->info.num_ssbos;
   // Storage buffers and images are counted together here: 3 buffers and 2 images give 5.
   v->num_ibos = pyr->info.num_ssbos + pyr->info.num_images;
   v->variant_create_info = shader->create_info;
   // A constant layout is allocated for main variants alone; a twin's const_layout pointer stays
   // null.
   if (!main) {
      v->const_layout = (qsc_const_state *)rzalloc_size(v, sizeof(qsc_const_state));
      if (!v->const_layout) {
         ralloc_free(v);
         return nullptr;
      }
      v->const_layout->regions = shader->create_info.const_regions;
      v->const_layout->push_const_mode = shader->create_info.push_const_mode;
      // The memory is zeroed and 0 would read as a real binding, since qsc_shader_assemble tests
      // for binding >= 0. Absence therefore has to be written as -1.
      v->const_layout->large_consts_ubo.binding = -1;
      v->const_layout->driver_param_ubo.binding = -1;
      v->const_layout->prim_map_ubo.binding = -1;
      v->const_layout->prim_param_ubo.binding = -1;
   }
   return v;
}

bool qsc_stage_dump_wanted(unsigned stage, bool internal, uint64_t debug)
{
   // Internal shaders are settled first and answer to their own flag alone, so neither
   // QSC_DBG_DISASM nor a stage flag dumps them. The bool return type turns a set bit at any
   // position of the 64-bit word into true.
   if (internal)
      return debug & QSC_DBG_INTERNAL;
   if (debug & QSC_DBG_DISASM)
      return true;
   switch (stage) {
   case ZUNA_SHADER_VERTEX:
      return debug & QSC_DBG_VS;
   case ZUNA_SHADER_TESS_CTRL:
      return debug & QSC_DBG_TCS;
   case ZUNA_SHADER_TESS_EVAL:
      return debug & QSC_DBG_TES;
   case ZUNA_SHADER_GEOMETRY:
      return debug & QSC_DBG_GS;
   case ZUNA_SHADER_FRAGMENT:
      return debug & QSC_DBG_FS;
   case ZUNA_SHADER_COMPUTE:
   case ZUNA_SHADER_KERNEL:
      return debug & QSC_DBG_CS;
   default:
      return false;
   }
}

bool qsc_shader_dump_wanted(const struct qsc_shader *shader, uint64_t debug)
{
   return qsc_stage_dump_wanted(shader->stage, shader->pyr->info.internal, debug);
}

static const char *shader_label(const qsc_shader *s)
{
   return s->pyr->info.label ? s->pyr->info.label : "";
}

static const char *shader_name(const qsc_shader *s)
{
   return s->pyr->info.name ? s->pyr->info.name : "";
}

/* Parses assembly text into the variant's back-end IR, the header lines
 * filling immediates and inputs from a clean state. */
static qsc_ir *parse_into(qsc_shader_variant *v, FILE *f)
{
   // The input side and the immediates are reset because the text being parsed brings its own. The
   // output list and its count are not touched, so what the compile settled there is what the
   // parser starts from.
   ralloc_free(v->imms);
   v->imms = nullptr;
   v->imm_capacity = v->imm_used = 0;
   v->inputs = nullptr;
   v->inputs_count = v->total_in = 0;
   ralloc_free(v->backend_ir);
   v->backend_ir = nullptr;
   qsc_asm_record rec = {};
   qsc_ir *ir = qsc_parse(v, &rec, f);
   // The record is local and its buffers come from malloc, not ralloc, so they have to be released
   // here whether or not parsing succeeded.
   for (uint32_t *p : rec.buf_init)
      free(p);
   return ir;
}

static void free_code(qsc_shader_variant *v)
{
   ralloc_free(v->code);
   v->code = nullptr;
}

/* Replaces the variant's code with the override file of its digest: -1 a
 * broken override (the variant fails), 0 no file, 1 overridden. */
static int apply_override(qsc_shader_variant *v)
{
   // The file name comes from digest_hex, so qsc_variant_hash must have run. The digest is not
   // recomputed after the override: it keeps naming the compiled code, and the same file is found
   // again on the next run.
   char *path = ralloc_asprintf(v, "%s/%s.asm", qsc_shader_override_path, v->digest_hex);
   FILE *f = path ? fopen(path, "r") : nullptr;
   if (!f) {
      ralloc_free(path);
      return 0;
   }
   qsc_ir *ir = parse_into(v, f);
   fclose(f);
   int result = 1;
   if (!ir) {
      zuna_log(ZUNA_LOG_ERROR, TAG, "Failed to parse %s", path);
      result = -1;
   } else {
      // The compiled code is given up once the text has parsed. If assembly then fails the variant
      // has no usable code left, which is why -1 makes compile_variant fail instead of falling
      // back.
      free_code(v);
      v->code = qsc_shader_assemble(v);
      if (!v->code || !qsc_variant_settle_io(v)) {
         zuna_log(ZUNA_LOG_ERROR, TAG, "Failed to assemble %s", path);
         result = -1;
      }
   }
   ralloc_free(path);
   return result;
}

static uint32_t code_len_dwords(const qsc_shader_variant *v)
{
   /* dwords without trailing all-zero 64-bit words */
   uint32_t n = v->stats.code_bytes / 8;
   // Trailing zero words are left out so that alignment padding does not count. With 128 code
   // bytes there are 16 words; if the last 6 are zero, n drops to 10 and 20 dwords are returned.
   // Code that is all zero gives 0.
   const uint64_t *w = (const uint64_t *)v->code;
   while (n && !w[n - 1])
      n--;
   return n * 2;
}

static bool roundtrip_check(qsc_shader_variant *v)
{
   // Checks that disassembling the code, parsing the text and assembling it again yields the same
   // words. The second variant has its own ralloc root, so it can be thrown away without touching
   // v.
   qsc_shader_variant *copy = (qsc_shader_variant *)rzalloc_size(nullptr, sizeof(*copy));
   if (!copy)
      return false;
   copy->key = v->key;
   copy->stage = v->stage;
   copy->compiler = v->compiler;
   copy->shader = v->shader;
   copy->owner_id = v->owner_id;
   copy->shared_half_full_regs = v->shared_half_full_regs;
   copy->variant_create_info = v->variant_create_info;
   // Borrowed, not copied: the layout stays a ralloc child of the variant that allocated it, so
   // freeing the copy does not free it.
   copy->const_layout = v->const_layout;
   copy->main_variant = v->main_variant;
   copy->is_binning = v->is_binning;

   bool ok = false;
   char *text = nullptr;
   size_t size = 0;
   u_memstream mem;
   if (u_memstream_open(&mem, &text, &size)) {
      qsc_shader_disasm_options(v, v->code, u_memstream_get(&mem), false);
      // The text pointer and size are final only once the stream is closed, so the close must come
      // before fmemopen.
      u_memstream_close(&mem);
   }
   FILE *in = text ? fmemopen(text, size, "r") : nullptr;
   if (!in || !parse_into(copy, in)) {
      zuna_log(ZUNA_LOG_ERROR, TAG, "create_roundtrip_variant: failed to parse initial disassembly");
   } else if (!(copy->code = qsc_shader_assemble(copy))) {
      zuna_log(ZUNA_LOG_ERROR, TAG, "create_roundtrip_variant: failed to assemble parsed initial disassembly");
   } else {
      uint32_t a = code_len_dwords(v), b = code_len_dwords(copy);
      // The lengths are compared first, so memcmp never reads past the shorter code.
      ok = a == b && memcmp(v->code, copy->code, a * 4) == 0;
      if (!ok) {
         zuna_log(ZUNA_LOG_ERROR, TAG, "validate_roundtrip_variant_binary: mismatch between initial and reassembled binary\n");
         // One mark per 64-bit word, up to the longer code. With 20 and 24 dwords n is 12, and
         // words 10 and 11 are marked by the length tests, which also stop the comparison from
         // reading past the trimmed end of either code.
         uint32_t n = std::max(a, b) / 2;
         uint8_t *marks = (uint8_t *)calloc(n ? n : 1, 1);
         const uint64_t *wa = (const uint64_t *)v->code, *wb = (const uint64_t *)copy->code;
         for (uint32_t i = 0; marks && i < n; i++)
            marks[i] = i >= a / 2 || i >= b / 2 || wa[i] != wb[i];
         zuna_log(ZUNA_LOG_ERROR, TAG, "  disassembly of initial binary:");
         validate_print_disasm(v, marks);
         zuna_log(ZUNA_LOG_ERROR, TAG, "  disassembly of reassembled binary:");
         validate_print_disasm(copy, marks);
         free(marks);
      }
   }
   if (in)
      fclose(in);
   // The input stream reads straight from this buffer, so the buffer is freed after the stream is
   // closed.
   free(text);
   copy->const_layout = nullptr;
   ralloc_free(copy);
   return ok;
}

static void keep_and_log_listing(qsc_shader_variant *v, bool dump, bool overridden)
{
   char *text = nullptr;
   size_t size = 0;
   u_memstream mem;
   if (!u_memstream_open(&mem, &text, &size))
      return;
   FILE *f = u_memstream_get(&mem);
   fprintf(f, "Native code%s for unnamed %s shader %s with blake3 %s:\n", overridden ? " (overridden)" : "",
           qsc_variant_stage_name(v), v->name ? v->name : "", v->digest_hex);
   qsc_shader_disasm_options(v, v->code, f, false);
   u_memstream_close(&mem);
   if (v->keep_text)
      v->asm_text = ralloc_strdup(v, text ? text : "");
   // An overridden variant is logged even when no dump was asked for, while one listed just for
   // keep_text is stored and not logged.
   if ((dump || overridden) && text)
      _zuna_log_multiline(ZUNA_LOG_INFO, TAG, text);
   free(text);
}

static bool compile_variant(qsc_shader *shader, qsc_shader_variant *v)
{
   qsc_compiler *compiler = shader->compiler;
   // The steps depend on their order: the lists are settled before assembly, the digest needs the
   // assembled code, the override needs the digest, and the listing and round trip look at the
   // code that will finally be used.
   if (qsc_compile_shader_pyr(compiler, shader, v) != 0) {
      zuna_log(ZUNA_LOG_ERROR, TAG, "compile failed! (%s:%s)", shader_name(shader), shader_label(shader));
      return false;
   }
   if (!qsc_variant_settle_io(v) || !(v->code = qsc_shader_assemble(v))) {
      zuna_log(ZUNA_LOG_ERROR, TAG, "assemble failed! (%s:%s)", shader_name(shader), shader_label(shader));
      ralloc_free(v->backend_ir);
      v->backend_ir = nullptr;
      return false;
   }
   qsc_variant_hash(v);

   bool dump = qsc_shader_dump_wanted(shader, compiler->debug) || qsc_shader_bisect_disasm_select(v);
   bool overridden = false;
   if (qsc_shader_override_path) {
      int r = apply_override(v);
      if (r < 0) {
         ralloc_free(v->backend_ir);
         v->backend_ir = nullptr;
         return false;
      }
      overridden = r > 0;
   }
   if (dump || overridden || v->keep_text)
      keep_and_log_listing(v, dump, overridden);

   bool ok = true;
   if (compiler->debug & QSC_DBG_ASMROUNDTRIP)
      ok = roundtrip_check(v);
   // The back-end IR is needed up to the round-trip check at most; a finished variant keeps its
   // machine code and drops the IR.
   ralloc_free(v->backend_ir);
   v->backend_ir = nullptr;
   return ok;
}

bool qsc_variant_digest(const struct qsc_shader_variant *v, char text[65])
{
   // The digest covers code_bytes bytes, padding and large constants included, plus one byte for
   // the wave width, so equal instructions built for different widths get different digests. If
   // the buffer cannot be allocated, the text is that of an all-zero digest and the result is
   // false.
   size_t n = v->stats.code_bytes;
   uint8_t *buf = (uint8_t *)malloc(n + 1);
   blake3_hash digest;
   if (buf) {
      memcpy(buf, v->code, n);
      buf[n] = v->stats.wide_waves;
      _zuna_blake3_compute(buf, n + 1, digest);
      free(buf);
   } else {
      memset(digest, 0, sizeof(digest));
   }
   _zuna_blake3_format(text, digest);
   return buf != nullptr;
}

void qsc_variant_hash(struct qsc_shader_variant *v)
{
   qsc_variant_digest(v, v->digest_hex);
}

static qsc_shader_variant *create_variant(qsc_shader *shader, const qsc_shader_key *key, bool keep_text,
                                          void *parent)
{
   qsc_shader_variant *v = alloc_variant(shader, key, nullptr, parent);
   if (!v)
      return nullptr;
   v->keep_text = keep_text;
   // The twin is attached before the cache lookup, so qsc_disk_cache_retrieve is handed the main
   // variant with its twin already in place.
   if (qsc_key_has_binning_twin(v->stage, key)) {
      qsc_shader_variant *twin = alloc_variant(shader, key, v, nullptr);
      if (!twin) {
         ralloc_free(v);
         return nullptr;
      }
      twin->keep_text = keep_text;
      v->binning_twin = twin;
   }
   // A hit returns before the IR is finalized, so a shader served wholly from the cache never pays
   // for that step.
   if (qsc_disk_cache_retrieve(shader, v))
      return v;

   qsc_compiler *compiler = shader->compiler;
   // Finalizing works on the IR that the shader's variants share, so it runs once, on the first
   // miss; later variants compile from the finalized IR.
   if (!shader->prepared) {
      qsc_pyr_post_finalize(shader);
      if (compiler->debug & QSC_DBG_DISASM) {
         zuna_log(ZUNA_LOG_INFO, TAG, "dump pyr%d: type=%d", shader->id, shader->stage);
         char *text = pyr_shader_as_str(shader->pyr, nullptr);
         if (text)
            _zuna_log_multiline(ZUNA_LOG_INFO, TAG, text);
         ralloc_free(text);
      }
      if (keep_text)
         v->pyr_text = pyr_shader_as_str(shader->pyr, v);
      shader->prepared = true;
   }
   if (zuna_shader_stage_is_compute_like(shader->stage)) {
      const pyr_shader_info &info = shader->pyr->info;
      for (qsc_shader_variant *w : {v, v->binning_twin}) {
         if (!w)
            continue;
         w->needs_subgroup_shift = shader->needs_subgroup_shift;
         memcpy(w->workgroup_size, info.workgroup_size, sizeof(w->workgroup_size));
         w->workgroup_size_variable = info.workgroup_size_variable;
         w->derivative_linear = info.derivative_group == 2;
         /* Fibers go out in row order, as the subgroup ids and invocations
          * built from the local index take them, but for quad derivatives,
          * whose quads are four consecutive fibers of the tiled order. */
         w->cs_dispatch_order = info.derivative_group != 1;
      }
   }
   v->const_layout->app_ubo_count = std::max<uint32_t>(shader->pyr->info.num_ubos, 1);

   // The main variant is compiled before its twin, and the pair is stored only when both succeed.
   // If either fails, freeing v releases both, so a caller never gets a main variant whose twin is
   // broken.
   if (compile_variant(shader, v) && (!v->binning_twin || compile_variant(shader, v->binning_twin))) {
      qsc_disk_cache_store(shader, v);
      return v;
   }
   ralloc_free(v);
   return nullptr;
}

struct qsc_shader_variant *qsc_shader_create_variant(struct qsc_shader *shader, const struct qsc_shader_key *key,
                                                     bool keep_text)
{
   return create_variant(shader, key, keep_text, nullptr);
}

struct qsc_shader_variant *qsc_shader_get_variant(struct qsc_shader *shader, const struct qsc_shader_key *key,
                                                  bool binning, bool keep_text, qsc_variant_cb cb, void *data)
{
   // Held across the compile as well, so two threads asking for the same key build it once and the
   // second finds it in the list. The callback also runs under this lock and must not call back
   // into this function for the same shader, as std::mutex is not recursive.
   std::lock_guard<std::mutex> lock(*shader->variant_lock);
   for (qsc_shader_variant *v = shader->cached_variants; v; v = v->list_next)
      if (qsc_shader_key_matches(&v->key, key))
         return binning ? v->binning_twin : v;

   // The shader is the ralloc parent, so variants returned here live as long as the shader and are
   // not the caller's to free. keep_text matters just on this path; a cached variant is returned
   // with whatever text it already has. A failed build is not recorded, so the next request tries
   // again.
   qsc_shader_variant *v = create_variant(shader, key, keep_text, shader);
   if (!v)
      return nullptr;
   v->list_next = shader->cached_variants;
   shader->cached_variants = v;
   if (cb) {
      cb(v, data);
      if (v->binning_twin)
         cb(v->binning_twin, data);
   }
   return binning ? v->binning_twin : v;
}

/* -------------------------------------------------------------- assembly */

uint32_t *qsc_shader_assemble(struct qsc_shader_variant *v)
{
   const qsc_compiler *compiler = v->compiler;
   // Needs the back-end IR, so it has to run before compile_variant frees it.
   if (!v->backend_ir || !qsc_collect_info(v))
      return nullptr;
   qsc_variant_info &s = v->stats;
   // Large constants follow the code at a multiple of the constant unit, taking 16 bytes per vec4.
   // With 200 code bytes, a unit of 4 vec4 and 40 constant bytes, the offset is 256 and the size
   // 296; aligning to 16 instructions of 8 bytes then gives 384. The final size must be known
   // before isa_assemble, because the constants are copied into the buffer it returns.
   if (v->large_consts_size) {
      s.large_consts_offset = qsc_align_up(s.code_bytes, compiler->const_unit_vec4 * 16);
      s.code_bytes = s.large_consts_offset + v->large_consts_size;
   }
   s.code_bytes = qsc_align_up(s.code_bytes, compiler->code_align_instrs * 8);

   uint64_t *words = isa_assemble(v, s.code_bytes);
   if (!words)
      return nullptr;
   if (v->large_consts_size && v->large_consts)
      memcpy((uint8_t *)words + s.large_consts_offset, v->large_consts, v->large_consts_size);

   // This has to look at constlen before it is rounded up below. With driver parameters starting
   // at 5 and constlen 5 they are unused, but after rounding to 8 the test would count them as
   // used.
   const qsc_const_state *cs = qsc_variant_const_state(v);
   if (cs) {
      const qsc_const_region &dp = cs->regions.region[QSC_CONST_DRIVER_PARAMS];
      v->uses_driver_params = (dp.size && dp.start < v->constlen) || cs->driver_param_ubo.binding >= 0;
   }
   if (compiler->generation >= 4)
      v->constlen = qsc_align_up(v->constlen, 4);
   s.highest_const = v->constlen;
   v->private_mem_per_wave = compiler->generation >= 6 && !s.wide_private_access &&
                             zuna_shader_stage_is_compute_like((int)v->stage) &&
                             v->stage != ZUNA_SHADER_TASK && v->stage != ZUNA_SHADER_MESH;
   return (uint32_t *)words;
}

/* --------------------------------------------------- pipeline-wide steps */

static void trim_range(uint32_t len[5], unsigned first, unsigned last, uint32_t limit, uint32_t safe,
                       uint32_t *mask)
{
   // Each round lowers one stage to the safe length, so a stage is picked at most once and the
   // loop ends. With lengths 300, 100, 0, 0, 300, limit 512 and safe length 128, the sum is 700:
   // stage 4 wins the tie, the sum becomes 528, then stage 0 is lowered and 356 fits, giving mask
   // 0x11. When no stage is above the safe length, it stops even if the sum is still over the
   // limit.
   for (;;) {
      uint32_t sum = 0;
      for (unsigned i = first; i <= last; i++)
         sum += len[i];
      if (sum <= limit)
         return;
      /* the largest stage still above the safe length; ties go to the later */
      int pick = -1;
      for (unsigned i = first; i <= last; i++)
         if (len[i] > safe && (pick < 0 || len[i] >= len[pick]))
            pick = (int)i;
      if (pick < 0)
         return;
      *mask |= 1u << pick;
      len[pick] = safe;
   }
}

uint32_t qsc_trim_constlen(struct qsc_shader_variant *const variants[6], const struct qsc_compiler *compiler)
{
   uint32_t len[5] = {};
   for (unsigned i = 0; i < 5; i++)
      len[i] = variants[i] ? variants[i]->constlen : 0;
   bool shared = false;
   // Searches from the highest index down and takes the push-constant mode of the first variant
   // present. Index 5 takes part in this choice but not in the lengths, which cover indices 0 to
   // 4.
   for (int i = 5; i >= 0; i--)
      if (variants[i]) {
         shared = variants[i]->variant_create_info.push_const_mode == QSC_PUSH_CONSTS_SHARED;
         break;
      }
   uint32_t size = 0, geom = 0, safe_shared = 0;
   if (shared) {
      size = (uint32_t)compiler->shared_consts_vec4;
      geom = (uint32_t)compiler->shared_consts_geom_vec4;
      safe_shared = qsc_safe_shared_vec4(size, geom);
   }
   // Shared constants come out of the same budgets, so the safe length and both limits shrink by
   // their parts; without them all three subtractions are zero.
   uint32_t safe = compiler->const_limit_safe - safe_shared;
   uint32_t mask = 0;
   // The geometry range is trimmed first, and len keeps its reductions, so the pass over all five
   // stages starts from the shortened lengths and adds to the same mask.
   if (compiler->generation >= 6)
      trim_range(len, 0, 3, compiler->const_limit_geom - geom, safe, &mask);
   trim_range(len, 0, 4, compiler->const_limit_pipeline - size, safe, &mask);
   return mask;
}

void qsc_link_stream_out(struct qsc_shader_linkage *l, const struct qsc_shader_variant *v)
{
   const qsc_stream_out_layout &so = v->stream_out;
   for (unsigned k = 0; k < so.output_count && k < QSC_MAX_SO_OUTPUTS; k++) {
      qsc_stream_out_entry e = so.entries[k];
      uint32_t slot = qsc_so_slot(e);
      if (slot == VARYING_SLOT_POS || slot == VARYING_SLOT_PSIZ)
         continue;
      // Looks for the slot among the variables already linked. If the search reaches the end,
      // nextloc is four past the highest location in use, or 0 for an empty table.
      unsigned idx = 0, nextloc = 0;
      for (; idx < l->cnt; idx++) {
         if (l->var[idx].slot == slot)
            break;
         nextloc = std::max<unsigned>(nextloc, l->var[idx].loc + 4u);
      }
      const qsc_variant_io *out = nullptr;
      for (unsigned o = 0; o < v->outputs_count; o++)
         if (v->outputs[o].slot == slot) {
            out = &v->outputs[o];
            break;
         }
      // An output the shader does not write, or that has no register, gets no linkage entry.
      if (!out || out->regid == QSC_REGID_NONE)
         continue;
      // The mask runs from component 0 through the last captured one, not just over the captured
      // ones: first component 1 with count 2 gives (1 << 3) - 1 = 7.
      uint32_t compmask = (1u << (qsc_so_first_component(e) + qsc_so_component_count(e))) - 1;
      if (idx == l->cnt) {
         // With the table full or no location left below 128, the remaining stream outputs are not
         // looked at either, as this leaves the outer loop.
         if (l->cnt >= QSC_MAX_SO_OUTPUTS || nextloc >= 128)
            break;
         qsc_shader_linkage_var &var = l->var[l->cnt++];
         var.slot = (uint8_t)slot;
         var.regid = out->regid;
         var.compmask = (uint8_t)compmask;
         var.loc = (uint8_t)nextloc;
         // The position of the mask's top bit is the number of locations taken. Mask 7 at nextloc
         // 8 sets bits 8, 9 and 10 of varmask and raises max_location to at least 11.
         unsigned comps = std::max(1, 32 - __builtin_clz(compmask | 1));
         for (unsigned b = nextloc; b < nextloc + comps && b < 128; b++)
            l->varmask[b / 32] |= 1u << (b % 32);
         l->max_location = (uint8_t)std::max<unsigned>(l->max_location, nextloc + __builtin_popcount(compmask));
      } else if (compmask & ~l->var[idx].compmask) {
         // The slot is already linked with fewer components, so its entry is widened in place and
         // keeps its location and register.
         qsc_shader_linkage_var &var = l->var[idx];
         var.compmask |= (uint8_t)compmask;
         unsigned top = 32 - __builtin_clz(var.compmask);
         l->max_location = (uint8_t)std::max<unsigned>(l->max_location, var.loc + top);
      }
   }
}

void qsc_shader_get_subgroup_size(const struct qsc_compiler *compiler, const struct qsc_shader_create_info *info,
                                  unsigned stage, unsigned *subgroup_size, unsigned *max_subgroup_size)
{
   // With a base of 64, setting 0 gives 64 and 64, and setting 2 gives 128 and 128. Setting 1
   // gives size 0 with a maximum of 128 for fragment, compute and kernel shaders, and 64 and 64
   // for other stages. Any other setting leaves both results unwritten.
   const unsigned base = compiler->device_info->threadsize_base;
   switch (info->visible_wave_size) {
   case 0:
      *subgroup_size = *max_subgroup_size = base;
      break;
   case 2:
      *subgroup_size = *max_subgroup_size = 2 * base;
      break;
   case 1:
      if (stage == ZUNA_SHADER_FRAGMENT || stage == ZUNA_SHADER_COMPUTE || stage == ZUNA_SHADER_KERNEL) {
         *subgroup_size = 0;
         *max_subgroup_size = 2 * base;
      } else {
         *subgroup_size = *max_subgroup_size = base;
      }
      break;
   default:
      break;
   }
}
