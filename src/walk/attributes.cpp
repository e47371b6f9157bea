#include <cerrno>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check_state.h"
#include "exit_status.h"
#include "nls.h"
#include "walk.h"

// The walk makes every node with the stored mode while the creation mask is
// 0, so the image decides which directories are writable by everyone, and
// anyone may swap a just-made node for a link while we run.  Every call
// here therefore either works on a descriptor of the node itself or, by
// name under its parent's descriptor, refuses to follow a link.  Before a
// call by name the node is checked to still be the one made: of the stored
// kind and, but for a directory, with no other name (a hard link to a file
// elsewhere would carry its owner and mode out of the tree).
static bool still_created(const created_node *where, const cramfs_node *node) {
  struct stat status;
  if (fstatat(where->parent_fd, where->name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  bool same_kind = (status.st_mode & S_IFMT) == (node->mode & TYPE_MASK);
  bool directory = (node->mode & TYPE_MASK) == TYPE_DIR;
  if (same_kind && (directory || status.st_nlink == 1))
    return true;
  errno = S_ISLNK(status.st_mode) ? ELOOP : EEXIST;
  return false;
}

static bool set_owner(const created_node *where, const cramfs_node *node) {
  uid_t uid = node->uid;
  gid_t gid = node->gid;
  if (where->fd >= 0)
    return fchown(where->fd, uid, gid) == 0;
  return still_created(where, node) &&
         fchownat(where->parent_fd, where->name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
}

static bool set_mode(const created_node *where, const cramfs_node *node) {
  mode_t mode = node->mode & 07777;
  if (where->fd >= 0)
    return fchmod(where->fd, mode) == 0;
  return still_created(where, node) &&
         fchmodat(where->parent_fd, where->name, mode, AT_SYMLINK_NOFOLLOW) == 0;
}

static bool set_epoch_times(const created_node *where, const cramfs_node *node) {
  static const struct timespec epoch[2] = {{0, 0}, {0, 0}};
  if (where->fd >= 0)
    return futimens(where->fd, epoch) == 0;
  return still_created(where, node) &&
         utimensat(where->parent_fd, where->name, epoch, AT_SYMLINK_NOFOLLOW) == 0;
}

// Owner and group, then the set-ID bits (which a change of owner clears),
// then the times; only the superuser may give away nodes.
void restore_attributes(const created_node *where, const char *path, const cramfs_node *node) {
  bool link = (node->mode & TYPE_MASK) == TYPE_LNK;
  if (state.effective_uid == 0) {
    if (!set_owner(where, node))
      err(EXIT_OPERATIONAL_ERROR, _("lchown failed: %s"), path);
    if (link)
      return;
    if (node->mode & (S_ISUID | S_ISGID))
      if (!set_mode(where, node))
        err(EXIT_OPERATIONAL_ERROR, _("chmod failed: %s"), path);
  } else if (link) {
    return;
  }
  if (!set_epoch_times(where, node))
    err(EXIT_OPERATIONAL_ERROR, _("utimes failed: %s"), path);
}
