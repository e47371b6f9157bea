#ifndef QUORBIN_TESTS_REPLAYED_INPUTS_H
#define QUORBIN_TESTS_REPLAYED_INPUTS_H

// The damaged inputs that more than one test runs: the kept fuzz corpus,
// the sweeps over a small image cut short or with one byte changed, and the
// table of damage the walk must report.  Each is defined next to the test
// that checks how its runs end (fuzz_corpus_test.cpp, sweep_test.cpp,
// walk_damage_test.cpp); thread_equivalence_test.cpp runs them all again
// with several numbers of threads.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "image_writer.h"

namespace replayed_inputs {

// The inputs kept for the fuzz driver `driver` ("fixcrc" or "raw"), as
// paths, sorted.  The inputs of the fixcrc driver are kept with their size
// and CRC already repaired.
std::vector<std::string> corpus_inputs(const std::string &driver);

// The options the drivers ran `input` with: the block size its selector
// byte asks for, and its -v or -vv when `with_verbosity`.
std::vector<std::string> corpus_options(const std::string &input, bool with_verbosity);

// The image the sweeps damage: every kind of node in a few hundred bytes.
image_writer::image sweep_image(bool big_endian);

// A damaged copy of the sweep image, its `size` and CRC made consistent
// again, so that the damage reaches the walk.
struct damaged_image {
  std::string what;
  std::vector<uint8_t> bytes;
  size_t place;  // the length it was cut to, or the offset of the byte changed
};

// `img` cut to every length from none to all of it, and with each of its
// bytes changed in the lowest bit and in all of them.
std::vector<damaged_image> truncations(const image_writer::image &img);
std::vector<damaged_image> changed_bytes(const image_writer::image &img);

// The options every sweep run takes before the image.
extern const std::vector<std::string> sweep_options;

// One row of the walk-damage table.  Each runs in a directory of its own,
// on the image "img" there; "out" names the extraction directory.
struct damage_case {
  const char *name;
  std::function<image_writer::image()> make;
  std::vector<std::string> args;  // the image follows them
  int status;
  std::string err;
  std::string out = "";
  bool as_nobody = false;
  bool out_exists = false;  // "out" is made before the run
};

inline std::ostream &operator<<(std::ostream &os, const damage_case &c) { return os << c.name; }

std::vector<damage_case> walk_damage_cases();

}  // namespace replayed_inputs

#endif
