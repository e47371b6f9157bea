#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "check_state.h"
#include "engine.h"
#include "extraction.h"
#include "idle_threads.h"
#include "process_helpers.h"
#include "walk_messages.h"

// While extracting with workers, the walk makes every file in walk order,
// itself or through the creator (file_creator.cpp) where syncs wait for
// nothing, and hands its stored blocks to the workers, which write
// them at their offsets and start their writeback at once; once the last
// is written, a finisher syncs the file, gives it its attributes and
// closes it.  The walk settles the files in walk order and reports the
// first fault among them, so the run ends as with one thread.  A file
// whose data did not all reach the disk is never given its attributes,
// and one later in walk order than a file that failed is left as made,
// open work skipped.
//
// fsync waits on the disk, not on a core: many more files are finished at
// once than there are workers, by finisher threads.  A file's data is on
// its way to the disk as soon as it is written, so its sync waits only for
// what is under way.  But on a file system without a journal the walk's
// creations slow down while files are synced: on ext4 without a journal
// the syncs write the blocks of the directory the walk makes names in,
// and the walk's lookup of each new name waits for them (eight times
// slower; 1.3 times slower still when a file was synced only once the
// walk had left its directory).  So the files are synced in groups, once
// as many are open as may be or the walk must settle, while the walk
// makes none.  Where a sync waits for nothing, as in memory, no group is
// needed, and a file is finished where its last block is written.

// Files open at once, within a quarter of the descriptors the process may
// have, and a finisher for every FILES_A_FINISHER of them: a group's
// syncs run side by side, so that the disk's cache flushes of many files
// are one, and a finisher syncs a few of a group one after the other
// rather than sleeping once a file until the next group.  Each group ends
// with a wait for its slowest sync, while the walk makes nothing: fewer,
// larger groups wait less in all, up to 1,024 files on ext4 without a
// journal (2,048 were slower, and their finishers slept more often).
constexpr unsigned FILES_IN_FLIGHT = 1024;
constexpr unsigned FILES_A_FINISHER = 8;
constexpr size_t FINISHER_STACK_SIZE = size_t(64) << 10;

// A directory whose entries are made takes its place among the files, and
// is finished by the walk once everything before it has settled.
struct file_job {
  int fd;             // -1 while the creator makes it, and if that failed
  uint64_t creation;  // its number with the creator, or NOT_ASKED
  cramfs_node node;
  char *path;  // for its message, in the ring of held paths
  bool directory;
  uint64_t number;  // its place in walk order
  // Blocks handed less blocks back from the workers, above UNSEALED
  // until the walk seals the file and adds the blocks it handed, and one
  // above that until the creator has made it: the thread that brings it
  // to 0, walk, worker or creator, makes the file ready.
  std::atomic<int64_t> unwritten;
  bool sealed;  // the walk's alone
  bool ends_in_hole;
  // How its making ended: under jobs_lock until its finisher takes it,
  // then the finisher's, and the walk's once done.
  file_fault fault;
  std::atomic<bool> done;
};

static pthread_mutex_t jobs_lock = PTHREAD_MUTEX_INITIALIZER;
// The finishers waiting for a file, and the walk waiting for one to end.
constexpr unsigned SPINNING_FINISHERS = 2;
static idle_threads idle_finishers = {SPINNING_FINISHERS, {0}, {0}, {0}};
static awaited_work file_wait = {{UINT64_MAX}, {0}};
// Whether the finishers may sync: only while the walk settles, when it
// makes no file.
static std::atomic<bool> syncs_allowed;
// The ring of files in flight: the work of number n is in slot n % slots,
// as no more than `slots` are in flight.
static file_job *jobs;
static unsigned slots;  // 0: the walk makes every file itself
// The slots of the files whose blocks are all written, waiting for a
// finisher; changed under jobs_lock.
static unsigned *ready;
static std::atomic<uint64_t> ready_in;
static std::atomic<uint64_t> ready_out;
// The first file in walk order known to have failed: work on any later
// one is no longer of use.
static std::atomic<uint64_t> first_failed{UINT64_MAX};

static bool after_a_failure(const file_job *job) {
  return job->number > first_failed.load(std::memory_order_relaxed);
}

static void note_failure(const file_job *job) {
  uint64_t seen = first_failed.load(std::memory_order_relaxed);
  while (job->number < seen && !first_failed.compare_exchange_weak(seen, job->number))
    ;
}

// Later blocks of a file whose block failed may have been written: the
// file is cut where the one-thread walk would have stopped writing it.
// A cut that fails leaves the file longer than the one-thread walk would;
// the run ends with the block's fault all the same.
static void cut_failed_file(int fd, const file_fault *fault) {
  if ((fault->kind == BLOCK_READ || fault->kind == BLOCK_UNAVAILABLE ||
       fault->kind == BLOCK_NOT_INFLATED || fault->kind == BLOCK_LENGTH) &&
      ftruncate(fd, static_cast<off_t>(fault->data_end)) != 0)
    return;
}

constexpr int64_t UNSEALED = INT64_C(1) << 40;

// A finisher is woken only when it may sync: while the walk makes files
// the ready ones wait, and the walk's settling wakes the first finisher.
static void make_ready(file_job *job) {
  pthread_mutex_lock(&jobs_lock);
  uint64_t in = ready_in.load(std::memory_order_relaxed);
  ready[in % slots] = static_cast<unsigned>(job - jobs);
  ready_in.store(in + 1);
  pthread_mutex_unlock(&jobs_lock);
  if (syncs_allowed.load())
    wake_idle_thread(&idle_finishers);
}

// A sync that waits for nothing, as on a file system in memory, costs less
// than the hand-over of its file to a finisher: while the finishes take
// QUICK_NANOSECONDS or less on average, the thread whose count brings a
// file to ready finishes it at once.  The average is a running one, over
// about the last AVERAGE_OVER finishes, each counted as SLOW_NANOSECONDS
// at most: a thread descheduled during one finish must not send the files
// back to the finishers, as a disk's every sync does.  It starts slow, so
// the first files go to the finishers.  Its updates from several threads
// may overwrite one another; it stays an average of finishes all the same.
constexpr long QUICK_NANOSECONDS = 50000;
constexpr long SLOW_NANOSECONDS = 4 * QUICK_NANOSECONDS;
constexpr long AVERAGE_OVER = 16;
static std::atomic<long> finish_average{SLOW_NANOSECONDS};

static bool finishes_quick() {
  return finish_average.load(std::memory_order_relaxed) <= QUICK_NANOSECONDS;
}

// `count` finishes that took `took` each.
static void note_finish_time(long took, unsigned count) {
  if (took > SLOW_NANOSECONDS)
    took = SLOW_NANOSECONDS;
  long average = finish_average.load(std::memory_order_relaxed);
  for (unsigned i = 0; i < count; i++)
    average += (took - average) / AVERAGE_OVER;
  finish_average.store(average, std::memory_order_relaxed);
}

// How a file's sync went: skipped (its blocks failed, or a file before it
// did), failed (the fault is the file's, the descriptor closed), or done.
enum sync_outcome { SYNC_SKIPPED, SYNC_FAILED, SYNC_DONE };

// Its finisher's, once taken: a failure of its end is the file's fault.
static void keep_end_fault(file_job *job, const file_fault &fault) {
  job->fault = fault;
  note_failure(job);
}

static sync_outcome sync_job(file_job *job) {
  if (job->fault.kind != FILE_SOUND || after_a_failure(job))
    return SYNC_SKIPPED;
  file_fault fault = sync_file(job->fd, &job->node, job->ends_in_hole);
  if (fault.kind == FILE_SOUND)
    return SYNC_DONE;
  keep_end_fault(job, fault);
  return SYNC_FAILED;
}

// The end of a file after its sync: a synced one gets its attributes and
// is closed, unless a file before it failed meanwhile; one not synced is
// cut where the one-thread walk stops writing it, and closed.
static void end_job(file_job *job, sync_outcome synced) {
  if (synced == SYNC_DONE && !after_a_failure(job)) {
    file_fault fault = end_synced_file(job->fd, &job->node);
    if (fault.kind != FILE_SOUND)
      keep_end_fault(job, fault);
  } else if (synced != SYNC_FAILED) {
    cut_failed_file(job->fd, &job->fault);
    if (job->fd >= 0)
      close(job->fd);
  }
  note_work_done(&file_wait, job->number, &job->done);
}

// The end of `count` files whose blocks are all back, FILES_A_FINISHER at
// most: all are synced first, then each gets its attributes.  Files made
// one after the other have their inodes side by side, in one block of the
// inode table: the first sync writes that block for the next ones, which
// find it clean, where an attribute step between them would make it dirty
// again.  The time of each sync tried counts in the average.
static void finish_jobs(file_job *const *jobs_taken, unsigned count) {
  sync_outcome synced[FILES_A_FINISHER];
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned tried = 0;
  for (unsigned i = 0; i < count; i++) {
    synced[i] = sync_job(jobs_taken[i]);
    tried += synced[i] != SYNC_SKIPPED ? 1 : 0;
  }
  for (unsigned i = 0; i < count; i++)
    end_job(jobs_taken[i], synced[i]);
  if (tried != 0)
    note_finish_time(nanoseconds_since(&start) / tried, tried);
}

// Once `count` more of the file's blocks are back, or the walk has sealed
// it with `count` = the blocks it handed less UNSEALED.
static void count_back(file_job *job, int64_t count) {
  if (job->unwritten.fetch_sub(count, std::memory_order_acq_rel) != count)
    return;
  if (finishes_quick())
    finish_jobs(&job, 1);
  else
    make_ready(job);
}

static bool file_to_finish(const void *) {
  return ready_out.load() != ready_in.load() && syncs_allowed.load();
}

// A finisher takes the next files ready, up to FILES_A_FINISHER of them,
// and finishes them together.  One that takes files and sees more ready
// wakes the next: the walk wakes one at most, and the file system's syncs
// still run side by side.
static void *finish_files(void *) {
  file_job *taken[FILES_A_FINISHER];
  for (;;) {
    wait_for_work(&idle_finishers, file_to_finish, nullptr);
    unsigned count = 0;
    pthread_mutex_lock(&jobs_lock);
    while (count < FILES_A_FINISHER && file_to_finish(nullptr)) {
      uint64_t out = ready_out.load(std::memory_order_relaxed);
      taken[count++] = &jobs[ready[out % slots]];
      ready_out.store(out + 1);
    }
    pthread_mutex_unlock(&jobs_lock);
    if (count == 0)
      continue;
    if (file_to_finish(nullptr))
      wake_idle_thread(&idle_finishers);
    finish_jobs(taken, count);
  }
  return nullptr;
}

// Finishers are started as groups need them, up to one for every
// FILES_A_FINISHER slots: a small image needs few.
static unsigned finishers;

static void start_finishers(unsigned wanted) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return;
  pthread_attr_setstacksize(&attributes, FINISHER_STACK_SIZE);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  while (finishers < wanted) {
    pthread_t finisher;
    if (pthread_create(&finisher, &attributes, finish_files, nullptr) != 0)
      break;
    finishers++;
  }
  pthread_attr_destroy(&attributes);
}

// Had before any finisher starts, as the workers' tools are: no thread
// of the extraction allocates.
void start_file_jobs() {
  unsigned count = FILES_IN_FLIGHT;
  if (descriptor_limit() / 4 < count)
    count = static_cast<unsigned>(descriptor_limit() / 4);
  if (count == 0 || !prepare_held_paths())
    return;
  jobs = static_cast<file_job *>(checked_alloc_zeroed(count * sizeof(file_job)));
  ready = static_cast<unsigned *>(checked_alloc(count * sizeof(unsigned)));
  start_finishers(1);
  // Without a finisher the walk makes every file itself.
  if (finishers != 0) {
    slots = count;
    prepare_file_creator(count);
  }
}

bool file_jobs_running() { return slots != 0; }

bool syncs_wait() { return slots != 0 && !finishes_quick(); }

static uint64_t in_flight() { return work_handed() - work_settled(); }

// One finisher is woken for the files ready, and each wakes the next while
// more are ready; those made ready from now on wake one of their own,
// until the walk has settled.
static void allow_syncs() {
  if (syncs_allowed.load(std::memory_order_relaxed))
    return;
  // Syncs that wait for the disk slow the creations in the directories
  // they write, as they do the walk's: the group's files are made first.
  if (!finishes_quick())
    await_creations();
  syncs_allowed.store(true);
  if (ready_in.load() != ready_out.load())
    wake_idle_thread(&idle_finishers);
}

void stop_syncs() {
  if (slots != 0)
    syncs_allowed.store(false);
}

// The walk's own work, at its place: everything before the directory has
// settled, and what its finishing reports settles nothing more.
static void settle_directory(uint64_t seq, file_job *job) {
  place_walk_at(seq);
  finish_directory(job->fd, job->path, &job->node);
  place_walk_at(UINT64_MAX);
  free_held_path(job->path);
}

// The file the walk is making when it settles (for a message) is not
// sealed yet: the blocks handed of it, all written once the blocks have
// come back, may hold the first fault; else it has not settled.
static bool settle_unsealed_file(uint64_t seq, file_job *job) {
  wait_for_handed_blocks();
  await_creation(job->creation);
  pthread_mutex_lock(&jobs_lock);
  file_fault fault = job->fault;
  pthread_mutex_unlock(&jobs_lock);
  if (fault.kind == FILE_SOUND)
    return false;
  cut_failed_file(job->fd, &fault);
  place_walk_at(seq);
  report_file_fault(job->path, &fault);
}

// The file or directory of number `seq`: waits for it and reports its
// fault, if any.
bool settle_file_job(uint64_t seq) {
  file_job *job = &jobs[seq % slots];
  if (job->directory) {
    settle_directory(seq, job);
    return true;
  }
  if (!job->sealed)
    return settle_unsealed_file(seq, job);
  allow_syncs();
  wait_until_done(&file_wait, job->number, &job->done);
  if (job->fault.kind != FILE_SOUND) {
    place_walk_at(seq);
    report_file_fault(job->path, &job->fault);
  }
  free_held_path(job->path);
  return true;
}

// The first group is small: its syncs tell whether a sync waits for the
// disk or for nothing, before the walk has made a full group and a
// finisher for every FILES_A_FINISHER of it.  In memory the finishers
// would be of no use after that group, and the walk makes each (a thread
// takes 50 to 400 µs to make here; onto tmpfs the walk made 63).
constexpr unsigned FIRST_GROUP = 32;
static bool first_group_synced;  // the walk's

// Every file in flight, synced as a group while the walk waits: listing
// lines held behind them come out together.  Where syncs wait for nothing
// the files are finished as their last blocks are written, and only the
// oldest is settled, most often finished already.
void make_room_for_file() {
  if (slots == 0)
    return;
  uint64_t group = first_group_synced || slots < FIRST_GROUP ? slots : FIRST_GROUP;
  if (in_flight() < group)
    return;
  settle_through(finishes_quick() ? work_settled() + 1 : work_handed());
  first_group_synced = true;
}

// The path is held in the ring, once older work has settled to make room
// for it; nullptr when even that leaves none.
static char *hold_job_path(const char *path) {
  char *held;
  while ((held = hold_path(path)) == nullptr && in_flight() != 0)
    settle_through(work_settled() + 1);
  return held;
}

static file_job *begin_job(int fd, char *path, const cramfs_node *node, bool directory) {
  uint64_t number = hand_over_work();
  file_job *job = &jobs[number % slots];
  job->fd = fd;
  job->creation = NOT_ASKED;
  job->node = *node;
  job->path = path;
  job->directory = directory;
  job->number = number;
  job->unwritten.store(UNSEALED, std::memory_order_relaxed);
  job->sealed = directory;
  job->ends_in_hole = false;
  job->done.store(false, std::memory_order_relaxed);
  job->fault = {};
  return job;
}

file_job *begin_file_job(int fd, const char *path, const cramfs_node *node) {
  char *held = hold_job_path(path);
  return held != nullptr ? begin_job(fd, held, node, false) : nullptr;
}

// Besides the files in flight and the directories open, the descriptors
// of the image, the standard streams and the walk's passing ones: the
// creator is asked for a file only while these cannot run short, so
// that it never meets a limit that the walk would have settled to avoid.
constexpr uint64_t DESCRIPTORS_SPARE = 16;

static bool descriptors_spare_for_creator(uint64_t more_directories) {
  return directories_open() + more_directories + slots + DESCRIPTORS_SPARE <= descriptor_limit();
}

void before_walk_makes(int dir_fd, const char *name, bool opens_directory) {
  if (!file_creator_running())
    return;
  if (opens_directory && !descriptors_spare_for_creator(1))
    await_creations();
  else
    await_same_name(dir_fd, name);
}

file_job *begin_created_file_job(int dir_fd, const char *path, const char *name,
                                 const cramfs_node *node) {
  if (!finishes_quick() || !descriptors_spare_for_creator(0) || !file_creator_ready())
    return nullptr;
  // The name is the end of the path, held with the job as long as the
  // creator may read it.
  size_t path_length = strlen(path);
  size_t name_length = strlen(name);
  if (name_length > path_length || memcmp(path + path_length - name_length, name, name_length) != 0)
    return nullptr;
  char *held = hold_job_path(path);
  if (held == nullptr)
    return nullptr;
  file_job *job = begin_job(-1, held, node, false);
  job->unwritten.store(UNSEALED + 1, std::memory_order_relaxed);
  job->creation = ask_creation(job, dir_fd, held + path_length - name_length, node->mode & 01777);
  return job;
}

void file_created(file_job *job, int fd, int error) {
  job->fd = fd;
  if (fd < 0) {
    pthread_mutex_lock(&jobs_lock);
    // Before any fault of its blocks: the file is made before they are read.
    job->fault = {FILE_OPEN, error, 0, 0, 0, false, 0, 0};
    note_failure(job);
    pthread_mutex_unlock(&jobs_lock);
  }
  count_back(job, 1);
}

bool defer_directory(int fd, const char *path, const cramfs_node *node) {
  make_room_for_file();
  if (in_flight() == 0)
    return false;
  char *held = hold_job_path(path);
  if (held == nullptr || in_flight() == 0) {
    if (held != nullptr)
      free_held_path(held);
    return false;
  }
  begin_job(fd, held, node, true);
  return true;
}

// Its blocks in the batch being filled go out with it: a file is worth a
// hand-over of its own, and its finisher waits for them.
void seal_file_job(file_job *job, uint32_t blocks_handed, bool ends_in_hole) {
  send_filling_batch();
  // Finishers as files come to need them, one for every FILES_A_FINISHER
  // in flight, while files are finished by finishers at all.
  unsigned wanted = static_cast<unsigned>((in_flight() + FILES_A_FINISHER - 1) / FILES_A_FINISHER);
  if (finishers < wanted && !finishes_quick())
    start_finishers(wanted);
  job->ends_in_hole = ends_in_hole;
  job->sealed = true;
  count_back(job, UNSEALED - int64_t(blocks_handed));
}

// Keeps `fault` as the file's when it is its first in block order; a file
// that could not be made keeps that fault, as block 0.  Called with
// jobs_lock held.
static void keep_fault(file_job *job, const file_fault &fault) {
  if (job->fault.kind == FILE_SOUND || fault.block < job->fault.block) {
    job->fault = fault;
    note_failure(job);
  }
}

// On a worker: `blocks` sound blocks of the file, `length` bytes from
// `at` on, written in one call, and their writeback started, so that the
// file's sync later waits only for what is under way.
void write_file_run(file_job *job, const unsigned char *bytes, size_t length, uint64_t at,
                    uint32_t blocks) {
  int error = 0;
  await_creation(job->creation);
  if (job->fd >= 0 && !after_a_failure(job)) {
    error = write_at(job->fd, bytes, length, at);
    if (error == 0)
      sync_file_range(job->fd, static_cast<off_t>(at), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
  }
  if (error != 0) {
    pthread_mutex_lock(&jobs_lock);
    keep_fault(
        job, {FILE_WRITE, error, static_cast<uint32_t>(at / state.block_size), 0, 0, false, 0, 0});
    pthread_mutex_unlock(&jobs_lock);
  }
  count_back(job, blocks);
}

// On a worker: a block of the file that did not inflate as it must.
void note_block_failed(file_job *job, const file_fault &fault) {
  pthread_mutex_lock(&jobs_lock);
  keep_fault(job, fault);
  pthread_mutex_unlock(&jobs_lock);
  count_back(job, 1);
}

int walk_openat(int dir_fd, const char *name, int flags, mode_t mode) {
  int fd = openat(dir_fd, name, flags, mode);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || in_flight() == 0)
    return fd;
  settle_walk();
  return openat(dir_fd, name, flags, mode);
}
