#include <cerrno>
#include <cstdio>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check_state.h"
#include "exit_status.h"
#include "extraction.h"
#include "nls.h"
#include "walk.h"
#include "walk_messages.h"

// Anyone may swap a node the walk has just made for a link while we run:
// the walk makes every node with its stored permission and sticky bits
// while the creation mask is 0, so the image decides which directories
// everyone may write.  Every call here therefore works on a descriptor of
// the node itself, never on its name, where a check by name and a call by
// name would leave a gap to swap it in.  A node the walk does not hold
// open is opened by name under its parent's descriptor, not following a
// link, and taken only as the node made: of the stored kind, ours, and
// but for a directory with no other name, since a hard link to a node
// elsewhere would carry owner, mode and times out of the tree.  The
// set-ID bits come here, after the owner, and only from the superuser.
static int open_created(const created_node *where, const cramfs_node *node) {
  int fd = walk_openat(where->parent_fd, where->name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  bool same_kind = (status.st_mode & S_IFMT) == (node->mode & TYPE_MASK);
  bool directory = (node->mode & TYPE_MASK) == TYPE_DIR;
  if (same_kind && status.st_uid == state.effective_uid && (directory || status.st_nlink == 1))
    return fd;
  close(fd);
  errno = S_ISLNK(status.st_mode) && !same_kind ? ELOOP : EEXIST;
  return -1;
}

// A descriptor opened with O_PATH takes no fchmod or futimens; its entry
// under /proc names the very node, whatever has become of its name.
static void node_path(int fd, char (&path)[32]) {
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

static bool set_owner(const created_node *where, int path_fd, const cramfs_node *node) {
  uid_t uid = node->uid;
  gid_t gid = node->gid;
  if (where->fd >= 0)
    return fchown(where->fd, uid, gid) == 0;
  return fchownat(path_fd, "", uid, gid, AT_EMPTY_PATH) == 0;
}

static bool set_mode(const created_node *where, int path_fd, mode_t mode) {
  if (where->fd >= 0)
    return fchmod(where->fd, mode) == 0;
  char path[32];
  node_path(path_fd, path);
  if (fchmodat(AT_FDCWD, path, mode, 0) == 0)
    return true;
  // Without /proc (a bare chroot) the name is all there is; it is still
  // not followed if it has become a link.
  return errno == ENOENT && where->name != nullptr &&
         fchmodat(where->parent_fd, where->name, mode, AT_SYMLINK_NOFOLLOW) == 0;
}

static bool set_epoch_times(const created_node *where, int path_fd) {
  static const struct timespec epoch[2] = {{0, 0}, {0, 0}};
  if (where->fd >= 0)
    return futimens(where->fd, epoch) == 0;
  char path[32];
  node_path(path_fd, path);
  if (utimensat(AT_FDCWD, path, epoch, 0) == 0)
    return true;
  return errno == ENOENT && where->name != nullptr &&
         utimensat(where->parent_fd, where->name, epoch, AT_SYMLINK_NOFOLLOW) == 0;
}

// The mode the node has now; false when it cannot be told.
static bool current_mode(const created_node *where, int path_fd, mode_t *mode) {
  struct stat status;
  if (fstat(where->fd >= 0 ? where->fd : path_fd, &status) != 0)
    return false;
  *mode = status.st_mode & 07777;
  return true;
}

// Owner and group, then the mode, then the times; only the superuser may
// give away nodes or set the set-ID bits.  The mode is set whenever the
// node's differs from the stored one: a change of owner clears a file's
// set-ID bits, and a directory made in a set-GID one is set-GID itself.
// Makes no message, so that the workers finishing a file can run it too.
int set_attributes(const created_node *where, const cramfs_node *node) {
  bool link = (node->mode & TYPE_MASK) == TYPE_LNK;
  bool root = state.effective_uid == 0;
  if (link && !root)
    return ATTRIBUTES_SET;
  int path_fd = -1;
  // A node that cannot be had fails the first step due.
  if (where->fd < 0 && (path_fd = open_created(where, node)) < 0)
    return root ? OWNER_FAILED : TIMES_FAILED;
  int failed = ATTRIBUTES_SET;
  mode_t wanted = node->mode & (root ? 07777 : 01777);
  mode_t made = wanted;
  if (root && !set_owner(where, path_fd, node))
    failed = OWNER_FAILED;
  else if (!link && (!current_mode(where, path_fd, &made) ||
                     (made != wanted && !set_mode(where, path_fd, wanted))))
    failed = MODE_FAILED;
  else if (!link && !set_epoch_times(where, path_fd))
    failed = TIMES_FAILED;
  if (path_fd >= 0) {
    int saved = errno;
    close(path_fd);
    errno = saved;
  }
  return failed;
}

void attribute_failed(int step, const char *path) {
  if (step == OWNER_FAILED)
    walk_err(EXIT_OPERATIONAL_ERROR, _("lchown failed: %s"), shown_name(stderr, path));
  if (step == TIMES_FAILED)
    walk_err(EXIT_OPERATIONAL_ERROR, _("utimes failed: %s"), shown_name(stderr, path));
  walk_err(EXIT_OPERATIONAL_ERROR, _("chmod failed: %s"), shown_name(stderr, path));
}

void restore_attributes(const created_node *where, const char *path, const cramfs_node *node) {
  int failed = set_attributes(where, node);
  if (failed != ATTRIBUTES_SET)
    attribute_failed(failed, path);
}
