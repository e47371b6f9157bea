/* Holds up the creation of one file, as a slow file system or a busy
 * directory would: the first openat that creates a file named SLOW_NAME
 * (the name in its directory) sleeps SLOW_MILLISECONDS (default 200)
 * before it goes on, whichever thread makes it.  Whatever the program
 * does meanwhile on other threads happens before the file exists.
 * Nothing happens unless SLOW_NAME is set. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int held;

static void hold_once(const char *name, int flags) {
  const char *wanted = getenv("SLOW_NAME");
  if (wanted == NULL || !(flags & O_CREAT) || strcmp(name, wanted) != 0 ||
      __atomic_exchange_n(&held, 1, __ATOMIC_ACQ_REL))
    return;
  const char *milliseconds = getenv("SLOW_MILLISECONDS");
  long wait = milliseconds != NULL && *milliseconds != '\0' ? atol(milliseconds) : 200;
  struct timespec pause = {wait / 1000, (wait % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

/* The call named `symbol`, looked up at each call: a pointer cached for
 * all threads would be written by one while another reads it. */
static int created_at(const char *symbol, int dirfd, const char *name, int flags, mode_t mode) {
  int (*next)(int, const char *, int, ...) =
      (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, symbol);
  hold_once(name, flags);
  return next(dirfd, name, flags, mode);
}

static mode_t mode_of(int flags, va_list arguments) {
  return flags & (O_CREAT | __O_TMPFILE) ? va_arg(arguments, mode_t) : 0;
}

int openat(int dirfd, const char *name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return created_at("openat", dirfd, name, flags, mode);
}

int openat64(int dirfd, const char *name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return created_at("openat64", dirfd, name, flags, mode);
}
