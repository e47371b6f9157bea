/*
 * Gives a fuzz run its working folder, loads its input and writes files whole, and deletes
 * directory trees. Making a folder under a fixed name first runs the removal on it, since mkdir
 * fails on a name that exists. Removal reports nothing and carries on past what it cannot delete.
 */
#include "driver_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void remove_tree(int parent, const char *name) {
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    // Without owner read, write and search permission, an ordinary user could neither list nor
    // empty the directory.
    fchmodat(parent, name, 0700, 0);
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (DIR *dir = fdopendir(fd)) {
        // Entries are named relative to the open directory, so paths longer than PATH_MAX can
        // still be removed.
        while (struct dirent *entry = readdir(dir))
          if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            remove_tree(dirfd(dir), entry->d_name);
        closedir(dir);
      } else {
        // Only a successful fdopendir takes over fd, which closedir then closes.
        close(fd);
      }
    }
    unlinkat(parent, name, AT_REMOVEDIR);
  } else {
    unlinkat(parent, name, 0);
  }
}

bool read_input(const char *path, unsigned char **bytes, size_t *length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static unsigned char buffer[INPUT_LIMIT];
  size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  *bytes = buffer;
  *length = got;
  return true;
}

bool write_all(const char *path, const unsigned char *bytes, size_t length) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  return close(fd) == 0;
}

bool make_run_folder(char *folder, size_t size) {
  const char *fixed = getenv("VORNDEL_FUZZ_FOLDER");
  if (fixed != nullptr && *fixed) {
    snprintf(folder, size, "%s", fixed);
    remove_tree(AT_FDCWD, folder);
    if (mkdir(folder, 0700) != 0) {
      perror(folder);
      return false;
    }
    return true;
  }
  const char *base = getenv("TMPDIR");
  snprintf(folder, size, "%s/vorndel-fuzz.XXXXXX", base != nullptr && *base ? base : "/tmp");
  // mkdtemp replaces the X's in the caller's buffer, which then holds the real name.
  if (mkdtemp(folder) == nullptr) {
    perror("mkdtemp");
    return false;
  }
  return true;
}
