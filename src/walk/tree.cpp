#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check_state.h"
#include "exit_status.h"
#include "nls.h"
#include "process_helpers.h"
#include "walk.h"

// The longest path the system can name; the bound also keeps the walk's
// depth (2048 levels at most) in check.
constexpr size_t PATH_LIMIT = 4096;

// The path of the node being walked, one buffer for the whole walk: each
// directory writes its entries' names after its own path, so the walk
// holds one path, not one copy of it per level, however deep the tree.
static char *walk_buffer = nullptr;

// The directories on the current walk path, innermost first: an entry list
// that is already being walked above us is a loop.
struct walk_frame {
  const walk_frame *up;
  uint32_t entries;
};
static const walk_frame *walk_path = nullptr;

// A copy of the entry list from the entry last read on: the walk comes
// back to a directory's list after each child, whose data has displaced
// the list's window meanwhile, and would load that window again for every
// entry.  The bytes are those the window held, as the image does not
// change under the walk.
constexpr uint32_t ENTRY_COPY_SIZE = 4096;
static unsigned char entry_copy[ENTRY_COPY_SIZE];
static uint32_t entry_copy_start;
static uint32_t entry_copy_length;  // 0: nothing copied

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

// The checksum covers the filesystem up to the size that the superblock
// states, and every entry of a sound image lies inside it; an entry past
// that end is made of bytes that nothing vouches for.  The old layout
// states no size to hold the entries to.  `buffer` holds the directory's
// path for `length` bytes.
static void check_entry_end(uint64_t end, char *buffer, size_t length) {
  if (!(state.super.flags & FLAG_LAYOUT_V2) || end <= state.super.size)
    return;
  buffer[length] = '\0';
  walk_errx(EXIT_ERRORS_LEFT, _("directory entry ends past the end of the filesystem (%lu > %lu): %s"),
       static_cast<unsigned long>(end), static_cast<unsigned long>(state.super.size), shown_name(stderr, buffer));
}

static void walk_node(const char *path, const cramfs_node *node, int parent_fd,
                      const char *name);

static void walk_directory(const char *path, const cramfs_node *node, int parent_fd,
                           const char *name) {
  size_t length = strlen(path);
  auto count = static_cast<int32_t>(node->size);
  uint32_t entry = node->offset * 4;

  if (entry != 0) {
    if (entry < state.dir_data_start)
      state.dir_data_start = entry;
  } else if (count != 0) {
    walk_errx(EXIT_ERRORS_LEFT, _("directory inode has zero offset and non-zero size: %s"),
         shown_name(stderr, path));
  }
  for (const walk_frame *frame = walk_path; frame != nullptr && count != 0; frame = frame->up)
    if (frame->entries == entry)
      walk_errx(EXIT_ERRORS_LEFT, _("directory loop: %s"), shown_name(stderr, path));

  if (state.verbose > 0)
    list_node('d', node, path);
  int dir_fd = -1;
  if (extracting()) {
    int attribute_fd;
    char *root_name = nullptr;
    if (path == state.extract_dir) {
      dir_fd = attribute_fd = make_extraction_root(path, node, &parent_fd, &root_name);
      name = root_name;
    } else {
      dir_fd = make_directory(path, node, parent_fd, name, &attribute_fd);
    }
    created_node where = {parent_fd, name, attribute_fd};
    restore_attributes(&where, path, node);
    if (root_name != nullptr) {
      close(parent_fd);
      free(root_name);
    }
  }

  // From here on the entries' names follow the path in the buffer, so
  // `path` and `name` (both in it but for the root) end there no longer.
  char *buffer = walk_buffer;
  if (path != buffer)
    memcpy(buffer, path, length);  // NOLINT(bugprone-not-null-terminated-result): a name follows
  buffer[length] = '/';
  char *child_name = buffer + length + 1;

  walk_frame frame = {walk_path, entry};
  walk_path = &frame;
  while (count != 0) {
    check_entry_end(uint64_t(entry) + NODE_SIZE, buffer, length);
    cramfs_node child = read_node(entry);
    uint32_t name_size = child.name_length * 4;
    check_entry_end(uint64_t(entry) + NODE_SIZE + name_size, buffer, length);
    count -= static_cast<int32_t>(NODE_SIZE + name_size);
    memcpy(child_name, read_entry_bytes(entry + NODE_SIZE, name_size), name_size);
    child_name[name_size] = '\0';
    if (name_size == 0)
      walk_errx(EXIT_ERRORS_LEFT, "%s", _("filename length is zero"));
    size_t name_length = strlen(child_name);
    if (name_size - name_length > 3)
      walk_errx(EXIT_ERRORS_LEFT, "%s", _("bad filename length"));
    // Entry lists never overlap in a sound image, so all of them together
    // fit in it; more means lists shared between directories, whose walk
    // could take exponential time.
    state.dir_bytes_walked += NODE_SIZE + name_size;
    if (state.dir_bytes_walked > state.image_length) {
      buffer[length] = '\0';
      walk_errx(EXIT_ERRORS_LEFT, _("directory entries exceed the image: %s"), shown_name(stderr, path));
    }
    if (length + 1 + name_length >= PATH_LIMIT)
      walk_errx(EXIT_OPERATIONAL_ERROR, _("path too long (%zu bytes at most): %s"), PATH_LIMIT - 1,
           shown_name(stderr, buffer));
    if (extracting() && !name_is_component(child_name))
      walk_errx(EXIT_ERRORS_LEFT, _("invalid filename: %s"), shown_name(stderr, buffer));

    walk_node(buffer, &child, dir_fd, child_name);

    uint32_t next = entry + NODE_SIZE + name_size;
    if (next > state.dir_data_end)
      state.dir_data_end = next;
    entry = next;
    if (count <= 0)
      break;
  }
  walk_path = frame.up;
  if (dir_fd >= 0)
    close(dir_fd);
}

static void walk_node(const char *path, const cramfs_node *node, int parent_fd,
                      const char *name) {
  switch (node->mode & TYPE_MASK) {
  case TYPE_DIR:
    walk_directory(path, node, parent_fd, name);
    break;
  case TYPE_REG:
    check_file(path, node, parent_fd, name);
    break;
  case TYPE_LNK:
    check_symlink(path, node, parent_fd, name);
    break;
  default:
    check_special(path, node, parent_fd, name);
    break;
  }
}

// One descriptor stays open for every directory on the walk path.
static void allow_deep_extraction() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The walk recurses once a level, and a tree within the path limit has
// 2,047 of them: more than the main thread's stack holds under a small
// stack limit.  So the walk runs on a thread whose stack is sized here; the
// mapping costs only the pages that the walk touches.  The sanitizers'
// frames are many times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t WALK_STACK_SIZE = size_t(512) << 20;
#else
constexpr size_t WALK_STACK_SIZE = size_t(64) << 20;
#endif

static void *walk_from_root(void *root) {
  walk_node(state.extract_dir, static_cast<const cramfs_node *>(root), AT_FDCWD,
            state.extract_dir);
  return nullptr;
}

// Every failure of the walk ends the process from the walking thread, as
// it would from the main one: exit runs the exit-time flush there.  When
// no thread can be had, the walk runs here, as deep as this stack allows.
static void walk_tree(const cramfs_node *root) {
  pthread_attr_t attributes;
  // The thread's argument is not written through.
  void *argument = const_cast<cramfs_node *>(root);
  if (pthread_attr_init(&attributes) != 0) {
    walk_from_root(argument);
    return;
  }
  pthread_t walker;
  bool started = pthread_attr_setstacksize(&attributes, WALK_STACK_SIZE) == 0 &&
                 pthread_create(&walker, &attributes, walk_from_root, argument) == 0;
  pthread_attr_destroy(&attributes);
  if (started)
    pthread_join(walker, nullptr);
  else
    walk_from_root(argument);
}

static void check_layout() {
  if (state.file_data_start != UINT32_MAX) {
    size_t super_end = SUPER_SIZE + state.super_start;
    if (state.dir_data_start < super_end)
      walk_errx(EXIT_ERRORS_LEFT,
           _("directory data start (%lu) < sizeof(struct cramfs_super) + start (%zu)"),
           static_cast<unsigned long>(state.dir_data_start), super_end);
    if (state.dir_data_end != state.file_data_start)
      walk_errx(EXIT_ERRORS_LEFT, _("directory data end (%lu) != file data start (%lu)"),
           static_cast<unsigned long>(state.dir_data_end),
           static_cast<unsigned long>(state.file_data_start));
  }
  if ((state.super.flags & FLAG_LAYOUT_V2) && state.super.size < state.file_data_end)
    walk_errx(EXIT_ERRORS_LEFT, "%s", _("invalid file data offset"));
}

void check_tree() {
  prepare_read_window();
  cramfs_node root;
  node_to_host(state.big_endian, state.super.root, &root);
  if ((root.mode & TYPE_MASK) != TYPE_DIR)
    walk_errx(EXIT_ERRORS_LEFT, "%s", _("root inode is not directory"));
  // The root's entries follow a superblock at 0 or at 512.
  uint32_t root_offset = root.offset * 4;
  if ((root_offset & ~SECOND_SUPER_START) != SUPER_SIZE)
    walk_errx(EXIT_ERRORS_LEFT, _("bad root offset (%lu)"), static_cast<unsigned long>(root_offset));
  umask(0);
  state.effective_uid = geteuid();
  if (extracting())
    allow_deep_extraction();
  // Room for the extraction directory, or for any path below the limit,
  // and one more name after it, with its separator and terminator.
  size_t root_length = strlen(state.extract_dir);
  size_t longest = root_length > PATH_LIMIT ? root_length : PATH_LIMIT;
  walk_buffer = static_cast<char *>(checked_alloc(longest + 1 + MAX_NAME_SIZE + 1));
  entry_copy_length = 0;
  forget_verified_files();
  open_inflater();
  // The block traces of -vv come from the walk's own inflation.
  if (state.verbose < 2)
    start_block_workers();
  if (extracting() && block_workers_running())
    start_file_jobs();
  walk_tree(&root);
  settle_walk();
  close_inflater();
  free(walk_buffer);
  walk_buffer = nullptr;
  check_layout();
}
