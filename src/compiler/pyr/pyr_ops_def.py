# The description of every IR operation: the ALU opcodes and the intrinsics.
# pyr_ops_gen.py turns it into the tables pyr_op_infos and pyr_intrinsic_infos,
# the enums and the builder helpers; pyr_ops_check.py checks it at build time.
#
# Row numbers are part of the IR's encoding (serialized and cached shaders store
# them): opcodes are numbered in the sorted order of their names, intrinsics in
# the order they are listed below. Renaming, adding or moving a row changes the
# encoding.
#
# ALU opcodes.
#
# Each entry gives the inputs (component count, 0 for "as many as the
# instruction", and value type), the output, the algebraic properties, the
# floating-point math controls that mean something for the opcode, and the
# constant-evaluation family whose rules give its value.

COMMUTATIVE = 1   # the first two inputs commute
ASSOCIATIVE = 2
SELECTION = 4     # picks one of its inputs by a condition
FLOAT_ADDMUL = 8  # the float add and multiply family

# Valid fp-math-control sets (sz 1, inf 2, nan 4, no-contract 8,
# no-reassoc 0x10, no-transform 0x20).
FP_ALL = 0x3f
FP_MINMAX = 0x07
FP_CMP = 0x06
FP_F2I = 0x38
FP_I2F = 0x3b
FP_F2I_SAT = 0x3e
FP_UNPACK_NORM = 0x39
FP_B2F = 0x01

# Constant-evaluation families.
CONV = "conversions"
FARITH = "float_arithmetic"
FFUNC = "float_functions"
CMP = "comparisons_selections"
VCMP = "vector_comparisons"
DOT = "dots_sums"
PACK = "packing_lanes"
IARITH = "integer_arithmetic"
BITS = "bit_operations"

FAMILIES = [CONV, FARITH, FFUNC, CMP, VCMP, DOT, PACK, IARITH, BITS]

# Conversion opcodes are those of the conversions family, except the v3d
# normalized forms, which keep their bits in 32-bit words.
NOT_CONVERSIONS = {"f2snorm_16_v3d", "f2unorm_16_v3d", "snorm2f_16_v3d", "unorm2f_16_v3d"}

opcodes = {}


class Opcode:
    def __init__(self, name, family, output_size, output_type, inputs, props, fp):
        self.name = name
        self.family = family
        self.output_size = output_size
        self.output_type = output_type
        self.input_sizes = [s for s, _ in inputs]
        self.input_types = [t for _, t in inputs]
        self.num_inputs = len(inputs)
        self.algebraic_properties = props
        self.valid_fp_math_ctrl = fp


def op(name, family, output_size, output_type, inputs, props=0, fp=0):
    assert name not in opcodes, name
    assert 1 <= len(inputs) <= 16
    opcodes[name] = Opcode(name, family, output_size, output_type, inputs, props, fp)


def unop(name, family, out_t, in_t, props=0, fp=0):
    op(name, family, 0, out_t, [(0, in_t)], props, fp)


def binop(name, family, out_t, in_t, props=0, fp=0, in_t1=None):
    op(name, family, 0, out_t, [(0, in_t), (0, in_t1 or in_t)], props, fp)


def triop(name, family, out_t, in_ts, props=0, fp=0):
    if isinstance(in_ts, str):
        in_ts = [in_ts] * 3
    op(name, family, 0, out_t, [(0, t) for t in in_ts], props, fp)


def quadop(name, family, out_t, in_ts, props=0, fp=0):
    if isinstance(in_ts, str):
        in_ts = [in_ts] * 4
    op(name, family, 0, out_t, [(0, t) for t in in_ts], props, fp)


VEC_SIZES = [2, 3, 4, 5, 8, 16]
SIZES = [1, 8, 16, 32, 64]

# --- conversions ------------------------------------------------------------
unop("b2b1", CONV, "bool1", "bool")
unop("b2b32", CONV, "bool32", "bool")
for s in [16, 32, 64]:
    unop("b2f%d" % s, CONV, "float%d" % s, "bool", fp=FP_B2F)
for s in SIZES:
    unop("b2i%d" % s, CONV, "int%d" % s, "bool")
unop("bf2f", CONV, "float32", "uint16", fp=FP_ALL)
unop("e4m3fn2f", CONV, "float32", "uint8", fp=FP_ALL)
unop("e5m22f", CONV, "float32", "uint8", fp=FP_ALL)
unop("f2bf", CONV, "uint16", "float32", fp=FP_ALL)
for n in ["f2e4m3fn", "f2e4m3fn_sat", "f2e4m3fn_satfn", "f2e5m2", "f2e5m2_sat"]:
    unop(n, CONV, "uint8", "float32", fp=FP_ALL)
for r in ["", "_rd", "_rtne", "_rtz", "_ru"]:
    unop("f2f16" + r, CONV, "float16", "float", fp=FP_ALL)
unop("f2f32", CONV, "float32", "float", fp=FP_ALL)
unop("f2f64", CONV, "float64", "float", fp=FP_ALL)
unop("f2fmp", CONV, "float16", "float32", fp=FP_ALL)
for k, t in [("i", "int"), ("u", "uint")]:
    for s in SIZES:
        unop("f2%s%d" % (k, s), CONV, "%s%d" % (t, s), "float", fp=FP_F2I)
    for s in [8, 16, 32]:
        unop("f2%s%d_sat" % (k, s), CONV, "%s%d" % (t, s), "float", fp=FP_F2I_SAT)
    unop("f2%s32_rtne" % k, CONV, "%s32" % t, "float32", fp=FP_ALL)
    unop("f2%smp" % k, CONV, "%s16" % t, "float32", fp=FP_F2I)
    for s in [16, 32, 64]:
        unop("%s2f%d" % (k, s), CONV, "float%d" % s, t, fp=FP_I2F)
    unop("%s2fmp" % k, CONV, "float16", "%s32" % t, fp=FP_I2F)
    for s in SIZES:
        unop("%s2%s%d" % (k, k, s), CONV, "%s%d" % (t, s), t)
unop("i2imp", CONV, "int16", "int32")
# v3d 16-bit normalized forms carry floats as bit patterns in 32-bit words.
unop("f2snorm_16_v3d", CONV, "uint32", "uint32", fp=FP_ALL)
unop("f2unorm_16_v3d", CONV, "uint32", "uint32", fp=FP_ALL)
unop("snorm2f_16_v3d", CONV, "uint32", "int32")
unop("unorm2f_16_v3d", CONV, "uint32", "uint32")

# --- float arithmetic -------------------------------------------------------
for n in ["fabs", "fneg", "fsign", "fsat", "fsat_signed", "fclamp_pos", "fcanonicalize"]:
    unop(n, FARITH, "float", "float", fp=FP_ALL)
for n in ["fadd", "fadd_rtne", "fmul"]:
    binop(n, FARITH, "float", "float", COMMUTATIVE | FLOAT_ADDMUL, FP_ALL)
for n in ["fmul_rtz", "fmulz"]:
    binop(n, FARITH, "float32", "float32", COMMUTATIVE | FLOAT_ADDMUL, FP_ALL)
for n in ["fsub", "fdiv", "fcopysign_hwx"]:
    binop(n, FARITH, "float", "float", fp=FP_ALL)
for n in ["fmin", "fmax"]:
    binop(n, FARITH, "float", "float", COMMUTATIVE | ASSOCIATIVE, FP_MINMAX)
# Equal operands return the second one, so these do not commute.
for n in ["fmin_agx", "fmax_agx"]:
    binop(n, FARITH, "uint32", "uint32")
for n in ["ffma", "ffma_weak", "fmad"]:
    triop(n, FARITH, "float", "float", COMMUTATIVE, FP_ALL)
triop("flrp", FARITH, "float", "float", fp=FP_ALL)
for n in ["ffmaz", "fmadz"]:
    triop(n, FARITH, "float32", "float32", COMMUTATIVE, FP_ALL)
binop("bfmul", FARITH, "uint16", "uint16", COMMUTATIVE | FLOAT_ADDMUL, FP_ALL)
triop("bffma", FARITH, "uint16", "uint16", COMMUTATIVE, FP_ALL)
binop("bfmul_mixed_intel", FARITH, "uint16", "uint16", fp=FP_ALL, in_t1="float32")
triop("bffma_mixed_intel", FARITH, "uint16", ["float32", "uint16", "uint16"], fp=FP_ALL)
op("cube_amd", FARITH, 4, "float32", [(3, "float32")], fp=FP_ALL)

# --- float functions --------------------------------------------------------
for n in ["fceil", "ffloor", "ftrunc", "fround_even", "ffract", "fsqrt", "frsq", "frcp",
          "fexp2", "flog2", "fsin", "fcos", "fsin_agx", "fsin_mdg", "fcos_mdg",
          "fsin_normalized_2_pi", "fcos_normalized_2_pi", "frexp_sig"]:
    unop(n, FFUNC, "float", "float", fp=FP_ALL)
unop("fquantize2f16", FFUNC, "float32", "float32", fp=FP_ALL)
for n in ["fpow", "fmod", "frem"]:
    binop(n, FFUNC, "float", "float", fp=FP_ALL)
binop("ldexp", FFUNC, "float", "float", fp=FP_ALL, in_t1="int32")
binop("ldexp16_tlo", FFUNC, "float16", "float16", fp=FP_ALL, in_t1="int16")
unop("frexp_exp", FFUNC, "int32", "float", fp=FP_F2I_SAT)

# --- comparisons and selections ---------------------------------------------
for cond, comm in [("eq", True), ("neu", True), ("lt", False), ("ge", False), ("equ", True),
                   ("ltu", False), ("geu", False), ("neo", True), ("ord", True), ("unord", True)]:
    for suffix, out_t in [("", "bool1"), ("32", "bool32"), ("_tlo", "uint")]:
        binop("f" + cond + suffix, CMP, out_t, "float", COMMUTATIVE if comm else 0, FP_CMP)
unop("fisfinite", CMP, "bool1", "float", fp=FP_CMP)
unop("fisfinite32", CMP, "bool32", "float", fp=FP_CMP)
unop("fisnormal", CMP, "bool1", "float", fp=FP_CMP)
for n, comm in [("seq", True), ("sne", True), ("slt", False), ("sge", False)]:
    binop(n, CMP, "float", "float", COMMUTATIVE if comm else 0, FP_MINMAX)
for cond, t, comm in [("ieq", "int", True), ("ine", "int", True), ("ilt", "int", False),
                      ("ige", "int", False), ("ult", "uint", False), ("uge", "uint", False)]:
    for suffix, out_t in [("", "bool1"), ("32", "bool32"), ("_tlo", "uint")]:
        binop(cond + suffix, CMP, out_t, t, COMMUTATIVE if comm else 0)
triop("bcsel", CMP, "uint", ["bool1", "uint", "uint"], SELECTION)
triop("b32csel", CMP, "uint", ["bool32", "uint", "uint"], SELECTION)
triop("bcsel_tlo", CMP, "uint", "uint", SELECTION)
triop("icsel_eqz", CMP, "int", "int", SELECTION)
for n in ["i32csel_ge", "i32csel_gt"]:
    triop(n, CMP, "int32", "int32", SELECTION)
for n in ["fcsel", "fcsel_ge", "fcsel_gt"]:
    triop(n, CMP, "float32", "float32", SELECTION, FP_MINMAX)
triop("b32fcsel_mdg", CMP, "uint", ["bool32", "float", "float"], SELECTION)

# --- whole-vector comparisons -----------------------------------------------
for n in VEC_SIZES:
    for prefix, out_t in [("ball", "bool1"), ("b32all", "bool32")]:
        op("%s_fequal%d" % (prefix, n), VCMP, 1, out_t, [(n, "float")] * 2, COMMUTATIVE, FP_CMP)
        op("%s_iequal%d" % (prefix, n), VCMP, 1, out_t, [(n, "int")] * 2, COMMUTATIVE)
    for prefix, out_t in [("bany", "bool1"), ("b32any", "bool32")]:
        op("%s_fnequal%d" % (prefix, n), VCMP, 1, out_t, [(n, "float")] * 2, COMMUTATIVE, FP_CMP)
        op("%s_inequal%d" % (prefix, n), VCMP, 1, out_t, [(n, "int")] * 2, COMMUTATIVE)

# --- dot products and sums --------------------------------------------------
for n in VEC_SIZES:
    op("fdot%d" % n, DOT, 1, "float", [(n, "float")] * 2, COMMUTATIVE, FP_ALL)
    op("fdot%d_replicated" % n, DOT, 4, "float", [(n, "float")] * 2, COMMUTATIVE, FP_ALL)
    op("bfdot%d" % n, DOT, 1, "uint16", [(n, "uint16")] * 2, COMMUTATIVE, FP_ALL)
op("fdph", DOT, 1, "float", [(3, "float"), (4, "float")], fp=FP_ALL)
op("fdph_replicated", DOT, 4, "float", [(3, "float"), (4, "float")], fp=FP_ALL)
for n in [2, 3, 4]:
    op("fsum%d" % n, DOT, 1, "float", [(n, "float")], fp=FP_ALL)
op("bfdot2_bfadd", DOT, 1, "uint16", [(2, "uint16"), (2, "uint16"), (1, "uint16")], COMMUTATIVE, FP_ALL)
op("bfdot2_fadd", DOT, 1, "float32", [(2, "uint16"), (2, "uint16"), (1, "float32")], COMMUTATIVE, FP_ALL)
for n, comm in [("e4m3fn_dot4_fadd", True), ("e5m2_dot4_fadd", True), ("e4m3fn_e5m2_dot4_fadd", False)]:
    op(n, DOT, 1, "float32", [(1, "uint32"), (1, "uint32"), (1, "float32")],
       COMMUTATIVE if comm else 0, FP_ALL)
op("f16dot2_fadd", DOT, 1, "float", [(2, "float16"), (2, "float16"), (1, "float")], COMMUTATIVE, FP_ALL)
for n in ["sdot_4x8_iadd", "sdot_2x16_iadd"]:
    for sat in ["", "_sat"]:
        triop(n + sat, DOT, "int32", ["int32", "int32", "int32"], COMMUTATIVE)
for sat in ["", "_sat"]:
    triop("sudot_4x8_iadd" + sat, DOT, "int32", ["int32", "uint32", "int32"])
for n in ["udot_4x8_uadd", "udot_2x16_uadd"]:
    for sat in ["", "_sat"]:
        triop(n + sat, DOT, "uint32", "uint32", COMMUTATIVE)

# --- packing, vectors and lane operations -----------------------------------
unop("mov", PACK, "uint", "uint")
for n in VEC_SIZES:
    op("vec%d" % n, PACK, n, "uint", [(1, "uint")] * n)
for name, n, in_bits, out_bits in [("pack_32_2x16", 2, 16, 32), ("pack_64_2x32", 2, 32, 64),
                                   ("pack_double_2x32_dxil", 2, 32, 64),
                                   ("pack_64_4x16", 4, 16, 64), ("pack_32_4x8", 4, 8, 32)]:
    op(name, PACK, 1, "uint%d" % out_bits, [(n, "uint%d" % in_bits)])
    un = "un" + name
    op(un, PACK, n, "uint%d" % in_bits, [(1, "uint%d" % out_bits)])
binop("pack_32_2x16_split", PACK, "uint32", "uint16")
binop("pack_64_2x32_split", PACK, "uint64", "uint32")
quadop("pack_32_4x8_split", PACK, "uint32", "uint8")
for xy in "xy":
    unop("unpack_32_2x16_split_" + xy, PACK, "uint16", "uint32")
    unop("unpack_64_2x32_split_" + xy, PACK, "uint32", "uint64")
op("pack_uvec2_to_uint", PACK, 1, "uint32", [(2, "uint32")])
op("pack_uvec4_to_uint", PACK, 1, "uint32", [(4, "uint32")])
op("pack_uint_2x16", PACK, 1, "uint32", [(2, "uint32")])
op("pack_sint_2x16", PACK, 1, "int32", [(2, "int32")])
op("pack_half_2x16", PACK, 1, "uint32", [(2, "float32")], fp=FP_ALL)
op("pack_half_2x16_split", PACK, 1, "uint32", [(1, "float32")] * 2, fp=FP_ALL)
op("pack_half_2x16_rtz_split", PACK, 1, "uint32", [(1, "float32")] * 2, fp=FP_ALL)
op("unpack_half_2x16", PACK, 2, "float32", [(1, "uint32")], fp=FP_ALL)
unop("unpack_half_x_dxil", PACK, "float32", "uint32", fp=FP_ALL)
for norm in ["snorm", "unorm"]:
    op("pack_%s_2x16" % norm, PACK, 1, "uint32", [(2, "float")], fp=FP_F2I_SAT)
    op("pack_%s_4x8" % norm, PACK, 1, "uint32", [(4, "float32")], fp=FP_F2I_SAT)
    op("unpack_%s_2x16" % norm, PACK, 2, "float32", [(1, "uint32")], fp=FP_UNPACK_NORM)
    op("unpack_%s_4x8" % norm, PACK, 4, "float32", [(1, "uint32")], fp=FP_UNPACK_NORM)
for n, t in [("extract_u8", "uint"), ("extract_i8", "int"), ("extract_u16", "uint"),
             ("extract_i16", "int"), ("insert_u8", "uint"), ("insert_u16", "uint")]:
    binop(n, PACK, t, t)
binop("interleave", PACK, "uint32", "uint")
triop("byte_perm_amd", PACK, "uint32", "uint32")
triop("prmt_nv", PACK, "uint32", "uint32")
op("pack_2x32_to_2x16_v3d", PACK, 1, "uint32", [(1, "uint32")] * 2)
for n in ["pack_2x16_to_snorm_2x8_v3d", "pack_2x16_to_unorm_2x8_v3d",
          "pack_2x16_to_unorm_2x10_v3d", "pack_2x16_to_unorm_10_2_v3d"]:
    unop(n, PACK, "uint32", "uint32")
for n in ["pack_4x16_to_4x8_v3d", "pack_uint_32_to_r10g10b10a2_v3d", "pack_32_to_r11g11b10_v3d"]:
    binop(n, PACK, "uint32", "uint32")
for n in ["umax_4x8_vc4", "umin_4x8_vc4", "umul_unorm_4x8_vc4", "usadd_4x8_vc4"]:
    binop(n, PACK, "int32", "int32", COMMUTATIVE | ASSOCIATIVE)
binop("ussub_4x8_vc4", PACK, "int32", "int32")

# --- integer arithmetic -----------------------------------------------------
for n in ["iadd", "imin", "imax", "imul", "amul"]:
    binop(n, IARITH, "int", "int", COMMUTATIVE | ASSOCIATIVE)
for n in ["umin", "umax"]:
    binop(n, IARITH, "uint", "uint", COMMUTATIVE | ASSOCIATIVE)
triop("iadd3", IARITH, "int", "int", COMMUTATIVE | ASSOCIATIVE)
triop("imad", IARITH, "int", "int", COMMUTATIVE | ASSOCIATIVE)
for n in ["ineg", "iabs", "isign"]:
    unop(n, IARITH, "int", "int")
unop("udiv_aligned_4", IARITH, "uint", "uint")
for n in ["isub", "isub_sat", "idiv", "irem", "imod"]:
    binop(n, IARITH, "int", "int")
for n in ["iadd_sat", "ihadd", "irhadd", "imul_high"]:
    binop(n, IARITH, "int", "int", COMMUTATIVE)
for n in ["uadd_sat", "uhadd", "urhadd", "uadd_carry", "umul_high"]:
    binop(n, IARITH, "uint", "uint", COMMUTATIVE)
for n in ["usub_sat", "usub_borrow", "udiv", "umod", "uabs_usub"]:
    binop(n, IARITH, "uint", "uint")
binop("uabs_isub", IARITH, "uint", "int")
binop("imul_2x32_64", IARITH, "int64", "int32", COMMUTATIVE)
binop("umul_2x32_64", IARITH, "uint64", "uint32", COMMUTATIVE)
binop("imul_32x16", IARITH, "int32", "int32")
binop("umul_32x16", IARITH, "uint32", "uint32")
binop("umul_16x16", IARITH, "uint32", "uint32", COMMUTATIVE)
for n in ["imul24", "umul24", "imul24_relaxed"]:
    binop(n, IARITH, "int32", "int32", COMMUTATIVE)
binop("umul24_relaxed", IARITH, "uint32", "uint32", COMMUTATIVE)
triop("imad24_qsc", IARITH, "int32", "int32", COMMUTATIVE)
for n in ["umad24", "umad24_relaxed"]:
    triop(n, IARITH, "uint32", "uint32", COMMUTATIVE)
triop("imad_32x16_intel", IARITH, "int32", "int32")
triop("umad_32x16_intel", IARITH, "uint32", "uint32")
triop("imadsh_mix16", IARITH, "int32", "int32")
for n in ["imadshl_agx", "imsubshl_agx"]:
    quadop(n, IARITH, "int", "int", COMMUTATIVE)
op("umad64_32", IARITH, 2, "uint32", [(1, "uint32")] * 4)
op("uadd64_32", IARITH, 2, "uint32", [(1, "uint32")] * 3)
triop("lea_nv", IARITH, "uint", ["uint", "uint", "uint32"])
triop("ilea_agx", IARITH, "uint64", ["uint64", "int32", "uint32"])
triop("ulea_agx", IARITH, "uint64", ["uint64", "uint32", "uint32"])
triop("msad_4x8", IARITH, "uint32", "uint32")
op("mqsad_4x8", IARITH, 4, "uint32", [(1, "uint32"), (2, "uint32"), (4, "uint32")])

# --- bit operations ---------------------------------------------------------
for n in ["iand", "ior", "ixor"]:
    binop(n, BITS, "uint", "uint", COMMUTATIVE | ASSOCIATIVE)
unop("inot", BITS, "int", "int")
triop("bitfield_select", BITS, "uint", "uint")
binop("ishl", BITS, "int", "int", in_t1="uint32")
binop("ishr", BITS, "int", "int", in_t1="uint32")
for n in ["ushr", "urol", "uror"]:
    binop(n, BITS, "uint", "uint", in_t1="uint32")
triop("shfr", BITS, "uint32", "uint32")
triop("alignbyte_amd", BITS, "uint32", "uint32")
for logic in ["and", "or", "xor"]:
    triop("arshift_%s_tlo" % logic, BITS, "int", ["int", "uint8", "uint"])
    for kind in ["rshift", "lshift", "lrot", "rrot"]:
        triop("%s_%s_tlo" % (kind, logic), BITS, "uint", ["uint", "uint8", "uint"])
for n in ["shlg_qsc", "shlm_qsc", "shrg_qsc", "shrm_qsc"]:
    triop(n, BITS, "uint", ["uint", "uint32", "uint"])
triop("andg_qsc", BITS, "uint", "uint", COMMUTATIVE)
quadop("bitfield_insert", BITS, "uint", ["uint", "uint", "int32", "int32"])
op("bitfield_insert_rulo", BITS, 0, "uint", [(0, "uint"), (0, "uint"), (2, "int32")])
triop("bfi", BITS, "uint32", "uint32")
binop("bfm", BITS, "uint32", "int32")
triop("ubitfield_extract", BITS, "uint", ["uint", "int32", "int32"])
triop("ibitfield_extract", BITS, "int", ["int", "int32", "int32"])
triop("ubfe", BITS, "uint32", "uint32")
triop("ibfe", BITS, "int32", ["int32", "uint32", "uint32"])
quadop("extr_agx", BITS, "uint32", "uint32")
triop("bounds_agx", BITS, "int", "int")
unop("bitfield_reverse", BITS, "uint", "uint")
unop("bit_count", BITS, "uint32", "uint")
unop("find_lsb", BITS, "int32", "int")
unop("ufind_msb", BITS, "int32", "uint")
unop("ifind_msb", BITS, "int32", "int32")
unop("ifind_msb_rev", BITS, "int32", "int32")
unop("ufind_msb_rev", BITS, "int32", "uint")
unop("uclz", BITS, "uint32", "uint32")
binop("bitnz", BITS, "bool1", "uint", in_t1="uint32")
binop("bitz", BITS, "bool1", "uint", in_t1="uint32")

OPCODES = [opcodes[n] for n in sorted(opcodes)]


# --- intrinsics -------------------------------------------------------------
#
# Each row: name, the component count of each source (positive: fixed; 0: the
# instruction's num_components; -1: whatever the source value has), the result
# component count (None: no result; 0: the instruction's num_components), the
# constant index kinds in slot order, the flags, the allowed result bit sizes
# (empty: any), the source whose bit size the result takes, and the
# divergence class that the divergence analysis reads for the rows whose
# result only depends on their sources (DIV_SOURCES), is always uniform
# (DIV_UNIFORM) or is uniform except in the vertex modes (DIV_VERTEX).

INDEX_NAMES = [
    "base", "write_mask", "enabled_channels", "target", "stream_id", "ucp_id", "range_base",
    "range", "desc_set", "binding", "component", "column", "interp_mode", "reduction_op",
    "cluster_size", "param_idx", "image_dim", "image_array", "format", "access", "call_idx",
    "stack_size", "align_mul", "align_offset", "offset_shift", "offset_shift_nv", "desc_type",
    "resource_type", "src_type", "dest_type", "src_base_type", "src_base_type2",
    "dest_base_type", "swizzle_mask", "fetch_inactive", "offset0", "offset1", "st64",
    "arg_upper_bound_u32_amd", "arg_num_lsb_zero", "dst_access", "src_access",
    "driver_location", "memory_semantics", "memory_modes", "memory_scope", "execution_scope",
    "io_semantics", "io_xfb", "ray_query_value", "committed", "rounding_mode", "saturate",
    "synchronous", "value_id", "sign_extend", "flags", "atomic_op", "resource_block_intel",
    "resource_access_intel", "inactive_value", "num_components", "num_array_elems",
    "bit_size", "divergent", "legacy_fabs", "legacy_fneg", "legacy_fsat", "cmat_desc",
    "matrix_layout", "cmat_signed_mask", "alu_op", "neg_lo_amd", "neg_hi_amd",
    "systolic_depth", "repeat_count", "dst_cmat_desc", "src_cmat_desc", "explicit_coord",
    "src_is_reg", "dst_is_reg", "fmt_idx", "num_matrices", "preamble_class", "fp_math_ctrl",
    "vector_payload_intel", "smp_flags_hwx", "mutex_id_hwx", "mutex_op_hwx", "freep", "scale",
    "roundzero",
]

# 64-bit index kinds take two consecutive slots, low word first.
WIDE_INDICES = {"io_semantics", "io_xfb", "cmat_desc", "dst_cmat_desc", "src_cmat_desc"}

ELIM = 1      # may be deleted when its result is unused
REORDER = 2   # may move past other instructions
SUBGROUP = 4  # reads values of other invocations of the subgroup
QUAD = 8      # works on a quad of invocations

DIV_SOURCES = "sources"
DIV_UNIFORM = "uniform"
DIV_VERTEX = "vertex"

INTRINSICS = []
_intrinsic_names = set()


class Intrinsic:
    def __init__(self, name, srcs, dest, indices, flags, bits, bit_size_src, div):
        self.name = name
        self.src_components = srcs
        self.num_srcs = len(srcs)
        self.has_dest = dest is not None
        self.dest_components = dest or 0
        self.dest_bit_sizes = bits
        self.bit_size_src = bit_size_src
        self.indices = indices
        self.flags = flags
        self.divergence = div


def intrinsic(name, srcs, dest, indices=(), flags=0, bits=(), bit_size_src=-1, div=None):
    assert name not in _intrinsic_names, name
    assert all(i in INDEX_NAMES for i in indices), (name, indices)
    _intrinsic_names.add(name)
    INTRINSICS.append(Intrinsic(name, list(srcs), dest, list(indices), flags, list(bits),
                                bit_size_src, div))


# The message of an OpAbortKHR, through the deref of a local holding it.
intrinsic("abort", [-1], None)
intrinsic("accept_ray_intersection", [], None)
intrinsic("addr_mode_is", [-1], 1, indices=["memory_modes"], flags=ELIM | REORDER, bits=[1])
intrinsic("al2p_nv", [1], 1, indices=["base", "flags"], flags=ELIM | REORDER, bits=[32])
intrinsic("ald_nv", [1, 1], 0, indices=["base", "range_base", "range", "flags", "access"],
          flags=ELIM | REORDER)
intrinsic("alpha_to_coverage", [1], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("alphatst_hwx", [1, 1], None)
intrinsic("as_uniform", [0], 0, flags=ELIM | REORDER, bit_size_src=0)
intrinsic("ast_nv", [0, 1, 1], None, indices=["base", "range_base", "range", "flags"])
intrinsic("atest_tlo", [1, 1], 1, bits=[32])
intrinsic("atomic_add_gen_prim_count_amd", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_add_gs_emit_prim_count_amd", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_add_shader_invocation_count_amd", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_add_xfb_prim_count_amd", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_add", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_add_deref", [-1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_and", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_and_deref", [-1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_comp_swap", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_comp_swap_deref", [-1, 0, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_exchange", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_exchange_deref", [-1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_inc", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_inc_deref", [-1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_max", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_max_deref", [-1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_min", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_min_deref", [-1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_or", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_or_deref", [-1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_post_dec", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_post_dec_deref", [-1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_pre_dec", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_pre_dec_deref", [-1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_read", [1], 1, indices=["base"], flags=ELIM, bits=[32], div=DIV_SOURCES)
intrinsic("atomic_counter_read_deref", [-1], 1, flags=ELIM, bits=[32], div=DIV_SOURCES)
intrinsic("atomic_counter_xor", [1, 0], 0, indices=["atomic_op"])
intrinsic("atomic_counter_xor_deref", [-1, 0], 0, indices=["atomic_op"])
intrinsic("ballot", [1], 0, flags=ELIM | SUBGROUP, div=DIV_VERTEX)
intrinsic("ballot_bit_count_exclusive", [0], 1, flags=ELIM, bits=[32])
intrinsic("ballot_bit_count_inclusive", [0], 1, flags=ELIM, bits=[32])
intrinsic("ballot_bit_count_reduce", [0], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("ballot_bitfield_extract", [0, 1], 1, flags=ELIM | REORDER, bits=[1], div=DIV_SOURCES)
intrinsic("ballot_find_lsb", [0], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("ballot_find_msb", [0], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("ballot_relaxed", [1], 0, flags=ELIM | SUBGROUP, div=DIV_VERTEX)
intrinsic("bar_break_nv", [1, 1], 1, bits=[32])
intrinsic("bar_set_nv", [], 1, bits=[32])
intrinsic("bar_sync_nv", [1, 1], None)
intrinsic("barrier", [], None,
          indices=["execution_scope", "memory_scope", "memory_semantics", "memory_modes"])
intrinsic("begin_invocation_interlock", [], None)
intrinsic("bindgen_return", [], None)
intrinsic("bindless_image_agx", [1], 1, indices=["desc_set"], flags=ELIM | REORDER, bits=[64],
          div=DIV_SOURCES)
intrinsic("bindless_image_atomic", [1, 4, 1, 0], 0,
          indices=["image_dim", "image_array", "format", "access", "atomic_op"])
intrinsic("bindless_image_atomic_swap", [1, 4, 1, 0, 0], 0,
          indices=["image_dim", "image_array", "format", "access", "atomic_op"])
intrinsic("bindless_image_descriptor_amd", [1], 0,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[32], div=DIV_SOURCES)
intrinsic("bindless_image_fence_xq", [1], None,
          indices=["image_dim", "image_array", "format", "access"])
intrinsic("bindless_image_format", [1], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("bindless_image_fragment_mask_load_amd", [1, 4], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM, bits=[32])
intrinsic("bindless_image_levels", [1], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[32], div=DIV_SOURCES)
intrinsic("bindless_image_load", [1, 4, 1, 1], 0,
          indices=["image_dim", "image_array", "format", "access", "dest_type"], flags=ELIM)
intrinsic("bindless_image_load_raw_intel", [1, 1], 0, indices=["access"], flags=ELIM)
intrinsic("bindless_image_order", [1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32])
intrinsic("bindless_image_samples", [1], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[32], div=DIV_SOURCES)
intrinsic("bindless_image_samples_identical", [1, 4], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM, bits=[1])
intrinsic("bindless_image_size", [1, 1], 0,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[32], div=DIV_SOURCES)
intrinsic("bindless_image_sparse_load", [1, 4, 1, 1], 0,
          indices=["image_dim", "image_array", "format", "access", "dest_type"], flags=ELIM)
intrinsic("bindless_image_store", [1, 4, 1, 0, 1], None,
          indices=["image_dim", "image_array", "format", "access", "src_type"])
intrinsic("bindless_image_store_block_agx", [1, 1, 1, -1], None,
          indices=["image_dim", "image_array", "format", "access", "explicit_coord"])
intrinsic("bindless_image_store_raw_intel", [1, 1, 0], None, indices=["access"])
intrinsic("bindless_image_texel_address", [1, 4, 1], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[64])
intrinsic("bindless_resource_qsc", [1], 1, indices=["desc_set"], flags=ELIM | REORDER, bits=[16],
          div=DIV_SOURCES)
intrinsic("bindless_sampler_agx", [1], 1, indices=["desc_set"], flags=ELIM | REORDER, bits=[64],
          div=DIV_SOURCES)
intrinsic("blend2_tlo", [0, 1, 1, 0, 1], 0, indices=["base", "src_type", "dest_type"])
intrinsic("blend_tlo", [0, 1, 1], 0, indices=["base", "src_type", "dest_type"])
intrinsic("blend_return_tlo", [1, 1], None)
intrinsic("brcst_active_qsc", [1, 0, 1], 0, indices=["cluster_size"], flags=ELIM | SUBGROUP,
          bit_size_src=1)
intrinsic("btd_retire_intel", [], None)
intrinsic("btd_spawn_intel", [1, 1], None)
intrinsic("btd_stack_push_intel", [], None, indices=["stack_size"])
intrinsic("bvh64_intersect_ray_amd", [4, 2, 1, 3, 3, 3], 4, flags=ELIM | REORDER, bits=[32],
          div=DIV_SOURCES)
intrinsic("bvh8_intersect_ray_amd", [4, 2, 1, 1, 3, 3, 3], 10, flags=ELIM | REORDER, bits=[32],
          div=DIV_SOURCES)
intrinsic("bvh_stack_rtn_amd", [1, 1, 1, 1], 2, indices=["stack_size"], bits=[32])
intrinsic("cmat_binary_op", [-1, -1, -1], None, indices=["alu_op"])
intrinsic("cmat_bitcast", [-1, -1], None)
intrinsic("cmat_construct", [-1, 1], None)
intrinsic("cmat_convert", [-1, -1], None, indices=["saturate", "cmat_signed_mask"])
intrinsic("cmat_copy", [-1, -1], None)
intrinsic("cmat_extract", [-1, 1], 1, flags=ELIM)
intrinsic("cmat_get_coordinate", [1], 2, indices=["cmat_desc"], flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("cmat_insert", [-1, 1, -1, 1], None)
intrinsic("cmat_length", [], 1, indices=["cmat_desc"], flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("cmat_load", [-1, -1, 1], None, indices=["matrix_layout"])
intrinsic("cmat_load_shared_nv", [1], 0, indices=["base", "num_matrices", "matrix_layout"],
          flags=ELIM)
intrinsic("cmat_mov_transpose_nv", [0], 0, indices=["num_matrices"],
          flags=ELIM | REORDER | SUBGROUP)
intrinsic("cmat_muladd", [-1, -1, -1, -1], None, indices=["saturate", "cmat_signed_mask"])
intrinsic("cmat_muladd_amd", [16, 16, 0], 0,
          indices=["saturate", "cmat_signed_mask", "src_base_type", "src_base_type2", "neg_lo_amd", "neg_hi_amd"],
          flags=ELIM | REORDER)
intrinsic("cmat_muladd_nv", [0, 0, 0], 0,
          indices=["dst_cmat_desc", "src_cmat_desc", "cmat_signed_mask", "saturate"],
          flags=ELIM | REORDER)
intrinsic("cmat_muladd_tlo", [0, 0, 0], 0, indices=["cmat_desc", "cmat_signed_mask", "saturate"],
          flags=ELIM | REORDER)
intrinsic("cmat_scalar_op", [-1, -1, 1], None, indices=["alu_op"])
intrinsic("cmat_store", [-1, -1, 1], None, indices=["matrix_layout"])
intrinsic("cmat_transpose", [-1, -1], None)
intrinsic("cmat_unary_op", [-1, -1], None, indices=["alu_op"])
intrinsic("convert_alu_types", [0], 0,
          indices=["src_type", "dest_type", "rounding_mode", "saturate"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("convert_cmat_intel", [-1], 0, indices=["dst_cmat_desc", "src_cmat_desc"],
          flags=ELIM | REORDER)
intrinsic("copy_deref", [-1, -1], None, indices=["dst_access", "src_access"], div=DIV_SOURCES)
intrinsic("copy_fs_outputs_nv", [], None)
intrinsic("copy_global_to_uniform_qsc", [1, 1], None, indices=["base", "range"])
intrinsic("copy_push_const_to_uniform_qsc", [1], None, indices=["base", "range"])
intrinsic("copy_ubo_to_uniform_qsc", [1, 1], None, indices=["base", "range"])
intrinsic("cube_ssel_tlo", [3], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("cube_tsel_tlo", [3], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("cubeface_tlo", [3], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("ddx", [0], 0, indices=["fp_math_ctrl"], flags=ELIM | SUBGROUP | QUAD, bits=[16, 32],
          bit_size_src=0, div=DIV_SOURCES)
intrinsic("ddx_coarse", [0], 0, indices=["fp_math_ctrl"], flags=ELIM | SUBGROUP | QUAD,
          bits=[16, 32], bit_size_src=0, div=DIV_SOURCES)
intrinsic("ddx_fine", [0], 0, indices=["fp_math_ctrl"], flags=ELIM | SUBGROUP | QUAD,
          bits=[16, 32], bit_size_src=0, div=DIV_SOURCES)
intrinsic("ddy", [0], 0, indices=["fp_math_ctrl"], flags=ELIM | SUBGROUP | QUAD, bits=[16, 32],
          bit_size_src=0, div=DIV_SOURCES)
intrinsic("ddy_coarse", [0], 0, indices=["fp_math_ctrl"], flags=ELIM | SUBGROUP | QUAD,
          bits=[16, 32], bit_size_src=0, div=DIV_SOURCES)
intrinsic("ddy_fine", [0], 0, indices=["fp_math_ctrl"], flags=ELIM | SUBGROUP | QUAD,
          bits=[16, 32], bit_size_src=0, div=DIV_SOURCES)
intrinsic("debug_break", [], None, indices=["base"])
intrinsic("decl_reg", [], 1,
          indices=["num_components", "num_array_elems", "bit_size", "divergent"], flags=ELIM)
intrinsic("demote", [], None)
intrinsic("demote_if", [1], None)
intrinsic("demote_samples", [1], None)
intrinsic("deref_atomic", [-1, 0], 0, indices=["access", "atomic_op"])
intrinsic("deref_atomic_swap", [-1, 0, 0], 0, indices=["access", "atomic_op"])
intrinsic("deref_buffer_array_length", [-1], 1, indices=["access"], flags=ELIM | REORDER, bits=[32])
intrinsic("deref_implicit_array_length", [-1], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("deref_mode_is", [-1], 1, indices=["memory_modes"], flags=ELIM | REORDER, bits=[1])
intrinsic("deref_texture_src", [-1], 1, flags=ELIM | REORDER)
intrinsic("dma_ld_hwx", [1, 1], 0, indices=["base", "access"])
intrinsic("dma_ld_shregs_hwx", [1, 1], None, indices=["base"])
intrinsic("dma_st_hwx", [0, 1, 1], None, indices=["base", "access"])
intrinsic("dma_st_shregs_hwx", [1, 1], None, indices=["base"])
intrinsic("dma_st_tiled_hwx", [0, 1, 1], None, indices=["base", "format"])
intrinsic("doorbell_agx", [1], None)
intrinsic("dpas_intel", [0, 0, 0], 0,
          indices=["dest_base_type", "src_base_type", "src_base_type2", "saturate", "cmat_signed_mask", "systolic_depth", "repeat_count"],
          flags=ELIM | REORDER)
intrinsic("dpp16_shift_amd", [0], 0, indices=["base", "fetch_inactive"], flags=ELIM | SUBGROUP,
          bit_size_src=0)
intrinsic("dpp8_swizzle_amd", [0], 0, indices=["swizzle_mask", "fetch_inactive"],
          flags=ELIM | SUBGROUP, bit_size_src=0, div=DIV_SOURCES)
intrinsic("dummy_load_store_hwx", [], None)
intrinsic("elect", [], 1, flags=ELIM | SUBGROUP, bits=[1])
intrinsic("elect_any_qsc", [], 1, flags=ELIM | SUBGROUP, bits=[1])
intrinsic("emit_primitive_vrex", [], None, indices=["stream_id"])
intrinsic("emit_vertex", [], None, indices=["stream_id"])
intrinsic("emit_vertex_nv", [1], 1, indices=["stream_id"], bits=[32])
intrinsic("emit_vertex_with_counter", [1, 1], None, indices=["stream_id"])
intrinsic("emitpix_hwx", [0, 1], None, indices=["base"])
intrinsic("end_invocation_interlock", [], None)
intrinsic("end_primitive", [], None, indices=["stream_id"])
intrinsic("end_primitive_nv", [1], 1, indices=["stream_id"], bits=[32])
intrinsic("end_primitive_with_counter", [1, 1], None, indices=["stream_id"])
intrinsic("enqueue_node_payloads", [-1], None)
intrinsic("exclusive_scan", [0], 0, indices=["reduction_op"], flags=ELIM | SUBGROUP, bit_size_src=0)
intrinsic("exclusive_scan_clusters_qsc", [0, 0], 0, indices=["reduction_op"], flags=ELIM | SUBGROUP,
          bit_size_src=0)
intrinsic("execute_callable", [1, -1], None)
intrinsic("execute_closest_hit_amd", [1, 1, 1, 1, 1], None)
intrinsic("execute_miss_amd", [1], None)
intrinsic("export_agx", [0], None, indices=["base"])
intrinsic("export_amd", [0], None, indices=["base", "write_mask", "flags"])
intrinsic("export_dual_src_blend_amd", [0, 0], None, indices=["write_mask"])
intrinsic("export_row_amd", [0, 1], None, indices=["base", "write_mask", "flags"])
intrinsic("fence_helper_exit_agx", [], None)
intrinsic("fence_mem_to_tex_agx", [], None)
intrinsic("fence_pbe_to_tex_agx", [], None)
intrinsic("fence_pbe_to_tex_pixel_agx", [], None)
intrinsic("final_primitive_nv", [1], None)
intrinsic("finalize_incoming_node_payload", [-1, 1], 1, bits=[32])
intrinsic("first_invocation", [], 1, flags=ELIM, bits=[32], div=DIV_VERTEX)
intrinsic("flush_tile_buffer_hwx", [], None)
intrinsic("frag_store_hwx", [0, 1], None, indices=["base"])
intrinsic("fs_out_nv", [0], None, indices=["base"])
intrinsic("gather_lanes_intel", [0, 1], 0, bit_size_src=0)
intrinsic("gds_atomic_add_amd", [1, 0], 0, indices=["atomic_op"])
intrinsic("get_ssbo_size", [-1], 1, indices=["access"], flags=ELIM | REORDER, bits=[32])
intrinsic("get_ubo_size", [-1], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("global_atomic", [1, 0], 0, indices=["atomic_op"])
intrinsic("global_atomic_2x32", [2, 0], 0, indices=["atomic_op"])
intrinsic("global_atomic_agx", [1, 1, 0], 0, indices=["atomic_op", "sign_extend"])
intrinsic("global_atomic_amd", [1, 0, 1], 0, indices=["base", "atomic_op"])
intrinsic("global_atomic_nv", [1, 1, 0], 0, indices=["base", "atomic_op"])
intrinsic("global_atomic_hwx", [1, 1, 0], 0, indices=["base", "atomic_op"])
intrinsic("global_atomic_swap", [1, 0, 0], 0, indices=["atomic_op"])
intrinsic("global_atomic_swap_2x32", [2, 0, 0], 0, indices=["atomic_op"])
intrinsic("global_atomic_swap_agx", [1, 1, 0, 0], 0, indices=["atomic_op", "sign_extend"])
intrinsic("global_atomic_swap_amd", [1, 0, 0, 1], 0, indices=["base", "atomic_op"])
intrinsic("global_atomic_swap_nv", [1, 1, 0, 0], 0, indices=["base", "atomic_op"])
intrinsic("global_atomic_swap_hwx", [1, 1, 0, 0], 0, indices=["base", "atomic_op"])
intrinsic("ignore_ray_intersection", [], None)
intrinsic("imadsp_nv", [1, 1, 1], 1, indices=["flags"], flags=ELIM | REORDER, bits=[32])
intrinsic("image_atomic", [1, 4, 1, 0], 0,
          indices=["image_dim", "image_array", "format", "access", "atomic_op"])
intrinsic("image_atomic_swap", [1, 4, 1, 0, 0], 0,
          indices=["image_dim", "image_array", "format", "access", "atomic_op"])
intrinsic("image_deref_atomic", [-1, 4, 1, 0], 0,
          indices=["image_dim", "image_array", "format", "access", "atomic_op"])
intrinsic("image_deref_atomic_swap", [-1, 4, 1, 0, 0], 0,
          indices=["image_dim", "image_array", "format", "access", "atomic_op"])
intrinsic("image_deref_descriptor_amd", [-1], 0,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[32], div=DIV_SOURCES)
intrinsic("image_deref_fence_xq", [-1], None,
          indices=["image_dim", "image_array", "format", "access"])
intrinsic("image_deref_format", [-1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32])
intrinsic("image_deref_fragment_mask_load_amd", [-1, 4], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM, bits=[32])
intrinsic("image_deref_levels", [-1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("image_deref_load", [-1, 4, 1, 1], 0,
          indices=["image_dim", "image_array", "format", "access", "dest_type"], flags=ELIM)
intrinsic("image_deref_load_info_nv", [-1, 1], 0,
          indices=["image_dim", "image_array", "format", "access", "flags"], flags=ELIM | REORDER)
intrinsic("image_deref_load_param_intel", [-1], 1, indices=["base"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("image_deref_load_raw_intel", [-1, 1], 0, indices=["access"], flags=ELIM)
intrinsic("image_deref_order", [-1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32])
intrinsic("image_deref_samples", [-1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("image_deref_samples_identical", [-1, 4], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM, bits=[1])
intrinsic("image_deref_size", [-1, 1], 0, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("image_deref_sparse_load", [-1, 4, 1, 1], 0,
          indices=["image_dim", "image_array", "format", "access", "dest_type"], flags=ELIM)
intrinsic("image_deref_store", [-1, 4, 1, 0, 1], None,
          indices=["image_dim", "image_array", "format", "access", "src_type"])
intrinsic("image_deref_store_block_agx", [-1, 1, 1, -1], None,
          indices=["image_dim", "image_array", "format", "access", "explicit_coord"])
intrinsic("image_deref_store_raw_intel", [-1, 1, 0], None, indices=["access"])
intrinsic("image_deref_texel_address", [-1, 4, 1], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[64])
intrinsic("image_descriptor_amd", [1], 0, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("image_fence_xq", [1], None, indices=["image_dim", "image_array", "format", "access"])
intrinsic("image_format", [1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32])
intrinsic("image_fragment_mask_load_amd", [1, 4], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM, bits=[32])
intrinsic("image_heap_atomic", [1, 4, 1, 0], 0,
          indices=["image_dim", "image_array", "format", "access", "atomic_op"])
intrinsic("image_heap_atomic_swap", [1, 4, 1, 0, 0], 0,
          indices=["image_dim", "image_array", "format", "access", "atomic_op"])
intrinsic("image_heap_descriptor_amd", [1], 0,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[32], div=DIV_SOURCES)
intrinsic("image_heap_fence_xq", [1], None,
          indices=["image_dim", "image_array", "format", "access"])
intrinsic("image_heap_format", [1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32])
intrinsic("image_heap_fragment_mask_load_amd", [1, 4], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM, bits=[32])
intrinsic("image_heap_levels", [1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("image_heap_load", [1, 4, 1, 1], 0,
          indices=["image_dim", "image_array", "format", "access", "dest_type"], flags=ELIM)
intrinsic("image_heap_load_param_intel", [1], 1, indices=["base"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("image_heap_load_raw_intel", [1, 1], 0, indices=["access"], flags=ELIM)
intrinsic("image_heap_order", [1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32])
intrinsic("image_heap_samples", [1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("image_heap_samples_identical", [1, 4], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM, bits=[1])
intrinsic("image_heap_size", [1, 1], 0, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("image_heap_sparse_load", [1, 4, 1, 1], 0,
          indices=["image_dim", "image_array", "format", "access", "dest_type"], flags=ELIM)
intrinsic("image_heap_store", [1, 4, 1, 0, 1], None,
          indices=["image_dim", "image_array", "format", "access", "src_type"])
intrinsic("image_heap_store_block_agx", [1, 1, 1, -1], None,
          indices=["image_dim", "image_array", "format", "access", "explicit_coord"])
intrinsic("image_heap_store_raw_intel", [1, 1, 0], None, indices=["access"])
intrinsic("image_heap_texel_address", [1, 4, 1], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[64])
intrinsic("image_levels", [1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("image_load", [1, 4, 1, 1], 0,
          indices=["image_dim", "image_array", "format", "access", "dest_type"], flags=ELIM)
intrinsic("image_load_raw_intel", [1, 1], 0, indices=["access"], flags=ELIM, div=DIV_SOURCES)
intrinsic("image_order", [1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32])
intrinsic("image_samples", [1], 1, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("image_samples_identical", [1, 4], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM, bits=[1])
intrinsic("image_size", [1, 1], 0, indices=["image_dim", "image_array", "format", "access"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("image_sparse_load", [1, 4, 1, 1], 0,
          indices=["image_dim", "image_array", "format", "access", "dest_type"], flags=ELIM)
intrinsic("image_store", [1, 4, 1, 0, 1], None,
          indices=["image_dim", "image_array", "format", "access", "src_type"])
intrinsic("image_store_block_agx", [1, 1, 1, -1], None,
          indices=["image_dim", "image_array", "format", "access", "explicit_coord"])
intrinsic("image_store_raw_intel", [1, 1, 0], None, indices=["access"])
intrinsic("image_texel_address", [1, 4, 1], 1,
          indices=["image_dim", "image_array", "format", "access"], flags=ELIM | REORDER,
          bits=[64])
intrinsic("inclusive_scan", [0], 0, indices=["reduction_op"], flags=ELIM | SUBGROUP, bit_size_src=0)
intrinsic("inclusive_scan_clusters_qsc", [0], 0, indices=["reduction_op"], flags=ELIM | SUBGROUP,
          bit_size_src=0)
intrinsic("initialize_node_payloads", [-1, 1, 1], None, indices=["execution_scope"])
intrinsic("interp_deref_at_centroid", [1], 0, flags=ELIM | REORDER)
intrinsic("interp_deref_at_offset", [1, 2], 0, flags=ELIM | REORDER)
intrinsic("interp_deref_at_sample", [1, 1], 0, flags=ELIM | REORDER)
intrinsic("interp_deref_at_vertex", [1, 1], 0, flags=ELIM | REORDER)
intrinsic("inverse_ballot", [0], 1, flags=ELIM | REORDER, bits=[1])
intrinsic("ipa_nv", [1, 1], 1, indices=["base", "flags"], flags=ELIM | REORDER, bits=[32])
intrinsic("is_helper_invocation", [], 1, flags=ELIM, bits=[1])
intrinsic("is_null_descriptor", [-1], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("is_sparse_resident_varn", [1], 1, flags=ELIM | REORDER, bits=[1], div=DIV_SOURCES)
intrinsic("is_sparse_texels_resident", [1], 1, flags=ELIM | REORDER, bits=[1], div=DIV_SOURCES)
intrinsic("is_subgroup_invocation_lt_amd", [1], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("isberd_nv", [1], 1, indices=["flags"], flags=ELIM | REORDER, bits=[32])
intrinsic("isbewr_nv", [1, 1], None)
intrinsic("isp_feedback_hwx", [1], None)
intrinsic("lane_permute_16_amd", [1, 1, 1], 1, flags=ELIM | SUBGROUP, bits=[32])
intrinsic("lane_permute_x16_amd", [1, 1, 1], 1, flags=ELIM | SUBGROUP, bits=[32])
intrinsic("last_invocation", [], 1, flags=ELIM, bits=[32], div=DIV_VERTEX)
intrinsic("launch_mesh_workgroups", [3], None, indices=["base", "range"])
intrinsic("launch_mesh_workgroups_with_payload_deref", [3, -1], None)
intrinsic("ldc_nv", [1, 1], 0, indices=["access", "align_mul", "align_offset"],
          flags=ELIM | REORDER)
intrinsic("ldcx_nv", [1, 1], 0, indices=["access", "align_mul", "align_offset"],
          flags=ELIM | REORDER)
intrinsic("ldtram_nv", [], 2, indices=["base", "flags"], flags=ELIM | REORDER, bits=[32])
intrinsic("lea_attr_tlo", [1, 1], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("lea_buf_tlo", [1, 1], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("lea_tex_tlo", [1, 1], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("load_aa_line_width", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_abort_buffer_address", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_abort_buffer_size", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_accel_struct_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_active_samples_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_active_subgroup_count_agx", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_active_subgroup_invocation_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_agx", [], 1, flags=ELIM, bits=[32])
intrinsic("load_alpha_reference_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_alpha_to_coverage_enable_qsc", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_amplification_id_xq", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_api_sample_mask_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_attr_tlo", [1], 0, indices=["base"], flags=ELIM, div=DIV_SOURCES)
intrinsic("load_attrib_clamp_agx", [1], 0, indices=["base"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_attribute_payload_intel", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_back_face_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_barycentric_at_offset", [2], 2, indices=["interp_mode"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("load_barycentric_at_offset_nv", [1], 2, indices=["interp_mode"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("load_barycentric_at_sample", [1], 2, indices=["interp_mode"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("load_barycentric_centroid", [], 2, indices=["interp_mode"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("load_barycentric_coord_at_offset", [2], 3, indices=["interp_mode"],
          flags=ELIM | REORDER, bits=[32])
intrinsic("load_barycentric_coord_at_sample", [1], 3, indices=["interp_mode"],
          flags=ELIM | REORDER, bits=[32])
intrinsic("load_barycentric_coord_centroid", [], 3, indices=["interp_mode"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("load_barycentric_coord_pixel", [], 3, indices=["interp_mode"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("load_barycentric_coord_sample", [], 3, indices=["interp_mode"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("load_barycentric_model", [], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_barycentric_optimize_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_barycentric_pixel", [], 2, indices=["interp_mode"], flags=ELIM | REORDER, bits=[32])
intrinsic("load_barycentric_sample", [], 2, indices=["interp_mode"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("load_base_global_invocation_id", [], 3, flags=ELIM | REORDER, bits=[32, 64],
          div=DIV_UNIFORM)
intrinsic("load_base_instance", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_base_vertex", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_base_workgroup_id", [], 3, flags=ELIM | REORDER, bits=[32, 64], div=DIV_UNIFORM)
intrinsic("load_blend_const_color_a_float", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_blend_const_color_aaaa8888_unorm", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_blend_const_color_b_float", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_blend_const_color_g_float", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_blend_const_color_r_float", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_blend_const_color_rgba", [], 4, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_blend_const_color_rgba8888_unorm", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_blend_descriptor_tlo", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_blend_input_tlo", [1], 0, indices=["base"])
intrinsic("load_btd_global_arg_addr_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_btd_local_arg_addr_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_btd_resume_sbt_addr_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_btd_shader_type_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_btd_stack_id_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_buffer_amd", [1], 0, indices=["base"], flags=ELIM, div=DIV_SOURCES)
intrinsic("load_buffer_ptr_deref", [-1], 1, indices=["access"], flags=ELIM | REORDER,
          bits=[32, 64], div=DIV_SOURCES)
intrinsic("load_buffer_ptr_xq", [1], 0, indices=["base"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_call_return_address_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_callable_sbt_addr_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_callable_sbt_stride_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_clamp_vertex_color_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_clear_value_tlo", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_clip_half_line_width_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_clip_z_coeff", [], 4, flags=ELIM | REORDER, bits=[32])
intrinsic("load_cluster_num_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_coalesced_input_count", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_coeff_hwx", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_coefficients_agx", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_color0_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_color1_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_const_buf_base_addr_mzp", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_const_qsc", [1], 0, indices=["base"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_constant", [1], 0,
          indices=["base", "range", "access", "align_mul", "align_offset"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("load_constant_agx", [1], 0, indices=["base"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_constant_base_ptr", [], 1, flags=ELIM | REORDER, bits=[32, 64], div=DIV_UNIFORM)
intrinsic("load_core_count_arm", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_core_id", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_VERTEX)
intrinsic("load_core_max_id_arm", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_coverage_mask_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_cull_any_enabled_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_cull_back_face_enabled_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_cull_ccw_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_cull_front_face_enabled_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_cull_line_viewport_xy_scale_and_offset_amd", [], 1, flags=ELIM | REORDER,
          bits=[32], div=DIV_UNIFORM)
intrinsic("load_cull_mask", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_cull_mask_and_flags_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_cull_small_line_precision_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_cull_small_lines_enabled_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_cull_small_triangle_precision_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_cull_small_triangles_enabled_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_cull_triangle_viewport_xy_scale_and_offset_amd", [], 1, flags=ELIM | REORDER,
          bits=[32], div=DIV_UNIFORM)
intrinsic("load_cumulative_coverage_tlo", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_debug_log_desc_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_depth_never_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_depth_texture_xq", [1], 0, indices=["base"], flags=ELIM, div=DIV_SOURCES)
intrinsic("load_deref", [-1], 0, indices=["access"], flags=ELIM)
intrinsic("load_deref_block_intel", [-1], 0, indices=["access"], flags=ELIM)
intrinsic("load_deref_transpose_amd", [-1], 0, indices=["access"], flags=ELIM)
intrinsic("load_descriptor_set_agx", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_draw_id", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_esgs_vertex_stride_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_exported_agx", [], 1, flags=ELIM, bits=[32])
intrinsic("load_face_ccw_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_fb_layers_v3d", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_fb_render_area_tlo", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_fbfetch_image_desc_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_fbfetch_image_fmask_desc_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_fep_w_v3d", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_first_vertex", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_fixed_point_size_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_flat_mask", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_force_vrs_rates_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_frag_coord", [], 4, flags=ELIM | REORDER, bits=[32])
intrinsic("load_frag_coord_gmem_qsc", [], 4, flags=ELIM | REORDER, bits=[32])
intrinsic("load_frag_coord_unscaled_qsc", [], 4, flags=ELIM | REORDER, bits=[32])
intrinsic("load_frag_coord_w", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_frag_coord_w_rcp", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_frag_coord_xy", [], 2, flags=ELIM | REORDER, bits=[32])
intrinsic("load_frag_coord_z", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_frag_invocation_count", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_frag_offset_qsc", [1], 2, indices=["range"], flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("load_frag_shading_rate", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_frag_shading_rate_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_frag_size", [], 2, flags=ELIM | REORDER, bits=[32])
intrinsic("load_frag_size_qsc", [1], 2, indices=["range"], flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("load_from_texture_handle_agx", [1], 0, indices=["base"], flags=ELIM, div=DIV_SOURCES)
intrinsic("load_front_face", [], 1, flags=ELIM | REORDER, bits=[1, 32])
intrinsic("load_front_face_fsign", [], 1, flags=ELIM | REORDER, bits=[16, 32])
intrinsic("load_front_face_op_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_front_face_select_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_fs_coeffs_hwx", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_fs_config_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_fs_input_interp_deltas", [1], 3, indices=["base", "component", "io_semantics"],
          flags=ELIM | REORDER)
intrinsic("load_fs_meta_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_fs_start_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_fs_z_c0_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_fs_z_c_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_fully_covered", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_geometry_param_buffer_vrex", [], 1, flags=ELIM | REORDER, bits=[64])
intrinsic("load_global", [1], 0, indices=["access", "align_mul", "align_offset"], flags=ELIM)
intrinsic("load_global_2x32", [2], 0, indices=["access", "align_mul", "align_offset"], flags=ELIM)
intrinsic("load_global_amd", [1, 1], 0, indices=["base", "access", "align_mul", "align_offset"],
          flags=ELIM, div=DIV_SOURCES)
intrinsic("load_global_base_ptr", [], 1, flags=ELIM | REORDER, bits=[64])
intrinsic("load_global_block_intel", [1], 0, indices=["access", "align_mul", "align_offset"], flags=ELIM)
intrinsic("load_global_bounded", [1, 1, 1], 0, indices=["access", "align_mul", "align_offset"],
          flags=ELIM, div=DIV_SOURCES)
intrinsic("load_global_constant", [1], 0, indices=["access", "align_mul", "align_offset"],
          flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_global_constant_bounded", [1, 1, 1], 0,
          indices=["access", "align_mul", "align_offset"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_global_constant_offset", [1, 1], 0,
          indices=["access", "align_mul", "align_offset"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_global_constant_uniform_block_intel", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_global_cvt_tlo", [1], 0, indices=["base"], flags=ELIM, div=DIV_SOURCES)
intrinsic("load_global_rulo", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_global_intel", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_global_invocation_id", [], 3, flags=ELIM | REORDER, bits=[32, 64])
intrinsic("load_global_invocation_index", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_global_nv", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_global_offset", [1, 1], 0, indices=["access", "align_mul", "align_offset", "base", "offset_shift"],
          flags=ELIM)
intrinsic("load_global_size", [], 3, flags=ELIM | REORDER, bits=[32, 64])
intrinsic("load_global_tr_amd", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_global_transpose_amd", [1], 0, indices=["access", "align_mul", "align_offset"], flags=ELIM)
intrinsic("load_gmem_frag_offset_qsc", [1], 2, indices=["range"], flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("load_gmem_frag_scale_qsc", [1], 2, indices=["range"], flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("load_gs_header_qsc", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_gs_vertex_offset_amd", [], 1, indices=["base"], flags=ELIM | REORDER, bits=[32])
intrinsic("load_gs_wave_id_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_heap_descriptor", [1], 0, indices=["resource_type"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("load_helper_arg_hi_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_helper_arg_lo_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_helper_invocation", [], 1, flags=ELIM | REORDER, bits=[1])
intrinsic("load_helper_op_id_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_hit_attrib_amd", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_hs_out_patch_data_offset_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_hs_patch_stride_qsc", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_idvs_output_buf_index_tlo", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_incoming_ray_payload_amd", [], 1, flags=ELIM, bits=[32])
intrinsic("load_index_size_vrex", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_indirect_address_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_initial_edgeflags_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_inline_data_intel", [1], 0, indices=["base"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_input", [1], 0,
          indices=["base", "range", "component", "dest_type", "io_semantics"],
          flags=ELIM | REORDER)
intrinsic("load_input_attachment_conv_tlo", [1], 0, indices=["base"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("load_input_attachment_coord", [1], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_input_attachment_target_tlo", [1], 0, indices=["base"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("load_input_topology_vrex", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_input_vertex", [1, 1], 0,
          indices=["base", "component", "dest_type", "io_semantics"], flags=ELIM | REORDER)
intrinsic("load_instance_id", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_instance_num_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_interpolated_input", [2, 1], 0,
          indices=["base", "component", "dest_type", "io_semantics"], flags=ELIM | REORDER)
intrinsic("load_intersection_opaque_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_invocation_id", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_is_depth_clamp_emulated_xq", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_is_first_fan_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_is_indexed_draw", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_is_viewport_z_transform_emulated_xq", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_kernel_input", [1], 0, indices=["base", "range", "align_mul", "align_offset"],
          flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_layer_id", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_lds_ngg_gs_out_vertex_base_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_leaf_opaque_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_leaf_procedural_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_line_coord", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_line_width", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_local_invocation_id", [], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_local_invocation_index", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_local_invocation_index_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_local_pixel_agx", [1], 0, indices=["base"])
intrinsic("load_local_shared_r600", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_lshs_vertex_stride_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_max_polygon_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_merged_wave_info_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_mesh_view_count", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_mesh_view_indices", [1], 1, indices=["base", "range"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("load_msaa_rate_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_multisampled_tlo", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_noperspective_varyings_tlo", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_num_subgroups", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_num_vertices", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_num_vertices_per_primitive_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_num_workgroups", [], 3, flags=ELIM | REORDER, bits=[32, 64], div=DIV_UNIFORM)
intrinsic("load_ordered_id_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_outgoing_ray_payload_amd", [], 1, flags=ELIM, bits=[32])
intrinsic("load_output", [1], 0,
          indices=["base", "range", "component", "dest_type", "io_semantics"], flags=ELIM)
intrinsic("load_packed_passthrough_primitive_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_packed_sample_location_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_param", [], 0, indices=["param_idx", "arg_num_lsb_zero"], flags=ELIM)
intrinsic("load_patch_vertices_in", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_per_draw_ptr_xq", [1], 0, indices=["base"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_per_primitive_input", [1], 0,
          indices=["base", "component", "dest_type", "io_semantics"], flags=ELIM | REORDER)
intrinsic("load_per_primitive_output", [1, 1], 0,
          indices=["base", "range", "component", "dest_type", "io_semantics"], flags=ELIM)
intrinsic("load_per_vertex_input", [1, 1], 0,
          indices=["base", "range", "component", "dest_type", "io_semantics"],
          flags=ELIM | REORDER)
intrinsic("load_per_vertex_output", [1, 1], 0,
          indices=["base", "range", "component", "dest_type", "io_semantics"], flags=ELIM)
intrinsic("load_per_view_output", [1, 1], 0,
          indices=["base", "range", "component", "dest_type", "io_semantics"], flags=ELIM)
intrinsic("load_persp_center_rhw_qsc", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_pipeline_stat_query_enabled_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_pixel_coord", [], 2, flags=ELIM | REORDER, bits=[16])
intrinsic("load_pixel_coord_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_pixel_local", [1], 0, indices=["base"])
intrinsic("load_point_coord", [], 2, flags=ELIM | REORDER, bits=[32])
intrinsic("load_point_coord_maybe_flipped", [], 2, flags=ELIM | REORDER, bits=[32])
intrinsic("load_vrex_line_smooth_enabled", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_polygon_stipple_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_polygon_stipple_buffer_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_preamble", [], 0, indices=["base", "preamble_class"], flags=ELIM | REORDER,
          div=DIV_UNIFORM)
intrinsic("load_prim_gen_query_enabled_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_prim_xfb_query_enabled_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_primitive_id", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_primitive_id_modulo_r600", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_primitive_id_raw_r600", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_primitive_location_qsc", [], 1, indices=["driver_location"], flags=ELIM | REORDER,
          bits=[32], div=DIV_UNIFORM)
intrinsic("load_printf_buffer_address", [], 1, flags=ELIM | REORDER, bits=[32, 64], div=DIV_UNIFORM)
intrinsic("load_printf_buffer_size", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_provoking_last", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_provoking_vtx_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_provoking_vtx_in_prim_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ps_iter_mask_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
# A push constant read at a divergent offset differs between invocations.
intrinsic("load_push_constant", [1], 0, indices=["base", "range", "align_mul", "align_offset"],
          flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_push_constant_varn", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_push_data_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_r600_per_vertex_input", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_raster_sample_centroid_tlo", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_rasterization_primitive_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_rasterization_samples_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_rasterization_stream", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_raw_output_tlo", [1], 0, indices=["base"])
intrinsic("load_raw_vertex_id", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_raw_vertex_offset", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ray_base_mem_addr_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ray_flags", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_geometry_index", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_hit_kind", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_hit_sbt_addr_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_hit_sbt_stride_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_hw_stack_size_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ray_instance_custom_index", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_launch_id", [], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_launch_size", [], 3, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ray_miss_sbt_addr_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_miss_sbt_stride_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_num_dss_rt_stacks_intel", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_ray_object_direction", [], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_object_origin", [], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_object_to_world", [], 3, indices=["column"], flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_payload_ptr_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_query_global_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ray_sw_stack_size_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_t_max", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_t_min", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_tracing_stack_base_mzp", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_triangle_vertex_positions", [], 3, indices=["column"], flags=ELIM | REORDER,
          bits=[32])
intrinsic("load_ray_world_direction", [], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_world_origin", [], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ray_world_to_object", [], 3, indices=["column"], flags=ELIM | REORDER, bits=[32])
intrinsic("load_reg", [1], 0, indices=["base", "legacy_fabs", "legacy_fneg"], flags=ELIM,
          div=DIV_SOURCES)
intrinsic("load_reg_indirect", [1, 1], 0, indices=["base", "legacy_fabs", "legacy_fneg"],
          flags=ELIM, div=DIV_SOURCES)
intrinsic("load_rel_patch_id_qsc", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_reloc_const_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_resource_heap_data", [1], 0, indices=["align_mul", "align_offset"],
          flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_resume_shader_address_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_return_param_amd", [], 1, flags=ELIM, bits=[32])
intrinsic("load_ring_attr_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_attr_offset_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_es2gs_offset_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_esgs_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_gs2vs_offset_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_gsvs_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_mesh_scratch_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_mesh_scratch_offset_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_ring_task_draw_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_task_payload_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_tess_factors_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_tess_factors_offset_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_ring_tess_offchip_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ring_tess_offchip_offset_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_ro_sink_address_vrex", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_root_agx", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_rt_arg_scratch_offset_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_rt_conversion_tlo", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_rt_descriptors_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_rt_dynamic_descriptors_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_rt_heap_resource_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_rt_heap_sampler_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_rt_push_constants_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sample_id", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sample_mask", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sample_mask_in", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sample_pos", [], 2, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sample_pos_from_id", [1], 2, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("load_sample_pos_or_center", [], 2, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sample_positions_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sample_positions_amd", [1], 0, indices=["base"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("load_sample_positions_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_sample_positions_tlo", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_sampler_handle_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sampler_handle_xq", [1], 0, indices=["base"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_sampler_lod_parameters", [1], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_samples_log2_agx", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_savmsk_vm_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sbt_base_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sbt_offset_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sbt_stride_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_scalar_arg_amd", [], 1, indices=["base", "arg_upper_bound_u32_amd", "arg_num_lsb_zero"], flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_scalar_arg_wg_div_amd", [], 1, indices=["base", "arg_upper_bound_u32_amd", "arg_num_lsb_zero"], flags=ELIM | REORDER, bits=[32], div=DIV_VERTEX)
intrinsic("load_scratch", [1], 0, indices=["align_mul", "align_offset"], flags=ELIM)
intrinsic("load_scratch_base_ptr", [], 1, indices=["base"], flags=ELIM | REORDER, bits=[32, 64])
intrinsic("load_scratch_intel", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_scratch_nv", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_shader_call_data_offset_mzp", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_shader_index", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_shader_indirect_data_intel", [], 1, flags=ELIM, bits=[32])
intrinsic("load_shader_output_tlo", [], 1, flags=ELIM, bits=[32], div=DIV_UNIFORM)
intrinsic("load_shader_part_tests_zs_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_shader_record_ptr", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_shared", [1], 0, indices=["base", "align_mul", "align_offset"], flags=ELIM)
intrinsic("load_shared2_amd", [1], 2, indices=["offset0", "offset1", "st64"], flags=ELIM,
          div=DIV_SOURCES)
intrinsic("load_shared_base_ptr", [], 1, flags=ELIM | REORDER, bits=[32, 64])
intrinsic("load_shared_block_intel", [1], 0, indices=["base", "align_mul", "align_offset"], flags=ELIM)
intrinsic("load_shared_qsc", [1], 0, indices=["base", "align_mul", "align_offset"], flags=ELIM)
intrinsic("load_shared_lock_nv", [1], 0, indices=["base"])
intrinsic("load_shared_nv", [1], 0, indices=["base", "access", "align_mul", "align_offset"],
          flags=ELIM)
intrinsic("load_shared_reg_alloc_size_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_shared_uniform_block_intel", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_simd_width_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_slot_num_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sm_count_nv", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_sm_id_nv", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_VERTEX)
intrinsic("load_smp_meta_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_smp_state_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ssbo", [-1, 1], 0, indices=["access", "align_mul", "align_offset", "offset_shift"],
          flags=ELIM)
intrinsic("load_ssbo_address", [1, 1], 1, flags=ELIM | REORDER, bits=[64], div=DIV_SOURCES)
intrinsic("load_ssbo_block_intel", [-1, 1], 0, indices=["access", "align_mul", "align_offset", "offset_shift"],
          flags=ELIM)
intrinsic("load_ssbo_intel", [-1, 1], 0, indices=["access", "align_mul", "align_offset", "base"],
          flags=ELIM)
intrinsic("load_ssbo_qsc", [-1, 1, 1], 0, indices=["access", "align_mul", "align_offset", "base", "offset_shift"],
          flags=ELIM)
intrinsic("load_ssbo_uniform_block_intel", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_stack", [], 0,
          indices=["base", "call_idx", "value_id", "align_mul", "align_offset"], flags=ELIM)
intrinsic("load_stat_query_address_vrex", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_streamout_buffer_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_streamout_config_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_streamout_offset_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_streamout_write_index_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_subgroup_eq_mask", [], 0, flags=ELIM | REORDER, bits=[32, 64])
intrinsic("load_subgroup_ge_mask", [], 0, flags=ELIM | REORDER, bits=[32, 64])
intrinsic("load_subgroup_gt_mask", [], 0, flags=ELIM | REORDER, bits=[32, 64])
intrinsic("load_subgroup_id", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_VERTEX)
intrinsic("load_subgroup_id_shift_qsc", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_subgroup_invocation", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_subgroup_le_mask", [], 0, flags=ELIM | REORDER, bits=[32, 64])
intrinsic("load_subgroup_lt_mask", [], 0, flags=ELIM | REORDER, bits=[32, 64])
intrinsic("load_subgroup_size", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_sysval_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_sysval_nv", [], 1, indices=["access", "base", "divergent"], bits=[32, 64])
intrinsic("load_task_payload", [1], 0, indices=["base", "align_mul", "align_offset"], flags=ELIM,
          div=DIV_SOURCES)
intrinsic("load_task_ring_entry_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_tcs_header_qsc", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tcs_in_param_base_r600", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tcs_mem_attrib_stride", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_tcs_num_patches_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_tcs_out_param_base_r600", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tcs_primitive_mode_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_tcs_rel_patch_id_r600", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tcs_tess_factor_base_r600", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tcs_tess_levels_to_tes_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_tess_config_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_tess_coord", [], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tess_coord_xy", [], 2, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tess_factor_base_qsc", [], 2, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_tess_level_inner", [], 2, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tess_level_inner_default", [], 2, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_tess_level_outer", [], 4, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tess_level_outer_default", [], 4, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_tess_param_base_qsc", [], 2, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_tess_param_buffer_vrex", [], 1, flags=ELIM | REORDER, bits=[64])
intrinsic("load_tess_rel_patch_id_amd", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tex_meta_hwx", [1], 0, indices=["base"])
intrinsic("load_tex_tlo", [1], 0, indices=["base"], flags=ELIM, div=DIV_SOURCES)
intrinsic("load_tex_sprite_mask_agx", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_tex_state_hwx", [1], 0, indices=["base"])
intrinsic("load_texture_handle_agx", [1], 0, indices=["base"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("load_texture_handle_xq", [1], 0, indices=["base"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_texture_scale", [1], 2, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("load_texture_size_rulo", [1], 3, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tile_coord_hwx", [], 2, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tile_image", [1, 1], 0, indices=["component", "dest_type", "io_semantics", "access"])
intrinsic("load_tile_tlo", [1], 0, indices=["base"])
intrinsic("load_tile_res_tlo", [1], 0, indices=["base"])
intrinsic("load_tiled_offset_hwx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_tlb_color_brcm", [1], 0, indices=["base"])
intrinsic("load_topology_id_intel", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ttmp_register_amd", [], 1, indices=["base", "arg_upper_bound_u32_amd", "arg_num_lsb_zero"], flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_ttmp_register_wg_div_amd", [], 1, indices=["base", "arg_upper_bound_u32_amd", "arg_num_lsb_zero"], flags=ELIM | REORDER, bits=[32], div=DIV_VERTEX)
intrinsic("load_typed_buffer_amd", [1], 0, indices=["base", "format"], flags=ELIM, div=DIV_SOURCES)
intrinsic("load_uav_qsc", [-1, 1], 0, indices=["access", "align_mul", "align_offset"], flags=ELIM)
intrinsic("load_ubo", [-1, 1], 0,
          indices=["access", "align_mul", "align_offset", "range_base", "range"],
          flags=ELIM | REORDER)
intrinsic("load_ubo_uniform_block_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_ubo_vec4", [-1, 1], 0, indices=["access", "base", "component"],
          flags=ELIM | REORDER)
intrinsic("load_uniform", [1], 0, indices=["access", "base", "range", "dest_type"],
          flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_urb_input_handle_indexed_intel", [1], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_urb_input_handle_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_urb_lsc_intel", [1], 0, indices=["base"], flags=ELIM, div=DIV_SOURCES)
intrinsic("load_urb_output_handle_intel", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_urb_vec4_intel", [1], 0, indices=["base"], flags=ELIM, div=DIV_SOURCES)
intrinsic("load_use_float_frag_coord_xy_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_use_quad_pos_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_use_sample_mask_in_amd", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_user_clip_plane", [], 4, indices=["ucp_id"], flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_user_data_amd", [], 4, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_uvs_index_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_var_buf_flat_tlo", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_var_buf_tlo", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_var_flat_tlo", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_var_tlo", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_var_special_tlo", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_vbo_base_agx", [1], 0, indices=["base"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_vbo_stride_agx", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_vector_arg_amd", [], 1, indices=["base", "arg_upper_bound_u32_amd", "arg_num_lsb_zero"], flags=ELIM | REORDER, bits=[32])
intrinsic("load_vertex_id", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_vertex_id_zero_base", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_vertex_param_buffer_vrex", [], 1, flags=ELIM | REORDER, bits=[64])
intrinsic("load_view_index", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_viewport_offset", [], 3, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_viewport_scale", [], 3, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_viewport_x_offset", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_viewport_x_scale", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_viewport_y_offset", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_viewport_y_scale", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_viewport_z_offset", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_viewport_z_range_xq", [1], 0, indices=["base"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("load_viewport_z_scale", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_vs_outputs_vrex", [1], 0, indices=["base"])
intrinsic("load_vs_primitive_stride_qsc", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_vs_vertex_stride_qsc", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_vtxin_hwx", [1], 0, indices=["base"])
intrinsic("load_vulkan_descriptor", [-1], 0, indices=["desc_type", "resource_type"],
          flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("load_warp_id_arm", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_VERTEX)
intrinsic("load_warp_id_nv", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_VERTEX)
intrinsic("load_warp_max_id_arm", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_warps_per_sm_nv", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_work_dim", [], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_workgroup_id", [], 3, flags=ELIM | REORDER, bits=[32, 64])
intrinsic("load_workgroup_index", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_workgroup_num_input_primitives_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_workgroup_num_input_vertices_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("load_workgroup_size", [], 3, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("load_xfb_address", [], 1, indices=["base"], flags=ELIM | REORDER, bits=[64],
          div=DIV_UNIFORM)
intrinsic("load_xfb_index_buffer", [1], 0, indices=["base"], flags=ELIM)
intrinsic("load_xfb_size", [], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("load_xfb_state_address_gfx12_amd", [], 1, flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("masked_swizzle_amd", [0], 0, indices=["swizzle_mask", "fetch_inactive"],
          flags=ELIM | SUBGROUP, bit_size_src=0)
intrinsic("match_any_nv", [0], 1, flags=ELIM | SUBGROUP, bits=[32])
intrinsic("mbcnt_amd", [1, 1], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("memcpy_deref", [-1, -1, 1], None, indices=["dst_access", "src_access"])
intrinsic("mutex_hwx", [], None, indices=["mutex_id_hwx", "mutex_op_hwx"])
intrinsic("nop", [], None, flags=ELIM)
intrinsic("nop_amd", [], None, indices=["base"])
intrinsic("optimization_barrier_sgpr_amd", [0], 0, bit_size_src=0, div=DIV_UNIFORM)
intrinsic("optimization_barrier_vgpr_amd", [0], 0, bit_size_src=0)
intrinsic("ordered_add_loop_gfx12_amd", [1, 1, 1, 1], 2, bits=[32])
intrinsic("ordered_xfb_counter_add_gfx11_amd", [1, 4], 4, indices=["write_mask"], bits=[32])
intrinsic("overwrite_tes_arguments_amd", [1, 1, 1, 1], None)
intrinsic("overwrite_vs_arguments_amd", [1, 1], None)
intrinsic("pack_hwx", [0], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("parallel_copy", [], None)
intrinsic("pck_prog_hwx", [0], None)
intrinsic("pin_cx_handle_nv", [1], None)
intrinsic("plane_eqn_bary1_intel", [], 4, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("plane_eqn_bary2_intel", [], 4, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("plane_eqn_origin_intel", [], 4, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("plane_eqn_rhw_intel", [], 4, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("preamble_end_qsc", [], None)
intrinsic("preamble_start_qsc", [], 1, bits=[1], div=DIV_UNIFORM)
intrinsic("prefetch_sam_qsc", [1, 1], None, indices=["access"], flags=REORDER)
intrinsic("prefetch_tex_qsc", [1], None, indices=["access"], flags=REORDER)
intrinsic("prefetch_ubo_qsc", [1], None, indices=["access"], flags=REORDER)
intrinsic("printf", [1], 1, indices=["fmt_idx"], bits=[32])
intrinsic("printf_abort", [], None)
intrinsic("quad_ballot_agx", [1], 1, flags=ELIM | SUBGROUP, bits=[16, 32])
intrinsic("quad_broadcast", [0, 1], 0, flags=ELIM | SUBGROUP | QUAD, bit_size_src=0,
          div=DIV_SOURCES)
intrinsic("quad_swap_diagonal", [0], 0, flags=ELIM | SUBGROUP | QUAD, bit_size_src=0,
          div=DIV_SOURCES)
intrinsic("quad_swap_horizontal", [0], 0, flags=ELIM | SUBGROUP | QUAD, bit_size_src=0,
          div=DIV_SOURCES)
intrinsic("quad_swap_vertical", [0], 0, flags=ELIM | SUBGROUP | QUAD, bit_size_src=0,
          div=DIV_SOURCES)
intrinsic("quad_swizzle_amd", [0], 0, indices=["swizzle_mask", "fetch_inactive"],
          flags=ELIM | SUBGROUP | QUAD, bit_size_src=0)
intrinsic("quad_vote_all", [1], 1, flags=ELIM | SUBGROUP | QUAD, bits=[1], div=DIV_SOURCES)
intrinsic("quad_vote_any", [1], 1, flags=ELIM | SUBGROUP | QUAD, bits=[1], div=DIV_SOURCES)
intrinsic("r600_indirect_vertex_at_index", [1], 1, flags=ELIM | REORDER, bits=[32])
# (node-array address, node index, ray: origin, tmin, direction, tmax; flags)
intrinsic("ray_intersection_qsc", [2, 1, 8, 1], 5, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("read_first_invocation", [0], 0, flags=ELIM | SUBGROUP, bit_size_src=0)
intrinsic("read_getlast_qsc", [0], 0, flags=ELIM | SUBGROUP, bit_size_src=0, div=DIV_VERTEX)
intrinsic("read_handle_intel", [1], 1, flags=ELIM | REORDER, bits=[32], div=DIV_UNIFORM)
intrinsic("read_invocation", [0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0)
intrinsic("read_invocation_cond_qsc", [0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0,
          div=DIV_VERTEX)
intrinsic("reduce", [0], 0, indices=["reduction_op", "cluster_size"], flags=ELIM | SUBGROUP,
          bit_size_src=0)
intrinsic("reduce_clusters_qsc", [0], 0, indices=["reduction_op"], flags=ELIM | SUBGROUP,
          bit_size_src=0, div=DIV_VERTEX)
intrinsic("report_ray_intersection", [1, 1], 1, bits=[1])
intrinsic("resbase_qsc", [1], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("resource_intel", [1, 1, 1, 1], 1,
          indices=["desc_set", "binding", "resource_access_intel", "resource_block_intel"],
          flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("ro_to_rw_vrex", [1], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("rotate", [0, 1], 0, indices=["execution_scope", "cluster_size"], flags=ELIM | SUBGROUP,
          bit_size_src=0, div=DIV_SOURCES)
intrinsic("rq_confirm_intersection", [-1], None)
intrinsic("rq_generate_intersection", [-1, 1], None)
intrinsic("rq_initialize", [-1, -1, 1, 1, 3, 1, 3, 1], None)
intrinsic("rq_load", [-1], 0, indices=["ray_query_value", "committed", "column"])
intrinsic("rq_proceed", [-1], 1, bits=[1])
intrinsic("rq_terminate", [-1], None)
intrinsic("rt_execute_callable", [1, 1], None, indices=["call_idx", "stack_size"])
intrinsic("rt_resume", [], None, indices=["call_idx", "stack_size"])
intrinsic("rt_return_amd", [], None)
intrinsic("rt_trace_ray", [1, 1, 1, 1, 1, 1, 3, 1, 3, 1], None, indices=["call_idx", "stack_size"])
intrinsic("sample_mask_agx", [1, 1], None)
intrinsic("select_active_intel", [1], 1, bits=[32], div=DIV_UNIFORM)
intrinsic("select_vertex_vrex", [1, 1], 0, flags=ELIM | REORDER)
intrinsic("sendmsg_amd", [1], None, indices=["base"])
intrinsic("set_next_call_pc_amd", [1, 1], None)
intrinsic("set_vertex_and_primitive_count", [1, 1, 1], None, indices=["stream_id"])
intrinsic("shader_clock", [], 2, indices=["memory_scope"], flags=ELIM, bits=[32], div=DIV_VERTEX)
intrinsic("shared_append_amd", [], 1, indices=["base"], bits=[32], div=DIV_VERTEX)
intrinsic("shared_atomic", [1, 0], 0, indices=["base", "atomic_op"])
intrinsic("shared_atomic_nv", [1, 0], 0, indices=["base", "atomic_op"])
intrinsic("shared_atomic_swap", [1, 0, 0], 0, indices=["base", "atomic_op"])
intrinsic("shared_atomic_swap_nv", [1, 0, 0], 0, indices=["base", "atomic_op"])
intrinsic("shared_consume_amd", [], 1, indices=["base"], bits=[32], div=DIV_VERTEX)
intrinsic("shuffle", [0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0)
intrinsic("shuffle_down", [0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0, div=DIV_SOURCES)
intrinsic("shuffle_down_intel", [0, 0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0,
          div=DIV_SOURCES)
intrinsic("shuffle_down_uniform_qsc", [0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0,
          div=DIV_SOURCES)
intrinsic("shuffle_intel", [0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0)
intrinsic("shuffle_up", [0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0, div=DIV_SOURCES)
intrinsic("shuffle_up_intel", [0, 0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0, div=DIV_SOURCES)
intrinsic("shuffle_up_uniform_qsc", [0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0,
          div=DIV_SOURCES)
intrinsic("shuffle_xor", [0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0, div=DIV_SOURCES)
intrinsic("shuffle_xor_uniform_qsc", [0, 1], 0, flags=ELIM | SUBGROUP, bit_size_src=0,
          div=DIV_SOURCES)
intrinsic("sleep_amd", [], None, indices=["base"])
intrinsic("smp_coeffs_hwx", [1], 0, flags=ELIM | REORDER)
intrinsic("smp_hwx", [1, 0, 1], 0, indices=["smp_flags_hwx"])
intrinsic("smp_raw_hwx", [1, 0, 1], 0, indices=["smp_flags_hwx"])
intrinsic("smp_write_hwx", [1, 0, 1, 0], None, indices=["smp_flags_hwx"])
intrinsic("sparse_residency_code_and", [1, 1], 1, flags=ELIM | REORDER, bits=[32], div=DIV_SOURCES)
intrinsic("ssa_bar_nv", [0], 0)
intrinsic("ssbo_atomic", [-1, 1, 0], 0, indices=["access", "atomic_op", "offset_shift"])
intrinsic("ssbo_atomic_qsc", [-1, 1, 0, 1], 0, indices=["access", "atomic_op", "offset_shift"])
intrinsic("ssbo_atomic_swap", [-1, 1, 0, 0], 0, indices=["access", "atomic_op", "offset_shift"])
intrinsic("ssbo_atomic_swap_qsc", [-1, 1, 0, 0, 1], 0, indices=["access", "atomic_op", "offset_shift"])
intrinsic("ssbo_descriptor_amd", [-1], 4, indices=["access"], flags=ELIM | REORDER, bits=[32])
intrinsic("stack_map_agx", [1, 0], None)
intrinsic("stack_unmap_agx", [1], 0)
intrinsic("store_agx", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_buffer_amd", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_clip_distance_xq", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_combined_output_tlo", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_const_qsc", [0, 1], None, indices=["base"])
intrinsic("store_deref", [-1, 0], None, indices=["write_mask", "access"])
intrinsic("store_deref_block_intel", [-1, 0], None, indices=["write_mask", "access"])
intrinsic("store_global", [0, 1], None,
          indices=["write_mask", "access", "align_mul", "align_offset"])
intrinsic("store_global_2x32", [0, 2], None,
          indices=["write_mask", "access", "align_mul", "align_offset"])
intrinsic("store_global_amd", [0, 1, 1], None,
          indices=["base", "access", "align_mul", "align_offset", "write_mask"])
intrinsic("store_global_block_intel", [0, 1], None, indices=["write_mask", "access", "align_mul", "align_offset"])
intrinsic("store_global_cvt_tlo", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_global_rulo", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_global_intel", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_global_nv", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_global_offset", [0, 1, 1], None,
          indices=["write_mask", "access", "align_mul", "align_offset", "base", "offset_shift"])
intrinsic("store_global_psiz_tlo", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_hit_attrib_amd", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_incoming_ray_payload_amd", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_local_pixel_agx", [0, 1, 1], None,
          indices=["base", "write_mask", "format", "explicit_coord"], flags=REORDER)
intrinsic("store_local_shared_r600", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_outgoing_ray_payload_amd", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_output", [0, 1], None,
          indices=["base", "range", "write_mask", "component", "src_type", "io_semantics", "io_xfb"])
intrinsic("store_param_amd", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_per_primitive_output", [0, 1, 1], None,
          indices=["base", "range", "write_mask", "component", "src_type", "io_semantics"])
intrinsic("store_per_primitive_payload_intel", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_per_vertex_output", [0, 1, 1], None,
          indices=["base", "range", "write_mask", "component", "src_type", "io_semantics"])
intrinsic("store_per_view_output", [0, 1, 1], None,
          indices=["base", "range", "write_mask", "component", "src_type", "io_semantics"])
intrinsic("store_pixel_local", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_preamble", [0], None, indices=["base", "preamble_class"])
intrinsic("store_preamble_dynamic", [0, 1], None, indices=["preamble_class"])
intrinsic("store_raw_output_tlo", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_reg", [0, 1], None, indices=["base", "write_mask", "legacy_fsat"])
intrinsic("store_reg_indirect", [0, 1, 1], None, indices=["base", "write_mask", "legacy_fsat"])
intrinsic("store_render_target_intel", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_scalar_arg_amd", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_scratch", [0, 1], None, indices=["align_mul", "align_offset", "write_mask"])
intrinsic("store_scratch_intel", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_scratch_nv", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_shared", [0, 1], None, indices=["base", "write_mask", "align_mul", "align_offset"])
intrinsic("store_shared2_amd", [2, 1], None, indices=["offset0", "offset1", "st64"])
intrinsic("store_shared_block_intel", [0, 1], None, indices=["base", "write_mask", "align_mul", "align_offset"])
intrinsic("store_shared_qsc", [0, 1], None, indices=["base", "align_mul", "align_offset"])
intrinsic("store_shared_nv", [0, 1], None, indices=["base", "access", "align_mul", "align_offset"])
intrinsic("store_shared_unlock_nv", [0, 1], 1, indices=["base"], bits=[1])
intrinsic("store_ssbo", [0, -1, 1], None,
          indices=["write_mask", "access", "align_mul", "align_offset", "offset_shift"])
intrinsic("store_ssbo_block_intel", [0, -1, 1], None,
          indices=["write_mask", "access", "align_mul", "align_offset", "offset_shift"])
intrinsic("store_ssbo_intel", [0, -1, 1], None,
          indices=["write_mask", "access", "align_mul", "align_offset", "base"])
intrinsic("store_ssbo_qsc", [0, -1, 1, 1], None,
          indices=["write_mask", "access", "align_mul", "align_offset", "base", "offset_shift"])
intrinsic("store_stack", [0], None,
          indices=["base", "align_mul", "align_offset", "write_mask", "value_id", "call_idx"])
intrinsic("store_task_payload", [0, 1], None,
          indices=["base", "write_mask", "align_mul", "align_offset"])
intrinsic("store_tf_r600", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_tile_tlo", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_tlb_sample_color_v3d", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_urb_lsc_intel", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_urb_vec4_intel", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_uvs_agx", [0, 1], None, flags=REORDER)
intrinsic("store_vector_arg_amd", [0, 1], None, indices=["base", "write_mask"])
intrinsic("store_zs_agx", [0, 1], None, indices=["base", "write_mask"])
intrinsic("strict_wqm_coord_amd", [0], 0, indices=["base"], flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("subfm_nv", [3], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("subgroup_barrier_index_intel", [], 1, bits=[32], div=DIV_UNIFORM)
intrinsic("suclamp_nv", [1, 1], 1, indices=["flags"], flags=ELIM | REORDER, bits=[32])
intrinsic("sueau_nv", [1, 1, 1], 1, flags=ELIM | REORDER, bits=[32])
intrinsic("suldga_nv", [1, 1], 0, indices=["format", "access"])
intrinsic("sustga_nv", [1, 1, 0], None, indices=["format", "access"])
intrinsic("task_payload_atomic", [1, 0], 0, indices=["base", "atomic_op"])
intrinsic("task_payload_atomic_swap", [1, 0, 0], 0, indices=["base", "atomic_op"])
intrinsic("terminate", [], None)
intrinsic("terminate_if", [1], None)
intrinsic("terminate_ray", [], None)
intrinsic("test_fs_config_intel", [], 1, indices=["flags"], flags=ELIM | REORDER, bits=[32],
          div=DIV_UNIFORM)
intrinsic("texc0_tlo", [1, 1], 4, indices=["flags"], flags=ELIM | REORDER, bits=[32],
          div=DIV_SOURCES)
intrinsic("texc1_tlo", [1, 1], 4, indices=["flags"], flags=ELIM | REORDER, bits=[32],
          div=DIV_SOURCES)
intrinsic("texc2_tlo", [1, 1], 4, indices=["flags"], flags=ELIM | REORDER, bits=[32],
          div=DIV_SOURCES)
intrinsic("texs_2d_tlo", [1, 2], 4, indices=["flags"], flags=ELIM | REORDER, bits=[32],
          div=DIV_SOURCES)
intrinsic("texs_cube_tlo", [1, 3], 4, indices=["flags"], flags=ELIM | REORDER, bits=[32],
          div=DIV_SOURCES)
intrinsic("trace_ray", [-1, 1, 1, 1, 1, 1, 3, 1, 3, 1, -1], None)
intrinsic("trace_ray_intel", [1, 1, 1], None, indices=["synchronous"])
intrinsic("unit_test_assert_eq", [0, 0], None)
intrinsic("unit_test_divergent_input", [], 0, flags=ELIM)
intrinsic("unit_test_output", [0], None)
intrinsic("unit_test_uniform_input", [], 0, flags=ELIM, div=DIV_UNIFORM)
intrinsic("unpack_hwx", [1], 0, flags=ELIM | REORDER)
intrinsic("unpin_cx_handle_nv", [1], None)
intrinsic("use", [0], None)
intrinsic("uvsw_write_hwx", [0, 1], None)
intrinsic("vild_nv", [1], 0, indices=["base"], flags=ELIM | REORDER)
intrinsic("vote_all", [1], 1, flags=ELIM | SUBGROUP, bits=[1], div=DIV_VERTEX)
intrinsic("vote_any", [1], 1, flags=ELIM | SUBGROUP, bits=[1], div=DIV_VERTEX)
intrinsic("vote_feq", [0], 1, flags=ELIM | SUBGROUP, bits=[1], div=DIV_VERTEX)
intrinsic("vote_ieq", [0], 1, flags=ELIM | SUBGROUP, bits=[1], div=DIV_VERTEX)
intrinsic("vulkan_resource_index", [1], 0,
          indices=["desc_set", "binding", "desc_type", "resource_type"], flags=ELIM | REORDER,
          div=DIV_SOURCES)
intrinsic("vulkan_resource_reindex", [0, 1], 0, indices=["desc_type", "resource_type"],
          flags=ELIM | REORDER, div=DIV_SOURCES)
intrinsic("wop_hwx", [], None)
intrinsic("write_invocation_amd", [0, 0, 1], 0, bit_size_src=0)
intrinsic("xfb_counter_sub_gfx11_amd", [1], None, indices=["write_mask"])
intrinsic("zs_emit_tlo", [1, 1], None, indices=["flags"])


# ---------------------------------------------------------------------------
# Source roles of the offset-based IO and memory intrinsics: which source is
# the offset, the buffer/binding index, the data, the arrayed (per-vertex,
# per-primitive, per-view) index and the uniform offset. Passes ask through
# pyr_get_io_*_src instead of fixed source numbers.

IO_ROLE_NAMES = ["offset", "index", "data", "arrayed", "uniform_offset"]
IO_ROLES = {}


def io_role(role, src, names):
    assert role in IO_ROLE_NAMES, role
    by_name = {i.name: i for i in INTRINSICS}
    for n in names.split():
        assert n in _intrinsic_names, n
        # A few vendor rows of this IR carry fewer sources than the role
        # lists name (their offset lives in an index); they have no such role.
        if src >= by_name[n].num_srcs:
            continue
        roles = IO_ROLES.setdefault(n, {})
        assert role not in roles, (n, role)
        roles[role] = src


io_role("offset", 0, """
    cmat_load_shared_nv global_atomic global_atomic_2x32 global_atomic_nv global_atomic_swap
    global_atomic_swap_2x32 global_atomic_swap_nv load_coefficients_agx load_const_qsc
    load_constant load_fs_input_interp_deltas load_global load_global_2x32
    load_global_block_intel load_global_constant load_global_constant_uniform_block_intel
    load_global_rulo load_global_intel load_global_nv load_global_transpose_amd load_input
    load_kernel_input load_output load_per_primitive_input load_pixel_local load_push_constant
    load_push_data_intel load_scratch load_scratch_intel load_scratch_nv
    load_shader_indirect_data_intel load_shared load_shared2_amd load_shared_block_intel
    load_shared_qsc load_shared_lock_nv load_shared_nv load_shared_uniform_block_intel
    load_task_payload load_uniform load_urb_lsc_intel shared_atomic shared_atomic_nv
    shared_atomic_swap shared_atomic_swap_nv task_payload_atomic task_payload_atomic_swap vild_nv""")
io_role("offset", 1, """
    bindless_image_atomic bindless_image_atomic_swap bindless_image_fragment_mask_load_amd
    bindless_image_load bindless_image_samples_identical bindless_image_sparse_load
    bindless_image_store bindless_image_texel_address image_atomic image_atomic_swap
    image_deref_atomic image_deref_atomic_swap image_deref_fragment_mask_load_amd image_deref_load
    image_deref_samples_identical image_deref_sparse_load image_deref_store
    image_deref_texel_address image_fragment_mask_load_amd image_heap_atomic
    image_heap_atomic_swap image_heap_fragment_mask_load_amd image_heap_load
    image_heap_samples_identical image_heap_sparse_load image_heap_store image_heap_texel_address
    image_load image_samples_identical image_sparse_load image_store image_texel_address ldc_nv
    ldcx_nv load_buffer_amd load_global_amd load_global_bounded load_global_constant_bounded
    load_global_constant_offset load_global_offset load_global_tr_amd load_input_vertex
    load_interpolated_input load_per_primitive_output load_per_vertex_input
    load_per_vertex_output load_per_view_output load_ssbo load_ssbo_block_intel load_ssbo_intel
    load_ssbo_uniform_block_intel load_ubo load_ubo_uniform_block_intel load_ubo_vec4
    load_urb_vec4_intel ssbo_atomic ssbo_atomic_swap store_global store_global_2x32
    store_global_block_intel store_global_rulo store_global_intel store_global_nv store_output
    store_pixel_local store_scratch store_scratch_intel store_scratch_nv store_shared
    store_shared2_amd store_shared_block_intel store_shared_qsc store_shared_nv
    store_shared_unlock_nv store_task_payload store_urb_lsc_intel""")
io_role("offset", 2, """
    global_atomic_amd load_ssbo_qsc store_buffer_amd store_global_amd store_global_offset
    store_per_primitive_output store_per_vertex_output store_per_view_output store_ssbo
    store_ssbo_block_intel store_ssbo_intel store_urb_vec4_intel""")
io_role("offset", 3, "global_atomic_swap_amd store_ssbo_qsc")

io_role("index", 0, """
    bindless_image_atomic bindless_image_atomic_swap bindless_image_descriptor_amd
    bindless_image_format bindless_image_fragment_mask_load_amd bindless_image_levels
    bindless_image_load bindless_image_order bindless_image_samples
    bindless_image_samples_identical bindless_image_size bindless_image_sparse_load
    bindless_image_store bindless_image_texel_address get_ssbo_size get_ubo_size
    global_atomic_amd global_atomic_swap_amd image_atomic image_atomic_swap image_deref_atomic
    image_deref_atomic_swap image_deref_descriptor_amd image_deref_format
    image_deref_fragment_mask_load_amd image_deref_levels image_deref_load
    image_deref_load_param_intel image_deref_order image_deref_samples
    image_deref_samples_identical image_deref_size image_deref_sparse_load image_deref_store
    image_deref_texel_address image_descriptor_amd image_format image_fragment_mask_load_amd
    image_heap_atomic image_heap_atomic_swap image_heap_descriptor_amd image_heap_format
    image_heap_fragment_mask_load_amd image_heap_levels image_heap_load
    image_heap_load_param_intel image_heap_order image_heap_samples image_heap_samples_identical
    image_heap_size image_heap_sparse_load image_heap_store image_heap_texel_address
    image_levels image_load image_order image_samples image_samples_identical image_size
    image_sparse_load image_store image_texel_address ldc_nv ldcx_nv load_global_amd
    load_global_tr_amd load_input_vertex load_interpolated_input load_per_primitive_output
    load_per_vertex_input load_per_vertex_output load_per_view_output load_ssbo
    load_ssbo_address load_ssbo_block_intel load_ssbo_intel load_ssbo_uniform_block_intel
    load_ubo load_ubo_uniform_block_intel ssbo_atomic ssbo_atomic_swap""")
io_role("index", 1, """
    store_global_amd store_per_primitive_output store_per_vertex_output store_per_view_output
    store_ssbo store_ssbo_block_intel store_ssbo_intel""")

io_role("data", 0, """
    store_agx store_combined_output_tlo store_global store_global_2x32 store_global_amd
    store_global_block_intel store_global_cvt_tlo store_global_rulo store_global_intel
    store_global_nv store_global_psiz_tlo store_local_pixel_agx store_output
    store_per_primitive_output store_per_vertex_output store_per_view_output store_pixel_local
    store_raw_output_tlo store_scratch store_scratch_intel store_scratch_nv store_shared
    store_shared_block_intel store_shared_qsc store_shared_nv store_ssbo store_ssbo_block_intel
    store_ssbo_intel store_ssbo_qsc store_task_payload store_tile_tlo store_tlb_sample_color_v3d
    store_urb_lsc_intel store_urb_vec4_intel store_uvs_agx""")
io_role("data", 1, """
    deref_atomic deref_atomic_swap global_atomic global_atomic_amd global_atomic_swap
    shared_atomic shared_atomic_swap store_deref""")
io_role("data", 2, "ssbo_atomic ssbo_atomic_swap ssbo_atomic_qsc ssbo_atomic_swap_qsc")
io_role("data", 3, """
    bindless_image_atomic bindless_image_atomic_swap bindless_image_store image_atomic
    image_atomic_swap image_deref_atomic image_deref_atomic_swap image_deref_store
    image_heap_atomic image_heap_atomic_swap image_heap_store image_store""")

io_role("arrayed", 0, """
    load_per_primitive_output load_per_vertex_input load_per_vertex_output load_per_view_output""")
io_role("arrayed", 1, "store_per_primitive_output store_per_vertex_output store_per_view_output")

io_role("uniform_offset", 1, """
    cmat_load_shared_nv global_atomic_nv load_global_nv load_scratch_nv load_shared_nv
    shared_atomic_nv""")
io_role("uniform_offset", 2, "store_global_nv store_scratch_nv store_shared_nv")
