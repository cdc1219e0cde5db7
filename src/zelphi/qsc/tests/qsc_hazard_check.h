/* An independent hazard checker for legalized programs: it follows every
 * register component through the program with its own model of result
 * latency, (ss)/(sy) waits and asynchronous reads, meeting the states of
 * all incoming edges, and names the first instruction that reads or writes
 * a register too early. */
#pragma once

#include <string>

struct qsc_ir;
struct qsc_compiler;

bool qsc_hazard_check(struct qsc_ir *ir, const struct qsc_compiler *compiler, std::string *why);
