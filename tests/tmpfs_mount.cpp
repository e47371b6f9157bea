#include "tmpfs_mount.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>

tmpfs_mount::tmpfs_mount(const std::string &where, const std::string &options, unsigned long flags)
    : where_(where) {
  if (::mkdir(where.c_str(), 0755) != 0) {
    error_ = std::string("mkdir: ") + std::strerror(errno);
    return;
  }
  if (::mount("none", where.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    error_ = "mount -t tmpfs -o " + options + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

tmpfs_mount::~tmpfs_mount() {
  // Detached lazily, so that a descriptor a failed test left open cannot
  // keep the mount, and the temp_dir beneath it can go.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}
