/*
 * Intrinsics: which emitter takes a memory or IO intrinsic, and everything
 * built here: system values, driver and primitive parameters, constants,
 * register arrays, derivatives, subgroup operations, kills, preamble markers
 * and prefetch hints.
 */
#include <array>
#include <cstring>
#include <iterator>

#include "compiler/pyr/pyr_tables.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_builders_gen.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_pyr.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/qsc/qsc_translate.h"

namespace {

// Without device information the answer is no, so callers fall back to ordinary registers.
bool scalar_alu(const struct qsc_context *ctx)
{
   return ctx->compiler->device_info && ctx->compiler->device_info->has_scalar_alu;
}

// The unsigned type that holds a boolean: U16 when the compiler's boolean type has at most 16
// bits, otherwise U32.
uint32_t bool_type(const struct qsc_context *ctx)
{
   return qsc_type_size(ctx->compiler->boolean_type) <= 16 ? QSC_TYPE_U16 : QSC_TYPE_U32;
}

const struct qsc_const_state *layout(const struct qsc_context *ctx)
{
   return qsc_variant_const_state(ctx->so);
}

// Records the instruction in its own block's keeps list. It serves those whose result nobody
// reads: kills, the push-constant copy and prefetch hints.
void keep(struct qsc_instr *i) { qsc_array_append(i->block, i->block->keeps, i); }

// Component c of a source, or null when the source could not be fetched; callers stop on null
// rather than build an instruction with a missing operand.
struct qsc_instr *src0(struct qsc_context *ctx, pyr_src *src, unsigned c = 0)
{
   struct qsc_instr *const *v = qsc_get_src(ctx, src);
   return v ? v[c] : nullptr;
}

// The output is written only when the source is constant. A caller that ignores the return value
// must therefore set a default first, as the push-constant copy does.
bool const_src(pyr_src src, uint64_t *v)
{
   if (!pyr_src_is_const(src))
      return false;
   *v = pyr_const_value_as_uint(*pyr_src_as_const_value(src), src.def->bit_size);
   return true;
}

/* --------------------------------------------------------- cached inputs */

/* The cached input of a system value, made at the input block on first use. */
struct qsc_instr *sysval(struct qsc_context *ctx, unsigned sv, unsigned mask, unsigned dst_flags = 0)
{
   // On a hit, mask and dst_flags are ignored: the first request fixes both. Each use of a system
   // value should therefore ask with the same mask and flags.
   if (struct qsc_instr *in = ctx->sysvals[sv])
      return in;
   struct qsc_instr *in = create_sysval_input(ctx, sv, mask);
   // A failed creation leaves the slot empty and hands the null on to the caller.
   if (!in)
      return nullptr;
   in->dsts[0]->flags |= dst_flags;
   return ctx->sysvals[sv] = in;
}

/* vertex id and its zero-based form share one input: the first decides */
struct qsc_instr *vertex_id(struct qsc_context *ctx, unsigned sv)
{
   // Both forms are cached in the SYSTEM_VALUE_VERTEX_ID slot, whichever was asked for, and
   // input.sysval records which one it holds.
   struct qsc_instr *in = ctx->sysvals[SYSTEM_VALUE_VERTEX_ID];
   if (!in) {
      in = create_sysval_input(ctx, sv, 1);
      ctx->sysvals[SYSTEM_VALUE_VERTEX_ID] = in;
      return in;
   }
   // If the shader has read the zero-based id and now asks for the plain one, the slot holds the
   // other form and the request ends in an error instead of returning a wrong number.
   if (in->input.sysval != sv) {
      qsc_context_error(ctx, "a shader reads both the vertex id and the zero-based vertex id; only one is available\n");
      return nullptr;
   }
   return in;
}

// A null value is skipped, so the result of sysval or get_barycentric can be passed straight in
// without a test.
void split(struct qsc_context *ctx, struct qsc_instr **dst, struct qsc_instr *v, unsigned n)
{
   if (v)
      qsc_split_dest(&ctx->build, dst, v, 0, n);
}

/* ------------------------------------------------------ driver parameters */

/* Driver parameter dwords of the table (base, count); -1 none. */
struct dp_row {
   pyr_intrinsic_op op;
   int16_t first;
   uint8_t count;
};

// Rows may name the same dwords: base_vertex and first_vertex both read dword 1, and
// num_workgroups starts at dword 0 like draw_id. A change to one row does not move the others.
constexpr dp_row dp_rows[] = {
   {pyr_intrinsic_load_draw_id, 0, 1},
   {pyr_intrinsic_load_base_vertex, 1, 1},
   {pyr_intrinsic_load_first_vertex, 1, 1},
   {pyr_intrinsic_load_base_instance, 2, 1},
   {pyr_intrinsic_load_work_dim, 3, 1},
   {pyr_intrinsic_load_frag_invocation_count, 4, 1},
   {pyr_intrinsic_load_is_indexed_draw, 4, 1},
   {pyr_intrinsic_load_alpha_to_coverage_enable_qsc, 5, 1},
   {pyr_intrinsic_load_subgroup_id_shift_qsc, 11, 1},
   {pyr_intrinsic_load_num_workgroups, 0, 3},
   {pyr_intrinsic_load_base_workgroup_id, 4, 3},
   {pyr_intrinsic_load_workgroup_size, 8, 3},
   {pyr_intrinsic_load_tess_level_outer_default, 0, 4},
   {pyr_intrinsic_load_tess_level_inner_default, 4, 2},
};

/* Primitive parameters (first dword, count). */
constexpr dp_row pp_rows[] = {
   {pyr_intrinsic_load_vs_primitive_stride_qsc, 0, 1},
   {pyr_intrinsic_load_vs_vertex_stride_qsc, 1, 1},
   {pyr_intrinsic_load_hs_patch_stride_qsc, 2, 1},
   {pyr_intrinsic_load_patch_vertices_in, 3, 1},
   {pyr_intrinsic_load_tess_param_base_qsc, 4, 2},
   {pyr_intrinsic_load_tess_factor_base_qsc, 6, 2},
};

/* Each intrinsic's row, a driver parameter's below pp_row and a primitive
 * parameter's from it (the first row of an intrinsic, the driver
 * parameters' before the others'), so an intrinsic finds its row at once
 * rather than by a walk of the tables. */
constexpr uint8_t no_param_row = 0xff, pp_row = 0x80;
// Keeps the three byte ranges apart: driver rows stay below 0x80, and a primitive row plus 0x80
// stays below the 0xff marker.
static_assert(std::size(dp_rows) < pp_row && std::size(pp_rows) < no_param_row - pp_row);

// Computed at compile time. Both loops run from the last row to the first, so for an intrinsic
// listed twice the earlier row is written last and wins, and the driver loop runs second so that
// it overrides. As an example, hs_patch_stride is primitive row 2 and is stored as 0x82.
constexpr std::array<uint8_t, pyr_num_intrinsics> param_row_of = [] {
   std::array<uint8_t, pyr_num_intrinsics> t{};
   t.fill(no_param_row);
   for (size_t i = std::size(pp_rows); i-- > 0;)
      t[pp_rows[i].op] = (uint8_t)(pp_row + i);
   for (size_t i = std::size(dp_rows); i-- > 0;)
      t[dp_rows[i].op] = (uint8_t)i;
   return t;
}();

// Links the components into repeat groups of at most four: six components give a group of four and
// a group of two. The entries of dst must be filled in before the call.
void link_rpt(struct qsc_instr **dst, unsigned n)
{
   for (unsigned c0 = 0; c0 < n; c0 += 4)
      qsc_instr_create_rpt(dst + c0, n - c0 < 4 ? n - c0 : 4);
}

// Reads n consecutive driver-parameter dwords, one instruction each. A single value needs no
// repeat group.
void driver_params(struct qsc_context *ctx, struct qsc_instr **dst, unsigned first, unsigned n)
{
   for (unsigned c = 0; c < n; c++)
      dst[c] = create_driver_param(ctx, first + c);
   if (n > 1)
      link_rpt(dst, n);
}

/* load_frag_size_qsc and its relatives: per-view pairs of driver parameters. */
void per_view_param(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst, unsigned base)
{
   const unsigned n = intr->def.num_components;
   uint64_t view;
   if (const_src(intr->src[0], &view)) {
      // Each view takes eight dwords. With base 10 and view 2, two components read dwords 26 and
      // 27.
      driver_params(ctx, dst, base + 8 * (unsigned)view, n);
      return;
   }
   struct qsc_instr *v = src0(ctx, &intr->src[0]);
   if (!v)
      return;
   // For a view known only at run time the address is the view scaled by 8, the same stride as in
   // the constant case.
   struct qsc_instr *a0 = qsc_get_addr0(ctx, v, 8);
   if (!a0)
      return;
   // The region start is multiplied by 4 to turn it into a dword index, the unit in which base and
   // c count.
   const unsigned start = layout(ctx)->regions.region[QSC_CONST_DRIVER_PARAMS].start;
   for (unsigned c = 0; c < n; c++) {
      struct qsc_instr *mov = qsc_build_instr(&ctx->build, OPC_MOV, 1, 1);
      mov->cat1.from_type = mov->cat1.to_type = QSC_TYPE_U32;
      qsc_ssa_dst(mov, 0);
      // Only the fixed part goes into the instruction; the address register adds the view's share.
      // With a region start of 10, base 10 and c 1 the offset is 51, and view 2 adds 16.
      qsc_src_create(mov, 0, QSC_REG_CONST | QSC_REG_RELATIV)->array.offset = (int16_t)(start * 4 + base + c);
      qsc_instr_set_address(mov, a0);
      dst[c] = mov;
   }
}

/* -------------------------------------------------- constants and arrays */

void load_const(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   const unsigned n = intr->def.num_components;
   const bool half = intr->def.bit_size == 16;
   const unsigned base = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
   const uint32_t type = half ? QSC_TYPE_F16 : QSC_TYPE_F32;
   uint64_t off;
   // A constant offset is folded into the register number, so no address register is used: base 8,
   // offset 4 and c 1 read constant 13.
   if (const_src(intr->src[0], &off)) {
      for (unsigned c = 0; c < n; c++) {
         struct qsc_instr *mov = qsc_build_instr(&ctx->build, OPC_MOV, 1, 1);
         mov->cat1.from_type = mov->cat1.to_type = type;
         qsc_ssa_dst(mov, half ? (unsigned)QSC_REG_HALF : 0u);
         qsc_src_create(mov, base + (unsigned)off + c, QSC_REG_CONST | (half ? (unsigned)QSC_REG_HALF : 0u));
         dst[c] = mov;
      }
   } else {
      // With a scalar ALU the offset may be fetched in shared form.
      struct qsc_instr *const *v = qsc_get_src_shared(ctx, &intr->src[0], scalar_alu(ctx));
      if (!v)
         return;
      // The scale is 1, so the offset counts single constants, as it does in the constant case.
      struct qsc_instr *a0 = qsc_get_addr0(ctx, v[0], 1);
      if (!a0)
         return;
      // The result may live in a shared register only if it is the same for all fibers, which the
      // IR states by not marking it divergent.
      const bool shared = scalar_alu(ctx) && !intr->def.divergent;
      for (unsigned c = 0; c < n; c++) {
         struct qsc_instr *mov = qsc_build_instr(&ctx->build, OPC_MOV, 1, 1);
         mov->cat1.from_type = mov->cat1.to_type = type;
         qsc_ssa_dst(mov, shared ? (unsigned)QSC_REG_SHARED : 0u);
         // The relative source carries base + c, and the address set on the next line supplies the
         // variable part.
         qsc_src_create(mov, 0, QSC_REG_CONST | QSC_REG_RELATIV)->array.offset = (int16_t)(base + c);
         qsc_instr_set_address(mov, a0);
         dst[c] = mov;
      }
   }
   link_rpt(dst, n);
}

/* The element of a register array, checked against its length. */
bool array_elem(struct qsc_context *ctx, struct qsc_array *arr, unsigned n)
{
   qsc_compile_assert(ctx, n < arr->length, false);
   return true;
}

/* a0.x for an indirect register access (source i times the component
 * count), null for a direct one; false after an error. */
bool reg_address(struct qsc_context *ctx, pyr_intrinsic_instr *intr, bool indirect, unsigned i, unsigned n,
                 struct qsc_instr **addr)
{
   *addr = nullptr;
   if (!indirect)
      return true;
   // The address source is number 1 for a load and number 2 for a store, whose first two sources
   // are the value and the array.
   struct qsc_instr *v = src0(ctx, &intr->src[i]);
   // The index is scaled by the component count because arrays are laid out element after element,
   // n components each. A null address makes the function return false.
   return v && (*addr = qsc_get_addr0(ctx, v, n));
}

void load_reg(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   // The array is found through the definition of its decl_reg, not through the value that
   // instruction produced.
   struct qsc_array *arr = qsc_get_array(ctx, intr->src[0].def);
   if (!arr)
      return;
   const unsigned n = intr->def.num_components;
   const unsigned base = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
   struct qsc_instr *addr;
   if (!reg_address(ctx, intr, intr->intrinsic == pyr_intrinsic_load_reg_indirect, 1, n, &addr))
      return;
   for (unsigned c = 0; c < n; c++) {
      // Component c of element base: with three components and base 2, entries 6, 7 and 8 are
      // read. For an indirect access the address is added on top of this.
      const unsigned e = c + n * base;
      if (!array_elem(ctx, arr, e))
         return;
      dst[c] = qsc_create_array_load(ctx, arr, (int)e, addr);
   }
}

// Mirrors load_reg with the operands shifted by one. Each stored component becomes an array store
// of its own, at the same address.
void store_reg(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   struct qsc_array *arr = qsc_get_array(ctx, intr->src[1].def);
   if (!arr)
      return;
   struct qsc_instr *const *v = qsc_get_src(ctx, &intr->src[0]);
   if (!v)
      return;
   // A store has no result, so the component count comes from the value being stored.
   const unsigned n = intr->src[0].def->num_components;
   const unsigned base = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
   const unsigned mask = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK);
   struct qsc_instr *addr;
   if (!reg_address(ctx, intr, intr->intrinsic == pyr_intrinsic_store_reg_indirect, 2, n, &addr))
      return;
   for (unsigned c = 0; c < n; c++) {
      // Components outside the write mask keep their old contents: mask 0b101 on three components
      // writes 0 and 2 and leaves 1 alone.
      if (!(mask & (1u << c)) || !v[c])
         continue;
      const unsigned e = c + n * base;
      if (!array_elem(ctx, arr, e))
         return;
      qsc_create_array_store(ctx, arr, (int)e, v[c], addr);
   }
}

/* ---------------------------------------------------------- image loads */

bool image_load_through_tex(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const unsigned access = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS);
   // Without permission to reorder, the load must take the image path.
   if (!(access & ACCESS_CAN_REORDER))
      return false;
   // From generation 5 on, the image must also be given by a constant index or a bindless
   // resource; below that the reorder permission is enough.
   return ctx->compiler->generation < 5 || pyr_src_is_const(intr->src[0]) || qsc_bindless_resource(intr->src[0]);
}

void image_load_tex(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   const bool sparse = intr->intrinsic == pyr_intrinsic_image_sparse_load ||
                       intr->intrinsic == pyr_intrinsic_bindless_image_sparse_load;
   // The helper returns a struct, not a pointer, so failure can be seen only through ctx->error.
   struct tex_src_info info = get_image_ssbo_samp_tex_src(ctx, &intr->src[0], true);
   if (ctx->error)
      return;
   unsigned flags = 0;
   const unsigned ncoord = qsc_get_image_coords(intr, &flags);
   struct qsc_instr *const *coords = qsc_get_src(ctx, &intr->src[1]);
   if (!coords)
      return;
   struct qsc_instr *c[5];
   unsigned k = 0;
   // At most four coordinates are collected. For the two dims tested below, a zero goes in after
   // the first coordinate, so coordinates (x, y) become (x, 0, y).
   for (unsigned i = 0; i < ncoord && k < 4; i++) {
      c[k++] = coords[i];
      const unsigned dim = (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM);
      if (i == 0 && (dim == 0 || dim == 5))
         c[k++] = create_immed(&ctx->build, 0);
   }
   struct qsc_instr *coord = qsc_create_collect(&ctx->build, c, k);
   // A sparse load's last component is the residency code, not image data. With five components, n
   // is 4, the fetch uses mask 0xf and dst[4] is filled further down.
   const unsigned n = intr->num_components - (sparse ? 1 : 0);
   info.flags |= flags;
   if (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_NON_UNIFORM)
      info.flags |= QSC_INSTR_NONUNIF;
   const uint32_t type = qsc_get_type_for_image_intrinsic(intr);
   struct qsc_instr *sam = emit_sam(ctx, OPC_ISAM, info, type, (1u << n) - 1, coord, nullptr);
   // The fetch counts as an image read and is ordered against image writes, so it is not tied to
   // other image reads.
   sam->access_kinds = QSC_BARRIER_IMAGE_R;
   sam->ordered_kinds = QSC_BARRIER_IMAGE_W;
   qsc_split_dest(&ctx->build, dst, sam, 0, n);
   if (sparse) {
      // The residency code needs a second fetch at the same coordinates, with a one-component
      // mask. The flag is added only once the data fetch has been built, which therefore does not
      // carry it.
      info.flags |= QSC_INSTR_RCK;
      struct qsc_instr *rck = emit_sam(ctx, OPC_ISAM, info, type, 1, coord, nullptr);
      rck->access_kinds = QSC_BARRIER_IMAGE_R;
      rck->ordered_kinds = QSC_BARRIER_IMAGE_W;
      dst[n] = rck;
   }
}

/* ----------------------------------------------------------- barycentrics */

void barycentric(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   unsigned sv = qsc_pyr_intrinsic_barycentric_sysval(intr);
   // SYSTEM_VALUE_MAX is the helper's answer for a form it does not know.
   if (sv == SYSTEM_VALUE_MAX) {
      qsc_context_error(ctx, "Unhandled intrinsic type: %s\n", pyr_intrinsic_infos[intr->intrinsic].name);
      return;
   }
   // Without multisampling, up to generation 5, the sample and centroid forms are replaced by the
   // pixel form of the same kind, perspective or linear. Shaders mixing them then share one input.
   if (!(ctx->so->key.flags & QSC_KEY_MULTISAMPLE) && ctx->compiler->generation <= 5) {
      if (sv == SYSTEM_VALUE_BARYCENTRIC_PERSP_SAMPLE || sv == SYSTEM_VALUE_BARYCENTRIC_PERSP_CENTROID)
         sv = SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL;
      else if (sv == SYSTEM_VALUE_BARYCENTRIC_LINEAR_CENTROID || sv == SYSTEM_VALUE_BARYCENTRIC_LINEAR_SAMPLE)
         sv = SYSTEM_VALUE_BARYCENTRIC_LINEAR_PIXEL;
   }
   // get_barycentric takes an index counted from the perspective pixel value, hence the
   // subtraction.
   split(ctx, dst, get_barycentric(ctx, sv - SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL), 2);
}

/* -------------------------------------------------------------- subgroups */

struct qsc_instr *pred_op(struct qsc_context *ctx, uint32_t opc, struct qsc_instr *cond, unsigned ndst = 1)
{
   // The condition is turned into a predicate first, and the source flag below marks the operand
   // as one.
   struct qsc_instr *p = qsc_get_predicate(ctx, cond);
   const unsigned f = QSC_REG_PREDICATE;
   return qsc_build_one(&ctx->build, opc, ndst, 1, &p, &f, QSC_SHARED_NEVER);
}

// Reads each component's value in the invocation named by the second source. A constant index is
// an operand of the move, while a variable one goes through the address register.
void read_invocation(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   struct qsc_instr *const *v = qsc_get_src(ctx, &intr->src[0]);
   struct qsc_instr *inv = src0(ctx, &intr->src[1]);
   if (!v || !inv)
      return;
   const unsigned bits = intr->def.bit_size;
   // One-bit values travel as U16 here, like 16-bit ones; 8-bit values use U8 and other sizes U32.
   const uint32_t t = bits == 1 || bits == 16 ? QSC_TYPE_U16 : bits == 8 ? QSC_TYPE_U8 : QSC_TYPE_U32;
   struct qsc_instr *addr = nullptr;
   if (!pyr_src_is_const(intr->src[1]) && !(addr = qsc_get_addr0(ctx, inv, 1)))
      return;
   const struct zp_dev_info *info = ctx->compiler->device_info;
   for (unsigned c = 0; c < intr->def.num_components; c++) {
      const bool half_value = v[c]->dsts[0]->flags & QSC_REG_HALF;
      // On devices with this quirk a half value is not moved straight into a half shared register.
      // The move writes a full 32-bit one and a conversion then narrows it.
      const bool quirk = info && info->mov_half_shared_quirk && half_value;
      struct qsc_instr *movs = qsc_build_instr(&ctx->build, OPC_MOVS, 1, 2);
      movs->cat1.from_type = t;
      movs->cat1.to_type = quirk ? QSC_TYPE_U32 : t;
      qsc_ssa_dst(movs, QSC_REG_SHARED | (!quirk ? qsc_type_flags(t) : 0u));
      qsc_ssa_src(movs, v[c], v[c]->dsts[0]->flags & (QSC_REG_HALF | QSC_REG_SHARED));
      // Exactly one of the two forms is used, so the instruction has either an address or a second
      // source.
      if (addr)
         qsc_instr_set_address(movs, addr);
      else
         qsc_ssa_src(movs, inv, inv->dsts[0]->flags & (QSC_REG_HALF | QSC_REG_SHARED));
      struct qsc_instr *r = movs;
      if (quirk) {
         r = qsc_COV(&ctx->build, movs, QSC_TYPE_U32, t);
         // Without a scalar ALU the narrowed copy is taken out of the shared registers, even
         // though the move before it wrote one.
         if (!scalar_alu(ctx))
            r->dsts[0]->flags &= ~QSC_REG_SHARED;
      }
      // After the quirk the component is the converted value, not the raw move, so readers see the
      // width they asked for.
      dst[c] = r;
   }
   link_rpt(dst, intr->def.num_components);
}

// Maps an IR operation to its scan code. The output is written only on a match, and scan reports
// an error for operations without a row.
bool scan_op(pyr_op op, uint32_t *out)
{
   static const struct {
      pyr_op op;
      uint32_t scan;
   } rows[] = {
      {pyr_op_iadd, QSC_REDUCE_OP_ADD_U}, {pyr_op_fadd, QSC_REDUCE_OP_ADD_F}, {pyr_op_imul, QSC_REDUCE_OP_MUL_U},
      {pyr_op_fmul, QSC_REDUCE_OP_MUL_F}, {pyr_op_umin, QSC_REDUCE_OP_MIN_U}, {pyr_op_imin, QSC_REDUCE_OP_MIN_S},
      {pyr_op_fmin, QSC_REDUCE_OP_MIN_F}, {pyr_op_umax, QSC_REDUCE_OP_MAX_U}, {pyr_op_imax, QSC_REDUCE_OP_MAX_S},
      {pyr_op_fmax, QSC_REDUCE_OP_MAX_F}, {pyr_op_iand, QSC_REDUCE_OP_AND_B}, {pyr_op_ior, QSC_REDUCE_OP_OR_B},
      {pyr_op_ixor, QSC_REDUCE_OP_XOR_B},
   };
   for (auto r : rows)
      if (r.op == op) {
         *out = r.scan;
         return true;
      }
   return false;
}

// Builds one macro that yields the exclusive, inclusive and reduced values as separate
// destinations, then moves out the one this intrinsic asks for. The clustered forms use a second
// macro with a different operand order.
void scan(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst)
{
   const pyr_op op = (pyr_op)pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP);
   uint32_t sop;
   if (!scan_op(op, &sop)) {
      qsc_context_error(ctx, "Unhandled reduction op: %s\n", pyr_op_infos[op].name);
      return;
   }
   struct qsc_instr *value = src0(ctx, &intr->src[0]);
   if (!value)
      return;
   const unsigned bits = intr->def.bit_size;
   // A one-bit value counts as half only when the compiler keeps booleans in 16 bits.
   const bool half = bits == 16 || (bits == 1 && bool_type(ctx) == QSC_TYPE_U16);
   const unsigned hf = half ? (unsigned)QSC_REG_HALF : 0u;
   // A 32-bit integer multiply puts extra demands on registers: an early-clobbered inclusive
   // result in the plain macro, and one more scratch destination in the clustered macro.
   const bool imul32 = op == pyr_op_imul && bits == 32;
   // The identity sits in a shared register because it is tied to the shared reduction destination
   // below; it is what the accumulation starts from.
   struct qsc_instr *identity =
      create_immed_typed_shared(&ctx->build, get_reduce_identity(op, bits), QSC_TYPE_U32, true);
   const pyr_intrinsic_op k = intr->intrinsic;
   const bool clusters = k == pyr_intrinsic_exclusive_scan_clusters_qsc ||
                         k == pyr_intrinsic_inclusive_scan_clusters_qsc || k == pyr_intrinsic_reduce_clusters_qsc;
   const unsigned vf = value->dsts[0]->flags & (QSC_REG_HALF | QSC_REG_SHARED);
   struct qsc_instr *m;
   struct qsc_reg *result;
   if (!clusters) {
      m = qsc_build_instr(&ctx->build, OPC_SCAN_MACRO, 3, 2);
      // Early clobber keeps the register allocator from giving this destination a register that a
      // source still uses.
      struct qsc_reg *excl = qsc_ssa_dst(m, QSC_REG_EARLY_CLOBBER | hf);
      struct qsc_reg *incl = qsc_ssa_dst(m, (imul32 ? (unsigned)QSC_REG_EARLY_CLOBBER : 0u) | hf);
      struct qsc_reg *red = qsc_ssa_dst(m, QSC_REG_SHARED);
      qsc_ssa_src(m, value, vf);
      struct qsc_reg *id = qsc_ssa_src(m, identity, QSC_REG_SHARED);
      // The tie is recorded on both ends. It puts the identity and the running reduction in one
      // register, so the accumulator already holds its starting value when the macro begins.
      red->tied = id;
      id->tied = red;
      // All three destinations exist whichever form is asked for; only the chosen one is read
      // afterwards.
      result = k == pyr_intrinsic_exclusive_scan ? excl : k == pyr_intrinsic_inclusive_scan ? incl : red;
   } else {
      const bool excl_form = k == pyr_intrinsic_exclusive_scan_clusters_qsc;
      /* the IR's row may carry the exclusive form's third operand or not */
      const bool third = excl_form && pyr_intrinsic_infos[k].num_srcs > 1;
      // The two flags count as 0 or 1: an exclusive 32-bit multiply has 2 + 1 + 1 = 4
      // destinations, and a clustered reduce by fadd has 2.
      m = qsc_build_instr(&ctx->build, OPC_SCAN_CLUSTERS_MACRO, 2 + excl_form + imul32, third ? 3 : 2);
      // The order differs from the plain macro: the reduction comes first here, then the inclusive
      // and, where present, the exclusive value.
      struct qsc_reg *red = qsc_ssa_dst(m, QSC_REG_SHARED);
      struct qsc_reg *incl = qsc_ssa_dst(m, QSC_REG_EARLY_CLOBBER | hf);
      struct qsc_reg *excl = excl_form ? qsc_ssa_dst(m, QSC_REG_EARLY_CLOBBER | hf) : nullptr;
      // This destination is scratch space for the multiply; no later code reads it.
      if (imul32)
         qsc_ssa_dst(m, QSC_REG_EARLY_CLOBBER | hf);
      // The identity is the first source here, while in the plain macro it is the second.
      struct qsc_reg *id = qsc_ssa_src(m, identity, QSC_REG_SHARED);
      qsc_ssa_src(m, value, vf);
      if (third) {
         struct qsc_instr *s1 = src0(ctx, &intr->src[1]);
         if (!s1)
            return;
         qsc_ssa_src(m, s1, s1->dsts[0]->flags & (QSC_REG_HALF | QSC_REG_SHARED));
      }
      red->tied = id;
      id->tied = red;
      result = excl_form ? excl : k == pyr_intrinsic_reduce_clusters_qsc ? red : incl;
   }
   m->cat1.scan_op = sop;
   /* the value is a move of the chosen destination */
   struct qsc_instr *mov = qsc_build_instr(&ctx->build, OPC_MOV, 1, 1);
   const uint32_t t = half ? QSC_TYPE_U16 : QSC_TYPE_U32;
   mov->cat1.from_type = mov->cat1.to_type = t;
   // A reduction lives in a shared register, and its copy stays shared; the scans give an ordinary
   // register.
   qsc_ssa_dst(mov, hf | (result->flags & QSC_REG_SHARED));
   struct qsc_reg *s =
      qsc_src_create(mov, QSC_REGID_INVALID, QSC_REG_SSA | (result->flags & (QSC_REG_HALF | QSC_REG_SHARED)));
   // The source is tied by hand to one particular destination of the macro, along with its write
   // mask, because the value wanted need not be the first destination.
   s->def = result;
   s->wrmask = result->wrmask;
   dst[0] = mov;
}

// The caller picks the direction through mode. Value and amount are both plain sources of one
// instruction.
void shuffle(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst, uint32_t mode)
{
   struct qsc_instr *v = src0(ctx, &intr->src[0]), *i = src0(ctx, &intr->src[1]);
   if (!v || !i)
      return;
   struct qsc_instr *const s[] = {v, i};
   struct qsc_instr *shfl = qsc_build_one(&ctx->build, OPC_SHFL, 1, 2, s, nullptr, QSC_SHARED_NEVER);
   shfl->cat6.shfl_mode = mode;
   // The type follows the register the value really occupies, not the bit size in the IR.
   shfl->cat6.type = (v->dsts[0]->flags & QSC_REG_HALF) ? QSC_TYPE_U16 : QSC_TYPE_U32;
   dst[0] = shfl;
}

/* ------------------------------------------------------------------ kills */

void kill(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const pyr_intrinsic_op k = intr->intrinsic;
   struct qsc_instr *cond;
   // The unconditional forms have no source, so a constant true stands in and both kinds share the
   // rest of the path.
   if (k == pyr_intrinsic_demote || k == pyr_intrinsic_terminate)
      cond = create_immed_typed_shared(&ctx->build, 1, bool_type(ctx), scalar_alu(ctx));
   else
      cond = src0(ctx, &intr->src[0]);
   if (!cond)
      return;
   struct qsc_instr *p = qsc_get_predicate(ctx, cond);
   const unsigned f = QSC_REG_PREDICATE;
   const bool demote = k == pyr_intrinsic_demote || k == pyr_intrinsic_demote_if;
   struct qsc_instr *i = qsc_build_one(&ctx->build, demote ? OPC_DEMOTE : OPC_KILL, 0, 1, &p, &f, QSC_SHARED_NEVER);
   // A kill changes which fibers are active. It is ordered against reads of the active set, such
   // as ballots, and against image and buffer writes, so a write cannot slip to the other side of
   // it.
   i->access_kinds = QSC_BARRIER_ACTIVE_FIBERS_W | QSC_BARRIER_IMAGE_W | QSC_BARRIER_BUFFER_W;
   i->ordered_kinds = QSC_BARRIER_ACTIVE_FIBERS_R | QSC_BARRIER_IMAGE_W | QSC_BARRIER_BUFFER_W;
   // Nothing reads a kill, which has no destination, so it has to be listed explicitly.
   keep(i);
   ctx->so->has_discard = true;
}

/* A prefetch hint: kept, its destination a placeholder. */
void hint(struct qsc_instr *i)
{
   struct qsc_reg *d = i->dsts[0];
   // The result is dropped on purpose: the destination loses its register number and its SSA mark,
   // so it no longer defines a value that could be read.
   d->num = QSC_REGID_INVALID;
   d->flags = (d->flags & ~(unsigned)QSC_REG_SSA) | QSC_REG_DUMMY;
   keep(i);
}

// The plain and the coarse forms share one instruction, and only the fine forms use the macros.
// The default case is ddy_fine, as emit_intrinsic sends just the six derivative intrinsics here.
struct qsc_instr *derivative(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   struct qsc_instr *v = src0(ctx, &intr->src[0]);
   if (!v)
      return nullptr;
   struct qsc_instr *d;
   switch (intr->intrinsic) {
   case pyr_intrinsic_ddx:
   case pyr_intrinsic_ddx_coarse: d = qsc_DSX(&ctx->build, v); break;
   case pyr_intrinsic_ddx_fine: d = qsc_DSXPP_MACRO(&ctx->build, v); break;
   case pyr_intrinsic_ddy:
   case pyr_intrinsic_ddy_coarse: d = qsc_DSY(&ctx->build, v); break;
   default: d = qsc_DSYPP_MACRO(&ctx->build, v); break;
   }
   d->cat5.type = QSC_TYPE_F32;
   return d;
}

} // namespace

/* Intrinsics of SPIR-V features the device does not offer: only a module the
 * capability check let through by mistake carries one here, and its refusal
 * names the feature rather than the instruction. */
const char *feature_not_offered(const char *name)
{
   // Matching is by prefix, so one row covers a whole family of intrinsics. A name that matches no
   // row returns null and gets the general message.
   static const struct {
      const char *prefix, *feature;
   } rows[] = {{"cmat_", "cooperative matrices (VK_KHR_cooperative_matrix)"}};
   for (const auto &r : rows)
      if (!strncmp(name, r.prefix, strlen(r.prefix)))
         return r.feature;
   return nullptr;
}

void unhandled(struct qsc_context *ctx, const char *name)
{
   if (const char *feature = feature_not_offered(name))
      qsc_context_error(ctx, "%s needs %s, which the device does not offer\n", name, feature);
   else
      qsc_context_error(ctx, "Unhandled intrinsic type: %s\n", name);
}

// Fetches the destination array, lets one case fill it and closes the definition at the end.
// Parameters listed in the tables are dealt with before the switch, so they need no case there.
void emit_intrinsic(struct qsc_context *ctx, pyr_intrinsic_instr *intr)
{
   const pyr_intrinsic_info *info = &pyr_intrinsic_infos[intr->intrinsic];
   struct qsc_instr **dst = nullptr;
   const unsigned n = info->has_dest ? intr->def.num_components : 0;
   // An intrinsic without a result leaves dst null and n zero; its case must not touch dst.
   if (info->has_dest && !(dst = qsc_get_def(ctx, &intr->def, n)))
      return;
   struct qsc_instr_builder *b = &ctx->build;
   const pyr_intrinsic_op k = intr->intrinsic;
   /* generations without a memory table (before 4) have none of its forms */
   static const struct qsc_context_funcs none = {};
   const struct qsc_context_funcs *funcs = ctx->funcs ? ctx->funcs : &none;
// The return inside the macro leaves emit_intrinsic itself, so after the error neither the rest of
// the case nor qsc_put_def runs.
#define SLOT(slot, ...)                                                                          \
   do {                                                                                          \
      if (!funcs->slot) {                                                                        \
         qsc_context_error(ctx, "%s has no form on generation %u\n", info->name,                 \
                           (unsigned)ctx->compiler->generation);                                 \
         return;                                                                                 \
      }                                                                                          \
      __VA_ARGS__;                                                                               \
   } while (0)

   // One table lookup decides among three paths: a driver parameter, a primitive parameter or the
   // switch.
   const unsigned row = (unsigned)k < pyr_num_intrinsics ? param_row_of[k] : no_param_row;
   if (row < pp_row) {
      const dp_row *r = &dp_rows[row];
      // The count is cut to the components the IR declared, so dst is not written past its end.
      driver_params(ctx, dst, (unsigned)r->first, r->count < n ? r->count : n);
   } else if (row != no_param_row) {
      const dp_row *p = &pp_rows[row - pp_row];
      const unsigned start = layout(ctx)->regions.region[QSC_CONST_PRIMITIVE_PARAM].start;
      // With tess_factor_base, first is 6 and the two components read dwords 6 and 7 after the
      // region start, which is scaled by 4 to dwords.
      for (unsigned c = 0; c < p->count && c < n; c++)
         dst[c] = create_uniform(b, start * 4 + (unsigned)p->first + c);
   } else switch (k) {
   /* delegated */
   case pyr_intrinsic_load_input:
   case pyr_intrinsic_load_interpolated_input: setup_input(ctx, intr); break;
   case pyr_intrinsic_store_output:
   case pyr_intrinsic_store_per_view_output: setup_output(ctx, intr); break;
   case pyr_intrinsic_load_ubo: emit_intrinsic_load_ubo(ctx, intr, dst); break;
   case pyr_intrinsic_load_ubo_vec4: emit_intrinsic_load_ubo_ldc(ctx, intr, dst); break;
   case pyr_intrinsic_load_ssbo_qsc: emit_intrinsic_load_ssbo(ctx, intr, dst); break;
   case pyr_intrinsic_load_uav_qsc: emit_intrinsic_load_uav(ctx, intr, dst); break;
   case pyr_intrinsic_get_ssbo_size: emit_intrinsic_ssbo_size(ctx, intr, dst); break;
   case pyr_intrinsic_store_ssbo_qsc:
      SLOT(emit_intrinsic_store_ssbo, funcs->emit_intrinsic_store_ssbo(ctx, intr));
      break;
   case pyr_intrinsic_ssbo_atomic_qsc:
   case pyr_intrinsic_ssbo_atomic_swap_qsc:
      // Atomics give a single value, so the emitter returns it instead of filling an array.
      SLOT(emit_intrinsic_atomic_ssbo, dst[0] = funcs->emit_intrinsic_atomic_ssbo(ctx, intr));
      break;
   case pyr_intrinsic_image_store:
   case pyr_intrinsic_bindless_image_store:
      SLOT(emit_intrinsic_store_image, funcs->emit_intrinsic_store_image(ctx, intr));
      break;
   case pyr_intrinsic_image_atomic:
   case pyr_intrinsic_image_atomic_swap:
   case pyr_intrinsic_bindless_image_atomic:
   case pyr_intrinsic_bindless_image_atomic_swap:
      SLOT(emit_intrinsic_atomic_image, dst[0] = funcs->emit_intrinsic_atomic_image(ctx, intr));
      break;
   case pyr_intrinsic_image_size:
   case pyr_intrinsic_bindless_image_size:
      SLOT(emit_intrinsic_image_size, funcs->emit_intrinsic_image_size(ctx, intr, dst));
      break;
   case pyr_intrinsic_image_load:
   case pyr_intrinsic_image_sparse_load:
   case pyr_intrinsic_bindless_image_load:
   case pyr_intrinsic_bindless_image_sparse_load:
      // The choice between the texture path and the generation's own image load is made for each
      // instruction. Only the second path needs an entry in the function table.
      if (image_load_through_tex(ctx, intr))
         image_load_tex(ctx, intr, dst);
      else
         SLOT(emit_intrinsic_load_image, funcs->emit_intrinsic_load_image(ctx, intr, dst));
      break;
   case pyr_intrinsic_load_global:
   case pyr_intrinsic_load_global_constant: /* a uniform block reached by address: a read like any other */
   case pyr_intrinsic_load_global_offset:
      SLOT(emit_intrinsic_load_global, funcs->emit_intrinsic_load_global(ctx, intr, dst));
      break;
   case pyr_intrinsic_store_global:
   case pyr_intrinsic_store_global_offset:
      SLOT(emit_intrinsic_store_global, funcs->emit_intrinsic_store_global(ctx, intr));
      break;
   case pyr_intrinsic_global_atomic:
   case pyr_intrinsic_global_atomic_swap:
      SLOT(emit_intrinsic_atomic_global, dst[0] = funcs->emit_intrinsic_atomic_global(ctx, intr));
      break;
   case pyr_intrinsic_load_shared: emit_intrinsic_load_shared(ctx, intr, dst); break;
   case pyr_intrinsic_store_shared: emit_intrinsic_store_shared(ctx, intr); break;
   case pyr_intrinsic_shared_atomic:
   case pyr_intrinsic_shared_atomic_swap: dst[0] = emit_intrinsic_atomic_shared(ctx, intr); break;
   case pyr_intrinsic_load_shared_qsc: emit_intrinsic_load_shared_qsc(ctx, intr, dst); break;
   case pyr_intrinsic_store_shared_qsc: emit_intrinsic_store_shared_qsc(ctx, intr); break;
   case pyr_intrinsic_load_scratch: emit_intrinsic_load_scratch(ctx, intr, dst); break;
   case pyr_intrinsic_store_scratch: emit_intrinsic_store_scratch(ctx, intr); break;
   case pyr_intrinsic_copy_ubo_to_uniform_qsc: emit_intrinsic_copy_ubo_to_uniform(ctx, intr); break;
   case pyr_intrinsic_copy_global_to_uniform_qsc: emit_intrinsic_copy_global_to_uniform(ctx, intr); break;
   case pyr_intrinsic_barrier: emit_intrinsic_barrier(ctx, intr); break;
   case pyr_intrinsic_ray_intersection_qsc: emit_ray_intersection(ctx, intr, dst); break;
   case pyr_intrinsic_brcst_active_qsc: dst[0] = emit_intrinsic_brcst_active(ctx, intr); break;
   case pyr_intrinsic_convert_alu_types:
      emit_intrinsic_convert_alu_types(ctx, intr, dst);
      // The components are linked only after success, since a failed conversion may leave dst
      // unfilled.
      if (!ctx->error)
         link_rpt(dst, n);
      break;
   case pyr_intrinsic_load_frag_coord:
   case pyr_intrinsic_load_frag_coord_unscaled_qsc:
      if (struct qsc_instr *const *fc = get_frag_coord(ctx, intr))
         for (unsigned c = 0; c < n && c < 4; c++)
            dst[c] = fc[c];
      break;
   case pyr_intrinsic_load_barycentric_pixel:
   case pyr_intrinsic_load_barycentric_centroid:
   case pyr_intrinsic_load_barycentric_sample: barycentric(ctx, intr, dst); break;

   /* system values */
   case pyr_intrinsic_load_front_face: {
      // The input is a half value that is zero for a front face: comparing it with 0 for equality
      // gives true in that case and false for anything else.
      struct qsc_instr *in = sysval(ctx, SYSTEM_VALUE_FRONT_FACE, 1, QSC_REG_HALF);
      if (!in)
         break;
      ctx->so->frag_face = true;
      dst[0] = qsc_CMPS_S(b, in, create_immed_typed(b, 0, QSC_TYPE_U16));
      dst[0]->cat2.cond = QSC_COND_EQ;
      break;
   }
   case pyr_intrinsic_load_sample_id:
      // The input arrives as a half register, while the result is widened to 32 bits.
      if (struct qsc_instr *in = sysval(ctx, SYSTEM_VALUE_SAMPLE_ID, 1, QSC_REG_HALF))
         dst[0] = qsc_COV(b, in, QSC_TYPE_U16, QSC_TYPE_U32);
      break;
   case pyr_intrinsic_load_sample_mask_in:
      dst[0] = sysval(ctx, SYSTEM_VALUE_SAMPLE_MASK_IN, 1);
      ctx->so->uses_sample_mask_in = true;
      break;
   case pyr_intrinsic_load_frag_shading_rate:
      dst[0] = sysval(ctx, SYSTEM_VALUE_FRAG_SHADING_RATE, 1);
      ctx->so->uses_shading_rate_in = true;
      ctx->so->io_flags |= QSC_IO_READS_SHADING_RATE;
      break;
   case pyr_intrinsic_load_instance_id: dst[0] = sysval(ctx, SYSTEM_VALUE_INSTANCE_ID, 1); break;
   case pyr_intrinsic_load_vertex_id: dst[0] = vertex_id(ctx, SYSTEM_VALUE_VERTEX_ID); break;
   case pyr_intrinsic_load_vertex_id_zero_base: dst[0] = vertex_id(ctx, SYSTEM_VALUE_VERTEX_ID_ZERO_BASE); break;
   case pyr_intrinsic_load_view_index: dst[0] = sysval(ctx, SYSTEM_VALUE_VIEW_INDEX, 1); break;
   case pyr_intrinsic_load_primitive_id: dst[0] = sysval(ctx, SYSTEM_VALUE_PRIMITIVE_ID, 1); break;
   case pyr_intrinsic_load_persp_center_rhw_qsc:
      dst[0] = sysval(ctx, SYSTEM_VALUE_BARYCENTRIC_PERSP_CENTER_RHW, 1);
      break;
   case pyr_intrinsic_load_local_invocation_id:
      // Mask 7 asks for three components in one input, which is then split into separate values.
      split(ctx, dst, sysval(ctx, SYSTEM_VALUE_LOCAL_INVOCATION_ID, 7), 3);
      break;
   case pyr_intrinsic_load_workgroup_id:
      // With a shared register file the id is a shared system value; otherwise it is read from
      // driver parameter dwords 12 to 14.
      if (ctx->compiler->shared_reg_file)
         split(ctx, dst, sysval(ctx, SYSTEM_VALUE_WORKGROUP_ID, 7, QSC_REG_SHARED), 3);
      else
         driver_params(ctx, dst, 12, 3);
      break;
   case pyr_intrinsic_load_tess_coord_xy: split(ctx, dst, sysval(ctx, SYSTEM_VALUE_TESS_COORD, 3), 2); break;
   // The two headers and the relative patch id are only looked up here, not created, so their
   // inputs must already be in ctx->sysvals when this block is translated.
   case pyr_intrinsic_load_gs_header_qsc: dst[0] = ctx->sysvals[SYSTEM_VALUE_GS_HEADER_QSC]; break;
   case pyr_intrinsic_load_tcs_header_qsc: dst[0] = ctx->sysvals[SYSTEM_VALUE_TCS_HEADER_QSC]; break;
   case pyr_intrinsic_load_rel_patch_id_qsc: dst[0] = ctx->sysvals[SYSTEM_VALUE_REL_PATCH_ID_QSC]; break;
   case pyr_intrinsic_load_sample_pos_from_id: {
      struct qsc_instr *id = src0(ctx, &intr->src[0]);
      if (!id)
         break;
      struct qsc_instr *pos = qsc_RGETPOS(b, id);
      // The write mask has to cover both coordinates, x and y, before the result is split in two.
      pos->dsts[0]->wrmask = 0x3;
      pos->cat5.type = QSC_TYPE_F32;
      split(ctx, dst, pos, 2);
      break;
   }
   case pyr_intrinsic_load_subgroup_invocation: {
      struct qsc_instr *f = qsc_build_instr(b, OPC_GETFIBERID, 1, 0);
      qsc_ssa_dst(f, 0);
      f->cat6.type = QSC_TYPE_U32;
      dst[0] = f;
      break;
   }

   /* driver and primitive parameters with rules of their own */
   case pyr_intrinsic_load_subgroup_size:
      // The dword depends on the stage: 0 in a fragment shader and 7 in the others.
      dst[0] = create_driver_param(ctx, ctx->so->stage == ZUNA_SHADER_FRAGMENT ? 0 : 7);
      break;
   case pyr_intrinsic_load_user_clip_plane:
      // Each plane takes four dwords from dword 5 on, so plane 2 with four components reads dwords
      // 13 to 16.
      driver_params(ctx, dst, 5 + 4 * (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_UCP_ID), n);
      break;
   // The four parameter pairs start at 8, 10, 12 and 14, which fills the eight-dword stride of
   // per_view_param; the pairs of view 1 then begin at 16.
   case pyr_intrinsic_load_frag_size_qsc: per_view_param(ctx, intr, dst, 8); break;
   case pyr_intrinsic_load_frag_offset_qsc: per_view_param(ctx, intr, dst, 10); break;
   case pyr_intrinsic_load_gmem_frag_scale_qsc: per_view_param(ctx, intr, dst, 12); break;
   case pyr_intrinsic_load_gmem_frag_offset_qsc: per_view_param(ctx, intr, dst, 14); break;
   case pyr_intrinsic_load_primitive_location_qsc:
      // The map holds one dword per driver location, counted from the region start after scaling
      // it to dwords.
      dst[0] = create_uniform(b, layout(ctx)->regions.region[QSC_CONST_PRIMITIVE_MAP].start * 4 +
                                    (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_DRIVER_LOCATION));
      break;

   /* constants and register arrays */
   case pyr_intrinsic_load_const_qsc: load_const(ctx, intr, dst); break;
   case pyr_intrinsic_store_const_qsc: {
      struct qsc_instr *const *v = qsc_get_src_shared(ctx, &intr->src[0], scalar_alu(ctx));
      if (!v)
         break;
      // The components are joined into one value first, so a single store writes them from BASE
      // on.
      struct qsc_instr *value = qsc_create_collect(b, v, intr->src[0].def->num_components);
      qsc_store_const(ctx->so, b, value, (unsigned)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
      break;
   }
   case pyr_intrinsic_copy_push_const_to_uniform_qsc: {
      // The zero is the fallback: const_src leaves it untouched when the source is not constant.
      uint64_t off = 0;
      const_src(intr->src[0], &off);
      struct qsc_instr *m = qsc_build_instr(b, OPC_PUSH_CONSTS_LOAD_MACRO, 0, 0);
      m->push_consts.src_offset = (uint32_t)pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE);
      m->push_consts.src_size = (uint32_t)pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE);
      m->push_consts.dst_offset = (uint32_t)off;
      // The macro has no destinations, so nothing would refer to it without the keeps list.
      keep(m);
      break;
   }
   // The zero only gives the declaration a value. Loads and stores find the array itself through
   // the definition, with qsc_get_array.
   case pyr_intrinsic_decl_reg: dst[0] = create_immed(b, 0); break;
   case pyr_intrinsic_load_reg:
   case pyr_intrinsic_load_reg_indirect: load_reg(ctx, intr, dst); break;
   case pyr_intrinsic_store_reg:
   case pyr_intrinsic_store_reg_indirect: store_reg(ctx, intr); break;
   case pyr_intrinsic_bindless_resource_qsc:
      /* the index itself, unchanged: no retyping to the result's width, which
       * would change the value for its other readers */
      dst[0] = src0(ctx, &intr->src[0]);
      // This case returns instead of breaking, which skips qsc_put_def, so the record of the
      // pending destination is cleared by hand.
      ctx->last_dst = nullptr;
      ctx->last_dst_n = 0;
      return;

   /* derivatives */
   case pyr_intrinsic_ddx:
   case pyr_intrinsic_ddx_coarse:
   case pyr_intrinsic_ddx_fine:
   case pyr_intrinsic_ddy:
   case pyr_intrinsic_ddy_coarse:
   case pyr_intrinsic_ddy_fine: dst[0] = derivative(ctx, intr); break;

   /* kills and preamble markers */
   case pyr_intrinsic_demote:
   case pyr_intrinsic_demote_if:
   case pyr_intrinsic_terminate:
   case pyr_intrinsic_terminate_if: kill(ctx, intr); break;
   // The result is the condition of the if around the preamble. When that if ends the same block,
   // emit_if_terminator turns the macro into the real OPC_SHPS terminator.
   case pyr_intrinsic_preamble_start_qsc: dst[0] = qsc_SHPS_MACRO(b); break;
   case pyr_intrinsic_preamble_end_qsc: qsc_build_instr(b, OPC_SHPE, 0, 0); break;

   /* prefetch hints */
   case pyr_intrinsic_prefetch_sam_qsc: {
      struct tex_src_info t = get_bindless_samp_src(ctx, &intr->src[0], &intr->src[1], nullptr, nullptr);
      // Coordinates are not needed: the fetch is built without any, and hint throws its result
      // away.
      hint(emit_sam(ctx, OPC_SAM, t, QSC_TYPE_F32, 0xf, nullptr, nullptr));
      break;
   }
   case pyr_intrinsic_prefetch_tex_qsc: {
      struct qsc_instr *v = src0(ctx, &intr->src[0]);
      if (!v)
         break;
      struct qsc_instr *r = qsc_RESINFO(b, v);
      r->cat6.immed = 1;
      r->cat6.type = QSC_TYPE_U32;
      r->cat6.comp_offset = 1;
      // The variant's bindless mask gets this bit only when the resource turns out to be a
      // bindless one; the other hint and resbase do the same with their own bits.
      if (qsc_handle_bindless_cat6(r, intr->src[0]))
         ctx->so->bindless_mask |= 0x1;
      hint(r);
      break;
   }
   case pyr_intrinsic_prefetch_ubo_qsc: {
      struct qsc_instr *v = src0(ctx, &intr->src[0]);
      if (!v)
         break;
      // The load reads at offset 0, and its value is discarded by hint.
      struct qsc_instr *l = qsc_LDC(b, v, create_immed(b, 0));
      l->cat6.immed = 1;
      l->cat6.type = QSC_TYPE_U32;
      if (qsc_handle_bindless_cat6(l, intr->src[0]))
         ctx->so->bindless_mask |= 0x8;
      hint(l);
      break;
   }
   case pyr_intrinsic_resbase_qsc: {
      struct qsc_instr *v = qsc_ssbo_to_ibo(ctx, intr->src[0]);
      if (!v)
         break;
      struct qsc_instr *r = qsc_RESBASE(b, v);
      r->cat6.immed = 1;
      r->cat6.type = QSC_TYPE_U32;
      r->cat6.comp_offset = 1;
      // The base comes back as two dwords, so both are put in the write mask before the split.
      r->dsts[0]->wrmask = 0x3;
      if (qsc_handle_bindless_cat6(r, intr->src[0]))
         ctx->so->bindless_mask |= 0x4;
      qsc_handle_nonuniform(r, intr);
      split(ctx, dst, r, 2);
      break;
   }

   /* subgroups */
   case pyr_intrinsic_ballot: {
      struct qsc_instr *m;
      // A ballot of constant true is just the mask of active fibers, so it is read directly
      // without building a predicate.
      if (pyr_src_is_const(intr->src[0]) && pyr_src_as_bool(intr->src[0])) {
         m = qsc_MOVMSK(b, n);
      } else {
         struct qsc_instr *c = src0(ctx, &intr->src[0]);
         if (!c)
            break;
         struct qsc_instr *p = qsc_get_predicate(ctx, c);
         const unsigned f = QSC_REG_PREDICATE;
         m = qsc_build_one(b, OPC_BALLOT_MACRO, 1, 1, &p, &f, QSC_SHARED_ALWAYS);
         // One bit for each result component: four components give mask 0xf.
         m->dsts[0]->wrmask = (uint16_t)((1u << n) - 1);
      }
      // A ballot reads the active set and is ordered against its writers, which are the kills, so
      // it cannot move across one and count the wrong fibers.
      m->access_kinds = QSC_BARRIER_ACTIVE_FIBERS_R;
      m->ordered_kinds = QSC_BARRIER_ACTIVE_FIBERS_W;
      split(ctx, dst, m, n);
      break;
   }
   case pyr_intrinsic_vote_any:
   case pyr_intrinsic_vote_all:
      if (struct qsc_instr *c = src0(ctx, &intr->src[0]))
         dst[0] = pred_op(ctx, k == pyr_intrinsic_vote_any ? OPC_ANY_MACRO : OPC_ALL_MACRO, c);
      break;
   case pyr_intrinsic_elect:
   case pyr_intrinsic_elect_any_qsc:
      dst[0] = qsc_ELECT_MACRO(b);
      // Only the plain elect carries the helper flag; elect_any may choose without it.
      if (k == pyr_intrinsic_elect)
         dst[0]->flags |= QSC_INSTR_NEEDS_HELPERS;
      break;
   case pyr_intrinsic_read_first_invocation:
   case pyr_intrinsic_read_getlast_qsc: {
      struct qsc_instr *v = src0(ctx, &intr->src[0]);
      if (!v)
         break;
      struct qsc_instr *m = k == pyr_intrinsic_read_first_invocation ? qsc_READ_FIRST_MACRO(b, v)
                                                                    : qsc_READ_GETLAST_MACRO(b, v);
      // The value is the same for all fibers, so it goes to a shared register; the call below then
      // adjusts it for devices with the half-to-shared quirk.
      m->dsts[0]->flags |= QSC_REG_SHARED;
      dst[0] = apply_mov_half_shared_quirk(ctx, v, m);
      break;
   }
   case pyr_intrinsic_read_invocation_cond_qsc: {
      struct qsc_instr *v = src0(ctx, &intr->src[0]), *c = src0(ctx, &intr->src[1]);
      if (!v || !c)
         break;
      struct qsc_instr *const s[] = {qsc_get_predicate(ctx, c), v};
      // Only the first operand, the condition, is a predicate; the value is an ordinary source.
      const unsigned f[] = {QSC_REG_PREDICATE, 0};
      struct qsc_instr *m = qsc_build_one(b, OPC_READ_COND_MACRO, 1, 2, s, f, QSC_SHARED_ALWAYS);
      dst[0] = apply_mov_half_shared_quirk(ctx, v, m);
      break;
   }
   case pyr_intrinsic_read_invocation: read_invocation(ctx, intr, dst); break;
   case pyr_intrinsic_quad_broadcast: {
      struct qsc_instr *v = src0(ctx, &intr->src[0]), *lane = src0(ctx, &intr->src[1]);
      if (!v || !lane)
         break;
      const uint32_t t = type_uint_size(intr->def.bit_size);
      // The lane operand has to match the width of the value, so for 8-bit and 16-bit data it is
      // converted from 32 bits first.
      if (t != QSC_TYPE_U32)
         lane = qsc_COV(b, lane, QSC_TYPE_U32, t);
      dst[0] = qsc_QUAD_SHUFFLE_BRCST(b, v, lane);
      dst[0]->cat5.type = t;
      break;
   }
   case pyr_intrinsic_quad_swap_horizontal:
   case pyr_intrinsic_quad_swap_vertical:
   case pyr_intrinsic_quad_swap_diagonal: {
      struct qsc_instr *v = src0(ctx, &intr->src[0]);
      if (!v)
         break;
      dst[0] = k == pyr_intrinsic_quad_swap_horizontal ? qsc_QUAD_SHUFFLE_HORIZ(b, v)
               : k == pyr_intrinsic_quad_swap_vertical ? qsc_QUAD_SHUFFLE_VERT(b, v)
                                                        : qsc_QUAD_SHUFFLE_DIAG(b, v);
      dst[0]->cat5.type = type_uint_size(intr->def.bit_size);
      break;
   }
   case pyr_intrinsic_rotate:
   // A rotate reads from a higher-numbered invocation, as the downward shuffle does, so both use
   // the same mode.
   case pyr_intrinsic_shuffle_down_uniform_qsc: shuffle(ctx, intr, dst, QSC_SHFL_RDOWN); break;
   case pyr_intrinsic_shuffle_up_uniform_qsc: shuffle(ctx, intr, dst, QSC_SHFL_RUP); break;
   case pyr_intrinsic_shuffle_xor_uniform_qsc: shuffle(ctx, intr, dst, QSC_SHFL_XOR); break;
   case pyr_intrinsic_exclusive_scan:
   case pyr_intrinsic_inclusive_scan:
   case pyr_intrinsic_reduce:
   case pyr_intrinsic_exclusive_scan_clusters_qsc:
   case pyr_intrinsic_inclusive_scan_clusters_qsc:
   case pyr_intrinsic_reduce_clusters_qsc: scan(ctx, intr, dst); break;

   default: unhandled(ctx, info->name); return;
   }
#undef SLOT
   // After an error dst may be only partly filled, so the definition is closed only on success.
   if (dst && !ctx->error)
      qsc_put_def(ctx, &intr->def);
}
