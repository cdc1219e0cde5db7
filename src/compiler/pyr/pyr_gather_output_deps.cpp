// Which instructions and which inputs every output of a shader depends on,
// through data flow and through the conditions of enclosing ifs and loop
// exits. The varying compaction uses it to pack the inputs that only the
// clipper outputs read apart from the others.
#include <cstring>
#include <vector>

#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_tables.h"

namespace {

// Builds a bit matrix with one row per instruction, where a set bit names an instruction that row
// depends on, and unions the rows of stores into one row per output slot. The walk follows
// control-flow order, so a source's row is filled before its users read it; loop back edges break
// that order and are settled by repeated passes. Bits are only added, so visiting an instruction
// again is harmless. The output rows become instruction lists, then masks of input
// half-components, and finally three disjoint groups split by whether clipper outputs, other
// outputs or both read them.
struct dep_walk {
  // The walk holds raw pointers into this vector, so it must have its full size before list()
  // starts.
  std::vector<uint64_t> bits; // words per instruction, by instruction index
  unsigned words;
  std::vector<pyr_instr *> by_index;
  // A vector stays empty until a store reaches its slot, which is how an unwritten output is told
  // from a written one.
  std::vector<uint64_t> outputs[VARYING_SLOT_MAX];
  std::vector<pyr_def *> conditions;
  struct loop_state {
    pyr_loop *loop;
    // Set when a continue adds bits to the header phis. The body has already read those rows in
    // this pass, so it needs another one.
    bool header_changed;
  };
  std::vector<loop_state> loops;

  uint64_t *of(const pyr_instr *i) { return &bits[size_t(i->index) * words]; }
  unsigned count(const uint64_t *b) const
  {
    unsigned n = 0;
    for (unsigned w = 0; w < words; w++)
      n += unsigned(__builtin_popcountll(b[w]));
    return n;
  }
  // Users skip constants and undefs, so these appear in no row but their own and never in an
  // output's list.
  static bool is_leaf(const pyr_def *d)
  {
    const pyr_instr *i = pyr_def_instr(d);
    return i->type == pyr_instr_type_load_const || i->type == pyr_instr_type_undef;
  }
  void or_into(uint64_t *dst, const uint64_t *src)
  {
    for (unsigned w = 0; w < words; w++)
      dst[w] |= src[w];
  }
  void or_def(uint64_t *dst, const pyr_def *d)
  {
    if (!is_leaf(d))
      or_into(dst, of(pyr_def_instr(d)));
  }
  void or_conditions(uint64_t *dst)
  {
    for (pyr_def *c : conditions)
      or_def(dst, c);
  }
  // Returns whether any phi of the block gained bits.
  bool or_conditions_into_phis(pyr_block *block)
  {
    bool gained = false;
    pyr_foreach_phi(phi, block) {
      uint64_t *b = of(&phi->instr);
      // Bits are never cleared, so an unchanged count proves an unchanged row.
      const unsigned before = count(b);
      or_conditions(b);
      gained |= count(b) != before;
    }
    return gained;
  }

  void instr(pyr_instr *i)
  {
    uint64_t *b = of(i);
    // The row includes the instruction itself, so a store is listed among its own output's
    // dependencies. Index 70 sets bit 6 of word 1.
    b[i->index / 64] |= uint64_t(1) << (i->index % 64);
    pyr_foreach_src(
        i,
        [](pyr_src *src, void *data) {
          auto *w = (dep_walk *)data;
          w->or_def(w->of(pyr_src_parent_instr(src)), src->def);
          return true;
        },
        this);
    // Without this, a store of a constant inside an if would seem independent of the condition
    // that decides whether it runs.
    or_conditions(b);
    if (i->type == pyr_instr_type_intrinsic) {
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(i);
      switch (intr->intrinsic) {
      case pyr_intrinsic_store_output:
      case pyr_intrinsic_store_per_primitive_output:
      case pyr_intrinsic_store_per_vertex_output:
      case pyr_intrinsic_store_per_view_output: {
        const pyr_io_semantics sem = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
        for (unsigned k = 0; k < std::max(1u, unsigned(sem.num_slots)); k++) {
          const unsigned loc = sem.location + k;
          if (loc >= VARYING_SLOT_MAX)
            break;
          if (outputs[loc].empty())
            outputs[loc].assign(words, 0);
          or_into(outputs[loc].data(), b);
        }
        break;
      }
      default: break;
      }
    }
    // A conditional jump selects which edge reaches a phi, so the conditions around it become
    // dependencies of the phis at its target: the loop header for a continue, the block after the
    // loop for other jumps.
    if (i->type == pyr_instr_type_jump && !loops.empty()) {
      pyr_loop *loop = loops.back().loop;
      if (pyr_instr_as_jump(i)->type == pyr_jump_continue) {
        if (or_conditions_into_phis(pyr_loop_first_block(loop)))
          loops.back().header_changed = true;
      } else if (pyr_cf_node *next = pyr_cf_node_next(&loop->cf_node)) {
        or_conditions_into_phis(pyr_cf_node_as_block(next));
      }
    }
  }

  void list(pyr_list *l)
  {
    pyr_list_foreach(pyr_cf_node, node, l) {
      switch (node->type) {
      case pyr_cf_node_block: {
        pyr_block *block = pyr_cf_node_as_block(node);
        pyr_foreach_instr(i, block) instr(i);
        break;
      }
      case pyr_cf_node_if: {
        struct pyr_if *nif = pyr_cf_node_as_if(node);
        conditions.push_back(nif->condition.def);
        list(&nif->then_list);
        list(&nif->else_list);
        // By the time the next block is walked the condition is off the stack, so its phis must
        // take it here. A phi choosing between constants 1 and 0 has no other link to the
        // condition.
        if (pyr_cf_node *next = pyr_cf_node_next(node))
          pyr_foreach_phi(phi, pyr_cf_node_as_block(next)) or_def(of(&phi->instr), nif->condition.def);
        conditions.pop_back();
        break;
      }
      case pyr_cf_node_loop: {
        pyr_loop *loop = pyr_cf_node_as_loop(node);
        loops.push_back({loop, false});
        // The first pass sees back-edge sources with rows still empty. Passes repeat until no
        // header phi gains a bit; this ends because the matrix is finite and bits are never
        // removed.
        for (;;) {
          loops.back().header_changed = false;
          list(&loop->body);
          list(&loop->continue_list);
          bool gained = loops.back().header_changed;
          // Back-edge sources were computed after the header was visited, so their rows are folded
          // in now, and any gain sends the body round again.
          pyr_foreach_phi(phi, pyr_loop_first_block(loop)) {
            uint64_t *b = of(&phi->instr);
            const unsigned before = count(b);
            pyr_foreach_phi_src(ps, phi) or_def(b, ps->src.def);
            gained |= count(b) != before;
          }
          if (!gained)
            break;
        }
        loops.pop_back();
        break;
      }
      default: break;
      }
    }
  }
};

} // namespace

// On return each written slot owns a malloc'd list in ascending instruction index, which the
// caller must free. A shader without an entrypoint, or a slot whose allocation fails, leaves a
// null list and a count of zero.
void pyr_gather_output_dependencies(pyr_shader *shader, pyr_output_deps *deps)
{
  memset(deps, 0, sizeof(*deps));
  pyr_function_impl *impl = pyr_shader_get_entrypoint(shader);
  if (!impl)
    return;
  pyr_metadata_require(impl, pyr_metadata_instr_index);
  unsigned num = 0;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(i, block) num = std::max(num, i->index + 1);
  }
  dep_walk w;
  // Rounds up to whole words: 64 instructions need one word, 70 need two.
  w.words = (num + 63) / 64;
  w.bits.assign(size_t(num) * w.words, 0);
  w.by_index.assign(num, nullptr);
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(i, block) w.by_index[i->index] = i;
  }
  w.list(&impl->body);
  for (unsigned loc = 0; loc < VARYING_SLOT_MAX; loc++) {
    if (w.outputs[loc].empty())
      continue;
    const unsigned n = w.count(w.outputs[loc].data());
    pyr_instr **list = (pyr_instr **)malloc(sizeof(pyr_instr *) * std::max(1u, n));
    unsigned k = 0;
    for (unsigned idx = 0; idx < num && list; idx++)
      if ((w.outputs[loc][idx / 64] >> (idx % 64)) & 1)
        list[k++] = w.by_index[idx];
    deps->output[loc].instr = list;
    deps->output[loc].num_instr = list ? k : 0;
  }
}

void pyr_gather_input_to_output_dependencies(pyr_shader *shader, pyr_input_to_output_deps *out)
{
  memset(out, 0, sizeof(*out));
  pyr_output_deps deps;
  pyr_gather_output_dependencies(shader, &deps);
  for (unsigned loc = 0; loc < VARYING_SLOT_MAX; loc++) {
    if (!deps.output[loc].instr)
      continue;
    out->output[loc].defined = true;
    for (unsigned k = 0; k < deps.output[loc].num_instr; k++) {
      pyr_instr *i = deps.output[loc].instr[k];
      if (i->type == pyr_instr_type_tex) {
        // Texture fetches count as image reads, while queries do not.
        if (!pyr_tex_instr_is_query(pyr_instr_as_tex(i)))
          out->output[loc].uses_image_reads = true;
        continue;
      }
      if (i->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(i);
      switch (intr->intrinsic) {
      case pyr_intrinsic_load_input:
      case pyr_intrinsic_load_input_vertex:
      case pyr_intrinsic_load_interpolated_input:
      case pyr_intrinsic_load_per_primitive_input:
      case pyr_intrinsic_load_per_vertex_input: {
        const pyr_io_semantics sem = pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
        const unsigned comp = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_COMPONENT));
        for (unsigned s = 0; s < std::max(1u, unsigned(sem.num_slots)); s++) {
          // Each location has eight bits: four components, each with a low and a high 16-bit half.
          // Location 33, component 2, low half gives 33 * 8 + 4 = 268, which is bit 12 of word 8.
          const unsigned slot = (sem.location + s) * 8 + comp * 2 + sem.high_16bits;
          if (slot < VARYING_SLOT_MAX * 8)
            out->output[loc].inputs[slot / 32] |= 1u << (slot % 32);
        }
        continue;
      }
      default: break;
      }
      const char *name = pyr_intrinsic_infos[intr->intrinsic].name;
      // Matching parts of the name catches the variants of an operation without listing each enum
      // value.
      if (strstr(name, "image") && (strstr(name, "load") || strstr(name, "atomic")))
        out->output[loc].uses_image_reads = true;
      if (strstr(name, "load_ssbo") || strstr(name, "ssbo_atomic"))
        out->output[loc].uses_ssbo_reads = true;
    }
    free(deps.output[loc].instr);
  }
}

void pyr_gather_output_clipper_var_groups(pyr_shader *shader, pyr_output_clipper_var_groups *groups)
{
  memset(groups, 0, sizeof(*groups));
  pyr_input_to_output_deps *deps = (pyr_input_to_output_deps *)malloc(sizeof(pyr_input_to_output_deps));
  if (!deps)
    return;
  pyr_gather_input_to_output_dependencies(shader, deps);
  uint32_t clipper[PYR_NUM_INPUT_SLOT_WORDS] = {}, other[PYR_NUM_INPUT_SLOT_WORDS] = {};
  for (unsigned loc = 0; loc < VARYING_SLOT_MAX; loc++) {
    if (!deps->output[loc].defined)
      continue;
    // Any written output not named here counts as an ordinary varying.
    const bool is_clipper = loc == VARYING_SLOT_POS || loc == VARYING_SLOT_CLIP_VERTEX ||
                            loc == VARYING_SLOT_CLIP_DIST0 || loc == VARYING_SLOT_CLIP_DIST1 ||
                            loc == VARYING_SLOT_CULL_DIST0 || loc == VARYING_SLOT_CULL_DIST1;
    for (unsigned w = 0; w < PYR_NUM_INPUT_SLOT_WORDS; w++)
      (is_clipper ? clipper : other)[w] |= deps->output[loc].inputs[w];
  }
  for (unsigned w = 0; w < PYR_NUM_INPUT_SLOT_WORDS; w++) {
    // With clipper 0110 and other 0011, both is 0010, clipper_only 0100 and vars_only 0001, so no
    // input lands in two groups.
    groups->both[w] = clipper[w] & other[w];
    groups->clipper_only[w] = clipper[w] & ~groups->both[w];
    groups->vars_only[w] = other[w] & ~groups->both[w];
  }
  free(deps);
}
