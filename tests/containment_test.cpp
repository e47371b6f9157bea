// Extraction stays inside its directory whatever the image says.  Hostile
// trees name entries with "/", "." or "..", plant a link and then a node of
// the same name, or repeat a name; the extraction directory sits alone in
// a folder next to an "outside" folder with a file and a directory that
// links point to.  After every run the folder holds nothing but the
// extraction directory and nothing outside it has changed: the checker
// never creates, truncates, writes or gives attributes through a link,
// with one thread or with workers writing the files it made.

#include <gtest/gtest.h>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"
#include "trees.h"

namespace {

namespace iw = image_writer;

// A file and an empty directory that links in the images point to, with
// times far in the past so that any touch shows; "absent" is a name that
// must stay free.
struct outside_world {
  std::string top, dir, victim, folder, absent;
};

// The outside folder in full but for access times, and the names beside
// it.
std::string outside_state(const outside_world &o) {
  tree_view view;
  view.access_times = false;
  std::string s = describe_tree(o.dir, view) + "names beside it:";
  for (const std::string &name : names_in(o.top)) s += " " + name;
  return s;
}

outside_world make_outside(const temp_dir &top) {
  outside_world o{top.path(), top / "outside", top / "outside/victim", top / "outside/dir",
                  top / "outside/absent"};
  mkdir(o.dir.c_str(), 0755);
  write_file(o.victim, "precious\n");
  chmod(o.victim.c_str(), 0640);
  mkdir(o.folder.c_str(), 0755);
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const std::string &p : {o.victim, o.folder, o.dir}) utimensat(AT_FDCWD, p.c_str(), past, 0);
  return o;
}

std::string with_dir(std::string text, const std::string &dir) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
  return text;
}

struct hostile_case {
  const char *what;
  std::function<iw::entry(const outside_world &)> tree;
  int status;
  std::string err;             // "@" stands for the extraction directory
  std::set<std::string> made;  // what the extraction directory holds afterwards
};

const std::vector<hostile_case> &hostile_cases() {
  using o = const outside_world &;
  static const std::vector<hostile_case> cases = {
      // Names that are no single component are refused before anything is
      // made for them, even where the system would resolve them harmlessly.
      {"a name with a slash into an earlier directory",
       [](o) {
         return iw::directory("", {iw::directory("a", {}), iw::file("a/b", "x")});
       },
       4,
       "vorndel: invalid filename: @/a/b\n",
       {"a"}},
      {"a name climbing out of the extraction directory",
       [](o) { return iw::directory("", {iw::file("../escape", "x")}); },
       4,
       "vorndel: invalid filename: @/../escape\n",
       {}},
      {"a name climbing to the outside folder",
       [](o) {
         return iw::directory("",
                              {iw::symlink("l", "x"), iw::directory("../../outside/absent", {})});
       },
       4,
       "vorndel: invalid filename: @/../../outside/absent\n",
       {"l"}},
      {"a directory named dot",
       [](o) { return iw::directory("", {iw::directory(".", {iw::file("f", "x")})}); },
       4,
       "vorndel: invalid filename: @/.\n",
       {}},
      {"a FIFO named dot dot",
       [](o) { return iw::directory("", {iw::fifo("..")}); },
       4,
       "vorndel: invalid filename: @/..\n",
       {}},
      {"a nested name with a slash",
       [](o) {
         return iw::directory("", {iw::directory("s", {iw::symlink("../../outside/absent", "x")})});
       },
       4,
       "vorndel: invalid filename: @/s/../../outside/absent\n",
       {"s"}},

      // A link made first and then a node of the same name: the node is
      // not made, and nothing is made through the link.
      {"a link to an outside directory, then a directory of its name",
       [](o w) {
         return iw::directory(
             "", {iw::symlink("a", w.folder), iw::directory("a", {iw::file("f", "x")})});
       },
       8,
       "vorndel: mkdir failed: @/a: " + system_message(EEXIST) + "\n",
       {"a"}},
      {"the same one level down",
       [](o w) {
         return iw::directory("", {iw::directory("s", {iw::symlink("a", w.folder),
                                                       iw::directory("a", {iw::fifo("p")})})});
       },
       8,
       "vorndel: mkdir failed: @/s/a: " + system_message(EEXIST) + "\n",
       {"s"}},
      {"a link to an outside file, then a file of its name",
       [](o w) {
         return iw::directory("", {iw::symlink("v", w.victim), iw::file("v", "overwritten\n")});
       },
       8,
       "vorndel: cannot open @/v: " + system_message(EEXIST) + "\n",
       {"v"}},
      {"a link to an outside file, then an empty file of its name",
       [](o w) {
         return iw::directory("", {iw::symlink("v", w.victim), iw::file("v", "")});
       },
       8,
       "vorndel: cannot open @/v: " + system_message(EEXIST) + "\n",
       {"v"}},
      {"a dangling link to the outside, then a file of its name",
       [](o w) {
         return iw::directory("", {iw::symlink("n", w.absent), iw::file("n", "created?\n")});
       },
       8,
       "vorndel: cannot open @/n: " + system_message(EEXIST) + "\n",
       {"n"}},
      {"a dangling link to the outside, then a FIFO of its name",
       [](o w) {
         return iw::directory("", {iw::symlink("p", w.absent), iw::fifo("p")});
       },
       8,
       "vorndel: mknod failed: @/p: " + system_message(EEXIST) + "\n",
       {"p"}},
      {"a dangling link to the outside, then a link of its name",
       [](o w) {
         return iw::directory("", {iw::symlink("l", w.absent), iw::symlink("l", w.victim)});
       },
       8,
       "vorndel: symlink failed: @/l: " + system_message(EEXIST) + "\n",
       {"l"}},

      // Names repeated in one directory: the second node is never made over
      // the first.
      {"a file twice",
       [](o) {
         return iw::directory("", {iw::file("x", "one\n"), iw::file("x", "two\n")});
       },
       8,
       "vorndel: cannot open @/x: " + system_message(EEXIST) + "\n",
       {"x"}},
      {"a directory twice",
       [](o) {
         return iw::directory("",
                              {iw::directory("d", {}), iw::directory("d", {iw::file("f", "x")})});
       },
       8,
       "vorndel: mkdir failed: @/d: " + system_message(EEXIST) + "\n",
       {"d"}},
      {"a directory, then a file of its name",
       [](o) {
         return iw::directory("", {iw::directory("d", {}), iw::file("d", "x")});
       },
       8,
       "vorndel: cannot open @/d: " + system_message(EEXIST) + "\n",
       {"d"}},
      {"a FIFO twice",
       [](o) {
         return iw::directory("", {iw::fifo("p"), iw::fifo("p")});
       },
       8,
       "vorndel: mknod failed: @/p: " + system_message(EEXIST) + "\n",
       {"p"}},
  };
  return cases;
}

TEST(Containment, HostileTreesStayInsideTheExtractionDirectory) {
  temp_dir top;
  const outside_world outside = make_outside(top);
  int n = 0;
  for (const hostile_case &c : hostile_cases()) {
    const std::string image = top / ("hostile" + std::to_string(++n) + ".img");
    iw::save(iw::write_image(c.tree(outside)), image);
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      SCOPED_TRACE(std::string(c.what) + ", " + threads_setting(threads));
      const std::string folder =
          top / ("folder" + std::to_string(n) + "with" + std::to_string(threads));
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      const std::string out = folder + "/out";
      const std::string before = outside_state(outside);

      run_options opt;
      opt.env = {threads_setting(threads)};
      run_result r = run_vorndel({"--extract=" + out, image}, opt);
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, with_dir(c.err, out));
      EXPECT_EQ(names_in(folder), std::set<std::string>{"out"});
      EXPECT_EQ(names_in(out), c.made);
      EXPECT_EQ(outside_state(outside), before);

      // Only testing, the same trees make nothing at all; the refused names
      // are walked like any other and the repeated ones do not clash.
      run_result t = run_vorndel({"--extract", image}, opt);
      EXPECT_EQ(t.status, 0) << t.err;
      EXPECT_EQ(outside_state(outside), before);
    }
  }
}

TEST(Containment, LinksItMadeAreNeverFollowed) {
  // A sound image whose links point outside, with owners stored on them:
  // the links themselves get the owners, their targets keep theirs, and the
  // entries made after them are made beside them, not through them.
  temp_dir top;
  const outside_world outside = make_outside(top);
  iw::entry to_file = iw::symlink("to_file", outside.victim);
  iw::entry to_dir = iw::symlink("to_dir", outside.folder);
  to_file.uid = to_dir.uid = 123;
  to_file.gid = to_dir.gid = 45;
  iw::entry setuid_file = iw::file("after", "made beside\n", 04755);
  setuid_file.uid = 321;
  const std::string image = top / "links.img";
  iw::save(iw::write_image(iw::directory("", {to_file, to_dir, setuid_file, iw::fifo("fifo")})),
           image);
  for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
    SCOPED_TRACE(threads_setting(threads));
    const std::string folder = top / ("folder" + std::to_string(threads));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string out = folder + "/out";
    const std::string before = outside_state(outside);

    run_options opt;
    opt.env = {threads_setting(threads)};
    run_result r = run_vorndel({"--extract=" + out, image}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(outside_state(outside), before);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"out"});
    EXPECT_EQ(names_in(out), (std::set<std::string>{"after", "fifo", "to_dir", "to_file"}));
    EXPECT_EQ(link_target(out + "/to_file"), outside.victim);
    EXPECT_EQ(link_target(out + "/to_dir"), outside.folder);
    EXPECT_EQ(read_file(out + "/after"), "made beside\n");
    if (running_as_root()) {
      struct stat st;
      ASSERT_EQ(lstat((out + "/to_file").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 123u);
      EXPECT_EQ(st.st_gid, 45u);
      ASSERT_EQ(lstat((out + "/after").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 321u);
      EXPECT_EQ(st.st_mode & 07777, 04755u);
    }
  }
}

TEST(Containment, PlantedExtractionDirectoryIsNotFollowed) {
  // The extraction directory's name already taken by a link to the
  // outside: the root is not made, and nothing appears where it points.
  temp_dir top;
  const outside_world outside = make_outside(top);
  const std::string image = top / "sound.img";
  iw::save(iw::write_image(iw::directory("", {iw::file("f", "x"), iw::directory("d", {})})), image);
  for (const std::string &target : {outside.folder, outside.absent}) {
    SCOPED_TRACE("out -> " + target);
    temp_dir folder;
    const std::string out = folder / "out";
    ASSERT_EQ(::symlink(target.c_str(), out.c_str()), 0);
    const std::string before = outside_state(outside);
    run_result r = run_vorndel({"--extract=" + out, image});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "vorndel: mkdir failed: " + out + ": " + system_message(EEXIST) + "\n");
    EXPECT_EQ(outside_state(outside), before);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"out"});
    EXPECT_EQ(link_target(out), target);
  }
}

// Runs the program with `threads` threads and standard input, output and
// error all closed, and returns its exit status.
int run_with_standard_descriptors_closed(const std::vector<std::string> &args, unsigned threads) {
  run_options opt;
  opt.env = {threads_setting(threads)};
  opt.stdin_closed = true;
  opt.out = run_options::closed;
  opt.err = run_options::closed;
  return run_vorndel(args, opt).status;
}

TEST(Containment, DiagnosticsNeverLandInExtractedFiles) {
  // With every standard descriptor closed, the extraction's own descriptors
  // would take their numbers, and the message about a damaged block would
  // go into the very file being written.  The file must hold only what the
  // image gave it: its first block, then nothing.
  temp_dir top;
  const std::string data(9000, 'q');
  iw::image img = iw::write_image(
      iw::directory("", {iw::directory("d", {iw::file("g", "x")}), iw::file("f", data)}));
  const uint32_t second = img.nodes.at("/f").pointers[1];
  iw::put32(img, second, iw::get32(img, second) - 1);  // the second block's stream is cut short
  iw::fix_crc(img);
  const std::string image = top / "damaged.img";
  iw::save(img, image);
  // With workers the files are open until their finishers close them.
  for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
    SCOPED_TRACE(threads_setting(threads));
    const std::string out = top / ("out" + std::to_string(threads));
    // The diagnostic has nowhere to go, and that is not passed over.
    EXPECT_EQ(run_with_standard_descriptors_closed({"--extract=" + out, image}, threads), 1);
    EXPECT_EQ(read_file(out + "/f"), data.substr(0, 4096));
    EXPECT_EQ(read_file(out + "/d/g"), "x");
  }
}

}  // namespace
