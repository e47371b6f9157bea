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
// 8, so that the interleavings differ, and so are images made for where the
// parallel walk is most at risk: faults of every kind behind a bad block,
// read failures and an image that shrinks while blocks are in flight, more
// blocks in flight than the workers' batches hold.  With -v, and while
// extracting, the walk inflates every block itself; a few such runs show
// that those match too.

#include <gtest/gtest.h>

#include <fcntl.h>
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

#include "image_writer.h"
#include "replayed_inputs.h"
#include "run_vorndel.h"

namespace iw = image_writer;

namespace {

const unsigned THREAD_COUNTS[] = {2, 3, 8};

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
  opt.limits.erase(std::remove_if(opt.limits.begin(), opt.limits.end(),
                                  [](const std::pair<int, unsigned long> &l) { return l.first == RLIMIT_AS; }),
                   opt.limits.end());
#endif
  return opt;
}

std::string threads_setting(unsigned threads) { return "VORNDEL_THREADS=" + std::to_string(threads); }

// How the run with `threads` threads ended otherwise than the one-thread
// run, or "" when it did not.
std::string difference(const run_result &one, const run_result &many, unsigned threads) {
  std::string how;
  if (many.timed_out) how += "; killed after running past its time limit";
  if (many.status != one.status)
    how += "; status " + std::to_string(many.status) + " instead of " + std::to_string(one.status);
  if (many.err != one.err) how += "; standard error\n" + many.err + "instead of\n" + one.err;
  if (many.out != one.out) how += "; standard output\n" + many.out + "instead of\n" + one.out;
  return how.empty() ? "" : "with " + std::to_string(threads) + " threads" + how;
}

// The runs of many inputs, and how the first few that differed did.
struct comparison {
  int inputs = 0;
  int damaged = 0;  // status 4 with one thread
  std::vector<std::string> differences;
};

// Runs `run` with one thread and then with each of THREAD_COUNTS, given
// the VORNDEL_THREADS entry for the environment; notes how any of them
// ended otherwise than the first.  Returns the one-thread run.
run_result compare(const std::string &what, const std::function<run_result(const std::string &)> &run,
                   comparison &c) {
  const run_result one = run(threads_setting(1));
  ++c.inputs;
  c.damaged += !one.signaled && one.status == 4;
  if ((one.timed_out || one.signaled) && c.differences.size() < 20)
    c.differences.push_back(what + ": the one-thread run " + hostile_run_fault(one));
  for (unsigned threads : THREAD_COUNTS) {
    std::string how = difference(one, run(threads_setting(threads)), threads);
    if (!how.empty() && c.differences.size() < 20) c.differences.push_back(what + ": " + how);
  }
  return one;
}

void expect_no_differences(const comparison &c) {
  for (const std::string &d : c.differences) ADD_FAILURE() << d;
}

// Compares the runs of `args` followed by the hostile image `path`.
run_result compare_runs(const std::string &what, std::vector<std::string> args, const std::string &path,
                        comparison &c) {
  args.push_back(path);
  const run_options opt = captured_hostile_run();
  return compare(
      what,
      [&](const std::string &threads) {
        run_options o = opt;
        o.env.push_back(threads);
        return run_vorndel(args, o);
      },
      c);
}

// The kept fuzz corpus, each input only tested, with the block size its
// selector byte asks for but never with its -v: the selector's verbosity
// would put most of the corpus on the one-thread path.
void compare_corpus(const std::string &driver) {
  const std::vector<std::string> inputs = replayed_inputs::corpus_inputs(driver);
  ASSERT_GE(inputs.size(), 10u) << driver;
  comparison c;
  for (const std::string &input : inputs) {
    std::vector<std::string> args = replayed_inputs::corpus_options(input, false);
    args.push_back("--extract");
    compare_runs(input, args, input, c);
  }
  expect_no_differences(c);
  EXPECT_EQ(c.inputs, int(inputs.size()));
  EXPECT_GT(c.damaged, 0);
}

TEST(ThreadEquivalence, FuzzCorpusOfTheFixcrcDriver) { compare_corpus("fixcrc"); }
TEST(ThreadEquivalence, FuzzCorpusOfTheRawDriver) { compare_corpus("raw"); }

// The sweeps over the small image, every image of them, in shards that
// ctest runs side by side: shard k of SWEEP_SHARDS takes every
// SWEEP_SHARDS-th image from the k-th on.
constexpr int SWEEP_SHARDS = 3;

struct sweep_shard {
  bool big_endian;
  bool truncated;  // the truncations, else the changed bytes
  int shard;
};

std::ostream &operator<<(std::ostream &os, const sweep_shard &s) {
  return os << (s.big_endian ? "big-endian " : "little-endian ") << (s.truncated ? "truncations" : "changed bytes")
            << ", shard " << s.shard;
}

class ThreadEquivalenceOfSweep : public ::testing::TestWithParam<sweep_shard> {};

TEST_P(ThreadEquivalenceOfSweep, EveryImage) {
  const sweep_shard &s = GetParam();
  const iw::image img = replayed_inputs::sweep_image(s.big_endian);
  const std::vector<replayed_inputs::damaged_image> images =
      s.truncated ? replayed_inputs::truncations(img) : replayed_inputs::changed_bytes(img);
  temp_dir dir;
  const std::string path = dir / "image";
  comparison c;
  for (size_t i = size_t(s.shard); i < images.size(); i += SWEEP_SHARDS) {
    write_file(path, images[i].bytes);
    compare_runs(images[i].what, replayed_inputs::sweep_options, path, c);
  }
  expect_no_differences(c);
  EXPECT_EQ(c.inputs, int((images.size() - size_t(s.shard) + SWEEP_SHARDS - 1) / SWEEP_SHARDS));
  EXPECT_GT(c.damaged, c.inputs / 4);
}

std::vector<sweep_shard> sweep_shards() {
  std::vector<sweep_shard> shards;
  for (bool big_endian : {false, true})
    for (bool truncated : {true, false})
      for (int shard = 0; shard < SWEEP_SHARDS; ++shard) shards.push_back({big_endian, truncated, shard});
  return shards;
}

INSTANTIATE_TEST_SUITE_P(Sweep, ThreadEquivalenceOfSweep, ::testing::ValuesIn(sweep_shards()),
                         [](const ::testing::TestParamInfo<sweep_shard> &info) {
                           const sweep_shard &s = info.param;
                           return std::string(s.big_endian ? "big_endian" : "little_endian") +
                                  (s.truncated ? "_truncated_" : "_changed_bytes_") + std::to_string(s.shard);
                         });

// Every row of the walk-damage table, each run in a fresh directory, as
// that table's own test runs it.
class ThreadEquivalenceOfWalkDamage : public ::testing::TestWithParam<replayed_inputs::damage_case> {};

TEST_P(ThreadEquivalenceOfWalkDamage, EveryRow) {
  const replayed_inputs::damage_case &row = GetParam();
  if (row.as_nobody && !running_as_root()) GTEST_SKIP() << "running as nobody needs the superuser";
  const iw::image img = row.make();
  comparison c;
  const run_result one = compare(
      row.name,
      [&](const std::string &threads) {
        temp_dir dir;
        if (chmod(dir.path().c_str(), 0777) != 0) throw std::runtime_error("chmod " + dir.path());
        iw::save(img, dir / "img");
        if (row.out_exists && mkdir((dir / "out").c_str(), 0755) != 0) throw std::runtime_error("mkdir out");
        run_options opt;
        opt.cwd = dir.path();
        opt.as_nobody = row.as_nobody;
        opt.env.push_back(threads);
        std::vector<std::string> args = row.args;
        args.push_back("img");
        return run_vorndel(args, opt);
      },
      c);
  expect_no_differences(c);
  EXPECT_EQ(one.status, row.status);
  EXPECT_EQ(one.err, row.err);
}

INSTANTIATE_TEST_SUITE_P(Walk, ThreadEquivalenceOfWalkDamage, ::testing::ValuesIn(replayed_inputs::walk_damage_cases()),
                         [](const ::testing::TestParamInfo<replayed_inputs::damage_case> &info) {
                           return std::string(info.param.name);
                         });

// Images made for the parallel walk: FILES files of four stored blocks in
// two directories, more stored data than the workers' batches hold at 8
// threads, then a symbolic link and a directory with one more file.
constexpr uint32_t BLOCK = 4096;
constexpr int FILES = 200;

// File i holds 3 whole blocks and 10 + i bytes: made to claim a fourth
// whole block, it fails with a message that names it by that length.
std::string file_name(int i) { return (i < FILES / 2 ? "/a/f" : "/b/f") + std::to_string(i); }

const iw::image &many_files() {
  static const iw::image img = [] {
    std::vector<iw::entry> a, b;
    for (int i = 0; i < FILES; ++i)
      (i < FILES / 2 ? a : b).push_back(iw::file(file_name(i).substr(3), noise(3 * BLOCK + 10 + i, uint32_t(i + 1))));
    return iw::write_image(iw::directory("", {iw::directory("a", a), iw::directory("b", b), iw::symlink("l", "b/f100"),
                                              iw::directory("z", {iw::file("end", "end\n")})}));
  }();
  return img;
}

// A change made to the image before it is saved.
using fault = std::function<void(iw::image &)>;

fault claims_whole_block(int i) {
  return [i](iw::image &img) { iw::set_node(img, file_name(i), iw::node_field::size, 4 * BLOCK); };
}
std::string whole_block_message(int i) { return "vorndel: non-block (" + std::to_string(10 + i) + ") bytes\n"; }

// The last byte of the Adler-32 trailer of block `block` of file i.
fault corrupt_block(int i, int block) {
  return [i, block](iw::image &img) { img.bytes[iw::get32(img, img.nodes.at(file_name(i)).pointers[block]) - 1] ^= 1; };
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

fault set(const std::string &path, iw::node_field field, uint32_t value) {
  return [=](iw::image &img) { iw::set_node(img, path, field, value); };
}

// The stored target of the link no longer inflates.
void corrupt_link(iw::image &img) { img.bytes[iw::get32(img, img.nodes.at("/l").data) - 1] ^= 1; }

// The stated size falls 4 bytes short of the last file's data, which the
// bounds after the walk refuse.
void size_short_of_the_data(iw::image &img) {
  iw::set_super(img, iw::super_field::size, iw::get32(img, img.nodes.at("/z/end").pointers.back()) - 4);
}

// The first byte of the window the walk reads file i's blocks from.
uint32_t window_of(const iw::image &img, int i) { return img.nodes.at(file_name(i)).data / (2 * BLOCK) * (2 * BLOCK); }

struct parallel_case {
  const char *name;
  std::vector<fault> faults;
  std::vector<std::string> args;  // the image follows them
  int status;
  std::string err;
  // Entries for the environment given the image's path and the image;
  // an interposer that acts on the run.
  std::function<std::vector<std::string>(const std::string &, const iw::image &)> env = nullptr;
  std::string preload = "";
};

std::ostream &operator<<(std::ostream &os, const parallel_case &c) { return os << c.name; }

const std::vector<std::string> testing_only = {"--extract"};

std::vector<std::string> read_fail_from_file_150(const std::string &path, const iw::image &img) {
  return {"READ_FAIL_IMAGE=" + path, "READ_FAIL_FROM=" + std::to_string(window_of(img, 150))};
}

// Before the walk's first read the image is cut to half its length; the
// walk finds out at the first window past it.
std::vector<std::string> truncated_under_the_walk(const std::string &path, const iw::image &img) {
  return {"CHANGE_IMAGE=" + path, "CHANGE_BEFORE=read", "CHANGE_READ_SIZE=" + std::to_string(4 * BLOCK),
          "CHANGE_TRUNCATE=" + std::to_string(img.bytes.size() / 2), "CHANGE_REPORT=" + path + ".changed"};
}

std::vector<parallel_case> parallel_cases() {
  // Said of the image's length before any walk.
  const std::string past_the_end = "vorndel: file extends past end of filesystem\n";
  const std::string read_failed = "vorndel: read romfs failed: " + system_message(EIO) +
                                  "\nvorndel: img could not be read completely: not verified\n";
  return {
      {"sound", {}, testing_only, 0, ""},
      {"sound_listed", {}, {"-v", "--extract"}, 0, ""},
      {"sound_extracted", {}, {"--extract=out"}, 0, ""},
      // Bad blocks behind a bad block.
      {"short_block_then_short_block", {claims_whole_block(30), claims_whole_block(150)}, testing_only, 4,
       whole_block_message(30)},
      {"corrupt_block_then_short_block", {corrupt_block(30, 1), claims_whole_block(150)}, testing_only, 4,
       data_error},
      {"short_block_then_corrupt_block", {claims_whole_block(30), corrupt_block(150, 0)}, testing_only, 4,
       whole_block_message(30)},
      {"cut_block_then_corrupt_block", {cut_last_block(30), corrupt_block(31, 0)}, testing_only, 4, buffer_error},
      {"short_block_then_cut_block_listed", {claims_whole_block(30), cut_last_block(31)}, {"-v", "--extract"}, 4,
       whole_block_message(30)},
      {"short_block_then_cut_block_extracted", {claims_whole_block(30), cut_last_block(31)}, {"--extract=out"}, 4,
       whole_block_message(30)},
      // The walk's own faults behind a bad block, and alone.
      {"last_block_corrupt_then_link_without_size",
       {corrupt_block(FILES - 1, 3), set("/l", iw::node_field::size, 0)}, testing_only, 4, data_error},
      {"link_without_size", {set("/l", iw::node_field::size, 0)}, testing_only, 4,
       "vorndel: symbolic link has zero size\n"},
      {"short_block_then_link_not_inflating", {claims_whole_block(FILES - 1), corrupt_link}, testing_only, 4,
       whole_block_message(FILES - 1)},
      {"link_not_inflating", {corrupt_link}, testing_only, 4, data_error},
      {"short_block_then_directory_fault", {claims_whole_block(120), set("/z", iw::node_field::offset, 0)},
       testing_only, 4, whole_block_message(120)},
      {"directory_fault", {set("/z", iw::node_field::offset, 0)}, testing_only, 4,
       "vorndel: directory inode has zero offset and non-zero size: /z\n"},
      {"short_block_then_empty_name", {claims_whole_block(FILES - 2), set("/z/end", iw::node_field::name_length, 0)},
       testing_only, 4, whole_block_message(FILES - 2)},
      {"empty_name", {set("/z/end", iw::node_field::name_length, 0)}, testing_only, 4,
       "vorndel: filename length is zero\n"},
      {"short_block_then_layout_fault", {claims_whole_block(100), size_short_of_the_data}, testing_only, 4,
       past_the_end + whole_block_message(100)},
      {"layout_fault", {size_short_of_the_data}, testing_only, 4, past_the_end + "vorndel: invalid file data offset\n"},
      // Reads that fail, and an image that shrinks, with blocks in flight.
      {"short_block_then_read_failure", {claims_whole_block(30)}, testing_only, 4, whole_block_message(30),
       read_fail_from_file_150, "preload_read_fail.so"},
      {"read_failure", {}, testing_only, 8, read_failed, read_fail_from_file_150, "preload_read_fail.so"},
      {"short_block_then_truncated_image", {claims_whole_block(30)}, testing_only, 4, whole_block_message(30),
       truncated_under_the_walk, "preload_change_image.so"},
      {"truncated_image", {}, testing_only, 8, "vorndel: img changed while it was checked\n",
       truncated_under_the_walk, "preload_change_image.so"},
  };
}

class ThreadEquivalenceOfParallelWalk : public ::testing::TestWithParam<parallel_case> {};

TEST_P(ThreadEquivalenceOfParallelWalk, FirstFaultInWalkOrder) {
  const parallel_case &c = GetParam();
#ifdef EQUIVALENCE_TSAN
  // This interposer also wraps mmap, which ThreadSanitizer's runtime calls
  // while it starts, before it can serve the interposer's own lookups: the
  // program dies before main.
  if (c.preload == "preload_change_image.so") GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  iw::image img = many_files();
  for (const fault &f : c.faults) f(img);
  iw::fix_crc(img);
  comparison compared;
  const run_result one = compare(
      c.name,
      [&](const std::string &threads) {
        temp_dir dir;
        iw::save(img, dir / "img");
        run_options opt;
        opt.cwd = dir.path();
        opt.env = {threads};
        if (c.env) {
          const std::vector<std::string> env = c.env(dir / "img", img);
          opt.env.insert(opt.env.end(), env.begin(), env.end());
        }
        if (!c.preload.empty()) opt.preload = helper_path(c.preload);
        std::vector<std::string> args = c.args;
        args.push_back("img");
        run_result r = run_vorndel(args, opt);
        // A change that did not happen would prove nothing.
        if (c.preload == "preload_change_image.so") {
          EXPECT_EQ(read_file(dir / "img.changed"), "changed before read\n");
        }
        return r;
      },
      compared);
  expect_no_differences(compared);
  EXPECT_EQ(one.status, c.status);
  EXPECT_EQ(one.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Walk, ThreadEquivalenceOfParallelWalk, ::testing::ValuesIn(parallel_cases()),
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
  };
  for (const worker_case &c : cases) {
    temp_dir dir;
    iw::save(c.img, dir / "img");
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      for (const char *verbose : {"", "-v", "-vv"}) {
        for (bool extracted : {false, true}) {
          SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(threads) + " threads " + verbose +
                       (extracted ? " extracted" : ""));
          run_options opt;
          opt.preload = helper_path("preload_count_inflate.so");
          opt.env = {threads_setting(threads), "INFLATE_WORKERS_REPORT=" + (dir / "workers")};
          std::vector<std::string> args = c.args;
          if (*verbose != '\0') args.insert(args.begin(), verbose);
          if (extracted) {
            std::replace(args.begin(), args.end(), std::string("--extract"), "--extract=" + (dir / "out"));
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

}  // namespace
