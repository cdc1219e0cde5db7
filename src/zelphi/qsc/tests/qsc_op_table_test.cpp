/* Every ALU operation of the generated opcode table, driven with operands of
 * each width its type information allows through the whole compile of a
 * compute shader (finalization, the once-per-shader and per-variant
 * preparation, translation and the back-end passes), on divergent and on
 * uniform operands, once for every set of
 * compiler options the device table gives. Whatever the options and the
 * passes leave of an operation, the back end must take; an operation that
 * cannot reach the back end is listed below with the reason. A new opcode
 * the back end cannot take fails here rather than in an application. */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_tables.h"
#include "qsc_backend_test_util.h"
#include "qsc_option_rows.h"
#include "zelphi/qsc/qsc_compiler_pyr.h"

namespace qsc_op_table_test {

namespace {

/* ------------------------------------------------- what cannot reach us */

/* Operations the back end is never given, each with the reason. `widths`
 * limits an entry to some widths of the unsized operands (bit n: the n-th of
 * 1, 8, 16, 32, 64 bits; 0: all). `appears` says when one can reach the back
 * end after all (an option that lets the IR make it); then it must compile
 * like any other. */
struct Unreachable {
   const char *name; /* an opcode, or a suffix when it starts with '_' */
   unsigned widths;
   const char *reason;
   bool (*appears)(const pyr_compiler_options &o);
};

#define W8 0x2u
#define W16 0x4u
#define W64 0x10u
#define OPT(expr) [](const pyr_compiler_options &o) { return bool(expr); }

const char kOther[] = "another back end's operation: only its own passes make it";
const char kNoPass[] = "made by no front-end path or pass of this compiler";
const char kBool32[] =
   "a 32-bit boolean form: made only by the 32-bit boolean lowering, which this back end does not run";
const char kNoFeature[] = "made by the front end only for SPIR-V of a feature the device does not offer";
const char kFive[] = "five components: only kernels have vectors other than 2 to 4, 8 and 16 components";

const Unreachable kUnreachable[] = {
   {"_amd", 0, kOther, nullptr}, {"_agx", 0, kOther, nullptr}, {"_nv", 0, kOther, nullptr},
   {"_v3d", 0, kOther, nullptr}, {"_vc4", 0, kOther, nullptr}, {"_intel", 0, kOther, nullptr},
   {"_mdg", 0, kOther, nullptr}, {"_dxil", 0, kOther, nullptr}, {"_tlo", 0, kOther, nullptr},
   {"_hwx", 0, kOther, nullptr}, {"bitfield_insert_rulo", 0, kOther, nullptr},
   /* 32-bit booleans */
   {"b32csel", 0, kBool32, nullptr}, {"feq32", 0, kBool32, nullptr}, {"fequ32", 0, kBool32, nullptr},
   {"fge32", 0, kBool32, nullptr}, {"fgeu32", 0, kBool32, nullptr}, {"flt32", 0, kBool32, nullptr},
   {"fltu32", 0, kBool32, nullptr}, {"fneo32", 0, kBool32, nullptr}, {"fneu32", 0, kBool32, nullptr},
   {"ford32", 0, kBool32, nullptr}, {"funord32", 0, kBool32, nullptr}, {"fisfinite32", 0, kBool32, nullptr},
   {"ieq32", 0, kBool32, nullptr}, {"ine32", 0, kBool32, nullptr}, {"ilt32", 0, kBool32, nullptr},
   {"ige32", 0, kBool32, nullptr}, {"ult32", 0, kBool32, nullptr}, {"uge32", 0, kBool32, nullptr},
   {"b32all_fequal2", 0, kBool32, nullptr}, {"b32all_fequal3", 0, kBool32, nullptr},
   {"b32all_fequal4", 0, kBool32, nullptr}, {"b32all_fequal5", 0, kBool32, nullptr},
   {"b32all_fequal8", 0, kBool32, nullptr}, {"b32all_fequal16", 0, kBool32, nullptr},
   {"b32all_iequal2", 0, kBool32, nullptr}, {"b32all_iequal3", 0, kBool32, nullptr},
   {"b32all_iequal4", 0, kBool32, nullptr}, {"b32all_iequal5", 0, kBool32, nullptr},
   {"b32all_iequal8", 0, kBool32, nullptr}, {"b32all_iequal16", 0, kBool32, nullptr},
   {"b32any_fnequal2", 0, kBool32, nullptr}, {"b32any_fnequal3", 0, kBool32, nullptr},
   {"b32any_fnequal4", 0, kBool32, nullptr}, {"b32any_fnequal5", 0, kBool32, nullptr},
   {"b32any_fnequal8", 0, kBool32, nullptr}, {"b32any_fnequal16", 0, kBool32, nullptr},
   {"b32any_inequal2", 0, kBool32, nullptr}, {"b32any_inequal3", 0, kBool32, nullptr},
   {"b32any_inequal4", 0, kBool32, nullptr}, {"b32any_inequal5", 0, kBool32, nullptr},
   {"b32any_inequal8", 0, kBool32, nullptr}, {"b32any_inequal16", 0, kBool32, nullptr},
   /* features the device does not offer: bfloat16 and 8-bit floats, the
    * integer functions of SPV_INTEL_shader_integer_functions2 (and OpenCL's
    * rhadd), the mixed-precision dots of VK_VALVE_shader_mixed_float_dot_product
    * and OpFmaKHR of VK_KHR_shader_fma (GLSL's fma() is ffma_weak) */
   {"bf2f", 0, kNoFeature, nullptr}, {"f2bf", 0, kNoFeature, nullptr}, {"bffma", 0, kNoFeature, nullptr},
   {"bfmul", 0, kNoFeature, nullptr}, {"bfdot2", 0, kNoFeature, nullptr}, {"bfdot3", 0, kNoFeature, nullptr},
   {"bfdot4", 0, kNoFeature, nullptr}, {"bfdot5", 0, kNoFeature, nullptr}, {"bfdot8", 0, kNoFeature, nullptr},
   {"bfdot16", 0, kNoFeature, nullptr}, {"bfdot2_bfadd", 0, kNoFeature, nullptr},
   {"bfdot2_fadd", 0, kNoFeature, nullptr}, {"e4m3fn2f", 0, kNoFeature, nullptr},
   {"e5m22f", 0, kNoFeature, nullptr}, {"f2e4m3fn", 0, kNoFeature, nullptr},
   {"f2e4m3fn_sat", 0, kNoFeature, nullptr}, {"f2e4m3fn_satfn", 0, kNoFeature, nullptr},
   {"f2e5m2", 0, kNoFeature, nullptr}, {"f2e5m2_sat", 0, kNoFeature, nullptr},
   {"e4m3fn_dot4_fadd", 0, kNoFeature, nullptr}, {"e4m3fn_e5m2_dot4_fadd", 0, kNoFeature, nullptr},
   {"e5m2_dot4_fadd", 0, kNoFeature, nullptr}, {"uclz", 0, kNoFeature, nullptr},
   {"uabs_isub", 0, kNoFeature, nullptr}, {"uabs_usub", 0, kNoFeature, nullptr},
   {"irhadd", 0, kNoFeature, nullptr}, {"urhadd", 0, kNoFeature, nullptr},
   {"imul_32x16", 0, kNoFeature, nullptr}, {"umul_32x16", 0, kNoFeature, nullptr},
   {"f16dot2_fadd", 0, kNoFeature, nullptr}, {"ffma", 0, kNoFeature, nullptr},
   /* rounding modes and saturation only kernels ask for */
   {"f2f16_rd", 0, "made only from the ZunaInternal instruction set, which no shader of the driver imports", nullptr},
   {"f2f16_ru", 0, "made only from the ZunaInternal instruction set, which no shader of the driver imports", nullptr},
   {"fadd_rtne", 0, "made only by the double lowering's own rounding, which the driver's soft-float replaces",
    nullptr},
   {"fmul_rtz", 0, kNoPass, nullptr},
   {"f2i8_sat", 0, "SaturatedConversion is a kernel decoration; the rules make it only with has_f2i_sat",
    OPT(o.has_f2i_sat)},
   {"f2i16_sat", 0, "SaturatedConversion is a kernel decoration; the rules make it only with has_f2i_sat",
    OPT(o.has_f2i_sat)},
   {"f2i32_sat", 0, "SaturatedConversion is a kernel decoration; the rules make it only with has_f2i_sat",
    OPT(o.has_f2i_sat)},
   {"f2u8_sat", 0, "SaturatedConversion is a kernel decoration; the rules make it only with has_f2u_sat",
    OPT(o.has_f2u_sat)},
   {"f2u16_sat", 0, "SaturatedConversion is a kernel decoration; the rules make it only with has_f2u_sat",
    OPT(o.has_f2u_sat)},
   {"f2u32_sat", 0, "SaturatedConversion is a kernel decoration; the rules make it only with has_f2u_sat",
    OPT(o.has_f2u_sat)},
   {"f2i32_rtne", 0, "made by the rules only with has_f2i32_rtne", OPT(o.has_f2i32_rtne)},
   {"f2u32_rtne", 0, "made by the rules only with has_f2i32_rtne", OPT(o.has_f2i32_rtne)},
   /* forms the algebraic rules make only when an option asks for them */
   {"fmulz", 0, "made only with has_fmulz", OPT(o.has_fmulz || o.has_fmulz_no_denorm)},
   {"ffmaz", 0, "made only with has_ffmaz", OPT(o.has_ffmaz)},
   {"fmadz", 0, "made only with has_ffmaz", OPT(o.has_ffmaz)},
   {"fcsel", 0, "made only with has_fcsel_cmp_zero", OPT(o.has_fcsel_cmp_zero)},
   {"fcsel_ge", 0, "made only with has_fcsel_cmp_zero", OPT(o.has_fcsel_cmp_zero)},
   {"fcsel_gt", 0, "made only with has_fcsel_cmp_zero", OPT(o.has_fcsel_cmp_zero)},
   {"i32csel_ge", 0, "made only with has_fcsel_cmp_zero", OPT(o.has_fcsel_cmp_zero)},
   {"i32csel_gt", 0, "made only with has_fcsel_cmp_zero", OPT(o.has_fcsel_cmp_zero)},
   {"fdot2_replicated", 0, "made only with has_fdot_replicated", OPT(o.has_fdot_replicated)},
   {"fdot3_replicated", 0, "made only with has_fdot_replicated", OPT(o.has_fdot_replicated)},
   {"fdot4_replicated", 0, "made only with has_fdot_replicated", OPT(o.has_fdot_replicated)},
   {"fdot5_replicated", 0, "made only with has_fdot_replicated", OPT(o.has_fdot_replicated)},
   {"fdot8_replicated", 0, "made only with has_fdot_replicated", OPT(o.has_fdot_replicated)},
   {"fdot16_replicated", 0, "made only with has_fdot_replicated", OPT(o.has_fdot_replicated)},
   {"fdph_replicated", 0, "made only with has_fdot_replicated", OPT(o.has_fdot_replicated)},
   {"imad", 0, "made only with has_imad", OPT(o.has_imad)},
   {"shfr", 0, "made only with has_shfr", OPT(o.has_shfr)},
   {"bfi", 0, "made only with has_bfi", OPT(o.has_bfi)},
   {"bfm", 0, "made only with has_bfm", OPT(o.has_bfm)},
   {"ibfe", 0, "made only with has_bfe", OPT(o.has_bfe)},
   {"ubfe", 0, "made only with has_bfe", OPT(o.has_bfe)},
   {"bitfield_select", 0, "made only with has_bitfield_select", OPT(o.has_bitfield_select)},
   {"bitnz", 0, "made only with has_bit_test", OPT(o.has_bit_test)},
   {"bitz", 0, "made only with has_bit_test", OPT(o.has_bit_test)},
   {"ifind_msb_rev", 0, "made only with has_find_msb_rev", OPT(o.has_find_msb_rev)},
   {"ufind_msb_rev", 0, "made only with has_find_msb_rev", OPT(o.has_find_msb_rev)},
   {"msad_4x8", 0, "made only with has_msad", OPT(o.has_msad)},
   {"mqsad_4x8", 0, "made only with has_msad", OPT(o.has_msad)},
   {"pack_32_4x8_split", 0, "made only with has_pack_32_4x8", OPT(o.has_pack_32_4x8)},
   {"pack_half_2x16_rtz_split", 0, "made only with has_pack_half_2x16_rtz", OPT(o.has_pack_half_2x16_rtz)},
   {"iadd3", W64, "made only with has_iadd3", OPT(o.has_iadd3)},
   {"icsel_eqz", W64, "made only with has_icsel_eqz64", OPT(o.has_icsel_eqz64 && !o.lower_icsel)},
   {"extract_u8", W8 | W16, "the rules make it only without lower_extract_byte", OPT(!o.lower_extract_byte)},
   {"extract_i8", W8 | W16, "the rules make it only without lower_extract_byte", OPT(!o.lower_extract_byte)},
   {"extract_u16", W8 | W16, "the rules make it only without lower_extract_word", OPT(!o.lower_extract_word)},
   {"extract_i16", W8 | W16, "the rules make it only without lower_extract_word", OPT(!o.lower_extract_word)},
   {"insert_u8", 0, "the rules make it only without lower_insert_byte", OPT(!o.lower_insert_byte)},
   {"insert_u16", 0, "the rules make it only without lower_insert_word", OPT(!o.lower_insert_word)},
   /* the back end's own rules run on the translation context's IR, after
    * the 64-bit integer lowering has left no 64-bit integer operation */
   {"_qsc", W64, "the back end's own rules run after the 64-bit integer lowering", nullptr},
   {"urol", W64, "a 64-bit rotate comes only from OpenCL's rotate", nullptr},
   {"uror", W64, "a 64-bit rotate comes only from OpenCL's rotate", nullptr},
   {"pack_snorm_2x16", W16, "GLSL.std.450's packs take 32-bit floats and no pass narrows them", nullptr},
   {"pack_unorm_2x16", W16, "GLSL.std.450's packs take 32-bit floats and no pass narrows them", nullptr},
   /* 1-bit integers: the front end makes booleans, and the rules that would
    * make these never fire */
   {"b2i1", 0, kNoPass, nullptr}, {"i2i1", 0, kNoPass, nullptr}, {"u2u1", 0, kNoPass, nullptr},
   {"f2i1", 0, kNoPass, nullptr}, {"f2u1", 0, kNoPass, nullptr},
   {"fsum2", 0, kNoPass, nullptr}, {"fsum3", 0, kNoPass, nullptr}, {"fsum4", 0, kNoPass, nullptr},
   {"fclamp_pos", 0, kNoPass, nullptr}, {"fsat_signed", 0, kNoPass, nullptr},
   {"fsin_normalized_2_pi", 0, kNoPass, nullptr}, {"fcos_normalized_2_pi", 0, kNoPass, nullptr},
   {"interleave", 0, kNoPass, nullptr}, {"udiv_aligned_4", 0, kNoPass, nullptr},
   {"uadd64_32", 0, kNoPass, nullptr}, {"umad64_32", 0, kNoPass, nullptr},
   {"pack_sint_2x16", 0, kNoPass, nullptr}, {"pack_uint_2x16", 0, kNoPass, nullptr},
   {"fdot5", 0, kFive, nullptr}, {"ball_fequal5", 0, kFive, nullptr}, {"ball_iequal5", 0, kFive, nullptr},
   {"bany_fnequal5", 0, kFive, nullptr}, {"bany_inequal5", 0, kFive, nullptr},
};

#undef OPT

bool ends_with(const std::string &s, const char *suffix)
{
   const size_t n = strlen(suffix);
   return s.size() >= n && !s.compare(s.size() - n, n, suffix);
}

bool names(const Unreachable &u, const char *op)
{
   return u.name[0] == '_' ? ends_with(op, u.name) : !strcmp(op, u.name);
}

/* The entry that keeps the operation at width k from the back end. */
const Unreachable *unreachable(const char *op, unsigned k, const pyr_compiler_options &o)
{
   for (const Unreachable &u : kUnreachable)
      if (names(u, op) && (!u.widths || (u.widths & (1u << k))) && !(u.appears && u.appears(o)))
         return &u;
   return nullptr;
}

/* ------------------------------------------------------------- operands */

/* Widths as masks over 1, 8, 16, 32 and 64 bits (bit k: width_at(k)). */
unsigned width_at(unsigned k)
{
   static const unsigned w[] = {1, 8, 16, 32, 64};
   return w[k];
}

/* The widths an unsized operand of a base type may have (64-bit floats: see
 * doubles()). Unsized booleans are 1-bit, or wider where a pass has widened
 * them. */
uint32_t widths_of(pyr_alu_type base)
{
   switch (base) {
   case pyr_type_float: return 0x1c;
   case pyr_type_bool: return 0x0f;
   default: return 0x1e;
   }
}

/* The operations typed as integers that the front end also makes on 1-bit
 * booleans (logical operations, selects, composites, equality). */
bool takes_booleans(const char *op)
{
   static const char *const ops[] = {"mov", "vec2", "vec3", "vec4", "vec5", "vec8", "vec16", "iand", "ior", "ixor",
                                     "inot", "ieq", "ine", "bcsel"};
   for (const char *o : ops)
      if (!strcmp(o, op))
         return true;
   return false;
}

/* The widths the operation's unsized operands can share; 0 when it has
 * none. */
uint32_t shared_widths(const pyr_op_info &info)
{
   uint32_t w = ~0u;
   bool any = false;
   auto take = [&](pyr_alu_type t) {
      if (pyr_alu_type_get_type_size(t))
         return;
      any = true;
      const pyr_alu_type base = pyr_alu_type_get_base_type(t);
      uint32_t m = widths_of(base);
      if (base != pyr_type_bool && takes_booleans(info.name))
         m |= 1;
      w &= m;
   };
   for (unsigned i = 0; i < info.num_inputs; i++)
      take(info.input_types[i]);
   take(info.output_type);
   return any ? w : 0;
}

/* Whether the operation at the width computes on 64-bit floats: those are
 * the driver's soft-float lowering's, which replaces every one before the
 * back end (DoublesAreRefused shows that one left over is refused by name). */
bool doubles(const pyr_op_info &info, unsigned bits)
{
   auto f64 = [&](pyr_alu_type t) {
      const unsigned sized = pyr_alu_type_get_type_size(t);
      return pyr_alu_type_get_base_type(t) == pyr_type_float && (sized ? sized : bits) == 64;
   };
   bool any = f64(info.output_type);
   for (unsigned i = 0; i < info.num_inputs; i++)
      any |= f64(info.input_types[i]);
   return any;
}


/* Sources that are constants by the operation's definition: the byte or
 * word index of the extracts and inserts. */
bool constant_source(const char *op, unsigned src)
{
   static const char *const ops[] = {"extract_u8",  "extract_i8", "extract_u16",
                                     "extract_i16", "insert_u8",  "insert_u16"};
   for (const char *o : ops)
      if (!strcmp(o, op))
         return src == 1;
   return false;
}

/* An operand of `type`: of its own size where the type has one, else of
 * `bits`. */
pyr_def *operand(Fixture &f, pyr_alu_type type, unsigned components, unsigned bits)
{
   const unsigned sized = pyr_alu_type_get_type_size(type);
   return f.value(components ? components : 1, sized ? sized : bits);
}

/* Compiles the operation at the width, on operands every invocation reads
 * apart or (uniform) all read alike, which the preamble and the scalar ALU
 * take; the first error line when the back end does not take it. */
std::string compile_one(QscDevice &dev, pyr_op op, unsigned bits, bool uniform)
{
   const pyr_op_info &info = pyr_op_infos[op];
   LogCapture log;
   Fixture f = {qsc_test_pyr(dev.compiler, ZUNA_SHADER_COMPUTE, info.name), nullptr};
   f.b.shader->info.workgroup_size[0] = 64;
   f.b.shader->info.workgroup_size[1] = f.b.shader->info.workgroup_size[2] = 1;
   f.base = pyr_imm_intN_t(&f.b, 0x100000, 64);
   if (!uniform) {
      pyr_def *lid = pyr_channel(&f.b, _pyr_build_load_local_invocation_id(&f.b), 0);
      f.base = pyr_iadd(&f.b, f.base, pyr_u2u64(&f.b, pyr_imul_imm(&f.b, lid, 1024)));
   }
   pyr_def *src[16] = {};
   for (unsigned i = 0; i < info.num_inputs; i++) {
      const unsigned sized = pyr_alu_type_get_type_size(info.input_types[i]);
      src[i] = constant_source(info.name, i) ? pyr_imm_intN_t(&f.b, 1, sized ? sized : bits)
                                             : operand(f, info.input_types[i], info.input_sizes[i], bits);
   }
   pyr_def *r = pyr_build_alu_src_arr(&f.b, op, src);
   if (!r)
      return "the builder refused it";
   f.store(r);
   return back_end_refusal(dev, f.b.shader, true);
}

class QscOpTable : public testing::TestWithParam<OptionRow> {};

TEST(QscOpTableRows, OptionSetsOfTheDeviceTable)
{
   const std::vector<OptionRow> rows = option_rows();
   /* 618/630, 702, 740 and 830 give different options at least */
   EXPECT_GE(rows.size(), 4u);
   for (const OptionRow &r : rows)
      printf("option set of %s (gpu %u, chip 0x%llx)\n", r.name.c_str(), r.gpu, (unsigned long long)r.chip);
}

TEST(QscOpTableRows, UnreachableEntriesNameOpcodes)
{
   for (const Unreachable &u : kUnreachable) {
      bool found = false;
      for (unsigned i = 0; i < pyr_num_opcodes && !found; i++)
         found = pyr_op_infos[i].name && names(u, pyr_op_infos[i].name);
      EXPECT_TRUE(found) << u.name << " names no opcode";
   }
}

TEST_P(QscOpTable, EveryOperationCompilesOrCannotReachTheBackEnd)
{
   const OptionRow &row = GetParam();
   QscDevice dev(row.gpu, row.chip);
   Sweep sweep;
   for (unsigned i = 0; i < pyr_num_opcodes; i++) {
      const pyr_op_info &info = pyr_op_infos[i];
      if (!info.name)
         continue;
      const uint32_t w = shared_widths(info);
      for (unsigned k = 0; k < 5; k++) {
         if (w ? !(w & (1u << k)) : k != 3)
            continue;
         const Unreachable *u = unreachable(info.name, k, dev.compiler->pyr_options);
         if (u || doubles(info, width_at(k))) {
            sweep.keep_away(u ? u->reason : "doubles");
            continue;
         }
         for (bool uniform : {false, true})
            sweep.compiled(compile_one(dev, (pyr_op)i, width_at(k), uniform), info.name, width_at(k), uniform);
      }
   }
   sweep.report(row, 1000);
}

INSTANTIATE_TEST_SUITE_P(Sets, QscOpTable, testing::ValuesIn(option_rows()), option_row_name);

} // namespace

} // namespace qsc_op_table_test

// Test programs compile in batches of files: this file's macros end here.
#undef W8
#undef W16
#undef W64
