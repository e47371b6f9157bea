#include <alloca.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check_state.h"
#include "engine.h"
#include "exit_status.h"
#include "extraction.h"
#include "image_checks.h"
#include "nls.h"
#include "process_helpers.h"
#include "walk.h"
#include "walk_messages.h"

// Whatever stack the walk has, a directory is entered only while this much
// of it is left below: room for the deepest work at a leaf, inflating a
// block or formatting a message through the catalogue, which was seen to
// take up to 16 KiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t LEAF_STACK_ROOM = size_t(128) << 10;
#else
constexpr size_t LEAF_STACK_ROOM = size_t(64) << 10;
#endif

// The lowest frame address at which a directory may still be entered.
static uintptr_t stack_floor;

// The frame's address, not a local's: the sanitizers may keep locals off
// the stack.
static uintptr_t frame_address() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// The lowest address the walking thread's stack may reach, as the system
// tells it; when it cannot tell, half of `made_with`, the size the stack
// was made with, is taken to lie below this frame.
static uintptr_t stack_bottom(size_t made_with) {
  uintptr_t here = frame_address();
  uintptr_t low = 0;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void *bottom = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &bottom, &size) == 0)
      low = reinterpret_cast<uintptr_t>(bottom);
    pthread_attr_destroy(&attributes);
  }
  if (low == 0 || low >= here)
    low = here > made_with / 2 ? here - made_with / 2 : 0;
  return low;
}

static void find_stack_floor(size_t made_with) {
  stack_floor = stack_bottom(made_with) + LEAF_STACK_ROOM;
}

void check_stack_room(const char *path) {
  if (frame_address() < stack_floor)
    walk_errx(EXIT_OPERATIONAL_ERROR, _("directory tree too deep for the stack: %s"),
              shown_name(stderr, path));
}

void walk_node(const char *path, const cramfs_node *node, int parent_fd, const char *name) {
  switch (node->mode & TYPE_MASK) {
  case TYPE_DIR:
    check_directory(path, node, parent_fd, name);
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

// The descriptors the process may have, once raised for the extraction.
static uint64_t descriptors_allowed = UINT64_MAX;

uint64_t descriptor_limit() { return descriptors_allowed; }

// One descriptor stays open for every directory on the walk path.
static void allow_deep_extraction() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return;
  rlim_t had = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      limit.rlim_cur = had;
  }
  if (limit.rlim_cur != RLIM_INFINITY)
    descriptors_allowed = limit.rlim_cur;
}

// The kernel grows a process's descriptor table as higher descriptors are
// opened, and once threads share the table each growth waits for a grace
// period of RCU, so that none of them still reads the old one: some 13 ms
// apiece here, three times over as the files in flight pass 64, 128 and
// 256 descriptors.  While the process has one thread a growth costs
// nothing, so the table is grown before any thread starts, to the
// descriptors an extraction may have at once, TABLE_DESCRIPTORS at most,
// by one descriptor opened that high and closed.
constexpr uint64_t TABLE_DESCRIPTORS = 1024;

static void grow_descriptor_table() {
  uint64_t wanted =
      descriptors_allowed < TABLE_DESCRIPTORS ? descriptors_allowed : TABLE_DESCRIPTORS;
  int high = fcntl(state.image_fd, F_DUPFD_CLOEXEC, static_cast<int>(wanted - 1));
  if (high >= 0)
    close(high);
}

// The walk recurses once a level, and a deep tree has more levels than the
// main thread's stack holds under a small stack limit.  So the walk runs on
// a thread whose stack is sized here; the
// mapping costs only the pages that the walk touches.  The sanitizers'
// frames are many times larger.  Where so much address space cannot be had,
// ever smaller stacks down to LEAST_WALK_STACK are tried, and the calling
// thread's stack last.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t WALK_STACK_SIZE = size_t(512) << 20;
#else
constexpr size_t WALK_STACK_SIZE = size_t(64) << 20;
#endif
constexpr size_t LEAST_WALK_STACK = size_t(256) << 10;

struct walk_start {
  const cramfs_node *root;
  size_t stack_size;
};

// The workers are started from the walking thread, once its stack is had:
// the stack decides how deep a tree can be walked, and must not come out
// smaller for them.
static void walk_from_root(const cramfs_node *root) {
  // The block traces of -vv come from the walk's own inflation.
  if (state.verbose < 2)
    start_block_workers();
  if (extracting() && block_workers_running())
    start_file_jobs();
  walk_node(state.extract_dir, root, AT_FDCWD, state.extract_dir);
}

static void *walk_on_own_stack(void *argument) {
  const auto *start = static_cast<const walk_start *>(argument);
  find_stack_floor(start->stack_size);
  walk_from_root(start->root);
  // The checksum's thread ends the run itself when the sum is wrong.  The
  // walk waits for it here, where the main thread would right after, so
  // that the run never ends while this thread has finished and is not yet
  // joined: ThreadSanitizer reports such a thread as leaked and aborts.
  await_image_crc();
  return nullptr;
}

static bool walk_on_thread(walk_start *start) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return false;
  pthread_t walker;
  bool started = pthread_attr_setstacksize(&attributes, start->stack_size) == 0 &&
                 pthread_create(&walker, &attributes, walk_on_own_stack, start) == 0;
  pthread_attr_destroy(&attributes);
  if (started)
    pthread_join(walker, nullptr);
  return started;
}

bool address_space_left(size_t bytes) {
  void *probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED)
    return false;
  munmap(probe, bytes);
  return true;
}

static uintptr_t page_bytes() { return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)); }

static uintptr_t page_down(uintptr_t address) { return address & ~(page_bytes() - 1); }

// Whether the page at `address` is mapped, resident or not.
static bool page_mapped(uintptr_t address) {
  unsigned char resident;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a page of the stack, not an object
  return mincore(reinterpret_cast<void *>(address), page_bytes(), &resident) == 0;
}

// The lowest page of the calling thread's stack that is mapped now, below
// `here` and no lower than `bottom`: the stack is one mapping, so the
// first page missing going down ends it.
static uintptr_t mapped_stack_end(uintptr_t here, uintptr_t bottom) {
  uintptr_t end = page_down(here);
  while (end >= bottom + page_bytes() && page_mapped(end - page_bytes()))
    end -= page_bytes();
  return end;
}

// Grows the stack down to `target` by touching it, in a block that reaches
// a page below it whatever this frame holds; the kernel maps the stack
// down to the page touched at once.
__attribute__((noinline)) static void touch_stack_down_to(uintptr_t target) {
  auto *block = static_cast<volatile char *>(alloca(frame_address() - target + page_bytes()));
  block[target - reinterpret_cast<uintptr_t>(block)] = 0;
}

// The calling thread's stack grows as it is used, up to its limit, but
// only into address space that can still be had then: under an
// address-space limit a deep walk would be killed where the growth is
// refused.  So the stack is had before the walk, as a thread's is: what is
// mapped already, and below it at most a walk thread's stack, halved as a
// thread's is until as much address space again is left for what the walk
// allocates.  The mapping stays grown once touched.  Two pages are kept
// above the bottom for the touching block, which reaches below what it
// touches.
static void have_calling_stack(size_t made_with) {
  uintptr_t here = frame_address();
  uintptr_t bottom = stack_bottom(made_with) + 2 * page_bytes();
  if (bottom + WALK_STACK_SIZE < here)
    bottom = here - WALK_STACK_SIZE;
  uintptr_t had = mapped_stack_end(here, bottom);
  size_t more = had > bottom ? page_down(had - bottom) : 0;
  while (more != 0 && !address_space_left(2 * more))
    more = page_down(more / 2);
  if (more != 0) {
    had -= more;
    touch_stack_down_to(had);
  }
  stack_floor = had + LEAF_STACK_ROOM;
}

// Every failure of the walk ends the process from the walking thread, as
// it would from the main one: exit runs the exit-time flush there.  The
// stack takes at most half of the address space left, so that as much is
// left for what the walk allocates; the smallest is tried in any case.
static void walk_tree(const cramfs_node *root) {
  walk_start start = {root, WALK_STACK_SIZE};
  for (; start.stack_size >= LEAST_WALK_STACK; start.stack_size /= 2) {
    if (start.stack_size > LEAST_WALK_STACK && !address_space_left(2 * start.stack_size))
      continue;
    if (walk_on_thread(&start))
      return;
  }
  struct rlimit limit;
  have_calling_stack(getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? static_cast<size_t>(limit.rlim_cur)
                         : WALK_STACK_SIZE);
  walk_from_root(root);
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
    walk_errx(EXIT_ERRORS_LEFT, _("bad root offset (%lu)"),
              static_cast<unsigned long>(root_offset));
  umask(0);
  state.effective_uid = geteuid();
  if (extracting()) {
    allow_deep_extraction();
    grow_descriptor_table();
  }
  prepare_directory_walk();
  forget_verified_files();
  prepare_walk_path();
  open_inflater();
  walk_tree(&root);
  settle_walk();
  close_inflater();
  free_walk_path();
  end_directory_walk();
  check_layout();
}
