// A deterministic sweep over every way a small sound image can be cut short
// or have one byte changed.  Every damaged image gets a consistent `size`
// and CRC (as the fuzz driver gives its inputs), so the damage reaches the
// walk, and is only tested (--extract).  Whatever the damage, the run must
// end by itself with 0, 4 or 8, never by a signal, and say why when it
// does not pass.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image_writer.h"
#include "replayed_inputs.h"
#include "run_vorndel.h"

namespace iw = image_writer;

namespace replayed_inputs {

// Every kind of node, a nested and an empty directory, an empty file and a
// file of two blocks whose first is a hole, in a few hundred bytes.
iw::image sweep_image(bool big_endian) {
  iw::options opts;
  opts.big_endian = big_endian;
  iw::entry owned = iw::file("o", "owned\n", 04755);
  owned.uid = 7;
  owned.gid = 8;
  return iw::write_image(iw::directory("",
                                       {
                                           iw::directory("d", {owned, iw::symlink("up", "../h")}),
                                           iw::directory("x", {}),
                                           iw::file("e", ""),
                                           iw::file("h", std::string(4096, '\0') + "tail\n"),
                                           iw::symlink("l", "d/o"),
                                           iw::device("c", false, 0x10042C),
                                           iw::device("b", true, 0x801),
                                           iw::fifo("p"),
                                           iw::socket("s"),
                                       }),
                         opts);
}

namespace {

damaged_image consistent(std::vector<uint8_t> bytes, const std::string &what, size_t place) {
  iw::fix_crc(bytes.data(), bytes.size());
  return {what, std::move(bytes), place};
}

}  // namespace

std::vector<damaged_image> truncations(const iw::image &img) {
  std::vector<damaged_image> images;
  for (size_t length = 0; length <= img.bytes.size(); ++length)
    images.push_back(
        consistent(std::vector<uint8_t>(img.bytes.begin(), img.bytes.begin() + long(length)),
                   "cut to " + std::to_string(length) + " bytes", length));
  return images;
}

std::vector<damaged_image> changed_bytes(const iw::image &img) {
  std::vector<damaged_image> images;
  // The lowest bit nudges a length or an offset by one; the complement
  // makes it huge or wraps it.
  for (uint8_t change : {uint8_t(0x01), uint8_t(0xFF)}) {
    for (size_t at = 0; at < img.bytes.size(); ++at) {
      std::vector<uint8_t> bytes = img.bytes;
      bytes[at] ^= change;
      images.push_back(consistent(
          std::move(bytes), "byte " + std::to_string(at) + " ^ " + std::to_string(change), at));
    }
  }
  return images;
}

const std::vector<std::string> sweep_options = {"-b", "4096", "--extract"};

}  // namespace replayed_inputs

namespace {

using replayed_inputs::sweep_image;

struct sweep_result {
  int runs = 0;
  int passed = 0;   // status 0
  int damaged = 0;  // status 4
  std::vector<std::string> faults;
};

// Checks the damaged images and records how their runs ended.
void check(const temp_dir &dir, const std::vector<replayed_inputs::damaged_image> &images,
           sweep_result &sweep) {
  const std::string path = dir / "image";
  std::vector<std::string> args = replayed_inputs::sweep_options;
  args.push_back(path);
  for (const replayed_inputs::damaged_image &damaged : images) {
    write_file(path, damaged.bytes);
    run_result o = run_vorndel(args, hostile_run_options());
    ++sweep.runs;
    sweep.passed += !o.signaled && o.status == 0;
    sweep.damaged += !o.signaled && o.status == 4;
    std::string fault = hostile_run_fault(o);
    if (!fault.empty() && sweep.faults.size() < 20)
      sweep.faults.push_back(damaged.what + ": " + fault);
  }
}

void expect_no_faults(const sweep_result &sweep) {
  for (const std::string &fault : sweep.faults) ADD_FAILURE() << fault;
}

void sweep_truncations(bool big_endian) {
  temp_dir dir;
  const iw::image img = sweep_image(big_endian);
  ASSERT_LT(img.bytes.size(), 1024u);
  sweep_result sweep;
  check(dir, replayed_inputs::truncations(img), sweep);
  expect_no_faults(sweep);
  // The whole image passes, and cutting it short is noticed: at least
  // every length that leaves no superblock is damage.
  EXPECT_EQ(sweep.runs, int(img.bytes.size()) + 1);
  EXPECT_GE(sweep.passed, 1);
  EXPECT_GE(sweep.damaged, 76);
}

void sweep_changed_bytes(bool big_endian) {
  temp_dir dir;
  const iw::image img = sweep_image(big_endian);
  ASSERT_LT(img.bytes.size(), 1024u);
  sweep_result sweep;
  check(dir, replayed_inputs::changed_bytes(img), sweep);
  expect_no_faults(sweep);
  EXPECT_EQ(sweep.runs, 2 * int(img.bytes.size()));
  EXPECT_GT(sweep.damaged, int(img.bytes.size()) / 4);
}

TEST(Sweep, SoundImagesPass) {
  temp_dir dir;
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    iw::image img = sweep_image(big_endian);
    const std::string path = dir / "image";
    iw::save(img, path);
    std::vector<std::string> args = replayed_inputs::sweep_options;
    args.push_back(path);
    run_result o = run_vorndel(args, hostile_run_options());
    EXPECT_EQ(hostile_run_fault(o), "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
  }
}

TEST(Sweep, EveryTruncationOfALittleEndianImage) { sweep_truncations(false); }
TEST(Sweep, EveryTruncationOfABigEndianImage) { sweep_truncations(true); }
TEST(Sweep, EveryChangedByteOfALittleEndianImage) { sweep_changed_bytes(false); }
TEST(Sweep, EveryChangedByteOfABigEndianImage) { sweep_changed_bytes(true); }

}  // namespace
