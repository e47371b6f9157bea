// Damage the walk must report: one small image per fatal message of the
// walk, each damaged just enough (and its checksum made right again) that
// the run gets to the check in question; then the inputs on which a naive
// walk would never end, bad block sizes, names that would leave the
// extraction directory, and an image that cannot be read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "image_writer.h"
#include "replayed_inputs.h"
#include "run_vorndel.h"

namespace iw = image_writer;

namespace {

using replayed_inputs::damage_case;

std::string num(uint64_t n) { return std::to_string(n); }

iw::image with_fixed_crc(iw::image img) {
  iw::fix_crc(img);
  return img;
}

iw::image one_file(const std::string &data) {
  return iw::write_image(iw::directory("", {iw::file("a", data)}));
}

iw::image changed(iw::image img, const std::string &path, iw::node_field field, uint32_t value) {
  iw::set_node(img, path, field, value);
  return with_fixed_crc(std::move(img));
}

const iw::image &file_image() {
  static const iw::image img = iw::write_image(iw::directory("", {iw::file("a", noise(100, 1))}));
  return img;
}

iw::image link_image() { return iw::write_image(iw::directory("", {iw::symlink("l", "target")})); }

iw::image special_image() {
  return iw::write_image(
      iw::directory("", {iw::fifo("p"), iw::socket("s"), iw::device("c", false, 0x440)}));
}

// The first block of /a ends `length` bytes after it starts.
iw::image stored_length(uint32_t length) {
  iw::image img = file_image();
  const iw::node_place &a = img.nodes.at("/a");
  iw::put32(img, a.pointers[0], a.data + 4 + length);
  return with_fixed_crc(img);
}

// Two entries at the end of the directory area, the second of which (a
// name of 8 letters) is made one unit shorter or longer, with the root's
// size following it: directory data then ends 4 bytes before or after the
// file data.
iw::image shifted_directory_end(int units) {
  iw::image img =
      iw::write_image(iw::directory("", {iw::file("a", noise(100, 2)), iw::file("abcdefgh", "")}));
  iw::set_node(img, "/abcdefgh", iw::node_field::name_length, uint32_t(2 + units));
  iw::set_node(img, "", iw::node_field::size, uint32_t(16 + 20 + 4 * units));
  return with_fixed_crc(img);
}

// A superblock at 512 with the root's entries copied to 76, inside the
// bytes ahead of the superblock.
iw::image root_entries_ahead_of_superblock() {
  iw::options o;
  o.pad512 = true;
  iw::image img = iw::write_image(iw::directory("", {iw::file("a", noise(100, 3))}), o);
  std::copy(img.bytes.begin() + 588, img.bytes.begin() + 588 + 16, img.bytes.begin() + 76);
  iw::set_node(img, "", iw::node_field::offset, 76 / 4);
  return with_fixed_crc(img);
}

// A superblock at 512 and the entries of `dir` copied to `to`, into the
// bytes ahead of it that the checksum does not cover, with the copy's
// device made 0666 there.  No node has file data, so the layout bounds
// never look: only the start of the list shows the damage.
iw::image entries_ahead_of_superblock(const std::string &dir, uint32_t to, bool big_endian) {
  iw::options o;
  o.pad512 = true;
  o.big_endian = big_endian;
  iw::image img =
      iw::write_image(iw::directory("", {iw::directory("d", {iw::device("tty", false, 0x440)}),
                                         iw::device("null", false, 0x103)}),
                      o);
  const iw::node_place &place = img.nodes.at(dir);
  const uint32_t size = iw::get_record(img, place.record).size;
  std::copy(img.bytes.begin() + place.data, img.bytes.begin() + place.data + size,
            img.bytes.begin() + to);
  for (uint32_t at = to; at < to + size;) {
    iw::record r = iw::get_record(img, at);
    if ((r.mode & 0170000) == 020000) {
      r.mode = 020666;
      iw::put_record(img, at, r);
    }
    at += 12 + 4 * r.name_length;
  }
  iw::set_node(img, dir, iw::node_field::offset, to / 4);
  return with_fixed_crc(img);
}

// A superblock at 512 and the data of `node`, a file of one block or a
// link, copied to 100, ahead of it, with its pointer moved along.
iw::image data_ahead_of_superblock(const iw::entry &node) {
  iw::options o;
  o.pad512 = true;
  iw::image img = iw::write_image(iw::directory("", {node}), o);
  const std::string key = "/" + node.name;
  const uint32_t from = img.nodes.at(key).data, end = iw::get32(img, img.nodes.at(key).pointers[0]);
  const uint32_t to = 100;
  std::copy(img.bytes.begin() + from, img.bytes.begin() + end, img.bytes.begin() + to);
  iw::put32(img, to, to + (end - from));
  iw::set_node(img, key, iw::node_field::offset, to / 4);
  return with_fixed_crc(img);
}

// The superblock of a padded image copied to byte 0: the root's entries
// then lie at 588 behind a superblock at 0.
iw::image root_entries_at_588() {
  iw::options o;
  o.pad512 = true;
  iw::image img =
      iw::write_image(iw::directory("", {iw::file("a", noise(100, 4)), iw::symlink("l", "a")}), o);
  std::copy(img.bytes.begin() + 512, img.bytes.begin() + 512 + 76, img.bytes.begin());
  img.super_start = 0;
  return with_fixed_crc(img);
}

const std::vector<std::string> testing = {"--extract"};
const std::vector<std::string> extracting = {"--extract=out"};

std::vector<damage_case> damage_cases() {
  return {
      // The root.
      {"root_not_directory",
       [] { return changed(file_image(), "", iw::node_field::mode, 0100755); }, testing, 4,
       "vorndel: root inode is not directory\n"},
      {"root_offset_80", [] { return changed(file_image(), "", iw::node_field::offset, 80 / 4); },
       testing, 4, "vorndel: bad root offset (80)\n"},

      // Directories and their entries.
      {"directory_zero_offset",
       [] {
         return changed(
             iw::write_image(iw::directory("", {iw::directory("d", {iw::file("x", "")})})), "/d",
             iw::node_field::offset, 0);
       },
       testing, 4, "vorndel: directory inode has zero offset and non-zero size: /d\n"},
      // The root's line comes before its directory is made.
      {"mkdir_failed",
       [] { return file_image(); },
       {"-v", "--extract=out"},
       8,
       "vorndel: mkdir failed: out: " + system_message(EEXIST) + "\n",
       "cramfs endianness is little\nd 0755        16     0:0   out\n",
       false,
       true},
      {"filename_length_zero",
       [] { return changed(file_image(), "/a", iw::node_field::name_length, 0); }, testing, 4,
       "vorndel: filename length is zero\n"},
      {"four_bytes_of_padding",
       [] {
         iw::entry e = iw::file("abcd", "");
         e.name_units = 2;
         return iw::write_image(iw::directory("", {e}));
       },
       testing, 4, "vorndel: bad filename length\n"},
      {"name_starting_with_nul",
       [] {
         iw::entry e = iw::file("", "");
         e.name_units = 1;
         return iw::write_image(iw::directory("", {e}));
       },
       testing, 4, "vorndel: bad filename length\n"},

      // Regular files.
      {"file_zero_size", [] { return changed(file_image(), "/a", iw::node_field::size, 0); },
       testing, 4, "vorndel: file inode has zero size and non-zero offset\n"},
      {"file_zero_offset", [] { return changed(file_image(), "/a", iw::node_field::offset, 0); },
       testing, 4, "vorndel: file inode has zero offset and non-zero size\n"},
      {"file_exists",
       [] {
         return iw::write_image(
             iw::directory("", {iw::file("same", "one\n"), iw::file("same", "two\n")}));
       },
       extracting, 8, "vorndel: cannot open out/same: " + system_message(EEXIST) + "\n"},
      // Two blocks are expected in full, but the second holds 50 bytes.
      {"non_block",
       [] { return changed(one_file(noise(4096 + 50, 5)), "/a", iw::node_field::size, 8192); },
       testing, 4, "vorndel: non-block (50) bytes\n"},
      // The last block is expected to hold 1 byte but holds a whole block.
      {"non_size",
       [] { return changed(one_file(noise(8192, 6)), "/a", iw::node_field::size, 4097); }, testing,
       4, "vorndel: non-size (4096 vs 1) bytes\n"},
      {"pointer_below_block_start",
       [] {
         iw::image img = file_image();
         iw::put32(img, img.nodes.at("/a").pointers[0], img.nodes.at("/a").data);
         return with_fixed_crc(img);
       },
       testing, 4, "vorndel: data block too large\n"},
      // Twice the block size is the longest stored block: it inflates (the
      // bytes after the stream are ignored) and only ends past the image.
      {"stored_block_of_window_size", [] { return stored_length(8192); }, testing, 4,
       "vorndel: invalid file data offset\n"},
      {"stored_block_longer_than_window", [] { return stored_length(8193); }, testing, 4,
       "vorndel: data block too large\n"},
      {"corrupt_stream",
       [] {
         iw::image img = file_image();
         // The last byte of the Adler-32 trailer.
         img.bytes[iw::get32(img, img.nodes.at("/a").pointers[0]) - 1] ^= 0x01;
         return with_fixed_crc(img);
       },
       testing, 4, "vorndel: decompression error: data error\n"},

      // Symbolic links.
      {"link_zero_offset", [] { return changed(link_image(), "/l", iw::node_field::offset, 0); },
       testing, 4, "vorndel: symbolic link has zero offset\n"},
      {"link_zero_size", [] { return changed(link_image(), "/l", iw::node_field::size, 0); },
       testing, 4, "vorndel: symbolic link has zero size\n"},
      {"link_size_error", [] { return changed(link_image(), "/l", iw::node_field::size, 7); },
       testing, 4, "vorndel: size error in symlink: /l\n"},
      {"link_pointer_below_target",
       [] {
         iw::image img = link_image();
         iw::put32(img, img.nodes.at("/l").data, img.nodes.at("/l").data);
         return with_fixed_crc(img);
       },
       testing, 4, "vorndel: data block too large\n"},

      // Special files.
      {"fifo_with_offset", [] { return changed(special_image(), "/p", iw::node_field::offset, 1); },
       testing, 4, "vorndel: special file has non-zero offset: /p\n"},
      {"fifo_with_size", [] { return changed(special_image(), "/p", iw::node_field::size, 1); },
       testing, 4, "vorndel: fifo has non-zero size: /p\n"},
      {"socket_with_size",
       [] { return changed(special_image(), "/s", iw::node_field::size, 0x10); }, testing, 4,
       "vorndel: socket has non-zero size: /s\n"},
      {"type_zero", [] { return changed(special_image(), "/s", iw::node_field::mode, 0644); },
       testing, 4, "vorndel: bogus mode: /s (644)\n"},
      {"type_e000", [] { return changed(special_image(), "/s", iw::node_field::mode, 0xE1A4); },
       testing, 4, "vorndel: bogus mode: /s (160644)\n"},
      // The offset is refused before the type is looked at.
      {"bogus_type_with_offset",
       [] {
         iw::image img = special_image();
         iw::set_node(img, "/s", iw::node_field::mode, 0xE1A4);
         return changed(img, "/s", iw::node_field::offset, 3);
       },
       testing, 4, "vorndel: special file has non-zero offset: /s\n"},
      {"mknod_refused", [] { return special_image(); }, extracting, 8,
       "vorndel: mknod failed: out/c: " + system_message(EPERM) + "\n", "", true},

      // The layout bounds, checked after the walk.
      {"directory_data_ends_early", [] { return shifted_directory_end(-1); }, testing, 4,
       "vorndel: directory data end (108) != file data start (112)\n"},
      {"directory_data_ends_late", [] { return shifted_directory_end(+1); }, testing, 4,
       "vorndel: directory data end (116) != file data start (112)\n"},
      {"pointer_past_size",
       [] {
         iw::image img = file_image();
         iw::put32(img, img.nodes.at("/a").pointers[0], uint32_t(img.bytes.size()) + 4);
         return with_fixed_crc(img);
       },
       testing, 4, "vorndel: invalid file data offset\n"},
      {"root_at_588_superblock_at_0", root_entries_at_588, extracting, 0, ""},
      // Refused when the walk comes to the list, before the layout bounds.
      {"root_at_76_superblock_at_512", root_entries_ahead_of_superblock, testing, 4,
       "vorndel: data begins before the end of the superblock (76 < 588): /\n"},

      // Data ahead of a superblock at 512, which the checksum does not
      // cover, is refused before anything of it is used.
      {"root_entries_ahead_of_superblock",
       [] { return entries_ahead_of_superblock("", 76, false); },
       {"-v", "--extract"},
       4,
       "vorndel: data begins before the end of the superblock (76 < 588): /\n",
       "cramfs endianness is little\n"},
      {"root_entries_ahead_of_superblock_big_endian",
       [] { return entries_ahead_of_superblock("", 76, true); }, extracting, 4,
       "vorndel: data begins before the end of the superblock (76 < 588): out\n"},
      {"subdirectory_entries_ahead_of_superblock",
       [] { return entries_ahead_of_superblock("/d", 400, false); },
       {"-v", "--extract"},
       4,
       "vorndel: data begins before the end of the superblock (400 < 588): /d\n",
       "cramfs endianness is little\n"
       "d 0755        32     0:0   /\n"},
      {"subdirectory_entries_ahead_of_superblock_big_endian",
       [] { return entries_ahead_of_superblock("/d", 400, true); }, extracting, 4,
       "vorndel: data begins before the end of the superblock (400 < 588): out/d\n"},
      {"file_table_ahead_of_superblock",
       [] { return data_ahead_of_superblock(iw::file("a", "hello\n")); }, extracting, 4,
       "vorndel: data begins before the end of the superblock (100 < 588): out/a\n"},
      {"link_ahead_of_superblock",
       [] { return data_ahead_of_superblock(iw::symlink("l", "target")); }, testing, 4,
       "vorndel: data begins before the end of the superblock (100 < 588): /l\n"},
      // With the superblock at 0 it would be the superblock itself.
      {"file_table_inside_superblock",
       [] { return changed(file_image(), "/a", iw::node_field::offset, 64 / 4); }, testing, 4,
       "vorndel: data begins before the end of the superblock (64 < 76): /a\n"},
  };
}

}  // namespace

std::vector<replayed_inputs::damage_case> replayed_inputs::walk_damage_cases() {
  return damage_cases();
}

namespace {

class WalkDamage : public ::testing::TestWithParam<damage_case> {};

TEST_P(WalkDamage, IsReportedWithItsStatus) {
  const damage_case &c = GetParam();
  if (c.as_nobody && !running_as_root()) GTEST_SKIP() << "running as nobody needs the superuser";
  temp_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  iw::save(c.make(), dir / "img");
  if (c.out_exists) {
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  }
  run_options opt;
  opt.cwd = dir.path();
  opt.as_nobody = c.as_nobody;
  std::vector<std::string> args = c.args;
  args.push_back("img");
  run_result r = run_vorndel(args, opt);
  EXPECT_EQ(r.status, c.status) << describe(args);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Walk, WalkDamage, ::testing::ValuesIn(damage_cases()),
                         [](const ::testing::TestParamInfo<damage_case> &info) {
                           return std::string(info.param.name);
                         });

TEST(WalkDamagePreconditions, CasesDamageWhatTheyMeanTo) {
  // The layout cases name positions the writer chose; make sure it still
  // does, and that the name grown into the file data stays a valid name.
  iw::image early = shifted_directory_end(-1);
  EXPECT_EQ(early.nodes.at("/a").data, 112u);
  iw::image late = shifted_directory_end(+1);
  uint32_t first_pointer = iw::get32(late, late.nodes.at("/a").data);
  EXPECT_NE(first_pointer & 0xFF, 0u);
}

TEST(WalkDamageTrace, BlockTraceComesBeforeTheBlocksError) {
  iw::image img = iw::write_image(iw::directory("", {iw::file("a", noise(5000, 7))}));
  const iw::node_place &a = img.nodes.at("/a");
  const uint32_t first = a.data + 8, second = iw::get32(img, a.pointers[0]),
                 end = iw::get32(img, a.pointers[1]);
  img.bytes[end - 1] ^= 0x80;
  iw::fix_crc(img);
  temp_dir dir;
  iw::save(img, dir / "img");
  run_options opt;
  opt.cwd = dir.path();
  run_result r = run_vorndel({"-vv", "--extract", "img"}, opt);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "vorndel: decompression error: data error\n");
  EXPECT_EQ(r.out, "cramfs endianness is little\n"
                   "d 0755        16     0:0   /\n"
                   "f 0644      5000     0:0   /a\n"
                   "  uncompressing block at " +
                       num(first) + " to " + num(second) + " (" + num(second - first) +
                       ")\n"
                       "  uncompressing block at " +
                       num(second) + " to " + num(end) + " (" + num(end - second) + ")\n");
}

// Entry lists stored where the writer made none: the root's list of one
// entry at 76, then `count` more directories, each the one entry of the
// one before, named `name`.
iw::image directory_chain(uint32_t count, const std::string &name, const iw::entry &last) {
  iw::image img = iw::write_image(iw::directory("", {iw::directory(name, {last})}));
  const uint32_t units = uint32_t(name.size() + 3) / 4;
  const uint32_t step = 12 + 4 * units;
  const uint32_t tail_at = img.nodes.at("/" + name + "/" + last.name).record;
  const iw::record tail = iw::get_record(img, tail_at);
  const std::vector<uint8_t> tail_name(img.bytes.begin() + tail_at + 12,
                                       img.bytes.begin() + tail_at + 12 + 4 * tail.name_length);
  img.bytes.resize(76);
  uint32_t at = 76;
  for (uint32_t level = 0; level < count; ++level, at += step) {
    iw::record dir;
    dir.mode = 040755;
    dir.size = level + 1 < count ? step : uint32_t(12 + tail_name.size());
    dir.name_length = units;
    dir.offset = (at + step) / 4;
    iw::put_record(img, at, dir);
    img.bytes.resize(at + step, 0);
    std::copy(name.begin(), name.end(), img.bytes.begin() + at + 12);
  }
  iw::put_record(img, at, tail);
  img.bytes.insert(img.bytes.end(), tail_name.begin(), tail_name.end());
  iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()));
  return with_fixed_crc(img);
}

TEST(WalkEnds, DirectoryLoopsAreRefused) {
  struct loop_case {
    const char *what;
    std::string node;    // made a directory whose entries are those of...
    std::string target;  // ...this directory, which is on its path
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<loop_case> cases = {
      {"back to the root", "/a/b", "", {"--extract"}, "vorndel: directory loop: /a/b\n"},
      {"back to the parent", "/a/b", "/a", {"--extract"}, "vorndel: directory loop: /a/b\n"},
      {"an entry of itself", "/a/b/f", "/a/b", {"--extract"}, "vorndel: directory loop: /a/b/f\n"},
      {"while extracting", "/a/b", "", {"--extract=out"}, "vorndel: directory loop: out/a/b\n"},
  };
  for (const loop_case &c : cases) {
    SCOPED_TRACE(c.what);
    iw::image img = iw::write_image(iw::directory(
        "", {iw::directory("a", {iw::directory("b", {iw::file("f", "")}), iw::file("g", "")})}));
    iw::set_node(img, c.node, iw::node_field::mode, 040755);
    iw::set_node(img, c.node, iw::node_field::offset, img.nodes.at(c.target).data / 4);
    iw::set_node(img, c.node, iw::node_field::size, 16);
    iw::fix_crc(img);
    temp_dir dir;
    iw::save(img, dir / "img");
    run_options opt;
    opt.cwd = dir.path();
    std::vector<std::string> args = c.args;
    args.push_back("img");
    run_result r = run_vorndel(args, opt);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Nothing is made for the looping directory.
    if (c.args[0] == "--extract=out") {
      EXPECT_EQ(names_in(dir / "out/a"), std::set<std::string>{});
    }
  }
}

TEST(WalkEnds, SharedEntryListsWithinTheImageAreWalked) {
  // Two directories with one entry list is no loop: both are walked.
  iw::image img = iw::write_image(
      iw::directory("", {iw::directory("a", {iw::file("f", "x\n")}), iw::directory("b", {})}));
  iw::set_node(img, "/b", iw::node_field::offset, img.nodes.at("/a").data / 4);
  iw::set_node(img, "/b", iw::node_field::size, 16);
  iw::fix_crc(img);
  temp_dir dir;
  iw::save(img, dir / "img");
  run_options opt;
  opt.cwd = dir.path();
  run_result r = run_vorndel({"-v", "--extract", "img"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "cramfs endianness is little\n"
                   "d 0755        32     0:0   /\n"
                   "d 0755        16     0:0   /a\n"
                   "f 0644         2     0:0   /a/f\n"
                   "d 0755        16     0:0   /b\n"
                   "f 0644         2     0:0   /b/f\n"
                   "img: OK\n");
}

TEST(WalkEnds, ExponentialSharingIsCutOff) {
  // Each level's list holds two directories, x and y, that share the next
  // level's list: 2^40 paths through 41 small lists.
  const uint32_t levels = 40, list_bytes = 32;
  iw::image img =
      iw::write_image(iw::directory("", {iw::directory("x", {}), iw::directory("y", {})}));
  img.bytes.resize(76);
  for (uint32_t level = 0; level <= levels; ++level) {
    const uint32_t list = 76 + level * list_bytes;
    for (uint32_t i = 0; i < 2; ++i) {
      iw::record r;
      r.mode = level < levels ? 040755 : 0100644;
      r.size = level < levels ? list_bytes : 0;
      r.offset = level < levels ? (list + list_bytes) / 4 : 0;
      r.name_length = 1;
      iw::put_record(img, list + 16 * i, r);
      img.bytes.resize(list + 16 * (i + 1), 0);
      img.bytes[list + 16 * i + 12] = i == 0 ? 'x' : 'y';
    }
  }
  iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()));
  iw::fix_crc(img);
  const uint64_t image_length = img.bytes.size();

  // Where the walk, counting 16 bytes per entry in walk order, first has
  // more entry bytes behind it than the image holds.
  uint64_t walked = 0;
  std::string where;
  std::function<bool(const std::string &, uint32_t)> walk = [&](const std::string &path,
                                                                uint32_t level) {
    for (const char *name : {"/x", "/y"}) {
      walked += 16;
      if (walked > image_length) {
        where = path;
        return true;
      }
      if (level < levels && walk(path + name, level + 1)) return true;
    }
    return false;
  };
  ASSERT_TRUE(walk("", 0));

  temp_dir dir;
  iw::save(img, dir / "img");
  run_options opt;
  opt.cwd = dir.path();
  run_result r = run_vorndel({"--extract", "img"}, opt);
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "vorndel: directory entries exceed the image: " + where + "\n");
  EXPECT_EQ(r.out, "");
}

TEST(WalkEnds, PathsHaveNoLengthLimitOfTheirOwn) {
  // 17 levels of 252-byte names make 4.3 KB of path, more than the system
  // takes in one call; every call of an extraction goes through the
  // parent's descriptor, and the kernel mounts such an image.
  const std::string level_name(252, 'd');
  const std::string file_name(46, 'f');
  constexpr int LEVELS = 17;
  iw::entry node = iw::file(file_name, "end\n");
  for (int level = 0; level < LEVELS; ++level) node = iw::directory(level_name, {node});
  temp_dir dir;
  iw::save(iw::write_image(iw::directory("", {node})), dir / "img");
  for (const std::string mode : {"--extract", "--extract=out"}) {
    SCOPED_TRACE(mode);
    run_options opt;
    opt.cwd = dir.path();
    run_result r = run_vorndel({"-v", mode, "img"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string path = mode == "--extract" ? "" : "out";
    for (int level = 0; level < LEVELS; ++level) path += "/" + level_name;
    path += "/" + file_name;
    EXPECT_GT(path.size(), 4096u);
    EXPECT_NE(r.out.find(" " + path + "\nimg: OK\n"), std::string::npos) << r.out;
    if (mode == "--extract=out") {
      int here = open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY);
      for (int level = 0; level < LEVELS && here >= 0; ++level) {
        int next = openat(here, level_name.c_str(), O_RDONLY | O_DIRECTORY);
        close(here);
        here = next;
      }
      ASSERT_GE(here, 0) << "the directories are made";
      int file = openat(here, file_name.c_str(), O_RDONLY);
      close(here);
      ASSERT_GE(file, 0) << "the file is made";
      char bytes[8] = {};
      EXPECT_EQ(read(file, bytes, sizeof bytes), 4);
      EXPECT_STREQ(bytes, "end\n");
      close(file);
    }
  }
}

TEST(WalkEnds, HundredThousandNestedDirectoriesAreWalkedInBoundedMemory) {
  // Each level costs its frame of the walk's stack and two bytes of path.
  iw::image img = directory_chain(100000, "d", iw::file("f", ""));
  temp_dir dir;
  iw::save(img, dir / "img");
  run_options opt;
  opt.cwd = dir.path();
  run_result r = run_vorndel({"--extract", "img"}, opt);
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_GT(r.peak_rss_kib, 0);
  EXPECT_LT(r.peak_rss_kib, 100 * 1024) << "peak memory in KiB";
}

TEST(WalkBlockSizeOption, UnsupportedSizesAreRefusedBeforeTheImageIsOpened) {
  const std::string missing = "no-such.img";
  for (const char *size :
       {"100", "64", "127", "129", "1073741824", "536870913", "4294967295", "3"}) {
    SCOPED_TRACE(size);
    temp_dir dir;
    run_options opt;
    opt.cwd = dir.path();
    run_result r = run_vorndel({"-b", size, "--extract=out", missing}, opt);
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.err, std::string("vorndel: unsupported block size ") + size +
                         ": must be a power of two from 128 to 536870912\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
  }
}

TEST(WalkBlockSizeOption, SupportedSizesAndTestsWithoutTheWalk) {
  temp_dir dir;
  iw::options small;
  small.block_size = 128;
  iw::save(iw::write_image(iw::directory("", {iw::file("a", noise(1000, 8))}), small),
           dir / "small.img");
  iw::save(iw::write_image(iw::directory("", {iw::file("a", noise(1000, 8))})), dir / "page.img");
  const std::vector<std::vector<std::string>> cases = {
      {"-b", "128", "--extract", "small.img"},
      // 0 is the page size.
      {"-b", "0", "--extract", "page.img"},
      {"-b", "4096", "--extract", "page.img"},
      // Without --extract the block size is never used.
      {"-b", "100", "page.img"},
      {"-b", "4294967295", "page.img"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(describe(args));
    run_options opt;
    opt.cwd = dir.path();
    run_result r = run_vorndel(args, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
  }
}

TEST(WalkNames, NamesLeavingTheirDirectoryAreRefusedWhenExtracting) {
  struct name_case {
    std::string name;
    bool directory;
  };
  const std::vector<name_case> cases = {
      {"a/b", false}, {".", false}, {"..", true}, {"/", true}, {"x/", false}};
  for (const name_case &c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    iw::entry bad =
        c.directory ? iw::directory(c.name, {iw::file("inner", "x")}) : iw::file(c.name, "x");
    temp_dir dir;
    iw::save(
        iw::write_image(iw::directory("", {iw::file("good", "y"), bad, iw::file("after", "z")})),
        dir / "img");
    run_options opt;
    opt.cwd = dir.path();

    run_result r = run_vorndel({"--extract=out", "img"}, opt);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "vorndel: invalid filename: out/" + c.name + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"good"});
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"img", "out"}));

    // Only testing, the name is walked like any other.
    r = run_vorndel({"-v", "--extract", "img"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string bad_lines = c.directory ? "d 0755        20     0:0   /" + c.name + "\n" +
                                              "f 0644         1     0:0   /" + c.name + "/inner\n"
                                        : "f 0644         1     0:0   /" + c.name + "\n";
    // "good", the name and "after".
    uint32_t root_size = 16 + 12 + 4 * uint32_t((c.name.size() + 3) / 4) + 20;
    char root_line[64];
    std::snprintf(root_line, sizeof root_line, "d 0755 %9u     0:0   /\n", root_size);
    EXPECT_EQ(r.out, "cramfs endianness is little\n" + std::string(root_line) +
                         "f 0644         1     0:0   /good\n" + bad_lines +
                         "f 0644         1     0:0   /after\nimg: OK\n");
  }
}

TEST(WalkUnreadable, FailedReadsNeverPass) {
  // Small enough that the whole walk lies in the first window.
  const iw::image small = iw::write_image(iw::directory("", {iw::file("a", "hello\n")}));
  // A file whose first block ends in the image's first read (two windows,
  // 16384 bytes) and whose last block ends past it.
  const iw::image large = iw::write_image(iw::directory("", {iw::file("big", noise(8 * 4096, 9))}));
  {
    const iw::node_place &big = large.nodes.at("/big");
    ASSERT_LT(iw::get32(large, big.pointers.front()), 16384u);
    ASSERT_GT(iw::get32(large, big.pointers.back()), 16384u);
  }
  const std::string listing_small = "cramfs endianness is little\n"
                                    "d 0755        16     0:0   /\n"
                                    "f 0644         6     0:0   /a\n";
  struct failure_case {
    const char *what;
    const iw::image *img;
    std::vector<std::string> env;
    int status;
    std::string err;
    std::string out;
  };
  const std::vector<failure_case> cases = {
      {"no failure", &small, {"READ_FAIL_SIZE=1"}, 0, "", listing_small + "img: OK\n"},
      // The walk stops at the first window it could not read: nothing is
      // checked over bytes that never arrived.
      {"every window read",
       &small,
       {"READ_FAIL_SIZE=16384"},
       8,
       "vorndel: read romfs failed: " + system_message(EIO) +
           "\nvorndel: img could not be read completely: not verified\n",
       "cramfs endianness is little\nd 0755        16     0:0   /\n"},
      {"reads past the first on",
       &large,
       {"READ_FAIL_FROM=16384"},
       8,
       "vorndel: read romfs failed: " + system_message(EIO) +
           "\nvorndel: img could not be read completely: not verified\n",
       "cramfs endianness is little\n"
       "d 0755        16     0:0   /\n"
       "f 0644     32768     0:0   /big\n"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    iw::save(*c.img, dir / "img");
    run_options opt;
    opt.cwd = dir.path();
    opt.env = c.env;
    opt.preload = helper_path("preload_read_fail.so");
    opt.env.push_back("READ_FAIL_IMAGE=" + (dir / "img"));
    run_result r = run_vorndel({"-v", "--extract", "img"}, opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
