// Transform-feedback records, from the output variables' decorations (before
// IO is lowered) or from the store intrinsics' capture slots (after).
#include "compiler/pyr/pyr.h"

#include <algorithm>
#include <vector>

namespace {

// Builds the shader's pyr_xfb_info, which lists captured outputs by buffer, byte offset, location
// and component mask, with a stride and stream per buffer. One route counts an upper bound over
// the variables, allocates, and lets var_builder split each type recursively into leaves while
// location and offset cursors advance. The other decodes capture records packed into store
// intrinsics, merges neighbouring ones, and carries over buffers known only to the previous
// record. Both finish in install(), which frees that previous record, so anything needed from it
// must be read beforehand.
struct var_builder {
  pyr_xfb_info *xfb;
  pyr_xfb_varyings_info *varyings;
  const pyr_variable *var;

  void add_varying(const glsl_type *type, unsigned buffer, unsigned offset)
  {
    if (!varyings)
      return;
    varyings->varyings[varyings->varying_count++] = {type, uint8_t(buffer), uint16_t(offset)};
    xfb->buffer_info[buffer].captured_varyings++;
  }

  // Both cursors belong to the caller and move only as leaves are emitted, apart from the
  // alignment of the offset, so consecutive members and elements follow one another without gaps
  // of their own.
  void add(const glsl_type *type, unsigned buffer, unsigned *location, unsigned *offset,
           bool varying_added)
  {
    // Types holding 64-bit values start on an 8-byte boundary: offset 12 becomes 16, and 8 stays
    // 8.
    if (glsl_type_contains_64bit(type))
      *offset = (*offset + 7) & ~7u;

    // A compact array packs its scalars across components, so it is handled below as one leaf
    // instead of one location per element.
    if (glsl_type_is_array_or_matrix(type) && !var->data.compact) {
      const glsl_type *el = glsl_get_array_element(type);
      const bool leaf_elements = !glsl_type_is_array(el) && !glsl_type_is_struct(el);
      if (leaf_elements) {
        add_varying(type, buffer, *offset);
        // For a float[3] the array is reported as one varying, and this flag stops its three
        // leaves from reporting themselves again, though each still adds an output.
        varying_added = true;
      }
      for (unsigned i = 0, n = glsl_get_length(type); i < n; i++)
        add(el, buffer, location, offset, varying_added);
      return;
    }
    if (glsl_type_is_struct_or_ifc(type)) {
      for (unsigned i = 0, n = glsl_get_length(type); i < n; i++)
        add(glsl_get_struct_field(type, i), buffer, location, offset, varying_added);
      return;
    }

    // A leaf.
    const unsigned stream = var->data.stream & 3;
    // The first leaf captured into a buffer fixes its stride and stream; later leaves do not
    // change them.
    if (!(xfb->written_buffer_mask & (1u << buffer))) {
      xfb->written_buffer_mask |= uint8_t(1u << buffer);
      xfb->buffer_info[buffer].stride = var->data.xfb_stride;
      xfb->stream_of_buffer[buffer] = uint8_t(stream);
    }
    xfb->written_stream_mask |= uint8_t(1u << stream);

    const unsigned count = var->data.compact ? glsl_get_length(type)
                                             : glsl_get_component_slots(type);
    if (!varying_added)
      add_varying(type, buffer, *offset);

    // Each nibble of the mask is one location. Four components starting at component 2 give 0x3c:
    // first mask 0xc at component 2, then mask 0x3 at component 0 of the next location, 8 bytes
    // further on.
    unsigned mask = ((1u << count) - 1) << var->data.location_frac;
    unsigned comp_offset = var->data.location_frac;
    for (; mask; mask >>= 4) {
      const unsigned nibble = mask & 0xf;
      if (nibble) {
        pyr_xfb_output_info &o = xfb->outputs[xfb->num_outputs++];
        o = {};
        o.buffer = uint8_t(buffer);
        o.offset = uint16_t(*offset);
        o.location = uint8_t(*location);
        o.comp_mask = uint8_t(nibble);
        o.first_component = uint8_t(comp_offset);
        *offset += 4 * unsigned(__builtin_popcount(nibble));
        (*location)++;
      }
      // Only the first location can start part-way; the following ones begin at component 0.
      comp_offset = 0;
    }
  }
};

bool has_explicit_buffer(const pyr_variable *var)
{
  return var->data.mode == pyr_var_shader_out && var->data.explicit_xfb_buffer;
}

// Takes over a record allocated as a child of the shader and releases the one it replaces.
void install(pyr_shader *shader, pyr_xfb_info *xfb)
{
  ralloc_free(shader->xfb_info);
  shader->xfb_info = xfb;
}

// The first loop only sizes the arrays and the second fills them, so both must filter variables
// alike. With nothing to capture it returns early, leaving the shader's record and *varyings_out
// untouched, so callers should initialise that pointer.
void gather_from_vars(pyr_shader *shader, void *mem_ctx, pyr_xfb_varyings_info **varyings_out)
{
  unsigned max_outputs = 0, max_varyings = 0;
  pyr_foreach_shader_variable(var, shader) {
    if (!has_explicit_buffer(var))
      continue;
    max_outputs += glsl_count_vec4_slots(var->type, false, false);
    max_varyings += glsl_varying_count(var->type);
  }
  if (!max_outputs || !max_varyings)
    return;

  auto *xfb = (pyr_xfb_info *)rzalloc_size(shader, pyr_xfb_info_size(max_outputs));
  pyr_xfb_varyings_info *varyings = nullptr;
  if (varyings_out) {
    varyings = (pyr_xfb_varyings_info *)rzalloc_size(
        mem_ctx, sizeof(pyr_xfb_varyings_info) + sizeof(pyr_xfb_varying_info) * max_varyings);
    *varyings_out = varyings;
  }

  pyr_foreach_shader_variable(var, shader) {
    if (!has_explicit_buffer(var))
      continue;
    var_builder vb{xfb, varyings, var};
    unsigned location = unsigned(var->data.location);
    const glsl_type *bare = glsl_without_array(var->type);
    // A member split out of a block keeps its member type as interface
    // type; made into an array (per-view outputs) it is no array of blocks.
    if (var->interface_type && glsl_type_is_array(var->type) && bare == var->interface_type &&
        glsl_type_is_struct_or_ifc(bare)) {
      // An array of blocks: element e goes to buffer + e.
      const unsigned n = glsl_get_aoa_size(var->type);
      for (unsigned e = 0; e < n; e++) {
        // The offset restarts from each member's own declaration, while the location keeps running
        // across members and elements.
        for (unsigned m = 0, nm = glsl_get_length(bare); m < nm; m++) {
          const glsl_type *mt = glsl_get_struct_field(bare, m);
          const int moff = bare->fields.structure[m].offset;
          // A negative offset marks a member that is not captured. Its slots are still skipped so
          // that later members keep their right locations.
          if (moff < 0) {
            location += glsl_count_vec4_slots(mt, false, false);
            continue;
          }
          unsigned offset = unsigned(moff);
          vb.add(mt, (var->data.xfb_buffer + e) & 3, &location, &offset, false);
        }
      }
    } else if (var->data.explicit_xfb_offset) {
      unsigned offset = var->data.xfb_offset;
      vb.add(var->type, var->data.xfb_buffer, &location, &offset, false);
    }
  }

  std::stable_sort(xfb->outputs, xfb->outputs + xfb->num_outputs,
                   [](const pyr_xfb_output_info &a, const pyr_xfb_output_info &b) {
                     // Only the offset is compared, so outputs of different buffers may
                     // interleave; equal offsets keep their declaration order.
                     return a.offset < b.offset;
                   });
  if (varyings)
    std::stable_sort(varyings->varyings, varyings->varyings + varyings->varying_count,
                     [](const pyr_xfb_varying_info &a, const pyr_xfb_varying_info &b) {
                       return a.buffer != b.buffer ? a.buffer < b.buffer : a.offset < b.offset;
                     });
  install(shader, xfb);
}

uint32_t merge_key(const pyr_xfb_output_info &o)
{
  // Live keys stay below 1 << 28 because the buffer is at most 3, so emptied records sort behind
  // them all.
  if (!o.comp_mask)
    return 1u << 28;
  // Orders by buffer, location, first component, then offset, which brings candidates for merging
  // next to each other.
  return uint32_t(o.buffer) << 26 | uint32_t(o.location) << 18 |
         uint32_t(o.first_component) << 16 | o.offset;
}

void sort_by_key(std::vector<pyr_xfb_output_info> &v)
{
  std::stable_sort(v.begin(), v.end(), [](const pyr_xfb_output_info &a,
                                          const pyr_xfb_output_info &b) {
    return merge_key(a) < merge_key(b);
  });
}

} // namespace

void pyr_shader_gather_xfb_info(pyr_shader *shader) { gather_from_vars(shader, nullptr, nullptr); }

void pyr_gather_xfb_info_with_varyings(pyr_shader *shader, void *mem_ctx,
                                       pyr_xfb_varyings_info **varyings_out)
{
  gather_from_vars(shader, mem_ctx, varyings_out);
}

void pyr_gather_xfb_info_from_intrinsics(pyr_shader *shader)
{
  pyr_function_impl *impl = pyr_shader_get_entrypoint(shader);
  if (!impl)
    return;

  std::vector<pyr_xfb_output_info> outs;
  uint8_t buffers = 0, streams = 0, stream_of_buffer[4] = {};
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      auto *intr = pyr_instr_as_intrinsic(instr);
      if (!pyr_instr_xfb_write_mask(intr))
        continue;
      const uint32_t write_mask = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
      const unsigned c = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT));
      // The semantics are read here in packed form, so the shifts below must agree with that
      // layout.
      const uint64_t sem = pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS);
      const uint64_t records = pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_XFB);
      const unsigned gs_streams = unsigned(sem >> 16 & 0xff);
      const auto src_type = pyr_alu_type(pyr_intrinsic_get(intr, PYR_INTRINSIC_SRC_TYPE));
      const unsigned stored_bits = intr->src[0].def->bit_size;

      for (uint32_t w = write_mask; w; w &= w - 1) {
        const unsigned i = unsigned(__builtin_ctz(w));
        const unsigned g = c + i;
        // The four 16-bit records fill the 64-bit word; a higher component would shift past its
        // end.
        if (g > 3)
          continue;
        // The low four bits hold the component count, the next four the buffer, and the top byte
        // the offset in dwords. At component 1, 0x0213 means three components, buffer 1, byte
        // offset 8 and mask 1110.
        const unsigned rec = unsigned(records >> (16 * g)) & 0xffff;
        const unsigned n = rec & 0xf, buffer = (rec >> 4) & 0xf;
        if (!n || buffer > 3)
          continue;
        pyr_xfb_output_info o = {};
        o.buffer = uint8_t(buffer);
        o.offset = uint16_t((rec >> 8) * 4);
        o.location = uint8_t(sem & 0x7f);
        o.is_16bit = stored_bits == 16;
        o.high_16bits = sem >> 26 & 1;
        o.mediump = sem >> 24 & 1;
        o.data_type = uint8_t(pyr_alu_type_get_base_type(src_type));
        o.comp_mask = uint8_t(((1u << n) - 1) << g);
        o.first_component = uint8_t(g);
        outs.push_back(o);
        // Streams are indexed by the source component i, whereas the capture record is looked up
        // by the slot component g.
        const unsigned stream = (gs_streams >> (2 * i)) & 3;
        stream_of_buffer[buffer] = uint8_t(stream);
        buffers |= uint8_t(1u << buffer);
        streams |= uint8_t(1u << stream);
      }
    }
  }
  // With no captures, the shader's previous record stays in place.
  if (outs.empty())
    return;

  if (outs.size() >= 2) {
    sort_by_key(outs);
    for (size_t i = 0; i < outs.size(); i++) {
      pyr_xfb_output_info &a = outs[i];
      if (!a.comp_mask)
        continue;
      for (size_t j = i + 1; j < outs.size(); j++) {
        pyr_xfb_output_info &b = outs[j];
        // Sorting keeps equal buffers and locations together, so the scan for partners stops at
        // the first record that differs in these or in format.
        if (b.buffer != a.buffer || b.location != a.location || b.is_16bit != a.is_16bit ||
            b.high_16bits != a.high_16bits || b.mediump != a.mediump ||
            b.data_type != a.data_type)
          break;
        // Both records must place component 0 at the same byte: component 0 at offset 8 and
        // component 2 at offset 16 both give 8. The arithmetic is signed because component 3 at
        // offset 0 gives -12.
        if (!b.comp_mask ||
            int(b.offset) - 4 * int(b.first_component) != int(a.offset) - 4 * int(a.first_component))
          continue;
        const unsigned uni = a.comp_mask | b.comp_mask;
        const unsigned first = std::min(a.first_component, b.first_component);
        const unsigned run = uni >> first;
        // True only if the joined mask has no hole: 1110 shifts down to 111 and passes, while 1010
        // gives 101 and is left alone.
        if ((run & (run + 1)) == 0) {
          a.offset = std::min(a.offset, b.offset);
          a.comp_mask = uint8_t(uni);
          a.first_component = uint8_t(first);
          // An empty mask marks the record as absorbed; the second sort moves it to the end, where
          // it is popped.
          b.comp_mask = 0;
        }
      }
    }
    sort_by_key(outs);
    while (!outs.empty() && !outs.back().comp_mask)
      outs.pop_back();
  }

  auto *xfb = (pyr_xfb_info *)rzalloc_size(shader, pyr_xfb_info_size(unsigned(outs.size())));
  if (!xfb)
    return;
  xfb->written_buffer_mask = buffers;
  xfb->written_stream_mask = streams;
  memcpy(xfb->stream_of_buffer, stream_of_buffer, 4);
  xfb->num_outputs = uint16_t(outs.size());
  std::copy(outs.begin(), outs.end(), xfb->outputs);
  for (unsigned b = 0; b < 4; b++)
    if (buffers & (1u << b))
      xfb->buffer_info[b].stride = uint16_t(shader->info.xfb_stride[b] * 4);
  // Counted after merging, so a run joined from several stores is one captured varying.
  for (const pyr_xfb_output_info &o : outs)
    xfb->buffer_info[o.buffer].captured_varyings++;

  // Buffers the previous record wrote keep their place.
  if (const pyr_xfb_info *old = shader->xfb_info) {
    // A buffer that only the old record wrote keeps its stride and stream and stays in the written
    // mask, but with no varyings captured. This has to happen before install() frees the old
    // record.
    for (unsigned b = 0; b < 4; b++) {
      if (!(old->written_buffer_mask & (1u << b)) || (buffers & (1u << b)))
        continue;
      xfb->buffer_info[b].stride = old->buffer_info[b].stride;
      xfb->buffer_info[b].captured_varyings = 0;
      xfb->stream_of_buffer[b] = old->stream_of_buffer[b];
      xfb->written_buffer_mask |= uint8_t(1u << b);
      xfb->written_stream_mask |= uint8_t(1u << (old->stream_of_buffer[b] & 7));
    }
  }
  install(shader, xfb);
}
