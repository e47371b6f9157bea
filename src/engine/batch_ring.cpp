#include <atomic>
#include <cstdint>
#include <cstring>

#include "batch_ring.h"
#include "check_state.h"
#include "engine.h"
#include "idle_threads.h"
#include "walk.h"

// The walk's side of the ring: it copies each block into the batch it
// fills (with small blocks, it names where the block lies, and the worker
// reads it), hands the batch over full, or after BATCH_BLOCKS records, and
// takes batches back in the order handed over.  Tested blocks settle there
// in walk order, a file's blocks through its file (file_jobs.cpp).

// How often, in records walked, the walk looks at the ring.
constexpr unsigned LOOK_INTERVAL = 32;
// Batches taken back: checked <= taken <= handed.  Records the walk has
// walked, and how many it had when the batch being filled got its first
// block.  The walk's alone.
static uint64_t checked;
static uint64_t records_walked;
static uint64_t batch_opened_at;

// Waits until the batch of number `number` is inflated: only its end
// wakes the walk.  Once seen done, its tested blocks settle one by one.
static void wait_for_batch(uint64_t number) {
  block_batch *batch = &batches[number % batch_count];
  if (batch->seen_done)
    return;
  wait_until_done(&batch_wait, number, &batch->done);
  batch->seen_done = true;
}

static bool batch_done(uint64_t number) {
  const block_batch *batch = &batches[number % batch_count];
  return batch->seen_done || batch->done.load(std::memory_order_acquire);
}

// The oldest batch out, inflated and checked, is the walk's to fill again.
static void recycle_oldest_batch() {
  block_batch *batch = &batches[checked % batch_count];
  batch->done.store(false, std::memory_order_relaxed);
  batch->seen_done = false;
  batch->count = 0;
  batch->filled = 0;
  checked++;
}

// Hands the batch being filled to the workers: to the one that has its
// file's first part, when it is a continuation.  A worker that spins takes
// it without a wake-up.
static void hand_filling_batch() {
  uint64_t number = handed.load(std::memory_order_relaxed);
  block_batch *batch = &batches[number % batch_count];
  batch->handed_at = records_walked;
  bool continuation = batch->continuation.load(std::memory_order_relaxed);
  bool ahead = continuation && fits_ahead(batch);
  batch->claim.store(number << 2 | (ahead ? CLAIM_FREE : CLAIM_OWNER), std::memory_order_relaxed);
  handed.store(number + 1);
  if (continuation) {
    wake_idle_thread(&chain_owner);
    if (ahead)
      wake_idle_thread(&idle_workers);
    return;
  }
  // A busy worker takes the batch as soon as it is done with its own:
  // another is woken only while more batches wait than the busy ones take.
  unsigned idle = idle_workers.sleeping.load() + idle_workers.spinning.load();
  unsigned busy = workers_started > idle ? workers_started - idle : 0;
  if (number + 1 - taken.load() > busy)
    wake_idle_thread(&idle_workers);
}

// Takes the oldest batch out back.  Tested blocks settle in walk order,
// the batch with its last; a file's blocks are its own to report.
static void reclaim_oldest_batch() {
  const block_batch *oldest = &batches[checked % batch_count];
  if (oldest->tested) {
    settle_through(oldest->first + oldest->count);
    return;
  }
  wait_for_batch(checked);
  recycle_oldest_batch();
}

// Takes back the oldest batches out that their workers are done with, and
// waits for one that has been out for `patience` records.
static void reclaim_batches_out(uint64_t patience) {
  while (checked < handed) {
    const block_batch *oldest = &batches[checked % batch_count];
    if (records_walked - oldest->handed_at < patience && !batch_done(checked))
      break;
    reclaim_oldest_batch();
  }
}

// While syncs wait on a disk the whole ring gains nothing between files,
// as the walk waits for groups of syncs all the same, and its workers and
// writers sleep more often.  Inside a large file it does: the walk waits
// for that file's batches, not for syncs, and with more of them out more
// workers inflate them ahead.
static uint64_t batches_out_allowed() {
  if (!syncs_wait() || batches[(handed - 1) % batch_count].continues)
    return batch_count;
  return syncing_batch_count;
}

// The next batch to fill must be taken back first when as many are out as
// may be; else those done are, so that the lines held behind them come
// out as the walk goes on.
static void send_batch() {
  hand_filling_batch();
  if (handed - checked >= batches_out_allowed())
    reclaim_oldest_batch();
  else
    reclaim_batches_out(UINT64_MAX);
}

void send_filling_batch() {
  if (batch_count != 0 && batches[handed % batch_count].count != 0)
    send_batch();
}

// Every block handed over, inflated and, a file's, written or failed.
void wait_for_handed_blocks() {
  if (batch_count == 0)
    return;
  send_filling_batch();
  while (checked < handed)
    reclaim_oldest_batch();
}

// The tested block of number `seq`, checked as inflate_block and the
// file's block loop check it.  Blocks settle in walk order, so it is in
// the oldest batch not yet taken back, which may be the one being filled.
bool settle_tested_block(uint64_t seq) {
  if (checked == handed)
    hand_filling_batch();
  block_batch *batch = &batches[checked % batch_count];
  wait_for_batch(checked);
  const batch_block *block = &batch->blocks[seq - batch->first];
  // A failed read of its bytes is its fault, reported as the walk's own.
  file_fault fault = block_fault(block);
  if (fault.kind != FILE_SOUND) {
    // A failure ends the run; nothing more is handed over, and the
    // workers wait for work that will not come.
    place_walk_at(seq);
    report_block_fault(&fault);
  }
  if (seq + 1 == batch->first + batch->count)
    recycle_oldest_batch();
  return true;
}

// A block copied from `source`, or, with nullptr, one its worker reads at
// `image_at`.
static void add_block(const unsigned char *source, uint32_t image_at, uint32_t length,
                      uint32_t expected, bool whole_block, file_job *job, uint32_t index,
                      uint64_t at, uint64_t data_end) {
  check_stored_length(length);
  // The batch being filled is the walk's alone until it is handed over.
  block_batch *batch = &batches[handed % batch_count];
  // Whether the batch opened here continues the file of the one sent.
  // A file's batch also ends where its output would no longer fit a spare
  // buffer: blocks that compress well (text, runs of zeros, 64 KiB blocks)
  // would fill batches too large to be inflated ahead, and the one worker
  // writing the file would inflate them all alone, at the end of the run.
  bool continuation = false;
  size_t ahead = ahead_output();
  if (batch->filled + length > batch_bytes || batch->count == BATCH_BLOCKS ||
      (job != nullptr && ahead != 0 && batch->count != 0 && batch->output + expected > ahead)) {
    continuation =
        job != nullptr && batch->count != 0 && batch->blocks[batch->count - 1].job == job;
    batch->continues = continuation;
    send_batch();
    batch = &batches[handed % batch_count];
  }
  if (batch->count == 0) {
    batch_opened_at = records_walked;
    batch->tested = job == nullptr;
    batch->first = work_handed();
    batch->output = 0;
    batch->continues = false;
    batch->continuation.store(continuation, std::memory_order_relaxed);
  }
  // A block read by its worker counts in `filled` all the same, so that a
  // batch holds as much work either way.
  if (source != nullptr)
    memcpy(batch->bytes + batch->filled, source, length);
  batch->blocks[batch->count] = {static_cast<uint32_t>(batch->filled),
                                 length,
                                 batch->output,
                                 expected,
                                 whole_block,
                                 job,
                                 index,
                                 at,
                                 data_end,
                                 source == nullptr,
                                 image_at,
                                 0,
                                 false,
                                 Z_OK,
                                 0};
  batch->filled += length;
  batch->output += expected;
  batch->count++;
}

// Where records hand over fewer blocks than one each, the ring fills late
// or never: the batch being filled is handed over once it has waited for
// BATCH_BLOCKS records, and the oldest batch out waited for once it has
// been out for as many records as the ring holds blocks.  Where records
// hand over more, batches fill and the ring waits first, so the waits
// here cost the workers no work.
void note_record_walked() {
  if (batch_count == 0)
    return;
  records_walked++;
  if (records_walked % LOOK_INTERVAL != 0)
    return;
  if (batches[handed % batch_count].count != 0 && records_walked - batch_opened_at >= BATCH_BLOCKS)
    send_batch();
  reclaim_batches_out(uint64_t(batch_count) * BATCH_BLOCKS);
}

// A block longer than any sound one ends the run where the walk meets it,
// after the read of its window: the walk reads it.
static bool worker_may_read(uint32_t length) {
  return workers_read && length <= 2 * state.block_size;
}

void queue_tested_block(uint32_t data, uint32_t length, uint32_t expected, bool whole_block) {
  if (worker_may_read(length))
    add_block(nullptr, data, length, expected, whole_block, nullptr, 0, 0, 0);
  else
    add_block(read_window(data), 0, length, expected, whole_block, nullptr, 0, 0, 0);
  hand_over_work();
}

void queue_file_block(uint32_t data, uint32_t length, uint32_t expected, bool whole_block,
                      file_job *job, uint32_t index, uint64_t at, uint64_t data_end) {
  if (worker_may_read(length))
    add_block(nullptr, data, length, expected, whole_block, job, index, at, data_end);
  else
    add_block(read_window(data), 0, length, expected, whole_block, job, index, at, data_end);
}
