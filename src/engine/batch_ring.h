#ifndef QUORBIN_BATCH_RING_H
#define QUORBIN_BATCH_RING_H

// The ring of batches between the walk and the workers, shared by the
// walk's side (batch_ring.cpp), the workers (block_workers.cpp) and the
// inflation of a file's later batches ahead of its writer
// (inflate_ahead.cpp).  The rest of the program sees engine.h alone.
//
// Worker threads inflate the stored blocks of files (and, extracting, write
// them: file_jobs.cpp).  The walk copies each block into a batch and goes
// on; with small blocks it names where each lies instead, and the worker
// reads it through a window of its own, with the reads the walk's window
// would make.  The walk takes the results back in the order
// handed over and checks each as the one-thread walk would, a failed read
// too, so the first fault in walk order is the one reported.  A batch goes
// out full, or after BATCH_BLOCKS records, and is waited for once out as
// long as the ring holds blocks: a fault is reported within a bounded
// number of records.
//
// A file whose blocks fill one batch and go on in the next is written by
// one worker: the one that takes the first batch takes the next, and no
// other does, so that no two workers meet on one file's inode lock.  So
// that a file of many batches is still inflated by many workers, a worker
// with nothing else to do inflates such a next batch ahead, into a spare
// buffer, and the one writing the file then only writes it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <zlib.h>

#include "engine.h"
#include "idle_threads.h"
#include "walk.h"

// A batch holds BATCH_BLOCKS blocks at most.
constexpr unsigned BATCH_BLOCKS = 256;

// One block of a batch and, once inflated, how it ended.  A block of a
// file being extracted names its file, and its index and offset there: its
// worker writes it and tells the file how it ended (file_jobs.cpp).
struct batch_block {
  uint32_t start;  // in the batch's bytes
  uint32_t length;
  size_t place;       // of its output, inflated ahead: what those before produce
  uint32_t expected;  // what it must produce: a whole block, or the rest
  bool whole_block;
  file_job *job;  // nullptr while only testing
  uint32_t index;
  uint64_t at;
  uint64_t data_end;  // the file's data before this block
  // A block whose bytes its worker reads itself, at `image_at`, and how
  // that read ended: 0, errno or WINDOW_SHORT.
  bool worker_reads;
  uint32_t image_at;
  int read_fault;
  bool reset_failed;
  int result;  // zlib's, Z_STREAM_END when it inflated completely
  uint32_t produced;
};

struct block_batch {
  unsigned char *bytes;  // the stored blocks, one after the other
  size_t filled;
  batch_block *blocks;
  unsigned count;
  std::atomic<bool> done;  // inflated; the walk's again once checked
  // Set before it is handed over: its last file goes on in the next
  // batch, and its worker takes that one too; the next is a continuation,
  // which no other worker takes.
  bool continues;
  std::atomic<bool> continuation;
  // What its blocks must produce, and, for a continuation, who inflates
  // it: its number times four plus a CLAIM_* (set before it is handed
  // over, so that a claim on the batch a place held before fails), and
  // the spare buffer it was inflated ahead into.
  size_t output;
  std::atomic<uint64_t> claim;
  unsigned spare;
  // The walk's alone: whether it has seen it done, records walked when it
  // was handed over, and whether its blocks are tested ones, numbered in
  // walk order from `first`.
  bool seen_done;
  uint64_t handed_at;
  bool tested;
  uint64_t first;
};

// A continuation handed over is CLAIM_FREE when it may be inflated ahead,
// CLAIM_OWNER once the worker of its file takes it to inflate it itself,
// or from the start when it may not; CLAIM_AHEAD while another inflates
// it ahead, and CLAIM_READY once that one is done.
enum : uint64_t { CLAIM_FREE, CLAIM_OWNER, CLAIM_AHEAD, CLAIM_READY };

// What a worker inflates with.  All of it is had by the walk before the
// worker starts, so that a worker never allocates: under a limit of
// memory or address space a thread's own allocations (its own malloc
// arena, zlib's window) could fail where the one-thread walk's do not, and
// the run would end otherwise than with one thread.
struct worker_tools {
  z_stream stream;
  unsigned char *output;  // output_bytes
  image_window window;    // for the blocks it reads itself
  // What zlib allocates for the stream is taken from here.
  unsigned char *zlib_room;
  size_t zlib_room_left;
};

// The ring (block_workers.cpp).  Counts of batches, never wrapped: a
// batch's place in the ring is its number modulo batch_count (0: no
// workers, the walk inflates itself).  Batch `handed` is the one the walk
// fills; the walk alone writes it, and a worker takes a batch by moving
// `taken` past it.
extern block_batch *batches;
extern unsigned batch_count;
// The batches the walk keeps out at most while files' syncs wait on a
// disk: no more than the ring of small batches held.
extern unsigned syncing_batch_count;
extern size_t batch_bytes;  // the stored bytes each batch holds
extern std::atomic<uint64_t> handed;
extern std::atomic<uint64_t> taken;
extern unsigned workers_started;
// The workers waiting for a batch, the one waiting for the continuation of
// its batch, and the walk waiting for a batch to be inflated.
extern idle_threads idle_workers;
extern idle_threads chain_owner;
extern awaited_work batch_wait;

file_fault block_fault(const batch_block *block);
// The bytes of a block: in the batch, or read by the worker into its
// window as the walk's window would read them; nullptr when that read
// failed, which the block then carries.
const unsigned char *stored_bytes(worker_tools *tools, const block_batch *batch,
                                  batch_block *block);
void inflate_into(z_stream *stream, unsigned char *output, const unsigned char *source,
                  batch_block *block);
// Whether the workers read the blocks themselves (block_workers.cpp).
extern bool workers_read;

// Inflation ahead (inflate_ahead.cpp): the spare buffers, had for an
// extraction with `threads` workers; whether a continuation fits one, and
// the most output that fits;
// one continuation inflated ahead by an idle worker, false when none could
// be; and, for the worker of the file, its output once it is all there,
// then the spare given back.
void make_spares(unsigned threads);
void free_spares();
bool fits_ahead(const block_batch *batch);
size_t ahead_output();
bool batch_to_inflate_ahead();
bool inflate_one_ahead(worker_tools *tools);
const unsigned char *await_inflated_ahead(const block_batch *batch, uint64_t number);
void give_back_spare(const block_batch *batch);

#endif
