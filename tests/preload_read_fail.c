/* Preloaded into the program to make reads and seeks of the image fail
 * with EIO, as a failing disk would.  Only the file named by
 * READ_FAIL_IMAGE is affected (recognised by device and inode, whatever
 * descriptor or path the program uses):
 *
 *   READ_FAIL_SIZE=n    only reads of exactly n bytes fail
 *   READ_FAIL_FROM=pos  only reads that start at file position pos or later
 *                       fail
 *   READ_FAIL_SEEKS=n   the first n seeks fail (reads are left alone unless
 *                       one of the two above is also given)
 *   READ_FAIL_SKIP=n    the first n reads that would fail are let through
 *
 * With READ_FAIL_IMAGE alone every read of the image fails. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int env_number(const char *name, long long *value) {
  const char *text = getenv(name);
  if (text == NULL || *text == '\0')
    return 0;
  *value = strtoll(text, NULL, 10);
  return 1;
}

static int is_image(int fd) {
  const char *path = getenv("READ_FAIL_IMAGE");
  struct stat image, open_file;
  if (path == NULL || stat(path, &image) != 0 || fstat(fd, &open_file) != 0)
    return 0;
  return image.st_dev == open_file.st_dev && image.st_ino == open_file.st_ino;
}

static off_t real_lseek(int fd, off_t offset, int whence) {
  static off_t (*next)(int, off_t, int);
  if (next == NULL)
    next = (off_t(*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
  return next(fd, offset, whence);
}

ssize_t read(int fd, void *buffer, size_t count) {
  static ssize_t (*next)(int, void *, size_t);
  if (next == NULL)
    next = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  if (is_image(fd)) {
    static long long skipped;
    long long size = 0, from = 0, seeks = 0, skip = 0;
    int by_size = env_number("READ_FAIL_SIZE", &size);
    int by_position = env_number("READ_FAIL_FROM", &from);
    int only_seeks = env_number("READ_FAIL_SEEKS", &seeks) && !by_size && !by_position;
    int fails = !only_seeks;
    if (by_size && (long long)count != size)
      fails = 0;
    if (by_position && real_lseek(fd, 0, SEEK_CUR) < from)
      fails = 0;
    if (fails && env_number("READ_FAIL_SKIP", &skip) && skipped < skip) {
      skipped++;
      fails = 0;
    }
    if (fails) {
      errno = EIO;
      return -1;
    }
  }
  return next(fd, buffer, count);
}

static off_t seek(int fd, off_t offset, int whence) {
  static long long failed;
  long long limit;
  if (env_number("READ_FAIL_SEEKS", &limit) && failed < limit && is_image(fd)) {
    failed++;
    errno = EIO;
    return -1;
  }
  return real_lseek(fd, offset, whence);
}

off_t lseek(int fd, off_t offset, int whence) { return seek(fd, offset, whence); }

off_t lseek64(int fd, off_t offset, int whence) { return seek(fd, offset, whence); }
