/*
 * Checks the inodes that are neither regular files nor directories, and makes them on disk when
 * extracting. Both functions first test the stored fields and end the run on a bad one, then list
 * the node if verbose, and touch the disk last, so a plain test runs the same checks. Symlink
 * targets pass through the walk's one inflater and its shared buffer; device nodes, fifos and
 * sockets have no data to read.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check_state.h"
#include "exit_status.h"
#include "nls.h"
#include "process_helpers.h"
#include "walk.h"

void check_symlink(const char *path, const cramfs_node *node, int parent_fd, const char *name) {
  uint32_t offset = node->offset * 4;
  uint32_t pointer;
  // Copied out at once, since the later read_window call may refill the buffer these bytes lie in.
  memcpy(&pointer, read_window(offset), sizeof pointer);
  if (state.big_endian)
    pointer = swap32(pointer);
  if (offset == 0)
    errx(EXIT_ERRORS_LEFT, "%s", _("symbolic link has zero offset"));
  if (node->size == 0)
    errx(EXIT_ERRORS_LEFT, "%s", _("symbolic link has zero size"));
  // The range kept in the state only widens: the lowest start and the highest end seen so far.
  if (offset < state.file_data_start)
    state.file_data_start = offset;
  if (pointer > state.file_data_end)
    state.file_data_end = pointer;

  // A pointer below the target's start wraps to a huge length, which
  // inflate_block refuses.
  uint32_t target_start = offset + 4;
  // The word at `offset` gives the image offset where the block ends. With node->offset 25, the
  // word is at byte 100 and the block starts at 104; a pointer of 150 leaves 46 stored bytes.
  uint32_t stored = pointer - target_start;
  uint32_t produced = inflate_block(read_window(target_start), stored);
  if (produced != node->size)
    errx(EXIT_ERRORS_LEFT, _("size error in symlink: %s"), shown_name(stderr, path));
  // The output buffer has a spare byte past the largest block for this.
  unsigned char *bytes = inflated_bytes();
  bytes[produced] = '\0';
  // Still the inflater's buffer, not a copy: the target must be used before another block is
  // inflated.
  const char *target = reinterpret_cast<const char *>(bytes);

  if (state.verbose > 0) {
    char *shown;
    checked_format(&shown, "%s -> %s", path, target);
    list_node('l', node, shown);
    if (state.verbose >= 2)
      printf(_("  uncompressing block at %lu to %lu (%lu)\n"),
             static_cast<unsigned long>(target_start), static_cast<unsigned long>(pointer),
             static_cast<unsigned long>(stored));
    free(shown);
  }
  if (!extracting())
    return;
  if (symlinkat(target, parent_fd, name) != 0)
    err(EXIT_OPERATIONAL_ERROR, _("symlink failed: %s"), shown_name(stderr, path));
  // No descriptor is held for the link, so its attributes are set through the parent's descriptor
  // and the name.
  created_node where = {parent_fd, name, -1};
  restore_attributes(&where, path, node);
}

void check_special(const char *path, const cramfs_node *node, int parent_fd, const char *name) {
  if (node->offset != 0)
    errx(EXIT_ERRORS_LEFT, _("special file has non-zero offset: %s"), shown_name(stderr, path));
  char kind;
  dev_t device = 0;
  switch (node->mode & TYPE_MASK) {
  case TYPE_CHR:
    kind = 'c';
    // For devices the size field is the device number: 0x0801 is listed as 8,1.
    device = node->size;
    break;
  case TYPE_BLK:
    kind = 'b';
    device = node->size;
    break;
  case TYPE_FIFO:
    if (node->size != 0)
      errx(EXIT_ERRORS_LEFT, _("fifo has non-zero size: %s"), shown_name(stderr, path));
    kind = 'p';
    break;
  case TYPE_SOCK:
    if (node->size != 0)
      errx(EXIT_ERRORS_LEFT, _("socket has non-zero size: %s"), shown_name(stderr, path));
    kind = 's';
    break;
  default:
    errx(EXIT_ERRORS_LEFT, _("bogus mode: %s (%o)"), shown_name(stderr, path),
         static_cast<unsigned>(node->mode));
  }
  if (state.verbose > 0)
    list_node(kind, node, path);
  if (!extracting())
    return;
  // As for files, the set-ID bits wait for the owner.
  if (mknodat(parent_fd, name, node->mode & (TYPE_MASK | 01777), device) != 0)
    err(EXIT_OPERATIONAL_ERROR, _("mknod failed: %s"), shown_name(stderr, path));
  // A stored mode of 04755 was passed to mknodat as 0755, which the umask may narrow further.
  created_node where = {parent_fd, name, -1};
  restore_attributes(&where, path, node);
}
