// Store shrinking: lowered stores drop the trailing components their write
// mask leaves alone, and image stores those their format has no channel for.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/format/u_format.h"

namespace {

// Component counts stay among those the IR has (1-5, 8, 16).
unsigned needed_components(uint32_t write_mask)
{
  // The highest set bit counts, not the number of set bits, because components keep their
  // positions: mask 0b0101 needs 3. Zero is split off because __builtin_clz(0) is undefined.
  const unsigned n = write_mask ? 32u - unsigned(__builtin_clz(write_mask)) : 0u;
  if (n <= 5)
    return n;
  return n <= 8 ? 8 : 16;
}

// Takes the data from src[0], so an opcode may be routed here by shrink_store only if its value
// sits there. The write mask stays as it is, since the dropped components have no bit in it.
bool shrink_masked_store(pyr_builder *b, pyr_intrinsic_instr *store)
{
  const unsigned needed = needed_components(uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK)));
  pyr_def *value = store->src[0].def;
  // Rounding can reach the present width: mask 0x21 on an 8-component value needs 6, becomes 8,
  // and nothing changes.
  if (needed == 0 || needed >= value->num_components)
    return false;
  pyr_src_rewrite(&store->src[0], pyr_trim_vector(b, value, needed));
  store->num_components = uint8_t(needed);
  return true;
}

uint32_t image_format(pyr_intrinsic_instr *store)
{
  if (store->intrinsic != pyr_intrinsic_image_deref_store)
    return uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_FORMAT));
  // A deref store finds its format on the variable at the root of the chain. A chain that ends
  // without one yields 0, which makes shrink_image_store give up.
  for (pyr_deref_instr *d = pyr_src_as_deref(store->src[0]); d; d = pyr_deref_instr_parent(d)) {
    if (d->deref_type == pyr_deref_type_var)
      return d->var->data.image_format;
  }
  return 0;
}

bool shrink_image_store(pyr_builder *b, pyr_intrinsic_instr *store)
{
  const uint32_t format = image_format(store);
  if (format == 0 || format >= PIPE_FORMAT_COUNT)
    return false;
  const util_format_description_record *desc = util_format_description(pipe_format(format));
  const unsigned channels = desc->channel_count, n = store->num_components;
  if (channels == 0 || channels >= n)
    return false;
  // With 32-bit components, a two-component value matches one 64-bit channel (64 == 32 * 2), so
  // both halves must stay. One 32-bit channel does not match, and the value shrinks to 1.
  pyr_def *value = store->src[3].def;
  // A single channel as wide as the whole value takes it packed.
  if (channels == 1 && desc->block_bits == value->bit_size * n)
    return false;
  pyr_src_rewrite(&store->src[3], pyr_trim_vector(b, value, channels));
  store->num_components = uint8_t(channels);
  return true;
}

bool shrink_store(pyr_builder *b, pyr_intrinsic_instr *intr, bool shrink_image_stores)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_store_global:
  case pyr_intrinsic_store_output:
  case pyr_intrinsic_store_per_vertex_output:
  case pyr_intrinsic_store_per_view_output:
  case pyr_intrinsic_store_scratch:
  case pyr_intrinsic_store_shared:
  case pyr_intrinsic_store_ssbo:
    return shrink_masked_store(b, intr);
  case pyr_intrinsic_image_store:
  case pyr_intrinsic_bindless_image_store:
  case pyr_intrinsic_image_heap_store:
  case pyr_intrinsic_image_deref_store:
    return shrink_image_stores && shrink_image_store(b, intr);
  default:
    return false;
  }
}

} // namespace

bool pyr_opt_shrink_stores(pyr_shader *shader, bool shrink_image_stores)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    b.constant_fold = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        // The trimmed vector is built at this cursor, so it has to precede the store that will
        // read it.
        b.cursor = pyr_before_instr(instr);
        progress |= shrink_store(&b, pyr_instr_as_intrinsic(instr), shrink_image_stores);
      }
    }
    pyr_progress(progress, impl, 0x83);
  }
  return progress;
}
