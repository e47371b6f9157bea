#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>

#include "check_state.h"
#include "process_helpers.h"
#include "walk.h"

// Files a test-only walk verified, exactly, by table position and block
// count, with the size verified at.  Past VERIFIED_LIMIT (3 MiB) the files of
// fewest blocks go first, so small files never get a large one read again.
//
// No choice of table positions makes a lookup slow.  A file lies at most
// PROBE_LIMIT slots past its place, so no lookup looks at more, however the
// places fall; where a file finds them all taken, the cheapest of their
// files and the new one is forgotten.  Nor can an image crowd the places
// to have files forgotten early: they are mixed with a key drawn for each
// run, which the image cannot know.  By chance alone, with the set at most
// half full, a run of PROBE_LIMIT taken slots has odds of about 10^-12 for
// each 131,072 files: the set remembers what it would without the bound.
constexpr uint32_t VERIFIED_LIMIT = UINT32_C(1) << 17;
constexpr uint32_t PROBE_LIMIT = 128;

struct verified_file {
  uint32_t offset;  // 0: an empty place of the table
  uint32_t blocks;
  uint32_t size;
};
static verified_file *verified_files;  // a hash table, open addressing, linear probing
static uint32_t verified_capacity;     // 0 or a power of two
static uint32_t verified_count;
static uint64_t verified_key;
static uint64_t verified_probes;  // slots looked at, the cost the tests count

// The two multipliers of the final mix of MurmurHash3, 64 bits wide: every
// bit of the key, the position and the block count reaches the place.  The
// position and the count go in side by side, not folded into 32 bits, so
// no two files give the mix the same input, whatever the key.
constexpr uint64_t MIX_MULTIPLIER_1 = UINT64_C(0xff51afd7ed558ccd);
constexpr uint64_t MIX_MULTIPLIER_2 = UINT64_C(0xc4ceb9fe1a85ec53);

static uint32_t verified_place(uint32_t offset, uint32_t blocks) {
  uint64_t at = (uint64_t(blocks) << 32 | offset) ^ verified_key;
  at = (at ^ at >> 33) * MIX_MULTIPLIER_1;
  at = (at ^ at >> 33) * MIX_MULTIPLIER_2;
  return uint32_t(at ^ at >> 33) & (verified_capacity - 1);
}

// The file's slot, or the empty one where it would go; null when the
// PROBE_LIMIT slots from its place hold other files.
static verified_file *verified_slot(uint32_t offset, uint32_t blocks) {
  uint32_t mask = verified_capacity - 1;
  uint32_t at = verified_place(offset, blocks);
  for (uint32_t probe = 0; probe < PROBE_LIMIT; probe++) {
    verified_file *slot = &verified_files[(at + probe) & mask];
    verified_probes++;
    if (slot->offset == 0 || (slot->offset == offset && slot->blocks == blocks))
      return slot;
  }
  return nullptr;
}

// Ties go by position, not by place in the table, which would leave the
// files kept in one stretch of it and their probes long.
static bool cheaper(const verified_file &a, const verified_file &b) {
  return a.blocks != b.blocks ? a.blocks < b.blocks : a.offset < b.offset;
}

// A full stretch loses the cheapest of its files and the new one.  Slots
// are only ever overwritten, never emptied: every file stays reachable
// from its place through taken slots.
static void place_verified_file(const verified_file &file) {
  verified_file *slot = verified_slot(file.offset, file.blocks);
  if (slot != nullptr) {
    if (slot->offset == 0) {
      *slot = file;
      verified_count++;
    }
    return;
  }
  uint32_t mask = verified_capacity - 1;
  uint32_t at = verified_place(file.offset, file.blocks);
  verified_file *cheapest = &verified_files[at];
  for (uint32_t probe = 1; probe < PROBE_LIMIT; probe++) {
    verified_file *other = &verified_files[(at + probe) & mask];
    verified_probes++;
    if (cheaper(*other, *cheapest))
      cheapest = other;
  }
  if (cheaper(*cheapest, file))
    *cheapest = file;
}

// Makes `table`, of `capacity` places, the set's, empty but for the
// `count` files of `kept`.
static void refill_verified_files(verified_file *table, uint32_t capacity,
                                  const verified_file *kept, uint32_t count) {
  memset(table, 0, capacity * sizeof(verified_file));
  verified_files = table;
  verified_capacity = capacity;
  verified_count = 0;
  for (uint32_t i = 0; i < count; i++)
    place_verified_file(kept[i]);
}

// The files of the table, moved to its start; how many.
static uint32_t gather_verified_files() {
  uint32_t count = 0;
  for (uint32_t i = 0; i < verified_capacity; i++)
    if (verified_files[i].offset != 0)
      verified_files[count++] = verified_files[i];
  return count;
}

static void forget_cheapest_quarter() {
  uint32_t count = gather_verified_files();
  uint32_t forgotten = count / 4;
  std::nth_element(verified_files, verified_files + forgotten, verified_files + count, cheaper);
  uint32_t kept = count - forgotten;
  auto *keep = static_cast<verified_file *>(checked_alloc(kept * sizeof(verified_file)));
  memcpy(keep, verified_files + forgotten, kept * sizeof(verified_file));
  refill_verified_files(verified_files, verified_capacity, keep, kept);
  free(keep);
}

void remember_verified_file(uint32_t offset, uint32_t blocks, uint32_t size) {
  if (verified_count >= VERIFIED_LIMIT)
    forget_cheapest_quarter();
  // Kept at most half full, so that every probe ends soon at an empty slot.
  if (2 * (verified_count + 1) > verified_capacity) {
    verified_file *old_files = verified_files;
    uint32_t capacity = verified_capacity == 0 ? 64 : 2 * verified_capacity;
    uint32_t count = gather_verified_files();
    auto *table = static_cast<verified_file *>(checked_alloc(capacity * sizeof(verified_file)));
    refill_verified_files(table, capacity, old_files, count);
    free(old_files);
  }
  place_verified_file({offset, blocks, size});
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

// The bits are set as the walk goes through the tables, and a first touch
// of each page apiece costs the walk more than the checks it saves: the
// pages of a chunk are had in one call, with the chunk's first bit.  A
// chunk of one page covers 128 KiB of the image, so the bits of a large
// file's data, where no table lies, take no memory.  At most 2^29 / 32
// bytes of bits: 4096 chunks.
constexpr size_t BITS_CHUNK = size_t(4) << 10;
static uint64_t chunks_had[64];

static bool chunk_had(size_t byte) {
  size_t index = byte / BITS_CHUNK;
  return (chunks_had[index / 64] >> (index % 64)) & 1;
}

// A chunk not yet had holds no bit and is not looked at: a page read
// before it is written is the shared zero page, and replacing it later
// flushes the page from every CPU the workers run on.
bool block_verified(uint32_t pointer_position) {
  if (verified_blocks == nullptr || pointer_position >= verified_blocks_end ||
      !chunk_had(pointer_position / 32))
    return false;
  return (verified_blocks[pointer_position / 32] >> (pointer_position / 4 % 8)) & 1;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void remember_verified_block(uint32_t pointer_position) {
  if (!map_verified_blocks() || pointer_position >= verified_blocks_end)
    return;
  size_t byte = pointer_position / 32;
  if (!chunk_had(byte)) {
    size_t index = byte / BITS_CHUNK;
    chunks_had[index / 64] |= uint64_t(1) << (index % 64);
    size_t start = byte / BITS_CHUNK * BITS_CHUNK;
    size_t length =
        verified_blocks_length - start < BITS_CHUNK ? verified_blocks_length - start : BITS_CHUNK;
    // Only a hint: where it is refused the pages come one fault at a time.
    madvise(verified_blocks + start, length, MADV_POPULATE_WRITE);
  }
  verified_blocks[byte] |= static_cast<unsigned char>(1u << (pointer_position / 4 % 8));
}

#ifndef GRND_INSECURE
#define GRND_INSECURE 0x0004
#endif

// Bits the image cannot know, had without waiting: early at boot, where a
// checker may run, the kernel's pool may not be ready.  Where the kernel
// cannot give them so, the bits it gave the process at its start, both
// halves together, never the half that guards the stack or the pointers.
static uint64_t run_key() {
  uint64_t key = 0;
  if (getrandom(&key, sizeof key, GRND_INSECURE) == sizeof key)
    return key;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds addresses as integers
  const auto *start_bits = reinterpret_cast<const unsigned char *>(getauxval(AT_RANDOM));
  if (start_bits != nullptr) {
    uint64_t halves[2];
    memcpy(halves, start_bits, sizeof halves);
    key = halves[0] ^ halves[1];
  }
  return key;
}

void forget_verified_files() { forget_verified_files(run_key()); }

void forget_verified_files(uint64_t key) {
  verified_key = key;
  verified_probes = 0;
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
  if (seen == nullptr || seen->offset == 0)
    return false;
  *size = seen->size;
  return true;
}

uint64_t verified_file_probes() { return verified_probes; }
