#include <cerrno>
#include <cstring>
#include <err.h>
#include <unistd.h>

#include "check_state.h"
#include "exit_status.h"
#include "image_checks.h"
#include "nls.h"
#include "process_helpers.h"
#include "walk.h"

void prepare_read_window() {
  if (state.block_size == 0)
    state.block_size = static_cast<uint32_t>(getpagesize());
  state.window_size = 2 * state.block_size;
  uint32_t shift = 0;
  for (uint32_t rest = state.window_size; rest > 1; rest >>= 1)
    shift++;
  state.window_shift = shift;
  state.window_mask = state.window_size - 1;
  // One spare byte, so that a link target filling the whole buffer can
  // still be terminated inside it.
  state.out_buffer = static_cast<unsigned char *>(checked_alloc(size_t(state.window_size) + 1));
  // Zeroed, so that only what reads have filled ever needs clearing: a
  // small image read with a huge block size touches little of the window.
  state.window_buffer =
      static_cast<unsigned char *>(checked_alloc_zeroed(2 * size_t(state.window_size)));
  state.window_filled = 0;
}

// Bytes that were never read prove nothing either way: checking on over
// them would find damage that is not there, or pass what was not seen.
[[noreturn]] static void not_verified() {
  errx(EXIT_OPERATIONAL_ERROR, _("%s could not be read completely: not verified"),
       state.image_path);
}

// Windows start at multiples of window_size and hold twice that, so any
// offset is followed in the buffer by more than a whole stored block.
const unsigned char *read_window(uint32_t offset) {
  uint32_t index = offset >> state.window_shift;
  if (index != state.window_index) {
    state.window_index = index;
    uint32_t start = index << state.window_shift;
    size_t length = 2 * size_t(state.window_size);
    ssize_t got = read_image_at(state.image_fd, start, state.window_buffer, length);
    if (got < 0) {
      warn("%s", _("read romfs failed"));
      not_verified();
    }
    // What the image held here when it was measured must all arrive; an
    // end of file before that means the image shrank under us.
    size_t expected = 0;
    if (start < state.image_length)
      expected = state.image_length - start < length ? state.image_length - start : length;
    auto delivered = static_cast<size_t>(got);
    if (delivered < expected)
      image_changed();
    // Past the end of the image the window holds zeros, never bytes left
    // over from another window.
    if (delivered < state.window_filled)
      memset(state.window_buffer + delivered, 0, state.window_filled - delivered);
    state.window_filled = delivered;
  }
  return state.window_buffer + (offset & state.window_mask);
}

// The bytes of the window that read_window(offset) returned, from that
// offset on; always more than window_size, as block sizes of the walk are
// powers of two.
uint32_t window_bytes_from(uint32_t offset) {
  return 2 * state.window_size - (offset & state.window_mask);
}
