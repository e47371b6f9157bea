// Faults of the machine rather than of the image: a filesystem that fills
// up under the extraction, standard streams that cannot be delivered, and
// an extraction directory whose parent refuses it.  Each must end the run
// with the status of its class and a message that names the path.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"
#include "tmpfs_mount.h"

namespace {

namespace iw = image_writer;
using stream = run_options::stream_mode;

std::string save_image(const temp_dir &dir, const std::string &name, const iw::image &img) {
  const std::string path = dir / name;
  iw::save(img, path);
  return path;
}

#define MOUNT_OR_SKIP(fs)                                                                          \
  do {                                                                                             \
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount a tmpfs";                         \
    if (!(fs).mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << (fs).error();                 \
  } while (0)

TEST(MachineFaults, ExtractionOntoAFullOrFailingFilesystem) {
  // Each tree meets a full tmpfs at its last entry: the data blocks
  // (16 KiB of room for a 256 KiB file) or the inodes (the mount's root,
  // the extraction directory and "a" use up three); or a disk that fails
  // to write the last file back when it is synced.  However late the
  // first file's data is written, the last file's must not take its room
  // first: the fault is where the one-thread walk meets it.
  struct full_case {
    const char *what;
    const char *options;
    iw::entry last;
    const char *message;  // up to the path
    int error = ENOSPC;
    bool failing_sync = false;
    bool first_written_late = false;
  };
  const std::vector<full_case> cases = {
      {"no room for data", "size=16k", iw::file("big", noise(256 * 1024)), "write failed: "},
      {"no room for data, the first file written late", "size=16k",
       iw::file("big", noise(256 * 1024)), "write failed: ", ENOSPC, false, true},
      {"no inode for a file", "size=64k,nr_inodes=3", iw::file("big", "x"), "cannot open "},
      {"no inode for a directory", "size=64k,nr_inodes=3", iw::directory("big", {}),
       "mkdir failed: "},
      {"no inode for a link", "size=64k,nr_inodes=3", iw::symlink("big", "a"), "symlink failed: "},
      {"no inode for a FIFO", "size=64k,nr_inodes=3", iw::fifo("big"), "mknod failed: "},
      {"sync fails", "size=64k", iw::file("big", "data\n"), "write failed: ", EIO, true},
  };
  for (const full_case &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string image = save_image(
        dir, "full.img", iw::write_image(iw::directory("", {iw::file("a", "first\n"), c.last})));
    tmpfs_mount fs(dir / "mnt", c.options);
    MOUNT_OR_SKIP(fs);
    const std::string out = dir / "mnt/out";

    run_options opt;
    if (c.failing_sync) {
      opt.preload = helper_path("preload_read_fail.so");
      opt.env = {"READ_FAIL_SYNC=" + out + "/big"};
    }
    if (c.first_written_late) {
      opt.preload = helper_path("preload_write_fail.so");
      opt.env = {"WRITE_LATE_PATH=" + out + "/a", "VORNDEL_THREADS=8"};
    }
    run_result r = run_vorndel({"--extract=" + out, image}, opt);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "vorndel: " + std::string(c.message) + out +
                         "/big: " + system_message(c.error) + "\n");
    EXPECT_EQ(r.out, "");
    // What came before the fault stays as it was made.
    EXPECT_EQ(read_file(out + "/a"), "first\n");
  }
}

TEST(MachineFaults, UndeliverableVerboseOutputOfAnExtraction) {
  // With -v the listing fits one stdio buffer and is lost at exit, where
  // the failing flush gives the reason.  With -v twice a 1 MiB file traces
  // 256 blocks, far more than a buffer, so writes already fail during the
  // walk: the stream's error indicator tells of it at exit, without a
  // reason.  Either way the walk goes on and only the status changes.
  temp_dir dir;
  const std::string data = noise(1024 * 1024);
  const std::string sound =
      save_image(dir, "sound.img", iw::write_image(iw::directory("", {iw::file("big", data)})));
  const std::string damaged =
      save_image(dir, "damaged.img",
                 iw::write_image(iw::directory("", {iw::file("big", data), iw::file("a/b", "x")})));

  struct out_case {
    const char *what;
    std::string image;
    const char *verbose;
    stream out;
    int status;
    std::string err;  // "@" stands for the extraction directory
  };
  const std::string lost_at_exit = "vorndel: write error: " + system_message(ENOSPC) + "\n";
  const std::string lost_while_running = "vorndel: write error\n";
  const std::string invalid = "vorndel: invalid filename: @/a/b\n";
  const std::vector<out_case> cases = {
      {"listing to a full device", sound, "-v", stream::dev_full, 1, lost_at_exit},
      {"listing and damage to a full device", damaged, "-v", stream::dev_full, 1,
       invalid + lost_at_exit},
      {"block trace to a full device", sound, "-vv", stream::dev_full, 1, lost_while_running},
      {"block trace and damage to a full device", damaged, "-vv", stream::dev_full, 1,
       invalid + lost_while_running},
      {"listing to a closed descriptor", sound, "-v", stream::closed, 0, ""},
      {"block trace to a closed descriptor", sound, "-vv", stream::closed, 0, ""},
      {"damage with a closed descriptor", damaged, "-vv", stream::closed, 4, invalid},
  };
  for (const out_case &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir work;
    const std::string out = work / "out";
    run_options opt;
    opt.out = c.out;
    run_result r = run_vorndel({c.verbose, "--extract=" + out, c.image}, opt);
    std::string expected = c.err;
    for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, out);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, expected);
    // The lost output costs nothing of the extraction.
    EXPECT_EQ(read_file(out + "/big"), data);
    EXPECT_EQ(names_in(out), std::set<std::string>{"big"});
  }
}

TEST(MachineFaults, UndeliverableStandardErrorOfAnExtraction) {
  // Whatever the run would have ended with, a diagnostic that could not be
  // delivered turns it into 1, and nothing else is printed.
  temp_dir dir;
  const std::string damaged =
      save_image(dir, "damaged.img",
                 iw::write_image(iw::directory("", {iw::file("f", "x"), iw::file("..", "x")})));
  iw::options trailing;
  trailing.trailing = 4096;
  const std::string warned = save_image(
      dir, "trailing.img", iw::write_image(iw::directory("", {iw::file("f", "x")}), trailing));
  ASSERT_EQ(mkdir((dir / "taken").c_str(), 0755), 0);

  struct err_case {
    const char *what;
    std::string image;
    std::string extract_dir;
    bool passes;  // the check itself succeeds
  };
  const std::vector<err_case> cases = {
      {"damage found by the walk (status 4)", damaged, dir / "out1", false},
      {"extraction directory already there (status 8)", warned, dir / "taken", false},
      {"a warning on a run that passes (status 0)", warned, dir / "out2", true},
  };
  for (const err_case &c : cases) {
    SCOPED_TRACE(c.what);
    run_options opt;
    opt.err = stream::dev_full;
    run_result r = run_vorndel({"-v", "--extract=" + c.extract_dir, c.image}, opt);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 1);
    // Standard output still carries the listing up to the end.
    EXPECT_EQ(r.out.rfind("cramfs endianness is little\nd 0755 ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(":0   " + c.extract_dir + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.image + ": OK\n") != std::string::npos, c.passes) << r.out;
    EXPECT_EQ(names_in(c.extract_dir), c.passes || c.image == damaged ? std::set<std::string>{"f"}
                                                                      : std::set<std::string>{});
  }
}

TEST(MachineFaults, ParentOfTheExtractionDirectoryRefusesIt) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run as nobody and to mount";
  temp_dir dir;
  // nobody must reach the image and the parent, only not write there.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string image =
      save_image(dir, "sound.img", iw::write_image(iw::directory("", {iw::file("f", "data\n")})));
  ASSERT_EQ(mkdir((dir / "rootowned").c_str(), 0755), 0);

  {
    SCOPED_TRACE("parent owned by root, run as nobody");
    const std::string out = dir / "rootowned/out";
    run_options opt;
    opt.as_nobody = true;
    run_result r = run_vorndel({"--extract=" + out, image}, opt);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "vorndel: mkdir failed: " + out + ": " + system_message(EACCES) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(names_in(dir / "rootowned").empty());
  }
  {
    SCOPED_TRACE("parent on a read-only filesystem, run as root");
    tmpfs_mount fs(dir / "ro", "size=16k", MS_RDONLY);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << fs.error();
    const std::string out = dir / "ro/out";
    run_result r = run_vorndel({"--extract=" + out, image});
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "vorndel: mkdir failed: " + out + ": " + system_message(EROFS) + "\n");
    EXPECT_TRUE(names_in(dir / "ro").empty());
  }
}

}  // namespace
