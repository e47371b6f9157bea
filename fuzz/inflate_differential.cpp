// Differential fuzz target: libdeflate against zlib, on the checksum and on
// the same block set up exactly as the checker's inflate_block sets up
// zlib.  libdeflate could replace zlib for a block only if every block that
// libdeflate accepts were accepted by zlib with the same output (a block
// that libdeflate refused would go to zlib again); the target also asks
// for the converse, the same accept/reject both ways.
//
// Verdict with libdeflate 1.14 and zlib 1.2.13: the CRC-32 agrees on every
// input, but within a minute the target finds damaged streams that
// libdeflate accepts and zlib refuses ("invalid bit length repeat",
// "invalid literal/length code"), so the checker inflates with zlib and
// uses libdeflate for the sums only.
//
// With DIFFERENTIAL_CHECKER set, the target compares instead the checker's
// own inflation of a block (block_stream.cpp: with libdeflate at hand,
// zlib inflates the deflate data alone and the checker judges the header
// and the Adler-32 itself) against zlib's inflate of the whole stream: the
// same result, and on success the same output, on every input.
//
// Built and run by fuzz/inflate_differential.sh (libFuzzer, clang).
//
// The first input byte chooses how the rest becomes a block:
//   bit 0 clear: the rest is the stored block as it stands (raw streams,
//                mutated by the fuzzer);
//   bit 0 set:   the rest, after four parameter bytes, is data that zlib
//                compresses into a sound block, which the parameters then
//                damage or not: flip one byte, cut the end off, add trailing
//                bytes, set the preset-dictionary flag, change the window
//                size of the header.
// The second byte chooses the output room, from far too small to the
// checker's largest, 2 x 32 KiB blocks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <vector>
#include <zlib.h>

#include "walk.h"

namespace {

constexpr size_t MAX_ROOM = 2 * 32768;

struct engines {
  z_stream stream;
  z_stream checker;
  libdeflate_decompressor *fast;
  bool checker_only;
  engines() {
    std::memset(&stream, 0, sizeof stream);
    inflateInit(&stream);
    std::memset(&checker, 0, sizeof checker);
    open_block_stream(&checker);
    fast = libdeflate_alloc_decompressor();
    checker_only = std::getenv("DIFFERENTIAL_CHECKER") != nullptr;
  }
};

engines &both() {
  static engines e;
  return e;
}

// The libraries are not instrumented, so the fuzzer is steered by the
// outcomes instead: each combination of zlib's result and message,
// libdeflate's result, how full the output got and how much input was left
// counts as a feature of its own.
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t outcome_counters[1 << 14];

void count_outcome(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  uint32_t h = 2166136261u;
  for (uint32_t v : {a, b, c, d, e}) h = (h ^ v) * 16777619u;
  outcome_counters[h % sizeof outcome_counters]++;
}

uint32_t text_hash(const char *text) {
  uint32_t h = 5381;
  for (; text != nullptr && *text != '\0'; ++text) h = h * 33 + uint8_t(*text);
  return h;
}

uint32_t bucket(size_t n) {
  uint32_t b = 0;
  while (n > 0) {
    n >>= 1;
    ++b;
  }
  return b;
}

unsigned char zlib_out[MAX_ROOM];
unsigned char fast_out[MAX_ROOM];
unsigned char checker_out[MAX_ROOM];

size_t room_of(uint8_t choice) {
  static const size_t rooms[] = {0, 1, 7, 64, 255, 256, 1000, 4095, 4096, 4097, 8192, 16384, 65536};
  if (choice < sizeof rooms / sizeof rooms[0]) return rooms[choice];
  return size_t(choice) * 257 % (MAX_ROOM + 1);
}

// Compresses `data` as one zlib stream, then applies the damage the
// parameters ask for.
std::vector<unsigned char> made_block(const uint8_t *p, size_t n) {
  if (n < 4) return {};
  int level = p[0] % 10;
  int strategy = (p[0] / 10) % 5;  // Z_DEFAULT_STRATEGY .. Z_FIXED
  int window_bits = 9 + p[1] % 7;
  uint8_t damage = p[2];
  uint8_t where = p[3];
  const uint8_t *data = p + 4;
  size_t length = n - 4;

  z_stream c;
  std::memset(&c, 0, sizeof c);
  if (deflateInit2(&c, level, Z_DEFLATED, window_bits, 8 + p[1] / 7 % 2, strategy) != Z_OK)
    return {};
  std::vector<unsigned char> out(deflateBound(&c, uLong(length)) + 16);
  c.next_in = const_cast<uint8_t *>(data);
  c.avail_in = uInt(length);
  c.next_out = out.data();
  c.avail_out = uInt(out.size());
  int rc = deflate(&c, Z_FINISH);
  size_t made = out.size() - c.avail_out;
  deflateEnd(&c);
  if (rc != Z_STREAM_END) return {};
  out.resize(made);

  switch (damage % 8) {
  case 0:  // sound
    break;
  case 1:  // one byte flipped
    out[where % out.size()] ^= uint8_t(1 + damage / 8);
    break;
  case 2:  // cut short
    out.resize(where % out.size());
    break;
  case 3:  // trailing bytes, which the checker ignores
    for (unsigned i = 0; i < 1u + where % 40; ++i) out.push_back(uint8_t(i * 37 + damage));
    break;
  case 4: {  // preset-dictionary flag, header check kept valid
    unsigned cmf = out[0], flg = (out[1] | 0x20) & 0xE0;
    flg |= 31 - (cmf * 256 + flg) % 31;
    out[1] = uint8_t(flg);
    break;
  }
  case 5: {  // another window size in the header, header check kept valid
    unsigned cmf = (out[0] & 0x0F) | unsigned(where % 16) << 4, flg = out[1] & 0xE0;
    flg |= 31 - (cmf * 256 + flg) % 31;
    out[0] = uint8_t(cmf);
    out[1] = uint8_t(flg);
    break;
  }
  case 6:  // the checksum damaged
    if (out.size() >= 4) out[out.size() - 1 - where % 4] ^= uint8_t(1 + damage / 8);
    break;
  case 7:  // flipped byte and trailing bytes together
    out[where % out.size()] ^= uint8_t(1 + damage / 8);
    out.push_back(damage);
    break;
  }
  return out;
}

}  // namespace

// The checksum: libdeflate's CRC-32 must be zlib's, also continued from a
// running value, as the checker continues it slice after slice.
void compare_crc(const uint8_t *data, size_t size) {
  size_t cut = size == 0 ? 0 : data[0] * 131u % (size + 1);
  uint32_t zlib_crc = uint32_t(crc32(crc32(0, nullptr, 0), data, uInt(cut)));
  zlib_crc = uint32_t(crc32(zlib_crc, data + cut, uInt(size - cut)));
  uint32_t fast_crc = libdeflate_crc32(libdeflate_crc32(0, data, cut), data + cut, size - cut);
  if (zlib_crc != fast_crc) {
    std::fprintf(stderr, "CRC-32 differs: %08x vs %08x\n", fast_crc, zlib_crc);
    std::abort();
  }
}

// The checker's inflation of the block against zlib's, which left its
// result and output in zlib_out.
void compare_checker(z_stream *checker, const unsigned char *block, size_t length, size_t room,
                     int zlib_result, size_t zlib_produced) {
  inflateReset(checker);
  uint32_t produced = 0;
  int result = inflate_block_stream(checker, block, uint32_t(length), checker_out, uint32_t(room),
                                    &produced);
  count_outcome(uint32_t(zlib_result + 10), uint32_t(result + 10), bucket(zlib_produced),
                bucket(length), uint32_t(room));
  if (result != zlib_result) {
    std::fprintf(stderr, "checker's result %d, zlib's %d\n", result, zlib_result);
    std::abort();
  }
  if (result == Z_STREAM_END &&
      (produced != zlib_produced || std::memcmp(checker_out, zlib_out, zlib_produced) != 0)) {
    std::fprintf(stderr, "outputs differ: %u vs %zu bytes\n", produced, zlib_produced);
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  compare_crc(data, size);
  if (size < 2) return 0;
  engines &e = both();
  size_t room = room_of(data[1]);
  std::vector<unsigned char> made;
  const unsigned char *block = data + 2;
  size_t length = size - 2;
  if (data[0] & 1) {
    made = made_block(data + 2, size - 2);
    block = made.data();
    length = made.size();
  }

  // As inflate_block: reset, the whole block in, one call with Z_FINISH.
  z_stream *s = &e.stream;
  s->next_in = const_cast<unsigned char *>(block);
  s->avail_in = uInt(length);
  s->next_out = zlib_out;
  s->avail_out = uInt(room);
  inflateReset(s);
  int zlib_result = inflate(s, Z_FINISH);
  bool zlib_ok = zlib_result == Z_STREAM_END;
  size_t zlib_produced = s->total_out;
  size_t zlib_left = s->avail_in;

  if (e.checker_only) {
    compare_checker(&e.checker, block, length, room, zlib_result, zlib_produced);
    return 0;
  }

  size_t used = 0, fast_produced = 0;
  libdeflate_result fast_result =
      libdeflate_zlib_decompress_ex(e.fast, block, length, fast_out, room, &used, &fast_produced);
  bool fast_ok = fast_result == LIBDEFLATE_SUCCESS;
  count_outcome(uint32_t(zlib_result + 10), text_hash(s->msg), uint32_t(fast_result),
                bucket(zlib_produced) * 2 + (zlib_produced == room),
                bucket(zlib_left) * 16 + (data[0] & 1) * 8 +
                    (data[0] & 1 && size > 4 ? data[4] % 8 : 0));

  // A finding shows the block itself, which replays without this target.
  auto show = [&] {
    std::fprintf(stderr, "block of %zu bytes, room %zu:", length, room);
    for (size_t i = 0; i < length; ++i)
      std::fprintf(stderr, "%s%02x", i % 32 ? "" : "\n  ", block[i]);
    std::fprintf(stderr, "\n");
  };
  if (fast_ok && !zlib_ok) {
    show();
    std::fprintf(stderr, "libdeflate accepts what zlib refuses (%s)\n", s->msg ? s->msg : "");
    std::abort();
  }
  if (zlib_ok && !fast_ok) {
    show();
    std::fprintf(stderr, "libdeflate refuses what zlib accepts\n");
    std::abort();
  }
  if (fast_ok &&
      (fast_produced != zlib_produced || std::memcmp(fast_out, zlib_out, zlib_produced) != 0)) {
    show();
    std::fprintf(stderr, "outputs differ: %zu vs %zu bytes\n", fast_produced, zlib_produced);
    std::abort();
  }
  return 0;
}
