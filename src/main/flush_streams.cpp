#include <cerrno>
#include <cstdio>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exit_status.h"
#include "nls.h"
#include "standard_streams.h"

// A stream has failed when any of these, in order, says so.  Flushing and
// closing a duplicate of the descriptor brings out errors that the buffered
// writes left pending, such as a full device, without closing the stream's
// own descriptor.  When no descriptor is free for the duplicate, as after
// a walk that ran out of them, that last probe cannot be made: a shortage
// of descriptors says nothing about the stream, whose buffer has been
// flushed already, so it counts as delivered.
static bool stream_failed(FILE *stream) {
  if (ferror(stream) != 0)
    return true;
  if (fflush(stream) != 0)
    return true;
  int fd = fileno(stream);
  if (fd < 0)
    return true;
  int copy = dup(fd);
  if (copy < 0)
    return errno != EMFILE && errno != ENFILE;
  return close(copy) != 0;
}

// The standard descriptors that the caller left closed.  Once held they
// look like descriptors open for reading only, which the caller may have
// given as well; only this record tells the two apart.
static bool left_closed[3];

// A standard descriptor closed by the caller would otherwise be the next
// one that open hands out, and diagnostics meant for it would land in the
// image descriptor or in an extracted file.  Holding it with /dev/null open
// read-only keeps it taken, while writes to it still fail with EBADF as
// they would on the closed descriptor.
void reserve_standard_descriptors(void) {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    left_closed[fd] = true;
    int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd)
      close(held);
  }
}

static bool open_for_writing(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// A write to a pipe or socket whose reader has gone fails with EPIPE; the
// error indicator such a write set during the run keeps no errno, but the
// descriptor still shows the missing reader.
static bool reader_gone(int fd) {
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
    return false;
  struct pollfd probe = {fd, POLLOUT, 0};
  return poll(&probe, 1, 0) == 1 && (probe.revents & (POLLERR | POLLHUP)) != 0;
}

// Registered with atexit: output that never reached its reader must not
// end in a status that claims success.
void flush_streams_at_exit(void) {
  errno = 0;
  if (stream_failed(stdout)) {
    // Writes to a standard output not open for writing that failed during
    // the run left only the error indicator, not their EBADF.
    if (errno == 0 && !open_for_writing(fileno(stdout)))
      errno = EBADF;
    if (errno == 0 && reader_gone(fileno(stdout)))
      errno = EPIPE;
    // A closed standard output or a reader that went away is the caller's
    // choice, not our failure; one left open for reading only lost the
    // output like a full device.
    if (!(errno == EBADF && left_closed[STDOUT_FILENO]) && errno != EPIPE) {
      if (errno == 0)
        warnx("%s", _("write error"));
      else
        warn("%s", _("write error"));
      _exit(EXIT_FLUSH_FAILED);
    }
  }
  errno = 0;
  if (stream_failed(stderr) && errno != EBADF)
    _exit(EXIT_FLUSH_FAILED);
}
