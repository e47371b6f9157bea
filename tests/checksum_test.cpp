// The checksum phase: which bytes the CRC-32 covers, how a big-endian image
// stores it, that the image is left untouched, and that the three ways of
// computing it (file mapping, anonymous mapping, chunked reads) agree.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check_state.h"
#include "image_checks.h"
#include "image_writer.h"
#include "run_vorndel.h"

namespace iw = image_writer;

namespace {

using iw::all_layouts;
using iw::describe;
using iw::layout;

const std::string crc_error = "vorndel: crc error\n";
const std::string extends_past = "vorndel: file extends past end of filesystem\n";

iw::image sound(const layout &l, uint32_t trailing = 0) {
  iw::options o = iw::options_for(l);
  o.trailing = trailing;
  return iw::write_image(iw::directory("", {iw::file("data", std::string(5000, 'x') + "tail\n"),
                                            iw::symlink("link", "data")}),
                         o);
}

uint32_t size_of(const iw::image &img) { return iw::get32(img, img.super_start + 4); }

run_result run_on(const iw::image &img, const std::string &path) {
  write_file(path, img.bytes);
  return run_vorndel({path});
}

TEST(ChecksumPhase, SoundImagesPass) {
  temp_dir dir;
  for (const layout &l : all_layouts) {
    SCOPED_TRACE(describe(l));
    run_result r = run_on(sound(l), dir / "image");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ChecksumPhase, EveryCoveredByteCounts) {
  temp_dir dir;
  for (const layout &l : all_layouts) {
    const iw::image good = sound(l);
    const uint32_t start = good.super_start, size = size_of(good);
    // Positions of the superblock that no check reads, the root record, the
    // directory entries, file data and the last covered byte.
    const std::vector<uint32_t> positions = {
        start + 12, start + 16, start + 31, start + 36,
        start + 48, start + 64, start + 76, good.nodes.at("/data").data + 9,
        size - 1};
    for (uint32_t pos : positions) {
      SCOPED_TRACE(describe(l) + ", byte " + std::to_string(pos));
      iw::image img = good;
      img.bytes[pos] ^= 0x01;
      run_result r = run_on(img, dir / "image");
      EXPECT_EQ(r.status, 4);
      EXPECT_EQ(r.err, crc_error);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(ChecksumPhase, PaddingAndBytesPastSizeAreNotCovered) {
  temp_dir dir;
  for (const layout &l : all_layouts) {
    const iw::image good = sound(l, 100);
    const uint32_t size = size_of(good);
    std::vector<uint32_t> positions = {size, size + 50, size + 99};
    if (l.pad512) positions.insert(positions.end(), {0, 4, 255, 511});
    for (uint32_t pos : positions) {
      SCOPED_TRACE(describe(l) + ", byte " + std::to_string(pos));
      iw::image img = good;
      img.bytes[pos] ^= 0xA5;
      run_result r = run_on(img, dir / "image");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, extends_past);
    }
  }
}

TEST(ChecksumPhase, StoredInTheImagesByteOrder) {
  // The CRC is computed over the bytes as stored and compared after the
  // superblock's conversion: the same value stored in the other byte order
  // is a mismatch.
  temp_dir dir;
  for (const layout &l : all_layouts) {
    SCOPED_TRACE(describe(l));
    iw::image img = sound(l);
    const uint32_t crc = iw::compute_crc(img);
    ASSERT_NE(crc, __builtin_bswap32(crc)) << "a palindromic CRC cannot tell the byte orders apart";
    const uint8_t *field = &img.bytes[img.super_start + 32];
    const uint32_t as_little =
        uint32_t(field[0]) | field[1] << 8 | field[2] << 16 | uint32_t(field[3]) << 24;
    EXPECT_EQ(as_little, l.big_endian ? __builtin_bswap32(crc) : crc);
    EXPECT_EQ(run_on(img, dir / "image").status, 0);

    iw::set_super(img, iw::super_field::crc, __builtin_bswap32(crc));
    run_result r = run_on(img, dir / "image");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, crc_error);
  }
}

TEST(ChecksumPhase, TheImageIsLeftUntouched) {
  temp_dir dir;
  const std::string path = dir / "image";
  for (const layout &l : all_layouts) {
    for (bool damaged : {false, true}) {
      SCOPED_TRACE(describe(l) + (damaged ? ", damaged" : ", sound"));
      iw::image img = sound(l, 10);
      if (damaged) img.bytes[img.super_start + 80] ^= 1;
      write_file(path, img.bytes);
      // Back-date the file, so a write in the same clock tick would show.
      const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0) << std::strerror(errno);
      struct stat before, after;
      ASSERT_EQ(::stat(path.c_str(), &before), 0);

      run_result r = run_vorndel({"-v", path});
      EXPECT_EQ(r.status, damaged ? 4 : 0);

      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_TRUE(read_file(path) == std::string(img.bytes.begin(), img.bytes.end()));
    }
  }
}

// The product's functions called in this process: the global `state` is
// set up as the run sequence would, and put back afterwards.
class ChecksumWays : public ::testing::Test {
protected:
  void SetUp() override { saved_ = state; }
  void TearDown() override {
    if (state.image_fd >= 0 && state.image_fd != saved_.image_fd) ::close(state.image_fd);
    state = saved_;
  }

  // Opens the image and fills the superblock fields as the superblock
  // phase leaves them (locate_superblock would only add its warnings).
  void open_image(const iw::image &img, const std::string &path) {
    if (state.image_fd >= 0 && state.image_fd != saved_.image_fd) ::close(state.image_fd);
    write_file(path, img.bytes);
    path_ = path;
    state.image_path = path_.c_str();
    state.image_path_shown = path_.c_str();
    state.image_fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(state.image_fd, 0) << std::strerror(errno);
    // As the program notes it when it opens the image.
    struct stat status;
    ASSERT_EQ(::fstat(state.image_fd, &status), 0) << std::strerror(errno);
    note_image_status(status, static_cast<uint64_t>(status.st_size));
    std::memcpy(&state.super, img.bytes.data() + img.super_start, sizeof state.super);
    if (img.opts.big_endian) super_to_host(&state.super);
    state.super_start = img.super_start;
    state.big_endian = img.opts.big_endian;
    ASSERT_EQ(state.super.magic, IMAGE_MAGIC);
    ASSERT_EQ(state.super.size, size_of(img));
  }

  // Each way computes `want`.  A way ends the process when the image
  // cannot be read, so each runs in a child of its own and answers with its
  // status: 0 the CRC is `want`, 1 the way was refused, 2 another CRC.
  void expect_three_ways(uint32_t want) {
    EXPECT_EXIT(
        {
          uint32_t crc = ~want;
          std::_Exit(!crc_by_file_mapping(&crc) ? 1 : crc == want ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << "file mapping";
    EXPECT_EXIT(
        {
          uint32_t crc = ~want;
          std::_Exit(!crc_by_anonymous_mapping(&crc) ? 1 : crc == want ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << "anonymous mapping";
    EXPECT_EXIT(
        {
          uint32_t crc = ~want;
          crc_by_chunks(&crc);
          std::_Exit(crc == want ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << "chunks";
  }

  // The whole check returns only when the stored CRC is right.
  void expect_verified() {
    EXPECT_EXIT(
        {
          verify_image_crc();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }

private:
  check_state saved_;
  std::string path_;
};

// A superblock with an empty root, then patterned bytes up to `covered`
// bytes from the superblock and `extra` more past `size`; the padding is
// patterned too, so that covering it would show.
iw::image of_covered_length(const layout &l, uint32_t covered, uint32_t extra) {
  iw::image img = iw::write_image(iw::directory("", {}), iw::options_for(l));
  const uint32_t start = img.super_start;
  img.bytes.resize(start + covered + extra);
  for (size_t i = 0; i < img.bytes.size(); ++i)
    if (i < start || i >= start + 76) img.bytes[i] = uint8_t(i * 131 + 7 + i / 251);
  iw::set_super(img, iw::super_field::size, start + covered);
  iw::fix_crc(img);
  return img;
}

TEST_F(ChecksumWays, AgreeWithTheWriterForEveryCoveredLength) {
  temp_dir dir;
  const uint32_t covered_lengths[] = {76, 1000, 4095, 4096, 4097, 8191, 8192, 8193, 12300};
  const uint32_t extras[] = {0, 1, 4096, 5003};
  for (const layout &l : all_layouts) {
    for (uint32_t covered : covered_lengths) {
      for (uint32_t extra : extras) {
        SCOPED_TRACE(describe(l) + ", " + std::to_string(covered) + " bytes covered, " +
                     std::to_string(extra) + " past size");
        const iw::image img = of_covered_length(l, covered, extra);
        open_image(img, dir / "image");
        if (HasFatalFailure()) return;
        EXPECT_EQ(state.super.crc, iw::compute_crc(img));
        expect_three_ways(iw::compute_crc(img));
        expect_verified();
        run_result r = run_vorndel({dir / "image"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, extra > 0 ? extends_past : "");
      }
    }
  }
}

TEST_F(ChecksumWays, TheStoredFieldDoesNotEnterTheComputation) {
  temp_dir dir;
  for (const layout &l : all_layouts) {
    for (uint32_t stored : {0u, 0xFFFFFFFFu, 0x12345678u}) {
      SCOPED_TRACE(describe(l) + ", stored " + std::to_string(stored));
      iw::image img = of_covered_length(l, 4097, 3);
      const uint32_t want = iw::compute_crc(img);
      iw::set_super(img, iw::super_field::crc, stored);
      EXPECT_EQ(iw::compute_crc(img), want);
      open_image(img, dir / "image");
      if (HasFatalFailure()) return;
      expect_three_ways(want);
      EXPECT_EXIT(verify_image_crc(), ::testing::ExitedWithCode(4), "crc error\n");
    }
  }
}

}  // namespace
