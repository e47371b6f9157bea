#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "check_state.h"
#include "engine.h"
#include "exit_status.h"
#include "nls.h"
#include "process_helpers.h"
#include "walk.h"
#include "walk_messages.h"

// One stream for the whole walk, reset for every block, and one buffer
// for what it produces.
static z_stream inflater;
static unsigned char *inflated;

void open_inflater() {
  memset(&inflater, 0, sizeof inflater);
  int result = open_block_stream(&inflater);
  if (result != Z_OK)
    decompression_unavailable(result);
  // Twice the block size, the most a sound block may produce, and one
  // spare byte, so that a link target filling it can still be terminated.
  inflated = static_cast<unsigned char *>(checked_alloc(2 * size_t(state.block_size) + 1));
}

void close_inflater() {
  inflateEnd(&inflater);
  free(inflated);
  inflated = nullptr;
}

unsigned char *inflated_bytes() { return inflated; }

// The ends of a block that did not inflate as it must.  From the settling
// itself they report at once; from the walk they settle first.

void decompression_unavailable(int result) {
  walk_errx(EXIT_OPERATIONAL_ERROR, _("cannot start decompression: %s"), zError(result));
}

void decompression_failed(int result) {
  walk_errx(EXIT_ERRORS_LEFT, _("decompression error: %s"), zError(result));
}

void report_block_fault(const file_fault *fault) {
  switch (fault->kind) {
  case BLOCK_READ:
    window_read_failed(fault->code);
  case BLOCK_UNAVAILABLE:
    decompression_unavailable(fault->code);
  case BLOCK_NOT_INFLATED:
    decompression_failed(fault->code);
  case BLOCK_LENGTH:
    check_block_length(fault->produced, fault->expected, fault->whole_block);
    break;
  default:
    break;
  }
}

// A stored block that cannot fit the output room is refused unread.
void check_stored_length(uint32_t length) {
  if (2 * state.block_size < length)
    walk_errx(EXIT_ERRORS_LEFT, "%s", _("data block too large"));
}

void check_block_length(uint32_t produced, uint32_t expected, bool whole_block) {
  if (produced == expected)
    return;
  if (whole_block)
    walk_errx(EXIT_ERRORS_LEFT, _("non-block (%ld) bytes"), static_cast<long>(produced));
  walk_errx(EXIT_ERRORS_LEFT, _("non-size (%ld vs %ld) bytes"), static_cast<long>(produced),
            static_cast<long>(expected));
}

// Each stored block is one complete zlib stream whose whole output must fit
// in twice the block size, so it is inflated in a single call.
uint32_t inflate_block(const unsigned char *source, uint32_t length) {
  int reset = inflateReset(&inflater);
  if (reset != Z_OK)
    decompression_unavailable(reset);
  check_stored_length(length);
  uint32_t produced;
  int result =
      inflate_block_stream(&inflater, source, length, inflated, 2 * state.block_size, &produced);
  if (result != Z_STREAM_END)
    decompression_failed(result);
  return produced;
}
