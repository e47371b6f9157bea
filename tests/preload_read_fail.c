/* Preloaded into the program to make reads of the image fail with EIO, as
 * a failing disk would.  Only the file named by READ_FAIL_IMAGE is affected
 * (recognised by device and inode, whatever descriptor or path the program
 * uses); reads by position and plain reads alike:
 *
 *   READ_FAIL_SIZE=n    only reads of exactly n bytes fail
 *   READ_FAIL_FROM=pos  only reads that start at file position pos or later
 *                       fail
 *   READ_FAIL_SKIP=n    the first n reads that would fail are let through
 *
 * With READ_FAIL_IMAGE alone every read of the image fails.  The same disk
 * may fail to write back an extracted file:
 *
 *   READ_FAIL_SYNC=path the sync of the file at path fails with EIO */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define PRELOAD_NAME "preload_read_fail"
#include "preload_support.h"

static int env_number(const char *name, long long *value) {
  const char *text = getenv(name);
  if (text == NULL || *text == '\0') return 0;
  *value = strtoll(text, NULL, 10);
  return 1;
}

static int is_image(int fd) { return is_file(fd, setting("READ_FAIL_IMAGE")); }

/* Whether a read of `count` bytes from `position` of `fd` is to fail.  A
 * read from the end of the file on touches no disk and finds the end. */
static int read_fails(int fd, size_t count, off_t position) {
  struct stat open_file;
  if (!is_image(fd) || fstat(fd, &open_file) != 0) return 0;
  if (S_ISREG(open_file.st_mode) && position >= open_file.st_size) return 0;
  static long long skipped;
  long long size = 0, from = 0, skip = 0;
  if (env_number("READ_FAIL_SIZE", &size) && (long long)count != size) return 0;
  if (env_number("READ_FAIL_FROM", &from) && position < from) return 0;
  if (env_number("READ_FAIL_SKIP", &skip) && skipped < skip) {
    skipped++;
    return 0;
  }
  errno = EIO;
  return 1;
}

ssize_t read(int fd, void *buffer, size_t count) {
  /* Looked up on every call: the program reads from several threads. */
  ssize_t (*next)(int, void *, size_t) = (ssize_t(*)(int, void *, size_t))next_symbol("read");
  if (read_fails(fd, count, lseek(fd, 0, SEEK_CUR))) return -1;
  return next(fd, buffer, count);
}

static ssize_t positioned_read(const char *name, int fd, void *buffer, size_t count,
                               off_t position) {
  ssize_t (*next)(int, void *, size_t, off_t) =
      (ssize_t(*)(int, void *, size_t, off_t))next_symbol(name);
  if (read_fails(fd, count, position)) return -1;
  return next(fd, buffer, count, position);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t position) {
  return positioned_read("pread", fd, buffer, count, position);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t position) {
  return positioned_read("pread64", fd, buffer, count, position);
}

int fsync(int fd) {
  /* Looked up on every call: files are synced from several threads. */
  int (*next)(int) = (int (*)(int))next_symbol("fsync");
  if (is_file(fd, setting("READ_FAIL_SYNC"))) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}
