// Machine words to the shader processor's operations. The instruction-set
// description (the same tables the encoder and disassembler use) decodes each
// word into named fields; this file only maps those fields onto operands.
#include "shader_ops.h"

#include "texture.h"
#include "zelphi/qsc/isa.h"

#include <cstring>
#include <string>
#include <unordered_map>

namespace ksim {

namespace {

// A view of one decoded format, or of nothing. With a null f, get finds no value, u and s give the
// default, sub gives another empty view and form gives "", so chains such as
// f.sub("SRC").sub("CONST").u("CONST") need no checks between steps. The view owns nothing: it
// points into the decoded fields, which must outlive it.
struct fields {
  const isa_encode_fields *f = nullptr;
  const isa_encode_value *get(const char *n) const {
    if (!f) return nullptr;
    for (unsigned i = 0; i < f->count; i++)
      if (!strcmp(f->values[i].name, n)) return &f->values[i];
    return nullptr;
  }
  bool has(const char *n) const { return get(n) != nullptr; }
  // A missing field reads as d, normally 0, and so looks the same as a field that holds 0. Where
  // the difference matters, as between an immediate and a register source, callers ask has()
  // first.
  uint64_t u(const char *n, uint64_t d = 0) const {
    const isa_encode_value *v = get(n);
    return v ? v->value : d;
  }
  // Reinterprets the 64 bits and extends no sign, so a negative field has to arrive already
  // sign-extended from the decoder. Fields split in two parts are put together and extended by
  // split_offset instead.
  int64_t s(const char *n) const { return (int64_t)u(n); }
  fields sub(const char *n) const {
    const isa_encode_value *v = get(n);
    return {v ? v->sub : nullptr};
  }
  // The name is that of the bitset the word or sub-format matched. For a whole word it is the
  // instruction name looked up in the tables below; for a sub-format it starts with '#'.
  std::string form() const { return f && f->bitset ? f->bitset->name : ""; }
};

// Several names may share one operation: mad.f16 and mad.f32 both run mad_f, and the width travels
// in src_half and in the half flag of the operands. An operation added here must therefore not
// depend on which of its names was decoded, unless the decoder stores that apart, as it does with
// movs_a0.
struct op_name {
  const char *name;
  op o;
};

// Instruction names of the description and the operation each one runs.
const op_name op_names[] = {
    {"dsx", op::dsx}, {"dsy", op::dsy}, {"dsxpp.1", op::dsx}, {"dsypp.1", op::dsy}, {"rgetpos", op::rgetpos},
    {"nop", op::nop}, {"end", op::end}, {"ret", op::ret}, {"kill", op::kill}, {"jump", op::jump},
    {"call", op::call}, {"getone", op::getone}, {"getlast", op::getlast}, {"shps", op::shps},
    {"shpe", op::shpe}, {"predt", op::predt}, {"predf", op::predf}, {"prede", op::prede}, {"br", op::br},
    {"bany", op::bany}, {"ball", op::ball}, {"brao", op::brao}, {"braa", op::braa}, {"chmask", op::end},
    {"mov-gpr", op::mov}, {"mov-relgpr", op::mov}, {"mov-relconst", op::mov}, {"mov-const", op::mov},
    {"mov-immed", op::mov}, {"movs-immed", op::movs}, {"movs-a0", op::movs}, {"swz", op::swz},
    {"gat", op::gat}, {"sct", op::sct}, {"movmsk", op::movmsk},
    {"sign.f", op::sign_f}, {"absneg.f", op::absneg_f}, {"floor.f", op::floor_f}, {"ceil.f", op::ceil_f},
    {"rndne.f", op::rndne_f}, {"rndaz.f", op::rndaz_f}, {"trunc.f", op::trunc_f}, {"absneg.s", op::absneg_s},
    {"not.b", op::not_b}, {"bfrev.b", op::bfrev_b}, {"clz.s", op::clz_s}, {"clz.b", op::clz_b},
    {"setrm", op::setrm}, {"cbits.b", op::cbits_b}, {"add.f", op::add_f}, {"min.f", op::min_f},
    {"max.f", op::max_f}, {"mul.f", op::mul_f}, {"add.u", op::add_u}, {"add.s", op::add_s},
    {"sub.u", op::sub_u}, {"sub.s", op::sub_s}, {"min.u", op::min_u}, {"min.s", op::min_s},
    {"max.u", op::max_u}, {"max.s", op::max_s}, {"and.b", op::and_b}, {"or.b", op::or_b},
    {"xor.b", op::xor_b}, {"mul.u24", op::mul_u24}, {"mul.s24", op::mul_s24}, {"mull.u", op::mull_u},
    {"shl.b", op::shl_b}, {"shr.b", op::shr_b}, {"ashr.b", op::ashr_b}, {"mgen.b", op::mgen_b},
    {"getbit.b", op::getbit_b}, {"cmps.f", op::cmps_f}, {"cmpv.f", op::cmpv_f}, {"cmps.u", op::cmps_u},
    {"cmps.s", op::cmps_s}, {"cmpv.u", op::cmpv_u}, {"cmpv.s", op::cmpv_s}, {"mul.f.mul2", op::mul_f_mul2},
    {"add.f.mul2", op::add_f_mul2}, {"mul.f.div2", op::mul_f_div2}, {"add.f.div2", op::add_f_div2},
    {"mad.u16", op::mad_u16}, {"madsh.u16", op::madsh_u16}, {"mad.s16", op::mad_s16},
    {"madsh.m16", op::madsh_m16}, {"mad.u24", op::mad_u24}, {"mad.s24", op::mad_s24}, {"mad.f16", op::mad_f},
    {"mad.f32", op::mad_f}, {"sel.b16", op::sel_b}, {"sel.b32", op::sel_b}, {"sel.s16", op::sel_b},
    {"sel.s32", op::sel_b}, {"sel.f16", op::sel_f}, {"sel.f32", op::sel_f}, {"sad.s16", op::sad_s},
    {"sad.s32", op::sad_s}, {"mad.f16.mul2", op::mad_f_mul2}, {"mad.f32.mul2", op::mad_f_mul2},
    {"mad.f16.div2", op::mad_f_div2}, {"mad.f32.div2", op::mad_f_div2}, {"shrm", op::shrm}, {"shlm", op::shlm},
    {"shrg", op::shrg}, {"shlg", op::shlg}, {"andg", op::andg}, {"dp2acc", op::dp2acc}, {"dp4acc", op::dp4acc},
    {"rcp", op::rcp}, {"rsq", op::rsq}, {"log2", op::log2}, {"exp2", op::exp2}, {"sin", op::sin},
    {"cos", op::cos}, {"sqrt", op::sqrt}, {"hrsq", op::rsq}, {"hlog2", op::log2}, {"hexp2", op::exp2},
    {"brcst.active", op::brcst_active}, {"quad_shuffle.brcst", op::quad_brcst},
    {"quad_shuffle.horiz", op::quad_horiz}, {"quad_shuffle.vert", op::quad_vert},
    {"quad_shuffle.diag", op::quad_diag},
    {"ldl", op::ldl}, {"ldlw", op::ldl}, {"ldp", op::ldp}, {"stl", op::stl}, {"stlw", op::stl},
    {"stp", op::stp}, {"ldg", op::ldg}, {"ldg.a", op::ldg}, {"stg", op::stg}, {"stg.a", op::stg},
    {"ldg.k", op::ldg_k}, {"ldc", op::ldc}, {"ldc.k", op::ldc_k}, {"stc", op::stc}, {"stsc", op::stsc},
    {"shfl", op::shfl},
    {"getspid", op::getspid}, {"getwid", op::getwid}, {"getfiberid", op::getfiberid},
    {"resinfo.b", op::resinfo}, {"ldib.b", op::ldib}, {"stib.b", op::stib},
    {"bar", op::bar}, {"fence", op::fence}, {"sleep", op::fence}, {"icinv", op::fence}, {"dccln", op::fence},
    {"dcinv", op::fence}, {"dcflu", op::fence}, {"ccinv", op::fence}, {"lock", op::fence},
    {"unlock", op::fence},
};

// Compared with what is left after "atomic." and the address-space prefix are cut off:
// "atomic.b.cmpxchg" is looked up as "cmpxchg". The match is exact, so min cannot catch a longer
// suffix.
const struct {
  const char *suffix;
  atomic_kind k;
} atomic_names[] = {
    {"add", atomic_kind::add}, {"sub", atomic_kind::sub}, {"xchg", atomic_kind::xchg},
    {"inc", atomic_kind::inc}, {"dec", atomic_kind::dec}, {"cmpxchg", atomic_kind::cmpxchg},
    {"min", atomic_kind::min}, {"max", atomic_kind::max}, {"and", atomic_kind::and_}, {"or", atomic_kind::or_},
    {"xor", atomic_kind::xor_},
};

// The texture instructions the unit runs, and those it names as not run.
struct sample_name {
  const char *name;
  sample_op kind;
  // The channel a gather fetches, 0 to 3 for the r, g, b and a forms; 0 and without meaning for
  // the other kinds.
  uint8_t comp;
};
const sample_name sample_names[] = {
    {"isam", sample_op::isam, 0},         {"isaml", sample_op::isaml, 0},      {"sam", sample_op::sam, 0},
    {"samb", sample_op::samb, 0},         {"saml", sample_op::saml, 0},        {"samgq", sample_op::samgq, 0},
    {"gather4r", sample_op::gather, 0},   {"gather4g", sample_op::gather, 1},  {"gather4b", sample_op::gather, 2},
    {"gather4a", sample_op::gather, 3},   {"getsize", sample_op::getsize, 0},  {"getinfo", sample_op::getinfo, 0},
    {"getbuf", sample_op::getbuf, 0},     {"isamm", sample_op::isamm, 0},
    {"getlod", sample_op::getlod, 0},
};
// Null is the ordinary answer for a category 5 word that is no texture instruction; the decoder
// uses it as the test for that. A result points into the constant table and stays valid.
const sample_name *sample_name_of(const std::string &n) {
  for (const sample_name &s : sample_names)
    if (n == s.name) return &s;
  return nullptr;
}

// 32-bit and 16-bit values of the float table.
const float flut[12] = {0.0f, 0.5f, 1.0f, 2.0f, 2.718281828f, 3.141592654f, 0.318309886f, 0.693147181f,
                        1.442695041f, 0.301029996f, 3.321928095f, 4.0f};

// Gives the bit pattern of a table entry in the width of the operand: entry 2 (1.0) is 0x3f800000
// in full width and 0x3c00 in half. An index past the twelve entries gives 0.0 instead of reading
// outside the table.
uint32_t flut_bits(unsigned i, bool half) {
  float f = i < 12 ? flut[i] : 0.0f;
  if (half) return f32_to_f16(f);
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// A plain register sub-format (#reg-gpr and the formats that wrap one).
bool reg_number(fields f, uint16_t &num) {
  // The register may sit in the format itself or be wrapped in others, so the walk goes down
  // through SRC, REG or DST, whichever exists first, for at most four levels. On failure num is
  // left as it was.
  for (int depth = 0; f.f && depth < 4; depth++) {
    if (f.has("GPR")) {
      // Registers are numbered by component throughout: r2.y is 2 * 4 + 1 = 9. The
      // special-register tests on 244 and 248 further down use the same numbering.
      num = (uint16_t)(f.u("GPR") * 4 + f.u("SWIZ"));
      return true;
    }
    fields next = f.sub("SRC");
    if (!next.f) next = f.sub("REG");
    if (!next.f) next = f.sub("DST");
    f = next;
  }
  return false;
}

// When the format names no register, the operand keeps its default kind, and half is not set
// either. Callers rely on this for optional operands, so a missing field gives an absent operand
// and no error.
operand reg_operand(fields f, bool half) {
  operand o;
  if (reg_number(f, o.num)) {
    o.kind = operand::reg;
    o.half = half;
  }
  return o;
}

// Category 2 and 4 sources.
operand multisrc(fields f, bool half, bool r) {
  operand o;
  std::string form = f.form();
  o.half = half;
  o.r = r;
  // Two independent bits: 1 negates, 2 takes the absolute value, 3 does both. They are only
  // recorded here; modifier_fault later decides whether the operation can take them.
  uint64_t an = f.u("ABSNEG");
  o.neg = an & 1;
  o.abs = an & 2;
  if (form == "#multisrc-gpr") {
    o.kind = operand::reg;
    reg_number(f.sub("SRC"), o.num);
  } else if (form == "#multisrc-relative-gpr" || form == "#multisrc-relative-const") {
    o.kind = form == "#multisrc-relative-gpr" ? operand::rel_reg : operand::rel_const;
    // The offset lies one level down, inside SRC, whereas the relative forms of category 3 carry
    // it in the source format itself.
    o.off = (int16_t)f.sub("SRC").s("OFFSET");
  } else if (form == "#multisrc-const") {
    o.kind = operand::konst;
    fields c = f.sub("SRC");
    o.num = (uint16_t)(c.u("CONST") * 4 + c.u("SWIZ"));
  } else if (form == "#multisrc-immed") {
    o.kind = operand::imm;
    // A half immediate keeps only its low 16 bits: -1 becomes 0x0000ffff, and 0xffffffff in full
    // width. The upper half of value is therefore zero for half operands.
    o.value = half ? (uint32_t)(uint16_t)f.s("IMMED") : (uint32_t)f.s("IMMED");
  } else if (form == "#multisrc-immed-flut-full" || form == "#multisrc-immed-flut-half") {
    o.kind = operand::imm;
    o.value = flut_bits((unsigned)f.u("IMMED"), half);
  }
  return o;
}

// Category 3 sources.
operand cat3src(fields f, bool half, bool r, bool neg) {
  // Unlike multisrc, the negate bit comes from the caller, since category 3 keeps it in the
  // instruction word and not in the source format. There is no absolute-value modifier here.
  operand o;
  std::string form = f.form();
  o.half = half;
  o.r = r;
  o.neg = neg;
  if (form == "#cat3-src-gpr") {
    o.kind = operand::reg;
    reg_number(f.sub("SRC"), o.num);
  } else if (form == "#cat3-src-const-or-immed") {
    // One format covers both cases, and the presence of the IMMED field tells them apart. Its
    // value alone would not do, because an immediate 0 reads the same as a missing field.
    if (f.has("IMMED")) {
      o.kind = operand::imm;
      o.value = (uint32_t)f.u("IMMED");
    } else {
      o.kind = operand::konst;
      o.num = (uint16_t)(f.u("CONST") * 4 + f.u("SWIZ"));
    }
  } else if (form == "#cat3-src-relative-gpr" || form == "#cat3-src-relative-const") {
    o.kind = form == "#cat3-src-relative-gpr" ? operand::rel_reg : operand::rel_const;
    o.off = (int16_t)f.s("OFFSET");
  } else if (form == "#cat3-src-immed8") {
    o.kind = operand::imm;
    o.value = half ? (uint32_t)(uint16_t)f.s("IMMED") : (uint32_t)f.s("IMMED");
  } else if (form == "#cat3-src-flut") {
    o.kind = operand::imm;
    o.value = flut_bits((unsigned)f.u("IMMED"), half);
  }
  return o;
}

// A memory-format source: an immediate or a register.
operand memsrc(fields f) {
  // half is left at its default, as these sources are addresses, offsets, slots or lane numbers
  // and their width does not come from the instruction's type. With neither field present the
  // operand stays absent.
  operand o;
  if (f.has("IMMED")) {
    o.kind = operand::imm;
    o.value = (uint32_t)f.u("IMMED");
  } else if (f.has("GPR")) {
    o.kind = operand::reg;
    o.num = (uint16_t)(f.u("GPR") * 4 + f.u("SWIZ"));
  }
  return o;
}

// The 13-bit signed offset of the stores, split over two fields.
int32_t split_offset(fields f) { return (int32_t)(((f.u("OFF_HI") << 8 | f.u("OFF_LO")) ^ 0x1000) - 0x1000); }

// The even type numbers up to 6 live in half registers, the rest in full ones. Every register
// width of categories 1, 5 and 6 that follows the type goes through this test.
bool type_is_half(uint32_t t) { return t == 0 || t == 2 || t == 4 || t == 6; }

bool starts(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

// The modifiers an instruction's word carries that the simulator has no
// meaning for on it: the instruction faults naming them rather than run
// without them. The negate bit of a bitwise instruction's source becomes
// its bitwise not.
std::string modifier_fault(uop &u, const std::string &name, bool sel_b_fneg) {
  // Sources are counted from 1 in the message, so index 1 of add.u reads "(neg) on source 2 of
  // add.u is not simulated".
  auto at = [&](const char *mod, unsigned i) {
    return std::string(mod) + " on source " + std::to_string(i + 1) + " of " + name + " is not simulated";
  };
  const std::string sat = "(sat) of " + name + " is not simulated";
  const op o = u.o;
  switch (u.cat) {
  // Types 0 and 1 are the float ones; a saturating move to any other type is refused.
  case 1:
    // float destinations clamp to [0, 1]
    if (u.sat && u.dst_type > 1) return sat;
    return "";
  case 2: {
    // The range test relies on sign_f to trunc_f being consecutive in the op enumeration and all
    // of them float operations. An integer operation inserted between them would be let through
    // with float modifiers.
    const bool fl = (o >= op::sign_f && o <= op::trunc_f) || o == op::add_f || o == op::min_f || o == op::max_f ||
                    o == op::mul_f || o == op::cmps_f || o == op::cmpv_f;
    const bool bitwise = o == op::and_b || o == op::or_b || o == op::not_b || o == op::xor_b || o == op::bfrev_b ||
                         o == op::clz_b || o == op::shl_b || o == op::shr_b || o == op::ashr_b || o == op::mgen_b ||
                         o == op::getbit_b || o == op::cbits_b;
    // Also an enumeration range: the four mul and add forms with a doubled or halved result must
    // stay next to each other.
    const bool scaled = o >= op::mul_f_mul2 && o <= op::add_f_div2;
    for (unsigned i = 0; i < u.nsrc; i++) {
      // A reference, because the bitwise case below rewrites the operand in place. The function is
      // thus a step of decoding and not only a check.
      operand &s = u.src[i];
      if (!s.neg && !s.abs) continue;
      if (fl || scaled || o == op::absneg_s) continue;
      // Clearing neg as bnot is set keeps an operand from carrying both a negate and a not. With
      // abs set as well there is no bitwise reading, and the source falls through to the fault.
      if (bitwise && !s.abs) {
        s.neg = false;
        s.bnot = true;
        continue;
      }
      return at(s.neg && s.abs ? "(absneg)" : s.neg ? "(neg)" : "(abs)", i);
    }
    // Float compares take float modifiers on their sources but do not give a float result, so
    // (sat) on them is refused even though fl is true.
    const bool float_result = (fl && o != op::cmps_f && o != op::cmpv_f) || scaled;
    if (u.sat && !float_result && o != op::add_u && o != op::sub_u && o != op::add_s && o != op::sub_s) return sat;
    return "";
  }
  case 3:
    for (unsigned i = 0; i < 3; i++) {
      if (!u.src[i].neg) continue;
      if (o == op::mad_f || o == op::mad_f_mul2 || o == op::mad_f_div2 || o == op::sel_f) continue;
      // For sad.s only the second source may carry a negate; on the first or third it faults.
      if (o == op::sad_s && i == 1) continue;
      if (o == op::sel_b && !sel_b_fneg) return "(neg) on " + name + " needs a chip whose sel.b takes a float negate";
      // sel.b chooses between its sources 1 and 3 by source 2. The chosen values may be negated,
      // while a negate on the selector at index 1 faults.
      if (o == op::sel_b && i != 1) continue;
      return at("(neg)", i);
    }
    // Only the plain mad.f saturates here. The mul2 and div2 forms accept negates above but not
    // (sat).
    if (u.sat && o != op::mad_f) return sat;
    return "";
  default:
    return "";
  }
}

} // namespace

namespace {

// Gives exactly one uop for each word, in order, so an index into out is also a word index. Jump
// targets are such indexes, and a word dropped or split here would shift them all.
void decode_program_words(const std::vector<uint64_t> &code, uint32_t generation, bool sel_b_fneg, std::vector<uop> &out) {
  uint32_t gpu_id = generation * 100;
  out.clear();
  out.reserve(code.size());
  for (size_t idx = 0; idx < code.size(); idx++) {
    uint64_t w = code[idx];
    isa_decoded_fields d;
    std::string err;
    uop u;
    u.word = w;
    if (!isa_decode_fields(w, gpu_id, nullptr, &d, &err)) {
      // Words past the end of the program may be anything: fault only when
      // one is executed.
      u.o = op::undecodable;
      // The placeholder keeps the indexes of the words after it in step with the code.
      out.push_back(u);
      continue;
    }
    // The view points into d, which lives for this one pass of the loop; whatever must last is
    // copied into u as numbers, operands or strings.
    fields f{&d.fields};
    std::string name = f.form();
    // The top three bits of the word are its category, 0 to 7, which picks the operand layout in
    // the switch below.
    u.cat = (uint8_t)(w >> 61);
    u.ss = f.u("SS");
    u.sy = f.u("SY");
    u.jp = f.u("JP");
    u.rpt = (uint8_t)f.u("REPEAT");
    u.sat = f.u("SAT") || f.u("DM");
    // Starts as unsupported, so an instruction that neither the table nor one of the special cases
    // claims ends as a fault carrying its name. The atomics, texture instructions, bary.f, flat.b
    // and alias are not in op_names and get their operation later on.
    u.o = op::unsupported;
    for (const op_name &n : op_names)
      if (name == n.name) u.o = n.o;
    if (starts(name, "atomic.")) {
      std::string rest = name.substr(7);
      // An atomic without a space prefix works on local memory; "g." means global memory and "b."
      // a buffer slot. The "s." forms are set back to unsupported.
      u.o = op::atomic_l;
      if (starts(rest, "g.")) {
        u.o = op::atomic_g;
        rest = rest.substr(2);
      } else if (starts(rest, "b.")) {
        u.o = op::atomic_b;
        rest = rest.substr(2);
      } else if (starts(rest, "s.")) {
        u.o = op::unsupported;
      }
      for (const auto &a : atomic_names)
        if (rest == a.suffix) u.atomic = a.k;
    }
    switch (u.cat) {
    case 0:
      // Relative to this word's own index, not to the next one: IMMED -3 at index 10 gives 7. The
      // sum is signed, so a jump to before the first word comes out negative and does not wrap.
      u.target = (int64_t)idx + (int32_t)f.s("IMMED");
      u.inv1 = f.u("INV1");
      u.comp1 = (uint8_t)f.u("COMP1");
      u.inv2 = f.u("INV2");
      u.comp2 = (uint8_t)f.u("COMP2");
      // W holds the logarithm of the cluster size less one: 0 gives 2 fibers, 1 gives 4, 3 gives
      // 16.
      u.cluster = 2u << f.u("W");
      break;
    case 1: {
      u.src_type = (uint8_t)f.u("SRC_TYPE");
      u.dst_type = (uint8_t)f.u("DST_TYPE");
      u.round = (uint8_t)f.u("ROUND");
      // The two widths are independent, since a move may convert between types: a source can be
      // half while the destination is full.
      bool sh = type_is_half(u.src_type), dh = type_is_half(u.dst_type);
      // The mask always goes to full registers, whatever DST_TYPE says.
      if (u.o == op::movmsk) {
        u.dst = reg_operand(f.sub("DST"), false);
      } else if (u.o == op::swz || u.o == op::gat || u.o == op::sct) {
        static const char *dn[] = {"DST0", "DST1", "DST2", "DST3"}, *sn[] = {"SRC0", "SRC1", "SRC2", "SRC3"};
        // Not all of the three forms have four sources and four destinations. The slots a form
        // lacks come out as absent operands, though nsrc is 4 in every case, so a reader of the
        // sources must look at the kind.
        for (int k = 0; k < 4; k++) {
          u.dsts[k] = reg_operand(f.sub(dn[k]), dh);
          u.src[k] = reg_operand(f.sub(sn[k]), sh);
        }
        u.dst = u.dsts[0];
        u.nsrc = 4;
      } else {
        fields dst = f.sub("DST");
        // Only the offset is known at decode time. The register itself depends on a run-time
        // value, so num is not set.
        if (f.u("DST_REL")) {
          u.dst.kind = operand::rel_reg;
          u.dst.off = (int16_t)dst.u("OFFSET");
          u.dst.half = dh;
        } else {
          u.dst = reg_operand(dst, dh);
        }
        fields src = f.sub("SRC");
        std::string sf = src.form();
        bool r = f.u("SRC_R");
        if (sf == "#cat1-gpr-src") {
          u.src[0] = reg_operand(src, sh);
        } else if (sf == "#cat1-const-src") {
          u.src[0].kind = operand::konst;
          fields c = src.sub("CONST");
          u.src[0].num = (uint16_t)(c.u("CONST") * 4 + c.u("SWIZ"));
        } else if (sf == "#cat1-relgpr-src" || sf == "#cat1-relconst-src") {
          u.src[0].kind = sf == "#cat1-relgpr-src" ? operand::rel_reg : operand::rel_const;
          u.src[0].off = (int16_t)src.sub("SRC").s("OFFSET");
        } else if (sf == "#cat1-immed-src") {
          u.src[0].kind = operand::imm;
          // The immediate fills the low 32 bits of the word and is taken whole for every source
          // type, without cutting it to 16 bits for the half ones.
          u.src[0].value = (uint32_t)w;
        }
        // Set after the branches because only reg_operand fills in the width, and constants,
        // relative operands and immediates need it too.
        u.src[0].half = sh;
        u.src[0].r = r;
        u.nsrc = 1;
        if (u.o == op::movs) {
          u.invocation = (uint32_t)f.u("INVOCATION");
          // Both movs forms run the same operation, and the name is not kept in the uop, so this
          // flag is what tells them apart afterwards.
          u.movs_a0 = name == "movs-a0";
        }
      }
      break;
    }
    case 2: {
      bool full = f.u("FULL");
      bool conv = f.u("DST_CONV");
      // FULL gives the width of the sources, and DST_CONV flips it for the destination. Full
      // sources with conversion give a half destination, half sources with conversion a full one;
      // without conversion both are alike.
      u.dst = reg_operand(f.sub("DST"), full == conv);
      // Destinations 244..247 are the uniform predicate up0: the scalar ALU
      // writes the predicate branches read as p0.
      if (u.dst.kind == operand::reg && u.dst.num >= 244 && u.dst.num < 248) {
        // 244 to 247 become 248 to 251, component for component, so the branches find the result
        // where they read p0. uniform_dst keeps the fact that the write was the uniform one.
        u.dst.num = (uint16_t)(u.dst.num + 4);
        u.uniform_dst = true;
      }
      // Predicate and other special registers have no half form, even when the sources are half.
      // This has to follow the remapping above, so that up0 is covered as well.
      if (u.dst.num >= 248) u.dst.half = false;
      // Without a repeat the (r) bits have nothing to advance, and the encoding uses them as a
      // count of nops after the instruction: SRC1_R is 1 and SRC2_R is 2, so both set means 3. In
      // that case they must not reach the operands as r flags.
      bool nop_form = u.rpt == 0 && (f.u("SRC1_R") || f.u("SRC2_R"));
      if (nop_form) u.nop = (uint8_t)(f.u("SRC1_R") + 2 * f.u("SRC2_R"));
      u.src[0] = multisrc(f.sub("SRC1"), !full, !nop_form && f.u("SRC1_R"));
      u.nsrc = 1;
      if (f.has("SRC2")) {
        u.src[1] = multisrc(f.sub("SRC2"), !full, !nop_form && f.u("SRC2_R"));
        u.nsrc = 2;
      }
      u.cond = (uint8_t)f.u("COND");
      u.src_half = !full;
      // These two read varyings and are recognised by name here, after the operands are decoded,
      // since they share the category 2 layout.
      if (name == "bary.f") u.o = op::bary_f;
      if (name == "flat.b") u.o = op::flat_b;
      break;
    }
    case 3: {
      // the plain formats give the width by their parent, the others by FULL
      std::string parent = d.fields.bitset->parent ? d.fields.bitset->parent->name : "";
      bool full = f.u("FULL");
      if (parent == "#instruction-cat3-half") full = false;
      if (parent == "#instruction-cat3-full" || parent == "#instruction-cat3-dp") full = true;
      bool conv = f.u("DST_CONV");
      u.dst = reg_operand(f.sub("DST"), full == conv);
      if (u.dst.num >= 248) u.dst.half = false;
      bool nop_form = u.rpt == 0 && (f.u("SRC1_R") || f.u("SRC2_R"));
      if (nop_form) u.nop = (uint8_t)(f.u("SRC1_R") + 2 * f.u("SRC2_R"));
      u.src[0] = cat3src(f.sub("SRC1"), !full, !nop_form && f.u("SRC1_R"), f.u("SRC1_NEG"));
      // The second source can only be a register, so it does not go through cat3src, and its
      // repeat and negate bits are filled in by hand.
      u.src[1] = reg_operand(f.sub("SRC2"), !full);
      u.src[1].r = !nop_form && f.u("SRC2_R");
      u.src[1].neg = f.u("SRC2_NEG");
      // SRC3_R takes no part in the nop count, so it is passed on as it is, also when the other
      // two bits form a count.
      u.src[2] = cat3src(f.sub("SRC3"), !full, f.u("SRC3_R"), f.u("SRC3_NEG"));
      u.nsrc = 3;
      u.src_half = !full;
      u.signedness = (uint8_t)f.u("SRC_SIGN");
      u.pack = (uint8_t)f.u("SRC_PACK");
      break;
    }
    case 4: {
      bool full = f.u("FULL");
      bool conv = f.u("DST_CONV");
      u.dst = reg_operand(f.sub("DST"), full == conv);
      // With a single source there is no nop form here: SRC_R always means (r).
      u.src[0] = multisrc(f.sub("SRC"), !full, f.u("SRC_R"));
      u.nsrc = 1;
      u.src_half = !full;
      break;
    }
    case 5: {
      // The fine derivatives have no type field: they work on 32-bit floats.
      const bool fine = name == "dsxpp.1" || name == "dsypp.1";
      uint32_t type = fine ? 1 : (uint32_t)f.u("TYPE");
      // Bit 53 marks the .p copy, so a clear bit means the first half of a pair. The loop at the
      // end checks that its partner follows.
      u.pair_start = fine && !((w >> 53) & 1);
      u.src_type = u.dst_type = (uint8_t)type;
      u.wrmask = (uint8_t)f.u("WRMASK");
      bool full = f.u("FULL");
      // The destination's width follows the type and that of the sources follows FULL, so a fetch
      // may return half values from full coordinates.
      u.dst = reg_operand(f.sub("DST"), type_is_half(type));
      u.src[0] = reg_operand(f.sub("SRC1"), !full);
      u.src[1] = reg_operand(f.sub("SRC2"), !full);
      u.nsrc = u.src[1].kind == operand::reg ? 2 : 1;
      u.cluster = 2u << f.u("W");
      if (const sample_name *sn = sample_name_of(name)) {
        // texture state: the descriptor form names the set and the
        // descriptors (immediates, a1.x or a register pair); the older
        // form names state slots
        const bool is_isam = sn->kind == sample_op::isam;
        // All texture instructions run as one operation; sample_kind and the flags carry the
        // differences.
        u.o = op::sam;
        u.sample_kind = (uint8_t)sn->kind;
        u.gather_comp = sn->comp;
        // Bits 50 and 53 have two meanings. On isam they select a raw view and an immediate
        // offset, on the others shadow comparison and projection, hence the is_isam tests here and
        // below.
        u.raw_view = is_isam && ((w >> 50) & 1);
        // Each bit, as 0 or 1, is multiplied by its flag and the products are joined: bits 48 and
        // 52 set give sf_3d | sf_offset.
        u.sample_flags = (uint8_t)(((w >> 48) & 1) * sf_3d | ((w >> 49) & 1) * sf_array |
                                   (!is_isam && ((w >> 50) & 1)) * sf_shadow | ((w >> 52) & 1) * sf_offset |
                                   (!is_isam && ((w >> 53) & 1)) * sf_proj | (!is_isam && ((w >> 18) & 1)) * sf_clamp);
        // The 8-bit offset, 0 to 255, takes up the place of the second source in the word. The
        // operand decoded from those bits above is dropped, or it would be read as a register.
        if (is_isam && ((w >> 53) & 1)) {
          u.offset = (int32_t)((w >> 9) & 0xff);
          u.src[1] = operand{};
        }
        if (type == 7) u.why = std::string(name) + ".rck (residency) is not supported by the simulator";
        if (sn->kind == sample_op::unsupported_kind) u.why = "instruction " + name + " is not supported by the simulator";
        if ((w >> 51) & 1) {
          // Modes below 6 take the descriptor indexes from a register, kept in src[2]. Mode 7 has
          // one 8-bit immediate, the texture from generation 7 on and the sampler before that.
          // Mode 6 packs both indexes in four bits each.
          u.desc_mode = (uint8_t)((w >> 29) & 7);
          // The set number is split: bits 19 and 20 are its upper part and bit 47 its lowest, so 3
          // and 1 give set 7. The range 0 to 7 fits the eight descriptor_sets of a dispatch.
          u.base = (uint32_t)(((w >> 19) & 3) << 1 | ((w >> 47) & 1));
          if (u.desc_mode < 6) {
            u.src[2].kind = operand::reg;
            u.src[2].num = (uint16_t)((w >> 21) & 0xff);
          } else if (u.desc_mode == 7) {
            (generation >= 7 ? u.tex : u.samp) = (uint32_t)((w >> 21) & 0xff);
          } else {
            u.samp = (uint32_t)((w >> 21) & 0xf);
            u.tex = (uint32_t)((w >> 25) & 0xf);
          }
        } else {
          // Slot numbers for the non-bindless tables: 0 to 15 for samplers and 0 to 127 for
          // textures.
          u.samp = (uint32_t)((w >> 21) & 0xf);
          u.tex = (uint32_t)((w >> 25) & 0x7f);
        }
        // Has to come after the kind, flags and view are set, as it receives the whole uop to work
        // out how many components each source has.
        const sample_instr si = sample_of(u);
        // For texture instructions dims and size hold the component counts of the first and second
        // source. A raw view takes a single coordinate.
        u.dims = u.raw_view ? 1 : si.src0_comps;
        u.size = si.src1_comps;
        u.nsrc = 3;
      }
      break;
    }
    case 6: {
      u.src_type = u.dst_type = (uint8_t)f.u("TYPE");
      bool th = type_is_half(u.src_type);
      u.size = (uint32_t)f.u("SIZE");
      // Fields stored less one are put right here, so an instruction without the field ends up
      // with 1, not 0.
      u.type_size = (uint32_t)f.u("TYPE_SIZE_MINUS_ONE") + 1;
      u.dims = (uint32_t)f.u("D_MINUS_ONE") + 1;
      u.typed = f.u("TYPED");
      u.bindless = f.u("BINDLESS");
      u.base = (uint32_t)f.u("BASE");
      switch (u.o) {
      case op::ldl:
      case op::ldp:
        u.dst = reg_operand(f.sub("DST"), th);
        u.src[0] = reg_operand(f.sub("SRC"), false);
        u.offset = (int32_t)f.s("OFF");
        u.nsrc = 1;
        break;
      case op::stl:
      case op::stp:
        // The DST field of a store names the address, which is read and not written, so it becomes
        // source 0 and the data source 1. dst stays absent.
        u.src[0] = reg_operand(f.sub("DST"), false);
        u.src[1] = reg_operand(f.sub("SRC"), th);
        // The two parts form a 13-bit number whose top bit is the sign: OFF_HI 0x1f and OFF_LO
        // 0xff give 0x1fff, which the xor and subtraction turn into -1.
        u.offset = split_offset(f);
        u.nsrc = 2;
        break;
      case op::ldg:
      case op::stg: {
        bool load = u.o == op::ldg;
        u.src[0] = reg_operand(f.sub("SRC1"), false);
        // The same bits name a constant instead of a register, again by component: 3 and 1 mean
        // c3.y, number 13.
        if (f.u("SRC1_CONST")) {
          u.src[0].kind = operand::konst;
          fields c = f.sub("SRC1");
          u.src[0].num = (uint16_t)(c.u("GPR") * 4 + c.u("SWIZ"));
        }
        if (load)
          u.dst = reg_operand(f.sub("DST"), th);
        else
          u.src[1] = reg_operand(f.sub("SRC3"), th);
        u.nsrc = load ? 1 : 2;
        if (name == "ldg.a" || name == "stg.a") {
          // The index register goes after the operands already present, so it is source 1 of a
          // load and source 2 of a store, behind the data. Its offset is unsigned, unlike that of
          // the plain forms.
          u.src[u.nsrc++] = reg_operand(f.sub("SRC2"), false);
          u.indexed = true;
          u.offset = (int32_t)f.u("OFF");
          u.shift = (uint32_t)f.u("SRC2_SHIFT");
        } else {
          u.offset = load ? (int32_t)f.s("OFF") : split_offset(f);
        }
        break;
      }
      case op::ldg_k: {
        u.src[0] = reg_operand(f.sub("SRC1"), false);
        u.offset = (int32_t)f.s("OFF");
        fields ls = f.sub("LOAD_SIZE");
        // The count is either an immediate stored less one or a register read at run time; both
        // end up in src[1], so the executor handles them alike.
        if (f.u("LOAD_SIZE_IM")) {
          u.src[1].kind = operand::imm;
          u.src[1].value = (uint32_t)ls.u("LOAD_SIZE_MINUS_ONE") + 1;
        } else {
          u.src[1] = reg_operand(ls, false);
        }
        fields cd = f.sub("DST");
        u.const_dst = (uint32_t)cd.u("OFFSET");
        u.a1 = cd.form() == "#cat6-dst-const-a1";
        u.nsrc = 2;
        break;
      }
      case op::stc: {
        u.src[0] = reg_operand(f.sub("SRC"), th);
        fields cd = f.sub("DST");
        u.const_dst = (uint32_t)cd.u("OFFSET");
        u.a1 = cd.form() == "#cat6-dst-const-a1";
        u.nsrc = 1;
        break;
      }
      case op::stsc:
        // c[dst .. dst + size) = shared constants [src .. src + size)
        u.const_dst = (uint32_t)(f.u("DST_HI") << 8 | f.u("DST_LO"));
        u.src[0].kind = operand::imm;
        u.src[0].value = (uint32_t)f.u("SRC");
        u.size = (uint32_t)f.u("SIZE");
        break;
      case op::ldc:
      case op::ldc_k:
        u.src[0] = memsrc(f.sub("SRC1"));
        u.src[1] = memsrc(f.sub("UBO"));
        u.nsrc = 2;
        u.offset = (int32_t)f.u("OFFSET");
        u.size = (uint32_t)f.u("LOAD_SIZE_MINUS_ONE") + 1;
        u.uniform_dst = f.u("U");
        // Only the plain ldc has a register destination to decode; for ldc.k dst stays absent.
        if (u.o == op::ldc) u.dst = reg_operand(f.sub("DST"), false);
        break;
      case op::shfl:
        u.dst = reg_operand(f.sub("DST"), th);
        u.src[0] = reg_operand(f.sub("SRC1"), th);
        u.src[1] = memsrc(f.sub("SRC2"));
        u.nsrc = 2;
        u.mode = (uint8_t)f.u("MODE");
        break;
      case op::getspid:
      case op::getwid:
      case op::getfiberid:
        u.dst = reg_operand(f.sub("DST"), th);
        break;
      case op::resinfo:
        u.dst = reg_operand(f.sub("DST"), th);
        u.src[0] = memsrc(f.sub("UAV"));
        u.nsrc = 1;
        break;
      case op::ldib:
      case op::stib:
      case op::atomic_b:
        u.src[0] = memsrc(f.sub("UAV"));
        u.src[1] = reg_operand(f.sub("SRC2"), false);
        // SRC1 is the data to store, the operand of an atomic or, for a load, the place the result
        // goes. Atomics use full registers here whatever the type.
        u.src[2] = reg_operand(f.sub("SRC1"), u.o == op::atomic_b ? false : th);
        u.nsrc = 3;
        // The low part has five bits: OFFSET_HI 1 and OFFSET_LO 3 give 35. Without HAS_OFFSET
        // these bits do not count as an offset, so the next line clears it.
        u.offset = (int32_t)(f.u("OFFSET_HI") << 5 | f.u("OFFSET_LO"));
        if (!f.u("HAS_OFFSET")) u.offset = 0;
        // A load's destination was decoded as source 2 above, with the width of the type, and is
        // copied from there. Source 2 stays set as well.
        if (u.o == op::ldib) u.dst = u.src[2];
        break;
      case op::atomic_l:
      case op::atomic_g:
        u.dst = reg_operand(f.sub("DST"), false);
        u.src[0] = memsrc(f.sub("SRC1"));
        u.src[1] = memsrc(f.sub("SRC2"));
        u.nsrc = 2;
        break;
      default:
        break;
      }
      break;
    }
    case 7:
      if (name == "alias") {
        // binds register DST to SRC for the reads of the next texture
        // instruction
        const uint64_t scope = 2 * f.u("SCOPE_HI") + f.u("SCOPE_LO");
        const bool half = f.u("TYPE_SIZE") == 0;
        if (scope > 1) {
          u.why = "alias.mem is not simulated";
          break;
        }
        u.alias_table = (uint32_t)f.u("TABLE_SIZE_MINUS_ONE") + 1;
        if (scope == 1) {
          // A render target's output component: the target in tex, the
          // component in comp1.
          u.o = op::alias_rt;
          fields rt = f.sub("DST");
          u.tex = (uint32_t)rt.u("RT");
          u.comp1 = (uint8_t)rt.u("SWIZ");
        } else {
          u.o = op::alias;
          u.dst = reg_operand(f.sub("DST"), half);
        }
        fields src = f.sub("SRC");
        operand &o = u.src[0];
        switch (f.u("SRC_REG_TYPE")) {
        case 0:
          o = reg_operand(src, half);
          break;
        case 1: {
          fields c = src.sub("CONST");
          o.kind = operand::konst;
          o.num = (uint16_t)(c.u("CONST") * 4 + c.u("SWIZ"));
          o.half = half;
          break;
        }
        default:
          o.kind = operand::imm;
          // The immediate is in the low bits of the word, 32 of them or 16 for a half alias; the
          // bits above those 16 belong to no half value and are masked off.
          o.value = half ? (uint32_t)(w & 0xffff) : (uint32_t)w;
          o.half = half;
          break;
        }
        u.nsrc = 1;
        // General registers are r0.x to r47.w, components 0 to 191. Special registers and a
        // missing destination are refused.
        if (u.o == op::alias && (u.dst.kind != operand::reg || u.dst.num >= 192))
          u.why = "alias.tex names no general register";
        if (o.kind == operand::none) u.why = "alias.tex has no source";
      }
      break;
    }
    if (u.o == op::unsupported) u.why = "instruction " + name + " is not supported by the simulator";
    // Runs only when no earlier step gave a reason, so the first one found is reported. It is also
    // where negates on bitwise sources become nots, so skipping it would change results and not
    // just checks.
    if (u.why.empty() && u.o != op::undecodable) u.why = modifier_fault(u, name, sel_b_fneg);
    // Whichever step set a reason, the operation is replaced, so an instruction with a reason can
    // never run as its normal operation.
    if (!u.why.empty()) u.o = op::unsupported;
    out.push_back(u);
  }
  // A fine derivative is a pair: the plain instruction and its .p copy.
  for (size_t i = 0; i < out.size(); i++)
    if (out[i].pair_start &&
        (i + 1 == out.size() || out[i + 1].o != out[i].o || out[i + 1].pair_start ||
         out[i + 1].dst.num != out[i].dst.num || out[i + 1].src[0].num != out[i].src[0].num ||
         out[i + 1].wrmask != out[i].wrmask)) {
      // Needs a second pass, since the check looks at the word after. The partner must be the same
      // operation with the same destination, source and mask: a dsxpp.1 into r1.x followed by a .p
      // copy into r1.y faults, as does one at the very end of the code.
      out[i].o = op::unsupported;
      out[i].why = "a fine derivative (dsxpp.1, dsypp.1) without its .p copy right after it is not simulated";
    }
}

} // namespace

// A draw runs its programs once for each batch of fibers, and decoding goes
// through the instruction-set tables field by field, so each thread keeps
// the programs it decoded (per thread: no lock that a fork could catch held).
void decode_program(const std::vector<uint64_t> &code, uint32_t generation, bool sel_b_fneg, std::vector<uop> &out) {
  thread_local std::unordered_map<std::string, std::vector<uop>> decoded;
  // The key holds the code itself and not a hash of it, so two different programs cannot share an
  // entry. Generation and sel_b_fneg belong to it because the same words decode differently under
  // them.
  std::string key(reinterpret_cast<const char *>(code.data()), code.size() * sizeof(uint64_t));
  key.push_back((char)generation);
  key.push_back((char)sel_b_fneg);
  auto it = decoded.find(key);
  if (it != decoded.end()) {
    // The caller gets its own copy, so changing it does not touch the kept program.
    out = it->second;
    return;
  }
  decode_program_words(code, generation, sel_b_fneg, out);
  // Bounds the memory of each thread: at 256 programs all are dropped at once and decoded again
  // when next needed. Clearing comes before the insertion, so the new program is kept.
  if (decoded.size() >= 256) decoded.clear();
  decoded.emplace(std::move(key), out);
}

// The text of a single word, trimmed of blanks at both ends and of the newline the disassembler
// adds, so it fits inside a message.
std::string disassemble_word(uint64_t word, uint32_t generation) {
  std::string s = qsc_isa_disasm_to_string(&word, 1, generation * 100);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t start = s.find_first_not_of(" \t");
  // Text of nothing but blanks leaves no first character; the result is then empty, as substr with
  // npos would throw.
  return start == std::string::npos ? "" : s.substr(start);
}

} // namespace ksim
