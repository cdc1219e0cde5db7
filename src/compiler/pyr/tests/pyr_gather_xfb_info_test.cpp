// Transform-feedback records from output variables and from store
// intrinsics, checked byte for byte where the layout matters.
#include <gtest/gtest.h>

#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "pyr_validate.h"

namespace pyr_gather_xfb_info_test {

namespace {

struct fixture {
  pyr_builder b;
  explicit fixture(zuna_shader_stage stage = ZUNA_SHADER_VERTEX)
  {
    b = pyr_builder_init_simple_shader(stage, nullptr, "xfb");
  }
  ~fixture() { ralloc_free(b.shader); }
  // Declares a captured output. A negative offset leaves explicit_xfb_offset unset while the
  // buffer stays explicit, which is the case of a variable that names a buffer but captures
  // nothing. The stride is narrowed to 16 bits.
  pyr_variable *out(const glsl_type *type, int location, unsigned buffer, int offset,
                    unsigned stride)
  {
    pyr_variable *v = pyr_variable_create(b.shader, pyr_var_shader_out, type, "o");
    v->data.location = location;
    v->data.explicit_xfb_buffer = 1;
    v->data.xfb_buffer = buffer;
    v->data.xfb_stride = uint16_t(stride);
    if (offset >= 0) {
      v->data.explicit_xfb_offset = 1;
      v->data.xfb_offset = uint32_t(offset);
    }
    return v;
  }
  // Copies the whole record, sized by its own output count, so that a comparison covers all of its
  // bytes and not just chosen fields. A gather must have produced a record first, because the
  // pointer is read without a check.
  std::vector<uint8_t> bytes()
  {
    const pyr_xfb_info *x = b.shader->xfb_info;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(x);
    return std::vector<uint8_t>(p, p + pyr_xfb_info_size(x->num_outputs));
  }
};

// The fields of one output that the tests compare as a group; the operators below let gtest
// compare whole vectors of them and print a mismatch in readable form.
struct out_fields {
  unsigned buffer, offset, location, mask, first;
};
std::vector<out_fields> outputs(const pyr_xfb_info *x)
{
  std::vector<out_fields> r;
  for (unsigned i = 0; i < x->num_outputs; i++) {
    const pyr_xfb_output_info &o = x->outputs[i];
    r.push_back({o.buffer, o.offset, o.location, o.comp_mask, o.first_component});
  }
  return r;
}
bool operator==(const out_fields &a, const out_fields &b)
{
  return a.buffer == b.buffer && a.offset == b.offset && a.location == b.location &&
         a.mask == b.mask && a.first == b.first;
}
std::ostream &operator<<(std::ostream &os, const out_fields &o)
{
  return os << "{b" << o.buffer << " @" << o.offset << " loc " << o.location << " mask "
            << o.mask << " first " << o.first << "}";
}

TEST(PyrXfbInfo, DoubleVectorIsAlignedAndSpillsIntoNextSlot)
{
  fixture t;
  // Doubles need 8-byte alignment, so the requested offset 4 becomes 8. Four doubles are eight
  // 32-bit components: the first four fill slot 32 at offset 8, and the rest go to slot 33 at 8 +
  // 16 = 24.
  t.out(glsl_dvec_type(4), VARYING_SLOT_VAR0, 1, 4, 32);
  pyr_shader_gather_xfb_info(t.b.shader);
  const std::vector<uint8_t> expect = {
      0x02, 0x01,                                     // buffer 1, stream 0
      0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // buffer 1: stride 32, no varying list
      0, 0, 0, 0,                                     // streams of the buffers
      2, 0,                                           // two outputs
      1, 0, 8, 0, 32, 0, 0, 0, 0, 0xf, 0, 0,          // slot 32 at offset 8
      1, 0, 24, 0, 33, 0, 0, 0, 0, 0xf, 0, 0,         // slot 33 at offset 24
  };
  EXPECT_EQ(t.bytes(), expect);
}

TEST(PyrXfbInfo, ArraysStructsBlocksAndVaryingList)
{
  fixture t;
  const int loc = VARYING_SLOT_VAR0 + 4;
  // A float array gives each element a slot of its own but packs the captured data, so the offsets
  // run 100, 104, 108 while the locations go up by one.
  pyr_variable *arr = t.out(glsl_array_type(glsl_vec_type(1), 3, 0), loc, 0, 100, 64);
  arr->data.stream = 1;
  // Member b has offset -1 and is not captured, yet it still takes up a location. That is why c
  // lands two slots after a.
  glsl_struct_field fields[3] = {};
  fields[0] = {glsl_vec_type(4), "a", -1, 0, 0, 0, 0, 0, 0};
  fields[1] = {glsl_vec_type(4), "b", -1, 0, -1, 0, 0, 0, 0};
  fields[2] = {glsl_vec_type(1), "c", -1, 0, 16, 0, 0, 0, 0};
  const glsl_type *block = glsl_interface_type(fields, 3, GLSL_INTERFACE_PACKING_STD140, false, "B");
  // Each element of a block array goes to the next buffer: element 0 to buffer 2 and element 1 to
  // buffer 3. An element spans three slots, so the second one starts at B + 3.
  pyr_variable *blocks = t.out(glsl_array_type(block, 2, 0), VARYING_SLOT_VAR0 + 10, 2, -1, 32);
  blocks->interface_type = block;
  t.out(glsl_vec_type(4), VARYING_SLOT_VAR0 + 20, 3, -1, 16); // no offset: nothing captured

  void *ctx = ralloc_context(nullptr);
  pyr_xfb_varyings_info *varyings = nullptr;
  pyr_gather_xfb_info_with_varyings(t.b.shader, ctx, &varyings);
  const pyr_xfb_info *x = t.b.shader->xfb_info;
  ASSERT_NE(x, nullptr);
  const unsigned B = VARYING_SLOT_VAR0 + 10;
  // The outputs are ordered by offset across all buffers, 0, 0, 16, 16, 100, 104, 108, and not in
  // the order of declaration.
  const std::vector<out_fields> expect = {
      {2, 0, B, 0xf, 0},      {3, 0, B + 3, 0xf, 0}, {2, 16, B + 2, 0x1, 0},
      {3, 16, B + 5, 0x1, 0}, {0, 100, unsigned(loc), 1, 0}, {0, 104, unsigned(loc) + 1, 1, 0},
      {0, 108, unsigned(loc) + 2, 1, 0},
  };
  EXPECT_EQ(outputs(x), expect);
  // Buffers 0, 2 and 3 give 1 + 4 + 8 = 0xd. Buffer 3 is here because of the second block element,
  // not because of the variable without an offset.
  EXPECT_EQ(x->written_buffer_mask, 0xdu);
  EXPECT_EQ(x->written_stream_mask, 0x3u);
  EXPECT_EQ(x->stream_of_buffer[0], 1u);
  EXPECT_EQ(x->buffer_info[0].stride, 64u);
  EXPECT_EQ(x->buffer_info[2].stride, 32u);
  // One varying for the whole float array; one per captured block member.
  EXPECT_EQ(x->buffer_info[0].captured_varyings, 1u);
  EXPECT_EQ(x->buffer_info[2].captured_varyings, 2u);
  // One entry for the float array plus two captured members in each of two block elements. Unlike
  // the outputs, this list is grouped by buffer: buffer 0 comes first, and index 2 is member c of
  // the first element.
  ASSERT_EQ(varyings->varying_count, 5u);
  EXPECT_EQ(varyings->varyings[0].buffer, 0u);
  EXPECT_EQ(varyings->varyings[0].type, arr->type);
  EXPECT_EQ(varyings->varyings[2].buffer, 2u);
  EXPECT_EQ(varyings->varyings[2].offset, 16u);
  // The varyings list was allocated with this context, so it must not be read past this point.
  ralloc_free(ctx);

  // Without the list nothing counts captured varyings.
  pyr_shader_gather_xfb_info(t.b.shader);
  EXPECT_EQ(t.b.shader->xfb_info->buffer_info[0].captured_varyings, 0u);
}

TEST(PyrXfbInfo, VariableBuilderWithoutCapturesKeepsRecord)
{
  fixture t;
  t.out(glsl_dvec_type(2), VARYING_SLOT_VAR0, 0, 0, 16);
  pyr_shader_gather_xfb_info(t.b.shader);
  const pyr_xfb_info *before = t.b.shader->xfb_info;
  ASSERT_NE(before, nullptr);
  // A shader whose outputs name no buffer: the record stays.
  pyr_foreach_shader_variable(var, t.b.shader) var->data.explicit_xfb_buffer = 0;
  pyr_shader_gather_xfb_info(t.b.shader);
  // Comparing the pointers, rather than the contents, shows that the old record was left in place
  // and not rebuilt.
  EXPECT_EQ(t.b.shader->xfb_info, before);
}

// Encodes one 16-bit capture entry and shifts it to its component: count in the low 4 bits, buffer
// in the next 4, offset in dwords from bit 8. For example (2, 2, 0, 6) is 0x602 << 32. The offset
// must fit in 8 bits, or it would run into the next component's entry.
uint64_t xfb_record(unsigned comp, unsigned n, unsigned buffer, unsigned dwords)
{
  return uint64_t(n | buffer << 4 | dwords << 8) << (16 * comp);
}

TEST(PyrXfbInfo, IntrinsicOutputsMergeWhenTheyLineUp)
{
  // The first store captures two floats at byte 16 and so ends at 24. With 8 the second starts
  // exactly there and the two merge into mask 0xf; with 12 it starts at 28, and the 4-byte gap
  // keeps them apart.
  for (unsigned second_offset : {8u, 12u}) {
    fixture t;
    t.b.shader->info.xfb_stride[0] = 8;
    pyr_def *v = pyr_imm_zero(&t.b, 2, 32);
    pyr_def *zero = pyr_imm_int(&t.b, 0);
    const uint64_t sem = VARYING_SLOT_VAR0 | 1 << 7;
    _pyr_build_store_output(&t.b, v, zero,
                            {.write_mask = 3, .component = 0, .src_type = pyr_type_float32,
                             .io_semantics = sem, .io_xfb = xfb_record(0, 2, 0, 4)});
    _pyr_build_store_output(&t.b, v, zero,
                            {.write_mask = 3, .component = 2, .src_type = pyr_type_float32,
                             .io_semantics = sem,
                             .io_xfb = xfb_record(2, 2, 0, (16 + second_offset) / 4)});
    pyr_gather_xfb_info_from_intrinsics(t.b.shader);
    const pyr_xfb_info *x = t.b.shader->xfb_info;
    ASSERT_NE(x, nullptr);
    if (second_offset == 8) {
      EXPECT_EQ(outputs(x), (std::vector<out_fields>{{0, 16, VARYING_SLOT_VAR0, 0xf, 0}}));
    } else {
      EXPECT_EQ(outputs(x), (std::vector<out_fields>{{0, 16, VARYING_SLOT_VAR0, 0x3, 0},
                                                     {0, 28, VARYING_SLOT_VAR0, 0xc, 2}}));
    }
    // The shader info holds the stride in dwords and the record holds it in bytes: 8 * 4 = 32.
    EXPECT_EQ(x->buffer_info[0].stride, 32u);
    EXPECT_EQ(x->buffer_info[0].captured_varyings, x->num_outputs);
    // The record stores the base type alone; the bit size of float32 is stripped and is_16bit
    // carries what is left of it.
    EXPECT_EQ(x->outputs[0].data_type, uint8_t(pyr_type_float));
    EXPECT_EQ(x->outputs[0].is_16bit, 0u);
  }
}

TEST(PyrXfbInfo, IntrinsicBuilderKeepsBuffersOfThePreviousRecord)
{
  fixture t(ZUNA_SHADER_GEOMETRY);
  // A zeroed record without outputs, allocated on the shader so that it is freed together with it.
  // Buffer 2 and stream 1 are filled in as if an earlier gather had left them.
  auto *old = (pyr_xfb_info *)rzalloc_size(t.b.shader, pyr_xfb_info_size(0));
  old->written_buffer_mask = 0x4;
  old->written_stream_mask = 0x2;
  old->buffer_info[2] = {16, 3};
  old->stream_of_buffer[2] = 1;
  t.b.shader->xfb_info = old;
  t.b.shader->info.xfb_stride[0] = 4;

  // One 16-bit component on stream 3 in buffer 0.
  pyr_def *v = pyr_imm_floatN_t(&t.b, 1.0, 16);
  // Location 33, one slot, stream 3 from bit 16 on, and bit 24, which comes out as mediump in the
  // output.
  const uint64_t sem = (VARYING_SLOT_VAR0 + 1) | 1 << 7 | uint64_t(3) << 16 | uint64_t(1) << 24;
  _pyr_build_store_output(&t.b, v, pyr_imm_int(&t.b, 0),
                          {.write_mask = 1, .src_type = pyr_type_float16, .io_semantics = sem,
                           .io_xfb = xfb_record(0, 1, 0, 1)});
  pyr_gather_xfb_info_from_intrinsics(t.b.shader);
  const pyr_xfb_info *x = t.b.shader->xfb_info;
  ASSERT_NE(x, old);
  // Old and new are joined: 0x4 | 0x1 for the buffers, and stream 1 plus stream 3, 0x2 | 0x8, for
  // the streams.
  EXPECT_EQ(x->written_buffer_mask, 0x5u);
  EXPECT_EQ(x->written_stream_mask, 0xau);
  EXPECT_EQ(x->buffer_info[2].stride, 16u);
  // The stride and stream of the old buffer carry over, but its count of 3 captured varyings does
  // not.
  EXPECT_EQ(x->buffer_info[2].captured_varyings, 0u);
  EXPECT_EQ(x->stream_of_buffer[2], 1u);
  EXPECT_EQ(x->stream_of_buffer[0], 3u);
  EXPECT_EQ(x->buffer_info[0].stride, 16u);
  ASSERT_EQ(x->num_outputs, 1u);
  EXPECT_EQ(x->outputs[0].is_16bit, 1u);
  EXPECT_EQ(x->outputs[0].mediump, 1u);
  // The capture entry says dword 1, which is byte 4.
  EXPECT_EQ(x->outputs[0].offset, 4u);

  // Nothing captured: the record stays.
  fixture none;
  none.b.shader->xfb_info = nullptr;
  pyr_gather_xfb_info_from_intrinsics(none.b.shader);
  EXPECT_EQ(none.b.shader->xfb_info, nullptr);
}

} // namespace

} // namespace pyr_gather_xfb_info_test
