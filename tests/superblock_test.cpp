// The superblock phase (and, where an image gets that far, the checksum
// phase) as the built program runs them without --extract: where the
// superblock is looked for, which byte order it is read in and which of its
// fields end the run.

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"

namespace iw = image_writer;

namespace {

using iw::all_layouts;
using iw::describe;
using iw::layout;

// Gives the whole line, newline included, because the tests compare standard output in full and
// not by searching in it.
std::string order_line(bool big_endian) {
  return std::string("cramfs endianness is ") + (big_endian ? "big" : "little") + "\n";
}

// Compared with all of standard error, so a case that expects this warning also proves that
// nothing else was reported.
const std::string extends_past = "vorndel: file extends past end of filesystem\n";
const std::string old_format =
    "vorndel: old cramfs format\nvorndel: unable to test CRC: old cramfs format\n";

// A superblock and an empty root: 76 bytes, or 588 behind the padding.
iw::image smallest(const layout &l) {
  // The padding puts 512 bytes ahead of the superblock, hence 512 + 76 = 588.
  return iw::write_image(iw::directory("", {}), iw::options_for(l));
}

// The layout is laid over the options passed in, so a case sets only what it is about, such as
// `version2` or `trailing`, and leaves byte order and padding to `l`.
iw::image with_files(const layout &l, iw::options o = iw::options()) {
  o = iw::options_for(l, o);
  return iw::write_image(iw::directory("", {iw::file("hello", std::string(300, 'h') + "ello\n"),
                                            iw::directory("etc", {iw::file("motd", "welcome\n")})}),
                         o);
}

// Files with a hole inside and a hole at their end, as the image maker
// stores them when asked to, with flag 0x100 (holes may be present) set.
iw::image with_holes(const layout &l) {
  iw::options o = iw::options_for(l);
  o.extra_flags = 0x100;
  // "head" shifts the zeros by four bytes, so two blocks of them are needed to leave one whole
  // block empty: "inside" has 8200 bytes, of which 4096 to 8191 are all zero and the last 8 end in
  // "tail". "at_end" has 9096 bytes, and its last block is 904 zeros, a hole shorter than a block.
  const std::string block(4096, '\0');
  return iw::write_image(iw::directory("", {iw::file("inside", "head" + block + block + "tail"),
                                            iw::file("at_end", std::string(5000, 't') + block)}),
                         o);
}

// The size field lies 4 bytes into the superblock, wherever that starts, but its value counts from
// the start of the file, padding included.
uint32_t size_of(const iw::image &img) { return iw::get32(img, img.super_start + 4); }

// What a run with -v must give.  `order` is the byte-order line, printed as
// soon as a magic is recognised ("" when none is); the success line follows
// when the status is 0.
struct expectation {
  std::vector<uint8_t> bytes;
  int status;
  // All of standard error, warnings as well as the failure; empty means that the run must be
  // silent there.
  std::string err;
  std::string order;
};

struct superblock_case {
  const char *name;
  bool at_0, at_512;  // the superblock places the case is made for
  // Called once for each layout that the two flags above let through, so every run starts from a
  // freshly built image that it may damage freely.
  std::function<expectation(const layout &)> make;
};

// `err` is for warnings: a run may print them and still end with status 0.
expectation passes(const iw::image &img, const layout &l, const std::string &err = "") {
  return {img.bytes, 0, err, order_line(l.big_endian)};
}

// Still expects the byte-order line, since these runs fail after a magic was recognised. Cases
// that fail earlier fill in the expectation by hand with an empty `order`.
expectation fails(const iw::image &img, const layout &l, int status, const std::string &err) {
  return {img.bytes, status, err, order_line(l.big_endian)};
}

// A flag bit above 0xFF other than 0x100, with the layout bit: refused.
superblock_case unsupported_flag(const char *name, uint32_t flags) {
  // `flags` is captured by value because the lambda is kept in the table long after this function
  // has returned. The value replaces the whole field, so it must carry the layout bit itself, as
  // 0x201 does.
  return {name, true, true, [flags](const layout &l) {
            iw::image img = with_files(l);
            iw::set_super(img, iw::super_field::flags, flags);
            // With the checksum made right again, the flag is the only thing left to object to.
            iw::fix_crc(img);
            return fails(img, l, 8, "vorndel: unsupported filesystem features\n");
          }};
}

const std::vector<superblock_case> &superblock_cases() {
  // Built on the first call and kept; the images themselves are made only when a case's `make`
  // runs.
  static const std::vector<superblock_case> cases = {
      {"a sound image passes", true, true,
       [](const layout &l) { return passes(with_files(l), l); }},
      {"the smallest image, 76 bytes or 588 with the padding, passes", true, true,
       [](const layout &l) {
         iw::image img = smallest(l);
         EXPECT_EQ(img.bytes.size(), l.pad512 ? 588u : 76u);
         EXPECT_EQ(size_of(img), l.pad512 ? 588u : 76u);
         return passes(img, l);
       }},
      {"75 bytes are too short before anything is read", true, false,
       [](const layout &l) {
         iw::image img = smallest(l);
         // One byte less than the smallest image. The empty `order` shows that the run ends before
         // the magic is looked at, though the magic is still there.
         img.bytes.resize(75);
         return expectation{img.bytes, 4, "vorndel: file length too short\n", ""};
       }},
      {"587 bytes without a magic at 0 are not read at 512", false, true,
       [](const layout &l) {
         // Reading at 512 would find 75 bytes there and fail with status 8.
         iw::image img = smallest(l);
         img.bytes.resize(587);
         return expectation{img.bytes, 4, "vorndel: superblock magic not found\n", ""};
       }},
      {"no magic at either place", true, true,
       [](const layout &l) {
         iw::image img = with_files(l);
         // Overwrites the only magic the image has, at 0 or at 512 as the layout goes. The
         // checksum can stay wrong, as the run ends long before it.
         iw::set_super(img, iw::super_field::magic, 0x12345678);
         return expectation{img.bytes, 4, "vorndel: superblock magic not found\n", ""};
       }},
      {"a magic at 0 and one at 512: 0 is taken", false, true,
       [](const layout &l) {
         // The superblock at 0 is of the other byte order and covers only its
         // own 76 bytes, so taking it shows in the byte-order line and the
         // warning; the one at 512 would have passed silently.
         iw::image img = with_files(l);
         iw::image first = smallest({!l.big_endian, false});
         // The 76 bytes land inside the 512 bytes of padding, so the superblock at 512 stays whole
         // and remains a real alternative.
         std::copy(first.bytes.begin(), first.bytes.end(), img.bytes.begin());
         return expectation{img.bytes, 0, extends_past, order_line(!l.big_endian)};
       }},
      {"flags 0xFF are accepted", true, true,
       [](const layout &l) {
         iw::image img = with_files(l);
         iw::set_super(img, iw::super_field::flags, 0xFF);
         // The flags are among the bytes the checksum covers, so changing them without this would
         // fail the run for another reason.
         iw::fix_crc(img);
         return passes(img, l);
       }},
      {"flag 0x100, holes may be present, is accepted", true, true,
       [](const layout &l) {
         iw::image img = with_holes(l);
         // 0x101 is the extra 0x100 together with the layout bit 1: the writer must add the extra
         // flags and not put them in place of its own.
         EXPECT_EQ(iw::get32(img, img.super_start + 8), 0x101u);
         return passes(img, l);
       }},
      {"flags 0x1FF, every bit known, are accepted", true, true,
       [](const layout &l) {
         iw::image img = with_holes(l);
         iw::set_super(img, iw::super_field::flags, 0x1FF);
         iw::fix_crc(img);
         return passes(img, l);
       }},
      unsupported_flag("flags 0x201 are unsupported", 0x201),
      unsupported_flag("flags 0x401 are unsupported", 0x401),
      unsupported_flag("flags 0x801 are unsupported", 0x801),
      unsupported_flag("flags 0x301, holes and an unknown bit, are unsupported", 0x301),
      {"unsupported flags are refused before the size is looked at", true, true,
       [](const layout &l) {
         iw::image img = with_files(l);
         iw::set_super(img, iw::super_field::flags, 0x201);
         // A size of 0 would be an error of its own; that only the flag message is expected fixes
         // the order of the two checks.
         iw::set_super(img, iw::super_field::size, 0);
         return fails(img, l, 8, "vorndel: unsupported filesystem features\n");
       }},
      {"unsupported flags of the old format, with a bad size too", true, true,
       [](const layout &l) {
         iw::options o;
         o.version2 = false;
         iw::image img = with_files(l, o);
         // 0x200 leaves the layout bit clear, so the image stays in the old format. No old-format
         // warning is expected, which places the flag check before those warnings too.
         iw::set_super(img, iw::super_field::flags, 0x200);
         iw::set_super(img, iw::super_field::size, 3);
         return fails(img, l, 8, "vorndel: unsupported filesystem features\n");
       }},
      {"size one below the superblock's end", true, true,
       [](const layout &l) {
         iw::image img = with_files(l);
         // The least size allowed is the superblock's start plus 76, so this gives 75, or 587
         // behind the padding, and the message must quote that number.
         uint32_t size = img.super_start + 75;
         iw::set_super(img, iw::super_field::size, size);
         iw::fix_crc(img);
         return fails(img, l, 4,
                      "vorndel: superblock size (" + std::to_string(size) + ") too small\n");
       }},
      {"size too small in the old format", true, true,
       [](const layout &l) {
         iw::options o;
         o.version2 = false;
         iw::image img = with_files(l, o);
         uint32_t size = img.super_start + 75;
         iw::set_super(img, iw::super_field::size, size);
         // The old-format warnings are absent here, so the size has to be checked before they are
         // printed.
         return fails(img, l, 4,
                      "vorndel: superblock size (" + std::to_string(size) + ") too small\n");
       }},
      {"size 76 with the superblock at 512", false, true,
       [](const layout &l) {
         iw::image img = with_files(l);
         // 76 would do for a superblock at 0. Here the size must also cover the padding, so
         // anything below 588 is too small.
         iw::set_super(img, iw::super_field::size, 76);
         return fails(img, l, 4, "vorndel: superblock size (76) too small\n");
       }},
      {"zero file count", true, true,
       [](const layout &l) {
         iw::image img = with_files(l);
         iw::set_super(img, iw::super_field::file_count, 0);
         iw::fix_crc(img);
         return fails(img, l, 4, "vorndel: zero file count\n");
       }},
      {"zero file count comes before a wrong length", true, true,
       [](const layout &l) {
         iw::image img = with_files(l);
         iw::set_super(img, iw::super_field::file_count, 0);
         // Four bytes more than the file holds would by itself give "file length too short", so
         // the message shows which check runs first.
         iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()) + 4);
         return fails(img, l, 4, "vorndel: zero file count\n");
       }},
      {"the image shorter than size", true, true,
       [](const layout &l) {
         iw::image img = with_files(l);
         // The size field keeps the old length. The message is the one a 75-byte file gets, but
         // here the byte-order line comes before it.
         img.bytes.resize(img.bytes.size() - 4);
         return fails(img, l, 4, "vorndel: file length too short\n");
       }},
      {"size one beyond the image", true, true,
       [](const layout &l) {
         iw::image img = with_files(l);
         iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()) + 1);
         return fails(img, l, 4, "vorndel: file length too short\n");
       }},
      {"the image longer than size only warns", true, true,
       [](const layout &l) {
         iw::options o;
         // One byte after the filesystem that the size field does not count, the least that can
         // set off the warning.
         o.trailing = 1;
         return passes(with_files(l, o), l, extends_past);
       }},
      {"the old format warns twice", true, true,
       [](const layout &l) {
         iw::options o;
         o.version2 = false;
         iw::image img = with_files(l, o);
         // In the new format a zero here ends the run with status 4, so this image passing shows
         // that the old format skips that check.
         EXPECT_EQ(iw::get32(img, img.super_start + 44), 0u)
             << "old format images have no file count";
         return passes(img, l, old_format);
       }},
      {"the old format checks neither file count nor length against size", true, true,
       [](const layout &l) {
         iw::options o;
         o.version2 = false;
         // In the new format these 100 bytes would bring the "extends past end" warning; here only
         // the two old-format lines may appear. The false checksum set below must go unnoticed as
         // well.
         o.trailing = 100;
         iw::image img = with_files(l, o);
         iw::set_super(img, iw::super_field::crc, 0xDEADBEEF);
         return passes(img, l, old_format);
       }},
  };
  return cases;
}

TEST(SuperblockPhase, CasesInBothByteOrdersAndPlaces) {
  temp_dir dir;
  const std::string path = dir / "image";
  for (const superblock_case &c : superblock_cases()) {
    for (const layout &l : all_layouts) {
      // A padded layout asks `at_512`, any other asks `at_0`.
      if (!(l.pad512 ? c.at_512 : c.at_0)) continue;
      SCOPED_TRACE(std::string(c.name) + " (" + describe(l) + ")");
      // Runs after the trace is set, so a failed EXPECT inside `make` is reported with the case
      // and layout it belongs to.
      expectation e = c.make(l);
      write_file(path, e.bytes);
      run_result r = run_vorndel({"-v", path});
      EXPECT_EQ(r.status, e.status);
      EXPECT_EQ(r.err, e.err);
      // The byte-order line is wanted even from a failing run; only the OK line depends on the
      // status.
      EXPECT_EQ(r.out, e.order + (e.status == 0 ? path + ": OK\n" : ""));
    }
  }
}

// A 76-byte image made without the writer: a superblock whose root is an
// empty directory with its (absent) entries right after the superblock.
std::vector<uint8_t> hand_made_smallest(bool big_endian) {
  std::vector<uint8_t> b(76, 0);
  // Stores 32 bits in the chosen order. For 0x28CD3D45 the first byte is v >> 24 = 0x28 in
  // big-endian and v >> 0 = 0x45 in little-endian.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (big_endian ? 24 - 8 * i : 8 * i));
  };
  put(0, 0x28CD3D45);
  put(4, 76);  // size
  put(8, 1);   // flags: FLAG_LAYOUT_V2
  put(44, 1);  // file_count
  // Plain bytes, the same in both orders, so they bypass `put`; the count of 16 leaves out the
  // terminating zero.
  std::memcpy(&b[16], "Compressed ROMFS", 16);
  // Two tables are needed because the last four bytes are not each other's reverse, so no single
  // value given to `put` could write both.
  const uint8_t root_le[12] = {0xED, 0x41, 0, 0, 0, 0, 0, 0, 0xC0, 0x04, 0, 0};
  const uint8_t root_be[12] = {0x41, 0xED, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x13};
  std::memcpy(&b[64], big_endian ? root_be : root_le, 12);
  // Must come last: the checksum covers all 76 bytes, with its own field at 32 still zero while it
  // is computed. Any byte changed afterwards would make it wrong.
  put(32, uint32_t(crc32(crc32(0, nullptr, 0), b.data(), uInt(b.size()))));
  return b;
}

TEST(SuperblockPhase, BothMagicsOfAHandMadeSmallestImage) {
  temp_dir dir;
  const std::string path = dir / "image";
  struct magic_case {
    bool big_endian;
    std::vector<uint8_t> magic;
  };
  for (const magic_case &c :
       {magic_case{false, {0x45, 0x3D, 0xCD, 0x28}}, magic_case{true, {0x28, 0xCD, 0x3D, 0x45}}}) {
    SCOPED_TRACE(c.big_endian ? "big-endian" : "little-endian");
    std::vector<uint8_t> bytes = hand_made_smallest(c.big_endian);
    // Compared with bytes written out by hand, so that a mistake in the shifts of `put` cannot
    // hide behind a writer that makes the same one.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), c.magic);
    // The writer agrees on the magic bytes.
    iw::image written = smallest({c.big_endian, false});
    EXPECT_EQ(std::vector<uint8_t>(written.bytes.begin(), written.bytes.begin() + 4), c.magic);

    write_file(path, bytes);
    run_result r = run_vorndel({"-v", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, order_line(c.big_endian) + path + ": OK\n");
  }
}

TEST(SuperblockPhase, SuccessLineNamesThePathAsTypedAndOnlyWithVerbose) {
  temp_dir dir;
  write_file(dir / "image", with_files({false, false}).bytes);
  run_options opt;
  // The relative paths below are resolved from here, which lets the test see whether the program
  // prints them unchanged, "./" and doubled slash included.
  opt.cwd = dir.path();
  struct path_case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<path_case> cases = {
      {{"image"}, ""},
      {{"-v", "image"}, order_line(false) + "image: OK\n"},
      {{"-v", "./image"}, order_line(false) + "./image: OK\n"},
      {{"-v", ".//image"}, order_line(false) + ".//image: OK\n"},
  };
  for (const path_case &c : cases) {
    SCOPED_TRACE(c.args.back());
    run_result r = run_vorndel(c.args, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(SuperblockPhase, ImageOfMoreThan4GiBIsNotTakenForItsLengthModulo4GiB) {
  // 4 GiB + 100 bytes would look like 100 bytes if the length were cut to
  // 32 bits, and the filesystem is longer than that; clamped to 0xFFFFFFFF
  // it is a filesystem followed by extra bytes.
  temp_dir dir;
  const std::string path = dir / "huge";
  iw::image img = with_files({false, false});
  // The test rests on this: only if the filesystem is longer than 100 bytes would a length cut to
  // 100 be refused as too short.
  ASSERT_GT(img.bytes.size(), 100u);
  write_file(path, img.bytes);
  // Opened without O_TRUNC, so the image just written stays at the front of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // The cast comes before the shift because shifting a 32-bit int by 32 is undefined. The length
  // is 4294967396.
  const off_t length = (off_t(1) << 32) + 100;
  // Growing a file this way reads back as zeros and, where sparse files are supported, takes up
  // almost no disk space.
  int rc = ::ftruncate(fd, length);
  // Saved at once, since `close` may change errno before the skip message uses it.
  int error = errno;
  ::close(fd);
  if (rc != 0)
    GTEST_SKIP() << "the file system refuses a sparse file of 4 GiB: " << std::strerror(error);

  run_result r = run_vorndel({"-v", path});
  ::unlink(path.c_str());
  EXPECT_EQ(r.status, 0);
  // The warning, and not "file length too short", is what tells a clamped length from one that
  // wrapped round to 100.
  EXPECT_EQ(r.err, extends_past);
  EXPECT_EQ(r.out, order_line(false) + path + ": OK\n");
}

}  // namespace
