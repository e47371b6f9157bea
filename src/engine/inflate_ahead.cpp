#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "batch_ring.h"
#include "check_state.h"
#include "idle_threads.h"

// A file whose blocks fill many batches is written by one worker, which
// takes them in turn: alone it would also inflate them one after the
// other.  A worker with nothing else to do therefore inflates such a
// continuation ahead, each block at its place in a spare buffer; the
// worker of the file then only writes what came out.  A continuation is
// claimed by its number (block_batch.claim), so that a claim on a batch
// the walk has taken back and filled again fails: a batch is not done
// until its worker has written it.

// The spare buffers: one for every worker and SPARE_LIMIT in all, of
// SPARE_BYTES each, within which a batch's output must fit with room for
// its largest block; which are free, one bit each.  With one for every
// two workers, an extraction's last large files kept only three or four
// CPUs inflating them while the other workers waited.
constexpr size_t SPARE_BYTES = size_t(768) << 10;
constexpr unsigned SPARE_LIMIT = 16;
static unsigned char *spares;
static unsigned spare_count;
static std::atomic<uint32_t> spares_free;
// The workers of files waiting for a continuation inflated ahead.
static idle_threads ahead_owners = {SPARE_LIMIT, {0}, {0}, {0}};

// Their pages are touched only as batches are inflated ahead into them;
// when they cannot be had, continuations are inflated by the workers of
// their files alone.
void make_spares(unsigned threads) {
  unsigned count = threads < SPARE_LIMIT ? threads : SPARE_LIMIT;
  spares = count != 0 ? static_cast<unsigned char *>(malloc(count * SPARE_BYTES)) : nullptr;
  spare_count = spares != nullptr ? count : 0;
  spares_free.store(spare_count != 0 ? (UINT32_C(1) << spare_count) - 1 : 0);
}

void free_spares() {
  free(spares);
  spares = nullptr;
  spare_count = 0;
  spares_free.store(0);
}

// Room for the batch's output, and for its last block the room every
// block is inflated with, twice the block size: from 512 KiB blocks on no
// spare holds one, and no batch is inflated ahead.
size_t ahead_output() {
  size_t block_room = 2 * size_t(state.block_size);
  return spare_count != 0 && block_room < SPARE_BYTES ? SPARE_BYTES - block_room : 0;
}

bool fits_ahead(const block_batch *batch) {
  size_t room = ahead_output();
  return room != 0 && batch->output <= room;
}

static unsigned char *spare_buffer(unsigned spare) { return spares + spare * SPARE_BYTES; }

// A spare buffer taken, or -1 when none is free.
static int take_spare() {
  uint32_t free_ones = spares_free.load();
  while (free_ones != 0) {
    int spare = __builtin_ctz(free_ones);
    if (spares_free.compare_exchange_weak(free_ones, free_ones & ~(UINT32_C(1) << spare)))
      return spare;
  }
  return -1;
}

void give_back_spare(const block_batch *batch) {
  spares_free.fetch_or(UINT32_C(1) << batch->spare);
}

// The continuation handed over to inflate ahead, while a spare buffer is
// free; UINT64_MAX when there is none.  Of each file, the first that no
// one has claimed; of those, the one of the file with the fewest batches
// inflated ahead before it, the oldest first.  Several large files in the
// ring are then written side by side: where the oldest file's were
// always inflated first, the writers of the others inflated their batches
// themselves, and the files ended one after the other.  A claim may
// change while it is weighed; the claim itself decides.
static uint64_t first_to_inflate_ahead() {
  if (spares_free.load() == 0)
    return UINT64_MAX;
  uint64_t end = handed.load();
  uint64_t chosen = UINT64_MAX;
  unsigned chosen_ahead = UINT_MAX;
  unsigned ahead = 0;    // of this file, inflated ahead or under way, in a row
  bool weighed = false;  // this file's first unclaimed one
  for (uint64_t next = end > batch_count ? end - batch_count : 0; next < end; next++) {
    const block_batch *batch = &batches[next % batch_count];
    if (!batch->continuation.load(std::memory_order_relaxed)) {
      ahead = 0;
      weighed = false;
    }
    uint64_t claim = batch->claim.load();
    if (claim == (next << 2 | CLAIM_FREE)) {
      if (!weighed && ahead < chosen_ahead) {
        if (ahead == 0)
          return next;
        chosen = next;
        chosen_ahead = ahead;
      }
      weighed = true;
    } else if (claim == (next << 2 | CLAIM_AHEAD) || claim == (next << 2 | CLAIM_READY)) {
      ahead++;
    } else {
      ahead = 0;
    }
  }
  return chosen;
}

bool batch_to_inflate_ahead() { return first_to_inflate_ahead() != UINT64_MAX; }

// False when there was no continuation to inflate ahead, or no spare.
bool inflate_one_ahead(worker_tools *tools) {
  uint64_t number = first_to_inflate_ahead();
  if (number == UINT64_MAX)
    return false;
  int spare = take_spare();
  if (spare < 0)
    return false;
  block_batch *batch = &batches[number % batch_count];
  uint64_t free_claim = number << 2 | CLAIM_FREE;
  if (!batch->claim.compare_exchange_strong(free_claim, number << 2 | CLAIM_AHEAD)) {
    spares_free.fetch_or(UINT32_C(1) << spare);
    return true;
  }
  // Like a batch taken, a continuation taken while more wait wakes the
  // next idle worker: the walk wakes one a hand-over at most, and once it
  // has handed over a large file's last batches, those that spun past them
  // would otherwise sleep while a few inflate them all.
  if (batch_to_inflate_ahead())
    wake_idle_thread(&idle_workers);
  batch->spare = static_cast<unsigned>(spare);
  unsigned char *output = spare_buffer(batch->spare);
  for (unsigned i = 0; i < batch->count; i++) {
    batch_block *block = &batch->blocks[i];
    const unsigned char *source = stored_bytes(tools, batch, block);
    if (source != nullptr)
      inflate_into(&tools->stream, output + block->place, source, block);
  }
  batch->claim.store(number << 2 | CLAIM_READY);
  wake_every_idle_thread(&ahead_owners);
  return true;
}

static bool inflated_ahead(const void *argument) {
  uint64_t number = *static_cast<const uint64_t *>(argument);
  return batches[number % batch_count].claim.load() == (number << 2 | CLAIM_READY);
}

const unsigned char *await_inflated_ahead(const block_batch *batch, uint64_t number) {
  wait_for_work(&ahead_owners, inflated_ahead, &number);
  return spare_buffer(batch->spare);
}
