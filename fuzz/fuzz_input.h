#ifndef QUORBIN_FUZZ_FUZZ_INPUT_H
#define QUORBIN_FUZZ_FUZZ_INPUT_H

// How a fuzz input becomes a run of the checker, shared by the drivers and
// by the tests that replay the corpus: the two bytes that choose the block
// size and the verbosity of the run.  The checksum fix-up that lets
// mutations get past the CRC to the walk is the image writer's
// (image_writer::fix_crc on raw bytes).

#include <cstddef>
#include <cstdint>

#include "../tests/image_writer.h"

namespace fuzz_input {

// The first two bytes of `reserved`, which the checker converts but never
// interprets: a mutation of them changes how the checker is run, not what
// it reads.
constexpr size_t BLOCK_SELECTOR_AT = 12;
constexpr size_t VERBOSE_SELECTOR_AT = 13;

// The block size of the run: 0 (no -b, the page size) or a power of two
// from 128 to 32768, the only kind that the walk accepts.
inline uint32_t block_size_of(const unsigned char *bytes, size_t length) {
  image_writer::superblock_place place = image_writer::find_superblock(bytes, length);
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
  image_writer::superblock_place place = image_writer::find_superblock(bytes, length);
  if (!place.found) return 0;
  return bytes[place.start + VERBOSE_SELECTOR_AT] % 3;
}

}  // namespace fuzz_input

#endif
