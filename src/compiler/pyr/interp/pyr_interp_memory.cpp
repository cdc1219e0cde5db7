// Memory of the interpreter: regions, type layouts, derefs, loads, stores and
// atomics through derefs and through the explicit intrinsics, and the
// visibility of shared memory between subgroups.
#include <algorithm>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_io.h"
#include "pyr_interp_internal.h"

namespace pyr_interp_detail {

namespace {

// Negative region numbers in a Ptr are markers, not indices into regions. These start at -2
// because -1, which buffer_region and global_ptr return, already means that no memory was found. A
// test for region >= 0 therefore tells real storage from both.
constexpr int32_t desc_array_region = -2; // a variable that is an array of blocks
constexpr int32_t handle_region = -3;     // images, samplers: the variable and an index
// A system value has no bytes behind it. The load_deref case recognises this marker and asks
// system_value for the result instead of reading memory.
constexpr int32_t sysval_region = -4;
constexpr int32_t bad_index_region = -5;  // an array index outside the array

// A slot takes 16 bytes, so a lane has 128 * 16 = 2048 bytes of inputs and as many of outputs.
// reset_group_memory drops an input whose location is not below this limit.
constexpr unsigned io_slots = 128;

// Booleans are one bit in a register but take four bytes in memory. load_value, store_value and
// write_constant use the same width, so a change here must be made there too.
unsigned scalar_bytes(const glsl_type *t)
{
  return glsl_type_is_boolean(t) ? 4 : std::max(1u, glsl_get_bit_size(t) / 8);
}

// A vector or matrix aligns to one component, not to the whole vector: a vec4 of 32-bit floats
// aligns to 4, not 16. Arrays take the alignment of their element and structs that of their most
// demanding field, with 1 for an empty struct.
unsigned natural_align(const glsl_type *t)
{
  if (glsl_type_is_array(t))
    return natural_align(glsl_get_array_element(t));
  if (glsl_type_is_struct_or_ifc(t)) {
    unsigned a = 1;
    for (unsigned k = 0; k < glsl_get_length(t); k++)
      a = std::max(a, natural_align(glsl_get_struct_field(t, k)));
    return a;
  }
  return scalar_bytes(t);
}

// Works for alignments that are not powers of two, but a must not be zero. For v = 17 and a = 8 it
// gives 24 / 8 * 8 = 24.
unsigned align_up(unsigned v, unsigned a) { return (v + a - 1) / a * a; }

} // namespace

bool mode_is_io(uint32_t modes) { return modes & (pyr_var_shader_in | pyr_var_shader_out); }

// Distance in bytes between neighbouring array elements or matrix columns. IO layout counts whole
// 16-byte slots; memory layout prefers the stride recorded in the type and falls back to tight
// packing, so an array of 32-bit vec3 without a recorded stride steps by 12.
unsigned array_stride(const glsl_type *t, bool io)
{
  const glsl_type *e = glsl_type_is_array(t) ? glsl_get_array_element(t) : glsl_get_column_type(t);
  if (io)
    return glsl_count_vec4_slots(e, false, false) * 16;
  if (glsl_get_explicit_stride(t))
    return glsl_get_explicit_stride(t);
  return align_up(type_size(e, false), natural_align(e));
}

// Offsets are found by walking the fields from the start, since a field without an explicit offset
// is placed after the end of the one before it. With fields of 1, 8 and 1 bytes and no explicit
// offsets the results are 0, 8 and 16.
unsigned field_offset(const glsl_type *t, unsigned index, bool io)
{
  unsigned at = 0;
  for (unsigned k = 0; k <= index; k++) {
    const glsl_type *f = glsl_get_struct_field(t, k);
    if (io) {
      if (k == index)
        return at;
      at += glsl_count_vec4_slots(f, false, false) * 16;
      continue;
    }
    // A negative offset means that the type records none. An explicit offset replaces the running
    // position, and fields after it continue from there.
    int explicit_offset = glsl_get_struct_field_data(t, k)->offset;
    at = explicit_offset >= 0 ? unsigned(explicit_offset) : align_up(at, natural_align(f));
    if (k == index)
      return at;
    at += type_size(f, false);
  }
  return at;
}

// This recurses together with array_stride and field_offset, so the three must agree on one
// layout. Pointer arithmetic in exec_deref and the sizes of variable regions both come from them,
// and a mismatch would send accesses to the wrong bytes.
unsigned type_size(const glsl_type *t, bool io)
{
  if (io)
    return glsl_count_vec4_slots(t, false, false) * 16;
  if (glsl_type_is_array(t) || glsl_type_is_matrix(t)) {
    unsigned n = glsl_type_is_array(t) ? glsl_get_length(t) : glsl_get_matrix_columns(t);
    return n * array_stride(t, false);
  }
  if (glsl_type_is_struct_or_ifc(t)) {
    unsigned n = glsl_get_length(t), end = 0;
    // The end is the maximum over the fields, not the end of the last one, because explicit
    // offsets need not rise with the field index.
    for (unsigned k = 0; k < n; k++)
      end = std::max(end, field_offset(t, k, false) + type_size(glsl_get_struct_field(t, k), false));
    // Tail padding keeps the next element of an array of structs aligned. Fields of 1, 8 and 1
    // bytes end at 17, and rounding up to the alignment of 8 gives 24.
    return align_up(end, natural_align(t));
  }
  if (glsl_type_is_vector_or_scalar(t))
    return glsl_get_vector_elements(t) * scalar_bytes(t);
  return 8; // handles
}

namespace {

// The size is that of one instance. Per-lane regions hold one instance after another, and locate
// picks the lane's copy. Bytes start as zero but undefined, so a read before the first write can
// be told apart from a stored zero.
Region make_region(RegionKind kind, std::string name, uint32_t size, unsigned instances)
{
  Region r;
  r.kind = kind;
  r.name = std::move(name);
  r.size = size;
  r.own_data.assign(size_t(size) * instances, 0);
  r.own_defined.assign(size_t(size) * instances, 0);
  // These point into the region's own vectors, so a Region must be moved, not copied: a moved
  // vector keeps its storage, while a copy would still point at the source's bytes. Push constants
  // and buffers redirect data to storage owned by memory.
  r.data = r.own_data.data();
  r.defined = r.own_defined.data();
  return r;
}

// Writes a constant initializer of a vector, array or struct in memory layout.
void write_constant(uint8_t *data, uint8_t *defined, const glsl_type *t, const pyr_constant *c)
{
  if (glsl_type_is_vector_or_scalar(t)) {
    // A boolean constant is read as one bit but written as four bytes.
    unsigned eb = scalar_bytes(t), bits = glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t);
    for (unsigned k = 0; k < glsl_get_vector_elements(t); k++) {
      uint64_t v = c->is_null_constant ? 0 : pyr_const_value_as_uint(c->values[k], bits);
      // Copies the first eb bytes of a 64-bit value, which are its low-order bytes on a
      // little-endian host. load_value and store_value rely on the same byte order.
      memcpy(data + k * eb, &v, eb);
      memset(defined + k * eb, 1, eb);
    }
    return;
  }
  unsigned n = glsl_type_is_struct_or_ifc(t) ? glsl_get_length(t)
               : glsl_type_is_array(t)       ? glsl_get_length(t)
                                             : glsl_get_matrix_columns(t);
  for (unsigned k = 0; k < n; k++) {
    const glsl_type *e;
    unsigned at;
    if (glsl_type_is_struct_or_ifc(t)) {
      e = glsl_get_struct_field(t, k);
      at = field_offset(t, k, false);
    } else {
      e = glsl_type_is_array(t) ? glsl_get_array_element(t) : glsl_get_column_type(t);
      at = k * array_stride(t, false);
    }
    static const pyr_constant null_constant = {{}, true, 0, nullptr};
    // Testing is_null_constant first keeps the elements of a null constant from being read.
    // Elements past the end of a short initializer count as zero too.
    const pyr_constant *ec = c->is_null_constant || k >= c->num_elements ? &null_constant : c->elements[k];
    // A composite null element is cleared in one go, with its padding marked defined as well.
    // Scalars and vectors go through the recursion, which handles null itself. In a struct written
    // field by field, padding keeps its earlier defined flags.
    if (!glsl_type_is_vector_or_scalar(e) && ec == &null_constant) {
      memset(data + at, 0, type_size(e, false));
      memset(defined + at, 1, type_size(e, false));
      continue;
    }
    write_constant(data + at, defined + at, e, ec);
  }
}

} // namespace

// Builds the fixed regions once and records their indices. Indices are kept rather than pointers
// because regions grows later, when buffer_region and var_region add entries, and growth can move
// the elements.
void Machine::init_memory()
{
  regions.clear();
  buffer_regions.clear();
  var_regions.clear();
  frames.clear();
  // Rounds up so that a partial last subgroup gets its own pending store: 20 lanes in subgroups of
  // 16 need 2.
  unsigned subgroups = (lanes + sg_size - 1) / sg_size;

  Region push = make_region(RegionKind::constant, "push constants",
                            uint32_t(memory.push_constants.size()), 1);
  push.writable = false;
  // The region reads the caller's bytes in place, so the push constant vector must not be resized
  // while the region is in use. The defined flags stay in the region's own vector, which was sized
  // to match.
  push.data = memory.push_constants.data();
  std::fill(push.own_defined.begin(), push.own_defined.end(), 1);
  regions.push_back(std::move(push));
  push_region = int(regions.size() - 1);

  Region constant = make_region(RegionKind::constant, "constant data", shader->constant_data_size, 1);
  constant.writable = false;
  if (shader->constant_data_size)
    memcpy(constant.data, shader->constant_data, shader->constant_data_size);
  std::fill(constant.own_defined.begin(), constant.own_defined.end(), 1);
  regions.push_back(std::move(constant));
  constant_region = int(regions.size() - 1);

  Region shared = make_region(RegionKind::shared, "shared memory", config.shared_size, 1);
  // One pending store per subgroup. write puts shared stores there, and they reach the region's
  // own bytes at barrier.
  shared.pending.resize(subgroups);
  regions.push_back(std::move(shared));
  shared_window = int(regions.size() - 1);

  // A nonzero size in the configuration overrides the one the shader declares.
  uint32_t scratch = config.scratch_size ? config.scratch_size : shader->scratch_size;
  regions.push_back(make_region(RegionKind::per_lane, "scratch", scratch, lanes));
  scratch_region = int(regions.size() - 1);

  // Compute-like stages have no inputs or outputs.
  const uint32_t io_size = compute ? 0 : io_slots * 16;
  regions.push_back(make_region(RegionKind::per_lane, "inputs", io_size, lanes));
  input_region = int(regions.size() - 1);
  // This stops stores made through write. reset_group_memory fills the inputs through the data
  // pointer and is not affected.
  regions.back().writable = false;
  regions.push_back(make_region(RegionKind::per_lane, "outputs", io_size, lanes));
  output_region = int(regions.size() - 1);

  for (Region &r : regions)
    for (Region::Pending &p : r.pending) {
      p.data.assign(r.size, 0);
      p.dirty.assign(r.size, 0);
    }
}

// Prepares memory for a workgroup. Constant data, push constants and buffers are of other kinds
// and are skipped, so buffer contents carry over from one group to the next.
void Machine::reset_group_memory()
{
  for (size_t k = 0; k < regions.size(); k++) {
    Region &r = regions[k];
    if (r.kind == RegionKind::per_lane || r.kind == RegionKind::shared) {
      // Clearing the flags is enough: old bytes stay in place, but read reports them as undefined.
      std::fill(r.own_defined.begin(), r.own_defined.end(), 0);
      for (Region::Pending &p : r.pending) {
        // Walking the list of touched offsets avoids sweeping the whole dirty array, which is as
        // large as the region.
        for (uint32_t off : p.list)
          p.dirty[off] = 0;
        p.list.clear();
      }
    }
  }
  Region &in = regions[input_region];
  // Lanes without an entry in the input list keep undefined inputs.
  for (unsigned l = 0; l < lanes && l < memory.inputs.size(); l++)
    for (const pyr_interp_input &v : memory.inputs[l]) {
      // With 2048 bytes per lane, location 2, component 1 of lane 3 lands at 3 * 2048 + 2 * 16 + 1
      // * 4 = 6180. The test below must come before the copy, since a compute stage has an input
      // region of size zero.
      size_t at = size_t(l) * in.size + v.location * 16 + v.component * 4;
      if (v.location < io_slots && v.component < 4 && in.size) {
        memcpy(in.data + at, &v.value, 4);
        memset(in.defined + at, 1, 4);
      }
    }
  // var_region writes an initializer when it creates the region, and the reset above has just
  // dropped the defined flags of those bytes, so the values are written again for this group.
  // Shader stores of the previous group are overwritten with them.
  for (auto &kv : var_regions) {
    const pyr_variable *var = kv.first;
    if (!var->constant_initializer)
      continue;
    Region &r = regions[kv.second];
    unsigned instances = r.kind == RegionKind::per_lane ? lanes : 1;
    for (unsigned k = 0; k < instances; k++)
      write_constant(r.data + size_t(k) * r.size, r.defined + size_t(k) * r.size, var->type,
                     var->constant_initializer);
  }
}

// Creates the region of a buffer on first use and returns -1 if no such buffer is bound. The cache
// is keyed by the buffer itself, so access by binding, by handle or by global address reaches the
// same region.
int Machine::buffer_region(uint32_t set, uint32_t binding, uint32_t index)
{
  pyr_interp_buffer *b = memory.find(set, binding, index);
  if (!b)
    return -1;
  auto it = buffer_regions.find(b);
  if (it != buffer_regions.end())
    return it->second;
  // Flags that do not match the data in size are replaced, with the whole buffer counted as
  // defined.
  if (b->defined.size() != b->data.size())
    b->defined.assign(b->data.size(), 1);
  Region r;
  r.kind = RegionKind::buffer;
  r.name = "buffer (set " + std::to_string(set) + ", binding " + std::to_string(binding) +
           ", index " + std::to_string(index) + ")";
  r.size = uint32_t(b->data.size());
  // The region borrows the buffer's vectors, so shader stores change the caller's buffer directly,
  // and those vectors must keep their size while the region is in use.
  r.data = b->data.data();
  r.defined = b->defined.data();
  // Adding an entry can move the elements of regions, so a Region reference or pointer must not be
  // held across a call that may come here.
  regions.push_back(std::move(r));
  return buffer_regions[b] = int(regions.size() - 1);
}

// A handle packs the set in bits 24 to 31, the binding in bits 12 to 23 and the index in the low
// 12 bits. 0x01002003 is set 1, binding 2, index 3. The vulkan_resource_index case builds the same
// form.
int Machine::buffer_region_for_handle(uint64_t handle)
{
  return buffer_region(uint32_t(handle >> 24) & 0xff, uint32_t(handle >> 12) & 0xfff,
                       uint32_t(handle & 0xfff));
}

Ptr Machine::global_ptr(uint64_t address)
{
  // Takes the first buffer whose range holds the address. The end itself is included, so for 64
  // bytes at 0x1000 the address 0x1040 becomes offset 64 of that buffer, and locate then reports
  // an access there under the buffer's name.
  for (pyr_interp_buffer &b : memory.buffers)
    if (b.address && address >= b.address && address - b.address <= b.data.size())
      return Ptr{buffer_region(b.set, b.binding, b.index), int64_t(address - b.address), nullptr};
  // Keeps the raw address as the offset, which locate prints in its message.
  return Ptr{-1, int64_t(address), nullptr};
}

int Machine::var_region(const pyr_variable *var)
{
  // Function variables live in the current call frame and are looked up there, outside the
  // var_regions cache, so the same variable can have different storage in different calls.
  if (var->data.mode == pyr_var_function_temp) {
    auto local = fr->locals.find(var);
    if (local == fr->locals.end())
      stop(pyr_interp_status::error, "local variable of another function");
    return local->second;
  }
  auto it = var_regions.find(var);
  if (it != var_regions.end())
    return it->second;
  // From here on regions are created on first use of the variable and then cached, including a
  // result of -1 for a block whose buffer is not bound.
  int r;
  switch (var->data.mode) {
  case pyr_var_shader_temp:
  case pyr_var_mem_shared:
  case pyr_var_mem_constant: {
    bool shared = var->data.mode == pyr_var_mem_shared;
    // Shared variables have a single instance for the group; the other two modes get a copy per
    // lane, even for constants.
    Region reg = make_region(shared ? RegionKind::shared : RegionKind::per_lane,
                             std::string("variable ") + (var->name ? var->name : "(unnamed)"),
                             type_size(var->type, false), shared ? 1 : lanes);
    if (shared) {
      // init_memory sized the pending stores of the regions it made. A shared variable created
      // later has to bring its own.
      reg.pending.resize((lanes + sg_size - 1) / sg_size);
      for (Region::Pending &p : reg.pending) {
        p.data.assign(reg.size, 0);
        p.dirty.assign(reg.size, 0);
      }
    }
    reg.writable = var->data.mode != pyr_var_mem_constant;
    if (var->constant_initializer) {
      unsigned instances = shared ? 1 : lanes;
      // Written straight into the bytes rather than through write, which would refuse a constant
      // variable's read-only region.
      for (unsigned k = 0; k < instances; k++)
        write_constant(reg.data + size_t(k) * reg.size, reg.defined + size_t(k) * reg.size,
                       var->type, var->constant_initializer);
    }
    regions.push_back(std::move(reg));
    r = int(regions.size() - 1);
    break;
  }
  case pyr_var_mem_ssbo:
  case pyr_var_mem_ubo:
    // This is the path of a single block, so the index is 0. exec_deref handles arrays of blocks
    // before it gets here.
    r = buffer_region(var->data.descriptor_set, var->data.binding, 0);
    break;
  case pyr_var_mem_push_const: r = push_region; break;
  case pyr_var_shader_in: r = input_region; break;
  case pyr_var_shader_out: r = output_region; break;
  default: unmodelled(std::string("variable of mode ") + std::to_string(var->data.mode));
  }
  var_regions[var] = r;
  return r;
}

// Turns a pointer into a byte position in the region, or reports an event and returns null,
// leaving base unset. The result points into regions and is good until a region is added.
Region *Machine::locate(const Ptr &p, unsigned lane, unsigned n, const char *what, size_t *base)
{
  if (p.region < 0) {
    event(std::string("out-of-bounds ") + what +
          (p.region == bad_index_region ? ": array index outside its array"
                                        : ": no memory at address " + std::to_string(p.offset)));
    return nullptr;
  }
  Region &r = regions[p.region];
  // The offset is checked against one instance, so a lane cannot run into its neighbour's copy.
  // The sum is 64 bits wide and cannot wrap for offsets in range: 8 bytes at offset 12 of a
  // 16-byte region give 20 > 16 and are refused.
  if (p.offset < 0 || uint64_t(p.offset) + n > r.size) {
    event(std::string("out-of-bounds ") + what + " of " + r.name + " at offset " +
          std::to_string(p.offset) + " (" + std::to_string(n) + " bytes)");
    return nullptr;
  }
  *base = (r.kind == RegionKind::per_lane ? size_t(lane) * r.size : 0) + size_t(p.offset);
  return &r;
}

bool Machine::read(const Ptr &p, unsigned lane, unsigned n, uint8_t *data, uint8_t *defined,
                   const char *what)
{
  // Cleared first, so that after a failed access the caller holds zeros marked undefined.
  // load_value and copy_deref ignore the return value and depend on this.
  memset(data, 0, n);
  memset(defined, 0, n);
  size_t base;
  Region *r = locate(p, lane, n, what, &base);
  if (!r)
    return false;
  memcpy(data, r->data + base, n);
  memcpy(defined, r->defined + base, n);
  if (r->kind == RegionKind::shared) {
    // A subgroup sees its own stores at once, laid over the committed bytes one by one; stores of
    // other subgroups stay hidden until barrier. A dirty value of 0 means no pending byte, 1 a
    // defined one and 2 an undefined one.
    Region::Pending &pd = r->pending[lane / sg_size];
    for (unsigned k = 0; k < n; k++)
      if (uint8_t d = pd.dirty[base + k]) {
        data[k] = pd.data[base + k];
        defined[k] = d == 1;
      }
  }
  return true;
}

bool Machine::write(const Ptr &p, unsigned lane, unsigned n, const uint8_t *data,
                    const uint8_t *defined, const char *what)
{
  size_t base;
  Region *found = locate(p, lane, n, what, &base);
  if (!found)
    return false;
  Region &r = *found;
  if (!r.writable) {
    event(std::string("write to read-only ") + r.name);
    return false;
  }
  std::vector<uint8_t> none;
  // Whatever a tainted lane writes counts as undefined, whatever flags the caller passed. The
  // vector is declared outside the block because defined goes on pointing into it.
  if (tainted.test(lane)) {
    none.assign(n, 0);
    defined = none.data();
  }
  // Reports once per write, however many of its bytes are undefined. The store still takes place,
  // and the flags travel with the bytes.
  for (unsigned k = 0; k < n; k++)
    if (!defined[k]) {
      event(std::string("undefined value written by ") + what + " to " + r.name + " at offset " +
            std::to_string(p.offset));
      break;
    }
  if (r.kind == RegionKind::shared) {
    Region::Pending &pd = r.pending[lane / sg_size];
    for (unsigned k = 0; k < n; k++) {
      if (!pd.dirty[base + k])
        pd.list.push_back(uint32_t(base + k));
      pd.data[base + k] = data[k];
      // The flag records definedness along with the pending state, so storing an undefined value
      // still hides an older defined byte from this subgroup.
      pd.dirty[base + k] = defined[k] ? 1 : 2;
    }
    return true;
  }
  memcpy(r.data + base, data, n);
  memcpy(r.defined + base, defined, n);
  return true;
}

// Makes every subgroup's shared-memory stores visible; bytes two subgroups
// wrote since the last barrier become undefined.
void Machine::barrier()
{
  for (Region &r : regions) {
    if (r.kind != RegionKind::shared)
      continue;
    std::vector<int16_t> owner;
    for (size_t sg = 0; sg < r.pending.size(); sg++) {
      Region::Pending &pd = r.pending[sg];
      if (pd.list.empty())
        continue;
      // Allocated at the first subgroup with pending stores, so a region without any costs
      // nothing. The value -1 means that no subgroup has claimed the byte yet.
      if (owner.empty())
        owner.assign(r.size, -1);
      for (uint32_t off : pd.list) {
        if (owner[off] < 0) {
          owner[off] = int16_t(sg);
          r.data[off] = pd.data[off];
          r.defined[off] = pd.dirty[off] == 1;
        } else if (owner[off] != int16_t(sg)) {
          // The bytes of the first subgroup in order stay in place, but which store should win is
          // not determined, so the result is undefined even if both wrote the same value.
          r.defined[off] = 0;
          event("subgroups " + std::to_string(owner[off]) + " and " + std::to_string(sg) +
                " wrote " + r.name + " at offset " + std::to_string(off) + " without a barrier");
        }
      }
    }
    for (Region::Pending &pd : r.pending) {
      for (uint32_t off : pd.list)
        pd.dirty[off] = 0;
      pd.list.clear();
    }
  }
}

// Components are read one at a time, so one that falls outside the region comes back as zero and
// undefined without spoiling the others. The stride can exceed the component size, as it does for
// narrow IO components.
void Machine::load_value(const Ptr &p, unsigned lane, const pyr_def *dest, unsigned stride,
                         const char *what)
{
  unsigned eb = dest->bit_size == 1 ? 4 : dest->bit_size / 8;
  // One bit per component: a single undefined byte makes its whole component undefined. If the
  // second component of a vec4 has one, the mask is 2.
  uint16_t und = 0;
  for (unsigned c = 0; c < dest->num_components; c++) {
    uint8_t bytes[8], def[8];
    Ptr q = p;
    q.offset += int64_t(c) * stride;
    read(q, lane, eb, bytes, def, what);
    uint64_t v = 0;
    memcpy(&v, bytes, eb);
    for (unsigned k = 0; k < eb; k++)
      if (!def[k])
        und |= 1u << c;
    set(dest, lane, c, dest->bit_size == 1 ? v != 0 : v);
  }
  undef(dest, lane) = und;
}

void Machine::store_value(const Ptr &p, unsigned lane, const pyr_src &value, uint32_t write_mask,
                          unsigned stride, const char *what)
{
  const pyr_def *d = value.def;
  unsigned eb = d->bit_size == 1 ? 4 : d->bit_size / 8;
  for (unsigned c = 0; c < d->num_components; c++) {
    // A component outside the mask is skipped entirely, so an undefined value there raises no
    // event.
    if (!(write_mask >> c & 1))
      continue;
    uint64_t v = u(value, lane, c);
    uint8_t bytes[8], def[8];
    memcpy(bytes, &v, 8);
    // Both arrays are filled to 8 bytes, of which write uses the first eb.
    memset(def, (undef(d, lane) >> c & 1) ? 0 : 1, 8);
    Ptr q = p;
    q.offset += int64_t(c) * stride;
    write(q, lane, eb, bytes, def, what);
  }
}

// Reads the old value, computes the new one, stores it and returns the old one in the destination.
// Lanes come here one after another, so a later lane works on the result of an earlier one.
void Machine::atomic(const Ptr &p, unsigned lane, pyr_intrinsic_instr *intr, unsigned data_src,
                     const char *what)
{
  const pyr_def *dest = &intr->def;
  unsigned bits = dest->bit_size, eb = bits / 8;
  auto op = pyr_atomic_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_ATOMIC_OP));
  bool swap = op == pyr_atomic_op_cmpxchg || op == pyr_atomic_op_fcmpxchg;
  // Atomics are coherent: in shared memory they act on the committed bytes
  // after this subgroup's own pending bytes there.
  if (p.region >= 0 && regions[p.region].kind == RegionKind::shared &&
      uint64_t(std::max<int64_t>(p.offset, 0)) + eb <= regions[p.region].size && p.offset >= 0) {
    Region &r = regions[p.region];
    Region::Pending &pd = r.pending[lane / sg_size];
    for (unsigned k = 0; k < eb; k++)
      if (uint8_t d = pd.dirty[p.offset + k]) {
        r.data[p.offset + k] = pd.data[p.offset + k];
        r.defined[p.offset + k] = d == 1;
        pd.dirty[p.offset + k] = 0;
      }
  }
  uint8_t bytes[8] = {}, def[8] = {};
  bool ok = read(p, lane, eb, bytes, def, what);
  uint64_t old = 0;
  memcpy(&old, bytes, eb);
  // One undefined byte of the old value makes both the result and the stored value undefined. A
  // failed read does the same to the result, with zero as the old value.
  bool und = !ok || std::find(def, def + eb, 0) != def + eb;
  const pyr_src &data = intr->src[data_src];
  // For a swap, the first data source is the value to compare with and the next one the
  // replacement; either being undefined counts.
  und |= src_undef(data, lane, 1) || (swap && src_undef(intr->src[data_src + 1], lane, 1));
  uint64_t x = u(data, lane);
  // The 64-bit case is separate because shifting a 64-bit value by 64 is undefined in C++.
  uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
  // Sign-extends from the atomic's width, since the values are held as unsigned 64-bit numbers. At
  // 32 bits 0xffffffff becomes -1, so imin against 1 keeps it, while umin picks 1.
  auto sx = [&](uint64_t v) { return bits == 64 ? int64_t(v) : int64_t(v << (64 - bits)) >> (64 - bits); };
  // Float operations take and return bit patterns and are evaluated at the atomic's own width.
  auto fop = [&](pyr_op fo) {
    pyr_const_value a = pyr_const_value_for_uint(old, bits), b = pyr_const_value_for_uint(x, bits), res{};
    pyr_const_value *s[2] = {&a, &b};
    eval(fo, &res, 1, bits, s);
    return pyr_const_value_as_uint(res, bits);
  };
  uint64_t nv = old;
  bool store = true;
  switch (op) {
  case pyr_atomic_op_iadd: nv = old + x; break;
  case pyr_atomic_op_isub: nv = old - x; break;
  case pyr_atomic_op_imin: nv = sx(old) < sx(x) ? old : x; break;
  case pyr_atomic_op_umin: nv = std::min(old, x); break;
  case pyr_atomic_op_imax: nv = sx(old) > sx(x) ? old : x; break;
  case pyr_atomic_op_umax: nv = std::max(old, x); break;
  case pyr_atomic_op_iand: nv = old & x; break;
  case pyr_atomic_op_ior: nv = old | x; break;
  case pyr_atomic_op_ixor: nv = old ^ x; break;
  case pyr_atomic_op_xchg: nv = x; break;
  case pyr_atomic_op_fadd: nv = fop(pyr_op_fadd); break;
  case pyr_atomic_op_fmin: nv = fop(pyr_op_fmin); break;
  case pyr_atomic_op_fmax: nv = fop(pyr_op_fmax); break;
  // Counts from 0 up to x and then starts over: with x = 3 the values run 0, 1, 2, 3, 0. An old
  // value above x also goes to 0.
  case pyr_atomic_op_inc_wrap: nv = old >= x ? 0 : old + 1; break;
  // The reverse count: with x = 3, 0 becomes 3 and 3 becomes 2, while an out-of-range 7 becomes 3.
  case pyr_atomic_op_dec_wrap: nv = (old == 0 || old > x) ? x : old - 1; break;
  case pyr_atomic_op_cmpxchg:
  case pyr_atomic_op_fcmpxchg: {
    uint64_t desired = u(intr->src[data_src + 1], lane);
    // The float form compares values instead of bits, so 0.0 matches -0.0 although their patterns
    // differ.
    bool equal = op == pyr_atomic_op_cmpxchg ? old == x : fop(pyr_op_feq) != 0;
    // On a mismatch memory and its defined flags are left untouched, and the destination still
    // receives the old value.
    store = equal;
    nv = desired;
    break;
  }
  default: unmodelled(std::string("atomic operation ") + pyr_atomic_op_name(op));
  }
  // Arithmetic ran in 64 bits, so the result is cut back to the atomic's width: at 32 bits
  // 0xffffffff + 1 becomes 0.
  nv &= mask;
  if (ok && store) {
    Ptr q = p;
    uint8_t nb[8], nd[8];
    memcpy(nb, &nv, 8);
    memset(nd, und || tainted.test(lane) ? 0 : 1, 8);
    // Shared memory is updated in its committed bytes. Going through write would leave the result
    // pending and hide it from atomics of other subgroups until the next barrier.
    if (q.region >= 0 && regions[q.region].kind == RegionKind::shared) {
      Region &r = regions[q.region];
      memcpy(r.data + q.offset, nb, eb);
      memcpy(r.defined + q.offset, nd, eb);
      if (und)
        event(std::string("undefined value written by ") + what + " to " + r.name);
    } else {
      write(q, lane, eb, nb, nd, what);
    }
  }
  set(dest, lane, 0, old);
  undef(dest, lane) = und ? 1 : 0;
}

// Computes a pointer per active lane from the parent deref's pointer, so the parent must have been
// executed first. No memory is touched here; bounds of the final access are checked by locate.
void Machine::exec_deref(pyr_deref_instr *deref, const Mask &m)
{
  const bool io = mode_is_io(deref->modes);
  pyr_def *d = &deref->def;
  pyr_deref_instr *parent = nullptr;
  if (deref->deref_type != pyr_deref_type_var) {
    pyr_instr *pi = pyr_def_instr(deref->parent.def);
    if (pi->type == pyr_instr_type_deref)
      parent = pyr_instr_as_deref(pi);
  }
  switch (deref->deref_type) {
  case pyr_deref_type_var: {
    const pyr_variable *var = deref->var;
    // Arrays are stripped so that an array of images or samplers is recognised as a handle, just
    // like a single one.
    const glsl_type *bare = glsl_without_array(var->type);
    Ptr p;
    p.var = var;
    // The region cannot be chosen yet, because each element of the array is a buffer of its own.
    // The array deref picks it from the index.
    if ((var->data.mode & (pyr_var_mem_ssbo | pyr_var_mem_ubo)) && glsl_type_is_array(var->type)) {
      p.region = desc_array_region;
    } else if (glsl_type_is_image(bare) || glsl_type_is_sampler(bare) || glsl_type_is_texture(bare)) {
      p.region = handle_region;
    } else if (var->data.mode == pyr_var_system_value) {
      p.region = sysval_region;
    } else {
      p.region = var_region(var);
      if (io)
        p.offset = int64_t(var->data.location) * 16 + var->data.location_frac * 4;
    }
    // Lanes get the same pointer even for per-lane storage, since locate adds the lane's share of
    // the offset.
    for_each_lane(m, [&](unsigned l) {
      ptr(d, l) = p;
      undef(d, l) = 0;
    });
    return;
  }
  case pyr_deref_type_array:
  case pyr_deref_type_ptr_as_array: {
    if (!parent)
      stop(pyr_interp_status::error, "array deref of a value that is not a deref");
    unsigned stride;
    if (deref->deref_type == pyr_deref_type_ptr_as_array) {
      // The stride given by a cast comes first, then the one recorded in the type, and the plain
      // size of the type is the last resort.
      stride = parent->deref_type == pyr_deref_type_cast && parent->cast.ptr_stride
                   ? parent->cast.ptr_stride
                   : (glsl_get_explicit_stride(deref->type) ? glsl_get_explicit_stride(deref->type)
                                                            : type_size(deref->type, io));
    } else {
      // Indexing a vector selects a component. In IO a component takes at least 4 bytes, as in
      // access_stride, so index 2 of a 16-bit vector is at byte 8 there but at byte 4 in memory.
      stride = glsl_type_is_vector_or_scalar(parent->type)
                   ? (io ? std::max(4u, scalar_bytes(parent->type)) : scalar_bytes(parent->type))
                   : array_stride(parent->type, io);
    }
    int64_t length = glsl_type_is_array(parent->type)    ? glsl_get_length(parent->type)
                     : glsl_type_is_matrix(parent->type) ? glsl_get_matrix_columns(parent->type)
                                                         : glsl_get_vector_elements(parent->type);
    for_each_lane(m, [&](unsigned l) {
      Ptr p = ptr(&parent->def, l);
      int64_t idx = i(deref->arr.index, l);
      // An undefined index makes the pointer undefined; load_deref and store_deref then report it
      // and refuse the access.
      undef(d, l) = undef(&parent->def, l) | (src_undef(deref->arr.index, l, 1) ? 1 : 0);
      if (p.region == desc_array_region) {
        // The index selects a buffer, not a position in one, so the offset starts at 0. A binding
        // without a buffer gives region -1, and the access is reported later.
        p.region = buffer_region(p.var->data.descriptor_set, p.var->data.binding, uint32_t(idx));
        p.offset = 0;
      } else if (p.region == handle_region || p.region == sysval_region) {
        // For handles the offset counts elements instead of bytes.
        p.offset += idx;
      } else if (p.region >= 0) {
        // Checked against the array itself, since an offset past its end may still lie inside the
        // enclosing struct or buffer. Index 4 of a float[4] is caught here. A length of 0, as for
        // an unsized array, is left to the bounds check of the region, and so is pointer-style
        // indexing, which may go backwards.
        if (deref->deref_type == pyr_deref_type_array && length > 0 && (idx < 0 || idx >= length))
          p.region = bad_index_region;
        p.offset += idx * int64_t(stride);
      }
      ptr(d, l) = p;
    });
    return;
  }
  case pyr_deref_type_struct: {
    if (!parent)
      stop(pyr_interp_status::error, "struct deref of a value that is not a deref");
    unsigned off = field_offset(parent->type, deref->strct.index, io);
    for_each_lane(m, [&](unsigned l) {
      Ptr p = ptr(&parent->def, l);
      // Marker regions pass through unchanged, so a bad array index found earlier is still
      // reported at the access.
      if (p.region >= 0)
        p.offset += off;
      ptr(d, l) = p;
      undef(d, l) = undef(&parent->def, l);
    });
    return;
  }
  case pyr_deref_type_cast: {
    const pyr_src &src = deref->parent;
    for_each_lane(m, [&](unsigned l) {
      undef(d, l) = src_undef(src, l) ? 1 : 0;
      // A deref parent, or a pointer that came through a call parameter or a
      // phi, keeps pointing where it did.
      Ptr pp = ptr(src.def, l);
      // Region -1 without a variable means that the source holds no usable pointer, so its numeric
      // value is decoded below.
      if (parent || pp.region != -1 || pp.var) {
        ptr(d, l) = pp;
        return;
      }
      const pyr_def *v = src.def;
      Ptr p;
      uint32_t modes = deref->modes;
      // Pointer values are read by their address format, told by shape:
      // 1x64 and 2x32 global addresses, 4x32 base-and-offset, else buffer
      // index and offset.
      uint64_t comps[4] = {};
      for (unsigned c = 0; c < v->num_components && c < 4; c++)
        comps[c] = u(src, l, c);
      auto global_format = [&]() {
        return v->num_components == 4   ? pyr_address_format_global64_offset32
               : v->num_components == 2 ? pyr_address_format_global_2x32
                                        : pyr_address_format_global64;
      };
      if (modes & (pyr_var_mem_ssbo | pyr_var_mem_ubo)) {
        if ((v->bit_size == 64 && v->num_components == 1) || v->num_components == 4) {
          p = global_ptr(pyr_address_format_eval_global(global_format(), comps));
        } else {
          // The first component is the packed handle and the last one the byte offset:
          // (0x01002003, 16) is byte 16 of set 1, binding 2, index 3. A lone 32-bit handle points
          // at the start of its buffer.
          p.region = buffer_region_for_handle(u(src, l, 0));
          p.offset = v->num_components > 1 ? int64_t(u(src, l, v->num_components - 1)) : 0;
        }
      } else if (modes & pyr_var_mem_global) {
        p = global_ptr(pyr_address_format_eval_global(global_format(), comps));
      } else if (modes & pyr_var_mem_shared) {
        // For shared, scratch and push constant memory the value is simply a byte offset into the
        // matching region.
        p = Ptr{shared_window, int64_t(u(src, l)), nullptr};
      } else if (modes & (pyr_var_function_temp | pyr_var_shader_temp)) {
        p = Ptr{scratch_region, int64_t(u(src, l)), nullptr};
      } else if (modes & pyr_var_mem_push_const) {
        p = Ptr{push_region, int64_t(u(src, l)), nullptr};
      } else {
        unmodelled("cast deref of modes " + std::to_string(modes));
      }
      ptr(d, l) = p;
    });
    return;
  }
  case pyr_deref_type_array_wildcard:
    // Element 0; copies through wildcards step the offset per element.
    if (!parent)
      stop(pyr_interp_status::error, "wildcard deref of a value that is not a deref");
    for_each_lane(m, [&](unsigned l) {
      ptr(d, l) = ptr(&parent->def, l);
      undef(d, l) = undef(&parent->def, l);
    });
    return;
  }
}

namespace {

// The element stride of a deref access: IO components take at least a word.
unsigned access_stride(const pyr_deref_instr *deref, unsigned bit_size)
{
  unsigned eb = bit_size == 1 ? 4 : bit_size / 8;
  return mode_is_io(deref->modes) ? std::max(4u, eb) : eb;
}

// Gives null when the value was not produced by a deref instruction, for example when it comes
// from a phi.
pyr_deref_instr *src_deref(const pyr_src &s)
{
  pyr_instr *i = pyr_def_instr(s.def);
  return i->type == pyr_instr_type_deref ? pyr_instr_as_deref(i) : nullptr;
}

} // namespace

// Returns false for an intrinsic that has no case here, without touching its destination.
bool Machine::exec_memory_intrinsic(pyr_intrinsic_instr *intr, const Mask &m)
{
  pyr_def *dest = &intr->def;
  auto index = [&](pyr_intrinsic_index_flag k) { return uint32_t(pyr_intrinsic_get(intr, k)); };
  auto mask_of = [&](const pyr_src &value) {
    uint32_t wm = index(PYR_INTRINSIC_WRITE_MASK);
    // A write mask of zero is taken to mean that no mask was given, so it stands for the full set
    // of components.
    return wm ? wm : pyr_component_mask(value.def->num_components);
  };
  // Explicit accesses: a pointer from the address sources, then a load, store
  // or atomic at the natural stride.
  auto explicit_access = [&](auto &&address, int value_src, int data_src, const char *what) {
    // A data source selects an atomic, otherwise a value source selects a store, and with both at
    // -1 it is a load. These numbers are positions in the intrinsic's source list and differ
    // between intrinsics.
    for_each_lane(m, [&](unsigned l) {
      Ptr p = address(l);
      if (data_src >= 0) {
        atomic(p, l, intr, unsigned(data_src), what);
      } else if (value_src >= 0) {
        const pyr_src &v = intr->src[value_src];
        store_value(p, l, v, mask_of(v), v.def->bit_size == 1 ? 4 : v.def->bit_size / 8, what);
      } else {
        load_value(p, l, dest, dest->bit_size == 1 ? 4 : dest->bit_size / 8, what);
      }
    });
  };
  // Offsets of intrinsics with offset_shift count units of 2^offset_shift.
  const unsigned offset_shift =
      pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_OFFSET_SHIFT) ? index(PYR_INTRINSIC_OFFSET_SHIFT) : 0;
  auto handle_ptr = [&](unsigned s, unsigned off_src, uint64_t extra) {
    // Captured by value because the lambda is returned and outlives the parameters of handle_ptr.
    // global_at and region_at do the same.
    return [=, this](unsigned l) {
      uint64_t handle = handle_of(intr->src[s], l);
      // The shifted offset wraps at 32 bits before extra is added. With a shift of 2, an offset
      // source of 5 means byte 20.
      uint64_t offset = (u(intr->src[off_src], l) << offset_shift) & 0xffffffffu;
      return Ptr{buffer_region_for_handle(handle), int64_t(offset + extra), nullptr};
    };
  };
  auto global_at = [&](unsigned s) {
    return [=, this](unsigned l) {
      const pyr_src &a = intr->src[s];
      // A two-component address holds the low word first and the high word second.
      uint64_t addr = a.def->num_components == 2 ? (u(a, l, 0) | u(a, l, 1) << 32) : u(a, l);
      return global_ptr(addr);
    };
  };
  auto region_at = [&](int region, unsigned s, uint64_t base) {
    // The sum is formed in 64 bits, so a large offset plus the base is reported as out of bounds
    // instead of wrapping back into the region.
    return [=, this](unsigned l) { return Ptr{region, int64_t(u(intr->src[s], l) + base), nullptr}; };
  };
  const uint32_t base = pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_BASE) ? index(PYR_INTRINSIC_BASE) : 0;

  switch (intr->intrinsic) {
  // Elements of the unsized array from the pointer to the end of its buffer.
  case pyr_intrinsic_deref_buffer_array_length: {
    pyr_deref_instr *deref = src_deref(intr->src[0]);
    const unsigned stride = deref ? glsl_get_explicit_stride(deref->type) : 0;
    for_each_lane(m, [&](unsigned l) {
      Ptr p = ptr(intr->src[0].def, l);
      uint64_t size = p.region >= 0 ? regions[p.region].size : 0;
      // With a 100-byte buffer, an array at offset 16 and a stride of 12, 84 bytes are left and
      // the length is 7; a partial last element is not counted. A negative offset turns into a
      // huge unsigned number and leaves nothing.
      uint64_t left = p.region >= 0 && uint64_t(p.offset) < size ? size - uint64_t(p.offset) : 0;
      set(dest, l, 0, stride ? left / stride : 0);
      undef(dest, l) = p.region < 0 || !stride;
    });
    return true;
  }
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_store_deref: {
    pyr_deref_instr *deref = src_deref(intr->src[0]);
    bool load = intr->intrinsic == pyr_intrinsic_load_deref;
    for_each_lane(m, [&](unsigned l) {
      Ptr p = ptr(intr->src[0].def, l);
      if (src_undef(intr->src[0], l)) {
        event("access through an undefined pointer");
        // Dropping the region makes the access fail in locate, so a load returns undefined zeros
        // and a store changes nothing, instead of using whatever address the pointer happened to
        // hold.
        p.region = -1;
      }
      if (load && p.region == sysval_region) {
        unsigned sv = p.var->data.location;
        system_value(pyr_intrinsic_from_system_value(sv), l, dest);
        return;
      }
      if (load) {
        load_value(p, l, dest, access_stride(deref, dest->bit_size), "load_deref");
      } else {
        const pyr_src &v = intr->src[1];
        store_value(p, l, v, mask_of(v), access_stride(deref, v.def->bit_size), "store_deref");
      }
    });
    return true;
  }
  case pyr_intrinsic_copy_deref: {
    pyr_deref_instr *dst = src_deref(intr->src[0]), *srcd = src_deref(intr->src[1]);
    unsigned n = type_size(srcd->type, mode_is_io(srcd->modes));
    // Wildcard steps, outermost first: (length, stride) per side.
    auto wildcards = [](pyr_deref_instr *d) {
      std::vector<std::pair<unsigned, unsigned>> w;
      // Walks from the deref up to its variable, so inserting at the front puts the outermost
      // wildcard first. The stride comes from the parent, the array being stepped over.
      for (; d && d->deref_type != pyr_deref_type_var; d = src_deref(d->parent)) {
        if (d->deref_type != pyr_deref_type_array_wildcard)
          continue;
        pyr_deref_instr *p = src_deref(d->parent);
        w.insert(w.begin(), {glsl_type_is_array(p->type) ? glsl_get_length(p->type) : glsl_get_matrix_columns(p->type),
                             array_stride(p->type, mode_is_io(p->modes))});
      }
      return w;
    };
    auto dw = wildcards(dst), sw = wildcards(srcd);
    if (dw.size() != sw.size())
      stop(pyr_interp_status::error, "copy_deref with unmatched wildcards");
    // A zero-length wildcard copies nothing; stepping it would wrap the counter.
    for (size_t k = 0; k < dw.size(); k++)
      if (dw[k].first == 0 || sw[k].first == 0)
        return true;
    // One buffer serves the lanes in turn, since a lane's read is followed at once by its own
    // write. If the read fails, undefined zeros are still written to the destination.
    std::vector<uint8_t> data(n), def(n);
    std::vector<unsigned> at(dw.size(), 0);
    for (;;) {
      int64_t doff = 0, soff = 0;
      for (size_t k = 0; k < at.size(); k++) {
        doff += int64_t(at[k]) * dw[k].second;
        soff += int64_t(at[k]) * sw[k].second;
      }
      for_each_lane(m, [&](unsigned l) {
        Ptr s = ptr(&srcd->def, l), t = ptr(&dst->def, l);
        s.offset += soff;
        t.offset += doff;
        read(s, l, n, data.data(), def.data(), "copy_deref");
        write(t, l, n, data.data(), def.data(), "copy_deref");
      });
      // Advances the counters like an odometer, innermost first. Lengths 2 and 3 give (0,0),
      // (0,1), (0,2), (1,0) and so on, and k reaches 0 when the outermost one wraps. Without
      // wildcards k starts at 0, so the copy is done once.
      size_t k = at.size();
      while (k > 0 && ++at[k - 1] == dw[k - 1].first)
        at[--k] = 0;
      if (k == 0)
        break;
    }
    return true;
  }
  case pyr_intrinsic_deref_atomic:
  case pyr_intrinsic_deref_atomic_swap:
    for_each_lane(m, [&](unsigned l) { atomic(ptr(intr->src[0].def, l), l, intr, 1, "deref_atomic"); });
    return true;

  case pyr_intrinsic_load_ssbo: explicit_access(handle_ptr(0, 1, 0), -1, -1, "load_ssbo"); return true;
  case pyr_intrinsic_load_ubo: explicit_access(handle_ptr(0, 1, 0), -1, -1, "load_ubo"); return true;
  case pyr_intrinsic_load_ubo_vec4:
    explicit_access(
        [&](unsigned l) {
          Ptr p = handle_ptr(0, 1, 0)(l);
          // `component` counts components of the load's own size.
          p.offset = int64_t((base + u(intr->src[1], l)) * 16 + index(PYR_INTRINSIC_COMPONENT) * (dest->bit_size / 8));
          return p;
        },
        -1, -1, "load_ubo_vec4");
    return true;
  // Stores have the value as source 0, which moves the handle and the offset one place along
  // compared with the loads.
  case pyr_intrinsic_store_ssbo: explicit_access(handle_ptr(1, 2, 0), 0, -1, "store_ssbo"); return true;
  case pyr_intrinsic_ssbo_atomic:
  case pyr_intrinsic_ssbo_atomic_swap:
    explicit_access(handle_ptr(0, 1, 0), -1, 2, "ssbo_atomic");
    return true;
  case pyr_intrinsic_get_ssbo_size:
    for_each_lane(m, [&](unsigned l) {
      int r = buffer_region_for_handle(handle_of(intr->src[0], l));
      set(dest, l, 0, r >= 0 ? regions[r].size : 0);
      undef(dest, l) = 0;
    });
    return true;
  // The buffer's global address plus the offset; a buffer given without an
  // address has none (the access then fails as out of bounds).
  case pyr_intrinsic_load_ssbo_address:
    for_each_lane(m, [&](unsigned l) {
      const pyr_src &h = intr->src[0];
      // A 64-bit scalar carries the packed handle in its upper half, as the vulkan_resource_index
      // case produces it.
      uint64_t handle = h.def->bit_size == 64 && h.def->num_components == 1 ? u(h, l) >> 32 : u(h, l);
      pyr_interp_buffer *buf = memory.find(uint32_t(handle >> 24) & 0xff, uint32_t(handle >> 12) & 0xfff,
                                           uint32_t(handle & 0xfff));
      set(dest, l, 0, buf && buf->address ? buf->address + u(intr->src[1], l) : 0);
      undef(dest, l) = src_undef(h, l, 1) || src_undef(intr->src[1], l, 1);
    });
    return true;

  case pyr_intrinsic_load_global:
  case pyr_intrinsic_load_global_constant:
  case pyr_intrinsic_load_global_2x32:
    explicit_access(global_at(0), -1, -1, "load_global");
    return true;
  case pyr_intrinsic_store_global:
  case pyr_intrinsic_store_global_2x32:
    explicit_access(global_at(1), 0, -1, "store_global");
    return true;
  case pyr_intrinsic_global_atomic:
  case pyr_intrinsic_global_atomic_swap:
  case pyr_intrinsic_global_atomic_2x32:
  case pyr_intrinsic_global_atomic_swap_2x32:
    explicit_access(global_at(0), -1, 1, "global_atomic");
    return true;
  case pyr_intrinsic_load_global_offset:
  case pyr_intrinsic_load_global_constant_offset:
  case pyr_intrinsic_store_global_offset: {
    bool store = intr->intrinsic == pyr_intrinsic_store_global_offset;
    unsigned s = store ? 1 : 0;
    explicit_access(
        // The 32-bit offset is signed (pyr_address_format_eval_global).
        [&](unsigned l) {
          // The offset counts units of 2^offset_shift and adds `base` ones.
          const uint64_t off = ((u(intr->src[s + 1], l) + base) << offset_shift) & 0xffffffffu;
          const uint64_t c[4] = {u(intr->src[s], l), u(intr->src[s], l) >> 32, 0, off};
          return global_ptr(pyr_address_format_eval_global(pyr_address_format_global64_offset32, c));
        },
        store ? 0 : -1, -1, store ? "store_global_offset" : "load_global_offset");
    return true;
  }
  case pyr_intrinsic_load_global_bounded:
  case pyr_intrinsic_load_global_constant_bounded: {
    // Out of the bound the load yields zero.
    unsigned bytes = dest->num_components * (dest->bit_size == 1 ? 4 : dest->bit_size / 8);
    for_each_lane(m, [&](unsigned l) {
      uint64_t off = u(intr->src[1], l), bound = u(intr->src[2], l);
      // The whole load must fit: 8 bytes at offset 12 with a bound of 16 give 20 > 16 and yield
      // zero. That zero is defined and raises no event, unlike an ordinary access out of bounds.
      if (off + bytes > bound) {
        for (unsigned c = 0; c < dest->num_components; c++)
          set(dest, l, c, 0);
        undef(dest, l) = 0;
        return;
      }
      load_value(global_ptr(u(intr->src[0], l) + off), l, dest,
                 dest->bit_size == 1 ? 4 : dest->bit_size / 8, "load_global_bounded");
    });
    return true;
  }

  case pyr_intrinsic_load_shared: explicit_access(region_at(shared_window, 0, base), -1, -1, "load_shared"); return true;
  case pyr_intrinsic_store_shared: explicit_access(region_at(shared_window, 1, base), 0, -1, "store_shared"); return true;
  case pyr_intrinsic_shared_atomic:
  case pyr_intrinsic_shared_atomic_swap:
    explicit_access(region_at(shared_window, 0, base), -1, 1, "shared_atomic");
    return true;
  case pyr_intrinsic_load_scratch: explicit_access(region_at(scratch_region, 0, 0), -1, -1, "load_scratch"); return true;
  case pyr_intrinsic_store_scratch: explicit_access(region_at(scratch_region, 1, 0), 0, -1, "store_scratch"); return true;
  case pyr_intrinsic_load_push_constant:
    explicit_access(region_at(push_region, 0, base), -1, -1, "load_push_constant");
    return true;
  case pyr_intrinsic_load_constant:
    explicit_access(region_at(constant_region, 0, base), -1, -1, "load_constant");
    return true;

  case pyr_intrinsic_vulkan_resource_index:
  case pyr_intrinsic_vulkan_resource_reindex:
  case pyr_intrinsic_load_vulkan_descriptor: {
    // A 64-bit scalar result uses the wide form: index and reindex keep the packed handle in the
    // upper half, and load_vulkan_descriptor turns it into the buffer's address.
    const bool wide = dest->bit_size == 64 && dest->num_components == 1;
    for_each_lane(m, [&](unsigned l) {
      uint64_t handle;
      const pyr_src &s0 = intr->src[0];
      uint64_t in = s0.def->bit_size == 64 && s0.def->num_components == 1 ? u(s0, l) >> 32 : u(s0, l);
      if (intr->intrinsic == pyr_intrinsic_vulkan_resource_index)
        handle = (uint64_t(index(PYR_INTRINSIC_DESC_SET)) << 24 | uint64_t(index(PYR_INTRINSIC_BINDING)) << 12) + in;
      else if (intr->intrinsic == pyr_intrinsic_vulkan_resource_reindex)
        handle = in + u(intr->src[1], l);
      else
        handle = in;
      undef(dest, l) = src_undef(s0, l, 1) ||
                               (intr->intrinsic == pyr_intrinsic_vulkan_resource_reindex &&
                                src_undef(intr->src[1], l, 1))
                           ? pyr_component_mask(dest->num_components)
                           : 0;
      for (unsigned c = 0; c < dest->num_components; c++)
        set(dest, l, c, c == 0 ? handle : 0);
      if (wide) {
        uint64_t v = handle << 32;
        if (intr->intrinsic == pyr_intrinsic_load_vulkan_descriptor) {
          pyr_interp_buffer *b = memory.find(uint32_t(handle >> 24) & 0xff, uint32_t(handle >> 12) & 0xfff,
                                             uint32_t(handle & 0xfff));
          // A descriptor without a buffer gives address 0, which global_ptr does not match to a
          // buffer based at 0, since it skips buffers without an address.
          v = b ? b->address : 0;
        }
        set(dest, l, 0, v);
      }
    });
    return true;
  }
  default: return false;
  }
}

} // namespace pyr_interp_detail
