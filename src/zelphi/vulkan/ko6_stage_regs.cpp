// Fixed-function registers of the graphics stages and the fragment stage's
// input and output set-up.
#include <bit>
#include <cstring>
#include <initializer_list>

#include "compiler/shader_enums.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_regs.h"
#include "zelphi/vulkan/ko6_shader.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_cs_lists.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace {

// Turns compiled variants into register writes for the graphics stages. A shared lookup finds the
// register holding a system value, and the emitters pack those numbers beside counts and flags
// from the variant. A missing value is written as 0xfc rather than left out, so an absent stage
// still overwrites what an earlier program left in its system-value registers. The fragment
// emitter passes its variant on to the input and output emitters, which send related masks to
// several hardware blocks that must agree.
constexpr uint32_t kNoReg = QSC_REGID_NONE;
// Register-write packet of the command processor: payload 4, register, value.
constexpr uint32_t kCpRegWrite = 0x6d;

// Reaches the chip description through the stream, so the stream must already have its device set.
const zp_dev_info &dev_info(const ko_cs *cs) { return *cs->device->physical_device->info; }

// One type-4 packet over consecutive registers.
constexpr auto regs = ko_cs_emit_regs;

void reg(ko_cs *cs, uint32_t r, uint32_t value) { regs(cs, r, {value}); }

// Compares the whole value. A number carrying the half flag in bit 8 has to be cut to 8 bits
// first, because 0x1fc would pass as a real register.
bool present(uint32_t r) { return r != kNoReg; }

} // namespace

uint32_t ko6_sysval_reg(const qsc_shader_variant *v, uint32_t sysval) {
  if (!v) return kNoReg;
  // The first match wins. An input listed without a register returns its own 0xfc, so callers
  // can't tell it from a missing one and need not.
  for (uint32_t i = 0; i < v->inputs_count; i++)
    if (v->input_regs[i].sysval && v->input_regs[i].slot == sysval) return v->input_regs[i].regid;
  return kNoReg;
}

/* ------------------------------------------------------------ stage registers */

template <chip CHIP> void ko6_emit_vs(ko_cs *cs, const qsc_shader_variant *vs, uint32_t view_mask) {
  const zp_dev_info &info = dev_info(cs);
  bool per_view_pos = false;
  // A position output with a nonzero view number means the shader writes one position per view;
  // this clears bit 1 of the control word below.
  for (uint32_t i = 0; i < vs->outputs_count; i++)
    per_view_pos |= vs->output_regs[i].slot == VARYING_SLOT_POS && vs->output_regs[i].view != 0;
  // Highest view index plus one, not the number of set bits: mask 0b101 gives 3. The `| 1` makes a
  // zero mask count as one view.
  const uint32_t views = 32 - uint32_t(std::countl_zero(view_mask | 1));
  // Bit 0 is multiview on, bit 1 a single shared position, and the view count starts at bit 2.
  // Mask 0b101 with a shared position gives 1 | 2 | 12 = 15; mask 0 gives 6.
  const uint32_t mv = (view_mask != 0) | uint32_t(!per_view_pos) << 1 | views << 2;

  // Chips with this packet have the PC register written through the command processor; the others
  // take a plain register write of the same value.
  if (info.has_cp_reg_write) {
    ko_cs_emit_pkt7(cs, kCpRegWrite, 3);
    ko_cs_emit_dword(cs, 4);
    ko_cs_emit_dword(cs, REG_PC_MULTIVIEW_CTRL<CHIP>);
    ko_cs_emit_dword(cs, mv);
  } else {
    reg(cs, REG_PC_MULTIVIEW_CTRL<CHIP>, mv);
  }
  reg(cs, REG_VFD_MULTIVIEW_CTRL<CHIP>, mv);
  if (view_mask && info.supports_multiview_mask) reg(cs, REG_PC_MULTIVIEW_MASK<CHIP>, view_mask);
  if constexpr (CHIP != A6XX) {
    reg(cs, REG_VPC_MULTIVIEW_CTRL<CHIP>, mv);
    reg(cs, REG_VPC_MULTIVIEW_MASK<CHIP>, view_mask);
  }

  // Attribute slot to input: a later input for a slot replaces an earlier one.
  int attr_input[32];
  // Filling the bytes with 0xff makes each int -1, the mark for a slot with no input.
  std::memset(attr_input, 0xff, sizeof(attr_input));
  uint32_t fetch_count = 0;
  for (uint32_t i = 0; i < vs->inputs_count; i++) {
    const qsc_variant_io &in = vs->input_regs[i];
    if (in.sysval || in.slot < VERT_ATTRIB_GENERIC0 || in.slot >= VERT_ATTRIB_GENERIC0 + 32) continue;
    const uint32_t j = in.slot - VERT_ATTRIB_GENERIC0;
    // Counted before the register test, so a slot whose input got no register still widens the
    // range. Slots 0 and 2 give a count of 3, with slot 1 as a hole.
    fetch_count = std::max(fetch_count, j + 1);
    if (present(in.regid)) attr_input[j] = int(i);
  }

  const uint32_t vertex_id = ko6_sysval_reg(vs, SYSTEM_VALUE_VERTEX_ID);
  const uint32_t instance_id = ko6_sysval_reg(vs, SYSTEM_VALUE_INSTANCE_ID);
  const uint32_t primitive_id = ko6_sysval_reg(vs, SYSTEM_VALUE_PRIMITIVE_ID);
  const uint32_t view_index = ko6_sysval_reg(vs, SYSTEM_VALUE_VIEW_INDEX);

  reg(cs, REG_VFD_FETCH_CTRL<CHIP>, fetch_count | fetch_count << 8);
  if constexpr (CHIP == A8XX) {
    // The primitive id is left out of this count although it is packed into the system-value word
    // below.
    const uint32_t n = present(vertex_id) + present(instance_id) + present(view_index);
    reg(cs, REG_PC_VS_INPUT_CTRL<CHIP>, fetch_count | n << 6);
  }
  // The packet length is the fetch count, so with no attributes there is no packet.
  if (fetch_count) {
    ko_cs_emit_pkt4(cs, REG_VFD_DEST_CTRL<CHIP>, fetch_count);
    for (uint32_t j = 0; j < fetch_count; j++) {
      const qsc_variant_io *in = attr_input[j] < 0 ? nullptr : &vs->input_regs[attr_input[j]];
      // Register in bits 4 and up, component mask in the low four. A hole gets 0xfc0: no register
      // and an empty mask, which keeps later slots at their own index.
      ko_cs_emit_dword(cs, in ? uint32_t(in->regid) << 4 | (in->compmask & 0xf) : 0xfc0);
    }
  }
  reg(cs, REG_VFD_VS_SYSVAL_REGS<CHIP>, vertex_id | instance_id << 8 | primitive_id << 16 | view_index << 24);
}

template <chip CHIP> void ko6_emit_hs(ko_cs *cs, const qsc_shader_variant *hs) {
  // For a null stage both lookups give 0xfc, so the word becomes 0xfcfc.
  reg(cs, REG_VFD_HS_SYSVAL_REGS<CHIP>,
      ko6_sysval_reg(hs, SYSTEM_VALUE_REL_PATCH_ID_QSC) | ko6_sysval_reg(hs, SYSTEM_VALUE_TCS_HEADER_QSC) << 8);
  if (hs) reg(cs, REG_PC_TESS_VERTEX_COUNT<CHIP>, hs->stage_info.tess.tcs_vertices_out);
}

template <chip CHIP> void ko6_emit_ds(ko_cs *cs, const qsc_shader_variant *ds) {
  const uint32_t coord = ko6_sysval_reg(ds, SYSTEM_VALUE_TESS_COORD);
  // The second coordinate is the next component.
  const uint32_t coord_y = present(coord) ? coord + 1 : kNoReg;
  // The none value must not be incremented, since 0xfd would no longer read as absent; hence the
  // test on the coordinate above. The view index goes to the register right after the packed word.
  regs(cs, REG_VFD_DS_SYSVAL_REGS<CHIP>,
       {ko6_sysval_reg(ds, SYSTEM_VALUE_PRIMITIVE_ID) | ko6_sysval_reg(ds, SYSTEM_VALUE_REL_PATCH_ID_QSC) << 8 |
            coord << 16 | coord_y << 24,
        ko6_sysval_reg(ds, SYSTEM_VALUE_VIEW_INDEX)});
}

template <chip CHIP> void ko6_emit_gs(ko_cs *cs, const qsc_shader_variant *gs) {
  reg(cs, REG_VFD_GS_SYSVAL_REGS<CHIP>,
      ko6_sysval_reg(gs, SYSTEM_VALUE_GS_HEADER_QSC) | ko6_sysval_reg(gs, SYSTEM_VALUE_VIEW_INDEX) << 8);
  if (!gs) return;
  const auto &g = gs->stage_info.gs;
  // The hardware code differs from the recorded primitive: points 0 stays 0, line strip 3 becomes
  // 1, triangle strip 5 becomes 2.
  const uint32_t topology = g.output_primitive == KO6_GS_OUT_POINTS           ? 0
                            : g.output_primitive == KO6_GS_OUT_TRIANGLE_STRIP ? 2
                                                                              : 1;
  // Both counts are stored minus one and must be at least 1. Four vertices, one invocation and a
  // triangle strip give 3 | 0 | 2 << 16 = 0x20003.
  const uint32_t gp = uint32_t(g.vertices_out - 1) | uint32_t(g.invocations - 1) << 10 | topology << 16;
  reg(cs, REG_PC_GS_PRIM_CTRL<CHIP>, gp);
  if constexpr (CHIP == A6XX)
    reg(cs, REG_VPC_GS_PARAM<CHIP>, 0xff);
  else
    reg(cs, REG_VPC_GS_PRIM_CTRL<CHIP>, gp);
}

template <chip CHIP> void ko6_emit_fs(ko_cs *cs, const qsc_shader_variant *fs) {
  uint32_t primid = 0;
  if (fs)
    for (uint32_t i = 0; i < fs->inputs_count; i++)
      primid |= !fs->input_regs[i].sysval && fs->input_regs[i].slot == VARYING_SLOT_PRIMITIVE_ID;
  // Set when the shader reads the primitive id as a varying; a system-value input with that slot
  // number doesn't count. Two blocks get the same flag.
  reg(cs, REG_VFD_FS_PRIMID<CHIP>, primid);
  reg(cs, REG_PC_FS_PRIMID<CHIP>, primid);
  if constexpr (CHIP != A6XX) reg(cs, REG_GRAS_FS_MODE<CHIP>, 2);
  if (fs) {
    ko6_emit_fs_inputs<CHIP>(cs, fs);
    ko6_emit_fs_outputs<CHIP>(cs, fs);
  } else {
    // An all-zero record has no inputs, outputs or prefetches, so the same two emitters write the
    // disabled state over whatever an earlier fragment shader set.
    static const qsc_shader_variant zero{};
    ko6_emit_fs_inputs<CHIP>(cs, &zero);
    ko6_emit_fs_outputs<CHIP>(cs, &zero);
  }
}

/* ------------------------------------------------------ fragment inputs and outputs */

namespace {

// Index of the highest set bit plus one; 0 for none.
uint32_t top_bit(uint32_t mask) { return 32 - uint32_t(std::countl_zero(mask)); }

bool varying_input(const qsc_variant_io &in) { return (in.compmask & 0xf) && in.bary; }

// The fields after the sampler id move between A6XX and later chips. The sampler id, texture id
// and destination are not masked, so they must fit the gap to the next field: 4, 5 and 6 bits on
// A6XX, 3, 3 and 6 after it.
template <chip CHIP> uint32_t prefetch_word(const qsc_sampler_prefetch &p) {
  constexpr bool a6 = CHIP == A6XX;
  return uint32_t(p.src & 0x7f) | uint32_t(p.samp_id) << 7 | uint32_t(p.tex_id) << (a6 ? 11 : 10) |
         uint32_t(p.dst) << (a6 ? 16 : 13) | uint32_t(p.wrmask & 0xf) << (a6 ? 22 : 19) |
         uint32_t(p.half_precision != 0) << (a6 ? 26 : 23) | uint32_t(p.bindless != 0) << (a6 ? 28 : 25) |
         1u << (a6 ? 29 : 26);
}

} // namespace

template <chip CHIP> void ko6_emit_fs_inputs(ko_cs *cs, const qsc_shader_variant *fs) {
  const zp_dev_info &info = dev_info(cs);
  const auto sv = [fs](uint32_t s) { return ko6_sysval_reg(fs, s); };
  // The fragment coordinate is one run of registers: zw starts two after xy, and is absent
  // whenever xy is.
  const uint32_t face = sv(SYSTEM_VALUE_FRONT_FACE), samp_id = sv(SYSTEM_VALUE_SAMPLE_ID),
                 smask = sv(SYSTEM_VALUE_SAMPLE_MASK_IN), xy = sv(SYSTEM_VALUE_FRAG_COORD),
                 zw = present(xy) ? xy + 2 : kNoReg, rate = sv(SYSTEM_VALUE_FRAG_SHADING_RATE),
                 p_pix = sv(SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL), p_samp = sv(SYSTEM_VALUE_BARYCENTRIC_PERSP_SAMPLE),
                 p_cent = sv(SYSTEM_VALUE_BARYCENTRIC_PERSP_CENTROID),
                 rhw = sv(SYSTEM_VALUE_BARYCENTRIC_PERSP_CENTER_RHW), l_pix = sv(SYSTEM_VALUE_BARYCENTRIC_LINEAR_PIXEL),
                 l_cent = sv(SYSTEM_VALUE_BARYCENTRIC_LINEAR_CENTROID),
                 l_samp = sv(SYSTEM_VALUE_BARYCENTRIC_LINEAR_SAMPLE);
  // Bounds the loops over the variant's prefetch array and the lengths of both packets.
  const uint32_t prefetches = std::min<uint32_t>(fs->num_sampler_prefetch, QSC_MAX_PREFETCH);

  uint32_t ctrl = (prefetches & 7) | uint32_t(!present(p_pix)) << 3 | uint32_t(fs->prefetch_end_of_quad) << 4;
  if constexpr (CHIP != A6XX) ctrl |= 0x1ffu << 6 | 0x1ffu << 16;
  // The control word and the prefetch words share one packet because their registers are
  // consecutive.
  ko_cs_emit_pkt4(cs, REG_SP_FS_PREFETCH_CTRL<CHIP>, prefetches + 1);
  ko_cs_emit_dword(cs, ctrl);
  for (uint32_t i = 0; i < prefetches; i++) ko_cs_emit_dword(cs, prefetch_word<CHIP>(fs->sampler_prefetch[i]));
  if (prefetches) {
    ko_cs_emit_pkt4(cs, REG_SP_FS_BINDLESS_PREFETCH<CHIP>, prefetches);
    for (uint32_t i = 0; i < prefetches; i++)
      ko_cs_emit_dword(cs, fs->sampler_prefetch[i].samp_bindless_id |
                               uint32_t(fs->sampler_prefetch[i].tex_bindless_id) << 16);
  }

  // One packet covers five consecutive registers, so the order of the values is the register
  // order. Absent inputs show up as 0xfc in their byte.
  regs(cs, REG_FS_INPUT_REGS<CHIP>,
       {info.prim_alloc_threshold, face | samp_id << 8 | smask << 16 | rhw << 24,
        p_pix | l_pix << 8 | p_cent << 16 | l_cent << 24, p_samp | l_samp << 8 | xy << 16 | zw << 24,
        0xfc | rate << 8});
  if constexpr (CHIP == A8XX) reg(cs, REG_GRAS_PRIM_ALLOC<CHIP>, info.prim_alloc_threshold);
  if constexpr (CHIP != A6XX) {
    // Coordinates and barycentrics take two components, the other values one. Perspective pixel
    // barycentrics, the fragment coordinate (xy and zw) and the face give 2 + 2 + 2 + 1 = 7,
    // written as 0x307.
    uint32_t n = 0;
    for (uint32_t r : {p_pix, p_samp, p_cent, l_pix, l_cent, l_samp, xy, zw}) n += 2 * present(r);
    for (uint32_t r : {rhw, face, samp_id, smask, rate}) n += present(r);
    reg(cs, REG_SP_FS_SYSVAL_COUNT<CHIP>, n | 0x300);
  }
  const bool varyings = fs->varying_in != 0;
  reg(cs, REG_FS_WAVE_CTRL<CHIP>, uint32_t(fs->stats.wide_waves != 0) | uint32_t(varyings) << 1);

  // Chips without the implicit form need the linear pixel barycentric turned on for the face or
  // the fragment coordinate, even if the shader has no register for it.
  const bool size_needed =
      !info.has_implicit_fragface_fragcoord_ij_linear && (fs->frag_face || fs->fragcoord_compmask);
  // The rhw value has no bit of its own in the barycentric mask: it turns on the linear pixel bit,
  // or the linear sample bit when shading per sample.
  const bool rhw_pix = present(rhw) && !fs->per_samp, rhw_samp = present(rhw) && fs->per_samp;
  const uint32_t bary = uint32_t(present(p_pix)) | uint32_t(present(p_cent)) << 1 | uint32_t(present(p_samp)) << 2 |
                        uint32_t(present(l_pix) || rhw_pix || size_needed) << 3 | uint32_t(present(l_cent)) << 4 |
                        uint32_t(present(l_samp) || rhw_samp) << 5;
  const uint32_t coord = fs->fragcoord_compmask & 0xf;
  // Shares its low ten bits with the RB word below. Perspective pixel barycentrics plus coordinate
  // x and y on a chip that needs the linear bit give 0x9 | 0x3 << 6 = 0xc9. Bit 10 differs: the
  // face here, varyings there.
  reg(cs, REG_GRAS_FS_INPUT_CTRL<CHIP>,
      bary | coord << 6 | uint32_t(fs->frag_face) << 10 | uint32_t(present(rhw)) << 11);
  // Per-sample shading sets both bits of a two-bit field.
  const uint32_t per_samp3 = fs->per_samp ? 3 : 0;
  regs(cs, REG_RB_FS_INPUT_CTRL0<CHIP>,
       {bary | coord << 6 | uint32_t(varyings) << 10,
        uint32_t(present(smask)) | uint32_t(fs->post_depth_coverage) << 1 | uint32_t(fs->frag_face) << 2 |
            uint32_t(present(samp_id)) << 3 | per_samp3 << 4 | uint32_t(present(rhw)) << 6 |
            uint32_t(present(rate)) << 8});
  reg(cs, REG_RB_PER_SAMPLE<CHIP>, fs->per_samp);
  reg(cs, REG_GRAS_LRZ_FS_INPUT<CHIP>, uint32_t(present(samp_id)) | per_samp3 << 1);
  reg(cs, REG_GRAS_PER_SAMPLE<CHIP>, fs->per_samp);

  // One bit per varying location, 128 in total, gathered as enabled and written inverted because
  // the registers hold disables.
  uint32_t enabled[4] = {};
  uint32_t primid_loc = 0xff, viewid_loc = 0xff;
  for (uint32_t i = 0; i < fs->inputs_count; i++) {
    const qsc_variant_io &in = fs->input_regs[i];
    if (!varying_input(in)) continue;
    if (in.inloc < fs->varying_in) {
      // The range runs to the highest component used, gaps included. Location 30 with mask 0b101
      // ends at 33: bits 30 and 31 of word 0 and bit 0 of word 1. The cap at 128 keeps the index
      // inside the four words.
      const uint32_t end = std::min<uint32_t>(in.inloc + top_bit(in.compmask & 0xf), 128);
      for (uint32_t l = in.inloc; l < end; l++) enabled[l / 32] |= 1u << (l % 32);
    }
    if (in.slot == VARYING_SLOT_PRIMITIVE_ID && primid_loc == 0xff) primid_loc = in.inloc;
    if (in.slot == VARYING_SLOT_VIEW_INDEX && viewid_loc == 0xff) viewid_loc = in.inloc;
  }
  regs(cs, REG_VPC_VARYING_DISABLE<CHIP>, {~enabled[0], ~enabled[1], ~enabled[2], ~enabled[3]});
  // A location of 0xff means the shader doesn't read that value. Eight varying components without
  // either id give 0xff01ff08.
  reg(cs, REG_VPC_FS_VARYING_CTRL<CHIP>,
      fs->varying_in | uint32_t(varyings) << 16 | primid_loc << 8 | viewid_loc << 24);
}

template <chip CHIP> void ko6_emit_fs_outputs(ko_cs *cs, const qsc_shader_variant *fs) {
  // First output of the slot: (half << 8 | register), or 0xfc.
  const auto find = [fs](uint32_t slot, uint32_t *aliased) {
    for (uint32_t i = 0; i < fs->outputs_count; i++) {
      const qsc_variant_io &o = fs->output_regs[i];
      if (o.slot != slot) continue;
      // Aliased components are reported apart from the register, so an output can have them while
      // its register is 0xfc.
      if (aliased) *aliased = o.aliased_comps & 0xf;
      return uint32_t(o.half) << 8 | o.regid;
    }
    if (aliased) *aliased = 0;
    return kNoReg;
  };
  // These three fields are one byte wide, so the half flag is dropped.
  const uint32_t depth = find(FRAG_RESULT_DEPTH, nullptr) & 0xff, smask = find(FRAG_RESULT_SAMPLE_MASK, nullptr) & 0xff,
                 stencil = find(FRAG_RESULT_STENCIL, nullptr) & 0xff;
  uint32_t color[8], aliased[8], n = 0, aliased_word = 0, comps = 0;
  for (uint32_t i = 0; i < 8; i++) {
    color[i] = find(FRAG_RESULT_DATA0 + i, &aliased[i]);
    // Ends up one past the last output in use; gaps before it stay in the list as 0xfc.
    if (present(color[i] & 0xff) || aliased[i]) n = i + 1;
    aliased_word |= aliased[i] << (4 * i);
  }
  // A used output enables its whole nibble, whatever it writes. Outputs 0 and 2 give n = 3 and
  // 0xf0f.
  for (uint32_t i = 0; i < n; i++)
    if (present(color[i] & 0xff) || aliased[i]) comps |= 0xfu << (4 * i);

  reg(cs, REG_SP_FS_OUTPUT_CTRL<CHIP>, uint32_t(fs->dual_src_blend) | depth << 8 | smask << 16 | stencil << 24);
  if (n) {
    ko_cs_emit_pkt4(cs, REG_SP_FS_OUTPUT_REG<CHIP>, n);
    // Nine bits: the register number and the half flag above it.
    for (uint32_t i = 0; i < n; i++) ko_cs_emit_dword(cs, color[i] & 0x1ff);
  }
  reg(cs, REG_SP_FS_RENDER_COMPONENTS<CHIP>, comps);
  if constexpr (CHIP != A6XX) regs(cs, REG_SP_FS_ALIASED_CTRL<CHIP>, {uint32_t(aliased_word != 0), aliased_word});
  reg(cs, REG_RB_FS_OUTPUT_CTRL<CHIP>,
      uint32_t(fs->dual_src_blend) | uint32_t(fs->writes_depth) << 1 | uint32_t(fs->writes_sample_mask) << 2 |
          uint32_t(fs->writes_stencil) << 3);
  // The same component mask as in the SP register above, so both blocks expect the same colour
  // outputs.
  reg(cs, REG_RB_RENDER_COMPONENTS<CHIP>, comps);
}

// The template bodies are visible only in this source file, so other files link against these
// instantiations. A new emitter needs a line here.
#define KO6_INSTANTIATE(CHIP)                                                                                    \
  template void ko6_emit_vs<CHIP>(ko_cs *, const qsc_shader_variant *, uint32_t);                               \
  template void ko6_emit_hs<CHIP>(ko_cs *, const qsc_shader_variant *);                                         \
  template void ko6_emit_ds<CHIP>(ko_cs *, const qsc_shader_variant *);                                         \
  template void ko6_emit_gs<CHIP>(ko_cs *, const qsc_shader_variant *);                                         \
  template void ko6_emit_fs<CHIP>(ko_cs *, const qsc_shader_variant *);                                         \
  template void ko6_emit_fs_inputs<CHIP>(ko_cs *, const qsc_shader_variant *);                                  \
  template void ko6_emit_fs_outputs<CHIP>(ko_cs *, const qsc_shader_variant *);
KO6_INSTANTIATE(A6XX)
KO6_INSTANTIATE(A7XX)
KO6_INSTANTIATE(A8XX)
#undef KO6_INSTANTIATE
