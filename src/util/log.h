// The system's one logger: a level, a tag and a printf-style message, sent to
// the sinks that ZUNA_LOG selects (the Android log by default).
#pragma once

#include <stdarg.h>
#include <stddef.h>

enum zuna_log_level {
  ZUNA_LOG_ERROR,
  ZUNA_LOG_WARNING,
  ZUNA_LOG_INFO,
  ZUNA_LOG_DEBUG,
};

void zuna_log(enum zuna_log_level level, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void zuna_log_v(enum zuna_log_level level, const char *tag, const char *format, va_list va);

// Logs every newline-terminated line of `text` as its own message; a last
// line without a newline is dropped.
void _zuna_log_multiline(enum zuna_log_level level, const char *tag, const char *text);

// A line-buffered log: text is appended with zuna_log_stream_printf and every
// completed line is logged as its own message. Free it with ralloc_free; an
// unfinished last line is then dropped.
struct zuna_log_stream {
  char *msg;
  const char *tag;
  size_t pos; // length of the pending text
  enum zuna_log_level level;
};

struct zuna_log_stream *_zuna_log_stream_create(enum zuna_log_level level, const char *tag);
void zuna_log_stream_printf(struct zuna_log_stream *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#ifndef ZUNA_LOG_TAG
#define ZUNA_LOG_TAG "ZUNA"
#endif

#define zuna_loge(fmt, ...) zuna_log(ZUNA_LOG_ERROR, (ZUNA_LOG_TAG), (fmt), ##__VA_ARGS__)
#define zuna_logw(fmt, ...) zuna_log(ZUNA_LOG_WARNING, (ZUNA_LOG_TAG), (fmt), ##__VA_ARGS__)
#define zuna_logi(fmt, ...) zuna_log(ZUNA_LOG_INFO, (ZUNA_LOG_TAG), (fmt), ##__VA_ARGS__)
#define zuna_logd(fmt, ...) zuna_log(ZUNA_LOG_DEBUG, (ZUNA_LOG_TAG), (fmt), ##__VA_ARGS__)

#define zuna_log_streame() _zuna_log_stream_create(ZUNA_LOG_ERROR, (ZUNA_LOG_TAG))
#define zuna_log_streamw() _zuna_log_stream_create(ZUNA_LOG_WARNING, (ZUNA_LOG_TAG))
#define zuna_log_streami() _zuna_log_stream_create(ZUNA_LOG_INFO, (ZUNA_LOG_TAG))
#define zuna_log_streamd() _zuna_log_stream_create(ZUNA_LOG_DEBUG, (ZUNA_LOG_TAG))
