/* The assembler's scanner: the generated automaton over character classes,
 * longest match, reading the input line by line. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "util/ralloc.h"
#include "zelphi/qsc/qsc_asm_impl.h"

/* Reads the next line (with its newline) into the buffer; false at the end
 * or on a read error (reported). */
static bool next_line(struct qsc_asm_state *st)
{
   st->buf_len = st->buf_pos = 0;
   int c;
   while ((c = fgetc(st->in)) != EOF) {
      // Room is kept for both the new character and the closing zero, so at 255 stored characters
      // a capacity of 256 already becomes 512.
      if (st->buf_len + 2 > st->buf_cap) {
         size_t cap = st->buf_cap ? st->buf_cap * 2 : 256;
         char *nb = (char *)realloc(st->buf, cap);
         if (!nb) {
            fprintf(stderr, "error at line %u: out of memory for the input line\n", st->line);
            st->failed = true;
            return false;
         }
         st->buf = nb;
         st->buf_cap = cap;
      }
      st->buf[st->buf_len++] = (char)c;
      if (c == '\n')
         break;
   }
   if (ferror(st->in)) {
      fprintf(stderr, "error at line %u: input read failed\n", st->line);
      // To the scanner this false looks like the end of the input; st->failed is what makes
      // qsc_parse refuse the truncated program.
      st->failed = true;
      return false;
   }
   if (st->buf)
      st->buf[st->buf_len] = 0;
   if (st->buf_len) {
      // The copy is what asm_error quotes. When nothing more is read the previous copy stays, so
      // an error at the end of the input still shows the last line.
      free(st->line_text);
      st->line_text = strndup(st->buf, st->buf_len);
   }
   return st->buf_len > 0;
}

static uint32_t comp_of(char c)
{
   return c == 'x' ? 0 : c == 'y' ? 1 : c == 'z' ? 2 : 3;
}

/* The first of the type names (tried in this order) that text starts with. */
static int type_prefix(const char *text, size_t *len)
{
   static const struct {
      const char *name;
      uint32_t type;
   } names[] = {
      {"f16", QSC_TYPE_F16}, {"f32", QSC_TYPE_F32}, {"u16", QSC_TYPE_U16}, {"u32", QSC_TYPE_U32},
      {"s16", QSC_TYPE_S16}, {"s32", QSC_TYPE_S32}, {"u8_32", QSC_TYPE_U8_32}, {"u8", QSC_TYPE_U8},
      {"u64", QSC_TYPE_U8},
   };
   // Order matters: u8_32 has to be tried before u8, which would also match and leave "_32" over.
   for (auto &n : names) {
      size_t l = strlen(n.name);
      if (!strncmp(text, n.name, l)) {
         *len = l;
         return (int)n.type;
      }
   }
   return -1;
}

/* Register tokens: "[h]r" n "." c and the like; false when n does not fit
 * a register number. */
static bool reg_value(const char *text, size_t len, struct qsc_asm_val *val)
{
   const char *p = text;
   bool half = *p == 'h';
   if (half)
      p++;
   // There is no length check here: the loop relies on the automaton passing only tokens that
   // contain a digit.
   while (*p < '0' || *p > '9')
      p++;
   uint64_t n = 0;
   while (*p >= '0' && *p <= '9') {
      n = n * 10 + (uint64_t)(*p++ - '0');
      // Tested after each digit, so n cannot overflow however long the number is.
      if (n > 0x3fff)
         return false;
   }
   // Bit 0 is the half flag and the bits above it are the register number, four per vec4: hr1.y
   // gives (1 * 4 + 1) * 2 + 1 = 11. The parser's actions undo this with value >> 1 and value & 1.
   val->num = (int64_t)((n * 4 + comp_of(text[len - 1])) * 2 + (half ? 1 : 0));
   return true;
}

static uint64_t digits_after(const char *text, size_t len)
{
   uint64_t n = 0;
   for (size_t i = 0; i < len; i++)
      if (text[i] >= '0' && text[i] <= '9')
         n = n * 10 + (uint64_t)(text[i] - '0');
   return n > 0xffffffffu ? 0xffffffffu : n;
}

int qsc_asm_lex(struct qsc_asm_state *st, struct qsc_asm_val *val)
{
   for (;;) {
      // Once set, eof stays set, so further calls keep returning token 0 without touching the
      // input again.
      if (st->eof)
         return 0;
      if (st->buf_pos >= st->buf_len && !next_line(st)) {
         st->eof = true;
         return 0;
      }
      /* longest match; a token never spans lines except a comment's newline */
      size_t start = st->buf_pos, pos = start, best_end = start;
      int best = -1, state = 0;
      while (pos < st->buf_len) {
         unsigned char c = (unsigned char)st->buf[pos];
         int next = qsc_asm_dfa[state][qsc_asm_char_class[c]];
         if (next < 0)
            break;
         state = next;
         pos++;
         // An accepting state is only a candidate. Characters read past best_end without reaching
         // another one are scanned again for the next token, because buf_pos goes back to
         // best_end.
         if (qsc_asm_dfa_accept[state] != -1) {
            best = qsc_asm_dfa_accept[state];
            best_end = pos;
         }
      }
      if (best == -1) {
         char bad[2] = {st->buf[start], 0};
         fprintf(stderr, "error at line %u: Unknown token: %s\n", st->line, bad);
         st->failed = true;
         st->eof = true;
         return 0;
      }
      st->buf_pos = best_end;
      const char *text = st->buf + start;
      size_t len = best_end - start;
      if (best == -3) {
         st->line++;
         continue;
      }
      if (best == -2)
         continue;
      // Fields that this kind of token does not set must not carry over from the previous token.
      memset(val, 0, sizeof(*val));
      char tmp[64];
      size_t tl = len < sizeof(tmp) - 1 ? len : sizeof(tmp) - 1;
      memcpy(tmp, text, tl);
      tmp[tl] = 0;
      switch (best) {
      case QSC_ASM_T_INT:
      case QSC_ASM_T_HEX:
         // Base 0 takes the radix from the prefix, which lets both token kinds share this line;
         // only the low 32 bits are kept.
         val->num = (uint32_t)strtoull(tmp, NULL, 0);
         break;
      case QSC_ASM_T_FLOAT: {
         std::string s(text, len);
         val->flt = strtod(s.c_str(), NULL);
         break;
      }
      case QSC_ASM_T_RAW:
         val->u64 = strtoull(tmp + 4, NULL, 16);
         // After the four skipped characters the limit leaves two for 0x and sixteen hex digits,
         // which fill 64 bits.
         if (len > 4 + 2 + 16) {
            fprintf(stderr, "error at line %u: raw word too long: %.*s\n", st->line, (int)len, text);
            st->failed = true;
            st->eof = true;
            return 0;
         }
         break;
      case QSC_ASM_T_REGISTER:
      case QSC_ASM_T_CONSTANT:
      case QSC_ASM_T_RT:
         if (!reg_value(text, len, val)) {
            fprintf(stderr, "error at line %u: register number out of range: %.*s\n", st->line, (int)len, text);
            st->failed = true;
            st->eof = true;
            return 0;
         }
         break;
      case QSC_ASM_T_P0:
      case QSC_ASM_T_UP0:
         // Same layout as reg_value with the half bit clear, so the register actions can take it
         // unchanged.
         val->num = (int64_t)(QSC_REGID_P0 + comp_of(text[len - 1])) * 2;
         break;
      case QSC_ASM_T_W:
      case QSC_ASM_T_SAMP:
      case QSC_ASM_T_TEX:
      case QSC_ASM_T_BASE:
      case QSC_ASM_T_OFFSET:
      case QSC_ASM_T_RPT:
      case QSC_ASM_T_NOP:
         val->num = (int64_t)digits_after(text, len);
         break;
      case QSC_ASM_T_WRMASK:
         // The first and last characters are delimiters and are skipped; x and z between them give
         // 1 | 4 = 5.
         for (size_t i = 1; i + 1 < len; i++)
            val->num |= 1 << comp_of(text[i]);
         break;
      case QSC_ASM_T_TYPE_PAIR: {
         size_t l1 = 0, l2 = 0;
         int a = type_prefix(tmp, &l1);
         int b = a < 0 ? -1 : type_prefix(tmp + l1, &l2);
         // The two names must cover the whole token, with nothing left over. The first type goes
         // into the low byte and the second into the next, as asm_types expects.
         if (a < 0 || b < 0 || l1 + l2 != len) {
            fprintf(stderr, "error at line %u: Unknown token: %s\n", st->line, tmp);
            st->failed = true;
            st->eof = true;
            return 0;
         }
         val->num = a | (b << 8);
         break;
      }
      case QSC_ASM_T_IDENTIFIER:
         {
         std::string id(text, len);
         // The name belongs to the scratch context and dies at the end of qsc_parse, so nothing
         // that outlives the parse may keep this pointer.
         val->str = ralloc_strdup(st->scratch, id.c_str());
      }
         break;
      default:
         break;
      }
      return best;
   }
}
