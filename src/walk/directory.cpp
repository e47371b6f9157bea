#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "check_state.h"
#include "engine.h"
#include "exit_status.h"
#include "extraction.h"
#include "nls.h"
#include "process_helpers.h"
#include "walk.h"
#include "walk_messages.h"

// The path of the node being walked, one buffer for the whole walk: each
// directory writes its entries' names after its own path, so the walk holds
// one path, not one copy a level.  Paths have no limit of their own (every
// call of an extraction goes through the parent's descriptor), so the buffer
// grows with the deepest path; path_length is that of the path it holds.
static char *path_buffer;
static size_t path_capacity;
static size_t path_length;

// A copy of the entry list from the entry last read on: the walk comes back
// to a directory's list after each child, whose data has displaced the
// list's window meanwhile.  The bytes are those the window held.
constexpr uint32_t ENTRY_COPY_SIZE = 4096;
static unsigned char entry_copy[ENTRY_COPY_SIZE];
static uint32_t entry_copy_start;
static uint32_t entry_copy_length;  // 0: nothing copied

void prepare_directory_walk() {
  path_capacity = 0;
  path_length = 0;
  entry_copy_length = 0;
}

void end_directory_walk() {
  free(path_buffer);
  path_buffer = nullptr;
  path_capacity = 0;
}

// Room for the path of `length` bytes, a separator, the longest name and a
// terminator; the buffer may move, and is returned.
static char *make_path_room(size_t length) {
  size_t needed = length + 1 + MAX_NAME_SIZE + 1;
  if (needed <= path_capacity)
    return path_buffer;
  size_t capacity = path_capacity < 4096 ? 4096 : path_capacity;
  while (capacity < needed)
    capacity *= 2;
  auto *grown = static_cast<char *>(checked_alloc(capacity));
  if (path_buffer != nullptr)
    memcpy(grown, path_buffer, path_capacity);
  free(path_buffer);
  path_buffer = grown;
  path_capacity = capacity;
  return grown;
}

static const unsigned char *read_entry_bytes(uint32_t offset, uint32_t length) {
  if (offset >= entry_copy_start &&
      uint64_t(offset - entry_copy_start) + length <= entry_copy_length)
    return entry_copy + (offset - entry_copy_start);
  // The window holds more than a record and the longest name from here.
  const unsigned char *bytes = read_window(offset);
  uint32_t held = window_bytes_from(offset);
  entry_copy_length = held < ENTRY_COPY_SIZE ? held : ENTRY_COPY_SIZE;
  entry_copy_start = offset;
  memcpy(entry_copy, bytes, entry_copy_length);
  return entry_copy;
}

static cramfs_node read_node(uint32_t offset) {
  cramfs_node node;
  node_to_host(state.big_endian, read_entry_bytes(offset, NODE_SIZE), &node);
  return node;
}

// A name is one component of a path and may not lead out of its directory.
static bool name_is_component(const char *name) {
  return strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The root's empty path while only testing shows as "/", as in the
// listing.  The buffer holds the directory's path for `length` bytes.
static const char *directory_shown(size_t length) {
  path_buffer[length] = '\0';
  return shown_name(stderr, length == 0 ? "/" : path_buffer);
}

// The checksum covers the filesystem up to the size that the superblock
// states, and every entry of a sound image lies inside it; an entry past
// that end is made of bytes that nothing vouches for.  The old layout states
// no size to hold the entries to.  The buffer holds the directory's path for
// `length` bytes.
static void check_entry_end(uint64_t end, size_t length) {
  if (!(state.super.flags & FLAG_LAYOUT_V2) || end <= state.super.size)
    return;
  walk_errx(EXIT_ERRORS_LEFT,
            _("directory entry ends past the end of the filesystem (%lu > %lu): %s"),
            static_cast<unsigned long>(end), static_cast<unsigned long>(state.super.size),
            directory_shown(length));
}

// Makes the directory when extracting; returns the descriptor to make its
// entries under, or -1 when only testing.
static int make_walked_directory(const char *path, int parent_fd, const char *name) {
  if (!extracting())
    return -1;
  if (path == state.extract_dir)
    return make_extraction_root(path);
  return make_directory(path, parent_fd, name);
}

// Once its last entry is made, the directory gets its owner, mode and
// times.  With workers, files below it may still be in flight: it waits,
// like they do, until everything before it has settled, so that it is
// handed to its stored owner only once nothing more is made in it.  The
// buffer holds its path for `length` bytes.
static void finish_walked_directory(int fd, size_t length, const cramfs_node *node) {
  path_buffer[length] = '\0';
  if (file_jobs_running() && defer_directory(fd, path_buffer, node))
    return;
  // Nothing is in flight, or its path does not fit beside what is.
  settle_walk();
  finish_directory(fd, path_buffer, node);
}

// Walks the entry at `entry` of the directory whose path the buffer holds
// for `length` bytes, made under `dir_fd`; returns the bytes the entry
// takes.  The entry's name follows the directory's path in the buffer,
// which may move as the walk below grows it.
static uint32_t walk_entry(uint32_t entry, size_t length, int dir_fd) {
  check_entry_end(uint64_t(entry) + NODE_SIZE, length);
  cramfs_node child = read_node(entry);
  uint32_t name_size = child.name_length * 4;
  check_entry_end(uint64_t(entry) + NODE_SIZE + name_size, length);
  char *child_name = path_buffer + length + 1;
  memcpy(child_name, read_entry_bytes(entry + NODE_SIZE, name_size), name_size);
  child_name[name_size] = '\0';
  if (name_size == 0)
    walk_errx(EXIT_ERRORS_LEFT, "%s", _("filename length is zero"));
  size_t name_length = strlen(child_name);
  if (name_size - name_length > 3)
    walk_errx(EXIT_ERRORS_LEFT, "%s", _("bad filename length"));
  // Entry lists never overlap in a sound image, so all of them together
  // fit in the filesystem; more means lists shared between directories,
  // whose walk could take exponential time.
  state.dir_bytes_walked += NODE_SIZE + name_size;
  if (state.dir_bytes_walked > filesystem_end())
    walk_errx(EXIT_ERRORS_LEFT, _("directory entries exceed the image: %s"),
              directory_shown(length));
  note_record_walked();
  if (extracting() && !name_is_component(child_name))
    walk_errx(EXIT_ERRORS_LEFT, _("invalid filename: %s"), shown_name(stderr, path_buffer));

  path_length = length + 1 + name_length;
  walk_node(path_buffer, &child, dir_fd, child_name);

  uint32_t next = entry + NODE_SIZE + name_size;
  if (next > state.dir_data_end)
    state.dir_data_end = next;
  return NODE_SIZE + name_size;
}

// `path` is the extraction directory for the root, else the path in the
// walk's buffer, whose length its parent left in path_length.
void check_directory(const char *path, const cramfs_node *node, int parent_fd, const char *name) {
  check_stack_room(path);
  bool path_in_buffer = path_buffer != nullptr && path == path_buffer;
  size_t length = path_in_buffer ? path_length : strlen(path);
  auto count = static_cast<int32_t>(node->size);
  uint32_t entry = node->offset * 4;

  if (entry != 0 && count != 0)
    check_data_start(entry, path);
  if (entry != 0) {
    if (entry < state.dir_data_start)
      state.dir_data_start = entry;
  } else if (count != 0) {
    walk_errx(EXIT_ERRORS_LEFT, _("directory inode has zero offset and non-zero size: %s"),
              shown_name(stderr, path));
  }
  // An entry list that is already being walked above us is a loop.
  bool has_entries = count != 0;
  if (has_entries && !enter_entry_list(entry))
    walk_errx(EXIT_ERRORS_LEFT, _("directory loop: %s"), shown_name(stderr, path));

  if (state.verbose > 0)
    list_node('d', node, path);
  int dir_fd = make_walked_directory(path, parent_fd, name);

  // From here on the entries' names follow the path in the buffer, which
  // may move as it grows: `path` and `name` are not used again.
  char *buffer = make_path_room(length);
  if (!path_in_buffer)
    memcpy(buffer, path, length);  // NOLINT(bugprone-not-null-terminated-result): a name follows
  buffer[length] = '/';

  uint32_t first_entry = entry;
  while (count != 0) {
    uint32_t taken = walk_entry(entry, length, dir_fd);
    count -= static_cast<int32_t>(taken);
    entry += taken;
    if (count <= 0)
      break;
  }
  if (has_entries)
    leave_entry_list(first_entry);
  if (dir_fd >= 0)
    finish_walked_directory(dir_fd, length, node);
}
