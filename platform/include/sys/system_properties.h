// System properties as the platform's C library offers them. On these machines
// the stand-in library (platform/properties) serves them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

// Copies the value of `name` (at most PROP_VALUE_MAX bytes with the NUL) into
// `value` and returns its length; an unset property gives "" and 0.
int __system_property_get(const char *name, char *value);

#ifdef __cplusplus
}
#endif
