#include <cstring>
#include <err.h>

#include "check_state.h"
#include "exit_status.h"
#include "nls.h"
#include "walk.h"

void open_inflater() {
  memset(&state.inflater, 0, sizeof state.inflater);
  state.inflater.next_in = nullptr;
  state.inflater.avail_in = 0;
  inflateInit(&state.inflater);
}

void close_inflater() { inflateEnd(&state.inflater); }

// Each stored block is one complete zlib stream whose whole output must fit
// in twice the block size, so it is inflated in a single call.
uint32_t inflate_block(const unsigned char *source, uint32_t length) {
  z_stream *stream = &state.inflater;
  stream->next_in = const_cast<unsigned char *>(source);
  stream->avail_in = length;
  stream->next_out = state.out_buffer;
  stream->avail_out = 2 * state.block_size;
  inflateReset(stream);
  if (2 * state.block_size < length)
    errx(EXIT_ERRORS_LEFT, "%s", _("data block too large"));
  int result = inflate(stream, Z_FINISH);
  if (result != Z_STREAM_END)
    errx(EXIT_ERRORS_LEFT, _("decompression error: %s"), zError(result));
  return static_cast<uint32_t>(stream->total_out);
}
