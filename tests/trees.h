#ifndef QUORBIN_TESTS_TREES_H
#define QUORBIN_TESTS_TREES_H

// Trees on both sides of an extraction: an entry of an image given an
// owner, and a description of a tree on disk, for a test that compares a
// tree with itself before and after a run, or two extractions of one
// image.

#include <cstdint>
#include <string>

#include "image_writer.h"

// `e` owned by `uid` and `gid` in the image.
image_writer::entry owned(image_writer::entry e, uint16_t uid, uint8_t gid);

// What describe_tree tells of each node.  Every node has its kind and
// permissions, its owner and group, a link its target, a device its number
// and any node but a directory its size.
struct tree_view {
  // A regular file's data: its bytes, a hash of them, or nothing beyond
  // the size.
  enum file_data { bytes, hash, size_only };
  file_data data = bytes;
  bool access_times = true;
  // The inode change time and the link count, which only a new link to a
  // node or moving it changes.
  bool change_times = false;
  // A directory's size and modification time and a link's times: the file
  // system's and the clock's, which two extractions of one image need not
  // share, while any entry made in a directory moves them.
  bool made_times = true;
};

// Every node from `path` down, one line each in the order of their sorted
// paths, the path relative to `path` ("." for itself; "absent" when it is
// not there).  Neither reading the files nor the directories moves their
// access times, so that two looks at an untouched tree agree.
std::string describe_tree(const std::string &path, const tree_view &view = {});

#endif
