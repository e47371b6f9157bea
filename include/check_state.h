#ifndef QUORBIN_CHECK_STATE_H
#define QUORBIN_CHECK_STATE_H

#include <cstdint>
#include <sys/types.h>

#include "image_format.h"

// The one program-wide record, living for the whole run.  The rule for
// state: what crosses phases or files is here (the command line, the
// image and its superblock, the layout bounds the walk gathers, which the
// end of the walk checks); what one file alone uses (the read window, the
// inflate stream and its output, the walk's path buffer and entry copy,
// the verified-file set, the image's status at the start) is private to
// that file.
//
// The folders depend one way: main on walk, walk on image, all three on
// include/, and include/ on nothing of the program's.
struct check_state {
  // The command line.
  const char *image_path;
  const char *image_path_shown;  // as messages on standard error show it
  int image_fd;
  int verbose;
  uint32_t block_size;  // 0 until the walk defaults it to the page size
  bool extract_requested;
  const char *extract_dir;  // "" when only testing

  // The image as the superblock phase found it.
  uint32_t image_length;
  cramfs_super super;  // host order, but its root stays as stored
  uint32_t super_start;
  bool big_endian;

  // The walk and the layout bounds it gathers.
  uid_t effective_uid;
  uint32_t dir_data_start;
  uint32_t dir_data_end;
  uint32_t file_data_start;
  uint32_t file_data_end;
  uint64_t dir_bytes_walked;  // every entry's bytes, to catch shared lists
};

extern check_state state;

// Whether the walk recreates the tree on disk, or only tests it.
inline bool extracting() { return state.extract_dir[0] != '\0'; }

// Where the filesystem ends: at the size its superblock states, or at the
// image's end for the old layout, which states none.
inline uint32_t filesystem_end() {
  return (state.super.flags & FLAG_LAYOUT_V2) ? state.super.size : state.image_length;
}

#endif
