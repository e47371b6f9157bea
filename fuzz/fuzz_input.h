#ifndef QUORBIN_FUZZ_FUZZ_INPUT_H
#define QUORBIN_FUZZ_FUZZ_INPUT_H

// How a fuzz input becomes a run of the checker, shared by the drivers and
// by the tests that replay the corpus: where its superblock lies, the
// checksum fix-up that lets mutations get past the CRC to the walk, and the
// two bytes that choose the block size and the verbosity of the run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <zlib.h>

namespace fuzz_input {

constexpr uint32_t MAGIC = 0x28CD3D45;
constexpr uint32_t MAGIC_SWAPPED = 0x453DCD28;
constexpr size_t SUPER_BYTES = 76;
constexpr size_t SECOND_START = 512;
constexpr size_t SIZE_AT = 4;
constexpr size_t CRC_AT = 32;
// The first two bytes of `reserved`, which the checker converts but never
// interprets: a mutation of them changes how the checker is run, not what
// it reads.
constexpr size_t BLOCK_SELECTOR_AT = 12;
constexpr size_t VERBOSE_SELECTOR_AT = 13;

struct superblock_place {
  bool found;
  size_t start;  // 0 or 512
  bool big_endian;
};

inline uint32_t load_le(const unsigned char *at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

inline uint32_t load32(const unsigned char *at, bool big_endian) {
  uint32_t word = load_le(at);
  return big_endian ? __builtin_bswap32(word) : word;
}

inline void store32(unsigned char *at, uint32_t value, bool big_endian) {
  if (big_endian) value = __builtin_bswap32(value);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Where the checker will find the superblock: at 0 if the magic is there in
// either order, else at 512 if the image is long enough to hold one there.
inline superblock_place find_superblock(const unsigned char *bytes, size_t length) {
  const size_t starts[2] = {0, SECOND_START};
  for (size_t start : starts) {
    if (length < start + SUPER_BYTES) break;
    uint32_t magic = load_le(bytes + start);
    if (magic == MAGIC || magic == MAGIC_SWAPPED) return {true, start, magic == MAGIC_SWAPPED};
  }
  return {false, 0, false};
}

// Makes the stored `size` at most the input's length and the stored CRC
// that of [superblock, size) with the CRC field taken as zero, so that a
// mutated image passes the image-level checks and reaches the walk.  Does
// nothing when there is no superblock or its `size` is too small to cover
// it; applying it twice changes nothing more.
inline void fix_crc(unsigned char *bytes, size_t length) {
  superblock_place place = find_superblock(bytes, length);
  if (!place.found) return;
  unsigned char *super = bytes + place.start;
  uint32_t size = load32(super + SIZE_AT, place.big_endian);
  uint32_t clamp = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
  if (size > clamp) {
    size = clamp;
    store32(super + SIZE_AT, size, place.big_endian);
  }
  if (size < place.start + SUPER_BYTES) return;
  store32(super + CRC_AT, 0, place.big_endian);
  uLong crc = crc32(0, nullptr, 0);
  const unsigned char *from = super;
  size_t left = size - place.start;
  while (left > 0) {
    uInt piece = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    crc = crc32(crc, from, piece);
    from += piece;
    left -= piece;
  }
  store32(super + CRC_AT, static_cast<uint32_t>(crc), place.big_endian);
}

// The block size of the run: 0 (no -b, the page size) or a power of two
// from 128 to 32768, the only kind that the walk accepts.
inline uint32_t block_size_of(const unsigned char *bytes, size_t length) {
  superblock_place place = find_superblock(bytes, length);
  if (!place.found) return 0;
  unsigned selector = bytes[place.start + BLOCK_SELECTOR_AT] % 10;
  return selector == 0 ? 0 : UINT32_C(64) << selector;
}

// The selector byte that asks for block size `size` (0 or a power of two
// from 128 to 32768).
inline unsigned char block_selector_for(uint32_t size) {
  unsigned selector = 0;
  while (size > 64 && selector < 9) {
    size >>= 1;
    ++selector;
  }
  return static_cast<unsigned char>(selector);
}

// How many -v options the run gets: 0, 1 or 2.
inline int verbosity_of(const unsigned char *bytes, size_t length) {
  superblock_place place = find_superblock(bytes, length);
  if (!place.found) return 0;
  return bytes[place.start + VERBOSE_SELECTOR_AT] % 3;
}

}  // namespace fuzz_input

#endif
