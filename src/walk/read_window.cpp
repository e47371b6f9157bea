#include <cerrno>
#include <cstdlib>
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
// size, and any offset is followed in the window by at least the rest of
// its window_size-aligned stretch and a whole window_size more, so by more
// than a whole stored block (and by more than a record and the longest
// name).  The image is read in chunks of two windows, at multiples of
// their size, into a buffer of two chunks; a walk that goes on into the
// next chunk keeps the one it leaves as the first, so that a sequential
// walk reads each byte of the image once.  A worker that reads the blocks
// of a test itself reads them through a window of its own, as this one
// would: the same reads, at the same offsets.
static uint32_t window_size = 0;
static uint32_t window_shift;
static uint32_t window_mask;
static size_t chunk_size;
// The walk's windows: it goes back to a directory's records after the
// directory's files, and their data lies elsewhere in the image, often in
// more than one place; with one window it read each place again every
// time (at 64 KiB blocks, five and a half times the image).  So it keeps
// up to WALK_WINDOWS of them, within WALK_WINDOW_BYTES beyond the first,
// and reads into the one used least recently.
constexpr unsigned WALK_WINDOWS = 4;
constexpr size_t WALK_WINDOW_BYTES = size_t(2) << 20;
static image_window walk_windows[WALK_WINDOWS];
static uint64_t last_used[WALK_WINDOWS];
static uint64_t uses;
static unsigned walk_window_count;

bool block_size_is_supported(uint32_t size) {
  return (size & (size - 1)) == 0 && size >= MIN_BLOCK_SIZE && size <= MAX_BLOCK_SIZE;
}

size_t window_buffer_size() { return 2 * chunk_size; }

// Zeroed, so that only what reads have filled ever needs clearing: a small
// image read with a huge block size touches little of the buffer.
void start_window(image_window *window, unsigned char *zeroed_buffer) {
  window->buffer = zeroed_buffer;
  window->start = UINT64_MAX;
  window->filled[0] = window->filled[1] = 0;
  window->second_read = false;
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
  chunk_size = 2 * size_t(window_size);
  start_window(&walk_windows[0],
               static_cast<unsigned char *>(checked_alloc_zeroed(window_buffer_size())));
  walk_window_count = 1;
  // Only a help: without the room, the walk reads again what it left.
  while (walk_window_count < WALK_WINDOWS &&
         walk_window_count * window_buffer_size() <= WALK_WINDOW_BYTES) {
    auto *buffer = static_cast<unsigned char *>(calloc(1, window_buffer_size()));
    if (buffer == nullptr)
      break;
    start_window(&walk_windows[walk_window_count++], buffer);
  }
}

// Bytes that were never read prove nothing either way: checking on over
// them would find damage that is not there, or pass what was not seen.
[[noreturn]] static void not_verified() {
  walk_errx(EXIT_OPERATIONAL_ERROR, _("%s could not be read completely: not verified"),
            state.image_path_shown);
}

void window_read_failed(int read_fault) {
  if (read_fault == WINDOW_SHORT)
    walk_image_changed();
  errno = read_fault;
  walk_warn("%s", _("read romfs failed"));
  not_verified();
}

// Reads the chunk at image offset `start` into chunk `slot` of the buffer:
// 0, errno, or WINDOW_SHORT when the image has shrunk under us.
static int read_chunk(image_window *window, uint64_t start, unsigned slot) {
  unsigned char *into = window->buffer + slot * chunk_size;
  ssize_t got = read_image_at(state.image_fd, start, into, chunk_size);
  if (got < 0)
    return errno;
  // What the image held here when it was measured must all arrive; an
  // end of file before that means the image shrank under us.
  size_t expected = 0;
  if (start < state.image_length)
    expected = state.image_length - start < chunk_size ? state.image_length - start : chunk_size;
  auto delivered = static_cast<size_t>(got);
  if (delivered < expected)
    return WINDOW_SHORT;
  // Past the end of the image the buffer holds zeros, never bytes left
  // over from another chunk.
  if (delivered < window->filled[slot])
    memset(into + delivered, 0, window->filled[slot] - delivered);
  window->filled[slot] = delivered;
  return 0;
}

// The start of the chunk that holds the window starting at `window_start`.
static uint64_t chunk_of(uint64_t window_start) { return window_start / chunk_size * chunk_size; }

int window_at(image_window *window, uint32_t offset, const unsigned char **bytes) {
  uint64_t at = uint64_t(offset >> window_shift) << window_shift;
  uint64_t chunk = chunk_of(at);
  if (chunk != window->start) {
    if (window->second_read && chunk == window->start + chunk_size) {
      // On into the second chunk: it becomes the first.  Past what either
      // holds both are zeros.
      size_t held = window->filled[0] > window->filled[1] ? window->filled[0] : window->filled[1];
      memcpy(window->buffer, window->buffer + chunk_size, held);
      window->filled[0] = window->filled[1];
      window->start = chunk;
    } else {
      // Recorded first: a failed read ends the run, and nothing is read
      // twice on the way there.
      window->start = chunk;
      int fault = read_chunk(window, chunk, 0);
      if (fault != 0)
        return fault;
    }
    window->second_read = false;
  }
  // A window that starts halfway into the chunk goes on into the next.
  if (at != chunk && !window->second_read) {
    window->second_read = true;
    int fault = read_chunk(window, chunk + chunk_size, 1);
    if (fault != 0)
      return fault;
  }
  *bytes = window->buffer + (offset - window->start);
  return 0;
}

// The window that holds the offset's chunk or goes on into it, else the one
// used least recently.
static image_window *walk_window_for(uint32_t offset) {
  uint64_t chunk = chunk_of(uint64_t(offset >> window_shift) << window_shift);
  unsigned pick = 0;
  for (unsigned i = 0; i < walk_window_count; i++) {
    const image_window *window = &walk_windows[i];
    if (window->start == chunk || (window->second_read && window->start + chunk_size == chunk)) {
      pick = i;
      break;
    }
    if (last_used[i] < last_used[pick])
      pick = i;
  }
  last_used[pick] = ++uses;
  return &walk_windows[pick];
}

const unsigned char *read_window(uint32_t offset) {
  const unsigned char *bytes = nullptr;
  int fault = window_at(walk_window_for(offset), offset, &bytes);
  if (fault != 0)
    window_read_failed(fault);
  return bytes;
}

uint32_t image_word(const unsigned char *bytes) {
  uint32_t word;
  memcpy(&word, bytes, sizeof word);
  return state.big_endian ? swap32(word) : word;
}

// What a caller may count on from `offset` on, though the buffer may hold
// more: the rest of its window and a whole window more.
uint32_t window_bytes_from(uint32_t offset) { return 2 * window_size - (offset & window_mask); }
