#ifndef QUORBIN_EXTRACTION_H
#define QUORBIN_EXTRACTION_H

// The system calls of an extraction: making the nodes, writing a file's
// data, giving each its owner, mode and times.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "image_format.h"

// Where the walk made a node on disk: the descriptor of its parent
// directory and its name there, and the node's own descriptor when the
// walk holds it open (-1 otherwise).  Every call on the node goes through
// these, so a name that someone else replaces by a link while the walk runs
// cannot redirect it.
struct created_node {
  int parent_fd;
  const char *name;
  int fd;
};

void restore_attributes(const created_node *where, const char *path, const cramfs_node *node);
// The same without a message: the step that failed, with errno, or
// ATTRIBUTES_SET; attribute_failed reports it as restore_attributes does.
enum { ATTRIBUTES_SET, OWNER_FAILED, MODE_FAILED, TIMES_FAILED };
int set_attributes(const created_node *where, const cramfs_node *node);
[[noreturn]] void attribute_failed(int step, const char *path);

// The directories the walk makes, each ours and private until its entries
// are made: they return a descriptor of the new directory, which makes its
// entries under it and carries its attribute calls.  make_extraction_root
// makes the extraction directory itself.  finish_directory gives one its
// attributes once its entries are made and closes it.
int make_directory(const char *path, int parent_fd, const char *name);
int make_extraction_root(const char *path);
void finish_directory(int fd, const char *path, const cramfs_node *node);
// How many of them are open: made and not yet finished.
uint64_t directories_open();

// A file's bytes written at `at`, the whole of them: 0, or errno
// (regular_file.cpp).
int write_at(int fd, const unsigned char *bytes, size_t length, uint64_t at);

// The descriptors the process may have while extracting (UINT64_MAX: no
// limit), for the files in flight: one is open for every directory on the
// walk path besides (tree.cpp).
uint64_t descriptor_limit();
// openat for the walk: a descriptor refused for want of descriptors, while
// files in flight hold some, is asked for again once they have settled.
int walk_openat(int dir_fd, const char *name, int flags, mode_t mode = 0);

#endif
