#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <zlib.h>

#include "batch_ring.h"
#include "check_state.h"
#include "engine.h"
#include "exit_status.h"
#include "idle_threads.h"
#include "nls.h"
#include "process_helpers.h"
#include "walk.h"
#include "walk_messages.h"

// The workers (batch_ring.h tells how batches move): each takes the next
// batch it may, inflates its blocks and, extracting, writes them; with
// none to take, it inflates a file's later batch ahead (inflate_ahead.cpp).

// At most this many threads by default, and this many when asked.  By
// default a worker for each CPU, but from SHARED_FROM CPUs on one fewer:
// the walk, which all the workers wait on, keeps a CPU of its own (on 15
// CPUs 14 workers tested in 0.94 and extracted onto tmpfs in 0.91 of the
// time of 15; on four, four did better than three).
constexpr unsigned DEFAULT_THREAD_LIMIT = 16;
constexpr unsigned SHARED_FROM = 8;
constexpr unsigned THREAD_LIMIT = 64;
// A batch holds this many stored bytes at most (and BATCH_BLOCKS blocks),
// and at least the largest stored block of the block size, twice the
// block size: a batch of such blocks holds one.  With fewer than
// FEW_WORKERS workers it holds twice as many, as a hand-over costs them
// more than waiting behind a batch slow to inflate (on two CPUs, 0.95 of
// the time).
constexpr size_t BATCH_BYTES = size_t(32) << 10;
constexpr unsigned FEW_WORKERS = 4;
// The ring holds RING_PER_WORKER stored bytes for each worker, in as many
// batches as that makes, and LEAST_PER_WORKER at least.  Small batches,
// more of them, leave the walk less often waiting behind one slow to
// inflate, in the same memory (four of 32 KiB a worker tested the
// benchmark image in 0.88 of the time two of 64 KiB took).  A file is a
// batch of its own, and one of many large blocks takes its worker as long
// as the walk takes to make tens of small files: the walk, which takes
// batches back in order, waits behind it once every batch is out, while
// the other workers wait for work.  So large blocks and large batches get
// four a worker as well, within RING_BYTES, and no more workers than
// batches; two at least.
constexpr size_t RING_PER_WORKER = size_t(128) << 10;
// Where the workers read the blocks themselves a batch's bytes stay
// untouched, and the ring may hold more at little cost in memory, so that
// the walk waits less often behind one slow batch: within READ_RING_BYTES
// rather than RING_BYTES.  While extracting, the batches of a large file
// wait in order for the one worker that writes it, and the walk, once
// every batch is out, waits with them: a ring that holds a whole large
// file lets the walk go on making the files after it.  With large blocks,
// whose batches hold fewer, it holds EXTRACTED_LEAST_PER_WORKER batches a
// worker at least, so that the writers of several large files in a row
// write side by side.
constexpr size_t TESTED_RING_PER_WORKER = size_t(192) << 10;
constexpr size_t EXTRACTED_RING_PER_WORKER = size_t(1) << 20;
constexpr unsigned LEAST_PER_WORKER = 4;
constexpr unsigned EXTRACTED_LEAST_PER_WORKER = 16;
constexpr size_t RING_BYTES = size_t(8) << 20;
constexpr size_t READ_RING_BYTES = size_t(32) << 20;
constexpr unsigned LEAST_BATCHES = 2;
// The stack of a worker: zlib's inflate needs a few KiB.
constexpr size_t WORKER_STACK_SIZE = size_t(256) << 10;

idle_threads idle_workers = {THREAD_LIMIT, {0}, {0}, {0}};
idle_threads chain_owner = {1, {0}, {0}, {0}};
awaited_work batch_wait = {{UINT64_MAX}, {0}};
block_batch *batches;
unsigned batch_count;
unsigned syncing_batch_count;
size_t batch_bytes;
std::atomic<uint64_t> handed;
std::atomic<uint64_t> taken;
unsigned workers_started;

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
  unsigned cpus = usable_cpus();
  unsigned workers = cpus >= SHARED_FROM ? cpus - 1 : cpus;
  return workers > DEFAULT_THREAD_LIMIT ? DEFAULT_THREAD_LIMIT : workers;
}

// Spinning pays only where a CPU is left for the spinner.  While
// extracting the walk hands work over once a file or more often, and
// from SPIN_FROM_EXTRACTING CPUs on a spinner saves more in wake-ups than
// it takes (on two CPUs spinning made an extraction 1.2 times slower, on
// five and more it made it 1.1 to 1.2 times faster).  A test hands over
// far fewer batches, and its workers share the CPUs with the checksum's
// threads: spinning made it 1.1 times slower on two to six CPUs, and on 15
// a test without it took 0.97 to 0.99 of the time in five sets of runs.
constexpr unsigned SPIN_FROM_EXTRACTING = 3;

static bool spinning_pays() { return extracting() && usable_cpus() >= SPIN_FROM_EXTRACTING; }

// A worker inflates the consecutive blocks of one file in a batch one
// after the other into its output and writes them with one call: a file's
// inode lock is met once a batch, not once a block.  The output holds
// twice the block size, the room each block is inflated with, and more
// for the blocks before it.
constexpr size_t RUN_BYTES = size_t(128) << 10;
static size_t output_bytes;
// The one allocation of every worker's buffers (make_tools).
static unsigned char *tool_buffers;

// The blocks are read by their workers, each into a window of its own as
// large as the walk's: the walk then reads no more of a large file than
// its pointers, and copies no block.  Only with blocks up to 64 KiB, whose
// windows (512 KiB at 64 KiB blocks) cost the workers a few MiB in all;
// the walk, which every file waits on, is spared the copy of every block
// (at 64 KiB blocks an extraction onto tmpfs took 0.92 and 0.96 of the
// time, a test 0.95).
constexpr size_t WORKER_WINDOW_BYTES = size_t(512) << 10;
bool workers_read;

// zlib allocates a stream's window when it first needs it, and keeps it
// across resets.  A raw stream takes a dictionary at once, which makes it
// allocate the window; the reset to a block's stream of the same window
// size keeps it and leaves the stream as open_block_stream does.  What
// zlib allocates (its state and the window) comes from ZLIB_ROOM bytes of
// the worker's share of the tools' one allocation.
constexpr size_t ZLIB_ROOM = size_t(64) << 10;
constexpr size_t TOOL_ALIGNMENT = 64;

static size_t aligned(size_t bytes) { return (bytes + TOOL_ALIGNMENT - 1) & ~(TOOL_ALIGNMENT - 1); }

static voidpf take_zlib_room(voidpf opaque, uInt items, uInt size) {
  auto *tools = static_cast<worker_tools *>(opaque);
  size_t bytes = aligned(size_t(items) * size);
  if (bytes > tools->zlib_room_left)
    return Z_NULL;
  unsigned char *taken = tools->zlib_room;
  tools->zlib_room += bytes;
  tools->zlib_room_left -= bytes;
  return taken;
}

// The room is given back with the tools' allocation as a whole.
static void leave_zlib_room(voidpf, voidpf) {}

static bool prepare_tools(worker_tools *tools) {
  memset(&tools->stream, 0, sizeof tools->stream);
  tools->stream.zalloc = take_zlib_room;
  tools->stream.zfree = leave_zlib_room;
  tools->stream.opaque = tools;
  if (inflateInit2(&tools->stream, -MAX_WBITS) != Z_OK)
    return false;
  static const unsigned char one_byte[1] = {0};
  if (inflateSetDictionary(&tools->stream, one_byte, sizeof one_byte) != Z_OK ||
      reset_block_stream(&tools->stream) != Z_OK) {
    inflateEnd(&tools->stream);
    return false;
  }
  return true;
}

// How a block failed, as the one-thread walk would find it, or a sound
// fault when it did not.
file_fault block_fault(const batch_block *block) {
  file_fault fault = {FILE_SOUND,         0, block->index,   block->produced, block->expected,
                      block->whole_block, 0, block->data_end};
  if (block->read_fault != 0) {
    fault.kind = BLOCK_READ;
    fault.code = block->read_fault;
  } else if (block->reset_failed) {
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

void inflate_into(z_stream *stream, unsigned char *output, const unsigned char *source,
                  batch_block *block) {
  block->reset_failed = inflateReset(stream) != Z_OK;
  if (block->reset_failed)
    return;
  block->result = inflate_block_stream(stream, source, block->length, output, 2 * state.block_size,
                                       &block->produced);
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

const unsigned char *stored_bytes(worker_tools *tools, const block_batch *batch,
                                  batch_block *block) {
  if (!block->worker_reads)
    return batch->bytes + block->start;
  const unsigned char *bytes = nullptr;
  block->read_fault = window_at(&tools->window, block->image_at, &bytes);
  if (block->read_fault == 0)
    return bytes;
  // Nothing after a failed read is reported; the window starts afresh.
  tools->window.start = UINT64_MAX;
  return nullptr;
}

static void inflate_batch(worker_tools *tools, block_batch *batch) {
  file_run run = {nullptr, 0, 0, 0, tools->output};
  for (unsigned i = 0; i < batch->count; i++) {
    batch_block *block = &batch->blocks[i];
    if (run.job != nullptr && !continues_run(&run, block, output_bytes))
      write_out_run(&run);
    const unsigned char *source = stored_bytes(tools, batch, block);
    // A file's block that could not be read fails its file; a tested one
    // carries its failure.
    if (source == nullptr) {
      if (block->job != nullptr)
        add_to_run(&run, block, nullptr);
      continue;
    }
    inflate_into(&tools->stream, tools->output + run.length, source, block);
    if (block->job != nullptr)
      add_to_run(&run, block, tools->output + run.length);
  }
  write_out_run(&run);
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
  const unsigned char *output = await_inflated_ahead(batch, number);
  file_run run = {nullptr, 0, 0, 0, output};
  for (unsigned i = 0; i < batch->count; i++) {
    const batch_block *block = &batch->blocks[i];
    if (run.job != nullptr && !continues_run(&run, block, SIZE_MAX))
      write_out_run(&run);
    add_to_run(&run, block, output + block->place);
  }
  write_out_run(&run);
  give_back_spare(batch);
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
  return batch_to_take(nullptr) || batch_to_inflate_ahead();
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

static void end_tools(worker_tools *tools) { inflateEnd(&tools->stream); }

// The bytes each worker's tools take: its output, its window when it
// reads, and zlib's room.
static size_t tool_bytes() {
  return aligned(output_bytes) + (workers_read ? aligned(window_buffer_size()) : 0) + ZLIB_ROOM;
}

// The tools of `threads` workers, one after the other, or none.  All their
// buffers are one allocation, had at once: taken one by one, each grew the
// walk's heap with a call that holds the process's memory map while the
// checksum's threads run beside it.  Most of its pages are first touched
// by the worker they belong to.  It lives as long as the process, as the
// workers do.
static worker_tools *make_tools(unsigned threads) {
  auto *tools = static_cast<worker_tools *>(calloc(threads, sizeof(worker_tools)));
  auto *buffers = static_cast<unsigned char *>(calloc(threads, tool_bytes()));
  if (tools == nullptr || buffers == nullptr) {
    free(tools);
    free(buffers);
    return nullptr;
  }
  unsigned char *place = buffers;
  for (unsigned i = 0; i < threads; i++) {
    tools[i].output = place;
    place += aligned(output_bytes);
    start_window(&tools[i].window, workers_read ? place : nullptr);
    place += workers_read ? aligned(window_buffer_size()) : 0;
    tools[i].zlib_room = place;
    tools[i].zlib_room_left = ZLIB_ROOM;
    place += ZLIB_ROOM;
    if (!prepare_tools(&tools[i])) {
      for (unsigned made = 0; made < i; made++)
        end_tools(&tools[made]);
      free(tools);
      free(buffers);
      return nullptr;
    }
  }
  tool_buffers = buffers;
  return tools;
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

// Batches for `threads` workers: `per_worker` stored bytes a worker, and
// `fewest` batches a worker at least, within `ring_bytes`; LEAST_BATCHES
// at least.
static unsigned ring_batches(unsigned threads, size_t per_worker, unsigned fewest,
                             size_t ring_bytes) {
  auto batches_a_worker = static_cast<unsigned>(per_worker / batch_bytes);
  unsigned count = threads * (batches_a_worker > fewest ? batches_a_worker : fewest);
  if (count * batch_bytes > ring_bytes)
    count = static_cast<unsigned>(ring_bytes / batch_bytes);
  return count < LEAST_BATCHES ? LEAST_BATCHES : count;
}

void start_block_workers() {
  if (batch_count != 0)
    return;
  unsigned threads = thread_count();
  if (threads < 2)
    return;
  size_t largest_block = 2 * size_t(state.block_size);
  size_t least = threads < FEW_WORKERS ? 2 * BATCH_BYTES : BATCH_BYTES;
  batch_bytes = largest_block > least ? largest_block : least;
  workers_read = window_buffer_size() <= WORKER_WINDOW_BYTES;
  size_t ring_per_worker = !workers_read  ? RING_PER_WORKER
                           : extracting() ? EXTRACTED_RING_PER_WORKER
                                          : TESTED_RING_PER_WORKER;
  size_t ring_bytes = workers_read ? READ_RING_BYTES : RING_BYTES;
  unsigned fewest = workers_read && extracting() ? EXTRACTED_LEAST_PER_WORKER : LEAST_PER_WORKER;
  unsigned count = ring_batches(threads, ring_per_worker, fewest, ring_bytes);
  unsigned syncing = ring_batches(threads, RING_PER_WORKER, LEAST_PER_WORKER, RING_BYTES);
  if (threads > count)
    threads = count;
  output_bytes = largest_block + (extracting() ? RUN_BYTES : 0);
  // Only an extraction's workers and finishers spin.  From SHARED_FROM
  // CPUs on the walk and every worker have a CPU each, and the walk spins
  // while it waits for a batch in a test as well (on 15 CPUs a test took
  // 0.97 to 0.98 of the time).
  bool pools_spin = spinning_pays();
  bool own_cpus = usable_cpus() >= SHARED_FROM;
  allow_spinning(pools_spin, pools_spin || own_cpus, own_cpus);
  block_batch *ring = make_ring(count);
  worker_tools *tools = ring != nullptr ? make_tools(threads) : nullptr;
  if (tools != nullptr && extracting())
    make_spares(threads);
  if (tools != nullptr && address_space_left(threads * WORKER_STACK_SIZE + walk_reserve())) {
    // The workers wait for the first batch, so the ring is theirs to see
    // before any of them starts.  Their tools live as long as the process.
    batches = ring;
    batch_count = count;
    syncing_batch_count = syncing < count ? syncing : count;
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
  free(tool_buffers);
  tool_buffers = nullptr;
  free(ring);
  free_spares();
}

bool block_workers_running() { return batch_count != 0; }
