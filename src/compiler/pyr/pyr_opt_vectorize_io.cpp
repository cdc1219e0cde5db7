// Scalar IO intrinsics of one slot merged back into vector accesses: one
// access per run of adjacent components, and pairs of 16-bit halves of one
// component as one 32-bit access.
#include <algorithm>
#include <bitset>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_tables.h"

namespace {

// Merges scalar shader IO accesses within one block into vector accesses. pyr_opt_vectorize_io
// settles the modes and runs opt_vectorize_io_vectorize_impl on each function body, which gathers
// candidates in a shared state until a conflicting access, a barrier, a vertex emission or the
// block's end calls flush. flush sorts them, cuts them into groups that compare equal and places
// each group on eight positions: 0 to 3 for components, 4 to 7 for their high 16-bit halves.
// vectorize_slot picks the runs of positions and combine_run rewrites the IR. Sorting and the
// choice of insertion point rely on valid instruction indices.
constexpr uint32_t skip_fs_input_vectorization = 1u << 4;
// With this option set, the comparison ignores the source or destination type, so an int and a
// float component of one slot can share a vector. The merged access then takes its type from one
// member.
constexpr uint32_t vectorize_io_mixed_types = 1u << 6;
// With this option set, a merged run of high halves keeps component 4 to 7. Without it the index
// wraps to 0 to 3 and high_16bits tells the half.
constexpr uint32_t wide_io_component_index = 1u << 10;

bool is_input_candidate(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_input_vertex:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_load_patch_vertices_in:
  case pyr_intrinsic_load_per_primitive_input:
    return true;
  default:
    return false;
  }
}

bool opt_vectorize_io_is_store(const pyr_intrinsic_instr *intr) { return !pyr_intrinsic_infos[intr->intrinsic].has_dest; }

pyr_io_semantics semantics(const pyr_intrinsic_instr *intr)
{
  return pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
}

unsigned value_bits(const pyr_intrinsic_instr *intr)
{
  return opt_vectorize_io_is_store(intr) ? intr->src[0].def->bit_size : intr->def.bit_size;
}

// Numbers a component for the loaded and stored sets, eight numbers per location: the high half of
// component 2 at location 3 gives 3 * 8 + 4 + 2 = 30.
unsigned slot_key(const pyr_intrinsic_instr *intr)
{
  const pyr_io_semantics s = semantics(intr);
  return s.location * 8 + (s.high_16bits ? 4 : 0) + unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT));
}

// A scalar access of at most 32 bits with a known slot: what can be merged.
bool mergeable(const pyr_intrinsic_instr *intr)
{
  if (!pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_SEMANTICS))
    return false;
  const unsigned n = opt_vectorize_io_is_store(intr) ? intr->src[0].def->num_components : intr->def.num_components;
  if (n != 1 || value_bits(intr) > 32)
    return false;
  // A one-component store with any other mask stays out, because combine_run rebuilds the mask as
  // if each member writes its component.
  return !opt_vectorize_io_is_store(intr) || pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK) == 1;
}

// Order of a value for sorting: its defining instruction's index.
int value_cmp(const pyr_src *a, const pyr_src *b)
{
  // Equal constants are one value, whichever instruction made them.
  if (a && b && pyr_src_is_const(*a) && pyr_src_is_const(*b) && a->def->num_components == 1 &&
      b->def->num_components == 1 && a->def->bit_size == b->def->bit_size) {
    const uint64_t x = pyr_const_value_as_uint(pyr_instr_as_load_const(pyr_def_instr(a->def))->value[0], a->def->bit_size);
    const uint64_t y = pyr_const_value_as_uint(pyr_instr_as_load_const(pyr_def_instr(b->def))->value[0], b->def->bit_size);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  uint32_t x = a ? pyr_def_instr(a->def)->index : 0, y = b ? pyr_def_instr(b->def)->index : 0;
  if (a && b && a->def == b->def)
    return 0;
  // Two missing sources compare equal. A missing one sorts before a source defined by instruction
  // 0, with which its index alone would tie.
  return x < y ? -1 : x > y ? 1 : (a == b ? 0 : (a ? 1 : -1));
}

uint32_t type_index(const pyr_intrinsic_instr *intr)
{
  return uint32_t(pyr_intrinsic_get(intr, opt_vectorize_io_is_store(intr) ? PYR_INTRINSIC_SRC_TYPE : PYR_INTRINSIC_DEST_TYPE));
}

// One state serves all function bodies of a call. The list and both sets are emptied at each flush
// and at the start of each block, so nothing merges across blocks.
struct opt_vectorize_io_vectorize_state {
  pyr_shader *shader;
  uint32_t io_options;
  bool allow_holes;
  bool progress;
  std::vector<pyr_intrinsic_instr *> gathered;
  // Components read and written since the last flush, indexed by slot_key: 1024 bits cover 128
  // locations of eight. Larger keys are neither tested nor recorded.
  std::bitset<1024> loaded, stored;
};

// 0 when a and b may share a vector; otherwise their order.
int compare_is_not_vectorizable(const opt_vectorize_io_vectorize_state &st, const pyr_intrinsic_instr *a, const pyr_intrinsic_instr *b)
{
  // The operation is compared first, because the steps below read sources and indices of both
  // instructions as if they had the same layout.
  if (a->intrinsic != b->intrinsic)
    return a->intrinsic < b->intrinsic ? -1 : 1;
  if (int c = value_cmp(pyr_get_io_offset_src(const_cast<pyr_intrinsic_instr *>(a)),
                        pyr_get_io_offset_src(const_cast<pyr_intrinsic_instr *>(b))))
    return c;
  if (int c = value_cmp(pyr_get_io_arrayed_index_src(const_cast<pyr_intrinsic_instr *>(a)),
                        pyr_get_io_arrayed_index_src(const_cast<pyr_intrinsic_instr *>(b))))
    return c;
  const bool interp = a->intrinsic == pyr_intrinsic_load_interpolated_input;
  if (interp || a->intrinsic == pyr_intrinsic_load_input_vertex)
    if (int c = value_cmp(&a->src[0], &b->src[0]))
      return c;
  const pyr_io_semantics sa = semantics(a), sb = semantics(b);
  // Component is absent from the key, since it is what may differ within a group. high_16bits
  // counts just for interpolated loads; for the other operations both halves fall into one group,
  // where phase 0 can pair them.
  const unsigned ka[] = {sa.location, sa.medium_precision, sa.per_view, sa.interp_explicit_strict,
                         interp ? unsigned(sa.high_16bits) : 0u, value_bits(a),
                         (st.io_options & vectorize_io_mixed_types) ? 0u : type_index(a)};
  const unsigned kb[] = {sb.location, sb.medium_precision, sb.per_view, sb.interp_explicit_strict,
                         interp ? unsigned(sb.high_16bits) : 0u, value_bits(b),
                         (st.io_options & vectorize_io_mixed_types) ? 0u : type_index(b)};
  for (unsigned k = 0; k < 7; k++)
    if (ka[k] != kb[k])
      return ka[k] < kb[k] ? -1 : 1;
  return 0;
}

// The (buffer, dword offset) capturing absolute component c, or -1.
int xfb_capture(const pyr_intrinsic_instr *intr, unsigned c)
{
  if (!pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_XFB))
    return -1;
  const uint64_t xfb = pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_XFB);
  // An entry at component k covers count components from k on, so the search starts at 0. An entry
  // at 0 with count 3, buffer 1 and dword offset 5 captures component 2 at offset 5 + 2 - 0 = 7,
  // returned as 1 | 7 << 4 = 113.
  for (unsigned k = 0; k <= c && k < 4; k++) {
    const unsigned e = unsigned(xfb >> (16 * k)) & 0xffff, count = e & 0xf;
    if (count && k + count > c)
      return int(((e >> 4) & 0xf) | (((e >> 8) + c - k) & 0xff) << 4);
  }
  return -1;
}

unsigned component_of(const pyr_intrinsic_instr *intr)
{
  return unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT));
}

pyr_alu_type with_bits(uint32_t type, unsigned bits)
{
  return pyr_alu_type((type & ~0x7fu) | bits);
}

// Combines positions [g, g + d) of one phase into one access; phase 0
// combines the 16-bit pairs of components g..g+d-1.
void combine_run(opt_vectorize_io_vectorize_state &st, pyr_intrinsic_instr *const pos[8], unsigned g, unsigned d, unsigned phase)
{
  // In phase 0 a component has two members, the low half at its position and the high half four
  // further on. In the other phases hi is null, and lo can be null where a load run spans a filled
  // gap.
  auto members = [&](unsigned k, pyr_intrinsic_instr **lo, pyr_intrinsic_instr **hi) {
    *lo = pos[g + k];
    *hi = phase == 0 ? pos[g + k + 4] : nullptr;
  };
  // Loads merge at the earliest member, so the result exists before the first use of a member.
  // Stores merge at the latest one, where the values of all members are defined.
  pyr_intrinsic_instr *first = nullptr, *last = nullptr;
  for (unsigned k = 0; k < d; k++) {
    pyr_intrinsic_instr *m[2];
    members(k, &m[0], &m[1]);
    for (pyr_intrinsic_instr *i : m) {
      if (!i)
        continue;
      if (!first || i->instr.index < first->instr.index)
        first = i;
      if (!last || i->instr.index > last->instr.index)
        last = i;
    }
  }
  const unsigned comp = (st.io_options & wide_io_component_index) ? g : g % 4;
  if (opt_vectorize_io_is_store(first)) {
    pyr_intrinsic_instr *survivor = last;
    pyr_builder b = pyr_builder_at(pyr_before_instr(&survivor->instr));
    pyr_def *vals[4];
    pyr_io_semantics sem = semantics(survivor);
    unsigned streams = 0;
    bool no_varying = true, no_sysval = true, no_signed_zero = true;
    uint64_t xfb = 0;
    for (unsigned k = 0; k < d; k++) {
      pyr_intrinsic_instr *lo, *hi;
      members(k, &lo, &hi);
      vals[k] = phase == 0 ? pyr_pack_32_2x16_split(&b, lo->src[0].def, hi->src[0].def) : lo->src[0].def;
      const pyr_io_semantics s = semantics(lo);
      // A scalar member has its stream in the low two bits; the merged store has two bits per
      // component of the run. Streams 1 and 2 on a run of two give 1 | 2 << 2 = 9.
      streams |= (s.gs_streams & 3u) << (2 * k);
      for (pyr_intrinsic_instr *i : {lo, hi}) {
        if (!i)
          continue;
        const pyr_io_semantics si = semantics(i);
        // These flags make a promise about the whole access, so one member without the flag clears
        // it for the merged store.
        no_varying &= si.no_varying;
        no_sysval &= si.no_sysval_output;
        no_signed_zero &= si.no_signed_zero;
      }
      const int cap = xfb_capture(lo, component_of(lo));
      // Captures are rebuilt as one entry of count 1 per component. Buffer 1 at dword offset 7
      // becomes 1 | 1 << 4 | 7 << 8 = 0x711, shifted to the component's 16 bits.
      if (cap >= 0)
        xfb |= uint64_t(1u | unsigned(cap & 0xf) << 4 | unsigned(cap >> 4) << 8) << (16 * ((comp + k) % 4));
    }
    sem.gs_streams = streams;
    sem.no_varying = no_varying;
    sem.no_sysval_output = no_sysval;
    sem.no_signed_zero = no_signed_zero;
    sem.high_16bits = phase == 1;
    pyr_intrinsic_set(survivor, PYR_INTRINSIC_IO_SEMANTICS, pyr_io_semantics_pack(sem));
    if (pyr_intrinsic_instr_has(survivor, PYR_INTRINSIC_IO_XFB))
      pyr_intrinsic_set(survivor, PYR_INTRINSIC_IO_XFB, xfb);
    if (phase == 0)
      pyr_intrinsic_set(survivor, PYR_INTRINSIC_SRC_TYPE, with_bits(type_index(survivor), 32));
    pyr_intrinsic_set(survivor, PYR_INTRINSIC_COMPONENT, comp);
    pyr_intrinsic_set(survivor, PYR_INTRINSIC_WRITE_MASK, pyr_component_mask(d));
    survivor->num_components = uint8_t(d);
    pyr_src_rewrite(&survivor->src[0], d == 1 ? vals[0] : pyr_vec(&b, vals, d));
    // The members can go now that vals holds their sources. The survivor stays, as it has become
    // the merged store.
    for (unsigned k = 0; k < d; k++) {
      pyr_intrinsic_instr *m[2];
      members(k, &m[0], &m[1]);
      for (pyr_intrinsic_instr *i : m)
        if (i && i != survivor)
          pyr_instr_remove_v(&i->instr);
    }
  } else {
    pyr_intrinsic_instr *n = pyr_intrinsic_instr_create(st.shader, first->intrinsic);
    const unsigned bits = phase == 0 ? 32 : first->def.bit_size;
    n->num_components = uint8_t(d);
    n->name = first->name;
    pyr_def_init(&n->instr, &n->def, d, bits);
    pyr_intrinsic_copy_const_indices(n, first);
    // The sources come from the earliest member, where they are known to be defined. A later
    // member may use an equal constant that is created further down.
    for (unsigned s = 0; s < pyr_intrinsic_infos[first->intrinsic].num_srcs; s++)
      n->src[s] = pyr_src_for_ssa(first->src[s].def);
    pyr_io_semantics sem = semantics(first);
    bool no_signed_zero = true;
    for (unsigned k = 0; k < d; k++) {
      pyr_intrinsic_instr *m[2];
      members(k, &m[0], &m[1]);
      for (pyr_intrinsic_instr *i : m)
        if (i)
          no_signed_zero &= semantics(i).no_signed_zero;
    }
    sem.no_signed_zero = no_signed_zero;
    sem.high_16bits = phase == 1;
    pyr_intrinsic_set(n, PYR_INTRINSIC_IO_SEMANTICS, pyr_io_semantics_pack(sem));
    if (phase == 0)
      pyr_intrinsic_set(n, PYR_INTRINSIC_DEST_TYPE, with_bits(type_index(first), 32));
    pyr_intrinsic_set(n, PYR_INTRINSIC_COMPONENT, comp);
    pyr_builder b = pyr_builder_at(pyr_before_instr(&first->instr));
    pyr_builder_instr_insert(&b, &n->instr);
    for (unsigned k = 0; k < d; k++) {
      pyr_intrinsic_instr *lo, *hi;
      members(k, &lo, &hi);
      // A run of one occurs in phase 0, when a single component has both halves; its result is
      // already a scalar and needs no channel extraction.
      pyr_def *c = d == 1 ? &n->def : pyr_channel(&b, &n->def, k);
      if (phase == 0) {
        pyr_def_rewrite_uses(&lo->def, pyr_unpack_32_2x16_split_x(&b, c));
        pyr_def_rewrite_uses(&hi->def, pyr_unpack_32_2x16_split_y(&b, c));
        pyr_instr_remove_v(&lo->instr);
        pyr_instr_remove_v(&hi->instr);
      } else if (lo) {
        pyr_def_rewrite_uses(&lo->def, c);
        pyr_instr_remove_v(&lo->instr);
      }
    }
  }
  st.progress = true;
}

// Runs of set bits of `set` within [from, to): calls run(first, length).
template <typename F> void for_each_run(uint32_t set, unsigned from, unsigned to, F run)
{
  for (unsigned p = from; p < to;) {
    if (!(set >> p & 1)) {
      p++;
      continue;
    }
    unsigned q = p;
    while (q < to && (set >> q & 1))
      q++;
    run(p, q - p);
    p = q;
  }
}

// Fills the gaps between the lowest and highest set bit of [from, to).
uint32_t fill_holes(uint32_t set, unsigned from, unsigned to)
{
  // Set 0b1001 in [0, 4) has lowest bit 0 and highest bit 3 and becomes 0b1111. An empty part
  // returns early because ctz and clz are undefined for 0.
  const uint32_t part = set & (pyr_component_mask(to) & ~pyr_component_mask(from));
  if (!part)
    return 0;
  const unsigned lo = unsigned(__builtin_ctz(part)), hi = 31u - unsigned(__builtin_clz(part));
  return pyr_component_mask(hi + 1) & ~pyr_component_mask(lo);
}

bool vectorize_slot(opt_vectorize_io_vectorize_state &st, pyr_intrinsic_instr *const pos[8], uint32_t mask, bool allow_holes)
{
  pyr_intrinsic_instr *any = nullptr;
  for (unsigned p = 0; p < 8 && !any; p++)
    any = pos[p];
  // Gaps are filled for loads alone: an extra loaded component can go unused, while a store would
  // have no value to write there.
  const bool holes = allow_holes && !opt_vectorize_io_is_store(any);
  const bool has_xfb = pyr_intrinsic_instr_has(any, PYR_INTRINSIC_IO_XFB);
  bool progress = false;

  // Phase 0: both halves of a component as one 32-bit access.
  uint32_t pairs = 0;
  for (unsigned c = 0; c < 4; c++) {
    if (!(mask >> c & 1) || !(mask >> (c + 4) & 1))
      continue;
    const pyr_intrinsic_instr *lo = pos[c], *hi = pos[c + 4];
    // Captured halves stay separate, since combine_run reads the capture of the low half and would
    // lose that of the high one.
    if (has_xfb && (xfb_capture(lo, component_of(lo)) >= 0 || xfb_capture(hi, component_of(hi)) >= 0))
      continue;
    // A merged component has a single stream field, so both halves must go to the same stream.
    if ((semantics(lo).gs_streams & 3) != (semantics(hi).gs_streams & 3))
      continue;
    mask &= ~(1u << c | 1u << (c + 4));
    pairs |= 1u << c;
  }
  for_each_run(pairs, 0, 4, [&](unsigned g, unsigned d) {
    combine_run(st, pos, g, d, 0);
    progress = true;
  });

  for (unsigned phase = 1; phase <= 2; phase++) {
    // The high halves and the low positions are scanned separately, because positions 3 and 4 are
    // neighbours in the table but not in the slot.
    const unsigned from = phase == 1 ? 4 : 0;
    const uint32_t set = holes ? fill_holes(mask, from, from + 4) : mask & (0xfu << from);
    for_each_run(set, from, from + 4, [&](unsigned g, unsigned d) {
      if (d < 2)
        return;
      combine_run(st, pos, g, d, phase);
      progress = true;
    });
  }
  return progress;
}

void flush(opt_vectorize_io_vectorize_state &st)
{
  std::vector<pyr_intrinsic_instr *> &v = st.gathered;
  if (v.size() >= 2) {
    // Ties go by instruction index, so a group keeps program order; the rule below that the later
    // store wins depends on it.
    std::stable_sort(v.begin(), v.end(), [&](const pyr_intrinsic_instr *a, const pyr_intrinsic_instr *b) {
      int c = compare_is_not_vectorizable(st, a, b);
      return c ? c < 0 : a->instr.index < b->instr.index;
    });
    pyr_intrinsic_instr *pos[8] = {};
    uint32_t mask = 0;
    auto hand_over = [&]() {
      // Fewer than two positions leave nothing to merge. vectorize_slot also counts on this check
      // to find a non-null member.
      if (__builtin_popcount(mask) >= 2)
        vectorize_slot(st, pos, mask, st.allow_holes);
      std::fill(pos, pos + 8, nullptr);
      mask = 0;
    };
    // Group boundaries first: merging removes instructions of the array.
    std::vector<bool> starts(v.size());
    for (size_t k = 1; k < v.size(); k++)
      starts[k] = compare_is_not_vectorizable(st, v[k - 1], v[k]) != 0;
    for (size_t k = 0; k < v.size(); k++) {
      pyr_intrinsic_instr *cur = v[k];
      if (starts[k])
        hand_over();
      const pyr_io_semantics s = semantics(cur);
      const unsigned p = (s.high_16bits ? 4 : 0) + component_of(cur) % 4;
      if (pos[p] && opt_vectorize_io_is_store(cur))
        pyr_instr_remove_v(&pos[p]->instr); // the later store wins
      // A repeated load takes the place of the earlier one in the table, and the earlier load
      // stays in the IR as an access of its own.
      pos[p] = cur;
      mask |= 1u << p;
    }
    hand_over();
  }
  v.clear();
  st.loaded.reset();
  st.stored.reset();
}

bool opt_vectorize_io_vectorize_impl(opt_vectorize_io_vectorize_state &st, pyr_function_impl *impl, uint32_t modes)
{
  pyr_metadata_require(impl, pyr_metadata_instr_index);
  const bool inputs = modes & pyr_var_shader_in, outputs = modes & pyr_var_shader_out;
  st.progress = false;
  pyr_foreach_block(block, impl) {
    st.gathered.clear();
    st.loaded.reset();
    st.stored.reset();
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      const pyr_intrinsic_op op = intr->intrinsic;
      if (inputs && is_input_candidate(op)) {
        if (mergeable(intr))
          st.gathered.push_back(intr);
      } else if (outputs && pyr_is_output_io(op)) {
        const bool store = opt_vectorize_io_is_store(intr);
        const unsigned n = store ? intr->src[0].def->num_components : intr->def.num_components;
        const unsigned width = (store || intr->def.bit_size <= 32 ? 1 : 2) * n;
        const unsigned first = slot_key(intr);
        // A store conflicts with a gathered load of the same component and a load with a gathered
        // store, since merging moves loads up and stores down. Two loads or two stores do not
        // conflict here.
        bool conflict = false;
        for (unsigned c = 0; c < width; c++)
          conflict |= first + c < 1024 && (store ? st.loaded : st.stored).test(first + c);
        if (conflict)
          flush(st);
        // This follows the flush, which clears both sets. Accesses that cannot be merged are
        // recorded too, as they still limit what may move past them.
        for (unsigned c = 0; c < width; c++)
          if (first + c < 1024)
            (store ? st.stored : st.loaded).set(first + c);
        if (mergeable(intr))
          st.gathered.push_back(intr);
      } else if ((outputs && op == pyr_intrinsic_barrier &&
                  (pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_MODES) & pyr_var_shader_out)) ||
                 op == pyr_intrinsic_emit_vertex || op == pyr_intrinsic_emit_vertex_with_counter) {
        flush(st);
      }
    }
    flush(st);
  }
  // Instructions change but no block does, so block indices and dominance stay valid.
  return pyr_progress(st.progress, impl, pyr_metadata_block_index | pyr_metadata_dominance);
}

} // namespace

bool pyr_opt_vectorize_io(pyr_shader *shader, uint32_t modes, bool allow_holes)
{
  const uint32_t io_options = shader->options ? shader->options->io_options : 0;
  if (shader->info.stage == ZUNA_SHADER_FRAGMENT && (io_options & skip_fs_input_vectorization))
    modes &= ~uint32_t(pyr_var_shader_in);
  modes &= pyr_var_shader_in | pyr_var_shader_out;
  // Run for one mode at a time, output conflicts and output barriers do not cut short the
  // gathering of inputs. The two results are stored first so that a change to the inputs does not
  // skip the output run.
  if ((shader->info.stage == ZUNA_SHADER_TESS_CTRL || shader->info.stage == ZUNA_SHADER_GEOMETRY) &&
      modes == (pyr_var_shader_in | pyr_var_shader_out)) {
    bool in = pyr_opt_vectorize_io(shader, pyr_var_shader_in, allow_holes);
    bool out = pyr_opt_vectorize_io(shader, pyr_var_shader_out, allow_holes);
    return in || out;
  }
  if (!modes)
    return false;
  opt_vectorize_io_vectorize_state st;
  st.shader = shader;
  st.io_options = io_options;
  st.allow_holes = allow_holes;
  bool progress = false;
  pyr_foreach_function_impl(impl, shader)
    progress |= opt_vectorize_io_vectorize_impl(st, impl, modes);
  return progress;
}
