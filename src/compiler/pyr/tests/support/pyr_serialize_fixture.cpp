/*
 * Builds one vertex shader that packs many kinds of IR object into a single module, and turns
 * shaders into byte vectors for comparison. Info fields are filled first, then variables, a
 * callee, and the entrypoint's arithmetic, derefs, texturing, calls and a loop, with debug data
 * last because it walks the finished instructions. Values made early, such as the index constant
 * and the vec4, are reused by later sections, so moving a section can leave its operands
 * undefined. Names, variables and side tables are allocated on the shader and go away with it.
 */
#include "pyr_serialize_fixture.h"

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_serialize.h"

namespace {

// Modes, component count and bit size are taken from the parent, so a chain keeps the pointer
// shape of its root. The index is set only when given, as struct and wildcard steps have none.
pyr_deref_instr *add_deref(pyr_builder *b, pyr_deref_type type, pyr_deref_instr *parent,
                           const glsl_type *result, pyr_def *index = nullptr)
{
  pyr_deref_instr *d = pyr_deref_instr_create(b->shader, type);
  d->modes = parent->modes;
  d->type = result;
  d->parent = pyr_src_for_ssa(&parent->def);
  if (index)
    d->arr.index = pyr_src_for_ssa(index);
  pyr_def_init(&d->instr, &d->def, parent->def.num_components, parent->def.bit_size);
  pyr_builder_instr_insert(b, &d->instr);
  return d;
}

pyr_deref_instr *add_cast(pyr_builder *b, pyr_def *parent, uint32_t modes, const glsl_type *type)
{
  pyr_deref_instr *d = pyr_deref_instr_create(b->shader, pyr_deref_type_cast);
  d->modes = modes;
  d->type = type;
  d->parent = pyr_src_for_ssa(parent);
  // Stride and alignment are the same for each cast; the alignment pair says the address is 4 past
  // a multiple of 8.
  d->cast.ptr_stride = 16;
  d->cast.align_mul = 8;
  d->cast.align_offset = 4;
  pyr_def_init(&d->instr, &d->def, 1, 64);
  pyr_builder_instr_insert(b, &d->instr);
  return d;
}

void set_debug(pyr_shader *sh, pyr_instr *instr, unsigned n)
{
  if (pyr_instr_debug_info *di = pyr_instr_get_debug_info(instr)) {
    di->filename = ralloc_strdup(sh, "shader.glsl");
    di->line = 10 + n;
    di->column = n % 7;
    di->spirv_offset = 0x40 + 4 * n;
    di->variable_name = n % 3 ? nullptr : ralloc_strdup(sh, "v");
  }
}

} // namespace

// The stage must be set before the call, because the switch at the end picks the stage's own
// fields by it. Many values use high bits or exceed a narrow type, so a field cut short in a round
// trip compares unequal.
void pyr_fixture_fill_info(pyr_shader_info *info)
{
  info->internal = true;
  info->prev_stage = ZUNA_SHADER_TASK;
  info->next_stage = ZUNA_SHADER_FRAGMENT;
  info->workgroup_size[0] = 8;
  // Does not fit in 8 bits, unlike its two neighbours.
  info->workgroup_size[1] = 300;
  info->workgroup_size[2] = 2;
  info->workgroup_size_variable = true;
  info->api_subgroup_size = 32;
  info->max_subgroup_size = 128;
  info->min_subgroup_size = 64;
  info->derivative_group = 2;
  info->use_vulkan_memory_model = true;
  info->float_controls_execution_mode = 0x24;
  info->cs.ptr_size = 64;
  info->num_textures = 3;
  info->num_images = 5;
  // Bits 0, 1 and 63: both ends of the 64-bit mask are in use.
  info->inputs_read = 0x8000000000000003ull;
  info->dual_slot_inputs = 0x2;
  info->outputs_written = 0xf0f0000000000001ull;
  info->outputs_read = 0x10;
  const uint32_t sv[4] = {0x1, 0x20000, 0x300, 0x80000000};
  // Copies all four words, so the destination array must hold at least 16 bytes.
  memcpy(info->system_values_read, sv, sizeof(sv));
  info->perspective_varyings = 0x30;
  info->linear_varyings = 0x40;
  info->per_primitive_inputs = 1ull << 40;
  info->per_primitive_outputs = 1ull << 41;
  info->per_view_outputs = 0x3ull << 42;
  info->inputs_read_16bit = 0x0001;
  info->outputs_written_16bit = 0x0002;
  info->outputs_read_16bit = 0x0004;
  info->inputs_read_indirectly_16bit = 0x0008;
  info->outputs_read_indirectly_16bit = 0x0010;
  info->outputs_written_indirectly_16bit = 0x8000;
  info->patch_inputs_read = 0x11;
  info->patch_outputs_written = 0x22;
  info->patch_outputs_read = 0x44;
  info->inputs_read_indirectly = 0x100;
  info->outputs_read_indirectly = 0x200;
  info->outputs_written_indirectly = 0x400;
  info->patch_inputs_read_indirectly = 0x1000;
  info->patch_outputs_read_indirectly = 0x2000;
  info->patch_outputs_written_indirectly = 0x80000000;
  // Above 65535, so a 16-bit field would lose it.
  info->ray_query_count = 70000;
  info->uses_wide_subgroup_intrinsics = true;
  // Includes a zero between used entries and 255, the largest value a byte can hold.
  const uint8_t strides[4] = {4, 0, 9, 255};
  memcpy(info->xfb_stride, strides, sizeof(strides));
  info->num_inlinable_uniforms = 4;
  info->clip_distance_array_size = 6;
  info->cull_distance_array_size = 2;
  info->uses_texture_gather = 1;
  info->uses_resource_info_query = 1;
  info->has_abort = 1;
  info->bit_sizes_float = 0x30;
  info->bit_sizes_int = 0x61;
  info->first_ubo_is_default_ubo = 1;
  info->separate_shader = 1;
  info->known_interpolation_qualifiers = 1;
  info->has_transform_feedback_varyings = 1;
  info->flrp_lowered = 1;
  info->io_lowered = 1;
  info->writes_memory = 1;
  info->has_execution_barrier = 1;
  info->has_memory_barrier = 1;
  info->uses_bindless_resources = 1;
  info->has_nonuniform_texture_offsets = 1;
  info->uses_printf = true;
  info->cs.dxil_quirk = true;
  switch (info->stage) {
  // Sets bits 60 and 62, in the upper half of the mask.
  case ZUNA_SHADER_VERTEX: info->vs.double_inputs = 0x5ull << 60; break;
  case ZUNA_SHADER_TESS_CTRL:
  // Both tessellation stages fill the same struct with the same values.
  case ZUNA_SHADER_TESS_EVAL:
    info->tess.tcs_same_invocation_inputs_read = 0x1;
    info->tess.tcs_cross_invocation_inputs_read = 0x6;
    info->tess.tcs_cross_invocation_outputs_read = 0x8;
    info->tess.tcs_cross_invocation_outputs_written = 0x10;
    info->tess.tcs_varying_outputs = 1ull << 63;
    info->tess.tcs_varying_patch_outputs = 0x20;
    info->tess.tcs_varying_outputs_16bit = 0x40;
    info->tess.primitive_mode = 4;
    info->tess.tcs_vertices_out = 3;
    info->tess.spacing = 2;
    info->tess.ccw = true;
    info->tess.point_mode = true;
    break;
  case ZUNA_SHADER_GEOMETRY:
    info->gs.vertices_in = 6;
    info->gs.uses_end_primitive = 1;
    info->gs.active_stream_mask = 0xa;
    break;
  case ZUNA_SHADER_FRAGMENT:
    info->fs.uses_discard = 1;
    info->fs.uses_fbfetch_output = 1;
    info->fs.fbfetch_is_coherent = 1;
    info->fs.color_is_dual_source = 1;
    info->fs.require_full_quads = 1;
    info->fs.pixel_center_integer = 1;
    info->fs.needs_coarse_quad_helper_invocations = 1;
    info->fs.needs_full_quad_helper_invocations = 1;
    info->fs.uses_sample_qualifier = 1;
    info->fs.uses_pixel_local_storage = 1;
    break;
  case ZUNA_SHADER_TASK:
  case ZUNA_SHADER_MESH:
    info->mesh.ms_cross_invocation_output_access = 0xc;
    info->mesh.mesh_dispatch_dimensions[0] = 7;
    info->mesh.mesh_dispatch_dimensions[1] = 1u << 20;
    info->mesh.mesh_dispatch_dimensions[2] = 3;
    // One more than a byte can hold; the primitive count below needs 10 bits.
    info->mesh.max_vertices_out = 256;
    info->mesh.max_primitives_out = 512;
    info->mesh.primitive_type = 4;
    break;
  default: break;
  }
  info->disable_input_offset_src_folding = true;
  info->disable_output_offset_src_folding = true;
  info->allow_primitive_indices_offset_src_folding = true;
  info->force_zero_undef = 1;
}

pyr_shader *pyr_make_fixture_shader(bool debug)
{
  // Taken before the derived image, array, struct and interface types below are requested.
  glsl_type_singleton_init_or_ref();
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_VERTEX, nullptr, "fixture");
  pyr_shader *sh = b.shader;
  sh->has_debug_info = debug;
  sh->info.label = ralloc_strdup(sh, "label");
  pyr_fixture_fill_info(&sh->info);
  sh->num_inputs = 1;
  sh->num_outputs = 2;

  // Variables.
  pyr_variable *out = pyr_create_variable_with_location(sh, pyr_var_shader_out, VARYING_SLOT_VAR0 + 1,
                                                        &glsl_type_builtin_vec4);
  pyr_variable_set_name(sh, out, "color");
  out->data.driver_location = 1;
  pyr_variable *in = pyr_create_variable_with_location(sh, pyr_var_shader_in, VERT_ATTRIB_GENERIC0,
                                                       &glsl_type_builtin_vec4);
  pyr_variable_set_name(sh, in, "a_position_with_a_long_name");
  pyr_variable *img = pyr_variable_create(
      sh, pyr_var_image, glsl_image_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_FLOAT), "img");
  img->data.binding = 3;
  img->data.access = ACCESS_NON_WRITEABLE | ACCESS_COHERENT;
  // The same two fields serve the plain struct and the interface block: a vec4 at offset 0, then a
  // float array of length 4 and stride 4 at offset 16, right behind it.
  glsl_struct_field fields[2] = {};
  fields[0].type = &glsl_type_builtin_vec4;
  fields[0].name = "a";
  fields[0].location = -1;
  fields[0].offset = 0;
  fields[1].type = glsl_array_type(&glsl_type_builtin_float, 4, 4);
  fields[1].name = "b";
  fields[1].location = -1;
  fields[1].offset = 16;
  const glsl_type *st = glsl_struct_type(fields, 2, "S", false);
  pyr_variable *tmp = pyr_variable_create(sh, pyr_var_shader_temp, st, "s");
  tmp->data.location = 7;
  const glsl_type *block = glsl_interface_type(fields, 2, GLSL_INTERFACE_PACKING_STD430, false, "Block");
  pyr_variable *ubo = pyr_variable_create(sh, pyr_var_mem_ubo, block, "ubo");
  ubo->interface_type = block;
  ubo->num_members = 2;
  // Zeroed memory, so member 0 keeps defaults and only member 1 carries a location. The array
  // length must match num_members.
  ubo->members = rzalloc_array(sh, pyr_variable_data, 2);
  ubo->members[1].location = 5;
  pyr_variable *uni = pyr_variable_create(sh, pyr_var_uniform, &glsl_type_builtin_vec4, "k");
  uni->data.location = -1;
  uni->constant_initializer = rzalloc(sh, pyr_constant);
  // Gives 0.5, 1.0, 1.5 and 2.0.
  for (unsigned i = 0; i < 4; i++)
    uni->constant_initializer->values[i].f32 = 0.5f * float(i + 1);
  const int16_t tokens[4] = {1, 2, 3, 4};
  pyr_state_variable_create(sh, &glsl_type_builtin_vec4, "state", tokens);
  pyr_variable *ptr = pyr_variable_create(sh, pyr_var_shader_temp, &glsl_type_builtin_uint, "p");
  // A reference from one variable to another, which has to lead to the matching variable in a
  // rebuilt shader.
  ptr->pointer_initializer = tmp;
  pyr_variable *local = pyr_local_variable_create(b.impl, glsl_array_type(&glsl_type_builtin_float, 8, 0), "arr");

  // A callee with two parameters and a body.
  pyr_function *helper = pyr_function_create(sh, "helper");
  helper->num_params = 2;
  helper->params = rzalloc_array(helper, pyr_parameter, 2);
  for (unsigned i = 0; i < 2; i++) {
    // One component for parameter 0 and four for parameter 1, matching the uint and vec4 types;
    // the calls below pass arguments of these shapes.
    helper->params[i].num_components = uint8_t(1 + 3 * i);
    helper->params[i].bit_size = 32;
    helper->params[i].type = i ? &glsl_type_builtin_vec4 : &glsl_type_builtin_uint;
    helper->params[i].mode = pyr_var_function_temp;
  }
  helper->params[0].name = ralloc_strdup(helper, "x");
  helper->params[1].flags = 1;
  helper->dont_inline = true;
  helper->workgroup_size[0] = 8;
  pyr_function_impl *himpl = pyr_function_impl_create(helper);
  {
    pyr_builder hb = pyr_builder_create(himpl);
    hb.cursor = pyr_after_cf_list(&himpl->body);
    pyr_jump(&hb, pyr_jump_return);
  }

  // Arithmetic: packed and full sources, wide vectors, flags.
  pyr_def *one = pyr_imm_float(&b, 1.0f);
  // The result is dropped on purpose of the shape alone: the instruction stays in the block with
  // no use.
  pyr_imm_int(&b, -1);
  pyr_def *big = pyr_imm_intN_t(&b, 0x123456789abcull, 64);
  // Raw bit patterns; the first is 1.0f, and the mix does not read as one numeric type.
  const pyr_const_value v4[4] = {{.u32 = 0x3f800000}, {.u32 = 2}, {.u32 = 0x7fffffff}, {.u32 = 0}};
  pyr_def *vec = pyr_build_imm(&b, 4, 32, v4);
  pyr_def *sum = pyr_fadd(&b, one, one);
  pyr_alu_instr *sum_alu = pyr_instr_as_alu(pyr_def_instr(sum));
  // The builder returns only the value, so flags are set afterwards on the instruction that
  // defines it.
  sum_alu->fp_math_ctrl = pyr_fp_exact | pyr_fp_preserve_signed_zero;
  const unsigned yx[] = {1, 0, 3, 3};
  pyr_def *swz = pyr_swizzle(&b, vec, yx, 4);
  pyr_def *add = pyr_iadd(&b, swz, vec);
  // The flag holds for these constants: the swizzle yields (2, 0x3f800000, 0, 0), and adding the
  // vector gives 0x3f800002 twice, then 0x7fffffff and 0, with no signed overflow.
  pyr_instr_as_alu(pyr_def_instr(add))->no_signed_wrap = true;
  pyr_def *scalars[16];
  // Even slots take the sum and odd slots the constant, so the vectors have two distinct sources;
  // the 5-wide one uses the first five slots.
  for (unsigned i = 0; i < 16; i++)
    scalars[i] = i % 2 ? one : sum;
  pyr_def *v16 = pyr_vec(&b, scalars, 16);
  pyr_def *v5 = pyr_vec(&b, scalars, 5);
  // Reverses all 16 components, so the swizzle reaches index 15.
  const unsigned wide[] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  pyr_def *rev = pyr_swizzle(&b, v16, wide, 16);
  pyr_fadd(&b, rev, v16);
  pyr_fmul(&b, v5, v5);
  pyr_ineg(&b, big);
  pyr_def *u = pyr_undef(&b, 2, 16);
  pyr_iadd(&b, u, u);

  // Derefs.
  pyr_deref_instr *dv = pyr_build_deref_var(&b, tmp);
  pyr_deref_instr *ds = add_deref(&b, pyr_deref_type_struct, dv, fields[1].type);
  ds->strct.index = 1;
  pyr_def *idx = pyr_imm_int(&b, 2);
  pyr_deref_instr *da = add_deref(&b, pyr_deref_type_array, ds, &glsl_type_builtin_float, idx);
  da->arr.in_bounds = true;
  // Branches off the same struct step as the indexed deref, giving one parent two children.
  pyr_deref_instr *dw = add_deref(&b, pyr_deref_type_array_wildcard, ds, &glsl_type_builtin_float);
  (void)dw;
  pyr_def *loaded = _pyr_build_load_deref(&b, 1, 32, &da->def);
  pyr_deref_instr *dl = pyr_build_deref_var(&b, local);
  // The index is the value loaded above, so this access is dynamic where the earlier one was
  // constant.
  pyr_deref_instr *dla = add_deref(&b, pyr_deref_type_array, dl, &glsl_type_builtin_float, loaded);
  _pyr_build_load_deref(&b, 1, 32, &dla->def, {ACCESS_VOLATILE});
  pyr_deref_instr *cast = add_cast(&b, big, pyr_var_mem_global | pyr_var_mem_shared, st);
  add_deref(&b, pyr_deref_type_ptr_as_array, cast, st, idx);
  // The casts of the same address differ in their mode sets: global with shared, ssbo alone, and
  // ssbo with global.
  add_cast(&b, big, pyr_var_mem_ssbo, st);
  add_cast(&b, big, pyr_var_mem_ssbo | pyr_var_mem_global, st);

  // Texturing: a gather with explicit offsets and several sources.
  pyr_tex_builder tb = {};
  tb.coord = pyr_channels(&b, vec, 0x3);
  tb.texture_index = 2;
  tb.sampler_index = 1;
  tb.dim = GLSL_SAMPLER_DIM_2D;
  tb.dest_type = pyr_type_float32;
  tb.backend_flags = 0x10;
  pyr_def *t = pyr_build_tex_struct(&b, pyr_texop_tg4, tb);
  pyr_tex_instr *tex = pyr_instr_as_tex(pyr_def_instr(t));
  tex->component = 2;
  // A negative entry, so the sign of the offsets has to be kept.
  tex->tg4_offsets[1][0] = -3;
  tex->is_sparse = true;
  tex->skip_helpers = true;
  // The coordinate serves as a second source as well, so one value is used twice by the same
  // instruction.
  pyr_tex_instr_add_src(tex, pyr_tex_src_box_size, tb.coord);
  // The builder struct is reused: the second texture instruction keeps the coordinate, indices and
  // flags of the first and adds a level of detail.
  tb.lod = one;
  pyr_build_tex_struct(&b, pyr_texop_sparse_residency_txf_intel, tb);

  // Intrinsics: a store with every index, and a call.
  pyr_io_semantics io = {};
  io.location = VARYING_SLOT_VAR0 + 1;
  io.num_slots = 1;
  io.no_signed_zero = true;
  // Base and location are those of the "color" variable above. The write mask 0xb covers
  // components 0, 1 and 3 and leaves a gap at 2.
  _pyr_build_store_output(&b, t, pyr_imm_int(&b, 0),
                          {.base = 1, .range = 1, .write_mask = 0xb, .component = 0,
                           .src_type = pyr_type_float32, .io_semantics = pyr_io_semantics_pack(io),
                           .io_xfb = 0x0421});
  pyr_call_instr *call = pyr_call_instr_create(sh, helper);
  call->params[0] = pyr_src_for_ssa(idx);
  call->params[1] = pyr_src_for_ssa(vec);
  pyr_builder_instr_insert(&b, &call->instr);
  pyr_cmat_call_instr *cmat = pyr_cmat_call_instr_create(sh, 0, helper);
  cmat->params[0] = pyr_src_for_ssa(idx);
  cmat->params[1] = pyr_src_for_ssa(vec);
  cmat->const_index[4] = 9;
  pyr_builder_instr_insert(&b, &cmat->instr);

  // A counted loop: header phi with a back edge, a break and a continue.
  pyr_block *pre = pyr_cursor_current_block(b.cursor);
  pyr_loop *loop = pyr_push_loop(&b);
  loop->control = pyr_loop_control_dont_unroll;
  pyr_block *header = pyr_loop_first_block(loop);
  pyr_phi_instr *phi = pyr_phi_instr_create(sh);
  // The value is initialised early so that the body can read it, while the phi itself enters the
  // block only after its sources are known.
  pyr_def_init(&phi->instr, &phi->def, 1, 32);
  pyr_def *next = pyr_iadd(&b, &phi->def, pyr_imm_int(&b, 1));
  // Starting from 2, next is 3, 4 and then 5, and 4 < 5 leaves the loop on the third pass. The
  // comparison with idx below never holds on that path, but its jump still adds an edge to the
  // header.
  struct pyr_if *brk = pyr_push_if(&b, pyr_ilt(&b, pyr_imm_int(&b, 4), next));
  brk->control = pyr_selection_control_dont_flatten;
  pyr_jump(&b, pyr_jump_break);
  pyr_pop_if(&b, brk);
  struct pyr_if *cont = pyr_push_if(&b, pyr_ieq(&b, next, idx));
  pyr_jump(&b, pyr_jump_continue);
  pyr_push_else(&b, cont);
  pyr_fadd(&b, one, one);
  pyr_pop_if(&b, cont);
  pyr_block *latch = pyr_cursor_current_block(b.cursor);
  pyr_pop_loop(&b, loop);
  // The entry edge brings idx; every other predecessor, be it the loop's end or the continue jump,
  // brings next. This must follow the closing of the loop, when those edges exist.
  pyr_block_foreach_pred(pred, header) pyr_phi_instr_add_src(phi, pred, pred == pre ? idx : next);
  (void)latch;
  // Goes to the very start of the header, ahead of the addition that reads it.
  pyr_instr_insert(pyr_before_block(header), &phi->instr);
  pyr_jump(&b, pyr_jump_return);

  if (debug) {
    // The counter runs on across functions, so no two instructions get the same line number.
    unsigned n = 0;
    pyr_foreach_function_impl(impl, sh) {
      pyr_foreach_block(blk, impl) {
        pyr_foreach_instr(instr, blk) set_debug(sh, instr, n++);
      }
    }
  }
  sh->constant_data_size = 6;
  // Copies exactly the six bytes counted above, without the literal's terminating zero; the size
  // is not a multiple of 4.
  sh->constant_data = ralloc_memdup(sh, "\1\2\3\4\5\6", 6);
  // Sized for one output, which num_outputs must match.
  sh->xfb_info = (pyr_xfb_info *)rzalloc_size(sh, pyr_xfb_info_size(1));
  sh->xfb_info->num_outputs = 1;
  sh->xfb_info->buffer_info[0].stride = 16;
  sh->xfb_info->outputs[0].location = VARYING_SLOT_VAR0 + 1;
  // Four components of 32 bits fill the 16-byte stride set above.
  sh->xfb_info->outputs[0].comp_mask = 0xf;
  // The type reference is kept: the tests' shaders use derived types.
  return sh;
}

std::vector<uint8_t> pyr_serialized_bytes(const pyr_shader *shader, bool strip)
{
  blob b;
  blob_init(&b);
  pyr_serialize(&b, shader, strip);
  // The bytes are copied out before the blob is released, so the result owns its memory.
  std::vector<uint8_t> out(b.data, b.data + b.size);
  blob_finish(&b);
  return out;
}
