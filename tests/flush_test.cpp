// Lost output must not pass unnoticed: at exit the program checks that
// standard output and standard error were delivered, and turns any status
// into 1 when they were not, except for the cases a user provokes on
// purpose (a closed descriptor, a reader that went away).

#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"

namespace {

using stream = run_options::stream_mode;
namespace iw = image_writer;

const std::string try_help = "Try 'vorndel --help' for more information.\n";
const std::string write_error_full = "vorndel: write error: " + system_message(ENOSPC) + "\n";
const std::string write_error_unwritable = "vorndel: write error: " + system_message(EBADF) + "\n";

std::string sound_image(const temp_dir &dir) {
  const std::string path = dir / "sound.img";
  image_writer::save(
      image_writer::write_image(image_writer::directory(
          "", {image_writer::file("motd", "welcome\n"), image_writer::directory("etc", {})})),
      path);
  return path;
}

// A listing longer than the stream's buffer: it is written, and perhaps
// lost, while the walk still runs, not at exit.
std::string long_listing_image(const temp_dir &dir) {
  std::vector<image_writer::entry> files;
  for (int i = 0; i < 400; i++) files.push_back(image_writer::file("file" + std::to_string(i), ""));
  const std::string path = dir / "long.img";
  image_writer::save(image_writer::write_image(image_writer::directory("", files)), path);
  return path;
}

// How a shell would write the redirection of descriptor `fd`.
std::string redirection(int fd, stream mode) {
  const std::string prefix = fd == 1 ? " " : " 2";
  switch (mode) {
  case stream::capture:
    return "";
  case stream::closed:
    return prefix + ">&-";
  case stream::dev_full:
    return prefix + ">/dev/full";
  case stream::dev_null:
    return prefix + ">/dev/null";
  case stream::broken_pipe:
    return prefix + "> (a pipe nobody reads)";
  case stream::descriptor:
    return prefix + ">&(a given descriptor)";
  case stream::read_only:
    return prefix + "</dev/null";
  }
  return "";
}

// One way of giving the program a standard stream, and what the run must
// do then: the stream `fd` (1 or 2) is given in each of `modes` in turn
// while the other one is captured, and the run ends with `status`, the
// captured stream holding `captured` exactly, or only starting with it
// when `captured_is_prefix`.
struct flush_case {
  int fd;
  std::vector<stream> modes;
  std::vector<std::string> args;
  int status;
  std::string captured;
  bool captured_is_prefix = false;
};

TEST(FlushAtExit, EachWayOfGivingAStreamEndsAsItShould) {
  temp_dir dir;
  const std::string image = sound_image(dir);
  const std::string long_listing = long_listing_image(dir);
  const std::string missing = dir / "missing.img";
  const std::string cannot_open =
      "vorndel: cannot open " + missing + ": " + system_message(ENOENT) + "\n";
  const std::vector<stream> full = {stream::dev_full}, unwritable = {stream::read_only};
  const std::vector<stream> full_closed_unwritable = {stream::dev_full, stream::closed,
                                                      stream::read_only};
  const std::vector<stream> closed_abandoned = {stream::closed, stream::broken_pipe};
  const std::vector<stream> unusable = {stream::dev_full, stream::closed, stream::broken_pipe,
                                        stream::read_only};
  const std::vector<flush_case> cases = {
      // Help, version and a passed verbose check all end with status 0
      // unless their output is lost: to a full device, or to a standard
      // output left open for reading only (as `1<IMAGE` leaves it), which
      // is no closed one.
      {1, full, {"--help"}, 1, write_error_full},
      {1, full, {"-V"}, 1, write_error_full},
      {1, full, {"-v", image}, 1, write_error_full},
      // Lost while the walk ran, the write's own error is gone.
      {1, full, {"-v", "--extract", long_listing}, 1, "vorndel: write error\n"},
      {1, unwritable, {"--help"}, 1, write_error_unwritable},
      {1, unwritable, {"-V"}, 1, write_error_unwritable},
      {1, unwritable, {"-v", image}, 1, write_error_unwritable},
      {1, unwritable, {"-v", "--extract", long_listing}, 1, write_error_unwritable},
      // Nothing written to standard output: the status stays.
      {1, full_closed_unwritable, {image}, 0, ""},
      {1, full_closed_unwritable, {missing}, 8, cannot_open},
      {1, full_closed_unwritable, {"-v", missing}, 8, cannot_open},
      {1, full_closed_unwritable, {"-x", image}, 16, "vorndel: invalid option -- 'x'\n" + try_help},
      {1,
       full_closed_unwritable,
       {"-b", "abc", "-h"},
       16,
       "vorndel: invalid blocksize argument: 'abc'\n"},
      // A standard output closed, or whose reader went away, is no error.
      {1, closed_abandoned, {"--version"}, 0, ""},
      {1, closed_abandoned, {"--help"}, 0, ""},
      {1, closed_abandoned, {"-v", image}, 0, ""},
      {1, closed_abandoned, {"-v", "--extract", long_listing}, 0, ""},
      // Each of these writes a diagnostic, and would otherwise end with 16
      // or 8: undelivered, it fails the run silently.
      {2, full_closed_unwritable, {"-x", image}, 1, ""},
      {2, full_closed_unwritable, {}, 1, ""},
      {2, full_closed_unwritable, {"-b", "4294967296", image}, 1, ""},
      {2, full_closed_unwritable, {missing}, 1, ""},
      {2, full_closed_unwritable, {dir.path()}, 1, ""},
      // A standard error left unused keeps the status, whatever it is.
      {2, unusable, {"-v", image}, 0, "cramfs endianness is little\n" + image + ": OK\n"},
      {2, unusable, {image}, 0, ""},
      // Version output alone, with standard error closed.
      {2, {stream::closed}, {"--version"}, 0, "vorndel from quorbin ", true},
  };
  for (const flush_case &c : cases) {
    for (stream mode : c.modes) {
      SCOPED_TRACE(describe(c.args) + redirection(c.fd, mode));
      run_options opt;
      (c.fd == 1 ? opt.out : opt.err) = mode;
      run_result r = run_vorndel(c.args, opt);
      const std::string &captured = c.fd == 1 ? r.err : r.out;
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, c.status);
      if (c.captured_is_prefix)
        EXPECT_EQ(captured.rfind(c.captured, 0), 0u) << captured;
      else
        EXPECT_EQ(captured, c.captured);
    }
  }
}

TEST(ClosedStandardDescriptors, NoMessageLandsInAFileTheRunOpened) {
  // With standard input and error closed, the image and then an extracted
  // file would take their numbers, and the message about the file's
  // damaged block would be written into the file itself.
  temp_dir dir;
  iw::options stored;
  stored.level = 0;
  iw::image img = iw::write_image(iw::directory("", {iw::file("data", noise(3000, 5))}), stored);
  const uint32_t block_end = iw::get32(img, img.nodes.at("/data").pointers.at(0));
  img.bytes.at(block_end - 1) ^= 0xFF;
  iw::fix_crc(img);
  iw::save(img, dir / "image");
  run_options opt;
  opt.stdin_closed = true;
  opt.err = run_options::closed;
  // With one thread the file is still open when the message is written.
  opt.env = {"VORNDEL_THREADS=1"};
  run_result r = run_vorndel({"--extract=" + (dir / "out"), dir / "image"}, opt);
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.status, 1);  // the message could not be delivered
  EXPECT_EQ(read_file(dir / "out/data").find("vorndel:"), std::string::npos);
}

}  // namespace
