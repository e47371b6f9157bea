// An image that another process truncates or rewrites while it is checked,
// an image that is not a file at all (a FIFO, a socket), and reads of the
// image that fail.  None of these may end the run by a signal, hang it, or
// let it pass or find damage on bytes it did not read: each ends with
// status 8 and a message that names the image.  Reads that merely come
// back short or interrupted must still bring every byte.
//
// preload_change_image.so makes the change at a chosen call of the program,
// so it lands at the same point on every run; preload_read_fail.so and
// preload_short_read.so play a failing disk and a reluctant file system.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image_writer.h"
#include "loop_device.h"
#include "run_vorndel.h"

namespace {

namespace iw = image_writer;

// The checksum maps the image in slices of 256 KiB; an image of three
// slices lets a change land between two of them.
constexpr uint32_t SLICE = 1u << 18;

// Sound, of about 600 KB of stored data in several files, padded to whole
// 512-byte sectors so that a loop device shows all of it.
iw::image large_image() {
  iw::image img = iw::write_image(
      iw::directory("", {iw::file("one", noise(250000, 1)), iw::file("two", noise(250000, 2)),
                         iw::file("three", noise(100000, 3))}));
  img.bytes.resize((img.bytes.size() + 511) / 512 * 512, 0);
  iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()));
  iw::fix_crc(img);
  return img;
}

// Back-dates the image, so that a write in the same tick of the clock as
// the test's own would still move its times.
void back_date(const std::string &path) {
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0) << std::strerror(errno);
}

std::string changed(const std::string &path) {
  return "vorndel: " + path + " changed while it was checked\n";
}

struct change_case {
  const char *what;
  std::vector<std::string> args;    // before the image
  std::vector<std::string> change;  // CHANGE_* settings but the image and report
  bool refuse_mapping;              // the checksum must take the anonymous mapping
  std::string err;                  // with IMAGE for the image's path
  bool sigbus_blocked = false;      // by the parent, before the program starts
  bool superblock_read = true;      // the byte-order line is printed
};

std::string with_image(std::string text, const std::string &path) {
  for (size_t at; (at = text.find("IMAGE")) != std::string::npos;) text.replace(at, 5, path);
  return text;
}

TEST(ChangingImage, AShrinkingFileEndsTheRunWithoutASignal) {
  const iw::image img = large_image();
  const uint32_t size = uint32_t(img.bytes.size());
  ASSERT_GT(size, 2 * SLICE);
  const std::string half = "CHANGE_TRUNCATE=" + std::to_string(size / 2);
  const std::vector<change_case> cases = {
      {"truncated before the superblock is read",
       {},
       {"CHANGE_BEFORE=read", "CHANGE_READ_SIZE=76", "CHANGE_TRUNCATE=40"},
       false,
       "vorndel: IMAGE changed while it was checked\n",
       false,
       false},
      {"truncated before the first slice is mapped",
       {},
       {"CHANGE_BEFORE=mmap", "CHANGE_TRUNCATE=100"},
       false,
       "vorndel: IMAGE changed while it was checked\n"},
      {"truncated between two slices",
       {},
       {"CHANGE_BEFORE=mmap", "CHANGE_SKIP=1", half},
       false,
       "vorndel: IMAGE changed while it was checked\n"},
      // A fault's signal that is blocked kills the process, handler or not.
      {"truncated between two slices, SIGBUS blocked",
       {},
       {"CHANGE_BEFORE=mmap", "CHANGE_SKIP=1", half},
       false,
       "vorndel: IMAGE changed while it was checked\n",
       true},
      {"truncated before the walk reads",
       {"--extract"},
       {"CHANGE_BEFORE=read", "CHANGE_READ_SIZE=16384", half},
       false,
       "vorndel: IMAGE changed while it was checked\n"},
      {"truncated before the whole image is read at once",
       {},
       {"CHANGE_BEFORE=read", "CHANGE_READ_SIZE=" + std::to_string(size), half},
       true,
       "vorndel: IMAGE changed while it was checked\n"},
      // A test sums the checksum beside the walk, reading the image in
      // slices of the same size.
      {"truncated before the sum beside a test reads",
       {"--extract"},
       {"CHANGE_BEFORE=read", "CHANGE_READ_SIZE=" + std::to_string(SLICE), half},
       false,
       "vorndel: IMAGE changed while it was checked\n"},
      // An extraction reads the image for its sum in the same slices, and
      // makes nothing before the verdict.
      {"truncated before the sum before an extraction reads",
       {"--extract=OUT"},
       {"CHANGE_BEFORE=read", "CHANGE_READ_SIZE=" + std::to_string(SLICE), half},
       false,
       "vorndel: IMAGE changed while it was checked\n"},
  };
  for (const change_case &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string path = dir / "image";
    iw::save(img, path);
    run_options opt;
    opt.time_limit = 20;
    opt.preload =
        preload_list(c.refuse_mapping ? std::vector<std::string>{"preload_change_image.so",
                                                                 "preload_short_read.so"}
                                      : std::vector<std::string>{"preload_change_image.so"});
    opt.env.insert(opt.env.end(), c.change.begin(), c.change.end());
    opt.env.push_back("CHANGE_IMAGE=" + path);
    opt.env.push_back("CHANGE_REPORT=" + (dir / "report"));
    if (c.refuse_mapping)
      opt.env.insert(opt.env.end(), {"SHORT_READ_IMAGE=" + path, "SHORT_READ_NO_MAP=1"});
    if (c.sigbus_blocked) opt.blocked_signals = {SIGBUS};
    std::vector<std::string> args = c.args;
    const std::string out = dir / "out";
    for (std::string &arg : args)
      if (arg == "--extract=OUT") arg = "--extract=" + out;
    args.insert(args.begin(), "-v");
    args.push_back(path);
    run_result r = run_vorndel(args, opt);
    EXPECT_FALSE(r.signaled) << "signal " << r.signal;
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, with_image(c.err, path));
    EXPECT_NE(::access(out.c_str(), F_OK), 0) << "made before the verdict";
    if (c.superblock_read)
      EXPECT_EQ(r.out.rfind("cramfs endianness is little\n", 0), 0u) << r.out;
    else
      EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.out.find(": OK"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir / "report"), "changed before " + c.change[0].substr(14) + "\n");
  }
}

TEST(ChangingImage, RewrittenBytesAreNeverPassed) {
  // Two sound images that differ only in the bytes of one stored file (and
  // so in their checksums): the second written over the first after the
  // checksum pass is what the walk would extract.
  iw::options stored;
  stored.level = 0;
  const std::string before_data = noise(6000, 7), after_data = noise(6000, 8);
  const iw::image first =
      iw::write_image(iw::directory("", {iw::file("data", before_data)}), stored);
  const iw::image second =
      iw::write_image(iw::directory("", {iw::file("data", after_data)}), stored);
  ASSERT_EQ(first.bytes.size(), second.bytes.size());
  // The first with its block's check value broken and its checksum left:
  // bytes that, read by a run, would be damage of the image.
  iw::image damaged = first;
  const uint32_t block_end = iw::get32(first, first.nodes.at("/data").pointers.at(0));
  damaged.bytes.at(block_end - 1) ^= 0xFF;
  // The first with a name the walk refuses.
  iw::image misnamed = first;
  iw::set_node(misnamed, "/data", iw::node_field::name_length, 0);

  struct rewrite_case {
    const char *what;
    bool extract;
    std::string before;        // the call the rewrite comes before; "" for none
    const iw::image *written;  // what is written over the image
    bool keep_mtime = false;   // its modification time put back after
  };
  const std::vector<rewrite_case> cases = {
      {"no rewrite, checksum only", false, "", nullptr},
      {"no rewrite, extracted", true, "", nullptr},
      {"other bytes after the checksum", false, "munmap", &second},
      // Then only the change time tells.
      {"other bytes after the checksum, the modification time put back", false, "munmap", &second,
       true},
      {"the same bytes after the checksum", false, "munmap", &first},
      {"other bytes before the walk", true, "read", &second},
      {"the same bytes before the walk", true, "read", &first},
      // Damage that was not there when the run began is no damage of the
      // image checked: the change, not the damage, is reported.
      {"damaged bytes before the checksum", false, "mmap", &damaged},
      {"damaged bytes before the walk", true, "read", &damaged},
      {"a damaged entry before the walk", true, "read", &misnamed},
  };
  for (const rewrite_case &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string path = dir / "image", out = dir / "out";
    iw::save(first, path);
    back_date(path);
    if (c.written != nullptr) iw::save(*c.written, dir / "written");
    run_options opt;
    opt.time_limit = 20;
    opt.preload = helper_path("preload_change_image.so");
    opt.env.insert(opt.env.end(), {"CHANGE_IMAGE=" + path, "CHANGE_REPORT=" + (dir / "report"),
                                   "CHANGE_READ_SIZE=16384", "CHANGE_WRITE=" + (dir / "written")});
    if (!c.before.empty()) opt.env.push_back("CHANGE_BEFORE=" + c.before);
    if (c.keep_mtime) opt.env.push_back("CHANGE_KEEP_MTIME=1");
    std::vector<std::string> args = {"-v"};
    if (c.extract) args.push_back("--extract=" + out);
    args.push_back(path);
    run_result r = run_vorndel(args, opt);
    EXPECT_FALSE(r.signaled);
    if (c.written == nullptr) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(path + ": OK\n"), std::string::npos);
      if (c.extract) {
        EXPECT_EQ(read_file(out + "/data"), before_data);
      }
      continue;
    }
    EXPECT_EQ(read_file(dir / "report"), "changed before " + c.before + "\n");
    if (c.keep_mtime) {
      struct stat after;
      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
      EXPECT_EQ(after.st_mtim.tv_nsec, 0);
    }
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, changed(path));
    EXPECT_EQ(r.out.find(": OK"), std::string::npos) << r.out;
    // The walk did read the rewritten bytes, which pass every check of
    // their own: only the image's status tells the run what happened.
    if (c.extract && c.written != &damaged && c.written != &misnamed) {
      EXPECT_EQ(read_file(out + "/data"), c.written == &second ? after_data : before_data);
    }
  }
}

TEST(ChangingImage, AShrinkingLoopDeviceEndsTheRunWithoutASignal) {
  const std::string reason = loop_devices_unavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const iw::image img = large_image();
  ASSERT_GT(img.bytes.size(), 2 * SLICE);
  struct shrink_case {
    const char *what;
    std::vector<std::string> change;
  };
  // The backing file loses its end, then the device is told its new size,
  // as `losetup -c` does after a file is cut.
  const std::vector<shrink_case> cases = {
      {"between two slices of the checksum", {"CHANGE_BEFORE=mmap", "CHANGE_SKIP=1"}},
      {"after the checksum", {"CHANGE_BEFORE=munmap", "CHANGE_SKIP=2"}},
  };
  for (const shrink_case &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string file = dir / "image";
    iw::save(img, file);
    loop_device loop(file);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device: " << loop.failure();
    run_options opt;
    opt.time_limit = 30;
    opt.preload = helper_path("preload_change_image.so");
    opt.env.insert(opt.env.end(), c.change.begin(), c.change.end());
    opt.env.insert(opt.env.end(), {"CHANGE_IMAGE=" + loop.path(), "CHANGE_FILE=" + file,
                                   "CHANGE_TRUNCATE=" + std::to_string(SLICE + 4096),
                                   "CHANGE_COMMAND=losetup -c '" + loop.path() + "'",
                                   "CHANGE_REPORT=" + (dir / "report")});
    run_result r = run_vorndel({"-v", loop.path()}, opt);
    EXPECT_FALSE(r.signaled) << "signal " << r.signal;
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, changed(loop.path()));
    EXPECT_EQ(r.out, "cramfs endianness is little\n");
    EXPECT_EQ(read_file(dir / "report"), "changed before " + c.change[0].substr(14) + "\n");
  }
}

TEST(SpecialImages, AFifoOrASocketEndsTheRunAtOnce) {
  temp_dir dir;
  const std::string fifo = dir / "fifo", socket_path = dir / "socket";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);

  struct special_case {
    std::string path;
    std::string err;
  };
  const std::vector<special_case> cases = {
      {fifo, "vorndel: not a block device or file: " + fifo + "\n"},
      {socket_path, "vorndel: cannot open " + socket_path + ": " + system_message(ENXIO) + "\n"},
  };
  for (const special_case &c : cases) {
    for (const char *mode : {"-v", "--extract"}) {
      SCOPED_TRACE(c.path + " " + mode);
      run_options opt;
      opt.time_limit = 10;
      run_result r = run_vorndel({mode, c.path}, opt);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 8);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
    }
  }
  ::close(listener);
}

TEST(FailedReads, EveryFailedReadOfTheWalkEndsUnverified) {
  // Each window read of the walk in turn fails; the reads before it pass.
  // The walk reads windows of 16384 bytes, a size no other read has here.
  const iw::image img = iw::write_image(iw::directory(
      "", {iw::file("a", noise(9000, 4)),
           iw::directory("d", {iw::file("b", noise(20000, 5)), iw::symlink("l", "../a")}),
           iw::file("c", noise(12000, 6))}));
  ASSERT_NE(img.bytes.size(), 16384u);
  for (bool extracting : {false, true}) {
    int failed_runs = 0;
    for (int skip = 0; skip < 100; ++skip) {
      SCOPED_TRACE(std::string(extracting ? "extracting" : "testing") + ", read " +
                   std::to_string(skip + 1));
      temp_dir dir;
      iw::save(img, dir / "img");
      run_options opt;
      opt.time_limit = 20;
      opt.cwd = dir.path();
      opt.preload = helper_path("preload_read_fail.so");
      opt.env.insert(opt.env.end(), {"READ_FAIL_IMAGE=" + (dir / "img"), "READ_FAIL_SIZE=16384",
                                     "READ_FAIL_SKIP=" + std::to_string(skip)});
      run_result r = run_vorndel({extracting ? "--extract=out" : "--extract", "img"}, opt);
      EXPECT_FALSE(r.signaled);
      // A run whose reads were all let through is the sound image's run.
      if (r.status == 0 && r.err.empty()) break;
      EXPECT_EQ(r.status, 8);
      EXPECT_EQ(r.err, "vorndel: read romfs failed: " + system_message(EIO) +
                           "\nvorndel: img could not be read completely: not verified\n");
      ++failed_runs;
    }
    // The image spans several windows, and the walk comes back to some.
    EXPECT_GE(failed_runs, 4);
    EXPECT_LT(failed_runs, 100);
  }
}

// With -v a test sums the checksum in parts side by side, one for each
// 4 MiB of the covered range (four at most), while the walk waits for the
// verdict.  Every byte must count once and in its place: a changed byte on
// either side of the middle, where the two parts of this image meet, and
// the last covered one.  The walk's own check of the blocks stored without
// compression would find the changes too, but after the verdict.
TEST(ChecksumReads, ASumInPartsCountsEveryByte) {
  iw::options stored;
  stored.level = 0;
  std::vector<iw::entry> files;
  for (int i = 0; i < 9; ++i)
    files.push_back(iw::file("f" + std::to_string(i), noise(1u << 20, uint32_t(i + 20))));
  const iw::image sound = iw::write_image(iw::directory("", files), stored);
  const uint32_t covered = uint32_t(sound.bytes.size()) - sound.super_start;
  ASSERT_GE(covered, 8u << 20);
  ASSERT_LT(covered, 12u << 20);  // two parts
  const uint32_t middle = sound.super_start + covered / 2;
  struct part_case {
    const char *what;
    uint32_t changed;  // UINT32_MAX: none
  };
  const std::vector<part_case> cases = {{"sound", UINT32_MAX},
                                        {"last byte of the first part", middle - 1},
                                        {"first byte of the second part", middle},
                                        {"last covered byte", covered + sound.super_start - 1}};
  for (const part_case &c : cases) {
    SCOPED_TRACE(c.what);
    iw::image img = sound;
    if (c.changed != UINT32_MAX) img.bytes[c.changed] ^= 1;
    temp_dir dir;
    iw::save(img, dir / "image");
    run_result r = run_vorndel({"-v", "--extract", dir / "image"});
    if (c.changed == UINT32_MAX) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 4);
      EXPECT_EQ(r.err, "vorndel: crc error\n");
      EXPECT_EQ(r.out, "cramfs endianness is little\n");
    }
  }
}

TEST(ChecksumReads, ShortAndInterruptedReadsGiveTheSameSum) {
  // With its file mappings refused the checksum reads the whole image into
  // memory; reads of at most 1000 bytes, every other one interrupted, must
  // still bring every byte, and so must the walk's.
  const iw::image sound = large_image();
  iw::image damaged = sound;
  damaged.bytes.back() ^= 1;  // the last covered byte
  struct sum_case {
    const char *what;
    const iw::image *img;
    int status;
    std::string err;
  };
  const std::vector<sum_case> cases = {
      {"sound", &sound, 0, ""},
      {"last covered byte changed", &damaged, 4, "vorndel: crc error\n"},
  };
  for (const sum_case &c : cases) {
    for (bool extract : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (extract ? ", walked" : ", checksum only"));
      temp_dir dir;
      const std::string path = dir / "image";
      iw::save(*c.img, path);
      run_options opt;
      opt.time_limit = 30;
      opt.preload = helper_path("preload_short_read.so");
      opt.env.insert(opt.env.end(),
                     {"SHORT_READ_IMAGE=" + path, "SHORT_READ_BYTES=1000", "SHORT_READ_EINTR=1",
                      "SHORT_READ_NO_MAP=1", "SHORT_READ_REPORT=" + (dir / "report")});
      std::vector<std::string> args;
      if (extract) args.push_back("--extract");
      args.push_back(path);
      run_result r = run_vorndel(args, opt);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
      long refused = 0, shortened = 0, interrupted = 0;
      ASSERT_EQ(std::sscanf(read_file(dir / "report").c_str(),
                            "refused %ld shortened %ld interrupted %ld", &refused, &shortened,
                            &interrupted),
                3);
      // Only the first slice is asked for; a sum beside a test reads the
      // image and maps none of it.
      EXPECT_EQ(refused, extract ? 0 : 1);
      // The whole image in pieces of 1000 bytes, and more for the walk.
      EXPECT_GE(shortened, long(c.img->bytes.size() / 1000));
      EXPECT_GE(interrupted, shortened);
    }
  }
}

}  // namespace
