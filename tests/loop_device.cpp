/*
 * Attaches a file to a loop device by running losetup; the constructor sets either path_ or
 * failure_, and the destructor detaches only when path_ is set.
 */
#include "loop_device.h"

#include <exception>

#include "run_vorndel.h"

loop_device::loop_device(const std::string &file) {
  run_result r = run_program("losetup", {"-f", "--show", "-r", file});
  if (r.status == 0 && r.out.rfind("/dev/", 0) == 0) {
    // The path is later passed back to losetup as an argument, so the line end must go:
    // "/dev/loop3\n" becomes "/dev/loop3".
    path_ = r.out.substr(0, r.out.find('\n'));
  } else {
    failure_ = "losetup: status " + std::to_string(r.status) + ": " + r.out + r.err;
  }
}

loop_device::~loop_device() {
  // A destructor must not throw; a device left attached is only clutter.
  try {
    if (!path_.empty()) run_program("losetup", {"-d", path_});
  } catch (const std::exception &) {
  }
}

std::string loop_devices_unavailable() {
  if (!running_as_root()) return "loop devices need root";
  if (program_path("losetup").empty()) return "losetup is not installed";
  return "";
}
