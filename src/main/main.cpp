#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "check_state.h"
#include "command_line.h"
#include "exit_status.h"
#include "image_checks.h"
#include "nls.h"
#include "standard_streams.h"
#include "walk.h"

// Opens the image read-only and measures it.  Every position of the format
// lies below 4 GiB, so a longer image is a filesystem followed by extra
// bytes: its length is clamped, never truncated, to 32 bits.
static uint32_t open_image() {
  // Without blocking, so that a FIFO is refused instead of waiting for a
  // writer, and never as a controlling terminal; the type is known before
  // anything is read.
  state.image_fd = open(state.image_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (state.image_fd < 0)
    err(EXIT_OPERATIONAL_ERROR, _("cannot open %s"), state.image_path_shown);
  struct stat status;
  if (fstat(state.image_fd, &status) != 0)
    err(EXIT_OPERATIONAL_ERROR, _("stat of %s failed"), state.image_path_shown);
  if (!S_ISBLK(status.st_mode) && !S_ISREG(status.st_mode))
    errx(EXIT_OPERATIONAL_ERROR, _("not a block device or file: %s"), state.image_path_shown);
  int flags = fcntl(state.image_fd, F_GETFL);
  if (flags < 0 || fcntl(state.image_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    err(EXIT_OPERATIONAL_ERROR, _("cannot open %s"), state.image_path_shown);
  uint64_t length;
  if (S_ISBLK(status.st_mode))
    length = block_device_size(state.image_fd, state.image_path_shown);
  else
    length = static_cast<uint64_t>(status.st_size);
  note_image_status(status, length);
  return length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
}

int main(int argc, char **argv) {
  reserve_standard_descriptors();
  setlocale(LC_MESSAGES, "");
  setlocale(LC_CTYPE, "");
  note_terminals();
  bindtextdomain("quorbin", LOCALEDIR);
  textdomain("quorbin");
  atexit(flush_streams_at_exit);
  // Past a file-size limit a write is to fail and be reported like any
  // other, not to end the run by a signal without a word.
  signal(SIGXFSZ, SIG_IGN);

  parse_command_line(argc, argv);
  // The path is often an uploaded file's name: on a terminal it is shown
  // escaped like a name from the image, everywhere it appears.
  state.image_path_shown = lasting_shown_name(stderr, state.image_path);
  state.image_length = open_image();
  locate_superblock(state.image_length);
  // A run that only tests walks while the checksum is summed; an
  // extraction makes nothing before the verdict.
  if (state.extract_requested && !extracting())
    start_image_crc();
  else if (extracting())
    verify_image_crc_in_parts();
  else
    verify_image_crc();
  if (state.extract_requested)
    check_tree();
  await_image_crc();
  check_image_unchanged();
  if (state.verbose > 0)
    printf(_("%s: OK\n"), shown_name(stdout, state.image_path));
  exit(EXIT_OK);
}
