#include <cerrno>
#include <cstdint>
#include <unistd.h>

#include "image_checks.h"

// Every read of the image goes through here: by position, so no caller
// depends on where another left the file offset, and whole, so that a
// short count means the end of the image and nothing else.
ssize_t read_image_at(int fd, uint64_t offset, void *buffer, size_t length) {
  // Positions of 2^63 and above do not fit the system's offsets.
  if (offset > uint64_t(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  auto *bytes = static_cast<unsigned char *>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (got == 0)
      break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}
