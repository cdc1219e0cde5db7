# The back-end assembly language: scanner patterns, then the productions.
%line /\n/
%line /;[^\n]*\n/
%skip /[ \t]+/
%token T_INT /[0-9]+/
%token T_HEX /0x[0-9a-fA-F]*/
%token T_FLOAT /[0-9]+\.[0-9]+([eE][-+]?[0-9]+)?|[0-9]+[eE][-+]?[0-9]+/
%token T_RAW /raw 0x[0-9a-fA-F]*/
%token T_REGISTER /h?r[0-9]+\.[xyzw]/
%token T_CONSTANT /h?c[0-9]+\.[xyzw]/
%token T_RT /rt[0-9]+\.[xyzw]/
%token T_A0 /a0\.x/
%token T_A1 /a1\.x/
%token T_P0 /p0\.[xyzw]/
%token T_UP0 /up0\.[xyzw]/
%token T_W /w[0-9]+/
%token T_SAMP /s#[0-9]+/
%token T_TEX /t#[0-9]+/
%token T_BASE /base[0-9]+/
%token T_OFFSET /offset[0-9]+/
%token T_WRMASK /\(x?y?z?w?\)/
%token T_RPT /\(rpt[0-9]+\)/
%token T_NOP /\(nop[0-9]+\)/
%token T_TYPE_PAIR /(f16|f32|u16|u32|s16|s32|u8|u8_32|u64)(f16|f32|u16|u32|s16|s32|u8|u8_32|u64)/
%keywords
%token T_IDENTIFIER /[a-zA-Z_][a-zA-Z0-9_]*/
%%
program = init headers instrs
init = { asm_init(st); }
headers =
headers = headers header
instrs = line
instrs = instrs line

# ---------------------------------------------------------------- values
uint = T_INT { $$.num = (uint32_t)$1.num; }
uint = T_HEX { $$.num = (uint32_t)$1.num; }
integer = T_INT { $$.num = (uint32_t)$1.num; }
integer = "-" T_INT { $$.num = -(int64_t)(uint32_t)$2.num; }
integer = T_HEX { $$.num = (uint32_t)$1.num; }
float = T_FLOAT { $$.flt = $1.flt; }
float = "-" T_FLOAT { $$.flt = -$2.flt; }
value = T_FLOAT { $$.num = asm_f32_bits($1.flt); }
value = T_INT { $$.num = (uint32_t)$1.num; }
value = "-" T_INT { $$.num = (uint32_t)-(int64_t)(uint32_t)$2.num; }
value = T_HEX { $$.num = (uint32_t)$1.num; }

# ---------------------------------------------------------------- headers
header = "@localsize" value "," value "," value { asm_localsize(st, $2.num, $4.num, $6.num); }
header = "@const" "(" T_CONSTANT ")" value "," value "," value "," value { asm_const4(st, $3.num, $5.num, $7.num, $9.num, $11.num); }
header = bufstart value bufreg bufvals { asm_buf_end(st, $2.num); }
bufstart = "@buf" { asm_buf_begin(st, 0); }
bufstart = "@ubo" { asm_buf_begin(st, 1); }
bufreg =
bufreg = "(" T_CONSTANT ")" { asm_buf_reg(st, $2.num); }
bufvals =
bufvals = bufvlist
bufvlist = value { asm_buf_value(st, $1.num); }
bufvlist = bufvlist "," value { asm_buf_value(st, $3.num); }
header = "@invocationid" "(" T_REGISTER ")" { asm_sysval_input(st, 42, $3.num); }
header = "@wgid" "(" T_REGISTER ")" { asm_sysval_input(st, 47, $3.num); }
header = "@wgid" "(" T_CONSTANT ")" { st->record->wgid_reg = (uint32_t)($3.num >> 1); }
header = "@numwg" "(" T_CONSTANT ")" { asm_numwg(st, $3.num); }
header = "@branchstack" value { st->variant->branchstack = (uint32_t)$2.num; }
header = "@pvtmem" value { st->variant->private_mem_size = (uint32_t)$2.num; }
header = "@localmem" value { st->variant->shared_mem_size = (uint32_t)$2.num; }
header = "@constlen" value { st->variant->constlen = (uint32_t)$2.num; }
header = "@earlypreamble" { st->variant->early_preamble = true; }
header = "@in" "(" T_REGISTER ")" T_IDENTIFIER "(" T_IDENTIFIER "=" integer ")"
header = "@out" "(" T_REGISTER ")" T_IDENTIFIER "(" T_IDENTIFIER "=" integer ")"
header = "@tex" "(" T_REGISTER ")" T_IDENTIFIER "=" integer "," T_IDENTIFIER "=" integer "," T_IDENTIFIER "=" integer "," "tex" "=" integer "," T_IDENTIFIER "=" integer "," T_IDENTIFIER "=" "sam"

# ---------------------------------------------------------------- lines
line = T_IDENTIFIER ":" { asm_label(st, $1.str); }
line = printinstr
line = T_RAW { asm_raw(st, $1.u64); }
line = "@fullnopstart" { st->full_nop = true; }
line = "@fullnopend" { st->full_nop = false; }
line = "@fullsyncstart" { st->full_sync = true; }
line = "@fullsyncend" { st->full_sync = false; }
line = iflags instr
iflags =
iflags = iflags iflag
iflag = "(sy)" { st->pend_flags |= QSC_INSTR_SY; }
iflag = "(ss)" { st->pend_flags |= QSC_INSTR_SS; }
iflag = "(jp)" { st->pend_flags |= QSC_INSTR_JP; }
iflag = "(eq)" { st->pend_flags |= QSC_INSTR_EQ; }
iflag = "(ul)" { st->pend_flags |= QSC_INSTR_UL; }
iflag = "(eolm)" { st->pend_flags |= QSC_INSTR_EOLM; }
iflag = "(eogm)" { st->pend_flags |= QSC_INSTR_EOGM; }
iflag = "(eostsc)" { st->pend_flags |= QSC_INSTR_EOSTSC; }
iflag = T_RPT { st->pend_repeat = (uint32_t)$1.num; }
iflag = T_NOP { st->pend_nop = (uint32_t)$1.num; }
# the disassembler prints the saturate flag of category 2 to 4 before the name
iflag = "(sat)" { st->pend_flags |= QSC_INSTR_SAT; }

printinstr = "print" T_REGISTER printlist { asm_print(st, $2.num, $3.num); }
printlist = "," T_REGISTER { $$.num = 1; asm_print_reg(st, $2.num); }
printlist = printlist "," T_REGISTER { $$.num = $1.num + 1; asm_print_reg(st, $3.num); }

instr = cat0
instr = cat1
instr = cat2
instr = cat3
instr = cat4
instr = cat5
instr = cat6
instr = cat7

# ---------------------------------------------------------------- operands
# register tokens as destinations and sources
regtok = T_REGISTER { $$.num = $1.num; $$.u64 = 0; }
regtok = T_A0 { $$.num = QSC_REGID_A0 * 2 + 1; $$.u64 = 0; }
regtok = T_A1 { $$.num = QSC_REGID_A1 * 2 + 1; $$.u64 = 0; }
regtok = T_P0 { $$.num = $1.num; $$.u64 = QSC_REG_PREDICATE; }
regtok = T_UP0 { $$.num = $1.num; $$.u64 = QSC_REG_PREDICATE | QSC_REG_UNIFORM; }
dflags =
dflags = dflags dflag
dflag = "(even)" { st->instr->cat1.rounding = QSC_ROUND_EVEN; }
dflag = "(pos_infinity)" { st->instr->cat1.rounding = QSC_ROUND_POS_INF; }
dflag = "(neg_infinity)" { st->instr->cat1.rounding = QSC_ROUND_NEG_INF; }
dflag = "(sat)" { st->instr->flags |= QSC_INSTR_SAT; }
dflag = "(ei)" { st->pend_reg_flags |= QSC_REG_EI; }
dflag = T_WRMASK { st->pend_wrmask = (uint32_t)$1.num; }
dst = dflags regtok { asm_dst(st, $2.num, (uint32_t)$2.u64); }
reldst = dflags "r<a0.x" offset ">" { asm_rel_dst(st, 0, $3.num); }
reldst = dflags "hr<a0.x" offset ">" { asm_rel_dst(st, QSC_REG_HALF, $3.num); }
c1dst = dst
c1dst = reldst
offset = { $$.num = 0; }
offset = "+" integer { $$.num = $2.num; }
offset = "-" T_INT { $$.num = -(int64_t)(uint32_t)$2.num; }
sflags =
sflags = sflags sflag
sflag = "(absneg)" { st->pend_reg_flags |= QSC_REG_FNEG | QSC_REG_FABS; }
sflag = "(neg)" { st->pend_reg_flags |= QSC_REG_FNEG; }
sflag = "(abs)" { st->pend_reg_flags |= QSC_REG_FABS; }
sflag = "(r)" { st->pend_reg_flags |= QSC_REG_R; }
sflag = "(last)" { st->pend_reg_flags |= QSC_REG_LAST_USE; }
# src: a register token with flags
src = sflags regtok { asm_src(st, $2.num, (uint32_t)$2.u64); }
const = sflags T_CONSTANT { asm_src(st, $2.num, QSC_REG_CONST); }
rel = sflags relbody
relbody = "r<a0.x" offset ">" { asm_rel_src(st, 0, $2.num); }
relbody = "hr<a0.x" offset ">" { asm_rel_src(st, QSC_REG_HALF, $2.num); }
relbody = "c<a0.x" offset ">" { asm_rel_src(st, QSC_REG_CONST, $2.num); }
relbody = "hc<a0.x" offset ">" { asm_rel_src(st, QSC_REG_CONST | QSC_REG_HALF, $2.num); }
flut = "(0.0)" { $$.num = 0; }
flut = "(0.5)" { $$.num = 1; }
flut = "(1.0)" { $$.num = 2; }
flut = "(2.0)" { $$.num = 3; }
flut = "(e)" { $$.num = 4; }
flut = "(pi)" { $$.num = 5; }
flut = "(1/pi)" { $$.num = 6; }
flut = "(1/log2(e))" { $$.num = 7; }
flut = "(log2(e))" { $$.num = 8; }
flut = "(1/log2(10))" { $$.num = 9; }
flut = "(log2(10))" { $$.num = 10; }
flut = "(4.0)" { $$.num = 11; }
immbody = integer { asm_imm(st, (uint32_t)$1.num, 0); }
immbody = "(" integer ")" { asm_imm(st, (uint32_t)$2.num, 0); }
immbody = "h" "(" integer ")" { asm_imm(st, (uint32_t)$3.num, QSC_REG_HALF); }
immbody = flut { asm_imm(st, (uint32_t)$1.num, 0); }
immbody = "h" flut { asm_imm(st, (uint32_t)$2.num, QSC_REG_HALF); }
imm = sflags immbody
# a: src, const, rel or imm
a = src
a = const
a = rel
a = imm
# b: src, rel or imm
b = src
b = rel
b = imm
srcconst = src
srcconst = const
# x: src, const, rel or a float-table constant
xsrc = src
xsrc = const
xsrc = rel
xsrc = sflags flut { asm_imm(st, (uint32_t)$2.num, 0); }
xsrc = sflags "h" flut { asm_imm(st, (uint32_t)$3.num, QSC_REG_HALF); }

# ---------------------------------------------------------------- category 0
cat0 = c0plain
c0plain = "nop" { asm_new(st, OPC_NOP); }
c0plain = "ret" { asm_new(st, OPC_RET); }
c0plain = "end" { asm_new(st, OPC_END); }
c0plain = "emit" { asm_new(st, OPC_EMIT); }
c0plain = "cut" { asm_new(st, OPC_CUT); }
c0plain = "chmask" { asm_new(st, OPC_CHMASK); }
c0plain = "chsh" { asm_new(st, OPC_CHSH); }
c0plain = "flow_rev" { asm_new(st, OPC_FLOW_REV); }
c0plain = "stks" { asm_new(st, OPC_STKS); }
c0plain = "stkr" { asm_new(st, OPC_STKR); }
c0plain = "xset" { asm_new(st, OPC_XSET); }
c0plain = "xclr" { asm_new(st, OPC_XCLR); }
c0plain = "dbg" { asm_new(st, OPC_DBG); }
c0plain = "shpe" { asm_new(st, OPC_SHPE); }
c0plain = "predt" { asm_new(st, OPC_PREDT); }
c0plain = "predf" { asm_new(st, OPC_PREDF); }
c0plain = "prede" { asm_new(st, OPC_PREDE); }
pred1 = inv T_P0 { st->instr->cat0.invert_first = (uint8_t)$1.num; asm_src(st, $2.num, QSC_REG_PREDICATE); }
pred2 = inv T_P0 { st->instr->cat0.invert_second = (uint8_t)$1.num; asm_src(st, $2.num, QSC_REG_PREDICATE); }
inv = { $$.num = 0; }
inv = "!" { $$.num = 1; }
cat0 = c0br pred1 "," target
c0br = "br" { asm_new(st, OPC_BR); }
c0br = "bany" { asm_new(st, OPC_BANY); }
c0br = "ball" { asm_new(st, OPC_BALL); }
cat0 = c0br2 pred1 "," pred2 "," target
c0br2 = "brao" { asm_new(st, OPC_BRAO); }
c0br2 = "braa" { asm_new(st, OPC_BRAA); }
cat0 = c0kill pred1
c0kill = "kill" { asm_new(st, OPC_KILL); }
cat0 = c0brac "." T_INT target { st->instr->cat0.brac_index = (uint32_t)$3.num; }
c0brac = "brac" { asm_new(st, OPC_BRAC); }
cat0 = c0jump target
c0jump = "brax" { asm_new(st, OPC_BRAX); }
c0jump = "jump" { asm_new(st, OPC_JUMP); }
c0jump = "call" { asm_new(st, OPC_CALL); }
c0jump = "bkt" { asm_new(st, OPC_BKT); }
c0jump = "getone" { asm_new(st, OPC_GETONE); }
c0jump = "shps" { asm_new(st, OPC_SHPS); }
cat0 = c0getlast "." T_W target
c0getlast = "getlast" { asm_new(st, OPC_GETLAST); }
target = "#" integer { st->instr->cat0.immed = (int32_t)$2.num; }
target = "#" T_IDENTIFIER { st->instr->cat0.label = $2.str; }

# ---------------------------------------------------------------- category 1
c1imm = integer { asm_c1_imm(st, (uint32_t)$1.num, false); }
c1imm = "(" integer ")" { asm_imm(st, (uint32_t)$2.num, 0); }
c1imm = "(" float ")" { asm_imm(st, asm_f32_bits($2.flt), 0); }
c1imm = "h" "(" integer ")" { asm_imm(st, (uint32_t)$3.num, QSC_REG_HALF); }
c1imm = "h" "(" float ")" { asm_imm(st, asm_f16_bits($3.flt), QSC_REG_HALF); }
c1imm = "(" "nan" ")" { asm_imm(st, 0x7fc00000u, 0); }
c1imm = "(" "inf" ")" { asm_imm(st, 0x7f800000u, 0); }
c1imm = c1flut { asm_imm(st, qsc_flut_value((int)$1.num, false), 0); }
c1imm = "h" c1flut { asm_imm(st, qsc_flut_value((int)$2.num, true), QSC_REG_HALF); }
c1flut = "(0.0)" { $$.num = 0; }
c1flut = "(0.5)" { $$.num = 1; }
c1flut = "(1.0)" { $$.num = 2; }
c1flut = "(2.0)" { $$.num = 3; }
c1flut = "(4.0)" { $$.num = 11; }
c1src = src
c1src = const
c1src = rel
c1src = sflags c1imm
cat1 = c1mov c1dst "," c1src
c1mov = "mov" "." T_TYPE_PAIR { asm_new(st, OPC_MOV); asm_types(st, $3.num); }
c1mov = "cov" "." T_TYPE_PAIR { asm_new(st, OPC_MOV); asm_types(st, $3.num); }
cat1 = c1mova movadst "," c1src
cat1 = c1mova1 mova1dst "," c1src
movadst = dflags T_A0 { asm_dst(st, QSC_REGID_A0 * 2 + 1, 0); }
mova1dst = dflags T_A1 { asm_dst(st, QSC_REGID_A1 * 2 + 1, 0); }
cat1 = c1movar movadst "," c1src "," integer "," integer { st->instr->cat1.r0 = (uint16_t)$6.num; st->instr->cat1.r1 = (uint16_t)$8.num; }
c1mova = "mova" movau { asm_mova(st, QSC_TYPE_S16, $2.num); }
c1mova1 = "mova1" movau { asm_mova(st, QSC_TYPE_U16, $2.num); }
c1movar = "mova.r" movau { asm_mova(st, QSC_TYPE_S16, $2.num); }
movau = { $$.num = 0; }
movau = "." "u" { $$.num = 1; }
cat1 = c1movmsk "." T_W dst { asm_movmsk(st, $3.num); }
c1movmsk = "movmsk" { asm_new(st, OPC_MOVMSK); st->instr->cat1.from_type = st->instr->cat1.to_type = QSC_TYPE_U32; }
cat1 = c1swz c1dst "," c1dst "," src "," src
cat1 = c1gat c1dst "," src "," src "," src "," src
cat1 = c1sct c1dst "," c1dst "," c1dst "," c1dst "," src
cat1 = c1movs c1dst "," src "," invocation
c1swz = "swz" "." T_TYPE_PAIR { asm_new(st, OPC_SWZ); asm_types(st, $3.num); }
c1gat = "gat" "." T_TYPE_PAIR { asm_new(st, OPC_GAT); asm_types(st, $3.num); }
c1sct = "sct" "." T_TYPE_PAIR { asm_new(st, OPC_SCT); asm_types(st, $3.num); }
c1movs = "movs" "." T_TYPE_PAIR { asm_new(st, OPC_MOVS); asm_types(st, $3.num); }
invocation = uint { asm_imm(st, (uint32_t)$1.num, 0); }
invocation = T_A0 { asm_src(st, QSC_REGID_A0 * 2 + 1, 0); }

# ---------------------------------------------------------------- category 2
cat2 = c2one dst "," a
cat2 = c2cmp "." cond dst "," a "," a
cat2 = c2scaled "." cond dst "," a "," a
cat2 = c2two dst "," a "," a
cond = "lt" { st->instr->cat2.cond = QSC_COND_LT; }
cond = "le" { st->instr->cat2.cond = QSC_COND_LE; }
cond = "gt" { st->instr->cat2.cond = QSC_COND_GT; }
cond = "ge" { st->instr->cat2.cond = QSC_COND_GE; }
cond = "eq" { st->instr->cat2.cond = QSC_COND_EQ; }
cond = "ne" { st->instr->cat2.cond = QSC_COND_NE; }
c2scaled = "add.f" ".div2" { asm_new(st, OPC_ADD_F_DIV2); }
c2scaled = "add.f" ".mul2" { asm_new(st, OPC_ADD_F_MUL2); }
c2scaled = "mul.f" ".div2" { asm_new(st, OPC_MUL_F_DIV2); }
c2scaled = "mul.f" ".mul2" { asm_new(st, OPC_MUL_F_MUL2); }

# ---------------------------------------------------------------- category 3
cat3 = c3f dst "," xsrc "," srcconst "," xsrc
cat3 = c3i dst "," a "," srcconst "," a
cat3 = c3alt dst "," b "," srcconst "," b
cat3 = c3wmm dst "," wmmsrc "," src "," imm
cat3 = c3dp "." signedness "." pack dst "," b "," srcconst "," b
wmmsrc = src
wmmsrc = sflags "r<a0.x" offset ">" { asm_rel_src(st, 0, $3.num); }
signedness = "mixed" { st->instr->cat3.signedness = QSC_SIGNEDNESS_MIXED; }
signedness = "unsigned" { st->instr->cat3.signedness = QSC_SIGNEDNESS_UNSIGNED; }
pack = "low" { st->instr->cat3.pack = QSC_PACK_LOW; }
pack = "high" { st->instr->cat3.pack = QSC_PACK_HIGH; }
c3f = "mad.f16" { asm_new(st, OPC_MAD_F16); }
c3f = "mad.f32" { asm_new(st, OPC_MAD_F32); }
c3f = "mad.f16" ".mul2" { asm_new(st, OPC_MAD_F16_MUL2); }
c3f = "mad.f32" ".mul2" { asm_new(st, OPC_MAD_F32_MUL2); }
c3f = "mad.f16" ".div2" { asm_new(st, OPC_MAD_F16_DIV2); }
c3f = "mad.f32" ".div2" { asm_new(st, OPC_MAD_F32_DIV2); }
c3f = "sel.f16" { asm_new(st, OPC_SEL_F16); }
c3f = "sel.f32" { asm_new(st, OPC_SEL_F32); }
c3i = "mad.u16" { asm_new(st, OPC_MAD_U16); }
c3i = "madsh.u16" { asm_new(st, OPC_MADSH_U16); }
c3i = "mad.s16" { asm_new(st, OPC_MAD_S16); }
c3i = "madsh.m16" { asm_new(st, OPC_MADSH_M16); }
c3i = "mad.u24" { asm_new(st, OPC_MAD_U24); }
c3i = "mad.s24" { asm_new(st, OPC_MAD_S24); }
c3i = "sel.b16" { asm_new(st, OPC_SEL_B16); }
c3i = "sel.b32" { asm_new(st, OPC_SEL_B32); }
c3i = "sel.s16" { asm_new(st, OPC_SEL_S16); }
c3i = "sel.s32" { asm_new(st, OPC_SEL_S32); }
c3i = "sad.s16" { asm_new(st, OPC_SAD_S16); }
c3i = "sad.s32" { asm_new(st, OPC_SAD_S32); }
c3alt = "shrm" { asm_new(st, OPC_SHRM); }
c3alt = "shlm" { asm_new(st, OPC_SHLM); }
c3alt = "shrg" { asm_new(st, OPC_SHRG); }
c3alt = "shlg" { asm_new(st, OPC_SHLG); }
c3alt = "andg" { asm_new(st, OPC_ANDG); }
c3wmm = "wmm" { asm_new(st, OPC_WMM); }
c3wmm = "wmm.accu" { asm_new(st, OPC_WMM_ACCU); }
c3dp = "dp2acc" { asm_new(st, OPC_DP2ACC); }
c3dp = "dp4acc" { asm_new(st, OPC_DP4ACC); }

# ---------------------------------------------------------------- category 4
cat4 = c4op dst "," a

# ---------------------------------------------------------------- category 5
cat5 = c5op c5flags c5type dst c5ops { asm_tex_end(st); }
cat5 = c5op c5flags c5type dst "," c5src "+" integer c5tail { asm_isam_offset(st, $8.num); asm_tex_end(st); }
cat5 = c5pp c5flags dst "," src
c5pp = "dsxpp.1" { asm_new(st, OPC_DSXPP_1); st->instr->cat5.type = QSC_TYPE_F32; }
c5pp = "dsypp.1" { asm_new(st, OPC_DSYPP_1); st->instr->cat5.type = QSC_TYPE_F32; }
cat5 = "tcinv" { asm_new(st, OPC_TCINV); }
c5type =
c5type = "(" typename ")" { st->instr->cat5.type = (uint32_t)$2.num; }
c5flags =
c5flags = c5flags "." c5flag
c5flag = "v" { asm_isam_v(st); }
c5flag = "3d" { st->instr->flags |= QSC_INSTR_3D; }
c5flag = "a" { st->instr->flags |= QSC_INSTR_A; }
c5flag = "o" { st->instr->flags |= QSC_INSTR_O; }
c5flag = "p" { st->instr->flags |= QSC_INSTR_P; }
c5flag = "s" { st->instr->flags |= QSC_INSTR_S; }
c5flag = "s2en" { st->instr->flags |= QSC_INSTR_S2EN; }
c5flag = "1d" { st->instr->flags &= ~QSC_INSTR_INV_1D; }
c5flag = "uniform"
c5flag = "nonuniform" { st->instr->flags |= QSC_INSTR_NONUNIF; }
c5flag = T_BASE { st->instr->flags |= QSC_INSTR_B; st->instr->cat5.desc_base = (uint32_t)$1.num & 7; }
c5flag = T_W { st->instr->cat5.cluster = (uint32_t)$1.num & 15; }
c5flag = "rck" { st->instr->flags |= QSC_INSTR_RCK; }
c5flag = "clp" { st->instr->flags |= QSC_INSTR_CLP; }
c5flag = "sad" { st->instr->cat5.matchmode = 0; }
c5flag = "ssd" { st->instr->cat5.matchmode = 1; }
# [, src [, src]] [, s#n [, t#n] or t#n or src] [, a1.x]; a1.x closes the list
c5ops = c5a1
c5ops = "," c5src c5a1
c5ops = "," c5src "," c5src c5a1
c5ops = "," c5src "," c5src "," c5src c5a1
c5ops = c5st
c5ops = "," c5src c5st
c5ops = "," c5src "," c5src c5st
c5tail = c5a1
c5tail = c5st
# with s2en the descriptor register follows the offset, as printed
c5tail = "," c5src c5a1
c5st = "," T_SAMP c5a1 { st->instr->cat5.samp = (uint32_t)$2.num; }
c5st = "," T_SAMP "," T_TEX c5a1 { st->instr->cat5.samp = (uint32_t)$2.num; st->instr->cat5.tex = (uint32_t)$4.num; }
c5st = "," T_TEX c5a1 { st->instr->cat5.tex = (uint32_t)$2.num; }
c5a1 =
c5a1 = "," T_A1 { asm_src(st, QSC_REGID_A1 * 2 + 1, 0); st->instr->flags |= QSC_INSTR_A1EN; }
c5src = sflags c5reg { asm_src(st, $2.num, (uint32_t)$2.u64); }
c5reg = T_REGISTER { $$.num = $1.num; $$.u64 = 0; }
c5reg = T_A0 { $$.num = QSC_REGID_A0 * 2 + 1; $$.u64 = 0; }
c5reg = T_P0 { $$.num = $1.num; $$.u64 = QSC_REG_PREDICATE; }
typename = "f16" { $$.num = QSC_TYPE_F16; }
typename = "f32" { $$.num = QSC_TYPE_F32; }
typename = "u16" { $$.num = QSC_TYPE_U16; }
typename = "u32" { $$.num = QSC_TYPE_U32; }
typename = "s16" { $$.num = QSC_TYPE_S16; }
typename = "s32" { $$.num = QSC_TYPE_S32; }
typename = "u8" { $$.num = QSC_TYPE_U8; }
typename = "u8_32" { $$.num = QSC_TYPE_U8_32; }
typename = "u64" { $$.num = QSC_TYPE_U8; }
typename = "b16" { $$.num = QSC_TYPE_U16; }
typename = "b32" { $$.num = QSC_TYPE_U32; }
# per-opcode names
c2two = "add.f" { asm_new(st, OPC_ADD_F); }
c2two = "min.f" { asm_new(st, OPC_MIN_F); }
c2two = "max.f" { asm_new(st, OPC_MAX_F); }
c2two = "mul.f" { asm_new(st, OPC_MUL_F); }
c2one = "sign.f" { asm_new(st, OPC_SIGN_F); }
c2cmp = "cmps.f" { asm_new(st, OPC_CMPS_F); }
c2one = "absneg.f" { asm_new(st, OPC_ABSNEG_F); }
c2cmp = "cmpv.f" { asm_new(st, OPC_CMPV_F); }
c2one = "floor.f" { asm_new(st, OPC_FLOOR_F); }
c2one = "ceil.f" { asm_new(st, OPC_CEIL_F); }
c2one = "rndne.f" { asm_new(st, OPC_RNDNE_F); }
c2one = "rndaz.f" { asm_new(st, OPC_RNDAZ_F); }
c2one = "trunc.f" { asm_new(st, OPC_TRUNC_F); }
c2two = "add.u" { asm_new(st, OPC_ADD_U); }
c2two = "add.s" { asm_new(st, OPC_ADD_S); }
c2two = "sub.u" { asm_new(st, OPC_SUB_U); }
c2two = "sub.s" { asm_new(st, OPC_SUB_S); }
c2cmp = "cmps.u" { asm_new(st, OPC_CMPS_U); }
c2cmp = "cmps.s" { asm_new(st, OPC_CMPS_S); }
c2two = "min.u" { asm_new(st, OPC_MIN_U); }
c2two = "min.s" { asm_new(st, OPC_MIN_S); }
c2two = "max.u" { asm_new(st, OPC_MAX_U); }
c2two = "max.s" { asm_new(st, OPC_MAX_S); }
c2one = "absneg.s" { asm_new(st, OPC_ABSNEG_S); }
c2two = "and.b" { asm_new(st, OPC_AND_B); }
c2two = "or.b" { asm_new(st, OPC_OR_B); }
c2one = "not.b" { asm_new(st, OPC_NOT_B); }
c2two = "xor.b" { asm_new(st, OPC_XOR_B); }
c2cmp = "cmpv.u" { asm_new(st, OPC_CMPV_U); }
c2cmp = "cmpv.s" { asm_new(st, OPC_CMPV_S); }
c2two = "mul.u24" { asm_new(st, OPC_MUL_U24); }
c2two = "mul.s24" { asm_new(st, OPC_MUL_S24); }
c2two = "mull.u" { asm_new(st, OPC_MULL_U); }
c2one = "bfrev.b" { asm_new(st, OPC_BFREV_B); }
c2one = "clz.s" { asm_new(st, OPC_CLZ_S); }
c2one = "clz.b" { asm_new(st, OPC_CLZ_B); }
c2two = "shl.b" { asm_new(st, OPC_SHL_B); }
c2two = "shr.b" { asm_new(st, OPC_SHR_B); }
c2two = "ashr.b" { asm_new(st, OPC_ASHR_B); }
c2two = "bary.f" { asm_new(st, OPC_BARY_F); }
c2two = "mgen.b" { asm_new(st, OPC_MGEN_B); }
c2two = "getbit.b" { asm_new(st, OPC_GETBIT_B); }
c2one = "setrm" { asm_new(st, OPC_SETRM); }
c2one = "cbits.b" { asm_new(st, OPC_CBITS_B); }
c2two = "shb" { asm_new(st, OPC_SHB); }
c2two = "msad" { asm_new(st, OPC_MSAD); }
c2two = "flat.b" { asm_new(st, OPC_FLAT_B); }
c4op = "rcp" { asm_new(st, OPC_RCP); }
c4op = "rsq" { asm_new(st, OPC_RSQ); }
c4op = "log2" { asm_new(st, OPC_LOG2); }
c4op = "exp2" { asm_new(st, OPC_EXP2); }
c4op = "sin" { asm_new(st, OPC_SIN); }
c4op = "cos" { asm_new(st, OPC_COS); }
c4op = "sqrt" { asm_new(st, OPC_SQRT); }
c4op = "hrsq" { asm_new(st, OPC_HRSQ); }
c4op = "hlog2" { asm_new(st, OPC_HLOG2); }
c4op = "hexp2" { asm_new(st, OPC_HEXP2); }
c5op = "isam" { asm_new(st, OPC_ISAM); }
c5op = "isaml" { asm_new(st, OPC_ISAML); }
c5op = "isamm" { asm_new(st, OPC_ISAMM); }
c5op = "sam" { asm_new(st, OPC_SAM); }
c5op = "samb" { asm_new(st, OPC_SAMB); }
c5op = "saml" { asm_new(st, OPC_SAML); }
c5op = "samgq" { asm_new(st, OPC_SAMGQ); }
c5op = "getlod" { asm_new(st, OPC_GETLOD); }
c5op = "conv" { asm_new(st, OPC_CONV); }
c5op = "convm" { asm_new(st, OPC_CONVM); }
c5op = "getsize" { asm_new(st, OPC_GETSIZE); }
c5op = "getbuf" { asm_new(st, OPC_GETBUF); }
c5op = "getpos" { asm_new(st, OPC_GETPOS); }
c5op = "getinfo" { asm_new(st, OPC_GETINFO); }
c5op = "dsx" { asm_new(st, OPC_DSX); }
c5op = "dsy" { asm_new(st, OPC_DSY); }
c5op = "gather4r" { asm_new(st, OPC_GATHER4R); }
c5op = "gather4g" { asm_new(st, OPC_GATHER4G); }
c5op = "gather4b" { asm_new(st, OPC_GATHER4B); }
c5op = "gather4a" { asm_new(st, OPC_GATHER4A); }
c5op = "samgp0" { asm_new(st, OPC_SAMGP0); }
c5op = "samgp1" { asm_new(st, OPC_SAMGP1); }
c5op = "samgp2" { asm_new(st, OPC_SAMGP2); }
c5op = "samgp3" { asm_new(st, OPC_SAMGP3); }
c5op = "rgetpos" { asm_new(st, OPC_RGETPOS); }
c5op = "rgetinfo" { asm_new(st, OPC_RGETINFO); }
c5op = "brcst.active" { asm_new(st, OPC_BRCST_ACTIVE); }
c5op = "quad_shuffle.brcst" { asm_new(st, OPC_QUAD_SHUFFLE_BRCST); }
c5op = "quad_shuffle.horiz" { asm_new(st, OPC_QUAD_SHUFFLE_HORIZ); }
c5op = "quad_shuffle.vert" { asm_new(st, OPC_QUAD_SHUFFLE_VERT); }
c5op = "quad_shuffle.diag" { asm_new(st, OPC_QUAD_SHUFFLE_DIAG); }
c5op = "img_bindless.hof" { asm_new(st, OPC_IMG_BINDLESS_HOF); }
c5op = "img_bindless.pcmn" { asm_new(st, OPC_IMG_BINDLESS_PCMN); }
c5op = "img_bindless" { asm_new(st, OPC_IMG_BINDLESS); }

# ---------------------------------------------------------------- category 6
ty = "." typename { st->instr->cat6.type = (uint32_t)$2.num; }
moff = { asm_imm(st, 0, 0); }
moff = "+" integer { asm_imm(st, (uint32_t)$2.num, 0); }
moff = "-" T_INT { asm_imm(st, (uint32_t)-(int64_t)(uint32_t)$2.num, 0); }
moff = "+" src
doff =
doff = "+" integer { st->instr->cat6.dst_offset = (int32_t)$2.num; }
doff = "-" T_INT { st->instr->cat6.dst_offset = (int32_t)-(int64_t)(uint32_t)$2.num; }
doff = "+" src
uimm = uint { asm_imm(st, (uint32_t)$1.num, 0); }
iimm = integer { asm_imm(st, (uint32_t)$1.num, 0); }
xs = src
xs = iimm
cat6 = c6ld ty dst "," memspace "[" src moff "]" "," iimm
memspace = "g"
memspace = "p"
memspace = "l"
c6ld = "ldg" { asm_new(st, OPC_LDG); }
c6ld = "ldp" { asm_new(st, OPC_LDP); }
c6ld = "ldl" { asm_new(st, OPC_LDL); }
c6ld = "ldlw" { asm_new(st, OPC_LDLW); }
cat6 = c6lda ty dst "," "g" "[" gaddr "]" "," iimm
cat6 = c6sta ty "g" "[" gaddr "]" "," src "," iimm
c6lda = "ldg.a" { asm_new(st, OPC_LDG_A); }
c6sta = "stg.a" { asm_new(st, OPC_STG_A); asm_placeholder_dst(st); }
gaddr = src "+" src offset { asm_imm(st, 0, 0); asm_imm(st, (uint32_t)$4.num, 0); }
gaddr = const "+" src offset { asm_imm(st, 0, 0); asm_imm(st, (uint32_t)$4.num, 0); }
gaddr = src "+" "(" src "<" "<" integer ")" { asm_old_offset(st, 1, $7.num, 0, 0); }
gaddr = src "+" "(" "(" src offset ")" "<" "<" integer ")" { asm_old_offset(st, 2, $10.num, 0, $6.num); }
gaddr = src "+" "(" "(" "(" src "<" "<" integer ")" offset ")" "<" "<" integer ")" { asm_old_offset(st, 3, $15.num, $9.num, $11.num); }
cat6 = c6ldk ty "c" "[" cdst "]" "," "g" "[" src moff "]" "," xs
c6ldk = "ldg.k" { asm_new(st, OPC_LDG_K); }
cdst = integer { asm_imm(st, (uint32_t)$1.num, 0); }
cdst = T_A1 { asm_imm(st, 0, 0); st->instr->flags |= QSC_INSTR_A1EN; }
cdst = T_A1 "+" integer { asm_imm(st, (uint32_t)$3.num, 0); st->instr->flags |= QSC_INSTR_A1EN; }
cat6 = c6ldlv ty dst "," "l" "[" iimm "]" "," iimm
c6ldlv = "ldlv" { asm_new(st, OPC_LDLV); }
cat6 = c6stg ty "g" "[" src moff "]" "," src "," iimm
c6stg = "stg" { asm_new(st, OPC_STG); asm_placeholder_dst(st); }
cat6 = c6st ty memspace "[" src doff "]" "," src "," iimm
c6st = "stp" { asm_new(st, OPC_STP); asm_placeholder_dst(st); }
c6st = "stl" { asm_new(st, OPC_STL); asm_placeholder_dst(st); }
c6st = "stlw" { asm_new(st, OPC_STLW); asm_placeholder_dst(st); }
typed = "untyped" { st->instr->cat6.typed = 0; }
typed = "typed" { st->instr->cat6.typed = 1; }
dim = "1d" { st->instr->cat6.comp_offset = 1; }
dim = "2d" { st->instr->cat6.comp_offset = 2; }
dim = "3d" { st->instr->cat6.comp_offset = 3; }
dim = "4d" { st->instr->cat6.comp_offset = 4; }
tdti = "." typed "." dim ty "." T_INT { st->instr->cat6.immed = (int32_t)(uint32_t)$7.num; }
cat6 = c6ldib tdti dst "," "g" "[" uimm "]" "," src "," src
cat6 = c6stib tdti "g" "[" uimm "]" "," src "," src "," src
c6ldib = "ldib" { asm_new(st, OPC_LDIB); }
c6stib = "stib" { asm_new(st, OPC_STIB); asm_placeholder_dst(st); }
cat6 = c6prefetch "g" "[" src moff "]" "," uimm
c6prefetch = "prefetch" { asm_new(st, OPC_PREFETCH); asm_dst(st, 0, 0); }
cat6 = c6atomic tdti "." "l" dst "," "l" "[" xs "]" "," src
cat6 = c6atomics tdti "." "g" dst "," "g" "[" xs "]" "," src "," src "," src
cat6 = c6atomicg tdti "." "g" dst "," src "," src
cat6 = c6resinfo ty "." dim dst "," "g" "[" xs "]"
cat6 = c6ldgb tdti dst "," "g" "[" xs "]" "," src "," src
cat6 = c6stgb tdti "g" "[" xs "]" "," src "," xs "," src
c6resinfo = "resinfo" { asm_new(st, OPC_RESINFO); }
c6ldgb = "ldgb" { asm_new(st, OPC_LDGB); }
c6stgb = "stgb" { asm_new(st, OPC_STGB); asm_placeholder_dst(st); }
cat6 = c6getid ty dst
c6getid = "getspid" { asm_new(st, OPC_GETSPID); }
c6getid = "getwid" { asm_new(st, OPC_GETWID); }
c6getid = "getfiberid" { asm_new(st, OPC_GETFIBERID); }
mode = "imm"
mode = "uniform"
mode = "nonuniform" { st->instr->flags |= QSC_INSTR_NONUNIF; }
bmode = mode
bmode = mode "." T_BASE { st->instr->flags |= QSC_INSTR_B; st->instr->cat6.base = (uint32_t)$3.num & 7; }
btail = tdti "." bmode
cat6 = c6bdst btail dst "," bops { asm_bindless_end(st); }
cat6 = c6bsrc btail bops { asm_bindless_end(st); }
cat6 = c6ldibb "." typed "." dim ty "." T_INT "." bmode dst "," bops { st->instr->cat6.immed = (int32_t)(uint32_t)$8.num; asm_bindless_end(st); }
cat6 = c6ldibb "." typed "." dim ty "." "rck" "." T_INT "." bmode dst "," bops { st->instr->flags |= QSC_INSTR_RCK; st->instr->cat6.immed = (int32_t)(uint32_t)$10.num; asm_bindless_end(st); }
c6bdst = "resinfo.b" { asm_new(st, OPC_RESINFO_B); }
c6bdst = "resbase" { asm_new(st, OPC_RESBASE); }
c6ldibb = "ldib.b" { asm_new(st, OPC_LDIB_B); }
c6bsrc = "stib.b" { asm_new(st, OPC_STIB_B); asm_placeholder_dst(st); }
bops = bop
bops = bops "," bop
bop = src
bop = src "+" integer { asm_bindless_offset(st, $3.num); }
bop = iimm
cat6 = c6ldc "." T_OFFSET "." T_INT "." bmode dst "," xs "," xs { asm_ldc_end(st, $3.num, $5.num); }
cat6 = c6ldc "." "u" "." T_OFFSET "." T_INT "." bmode dst "," xs "," xs { st->instr->flags |= QSC_INSTR_U; asm_ldc_end(st, $5.num, $7.num); }
cat6 = c6ldc "." T_INT "." "k" "." bmode "c" "[" T_A1 "]" "," xs "," xs { st->instr->opc = OPC_LDC_K; st->instr->flags |= QSC_INSTR_A1EN; asm_ldc_end(st, 0, $3.num); }
c6ldc = "ldc" { asm_new(st, OPC_LDC); }
cat6 = c6stc ty "c" "[" cdst "]" "," src "," T_INT { st->instr->cat6.immed = (int32_t)(uint32_t)$10.num; }
cat6 = c6stsc ty "c" "[" cdst "]" "," iimm "," T_INT { st->instr->cat6.immed = (int32_t)(uint32_t)$10.num; }
c6stc = "stc" { asm_new(st, OPC_STC); asm_placeholder_dst(st); }
c6stsc = "stsc" { asm_new(st, OPC_STSC); asm_placeholder_dst(st); }
cat6 = c6shfl "." shflmode ty dst "," src "," xs
c6shfl = "shfl" { asm_new(st, OPC_SHFL); }
shflmode = "xor" { st->instr->cat6.shfl_mode = QSC_SHFL_XOR; }
shflmode = "up" { st->instr->cat6.shfl_mode = QSC_SHFL_UP; }
shflmode = "down" { st->instr->cat6.shfl_mode = QSC_SHFL_DOWN; }
shflmode = "rup" { st->instr->cat6.shfl_mode = QSC_SHFL_RUP; }
shflmode = "rdown" { st->instr->cat6.shfl_mode = QSC_SHFL_RDOWN; }
shflmode = T_INT { st->instr->cat6.shfl_mode = (uint32_t)$1.num & 7; }
cat6 = c6ray dst "," "[" srcconst "]" "," src "," src "," src
c6ray = "ray_intersection" { asm_new(st, OPC_RAY_INTERSECTION); }
cat6 = "g2l" { asm_new(st, OPC_G2L); }
cat6 = "l2g" { asm_new(st, OPC_L2G); }
cat6 = "resfmt" { asm_new(st, OPC_RESFMT); }

# ---------------------------------------------------------------- category 7
cat7 = c7bar scopes
c7bar = "bar" { asm_new(st, OPC_BAR); }
c7bar = "fence" { asm_new(st, OPC_FENCE); }
scopes =
scopes = scopes "." scope
scope = "w" { st->instr->cat7.scopes |= QSC_SCOPE_W; }
scope = "r" { st->instr->cat7.scopes |= QSC_SCOPE_R; }
scope = "l" { st->instr->cat7.scopes |= QSC_SCOPE_L; }
scope = "g" { st->instr->cat7.scopes |= QSC_SCOPE_G; }
cat7 = "dccln.all" { asm_new(st, OPC_DCCLN); }
cat7 = "dcinv.all" { asm_new(st, OPC_DCINV); }
cat7 = "dcflu.all" { asm_new(st, OPC_DCFLU); }
cat7 = "sleep.l" { asm_new(st, OPC_SLEEP); }
cat7 = "ccinv" { asm_new(st, OPC_CCINV); }
cat7 = "icinv" { asm_new(st, OPC_ICINV); }
cat7 = "lock" { asm_new(st, OPC_LOCK); }
cat7 = "unlock" { asm_new(st, OPC_UNLOCK); }
cat7 = c7alias "." ascope "." atype "." T_INT aliasdst "," aliassrc { st->instr->cat7.alias_table_size_minus_one = (uint32_t)$7.num; }
c7alias = "alias" { asm_new(st, OPC_ALIAS); }
ascope = "tex" { st->instr->cat7.alias_scope = QSC_ALIAS_TEX; }
ascope = "mem" { st->instr->cat7.alias_scope = QSC_ALIAS_MEM; }
ascope = "rt" { st->instr->cat7.alias_scope = QSC_ALIAS_RT; }
atype = "b16" { st->alias_type = QSC_TYPE_U16; }
atype = "b32" { st->alias_type = QSC_TYPE_U32; }
atype = "f16" { st->alias_type = QSC_TYPE_F16; st->instr->cat7.alias_float_type = true; }
atype = "f32" { st->alias_type = QSC_TYPE_F32; st->instr->cat7.alias_float_type = true; }
aliasdst = dst
aliasdst = dflags T_RT { asm_dst(st, $2.num, QSC_REG_RT); }
aliassrc = src
aliassrc = const
aliassrc = sflags c1imm

# atomics
c6atomic = "atomic.add" { asm_new(st, OPC_ATOMIC_ADD); }
c6atomics = "atomic.s.add" { asm_new(st, OPC_ATOMIC_S_ADD); }
c6atomicg = "atomic.g.add" { asm_new(st, OPC_ATOMIC_G_ADD); }
c6bsrc = "atomic.b.add" { asm_new(st, OPC_ATOMIC_B_ADD); }
c6atomic = "atomic.sub" { asm_new(st, OPC_ATOMIC_SUB); }
c6atomics = "atomic.s.sub" { asm_new(st, OPC_ATOMIC_S_SUB); }
c6atomicg = "atomic.g.sub" { asm_new(st, OPC_ATOMIC_G_SUB); }
c6bsrc = "atomic.b.sub" { asm_new(st, OPC_ATOMIC_B_SUB); }
c6atomic = "atomic.xchg" { asm_new(st, OPC_ATOMIC_XCHG); }
c6atomics = "atomic.s.xchg" { asm_new(st, OPC_ATOMIC_S_XCHG); }
c6atomicg = "atomic.g.xchg" { asm_new(st, OPC_ATOMIC_G_XCHG); }
c6bsrc = "atomic.b.xchg" { asm_new(st, OPC_ATOMIC_B_XCHG); }
c6atomic = "atomic.inc" { asm_new(st, OPC_ATOMIC_INC); }
c6atomics = "atomic.s.inc" { asm_new(st, OPC_ATOMIC_S_INC); }
c6atomicg = "atomic.g.inc" { asm_new(st, OPC_ATOMIC_G_INC); }
c6bsrc = "atomic.b.inc" { asm_new(st, OPC_ATOMIC_B_INC); }
c6atomic = "atomic.dec" { asm_new(st, OPC_ATOMIC_DEC); }
c6atomics = "atomic.s.dec" { asm_new(st, OPC_ATOMIC_S_DEC); }
c6atomicg = "atomic.g.dec" { asm_new(st, OPC_ATOMIC_G_DEC); }
c6bsrc = "atomic.b.dec" { asm_new(st, OPC_ATOMIC_B_DEC); }
c6atomic = "atomic.cmpxchg" { asm_new(st, OPC_ATOMIC_CMPXCHG); }
c6atomics = "atomic.s.cmpxchg" { asm_new(st, OPC_ATOMIC_S_CMPXCHG); }
c6atomicg = "atomic.g.cmpxchg" { asm_new(st, OPC_ATOMIC_G_CMPXCHG); }
c6bsrc = "atomic.b.cmpxchg" { asm_new(st, OPC_ATOMIC_B_CMPXCHG); }
c6atomic = "atomic.min" { asm_new(st, OPC_ATOMIC_MIN); }
c6atomics = "atomic.s.min" { asm_new(st, OPC_ATOMIC_S_MIN); }
c6atomicg = "atomic.g.min" { asm_new(st, OPC_ATOMIC_G_MIN); }
c6bsrc = "atomic.b.min" { asm_new(st, OPC_ATOMIC_B_MIN); }
c6atomic = "atomic.max" { asm_new(st, OPC_ATOMIC_MAX); }
c6atomics = "atomic.s.max" { asm_new(st, OPC_ATOMIC_S_MAX); }
c6atomicg = "atomic.g.max" { asm_new(st, OPC_ATOMIC_G_MAX); }
c6bsrc = "atomic.b.max" { asm_new(st, OPC_ATOMIC_B_MAX); }
c6atomic = "atomic.and" { asm_new(st, OPC_ATOMIC_AND); }
c6atomics = "atomic.s.and" { asm_new(st, OPC_ATOMIC_S_AND); }
c6atomicg = "atomic.g.and" { asm_new(st, OPC_ATOMIC_G_AND); }
c6bsrc = "atomic.b.and" { asm_new(st, OPC_ATOMIC_B_AND); }
c6atomic = "atomic.or" { asm_new(st, OPC_ATOMIC_OR); }
c6atomics = "atomic.s.or" { asm_new(st, OPC_ATOMIC_S_OR); }
c6atomicg = "atomic.g.or" { asm_new(st, OPC_ATOMIC_G_OR); }
c6bsrc = "atomic.b.or" { asm_new(st, OPC_ATOMIC_B_OR); }
c6atomic = "atomic.xor" { asm_new(st, OPC_ATOMIC_XOR); }
c6atomics = "atomic.s.xor" { asm_new(st, OPC_ATOMIC_S_XOR); }
c6atomicg = "atomic.g.xor" { asm_new(st, OPC_ATOMIC_G_XOR); }
c6bsrc = "atomic.b.xor" { asm_new(st, OPC_ATOMIC_B_XOR); }
