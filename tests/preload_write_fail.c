/* Makes the writing of one extracted file fail as a failing or full disk
 * would, from whichever thread writes it: every call named by
 * WRITE_FAIL_CALL ("write", for write and pwrite, "fsync", "close", or
 * "futimens", the times step of a file or directory) on the node at
 * WRITE_FAIL_PATH fails with the errno WRITE_FAIL_ERRNO
 * (default EIO).  A failed write stores nothing; a failed close still
 * closes the descriptor, as the system's does.  Nothing happens unless
 * both are set.  Besides, every write on the node at WRITE_LATE_PATH
 * waits a fifth of a second first, so that files after it in walk order
 * are written before it. */

#define _GNU_SOURCE
#define PRELOAD_NAME "preload_write_fail"
#include "preload_support.h"

#include <time.h>

static void wait_if_late(int fd) {
  if (is_file(fd, setting("WRITE_LATE_PATH"))) {
    const struct timespec fifth = {0, 200 * 1000 * 1000};
    nanosleep(&fifth, NULL);
  }
}

static int fails(const char *call, int fd) {
  const char *wanted = setting("WRITE_FAIL_CALL");
  if (wanted == NULL || strcmp(wanted, call) != 0 || !is_file(fd, setting("WRITE_FAIL_PATH")))
    return 0;
  const char *number = setting("WRITE_FAIL_ERRNO");
  errno = number != NULL ? atoi(number) : EIO;
  return 1;
}

ssize_t write(int fd, const void *buffer, size_t count) {
  ssize_t (*next)(int, const void *, size_t) =
      (ssize_t(*)(int, const void *, size_t))next_symbol("write");
  wait_if_late(fd);
  if (fails("write", fd)) return -1;
  return next(fd, buffer, count);
}

static ssize_t positioned_write(const char *name, int fd, const void *buffer, size_t count,
                                off_t position) {
  ssize_t (*next)(int, const void *, size_t, off_t) =
      (ssize_t(*)(int, const void *, size_t, off_t))next_symbol(name);
  wait_if_late(fd);
  if (fails("write", fd)) return -1;
  return next(fd, buffer, count, position);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t position) {
  return positioned_write("pwrite", fd, buffer, count, position);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t position) {
  return positioned_write("pwrite64", fd, buffer, count, position);
}

int fsync(int fd) {
  int (*next)(int) = (int (*)(int))next_symbol("fsync");
  if (fails("fsync", fd)) return -1;
  return next(fd);
}

int close(int fd) {
  int (*next)(int) = (int (*)(int))next_symbol("close");
  if (fails("close", fd)) {
    int error = errno;
    next(fd);
    errno = error;
    return -1;
  }
  return next(fd);
}

int futimens(int fd, const struct timespec times[2]) {
  int (*next)(int, const struct timespec *) =
      (int (*)(int, const struct timespec *))next_symbol("futimens");
  if (fails("futimens", fd)) return -1;
  return next(fd, times);
}
