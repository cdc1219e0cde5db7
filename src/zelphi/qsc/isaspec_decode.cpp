/*
 * Interpreter of the instruction-set description: field resolution,
 * expression evaluation, template expansion, the disassembler and the
 * field-level encoder.
 */
#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/isa_names.h"

#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <vector>

// Limit on nested conditions and derived fields. evaluate_expr checks it before pushing, so
// expr_stack cannot be overrun; past the limit an expression counts as 0 and a message is
// recorded.
#define ISA_EXPR_STACK 8
#define ISA_MAX_ERRORS 4

struct isa_decode_state;

// One remembered result. The expression's function pointer is the key, so two conditions compiled
// to the same function share a result within a scope.
struct isa_expr_result {
   isa_expr_t expr;
   uint64_t value;
};

// One format being decoded or encoded, linked through parent to the format that holds it. For
// decoding, val is the raw word and encode is null; for encoding, val is 0 and the values come
// from encode. encode_sub and isa_encode_bitset set the members one by one instead of clearing the
// struct, so a member added here must be set in both.
struct isa_decode_scope {
   struct isa_decode_scope *parent;
   uint64_t val;
   const struct isa_bitset *bitset;
   const struct isa_field_params *params;
   struct isa_decode_state *state;
   /* a scope evaluates a few expressions: they stay inline, and the heap
    * serves only a long list */
   /* a scope is made for every sub-format encoded: its items are written
    * before they are read */
   struct expr_cache {
      // The empty body is deliberate: with a defaulted constructor, initialising a scope with = {}
      // would clear all the inline items. n starts at 0, so none of them is read before push_back
      // writes it.
      expr_cache() {}
      isa_expr_result inline_items[8];
      std::vector<isa_expr_result> more;
      unsigned n = 0;
      // Up to 8 results live inline. From the ninth on, all of them are in more, so the range
      // stays contiguous and begin() simply switches arrays.
      const isa_expr_result *begin() const { return n > 8 ? more.data() : inline_items; }
      const isa_expr_result *end() const { return begin() + n; }
      [[gnu::always_inline]] void push_back(isa_expr_result r)
      {
         if (n < 8) [[likely]]
            inline_items[n++] = r;
         else
            push_more(r);
      }
      [[gnu::noinline]] void push_more(isa_expr_result r)
      {
         // The step from 8 to 9 results copies the inline ones first; after that the vector alone
         // grows and inline_items is no longer read.
         if (n == 8)
            more.assign(inline_items, inline_items + 8);
         more.push_back(r);
         n++;
      }
   } cache;
   const struct isa_encode_fields *encode; /* values being encoded, if any */
   /* by name number: its first value, or ISA_NAME_NONE; none for a simple
    * format's values */
   const uint16_t *encode_first;
};

// What one run shares between its scopes: the options, the output, the stack of running
// expressions and the pending messages. The entry points are for the disassembler alone, and the
// target sets are used when it prints labels.
struct isa_decode_state {
   struct qsc_isa_disasm_settings options;
   struct isa_print_state print;
   unsigned n;
   unsigned num_instr;
   // One bit per instruction, set when a branch or call to it is printed. They are sized only when
   // branch_labels is on; otherwise they stay empty, and bitset_test and bitset_set ignore indexes
   // past their end.
   std::vector<uint32_t> branch_targets, call_targets;
   isa_expr_t expr_stack[ISA_EXPR_STACK];
   unsigned expr_sp;
   struct isa_decode_scope *scope;
   std::vector<qsc_isa_entrypoint> entrypoints;
   unsigned next_entrypoint;
   unsigned num_errors;
   // Strings allocated by vasprintf and owned by the state. flush_errors frees them after
   // printing, and the entry points that make a state free what is left wherever messages can be
   // recorded.
   char *errors[ISA_MAX_ERRORS];
};

static void
isa_print(struct isa_print_state *state, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Formats into a temporary buffer first, so that the column can be counted byte by byte whatever
// the format produced. The ":align=" padding of templates depends on that count, so text written
// to out by another route would not move the column. If formatting fails, nothing is printed.
static void
isa_print(struct isa_print_state *state, const char *fmt, ...)
{
   char *buf = nullptr;
   va_list ap;
   va_start(ap, fmt);
   int ret = vasprintf(&buf, fmt, ap);
   va_end(ap);
   if (ret < 0)
      return;
   for (const char *p = buf; *p; p++) {
      fputc(*p, state->out);
      if (*p == '\n')
         state->line_column = 0;
      else
         state->line_column++;
   }
   free(buf);
}

static void
decode_error(struct isa_decode_state *state, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Keeps the first ISA_MAX_ERRORS messages and drops the rest. With show_errors off it records
// nothing, which is why callers that only set gpu_id, such as isa_find_instruction, have nothing
// to free.
static void
decode_error(struct isa_decode_state *state, const char *fmt, ...)
{
   if (!state->options.show_errors || state->num_errors >= ISA_MAX_ERRORS)
      return;
   char *buf = nullptr;
   va_list ap;
   va_start(ap, fmt);
   int ret = vasprintf(&buf, fmt, ap);
   va_end(ap);
   if (ret >= 0)
      state->errors[state->num_errors++] = buf;
}

static bool
bitset_test(const std::vector<uint32_t> &set, unsigned n)
{
   return n / 32 < set.size() && (set[n / 32] >> (n % 32)) & 1;
}

static void
bitset_set(std::vector<uint32_t> &set, unsigned n)
{
   if (n / 32 < set.size())
      set[n / 32] |= 1u << (n % 32);
}

// Extracts bits low to high, both included: bits(0xabcd, 4, 11) shifts to 0xabc and masks with
// 0xff, giving 0xbc. A width of 64 is returned unmasked because shifting a 64-bit one by 64 is
// undefined.
static uint64_t
bits(uint64_t val, unsigned low, unsigned high)
{
   unsigned w = high - low + 1;
   uint64_t v = val >> low;
   return w >= 64 ? v : v & ((UINT64_C(1) << w) - 1);
}

// Flips the sign bit and subtracts it again. For val 0x1e and width 5, m is 0x10: 0x1e ^ 0x10 is
// 0x0e, and 0x0e - 0x10 is -2. Bits above width are cleared first, so the caller may pass a value
// that still has them.
static int64_t
sign_extend(uint64_t val, unsigned width)
{
   if (width == 0 || width >= 64)
      return (int64_t)val;
   uint64_t m = UINT64_C(1) << (width - 1);
   val &= (UINT64_C(1) << width) - 1;
   return (int64_t)((val ^ m) - m);
}

/* ----------------------------------------------------- expression evaluation */

static uint64_t
evaluate_expr(struct isa_decode_scope *scope, isa_expr_t expr)
{
   // A result found here skips the stack and the cycle check. Results belong to one scope: the
   // same expression in a child scope is evaluated again, since its names may resolve differently
   // there.
   for (const auto &r : scope->cache)
      if (r.expr == expr)
         return r.value;

   struct isa_decode_state *state = scope->state;
   /* A repeated expression on the stack is a cycle: cut it at the second
    * repetition. The bottom entry is not compared. */
   for (unsigned i = state->expr_sp; i > 1; i--)
      if (state->expr_stack[i - 1] == expr)
         return 0;
   if (state->expr_sp >= ISA_EXPR_STACK) {
      decode_error(state, "expressions nested too deep in %s", scope->bitset->name);
      return 0;
   }

   // The expression is on the stack while it runs, so the fields it reads can recognise it through
   // current_expr. The zeros returned above for a cycle or for deep nesting are not cached, but
   // the results of expressions that read such a zero are.
   state->expr_stack[state->expr_sp++] = expr;
   uint64_t ret = expr(scope);
   state->expr_sp--;
   scope->cache.push_back({expr, ret});
   return ret;
}

// The expression being evaluated at this moment, or null when field resolution was not started
// from inside one.
static isa_expr_t
current_expr(struct isa_decode_scope *scope)
{
   struct isa_decode_state *state = scope->state;
   return state->expr_sp ? state->expr_stack[state->expr_sp - 1] : nullptr;
}

static bool
case_applies(struct isa_decode_scope *scope, const struct isa_case *c)
{
   // A condition may read a field that is declared in the very case it guards. While that
   // condition runs, its case counts as applying; otherwise finding the field would need the
   // condition's own result and recurse.
   if (!c->expr || c->expr == current_expr(scope))
      return true;
   return evaluate_expr(scope, c->expr) != 0;
}

/* ---------------------------------------------------------- field resolution */

/* Names are compared by their numbers: the description's names are numbered
 * when it is generated, and a name it does not hold has none. */
static unsigned
name_id(const char *name, size_t len)
{
   int i = isa_name_index(isa_field_names, std::string_view(name, len));
   return i < 0 ? ISA_NAME_NONE : (unsigned)i;
}

// Searches the format first and then its parents, so a field of the format hides one of the same
// name in a parent. Within a level the cases go in table order. A case's condition is evaluated
// only if the case has a field of that name, and if it fails the search moves on to the next case.
static const struct isa_field *
find_field(struct isa_decode_scope *scope, const struct isa_bitset *bitset, unsigned id)
{
   for (; bitset; bitset = bitset->parent) {
      for (unsigned i = 0; i < bitset->num_cases; i++) {
         const struct isa_case *c = bitset->cases[i];
         bool searched = false, applies = false;
         for (unsigned j = 0; j < c->num_fields; j++) {
            const struct isa_field *f = &c->fields[j];
            if (f->name_id != id)
               continue;
            if (!searched) {
               applies = case_applies(scope, c);
               searched = true;
            }
            if (applies)
               return f;
            break;
         }
      }
   }
   return nullptr;
}

// Finds the first value given for a name, or null while decoding. The indexed path uses id as a
// subscript without a check, so id must be a real name number, not ISA_NAME_NONE.
static const struct isa_encode_value *
encode_value(const struct isa_decode_scope *scope, unsigned id)
{
   const struct isa_encode_fields *enc = scope->encode;
   if (!enc)
      return nullptr;
   if (!scope->encode_first) {
      /* a simple format's scope indexes no names: its few values are searched */
      for (unsigned k = 0; k < enc->count; k++) {
         const struct isa_encode_value &v = enc->values[k];
         if ((v.id != ISA_NAME_NONE ? v.id : name_id(v.name, strlen(v.name))) == id)
            return &v;
      }
      return nullptr;
   }
   unsigned k = scope->encode_first[id];
   return k == ISA_NAME_NONE ? nullptr : &enc->values[k];
}

/* Resolves a name to its field, its value and the scope it was found in. */
static bool
resolve_field(struct isa_decode_scope *scope, unsigned id, const struct isa_field **field, uint64_t *value,
              struct isa_decode_scope **found_in)
{
   if (id == ISA_NAME_NONE)
      return false;
   while (scope) {
      // Values being encoded come before the format's own fields. They have no isa_field, so
      // *field is set to null; a caller that needs the field's type or width has to test for that.
      const struct isa_encode_value *ev = encode_value(scope, id);
      if (ev) {
         *field = nullptr;
         *value = ev->value;
         if (found_in)
            *found_in = scope;
         return true;
      }
      const struct isa_field *f = find_field(scope, scope->bitset, id);
      if (f) {
         *field = f;
         // During encoding the scope's val is 0, so a stored field that was given no value reads
         // as 0 here, and a condition can rely on that. A derived field is computed in this scope,
         // which can lead back into this function.
         if (f->expr)
            *value = evaluate_expr(scope, f->expr);
         else
            *value = bits(scope->val, f->low, f->high);
         if (found_in)
            *found_in = scope;
         return true;
      }
      const struct isa_field_params *p = scope->params;
      unsigned outer = ISA_NAME_NONE;
      // The name is looked for in the enclosing format only when a parameter passes it in, and
      // under its outer name. The loop then repeats there, so a name can pass through several
      // levels and be renamed at each one.
      for (unsigned i = 0; p && i < p->num_params; i++) {
         if (p->params[i].inner_id == id) {
            outer = p->params[i].outer_id;
            break;
         }
      }
      if (outer == ISA_NAME_NONE)
         return false;
      id = outer;
      scope = scope->parent;
   }
   return false;
}

/* resolve_field's way for such a name: no value of its own, no field of
 * that name in any case (so none that applies), the parameter's outer name,
 * and the enclosing scope's value of it */
bool
isa_fast_outer(struct isa_decode_scope *scope, unsigned id, uint64_t *value)
{
   // field_names holds one bit per name number: id 70 is bit 6 of word 1. A set bit means the
   // format or a parent has a field of that name in some case, perhaps one that does not apply,
   // and only the interpreter can settle that.
   if (id >= std::size(isa_field_names) || !scope->parent || !scope->params ||
       ((scope->bitset->field_names[id / 64] >> (id % 64)) & 1))
      return false;
   const struct isa_field_params *p = scope->params;
   unsigned outer = ISA_NAME_NONE;
   for (unsigned i = 0; i < p->num_params; i++) {
      if (p->params[i].inner_id == id) {
         outer = p->params[i].outer_id;
         break;
      }
   }
   if (outer == ISA_NAME_NONE)
      return false;
   // Only a value given directly to the enclosing format counts. If the outer name is a derived or
   // unset field there, or is itself passed in from further out, this returns false and the caller
   // falls back on evaluate_expr.
   const struct isa_encode_value *ev = encode_value(scope->parent, outer);
   if (!ev)
      return false;
   *value = ev->value;
   return true;
}

// Answers an inner name from one of three sources: the enclosing packer's slots, its list of
// derived values, or a search of the parent's values. False means that the value is not known
// here, not that it is zero.
bool
isa_direct_param(const struct isa_direct_outer *outer, unsigned inner_id, uint64_t *value)
{
   if (!outer || !outer->params || (!outer->parent && !outer->values))
      return false;
   const struct isa_field_params *p = outer->params;
   unsigned id = ISA_NAME_NONE;
   for (unsigned i = 0; i < p->num_params; i++) {
      if (p->params[i].inner_id == inner_id) {
         id = p->params[i].outer_id;
         break;
      }
   }
   if (id == ISA_NAME_NONE)
      return false;
   if (outer->slot_of) {
      /* a straight-line packer's values: each name once, all numbered */
      unsigned i = outer->slot_of[id];
      // Slot 0xff means that the enclosing format has no slot for this name, so it can only be
      // among the derived values already worked out.
      if (i == 0xff) {
         for (unsigned k = 0; k < outer->num_derived; k++) {
            if (outer->derived[k].id == id) {
               *value = outer->derived[k].value;
               return true;
            }
         }
         return false;
      }
      // A slot that was not set holds nothing meaningful. Its have bit must be checked before
      // either slots or values is read.
      if (!((outer->have >> i) & 1))
         return false;
      *value = outer->values ? outer->values[i] : outer->slots[i]->value;
      return true;
   }
   /* the first value of the name, as the enclosing scope finds it; one
    * known only by its name could come first */
   const struct isa_encode_fields *enc = outer->parent;
   for (unsigned k = 0; k < enc->count; k++) {
      if (enc->values[k].id == ISA_NAME_NONE)
         return false;
      if (enc->values[k].id == id) {
         *value = enc->values[k].value;
         return true;
      }
   }
   return false;
}

// What generated expressions call to read a field. A name that cannot be resolved gives 0 and a
// recorded message instead of stopping, so a condition still gets an answer.
uint64_t
isa_decode_field_id(struct isa_decode_scope *scope, unsigned id)
{
   const struct isa_field *f;
   uint64_t v;
   if (!resolve_field(scope, id, &f, &v, nullptr)) {
      decode_error(scope->state, "no field '%s' in '%s'",
                   id < std::size(isa_field_names) ? isa_field_names[id].data() : "?", scope->bitset->name);
      return 0;
   }
   return v;
}

uint64_t
isa_decode_field(struct isa_decode_scope *scope, const char *field_name)
{
   const struct isa_field *f;
   uint64_t v;
   if (!resolve_field(scope, name_id(field_name, strlen(field_name)), &f, &v, nullptr)) {
      decode_error(scope->state, "no field '%s' in '%s'", field_name, scope->bitset->name);
      return 0;
   }
   return v;
}

uint32_t
isa_decode_gpu_id(struct isa_decode_scope *scope)
{
   return scope->state->options.gpu_id;
}

/* ------------------------------------------------------------------- lookup */

static bool
gen_ok(const struct isa_bitset *b, uint32_t gpu_id)
{
   // Both ends of the range are included, so an open gen_max of all ones accepts any later
   // generation.
   return gpu_id >= b->gen_min && gpu_id <= b->gen_max;
}

// Scans the whole null-terminated list instead of stopping at the first match, so that two formats
// claiming the same word are noticed; that yields null, not the first one. Finding no match
// records no message, which is left to the caller.
static const struct isa_bitset *
find_bitset(struct isa_decode_state *state, const struct isa_bitset *const *list, uint64_t val)
{
   const struct isa_bitset *match = nullptr;
   for (; *list; list++) {
      const struct isa_bitset *b = *list;
      if (!gen_ok(b, state->options.gpu_id))
         continue;
      // Don't-care bits are left out of the comparison. Setting one does not prevent a match; it
      // leads to the message below, and the format is still returned.
      if ((val & b->mask & ~b->dontcare) != b->match)
         continue;
      if (match) {
         decode_error(state, "bitset conflict: %s vs %s", match->name, b->name);
         return nullptr;
      }
      match = b;
   }
   if (match && (match->dontcare & val)) {
      uint64_t dc = match->dontcare & val;
      decode_error(state, "dontcare bits in %s: %08x%08x", match->name, (uint32_t)(dc >> 32), (uint32_t)dc);
   }
   return match;
}

/* ------------------------------------------------------------ template print */

static const char *
choose_template(struct isa_decode_scope *scope)
{
   for (const struct isa_bitset *b = scope->bitset; b; b = b->parent) {
      for (unsigned i = 0; i < b->num_cases; i++) {
         const struct isa_case *c = b->cases[i];
         if (c->expr && !evaluate_expr(scope, c->expr))
            continue;
         // Asserts are checked for each applying case passed on the way to a template, including
         // the case that supplies it. Cases after that one are not checked, and encode_scope
         // follows the same limit when it sets assert bits. A mismatch gives a warning and the
         // format is still printed.
         for (unsigned j = 0; j < c->num_fields; j++) {
            const struct isa_field *f = &c->fields[j];
            if (f->type != ISA_TYPE_ASSERT)
               continue;
            uint64_t v = bits(scope->val, f->low, f->high);
            if (v != f->val)
               decode_error(scope->state, "WARNING: unexpected bits[%u:%u] in %s: %08x%08x vs %08x%08x", f->low,
                            f->high, scope->bitset->name, (uint32_t)(v >> 32), (uint32_t)v,
                            (uint32_t)(f->val >> 32), (uint32_t)f->val);
         }
         if (c->display)
            return c->display;
      }
   }
   decode_error(scope->state, "%s: no display template", scope->bitset->name);
   return nullptr;
}

// Widens a 16-bit float by moving its fields. The exponent bias goes from 15 to 127 and the
// mantissa from 10 to 23 bits: 0x3c00 has exponent 15, which becomes 127, so the result is
// 0x3f800000, or 1.0.
static float
half_to_float(uint16_t h)
{
   uint32_t sign = (uint32_t)(h >> 15) << 31;
   uint32_t exp = (h >> 10) & 0x1f;
   uint32_t mant = h & 0x3ff;
   uint32_t f;
   if (exp == 0x1f) {
      f = sign | 0x7f800000u | (mant << 13);
   } else if (exp == 0) {
      if (mant == 0) {
         f = sign;
      } else {
         /* subnormal: normalise */
         int e = -1;
         // Shifts until the leading one reaches bit 10, where it becomes implicit. For 0x0001 that
         // takes ten shifts, leaving e at 9 and an exponent of 127 - 15 - 9 = 103, which is 2^-24,
         // the smallest half value above zero.
         do {
            e++;
            mant <<= 1;
         } while (!(mant & 0x400));
         mant &= 0x3ff;
         f = sign | ((uint32_t)(127 - 15 - e) << 23) | (mant << 13);
      }
   } else {
      f = sign | ((exp + 127 - 15) << 23) | (mant << 13);
   }
   float out;
   memcpy(&out, &f, sizeof(out));
   return out;
}

static void display(struct isa_decode_scope *scope);

// Prints 16-bit fields as half floats and every other width as the low 32 bits. Whole numbers get
// "%.1f" so that they keep a decimal point, as in 1.0. The sign of a NaN is taken from the raw
// bits, so the output does not depend on how the C library prints NaN.
static void
display_float(struct isa_decode_scope *scope, unsigned width, uint64_t val)
{
   struct isa_print_state *p = &scope->state->print;
   double d;
   bool neg;
   const char *fmt;
   if (width == 16) {
      d = half_to_float((uint16_t)val);
      neg = (val >> 15) & 1;
      fmt = "%.5g";
   } else {
      uint32_t u = (uint32_t)val;
      float f;
      memcpy(&f, &u, sizeof(f));
      d = f;
      neg = (u >> 31) & 1;
      fmt = "%.9g";
   }
   if (isnan(d))
      isa_print(p, "%snan", neg ? "-" : "");
   else if (isfinite(d) && floor(d) == d)
      isa_print(p, "%.1f", d);
   else
      isa_print(p, fmt, d);
}

// Prints one {...} item of a template. The text between the braces is a field name, optionally
// followed by ":align=N", which pads with spaces up to column N before the value. The name is not
// null-terminated, so len marks its end.
static void
display_field(struct isa_decode_scope *scope, const char *name, size_t len)
{
   struct isa_decode_state *state = scope->state;
   struct isa_print_state *p = &state->print;
   unsigned align = 0;

   const char *colon = (const char *)memchr(name, ':', len);
   if (colon) {
      const char *a = colon + 1;
      if (!strncmp(a, "align=", 6))
         align = (unsigned)strtoul(a + 6, nullptr, 10);
      len = colon - name;
   }
   // An empty name, as in {:align=24}, prints only the padding. If the column is already past N,
   // nothing is added.
   if (len == 0) {
      while (p->line_column < align)
         isa_print(p, " ");
      return;
   }
   if (len <= 4 && !strncmp("NAME", name, len)) {
      if (state->options.field_cb) {
         struct qsc_isa_field_value v = {scope->bitset->name, 0};
         state->options.field_cb(state->options.cbdata, "NAME", &v);
      }
      while (p->line_column < align)
         isa_print(p, " ");
      isa_print(p, "%s", scope->bitset->name);
      return;
   }

   const struct isa_field *f;
   uint64_t val;
   struct isa_decode_scope *where;
   if (!resolve_field(scope, name_id(name, len), &f, &val, &where) || !f) {
      decode_error(state, "no field '%.*s'", (int)len, name);
      return;
   }
   std::string fname(f->name);
   // The callback gets the value as resolved from the word, before the sign extension that the
   // cases below apply for printing.
   if (state->options.field_cb) {
      struct qsc_isa_field_value v = {nullptr, val};
      state->options.field_cb(state->options.cbdata, fname.c_str(), &v);
   }
   while (p->line_column < align)
      isa_print(p, " ");

   unsigned width = f->high - f->low + 1;
   switch (f->type) {
   case ISA_TYPE_BRANCH:
   case ISA_TYPE_ABSBRANCH: {
      if (state->options.branch_labels) {
         // A relative branch counts from the current instruction: at n = 10, a 16-bit field
         // holding 0xfffe is -2, so the target is 8 and "l8" is printed. An absolute branch takes
         // the value as the target itself. A target outside the program gets no label and falls
         // through to the plain number.
         int64_t target = f->type == ISA_TYPE_BRANCH ? (int64_t)state->n + sign_extend(val, width) : (int64_t)val;
         if (target >= 0 && target < (int64_t)state->num_instr) {
            if (f->call) {
               isa_print(p, "fxn%d", (int)target);
               // Marking the target is what makes decode print a label line there. The first pass
               // of qsc_isa_disasm runs for this effect, so that labels before the branch are
               // known too.
               bitset_set(state->call_targets, (unsigned)target);
            } else {
               isa_print(p, "l%d", (int)target);
               bitset_set(state->branch_targets, (unsigned)target);
            }
            break;
         }
      }
      isa_print(p, "%ld", (long)sign_extend(val, width));
      break;
   }
   case ISA_TYPE_INT:
      isa_print(p, "%ld", (long)sign_extend(val, width));
      break;
   case ISA_TYPE_UINT:
      isa_print(p, "%lu", (unsigned long)val);
      break;
   case ISA_TYPE_HEX:
      isa_print(p, "%lx", (unsigned long)val);
      break;
   case ISA_TYPE_OFFSET:
      // An offset of zero prints nothing at all, so a template can put the field straight after a
      // base. Other values carry an explicit sign.
      if (val)
         isa_print(p, "%+ld", (long)sign_extend(val, width));
      break;
   case ISA_TYPE_UOFFSET:
      if (val)
         isa_print(p, "+%lu", (unsigned long)val);
      break;
   case ISA_TYPE_FLOAT:
      display_float(scope, width, val);
      break;
   case ISA_TYPE_BOOL:
      if (f->display) {
         if (val)
            isa_print(p, "%s", f->display);
      } else {
         isa_print(p, "%u", (unsigned)val);
      }
      break;
   case ISA_TYPE_BOOL_INV:
      if (f->display) {
         if (!val)
            isa_print(p, "%s", f->display);
      } else {
         isa_print(p, "%u", (unsigned)!val);
      }
      break;
   case ISA_TYPE_ENUM: {
      const struct isa_enum *e = f->enums;
      for (unsigned i = 0; i < e->num_values; i++) {
         // A value the enumeration does not list is printed as a number, so unknown encodings stay
         // visible in the output.
         if (e->values[i].value == val) {
            isa_print(p, "%s", e->values[i].text);
            return;
         }
      }
      isa_print(p, "%u", (unsigned)val);
      break;
   }
   case ISA_TYPE_CUSTOM:
      if (state->options.field_print_cb)
         state->options.field_print_cb(p, fname.c_str(), val);
      break;
   case ISA_TYPE_ASSERT:
      break;
   case ISA_TYPE_BITSET: {
      const struct isa_bitset *b = find_bitset(state, f->bitsets, val);
      if (!b) {
         decode_error(state, "no match: FIELD: '%s.%s': %08x%08x", scope->bitset->name, fname.c_str(),
                      (uint32_t)(val >> 32), (uint32_t)val);
         return;
      }
      struct isa_decode_scope child = {};
      // The parent is the scope the field was found in, which is not always the scope being
      // printed: a field reached through a parameter belongs to an outer format. The outer names
      // in f->params have to be resolved there.
      child.parent = where;
      child.val = val;
      child.bitset = b;
      child.params = f->params;
      child.state = state;
      state->scope = &child;
      display(&child);
      state->scope = where;
      break;
   }
   default:
      decode_error(state, "Bad field type: %d (%s)", (int)f->type, fname.c_str());
      break;
   }
}

// Alternates between literal text, printed up to the next brace, and {...} items handed to
// display_field. Sub-formats call back into this function through display_field, so a whole
// instruction is printed from nested templates. A brace that is not closed ends the template.
static void
display(struct isa_decode_scope *scope)
{
   const char *t = choose_template(scope);
   if (!t)
      return;
   struct isa_print_state *p = &scope->state->print;
   while (*t) {
      if (*t == '{') {
         const char *end = strchr(t, '}');
         if (!end)
            break;
         display_field(scope, t + 1, end - t - 1);
         t = end + 1;
         continue;
      }
      const char *next = strchr(t, '{');
      size_t n = next ? (size_t)(next - t) : strlen(t);
      isa_print(p, "%.*s", (int)n, t);
      t += n;
   }
}

/* ------------------------------------------------------------- decode loop */

static void
flush_errors(struct isa_decode_state *state)
{
   // Puts the pending messages after the instruction on its own line, separated by commas, so it
   // must run before the newline is printed. Resetting the count is needed because the strings
   // have just been freed.
   if (state->num_errors) {
      isa_print(&state->print, "\t; ");
      for (unsigned i = 0; i < state->num_errors; i++) {
         isa_print(&state->print, "%s%s", i ? ", " : "", state->errors[i]);
         free(state->errors[i]);
      }
   }
   state->num_errors = 0;
}

static void
decode(struct isa_decode_state *state, const uint64_t *words)
{
   unsigned errors = 0;
   state->next_entrypoint = 0;
   for (state->n = 0; state->n < state->num_instr; state->n++) {
      unsigned n = state->n;
      const struct qsc_isa_disasm_settings *o = &state->options;
      state->print.line_column = 0;
      // errors counts failures in a row, since an instruction printed without messages sets it
      // back to 0. With max_errors of 3, decoding stops after the fourth consecutive failure; 0
      // means no limit.
      if (o->max_errors && errors > o->max_errors)
         break;

      if (o->branch_labels) {
         bool entry_here = state->next_entrypoint < state->entrypoints.size() &&
                           state->entrypoints[state->next_entrypoint].offset == n;
         // A blank line separates functions, except before the first instruction. pre_instr_cb is
         // called before each line that is about to be printed, so it can run several times for
         // the same n.
         if (n > 0 && (bitset_test(state->call_targets, n) || entry_here)) {
            if (o->pre_instr_cb)
               o->pre_instr_cb(o->cbdata, n, (void *)&words[n]);
            isa_print(&state->print, "\n");
         }
         // Several entry points may share an offset, and each gets its own label. The index
         // advances only on an equal offset, which is why the list has to be sorted by offset.
         while (state->next_entrypoint < state->entrypoints.size() &&
                state->entrypoints[state->next_entrypoint].offset == n) {
            if (o->pre_instr_cb)
               o->pre_instr_cb(o->cbdata, n, (void *)&words[n]);
            isa_print(&state->print, "%s:\n", state->entrypoints[state->next_entrypoint].name);
            state->next_entrypoint++;
         }
         if (bitset_test(state->call_targets, n)) {
            if (o->pre_instr_cb)
               o->pre_instr_cb(o->cbdata, n, (void *)&words[n]);
            isa_print(&state->print, "fxn%d:\n", n);
         }
         if (bitset_test(state->branch_targets, n)) {
            if (o->pre_instr_cb)
               o->pre_instr_cb(o->cbdata, n, (void *)&words[n]);
            isa_print(&state->print, "l%d:\n", n);
         }
      }

      if (o->pre_instr_cb)
         o->pre_instr_cb(o->cbdata, n, (void *)&words[n]);

      const struct isa_bitset *b = find_bitset(state, isa_instructions, words[n]);
      if (!b) {
         if (o->no_match_cb) {
            uint32_t dw[2] = {(uint32_t)words[n], (uint32_t)(words[n] >> 32)};
            o->no_match_cb(state->print.out, dw, 2);
         } else {
            isa_print(&state->print, "no match: %08x%08x\n", (uint32_t)(words[n] >> 32), (uint32_t)words[n]);
         }
         // A word without a match counts as an error and skips the rest of the loop body,
         // including flush_errors, post_instr_cb and the stop test.
         errors++;
         continue;
      }

      struct isa_decode_scope scope = {};
      scope.val = words[n];
      scope.bitset = b;
      scope.state = state;
      state->scope = &scope;
      display(&scope);
      bool had_errors = state->num_errors != 0;
      flush_errors(state);
      if (o->post_instr_cb)
         o->post_instr_cb(o->cbdata, n, (void *)&words[n]);
      isa_print(&state->print, "\n");
      state->scope = nullptr;
      errors = had_errors ? errors + 1 : 0;
      if (state->options.stop)
         break;
   }
}

void
qsc_isa_disasm(void *bin, int sz, FILE *out, const struct qsc_isa_disasm_settings *options)
{
   static const struct qsc_isa_disasm_settings none = {};
   if (!options)
      options = &none;

   struct isa_decode_state *state = new (std::nothrow) isa_decode_state();
   if (!state)
      return;
   // A negative size gives no instructions, and trailing bytes that do not fill an 8-byte word are
   // ignored.
   state->num_instr = sz > 0 ? (unsigned)sz / 8 : 0;
   const uint64_t *words = (const uint64_t *)bin;

   if (options->branch_labels) {
      unsigned nwords = (state->num_instr + 31) / 32;
      state->branch_targets.assign(nwords, 0);
      state->call_targets.assign(nwords, 0);

      /* First pass: only collects the branch targets. */
      FILE *null = fopen("/dev/null", "w");
      struct isa_print_state saved = state->print;
      // The first pass runs with cleared options, so no callback is called and no message is
      // recorded. Its text is thrown away and only the target bits are kept. Entry points are
      // added after it and therefore play no part in it.
      state->options = {};
      state->options.gpu_id = options->gpu_id;
      state->options.branch_labels = true;
      state->print.out = null ? null : tmpfile();
      // Without a stream to write to, the pass is skipped. The real pass still marks targets as it
      // prints branches, so forward targets would get their labels but backward ones would not.
      if (state->print.out) {
         decode(state, words);
         fclose(state->print.out);
      }
      state->print = saved;

      for (unsigned i = 0; i < options->num_entrypoints; i++)
         state->entrypoints.push_back(options->entrypoints[i]);
      // decode walks this list once alongside the instructions, so it must be in offset order.
      // Sorting equal offsets by name keeps the output the same whatever order the caller listed
      // them in.
      std::sort(state->entrypoints.begin(), state->entrypoints.end(),
                [](const qsc_isa_entrypoint &a, const qsc_isa_entrypoint &b) {
                   if (a.offset != b.offset)
                      return a.offset < b.offset;
                   return strcmp(a.name, b.name) < 0;
                });
   }

   state->options = *options;
   state->print.out = out;
   state->print.line_column = 0;
   state->num_errors = 0;
   decode(state, words);
   // The path for unmatched words does not flush, so messages can still be held when the loop
   // ends.
   for (unsigned i = 0; i < state->num_errors; i++)
      free(state->errors[i]);
   delete state;
}

std::string
qsc_isa_disasm_to_string(const uint64_t *words, unsigned count, uint32_t gpu_id, bool branch_labels)
{
   char *buf = nullptr;
   size_t size = 0;
   FILE *f = open_memstream(&buf, &size);
   if (!f)
      return std::string();
   struct qsc_isa_disasm_settings o = {};
   o.gpu_id = gpu_id;
   o.show_errors = true;
   o.branch_labels = branch_labels;
   qsc_isa_disasm((void *)words, (int)(count * 8), f, &o);
   // open_memstream guarantees buf and size only after a flush or close, so the stream is closed
   // before buf is read. The buffer then belongs to this function and has to be freed.
   fclose(f);
   std::string s(buf ? buf : "");
   free(buf);
   return s;
}

const struct isa_bitset *
isa_find_instruction(uint64_t word, uint32_t gpu_id)
{
   struct isa_decode_state state{};
   state.options.gpu_id = gpu_id;
   return find_bitset(&state, isa_instructions, word);
}

unsigned
isa_instructions_named(const char *name, const struct isa_bitset **out, unsigned max)
{
   unsigned n = 0;
   // Several formats can share a name, for instance for different generations. The result is the
   // number stored, so a return value equal to max may mean that there were more.
   for (const struct isa_bitset *const *b = isa_instructions; *b; b++)
      if (!strcmp((*b)->name, name) && n < max)
         out[n++] = *b;
   return n;
}

/* ------------------------------------------------------- field-level encoder */

static bool
fits(uint64_t v, unsigned width, bool is_signed)
{
   if (width >= 64)
      return true;
   // Signed values must arrive sign-extended to 64 bits. For width 5 the range is -16 to 15: -1
   // fits, but 0x1f does not, since it would read back as -1.
   if (is_signed)
      return sign_extend(v, width) == (int64_t)v;
   return !(v >> width);
}

/* A short list kept on the stack: every instruction is encoded through a
 * few of these, and the heap was a large part of the encoder's time. */
template <typename T, unsigned N> struct small_list {
   T inline_items[N];
   std::vector<T> more;
   unsigned n = 0;
   void push(T v)
   {
      // Item N + 1 moves the inline items into the vector, and later pushes go only there. That
      // changes where the items live, so pointers from begin() do not survive a push.
      if (n == N)
         more.assign(inline_items, inline_items + N);
      if (n >= N)
         more.push_back(v);
      else
         inline_items[n] = v;
      n++;
   }
   T *begin() { return n > N ? more.data() : inline_items; }
   T *end() { return begin() + n; }
   T &operator[](unsigned i) { return begin()[i]; }
};

/* The cases that supply a format's stored fields: per level of the format,
 * the first case whose condition holds, then the default case. */
static small_list<const struct isa_case *, 32>
chosen_cases(struct isa_decode_scope *scope)
{
   small_list<const struct isa_case *, 32> out;
   for (const struct isa_bitset *b = scope->bitset; b; b = b->parent) {
      bool chose = false;
      for (unsigned i = 0; i < b->num_cases; i++) {
         const struct isa_case *c = b->cases[i];
         if (c->expr) {
            // Once a level has its conditional case, the remaining conditions of that level are
            // not evaluated. Cases without a condition are added regardless, and chose starts
            // afresh at each parent.
            if (chose || !evaluate_expr(scope, c->expr))
               continue;
            chose = true;
         }
         out.push(c);
      }
   }
   return out;
}

static bool encode_scope(struct isa_decode_scope *scope, const struct isa_encode_fields *enc, uint64_t *word,
                         std::string *error);

/* Messages are built only when packing fails. */
[[gnu::noinline]] static bool
encode_sub(struct isa_decode_scope *scope, const struct isa_field *f, const struct isa_encode_value *ev,
           uint64_t *v, std::string *error)
{
   if (!ev->sub || !ev->sub->bitset) {
      *error = std::string("field ") + f->name + " of " + scope->bitset->name + " needs a sub-format";
      return false;
   }
   bool listed = false;
   // Only a format listed for this field is accepted. Any other could pack without error into bits
   // that the decoder would then read as something else.
   for (const struct isa_bitset *const *b = f->bitsets; *b && !listed; b++)
      listed = *b == ev->sub->bitset;
   if (!listed) {
      *error = std::string(ev->sub->bitset->name) + " is not a form of " + f->name;
      return false;
   }
   if (ev->sub->packed) {
      *v = ev->sub->word;
      return true;
   }
   if (ev->sub->bitset->direct) {
      // Here slot_of is null, so isa_direct_param searches the values of scope->encode.
      // encode_scope and encode_simple therefore have to set scope->encode before they pack any
      // field.
      const struct isa_direct_outer outer = {f->params, scope->encode, nullptr, nullptr, 0, nullptr, 0, nullptr};
      if (ev->sub->bitset->direct(ev->sub->bitset, ev->sub, scope->state->options.gpu_id, &outer, v))
         return true;
   }
   /* every member set here: a cleared scope cost as much as a simple word */
   struct isa_decode_scope child;
   child.parent = scope;
   child.val = 0;
   child.bitset = ev->sub->bitset;
   child.params = f->params;
   child.state = scope->state;
   // encode_scope sets both encode members once it has the child's values in order.
   child.encode = nullptr;
   child.encode_first = nullptr;
   *v = 0;
   return encode_scope(&child, ev->sub, v, error);
}

[[gnu::cold]] static bool
fit_error(struct isa_decode_scope *scope, const struct isa_pack_field *pf, uint64_t v, std::string *error)
{
   char b[32];
   snprintf(b, sizeof(b), "%llx", (unsigned long long)v);
   *error = std::string("value 0x") + b + " does not fit field " + pf->field->name + " of " + scope->bitset->name;
   return false;
}

static inline bool
encode_field(struct isa_decode_scope *scope, const struct isa_pack_field *pf, const struct isa_encode_value *ev,
             uint64_t *word, std::string *error)
{
   uint64_t v = ev->value;
   bool ok;
   // An immediate given as 32 bits is widened first: 0xffffffff with imm32 becomes -1 and fits a
   // 5-bit signed field. Without the flag it is 4294967295 and is refused.
   if (pf->op == ISA_PACK_SINT) {
      if (ev->imm32)
         v = (uint64_t)sign_extend(v, 32);
      ok = fits(v, pf->width, true);
   } else {
      if (pf->op == ISA_PACK_SUB) {
         /* most sub-formats are packed ahead and their field's first
          * candidate: their word without a call */
         const struct isa_encode_fields *sub = ev->sub;
         if (sub && sub->packed && sub->bitset && sub->bitset == pf->field->bitsets[0])
            v = sub->word;
         else if (!encode_sub(scope, pf->field, ev, &v, error))
            return false;
      }
      ok = !(v & ~pf->mask);
   }
   // The fit test comes before the mask, so the mask drops only copies of the sign bit. A signed
   // -1 with width 5 and low 8 becomes 0x1f and is added as 0x1f00. The bits are or-ed in, so they
   // are expected to be clear in the word.
   if (!ok)
      return fit_error(scope, pf, v, error);
   *word |= (v & pf->mask) << pf->low;
   return true;
}

[[gnu::cold]] static bool
no_field_error(const struct isa_bitset *bitset, const struct isa_encode_fields *enc, unsigned k, std::string *error)
{
   /* a numbered value's name is its number's */
   const struct isa_encode_value &v = enc->values[k];
   std::string_view name = v.id != ISA_NAME_NONE ? isa_field_names[v.id] : std::string_view(v.name);
   *error = std::string("no field '") + std::string(name) + "' in the chosen cases of " + bitset->name;
   return false;
}

/* The word of a simple format: every field takes the first value of its name
 * not yet used, as below, without evaluating the conditions, whose results
 * nothing reads. False in *done when the values do not name all the
 * conditions read (the interpreter's way then decides). */
static bool
encode_simple(struct isa_decode_scope *scope, const struct isa_encode_fields *enc, uint64_t *word,
              std::string *error, bool *done)
{
   const struct isa_bitset *bitset = scope->bitset;
   /* The values in the plan's order, one per stored field (as the encoder
    * sets them): each field's first unused value of its name is the next
    * one, all are used, and all the conditions' names are there. */
   if (bitset->conds_stored && enc->count == bitset->num_simple_stored) {
      const struct isa_pack_field *pf = bitset->simple_fields, *end = pf + bitset->num_simple_fields;
      const struct isa_encode_value *v = enc->values;
      // Checks names alone before anything is written, so a mismatch can still fall through to the
      // slower matching below. v stays within the values because count equals the number of stored
      // fields, and v advances once for each of those.
      for (; pf != end; pf++)
         if (pf->op != ISA_PACK_ASSERT && (v++)->id != pf->name_id)
            break;
      if (pf == end) {
         *done = true;
         scope->encode = enc;
         scope->encode_first = nullptr;
         *word = bitset->match;
         v = enc->values;
         for (pf = bitset->simple_fields; pf != end; pf++) {
            if (pf->op == ISA_PACK_ASSERT)
               *word = (*word & pf->clear) | pf->bits;
            else if (!encode_field(scope, pf, v++, word, error))
               return false;
         }
         return true;
      }
   }
   // Holds at most 64 values. encode_scope checks the count before calling, and the used mask
   // below depends on the same limit.
   uint16_t ids[64];
   for (unsigned k = 0; k < enc->count; k++) {
      const struct isa_encode_value &v = enc->values[k];
      ids[k] = v.id != ISA_NAME_NONE ? v.id : (uint16_t)name_id(v.name, strlen(v.name));
   }
   for (unsigned i = 0; i < bitset->num_cond_names; i++) {
      unsigned k = 0;
      while (k < enc->count && ids[k] != bitset->cond_names[i])
         k++;
      // Neither the word nor the scope has been changed yet, so encode_scope can carry on from the
      // start with its general way.
      if (k == enc->count) {
         *done = false;
         return false;
      }
   }
   *done = true;
   scope->encode = enc;
   scope->encode_first = nullptr;
   // Bit k is set once value k has been taken, so when a name is given twice the second field of
   // that name gets the second value.
   uint64_t used = 0;
   *word = bitset->match;
   for (const struct isa_pack_field *pf = bitset->simple_fields, *end = pf + bitset->num_simple_fields; pf != end;
        pf++) {
      if (pf->op == ISA_PACK_ASSERT) {
         *word = (*word & pf->clear) | pf->bits;
         continue;
      }
      for (unsigned k = 0; k < enc->count; k++) {
         if (ids[k] != pf->name_id || (used >> k) & 1)
            continue;
         if (!encode_field(scope, pf, &enc->values[k], word, error))
            return false;
         used |= UINT64_C(1) << k;
         break;
      }
   }
   // For 3 values the full mask is 0b111. A count of 64 needs its own case because shifting by 64
   // is undefined. If the masks differ, some value matched no field; the loop stops at the first
   // such value and reports it.
   for (unsigned k = 0; used != (enc->count == 64 ? ~UINT64_C(0) : (UINT64_C(1) << enc->count) - 1); k++)
      if (!((used >> k) & 1))
         return no_field_error(bitset, enc, k, error);
   return true;
}

/* How an instruction's format was last packed from values of the same names
 * in the same order: the table of each name's first value, and for the
 * cases chosen, each assert and field in the order packed with the place of
 * the value it took. Those depend on nothing else, so the same names and
 * cases pack the same way again; the values and conditions are still read
 * each time. A few formats per thread, since compiles run in parallel. */
namespace {

// Formats with more values than kMemoValues are not remembered, nor are packings with more steps
// than kMemoOps. Places are below 24, so they fit a uint8_t and cannot be confused with
// kMemoAssert.
constexpr unsigned kMemoValues = 24, kMemoOps = 32, kMemoSlots = 32, kMemoPrograms = 2;
constexpr uint8_t kMemoAssert = 0xff;

// The packing steps for one particular choice of cases. At most one conditional and one default
// case are chosen per level, hence two entries for each level in chosen.
struct pack_program {
   unsigned num_chosen;
   const struct isa_pack_case *chosen[2 * isa_max_levels];
   unsigned num_ops;
   const struct isa_pack_field *op_field[kMemoOps];
   uint8_t op_value[kMemoOps]; /* kMemoAssert for an assert */
};

// The memory for one format and one list of names. first depends only on the names, while the
// programs also depend on which cases were chosen, so a few are kept side by side. A fresh entry
// has a null bitset and matches no format.
struct pack_memo {
   const struct isa_bitset *bitset;
   unsigned count;
   uint16_t ids[kMemoValues];
   uint16_t first[std::size(isa_field_names)];
   unsigned num_programs, next_program;
   pack_program programs[kMemoPrograms];
};

thread_local pack_memo pack_memos[kMemoSlots];

pack_memo *
memo_slot(const struct isa_bitset *bitset)
{
   // Each format maps to one fixed slot by its address. Two formats that share a slot replace each
   // other's entry, which costs time but not correctness, because the bitset is compared before an
   // entry is used.
   return &pack_memos[((uintptr_t)bitset / sizeof(struct isa_bitset)) % kMemoSlots];
}

bool
memo_names_match(const pack_memo *m, const struct isa_bitset *bitset, const struct isa_encode_fields *enc)
{
   if (m->bitset != bitset || m->count != enc->count)
      return false;
   // Order matters, not just the set of names, because programs refer to values by place. Values
   // without a number cannot match, since only fully numbered lists are recorded.
   for (unsigned k = 0; k < enc->count; k++)
      if (m->ids[k] != enc->values[k].id)
         return false;
   return true;
}

const pack_program *
memo_program(const pack_memo *m, const struct isa_pack_case *const *chosen, unsigned num_chosen)
{
   for (unsigned i = 0; i < m->num_programs; i++) {
      const pack_program *p = &m->programs[i];
      // Cases are compared by address and in order, so a program is reused only for exactly the
      // same choice of cases.
      if (p->num_chosen == num_chosen && std::equal(chosen, chosen + num_chosen, p->chosen))
         return p;
   }
   return nullptr;
}

} // namespace

/* The memo's way of the packing loop below: the same fields take the
 * values at the same places, and fail as they would. */
static bool
replay_program(struct isa_decode_scope *scope, const pack_program *p, const struct isa_encode_fields *enc,
               uint64_t *word, std::string *error)
{
   // Packs into a local word and stores it only on success. There is no test for unused values: a
   // program is recorded only after a packing that used them all, and the same names and cases use
   // them all again.
   uint64_t w = scope->bitset->match;
   for (unsigned i = 0; i < p->num_ops; i++) {
      const struct isa_pack_field *pf = p->op_field[i];
      if (p->op_value[i] == kMemoAssert)
         w = (w & pf->clear) | pf->bits;
      else if (!encode_field(scope, pf, &enc->values[p->op_value[i]], &w, error))
         return false;
   }
   *word = w;
   return true;
}

static bool
encode_scope(struct isa_decode_scope *scope, const struct isa_encode_fields *enc, uint64_t *word,
             std::string *error)
{
   const struct isa_bitset *bitset = scope->bitset;
   if (!gen_ok(bitset, scope->state->options.gpu_id)) {
      *error = std::string(bitset->name) + " does not exist on this generation";
      return false;
   }
   // A simple format is tried without conditions first. If the values do not cover the names its
   // conditions read, done is false and the general way below takes over.
   if (bitset->simple && enc->count <= 64) {
      bool done;
      bool ok = encode_simple(scope, enc, word, error, &done);
      if (done)
         return ok;
   }
   /* Each name's values in order, chained from its first: a field takes the
    * first one not yet used. Values built without their names' numbers are
    * looked up here; a name the description lacks is never matched. */
   if (enc->count >= ISA_NAME_NONE) {
      *error = std::string("too many values for ") + bitset->name;
      return false;
   }
   /* only the instruction's own format, whose table no other packing
    * reads while it is replaced, and values with their names' numbers */
   pack_memo *memo = !scope->parent && enc->count <= kMemoValues ? memo_slot(bitset) : nullptr;
   bool known = memo && memo_names_match(memo, bitset, enc), numbered = true;
   uint16_t first[std::size(isa_field_names)];
   uint16_t next_inline[64];
   uint8_t used_inline[64] = {};
   std::vector<uint16_t> next_more;
   std::vector<uint8_t> used_more;
   uint16_t *next = next_inline;
   uint8_t *used = used_inline;
   // The inline arrays serve up to 64 values; longer lists use vectors. Both pointers are set
   // before chain() runs, because it writes through next.
   if (enc->count > 64) {
      next_more.resize(enc->count);
      used_more.resize(enc->count);
      next = next_more.data();
      used = used_more.data();
   }
   auto chain = [&] {
      memset(first, 0xff, sizeof(first));
      // Going backwards leaves first at the earliest value and the links ascending. For the names
      // 7, 9, 7 the result is first[7] = 0, next[0] = 2 and first[9] = 1.
      for (unsigned k = enc->count; k-- > 0;) {
         const struct isa_encode_value &v = enc->values[k];
         numbered &= v.id != ISA_NAME_NONE;
         unsigned id = v.id != ISA_NAME_NONE ? v.id : name_id(v.name, strlen(v.name));
         // An unknown name is left off every chain, so no field takes it and the final check
         // reports it.
         if (id == ISA_NAME_NONE) {
            next[k] = ISA_NAME_NONE;
            continue;
         }
         next[k] = first[id];
         first[id] = (uint16_t)k;
      }
   };
   if (!known)
      chain();
   // Conditions read the values through these two members, so they have to be set before the cases
   // are chosen.
   scope->encode = enc;
   scope->encode_first = known ? memo->first : first;

   /* The chosen cases, all conditions first (they are evaluated on the
    * values being encoded, before any sub-format is packed): per level the
    * first case whose condition holds, then the default case. */
   const struct isa_pack_case *chosen[2 * isa_max_levels];
   unsigned num_chosen = 0;
   {
      bool chose = false;
      /* Each condition as the interpreter would answer it at the top of
       * the scope: from the values being encoded when it reads only those,
       * and kept in the scope's results like any other. One met again at
       * another level (the same expression) reads the same values. */
      const struct isa_pack_case *last = nullptr;
      uint64_t last_r = 0;
      const struct isa_pack_case *pc = bitset->pack_cases, *pend = pc + bitset->num_pack_cases;
      for (; pc != pend; pc++) {
         // A default case closes its level. chose is cleared only here, so the plan has to list
         // each level's conditional cases before its default, or a choice would carry over into
         // the parent's conditions.
         if (!pc->c->expr) {
            chosen[num_chosen++] = pc;
            chose = false;
            continue;
         }
         if (chose)
            continue;
         bool applies;
         // last is set only for a condition that its fast form answered, so a null fast cannot
         // match here. The result also goes into the cache under this expression, so a later
         // evaluate_expr in this scope finds it.
         if (last && pc->fast == last->fast) {
            scope->cache.push_back({pc->c->expr, last_r});
            applies = last_r != 0;
         } else if (pc->fast &&
                    pc->fast(scope->encode_first, enc->values, scope->state->options.gpu_id, scope, &last_r)) {
            scope->cache.push_back({pc->c->expr, last_r});
            last = pc;
            applies = last_r != 0;
         } else {
            // The general way, when there is no fast form or it could not answer from the values.
            applies = evaluate_expr(scope, pc->c->expr) != 0;
         }
         if (!applies)
            continue;
         chose = true;
         chosen[num_chosen++] = pc;
      }
   }
   // The conditions have just been evaluated on the current values; only the assignment of values
   // to fields is reused. If this choice of cases is new, chain() has to run after all, because
   // the memo keeps first but not the links between repeated names.
   if (known) {
      if (const pack_program *p = memo_program(memo, chosen, num_chosen))
         return replay_program(scope, p, enc, word, error);
      chain();
   }

   /* the packing below, recorded for the memo while it has room */
   pack_program rec;
   rec.num_ops = 0;
   bool recording = memo && numbered;
   auto record = [&](const struct isa_pack_field *pf, uint8_t k) {
      // A packing with too many steps is still finished, but no longer recorded.
      if (rec.num_ops == kMemoOps) {
         recording = false;
         return;
      }
      rec.op_field[rec.num_ops] = pf;
      rec.op_value[rec.num_ops++] = k;
   };

   *word = bitset->match;
   bool shown = false;
   unsigned num_used = 0;
   for (unsigned i = 0; i < num_chosen; i++) {
      const struct isa_pack_case *pc = chosen[i];
      for (const struct isa_pack_field *pf = pc->fields, *end = pf + pc->num_fields; pf != end; pf++) {
         if (pf->op == ISA_PACK_ASSERT) {
            /* asserts hold for the cases the decoder checks: those up to
             * the one whose template it prints */
            if (!shown) {
               *word = (*word & pf->clear) | pf->bits;
               record(pf, kMemoAssert);
            }
            continue;
         }
         // Takes the first value of this name that no earlier field has used. If there is none,
         // the field keeps the bits it has from match and the asserts, and that is not an error.
         for (unsigned k = first[pf->name_id]; k != ISA_NAME_NONE; k = next[k]) {
            if (used[k])
               continue;
            if (!encode_field(scope, pf, &enc->values[k], word, error))
               return false;
            record(pf, (uint8_t)k);
            used[k] = true;
            num_used++;
            break;
         }
      }
      // Set after the case's fields, so the asserts of the case that has the template still take
      // effect and those of later cases do not. Stored fields are packed from all chosen cases
      // either way.
      if (pc->c->display)
         shown = true;
   }
   // The count avoids the scan in the usual case where every value was used. A value left over
   // means that its name is unknown, belongs to a case that was not chosen, or was given too
   // often.
   for (unsigned k = 0; num_used < enc->count && k < enc->count; k++)
      if (!used[k])
         return no_field_error(bitset, enc, k, error);
   if (recording) {
      // A new list of names takes over the slot and drops its old programs, whose places would
      // refer to other values. This happens only after a successful packing. scope->encode_first
      // points at the local table in that case, so replacing memo->first does not disturb it.
      if (!known) {
         memo->bitset = bitset;
         memo->count = enc->count;
         for (unsigned k = 0; k < enc->count; k++)
            memo->ids[k] = enc->values[k].id;
         memcpy(memo->first, first, sizeof(first));
         memo->num_programs = 0;
         memo->next_program = 0;
      }
      pack_program *slot;
      if (memo->num_programs < kMemoPrograms) {
         slot = &memo->programs[memo->num_programs++];
      } else {
         // With both places taken, they are replaced in turn.
         slot = &memo->programs[memo->next_program];
         memo->next_program = (memo->next_program + 1) % kMemoPrograms;
      }
      slot->num_chosen = num_chosen;
      std::copy(chosen, chosen + num_chosen, slot->chosen);
      slot->num_ops = rec.num_ops;
      std::copy(rec.op_field, rec.op_field + rec.num_ops, slot->op_field);
      std::copy(rec.op_value, rec.op_value + rec.num_ops, slot->op_value);
   }
   return true;
}

/* A sub-format one of the listed ones, packed before or by its own straight-line packer. */
static inline bool
pack_listed_sub(const struct isa_encode_fields *sub, const struct isa_bitset *const *list,
                const struct isa_direct_outer *outer, uint32_t gpu_id, uint64_t *word)
{
   if (!sub || !sub->bitset)
      return false;
   // The same membership test as in encode_sub, but without a message: returning false hands the
   // values to the packer, which builds the error text.
   bool listed = false;
   for (const struct isa_bitset *const *b = list; *b && !listed; b++)
      listed = *b == sub->bitset;
   if (!listed)
      return false;
   if (sub->packed) {
      *word = sub->word;
      return true;
   }
   if (!sub->bitset->direct)
      return false;
   return sub->bitset->direct(sub->bitset, sub, gpu_id, outer, word);
}

bool
isa_direct_sub(const struct isa_encode_value *ev, const struct isa_bitset *const *list,
               const struct isa_field_params *params, const struct isa_encode_fields *parent,
               const uint8_t *slot_of, const struct isa_encode_value *const *slots, uint64_t have,
               const struct isa_leaf_value *derived, unsigned num_derived, uint32_t gpu_id, uint64_t *word)
{
   // Passes the slots along with parent, so a parameter of the sub-format is looked up by slot
   // instead of by searching the parent's values.
   const struct isa_direct_outer outer = {params, parent, slot_of, slots, have, derived, num_derived, nullptr};
   return pack_listed_sub(ev->sub, list, &outer, gpu_id, word);
}

bool
isa_values_sub(const struct isa_encode_fields *sub, const struct isa_bitset *const *list,
               const struct isa_field_params *params, const uint8_t *slot_of, const uint64_t *values, uint64_t have,
               const struct isa_leaf_value *derived, unsigned num_derived, uint32_t gpu_id, uint64_t *word)
{
   // parent and slots are null here because the values array replaces both. isa_direct_param
   // accepts a null parent only when values is set.
   const struct isa_direct_outer outer = {params, nullptr, slot_of, nullptr, have, derived, num_derived, values};
   return pack_listed_sub(sub, list, &outer, gpu_id, word);
}

bool
isa_encode_bitset(const struct isa_encode_fields *fields, uint32_t gpu_id, uint64_t *word, std::string *error)
{
   /* the straight-line packing when it covers the values: no scope */
   const struct isa_bitset *b = fields->bitset;
   // A false result may mean an error or merely a combination this code does not cover. Either way
   // the general packer runs from the start, and it alone writes the message.
   if (b && b->direct && b->direct(b, fields, gpu_id, nullptr, word))
      return true;
   struct isa_decode_state state{};
   state.options.gpu_id = gpu_id;
   struct isa_decode_scope scope;
   scope.parent = nullptr;
   scope.val = 0;
   scope.bitset = fields->bitset;
   scope.params = nullptr;
   scope.state = &state;
   scope.encode = nullptr;
   scope.encode_first = nullptr;
   state.scope = &scope;
   uint64_t w = 0;
   std::string err;
   bool ok = encode_scope(&scope, fields, &w, &err);
   for (unsigned i = 0; i < state.num_errors; i++)
      free(state.errors[i]);
   if (!ok) {
      // The caller may pass no error string, whereas the functions below write to theirs without a
      // check; the local err makes that possible.
      if (error)
         *error = err;
      return false;
   }
   *word = w;
   return true;
}

/* The ordered way of encode_simple without a scope: that way reads no
 * condition and no other scope, so the word is the one it makes. */
bool
isa_encode_prepack(struct isa_encode_fields *fields, uint32_t gpu_id)
{
   // Cleared before any test, so a word from earlier values cannot remain in use after the values
   // change and this attempt fails.
   fields->packed = false;
   const struct isa_bitset *bitset = fields->bitset;
   if (!bitset || !bitset->simple || !bitset->conds_stored || fields->count != bitset->num_simple_stored ||
       fields->count > 64 || !gen_ok(bitset, gpu_id))
      return false;
   // The generated code replaces only the loop below. The tests on count and generation above have
   // to pass first, since it relies on them.
   if (bitset->prepack)
      return bitset->prepack(bitset, fields);
   uint64_t word = bitset->match;
   const struct isa_encode_value *v = fields->values;
   for (const struct isa_pack_field *pf = bitset->simple_fields, *end = pf + bitset->num_simple_fields; pf != end;
        pf++) {
      if (pf->op == ISA_PACK_ASSERT) {
         word = (word & pf->clear) | pf->bits;
         continue;
      }
      if (v->id != pf->name_id)
         return false;
      uint64_t x = v->value;
      bool ok;
      if (pf->op == ISA_PACK_SINT) {
         if (v->imm32)
            x = (uint64_t)sign_extend(x, 32);
         ok = fits(x, pf->width, true);
      } else {
         if (pf->op == ISA_PACK_SUB) {
            const struct isa_encode_fields *sub = v->sub;
            // A sub-format that is not packed yet may need values from this format, so its word
            // cannot be taken here; the packer then does the whole job.
            if (!sub || !sub->bitset || !sub->packed)
               return false;
            bool listed = false;
            for (const struct isa_bitset *const *b = pf->field->bitsets; *b && !listed; b++)
               listed = *b == sub->bitset;
            if (!listed)
               return false;
            x = sub->word;
         }
         ok = !(x & ~pf->mask);
      }
      if (!ok)
         return false;
      word |= (x & pf->mask) << pf->low;
      v++;
   }
   // word and packed are set together and only at the end, so an early return leaves the fields
   // marked as not packed.
   fields->word = word;
   fields->packed = true;
   return true;
}

/* isa_encode_prepack's way for values whose sub-formats are packed, from a
 * plain array: a sub-format of a register or a constant is packed as it is
 * set, and one holding only such a sub-format and flags too. */
bool
isa_encode_pack_leaf(const struct isa_bitset *bitset, const struct isa_leaf_value *values, unsigned count,
                     uint32_t gpu_id, uint64_t *word)
{
   // A count that differs from the number of stored fields is refused here, which keeps v inside
   // the array in the loop below, as it advances once per stored field.
   if (!bitset->simple || !bitset->conds_stored || count != bitset->num_simple_stored || !gen_ok(bitset, gpu_id))
      return false;
   if (bitset->pack_leaf)
      return bitset->pack_leaf(bitset, values, word);
   uint64_t w = bitset->match;
   const struct isa_leaf_value *v = values;
   for (const struct isa_pack_field *pf = bitset->simple_fields, *end = pf + bitset->num_simple_fields; pf != end;
        pf++) {
      if (pf->op == ISA_PACK_ASSERT) {
         w = (w & pf->clear) | pf->bits;
         continue;
      }
      if (v->id != pf->name_id)
         return false;
      if (pf->op == ISA_PACK_SUB) {
         bool listed = false;
         // A null sub leaves listed false, so a sub-format field without its format is refused.
         // The value itself is already the packed word and is only checked for width.
         for (const struct isa_bitset *const *b = pf->field->bitsets; v->sub && *b && !listed; b++)
            listed = *b == v->sub;
         if (!listed)
            return false;
      }
      uint64_t x = v->value;
      // There is no imm32 flag here, so signed values must already be sign-extended: for an 8-bit
      // signed field -1 is accepted and 0xff is not.
      if (pf->op == ISA_PACK_SINT ? !fits(x, pf->width, true) : (x & ~pf->mask) != 0)
         return false;
      w |= (x & pf->mask) << pf->low;
      v++;
   }
   *word = w;
   return true;
}

/* --------------------------------------------------------- field extraction */

static bool
extract(struct isa_decode_scope *scope, struct isa_decoded_fields *out, std::string *error)
{
   // Turns a word back into named values in the form isa_encode_bitset takes. out has to start
   // empty, because names already in it would be treated as duplicates and skipped.
   const struct isa_bitset *bitset = scope->bitset;
   for (const struct isa_case *c : chosen_cases(scope)) {
      {
         for (unsigned j = 0; j < c->num_fields; j++) {
            const struct isa_field *f = &c->fields[j];
            // Derived fields and asserts are left out: the first are computed from other fields
            // and the second are set by the format, so neither is taken as a value when encoding.
            if (f->expr || f->type == ISA_TYPE_ASSERT)
               continue;
            // Where several chosen cases hold the same name, the first one wins, in the order of
            // chosen_cases: a format before its parents, and a conditional case before the
            // default.
            bool dup = false;
            for (const auto &n : out->names)
               dup |= n == f->name;
            if (dup)
               continue;
            uint64_t v = bits(scope->val, f->low, f->high);
            unsigned width = f->high - f->low + 1;
            struct isa_encode_value ev = {nullptr, v, nullptr, false, f->name_id};
            // Sign-extended so that the value passes the signed fit test when it is packed again:
            // a 5-bit 0x1f becomes -1.
            if (f->type == ISA_TYPE_INT || f->type == ISA_TYPE_OFFSET || f->type == ISA_TYPE_BRANCH)
               ev.value = (uint64_t)sign_extend(v, width);
            out->names.push_back(f->name);
            if (f->type == ISA_TYPE_BITSET) {
               const struct isa_bitset *sb = find_bitset(scope->state, f->bitsets, v);
               if (!sb) {
                  *error = std::string("no form of ") + f->name + " in " + bitset->name;
                  return false;
               }
               // subs is a deque because adding to its end does not move existing elements. ev.sub
               // points into one of them and has to stay valid while further sub-formats are
               // added.
               out->subs.emplace_back();
               struct isa_decoded_fields *sub = &out->subs.back();
               struct isa_decode_scope child = {};
               child.parent = scope;
               child.val = v;
               child.bitset = sb;
               child.params = f->params;
               child.state = scope->state;
               if (!extract(&child, sub, error))
                  return false;
               ev.sub = &sub->fields;
            }
            out->values.push_back(ev);
         }
      }
   }
   // The pointers refer to strings and values owned by out, so the result is usable only as long
   // as out exists. A copy of the struct would still point into the original. They are set after
   // the loop, when the values no longer move.
   for (size_t k = 0; k < out->values.size(); k++)
      out->values[k].name = out->names[k].c_str();
   out->fields.bitset = bitset;
   out->fields.count = (unsigned)out->values.size();
   out->fields.values = out->values.data();
   return true;
}

bool
isa_decode_fields(uint64_t word, uint32_t gpu_id, const struct isa_bitset *bitset,
                  struct isa_decoded_fields *out, std::string *error)
{
   struct isa_decode_state state{};
   state.options.gpu_id = gpu_id;
   // A format given by the caller is taken as it is, without testing that the word matches it.
   // Only a null bitset leads to a search, and a conflict between two instructions then counts as
   // no match.
   if (!bitset)
      bitset = find_bitset(&state, isa_instructions, word);
   for (unsigned i = 0; i < state.num_errors; i++)
      free(state.errors[i]);
   state.num_errors = 0;
   if (!bitset) {
      *error = "no instruction matches";
      return false;
   }
   struct isa_decode_scope scope = {};
   scope.val = word;
   scope.bitset = bitset;
   scope.state = &state;
   state.scope = &scope;
   return extract(&scope, out, error);
}
