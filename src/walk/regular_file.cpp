#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include "check_state.h"
#include "engine.h"
#include "exit_status.h"
#include "extraction.h"
#include "nls.h"
#include "process_helpers.h"
#include "walk.h"
#include "walk_messages.h"

// The pointers of a file are taken from the window a batch at a time: read
// one by one, each of them would reload the table's window after the
// previous block's data had displaced it.  The bytes are the same either
// way, as a window holds the image as it stands from the table position on.
constexpr uint32_t POINTER_BATCH = 256;

struct pointer_batch {
  unsigned char bytes[4 * POINTER_BATCH];
  uint32_t count;
  uint32_t next;
};

static uint32_t load_pointer(pointer_batch *batch, uint32_t position, uint32_t pointers_left) {
  if (batch->next == batch->count) {
    const unsigned char *bytes = read_window(position);
    uint32_t count = window_bytes_from(position) / 4;
    if (count > POINTER_BATCH)
      count = POINTER_BATCH;
    if (count > pointers_left)
      count = pointers_left;
    memcpy(batch->bytes, bytes, 4 * size_t(count));
    batch->count = count;
    batch->next = 0;
  }
  return image_word(batch->bytes + 4 * size_t(batch->next++));
}

// A short write is continued, so that what lands on disk is the whole
// block; one that stores nothing is a full disk.
int write_at(int fd, const unsigned char *bytes, size_t length, uint64_t at) {
  while (length > 0) {
    ssize_t written = pwrite(fd, bytes, length, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return written < 0 ? errno : ENOSPC;
    bytes += written;
    at += static_cast<uint64_t>(written);
    length -= static_cast<size_t>(written);
  }
  return 0;
}

[[noreturn]] static void open_failed(const char *path) {
  walk_err(EXIT_OPERATIONAL_ERROR, _("cannot open %s"), shown_name(stderr, path));
}

[[noreturn]] static void write_failed(const char *path) {
  walk_err(EXIT_OPERATIONAL_ERROR, _("write failed: %s"), shown_name(stderr, path));
}

// Holes are not written: the file gets its whole size at the end, so it
// reads the same and takes only the room of its data.  Its data is synced
// before the attribute step, so a file whose data did not reach the disk
// never carries a set-ID bit.  The descriptor is closed when the sync
// fails, and by end_synced_file in any case.
file_fault sync_file(int fd, const cramfs_node *node, bool ends_in_hole) {
  file_fault fault = {FILE_WRITE, 0, UINT32_MAX, 0, 0, false, 0, 0};
  if ((ends_in_hole && ftruncate(fd, static_cast<off_t>(node->size)) != 0) || fsync(fd) != 0) {
    fault.code = errno;
    close(fd);
    return fault;
  }
  fault.kind = FILE_SOUND;
  return fault;
}

file_fault end_synced_file(int fd, const cramfs_node *node) {
  // The attributes go on through the descriptor, so they reach this file
  // even if its name has been swapped for a link meanwhile.
  created_node where = {-1, nullptr, fd};
  int failed = set_attributes(&where, node);
  if (failed != ATTRIBUTES_SET) {
    file_fault fault = {FILE_ATTRIBUTES, errno, UINT32_MAX, 0, 0, false, failed, 0};
    close(fd);
    return fault;
  }
  file_fault fault = {FILE_WRITE, 0, UINT32_MAX, 0, 0, false, 0, 0};
  if (close(fd) != 0) {
    fault.code = errno;
    return fault;
  }
  fault.kind = FILE_SOUND;
  return fault;
}

file_fault finish_file(int fd, const cramfs_node *node, bool ends_in_hole) {
  file_fault fault = sync_file(fd, node, ends_in_hole);
  return fault.kind == FILE_SOUND ? end_synced_file(fd, node) : fault;
}

void report_file_fault(const char *path, const file_fault *fault) {
  report_block_fault(fault);
  errno = fault->code;
  if (fault->kind == FILE_OPEN)
    open_failed(path);
  if (fault->kind == FILE_ATTRIBUTES)
    attribute_failed(fault->step, path);
  write_failed(path);
}

// Where a file's blocks go when extracting: written by the walk to `fd`,
// or handed to the workers with `job`; whether the last was a hole, and
// where the data written so far ends.
struct file_output {
  int fd;
  file_job *job;
  uint32_t handed;
  bool ends_in_hole;
  uint64_t data_end;
};

static uint32_t block_count(const cramfs_node *node) {
  return (node->size + state.block_size - 1) / state.block_size;
}

// A stored block of `stored` bytes at `data`, the file's block `index`,
// which must produce `expected` bytes: handed to the workers, which check
// it (and write it) in walk order, or inflated, checked and written by the
// walk at once when no block is with them.
static void check_stored_block(const char *path, file_output *out, uint32_t data, uint32_t stored,
                               uint32_t expected, bool whole_block, uint32_t index) {
  uint64_t at = uint64_t(index) * state.block_size;
  if (out != nullptr && out->job != nullptr) {
    queue_file_block(data, stored, expected, whole_block, out->job, index, at, out->data_end);
    out->handed++;
    return;
  }
  if (out == nullptr && block_workers_running()) {
    queue_tested_block(data, stored, expected, whole_block);
    return;
  }
  uint32_t produced = inflate_block(read_window(data), stored);
  check_block_length(produced, expected, whole_block);
  if (out != nullptr && write_at(out->fd, inflated_bytes(), produced, at) != 0)
    write_failed(path);
}

// Checks the file's blocks from block `first` on (and writes them when
// `out` is given); the blocks before it must have been read already.
// With `may_skip`, a whole block after the first one is not inflated again
// when it was verified whole between the same two pointers.  Every block
// counts as producing what it must: one that does not ends the run, at
// once or, with the workers, before anything after it in walk order.
static void inflate_blocks_from(const char *path, const cramfs_node *node, file_output *out,
                                uint32_t first, bool may_skip) {
  const uint32_t block_size = state.block_size;
  uint32_t blocks = block_count(node);
  uint32_t table = node->offset * 4 + 4 * first;
  pointer_batch batch;
  batch.count = batch.next = 0;
  // Block `first` starts where the block before it ends.
  uint32_t data = first == 0 ? node->offset * 4 + 4 * blocks : load_pointer(&batch, table - 4, 1);
  batch.count = batch.next = 0;
  uint32_t remaining = node->size - first * block_size;
  for (uint32_t index = first;; index++) {
    uint32_t pointer = load_pointer(&batch, table, blocks - index);
    if (pointer > state.file_data_end)
      state.file_data_end = pointer;
    uint32_t pointer_position = table;
    table += 4;
    uint32_t expected = remaining >= block_size ? block_size : remaining;
    // The first block starts after the table, not at the pointer before
    // its own: only the later ones are delimited by two pointers.
    bool delimited_whole = index != 0 && expected == block_size;
    bool hole = pointer == data;
    if (hole) {
      if (state.verbose >= 2)
        walk_printf(_("  hole at %lu (%zu)\n"), static_cast<unsigned long>(data),
                    static_cast<size_t>(block_size));
    } else if (!may_skip || !delimited_whole || !block_verified(pointer_position)) {
      // A pointer below its block's start wraps to a huge length, which
      // inflate_block refuses.
      uint32_t stored = pointer - data;
      if (state.verbose >= 2)
        walk_printf(_("  uncompressing block at %lu to %lu (%lu)\n"),
                    static_cast<unsigned long>(data), static_cast<unsigned long>(pointer),
                    static_cast<unsigned long>(stored));
      check_stored_block(path, out, data, stored, expected, remaining >= block_size, index);
      if (may_skip && delimited_whole)
        remember_verified_block(pointer_position);
    }
    if (out != nullptr) {
      out->ends_in_hole = hole;
      if (!hole)
        out->data_end = uint64_t(index) * block_size + expected;
    }
    remaining -= expected;
    if (remaining == 0)
      break;
    data = pointer;
  }
}

// Files of equal contents may share one copy of their data.  While only
// testing, a file whose pointer table position and block count match a
// file already verified in this run is not inflated again: every check
// would read the same bytes and end the same way, and its pointers already
// count in file_data_end.  One that differs only in the length of its last
// block has only that block checked again.  The block traces of -vv come
// from the inflation, so with them it always runs.
static void check_file_data(const char *path, const cramfs_node *node, file_output *out) {
  uint32_t offset = node->offset * 4;
  uint32_t blocks = block_count(node);
  uint32_t verified_size;
  bool may_skip = out == nullptr && state.verbose < 2;
  if (may_skip && find_verified_file(offset, blocks, &verified_size)) {
    if (verified_size != node->size)
      inflate_blocks_from(path, node, out, blocks - 1, may_skip);
    return;
  }
  inflate_blocks_from(path, node, out, 0, may_skip);
  remember_verified_file(offset, blocks, node->size);
}

void check_file(const char *path, const cramfs_node *node, int parent_fd, const char *name) {
  uint32_t offset = node->offset * 4;
  if (offset != 0 && node->size == 0)
    walk_errx(EXIT_ERRORS_LEFT, "%s", _("file inode has zero size and non-zero offset"));
  if (offset == 0 && node->size != 0)
    walk_errx(EXIT_ERRORS_LEFT, "%s", _("file inode has zero offset and non-zero size"));
  if (offset != 0)
    check_data_start(offset, path);
  if (offset != 0 && offset < state.file_data_start)
    state.file_data_start = offset;
  if (state.verbose > 0)
    list_node('f', node, path);

  if (!extracting()) {
    if (node->size != 0)
      check_file_data(path, node, nullptr);
    return;
  }
  // Exclusive creation neither follows nor truncates anything that is
  // already there.  The set-ID bits come only once the file has its
  // stored owner (the attribute step): a run ended while the data is
  // written must not leave a set-ID file of ours behind.  With workers
  // the creator makes the file while the walk hands its blocks over.
  make_room_for_file();
  reserve_room(parent_fd, node->size);
  file_output out = {-1, nullptr, 0, false, 0};
  if (file_jobs_running())
    out.job = begin_created_file_job(parent_fd, path, name, node);
  if (out.job == nullptr) {
    before_walk_makes(parent_fd, name, false);
    out.fd = walk_openat(parent_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         node->mode & 01777);
    if (out.fd < 0)
      open_failed(path);
    if (file_jobs_running())
      out.job = begin_file_job(out.fd, path, node);
  }
  if (node->size != 0)
    check_file_data(path, node, &out);
  if (out.job != nullptr) {
    seal_file_job(out.job, out.handed, out.ends_in_hole);
    return;
  }
  file_fault fault = finish_file(out.fd, node, out.ends_in_hole);
  if (fault.kind != FILE_SOUND)
    report_file_fault(path, &fault);
}
