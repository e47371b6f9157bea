#include <cstdarg>
#include <err.h>
#include <sys/stat.h>

#include "check_state.h"
#include "exit_status.h"
#include "image_checks.h"
#include "nls.h"

// What the image looked like when it was opened.  A write through the file
// system moves the modification and change times (and perhaps the size),
// so a run that saw none of these move read one image from start to end.
static struct stat status_at_open;
static uint64_t length_at_open;

void note_image_status(const struct stat &status, uint64_t length) {
  status_at_open = status;
  length_at_open = length;
}

static bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void check_image_unchanged() {
  struct stat now;
  if (fstat(state.image_fd, &now) != 0)
    err(EXIT_OPERATIONAL_ERROR, _("stat of %s failed"), state.image_path_shown);
  // A device node's own times say nothing of writes to the device; only
  // its size does.
  if (S_ISBLK(now.st_mode)) {
    if (block_device_size(state.image_fd, state.image_path_shown) != length_at_open)
      image_changed();
    return;
  }
  if (now.st_size != status_at_open.st_size || !same_time(now.st_mtim, status_at_open.st_mtim) ||
      !same_time(now.st_ctim, status_at_open.st_ctim))
    image_changed();
}

void image_changed() {
  errx(EXIT_OPERATIONAL_ERROR, _("%s changed while it was checked"), state.image_path_shown);
}

void damage_errx(const char *format, ...) {
  check_image_unchanged();
  va_list args;
  va_start(args, format);
  verrx(EXIT_ERRORS_LEFT, format, args);
}
