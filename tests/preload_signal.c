/* Ends the program by a signal in the middle of writing a chosen file, as
 * a SIGTERM from a shutdown or a SIGHUP from a closed terminal would: just
 * before the first write to the file opened under SIGNAL_PATH, the
 * writing thread sends itself SIGNAL_NUMBER (default SIGTERM), whichever
 * thread writes it, with write or pwrite.  The file is then
 * open, created and partly written or not at all, which is the moment of
 * the run that must leave nothing dangerous behind.  A directory has no
 * writes: for it the signal comes just before its owner is set through its
 * descriptor, when its entries are made and it has nothing else yet.  Nothing
 * happens unless SIGNAL_PATH is set. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int signalled;

static int is_watched(int fd) {
  const char *wanted = getenv("SIGNAL_PATH");
  char link[64], path[4096];
  ssize_t length;
  if (wanted == NULL || *wanted == '\0') return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  length = readlink(link, path, sizeof path - 1);
  if (length < 0) return 0;
  path[length] = '\0';
  return strcmp(path, wanted) == 0;
}

static void signal_once(int fd) {
  if (!__atomic_load_n(&signalled, __ATOMIC_ACQUIRE) && is_watched(fd) &&
      !__atomic_exchange_n(&signalled, 1, __ATOMIC_ACQ_REL)) {
    const char *number = getenv("SIGNAL_NUMBER");
    /* To this thread, as a fault of its own would be: the write goes no
     * further, whichever thread the program writes from. */
    raise(number != NULL && *number != '\0' ? atoi(number) : SIGTERM);
  }
}

ssize_t write(int fd, const void *buffer, size_t count) {
  ssize_t (*next)(int, const void *, size_t) =
      (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  signal_once(fd);
  return next(fd, buffer, count);
}

/* Looked up at each call, as write and pwrite are: a pointer cached for
 * all threads would be written by one while another reads it. */
int fchown(int fd, uid_t owner, gid_t group) {
  int (*next)(int, uid_t, gid_t) = NULL;
  if (next == NULL) next = (int (*)(int, uid_t, gid_t))dlsym(RTLD_NEXT, "fchown");
  signal_once(fd);
  return next(fd, owner, group);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
  ssize_t (*next)(int, const void *, size_t, off_t) =
      (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  signal_once(fd);
  return next(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset) {
  return pwrite(fd, buffer, count, offset);
}
