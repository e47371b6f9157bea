// The length of the image: the probing search and its fall-backs called in
// this process on regular files, and whole runs on a read-only loop device.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_checks.h"
#include "image_writer.h"
#include "loop_device.h"
#include "run_vorndel.h"

namespace iw = image_writer;

namespace {

// A regular file of `length` bytes, open read-only for as long as it lives.
class sized_file {
public:
  sized_file(const temp_dir &dir, size_t length) : path_(dir / ("file" + std::to_string(length))) {
    write_file(path_, std::string(length, 'z'));
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~sized_file() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

private:
  std::string path_;
  int fd_ = -1;
};

TEST(DeviceSize, ProbingFindsTheLengthOfAFile) {
  temp_dir dir;
  struct probe_case {
    size_t length;
    uint64_t measured;
  };
  // Offset 0 is never probed, so nothing readable from 1 on measures 1.
  const probe_case cases[] = {{0, 1},       {1, 1},       {2, 2},       {900, 900},   {1023, 1023},
                              {1024, 1024}, {1025, 1025}, {2048, 2048}, {4096, 4096}, {5000, 5000}};
  for (const probe_case &c : cases) {
    SCOPED_TRACE("file of " + std::to_string(c.length) + " bytes");
    sized_file f(dir, c.length);
    ASSERT_GE(f.fd(), 0) << std::strerror(errno);
    EXPECT_EQ(probe_device_size(f.fd()), c.measured);
  }
}

TEST(DeviceSize, OffsetIsReadableUpToTheLastByte) {
  temp_dir dir;
  struct readable_case {
    size_t length;
    uint64_t offset;
    bool readable;
  };
  const readable_case cases[] = {
      {900, 0, true},
      {900, 899, true},
      {900, 900, false},
      {900, 1024, false},
      {900, uint64_t(1) << 62, false},
      {900, uint64_t(1) << 63, false},  // past the largest file position
      {900, UINT64_MAX, false},
      {0, 0, false},
      {4096, 4095, true},
      {4096, 4096, false},
  };
  for (const readable_case &c : cases) {
    SCOPED_TRACE("file of " + std::to_string(c.length) + " bytes, offset " +
                 std::to_string(c.offset));
    sized_file f(dir, c.length);
    ASSERT_GE(f.fd(), 0) << std::strerror(errno);
    EXPECT_EQ(offset_is_readable(f.fd(), c.offset), c.readable);
  }
  EXPECT_FALSE(offset_is_readable(-1, 0)) << "a descriptor that is not open";
}

// The size query ends the process when nothing gives a size, so it runs in
// a child of its own.
TEST(DeviceSize, ARegularFileFallsBackToItsSize) {
  // None of the block-device requests works on a regular file; its status
  // gives the size, without probing.
  temp_dir dir;
  for (size_t length : {size_t(0), size_t(900), size_t(5000)}) {
    SCOPED_TRACE("file of " + std::to_string(length) + " bytes");
    sized_file f(dir, length);
    ASSERT_GE(f.fd(), 0) << std::strerror(errno);
    EXPECT_EXIT(std::_Exit(block_device_size(f.fd(), "file") == length ? 0 : 2),
                ::testing::ExitedWithCode(0), "");
  }
}

TEST(DeviceSize, WhatIsNeitherFileNorDeviceHasNoSize) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0) << std::strerror(errno);
  EXPECT_EXIT(block_device_size(fds[0], "the pipe"), ::testing::ExitedWithCode(8),
              "ioctl failed: unable to determine device size: the pipe: ");
  ::close(fds[0]);
  ::close(fds[1]);
}

// An image whose filesystem fills whole 512-byte sectors, since a loop
// device only shows the whole sectors of its file (the zeros added inside
// `size` matter to the checksum only, as no tree is walked here).
iw::image sector_padded(bool big_endian, bool pad512) {
  iw::options o;
  o.big_endian = big_endian;
  o.pad512 = pad512;
  iw::image img =
      iw::write_image(iw::directory("", {iw::file("data", std::string(3000, 'd') + "\n")}), o);
  img.bytes.resize((img.bytes.size() + 511) / 512 * 512, 0);
  iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()));
  iw::fix_crc(img);
  return img;
}

TEST(DeviceImage, OnAReadOnlyLoopDeviceAsOnTheFile) {
  const std::string reason = loop_devices_unavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;

  struct device_case {
    const char *name;
    bool big_endian, pad512;
    void (*damage)(iw::image &);
    int status;
    const char *err;
  };
  const device_case cases[] = {
      {"sound, little-endian", false, false, nullptr, 0, ""},
      {"sound, big-endian at 512", true, true, nullptr, 0, ""},
      {"a covered byte changed", false, false,
       [](iw::image &img) { img.bytes[img.super_start + 80] ^= 1; }, 4, "vorndel: crc error\n"},
      {"zero file count", true, true,
       [](iw::image &img) { iw::set_super(img, iw::super_field::file_count, 0); }, 4,
       "vorndel: zero file count\n"},
      {"unsupported flags", false, true,
       [](iw::image &img) { iw::set_super(img, iw::super_field::flags, 0x201); }, 8,
       "vorndel: unsupported filesystem features\n"},
  };
  temp_dir dir;
  for (const device_case &c : cases) {
    SCOPED_TRACE(c.name);
    iw::image img = sector_padded(c.big_endian, c.pad512);
    ASSERT_EQ(img.bytes.size() % 512, 0u);
    if (c.damage != nullptr) c.damage(img);
    const std::string file = dir / "image";
    write_file(file, img.bytes);
    const run_result on_file = run_vorndel({"-v", file});
    EXPECT_EQ(on_file.status, c.status);
    EXPECT_EQ(on_file.err, c.err);

    loop_device loop(file);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device: " << loop.failure();
    const run_result on_device = run_vorndel({"-v", loop.path()});
    EXPECT_EQ(on_device.status, on_file.status);
    EXPECT_EQ(on_device.err, on_file.err);
    const std::string order =
        std::string("cramfs endianness is ") + (c.big_endian ? "big" : "little") + "\n";
    EXPECT_EQ(on_device.out, order + (c.status == 0 ? loop.path() + ": OK\n" : ""));
    EXPECT_EQ(on_file.out, order + (c.status == 0 ? file + ": OK\n" : ""));
  }
}

}  // namespace
