#include <cerrno>
#include <cstdarg>
#include <err.h>

#include "exit_status.h"
#include "image_checks.h"
#include "walk.h"

// Every message and every end of the walk goes through these.  While
// blocks of the walk are still being inflated by the workers, the fault
// the one-thread walk would have met first may be among them: so each
// first waits for those blocks, and reports the first of them that failed
// instead, in walk order.  The system error text is that of the call that
// failed here, kept across the wait.

void walk_err(int status, const char *format, ...) {
  int saved = errno;
  settle_blocks();
  errno = saved;
  va_list args;
  va_start(args, format);
  verr(status, format, args);
}

void walk_errx(int status, const char *format, ...) {
  settle_blocks();
  if (status == EXIT_ERRORS_LEFT)
    check_image_unchanged();
  va_list args;
  va_start(args, format);
  verrx(status, format, args);
}

void walk_warn(const char *format, ...) {
  int saved = errno;
  settle_blocks();
  errno = saved;
  va_list args;
  va_start(args, format);
  vwarn(format, args);
  va_end(args);
}
