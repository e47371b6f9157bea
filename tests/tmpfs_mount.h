#ifndef QUORBIN_TESTS_TMPFS_MOUNT_H
#define QUORBIN_TESTS_TMPFS_MOUNT_H

// A small filesystem of the test's own, for the faults that only a real
// mount gives: a disk that fills up, an inode table that runs out, a
// read-only parent.

#include <string>

// A tmpfs mounted on a new directory `where` for one test and detached when
// the object goes away, also when the test fails; declared after the
// temp_dir that holds its mount point, so it goes away first.  Mounting
// needs root: when it cannot be done, mounted() is false and error() tells
// why, so that the test can skip with the reason.
class tmpfs_mount {
public:
  // `options` as for mount -o ("size=16k,nr_inodes=3"); `flags` such as
  // MS_RDONLY.
  tmpfs_mount(const std::string &where, const std::string &options, unsigned long flags = 0);
  ~tmpfs_mount();
  tmpfs_mount(const tmpfs_mount &) = delete;
  tmpfs_mount &operator=(const tmpfs_mount &) = delete;

  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

private:
  std::string where_;
  std::string error_;
  bool mounted_ = false;
};

#endif
