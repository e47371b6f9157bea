/* Preloaded into the program to make the image's reads as short and as
 * often interrupted as the system allows, and to refuse mappings of it, so
 * that the checksum must read the image into an anonymous mapping.  Only
 * the file named by SHORT_READ_IMAGE is affected (recognised by device and
 * inode):
 *
 *   SHORT_READ_BYTES=n  every read of the image returns at most n bytes
 *   SHORT_READ_EINTR    when set, every other read of the image fails with
 *                       EINTR before reading anything
 *   SHORT_READ_NO_MAP   when set, mappings of the image fail with ENODEV
 *   SHORT_READ_REPORT   file that gets, at exit, the line
 *                       "refused N shortened N interrupted N"
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define PRELOAD_NAME "preload_short_read"
#include "preload_support.h"

static long refused, shortened, interrupted;

static int is_image(int fd) { return is_file(fd, setting("SHORT_READ_IMAGE")); }

/* The count a read of the image may have, or 0 when it is to be
 * interrupted instead. */
static size_t shortened_count(int fd, size_t count) {
  /* Each thread's reads alternate: the program reads from several. */
  static __thread int interrupt_next = 1;
  const char *bytes = setting("SHORT_READ_BYTES");
  if (!is_image(fd)) return count;
  if (setting("SHORT_READ_EINTR") != NULL) {
    interrupt_next = !interrupt_next;
    if (!interrupt_next) {
      __atomic_fetch_add(&interrupted, 1, __ATOMIC_RELAXED);
      return 0;
    }
  }
  if (bytes != NULL && count > strtoull(bytes, NULL, 10)) {
    count = strtoull(bytes, NULL, 10);
    __atomic_fetch_add(&shortened, 1, __ATOMIC_RELAXED);
  }
  return count;
}

ssize_t read(int fd, void *buffer, size_t count) {
  /* Looked up on every call: the program reads from several threads. */
  ssize_t (*real)(int, void *, size_t) = (ssize_t(*)(int, void *, size_t))next_symbol("read");
  size_t allowed = count == 0 ? 0 : shortened_count(fd, count);
  if (count != 0 && allowed == 0) {
    errno = EINTR;
    return -1;
  }
  return real(fd, buffer, allowed);
}

static ssize_t positioned_read(const char *name, int fd, void *buffer, size_t count,
                               off_t position) {
  ssize_t (*real)(int, void *, size_t, off_t) =
      (ssize_t(*)(int, void *, size_t, off_t))next_symbol(name);
  size_t allowed = count == 0 ? 0 : shortened_count(fd, count);
  if (count != 0 && allowed == 0) {
    errno = EINTR;
    return -1;
  }
  return real(fd, buffer, allowed, position);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t position) {
  return positioned_read("pread", fd, buffer, count, position);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t position) {
  return positioned_read("pread64", fd, buffer, count, position);
}

static void *map(const char *name, void *address, size_t length, int protection, int flags, int fd,
                 off_t offset) {
  static void *(*real)(void *, size_t, int, int, int, off_t);
  if (real == NULL) real = (void *(*)(void *, size_t, int, int, int, off_t))next_symbol(name);
  if (setting("SHORT_READ_NO_MAP") != NULL && !(flags & MAP_ANONYMOUS) && is_image(fd)) {
    __atomic_fetch_add(&refused, 1, __ATOMIC_RELAXED);
    errno = ENODEV;
    return MAP_FAILED;
  }
  return real(address, length, protection, flags, fd, offset);
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  return map("mmap", address, length, protection, flags, fd, offset);
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  return map("mmap64", address, length, protection, flags, fd, offset);
}

__attribute__((destructor)) static void write_report(void) {
  const char *report = setting("SHORT_READ_REPORT");
  FILE *stream;
  if (report == NULL || (stream = fopen(report, "a")) == NULL) return;
  fprintf(stream, "refused %ld shortened %ld interrupted %ld\n", refused, shortened, interrupted);
  fclose(stream);
}
