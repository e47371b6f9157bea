#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine.h"

// The paths of the work in flight, kept for its messages, in one ring had
// when the extraction's workers start: what they take is bounded whatever
// the depth of the tree and the number of files in flight, and a run under
// a limit of memory meets no allocation here that one thread would not.
// Work settles in walk order, so the ring gives back its oldest path
// first.  Each path follows a header of the bytes it takes in the ring.
constexpr size_t PATHS_HELD = size_t(512) << 10;
constexpr size_t HEADER = sizeof(uint64_t);

static unsigned char *ring;
static size_t head;      // the oldest path's header
static size_t tail;      // where the next one goes
static size_t wrap_end;  // where the paths before a wrap end; 0: none
static size_t held;      // paths in the ring

bool prepare_held_paths() {
  ring = static_cast<unsigned char *>(malloc(PATHS_HELD));
  return ring != nullptr;
}

static char *place(size_t at, size_t size, const char *path, size_t length) {
  uint64_t taken = size;
  memcpy(ring + at, &taken, HEADER);
  char *copy = reinterpret_cast<char *>(ring + at + HEADER);
  memcpy(copy, path, length + 1);
  held++;
  return copy;
}

char *hold_path(const char *path) {
  size_t length = strlen(path);
  size_t size = (HEADER + length + 1 + 7) & ~size_t(7);
  if (held == 0)
    head = tail = wrap_end = 0;
  if (wrap_end == 0) {
    if (PATHS_HELD - tail >= size) {
      tail += size;
      return place(tail - size, size, path, length);
    }
    // The paths start again at the ring's start, below the oldest.
    if (size > head)
      return nullptr;
    wrap_end = tail;
    tail = size;
    return place(0, size, path, length);
  }
  if (head - tail < size)
    return nullptr;
  tail += size;
  return place(tail - size, size, path, length);
}

void free_held_path(const char *path) {
  uint64_t size;
  memcpy(&size, path - HEADER, HEADER);
  head += static_cast<size_t>(size);
  if (wrap_end != 0 && head == wrap_end) {
    head = 0;
    wrap_end = 0;
  }
  held--;
}
