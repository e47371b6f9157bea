// The command line as a user meets it: options, help and version texts,
// usage errors, block-size texts and the kinds of image path refused before
// any image byte is read.

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"

namespace {

const std::string try_help = "Try 'vorndel --help' for more information.\n";
const std::string bad_usage = "vorndel: bad usage\n" + try_help;

// An option and its description, the description starting in column 27.
std::string option_line(const std::string &option, const std::string &description) {
  std::string line = option;
  line.resize(26, ' ');
  return line + description + "\n";
}

std::string expected_help() {
  return "\nUsage:\n"
         " vorndel [options] <file>\n"
         "\n"
         "Check and repair a compressed ROM filesystem.\n"
         "\nOptions:\n" +
         option_line(" -a", "for compatibility only, ignored") +
         option_line(" -v, --verbose", "be more verbose") +
         option_line(" -y", "for compatibility only, ignored") +
         option_line(" -b, --blocksize <size>", "use this blocksize, defaults to page size") +
         option_line("     --extract[=<dir>]",
                     "test uncompression, optionally extract into <dir>") +
         "\n" + option_line(" -h, --help", "display this help") +
         option_line(" -V, --version", "display version") + "\nFor more details see vorndel(8).\n";
}

std::string cannot_open(const std::string &path, const std::string &reason) {
  return "vorndel: cannot open " + path + ": " + reason + "\n";
}

std::string not_device_or_file(const std::string &path) {
  return "vorndel: not a block device or file: " + path + "\n";
}

TEST(CommandLineHelp, PrintsTheHelpTextAndSucceeds) {
  // Help ends the run at once: operands and later options are never looked
  // at, so a bad block size after it does not matter.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--help"},
      {"--he"},
      {"--h"},
      {"-a", "-y", "-v", "--help"},
      {"-h", "first.img", "second.img"},
      {"-h", "-b", "abc"},
      {"--help", "-x"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(describe(args));
    run_result r = run_vorndel(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_help());
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLineHelp, OptionsAreActedOnInOrder) {
  // A bad block size before help ends the run before help is reached.
  const std::vector<std::vector<std::string>> cases = {
      {"-b", "abc", "-h"},
      {"--blocksize=abc", "--version"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(describe(args));
    run_result r = run_vorndel(args);
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorndel: invalid blocksize argument: 'abc'\n");
  }
}

TEST(CommandLineVersion, PrintsTheProgramAndPackageVersion) {
  // The version the build gives the package.
  const std::string version = QUORBIN_VERSION;
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"-V"}, {"--version"}, {"--vers"}, {"-V", "a.img", "b.img"}}) {
    SCOPED_TRACE(describe(args));
    run_result r = run_vorndel(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("vorndel from quorbin [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << r.out;
    EXPECT_EQ(r.out, "vorndel from quorbin " + version + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLineUsage, OptionParserFailuresEndWithTheHint) {
  temp_dir dir;
  const std::string image = dir / "missing.img";
  struct usage_case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  const std::vector<usage_case> cases = {
      {{"--frobnicate", image}, "vorndel: unrecognized option '--frobnicate'\n"},
      // --extract returns 'x' inside, but there is no short option -x.
      {{"-x", image}, "vorndel: invalid option -- 'x'\n"},
      {{"-vx", image}, "vorndel: invalid option -- 'x'\n"},
      {{"--ver", image},
       "vorndel: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n"},
      {{image, "-b"}, "vorndel: option requires an argument -- 'b'\n"},
      {{image, "--blocksize"}, "vorndel: option '--blocksize' requires an argument\n"},
      {{"--help=yes", image}, "vorndel: option '--help' doesn't allow an argument\n"},
      // The first bad option ends the run; no operand is needed for that.
      {{"-x"}, "vorndel: invalid option -- 'x'\n"},
  };
  for (const usage_case &c : cases) {
    SCOPED_TRACE(describe(c.args));
    run_result r = run_vorndel(c.args);
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.diagnostic + try_help);
  }
}

TEST(CommandLineUsage, ExactlyOneOperandIsRequired) {
  temp_dir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-v"},
      {"-b", "4096", "--extract"},
      {"first.img", "second.img"},
      {"a", "b", "c"},
      // The argument of --extract is only taken when attached with '=', so
      // this names two operands.
      {"--extract", "out", "image"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(describe(args));
    run_options opt;
    opt.cwd = dir.path();
    run_result r = run_vorndel(args, opt);
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, bad_usage);
  }
}

TEST(CommandLineOptions, AcceptedOptionsGoOnToOpenTheImage) {
  // Every one of these command lines is sound, so the run only fails at
  // opening the image that is not there; nothing may be created first.
  temp_dir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"missing.img"},
      {"-a", "-y", "missing.img"},
      {"-ay", "missing.img"},
      {"-v", "-v", "missing.img"},
      {"-vv", "missing.img"},
      {"--verbose", "missing.img"},
      {"--verb", "missing.img"},
      {"--extract", "missing.img"},
      {"--extract=", "missing.img"},
      {"--extract=out", "missing.img"},
      {"--ext=out", "missing.img"},
      {"--extract=out", "--extract", "missing.img"},
      {"missing.img", "-v", "--extract=out"},
      {"--", "missing.img"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(describe(args));
    run_options opt;
    opt.cwd = dir.path();
    run_result r = run_vorndel(args, opt);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cannot_open("missing.img", system_message(ENOENT)));
    struct stat st;
    EXPECT_NE(::lstat((dir / "out").c_str(), &st), 0) << "the extraction directory was created";
  }
}

TEST(CommandLineOptions, EverythingAfterDoubleDashIsAnOperand) {
  temp_dir dir;
  run_options opt;
  opt.cwd = dir.path();
  run_result r = run_vorndel({"--", "-v"}, opt);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, cannot_open("-v", system_message(ENOENT)));
}

TEST(CommandLineBlockSize, AcceptedTexts) {
  // An accepted size lets the run go on to the image, which is missing.
  temp_dir dir;
  const std::string image = dir / "missing.img";
  const std::vector<std::vector<std::string>> cases = {
      {"-b", "4096"},
      {"-b", "+4096"},
      {"-b", "  4096"},
      {"-b", "\t 4096"},
      {"-b", "4294967295"},
      {"-b", "0"},
      {"-b", "-0"},
      {"-b", "1"},
      {"-b", "12345"},
      {"-b", "010"},
      {"-b4096"},
      {"--blocksize=4096"},
      {"--blocksize", "4096"},
      {"--bl", "4096"},
      {"--bl=4096"},
      // Given twice, each size is checked and both pass.
      {"-b", "512", "-b", "4096"},
  };
  for (auto args : cases) {
    args.push_back(image);
    SCOPED_TRACE(describe(args));
    run_result r = run_vorndel(args);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cannot_open(image, system_message(ENOENT)));
  }
}

TEST(CommandLineBlockSize, RejectedTexts) {
  temp_dir dir;
  const std::string image = dir / "missing.img";
  const std::string range = ": Numerical result out of range";
  struct size_case {
    std::vector<std::string> args;
    std::string text;    // as quoted in the message
    std::string reason;  // the system error text, if any
  };
  const std::vector<size_case> cases = {
      // Beyond 32 bits, negative, or beyond 64 bits: range errors.
      {{"-b", "4294967296"}, "4294967296", range},
      {{"-b", "18446744073709551615"}, "18446744073709551615", range},
      {{"-b", "9223372036854775808"}, "9223372036854775808", range},
      {{"-b", "99999999999999999999"}, "99999999999999999999", range},
      {{"-b", "-1"}, "-1", range},
      {{"-b", "-4096"}, "-4096", range},
      {{"-b", "-99999999999999999999"}, "-99999999999999999999", range},
      {{"--blocksize=-1"}, "-1", range},
      // Not a plain decimal number.
      {{"-b", ""}, "", ""},
      {{"--blocksize="}, "", ""},
      {{"-b", "abc"}, "abc", ""},
      {{"-b", "4096 "}, "4096 ", ""},
      {{"-b", "4k"}, "4k", ""},
      {{"-b", "0x1000"}, "0x1000", ""},
      {{"-b", "+"}, "+", ""},
      {{"-b", " "}, " ", ""},
      {{"-b", "--4096"}, "--4096", ""},
      {{"-bfour"}, "four", ""},
      // Each size is checked when met: a good one after a bad one is too
      // late, and a bad one after a good one still fails.
      {{"-b", "abc", "-b", "4096"}, "abc", ""},
      {{"-b", "4096", "--blocksize", "4096x"}, "4096x", ""},
  };
  for (const size_case &c : cases) {
    for (bool operand_first : {false, true}) {
      std::vector<std::string> args = c.args;
      if (operand_first)
        args.insert(args.begin(), image);
      else
        args.push_back(image);
      SCOPED_TRACE(describe(args));
      run_result r = run_vorndel(args);
      EXPECT_EQ(r.status, 16);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "vorndel: invalid blocksize argument: '" + c.text + "'" + c.reason + "\n");
    }
  }
}

TEST(CommandLineImage, RefusesWhatIsNeitherFileNorBlockDevice) {
  temp_dir dir;
  const std::string subdir = dir / "tree";
  ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A read-only open of a FIFO waits for a writer; keep one so the program
  // gets as far as looking at the file type.
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string link = dir / "link-to-tree";
  ASSERT_EQ(::symlink("tree", link.c_str()), 0);

  for (const std::string &path : {subdir, subdir + "/", fifo, std::string("/dev/null"), link}) {
    SCOPED_TRACE(path);
    run_result r = run_vorndel({path});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, not_device_or_file(path));
  }
  // The path is reported as typed, also when relative.
  run_options opt;
  opt.cwd = dir.path();
  run_result r = run_vorndel({"-v", "tree"}, opt);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, not_device_or_file("tree"));
  ::close(writer);
}

TEST(CommandLineImage, ReportsWhyTheImageCannotBeOpened) {
  temp_dir dir;
  write_file(dir / "plain", "not a directory");
  const std::string socket_path = dir / "socket";
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

  struct open_case {
    std::string path;
    std::string reason;
  };
  const std::vector<open_case> cases = {
      {dir / "missing.img", system_message(ENOENT)},
      {dir / "missing/image", system_message(ENOENT)},
      {dir / "plain/image", system_message(ENOTDIR)},
      {"", system_message(ENOENT)},
      // A socket cannot be opened at all, so it never gets to the type test.
      {socket_path, system_message(ENXIO)},
  };
  for (const open_case &c : cases) {
    SCOPED_TRACE(c.path);
    run_result r = run_vorndel({c.path});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cannot_open(c.path, c.reason));
  }
  ::close(sock);
}

TEST(CommandLineImage, ReportsAnUnreadableImage) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run the program as another user";
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string image = dir / "private.img";
  write_file(image, std::string(4096, '\0'));
  ASSERT_EQ(::chmod(image.c_str(), 0600), 0);
  run_options opt;
  opt.as_nobody = true;
  run_result r = run_vorndel({image}, opt);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, cannot_open(image, system_message(EACCES)));
}

TEST(CommandLineVerbose, CountsAndAbbreviationsOnASoundImage) {
  temp_dir dir;
  const std::string image = dir / "sound.img";
  image_writer::save(image_writer::write_image(image_writer::directory(
                         "", {image_writer::file("hello", "hello, world\n")})),
                     image);
  struct verbose_case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string verbose_out = "cramfs endianness is little\n" + image + ": OK\n";
  const std::vector<verbose_case> cases = {
      {{image}, ""},
      {{"-a", "-y", image}, ""},
      {{"-v", image}, verbose_out},
      {{"--verb", image}, verbose_out},
      {{"--verbose", "-b", "4096", image}, verbose_out},
      // Without --extract no node is listed, so a second -v adds nothing.
      {{"-vv", image}, verbose_out},
      {{image, "-v", "-v"}, verbose_out},
  };
  for (const verbose_case &c : cases) {
    SCOPED_TRACE(describe(c.args));
    run_result r = run_vorndel(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The success line names the image exactly as typed.
  run_options opt;
  opt.cwd = dir.path();
  run_result r = run_vorndel({"-v", "./sound.img"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "cramfs endianness is little\n./sound.img: OK\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
