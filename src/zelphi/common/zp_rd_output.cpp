/*
 * Writes command-stream dumps as gzip files, either one per submission or one combined file per
 * writer. zp_rd_dump_env_init must run before a writer is set up, because the flags and the
 * directory are read from the shared settings. For each submission, begin decides whether to dump,
 * sections are appended, and end finishes the output. A trigger file can switch dumping on and off
 * while the process runs, and frame and submission ranges narrow it further.
 */
#include "zelphi/common/zp_rd_output.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.h"
#include "util/os_misc.h"
#include "util/u_debug.h"

zp_rd_dump_env_t zp_rd_dump_env;

namespace {

const char TAG[] = "ZP";

const debug_control zp_rd_dump_options[] = {
    {"enable", ZP_RD_DUMP_ENABLE},
    {"combine", ZP_RD_DUMP_COMBINE},
    {"full", ZP_RD_DUMP_FULL},
    {"trigger", ZP_RD_DUMP_TRIGGER},
    {nullptr, 0},
};

// Dump files never follow a link planted in the dump directory and are
// readable by the owner only.
gzFile open_output(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    zuna_log(ZUNA_LOG_ERROR, TAG, "[zp_rd_output] failed to open %s: %s", path, strerror(errno));
    return nullptr;
  }
  // On success the gzFile owns the descriptor and gzclose closes it; only when gzdopen fails must
  // it be closed here.
  gzFile f = gzdopen(fd, "w");
  if (!f) close(fd);
  return f;
}

// An empty list contains nothing, so callers have to check for emptiness first if that should mean
// no filter.
bool in_ranges(const util_dynarray *ranges, uint32_t value) {
  util_dynarray_foreach (ranges, zp_rd_dump_range, r)
    if (value >= r->first && value <= r->last) return true;
  return false;
}

// gzwrite may take less than asked, so the loop advances by what was accepted, and 0 or a negative
// result counts as failure.
bool write_all(gzFile file, const void *data, uint32_t size) {
  const char *p = static_cast<const char *>(data);
  while (size) {
    int n = gzwrite(file, p, size);
    if (n <= 0) return false;
    p += n;
    size -= uint32_t(n);
  }
  return true;
}

// Setup and teardown both build the path here, so the file that is unlinked is the one that was
// created. It needs output->name.
void trigger_path(const zp_rd_output *output, char *buf, size_t size) {
  snprintf(buf, size, "%s/%s_trigger", zp_rd_dump_env.path, output->name);
}

} // namespace

void zp_rd_dump_env_init(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    uint32_t flags = uint32_t(parse_debug_string(os_get_option("ZP_RD_DUMP"), zp_rd_dump_options));
    // Every other flag implies enable.
    if (flags > 1) flags |= ZP_RD_DUMP_ENABLE;
    zp_rd_dump_env.flags |= flags;
    // The dump directory is a path from the environment: honoured only for a
    // process whose real and effective ids agree.
    const char *path = os_get_option_secure("ZP_RD_DUMP_PATH");
    snprintf(zp_rd_dump_env.path, sizeof(zp_rd_dump_env.path), "%s", path ? path : "/data/local/tmp");
  });
}

// Parses numbers and first-last pairs separated by commas: "3,10-12" gives [3, 3] and [10, 12].
// Base 0 lets strtoul take hexadecimal with 0x and octal with a leading 0.
void zp_rd_parse_dump_range(const char *name, util_dynarray *ranges) {
  util_dynarray_clear(ranges);
  const char *text = os_get_option(name);
  if (!text) return;
  const char *p = text;
  bool ok = true;
  while (*p) {
    // strtoul would itself accept blanks and a sign, and would wrap "-5" to a huge value, so every
    // number must start with a digit.
    if (!isdigit(uint8_t(*p))) {
      ok = false;
      break;
    }
    char *end;
    const uint32_t first = uint32_t(strtoul(p, &end, 0));
    uint32_t last = first;
    p = end;
    if (*p == '-') {
      p++;
      // Leaving before the range is stored drops its start as well: "1,5-" keeps only [1, 1].
      if (!*p) break; // a dangling range end is dropped
      if (!isdigit(uint8_t(*p))) {
        ok = false;
        break;
      }
      last = uint32_t(strtoul(p, &end, 0));
      p = end;
    }
    if (zp_rd_dump_range *r = util_dynarray_grow(ranges, zp_rd_dump_range, 1)) *r = {first, last};
    if (*p == ',') p++;
    // After the optional comma only a digit or the end may follow, so "3," passes and "3,,5" is
    // malformed.
    if (*p && !isdigit(uint8_t(*p))) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    zuna_log(ZUNA_LOG_INFO, TAG, "[zp_rd_output] failed to parse dump range '%s' for %s", text, name);
    // Ranges parsed before the error are thrown away too. The list is not left empty, because
    // zp_rd_output_begin takes an empty list as no filter and would dump everything.
    util_dynarray_clear(ranges);
    if (zp_rd_dump_range *r = util_dynarray_grow(ranges, zp_rd_dump_range, 1)) *r = {0xffffffffu, 0xffffffffu};
    return;
  }
  zuna_log(ZUNA_LOG_INFO, TAG, "[zp_rd_output] %s specified %lu dump ranges:", name,
           (unsigned long)util_dynarray_num_elements(ranges, zp_rd_dump_range));
  util_dynarray_foreach (ranges, zp_rd_dump_range, r)
    zuna_log(ZUNA_LOG_INFO, TAG, "[zp_rd_output]   [%u, %u]", r->first, r->last);
}

void zp_rd_output_init(zp_rd_output *output, const char *base_name) {
  memset(output, 0, sizeof(*output));
  const char *test = os_get_option("ZP_RD_DUMP_TESTNAME");
  // Room for the test name and its underscore, the base name and the terminator: "test" and
  // "queue0" need 5 + 6 + 1 = 12 bytes.
  const size_t len = (test ? strlen(test) + 1 : 0) + strlen(base_name) + 1;
  output->name = static_cast<char *>(malloc(len));
  if (output->name) {
    if (test) snprintf(output->name, len, "%s_%s", test, base_name);
    else snprintf(output->name, len, "%s", base_name);
    // The name becomes part of file paths: no separators, no other oddities.
    for (char *c = output->name; *c; c++)
      if (!isalnum(uint8_t(*c)) && *c != '-' && *c != '.' && *c != '_') *c = '_';
  }
  // The memset left 0 here, which is a valid descriptor that fini would close. This and the range
  // lists are set up before the early return, so fini also works on a writer whose name could not
  // be allocated.
  output->trigger_fd = -1;
  util_dynarray_init(&output->frame_ranges, nullptr);
  util_dynarray_init(&output->submit_ranges, nullptr);
  if (!output->name) return;

  char path[8192];
  if (zp_rd_dump_env.flags & ZP_RD_DUMP_COMBINE) {
    output->combined = true;
    snprintf(path, sizeof(path), "%s/%s_combined.rd.gz", zp_rd_dump_env.path, output->name);
    output->file = open_output(path);
  }
  if (zp_rd_dump_env.flags & ZP_RD_DUMP_TRIGGER) {
    trigger_path(output, path, sizeof(path));
    output->trigger_fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (output->trigger_fd < 0)
      zuna_log(ZUNA_LOG_ERROR, TAG, "[zp_rd_output] failed to create the trigger file %s: %s", path, strerror(errno));
  }
  zp_rd_parse_dump_range("ZP_RD_DUMP_FRAMES", &output->frame_ranges);
  zp_rd_parse_dump_range("ZP_RD_DUMP_SUBMITS", &output->submit_ranges);
}

// Takes over a new count written to the trigger file, then empties the file so that one write
// takes effect once. An empty file leaves the current count as it is.
void zp_rd_output_update_trigger_count(zp_rd_output *output) {
  struct stat st;
  if (output->trigger_fd < 0 || fstat(output->trigger_fd, &st) != 0) {
    zuna_log(ZUNA_LOG_ERROR, TAG, "[zp_rd_output] failed to acccess the %s trigger file", output->name);
    return;
  }
  if (st.st_size == 0) return;
  char buf[33] = {};
  const ssize_t n = read(output->trigger_fd, buf, 32);
  if (n < 0) {
    zuna_log(ZUNA_LOG_ERROR, TAG, "[zp_rd_output] failed to read from the %s trigger file", output->name);
    return;
  }
  // Reading moved the offset; without the rewind the next read would start beyond the text written
  // after the truncation.
  if (lseek(output->trigger_fd, 0, SEEK_SET) != 0) {
    zuna_log(ZUNA_LOG_ERROR, TAG, "[zp_rd_output] failed to reset the %s trigger file position", output->name);
    return;
  }
  if (ftruncate(output->trigger_fd, 0) != 0) {
    zuna_log(ZUNA_LOG_ERROR, TAG, "[zp_rd_output] failed to truncate the %s trigger file", output->name);
    return;
  }
  buf[31] = 0;
  char *end;
  const long value = strtol(buf, &end, 0);
  // -1 means no limit and 1 to 0x7fffffff is a number of submissions. Anything else, such as 0, -2
  // or text without a number, turns dumping off.
  if (end != buf && value == -1) {
    output->trigger_count = -1;
    zuna_log(ZUNA_LOG_INFO, TAG, "[zp_rd_output] %s trigger enabling RD dumps until disabled", output->name);
  } else if (end != buf && value > 0 && value <= 0x7fffffff) {
    output->trigger_count = int(value);
    zuna_log(ZUNA_LOG_INFO, TAG, "[zp_rd_output] %s trigger enabling RD dumps for next %u submissions", output->name,
             unsigned(value));
  } else {
    output->trigger_count = 0;
    zuna_log(ZUNA_LOG_INFO, TAG, "[zp_rd_output] %s trigger disabling RD dumps", output->name);
  }
}

bool zp_rd_output_begin(zp_rd_output *output, uint32_t frame, uint32_t submit) {
  if (!output->name) return false;
  if (zp_rd_dump_env.flags & ZP_RD_DUMP_TRIGGER) {
    zp_rd_output_update_trigger_count(output);
    if (output->trigger_count == 0) return false;
    // A count of 2 lets two submissions through and stops the third; -1 is not decremented. This
    // happens before the range check, so a submission the ranges reject still uses up one.
    if (output->trigger_count > 0) output->trigger_count--;
  }
  const bool have_frames = util_dynarray_num_elements(&output->frame_ranges, zp_rd_dump_range) != 0;
  const bool have_submits = util_dynarray_num_elements(&output->submit_ranges, zp_rd_dump_range) != 0;
  // One matching list is enough: with frames 3-4 and submission 10 set, submission 10 of frame 7
  // is dumped.
  if (have_frames || have_submits) {
    const bool take = (have_frames && in_ranges(&output->frame_ranges, frame)) ||
                      (have_submits && in_ranges(&output->submit_ranges, submit));
    if (!take) return false;
  }
  output->failed = false;
  if (output->combined) return true;
  char path[8192];
  // Numbers are padded to five digits, so frame 3 and submission 12 give
  // "_frame00003_submit00012.rd".
  if (frame == 0xffffffffu)
    snprintf(path, sizeof(path), "%s/%s_submit%.5d.rd", zp_rd_dump_env.path, output->name, int(submit));
  else
    snprintf(path, sizeof(path), "%s/%s_frame%.5d_submit%.5d.rd", zp_rd_dump_env.path, output->name, int(frame),
             int(submit));
  // A failed open still returns true; the first section write then finds no file, logs it and
  // drops the rest.
  output->file = open_output(path);
  return true;
}

void zp_rd_output_write_section(zp_rd_output *output, uint32_t type, const void *data, uint32_t size) {
  if (output->failed) return;
  // Records after a short one could not be told apart, so the first failed
  // write ends this submission's dump.
  const uint32_t head[2] = {type, size};
  if (output->file && write_all(output->file, head, sizeof(head)) && (!size || write_all(output->file, data, size)))
    return;
  int errnum = 0;
  zuna_log(ZUNA_LOG_ERROR, TAG, "[zp_rd_output] failed to write to compressed output: %s",
           output->file ? gzerror(output->file, &errnum) : "no output file");
  output->failed = true;
}

void zp_rd_output_end(zp_rd_output *output) {
  if (!output->file) return;
  if (output->combined) {
    // Closes this submission's gzip member; the next write starts another.
    gzflush(output->file, Z_FINISH);
  } else {
    gzclose(output->file);
    output->file = nullptr;
  }
}

void zp_rd_output_fini(zp_rd_output *output) {
  if (output->file) gzclose(output->file);
  output->file = nullptr;
  if (output->trigger_fd >= 0) {
    close(output->trigger_fd);
    // The path is built from the name, so the trigger file has to be unlinked before the name is
    // freed.
    char path[8192];
    trigger_path(output, path, sizeof(path));
    unlink(path);
    output->trigger_fd = -1;
  }
  free(output->name);
  output->name = nullptr;
  util_dynarray_fini(&output->frame_ranges);
  util_dynarray_fini(&output->submit_ranges);
}
