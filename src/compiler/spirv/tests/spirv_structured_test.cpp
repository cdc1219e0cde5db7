// Structured control flow: hand-written spirv-as modules of the shapes the
// analysis and the emission must handle, each checked against its
// "structured" debug dump, the control-flow skeleton of its IR, the IR
// validator and the interpreter against the goto path; the failures with
// their messages; the corpus on both paths.
#include <pthread.h>
#include <unistd.h>

#include <regex>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/tests/spirv_test_kit.h"

namespace spirv_structured_test {

namespace {

// Adds nothing to GlslTypes; it gives the tests below that fixture's set-up under a suite name of
// their own.
struct Structured : GlslTypes {};

// Translations on the goto path while one lives.
struct GotoPath {
  // The initializer runs before the constructor body, so it still sees the old setting. Since each
  // object puts back what it found, these can be nested, and a scope that overwrites the flag
  // after construction is undone too.
  bool saved = xlt_force_unstructured();
  GotoPath() { xlt_force_unstructured() = true; }
  ~GotoPath() { xlt_force_unstructured() = saved; }
};

// Standard output written while f runs.
template <typename F> std::string capture_stdout(F f)
{
  // The redirection works on descriptor 1, beneath the stdio buffer. Text still buffered from
  // before must be flushed first, or it would land in the temporary file and show up in the
  // result.
  fflush(stdout);
  FILE *tmp = tmpfile();
  int saved = dup(1);
  dup2(fileno(tmp), 1);
  f();
  // Flushed again while descriptor 1 still points at the temporary file; otherwise the tail of
  // what f printed would go to the real output and be missing from the string.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  // The descriptor made by dup2 shares its file offset with tmp, so after f the offset stands at
  // the end of the text. Without the rewind the loop below would read nothing.
  rewind(tmp);
  char buf[512];
  size_t n;
  // fread returns 0 at the end of the file. Appending exactly n bytes keeps a short last chunk
  // right and would also carry zero bytes through.
  while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0)
    out.append(buf, n);
  fclose(tmp);
  return out;
}

// A compute module: buf[id] is the input x of invocation id, buf[16 + id]
// its output slot %po. %c1, %c2, %c4 test bits 0, 1 and 2 of x, %sel is x & 3.
std::string compute_module(const std::string &body)
{
  // The body is pasted into the still open entry block, so it must start with instructions of that
  // block and end with a terminator. Ids are numbered in order of first appearance: %main is 1,
  // %entry 25, %sel 38, and the first new name of a body 39. The expected dumps and messages hold
  // these numbers, so a new id in this preamble shifts them all. With a local size of 8 the inputs
  // are buf[0..7] and the outputs buf[16..23].
  return R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint GLCompute %main "main" %gid
OpExecutionMode %main LocalSize 8 1 1
OpDecorate %gid BuiltIn LocalInvocationId
OpDecorate %B Block
OpMemberDecorate %B 0 Offset 0
OpDecorate %arr ArrayStride 4
OpDecorate %buf DescriptorSet 0
OpDecorate %buf Binding 0
%void = OpTypeVoid
%fn = OpTypeFunction %void
%bool = OpTypeBool
%uint = OpTypeInt 32 0
%v3 = OpTypeVector %uint 3
%arr = OpTypeRuntimeArray %uint
%B = OpTypeStruct %arr
%pB = OpTypePointer StorageBuffer %B
%pu = OpTypePointer StorageBuffer %uint
%pv3 = OpTypePointer Input %v3
%buf = OpVariable %pB StorageBuffer
%gid = OpVariable %pv3 Input
%u0 = OpConstant %uint 0
%u1 = OpConstant %uint 1
%u2 = OpConstant %uint 2
%u3 = OpConstant %uint 3
%u4 = OpConstant %uint 4
%u5 = OpConstant %uint 5
%u6 = OpConstant %uint 6
%u7 = OpConstant %uint 7
%u8 = OpConstant %uint 8
%u9 = OpConstant %uint 9
%u16 = OpConstant %uint 16
%main = OpFunction %void None %fn
%entry = OpLabel
%id3 = OpLoad %v3 %gid
%id = OpCompositeExtract %uint %id3 0
%pin = OpAccessChain %pu %buf %u0 %id
%x = OpLoad %uint %pin
%oid = OpIAdd %uint %id %u16
%po = OpAccessChain %pu %buf %u0 %oid
%b1 = OpBitwiseAnd %uint %x %u1
%c1 = OpINotEqual %bool %b1 %u0
%b2 = OpBitwiseAnd %uint %x %u2
%c2 = OpINotEqual %bool %b2 %u0
%b4 = OpBitwiseAnd %uint %x %u4
%c4 = OpINotEqual %bool %b4 %u0
%sel = OpBitwiseAnd %uint %x %u3
)" + body + "OpFunctionEnd\n";
}

std::string fragment_module(const std::string &body)
{
  // As in compute_module, the body continues the open entry block. There is no buffer here: %c1 is
  // true when the input at location 0 is below 0.5, and it is false for NaN because the comparison
  // is ordered. Bodies store their result to %out.
  return R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %main "main" %in %out
OpExecutionMode %main OriginUpperLeft
OpDecorate %in Location 0
OpDecorate %out Location 0
%void = OpTypeVoid
%fn = OpTypeFunction %void
%bool = OpTypeBool
%uint = OpTypeInt 32 0
%float = OpTypeFloat 32
%pin = OpTypePointer Input %float
%pout = OpTypePointer Output %float
%in = OpVariable %pin Input
%out = OpVariable %pout Output
%u0 = OpConstant %uint 0
%u1 = OpConstant %uint 1
%u3 = OpConstant %uint 3
%half = OpConstant %float 0.5
%main = OpFunction %void None %fn
%entry = OpLabel
%x = OpLoad %float %in
%c1 = OpFOrdLessThan %bool %x %half
)" + body + "OpFunctionEnd\n";
}

// spirv-as, then spirv-val unless the module is meant to be malformed.
std::vector<uint32_t> assemble_checked(const std::string &text, bool validate)
{
  // An empty vector stands for a failed assembly and skips the validator; most callers test for it
  // before they go on.
  std::vector<uint32_t> words = assemble(text, "spv1.3");
  if (validate && !words.empty()) {
    // A local array rather than a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/spirv_structured_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, words.data(), words.size() * 4), ssize_t(words.size() * 4));
    close(fd);
    // The validator counts as content only if run_tool hands back no text. The checks here are the
    // non-fatal kind, so the temporary file is removed even when one of them fails.
    EXPECT_EQ(run_tool(std::string("spirv-val --target-env vulkan1.1 ") + path), "") << text;
    unlink(path);
  }
  return words;
}

// The control flow of a body: ifs, loops, jumps, flag variables, the
// termination intrinsics and the markers stored to the output slot.
struct Skeleton {
  std::string out;
  int depth = 0;

  // Follows a chain such as buf, member 0, element id up to the variable it starts from. The
  // result is null for a null deref and for a chain that does not begin at a variable, so callers
  // have to test it.
  static const pyr_variable *root_var(pyr_deref_instr *d)
  {
    while (d && d->deref_type != pyr_deref_type_var)
      d = pyr_deref_instr_parent(d);
    return d ? d->var : nullptr;
  }
  // Reduces a source to something stable across changes in the arithmetic: a constant prints as
  // its number, a load of a named variable as that name, and everything else as "c". So "if 1" is
  // a selection with a constant true condition, "if case_break" tests a flag, and "if c" is some
  // computed condition.
  static std::string value(pyr_src src)
  {
    if (pyr_src_is_const(src))
      return std::to_string(pyr_src_as_uint(src));
    pyr_instr *i = pyr_def_instr(src.def);
    if (i->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(i)->intrinsic == pyr_intrinsic_load_deref) {
      const pyr_variable *v = root_var(pyr_src_as_deref(pyr_instr_as_intrinsic(i)->src[0]));
      if (v && v->name)
        return v->name;
    }
    return "c";
  }
  // Two spaces for each level of depth. The else-list clean-up in of() and the line patterns in
  // the tests rely on each entry being a line of its own.
  void line(const std::string &s) { out += std::string(depth * 2, ' ') + s + "\n"; }
  void instr(pyr_instr *i)
  {
    if (i->type == pyr_instr_type_jump) {
      // Indexed by the jump type, so the names must stay in the order of that enum.
      static const char *const names[] = {"return", "halt", "abort", "break", "continue", "goto", "goto_if"};
      line(names[pyr_instr_as_jump(i)->type]);
      return;
    }
    if (i->type != pyr_instr_type_intrinsic)
      return;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(i);
    switch (intr->intrinsic) {
    case pyr_intrinsic_store_deref: {
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
      // The variable may be null or unnamed. The name then becomes empty and matches none of the
      // flags below, while a store to a buffer or shader output is still recognized by the modes
      // of the deref.
      const pyr_variable *v = root_var(d);
      const std::string name = v && v->name ? v->name : "";
      // Stores to outputs print as "out=", stores to the five control flags as true or false.
      // Other stores, such as those to temporaries, are left out, so the skeleton does not depend
      // on them. A flag is read with pyr_src_as_uint, which needs the stored value to be a
      // constant.
      if (d && (d->modes & (pyr_var_mem_ssbo | pyr_var_shader_out)))
        line("out=" + value(intr->src[1]));
      else if (name == "loop_break" || name == "loop_continue" || name == "if_break" || name == "case_break" ||
               name == "fallthrough")
        line(name + "=" + (pyr_src_as_uint(intr->src[1]) ? "true" : "false"));
      return;
    }
    case pyr_intrinsic_demote:
    case pyr_intrinsic_terminate:
    case pyr_intrinsic_ignore_ray_intersection:
    case pyr_intrinsic_terminate_ray:
    case pyr_intrinsic_launch_mesh_workgroups: line(pyr_intrinsic_infos[intr->intrinsic].name); return;
    default: return;
    }
  }
  // Walks the control-flow tree in program order and calls itself for the lists inside ifs and
  // loops. Each nested list is enclosed by an increment and a decrement of depth, which must stay
  // paired or the rest of the text is indented wrongly.
  void list(pyr_list *l)
  {
    pyr_list_foreach(pyr_cf_node, n, l) {
      switch (n->type) {
      case pyr_cf_node_block: pyr_foreach_instr(i, pyr_cf_node_as_block(n)) instr(i); break;
      case pyr_cf_node_if: {
        pyr_if *nif = pyr_cf_node_as_if(n);
        // Indexed by the selection control of the if, so the order must match that enum; the empty
        // first entry stands for no control.
        static const char *const ctl[] = {"", " flatten", " dont_flatten", " always_taken"};
        line("if" + std::string(ctl[nif->control]) + " " + value(nif->condition) + " {");
        depth++;
        list(&nif->then_list);
        depth--;
        line("} else {");
        depth++;
        list(&nif->else_list);
        depth--;
        line("}");
        break;
      }
      case pyr_cf_node_loop: {
        pyr_loop *loop = pyr_cf_node_as_loop(n);
        // Indexed by the loop control in the same way; " no_peel" is a separate mark taken from
        // disable_first_break_peel.
        static const char *const ctl[] = {"", " unroll", " dont_unroll"};
        line("loop" + std::string(ctl[loop->control]) + (loop->disable_first_break_peel ? " no_peel" : "") + " {");
        depth++;
        list(&loop->body);
        depth--;
        // The continue list is printed only where the loop has one. The expected loops in this
        // file have none: their continue code stands at the end of the body.
        if (pyr_loop_has_continue_construct(loop)) {
          line("} continue {");
          depth++;
          list(&loop->continue_list);
          depth--;
        }
        line("}");
        break;
      }
      // An unexpected kind of node leaves a mark, so that the comparison fails instead of passing
      // over it.
      default: line("?"); break;
      }
    }
  }
  // Only the entry point is walked. The clean-up turns an else-arm that holds nothing into a plain
  // closing brace, but an empty then-list stays visible: "if loop_continue {" directly followed by
  // "} else {" means that the work is in the else-arm alone.
  static std::string of(pyr_shader *s)
  {
    Skeleton k;
    k.list(&pyr_shader_get_entrypoint(s)->body);
    // Empty else-lists say nothing.
    return std::regex_replace(k.out, std::regex(R"(\} else \{\n( *)\})"), "}");
  }
};

// The translation together with the text it printed; t also holds the messages, which the tests
// show when something fails.
struct Emitted {
  Translated t;
  std::string dump;
};

void run_structured(Emitted &r, const std::vector<uint32_t> &words, zuna_shader_stage stage,
                    const pyr_compiler_options *compiler_options = nullptr, bool terminate_as_kill = false)
{
  // Called before the flags are read, so that the value saved and later restored is the
  // initialized one.
  initialize_zuna_spirv_debug();
  const uint32_t saved = zuna_spirv_debug;
  // The bit is added to the flags already set, not put in their place. Another flag that also
  // prints to standard output would therefore add its text to the dump and break the exact
  // comparisons.
  zuna_spirv_debug |= XLT_DEBUG_STRUCTURED;
  r.dump = capture_stdout([&] {
    xlt_translate_options o = driver_options(&r.t.c);
    o.terminate_invocation_as_kill = terminate_as_kill;
    // The path is not chosen here: the structured one runs only because xlt_force_unstructured()
    // is false, so this must not be called while a GotoPath lives. A failed translation leaves the
    // shader null, which callers check.
    r.t.shader = spirv_to_pyr(words.data(), words.size(), nullptr, stage, "main", &o, compiler_options);
  });
  zuna_spirv_debug = saved;
}

struct Shape {
  const char *name;
  std::string body;
  // Compared character by character, including the newline that opens the raw string. A block line
  // gives the id, the position in the structured order and the successors with their branch kinds.
  // Construct ranges exclude their end: selection 0->3 with merge=3 covers blocks 0 to 2 and joins
  // at 3.
  const char *dump;
  // A case marked nloop in the dump is wrapped in an IR loop, so that break can leave it from
  // within nested ifs. A jump that goes further out sets flags first: in the shape that continues
  // from inside a case, case_break and loop_continue become true before the break, and after that
  // loop the rest of the body stands in the else-arm of "if loop_continue".
  const char *skeleton;
};

// Shapes that spirv-val accepts: the dump, the skeleton, valid IR, and the
// same results as the goto path on random inputs.
TEST_F(Structured, Shapes)
{
  // Block positions come from the analysis, not from the order in the module. In the switch whose
  // default falls into case 2, %k1 is written first, yet the default (id 40) gets position 1, case
  // 2 (id 41) position 2 and case 1 (id 42) position 3. A case has to stand directly before the
  // one it falls into, because the skeleton passes control on by setting fallthrough just ahead of
  // the next if.
  const Shape shapes[] = {
      {"if-else: then in the then-list, else in the else-list, no loops or flags",
       "OpSelectionMerge %m None\nOpBranchConditional %c1 %t %e\n"
       "%t = OpLabel\nOpStore %po %u1\nOpBranch %m\n"
       "%e = OpLabel\nOpStore %po %u2\nOpBranch %m\n"
       "%m = OpLabel\nOpReturn\n",
       R"(
BLOCKS (4):
[id=25    ]    0 -> 1/forward 2/forward
[id=40    ]    1 -> 3/if_break
[id=41    ]    2 -> 3/if_break
[id=39    ]    3 -> return

CONSTRUCTS (2):
C0/function   0->4  merge=4
    C1/selection   0->3  merge=3  then=1  else=2

)",
       R"(if c {
  out=1
} else {
  out=2
}
return
)"},
      {"early merge: the then-path joins the else-path before the merge",
       "OpSelectionMerge %m None\nOpBranchConditional %c1 %t %e\n"
       "%t = OpLabel\nOpStore %po %u1\nOpBranch %j\n"
       "%e = OpLabel\nOpStore %po %u2\nOpBranch %j\n"
       "%j = OpLabel\nOpStore %po %u3\nOpBranch %m\n"
       "%m = OpLabel\nOpReturn\n",
       R"(
BLOCKS (5):
[id=25    ]    0 -> 1/forward 2/forward
[id=40    ]    1 -> 3/forward
[id=41    ]    2 -> 3/forward
[id=42    ]    3 -> 4/if_break
[id=39    ]    4 -> return

CONSTRUCTS (2):
C0/function   0->5  merge=5
    C1/selection   0->4  merge=3  then=1  else=2

)",
       R"(if c {
  out=1
} else {
  out=2
}
if 1 {
  out=3
}
return
)"},
      {"switch whose default falls into case 2",
       "OpSelectionMerge %m None\nOpSwitch %sel %d 2 %k2 1 %k1\n"
       "%k1 = OpLabel\nOpStore %po %u1\nOpBranch %m\n"
       "%d = OpLabel\nOpStore %po %u9\nOpBranch %k2\n"
       "%k2 = OpLabel\nOpStore %po %u2\nOpBranch %m\n"
       "%m = OpLabel\nOpReturn\n",
       R"(
BLOCKS (5):
[id=25    ]    0 -> 1/forward 2/forward 3/forward
[id=40    ]    1 -> 2/switch_fallthrough
[id=41    ]    2 -> 4/switch_break
[id=42    ]    3 -> 4/switch_break
[id=39    ]    4 -> return

CONSTRUCTS (5):
C0/function   0->5  merge=5
    C1/switch   0->4  merge=4
        C2/case   1->2  merge=2 [default]
        C3/case   2->3  merge=3 [values: 2]
        C4/case   3->4  merge=4 [values: 1]

)",
       R"(fallthrough=false
if c {
  out=9
  fallthrough=true
}
if c {
  out=2
}
if c {
  out=1
}
return
)"},
      {"fall-through from case 1 into case 2",
       "OpSelectionMerge %m None\nOpSwitch %sel %m 1 %k1 2 %k2\n"
       "%k1 = OpLabel\nOpStore %po %u1\nOpBranch %k2\n"
       "%k2 = OpLabel\nOpStore %po %u2\nOpBranch %m\n"
       "%m = OpLabel\nOpReturn\n",
       R"(
BLOCKS (4):
[id=25    ]    0 -> 1/forward 2/forward 3/switch_break
[id=40    ]    1 -> 2/switch_fallthrough
[id=41    ]    2 -> 3/switch_break
[id=39    ]    3 -> return

CONSTRUCTS (4):
C0/function   0->4  merge=4
    C1/switch   0->3  merge=3
        C2/case   1->2  merge=2 [values: 1]
        C3/case   2->3  merge=3 [values: 2]

)",
       R"(fallthrough=false
if c {
  out=1
  fallthrough=true
}
if c {
  out=2
}
return
)"},
      {"a break out of a case from a nested selection",
       "OpSelectionMerge %m None\nOpSwitch %sel %m 1 %k1 2 %k2\n"
       "%k1 = OpLabel\nOpSelectionMerge %s None\nOpBranchConditional %c4 %brk %s\n"
       "%brk = OpLabel\nOpStore %po %u5\nOpBranch %m\n"
       "%s = OpLabel\nOpStore %po %u1\nOpBranch %m\n"
       "%k2 = OpLabel\nOpStore %po %u2\nOpBranch %m\n"
       "%m = OpLabel\nOpReturn\n",
       R"(
BLOCKS (6):
[id=25    ]    0 -> 1/forward 4/forward 5/switch_break
[id=40    ]    1 -> 2/forward 3/forward
[id=43    ]    2 -> 5/switch_break
[id=42    ]    3 -> 5/switch_break
[id=41    ]    4 -> 5/switch_break
[id=39    ]    5 -> return

CONSTRUCTS (5):
C0/function   0->6  merge=6
    C1/switch   0->5  merge=5
        C2/case   1->4  merge=4  nloop [values: 1]
            C3/selection   1->3  merge=3  then=2  else=3  break_prop
        C4/case   4->5  merge=5 [values: 2]

)",
       R"(case_break=false
loop {
  if c {
    if c {
      out=5
      break
    }
    if case_break {
      break
    }
    out=1
    break
  }
  break
}
if c {
  out=2
}
return
)"},
      {"a continue from inside a case that has an IR loop",
       "OpBranch %h\n"
       "%h = OpLabel\n%i = OpPhi %uint %u0 %entry %inext %cont\nOpLoopMerge %lm %cont None\nOpBranch %body\n"
       "%body = OpLabel\n%ib = OpBitwiseAnd %uint %i %u1\n%s2 = OpBitwiseXor %uint %ib %b1\n"
       "OpSelectionMerge %sm None\nOpSwitch %s2 %sm 0 %k0 1 %k1\n"
       "%k0 = OpLabel\nOpSelectionMerge %km None\nOpBranchConditional %c2 %kc %km\n"
       "%kc = OpLabel\nOpStore %po %u5\nOpBranchConditional %c4 %cont %kb\n"
       "%kb = OpLabel\nOpStore %po %u8\nOpBranch %sm\n"
       "%km = OpLabel\nOpStore %po %u6\nOpBranch %sm\n"
       "%k1 = OpLabel\nOpStore %po %u4\nOpBranch %sm\n"
       "%sm = OpLabel\n%v = OpLoad %uint %po\n%v2 = OpIAdd %uint %v %u7\nOpStore %po %v2\nOpBranch %cont\n"
       "%cont = OpLabel\n%inext = OpIAdd %uint %i %u1\n%done = OpUGreaterThanEqual %bool %inext %u3\n"
       "OpBranchConditional %done %lm %h\n"
       "%lm = OpLabel\nOpReturn\n",
       R"(
BLOCKS (11):
[id=25    ]    0 -> 1/forward
[id=39    ]    1 -> 2/forward
[id=44    ]    2 -> 3/forward 7/forward 8/switch_break
[id=48    ]    3 -> 4/forward 6/forward
[id=51    ]    4 -> 9/loop_continue 5/forward
[id=52    ]    5 -> 8/switch_break
[id=50    ]    6 -> 8/switch_break
[id=49    ]    7 -> 8/switch_break
[id=47    ]    8 -> 9/loop_continue
[id=42    ]    9 -> 10/loop_break 1/loop_back_edge
[id=43    ]   10 -> return

CONSTRUCTS (7):
C0/function   0->11  merge=11
    C1/loop   1->10  merge=10  cont=9
        C2/switch   2->8  merge=8  continue_prop
            C3/case   3->7  merge=7  nloop  continue_prop [values: 0]
                C4/selection   3->6  merge=6  then=4  else=6  break_prop  continue_prop
            C5/case   7->8  merge=8 [values: 1]
        C6/continue   9->10  merge=10  break_prop

)",
       R"(loop_break=false
loop no_peel {
  loop_continue=false
  case_break=false
  loop {
    if c {
      if c {
        out=5
        if c {
          case_break=true
          loop_continue=true
          break
        } else {
          out=8
          break
        }
      }
      if case_break {
        break
      }
      out=6
      break
    }
    break
  }
  if loop_continue {
  } else {
    if c {
      out=4
    }
    out=c
  }
  if c {
    break
  }
}
return
)"},
      {"a single-block loop",
       "OpBranch %h\n"
       "%h = OpLabel\n%i = OpPhi %uint %u0 %entry %in %h\n%in = OpIAdd %uint %i %u1\nOpStore %po %in\n"
       "%d = OpUGreaterThanEqual %bool %in %sel\nOpLoopMerge %lm %h None\nOpBranchConditional %d %lm %h\n"
       "%lm = OpLabel\nOpReturn\n",
       R"(
BLOCKS (3):
[id=25    ]    0 -> 1/forward
[id=39    ]    1 -> 2/loop_break 1/loop_back_edge
[id=43    ]    2 -> return

CONSTRUCTS (2):
C0/function   0->3  merge=3
    C1/loop   1->2  merge=2  single_block_loop

)",
       R"(loop_break=false
loop no_peel {
  loop_continue=false
  out=c
  if c {
    break
  }
}
return
)"},
      {"a conditional branch with both targets equal",
       "OpSelectionMerge %m None\nOpBranchConditional %c1 %t %t\n"
       "%t = OpLabel\nOpStore %po %u1\nOpBranch %m\n"
       "%m = OpLabel\nOpReturn\n",
       R"(
BLOCKS (3):
[id=25    ]    0 -> 1/forward 1/forward
[id=40    ]    1 -> 2/if_break
[id=39    ]    2 -> return

CONSTRUCTS (2):
C0/function   0->3  merge=3
    C1/selection   0->2  merge=2  then=1  else=1

)",
       R"(if 1 {
  out=1
}
return
)"},
      {"a continue from a case inside a case, both with IR loops",
       "OpBranch %h\n"
       "%h = OpLabel\n%i = OpPhi %uint %u0 %entry %inext %cont\nOpLoopMerge %lm %cont None\nOpBranch %body\n"
       "%body = OpLabel\n%s2 = OpBitwiseAnd %uint %i %u1\nOpSelectionMerge %sm None\nOpSwitch %sel %sm 2 %a\n"
       "%a = OpLabel\nOpSelectionMerge %am None\nOpBranchConditional %c1 %ax %am\n"
       "%ax = OpLabel\nOpStore %po %u1\nOpBranch %sm\n"
       "%am = OpLabel\nOpSelectionMerge %tm None\nOpSwitch %s2 %tm 0 %bb\n"
       "%bb = OpLabel\nOpSelectionMerge %bm None\nOpBranchConditional %c2 %bx %bm\n"
       "%bx = OpLabel\nOpStore %po %u2\nOpBranchConditional %c4 %cont %tm\n"
       "%bm = OpLabel\nOpStore %po %u3\nOpBranch %tm\n"
       "%tm = OpLabel\n%v = OpLoad %uint %po\n%v2 = OpIAdd %uint %v %u7\nOpStore %po %v2\nOpBranch %sm\n"
       "%sm = OpLabel\nOpBranch %cont\n"
       "%cont = OpLabel\n%inext = OpIAdd %uint %i %u1\n%done = OpUGreaterThanEqual %bool %inext %u3\n"
       "OpBranchConditional %done %lm %h\n"
       "%lm = OpLabel\nOpReturn\n",
       R"(
BLOCKS (13):
[id=25    ]    0 -> 1/forward
[id=39    ]    1 -> 2/forward
[id=44    ]    2 -> 3/forward 10/switch_break
[id=47    ]    3 -> 4/forward 5/forward
[id=49    ]    4 -> 10/switch_break
[id=48    ]    5 -> 6/forward 9/switch_break
[id=51    ]    6 -> 7/forward 8/forward
[id=53    ]    7 -> 11/loop_continue 9/switch_break
[id=52    ]    8 -> 9/switch_break
[id=50    ]    9 -> 10/switch_break
[id=46    ]   10 -> 11/loop_continue
[id=42    ]   11 -> 12/loop_break 1/loop_back_edge
[id=43    ]   12 -> return

CONSTRUCTS (9):
C0/function   0->13  merge=13
    C1/loop   1->12  merge=12  cont=11
        C2/switch   2->10  merge=10  continue_prop
            C3/case   3->10  merge=10  nloop  continue_prop [values: 2]
                C4/selection   3->5  merge=5  then=4  else=5  break_prop
                C5/switch   5->9  merge=9  break_prop  continue_prop
                    C6/case   6->9  merge=9  nloop  continue_prop [values: 0]
                        C7/selection   6->8  merge=8  then=7  else=8  break_prop  continue_prop
        C8/continue   11->12  merge=12  break_prop

)",
       R"(loop_break=false
loop no_peel {
  loop_continue=false
  case_break=false
  loop {
    if c {
      if c {
        out=1
        break
      }
      if case_break {
        break
      }
      case_break=false
      loop {
        if c {
          if c {
            out=2
            if c {
              case_break=true
              case_break=true
              loop_continue=true
              break
            } else {
              break
            }
          }
          if case_break {
            break
          }
          out=3
          break
        }
        break
      }
      if case_break {
        break
      }
      out=c
      break
    }
    break
  }
  if loop_continue {
  }
  if c {
    break
  }
}
return
)"},
  };
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.name);
    const std::string text = compute_module(s.body);
    std::vector<uint32_t> words = assemble_checked(text, true);
    // A fatal check leaves the whole test, so the shapes after this one are not run; the
    // mismatches below are non-fatal and let the loop go on.
    ASSERT_FALSE(words.empty());
    Emitted r;
    run_structured(r, words, ZUNA_SHADER_COMPUTE);
    ASSERT_NE(r.t.shader, nullptr) << r.t.c.all();
    EXPECT_PYR_VALID(r.t.shader);
    EXPECT_EQ(r.dump, s.dump);
    EXPECT_EQ(Skeleton::of(r.t.shader), s.skeleton) << r.t.ir();
    Translated g;
    {
      // The scope covers this one translation. The flag has to be back to false before the next
      // shape reaches run_structured, or that shape would be translated on the goto path and print
      // the wrong result.
      GotoPath path;
      translate(g, words, ZUNA_SHADER_COMPUTE);
    }
    ASSERT_NE(g.shader, nullptr) << g.c.all();
    EXPECT_PYR_VALID(g.shader);
    // The goto translation is the reference and comes first. Unlike the corpus test, this one
    // demands the verdict passed: a shape that the interpreter could not check counts as a failure
    // here.
    pyr_interp_check_result cmp = pyr_interp_compare(g.shader, r.t.shader);
    EXPECT_EQ(cmp.verdict, pyr_interp_verdict::passed) << cmp.report << r.t.ir();
  }
}

} // namespace

namespace {

// Patches word `index` of the first instruction of the opcode.
void patch(std::vector<uint32_t> &w, SpvOp op, unsigned index, uint32_t value)
{
  // A module starts with a five-word header, and the upper 16 bits of an instruction's first word
  // hold its length in words, which gives the step to the next one. The words must come from a
  // well-formed module, since a length of 0 would never advance.
  for (size_t i = 5; i < w.size(); i += w[i] >> 16)
    if ((w[i] & SpvOpCodeMask) == op) {
      // Index 0 is the word with the opcode and the length, so operands start at 1. The index is
      // not compared with the instruction's length; the caller must keep it inside.
      w[i + index] = value;
      return;
    }
  // A non-fatal failure: the test is marked as failed and continues with the words unchanged.
  ADD_FAILURE() << "no " << spirv_op_to_string(op);
}

// The header %h is its own continue target, which makes the loop a single block. The body runs at
// least once: %in is 1 on the first pass, so it ends there for a %sel of 0 or 1 and after three
// passes for 3.
const char *const k_single_block_loop =
    "OpBranch %h\n%h = OpLabel\n%i = OpPhi %uint %u0 %entry %in %h\n%in = OpIAdd %uint %i %u1\n"
    "%d = OpUGreaterThanEqual %bool %in %sel\nOpLoopMerge %lm %h None\nOpBranchConditional %d %lm %h\n"
    "%lm = OpLabel\nOpReturn\n";
// Both arms are empty apart from their branch, and there is one selection merge, so patch() finds
// the right instruction.
const char *const k_if_else =
    "OpSelectionMerge %m None\nOpBranchConditional %c1 %t %e\n%t = OpLabel\nOpBranch %m\n"
    "%e = OpLabel\nOpBranch %m\n%m = OpLabel\nOpReturn\n";

// The loop and selection controls of the merge instructions.
TEST_F(Structured, Controls)
{
  const struct {
    SpvOp merge;
    uint32_t mask;
    const char *header; // the first line of the skeleton holding it, or the failure
  } cases[] = {
      {SpvOpLoopMerge, 0, "loop no_peel {"},
      {SpvOpLoopMerge, 1, "loop unroll no_peel {"},
      {SpvOpLoopMerge, 2, "loop dont_unroll no_peel {"},
      {SpvOpLoopMerge, 3, "loop dont_unroll no_peel {"}, // DontUnroll wins
      {SpvOpLoopMerge, 0x80, "loop no_peel {"},          // a hint only
      {SpvOpLoopMerge, 0x200, "Invalid loop control"},
      {SpvOpSelectionMerge, 0, "if c {"},
      {SpvOpSelectionMerge, 1, "if flatten c {"},
      {SpvOpSelectionMerge, 2, "if dont_flatten c {"},
      {SpvOpSelectionMerge, 3, "if dont_flatten c {"},
      {SpvOpSelectionMerge, 4, "Invalid selection control"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(spirv_op_to_string(c.merge)) + " " + std::to_string(c.mask));
    // Selects the module, the word to patch and the line to look for, since the table has just
    // these two merge opcodes.
    const bool loop = c.merge == SpvOpLoopMerge;
    std::vector<uint32_t> words = assemble_checked(compute_module(loop ? k_single_block_loop : k_if_else), true);
    // The control follows the labels: OpLoopMerge has the merge block, the continue target and
    // then the mask in word 3; OpSelectionMerge has the merge block and then the mask in word 2.
    // The patch comes after validation, so spirv-val only sees the module without a control, and
    // the odd masks reach the translator directly.
    patch(words, c.merge, loop ? 3 : 2, c.mask);
    Translated t;
    translate(t, words, ZUNA_SHADER_COMPUTE);
    // The header column doubles as the expected message. A mask that should translate but fails is
    // caught here, because its message differs from a skeleton line; one that should fail but
    // translates is caught by the comparison at the end of the loop.
    if (!t.shader) {
      EXPECT_EQ(t.error(), c.header);
      continue;
    }
    EXPECT_PYR_VALID(t.shader);
    const std::string k = Skeleton::of(t.shader);
    std::smatch m;
    // The match must start at the beginning of a line without indentation, which gives the
    // outermost construct. The space or brace required after "loop" keeps the line
    // "loop_break=false" from matching. Group 2 is the line without the newline before it.
    ASSERT_TRUE(std::regex_search(k, m, std::regex(loop ? "(^|\n)(loop[ {][^\n]*)" : "(^|\n)(if [^\n]*)"))) << k;
    EXPECT_EQ(m.str(2), c.header) << k;
  }
}

// Malformed control flow fails with its message; none of these is valid.
TEST_F(Structured, Failures)
{
  const struct {
    // The error must equal the first reported message exactly, ids and positions included. In the
    // break from a nested selection, %m, %t, %n and %a get the ids 39 to 42, and the structured
    // order is entry, %t, %a, %n, %m; hence "pos 2 (id=42) to block pos 4 (id=39)".
    const char *name, *body, *error;
  } cases[] = {
      {"two early merges from one block of the then-path",
       "OpSelectionMerge %m None\nOpBranchConditional %c1 %t %e\n"
       "%t = OpLabel\nOpBranchConditional %c2 %j1 %j2\n"
       "%e = OpLabel\nOpBranch %j1\n%j1 = OpLabel\nOpBranch %j2\n%j2 = OpLabel\nOpBranch %m\n"
       "%m = OpLabel\nOpReturn\n",
       "A single selection construct cannot have multiple early merges"},
      {"a back edge from the loop body, not the continue construct",
       "OpBranch %h\n%h = OpLabel\nOpLoopMerge %lm %cont None\nOpBranch %body\n"
       "%body = OpLabel\nOpBranchConditional %c1 %h %cont\n%cont = OpLabel\nOpBranch %h\n"
       "%lm = OpLabel\nOpReturn\n",
       "inner->type == xlt_construct_type_continue || xlt_is_single_block_loop(innermost_loop)"},
      {"a switch without a merge instruction",
       "OpSwitch %sel %d 1 %k1\n%k1 = OpLabel\nOpBranch %d\n%d = OpLabel\nOpReturn\n",
       "The OpSwitch of block 25 has no OpSelectionMerge"},
      {"two forward targets without a merge instruction",
       "OpSelectionMerge %m None\nOpBranchConditional %c1 %t %m\n"
       "%t = OpLabel\nOpBranchConditional %c2 %a %b\n%a = OpLabel\nOpBranch %m\n%b = OpLabel\nOpBranch %m\n"
       "%m = OpLabel\nOpReturn\n",
       "An OpSelectionMerge instruction is required to precede an OpBranchConditional instruction that has "
       "different True Label and False Label operands where neither are declared merge blocks or Continue "
       "Targets."},
      {"a break from a nested selection to the outer merge",
       "OpSelectionMerge %m None\nOpBranchConditional %c1 %t %m\n"
       "%t = OpLabel\nOpSelectionMerge %n None\nOpBranchConditional %c2 %a %n\n%a = OpLabel\nOpBranch %m\n"
       "%n = OpLabel\nOpBranch %m\n%m = OpLabel\nOpReturn\n",
       "Unrecognized branch from block pos 2 (id=42) to block pos 4 (id=39)"},
      {"a merge block before its header",
       "OpBranch %h\n%h = OpLabel\nOpSelectionMerge %entry None\nOpBranchConditional %c1 %t %t\n"
       "%t = OpLabel\nOpReturn\n",
       "The merge block 25 does not follow its header 39"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Validation is off because these modules break the rules on purpose.
    std::vector<uint32_t> words = assemble_checked(compute_module(c.body), false);
    ASSERT_FALSE(words.empty());
    for (bool goto_path : {false, true}) {
      Translated t;
      {
        // Used here for its destructor only: the next line replaces the true it sets by the path
        // under test, and the end of the scope restores the earlier setting.
        GotoPath path;
        xlt_force_unstructured() = goto_path;
        translate(t, words, ZUNA_SHADER_COMPUTE);
      }
      // The analysis runs on both paths; its failures stop both. Emission
      // failures are the structured path's own.
      const bool emission = std::string(c.error).find("OpSelectionMerge instruction is required") != std::string::npos;
      // For these rows the outcome on the goto path is not asserted in either direction; the
      // translation still runs.
      if (goto_path && emission)
        continue;
      EXPECT_EQ(t.shader, nullptr);
      EXPECT_EQ(t.error(), c.error) << t.c.all();
    }
  }
  // An unrecognized branch names the two constructs around it.
  Translated t;
  // Index 4 is the break from a nested selection, so a row inserted before it has to move this
  // number. The branch goes from position 2 to 4, past the inner merge at 3, and that is why both
  // constructs are reported: the inner one spans 1 to 3, the outer one 0 to 4.
  translate(t, assemble_checked(compute_module(cases[4].body), false), ZUNA_SHADER_COMPUTE);
  EXPECT_TRUE(t.c.find(XLT_DEBUG_ERROR, "    Inner construct 'selection': 1 -> 3  (merge=3 then=2 else=3)")) << t.c.all();
  EXPECT_TRUE(t.c.find(XLT_DEBUG_ERROR, "    Outer construct 'selection': 0 -> 4  (merge=4 then=1 else=4)")) << t.c.all();
  EXPECT_TRUE(t.c.find(XLT_DEBUG_ERROR, "Unable to identify branch type")) << t.c.all();
}

// Terminations: OpKill inside a loop as demote (then the loop is left) or as
// terminate, and OpTerminateInvocation as itself or as a kill.
TEST_F(Structured, Terminations)
{
  // The loop makes three passes, as %inext takes the values 1, 2 and 3 and the test is for at
  // least 3. The kill sits in a selection inside the body, so the translator has to deal with
  // leaving two nested constructs.
  const std::string kill_in_loop = fragment_module(
      "OpBranch %h\n%h = OpLabel\n%i = OpPhi %uint %u0 %entry %inext %cont\nOpLoopMerge %lm %cont None\n"
      "OpBranch %body\n%body = OpLabel\nOpSelectionMerge %s None\nOpBranchConditional %c1 %k %s\n"
      "%k = OpLabel\nOpKill\n%s = OpLabel\nOpBranch %cont\n"
      "%cont = OpLabel\n%inext = OpIAdd %uint %i %u1\n%d = OpUGreaterThanEqual %bool %inext %u3\n"
      "OpBranchConditional %d %lm %h\n%lm = OpLabel\nOpStore %out %half\nOpReturn\n");
  std::vector<uint32_t> words = assemble_checked(kill_in_loop, true);
  pyr_compiler_options demote = {};
  demote.discard_is_demote = true;
  // The null pointer stands for no compiler options, which must give terminate; the first entry
  // asks for demote.
  for (const pyr_compiler_options *o : {(const pyr_compiler_options *)&demote, (const pyr_compiler_options *)nullptr}) {
    Emitted r;
    run_structured(r, words, ZUNA_SHADER_FRAGMENT, o);
    ASSERT_NE(r.t.shader, nullptr) << r.t.c.all();
    EXPECT_PYR_VALID(r.t.shader);
    EXPECT_NE(r.dump.find("-> discard"), std::string::npos) << r.dump;
    // A demoted invocation keeps running as a helper, so a break must follow to get it out of the
    // loop. terminate ends the invocation, so nothing may come after it and the closing brace of
    // the if is the next line. The dump says "discard" in both cases, since the options change the
    // emission and not the kind of branch.
    EXPECT_TRUE(std::regex_search(Skeleton::of(r.t.shader), std::regex(o ? R"(demote\n *break\n)" : R"(terminate\n *\})")))
        << Skeleton::of(r.t.shader);
  }
  const std::string terminate = fragment_module(
      "OpSelectionMerge %m None\nOpBranchConditional %c1 %k %m\n%k = OpLabel\nOpTerminateInvocation\n"
      "%m = OpLabel\nOpStore %out %half\nOpReturn\n");
  // The extension line ends up ahead of OpCapability, which is not the section order that SPIR-V
  // prescribes, so the module is not put through spirv-val.
  words = assemble_checked("OpExtension \"SPV_KHR_terminate_invocation\"\n" + terminate, false);
  for (bool as_kill : {false, true}) {
    Emitted r;
    run_structured(r, words, ZUNA_SHADER_FRAGMENT, nullptr, as_kill);
    ASSERT_NE(r.t.shader, nullptr) << r.t.c.all();
    EXPECT_PYR_VALID(r.t.shader);
    // The option already shows in the dump: with it the block is classed as a discard, without it
    // as its own kind of exit.
    EXPECT_NE(r.dump.find(as_kill ? "-> discard" : "-> terminate_invocation"), std::string::npos) << r.dump;
  }
}

} // namespace

namespace {

// The corpus on both paths: every module the goto path translates also
// translates structured, both are valid IR, and compute and fragment
// shaders give the same results in the interpreter on random inputs.
TEST_F(Structured, CorpusOnBothPaths)
{
  REQUIRE_CORPUS();
  // translated counts modules of every stage; compared and not_checked split up only the compute
  // and fragment ones.
  unsigned translated = 0, compared = 0, not_checked = 0;
  for (const CorpusModule &m : corpus()) {
    const zuna_shader_stage stage = stage_of(m.stage);
    Translated g;
    {
      GotoPath path;
      translate(g, m.words, stage, m.entry.c_str());
    }
    // A module that the goto path rejects is left out altogether and enters none of the counts.
    if (!g.shader)
      continue;
    SCOPED_TRACE(m.path);
    Translated s;
    translate(s, m.words, stage, m.entry.c_str());
    // Fatal, so the first module that only the goto path can translate ends the run over the
    // corpus.
    ASSERT_NE(s.shader, nullptr) << s.c.all();
    translated++;
    EXPECT_PYR_VALID(g.shader);
    EXPECT_PYR_VALID(s.shader);
    // For the other stages the check stops at valid IR on both paths.
    if (stage != ZUNA_SHADER_COMPUTE && stage != ZUNA_SHADER_FRAGMENT)
      continue;
    pyr_interp_check_options o;
    o.num_sets = 3;
    // At most 65536 steps, so that a long-running loop cannot hold up the test.
    o.config.step_budget = 1u << 16;
    // Wide workgroups cost more than they show: 64 invocations at most.
    const uint16_t *size = g.shader->info.workgroup_size;
    // A size of 8x8x1 is exactly 64 and stays as it is, whereas 32x32x1 would be 1024 invocations
    // and is run as 64x1x1. Only the interpreter's configuration changes, and it is the same for
    // both shaders, so the comparison remains fair.
    if (uint32_t(size[0]) * size[1] * size[2] > 64)
      o.config.workgroup_size[0] = 64, o.config.workgroup_size[1] = 1, o.config.workgroup_size[2] = 1;
    // Inputs without a location have a negative one and are skipped; the cast would turn it into a
    // huge number.
    pyr_foreach_shader_variable(v, g.shader) if (v->data.mode == pyr_var_shader_in && v->data.location >= 0)
        o.input_locations.push_back(uint32_t(v->data.location));
    pyr_interp_check_result r = pyr_interp_compare(g.shader, s.shader, o);
    // Invocations writing one buffer location in both arms of a divergent
    // branch leave the last writer to the order the arms run in, which the
    // two paths may choose differently: such a difference must vanish with
    // one invocation.
    if (r.verdict == pyr_interp_verdict::failed) {
      // A copy of the same options, narrowed to a single invocation in a 1x1x1 workgroup, so
      // nothing but the order between invocations is taken out of the comparison.
      pyr_interp_check_options one = o;
      one.config.workgroup_size[0] = one.config.workgroup_size[1] = one.config.workgroup_size[2] = 1;
      one.config.num_invocations = 1;
      pyr_interp_check_result single = pyr_interp_compare(g.shader, s.shader, one);
      EXPECT_NE(single.verdict, pyr_interp_verdict::failed) << single.report << s.ir();
      // Only a pass with one invocation excuses the difference, and the module then counts as not
      // checked instead of compared. If the single run could not be checked, the verdict stays
      // failed and the expectation below reports it.
      if (single.verdict == pyr_interp_verdict::passed)
        r.verdict = pyr_interp_verdict::not_checked;
    }
    EXPECT_NE(r.verdict, pyr_interp_verdict::failed) << r.report << s.ir();
    compared += r.verdict == pyr_interp_verdict::passed;
    not_checked += r.verdict == pyr_interp_verdict::not_checked;
  }
  // Lower bounds keep the test from passing emptily, for instance if most modules were dropped by
  // the goto path or ended up unchecked.
  EXPECT_GT(translated, 100u);
  EXPECT_GT(compared, 50u);
  RecordProperty("translated", int(translated));
  RecordProperty("compared", int(compared));
  // Unmodelled intrinsics (textures, derivatives) or runs past the budget.
  RecordProperty("not_checked", int(not_checked));
}

} // namespace

namespace {

// Every label operand of the branches, merges and phis of the shapes
// replaced by every other label of the function: each translation, on either
// path, ends in valid IR or in a failure with a message.
TEST_F(Structured, MutatedControlFlowWords)
{
  // Besides the two small shapes there is a switch with a default that falls through, and a loop
  // around a switch where one case falls into the next and a nested selection continues the loop.
  // All are valid before they are changed, as the validation below confirms.
  const char *const bodies[] = {
      k_if_else,
      k_single_block_loop,
      "OpSelectionMerge %m None\nOpSwitch %sel %d 2 %k2 1 %k1\n%k1 = OpLabel\nOpBranch %m\n"
      "%d = OpLabel\nOpBranch %k2\n%k2 = OpLabel\nOpBranch %m\n%m = OpLabel\nOpReturn\n",
      "OpBranch %h\n%h = OpLabel\n%i = OpPhi %uint %u0 %entry %inext %cont\nOpLoopMerge %lm %cont None\n"
      "OpBranch %body\n%body = OpLabel\nOpSelectionMerge %sm None\nOpSwitch %sel %sm 1 %k1 0 %k0\n"
      "%k0 = OpLabel\nOpSelectionMerge %km None\nOpBranchConditional %c2 %kc %km\n"
      "%kc = OpLabel\nOpBranchConditional %c4 %cont %kb\n%kb = OpLabel\nOpBranch %sm\n"
      "%km = OpLabel\nOpBranch %sm\n%k1 = OpLabel\nOpBranch %k0\n%sm = OpLabel\nOpBranch %cont\n"
      "%cont = OpLabel\n%inext = OpIAdd %uint %i %u1\n%done = OpUGreaterThanEqual %bool %inext %u3\n"
      "OpBranchConditional %done %lm %h\n%lm = OpLabel\nOpReturn\n",
  };
  unsigned translated = 0, failed = 0;
  for (const char *body : bodies) {
    const std::vector<uint32_t> words = assemble_checked(compute_module(body), true);
    ASSERT_FALSE(words.empty());
    // The labels, and the word offsets of every label operand.
    std::vector<uint32_t> labels;
    // Offsets into words, not pointers, so they apply equally to the copy that gets changed.
    std::vector<size_t> operands;
    for (size_t i = 5; i < words.size(); i += words[i] >> 16) {
      const unsigned n = words[i] >> 16;
      switch (SpvOp(words[i] & SpvOpCodeMask)) {
      case SpvOpLabel: labels.push_back(words[i + 1]); break;
      case SpvOpBranch: operands.push_back(i + 1); break;
      // Word 1 is the condition; the true and false labels are words 2 and 3.
      case SpvOpBranchConditional: operands.insert(operands.end(), {i + 2, i + 3}); break;
      case SpvOpSelectionMerge: operands.push_back(i + 1); break;
      // The merge block and the continue target; the loop control after them is not a label.
      case SpvOpLoopMerge: operands.insert(operands.end(), {i + 1, i + 2}); break;
      case SpvOpSwitch:
        // Word 1 is the selector and word 2 the default label. Pairs of literal and label follow,
        // so the labels are words 4, 6 and so on: two cases make an instruction of 7 words with
        // labels at 4 and 6. This holds because the selector is 32 bits wide and each literal
        // takes one word.
        operands.push_back(i + 2);
        for (unsigned k = 4; k < n; k += 2)
          operands.push_back(i + k);
        break;
      case SpvOpPhi:
        // Words 1 and 2 are the result type and id, followed by pairs of a value and its
        // predecessor block; the predecessor labels are words 4, 6 and so on.
        for (unsigned k = 4; k < n; k += 2)
          operands.push_back(i + k);
        break;
      default: break;
      }
    }
    for (size_t at : operands)
      for (uint32_t label : labels) {
        // Putting back the label that is already there would only repeat the unchanged module.
        if (label == words[at])
          continue;
        // Each variant starts from the intact words, so exactly one operand differs. For the
        // if-else there are 4 labels and 5 operands, which gives 15 variants and, on two paths, 30
        // translations.
        std::vector<uint32_t> w = words;
        w[at] = label;
        for (bool goto_path : {false, true}) {
          SCOPED_TRACE(std::string(body) + "word " + std::to_string(at) + " := " + std::to_string(label) +
                       (goto_path ? " (goto path)" : ""));
          Translated t;
          {
            // Again only a saver for the flag, which is set to the path under test on the next
            // line.
            GotoPath path;
            xlt_force_unstructured() = goto_path;
            translate(t, w, ZUNA_SHADER_COMPUTE);
          }
          // A changed label can still make an acceptable module, so success is allowed as long as
          // the IR is valid. A failure must say something; a silent null shader is an error.
          if (t.shader) {
            translated++;
            EXPECT_PYR_VALID(t.shader);
          } else {
            failed++;
            EXPECT_NE(t.error(), "") << t.c.all();
          }
        }
      }
  }
  // Both outcomes have to occur, or one of the two branches above would never have been tested.
  EXPECT_GT(translated, 0u);
  EXPECT_GT(failed, 0u);
}

} // namespace

namespace {

// A loop header that branches to two blocks of the body without a selection
// merge: a warning, and a selection is made up for the two paths.
TEST_F(Structured, LoopHeaderWithoutSelectionMerge)
{
  // Not validated, because the header breaks the very rule that the expected warning quotes. The
  // loop ends once %inext reaches %sel, so after three passes at most.
  std::vector<uint32_t> words = assemble_checked(
      compute_module("OpBranch %h\n%h = OpLabel\n%i = OpPhi %uint %u0 %entry %inext %cont\n"
                     "OpLoopMerge %lm %cont None\nOpBranchConditional %c1 %t %e\n"
                     "%t = OpLabel\nOpStore %po %u1\nOpBranch %cont\n%e = OpLabel\nOpStore %po %u2\nOpBranch %cont\n"
                     "%cont = OpLabel\n%inext = OpIAdd %uint %i %u1\n%done = OpUGreaterThanEqual %bool %inext %sel\n"
                     "OpBranchConditional %done %lm %h\n%lm = OpLabel\nOpReturn\n"),
      false);
  Emitted r;
  run_structured(r, words, ZUNA_SHADER_COMPUTE);
  ASSERT_NE(r.t.shader, nullptr) << r.t.c.all();
  EXPECT_TRUE(r.t.c.find(XLT_DEBUG_WARNING, "An OpSelectionMerge instruction is required to precede")) << r.t.c.all();
  // The made-up selection shares block 1 with the loop header. Its arms are blocks 2 and 3, and
  // both branch to the continue target at position 4, which serves as its merge; that is also
  // where continue_prop comes from.
  EXPECT_NE(r.dump.find("C2/selection   1->4  merge=4  then=2  else=3  continue_prop"), std::string::npos) << r.dump;
  EXPECT_PYR_VALID(r.t.shader);
  Translated g;
  {
    GotoPath path;
    translate(g, words, ZUNA_SHADER_COMPUTE);
  }
  ASSERT_NE(g.shader, nullptr) << g.c.all();
  // Valid IR alone would not show that the invented selection picks the right arm; comparing the
  // stored values with the goto path does.
  pyr_interp_check_result cmp = pyr_interp_compare(g.shader, r.t.shader);
  EXPECT_EQ(cmp.verdict, pyr_interp_verdict::passed) << cmp.report << r.t.ir();
}

} // namespace

namespace {

// A body of thousands of selections one after another is as deep for the
// block walk as it is long; it translates on a thread with a small stack.
TEST_F(Structured, LongBodyOnASmallStack)
{
  std::string body;
  // Each selection adds two blocks, its then-block and its merge, so together with the entry block
  // the function has 8001.
  const int n = 4000;
  for (int i = 0; i < n; i++) {
    const std::string k = std::to_string(i);
    // Each merge block is left open and becomes the header of the next selection, which chains
    // them all. The OpReturn added after the loop closes the last one.
    body += "OpSelectionMerge %m" + k + " None\nOpBranchConditional %c1 %t" + k + " %m" + k + "\n%t" + k +
            " = OpLabel\nOpStore %po %u1\nOpBranch %m" + k + "\n%m" + k + " = OpLabel\n";
  }
  body += "OpReturn\n";
  std::vector<uint32_t> words = assemble_checked(compute_module(body), false);
  ASSERT_FALSE(words.empty());
  // Carries the input to the thread and the result back. It lives on this function's stack, which
  // is sound because the thread is joined before the function goes on to use it.
  struct job {
    std::vector<uint32_t> *words;
    Translated t;
  } j{&words, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB over 8001 blocks leaves about 32 bytes of stack for each, so a walk that called itself
  // once per block would overflow.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void *p) -> void * {
                  // The lambda captures nothing, since only then does it convert to the plain
                  // function pointer that pthread_create takes; the job comes in through the void
                  // pointer instead.
                  job *jb = static_cast<job *>(p);
                  translate(jb->t, *jb->words, ZUNA_SHADER_COMPUTE);
                  return nullptr;
                },
                &j),
            0);
  // The result may only be read after the join, which also makes the thread's writes visible here.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // A stack overflow would kill the process before this point, so a null shader here means an
  // ordinary failure with messages. The IR is checked on the main thread, which leaves the small
  // stack to the translation alone.
  ASSERT_NE(j.t.shader, nullptr) << j.t.c.all();
  EXPECT_PYR_VALID(j.t.shader);
}

} // namespace

} // namespace spirv_structured_test
