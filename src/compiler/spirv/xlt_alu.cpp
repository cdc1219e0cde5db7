// The IR opcode of a SPIR-V arithmetic, logic, comparison or bit opcode.
#include "compiler/spirv/xlt_private.h"

pyr_op xlt_pyr_alu_op_for_spirv_opcode(xlt_builder *b, uint32_t opcode, bool *swap, uint32_t *fp_math_bits)
{
  *swap = false;
  uint32_t fp = 0;
  pyr_op op;
  // The float tests and comparisons preserve infinities and NaNs (6).
  auto fcmp = [&](pyr_op o, bool swapped = false) {
    fp = 6;
    *swap = swapped;
    return o;
  };
  switch (opcode) {
  case SpvOpSNegate: op = pyr_op_ineg; break;
  case SpvOpFNegate: op = pyr_op_fneg; break;
  case SpvOpIAdd: op = pyr_op_iadd; break;
  case SpvOpFAdd: op = pyr_op_fadd; break;
  case SpvOpISub: op = pyr_op_isub; break;
  case SpvOpFSub: op = pyr_op_fsub; break;
  case SpvOpIMul: op = pyr_op_imul; break;
  case SpvOpFMul: op = pyr_op_fmul; break;
  case SpvOpUDiv: op = pyr_op_udiv; break;
  case SpvOpSDiv: op = pyr_op_idiv; break;
  case SpvOpFDiv: op = pyr_op_fdiv; break;
  case SpvOpUMod: op = pyr_op_umod; break;
  case SpvOpSRem: op = pyr_op_irem; break;
  case SpvOpSMod: op = pyr_op_imod; break;
  case SpvOpFRem: op = pyr_op_frem; break;
  case SpvOpFMod: op = pyr_op_fmod; break;
  case SpvOpFmaKHR: op = pyr_op_ffma; break;
  case SpvOpQuantizeToF16: op = pyr_op_fquantize2f16; break;
  case SpvOpPtrCastToGeneric:
  case SpvOpGenericCastToPtr: op = pyr_op_mov; break;
  case SpvOpLogicalEqual: op = pyr_op_ieq; break;
  case SpvOpLogicalNotEqual: op = pyr_op_ine; break;
  case SpvOpLogicalOr: op = pyr_op_ior; break;
  case SpvOpLogicalAnd: op = pyr_op_iand; break;
  case SpvOpLogicalNot: op = pyr_op_inot; break;
  case SpvOpSelect: op = pyr_op_bcsel; break;
  case SpvOpIEqual: op = pyr_op_ieq; break;
  case SpvOpINotEqual: op = pyr_op_ine; break;
  case SpvOpULessThan: op = pyr_op_ult; break;
  case SpvOpSLessThan: op = pyr_op_ilt; break;
  case SpvOpUGreaterThanEqual: op = pyr_op_uge; break;
  case SpvOpSGreaterThanEqual: op = pyr_op_ige; break;
  case SpvOpUGreaterThan: op = pyr_op_ult, *swap = true; break;
  case SpvOpSGreaterThan: op = pyr_op_ilt, *swap = true; break;
  case SpvOpULessThanEqual: op = pyr_op_uge, *swap = true; break;
  case SpvOpSLessThanEqual: op = pyr_op_ige, *swap = true; break;
  case SpvOpIsFinite: op = fcmp(pyr_op_fisfinite); break;
  case SpvOpIsNormal: op = fcmp(pyr_op_fisnormal); break;
  case SpvOpLessOrGreater: op = fcmp(pyr_op_fneu); break;
  case SpvOpFOrdEqual:
  case SpvOpFUnordEqual: op = fcmp(pyr_op_feq); break;
  case SpvOpFOrdNotEqual:
  case SpvOpFUnordNotEqual: op = fcmp(pyr_op_fneu); break;
  case SpvOpFOrdLessThan:
  case SpvOpFUnordLessThan: op = fcmp(pyr_op_flt); break;
  case SpvOpFOrdGreaterThan:
  case SpvOpFUnordGreaterThan: op = fcmp(pyr_op_flt, true); break;
  case SpvOpFOrdLessThanEqual:
  case SpvOpFUnordLessThanEqual: op = fcmp(pyr_op_fge, true); break;
  case SpvOpFOrdGreaterThanEqual:
  case SpvOpFUnordGreaterThanEqual: op = fcmp(pyr_op_fge); break;
  case SpvOpShiftRightLogical: op = pyr_op_ushr; break;
  case SpvOpShiftRightArithmetic: op = pyr_op_ishr; break;
  case SpvOpShiftLeftLogical: op = pyr_op_ishl; break;
  case SpvOpBitwiseOr: op = pyr_op_ior; break;
  case SpvOpBitwiseXor: op = pyr_op_ixor; break;
  case SpvOpBitwiseAnd: op = pyr_op_iand; break;
  case SpvOpNot: op = pyr_op_inot; break;
  case SpvOpBitFieldInsert: op = pyr_op_bitfield_insert; break;
  case SpvOpBitFieldSExtract: op = pyr_op_ibitfield_extract; break;
  case SpvOpBitFieldUExtract: op = pyr_op_ubitfield_extract; break;
  case SpvOpBitReverse: op = pyr_op_bitfield_reverse; break;
  case SpvOpUCountLeadingZerosINTEL: op = pyr_op_uclz; break;
  case SpvOpAbsISubINTEL: op = pyr_op_uabs_isub; break;
  case SpvOpAbsUSubINTEL: op = pyr_op_uabs_usub; break;
  case SpvOpIAddSatINTEL: op = pyr_op_iadd_sat; break;
  case SpvOpUAddSatINTEL: op = pyr_op_uadd_sat; break;
  case SpvOpIAverageINTEL: op = pyr_op_ihadd; break;
  case SpvOpUAverageINTEL: op = pyr_op_uhadd; break;
  case SpvOpIAverageRoundedINTEL: op = pyr_op_irhadd; break;
  case SpvOpUAverageRoundedINTEL: op = pyr_op_urhadd; break;
  case SpvOpISubSatINTEL: op = pyr_op_isub_sat; break;
  case SpvOpUSubSatINTEL: op = pyr_op_usub_sat; break;
  case SpvOpIMul32x16INTEL: op = pyr_op_imul_32x16; break;
  case SpvOpUMul32x16INTEL: op = pyr_op_umul_32x16; break;
  default: xlt_fail(b, "No PYR equivalent: %s (%u)", spirv_op_to_string(opcode), unsigned(opcode));
  }
  if (fp_math_bits)
    *fp_math_bits = fp;
  return op;
}
