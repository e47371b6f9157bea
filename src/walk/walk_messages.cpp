#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <err.h>

#include "image_checks.h"
#include "walk.h"

// Every message, every line on standard output and every end of the walk
// goes through these.  While work of the walk is still with the workers,
// the fault the one-thread walk would have met first may be in it: so each
// first settles, and the first fault in walk order is reported instead.
// The system error text is that of the call that failed here, kept across
// the wait.

// Set while the settling takes results back: a fault it finds is the first
// in walk order, so its message settles nothing more.
static bool settling = false;

static void settle_first() {
  if (settling)
    return;
  settling = true;
  settle_blocks();
  settling = false;
}

void settle_walk() { settle_first(); }

void settling_step(void (*take_back)()) {
  bool was = settling;
  settling = true;
  take_back();
  settling = was;
}

void walk_err(int status, const char *format, ...) {
  int saved = errno;
  settle_first();
  errno = saved;
  va_list args;
  va_start(args, format);
  verr(status, format, args);
}

void walk_errx(int status, const char *format, ...) {
  settle_first();
  va_list args;
  va_start(args, format);
  verrx(status, format, args);
}

void walk_warn(const char *format, ...) {
  int saved = errno;
  settle_first();
  errno = saved;
  va_list args;
  va_start(args, format);
  vwarn(format, args);
  va_end(args);
}

void walk_image_changed() {
  settle_first();
  image_changed();
}

void walk_printf(const char *format, ...) {
  settle_first();
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}
