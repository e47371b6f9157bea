// While the image is only tested (--extract without a directory, without
// -v), worker threads inflate the stored blocks of files and the walk
// checks their results in walk order.  Whatever the input, damaged or
// sound, such a run must end exactly as the run with one thread ends: the
// same status, the same standard output and standard error, byte for byte.
// A worker may find a later block bad before an earlier one, and the walk
// may meet a fault of its own while blocks before it are still being
// inflated; either way the first fault in walk order is the one reported.
//
// Every damaged input that the other tests keep (the fuzz corpus, the
// sweeps, the walk-damage table) is run with one thread and with 2, 3 and
// 8, so that the interleavings differ (the sweeps' images, where the walk
// meets their damage, with 2 and 8), and so are images made for where the
// parallel walk is most at risk: faults of every kind behind a bad block,
// read failures and an image that shrinks while blocks are in flight, more
// blocks in flight than the workers' batches hold.  Each runs tested and
// extracted, with and without -v: while extracting the workers also write
// the files and finishers sync them, and with -v the listing lines wait
// for the work before them.  An extraction that ends 0 must also leave the
// same tree.  Faults of the extraction itself (a failing write, fsync or
// close at files across the ring, a full disk, the file-size and the
// descriptor limits, a node refused, an existing name, a signal) end as
// with one thread too.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "image_writer.h"
#include "replayed_inputs.h"
#include "run_vorndel.h"
#include "tmpfs_mount.h"
#include "trees.h"

namespace iw = image_writer;

namespace {

const std::vector<unsigned> THREAD_COUNTS = {2, 3, 8};

#if defined(__SANITIZE_THREAD__)
#define EQUIVALENCE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EQUIVALENCE_TSAN 1
#endif
#endif

// The bounds of a run on a hostile image, with both streams captured.
run_options captured_hostile_run() {
  run_options opt = hostile_run_options();
  opt.out = run_options::capture;
#ifdef EQUIVALENCE_TSAN
  // ThreadSanitizer maps its shadow memory, terabytes of address space,
  // before the program starts: a bound on the address space stops it.
  opt.limits.erase(
      std::remove_if(opt.limits.begin(), opt.limits.end(),
                     [](const std::pair<int, unsigned long> &l) { return l.first == RLIMIT_AS; }),
      opt.limits.end());
#endif
  return opt;
}

// The ways each input runs: tested and extracted, with and without -v.
struct run_mode {
  const char *name;
  bool listed;
  bool extracted;
};
const run_mode RUN_MODES[] = {{"tested", false, false},
                              {"tested with -v", true, false},
                              {"extracted", false, true},
                              {"extracted with -v", true, true}};

// The arguments of a test-only run, "--extract" among them, made for
// `mode`: -v first, and the tree extracted into "out".
std::vector<std::string> args_for(const run_mode &mode, std::vector<std::string> args) {
  if (mode.extracted)
    std::replace(args.begin(), args.end(), std::string("--extract"), std::string("--extract=out"));
  if (mode.listed) args.insert(args.begin(), "-v");
  return args;
}

// Every node below `dir` as the run made it: its kind and mode, owner and
// group, and what the image stored of it (contents, target, device number,
// epoch times), not the times of directories and links, which are those of
// their making.
std::string tree_of(const std::string &dir) {
  tree_view view;
  view.data = tree_view::hash;
  view.made_times = false;
  return describe_tree(dir, view);
}

// How one run ended, and the tree it extracted when it ended 0.
struct observed {
  run_result r;
  std::string tree;
};

// Runs `args` in a new directory below `area`, where "out" names the
// extraction directory, and removes what the run made.
observed run_in(const std::string &area, const std::vector<std::string> &args, run_options opt) {
  static int runs = 0;
  const std::string dir = area + "/run" + std::to_string(++runs);
  check_system(::mkdir(dir.c_str(), 0777), "mkdir " + dir);
  opt.cwd = dir;
  observed o{run_vorndel(args, opt), ""};
  if (o.r.status == 0 && !o.r.signaled &&
      std::find(args.begin(), args.end(), "--extract=out") != args.end())
    o.tree = tree_of(dir + "/out");
  remove_below(AT_FDCWD, dir);
  return o;
}

// Where the extracting runs of a test make their trees: a tmpfs of the
// test's own when one can be mounted, so that the syncs of thousands of
// runs cost nothing, else the test's directory on disk.
class extraction_area {
public:
  extraction_area() : fs_(dir_ / "mnt", "size=512m") {}
  std::string path() const { return fs_.mounted() ? dir_ / "mnt" : dir_.path(); }

private:
  temp_dir dir_;
  tmpfs_mount fs_;
};

// How the run with `threads` threads ended otherwise than the one-thread
// run, or "" when it did not.
std::string difference(const observed &one, const observed &many, unsigned threads) {
  std::string how;
  if (many.r.timed_out) how += "; killed after running past its time limit";
  if (many.r.status != one.r.status)
    how +=
        "; status " + std::to_string(many.r.status) + " instead of " + std::to_string(one.r.status);
  if (many.r.err != one.r.err)
    how += "; standard error\n" + many.r.err + "instead of\n" + one.r.err;
  if (many.r.out != one.r.out)
    how += "; standard output\n" + many.r.out + "instead of\n" + one.r.out;
  if (many.tree != one.tree) how += "; extracted tree\n" + many.tree + "instead of\n" + one.tree;
  return how.empty() ? "" : "with " + std::to_string(threads) + " threads" + how;
}

// The runs of many inputs, and how the first few that differed did.
struct comparison {
  int inputs = 0;
  int damaged = 0;  // status 4 with one thread
  std::vector<std::string> differences;
};

// Runs `run` with one thread and then with each of `thread_counts`, given
// the VORNDEL_THREADS entry for the environment; notes how any of them
// ended otherwise than the first, and with `at_default_count` also the run
// at the default count.  Returns the one-thread run.
observed compare(const std::string &what, const std::function<observed(const std::string &)> &run,
                 comparison &c, bool signal_expected = false, bool at_default_count = false,
                 const std::vector<unsigned> &thread_counts = THREAD_COUNTS) {
  const observed one = run(threads_setting(1));
  ++c.inputs;
  c.damaged += !one.r.signaled && one.r.status == 4;
  if ((one.r.timed_out || (one.r.signaled && !signal_expected)) && c.differences.size() < 20)
    c.differences.push_back(what + ": the one-thread run " + hostile_run_fault(one.r));
  for (unsigned threads : thread_counts) {
    std::string how = difference(one, run(threads_setting(threads)), threads);
    if (!how.empty() && c.differences.size() < 20) c.differences.push_back(what + ": " + how);
  }
  // An empty setting takes the default count, as many as there are CPUs.
  if (at_default_count) {
    std::string how = difference(one, run("VORNDEL_THREADS="), 0);
    if (!how.empty() && c.differences.size() < 20)
      c.differences.push_back(what + ": at the default count (0 below), " + how);
  }
  return one;
}

void expect_no_differences(const comparison &c) {
  for (const std::string &d : c.differences) ADD_FAILURE() << d;
}

// Compares the runs of `args` (a test-only run's) followed by the hostile
// image `path`, in every mode, with one thread and with each of
// `thread_counts`; the extracting ones below `area`.  Returns the
// one-thread test-only run.
run_result compare_runs(const std::string &what, const std::vector<std::string> &args,
                        const std::string &path, const extraction_area &area, comparison &c,
                        const std::vector<unsigned> &thread_counts = THREAD_COUNTS) {
  const run_options opt = captured_hostile_run();
  run_result tested;
  for (const run_mode &mode : RUN_MODES) {
    std::vector<std::string> mode_args = args_for(mode, args);
    mode_args.push_back(path);
    const observed one = compare(
        what + ", " + mode.name,
        [&](const std::string &threads) {
          run_options o = opt;
          o.env.push_back(threads);
          if (!mode.extracted) return observed{run_vorndel(mode_args, o), ""};
          return run_in(area.path(), mode_args, o);
        },
        c, false, false, thread_counts);
    if (!mode.listed && !mode.extracted) tested = one.r;
  }
  return tested;
}

// The kept fuzz corpus, each input only tested, with the block size its
// selector byte asks for but never with its -v: the selector's verbosity
// would put most of the corpus on the one-thread path.
void compare_corpus(const std::string &driver) {
  const std::vector<std::string> inputs = replayed_inputs::corpus_inputs(driver);
  ASSERT_GE(inputs.size(), 10u) << driver;
  extraction_area area;
  comparison c;
  for (const std::string &input : inputs) {
    std::vector<std::string> args = replayed_inputs::corpus_options(input, false);
    args.push_back("--extract");
    compare_runs(input, args, input, area, c);
  }
  expect_no_differences(c);
  EXPECT_EQ(c.inputs, int(inputs.size() * std::size(RUN_MODES)));
  EXPECT_GT(c.damaged, 0);
}

TEST(ThreadEquivalence, FuzzCorpusOfTheFixcrcDriver) { compare_corpus("fixcrc"); }
TEST(ThreadEquivalence, FuzzCorpusOfTheRawDriver) { compare_corpus("raw"); }

// The sweeps over the small image, in shards that ctest runs side by
// side: shard k of SWEEP_SHARDS takes every SWEEP_SHARDS-th image from the
// k-th on.
constexpr int SWEEP_SHARDS = 7;

// The image is a few hundred bytes: its stored blocks fit one batch, which
// one worker inflates however many there are, and only the ring and the
// idle workers grow with the count.  So the smallest count and the largest
// of the other tests stand for them all here.
const std::vector<unsigned> SWEEP_THREAD_COUNTS = {2, 8};

// Whether the walk meets the damage: it starts after the superblock is
// read and checked, with one thread or with many, and no worker runs
// before it.  An image cut shorter than the superblock, or with its magic
// changed, ends before the walk; the fields from the reserved word to the
// volume name are checked there (the CRC, which the sweep remakes, and the
// file count) or never read, and the walk then walks the sound image's
// tree, which the uncut image compares.  The size, the flags and the root
// node are the walk's to follow.
bool walk_meets(const replayed_inputs::damaged_image &damaged, bool truncated, uint32_t super) {
  constexpr size_t MAGIC_END = 4, FLAGS_END = 12, ROOT_AT = 64, SUPER_END = 76;
  if (truncated) return damaged.place >= super + SUPER_END;
  return damaged.place >= super + ROOT_AT ||
         (damaged.place >= super + MAGIC_END && damaged.place < super + FLAGS_END);
}

struct sweep_shard {
  bool big_endian;
  bool truncated;  // the truncations, else the changed bytes
  int shard;
};

std::ostream &operator<<(std::ostream &os, const sweep_shard &s) {
  return os << (s.big_endian ? "big-endian " : "little-endian ")
            << (s.truncated ? "truncations" : "changed bytes") << ", shard " << s.shard;
}

class ThreadEquivalenceOfSweep : public ::testing::TestWithParam<sweep_shard> {};

TEST_P(ThreadEquivalenceOfSweep, EveryImage) {
  const sweep_shard &s = GetParam();
  const iw::image img = replayed_inputs::sweep_image(s.big_endian);
  const std::vector<replayed_inputs::damaged_image> images =
      s.truncated ? replayed_inputs::truncations(img) : replayed_inputs::changed_bytes(img);
  temp_dir dir;
  const std::string path = dir / "image";
  extraction_area area;
  comparison c;
  int tested_damaged = 0;
  int images_run = 0;
  for (size_t i = size_t(s.shard); i < images.size(); i += SWEEP_SHARDS) {
    if (!walk_meets(images[i], s.truncated, img.super_start)) continue;
    write_file(path, images[i].bytes);
    tested_damaged += compare_runs(images[i].what, replayed_inputs::sweep_options, path, area, c,
                                   SWEEP_THREAD_COUNTS)
                          .status == 4;
    ++images_run;
  }
  expect_no_differences(c);
  EXPECT_GT(images_run, int(images.size()) / SWEEP_SHARDS / 2);
  EXPECT_EQ(c.inputs, images_run * int(std::size(RUN_MODES)));
  EXPECT_GT(tested_damaged, images_run / 4);
}

std::vector<sweep_shard> sweep_shards() {
  std::vector<sweep_shard> shards;
  for (bool big_endian : {false, true})
    for (bool truncated : {true, false})
      for (int shard = 0; shard < SWEEP_SHARDS; ++shard)
        shards.push_back({big_endian, truncated, shard});
  return shards;
}

INSTANTIATE_TEST_SUITE_P(Sweep, ThreadEquivalenceOfSweep, ::testing::ValuesIn(sweep_shards()),
                         [](const ::testing::TestParamInfo<sweep_shard> &info) {
                           const sweep_shard &s = info.param;
                           return std::string(s.big_endian ? "big_endian" : "little_endian") +
                                  (s.truncated ? "_truncated_" : "_changed_bytes_") +
                                  std::to_string(s.shard);
                         });

// The ways a row's arguments run: as they stand, with -v unless they list
// already, and, when they only test, extracted into "out" as well.
std::vector<std::vector<std::string>> variants_of(const std::vector<std::string> &args) {
  const bool listed = std::find_if(args.begin(), args.end(), [](const std::string &a) {
                        return a.rfind("-v", 0) == 0 || a == "--verbose";
                      }) != args.end();
  const bool tested = std::find(args.begin(), args.end(), "--extract") != args.end();
  std::vector<std::vector<std::string>> variants;
  for (const run_mode &mode : RUN_MODES) {
    if ((mode.listed && listed) || (mode.extracted && !tested)) continue;
    variants.push_back(args_for(mode, args));
  }
  return variants;
}

// Every row of the walk-damage table, each run in a fresh directory, as
// that table's own test runs it.
class ThreadEquivalenceOfWalkDamage
    : public ::testing::TestWithParam<replayed_inputs::damage_case> {};

TEST_P(ThreadEquivalenceOfWalkDamage, EveryRow) {
  const replayed_inputs::damage_case &row = GetParam();
  if (row.as_nobody && !running_as_root()) GTEST_SKIP() << "running as nobody needs the superuser";
  const iw::image img = row.make();
  comparison c;
  const std::vector<std::vector<std::string>> variants = variants_of(row.args);
  for (size_t v = 0; v < variants.size(); ++v) {
    const observed one = compare(
        std::string(row.name) + " " + describe(variants[v]),
        [&](const std::string &threads) {
          temp_dir dir;
          if (chmod(dir.path().c_str(), 0777) != 0) throw std::runtime_error("chmod " + dir.path());
          iw::save(img, dir / "img");
          if (row.out_exists && mkdir((dir / "out").c_str(), 0755) != 0)
            throw std::runtime_error("mkdir out");
          run_options opt;
          opt.cwd = dir.path();
          opt.as_nobody = row.as_nobody;
          opt.env.push_back(threads);
          std::vector<std::string> args = variants[v];
          args.push_back("img");
          observed o{run_vorndel(args, opt), ""};
          if (o.r.status == 0 && std::find(args.begin(), args.end(), "--extract=out") != args.end())
            o.tree = tree_of(dir / "out");
          return o;
        },
        c);
    if (v == 0) {
      EXPECT_EQ(one.r.status, row.status);
      EXPECT_EQ(one.r.err, row.err);
    }
  }
  expect_no_differences(c);
}

INSTANTIATE_TEST_SUITE_P(Walk, ThreadEquivalenceOfWalkDamage,
                         ::testing::ValuesIn(replayed_inputs::walk_damage_cases()),
                         [](const ::testing::TestParamInfo<replayed_inputs::damage_case> &info) {
                           return std::string(info.param.name);
                         });

// Images made for the parallel walk: FILES files of four stored blocks in
// two directories, more stored data than the workers' batches hold at 8
// threads, then a symbolic link and a directory with one more file.  The
// table runs at BLOCK, and some of its rows at larger block sizes too.
constexpr uint32_t BLOCK = 4096;
constexpr int FILES = 200;

// File i holds 3 whole blocks and 10 + i bytes: made to claim a fourth
// whole block, it fails with a message that names it by that length.
std::string file_name(int i) { return (i < FILES / 2 ? "/a/f" : "/b/f") + std::to_string(i); }

// `middle` goes into /b right after f150, deep in the files in flight.
iw::image many_files_and(const std::vector<iw::entry> &middle, uint32_t block = BLOCK) {
  std::vector<iw::entry> a, b;
  for (int i = 0; i < FILES; ++i) {
    (i < FILES / 2 ? a : b)
        .push_back(iw::file(file_name(i).substr(3), noise(3 * block + 10 + i, uint32_t(i + 1))));
    if (i == 150) b.insert(b.end(), middle.begin(), middle.end());
  }
  iw::options opts;
  opts.block_size = block;
  return iw::write_image(
      iw::directory("", {iw::directory("a", a), iw::directory("b", b), iw::symlink("l", "b/f100"),
                         iw::directory("z", {iw::file("end", "end\n")})}),
      opts);
}

const iw::image &many_files(uint32_t block = BLOCK) {
  static std::map<uint32_t, iw::image> made;
  auto found = made.find(block);
  if (found == made.end()) found = made.emplace(block, many_files_and({}, block)).first;
  return found->second;
}

// LEVELS directories "d" deep, each with a file of three blocks beside the
// next: more directories than 64 descriptors can hold open at once.
iw::image files_down_deep_directories(uint32_t block = BLOCK) {
  constexpr int LEVELS = 80;
  iw::entry node = iw::file("f", noise(3 * block, 7));
  for (int level = 0; level < LEVELS; ++level)
    node = iw::directory("d", {iw::file("f", noise(3 * block, uint32_t(level))), node});
  iw::options opts;
  opts.block_size = block;
  return iw::write_image(iw::directory("", {node}), opts);
}

// A change made to the image before it is saved.
using fault = std::function<void(iw::image &)>;

// The files, with a file of LARGE_BLOCKS blocks after f150 (/b/large): its
// blocks fill many batches, which idle workers inflate ahead of the one
// that writes the file.
constexpr int LARGE_BLOCKS = 60;
std::function<iw::image()> with_a_large_file(uint32_t block) {
  return [block] {
    return many_files_and({iw::file("large", noise(LARGE_BLOCKS * block, 99))}, block);
  };
}
fault corrupt_large_file_block(int block) {
  return [block](iw::image &img) {
    img.bytes[iw::get32(img, img.nodes.at("/b/large").pointers[block]) - 1] ^= 1;
  };
}

fault claims_whole_block(int i) {
  return [i](iw::image &img) {
    iw::set_node(img, file_name(i), iw::node_field::size, 4 * img.opts.block_size);
  };
}
std::string whole_block_message(int i) {
  return "vorndel: non-block (" + std::to_string(10 + i) + ") bytes\n";
}

// The last byte of the Adler-32 trailer of block `block` of file i.
fault corrupt_block(int i, int block) {
  return [i, block](iw::image &img) {
    img.bytes[iw::get32(img, img.nodes.at(file_name(i)).pointers[block]) - 1] ^= 1;
  };
}
const std::string data_error = "vorndel: decompression error: data error\n";

// The last block of file i ends 5 bytes early: its stream is cut short.
fault cut_last_block(int i) {
  return [i](iw::image &img) {
    const uint32_t at = img.nodes.at(file_name(i)).pointers.back();
    iw::put32(img, at, iw::get32(img, at) - 5);
  };
}
const std::string buffer_error = "vorndel: decompression error: buffer error\n";

// The walk reads the image in stretches of four blocks, and a block's
// window reaches into the next stretch when the block starts in the
// second half of its own.  The first later block (file, index) that does
// so while the block before it starts in the first half: the walk reads
// the next stretch for that block, and for nothing before it.
std::pair<int, size_t> first_block_into_next_stretch(const iw::image &img) {
  const uint32_t half = 2 * img.opts.block_size;
  for (int i = 100; i < FILES; ++i) {
    const iw::node_place &file = img.nodes.at(file_name(i));
    for (size_t k = 1; k < file.pointers.size(); ++k) {
      const uint32_t before = k == 1 ? file.data + 4 * uint32_t(file.pointers.size())
                                     : iw::get32(img, file.pointers[k - 2]);
      const uint32_t start = iw::get32(img, file.pointers[k - 1]);
      if (before / half % 2 == 0 && start / half == before / half + 1) return {i, k};
    }
  }
  throw std::runtime_error("no block starts into the next stretch");
}

// That block stored longer than any sound block can be, and the reads of
// the next stretch failing: the walk reads the block's window before it
// finds the block too long, so the failed read is the fault.
void block_into_next_stretch_too_long(iw::image &img) {
  const auto [i, k] = first_block_into_next_stretch(img);
  const uint32_t at = img.nodes.at(file_name(i)).pointers[k];
  iw::put32(img, at, iw::get32(img, at) + 3 * img.opts.block_size);
}
std::vector<std::string> read_fail_from_next_stretch(const std::string &path,
                                                     const iw::image &img) {
  const auto [i, k] = first_block_into_next_stretch(img);
  const uint32_t stretch = 4 * img.opts.block_size;
  const uint32_t start = iw::get32(img, img.nodes.at(file_name(i)).pointers[k - 1]);
  return {"READ_FAIL_IMAGE=" + path,
          "READ_FAIL_FROM=" + std::to_string((start / stretch + 1) * stretch)};
}

fault set(const std::string &path, iw::node_field field, uint32_t value) {
  return [=](iw::image &img) { iw::set_node(img, path, field, value); };
}

// The stored target of the link no longer inflates.
void corrupt_link(iw::image &img) { img.bytes[iw::get32(img, img.nodes.at("/l").data) - 1] ^= 1; }

// The stated size falls 4 bytes short of the last file's data, which the
// bounds after the walk refuse.
void size_short_of_the_data(iw::image &img) {
  iw::set_super(img, iw::super_field::size,
                iw::get32(img, img.nodes.at("/z/end").pointers.back()) - 4);
}

// Where the walk's read that holds file i's first block starts: it reads
// the image in stretches of four blocks, at their multiples.
uint32_t read_of(const iw::image &img, int i) {
  const uint32_t stretch = 4 * img.opts.block_size;
  return img.nodes.at(file_name(i)).data / stretch * stretch;
}

struct parallel_case {
  std::string name;
  std::vector<fault> faults;
  std::vector<std::string> args;  // the image follows them; each runs in variants_of them
  int status;                     // of the one-thread run of `args`; with `signal`, 128 + it
  std::string err;
  // Entries for the environment given the image's path and the image;
  // an interposer that acts on the run.
  std::function<std::vector<std::string>(const std::string &, const iw::image &)> env = nullptr;
  std::string preload = "";
  std::vector<std::pair<int, unsigned long>> limits = {};
  std::function<iw::image()> make = nullptr;  // the image, else many_files()
  bool as_nobody = false;
  int signal = 0;  // the runs end by this signal
  // Extracted onto a tmpfs too small for the tree: the file named in
  // "write failed" may be another with several threads, and what was
  // listed before it with it, as the space all files share runs out.
  bool full_disk = false;
  // A file below the extraction directory whose size is compared too,
  // whether or not the run passes, and its size with one thread.
  std::string kept = "";
  uint64_t kept_size = 0;
  // The block size of the image, which the runs are given with -b unless
  // it is BLOCK, and whether the run at the default thread count is
  // compared too.
  uint32_t block = BLOCK;
  bool at_default_count = false;
};

std::ostream &operator<<(std::ostream &os, const parallel_case &c) { return os << c.name; }

const std::vector<std::string> testing_only = {"--extract"};
const std::vector<std::string> extracted = {"--extract=out"};

std::vector<std::string> read_fail_from_file_150(const std::string &path, const iw::image &img) {
  return {"READ_FAIL_IMAGE=" + path, "READ_FAIL_FROM=" + std::to_string(read_of(img, 150))};
}

// The directory of the run, from the image's path in it.
std::string run_dir(const std::string &image) {
  return image.substr(0, image.size() - std::string("/img").size());
}

// Every `call` ("write", "fsync" or "close") on file i fails with `error`.
std::function<std::vector<std::string>(const std::string &, const iw::image &)>
fails_at(const char *call, int error, int i) {
  return [=](const std::string &image, const iw::image &) -> std::vector<std::string> {
    return {std::string("WRITE_FAIL_CALL=") + call, "WRITE_FAIL_ERRNO=" + std::to_string(error),
            "WRITE_FAIL_PATH=" + run_dir(image) + "/out" + file_name(i)};
  };
}
std::string write_failed(const std::string &path, int error) {
  return "vorndel: write failed: out" + path + ": " + system_message(error) + "\n";
}

// Before the walk's first read the image is cut to half its length; the
// walk finds out at the first window past it.
std::vector<std::string> truncated_under_the_walk(const std::string &path, const iw::image &img) {
  return {"CHANGE_IMAGE=" + path, "CHANGE_BEFORE=read",
          "CHANGE_READ_SIZE=" + std::to_string(4 * img.opts.block_size),
          "CHANGE_TRUNCATE=" + std::to_string(img.bytes.size() / 2),
          "CHANGE_REPORT=" + path + ".changed"};
}

// The rows of the table with images of `block`-byte blocks.
std::vector<parallel_case> parallel_cases_at(uint32_t block) {
  // Said of the image's length before any walk.
  const std::string past_the_end = "vorndel: file extends past end of filesystem\n";
  const std::string read_failed = "vorndel: read romfs failed: " + system_message(EIO) +
                                  "\nvorndel: img could not be read completely: not verified\n";
  return {
      {"sound", {}, testing_only, 0, ""},
      {"sound_listed", {}, {"-v", "--extract"}, 0, ""},
      {"sound_extracted", {}, {"--extract=out"}, 0, ""},
      // Bad blocks behind a bad block.
      // The file whose block fails is cut where that block begins, also
      // where later blocks of it were written meanwhile.
      {"corrupt_middle_block_extracted",
       {corrupt_block(30, 1)},
       extracted,
       4,
       data_error,
       nullptr,
       "",
       {},
       nullptr,
       false,
       0,
       false,
       file_name(30),
       block},
      {"large_file_extracted", {}, extracted, 0, "", nullptr, "", {}, with_a_large_file(block)},
      {"corrupt_block_deep_in_a_large_file",
       {corrupt_large_file_block(40)},
       extracted,
       4,
       data_error,
       nullptr,
       "",
       {},
       with_a_large_file(block),
       false,
       0,
       false,
       "/b/large",
       40 * block},
      {"write_fails_in_a_large_file",
       {},
       extracted,
       8,
       "vorndel: write failed: out/b/large: " + system_message(EIO) + "\n",
       [](const std::string &image, const iw::image &) -> std::vector<std::string> {
         return {"WRITE_FAIL_CALL=write", "WRITE_FAIL_ERRNO=" + std::to_string(EIO),
                 "WRITE_FAIL_PATH=" + run_dir(image) + "/out/b/large"};
       },
       "preload_write_fail.so",
       {},
       with_a_large_file(block)},
      {"short_block_then_short_block",
       {claims_whole_block(30), claims_whole_block(150)},
       testing_only,
       4,
       whole_block_message(30)},
      {"corrupt_block_then_short_block",
       {corrupt_block(30, 1), claims_whole_block(150)},
       testing_only,
       4,
       data_error},
      {"short_block_then_corrupt_block",
       {claims_whole_block(30), corrupt_block(150, 0)},
       testing_only,
       4,
       whole_block_message(30)},
      {"cut_block_then_corrupt_block",
       {cut_last_block(30), corrupt_block(31, 0)},
       testing_only,
       4,
       buffer_error},
      {"short_block_then_cut_block_listed",
       {claims_whole_block(30), cut_last_block(31)},
       {"-v", "--extract"},
       4,
       whole_block_message(30)},
      {"short_block_then_cut_block_extracted",
       {claims_whole_block(30), cut_last_block(31)},
       {"--extract=out"},
       4,
       whole_block_message(30)},
      // The walk's own faults behind a bad block, and alone.
      {"last_block_corrupt_then_link_without_size",
       {corrupt_block(FILES - 1, 3), set("/l", iw::node_field::size, 0)},
       testing_only,
       4,
       data_error},
      {"link_without_size",
       {set("/l", iw::node_field::size, 0)},
       testing_only,
       4,
       "vorndel: symbolic link has zero size\n"},
      {"short_block_then_link_not_inflating",
       {claims_whole_block(FILES - 1), corrupt_link},
       testing_only,
       4,
       whole_block_message(FILES - 1)},
      {"link_not_inflating", {corrupt_link}, testing_only, 4, data_error},
      {"short_block_then_directory_fault",
       {claims_whole_block(120), set("/z", iw::node_field::offset, 0)},
       testing_only,
       4,
       whole_block_message(120)},
      {"directory_fault",
       {set("/z", iw::node_field::offset, 0)},
       testing_only,
       4,
       "vorndel: directory inode has zero offset and non-zero size: /z\n"},
      {"short_block_then_empty_name",
       {claims_whole_block(FILES - 2), set("/z/end", iw::node_field::name_length, 0)},
       testing_only,
       4,
       whole_block_message(FILES - 2)},
      {"empty_name",
       {set("/z/end", iw::node_field::name_length, 0)},
       testing_only,
       4,
       "vorndel: filename length is zero\n"},
      {"short_block_then_layout_fault",
       {claims_whole_block(100), size_short_of_the_data},
       testing_only,
       4,
       past_the_end + whole_block_message(100)},
      {"layout_fault",
       {size_short_of_the_data},
       testing_only,
       4,
       past_the_end + "vorndel: invalid file data offset\n"},
      // Reads that fail, and an image that shrinks, with blocks in flight.
      {"short_block_then_read_failure",
       {claims_whole_block(30)},
       testing_only,
       4,
       whole_block_message(30),
       read_fail_from_file_150,
       "preload_read_fail.so"},
      {"read_failure",
       {},
       testing_only,
       8,
       read_failed,
       read_fail_from_file_150,
       "preload_read_fail.so"},
      {"block_too_long_then_read_failure",
       {block_into_next_stretch_too_long},
       testing_only,
       8,
       read_failed,
       read_fail_from_next_stretch,
       "preload_read_fail.so"},
      // The damage is reported only for the image as it was opened.
      {"short_block_then_truncated_image",
       {claims_whole_block(30)},
       testing_only,
       8,
       "vorndel: img changed while it was checked\n",
       truncated_under_the_walk,
       "preload_change_image.so"},
      {"truncated_image",
       {},
       testing_only,
       8,
       "vorndel: img changed while it was checked\n",
       truncated_under_the_walk,
       "preload_change_image.so"},
      // Two faults in one file: the first block's is the one reported.
      {"corrupt_first_block_and_cut_last",
       {corrupt_block(40, 0), cut_last_block(40)},
       testing_only,
       4,
       data_error},
      // The extraction's own faults at files all across the files in
      // flight (64 at most) and the workers' ring, alone and behind
      // damage before them.
      {"write_full_at_file_0",
       {},
       extracted,
       8,
       write_failed(file_name(0), ENOSPC),
       fails_at("write", ENOSPC, 0),
       "preload_write_fail.so"},
      {"write_full_at_file_1",
       {},
       extracted,
       8,
       write_failed(file_name(1), ENOSPC),
       fails_at("write", ENOSPC, 1),
       "preload_write_fail.so"},
      {"write_full_at_file_31",
       {},
       extracted,
       8,
       write_failed(file_name(31), ENOSPC),
       fails_at("write", ENOSPC, 31),
       "preload_write_fail.so"},
      {"write_full_at_file_33",
       {},
       extracted,
       8,
       write_failed(file_name(33), ENOSPC),
       fails_at("write", ENOSPC, 33),
       "preload_write_fail.so"},
      {"write_full_at_file_150",
       {},
       extracted,
       8,
       write_failed(file_name(150), ENOSPC),
       fails_at("write", ENOSPC, 150),
       "preload_write_fail.so"},
      {"corrupt_block_then_write_full",
       {corrupt_block(30, 2)},
       extracted,
       4,
       data_error,
       fails_at("write", ENOSPC, 31),
       "preload_write_fail.so"},
      {"write_full_then_corrupt_block",
       {corrupt_block(31, 0)},
       extracted,
       8,
       write_failed(file_name(30), ENOSPC),
       fails_at("write", ENOSPC, 30),
       "preload_write_fail.so"},
      {"fsync_fails_at_file_0",
       {},
       extracted,
       8,
       write_failed(file_name(0), EIO),
       fails_at("fsync", EIO, 0),
       "preload_write_fail.so"},
      {"fsync_fails_at_file_32",
       {},
       extracted,
       8,
       write_failed(file_name(32), EIO),
       fails_at("fsync", EIO, 32),
       "preload_write_fail.so"},
      {"fsync_fails_at_file_199",
       {},
       extracted,
       8,
       write_failed(file_name(199), EIO),
       fails_at("fsync", EIO, 199),
       "preload_write_fail.so"},
      {"fsync_fails_then_link_without_size",
       {set("/l", iw::node_field::size, 0)},
       extracted,
       8,
       write_failed(file_name(199), EIO),
       fails_at("fsync", EIO, 199),
       "preload_write_fail.so"},
      {"close_fails_at_file_1",
       {},
       extracted,
       8,
       write_failed(file_name(1), EIO),
       fails_at("close", EIO, 1),
       "preload_write_fail.so"},
      {"close_fails_at_file_64",
       {},
       extracted,
       8,
       write_failed(file_name(64), EIO),
       fails_at("close", EIO, 64),
       "preload_write_fail.so"},
      {"close_fails_at_file_150",
       {},
       extracted,
       8,
       write_failed(file_name(150), EIO),
       fails_at("close", EIO, 150),
       "preload_write_fail.so"},
      // A directory gets its times once its entries are made: the failure
      // comes after every file in it, and before anything after it.
      {"directory_times_fail",
       {},
       extracted,
       8,
       "vorndel: utimes failed: out/a: " + system_message(EIO) + "\n",
       [](const std::string &image, const iw::image &) -> std::vector<std::string> {
         return {"WRITE_FAIL_CALL=futimens", "WRITE_FAIL_PATH=" + run_dir(image) + "/out/a"};
       },
       "preload_write_fail.so",
       {},
       nullptr,
       false,
       0,
       false,
       file_name(FILES / 2 - 1),
       3 * block + 10 + FILES / 2 - 1},
      // Past the file-size limit from file 151 on, the first too long.
      {"file_size_limit",
       {},
       extracted,
       8,
       write_failed(file_name(151), EFBIG),
       nullptr,
       "",
       {{RLIMIT_FSIZE, 3 * block + 10 + 150}}},
      // A name already made in its directory, and a node that only the
      // superuser may make, while files before it are in flight.
      {"existing_name",
       {},
       extracted,
       8,
       "vorndel: cannot open out/b/f150: " + system_message(EEXIST) + "\n",
       nullptr,
       "",
       {},
       [block] { return many_files_and({iw::file("f150", "again\n")}, block); }},
      {"mknod_refused",
       {},
       extracted,
       8,
       "vorndel: mknod failed: out/b/dev: " + system_message(EPERM) + "\n",
       nullptr,
       "",
       {},
       [block] { return many_files_and({iw::device("dev", false, 0x0101)}, block); },
       true},
      // Few descriptors: the files in flight hold some, yet every run ends
      // as the one-thread run, sound or out of descriptors deep down.
      {"few_descriptors", {}, extracted, 0, "", nullptr, "", {{RLIMIT_NOFILE, 64}}},
      {"few_descriptors_deep",
       {},
       extracted,
       8,
       "",
       nullptr,
       "",
       {{RLIMIT_NOFILE, 64}},
       [block] { return files_down_deep_directories(block); }},
      // Little address space: threads, stacks and buffers may be refused,
      // and whatever the run gets it ends as with one thread.
      {"address_space_16m", {}, extracted, 0, "", nullptr, "", {{RLIMIT_AS, 16ul << 20}}},
      {"address_space_32m", {}, extracted, 0, "", nullptr, "", {{RLIMIT_AS, 32ul << 20}}},
      {"address_space_64m", {}, extracted, 0, "", nullptr, "", {{RLIMIT_AS, 64ul << 20}}},
      {"address_space_32m_corrupt_block",
       {corrupt_block(150, 1)},
       extracted,
       4,
       data_error,
       nullptr,
       "",
       {{RLIMIT_AS, 32ul << 20}}},
      {"signal_while_writing",
       {},
       extracted,
       128 + SIGTERM,
       "",
       [](const std::string &image, const iw::image &) -> std::vector<std::string> {
         return {"SIGNAL_PATH=" + run_dir(image) + "/out" + file_name(150),
                 "SIGNAL_NUMBER=" + std::to_string(SIGTERM)};
       },
       "preload_signal.so",
       {},
       nullptr,
       false,
       SIGTERM},
      {"disk_full", {}, extracted, 8, "", nullptr, "", {}, nullptr, false, 0, true},
  };
}

// Every row at BLOCK; at 8 KiB blocks every row again, and at 64 KiB,
// where each image holds 40 MB of files, the sound runs, damage in flight
// and the faults of the extraction, also at the default thread count.
std::vector<parallel_case> parallel_cases() {
  std::vector<parallel_case> cases = parallel_cases_at(BLOCK);
  const std::vector<std::string> at_64k = {"sound",
                                           "sound_listed",
                                           "sound_extracted",
                                           "corrupt_middle_block_extracted",
                                           "large_file_extracted",
                                           "corrupt_block_deep_in_a_large_file",
                                           "write_fails_in_a_large_file",
                                           "short_block_then_corrupt_block",
                                           "short_block_then_cut_block_extracted",
                                           "write_full_at_file_150",
                                           "corrupt_block_then_write_full",
                                           "fsync_fails_at_file_32",
                                           "close_fails_at_file_64",
                                           "directory_times_fail",
                                           "file_size_limit",
                                           "few_descriptors",
                                           "address_space_32m",
                                           "signal_while_writing",
                                           "disk_full"};
  for (uint32_t block : {uint32_t(8192), uint32_t(65536)}) {
    for (parallel_case c : parallel_cases_at(block)) {
      if (block == 65536 && std::find(at_64k.begin(), at_64k.end(), c.name) == at_64k.end())
        continue;
      c.name += "_" + std::to_string(block / 1024) + "k_blocks";
      c.block = block;
      c.at_default_count = block == 65536;
      c.args.insert(c.args.begin(), {"-b", std::to_string(block)});
      cases.push_back(c);
    }
  }
  return cases;
}

class ThreadEquivalenceOfParallelWalk : public ::testing::TestWithParam<parallel_case> {};

TEST_P(ThreadEquivalenceOfParallelWalk, FirstFaultInWalkOrder) {
  const parallel_case &c = GetParam();
#ifdef EQUIVALENCE_TSAN
  // This interposer also wraps mmap, which ThreadSanitizer's runtime calls
  // while it starts, before it can serve the interposer's own lookups: the
  // program dies before main.
  if (c.preload == "preload_change_image.so") GTEST_SKIP() << "not under ThreadSanitizer";
  if (c.limits.size() != 0) GTEST_SKIP() << "its limits are not for ThreadSanitizer";
#endif
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space at start.
  for (const auto &limit : c.limits)
    if (limit.first == RLIMIT_AS) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
  if ((c.as_nobody || c.full_disk) && !running_as_root()) GTEST_SKIP() << "needs the superuser";
  iw::image img = c.make ? c.make() : many_files(c.block);
  for (const fault &f : c.faults) f(img);
  iw::fix_crc(img);
  comparison compared;
  // Killed by a signal, a run's standard output is what its buffer had
  // passed on: with work in flight the lines wait behind it, so less may
  // have gone out than with one thread, never other lines.  These runs'
  // listings must agree as far as each goes.
  std::vector<std::string> signalled_outputs;
  const std::vector<std::vector<std::string>> variants = variants_of(c.args);
  for (size_t v = 0; v < variants.size(); ++v) {
    const observed one = compare(
        std::string(c.name) + " " + describe(variants[v]),
        [&](const std::string &threads) {
          temp_dir dir;
          check_system(::chmod(dir.path().c_str(), 0777), "chmod");
          iw::save(img, dir / "img");
          std::unique_ptr<tmpfs_mount> small;
          if (c.full_disk) small = std::make_unique<tmpfs_mount>(dir / "mnt", "size=1m,mode=0777");
          run_options opt;
          opt.cwd = dir.path();
          opt.env = {threads};
          opt.limits = c.limits;
          opt.as_nobody = c.as_nobody;
          if (c.env) {
            const std::vector<std::string> env = c.env(dir / "img", img);
            opt.env.insert(opt.env.end(), env.begin(), env.end());
          }
          if (!c.preload.empty()) opt.preload = helper_path(c.preload);
          std::vector<std::string> args = variants[v];
          args.push_back(c.full_disk ? "../img" : "img");
          if (c.full_disk) {
            if (!small->mounted()) throw std::runtime_error("no tmpfs: " + small->error());
            opt.cwd = dir / "mnt";
          }
          observed o{run_vorndel(args, opt), ""};
          if (o.r.status == 0 && std::find(args.begin(), args.end(), "--extract=out") != args.end())
            o.tree = tree_of(opt.cwd + "/out");
          if (!c.kept.empty()) {
            struct stat st;
            const std::string kept = opt.cwd + "/out" + c.kept;
            o.tree += "size of " + c.kept + ": " +
                      (::lstat(kept.c_str(), &st) == 0 ? std::to_string(st.st_size) : "none") +
                      "\n";
          }
          // A change that did not happen would prove nothing.
          if (c.preload == "preload_change_image.so") {
            EXPECT_EQ(read_file(dir / "img.changed"), "changed before read\n");
          }
          if (c.signal != 0) {
            signalled_outputs.push_back(o.r.out);
            o.r.out = "";
          }
          return o;
        },
        compared, c.signal != 0, c.at_default_count);
    for (const std::string &out : signalled_outputs) {
      const size_t common = std::min(out.size(), signalled_outputs.front().size());
      EXPECT_EQ(out.substr(0, common), signalled_outputs.front().substr(0, common))
          << c.name << " " << describe(variants[v]);
    }
    signalled_outputs.clear();
    if (v != 0) continue;
    EXPECT_EQ(one.r.status, c.status);
    if (!c.kept.empty()) {
      EXPECT_NE(one.tree.find("size of " + c.kept + ": " + std::to_string(c.kept_size) + "\n"),
                std::string::npos)
          << one.tree;
    }
    if (c.signal != 0) {
      EXPECT_TRUE(one.r.signaled);
      EXPECT_EQ(one.r.signal, c.signal);
    } else if (c.full_disk) {
      // Which file does not fit depends on the file system, not on the
      // thread count: the runs agree on it.
      EXPECT_TRUE(std::regex_match(
          one.r.err,
          std::regex("vorndel: write failed: out/[ab]/f[0-9]+: " + system_message(ENOSPC) + "\n")))
          << one.r.err;
    } else if (c.status == 8 && c.err.empty()) {
      // Out of descriptors deep down, at a file or a directory.
      EXPECT_TRUE(std::regex_match(
          one.r.err, std::regex("vorndel: (cannot open|mkdir failed:) out(/d)+(/f)?: .*\n")))
          << one.r.err;
      EXPECT_NE(one.r.err.find(system_message(EMFILE)), std::string::npos) << one.r.err;
    } else {
      EXPECT_EQ(one.r.err, c.err);
    }
  }
  expect_no_differences(compared);
}

INSTANTIATE_TEST_SUITE_P(Walk, ThreadEquivalenceOfParallelWalk,
                         ::testing::ValuesIn(parallel_cases()),
                         [](const ::testing::TestParamInfo<parallel_case> &info) {
                           return std::string(info.param.name);
                         });

// The comparisons above mean something only if the runs with several
// threads do hand blocks to workers: counted with an interposer on zlib,
// the workers inflate every stored block of a file, testing or extracting,
// with or without -v, and with one thread, or with -vv, none.
TEST(ThreadEquivalence, TheRunsComparedInflateOnWorkers) {
  struct worker_case {
    const char *what;
    iw::image img;
    std::vector<std::string> args;
    unsigned long file_blocks;  // stored blocks of files
  };
  const std::vector<worker_case> cases = {
      {"sweep image", replayed_inputs::sweep_image(false), replayed_inputs::sweep_options, 2},
      {"many files", many_files(), testing_only, 4 * FILES + 1},
      {"many files of 64 KiB blocks",
       many_files(65536),
       {"-b", "65536", "--extract"},
       4 * FILES + 1},
  };
  for (const worker_case &c : cases) {
    temp_dir dir;
    iw::save(c.img, dir / "img");
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      for (const char *verbose : {"", "-v", "-vv"}) {
        for (bool extracted : {false, true}) {
          SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(threads) + " threads " +
                       verbose + (extracted ? " extracted" : ""));
          run_options opt;
          opt.preload = helper_path("preload_count_inflate.so");
          opt.env = {threads_setting(threads), "INFLATE_WORKERS_REPORT=" + (dir / "workers")};
          std::vector<std::string> args = c.args;
          if (*verbose != '\0') args.insert(args.begin(), verbose);
          if (extracted) {
            std::replace(args.begin(), args.end(), std::string("--extract"),
                         "--extract=" + (dir / "out"));
            remove_below(AT_FDCWD, dir / "out");
          }
          args.push_back(dir / "img");
          run_result r = run_vorndel(args, opt);
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(std::stoul(read_file(dir / "workers")),
                    threads > 1 && std::string(verbose) != "-vv" ? c.file_blocks : 0);
        }
      }
    }
  }
}

// Blocks of 512 KiB and more, each producing more than a spare buffer
// holds (768 KiB), in a file whose blocks fill more than one batch: its
// later batches must be inflated by its own writer, never ahead into a
// spare.  Each block is a stretch of noise and zeros, so that a batch of
// twice the block size holds several.
TEST(ThreadEquivalence, BlocksLargerThanASpareAreInflatedByTheirWriter) {
  for (uint32_t block : {uint32_t(1) << 19, uint32_t(1) << 20}) {
    SCOPED_TRACE(std::to_string(block) + "-byte blocks");
    std::string data;
    for (uint32_t i = 0; i < ((16u << 20) - 1) / block && i < 17; ++i) {
      data += noise(block / 4, i + 1);
      data.append(block - block / 4, '\0');
    }
    iw::options opts;
    opts.block_size = block;
    const iw::image img = iw::write_image(
        iw::directory("", {iw::file("big", data), iw::file("after", "after\n")}), opts);
    temp_dir dir;
    iw::save(img, dir / "img");
    for (unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const std::string out = dir / ("out" + std::to_string(threads));
      run_options opt;
      opt.env = {threads_setting(threads)};
      run_result r =
          run_vorndel({"-b", std::to_string(block), "--extract=" + out, dir / "img"}, opt);
      EXPECT_FALSE(r.signaled) << "signal " << r.signal;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(read_file(out + "/big") == data);
      EXPECT_EQ(read_file(out + "/after"), "after\n");
    }
  }
}

// More listing lines than the walk can hold while the blocks before them
// are with the workers: those that do not fit are written once all before
// them have settled, still in walk order.
TEST(ThreadEquivalence, AListingLongerThanTheLinesHeldKeepsItsOrder) {
  std::vector<iw::entry> files;
  for (int i = 0; i < 3000; ++i)
    files.push_back(
        iw::file(std::to_string(i) + std::string(200, 'n'), noise(300, uint32_t(i + 1))));
  temp_dir dir;
  iw::save(iw::write_image(iw::directory("", files)), dir / "img");
  run_options opt;
  opt.cwd = dir.path();
  opt.env = {threads_setting(1)};
  const run_result one = run_vorndel({"-v", "--extract", "img"}, opt);
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_GT(one.out.size(), size_t(600) << 10);
  for (unsigned threads : {2u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    opt.env = {threads_setting(threads)};
    const run_result many = run_vorndel({"-v", "--extract", "img"}, opt);
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(many.err, "");
    EXPECT_TRUE(many.out == one.out) << "the listings differ";
  }
}

// The workers a run of `opt` kept on the sweep image, counted by the
// streams they were set up with and kept; with one thread the walk
// inflates by itself and there is none.
unsigned long workers_kept(run_options opt) {
  temp_dir dir;
  iw::save(replayed_inputs::sweep_image(false), dir / "img");
  opt.env.push_back("INFLATE_STREAMS_REPORT=" + (dir / "streams"));
  run_result r = run_vorndel({"--extract", dir / "img"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  return std::stoul(read_file(dir / "streams"));
}

// VORNDEL_THREADS is 1 to 64 in decimal digits; anything else takes the
// default.  The process is made to see five CPUs, so that the default is a
// number of its own on any machine.
TEST(ThreadEquivalence, TheSettingIsOneToSixtyFourElseTheDefault) {
  const unsigned long by_default = 5;
  struct setting_case {
    std::string value;
    unsigned long workers;
  };
  const std::vector<setting_case> cases = {
      {"1", 0},
      {"2", 2},
      {"64", 64},
      {"0", by_default},
      {"65", by_default},
      {"-1", by_default},
      {"99999", by_default},
      {"8abc", by_default},
      {"", by_default},
      {" 8", by_default},
      {"+8", by_default},
  };
  for (const setting_case &c : cases) {
    SCOPED_TRACE("VORNDEL_THREADS='" + c.value + "'");
    run_options opt;
    opt.preload = preload_list({"preload_count_inflate.so", "preload_cpus.so"});
    opt.env = {"VORNDEL_THREADS=" + c.value, "CPUS_SEEN=" + std::to_string(by_default)};
    EXPECT_EQ(workers_kept(opt), c.workers);
  }
}

// By default there are as many workers as CPUs the process may run on,
// from eight CPUs on one fewer, at most 16.  Runs confined to the first
// one, two or three CPUs of this process (as many as it has) keep none,
// two and three; runs made to see more CPUs than the machine may have keep
// as many, or one fewer, up to 16.
TEST(ThreadEquivalence, ByDefaultAWorkerForEachCpuButTheWalksFromEightOnAtMostSixteen) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  std::vector<int> own;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &usable)) own.push_back(cpu);
  ASSERT_FALSE(own.empty());
  for (size_t confined = 1; confined <= 3 && confined <= own.size(); ++confined) {
    SCOPED_TRACE("confined to " + std::to_string(confined) + " CPUs");
    run_options opt;
    opt.preload = helper_path("preload_count_inflate.so");
    opt.cpus.assign(own.begin(), own.begin() + long(confined));
    EXPECT_EQ(workers_kept(opt), confined == 1 ? 0 : confined);
  }
  struct seen_case {
    unsigned cpus;
    unsigned long workers;
  };
  for (const seen_case &c :
       {seen_case{2, 2}, seen_case{7, 7}, seen_case{8, 7}, seen_case{16, 15}, seen_case{17, 16},
        seen_case{18, 16}, seen_case{64, 16}, seen_case{1024, 16}}) {
    SCOPED_TRACE("seeing " + std::to_string(c.cpus) + " CPUs");
    run_options opt;
    opt.preload = preload_list({"preload_count_inflate.so", "preload_cpus.so"});
    opt.env = {"CPUS_SEEN=" + std::to_string(c.cpus)};
    EXPECT_EQ(workers_kept(opt), c.workers);
  }
}

// A bad block handed to the workers, then a long run of records that hand
// them nothing: links, which the walk inflates on its own stream.  The
// fault must end the run within a bounded number of records, not when the
// walk ends: the batch that holds it is handed over once the walk has gone
// on for a batch's worth of records, and waited for once the walk has gone
// on for as many records again as the ring holds blocks (at this block
// size, while testing, six batches a worker, and four, twice as large,
// with fewer than four workers).  The walk looks at the ring every so many
// records, which may add as many to the first of these.  The interposer holds the worker's
// inflation until the walk waits for it, so that the walk always goes as
// far as it lets itself, however fast or loaded the machine: the links
// walked before the fault ends the run are a count of the walk's alone,
// and a bound twice as loose fails at every run.  The interposer also
// tells the walk's inflations from the workers'.
TEST(ThreadEquivalence, AFaultBeforeManyLinksEndsTheRunWithinBoundedRecords) {
  constexpr unsigned LINKS = 100000;
  constexpr unsigned long BATCH_RECORDS = 256;
  constexpr unsigned long LOOK_INTERVAL = 32;
  std::vector<iw::entry> entries = {iw::file("a", noise(BLOCK, 5)), iw::symlink("l0", "a")};
  for (unsigned i = 1; i < LINKS; ++i) entries.push_back(iw::file("l" + std::to_string(i), ""));
  iw::image img = iw::write_image(iw::directory("", entries));
  const iw::record link = iw::get_record(img, img.nodes.at("/l0").record);
  for (unsigned i = 1; i < LINKS; ++i) {
    const std::string path = "/l" + std::to_string(i);
    iw::set_node(img, path, iw::node_field::mode, link.mode);
    iw::set_node(img, path, iw::node_field::offset, link.offset);
    iw::set_node(img, path, iw::node_field::size, link.size);
  }
  img.bytes[iw::get32(img, img.nodes.at("/a").pointers[0]) - 1] ^= 1;
  iw::fix_crc(img);
  temp_dir dir;
  iw::save(img, dir / "img");
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    run_options opt;
    opt.preload = helper_path("preload_count_inflate.so");
    opt.env = {threads_setting(threads), "INFLATE_COUNT_REPORT=" + (dir / "all"),
               "INFLATE_WORKERS_REPORT=" + (dir / "workers"), "INFLATE_HOLD_WORKERS=1"};
    run_result r = run_vorndel({"--extract", dir / "img"}, opt);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, data_error);
    EXPECT_EQ(r.out, "");
    const unsigned long workers = std::stoul(read_file(dir / "workers"));
    const unsigned long links =
        std::stoul(read_file(dir / "all")) - workers - (threads == 1 ? 1 : 0);
    EXPECT_EQ(workers, threads == 1 ? 0u : 1u);
    // With one thread the walk inflates the bad block itself, at once.
    const unsigned long batches_per_worker = threads < 4 ? 4 : 6;
    const unsigned long bound =
        threads == 1 ? 0
                     : BATCH_RECORDS + LOOK_INTERVAL + batches_per_worker * BATCH_RECORDS * threads;
    EXPECT_LE(links, bound);
  }
}

}  // namespace
