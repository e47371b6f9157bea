// Replays the kept fuzz corpus (fuzz/corpus/, made by fuzz/campaign.sh)
// through the built program, the way the fuzz drivers ran each input: only
// testing (--extract) and extracting into a new directory, with the block
// size and verbosity that the input's selector bytes ask for.  The inputs
// of the fixcrc driver are kept with their size and CRC already repaired.
// Every run must end by itself with 0, 4 or 8, never by a signal, and say
// why when it does not pass.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../fuzz/fuzz_input.h"
#include "replayed_inputs.h"
#include "run_vorndel.h"

namespace replayed_inputs {

namespace {

std::string corpus_dir(const std::string &name) {
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/') + 1) + "../fuzz/corpus/" + name;
}

}  // namespace

std::vector<std::string> corpus_inputs(const std::string &driver) {
  const std::string dir = corpus_dir(driver);
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> corpus_options(const std::string &input, bool with_verbosity) {
  const std::string bytes = read_file(input);
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  std::vector<std::string> args;
  if (uint32_t size = fuzz_input::block_size_of(data, bytes.size())) {
    args.push_back("-b");
    args.push_back(std::to_string(size));
  }
  int verbosity = with_verbosity ? fuzz_input::verbosity_of(data, bytes.size()) : 0;
  if (verbosity > 0) args.push_back(verbosity == 1 ? "-v" : "-vv");
  return args;
}

}  // namespace replayed_inputs

namespace {

struct replay_counts {
  int runs = 0;
  int passed = 0;
  int damaged = 0;
};

void replay(const std::string &name, replay_counts &counts) {
  const std::vector<std::string> inputs = replayed_inputs::corpus_inputs(name);
  // An empty or missing corpus would make this test prove nothing.
  ASSERT_GE(inputs.size(), 10u) << replayed_inputs::corpus_dir(name);
  for (const std::string &input : inputs) {
    for (bool extract_into_directory : {false, true}) {
      temp_dir dir;
      std::vector<std::string> args = replayed_inputs::corpus_options(input, true);
      args.push_back(extract_into_directory ? "--extract=" + dir / "out" : "--extract");
      args.push_back(input);
      run_result o = run_vorndel(args, hostile_run_options());
      ++counts.runs;
      counts.passed += !o.signaled && o.status == 0;
      counts.damaged += !o.signaled && o.status == 4;
      EXPECT_EQ(hostile_run_fault(o), "")
          << input << (extract_into_directory ? " extracted" : " tested");
    }
  }
}

TEST(FuzzCorpus, EveryInputOfTheFixcrcDriverEndsByItself) {
  replay_counts counts;
  replay("fixcrc", counts);
  // The corpus reaches both verdicts: sound trees and damage in the walk.
  EXPECT_GT(counts.passed, 0);
  EXPECT_GT(counts.damaged, 0);
}

TEST(FuzzCorpus, EveryInputOfTheRawDriverEndsByItself) {
  replay_counts counts;
  replay("raw", counts);
  EXPECT_GT(counts.passed, 0);
  EXPECT_GT(counts.damaged, 0);
}

}  // namespace
