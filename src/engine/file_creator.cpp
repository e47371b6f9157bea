#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>

#include "engine.h"
#include "idle_threads.h"
#include "process_helpers.h"

// The creator: a thread that makes the regular files of an extraction, in
// walk order, while the walk goes on to read and hand over their blocks.
// A creation costs the walk some 10 to 20 µs in memory, and with workers
// inflating, the walk's own pace is the extraction's there.  Onto a disk,
// where syncs wait, the walk makes the files itself (begin_created_file_job):
// a creation there waits behind the syncs' writes of its directory, the
// workers waited for the creator, and the extraction took longer.
//
// The creator makes only what the walk asks, one after the other.  Before
// the walk makes a node itself, it waits for the creation of a file of
// the same name in the same directory, if one is asked: a name that the
// image gives twice in one directory fails where it fails with one
// thread.  Which node takes the file system's last inode is kept in walk
// order by the room the walk counts (disk_room.cpp).  The creator waits
// for nothing but the walk's requests, so any thread may wait for it.

constexpr size_t CREATOR_STACK_SIZE = size_t(64) << 10;

struct creation {
  file_job *job;
  int dir_fd;
  const char *name;
  mode_t mode;
};

// The requests of the files in flight: no more are asked at once than
// files may be in flight, one a slot.  The ring is had when the
// extraction's tools are, as no thread of the extraction allocates; the
// thread is started once files are first asked for, which never happens
// onto a disk.
static creation *requests;
static unsigned ring_slots;
static bool started;  // else the walk makes every file itself
static bool tried;
static std::atomic<uint64_t> asked;
static std::atomic<uint64_t> made;
static idle_threads idle_creator = {1, {0}, {0}, {0}};
// The threads waiting for a creation: the walk for every one asked, a
// worker for the file whose blocks it would write.  Any of them may spin:
// a creation takes less time than a spin, and sleepers are all woken at
// every creation.
constexpr unsigned SPINNING_WAITERS = 64;
static idle_threads creation_waiters = {SPINNING_WAITERS, {0}, {0}, {0}};

static bool request_waiting(const void *) { return made.load() != asked.load(); }

static void *create_files(void *) {
  for (;;) {
    wait_for_work(&idle_creator, request_waiting, nullptr);
    uint64_t next = made.load(std::memory_order_relaxed);
    const creation &wanted = requests[next % ring_slots];
    // Exclusive creation neither follows nor truncates anything that is
    // already there, as when the walk makes the file.
    int fd = openat(wanted.dir_fd, wanted.name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, wanted.mode);
    file_created(wanted.job, fd, fd < 0 ? errno : 0);
    made.store(next + 1);
    wake_every_idle_thread(&creation_waiters);
  }
  return nullptr;
}

void prepare_file_creator(unsigned slots) {
  requests = static_cast<creation *>(checked_alloc(slots * sizeof(creation)));
  ring_slots = slots;
}

bool file_creator_ready() {
  if (tried || ring_slots == 0)
    return started;
  tried = true;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return false;
  pthread_t creator;
  if (pthread_attr_setstacksize(&attributes, CREATOR_STACK_SIZE) == 0 &&
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
      pthread_create(&creator, &attributes, create_files, nullptr) == 0)
    started = true;
  pthread_attr_destroy(&attributes);
  return started;
}

bool file_creator_running() { return started; }

uint64_t ask_creation(file_job *job, int dir_fd, const char *name, mode_t mode) {
  uint64_t next = asked.load(std::memory_order_relaxed);
  requests[next % ring_slots] = {job, dir_fd, name, mode};
  asked.store(next + 1);
  wake_idle_thread(&idle_creator);
  return next;
}

static bool made_through(const void *number) {
  return made.load() > *static_cast<const uint64_t *>(number);
}

void await_creation(uint64_t number) {
  if (number != NOT_ASKED)
    wait_for_work(&creation_waiters, made_through, &number);
}

// The entries of the creations not yet made are the walk's own, and so is
// each one's held path, which holds its name until the file has settled.
void await_same_name(int dir_fd, const char *name) {
  if (!started)
    return;
  uint64_t end = asked.load(std::memory_order_relaxed);
  uint64_t last = NOT_ASKED;
  for (uint64_t number = made.load(); number < end; number++) {
    const creation &pending = requests[number % ring_slots];
    if (pending.dir_fd == dir_fd && strcmp(pending.name, name) == 0)
      last = number;
  }
  await_creation(last);
}

void await_creations() {
  if (started && made.load() != asked.load(std::memory_order_relaxed))
    await_creation(asked.load(std::memory_order_relaxed) - 1);
}
