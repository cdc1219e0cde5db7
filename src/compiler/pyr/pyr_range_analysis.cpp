// Unsigned upper bounds of integer values, on the explicit-stack engine.
#include "compiler/pyr/pyr_range_analysis.h"

#include <array>
#include <bit>
#include <cmath>

#include "util/format/u_format.h"
#include "util/u_oom.h"

namespace {

// What an opcode's support depends on.
enum class uub_support : uint8_t { no, yes, result_up_to_32, source_32, source_up_to_32 };

constexpr uub_support support_of(unsigned op)
{
  switch (op) {
  case pyr_op_b2i8:
  case pyr_op_b2i16:
  case pyr_op_b2i32:
  case pyr_op_bcsel:
  case pyr_op_b32csel:
  case pyr_op_imax:
  case pyr_op_imin:
  case pyr_op_umax:
  case pyr_op_iadd:
  case pyr_op_imul:
  case pyr_op_iand:
  case pyr_op_ior:
  case pyr_op_ixor:
  case pyr_op_ishl:
  case pyr_op_ubfe:
  case pyr_op_bfm:
  case pyr_op_bfi:
  case pyr_op_bitfield_select:
  case pyr_op_bit_count:
  case pyr_op_msad_4x8: return uub_support::yes;
  // The low 32 bits of these results depend on higher bits of a 64-bit
  // source, which the bounds say nothing about.
  case pyr_op_umin:
  case pyr_op_ishr:
  case pyr_op_ushr:
  case pyr_op_udiv:
  case pyr_op_umod:
  case pyr_op_extract_u8:
  case pyr_op_extract_u16:
  case pyr_op_extract_i8:
  case pyr_op_extract_i16: return uub_support::result_up_to_32;
  case pyr_op_f2i32:
  case pyr_op_f2u32:
  case pyr_op_fmul:
  case pyr_op_fmul_rtz:
  case pyr_op_fmulz:
  case pyr_op_fsat: return uub_support::source_32;
  case pyr_op_u2u1:
  case pyr_op_u2u8:
  case pyr_op_u2u16:
  case pyr_op_u2u32: return uub_support::source_up_to_32;
  default: return uub_support::no;
  }
}

// Asked for every ALU operand the analysis meets: a table, not a switch.
struct uub_support_table {
  uub_support op[pyr_num_opcodes];
  constexpr uub_support_table() : op()
  {
    for (unsigned i = 0; i < pyr_num_opcodes; i++)
      op[i] = support_of(i);
  }
};
constexpr uub_support_table uub_supported;

// In line here: asked for every operand the analysis meets.
inline bool alu_supported(const pyr_alu_instr *alu)
{
  switch (uub_supported.op[alu->op]) {
  case uub_support::yes: return true;
  case uub_support::result_up_to_32: return alu->def.bit_size <= 32;
  // Every such opcode has a source.
  case uub_support::source_32: return alu->src[0].src.def->bit_size == 32;
  case uub_support::source_up_to_32: return alu->src[0].src.def->bit_size <= 32;
  default: return false;
  }
}

// The all-ones value of `bit_size` bits; the analysis speaks about the low
// 32 bits of wider values.
uint32_t default_bound(unsigned bit_size)
{
  return bit_size >= 32 ? ~0u : (1u << bit_size) - 1;
}

// The smallest 2^k - 1 not below x.
uint32_t fill(uint32_t x) { return x ? ~0u >> __builtin_clz(x) : 0; }
// Significant bits of x.
unsigned bits(uint32_t x) { return x ? 32 - __builtin_clz(x) : 0; }
uint32_t low_ones(unsigned n) { return n >= 32 ? ~0u : (1u << n) - 1; }

uint32_t as_float_bits(float f) { return std::bit_cast<uint32_t>(f); }
float from_float_bits(uint32_t u) { return std::bit_cast<float>(u); }

// Limits from the shader and its options, 0 in the options meaning unknown.
struct limits {
  uint32_t max_invocations;       // 0xFFFF when unknown
  uint32_t max_count[3];          // 0xFFFFFFFF when unknown
  uint8_t max_samples;            // 0 when unknown
};

limits shader_limits(const pyr_shader *shader)
{
  const pyr_compiler_options *o = shader->options;
  limits l;
  l.max_invocations = o && o->max_workgroup_invocations ? o->max_workgroup_invocations : 0xFFFF;
  for (unsigned i = 0; i < 3; i++)
    l.max_count[i] = o && o->max_workgroup_count[i] ? o->max_workgroup_count[i] : ~0u;
  l.max_samples = o ? o->max_samples : 0;
  return l;
}

int64_t uub_key(const pyr_analysis_state *, const pyr_analysis_query *q)
{
  pyr_scalar s = ((const pyr_scalar_query *)q)->scalar;
  pyr_instr *instr = pyr_def_instr(s.def);
  if (instr->type == pyr_instr_type_load_const)
    return PYR_ANALYSIS_NO_KEY;
  if (instr->type == pyr_instr_type_alu &&
      !alu_supported(pyr_instr_as_alu(instr)))
    return PYR_ANALYSIS_NO_KEY;
  return get_scalar_key(s);
}

bool cache_lookup(pyr_analysis_state *state, int64_t key, uint32_t *result)
{
  hash_table_entry *e = _zuna_hash_table_search((hash_table *)state->cache, (void *)(intptr_t)key);
  if (!e)
    return false;
  *result = uint32_t((uintptr_t)e->data);
  return true;
}

void cache_insert(pyr_analysis_state *state, int64_t key, uint32_t result)
{
  _zuna_hash_table_insert((hash_table *)state->cache, (void *)(intptr_t)key,
                          (void *)(uintptr_t)result);
}


bool array_lookup(pyr_analysis_state *state, int64_t key, uint32_t *result)
{
  return ((const pyr_uub_array_cache *)state->cache)->lookup(key, result);
}

void array_insert(pyr_analysis_state *state, int64_t key, uint32_t result)
{
  ((pyr_uub_array_cache *)state->cache)->insert(key, result);
}

void push_scalar(pyr_analysis_state *state, pyr_scalar s)
{
  pyr_analysis_push<pyr_scalar_query>(state)->scalar = s;
}

// An operand of an instruction whose bound the analysis models. A constant
// or an opcode it does not model has no cache key and a bound of its own:
// answered here, without a query.
void push_operand(pyr_analysis_state *state, pyr_scalar s)
{
  const pyr_instr *instr = pyr_def_instr(s.def);
  if (instr->type == pyr_instr_type_load_const)
    pyr_analysis_push_answer(state, uint32_t(pyr_scalar_as_uint(s)));
  else if (instr->type == pyr_instr_type_alu &&
           !alu_supported(pyr_instr_as_alu(const_cast<pyr_instr *>(instr))))
    pyr_analysis_push_answer(state, default_bound(s.def->bit_size));
  else
    push_scalar(state, s);
}

// A constant source of an alu at the component that `comp` of the result
// reads, as the low 32 bits of its value.
bool alu_src_const(const pyr_alu_instr *alu, unsigned src, unsigned comp, uint32_t *k)
{
  pyr_scalar s = pyr_alu_src_scalar(alu, src, comp);
  if (!pyr_scalar_is_const(s))
    return false;
  *k = uint32_t(pyr_scalar_as_uint(s));
  return true;
}

uint32_t alu_bound(const pyr_alu_instr *alu, unsigned comp, const uint32_t *s)
{
  const unsigned c = alu->def.bit_size;
  const uint32_t B = default_bound(c);
  uint32_t k;
  switch (alu->op) {
  case pyr_op_b2i8:
  case pyr_op_b2i16:
  case pyr_op_b2i32: return 1;
  case pyr_op_bcsel:
  case pyr_op_b32csel: return std::max(s[1], s[2]);
  case pyr_op_imax:
  case pyr_op_imin:
  case pyr_op_umax: return std::max(s[0], s[1]);
  case pyr_op_umin: return std::min(s[0], s[1]);
  case pyr_op_iadd: {
    uint64_t sum = uint64_t(s[0]) + s[1];
    return sum > 0xFFFFFFFFu ? B : uint32_t(std::min<uint64_t>(sum, B));
  }
  case pyr_op_imul: {
    const uint64_t p = uint64_t(s[0]) * s[1];
    uint32_t r = s[0] && p > 0xFFFFFFFFu ? B : uint32_t(std::min<uint64_t>(p, B));
    if (alu_src_const(alu, 0, comp, &k) || alu_src_const(alu, 1, comp, &k)) {
      k &= B;
      if (k == 0)
        return 0;
      // Without wrapping the product is a multiple of k; a product that may
      // wrap keeps only the factors of two of k.
      if (p <= B)
        r = std::min(r, B / k * k);
      else
        r = std::min(r, B & ~((k & -k) - 1));
    }
    return r;
  }
  case pyr_op_iand:
    if (alu_src_const(alu, 0, comp, &k))
      return fill(s[1]) & k;
    if (alu_src_const(alu, 1, comp, &k))
      return fill(s[0]) & k;
    return fill(s[0]) & fill(s[1]);
  case pyr_op_ior:
  case pyr_op_ixor:
    if (alu_src_const(alu, 0, comp, &k))
      return fill(s[1]) | k;
    if (alu_src_const(alu, 1, comp, &k))
      return fill(s[0]) | k;
    return fill(s[0]) | fill(s[1]);
  case pyr_op_ishl: {
    const unsigned m = std::min<uint32_t>(s[1], c - 1);
    uint32_t r = bits(s[0]) + m > c ? B : uint32_t(std::min<uint64_t>(uint64_t(s[0]) << m, B));
    if (alu_src_const(alu, 1, comp, &k))
      r = std::min(r, B & ~low_ones(k & (c - 1)));
    return r;
  }
  case pyr_op_ishr:
    // Only a value below the sign bit shifts like an unsigned one.
    if (s[0] < (1u << (c - 1)) && alu_src_const(alu, 1, comp, &k))
      return s[0] >> (k & (c - 1));
    return s[0];
  case pyr_op_ushr:
    if (alu_src_const(alu, 1, comp, &k))
      return s[0] >> (k & (c - 1));
    return s[0];
  case pyr_op_udiv:
    if (alu_src_const(alu, 1, comp, &k))
      return k ? s[0] / k : 0;
    return s[0];
  case pyr_op_umod: return s[1] ? s[1] - 1 : 0;
  case pyr_op_ubfe: return low_ones(std::min<uint32_t>(s[2], c));
  case pyr_op_bfm:
    if (alu_src_const(alu, 1, comp, &k))
      return low_ones(std::min<uint32_t>(s[0], 31)) << (k % 32);
    return low_ones(std::min<uint32_t>(s[0], 31) + std::min<uint32_t>(s[1], 31));
  case pyr_op_bfi:
    if (alu_src_const(alu, 0, comp, &k))
      return k ? ((fill(s[1]) << __builtin_ctz(k)) & k) | (fill(s[2]) & ~k) : fill(s[2]);
    return fill(s[0]) | fill(s[2]);
  case pyr_op_bitfield_select:
    if (alu_src_const(alu, 0, comp, &k))
      return (k & fill(s[1])) | (~k & fill(s[2]));
    return (fill(s[0]) & fill(s[1])) | fill(s[2]);
  case pyr_op_bit_count: return bits(s[0]);
  case pyr_op_extract_u8: return std::min<uint32_t>(s[0], 255);
  case pyr_op_extract_u16: return std::min<uint32_t>(s[0], 65535);
  case pyr_op_extract_i8: return s[0] < 128 ? s[0] : B;
  case pyr_op_extract_i16: return s[0] < 0x8000 ? s[0] : B;
  case pyr_op_f2i32:
  case pyr_op_f2u32:
    // Patterns up to the largest float below 2^32; negative floats are above.
    return s[0] <= 0x4F7FFFFFu ? uint32_t(from_float_bits(s[0])) : B;
  case pyr_op_fmul:
  case pyr_op_fmul_rtz:
  case pyr_op_fmulz:
    if (s[0] <= 0x7F7FFFFFu && s[1] <= 0x7F7FFFFFu) {
      volatile float p = std::ceil(from_float_bits(s[0])) * std::ceil(from_float_bits(s[1]));
      return as_float_bits(p);
    }
    return B;
  case pyr_op_fsat: return 0x3F800000u;
  case pyr_op_u2u1:
  case pyr_op_u2u8:
  case pyr_op_u2u16:
  case pyr_op_u2u32: return std::min(s[0], B);
  case pyr_op_msad_4x8: return s[2] > ~0u - 1020 ? ~0u : s[2] + 1020;
  default: return B;
  }
}

// Upper bound of a subgroup operation's result of bound s.
uint32_t reduction_bound(pyr_op op, uint32_t s, unsigned invocations, uint32_t B)
{
  switch (op) {
  case pyr_op_iand:
  case pyr_op_imax:
  case pyr_op_imin:
  case pyr_op_umin:
  case pyr_op_umax: return s;
  case pyr_op_ior:
  case pyr_op_ixor: return fill(s);
  case pyr_op_iadd: return uint32_t(std::min<uint64_t>(uint64_t(s) * invocations, B));
  default: return B;
  }
}

uint32_t num_subgroups_bound(const pyr_shader *shader, const limits &l)
{
  const pyr_shader_info &info = shader->info;
  uint64_t n = zuna_shader_stage_is_compute_like(info.stage) && !info.workgroup_size_variable
                   ? uint64_t(info.workgroup_size[0]) * info.workgroup_size[1] * info.workgroup_size[2]
                   : l.max_invocations;
  // An unknown minimum subgroup size is taken as 1: a workgroup has at least
  // one subgroup.
  const unsigned min = info.min_subgroup_size ? info.min_subgroup_size : 1;
  return uint32_t(std::min<uint64_t>((n + min - 1) / min, ~0u));
}

// The intrinsics intrinsic_bound (below) has a case for.
constexpr bool listed_bound(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_shuffle_down_intel:
  case pyr_intrinsic_shuffle_up_intel:
  case pyr_intrinsic_write_invocation_amd:
  case pyr_intrinsic_mbcnt_amd:
  case pyr_intrinsic_reduce:
  case pyr_intrinsic_inclusive_scan:
  case pyr_intrinsic_exclusive_scan:
  case pyr_intrinsic_load_local_invocation_id:
  case pyr_intrinsic_load_local_invocation_index:
  case pyr_intrinsic_load_global_invocation_id:
  case pyr_intrinsic_load_workgroup_id:
  case pyr_intrinsic_load_num_workgroups:
  case pyr_intrinsic_load_num_subgroups:
  case pyr_intrinsic_load_subgroup_id:
  case pyr_intrinsic_load_subgroup_size:
  case pyr_intrinsic_load_subgroup_invocation:
  case pyr_intrinsic_first_invocation:
  case pyr_intrinsic_load_invocation_id:
  case pyr_intrinsic_load_tcs_num_patches_amd:
  case pyr_intrinsic_load_tess_rel_patch_id_amd:
  case pyr_intrinsic_image_samples:
  case pyr_intrinsic_load_scalar_arg_amd:
  case pyr_intrinsic_load_scalar_arg_wg_div_amd:
  case pyr_intrinsic_load_ttmp_register_amd:
  case pyr_intrinsic_load_ttmp_register_wg_div_amd:
  case pyr_intrinsic_load_vector_arg_amd:
  case pyr_intrinsic_load_typed_buffer_amd: return true;
  default: return false;
  }
}

// Whether an intrinsic's bound may be other than the all-ones value of its
// size (or read an operand): most intrinsics a shader's values come from,
// its loads, are answered by this alone. The table is made at start-up: a
// table made on first use would check its guard at every load asked about.
const std::array<bool, pyr_num_intrinsics> own_bound = [] {
  std::array<bool, pyr_num_intrinsics> t{};
  for (unsigned i = 0; i < pyr_num_intrinsics; i++)
    t[i] = listed_bound(pyr_intrinsic_op(i)) || pyr_intrinsic_moves_lane_value(pyr_intrinsic_op(i));
  return t;
}();
inline bool has_own_bound(pyr_intrinsic_op op) { return own_bound[op]; }

// The operands whose bounds an intrinsic's bound is made of, into `out`
// (room for 2); none for the rest.
unsigned intrinsic_operands(const pyr_intrinsic_instr *intr, unsigned comp, pyr_scalar *out)
{
  if (pyr_intrinsic_moves_lane_value(intr->intrinsic)) {
    out[0] = {intr->src[0].def, comp};
    return 1;
  }
  switch (intr->intrinsic) {
  case pyr_intrinsic_shuffle_down_intel:
  case pyr_intrinsic_shuffle_up_intel:
  case pyr_intrinsic_write_invocation_amd:
    out[0] = {intr->src[0].def, comp};
    out[1] = {intr->src[1].def, comp};
    return 2;
  case pyr_intrinsic_mbcnt_amd:
    out[0] = {intr->src[1].def, 0};
    return 1;
  case pyr_intrinsic_reduce:
  case pyr_intrinsic_inclusive_scan:
  case pyr_intrinsic_exclusive_scan:
    if (pyr_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP)) >= pyr_num_opcodes)
      return 0;
    out[0] = {intr->src[0].def, comp};
    return 1;
  default:
    return 0;
  }
}

// Intrinsics. On the first visit pushes what it needs and returns false;
// otherwise writes the bound (`s` may be null for one without operands).
bool intrinsic_bound(pyr_analysis_state *state, const pyr_intrinsic_instr *intr, unsigned comp,
                     bool first_visit, const uint32_t *s, uint32_t *r)
{
  // Every case below is listed in listed_bound.
  if (!has_own_bound(intr->intrinsic)) {
    *r = default_bound(intr->def.bit_size);
    return true;
  }
  const pyr_shader *shader = (const pyr_shader *)state->data;
  const pyr_shader_info &info = shader->info;
  // Most intrinsics read no limit: made only when asked.
  const auto l = [shader] { return shader_limits(shader); };
  const uint32_t B = default_bound(intr->def.bit_size);
  const bool tess = info.stage == ZUNA_SHADER_TESS_CTRL || info.stage == ZUNA_SHADER_TESS_EVAL;
  const unsigned vertices_out = tess ? info.tess.tcs_vertices_out : 0;
  const unsigned c3 = comp < 3 ? comp : 0;

  if (first_visit) {
    pyr_scalar operands[2];
    const unsigned n = intrinsic_operands(intr, comp, operands);
    for (unsigned i = 0; i < n; i++)
      push_operand(state, operands[i]);
    if (n)
      return false;
  }
  if (pyr_intrinsic_moves_lane_value(intr->intrinsic)) {
    *r = s[0];
    return true;
  }
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_local_invocation_id:
    *r = comp >= 3 ? B
         : info.workgroup_size_variable ? l().max_invocations - 1
                                        : uint32_t(info.workgroup_size[comp]) - 1;
    return true;
  case pyr_intrinsic_load_local_invocation_index:
    if (zuna_shader_stage_is_compute_like(info.stage) && !info.workgroup_size_variable) {
      const uint64_t n =
          uint64_t(info.workgroup_size[0]) * info.workgroup_size[1] * info.workgroup_size[2];
      *r = n == 0 || n > 0x100000000u ? ~0u : uint32_t(n - 1);
    } else
      *r = l().max_invocations - 1;
    return true;
  case pyr_intrinsic_load_global_invocation_id: {
    if (comp >= 3)
      return *r = B, true;
    const uint64_t n = info.workgroup_size_variable ? l().max_invocations : info.workgroup_size[comp];
    const uint64_t nm = n * l().max_count[comp];
    *r = nm > 0xFFFFFFFFu ? ~0u : uint32_t(nm) - 1;
    return true;
  }
  case pyr_intrinsic_load_workgroup_id:
    *r = comp >= 3 ? B : l().max_count[c3] - 1;
    return true;
  case pyr_intrinsic_load_num_workgroups:
    *r = comp >= 3 ? B : l().max_count[c3];
    return true;
  case pyr_intrinsic_load_num_subgroups: *r = num_subgroups_bound(shader, l()); return true;
  case pyr_intrinsic_load_subgroup_id: *r = num_subgroups_bound(shader, l()) - 1; return true;
  case pyr_intrinsic_load_subgroup_size:
    // Neither size known: nothing is.
    *r = info.api_subgroup_size ? info.api_subgroup_size
         : info.max_subgroup_size ? info.max_subgroup_size
                                  : B;
    return true;
  case pyr_intrinsic_load_subgroup_invocation:
  case pyr_intrinsic_first_invocation: *r = uint32_t(info.max_subgroup_size) - 1; return true;
  case pyr_intrinsic_load_invocation_id:
    *r = info.stage != ZUNA_SHADER_TESS_CTRL ? B : vertices_out ? vertices_out - 1 : 511;
    return true;
  case pyr_intrinsic_load_tcs_num_patches_amd:
  case pyr_intrinsic_load_tess_rel_patch_id_amd:
    *r = l().max_invocations / std::max(vertices_out, 1u);
    return true;
  case pyr_intrinsic_image_samples: *r = l().max_samples ? l().max_samples : B; return true;
  case pyr_intrinsic_load_scalar_arg_amd:
  case pyr_intrinsic_load_scalar_arg_wg_div_amd:
  case pyr_intrinsic_load_ttmp_register_amd:
  case pyr_intrinsic_load_ttmp_register_wg_div_amd:
  case pyr_intrinsic_load_vector_arg_amd: {
    uint32_t bound = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ARG_UPPER_BOUND_U32_AMD)
                         ? uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ARG_UPPER_BOUND_U32_AMD))
                         : 0;
    *r = bound ? bound : B;
    return true;
  }
  case pyr_intrinsic_load_typed_buffer_amd: {
    *r = B;
    const uint64_t format = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_FORMAT)
                                ? pyr_intrinsic_get(intr, PYR_INTRINSIC_FORMAT)
                                : 0;
    if (format == 0 || format >= PIPE_FORMAT_COUNT || comp >= 4)
      return true;
    const util_format_channel_desc ch =
        util_format_description(pipe_format(format))->channel[comp];
    if (ch.kind != UTIL_FORMAT_TYPE_UNSIGNED)
      return true;
    const uint32_t max = low_ones(ch.size);
    *r = ch.normalized ? 0x3F800000u : ch.pure_integer ? max : as_float_bits(float(max));
    return true;
  }
  case pyr_intrinsic_shuffle_down_intel:
  case pyr_intrinsic_shuffle_up_intel:
  case pyr_intrinsic_write_invocation_amd:
    *r = std::max(s[0], s[1]);
    return true;
  case pyr_intrinsic_mbcnt_amd: {
    const uint64_t v = uint64_t(info.max_subgroup_size) + s[0];
    *r = v == 0 || v - 1 > 0xFFFFFFFFu ? B : uint32_t(v - 1);
    return true;
  }
  case pyr_intrinsic_reduce:
  case pyr_intrinsic_inclusive_scan:
  case pyr_intrinsic_exclusive_scan: {
    const pyr_op op = pyr_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP));
    if (op >= pyr_num_opcodes)
      return *r = B, true;
    const bool exclusive = intr->intrinsic == pyr_intrinsic_exclusive_scan;
    if (op == pyr_op_iadd && !info.max_subgroup_size)
      *r = B; // an unknown subgroup size bounds no sum
    else
      *r = reduction_bound(op, s[0], info.max_subgroup_size - (exclusive ? 1 : 0), B);
    if (exclusive) {
      // The first invocation receives the identity.
      const unsigned bs = intr->def.bit_size;
      const uint32_t id = uint32_t(pyr_const_value_as_uint(pyr_alu_binop_identity(op, bs), bs));
      *r = std::max(*r, id);
    }
    return true;
  }
  default: *r = B; return true;
  }
}

void process_uub_query(pyr_analysis_state *state, const pyr_analysis_query *query,
                       uint32_t *result, const uint32_t *s)
{
  const pyr_scalar_query *q = (const pyr_scalar_query *)query;
  const pyr_scalar sc = q->scalar;
  const bool first_visit = q->head.pushed_queries == 0;
  const uint32_t B = default_bound(sc.def->bit_size);
  pyr_instr *instr = pyr_def_instr(sc.def);
  *result = B;

  switch (instr->type) {
  case pyr_instr_type_load_const:
    *result = uint32_t(pyr_scalar_as_uint(sc));
    return;
  case pyr_instr_type_alu: {
    const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    if (!alu_supported(alu))
      return;
    if (alu->op == pyr_op_bit_count && alu->src[0].src.def->bit_size > 32) {
      *result = alu->src[0].src.def->bit_size;
      return;
    }
    if (first_visit) {
      for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
        push_operand(state, pyr_alu_src_scalar(alu, i, sc.comp));
      return;
    }
    *result = alu_bound(alu, sc.comp, s);
    return;
  }
  case pyr_instr_type_intrinsic:
    intrinsic_bound(state, pyr_instr_as_intrinsic(instr), sc.comp, first_visit, s, result);
    return;
  case pyr_instr_type_tex: {
    const limits l = shader_limits((const pyr_shader *)state->data);
    if (pyr_instr_as_tex(instr)->op == pyr_texop_texture_samples && l.max_samples)
      *result = l.max_samples;
    return;
  }
  case pyr_instr_type_phi:
    get_phi_query(state, q, result, s, B, B, max2);
    return;
  default: return;
  }
}

uint32_t uub_conservative(const pyr_analysis_query *q)
{
  return default_bound(((const pyr_scalar_query *)q)->scalar.def->bit_size);
}

constexpr pyr_analysis_ops uub_ops = {
    sizeof(pyr_scalar_query), uub_key,           cache_lookup,
    cache_insert,             process_uub_query, uub_conservative,
};
constexpr pyr_analysis_ops uub_array_ops = {
    sizeof(pyr_scalar_query), uub_key,           array_lookup,
    array_insert,             process_uub_query, uub_conservative,
};

} // namespace

pyr_uub_array_cache::~pyr_uub_array_cache()
{
  free(bounds);
  free(known);
  _zuna_hash_table_destroy(others, nullptr);
}

void pyr_uub_array_cache::reserve(size_t slots)
{
  slots = (slots + 63) & ~size_t(63);
  if (slots <= size)
    return;
  auto *b = (uint32_t *)realloc(bounds, slots * sizeof(uint32_t));
  auto *k = b ? (uint64_t *)realloc(known, slots / 8) : nullptr;
  if (!k)
    util_out_of_memory("pyr_uub_array_cache");
  memset(k + size / 64, 0, (slots - size) / 8);
  bounds = b;
  known = k;
  size = slots;
}

void pyr_uub_array_cache::clear()
{
  if (size)
    memset(known, 0, size / 8);
  _zuna_hash_table_clear(others, nullptr);
}

bool pyr_uub_array_cache::lookup_other(int64_t key, uint32_t *result) const
{
  hash_table_entry *e = _zuna_hash_table_search(others, (void *)(intptr_t)key);
  if (!e)
    return false;
  *result = uint32_t((uintptr_t)e->data);
  return true;
}

void pyr_uub_array_cache::insert_other(int64_t key, uint32_t result)
{
  _zuna_hash_table_insert(others, (void *)(intptr_t)key, (void *)(uintptr_t)result);
}

uint32_t max2(uint32_t a, uint32_t b) { return std::max(a, b); }
uint32_t min2(uint32_t a, uint32_t b) { return std::min(a, b); }


uint64_t pyr_scalar_as_uint(pyr_scalar s)
{
  const pyr_load_const_instr *lc = pyr_instr_as_load_const(pyr_def_instr(s.def));
  return pyr_const_value_as_uint(lc->value[s.comp], s.def->bit_size);
}


namespace {

// The values a phi-web search has reached, by address: open addressing in
// a frame of its own until the web outgrows it. Every loop-header query
// searches its web, and the set-up and calls of a hash set cost more than
// the walk.
class visited_defs {
public:
  visited_defs() = default;
  visited_defs(const visited_defs &) = delete;
  visited_defs &operator=(const visited_defs &) = delete;
  ~visited_defs()
  {
    if (slots_ != frame_)
      free(slots_);
  }

  // True when def was not there yet.
  bool add(const pyr_def *def)
  {
    if (2 * (count_ + 1) > mask_ + 1)
      grow();
    uint32_t i = slot_of(def, mask_);
    while (slots_[i]) {
      if (slots_[i] == def)
        return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = def;
    count_++;
    return true;
  }

private:
  static uint32_t slot_of(const pyr_def *def, uint32_t mask)
  {
    return uint32_t((uint64_t(uintptr_t(def)) * 0x9E3779B97F4A7C15ull) >> 40) & mask;
  }

  void grow()
  {
    const uint32_t size = 2 * (mask_ + 1);
    auto **slots = (const pyr_def **)calloc(size, sizeof(const pyr_def *));
    if (!slots)
      util_out_of_memory("visited_defs");
    for (uint32_t j = 0; j <= mask_; j++) {
      if (!slots_[j])
        continue;
      uint32_t i = slot_of(slots_[j], size - 1);
      while (slots[i])
        i = (i + 1) & (size - 1);
      slots[i] = slots_[j];
    }
    if (slots_ != frame_)
      free(slots_);
    slots_ = slots;
    mask_ = size - 1;
  }

  const pyr_def *frame_[64] = {};
  const pyr_def **slots_ = frame_;
  uint32_t mask_ = 63;
  uint32_t count_ = 0;
};

unsigned search_web(pyr_scalar s, pyr_scalar *out, unsigned capacity, visited_defs &visited)
{
  if (capacity == 0 || !visited.add(s.def))
    return 0;
  pyr_instr *instr = pyr_def_instr(s.def);
  if (instr->type == pyr_instr_type_phi) {
    pyr_phi_instr *phi = pyr_instr_as_phi(instr);
    const unsigned n = pyr_list_length(&phi->srcs);
    if (n <= capacity) {
      unsigned added = 0, left = n;
      pyr_foreach_phi_src(src, phi) {
        left--;
        added += search_web({src->src.def, s.comp}, out + added, capacity - added - left, visited);
      }
      return added;
    }
  } else if (instr->type == pyr_instr_type_alu && capacity >= 2) {
    const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    if (alu->op == pyr_op_bcsel || alu->op == pyr_op_b32csel) {
      unsigned added = search_web(pyr_alu_src_scalar(alu, 1, s.comp), out, capacity - 1, visited);
      added += search_web(pyr_alu_src_scalar(alu, 2, s.comp), out + added, capacity - added, visited);
      return added;
    }
  }
  out[0] = s;
  return 1;
}

} // namespace

unsigned search_phi_bcsel(pyr_scalar s, pyr_scalar *out, unsigned capacity)
{
  visited_defs visited;
  return search_web(s, out, capacity, visited);
}

void get_phi_query(pyr_analysis_state *state, const pyr_scalar_query *q, uint32_t *result,
                   const uint32_t *child_results, uint32_t cycle_value, uint32_t none,
                   pyr_analysis_combine_fn combine)
{
  pyr_phi_instr *phi = pyr_instr_as_phi(pyr_def_instr(q->scalar.def));
  *result = none;
  if (pyr_list_is_empty(&phi->srcs))
    return;
  const unsigned n = q->head.pushed_queries;
  if (n == 0) {
    pyr_cf_node *prev = pyr_cf_node_prev(&phi->instr.block->cf_node);
    if (prev && prev->type != pyr_cf_node_block) {
      pyr_foreach_phi_src(src, phi) push_scalar(state, {src->src.def, q->scalar.comp});
      return;
    }
    // A loop header (or the start of a body): a query may come back here.
    state->ops->insert(state, state->ops->get_key(state, &q->head), cycle_value);
    pyr_scalar leaves[64];
    const unsigned count = search_phi_bcsel(q->scalar, leaves, 64);
    for (unsigned i = 0; i < count; i++)
      push_scalar(state, leaves[i]);
    return;
  }
  uint32_t r = child_results[0];
  for (unsigned i = 1; i < n; i++)
    r = combine(r, child_results[i]);
  *result = r;
}

uint32_t pyr_unsigned_upper_bound(pyr_shader *shader, hash_table *cache, pyr_scalar scalar)
{
  pyr_scalar_query first = {};
  first.scalar = scalar;
  return pyr_perform_fixed_analysis_in_frame<16, uub_ops>(cache, shader, first);
}

namespace {

// The bound of a value whose bound reads no operand, computed and cached.
// Out of line, as the engine state it sets up would weigh on every quick
// answer.
[[gnu::noinline]] bool first_leaf_bound(pyr_shader *shader, pyr_uub_array_cache *cache, const pyr_instr *instr,
                                        pyr_scalar s, int64_t key, uint32_t *bound)
{
  pyr_analysis_state state = {};
  state.cache = cache;
  state.data = shader;
  if (instr->type != pyr_instr_type_intrinsic) {
    pyr_scalar_query q = {};
    q.scalar = s;
    process_uub_query(&state, &q.head, bound, nullptr);
  } else {
    // The intrinsic's bound as the engine's query would find it, without
    // the query: the loads of a shader are most of the values asked about
    // first.
    const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    pyr_scalar operands[2];
    if (!has_own_bound(intr->intrinsic))
      *bound = default_bound(intr->def.bit_size);
    else if (intrinsic_operands(intr, s.comp, operands))
      return false;
    else
      intrinsic_bound(&state, intr, s.comp, false, nullptr, bound);
  }
  cache->insert(key, *bound);
  return true;
}

// A bound without the engine when the query would push nothing: a constant,
// an opcode the analysis does not model, a value known already, or an
// intrinsic, texture or other value whose bound reads no operand. Such a
// bound depends on the instruction alone and is cached as the engine caches
// it, so what any later query finds is the same. False otherwise. In line:
// the fast path asks it for every operand.
inline bool known_bound(pyr_shader *shader, pyr_uub_array_cache *cache, pyr_scalar s, uint32_t *bound)
{
  const pyr_instr *instr = pyr_def_instr(s.def);
  switch (instr->type) {
  case pyr_instr_type_load_const:
    *bound = uint32_t(pyr_scalar_as_uint(s));
    return true;
  case pyr_instr_type_alu:
    if (!alu_supported(pyr_instr_as_alu(const_cast<pyr_instr *>(instr)))) {
      *bound = default_bound(s.def->bit_size);
      return true;
    }
    return cache->lookup(get_scalar_key(s), bound);
  case pyr_instr_type_phi:
    return cache->lookup(get_scalar_key(s), bound);
  default: {
    // An intrinsic is looked up before its operands are sought: the same
    // loads are asked about again and again.
    const int64_t key = get_scalar_key(s);
    return cache->lookup(key, bound) || first_leaf_bound(shader, cache, instr, s, key, bound);
  }
  }
}

// The engine's answer, out of line: its frame would weigh on every quick
// answer.
[[gnu::noinline]] uint32_t engine_bound(pyr_shader *shader, pyr_uub_array_cache *cache,
                                        pyr_scalar scalar)
{
  pyr_scalar_query first = {};
  first.scalar = scalar;
  return pyr_perform_fixed_analysis_in_frame<16, uub_array_ops>(cache, shader, first);
}

// The bound of a value as the engine's query would find it, on the machine
// stack to `depth` levels of operands: false where it meets a loop header's
// phi (whose query caches a value for its cycle), an intrinsic that reads
// operands or the depth's end. What it caches on the way, it caches as the
// engine does; none of it reads a value through a cycle, so the engine's
// later answers, which then find it, agree. The operands of a soft-float
// sum come through the phis after ifs and 64-bit steps the pass never asks
// about, and were one engine run each.
[[gnu::noinline]] bool deep_bound(pyr_shader *shader, pyr_uub_array_cache *cache, pyr_scalar s, unsigned depth,
                                  uint32_t *bound)
{
  if (known_bound(shader, cache, s, bound))
    return true;
  if (!depth)
    return false;
  const pyr_instr *instr = pyr_def_instr(s.def);
  uint32_t b;
  if (instr->type == pyr_instr_type_alu) {
    // Modelled: known_bound answered the others.
    const pyr_alu_instr *alu = pyr_instr_as_alu(const_cast<pyr_instr *>(instr));
    const pyr_op_info &info = pyr_op_infos[alu->op];
    if (alu->op == pyr_op_bit_count && alu->src[0].src.def->bit_size > 32) {
      b = alu->src[0].src.def->bit_size;
    } else {
      if (info.num_inputs > 4)
        return false;
      uint32_t v[4] = {};
      for (unsigned i = 0; i < info.num_inputs; i++)
        if (!deep_bound(shader, cache, pyr_alu_src_scalar(alu, i, s.comp), depth - 1, &v[i]))
          return false;
      b = alu_bound(alu, s.comp, v);
    }
  } else if (instr->type == pyr_instr_type_phi) {
    if (pyr_phi_heads_cycle(instr))
      return false;
    const pyr_phi_instr *phi = pyr_instr_as_phi(const_cast<pyr_instr *>(instr));
    b = default_bound(s.def->bit_size);
    if (!pyr_list_is_empty(&phi->srcs)) {
      bool first = true;
      pyr_foreach_phi_src(src, phi) {
        uint32_t v;
        if (!deep_bound(shader, cache, {src->src.def, s.comp}, depth - 1, &v))
          return false;
        b = first ? v : std::max(b, v);
        first = false;
      }
    }
  } else {
    return false;
  }
  cache->insert(get_scalar_key(s), b);
  *bound = b;
  return true;
}

// The bound of a component of an instruction whose opcode the analysis
// models. When its operands' bounds are known it is one step of the engine,
// taken here without setting it up: most queries of the upper-bound pass,
// which asks in program order, are such.
inline uint32_t modelled_alu_bound(pyr_shader *shader, pyr_uub_array_cache *cache,
                                   const pyr_alu_instr *alu, pyr_scalar scalar)
{
  const unsigned n = pyr_op_infos[alu->op].num_inputs;
  if (n <= 4 && !(alu->op == pyr_op_bit_count && alu->src[0].src.def->bit_size > 32)) {
    const int64_t key = get_scalar_key(scalar);
    uint32_t bound, s[4] = {};
    if (cache->lookup(key, &bound))
      return bound;
    unsigned i = 0;
    for (; i < n; i++) {
      if (!known_bound(shader, cache, pyr_alu_src_scalar(alu, i, scalar.comp), &s[i]))
        break;
    }
    if (i == n) {
      bound = alu_bound(alu, scalar.comp, s);
      cache->insert(key, bound);
      return bound;
    }
    // A loop counter's step reads its phi itself: no use looking deeper.
    if (!pyr_phi_heads_cycle(pyr_def_instr(alu->src[i].src.def)) && deep_bound(shader, cache, scalar, 32, &bound))
      return bound;
    return engine_bound(shader, cache, scalar);
  }
  uint32_t bound;
  if (deep_bound(shader, cache, scalar, 32, &bound))
    return bound;
  return engine_bound(shader, cache, scalar);
}

} // namespace

uint32_t pyr_unsigned_upper_bound(pyr_shader *shader, pyr_uub_array_cache *cache, pyr_scalar scalar)
{
  pyr_instr *instr = pyr_def_instr(scalar.def);
  if (instr->type == pyr_instr_type_alu) {
    const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    if (alu_supported(alu))
      return modelled_alu_bound(shader, cache, alu, scalar);
  } else {
    uint32_t bound;
    if (deep_bound(shader, cache, scalar, 32, &bound))
      return bound;
  }
  return engine_bound(shader, cache, scalar);
}

namespace {

// The bound of a float operation (of the opcodes that read 32-bit sources)
// when each operand is a constant, an opcode the analysis does not model or
// an intrinsic without a bound of its own: a function of those instructions
// alone, computed without the cache and kept in none (what a later query
// finds or computes is the same). Most products of a vertex shader's
// matrices are of loads and constants, and the bounds of float operations
// are seldom asked again; an integer operation's bound, which the next
// steps read, is made and kept by the usual path.
// Out of line: its frame would weigh on the integer queries.
[[gnu::noinline]] bool float_leaf_operands_bound(const pyr_alu_instr *alu, uint32_t *bound)
{
  const unsigned n = pyr_op_infos[alu->op].num_inputs;
  uint32_t s[4] = {};
  for (unsigned i = 0; i < n; i++) {
    const pyr_scalar src = pyr_alu_src_scalar(alu, i, 0);
    const pyr_instr *instr = pyr_def_instr(src.def);
    switch (instr->type) {
    case pyr_instr_type_load_const:
      s[i] = uint32_t(pyr_scalar_as_uint(src));
      break;
    case pyr_instr_type_alu:
      if (alu_supported(pyr_instr_as_alu(const_cast<pyr_instr *>(instr))))
        return false;
      s[i] = default_bound(src.def->bit_size);
      break;
    case pyr_instr_type_intrinsic:
      if (has_own_bound(pyr_instr_as_intrinsic(const_cast<pyr_instr *>(instr))->intrinsic))
        return false;
      s[i] = default_bound(src.def->bit_size);
      break;
    default:
      return false;
    }
  }
  *bound = alu_bound(alu, 0, s);
  return true;
}

constexpr pyr_alu_op_flags modelled_ops()
{
  pyr_alu_op_flags t{};
  for (unsigned i = 0; i < pyr_num_opcodes; i++)
    t.op[i] = support_of(i) != uub_support::no;
  return t;
}

constexpr pyr_alu_op_flags float_bound_ops()
{
  pyr_alu_op_flags t{};
  for (unsigned i = 0; i < pyr_num_opcodes; i++)
    t.op[i] = support_of(i) == uub_support::source_32;
  return t;
}

} // namespace

const pyr_alu_op_flags pyr_alu_op_bound_modelled = modelled_ops();
const pyr_alu_op_flags pyr_alu_op_float_bound = float_bound_ops();

bool pyr_alu_bound_nonzero_from_leaves(const pyr_alu_instr *alu)
{
  if (uub_supported.op[alu->op] != uub_support::source_32 || alu->src[0].src.def->bit_size != 32)
    return false;
  const unsigned n = pyr_op_infos[alu->op].num_inputs;
  bool unknown = false;
  for (unsigned i = 0; i < n; i++) {
    const pyr_def *def = alu->src[i].src.def;
    const pyr_instr *instr = pyr_def_instr(def);
    switch (instr->type) {
    case pyr_instr_type_load_const: break;
    case pyr_instr_type_alu:
      if (alu_supported(pyr_instr_as_alu(const_cast<pyr_instr *>(instr))))
        return false;
      unknown |= def->bit_size == 32;
      break;
    case pyr_instr_type_intrinsic:
      if (has_own_bound(pyr_instr_as_intrinsic(const_cast<pyr_instr *>(instr))->intrinsic))
        return false;
      unknown |= def->bit_size == 32;
      break;
    default: return false;
    }
  }
  return unknown;
}

bool pyr_alu_unsigned_upper_bound(pyr_shader *shader, pyr_uub_array_cache *cache,
                                  const pyr_alu_instr *alu, uint32_t *bound)
{
  // alu_supported, with the float operations' own path.
  switch (uub_supported.op[alu->op]) {
  case uub_support::yes: break;
  case uub_support::result_up_to_32:
    if (alu->def.bit_size > 32)
      return false;
    break;
  case uub_support::source_32:
    if (alu->src[0].src.def->bit_size != 32)
      return false;
    if (float_leaf_operands_bound(alu, bound))
      return true;
    break;
  case uub_support::source_up_to_32:
    if (alu->src[0].src.def->bit_size > 32)
      return false;
    break;
  default: return false;
  }
  *bound = modelled_alu_bound(shader, cache, alu, {const_cast<pyr_def *>(&alu->def), 0});
  return true;
}
