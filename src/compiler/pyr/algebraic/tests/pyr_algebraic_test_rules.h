// Each table's rules in file order (pyr_algebraic_gen.py rules), so the
// engine's tests can compare the automaton with a plain scan of the file.
#pragma once

#include <cstdint>

struct pyr_algebraic_rule_ref {
  uint16_t search, replace; // value indices, as in the transforms
  uint32_t flag;
  uint32_t line;            // line in the rule file
  bool noted;               // exact only under a stated condition
};

extern const pyr_algebraic_rule_ref pyr_opt_algebraic_rules[];
extern const unsigned pyr_opt_algebraic_num_rules;
extern const pyr_algebraic_rule_ref pyr_opt_algebraic_late_rules[];
extern const unsigned pyr_opt_algebraic_late_num_rules;
extern const pyr_algebraic_rule_ref pyr_opt_reassociate_matrix_mul_rules[];
extern const unsigned pyr_opt_reassociate_matrix_mul_num_rules;
