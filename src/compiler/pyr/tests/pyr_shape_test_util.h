// The shape of a function that a clone or a move must reproduce beyond its
// dump: instruction kinds, flags and numbers, value numbers and flags, and
// the order of every value's uses (by the user's place and the source's
// offset in it).
#pragma once

#include <map>
#include <string>

#include "compiler/pyr/pyr.h"

// With `ops_and_sources`, each ALU opcode and each source's value number too.
inline std::string pyr_test_shape(pyr_function_impl *impl, bool ops_and_sources)
{
  std::map<const pyr_instr *, unsigned> pos;
  unsigned n = 0;
  pyr_foreach_block(b, impl) {
    pyr_foreach_instr(i, b) pos[i] = n++;
  }
  std::string out = "ssa " + std::to_string(impl->ssa_alloc) + " md " + std::to_string(impl->valid_metadata) + "\n";
  pyr_foreach_block(b, impl) {
    pyr_foreach_instr(i, b) {
      out += std::to_string(i->type) + " f" + std::to_string(i->pass_flags) + " i" + std::to_string(i->index);
      if (ops_and_sources) {
        if (i->type == pyr_instr_type_alu)
          out += " op" + std::to_string(pyr_instr_as_alu(i)->op);
        pyr_foreach_src(
            i,
            [](pyr_src *src, void *o) {
              *static_cast<std::string *>(o) += " <%" + std::to_string(src->def->index);
              return true;
            },
            &out);
      }
      if (pyr_def *d = pyr_instr_def(i)) {
        out += " %" + std::to_string(d->index) + (d->divergent ? " div" : " uni") + (d->loop_invariant ? " inv" : "") +
               " uses";
        pyr_foreach_use_including_if(u, d) {
          pyr_instr *p = pyr_src_parent_instr(u);
          out += p ? " " + std::to_string(pos[p]) + "+" + std::to_string((char *)u - (char *)p) : " if";
        }
      }
      out += "\n";
    }
  }
  return out;
}
