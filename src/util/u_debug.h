// Typed reading of settings: booleans, numbers, flag lists and enable lists,
// and the printers that turn flag masks back into text.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// A flag table entry for parse_debug_string, parse_enable_string and
// dump_debug_control_string; a null name ends the table.
struct debug_control {
  const char *string;
  uint64_t flag;
};

// A flag table entry for debug_get_flags_option, debug_parse_flags_option and
// debug_dump_flags; a null name ends the table.
struct debug_flag_desc {
  const char *name;
  uint64_t value;
  const char *desc;
};

#define DEBUG_NAMED_VALUE(name, desc) {#name, name, desc}
#define DEBUG_NAMED_VALUE_END {nullptr, 0, nullptr}

const char *debug_get_option(const char *name, const char *dfault);
const char *debug_get_option_cached(const char *name, const char *dfault);

// 1/y/yes/t/true and 0/n/no/f/false in any letter case; anything else (and
// null) gives the default.
bool debug_parse_bool_option(const char *text, bool dfault);
bool debug_get_bool_option(const char *name, bool dfault);

// strtoll with base 0; the default for null or when no digit was read.
int64_t debug_parse_num_option(const char *text, int64_t dfault);
int64_t debug_get_num_option(const char *name, int64_t dfault);

// Words of letters, digits and '_' naming table entries; "all" and "help".
uint64_t debug_parse_flags_option(const char *name, const char *text,
                                  const struct debug_flag_desc *flags, uint64_t dfault);
uint64_t debug_get_flags_option(const char *name, const struct debug_flag_desc *flags,
                                uint64_t dfault);

// Words separated by ',', ' ' or '\n'; "a", "al" or "all" select every flag.
uint64_t parse_debug_string(const char *text, const struct debug_control *control);

// Starting from `dfault`, "+name" or "name" sets and "-name" clears flags;
// "all" sets or clears every bit.
uint64_t parse_enable_string(const char *text, uint64_t dfault, const struct debug_control *control);

// The value as table names joined by '|', with unnamed bits as hexadecimal.
// The text lives in the calling thread's buffer until its next call.
const char *debug_dump_flags(const struct debug_flag_desc *flags, uint64_t value);

// The names of the set flags joined by '|'; text that does not fit ends in "..".
void dump_debug_control_string(char *buf, size_t size, const struct debug_control *control,
                               uint64_t flags);

// Formats the message (at most 4095 characters) and hands it to os_log_message.
void _debug_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
