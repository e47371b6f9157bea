#ifndef QUORBIN_FUZZ_DRIVER_FILES_H
#define QUORBIN_FUZZ_DRIVER_FILES_H

#include <cstddef>

// The file chores of the fuzz drivers.

// The longest input a driver reads; the rest of a longer one is ignored.
constexpr size_t INPUT_LIMIT = 16u << 20;

// Removes what a run left below `parent`, whatever modes it gave; never
// follows a link that it made.
void remove_tree(int parent, const char *name);

// Makes the folder a run works in: VORNDEL_FUZZ_FOLDER, emptied first, when
// it is set, else a new one in the temporary directory.  A campaign names
// one folder per fuzzer instance, so that what a run killed for its time
// left behind goes with the next run instead of piling up.  False, with a
// message, when it cannot be made.
bool make_run_folder(char *folder, size_t size);

// The input's bytes, in a buffer of the driver's that the next call reuses.
bool read_input(const char *path, unsigned char **bytes, size_t *length);

// Creates `path` (which must not exist) with exactly these bytes.
bool write_all(const char *path, const unsigned char *bytes, size_t length);

#endif
