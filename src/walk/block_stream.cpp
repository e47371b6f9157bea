#include <cstdint>
#include <zlib.h>
#ifdef QUORBIN_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "walk.h"

// Every stored block is one zlib stream: a two-byte header, deflate data
// and the Adler-32 of the output.  zlib sums the Adler-32 as it inflates,
// at about a tenth of the inflation's time; libdeflate sums it many times
// faster.  So, where libdeflate is had, zlib inflates the deflate data
// alone and the header and the sum are checked here, each as zlib's
// inflate checks them, with the result it would give: a block passes or
// fails as it does when zlib inflates the whole stream, with the same
// result and output.
#ifdef QUORBIN_LIBDEFLATE
constexpr int STREAM_BITS = -MAX_WBITS;
#else
constexpr int STREAM_BITS = MAX_WBITS;
#endif

int open_block_stream(z_stream *stream) { return inflateInit2(stream, STREAM_BITS); }

int reset_block_stream(z_stream *stream) { return inflateReset2(stream, STREAM_BITS); }

#ifdef QUORBIN_LIBDEFLATE
constexpr unsigned HEADER_BYTES = 2;
constexpr unsigned DICTIONARY_ID_BYTES = 4;
constexpr unsigned CHECK_BYTES = 4;
constexpr unsigned PRESET_DICTIONARY = 0x20;

// zlib's verdict on a header: 0 when it is sound and the deflate data
// follows, else the result zlib's inflate gives.  Input that ends within
// what it must read leaves zlib wanting more (Z_BUF_ERROR); a sound header
// asking for a dictionary gives Z_NEED_DICT once its identifier is read.
static int header_result(const unsigned char *source, uint32_t length) {
  if (length < HEADER_BYTES)
    return Z_BUF_ERROR;
  unsigned method = source[0], flags = source[1];
  if ((method << 8 | flags) % 31 != 0 || (method & 15) != Z_DEFLATED ||
      (method >> 4) + 8 > MAX_WBITS)
    return Z_DATA_ERROR;
  if (flags & PRESET_DICTIONARY)
    return length < HEADER_BYTES + DICTIONARY_ID_BYTES ? Z_BUF_ERROR : Z_NEED_DICT;
  return 0;
}
#endif

int inflate_block_stream(z_stream *stream, const unsigned char *source, uint32_t length,
                         unsigned char *output, uint32_t room, uint32_t *produced) {
  *produced = 0;
  uint32_t skipped = 0;
#ifdef QUORBIN_LIBDEFLATE
  int header = header_result(source, length);
  if (header != 0)
    return header;
  skipped = HEADER_BYTES;
#endif
  stream->next_in = const_cast<unsigned char *>(source + skipped);
  stream->avail_in = length - skipped;
  stream->next_out = output;
  stream->avail_out = room;
  int result = inflate(stream, Z_FINISH);
  *produced = static_cast<uint32_t>(stream->total_out);
#ifdef QUORBIN_LIBDEFLATE
  if (result != Z_STREAM_END)
    return result;
  // The sum follows the deflate data's last byte, most significant first;
  // bytes after it are not looked at.
  if (stream->avail_in < CHECK_BYTES)
    return Z_BUF_ERROR;
  const unsigned char *check = stream->next_in;
  uint32_t stored = uint32_t(check[0]) << 24 | uint32_t(check[1]) << 16 | uint32_t(check[2]) << 8 |
                    uint32_t(check[3]);
  if (libdeflate_adler32(1, output, *produced) != stored)
    return Z_DATA_ERROR;
#endif
  return result;
}
