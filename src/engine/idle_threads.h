#ifndef QUORBIN_IDLE_THREADS_H
#define QUORBIN_IDLE_THREADS_H

// How the engine's threads wait for one another without a system call in
// the common case (idle_threads.cpp).  A thread with nothing to do spins
// for a short while, as many of a pool at once as it allows, before it
// sleeps; a thread that hands over work wakes a sleeper only when none
// spins, and a thread that takes work and sees more left wakes the next,
// so that the walk wakes at most one thread a hand-over.  No lock is held
// to wait or to wake.
//
// The handing thread publishes its work with a sequentially consistent
// store before it looks at `spinning` and `sleeping`; the waiting one
// counts itself in with one before it looks at the work again, and
// sleeps only while `wakes` is what it read before: so either the waker
// sees it counted and moves `wakes` on, or it sees the work.  No wake-up
// is lost.

#include <atomic>
#include <cstdint>
#include <ctime>

struct idle_threads {
  unsigned spinners;  // how many of the pool may spin at once
  std::atomic<uint32_t> wakes;
  std::atomic<unsigned> spinning;
  std::atomic<unsigned> sleeping;
};

// Returns once `ready(argument)` holds; `ready` reads only atomics.
void wait_for_work(idle_threads *idle, bool (*ready)(const void *), const void *argument);
// After the work is published: one sleeper is woken when none spins.
void wake_idle_thread(idle_threads *idle);
// Every sleeper, for a pool whose threads wait for different work.
void wake_every_idle_thread(idle_threads *idle);

// One piece of work that one thread waits for and another ends: `done`
// is published before `awaited` is looked at, and the waiter names the
// number it waits for before it looks at `done`.
struct awaited_work {
  std::atomic<uint64_t> awaited;  // UINT64_MAX: nobody waits
  std::atomic<uint32_t> wakes;
};
void wait_until_done(awaited_work *wait, uint64_t number, const std::atomic<bool> *done);
void note_work_done(awaited_work *wait, uint64_t number, std::atomic<bool> *done);

// Monotonic time since `start`, which clock_gettime(CLOCK_MONOTONIC) gave.
long nanoseconds_since(const timespec *start);

// Whether the pools' idle threads may spin before they sleep, and whether
// a thread awaiting one piece of work may: not where the spinner keeps
// the thread it waits for, or one with work, from running; and whether
// they may spin longer, where every thread has a CPU of its own.
void allow_spinning(bool pools, bool awaiting, bool long_spins);

#endif
