// The system's one logger: a level, a tag and a printf-style message, sent to
// the sinks that ZUNA_LOG selects (the Android log by default).
#pragma once

#include <stdarg.h>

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

#ifndef ZUNA_LOG_TAG
#define ZUNA_LOG_TAG "ZUNA"
#endif

#define zuna_loge(fmt, ...) zuna_log(ZUNA_LOG_ERROR, (ZUNA_LOG_TAG), (fmt), ##__VA_ARGS__)
#define zuna_logw(fmt, ...) zuna_log(ZUNA_LOG_WARNING, (ZUNA_LOG_TAG), (fmt), ##__VA_ARGS__)
#define zuna_logi(fmt, ...) zuna_log(ZUNA_LOG_INFO, (ZUNA_LOG_TAG), (fmt), ##__VA_ARGS__)
#define zuna_logd(fmt, ...) zuna_log(ZUNA_LOG_DEBUG, (ZUNA_LOG_TAG), (fmt), ##__VA_ARGS__)
