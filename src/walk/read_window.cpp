#include <cstring>
#include <unistd.h>

#include "check_state.h"
#include "exit_status.h"
#include "image_checks.h"
#include "nls.h"
#include "process_helpers.h"
#include "walk.h"
#include "walk_messages.h"

// The window serves every read of the walk: window_size is twice the block
// size, windows start at its multiples and the buffer holds two of them, so
// any offset is followed in the buffer by more than a whole stored block
// (and by more than a record and the longest name).
static uint32_t window_size = 0;
static uint32_t window_shift;
static uint32_t window_mask;
static uint32_t window_index = UINT32_MAX;  // none read yet
static unsigned char *window_buffer;
static size_t window_filled;  // bytes of window_buffer that may hold image data

bool block_size_is_supported(uint32_t size) {
  return (size & (size - 1)) == 0 && size >= MIN_BLOCK_SIZE && size <= MAX_BLOCK_SIZE;
}

void prepare_read_window() {
  if (state.block_size == 0)
    state.block_size = static_cast<uint32_t>(getpagesize());
  window_size = 2 * state.block_size;
  uint32_t shift = 0;
  for (uint32_t rest = window_size; rest > 1; rest >>= 1)
    shift++;
  window_shift = shift;
  window_mask = window_size - 1;
  window_index = UINT32_MAX;
  // Zeroed, so that only what reads have filled ever needs clearing: a
  // small image read with a huge block size touches little of the window.
  window_buffer = static_cast<unsigned char *>(checked_alloc_zeroed(2 * size_t(window_size)));
  window_filled = 0;
}

// Bytes that were never read prove nothing either way: checking on over
// them would find damage that is not there, or pass what was not seen.
[[noreturn]] static void not_verified() {
  walk_errx(EXIT_OPERATIONAL_ERROR, _("%s could not be read completely: not verified"),
            state.image_path_shown);
}

const unsigned char *read_window(uint32_t offset) {
  uint32_t index = offset >> window_shift;
  if (index != window_index) {
    window_index = index;
    uint32_t start = index << window_shift;
    size_t length = 2 * size_t(window_size);
    ssize_t got = read_image_at(state.image_fd, start, window_buffer, length);
    if (got < 0) {
      walk_warn("%s", _("read romfs failed"));
      not_verified();
    }
    // What the image held here when it was measured must all arrive; an
    // end of file before that means the image shrank under us.
    size_t expected = 0;
    if (start < state.image_length)
      expected = state.image_length - start < length ? state.image_length - start : length;
    auto delivered = static_cast<size_t>(got);
    if (delivered < expected)
      walk_image_changed();
    // Past the end of the image the window holds zeros, never bytes left
    // over from another window.
    if (delivered < window_filled)
      memset(window_buffer + delivered, 0, window_filled - delivered);
    window_filled = delivered;
  }
  return window_buffer + (offset & window_mask);
}

uint32_t image_word(const unsigned char *bytes) {
  uint32_t word;
  memcpy(&word, bytes, sizeof word);
  return state.big_endian ? swap32(word) : word;
}

uint32_t window_bytes_from(uint32_t offset) { return 2 * window_size - (offset & window_mask); }
