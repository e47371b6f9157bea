#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "idle_threads.h"

// A hand-over costs the handing thread a futex wake-up, and the woken one
// a context switch, where a thread that spins takes the work at once: the
// walk hands a file's blocks over every few tens of microseconds, so a
// thread spins a few times that long, as many of a pool at once as it
// allows, where the engine finds that spinning pays (allow_spinning).
// Where every thread has a CPU of its own it spins LONG_SPIN_NANOSECONDS:
// onto a disk each of 14 workers has a batch only about every 0.6 ms, and
// most of the short spins ended in a sleep (1.92 to 1.97 voluntary
// switches a file with 200 µs, 1.79 to 1.82 with 500 µs, and as fast);
// with fewer CPUs than threads the longer spin takes the CPU of a thread
// with work (on three CPUs an extraction took 1.13 times as long).
constexpr long SPIN_NANOSECONDS = 200000;
constexpr long LONG_SPIN_NANOSECONDS = 500000;
constexpr unsigned ROUNDS_PER_CLOCK = 64;

static bool spinning_helps;
static bool awaiting_spins;
static long spin_nanoseconds = SPIN_NANOSECONDS;

void allow_spinning(bool pools, bool awaiting, bool long_spins) {
  spinning_helps = pools;
  awaiting_spins = awaiting;
  spin_nanoseconds = long_spins ? LONG_SPIN_NANOSECONDS : SPIN_NANOSECONDS;
}

static void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

long nanoseconds_since(const timespec *start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start->tv_sec) * 1000000000L + (now.tv_nsec - start->tv_nsec);
}

// Spins until `ready` holds or the time is up.
static bool spin_until(bool (*ready)(const void *), const void *argument) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (unsigned round = 1;; round++) {
    if (ready(argument))
      return true;
    relax();
    if (round % ROUNDS_PER_CLOCK == 0 && nanoseconds_since(&start) > spin_nanoseconds)
      return false;
  }
}

// A private futex: it returns at once when `word` is no longer `seen`,
// and may return spuriously, so every caller looks again.  An idle thread
// also looks again after a while of its own, so that a wake-up lost to a
// fault of the reasoning above would cost time, not the run.
constexpr long IDLE_LOOK_NANOSECONDS = 100000000;

static void sleep_while(std::atomic<uint32_t> *word, uint32_t seen, const timespec *limit) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, seen, limit, nullptr,
          0);
}

static void wake_sleepers(std::atomic<uint32_t> *word, int count) {
  word->fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

// Takes a place among the spinners, if one is free.
static bool start_spinning(idle_threads *idle) {
  unsigned now = idle->spinning.load();
  while (spinning_helps && now < idle->spinners)
    if (idle->spinning.compare_exchange_weak(now, now + 1))
      return true;
  return false;
}

void wait_for_work(idle_threads *idle, bool (*ready)(const void *), const void *argument) {
  if (ready(argument))
    return;
  if (start_spinning(idle)) {
    bool found = spin_until(ready, argument);
    idle->spinning.fetch_sub(1);
    if (found)
      return;
  }
  for (;;) {
    uint32_t seen = idle->wakes.load();
    idle->sleeping.fetch_add(1);
    bool found = ready(argument);
    static const timespec idle_look = {0, IDLE_LOOK_NANOSECONDS};
    if (!found)
      sleep_while(&idle->wakes, seen, &idle_look);
    idle->sleeping.fetch_sub(1);
    if (found || ready(argument))
      return;
  }
}

void wake_idle_thread(idle_threads *idle) {
  if (idle->spinning.load() == 0 && idle->sleeping.load() != 0)
    wake_sleepers(&idle->wakes, 1);
}

void wake_every_idle_thread(idle_threads *idle) {
  if (idle->sleeping.load() != 0)
    wake_sleepers(&idle->wakes, INT_MAX);
}

static bool is_done(const void *flag) {
  return static_cast<const std::atomic<bool> *>(flag)->load();
}

void wait_until_done(awaited_work *wait, uint64_t number, const std::atomic<bool> *done) {
  if (done->load(std::memory_order_acquire))
    return;
  wait->awaited.store(number);
  if (!awaiting_spins || !spin_until(is_done, done)) {
    for (;;) {
      uint32_t seen = wait->wakes.load();
      if (done->load())
        break;
      sleep_while(&wait->wakes, seen, nullptr);
    }
  }
  wait->awaited.store(UINT64_MAX);
}

void note_work_done(awaited_work *wait, uint64_t number, std::atomic<bool> *done) {
  done->store(true);
  if (wait->awaited.load() == number)
    wake_sleepers(&wait->wakes, INT_MAX);
}
