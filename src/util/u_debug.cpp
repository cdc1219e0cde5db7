/*
 * Turns the text of named settings into booleans, numbers and flag masks, and masks back into
 * text. The typed readers fetch a setting with os_get_option and pass it to a parser that works on
 * plain text, so the parsers can also be used alone. Null text means unset and gives the caller's
 * default, or 0 in parse_debug_string. Flag tables are walked up to the entry with a null name, so
 * a table must end with one.
 */
#include "util/u_debug.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "util/os_misc.h"

void _debug_printf(const char *format, ...) {
  // Each call formats into its own buffer, so concurrent callers never mix
  // their text.
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  os_log_message(buf);
}

const char *debug_get_option(const char *name, const char *dfault) {
  const char *value = os_get_option(name);
  return value ? value : dfault;
}

const char *debug_get_option_cached(const char *name, const char *dfault) {
  const char *value = os_get_option_cached(name);
  return value ? value : dfault;
}

// The whole text has to match, so "on" or "1 " gives the default.
bool debug_parse_bool_option(const char *text, bool dfault) {
  if (!text) return dfault;
  static const char *const falses[] = {"0", "n", "no", "f", "false"};
  static const char *const trues[] = {"1", "y", "yes", "t", "true"};
  for (const char *s : falses)
    if (strcasecmp(text, s) == 0) return false;
  for (const char *s : trues)
    if (strcasecmp(text, s) == 0) return true;
  return dfault;
}

bool debug_get_bool_option(const char *name, bool dfault) {
  return debug_parse_bool_option(os_get_option(name), dfault);
}

// Base 0 reads "0x10" as 16 and "010" as 8. Text after the number is ignored, so "12abc" gives 12,
// and strtoll clamps values that are out of range.
int64_t debug_parse_num_option(const char *text, int64_t dfault) {
  if (!text) return dfault;
  char *end;
  long long value = strtoll(text, &end, 0);
  return end == text ? dfault : (int64_t)value;
}

int64_t debug_get_num_option(const char *name, int64_t dfault) {
  return debug_parse_num_option(os_get_option(name), dfault);
}

namespace {

// isalnum is undefined for most negative values, which a plain char may hold, hence the cast.
bool is_word_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

// Whether `text`, cut into words at every character that is not a letter,
// digit or underscore, holds `name` as a whole word.
bool has_word(const char *text, const char *name) {
  size_t len = strlen(name);
  // Trailing separators leave an empty last word, which an empty name would match.
  if (!len) return false;
  for (const char *s = text; *s;) {
    while (*s && !is_word_char(*s)) s++;
    const char *start = s;
    while (*s && is_word_char(*s)) s++;
    if ((size_t)(s - start) == len && memcmp(start, name, len) == 0) return true;
  }
  return false;
}

} // namespace

uint64_t debug_parse_flags_option(const char *name, const char *text,
                                  const struct debug_flag_desc *flags, uint64_t dfault) {
  if (!text) return dfault;
  if (strcmp(text, "help") == 0) {
    int width = 0;
    for (const debug_flag_desc *f = flags; f->name; f++) width = std::max(width, (int)strlen(f->name));
    _debug_printf("%s: help for %s:\n", "debug_parse_flags_option", name);
    for (const debug_flag_desc *f = flags; f->name; f++)
      _debug_printf("| %*s [0x%0*lx]%s%s\n", width, f->name, 16, (unsigned long)f->value,
                    f->desc ? " " : "", f->desc ? f->desc : "");
    return dfault;
  }
  // From here on the text replaces dfault instead of adding to it.
  if (!flags->name || !*text) return 0;
  uint64_t result = 0;
  // Special only as the whole text; in "all,x" it is a word like the others and needs a table
  // entry of that name.
  if (strcmp(text, "all") == 0) {
    for (const debug_flag_desc *f = flags; f->name; f++) result |= f->value;
    return result;
  }
  for (const debug_flag_desc *f = flags; f->name; f++)
    if (has_word(text, f->name)) result |= f->value;
  return result;
}

uint64_t debug_get_flags_option(const char *name, const struct debug_flag_desc *flags,
                                uint64_t dfault) {
  return debug_parse_flags_option(name, os_get_option(name), flags, dfault);
}

uint64_t parse_debug_string(const char *text, const struct debug_control *control) {
  uint64_t flags = 0;
  if (!text || !control->string) return 0;
  for (const char *s = text; *s;) {
    size_t n = strcspn(s, ", \n");
    if (n) {
      for (const debug_control *c = control; c->string; c++) {
        if ((strlen(c->string) == n && memcmp(s, c->string, n) == 0) ||
            (n <= 3 && strncmp(s, "all", n) == 0))
          flags |= c->flag;
      }
    }
    s += n;
    // Steps over the separator but not the terminator, which would send the loop past the end of
    // the text.
    if (*s) s++;
  }
  return flags;
}

uint64_t parse_enable_string(const char *text, uint64_t dfault, const struct debug_control *control) {
  if (!text) return dfault;
  // Tokens act from left to right, so their order matters. With a = 1, b = 2 and a default of 1,
  // "-a,b" goes from 1 to 0 to 2, while "-all,a" ends at 1.
  uint64_t flags = dfault;
  for (const char *s = text; *s;) {
    bool enable = true;
    if (*s == '+' || *s == '-') {
      enable = *s == '+';
      s++;
    }
    size_t n = strcspn(s, ", \n");
    if (n) {
      if (strncmp(s, "all", 3) == 0) {
        flags = enable ? ~UINT64_C(0) : 0;
      } else {
        for (const debug_control *c = control; c->string; c++) {
          if (strlen(c->string) == n && memcmp(s, c->string, n) == 0)
            flags = enable ? flags | c->flag : flags & ~c->flag;
        }
      }
    }
    s += n;
    if (*s) s++;
  }
  return flags;
}

const char *debug_dump_flags(const struct debug_flag_desc *flags, uint64_t value) {
  static thread_local char output[4096];
  static thread_local char rest[256];
  output[0] = '\0';
  bool first = true;
  for (const debug_flag_desc *f = flags; f->name; f++) {
    // An entry is printed only when all its bits are still set. Bits are removed once named, so a
    // combined flag must come before its parts in the table to appear. With a = 1, b = 2 and value
    // 7 the text is "a|b|0x00000004".
    if ((f->value & value) != f->value) continue;
    if (!first) strncat(output, "|", sizeof(output) - strlen(output) - 1);
    first = false;
    strncat(output, f->name, sizeof(output) - strlen(output) - 1);
    value &= ~f->value;
  }
  if (value) {
    if (!first) strncat(output, "|", sizeof(output) - strlen(output) - 1);
    snprintf(rest, sizeof(rest), "0x%08lx", (unsigned long)value);
    strncat(output, rest, sizeof(output) - strlen(output) - 1);
    first = false;
  }
  if (first) snprintf(output, sizeof(output), "0");
  return output;
}

void dump_debug_control_string(char *buf, size_t size, const struct debug_control *control,
                               uint64_t flags) {
  if (!size) return;
  buf[0] = '\0';
  size_t off = 0;
  auto put = [&](const char *fmt, auto arg) {
    int n = snprintf(buf + off, size - off, fmt, arg);
    // snprintf returns the length it needed, so n reaching the space left means the text was cut.
    // The two dots and their terminator then replace the last three bytes: with size 8,
    // "alpha|beta" becomes "alpha..".
    if (n < 0 || (size_t)n >= size - off) {
      if (size >= 3) memcpy(buf + size - 3, "..", 3);
      return false;
    }
    off += (size_t)n;
    return true;
  };
  for (const debug_control *c = control; c->string; c++) {
    // One shared bit is enough here, while debug_dump_flags wants all of an entry's bits.
    if (!(c->flag & flags)) continue;
    if (!put(off ? "|%s" : "%s", c->string)) return;
    flags &= ~c->flag;
  }
  if (flags) put(off ? "|0x%lx" : "0x%lx", (unsigned long)flags);
}
