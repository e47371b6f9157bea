#include <cstdint>
#include <sys/statvfs.h>

#include "engine.h"
#include "walk_messages.h"

// With workers, the files in flight are written in no set order: a file
// later in walk order could take the last free blocks of the file system
// before an earlier one is written, and the run would then end at the
// earlier file, where the one-thread walk fails at the later one.  So the
// walk counts what each node it makes may take against the room it last
// measured, and once a node may need more than is left, it lets everything
// in flight settle and measures the room again.  Where even that leaves
// too little, the node is made alone, and the next measured only once it
// has settled: near the end of the room, the nodes are made one after the
// other, as by one thread.  A file system that cannot tell its room is
// taken to have enough.  Its inodes are counted the same way, a node
// each: files are made by the creator while the walk makes other nodes,
// and the last inode must go to the node first in walk order.

// The bytes the walk may still hand over before it measures again, the
// file system's block size, from that measure, and the nodes it may still
// make (UINT64_MAX: as many as it likes).
static uint64_t room;
static uint64_t block = 4096;
static uint64_t inodes;

// Its data in whole blocks, four bytes of pointer for every block of it in
// whole blocks (the indirect blocks of a file system without extents), and
// two blocks more: the deeper pointers, and a directory block that the new
// entry may need.
static uint64_t bytes_needed(uint64_t size) {
  uint64_t data = (size + block - 1) / block * block;
  uint64_t pointers = (data / (block / 4) + block - 1) / block * block;
  return data + pointers + 2 * block;
}

static void measure_room(int dir_fd) {
  struct statvfs fs;
  if (fstatvfs(dir_fd, &fs) != 0) {
    room = UINT64_MAX;
    inodes = UINT64_MAX;
    return;
  }
  // A file system with no table of inodes tells none.
  inodes = fs.f_files != 0 ? fs.f_favail : UINT64_MAX;
  uint64_t size = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  if (size >= 16)
    block = size;
  room = fs.f_bavail > UINT64_MAX / block ? UINT64_MAX : fs.f_bavail * block;
}

static bool unlimited() { return room == UINT64_MAX && inodes == UINT64_MAX; }

void reserve_room(int dir_fd, uint64_t size) {
  if (!file_jobs_running() || unlimited())
    return;
  if ((room != UINT64_MAX && bytes_needed(size) > room) || inodes == 0) {
    settle_walk();
    measure_room(dir_fd);
    if (unlimited())
      return;
  }
  // Counted in the block size just measured.
  uint64_t need = bytes_needed(size);
  if (room != UINT64_MAX)
    room = need <= room ? room - need : 0;
  if (inodes != UINT64_MAX && inodes != 0)
    inodes--;
}
