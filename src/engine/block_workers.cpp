#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <zlib.h>

#include "check_state.h"
#include "engine.h"
#include "exit_status.h"
#include "idle_threads.h"
#include "nls.h"
#include "walk.h"
#include "walk_messages.h"

// Worker threads inflate the stored blocks of files (and, extracting, write
// them: file_jobs.cpp).  The walk copies each block into a batch and goes
// on; it takes the results back in the order handed over and checks each
// as the one-thread walk would, so the first fault in walk order is the one
// reported.  A batch goes out full, or after BATCH_BLOCKS records, and is
// waited for once out as long as the ring holds blocks: a fault is reported
// within a bounded number of records.
//
// A file whose blocks fill one batch and go on in the next is written by
// one worker: the one that takes the first batch takes the next, and no
// other does, so that no two workers meet on one file's inode lock.  So
// that a file of many batches is still inflated by many workers, a worker
// with nothing else to do inflates such a next batch ahead, into a spare
// buffer, and the one writing the file then only writes it.

// At most this many threads by default, and this many when asked.
constexpr unsigned DEFAULT_THREAD_LIMIT = 16;
constexpr unsigned THREAD_LIMIT = 64;
// A batch holds this many stored bytes and blocks at most, and at least
// the largest stored block of the block size, twice the block size: a
// batch of such blocks holds one.
constexpr size_t BATCH_BYTES = size_t(64) << 10;
constexpr unsigned BATCH_BLOCKS = 256;
// Batches in the ring for each worker: one it inflates and one waiting for
// it (a third measured no faster, and took a test's peak memory past
// 8 MiB).  With large blocks the ring has fewer, within RING_BYTES, and no
// more workers than batches; two at least.
constexpr unsigned BATCHES_PER_WORKER = 2;
constexpr size_t RING_BYTES = size_t(8) << 20;
constexpr unsigned LEAST_BATCHES = 2;
// The stack of a worker: zlib's inflate needs a few KiB.
constexpr size_t WORKER_STACK_SIZE = size_t(256) << 10;
// How often, in records walked, the walk looks at the ring.
constexpr unsigned LOOK_INTERVAL = 32;
// The spare buffers that batches are inflated ahead into while
// extracting: at most one for every two workers and SPARE_LIMIT in all, of
// SPARE_BYTES each, within which a batch's output must fit with room for
// its largest block.
constexpr size_t SPARE_BYTES = size_t(768) << 10;
constexpr unsigned SPARE_LIMIT = 8;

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

// The workers waiting for a batch, the one waiting for the continuation of
// its batch, those waiting for a continuation inflated ahead, and the walk
// waiting for a batch to be inflated.
static idle_threads idle_workers = {THREAD_LIMIT, {0}, {0}, {0}};
static idle_threads chain_owner = {1, {0}, {0}, {0}};
static idle_threads ahead_owners = {SPARE_LIMIT, {0}, {0}, {0}};
static awaited_work batch_wait = {{UINT64_MAX}, {0}};
static block_batch *batches;
static unsigned batch_count;  // 0: no workers, the walk inflates itself
static size_t batch_bytes;    // the stored bytes each batch holds
// Counts of batches, never wrapped: a batch's place in the ring is its
// number modulo batch_count.  checked <= taken <= handed; batch `handed`
// is the one the walk fills.  The walk alone writes `handed` and
// `checked`; a worker takes a batch by moving `taken` past it.
static std::atomic<uint64_t> handed;
static std::atomic<uint64_t> taken;
static uint64_t checked;
static unsigned workers_started;
// The spare buffers, and which are free, one bit each.
static unsigned char *spares;
static unsigned spare_count;
static std::atomic<uint32_t> spares_free;
// Records the walk has walked, and how many it had when the batch being
// filled got its first block: the walk's alone.
static uint64_t records_walked;
static uint64_t batch_opened_at;

// VORNDEL_THREADS in decimal digits, 1 to THREAD_LIMIT; 0 for anything
// else (a sign, a space, a larger number, nothing), which takes the default.
static unsigned asked_threads(const char *setting) {
  unsigned asked = 0;
  for (const char *digit = setting; *digit != '\0'; digit++) {
    if (*digit < '0' || *digit > '9')
      return 0;
    asked = asked * 10 + static_cast<unsigned>(*digit - '0');
    if (asked > THREAD_LIMIT)
      return 0;
  }
  return asked;
}

static unsigned thread_count() {
  const char *setting = getenv("VORNDEL_THREADS");
  unsigned asked = setting != nullptr ? asked_threads(setting) : 0;
  if (asked != 0)
    return asked;
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) != 0)
    return 1;
  auto cpus = static_cast<unsigned>(CPU_COUNT(&usable));
  if (cpus < 1)
    return 1;
  return cpus > DEFAULT_THREAD_LIMIT ? DEFAULT_THREAD_LIMIT : cpus;
}

// What a worker inflates with.  All of it is had by the walk before the
// worker starts, so that a worker never allocates: under a limit of
// memory or address space a thread's own allocations (its own malloc
// arena, zlib's window) could fail where the one-thread walk's do not, and
// the run would end otherwise than with one thread.
struct worker_tools {
  z_stream stream;
  unsigned char *output;  // output_bytes
};

// A worker inflates the consecutive blocks of one file in a batch one
// after the other into its output and writes them with one call: a file's
// inode lock is met once a batch, not once a block.  The output holds
// twice the block size, the room each block is inflated with, and more
// for the blocks before it.
constexpr size_t RUN_BYTES = size_t(128) << 10;
static size_t output_bytes;

// zlib allocates a stream's window when it first needs it, and keeps it
// across resets.  A raw stream takes a dictionary at once, which makes it
// allocate the window; the reset to a zlib stream of the same window size
// keeps it and leaves the stream as inflateInit does.
static bool prepare_tools(worker_tools *tools) {
  memset(&tools->stream, 0, sizeof tools->stream);
  if (inflateInit2(&tools->stream, -MAX_WBITS) != Z_OK)
    return false;
  static const unsigned char one_byte[1] = {0};
  if (inflateSetDictionary(&tools->stream, one_byte, sizeof one_byte) != Z_OK ||
      inflateReset2(&tools->stream, MAX_WBITS) != Z_OK) {
    inflateEnd(&tools->stream);
    return false;
  }
  tools->output = static_cast<unsigned char *>(malloc(output_bytes));
  if (tools->output == nullptr) {
    inflateEnd(&tools->stream);
    return false;
  }
  return true;
}

// How a block failed, as the one-thread walk would find it, or a sound
// fault when it did not.
static file_fault block_fault(const batch_block *block) {
  file_fault fault = {FILE_SOUND,         0, block->index,   block->produced, block->expected,
                      block->whole_block, 0, block->data_end};
  if (block->reset_failed) {
    fault.kind = BLOCK_UNAVAILABLE;
    fault.code = Z_MEM_ERROR;
  } else if (block->result != Z_STREAM_END) {
    fault.kind = BLOCK_NOT_INFLATED;
    fault.code = block->result;
  } else if (block->produced != block->expected) {
    fault.kind = BLOCK_LENGTH;
  }
  return fault;
}

static void inflate_into(z_stream *stream, unsigned char *output, const block_batch *batch,
                         batch_block *block) {
  block->reset_failed = inflateReset(stream) != Z_OK;
  if (block->reset_failed)
    return;
  stream->next_in = batch->bytes + block->start;
  stream->avail_in = block->length;
  stream->next_out = output;
  stream->avail_out = 2 * state.block_size;
  block->result = inflate(stream, Z_FINISH);
  block->produced = static_cast<uint32_t>(stream->total_out);
}

// The sound blocks of one file inflated so far, one after the other from
// `bytes` on, to be written together.
struct file_run {
  file_job *job;
  uint64_t at;
  size_t length;
  uint32_t blocks;
  const unsigned char *bytes;
};

static void write_out_run(file_run *run) {
  if (run->job != nullptr)
    write_file_run(run->job, run->bytes, run->length, run->at, run->blocks);
  run->job = nullptr;
  run->length = 0;
  run->blocks = 0;
}

// Whether `block` continues the run in file and place, with `room` for it.
static bool continues_run(const file_run *run, const batch_block *block, size_t room) {
  return run->job == block->job && run->at + run->length == block->at &&
         run->length + 2 * size_t(state.block_size) <= room;
}

// After `block` has been inflated at `output`: the run goes on with it, or,
// when it failed, is written and its file told.
static void add_to_run(file_run *run, const batch_block *block, const unsigned char *output) {
  file_fault fault = block_fault(block);
  if (fault.kind != FILE_SOUND) {
    write_out_run(run);
    note_block_failed(block->job, fault);
    return;
  }
  if (run->job == nullptr)
    *run = {block->job, block->at, 0, 0, output};
  run->length += block->produced;
  run->blocks++;
}

static void inflate_batch(worker_tools *tools, block_batch *batch) {
  file_run run = {nullptr, 0, 0, 0, tools->output};
  for (unsigned i = 0; i < batch->count; i++) {
    batch_block *block = &batch->blocks[i];
    if (run.job != nullptr && !continues_run(&run, block, output_bytes))
      write_out_run(&run);
    inflate_into(&tools->stream, tools->output + run.length, batch, block);
    if (block->job != nullptr)
      add_to_run(&run, block, tools->output + run.length);
  }
  write_out_run(&run);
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

static void give_back_spare(unsigned spare) { spares_free.fetch_or(UINT32_C(1) << spare); }

// The oldest continuation handed over that may be inflated ahead, while a
// spare buffer is free; UINT64_MAX when there is none.
static uint64_t first_to_inflate_ahead() {
  if (spares_free.load() == 0)
    return UINT64_MAX;
  uint64_t end = handed.load();
  for (uint64_t next = end > batch_count ? end - batch_count : 0; next < end; next++)
    if (batches[next % batch_count].claim.load() == (next << 2 | CLAIM_FREE))
      return next;
  return UINT64_MAX;
}

// Inflates a continuation ahead, each block at its place in a spare buffer;
// false when there was none to.  Claimed by its number, the batch cannot be
// one the walk has taken back meanwhile: it is not done until written.
static bool inflate_one_ahead(worker_tools *tools) {
  uint64_t number = first_to_inflate_ahead();
  if (number == UINT64_MAX)
    return false;
  int spare = take_spare();
  if (spare < 0)
    return false;
  block_batch *batch = &batches[number % batch_count];
  uint64_t free_claim = number << 2 | CLAIM_FREE;
  if (!batch->claim.compare_exchange_strong(free_claim, number << 2 | CLAIM_AHEAD)) {
    give_back_spare(static_cast<unsigned>(spare));
    return true;
  }
  batch->spare = static_cast<unsigned>(spare);
  unsigned char *output = spare_buffer(batch->spare);
  for (unsigned i = 0; i < batch->count; i++)
    inflate_into(&tools->stream, output + batch->blocks[i].place, batch, &batch->blocks[i]);
  batch->claim.store(number << 2 | CLAIM_READY);
  wake_every_idle_thread(&ahead_owners);
  return true;
}

static bool inflated_ahead(const void *argument) {
  uint64_t number = *static_cast<const uint64_t *>(argument);
  return batches[number % batch_count].claim.load() == (number << 2 | CLAIM_READY);
}

// The worker of the file takes its continuation `number`: it inflates the
// batch itself, unless another has begun to inflate it ahead; then it
// waits for that and writes what came out.
static void take_continuation(worker_tools *tools, block_batch *batch, uint64_t number) {
  uint64_t claim = number << 2 | CLAIM_FREE;
  if (batch->claim.compare_exchange_strong(claim, number << 2 | CLAIM_OWNER) ||
      claim == (number << 2 | CLAIM_OWNER)) {
    inflate_batch(tools, batch);
    return;
  }
  wait_for_work(&ahead_owners, inflated_ahead, &number);
  const unsigned char *output = spare_buffer(batch->spare);
  file_run run = {nullptr, 0, 0, 0, output};
  for (unsigned i = 0; i < batch->count; i++) {
    const batch_block *block = &batch->blocks[i];
    if (run.job != nullptr && !continues_run(&run, block, SIZE_MAX))
      write_out_run(&run);
    add_to_run(&run, block, output + block->place);
  }
  write_out_run(&run);
  give_back_spare(batch->spare);
}

// The first batch handed over from `from` on that any worker may take: a
// continuation is its owner's alone, and passed over.  UINT64_MAX when
// there is none.  The continuations from `taken` on are all unclaimed, so
// none of them is recycled while `taken` stays where it was read.
static uint64_t first_to_take(uint64_t from) {
  uint64_t end = handed.load();
  for (uint64_t next = from; next < end; next++)
    if (!batches[next % batch_count].continuation.load())
      return next;
  return UINT64_MAX;
}

static bool batch_to_take(const void *) { return first_to_take(taken.load()) != UINT64_MAX; }

static bool work_to_take(const void *) {
  return batch_to_take(nullptr) || first_to_inflate_ahead() != UINT64_MAX;
}

// The continuation of batch `argument`, once the walk hands it over.
static bool continuation_handed(const void *argument) {
  return handed.load() > *static_cast<const uint64_t *>(argument);
}

// Takes the next batch anyone may take, or the continuation of `number`'s
// when that one continues, and wakes another worker when more are
// waiting; with none to take, inflates continuations ahead.  The owner of
// a continuation moves `taken` past it when no one has passed it over yet.
static uint64_t take_batch(worker_tools *tools, uint64_t number, bool continues) {
  uint64_t took;
  if (continues) {
    took = number + 1;
    wait_for_work(&chain_owner, continuation_handed, &took);
    uint64_t expected = took;
    taken.compare_exchange_strong(expected, took + 1);
  } else {
    for (;;) {
      uint64_t from = taken.load();
      took = first_to_take(from);
      if (took != UINT64_MAX) {
        if (taken.compare_exchange_weak(from, took + 1))
          break;
        continue;
      }
      if (!inflate_one_ahead(tools))
        wait_for_work(&idle_workers, work_to_take, nullptr);
    }
  }
  if (batch_to_take(nullptr))
    wake_idle_thread(&idle_workers);
  return took;
}

// Each worker has a stream and an output buffer of its own; they live as
// long as the process.
static void *work(void *argument) {
  auto *tools = static_cast<worker_tools *>(argument);
  uint64_t number = 0;
  bool continues = false;
  for (;;) {
    bool continuation = continues;
    number = take_batch(tools, number, continues);
    block_batch *batch = &batches[number % batch_count];
    if (continuation)
      take_continuation(tools, batch, number);
    else
      inflate_batch(tools, batch);
    continues = batch->continues;
    note_work_done(&batch_wait, number, &batch->done);
  }
  return nullptr;
}

// The workers are only a way to go faster: what they need is taken with
// plain malloc, and when any of it cannot be had, all of it is given back
// and the walk inflates by itself.  They start only while the walk would
// still have room for what it takes on its own (its verified-file set, a
// message's escaped path) after them, so that no limit on memory ends a run
// otherwise than with one thread.
static size_t walk_reserve() { return (size_t(16) << 20) + state.image_length / 16; }

// The ring's records, then every batch's stored bytes and block records,
// in one allocation, freed at once: the walk would otherwise take them one
// by one, each growing its heap, while the checksum beside it maps the
// image.
static block_batch *make_ring(unsigned count) {
  size_t records = count * sizeof(block_batch);
  size_t blocks = BATCH_BLOCKS * sizeof(batch_block);
  auto *ring = static_cast<block_batch *>(calloc(1, records + count * (blocks + batch_bytes)));
  if (ring == nullptr)
    return nullptr;
  auto *place = reinterpret_cast<unsigned char *>(ring) + records;
  for (unsigned i = 0; i < count; i++) {
    ring[i].blocks = reinterpret_cast<batch_block *>(place);
    ring[i].bytes = place + blocks;
    place += blocks + batch_bytes;
  }
  return ring;
}

static void end_tools(worker_tools *tools) {
  inflateEnd(&tools->stream);
  free(tools->output);
}

// The tools of `threads` workers, one after the other, or none.
static worker_tools *make_tools(unsigned threads) {
  auto *tools = static_cast<worker_tools *>(calloc(threads, sizeof(worker_tools)));
  if (tools == nullptr)
    return nullptr;
  for (unsigned i = 0; i < threads; i++) {
    if (!prepare_tools(&tools[i])) {
      for (unsigned made = 0; made < i; made++)
        end_tools(&tools[made]);
      free(tools);
      return nullptr;
    }
  }
  return tools;
}

// The spare buffers, unless they cannot be had: then continuations are
// inflated by their files' workers alone.  Their pages are touched only as
// batches are inflated ahead into them.
static void make_spares(unsigned threads) {
  unsigned count = threads / 2 < SPARE_LIMIT ? threads / 2 : SPARE_LIMIT;
  spares = count != 0 ? static_cast<unsigned char *>(malloc(count * SPARE_BYTES)) : nullptr;
  spare_count = spares != nullptr ? count : 0;
  spares_free.store(spare_count != 0 ? (UINT32_C(1) << spare_count) - 1 : 0);
}

// Starts a worker for each of `tools`; the tools of those whose thread
// cannot be made are ended.  Returns how many started.
static unsigned start_threads(worker_tools *tools, unsigned threads) {
  unsigned started = 0;
  pthread_attr_t attributes;
  bool ready = pthread_attr_init(&attributes) == 0;
  if (ready && pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE) == 0 &&
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0) {
    for (unsigned i = 0; i < threads; i++) {
      pthread_t worker;
      if (pthread_create(&worker, &attributes, work, &tools[i]) == 0)
        started++;
      else
        end_tools(&tools[i]);
    }
  } else {
    for (unsigned i = 0; i < threads; i++)
      end_tools(&tools[i]);
  }
  if (ready)
    pthread_attr_destroy(&attributes);
  return started;
}

void start_block_workers() {
  if (batch_count != 0)
    return;
  unsigned threads = thread_count();
  if (threads < 2)
    return;
  size_t largest_block = 2 * size_t(state.block_size);
  batch_bytes = largest_block > BATCH_BYTES ? largest_block : BATCH_BYTES;
  unsigned count = threads * BATCHES_PER_WORKER;
  if (count * batch_bytes > RING_BYTES)
    count = static_cast<unsigned>(RING_BYTES / batch_bytes);
  if (count < LEAST_BATCHES)
    count = LEAST_BATCHES;
  if (threads > count)
    threads = count;
  output_bytes = largest_block + (extracting() ? RUN_BYTES : 0);
  decide_spinning();
  block_batch *ring = make_ring(count);
  worker_tools *tools = ring != nullptr ? make_tools(threads) : nullptr;
  if (tools != nullptr && extracting())
    make_spares(threads);
  if (tools != nullptr && address_space_left(threads * WORKER_STACK_SIZE + walk_reserve())) {
    // The workers wait for the first batch, so the ring is theirs to see
    // before any of them starts.  Their tools live as long as the process.
    batches = ring;
    batch_count = count;
    workers_started = start_threads(tools, threads);
    if (workers_started != 0)
      return;
    // Without a worker the walk inflates by itself, as with one thread;
    // start_threads has ended every worker's tools.
    batches = nullptr;
    batch_count = 0;
  } else if (tools != nullptr) {
    for (unsigned i = 0; i < threads; i++)
      end_tools(&tools[i]);
  }
  free(tools);
  free(ring);
  free(spares);
  spares = nullptr;
  spare_count = 0;
}

bool block_workers_running() { return batch_count != 0; }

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
  bool ahead = continuation && spare_count != 0 &&
               batch->output + 2 * size_t(state.block_size) <= SPARE_BYTES;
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

// The next batch to fill must be taken back first when every one is out;
// else those done are, so that the lines held behind them come out as the
// walk goes on.
static void send_batch() {
  hand_filling_batch();
  if (handed - checked == batch_count)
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
  file_fault fault = block_fault(&batch->blocks[seq - batch->first]);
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

static void add_block(const unsigned char *source, uint32_t length, uint32_t expected,
                      bool whole_block, file_job *job, uint32_t index, uint64_t at,
                      uint64_t data_end) {
  check_stored_length(length);
  // The batch being filled is the walk's alone until it is handed over.
  block_batch *batch = &batches[handed % batch_count];
  // Whether the batch opened here continues the file of the one sent.
  bool continuation = false;
  if (batch->filled + length > batch_bytes || batch->count == BATCH_BLOCKS) {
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

void queue_tested_block(const unsigned char *source, uint32_t length, uint32_t expected,
                        bool whole_block) {
  add_block(source, length, expected, whole_block, nullptr, 0, 0, 0);
  hand_over_work();
}

void queue_file_block(const unsigned char *source, uint32_t length, uint32_t expected,
                      bool whole_block, file_job *job, uint32_t index, uint64_t at,
                      uint64_t data_end) {
  add_block(source, length, expected, whole_block, job, index, at, data_end);
}
