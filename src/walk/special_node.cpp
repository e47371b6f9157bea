#include <cstdio>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "check_state.h"
#include "engine.h"
#include "exit_status.h"
#include "extraction.h"
#include "nls.h"
#include "walk.h"
#include "walk_messages.h"

// Device nodes keep their device number where other nodes keep a size,
// and FIFOs and sockets carry nothing at all, so none of them may point at
// data.
void check_special(const char *path, const cramfs_node *node, int parent_fd, const char *name) {
  if (node->offset != 0)
    walk_errx(EXIT_ERRORS_LEFT, _("special file has non-zero offset: %s"),
              shown_name(stderr, path));
  char kind;
  dev_t device = 0;
  switch (node->mode & TYPE_MASK) {
  case TYPE_CHR:
    kind = 'c';
    device = node->size;
    break;
  case TYPE_BLK:
    kind = 'b';
    device = node->size;
    break;
  case TYPE_FIFO:
    if (node->size != 0)
      walk_errx(EXIT_ERRORS_LEFT, _("fifo has non-zero size: %s"), shown_name(stderr, path));
    kind = 'p';
    break;
  case TYPE_SOCK:
    if (node->size != 0)
      walk_errx(EXIT_ERRORS_LEFT, _("socket has non-zero size: %s"), shown_name(stderr, path));
    kind = 's';
    break;
  default:
    walk_errx(EXIT_ERRORS_LEFT, _("bogus mode: %s (%o)"), shown_name(stderr, path),
              static_cast<unsigned>(node->mode));
  }
  if (state.verbose > 0)
    list_node(kind, node, path);
  if (!extracting())
    return;
  before_walk_makes(parent_fd, name, false);
  reserve_room(parent_fd, 0);
  // Made without set-ID bits: restore_attributes adds them once the node
  // has its stored owner.
  if (mknodat(parent_fd, name, node->mode & (TYPE_MASK | 01777), device) != 0)
    walk_err(EXIT_OPERATIONAL_ERROR, _("mknod failed: %s"), shown_name(stderr, path));
  created_node where = {parent_fd, name, -1};
  restore_attributes(&where, path, node);
}
