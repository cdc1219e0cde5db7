// The IR text printer. Every string that comes from the shader (names,
// labels, debug file names) is written as a "%s" argument, never as a format.
#include "compiler/pyr/pyr_print.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "compiler/pyr/pyr_io.h"
#include "util/float8.h"
#include "util/format/u_format.h"
#include "util/half_float.h"
#include "util/memstream.h"
#include "util/zuna_blake3.h"

namespace {

// Writes shaders and single instructions as readable IR text, and works out which values are used
// as float or as integer. Whole shaders go through _pyr_print_shader_annotated, which prints the
// header, the shader variables and then each function down through control flow, blocks,
// instructions and sources. print_state travels along with the output, the name tables and the
// layout of the current function or block. print_function_impl runs pyr_gather_types before the
// body, so that constants print in the reading their uses suggest. pyr_print_instr enters at
// print_instr with a mostly zero state, which is why the helpers accept missing tables.
struct print_state {
  FILE *fp;
  pyr_shader *shader;
  hash_table *ht;     // object -> printed name
  set *syms;          // names in use
  unsigned index;     // counter of generated names
  // Optional extra text by object, supplied by the caller. Printing an entry removes it, so what
  // remains afterwards belongs to objects that were not printed.
  hash_table *annotations;
  // Text in front of a def index, "%" or "ssa_"; print_def and print_src share it so that a use
  // reads like its definition.
  const char *def_prefix;
  // One bit per def index. print_function_impl allocates both sets and clears the pointers after
  // freeing them; bit_test reads a null set as not set.
  uint32_t *float_types;
  uint32_t *int_types;
  // Sorted predecessors of the block being printed, borrowed by its phis. Null outside
  // print_block, where a phi has to fetch its own list.
  pyr_block **preds;
  // Holds ssa_alloc of the current function and sets the width of the index column. Zero turns the
  // alignment in print_def off.
  unsigned max_dest_index;
  bool print_divergence;
  // Spaces that put an instruction without a result under the text that follows " = " in its
  // neighbours. Zero in a block where no instruction has a result.
  int padding_for_no_dest;
  // Switches print_instr from printing debug locations to storing text positions in the debug
  // info.
  bool gather_debug_positions;
  // The debug record whose location line was printed last, kept so that a run of instructions from
  // the same place gets one line.
  pyr_instr_debug_info *last_debug;
};

// Components of a scalar, vector or matrix type, 0 for anything else.
unsigned type_components(const glsl_type *t)
{
  // Columns times rows, so a 3x3 matrix gives 9; a column count of 0 is taken as 1. The comparison
  // relies on the numeric base types being numbered up to GLSL_TYPE_BOOL.
  return glsl_get_base_type(t) <= GLSL_TYPE_BOOL ? t->vector_elements * std::max<unsigned>(t->matrix_columns, 1) : 0;
}

char *strndup_ctx(void *ctx, const char *buf, size_t size)
{
  // Copies size bytes into memory owned by ctx and adds the terminator, hence size + 1. Returns
  // null if the allocation fails.
  char *out = (char *)ralloc_size(ctx, size + 1);
  if (out) {
    // With size 0 the buffer may be null, which memcpy does not allow even for zero bytes.
    if (size)
      memcpy(out, buf, size);
    out[size] = 0;
  }
  return out;
}

// The letter of component c in a value of n components; components past the
// letters (only in malformed IR) print as '?'.
char component_letter(unsigned n, unsigned c)
{
  // Up to four components use xyzw, wider values a to p. The letter set follows the width of the
  // whole value, so component 1 is 'y' in a vec4 but 'b' in a vec8.
  if (n <= 4)
    return c < 4 ? "xyzw"[c] : '?';
  return c < 16 ? "abcdefghijklmnop"[c] : '?';
}

// Accepts a null set, so constants can be printed without gathered types. bit_set has no such
// check and needs a real set.
inline bool bit_test(const uint32_t *set, unsigned i) { return set && (set[i / 32] >> (i % 32)) & 1; }
inline void bit_set(uint32_t *set, unsigned i) { set[i / 32] |= 1u << (i % 32); }

unsigned count_digits(unsigned n)
{
  // Starting at 1 makes 0 count as one digit, the way it prints.
  unsigned d = 1;
  while (n >= 10) {
    n /= 10;
    d++;
  }
  return d;
}

void print_indent(unsigned depth, FILE *fp)
{
  for (unsigned i = 0; i < depth; i++)
    fputs("    ", fp);
}

// Gives an object one printed name for the whole run. The first object with a given name keeps it
// and later ones get a counter: two variables called "color" print as "color" and, if the counter
// is at 0, "color#0". Objects with a null or empty name use the fallback with a counter.
const char *get_name(const void *obj, const char *name, const char *fallback, print_state *st)
{
  // Without name tables nothing can be remembered, so the plain name is printed and duplicates are
  // not told apart.
  if (!st->ht)
    return name ? name : "unnamed";
  if (hash_table_entry *e = _zuna_hash_table_search(st->ht, obj))
    return (const char *)e->data;
  const char *out;
  if (name && name[0] && !_zuna_set_search(st->syms, name)) {
    out = name;
    // The set stores the pointer itself, so the object's name has to live as long as the print
    // run.
    _zuna_set_add(st->syms, name);
  } else {
    // The string is allocated under syms and goes away with the tables; it must not be kept after
    // printing.
    out = ralloc_asprintf(st->syms, "%s#%u", name && name[0] ? name : fallback, st->index++);
  }
  _zuna_hash_table_insert(st->ht, obj, (void *)out);
  return out;
}

const char *type_name(const glsl_type *t, print_state *st)
{
  // Types go through the same tables as variables, so a variable that shares the name of a type
  // already printed gets a counter as well.
  return get_name(t, glsl_get_type_name(t), "type", st);
}

const char *sampler_dim_name(unsigned dim)
{
  static const char *const names[] = {"1D",  "2D",       "3D",      "Cube",    "Rect",
                                      "Buf", "External", "2D-MSAA", "Subpass", "Subpass-MSAA"};
  return dim < 10 ? names[dim] : "UNKNOWN";
}

const char *format_name(unsigned format)
{
  // The range check keeps a format number from malformed IR away from the description lookup.
  return format < PIPE_FORMAT_COUNT ? util_format_description(pipe_format(format))->name : "???";
}

void print_alu_type(pyr_alu_type type, FILE *fp)
{
  const char *base;
  switch (pyr_alu_type_get_base_type(type)) {
  case pyr_type_int: base = "int"; break;
  case pyr_type_uint: base = "uint"; break;
  case pyr_type_bool: base = "bool"; break;
  case pyr_type_float: base = "float"; break;
  default: base = "invalid"; break;
  }
  // A type without a bit size prints its base name alone, "float" rather than "float0".
  if (unsigned size = pyr_alu_type_get_type_size(type))
    fprintf(fp, "%s%u", base, size);
  else
    fputs(base, fp);
}

// ---------------------------------------------------------------------------
// Values, sources, constants

void print_def(const pyr_def *def, print_state *st)
{
  FILE *fp = st->fp;
  static const char *const sizes[] = {"x??", "   ", "x2 ", "x3 ", "x4 ", "x5 ", "x??", "x??", "x8 "};
  const char *suffix = def->num_components == 16 ? "x16"
                       : def->num_components <= 8 ? sizes[def->num_components]
                                                  : "x??";
  int pad = 0;
  if (st->max_dest_index) {
    // Right-aligns the index. With max_dest_index 120 and index 7 the pad is 3 - 1 = 2, and one
    // separating space makes 3. Bit sizes below 9 have one digit instead of two and get one more
    // space.
    pad = int(count_digits(st->max_dest_index)) - int(count_digits(def->index));
    // An index with more digits than the expected maximum would give a negative width, which
    // printf takes as left alignment.
    pad = std::max(pad, 0);
  }
  pad += 1 + (def->bit_size < 9 ? 1 : 0);
  fprintf(fp, "%s%u%s%*s%s%u", st->print_divergence ? (def->divergent ? "div " : "con ") : "",
          def->bit_size, suffix, pad, "", st->def_prefix, def->index);
  pyr_instr_debug_info *di = pyr_instr_get_debug_info(pyr_def_instr(def));
  if (di && di->variable_name)
    fprintf(fp, ".%s", di->variable_name);
}

void print_float(double v, FILE *fp)
{
  // Large values switch to exponent form to stay short: 2500000 prints as 2.500000e+06, while
  // 999999 prints as 999999.000000.
  fprintf(fp, std::fabs(v) >= 1000000.0 ? "%e" : "%f", v);
}

// Tells whether a signed reading adds information. The sign is taken at the constant's own width,
// so 0xff counts as -1 in 8 bits but as 255 in 32.
bool any_negative(const pyr_load_const_instr *lc)
{
  for (unsigned i = 0; i < lc->def.num_components; i++)
    if (pyr_const_value_as_int(lc->value[i], lc->def.bit_size) < 0)
      return true;
  return false;
}

// Prints a constant in one form when the hint names a type. With no type it prints hex first and
// adds the float, signed and unsigned readings that the gathered types leave possible.
void print_const_from_load(const pyr_load_const_instr *lc, print_state *st, pyr_alu_type hint)
{
  FILE *fp = st->fp;
  unsigned n = lc->def.num_components, bits = lc->def.bit_size;
  pyr_alu_type base = pyr_alu_type_get_base_type(hint);
  fputc('(', fp);
  // One-bit constants print as true or false whatever the hint, since no other reading of them is
  // useful.
  if (base == pyr_type_bool || bits == 1) {
    for (unsigned i = 0; i < n; i++)
      fprintf(fp, "%s%s", i ? ", " : "",
              pyr_const_value_as_uint(lc->value[i], bits) ? "true" : "false");
  } else if (base == pyr_type_float) {
    for (unsigned i = 0; i < n; i++) {
      if (i)
        fputs(", ", fp);
      print_float(pyr_const_value_as_float(lc->value[i], bits), fp);
    }
  } else if (base == pyr_type_int || base == pyr_type_uint) {
    for (unsigned i = 0; i < n; i++) {
      // The 64-bit case has its own format because the other branch narrows the value to unsigned.
      if (bits == 64)
        fprintf(fp, "%s0x%" PRIx64, i ? ", " : "", lc->value[i].u64);
      else
        fprintf(fp, "%s0x%x", i ? ", " : "", unsigned(pyr_const_value_as_uint(lc->value[i], bits)));
    }
  } else {
    for (unsigned i = 0; i < n; i++) {
      if (i)
        fputs(", ", fp);
      // The hex width follows the bit size, so leading zeros show how wide the constant is: 1
      // prints as 0x0001 in 16 bits and as 0x00000001 in 32.
      uint64_t v = pyr_const_value_as_uint(lc->value[i], bits);
      switch (bits) {
      case 64: fprintf(fp, "0x%016" PRIx64, v); break;
      case 32: fprintf(fp, "0x%08x", unsigned(v)); break;
      case 16: fprintf(fp, "0x%04x", unsigned(v)); break;
      default: fprintf(fp, "0x%02x", unsigned(v)); break;
      }
    }
    // A vector closes its list and opens a new one for each reading, as in (0x1, 0x2) = (1.0, 2.0)
    // in outline; a scalar just chains with " = ".
    const char *sep = n > 1 ? ") = (" : " = ";
    bool has_sets = st->float_types && st->int_types;
    unsigned idx = lc->def.index;
    bool is_float = has_sets && bit_test(st->float_types, idx);
    bool is_int = has_sets && bit_test(st->int_types, idx);
    // The float reading is left out when the uses are known to be integer alone. A def with
    // neither bit set, or both, keeps it, as does a print without type sets.
    if ((bits == 16 || bits == 32 || bits == 64) && (!has_sets || is_float || !is_int)) {
      fputs(sep, fp);
      for (unsigned i = 0; i < n; i++) {
        if (i)
          fputs(", ", fp);
        print_float(pyr_const_value_as_float(lc->value[i], bits), fp);
      }
    }
    // Decimal readings, signed or unsigned.
    auto decimals = [&](bool is_signed) {
      fputs(sep, fp);
      for (unsigned i = 0; i < n; i++) {
        if (i)
          fputs(", ", fp);
        if (is_signed && bits == 64)
          fprintf(fp, "%+" PRIi64, pyr_const_value_as_int(lc->value[i], bits));
        else if (is_signed)
          fprintf(fp, "%+d", int(pyr_const_value_as_int(lc->value[i], bits)));
        else
          fprintf(fp, "%" PRIu64, pyr_const_value_as_uint(lc->value[i], bits));
      }
    };
    // The signed reading appears when some component is negative, unless the uses are known to be
    // float alone.
    if (any_negative(lc) && (!has_sets || is_int || !is_float))
      decimals(true);
    bool above_nine = false;
    // Up to 9 the hex and decimal digits are the same, so a decimal reading would repeat what is
    // already there.
    for (unsigned i = 0; i < n; i++)
      above_nine |= pyr_const_value_as_uint(lc->value[i], bits) > 9;
    // For a 32-bit 0x3f800000 with unknown uses the result is (0x3f800000 = 1.000000 =
    // 1065353216). If the uses are float alone, the last part is dropped.
    if (above_nine && !(is_float && !is_int))
      decimals(false);
  }
  fputc(')', fp);
}

void print_src(const pyr_src *src, print_state *st, pyr_alu_type hint)
{
  FILE *fp = st->fp;
  pyr_def *def = src->def;
  pyr_instr *parent = pyr_def_instr(def);
  fprintf(fp, "%s%u", st->def_prefix, def->index);
  pyr_instr_debug_info *di = pyr_instr_get_debug_info(parent);
  if (di && di->variable_name)
    fprintf(fp, ".%s", di->variable_name);
  // Constants are repeated at each use, so a line can be read without looking up the load_const.
  if (parent->type == pyr_instr_type_load_const) {
    // With no type from the instruction, the gathered uses decide: float if that is the sole kind
    // seen, otherwise uint, which prints as hex. A source therefore shows one reading, unlike the
    // load_const itself.
    if (!pyr_alu_type_get_base_type(hint)) {
      bool f = bit_test(st->float_types, def->index), i = bit_test(st->int_types, def->index);
      hint = f && !i ? pyr_type_float : pyr_type_uint;
    }
    fputc(' ', fp);
    print_const_from_load(pyr_instr_as_load_const(parent), st, hint);
  }
}

void print_alu_src(const pyr_alu_instr *alu, unsigned s, print_state *st)
{
  FILE *fp = st->fp;
  const pyr_alu_src *src = &alu->src[s];
  print_src(&src->src, st, pyr_op_infos[alu->op].input_types[s]);
  unsigned n = pyr_ssa_alu_instr_src_components(alu, s);
  unsigned value_comps = src->src.def->num_components;
  // A swizzle is left out when it reads the whole value in order. Reading xyz of a vec4 is still
  // printed, because n is 3 and the value has 4 components.
  bool trivial = n == value_comps;
  for (unsigned i = 0; trivial && i < n; i++)
    trivial = src->swizzle[i] == i;
  if (trivial)
    return;
  fputc('.', fp);
  // Letters follow the width of the source value, not the number of components read, so a swizzle
  // on an 8-component value uses a to h.
  for (unsigned i = 0; i < n; i++)
    fputc(component_letter(value_comps, src->swizzle[i]), fp);
}

} // namespace

// Prints the exactness part and then the preserve part, joined by a comma when both are present.
// With no matching flag it prints nothing.
void print_fp_math_ctrl(unsigned flags, FILE *fp)
{
  if (flags & pyr_fp_exact) {
    // pyr_fp_exact is a mask of several bits. The full mask prints as "exact"; a partial one
    // prints the first restriction that matches in this order.
    if ((flags & pyr_fp_exact) == pyr_fp_exact)
      fputs("exact", fp);
    else if (flags & pyr_fp_no_contract)
      fputs("no-contract", fp);
    else if (flags & pyr_fp_no_reassoc)
      fputs("no-reassoc", fp);
    else
      fputs("no-transform", fp);
    if (flags & pyr_fp_preserve_all)
      fputs(", ", fp);
  }
  if (flags & pyr_fp_preserve_all) {
    fputs("preserve:", fp);
    bool first = true;
    // Entry i names flag bit i, so the table relies on the three preserve flags being bits 0 to 2.
    static const char *const names[] = {"sz", "inf", "nan"};
    for (unsigned i = 0; i < 3; i++) {
      if (flags & (1u << i)) {
        fprintf(fp, "%s%s", first ? "" : ",", names[i]);
        first = false;
      }
    }
  }
}

namespace {

// ---------------------------------------------------------------------------
// Modes and locations

const char *mode_name(uint32_t mode, bool want_local)
{
  // The single modes come first and are matched by equality. A combination of bits reaches the
  // default case, which recognizes a subset of the generic modes.
  switch (mode) {
  case 0: return "";
  case pyr_var_system_value: return "system";
  case pyr_var_uniform: return "uniform";
  case pyr_var_shader_in: return "shader_in";
  case pyr_var_shader_out: return "shader_out";
  case pyr_var_image: return "image";
  case pyr_var_shader_call_data: return "shader_call_data";
  case pyr_var_ray_hit_attrib: return "ray_hit_attrib";
  case pyr_var_mem_ubo: return "ubo";
  case pyr_var_mem_push_const: return "push_const";
  case pyr_var_mem_ssbo: return "ssbo";
  case pyr_var_mem_constant: return "constant";
  case pyr_var_mem_task_payload: return "task_payload";
  case pyr_var_mem_node_payload: return "node_payload";
  case pyr_var_mem_node_payload_in: return "node_payload_in";
  case pyr_var_mem_pixel_local_in: return "pixel_local_in";
  case pyr_var_mem_pixel_local_out: return "pixel_local_out";
  case pyr_var_mem_pixel_local: return "pixel_local";
  case pyr_var_resource_heap: return "resource_heap";
  case pyr_var_sampler_heap: return "sampler_heap";
  // Temporaries are named for deref modes but left blank in declarations, where print_var_decl
  // passes want_local as false.
  case pyr_var_shader_temp: return want_local ? "shader_temp" : "";
  case pyr_var_function_temp: return want_local ? "function_temp" : "";
  case pyr_var_mem_shared: return "shared";
  case pyr_var_mem_global: return "global";
  default:
    return (mode & pyr_var_mem_generic) == mode ? "generic" : "";
  }
}

void print_modes(uint32_t modes, FILE *fp)
{
  bool first = true;
  // Goes bit by bit, so mode_name sees single modes here and a deref with several possible modes
  // prints them joined by '|'.
  for (unsigned b = 0; b < 26; b++) {
    if (modes & (1u << b)) {
      fprintf(fp, "%s%s", first ? "" : "|", mode_name(1u << b, true));
      first = false;
    }
  }
}

// Turns a location into a name where mode and stage give it a meaning, and otherwise into a
// number. The result may point into buf, so buf has to stay alive until the string is printed. buf
// holds three characters and the terminator.
const char *get_location_str(int location, unsigned stage, uint32_t mode, char buf[4])
{
  if (mode == pyr_var_system_value)
    return gl_system_value_name(unsigned(location));
  if (mode == pyr_var_shader_in || mode == pyr_var_shader_out) {
    bool in = mode == pyr_var_shader_in;
    switch (stage) {
    case ZUNA_SHADER_TESS_CTRL:
    case ZUNA_SHADER_TESS_EVAL:
    case ZUNA_SHADER_GEOMETRY:
    case ZUNA_SHADER_TASK:
    case ZUNA_SHADER_MESH:
      return gl_varying_slot_name_for_stage(unsigned(location), zuna_shader_stage(stage));
    case ZUNA_SHADER_VERTEX:
      // The two ends of the pipeline differ from the stages between: vertex inputs are attributes
      // and fragment outputs are results, while their other side uses varying slots.
      return in ? gl_vert_attrib_name(unsigned(location))
                : gl_varying_slot_name_for_stage(unsigned(location), zuna_shader_stage(stage));
    case ZUNA_SHADER_FRAGMENT:
      return in ? gl_varying_slot_name_for_stage(unsigned(location), zuna_shader_stage(stage))
                : gl_frag_result_name(unsigned(location));
    // Other stages, including the ~0u passed when there is no shader, fall through to the plain
    // number.
    default:
      break;
    }
  }
  if (location == -1)
    return "~0";
  snprintf(buf, 4, "%d", location);
  return buf;
}

// ---------------------------------------------------------------------------
// Variable declarations

void print_constant(const pyr_constant *c, const glsl_type *type, print_state *st);

void print_constant_values(const pyr_constant *c, const glsl_type *type, FILE *fp)
{
  unsigned n = glsl_get_vector_elements(type);
  // The bound of 16 keeps the index inside the constant's value array even if the type claims more
  // elements.
  for (unsigned i = 0; i < n && i < 16; i++) {
    if (i)
      fputs(", ", fp);
    const pyr_const_value &v = c->values[i];
    switch (glsl_get_base_type(type)) {
    case GLSL_TYPE_UINT:
    // Integers print as raw hex at the width of their type, so signed and unsigned types share a
    // case and -1 in 8 bits shows as 0xff.
    case GLSL_TYPE_INT: fprintf(fp, "0x%08x", v.u32); break;
    case GLSL_TYPE_UINT8:
    case GLSL_TYPE_INT8: fprintf(fp, "0x%02x", v.u8); break;
    case GLSL_TYPE_UINT16:
    case GLSL_TYPE_INT16: fprintf(fp, "0x%04x", v.u16); break;
    case GLSL_TYPE_UINT64:
    case GLSL_TYPE_INT64: fprintf(fp, "0x%08" PRIx64, v.u64); break;
    case GLSL_TYPE_BOOL: fputs(v.b ? "true" : "false", fp); break;
    case GLSL_TYPE_FLOAT: fprintf(fp, "%f", double(v.f32)); break;
    case GLSL_TYPE_FLOAT16: fprintf(fp, "%f", double(_zuna_half_to_float(v.u16))); break;
    case GLSL_TYPE_BFLOAT16: {
      // A bfloat16 is the upper half of a 32-bit float, so a shift is the whole conversion: 0x3f80
      // becomes 0x3f800000, which is 1.0. The copy through memcpy reinterprets the bits without
      // breaking aliasing rules.
      uint32_t bits = uint32_t(v.u16) << 16;
      float f;
      memcpy(&f, &bits, 4);
      fprintf(fp, "%f", double(f));
      break;
    }
    case GLSL_TYPE_FLOAT_E4M3FN: fprintf(fp, "%f", double(_zuna_e4m3fn_to_float(v.u8))); break;
    case GLSL_TYPE_FLOAT_E5M2: fprintf(fp, "%f", double(_zuna_e5m2_to_float(v.u8))); break;
    case GLSL_TYPE_DOUBLE: fprintf(fp, "%f", v.f64); break;
    default: break;
    }
  }
}

// Walks the constant and its type together, since the values carry no type of their own. Scalars
// and vectors end in print_constant_values, and aggregates recurse with the type of each element.
void print_constant(const pyr_constant *c, const glsl_type *type, print_state *st)
{
  FILE *fp = st->fp;
  switch (glsl_get_base_type(type)) {
  case GLSL_TYPE_FLOAT:
  case GLSL_TYPE_FLOAT16:
  case GLSL_TYPE_BFLOAT16:
  case GLSL_TYPE_FLOAT_E4M3FN:
  case GLSL_TYPE_FLOAT_E5M2:
  case GLSL_TYPE_DOUBLE:
    // A matrix keeps one child constant per column, so each column is printed as a vector. Float
    // scalars and vectors skip this and fall through to the value printer.
    if (glsl_type_is_matrix(type)) {
      const glsl_type *col = glsl_get_column_type(type);
      for (unsigned i = 0; i < c->num_elements; i++) {
        if (i)
          fputs(", ", fp);
        print_constant(c->elements[i], col, st);
      }
      return;
    }
    [[fallthrough]];
  case GLSL_TYPE_UINT:
  case GLSL_TYPE_INT:
  case GLSL_TYPE_UINT8:
  case GLSL_TYPE_INT8:
  case GLSL_TYPE_UINT16:
  case GLSL_TYPE_INT16:
  case GLSL_TYPE_UINT64:
  case GLSL_TYPE_INT64:
  case GLSL_TYPE_BOOL:
    print_constant_values(c, type, fp);
    return;
  case GLSL_TYPE_COOPERATIVE_MATRIX:
    fprintf(fp, "%s(", type_name(type, st));
    // A cooperative matrix constant is shown by its first element, printed with the matrix's
    // element type; without elements the parentheses stay empty.
    if (c->num_elements)
      print_constant(c->elements[0], glsl_get_cmat_element(type), st);
    fputc(')', fp);
    return;
  case GLSL_TYPE_STRUCT:
  case GLSL_TYPE_INTERFACE:
  case GLSL_TYPE_ARRAY:
    for (unsigned i = 0; i < c->num_elements; i++) {
      if (i)
        fputs(", ", fp);
      fputs("{ ", fp);
      // Array elements share one type, while a struct needs the type of field i.
      const glsl_type *et = glsl_type_is_array(type) ? glsl_get_array_element(type)
                                                     : glsl_get_struct_field(type, i);
      print_constant(c->elements[i], et, st);
      fputs(" }", fp);
    }
    return;
  default:
    return;
  }
}

void print_annotation(const void *obj, print_state *st)
{
  if (!st->annotations)
    return;
  if (hash_table_entry *e = _zuna_hash_table_search(st->annotations, obj)) {
    fprintf(st->fp, " %s", (const char *)e->data);
    // Removal makes an annotation appear once even if its object is printed again. It also means
    // the caller's table is changed by printing.
    _zuna_hash_table_remove(st->annotations, e);
  }
}

void print_var_decl(const pyr_variable *var, print_state *st)
{
  FILE *fp = st->fp;
  const pyr_variable_data &d = var->data;
  fputs("decl_var ", fp);
  // Pairs each qualifier bit with its text, so the order of this table is the order in the output.
  const struct {
    bool set;
    const char *name;
  } quals[] = {{bool(d.bindless), "bindless"},     {bool(d.centroid), "centroid"},
               {bool(d.sample), "sample"},         {bool(d.patch), "patch"},
               {bool(d.invariant), "invariant"},   {bool(d.per_view), "per_view"},
               {bool(d.per_primitive), "per_primitive"}, {bool(d.per_vertex), "per_vertex"},
               {bool(d.ray_query), "ray_query"},   {bool(d.fb_fetch_output), "fb_fetch_output"}};
  for (const auto &q : quals)
    if (q.set)
      fprintf(fp, "%s ", q.name);
  fprintf(fp, "%s %s ", mode_name(uint32_t(d.mode), false), glsl_interp_mode_name(d.interpolation));
  // The first nine access bits in print order (readonly before writeonly).
  static const uint32_t access_order[] = {0x1, 0x2, 0x4, 0x10, 0x8, 0x20, 0x40, 0x80, 0x100};
  bool any = false;
  for (uint32_t bit : access_order) {
    if (d.access & bit) {
      // The name table is indexed by bit number while access_order holds masks; ctz turns 0x10
      // into index 4.
      fprintf(fp, "%s%s", any ? " " : "", pyr_access_bit_names[__builtin_ctz(bit)]);
      any = true;
    }
  }
  fputs(any ? " " : "none ", fp);
  // The array levels are stripped so that an array of images still shows its format.
  const glsl_type *bare = glsl_without_array(var->type);
  if (glsl_type_is_image(bare))
    fprintf(fp, "%s ", format_name(d.image_format));
  static const char *const precisions[] = {"", "highp", "mediump", "lowp"};
  if (d.precision)
    fprintf(fp, "%s ", precisions[d.precision]);
  fprintf(fp, "%s %s", type_name(var->type, st), get_name(var, var->name, "", st));

  uint32_t mode = uint32_t(d.mode);
  // These are the modes with a location or binding worth showing; other variables end after their
  // name and initializers.
  if (mode & (pyr_var_system_value | pyr_var_uniform | pyr_var_shader_in | pyr_var_shader_out |
              pyr_var_image | pyr_var_mem_ubo | pyr_var_mem_ssbo)) {
    char buf[4];
    const char *loc = get_location_str(d.location, st->shader->info.stage, mode, buf);
    // Room for the dot, up to 15 letters and the terminator, 17 characters in all. The limit on n
    // below keeps the writes inside.
    char comps[18] = "";
    if (mode == pyr_var_shader_in || mode == pyr_var_shader_out) {
      unsigned n = type_components(bare);
      if (n >= 1 && n <= 15) {
        comps[0] = '.';
        // Letters start at the variable's first component: a vec2 with location_frac 2 prints
        // ".zw".
        for (unsigned i = 0; i < n; i++)
          comps[1 + i] = component_letter(n, d.location_frac + i);
        comps[1 + n] = 0;
      }
    }
    // A system value has neither driver location nor binding, so its name stands alone in the
    // parentheses.
    if (mode == pyr_var_system_value)
      fprintf(fp, " (%s%s)", loc, comps);
    else
      fprintf(fp, " (%s%s, %u, %u)%s", loc, comps, d.driver_location, d.binding,
              d.compact ? " compact" : "");
  }
  if (var->constant_initializer) {
    if (var->constant_initializer->is_null_constant) {
      fputs(" = null", fp);
    } else {
      fputs(" = { ", fp);
      print_constant(var->constant_initializer, var->type, st);
      fputs(" }", fp);
    }
  }
  if (glsl_type_is_sampler(var->type) && d.sampler_state) {
    // Packed sampler state: bits 0-2 addressing mode, bit 3 normalized
    // coordinates, bit 4 linear filtering.
    static const char *const addressing[] = {"none", "clamp_to_edge", "clamp", "repeat",
                                             "repeat_mirrored"};
    unsigned am = d.sampler_state & 7;
    fprintf(fp, " = { %s, %s, %s }", am < 5 ? addressing[am] : "none",
            (d.sampler_state & 8) ? "true" : "false", (d.sampler_state & 16) ? "linear" : "nearest");
  }
  // Going through get_name prints the same name, counter included, that the target has in its own
  // declaration.
  if (var->pointer_initializer)
    fprintf(fp, " = &%s", get_name(var->pointer_initializer, var->pointer_initializer->name, "", st));
  print_annotation(var, st);
  fputc('\n', fp);
}

// ---------------------------------------------------------------------------
// Instructions

void print_deref_link(const pyr_deref_instr *deref, bool whole_chain, print_state *st);

// Steps one link towards the root. Returns null for a variable, which is the root, and for a link
// whose parent pointer comes from something other than a deref.
const pyr_deref_instr *deref_parent(const pyr_deref_instr *deref)
{
  if (deref->deref_type == pyr_deref_type_var)
    return nullptr;
  pyr_instr *p = pyr_def_instr(deref->parent.def);
  return p->type == pyr_instr_type_deref ? pyr_instr_as_deref(p) : nullptr;
}

// Prints a deref as an access path. With whole_chain it recurses up to the root, giving text such
// as light.color[2]; without it the parent appears as its def, giving (*%5)[2] or %5->color.
void print_deref_link(const pyr_deref_instr *deref, bool whole_chain, print_state *st)
{
  FILE *fp = st->fp;
  if (deref->deref_type == pyr_deref_type_var) {
    fputs(get_name(deref->var, deref->var->name, "", st), fp);
    return;
  }
  // A cast ends the recursion even if its own source is a deref, because the path before it no
  // longer describes the type being accessed.
  if (deref->deref_type == pyr_deref_type_cast) {
    fprintf(fp, "(%s *)", type_name(deref->type, st));
    print_src(&deref->parent, st, pyr_type_invalid);
    return;
  }
  const pyr_deref_instr *parent = deref_parent(deref);
  bool is_struct = deref->deref_type == pyr_deref_type_struct;
  const char *member = nullptr;
  if (is_struct) {
    // The name is looked up through the parent's type, and the checks on struct type and field
    // count keep a malformed index from reading past the fields. Without a usable type the name
    // prints empty.
    const glsl_type *pt = parent ? parent->type : nullptr;
    member = pt && glsl_type_is_struct_or_ifc(pt) && deref->strct.index < glsl_get_length(pt)
                 ? pt->fields.structure[deref->strct.index].name
                 : "";
  }
  // Here the parent is printed as a value, either because one link was asked for or because the
  // chain has no deref above this one. A struct member uses the arrow and an array access
  // dereferences first.
  if (!whole_chain || !parent) {
    if (is_struct) {
      print_src(&deref->parent, st, pyr_type_invalid);
      fprintf(fp, "->%s", member ? member : "");
    } else {
      fputs("(*", fp);
      print_src(&deref->parent, st, pyr_type_invalid);
      fputc(')', fp);
    }
  } else if (parent->deref_type == pyr_deref_type_cast) {
    // A cast yields a pointer, so the path dereferences it: ((T *)%5)->member for a struct and
    // (*(T *)%5)[2] for an array.
    fputs(is_struct ? "(" : "(*", fp);
    print_deref_link(parent, true, st);
    fputc(')', fp);
    if (is_struct)
      fprintf(fp, "->%s", member ? member : "");
  } else {
    print_deref_link(parent, true, st);
    if (is_struct)
      fprintf(fp, ".%s", member ? member : "");
  }
  if (is_struct) {
    if (whole_chain && parent) {
      const glsl_struct_field &f = parent->type->fields.structure[deref->strct.index];
      if (f.flags & (GLSL_FIELD_IMAGE_FORMAT_A | GLSL_FIELD_IMAGE_FORMAT_B))
        fprintf(fp, " (%s)", format_name(unsigned(f.layout_aux3)));
    }
    return;
  }
  if (deref->deref_type == pyr_deref_type_array_wildcard) {
    fputs("[*]", fp);
    return;
  }
  pyr_instr *idx = pyr_def_instr(deref->arr.index.def);
  // A constant index prints as a plain signed decimal, which keeps paths short; other indices
  // print as a source.
  if (idx->type == pyr_instr_type_load_const) {
    fprintf(fp, "[%" PRId64 "]",
            pyr_const_value_as_int(pyr_instr_as_load_const(idx)->value[0], deref->arr.index.def->bit_size));
  } else {
    fputc('[', fp);
    print_src(&deref->arr.index, st, pyr_type_invalid);
    fputc(']', fp);
  }
}

void print_deref_instr(const pyr_deref_instr *deref, print_state *st)
{
  FILE *fp = st->fp;
  print_def(&deref->def, st);
  // Ordered by deref type, with the wildcard sharing the text of deref_array; the [*] in the path
  // tells the two apart.
  static const char *const kinds[] = {" = deref_var ", " = deref_array ", " = deref_array ",
                                      " = deref_ptr_as_array ", " = deref_struct ",
                                      " = deref_cast "};
  fputs(deref->deref_type <= pyr_deref_type_cast ? kinds[deref->deref_type] : " = deref ", fp);
  if (deref->deref_type != pyr_deref_type_cast)
    fputc('&', fp);
  print_deref_link(deref, false, st);
  fputs(" (", fp);
  print_modes(deref->modes, fp);
  // The precision of the variable the chain starts from.
  const pyr_deref_instr *d = deref;
  // Walks up through any casts to the variable. The walk ends in null when the chain starts from a
  // plain pointer value, and then no precision is printed.
  while (d && d->deref_type != pyr_deref_type_var)
    d = deref_parent(d);
  if (d) {
    static const char *const precisions[] = {"", " highp", " mediump", " lowp"};
    fputs(precisions[d->var->data.precision], fp);
  }
  fprintf(fp, " %s)", type_name(deref->type, st));
  if (deref->deref_type == pyr_deref_type_cast)
    fprintf(fp, "  (ptr_stride=%u, align_mul=%u, align_offset=%u)", deref->cast.ptr_stride,
            deref->cast.align_mul, deref->cast.align_offset);
  if ((deref->deref_type == pyr_deref_type_array || deref->deref_type == pyr_deref_type_ptr_as_array) &&
      deref->arr.in_bounds)
    fputs("  (in bounds)", fp);
  // The line so far shows one link, so the complete path follows as a comment. A variable or a
  // cast would just repeat itself.
  if (deref->deref_type != pyr_deref_type_var && deref->deref_type != pyr_deref_type_cast) {
    fputs("  // &", fp);
    print_deref_link(deref, true, st);
  }
}

void print_alu_instr(const pyr_alu_instr *alu, print_state *st)
{
  FILE *fp = st->fp;
  print_def(&alu->def, st);
  fprintf(fp, " = %s", pyr_op_infos[alu->op].name);
  if (alu->no_signed_wrap)
    fputs(".nsw", fp);
  if (alu->no_unsigned_wrap)
    fputs(".nuw", fp);
  fputc(' ', fp);
  for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++) {
    if (i)
      fputs(", ", fp);
    print_alu_src(alu, i, st);
  }
  if (alu->fp_math_ctrl) {
    fputs(" // ", fp);
    print_fp_math_ctrl(alu->fp_math_ctrl, fp);
  }
}

void print_pad(print_state *st)
{
  // Used by calls, jumps and intrinsics without a result, so that their text lines up with the
  // right-hand sides around them.
  if (st->padding_for_no_dest)
    fprintf(st->fp, "%*s", st->padding_for_no_dest, "");
}

void print_call_params(const pyr_function *callee, const pyr_src *params, unsigned n,
                       print_state *st)
{
  for (unsigned i = 0; i < n; i++) {
    if (i)
      fputs(", ", st->fp);
    // Parameter names come from the callee and are left out when it is unknown or declares fewer
    // parameters than the call passes.
    if (callee && i < callee->num_params && callee->params[i].name)
      fprintf(st->fp, "%s ", callee->params[i].name);
    print_src(&params[i], st, pyr_type_invalid);
  }
}

void print_tex_instr(const pyr_tex_instr *tex, print_state *st)
{
  FILE *fp = st->fp;
  // Both tables are indexed by enum value, so a new entry must go in at the position of its
  // enumerator.
  static const char *const ops[] = {
      "tex ", "txb ", "txl ", "txd ", "txf ", "txf_ms ", "txf_ms_fb ", "txf_ms_mcs_intel ",
      "txs ", "lod ", "tg4 ", "query_levels ", "texture_samples ", "samples_identical ",
      "tex (pre-dispatchable) ", "lod_bias ", "fragment_fetch_amd ", "fragment_mask_fetch_amd ",
      "descriptor_amd ", "sampler_descriptor_amd ", "image_min_lod_agx ",
      "has_custom_border_color_agx ", "custom_border_color_agx ", "hdr_dim_nv ", "tex_type_nv ",
      "sample_pos_nv ", "gradient_tlo ", "sample_weighted_qcom ", "box_filter_qcom ",
      "block_match_sad_qcom ", "block_match_ssd_qcom ", "resinfo_intel ",
      "sparse_residency_intel ", "sparse_residency_txf_intel "};
  static const char *const kinds[] = {
      "(coord)", "(projector)", "(comparator)", "(offset)", "(bias)", "(lod)", "(min_lod)",
      "(max_lod_xq)", "(lod_bias_min_agx)", "(ms_index)", "(ms_mcs_intel)", "(ddx)", "(ddy)",
      "(texture_deref)", "(sampler_deref)", "(texture_offset)", "(sampler_offset)",
      "(texture_handle)", "(sampler_handle)", "(texture_heap_offset)", "(sampler_heap_offset)",
      "(sampler_deref_intrinsic)", "(texture_deref_intrinsic)", "(plane)", "(backend1)",
      "(backend2)", "(ref_coord)", "(texture_2_deref)", "(sampler_2_deref)",
      "(texture_2_handle)", "(ref_sampler_handle)", "(block_size)", "(box_size)"};
  // These checks catch a table of the wrong length, but not entries in the wrong order.
  static_assert(sizeof(ops) / sizeof(ops[0]) == pyr_texop_sparse_residency_txf_intel + 1);
  static_assert(sizeof(kinds) / sizeof(kinds[0]) == pyr_num_tex_src_types);
  print_def(&tex->def, st);
  fputs(" = (", fp);
  print_alu_type(pyr_alu_type(tex->dest_type), fp);
  fputc(')', fp);
  fputs(tex->op < sizeof(ops) / sizeof(ops[0]) ? ops[tex->op] : "tex ", fp);
  bool has_texture_deref = false, has_sampler_deref = false;
  for (unsigned i = 0; i < tex->num_srcs; i++) {
    if (i)
      fputs(", ", fp);
    print_src(&tex->src[i].src, st, pyr_tex_instr_src_type(tex, i));
    pyr_tex_src_type k = tex->src[i].src_type;
    fprintf(fp, " %s", k < pyr_num_tex_src_types ? kinds[k] : "(unknown)");
    // Remembers whether the texture and sampler were given as derefs; the constant indices printed
    // below have meaning just when they were not.
    has_texture_deref |= k == pyr_tex_src_texture_deref || k == pyr_tex_src_texture_deref_intrinsic;
    has_sampler_deref |= k == pyr_tex_src_sampler_deref || k == pyr_tex_src_sampler_deref_intrinsic;
  }
  if (tex->is_gather_implicit_lod)
    fputs(", implicit lod", fp);
  if (tex->op == pyr_texop_tg4) {
    // The gather component and the four explicit offsets exist for this operation alone, so other
    // operations do not print them.
    fprintf(fp, ", %u (gather_component)", unsigned(tex->component));
    if (pyr_tex_instr_has_explicit_tg4_offsets(tex)) {
      fprintf(fp, ", { (%i, %i)", tex->tg4_offsets[0][0], tex->tg4_offsets[0][1]);
      for (unsigned i = 1; i < 4; i++)
        fprintf(fp, ", (%i, %i)", tex->tg4_offsets[i][0], tex->tg4_offsets[i][1]);
      fputs(" } (offsets)", fp);
    }
  }
  if (!has_texture_deref && tex->op != pyr_texop_txf_ms_fb)
    fprintf(fp, ", %u (texture)", tex->texture_index);
  // Fetches and size queries need no sampler, and printing an index for them would suggest that
  // one is used.
  if (pyr_tex_instr_need_sampler(tex) && !has_sampler_deref)
    fprintf(fp, ", %u (sampler)", tex->sampler_index);
  if (tex->texture_non_uniform)
    fputs(", texture non-uniform", fp);
  if (tex->sampler_non_uniform)
    fputs(", sampler non-uniform", fp);
  if (tex->is_sparse)
    fputs(", sparse", fp);
  if (tex->skip_helpers)
    fputs(", skip_helpers", fp);
  if (tex->embedded_sampler)
    fputs(", embedded sampler", fp);
  if (tex->backend_flags)
    fprintf(fp, ", backend_flags=0x%X", tex->backend_flags);
  fprintf(fp, ", %s", sampler_dim_name(tex->sampler_dim));
}

// Gives get_location_str the mode whose names apply to the operation's location. An operation
// missing from both IO groups still prints, but its location shows as a number.
uint32_t io_semantics_mode(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_input_vertex:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_load_per_primitive_input:
  case pyr_intrinsic_load_per_vertex_input:
  case pyr_intrinsic_load_attr_tlo:
  case pyr_intrinsic_load_coefficients_agx:
  case pyr_intrinsic_load_fs_coeffs_hwx:
    return pyr_var_shader_in;
  case pyr_intrinsic_load_output:
  case pyr_intrinsic_load_per_primitive_output:
  case pyr_intrinsic_load_per_vertex_output:
  case pyr_intrinsic_store_output:
  case pyr_intrinsic_store_per_primitive_output:
  case pyr_intrinsic_store_per_vertex_output:
  case pyr_intrinsic_store_per_view_output:
  case pyr_intrinsic_blend_tlo:
  case pyr_intrinsic_blend2_tlo:
  case pyr_intrinsic_load_blend_input_tlo:
  case pyr_intrinsic_load_clear_value_tlo:
  case pyr_intrinsic_load_tile_tlo:
  case pyr_intrinsic_load_tile_res_tlo:
  case pyr_intrinsic_store_tile_tlo:
    return pyr_var_shader_out;
  case pyr_intrinsic_load_pixel_local:
  case pyr_intrinsic_store_pixel_local:
    return pyr_var_mem_pixel_local;
  default:
    // A mixture that matches neither the input nor the output mode, which makes get_location_str
    // fall back to the number.
    return pyr_var_shader_temp | pyr_var_function_temp | pyr_var_mem_shared | pyr_var_mem_global;
  }
}

void print_bar_list(uint32_t value, const char *const *names, unsigned count, FILE *fp)
{
  // An empty mask prints as 0 so that the field is not left blank after its '='.
  if (!value) {
    fputc('0', fp);
    return;
  }
  bool first = true;
  for (unsigned b = 0; b < 32; b++) {
    if (!(value & (1u << b)))
      continue;
    // Bits beyond the table print as "unknown" instead of disappearing; the scan covers the full
    // 32 bits for that reason.
    fprintf(fp, "%s%s", first ? "" : "|", b < count ? names[b] : "unknown");
    first = false;
  }
}

void print_intrinsic_index(const pyr_intrinsic_instr *instr, pyr_intrinsic_index_flag kind,
                           print_state *st)
{
  FILE *fp = st->fp;
  // Most indices fit in 32 bits and use v. The full v64 is kept for IO semantics, capture records
  // and matrix descriptions, which are unpacked from the whole word.
  uint64_t v64 = pyr_intrinsic_get(instr, kind);
  uint32_t v = uint32_t(v64);
  pyr_intrinsic_op op = instr->intrinsic;
  switch (kind) {
  case PYR_INTRINSIC_WRITE_MASK: {
    // Same letter sets as component_letter: a mask of 0b101 on four components prints as xz, on
    // eight components as ac.
    const char *letters = instr->num_components < 5 ? "xyzw" : "abcdefghijklmnop";
    fputs("wrmask=", fp);
    for (unsigned i = 0; i < instr->num_components && i < 16; i++)
      if (v & (1u << i))
        fputc(letters[i], fp);
    break;
  }
  case PYR_INTRINSIC_INTERP_MODE: fprintf(fp, "interp_mode=%s", glsl_interp_mode_name(v)); break;
  case PYR_INTRINSIC_REDUCTION_OP:
  case PYR_INTRINSIC_ALU_OP:
    // Both kinds hold an opcode and share the opcode table, with a range check for values that are
    // not one.
    fprintf(fp, "%s=%s", kind == PYR_INTRINSIC_ALU_OP ? "alu_op" : "reduction_op",
            v < pyr_num_opcodes ? pyr_op_infos[v].name : "unknown");
    break;
  case PYR_INTRINSIC_IMAGE_DIM: fprintf(fp, "image_dim=%s", sampler_dim_name(v)); break;
  case PYR_INTRINSIC_IMAGE_ARRAY: fprintf(fp, "image_array=%s", v ? "true" : "false"); break;
  case PYR_INTRINSIC_FORMAT: fprintf(fp, "format=%s", format_name(v)); break;
  case PYR_INTRINSIC_ACCESS: {
    fputs("access=", fp);
    if (!v) {
      fputs("none", fp);
      break;
    }
    // Table order: readonly (0x10) before writeonly (0x8).
    bool first = true;
    for (unsigned i = 0; i < PYR_ACCESS_BIT_COUNT; i++) {
      unsigned b = i == 3 ? 4 : i == 4 ? 3 : i;
      if (v & (1u << b)) {
        fprintf(fp, "%s%s", first ? "" : "|", pyr_access_bit_names[b]);
        first = false;
      }
    }
    break;
  }
  case PYR_INTRINSIC_DESC_TYPE:
    fprintf(fp, "desc_type=%s", v == 0 ? "UBO" : v == 1 ? "SSBO" : v == 2 ? "accel-struct" : "unknown");
    break;
  case PYR_INTRINSIC_RESOURCE_TYPE: {
    static const char *const names[] = {"sampler", "texture", "RO-image", "RW-image",
                                        "texture+sampler", "UBO", "RO-SSBO", "RW-SSBO",
                                        "accel-struct"};
    const char *n = "unknown";
    // The value is a flag, so it is named when exactly one bit is set: 4 has 4 & 3 == 0 and bit
    // number 2, "RO-image". A combination prints as "unknown".
    if (v && !(v & (v - 1)) && __builtin_ctz(v) < 9)
      n = names[__builtin_ctz(v)];
    fprintf(fp, "resource_type=%s", n);
    break;
  }
  case PYR_INTRINSIC_SRC_TYPE:
  case PYR_INTRINSIC_DEST_TYPE:
    fputs(kind == PYR_INTRINSIC_SRC_TYPE ? "src_type=" : "dest_type=", fp);
    print_alu_type(pyr_alu_type(v), fp);
    break;
  case PYR_INTRINSIC_SWIZZLE_MASK:
    fputs("swizzle_mask=", fp);
    if (op == pyr_intrinsic_quad_swizzle_amd) {
      // Two bits per lane, lowest lane first: 0xe4 prints as 0123, the identity.
      for (unsigned i = 0; i < 4; i++)
        fprintf(fp, "%d", (v >> (2 * i)) & 3);
    } else if (op == pyr_intrinsic_masked_swizzle_amd) {
      // Three five-bit fields hold the and, or and xor masks applied to the lane id. The value
      // 0x41f prints as ((id & 31) | 0) ^ 1.
      fprintf(fp, "((id & %d) | %d) ^ %d", v & 0x1f, (v >> 5) & 0x1f, (v >> 10) & 0x1f);
    } else if (op == pyr_intrinsic_dpp8_swizzle_amd) {
      // Eight lanes of three bits each, lowest first, which uses the low 24 bits.
      for (unsigned i = 0; i < 8; i++)
        fprintf(fp, "%d", (v >> (3 * i)) & 7);
    } else {
      fprintf(fp, "%d", int(v));
    }
    break;
  case PYR_INTRINSIC_MEMORY_SEMANTICS: {
    static const char *const order[] = {"NONE", "ACQ", "REL", "ACQ|REL"};
    // Acquire and release are bits 0 and 1, so their four combinations index the table directly;
    // the remaining bits are appended. The value 5 prints as ACQ|AVAILABLE.
    fprintf(fp, "mem_semantics=%s", order[v & 3]);
    if (v & 0x4)
      fputs("|AVAILABLE", fp);
    if (v & 0x8)
      fputs("|VISIBLE", fp);
    if (v & 0x10)
      fputs("|ARRIVE", fp);
    if (v & 0x20)
      fputs("|WAIT", fp);
    break;
  }
  case PYR_INTRINSIC_MEMORY_MODES:
    fputs("mem_modes=", fp);
    // Bits outside the known modes are disregarded in this test, so a value without a known mode
    // prints as 0.
    if (v & pyr_var_all)
      print_modes(v, fp);
    else
      fputc('0', fp);
    break;
  case PYR_INTRINSIC_MEMORY_SCOPE:
  case PYR_INTRINSIC_EXECUTION_SCOPE: {
    const char *name = zuna_scope_name(v);
    // Drops the common prefix, which the key in front of the '=' already implies.
    if (!strncmp(name, "SCOPE_", 6))
      name += 6;
    fprintf(fp, "%s=%s", pyr_intrinsic_index_names[kind], name);
    break;
  }
  case PYR_INTRINSIC_IO_SEMANTICS: {
    pyr_io_semantics io = pyr_io_semantics_unpack(v64);
    char buf[4];
    // Without a shader, as for a detached instruction, the stage is passed as ~0u and an input or
    // output location prints as a number.
    fprintf(fp, "io location=%s slots=%u",
            get_location_str(int(io.location), st->shader ? unsigned(st->shader->info.stage) : ~0u,
                             io_semantics_mode(op), buf),
            io.num_slots);
    const struct {
      bool set;
      const char *text;
    } flags[] = {{io.interp_explicit_strict, " explicit_strict"}, {io.dual_source_blend_index, " dualsrc"},
                 {io.fb_fetch_output, " fbfetch"},               {io.fb_fetch_output_coherent, " coherent"},
                 {io.per_view, " perview"},                      {io.medium_precision, " mediump"},
                 {io.high_16bits, " high_16bits"},               {io.high_dvec2, " high_dvec2"},
                 {io.no_varying, " no_varying"},                 {io.no_sysval_output, " no_sysval_output"}};
    for (const auto &f : flags)
      if (f.set)
        fputs(f.text, fp);
    // Streams matter for geometry shader stores alone. Two bits per component are unpacked, so 9
    // prints as x=1 y=2 z=0 w=0.
    if (st->shader && st->shader->info.stage == ZUNA_SHADER_GEOMETRY &&
        (op == pyr_intrinsic_store_output || op == pyr_intrinsic_store_per_primitive_output ||
         op == pyr_intrinsic_store_per_vertex_output || op == pyr_intrinsic_store_per_view_output)) {
      fputs(" gs_streams(", fp);
      for (unsigned i = 0; i < 4; i++)
        fprintf(fp, "%s%c=%u", i ? " " : "", "xyzw"[i], (io.gs_streams >> (2 * i)) & 3);
      fputc(')', fp);
    }
    if (io.no_validate)
      fputs(" no_validate", fp);
    if (io.no_signed_zero)
      fputs(" no_signed_zero", fp);
    break;
  }
  case PYR_INTRINSIC_IO_XFB: {
    fputs("xfb(", fp);
    bool first = true;
    for (unsigned c = 0; c < 4; c++) {
      // One 16-bit record per starting component: count in bits 0 to 3, buffer in bits 4 to 7,
      // dword offset above. Record 0x512 at component 0 prints as components=0..1 buffer=1
      // offset=20, the offset turned into bytes.
      unsigned rec = unsigned(v64 >> (16 * c)) & 0xffff;
      unsigned n = rec & 0xf;
      if (!n)
        continue;
      if (!first)
        fputs(", ", fp);
      first = false;
      if (n == 1)
        fprintf(fp, "component=%u", c);
      else
        fprintf(fp, "components=%u..%u", c, c + n - 1);
      fprintf(fp, " buffer=%u offset=%u", (rec >> 4) & 0xf, (rec >> 8) * 4);
    }
    fputc(')', fp);
    break;
  }
  case PYR_INTRINSIC_RAY_QUERY_VALUE: {
    static const char *const names[] = {
        "intersection_type", "intersection_t", "intersection_instance_custom_index",
        "intersection_instance_id", "intersection_instance_sbt_index",
        "intersection_geometry_index", "intersection_primitive_index",
        "intersection_barycentrics", "intersection_front_face",
        "intersection_object_ray_direction", "intersection_object_ray_origin",
        "intersection_object_to_world", "intersection_world_to_object",
        "intersection_candidate_aabb_opaque", "tmin", "flags", "world_ray_direction",
        "world_ray_origin"};
    fprintf(fp, "ray_query_value=%s", v < 18 ? names[v] : "unknown");
    break;
  }
  case PYR_INTRINSIC_ROUNDING_MODE: {
    static const char *const names[] = {"undef", "rtne", "ru", "rd", "rtz"};
    fprintf(fp, "rounding_mode=%s", v < 5 ? names[v] : "unknown");
    break;
  }
  case PYR_INTRINSIC_ATOMIC_OP:
    fputs("atomic_op=", fp);
    if (v < pyr_num_atomic_ops)
      fputs(pyr_atomic_op_name(v), fp);
    break;
  case PYR_INTRINSIC_RESOURCE_ACCESS_INTEL: {
    static const char *const names[] = {"bindless", "pushable", "sampler", "non-uniform",
                                        "sampler-embedded", "internal"};
    fputs("resource_intel=", fp);
    print_bar_list(v, names, 6, fp);
    break;
  }
  case PYR_INTRINSIC_CMAT_DESC:
  case PYR_INTRINSIC_DST_CMAT_DESC:
  case PYR_INTRINSIC_SRC_CMAT_DESC: {
    glsl_cmat_description desc;
    // The index holds the description's raw bytes, so they are copied back into the struct and
    // turned into a type, whose name is printed without a key.
    memcpy(&desc, &v64, sizeof(desc));
    fputs(type_name(glsl_cmat_type(&desc), st), fp);
    break;
  }
  case PYR_INTRINSIC_MATRIX_LAYOUT:
    fprintf(fp, "matrix_layout=%s", v == 1 ? "col_major" : v == 2 ? "row_major" : "unknown");
    break;
  case PYR_INTRINSIC_CMAT_SIGNED_MASK: {
    static const char *const names[] = {"A", "B", "C", "Result"};
    fputs("cmat_signed=", fp);
    print_bar_list(v, names, 4, fp);
    break;
  }
  // Class 0 does not get here, because index_is_silent filters it out.
  case PYR_INTRINSIC_PREAMBLE_CLASS: fprintf(fp, "class=%s", v == 1 ? "image" : "sampler"); break;
  case PYR_INTRINSIC_FP_MATH_CTRL:
    if (v)
      print_fp_math_ctrl(v, fp);
    else
      fputs("fp-fast-math", fp);
    break;
  default:
    // Kinds without a decoder print as their table name and a signed number, so a new index kind
    // shows up in the output without a change here.
    fprintf(fp, "%s=%d", pyr_intrinsic_index_names[kind], int(v));
    break;
  }
}

// Whether an index is left out entirely (and so does not open the list).
bool index_is_silent(const pyr_intrinsic_instr *instr, pyr_intrinsic_index_flag kind)
{
  // Zero is the uninformative value for these kinds, so it is left out to keep lines short. Other
  // kinds print even at zero.
  switch (kind) {
  case PYR_INTRINSIC_ARG_UPPER_BOUND_U32_AMD:
  case PYR_INTRINSIC_ARG_NUM_LSB_ZERO:
  case PYR_INTRINSIC_PREAMBLE_CLASS:
    return pyr_intrinsic_get(instr, kind) == 0;
  default:
    return false;
  }
}

void print_intrinsic_var_comment(const pyr_intrinsic_instr *instr, print_state *st)
{
  uint32_t mode;
  // Maps the operation to the variable mode to search; operations not listed get no comment.
  switch (instr->intrinsic) {
  case pyr_intrinsic_load_input:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_load_per_primitive_input:
  case pyr_intrinsic_load_per_vertex_input: mode = pyr_var_shader_in; break;
  case pyr_intrinsic_load_output:
  case pyr_intrinsic_store_output:
  case pyr_intrinsic_store_per_vertex_output:
  case pyr_intrinsic_store_per_view_output: mode = pyr_var_shader_out; break;
  case pyr_intrinsic_load_uniform: mode = pyr_var_uniform; break;
  default: return;
  }
  // A name stored on the intrinsic wins over the search below, as it still works after the
  // variable is gone. Merged loads carry the name of their first member.
  if (instr->name) {
    fprintf(st->fp, "  // %s", instr->name);
    return;
  }
  if (!st->shader)
    return;
  pyr_foreach_shader_variable(var, st->shader) {
    if (!(var->data.mode & mode) || !var->name)
      continue;
    bool match;
    if (mode == pyr_var_uniform) {
      // Uniforms are matched by base against the driver location, since they have no IO semantics
      // to read.
      match = var->data.driver_location == pyr_intrinsic_get(instr, PYR_INTRINSIC_BASE);
    } else {
      pyr_io_semantics io = pyr_io_semantics_unpack(pyr_intrinsic_get(instr, PYR_INTRINSIC_IO_SEMANTICS));
      unsigned comp = unsigned(pyr_intrinsic_get(instr, PYR_INTRINSIC_COMPONENT));
      unsigned first = var->data.location_frac;
      unsigned n = type_components(glsl_without_array(var->type));
      // The component must lie within the variable: a vec2 with location_frac 1 matches components
      // 1 and 2. A struct has 0 components by type_components and so finds no match.
      match = var->data.location == int(io.location) && comp >= first && comp < first + n;
    }
    if (match) {
      fprintf(st->fp, "  // %s", var->name);
      return;
    }
  }
}

void print_intrinsic_instr(const pyr_intrinsic_instr *instr, print_state *st)
{
  FILE *fp = st->fp;
  const pyr_intrinsic_info &info = pyr_intrinsic_infos[instr->intrinsic];
  if (info.has_dest) {
    print_def(&instr->def, st);
    fputs(" = ", fp);
  } else {
    print_pad(st);
  }
  fprintf(fp, "@%s", info.name);
  if (info.num_srcs) {
    fputs(" (", fp);
    for (unsigned i = 0; i < info.num_srcs; i++) {
      if (i)
        fputs(", ", fp);
      // The expected source type goes along as a hint, so that a constant float source prints as a
      // float and not as hex.
      print_src(&instr->src[i], st, pyr_intrinsic_instr_src_type(instr, i));
    }
    fputc(')', fp);
  }
  bool opened = false;
  for (unsigned i = 0; i < info.num_indices; i++) {
    auto kind = pyr_intrinsic_index_flag(info.indices[i]);
    if (index_is_silent(instr, kind))
      continue;
    // The parenthesis opens at the first index that prints, so an intrinsic whose indices are all
    // silent gets no empty pair.
    fputs(opened ? ", " : " (", fp);
    opened = true;
    print_intrinsic_index(instr, kind, st);
  }
  if (opened)
    fputc(')', fp);
  print_intrinsic_var_comment(instr, st);
}

void print_load_const_instr(const pyr_load_const_instr *lc, print_state *st)
{
  print_def(&lc->def, st);
  fputs(" = load_const ", st->fp);
  // The invalid hint asks for the full set of readings here, at the definition; the uses show a
  // single one.
  print_const_from_load(lc, st, pyr_type_invalid);
}

void print_jump_instr(const pyr_jump_instr *jump, print_state *st)
{
  FILE *fp = st->fp;
  print_pad(st);
  switch (jump->type) {
  case pyr_jump_return: fputs("return", fp); break;
  case pyr_jump_halt: fputs("halt", fp); break;
  case pyr_jump_abort: fputs("abort", fp); break;
  case pyr_jump_break: fputs("break", fp); break;
  case pyr_jump_continue: fputs("continue", fp); break;
  // A goto without a target prints b0 instead of following the null pointer.
  case pyr_jump_goto: fprintf(fp, "goto b%u", jump->target ? jump->target->index : 0); break;
  case pyr_jump_goto_if:
    fprintf(fp, "goto b%u if ", jump->target ? jump->target->index : 0);
    print_src(&jump->condition, st, pyr_type_invalid);
    fprintf(fp, " else b%u", jump->else_target ? jump->else_target->index : 0);
    break;
  }
}

void print_phi_instr(const pyr_phi_instr *phi, print_state *st)
{
  FILE *fp = st->fp;
  print_def(&phi->def, st);
  fputs(" = phi ", fp);
  pyr_block *block = phi->instr.block;
  pyr_block **preds = st->preds;
  void *tmp = nullptr;
  // During a block print the sorted list already exists. For a phi printed on its own it is built
  // here, and tmp marks it as ours to free.
  if (!preds) {
    tmp = preds = pyr_block_get_predecessors_sorted(block, nullptr);
  }
  unsigned n = pyr_block_num_preds(block);
  for (unsigned i = 0; i < n; i++) {
    if (i)
      fputs(", ", fp);
    fprintf(fp, "b%u: ", preds[i]->index);
    // Sources are listed in predecessor order rather than in storage order, so the text does not
    // depend on how the phi was filled. A predecessor without a source leaves its entry blank
    // after the colon.
    pyr_foreach_phi_src(src, const_cast<pyr_phi_instr *>(phi)) {
      if (src->pred == preds[i]) {
        print_src(&src->src, st, pyr_type_invalid);
        break;
      }
    }
  }
  ralloc_free(tmp);
}

void print_instr(const pyr_instr *instr, print_state *st, unsigned depth)
{
  FILE *fp = st->fp;
  pyr_instr_debug_info *di = pyr_instr_get_debug_info(const_cast<pyr_instr *>(instr));
  if (di) {
    // Gathering records where this instruction's line begins, before the indent, and changes the
    // debug info of the shader being printed. ftell gives -1 on a stream without positions, which
    // is stored as 0.
    if (st->gather_debug_positions) {
      long pos = ftell(fp);
      di->text_offset = pos > 0 ? uint32_t(pos) : 0;
    } else if (di->spirv_offset &&
               (!st->last_debug || di->spirv_offset != st->last_debug->spirv_offset ||
                di->text_offset != st->last_debug->text_offset)) {
      print_indent(depth, fp);
      // The location line is printed when it differs from the previous one, so consecutive
      // instructions from one source place share it. The text offset at its end is the position
      // recorded by an earlier gathering run.
      fprintf(fp, "// 0x%x", di->spirv_offset);
      if (di->filename)
        fprintf(fp, " %s:%u:%u", di->filename, di->line, di->column);
      if (di->text_offset)
        fprintf(fp, " pyr:%u", di->text_offset);
      fputc('\n', fp);
      st->last_debug = di;
    }
  }
  print_indent(depth, fp);
  switch (instr->type) {
  case pyr_instr_type_alu: print_alu_instr(pyr_instr_as_alu(instr), st); break;
  case pyr_instr_type_deref: print_deref_instr(pyr_instr_as_deref(instr), st); break;
  case pyr_instr_type_call: {
    const pyr_call_instr *call = pyr_instr_as_call(instr);
    print_pad(st);
    fprintf(fp, "call %s ", call->callee && call->callee->name ? call->callee->name : "");
    // An indirect call has its target as a source, printed in addition to the name, which may be
    // empty.
    if (call->indirect_callee.def) {
      fputs("(indirect ", fp);
      print_src(&call->indirect_callee, st, pyr_type_invalid);
      fputs(") ", fp);
    }
    print_call_params(call->callee, call->params, call->num_params, st);
    break;
  }
  case pyr_instr_type_cmat_call: {
    const pyr_cmat_call_instr *call = pyr_instr_as_cmat_call(instr);
    static const char *const kinds[] = {"cmat_call_reduce", "cmat_call_reduce_finish",
                                        "cmat_call_reduce_2x2", "cmat_call_per_element",
                                        "cmat_call_tensor_load", "cmat_call_tensor_store"};
    print_pad(st);
    fprintf(fp, "%s %s ", call->kind < 6 ? kinds[call->kind] : "cmat_call",
            call->callee && call->callee->name ? call->callee->name : "");
    print_call_params(call->callee, call->params, call->num_params, st);
    break;
  }
  case pyr_instr_type_tex: print_tex_instr(pyr_instr_as_tex(instr), st); break;
  case pyr_instr_type_intrinsic: print_intrinsic_instr(pyr_instr_as_intrinsic(instr), st); break;
  case pyr_instr_type_load_const: print_load_const_instr(pyr_instr_as_load_const(instr), st); break;
  case pyr_instr_type_jump: print_jump_instr(pyr_instr_as_jump(instr), st); break;
  case pyr_instr_type_undef:
    print_def(&pyr_instr_as_undef(instr)->def, st);
    fputs(" = undefined", fp);
    break;
  case pyr_instr_type_phi: print_phi_instr(pyr_instr_as_phi(instr), st); break;
  }
}

// ---------------------------------------------------------------------------
// Control flow

void print_cf_node(pyr_cf_node *node, print_state *st, unsigned depth);

void print_cf_list(pyr_list *list, print_state *st, unsigned depth)
{
  pyr_list_foreach(pyr_cf_node, child, list) print_cf_node(child, st, depth);
}

bool block_has_result(pyr_block *block)
{
  // One result in the block is enough to need alignment; without results the instructions start at
  // the indent.
  pyr_foreach_instr(instr, block) if (pyr_instr_def(instr)) return true;
  return false;
}

void print_block(pyr_block *block, print_state *st, unsigned depth)
{
  FILE *fp = st->fp;
  int pad = 0;
  if (block_has_result(block))
    pad = int(count_digits(st->max_dest_index)) + 14 - (st->print_divergence ? 0 : 4);
  st->padding_for_no_dest = pad;
  print_indent(depth, fp);
  if (st->print_divergence)
    fputs(block->divergent ? "div " : "con ", fp);
  fprintf(fp, "block b%u:", block->index);
  // The predecessors are sorted to make the output repeatable, and stored in the state so that the
  // phis of this block use the same order.
  pyr_block **preds = pyr_block_get_predecessors_sorted(block, nullptr);
  st->preds = preds;
  unsigned n = pyr_block_num_preds(block);
  // An empty block fits on one line, with predecessors and successors in the same comment.
  if (pyr_list_is_empty(&block->instr_list)) {
    fputs("  // preds:", fp);
    for (unsigned i = 0; i < n; i++)
      fprintf(fp, " b%u", preds[i]->index);
    fputs(", succs:", fp);
  } else {
    // The text "block b:" takes 8 characters besides the index, so block 3 with a pad of 13 gets
    // 13 - 9 = 4 spaces and its comment starts in the instructions' column. A long label clamps
    // the width to 0.
    int w = pad - int(count_digits(block->index) + 8);
    fprintf(fp, "%*s// preds:", std::max(w, 0), "");
    for (unsigned i = 0; i < n; i++)
      fprintf(fp, " b%u", preds[i]->index);
    pyr_foreach_instr(instr, block) {
      fputc('\n', fp);
      print_instr(instr, st, depth);
      print_annotation(instr, st);
    }
    fputc('\n', fp);
    print_indent(depth, fp);
    fprintf(fp, "%*s// succs:", pad, "");
  }
  // Both successor entries are tested, because a block with a single successor leaves one of them
  // null.
  for (pyr_block *succ : block->successors)
    if (succ)
      fprintf(fp, " b%u", succ->index);
  fputc('\n', fp);
  // The state must drop the list before it is freed, or a phi printed later would read freed
  // memory.
  st->preds = nullptr;
  ralloc_free(preds);
}

void print_cf_node(pyr_cf_node *node, print_state *st, unsigned depth)
{
  FILE *fp = st->fp;
  switch (node->type) {
  case pyr_cf_node_block: print_block(pyr_cf_node_as_block(node), st, depth); break;
  case pyr_cf_node_if: {
    struct pyr_if *nif = pyr_cf_node_as_if(node);
    print_indent(depth, fp);
    fputs("if ", fp);
    print_src(&nif->condition, st, pyr_type_invalid);
    switch (nif->control) {
    case pyr_selection_control_divergent_always_taken: fputs("  // divergent always taken", fp); break;
    case pyr_selection_control_dont_flatten: fputs("  // don't flatten", fp); break;
    case pyr_selection_control_flatten: fputs("  // flatten", fp); break;
    default: break;
    }
    fputs(" {\n", fp);
    print_cf_list(&nif->then_list, st, depth + 1);
    print_indent(depth, fp);
    // The else part is printed even when its list holds just an empty block, so that the printed
    // structure matches the IR node for node.
    fputs("} else {\n", fp);
    print_cf_list(&nif->else_list, st, depth + 1);
    print_indent(depth, fp);
    fputs("}\n", fp);
    break;
  }
  case pyr_cf_node_loop: {
    pyr_loop *loop = pyr_cf_node_as_loop(node);
    print_indent(depth, fp);
    // A loop counts as divergent if invocations can leave it or continue at different times.
    if (st->print_divergence)
      fputs(loop->divergent_continue || loop->divergent_break ? "div " : "con ", fp);
    fputs("loop", fp);
    if (loop->control == pyr_loop_control_dont_unroll)
      fputs("  // don't unroll", fp);
    else if (loop->control == pyr_loop_control_unroll)
      fputs("  // unroll", fp);
    fputs(" {\n", fp);
    print_cf_list(&loop->body, st, depth + 1);
    print_indent(depth, fp);
    // The continue list is printed just for loops that have one; otherwise the body's brace closes
    // the loop.
    if (pyr_loop_has_continue_construct(loop)) {
      fputs("} continue {\n", fp);
      print_cf_list(&loop->continue_list, st, depth + 1);
      print_indent(depth, fp);
    }
    fputs("}\n", fp);
    break;
  }
  default: break;
  }
}

void print_function_impl(pyr_function_impl *impl, print_state *st, bool with_braces)
{
  FILE *fp = st->fp;
  // ssa_alloc bounds the def indices, so it serves both as the width of the index column and as
  // the size of the type sets.
  st->max_dest_index = impl->ssa_alloc;
  st->print_divergence = impl->valid_metadata & pyr_metadata_divergence;
  size_t words = (size_t(impl->ssa_alloc) + 31) / 32;
  // Zeroed, as pyr_gather_types adds bits and does not clear old ones. The extra word keeps the
  // size above zero for a function without defs.
  st->float_types = (uint32_t *)calloc(words + 1, 4);
  st->int_types = (uint32_t *)calloc(words + 1, 4);
  pyr_gather_types(impl, st->float_types, st->int_types);

  fprintf(fp, "\nimpl %s ", impl->function && impl->function->name ? impl->function->name : "");
  if (with_braces)
    fputs("{\n", fp);
  if (impl->preamble)
    fprintf(fp, "    preamble %s\n", impl->preamble->name ? impl->preamble->name : "");
  pyr_foreach_variable(var, &impl->locals) {
    fputs("    ", fp);
    print_var_decl(var, st);
  }
  // Block numbers are assigned before the body is printed, because jumps, phis and successor lists
  // name blocks that come later in the text. This updates the indices in the IR.
  pyr_index_blocks(impl);
  print_cf_list(&impl->body, st, 1);
  // The end block is not part of the body list and holds no instructions, so its label is printed
  // separately to give the successor numbers a target.
  fprintf(fp, "    block b%u:\n", impl->end_block->index);
  if (with_braces)
    fputs("}\n\n", fp);
  free(st->float_types);
  free(st->int_types);
  // Cleared so that a later print with this state finds no sets, rather than freed ones.
  st->float_types = st->int_types = nullptr;
}

void print_function(pyr_function *func, print_state *st)
{
  FILE *fp = st->fp;
  fprintf(fp, "decl_function %s (", func->name ? func->name : "");
  for (unsigned i = 0; i < func->num_params; i++) {
    const pyr_parameter &p = func->params[i];
    if (i)
      fputs(", ", fp);
    fprintf(fp, "%u", p.bit_size);
    // A scalar parameter shows its bit size alone, 32 rather than 32x1.
    if (p.num_components != 1)
      fprintf(fp, "x%u", p.num_components);
    // A named parameter prints its name; the return mark from flag bit 0 appears for unnamed ones.
    if (p.name)
      fprintf(fp, " %s", p.name);
    else if (p.flags & 1)
      fputs(" return", fp);
  }
  fputc(')', fp);
  // dont_inline is tested first and wins if both requests are set.
  if (func->dont_inline)
    fputs(" (noinline)", fp);
  else if (func->should_inline)
    fputs(" (inline)", fp);
  if (func->is_exported)
    fputs(" (exported)", fp);
  if (func->is_entrypoint)
    fputs(" (entrypoint)", fp);
  if (func->is_preamble)
    fputs(" (preamble)", fp);
  if (func->workgroup_size[0] || func->workgroup_size[1] || func->workgroup_size[2])
    fprintf(fp, " (%ux%ux%u)", func->workgroup_size[0], func->workgroup_size[1],
            func->workgroup_size[2]);
  fputc('\n', fp);
  // A function without a body prints its declaration and nothing more.
  if (func->impl)
    print_function_impl(func->impl, st, true);
}

// ---------------------------------------------------------------------------
// Shader header

} // namespace

// Prints a 64-bit mask as ranges of bit numbers and leaves the line out when the mask is 0. The
// mask 0x2f becomes "0-3,5".
void print_nz_x64(FILE *fp, const char *label, uint64_t mask)
{
  if (!mask)
    return;
  fprintf(fp, "%s: ", label);
  bool first = true;
  for (unsigned b = 0; b < 64;) {
    if (!((mask >> b) & 1)) {
      b++;
      continue;
    }
    unsigned e = b;
    // The bound on e is tested before the shift, since shifting a 64-bit value by 64 is undefined.
    // A range that reaches bit 63 sets b to 64 and ends the loop.
    while (e + 1 < 64 && ((mask >> (e + 1)) & 1))
      e++;
    if (!first)
      fputc(',', fp);
    first = false;
    if (e == b)
      fprintf(fp, "%u", b);
    else
      fprintf(fp, "%u-%u", b, e);
    b = e + 1;
  }
  fputc('\n', fp);
}

namespace {

const char *primitive_name(unsigned prim)
{
  // Indexed by the primitive number. Entry 11 holds "UNKNOWN" to keep the triangle adjacency entry
  // at 12.
  static const char *const names[] = {
      "POINTS",          "LINES",        "LINE_LOOP", "LINE_STRIP", "TRIANGLES",
      "TRIANGLE_STRIP",  "TRIANGLE_FAN", "QUADS",     "QUAD_STRIP", "POLYGON",
      "LINES_ADJACENCY", "UNKNOWN",      "TRIANGLES_ADJACENCY"};
  return prim < std::size(names) ? names[prim] : "UNKNOWN";
}

void print_shader_info(const pyr_shader *shader, FILE *fp)
{
  const pyr_shader_info &info = shader->info;
  unsigned stage = info.stage;
  // flag, count and hex leave out fields that are false or zero, so a missing line in the header
  // means the default value. Fields whose zero is worth seeing use fprintf directly.
  auto flag = [fp](const char *name, bool v) {
    if (v)
      fprintf(fp, "%s: true\n", name);
  };
  auto count = [fp](const char *name, unsigned v) {
    if (v)
      fprintf(fp, "%s: %u\n", name, v);
  };
  // digits is the minimum width with zeros in front, chosen by the size of the field: 4 for the
  // 16-bit masks, 8 for the 32-bit ones.
  auto hex = [fp](const char *name, uint32_t v, int digits) {
    if (v)
      fprintf(fp, "%s: 0x%0*x\n", name, digits, v);
  };
  flag("internal", info.internal);
  if (zuna_shader_stage_is_compute_like(stage))
    fprintf(fp, "workgroup_size: %u, %u, %u%s\n", info.workgroup_size[0], info.workgroup_size[1],
            info.workgroup_size[2], info.workgroup_size_variable ? " (variable)" : "");
  // 0xff marks a neighbouring stage that is not known.
  if (info.prev_stage != 0xff)
    fprintf(fp, "prev_stage: %s\n", zuna_shader_stage_name(info.prev_stage));
  if (info.next_stage != 0xff)
    fprintf(fp, "next_stage: %s\n", zuna_shader_stage_name(info.next_stage));
  count("num_textures", info.num_textures);
  count("num_images", info.num_images);
  print_nz_x64(fp, "inputs_read", info.inputs_read);
  print_nz_x64(fp, "dual_slot_inputs", info.dual_slot_inputs);
  print_nz_x64(fp, "outputs_written", info.outputs_written);
  print_nz_x64(fp, "outputs_read", info.outputs_read);
  print_nz_x64(fp, "perspective_varyings", info.perspective_varyings);
  print_nz_x64(fp, "linear_varyings", info.linear_varyings);
  const uint32_t *sv = info.system_values_read;
  // The four words print from high to low, so they read as one 128-bit number: bit 33 appears in
  // the third group, which is sv[1].
  if (sv[0] | sv[1] | sv[2] | sv[3])
    fprintf(fp, "system_values_read: 0x%08x'%08x'%08x'%08x\n", sv[3], sv[2], sv[1], sv[0]);
  print_nz_x64(fp, "per_primitive_inputs", info.per_primitive_inputs);
  print_nz_x64(fp, "per_primitive_outputs", info.per_primitive_outputs);
  print_nz_x64(fp, "per_view_outputs", info.per_view_outputs);
  hex("inputs_read_16bit", info.inputs_read_16bit, 4);
  hex("outputs_written_16bit", info.outputs_written_16bit, 4);
  hex("outputs_read_16bit", info.outputs_read_16bit, 4);
  hex("inputs_read_indirectly_16bit", info.inputs_read_indirectly_16bit, 4);
  hex("outputs_read_indirectly_16bit", info.outputs_read_indirectly_16bit, 4);
  hex("outputs_written_indirectly_16bit", info.outputs_written_indirectly_16bit, 4);
  hex("patch_inputs_read", info.patch_inputs_read, 8);
  hex("patch_outputs_written", info.patch_outputs_written, 8);
  hex("patch_outputs_read", info.patch_outputs_read, 8);
  print_nz_x64(fp, "inputs_read_indirectly", info.inputs_read_indirectly);
  print_nz_x64(fp, "outputs_read_indirectly", info.outputs_read_indirectly);
  print_nz_x64(fp, "outputs_written_indirectly", info.outputs_written_indirectly);
  hex("patch_inputs_read_indirectly", info.patch_inputs_read_indirectly, 8);
  hex("patch_outputs_read_indirectly", info.patch_outputs_read_indirectly, 8);
  hex("patch_outputs_written_indirectly", info.patch_outputs_written_indirectly, 8);
  const uint32_t *tu = info.textures_used;
  if (tu[0] | tu[1] | tu[2] | tu[3])
    fprintf(fp, "textures_used: 0x%08x'%08x'%08x'%08x\n", tu[3], tu[2], tu[1], tu[0]);
  hex("float_controls_execution_mode", info.float_controls_execution_mode, 8);
  count("ray queries", info.ray_query_count);
  count("api_subgroup_size", info.api_subgroup_size);
  fprintf(fp, "max_subgroup_size: %u\n", info.max_subgroup_size);
  fprintf(fp, "min_subgroup_size: %u\n", info.min_subgroup_size);
  flag("uses_wide_subgroup_intrinsics", info.uses_wide_subgroup_intrinsics);
  if (info.xfb_stride[0] || info.xfb_stride[1] || info.xfb_stride[2] || info.xfb_stride[3])
    fprintf(fp, "xfb_stride: {%u, %u, %u, %u}\n", info.xfb_stride[0], info.xfb_stride[1],
            info.xfb_stride[2], info.xfb_stride[3]);
  count("num_inlinable_uniforms", info.num_inlinable_uniforms);
  count("clip_distance_array_size", info.clip_distance_array_size);
  count("cull_distance_array_size", info.cull_distance_array_size);
  flag("uses_texture_gather", info.uses_texture_gather);
  flag("uses_resource_info_query", info.uses_resource_info_query);
  hex("bit_sizes_float", info.bit_sizes_float, 2);
  hex("bit_sizes_int", info.bit_sizes_int, 2);
  flag("first_ubo_is_default_ubo", info.first_ubo_is_default_ubo);
  flag("separate_shader", info.separate_shader);
  flag("known_interpolation_qualifiers", info.known_interpolation_qualifiers);
  flag("has_transform_feedback_varyings", info.has_transform_feedback_varyings);
  flag("flrp_lowered", info.flrp_lowered);
  flag("io_lowered", info.io_lowered);
  flag("writes_memory", info.writes_memory);
  count("derivative_group", info.derivative_group);
  count("num_ubos", info.num_ubos);
  count("num_ssbos", info.num_ssbos);
  static const uint8_t zero_digest[32] = {};
  if (memcmp(info.source_blake3, zero_digest, sizeof(zero_digest))) {
    fprintf(fp, "source_blake3: ");
    for (uint8_t v : info.source_blake3)
      fprintf(fp, "%02x", v);
    fprintf(fp, "%s\n", info.source_hash_kind == 1 ? " (dxil)" : info.source_hash_kind == 2 ? " (dxbc)" : "");
  }
  if (info.workgroup_size_hint[0] | info.workgroup_size_hint[1] | info.workgroup_size_hint[2])
    fprintf(fp, "workgroup_size_hint: %u, %u, %u\n", info.workgroup_size_hint[0],
            info.workgroup_size_hint[1], info.workgroup_size_hint[2]);
  count("subgroups_per_workgroup", info.subgroups_per_workgroup);
  count("shader_index", info.shader_index);
  if (info.static_workgroup_count[0] | info.static_workgroup_count[1] | info.static_workgroup_count[2])
    fprintf(fp, "static_workgroup_count: %u, %u, %u\n", info.static_workgroup_count[0],
            info.static_workgroup_count[1], info.static_workgroup_count[2]);
  flag("maximally_reconverges", info.maximally_reconverges);
  flag("has_split_barriers", info.has_split_barriers);
  flag("uses_cooperative_matrix", info.uses_cooperative_matrix);
  flag("uses_printf", info.uses_printf);

  // The stage data is read by stage, since the members below are meaningful just for the matching
  // one. Tessellation control and evaluation share a set.
  switch (stage) {
  case ZUNA_SHADER_VERTEX: print_nz_x64(fp, "double_inputs", info.vs.double_inputs); break;
  case ZUNA_SHADER_TESS_CTRL:
  case ZUNA_SHADER_TESS_EVAL:
    fprintf(fp, "primitive_mode: %u\n", info.tess.primitive_mode);
    fprintf(fp, "tcs_vertices_out: %u\n", info.tess.tcs_vertices_out);
    fprintf(fp, "spacing: %u\n", info.tess.spacing);
    flag("ccw", info.tess.ccw);
    flag("point_mode", info.tess.point_mode);
    print_nz_x64(fp, "tcs_same_invocation_inputs_read", info.tess.tcs_same_invocation_inputs_read);
    print_nz_x64(fp, "tcs_cross_invocation_inputs_read",
                 info.tess.tcs_cross_invocation_inputs_read);
    print_nz_x64(fp, "tcs_cross_invocation_outputs_read",
                 info.tess.tcs_cross_invocation_outputs_read);
    break;
  case ZUNA_SHADER_GEOMETRY:
    fprintf(fp, "vertices_in: %u\n", unsigned(info.gs.vertices_in));
    flag("uses_end_primitive", info.gs.uses_end_primitive);
    fprintf(fp, "active_stream_mask: 0x%02x\n", unsigned(info.gs.active_stream_mask));
    count("invocations", info.gs.invocations);
    count("vertices_out", info.gs.vertices_out);
    // With no input vertices recorded, the primitive types are taken as not filled in and are left
    // out.
    if (info.gs.vertices_in) {
      fprintf(fp, "input_primitive: %s\n", primitive_name(info.gs.input_primitive));
      fprintf(fp, "output_primitive: %s\n", primitive_name(info.gs.output_primitive));
    }
    break;
  case ZUNA_SHADER_FRAGMENT:
    flag("uses_discard", info.fs.uses_discard);
    flag("uses_fbfetch_output", info.fs.uses_fbfetch_output);
    flag("color_is_dual_source", info.fs.color_is_dual_source);
    flag("require_full_quads", info.fs.require_full_quads);
    flag("needs_coarse_quad_helper_invocations", info.fs.needs_coarse_quad_helper_invocations);
    flag("needs_full_quad_helper_invocations", info.fs.needs_full_quad_helper_invocations);
    flag("uses_sample_qualifier", info.fs.uses_sample_qualifier);
    flag("pixel_center_integer", info.fs.pixel_center_integer);
    flag("origin_upper_left", info.fs.origin_upper_left);
    flag("early_fragment_tests", info.fs.early_fragment_tests);
    flag("post_depth_coverage", info.fs.post_depth_coverage);
    flag("early_and_late_fragment_tests", info.fs.early_and_late_fragment_tests);
    flag("pixel_interlock_ordered", info.fs.pixel_interlock_ordered);
    flag("pixel_interlock_unordered", info.fs.pixel_interlock_unordered);
    flag("sample_interlock_ordered", info.fs.sample_interlock_ordered);
    flag("sample_interlock_unordered", info.fs.sample_interlock_unordered);
    flag("quad_derivatives", info.fs.quad_derivatives);
    flag("uses_sample_shading", info.fs.uses_sample_shading);
    count("depth_layout", info.fs.depth_layout);
    count("stencil_front_layout", info.fs.stencil_front_layout);
    count("stencil_back_layout", info.fs.stencil_back_layout);
    break;
  case ZUNA_SHADER_COMPUTE:
  case ZUNA_SHADER_KERNEL:
    count("ptr_size", info.cs.ptr_size);
    flag("has_variable_shared_mem", info.cs.has_variable_shared_mem);
    flag("dxil_quirk", info.cs.dxil_quirk);
    break;
  case ZUNA_SHADER_MESH:
    print_nz_x64(fp, "ms_cross_invocation_output_access",
                 info.mesh.ms_cross_invocation_output_access);
    fprintf(fp, "max_vertices_out: %u\n", info.mesh.max_vertices_out);
    fprintf(fp, "max_primitives_out: %u\n", info.mesh.max_primitives_out);
    fprintf(fp, "primitive_type: %s\n", primitive_name(info.mesh.primitive_type));
    flag("nv", info.mesh.nv);
    break;
  // A stage without a case of its own still prints a line, so its missing details are noticeable.
  default: fprintf(fp, "Unhandled stage %d\n", int(stage)); break;
  }

  if (shader->num_inputs)
    fprintf(fp, "inputs: %u\n", shader->num_inputs);
  if (shader->num_outputs)
    fprintf(fp, "outputs: %u\n", shader->num_outputs);
  if (shader->num_uniforms)
    fprintf(fp, "uniforms: %u\n", shader->num_uniforms);
  if (shader->scratch_size)
    fprintf(fp, "scratch: %u\n", shader->scratch_size);
  if (shader->constant_data_size)
    fprintf(fp, "constants: %u\n", shader->constant_data_size);
  if (shader->printf_info_count)
    fprintf(fp, "printfs: %u\n", shader->printf_info_count);
}

void print_variables(pyr_shader *shader, print_state *st)
{
  // Goes through the modes in bit order, which groups the declarations by mode regardless of their
  // order in the shader's list.
  for (unsigned b = 0; b < 26; b++) {
    uint32_t mode = 1u << b;
    // Function temporaries are declared inside their function, where print_function_impl prints
    // them.
    if (mode == pyr_var_function_temp)
      continue;
    if (mode == pyr_var_shader_in || mode == pyr_var_shader_out) {
      // Inputs and outputs are ordered by location and then by first component, so two shaders
      // that list the same variables in another order print alike.
      for (int loc = 0; loc < 128; loc++) {
        const pyr_variable *by_comp[4] = {};
        pyr_foreach_shader_variable(var, shader) {
          if (var->data.mode == mode && var->data.location == loc)
            by_comp[var->data.location_frac] = var;
        }
        for (const pyr_variable *var : by_comp)
          if (var)
            print_var_decl(var, st);
      }
    } else {
      pyr_foreach_shader_variable(var, shader) {
        if (var->data.mode == mode)
          print_var_decl(var, st);
      }
    }
  }
}

} // namespace

// Common path of the whole-shader printers. It uses the def indices as they stand, so a caller
// that changed the shader should reindex first for compact numbers. The annotations table may be
// null and loses the entries that get printed.
void _pyr_print_shader_annotated(pyr_shader *shader, FILE *fp, hash_table *annotations,
                                 bool gather_debug_positions)
{
  print_state st = {};
  st.fp = fp;
  st.shader = shader;
  // Owns both name tables and, through syms, the generated names, so a single free at the end
  // releases them.
  void *ctx = ralloc_context(nullptr);
  st.ht = _zuna_pointer_hash_table_create(ctx);
  st.syms = _zuna_set_create(ctx, _zuna_hash_string, _zuna_key_string_equal);
  st.annotations = annotations;
  // The prefix differs in gathering mode, so the recorded positions refer to text written with
  // "ssa_".
  st.def_prefix = gather_debug_positions ? "ssa_" : "%";
  st.gather_debug_positions = gather_debug_positions;

  fprintf(fp, "shader: %s\n", zuna_shader_stage_name(shader->info.stage));
  if (shader->info.name)
    fprintf(fp, "name: %s\n", shader->info.name);
  if (shader->info.label)
    fprintf(fp, "label: %s\n", shader->info.label);
  // Printed as it is, without a label or an added newline.
  if (shader->info.spec_text)
    fprintf(fp, "%s", shader->info.spec_text);
  print_shader_info(shader, fp);
  print_variables(shader, &st);
  pyr_foreach_function(func, shader) print_function(func, &st);
  ralloc_free(ctx);
}

void pyr_print_shader(pyr_shader *shader, FILE *fp)
{
  // Renumbers the defs of each function before printing, so this call changes indices in the
  // shader. The string variants do not.
  pyr_foreach_function_impl(impl, shader) pyr_index_ssa_defs(impl);
  _pyr_print_shader_annotated(shader, fp, nullptr, false);
  fflush(fp);
}

// Prints into a memory stream and copies the text into memory owned by mem_ctx. If the stream
// cannot be opened, the result is an empty string rather than null.
char *pyr_shader_as_str_annotated(pyr_shader *shader, hash_table *annotations, void *mem_ctx)
{
  char *buf = nullptr;
  size_t size = 0;
  u_memstream mem;
  if (!u_memstream_open(&mem, &buf, &size))
    return ralloc_strdup(mem_ctx, "");
  _pyr_print_shader_annotated(shader, u_memstream_get(&mem), annotations, false);
  // The buffer and its size are final once the stream is closed, so the copy has to come after
  // this.
  u_memstream_close(&mem);
  char *out = strndup_ctx(mem_ctx, buf, size);
  // The stream's buffer comes from malloc and not from mem_ctx, which is why it is copied and then
  // released with free.
  free(buf);
  return out;
}

char *pyr_shader_as_str(pyr_shader *shader, void *mem_ctx)
{
  return pyr_shader_as_str_annotated(shader, nullptr, mem_ctx);
}

void pyr_log_shader_annotated_tagged(zuna_log_level level, const char *tag, pyr_shader *shader,
                                     hash_table *annotations)
{
  // The text has no owning context here, so it is freed by hand once it has been logged.
  char *text = pyr_shader_as_str_annotated(shader, annotations, nullptr);
  _zuna_log_multiline(level, tag, text);
  ralloc_free(text);
}

void pyr_print_instr(const pyr_instr *instr, FILE *fp)
{
  // The zero state does without name tables, alignment and type sets. Names print as they are, an
  // unhinted constant source prints as hex, and a load_const shows the float reading as well.
  print_state st = {};
  st.fp = fp;
  st.def_prefix = "%";
  // An instruction that is not in a block has no shader to reach, so the shader stays null and
  // lookups of variables and stage names are skipped.
  if (instr->block) {
    pyr_function_impl *impl = instr->block->impl;
    st.shader = pyr_impl_shader(impl);
    // Divergence marks are printed just while the analysis is valid; otherwise the flags on the
    // defs may be stale.
    st.print_divergence = impl->valid_metadata & pyr_metadata_divergence;
  }
  print_instr(instr, &st, 0);
}

char *pyr_instr_as_str(const pyr_instr *instr, void *mem_ctx)
{
  char *buf = nullptr;
  size_t size = 0;
  u_memstream mem;
  if (!u_memstream_open(&mem, &buf, &size))
    return ralloc_strdup(mem_ctx, "");
  // Same steps as for a whole shader: print, close, copy into mem_ctx, free the stream's buffer.
  pyr_print_instr(instr, u_memstream_get(&mem));
  u_memstream_close(&mem);
  char *out = strndup_ctx(mem_ctx, buf, size);
  free(buf);
  return out;
}

// ---------------------------------------------------------------------------
// Value types

namespace {

// Shares one kind of type between the result and a source of an operation that passes bits
// through. Returns true when a bit was added, which is what keeps pyr_gather_types going. A null
// set is accepted and means this kind is not wanted.
bool join_types(uint32_t *set, unsigned result, const pyr_def *src)
{
  if (!set)
    return false;
  // A typed result passes its type back to the source, constants included.
  if (bit_test(set, result)) {
    if (!bit_test(set, src->index)) {
      bit_set(set, src->index);
      return true;
    }
    return false;
  }
  pyr_instr_type t = pyr_def_instr(src)->type;
  // Forward, constants and undefs do not count: one constant can serve as float in one place and
  // as integer in another, so its type says nothing about this result.
  if (bit_test(set, src->index) && t != pyr_instr_type_load_const && t != pyr_instr_type_undef) {
    bit_set(set, result);
    return true;
  }
  return false;
}

// Records a type that the instruction itself fixes. Bool counts as an integer, and a type without
// a known base leaves both sets alone. Returns true just for a newly set bit.
bool mark_type(uint32_t *float_types, uint32_t *int_types, unsigned index, pyr_alu_type type)
{
  pyr_alu_type base = pyr_alu_type_get_base_type(type);
  uint32_t *set = base == pyr_type_float ? float_types
                  : (base == pyr_type_int || base == pyr_type_uint || base == pyr_type_bool) ? int_types
                                                                                            : (uint32_t *)nullptr;
  if (!set || bit_test(set, index))
    return false;
  bit_set(set, index);
  return true;
}

} // namespace

// Works out from the instructions which defs are used as float and which as integer; a def can end
// up in both sets or in neither. The caller passes zeroed sets with a bit for each def index, and
// either pointer may be null.
void pyr_gather_types(pyr_function_impl *impl, uint32_t *float_types, uint32_t *int_types)
{
  bool progress;
  // Repeats until a pass adds nothing. One pass is not enough, because types also flow from uses
  // back to defs and around loops through phis. Bits are added and not removed, so the loop ends.
  do {
    progress = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        switch (instr->type) {
        case pyr_instr_type_alu: {
          pyr_alu_instr *alu = pyr_instr_as_alu(instr);
          unsigned r = alu->def.index;
          const pyr_op_info &info = pyr_op_infos[alu->op];
          if (alu->op == pyr_op_bcsel || alu->op == pyr_op_b32csel) {
            // The condition is a bool and so counts as an integer. The two selected values carry
            // whatever type the result has, so they are joined instead of marked.
            progress |= mark_type(float_types, int_types, alu->src[0].src.def->index, pyr_type_int);
            for (unsigned s = 1; s < 3; s++) {
              progress |= join_types(float_types, r, alu->src[s].src.def);
              progress |= join_types(int_types, r, alu->src[s].src.def);
            }
          } else if (alu->op == pyr_op_mov || pyr_op_is_vec(alu->op)) {
            // Moves and vector builders accept bits of either kind, so their table types would be
            // misleading; the type passes between the result and the sources.
            for (unsigned s = 0; s < info.num_inputs; s++) {
              progress |= join_types(float_types, r, alu->src[s].src.def);
              progress |= join_types(int_types, r, alu->src[s].src.def);
            }
          } else {
            // Other operations fix their types in the opcode table, for the sources and for the
            // result.
            for (unsigned s = 0; s < info.num_inputs; s++)
              progress |= mark_type(float_types, int_types, alu->src[s].src.def->index, info.input_types[s]);
            progress |= mark_type(float_types, int_types, r, info.output_type);
          }
          break;
        }
        case pyr_instr_type_tex: {
          pyr_tex_instr *tex = pyr_instr_as_tex(instr);
          for (unsigned s = 0; s < tex->num_srcs; s++)
            progress |= mark_type(float_types, int_types, tex->src[s].src.def->index,
                                  pyr_tex_instr_src_type(tex, s));
          progress |= mark_type(float_types, int_types, tex->def.index, pyr_alu_type(tex->dest_type));
          break;
        }
        case pyr_instr_type_intrinsic: {
          pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
          const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
          if (info.has_dest)
            progress |= mark_type(float_types, int_types, intr->def.index, pyr_intrinsic_instr_dest_type(intr));
          for (unsigned s = 0; s < info.num_srcs; s++)
            progress |= mark_type(float_types, int_types, intr->src[s].def->index,
                                  pyr_intrinsic_instr_src_type(intr, s));
          break;
        }
        case pyr_instr_type_phi: {
          pyr_phi_instr *phi = pyr_instr_as_phi(instr);
          // Each incoming value is joined with the phi's result. A type learned from one
          // predecessor reaches the others through that result, if need be on the next pass.
          pyr_foreach_phi_src(src, phi) {
            progress |= join_types(float_types, phi->def.index, src->src.def);
            progress |= join_types(int_types, phi->def.index, src->src.def);
          }
          break;
        }
        default: break;
        }
      }
    }
  } while (progress);
}
