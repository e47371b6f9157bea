/* Plays the other local user who races an extraction: just before the
 * program makes a chosen call on a chosen path, it replaces a node of the
 * extracted tree by a link, as anyone may in a world-writable directory.
 * Doing it from inside the process makes the race land at the same point
 * on every run.
 *
 * Environment (nothing happens unless RACE_CALL and RACE_PATH are set):
 *   RACE_CALL    name of the wrapped function to act before, e.g. "fchown"
 *   RACE_PATH    absolute path that call must act on; for a call on a
 *                descriptor or on its /proc/self/fd entry, the path the
 *                descriptor was opened under
 *   RACE_SKIP    matching calls to let pass first (default 0)
 *   RACE_SWAP    the node to replace (default RACE_PATH)
 *   RACE_AWAY    "rename": the node is moved to RACE_SWAP".away";
 *                "remove": it is unlinked, or removed if a directory;
 *                "none": nothing is there yet (a race before creation)
 *   RACE_LINK    "symbolic": RACE_SWAP becomes a symbolic link to RACE_TARGET;
 *                "hard": a hard link to RACE_TARGET;
 *                "move": RACE_TARGET itself is renamed to RACE_SWAP
 *   RACE_TARGET  the node outside the tree
 *   RACE_OWNER   uid and gid given to a new symbolic link, which a racer
 *                would own (default: left as made)
 *   RACE_REPORT  file that gets one line per swap made: "CALL PATH"
 *   RACE_TRACE   when set, every wrapped call is also written to
 *                RACE_REPORT as "call CALL PATH", swap or no swap
 *
 * If the swap itself cannot be made the process ends with status 99 and a
 * message on standard error, so that a test never passes on a race that
 * did not happen. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define PRELOAD_NAME "preload_race"
#include "preload_support.h"

/* The calls the interposer makes itself pass through; the program makes
 * its calls from several threads, each busy on its own.  What the threads
 * share is taken atomically, and each wrapper looks its wrapped call up
 * anew: a pointer cached for all of them would be written by one thread
 * while another reads it. */
static __thread int busy;
static int done;
static int matches_seen;

/* The path a descriptor was opened under ("" when it cannot be told). */
static void descriptor_path(int fd, char *out, size_t size) {
  char link[64];
  ssize_t length;
  if (fd == AT_FDCWD) {
    if (getcwd(out, size) == NULL) out[0] = '\0';
    return;
  }
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  length = readlink(link, out, size - 1);
  out[length < 0 ? 0 : length] = '\0';
}

static void at_path(int dirfd, const char *name, char *out, size_t size) {
  char base[4096];
  /* A node reached through its descriptor's entry is named by it. */
  if (name != NULL && strncmp(name, "/proc/self/fd/", 14) == 0) {
    descriptor_path(atoi(name + 14), out, size);
    return;
  }
  if (name != NULL && name[0] == '/') {
    snprintf(out, size, "%s", name);
    return;
  }
  descriptor_path(dirfd, base, sizeof base);
  if (name == NULL || name[0] == '\0')
    snprintf(out, size, "%s", base);
  else
    snprintf(out, size, "%s/%s", base, name);
}

static void report(const char *prefix, const char *call, const char *path) {
  const char *file = setting("RACE_REPORT");
  FILE *stream;
  if (file == NULL) return;
  stream = fopen(file, "a");
  if (stream == NULL) give_up("cannot open the report", file);
  fprintf(stream, "%s%s %s\n", prefix, call, path);
  fclose(stream);
}

static void move_original_away(const char *swap) {
  const char *away = setting("RACE_AWAY");
  char moved[4096];
  struct stat status;
  if (away != NULL && strcmp(away, "none") == 0) return;
  if (away != NULL && strcmp(away, "remove") == 0) {
    if (lstat(swap, &status) != 0) give_up("cannot find", swap);
    if ((S_ISDIR(status.st_mode) ? rmdir(swap) : unlink(swap)) != 0) give_up("cannot remove", swap);
    return;
  }
  snprintf(moved, sizeof moved, "%s.away", swap);
  if (rename(swap, moved) != 0) give_up("cannot move away", swap);
}

static void put_link(const char *swap) {
  const char *how = setting("RACE_LINK");
  const char *target = setting("RACE_TARGET");
  if (target == NULL) {
    errno = EINVAL;
    give_up("no RACE_TARGET for", swap);
  }
  if (how != NULL && strcmp(how, "hard") == 0) {
    if (link(target, swap) != 0) give_up("cannot hard-link", swap);
  } else if (how != NULL && strcmp(how, "move") == 0) {
    if (rename(target, swap) != 0) give_up("cannot move in", swap);
  } else {
    const char *owner = setting("RACE_OWNER");
    if (symlink(target, swap) != 0) give_up("cannot make a link at", swap);
    if (owner != NULL && lchown(swap, (uid_t)atoi(owner), (gid_t)atoi(owner)) != 0)
      give_up("cannot give away", swap);
  }
}

static void swap_now(const char *call, const char *path) {
  const char *swap = setting("RACE_SWAP");
  if (swap == NULL) swap = path;
  move_original_away(swap);
  put_link(swap);
  report("", call, path);
}

/* Called before every wrapped call with the path it acts on. */
static void before(const char *call, const char *path) {
  const char *wanted_call = setting("RACE_CALL");
  const char *wanted_path = setting("RACE_PATH");
  const char *skip = setting("RACE_SKIP");
  if (!busy && setting("RACE_TRACE") != NULL) {
    busy = 1;
    report("call ", call, path);
    busy = 0;
  }
  if (busy || __atomic_load_n(&done, __ATOMIC_ACQUIRE) || wanted_call == NULL ||
      wanted_path == NULL)
    return;
  if (strcmp(call, wanted_call) != 0 || strcmp(path, wanted_path) != 0) return;
  if (__atomic_fetch_add(&matches_seen, 1, __ATOMIC_ACQ_REL) < (skip != NULL ? atoi(skip) : 0))
    return;
  busy = 1;
  swap_now(call, path);
  busy = 0;
  __atomic_store_n(&done, 1, __ATOMIC_RELEASE);
}

static void before_fd(const char *call, int fd) {
  char path[4096];
  if (busy) return;
  descriptor_path(fd, path, sizeof path);
  before(call, path);
}

static void before_at(const char *call, int dirfd, const char *name) {
  char path[8192];
  if (busy) return;
  at_path(dirfd, name, path, sizeof path);
  before(call, path);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  int (*real)(int, uid_t, gid_t) = NULL;
  if (real == NULL) real = (int (*)(int, uid_t, gid_t))next_symbol("fchown");
  before_fd("fchown", fd);
  return real(fd, uid, gid);
}

int fchownat(int dirfd, const char *name, uid_t uid, gid_t gid, int flags) {
  int (*real)(int, const char *, uid_t, gid_t, int) = NULL;
  if (real == NULL) real = (int (*)(int, const char *, uid_t, gid_t, int))next_symbol("fchownat");
  before_at("fchownat", dirfd, name);
  return real(dirfd, name, uid, gid, flags);
}

int fchmod(int fd, mode_t mode) {
  int (*real)(int, mode_t) = NULL;
  if (real == NULL) real = (int (*)(int, mode_t))next_symbol("fchmod");
  before_fd("fchmod", fd);
  return real(fd, mode);
}

int fchmodat(int dirfd, const char *name, mode_t mode, int flags) {
  int (*real)(int, const char *, mode_t, int) = NULL;
  if (real == NULL) real = (int (*)(int, const char *, mode_t, int))next_symbol("fchmodat");
  before_at("fchmodat", dirfd, name);
  return real(dirfd, name, mode, flags);
}

int futimens(int fd, const struct timespec times[2]) {
  int (*real)(int, const struct timespec *) = NULL;
  if (real == NULL) real = (int (*)(int, const struct timespec *))next_symbol("futimens");
  before_fd("futimens", fd);
  return real(fd, times);
}

int utimensat(int dirfd, const char *name, const struct timespec times[2], int flags) {
  int (*real)(int, const char *, const struct timespec *, int) = NULL;
  if (real == NULL)
    real = (int (*)(int, const char *, const struct timespec *, int))next_symbol("utimensat");
  before_at("utimensat", dirfd, name);
  return real(dirfd, name, times, flags);
}

int fstatat(int dirfd, const char *name, struct stat *status, int flags) {
  int (*real)(int, const char *, struct stat *, int) = NULL;
  if (real == NULL) real = (int (*)(int, const char *, struct stat *, int))next_symbol("fstatat");
  before_at("fstatat", dirfd, name);
  return real(dirfd, name, status, flags);
}

int mkdirat(int dirfd, const char *name, mode_t mode) {
  int (*real)(int, const char *, mode_t) = NULL;
  if (real == NULL) real = (int (*)(int, const char *, mode_t))next_symbol("mkdirat");
  before_at("mkdirat", dirfd, name);
  return real(dirfd, name, mode);
}

int openat(int dirfd, const char *name, int flags, ...) {
  int (*real)(int, const char *, int, ...) = NULL;
  mode_t mode = 0;
  if (real == NULL) real = (int (*)(int, const char *, int, ...))next_symbol("openat");
  if (flags & (O_CREAT | __O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  before_at("openat", dirfd, name);
  return real(dirfd, name, flags, mode);
}

int symlinkat(const char *target, int dirfd, const char *name) {
  int (*real)(const char *, int, const char *) = NULL;
  if (real == NULL) real = (int (*)(const char *, int, const char *))next_symbol("symlinkat");
  before_at("symlinkat", dirfd, name);
  return real(target, dirfd, name);
}

int mknodat(int dirfd, const char *name, mode_t mode, dev_t device) {
  int (*real)(int, const char *, mode_t, dev_t) = NULL;
  if (real == NULL) real = (int (*)(int, const char *, mode_t, dev_t))next_symbol("mknodat");
  before_at("mknodat", dirfd, name);
  return real(dirfd, name, mode, device);
}
