/*
 * Checks the functions that turn shader enum values into strings by passing a number or enumerator
 * and comparing the returned text. Many inputs are plain numbers, so renumbering an enum fails
 * here even if its names stay the same. Values in a gap or just past the end of a table must give
 * UNKNOWN. The tests share no state and can run in any order.
 */
#include "compiler/shader_enums.h"

#include <gtest/gtest.h>

#include <string>

namespace shader_enums_test {

TEST(ShaderEnums, StageNames)
{
  EXPECT_STREQ(zuna_shader_stage_name(ZUNA_SHADER_VERTEX), "ZUNA_SHADER_VERTEX");
  EXPECT_STREQ(_zuna_shader_stage_to_string(ZUNA_SHADER_TESS_EVAL), "tessellation evaluation");
  EXPECT_STREQ(_zuna_shader_stage_to_abbrev(ZUNA_SHADER_KERNEL), "CL");
  EXPECT_STREQ(_zuna_shader_stage_to_file_ext(ZUNA_SHADER_KERNEL), "kernel");
  EXPECT_STREQ(_zuna_shader_stage_to_abbrev(ZUNA_SHADER_ANY_HIT), "RAHIT");
  // The braced list compiles only while all four functions have the same signature, since f is
  // deduced as one pointer type.
  for (auto f : {zuna_shader_stage_name, _zuna_shader_stage_to_string, _zuna_shader_stage_to_abbrev,
                 _zuna_shader_stage_to_file_ext}) {
    EXPECT_STREQ(f(15), "UNKNOWN");
    EXPECT_STREQ(f(unsigned(ZUNA_SHADER_NONE)), "UNKNOWN");
  }
}

TEST(ShaderEnums, VaryingNamesDependOnStage)
{
  // One slot number can mean different things per stage: 24 is FACE for fragment but
  // PRIMITIVE_SHADING_RATE for vertex and mesh. The rows from 32 on pin the ends of the numbered
  // ranges, such as 32 + 31 = 63 for VAR31 and 96 + 15 = 111 for VAR15_16BIT, with 112 already
  // unknown.
  struct {
    unsigned slot;
    zuna_shader_stage stage;
    const char *name;
  } cases[] = {
    {24, ZUNA_SHADER_FRAGMENT, "VARYING_SLOT_FACE"},
    {24, ZUNA_SHADER_VERTEX, "VARYING_SLOT_PRIMITIVE_SHADING_RATE"},
    {24, ZUNA_SHADER_MESH, "VARYING_SLOT_PRIMITIVE_SHADING_RATE"},
    {28, ZUNA_SHADER_TESS_CTRL, "VARYING_SLOT_BOUNDING_BOX0"},
    {28, ZUNA_SHADER_GEOMETRY, "VARYING_SLOT_GS_HEADER_QSC"},
    {28, ZUNA_SHADER_TESS_EVAL, "VARYING_SLOT_GS_HEADER_QSC"},
    {28, ZUNA_SHADER_MESH, "VARYING_SLOT_CULL_PRIMITIVE"},
    {28, ZUNA_SHADER_TASK, "VARYING_SLOT_TASK_COUNT"},
    {28, ZUNA_SHADER_FRAGMENT, "VARYING_SLOT_BOUNDING_BOX0"},
    {29, ZUNA_SHADER_GEOMETRY, "VARYING_SLOT_GS_VERTEX_FLAGS_QSC"},
    {29, ZUNA_SHADER_VERTEX, "VARYING_SLOT_BOUNDING_BOX1"},
    {26, ZUNA_SHADER_MESH, "VARYING_SLOT_PRIMITIVE_COUNT"},
    {27, ZUNA_SHADER_MESH, "VARYING_SLOT_PRIMITIVE_INDICES"},
    {26, ZUNA_SHADER_TESS_CTRL, "VARYING_SLOT_TESS_LEVEL_OUTER"},
    {32, ZUNA_SHADER_VERTEX, "VARYING_SLOT_VAR0"},
    {63, ZUNA_SHADER_VERTEX, "VARYING_SLOT_VAR31"},
    {64, ZUNA_SHADER_TESS_CTRL, "VARYING_SLOT_PATCH0"},
    {96, ZUNA_SHADER_FRAGMENT, "VARYING_SLOT_VAR0_16BIT"},
    {111, ZUNA_SHADER_FRAGMENT, "VARYING_SLOT_VAR15_16BIT"},
    {112, ZUNA_SHADER_FRAGMENT, "UNKNOWN"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(gl_varying_slot_name_for_stage(c.slot, c.stage), c.name) << c.slot << " " << int(c.stage);
}

TEST(ShaderEnums, OtherTables)
{
  EXPECT_STREQ(gl_system_value_name(0), "SYSTEM_VALUE_SUBGROUP_SIZE");
  EXPECT_STREQ(gl_system_value_name(SYSTEM_VALUE_SAMPLE_MASK_IN), "SYSTEM_VALUE_SAMPLE_MASK_IN");
  EXPECT_STREQ(gl_system_value_name(106), "SYSTEM_VALUE_COLOR1_AMD");
  // The values from 31 to 82 are gaps inside the table, 107 follows the last name checked above,
  // and 1000 lies far outside.
  for (unsigned hole : {31u, 49u, 57u, 67u, 68u, 82u, 107u, 1000u})
    EXPECT_STREQ(gl_system_value_name(hole), "UNKNOWN") << hole;
  EXPECT_STREQ(gl_vert_attrib_name(13), "VERT_ATTRIB_TEX7");
  EXPECT_STREQ(gl_vert_attrib_name(30), "VERT_ATTRIB_GENERIC15");
  EXPECT_STREQ(gl_vert_attrib_name(31), "VERT_ATTRIB_EDGEFLAG");
  EXPECT_STREQ(gl_vert_attrib_name(32), "UNKNOWN");
  EXPECT_STREQ(gl_frag_result_name(11), "FRAG_RESULT_DATA7");
  EXPECT_STREQ(gl_frag_result_name(12), "FRAG_RESULT_DUAL_SRC_BLEND");
  EXPECT_STREQ(gl_frag_result_name(13), "UNKNOWN");
  EXPECT_STREQ(glsl_interp_mode_name(4), "INTERP_MODE_EXPLICIT");
  EXPECT_STREQ(glsl_interp_mode_name(5), "UNKNOWN");
  EXPECT_STREQ(zuna_scope_name(SCOPE_QUEUE_FAMILY), "SCOPE_QUEUE_FAMILY");
  EXPECT_STREQ(zuna_scope_name(7), "UNKNOWN");
}

} // namespace shader_enums_test
