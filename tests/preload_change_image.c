/* Plays the other process that changes the image while it is checked:
 * just before the program makes a chosen call on the image, the image file
 * is truncated or written over, and a command may follow (such as
 * "losetup -c" for a loop device over that file).  Acting from inside the
 * process makes the change land at the same point on every run.
 *
 * Environment (nothing happens unless CHANGE_IMAGE and CHANGE_BEFORE are set):
 *   CHANGE_IMAGE      the image as the program opens it, file or device
 *                     (recognised by device and inode)
 *   CHANGE_FILE       the file to change (default CHANGE_IMAGE)
 *   CHANGE_BEFORE     "mmap": a mapping of the image; "munmap": the
 *                     unmapping of such a mapping; "read": a read of it,
 *                     plain or by position
 *   CHANGE_READ_SIZE  with "read", only reads of exactly this many bytes
 *   CHANGE_SKIP       matching calls to let pass first (default 0)
 *   CHANGE_TRUNCATE   truncate CHANGE_FILE to this many bytes
 *   CHANGE_WRITE      write the bytes of this file over CHANGE_FILE from
 *                     its first byte (after the truncation, if both)
 *   CHANGE_KEEP_MTIME put CHANGE_FILE's modification time back after the
 *                     change, as "touch -d" would: only the change time moves
 *   CHANGE_COMMAND    a shell command to run after the change
 *   CHANGE_REPORT     file that gets the line "changed before CALL" as
 *                     the change is made
 *
 * If the change cannot be made the process ends with status 99 and a
 * message on standard error, so that a test never passes on a change that
 * did not happen. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define PRELOAD_NAME "preload_change_image"
#include "preload_support.h"

static int done;
static int matches_seen;
static void *image_mapping;

static int is_image(int fd) { return is_file(fd, setting("CHANGE_IMAGE")); }

static void write_over(const char *file, const char *source) {
  char buffer[65536];
  ssize_t got;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  int out = open(file, O_WRONLY | O_CLOEXEC);
  if (in < 0) give_up("cannot open", source);
  if (out < 0) give_up("cannot open", file);
  while ((got = read(in, buffer, sizeof buffer)) > 0)
    if (write(out, buffer, (size_t)got) != got) give_up("cannot write", file);
  if (got < 0) give_up("cannot read", source);
  close(in);
  close(out);
}

static void change_now(const char *call) {
  const char *file = setting("CHANGE_FILE");
  const char *truncate_to = setting("CHANGE_TRUNCATE");
  const char *source = setting("CHANGE_WRITE");
  const char *command = setting("CHANGE_COMMAND");
  const char *report = setting("CHANGE_REPORT");
  struct stat before_change;
  if (file == NULL) file = setting("CHANGE_IMAGE");
  /* Written first: another of the program's threads may end it as soon as
   * the image has changed.  A change that then fails ends it with 99. */
  if (report != NULL) {
    FILE *stream = fopen(report, "a");
    if (stream == NULL) give_up("cannot open the report", report);
    fprintf(stream, "changed before %s\n", call);
    fclose(stream);
  }
  if (setting("CHANGE_KEEP_MTIME") != NULL && stat(file, &before_change) != 0)
    give_up("cannot stat", file);
  if (truncate_to != NULL && truncate(file, strtoll(truncate_to, NULL, 10)) != 0)
    give_up("cannot truncate", file);
  if (source != NULL) write_over(file, source);
  if (setting("CHANGE_KEEP_MTIME") != NULL) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, before_change.st_mtim};
    if (utimensat(AT_FDCWD, file, times, 0) != 0)
      give_up("cannot put the modification time back on", file);
  }
  /* The command must not carry this interposer into its own processes. */
  if (command != NULL) unsetenv("LD_PRELOAD");
  if (command != NULL && system(command) != 0) {
    errno = ECHILD;
    give_up("command failed:", command);
  }
}

/* Called before every wrapped call that acts on the image. */
static void before(const char *call) {
  const char *wanted = setting("CHANGE_BEFORE");
  const char *skip = setting("CHANGE_SKIP");
  if (done || wanted == NULL || strcmp(call, wanted) != 0) return;
  if (matches_seen++ < (skip != NULL ? atoi(skip) : 0)) return;
  done = 1;
  change_now(call);
}

static void before_read(int fd, size_t count) {
  const char *size = setting("CHANGE_READ_SIZE");
  if (!done && (size == NULL || strtoull(size, NULL, 10) == count) && is_image(fd)) before("read");
}

ssize_t read(int fd, void *buffer, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (real == NULL) real = (ssize_t(*)(int, void *, size_t))next_symbol("read");
  before_read(fd, count);
  return real(fd, buffer, count);
}

/* Reads by position count as reads. */
static ssize_t positioned_read(const char *name, int fd, void *buffer, size_t count,
                               off_t position) {
  ssize_t (*real)(int, void *, size_t, off_t) =
      (ssize_t(*)(int, void *, size_t, off_t))next_symbol(name);
  before_read(fd, count);
  return real(fd, buffer, count, position);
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
  void *mapping;
  int of_image = !(flags & MAP_ANONYMOUS) && is_image(fd);
  if (real == NULL) real = (void *(*)(void *, size_t, int, int, int, off_t))next_symbol(name);
  if (of_image) before("mmap");
  mapping = real(address, length, protection, flags, fd, offset);
  if (of_image && mapping != MAP_FAILED) image_mapping = mapping;
  return mapping;
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  return map("mmap", address, length, protection, flags, fd, offset);
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  return map("mmap64", address, length, protection, flags, fd, offset);
}

int munmap(void *address, size_t length) {
  static int (*real)(void *, size_t);
  if (real == NULL) real = (int (*)(void *, size_t))next_symbol("munmap");
  if (address != NULL && address == image_mapping) {
    image_mapping = NULL;
    before("munmap");
  }
  return real(address, length);
}
