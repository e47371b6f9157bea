/* Preloaded into the program to count its calls of zlib's inflate, one per
 * stored block that it decompresses.  At exit the count is written, as a
 * decimal line, to the file named by INFLATE_COUNT_REPORT. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

static unsigned long calls;

int inflate(z_streamp stream, int flush) {
  static int (*next)(z_streamp, int);
  if (next == NULL)
    next = (int (*)(z_streamp, int))dlsym(RTLD_NEXT, "inflate");
  calls++;
  return next(stream, flush);
}

__attribute__((destructor)) static void report_count(void) {
  const char *path = getenv("INFLATE_COUNT_REPORT");
  if (path == NULL)
    return;
  FILE *report = fopen(path, "w");
  if (report == NULL)
    return;
  fprintf(report, "%lu\n", calls);
  fclose(report);
}
