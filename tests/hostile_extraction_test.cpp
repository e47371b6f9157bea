// Root extracting an image from outside, tried as an attacker would: a
// run that ends early (damage, a full disk, a signal, a file-size limit)
// must leave no set-ID file with an owner or group the image did not
// store, and the extraction directory must be the one the run made, never
// a directory that someone swapped into its path.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "image_writer.h"
#include "run_vorndel.h"
#include "tmpfs_mount.h"
#include "trees.h"

namespace {

namespace iw = image_writer;

constexpr uid_t NOBODY = 65534;
constexpr uint16_t STORED_UID = 1000;
constexpr uint8_t STORED_GID = 100;

// Every node below `dir` that is set-ID with an owner (set-user-ID) or a
// group (set-group-ID) other than the stored one, or set-ID at all when
// `stored` says the image gave it no such bit there.  `stored` maps paths
// below `dir` ("/bin/tool") to the stored nodes.
std::string unsafe_set_id_nodes(const std::string &dir,
                                const std::map<std::string, const iw::entry *> &stored,
                                const std::string &below = "") {
  std::string found;
  struct stat st;
  if (::lstat((dir + below).c_str(), &st) != 0) return found;
  const auto it = stored.find(below);
  const iw::entry *node = it == stored.end() ? nullptr : it->second;
  const bool suid_ok = node != nullptr && (node->mode & S_ISUID) && st.st_uid == node->uid;
  const bool sgid_ok = node != nullptr && (node->mode & S_ISGID) && st.st_gid == node->gid;
  if (((st.st_mode & S_ISUID) && !suid_ok) || ((st.st_mode & S_ISGID) && !sgid_ok)) {
    std::ostringstream line;
    line << (below.empty() ? "." : below) << " mode " << std::oct << st.st_mode << std::dec
         << " owner " << st.st_uid << ":" << st.st_gid << "\n";
    found += line.str();
  }
  if (S_ISDIR(st.st_mode))
    for (const std::string &name : names_in(dir + below))
      found += unsafe_set_id_nodes(dir, stored, below + "/" + name);
  return found;
}

void index_tree(const iw::entry &e, const std::string &path,
                std::map<std::string, const iw::entry *> &out) {
  out[path] = &e;
  for (const iw::entry &child : e.children) index_tree(child, path + "/" + child.name, out);
}

// ---------------------------------------------------------------- set-ID

// A set-UID or set-GID file, stored 1000:100, whose making the run does not
// finish: its second block is damaged, the disk fills up, a signal arrives
// while it is written, or the file-size limit is below its size, with one
// thread and with workers writing it and a finisher completing it.  A SIGBUS
// then is no vanished page of the checksum's mapping, which is long gone:
// it ends the run as it ends any process.
TEST(HostileExtraction, EarlyEndLeavesNoSetIdFileWithAnOwnerNotStored) {
  if (!running_as_root()) GTEST_SKIP() << "needs root: the danger is a set-ID file of root's";
  enum class ending { damage, full_disk, sigterm, sighup, sigbus, size_limit };
  struct row {
    const char *what;
    ending how;
    int status;       // exit status, or the signal that ends the run
    std::string err;  // after "vorndel: ", with OUT for the extraction directory; "" for a signal
  };
  const std::vector<row> rows = {
      {"damaged later block", ending::damage, 4, "decompression error: buffer error"},
      {"SIGTERM while writing", ending::sigterm, SIGTERM, ""},
      {"SIGHUP while writing", ending::sighup, SIGHUP, ""},
      {"SIGBUS while writing", ending::sigbus, SIGBUS, ""},
      {"file-size limit", ending::size_limit, 8,
       "write failed: OUT/bin/tool: " + system_message(EFBIG)},
      // Last, as it skips the rest when no tmpfs can be mounted.
      {"full filesystem", ending::full_disk, 8,
       "write failed: OUT/bin/tool: " + system_message(ENOSPC)},
  };
  for (const row &w : rows) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime takes a SIGBUS for itself and ends the
    // process otherwise than by the signal.
    if (w.how == ending::sigbus) continue;
#endif
    for (const uint16_t perm : {uint16_t(04755), uint16_t(02755), uint16_t(06755)}) {
      for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
        SCOPED_TRACE(std::string(w.what) + ", stored mode 0" + std::to_string(perm / 512) +
                     std::to_string(perm / 64 % 8) + std::to_string(perm / 8 % 8) +
                     std::to_string(perm % 8) + ", " + threads_setting(threads));
        // Large enough to overflow the 16 KiB tmpfs and the 4 KiB limit.
        const std::string data = noise(w.how == ending::full_disk ? 256 * 1024 : 3 * 4096);
        const iw::entry root = iw::directory(
            "",
            {iw::directory("bin", {owned(iw::file("tool", data, perm), STORED_UID, STORED_GID)})});
        iw::image img = iw::write_image(root);
        if (w.how == ending::damage) {
          // The second block's stream stops one byte short.
          const uint32_t second = img.nodes.at("/bin/tool").pointers[1];
          iw::put32(img, second, iw::get32(img, second) - 1);
          iw::fix_crc(img);
        }
        temp_dir dir;
        const std::string image = dir / "img";
        iw::save(img, image);
        tmpfs_mount fs(dir / "mnt", "size=16k");
        if (w.how == ending::full_disk && !fs.mounted())
          GTEST_SKIP() << "cannot mount a tmpfs: " << fs.error();
        const std::string out =
            w.how == ending::full_disk ? dir / "mnt/out" : canonical(dir.path()) + "/out";

        run_options opt;
        opt.time_limit = 30;
        if (w.err.empty()) {
          opt.preload = helper_path("preload_signal.so");
          opt.env = {"SIGNAL_PATH=" + out + "/bin/tool",
                     "SIGNAL_NUMBER=" + std::to_string(w.status)};
          opt.limits = {{RLIMIT_CORE, 0}};
          // AddressSanitizer would take the signal for a fault of its own.
          opt.asan_options = {"handle_sigbus=0"};
        }
        if (w.how == ending::size_limit) opt.limits = {{RLIMIT_FSIZE, 4096}};
        opt.env.push_back(threads_setting(threads));
        run_result r = run_vorndel({"--extract=" + out, image}, opt);

        EXPECT_FALSE(r.timed_out);
        if (w.err.empty()) {
          EXPECT_TRUE(r.signaled);
          EXPECT_EQ(r.signal, w.status);
        } else {
          EXPECT_FALSE(r.signaled);
          EXPECT_EQ(r.status, w.status);
          std::string text = w.err;
          if (text.find("OUT") != std::string::npos) text.replace(text.find("OUT"), 3, out);
          EXPECT_EQ(r.err, "vorndel: " + text + "\n");
        }
        // The file was made and is left as made: root's, without a set-ID bit.
        struct stat st;
        ASSERT_EQ(::lstat((out + "/bin/tool").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFREG | 0755u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        std::map<std::string, const iw::entry *> stored;
        index_tree(root, "", stored);
        EXPECT_EQ(unsafe_set_id_nodes(out, stored), "");
      }
    }
  }
}

// A set-ID directory is made without its set-ID bits, which come with its
// owner once its entries are made: a run ended right before that step
// leaves a private directory of root's, not a set-GID one of group 0 that
// everyone may write into.
TEST(HostileExtraction, SignalAtADirectorysOwnerStepLeavesNoSetIdDirectory) {
  if (!running_as_root()) GTEST_SKIP() << "needs root: the danger is a set-ID directory of root's";
  for (const uint16_t perm : {uint16_t(02777), uint16_t(06775)}) {
    SCOPED_TRACE("stored mode " + std::to_string(perm));
    const iw::entry root = iw::directory(
        "",
        {owned(iw::directory("shared", {iw::file("note", "x")}, perm), STORED_UID, STORED_GID)});
    temp_dir dir;
    iw::save(iw::write_image(root), dir / "img");
    const std::string out = canonical(dir.path()) + "/out";
    run_options opt;
    opt.preload = helper_path("preload_signal.so");
    opt.env = {"SIGNAL_PATH=" + out + "/shared"};
    run_result r = run_vorndel({"--extract=" + out, dir / "img"}, opt);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGTERM);
    struct stat st;
    ASSERT_EQ(::lstat((out + "/shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    std::map<std::string, const iw::entry *> stored;
    index_tree(root, "", stored);
    EXPECT_EQ(unsafe_set_id_nodes(out, stored), "");
  }
}

// A run ended while it fills a directory stored as another user's leaves
// that directory root's and private, never theirs with root's files inside.
TEST(HostileExtraction, SignalInsideAnotherUsersDirectoryLeavesItOursAndPrivate) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give a directory away";
  iw::entry vendor = iw::directory(
      "vendor", {iw::file("secret", noise(3 * 4096), 0600), iw::file("later", "x\n")}, 0755);
  vendor.uid = NOBODY;
  vendor.gid = NOBODY & 0xFF;
  const iw::entry root = iw::directory("", {vendor});
  temp_dir dir;
  iw::save(iw::write_image(root), dir / "img");
  const std::string out = canonical(dir.path()) + "/out";
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("VORNDEL_THREADS=") + threads);
    std::filesystem::remove_all(out);
    run_options opt;
    opt.preload = helper_path("preload_signal.so");
    opt.env = {"SIGNAL_PATH=" + out + "/vendor/secret", std::string("VORNDEL_THREADS=") + threads};
    run_result r = run_vorndel({"--extract=" + out, dir / "img"}, opt);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGTERM);
    struct stat st;
    ASSERT_EQ(::lstat((out + "/vendor").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
  }
}

// The sound image: as root the set-ID bits and the stored owners all land,
// on files, a directory and a FIFO; not as root no set-ID bit is set at all.
// Either way every node ends with exactly its stored mode but for those
// bits, also the directories made inside a set-GID one.
TEST(HostileExtraction, SetIdBitsOnlyFromTheSuperuserAfterTheOwner) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root to own nodes as another user and to run as nobody";
  const iw::entry root = iw::directory(
      "", {owned(iw::file("suid", "#!/bin/sh\n", 04755), STORED_UID, STORED_GID),
           owned(iw::file("sgid", noise(5000), 02755), STORED_UID, STORED_GID),
           owned(iw::file("both", "", 06750), STORED_UID, STORED_GID),
           owned(iw::fifo("fifo", 02640), STORED_UID, STORED_GID),
           // The system makes a directory set-GID in a set-GID one.
           owned(iw::directory("shared",
                               {owned(iw::file("inside", "x\n", 0644), STORED_UID, STORED_GID),
                                owned(iw::directory("open", {}, 0755), STORED_UID, STORED_GID),
                                owned(iw::directory("group", {}, 0750), STORED_UID, STORED_GID),
                                owned(iw::directory("all", {}, 0777), STORED_UID, STORED_GID),
                                owned(iw::directory("sticky", {}, 01777), STORED_UID, STORED_GID)},
                               02775),
                 STORED_UID, STORED_GID)});
  std::map<std::string, const iw::entry *> stored;
  index_tree(root, "", stored);
  for (const bool as_nobody : {false, true}) {
    for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
      SCOPED_TRACE(std::string(as_nobody ? "not as root, " : "as root, ") +
                   threads_setting(threads));
      temp_dir dir;
      check_system(::chmod(dir.path().c_str(), 0777), "chmod");
      iw::save(iw::write_image(root), dir / "img");
      const std::string out = dir / "out";
      run_options opt;
      opt.as_nobody = as_nobody;
      opt.env = {threads_setting(threads)};
      run_result r = run_vorndel({"--extract=" + out, dir / "img"}, opt);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      for (const auto &[path, node] : stored) {
        if (path.empty()) continue;
        SCOPED_TRACE(path);
        struct stat st;
        ASSERT_EQ(::lstat((out + path).c_str(), &st), 0);
        const mode_t perm = as_nobody ? (node->mode & 01777) : (node->mode & 07777);
        EXPECT_EQ(st.st_mode, (node->mode & S_IFMT) | perm);
        EXPECT_EQ(st.st_uid, as_nobody ? NOBODY : STORED_UID);
        EXPECT_EQ(st.st_gid, as_nobody ? NOBODY : STORED_GID);
      }
      EXPECT_EQ(unsafe_set_id_nodes(out, stored), "");
    }
  }
}

// What uid 65534 may do with each path, as "PATH rwx" lines with "-" for
// what it may not: the access checks of the system, made as that user.
std::string what_nobody_may(const std::string &dir, const std::vector<std::string> &below) {
  std::string script = "for p; do printf '%s ' \"${p#\"$0\"}\"; for a in r w x; do "
                       "if test -$a \"$p\"; then printf $a; else printf -; fi; done; echo; done";
  std::vector<std::string> args = {"-c", script, dir};
  for (const std::string &path : below) args.push_back(dir + path);
  run_options opt;
  opt.as_nobody = true;
  run_result r = run_program("sh", args, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The ACL attributes a node carries ("" when none).
std::string acls_of(const std::string &path) {
  std::string found;
  for (const char *name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    errno = 0;
    if (::lgetxattr(path.c_str(), name, nullptr, 0) >= 0 || errno != ENODATA)
      found += std::string(name) + " (" + (errno != 0 ? std::strerror(errno) : "present") + ") ";
  }
  return found;
}

// The owner of DIR's parent gives another user a default ACL on it, which
// a new directory inherits as its own and hands on to every node made
// below.  Root's extraction of a tree of root's private nodes must give
// that user nothing but what the stored modes give everyone.
TEST(HostileExtraction, DefaultAclOfTheParentIsNotInherited) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to mount a tmpfs and to run as nobody";
  const std::string setfacl = program_path("setfacl");
  if (setfacl.empty()) GTEST_SKIP() << "setfacl (package acl) is not installed";
  temp_dir dir;
  check_system(::chmod(dir.path().c_str(), 0755), "chmod");
  tmpfs_mount fs(dir / "mnt", "size=1m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << fs.error();
  const std::string parent = dir / "mnt/area";
  check_system(::mkdir(parent.c_str(), 0755), "mkdir " + parent);
  run_result acl = run_program(setfacl, {"-d", "-m", "u:65534:rwx", parent});
  ASSERT_EQ(acl.status, 0) << acl.err;
  ASSERT_NE(acls_of(parent), "") << "the parent got no default ACL";

  iw::entry secret = iw::file("secret", "root's\n", 0640);
  secret.gid = 42;
  const iw::entry root =
      iw::directory("", {secret, iw::directory("private", {iw::file("inner", "x\n", 0600)}, 0770),
                         iw::file("log", "", 0660), iw::file("tool", "#!/bin/sh\nid\n", 04750)});
  iw::save(iw::write_image(root), dir / "img");
  const std::vector<std::string> nodes = {"",     "/secret", "/private", "/private/inner",
                                          "/log", "/tool"};
  std::map<std::string, const iw::entry *> stored;
  index_tree(root, "", stored);
  for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
    SCOPED_TRACE(threads_setting(threads));
    const std::string out = parent + "/out" + std::to_string(threads);
    run_options opt;
    opt.env = {threads_setting(threads)};
    run_result r = run_vorndel({"--extract=" + out, dir / "img"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(what_nobody_may(out, nodes),
              " r-x\n/secret ---\n/private ---\n/private/inner ---\n/log ---\n/tool ---\n");
    for (const std::string &path : nodes) {
      SCOPED_TRACE(path);
      EXPECT_EQ(acls_of(out + path), "");
      struct stat st;
      ASSERT_EQ(::lstat((out + path).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode, stored.at(path)->mode);
    }
  }
}

// A process of uid 65534 that sets a default ACL giving itself everything
// on `target`, over and over, from the moment it can: as soon as the
// directory there is its own, the ACL would be inherited by every node
// made below it from then on.  Killed when the object goes.
class acl_racer {
public:
  explicit acl_racer(const std::string &target) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) _exit(1);
    // The binary form of "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x".
    struct entry {
      uint16_t tag, perm;
      uint32_t id;
    };
    struct {
      uint32_t version = 2;
      entry entries[5] = {{0x01, 7, UINT32_MAX},
                          {0x02, 7, NOBODY},
                          {0x04, 5, UINT32_MAX},
                          {0x10, 7, UINT32_MAX},
                          {0x20, 5, UINT32_MAX}};
    } acl;
    for (;;) ::setxattr(target.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0);
  }
  ~acl_racer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  acl_racer(const acl_racer &) = delete;
  acl_racer &operator=(const acl_racer &) = delete;

private:
  pid_t pid_;
};

// A directory stored as another local user's, a subdirectory or the root
// itself, is not theirs while root fills it: their process setting a
// default ACL on it as soon as it can gives them nothing below beyond the
// stored modes, and leaves no ACL on the nodes root made there.  The
// directory becomes theirs only once its entries are made.
TEST(HostileExtraction, DirectoryStoredAsAnotherUsersIsTheirsOnlyOnceFilled) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to mount a tmpfs and to run as nobody";
  for (const bool whole_root : {false, true}) {
    SCOPED_TRACE(whole_root ? "the root stored as 65534's" : "a subdirectory stored as 65534's");
    temp_dir dir;
    check_system(::chmod(dir.path().c_str(), 0755), "chmod");
    tmpfs_mount fs(dir / "mnt", "size=4m");
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << fs.error();
    iw::entry secret = iw::file("secret", "root's\n", 0640);
    secret.gid = 42;
    std::vector<iw::entry> inside = {
        secret, iw::file("log", "", 0660), iw::file("tool", "#!/bin/sh\nid\n", 04750),
        iw::directory("private", {iw::file("inner", "x\n", 0600)}, 0700)};
    iw::entry vendor = iw::directory(whole_root ? "" : "vendor", inside, 0755);
    vendor.uid = NOBODY;
    vendor.gid = NOBODY & 0xFF;
    const iw::entry root = whole_root ? vendor : iw::directory("", {vendor}, 0755);
    iw::save(iw::write_image(root), dir / "img");
    const std::string out = dir / "mnt/out";
    const std::string owned_dir = whole_root ? out : out + "/vendor";
    const std::string below = whole_root ? "" : "/vendor";
    for (const char *threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("VORNDEL_THREADS=") + threads);
      std::filesystem::remove_all(out);
      run_result r;
      {
        acl_racer racer(owned_dir);
        run_options opt;
        opt.env = {std::string("VORNDEL_THREADS=") + threads};
        r = run_vorndel({"--extract=" + out, dir / "img"}, opt);
      }
      ASSERT_EQ(r.status, 0) << r.err;
      struct stat st;
      ASSERT_EQ(::lstat(owned_dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, NOBODY);
      EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
      const std::vector<std::string> nodes = {below + "/secret", below + "/log", below + "/tool",
                                              below + "/private", below + "/private/inner"};
      EXPECT_EQ(what_nobody_may(out, nodes), below + "/secret ---\n" + below + "/log ---\n" +
                                                 below + "/tool ---\n" + below + "/private ---\n" +
                                                 below + "/private/inner ---\n");
      for (const std::string &path : nodes) {
        SCOPED_TRACE(path);
        EXPECT_EQ(acls_of(out + path), "");
      }
    }
  }
}

// A file-size limit below a file's size makes its write fail with the
// system's reason; the run is not ended by SIGXFSZ.
TEST(HostileExtraction, FileSizeLimitIsAWriteFailure) {
  temp_dir dir;
  const std::string data = noise(9000);
  iw::save(iw::write_image(iw::directory("", {iw::file("small", "fits\n"), iw::file("f", data)})),
           dir / "img");
  for (unsigned threads : ONE_AND_SEVERAL_THREADS) {
    SCOPED_TRACE(threads_setting(threads));
    const std::string out = dir / ("out" + std::to_string(threads));
    run_options opt;
    opt.limits = {{RLIMIT_FSIZE, 4096}};
    opt.env = {threads_setting(threads)};
    run_result r = run_vorndel({"--extract=" + out, dir / "img"}, opt);
    EXPECT_FALSE(r.signaled) << "signal " << r.signal;
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "vorndel: write failed: " + out + "/f: " + system_message(EFBIG) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(out + "/small"), "fits\n");
    EXPECT_EQ(read_file(out + "/f"), data.substr(0, 4096));
  }
}

// ---------------------------------------------------- the extraction root

// What a swap must leave alone: the status and times of a directory and of
// everything in it, and its names; `with_change_time`, the change times
// too.
tree_view left_alone(bool with_change_time = true) {
  tree_view view;
  view.data = tree_view::size_only;
  view.change_times = with_change_time;
  return view;
}

// A root-owned directory holding a file, made before the run, with times
// in the past so that any change shows.
void make_victim(const std::string &path, mode_t perm) {
  check_system(::mkdir(path.c_str(), perm), "mkdir " + path);
  write_file(path + "/keep", "root's own\n");
  const struct timespec past[2] = {{1234567890, 0}, {1234567890, 0}};
  check_system(::utimensat(AT_FDCWD, (path + "/keep").c_str(), past, 0), "utimes");
  check_system(::utimensat(AT_FDCWD, path.c_str(), past, 0), "utimes");
}

iw::entry small_tree() {
  return owned(iw::directory("",
                             {owned(iw::file("f", "data\n"), STORED_UID, STORED_GID),
                              owned(iw::directory("d", {}), STORED_UID, STORED_GID)},
                             0755),
               STORED_UID, STORED_GID);
}

// DIR's parent, or DIR itself, swapped by the interposer for a link to a
// pre-existing root-owned directory just before the root is made, or
// between its making and its opening; DIR typed plainly, with a trailing
// slash and with "." components.
TEST(HostileExtraction, ExtractionDirectorySwappedWhileItIsMade) {
  if (!running_as_root()) GTEST_SKIP() << "needs root, whose runs the swaps are aimed at";
  struct row {
    const char *what;
    std::string call;     // swap before this call on DIR
    bool parent;          // the parent is swapped, else DIR itself
    std::string away;     // what becomes of the node swapped out
    std::string link;     // symbolic, or move: the victim itself is moved in
    std::string text;     // the system's text in the message
    bool theirs = false;  // the victim is another user's empty directory, not root's full one
  };
  const std::vector<row> rows = {
      {"parent swapped before mkdir", "mkdirat", true, "rename", "symbolic",
       system_message(EEXIST)},
      {"parent swapped before the open", "openat", true, "rename", "symbolic",
       system_message(EEXIST)},
      {"directory taken before mkdir", "mkdirat", false, "none", "symbolic",
       system_message(EEXIST)},
      {"directory swapped before the open", "openat", false, "rename", "symbolic",
       system_message(ENOTDIR)},
      {"directory replaced by the victim before the open", "openat", false, "remove", "move",
       system_message(EEXIST)},
      {"directory replaced by another user's empty one before the open", "openat", false, "remove",
       "move", system_message(EEXIST), true},
  };
  const std::vector<std::string> spellings = {"area/out", "area/out/", "./area/./out//"};
  for (const row &w : rows) {
    for (const std::string &spelling : spellings) {
      SCOPED_TRACE(std::string(w.what) + ", DIR " + spelling);
      temp_dir tmp;
      const std::string base = canonical(tmp.path());
      check_system(::mkdir((base + "/area").c_str(), 0755), "mkdir area");
      // The parent's stand-in holds a victim named like DIR, as the
      // directory a swapped path would lead to.
      const std::string victim_parent = base + "/victim";
      make_victim(victim_parent, 0755);
      make_victim(victim_parent + "/out", 0700);
      std::string victim = w.parent ? victim_parent : victim_parent + "/out";
      if (w.theirs) {
        // Only its owner tells it from the directory the run made.
        victim = base + "/theirs";
        check_system(::mkdir(victim.c_str(), 0700), "mkdir " + victim);
        check_system(::chown(victim.c_str(), NOBODY, NOBODY), "chown " + victim);
        const struct timespec past[2] = {{1234567890, 0}, {1234567890, 0}};
        check_system(::utimensat(AT_FDCWD, victim.c_str(), past, 0), "utimes");
      }
      const std::string report = base + "/report";
      write_file(report, "");
      iw::save(iw::write_image(small_tree()), base + "/img");
      const std::string dir = base + "/" + spelling;
      const std::string swapped = base + "/area" + (w.parent ? "" : "/out");

      // Moving the victim in is the racer's doing, and moves its change time.
      const bool moved = w.link == "move";
      const std::string before = describe_tree(victim, left_alone(!moved));
      const std::string around = describe_tree(victim_parent, left_alone());
      run_options opt;
      opt.time_limit = 30;
      opt.preload = helper_path("preload_race.so");
      opt.env = {"RACE_REPORT=" + report, "RACE_CALL=" + w.call, "RACE_PATH=" + base + "/area/out",
                 "RACE_SWAP=" + swapped,  "RACE_AWAY=" + w.away, "RACE_LINK=" + w.link,
                 "RACE_TARGET=" + victim};
      run_result r = run_vorndel({"--extract=" + dir, base + "/img"}, opt);

      EXPECT_EQ(read_file(report), w.call + " " + base + "/area/out\n") << "the swap was not made";
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, 8);
      EXPECT_EQ(r.err, "vorndel: mkdir failed: " + dir + ": " + w.text + "\n");
      EXPECT_EQ(r.out, "");
      // The victim, wherever the racer put it, is as it was.
      EXPECT_EQ(describe_tree(moved ? swapped : victim, left_alone(!moved)), before);
      if (!moved) {
        EXPECT_EQ(describe_tree(victim_parent, left_alone()), around);
      }
      // At most a fresh, empty directory of the run's own is left.
      const std::string made = w.parent             ? base + "/area.away/out"
                               : w.away == "rename" ? base + "/area/out.away"
                                                    : "";
      if (!made.empty()) {
        struct stat st;
        ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(names_in(made), std::set<std::string>{});
      }
    }
  }
}

// The racer of a test: a child of the test process itself, killed and
// reaped when the object goes away, so that it cannot outlive its test on
// any way out of it, a failed assertion or an exception included.
class racer_process {
public:
  // Runs `race` in the child, which never returns from it.
  template <typename Race> explicit racer_process(Race race) {
    const pid_t test_process = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) check_system(-1, "fork");
    if (pid_ == 0) {
      // Should the test process die, the racer dies with it; a test process
      // already gone before the request took hold shows as another parent.
      // A test process that hangs still cannot keep the racer for long.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != test_process) ::_exit(4);
      ::alarm(120);
      race();
      ::_exit(0);
    }
  }
  ~racer_process() { stop(); }
  racer_process(const racer_process &) = delete;
  racer_process &operator=(const racer_process &) = delete;

  // Kills the racer and waits for its end; its wait status.
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status_;
  }

private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// A descriptor of the test's, closed on every way out of it.
struct open_descriptor {
  int fd;
  ~open_descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Another local user (uid 65534) who owns a component of DIR's parent path
// exchanges it with a link to a root-owned directory's parent, as fast as
// it can, while root extracts a few hundred times.  No run may fill,
// change or chown the root-owned directory, and a run that passes has its
// tree in the directory that the path named, the one it made.
TEST(HostileExtraction, RealRaceOnAComponentOfTheParentPath) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run the racer as another user";
  temp_dir tmp;
  const std::string base = canonical(tmp.path());
  check_system(::chmod(base.c_str(), 0755), "chmod " + base);
  const std::string area = base + "/area";
  const std::string real = area + "/real";
  const std::string decoy = area + "/decoy";
  const std::string victim_parent = base + "/victim";
  make_victim(victim_parent, 0755);
  make_victim(victim_parent + "/out", 0700);
  check_system(::mkdir(area.c_str(), 0755), "mkdir area");
  check_system(::mkdir(real.c_str(), 0755), "mkdir real");
  check_system(::symlink(victim_parent.c_str(), decoy.c_str()), "symlink");
  for (const std::string &p : {area, real, decoy})
    check_system(::lchown(p.c_str(), NOBODY, NOBODY), "chown " + p);
  iw::save(iw::write_image(small_tree()), base + "/img");
  const std::string dir = real + "/out";
  // The directory the path names when the racer rests, whatever its name.
  const open_descriptor real_dir{::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const int real_fd = real_dir.fd;
  ASSERT_GE(real_fd, 0);
  const std::string victim_before = describe_tree(victim_parent, left_alone());

  // Declared after the temporary directory, so that it is gone before the
  // tree it races on is removed.
  racer_process racer([&real, &decoy] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
    for (;;)
      if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) != 0)
        ::_exit(3);
  });

  constexpr int RUNS = 300;
  int passed = 0, refused = 0;
  for (int run = 0; run < RUNS && !HasFailure(); ++run) {
    run_options opt;
    opt.time_limit = 30;
    run_result r = run_vorndel({"--extract=" + dir, base + "/img"}, opt);
    EXPECT_EQ(describe_tree(victim_parent, left_alone()), victim_before) << "run " << run;
    EXPECT_FALSE(r.signaled) << "run " << run;
    if (r.status == 0) {
      ++passed;
      // The tree is in the directory made under the real parent.
      struct stat st;
      ASSERT_EQ(::fstatat(real_fd, "out/f", &st, AT_SYMLINK_NOFOLLOW), 0) << "run " << run;
      EXPECT_EQ(st.st_uid, STORED_UID);
      ASSERT_EQ(::fstatat(real_fd, "out/d", &st, AT_SYMLINK_NOFOLLOW), 0) << "run " << run;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      ++refused;
      EXPECT_EQ(r.status, 8) << r.err;
      EXPECT_EQ(r.err.rfind("vorndel: mkdir failed: " + dir + ": ", 0), 0u) << r.err;
    }
    remove_below(real_fd, "out");
  }
  const int racer_status = racer.stop();
  EXPECT_TRUE(WIFSIGNALED(racer_status))
      << "the racer stopped: status " << WEXITSTATUS(racer_status);
  RecordProperty("passed", passed);
  RecordProperty("refused", refused);
  EXPECT_EQ(describe_tree(victim_parent, left_alone()), victim_before);
}

}  // namespace
