// Ray queries become a walk of the hardware BVH: each query variable is
// replaced by an explicit state record, each ray-query intrinsic by loads and
// stores of it, and rq_proceed by a loop around the node-test instruction
// with an 8-entry ring stack that falls back to parent links once entries
// have been overwritten.
#include "zelphi/vulkan/ko_pyr_lower_ray_query.h"

#include <unordered_map>
#include <vector>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_tables.h"
#include "zelphi/vulkan/ko_compile.h"

// Fields 3-bit slots at 8, 11, ..., 29; the top bit of each slot.
static constexpr uint32_t SLOT_ONES = 0x24924900u, SLOT_TOPS = 0x92492400u, SLOT_BORROW = 0xdb6db700u;

// Finds the child visited after prev when a node is entered again from below. w holds child
// offsets from first in 3-bit slots, visited from the slot at bit position w & 31 down to the one
// at 8. With first 10 and w 0x1570e, the position is 14 and the slots read 5, 2, 7, so the order
// is 15, 12, 17. After 15 the result is 12, and after 17 it is KO_RQ_NO_NODE.
uint32_t ko_rq_next_child(uint32_t w, uint32_t first, uint32_t prev) {
  const uint32_t p = w & 31;
  // The multiply copies prev's offset into all eight slots, so after the xor a slot is zero
  // exactly where it names prev.
  const uint32_t a = ((prev - first) * SLOT_ONES) ^ w;
  // Adding SLOT_BORROW subtracts one from every slot, modulo 2^32. A zero slot borrows and its top
  // bit turns from 0 to 1, which b & ~a picks out.
  const uint32_t b = a + SLOT_BORROW;
  // Only slots at or below the first-visited position hold children.
  const uint32_t filled = p >= 8 && p <= 29 ? 0xffffffffu >> (29 - p) : 0;
  // The unsigned compare also rejects a prev below first, since the difference then wraps to a
  // large number.
  const uint32_t bits = prev - first < 8 ? b & ~a & SLOT_TOPS & filled : 0;
  if (!bits) return KO_RQ_NO_NODE; // prev is gone: as if it were the last
  // A borrow can leak into higher slots and mark them falsely, but never into lower ones, so the
  // lowest marked bit is the true match.
  const uint32_t k = __builtin_ctz(bits);
  // k is the top bit of prev's slot, so the next slot starts at k - 5. In the example, prev 15
  // gives k 16 and the next offset is read at bit 11. k equal to 10 is the slot at 8, which has
  // nothing after it.
  return k == 10 ? KO_RQ_NO_NODE : first + ((w >> (k - 5)) & 7);
}

// Steps a stack entry to its next child and returns that child. With x 10 and y 0x1570e, the
// position goes from 14 to 11, the result is 12 and new_y is 0x1570b. The next call reaches
// position 8, returns 17 and sets used_up, so the entry must then be dropped. build_ray_traversal
// emits the same arithmetic as shader code, and the two must stay in step.
uint32_t ko_rq_pop(uint32_t x, uint32_t y, uint32_t *new_y, bool *used_up) {
  const uint32_t p = (y & 31) - 3;
  *used_up = p == 8;
  *new_y = (y & ~31u) | p;
  return x + ((y >> p) & 7);
}

namespace {

// These values index the struct built in query_type, so the order here and in its field list must
// match.
enum isec_field { I_PRIM, I_GEOM, I_ORIGIN, I_DIR, I_INSTANCE, I_TYPE, I_SBT, I_BARY, I_T, I_COUNT };
// Same rule as isec_field: the position is the struct member index. S_CLOSEST and S_CANDIDATE each
// hold a whole intersection record.
enum rq_field {
  S_AS,
  S_ROOT_BVH,
  S_BVH,
  S_FLAGS,
  S_TMIN,
  S_WORLD_ORIGIN,
  S_WORLD_DIR,
  S_INCOMPLETE,
  S_CLOSEST,
  S_CANDIDATE,
  S_STACK_PTR,
  S_TOP_STACK,
  S_LOW_WATERMARK,
  S_CURRENT,
  S_PREVIOUS,
  S_INSTANCE_TOP,
  S_INSTANCE_BOTTOM,
  S_STACK,
  S_COUNT
};

// The three high bits keep the positions they have in the intersection result, so they can be
// masked out and stored directly. TYPE_NO_HIT is a software bit that lower_initialize sets and
// that hits never carry, so committing a candidate clears it.
constexpr uint32_t TYPE_NO_HIT = 1, TYPE_NOT_OPAQUE = 1u << 10, TYPE_BOX = 1u << 11, TYPE_BACK_FACE = 1u << 12;
// The ray flag has value 4 and is shifted by 4 because lower_initialize stores ray flags above a
// 4-bit field.
constexpr uint32_t TERMINATE_ON_FIRST_HIT = 4u << 4;

// What is known about one query variable: its replacement, the initialize the prepass met last,
// and the descriptor load that fed that initialize, or null.
struct rq_record {
  pyr_variable *state;
  pyr_intrinsic_instr *init;
  pyr_intrinsic_instr *desc;
};

// vars maps the original variable to its record. desc maps single load and proceed intrinsics to
// the descriptor they may read through, and is filled before any intrinsic is rewritten.
struct rq_table {
  std::unordered_map<pyr_variable *, rq_record> vars;
  std::unordered_map<pyr_intrinsic_instr *, pyr_intrinsic_instr *> desc;
};

glsl_struct_field field(const glsl_type *type, const char *name) {
  glsl_struct_field f = {};
  f.type = type;
  f.name = name;
  f.location = -1;
  f.offset = -1;
  return f;
}

const glsl_type *query_type() {
  const glsl_type *u = &glsl_type_builtin_uint, *f = &glsl_type_builtin_float, *v3 = &glsl_type_builtin_vec3;
  const glsl_type *u2 = &glsl_type_builtin_uvec2;
  const glsl_struct_field isec[I_COUNT] = {field(u, "primitive_id"), field(u, "geometry_id"), field(v3, "origin"),
                                           field(v3, "direction"),   field(u, "instance"),    field(u, "type_flags"),
                                           field(u, "sbt_offset"),   field(&glsl_type_builtin_vec2, "barycentrics"),
                                           field(f, "t")};
  const glsl_type *it = glsl_struct_type(isec, I_COUNT, "ray_query_intersection", false);
  const glsl_struct_field rq[S_COUNT] = {
      field(u2, "accel_struct_base"), field(u2, "root_bvh_base"),     field(u2, "bvh_base"),
      field(u, "flags"),              field(f, "tmin"),              field(v3, "world_origin"),
      field(v3, "world_direction"),   field(&glsl_type_builtin_bool, "incomplete"),
      field(it, "closest"),           field(it, "candidate"),         field(u, "stack_ptr"),
      field(u, "top_stack"),          field(u, "stack_low_watermark"), field(u, "current_node"),
      field(u, "previous_node"),      field(u, "instance_top_node"), field(u, "instance_bottom_node"),
      field(glsl_array_type(u2, 8, 0), "stack")};
  return glsl_struct_type(rq, S_COUNT, "ray_query", false);
}

void lower_ray_query(pyr_shader *shader, pyr_function_impl *impl, pyr_variable *query, rq_table *table) {
  // An array of queries becomes an array of state records of the same shape, so array indices
  // carry over unchanged in get_rq_deref.
  const glsl_type *type = glsl_type_wrap_in_arrays(query_type(), query->type);
  pyr_variable *state = impl ? pyr_local_variable_create(impl, type, "ray_query")
                             : pyr_variable_create(shader, pyr_var_shader_temp, type, "ray_query");
  table->vars[query] = {state, nullptr, nullptr};
}

// Builds the state deref matching a query deref, through casts.
// Null when the chain does not end in a query variable.
pyr_deref_instr *get_rq_deref(pyr_builder *b, rq_table *table, pyr_def *query, rq_record **out) {
  // Indices are collected from the innermost outwards and replayed in reverse: for q[i][j] the
  // walk meets j first, then i. Nothing is emitted until the variable is known, so a null return
  // leaves the shader unchanged.
  std::vector<pyr_deref_instr *> arrays;
  pyr_instr *i = pyr_def_instr(query);
  while (i->type == pyr_instr_type_deref && pyr_instr_as_deref(i)->deref_type != pyr_deref_type_var) {
    pyr_deref_instr *d = pyr_instr_as_deref(i);
    if (d->deref_type == pyr_deref_type_array) arrays.push_back(d);
    i = pyr_def_instr(d->parent.def);
  }
  if (i->type != pyr_instr_type_deref) return nullptr;
  auto it = table->vars.find(pyr_instr_as_deref(i)->var);
  if (it == table->vars.end()) return nullptr;
  rq_record &rec = it->second;
  if (out) *out = &rec;
  pyr_deref_instr *r = pyr_build_deref_var(b, rec.state);
  for (auto it = arrays.rbegin(); it != arrays.rend(); ++it) r = pyr_build_deref_array(b, r, (*it)->arr.index.def);
  return r;
}

// Reads and writes of the state record.
struct rq_access {
  pyr_builder *b;
  pyr_deref_instr *rq;
  pyr_def *desc; // the acceleration-structure descriptor, or null

  pyr_deref_instr *at(unsigned f) { return pyr_build_deref_struct(b, rq, f); }
  pyr_deref_instr *at(unsigned rec, unsigned f) { return pyr_build_deref_struct(b, at(rec), f); }
  pyr_def *load(pyr_deref_instr *d) {
    const glsl_type *t = d->type;
    return _pyr_build_load_deref(b, glsl_get_vector_elements(t), glsl_get_bit_size(t), &d->def);
  }
  // The wide write mask covers vectors of up to eight components, so one helper serves all fields.
  void store(pyr_deref_instr *d, pyr_def *v) { pyr_store_deref(b, d, v, 0xff); }
  pyr_def *get(unsigned f) { return load(at(f)); }
  pyr_def *get(unsigned rec, unsigned f) { return load(at(rec, f)); }
  void put(unsigned f, pyr_def *v) { store(at(f), v); }
  void put(unsigned rec, unsigned f, pyr_def *v) { store(at(rec, f), v); }
  void puti(unsigned f, uint32_t v) { put(f, imm(v)); }
  pyr_def *imm(uint32_t v) { return pyr_imm_int(b, int32_t(v)); }

  // Copies field by field, including I_T. A caller that supplies its own distance must store it
  // after this.
  void copy_candidate_to_closest() {
    for (unsigned f = 0; f < I_COUNT; f++) put(S_CLOSEST, f, get(S_CANDIDATE, f));
  }
  void terminate_on_first_hit() {
    pyr_if *nif = pyr_push_if(b, pyr_ine(b, pyr_iand(b, get(S_FLAGS), imm(TERMINATE_ON_FIRST_HIT)), imm(0)));
    put(S_INCOMPLETE, pyr_imm_bool(b, false));
    pyr_pop_if(b, nif);
  }

  // comps dwords at byte offset of 128-byte record `index` of the structure.
  pyr_def *load_tlas(pyr_def *index, uint32_t offset, unsigned comps) {
    // The structure is treated as read-only for the shader's lifetime, which lets later passes
    // merge or move these loads.
    const uint32_t access = ACCESS_NON_WRITEABLE | ACCESS_CAN_REORDER;
    // With a descriptor the index counts dwords, so a 128-byte record is 32 units and the byte
    // offset is divided by 4. Offsets passed in must therefore be multiples of 4. Without one, the
    // address saved in S_AS is used, so S_AS must be stored before the first call.
    if (desc)
      return _pyr_build_load_uav_qsc(b, comps, 32, desc,
                                     pyr_vec2(b, pyr_iadd_imm(b, pyr_imul_imm(b, index, 32), offset / 4), imm(0)),
                                     {.access = access, .align_mul = 4});
    pyr_def *addr = pyr_pack_64_2x32(b, get(S_AS));
    return _pyr_build_load_global_offset(b, comps, 32, addr, pyr_iadd_imm(b, pyr_imul_imm(b, index, 128), offset),
                                         {.access = access, .align_mul = 4});
  }
  // The u32 at a byte offset (possibly negative) from a node-array address.
  pyr_def *load_bvh_word(pyr_def *bvh, pyr_def *offset) {
    return _pyr_build_load_global_offset(b, 1, 32, pyr_pack_64_2x32(b, bvh), offset,
                                         {.access = ACCESS_NON_WRITEABLE | ACCESS_CAN_REORDER, .align_mul = 4});
  }
};

// Each row has four components, the last being the translation. Points add it and directions do
// not: row (1, 0, 0, 5) with v (2, 3, 4) gives 7 for an origin and 2 for a direction.
pyr_def *vec3_mat_mult(pyr_builder *b, pyr_def *v, pyr_def *const rows[3], bool translation) {
  pyr_def *r[3];
  for (unsigned i = 0; i < 3; i++) {
    pyr_def *s = pyr_fmul(b, pyr_channel(b, v, 0), pyr_channel(b, rows[i], 0));
    s = pyr_ffma_weak(b, pyr_channel(b, v, 1), pyr_channel(b, rows[i], 1), s);
    s = pyr_ffma_weak(b, pyr_channel(b, v, 2), pyr_channel(b, rows[i], 2), s);
    r[i] = translation ? pyr_fadd(b, s, pyr_channel(b, rows[i], 3)) : s;
  }
  return pyr_vec(b, r, 3);
}

// Accepts an address as one 64-bit value or as a vector whose first two components are its low and
// high halves.
pyr_def *as_2x32(pyr_builder *b, pyr_def *v) {
  return v->bit_size == 64 ? pyr_unpack_64_2x32(b, v) : pyr_trim_vector(b, v, 2);
}

void lower_initialize(rq_access &s, pyr_intrinsic_instr *intr) {
  pyr_builder *b = s.b;
  // Dword 20 of record 0 holds the structure's own address. It is saved even when a descriptor
  // exists, because loads without an entry in the descriptor table go through S_AS.
  pyr_def *as = s.desc ? _pyr_build_load_uav_qsc(b, 2, 32, s.desc, pyr_vec2(b, s.imm(20), s.imm(0)),
                                                 {.access = ACCESS_NON_WRITEABLE | ACCESS_CAN_REORDER, .align_mul = 4})
                       : as_2x32(b, intr->src[1].def);
  s.put(S_AS, as);
  // Record 0 is the header, with the root node array's address at byte 24. Instance n is therefore
  // record n + 1 wherever instance data is read.
  pyr_def *bvh = s.load_tlas(s.imm(0), 24, 2);
  s.put(S_ROOT_BVH, bvh);
  s.put(S_BVH, bvh);
  // Layout of the flags word: the low 4 bits are the leaf resume state, ray flags start at bit 4
  // and the cull mask at bit 16. The traversal later puts instance flags in the top byte.
  pyr_def *flags = pyr_ior(b, pyr_ishl(b, intr->src[2].def, s.imm(4)), pyr_ishl(b, intr->src[3].def, s.imm(16)));
  // 15 is the resume state for a leaf that has not been tested yet; the traversal restores it
  // after finishing a leaf.
  s.put(S_FLAGS, pyr_ior(b, flags, s.imm(0xf)));
  s.put(S_CANDIDATE, I_ORIGIN, intr->src[4].def);
  s.put(S_CANDIDATE, I_DIR, intr->src[6].def);
  s.put(S_TMIN, intr->src[5].def);
  s.put(S_WORLD_ORIGIN, intr->src[4].def);
  s.put(S_WORLD_DIR, intr->src[6].def);
  // The closest distance starts at the ray's maximum, so the same field bounds the search before
  // and after a hit.
  s.put(S_CLOSEST, I_T, intr->src[7].def);
  s.put(S_CLOSEST, I_TYPE, s.imm(TYPE_NO_HIT));
  s.put(S_CLOSEST, I_INSTANCE, s.imm(0));
  s.put(S_CANDIDATE, I_INSTANCE, s.imm(0));
  s.puti(S_STACK_PTR, 0);
  s.puti(S_TOP_STACK, KO_RQ_NO_NODE);
  s.puti(S_LOW_WATERMARK, 0);
  // The walk starts at node 0, the root, with no previous node, meaning it is entered from above.
  s.puti(S_CURRENT, 0);
  s.puti(S_PREVIOUS, KO_RQ_NO_NODE);
  s.puti(S_INSTANCE_TOP, KO_RQ_NO_NODE);
  s.puti(S_INSTANCE_BOTTOM, KO_RQ_NO_NODE);
  s.put(S_INCOMPLETE, pyr_imm_true(b));
}

// The walk; returns whether the query is still incomplete.
pyr_def *build_ray_traversal(rq_access &s) {
  pyr_builder *b = s.b;
  // Starts true because rq_proceed emits the walk under a test of S_INCOMPLETE. A plain break
  // leaves it true, handing a candidate to the shader; stop() clears it first, ending the query.
  pyr_variable *incomplete = pyr_local_variable_create(b->impl, &glsl_type_builtin_bool, "incomplete");
  pyr_store_var(b, incomplete, pyr_imm_true(b), 1);
  auto stop = [&] {
    pyr_store_var(b, incomplete, pyr_imm_bool(b, false), 1);
    pyr_jump(b, pyr_jump_break);
  };
  auto eq = [&](pyr_def *x, uint32_t v) { return pyr_ieq(b, x, s.imm(v)); };
  auto bit = [&](pyr_def *x, uint32_t m) { return pyr_ine(b, pyr_iand(b, x, s.imm(m)), s.imm(0)); };

  pyr_loop *loop = pyr_push_loop(b);
  {
    // S_CURRENT empty means the last node gave nowhere to go, so the next node comes from the
    // stack or from a parent link. On a later rq_proceed this same test resumes the walk.
    pyr_if *none = pyr_push_if(b, eq(s.get(S_CURRENT), KO_RQ_NO_NODE));
    {
      // A zero stack pointer means no node on the path has children left to visit, in the instance
      // or above it.
      pyr_if *empty = pyr_push_if(b, pyr_ult(b, s.get(S_STACK_PTR), s.imm(1)));
      stop();
      pyr_pop_if(b, empty);

      // An instance is finished when the stack is back at its height on entry, or when the node
      // just left is the instance's root. The second test matters for parent links, which climb
      // without lowering the stack pointer.
      pyr_def *leave = pyr_ior(b, pyr_ige(b, s.get(S_TOP_STACK), s.get(S_STACK_PTR)),
                               pyr_ieq(b, s.get(S_PREVIOUS), s.get(S_INSTANCE_BOTTOM)));
      pyr_if *out = pyr_push_if(b, leave);
      s.puti(S_TOP_STACK, KO_RQ_NO_NODE);
      // Continuing from the instance leaf lets the parent-link path below climb from the right
      // place in the root structure. The world-space ray has to come back together with the root
      // node array.
      s.put(S_PREVIOUS, s.get(S_INSTANCE_TOP));
      // This value marks being outside any instance. Zero would not do, since it is also the index
      // of the root node.
      s.puti(S_INSTANCE_BOTTOM, 0xfffffffeu);
      s.put(S_BVH, s.get(S_ROOT_BVH));
      s.put(S_CANDIDATE, I_ORIGIN, s.get(S_WORLD_ORIGIN));
      s.put(S_CANDIDATE, I_DIR, s.get(S_WORLD_DIR));
      pyr_pop_if(b, out);

      // The entry on top has been overwritten when the watermark has reached the stack pointer, so
      // its remaining children must be found again through the parent.
      pyr_if *up = pyr_push_if(b, pyr_uge(b, s.get(S_LOW_WATERMARK), s.get(S_STACK_PTR)));
      {
        // Parent links sit in front of the node array, one u32 per node.
        pyr_def *prev = s.get(S_PREVIOUS);
        // Node n's link is at byte -4 * (n + 1): node 0 at -4, node 3 at -16.
        pyr_def *off = pyr_imul_imm(b, pyr_iadd_imm(b, prev, 1), uint64_t(-4));
        pyr_def *parent = s.load_bvh_word(s.get(S_BVH), off);
        pyr_if *root = pyr_push_if(b, eq(parent, KO_RQ_NO_NODE));
        stop();
        pyr_pop_if(b, root);
        // S_PREVIOUS is kept here, unlike in the other paths, because the parent needs it to
        // choose the child that follows.
        s.put(S_CURRENT, parent);
      }
      pyr_push_else(b, up);
      {
        pyr_def *sp = s.get(S_STACK_PTR);
        pyr_deref_instr *entry =
            pyr_build_deref_array(b, s.at(S_STACK), pyr_iand(b, pyr_iadd_imm(b, sp, uint64_t(-1)), s.imm(7)));
        pyr_def *e = s.load(entry);
        pyr_def *x = pyr_channel(b, e, 0), *y = pyr_channel(b, e, 1);
        // Same stepping as ko_rq_pop. The entry stays on the stack with its new position until the
        // slot at 8 has been used, and then the pointer drops.
        pyr_def *p = pyr_iadd_imm(b, pyr_iand(b, y, s.imm(31)), uint64_t(-3));
        s.put(S_CURRENT, pyr_iadd(b, x, pyr_iand(b, pyr_ushr(b, y, p), s.imm(7))));
        pyr_if *used = pyr_push_if(b, eq(p, 8));
        s.put(S_STACK_PTR, pyr_iadd_imm(b, sp, uint64_t(-1)));
        pyr_push_else(b, used);
        s.store(entry, pyr_vec2(b, x, pyr_ior(b, pyr_iand(b, y, s.imm(~31u)), p)));
        pyr_pop_if(b, used);
        // A popped child is entered from above. A leftover previous node would make the box test
        // below treat it as a return from a child.
        s.puti(S_PREVIOUS, KO_RQ_NO_NODE);
      }
      pyr_pop_if(b, up);
    }
    pyr_push_else(b, none);
    // S_CURRENT was already chosen by the last step, as a child, a sibling or a leaf to resume, so
    // the node is again entered from above.
    s.puti(S_PREVIOUS, KO_RQ_NO_NODE);
    pyr_pop_if(b, none);

    pyr_def *node = s.get(S_CURRENT), *prev = s.get(S_PREVIOUS);
    // Both are written before the test: the node becomes the previous one, and S_CURRENT stays
    // empty unless a branch below finds somewhere to go.
    s.put(S_PREVIOUS, node);
    s.puti(S_CURRENT, KO_RQ_NO_NODE);

    pyr_def *origin = s.get(S_CANDIDATE, I_ORIGIN), *dir = s.get(S_CANDIDATE, I_DIR);
    // Passing the committed distance as the ray's end makes later tests reject anything farther
    // than the closest hit so far.
    pyr_def *ray[8] = {pyr_channel(b, origin, 0), pyr_channel(b, origin, 1), pyr_channel(b, origin, 2),
                       s.get(S_TMIN),             pyr_channel(b, dir, 0),    pyr_channel(b, dir, 1),
                       pyr_channel(b, dir, 2),    s.get(S_CLOSEST, I_T)};
    pyr_def *bvh = s.get(S_BVH);
    pyr_def *r = _pyr_build_ray_intersection_qsc(b, bvh, node, pyr_vec(b, ray, 8), s.get(S_FLAGS));
    pyr_def *r0 = pyr_channel(b, r, 0), *r1 = pyr_channel(b, r, 1);
    // For a box node this is the number of children hit; for a leaf, nonzero means a hit.
    pyr_def *count = pyr_iand(b, pyr_ushr(b, r0, s.imm(4)), s.imm(15));

    pyr_if *leaf = pyr_push_if(b, bit(r0, 1u << 9));
    {
      // A nonzero state means the leaf has more to test. The node then stays current and the state
      // goes into the flags, so the next test continues inside the same leaf. This must be stored
      // before the breaks below, which leave the loop.
      pyr_def *state = pyr_iand(b, r0, s.imm(15));
      pyr_def *more = pyr_ine(b, state, s.imm(0));
      s.put(S_CURRENT, pyr_bcsel(b, more, node, s.imm(KO_RQ_NO_NODE)));
      pyr_def *flags = pyr_iand(b, s.get(S_FLAGS), s.imm(~15u));
      s.put(S_FLAGS, pyr_ior(b, flags, pyr_bcsel(b, more, state, s.imm(15))));

      pyr_if *hit = pyr_push_if(b, pyr_ine(b, count, s.imm(0)));
      pyr_if *inst = pyr_push_if(b, bit(r0, 1u << 8));
      {
        s.put(S_CANDIDATE, I_INSTANCE, r1);
        pyr_def *rec = pyr_iadd_imm(b, r1, 1);
        pyr_def *rows[3] = {s.load_tlas(rec, 16, 4), s.load_tlas(rec, 32, 4), s.load_tlas(rec, 48, 4)};
        pyr_def *sbt = s.load_tlas(rec, 12, 1);
        pyr_def *blas = s.load_tlas(rec, 0, 2);
        // Only the top byte is replaced by the instance's flags; resume state, ray flags and cull
        // mask stay.
        pyr_def *f = pyr_iand(b, s.get(S_FLAGS), s.imm(0xffffff));
        s.put(S_FLAGS, pyr_ior(b, f, pyr_iand(b, sbt, s.imm(0xff000000u))));
        s.put(S_CANDIDATE, I_SBT, pyr_iand(b, sbt, s.imm(0xffffff)));
        // Records the stack height at entry, which the leave test compares against, so entries of
        // the root structure are not popped while inside the instance.
        s.put(S_TOP_STACK, s.get(S_STACK_PTR));
        s.put(S_BVH, blas);
        s.puti(S_CURRENT, 0);
        // The instance's own root is node 0 of its node array; leaving that node ends the
        // instance.
        s.puti(S_INSTANCE_BOTTOM, 0);
        s.put(S_INSTANCE_TOP, node);
        // Transforms the saved world ray rather than the candidate's, since these rows map world
        // space to object space.
        s.put(S_CANDIDATE, I_ORIGIN, vec3_mat_mult(b, s.get(S_WORLD_ORIGIN), rows, true));
        s.put(S_CANDIDATE, I_DIR, vec3_mat_mult(b, s.get(S_WORLD_DIR), rows, false));
      }
      pyr_push_else(b, inst);
      {
        s.put(S_CANDIDATE, I_TYPE, pyr_iand(b, r0, s.imm(TYPE_NOT_OPAQUE | TYPE_BOX | TYPE_BACK_FACE)));
        s.put(S_CANDIDATE, I_PRIM, r1);
        // Nodes are 64 bytes apart and the geometry index is read at byte 40 of the leaf, so node
        // 2 reads at byte 168.
        pyr_def *geom = s.load_bvh_word(bvh, pyr_iadd_imm(b, pyr_imul_imm(b, node, 64), 40));
        s.put(S_CANDIDATE, I_GEOM, geom);
        // A box primitive goes to the shader to decide.
        pyr_if *box = pyr_push_if(b, bit(r0, TYPE_BOX));
        pyr_jump(b, pyr_jump_break);
        pyr_pop_if(b, box);
        // Reached for triangles only, because the box branch has already left the loop.
        s.put(S_CANDIDATE, I_BARY, pyr_vec2(b, pyr_channel(b, r, 3), pyr_channel(b, r, 4)));
        s.put(S_CANDIDATE, I_T, pyr_channel(b, r, 2));
        pyr_if *opaque = pyr_push_if(b, bit(r0, TYPE_NOT_OPAQUE));
        pyr_jump(b, pyr_jump_break);
        pyr_pop_if(b, opaque);
        // An opaque triangle needs no decision from the shader, so it is committed here and the
        // walk goes on with a shorter ray.
        s.copy_candidate_to_closest();
        pyr_if *first = pyr_push_if(b, bit(s.get(S_FLAGS), TERMINATE_ON_FIRST_HIT));
        stop();
        pyr_pop_if(b, first);
      }
      pyr_pop_if(b, inst);
      pyr_pop_if(b, hit);
    }
    pyr_push_else(b, leaf);
    {
      pyr_if *hit = pyr_push_if(b, pyr_ine(b, count, s.imm(0)));
      pyr_def *w = pyr_channel(b, r, 3);
      pyr_if *down = pyr_push_if(b, eq(prev, KO_RQ_NO_NODE));
      {
        // The low 5 bits of w give the position of the first child to visit, and r1 is the node
        // index the offsets are relative to.
        s.put(S_CURRENT, pyr_iadd(b, r1, pyr_iand(b, pyr_ushr(b, w, pyr_iand(b, w, s.imm(31))), s.imm(7))));
        // A single hit child leaves nothing to come back for, so nothing is pushed.
        pyr_if *many = pyr_push_if(b, pyr_ult(b, s.imm(1), count));
        pyr_def *sp = s.get(S_STACK_PTR);
        s.store(pyr_build_deref_array(b, s.at(S_STACK), pyr_iand(b, sp, s.imm(7))), pyr_vec2(b, r1, w));
        pyr_def *sp1 = pyr_iadd_imm(b, sp, 1);
        s.put(S_STACK_PTR, sp1);
        // Entries below sp1 - 8 have been overwritten. At sp1 8 the watermark is still 0; at 9 it
        // becomes 1, as entry 0 is lost. The signed maximum ignores negative values for shallow
        // stacks, and the mark never falls during a query because lost entries do not come back.
        s.put(S_LOW_WATERMARK, pyr_imax(b, s.get(S_LOW_WATERMARK), pyr_iadd_imm(b, sp1, uint64_t(-8))));
        pyr_pop_if(b, many);
      }
      pyr_push_else(b, down);
      {
        // Coming back up: the hit child after prev, or none when prev was
        // the last or is no longer among the hit children.
        pyr_def *a = pyr_ixor(b, pyr_imul(b, pyr_isub(b, prev, r1), s.imm(SLOT_ONES)), w);
        pyr_def *c = pyr_iadd(b, a, s.imm(SLOT_BORROW));
        // Clamping keeps the shift count 29 - p between 0 and 21.
        pyr_def *p = pyr_umin(b, pyr_umax(b, pyr_iand(b, w, s.imm(31)), s.imm(8)), s.imm(29));
        pyr_def *filled = pyr_ushr(b, s.imm(0xffffffffu), pyr_isub(b, s.imm(29), p));
        pyr_def *bits = pyr_iand(b, pyr_iand(b, c, pyr_inot(b, a)), pyr_iand(b, filled, s.imm(SLOT_TOPS)));
        pyr_def *found = pyr_iand(b, pyr_ine(b, bits, s.imm(0)), pyr_ult(b, pyr_isub(b, prev, r1), s.imm(8)));
        // Without a match k is forced to 10, the value for a last child, so both cases end in
        // KO_RQ_NO_NODE and the walk keeps climbing.
        pyr_def *k = pyr_bcsel(b, found, pyr_find_lsb(b, bits), s.imm(10));
        pyr_def *next = pyr_iadd(b, r1, pyr_iand(b, pyr_ushr(b, w, pyr_iadd_imm(b, k, uint64_t(-5))), s.imm(7)));
        s.put(S_CURRENT, pyr_bcsel(b, eq(k, 10), s.imm(KO_RQ_NO_NODE), next));
      }
      pyr_pop_if(b, down);
      pyr_pop_if(b, hit);
    }
    pyr_pop_if(b, leaf);
  }
  pyr_pop_loop(b, loop);
  return pyr_load_var(b, incomplete);
}

pyr_def *lower_load(rq_access &s, pyr_intrinsic_instr *intr) {
  pyr_builder *b = s.b;
  // The committed flag picks the record. Most cases return a stored field; the others derive
  // theirs from type bits, the flags word or the instance's record.
  const unsigned rec = pyr_intrinsic_get(intr, PYR_INTRINSIC_COMMITTED) ? S_CLOSEST : S_CANDIDATE;
  const unsigned column = pyr_intrinsic_get(intr, PYR_INTRINSIC_COLUMN);
  // Matrices are stored as three rows of 16 bytes, so one column is gathered with three
  // single-dword loads. For first 80 and column 1 the offsets are 84, 100 and 116.
  auto matrix_column = [&](uint32_t first) {
    pyr_def *r = pyr_iadd_imm(b, s.get(rec, I_INSTANCE), 1);
    pyr_def *v[3];
    for (unsigned i = 0; i < 3; i++) v[i] = s.load_tlas(r, first + 16 * i + 4 * column, 1);
    return pyr_vec(b, v, 3);
  };
  switch (pyr_intrinsic_get(intr, PYR_INTRINSIC_RAY_QUERY_VALUE)) {
  case 0: {
    pyr_def *type = s.get(rec, I_TYPE);
    // A candidate reports 0 for a triangle and 1 for a box. A committed hit adds one, giving 1 or
    // 2, which leaves 0 for no hit.
    pyr_def *box = pyr_iand(b, pyr_ushr(b, type, s.imm(11)), s.imm(1));
    if (rec == S_CANDIDATE) return box;
    return pyr_iadd(b, box, pyr_b2i32(b, pyr_ieq(b, pyr_iand(b, type, s.imm(TYPE_NO_HIT)), s.imm(0))));
  }
  case 1: return s.get(rec, I_T);
  case 2: return s.load_tlas(pyr_iadd_imm(b, s.get(rec, I_INSTANCE), 1), 8, 1);
  case 3: return s.get(rec, I_INSTANCE);
  case 4: return s.get(rec, I_SBT);
  case 5: return s.get(rec, I_GEOM);
  case 6: return s.get(rec, I_PRIM);
  case 7: return s.get(rec, I_BARY);
  case 8: return pyr_ieq(b, pyr_iand(b, s.get(rec, I_TYPE), s.imm(TYPE_BACK_FACE)), s.imm(0));
  case 9: return s.get(rec, I_DIR);
  case 10: return s.get(rec, I_ORIGIN);
  case 11: return matrix_column(80);
  // Byte 16 is the matrix the traversal uses to bring the ray into object space; the one at 80
  // fills the record up to byte 128.
  case 12: return matrix_column(16);
  case 13:
    // True for a box candidate without the not-opaque bit; the back-face bit is left out of the
    // mask and does not matter.
    return pyr_ieq(b, pyr_iand(b, s.get(S_CANDIDATE, I_TYPE), s.imm(TYPE_NO_HIT | TYPE_NOT_OPAQUE | TYPE_BOX)),
                   s.imm(TYPE_BOX));
  case 14: return s.get(S_TMIN);
  // Returns the 12 bits above the resume state, undoing the shift made in lower_initialize.
  case 15: return pyr_iand(b, pyr_ushr(b, s.get(S_FLAGS), s.imm(4)), s.imm(0xfff));
  case 16: return s.get(S_WORLD_DIR);
  default: return s.get(S_WORLD_ORIGIN);
  }
}

bool is_rq(pyr_intrinsic_op op) {
  return op == pyr_intrinsic_rq_initialize || op == pyr_intrinsic_rq_proceed || op == pyr_intrinsic_rq_load ||
         op == pyr_intrinsic_rq_confirm_intersection || op == pyr_intrinsic_rq_generate_intersection ||
         op == pyr_intrinsic_rq_terminate;
}

// The query variable when the deref names it directly.
pyr_variable *direct_var(pyr_def *query) {
  pyr_instr *i = pyr_def_instr(query);
  if (i->type != pyr_instr_type_deref) return nullptr;
  pyr_deref_instr *d = pyr_instr_as_deref(i);
  return d->deref_type == pyr_deref_type_var ? d->var : nullptr;
}

// Loads that read the structure's instance data through its descriptor when
// the initialize dominating them took the structure from one.
void descriptor_prepass(pyr_function_impl *impl, rq_table *table) {
  // Blocks are visited in order, so rec.init is the latest initialize met before the intrinsic at
  // hand. Queries reached through an array or a cast have no direct variable and are skipped, so
  // their loads use the saved address.
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_intrinsic) continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      pyr_variable *var = is_rq(intr->intrinsic) ? direct_var(intr->src[0].def) : nullptr;
      auto it = var ? table->vars.find(var) : table->vars.end();
      if (it == table->vars.end()) continue;
      rq_record &rec = it->second;
      if (intr->intrinsic == pyr_intrinsic_rq_initialize) {
        rec.init = intr;
        pyr_instr *as = pyr_def_instr(intr->src[1].def);
        // Accepted only when the source is directly the result of a descriptor load; an address
        // that went through other instructions gives null.
        rec.desc = as->type == pyr_instr_type_intrinsic &&
                           pyr_instr_as_intrinsic(as)->intrinsic == pyr_intrinsic_load_vulkan_descriptor
                       ? pyr_instr_as_intrinsic(as)
                       : nullptr;
      } else if ((intr->intrinsic == pyr_intrinsic_rq_load || intr->intrinsic == pyr_intrinsic_rq_proceed) &&
                 rec.init && rec.desc && pyr_block_dominates(rec.init->instr.block, block)) {
        table->desc[intr] = rec.desc;
      }
    }
  }
}

bool lower_intrinsic(pyr_builder *b, pyr_intrinsic_instr *intr, rq_table *table) {
  b->cursor = pyr_before_instr(&intr->instr);
  rq_record *rec = nullptr;
  // Returning false here leaves the intrinsic in place, since its query does not lead to a known
  // variable.
  rq_access s = {b, get_rq_deref(b, table, intr->src[0].def, &rec), nullptr};
  if (!s.rq) return false;
  auto d = table->desc.find(intr);
  if (d != table->desc.end()) s.desc = &d->second->def;
  pyr_def *result = nullptr;
  switch (intr->intrinsic) {
  case pyr_intrinsic_rq_initialize:
    if (rec->desc && rec->init == intr) s.desc = &rec->desc->def;
    lower_initialize(s, intr);
    break;
  case pyr_intrinsic_rq_proceed: {
    // A query that has ended skips the walk, and the reload after the branch then yields false.
    // Reading the field back also avoids merging values from the two paths.
    pyr_if *nif = pyr_push_if(b, s.get(S_INCOMPLETE));
    s.put(S_INCOMPLETE, build_ray_traversal(s));
    pyr_pop_if(b, nif);
    result = s.get(S_INCOMPLETE);
    break;
  }
  case pyr_intrinsic_rq_confirm_intersection:
    s.copy_candidate_to_closest();
    s.terminate_on_first_hit();
    break;
  case pyr_intrinsic_rq_generate_intersection: {
    pyr_def *t = intr->src[1].def;
    // Both ends count: a distance equal to the minimum or to the current closest hit is accepted,
    // and anything outside is ignored.
    pyr_def *in = pyr_iand(b, pyr_fge(b, s.get(S_CLOSEST, I_T), t), pyr_fge(b, t, s.get(S_TMIN)));
    pyr_if *nif = pyr_push_if(b, in);
    s.copy_candidate_to_closest();
    s.terminate_on_first_hit();
    // Must follow the copy, which has just overwritten this field with the candidate's distance.
    s.put(S_CLOSEST, I_T, t);
    pyr_pop_if(b, nif);
    break;
  }
  case pyr_intrinsic_rq_terminate: s.put(S_INCOMPLETE, pyr_imm_bool(b, false)); break;
  case pyr_intrinsic_rq_load: result = lower_load(s, intr); break;
  default: return false;
  }
  // Uses are moved to the new value before the intrinsic is removed; operations without a result
  // skip this.
  if (result) pyr_def_rewrite_uses(&intr->def, result);
  pyr_instr_remove_v(&intr->instr);
  pyr_instr_free(&intr->instr);
  return true;
}

} // namespace

// Shader-level queries are mapped first, as a function may use them alongside its own locals. The
// result says whether a query variable was found, not whether an intrinsic was rewritten.
bool ko_pyr_lower_ray_queries(pyr_shader *shader) {
  rq_table table;
  bool found = false;
  pyr_foreach_shader_variable(var, shader) {
    if (!var->data.ray_query) continue;
    lower_ray_query(shader, nullptr, var, &table);
    found = true;
  }
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_variable(var, &impl->locals) {
      if (!var->data.ray_query) continue;
      lower_ray_query(shader, impl, var, &table);
      found = true;
    }
    // The prepass queries dominance, and it must run before the rewriting below, which removes the
    // intrinsics it looks at.
    pyr_metadata_require(impl, pyr_metadata_dominance);
    descriptor_prepass(impl, &table);
    pyr_builder b = pyr_builder_create(impl);
    bool progress = false;
    // The safe iterators are needed because lowering removes the current instruction and splits
    // blocks by inserting branches and loops.
    pyr_foreach_block_safe(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic || !is_rq(pyr_instr_as_intrinsic(instr)->intrinsic)) continue;
        progress |= lower_intrinsic(&b, pyr_instr_as_intrinsic(instr), &table);
      }
    }
    // No metadata is kept after progress, since the new control flow invalidates the dominance
    // information.
    pyr_progress(progress, impl, pyr_metadata_none);
  }
  if (found) pyr_lower_continue_constructs(shader);
  return found;
}
