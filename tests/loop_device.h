#ifndef QUORBIN_TESTS_LOOP_DEVICE_H
#define QUORBIN_TESTS_LOOP_DEVICE_H

// Read-only loop devices for the runs on a block device, attached and
// detached with losetup through the tests' one way of running a program.

#include <string>

// A read-only loop device over a file, detached when the object goes away.
// When none can be attached, path() is empty and failure() tells why, so
// that the test can skip with the reason.
class loop_device {
public:
  explicit loop_device(const std::string &file);
  ~loop_device();
  loop_device(const loop_device &) = delete;
  loop_device &operator=(const loop_device &) = delete;

  const std::string &path() const { return path_; }
  const std::string &failure() const { return failure_; }

private:
  std::string path_;
  std::string failure_;
};

// The reason loop devices cannot be used here, or "" when they can.
std::string loop_devices_unavailable();

#endif
