// Test support for IR tests: a structural validator and a structural dump.
//
// pyr_validate_shader checks every body: each registered source appears
// exactly once in its value's use list and every use-list entry is such a
// source; successors and predecessors mirror each other; every phi has one
// source per predecessor; definitions dominate their uses; jumps stand only
// last in their block; lists begin and end with blocks; block indices and
// dominance that the body marks valid are current. It returns the
// problems found, one per line (empty when the shader is sound). Pass tests
// call EXPECT_PYR_VALID(shader) after every pass.
#pragma once

#include <string>

#include "compiler/pyr/pyr.h"

std::string pyr_validate_shader(pyr_shader *shader);
std::string pyr_validate_impl(pyr_function_impl *impl);

// A text dump of the shader's structure (control flow, instructions with
// their operands by value number, phi sources by block index) for comparing
// two shaders. Values and blocks are renumbered in structured order first.
std::string pyr_test_dump_shader(pyr_shader *shader);

#define EXPECT_PYR_VALID(shader) EXPECT_EQ(pyr_validate_shader(shader), std::string())
#define ASSERT_PYR_VALID(shader) ASSERT_EQ(pyr_validate_shader(shader), std::string())
