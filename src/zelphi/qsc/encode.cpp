/*
 * The instruction encoder: back-end IR instructions to 64-bit words.
 *
 * Each instruction is turned into the field values of one instruction of the
 * description, and the description's packer builds the word; so the case
 * conditions and fixed bits are those the decoder reads. An instruction that
 * cannot be encoded (no form on the generation, a value that does not fit,
 * an operand the form does not take) fails with a message: it never becomes
 * a zero word or a different operand.
 *
 * The most frequent instructions are first offered to direct encoders that
 * put their fields where the description's plan is checked to put them; the
 * word is the same, and whatever they do not take goes the way above.
 */
#include <string.h>

#include <cstddef>
#include <list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"
#include "util/ralloc.h"
#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/isa_names.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

struct EncodeFailure {
   std::string message;
};

[[noreturn]] void
fail(const std::string &msg)
{
   throw EncodeFailure{msg};
}

/* A field's or a format's name, numbered when the encoder is compiled: the
 * packer matches fields by number, and a name the description does not hold
 * does not build. */
struct Field {
   uint16_t id;
   const char *name;
   consteval Field(const char *s) : id(number(s)), name(s) {}
   constexpr Field(uint16_t i, const char *s) : id(i), name(s) {}
   static consteval uint16_t number(const char *s)
   {
      int i = isa_name_index(isa_field_names, s);
      if (i < 0)
         throw "not a field of the description";
      return (uint16_t)i;
   }
};

struct Form {
   uint16_t id; /* ISA_NAME_NONE: not a format of the description */
   const char *name;
   consteval Form(const char *s) : id(number(s)), name(s) {}
   constexpr Form(uint16_t i, const char *s) : id(i), name(s) {}
   static consteval uint16_t number(const char *s)
   {
      int i = isa_name_index(isa_form_names, s);
      if (i < 0)
         throw "not a format of the description";
      return (uint16_t)i;
   }
};

[[noreturn, gnu::cold]] void
no_form(Form form, uint32_t gpu_id)
{
   if (form.id == ISA_NAME_NONE)
      fail(std::string("no instruction ") + form.name);
   fail(std::string(form.name) + " does not exist on generation " + std::to_string(gpu_id / 100));
}

const isa_bitset *
form_bitset(Form form, uint32_t gpu_id)
{
   if (form.id != ISA_NAME_NONE)
      for (const isa_bitset *const *b = isa_forms_by_name[form.id]; *b; b++)
         if (gpu_id >= (*b)->gen_min && gpu_id <= (*b)->gen_max)
            return *b;
   no_form(form, gpu_id);
}

struct Enc;
struct SrcLeafMemo;

/* The sub-formats of one instruction: a few in place, more on the heap; each
 * stays where it was made, since its value points at it. */
struct EncPool {
   static constexpr unsigned kInline = 8, kLeaves = 16;
   alignas(std::max_align_t) unsigned char storage[kInline][1024];
   unsigned count = 0;
   std::list<Enc> more;
   /* sub-formats packed as they were set, which hold no values; written
    * before they are read */
   union Leaves {
      Leaves() {}
      isa_encode_fields f[kLeaves];
   } leaves;
   unsigned num_leaves = 0;
   /* whether a sub-format in place moved its values to the heap: only
    * then has one of them anything to free */
   bool spilled = false;

   EncPool() = default;
   EncPool(const EncPool &) = delete;
   EncPool &operator=(const EncPool &) = delete;
   ~EncPool();
   Enc &make(Form form, uint32_t gpu);
   [[gnu::noinline]] Enc &make_more(Form form, uint32_t gpu);
   Enc &at(unsigned i) { return *std::launder(reinterpret_cast<Enc *>(storage[i])); }
   void build();
};

/* Field values of one format. The values stay inline unless a format has
 * more than a few, and are written before they are read. */
struct Enc {
   static constexpr unsigned kInline = 24;
   const isa_bitset *bitset = nullptr;
   uint32_t gpu_id = 0;
   unsigned count = 0;
   union Values {
      Values() {}
      isa_encode_value v[kInline];
   } inline_values;
   std::vector<isa_encode_value> more;
   EncPool *pool;
   isa_encode_fields fields = {};
   /* Of the instruction's format: each value's slot in its straight-line
    * packer, found as it is set, so that the packer need not look for them
    * (null once the values move to the heap). A name without a slot (0xff)
    * sets a bit above the slots, and one set twice sets one bit for two
    * values: the packer would refuse both, and is not called then. */
   const uint8_t *slot_of = nullptr;
   const isa_encode_value **slots = nullptr; /* 256 of them */
   uint64_t have = 0;
   /* Or, tried first, no value records at all: each value, sub-format and
    * 32-bit immediate flag only in its slot (64 of each), for the packer
    * that takes them so. */
   uint64_t *slot_values = nullptr;
   const isa_encode_fields **slot_subs = nullptr;
   uint64_t imm32_slots = 0;

   Enc(Form form, uint32_t gpu, EncPool *p) : bitset(form_bitset(form, gpu)), gpu_id(gpu), pool(p) {}
   Enc(Form form, uint32_t gpu, EncPool *p, const isa_encode_value **s) : Enc(form, gpu, p)
   {
      if (bitset->direct_slots && bitset->num_slots < 64) {
         slot_of = bitset->slot_of;
         slots = s;
      }
   }
   Enc(const isa_bitset *b, uint32_t gpu, EncPool *p, uint64_t *values, const isa_encode_fields **subs)
      : bitset(b), gpu_id(gpu), pool(p)
   {
      slot_of = bitset->slot_of;
      slot_values = values;
      slot_subs = subs;
   }
   /* the format when its packer takes its values by slot, or null */
   static const isa_bitset *by_slot(Form form, uint32_t gpu)
   {
      const isa_bitset *b = form_bitset(form, gpu);
      return b->direct_values && b->num_slots < 64 ? b : nullptr;
   }

   /* every instruction sets a few dozen values: written in place, without
    * their names, which the packer reads only for values it has no number
    * of */
   void push(Field f, uint64_t v, const isa_encode_fields *sub, bool imm32)
   {
      if (slot_values) {
         /* a name without a slot lands above the slots, one set twice
          * leaves fewer bits than values: either refuses the packing */
         unsigned i = slot_of[f.id] & 63;
         slot_values[i] = v;
         slot_subs[i] = sub;
         have |= UINT64_C(1) << i;
         if (imm32)
            imm32_slots |= UINT64_C(1) << i;
         count++;
         return;
      }
      if (count < kInline) [[likely]] {
         isa_encode_value &d = inline_values.v[count++];
         d.value = v;
         d.sub = sub;
         d.imm32 = imm32;
         d.id = f.id;
         if (slot_of) {
            unsigned i = slot_of[f.id];
            slots[i] = &d;
            have |= UINT64_C(1) << (i & 63);
         }
      } else {
         push_more({nullptr, v, sub, imm32, f.id});
      }
   }
   [[gnu::noinline]] void push_more(isa_encode_value v)
   {
      slot_of = nullptr;
      pool->spilled = true;
      if (count == kInline)
         more.assign(inline_values.v, inline_values.v + kInline);
      more.push_back(v);
      count++;
   }
   Enc &set(Field f, uint64_t v)
   {
      push(f, v, nullptr, false);
      return *this;
   }
   Enc &imm(Field f, uint32_t v)
   {
      push(f, v, nullptr, true);
      return *this;
   }
   Enc &sub(Field f, Form form, uint64_t value = 0)
   {
      Enc &s = pool->make(form, gpu_id);
      push(f, value, &s.fields, false);
      return s;
   }
   /* A sub-format whose one or two values (no sub-formats, no 32-bit
    * immediates) are all set here, in its plan's order: packed now, as
    * isa_encode_prepack would pack it, or else made like any other. */
   void leaf(Field f, Form form, uint64_t value, Field a, uint64_t va)
   {
      const isa_leaf_value lv[1] = {{a.id, va}};
      leaf(f, form, value, lv, 1);
   }
   void leaf(Field f, Form form, uint64_t value, Field a, uint64_t va, Field b, uint64_t vb)
   {
      const isa_leaf_value lv[2] = {{a.id, va}, {b.id, vb}};
      leaf(f, form, value, lv, 2);
   }
   void leaf(Field f, Form form, uint64_t value, const isa_leaf_value *lv, unsigned n)
   {
      const isa_bitset *b = form_bitset(form, gpu_id);
      uint64_t word;
      if (pool->num_leaves < EncPool::kLeaves && isa_encode_pack_leaf(b, lv, n, gpu_id, &word)) [[likely]] {
         push_packed(f, value, b, word);
         return;
      }
      leaf_as_sub(f, form, value, lv, n);
   }
   /* a leaf packed on the spot: the pool has room for it */
   void push_packed(Field f, uint64_t value, const isa_bitset *b, uint64_t word)
   {
      isa_encode_fields &l = pool->leaves.f[pool->num_leaves++];
      l.bitset = b;
      l.count = 0;
      l.values = nullptr;
      l.packed = true;
      l.word = word;
      push(f, value, &l, false);
   }
   void src_leaf(Field f, Form form, const qsc_reg *r, bool with_absneg, unsigned absneg = 0);
   [[gnu::noinline]] void src_leaf_miss(Field f, Form form, const qsc_reg *r, bool with_absneg, unsigned absneg,
                                        SrcLeafMemo *m, uint64_t key);
   void cat1_dst_gpr(const qsc_reg *d, unsigned v);
   [[gnu::noinline]] void src_sub(Field f, Form form, const qsc_reg *r, bool with_absneg, unsigned absneg,
                                  unsigned last);
   [[gnu::noinline]] void leaf_as_sub(Field f, Form form, uint64_t value, const isa_leaf_value *lv, unsigned n)
   {
      Enc &s = sub(f, form, value);
      for (unsigned k = 0; k < n; k++)
         s.set(Field(lv[k].id, isa_field_names[lv[k].id].data()), lv[k].value);
   }
   void build_one()
   {
      fields.bitset = bitset;
      fields.count = count;
      fields.values = count > kInline ? more.data() : inline_values.v;
   }
   /* of the instruction's format: builds its sub-formats too */
   const isa_encode_fields *build()
   {
      pool->build();
      build_one();
      return &fields;
   }
   /* once its sub-formats are built: the word from the values by slot,
    * or false where the values are to be encoded again as records */
   bool pack_values(uint64_t *word) const
   {
      return (unsigned)__builtin_popcountll(have) == count && !(have >> bitset->num_slots) &&
             bitset->direct_values(bitset, gpu_id, slot_values, slot_subs, have, imm32_slots, word);
   }
   /* once built: the word from the slots, or false where the packer
    * decides (the format exists on gpu_id, and there are at most kInline
    * values, as the straight-line packer checks) */
   bool pack_slots(uint64_t *word) const
   {
      return slot_of && (unsigned)__builtin_popcountll(have) == count && !(have >> bitset->num_slots) &&
             bitset->direct_slots(bitset, &fields, gpu_id, nullptr, slots, have, word);
   }
};

static_assert(sizeof(Enc) <= 1024 && alignof(Enc) <= alignof(std::max_align_t));

/* the heap's path out of line: the common one then saves no registers */
Enc &
EncPool::make(Form form, uint32_t gpu)
{
   if (count >= kInline) [[unlikely]]
      return make_more(form, gpu);
   Enc *e = new (storage[count]) Enc(form, gpu, this);
   count++;
   return *e;
}

Enc &
EncPool::make_more(Form form, uint32_t gpu)
{
   Enc *e = &more.emplace_back(form, gpu, this);
   count++;
   return *e;
}

/* A sub-format is made after its parent: backwards, each is built and
 * packed ahead after the sub-formats it holds. */
void
EncPool::build()
{
   if (!count)
      return;
   for (auto it = more.rbegin(); it != more.rend(); ++it) {
      it->build_one();
      isa_encode_prepack(&it->fields, it->gpu_id);
   }
   for (unsigned i = count < kInline ? count : kInline; i-- > 0;) {
      at(i).build_one();
      isa_encode_prepack(&at(i).fields, at(i).gpu_id);
   }
}

EncPool::~EncPool()
{
   if (spilled)
      for (unsigned i = 0; i < count && i < kInline; i++)
         at(i).~Enc();
}

struct State {
   uint32_t gpu_id;
   const qsc_instr *instr;
};

bool
has(const qsc_instr *i, uint32_t f)
{
   return (i->flags & f) != 0;
}

[[noreturn, gnu::cold]] void
missing(const char *what, unsigned n)
{
   fail(std::string(what) + " " + std::to_string(n) + " is missing");
}

/* in line up to the failure, which makes a message */
inline const qsc_reg *
src(const qsc_instr *i, unsigned n)
{
   if (n >= i->num_srcs || !i->srcs[n]) [[unlikely]]
      missing("source", n);
   return i->srcs[n];
}

inline const qsc_reg *
dst(const qsc_instr *i, unsigned n = 0)
{
   if (n >= i->num_dsts || !i->dsts[n]) [[unlikely]]
      missing("destination", n);
   return i->dsts[n];
}

/* The 8-bit register field: a0 and p0 numbers whole, others their low 8 bits. */
unsigned
reg_bits(const qsc_reg *r)
{
   if (r->num >= 244 && r->num <= 251)
      return r->num;
   if (r->num > 255)
      fail("register number " + std::to_string(r->num) + " does not fit");
   return r->num & 0xff;
}

void
gpr(Enc &e, Field name, const qsc_reg *r, Form form = "#reg-gpr")
{
   if (r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV))
      fail(std::string(name.name) + " must be a register");
   unsigned v = reg_bits(r);
   e.leaf(name, form, v, "SWIZ", v & 3, "GPR", v >> 2);
}

/* The words src_leaf packed, per thread: a source's word depends only on
 * the generation, the format, the register and its flags, and a shader
 * reads the same registers over and over. */
struct SrcLeafMemo {
   uint64_t key; /* 0: empty (a generation is never 0) */
   const isa_bitset *bitset;
   uint64_t word;
};
constexpr unsigned kSrcLeafBits = 10;
thread_local SrcLeafMemo src_leaf_memos[1u << kSrcLeafBits];

/* A register source's sub-format, of the values SRC (the register, set as
 * gpr() sets it), LAST and, where the format has it, ABSNEG, set in that
 * order (its plan's): packed now with the register's word when both pack as
 * leaves, or else made like any other. In line up to the memo, which most
 * sources find their word in. */
[[gnu::always_inline]] inline void
Enc::src_leaf(Field f, Form form, const qsc_reg *r, bool with_absneg, unsigned absneg)
{
   const unsigned flags = r->flags;
   if ((flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV)) || r->num > 255 ||
       pool->num_leaves >= EncPool::kLeaves || absneg > 3) [[unlikely]]
      return src_leaf_miss(f, form, r, with_absneg, absneg, nullptr, 0);
   /* the generation below 2^32; below 256, r->num is reg_bits() */
   const uint64_t key = gpu_id | (uint64_t)form.id << 32 | (uint64_t)r->num << 48 |
                        (uint64_t)((flags & QSC_REG_LAST_USE) != 0) << 56 | (uint64_t)with_absneg << 57 |
                        (uint64_t)absneg << 58;
   SrcLeafMemo *m = &src_leaf_memos[(key * UINT64_C(0x9e3779b97f4a7c15)) >> (64 - kSrcLeafBits)];
   if (m->key == key) [[likely]] {
      push_packed(f, 0, m->bitset, m->word);
      return;
   }
   src_leaf_miss(f, form, r, with_absneg, absneg, m, key);
}

/* src_leaf past the memo: m (null: no memo) is where the word goes */
void
Enc::src_leaf_miss(Field f, Form form, const qsc_reg *r, bool with_absneg, unsigned absneg, SrcLeafMemo *m,
                   uint64_t key)
{
   const bool not_gpr = r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV);
   if (not_gpr || r->num > 255) [[unlikely]] {
      /* the failures in their order: the format's, then the register's */
      form_bitset(form, gpu_id);
      if (not_gpr)
         fail("SRC must be a register");
   }
   const unsigned v = reg_bits(r);
   const unsigned last = (r->flags & QSC_REG_LAST_USE) != 0;
   if (pool->num_leaves >= EncPool::kLeaves) [[unlikely]]
      return src_sub(f, form, r, with_absneg, absneg, last);
   const isa_bitset *b = form_bitset(form, gpu_id);
   const isa_bitset *rb = form_bitset("#reg-gpr", gpu_id);
   const isa_leaf_value rv[2] = {{Field("SWIZ").id, v & 3}, {Field("GPR").id, v >> 2}};
   isa_leaf_value lv[3] = {{Field("SRC").id, 0}, {Field("LAST").id, last}, {Field("ABSNEG").id, absneg}};
   uint64_t word;
   if (isa_encode_pack_leaf(rb, rv, 2, gpu_id, &lv[0].value)) [[likely]] {
      lv[0].sub = rb;
      if (isa_encode_pack_leaf(b, lv, with_absneg ? 3 : 2, gpu_id, &word)) [[likely]] {
         if (m)
            *m = {key, b, word};
         push_packed(f, 0, b, word);
         return;
      }
   }
   src_sub(f, form, r, with_absneg, absneg, last);
}

/* src_leaf's sub-format made like any other */
void
Enc::src_sub(Field f, Form form, const qsc_reg *r, bool with_absneg, unsigned absneg, unsigned last)
{
   Enc &s = sub(f, form);
   gpr(s, "SRC", r);
   s.set("LAST", last);
   if (with_absneg)
      s.set("ABSNEG", absneg);
}

void
flags_common(Enc &e, const qsc_instr *i, bool ss, bool eq)
{
   e.set("SY", has(i, QSC_INSTR_SY)).set("JP", has(i, QSC_INSTR_JP));
   if (ss)
      e.set("SS", has(i, QSC_INSTR_SS));
   else if (has(i, QSC_INSTR_SS))
      fail("(ss) is not encodable here");
   if (eq)
      e.set("EQ", has(i, QSC_INSTR_EQ));
}

bool
is_half(const qsc_reg *r)
{
   return r->flags & QSC_REG_HALF;
}

bool
is_p0(const qsc_reg *r)
{
   return r->num >= 248 && r->num <= 251;
}

/* ------------------------------------------------------------ category 0 */

void
encode_cat0(Enc &e, const qsc_instr *i, const char *name)
{
   std::string_view n = name; /* compared with literals: no copy, lengths first */
   if (n == "brax")
      return;
   flags_common(e, i, true, false);
   auto immed = [&] { e.imm("IMMED", (uint32_t)i->cat0.immed); };
   if (n == "kill" || n == "br" || n == "bany" || n == "ball" || n == "brao" || n == "braa") {
      e.set("EQ", has(i, QSC_INSTR_EQ));
      e.set("INV1", i->cat0.invert_first != 0).set("COMP1", src(i, 0)->num & 3);
      if (n != "kill")
         immed();
      if (n == "brao" || n == "braa")
         e.set("INV2", i->cat0.invert_second != 0).set("COMP2", src(i, 1)->num & 3);
   } else if (n == "brac") {
      e.set("EQ", has(i, QSC_INSTR_EQ)).set("INDEX", i->cat0.brac_index);
      immed();
   } else if (n == "jump" || n == "call" || n == "bkt" || n == "getone" || n == "shps" || n == "getlast") {
      immed();
      if (n == "getlast")
         e.set("W", 2);
   } else {
      e.set("EQ", has(i, QSC_INSTR_EQ))
         .set("EOLM", has(i, QSC_INSTR_EOLM))
         .set("EOGM", has(i, QSC_INSTR_EOGM))
         .set("EOSTSC", has(i, QSC_INSTR_EOSTSC))
         .set("REPEAT", i->repeat);
   }
}

/* ------------------------------------------------------------ category 1 */

void
cat1_flags(Enc &e, const qsc_instr *i, bool typed)
{
   flags_common(e, i, true, false);
   e.set("UL", has(i, QSC_INSTR_UL)).set("DM", has(i, QSC_INSTR_SAT)).set("ROUND", i->cat1.rounding);
   if (typed)
      e.set("SRC_TYPE", i->cat1.from_type).set("DST_TYPE", i->cat1.to_type);
}

/* The words of moves' register destinations, per thread by register: the
 * destination's sub-format reads the move's DST_REL, so it is packed with
 * the move, to the same word in every move of a format and generation. */
struct Cat1DstMemo {
   const isa_bitset *parent; /* null: empty */
   uint32_t gpu_id, reg;
   const isa_bitset *bitset;
   uint64_t word;
};
constexpr unsigned kCat1DstBits = 10;
thread_local Cat1DstMemo cat1_dst_memos[1u << kCat1DstBits];

/* the field of a format (and its parents) by name, when it has one alone */
const isa_field *
only_field(const isa_bitset *b, uint16_t id)
{
   const isa_field *found = nullptr;
   for (; b; b = b->parent)
      for (unsigned c = 0; c < b->num_cases; c++)
         for (unsigned k = 0; k < b->cases[c]->num_fields; k++)
            if (b->cases[c]->fields[k].name_id == id) {
               if (found)
                  return nullptr;
               found = &b->cases[c]->fields[k];
            }
   return found;
}

/* the DST field of a move's format, for the last format asked about */
const isa_field *
cat1_dst_field(const isa_bitset *b)
{
   thread_local const isa_bitset *last = nullptr;
   thread_local const isa_field *field = nullptr;
   if (b != last) {
      field = only_field(b, Field("DST").id);
      last = b;
   }
   return field;
}

/* A move's register destination (v its register field): packed ahead as
 * the move's packer would pack it, from the values set so far (its
 * parameter DST_REL among them), or else a sub-format like any other. */
void
Enc::cat1_dst_gpr(const qsc_reg *d, unsigned v)
{
   const bool ahead = slot_values && pool->num_leaves < EncPool::kLeaves &&
                     !(d->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV));
   if (!ahead) [[unlikely]] {
      gpr(sub("DST", "#cat1-dst", v), "DST", d);
      return;
   }
   const uint64_t h = ((uintptr_t)bitset ^ (uint64_t)gpu_id << 40 ^ v) * UINT64_C(0x9e3779b97f4a7c15);
   Cat1DstMemo *m = &cat1_dst_memos[h >> (64 - kCat1DstBits)];
   if (m->parent == bitset && m->gpu_id == gpu_id && m->reg == v) [[likely]] {
      push_packed("DST", v, m->bitset, m->word);
      return;
   }
   /* sub() in two steps: the sub-format made, then its value set, as a
    * word when the packer's way packs it */
   Enc &s = pool->make("#cat1-dst", gpu_id);
   gpr(s, "DST", d);
   const isa_field *fd = cat1_dst_field(bitset);
   uint64_t word;
   if (fd && fd->type == ISA_TYPE_BITSET && fd->bitsets && fd->bitsets[0] == s.bitset &&
       pool->num_leaves < EncPool::kLeaves) {
      s.build_one();
      if (isa_values_sub(&s.fields, fd->bitsets, fd->params, bitset->slot_of, slot_values, have, nullptr, 0, gpu_id,
                         &word)) {
         *m = {bitset, gpu_id, v, s.bitset, word};
         push_packed("DST", v, s.bitset, word);
         return;
      }
   }
   push("DST", v, &s.fields, false);
}

void
cat1_dst(Enc &e, const qsc_reg *d)
{
   if (d->flags & QSC_REG_RELATIV) {
      unsigned off = (unsigned)d->array.offset;
      if (off > 0xff)
         fail("relative destination offset does not fit");
      e.set("DST_REL", 1);
      e.leaf("DST", "#cat1-dst", off, "OFFSET", off);
   } else {
      e.set("DST_REL", 0);
      e.cat1_dst_gpr(d, reg_bits(d));
   }
}

void
encode_cat1(Enc &e, const qsc_instr *i, const char *name)
{
   std::string_view n = name;
   cat1_flags(e, i, n != "movmsk");
   if (n == "swz" || n == "gat" || n == "sct") {
      static constexpr Field dn[] = {"DST0", "DST1", "DST2", "DST3"};
      static constexpr Field sn[] = {"SRC0", "SRC1", "SRC2", "SRC3"};
      unsigned nd = n == "swz" ? 2 : n == "gat" ? 1 : 4, ns = n == "swz" ? 2 : n == "gat" ? 4 : 1;
      for (unsigned k = 0; k < nd; k++)
         gpr(e.sub(dn[k], "#cat1-multi-dst"), "REG", dst(i, k));
      for (unsigned k = 0; k < ns; k++)
         gpr(e.sub(sn[k], "#cat1-multi-src"), "REG", src(i, k));
      return;
   }
   if (n == "movmsk") {
      e.set("REPEAT", i->repeat);
      cat1_dst(e, dst(i));
      return;
   }
   e.set("REPEAT", i->repeat);
   const qsc_reg *s = src(i, 0);
   e.set("SRC_R", (s->flags & QSC_REG_R) || has(i, QSC_INSTR_U));
   if (n == "mova-r-immed" || n == "mova-r-gpr") {
      if (i->cat1.from_type != QSC_TYPE_S16 || i->cat1.to_type != QSC_TYPE_S16)
         fail("mova.r takes only s16 types");
      e.set("R0", i->cat1.r0).set("R1", i->cat1.r1);
      if (n == "mova-r-immed")
         e.set("SRC", s->uim_val);
      else
         gpr(e, "SRC", s);
      return;
   }
   cat1_dst(e, dst(i));
   /* a direct form takes only the source it names */
   bool want_imm = n == "mov-immed", want_const = n == "mov-const" || n == "mov-relconst";
   bool want_rel = n == "mov-relgpr" || n == "mov-relconst";
   if (!want_imm && !want_const && !want_rel && (s->flags & (QSC_REG_IMMED | QSC_REG_CONST | QSC_REG_RELATIV)))
      fail(std::string(n) + " takes a register source");
   if ((want_imm != !!(s->flags & QSC_REG_IMMED)) || (want_rel != !!(s->flags & QSC_REG_RELATIV)) ||
       (want_const != !!(s->flags & QSC_REG_CONST)))
      fail("the source does not fit " + std::string(n));
   if (n == "mov-immed") {
      /* a signed 16-bit immediate is its low 16 bits, whichever way the
       * value above them was written (0xfffb and -5 alike) */
      uint32_t v = s->uim_val;
      if (i->cat1.from_type == QSC_TYPE_S16)
         v = (uint32_t)(int32_t)(int16_t)v;
      e.sub("SRC", "#cat1-immed-src").imm("IMMED", v);
   } else if (n == "mov-const") {
      if (s->num > 0x7ff)
         fail("constant c" + std::to_string(s->num / 4) + " does not fit");
      e.sub("SRC", "#cat1-const-src").leaf("CONST", "#reg-const", 0, "SWIZ", s->num & 3, "CONST", s->num >> 2);
   } else if (n == "mov-relgpr" || n == "mov-relconst") {
      e.sub("SRC", n == "mov-relgpr" ? Form("#cat1-relgpr-src") : Form("#cat1-relconst-src"))
         .sub("SRC", n == "mov-relgpr" ? Form("#reg-relative-gpr") : Form("#reg-relative-const"))
         .imm("OFFSET", (uint32_t)(int32_t)s->array.offset);
   } else {
      e.src_leaf("SRC", "#cat1-gpr-src", s, false);
      if (n == "movs-immed") {
         if (!(src(i, 1)->flags & QSC_REG_IMMED))
            fail("movs-immed takes an immediate invocation");
         e.set("INVOCATION", src(i, 1)->uim_val);
      }
   }
}

/* ------------------------------------------------------- categories 2 and 4 */

bool
integer_immediate_opcode(const char *n)
{
   static const char *const ops[] = {"add.u",  "add.s",  "sub.u",   "sub.s",    "cmps.u",  "cmps.s",  "min.u",
                                     "min.s",  "max.u",  "max.s",   "absneg.s", "and.b",   "or.b",    "not.b",
                                     "xor.b",  "cmpv.u", "cmpv.s",  "mul.u24",  "mul.s24", "mull.u",  "bfrev.b",
                                     "clz.s",  "clz.b",  "shl.b",   "shr.b",    "ashr.b",  "bary.f",  "mgen.b",
                                     "getbit.b", "cbits.b", "flat.b"};
   for (const char *o : ops)
      if (!strcmp(o, n))
         return true;
   return false;
}

/* A property of a form's name: known by the name, and for the opcodes' own
 * names worked out once per process. */
template <bool (*by_name)(const char *)>
bool
opcode_name_is(uint32_t opc, const char *name)
{
   static const std::vector<bool> *by_opcode = [] {
      auto *v = new std::vector<bool>(QSC_OPC_META_END);
      for (uint32_t o = 0; o < QSC_OPC_META_END; o++) {
         const char *n = qsc_isa_opcode_name(o);
         (*v)[o] = n && by_name(n);
      }
      return v;
   }();
   if (opc < by_opcode->size() && name == qsc_isa_opcode_name(opc))
      return (*by_opcode)[opc];
   return by_name(name);
}

void
multisrc(Enc &e, Field field, const qsc_reg *r, uint32_t opc, const char *opname)
{
   unsigned absneg = ((r->flags & QSC_REG_NEGATE) ? 1 : 0) | ((r->flags & QSC_REG_ABSOLUTE) ? 2 : 0);
   if (r->flags & QSC_REG_IMMED) {
      if (opcode_name_is<integer_immediate_opcode>(opc, opname)) {
         e.sub(field, "#multisrc-immed").set("ABSNEG", absneg).imm("IMMED", r->uim_val);
      } else {
         if (r->uim_val > 11)
            fail("immediate " + std::to_string(r->uim_val) + " is not a float-table index");
         e.sub(field, is_half(r) ? Form("#multisrc-immed-flut-half") : Form("#multisrc-immed-flut-full"))
            .set("ABSNEG", absneg)
            .set("IMMED", r->uim_val);
      }
   } else if (r->flags & QSC_REG_RELATIV) {
      bool c = r->flags & QSC_REG_CONST;
      e.sub(field, c ? Form("#multisrc-relative-const") : Form("#multisrc-relative-gpr"))
         .set("ABSNEG", absneg)
         .sub("SRC", c ? Form("#reg-relative-const") : Form("#reg-relative-gpr"))
         .imm("OFFSET", (uint32_t)(int32_t)r->array.offset);
   } else if (r->flags & QSC_REG_CONST) {
      if (r->num > 0x7ff)
         fail("constant c" + std::to_string(r->num / 4) + " does not fit");
      /* set in the order of the format's plan, which packs them in one pass */
      Enc &c = e.sub(field, "#multisrc-const");
      c.leaf("SRC", "#reg-const", 0, "SWIZ", r->num & 3, "CONST", r->num >> 2);
      c.set("ABSNEG", absneg);
   } else {
      e.src_leaf(field, "#multisrc-gpr", r, true, absneg);
   }
}

/* SRC1_R and SRC2_R of categories 2 and 3: the nop count when the
 * instruction is not repeated and has one (or a source has (r)), else the
 * sources' (r) flags. */
void
repeat_bits(Enc &e, const qsc_instr *i, bool r0, bool r1)
{
   if (i->nop > 3)
      fail("nop count " + std::to_string(i->nop) + " does not fit");
   if (i->repeat == 0 && (i->nop || r0 || r1)) {
      e.set("SRC1_R", i->nop ? (i->nop & 1) : r0).set("SRC2_R", i->nop ? (i->nop >> 1) & 1 : r1);
   } else {
      if (i->nop)
         fail("a repeated instruction has no nop count");
      e.set("SRC1_R", r0).set("SRC2_R", r1);
   }
}

unsigned
dst_conv(const qsc_reg *d, const qsc_reg *s)
{
   return !is_p0(d) && (is_half(d) != is_half(s));
}

bool
cond_name(const char *name)
{
   static const char *const cond_ops[] = {"cmps.f", "cmpv.f", "cmps.u", "cmps.s", "cmpv.u", "cmpv.s",
                                          "mul.f.mul2", "add.f.mul2", "mul.f.div2", "add.f.div2"};
   for (const char *c : cond_ops)
      if (!strcmp(c, name))
         return true;
   return false;
}


void
encode_cat2(Enc &e, const qsc_instr *i, const char *name)
{
   const qsc_reg *d = dst(i);
   const qsc_reg *s0 = src(i, 0);
   bool two = i->num_srcs >= 2;
   flags_common(e, i, true, false);
   e.set("UL", has(i, QSC_INSTR_UL)).set("SAT", has(i, QSC_INSTR_SAT));
   repeat_bits(e, i, s0->flags & QSC_REG_R, two && (src(i, 1)->flags & QSC_REG_R));
   e.set("REPEAT", i->repeat);
   e.set("FULL", !is_half(s0)).set("DST_CONV", dst_conv(d, s0)).set("EI", (d->flags & QSC_REG_EI) != 0);
   unsigned dnum = (d->flags & QSC_REG_UNIFORM) ? 244 + (d->num & 3) : reg_bits(d);
   e.leaf("DST", "#dst-gpr-cat2", dnum, "SWIZ", dnum & 3, "GPR", dnum >> 2);
   multisrc(e, "SRC1", s0, i->opc, name);
   if (i->num_srcs >= 2)
      multisrc(e, "SRC2", src(i, 1), i->opc, name);
   /* whether the form has a condition field */
   if (opcode_name_is<cond_name>(i->opc, name))
      e.set("COND", i->cat2.cond);
}

void
encode_cat4(Enc &e, const qsc_instr *i, const char *name)
{
   const qsc_reg *d = dst(i), *s = src(i, 0);
   flags_common(e, i, true, false);
   e.set("UL", has(i, QSC_INSTR_UL)).set("SAT", has(i, QSC_INSTR_SAT)).set("REPEAT", i->repeat);
   e.set("SRC_R", (s->flags & QSC_REG_R) != 0).set("FULL", !is_half(s)).set("DST_CONV", dst_conv(d, s));
   gpr(e, "DST", d);
   multisrc(e, "SRC", s, i->opc, name);
}

/* ------------------------------------------------------------ category 3 */

void
cat3_src(Enc &e, Field field, const qsc_reg *r, const char *name, uint32_t gpu_id, bool immed_ok)
{
   std::string_view n = name;
   if (r->flags & QSC_REG_RELATIV) {
      bool c = r->flags & QSC_REG_CONST;
      e.sub(field, c ? Form("#cat3-src-relative-const") : Form("#cat3-src-relative-gpr"))
         .imm("OFFSET", (uint32_t)(int32_t)r->array.offset);
   } else if (r->flags & QSC_REG_IMMED) {
      if (immed_ok) {
         e.leaf(field, "#cat3-src-const-or-immed", 0, "IMMED", r->uim_val);
      } else if (gpu_id >= 800 && (n == "mad.f16" || n == "mad.f32" || n == "sel.f16" || n == "sel.f32")) {
         if (r->uim_val > 11)
            fail("immediate " + std::to_string(r->uim_val) + " is not a float-table index");
         e.leaf(field, "#cat3-src-flut", 0, "HALF", is_half(r), "IMMED", r->uim_val);
      } else if (gpu_id >= 800) {
         e.sub(field, "#cat3-src-immed8").imm("IMMED", r->uim_val);
      } else {
         fail("Unhandled #cat3-src encode case: immediate source of " + std::string(n));
      }
   } else if (r->flags & QSC_REG_CONST) {
      if (immed_ok)
         fail("a constant source is not encodable in " + std::string(n));
      if (r->num > 0x7ff)
         fail("constant c" + std::to_string(r->num / 4) + " does not fit");
      e.leaf(field, "#cat3-src-const-or-immed", 0, "SWIZ", r->num & 3, "CONST", r->num >> 2);
   } else {
      e.src_leaf(field, "#cat3-src-gpr", r, false);
   }
}

void
encode_cat3(Enc &e, const qsc_instr *i, const char *name, uint32_t gpu_id)
{
   std::string_view n = name;
   bool alt = n == "shrm" || n == "shlm" || n == "shrg" || n == "shlg" || n == "andg";
   bool dp = n == "dp2acc" || n == "dp4acc";
   bool wmm = n == "wmm" || n == "wmm.accu";
   const qsc_reg *d = dst(i), *s0 = src(i, 0), *s1 = src(i, 1), *s2 = src(i, 2);
   flags_common(e, i, true, false);
   e.set("UL", has(i, QSC_INSTR_UL)).set("REPEAT", i->repeat);
   if (has(i, QSC_INSTR_SAT)) {
      if (alt || wmm)
         fail(std::string(n) + " has no saturation");
      e.set("SAT", 1);
   } else if (!alt && !wmm) {
      e.set("SAT", 0);
   }
   repeat_bits(e, i, s0->flags & QSC_REG_R, s1->flags & QSC_REG_R);
   e.set("SRC3_R", (s2->flags & QSC_REG_R) != 0);
   auto neg = [](const qsc_reg *r) { return (r->flags & QSC_REG_NEGATE) != 0; };
   gpr(e, "DST", d);
   gpr(e, "SRC2", s1);
   if (dp) {
      e.set("SRC_SIGN", i->cat3.signedness).set("SRC_PACK", i->cat3.pack).set("SRC3_NEG", neg(s2));
   } else {
      e.set("SRC1_NEG", neg(s0)).set("SRC2_NEG", neg(s1));
      if (!wmm)
         e.set("SRC3_NEG", neg(s2));
      else if (neg(s2))
         fail("wmm takes no negated third source");
   }
   if (wmm) {
      e.set("DST_FULL", !is_half(d) || is_p0(d)).set("FULL", !is_half(s0));
   } else if (alt) {
      e.set("FULL", !is_half(s1)).set("DST_CONV", dst_conv(d, s1));
   } else if (!dp) {
      e.set("DST_CONV", dst_conv(d, s0));
   }
   if (wmm && (s0->flags & QSC_REG_IMMED))
      fail("wmm takes no immediate first source");
   cat3_src(e, "SRC1", s0, name, gpu_id, alt);
   cat3_src(e, "SRC3", s2, name, gpu_id, alt || wmm);
}

/* ------------------------------------------------------------ category 5 */

void
encode_cat5(Enc &e, const qsc_instr *i, const char *name, uint32_t gpu_id)
{
   std::string_view n = name;
   flags_common(e, i, false, false);
   if (n == "tcinv")
      return;
   bool quad = n.rfind("quad_shuffle", 0) == 0, brcst = n == "brcst.active";
   bool img = n.rfind("img_bindless", 0) == 0, isam = n == "isam";
   const qsc_reg *d = dst(i);
   gpr(e, "DST", d);
   if (d->wrmask)
      e.set("WRMASK", d->wrmask & 0xf);
   unsigned type = has(i, QSC_INSTR_RCK) ? 7 : i->cat5.type;
   e.leaf("TYPE", "#cat5-type", type, "TYPE", type);
   e.set("3D", has(i, QSC_INSTR_3D)).set("A", has(i, QSC_INSTR_A));

   bool s2en = has(i, QSC_INSTR_S2EN), bindless = has(i, QSC_INSTR_B);
   unsigned first = s2en ? 1 : 0;
   /* a trailing a1.x names the descriptor address register the a1en flag
    * already selects; it is no data source */
   unsigned nsrc = i->num_srcs;
   if (has(i, QSC_INSTR_A1EN) && nsrc && i->srcs[nsrc - 1]->num == QSC_REGID_A1 &&
       !(i->srcs[nsrc - 1]->flags & (QSC_REG_IMMED | QSC_REG_CONST | QSC_REG_RELATIV)))
      nsrc--;
   const qsc_reg *data0 = first < nsrc ? i->srcs[first] : nullptr;
   e.set("FULL", data0 ? !is_half(data0) : 1);
   if (data0)
      gpr(e.sub("SRC1", "#cat5-src1"), "SRC", data0);

   /* the second source: a register, or the immediate offset of isam;
    * brcst.active has none (its second IR source only ties the default
    * value to the destination) */
   const qsc_reg *data1 = first + 1 < nsrc && !brcst ? i->srcs[first + 1] : nullptr;
   if (isam && has(i, QSC_INSTR_IMM_OFFSET)) {
      e.set("SRC2_IMM_OFFSET", 1);
      e.sub("SRC2", "#cat5-src2").set("OFF", src(i, first + 1)->uim_val);
   } else if (data1) {
      gpr(e.sub("SRC2", "#cat5-src2"), "SRC", data1);
   }
   if (isam)
      e.set("SV", has(i, QSC_INSTR_V)).set("1D", has(i, QSC_INSTR_INV_1D)).set("O", has(i, QSC_INSTR_O));
   else if (quad)
      e.set("O", has(i, QSC_INSTR_O));
   else if (!img && !brcst)
      e.set("SV", has(i, QSC_INSTR_S)).set("O", has(i, QSC_INSTR_O)).set("P", has(i, QSC_INSTR_P))
         .set("CLP", has(i, QSC_INSTR_CLP));
   if (n == "img_bindless") {
      if (i->cat5.matchmode > 1)
         fail("match mode " + std::to_string(i->cat5.matchmode) + " does not fit");
      e.set("MATCH_MODE", i->cat5.matchmode);
   }
   if (brcst) {
      unsigned c = i->cat5.cluster, w = 0;
      while ((2u << w) < c && w < 3)
         w++;
      if ((2u << w) != c)
         fail("cluster size " + std::to_string(c) + " is not encodable");
      e.set("W", w);
   }
   if (quad || brcst)
      return;

   if (s2en || bindless) {
      e.set("S2EN_BINDLESS", 1);
      unsigned mode;
      bool a1 = has(i, QSC_INSTR_A1EN), nonuni = has(i, QSC_INSTR_NONUNIF);
      if (s2en && !bindless)
         mode = nonuni ? 4 : 0;
      else if (s2en)
         mode = a1 ? (nonuni ? 3 : 1) : (nonuni ? 2 : 5);
      else
         mode = a1 ? 7 : 6;
      e.set("DESC_MODE", mode);
      unsigned base = bindless ? i->cat5.desc_base : 0;
      e.set("BASE_LO", base & 1).set("BASE_HI", base >> 1);
      Enc &s3 = e.sub("SRC3", "#cat5-src3");
      if (s2en) {
         if (i->cat5.samp || i->cat5.tex)
            fail("an indirect descriptor takes no sampler or texture number");
         gpr(s3, "SRC", src(i, 0));
      } else if (a1 && gpu_id >= 600 && gpu_id < 700) {
         if (i->cat5.tex)
            fail("the a1.x descriptor form takes no texture number on generation 6");
         s3.set("SAMP", i->cat5.samp);
      } else if (a1 && gpu_id >= 700) {
         if (i->cat5.samp)
            fail("the a1.x descriptor form takes no sampler number");
         s3.set("TEX", i->cat5.tex);
      } else {
         if (i->cat5.samp)
            s3.leaf("SAMP", "#cat5-samp", 0, "SAMP", i->cat5.samp);
         if (i->cat5.tex)
            s3.leaf("TEX", "#cat5-tex", 0, "TEX", i->cat5.tex);
      }
   } else {
      if (i->cat5.samp)
         e.leaf("SAMP", "#cat5-samp", 0, "SAMP", i->cat5.samp);
      if (i->cat5.tex)
         e.leaf("TEX", "#cat5-tex", 0, "TEX", i->cat5.tex);
   }
}

/* ------------------------------------------------------------ category 6 */

void
mem_src(Enc &e, Field field, Field imm_flag, const qsc_reg *r, Form form = "#cat6-src")
{
   if (r->flags & QSC_REG_IMMED) {
      e.set(imm_flag, 1);
      e.leaf(field, form, 0, "IMMED", r->uim_val);
   } else {
      e.set(imm_flag, 0);
      unsigned v = reg_bits(r);
      e.leaf(field, form, v, "SWIZ", v & 3, "GPR", v >> 2);
   }
}

void
const_or_gpr(Enc &e, Field field, const qsc_reg *r)
{
   bool c = r->flags & QSC_REG_CONST;
   e.set("SRC1_CONST", c);
   if (c) {
      if (r->num > 0xff)
         fail("constant does not fit");
      e.leaf(field, "#cat6-src-const-or-gpr", 0, "SWIZ", r->num & 3, "GPR", r->num >> 2);
   } else {
      gpr(e, field, r, "#cat6-src-const-or-gpr");
   }
}

uint32_t
imm_of(const qsc_instr *i, unsigned n)
{
   const qsc_reg *r = src(i, n);
   if (!(r->flags & QSC_REG_IMMED))
      fail("source " + std::to_string(n) + " must be an immediate");
   return r->uim_val;
}

void
dst_const(Enc &e, const qsc_instr *i, uint32_t off)
{
   if (has(i, QSC_INSTR_A1EN))
      e.leaf("DST", "#cat6-dst-const-a1", 0, "OFFSET", off);
   else
      e.leaf("DST", "#cat6-dst-const-offset", 0, "OFFSET", off);
}

void
split_off(Enc &e, int32_t off, Field lo, Field hi, unsigned lo_bits)
{
   if (off < -4096 || off > 4095)
      fail("offset " + std::to_string(off) + " does not fit");
   uint32_t u = (uint32_t)off & 0x1fff;
   e.set(lo, u & ((1u << lo_bits) - 1));
   e.set(hi, u >> lo_bits);
}

void
encode_cat6(Enc &e, const qsc_instr *i, const char *name, uint32_t gpu_id)
{
   std::string_view n = name;
   flags_common(e, i, false, false);
   auto type = [&](bool t = true) {
      if (t)
         e.set("TYPE", i->cat6.type);
   };
   auto dmo = [&] {
      unsigned dim = i->cat6.comp_offset; /* memory dimension value */
      if (dim < 1 || dim > 4)
         fail("dimension " + std::to_string(dim) + " does not fit");
      e.set("D_MINUS_ONE", dim - 1);
   };
   auto tsize = [&] {
      unsigned c = (unsigned)i->cat6.immed; /* component count */
      if (c < 1 || c > 4)
         fail("component count " + std::to_string(c) + " does not fit");
      e.set("TYPE_SIZE_MINUS_ONE", c - 1);
   };
   auto typed = [&] { e.sub("TYPED", "#cat6-typed").set("TYPED", i->cat6.typed); };
   /* type, dimension, typed flag and component count of image-like accesses */
   auto image = [&] {
      type();
      dmo();
      typed();
      tsize();
   };

   if (n == "ldg") {
      type();
      gpr(e, "SRC1", src(i, 0));
      e.imm("OFF", imm_of(i, 1)).set("SIZE", imm_of(i, 2));
      gpr(e, "DST", dst(i));
   } else if (n == "ldg.a") {
      type();
      gpr(e, "DST", dst(i));
      gpr(e, "SRC2", src(i, 1));
      if (gpu_id < 700) {
         gpr(e, "SRC1", src(i, 0));
         e.set("SRC2_SHIFT", imm_of(i, 2)).set("OFF", imm_of(i, 3)).set("SIZE", imm_of(i, 4));
      } else {
         const_or_gpr(e, "SRC1", src(i, 0));
         e.set("OFF", imm_of(i, 3)).set("SIZE", imm_of(i, 4));
      }
   } else if (n == "ldg.k") {
      type();
      dst_const(e, i, imm_of(i, 0));
      gpr(e, "SRC1", src(i, 1));
      e.imm("OFF", imm_of(i, 2));
      const qsc_reg *ls = src(i, 3);
      if (ls->flags & QSC_REG_IMMED) {
         if (ls->uim_val < 1)
            fail("load size 0");
         e.set("LOAD_SIZE_IM", 1).sub("LOAD_SIZE", "#cat6-load-size").set("LOAD_SIZE_MINUS_ONE", ls->uim_val - 1);
      } else {
         e.set("LOAD_SIZE_IM", 0);
         gpr(e.sub("LOAD_SIZE", "#cat6-load-size"), "SRC", ls);
      }
   } else if (n == "stg") {
      type();
      gpr(e, "SRC1", src(i, 0));
      split_off(e, (int32_t)imm_of(i, 1), "OFF_LO", "OFF_HI", 8);
      gpr(e, "SRC3", src(i, 2));
      e.set("SIZE", imm_of(i, 3)).set("DST_OFF", 1);
   } else if (n == "stg.a") {
      type();
      gpr(e, "SRC2", src(i, 1));
      gpr(e, "SRC3", src(i, 4));
      e.set("SIZE", imm_of(i, 5)).set("DST_OFF", 1);
      if (gpu_id < 700) {
         gpr(e, "SRC1", src(i, 0));
         e.set("SRC2_SHIFT", imm_of(i, 2)).set("OFF", imm_of(i, 3));
      } else {
         const_or_gpr(e, "SRC1", src(i, 0));
         e.set("OFF", imm_of(i, 3));
      }
   } else if (n == "ldl" || n == "ldp" || n == "ldlw") {
      type();
      gpr(e, "SRC", src(i, 0));
      e.imm("OFF", imm_of(i, 1)).set("SIZE", imm_of(i, 2));
      gpr(e, "DST", dst(i));
   } else if (n == "ldlv") {
      type();
      e.set("OFF", imm_of(i, 0)).set("SIZE", imm_of(i, 1));
      gpr(e, "DST", dst(i));
   } else if (n == "stl" || n == "stp" || n == "stlw") {
      type();
      gpr(e, "DST", src(i, 0));
      gpr(e, "SRC", src(i, 1));
      e.set("SIZE", imm_of(i, 2));
      split_off(e, i->cat6.dst_offset, "OFF_LO", "OFF_HI", 8);
   } else if (n == "stc") {
      type();
      dst_const(e, i, imm_of(i, 0));
      gpr(e, "SRC", src(i, 1));
      e.set("SIZE", (unsigned)i->cat6.immed);
   } else if (n == "stsc") {
      type();
      uint32_t d = imm_of(i, 0);
      if (d > 0x1fff)
         fail("constant offset does not fit");
      e.set("DST_LO", d & 0xff).set("DST_HI", d >> 8).set("SRC", imm_of(i, 1)).set("SIZE", (unsigned)i->cat6.immed);
   } else if (n == "resinfo") {
      type();
      dmo();
      gpr(e, "DST", dst(i));
      mem_src(e, "UAV", "UAV_IM", src(i, 0));
   } else if (n == "ldgb" || n == "ldib") {
      image();
      gpr(e, "DST", dst(i));
      mem_src(e, "UAV", "UAV_IM", src(i, 0));
      mem_src(e, "SRC1", "SRC1_IM", src(i, 1));
      mem_src(e, "SRC2", "SRC2_IM", src(i, 2));
   } else if (n == "stgb" || n == "stib") {
      image();
      mem_src(e, "UAV", "UAV_IM", src(i, 0));
      gpr(e, "SRC1", src(i, 1));
      mem_src(e, "SRC2", "SRC2_IM", src(i, 2));
      mem_src(e, "SRC3", "SRC3_IM", src(i, 3));
   } else if (n.rfind("atomic.s.", 0) == 0) {
      image();
      gpr(e, "DST", dst(i));
      mem_src(e, "UAV", "UAV_IM", src(i, 0));
      mem_src(e, "SRC1", "SRC1_IM", src(i, 1));
      mem_src(e, "SRC2", "SRC2_IM", src(i, 2));
      gpr(e, "SRC3", src(i, 3));
   } else if (n.rfind("atomic.b.", 0) == 0 || n == "ldib.b" || n == "stib.b" || n == "ldc" || n == "ldc.k" ||
              n == "resinfo.b" || n == "resbase") {
      /* a6xx-style: resource in source 0 */
      const qsc_reg *res = src(i, 0);
      bool direct = res->flags & QSC_REG_IMMED;
      e.set("MODE", direct ? 0 : has(i, QSC_INSTR_NONUNIF) ? 2 : 1);
      bool bl = has(i, QSC_INSTR_B);
      e.set("BINDLESS", bl);
      if (bl)
         e.leaf("BASE", "#bindless-base", 0, "BASE", i->cat6.base);
      else if (i->cat6.base)
         fail("a descriptor base needs the bindless form");
      Field resname = (n == "ldc" || n == "ldc.k") ? Field("UBO") : Field("UAV");
      if (direct)
         e.leaf(resname, "#cat6-src", 0, "IMMED", res->uim_val);
      else {
         unsigned v = reg_bits(res);
         e.leaf(resname, "#cat6-src", v, "SWIZ", v & 3, "GPR", v >> 2);
      }
      if (n == "ldc" || n == "ldc.k") {
         if (n == "ldc")
            tsize();
         e.set("SP", gpu_id >= 800);
         const qsc_reg *s1 = src(i, 1);
         mem_src(e, "SRC1", "SRC1_IM", s1, "#cat6-ldc-src");
         if (n == "ldc") {
            if (i->cat6.comp_offset > 3)
               fail("component offset " + std::to_string(i->cat6.comp_offset) + " does not fit");
            e.set("OFFSET", i->cat6.comp_offset).set("U", has(i, QSC_INSTR_U));
            gpr(e, "DST", dst(i));
         } else {
            unsigned c = (unsigned)i->cat6.immed;
            if (c < 1 || c > 256)
               fail("load size does not fit");
            e.set("LOAD_SIZE_MINUS_ONE", c - 1);
         }
      } else if (n == "resinfo.b" || n == "resbase") {
         image();
         gpr(e, "DST", dst(i));
      } else {
         image();
         e.set("RCK", has(i, QSC_INSTR_RCK));
         if (n.rfind("atomic.b.", 0) == 0) {
            gpr(e, "SRC2", src(i, 1));
            gpr(e, "SRC1", src(i, 2));
         } else {
            gpr(e, "SRC1", n == "ldib.b" ? dst(i) : src(i, 3));
            gpr(e, "SRC2", src(i, 1));
            bool has_off = has(i, QSC_INSTR_IMM_OFFSET);
            e.set("HAS_OFFSET", has_off);
            if (has_off) {
               uint32_t off = imm_of(i, 2);
               if (off > 127)
                  fail("image offset " + std::to_string(off) + " does not fit");
               e.set("OFFSET_LO", off & 31).set("OFFSET_HI", off >> 5);
            }
         }
      }
   } else if (n.rfind("atomic.", 0) == 0) {
      /* local and global atomics of the a3xx layout */
      image();
      gpr(e, "DST", dst(i));
      mem_src(e, "SRC1", "SRC1_IM", src(i, 0));
      mem_src(e, "SRC2", "SRC2_IM", src(i, 1));
   } else if (n == "shfl") {
      type();
      gpr(e, "DST", dst(i));
      gpr(e, "SRC1", src(i, 0));
      mem_src(e, "SRC2", "SRC2_IM", src(i, 1));
      e.set("MODE", i->cat6.shfl_mode);
   } else if (n == "ray_intersection") {
      gpr(e, "DST", dst(i));
      const_or_gpr(e, "SRC1", src(i, 0));
      gpr(e, "SRC2", src(i, 1));
      gpr(e, "SRC3", src(i, 2));
      gpr(e, "SRC4", src(i, 3));
   } else if (n == "getspid" || n == "getwid" || n == "getfiberid") {
      type();
      gpr(e, "DST", dst(i));
   } else {
      fail("no encoding for " + std::string(n));
   }
}

/* ------------------------------------------------------------ category 7 */

void
encode_cat7(Enc &e, const qsc_instr *i, const char *name)
{
   std::string_view n = name;
   flags_common(e, i, true, false);
   if (n == "bar" || n == "fence") {
      unsigned s = i->cat7.scopes;
      e.set("W", (s & QSC_SCOPE_W) != 0)
         .set("R", (s & QSC_SCOPE_R) != 0)
         .set("L", (s & QSC_SCOPE_L) != 0)
         .set("G", (s & QSC_SCOPE_G) != 0);
   } else if (n == "sleep") {
      e.set("DURATION", 1);
   } else if (n == "dccln" || n == "dcinv" || n == "dcflu") {
      e.set("TYPE", 1);
   } else if (n == "alias") {
      unsigned scope = i->cat7.alias_scope;
      e.set("SCOPE_LO", scope & 1).set("SCOPE_HI", scope >> 1);
      e.set("TYPE", !i->cat7.alias_float_type);
      const qsc_reg *s = src(i, 0);
      e.set("TYPE_SIZE", !is_half(s));
      if (i->cat7.alias_table_size_minus_one > 15)
         fail("alias table size does not fit");
      e.set("TABLE_SIZE_MINUS_ONE", i->cat7.alias_table_size_minus_one);
      Enc *srcf;
      if (s->flags & QSC_REG_CONST) {
         e.set("SRC_REG_TYPE", 1);
         if (s->num > 0x7ff)
            fail("constant does not fit");
         srcf = &e.sub("SRC", "#alias-src");
         srcf->sub("CONST", "#reg-const").set("SWIZ", s->num & 3).set("CONST", s->num >> 2);
      } else if (s->flags & QSC_REG_IMMED) {
         e.set("SRC_REG_TYPE", 2);
         e.sub("SRC", "#alias-src").set("IMMED", is_half(s) ? (s->uim_val & 0xffff) : s->uim_val);
         if (is_half(s) && (s->uim_val >> 16))
            fail("half immediate does not fit");
      } else {
         e.set("SRC_REG_TYPE", 0);
         gpr(e.sub("SRC", "#alias-src"), "SRC", s);
      }
      const qsc_reg *d = dst(i);
      if (scope == 1) {
         if (d->num > 0x1f)
            fail("render target " + std::to_string(d->num / 4) + " does not fit");
         unsigned v = d->num;
         e.leaf("DST", "#alias-rt", v, "SWIZ", v & 3, "RT", v >> 2);
      } else {
         gpr(e, "DST", d);
      }
   }
}

/* --------------------------------------------------------- opcode choice */

const char *
untabled_name(uint32_t opc)
{
   switch (opc) {
   case 46: return "brax";
   case 291: return "mul.f.mul2";
   case 292: return "add.f.mul2";
   case 293: return "mul.f.div2";
   case 294: return "add.f.div2";
   case 409: return "mad.f16.mul2";
   case 410: return "mad.f32.mul2";
   case 411: return "mad.f16.div2";
   case 412: return "mad.f32.div2";
   case 809: return "resinfo.b";
   case 810: return "ldib.b";
   case 811: return "stib.b";
   case 898: return "sleep";
   case 899: return "icinv";
   case 900: return "dccln";
   case 901: return "dcinv";
   case 902: return "dcflu";
   case 906: return "ccinv";
   case 168: return "mov-immed";
   case 169: return "mov-const";
   case 170: return "mov-gpr";
   case 171: return "mov-relgpr";
   case 172: return "mov-relconst";
   case 173: return "movs-immed";
   case 174: return "movs-a0";
   case 175: return "mova-r-immed";
   case 176: return "mova-r-gpr";
   case 674: return "img_bindless.hof";
   case 675: return "img_bindless.pcmn";
   default: return nullptr;
   }
}

bool
no_encoding(uint32_t opc)
{
   if ((opc >= 178 && opc <= 188) || opc == 677 || opc == 678 || opc == 847 || opc == 848 || opc == 852)
      return true;
   if (opc >= 1024 && opc != 1031)
      return true;
   return (opc >= 17 && opc <= 20) || opc == 22 || (opc >= 775 && opc <= 777) || opc == 782 ||
          (opc >= 800 && opc <= 803) || opc == 815 || opc == 816;
}

} // namespace

const char *
qsc_isa_opcode_name(uint32_t opc)
{
   if (const char *n = untabled_name(opc))
      return n;
   return disasm_a3xx_instr_name(opc);
}

namespace {

/* The format an opcode's name names, looked up once per process. */
Form
opcode_form(uint32_t opc)
{
   static const std::vector<Form> *forms = [] {
      auto *v = new std::vector<Form>(QSC_OPC_META_END, Form(ISA_NAME_NONE, nullptr));
      for (uint32_t o = 0; o < QSC_OPC_META_END; o++) {
         const char *n = qsc_isa_opcode_name(o);
         int k = n ? isa_name_index(isa_form_names, n) : -1;
         (*v)[o] = Form(k < 0 ? (uint16_t)ISA_NAME_NONE : (uint16_t)k, n);
      }
      return v;
   }();
   if (opc < forms->size())
      return (*forms)[opc];
   const char *n = qsc_isa_opcode_name(opc);
   if (!n)
      return {ISA_NAME_NONE, nullptr};
   int k = isa_name_index(isa_form_names, n);
   return {k < 0 ? (uint16_t)ISA_NAME_NONE : (uint16_t)k, n};
}

/* a move's format, by its operands */
Form
mov_form(const qsc_instr *i)
{
   const qsc_reg *s = src(i, 0);
   if (dst(i)->num == 244 && (i->cat1.r0 || i->cat1.r1))
      return (s->flags & QSC_REG_IMMED) ? Form("mova-r-immed") : Form("mova-r-gpr");
   if (s->flags & QSC_REG_IMMED)
      return "mov-immed";
   if (s->flags & QSC_REG_RELATIV)
      return (s->flags & QSC_REG_CONST) ? Form("mov-relconst") : Form("mov-relgpr");
   if (s->flags & QSC_REG_CONST)
      return "mov-const";
   return "mov-gpr";
}

Form
choose(const qsc_instr *i, uint32_t gpu_id)
{
   /* by the opcode alone, worked out once per process; left empty (no
    * name) for the opcodes whose operands or generation choose below */
   static const std::vector<Form> *by_opcode = [] {
      auto *v = new std::vector<Form>(QSC_OPC_META_END, Form(ISA_NAME_NONE, nullptr));
      for (uint32_t o = 0; o < QSC_OPC_META_END; o++)
         if (!no_encoding(o) && o != 47 && o != 128 && o != 130 && o != 774 && o != 783 && o != 797)
            (*v)[o] = opcode_form(o);
      return v;
   }();
   uint32_t opc = i->opc;
   if (opc < by_opcode->size() && (*by_opcode)[opc].name)
      return (*by_opcode)[opc];
   if (opc == 128)
      return mov_form(i);
   if (no_encoding(opc))
      return {ISA_NAME_NONE, nullptr};
   if (opc == 47)
      return "kill";
   if (opc == 130)
      return (i->num_srcs > 1 && (i->srcs[1]->flags & QSC_REG_IMMED)) ? Form("movs-immed") : Form("movs-a0");
   if (gpu_id >= 600) {
      if (opc == 774)
         return "ldib.b";
      if (opc == 783)
         return "resinfo.b";
      if (opc == 797)
         return "stib.b";
   }
   return opcode_form(opc);
}

void
encode_as(Enc &e, const qsc_instr *instr, const char *name, uint32_t gpu_id)
{
   switch (qsc_opc_cat(instr->opc)) {
   case 0: encode_cat0(e, instr, name); break;
   case 1: encode_cat1(e, instr, name); break;
   case 2: encode_cat2(e, instr, name); break;
   case 3: encode_cat3(e, instr, name, gpu_id); break;
   case 4: encode_cat4(e, instr, name); break;
   case 5: encode_cat5(e, instr, name, gpu_id); break;
   case 6: encode_cat6(e, instr, name, gpu_id); break;
   case 7: encode_cat7(e, instr, name); break;
   default: fail("no encoding");
   }
}

/* ------------------------------------------------------- direct encoders */

/* The words of the most frequent instructions (moves, categories 2, 3 and
 * 4, ldc and stc) made straight from their fields, without value records. Each encoder
 * names the fields it sets and where it puts them; a format's packing plan
 * is read once, and the encoder takes its instructions only when the plan's
 * default cases store exactly such fields there, no conditional case can
 * change the word, and the sub-formats it puts are the field's candidates.
 * It also takes only the instructions whose values all fit and that the
 * generic way would encode to those fields: any other, and every failure
 * (whose message the generic way makes), is left to that way. */

enum SubKind {
   kRegGpr,
   kDstCat2,
   kRegConst,
   kMsGpr,
   kMsConst,
   kMsImmed,
   kMsFlutFull,
   kMsFlutHalf,
   kC1Dst,
   kC1Gpr,
   kC1Const,
   kC1Immed,
   /* of category 6: their value is their word */
   kBindlessBase,
   kCat6Src,
   kCat6LdcSrc,
   kDstConstOffset,
   kDstConstA1,
   /* of category 3 */
   kCat3Gpr,
   kCat3Const,
   kSubKinds
};

constexpr Form kSubForms[kSubKinds] = {"#reg-gpr",        "#dst-gpr-cat2",   "#reg-const",
                                       "#multisrc-gpr",   "#multisrc-const", "#multisrc-immed",
                                       "#multisrc-immed-flut-full", "#multisrc-immed-flut-half",
                                       "#cat1-dst",       "#cat1-gpr-src",   "#cat1-const-src",
                                       "#cat1-immed-src", "#bindless-base",   "#cat6-src",
                                       "#cat6-ldc-src",   "#cat6-dst-const-offset", "#cat6-dst-const-a1",
                                       "#cat3-src-gpr",   "#cat3-src-const-or-immed"};

/* where an encoder puts a field */
struct Pos {
   Field name{ISA_NAME_NONE, ""};
   uint8_t low = 0, width = 0;
   isa_pack_op op = ISA_PACK_UINT;
};

constexpr unsigned kLayoutNames = 17;

/* what the direct encoders need of a format's plan on one generation */
struct Layout {
   const isa_bitset *bitset = nullptr; /* null: empty */
   uint32_t gpu_id = 0;
   uint64_t match = 0;
   uint32_t present = 0; /* the names its default cases store */
   bool ok = false;
   /* of categories 2 and 4, by the format's name: whether it has a
    * condition and takes integer immediates; of category 3, whether its
    * fields are another set (encode_cat3's alt, dp and wmm) */
   bool cond = false, int_immed = false, cat3_other = false;
   uint32_t listed[kLayoutNames] = {}; /* a sub-format field's candidates, by SubKind */
};

/* The format of form on gpu_id, or null (form_bitset without its failure). */
const isa_bitset *
find_bitset(Form form, uint32_t gpu_id)
{
   if (form.id != ISA_NAME_NONE)
      for (const isa_bitset *const *b = isa_forms_by_name[form.id]; *b; b++)
         if (gpu_id >= (*b)->gen_min && gpu_id <= (*b)->gen_max)
            return *b;
   return nullptr;
}

/* Not ok where the default cases store a field not in pos or elsewhere, or
 * hold an assert, or where a conditional case stores a field the default
 * cases do not store alike, or holds an assert: then which case holds could
 * change the word. An encoder that knows none of the conditional cases holds
 * for the values it takes (conds_known) has those left out. */
void
layout_build(Layout &l, const isa_bitset *b, uint32_t gpu_id, const Pos *pos, unsigned n, bool conds_known)
{
   l = Layout();
   l.bitset = b;
   l.gpu_id = gpu_id;
   l.match = b->match;
   l.ok = n <= kLayoutNames;
   l.cond = cond_name(b->name);
   l.int_immed = integer_immediate_opcode(b->name);
   static const char *const cat3_others[] = {"shrm",   "shlm",   "shrg", "shlg",    "andg",
                                             "dp2acc", "dp4acc", "wmm",  "wmm.accu"};
   for (const char *o : cat3_others)
      l.cat3_other |= !strcmp(o, b->name);
   const isa_bitset *subs[kSubKinds];
   for (unsigned s = 0; s < kSubKinds; s++)
      subs[s] = find_bitset(kSubForms[s], gpu_id);
   for (unsigned pass = 0; pass < 2; pass++) {
      for (unsigned c = 0; c < b->num_pack_cases; c++) {
         const isa_pack_case &pc = b->pack_cases[c];
         const bool deflt = !pc.c->expr;
         if (deflt != (pass == 0) || (!deflt && conds_known))
            continue;
         for (unsigned f = 0; f < pc.num_fields; f++) {
            const isa_pack_field &pf = pc.fields[f];
            int k = -1;
            for (unsigned j = 0; j < n && pf.op != ISA_PACK_ASSERT; j++)
               if (pos[j].name.id == pf.name_id)
                  k = (int)j;
            if (k < 0 || pos[k].low != pf.low || pos[k].width != pf.width || pos[k].op != pf.op) {
               l.ok = false;
               continue;
            }
            const bool stored = l.present >> k & 1;
            if (!deflt) {
               l.ok &= stored;
               continue;
            }
            l.ok &= !stored;
            l.present |= 1u << k;
            if (pf.op == ISA_PACK_SUB && pf.field->bitsets)
               for (const isa_bitset *const *cb = pf.field->bitsets; *cb; cb++)
                  for (unsigned s = 0; s < kSubKinds; s++)
                     if (subs[s] == *cb)
                        l.listed[k] |= 1u << s;
         }
      }
   }
}

/* A word being made: the bits of values that do not fit, the names set
 * (which must be the names the format stores) and the sub-formats put that
 * their field does not take. Inlined with constant positions. */
struct DirectWord {
   const Layout &l;
   const Pos *pos;
   uint64_t w, bad = 0;
   uint32_t set = 0;

   DirectWord(const Layout &lay, const Pos *p) : l(lay), pos(p), w(lay.match) {}
   [[gnu::always_inline]] void put(unsigned k, uint64_t v)
   {
      bad |= v >> pos[k].width;
      w |= v << pos[k].low;
      set |= 1u << k;
   }
   [[gnu::always_inline]] void sub(unsigned k, SubKind s, uint64_t v)
   {
      bad |= !(l.listed[k] >> s & 1);
      put(k, v);
   }
   [[gnu::always_inline]] bool done(uint64_t *word) const
   {
      if (!l.ok || bad || set != l.present)
         return false;
      *word = w;
      return true;
   }
};

enum { kSwiz, kNum };
constexpr Pos kRegPos[] = {{"SWIZ", 0, 2, ISA_PACK_UINT}, {"GPR", 2, 6, ISA_PACK_UINT}};
constexpr Pos kConstPos[] = {{"SWIZ", 0, 2, ISA_PACK_UINT}, {"CONST", 2, 9, ISA_PACK_UINT}};
enum { kMsSrc, kMsConstSrc, kMsLast, kMsAbsneg, kMsImm, kMsFlut };
constexpr Pos kMultisrcPos[] = {{"SRC", 0, 8, ISA_PACK_SUB},   {"SRC", 0, 11, ISA_PACK_SUB},
                                {"LAST", 10, 1, ISA_PACK_UINT}, {"ABSNEG", 14, 2, ISA_PACK_UINT},
                                {"IMMED", 0, 11, ISA_PACK_SINT}, {"IMMED", 0, 10, ISA_PACK_UINT}};
enum { kC1Src, kC1Last, kC1ConstSrc, kC1Imm, kC1DstReg };
constexpr Pos kCat1SrcPos[] = {{"SRC", 0, 8, ISA_PACK_SUB},    {"LAST", 10, 1, ISA_PACK_UINT},
                               {"CONST", 0, 11, ISA_PACK_SUB}, {"IMMED", 0, 32, ISA_PACK_UINT},
                               {"DST", 0, 8, ISA_PACK_SUB}};

/* The sub-formats' layouts on one generation, per thread for the last one
 * asked about, and those whose words the encoders make without checks
 * (plain): the names they set all stored and no others, the registers in
 * them plain and among their field's candidates, and their fixed bits
 * within the field that holds them. */
struct SubLayouts {
   uint32_t gpu_id = 0;
   Layout l[kSubKinds];
   uint64_t match[kSubKinds] = {};
   uint32_t plain = 0;
};
thread_local SubLayouts sub_layouts;

/* Layouts are built from a list that holds the same name twice (the
 * sub-formats' SRC fields of two widths): the list without the other. */
void
sub_layout(Layout &l, SubKind s, uint32_t gpu_id, const Pos *pos, unsigned n, unsigned skip, bool conds_known)
{
   Pos p[kLayoutNames];
   for (unsigned j = 0; j < n; j++) {
      p[j] = pos[j];
      if (j == skip)
         p[j].name = Field(ISA_NAME_NONE - 1, "");
   }
   if (const isa_bitset *b = find_bitset(kSubForms[s], gpu_id))
      layout_build(l, b, gpu_id, p, n, conds_known);
   else
      l = Layout();
}

/* Whether every case of b stores a value below 2^bits whole: in one field
 * from bit 0, or as the pair SWIZ (its low 2 bits) and a field of the rest;
 * and asserts only clear bits above the value that are clear in the fixed
 * bits. Its word is then its fixed bits (above those, within its size) and
 * the value, whichever case holds. */
bool
value_is_word(const isa_bitset *b, unsigned bits, unsigned size)
{
   static constexpr Field swiz("SWIZ");
   const uint64_t low = (UINT64_C(1) << bits) - 1;
   if ((b->match >> size) || (b->match & low))
      return false;
   for (unsigned c = 0; c < b->num_pack_cases; c++) {
      const isa_pack_case &pc = b->pack_cases[c];
      for (unsigned f = 0; f < pc.num_fields; f++) {
         const isa_pack_field &pf = pc.fields[f];
         if (pf.op == ISA_PACK_ASSERT) {
            if (pf.bits || (~pf.clear & low) || (b->match & ~pf.clear))
               return false;
            continue;
         }
         const bool is_whole = pf.low == 0 && pf.width >= bits;
         const bool is_pair = (pf.name_id == swiz.id && pf.low == 0 && pf.width == 2) ||
                              (pf.name_id != swiz.id && pf.low == 2 && pf.width == bits - 2);
         if (pf.op != ISA_PACK_UINT || (!is_whole && !is_pair))
            return false;
      }
   }
   return true;
}

const SubLayouts &
subs_of(uint32_t gpu_id)
{
   SubLayouts &s = sub_layouts;
   if (s.gpu_id == gpu_id) [[likely]]
      return s;
   s.gpu_id = gpu_id;
   constexpr unsigned none = ~0u;
   sub_layout(s.l[kRegGpr], kRegGpr, gpu_id, kRegPos, 2, none, false);
   sub_layout(s.l[kDstCat2], kDstCat2, gpu_id, kRegPos, 2, none, false);
   sub_layout(s.l[kRegConst], kRegConst, gpu_id, kConstPos, 2, none, false);
   sub_layout(s.l[kMsGpr], kMsGpr, gpu_id, kMultisrcPos, 6, kMsConstSrc, false);
   sub_layout(s.l[kMsConst], kMsConst, gpu_id, kMultisrcPos, 6, kMsSrc, false);
   sub_layout(s.l[kMsImmed], kMsImmed, gpu_id, kMultisrcPos, 6, kMsFlut, false);
   sub_layout(s.l[kMsFlutFull], kMsFlutFull, gpu_id, kMultisrcPos, 6, kMsImm, false);
   sub_layout(s.l[kMsFlutHalf], kMsFlutHalf, gpu_id, kMultisrcPos, 6, kMsImm, false);
   /* a register destination (DST_REL 0) and an immediate of a 32-bit type
    * (the encoder's only ones) hold none of their conditional cases */
   sub_layout(s.l[kC1Dst], kC1Dst, gpu_id, kCat1SrcPos, 5, none, true);
   sub_layout(s.l[kC1Gpr], kC1Gpr, gpu_id, kCat1SrcPos, 5, none, false);
   sub_layout(s.l[kC1Const], kC1Const, gpu_id, kCat1SrcPos, 5, none, false);
   sub_layout(s.l[kC1Immed], kC1Immed, gpu_id, kCat1SrcPos, 5, none, true);
   sub_layout(s.l[kCat3Gpr], kCat3Gpr, gpu_id, kCat1SrcPos, 5, none, false);
   struct Need {
      SubKind kind;
      uint32_t names;
      int reg_field; /* where it holds a register, or -1 */
      SubKind reg;
      unsigned width; /* of the field that holds it */
   };
   static constexpr Need needs[] = {
      {kRegGpr, 3, -1, kRegGpr, 8},
      {kDstCat2, 3, -1, kRegGpr, 8},
      {kRegConst, 3, -1, kRegGpr, 11},
      {kMsGpr, 1u << kMsSrc | 1u << kMsLast | 1u << kMsAbsneg, kMsSrc, kRegGpr, 16},
      {kMsConst, 1u << kMsConstSrc | 1u << kMsAbsneg, kMsConstSrc, kRegConst, 16},
      {kMsImmed, 1u << kMsAbsneg | 1u << kMsImm, -1, kRegGpr, 16},
      {kMsFlutFull, 1u << kMsAbsneg | 1u << kMsFlut, -1, kRegGpr, 16},
      {kMsFlutHalf, 1u << kMsAbsneg | 1u << kMsFlut, -1, kRegGpr, 16},
      {kC1Dst, 1u << kC1DstReg, kC1DstReg, kRegGpr, 8},
      {kC1Gpr, 1u << kC1Src | 1u << kC1Last, kC1Src, kRegGpr, 11},
      {kC1Const, 1u << kC1ConstSrc, kC1ConstSrc, kRegConst, 11},
      {kC1Immed, 1u << kC1Imm, -1, kRegGpr, 32},
      {kCat3Gpr, 1u << kC1Src | 1u << kC1Last, kC1Src, kRegGpr, 13},
   };
   s.plain = 0;
   static constexpr struct {
      SubKind kind;
      unsigned bits, size;
   } whole[] = {{kBindlessBase, 3, 3},
                {kCat6Src, 8, 8},
                {kCat6LdcSrc, 8, 8},
                {kDstConstOffset, 8, 9},
                {kDstConstA1, 8, 9},
                {kCat3Const, 11, 13}};
   for (const auto &n : whole) {
      const isa_bitset *b = find_bitset(kSubForms[n.kind], gpu_id);
      if (b && value_is_word(b, n.bits, n.size)) {
         s.match[n.kind] = b->match;
         s.plain |= 1u << n.kind;
      }
   }
   for (const Need &n : needs) {
      const Layout &l = s.l[n.kind];
      s.match[n.kind] = l.match;
      const bool reg_ok = n.reg_field < 0 || ((l.listed[n.reg_field] >> n.reg & 1) && (s.plain >> n.reg & 1));
      if (l.ok && l.present == n.names && reg_ok && !(l.match >> n.width))
         s.plain |= 1u << n.kind;
   }
   return s;
}

/* the layouts of the instructions' formats, per thread by format */
constexpr unsigned kLayoutBits = 9, kLayoutProbes = 8;
thread_local Layout instr_layouts[1u << kLayoutBits];

/* the sub-format fields take only plain sub-formats */
[[gnu::noinline, gnu::cold]] const Layout &
instr_layout_build(Layout &l, const isa_bitset *b, uint32_t gpu_id, const Pos *pos, unsigned n, bool conds_known)
{
   layout_build(l, b, gpu_id, pos, n, conds_known);
   const uint32_t plain = subs_of(gpu_id).plain;
   for (uint32_t &k : l.listed)
      k &= plain;
   return l;
}

/* a format's layout, found in the next few slots of its hash and else made
 * in the first empty one (or the first): a shader of many formats would
 * otherwise make their layouts over and over */
[[gnu::noinline]] const Layout &
instr_layout(const isa_bitset *b, uint32_t gpu_id, const Pos *pos, unsigned n, bool conds_known)
{
   constexpr unsigned mask = (1u << kLayoutBits) - 1;
   const unsigned h = (unsigned)((((uintptr_t)b ^ gpu_id) * UINT64_C(0x9e3779b97f4a7c15)) >> (64 - kLayoutBits));
   for (unsigned k = 0; k < kLayoutProbes; k++) {
      Layout &l = instr_layouts[(h + k) & mask];
      if (l.bitset == b && l.gpu_id == gpu_id) [[likely]]
         return l;
      if (!l.bitset)
         return instr_layout_build(l, b, gpu_id, pos, n, conds_known);
   }
   return instr_layout_build(instr_layouts[h], b, gpu_id, pos, n, conds_known);
}

/* a register's word, v its register field (below 2^11) */
[[gnu::always_inline]] inline uint64_t
reg_word(const SubLayouts &s, SubKind k, const Pos *pos, unsigned v)
{
   return s.match[k] | (uint64_t)(v & 3) << pos[kSwiz].low | (uint64_t)(v >> 2) << pos[kNum].low;
}

/* multisrc()'s sub-format and its word, or false where a value does not
 * fit or the source is relative */
[[gnu::always_inline]] inline bool
direct_multisrc(const SubLayouts &s, const qsc_reg *r, bool int_immed, SubKind *kind, uint64_t *word)
{
   constexpr const Pos *P = kMultisrcPos;
   const unsigned flags = r->flags;
   const uint64_t absneg = ((flags & QSC_REG_NEGATE) ? 1 : 0) | ((flags & QSC_REG_ABSOLUTE) ? 2 : 0);
   if (flags & QSC_REG_IMMED) {
      if (int_immed) {
         const int64_t x = (int32_t)r->uim_val, lim = INT64_C(1) << (P[kMsImm].width - 1);
         if (x < -lim || x >= lim)
            return false;
         *kind = kMsImmed;
         *word = s.match[kMsImmed] | absneg << P[kMsAbsneg].low |
                 ((uint64_t)x & ((UINT64_C(1) << P[kMsImm].width) - 1)) << P[kMsImm].low;
         return true;
      }
      if (r->uim_val > 11)
         return false;
      *kind = is_half(r) ? kMsFlutHalf : kMsFlutFull;
      *word = s.match[*kind] | absneg << P[kMsAbsneg].low | (uint64_t)r->uim_val << P[kMsFlut].low;
      return true;
   }
   if (flags & QSC_REG_RELATIV)
      return false;
   if (flags & QSC_REG_CONST) {
      if (r->num > 0x7ff)
         return false;
      *kind = kMsConst;
      *word = s.match[kMsConst] | reg_word(s, kRegConst, kConstPos, r->num) << P[kMsConstSrc].low |
              absneg << P[kMsAbsneg].low;
      return true;
   }
   if (r->num > 255)
      return false;
   *kind = kMsGpr;
   *word = s.match[kMsGpr] | reg_word(s, kRegGpr, kRegPos, r->num) << P[kMsSrc].low |
           (uint64_t)((flags & QSC_REG_LAST_USE) != 0) << P[kMsLast].low | absneg << P[kMsAbsneg].low;
   return true;
}

enum { kC2Sy, kC2Jp, kC2Ss, kC2Ul, kC2Sat, kC2Src1R, kC2Src2R, kC2Repeat, kC2Full, kC2DstConv, kC2Ei, kC2Dst,
       kC2Src1, kC2Src2, kC2Cond };
constexpr Pos kCat2Pos[] = {
   {"SY", 60, 1, ISA_PACK_UINT},     {"JP", 59, 1, ISA_PACK_UINT},       {"SS", 44, 1, ISA_PACK_UINT},
   {"UL", 45, 1, ISA_PACK_UINT},     {"SAT", 42, 1, ISA_PACK_UINT},      {"SRC1_R", 43, 1, ISA_PACK_UINT},
   {"SRC2_R", 51, 1, ISA_PACK_UINT}, {"REPEAT", 40, 2, ISA_PACK_UINT},   {"FULL", 52, 1, ISA_PACK_UINT},
   {"DST_CONV", 46, 1, ISA_PACK_UINT}, {"EI", 47, 1, ISA_PACK_UINT},     {"DST", 32, 8, ISA_PACK_SUB},
   {"SRC1", 0, 16, ISA_PACK_SUB},    {"SRC2", 16, 16, ISA_PACK_SUB},     {"COND", 48, 3, ISA_PACK_UINT}};

bool
direct_cat2(const qsc_instr *i, const Layout &l, uint32_t gpu_id, uint64_t *word)
{
   if (!i->num_dsts || !i->dsts[0] || !i->num_srcs || !i->srcs[0])
      return false;
   const qsc_reg *d = i->dsts[0], *s0 = i->srcs[0], *s1 = i->num_srcs >= 2 ? i->srcs[1] : nullptr;
   if ((i->num_srcs >= 2 && !s1) || i->nop > 3 || (i->repeat && i->nop))
      return false;
   const unsigned dnum = (d->flags & QSC_REG_UNIFORM) ? 244 + (d->num & 3) : d->num;
   if (dnum > 255)
      return false;
   const SubLayouts &s = subs_of(gpu_id);
   DirectWord w(l, kCat2Pos);
   const uint32_t f = i->flags;
   w.put(kC2Sy, (f & QSC_INSTR_SY) != 0);
   w.put(kC2Jp, (f & QSC_INSTR_JP) != 0);
   w.put(kC2Ss, (f & QSC_INSTR_SS) != 0);
   w.put(kC2Ul, (f & QSC_INSTR_UL) != 0);
   w.put(kC2Sat, (f & QSC_INSTR_SAT) != 0);
   const bool r0 = s0->flags & QSC_REG_R, r1 = s1 && (s1->flags & QSC_REG_R);
   if (i->repeat == 0 && (i->nop || r0 || r1)) {
      w.put(kC2Src1R, i->nop ? (i->nop & 1) : r0);
      w.put(kC2Src2R, i->nop ? (i->nop >> 1) & 1 : r1);
   } else {
      w.put(kC2Src1R, r0);
      w.put(kC2Src2R, r1);
   }
   w.put(kC2Repeat, i->repeat);
   w.put(kC2Full, !is_half(s0));
   w.put(kC2DstConv, dst_conv(d, s0));
   w.put(kC2Ei, (d->flags & QSC_REG_EI) != 0);
   uint64_t sub;
   SubKind kind;
   w.sub(kC2Dst, kDstCat2, reg_word(s, kDstCat2, kRegPos, dnum));
   if (!direct_multisrc(s, s0, l.int_immed, &kind, &sub))
      return false;
   w.sub(kC2Src1, kind, sub);
   if (s1) {
      if (!direct_multisrc(s, s1, l.int_immed, &kind, &sub))
         return false;
      w.sub(kC2Src2, kind, sub);
   }
   if (l.cond)
      w.put(kC2Cond, i->cat2.cond);
   return w.done(word);
}

enum { kC4Sy, kC4Jp, kC4Ss, kC4Ul, kC4Sat, kC4SrcR, kC4Repeat, kC4Full, kC4DstConv, kC4Dst, kC4Src };
constexpr Pos kCat4Pos[] = {
   {"SY", 60, 1, ISA_PACK_UINT},    {"JP", 59, 1, ISA_PACK_UINT},       {"SS", 44, 1, ISA_PACK_UINT},
   {"UL", 45, 1, ISA_PACK_UINT},    {"SAT", 42, 1, ISA_PACK_UINT},      {"SRC_R", 43, 1, ISA_PACK_UINT},
   {"REPEAT", 40, 2, ISA_PACK_UINT}, {"FULL", 52, 1, ISA_PACK_UINT},    {"DST_CONV", 46, 1, ISA_PACK_UINT},
   {"DST", 32, 8, ISA_PACK_SUB},    {"SRC", 0, 16, ISA_PACK_SUB}};

bool
direct_cat4(const qsc_instr *i, const Layout &l, uint32_t gpu_id, uint64_t *word)
{
   if (!i->num_dsts || !i->dsts[0] || !i->num_srcs || !i->srcs[0])
      return false;
   const qsc_reg *d = i->dsts[0], *s0 = i->srcs[0];
   if ((d->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV)) || d->num > 255)
      return false;
   const SubLayouts &s = subs_of(gpu_id);
   DirectWord w(l, kCat4Pos);
   const uint32_t f = i->flags;
   w.put(kC4Sy, (f & QSC_INSTR_SY) != 0);
   w.put(kC4Jp, (f & QSC_INSTR_JP) != 0);
   w.put(kC4Ss, (f & QSC_INSTR_SS) != 0);
   w.put(kC4Ul, (f & QSC_INSTR_UL) != 0);
   w.put(kC4Sat, (f & QSC_INSTR_SAT) != 0);
   w.put(kC4Repeat, i->repeat);
   w.put(kC4SrcR, (s0->flags & QSC_REG_R) != 0);
   w.put(kC4Full, !is_half(s0));
   w.put(kC4DstConv, dst_conv(d, s0));
   uint64_t sub;
   SubKind kind;
   w.sub(kC4Dst, kRegGpr, reg_word(s, kRegGpr, kRegPos, d->num));
   if (!direct_multisrc(s, s0, l.int_immed, &kind, &sub))
      return false;
   w.sub(kC4Src, kind, sub);
   return w.done(word);
}

enum { kMovSy, kMovJp, kMovSs, kMovUl, kMovDm, kMovRound, kMovSrcType, kMovDstType, kMovRepeat, kMovSrcR,
       kMovDstRel, kMovDst, kMovSrc };
/* the mov-gpr and mov-const source is 11 bits, mov-immed's 32 */
constexpr Pos kMovPos[] = {
   {"SY", 60, 1, ISA_PACK_UINT},       {"JP", 59, 1, ISA_PACK_UINT},       {"SS", 44, 1, ISA_PACK_UINT},
   {"UL", 45, 1, ISA_PACK_UINT},       {"DM", 42, 1, ISA_PACK_UINT},       {"ROUND", 55, 2, ISA_PACK_UINT},
   {"SRC_TYPE", 50, 3, ISA_PACK_UINT}, {"DST_TYPE", 46, 3, ISA_PACK_UINT}, {"REPEAT", 40, 2, ISA_PACK_UINT},
   {"SRC_R", 43, 1, ISA_PACK_UINT},    {"DST_REL", 49, 1, ISA_PACK_UINT},  {"DST", 32, 8, ISA_PACK_SUB},
   {"SRC", 0, 11, ISA_PACK_SUB}};
constexpr Pos kMovImmedPos[] = {
   {"SY", 60, 1, ISA_PACK_UINT},       {"JP", 59, 1, ISA_PACK_UINT},       {"SS", 44, 1, ISA_PACK_UINT},
   {"UL", 45, 1, ISA_PACK_UINT},       {"DM", 42, 1, ISA_PACK_UINT},       {"ROUND", 55, 2, ISA_PACK_UINT},
   {"SRC_TYPE", 50, 3, ISA_PACK_UINT}, {"DST_TYPE", 46, 3, ISA_PACK_UINT}, {"REPEAT", 40, 2, ISA_PACK_UINT},
   {"SRC_R", 43, 1, ISA_PACK_UINT},    {"DST_REL", 49, 1, ISA_PACK_UINT},  {"DST", 32, 8, ISA_PACK_SUB},
   {"SRC", 0, 32, ISA_PACK_SUB}};

/* mov-gpr, mov-const and mov-immed to a register but a0.x and a1.x (whose
 * conditional cases hold asserts), immediates of 32-bit types only */
template <const Pos *P>
bool
direct_mov(const qsc_instr *i, unsigned kind, const Layout &l, uint32_t gpu_id, uint64_t *word)
{
   if (!i->num_dsts || !i->dsts[0] || !i->num_srcs || !i->srcs[0])
      return false;
   const qsc_reg *d = i->dsts[0], *s0 = i->srcs[0];
   const unsigned sf = s0->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV);
   if ((d->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV)) || d->num > 255 || d->num == 0xf4 ||
       d->num == 0xf5 || sf != (kind == kC1Gpr ? 0u : kind == kC1Const ? (unsigned)QSC_REG_CONST : (unsigned)QSC_REG_IMMED))
      return false;
   const SubLayouts &s = subs_of(gpu_id);
   DirectWord w(l, P);
   const uint32_t f = i->flags;
   w.put(kMovSy, (f & QSC_INSTR_SY) != 0);
   w.put(kMovJp, (f & QSC_INSTR_JP) != 0);
   w.put(kMovSs, (f & QSC_INSTR_SS) != 0);
   w.put(kMovUl, (f & QSC_INSTR_UL) != 0);
   w.put(kMovDm, (f & QSC_INSTR_SAT) != 0);
   w.put(kMovRound, i->cat1.rounding);
   w.put(kMovSrcType, i->cat1.from_type);
   w.put(kMovDstType, i->cat1.to_type);
   w.put(kMovRepeat, i->repeat);
   w.put(kMovSrcR, (s0->flags & QSC_REG_R) || (f & QSC_INSTR_U));
   w.put(kMovDstRel, 0);
   constexpr const Pos *C = kCat1SrcPos;
   w.sub(kMovDst, kC1Dst, s.match[kC1Dst] | reg_word(s, kRegGpr, kRegPos, d->num) << C[kC1DstReg].low);
   if (kind == kC1Immed) {
      /* the f16 and s16 immediates are fields of other widths */
      if (i->cat1.from_type == QSC_TYPE_F16 || i->cat1.from_type == QSC_TYPE_S16)
         return false;
      w.sub(kMovSrc, kC1Immed, s.match[kC1Immed] | (uint64_t)s0->uim_val << C[kC1Imm].low);
   } else if (kind == kC1Const) {
      if (s0->num > 0x7ff)
         return false;
      w.sub(kMovSrc, kC1Const, s.match[kC1Const] | reg_word(s, kRegConst, kConstPos, s0->num) << C[kC1ConstSrc].low);
   } else {
      if (s0->num > 255)
         return false;
      w.sub(kMovSrc, kC1Gpr,
            s.match[kC1Gpr] | reg_word(s, kRegGpr, kRegPos, s0->num) << C[kC1Src].low |
               (uint64_t)((s0->flags & QSC_REG_LAST_USE) != 0) << C[kC1Last].low);
   }
   return w.done(word);
}

enum { kLdcSy, kLdcJp, kLdcBase, kLdcMode, kLdcBindless, kLdcTypeSize, kLdcSp, kLdcSrc1Im, kLdcSrc1, kLdcUbo,
       kLdcOffset, kLdcU, kLdcDst };
constexpr Pos kLdcPos[] = {
   {"SY", 60, 1, ISA_PACK_UINT},       {"JP", 59, 1, ISA_PACK_UINT},      {"BASE", 1, 3, ISA_PACK_SUB},
   {"MODE", 6, 2, ISA_PACK_UINT},      {"BINDLESS", 8, 1, ISA_PACK_UINT}, {"TYPE_SIZE_MINUS_ONE", 12, 2, ISA_PACK_UINT},
   {"SP", 21, 1, ISA_PACK_UINT},       {"SRC1_IM", 23, 1, ISA_PACK_UINT}, {"SRC1", 24, 8, ISA_PACK_SUB},
   {"UBO", 41, 8, ISA_PACK_SUB},       {"OFFSET", 9, 2, ISA_PACK_UINT},   {"U", 11, 1, ISA_PACK_UINT},
   {"DST", 32, 8, ISA_PACK_SUB}};

/* ldc as the category 6 encoder makes it: the descriptor base only when
 * bindless (the packer leaves its bits clear otherwise) */
bool
direct_ldc(const qsc_instr *i, const Layout &l, uint32_t gpu_id, uint64_t *word)
{
   if (i->num_srcs < 2 || !i->srcs[0] || !i->srcs[1] || !i->num_dsts || !i->dsts[0])
      return false;
   const qsc_reg *res = i->srcs[0], *s1 = i->srcs[1], *d = i->dsts[0];
   const uint32_t f = i->flags;
   const bool direct = res->flags & QSC_REG_IMMED, bindless = f & QSC_INSTR_B;
   const unsigned size = (unsigned)i->cat6.immed;
   if ((f & QSC_INSTR_SS) || (!bindless && i->cat6.base) || (!direct && res->num > 255) || size < 1 || size > 4 ||
       i->cat6.comp_offset > 3 || (d->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV)) || d->num > 255)
      return false;
   const SubLayouts &s = subs_of(gpu_id);
   DirectWord w(l, kLdcPos);
   w.put(kLdcSy, (f & QSC_INSTR_SY) != 0);
   w.put(kLdcJp, (f & QSC_INSTR_JP) != 0);
   w.put(kLdcMode, direct ? 0 : (f & QSC_INSTR_NONUNIF) ? 2 : 1);
   w.put(kLdcBindless, bindless);
   if (bindless)
      w.sub(kLdcBase, kBindlessBase, s.match[kBindlessBase] | i->cat6.base);
   else
      w.set |= 1u << kLdcBase;
   w.sub(kLdcUbo, kCat6Src, s.match[kCat6Src] | (direct ? res->uim_val : res->num));
   w.put(kLdcTypeSize, size - 1);
   w.put(kLdcSp, gpu_id >= 800);
   const bool s1_im = s1->flags & QSC_REG_IMMED;
   if (!s1_im && s1->num > 255)
      return false;
   w.put(kLdcSrc1Im, s1_im);
   w.sub(kLdcSrc1, kCat6LdcSrc, s.match[kCat6LdcSrc] | (s1_im ? s1->uim_val : s1->num));
   w.put(kLdcOffset, i->cat6.comp_offset);
   w.put(kLdcU, (f & QSC_INSTR_U) != 0);
   w.sub(kLdcDst, kRegGpr, reg_word(s, kRegGpr, kRegPos, d->num));
   return w.done(word);
}

enum { kStcSy, kStcJp, kStcType, kStcSrc, kStcSize, kStcDst };
constexpr Pos kStcPos[] = {{"SY", 60, 1, ISA_PACK_UINT},  {"JP", 59, 1, ISA_PACK_UINT},
                           {"TYPE", 49, 3, ISA_PACK_UINT}, {"SRC", 1, 8, ISA_PACK_SUB},
                           {"SIZE", 24, 3, ISA_PACK_UINT}, {"DST", 32, 9, ISA_PACK_SUB}};

bool
direct_stc(const qsc_instr *i, const Layout &l, uint32_t gpu_id, uint64_t *word)
{
   if (i->num_srcs < 2 || !i->srcs[0] || !i->srcs[1])
      return false;
   const qsc_reg *off = i->srcs[0], *src = i->srcs[1];
   const uint32_t f = i->flags;
   if ((f & QSC_INSTR_SS) || !(off->flags & QSC_REG_IMMED) || off->uim_val > 255 ||
       (src->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV)) || src->num > 255)
      return false;
   const SubLayouts &s = subs_of(gpu_id);
   DirectWord w(l, kStcPos);
   w.put(kStcSy, (f & QSC_INSTR_SY) != 0);
   w.put(kStcJp, (f & QSC_INSTR_JP) != 0);
   w.put(kStcType, i->cat6.type);
   const SubKind dk = (f & QSC_INSTR_A1EN) ? kDstConstA1 : kDstConstOffset;
   w.sub(kStcDst, dk, s.match[dk] | off->uim_val);
   w.sub(kStcSrc, kRegGpr, reg_word(s, kRegGpr, kRegPos, src->num));
   w.put(kStcSize, (unsigned)i->cat6.immed);
   return w.done(word);
}

enum { kC3Sy, kC3Jp, kC3Ss, kC3Ul, kC3Repeat, kC3Sat, kC3Src1R, kC3Src2R, kC3Src3R, kC3Dst, kC3Src2,
       kC3Src1Neg, kC3Src2Neg, kC3Src3Neg, kC3DstConv, kC3Src1, kC3Src3 };
constexpr Pos kCat3Pos[] = {
   {"SY", 60, 1, ISA_PACK_UINT},       {"JP", 59, 1, ISA_PACK_UINT},       {"SS", 44, 1, ISA_PACK_UINT},
   {"UL", 45, 1, ISA_PACK_UINT},       {"REPEAT", 40, 2, ISA_PACK_UINT},   {"SAT", 42, 1, ISA_PACK_UINT},
   {"SRC1_R", 43, 1, ISA_PACK_UINT},   {"SRC2_R", 15, 1, ISA_PACK_UINT},   {"SRC3_R", 29, 1, ISA_PACK_UINT},
   {"DST", 32, 8, ISA_PACK_SUB},       {"SRC2", 47, 8, ISA_PACK_SUB},      {"SRC1_NEG", 14, 1, ISA_PACK_UINT},
   {"SRC2_NEG", 30, 1, ISA_PACK_UINT}, {"SRC3_NEG", 31, 1, ISA_PACK_UINT}, {"DST_CONV", 46, 1, ISA_PACK_UINT},
   {"SRC1", 0, 13, ISA_PACK_SUB},      {"SRC3", 16, 13, ISA_PACK_SUB}};

/* cat3_src()'s register and constant sources */
[[gnu::always_inline]] inline bool
direct_cat3_src(const SubLayouts &s, const qsc_reg *r, SubKind *kind, uint64_t *word)
{
   const unsigned flags = r->flags;
   if (flags & (QSC_REG_RELATIV | QSC_REG_IMMED))
      return false;
   if (flags & QSC_REG_CONST) {
      if (r->num > 0x7ff)
         return false;
      *kind = kCat3Const;
      *word = s.match[kCat3Const] | r->num;
      return true;
   }
   if (r->num > 255)
      return false;
   *kind = kCat3Gpr;
   *word = s.match[kCat3Gpr] | reg_word(s, kRegGpr, kRegPos, r->num) << kCat1SrcPos[kC1Src].low |
           (uint64_t)((flags & QSC_REG_LAST_USE) != 0) << kCat1SrcPos[kC1Last].low;
   return true;
}

/* out of line: the more frequent categories' code stays as it was */
[[gnu::noinline]] bool
direct_cat3(const qsc_instr *i, const Layout &l, uint32_t gpu_id, uint64_t *word)
{
   if (!i->num_dsts || !i->dsts[0] || i->num_srcs < 3 || !i->srcs[0] || !i->srcs[1] || !i->srcs[2])
      return false;
   const qsc_reg *d = i->dsts[0], *s0 = i->srcs[0], *s1 = i->srcs[1], *s2 = i->srcs[2];
   constexpr unsigned not_gpr = QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV;
   if (i->nop > 3 || (i->repeat && i->nop) || (d->flags & not_gpr) || d->num > 255 || (s1->flags & not_gpr) ||
       s1->num > 255)
      return false;
   if (l.cat3_other)
      return false;
   const SubLayouts &s = subs_of(gpu_id);
   DirectWord w(l, kCat3Pos);
   const uint32_t f = i->flags;
   w.put(kC3Sy, (f & QSC_INSTR_SY) != 0);
   w.put(kC3Jp, (f & QSC_INSTR_JP) != 0);
   w.put(kC3Ss, (f & QSC_INSTR_SS) != 0);
   w.put(kC3Ul, (f & QSC_INSTR_UL) != 0);
   w.put(kC3Repeat, i->repeat);
   w.put(kC3Sat, (f & QSC_INSTR_SAT) != 0);
   const bool r0 = s0->flags & QSC_REG_R, r1 = s1->flags & QSC_REG_R;
   if (i->repeat == 0 && (i->nop || r0 || r1)) {
      w.put(kC3Src1R, i->nop ? (i->nop & 1) : r0);
      w.put(kC3Src2R, i->nop ? (i->nop >> 1) & 1 : r1);
   } else {
      w.put(kC3Src1R, r0);
      w.put(kC3Src2R, r1);
   }
   w.put(kC3Src3R, (s2->flags & QSC_REG_R) != 0);
   w.sub(kC3Dst, kRegGpr, reg_word(s, kRegGpr, kRegPos, d->num));
   w.sub(kC3Src2, kRegGpr, reg_word(s, kRegGpr, kRegPos, s1->num));
   w.put(kC3Src1Neg, (s0->flags & QSC_REG_NEGATE) != 0);
   w.put(kC3Src2Neg, (s1->flags & QSC_REG_NEGATE) != 0);
   w.put(kC3Src3Neg, (s2->flags & QSC_REG_NEGATE) != 0);
   w.put(kC3DstConv, dst_conv(d, s0));
   uint64_t sub;
   SubKind kind;
   if (!direct_cat3_src(s, s0, &kind, &sub))
      return false;
   w.sub(kC3Src1, kind, sub);
   if (!direct_cat3_src(s, s2, &kind, &sub))
      return false;
   w.sub(kC3Src3, kind, sub);
   return w.done(word);
}

enum Direct : uint8_t {
   kNoDirect,
   kDirCat2,
   kDirCat3,
   kDirCat4,
   kDirLdc,
   kDirStc,
   kDirMovGpr,
   kDirMovConst,
   kDirMovImmed
};

constexpr Form kMovGprForm("mov-gpr"), kMovConstForm("mov-const"), kMovImmedForm("mov-immed");

/* the direct encoder of an instruction of form, if any */
Direct
direct_of(const qsc_instr *i, Form form)
{
   static constexpr Form ldc_form("ldc"), stc_form("stc");
   switch (qsc_opc_cat(i->opc)) {
   case 2: return kDirCat2;
   case 3: return kDirCat3;
   case 4: return kDirCat4;
   case 6: return form.id == ldc_form.id ? kDirLdc : form.id == stc_form.id ? kDirStc : kNoDirect;
   default: break;
   }
   return form.id == kMovGprForm.id     ? kDirMovGpr
          : form.id == kMovConstForm.id ? kDirMovConst
          : form.id == kMovImmedForm.id ? kDirMovImmed
                                        : kNoDirect;
}

const Layout &
direct_layout(Direct k, const isa_bitset *b, uint32_t gpu_id)
{
   switch (k) {
   case kDirCat2: return instr_layout(b, gpu_id, kCat2Pos, std::size(kCat2Pos), false);
   case kDirCat3: return instr_layout(b, gpu_id, kCat3Pos, std::size(kCat3Pos), false);
   case kDirCat4: return instr_layout(b, gpu_id, kCat4Pos, std::size(kCat4Pos), false);
   case kDirLdc: return instr_layout(b, gpu_id, kLdcPos, std::size(kLdcPos), false);
   case kDirStc: return instr_layout(b, gpu_id, kStcPos, std::size(kStcPos), false);
   case kDirMovImmed: return instr_layout(b, gpu_id, kMovImmedPos, std::size(kMovImmedPos), true);
   default: return instr_layout(b, gpu_id, kMovPos, std::size(kMovPos), true);
   }
}

/* the direct encoders' word, or false where the generic way decides */
bool
run_direct(Direct k, const qsc_instr *i, const Layout &l, uint32_t gpu_id, uint64_t *word)
{
   switch (k) {
   case kDirCat2: return direct_cat2(i, l, gpu_id, word);
   case kDirCat3: return direct_cat3(i, l, gpu_id, word);
   case kDirCat4: return direct_cat4(i, l, gpu_id, word);
   case kDirLdc: return direct_ldc(i, l, gpu_id, word);
   case kDirStc: return direct_stc(i, l, gpu_id, word);
   case kDirMovGpr: return direct_mov<kMovPos>(i, kC1Gpr, l, gpu_id, word);
   case kDirMovConst: return direct_mov<kMovPos>(i, kC1Const, l, gpu_id, word);
   case kDirMovImmed: return direct_mov<kMovImmedPos>(i, kC1Immed, l, gpu_id, word);
   default: return false;
   }
}

/* An opcode's direct encoder, format and layout on the generation last
 * asked about, per thread: else every instruction would choose its format
 * and look both up again. Past the opcodes, the three moves a direct encoder
 * takes. The layout is checked on use, as its slot may have been taken. */
struct DirectEntry {
   bool filled = false;
   Direct kind = kNoDirect;
   uint32_t gpu_id = 0;
   const isa_bitset *b = nullptr;
   const Layout *l = nullptr;
};
constexpr unsigned kMovEntry = QSC_OPC_META_END;
thread_local DirectEntry direct_entries[QSC_OPC_META_END + 3];

[[gnu::noinline]] void
fill_entry(DirectEntry &e, const qsc_instr *i, Form form, uint32_t gpu_id)
{
   e.filled = true;
   e.gpu_id = gpu_id;
   e.b = find_bitset(form, gpu_id);
   e.kind = e.b ? direct_of(i, form) : kNoDirect;
   e.l = e.kind != kNoDirect ? &direct_layout(e.kind, e.b, gpu_id) : nullptr;
}

/* the direct encoders' word for an instruction of categories 1 to 6 but 5,
 * or false where the generic way decides */
bool
encode_direct(const qsc_instr *i, uint32_t gpu_id, uint64_t *word)
{
   const uint32_t opc = i->opc;
   if (opc >= QSC_OPC_META_END)
      return false;
   unsigned slot = opc;
   Form form{ISA_NAME_NONE, nullptr};
   if (opc == OPC_MOV) {
      /* the generic way says what is missing */
      if (!i->num_srcs || !i->srcs[0] || !i->num_dsts || !i->dsts[0])
         return false;
      form = mov_form(i);
      if (form.id == kMovGprForm.id)
         slot = kMovEntry;
      else if (form.id == kMovConstForm.id)
         slot = kMovEntry + 1;
      else if (form.id == kMovImmedForm.id)
         slot = kMovEntry + 2;
      else
         return false;
   }
   DirectEntry &e = direct_entries[slot];
   if (!e.filled || e.gpu_id != gpu_id) [[unlikely]]
      /* but for the moves, the format is the opcode's on the generation */
      fill_entry(e, i, opc == OPC_MOV ? form : choose(i, gpu_id), gpu_id);
   if (e.kind == kNoDirect)
      return false;
   const Layout *l = e.l;
   if (l->bitset != e.b || l->gpu_id != gpu_id) [[unlikely]]
      e.l = l = &direct_layout(e.kind, e.b, gpu_id);
   return run_direct(e.kind, i, *l, gpu_id, word);
}

} // namespace

namespace {

bool
encode_instr(uint32_t gpu_id, const struct qsc_instr *instr, uint64_t *word, std::string *error)
{
   try {
      if (instr->opc == OPC_META_RAW) {
         *word = instr->raw.value;
         return true;
      }
      const Form form = choose(instr, gpu_id);
      const char *name = form.name;
      if (!name)
         fail("no encoding");
      if (gpu_id >= 800 && !strcmp(name, "dp2acc"))
         fail("dp2acc does not exist on generation 8");
      if (const isa_bitset *b = Enc::by_slot(form, gpu_id)) {
         /* the values only in their slots first; whatever that packer
          * leaves is encoded again with its records, for the packers that
          * take those (the same values, and the same failures) */
         EncPool pool;
         uint64_t values[64];
         const isa_encode_fields *subs[64];
         Enc e(b, gpu_id, &pool, values, subs);
         encode_as(e, instr, name, gpu_id);
         pool.build();
         if (e.pack_values(word))
            return true;
      }
      EncPool pool;
      const isa_encode_value *slots[256];
      Enc e(form, gpu_id, &pool, slots);
      encode_as(e, instr, name, gpu_id);
      const isa_encode_fields *fields = e.build();
      std::string err;
      if (!e.pack_slots(word) && !isa_encode_bitset(fields, gpu_id, word, &err))
         fail(err);
      return true;
   } catch (const EncodeFailure &f) {
      if (error) {
         char buf[64];
         snprintf(buf, sizeof(buf), "Unhandled #instruction encode case: 0x%x", instr->opc);
         *error = std::string(buf) + " (" + f.message + ")";
      }
      return false;
   }
}

} // namespace

/* The direct encoders first, outside the generic way's frame: they throw
 * nothing, and choose() throws only for a move without its operands. */
bool
qsc_isa_encode_instr(uint32_t gpu_id, const struct qsc_instr *instr, uint64_t *word, std::string *error)
{
   const unsigned cat = qsc_opc_cat(instr->opc);
   if (cat >= 1 && cat <= 6 && cat != 5 && encode_direct(instr, gpu_id, word))
      return true;
   return encode_instr(gpu_id, instr, word, error);
}

bool
qsc_isa_encode_instr_generic(uint32_t gpu_id, const struct qsc_instr *instr, uint64_t *word, std::string *error)
{
   return encode_instr(gpu_id, instr, word, error);
}

uint64_t *
isa_assemble(struct qsc_shader_variant *v, unsigned bin_size)
{
   struct qsc_ir *ir = v->backend_ir;
   uint32_t gpu_id = v->compiler->generation * 100u;
   unsigned n = 0;
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         n++;
   if (bin_size < n * 8) {
      qsc_variant_refuse(v, nullptr, "binary of %u bytes cannot hold %u instructions", bin_size, n);
      return nullptr;
   }
   size_t bytes = bin_size ? bin_size : 8;
   uint64_t *words = (uint64_t *)ralloc_size(v, bytes);
   if (!words)
      return nullptr;
   /* every instruction's word is written below (or the buffer freed): only
    * the padding after them is cleared */
   memset(words + n, 0, bytes - (size_t)n * 8);
   unsigned k = 0;
   qsc_foreach_block (b, &ir->blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         std::string err;
         if (!qsc_isa_encode_instr(gpu_id, i, &words[k++], &err)) {
            qsc_variant_refuse(v, nullptr, "%s", err.c_str());
            ralloc_free(words);
            return nullptr;
         }
      }
   }
   return words;
}
