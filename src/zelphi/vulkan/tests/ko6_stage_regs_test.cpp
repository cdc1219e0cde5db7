// Stage registers and fragment input/output set-up, compared as decoded
// register writes on fake GPU records of each generation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <type_traits>

#include "compiler/shader_enums.h"
#include "ko6_fake_gpu.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko6_shader.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace ko6_stage_regs_test {

namespace {

// Feeds hand-built shader records to the stage, fragment and varying emitters and compares the
// decoded register writes with expected values. The helpers append inputs and outputs to a record,
// the small tables give the registers that move between generations, and most tests repeat their
// checks for A6XX, A7XX and A8XX. A register id of 0xfc in an expected word means that no register
// is assigned. Records are indexed in the order of the add calls, which several tests rely on.
void add_input(qsc_shader_variant &v, uint32_t slot, uint8_t reg, uint8_t mask, bool sysval, bool bary = false,
               uint8_t loc = 0) {
  qsc_variant_io &io = v.input_regs[v.inputs_count++];
  io = {};
  io.slot = slot, io.regid = reg, io.compmask = mask, io.sysval = sysval, io.bary = bary, io.inloc = loc;
}
// Appends with a full component mask. view tells apart several outputs in the same slot, as with
// one position per view.
void add_output(qsc_shader_variant &v, uint32_t slot, uint8_t reg, uint8_t aliased = 0, uint8_t view = 0) {
  qsc_variant_io &io = v.output_regs[v.outputs_count++];
  io = {};
  io.slot = slot, io.regid = reg, io.aliased_comps = aliased, io.view = view, io.compmask = 0xf;
}

// Register numbers per generation, as in the hardware tables.
struct FsRegs {
  // input_regs and disable are the first of a run of registers: the tests read five words from
  // input_regs and four from disable.
  uint32_t input_regs, gras_input, disable, varying_ctrl;
};
FsRegs fs_regs(chip c) {
  if (c == A6XX) return {0xb982, 0x8005, 0x9212, 0x9304};
  if (c == A7XX) return {0xa9c7, 0x8005, 0x9212, 0x9304};
  return {0xa9c7, 0x8080, 0x9252, 0x9303};
}

TEST(Ko6FsState, AllZeroRecord) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    FakeGpu gpu(C);
    // A null variant must give the same state as a fragment shader that reads and writes nothing.
    auto w = gpu.run([](ko_cs *cs) { ko6_emit_fs<C>(cs, nullptr); });
    const FsRegs r = fs_regs(C);
    SCOPED_TRACE(int(C));
    EXPECT_EQ(value_of(w, 0xa99e), C == A6XX ? 8u : 0x1ff7fc8u);
    EXPECT_EQ(value_of(w, r.input_regs), 0x1du);
    // Four register ids share a word, one per byte, all unassigned; the last of these words holds
    // only two.
    EXPECT_EQ(value_of(w, r.input_regs + 1), 0xfcfcfcfcu);
    EXPECT_EQ(value_of(w, r.input_regs + 2), 0xfcfcfcfcu);
    EXPECT_EQ(value_of(w, r.input_regs + 3), 0xfcfcfcfcu);
    EXPECT_EQ(value_of(w, r.input_regs + 4), 0xfcfcu);
    if (C != A6XX) {
      EXPECT_EQ(value_of(w, 0xa9ae), 0x300u);
    }
    EXPECT_EQ(value_of(w, 0x8866).has_value(), C == A8XX);
    // A set bit switches a varying component off, so with nothing read all four words are ones.
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(value_of(w, r.disable + i), 0xffffffffu);
    // The low byte is the varying count, 0 here, and the next one the primitive-id location, where
    // 0xff means none.
    EXPECT_EQ(value_of(w, r.varying_ctrl), 0xff00ff00u);
    EXPECT_EQ(value_of(w, r.gras_input), 0u);
    EXPECT_EQ(value_of(w, 0xa98c), 0xfcfcfc00u);
    // Without a colour output no per-target word may be written at all, not even an unassigned
    // one.
    EXPECT_EQ(count_of(w, 0xa98e), 0);
    EXPECT_EQ(value_of(w, 0xa98b), 0u);
    EXPECT_EQ(value_of(w, 0x880d), 0u);
    EXPECT_EQ(value_of(w, 0xaa03).has_value(), C != A6XX);
    EXPECT_EQ(value_of(w, C == A6XX ? 0x9806 : C == A7XX ? 0x9806 : 0x9b06), 0u);
    // The optional comparison demands that the register is absent on A6XX, not merely zero.
    EXPECT_EQ(value_of(w, C == A7XX ? 0x8110 : 0x8213), C == A6XX ? std::nullopt : std::optional<uint32_t>(2));
  });
}

TEST(Ko6FsState, ColourTargets) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    {
      // Only target 2 written.
      FakeGpu gpu(C);
      qsc_shader_variant fs{};
      add_output(fs, FRAG_RESULT_DATA0 + 2, 12);
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_fs_outputs<C>(cs, &fs); });
      // Words are written up to the highest target in use, so targets 0 and 1 get an unassigned id
      // before target 2 gets register 12. The list is compared whole, so a word for target 3 would
      // fail.
      const std::vector<RegWrite> want = {{0xa98e, 0xfc}, {0xa98f, 0xfc}, {0xa990, 12}};
      std::vector<RegWrite> got;
      for (const auto &r : w)
        if (r.reg >= 0xa98e && r.reg < 0xa996) got.push_back(r);
      EXPECT_EQ(got, want);
      // Four mask bits per target: target 2 gives 0xf << 8.
      EXPECT_EQ(value_of(w, 0xa98b), 0xf00u);
      EXPECT_EQ(value_of(w, 0x880d), 0xf00u);
    }
    {
      // Target 1 has only aliased components; target 0 a half register.
      FakeGpu gpu(C);
      qsc_shader_variant fs{};
      add_output(fs, FRAG_RESULT_DATA0, 4);
      fs.output_regs[0].half = true;
      // This target has no register of its own, so its word keeps 0xfc, yet it still counts in the
      // component mask, which becomes 0xff for targets 0 and 1.
      add_output(fs, FRAG_RESULT_DATA0 + 1, QSC_REGID_NONE, 0x3);
      add_output(fs, FRAG_RESULT_DEPTH, 8);
      fs.writes_depth = true;
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_fs_outputs<C>(cs, &fs); });
      EXPECT_EQ(count_of(w, 0xa98e) + count_of(w, 0xa98f), 2);
      // Register 4 with bit 8 added for a half register.
      EXPECT_EQ(value_of(w, 0xa98e), 0x104u);
      EXPECT_EQ(value_of(w, 0xa98f), 0xfcu);
      EXPECT_EQ(value_of(w, 0xa98b), 0xffu);
      // The depth output's register 8 goes into the second byte; the two ids above it remain
      // unassigned.
      EXPECT_EQ(value_of(w, 0xa98c), 0xfcfc0800u);
      EXPECT_EQ(value_of(w, 0x880b), 2u);
      if (C != A6XX) {
        EXPECT_EQ(value_of(w, 0xaa02), 1u);
        // The aliased components 0x3 land in the four bits of target 1: 0x3 << 4.
        EXPECT_EQ(value_of(w, 0xaa03), 0x30u);
      }
    }
  });
}

TEST(Ko6FsState, InputsAndBarycentrics) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    const FsRegs r = fs_regs(C);
    {
      // Location 4 with components x and z keeps locations 4-6; a
      // primitive-id varying is placed.
      FakeGpu gpu(C);
      qsc_shader_variant fs{};
      fs.varying_in = 12;
      // Components x and z are read, but the unread y between them must stay enabled as well,
      // which gives locations 4, 5 and 6.
      add_input(fs, VARYING_SLOT_VAR0, 0, 0b0101, false, true, 4);
      add_input(fs, VARYING_SLOT_PRIMITIVE_ID, 4, 0b0001, false, true, 8);
      add_input(fs, SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL, 2, 0x3, true);
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_fs<C>(cs, &fs); });
      // Clears bits 4 to 6 for the first varying and bit 8 for the primitive id, leaving
      // 0xfffffe8f. The next word covers locations from 32 on and stays all ones.
      EXPECT_EQ(value_of(w, r.disable), ~(0x7u << 4 | 1u << 8));
      EXPECT_EQ(value_of(w, r.disable + 1), 0xffffffffu);
      // Count 12 in the low byte and primitive-id location 8 in the second, where the all-zero
      // record had 0xff.
      EXPECT_EQ(value_of(w, r.varying_ctrl), 12u | 1u << 16 | 8u << 8 | 0xffu << 24);
      EXPECT_EQ(value_of(w, r.input_regs + 2), 0xfcfcfc02u);
      EXPECT_EQ(value_of(w, 0xa99e), C == A6XX ? 0u : 0x1ff7fc0u); // persp pixel present
      // Bit 3 is set in the all-zero record and clears once this barycentric is read: 8 becomes 0,
      // and 0x1ff7fc8 becomes 0x1ff7fc0.
      if (C != A6XX) {
        EXPECT_EQ(value_of(w, 0xa9ae), 0x302u);
      }
      EXPECT_EQ(value_of(w, C == A6XX ? 0xb980 : 0xa9c6), 2u);
      EXPECT_EQ(value_of(w, 0xa006), 1u);
    }
    // Expected bits by cause: the centre RHW input gives bit 11 and the face bit 10. Bit 5 stands
    // for per-sample shading, and bit 3 for per-pixel shading or for a face on a device without
    // the implicit feature.
    struct Case {
      const char *name;
      bool per_samp, implicit, face;
      uint32_t gras;
    } const cases[] = {
        {"rhw, per-sample", true, false, false, 1u << 5 | 1u << 11},
        {"rhw, per-pixel", false, false, false, 1u << 3 | 1u << 11},
        {"face forces bit 3", true, false, true, 1u << 3 | 1u << 5 | 1u << 10 | 1u << 11},
        {"implicit face", true, true, true, 1u << 5 | 1u << 10 | 1u << 11},
    };
    for (const Case &k : cases) {
      SCOPED_TRACE(k.name);
      FakeGpu gpu(C);
      // The physical device points at this info, so a change made before run is seen by the
      // emitter.
      gpu.info.has_implicit_fragface_fragcoord_ij_linear = k.implicit;
      qsc_shader_variant fs{};
      fs.per_samp = k.per_samp;
      fs.frag_face = k.face;
      add_input(fs, SYSTEM_VALUE_BARYCENTRIC_PERSP_CENTER_RHW, 6, 1, true);
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_fs_inputs<C>(cs, &fs); });
      EXPECT_EQ(value_of(w, r.gras_input), k.gras);
      // This register repeats only the low six bits: for the third case bits 3 and 5 remain, 0x28,
      // while bits 10 and 11 drop out.
      EXPECT_EQ(value_of(w, 0x8809), k.gras & 0x3f);
      EXPECT_EQ(value_of(w, 0x8810), uint32_t(k.per_samp));
    }
  });
}

TEST(Ko6StageRegs, VertexStage) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    const uint32_t pc_mv = C == A8XX ? 0x9b09 : 0x9b07, pc_mask = C == A8XX ? 0x9b0d : 0x9b08,
                   vpc_mask = C == A8XX ? 0x90c1 : 0x910b;
    qsc_shader_variant vs{};
    // Attribute 2 in register 9 with three components. The gap below it matters: slots 0 and 1
    // also need destination words.
    add_input(vs, VERT_ATTRIB_GENERIC0 + 2, 9, 0x7, false);
    add_input(vs, SYSTEM_VALUE_VERTEX_ID, 1, 1, true);
    {
      FakeGpu gpu(C);
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_vs<C>(cs, &vs, 0); });
      // A view mask of 0 counts as a single view, held from bit 2 up: 1 << 2 | 2. The mask
      // register itself is then left unwritten.
      EXPECT_EQ(value_of(w, pc_mv), 6u);
      EXPECT_EQ(value_of(w, 0xa008), 6u);
      EXPECT_EQ(count_of(w, pc_mask), 0);
      EXPECT_EQ(value_of(w, vpc_mask), C == A6XX ? std::nullopt : std::optional<uint32_t>(0));
      EXPECT_EQ(value_of(w, 0xa000), 0x303u);
      // A destination word is the register id shifted by 4 with the component mask below it.
      // Unused slots get 0xfc with mask 0, and slot 2 gets 9 << 4 | 7.
      const std::vector<RegWrite> dest = {{0xa0d0, 0xfc0}, {0xa0d1, 0xfc0}, {0xa0d2, 9u << 4 | 7}};
      // The three writes must stand next to each other and in this order, not just occur
      // somewhere.
      EXPECT_TRUE(std::search(w.begin(), w.end(), dest.begin(), dest.end()) != w.end());
      EXPECT_EQ(count_of(w, 0xa0d3), 0);
      // The vertex id's register 1 takes the low byte; the other three ids are unassigned.
      EXPECT_EQ(value_of(w, 0xa001), 0xfcfcfc01u);
      if (C == A8XX) {
        EXPECT_EQ(value_of(w, 0x9b0c), 3u | 1u << 6);
      }
      // Without register-write support the multiview word is a type-4 write.
      EXPECT_EQ(gpu.packets.front().type, 4u);
    }
    {
      FakeGpu gpu(C);
      // With this feature the first packet must be a type-7 packet with code 0x6d instead of a
      // plain register write.
      gpu.info.has_cp_reg_write = true;
      qsc_shader_variant mv = vs;
      add_output(mv, VARYING_SLOT_POS, 0, 0, 0);
      add_output(mv, VARYING_SLOT_POS, 4, 0, 1);
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_vs<C>(cs, &mv, 0b1010); });
      EXPECT_EQ(gpu.packets.front().type, 7u);
      EXPECT_EQ(gpu.packets.front().code, 0x6du);
      // The view count is 4 for mask 0b1010: the highest view, 3, plus one, rather than the two
      // bits set.
      EXPECT_EQ(value_of(w, pc_mv), 1u | 4u << 2);
      EXPECT_EQ(value_of(w, pc_mask), 0b1010u);
    }
  });
}

TEST(Ko6StageRegs, TessellationAndGeometry) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    // One object serves all the runs below, as run clears the words and starts a new stream each
    // time.
    FakeGpu gpu(C);
    // Absent stages write only their system-value words.
    auto none = gpu.run([](ko_cs *cs) {
      ko6_emit_hs<C>(cs, nullptr);
      ko6_emit_ds<C>(cs, nullptr);
      ko6_emit_gs<C>(cs, nullptr);
    });
    const std::vector<RegWrite> want = {
        {0xa002, 0xfcfc}, {0xa003, 0xfcfcfcfc}, {0xa004, 0xfc}, {0xa005, 0xfcfc}};
    // Compared whole, so an absent stage that wrote anything more would fail here.
    EXPECT_EQ(none, want);

    qsc_shader_variant ds{};
    add_input(ds, SYSTEM_VALUE_REL_PATCH_ID_QSC, 3, 1, true);
    auto w = gpu.run([&](ko_cs *cs) { ko6_emit_ds<C>(cs, &ds); });
    EXPECT_EQ(value_of(w, 0xa003), 0xfcfc03fcu);
    // Added to the same record, so the patch id from above stays in its byte. The coordinate's two
    // components fill the upper bytes with consecutive registers 8 and 9.
    add_input(ds, SYSTEM_VALUE_TESS_COORD, 8, 3, true);
    w = gpu.run([&](ko_cs *cs) { ko6_emit_ds<C>(cs, &ds); });
    EXPECT_EQ(value_of(w, 0xa003), 0x090803fcu);

    qsc_shader_variant hs{};
    hs.stage_info.tess.tcs_vertices_out = 3;
    w = gpu.run([&](ko_cs *cs) { ko6_emit_hs<C>(cs, &hs); });
    EXPECT_EQ(value_of(w, C == A8XX ? 0x9b10 : 0x9800), 3u);

    qsc_shader_variant gs{};
    gs.stage_info.gs.output_primitive = KO6_GS_OUT_POINTS;
    gs.stage_info.gs.vertices_out = 4;
    gs.stage_info.gs.invocations = 2;
    w = gpu.run([&](ko_cs *cs) { ko6_emit_gs<C>(cs, &gs); });
    // Vertices and invocations are stored minus one: 4 becomes 3, and 2 becomes 1 at bit 10.
    // Points add 0 to the primitive field at bit 16.
    const uint32_t gp = 3 | 1 << 10;
    EXPECT_EQ(value_of(w, C == A8XX ? 0x9b13 : 0x9b05), gp);
    // The later generations hold a second copy of the word in another register; A6XX has a
    // different value to check instead.
    if (C == A6XX) EXPECT_EQ(value_of(w, 0x9100), 0xffu);
    else EXPECT_EQ(value_of(w, C == A7XX ? 0x910a : 0x90c0), gp);
    gs.stage_info.gs.output_primitive = KO6_GS_OUT_TRIANGLE_STRIP;
    w = gpu.run([&](ko_cs *cs) { ko6_emit_gs<C>(cs, &gs); });
    EXPECT_EQ(value_of(w, C == A8XX ? 0x9b13 : 0x9b05), gp | 2u << 16);
    // The largest output the device offers still fits the 10-bit count.
    gs.stage_info.gs.vertices_out = 256;
    // Stored as 31, which fills bits 10 to 14 and so stays clear of the primitive type at bit 16.
    gs.stage_info.gs.invocations = 32;
    w = gpu.run([&](ko_cs *cs) { ko6_emit_gs<C>(cs, &gs); });
    EXPECT_EQ(value_of(w, C == A8XX ? 0x9b13 : 0x9b05), 255u | 31u << 10 | 2u << 16);
  });
}

// Varying linkage, on each generation's register numbers.
struct VpcRegs {
  // interp and the destination and output entries are first registers of longer runs. so_data is a
  // single port: after so_addr selects a start, successive program words go to the same register.
  uint32_t interp, repl, vs_out, vs_dst, vs_pack, vs_clip, gs_pack, so_addr, so_data;
};
VpcRegs vpc_regs(chip c) {
  if (c == A8XX) return {0x9240, 0x9248, 0xa803, 0xa813, 0x9300, 0x9307, 0x9301, 0x9180, 0x9181};
  return {0x9200, 0x9208, 0xa803, 0xa813, 0x9301, 0x9101, 0x9302, 0x9216, 0x9217};
}

qsc_shader_variant vertex_with_pos() {
  qsc_shader_variant vs{};
  // The position is output 0, and the overfull test changes that entry by index.
  add_output(vs, VARYING_SLOT_POS, 0);
  vs.outputs = vs.output_regs;
  return vs;
}

TEST(Ko6Vpc, Linkage) {
  // Back colour stands in for the front one; gaps reserve up to the highest
  // component.
  qsc_shader_variant vs = vertex_with_pos(), fs{};
  // Matched with the front colour input, as the record has no front colour output; its register 8
  // must become that of the first link.
  add_output(vs, VARYING_SLOT_BFC0, 8);
  add_output(vs, VARYING_SLOT_VAR0, 12);
  fs.varying_in = 8;
  add_input(fs, VARYING_SLOT_COL0, 0, 0xf, false, true, 0);
  add_input(fs, VARYING_SLOT_VAR0, 4, 0b1010, false, true, 4);
  // Location 9 lies past varying_in of 8, so this input must not be linked and the count stays at
  // 2.
  add_input(fs, VARYING_SLOT_VAR0 + 1, 8, 0x1, false, true, 9); // beyond the varying count
  qsc_shader_linkage l{};
  qsc_link_shaders(&l, &vs, &fs, false);
  ASSERT_EQ(l.cnt, 2);
  EXPECT_EQ(l.var[0].regid, 8);
  EXPECT_EQ(l.var[1].regid, 12);
  EXPECT_EQ(l.var[1].loc, 4);
  // The mask 0b1010 at location 4 reaches up to component w at location 7, so 8 locations are
  // reserved. All are set in varmask: 0 to 3 by the colour, 4 to 7 by this varying.
  EXPECT_EQ(l.max_location, 8);
  EXPECT_EQ(l.varmask[0], 0xffu);
  EXPECT_EQ(l.primid_loc, 0xff);
}

TEST(Ko6Vpc, VaryingModes) {
  qsc_shader_variant vs = vertex_with_pos(), fs{};
  add_input(fs, VARYING_SLOT_PNTC, 0, 0xf, false, true);
  add_input(fs, VARYING_SLOT_PNTC, 0, 0x8, false, true);
  add_input(fs, VARYING_SLOT_LAYER, 0, 0x1, false, true);
  add_input(fs, VARYING_SLOT_VAR0, 0, 0b0110, false, true);
  // Index 3 is the VAR0 input, added fourth.
  fs.input_regs[3].flat = true;
  struct Case {
    // fields is the number of bits used, two for each component read: mask 0xf gives 8 and mask
    // 0b0110 gives 4. The flat input packs its two values from bit 0, as 1 | 1 << 2, while the
    // last point-coordinate component keeps its place at bit 6.
    uint32_t index, interp, repl, fields;
  } const cases[] = {{0, 2 << 4 | 3 << 6, 1 | 2 << 2, 8}, {1, 3 << 6, 0, 2}, {2, 2, 0, 2}, {3, 1 | 1 << 2, 0, 4}};
  for (const Case &c : cases) {
    // Filled with a pattern first, so an expected 0 shows that the function stored it.
    uint8_t ib = 0xee, rb = 0xee;
    EXPECT_EQ(ko6_vpc_varying_mode(&fs, &vs, c.index, &ib, &rb), c.fields) << c.index;
    EXPECT_EQ(ib, c.interp) << c.index;
    EXPECT_EQ(rb, c.repl) << c.index;
  }
  // A layer the last stage writes is flat.
  add_output(vs, VARYING_SLOT_LAYER, 20);
  uint8_t ib, rb;
  // The same input gave 2 in the table, before the vertex stage wrote the layer.
  ko6_vpc_varying_mode(&fs, &vs, 2, &ib, &rb);
  EXPECT_EQ(ib, 1);
}

TEST(Ko6Vpc, EmitVpc) {
  for_each_chip([](auto c) {
    constexpr chip C = decltype(c)::value;
    SCOPED_TRACE(int(C));
    const VpcRegs r = vpc_regs(C);
    {
      // Binning call: position only.
      FakeGpu gpu(C);
      qsc_shader_variant vs = vertex_with_pos();
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_vpc<C>(cs, &vs, nullptr, nullptr, nullptr, nullptr); });
      // An output entry is a register id with the component mask from bit 8: register 0 and mask
      // 0xf.
      EXPECT_EQ(value_of(w, r.vs_out), 0xf00u);
      EXPECT_EQ(value_of(w, r.vs_dst), 0u);
      // The low byte is the total of 4 components, the second the position's location 0, and the
      // third the point size's location, 0xff for none.
      EXPECT_EQ(value_of(w, r.vs_pack), 4u | 0xffu << 16);
      EXPECT_EQ(value_of(w, 0xa802), 1u);
      EXPECT_EQ(count_of(w, r.interp), 0);
      EXPECT_EQ(value_of(w, r.so_addr), 0u);
    }
    {
      // No varyings at all: one placeholder entry.
      FakeGpu gpu(C);
      qsc_shader_variant vs{};
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_vpc<C>(cs, &vs, nullptr, nullptr, nullptr, nullptr); });
      // Register 0 with a one-component mask keeps the entry list from being empty. The total is
      // then 1, with both the position and point-size locations at 0xff.
      EXPECT_EQ(value_of(w, r.vs_out), 0x100u);
      EXPECT_EQ(value_of(w, r.vs_pack), 1u | 0xffu << 8 | 0xffu << 16);
    }
    {
      // Two view positions, point size, a layer read but not written, and an
      // input at location 14 spilling into the next interpolation word.
      FakeGpu gpu(C);
      qsc_shader_variant vs = vertex_with_pos(), fs{};
      add_output(vs, VARYING_SLOT_POS, 4, 0, 1);
      add_output(vs, VARYING_SLOT_PSIZ, 9);
      add_output(vs, VARYING_SLOT_VAR0, 12);
      fs.varying_in = 18;
      add_input(fs, VARYING_SLOT_VAR0, 0, 0xf, false, true, 14);
      fs.input_regs[0].flat = true;
      add_input(fs, VARYING_SLOT_LAYER, 0, 0x1, false, true, 0);
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_vpc<C>(cs, &vs, nullptr, nullptr, nullptr, &fs); });
      // max location 18 after the inputs: positions at 18 and 22, point size at 26.
      EXPECT_EQ(value_of(w, r.vs_pack), 27u | 18u << 8 | 26u << 16 | 1u << 24);
      // Two bits per location, sixteen locations per word. The flat input at 14 to 17 sets bits 28
      // and 30 here and bits 0 and 2 of the next word, 0x5; the unwritten layer at location 0 adds
      // the 2.
      EXPECT_EQ(value_of(w, r.interp), 1u << 28 | 1u << 30 | 2u);
      EXPECT_EQ(value_of(w, r.interp + 1), 0x5u);
      EXPECT_EQ(count_of(w, r.interp + 2), 0);
      // One location per byte in linked order: the varying, the two positions and the point size.
      EXPECT_EQ(value_of(w, r.vs_dst), 14u | 18u << 8 | 22u << 16 | 26u << 24);
    }
    {
      // Stream output of two components at location 5 from offset 3 dwords.
      FakeGpu gpu(C);
      qsc_shader_variant vs = vertex_with_pos(), fs{};
      add_output(vs, VARYING_SLOT_VAR0, 12);
      fs.varying_in = 8;
      add_input(fs, VARYING_SLOT_VAR0, 0, 0x7, false, true, 4);
      vs.stream_out.output_count = 1;
      vs.stream_out.buffer_stride[0] = 4;
      vs.stream_out.stream_mask = 1;
      vs.stream_out.entries[0] = qsc_so_pack(VARYING_SLOT_VAR0, 1, 2, 0, 3, 0);
      auto w = gpu.run([&](ko_cs *cs) { ko6_emit_vpc<C>(cs, &vs, nullptr, nullptr, nullptr, &fs); });
      // A program word covers two locations. Location 5 is the upper half of word 2, with byte
      // offset 3 * 4 = 12 from bit 12, and location 6 the lower half of word 3, with byte offset
      // 16. Bits 23 and 11 mark the halves in use.
      const std::vector<RegWrite> prog = {
          {r.so_addr, 0x10002}, {r.so_data, 12u << 12 | 0x800000}, {r.so_data, 16u | 0x800}};
      EXPECT_TRUE(std::search(w.begin(), w.end(), prog.begin(), prog.end()) != w.end());
      EXPECT_EQ(value_of(w, C == A8XX ? 0x9304 : 0x9305), 1u | 1u << 15);
    }
    {
      // Adjacency quirk: a point-emitting geometry stage with max location 6
      // gets 9; 4 stays 4.
      for (uint32_t locs : {6u, 4u}) {
        FakeGpu gpu(C);
        gpu.info.gs_vpc_adjacency_quirk = true;
        qsc_shader_variant vs = vertex_with_pos(), gs{}, fs{};
        add_output(gs, VARYING_SLOT_VAR0, 12);
        gs.outputs = gs.output_regs;
        gs.stage_info.gs.output_primitive = KO6_GS_OUT_POINTS;
        fs.varying_in = uint8_t(locs);
        // A single component at locs - 1 makes the maximum location equal to locs.
        add_input(fs, VARYING_SLOT_VAR0, 0, 0x1, false, true, uint8_t(locs - 1));
        auto w = gpu.run([&](ko_cs *cs) { ko6_emit_vpc<C>(cs, &vs, nullptr, nullptr, &gs, &fs); });
        // Reads the geometry stage's word, as that stage now comes last before the fragment
        // shader. A missing write counts as 0 and fails.
        EXPECT_EQ(value_of(w, r.gs_pack).value_or(0) & 0xff, locs == 6 ? 9u : 4u) << locs;
      }
    }
  });
}

TEST(Ko6Vpc, OverfullLinkageFailsTheStream) {
  // 32 linked varyings plus the position do not fit the output registers.
  FakeGpu gpu(A7XX);
  qsc_shader_variant vs = vertex_with_pos(), fs{};
  fs.varying_in = 128;
  // Pairs output i with input i at its own location, so none can be merged or dropped: 32 links,
  // and the position makes 33.
  for (uint32_t i = 0; i < 32; i++) {
    add_output(vs, VARYING_SLOT_VAR0 + i, uint8_t(4 + i));
    add_input(fs, VARYING_SLOT_VAR0 + i, 0, 0x1, false, true, uint8_t(i));
  }
  std::vector<uint32_t> words(4096);
  // Set up by hand rather than through FakeGpu::run, because the test has to read the stream's
  // error, which run does not return.
  ko_cs cs{};
  ko_cs_init_external(&cs, gpu.dev(), words.data(), words.data() + words.size(), 0x100000, false);
  ko6_emit_vpc<A7XX>(&cs, &vs, nullptr, nullptr, nullptr, &fs);
  EXPECT_NE(cs.error, VK_SUCCESS);
  // Without the position all 32 fit.
  qsc_shader_variant vs31 = vs;
  // Renames output 0 to a slot that is not the position and that no input reads, so only the 32
  // varyings are left to link.
  vs31.output_regs[0].slot = VARYING_SLOT_VAR31 + 1;
  ko_cs ok{};
  // Needs a new stream, since the first one already carries an error. It may reuse the same words,
  // as only the error state is compared.
  ko_cs_init_external(&ok, gpu.dev(), words.data(), words.data() + words.size(), 0x100000, false);
  ko6_emit_vpc<A7XX>(&ok, &vs31, nullptr, nullptr, nullptr, &fs);
  EXPECT_EQ(ok.error, VK_SUCCESS);
}

} // namespace

} // namespace ko6_stage_regs_test
