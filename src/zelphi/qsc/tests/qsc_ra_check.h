/* An allocation checker used only by tests, independent of the allocator's
 * own records. Before allocation it notes the SSA value each source reads
 * (through collects and splits down to the computing instruction) and the
 * values phis join; after the copies are lowered a forward dataflow over the
 * physical units (half and full aliasing, the shared file, p0) follows what
 * each unit holds through moves, swaps, recomputations and private-memory
 * slots and reports every source whose units miss its value. */
#pragma once

#include <map>
#include <string>
#include <vector>

struct qsc_ir;
struct qsc_instr;
struct qsc_reg;

struct QscRaChecker {
   struct Val {
      const void *id = nullptr; /* null: nothing known yet */
      uint32_t piece = 0;
      /* While a loop's back edge is not known yet, a slot holding what
       * phis of the loop header receive on the known edges may be any of
       * theirs: their pieces, kept until the back edge decides. */
      const std::vector<Val> *phis = nullptr;
      bool operator==(const Val &o) const { return id == o.id && piece == o.piece; }
      bool operator!=(const Val &o) const { return !(*this == o); }
      bool identical(const Val &o) const { return *this == o && phis == o.phis; }
   };
   struct Read {
      unsigned src;
      std::vector<Val> pieces;
   };
   struct Phi {
      const qsc_reg *dst;
      std::vector<Val> self;                  /* what each piece holds */
      std::vector<std::vector<Val>> incoming; /* per predecessor */
   };
   std::map<const qsc_instr *, std::vector<Read>> reads;
   std::map<const qsc_instr *, std::vector<std::vector<Val>>> writes; /* per destination */
   std::map<const void *, std::vector<Phi>> phis;                     /* by block */
   bool merged = true;

   /* Run before the allocator. */
   void record(qsc_ir *ir, bool merged_regs);
   /* Run after qsc_ra: empty when every source finds its value, else one
    * line per fault. */
   std::string check(qsc_ir *ir) const;
};
