/* Back-end IR printer, the opcode name lookup and the assertion hook. */
#include "zelphi/qsc/qsc.h"

const char *disasm_a3xx_instr_name(uint32_t opc)
{
   if (opc >= QSC_OPC_META_FIRST)
      return opc < QSC_OPC_META_END ? "??meta??" : nullptr;
   return qsc_opcode_table_names[opc];
}
