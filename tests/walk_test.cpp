// The walk as a user meets it on sound images: what --extract=DIR leaves on
// disk (kinds, contents, modes, owners, device numbers, link targets and
// times), as the superuser and as an ordinary user, and the -v listing and
// -vv block trace, while testing and while extracting.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"
#include "trees.h"

namespace iw = image_writer;

namespace {

constexpr uid_t NOBODY = 65534;

// The flag the image maker sets when it was asked to store holes.  The
// writer stores holes either way; the flag must change nothing.
constexpr uint32_t HOLES_MAY_BE_PRESENT = 0x100;
const uint32_t every_flagging[] = {0, HOLES_MAY_BE_PRESENT};

std::string num(uint64_t n) { return std::to_string(n); }

// A tree with every kind of node and the sizes around a block boundary.
// Devices are left out for runs that cannot make them.
iw::entry rich_tree(bool with_devices) {
  const size_t bs = 4096;
  std::vector<iw::entry> top = {
      iw::file("empty", ""),
      owned(iw::file("one_block", noise(bs, 1), 0600), 1000, 100),
      iw::file("one_more", noise(bs + 1, 2), 0444),
      // A hole inside and a shorter hole at the end.
      iw::file("holey",
               noise(bs, 3) + std::string(bs, '\0') + noise(bs, 4) + std::string(100, '\0'), 0640),
      iw::file("all_holes", std::string(3 * bs + 5, '\0'), 0604),
      iw::symlink("link", "nested/deeper/text"),
      owned(iw::symlink("far_link", "/nowhere/at all"), 4242, 77),
      owned(iw::file("suid", "#!/bin/sh\necho set-user-ID\n", 04755), 1000, 100),
      owned(iw::file("sgid", noise(300, 5), 02755), 65535, 255),
      iw::fifo("pipe", 0640),
      owned(iw::socket("sock", 0755), 31337, 1),
      owned(iw::directory("sticky", {iw::file("inside", "x\n", 0666)}, 01777), 0, 0),
      iw::directory("nested",
                    {owned(iw::directory("deeper", {iw::file("text", "three levels down\n")}, 0700),
                           4242, 77),
                     iw::directory("void", {}, 0555)},
                    0750),
      // Filled before they get their modes: an ordinary user could not
      // make entries in them, nor open the second for its entries.
      iw::directory("read_only", {iw::file("kept", "kept\n", 0644)}, 0555),
      iw::directory("search_only",
                    {iw::file("hidden", "hidden\n", 0600), iw::directory("below", {}, 0755)}, 0311),
  };
  if (with_devices) {
    top.push_back(iw::device("chr_zero", false, 0, 0600));
    // Bit 20 carries bit 8 of the minor number: major 4, minor 300.
    top.push_back(owned(iw::device("chr_wide", false, 0x10042C, 0620), 0, 5));
    top.push_back(owned(iw::device("blk", true, 0x801, 0660), 0, 6));
    top.push_back(iw::device("blk_zero", true, 0, 0400));
    // Set-user-ID on an empty file: restored only by the superuser's chmod.
    top.push_back(owned(iw::file("suid_empty", "", 04700), 12, 34));
  }
  return owned(iw::directory("", top, 0751), 1234, 56);
}

struct declared {
  std::string path;  // below the extraction directory, "" for the root
  const iw::entry *node;
};

void flatten(const iw::entry &e, const std::string &path, std::vector<declared> &out) {
  out.push_back({path, &e});
  for (const iw::entry &child : e.children) flatten(child, path + "/" + child.name, out);
}

uint32_t kind(const iw::entry &e) { return e.mode & S_IFMT; }

// Compares what was extracted at `top` with the declared tree.  Every node
// is examined with lstat before anything is read or listed, as reading
// would move access times on.
void expect_extracted(const iw::entry &root, const std::string &top, bool privileged) {
  std::vector<declared> nodes;
  flatten(root, "", nodes);
  std::vector<struct stat> status(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i)
    ASSERT_EQ(lstat((top + nodes[i].path).c_str(), &status[i]), 0)
        << top + nodes[i].path << ": " << std::strerror(errno);

  for (size_t i = 0; i < nodes.size(); ++i) {
    const iw::entry &e = *nodes[i].node;
    const struct stat &st = status[i];
    const std::string path = top + nodes[i].path;
    SCOPED_TRACE(path);
    EXPECT_EQ(st.st_mode & S_IFMT, kind(e));
    mode_t perm = e.mode & 07777;
    // Writing a file clears its set-ID bits, and only the superuser's chmod
    // puts them back.
    if (!privileged && kind(e) == S_IFREG && !e.data.empty()) perm &= ~mode_t(06000);
    EXPECT_EQ(st.st_mode & 07777, perm);
    EXPECT_EQ(st.st_uid, privileged ? e.uid : NOBODY);
    EXPECT_EQ(st.st_gid, privileged ? e.gid : NOBODY);
    if (kind(e) == S_IFLNK) {
      // Links keep the times of their creation.
      EXPECT_NE(st.st_mtim.tv_sec, 0);
      EXPECT_NE(st.st_atim.tv_sec, 0);
      continue;
    }
    EXPECT_EQ(st.st_atim.tv_sec, 0);
    EXPECT_EQ(st.st_atim.tv_nsec, 0);
    // A directory gets its times once its entries are made.
    EXPECT_EQ(st.st_mtim.tv_sec, 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    if (kind(e) == S_IFCHR || kind(e) == S_IFBLK) {
      EXPECT_EQ(st.st_rdev, dev_t(e.device));
    }
    if (kind(e) == S_IFREG) {
      EXPECT_EQ(uint64_t(st.st_size), e.data.size());
      // Holes stay holes: a file takes the room of its stored blocks at
      // most, and one stored as holes alone takes none.
      const size_t blocks = (e.data.size() + 4095) / 4096;
      size_t stored = 0;
      for (size_t b = 0; b < blocks; ++b)
        if (e.data.find_first_not_of('\0', 4096 * b) < 4096 * (b + 1)) ++stored;
      if (stored < blocks) {
        EXPECT_LE(uint64_t(st.st_blocks) * 512,
                  stored * std::max<uint64_t>(4096, uint64_t(st.st_blksize)));
      }
      if (stored == 0) {
        EXPECT_EQ(st.st_blocks, 0);
      }
    }
  }

  for (size_t i = 0; i < nodes.size(); ++i) {
    const iw::entry &e = *nodes[i].node;
    const std::string path = top + nodes[i].path;
    SCOPED_TRACE(path);
    if (kind(e) == S_IFREG) {
      EXPECT_TRUE(read_file(path) == e.data) << "contents differ";
    }
    if (kind(e) == S_IFLNK) {
      EXPECT_EQ(link_target(path), e.data);
    }
    if (kind(e) == S_IFDIR) {
      std::set<std::string> want;
      for (const iw::entry &child : e.children) want.insert(child.name);
      EXPECT_EQ(names_in(path), want);
    }
  }
}

using iw::layout;
using iw::options_for;

// Each tree is extracted with one thread and with several, the counts
// named: with workers the blocks are written by them and the files
// completed (a trailing hole made by the file's size, synced, given their
// attributes) by finishers, while with one thread the walk does it all.
class SoundTree : public ::testing::TestWithParam<layout> {};

// The image of `root` in the layout of the test, with `flags` added.
iw::image flagged_image(const iw::entry &root, const layout &l, uint32_t flags) {
  iw::options o = options_for(l);
  o.extra_flags = flags;
  return iw::write_image(root, o);
}

TEST_P(SoundTree, SuperuserRecreatesEveryNodeExactly) {
  if (!running_as_root()) GTEST_SKIP() << "owners and device nodes need the superuser";
  const iw::entry root = rich_tree(true);
  for (uint32_t flags : every_flagging) {
    temp_dir dir;
    iw::save(flagged_image(root, GetParam(), flags), dir / "img");
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      SCOPED_TRACE("flags added: " + num(flags) + ", " + threads_setting(threads));
      const std::string out = dir / ("out" + num(threads));
      run_options opt;
      opt.env = {threads_setting(threads)};
      run_result r = run_vorndel({"--extract=" + out, dir / "img"}, opt);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "");
      expect_extracted(root, out, true);

      // The device number goes to the system unchanged: bit 20 is part of
      // the minor number.
      struct stat st;
      ASSERT_EQ(lstat((out + "/chr_wide").c_str(), &st), 0);
      EXPECT_EQ(major(st.st_rdev), 4u);
      EXPECT_EQ(minor(st.st_rdev), 300u);
    }
  }
}

TEST_P(SoundTree, OrdinaryUserKeepsOwnOwnerAndNoSetIdBits) {
  if (!running_as_root()) GTEST_SKIP() << "running as nobody needs the superuser";
  const iw::entry root = rich_tree(false);
  for (uint32_t flags : every_flagging) {
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(chown(work.c_str(), NOBODY, NOBODY), 0);
    iw::save(flagged_image(root, GetParam(), flags), dir / "img");
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      SCOPED_TRACE("flags added: " + num(flags) + ", " + threads_setting(threads));
      const std::string out = "out" + num(threads);
      run_options opt;
      opt.as_nobody = true;
      opt.cwd = work;
      opt.env = {threads_setting(threads)};
      run_result r = run_vorndel({"--extract=" + out, "../img"}, opt);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "");
      expect_extracted(root, dir / ("work/" + out), false);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SoundTree, ::testing::ValuesIn(iw::all_layouts),
                         [](const ::testing::TestParamInfo<layout> &info) {
                           return std::string(info.param.name);
                         });

// While testing, the workers inflate the blocks and nothing is written.
TEST(SoundTreeTesting, OnlyTestingCreatesNothing) {
  for (const layout &l : iw::all_layouts) {
    for (uint32_t flags : every_flagging) {
      temp_dir dir;
      iw::save(flagged_image(rich_tree(true), l, flags), dir / "img");
      for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
        run_options opt;
        opt.cwd = dir.path();
        opt.env = {threads_setting(threads)};
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"--extract", "img"}, {"--extract=", "img"}}) {
          SCOPED_TRACE(iw::describe(l) + ", flags added: " + num(flags) + ", " + args[0] +
                       " with " + threads_setting(threads));
          run_result r = run_vorndel(args, opt);
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(r.err, "");
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"img"});
        }
      }
    }
  }
}

// The trace lines of one file, from the positions the writer chose; `kinds`
// says block by block whether the file stores it ('S') or leaves a hole
// ('H').
std::string block_trace(const iw::image &img, const std::string &path, const std::string &kinds,
                        uint32_t block_size) {
  const iw::node_place &place = img.nodes.at(path);
  EXPECT_EQ(place.pointers.size(), kinds.size()) << path;
  uint32_t start = place.data + uint32_t(4 * kinds.size());
  std::string trace;
  for (size_t i = 0; i < kinds.size() && i < place.pointers.size(); ++i) {
    uint32_t end = iw::get32(img, place.pointers[i]);
    if (kinds[i] == 'H') {
      EXPECT_EQ(end, start) << path << " block " << i << " is no hole";
      trace += "  hole at " + num(start) + " (" + num(block_size) + ")\n";
    } else {
      trace += "  uncompressing block at " + num(start) + " to " + num(end) + " (" +
               num(end - start) + ")\n";
    }
    start = end;
  }
  return trace;
}

std::string link_trace(const iw::image &img, const std::string &path) {
  const iw::node_place &place = img.nodes.at(path);
  uint32_t start = place.data + 4;
  uint32_t end = iw::get32(img, place.pointers.at(0));
  return "  uncompressing block at " + num(start) + " to " + num(end) + " (" + num(end - start) +
         ")\n";
}

iw::entry listing_tree() {
  iw::entry sub = owned(
      iw::directory("sub", {iw::fifo("fifo", 0600), iw::symlink("ln", "../data")}, 0700), 7, 8);
  return iw::directory(
      "", {
              iw::file("data", noise(4096, 11) + std::string(4096, '\0') + noise(10, 12)),
              iw::file("hole_tail", noise(4096, 13) + std::string(100, '\0')),
              sub,
              owned(iw::device("tty", false, 0x440, 0620), 0, 5),
          });
}

// The whole standard output of a run over listing_tree(): `shown_root` is
// what the root's line names, `prefix` what the other paths start with.
std::string listing(const iw::image &img, const std::string &shown_root, const std::string &prefix,
                    bool traces) {
  const std::string &p = prefix;
  std::string out =
      std::string("cramfs endianness is ") + (img.opts.big_endian ? "big" : "little") + "\n";
  out += "d 0755        72     0:0   " + shown_root + "\n";
  out += "f 0644      8202     0:0   " + p + "/data\n";
  if (traces) out += block_trace(img, "/data", "SHS", 4096);
  out += "f 0644      4196     0:0   " + p + "/hole_tail\n";
  if (traces) out += block_trace(img, "/hole_tail", "SH", 4096);
  out += "d 0700        32     7:8   " + p + "/sub\n";
  out += "p 0600         0     0:0   " + p + "/sub/fifo\n";
  out += "l 0777         7     0:0   " + p + "/sub/ln -> ../data\n";
  if (traces) out += link_trace(img, "/sub/ln");
  out += "c 0620    4,  64     0:5   " + p + "/tty\n";
  return out + "img: OK\n";
}

TEST(WalkListing, VerboseLinesAndTracesWhileTestingAndExtracting) {
  if (!running_as_root()) GTEST_SKIP() << "extracting the device node needs the superuser";
  for (bool big : {false, true}) {
    for (uint32_t flags : every_flagging) {
      iw::options o;
      o.big_endian = big;
      o.extra_flags = flags;
      const iw::image img = iw::write_image(listing_tree(), o);
      struct run_case {
        std::vector<std::string> args;
        std::string out;
      };
      const std::vector<run_case> cases = {
          {{"-v", "--extract", "img"}, listing(img, "/", "", false)},
          {{"-vv", "--extract", "img"}, listing(img, "/", "", true)},
          {{"-v", "--extract=out", "img"}, listing(img, "out", "out", false)},
          {{"-v", "-v", "--extract=out", "img"}, listing(img, "out", "out", true)},
          // The root is shown as its path is typed.
          {{"-v", "--extract=./out/", "img"}, listing(img, "./out/", "./out/", false)},
      };
      // With workers each line waits for the blocks before it.
      for (const run_case &c : cases) {
        for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
          SCOPED_TRACE(std::string(big ? "big " : "little ") + "flags added " + num(flags) + " " +
                       c.args[0] + " " + c.args[1] + " with " + threads_setting(threads));
          temp_dir dir;
          iw::save(img, dir / "img");
          run_options opt;
          opt.cwd = dir.path();
          opt.env = {threads_setting(threads)};
          run_result r = run_vorndel(c.args, opt);
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(r.err, "");
          EXPECT_EQ(r.out, c.out);
        }
      }
    }
  }
}

TEST(WalkListing, LinesOfEveryShape) {
  iw::entry big = owned(iw::file("big", std::string(16777215, '\0'), 04755), 65535, 255);
  struct listing_case {
    const char *what;
    iw::entry root;
    std::string lines;  // between the byte-order line and the OK line
  };
  const std::vector<listing_case> cases = {
      {"root of 164 bytes while testing", iw::directory("", {iw::file(std::string(152, 'n'), "")}),
       "d 0755       164     0:0   /\n"
       "f 0644         0     0:0   /" +
           std::string(152, 'n') + "\n"},
      {"owned file",
       iw::directory("",
                     {iw::directory("etc", {owned(iw::file("motd", noise(345, 21)), 500, 100)})}),
       "d 0755        16     0:0   /\n"
       "d 0755        16     0:0   /etc\n"
       "f 0644       345   500:100 /etc/motd\n"},
      {"character device",
       iw::directory("",
                     {iw::directory("dev", {owned(iw::device("tty0", false, 0x440, 0620), 0, 5)})}),
       "d 0755        16     0:0   /\n"
       "d 0755        16     0:0   /dev\n"
       "c 0620    4,  64     0:5   /dev/tty0\n"},
      {"minor number with bit 20",
       iw::directory("", {iw::directory("dev", {iw::device("x", false, 0x100302, 0600)})}),
       "d 0755        16     0:0   /\n"
       "d 0755        16     0:0   /dev\n"
       "c 0600    3, 258     0:0   /dev/x\n"},
      {"largest size, set-user-ID, widest owner", iw::directory("", {big}),
       "d 0755        16     0:0   /\n"
       "f 4755  16777215 65535:255 /big\n"},
      {"widest device numbers and the other kinds",
       iw::directory("", {iw::device("b", true, 0xFFFFFF, 0640), iw::fifo("p", 0),
                          iw::socket("s", 07777), owned(iw::symlink("l", "b"), 3, 4)}),
       "d 0755        64     0:0   /\n"
       "b 0640 4095,4095     0:0   /b\n"
       "p 0000         0     0:0   /p\n"
       "s 7777         0     0:0   /s\n"
       "l 0777         1     3:4   /l -> b\n"},
  };
  for (const listing_case &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    iw::save(iw::write_image(c.root), dir / "img");
    run_options opt;
    opt.cwd = dir.path();
    run_result r = run_vorndel({"-v", "--extract", "img"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "cramfs endianness is little\n" + c.lines + "img: OK\n");
  }
}

TEST(WalkBlockSize, ImageOfLargerBlocksReadsWithItsBlockSize) {
  const uint32_t bs = 16384;
  iw::options o;
  o.block_size = bs;
  const iw::entry root = iw::directory(
      "", {
              iw::file("exact", noise(bs, 31)),
              iw::file("plus_one", noise(bs + 1, 32)),
              iw::file("holey", noise(bs, 33) + std::string(bs, '\0') + noise(100, 34)),
          });
  const iw::image img = iw::write_image(root, o);
  temp_dir dir;
  iw::save(img, dir / "img");
  run_options opt;
  opt.cwd = dir.path();
  run_result r = run_vorndel({"-vv", "-b", "16384", "--extract=out", "img"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "cramfs endianness is little\n"
            "d 0755        60     0:0   out\n"
            "f 0644     16384     0:0   out/exact\n" +
                block_trace(img, "/exact", "S", bs) + "f 0644     16385     0:0   out/plus_one\n" +
                block_trace(img, "/plus_one", "SS", bs) + "f 0644     32868     0:0   out/holey\n" +
                block_trace(img, "/holey", "SHS", bs) + "img: OK\n");
  for (const iw::entry &e : root.children) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(read_file(dir / ("out/" + e.name)) == e.data);
  }
}

TEST(WalkBlockSize, WrongBlockSizeIsReportedAsDamage) {
  // Two holes of 16384 bytes: their table is two pointers long.  Read with
  // smaller blocks the table seems longer, the first block seems to start
  // past both pointers, and its stored length wraps around.
  iw::options o;
  o.block_size = 16384;
  temp_dir dir;
  iw::save(iw::write_image(iw::directory("", {iw::file("zeros", std::string(32768, '\0'))}), o),
           dir / "img");
  struct size_case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<size_case> cases = {
      {{"-b", "16384", "--extract"}, 0, ""},
      {{"-b", "4096", "--extract"}, 4, "vorndel: data block too large\n"},
      {{"-b", "8192", "--extract"}, 4, "vorndel: data block too large\n"},
      // The page size, when no block size is given.
      {{"--extract"}, 4, "vorndel: data block too large\n"},
  };
  ASSERT_EQ(getpagesize(), 4096);
  for (const size_case &c : cases) {
    std::string shown;
    for (const std::string &arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    std::vector<std::string> args = c.args;
    args.push_back(dir / "img");
    run_result r = run_vorndel(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A target that fills the whole output buffer (twice the block size) still
// gets its terminating NUL; one byte more does not fit the buffer.
TEST(WalkLinks, TargetOfTwiceTheBlockSizeIsAccepted) {
  std::string target;
  while (target.size() < 256) target += "dir" + num(target.size() % 7) + "/";
  target.resize(256);
  iw::options o;
  o.block_size = 128;
  const std::string longest_name(252, 'n');
  const iw::entry root = iw::directory("", {
                                               iw::symlink("l", target),
                                               iw::file("f", noise(1000, 41)),
                                               iw::file(longest_name, ""),
                                           });
  const iw::image img = iw::write_image(root, o);
  ASSERT_LE(iw::get32(img, img.nodes.at("/l").pointers[0]) - img.nodes.at("/l").data - 4, 256u)
      << "the target must be stored in at most 256 bytes";
  temp_dir dir;
  iw::save(img, dir / "img");
  run_options opt;
  opt.cwd = dir.path();
  run_result r = run_vorndel({"-v", "-b", "128", "--extract=out", "img"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "cramfs endianness is little\n"
                   "d 0755       296     0:0   out\n"
                   "l 0777       256     0:0   out/l -> " +
                       target +
                       "\n"
                       "f 0644      1000     0:0   out/f\n"
                       "f 0644         0     0:0   out/" +
                       longest_name + "\nimg: OK\n");
  EXPECT_EQ(link_target(dir / "out/l"), target);
  EXPECT_TRUE(read_file(dir / "out/f") == root.children[1].data);
  EXPECT_EQ(read_file(dir / ("out/" + longest_name)), "");

  iw::save(iw::write_image(iw::directory("", {iw::symlink("l", target + "x")}), o), dir / "longer");
  r = run_vorndel({"-b", "128", "--extract", "longer"}, opt);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "vorndel: decompression error: buffer error\n");
  EXPECT_EQ(r.out, "");
}

// The window that holds the end of the image is only partly filled by its
// read; the rest must read as zeros, not as what an earlier window left.
TEST(WalkWindow, BytesPastTheEndReadAsZeros) {
  const std::string old_format_warnings =
      "vorndel: old cramfs format\nvorndel: unable to test CRC: old cramfs format\n";
  iw::options o;
  o.version2 = false;  // the image may then end anywhere
  const std::string filler(12, 'z');

  {
    SCOPED_TRACE("a name whose padding lies past the end");
    iw::image img = iw::write_image(
        iw::directory("", {iw::file(filler, ""), iw::directory("far", {iw::file("abcde", "")})}),
        o);
    // Move far's one entry (a record and "abcde" in 8 bytes) to where the
    // third window starts 76 bytes before, and cut the image after the five
    // letters.  Read stale, the padding would be the z's of the first entry
    // (bytes 93 to 95 of the first window).
    const uint32_t list = img.nodes.at("/far").data;
    const uint32_t moved = 2 * 8192 + 76;
    ASSERT_EQ(img.nodes.at("/" + filler).record + 12, 88u);
    std::vector<uint8_t> entry(img.bytes.begin() + list, img.bytes.begin() + list + 20);
    img.bytes.resize(moved, 0);
    img.bytes.insert(img.bytes.end(), entry.begin(), entry.begin() + 17);
    iw::set_node(img, "/far", iw::node_field::offset, moved / 4);
    iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()));
    temp_dir dir;
    iw::save(img, dir / "img");
    run_options opt;
    opt.cwd = dir.path();
    run_result r = run_vorndel({"-v", "--extract", "img"}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, old_format_warnings);
    EXPECT_EQ(r.out, "cramfs endianness is little\n"
                     "d 0755        40     0:0   /\n"
                     "f 0644         0     0:0   /" +
                         filler +
                         "\n"
                         "d 0755        20     0:0   /far\n"
                         "f 0644         0     0:0   /far/abcde\n"
                         "img: OK\n");
  }
  {
    SCOPED_TRACE("an entry list wholly past the end");
    iw::image img = iw::write_image(
        iw::directory("", {iw::file(filler, ""), iw::directory("far", {iw::file("a", "")})}), o);
    // Read stale, this window would show the root's first entry again.
    iw::set_node(img, "/far", iw::node_field::offset, (4 * 8192 + 76) / 4);
    temp_dir dir;
    iw::save(img, dir / "img");
    run_options opt;
    opt.cwd = dir.path();
    run_result r = run_vorndel({"--extract", "img"}, opt);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, old_format_warnings + "vorndel: filename length is zero\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
