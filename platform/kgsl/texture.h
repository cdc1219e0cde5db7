// The texture unit of the simulated shader processor: texture, storage and
// sampler descriptors, texel formats, where a texel lives in a linear or
// tiled surface, typed image accesses and sampling.
#pragma once

#include "shader.h"
#include "sim.h"
#include "ubwc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ksim {

// One texel format as the hardware format code names it.
enum class texel_kind : uint8_t { uint, sint, sfloat, unorm, snorm, ufloat11_10, shared_exp, depth24 };
struct texel_format {
  uint8_t code, channels;
  uint8_t bits[4]; // per channel, from the lowest bit of the texel
  texel_kind kind;
  uint8_t bytes; // of one texel
};
const texel_format *texel_format_of(uint32_t code);
// The texel's layout under the component swap `swap`: a channel keeps its
// width wherever the swap puts it (5_5_5_1 reversed is A1B5G5R5, its one
// alpha bit lowest).
texel_format swapped_layout(const texel_format &fmt, uint32_t swap);
// A texel in working form, red, green, blue, alpha: floats for the
// float-valued formats, 32-bit integers for the integer ones.
struct texel_value {
  float f[4] = {0, 0, 0, 1};
  uint32_t i[4] = {0, 0, 0, 1};
};
// One texel stored with the channel order `swap`; with `srgb` the colour
// channels of 8-bit unorm formats are decoded to linear.
void decode_texel(const texel_format &fmt, uint32_t swap, bool srgb, const uint8_t *p, texel_value &t);
// The reverse, `srgb` encoding those channels. False for a format that has
// no colour encoding (the 24-bit depth texel).
bool encode_texel(const texel_format &fmt, uint32_t swap, bool srgb, const texel_value &t, uint8_t *p);

struct block_format;

// A texture, storage-image or texel-buffer descriptor as the unit reads it.
struct view_desc {
  bool null = false;
  uint32_t type = 0; // 0 1D, 1 2D, 2 cube, 3 3D, 4 buffer
  const texel_format *format = nullptr;
  // A block-compressed format: `format` then describes its decoded texels
  // and its blocks' bytes, the elements the surface holds.
  const block_format *block = nullptr;
  // Levels narrower than this many texels are linear in a tiled surface.
  uint32_t min_tiled_width = 16;
  uint32_t code = 0, swap = 0;
  bool srgb = false;
  uint8_t swizzle[4] = {0, 1, 2, 3}; // 0..3 a channel, 4 zero, 5 one
  uint32_t tile_mode = 0;
  bool ubwc = false, mutable_tiles = false, all_levels_tiled = false;
  uint32_t width = 1, height = 1, depth = 1, levels = 1, samples_log2 = 0;
  uint32_t pitch = 0, pitch_align_log2 = 6;
  uint64_t address = 0, layer_stride = 0;
  uint32_t min_slice_pages = 0; // 3D: the last level's slice, in 4 KiB pages (low 4 bits)
  uint32_t min_lod = 0; // 4.8 fixed point, from the base level
  uint64_t elements = 0; // buffers
  ubwc_flags flags; // of the base level, when `ubwc`
  uint32_t flag_rows_log2 = 0; // of the base level's flag rows, before their alignment
};

// Words of a 16-word descriptor; false with the reason when the unit does
// not model what it describes. Multisampled textures are read only by
// isamm and the size queries (`multisampled`).
bool parse_view(const uint32_t words[16], uint32_t generation, view_desc &v, std::string &why,
                bool multisampled = false);

// The GPU's memory configuration the tiled layout follows.
struct tiling_config {
  uint32_t highest_bank_bit = 16, bank_swizzle_levels = 6, macrotile_mode = 0;
};
// What the kernel reports for the model: the swizzle levels and macrotile
// mode by UBWC version, with the two models that differ.
tiling_config tiling_of_model(const gpu_model &g);

// Byte offset of element (x, y) inside one layer of a level of tiled
// surface with `cpp`-byte elements and the given pitch in bytes; 0 for an
// element size the layout does not have. Two-channel 8-bit surfaces (whose
// views do not allow other formats) tile as pairs of 1-byte elements.
uint64_t tiled_offset(uint32_t x, uint32_t y, uint32_t cpp, uint64_t pitch, const tiling_config &t,
                      bool two_channel_8bit = false);

// Everything a texture access reaches besides its descriptors.
struct texture_env {
  const shader_dispatch &d;
  shader_memory &mem;
};

// Typed storage accesses through an image or texel-buffer descriptor. The
// coordinates are the instruction's (x, then y or the layer, then z or the
// layer); `type` the instruction's type; values are per component in it.
bool image_load(texture_env &env, const view_desc &v, const uint32_t coord[3], unsigned dims, uint8_t type,
                unsigned comps, uint32_t out[4], std::string &why);
bool image_store(texture_env &env, const view_desc &v, const uint32_t coord[3], unsigned dims, uint8_t type,
                 unsigned comps, const uint32_t in[4], std::string &why);
// Address of a 32-bit texel for an atomic; `inside` false past the image.
bool image_atomic_address(const texture_env &env, const view_desc &v, const uint32_t coord[3], unsigned dims,
                          uint64_t &address, bool &inside, std::string &why);
// resinfo: width, height and depth or layers.
void image_size(const view_desc &v, uint32_t out[3]);

// One category-5 sampling instruction over the fibers of a wave.
enum class sample_op : uint8_t {
  isam, isaml, isamm, sam, samb, saml, samgq, gather, getsize, getinfo, getbuf, getlod, unsupported_kind
};
struct sample_instr {
  sample_op op = sample_op::sam;
  uint8_t type = 1, wrmask = 0xf, gather_comp = 0;
  bool is3d = false, array = false, shadow = false, proj = false, offset = false, clamp = false;
  unsigned src0_comps = 0, src1_comps = 0;
};
struct sample_lane {
  bool active = false;
  uint32_t tex_words[16] = {}, samp_words[4] = {};
  uint32_t src0[12] = {}, src1[6] = {};
  bool src_half = false;
  uint32_t out[4] = {};
};
// How many components of each source vector the instruction reads.
void sample_sources(sample_instr &s);
struct uop;
// The sampling instruction a decoded word holds, its source counts set.
sample_instr sample_of(const uop &u);
enum sample_flag : uint8_t { sf_3d = 1, sf_array = 2, sf_shadow = 4, sf_offset = 8, sf_proj = 16, sf_clamp = 32 };
bool sample_wave(texture_env &env, const sample_instr &s, std::vector<sample_lane> &lanes, std::string &why);

} // namespace ksim
