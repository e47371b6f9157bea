#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "process_helpers.h"
#include "walk.h"

// The files whose data a test-only walk has verified, by pointer table
// position and block count, with the size each was verified at.  Files are
// remembered exactly, never by a lossy summary: files that collided in one
// would push each other out in turn, and a small image could then have one
// 16 MiB file inflated for every 16-byte entry naming it.  The set grows
// with the files walked, so the image bounds it, up to VERIFIED_LIMIT
// files (1.5 MiB of set).  A full set
// makes room by forgetting its cheapest quarter, the files of fewest
// blocks, so a file is forgotten only while three quarters of the set are
// files at least as costly as itself: many small files can never make a
// large one be inflated once per entry that names it.  The set is rebuilt
// once for every quarter of it filled anew.
constexpr uint32_t VERIFIED_LIMIT = UINT32_C(1) << 16;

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

// The place of the file with this table position and block count, or the
// empty place where it would go.  Every bit of the position reaches the
// place's bits: with a plain product the low bits of the place would follow
// the position's low bits alone, and files laid 4 KiB apart would crowd
// into a few runs of the table.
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

// Of files with as many blocks, those of lower table positions go first:
// an order of their own, not that of their places in the table, which
// would leave the files kept in one stretch of it and their probes long.
static bool cheaper(const verified_file &a, const verified_file &b) {
  return a.blocks != b.blocks ? a.blocks < b.blocks : a.offset < b.offset;
}

static void forget_cheapest_quarter() {
  uint32_t count = 0;
  for (uint32_t i = 0; i < verified_capacity; i++)
    if (verified_files[i].offset != 0)
      verified_files[count++] = verified_files[i];
  uint32_t forgotten = count / 4;
  std::nth_element(verified_files, verified_files + forgotten, verified_files + count,
                   cheaper);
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

void forget_verified_files() {
  free(verified_files);
  verified_files = nullptr;
  verified_capacity = 0;
  verified_count = 0;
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
