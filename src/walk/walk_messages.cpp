#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>

#include "engine.h"
#include "exit_status.h"
#include "image_checks.h"
#include "walk_messages.h"

// Every message, every line on standard output and every end of the walk
// goes through these.  While work of the walk is still with the workers,
// the fault the one-thread walk would have met first may be in it: so each
// first settles, and the first fault in walk order is reported instead.
// The system error text is that of the call that failed here, kept across
// the wait.

// A message belongs at the walk's place: a fault found while settling is
// reported with everything below it settled, and settles nothing more.
// The checksum's verdict comes before anything of the walk.
static void settle_in_walk_order() {
  await_image_crc();
  settle_through(walk_place());
}

void settle_walk() { settle_in_walk_order(); }

void walk_err(int status, const char *format, ...) {
  int saved = errno;
  settle_in_walk_order();
  errno = saved;
  va_list args;
  va_start(args, format);
  verr(status, format, args);
}

void walk_errx(int status, const char *format, ...) {
  settle_in_walk_order();
  if (status == EXIT_ERRORS_LEFT)
    check_image_unchanged();
  va_list args;
  va_start(args, format);
  verrx(status, format, args);
}

void walk_warn(const char *format, ...) {
  int saved = errno;
  settle_in_walk_order();
  errno = saved;
  va_list args;
  va_start(args, format);
  vwarn(format, args);
  va_end(args);
}

void walk_image_changed() {
  settle_in_walk_order();
  image_changed();
}

// A line printed while work is in flight waits, with the walk's place (the
// number of the work handed over after it), until every number below that
// has settled: the one-thread walk would have ended at a fault in that
// work before printing the line.  So only the lines before the first fault
// in walk order ever come out, and in walk order; settle_through releases
// them.  The lines are held in one buffer of HELD_SIZE bytes, each after a
// header of its place and length; when a line does not fit, the walk
// settles first, which empties it.
constexpr size_t HELD_SIZE = size_t(256) << 10;

struct held_header {
  uint64_t after;
  size_t length;
};

static char *held;
static size_t held_start;
static size_t held_end;

void release_held_lines(uint64_t settled) {
  if (held_start == held_end)
    return;
  while (held_start < held_end) {
    held_header header;
    memcpy(&header, held + held_start, sizeof header);
    if (header.after > settled)
      return;
    fwrite(held + held_start + sizeof header, 1, header.length, stdout);
    held_start += sizeof header + header.length;
  }
  held_start = held_end = 0;
}

// Whether the line could be held; the buffer is had when first needed,
// and without it lines are not held.
static bool hold_line(uint64_t after, const char *format, va_list args) {
  if (held == nullptr && (held = static_cast<char *>(malloc(HELD_SIZE))) == nullptr)
    return false;
  if (held_start == held_end)
    held_start = held_end = 0;
  if (held_start > 0 && held_end + sizeof(held_header) + 128 > HELD_SIZE) {
    memmove(held, held + held_start, held_end - held_start);
    held_end -= held_start;
    held_start = 0;
  }
  size_t room = HELD_SIZE - held_end;
  if (room <= sizeof(held_header))
    return false;
  room -= sizeof(held_header);
  int length = vsnprintf(held + held_end + sizeof(held_header), room, format, args);
  if (length < 0 || static_cast<size_t>(length) >= room)
    return false;
  held_header header = {after, static_cast<size_t>(length)};
  memcpy(held + held_end, &header, sizeof header);
  held_end += sizeof header + header.length;
  return true;
}

void walk_printf(const char *format, ...) {
  await_image_crc();
  uint64_t after = walk_place();
  if (after > work_settled()) {
    va_list args;
    va_start(args, format);
    bool was_held = hold_line(after, format, args);
    va_end(args);
    if (was_held)
      return;
  }
  settle_in_walk_order();
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}
