// The interpreter core: invocation groups, structured control flow with
// masks, phis, calls, ALU instructions and the step budget.
#include <algorithm>
#include <cstdio>

#include "compiler/pyr/pyr_constant_eval.h"
#include "pyr_interp_internal.h"

using namespace pyr_interp_detail;

// A linear search by all three numbers; the first match wins and the result points into `buffers`
// itself. Null means nothing is bound there.
pyr_interp_buffer *pyr_interp_memory::find(uint32_t set, uint32_t binding, uint32_t index)
{
  for (pyr_interp_buffer &b : buffers)
    if (b.set == set && b.binding == binding && b.index == index)
      return &b;
  return nullptr;
}

pyr_interp_image *pyr_interp_memory::find_image(uint32_t set, uint32_t binding, uint32_t index)
{
  for (pyr_interp_image &i : images)
    if (i.set == set && i.binding == binding && i.index == index)
      return &i;
  return nullptr;
}

// Reads one 32-bit output component. A location takes 16 bytes and a component 4, so location 2,
// component 1 starts at byte 2 * 16 + 1 * 4 = 36. On false, *value is left untouched.
bool pyr_interp_result::output(unsigned invocation, unsigned location, unsigned component,
                               uint32_t *value) const
{
  // The list is filled only at the end of a complete run of a stage that is not compute-like;
  // otherwise it is empty and every query fails here.
  if (invocation >= outputs.size())
    return false;
  const pyr_interp_output_slots &o = outputs[invocation];
  size_t at = size_t(location) * 16 + component * 4;
  if (at + 4 > o.data.size())
    return false;
  // Definedness is kept per byte, and one undefined byte makes the whole component unreadable.
  for (unsigned k = 0; k < 4; k++)
    if (!o.defined[at + k])
      return false;
  memcpy(value, &o.data[at], 4);
  return true;
}

// Matches any part of an event's text, so a caller can look for a phrase without the names or
// numbers around it.
bool pyr_interp_result::has_event(const std::string &needle) const
{
  for (const std::string &e : events)
    if (e.find(needle) != std::string::npos)
      return true;
  return false;
}

namespace pyr_interp_detail {

Machine::Machine(pyr_shader *shader, const pyr_interp_config &config, pyr_interp_memory &memory,
                 pyr_interp_result &result)
    : shader(shader), config(config), memory(memory), result(result),
      compute(zuna_shader_stage_is_compute_like(shader->info.stage))
{
}

// Does not return: the exception unwinds to pyr_interp_run, which turns it into the status and
// message. Steps and events recorded so far stay in the result. The machine's pointers to local
// masks and loop contexts dangle afterwards, so it must not run again.
void Machine::stop(pyr_interp_status status, const std::string &message)
{
  throw Stop{status, message};
}

void Machine::event(const std::string &what)
{
  // Keep the list short: a loop can repeat one fault many times.
  if (result.events.size() < 64 &&
      std::find(result.events.begin(), result.events.end(), what) == result.events.end())
    result.events.push_back(what);
}

namespace {

bool is_special_function(pyr_op op)
{
  switch (op) {
  case pyr_op_frcp:
  case pyr_op_frsq:
  case pyr_op_fsqrt:
  case pyr_op_fexp2:
  case pyr_op_flog2:
  case pyr_op_fsin:
  case pyr_op_fcos: return true;
  default: return false;
  }
}

// Moves a float of `bits` bits one unit in the last place up (ulp > 0) or
// down; the bit pattern is sign and magnitude, so a step up is a larger
// magnitude for a positive value and a smaller one for a negative value.
void perturb(pyr_const_value &v, unsigned bits, int ulp)
{
  const uint64_t sign = uint64_t(1) << (bits - 1), exp_mask = bits == 16 ? 0x7c00 : bits == 32 ? 0x7f800000u
                                                                                             : 0x7ff0000000000000ull;
  // The magnitude is everything below the sign bit, which makes neighbouring floats neighbouring
  // integers.
  const uint64_t x = pyr_const_value_as_uint(v, bits), mag = x & (sign - 1);
  // Zeros, infinities and NaNs are left as they are.
  if (!mag || (x & exp_mask) == exp_mask)
    return;
  // For 1.0f, 0x3f800000, a step up gives 0x3f800001. For -1.0f, 0xbf800000, it gives 0xbf7fffff,
  // which is closer to zero. Only the sign of ulp counts: 3 moves as far as 1.
  const bool larger = ((x & sign) == 0) == (ulp > 0);
  const uint64_t moved = larger ? mag + 1 : mag - 1;
  // The largest finite value would step to infinity, so it stays put.
  if ((moved & exp_mask) == exp_mask)
    return;
  v = pyr_const_value_for_uint((x & sign) | moved, bits);
}

// The components of x^y that are undefined: those of a negative x, and of a
// zero x with y not above zero.
uint16_t pow_undefined(const pyr_const_value *x, const pyr_const_value *y, unsigned nc, unsigned bits)
{
  uint16_t out = 0;
  for (unsigned c = 0; c < nc; c++) {
    const double a = pyr_const_value_as_float(x[c], bits), b = pyr_const_value_as_float(y[c], bits);
    // Negative zero compares equal to zero and falls under the second test. A NaN in x fails both
    // comparisons and is not marked.
    if (a < 0 || (a == 0 && b <= 0))
      out |= 1u << c;
  }
  return out;
}

} // namespace

// Evaluates through the constant folder, under the shader's own float execution modes, so
// interpreted and folded results agree. The optional nudge afterwards imitates hardware whose
// special functions are slightly off.
void Machine::eval(pyr_op op, pyr_const_value *res, unsigned n, unsigned bit_size,
                   pyr_const_value **srcs)
{
  pyr_eval_const_opcode(op, res, n, bit_size, srcs, shader->info.float_controls_execution_mode);
  if (config.special_function_ulp && is_special_function(op))
    for (unsigned i = 0; i < n; i++)
      perturb(res[i], bit_size, config.special_function_ulp);
}

// Returns the one frame a function has, building it on first use. Later calls reuse it with the
// values of the previous call still inside, which is why recursion cannot work. `lanes` must be
// set first, as it fixes every size here.
Frame *Machine::frame_for(pyr_function_impl *impl)
{
  auto &slot = frames[impl];
  if (slot)
    return slot.get();
  slot = std::make_unique<Frame>();
  Frame *f = slot.get();
  f->impl = impl;
  // Storage is addressed by definition index, so the indices given here must not change while the
  // frame is in use.
  pyr_index_ssa_defs(impl);
  f->offset.assign(impl->ssa_alloc + 1, 0);
  std::vector<uint8_t> comps(impl->ssa_alloc, 0);
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (pyr_def *d = pyr_instr_def(instr))
        comps[d->index] = d->num_components;
    }
  }
  // Each definition gets a run of components times lanes. With 8 lanes, a vec4 followed by a
  // scalar gets offsets 0 and 32, and the total is 40 values.
  uint32_t at = 0;
  for (uint32_t k = 0; k < impl->ssa_alloc; k++) {
    f->offset[k] = at;
    at += comps[k] * lanes;
  }
  f->vals.assign(at, pyr_const_value{});
  // One 16-bit mask per definition and lane, a bit per component; all ones means nothing has been
  // written yet.
  f->undef.assign(size_t(impl->ssa_alloc) * lanes, 0xffff);
  f->ptrs.assign(size_t(impl->ssa_alloc) * lanes, Ptr{});
  return f;
}

// Function-local variables start undefined (or at their initializer) on every
// entry.
void Machine::enter_function(pyr_function_impl *impl, Mask &m)
{
  pyr_foreach_variable(var, &impl->locals) {
    auto it = fr->locals.find(var);
    int r;
    if (it == fr->locals.end()) {
      Region reg;
      reg.kind = RegionKind::per_lane;
      reg.name = std::string("variable ") + (var->name ? var->name : "(unnamed)");
      reg.size = type_size(var->type, false);
      reg.own_data.assign(size_t(reg.size) * lanes, 0);
      reg.own_defined.assign(size_t(reg.size) * lanes, 0);
      // These point into the vectors' heap buffers, which a vector move hands over unchanged, so
      // they remain right after the region is moved into `regions`.
      reg.data = reg.own_data.data();
      reg.defined = reg.own_defined.data();
      regions.push_back(std::move(reg));
      r = int(regions.size() - 1);
      // An index is kept and not a pointer, because `regions` can reallocate when another variable
      // is added.
      fr->locals[var] = r;
    } else {
      r = it->second;
    }
    Region &reg = regions[r];
    if (reg.size) // an empty variable has no bytes (and no buffer to clear)
      for_each_lane(m, [&](unsigned l) {
        // Clearing the defined flags is enough to make the variable undefined; the old bytes stay.
        // Only entering lanes are cleared, so lanes outside the mask keep their variables.
        memset(reg.defined + size_t(l) * reg.size, 0, reg.size);
      });
    if (var->constant_initializer)
      unmodelled("local variable initializer");
  }
}

void Machine::leave_block(pyr_block *block, const Mask &m)
{
  pyr_block *succ = block->successors[0];
  // Only a single outgoing edge is handled here. With two successors the edge depends on the lane,
  // and goto_if sets the phis itself in exec_block.
  if (!succ || block->successors[1])
    return;
  enter_phis(block, succ, m);
}

// The phis of `succ` take their sources from `block` in the lanes of `m`.
void Machine::enter_phis(pyr_block *block, pyr_block *succ, const Mask &m)
{
  // Phis stand at the start of a block, so looking at the first instruction settles whether there
  // are any.
  pyr_instr *first = pyr_block_first_instr(succ);
  if (!first || first->type != pyr_instr_type_phi)
    return;
  // Phis take their values together: gather every source first.
  struct staged {
    pyr_phi_instr *phi;
    pyr_def *src;
  };
  staged list[64];
  unsigned n = 0;
  pyr_foreach_phi(phi, succ) {
    pyr_phi_src *s = pyr_phi_get_src_from_block(phi, block);
    if (!s)
      stop(pyr_interp_status::error, "phi without a source for its predecessor");
    if (n == 64)
      unmodelled("more than 64 phis in one block");
    list[n++] = {phi, s->src.def};
  }
  // In a loop that swaps two values, a = phi(b) and b = phi(a). Writing a before reading b's
  // source would give both the same value, so each lane copies all sources first. The undefined
  // mask and the pointer travel with the value.
  for_each_lane(m, [&](unsigned l) {
    pyr_const_value tmp[64][16];
    uint16_t tu[64];
    Ptr tp[64];
    for (unsigned k = 0; k < n; k++) {
      copy_vals(tmp[k], val(list[k].src, l), list[k].src->num_components);
      tu[k] = undef(list[k].src, l);
      tp[k] = ptr(list[k].src, l);
    }
    for (unsigned k = 0; k < n; k++) {
      pyr_def *d = &list[k].phi->def;
      copy_vals(val(d, l), tmp[k], d->num_components);
      undef(d, l) = tu[k];
      ptr(d, l) = tp[k];
    }
  });
}

void Machine::exec_block(pyr_block *block, Mask &m)
{
  pyr_foreach_instr(instr, block) {
    // A step is one instruction, however many lanes execute it.
    if (++result.steps > config.step_budget)
      stop(pyr_interp_status::step_budget,
           "step budget of " + std::to_string(config.step_budget) + " instructions exhausted");
    switch (instr->type) {
    case pyr_instr_type_alu: exec_alu(pyr_instr_as_alu(instr), m); break;
    case pyr_instr_type_load_const: {
      pyr_load_const_instr *lc = pyr_instr_as_load_const(instr);
      for_each_lane(m, [&](unsigned l) {
        copy_vals(val(&lc->def, l), lc->value, lc->def.num_components);
        undef(&lc->def, l) = 0;
      });
      break;
    }
    case pyr_instr_type_undef: {
      pyr_undef_instr *u = pyr_instr_as_undef(instr);
      for_each_lane(m, [&](unsigned l) { set_all_undef(&u->def, l); });
      break;
    }
    case pyr_instr_type_phi: break; // set when leaving the predecessor
    case pyr_instr_type_deref: exec_deref(pyr_instr_as_deref(instr), m); break;
    case pyr_instr_type_intrinsic: exec_intrinsic(pyr_instr_as_intrinsic(instr), m); break;
    case pyr_instr_type_tex: exec_tex(pyr_instr_as_tex(instr), m); break;
    case pyr_instr_type_call: exec_call(pyr_instr_as_call(instr), m); break;
    case pyr_instr_type_jump: break; // last in the block, below
    case pyr_instr_type_cmat_call: unmodelled("cooperative-matrix call");
    }
  }
  // Must come before the jump: the jump empties m, and the phis after a loop, for example, need
  // the values of the lanes that break here.
  leave_block(block, m);
  if (pyr_jump_instr *jump = pyr_block_last_jump(block)) {
    switch (jump->type) {
    case pyr_jump_break:
      // Lanes that break are parked in the innermost loop's context and resume after the loop.
      loops.back()->brk |= m;
      break;
    case pyr_jump_continue:
      loops.back()->cont |= m;
      break;
    // Returned lanes drop out of every enclosing list and loop of this function, since no later
    // mask picks them up until the call ends.
    case pyr_jump_return:
      *ret |= m;
      break;
    case pyr_jump_halt:
      halted |= m;
      break;
    case pyr_jump_goto:
    case pyr_jump_goto_if: {
      // Only run_body sets up the waiting map, for functions that are not structured; without it a
      // goto has nowhere to send its lanes.
      if (!gotos)
        unmodelled("unstructured jump");
      Mask taken = m, other;
      if (jump->type == pyr_jump_goto_if) {
        taken.reset();
        for_each_lane(m, [&](unsigned l) {
          // The lane is marked and reported but goes on, in the direction its stored value happens
          // to give.
          if (src_undef(jump->condition, l, 1)) {
            event("branch on an undefined condition");
            tainted.set(l);
          }
          (u(jump->condition, l) ? taken : other).set(l);
        });
      }
      pyr_block *end = block->impl->end_block;
      for (auto [target, lanes] : {std::pair{jump->target, taken}, std::pair{jump->else_target, other}}) {
        if (lanes.none())
          continue;
        // The end block is never queued: reaching it is a return.
        if (target == end) {
          *ret |= lanes;
        } else {
          // A goto_if leaves through two edges: each sets its own phis.
          if (jump->type == pyr_jump_goto_if)
            enter_phis(block, target, lanes);
          (*gotos)[target] |= lanes;
        }
      }
      break;
    }
    default:
      unmodelled("unstructured jump");
    }
    // After any jump no lane falls through to what follows the block.
    m.reset();
  }
}

// On entry m holds the lanes that arrive, on return those that reach the end of the list. Lanes
// that broke, continued, returned or halted have been removed on the way.
void Machine::run_list(pyr_list *list, Mask &m)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    if (m.none())
      return;
    switch (node->type) {
    case pyr_cf_node_block: exec_block(pyr_cf_node_as_block(node), m); break;
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      Mask t, e;
      for_each_lane(m, [&](unsigned l) {
        if (src_undef(nif->condition, l, 1)) {
          event("branch on an undefined condition");
          tainted.set(l);
        }
        (u(nif->condition, l) ? t : e).set(l);
      });
      run_list(&nif->then_list, t);
      run_list(&nif->else_list, e);
      // Both sides have run, one after the other, each with its own lanes. Lanes that jumped away
      // inside a branch are missing from t or e and so do not rejoin.
      m = t | e;
      break;
    }
    case pyr_cf_node_loop: {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      // The context lives in this call and `loops` holds only its address, so it must be popped
      // before the function returns.
      LoopCtx ctx;
      loops.push_back(&ctx);
      Mask active = m;
      while (active.any()) {
        // An iteration counts as a step: a loop of empty blocks still ends.
        if (++result.steps > config.step_budget)
          stop(pyr_interp_status::step_budget,
               "step budget of " + std::to_string(config.step_budget) + " instructions exhausted");
        ctx.cont.reset();
        run_list(&loop->body, active);
        // Lanes that continued skipped the rest of the body and rejoin here. If lanes 0 to 3
        // enter, 0 breaks, 1 continues and 2 returns, then the next iteration runs with 1 and 3.
        active |= ctx.cont;
        if (pyr_loop_has_continue_construct(loop))
          run_list(&loop->continue_list, active);
      }
      loops.pop_back();
      // The only normal way out of a loop is a break, so lanes that returned or halted do not come
      // back.
      m = ctx.brk;
      break;
    }
    default: stop(pyr_interp_status::error, "bad control-flow node");
    }
  }
}

// Unstructured bodies run block by block: lanes wait at the blocks they
// jumped to, and the earliest waiting block in body order runs next, so
// forward branches reconverge before their join and loops run to their exit.
void Machine::run_body(pyr_function_impl *impl, Mask &m)
{
  if (impl->structured) {
    run_list(&impl->body, m);
    return;
  }
  // The previous map is saved because the caller may itself be an unstructured body in the middle
  // of its own walk.
  std::map<pyr_block *, Mask> waiting, *saved = gotos;
  gotos = &waiting;
  waiting[pyr_start_block(impl)] = m;
  for (;;) {
    pyr_block *next = nullptr;
    // The search starts from the top each time. With lanes waiting at blocks 2 and 4, block 2 runs
    // first, and any lanes it sends to 4 merge with those already there.
    pyr_foreach_block(block, impl) {
      auto it = waiting.find(block);
      if (it != waiting.end() && (it->second & ~halted).any()) {
        next = block;
        break;
      }
    }
    if (!next)
      break;
    Mask lanes = waiting[next] & ~halted;
    // Removed before execution, so that a block which jumps to itself can queue its lanes again.
    waiting.erase(next);
    exec_block(next, lanes);
    if (lanes.any())
      unmodelled("unstructured block without a jump");
  }
  gotos = saved;
}

void Machine::exec_alu(pyr_alu_instr *alu, const Mask &m)
{
  const pyr_op_info &info = pyr_op_infos[alu->op];
  const unsigned nc = alu->def.num_components;
  // Finds the width to evaluate at. A result of fixed size, such as a comparison's boolean, says
  // nothing about it, so the first source without a fixed size decides: comparing two 64-bit
  // floats evaluates at 64. If every type is sized, 32 is used.
  unsigned bit_size = pyr_alu_type_get_type_size(info.output_type) ? 0 : alu->def.bit_size;
  if (!bit_size) {
    bit_size = 32;
    for (unsigned k = 0; k < info.num_inputs; k++)
      if (!pyr_alu_type_get_type_size(info.input_types[k])) {
        bit_size = alu->src[k].src.def->bit_size;
        break;
      }
  }
  bool per_component = info.output_size == 0;
  for (unsigned k = 0; k < info.num_inputs; k++)
    per_component &= info.input_sizes[k] == 0;
  const bool vec = pyr_op_is_vec(alu->op);
  const bool select = alu->op == pyr_op_bcsel || alu->op == pyr_op_b32csel ||
                      alu->op == pyr_op_fcsel;

  pyr_const_value (&src)[16][16] = alu_src;
  pyr_const_value *srcs[16];
  for (unsigned k = 0; k < 16; k++)
    srcs[k] = src[k];
  pyr_const_value res[16];

  // Opcodes that work per component take up to 16 components of several lanes
  // in one evaluation.
  const unsigned per_call = per_component ? std::max(1u, 16 / nc) : 1;
  unsigned batch[16], nb = 0;
  auto flush = [&]() {
    if (!nb)
      return;
    memset(res, 0, sizeof(res));
    eval(alu->op, res, per_component ? nb * nc : nc, bit_size, srcs);
    for (unsigned j = 0; j < nb; j++) {
      copy_vals(val(&alu->def, batch[j]), &res[j * nc], nc);
      // Added to the mask rather than assigned: the lane loop has already stored the part that
      // comes from undefined sources.
      if (alu->op == pyr_op_fpow)
        undef(&alu->def, batch[j]) |= pow_undefined(&src[0][j * nc], &src[1][j * nc], nc, bit_size);
    }
    nb = 0;
  };
  for_each_lane(m, [&](unsigned l) {
    uint16_t any_undef = 0, comp_undef = 0;
    for (unsigned k = 0; k < info.num_inputs; k++) {
      const pyr_alu_src &as = alu->src[k];
      unsigned n = info.input_sizes[k] ? info.input_sizes[k] : nc;
      const pyr_const_value *sv = val(as.src.def, l);
      uint16_t su = undef(as.src.def, l);
      for (unsigned c = 0; c < n; c++) {
        // The swizzle is resolved while copying, so the evaluator sees plain consecutive
        // components, those of lane number nb in the batch starting at nb * nc.
        src[k][nb * (per_component ? nc : 0) + c] = sv[as.swizzle[c]];
        if ((su >> as.swizzle[c]) & 1) {
          any_undef = 1;
          // A vec opcode builds component k from source k, so the undefined bit follows the source
          // number. Elsewhere it follows the component.
          if (vec)
            comp_undef |= 1u << k;
          else if (!select || k == 0)
            comp_undef |= 1u << c;
        }
      }
    }
    uint16_t out;
    if (select) {
      out = 0;
      // Only the source actually picked matters, so an undefined value on the other side does no
      // harm. An undefined condition makes the component undefined whichever source is picked.
      for (unsigned c = 0; c < nc; c++) {
        const pyr_alu_src &cs = alu->src[0];
        bool cu = (undef(cs.src.def, l) >> cs.swizzle[c]) & 1;
        bool pick = pyr_const_value_as_uint(val(cs.src.def, l)[cs.swizzle[c]], cs.src.def->bit_size);
        const pyr_alu_src &chosen = alu->src[pick ? 1 : 2];
        if (cu || ((undef(chosen.src.def, l) >> chosen.swizzle[c]) & 1))
          out |= 1u << c;
      }
    } else if (per_component || vec) {
      out = comp_undef;
      // A defined all-ones operand of ior (zero of iand) decides the result
      // whatever the other operand holds.
      if ((alu->op == pyr_op_ior || alu->op == pyr_op_iand) && out) {
        // For 8-bit values ~0 shifted right by 56 leaves 0xff. If one operand is defined and
        // equals this, the bits of the undefined one cannot change the result, and the component
        // counts as defined.
        const uint64_t decides = alu->op == pyr_op_ior ? ~0ull >> (64 - bit_size) : 0;
        for (unsigned c = 0; c < nc; c++) {
          for (unsigned k = 0; k < 2 && ((out >> c) & 1); k++) {
            const pyr_alu_src &as = alu->src[k];
            if (!((undef(as.src.def, l) >> as.swizzle[c]) & 1) &&
                pyr_const_value_as_uint(val(as.src.def, l)[as.swizzle[c]], bit_size) == decides)
              out &= ~(1u << c);
          }
        }
      }
    } else {
      // Opcodes such as dot products mix all their inputs, so one undefined source component
      // spoils every result component.
      out = any_undef ? pyr_component_mask(nc) : 0;
    }
    undef(&alu->def, l) = out;
    if (select)
      select_pointer(alu, l);
    batch[nb++] = l;
    if (nb == per_call)
      flush();
  });
  // The last batch is usually not full and would otherwise never be evaluated.
  flush();
}

// A select of derefs picks where the result points, not only its number:
// the chosen source's pointer, which must be the same for every component.
void Machine::select_pointer(pyr_alu_instr *alu, unsigned l)
{
  const Ptr &p1 = ptr(alu->src[1].src.def, l), &p2 = ptr(alu->src[2].src.def, l);
  const bool pointers = p1.region != -1 || p1.var || p2.region != -1 || p2.var;
  if (!pointers) {
    // Cleared explicitly, because the frame is reused and an earlier loop iteration or call may
    // have left a pointer here.
    ptr(&alu->def, l) = Ptr{};
    return;
  }
  const pyr_alu_src &cs = alu->src[0];
  int chosen = -1;
  for (unsigned c = 0; c < alu->def.num_components; c++) {
    const int pick = pyr_const_value_as_uint(val(cs.src.def, l)[cs.swizzle[c]], cs.src.def->bit_size) ? 1 : 2;
    // A definition has a single pointer per lane, so a mixed choice between components cannot be
    // represented.
    if (chosen != -1 && pick != chosen)
      unmodelled("select of pointers that differs per component");
    chosen = pick;
  }
  ptr(&alu->def, l) = chosen == 1 ? p1 : p2;
}

void Machine::exec_call(pyr_call_instr *call, Mask &m)
{
  if (!call->callee || !call->callee->impl)
    unmodelled("call of a function without a body");
  pyr_function_impl *impl = call->callee->impl;
  // A function has only one frame, and a second active call would overwrite the values of the
  // first. Walking the callers catches indirect recursion as well.
  for (Frame *f = fr; f; f = f->caller)
    if (f->impl == impl)
      unmodelled("recursive call");
  Frame *caller = fr;
  Frame *callee = frame_for(impl);
  callee->caller = caller;
  callee->call = call;
  Mask *saved_ret = ret;
  std::vector<LoopCtx *> saved_loops;
  // The callee starts with no enclosing loops, so its breaks and continues can only reach its own.
  saved_loops.swap(loops);
  Mask returned;
  ret = &returned;
  fr = callee;
  Mask body = m;
  enter_function(impl, body);
  run_body(impl, body);
  fr = caller;
  ret = saved_ret;
  loops.swap(saved_loops);
  // Lanes that returned from the callee carry on in the caller; only those that halted are gone
  // for good.
  m &= ~halted;
}

void Machine::run_group()
{
  fr = frame_for(pyr_shader_get_entrypoint(shader));
  // Frames survive from the previous group. Marking everything undefined again keeps a value of
  // one group from passing as defined in the next.
  for (auto &f : frames) {
    std::fill(f.second->undef.begin(), f.second->undef.end(), 0xffff);
    std::fill(f.second->ptrs.begin(), f.second->ptrs.end(), Ptr{});
  }
  reset_group_memory();
  halted.reset();
  tainted.reset();
  demoted.assign(lanes, 0);
  Mask returned;
  ret = &returned;
  // The preamble runs first, in one invocation.
  preamble_values.clear();
  if (pyr_function *pre = fr->impl->preamble; pre && pre->impl) {
    Frame *entry = fr;
    // The preamble has a frame of its own, and only lane 0 runs it.
    fr = frame_for(pre->impl);
    Mask one;
    one.set(0);
    enter_function(pre->impl, one);
    run_body(pre->impl, one);
    fr = entry;
    ret = &returned;
  }
  Mask m = live;
  enter_function(fr->impl, m);
  run_body(fr->impl, m);
}

void Machine::run()
{
  pyr_function_impl *entry = pyr_shader_get_entrypoint(shader);
  if (!entry)
    stop(pyr_interp_status::error, "the shader has no entry point");
  sg_size = std::max(1u, config.subgroup_size);
  uint32_t groups[3] = {1, 1, 1};
  if (compute) {
    for (unsigned k = 0; k < 3; k++) {
      // A size in the configuration overrides the shader's own, and zero means not given. Sizes 8,
      // 4 and 1 make 32 lanes.
      wg_size[k] = config.workgroup_size[k] ? config.workgroup_size[k]
                                            : std::max<uint32_t>(1, shader->info.workgroup_size[k]);
      groups[k] = std::max<uint32_t>(1, config.workgroup_count[k]);
    }
    lanes = wg_size[0] * wg_size[1] * wg_size[2];
  } else {
    lanes = std::max(1u, config.num_invocations);
    // Other stages have no workgroup, so all invocations are laid out along the first dimension.
    wg_size[0] = lanes;
  }
  // Checked before any mask bit is set or per-lane storage is allocated.
  if (lanes > max_lanes)
    stop(pyr_interp_status::error, "more than 1024 invocations in a group");
  live.reset();
  for (unsigned l = 0; l < lanes; l++)
    live.set(l);
  init_memory();
  // Groups run one after another to completion, the first dimension changing fastest.
  for (wg_id[2] = 0; wg_id[2] < groups[2]; wg_id[2]++)
    for (wg_id[1] = 0; wg_id[1] < groups[1]; wg_id[1]++)
      for (wg_id[0] = 0; wg_id[0] < groups[0]; wg_id[0]++)
        run_group();
  if (!compute) {
    Region &r = regions[output_region];
    result.outputs.resize(lanes);
    for (unsigned l = 0; l < lanes; l++) {
      pyr_interp_output_slots &o = result.outputs[l];
      // Each lane's outputs are a slice of r.size bytes: with 64 bytes per lane, lane 2 owns bytes
      // 128 to 191.
      o.data.assign(r.data + size_t(l) * r.size, r.data + size_t(l + 1) * r.size);
      o.defined.assign(r.defined + size_t(l) * r.size, r.defined + size_t(l + 1) * r.size);
      // Terminated invocations write nothing.
      if (halted.test(l) && shader->info.stage == ZUNA_SHADER_FRAGMENT)
        std::fill(o.defined.begin(), o.defined.end(), 0);
      // A demoted invocation keeps its bytes but loses every defined flag, so output() reports
      // nothing for it.
      if (demoted[l])
        std::fill(o.defined.begin(), o.defined.end(), 0);
    }
  }
  for (auto &kv : images)
    result.image_writes.emplace_back(kv.first, kv.second);
}

} // namespace pyr_interp_detail

// Runs the shader to its end or to the first stop. After a stop the events and step count are
// still filled in, but the outputs and image writes, which are gathered last, are not. Only Stop
// is caught; other exceptions, such as a failed allocation, pass to the caller.
pyr_interp_result pyr_interp_run(pyr_shader *shader, const pyr_interp_config &config,
                                 pyr_interp_memory &memory)
{
  pyr_interp_result result;
  Machine machine(shader, config, memory, result);
  try {
    machine.run();
  } catch (const Stop &s) {
    result.status = s.status;
    result.message = s.message;
  }
  return result;
}
