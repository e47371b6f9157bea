// The work of testing files that share their data is bounded by the data,
// not by the number of entries that name it: while only testing, each
// stored block of a shared table is inflated once, however many files name
// the table, in whatever order, with whatever sizes in its last block.
// Counted with an interposer on zlib's inflate, so the bound is exact and
// no clock is read.  Without it a small hostile image could make the run
// inflate a 16 MiB file for every 16-byte directory entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"

namespace {

namespace iw = image_writer;

constexpr uint32_t BLOCK = 4096;

// Deflate shrinks it to a few dozen bytes a block, and `seed` makes each
// group's contents its own.
std::string text(size_t length, int seed) {
  std::string out;
  while (out.size() < length) out += "group " + std::to_string(seed) + " of shared files\n";
  out.resize(length);
  return out;
}

struct counted_run {
  run_result result;
  unsigned long inflates = 0;
};

counted_run run_counted(const temp_dir &dir, const iw::image &img, const std::string &verbose) {
  const std::string image = dir / "image", report = dir / "count";
  iw::save(img, image);
  run_options opt;
  opt.env = {"LD_PRELOAD=" + helper_path("preload_count_inflate.so"), "INFLATE_COUNT_REPORT=" + report};
  // A sanitized build wants its runtime first among the libraries; the
  // interposer before it is harmless.
  const char *asan = std::getenv("ASAN_OPTIONS");
  opt.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                    "verify_asan_link_order=0");
  std::vector<std::string> args = {"-b", std::to_string(BLOCK), "--extract", image};
  if (!verbose.empty()) args.insert(args.begin(), verbose);
  counted_run run;
  run.result = run_vorndel(args, opt);
  run.inflates = std::stoul(read_file(report));
  return run;
}

struct sharing_case {
  const char *what;
  iw::image img;
  unsigned long entries_blocks;  // stored blocks summed over every entry
  unsigned long shared_blocks;   // stored blocks of the distinct tables
};

// More groups than a small cache of tables could hold, their files named
// round-robin, so that every group comes back after all the others.
sharing_case interleaved_groups() {
  constexpr int GROUPS = 100, ROUNDS = 3;
  std::vector<iw::entry> files;
  for (int round = 0; round < ROUNDS; ++round)
    for (int group = 0; group < GROUPS; ++group)
      files.push_back(iw::file("g" + std::to_string(group) + "." + std::to_string(round),
                               text(2 * BLOCK + 100, group)));
  iw::options opts;
  opts.share_data = true;
  return {"interleaved groups", iw::write_image(iw::directory("", files), opts),
          3ul * GROUPS * ROUNDS, 3ul * GROUPS};
}

// One table named by files whose sizes differ only within the last block,
// a hole: every size is sound and needs that block checked again, and
// only that block.
sharing_case sizes_within_the_last_block() {
  constexpr int FILES = 50;
  const std::string contents = text(3 * BLOCK, 0) + std::string(2000, '\0');
  std::vector<iw::entry> files;
  for (int i = 0; i < FILES; ++i) files.push_back(iw::file("f" + std::to_string(i), contents));
  iw::options opts;
  opts.share_data = true;
  iw::image img = iw::write_image(iw::directory("", files), opts);
  for (int i = 0; i < FILES; ++i)
    iw::set_node(img, "/f" + std::to_string(i), iw::node_field::size, uint32_t(contents.size() - i));
  iw::fix_crc(img);
  return {"sizes within the last block", img, 3ul * FILES, 3};
}

TEST(SharedWork, EachSharedBlockIsInflatedOnceWhileTesting) {
  temp_dir dir;
  for (const sharing_case &c : {interleaved_groups(), sizes_within_the_last_block()}) {
    SCOPED_TRACE(c.what);
    counted_run tested = run_counted(dir, c.img, "");
    EXPECT_EQ(tested.result.status, 0) << tested.result.err;
    EXPECT_EQ(tested.result.err, "");
    EXPECT_EQ(tested.inflates, c.shared_blocks);
    // The block traces of -vv come from inflating every file, so there the
    // count is that of every entry: the interposer does see every block.
    counted_run traced = run_counted(dir, c.img, "-vv");
    EXPECT_EQ(traced.result.status, 0) << traced.result.err;
    EXPECT_EQ(traced.inflates, c.entries_blocks);
  }
}

// `small` distinct files of one byte, each its own block, and `entries`
// entries that all name one file of 16 MiB less a byte (4096 blocks), in
// the order the layout gives: "s" a small file, "B" the first naming of
// the large one, "b" the other namings.
iw::image small_files_and_one_large(const std::string &layout, unsigned small, unsigned entries) {
  std::vector<iw::entry> files;
  unsigned smalls = 0, larges = 0;
  for (char kind : layout) {
    if (kind == 's')
      for (unsigned i = 0; i < small; ++i) files.push_back(iw::file("s" + std::to_string(smalls++), "x"));
    if (kind == 'B') files.push_back(iw::file("b" + std::to_string(larges++), text(0xFFFFFF, 1)));
    if (kind == 'b')
      for (unsigned i = 0; i < entries; ++i) files.push_back(iw::file("b" + std::to_string(larges++), ""));
  }
  iw::image img = iw::write_image(iw::directory("", files));
  const iw::record large = iw::get_record(img, img.nodes.at("/b0").record);
  for (unsigned i = 1; i < larges; ++i) {
    iw::set_node(img, "/b" + std::to_string(i), iw::node_field::offset, large.offset);
    iw::set_node(img, "/b" + std::to_string(i), iw::node_field::size, large.size);
  }
  iw::fix_crc(img);
  return img;
}

TEST(SharedWork, ManySmallFilesNeverMakeALargeOneBeInflatedAgain) {
  // The set of verified files holds 65,536 of them.  However many small
  // files fill it, before or after the large one is first verified, the
  // large file's blocks are inflated once for all the entries naming it.
  constexpr unsigned LARGE_BLOCKS = 4096, ENTRIES = 100;
  struct bound_case {
    const char *layout;
    unsigned small;
  };
  temp_dir dir;
  for (const bound_case &c : {bound_case{"sBb", 65535}, bound_case{"sBb", 65536}, bound_case{"sBsb", 40000}}) {
    SCOPED_TRACE(std::string(c.layout) + " with " + std::to_string(c.small) + " small files");
    iw::image img = small_files_and_one_large(c.layout, c.small, ENTRIES);
    const std::string layout = c.layout;
    const unsigned long small_files = c.small * std::count(layout.begin(), layout.end(), 's');
    counted_run tested = run_counted(dir, img, "");
    EXPECT_EQ(tested.result.status, 0) << tested.result.err;
    EXPECT_EQ(tested.result.err, "");
    EXPECT_FALSE(tested.result.timed_out);
    EXPECT_EQ(tested.inflates, small_files + LARGE_BLOCKS);
  }
}

}  // namespace
