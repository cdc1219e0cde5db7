/* Variant bodies, pipeline-cache blobs and the back-end disk cache. */
#include "zelphi/qsc/qsc_disk_cache.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_serialize.h"
#include "compiler/shader_enums.h"
#include "util/blob.h"
#include "util/build_id.h"
#include "util/disk_cache.h"
#include "util/ralloc.h"
#include "util/zuna_blake3.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"

/* Limits a body read from outside data must keep. */
#define MAX_CODE_BYTES (1u << 24)
#define MAX_IMMEDIATES (4u * 1024u)

static bool with_immediates(const qsc_compiler *c)
{
   return !c->device_info->load_shader_consts_via_preamble;
}

static void store_body(blob *b, const qsc_shader_variant *v)
{
   blob_write_bytes(b, (const uint8_t *)v + QSC_VARIANT_TAIL_OFFSET, QSC_VARIANT_TAIL_SIZE);
   blob_write_bytes(b, v->code, v->stats.code_bytes);
   if (!v->is_binning)
      blob_write_bytes(b, v->const_layout, sizeof(qsc_const_state));
   if (with_immediates(v->compiler)) {
      blob_write_uint32(b, v->imm_capacity);
      blob_write_bytes(b, v->imms, (size_t)v->imm_capacity * 4);
   }
}

static bool fail(blob_reader *b)
{
   b->overrun = true;
   return false;
}

static size_t remaining(const blob_reader *b)
{
   return b->overrun ? 0 : (size_t)(b->end - b->current);
}

/* Whether a tail read from outside keeps every count within its array. */
/* A bool stored from outside must be 0 or 1 before it is read as one. */
static bool bool_bytes_sane(const void *base, size_t offset, size_t count)
{
   const uint8_t *p = (const uint8_t *)base + offset;
   for (size_t i = 0; i < count; i++)
      if (p[i] > 1)
         return false;
   return true;
}

static bool tail_bools_sane(const qsc_shader_variant *v)
{
   const size_t first = offsetof(qsc_shader_variant, private_mem_per_wave);
   const size_t end = offsetof(qsc_shader_variant, derivative_linear) + 1;
   if (!bool_bytes_sane(v, first, end - first))
      return false;
   for (unsigned i = 0; i < QSC_MAX_VARIANT_IO; i++)
      for (const qsc_variant_io *io : {&v->input_regs[i], &v->output_regs[i]})
         if (!bool_bytes_sane(io, offsetof(qsc_variant_io, half), 3) ||
             !bool_bytes_sane(io, offsetof(qsc_variant_io, flat), 1))
            return false;
   const size_t frag_first = offsetof(qsc_shader_variant, frag_face);
   const size_t frag_end = offsetof(qsc_shader_variant, need_coarse_quad) + 1;
   return bool_bytes_sane(v, frag_first, frag_end - frag_first) &&
          bool_bytes_sane(v, offsetof(qsc_shader_variant, cs_compute_flag), 1) &&
          bool_bytes_sane(v, offsetof(qsc_shader_variant, cs_dispatch_order), 1);
}

/* Private memory comes in whole alignment units, and the driver gives each
 * fiber a power of two of it; a size whose per-processor total does not fit
 * 32 bits never came from a shader that ran. */
static bool private_mem_sane(const qsc_shader_variant *v)
{
   const qsc_compiler *c = v->compiler;
   const uint64_t size = v->private_mem_size;
   if (c->private_mem_align && size % c->private_mem_align)
      return false;
   uint64_t per_fiber = 1;
   while (per_fiber < size)
      per_fiber <<= 1;
   const uint64_t fibers = c->device_info->fibers_per_sp ? c->device_info->fibers_per_sp : 1;
   return per_fiber * fibers <= UINT32_MAX;
}

/* The geometry fields go straight into the primitive-control register: a
 * vertex or invocation count of 0 wraps its field, a count past the API's
 * limits or an unknown primitive writes neighbouring bits. */
static bool geometry_sane(const qsc_shader_variant *v)
{
   if (v->stage != ZUNA_SHADER_GEOMETRY)
      return true;
   const auto &g = v->stage_info.gs;
   const bool known_prim = g.output_primitive == QSC_GS_OUT_POINTS || g.output_primitive == QSC_GS_OUT_LINE_STRIP ||
                           g.output_primitive == QSC_GS_OUT_TRIANGLE_STRIP;
   /* the input vertex counts of points, lines, triangles and their adjacency forms */
   const bool known_input = g.input_primitive <= 6 && g.input_primitive != 0 && g.input_primitive != 5;
   /* The most any geometry shader of the API may ask for. */
   const unsigned max_vertices = 256, max_invocations = 32;
   return known_prim && known_input && g.vertices_out >= 1 && g.vertices_out <= max_vertices && g.invocations >= 1 &&
          g.invocations <= max_invocations;
}

static bool tail_sane(const qsc_shader_variant *v)
{
   if (!tail_bools_sane(v) || !private_mem_sane(v) || !geometry_sane(v))
      return false;
   const qsc_variant_info &s = v->stats;
   if (s.code_bytes > MAX_CODE_BYTES || s.code_bytes % 8 || (uint32_t)s.code_dwords * 4 > s.code_bytes)
      return false;
   if (v->large_consts_size &&
       ((uint64_t)s.large_consts_offset + v->large_consts_size > s.code_bytes))
      return false;
   if (v->digest_hex[64] || v->inputs_count > QSC_MAX_VARIANT_IO || v->outputs_count > QSC_MAX_VARIANT_IO ||
       v->total_in > 255 || v->num_sampler_prefetch > QSC_MAX_PREFETCH ||
       v->consumed_slot_count > QSC_MAX_PRIMITIVE_MAP || v->stream_out.output_count > QSC_MAX_SO_OUTPUTS)
      return false;
   return true;
}

/* The largest constant file any stage of the compiler's GPU may use. */
static uint32_t const_file_limit(const qsc_compiler *c)
{
   uint32_t m = c->const_limit_pipeline;
   for (uint32_t l : {c->const_limit_geom, c->const_limit_frag, c->const_limit_safe, c->const_limit_compute})
      m = l > m ? l : m;
   return m;
}

/* The sizes the tail gives the code must agree with each other and with the
 * code itself: the program length the driver programs covers only listed
 * instructions, every listed word decodes on this GPU, and the code is the
 * one the variant's digest names (a damaged record is a miss, not a
 * pipeline). */
static bool code_sane(const qsc_shader_variant *v)
{
   const qsc_compiler *c = v->compiler;
   const qsc_variant_info &s = v->stats;
   const uint32_t instr_bytes = v->large_consts_size ? s.large_consts_offset : s.code_bytes;
   const uint32_t listed = (uint32_t)s.code_dwords * 4;
   /* The instructions end where alignment to the program groups, or to the
    * constant unit of the data behind them, leaves them; the dword count
    * saturates on very long programs. */
   const uint32_t align = v->large_consts_size ? c->const_unit_vec4 * 16 : c->code_align_instrs * 8;
   if (listed % 8 || listed > instr_bytes ||
       (s.code_dwords != UINT16_MAX && instr_bytes - listed >= (align ? align : 1)))
      return false;
   const uint32_t covered = s.code_dwords == UINT16_MAX ? instr_bytes : listed;
   if ((uint64_t)v->instrlen * c->code_align_instrs * 8 > covered)
      return false;
   if (v->constlen > const_file_limit(c))
      return false;
   const uint32_t gpu_id = c->generation * 100u;
   for (uint32_t i = 0; i < covered / 8; i++) {
      const uint64_t word = v->code[2 * i] | (uint64_t)v->code[2 * i + 1] << 32;
      if (!isa_find_instruction(word, gpu_id))
         return false;
   }
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
   return true;
#else
   char digest[65];
   return qsc_variant_digest(v, digest) && memcmp(digest, v->digest_hex, 65) == 0;
#endif
}

/* Every region, range and image slot of a constant layout lies inside the
 * constant file it describes. */
static bool const_state_sane(const qsc_const_state *cs, uint32_t file_vec4)
{
   if (cs->ubo_state.num_enabled > QSC_MAX_UBO_RANGES || cs->image_table.image_count > 3 * 32)
      return false;
   const qsc_const_regions &r = cs->regions;
   if (r.regions_end > file_vec4)
      return false;
   for (const qsc_const_region &g : r.region)
      if (g.size && (uint64_t)g.start + g.size > r.regions_end)
         return false;
   for (uint32_t i = 0; i < cs->ubo_state.num_enabled; i++) {
      const qsc_ubo_range &u = cs->ubo_state.range[i];
      if (u.from_byte > u.to_byte || u.offset % 16 ||
          (uint64_t)u.offset + (u.to_byte - u.from_byte) > (uint64_t)file_vec4 * 16)
         return false;
   }
   const qsc_const_region &dims = r.region[QSC_CONST_IMAGE_DIMS];
   for (uint32_t i = 0; i < 32; i++)
      if ((cs->image_table.image_mask >> i & 1) && cs->image_table.image_offsets[i] >= dims.size * 4)
         return false;
   return true;
}

/* The flag in front of a pipeline-cache blob must agree with the tails. */
static bool flag_agrees(const qsc_shader_variant *v, uint32_t word)
{
   uint8_t raw;
   memcpy(&raw, &v->shared_half_full_regs, 1);
   return raw == word;
}

static bool retrieve_body(blob_reader *b, qsc_shader_variant *v)
{
   if (remaining(b) < QSC_VARIANT_TAIL_SIZE)
      return fail(b);
   blob_copy_bytes(b, (uint8_t *)v + QSC_VARIANT_TAIL_OFFSET, QSC_VARIANT_TAIL_SIZE);
   if (!tail_sane(v) || remaining(b) < v->stats.code_bytes)
      return fail(b);
   v->inputs = v->input_regs;
   v->outputs = v->output_regs;
   v->code = (uint32_t *)rzalloc_size(v, v->stats.code_bytes ? v->stats.code_bytes : 8);
   if (!v->code)
      return fail(b);
   blob_copy_bytes(b, v->code, v->stats.code_bytes);
   if (!code_sane(v))
      return fail(b);
   if (!v->is_binning) {
      if (remaining(b) < sizeof(qsc_const_state))
         return fail(b);
      blob_copy_bytes(b, v->const_layout, sizeof(qsc_const_state));
      if (!const_state_sane(v->const_layout, const_file_limit(v->compiler)))
         return fail(b);
   }
   if (with_immediates(v->compiler)) {
      uint32_t n = blob_read_uint32(b);
      if (b->overrun || n > MAX_IMMEDIATES || n % 4 || remaining(b) < (size_t)n * 4)
         return fail(b);
      if (n) {
         v->imms = (uint32_t *)ralloc_size(v, (size_t)n * 4);
         if (!v->imms)
            return fail(b);
         blob_copy_bytes(b, v->imms, (size_t)n * 4);
      }
      v->imm_capacity = v->imm_used = n;
   }
   return !b->overrun;
}

void qsc_store_variant(struct blob *blob, const struct qsc_shader_variant *v)
{
   blob_write_bytes(blob, &v->key, sizeof(v->key));
   blob_write_uint32(blob, v->stage);
   blob_write_uint32(blob, v->shared_half_full_regs ? 1 : 0);
   store_body(blob, v);
   if (qsc_key_has_binning_twin(v->stage, &v->key) && v->binning_twin)
      store_body(blob, v->binning_twin);
}

struct qsc_shader_variant *qsc_retrieve_variant(struct blob_reader *blob, struct qsc_compiler *compiler,
                                                void *parent)
{
   qsc_shader_key key;
   if (remaining(blob) < sizeof(key)) {
      fail(blob);
      return nullptr;
   }
   blob_copy_bytes(blob, &key, sizeof(key));
   uint32_t stage = blob_read_uint32(blob);
   uint32_t shared_word = blob_read_uint32(blob);
   bool shared = shared_word != 0;
   if (blob->overrun || stage >= ZUNA_SHADER_STAGES || shared_word > 1) {
      fail(blob);
      return nullptr;
   }

   qsc_shader_variant *v = (qsc_shader_variant *)rzalloc_size(parent, sizeof(*v));
   if (!v) {
      fail(blob);
      return nullptr;
   }
   v->compiler = compiler;
   v->key = key;
   v->stage = stage;
   v->shared_half_full_regs = shared;
   v->const_layout = (qsc_const_state *)rzalloc_size(v, sizeof(qsc_const_state));
   bool ok = v->const_layout && retrieve_body(blob, v) && flag_agrees(v, shared_word);
   if (ok && qsc_key_has_binning_twin(stage, &key)) {
      qsc_shader_variant *t = (qsc_shader_variant *)rzalloc_size(v, sizeof(*t));
      ok = t != nullptr;
      if (t) {
         t->compiler = compiler;
         t->key = key;
         t->stage = stage;
         t->shared_half_full_regs = shared;
         t->is_binning = true;
         t->main_variant = v;
         v->binning_twin = t;
         ok = retrieve_body(blob, t) && flag_agrees(t, shared_word);
      }
   }
   if (!ok) {
      fail(blob);
      ralloc_free(v);
      return nullptr;
   }
   return v;
}

/* ------------------------------------------------------------ disk cache */

void qsc_shader_compute_cache_digest(struct qsc_shader *shader)
{
   blob b;
   blob_init(&b);
   pyr_serialize(&b, shader->pyr, true);
   blob_write_bytes(&b, &shader->create_info.visible_wave_size, 4);
   blob_write_bytes(&b, &shader->create_info.usable_wave_size, 4);
   blob_write_bytes(&b, &shader->create_info.fs_outputs_remappable, 4);
   blob_write_bytes(&b, &shader->stream_out, sizeof(shader->stream_out));
   if (b.out_of_memory)
      memset(shader->cache_digest, 0, sizeof(shader->cache_digest));
   else
      _zuna_blake3_compute(b.data, b.size, shader->cache_digest);
   blob_finish(&b);
}

void qsc_disk_cache_init(struct qsc_compiler *compiler)
{
   if (compiler->debug & QSC_DBG_NOCACHE)
      return;
   uint8_t id[64] = {};
   unsigned len = 0;
   if (const build_id_note *note = build_id_find_nhdr_for_addr((const void *)&qsc_disk_cache_init)) {
      len = build_id_length(note);
      if (len > 56)
         len = 56;
      memcpy(id, build_id_data(note), len);
   }
   memcpy(id + len, &compiler->create_info.trap_address, 8);
   blake3_hash digest;
   _zuna_blake3_compute(id, len + 8, digest);
   char text[65];
   _zuna_blake3_format(text, digest);
   const char *name = zp_dev_name(compiler->device_id);
   compiler->disk_cache = disk_cache_create(name ? name : "unknown", text, compiler->debug & QSC_DBG_CODEGEN_MASK);
}

void qsc_disk_cache_destroy(struct qsc_compiler *compiler)
{
   if (compiler->disk_cache)
      disk_cache_destroy(compiler->disk_cache);
   compiler->disk_cache = nullptr;
}

static void entry_key(const qsc_shader *shader, const qsc_shader_variant *v, cache_key key)
{
   uint8_t data[32 + sizeof(qsc_shader_key) + 1];
   memcpy(data, shader->cache_digest, 32);
   memcpy(data + 32, &v->key, sizeof(v->key));
   data[32 + sizeof(v->key)] = v->is_binning;
   disk_cache_compute_key(shader->compiler->disk_cache, data, sizeof(data), key);
}

bool qsc_disk_cache_retrieve(struct qsc_shader *shader, struct qsc_shader_variant *v)
{
   if (!shader->compiler->disk_cache)
      return false;
   cache_key key;
   entry_key(shader, v, key);
   size_t size = 0;
   void *data = disk_cache_get(shader->compiler->disk_cache, key, &size);
   if (!data)
      return false;
   blob_reader b;
   blob_reader_init(&b, data, size);
   bool ok = retrieve_body(&b, v) && (!v->binning_twin || retrieve_body(&b, v->binning_twin));
   free(data);
   return ok;
}

void qsc_disk_cache_store(struct qsc_shader *shader, const struct qsc_shader_variant *v)
{
   if (!shader->compiler->disk_cache)
      return;
   cache_key key;
   entry_key(shader, v, key);
   blob b;
   blob_init(&b);
   store_body(&b, v);
   if (v->binning_twin)
      store_body(&b, v->binning_twin);
   if (!b.out_of_memory)
      disk_cache_put(shader->compiler->disk_cache, key, b.data, b.size, nullptr);
   blob_finish(&b);
}
