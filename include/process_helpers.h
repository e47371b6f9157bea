#ifndef QUORBIN_PROCESS_HELPERS_H
#define QUORBIN_PROCESS_HELPERS_H

#include <cstddef>

// Both end the run with EXIT_OPERATIONAL_ERROR when memory cannot be had,
// so callers never test their results.
void *checked_alloc(size_t size);
void *checked_alloc_zeroed(size_t size);
int checked_format(char **result, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The CPUs the process may run on, 1 when they cannot be told.
unsigned usable_cpus();

#endif
