/*
 * Filters messages by level and writes each one to the enabled sinks: a file or stderr, syslog and
 * the Android log. The first message runs zuna_log_init_once, which reads the options into shared
 * globals before any sink is used. Each sink formats the message for itself, in a stack buffer or,
 * when that is too small, in a heap block. The multiline and stream functions cut text into lines
 * and pass each to zuna_log.
 */
#include "util/log.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <threads.h>
#include <unistd.h>

#include <algorithm>

#include <android/log.h>

#include "util/os_misc.h"
#include "util/ralloc.h"
#include "util/u_debug.h"
#include "util/u_process.h"

namespace {

// The low byte holds the sinks and LOG_CONTROL_SINKS masks it. LOG_CONTROL_WAIT lies outside, so
// choosing only "wait" still gets the default sink.
enum {
  LOG_CONTROL_NULL = 0x1,
  LOG_CONTROL_FILE = 0x2,
  LOG_CONTROL_SYSLOG = 0x4,
  LOG_CONTROL_ANDROID = 0x8,
  LOG_CONTROL_WINDBG = 0x10,
  LOG_CONTROL_WAIT = 0x100,
  LOG_CONTROL_SINKS = 0xff,
};

const struct debug_control zuna_log_control_options[] = {
    {"null", LOG_CONTROL_NULL},     {"file", LOG_CONTROL_FILE},
    {"syslog", LOG_CONTROL_SYSLOG}, {"android", LOG_CONTROL_ANDROID},
    {"windbg", LOG_CONTROL_WINDBG}, {"wait", LOG_CONTROL_WAIT},
    {nullptr, 0},
};

enum {
  LOG_PREFIX_TAG = 0x1,
  LOG_PREFIX_LEVEL = 0x2,
};

const struct debug_flag_desc log_prefix_options[] = {
    {"tag", LOG_PREFIX_TAG, "include log tag"},
    {"level", LOG_PREFIX_LEVEL, "include log level"},
    DEBUG_NAMED_VALUE_END,
};

const char *const level_names[] = {"error", "warning", "info", "debug"};

// Written only by zuna_log_init_once, read by every message after it.
unsigned zuna_max_log_level = ZUNA_LOG_INFO;
uint64_t zuna_log_control;
uint64_t zuna_log_file_affixes;
FILE *zuna_log_file;
char invalid_level_text[128];

once_flag init_once = ONCE_FLAG_INIT;
once_flag invalid_level_once = ONCE_FLAG_INIT;

// A process name as one file-name component: no directory separators and no
// "..", and short enough for any template.
void sanitize_name(char *out, size_t size, const char *name) {
  size_t n = 0;
  for (const char *c = name ? name : ""; *c && n + 1 < size; c++) {
    // Both dots of a pair are replaced, since each looks at its neighbour in the input: "a..b"
    // becomes "a__b" while "a.b" stays. The c > name test prevents a read before the string.
    bool dotdot = *c == '.' && (c[1] == '.' || (c > name && c[-1] == '.'));
    out[n++] = (*c == '/' || dotdot) ? '_' : *c;
  }
  out[n] = '\0';
}

void open_log_file(void) {
  // The secure lookups give nothing to a set-id process, which must not
  // write files its caller names.
  FILE *file = nullptr;
  if (os_get_option_secure("ZUNA_LOG_FILE_AUTO")) {
    // The name is cut to 63 characters so that the path, at most 96, is never truncated; mkstemps
    // needs the XXXXXX and the 4-character ".log" intact.
    char name[64], path[128];
    sanitize_name(name, sizeof(name), util_get_process_name());
    snprintf(path, sizeof(path), "/tmp/zuna_%s_%d_XXXXXX.log", name, (int)getpid());
    int fd = mkstemps(path, 4);
    if (fd >= 0) {
      file = fdopen(fd, "w");
      if (!file) close(fd);
    }
  } else if (const char *path = os_get_option_secure("ZUNA_LOG_FILE")) {
    file = fopen(path, "we");
  }
  // An opened file enables the file sink even if ZUNA_LOG did not name it. Otherwise the sink, if
  // chosen, keeps writing to stderr.
  if (file) {
    zuna_log_file = file;
    zuna_log_control |= LOG_CONTROL_FILE;
  }
}

void zuna_log_init_once(void) {
  zuna_log_file = stderr;
  zuna_log_control = parse_debug_string(os_get_option("ZUNA_LOG"), zuna_log_control_options);
  // "null" counts as a sink here although nothing writes to it, so it suppresses the Android
  // default.
  if (!(zuna_log_control & LOG_CONTROL_SINKS)) zuna_log_control |= LOG_CONTROL_ANDROID;

  zuna_max_log_level = ZUNA_LOG_INFO;
  if (const char *level = os_get_option("ZUNA_LOG_LEVEL")) {
    // 4 is one past the last level and marks an unknown name. The warning has to wait for
    // zuna_log_v, because logging from here would re-enter call_once on init_once.
    zuna_max_log_level = 4;
    for (unsigned i = 0; i < 4; i++)
      if (strcmp(level, level_names[i]) == 0) zuna_max_log_level = i;
    if (zuna_max_log_level == 4) snprintf(invalid_level_text, sizeof(invalid_level_text), "%s", level);
  }

  zuna_log_file_affixes =
      debug_get_flags_option("ZUNA_LOG_PREFIX", log_prefix_options, LOG_PREFIX_TAG | LOG_PREFIX_LEVEL);

  open_log_file();

  if (zuna_log_control & LOG_CONTROL_SYSLOG) openlog(util_get_process_name(), LOG_PID | LOG_NDELAY, LOG_USER);
}

void warn_invalid_level(void) {
  zuna_log(ZUNA_LOG_WARNING, "ZUNA", "Invalid log level: \"%s\"", invalid_level_text);
}

// Appends formatted pieces to a fixed buffer, summing the length that they
// need even when they do not fit.
struct piece_writer {
  char *buf;
  size_t size;
  size_t used = 0;  // characters stored in buf
  size_t total = 0; // characters the whole text needs
  bool invalid = false;

  void add_v(const char *format, va_list va) {
    int n = vsnprintf(buf + used, size - used, format, va);
    if (n < 0) {
      invalid = true;
      return;
    }
    total += (size_t)n;
    // Stops short of the NUL, so used stays below size. With size 8, adding "abc" and then "defgh"
    // gives used 7 and total 8, which tells format_message that the text did not fit.
    used += std::min((size_t)n, size - used - 1);
  }
  void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    va_list va;
    va_start(va, format);
    add_v(format, va);
    va_end(va);
  }
};

void format_into(piece_writer &w, bool tag_prefix, bool level_prefix, bool newline,
                 enum zuna_log_level level, const char *tag, const char *format, va_list va) {
  if (tag_prefix) w.add("%s: ", tag);
  if (level_prefix) w.add("%s: ", level_names[level]);
  // vsnprintf consumes its list. The copy lets format_message run this twice and zuna_log_v hand
  // one va to several sinks.
  va_list copy;
  va_copy(copy, va);
  w.add_v(format, copy);
  va_end(copy);
  // Empty text gets a newline too. If the text was cut, this tests the last stored character, not
  // the real last one.
  if (newline && (w.used == 0 || w.buf[w.used - 1] != '\n')) w.add("\n");
}

// Formats a message into `buf` (1024 bytes), or into a heap block that the
// caller frees when it does not fit there.
char *format_message(char *buf, size_t size, bool tag_prefix, bool level_prefix, bool newline,
                     enum zuna_log_level level, const char *tag, const char *format, va_list va) {
  piece_writer w{buf, size};
  format_into(w, tag_prefix, level_prefix, newline, level, tag, format, va);
  if (w.invalid) {
    snprintf(buf, size, "%s", "invalid message format");
    return buf;
  }
  if (w.total < size) return buf;

  // The final newline is decided on the text that fitted; leave room for it.
  size_t heap_size = w.total + 2;
  char *heap = static_cast<char *>(malloc(heap_size));
  if (!heap) {
    // Cut text fills the buffer, so these four bytes, NUL included, replace its end.
    memcpy(buf + size - 4, "...", 4);
    return buf;
  }
  piece_writer hw{heap, heap_size};
  format_into(hw, tag_prefix, level_prefix, newline, level, tag, format, va);
  return heap;
}

void log_file(enum zuna_log_level level, const char *tag, const char *format, va_list va) {
  char buf[1024];
  char *msg = format_message(buf, sizeof(buf), zuna_log_file_affixes & LOG_PREFIX_TAG,
                             zuna_log_file_affixes & LOG_PREFIX_LEVEL, true, level, tag, format, va);
  fputs(msg, zuna_log_file);
  fflush(zuna_log_file);
  if (msg != buf) free(msg);
}

void log_syslog(enum zuna_log_level level, const char *tag, const char *format, va_list va) {
  static const int priorities[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
  char buf[1024];
  char *msg = format_message(buf, sizeof(buf), true, false, false, level, tag, format, va);
  // Passing the text through "%s" keeps percent signs in it from being read as conversions.
  syslog(priorities[level], "%s", msg);
  if (msg != buf) free(msg);
}

void log_android(enum zuna_log_level level, const char *tag, const char *format, va_list va) {
  char buf[1024];
  char *msg = format_message(buf, sizeof(buf), false, false, false, level, tag, format, va);
  // Android priorities fall by one per step from error to debug, so subtracting the level maps all
  // four.
  __android_log_write(ANDROID_LOG_ERROR - (int)level, tag, msg);
  if (msg != buf) free(msg);
  if (zuna_log_control & LOG_CONTROL_WAIT) sched_yield();
}

} // namespace

void zuna_log_v(enum zuna_log_level level, const char *tag, const char *format, va_list va) {
  call_once(&init_once, zuna_log_init_once);
  if (__atomic_load_n(&zuna_max_log_level, __ATOMIC_RELAXED) >= 4) {
    call_once(&invalid_level_once, [] {
      // The valid level is stored before the warning is logged. That nested zuna_log call would
      // otherwise find 4 again and enter call_once on the flag it is already running under.
      __atomic_store_n(&zuna_max_log_level, ZUNA_LOG_INFO, __ATOMIC_RELAXED);
      warn_invalid_level();
    });
  }
  // The limit is now at most 3, so a level that passes is a valid index into level_names and
  // priorities. A negative level turns into a huge unsigned value and is dropped.
  if ((unsigned)level > __atomic_load_n(&zuna_max_log_level, __ATOMIC_RELAXED)) return;
  if (zuna_log_control & LOG_CONTROL_FILE) log_file(level, tag, format, va);
  if (zuna_log_control & LOG_CONTROL_SYSLOG) log_syslog(level, tag, format, va);
  if (zuna_log_control & LOG_CONTROL_ANDROID) log_android(level, tag, format, va);
}

void zuna_log(enum zuna_log_level level, const char *tag, const char *format, ...) {
  va_list va;
  va_start(va, format);
  zuna_log_v(level, tag, format, va);
  va_end(va);
}

void _zuna_log_multiline(enum zuna_log_level level, const char *tag, const char *text) {
  // Newlines are overwritten with NULs below, which needs a writable copy.
  char *copy = strdup(text);
  if (!copy) return;
  char *line = copy;
  for (char *nl; (nl = strchr(line, '\n')); line = nl + 1) {
    *nl = '\0';
    zuna_log(level, tag, "%s", line);
  }
  free(copy);
}

struct zuna_log_stream *_zuna_log_stream_create(enum zuna_log_level level, const char *tag) {
  auto *stream = ralloc(nullptr, struct zuna_log_stream);
  if (!stream) return nullptr;
  // The text is a ralloc child of the stream, so freeing the stream frees both. The tag is only
  // pointed to and must outlive the stream.
  stream->msg = ralloc_strdup(stream, "");
  stream->tag = tag;
  stream->pos = 0;
  stream->level = level;
  if (!stream->msg) {
    ralloc_free(stream);
    return nullptr;
  }
  return stream;
}

void zuna_log_stream_printf(struct zuna_log_stream *stream, const char *format, ...) {
  if (!stream || !stream->msg) return;
  // Pending text holds no newline, so the search can start where the new text begins.
  size_t old_pos = stream->pos;
  va_list va;
  va_start(va, format);
  bool ok = ralloc_vasprintf_rewrite_tail(&stream->msg, &stream->pos, format, va);
  va_end(va);
  if (!ok) return;

  // The first line still starts at the pending text. With "ab" pending, adding "c\nde\nf" logs
  // "abc" and "de", then moves "f" to the front and sets pos to 1.
  char *line = stream->msg;
  bool logged = false;
  for (char *nl; (nl = strchr(stream->msg + old_pos, '\n'));) {
    *nl = '\0';
    zuna_log(stream->level, stream->tag, "%s", line);
    line = nl + 1;
    old_pos = (size_t)(line - stream->msg);
    logged = true;
  }
  if (logged) {
    size_t rest = strlen(line);
    memmove(stream->msg, line, rest + 1);
    stream->pos = rest;
  }
}
