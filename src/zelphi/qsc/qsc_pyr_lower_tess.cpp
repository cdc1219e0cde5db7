/*
 * The vertex, tessellation and geometry stages hand data to each other through
 * memory: local memory between a producer and the control or geometry stage,
 * and the tessellation-parameter and -factor buffers behind the control stage.
 * These passes turn the stages' IO intrinsics into those accesses.
 */
#include <bit>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_print.h"
#include "util/log.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_pyr_lowerings.h"
#include "zelphi/qsc/qsc_shader.h"

// Turns the inputs and outputs of the geometry-side stages into memory accesses. Producers write a
// record per vertex to local memory, and the control or geometry stage reads it back at the same
// addresses; the control stage writes patch data and tessellation levels to two global buffers,
// which the evaluation stage reads. Each pass fills a shared state with the stage, mode and views,
// builds the output map and reads the header where it needs them, then walks the intrinsics. Maps,
// strides and consumed slot counts are recorded in the variant, because the consumer takes its
// locations and strides from loads rather than from its own map.
#define TAG "ZUNA"

/* The primitive-map index of each of the first 64 slots; -1 where a slot has
 * none (the tessellation-level slots and those no producer hands on). */
static const int8_t compact_index[64] = {
   /* 0 position .. 3 fog */ 0, 2, 3, 6,
   /* 4-11 texture coordinates */ -1, -1, -1, -1, -1, -1, -1, -1,
   /* 12 point size */ 1,
   /* 13, 14 back colours */ 4, 5,
   /* 15 edge flag */ -1,
   /* 16 clip vertex */ 9,
   /* 17, 18 clip distances */ 7, 8,
   /* 19, 20 cull distances, 21 primitive id */ -1, -1, -1,
   /* 22 layer, 23 viewport, 24 face */ 10, 11, 12,
   /* 25-31 */ -1, -1, -1, -1, -1, -1, -1,
   /* 32-63 generic */ 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
   37, 38, 39, 40, 41, 42, 43, 44};

// An unmapped slot gives 0, the same as position, so callers have to rule such slots out
// beforehand. Generic slot 32 gives 13.
unsigned shader_io_get_unique_index(unsigned slot)
{
   return slot < 64 && compact_index[slot] >= 0 ? (unsigned)compact_index[slot] : 0;
}

static bool is_tess_level_slot(unsigned slot)
{
   // The primitive id counts as a level here because it is kept in the factor buffer beside them.
   return slot == VARYING_SLOT_PRIMITIVE_ID || slot == VARYING_SLOT_TESS_LEVEL_OUTER ||
          slot == VARYING_SLOT_TESS_LEVEL_INNER;
}

// Returns the lowest slot in the mask that has no map index and is not a level slot, or -1 when
// there is none.
int qsc_pyr_tess_unmapped_slot(uint64_t mask)
{
   for (uint64_t m = mask; m; m &= m - 1) {
      const unsigned slot = (unsigned)std::countr_zero(m);
      if (slot < 64 && !is_tess_level_slot(slot) && compact_index[slot] < 0)
         return (int)slot;
   }
   return -1;
}

namespace {

// Locations are indexed by compact index, not by slot. They are in bytes for a producer and in
// 32-bit words for the control stage, while the stride is in words for both.
struct primitive_map {
   unsigned loc[QSC_MAX_PRIMITIVE_MAP];
   unsigned stride;
};

struct tess_state {
   qsc_shader_variant *v;
   pyr_shader *shader;
   unsigned mode;
   primitive_map map;
   // Read once at the top of the entry point, so it is available to code anywhere in the body. It
   // stays null in the evaluation pass, which does not use it.
   pyr_def *header;
   // First bit of the six-bit local primitive id within the header.
   unsigned local_primitive_id_start;
   // At least 1, also without multiview.
   unsigned views;
   uint32_t view_mask;
   pyr_def *param_base, *factor_base;
};

bool is_producer(unsigned stage) { return stage == ZUNA_SHADER_VERTEX || stage == ZUNA_SHADER_TESS_EVAL; }

// Packs the written outputs in slot order, without gaps for slots that are not written. A producer
// writing position and generic slot 32 puts them at bytes 0 and 16, with a stride of 32 / 4 = 8
// words.
void build_primitive_map(pyr_shader *s, primitive_map *map)
{
   const bool ctrl = s->info.stage == ZUNA_SHADER_TESS_CTRL;
   unsigned loc = 0, size = 16;
   if (ctrl) {
      const uint32_t patch = s->info.patch_outputs_written;
      // Per-patch outputs come first, at four words for each slot up to the highest one written,
      // holes included, because they are addressed by slot number. A mask of 0b101 reserves 12
      // words.
      loc = patch ? 4 * (32 - (unsigned)std::countl_zero(patch)) : 0;
      // A control output holds four words for each output vertex side by side, so with three
      // vertices one attribute takes 12 words.
      size = 4 * s->info.tess.tcs_vertices_out;
   }
   *map = {};
   for (uint64_t m = s->info.outputs_written; m; m &= m - 1) {
      const unsigned slot = (unsigned)std::countr_zero(m);
      // These slots have no place in the map, and the table must not be indexed with -1.
      if (is_tess_level_slot(slot) || slot >= 64 || compact_index[slot] < 0)
         continue;
      map->loc[compact_index[slot]] = loc;
      loc += size;
   }
   map->stride = ctrl ? loc : loc / 4;
}

unsigned view_count(uint32_t mask) { return mask ? (unsigned)std::popcount(mask) : 1; }

pyr_io_semantics semantics(const pyr_intrinsic_instr *intr)
{
   return pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
}

unsigned component(const pyr_intrinsic_instr *intr)
{
   return (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT);
}

pyr_def *read_header(pyr_builder *b, unsigned stage, unsigned mode)
{
   // A vertex shader reads the control-stage header only when tessellation is on, that is when the
   // mode is not 0.
   const bool tcs = stage == ZUNA_SHADER_TESS_CTRL || (stage == ZUNA_SHADER_VERTEX && mode != 0);
   return tcs ? _pyr_build_load_tcs_header_qsc(b) : _pyr_build_load_gs_header_qsc(b);
}

pyr_def *header_field(pyr_builder *b, pyr_def *header, unsigned shift, unsigned mask)
{
   return pyr_iand_imm(b, pyr_ushr_imm(b, header, shift), mask);
}

pyr_def *local_primitive_id(pyr_builder *b, tess_state *st)
{
   return header_field(b, st->header, st->local_primitive_id_start, 63);
}

// Builds a byte address in local memory from primitive, vertex, attribute and array offset. With a
// stride of 8 words, vertex 2, location 16 and component 1 give 2 * 32 + 16 + 4 = 84 past the
// start of the primitive.
pyr_def *build_local_offset(pyr_builder *b, tess_state *st, pyr_def *vertex, pyr_def *view, unsigned slot,
                            unsigned comp, pyr_def *offset)
{
   pyr_def *prim_stride = _pyr_build_load_vs_primitive_stride_qsc(b);
   pyr_def *prim_offset = pyr_imul24(b, local_primitive_id(b, st), prim_stride);
   const unsigned index = shader_io_get_unique_index(slot);
   pyr_def *vertex_stride, *attr;
   if (is_producer(st->shader->info.stage)) {
      // The producer knows its own layout at compile time; the consumer has to load the stride and
      // locations. Both go through the same compact index, which is what makes the addresses meet.
      vertex_stride = pyr_imm_int(b, (int)(4 * st->map.stride));
      attr = pyr_imm_int(b, (int)(st->map.loc[index] + 4 * comp));
   } else {
      vertex_stride = _pyr_build_load_vs_vertex_stride_qsc(b);
      attr = pyr_iadd_imm(b, _pyr_build_load_primitive_location_qsc(b, {.driver_location = index}), 4 * comp);
   }
   if (st->views >= 2 && view)
      vertex = pyr_iadd(b, pyr_imul_imm(b, vertex, st->views), view);
   /* built last operand first, in one order on every host */
   pyr_def *in_vertex = pyr_iadd(b, attr, pyr_ishl_imm(b, offset, 4));
   return pyr_iadd(b, pyr_iadd(b, prim_offset, pyr_imul24(b, vertex, vertex_stride)), in_vertex);
}

/* ------------------------------------------------------- producers' outputs */

bool lower_output_instr(pyr_builder *b, pyr_intrinsic_instr *intr, void *data)
{
   tess_state *st = (tess_state *)data;
   const bool per_view = intr->intrinsic == pyr_intrinsic_store_per_view_output;
   if (intr->intrinsic != pyr_intrinsic_store_output && !per_view)
      return false;
   b->cursor = pyr_before_instr(&intr->instr);
   pyr_def *value = intr->src[0].def;
   // Bits 6 to 10 of the header hold the vertex's index within its primitive.
   pyr_def *vertex = header_field(b, st->header, 6, 31);
   const unsigned slot = semantics(intr).location, comp = component(intr);
   // A per-view store has the view in source 1, which moves the offset to source 2.
   pyr_def *offset = per_view ? intr->src[2].def : intr->src[1].def;
   auto store = [&](pyr_def *view) {
      pyr_def *at = build_local_offset(b, st, vertex, view, slot, comp, offset);
      _pyr_build_store_shared_qsc(b, value, at, {.base = 0, .align_mul = value->bit_size / 8u, .align_offset = 0});
   };
   if (per_view || st->views < 2) {
      store(per_view ? intr->src[1].def : nullptr);
   } else {
      /* A value of no particular view is every view's, so no view reads
       * memory nobody wrote. */
      for (unsigned view = 0; view < st->views; view++)
         store(pyr_imm_int(b, (int)view));
   }
   pyr_instr_remove_v(&intr->instr);
   return true;
}

/* --------------------------------------------------------- consumers' inputs */

bool lower_input_instr(pyr_builder *b, pyr_intrinsic_instr *intr, void *data)
{
   tess_state *st = (tess_state *)data;
   if (intr->intrinsic == pyr_intrinsic_load_invocation_id) {
      b->cursor = pyr_before_instr(&intr->instr);
      // Bits 11 to 15 of the header hold the invocation id.
      pyr_def_rewrite_uses(&intr->def, header_field(b, st->header, 11, 31));
      pyr_instr_remove_v(&intr->instr);
      return true;
   }
   if (intr->intrinsic != pyr_intrinsic_load_per_vertex_input)
      return false;
   b->cursor = pyr_before_instr(&intr->instr);
   pyr_def *view = nullptr;
   if (st->views >= 2) {
      view = _pyr_build_load_view_index(b);
      const uint32_t mask = st->view_mask;
      // True when the enabled views are not simply the lowest ones: 0b011 & 0b100 is 0 and the
      // index is the rank already, while 0b101 & 0b110 is not 0.
      if (mask & (mask + 1)) { /* the view's rank among the enabled views */
         pyr_def *one = pyr_imm_int(b, 1);
         // Counts the enabled views below this one. For view 2 of mask 0b101, ((1 << 2) - 1) & 5 =
         // 1, so its rank is 1.
         view = pyr_bit_count(b, pyr_iand_imm(b, pyr_isub(b, pyr_ishl(b, one, view), one), mask));
      }
   }
   pyr_def *at = build_local_offset(b, st, intr->src[0].def, view, semantics(intr).location, component(intr),
                                    intr->src[1].def);
   pyr_def *load = _pyr_build_load_shared_qsc(b, intr->def.num_components, intr->def.bit_size, at,
                                              {.base = 0, .align_mul = intr->def.bit_size / 8u, .align_offset = 0});
   pyr_def_rewrite_uses(&intr->def, load);
   pyr_instr_remove_v(&intr->instr);
   return true;
}

// Yields one more than the highest compact index read, not the number of slots read: reading
// generic slot 32 alone gives 14.
unsigned consumed_slots(uint64_t inputs_read)
{
   unsigned count = 0;
   for (uint64_t m = inputs_read; m; m &= m - 1) {
      const unsigned slot = (unsigned)std::countr_zero(m);
      if (slot >= 64 || is_tess_level_slot(slot) || compact_index[slot] < 0)
         continue;
      count = std::max(count, (unsigned)compact_index[slot] + 1);
   }
   return count;
}

/* ----------------------------------------------------- the parameter buffers */

pyr_def *global_base(pyr_builder *b, bool factor)
{
   pyr_def *halves = factor ? _pyr_build_load_tess_factor_base_qsc(b) : _pyr_build_load_tess_param_base_qsc(b);
   pyr_def *hi = pyr_channel(b, halves, 1);
   // The base arrives as two 32-bit halves with the low one first.
   return pyr_pack_64_2x32_split(b, pyr_channel(b, halves, 0), hi);
}

/* Word offsets become byte offsets: the IR's global-offset intrinsics carry
 * no offset shift, and the translation folds a small constant left shift
 * into the access where the generation takes one. */
pyr_def *global_offset(pyr_builder *b, pyr_def *words) { return pyr_ishl_imm(b, words, 2); }

// Gives a word offset. A patch takes 9 - 2 * mode words: the primitive id, then the outer levels,
// then the inner ones. In mode 2 the stride is 5, with the outer levels at words 1 to 3 and the
// inner one at word 4.
pyr_def *build_tessfactor_base(pyr_builder *b, unsigned slot, unsigned comp, unsigned mode)
{
   const unsigned word = slot == VARYING_SLOT_PRIMITIVE_ID ? 0 : slot == VARYING_SLOT_TESS_LEVEL_OUTER ? 1 : 6 - mode;
   /* one instruction order on every host: arguments are evaluated in no fixed order */
   pyr_def *stride = pyr_imm_int(b, (int)(9 - 2 * mode));
   pyr_def *patch = pyr_imul24(b, _pyr_build_load_rel_patch_id_qsc(b), stride);
   return pyr_iadd_imm(b, patch, word + comp);
}

// Gives a word offset into the parameter buffer. A null `vertex` selects the per-patch area. With
// three output vertices, location 12, component 1 and vertex 2 give 12 + 1 + 8 = 21 words past the
// start of the patch.
pyr_def *build_per_vertex_offset(pyr_builder *b, tess_state *st, pyr_def *vertex, unsigned slot, unsigned comp,
                                 pyr_def *offset)
{
   const bool ctrl = st->shader->info.stage == ZUNA_SHADER_TESS_CTRL;
   pyr_def *stride = _pyr_build_load_hs_patch_stride_qsc(b);
   pyr_def *patch = pyr_imul24(b, _pyr_build_load_rel_patch_id_qsc(b), stride);
   if (pyr_src_is_const(pyr_src_for_ssa(offset))) {
      // A constant offset is added to the slot before the map lookup, so it finds the element's
      // own location even where the array's slots are not packed in sequence.
      slot += (unsigned)pyr_src_as_const_value(pyr_src_for_ssa(offset))->u32;
      offset = pyr_imm_int(b, 0);
   } else {
      // An indirect offset bypasses the lookup and steps from the first element, which relies on
      // the array's slots being laid out one after another.
      offset = pyr_ishl_imm(b, offset, 2);
   }
   pyr_def *attr, *vertex_offset;
   if (vertex) {
      const unsigned index = shader_io_get_unique_index(slot);
      pyr_def *verts;
      // The control stage addresses its own outputs by its own map; the evaluation stage loads the
      // location and uses the incoming patch's vertex count.
      if (ctrl) {
         attr = pyr_imm_int(b, (int)(st->map.loc[index] + comp));
         verts = pyr_imm_int(b, st->shader->info.tess.tcs_vertices_out);
      } else {
         attr = pyr_iadd_imm(b, _pyr_build_load_primitive_location_qsc(b, {.driver_location = index}), comp);
         verts = _pyr_build_load_patch_vertices_in(b);
      }
      // One attribute covers four words for every vertex, so the next array element is 4 * verts
      // words on.
      attr = pyr_iadd(b, attr, pyr_imul24(b, offset, verts));
      vertex_offset = pyr_ishl_imm(b, vertex, 2);
   } else {
      // Per-patch slots are numbered from VARYING_SLOT_PATCH0 and lie at the start of the patch:
      // the third one, component 1, is at word 9. build_primitive_map reserves this room.
      attr = pyr_iadd_imm(b, offset, 4 * slot + comp - 4 * VARYING_SLOT_PATCH0);
      vertex_offset = pyr_imm_int(b, 0);
   }
   return pyr_iadd(b, pyr_iadd(b, patch, attr), vertex_offset);
}

pyr_def *load_global(pyr_builder *b, pyr_intrinsic_instr *intr, bool factor, pyr_def *words)
{
   // Callers pass words, and the intrinsic takes bytes.
   pyr_def *offset = global_offset(b, words);
   return _pyr_build_load_global_offset(b, intr->def.num_components, intr->def.bit_size, global_base(b, factor),
                                        offset, {.access = 0, .align_mul = 4, .align_offset = 0});
}

void replace_with_store_global(pyr_builder *b, pyr_intrinsic_instr *store, pyr_def *value, bool factor,
                               pyr_def *words)
{
   // A component count of 0 on the old store falls back to the width of the value.
   const unsigned n = store->num_components ? store->num_components : value->num_components;
   pyr_def *offset = global_offset(b, words);
   _pyr_build_store_global_offset(b, value, global_base(b, factor), offset,
                                  {.write_mask = pyr_component_mask(n), .access = 0, .align_mul = 4,
                                   .align_offset = 0});
   // The old store goes last, so anything taken from it must be read before this call.
   pyr_instr_remove_v(&store->instr);
}

void replace_load(pyr_intrinsic_instr *intr, pyr_def *load)
{
   pyr_def_rewrite_uses(&intr->def, load);
   pyr_instr_remove_v(&intr->instr);
}

bool lower_tess_ctrl_instr(pyr_builder *b, pyr_intrinsic_instr *intr, void *data)
{
   tess_state *st = (tess_state *)data;
   b->cursor = pyr_before_instr(&intr->instr);
   const unsigned m = st->mode;
   switch (intr->intrinsic) {
   case pyr_intrinsic_load_output: {
      const unsigned slot = semantics(intr).location;
      // Levels and the primitive id are in the factor buffer; other outputs without a vertex index
      // are in the per-patch part of the parameter buffer.
      if (is_tess_level_slot(slot))
         replace_load(intr, load_global(b, intr, true, build_tessfactor_base(b, slot, component(intr), m)));
      else
         replace_load(intr, load_global(b, intr, false,
                                        build_per_vertex_offset(b, st, nullptr, slot, component(intr),
                                                                intr->src[0].def)));
      return true;
   }
   case pyr_intrinsic_load_per_vertex_output:
      replace_load(intr, load_global(b, intr, false,
                                     build_per_vertex_offset(b, st, intr->src[0].def, semantics(intr).location,
                                                             component(intr), intr->src[1].def)));
      return true;
   case pyr_intrinsic_store_output: {
      const unsigned slot = semantics(intr).location, comp = component(intr);
      pyr_def *value = intr->src[0].def, *offset = intr->src[1].def;
      if (slot == VARYING_SLOT_PRIMITIVE_ID) {
         replace_with_store_global(b, intr, value, true,
                                   pyr_iadd(b, offset, build_tessfactor_base(b, slot, comp, m)));
      } else if (slot == VARYING_SLOT_TESS_LEVEL_OUTER || slot == VARYING_SLOT_TESS_LEVEL_INNER) {
         // Mode 2 has 5 - 2 = 3 outer levels and 3 - 2 = 1 inner one.
         const unsigned levels = slot == VARYING_SLOT_TESS_LEVEL_OUTER ? 5 - m : 3 - m;
         // Writes past the mode's last level are dropped. In mode 2 an outer write to component 3
         // would land on word 4, the inner level, and an inner write to component 1 on the next
         // patch's first word.
         struct pyr_if *nif = pyr_push_if(b, pyr_ilt_imm(b, pyr_iadd_imm(b, offset, comp), levels));
         replace_with_store_global(b, intr, value, true,
                                   pyr_iadd(b, offset, build_tessfactor_base(b, slot, comp, m)));
         pyr_pop_if(b, nif);
      } else {
         replace_with_store_global(b, intr, value, false,
                                   build_per_vertex_offset(b, st, nullptr, slot, comp, offset));
      }
      return true;
   }
   case pyr_intrinsic_store_per_vertex_output:
      replace_with_store_global(b, intr, intr->src[0].def, false,
                                build_per_vertex_offset(b, st, intr->src[1].def, semantics(intr).location,
                                                        component(intr), intr->src[2].def));
      return true;
   default:
      return false;
   }
}

// Reads what the control stage wrote, with the same address helpers; the stage kept in the state
// makes them load locations instead of using a map.
bool lower_tess_eval_instr(pyr_builder *b, pyr_intrinsic_instr *intr, void *data)
{
   tess_state *st = (tess_state *)data;
   b->cursor = pyr_before_instr(&intr->instr);
   if (intr->intrinsic == pyr_intrinsic_load_input) {
      const unsigned slot = semantics(intr).location;
      if (is_tess_level_slot(slot))
         replace_load(intr, load_global(b, intr, true, build_tessfactor_base(b, slot, component(intr), st->mode)));
      else
         replace_load(intr, load_global(b, intr, false,
                                        build_per_vertex_offset(b, st, nullptr, slot, component(intr),
                                                                intr->src[0].def)));
      return true;
   }
   if (intr->intrinsic == pyr_intrinsic_load_per_vertex_input) {
      replace_load(intr, load_global(b, intr, false,
                                     build_per_vertex_offset(b, st, intr->src[0].def, semantics(intr).location,
                                                             component(intr), intr->src[1].def)));
      return true;
   }
   return false;
}

tess_state make_state(pyr_shader *shader, qsc_shader_variant *v, unsigned mode)
{
   tess_state st = {};
   st.v = v;
   st.shader = shader;
   st.mode = mode;
   st.view_mask = shader->info.view_mask;
   st.views = view_count(st.view_mask);
   return st;
}

// Must run before the intrinsics are walked, as the rewrites use the header without checking it.
// The very start of the entry point dominates all of its uses.
void read_header_at_start(tess_state *st)
{
   pyr_builder b = pyr_builder_at(pyr_before_cf_list(&pyr_shader_get_entrypoint(st->shader)->body));
   st->header = read_header(&b, st->shader->info.stage, st->mode);
}

void copy_map(qsc_shader_variant *v, const primitive_map &map)
{
   // Copies the whole array, so unwritten slots are reset to 0 in the variant.
   for (unsigned i = 0; i < QSC_MAX_PRIMITIVE_MAP; i++)
      v->primitive_map_locations[i] = map.loc[i];
}

void debug_log(pyr_shader *shader, const qsc_shader_variant *v, const char *what)
{
   if (!qsc_stage_dump_wanted(shader->info.stage, shader->info.internal, v->compiler->debug))
      return;
   zuna_log(ZUNA_LOG_INFO, TAG, "PYR (before %s lowering) for %s shader:", what,
            zuna_shader_stage_name(shader->info.stage));
   pyr_log_shader_annotated_tagged(ZUNA_LOG_INFO, TAG, shader, nullptr);
}

} // namespace

bool qsc_pyr_lower_to_explicit_output(pyr_shader *shader, qsc_shader_variant *v, unsigned mode)
{
   tess_state st = make_state(shader, v, mode);
   // The stores built by the pass take their locations and vertex stride from this map, so it has
   // to be complete first.
   build_primitive_map(shader, &st.map);
   copy_map(v, st.map);
   read_header_at_start(&st);
   const bool progress = pyr_shader_intrinsics_pass(
      shader, lower_output_instr, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca, &st);
   // In words and for a single view; the number of views is passed on separately.
   v->primitive_map_stride = st.map.stride;
   v->primitive_map_views = st.views;
   return progress;
}

bool qsc_pyr_lower_to_explicit_input(pyr_shader *shader, qsc_shader_variant *v)
{
   // Mode 0 is enough here: a control stage gets its own header whatever the mode. No map is
   // built, since input locations are loaded.
   tess_state st = make_state(shader, v, 0);
   const zp_dev_info *dev = v->compiler->device_info;
   // With shared tessellation memory the control header keeps the local primitive id from bit 16;
   // otherwise it starts at bit 0.
   st.local_primitive_id_start = shader->info.stage == ZUNA_SHADER_TESS_CTRL && dev && dev->tess_use_shared ? 16 : 0;
   read_header_at_start(&st);
   const bool progress = pyr_shader_intrinsics_pass(
      shader, lower_input_instr, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca, &st);
   v->consumed_slot_count = consumed_slots(shader->info.inputs_read);
   return progress;
}

bool qsc_pyr_lower_tess_ctrl(pyr_shader *shader, qsc_shader_variant *v, unsigned mode)
{
   debug_log(shader, v, "tess");
   tess_state st = make_state(shader, v, mode);
   build_primitive_map(shader, &st.map);
   copy_map(v, st.map);
   // Rounds the patch size up to a multiple of 16 words, so 36 becomes 48.
   v->primitive_map_stride = (st.map.stride + 15) & ~15u;
   read_header_at_start(&st);
   pyr_function_impl *impl = pyr_shader_get_entrypoint(shader);

   // Added as an ordinary output before the walk below, which turns it into a factor-buffer store
   // like any other. Later it would stay unlowered.
   if (v->key.flags & QSC_KEY_STORE_PRIMITIVE_ID) {
      pyr_builder b = pyr_builder_at(pyr_after_cf_list(&impl->body));
      pyr_io_semantics sem = {};
      sem.location = VARYING_SLOT_PRIMITIVE_ID;
      sem.num_slots = 1;
      _pyr_build_store_output(&b, _pyr_build_load_primitive_id(&b), pyr_imm_int(&b, 0),
                              {.write_mask = 1, .component = 0, .src_type = pyr_type_float32,
                               .io_semantics = pyr_io_semantics_pack(sem)});
   }
   // No metadata is kept, because the level stores add ifs.
   pyr_shader_intrinsics_pass(shader, lower_tess_ctrl_instr, pyr_metadata_none, &st);

   /* Only the invocations of output vertices run the body. */
   pyr_cf_list body;
   pyr_cf_extract(&body, pyr_before_cf_list(&impl->body), pyr_after_cf_list(&impl->body));
   pyr_builder b = pyr_builder_at(pyr_before_cf_list(&impl->body));
   // The header read earlier has moved out with the body and will end up inside the if, so the
   // condition needs a read of its own in front.
   pyr_def *header = read_header(&b, ZUNA_SHADER_TESS_CTRL, mode);
   pyr_def *iid = header_field(&b, header, 11, 31);
   // With three output vertices, invocations 0 to 2 enter the body and higher ids skip it.
   struct pyr_if *nif = pyr_push_if(&b, pyr_ult(&b, iid, pyr_imm_int(&b, shader->info.tess.tcs_vertices_out)));
   pyr_cf_reinsert(&body, b.cursor);
   // The body was put in at the old cursor, so the cursor moves to the end of the branch before
   // the if is closed.
   b.cursor = pyr_after_cf_list(&nif->then_list);
   pyr_pop_if(&b, nif);
   pyr_progress(true, impl, pyr_metadata_none);
   return true;
}

bool qsc_pyr_lower_tess_eval(pyr_shader *shader, qsc_shader_variant *v, unsigned mode)
{
   debug_log(shader, v, "tess");
   // Runs before the walk and gets a flag that is true in mode 2 alone.
   pyr_lower_tess_coord_z(shader, mode == 2);
   tess_state st = make_state(shader, v, mode);
   // The state has neither header nor map here, and the load rewrites in this pass need neither.
   pyr_shader_intrinsics_pass(shader, lower_tess_eval_instr, pyr_metadata_none, &st);
   // Taken from the shader's read mask rather than from the loads, which the pass has just
   // replaced.
   v->consumed_slot_count = consumed_slots(shader->info.inputs_read);
   return true;
}
