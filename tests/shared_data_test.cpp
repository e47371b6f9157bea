// Files that share one copy of their data.  While only testing, a file whose
// pointer table position and size were already verified in the run is not
// inflated again; with -vv every file is inflated, to print its block
// traces.  So for any image the -v run must say exactly what the -vv run
// says, less the trace lines: the same listing, messages and status.
//
// And the work of testing them is bounded by the data, not by the number
// of entries that name it: while only testing, each stored block of a
// shared table is inflated once, however many files name the table, in
// whatever order, with whatever sizes in its last block.  Counted with an
// interposer on zlib's inflate, so the bound is exact and no clock is read.
// Without it a small hostile image could make the run inflate a 16 MiB
// file for every 16-byte directory entry.

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"
#include "walk.h"

namespace iw = image_writer;

namespace {

constexpr uint32_t BLOCK = 4096;

// Several blocks: stored ones, a hole, and a shorter last block.
std::string contents(uint32_t seed) {
  return noise(BLOCK + 7, seed) + std::string(2 * BLOCK - 7, '\0') +
         noise(BLOCK / 2 + seed, seed + 1);
}

// Three groups of equal files spread over nested directories, between
// files of their own.
iw::entry shared_tree() {
  std::vector<iw::entry> inner, outer;
  for (uint32_t i = 0; i < 3; ++i) {
    inner.push_back(iw::file("a" + std::to_string(i), contents(1)));
    inner.push_back(iw::file("own" + std::to_string(i), contents(10 + i)));
    outer.push_back(iw::file("b" + std::to_string(i), contents(2)));
    outer.push_back(iw::file("c" + std::to_string(i), contents(3)));
  }
  outer.push_back(iw::directory("inner", inner));
  outer.push_back(iw::file("a_last", contents(1)));
  return iw::directory("", {iw::directory("outer", outer), iw::file("a_top", contents(1))});
}

iw::image written(const iw::entry &root, bool share) {
  iw::options o;
  o.share_data = share;
  return iw::write_image(root, o);
}

std::string without_traces(const std::string &out) {
  std::istringstream lines(out);
  std::string line, kept;
  while (std::getline(lines, line))
    if (line.compare(0, 2, "  ") != 0) kept += line + "\n";
  return kept;
}

size_t trace_lines(const std::string &out) {
  std::istringstream lines(out);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) count += line.compare(0, 2, "  ") == 0;
  return count;
}

// Runs the image with -vv, where the walk inflates every block itself, and
// with -v, where workers inflate them unless there is one thread: with each
// count named, the -v runs must be the -vv run less the traces.  Returns
// the -v run with one thread.
run_result expect_same_as_traced(const iw::image &img) {
  temp_dir dir;
  iw::save(img, dir / "img");
  run_options opt;
  opt.cwd = dir.path();
  const run_result traced = run_vorndel({"-vv", "--extract", "img"}, opt);
  run_result first;
  for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
    SCOPED_TRACE("-v with " + threads_setting(threads));
    opt.env = {threads_setting(threads)};
    run_result plain = run_vorndel({"-v", "--extract", "img"}, opt);
    EXPECT_EQ(plain.status, traced.status);
    EXPECT_EQ(plain.err, traced.err);
    EXPECT_EQ(plain.out, without_traces(traced.out));
    if (threads == 1) first = plain;
  }
  return first;
}

TEST(SharedData, TestingSharedFilesSaysWhatTestingSeparateCopiesSays) {
  const iw::entry tree = shared_tree();
  const iw::image shared = written(tree, true);
  const iw::image separate = written(tree, false);
  // The writer did share: one table for every "a" file, another for "b".
  ASSERT_EQ(shared.nodes.at("/outer/inner/a0").data, shared.nodes.at("/a_top").data);
  ASSERT_EQ(shared.nodes.at("/outer/a_last").data, shared.nodes.at("/a_top").data);
  ASSERT_NE(shared.nodes.at("/outer/b0").data, shared.nodes.at("/a_top").data);
  ASSERT_NE(separate.nodes.at("/outer/inner/a0").data, separate.nodes.at("/a_top").data);
  ASSERT_LT(shared.bytes.size(), separate.bytes.size());

  run_result s = expect_same_as_traced(shared);
  run_result p = expect_same_as_traced(separate);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.out, p.out);
  char line[80];
  std::snprintf(line, sizeof line, "f 0644 %9zu     0:0   /outer/inner/a2\n", contents(1).size());
  EXPECT_NE(s.out.find(line), std::string::npos) << s.out;

  // With -vv every sharing file traces each of its blocks, as a copy does.
  temp_dir dir;
  iw::save(shared, dir / "shared");
  iw::save(separate, dir / "separate");
  run_result traced_shared = run_vorndel({"-vv", "--extract", dir / "shared"});
  run_result traced_separate = run_vorndel({"-vv", "--extract", dir / "separate"});
  EXPECT_EQ(trace_lines(traced_shared.out), trace_lines(traced_separate.out));
  EXPECT_EQ(trace_lines(traced_shared.out), 14u * 4u);  // 14 files of 4 blocks
}

TEST(SharedData, DamageInSharedDataStopsAtTheFirstFileThatNamesIt) {
  iw::image img = written(shared_tree(), true);
  const iw::node_place &a = img.nodes.at("/outer/inner/a0");
  // A byte in the middle of the first stored block of the "a" data.
  const uint32_t first_block = a.data + 4 * uint32_t(a.pointers.size());
  img.bytes[(first_block + iw::get32(img, a.pointers[0])) / 2] ^= 0x55;
  iw::fix_crc(img);
  run_result r = expect_same_as_traced(img);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("vorndel: decompression error: ", 0), 0u) << r.err;
  // The walk is depth first: /outer/inner/a0 is the first "a" file.
  char last_line[80];
  std::snprintf(last_line, sizeof last_line, "f 0644 %9zu     0:0   /outer/inner/a0\n",
                contents(1).size());
  ASSERT_GE(r.out.size(), std::strlen(last_line));
  EXPECT_EQ(r.out.substr(r.out.size() - std::strlen(last_line)), last_line);
}

// A file that starts at another's table but is longer or shorter reads that
// table in another way: its blocks must be checked, not taken as verified.
TEST(SharedData, ASharedTableWithAnotherSizeIsCheckedAgain) {
  for (int32_t change : {+1, -int32_t(BLOCK), +int32_t(BLOCK)}) {
    SCOPED_TRACE("size changed by " + std::to_string(change));
    iw::image img = written(shared_tree(), true);
    const uint32_t size = uint32_t(contents(1).size());
    iw::set_node(img, "/outer/a_last", iw::node_field::size, uint32_t(int32_t(size) + change));
    iw::fix_crc(img);
    run_result r = expect_same_as_traced(img);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.err.rfind("vorndel: ", 0), 0u) << r.err;
    const std::string last_line = "/outer/a_last\n";
    ASSERT_GE(r.out.size(), last_line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last_line.size()), last_line) << r.out;
  }
}

// The layout bound from the pointers stays what every file's pointers make
// it, skipped files included.
TEST(SharedData, TheLayoutBoundsAreThoseOfEveryFile) {
  // The "a" data is the last in the image: its last pointer is the end.
  std::vector<iw::entry> files = {iw::file("first", contents(5)), iw::file("x", contents(1)),
                                  iw::file("y", contents(1))};
  iw::image img = written(iw::directory("", files), true);
  ASSERT_EQ(img.nodes.at("/x").data, img.nodes.at("/y").data);
  const uint32_t end = iw::get32(img, img.nodes.at("/y").pointers.back());
  // A stated size 4 bytes short of the data fails the bound after the walk.
  iw::set_super(img, iw::super_field::size, end - 4);
  iw::fix_crc(img);
  run_result r = expect_same_as_traced(img);
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("vorndel: invalid file data offset\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("/y\n"), std::string::npos);
}

// Many groups, met round-robin, so that every group comes back after all
// the others.
TEST(SharedData, ManyInterleavedGroupsSayWhatSeparateCopiesSay) {
  std::vector<iw::entry> files;
  for (uint32_t round = 0; round < 3; ++round)
    for (uint32_t group = 0; group < 150; ++group)
      files.push_back(iw::file("g" + std::to_string(group) + "_" + std::to_string(round),
                               noise(100 + group * 61, group)));
  const iw::entry tree = iw::directory("", {iw::directory("d", files)});
  run_result s = expect_same_as_traced(written(tree, true));
  run_result p = expect_same_as_traced(written(tree, false));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.out, p.out);
}

// Extracting writes every file in full, shared or not, by the walk or by
// the workers.
TEST(SharedData, ExtractingWritesEverySharedFile) {
  temp_dir dir;
  iw::save(written(shared_tree(), true), dir / "img");
  for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
    SCOPED_TRACE(threads_setting(threads));
    const std::string out = dir / ("out" + std::to_string(threads));
    run_options opt;
    opt.env = {threads_setting(threads)};
    run_result r = run_vorndel({"--extract=" + out, dir / "img"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *path : {"a_top", "outer/a_last", "outer/inner/a0", "outer/inner/a2"})
      EXPECT_TRUE(read_file(out + "/" + path) == contents(1)) << path;
    EXPECT_TRUE(read_file(out + "/outer/b1") == contents(2));
  }
}

// Deflate shrinks it to a few dozen bytes a block, and `seed` makes each
// group's contents its own.
std::string text(size_t length, int seed) {
  std::string out;
  while (out.size() < length) out += "group " + std::to_string(seed) + " of shared files\n";
  out.resize(length);
  return out;
}

// The set itself, as the walk asks it: a file is known by its table
// position and its block count together, never by the position alone,
// even where the places of two such files meet in the table.
TEST(SharedData, TheSetKnowsAFileByItsPositionAndBlockCount) {
  forget_verified_files();
  constexpr uint32_t FILES = 60000;
  for (uint32_t i = 1; i <= FILES; ++i) remember_verified_file(4 * i, 1, 100);
  uint32_t size = 0;
  for (uint32_t i = 1; i <= FILES; ++i) {
    ASSERT_TRUE(find_verified_file(4 * i, 1, &size));
    ASSERT_EQ(size, 100u);
    ASSERT_FALSE(find_verified_file(4 * i, 2, &size)) << "table at " << 4 * i;
  }
  forget_verified_files();
}

// A table verified, named again with more blocks: their data starts
// elsewhere, so nothing of the first verification vouches for them.
TEST(SharedData, ASharedTableWithMoreBlocksIsCheckedWhole) {
  // "hole" is one block stored as a hole, its table its one pointer, and
  // the next file's table follows at once.
  iw::image img =
      written(iw::directory("", {iw::file("hole", std::string(BLOCK, '\0')),
                                 iw::file("next", noise(BLOCK, 5)), iw::file("again", "")}),
              false);
  ASSERT_EQ(img.nodes.at("/next").data, img.nodes.at("/hole").data + 4);
  iw::set_node(img, "/again", iw::node_field::offset, img.nodes.at("/hole").data / 4);
  iw::set_node(img, "/again", iw::node_field::size, BLOCK + 1);
  iw::fix_crc(img);
  run_result r = expect_same_as_traced(img);
  EXPECT_EQ(r.status, 4);
  // Its first block would end at the hole's pointer, before it starts.
  EXPECT_EQ(r.err, "vorndel: data block too large\n");
}

// A block is taken as verified only where it was verified between the same
// two positions, to the same length: a table that starts one pointer into
// another's reads its first block from elsewhere, and a whole last block
// named again as a shorter one must fall short.
TEST(SharedData, ABlockVerifiedInOneTableIsCheckedAgainWhereItIsReadOtherwise) {
  struct reading_case {
    const char *what;
    uint32_t first;  // the first file's whole blocks
    uint32_t shift;  // the second file's table starts this far into the first's
    uint32_t size;   // the second file's size
    std::string err;
  };
  const std::vector<reading_case> cases = {
      {"a table one pointer into another", 4, 4, 2 * BLOCK,
       "vorndel: decompression error: data error\n"},
      {"a whole last block as a shorter one", 2, 0, 2 * BLOCK - 1,
       "vorndel: non-size (4096 vs 4095) bytes\n"},
  };
  for (const reading_case &c : cases) {
    SCOPED_TRACE(c.what);
    iw::image img = written(
        iw::directory("", {iw::file("first", text(c.first * BLOCK, 3)), iw::file("second", "")}),
        false);
    iw::set_node(img, "/second", iw::node_field::offset,
                 (img.nodes.at("/first").data + c.shift) / 4);
    iw::set_node(img, "/second", iw::node_field::size, c.size);
    iw::fix_crc(img);
    run_result r = expect_same_as_traced(img);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find("/first\n"), std::string::npos) << r.out;
  }
}

// The set of verified files is the walk's alone, and its bounds must hold
// however the blocks are inflated: the large images of the set's bounds
// run with one thread and with many, fewer runs than the small images get.
constexpr unsigned SET_THREAD_COUNTS[] = {1, 8};

struct counted_run {
  run_result result;
  unsigned long inflates = 0;
};

// A run with `threads` threads, its inflations counted on every stream,
// the walk's and the workers'.
counted_run run_counted(const temp_dir &dir, const iw::image &img, const std::string &verbose,
                        unsigned threads) {
  const std::string image = dir / "image", report = dir / "count";
  iw::save(img, image);
  run_options opt;
  opt.preload = helper_path("preload_count_inflate.so");
  opt.env = {"INFLATE_COUNT_REPORT=" + report, threads_setting(threads)};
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

// Many groups, their files named round-robin, so that every group comes
// back after all the others.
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
    iw::set_node(img, "/f" + std::to_string(i), iw::node_field::size,
                 uint32_t(contents.size() - i));
  iw::fix_crc(img);
  return {"sizes within the last block", img, 3ul * FILES, 3};
}

// A file of four whole blocks, then one whose table is the last three
// pointers of the first's: its first block reads from the first file's
// data on and stops where that file's first stream does, and its later
// blocks lie between the same pointers as the first file's, so only its
// first block is new.
sharing_case table_inside_another() {
  iw::image img = iw::write_image(
      iw::directory("", {iw::file("whole", text(4 * BLOCK, 0)), iw::file("tail", "")}));
  iw::set_node(img, "/tail", iw::node_field::offset, img.nodes.at("/whole").data / 4 + 1);
  iw::set_node(img, "/tail", iw::node_field::size, 3 * BLOCK);
  iw::fix_crc(img);
  return {"a table inside another", img, 4 + 3, 4 + 1};
}

TEST(SharedWork, EachSharedBlockIsInflatedOnceWhileTesting) {
  temp_dir dir;
  for (const sharing_case &c :
       {interleaved_groups(), sizes_within_the_last_block(), table_inside_another()}) {
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      SCOPED_TRACE(std::string(c.what) + " with " + threads_setting(threads));
      counted_run tested = run_counted(dir, c.img, "", threads);
      EXPECT_EQ(tested.result.status, 0) << tested.result.err;
      EXPECT_EQ(tested.result.err, "");
      EXPECT_EQ(tested.inflates, c.shared_blocks);
    }
    SCOPED_TRACE(c.what);
    // The block traces of -vv come from inflating every file, so there the
    // count is that of every entry: the interposer does see every block.
    counted_run traced = run_counted(dir, c.img, "-vv", 1);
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
      for (unsigned i = 0; i < small; ++i)
        files.push_back(iw::file("s" + std::to_string(smalls++), "x"));
    if (kind == 'B') files.push_back(iw::file("b" + std::to_string(larges++), text(0xFFFFFF, 1)));
    if (kind == 'b')
      for (unsigned i = 0; i < entries; ++i)
        files.push_back(iw::file("b" + std::to_string(larges++), ""));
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
  // The set of verified files holds 131,072 of them.  However many small
  // files fill it, before or after the large one is first verified, the
  // large file's blocks are inflated once for all the entries naming it.
  constexpr unsigned LARGE_BLOCKS = 4096, ENTRIES = 100;
  struct bound_case {
    const char *layout;
    unsigned small;
  };
  temp_dir dir;
  for (const bound_case &c :
       {bound_case{"sBb", 131071}, bound_case{"sBb", 131072}, bound_case{"sBsb", 80000}}) {
    SCOPED_TRACE(std::string(c.layout) + " with " + std::to_string(c.small) + " small files");
    iw::image img = small_files_and_one_large(c.layout, c.small, ENTRIES);
    const std::string layout = c.layout;
    const unsigned long small_files = c.small * std::count(layout.begin(), layout.end(), 's');
    for (unsigned threads : SET_THREAD_COUNTS) {
      SCOPED_TRACE(threads_setting(threads));
      counted_run tested = run_counted(dir, img, "", threads);
      EXPECT_EQ(tested.result.status, 0) << tested.result.err;
      EXPECT_EQ(tested.result.err, "");
      EXPECT_FALSE(tested.result.timed_out);
      EXPECT_EQ(tested.inflates, small_files + LARGE_BLOCKS);
    }
  }
}

// `files` declared, then one entry naming each of `named` (paths of files
// among them) in turn: made as an empty file, then given that file's table
// position and size.
iw::image with_namings(std::vector<iw::entry> files, const std::vector<std::string> &named) {
  for (size_t i = 0; i < named.size(); ++i) files.push_back(iw::file("n" + std::to_string(i), ""));
  iw::image img = iw::write_image(iw::directory("", files));
  for (size_t i = 0; i < named.size(); ++i) {
    const iw::record file = iw::get_record(img, img.nodes.at(named[i]).record);
    iw::set_node(img, "/n" + std::to_string(i), iw::node_field::offset, file.offset);
    iw::set_node(img, "/n" + std::to_string(i), iw::node_field::size, file.size);
  }
  iw::fix_crc(img);
  return img;
}

std::string small_name(unsigned i) { return "s" + std::to_string(i); }

TEST(SharedWork, EntriesCyclingOverManyFilesInflateNothingAgain) {
  // 65,537 files of two blocks each, then three rounds of entries over the
  // first 16,385 of them: each round comes back to every file after all
  // the others, and not one of their blocks is inflated again.
  constexpr unsigned FILES = 65537, CYCLED = 16385, ROUNDS = 3;
  std::vector<iw::entry> files;
  files.reserve(FILES + CYCLED * ROUNDS);
  for (unsigned i = 0; i < FILES; ++i)
    files.push_back(iw::file(small_name(i), std::string(BLOCK, 'a') + "b"));
  std::vector<std::string> named;
  for (unsigned round = 0; round < ROUNDS; ++round)
    for (unsigned i = 0; i < CYCLED; ++i) named.push_back("/" + small_name(i));
  const iw::image img = with_namings(std::move(files), named);
  temp_dir dir;
  for (unsigned threads : SET_THREAD_COUNTS) {
    SCOPED_TRACE(threads_setting(threads));
    counted_run tested = run_counted(dir, img, "", threads);
    EXPECT_EQ(tested.result.status, 0) << tested.result.err;
    EXPECT_EQ(tested.result.err, "");
    EXPECT_EQ(tested.inflates, 2ul * FILES);
  }
}

TEST(SharedWork, PastItsBoundTheSetForgetsTheCheapestFilesFirst) {
  // The set keeps 131,072 files exactly.  Past that it forgets the files of
  // fewest blocks first: a file of one block that comes early is inflated
  // again when named after 131,072 more, one of three blocks is not.  The
  // whole block in its middle would not be inflated again either way.
  constexpr unsigned LATER = 131072;
  std::vector<iw::entry> files = {iw::file("costly", text(2 * BLOCK + 100, 7)),
                                  iw::file("cheap", "y")};
  files.reserve(LATER + 4);
  for (unsigned i = 0; i < LATER; ++i) files.push_back(iw::file(small_name(i), "x"));
  const iw::image img = with_namings(std::move(files), {"/cheap", "/costly"});
  temp_dir dir;
  for (unsigned threads : SET_THREAD_COUNTS) {
    SCOPED_TRACE(threads_setting(threads));
    counted_run tested = run_counted(dir, img, "", threads);
    EXPECT_EQ(tested.result.status, 0) << tested.result.err;
    EXPECT_EQ(tested.result.err, "");
    EXPECT_EQ(tested.inflates, 3 + 1 + LATER + 1ul);
  }
}

// Where a set of 2^18 slots that mixed a one-block file's table position
// alone, with no key, placed it: positions chosen against this mix once
// took the set seconds to test, where even ones took milliseconds.
uint32_t unkeyed_place(uint32_t table) {
  uint32_t at = table ^ 2654435761u;
  at = (at ^ at >> 16) * 0x85ebca6bu;
  at = (at ^ at >> 13) * 0xc2b2ae35u;
  return (at ^ at >> 16) & ((1u << 18) - 1);
}

// Where the set's mix places a file of `blocks` blocks at `table` among
// 2^18 slots under `key` (the mix of src/walk/verified_files.cpp).
uint32_t keyed_place(uint32_t table, uint32_t blocks, uint64_t key) {
  uint64_t at = (uint64_t(blocks) << 32 | table) ^ key;
  at = (at ^ at >> 33) * 0xff51afd7ed558ccdu;
  at = (at ^ at >> 33) * 0xc4ceb9fe1a85ec53u;
  return uint32_t(at ^ at >> 33) & ((1u << 18) - 1);
}

uint32_t place_without_key(uint32_t table) { return keyed_place(table, 1, 0); }

constexpr uint32_t FIRST_TABLE = 4096, TABLE_SPACING = 16;  // a one-byte file's data

// `count` table positions of one-block files, at least as far apart as
// their data, whose places by `place` all lie in the first eighth.
std::vector<uint32_t> crowding(unsigned count, uint32_t (*place)(uint32_t)) {
  std::vector<uint32_t> tables;
  for (uint32_t table = FIRST_TABLE; tables.size() < count; table += 4)
    if (place(table) < (1u << 15)) {
      tables.push_back(table);
      table += TABLE_SPACING - 4;
    }
  return tables;
}

// As many positions, laid evenly over as many bytes.
std::vector<uint32_t> spread_like(const std::vector<uint32_t> &crowded) {
  const uint64_t span = crowded.back() - FIRST_TABLE;
  std::vector<uint32_t> tables;
  for (uint64_t i = 0; i < crowded.size(); ++i)
    tables.push_back(FIRST_TABLE + uint32_t(span * i / crowded.size()) / 4 * 4);
  return tables;
}

// The slots the set looks at while a walk meets one-block files at these
// table positions in turn, from when it was last emptied, and how many of
// the files it knows at the end.
struct set_cost {
  uint64_t probes;
  size_t known;
};

set_cost walk_cost(const std::vector<uint32_t> &tables) {
  uint32_t size = 0;
  for (uint32_t table : tables)
    if (!find_verified_file(table, 1, &size)) remember_verified_file(table, 1, 1);
  set_cost cost = {verified_file_probes(), 0};
  for (uint32_t table : tables) cost.known += find_verified_file(table, 1, &size);
  return cost;
}

TEST(SharedWork, TablePositionsChosenToCrowdTheSetCostWhatEvenOnesCost) {
  struct flood_case {
    const char *against;
    uint32_t (*place)(uint32_t);
    unsigned files;
  };
  for (const flood_case &c :
       {flood_case{"an unkeyed mix", unkeyed_place, 131070},
        flood_case{"an unkeyed mix", unkeyed_place, 524286},
        flood_case{"the set's mix without a key", place_without_key, 131070}}) {
    SCOPED_TRACE(std::to_string(c.files) + " files crowding " + c.against);
    const std::vector<uint32_t> crowded = crowding(c.files, c.place);
    forget_verified_files();
    const set_cost flood = walk_cost(crowded);
    forget_verified_files();
    const set_cost even = walk_cost(spread_like(crowded));
    forget_verified_files();
    EXPECT_LE(flood.probes, even.probes + even.probes / 10);
    // Below its bound the set forgets nothing; past it, what its eviction
    // keeps, however the positions fall.
    EXPECT_EQ(flood.known, even.known);
    EXPECT_GE(flood.known, std::min(c.files, 98304u));
  }
}

TEST(SharedWork, ACrowdedSetStillLooksAtFewSlotsAndKeepsTheCostlierFiles) {
  // Files crowded on purpose, under a key known to have them crowd: 2,048
  // of three blocks, then 131,070 of one, their places in 32,768 slots.
  // Each lookup still looks at a few hundred slots at most, and a full
  // stretch forgets its cheapest files: the costlier ones all stay known.
  constexpr unsigned FILES = 131070, COSTLY = 2048;
  const std::vector<uint32_t> crowded = crowding(FILES, place_without_key);
  const std::vector<uint32_t> costly =
      crowding(COSTLY, [](uint32_t table) { return keyed_place(table, 3, 0); });
  forget_verified_files(0);
  for (uint32_t table : costly) remember_verified_file(table, 3, 3 * BLOCK);
  const set_cost cost = walk_cost(crowded);
  unsigned costly_known = 0;
  uint32_t size = 0;
  for (uint32_t table : costly)
    costly_known += find_verified_file(table, 3, &size) && size == 3 * BLOCK;
  EXPECT_EQ(costly_known, COSTLY);
  EXPECT_LT(cost.known, FILES / 3) << "the files did not crowd the set";
  // A file looked for, its slot looked for, and the stretch it takes the
  // cheapest file of: 128 slots each at most.
  EXPECT_LE(cost.probes, 3ul * 128 * (COSTLY + FILES));
  forget_verified_files();
}

}  // namespace
