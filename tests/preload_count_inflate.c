/* Preloaded into the program to count its calls of zlib's inflate, one per
 * stored block that it decompresses, from whichever thread.  At exit the
 * count is written, as a decimal line, to the file named by
 * INFLATE_COUNT_REPORT. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

static unsigned long calls;

int inflate(z_streamp stream, int flush) {
  static int (*next)(z_streamp, int);
  int (*found)(z_streamp, int) = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    found = (int (*)(z_streamp, int))dlsym(RTLD_NEXT, "inflate");
    __atomic_store_n(&next, found, __ATOMIC_RELEASE);
  }
  __atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED);
  return found(stream, flush);
}

__attribute__((destructor)) static void report_count(void) {
  const char *path = getenv("INFLATE_COUNT_REPORT");
  if (path == NULL)
    return;
  FILE *report = fopen(path, "w");
  if (report == NULL)
    return;
  fprintf(report, "%lu\n", __atomic_load_n(&calls, __ATOMIC_RELAXED));
  fclose(report);
}
