// Control of the system-property stand-in, for tests and the command line.
// Properties start from the file named by OMBREL_PROPERTIES_FILE ("name=value"
// lines, '#' starts a comment), read on first use; tests change them here.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Sets `name` to `value`; a null value removes it. Returns 0, or -1 when the
// name or value is too long for a property.
int ombrel_property_set(const char *name, const char *value);
// Removes every property, including those read from the file.
void ombrel_property_clear(void);

#ifdef __cplusplus
}
#endif
