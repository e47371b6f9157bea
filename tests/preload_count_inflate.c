/* Preloaded into the program to count its calls of zlib's inflate, one per
 * stored block that it decompresses, from whichever thread.  At exit the
 * count is written, as a decimal line, to the file named by
 * INFLATE_COUNT_REPORT.
 *
 * INFLATE_WORKERS_REPORT gets, the same way, the count of the calls made
 * on any stream but the first one the process started.  The program starts
 * the walk's stream before any other, and the walk inflates with it alone,
 * from whichever thread it runs on; the workers' streams are set up later,
 * each its own: so these are the blocks that workers inflated.
 *
 * INFLATE_STREAMS_REPORT gets the count of streams but that first one
 * which were set up and not ended at exit: one for each worker that the
 * run kept.
 *
 * INFLATE_HOLD_WORKERS, when set, holds the workers' inflations until the
 * walk first sleeps on a futex, which it does only to wait for the work it
 * handed over: their results come back as late as the walk lets them,
 * however fast or loaded the machine is, and how far the walk went
 * meanwhile is a matter of counts alone.  The walk is told by the thread
 * that inflates on the first stream; it must have done so (walked a link,
 * say) before it first waits, or the run hangs until its time limit. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/futex.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

static unsigned long calls;
static unsigned long calls_of_workers;
static unsigned long other_streams;
static z_streamp first_stream;
/* The thread that last inflated on the first stream, 0 before any did, and
 * whether it has waited on a condition since. */
static pid_t walk_thread;
static int walk_waited;

static void *next_symbol(void **cache, const char *name) {
  void *found = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    found = dlsym(RTLD_NEXT, name);
    __atomic_store_n(cache, found, __ATOMIC_RELEASE);
  }
  return found;
}

int inflateInit_(z_streamp stream, const char *version, int stream_size) {
  static void *next;
  int (*found)(z_streamp, const char *, int) =
      (int (*)(z_streamp, const char *, int))next_symbol(&next, "inflateInit_");
  z_streamp none = NULL;
  __atomic_compare_exchange_n(&first_stream, &none, stream, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return found(stream, version, stream_size);
}

int inflateInit2_(z_streamp stream, int window_bits, const char *version, int stream_size) {
  static void *next;
  int (*found)(z_streamp, int, const char *, int) =
      (int (*)(z_streamp, int, const char *, int))next_symbol(&next, "inflateInit2_");
  z_streamp none = NULL;
  __atomic_compare_exchange_n(&first_stream, &none, stream, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  int result = found(stream, window_bits, version, stream_size);
  if (result == Z_OK && stream != __atomic_load_n(&first_stream, __ATOMIC_ACQUIRE))
    __atomic_fetch_add(&other_streams, 1, __ATOMIC_RELAXED);
  return result;
}

int inflateEnd(z_streamp stream) {
  static void *next;
  int (*found)(z_streamp) = (int (*)(z_streamp))next_symbol(&next, "inflateEnd");
  if (stream != __atomic_load_n(&first_stream, __ATOMIC_ACQUIRE))
    __atomic_fetch_sub(&other_streams, 1, __ATOMIC_RELAXED);
  return found(stream);
}

/* The program's threads sleep on futexes of their own, through syscall(2);
 * a wait of the walk's thread is one for the work it handed over. */
long syscall(long number, ...) {
  static void *next;
  long (*found)(long, ...) = (long (*)(long, ...))next_symbol(&next, "syscall");
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (int i = 0; i < 6; i++) a[i] = va_arg(arguments, long);
  va_end(arguments);
  pid_t walk = __atomic_load_n(&walk_thread, __ATOMIC_ACQUIRE);
  if (number == SYS_futex && (a[1] & FUTEX_CMD_MASK) == FUTEX_WAIT && walk != 0 && walk == gettid())
    __atomic_store_n(&walk_waited, 1, __ATOMIC_RELEASE);
  return found(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* Waits, a millisecond at a time, until the walk has waited: it may be
 * waiting for this very call, and none but the walk takes the results. */
static void hold_until_the_walk_waits(void) {
  const struct timespec pause = {0, 1000000};
  while (!__atomic_load_n(&walk_waited, __ATOMIC_ACQUIRE)) nanosleep(&pause, NULL);
}

int inflate(z_streamp stream, int flush) {
  static void *next;
  int (*found)(z_streamp, int) = (int (*)(z_streamp, int))next_symbol(&next, "inflate");
  __atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED);
  if (stream != __atomic_load_n(&first_stream, __ATOMIC_ACQUIRE)) {
    __atomic_fetch_add(&calls_of_workers, 1, __ATOMIC_RELAXED);
    if (getenv("INFLATE_HOLD_WORKERS") != NULL) hold_until_the_walk_waits();
  } else {
    __atomic_store_n(&walk_thread, gettid(), __ATOMIC_RELEASE);
  }
  return found(stream, flush);
}

static void report(const char *variable, unsigned long *count) {
  const char *path = getenv(variable);
  if (path == NULL) return;
  FILE *file = fopen(path, "w");
  if (file == NULL) return;
  fprintf(file, "%lu\n", __atomic_load_n(count, __ATOMIC_RELAXED));
  fclose(file);
}

__attribute__((destructor)) static void report_counts(void) {
  report("INFLATE_COUNT_REPORT", &calls);
  report("INFLATE_WORKERS_REPORT", &calls_of_workers);
  report("INFLATE_STREAMS_REPORT", &other_streams);
}
