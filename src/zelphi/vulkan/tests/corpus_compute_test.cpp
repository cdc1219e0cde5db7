// Every compute shader of the corpus compiled by vkCreateComputePipelines,
// given storage and uniform buffers and push constants of seeded random data
// (shaped by the blocks' member types: small integers, floats of modest
// size), dispatched through vkCmdDispatch on the simulated GPU of every
// model, with and without spilling every value; the buffers must end
// as the IR interpreter leaves them when it runs the shader's translation on
// the same data (exactly, or with its special functions a unit in the last
// place off, as hardware may give them). Storage images and combined image
// samplers of 2D formats the interpreter reads get seeded texels too and
// must end as it leaves them; shaders reaching other images, separate
// samplers, acceleration structures or buffer addresses are skipped and
// counted, as are shaders the back end cannot compile yet.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "compiler/spirv/spirv_info.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "pyr_interp_internal.h"
#include "util/half_float.h"
#include "util/format/u_format.h"
#include "zelphi/layout/zpl6_tile.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_queue.h"
#include "ko_gpu_fixture.h"

namespace corpus_compute_test {

namespace {

using pyr_interp_detail::array_stride;
using pyr_interp_detail::field_offset;
using pyr_interp_detail::type_size;

// How a buffer byte is compared: integers and padding exactly, floats within
// a few units in the last place.
enum class Kind : uint8_t { raw, f16, f32, f64 };

constexpr uint32_t kGroups[3] = {2, 1, 1};
constexpr unsigned kDescriptorArray = 4; // elements of a runtime-sized array of blocks

struct Buffer {
  uint32_t set, binding, index;
  bool ubo;
  std::vector<uint8_t> data;
  std::vector<Kind> kinds;
};

constexpr uint32_t kImageSize = 32; // texels on a side of every image

// The image formats the harness binds, by the shader's declared format.
struct ImageFormat {
  pipe_format pipe;
  VkFormat vk;
  unsigned bytes;
  Kind kind; // raw: unorm channels, within a tolerance
};
const ImageFormat kImageFormats[] = {
    {PIPE_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 4, Kind::raw},
    {PIPE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, 4, Kind::raw},
    {PIPE_FORMAT_R32_SINT, VK_FORMAT_R32_SINT, 4, Kind::raw},
    {PIPE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT, 4, Kind::f32},
    {PIPE_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT, 16, Kind::raw},
    {PIPE_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_SINT, 16, Kind::raw},
    {PIPE_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, 16, Kind::f32},
};

// A storage image (or a sampled one with a linear, clamped sampler) of
// kImageSize squared texels.
struct Image {
  uint32_t set, binding, index;
  bool sampled;
  const ImageFormat *format;
  std::vector<uint8_t> data;
};

// A corpus module with its translation, its buffers' first contents and the
// interpreter's results (by subgroup size), made once for every run.
struct Module {
  const CorpusModule *m = nullptr;
  Translated t;
  std::string skip; // why it is not dispatched
  std::vector<Buffer> buffers;
  std::vector<Image> images;
  bool samples = false; // filters a sampled image
  std::vector<uint8_t> push;
  struct Reference {
    pyr_interp_result result;
    std::vector<pyr_interp_buffer> buffers;
    std::vector<pyr_interp_image> images;
  };
  std::map<std::pair<uint32_t, int>, Reference> reference; // by subgroup size, special-function error
};

// Block members whose values an application keeps in a range the shader
// needs. The raytracer's specular exponents are positive: pow(0, y) is
// undefined for y <= 0 (the interpreter leaves it so), and a random scene
// reaches it in every pixel through highlights facing away from the light.
struct Positive {
  const char *path, *member;
};
const Positive kPositive[] = {
    {"shaders/glsl/computeraytracing/raytracing.comp", "specular"},
};

struct Filler {
  std::mt19937_64 rng;
  std::vector<uint8_t> &data;
  std::vector<Kind> &kinds;
  unsigned unsized; // elements of a trailing unsized array
  const std::string &path;
  bool positive = false; // floats of the member being filled are above zero

  void put(size_t at, const void *v, unsigned bytes, Kind k) {
    if (at + bytes > data.size()) return;
    memcpy(&data[at], v, bytes);
    for (unsigned i = 0; i < bytes; i++) kinds[at + i] = k;
  }
  double real() { return std::uniform_real_distribution<double>(positive ? 0.25 : -4.0, 4.0)(rng); }
  bool keeps_positive(const char *member) const {
    for (const Positive &p : kPositive)
      if (path == p.path && member && !strcmp(member, p.member)) return true;
    return false;
  }
  void scalar(glsl_base_type bt, size_t at) {
    const int64_t small_signed = int64_t(rng() % 16) - 8, small = int64_t(rng() % 16);
    switch (bt) {
    case GLSL_TYPE_FLOAT: {
      const float f = float(real());
      put(at, &f, 4, Kind::f32);
      break;
    }
    case GLSL_TYPE_FLOAT16: {
      const uint16_t h = _zuna_float_to_half(float(real()));
      put(at, &h, 2, Kind::f16);
      break;
    }
    case GLSL_TYPE_DOUBLE: {
      const double d = real();
      put(at, &d, 8, Kind::f64);
      break;
    }
    case GLSL_TYPE_INT8:
    case GLSL_TYPE_INT16:
    case GLSL_TYPE_INT:
    case GLSL_TYPE_INT64:
      put(at, &small_signed, glsl_base_type_get_bit_size(bt) / 8, Kind::raw);
      break;
    case GLSL_TYPE_BOOL: {
      const uint32_t b = rng() & 1;
      put(at, &b, 4, Kind::raw);
      break;
    }
    default:
      put(at, &small, glsl_base_type_get_bit_size(bt) / 8, Kind::raw);
      break;
    }
  }
  void fill(const glsl_type *t, size_t at) {
    if (glsl_type_is_struct_or_ifc(t)) {
      for (unsigned i = 0; i < glsl_get_length(t); i++) {
        const bool outer = positive;
        positive |= keeps_positive(glsl_get_struct_field_data(t, i)->name);
        fill(glsl_get_struct_field(t, i), at + field_offset(t, i, false));
        positive = outer;
      }
    } else if (glsl_type_is_array(t)) {
      const unsigned n = glsl_type_is_unsized_array(t) ? unsized : glsl_get_length(t);
      const unsigned stride = array_stride(t, false);
      for (unsigned i = 0; i < n; i++) fill(glsl_get_array_element(t), at + size_t(i) * stride);
    } else if (glsl_type_is_matrix(t)) {
      // Every element slot, padding of short columns included.
      const unsigned bytes = glsl_get_bit_size(t) / 8;
      for (unsigned o = 0; o + bytes <= type_size(t, false); o += bytes) scalar(glsl_get_base_type(t), at + o);
    } else if (glsl_type_is_vector_or_scalar(t)) {
      const unsigned bytes = glsl_base_type_get_bit_size(glsl_get_base_type(t)) / 8;
      for (unsigned c = 0; c < glsl_get_vector_elements(t); c++)
        scalar(glsl_get_base_type(t), at + c * std::max(bytes, glsl_type_is_boolean(t) ? 4u : 0u));
    }
  }
};

// Bytes of a block whose trailing unsized array has `n` elements.
unsigned block_size(const glsl_type *t, unsigned n) {
  unsigned size = type_size(t, false);
  if (glsl_type_is_struct_or_ifc(t) && glsl_get_length(t)) {
    const unsigned last = glsl_get_length(t) - 1;
    const glsl_type *f = glsl_get_struct_field(t, last);
    if (glsl_type_is_unsized_array(f)) size = std::max(size, field_offset(t, last, false) + n * array_stride(f, false));
  }
  return std::max(size, 4u);
}

const ImageFormat *image_format(uint32_t declared, bool sampled) {
  // A format the shader leaves open: one every device reads and writes.
  if (!declared) declared = sampled ? PIPE_FORMAT_R8G8B8A8_UNORM : PIPE_FORMAT_R32G32B32A32_FLOAT;
  for (const ImageFormat &f : kImageFormats)
    if (f.pipe == declared) return &f;
  return nullptr;
}

std::string skip_reason(const CorpusModule &m, pyr_shader *s) {
  for (const std::string &c : m.capabilities)
    if (c == "PhysicalStorageBufferAddresses") return "buffer device addresses";
    // Ray queries walk a structure in memory, built by nothing here.
    else if (c == "RayQueryKHR") return "acceleration structures";
  pyr_foreach_shader_variable(var, s) {
    if (!(var->data.mode & (pyr_var_uniform | pyr_var_image))) continue;
    const glsl_type *bare = glsl_without_array(var->type);
    const bool image = glsl_type_is_image(bare), sampler = glsl_type_is_sampler(bare);
    if (glsl_type_is_texture(bare) || bare == glsl_bare_sampler_type())
      return "separate textures and samplers";
    if (!image && !sampler) return "acceleration structures";
    if (glsl_get_sampler_dim(bare) == GLSL_SAMPLER_DIM_MS) return "multisampled images";
    if (glsl_get_sampler_dim(bare) != GLSL_SAMPLER_DIM_2D || glsl_sampler_type_is_array(bare))
      return "images of other than one 2D layer";
    if (sampler && glsl_sampler_type_is_shadow(bare)) return "depth-compare samplers";
    if (glsl_type_is_unsized_array(var->type)) return "runtime arrays of images";
    if (!image_format(image ? var->data.image_format : 0, sampler))
      return std::string("image format ") +
             (var->data.image_format < PIPE_FORMAT_COUNT ? util_format_description(pipe_format(var->data.image_format))->name
                                                         : std::to_string(var->data.image_format));
  }
  return "";
}

void prepare(Module &mod) {
  const CorpusModule &m = *mod.m;
  translate(mod.t, m.words, ZUNA_SHADER_COMPUTE, m.entry.c_str());
  pyr_shader *s = mod.t.shader;
  if (!s) {
    mod.skip = "not translated: " + mod.t.error();
    return;
  }
  mod.skip = skip_reason(m, s);
  if (!mod.skip.empty()) return;
  const uint16_t *wg = s->info.workgroup_size;
  const unsigned invocations = wg[0] * wg[1] * wg[2] * kGroups[0] * kGroups[1] * kGroups[2];
  const unsigned unsized = std::max(64u, invocations);
  std::mt19937_64 rng(std::hash<std::string>()(m.path));
  pyr_foreach_shader_variable(var, s) {
    const glsl_type *bare = glsl_without_array(var->type);
    if (!(var->data.mode & (pyr_var_uniform | pyr_var_image)) ||
        !(glsl_type_is_image(bare) || glsl_type_is_sampler(bare)))
      continue;
    const bool sampled = glsl_type_is_sampler(bare);
    mod.samples |= sampled;
    const ImageFormat *fmt = image_format(sampled ? 0 : var->data.image_format, sampled);
    const unsigned count = glsl_type_is_array(var->type) ? glsl_get_length(var->type) : 1;
    for (unsigned k = 0; k < count; k++) {
      Image img{var->data.descriptor_set, var->data.binding, k, sampled, fmt, {}};
      img.data.resize(size_t(kImageSize) * kImageSize * fmt->bytes);
      // Floats of modest size, small integers, any unorm bytes.
      for (size_t i = 0; i < img.data.size(); i += 4) {
        uint32_t w = uint32_t(rng());
        if (fmt->kind == Kind::f32) {
          const float f = std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
          memcpy(&w, &f, 4);
        } else if (fmt->pipe != PIPE_FORMAT_R8G8B8A8_UNORM) {
          w %= 64;
        }
        memcpy(&img.data[i], &w, 4);
      }
      mod.images.push_back(std::move(img));
    }
  }
  pyr_foreach_shader_variable(var, s) {
    const bool push = var->data.mode == pyr_var_mem_push_const;
    if (!push && !(var->data.mode & (pyr_var_mem_ssbo | pyr_var_mem_ubo))) continue;
    const bool arrayed = !push && glsl_type_is_array(var->type);
    const glsl_type *block = arrayed ? glsl_get_array_element(var->type) : var->type;
    const unsigned count = !arrayed ? 1 : glsl_type_is_unsized_array(var->type) ? kDescriptorArray
                                                                                : glsl_get_length(var->type);
    for (unsigned k = 0; k < count; k++) {
      // Blocks of one binding alias: one buffer holds the largest, bytes
      // the blocks read as different types compare exactly.
      Buffer fresh{var->data.descriptor_set, var->data.binding, k, var->data.mode == pyr_var_mem_ubo, {}, {}};
      Buffer *b = &fresh;
      for (Buffer &o : mod.buffers)
        if (!push && o.set == fresh.set && o.binding == fresh.binding && o.index == k) b = &o;
      const size_t had = b->data.size(), size = std::max<size_t>(had, block_size(block, unsized));
      b->data.resize(size);
      for (size_t i = had; i < size; i++) b->data[i] = uint8_t(rng());
      std::vector<Kind> before = b->kinds;
      before.resize(size, Kind::raw);
      b->kinds.assign(size, Kind::raw);
      Filler f{std::mt19937_64(rng()), b->data, b->kinds, unsized, m.path};
      f.fill(block, 0);
      for (size_t i = 0; i < had; i++)
        if (before[i] != b->kinds[i]) b->kinds[i] = Kind::raw;
      if (push) {
        mod.push = std::move(b->data);
        mod.push.resize((mod.push.size() + 3) & ~size_t(3));
      } else if (b == &fresh) {
        mod.buffers.push_back(std::move(fresh));
      }
    }
  }
}

using Modules = std::vector<std::unique_ptr<Module>>;

Modules prepared(const std::vector<CorpusModule> &from, const char *only = nullptr) {
  Modules out;
  for (const CorpusModule &m : from) {
    if (stage_of(m.stage) != ZUNA_SHADER_COMPUTE) continue;
    if (only && m.path.find(only) == std::string::npos) continue;
    auto mod = std::make_unique<Module>();
    mod->m = &m;
    prepare(*mod);
    out.push_back(std::move(mod));
  }
  return out;
}

// KO_CORPUS_ONLY=<text> keeps the shaders whose path holds it.
Modules &corpus_modules() {
  static Modules all = prepared(corpus(), getenv("KO_CORPUS_ONLY"));
  return all;
}

// Small shaders, each of a shape that once went wrong between the compiler,
// the driver and the GPU: the waits of a jump that was removed, a branch on
// a predicate the scalar ALU wrote, the workgroup id in a shared register,
// a shared register one instruction of a 16-fiber wave reads and writes, the
// local invocation index and 16-bit arithmetic widened to 32 bits, 8-bit
// results of 32-bit arithmetic stored, read-only buffer reads whose
// coordinates the alias table binds, and (with spillall) values spilled to
// private memory. A third column names the capabilities a shader needs.
const char *const kSmall[][3] = {
    {"read-only buffer reads at constant and uniform offsets",
     "#version 450\nlayout(local_size_x = 16) in;\n"
     "layout(binding = 0) restrict readonly buffer A { uint a[16]; uvec4 q[]; };\n"
     "layout(binding = 1) buffer B { uint o[]; };\n"
     "void main() { uint i = gl_GlobalInvocationID.x;\n"
     "  o[i] = a[3] * 7u + q[a[0] & 3u].y + a[i & 15u] + i; }\n"},
    {"acquire at queue-family scope",
     "#version 450\n#extension GL_KHR_memory_scope_semantics : require\n"
     "layout(binding = 0) buffer B { uint a; uint b; };\n"
     "void main() { b = atomicLoad(a, gl_ScopeQueueFamily, gl_StorageSemanticsBuffer, gl_SemanticsAcquire) + 1u; }\n"},
    {"uniform loop per workgroup",
     "#version 450\nlayout(local_size_x = 1) in;\nlayout(binding = 0) buffer B { uint v[]; };\n"
     "void main() { uint i = gl_WorkGroupID.x; if (i >= 8u) return; uint n = v[i], s = 0u;\n"
     "  for (uint k = 1u; k < n; k++) s += k * i; v[i] = s; }\n"},
    {"subgroup invocation modulo 4",
     "#version 450\n#extension GL_KHR_shader_subgroup_basic : require\n"
     "layout(local_size_x = 8, local_size_y = 4) in;\nlayout(binding = 0) buffer B { uint v[]; };\n"
     "void main() { v[gl_LocalInvocationIndex] = (gl_SubgroupInvocationID + gl_SubgroupSize) % 4u; }\n"},
    {"index from the workgroup id",
     "#version 450\nlayout(local_size_x = 16) in;\nlayout(binding = 0) buffer B { vec4 v[]; };\n"
     "layout(binding = 1) uniform U { vec4 k[4]; };\n"
     "void main() { uint i = gl_GlobalInvocationID.x; vec4 a = v[i], b = a * k[0], c = b + k[1], d = c * a;\n"
     "  vec4 e = d - k[2], f = e * b; v[i] = a + b + c + d + e + f + k[3]; }\n"},
    {"local arrays indexed dynamically",
     "#version 450\nlayout(local_size_x = 8) in;\nlayout(binding = 0) buffer B { uint n; uint m; vec4 p[64]; vec4 o[]; };\n"
     "void main() { uint t = gl_GlobalInvocationID.x; vec3 clo[8], chi[8];\n"
     "  uint c = clamp(n, 1u, 8u);\n"
     "  for (uint i = 0u; i < c; i++) { vec3 a = p[(t + i) % 64u].xyz, b = p[(t * 3u + i) % 64u].xyz;\n"
     "    clo[i] = min(a, b); chi[i] = max(a, b); }\n"
     "  vec3 lo = vec3(1e30), hi = vec3(-1e30);\n"
     "  for (uint k = 0u; k < m; k++) { uint j = (k * 5u + t) % c;\n"
     "    if (clo[j].x > 0.0) { hi = max(hi, chi[j]); o[32u + t] = vec4(hi, 2.0); }\n"
     "    else { lo = min(lo, clo[j]); o[48u + t] = vec4(lo, 3.0); }\n"
     "    lo = min(lo, clo[(j + 1u) % c] + chi[j]); }\n"
     "  o[t * 2u] = vec4(lo, 0.0); o[t * 2u + 1u] = vec4(hi, 1.0); }\n"},
    // Halves of every class: zero, denormals, normals, infinities, NaNs.
    {"unpack half 2x16",
     "#version 450\nlayout(local_size_x = 16) in;\nlayout(binding = 0) buffer B { vec4 o[]; };\n"
     "uint word(uint t) { switch (t) {\n"
     "  case 0u: return 0x00000000u; case 1u: return 0x80000001u; case 2u: return 0x03ff8200u;\n"
     "  case 3u: return 0x3c00bc00u; case 4u: return 0x7bfffbffu; case 5u: return 0x7c00fc00u;\n"
     "  case 6u: return 0x7e007c01u; case 7u: return 0xfe00fc01u; case 8u: return 0x04008400u;\n"
     "  case 9u: return 0x35553555u; case 10u: return 0x00017bffu; case 11u: return 0x3800c000u;\n"
     "  case 12u: return 0x57ff0001u; case 13u: return 0x83ff7c00u; case 14u: return 0x1234abcdu;\n"
     "  default: return 0xffff7fffu; } }\n"
     "void main() { uint w = word((gl_LocalInvocationID.x + gl_WorkGroupID.x) & 15u);\n"
     "  o[gl_GlobalInvocationID.x] = vec4(unpackHalf2x16(w), unpackHalf2x16(w >> 16u | w << 16u)); }\n"},
    {"8-bit results stored",
     "#version 450\n#extension GL_EXT_shader_8bit_storage : require\n"
     "#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require\n"
     "layout(local_size_x = 16) in;\nlayout(binding = 0) buffer B { uint v[32]; uint8_t o[]; };\n"
     "void main() { uint i = gl_GlobalInvocationID.x; uint8_t a = uint8_t(v[i] * 3u + 1u);\n"
     "  o[i] = a; o[32u + i] = a * uint8_t(5) + uint8_t(v[31u - i]); }\n",
     "StorageBuffer8BitAccess,Int8"},
    // the form an unsized array's length takes: size minus offset, at least 0
    {"saturating subtraction",
     "#version 450\n#extension GL_INTEL_shader_integer_functions2 : require\n"
     "layout(local_size_x = 16) in;\nlayout(binding = 0) buffer B { uint v[32]; uint o[]; };\n"
     "void main() { uint i = gl_GlobalInvocationID.x; o[i] = subtractSaturate(v[i], v[31u - i]); }\n"},
    {"ballot find lsb and msb",
     "#version 450\n#extension GL_KHR_shader_subgroup_ballot : require\n"
     "layout(local_size_x = 32) in;\nlayout(binding = 0) buffer B { uint v[64]; uint o[]; };\n"
     "void main() { uint i = gl_GlobalInvocationID.x, s = gl_SubgroupInvocationID;\n"
     "  uvec4 b = subgroupBallot(s % 3u == v[i] % 3u && s > (v[0] & 7u));\n"
     "  o[2u * i] = subgroupBallotFindLSB(b); o[2u * i + 1u] = subgroupBallotFindMSB(b); }\n"},
    {"buffer read-modify-write across a barrier",
     "#version 450\nlayout(local_size_x = 64) in;\nlayout(binding = 0) buffer B { uint v[]; };\n"
     "void main() { uint i = gl_LocalInvocationID.x, b = gl_WorkGroupID.x * 64u;\n"
     "  v[b + i] = v[b + i] * 2u + 1u; memoryBarrierBuffer(); barrier();\n"
     "  uint t = v[b + 63u - i]; barrier(); v[b + i] += t; }\n"},
    // Loop-carried values that one path of the body changes: spilled, each
    // stays in the slot its phi shares with its sources, stored on that path
    // only, and is reloaded after the loop.
    {"a minimum one path of a loop updates",
     "#version 450\nlayout(local_size_x = 16) in;\nlayout(binding = 0) buffer B { uint v[32]; uint o[]; };\n"
     "void main() { uint i = gl_GlobalInvocationID.x, best = 0xffffffffu, n = (v[0] & 7u) + 4u;\n"
     "  for (uint k = 0u; k < n; k++) { uint d = v[(i + k) & 31u] ^ (k * 0x9e3779b9u);\n"
     "    if (d < best) { best = d; o[32u + i] = k; } }\n"
     "  o[i] = best; }\n"},
    // Spilled, a value undefined on entry to a loop and set on one path of
    // its body, read again by a later loop, and one leaving an inner loop by
    // each of its exits unchanged.
    {"loop-carried values set on one path",
     "#version 450\nlayout(local_size_x = 16) in;\nlayout(binding = 0) buffer B { uint v[32]; uint o[]; };\n"
     "void main() { uint i = gl_GlobalInvocationID.x, n = (v[0] & 7u) + 4u, hit = 0xffffffffu;\n"
     "  float t = 1e30; vec3 nrm;\n"
     "  for (uint k = 0u; k < n; k++) { uint d = v[(i + k) & 31u] ^ (k * 0x9e3779b9u);\n"
     "    float f = float(d & 0xffffu);\n"
     "    if (d < 0xc0000000u && f < t) { t = f; nrm = vec3(f, float(k), f * 0.5); hit = k; }\n"
     "    uint s = 0u;\n"
     "    for (uint j = 0u; j < 8u; j++) { if (v[(d + j) & 31u] == i) break;\n"
     "      if ((v[(d ^ j) & 31u] & 3u) == 1u) break; s += v[j] & d; }\n"
     "    o[32u + i] += s; }\n"
     "  uint acc = 0u;\n"
     "  for (uint k = 0u; k < n; k++) acc += hit != 0xffffffffu ? uint(nrm.x) + k : k * 3u;\n"
     "  o[i] = acc; o[16u + i] = hit != 0xffffffffu ? uint(nrm.y + nrm.z) : 7u; }\n"},
    {"booleans as floats and words",
     "#version 450\nlayout(local_size_x = 16) in;\nstruct S { bool a; bvec3 c; };\n"
     "layout(binding = 0) buffer B { uint v[32]; vec4 f[32]; S s[]; };\n"
     "void main() { uint i = gl_GlobalInvocationID.x, x = v[i];\n"
     "  bvec4 b = bvec4((x & 1u) != 0u, (x & 2u) != 0u, (x & 4u) != 0u, (x & 8u) != 0u);\n"
     "  f[i] = vec4(b); s[i].a = b.x; s[i].c = b.yzw; }\n"},
};

Modules &small_modules() {
  static const std::vector<CorpusModule> shaders = [] {
    std::vector<CorpusModule> out;
    for (const auto &[name, glsl, needs] : kSmall) {
      CorpusModule m;
      m.path = name, m.stage = "comp", m.entry = "main";
      if (needs) m.capabilities = split(needs, ',');
      m.words = compile_glsl(glsl, "comp");
      out.push_back(std::move(m));
    }
    return out;
  }();
  static Modules all = prepared(shaders);
  return all;
}

enum class Outcome { create_failed, gpu_fault, interpreter_stopped, matched, differed };

// Corpus shaders whose dispatch does not match yet, by generation (0: every
// one), with the one outcome each is known for and why; any other outcome
// of such a shader (a GPU fault where values differ) still fails.
struct Known {
  const char *path;
  unsigned gen;
  Outcome kind;
  const char *why;
  bool spill_only = false; // only with every value spilled
  const char *model = nullptr; // only on this model
};
const Known kKnown[] = {
    // Invocations past the random particle count compute indices of other
    // invocations' particles and store to them: which store lands last is
    // undefined, and the A702's narrow waves order them otherwise than the
    // interpreter's lockstep does.
    {"shaders/glsl/computecloth/cloth.comp", 0, Outcome::differed, "stores of several invocations to one particle race",
     false, "702"},
    // data[invocation] without nonuniformEXT: undefined when the index
    // differs within a subgroup.
    {"Test/spv.subgroupBallot.comp", 0, Outcome::differed, "a buffer array index that differs within the subgroup"},
    {"Test/spv.subgroupVote.comp", 0, Outcome::differed, "a buffer array index that differs within the subgroup"},
    // Every subgroup stores to a[gl_SubgroupID] and a[gl_SubgroupInvocationID]
    // with no barrier between them: where a workgroup has several subgroups
    // (the A702's narrow waves) which store lands last is undefined.
    {"Test/spv.subgroupBasic.comp", 0, Outcome::differed, "stores of different subgroups to one element race"},
};

const Known *known(const std::string &path, unsigned gen, const std::string &model, Outcome o, bool spill_all) {
  for (const Known &k : kKnown)
    if (path == k.path && (!k.gen || k.gen == gen) && (!k.model || model == k.model) && k.kind == o &&
        (!k.spill_only || spill_all))
      return &k;
  return nullptr;
}

const Module::Reference &reference(Module &mod, uint32_t subgroup_size, int sfu_ulp = 0) {
  const std::pair<uint32_t, int> key = {subgroup_size, sfu_ulp};
  auto it = mod.reference.find(key);
  if (it != mod.reference.end()) return it->second;
  pyr_interp_memory mem;
  for (const Buffer &b : mod.buffers) {
    pyr_interp_buffer ib;
    ib.set = b.set, ib.binding = b.binding, ib.index = b.index;
    ib.data = b.data;
    mem.buffers.push_back(std::move(ib));
  }
  for (const Image &i : mod.images) {
    pyr_interp_image ii;
    ii.set = i.set, ii.binding = i.binding, ii.index = i.index;
    ii.format = i.format->pipe;
    ii.width = ii.height = kImageSize;
    ii.data = i.data;
    ii.linear = i.sampled;
    mem.images.push_back(std::move(ii));
  }
  mem.push_constants = mod.push;
  pyr_interp_config config;
  std::copy(kGroups, kGroups + 3, config.workgroup_count);
  config.subgroup_size = subgroup_size;
  config.step_budget = 1u << 26;
  config.special_function_ulp = sfu_ulp;
  Module::Reference r;
  r.result = pyr_interp_run(mod.t.shader, config, mem);
  r.buffers = std::move(mem.buffers);
  r.images = std::move(mem.images);
  return mod.reference.emplace(key, std::move(r)).first->second;
}

// Distance in units in the last place of two floats of `bits`, with values
// below the smallest normal taken as zero (the GPU flushes them); NaNs are
// equal to each other and far from everything else.
uint64_t ulp_distance(uint64_t a, uint64_t b, unsigned bits) {
  const unsigned mant = bits == 16 ? 10 : bits == 32 ? 23 : 52;
  const uint64_t sign = 1ull << (bits - 1), exp_mask = ((1ull << (bits - 1 - mant)) - 1) << mant;
  const uint64_t mag_mask = sign - 1;
  auto is_nan = [&](uint64_t v) { return (v & exp_mask) == exp_mask && (v & ((1ull << mant) - 1)); };
  if (is_nan(a) || is_nan(b)) return is_nan(a) && is_nan(b) ? 0 : UINT64_MAX;
  auto ordered = [&](uint64_t v) {
    if (!(v & exp_mask)) return int64_t(0);
    const int64_t mag = int64_t(v & mag_mask);
    return v & sign ? -mag : mag;
  };
  const int64_t d = ordered(a) - ordered(b);
  return uint64_t(d < 0 ? -d : d);
}

constexpr uint64_t kUlp = 4;

// The first difference between the GPU's bytes and the references', or "".
// refs[0] is the exact run, which says what is defined; a value matches
// when it matches any run's.
std::string compare(const Buffer &in, const std::vector<const pyr_interp_buffer *> &refs, const uint8_t *gpu,
                    unsigned *count) {
  std::string first;
  const pyr_interp_buffer &ref = *refs[0];
  const size_t n = ref.data.size();
  for (size_t i = 0; i < n;) {
    const Kind k = in.kinds[i];
    const unsigned bytes = k == Kind::f16 ? 2 : k == Kind::f32 ? 4 : k == Kind::f64 ? 8 : 1;
    bool defined = true;
    for (unsigned j = 0; j < bytes; j++) defined &= ref.defined.empty() || ref.defined[i + j];
    bool same;
    uint64_t a = 0, b = 0;
    memcpy(&a, &ref.data[i], bytes);
    memcpy(&b, gpu + i, bytes);
    if (k == Kind::raw || i + bytes > n || in.kinds[i + bytes - 1] != k) {
      same = !(ref.defined.empty() || ref.defined[i]);
      for (const pyr_interp_buffer *r : refs) same |= r->data[i] == gpu[i];
      defined = true;
      a = ref.data[i], b = gpu[i];
      i += 1;
    } else {
      // A special function off the other way moves the value about as far
      // the other way.
      uint64_t moved = 0;
      same = !defined;
      for (const pyr_interp_buffer *r : refs) {
        uint64_t v = 0;
        memcpy(&v, &r->data[i], bytes);
        same |= ulp_distance(v, b, bytes * 8) <= kUlp;
        const uint64_t d = ulp_distance(v, a, bytes * 8);
        if (d != UINT64_MAX) moved = std::max(moved, d);
      }
      same |= ulp_distance(a, b, bytes * 8) <= kUlp + moved;
      i += bytes;
    }
    if (!same && (*count)++ == 0) {
      const size_t at = i - (k == Kind::raw ? 1 : bytes);
      uint64_t was = 0;
      memcpy(&was, &in.data[at], k == Kind::raw ? 1 : bytes);
      char line[192];
      snprintf(line, sizeof line, "set %u binding %u [%u] byte %zu: GPU 0x%llx, interpreter 0x%llx (was 0x%llx)",
               in.set, in.binding, in.index, at, (unsigned long long)b, (unsigned long long)a,
               (unsigned long long)was);
      first = line;
    }
  }
  return first;
}

// Unorm channels written from filtered texels may differ by the weights'
// 8 bits of sub-texel precision and the conversion's rounding; others by
// the conversion's rounding alone.
constexpr unsigned kUnormSampled = 2, kUnorm = 1;

// The first difference between the GPU's texels and the references', or "",
// as compare() takes them.
std::string compare_image(const Image &in, const std::vector<const pyr_interp_image *> &refs,
                          const std::vector<uint8_t> &gpu, bool samples, unsigned *count) {
  std::string first;
  const pyr_interp_image &ref = *refs[0];
  const unsigned bytes = in.format->bytes;
  for (size_t t = 0; t * bytes < ref.data.size(); t++) {
    if (!ref.defined.empty() && !ref.defined[t]) continue;
    for (unsigned c = 0; c < bytes; c += 4) {
      const size_t at = t * bytes + c;
      uint32_t a, b;
      memcpy(&a, &ref.data[at], 4);
      memcpy(&b, &gpu[at], 4);
      bool same = false;
      for (const pyr_interp_image *r : refs) {
        uint32_t v;
        memcpy(&v, &r->data[at], 4);
        bool near = v == b;
        if (in.format->kind == Kind::f32) {
          near = ulp_distance(v, b, 32) <= kUlp;
        } else if (in.format->pipe == PIPE_FORMAT_R8G8B8A8_UNORM) {
          near = true;
          for (unsigned k = 0; k < 4; k++)
            near &= unsigned(std::abs(int(r->data[at + k]) - int(gpu[at + k]))) <= (samples ? kUnormSampled : kUnorm);
        }
        same |= near;
      }
      if (!same && (*count)++ == 0) {
        char line[192];
        snprintf(line, sizeof line, "image set %u binding %u [%u] texel (%zu, %zu) word %u: GPU 0x%x, interpreter 0x%x",
                 in.set, in.binding, in.index, t % kImageSize, t / kImageSize, c / 4, b, a);
        first = line;
      }
    }
  }
  return first;
}

struct Param {
  const char *gpu;
  bool spill_all;
};
void PrintTo(const Param &p, std::ostream *os) { *os << p.gpu << (p.spill_all ? ", spillall" : ""); }

class CorpusCompute : public KoGpu, public ::testing::WithParamInterface<Param> {
protected:
  static void SetUpTestSuite() { glsl_type_singleton_init_or_ref(); }
  static void TearDownTestSuite() { glsl_type_singleton_decref(); }

  void SetUp() override {
    KoGpu::SetUp();
    saved_debug = qsc_shader_debug;
    if (GetParam().spill_all) qsc_shader_debug |= QSC_DBG_SPILLALL;
    open_instance(GetParam().gpu);
    // What an application enabling every feature it finds would ask for,
    // without robust buffer access (out-of-bounds accesses stay undefined).
    f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13};
    f11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &f12};
    f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f11};
    pdev->vk.dispatch_table.GetPhysicalDeviceFeatures2(pdev_handle, &f);
    f.features.robustBufferAccess = VK_FALSE;
    f13.robustImageAccess = VK_FALSE;
    ASSERT_EQ(create_device(&f), VK_SUCCESS);
    // The compiler takes its debug flags when it is made.
    ASSERT_EQ((dev->compiler->debug & QSC_DBG_SPILLALL) != 0, GetParam().spill_all);
    d().GetDeviceQueue(device(), 0, 0, &queue);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                  VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
    ASSERT_EQ(d().CreateCommandPool(device(), &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(d().AllocateCommandBuffers(device(), &ai, &cb), VK_SUCCESS);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    ASSERT_EQ(d().CreateFence(device(), &fi, nullptr, &fence), VK_SUCCESS);
    VkMemoryAllocateInfo mi = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, kMemory, 0};
    VkPhysicalDeviceMemoryProperties2 mp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    ko_GetPhysicalDeviceMemoryProperties2(pdev_handle, &mp);
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t i = 0; i < mp.memoryProperties.memoryTypeCount; i++)
      if ((mp.memoryProperties.memoryTypes[i].propertyFlags & want) == want) {
        mi.memoryTypeIndex = i;
        break;
      }
    ASSERT_EQ(d().AllocateMemory(device(), &mi, nullptr, &memory), VK_SUCCESS);
    void *p = nullptr;
    ASSERT_EQ(d().MapMemory(device(), memory, 0, kMemory, 0, &p), VK_SUCCESS);
    map = static_cast<uint8_t *>(p);
  }
  void TearDown() override {
    if (dev) {
      if (memory) d().FreeMemory(device(), memory, nullptr);
      if (fence) d().DestroyFence(device(), fence, nullptr);
      if (pool) d().DestroyCommandPool(device(), pool, nullptr);
    }
    qsc_shader_debug = saved_debug;
    KoGpu::TearDown();
  }
  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice device() const { return ko_device_to_handle(dev); }

  // The objects of one module's run, destroyed when it ends.
  struct Run {
    CorpusCompute *f;
    std::vector<VkDescriptorSetLayout> set_layouts;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceSize> offsets;
    std::vector<ko_image *> images;
    std::vector<VkImage> image_handles;
    std::vector<VkImageView> views;
    std::vector<VkDeviceMemory> image_memory;
    VkSampler sampler = VK_NULL_HANDLE;
    ~Run() {
      const auto &d = f->d();
      const VkDevice dv = f->device();
      if (sampler) d.DestroySampler(dv, sampler, nullptr);
      for (VkImageView v : views) d.DestroyImageView(dv, v, nullptr);
      for (VkImage i : image_handles) d.DestroyImage(dv, i, nullptr);
      for (VkDeviceMemory m : image_memory) d.FreeMemory(dv, m, nullptr);
      for (VkBuffer b : buffers) d.DestroyBuffer(dv, b, nullptr);
      if (pool) d.DestroyDescriptorPool(dv, pool, nullptr);
      if (pipeline) d.DestroyPipeline(dv, pipeline, nullptr);
      if (module) d.DestroyShaderModule(dv, module, nullptr);
      if (layout) d.DestroyPipelineLayout(dv, layout, nullptr);
      for (VkDescriptorSetLayout l : set_layouts) d.DestroyDescriptorSetLayout(dv, l, nullptr);
    }
  };

  // Creates, dispatches and compares one module; `why` says what went wrong.
  Outcome run(Module &mod, std::string &why, std::vector<std::string> &log) {
    Run r{this};
    uint32_t num_sets = 0;
    for (const Buffer &b : mod.buffers) num_sets = std::max(num_sets, b.set + 1);
    for (const Image &i : mod.images) num_sets = std::max(num_sets, i.set + 1);
    for (uint32_t set = 0; set < num_sets; set++) {
      std::map<uint32_t, VkDescriptorSetLayoutBinding> bindings;
      for (const Buffer &b : mod.buffers) {
        if (b.set != set) continue;
        VkDescriptorSetLayoutBinding &lb = bindings[b.binding];
        lb = {b.binding, b.ubo ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
              std::max(lb.descriptorCount, b.index + 1), VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
      }
      for (const Image &i : mod.images) {
        if (i.set != set) continue;
        VkDescriptorSetLayoutBinding &lb = bindings[i.binding];
        lb = {i.binding, i.sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
              std::max(lb.descriptorCount, i.index + 1), VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
      }
      std::vector<VkDescriptorSetLayoutBinding> list;
      for (const auto &[n, lb] : bindings) list.push_back(lb);
      VkDescriptorSetLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                            uint32_t(list.size()), list.data()};
      VkDescriptorSetLayout l = VK_NULL_HANDLE;
      EXPECT_EQ(d().CreateDescriptorSetLayout(device(), &ci, nullptr, &l), VK_SUCCESS);
      r.set_layouts.push_back(l);
    }
    const VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, uint32_t(mod.push.size())};
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, num_sets,
                                     r.set_layouts.data(), mod.push.empty() ? 0u : 1u, &range};
    EXPECT_EQ(d().CreatePipelineLayout(device(), &li, nullptr, &r.layout), VK_SUCCESS);

    VkShaderModuleCreateInfo smi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, mod.m->words.size() * 4,
                                    mod.m->words.data()};
    EXPECT_EQ(d().CreateShaderModule(device(), &smi, nullptr, &r.module), VK_SUCCESS);
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, nullptr, 0};
    // A varying subgroup size makes gl_SubgroupSize the size the waves have,
    // which the interpreter is given; otherwise it may exceed what a wave
    // holds.
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr,
                VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT, VK_SHADER_STAGE_COMPUTE_BIT,
                r.module, mod.m->entry.c_str(), nullptr};
    ci.layout = r.layout;
    log.clear();
    if (d().CreateComputePipelines(device(), VK_NULL_HANDLE, 1, &ci, nullptr, &r.pipeline) != VK_SUCCESS) {
      r.pipeline = VK_NULL_HANDLE;
      why = "no message";
      for (const std::string &line : log) {
        const size_t at = line.find("Unhandled");
        why = at != std::string::npos ? line.substr(at) : line;
        if (at != std::string::npos) break;
      }
      return Outcome::create_failed;
    }

    // Buffers in the one memory object, 256-byte aligned.
    VkDeviceSize at = 0;
    for (const Buffer &b : mod.buffers) {
      VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
      bi.size = b.data.size();
      bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
      VkBuffer buf = VK_NULL_HANDLE;
      EXPECT_EQ(d().CreateBuffer(device(), &bi, nullptr, &buf), VK_SUCCESS);
      r.buffers.push_back(buf);
      if (at + b.data.size() > kMemory) {
        why = "buffers larger than the test's memory";
        return Outcome::gpu_fault;
      }
      VkBindBufferMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, buf, memory, at};
      EXPECT_EQ(d().BindBufferMemory2(device(), 1, &bind), VK_SUCCESS);
      memcpy(map + at, b.data.data(), b.data.size());
      r.offsets.push_back(at);
      at = (at + b.data.size() + 255) & ~VkDeviceSize(255);
    }

    for (const Image &i : mod.images)
      if (!make_image(r, i)) {
        why = "an image the test could not make";
        return Outcome::gpu_fault;
      }

    std::vector<VkDescriptorSet> sets(num_sets, VK_NULL_HANDLE);
    if (num_sets) {
      const VkDescriptorPoolSize sizes[4] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64},
                                             {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
                                             {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 64},
                                             {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64}};
      VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, num_sets, 4, sizes};
      EXPECT_EQ(d().CreateDescriptorPool(device(), &pi, nullptr, &r.pool), VK_SUCCESS);
      VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, r.pool, num_sets,
                                        r.set_layouts.data()};
      EXPECT_EQ(d().AllocateDescriptorSets(device(), &ai, sets.data()), VK_SUCCESS);
      std::vector<VkDescriptorBufferInfo> infos(mod.buffers.size());
      std::vector<VkWriteDescriptorSet> writes;
      for (size_t i = 0; i < mod.buffers.size(); i++) {
        const Buffer &b = mod.buffers[i];
        infos[i] = {r.buffers[i], 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, sets[b.set], b.binding, b.index, 1};
        w.descriptorType = b.ubo ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &infos[i];
        writes.push_back(w);
      }
      std::vector<VkDescriptorImageInfo> image_infos(mod.images.size());
      for (size_t i = 0; i < mod.images.size(); i++) {
        const Image &img = mod.images[i];
        image_infos[i] = {img.sampled ? r.sampler : VK_NULL_HANDLE, r.views[i], VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, sets[img.set], img.binding, img.index, 1};
        w.descriptorType = img.sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        w.pImageInfo = &image_infos[i];
        writes.push_back(w);
      }
      d().UpdateDescriptorSets(device(), uint32_t(writes.size()), writes.data(), 0, nullptr);
    }

    EXPECT_EQ(d().ResetCommandBuffer(cb, 0), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    EXPECT_EQ(d().BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    d().CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pipeline);
    if (num_sets)
      d().CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.layout, 0, num_sets, sets.data(), 0, nullptr);
    if (!mod.push.empty())
      d().CmdPushConstants(cb, r.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, uint32_t(mod.push.size()), mod.push.data());
    d().CmdDispatch(cb, kGroups[0], kGroups[1], kGroups[2]);
    EXPECT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
    VkCommandBufferSubmitInfo cbi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0};
    VkSubmitInfo2 si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &cbi, 0, nullptr};
    EXPECT_EQ(d().ResetFences(device(), 1, &fence), VK_SUCCESS);
    EXPECT_EQ(d().QueueSubmit2(queue, 1, &si, fence), VK_SUCCESS);
    // A fault loses the device; the submission tells why.
    d().WaitForFences(device(), 1, &fence, VK_TRUE, UINT64_MAX);
    ko_queue *q = ko_queue_from_handle(queue);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(q->msm_queue_id, q->fence.load());
    const bool faulted = !s || !s->executed || s->faulted;
    why = !s ? "no submission" : s->faulted ? s->fault : !s->executed ? "skipped after an earlier fault" : "";
    if (s) ombrel_kgsl_submission_free(s);
    if (faulted) return Outcome::gpu_fault;

    const qsc_shader_variant *v = ko_pipeline_from_handle(r.pipeline)->shaders[KO_STAGE_SLOT_COMPUTE]->variant;
    const zp_dev_info &info = *pdev->info;
    const bool wide = info.supports_double_threadsize ? v->stats.wide_waves != 0 : true;
    const Module::Reference &ref = reference(mod, info.threadsize_base << (wide ? 1 : 0));
    if (!ref.result.ok()) {
      why = "interpreter: " + ref.result.message;
      return Outcome::interpreter_stopped;
    }
    // The special functions may err by a unit in the last place, and a
    // result that depends on one through a cancellation or a decision
    // (a ray that grazes an object) moves by far more: a value matches
    // when the exact run or a run with them one unit off gives it.
    std::vector<const Module::Reference *> refs = {&ref};
    unsigned differences = compare_all(mod, r, refs, why);
    if (differences) {
      const uint32_t subgroup = info.threadsize_base << (wide ? 1 : 0);
      for (int ulp : {-1, 1}) {
        const Module::Reference &moved = reference(mod, subgroup, ulp);
        if (moved.result.ok()) refs.push_back(&moved);
      }
      why.clear();
      differences = compare_all(mod, r, refs, why);
    }
    if (!differences) return Outcome::matched;
    why = std::to_string(differences) + " differences; first at " + why;
    return Outcome::differed;
  }

  // The differences of the GPU's buffers and images from the references'.
  unsigned compare_all(Module &mod, Run &r, const std::vector<const Module::Reference *> &refs, std::string &why) {
    unsigned differences = 0;
    for (size_t i = 0; i < mod.buffers.size(); i++) {
      std::vector<const pyr_interp_buffer *> bufs;
      for (const Module::Reference *ref : refs) bufs.push_back(&ref->buffers[i]);
      const std::string first = compare(mod.buffers[i], bufs, map + r.offsets[i], &differences);
      if (why.empty()) why = first;
    }
    for (size_t i = 0; i < mod.images.size(); i++) {
      std::vector<uint8_t> texels;
      level_io(r.images[i], texels, false);
      std::vector<const pyr_interp_image *> imgs;
      for (const Module::Reference *ref : refs) imgs.push_back(&ref->images[i]);
      const std::string first = compare_image(mod.images[i], imgs, texels, mod.samples, &differences);
      if (why.empty()) why = first;
    }
    return differences;
  }

  // An image of `i`'s format with its texels, its view, and the sampler all
  // sampled images share; false when one could not be made.
  bool make_image(Run &r, const Image &i) {
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = i.format->vk;
    ci.extent = {kImageSize, kImageSize, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_HOST_TRANSFER_BIT | (i.sampled ? 0 : VK_IMAGE_USAGE_STORAGE_BIT);
    VkImage img = VK_NULL_HANDLE;
    if (d().CreateImage(device(), &ci, nullptr, &img) != VK_SUCCESS) return false;
    r.image_handles.push_back(img);
    VkImageMemoryRequirementsInfo2 ri = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr, img};
    VkMemoryRequirements2 req = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    d().GetImageMemoryRequirements2(device(), &ri, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.memoryRequirements.size,
                               host_visible_type()};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    if (d().AllocateMemory(device(), &ai, nullptr, &mem) != VK_SUCCESS) return false;
    r.image_memory.push_back(mem);
    VkBindImageMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, img, mem, 0};
    if (d().BindImageMemory2(device(), 1, &bind) != VK_SUCCESS) return false;
    ko_image *image = ko_image_from_handle(img);
    // Texels are placed and read uncompressed.
    if (image->ubwc_enabled || !image->map) return false;
    r.images.push_back(image);
    std::vector<uint8_t> texels = i.data;
    level_io(image, texels, true);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, img, VK_IMAGE_VIEW_TYPE_2D,
                                i.format->vk};
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView v = VK_NULL_HANDLE;
    if (d().CreateImageView(device(), &vi, nullptr, &v) != VK_SUCCESS) return false;
    r.views.push_back(v);
    if (i.sampled && !r.sampler) {
      VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
      si.magFilter = si.minFilter = VK_FILTER_LINEAR;
      si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
      si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
      if (d().CreateSampler(device(), &si, nullptr, &r.sampler) != VK_SUCCESS) return false;
    }
    return true;
  }

  // Level 0 of an image as packed rows, written into it or read from it.
  void level_io(ko_image *image, std::vector<uint8_t> &packed, bool write) {
    const zpl_layout &l = image->layout[0];
    const uint32_t w = l.width, h = l.height;
    packed.resize(size_t(w) * h * l.cpp);
    uint8_t *base = static_cast<uint8_t *>(image->map) + zpl_layer_offset(&l, 0, 0);
    const zpl_ubwc_config c = {pdev->ubwc_highest_bank_bit, uint32_t(pdev->ubwc_bank_swizzle_levels),
                               zpl_macrotile_mode(pdev->ubwc_macrotile_mode)};
    if (zpl_level_tile_mode(&l, 0) == TILE6_LINEAR) {
      for (uint32_t row = 0; row < h; row++) {
        uint8_t *p = base + size_t(row) * zpl_level_pitch(&l, 0), *q = &packed[size_t(row) * w * l.cpp];
        write ? memcpy(p, q, size_t(w) * l.cpp) : memcpy(q, p, size_t(w) * l.cpp);
      }
    } else if (write) {
      zpl6_memcpy_linear_to_tiled(0, 0, w, h, base, packed.data(), &l, 0, w * l.cpp, &c);
    } else {
      zpl6_memcpy_tiled_to_linear(0, 0, w, h, base, packed.data(), &l, 0, w * l.cpp, &c);
    }
  }

  // Runs every module; a fault or difference of a module `known` does not
  // list fails the test. Returns the modules that matched.
  unsigned run_all(Modules &modules, const char *what) {
    unsigned total = 0, created = 0, ran = 0, matched = 0;
    std::map<std::string, unsigned> skipped, create_causes, failed;
    std::map<std::string, std::string> first_of;
    std::vector<std::string> log;
    LogCapture capture;
    capture.install(&log);
    const unsigned gen = pdev->info->chip;
    for (auto &mod : modules) {
      total++;
      const std::string &path = mod->m->path;
      if (!mod->skip.empty()) {
        skipped[mod->skip]++;
        continue;
      }
      const std::string feature = missing_feature(*mod->m);
      if (!feature.empty()) {
        skipped["needs " + feature + ", which the GPU lacks"]++;
        continue;
      }
      const uint16_t *wg = mod->t.shader->info.workgroup_size;
      if (uint32_t(wg[0]) * wg[1] * wg[2] > pdev->vk.properties.maxComputeWorkGroupInvocations) {
        skipped["workgroup larger than the device allows"]++;
        continue;
      }
      std::string why;
      const Outcome o = run(*mod, why, log);
      created += o != Outcome::create_failed;
      ran += o != Outcome::create_failed && o != Outcome::gpu_fault;
      if (o == Outcome::create_failed && !create_causes[why]++) first_of[why] = path;
      if (o == Outcome::interpreter_stopped) skipped[why]++;
      if (o == Outcome::matched) matched++;
      if (o == Outcome::gpu_fault || o == Outcome::differed) {
        const std::string text = (o == Outcome::gpu_fault ? "the GPU faulted: " : "") + why;
        if (const Known *k = known(path, gen, GetParam().gpu, o, GetParam().spill_all))
          failed[std::string(k->why)]++;
        else
          ADD_FAILURE() << path << ": " << text;
        if (o == Outcome::gpu_fault) reopen();
      }
    }
    capture.remove();
    printf("[%s%s, %s] %u compute shaders: %u created, %u ran, %u matched\n", GetParam().gpu,
           GetParam().spill_all ? ", spillall" : "", what, total, created, ran, matched);
    for (const auto &[why, n] : skipped) printf("  skipped %ux: %s\n", n, why.c_str());
    for (const auto &[why, n] : failed) printf("  known failure %ux: %s\n", n, why.c_str());
    std::vector<std::pair<unsigned, std::string>> sorted;
    for (const auto &[why, n] : create_causes) sorted.push_back({n, why});
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto &[n, why] : sorted)
      printf("  not created %ux: %s (%s)\n", n, why.c_str(), first_of[why].c_str());
    return matched;
  }

  // A faulted context is not used again: a fresh device takes over.
  void reopen() {
    TearDown();
    instance = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE, fence = VK_NULL_HANDLE, pool = VK_NULL_HANDLE;
    SetUp();
  }

  // The first capability of the module whose feature the GPU lacks, or "".
  std::string missing_feature(const CorpusModule &m) const {
    const std::pair<const char *, VkBool32> needs[] = {
        {"StorageBuffer16BitAccess", f11.storageBuffer16BitAccess},
        {"UniformAndStorageBuffer16BitAccess", f11.uniformAndStorageBuffer16BitAccess},
        {"StoragePushConstant16", f11.storagePushConstant16},
        {"StorageBuffer8BitAccess", f12.storageBuffer8BitAccess},
        {"UniformAndStorageBuffer8BitAccess", f12.uniformAndStorageBuffer8BitAccess},
        {"StoragePushConstant8", f12.storagePushConstant8},
        {"Float16", f12.shaderFloat16},
        {"Int8", f12.shaderInt8},
        {"Float64", f.features.shaderFloat64},
        {"Int64", f.features.shaderInt64},
        {"Int16", f.features.shaderInt16},
        {"Int64Atomics", f12.shaderBufferInt64Atomics},
    };
    for (const std::string &c : m.capabilities)
      for (const auto &[name, has] : needs)
        if (c == name && !has) return c;
    // Any other capability the device does not offer: pipeline creation
    // refuses the module by that name.
    const spirv_capability_set caps = vk_physical_device_get_spirv_capabilities(&pdev->vk);
    const std::vector<uint32_t> &w = m.words;
    for (size_t i = 5; i + 1 < w.size() && (w[i] & 0xffff) == 17 && w[i] >> 16; i += w[i] >> 16)
      if (!spirv_capabilities_get(&caps, w[i + 1])) return std::string(spirv_capability_to_string(w[i + 1])).substr(13);
    return "";
  }

  static constexpr VkDeviceSize kMemory = 16 << 20;
  VkPhysicalDeviceFeatures2 f = {};
  VkPhysicalDeviceVulkan11Features f11 = {};
  VkPhysicalDeviceVulkan12Features f12 = {};
  VkPhysicalDeviceVulkan13Features f13 = {};
  uint64_t saved_debug = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint8_t *map = nullptr;
};

// Every small shader the device's features allow is created, runs and
// matches everywhere.
TEST_P(CorpusCompute, SmallShadersMatchTheInterpreter) {
  unsigned runnable = 0;
  for (const auto &mod : small_modules()) runnable += missing_feature(*mod->m).empty();
  EXPECT_EQ(run_all(small_modules(), "small"), runnable);
}

TEST_P(CorpusCompute, CorpusShadersMatchTheInterpreter) {
  REQUIRE_CORPUS();
  // What matches today, so that a regression that makes a shader stop being
  // created shows. Models run fewer where they lack features: the A702 has
  // no 64-bit integers, the A618 to A680 lack some of subgroup vote, quad
  // operations and compute derivatives, whose shaders creation refuses.
  const std::map<std::string, unsigned> fewer = {{"618", 40}, {"630", 40}, {"640", 40},
                                                 {"650", 42}, {"680", 40}, {"702", 39}};
  const auto it = fewer.find(GetParam().gpu);
  const unsigned expected = it != fewer.end() ? it->second : GetParam().gpu[0] == '6' ? 43u : 44u;
  const unsigned matched = run_all(corpus_modules(), "corpus");
  if (!getenv("KO_CORPUS_ONLY")) {
    EXPECT_GE(matched, expected);
  }
}

// The models the simulated GPU offers, each with its own features; one test
// case per model and mode, so that they run in parallel.
constexpr const char *kModels[] = {"618", "630", "640", "650", "660", "663", "680",
                                   "690", "702", "730", "740", "750", "810", "830"};

std::vector<Param> every_model() {
  std::vector<Param> out;
  for (bool spill : {false, true})
    for (const char *m : kModels) out.push_back({m, spill});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Models, CorpusCompute, ::testing::ValuesIn(every_model()),
                         [](const ::testing::TestParamInfo<Param> &p) {
                           return std::string("A") + p.param.gpu + (p.param.spill_all ? "_spillall" : "");
                         });

} // namespace

} // namespace corpus_compute_test
