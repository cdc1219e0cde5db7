/* The back-end SSA form the passes must keep, checked by tests after every
 * pass: definitions dominate their uses (a phi source: the end of its
 * predecessor), one phi source per predecessor, symmetric repeat-group links,
 * array chains naming writes of their own array, and logical and physical
 * edge lists that mirror each other. */
#pragma once

#include <string>

struct qsc_ir;

/* Empty when the IR is well formed; otherwise one line per fault. */
std::string qsc_ssa_verify(struct qsc_ir *ir);

#define EXPECT_QSC_SSA_VALID(ir) EXPECT_EQ(qsc_ssa_verify(ir), "")
