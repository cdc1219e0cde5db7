// The Radeon Memory Visualizer capture: header, system, segment and adapter
// chunks, then the token stream, bit-packed token by token.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "util/format/u_format.h"
#include "util/log.h"
#include "util/os_misc.h"
#include "util/u_process.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_rmv_common.h"

const char *vk_rmv_cpuinfo_path = "/proc/cpuinfo";

namespace {

// The result of fwrite is not checked here: an error stays set on the stream, and
// vk_rmv_write_capture tests it once at the end.
void put(FILE *f, const void *data, size_t size) { fwrite(data, 1, size, f); }
template <typename T> void put_value(FILE *f, T v) { put(f, &v, sizeof(v)); }

// Writes 16 bytes, and size counts them together with the body that follows. The type goes in the
// low byte and the index in the next, so type 4 with index 2 gives 0x204.
void chunk_header(FILE *f, uint32_t type, uint32_t index, uint16_t minor, uint16_t major, int32_t size) {
  put_value<uint32_t>(f, (type & 0xff) | (index & 0xff) << 8);
  put_value<uint16_t>(f, minor);
  put_value<uint16_t>(f, major);
  put_value<int32_t>(f, size);
  put_value<uint32_t>(f, 0);
}

void write_header(FILE *f) {
  const time_t now = time(nullptr);
  struct tm t = {};
  localtime_r(&now, &t);
  // The last word equals the bytes this function writes: 20 here and 36 of time fields make 56.
  const uint32_t head[5] = {0x494e494d, 1, 0, 0, 56};
  put(f, head, sizeof(head));
  // The fields go out as localtime_r gives them, so the year counts from 1900 and the month from
  // 0.
  const int32_t fields[9] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday,
                             t.tm_isdst};
  put(f, fields, sizeof(fields));
}

// The text after "key: " up to the next colon or the end of the line.
bool value_text(const char *line, const char *key, char *out, size_t size) {
  if (!strstr(line, key)) return false;
  const char *colon = strchr(line, ':');
  if (!colon) return false;
  const char *start = colon + 1;
  if (*start) start++; // the blank after the colon
  size_t n = strcspn(start, ":");
  // Cuts the text to the buffer: with a size of 16, at most 15 characters and the terminator fit.
  if (n > size - 1) n = size - 1;
  memcpy(out, start, n);
  out[n] = 0;
  return true;
}

void write_system_info(FILE *f) {
  char vendor[16] = "Unknown", name[48] = "Unknown";
  uint32_t mhz_sum = 0, siblings = 0, cores = 0;
  uint64_t memory = 0;
  if (!os_get_total_physical_memory(&memory)) memory = 0;
  if (FILE *cpu = fopen(vk_rmv_cpuinfo_path, "r")) {
    char line[1024];
    while (fgets(line, sizeof(line), cpu)) {
      int v;
      // Linux repeats these lines for each logical processor, so later blocks overwrite the texts
      // and counts while the MHz values add up. %d stops at the decimal point, so 2994.375 counts
      // as 2994.
      if (strstr(line, "vendor_id")) value_text(line, "vendor_id", vendor, sizeof(vendor));
      else if (strstr(line, "model name")) value_text(line, "model name", name, sizeof(name));
      else if (strstr(line, "cpu MHz")) mhz_sum += sscanf(line, "cpu MHz : %d", &v) == 1 ? uint32_t(v) : 0;
      else if (strstr(line, "siblings")) { if (sscanf(line, "siblings : %d", &v) == 1) siblings = uint32_t(v); }
      else if (strstr(line, "cpu cores")) { if (sscanf(line, "cpu cores : %d", &v) == 1) cores = uint32_t(v); }
    }
    fclose(cpu);
  }
  // 112 is the 16-byte chunk header, 64 bytes of text and 32 bytes of numbers. Adding a field
  // means raising it.
  chunk_header(f, 2, 0, 0, 0, 112);
  put(f, vendor, 16);
  put(f, name, 48);
  put_value<uint64_t>(f, 0);
  put_value<uint32_t>(f, 1000000);
  put_value<uint32_t>(f, 0);
  // Turns the sum into an average: four entries of 3000 with 4 siblings give 3000. Without a
  // siblings line the result is 0 instead of a division by zero.
  put_value<uint32_t>(f, siblings ? mhz_sum / siblings : 0);
  put_value<uint32_t>(f, siblings);
  put_value<uint32_t>(f, cores);
  put_value<uint32_t>(f, uint32_t(memory >> 20));
}

void write_device_chunks(FILE *f, const vk_rmv_device_desc *d) {
  for (uint32_t i = 0; i < 3; i++) {
    chunk_header(f, 4, i, 0, 0, 40);
    put_value<uint64_t>(f, d->memory_infos[i].physical_base_address);
    put_value<uint64_t>(f, d->memory_infos[i].size);
    put_value<uint32_t>(f, i);
    put_value<uint32_t>(f, i);
  }
  // 188 is 16 for the chunk header, 128 for the name, 40 for the words array and 4 for the last
  // clock.
  chunk_header(f, 7, 0, 0, 0, 188);
  put(f, d->device_name, 128);
  // The bandwidth is converted from 10^9 bytes per second to MiB per second. The product needs 64
  // bits: 448 becomes 448000000000 >> 20 = 427246.
  const uint32_t words[10] = {d->pcie_family_id,       d->pcie_revision_id,
                              d->pcie_device_id,       d->minimum_shader_clock,
                              d->maximum_shader_clock, d->vram_type,
                              d->vram_operations_per_clock, d->vram_bus_width,
                              uint32_t((uint64_t(d->vram_bandwidth) * 1000000000u) >> 20),
                              d->minimum_memory_clock};
  put(f, words, sizeof(words));
  put_value<uint32_t>(f, d->maximum_memory_clock);
}

// Sizes are in bytes and must match exactly; all others, 4096 among them, share code 1.
uint32_t page_size_code(uint64_t size) {
  switch (size) {
  case 0x10000: return 2;
  case 0x40000: return 3;
  case 0x100000: return 4;
  case 0x200000: return 5;
  default: return 1;
  }
}

// Packs the Vulkan usage flags into 14 bits. The low nine stay in place and higher ones move down:
// usage 0x20080 keeps bit 7 and turns bit 17 into bit 13, giving 0x2080.
uint32_t buffer_usage_code(uint32_t usage) {
  uint32_t code = usage & 0x1ff;
  code |= ((usage >> 11) & 0x3) << 9;
  code |= ((usage >> 9) & 1) << 11;
  if (usage & (0x400 | 0x80000 | 0x100000)) code |= 1u << 12;
  code |= ((usage >> 17) & 1) << 13;
  return code;
}

// Reorders the Vulkan stage flags: vertex and fragment, 0x11, become 0x9, as vertex goes to bit 3
// and fragment to bit 0.
uint32_t stage_code(uint32_t stages) {
  uint32_t code = 0;
  if (stages & 0x10) code |= 1 << 0;
  if (stages & 0x2) code |= 1 << 1;
  if (stages & 0x4) code |= 1 << 2;
  if (stages & 0x1) code |= 1 << 3;
  if (stages & 0x8) code |= 1 << 4;
  // Compute (0x20) and the ray tracing stages (0x100 to 0x2000) fold into one bit.
  if (stages & 0x3f20) code |= 1 << 5;
  if (stages & 0x40) code |= 1 << 6;
  if (stages & 0x80) code |= 1 << 7;
  return code;
}

// Type 0 gives 1, and types 1 to 10 give 4 to 13. The result -1 means there is no code, and
// write_descriptor_pool leaves such entries out.
int descriptor_type_code(uint32_t type) {
  if (type == 0) return 1;
  if (type >= 1 && type <= 10) return int(type) + 3;
  if (type == 1000138000) return 14;
  if (type == 1000150000) return 15;
  return -1;
}

uint32_t swizzle_code(pipe_swizzle s) {
  switch (s) {
  case PIPE_SWIZZLE_X: return 2;
  case PIPE_SWIZZLE_Y: return 3;
  case PIPE_SWIZZLE_Z: return 4;
  case PIPE_SWIZZLE_W: return 5;
  case PIPE_SWIZZLE_1: return 1;
  default: return 0;
  }
}

// Bits written into words[] by the description of one resource; its size in bytes.
size_t encode_description(const vk_rmv_resource_create_token &c, uint64_t *w, unsigned base) {
  // Positions are relative to base, and bits not written stay as the caller's cleared array has
  // them. The returned size must cover the highest bit used: an image ends at bit 306, and 39
  // bytes hold 312 bits. The caller's six words hold 384 bits, enough for the longest description,
  // the 352-bit command allocator.
  switch (c.type) {
  case VK_RMV_RESOURCE_TYPE_IMAGE: {
    const vk_rmv_image_description &i = c.image;
    rmt_file_write_bits(w, (i.create_flags >> 4) & 1, base + 5, base + 5);
    rmt_file_write_bits(w, i.create_flags & 1, base + 6, base + 6);
    // Storage usage (0x8) takes priority and gives 3. Otherwise sampled (0x4) or input attachment
    // (0x80) gives 1, and neither gives 0.
    const uint32_t sampled = (i.usage_flags & 0x8) ? 3 : (i.usage_flags & (0x4 | 0x80)) ? 1 : 0;
    rmt_file_write_bits(w, sampled, base + 20, base + 21);
    rmt_file_write_bits(w, i.usage_flags & 3, base + 22, base + 23);
    rmt_file_write_bits(w, (i.usage_flags >> 4) & 3, base + 24, base + 25);
    rmt_file_write_bits(w, i.type, base + 35, base + 36);
    // Extents are stored minus one so that 16384 fits in 14 bits. They must be at least 1, as 0
    // would wrap and be masked to the same 16383.
    rmt_file_write_bits(w, i.width - 1, base + 37, base + 50);
    rmt_file_write_bits(w, i.height - 1, base + 51, base + 64);
    rmt_file_write_bits(w, i.depth - 1, base + 65, base + 78);
    const pipe_format pf = vk_format_to_pipe_format(VkFormat(i.format));
    const util_format_description_record *fd = util_format_description(pf);
    for (unsigned ch = 0; ch < 4; ch++)
      rmt_file_write_bits(w, swizzle_code(fd->swizzle[ch]), base + 79 + 3 * ch, base + 81 + 3 * ch);
    rmt_file_write_bits(w, vk_rmv_format_code(i.format), base + 91, base + 98);
    rmt_file_write_bits(w, i.num_mips, base + 99, base + 102);
    rmt_file_write_bits(w, i.num_slices - 1, base + 103, base + 113);
    rmt_file_write_bits(w, i.log2_samples, base + 114, base + 116);
    rmt_file_write_bits(w, i.log2_storage_samples, base + 117, base + 118);
    rmt_file_write_bits(w, i.tiling != VK_IMAGE_TILING_LINEAR, base + 119, base + 119);
    rmt_file_write_bits(w, i.metadata_alignment_log2, base + 125, base + 129);
    rmt_file_write_bits(w, i.presentable, base + 130, base + 130);
    rmt_file_write_bits(w, i.size & 0xffffffffu, base + 131, base + 162);
    rmt_file_write_bits(w, i.alignment_log2, base + 291, base + 295);
    rmt_file_write_bits(w, i.presentable, base + 306, base + 306);
    return 39;
  }
  case VK_RMV_RESOURCE_TYPE_BUFFER:
    rmt_file_write_bits(w, c.buffer.create_flags & 0xff, base, base + 7);
    rmt_file_write_bits(w, buffer_usage_code(c.buffer.usage_flags), base + 8, base + 21);
    rmt_file_write_bits(w, c.buffer.size, base + 24, base + 87);
    return 11;
  case VK_RMV_RESOURCE_TYPE_GPU_EVENT:
  case 3:
    rmt_file_write_bits(w, c.event.flags & 0xff, base, base + 7);
    return 1;
  case VK_RMV_RESOURCE_TYPE_HEAP:
    rmt_file_write_bits(w, c.heap.alloc_flags & 0x1f, base, base + 4);
    rmt_file_write_bits(w, c.heap.size, base + 5, base + 68);
    rmt_file_write_bits(w, page_size_code(c.heap.alignment), base + 69, base + 71);
    rmt_file_write_bits(w, c.heap.heap_index, base + 74, base + 79);
    return 10;
  case VK_RMV_RESOURCE_TYPE_PIPELINE:
  case 13:
    rmt_file_write_bits(w, c.pipeline.create_flags, base, base + 7);
    rmt_file_write_bits(w, c.pipeline.hash_lo, base + 8, base + 71);
    rmt_file_write_bits(w, c.pipeline.hash_hi, base + 72, base + 135);
    rmt_file_write_bits(w, stage_code(c.pipeline.shader_stages), base + 136, base + 143);
    rmt_file_write_bits(w, c.pipeline.is_ngg, base + 144, base + 151);
    return 19;
  case VK_RMV_RESOURCE_TYPE_COMMAND_ALLOCATOR: {
    const vk_rmv_command_buffer_description &b = c.command_buffer;
    // One flag derived from the domain is written twice, at bits 5 and 121.
    const uint32_t host = b.preferred_domain == 1 || b.preferred_domain == 2;
    rmt_file_write_bits(w, host, base + 5, base + 5);
    rmt_file_write_bits(w, b.executable_size, base + 8, base + 63);
    rmt_file_write_bits(w, b.app_available_executable_size, base + 64, base + 119);
    rmt_file_write_bits(w, host, base + 121, base + 121);
    rmt_file_write_bits(w, b.embedded_data_size, base + 124, base + 179);
    rmt_file_write_bits(w, b.app_available_embedded_data_size, base + 180, base + 235);
    rmt_file_write_bits(w, b.scratch_size, base + 240, base + 295);
    rmt_file_write_bits(w, b.app_available_scratch_size, base + 296, base + 351);
    return 44;
  }
  default:
    // Types 4 to 10 share the query pool layout; whatever else lands here is written as a single
    // type byte.
    if (c.type >= 4 && c.type <= 10) {
      const uint32_t t = c.query_pool.type;
      rmt_file_write_bits(w, t == 0 ? 0 : t == 1000028004 ? 2 : 1, base, base + 1);
      rmt_file_write_bits(w, c.query_pool.has_cpu_access & 1, base + 2, base + 2);
      return 1;
    }
    rmt_file_write_bits(w, c.misc_internal.type & 0xff, base, base + 7);
    return 1;
  }
}

void write_descriptor_pool(FILE *f, const vk_rmv_descriptor_pool_description &d) {
  uint32_t counted = 0;
  // The loop below skips entries without a code, so the count must leave them out too, or it would
  // promise more entries than follow.
  for (uint32_t i = 0; i < d.pool_size_count; i++) counted += descriptor_type_code(d.pool_sizes[i].type) >= 0;
  // Clamped rather than cut off: 70000 sets are written as 65535, not as 4464.
  const uint32_t max_sets = d.max_sets > 0xffff ? 0xffff : d.max_sets;
  const uint8_t head[3] = {uint8_t(max_sets), uint8_t(max_sets >> 8), uint8_t(counted)};
  put(f, head, 3);
  for (uint32_t i = 0; i < d.pool_size_count; i++) {
    const int code = descriptor_type_code(d.pool_sizes[i].type);
    if (code < 0) continue;
    const uint32_t count = d.pool_sizes[i].count > 0xffff ? 0xffff : d.pool_sizes[i].count;
    // Each entry is four bytes, with the code in the low half and the count in the high half: type
    // 6 with 100 descriptors gives 9 | 100 << 16 = 0x640009.
    put_value<uint32_t>(f, uint32_t(code) | count << 16);
  }
}

void write_token(FILE *f, const vk_rmv_token &t, uint64_t *last_us) {
  // Indexed by vk_rmv_token_type, so the order must follow that enum.
  static const uint8_t codes[] = {4, 5, 7, 6, 3, 10, 11, 12, 13, 15};
  const uint64_t us = t.timestamp / 1000;
  // The subtraction is unsigned, so tokens must arrive sorted by time; an earlier timestamp would
  // wrap to a huge gap.
  const uint64_t delta = us - *last_us;
  *last_us = us;
  uint8_t header = codes[t.type];
  // The high half of the header byte holds the gap in steps of 32 microseconds, up to 15. A gap of
  // 100 gives 3. A gap of 512 gives 16, which no longer fits, so 8 bytes carrying the step count
  // from bit 8 up go first and the header's own gap stays 0.
  if (delta >= 512) {
    put_value<uint64_t>(f, 0x7e | (delta / 32) << 8);
  } else {
    header |= uint8_t((delta / 32) << 4);
  }
  uint64_t w[6] = {};
  size_t bytes = 0;
  switch (t.type) {
  case VK_RMV_TOKEN_TYPE_USERDATA: {
    put_value<uint8_t>(f, header);
    const char *name = t.data.userdata.name ? t.data.userdata.name : "";
    const uint32_t len = uint32_t(strlen(name));
    // The length covers the text, its terminator and the 4-byte id, hence len + 5. It sits above
    // four clear bits in a 24-bit field: a name of 3 characters gives 8 << 4 = 0x80.
    const uint32_t field = (len + 5) << 4;
    const uint8_t three[3] = {uint8_t(field), uint8_t(field >> 8), uint8_t(field >> 16)};
    put(f, three, 3);
    put(f, name, len + 1);
    put_value<uint32_t>(f, t.data.userdata.resource_id);
    return;
  }
  case VK_RMV_TOKEN_TYPE_MISC:
    w[0] = t.data.misc.type & 0xff;
    bytes = 1;
    break;
  case VK_RMV_TOKEN_TYPE_RESOURCE_BIND: {
    const auto &b = t.data.resource_bind;
    rmt_file_write_bits(w, b.address & 0xffffffffffffull, 0, 47);
    rmt_file_write_bits(w, b.size & ((1ull << 44) - 1), 48, 91);
    rmt_file_write_bits(w, b.is_system_memory, 92, 92);
    rmt_file_write_bits(w, b.resource_id, 96, 127);
    bytes = 16;
    break;
  }
  case VK_RMV_TOKEN_TYPE_RESOURCE_REFERENCE:
    rmt_file_write_bits(w, t.data.resource_reference.residency_removed, 0, 0);
    rmt_file_write_bits(w, t.data.resource_reference.virtual_address & 0xffffffffffffull, 1, 48);
    bytes = 7;
    break;
  case VK_RMV_TOKEN_TYPE_PAGE_TABLE_UPDATE: {
    const auto &p = t.data.page_table_update;
    // Addresses are stored as 4096-byte page numbers: 0x12345000 is written as 0x12345.
    rmt_file_write_bits(w, (p.virtual_address >> 12) & ((1ull << 36) - 1), 0, 35);
    rmt_file_write_bits(w, (p.physical_address >> 12) & ((1ull << 36) - 1), 36, 71);
    rmt_file_write_bits(w, p.page_count & 0xfffff, 72, 91);
    rmt_file_write_bits(w, page_size_code(p.page_size), 92, 94);
    rmt_file_write_bits(w, p.is_unmap, 95, 95);
    rmt_file_write_bits(w, p.pid, 96, 127);
    rmt_file_write_bits(w, p.type & 3, 128, 129);
    rmt_file_write_bits(w, 1, 130, 130);
    bytes = 17;
    break;
  }
  case VK_RMV_TOKEN_TYPE_CPU_MAP:
    rmt_file_write_bits(w, t.data.cpu_map.address & 0xffffffffffffull, 0, 47);
    rmt_file_write_bits(w, t.data.cpu_map.unmapped, 48, 55);
    bytes = 7;
    break;
  case VK_RMV_TOKEN_TYPE_VIRTUAL_FREE:
    rmt_file_write_bits(w, t.data.virtual_free.address & 0xffffffffffffull, 0, 47);
    bytes = 6;
    break;
  case VK_RMV_TOKEN_TYPE_VIRTUAL_ALLOCATE: {
    const auto &a = t.data.virtual_allocate;
    rmt_file_write_bits(w, (a.page_count - 1) & 0x1ffffff, 0, 24);
    rmt_file_write_bits(w, a.allocator_kind & 1, 25, 25);
    rmt_file_write_bits(w, a.address & 0xffffffffffffull, 26, 73);
    // Domain 0 leaves these bits clear. Domains 1 and 2 set bit 75, which is the value 2 in the
    // field from 74 to 81, and higher ones put heap_kind there. Bit 82 is set for every nonzero
    // domain.
    if (a.memory_domain) {
      rmt_file_write_bits(w, 1, 82, 82);
      if (a.memory_domain > 2) rmt_file_write_bits(w, a.heap_kind & 0xff, 74, 81);
      else rmt_file_write_bits(w, 1, 75, 75);
    }
    bytes = 11;
    break;
  }
  case VK_RMV_TOKEN_TYPE_RESOURCE_CREATE: {
    const auto &c = t.data.resource_create;
    rmt_file_write_bits(w, c.resource_id, 0, 31);
    rmt_file_write_bits(w, c.is_driver_internal, 33, 33);
    rmt_file_write_bits(w, c.type & 0xff, 40, 47);
    // The entry list has no fixed length, so it is streamed straight to the file after the 6
    // common bytes instead of going through the word array.
    if (c.type == VK_RMV_RESOURCE_TYPE_DESCRIPTOR_POOL) {
      put_value<uint8_t>(f, header);
      put(f, w, 6);
      write_descriptor_pool(f, c.descriptor_pool);
      return;
    }
    // The description is a bit field of its own after the 6 common bytes.
    uint64_t d[6] = {};
    const size_t desc = encode_description(c, d, 0);
    put_value<uint8_t>(f, header);
    put(f, w, 6);
    put(f, d, desc);
    return;
  }
  case VK_RMV_TOKEN_TYPE_RESOURCE_DESTROY:
    w[0] = t.data.resource_destroy.resource_id;
    bytes = 4;
    break;
  default:
    return;
  }
  put_value<uint8_t>(f, header);
  // Takes the first bytes of the words in memory, which on a little-endian host are their lowest
  // bits.
  put(f, w, bytes);
}

} // namespace

uint32_t vk_rmv_format_code(uint32_t f) {
  struct Run {
    uint32_t first, last, code;
  };
  // A run maps consecutive VkFormat values to consecutive codes: 46 lies in the run from 44 and
  // gives 32 + 2 = 34. The runs from 37, 44 and 51 share their codes, since the image description
  // carries the swizzle separately. The largest code, 150, fits the 8 bits reserved for it there.
  static const Run runs[] = {{9, 9, 21},       {10, 15, 15},     {16, 22, 24},     {37, 43, 32},   {44, 50, 32},
                             {51, 57, 32},     {70, 75, 50},     {77, 83, 58},     {91, 109, 65},  {128, 128, 84},
                             {130, 130, 85},   {133, 139, 87},   {141, 141, 95},   {145, 152, 99}, {157, 177, 111},
                             {179, 179, 132},  {181, 184, 133},  {1000066000, 1000066013, 137}};
  for (const Run &r : runs)
    if (f >= r.first && f <= r.last) return r.code + (f - r.first);
  return 0;
}

void rmt_file_write_bits(uint64_t *words, uint64_t value, unsigned first_bit, unsigned last_bit) {
  const unsigned width = last_bit - first_bit + 1;
  // A width of 64 skips the mask, because shifting a 64-bit value by 64 is undefined.
  if (width < 64) value &= (1ull << width) - 1;
  const unsigned word = first_bit / 64, shift = first_bit % 64;
  words[word] |= value << shift;
  // Carries the rest into the next word. For bits 51 to 64, shift is 51 and width 14, so 13 bits
  // land in the first word and value >> 13 puts the last one in the second. Testing shift avoids
  // another shift by 64.
  if (shift && shift + width > 64) words[word + 1] |= value >> (64 - shift);
}

int vk_rmv_token_compare(const void *a, const void *b) {
  const uint64_t ta = static_cast<const vk_rmv_token *>(a)->timestamp;
  const uint64_t tb = static_cast<const vk_rmv_token *>(b)->timestamp;
  // Compares instead of subtracting, as the difference of two 64-bit times need not fit an int.
  return ta < tb ? -1 : ta > tb ? 1 : 0;
}

int vk_rmv_write_capture(vk_memory_trace_state *state, const char *path) {
  // A new file only: an existing file or a planted link is never replaced,
  // and the capture is the owner's alone.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    // Logged before close, which could change errno.
    zuna_log(ZUNA_LOG_ERROR, "RMV", "cannot create the capture '%s': %s", path, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  write_header(f);
  write_system_info(f);
  write_device_chunks(f, &state->device_info);

  const long head = ftell(f);
  // Reserves room for the chunk header and two 8-byte words, which are filled in once the length
  // of the token stream is known.
  const uint8_t zeros[32] = {};
  put(f, zeros, sizeof(zeros));
  const uint32_t count = util_dynarray_num_elements(&state->tokens, vk_rmv_token);
  // Sorts the state's own array in place, which is one reason the caller must hold the lock.
  // Nothing is removed, so a later capture contains these tokens again.
  if (count) qsort(state->tokens.data, count, sizeof(vk_rmv_token), vk_rmv_token_compare);
  const long stream = ftell(f);
  put_value<uint64_t>(f, 0);
  put_value<uint32_t>(f, 1000000);
  // Starting from the first token's own time makes its gap 0.
  uint64_t last_us = count ? util_dynarray_element(&state->tokens, vk_rmv_token, 0)->timestamp / 1000 : 0;
  util_dynarray_foreach (&state->tokens, vk_rmv_token, t) write_token(f, *t, &last_us);
  const long end = ftell(f);
  fseek(f, head, SEEK_SET);
  // stream was taken after the 32 reserved bytes, so they are added back. This header and the two
  // words below fill exactly that space: 16 + 8 + 8.
  chunk_header(f, 3, 0, 6, 1, int32_t(end - stream + 32));
  put_value<uint64_t>(f, uint64_t(getpid()));
  put_value<uint64_t>(f, 0);
  // Read before fclose, after which the stream must not be touched. fclose can itself fail while
  // flushing the last buffered data, so both results count.
  const bool failed = ferror(f) != 0;
  if (fclose(f) != 0 || failed) {
    zuna_log(ZUNA_LOG_ERROR, "RMV", "writing the capture '%s' failed", path);
    return -1;
  }
  fprintf(stderr, "RMV capture saved to '%s'\n", path);
  return 0;
}

int vk_dump_rmv_capture(vk_memory_trace_state *state) {
  const time_t now = time(nullptr);
  struct tm t = {};
  localtime_r(&now, &t);
  char path[2048];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The time has a resolution of
  // one second, so a second capture under the same process name within that second finds the file
  // present and returns -1.
  snprintf(path, sizeof(path), "/tmp/%s_%04d.%02d.%02d_%02d.%02d.%02d.rmv", util_get_process_name(),
           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return vk_rmv_write_capture(state, path);
}
