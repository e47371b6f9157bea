#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "check_state.h"
#include "engine.h"
#include "exit_status.h"
#include "extraction.h"
#include "nls.h"
#include "process_helpers.h"
#include "walk.h"
#include "walk_messages.h"

// The walk's alone.
static uint64_t open_directories;

uint64_t directories_open() { return open_directories; }

// Makes the directory and opens it without following a link, so that its
// entries are created in it even if its name is replaced later.  It stays
// ours and private (0700, and no ACL comes from its parent, which is ours
// and private too) until its last entry is made: only then does it get its
// stored owner and mode (finish_directory), so no one else can put an ACL
// on it or swap its entries while the walk fills it, and a directory
// stored without write or search permission can still be filled.
int make_directory(const char *path, int parent_fd, const char *name) {
  before_walk_makes(parent_fd, name, true);
  reserve_room(parent_fd, 0);
  if (mkdirat(parent_fd, name, S_IRWXU) != 0)
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  int fd = walk_openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  struct stat status;
  if (fstat(fd, &status) != 0)
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  // Someone else's directory moved into our place is not ours to fill.
  if (status.st_uid != state.effective_uid) {
    errno = EEXIST;
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  }
  open_directories++;
  return fd;
}

// The extraction directory's parent, opened once, and the name of the
// directory in it: following links in the parent path is the user's
// choice, but the directory itself is made and opened under this one
// descriptor, so nothing swapped into the path later redirects it.
// Trailing slashes name the same directory and are dropped, so that its
// open still refuses a link.
static int open_extraction_parent(char **name) {
  const char *path = state.extract_dir;
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/')
    length--;
  size_t start = length;
  while (start > 0 && path[start - 1] != '/')
    start--;
  *name = static_cast<char *>(checked_alloc(length - start + 1));
  memcpy(*name, path + start, length - start);
  (*name)[length - start] = '\0';
  char *parent = nullptr;
  if (start != 0) {
    parent = static_cast<char *>(checked_alloc(start + 1));
    memcpy(parent, path, start);
    parent[start] = '\0';
  }
  int fd = open(parent != nullptr ? parent : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  free(parent);
  return fd;
}

static bool directory_is_empty(int fd) {
  char entries[4096];
  for (;;) {
    ssize_t length = getdents64(fd, entries, sizeof entries);
    if (length < 0)
      return false;
    if (length == 0)
      return true;
    for (ssize_t at = 0; at < length;) {
      const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        errno = EEXIST;
        return false;
      }
      at += entry->d_reclen;
    }
  }
}

// A file system without ACLs (ENOTSUP, which is EOPNOTSUPP here), or a
// directory without this one, has nothing to remove.
static bool drop_acl(int fd, const char *attribute) {
  return fremovexattr(fd, attribute) == 0 || errno == ENOTSUP || errno == ENODATA;
}

static void refuse_root(const char *path, int error) {
  errno = error;
  walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
}

// The extraction directory must be one this run makes: whatever was there
// before, and whatever someone moves into its place or into its path while
// it is made, is neither filled nor given the image's owners and times.
// It is made private and opened relative to its parent's descriptor
// without following a link, and taken only as the empty directory of ours
// that the path as typed still names.  Like every directory it stays
// private until its entries are made.
static int make_root_under(const char *path, int parent_fd, const char *name) {
  // "/" leaves no name to make; "." and ".." exist already.
  if (name[0] == '\0')
    refuse_root(path, EEXIST);
  if (mkdirat(parent_fd, name, S_IRWXU) != 0)
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  // Reading the entries of a directory that is not ours must not even
  // move its access time.  Without privilege, the system refuses O_NOATIME
  // on a node of someone else's: not ours, then.
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC);
  if (fd < 0 && errno == EPERM)
    errno = EEXIST;
  if (fd < 0)
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  struct stat made;
  if (fstat(fd, &made) != 0)
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  // O_DIRECTORY took a directory; it must be ours.
  if (made.st_uid != geteuid())
    refuse_root(path, EEXIST);
  if (!directory_is_empty(fd))
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  // A component of the parent path swapped after the parent was opened
  // leaves the new directory where the path no longer leads.
  struct stat named;
  if (stat(path, &named) != 0)
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  if (named.st_dev != made.st_dev || named.st_ino != made.st_ino)
    refuse_root(path, EEXIST);
  // A default ACL of the parent was inherited as this directory's access
  // and default ACL, and through the default one by every node made below:
  // the tree grants what its stored modes give, and no more.
  if (!drop_acl(fd, "system.posix_acl_default") || !drop_acl(fd, "system.posix_acl_access"))
    walk_err(EXIT_OPERATIONAL_ERROR, _("mkdir failed: %s"), shown_name(stderr, path));
  return fd;
}

int make_extraction_root(const char *path) {
  char *name = nullptr;
  int parent_fd = open_extraction_parent(&name);
  int fd = make_root_under(path, parent_fd, name);
  open_directories++;
  close(parent_fd);
  free(name);
  return fd;
}

// A directory's entries are all made by now, and it is still ours and
// private: its descriptor carries every call, whatever its name has become.
void finish_directory(int fd, const char *path, const cramfs_node *node) {
  created_node where = {-1, nullptr, fd};
  restore_attributes(&where, path, node);
  close(fd);
  open_directories--;
}
