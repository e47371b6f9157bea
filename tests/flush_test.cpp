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

run_options with_streams(stream out, stream err) {
  run_options opt;
  opt.out = out;
  opt.err = err;
  return opt;
}

TEST(FlushAtExit, UndeliveredStandardOutputFailsTheRun) {
  temp_dir dir;
  const std::string image = sound_image(dir);
  const std::string long_listing = long_listing_image(dir);
  // Help, version and a passed verbose check all end with status 0 unless
  // their output is lost: to a full device, or to a standard output left
  // open for reading only (as `1<IMAGE` leaves it), which is no closed one.
  struct lost_case {
    std::vector<std::string> args;
    stream out;
    std::string err;
  };
  const std::vector<lost_case> cases = {
      {{"--help"}, stream::dev_full, write_error_full},
      {{"-V"}, stream::dev_full, write_error_full},
      {{"-v", image}, stream::dev_full, write_error_full},
      // Lost while the walk ran, the write's own error is gone.
      {{"-v", "--extract", long_listing}, stream::dev_full, "vorndel: write error\n"},
      {{"--help"}, stream::read_only, write_error_unwritable},
      {{"-V"}, stream::read_only, write_error_unwritable},
      {{"-v", image}, stream::read_only, write_error_unwritable},
      {{"-v", "--extract", long_listing}, stream::read_only, write_error_unwritable},
  };
  for (const lost_case &c : cases) {
    SCOPED_TRACE(describe(c.args) + redirection(1, c.out));
    run_result r = run_vorndel(c.args, with_streams(c.out, stream::capture));
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(FlushAtExit, NothingWrittenToStandardOutputKeepsTheStatus) {
  temp_dir dir;
  const std::string image = sound_image(dir);
  const std::string missing = dir / "missing.img";
  struct keep_case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<keep_case> cases = {
      {{image}, 0, ""},
      {{missing}, 8, "vorndel: cannot open " + missing + ": " + system_message(ENOENT) + "\n"},
      {{"-v", missing},
       8,
       "vorndel: cannot open " + missing + ": " + system_message(ENOENT) + "\n"},
      {{"-x", image}, 16, "vorndel: invalid option -- 'x'\n" + try_help},
      {{"-b", "abc", "-h"}, 16, "vorndel: invalid blocksize argument: 'abc'\n"},
  };
  for (stream out : {stream::dev_full, stream::closed, stream::read_only}) {
    for (const keep_case &c : cases) {
      SCOPED_TRACE(describe(c.args) + redirection(1, out));
      run_result r = run_vorndel(c.args, with_streams(out, stream::capture));
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(FlushAtExit, ClosedOrAbandonedStandardOutputIsNotAnError) {
  temp_dir dir;
  const std::string image = sound_image(dir);
  const std::string long_listing = long_listing_image(dir);
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"--help"},
      {"-v", image},
      {"-v", "--extract", long_listing},
  };
  for (stream out : {stream::closed, stream::broken_pipe}) {
    for (const auto &args : cases) {
      SCOPED_TRACE(describe(args) + redirection(1, out));
      run_result r = run_vorndel(args, with_streams(out, stream::capture));
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(FlushAtExit, UndeliveredStandardErrorFailsTheRunSilently) {
  temp_dir dir;
  const std::string image = sound_image(dir);
  // Each of these writes a diagnostic, and would otherwise end with 16 or 8.
  const std::vector<std::vector<std::string>> cases = {
      {"-x", image}, {}, {"-b", "4294967296", image}, {dir / "missing.img"}, {dir.path()},
  };
  for (stream err : {stream::dev_full, stream::closed, stream::read_only}) {
    for (const auto &args : cases) {
      SCOPED_TRACE(describe(args) + redirection(2, err));
      run_result r = run_vorndel(args, with_streams(stream::capture, err));
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(FlushAtExit, UnusedStandardErrorKeepsTheStatus) {
  temp_dir dir;
  const std::string image = sound_image(dir);
  struct quiet_case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<quiet_case> cases = {
      {{"-v", image}, "cramfs endianness is little\n" + image + ": OK\n"},
      {{image}, ""},
  };
  for (stream err : {stream::dev_full, stream::closed, stream::broken_pipe, stream::read_only}) {
    for (const quiet_case &c : cases) {
      SCOPED_TRACE(describe(c.args) + redirection(2, err));
      run_result r = run_vorndel(c.args, with_streams(stream::capture, err));
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, c.out);
    }
  }
  // Version output alone, with standard error closed.
  run_result r = run_vorndel({"--version"}, with_streams(stream::capture, stream::closed));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("vorndel from quorbin ", 0), 0u) << r.out;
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
