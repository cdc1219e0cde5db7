// The pattern trees of the checker's rule list (pyr_algebraic_gen.py check):
// each rule at one concrete size, shared by the checker and the tests that
// build every rule from its own pattern.
//
//   E opcode size exclusions sets condition count sources...
//   V variable size is_const condition swizzle(16 hex digits)
//   C f|b|i size bits
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

struct pyr_check_node {
  char kind = 0; // 'E', 'V', 'C'
  unsigned op = 0, size = 0, excl = 0, sets = 0;
  std::string cond;
  std::vector<pyr_check_node> srcs;
  unsigned var = 0;
  bool is_const = false;
  uint8_t swz[16] = {};
  char ctype = 0;
  uint64_t bits = 0;
};

inline pyr_check_node pyr_parse_check_node(std::istringstream &in)
{
  pyr_check_node n;
  std::string k;
  in >> k;
  n.kind = k[0];
  if (n.kind == 'E') {
    unsigned count;
    in >> n.op >> n.size >> std::hex >> n.excl >> n.sets >> std::dec >> n.cond >> count;
    for (unsigned i = 0; i < count; i++)
      n.srcs.push_back(pyr_parse_check_node(in));
  } else if (n.kind == 'V') {
    std::string swz;
    unsigned c;
    in >> n.var >> n.size >> c >> n.cond >> swz;
    n.is_const = c;
    for (unsigned i = 0; i < 16 && i < swz.size(); i++)
      n.swz[i] = uint8_t(std::stoul(swz.substr(i, 1), nullptr, 16));
  } else {
    std::string t;
    in >> t >> n.size >> std::hex >> n.bits >> std::dec;
    n.ctype = t[0];
  }
  return n;
}
