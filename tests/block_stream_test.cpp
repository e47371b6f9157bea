// A stored block's stream, inflated as the program inflates it, against
// zlib's own inflate of the whole zlib stream: for sound streams of every
// shape and for every kind of damage (each byte changed, every length cut,
// bytes added, each field of the header), the same result, and on success
// the same output.  A block that zlib would refuse must never pass, nor a
// sound one fail, whichever way the program checks the header and the sum.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "run_vorndel.h"
#include "walk.h"

namespace {

struct outcome {
  int result;
  std::string output;  // on Z_STREAM_END only
};

outcome by_zlib(const std::string &stored, uint32_t room) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  EXPECT_EQ(inflateInit(&stream), Z_OK);
  std::string output(room, '\0');
  stream.next_in = reinterpret_cast<unsigned char *>(const_cast<char *>(stored.data()));
  stream.avail_in = uint32_t(stored.size());
  stream.next_out = reinterpret_cast<unsigned char *>(&output[0]);
  stream.avail_out = room;
  int result = inflate(&stream, Z_FINISH);
  output.resize(result == Z_STREAM_END ? stream.total_out : 0);
  inflateEnd(&stream);
  return {result, output};
}

// One stream for many blocks, reset between them, as the program keeps it.
struct block_inflater {
  z_stream stream;
  block_inflater() {
    std::memset(&stream, 0, sizeof stream);
    EXPECT_EQ(open_block_stream(&stream), Z_OK);
  }
  ~block_inflater() { inflateEnd(&stream); }
  outcome inflate_stored(const std::string &stored, uint32_t room) {
    EXPECT_EQ(inflateReset(&stream), Z_OK);
    std::string output(room, '\0');
    uint32_t produced = 0;
    int result = inflate_block_stream(
        &stream, reinterpret_cast<const unsigned char *>(stored.data()), uint32_t(stored.size()),
        reinterpret_cast<unsigned char *>(&output[0]), room, &produced);
    output.resize(result == Z_STREAM_END ? produced : 0);
    return {result, output};
  }
};

std::string deflated(const std::string &data, int level, int window_bits, int strategy) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
  std::string out(deflateBound(&stream, uLong(data.size())) + 16, '\0');
  stream.next_in = reinterpret_cast<unsigned char *>(const_cast<char *>(data.data()));
  stream.avail_in = uint32_t(data.size());
  stream.next_out = reinterpret_cast<unsigned char *>(&out[0]);
  stream.avail_out = uint32_t(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class BlockStream : public ::testing::Test {
protected:
  block_inflater inflater;
  unsigned compared = 0;

  void expect_same(const std::string &stored, uint32_t room, const std::string &what) {
    outcome want = by_zlib(stored, room);
    outcome got = inflater.inflate_stored(stored, room);
    ASSERT_EQ(got.result, want.result) << what;
    ASSERT_TRUE(got.output == want.output) << what;
    compared++;
  }
};

TEST_F(BlockStream, SoundStreamsOfEveryShapeInflateAsZlibInflatesThem) {
  const std::vector<std::string> data = {"",
                                         "x",
                                         std::string(4096, '\0'),
                                         noise(4096, 1),
                                         noise(65536, 2),
                                         std::string(20000, 'a') + noise(3000, 3)};
  for (const std::string &d : data)
    for (int level : {0, 1, 6, 9})
      for (int bits : {9, 12, 15})
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
          const std::string stored = deflated(d, level, bits, strategy);
          const std::string what = "size " + std::to_string(d.size()) + " level " +
                                   std::to_string(level) + " bits " + std::to_string(bits);
          // The room a block has, and rooms that the output just fits or
          // overflows by a byte.
          expect_same(stored, 2 * 65536, what);
          expect_same(stored, uint32_t(d.size()), what + ", room exact");
          if (!d.empty()) expect_same(stored, uint32_t(d.size() - 1), what + ", room short");
          ASSERT_EQ(inflater.inflate_stored(stored, 2 * 65536).result, Z_STREAM_END) << what;
        }
}

TEST_F(BlockStream, EveryDamageFailsOrPassesAsWithZlib) {
  const std::string data = std::string(300, 'b') + noise(700, 4) + std::string(3000, 'c');
  const uint32_t room = 8192;
  for (int level : {0, 9}) {
    const std::string sound = deflated(data, level, 15, Z_DEFAULT_STRATEGY);
    for (size_t cut = 0; cut <= sound.size(); cut++)
      expect_same(sound.substr(0, cut), room, "cut to " + std::to_string(cut));
    for (const std::string &tail : {std::string("\0", 1), std::string("garbage after the sum")})
      expect_same(sound + tail, room, "bytes after the sum");
    for (size_t at = 0; at < sound.size(); at++)
      for (unsigned char flip : {0x01, 0x80, 0xFF}) {
        std::string damaged = sound;
        damaged[at] = char(damaged[at] ^ flip);
        expect_same(damaged, room, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      }
  }
  EXPECT_GT(compared, 10000u);
}

TEST_F(BlockStream, EveryHeaderIsJudgedAsZlibJudgesIt) {
  const std::string sound =
      deflated(noise(2000, 5) + std::string(2000, 'd'), 6, 15, Z_DEFAULT_STRATEGY);
  // Every pair of header bytes: methods, window sizes, levels, a preset
  // dictionary asked for, check bits right and wrong.
  for (unsigned method = 0; method < 256; method++)
    for (unsigned flags = 0; flags < 256; flags++) {
      std::string stored = sound;
      stored[0] = char(method);
      stored[1] = char(flags);
      expect_same(stored, 8192, "header " + std::to_string(method) + " " + std::to_string(flags));
      // A dictionary's identifier cut short.
      if (flags & 0x20) expect_same(stored.substr(0, 5), 8192, "dictionary identifier cut");
    }
}

}  // namespace
