#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <err.h>

#include "exit_status.h"
#include "process_helpers.h"

// The two allocation messages stay untranslated: looking a text up may
// itself need memory that is not there.

void *checked_alloc(size_t size) {
  void *memory = malloc(size);
  if (memory != nullptr || size == 0)
    return memory;
  err(EXIT_OPERATIONAL_ERROR, "cannot allocate %zu bytes", size);
}

// Large zeroed requests come as untouched pages, which cost no memory
// until they are written.
void *checked_alloc_zeroed(size_t size) {
  void *memory = calloc(size, 1);
  if (memory != nullptr || size == 0)
    return memory;
  err(EXIT_OPERATIONAL_ERROR, "cannot allocate %zu bytes", size);
}

int checked_format(char **result, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int length = vasprintf(result, format, args);
  va_end(args);
  if (length < 0)
    err(EXIT_OPERATIONAL_ERROR, "cannot allocate string");
  return length;
}
