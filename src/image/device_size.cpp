/*
 * Finds a descriptor's size in bytes by asking the kernel through ioctls first; when they all
 * fail, a regular file gives its length and a block device is probed with one-byte reads. Anything
 * else ends the program.
 */
#include <cstdint>
#include <err.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exit_status.h"
#include "image_checks.h"
#include "nls.h"

bool offset_is_readable(int fd, uint64_t offset) {
  unsigned char byte;
  return read_image_at(fd, offset, &byte, 1) == 1;
}

// Doubles until a probe fails, then bisects between the last readable
// offset and the first unreadable one, one byte read per probe.
uint64_t probe_device_size(int fd) {
  uint64_t low = 0;
  uint64_t high = 1024;
  while (offset_is_readable(fd, high)) {
    if (high == UINT64_MAX)
      return UINT64_MAX;
    low = high;
    // Doubling from here would wrap around to 0, so the last probe goes to the maximum.
    if (high >= UINT64_MAX / 2)
      high = UINT64_MAX;
    else
      high *= 2;
  }
  // `low` counts as readable and `high` was not: with 3000 bytes the doubling leaves 2048 and
  // 4096, the bisection 2999 and 3000, and 3000 is returned.
  while (low < high - 1) {
    uint64_t mid = (low + high) / 2;
    if (offset_is_readable(fd, mid))
      low = mid;
    else
      high = mid;
  }
  return low + 1;
}

uint64_t block_device_size(int fd, const char *path) {
  uint64_t bytes;
  if (ioctl(fd, BLKGETSIZE64, &bytes) >= 0)
    return bytes;
  unsigned long sectors;
  if (ioctl(fd, BLKGETSIZE, &sectors) >= 0)
    return static_cast<uint64_t>(sectors) * 512;
  struct floppy_struct floppy;
  if (ioctl(fd, FDGETPRM, &floppy) >= 0)
    return static_cast<uint64_t>(floppy.size) * 512;
  struct stat status;
  if (fstat(fd, &status) == 0) {
    if (S_ISREG(status.st_mode))
      return static_cast<uint64_t>(status.st_size);
    if (S_ISBLK(status.st_mode))
      return probe_device_size(fd);
  }
  err(EXIT_OPERATIONAL_ERROR, _("ioctl failed: unable to determine device size: %s"), path);
}
