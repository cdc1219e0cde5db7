// Vector IO and memory intrinsics split into one intrinsic per component;
// output components nothing will read are dropped, transform-feedback
// entries follow their component.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"

namespace {

// Makes an uninserted one-component twin with the same opcode, result bit size and name. Indices
// and sources stay unset, so each caller has to fill in what the opcode needs before inserting it.
pyr_intrinsic_instr *scalar_like(pyr_builder *b, const pyr_intrinsic_instr *intr)
{
  pyr_intrinsic_instr *n = pyr_intrinsic_instr_create(b->shader, intr->intrinsic);
  n->num_components = 1;
  if (pyr_intrinsic_infos[intr->intrinsic].has_dest)
    pyr_def_init(&n->instr, &n->def, 1, intr->def.bit_size);
  n->name = intr->name;
  return n;
}

void copy_index(pyr_intrinsic_instr *dst, const pyr_intrinsic_instr *src, pyr_intrinsic_index_flag k)
{
  if (pyr_intrinsic_instr_has(src, k))
    pyr_intrinsic_set(dst, k, pyr_intrinsic_get(src, k));
}

// IO semantics of piece i: gs_streams keeps only component i's stream, in x.
uint64_t piece_semantics(const pyr_intrinsic_instr *intr, unsigned i)
{
  // Two bits per component: with gs_streams 0b1001, piece 1 gets 0b10, stream 2. The bits move
  // down to x because the piece has only one component.
  pyr_io_semantics sem = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
  sem.gs_streams = (sem.gs_streams >> (2 * i)) & 3u;
  return pyr_io_semantics_pack(sem);
}

// Component j of a value: the value itself for a scalar, a folded constant
// or a swizzle otherwise.
pyr_def *component_of(pyr_builder *b, pyr_def *value, unsigned j)
{
  if (j == 0 && value->num_components == 1)
    return value;
  return pyr_channel(b, value, j);
}

// Adds whole slots to an IO offset, with an immediate of the offset's own bit size. Zero returns
// the original value, so pieces that stay in the first slot share it and a constant offset stays
// constant.
pyr_def *offset_plus_slots(pyr_builder *b, pyr_def *offset, unsigned slots)
{
  return slots ? pyr_iadd(b, offset, pyr_imm_intN_t(b, slots, offset->bit_size)) : offset;
}

// Emits one load per component and rebuilds the vector for the old uses. The result is replaced
// before the old instruction is removed, since its uses must have somewhere to go.
void lower_load_input_to_scalar(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  const unsigned n = intr->num_components;
  const bool is64 = (pyr_intrinsic_instr_dest_type(intr) & 0x7f) == 64;
  const int off_src = pyr_get_io_offset_src_number(intr);
  pyr_def *comps[16];
  for (unsigned i = 0; i < n; i++) {
    // Counted in 32-bit channels, so 64-bit components step by two. The third component of a
    // 64-bit vector starting at 0 has c = 4, which becomes component 0 one slot further on.
    unsigned c = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT)) + (is64 ? 2 * i : i);
    pyr_intrinsic_instr *p = scalar_like(b, intr);
    pyr_intrinsic_set(p, PYR_INTRINSIC_BASE, pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
    pyr_intrinsic_set(p, PYR_INTRINSIC_COMPONENT, c % 4);
    pyr_intrinsic_set(p, PYR_INTRINSIC_DEST_TYPE, pyr_intrinsic_get(intr, PYR_INTRINSIC_DEST_TYPE));
    pyr_intrinsic_set(p, PYR_INTRINSIC_IO_SEMANTICS, piece_semantics(intr, i));
    for (unsigned s = 0; s < pyr_intrinsic_infos[intr->intrinsic].num_srcs; s++)
      p->src[s] = pyr_src_for_ssa(int(s) == off_src ? offset_plus_slots(b, intr->src[s].def, c / 4)
                                                    : intr->src[s].def);
    pyr_builder_instr_insert(b, &p->instr);
    comps[i] = &p->def;
  }
  pyr_def_rewrite_uses(&intr->def, pyr_vec(b, comps, n));
  pyr_instr_remove_v(&intr->instr);
}

// Alignment of a piece that starts bytes into the vector. With ALIGN_MUL 16 and offset 8, a piece
// 12 bytes in gets 20 % 16 = 4. The modulo keeps the offset below the multiplier, and a zero
// multiplier skips it to avoid dividing by zero.
unsigned next_align_offset(const pyr_intrinsic_instr *intr, unsigned bytes)
{
  unsigned mul = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_MUL));
  unsigned off = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_ALIGN_OFFSET)) + bytes;
  return mul ? off % mul : off;
}

// Copies base and offset_shift from the vector access, then gives the piece
// its own offset (which may rescale both).
void place_piece(pyr_builder *b, pyr_intrinsic_instr *piece, const pyr_intrinsic_instr *intr,
                 unsigned bytes)
{
  // Base and shift must be on the piece before its offset is set, because that step may rescale
  // them.
  copy_index(piece, intr, PYR_INTRINSIC_BASE);
  copy_index(piece, intr, PYR_INTRINSIC_OFFSET_SHIFT);
  pyr_set_io_offset(piece, pyr_io_offset_iadd(b, intr, int(bytes)));
}

void lower_memory_load(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  const unsigned n = intr->num_components, bytes = intr->def.bit_size / 8;
  const unsigned num_srcs = pyr_intrinsic_infos[intr->intrinsic].num_srcs;
  pyr_def *comps[16];
  for (unsigned i = 0; i < n; i++) {
    pyr_intrinsic_instr *p = scalar_like(b, intr);
    copy_index(p, intr, PYR_INTRINSIC_ALIGN_MUL);
    if (pyr_intrinsic_instr_has(p, PYR_INTRINSIC_ALIGN_OFFSET))
      pyr_intrinsic_set(p, PYR_INTRINSIC_ALIGN_OFFSET, next_align_offset(intr, i * bytes));
    copy_index(p, intr, PYR_INTRINSIC_ACCESS);
    copy_index(p, intr, PYR_INTRINSIC_RANGE);
    copy_index(p, intr, PYR_INTRINSIC_RANGE_BASE);
    for (unsigned s = 0; s + 1 < num_srcs; s++)
      p->src[s] = pyr_src_for_ssa(intr->src[s].def);
    p->src[num_srcs - 1] = pyr_src_for_ssa(intr->src[num_srcs - 1].def);
    // Comes after the source copies, since it replaces the vector's offset among them with the
    // piece's own; done earlier, the copies would overwrite it.
    place_piece(b, p, intr, i * bytes);
    pyr_builder_instr_insert(b, &p->instr);
    comps[i] = &p->def;
  }
  pyr_def_rewrite_uses(&intr->def, pyr_vec(b, comps, n));
  pyr_instr_remove_v(&intr->instr);
}

// One store per component enabled in the write mask. Skipped components leave a gap, because the
// byte offset is taken from j and not from the number of stores emitted: mask 0b101 on 32-bit data
// writes at 0 and 8. An empty mask just removes the store.
void lower_memory_store(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_def *value = pyr_get_io_data_src(intr)->def;
  const unsigned bytes = value->bit_size / 8;
  const unsigned num_srcs = pyr_intrinsic_infos[intr->intrinsic].num_srcs;
  uint32_t wm = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
  for (unsigned j = 0; j < value->num_components; j++) {
    if (!(wm & (1u << j)))
      continue;
    pyr_intrinsic_instr *p = scalar_like(b, intr);
    pyr_intrinsic_set(p, PYR_INTRINSIC_WRITE_MASK, 1);
    copy_index(p, intr, PYR_INTRINSIC_ALIGN_MUL);
    pyr_intrinsic_set(p, PYR_INTRINSIC_ALIGN_OFFSET, next_align_offset(intr, j * bytes));
    copy_index(p, intr, PYR_INTRINSIC_ACCESS);
    p->src[0] = pyr_src_for_ssa(component_of(b, value, j));
    for (unsigned s = 1; s < num_srcs; s++)
      p->src[s] = pyr_src_for_ssa(intr->src[s].def);
    place_piece(b, p, intr, j * bytes);
    pyr_builder_instr_insert(b, &p->instr);
  }
  pyr_instr_remove_v(&intr->instr);
}

// Whether a tessellation control shader reads the output slot back.
bool tcs_reads_output(const pyr_shader *shader, unsigned loc)
{
  if (shader->info.stage != ZUNA_SHADER_TESS_CTRL)
    return false;
  if (loc < 64)
    return (shader->info.outputs_read >> loc) & 1;
  if (loc < 96)
    return (shader->info.patch_outputs_read >> (loc - 64)) & 1;
  return (shader->info.outputs_read_16bit >> ((loc - 96) & 15)) & 1;
}

// Scalarizes an output store, but emits a piece only if something consumes it: fixed-function
// hardware, a later or the same stage, or transform feedback. If no component qualifies, the store
// vanishes altogether.
void lower_store_output_to_scalar(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_shader *shader = b->shader;
  pyr_def *value = intr->src[0].def;
  const bool is64 = (pyr_intrinsic_instr_src_type(intr, 0) & 0x7f) == 64;
  const bool has_xfb = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_IO_XFB);
  const uint64_t xfb = has_xfb ? pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_XFB) : 0;
  const pyr_io_semantics sem = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
  const int off_src = pyr_get_io_offset_src_number(intr);
  const uint32_t wm = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
  for (unsigned i = 0; i < value->num_components; i++) {
    if (!(wm & (1u << i)))
      continue;
    unsigned c = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT)) + (is64 ? 2 * i : i);
    // The component inside its slot. It indexes the xfb entries and becomes the piece's component,
    // while c / 4 goes into the offset.
    unsigned h = c % 4;
    // The lowest xfb entry k <= h whose run covers h captures it.
    int capture = -1;
    for (unsigned k = 0; has_xfb && k <= h; k++) {
      // Each component owns a 16-bit xfb entry: count in the low four bits, then four bits of
      // buffer and eight of offset. An entry at k covers k up to k + count - 1, so a zero count
      // captures nothing.
      unsigned count = unsigned(xfb >> (16 * k)) & 0xf;
      if (k + count > h) {
        capture = int(k);
        break;
      }
    }
    const bool captured = capture >= 0;
    bool needed;
    // A system value output is kept unless the semantics disable that role. After that, no_varying
    // means the next stage does not read the slot, so only a tessellation control read-back or a
    // capture can save it.
    if (!sem.no_sysval_output && pyr_slot_is_sysval_output(sem.location, -1))
      needed = true;
    else if (sem.no_varying && !tcs_reads_output(shader, sem.location))
      needed = captured;
    else
      needed = pyr_slot_is_varying(sem.location, -1) || captured;
    if (!needed)
      continue;
    pyr_intrinsic_instr *p = scalar_like(b, intr);
    pyr_intrinsic_set(p, PYR_INTRINSIC_BASE, pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE));
    pyr_intrinsic_set(p, PYR_INTRINSIC_WRITE_MASK, 1);
    pyr_intrinsic_set(p, PYR_INTRINSIC_COMPONENT, h);
    pyr_intrinsic_set(p, PYR_INTRINSIC_SRC_TYPE, pyr_intrinsic_get(intr, PYR_INTRINSIC_SRC_TYPE));
    pyr_intrinsic_set(p, PYR_INTRINSIC_IO_SEMANTICS, piece_semantics(intr, i));
    if (has_xfb) {
      uint64_t entry = 0;
      if (captured) {
        unsigned e = unsigned(xfb >> (16 * capture)) & 0xffff;
        // The offset advances by the distance from the start of the run. For an entry at component
        // 1 with offset 4, component 3 is captured at 4 + 3 - 1 = 6. Buffer and offset are packed
        // back in the same layout, with a count of 2 for a 64-bit piece since it fills two
        // channels.
        unsigned buffer = (e >> 4) & 0xf, offset = ((e >> 8) & 0xff) + h - unsigned(capture);
        entry = (is64 ? 2 : 1) | buffer << 4 | (offset & 0xff) << 8;
      }
      // The entry moves to the slot of the piece's own component. For h = 3 that is a shift by 48,
      // which is why entry is 64 bits wide.
      pyr_intrinsic_set(p, PYR_INTRINSIC_IO_XFB, entry << (16 * h));
    }
    p->src[0] = pyr_src_for_ssa(component_of(b, value, i));
    for (unsigned s = 1; s < pyr_intrinsic_infos[intr->intrinsic].num_srcs; s++)
      p->src[s] = pyr_src_for_ssa(int(s) == off_src ? offset_plus_slots(b, intr->src[s].def, c / 4)
                                                    : intr->src[s].def);
    pyr_builder_instr_insert(b, &p->instr);
  }
  pyr_instr_remove_v(&intr->instr);
}

enum class piece_kind { none, io_load, memory_load, output_store, memory_store };

// Chooses the splitter for an intrinsic, or none when its variable mode is not in modes. Opcodes
// not covered here are left whole.
piece_kind classify(const pyr_intrinsic_instr *intr, uint32_t modes)
{
  if (pyr_is_input_load(intr) && intr->intrinsic != pyr_intrinsic_load_fs_input_interp_deltas)
    return modes & pyr_var_shader_in ? piece_kind::io_load : piece_kind::none;
  if (pyr_is_output_load(intr))
    return modes & pyr_var_shader_out ? piece_kind::io_load : piece_kind::none;
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_ubo: return modes & pyr_var_mem_ubo ? piece_kind::memory_load : piece_kind::none;
  case pyr_intrinsic_load_push_constant:
    return modes & pyr_var_mem_push_const ? piece_kind::memory_load : piece_kind::none;
  case pyr_intrinsic_load_ssbo: return modes & pyr_var_mem_ssbo ? piece_kind::memory_load : piece_kind::none;
  case pyr_intrinsic_load_shared:
    return modes & pyr_var_mem_shared ? piece_kind::memory_load : piece_kind::none;
  case pyr_intrinsic_load_global:
    return modes & pyr_var_mem_global ? piece_kind::memory_load : piece_kind::none;
  case pyr_intrinsic_store_output:
  case pyr_intrinsic_store_per_primitive_output:
  case pyr_intrinsic_store_per_vertex_output:
  case pyr_intrinsic_store_per_view_output:
    return modes & pyr_var_shader_out ? piece_kind::output_store : piece_kind::none;
  case pyr_intrinsic_store_ssbo: return modes & pyr_var_mem_ssbo ? piece_kind::memory_store : piece_kind::none;
  case pyr_intrinsic_store_shared:
    return modes & pyr_var_mem_shared ? piece_kind::memory_store : piece_kind::none;
  case pyr_intrinsic_store_global:
    return modes & pyr_var_mem_global ? piece_kind::memory_store : piece_kind::none;
  default: return piece_kind::none;
  }
}

} // namespace

bool pyr_lower_io_to_scalar(pyr_shader *shader, uint32_t modes, pyr_io_scalar_filter_cb filter,
                            const void *filter_data)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    bool changed = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        // Scalars are already in final form; this also keeps a repeated run from reporting
        // progress on its own output.
        if (intr->num_components <= 1)
          continue;
        piece_kind kind = classify(intr, modes);
        // The filter is asked only about intrinsics this pass could split, and a null filter
        // accepts them.
        if (kind == piece_kind::none || (filter && !filter(intr, filter_data)))
          continue;
        b.cursor = pyr_before_instr(instr);
        switch (kind) {
        case piece_kind::io_load: lower_load_input_to_scalar(&b, intr); break;
        case piece_kind::memory_load: lower_memory_load(&b, intr); break;
        case piece_kind::output_store: lower_store_output_to_scalar(&b, intr); break;
        // Only memory_store reaches the default, since none was skipped above.
        default: lower_memory_store(&b, intr); break;
        }
        changed = true;
      }
    }
    progress |= changed;
    // Instructions are replaced inside their own block and control flow is untouched, so block
    // indices and dominance remain valid.
    pyr_progress(changed, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  return progress;
}
