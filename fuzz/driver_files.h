#ifndef QUORBIN_FUZZ_DRIVER_FILES_H
#define QUORBIN_FUZZ_DRIVER_FILES_H

#include <cstddef>

// The file chores of the fuzz drivers.

// The longest input a driver reads; the rest of a longer one is ignored.
constexpr size_t INPUT_LIMIT = 16u << 20;

// Removes what a run left below `parent`, whatever modes it gave; never
// follows a link that it made.
void remove_tree(int parent, const char *name);

// The input's bytes, in a buffer of the driver's that the next call reuses.
bool read_input(const char *path, unsigned char **bytes, size_t *length);

// Creates `path` (which must not exist) with exactly these bytes.
bool write_all(const char *path, const unsigned char *bytes, size_t length);

#endif
