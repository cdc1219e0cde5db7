/* The instruction encoder: back-end IR to machine words. */
#pragma once

#include <stdint.h>

#include <string>

struct qsc_instr;
struct qsc_shader_variant;

/* The word of one instruction on GPU id gpu_id (generation x 100). False, with
 * "Unhandled #instruction encode case: 0x%x" and the reason in *error, when
 * the instruction cannot be encoded. */
bool qsc_isa_encode_instr(uint32_t gpu_id, const struct qsc_instr *instr, uint64_t *word, std::string *error);

/* The same by the description's packer alone, without the direct encoders
 * of the most frequent formats: the reference they are tested against. */
bool qsc_isa_encode_instr_generic(uint32_t gpu_id, const struct qsc_instr *instr, uint64_t *word,
                                  std::string *error);

/* The variant's words in block and instruction order, zero-filled to
 * bin_size bytes, allocated under the variant. Null when an instruction cannot
 * be encoded (the reason is logged at error level) or memory runs out: the
 * caller fails the variant. */
uint64_t *isa_assemble(struct qsc_shader_variant *v, unsigned bin_size);

/* The instruction-set name an opcode selects (before the choices that depend
 * on operands and generation), or null. */
const char *qsc_isa_opcode_name(uint32_t opc);
