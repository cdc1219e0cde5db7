/* The shader disassembly listing. */
#include "zelphi/qsc/qsc_disasm.h"

#include <stdlib.h>

#include "compiler/shader_enums.h"
#include "util/log.h"
#include "util/memstream.h"
#include "zelphi/qsc/isa.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_encode.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

// State handed to pre_instr_cb through the cbdata pointer of the disassembler settings. It holds
// borrowed pointers only, so the object has to stay alive until the disassembler call returns.
struct Target {
   FILE *out;
   bool raw;
};

// The counterpart of Target for disasm_pre_instr_cb. marks is indexed by instruction number and
// may be null, in which case nothing is flagged.
struct MarkTarget {
   FILE *out;
   const uint8_t *marks;
};

// The low two bits of a register number select the component and the remaining bits the register,
// so callers pair this with num >> 2: number 13 prints as r3.y, since 13 >> 2 is 3 and 13 & 3 is
// 1.
char comp(unsigned r)
{
   return "xyzw"[r & 3];
}

void pre_instr_cb(void *data, unsigned n, void *instr)
{
   const Target *t = (const Target *)data;
   if (!t->raw)
      return;
   const uint32_t *dw = (const uint32_t *)instr;
   // The second dword is printed first so that the pair reads as one 64-bit value with its high
   // half on the left.
   fprintf(t->out, "%3d[%08x_%08x] ", n, dw[1], dw[0]);
}

void print_raw(FILE *out, const uint32_t *dwords, size_t sizedwords)
{
   (void)sizedwords;
   fprintf(out, "raw 0x%X%X\n", dwords[0], dwords[1]);
}

void disasm_pre_instr_cb(void *data, unsigned n, void *instr)
{
   const MarkTarget *t = (const MarkTarget *)data;
   const uint32_t *dw = (const uint32_t *)instr;
   // Both alternatives are two characters wide, which keeps the columns of flagged and unflagged
   // instructions aligned.
   fprintf(t->out, " %s [%03d] [%08x_%08x] ", t->marks && t->marks[n] ? "!!" : "  ", n, dw[1], dw[0]);
}

void disasm_no_match_cb(FILE *out, const uint32_t *dwords, size_t sizedwords)
{
   (void)sizedwords;
   fprintf(out, " XX [000] raw 0x%X%X\n", dwords[0], dwords[1]);
}

// Settings shared by both listings. cbdata and the callbacks are left zeroed, so each caller sets
// its own before disassembling.
qsc_isa_disasm_settings settings(const qsc_shader_variant *v)
{
   qsc_isa_disasm_settings s = {};
   // Scales the generation to the id form the disassembler takes; a generation of 7 becomes 700.
   s.gpu_id = v->compiler->generation * 100u;
   s.show_errors = true;
   s.max_errors = 0;
   s.branch_labels = true;
   return s;
}

// Fragment outputs are numbered as fragment results rather than varyings, so that stage has to be
// settled before the switch. The result can be null, and the caller prints "?" then.
const char *output_name(const qsc_shader_variant *v, unsigned slot)
{
   if (v->stage == ZUNA_SHADER_FRAGMENT)
      return gl_frag_result_name(slot);
   switch (slot) {
   case 28:
      return "GS_HEADER";
   case 64:
      return "TCS_HEADER";
   case 29:
      return "GS_VERTEX_FLAGS";
   default:
      return gl_varying_slot_name_for_stage(slot, (zuna_shader_stage)v->stage);
   }
}

// The meaning of slot depends on the kind of input: a system value index, a vertex attribute or a
// varying. The sysval flag is tested first because it overrides the stage. Never returns null.
const char *input_name(const qsc_shader_variant *v, const qsc_variant_io &in)
{
   const char *n;
   if (in.sysval)
      n = gl_system_value_name(in.slot);
   else if (v->stage == ZUNA_SHADER_VERTEX)
      n = gl_vert_attrib_name(in.slot);
   else
      n = gl_varying_slot_name_for_stage(in.slot, (zuna_shader_stage)v->stage);
   return n ? n : "?";
}

// Returns the first output with this slot, or null. The result can go straight to print_reg, which
// ignores null.
const qsc_variant_io *find_output(const qsc_shader_variant *v, unsigned slot)
{
   for (unsigned i = 0; i < v->outputs_count; i++)
      if (v->outputs[i].slot == slot)
         return &v->outputs[i];
   return nullptr;
}

// The sysval flag must be checked along with the number, since an ordinary input may carry the
// same slot value from a different numbering.
const qsc_variant_io *find_sysval_input(const qsc_shader_variant *v, unsigned sysval)
{
   for (unsigned i = 0; i < v->inputs_count; i++)
      if (v->inputs[i].sysval && v->inputs[i].slot == sysval)
         return &v->inputs[i];
   return nullptr;
}

/* A fragment input the translation placed no register for: the register of
 * the varying fetch of its location, else the lowest of those of its later
 * components. */
unsigned fetched_reg(const qsc_ir *ir, const qsc_variant_io &in)
{
   // Doubles as the "not found" result and as the starting maximum for the search below, which
   // relies on it being larger than any real register number.
   unsigned later = QSC_REGID_NONE;
   for (unsigned i = 0; ir && i < ir->varying_fetches_count; i++) {
      const qsc_instr *f = ir->varying_fetches[i];
      // Only a fetch whose location is an immediate can be matched to an input at this point.
      if (!f->num_srcs || !f->num_dsts || !(f->srcs[0]->flags & QSC_REG_IMMED))
         continue;
      int loc = f->srcs[0]->iim_val;
      // An exact match wins at once, even if a later component was already seen.
      if (loc == in.inloc)
         return f->dsts[0]->num;
      // With inloc 8 and no fetch of 8, fetches of 10 into register number 4 and of 9 into number
      // 2 give 2, the lowest number and not the first one found.
      if (loc > in.inloc && loc < in.inloc + 4 && f->dsts[0]->num < later)
         later = f->dsts[0]->num;
   }
   return later;
}

void print_reg(FILE *out, const char *stage, const char *label, const qsc_variant_io *io, bool allow_half)
{
   if (!io)
      return;
   // System value inputs are passed with allow_half false, so they print as full registers
   // whatever their half flag says.
   bool half = allow_half && io->half;
   if (!half && io->regid == QSC_REGID_NONE)
      return;
   fprintf(out, "; %s: %s%d.%c\n", label, half ? "hr" : "r", io->regid >> 2, comp(io->regid));
}

} // namespace

// Sections whose source is absent are skipped: the constant layout without a const state, the @in
// lines without the backend IR, the instructions without code. The outputs, inputs and statistics
// come from the variant itself and are printed regardless.
void qsc_shader_disasm_options(const struct qsc_shader_variant *v, const uint32_t *code, FILE *out, bool raw)
{
   const qsc_const_state *cs = qsc_variant_const_state(v);
   const qsc_ir *ir = v->backend_ir;
   const char *stage = qsc_variant_stage_name(v);

   if (cs) {
      fprintf(out, "; num_ubos:           %u\n", cs->num_ubos);
      fprintf(out, "; num_driver_params:  %u\n", cs->num_driver_params);
      fprintf(out, "; offsets:\n");
      for (unsigned k = 0; k < QSC_CONST_REGION_COUNT; k++) {
         const qsc_const_region &r = cs->regions.region[k];
         if (r.size)
            fprintf(out, ";   %-26s c%u.x (%u vec4)\n", qsc_const_region_name(k), r.start, r.size);
      }
      fprintf(out, "; ubo_state:\n");
      fprintf(out, ";   num_enabled:      %u\n", cs->ubo_state.num_enabled);
      // Bounded by the array size as well as the count, so the loop stays inside range[].
      for (unsigned i = 0; i < cs->ubo_state.num_enabled && i < QSC_MAX_UBO_RANGES; i++) {
         const qsc_ubo_range &r = cs->ubo_state.range[i];
         fprintf(out, ";   range[%u]:\n", i);
         fprintf(out, ";     block:          %u\n", r.block);
         if (r.bindless)
            fprintf(out, ";     bindless_base:  %u\n", r.bindless_base);
         // Offsets are in bytes and a vec4 constant takes 16 of them: offset 64 prints as c4.x,
         // and a range from byte 32 to 96 as 4 vec4.
         fprintf(out, ";     offset:         c%u.x\n", r.offset / 16);
         fprintf(out, ";     size:           %u vec4 (%ub -> %ub)\n", (r.to_byte - r.from_byte) / 16, r.from_byte,
                 r.to_byte);
      }
   }

   if (ir) {
      for (unsigned i = 0; i < ir->inputs_count; i++) {
         const qsc_instr *in = ir->inputs[i];
         if (!in || !in->num_dsts)
            continue;
         const qsc_reg *d = in->dsts[0];
         fprintf(out, "@in(%sr%d.%c)\tin%d", (d->flags & QSC_REG_HALF) ? "h" : "", d->num >> 2, comp(d->num), i);
         fprintf(out, " (wrmask=0x%x)\n", d->wrmask);
      }
   }

   for (unsigned i = 0; i < v->num_sampler_prefetch && i < QSC_MAX_PREFETCH; i++) {
      const qsc_sampler_prefetch &p = v->sampler_prefetch[i];
      const char *opc = qsc_isa_opcode_name(p.opc);
      // A bindless prefetch takes its sampler and texture numbers from separate fields, chosen by
      // the same flag for both.
      fprintf(out, "@tex(%sr%d.%c)\tsrc=%u, bindless=%u, samp=%u, tex=%u, wrmask=0x%x, opc=%s\n",
              p.half_precision ? "h" : "", p.dst >> 2, comp(p.dst), p.src, p.bindless,
              p.bindless ? p.samp_bindless_id : p.samp_id, p.bindless ? p.tex_bindless_id : p.tex_id, p.wrmask,
              opc ? opc : "?");
   }

   if (v->imm_used && v->imms) {
      // Immediates are listed as following the last constant region, so with regions_end 12 the
      // first row is c12.x and the second c13.x.
      uint32_t end = cs ? cs->regions.regions_end : 0;
      // Rounds up to whole vec4 rows: 5 used immediates give 2 rows.
      for (uint32_t g = 0; g < (v->imm_used + 3) / 4; g++) {
         uint32_t w[4];
         // Components past imm_capacity must not be read and show a filler pattern. With 5 used
         // and a capacity of 6, the second row prints imms[4], imms[5] and two fillers.
         for (unsigned k = 0; k < 4; k++)
            w[k] = 4 * g + k < v->imm_capacity ? v->imms[4 * g + k] : 0xd0d0d0d0u;
         fprintf(out, "@const(c%d.x)\t", end + g);
         fprintf(out, "0x%08x, 0x%08x, 0x%08x, 0x%08x\n", w[0], w[1], w[2], w[3]);
      }
   }

   Target target = {out, raw};
   qsc_isa_disasm_settings s = settings(v);
   s.cbdata = &target;
   s.pre_instr_cb = pre_instr_cb;
   s.no_match_cb = print_raw;
   // The length is in bytes and comes from the variant's statistics, so code must hold at least
   // code_dwords dwords.
   if (code)
      qsc_isa_disasm((void *)code, v->stats.code_dwords * 4, out, &s);

   fprintf(out, "; %s: outputs:", stage);
   for (unsigned i = 0; i < v->outputs_count; i++) {
      const qsc_variant_io &o = v->outputs[i];
      const char *n = output_name(v, o.slot);
      fprintf(out, " %s%d.%c (%s)", o.half ? "hr" : "r", o.regid >> 2, comp(o.regid), n ? n : "?");
   }
   fprintf(out, "\n");
   fprintf(out, "; %s: inputs:", stage);
   for (unsigned i = 0; i < v->inputs_count; i++) {
      const qsc_variant_io &in = v->inputs[i];
      unsigned reg = in.regid;
      // Fragment inputs can lack a register of their own; the varying fetches in the IR then tell
      // where the value lands.
      if (reg == QSC_REGID_NONE && v->stage == ZUNA_SHADER_FRAGMENT)
         reg = fetched_reg(ir, in);
      fprintf(out, " r%d.%c (%s slot=%d cm=%x,il=%u,b=%u)", reg >> 2, comp(reg), input_name(v, in),
              in.slot, in.compmask, in.inloc, in.bary);
   }
   fprintf(out, "\n");

   const qsc_variant_info &st = v->stats;
   fprintf(out, "; %s prog %d/%d: %u instr, %u nops, %u non-nops, %u mov, %u cov, %u dwords\n", stage, v->owner_id,
           v->id, st.instr_total, st.nop_total, st.instr_total - st.nop_total, st.mov_total, st.cov_total,
           st.code_dwords);
   // The top register fields are highest indices, so adding one turns them into counts; -1 prints
   // as 0.
   fprintf(out, "; %s prog %d/%d: %u last-baryf, %u last-helper, %d half, %d full, %u constlen\n", stage,
           v->owner_id, v->id, st.last_ei_fetch, st.last_helper_use, st.top_half_reg + 1, st.top_full_reg + 1,
           v->constlen);
   fprintf(out, "; %s prog %d/%d: %u cat0, %u cat1, %u cat2, %u cat3, %u cat4, %u cat5, %u cat6, %u cat7\n", stage,
           v->owner_id, v->id, st.cat_totals[0], st.cat_totals[1], st.cat_totals[2], st.cat_totals[3],
           st.cat_totals[4], st.cat_totals[5], st.cat_totals[6], st.cat_totals[7]);
   fprintf(out, "; %s prog %d/%d: %u sstall, %u (ss), %u systall, %u (sy), %d loops\n", stage, v->owner_id, v->id,
           st.ss_stall_cycles, st.ss_total, st.sy_stall_cycles, st.sy_total, st.loop_total);
   fprintf(out, "; %s prog %d/%d: %u max_waves, %u double_threadsize\n", stage, v->owner_id, v->id, st.wave_limit,
           st.wide_waves);
   if (st.preamble_instr_total)
      fprintf(out, "; %u preamble-instr, %d early-preamble\n", st.preamble_instr_total, st.early_preamble);
   for (unsigned i = 0; i < v->stream_out.output_count && i < QSC_MAX_SO_OUTPUTS; i++) {
      qsc_stream_out_entry e = v->stream_out.entries[i];
      fprintf(out, "; streamout %u offset %u components %u\n", qsc_so_slot(e), qsc_so_offset_dwords(e),
              qsc_so_component_count(e));
   }

   // Only vertex and fragment variants get this summary, and a register is listed only if the
   // variant has the matching input or output.
   if (v->stage == ZUNA_SHADER_VERTEX) {
      print_reg(out, stage, "pos", find_output(v, VARYING_SLOT_POS), true);
      print_reg(out, stage, "psize", find_output(v, VARYING_SLOT_PSIZ), true);
      print_reg(out, stage, "shading_rate", find_output(v, 24), true);
   } else if (v->stage == ZUNA_SHADER_FRAGMENT) {
      print_reg(out, stage, "pos (ij_pixel)", find_sysval_input(v, 59), false);
      print_reg(out, stage, "pos (ij_centroid)", find_sysval_input(v, 61), false);
      print_reg(out, stage, "pos (center_rhw)", find_sysval_input(v, 62), false);
      print_reg(out, stage, "posz", find_output(v, FRAG_RESULT_DEPTH), true);
      // With color0_mrt set, a single color line is printed, taken from the color result or else
      // from slot 14. Otherwise each of the eight data results is looked up separately, relying on
      // their slots being consecutive.
      if (v->color0_mrt) {
         const qsc_variant_io *c = find_output(v, FRAG_RESULT_COLOR);
         print_reg(out, stage, "color", c ? c : find_output(v, 14), true);
      } else {
         static const char *const data[8] = {"data0", "data1", "data2", "data3",
                                              "data4", "data5", "data6", "data7"};
         for (unsigned k = 0; k < 8; k++)
            print_reg(out, stage, data[k], find_output(v, FRAG_RESULT_DATA0 + k), true);
      }
      print_reg(out, stage, "fragcoord", find_sysval_input(v, 19), false);
      print_reg(out, stage, "fragface", find_sysval_input(v, 27), false);
   }
   fprintf(out, "\n");
}

// The text is collected in a memory stream and logged in one call, so the listing arrives as a
// single message. If the stream cannot be opened, nothing is logged.
void validate_print_disasm(const struct qsc_shader_variant *v, const uint8_t *marks)
{
   uint32_t n = v->stats.code_bytes / 8;
   const uint64_t *w = (const uint64_t *)v->code;
   // Drops zero words at the end only: 16 instructions ending in 5 zero words leave 11, while
   // zeros between instructions stay, so indices still line up with marks.
   while (n && w && !w[n - 1])
      n--;
   char *text = nullptr;
   size_t size = 0;
   u_memstream mem;
   if (!u_memstream_open(&mem, &text, &size))
      return;
   MarkTarget t = {u_memstream_get(&mem), marks};
   qsc_isa_disasm_settings s = settings(v);
   s.cbdata = &t;
   s.pre_instr_cb = disasm_pre_instr_cb;
   s.no_match_cb = disasm_no_match_cb;
   if (n)
      qsc_isa_disasm((void *)w, (int)(n * 8), t.out, &s);
   // The stream has to be closed before text is read, because the buffer is complete only then.
   // The buffer outlives the stream and is freed here.
   u_memstream_close(&mem);
   zuna_log(ZUNA_LOG_ERROR, "ZUNA", "\n%s", text ? text : "");
   free(text);
}
