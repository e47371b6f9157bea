/* What the interposers preloaded into the program share: reading their
 * settings, giving up loudly, finding the call they wrap and telling the
 * image from other files.  Each interposer is a library of its own, so
 * these are static and defined here; an interposer that may give up
 * defines PRELOAD_NAME, the name its messages start with, before it
 * includes this. */

#ifndef QUORBIN_TESTS_PRELOAD_SUPPORT_H
#define QUORBIN_TESTS_PRELOAD_SUPPORT_H

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The value of the environment variable `name`; NULL when it is unset or
 * empty, so that a test can switch a setting off by leaving it empty. */
static inline const char *setting(const char *name) {
  const char *value = getenv(name);
  return value != NULL && *value != '\0' ? value : NULL;
}

/* Whether `fd` is open on the file at `path` (none when `path` is NULL),
 * recognised by device and inode, whatever descriptor or path the program
 * uses. */
static inline int is_file(int fd, const char *path) {
  struct stat wanted, open_file;
  if (fd < 0 || path == NULL || stat(path, &wanted) != 0 || fstat(fd, &open_file) != 0) return 0;
  return wanted.st_dev == open_file.st_dev && wanted.st_ino == open_file.st_ino;
}

#ifdef PRELOAD_NAME
/* Ends the process with status 99 and a message on standard error, so that
 * a test never passes on a change or a race that did not happen.  Written
 * straight to the descriptor: the program's own stdio must not be
 * disturbed. */
static inline void give_up(const char *what, const char *path) {
  char line[8192];
  int length =
      snprintf(line, sizeof line, PRELOAD_NAME ": %s %s: %s\n", what, path, strerror(errno));
  if (length > 0)
    (void)!write(2, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
  _exit(99);
}

/* The wrapped call itself, in the libraries loaded after the interposer. */
static inline void *next_symbol(const char *name) {
  void *symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) {
    errno = ENOSYS;
    give_up("no next symbol", name);
  }
  return symbol;
}
#endif

#endif
