// With workers, the files of an extraction are made by a thread of their
// own while the walk goes on and makes the other nodes.  Which node fails
// must not depend on which thread got there first: a name the image gives
// twice in one directory, and the file system's last inode, fail at the
// node that fails with one thread.  An interposer holds the making of the
// file "x" up, so that the walk reaches the next node while "x" does not
// exist yet.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"
#include "tmpfs_mount.h"

namespace iw = image_writer;

namespace {

// Files in flight before "x", then "x" and `after`.
iw::image files_then(const std::vector<iw::entry> &after) {
  std::vector<iw::entry> children;
  for (int i = 0; i < 40; i++)
    children.push_back(iw::file("f" + std::to_string(i), std::string(5000, char('a' + i % 26))));
  children.push_back(iw::file("x", "held up\n"));
  children.insert(children.end(), after.begin(), after.end());
  return iw::write_image(iw::directory("", children));
}

struct creation_case {
  const char *name;
  std::vector<iw::entry> after;
  std::string err;  // of every run
  // The inodes of the tmpfs extracted onto, when they are to run out.
  unsigned inodes = 0;
};

// The runs extract onto a tmpfs: in memory a file's sync waits for nothing,
// and only there does the creator make the files.
std::string tmpfs_options(unsigned inodes) {
  return "size=16m" + (inodes != 0 ? ",nr_inodes=" + std::to_string(inodes) : std::string());
}

// Each of `runs` (arguments before the image) on `img`, in a tmpfs of
// `inodes` inodes (0: as many as it likes), with `threads` threads and
// the making of "x" held up.
std::vector<run_result> run_held_up(const iw::image &img, unsigned threads,
                                    const std::vector<std::vector<std::string>> &runs,
                                    unsigned inodes = 0,
                                    std::vector<std::pair<int, unsigned long>> limits = {}) {
  temp_dir dir;
  iw::save(img, dir / "img");
  tmpfs_mount fs(dir / "mnt", tmpfs_options(inodes));
  if (!fs.mounted()) throw std::runtime_error("no tmpfs: " + fs.error());
  run_options opt;
  opt.cwd = dir / "mnt";
  opt.env = {threads_setting(threads), "SLOW_NAME=x"};
  opt.preload = helper_path("preload_slow_create.so");
  opt.limits = std::move(limits);
  std::vector<run_result> results;
  for (std::vector<std::string> args : runs) {
    args.push_back("../img");
    results.push_back(run_vorndel(args, opt));
    EXPECT_FALSE(results.back().signaled) << describe(args);
  }
  return results;
}

TEST(CreationOrder, TheNodeThatFailsIsTheOneThatFailsWithOneThread) {
  // The tmpfs gives an inode to its root, one to the extraction directory
  // and one to every node made below: "x" takes the last.
  const unsigned last_is_x = 2 + 40 + 1;
  const std::vector<creation_case> cases = {
      {"symlink of the file's name",
       {iw::symlink("x", "target")},
       "vorndel: symlink failed: out/x: " + system_message(EEXIST) + "\n"},
      {"directory of the file's name",
       {iw::directory("x", {iw::file("inside", "in\n")})},
       "vorndel: mkdir failed: out/x: " + system_message(EEXIST) + "\n"},
      {"fifo of the file's name",
       {iw::fifo("x")},
       "vorndel: mknod failed: out/x: " + system_message(EEXIST) + "\n"},
      {"file of the file's name",
       {iw::file("x", "again\n")},
       "vorndel: cannot open out/x: " + system_message(EEXIST) + "\n"},
      {"no inode left for the symlink after it",
       {iw::symlink("y", "target")},
       "vorndel: symlink failed: out/y: " + system_message(ENOSPC) + "\n",
       last_is_x},
      {"no inode left for the directory after it",
       {iw::directory("y", {})},
       "vorndel: mkdir failed: out/y: " + system_message(ENOSPC) + "\n",
       last_is_x},
  };
  if (!running_as_root()) GTEST_SKIP() << "needs the superuser to mount a tmpfs";
  for (const creation_case &c : cases) {
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      SCOPED_TRACE(std::string(c.name) + ", " + threads_setting(threads));
      run_result r = run_held_up(files_then(c.after), threads, {{"--extract=out"}}, c.inodes)[0];
      EXPECT_EQ(r.status, 8);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(CreationOrder, DescriptorsRunOutWhereTheyRunOutWithOneThread) {
  // While "x" is held up, the walk opens directory after directory below
  // it, far more than the descriptor limit allows: the creator must still
  // have one for "x", and the walk meets the limit where it meets it with
  // one thread.
  iw::entry chain = iw::file("end", "end\n");
  for (int level = 0; level < 80; level++) chain = iw::directory("d", {chain});
  if (!running_as_root()) GTEST_SKIP() << "needs the superuser to mount a tmpfs";
  std::string one_thread;
  for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
    SCOPED_TRACE(threads_setting(threads));
    run_result r =
        run_held_up(files_then({chain}), threads, {{"--extract=out"}}, 0, {{RLIMIT_NOFILE, 64}})[0];
    EXPECT_EQ(r.status, 8);
    if (threads == 1) {
      one_thread = r.err;
      EXPECT_TRUE(std::regex_match(
          r.err, std::regex("vorndel: mkdir failed: out(/d)+: " + system_message(EMFILE) + "\n")))
          << r.err;
    } else {
      EXPECT_EQ(r.err, one_thread);
    }
  }
}

TEST(CreationOrder, AFileThatCannotBeMadeFailsBeforeItsDamagedBlocks) {
  // The name is taken by a link when the file comes to be made, and its
  // first block does not inflate: with one thread the walk never reads
  // it.  With workers the block is inflated while the making is held up.
  std::string data;
  for (int i = 0; i < 3 * 4096; i++) data += char('a' + (i * 7 + i / 13) % 26);
  std::vector<iw::entry> children;
  for (int i = 0; i < 40; i++)
    children.push_back(iw::file("f" + std::to_string(i), std::string(5000, 'f')));
  children.push_back(iw::symlink("x", "target"));
  children.push_back(iw::file("x", data));
  iw::image img = iw::write_image(iw::directory("", children));
  const iw::node_place &x = img.nodes.at("/x");
  ASSERT_EQ(x.pointers.size(), 3u) << "the file's place, not the link's";
  img.bytes[iw::get32(img, x.pointers[0]) - 1] ^= 1;
  iw::fix_crc(img);
  if (!running_as_root()) GTEST_SKIP() << "needs the superuser to mount a tmpfs";
  for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
    SCOPED_TRACE(threads_setting(threads));
    std::vector<run_result> runs = run_held_up(img, threads, {{"--extract"}, {"--extract=out"}});
    EXPECT_EQ(runs[0].status, 4);
    EXPECT_EQ(runs[0].err, "vorndel: decompression error: data error\n") << "the damage is there";
    const run_result &r = runs[1];
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "vorndel: cannot open out/x: " + system_message(EEXIST) + "\n");
  }
}

}  // namespace
