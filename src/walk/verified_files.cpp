#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "check_state.h"
#include "process_helpers.h"
#include "walk.h"

// Files a test-only walk verified, exactly, by table position and block
// count, with the size verified at.  Past VERIFIED_LIMIT (3 MiB) the files of
// fewest blocks go first, so small files never get a large one read again.
constexpr uint32_t VERIFIED_LIMIT = UINT32_C(1) << 17;

struct verified_file {
  uint32_t offset;  // 0: an empty place of the table
  uint32_t blocks;
  uint32_t size;
};
static verified_file *verified_files;  // a hash table, open addressing, linear probing
static uint32_t verified_capacity;     // 0 or a power of two
static uint32_t verified_count;

// Knuth's multiplicative constant (2^32 divided by the golden ratio), and
// the two multipliers of the final mix of MurmurHash3.
constexpr uint32_t GOLDEN_RATIO_32 = UINT32_C(2654435761);
constexpr uint32_t MIX_MULTIPLIER_1 = UINT32_C(0x85ebca6b);
constexpr uint32_t MIX_MULTIPLIER_2 = UINT32_C(0xc2b2ae35);

// The file's place, or the empty one where it would go.  Every bit of the
// position reaches the place: files laid 4 KiB apart must not crowd.
static verified_file *verified_slot(uint32_t offset, uint32_t blocks) {
  uint32_t mask = verified_capacity - 1;
  uint32_t at = offset ^ blocks * GOLDEN_RATIO_32;
  at = (at ^ at >> 16) * MIX_MULTIPLIER_1;
  at = (at ^ at >> 13) * MIX_MULTIPLIER_2;
  at = (at ^ at >> 16) & mask;
  while (verified_files[at].offset != 0 &&
         (verified_files[at].offset != offset || verified_files[at].blocks != blocks))
    at = (at + 1) & mask;
  return &verified_files[at];
}

// Ties go by position, not by place in the table, which would leave the
// files kept in one stretch of it and their probes long.
static bool cheaper(const verified_file &a, const verified_file &b) {
  return a.blocks != b.blocks ? a.blocks < b.blocks : a.offset < b.offset;
}

static void forget_cheapest_quarter() {
  uint32_t count = 0;
  for (uint32_t i = 0; i < verified_capacity; i++)
    if (verified_files[i].offset != 0)
      verified_files[count++] = verified_files[i];
  uint32_t forgotten = count / 4;
  std::nth_element(verified_files, verified_files + forgotten, verified_files + count, cheaper);
  uint32_t kept = count - forgotten;
  auto *keep = static_cast<verified_file *>(checked_alloc(kept * sizeof(verified_file)));
  memcpy(keep, verified_files + forgotten, kept * sizeof(verified_file));
  memset(verified_files, 0, verified_capacity * sizeof(verified_file));
  for (uint32_t i = 0; i < kept; i++)
    *verified_slot(keep[i].offset, keep[i].blocks) = keep[i];
  verified_count = kept;
  free(keep);
}

void remember_verified_file(uint32_t offset, uint32_t blocks, uint32_t size) {
  if (verified_count >= VERIFIED_LIMIT)
    forget_cheapest_quarter();
  // Kept at most half full, so that every probe ends soon at an empty slot.
  if (2 * (verified_count + 1) > verified_capacity) {
    verified_file *old_files = verified_files;
    uint32_t old_capacity = verified_capacity;
    verified_capacity = old_capacity == 0 ? 64 : 2 * old_capacity;
    verified_files =
        static_cast<verified_file *>(checked_alloc(verified_capacity * sizeof(verified_file)));
    memset(verified_files, 0, verified_capacity * sizeof(verified_file));
    for (uint32_t i = 0; i < old_capacity; i++)
      if (old_files[i].offset != 0)
        *verified_slot(old_files[i].offset, old_files[i].blocks) = old_files[i];
    free(old_files);
  }
  verified_file *slot = verified_slot(offset, blocks);
  if (slot->offset == 0) {
    *slot = {offset, blocks, size};
    verified_count++;
  }
}

// Bit p: the block between the pointers at p - 4 and p inflated to exactly
// a whole block, a fact of the bytes that every table holding both shares.
// A bit per 4 bytes, touched only where tables are; unmapped, none is skipped.
static unsigned char *verified_blocks;
static size_t verified_blocks_length;  // bytes mapped
static uint32_t verified_blocks_end;   // the positions below it have a bit
static bool verified_blocks_unavailable;

// A table ends below 2^28 + 4 * 2^17: its offset is 26 bits of 4-byte
// units, and a file has at most 2^24 / MIN_BLOCK_SIZE blocks.
constexpr uint32_t TABLE_END_LIMIT = UINT32_C(1) << 29;

static bool map_verified_blocks() {
  if (verified_blocks != nullptr)
    return true;
  if (verified_blocks_unavailable)
    return false;
  uint32_t end = filesystem_end();
  verified_blocks_end = end < TABLE_END_LIMIT ? end : TABLE_END_LIMIT;
  verified_blocks_length = verified_blocks_end / 32 + 1;
  void *bits = mmap(nullptr, verified_blocks_length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (bits == MAP_FAILED) {
    verified_blocks_unavailable = true;
    return false;
  }
  verified_blocks = static_cast<unsigned char *>(bits);
  return true;
}

bool block_verified(uint32_t pointer_position) {
  if (verified_blocks == nullptr || pointer_position >= verified_blocks_end)
    return false;
  return (verified_blocks[pointer_position / 32] >> (pointer_position / 4 % 8)) & 1;
}

// The bits are set as the walk goes through the tables, a page after the
// other, and a first touch of each page apiece costs the walk more than
// the checks it saves: the pages of a chunk are had in one call, with the
// chunk's first bit.  At most 2^29 / 32 bytes of bits: 1024 chunks.
constexpr size_t BITS_CHUNK = size_t(16) << 10;
static uint64_t chunks_had[16];

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void remember_verified_block(uint32_t pointer_position) {
  if (!map_verified_blocks() || pointer_position >= verified_blocks_end)
    return;
  size_t byte = pointer_position / 32;
  size_t index = byte / BITS_CHUNK;
  uint64_t chunk = uint64_t(1) << (index % 64);
  if ((chunks_had[index / 64] & chunk) == 0) {
    chunks_had[index / 64] |= chunk;
    size_t start = byte / BITS_CHUNK * BITS_CHUNK;
    size_t length =
        verified_blocks_length - start < BITS_CHUNK ? verified_blocks_length - start : BITS_CHUNK;
    // Only a hint: where it is refused the pages come one fault at a time.
    madvise(verified_blocks + start, length, MADV_POPULATE_WRITE);
  }
  verified_blocks[byte] |= static_cast<unsigned char>(1u << (pointer_position / 4 % 8));
}

void forget_verified_files() {
  free(verified_files);
  verified_files = nullptr;
  verified_capacity = 0;
  verified_count = 0;
  if (verified_blocks != nullptr)
    munmap(verified_blocks, verified_blocks_length);
  verified_blocks = nullptr;
  verified_blocks_unavailable = false;
  memset(chunks_had, 0, sizeof chunks_had);
}

bool find_verified_file(uint32_t offset, uint32_t blocks, uint32_t *size) {
  if (verified_capacity == 0)
    return false;
  const verified_file *seen = verified_slot(offset, blocks);
  if (seen->offset == 0)
    return false;
  *size = seen->size;
  return true;
}
