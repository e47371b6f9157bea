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

// A link's data is a pointer to the end of its target, then the target as
// one stored block, which produces exactly the link's size.
void check_symlink(const char *path, const cramfs_node *node, int parent_fd, const char *name) {
  uint32_t offset = node->offset * 4;
  if (offset != 0)
    check_data_start(offset, path);
  uint32_t pointer = image_word(read_window(offset));
  if (offset == 0)
    walk_errx(EXIT_ERRORS_LEFT, "%s", _("symbolic link has zero offset"));
  if (node->size == 0)
    walk_errx(EXIT_ERRORS_LEFT, "%s", _("symbolic link has zero size"));
  if (offset < state.file_data_start)
    state.file_data_start = offset;
  if (pointer > state.file_data_end)
    state.file_data_end = pointer;

  // A pointer below the target's start wraps to a huge length, which
  // inflate_block refuses.
  uint32_t target_start = offset + 4;
  uint32_t stored = pointer - target_start;
  uint32_t produced = inflate_block(read_window(target_start), stored);
  if (produced != node->size)
    walk_errx(EXIT_ERRORS_LEFT, _("size error in symlink: %s"), shown_name(stderr, path));
  // The output buffer has a spare byte past the largest block for this.
  unsigned char *bytes = inflated_bytes();
  bytes[produced] = '\0';
  const char *target = reinterpret_cast<const char *>(bytes);

  if (state.verbose > 0) {
    char *shown;
    checked_format(&shown, "%s -> %s", path, target);
    list_node('l', node, shown);
    if (state.verbose >= 2)
      walk_printf(_("  uncompressing block at %lu to %lu (%lu)\n"),
                  static_cast<unsigned long>(target_start), static_cast<unsigned long>(pointer),
                  static_cast<unsigned long>(stored));
    free(shown);
  }
  if (!extracting())
    return;
  before_walk_makes(parent_fd, name, false);
  reserve_room(parent_fd, produced);
  if (symlinkat(target, parent_fd, name) != 0)
    walk_err(EXIT_OPERATIONAL_ERROR, _("symlink failed: %s"), shown_name(stderr, path));
  created_node where = {parent_fd, name, -1};
  restore_attributes(&where, path, node);
}
