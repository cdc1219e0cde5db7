/*
 * Checks one IR and returns its faults as text without changing it. Dominator sets are computed
 * first, then a map from each listed instruction to its place in program order. The walk over the
 * blocks that follows needs both, because the use checks compare blocks through the sets and
 * instructions through the positions. A fault is added to the text and the walk goes on, so one
 * call can report several.
 */
#include "qsc_ssa_verify.h"

#include <map>
#include <set>
#include <vector>

#include "zelphi/qsc/qsc.h"

namespace {

// Scans by pointer, so a count of zero gives false without reading the list.
bool contains(struct qsc_block *const *list, uint32_t n, const struct qsc_block *b)
{
   for (uint32_t i = 0; i < n; i++)
      if (list[i] == b)
         return true;
   return false;
}

/* Dominator sets of the blocks reachable from the first, by iteration. */
std::map<const qsc_block *, std::set<const qsc_block *>> dominators(struct qsc_ir *ir)
{
   std::vector<const qsc_block *> blocks;
   qsc_foreach_block (b, &ir->blocks)
      blocks.push_back(b);
   std::map<const qsc_block *, std::set<const qsc_block *>> dom;
   std::set<const qsc_block *> all(blocks.begin(), blocks.end());
   // The first block starts with itself and the others with the full set, since the loop below
   // only shrinks sets. Starting from empty sets would lose dominators around loops.
   for (const qsc_block *b : blocks)
      dom[b] = b == blocks.front() ? std::set<const qsc_block *>{b} : all;
   for (bool changed = true; changed;) {
      changed = false;
      for (const qsc_block *b : blocks) {
         if (b == blocks.front())
            continue;
         std::set<const qsc_block *> d = all;
         bool any = false;
         // The count test keeps a predecessor outside the block list from gaining an empty set
         // through operator[], which would wipe out the intersection.
         for (uint32_t p = 0; p < b->preds_count; p++) {
            if (!dom.count(b->preds[p]))
               continue;
            // For a diamond where A leads to B and C, and both lead to D, this gives {A,B} and
            // {A,C} sharing {A}, so D ends with {A,D}.
            std::set<const qsc_block *> next;
            for (const qsc_block *x : d)
               if (dom[b->preds[p]].count(x))
                  next.insert(x);
            d = next;
            any = true;
         }
         // Without a listed predecessor d is still the full set, which would let any definition
         // pass here.
         if (!any)
            d.clear();
         d.insert(b);
         if (d != dom[b]) {
            dom[b] = d;
            changed = true;
         }
      }
   }
   return dom;
}

} // namespace

std::string qsc_ssa_verify(struct qsc_ir *ir)
{
   std::string out;
   auto fault = [&](const std::string &s) { out += s + "\n"; };
   auto dom = dominators(ir);
   std::map<const qsc_instr *, unsigned> position;
   unsigned pos = 0;
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         position[i] = pos++;

   auto dominates = [&](const qsc_instr *def, const qsc_block *block, const qsc_instr *use) {
      // Must come first, as position[def] would insert a missing instruction at 0.
      if (!position.count(def))
         return false; /* removed from the program */
      // A null use stands for the end of the block. The strict comparison rejects an instruction
      // that uses its own result.
      if (def->block == block)
         return !use || position[def] < position[use];
      return dom[block].count(def->block) > 0;
   };

   qsc_foreach_block (b, &ir->blocks) {
      const uint32_t id = qsc_block_id(b);
      for (unsigned s = 0; s < 2; s++)
         if (b->succs[s] && !contains(b->succs[s]->preds, b->succs[s]->preds_count, b))
            fault("block " + std::to_string(id) + " is not a predecessor of its successor");
      for (uint32_t p = 0; p < b->preds_count; p++)
         if (b->preds[p]->succs[0] != b && b->preds[p]->succs[1] != b)
            fault("block " + std::to_string(id) + " lists a predecessor that does not lead to it");
      for (uint32_t s = 0; s < b->physical_succs_count; s++)
         if (!contains(b->physical_succs[s]->physical_preds, b->physical_succs[s]->physical_preds_count, b))
            fault("physical edge from " + std::to_string(id) + " has no mirror");
      for (uint32_t p = 0; p < b->physical_preds_count; p++)
         if (!contains(b->physical_preds[p]->physical_succs, b->physical_preds[p]->physical_succs_count, b))
            fault("physical edge into " + std::to_string(id) + " has no mirror");

      qsc_foreach_instr (i, &b->instr_list) {
         if (i->rpt_next && i->rpt_next->rpt_prev != i)
            fault("repeat group link not symmetric");
         if (i->rpt_prev && i->rpt_prev->rpt_next != i)
            fault("repeat group link not symmetric");
         const bool phi = i->opc == OPC_META_PHI;
         // The sources are still checked after a mismatch, hence the bound on s below.
         if (phi && i->num_srcs != b->preds_count)
            fault("phi in block " + std::to_string(id) + " has " + std::to_string(i->num_srcs) +
                  " sources for " + std::to_string(b->preds_count) + " predecessors");
         for (unsigned s = 0; s < i->num_srcs; s++) {
            const qsc_reg *src = i->srcs[s];
            if (!qsc_reg_is_ssa_src(src) || !src->def)
               continue;
            if ((src->flags & QSC_REG_ARRAY) &&
                (!(src->def->flags & QSC_REG_ARRAY) || src->def->array.id != src->array.id))
               fault("array source names a write of another array");
            const qsc_instr *def = src->def->instr;
            if (!def)
               continue;
            bool ok;
            // Source s of a phi is judged at the end of predecessor s; a source beyond the
            // predecessors fails before preds is read.
            if (phi)
               ok = s < b->preds_count && dominates(def, b->preds[s], nullptr);
            else
               ok = dominates(def, b, i);
            if (!ok)
               fault("a definition does not dominate its use in block " + std::to_string(id));
         }
      }
   }
   return out;
}
