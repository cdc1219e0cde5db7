// UBO and constant-global ranges read from the constant file instead of
// memory, the IR's constant data in a driver UBO, and driver parameters in
// driver UBOs on GPUs that load shader constants through the preamble.
#include <algorithm>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_pyr.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

// A buffer range: the record of qsc_ubo_state plus the address of a
// constant-global range.
struct range_rec {
  // Set for constant-global ranges and null for UBO ranges. It is compared as a pointer, so two
  // definitions that compute the same address count as two buffers.
  pyr_def *address = nullptr;
  uint32_t block = 0;
  uint16_t bindless_base = 0;
  uint8_t bindless = 0, is_global = 0;
  // offset is the byte position in the constant file; from and to are the half-open byte range in
  // the buffer. widen() makes from and to multiples of 16, which the vec4 divisions further down
  // depend on.
  uint32_t offset = 0, from = 0, to = 0;
  // Ignores the extent and the placement, so it can match a load's record, which has no range yet,
  // against a gathered range.
  bool same_buffer(const range_rec &o) const
  {
    return address == o.address && block == o.block && bindless_base == o.bindless_base &&
           bindless == o.bindless && is_global == o.is_global;
  }
};

bool in_top_level(const pyr_instr *instr)
{
  // True for a block directly in the function body, not nested in an if or a loop. Such a load, or
  // one marked as speculatable, may be replaced by a fetch made ahead of time.
  return instr->block->cf_node.parent && instr->block->cf_node.parent->type == pyr_cf_node_function;
}

bool speculatable(const pyr_intrinsic_instr *intr)
{
  return pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_SPECULATE;
}

pyr_intrinsic_instr *as_intrinsic(pyr_def *def, pyr_intrinsic_op op)
{
  pyr_instr *i = pyr_def_instr(def);
  if (i->type != pyr_instr_type_intrinsic || pyr_instr_as_intrinsic(i)->intrinsic != op)
    return nullptr;
  return pyr_instr_as_intrinsic(i);
}

// Which buffer a load reads; false when the load is not eligible.
bool ubo_info(pyr_intrinsic_instr *intr, range_rec *r)
{
  *r = {};
  if (intr->intrinsic == pyr_intrinsic_load_global_offset) {
    r->address = intr->src[0].def;
    r->is_global = 1;
    return true;
  }
  pyr_def *index = intr->src[0].def;
  // A bindless descriptor qualifies if its index is constant; the descriptor set then tells apart
  // equal indices in different sets.
  if (pyr_intrinsic_instr *br = as_intrinsic(index, pyr_intrinsic_bindless_resource_qsc)) {
    if (!pyr_src_is_const(br->src[0]))
      return false;
    r->block = uint32_t(pyr_src_as_const_value(br->src[0])->u32);
    r->bindless_base = uint16_t(pyr_intrinsic_get(br, PYR_INTRINSIC_DESC_SET));
    r->bindless = 1;
    return true;
  }
  if (!pyr_src_is_const(intr->src[0]))
    return false;
  // Read at the index's own bit size, since the constant need not be 32 bits wide.
  r->block = uint32_t(pyr_const_value_as_uint(*pyr_src_as_const_value(intr->src[0]), index->bit_size));
  return true;
}

// The bytes a load reads; false when they are unknown.
bool byte_extent(pyr_intrinsic_instr *intr, uint32_t *start, uint32_t *size)
{
  // Source 1 is the offset for UBO loads and for constant-global loads alike, which lets both
  // passes share this function.
  pyr_src &off = intr->src[1];
  if (pyr_src_is_const(off)) {
    // The base is added before the shift, because it counts in the same units as the offset.
    // Offset 3 with base 1 and shift 2 gives (3 + 1) << 2, so byte 16.
    uint64_t c = pyr_const_value_as_uint(*pyr_src_as_const_value(off), off.def->bit_size);
    if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_BASE))
      c += int32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
    if (pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_OFFSET_SHIFT))
      c <<= pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET_SHIFT);
    *start = uint32_t(c);
    *size = intr->def.num_components * 4;
    return true;
  }
  // A variable offset is bounded by the range recorded on the load. Without such a range, or with
  // the all-ones value for an unknown one, the load is not eligible.
  if (!pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_RANGE))
    return false;
  *start = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE_BASE));
  *size = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE));
  return *size != ~0u;
}

void widen(uint32_t start, uint32_t size, uint32_t align, uint32_t *from, uint32_t *to)
{
  // Rounds outwards to whole units of align vec4s; an align of 0 counts as 1. With align 4 a unit
  // is 64 bytes, so a load of 8 bytes at 20 becomes 0 to 64. The sum for the upper end is made in
  // 64 bits so that it cannot wrap before the division.
  const uint32_t unit = 16 * std::max(align, 1u);
  *from = start / unit * unit;
  *to = uint32_t((uint64_t(start) + size + unit - 1) / unit * unit);
}

uint32_t gap_between(uint32_t af, uint32_t at, uint32_t bf, uint32_t bt)
{
  // Zero for ranges that overlap or touch. For 0 to 16 and 48 to 64 the later start is 48 and the
  // earlier end 16, so the gap is 32.
  return std::max(af, bf) > std::min(at, bt) ? std::max(af, bf) - std::min(at, bt) : 0;
}

// Adds one load to the ranges: it widens a near range of the same buffer or, if there is none,
// opens a new one. budget is the constant space left in bytes. A load that does not fit leaves the
// list as it was and is simply not found later by find_range.
void gather_ubo_ranges(std::vector<range_rec> &ranges, const range_rec &buf, uint32_t start, uint32_t size,
                       uint32_t align, uint32_t gap, uint32_t *budget)
{
  uint32_t from, to;
  widen(start, size, align, &from, &to);
  for (size_t i = 0; i < ranges.size(); i++) {
    range_rec &r = ranges[i];
    if (!r.same_buffer(buf) || gap_between(r.from, r.to, from, to) > gap)
      continue;
    const uint32_t nf = std::min(r.from, from), nt = std::max(r.to, to);
    const uint32_t growth = (nt - nf) - (r.to - r.from);
    // A load that lies inside the range has growth 0 and is accepted even with no budget left.
    // Otherwise the growth must stay below the budget, and no separate range is tried for the
    // load.
    if (growth >= *budget && growth)
      return;
    *budget -= growth;
    r.from = nf, r.to = nt;
    // The grown range may now reach its neighbours, so they are folded in. The last element is
    // moved into the freed slot, which is why j stays put after a merge.
    for (size_t j = i + 1; j < ranges.size();) {
      range_rec &o = ranges[j];
      if (o.same_buffer(r) && gap_between(r.from, r.to, o.from, o.to) <= gap) {
        r.from = std::min(r.from, o.from), r.to = std::max(r.to, o.to);
        o = ranges.back();
        ranges.pop_back();
        continue;
      }
      j++;
    }
    return;
  }
  // With a budget of 256, a first load of 16 to 32 opens a range and leaves 240; a following load
  // of 32 to 48 touches it, adds 16 and leaves 224.
  if (ranges.size() < QSC_MAX_UBO_RANGES && to - from < *budget) {
    range_rec r = buf;
    r.from = from, r.to = to;
    ranges.push_back(r);
    *budget -= to - from;
  }
}

bool is_preamble(pyr_shader *, pyr_function_impl *impl) { return impl->function->is_preamble; }

// Calls f for each intrinsic of the given kind. The iteration tolerates f removing the instruction
// it was given, which rewrite_load does.
template <typename F> void foreach_eligible_load(pyr_shader *shader, pyr_intrinsic_op op, bool skip_preambles, F &&f)
{
  pyr_foreach_function_impl(impl, shader) {
    if (skip_preambles && is_preamble(shader, impl))
      continue;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic || pyr_instr_as_intrinsic(instr)->intrinsic != op)
          continue;
        f(impl, pyr_instr_as_intrinsic(instr));
      }
    }
  }
}

const range_rec *find_range(const std::vector<range_rec> &ranges, const range_rec &buf, uint32_t from, uint32_t to)
{
  // The whole widened extent must lie inside one range; a partial overlap is no match, since part
  // of the data would be absent from the constant file.
  for (const range_rec &r : ranges)
    if (r.same_buffer(buf) && r.from <= from && to <= r.to)
      return &r;
  return nullptr;
}

bool preamble_consts(const qsc_compiler *c) { return c->device_info && c->device_info->load_shader_consts_via_preamble; }

// Replaces a load inside `r` by a constant-file load; `unit_shift` is the
// power of two the offset operand counts in bytes.
void rewrite_load(pyr_builder *b, pyr_intrinsic_instr *intr, const range_rec &r, int unit_shift, int32_t base_units)
{
  b->cursor = pyr_before_instr(&intr->instr);
  pyr_def *off = intr->src[1].def;
  // From here the offset is split into a constant part, cbytes, and a variable part, rest. The
  // constant can then go into the base of the new load instead of costing an addition.
  pyr_def *rest = off;
  int64_t cbytes = 0;
  pyr_instr *oi = pyr_def_instr(off);
  if (oi->type == pyr_instr_type_alu) {
    pyr_alu_instr *alu = pyr_instr_as_alu(oi);
    if (alu->op == pyr_op_iadd && off->num_components == 1) {
      for (unsigned k = 0; k < 2; k++) {
        if (pyr_src_is_const(alu->src[k].src)) {
          // Taken as a signed 32-bit value so that a negative addend stays negative in the 64-bit
          // sum. The swizzle picks the component the addition really uses.
          cbytes = int64_t(int32_t(pyr_const_value_as_uint(
                       pyr_src_as_const_value(alu->src[k].src)[alu->src[k].swizzle[0]], 32)))
                   << unit_shift;
          rest = pyr_channel(b, alu->src[1 - k].src.def, alu->src[1 - k].swizzle[0]);
          break;
        }
      }
    } else if (alu->op == pyr_op_imad24_qsc && pyr_src_is_const(alu->src[2].src)) {
      cbytes = int64_t(int32_t(pyr_const_value_as_uint(pyr_src_as_const_value(alu->src[2].src)[alu->src[2].swizzle[0]], 32)))
               << unit_shift;
      // The multiply-add is rebuilt as a bare multiplication, with its constant addend moved to
      // cbytes.
      rest = pyr_imul24(b, pyr_channel(b, alu->src[0].src.def, alu->src[0].swizzle[0]),
                        pyr_channel(b, alu->src[1].src.def, alu->src[1].swizzle[0]));
    }
  }
  // A split that is not whole dwords would change what the shift drops.
  if (cbytes % 4) {
    cbytes = 0;
    rest = off;
  }
  cbytes += int64_t(base_units) << unit_shift;
  // The remaining offset as a dword index.
  pyr_def *index;
  {
    // The shift from offset units to dwords: byte offsets give -2, a right shift by 2; units of 4
    // bytes give 0 and need no shift; units of 8 bytes give 1. Folding it into a shift already
    // present is tried first, and a new shift is the fallback.
    const int s = unit_shift - 2;
    index = s ? qsc_pyr_try_propagate_bit_shift(b, rest, s) : rest;
    if (!index)
      index = s > 0 ? pyr_ishl(b, rest, pyr_imm_int(b, s)) : pyr_ushr(b, rest, pyr_imm_int(b, -s));
  }
  // Signed: a range placed below its source bytes makes this negative.
  int64_t dwords = (cbytes >> 2) + (int64_t(r.offset) - int64_t(r.from)) / 4;
  // For a range from byte 16 placed at byte 512, a constant part of 32 gives 8 + (512 - 16) / 4 =
  // 132. A negative result goes into the index, and the base becomes 0.
  if (dwords < 0) {
    index = pyr_iadd_imm(b, index, uint64_t(dwords));
    dwords = 0;
  }
  pyr_def *v = _pyr_build_load_const_qsc(b, intr->def.num_components, intr->def.bit_size, index,
                                         {.base = int32_t(dwords)});
  pyr_def_rewrite_uses(&intr->def, v);
  pyr_instr_remove_v(&intr->instr);
}

// Stores the ranges for the later lowering pass. Neither address nor is_global is kept, so this
// suits UBO ranges alone.
void copy_out(const std::vector<range_rec> &ranges, qsc_ubo_state *st)
{
  st->num_enabled = uint32_t(ranges.size());
  st->range_bytes = 0;
  for (size_t i = 0; i < ranges.size(); i++) {
    qsc_ubo_range &o = st->range[i];
    o = {};
    o.block = ranges[i].block;
    o.bindless_base = ranges[i].bindless_base;
    o.bindless = ranges[i].bindless;
    o.offset = ranges[i].offset;
    o.from_byte = ranges[i].from;
    o.to_byte = ranges[i].to;
    st->range_bytes += ranges[i].to - ranges[i].from;
  }
}

// The reverse of copy_out. address stays null and is_global 0, which is what ubo_info gives for a
// UBO load, so same_buffer matches again.
std::vector<range_rec> copy_in(const qsc_ubo_state &st)
{
  std::vector<range_rec> r(st.num_enabled);
  for (uint32_t i = 0; i < st.num_enabled; i++) {
    r[i].block = st.range[i].block;
    r[i].bindless_base = st.range[i].bindless_base;
    r[i].bindless = st.range[i].bindless;
    r[i].offset = st.range[i].offset;
    r[i].from = st.range[i].from_byte;
    r[i].to = st.range[i].to_byte;
  }
  return r;
}

// Places the ranges one after another from byte `at`; returns the total.
uint32_t assign_offsets(std::vector<range_rec> &ranges, uint32_t at)
{
  // With at 512, ranges of 32 and 64 bytes land at 512 and 544 and the total is 96.
  uint32_t total = 0;
  for (range_rec &r : ranges) {
    r.offset = at + total;
    total += r.to - r.from;
  }
  return total;
}

// The builder at the end of the preamble.
pyr_builder preamble_end(pyr_shader *shader)
{
  pyr_function_impl *pre = pyr_shader_get_preamble(shader);
  return pyr_builder_at(pyr_after_block(pyr_impl_last_block(pre)));
}

} // namespace

// Chooses the UBO ranges and reserves constant space for them, leaving the shader's instructions
// alone; qsc_pyr_lower_ubo_loads does the rewriting from the state stored here and so has to run
// afterwards. The result tells whether a range was found.
bool qsc_pyr_analyze_ubo_ranges(pyr_shader *shader, qsc_shader_variant *v)
{
  const qsc_compiler *c = v->compiler;
  qsc_const_state *cs = v->const_layout;
  if (v->is_binning || !cs)
    return false;
  // Reserved before the free space is measured, so the ranges cannot take the room of the UBO
  // pointers. Five UBOs with 64-bit addresses need 10 dwords, rounded up to 3 vec4s.
  if (c->generation < 6 && cs->num_ubos)
    qsc_const_reserve_space(&cs->regions, QSC_CONST_UBO_PTRS, ((cs->num_ubos << (c->addr64 ? 1 : 0)) + 3) / 4, 1);
  const uint32_t align = preamble_consts(c) ? 1 : c->const_unit_vec4;
  uint32_t budget = 16 * qsc_const_state_get_free_space(v, cs, align);
  // Cleared before the debug exit, so the lowering pass then finds no ranges and not those of an
  // earlier run.
  cs->ubo_state = {};
  if (c->debug & QSC_DBG_NOUBOOPT)
    return false;
  std::vector<range_rec> ranges;
  foreach_eligible_load(shader, pyr_intrinsic_load_ubo, c->create_info.ubo_push_by_preamble,
                        [&](pyr_function_impl *, pyr_intrinsic_instr *intr) {
                          range_rec buf;
                          uint32_t start, size;
                          if ((in_top_level(&intr->instr) || speculatable(intr)) && ubo_info(intr, &buf) &&
                              byte_extent(intr, &start, &size))
                            gather_ubo_ranges(ranges, buf, start, size, align, c->ubo_range_merge_gap, &budget);
                        });
  // The start must be the aligned end of the regions as it is now, because the allocation below
  // uses the same alignment and has to land on the offsets just handed out.
  const uint32_t total = assign_offsets(ranges, 16 * qsc_align_up(cs->regions.regions_end, align));
  copy_out(ranges, &cs->ubo_state);
  if (total >= 16)
    qsc_const_alloc(&cs->regions, QSC_CONST_UBO_RANGES, total / 16, align);
  return !ranges.empty();
}

bool qsc_pyr_lower_ubo_loads(pyr_shader *shader, qsc_shader_variant *v)
{
  const qsc_compiler *c = v->compiler;
  qsc_const_state *cs = qsc_variant_const_state(v);
  if (!cs)
    return false;
  const std::vector<range_rec> ranges = copy_in(cs->ubo_state);
  // Must be the alignment used in the analysis; otherwise the widened extent of a load could stick
  // out of the range gathered for it.
  const uint32_t align = preamble_consts(c) ? 1 : c->const_unit_vec4;
  const bool skip = c->create_info.ubo_push_by_preamble;
  bool progress = false;
  // One more than the highest UBO index still read from memory, found while walking the loads that
  // stay.
  uint32_t count = 0;
  foreach_eligible_load(shader, pyr_intrinsic_load_ubo, skip, [&](pyr_function_impl *impl, pyr_intrinsic_instr *intr) {
    range_rec buf;
    uint32_t start, size, from, to;
    const range_rec *r = nullptr;
    // Only 32-bit loads: the constant file is addressed in dwords. Loads
    // that stay (control flow included) keep their UBO counted.
    if ((in_top_level(&intr->instr) || speculatable(intr)) && intr->def.bit_size == 32 && ubo_info(intr, &buf) &&
        byte_extent(intr, &start, &size)) {
      widen(start, size, align, &from, &to);
      r = find_range(ranges, buf, from, to);
    }
    if (r) {
      pyr_builder b = pyr_builder_create(impl);
      // UBO offsets are in bytes and carry no extra base, hence the two zeros.
      rewrite_load(&b, intr, *r, 0, 0);
      progress = true;
      return;
    }
    pyr_def *index = intr->src[0].def;
    // A constant index counts up to itself, a bindless resource does not count, and a variable
    // index may reach any UBO, so it keeps the full number.
    if (pyr_src_is_const(intr->src[0]))
      count = std::max<uint32_t>(count, uint32_t(pyr_src_as_const_value(intr->src[0])->u32) + 1);
    else if (!as_intrinsic(index, pyr_intrinsic_bindless_resource_qsc))
      count = std::max<uint32_t>(count, shader->info.num_ubos);
  });
  // With preambles skipped the walk has not seen their loads, so the count would be partial and
  // the recorded numbers are left alone.
  if (!skip) {
    if (shader->info.first_ubo_is_default_ubo)
      shader->info.num_ubos = uint8_t(count);
    if (!v->is_binning) {
      cs->num_ubos = count;
      if (c->generation < 6) {
        // The analysis reserved pointers for the UBOs known at that time. The reservation is
        // exchanged for one that fits the loads that remain, or for none.
        qsc_const_free_reserved_space(&cs->regions, QSC_CONST_UBO_PTRS);
        if (count)
          qsc_const_alloc(&cs->regions, QSC_CONST_UBO_PTRS, ((count << (c->addr64 ? 1 : 0)) + 3) / 4, 1);
      }
    }
  }
  // When UBO data is pushed by the preamble, the ranges that the rewritten loads rely on are
  // filled here, by copies appended to its end.
  if (skip && c->preamble_ok && !ranges.empty()) {
    pyr_builder b = preamble_end(shader);
    for (const range_rec &r : ranges) {
      pyr_def *index = pyr_imm_int(&b, int32_t(r.block));
      if (r.bindless)
        index = _pyr_build_bindless_resource_qsc(&b, index, {.desc_set = r.bindless_base});
      const uint32_t vec4s = (r.to - r.from) / 16;
      // A copy moves at most 256 vec4s. A range of 600 is copied as 256, 256 and 88. The source
      // position counts in vec4s and the destination in dwords, so a chunk step is 256 in one and
      // 1024 in the other.
      for (uint32_t chunk = 0; chunk * 256 < vec4s; chunk++)
        _pyr_build_copy_ubo_to_uniform_qsc(&b, index, pyr_imm_int(&b, int32_t(r.from / 16 + chunk * 256)),
                                           {.base = int32_t(r.offset / 4 + 1024 * chunk),
                                            .range = std::min<uint32_t>(256, vec4s - chunk * 256)});
    }
  }
  return progress || !ranges.empty();
}

// Does for constant-global loads what the two UBO passes do together: gathers ranges, copies them
// in the preamble and rewrites the loads. It runs in one go because the ranges are identified by
// SSA definitions, which are not stored in the const state.
bool qsc_pyr_lower_const_global_loads(pyr_shader *shader, qsc_shader_variant *v)
{
  const qsc_compiler *c = v->compiler;
  qsc_const_state *cs = qsc_variant_const_state(v);
  if (c->generation < 7 || (c->debug & QSC_DBG_NOUBOOPT) || !cs)
    return false;
  // A binning variant with a main variant gets no region of its own: its ranges start at the
  // existing global region and its budget is that region's size.
  const bool twin = v->is_binning && v->main_variant;
  const qsc_const_region &global = cs->regions.region[QSC_CONST_GLOBAL];
  const uint32_t align = preamble_consts(c) ? 1 : c->const_unit_vec4;
  uint32_t budget = twin ? 16 * global.size : 16 * qsc_const_state_get_free_space(v, cs, 1);
  const uint32_t at = twin ? 16 * global.start : 16 * cs->regions.regions_end;
  // Used in both walks so that they agree on the loads. The address has to be computable in the
  // preamble, because the copy is made there.
  auto qualifies = [&](pyr_intrinsic_instr *intr, uint32_t *start, uint32_t *size) {
    return qsc_preamble_const_global_load(intr) &&
           qsc_def_is_rematerializable_for_preamble(intr->src[0].def, nullptr) && byte_extent(intr, start, size);
  };
  std::vector<range_rec> ranges;
  foreach_eligible_load(shader, pyr_intrinsic_load_global_offset, true, [&](pyr_function_impl *, pyr_intrinsic_instr *intr) {
    range_rec buf;
    // The gap of 0 merges ranges that touch or overlap and never copies unread bytes between two
    // of them.
    uint32_t start, size;
    if (qualifies(intr, &start, &size) && ubo_info(intr, &buf))
      gather_ubo_ranges(ranges, buf, start, size, align, 0, &budget);
  });
  if (ranges.empty())
    return false;
  const uint32_t total = assign_offsets(ranges, at);
  pyr_builder pb = preamble_end(shader);
  for (const range_rec &r : ranges) {
    // The address was computed in the main function, whose values the preamble cannot use, so its
    // computation is repeated there.
    pyr_def *addr = qsc_rematerialize_def_for_preamble(&pb, r.address, nullptr, nullptr);
    pyr_def *lo = pyr_unpack_64_2x32_split_x(&pb, addr), *hi = pyr_unpack_64_2x32_split_y(&pb, addr);
    uint32_t imm = r.from;
    // A start beyond 1024 is added to the address instead of going into the immediate. The address
    // is held as two 32-bit halves, so the carry is made by hand: low half 0xfffffff0 plus 0x800
    // wraps to 0x7f0, which is less than before, and the high half goes up by one.
    if (r.from > 1024) {
      pyr_def *nlo = pyr_iadd_imm(&pb, lo, r.from);
      hi = pyr_iadd(&pb, hi, pyr_b2i32(&pb, pyr_ult(&pb, nlo, lo)));
      lo = nlo;
      imm = 0;
    }
    pyr_def *pair = pyr_vec2(&pb, lo, hi);
    const uint32_t bytes = r.to - r.from;
    // Steps of 4096 bytes are 256 vec4s, the most one copy takes. Here the source base counts in
    // bytes and the destination in dwords.
    for (uint32_t chunk = 0; chunk < bytes; chunk += 4096)
      _pyr_build_copy_global_to_uniform_qsc(&pb, pair, pyr_imm_int(&pb, int32_t((r.offset + chunk) / 4)),
                                            {.base = int32_t(imm + chunk),
                                             .range = std::min<uint32_t>((bytes - chunk) / 16, 256)});
  }
  // A second walk, since ranges may still grow or merge during the first and have no offsets until
  // it is over.
  foreach_eligible_load(shader, pyr_intrinsic_load_global_offset, true, [&](pyr_function_impl *impl, pyr_intrinsic_instr *intr) {
    range_rec buf;
    uint32_t start, size, from, to;
    if (!qualifies(intr, &start, &size) || !ubo_info(intr, &buf))
      return;
    widen(start, size, align, &from, &to);
    if (const range_rec *r = find_range(ranges, buf, from, to)) {
      pyr_builder b = pyr_builder_create(impl);
      // Unlike UBO loads, these may count their offset in larger units and carry a base in the
      // same units, so both are passed on.
      rewrite_load(&b, intr, *r, int(pyr_intrinsic_get(intr, PYR_INTRINSIC_OFFSET_SHIFT)),
                   int32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE)));
    }
  });
  if (!twin)
    qsc_const_alloc(&cs->regions, QSC_CONST_GLOBAL, (total + 15) / 16, 1);
  return true;
}

// Turns reads of the shader's constant data into loads from a driver UBO and, if there were such
// reads, stores the data on the variant for upload.
bool qsc_pyr_lower_load_constant(pyr_shader *shader, qsc_shader_variant *v)
{
  qsc_const_state *cs = qsc_variant_const_state(v);
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic ||
            pyr_instr_as_intrinsic(instr)->intrinsic != pyr_intrinsic_load_constant)
          continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        b.cursor = pyr_before_instr(instr);
        const uint32_t base = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
        const unsigned bits = intr->def.bit_size, n = intr->def.num_components;
        uint32_t align_mul = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL));
        uint32_t align_offset = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET));
        // Without alignment information the natural alignment of one component is assumed.
        if (!align_mul)
          align_mul = bits / 8, align_offset = 0;
        pyr_def *offset = intr->src[0].def;
        if (base)
          offset = pyr_iadd_imm(&b, offset, base);
        pyr_def *ubo = qsc_get_driver_consts_ubo(&b, v);
        const _pyr_load_ubo_indices idx = {.access = 0,
                                           .align_mul = align_mul,
                                           .align_offset = align_offset,
                                           .range_base = base,
                                           .range = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_RANGE))};
        pyr_def *value;
        // 16-bit values are fetched as 32-bit words and split. If the start may lie in the middle
        // of a dword, an extra half is needed: four components take 2 words when aligned and 3
        // when not.
        if (bits == 16) {
          // Whole dwords, then the 16-bit halves; a start 2 bytes into a
          // dword (unknown alignment) takes them one half later.
          const bool dword_aligned = align_mul >= 4 && align_offset % 4 == 0;
          const unsigned words = dword_aligned ? (n + 1) / 2 : (n + 2) / 2;
          pyr_def *at = dword_aligned ? offset : pyr_iand_imm(&b, offset, ~3u);
          _pyr_load_ubo_indices widx = idx;
          widx.align_mul = dword_aligned ? align_mul : 4;
          widx.align_offset = dword_aligned ? align_offset : 0;
          pyr_def *w = _pyr_build_load_ubo(&b, words, 32, ubo, at, widx);
          pyr_def *halves[16];
          for (unsigned k = 0; k < words; k++) {
            halves[2 * k] = pyr_unpack_32_2x16_split_x(&b, pyr_channel(&b, w, k));
            halves[2 * k + 1] = pyr_unpack_32_2x16_split_y(&b, pyr_channel(&b, w, k));
          }
          pyr_def *comps[16];
          // Bit 1 of the offset tells at run time whether the start is the upper half. Offset 6
          // loads from 4 and takes the halves from index 1 on, which begin at byte 6.
          pyr_def *odd = dword_aligned ? nullptr : pyr_ine(&b, pyr_iand_imm(&b, offset, 2), pyr_imm_int(&b, 0));
          for (unsigned k = 0; k < n; k++)
            comps[k] = odd ? pyr_bcsel(&b, odd, halves[k + 1], halves[k]) : halves[k];
          value = pyr_vec(&b, comps, n);
        } else {
          value = _pyr_build_load_ubo(&b, n, bits, ubo, offset, idx);
        }
        pyr_def_rewrite_uses(&intr->def, value);
        pyr_instr_remove_v(instr);
        progress = true;
      }
    }
    // Instructions are replaced inside their blocks and the control flow stays the same, so block
    // indices and dominance remain valid.
    pyr_progress(progress, impl, pyr_metadata_block_index | pyr_metadata_dominance);
  }
  if (progress) {
    const uint32_t unit = 16 * std::max(v->compiler->const_unit_vec4, 1u);
    // Padded to the constant unit; the allocation is zeroed, so the padding reads as 0. The memory
    // hangs on the variant and is released with it.
    v->large_consts_size = qsc_align_up(shader->constant_data_size, unit);
    uint32_t *data = (uint32_t *)rzalloc_size(v, v->large_consts_size ? v->large_consts_size : 4);
    if (shader->constant_data_size)
      memcpy(data, shader->constant_data, shader->constant_data_size);
    v->large_consts = data;
    qsc_update_driver_ubo(shader, &cs->large_consts_ubo, "$consts");
  }
  return progress;
}

// Keeps the base of a constant load with a variable offset within 0 to 511 by moving whole
// multiples of 512 into the offset. Base 1300 becomes 276, with 1024 added to the offset. Loads
// with a constant offset are left alone.
bool qsc_pyr_fixup_load_const_qsc(pyr_shader *shader)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    bool progress = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic ||
            pyr_instr_as_intrinsic(instr)->intrinsic != pyr_intrinsic_load_const_qsc)
          continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        const uint32_t base = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
        if (pyr_src_is_const(intr->src[0]) || base <= 511)
          continue;
        pyr_builder b = pyr_builder_at(pyr_before_instr(instr));
        pyr_src_rewrite(&intr->src[0], pyr_iadd_imm(&b, intr->src[0].def, base & ~511u));
        pyr_intrinsic_set(intr, PYR_INTRINSIC_BASE, base & 511u);
        progress = true;
      }
    }
    any |= pyr_progress(progress, impl, pyr_metadata_block_index | pyr_metadata_dominance);
  }
  return any;
}

// Replaces intrinsics that read driver parameters by loads from driver UBOs on GPUs that load
// constants through the preamble. The switch picks the UBO and the dword within it; the rest is
// common to all of them.
bool qsc_pyr_lower_driver_params_to_ubo(pyr_shader *shader, qsc_shader_variant *v)
{
  const qsc_compiler *c = v->compiler;
  if (!preamble_consts(c))
    return false;
  // A binning variant with a main variant reads through the shared UBO helper and does not update
  // the UBO records at the end.
  const bool twin = v->is_binning && v->main_variant;
  qsc_const_state *cs = qsc_variant_const_state(v);
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        qsc_driver_ubo *ubo = &cs->driver_param_ubo;
        uint32_t dword;
        pyr_def *view = nullptr;
        unsigned views = 1;
        // The dword numbers are the layout of the UBO contents, so a change here has to be matched
        // where those contents are written. The first tessellation base has dwords 4 and 5 to
        // itself, as the second starts at 6.
        switch (intr->intrinsic) {
        case pyr_intrinsic_load_vs_primitive_stride_qsc: ubo = &cs->prim_param_ubo, dword = 0; break;
        case pyr_intrinsic_load_vs_vertex_stride_qsc: ubo = &cs->prim_param_ubo, dword = 1; break;
        case pyr_intrinsic_load_hs_patch_stride_qsc: ubo = &cs->prim_param_ubo, dword = 2; break;
        case pyr_intrinsic_load_patch_vertices_in: ubo = &cs->prim_param_ubo, dword = 3; break;
        case pyr_intrinsic_load_tess_param_base_qsc: ubo = &cs->prim_param_ubo, dword = 4; break;
        case pyr_intrinsic_load_tess_factor_base_qsc: ubo = &cs->prim_param_ubo, dword = 6; break;
        case pyr_intrinsic_load_primitive_location_qsc:
          ubo = &cs->prim_map_ubo, dword = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_DRIVER_LOCATION));
          break;
        default: {
          uint32_t info[2];
          if (!qsc_get_driver_param_info(shader, intr, info))
            continue;
          // The first four dwords of the vertex parameters are not moved to the UBO; their
          // intrinsics are left in place.
          if (shader->info.stage == ZUNA_SHADER_VERTEX && info[0] < 4)
            continue;
          dword = info[0];
          // Per-view parameters: each view's entry is 8 dwords further on.
          switch (intr->intrinsic) {
          case pyr_intrinsic_load_frag_size_qsc:
          case pyr_intrinsic_load_frag_offset_qsc:
          case pyr_intrinsic_load_gmem_frag_scale_qsc:
          case pyr_intrinsic_load_gmem_frag_offset_qsc: {
            view = intr->src[0].def;
            const uint32_t mask = shader->info.view_mask;
            // The largest of the recorded size in entries, the highest view in the mask plus one,
            // and 1. A mask of 0b101 gives 32 - 29 = 3 views although two are active. An empty
            // mask is tested for because __builtin_clz(0) is undefined.
            views = std::max({info[1] / 8 + 1, mask ? 32u - uint32_t(__builtin_clz(mask)) : 1u, 1u});
            break;
          }
          default: break;
          }
          break;
        }
        }
        b.cursor = pyr_before_instr(instr);
        const unsigned n = intr->def.num_components;
        pyr_def *value;
        // A view known at run time is doubled into a vec4 step, and for 3 views the last argument
        // is 5. A constant view goes straight into the dword: view 2 adds 16.
        if (view && !pyr_src_is_const(intr->src[0])) {
          // The indirect load steps by vec4s: a view is two of them.
          value = qsc_load_driver_ubo_indirect(&b, n, ubo, dword, pyr_ishl(&b, view, pyr_imm_int(&b, 1)), 2 * views - 1);
        } else {
          if (view)
            dword += 8 * uint32_t(pyr_src_as_const_value(intr->src[0])->u32);
          value = twin ? qsc_load_shared_driver_ubo(&b, n, ubo, dword) : qsc_load_driver_ubo(&b, n, ubo, dword);
        }
        // The UBO loads may give another width than the intrinsic had, and its uses expect the old
        // one.
        if (value->bit_size != intr->def.bit_size)
          value = pyr_u2uN(&b, value, intr->def.bit_size);
        pyr_def_rewrite_uses(&intr->def, value);
        pyr_instr_remove_v(instr);
        progress = true;
      }
    }
    pyr_progress(progress, impl, pyr_metadata_block_index | pyr_metadata_dominance);
  }
  if (progress && !twin) {
    qsc_update_driver_ubo(shader, &cs->prim_map_ubo, "$primitive_map");
    qsc_update_driver_ubo(shader, &cs->prim_param_ubo, "$primitive_param");
    qsc_update_driver_ubo(shader, &cs->driver_param_ubo, "$driver_params");
  }
  return progress;
}
