// The built-in per-application option tables, compiled from ucfconf.txt.
#pragma once

#include <stdint.h>

struct ucfconf_option {
  const char *name;
  const char *value; // parsed with the option's type when the row applies
};

struct ucfconf_engine {
  const char *engine_name_match; // extended regular expression, searched
  const char *engine_versions;   // "min:max" or null
  uint32_t option_count;
  const ucfconf_option *options;
};

struct ucfconf_application {
  const char *name; // a label, never matched
  // The first of these that is given decides whether the row applies; a row
  // with none applies to every application.
  const char *executable;
  const char *executable_regexp;
  const char *blake3;
  const char *application_name_match;
  const char *application_versions; // "min:max", checked independently
  uint32_t option_count;
  const ucfconf_option *options;
};

struct ucfconf_device {
  const char *driver; // null matches any driver
  const char *device; // null matches any device
  uint64_t engine_count;
  const ucfconf_engine *engines;
  uint64_t application_count;
  const ucfconf_application *applications;
};

extern const ucfconf_device ucfconf_devices[];
extern const unsigned ucfconf_device_count;
