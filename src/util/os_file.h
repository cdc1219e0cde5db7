// Whole-file reading and descriptor duplication.
#pragma once

#include <stddef.h>

// The whole file in a new malloc'd buffer with a NUL after the contents;
// *size (optional) receives the byte count. Null with errno on failure.
char *os_read_file(const char *path, size_t *size);

// A close-on-exec duplicate numbered 3 or above, or -1.
int os_dupfd_cloexec(int fd);
