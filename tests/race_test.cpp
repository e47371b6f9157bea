// When root extracts, the image decides the modes of the directories made,
// so another local user may be able to change the tree while the run goes
// on.  These tests play that user deterministically: preload_race.so
// replaces a node of the tree by a link to something outside it just
// before a chosen call, and the tests check that nothing outside the tree
// changes and what the run then does.  Each race runs with one thread, where
// the walk makes every call, and with several, where workers write the
// files and finishers make their attribute calls.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_writer.h"
#include "run_vorndel.h"
#include "trees.h"

namespace {

namespace iw = image_writer;

constexpr uid_t OTHER_USER = 1234;  // owns everything outside the tree
constexpr time_t OUTSIDE_TIME = 1234567890;

// What a node is: everything a chown, chmod, utimes, write or new entry
// would change.
struct node_facts {
  bool exists = false;
  struct stat status {};
  std::string contents;  // a file's bytes, a directory's names, a link's target
};

// The status is taken before anything is read, and reading does not move
// the access time, so two looks at an untouched node agree.
node_facts facts_of(const std::string &path) {
  node_facts facts;
  if (::lstat(path.c_str(), &facts.status) != 0) return facts;
  facts.exists = true;
  if (S_ISREG(facts.status.st_mode)) {
    facts.contents = read_without_atime(path);
  } else if (S_ISDIR(facts.status.st_mode)) {
    for (const std::string &name : names_without_atime(path)) facts.contents += name + " ";
  } else if (S_ISLNK(facts.status.st_mode)) {
    facts.contents = link_target(path);
  }
  return facts;
}

// Gives `path` the other user's ownership, `perm` and a fixed past time.
void settle(const std::string &path, mode_t perm) {
  check_system(::lchown(path.c_str(), OTHER_USER, OTHER_USER), "chown " + path);
  check_system(::chmod(path.c_str(), perm), "chmod " + path);
  const struct timespec times[2] = {{OUTSIDE_TIME, 0}, {OUTSIDE_TIME, 0}};
  check_system(::utimensat(AT_FDCWD, path.c_str(), times, 0), "utimes " + path);
}

// The image, the extraction directory and, beside it, the other user's
// file, directory and FIFO that a racer points links at, and a FIFO of the
// test's own user, which only its link count tells from one the run made.
struct race_ground {
  temp_dir tmp;
  std::string base, image, out, report, outside_file, outside_dir, outside_fifo, own_fifo;

  explicit race_ground(const iw::entry &root) {
    base = canonical(tmp.path());
    // Reachable and writable by an unprivileged run too.
    check_system(::chmod(base.c_str(), 0777), "chmod " + base);
    image = base + "/image";
    out = base + "/out";
    report = base + "/report";
    iw::save(iw::write_image(root), image);
    write_file(report, "");
    check_system(::chmod(report.c_str(), 0666), "chmod " + report);

    const std::string outside = base + "/outside";
    check_system(::mkdir(outside.c_str(), 0755), "mkdir " + outside);
    outside_file = outside + "/file";
    write_file(outside_file, "the other user's data\n");
    settle(outside_file, 0644);
    outside_dir = outside + "/dir";
    check_system(::mkdir(outside_dir.c_str(), 0755), "mkdir " + outside_dir);
    write_file(outside_dir + "/existing", "x");
    settle(outside_dir + "/existing", 0644);
    settle(outside_dir, 0755);
    outside_fifo = outside + "/fifo";
    check_system(::mkfifo(outside_fifo.c_str(), 0600), "mkfifo " + outside_fifo);
    settle(outside_fifo, 0600);
    own_fifo = outside + "/own_fifo";
    check_system(::mkfifo(own_fifo.c_str(), 0600), "mkfifo " + own_fifo);
    const struct timespec times[2] = {{OUTSIDE_TIME, 0}, {OUTSIDE_TIME, 0}};
    check_system(::utimensat(AT_FDCWD, own_fifo.c_str(), times, 0), "utimes " + own_fifo);
  }

  std::string outside(const std::string &kind) const {
    return kind == "file"       ? outside_file
           : kind == "dir"      ? outside_dir
           : kind == "own_fifo" ? own_fifo
                                : outside_fifo;
  }
};

// One race: before the `skip`+1st call `call` on out/`path`, out/`swap` is
// moved away (`away`: rename, remove, none) and replaced (`link`: symbolic,
// hard, move) by the outside node of kind `target` (file, dir, fifo,
// own_fifo).
struct race {
  std::string call;
  std::string path;
  int skip;
  std::string swap;  // "" for `path` itself
  std::string away;
  std::string link;
  std::string target;
};

// With `threads` threads: a file's blocks are written and its attribute
// calls made by the walk with one, by workers and a finisher with more.
run_result extract(const race_ground &ground, const race *r, bool as_nobody, bool trace,
                   unsigned threads) {
  run_options opt;
  opt.as_nobody = as_nobody;
  opt.preload = helper_path("preload_race.so");
  opt.env = {"RACE_REPORT=" + ground.report, threads_setting(threads)};
  // The racer's own links are the other user's; an unprivileged run can
  // make links only as itself.
  if (!as_nobody) opt.env.push_back("RACE_OWNER=" + std::to_string(OTHER_USER));
  if (trace) opt.env.push_back("RACE_TRACE=1");
  if (r != nullptr) {
    opt.env.push_back("RACE_CALL=" + r->call);
    opt.env.push_back("RACE_PATH=" + ground.out + r->path);
    opt.env.push_back("RACE_SKIP=" + std::to_string(r->skip));
    opt.env.push_back("RACE_SWAP=" + ground.out + (r->swap.empty() ? r->path : r->swap));
    opt.env.push_back("RACE_AWAY=" + r->away);
    opt.env.push_back("RACE_LINK=" + r->link);
    opt.env.push_back("RACE_TARGET=" + ground.outside(r->target));
  }
  return run_vorndel({"--extract=" + ground.out, ground.image}, opt);
}

std::string describe(const race &r) {
  return "before " + r.call + " #" + std::to_string(r.skip + 1) + " on " + r.path + ", " + r.away +
         " " + (r.swap.empty() ? r.path : r.swap) + ", " + r.link + " link to the outside " +
         r.target;
}

// Runs one race and checks what every race must leave alone: the outside
// node, and the proof that the swap happened.  Returns the run's result.
run_result run_race(const race_ground &ground, const race &r, bool as_nobody, unsigned threads) {
  const std::string target = ground.outside(r.target);
  // Making a hard link to the node or moving it is the racer's own doing
  // and moves its change time and link count.
  const bool racer_touches_target = r.link != "symbolic";
  const std::string target_after =
      r.link == "move" ? ground.out + (r.swap.empty() ? r.path : r.swap) : target;
  tree_view view;
  view.change_times = !racer_touches_target;
  const std::string before = describe_tree(target, view);
  run_result result = extract(ground, &r, as_nobody, false, threads);
  EXPECT_EQ(read_file(ground.report), r.call + " " + ground.out + r.path + "\n")
      << "the swap was not made";
  EXPECT_EQ(describe_tree(target_after, view), before) << "the outside node changed";
  return result;
}

// The expected standard error for a message written with OUT for the
// extraction directory ("" for none).
std::string expected_err(std::string text, const race_ground &ground) {
  if (text.empty()) return "";
  return "vorndel: " + text.replace(text.find("OUT"), 3, ground.out) + "\n";
}

// A set-user-ID file of root's whose name is swapped for a link to the other
// user's file at each step of its making: creation through an exclusive
// open fails on the link; once it is open, owner, mode and times go through
// the descriptor to the file itself, wherever its name has gone.
TEST(ExtractionRace, SetUserIdFileSwappedForALinkToAnOutsideFile) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to own nodes as another user";
  const std::string data = "#!/bin/sh\necho set-uid\n";
  iw::entry suid = iw::file("suidfile", data, 04755);
  suid.uid = 0;
  suid.gid = 0;
  const iw::entry root = iw::directory("", {iw::directory("sub", {suid}, 0777)}, 0777);

  struct row {
    race r;
    int status;
    std::string err;  // after "vorndel: ", with OUT for the extraction directory
  };
  const std::vector<row> rows = {
      {{"openat", "/sub/suidfile", 0, "", "none", "symbolic", "file"},
       8,
       "cannot open OUT/sub/suidfile: " + system_message(EEXIST)},
      {{"fchown", "/sub/suidfile", 0, "", "rename", "symbolic", "file"}, 0, ""},
      {{"fchmod", "/sub/suidfile", 0, "", "rename", "symbolic", "file"}, 0, ""},
      {{"futimens", "/sub/suidfile", 0, "", "rename", "symbolic", "file"}, 0, ""},
      {{"fchown", "/sub/suidfile", 0, "", "rename", "hard", "file"}, 0, ""},
  };
  for (const row &w : rows) {
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      SCOPED_TRACE(describe(w.r) + ", " + threads_setting(threads));
      race_ground ground(root);
      run_result result = run_race(ground, w.r, false, threads);
      EXPECT_EQ(result.status, w.status);
      EXPECT_EQ(result.err, expected_err(w.err, ground));
      EXPECT_EQ(result.out, "");

      // The name in the tree is the racer's link, never followed.
      node_facts at_name = facts_of(ground.out + "/sub/suidfile");
      if (w.r.link == "symbolic") {
        EXPECT_TRUE(S_ISLNK(at_name.status.st_mode));
        EXPECT_EQ(at_name.contents, ground.outside_file);
      }
      if (w.status != 0) continue;
      // The file made, moved aside by the racer, has everything it was due.
      node_facts made = facts_of(ground.out + "/sub/suidfile.away");
      EXPECT_EQ(made.status.st_mode, S_IFREG | 04755u);
      EXPECT_EQ(made.status.st_uid, 0u);
      EXPECT_EQ(made.status.st_gid, 0u);
      EXPECT_EQ(made.status.st_mtim.tv_sec, 0);
      EXPECT_EQ(made.status.st_atim.tv_sec, 0);
      EXPECT_EQ(made.contents, data);
    }
  }
}

// A directory of the tree swapped for a link to the other user's directory
// just before an entry is made in it.  Entries are made under the
// descriptor of the directory that was made: moved away, it still gets
// them; removed, the entry cannot be made.
TEST(ExtractionRace, DirectorySwappedForALinkBeforeAnEntryIsMade) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to own nodes as another user";
  struct row {
    iw::entry child;
    std::string call;  // the call that makes the child
    std::string away;
    int status;
    std::string err;
  };
  const std::vector<row> rows = {
      {iw::file("child", "data\n"), "openat", "rename", 0, ""},
      {iw::directory("child", {}), "mkdirat", "rename", 0, ""},
      {iw::symlink("child", "somewhere"), "symlinkat", "rename", 0, ""},
      {iw::fifo("child"), "mknodat", "rename", 0, ""},
      {iw::file("child", "data\n"), "openat", "remove", 8,
       "cannot open OUT/sub/child: " + system_message(ENOENT)},
      {iw::directory("child", {}), "mkdirat", "remove", 8,
       "mkdir failed: OUT/sub/child: " + system_message(ENOENT)},
      {iw::symlink("child", "somewhere"), "symlinkat", "remove", 8,
       "symlink failed: OUT/sub/child: " + system_message(ENOENT)},
      {iw::fifo("child"), "mknodat", "remove", 8,
       "mknod failed: OUT/sub/child: " + system_message(ENOENT)},
  };
  for (const row &w : rows) {
    const race r{w.call, "/sub/child", 0, "/sub", w.away, "symbolic", "dir"};
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      SCOPED_TRACE(describe(r) + ", " + threads_setting(threads));
      race_ground ground(iw::directory("", {iw::directory("sub", {w.child}, 0777)}, 0777));
      run_result result = run_race(ground, r, false, threads);
      EXPECT_EQ(result.status, w.status);
      EXPECT_EQ(result.err, expected_err(w.err, ground));

      node_facts at_name = facts_of(ground.out + "/sub");
      EXPECT_TRUE(S_ISLNK(at_name.status.st_mode));
      if (w.status != 0) continue;
      // The entry went into the directory that was made, now moved aside.
      node_facts child = facts_of(ground.out + "/sub.away/child");
      ASSERT_TRUE(child.exists);
      EXPECT_EQ(child.status.st_mode & S_IFMT, static_cast<mode_t>(w.child.mode & S_IFMT));
    }
  }
}

// The directory swapped between its making and its opening: the open does
// not follow a link, and a directory someone else moved into its place is
// not filled.
TEST(ExtractionRace, DirectorySwappedBeforeItIsOpened) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to own nodes as another user";
  struct row {
    race r;
    std::string err;
  };
  const std::vector<row> rows = {
      {{"openat", "/sub", 0, "", "remove", "symbolic", "dir"},
       "mkdir failed: OUT/sub: " + system_message(ENOTDIR)},
      {{"openat", "/sub", 0, "", "rename", "symbolic", "dir"},
       "mkdir failed: OUT/sub: " + system_message(ENOTDIR)},
      {{"openat", "/sub", 0, "", "remove", "move", "dir"},
       "mkdir failed: OUT/sub: " + system_message(EEXIST)},
  };
  for (const row &w : rows) {
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      SCOPED_TRACE(describe(w.r) + ", " + threads_setting(threads));
      race_ground ground(
          iw::directory("", {iw::directory("sub", {iw::file("child", "data\n")}, 0777)}, 0777));
      run_result result = run_race(ground, w.r, false, threads);
      EXPECT_EQ(result.status, 8);
      EXPECT_EQ(result.err, expected_err(w.err, ground));
      if (w.r.away == "rename") {
        // The directory made is left empty, ours and private: its stored
        // mode comes only once its entries are made.
        node_facts made = facts_of(ground.out + "/sub.away");
        EXPECT_EQ(made.status.st_mode, S_IFDIR | 0700u);
        EXPECT_EQ(made.contents, "");
      }
    }
  }
}

// A FIFO and a symbolic link of the tree, which the walk does not hold
// open, swapped for a link to an outside node before they are opened for
// their attributes and at each of the calls that set them.  Once opened,
// the node itself gets everything, wherever its name has gone.
TEST(ExtractionRace, SpecialNodeAndLinkSwappedAtTheirAttributeCalls) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to own nodes as another user";
  // Set-group-ID, so that as root all three steps apply to the FIFO.
  iw::entry fifo = iw::fifo("node", 02664);
  fifo.uid = 42;
  fifo.gid = 7;
  iw::entry link = iw::symlink("node", "somewhere");
  link.uid = 42;
  link.gid = 7;
  const std::string loop = system_message(ELOOP);

  struct row {
    const iw::entry *node;
    bool as_nobody;
    std::string call;
    std::string link;         // symbolic, or hard to the outside node of the same kind
    std::string err;          // "" when the run passes
    std::string target = "";  // the outside node, when not the other user's
  };
  const std::vector<row> rows = {
      {&fifo, false, "openat", "symbolic", "lchown failed: OUT/sub/node: " + loop},
      {&fifo, false, "fchownat", "symbolic", ""},
      {&fifo, false, "fchmodat", "symbolic", ""},
      {&fifo, false, "utimensat", "symbolic", ""},
      {&fifo, false, "openat", "hard", "lchown failed: OUT/sub/node: " + system_message(EEXIST)},
      {&fifo, false, "fchownat", "hard", ""},
      {&fifo, false, "fchmodat", "hard", ""},
      {&fifo, false, "utimensat", "hard", ""},
      // A node of root's own is refused for its second name alone.
      {&fifo, false, "openat", "hard", "lchown failed: OUT/sub/node: " + system_message(EEXIST),
       "own_fifo"},
      // Not as root, only the times are set.
      {&fifo, true, "openat", "symbolic", "utimes failed: OUT/sub/node: " + loop},
      {&fifo, true, "utimensat", "symbolic", ""},
      // A link gets only its owner, and a link the racer made is not ours.
      {&link, false, "openat", "symbolic",
       "lchown failed: OUT/sub/node: " + system_message(EEXIST)},
      {&link, false, "fchownat", "symbolic", ""},
      {&link, false, "openat", "hard", "lchown failed: OUT/sub/node: " + system_message(EEXIST)},
      {&link, false, "fchownat", "hard", ""},
  };
  for (const row &w : rows) {
    const bool is_fifo = w.node == &fifo;
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      const std::string target = !w.target.empty()             ? w.target
                                 : is_fifo && w.link == "hard" ? "fifo"
                                                               : "file";
      const race r{w.call, "/sub/node", 0, "", "rename", w.link, target};
      SCOPED_TRACE(describe(r) + (w.as_nobody ? ", not as root, " : ", as root, ") +
                   (is_fifo ? "FIFO" : "link") + ", " + threads_setting(threads));
      race_ground ground(iw::directory("", {iw::directory("sub", {*w.node}, 0777)}, 0777));
      run_result result = run_race(ground, r, w.as_nobody, threads);
      EXPECT_EQ(result.status, w.err.empty() ? 0 : 8);
      EXPECT_EQ(result.err, expected_err(w.err, ground));
      if (!w.err.empty()) continue;

      node_facts made = facts_of(ground.out + "/sub/node.away");
      const uid_t owner = w.as_nobody ? 65534 : 42;
      const gid_t group = w.as_nobody ? 65534 : 7;
      EXPECT_EQ(made.status.st_uid, owner);
      EXPECT_EQ(made.status.st_gid, group);
      if (is_fifo) {
        // Only the superuser sets a set-ID bit, once the owner is set.
        EXPECT_EQ(made.status.st_mode, S_IFIFO | (w.as_nobody ? 0664u : 02664u));
        EXPECT_EQ(made.status.st_mtim.tv_sec, 0);
        EXPECT_EQ(made.status.st_atim.tv_sec, 0);
      } else {
        EXPECT_TRUE(S_ISLNK(made.status.st_mode));
        EXPECT_EQ(made.contents, "somewhere");
      }
    }
  }
}

// The tree that the interposer, loaded but told to do nothing, must leave
// as it is: every kind of node, set-ID and sticky modes, nested
// directories.
iw::entry sound_tree() {
  iw::entry suid = iw::file("suid", "set-uid\n", 04755);
  suid.uid = 0;
  iw::entry sgid = iw::file("sgid", "set-gid\n", 02750);
  sgid.uid = 42;
  sgid.gid = 7;
  iw::entry link = iw::symlink("link", "../etc/motd");
  link.uid = 42;
  link.gid = 7;
  iw::entry fifo = iw::fifo("fifo", 0640);
  fifo.uid = 42;
  iw::entry deep = iw::directory("deep", {iw::file("empty", "", 0600)}, 0700);
  deep.uid = 42;
  return iw::directory("",
                       {iw::directory("etc", {iw::file("motd", "welcome\n"), deep}, 0755),
                        iw::directory("bin", {suid, sgid, link, fifo}, 01777),
                        iw::file("big", std::string(10000, 'z') + std::string(5000, '\0'), 0644)},
                       0755);
}

// Every node below `root`, with what extraction gives it: not the times
// of directories and links, which are those of their making.
std::string extracted_tree(const std::string &root) {
  tree_view view;
  view.made_times = false;
  return describe_tree(root, view);
}

// Loaded but inactive, the interposer changes nothing: as root and not as
// root, with one thread and with finishers, the tree is the same as
// without it, and it did see every creation
// go through a call it wraps.
TEST(ExtractionRace, SoundExtractionIsUnchangedWithTheInterposerLoaded) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to own nodes as another user";
  for (bool as_nobody : {false, true}) {
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      SCOPED_TRACE(std::string(as_nobody ? "not as root, " : "as root, ") +
                   threads_setting(threads));
      race_ground plain(sound_tree());
      run_options opt;
      opt.as_nobody = as_nobody;
      opt.env = {threads_setting(threads)};
      run_result without = run_vorndel({"--extract=" + plain.out, plain.image}, opt);
      ASSERT_EQ(without.status, 0) << without.err;

      race_ground loaded(sound_tree());
      run_result with = extract(loaded, nullptr, as_nobody, true, threads);
      EXPECT_EQ(with.status, 0);
      EXPECT_EQ(with.err, "");
      EXPECT_EQ(with.out, "");
      EXPECT_EQ(extracted_tree(loaded.out), extracted_tree(plain.out));

      const std::string trace = read_file(loaded.report);
      for (const std::string &made :
           {"mkdirat " + loaded.out, "mkdirat " + loaded.out + "/bin",
            "openat " + loaded.out + "/bin/suid", "symlinkat " + loaded.out + "/bin/link",
            "mknodat " + loaded.out + "/bin/fifo", "openat " + loaded.out + "/etc/deep/empty"})
        EXPECT_NE(trace.find("call " + made + "\n"), std::string::npos) << made << " not seen in\n"
                                                                        << trace;

      // What the extraction gave, checked directly on a few nodes.
      node_facts suid = facts_of(loaded.out + "/bin/suid");
      node_facts sgid = facts_of(loaded.out + "/bin/sgid");
      node_facts fifo = facts_of(loaded.out + "/bin/fifo");
      const uid_t me = as_nobody ? 65534 : 0;
      // Only root sets a set-ID bit, after the owner.
      EXPECT_EQ(suid.status.st_mode, S_IFREG | (as_nobody ? 0755u : 04755u));
      EXPECT_EQ(suid.status.st_uid, me);
      EXPECT_EQ(sgid.status.st_uid, as_nobody ? 65534u : 42u);
      EXPECT_EQ(sgid.status.st_gid, as_nobody ? 65534u : 7u);
      EXPECT_EQ(fifo.status.st_mode, S_IFIFO | 0640u);
      EXPECT_EQ(fifo.status.st_mtim.tv_sec, 0);
      EXPECT_EQ(facts_of(loaded.out + "/bin/link").contents, "../etc/motd");
      EXPECT_EQ(facts_of(loaded.out + "/bin").status.st_mode, S_IFDIR | 01777u);
    }
  }
}

}  // namespace
