// Limits of the machine the run meets, and of the filesystem itself: a
// descriptor shortage ends with the walk's own message and status, never
// with a claim that the output was lost; any tree within the path limit is
// walked under a small stack; and directory entries may not lie past the
// end that the superblock states, outside the checksum, nor be walked, in
// lists that directories share, for more bytes than that end holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"
#include "tmpfs_mount.h"

namespace {

namespace iw = image_writer;

// `levels` directories named "d", each the one entry of the one before,
// with the file "f" holding "end\n" at the bottom.
iw::image nested(unsigned levels) {
  iw::entry node = iw::file("f", "end\n");
  for (unsigned level = 0; level < levels; ++level) {
    iw::entry outer = iw::directory("d", {});
    outer.children.push_back(std::move(node));
    node = std::move(outer);
  }
  return iw::write_image(iw::directory("", {node}));
}

// `levels` directories named "d", each the one entry of the one before,
// the last empty, for chains far deeper than a declared tree can be built
// and torn down: the first is the writer's, the others records laid one
// after another behind all it wrote.  Beside the first, when `files` is
// not 0, lies the directory "a" of that many files, each of its own data:
// the walk goes through it first, and keeps the set of the files it
// verified in memory all the way down the chain.
iw::image deep_chain(uint32_t levels, uint32_t files = 0) {
  std::vector<iw::entry> top;
  if (files != 0) {
    std::vector<iw::entry> many;
    for (uint32_t i = 0; i < files; ++i)
      many.push_back(iw::file("f" + std::to_string(i), std::to_string(i)));
    top.push_back(iw::directory("a", many));
  }
  top.push_back(iw::directory("d", {}));
  iw::image img = iw::write_image(iw::directory("", top));
  const uint32_t first = (uint32_t(img.bytes.size()) + 3) & ~3u;
  if (levels > 1) {
    iw::set_node(img, "/d", iw::node_field::size, 16);
    iw::set_node(img, "/d", iw::node_field::offset, first / 4);
  }
  for (uint32_t level = 1; level < levels; ++level) {
    const uint32_t at = first + 16 * (level - 1);
    iw::record dir;
    dir.mode = 040755;
    dir.name_length = 1;
    if (level + 1 < levels) {
      dir.size = 16;
      dir.offset = (at + 16) / 4;
    }
    img.bytes.resize(at + 16, 0);
    iw::put_record(img, at, dir);
    img.bytes[at + 12] = 'd';
  }
  iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()));
  iw::fix_crc(img);
  return img;
}

// The contents of out/d/.../d/f, `levels` directories down, or "(missing)".
std::string extracted_leaf(const std::string &dir, unsigned levels) {
  int here = open((dir + "/out").c_str(), O_RDONLY | O_DIRECTORY);
  for (unsigned level = 0; level < levels && here >= 0; ++level) {
    int next = openat(here, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    close(here);
    here = next;
  }
  if (here < 0) return "(missing)";
  int fd = openat(here, "f", O_RDONLY | O_NOFOLLOW);
  close(here);
  if (fd < 0) return "(missing)";
  char buffer[64];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  return n < 0 ? "(unreadable)" : std::string(buffer, size_t(n));
}

// How many levels down lies the directory that the walk refused for want
// of stack, below `root`; 0 when `err` is not that one message.  Read by
// hand: a regular expression's matcher recurses once a level itself.
size_t refused_depth(const std::string &err, const std::string &root) {
  const std::string head = "vorndel: directory tree too deep for the stack: " + root;
  if (err.size() <= head.size() || err.compare(0, head.size(), head) != 0 || err.back() != '\n')
    return 0;
  const size_t chain = err.size() - 1 - head.size();
  if (chain == 0 || chain % 2 != 0) return 0;
  for (size_t at = head.size(); at < err.size() - 1; at += 2)
    if (err.compare(at, 2, "/d") != 0) return 0;
  return chain / 2;
}

// A pattern that matches `text` literally, whatever characters it holds:
// for the system's messages.
std::string literally(const std::string &text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

size_t line_count(const std::string &text) {
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

TEST(SmallLimits, DescriptorShortageEndsWithTheWalksMessage) {
  // One descriptor stays open for every directory on the walk path, so
  // 1,100 levels cannot be extracted with 1,024 descriptors.  Standard
  // output and error are healthy all along: status 1 would be a lie.
  constexpr unsigned LEVELS = 1100;
  const std::regex mkdir_failed(
      "vorndel: mkdir failed: (out(/d)+): " + literally(system_message(EMFILE)) + "\n");
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{}, std::vector<std::string>{"-v"}}) {
    SCOPED_TRACE(options.empty() ? "quiet" : "with -v");
    temp_dir dir;
    iw::save(nested(LEVELS), dir / "img");
    run_options opt;
    opt.cwd = dir.path();
    opt.limits = {{RLIMIT_NOFILE, 1024}};
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--extract=out", "img"});
    run_result r = run_vorndel(args, opt);
    EXPECT_FALSE(r.signaled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 8);
    std::smatch failed;
    ASSERT_TRUE(std::regex_match(r.err, failed, mkdir_failed)) << r.err.substr(0, 300);
    EXPECT_EQ(r.err.find("write error"), std::string::npos);
    const std::string path = failed[1];
    EXPECT_GT(path.size(), 3 + 2 * 900u) << "the limit is met deep in the tree";
    EXPECT_LT(path.size(), 3 + 2 * LEVELS);
    if (options.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      // Every listing line reached its reader, the failing directory's last.
      EXPECT_EQ(line_count(r.out), 1 + (path.size() - 3) / 2 + 1);
      const std::string last = " " + path + "\n";
      ASSERT_GE(r.out.size(), last.size());
      EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    }
  }
}

TEST(SmallLimits, ADeepExtractionHasTheHardDescriptorLimit) {
  // The 1,100 directories on the walk path hold more descriptors than the
  // soft limit of 1,024 lets a process open, but the hard limit allows
  // them, and the walk raises the soft one to it.
  constexpr unsigned LEVELS = 1100;
  temp_dir dir;
  iw::save(nested(LEVELS), dir / "img");
  run_options opt;
  opt.cwd = dir.path();
  opt.limits = {{RLIMIT_NOFILE, 2048}};
  opt.soft_limits = {{RLIMIT_NOFILE, 1024}};
  run_result r = run_vorndel({"--extract=out", "img"}, opt);
  EXPECT_FALSE(r.signaled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(extracted_leaf(dir.path(), LEVELS), "end\n");
}

TEST(SmallLimits, TwoThousandLevelsNeedNoLargeStack) {
  // Two thousand levels, "/d" a level and "/f" while testing, the same after
  // "out" while extracting: far more frames than a 256 KiB stack holds.
  constexpr unsigned TESTED_LEVELS = 2046, EXTRACTED_LEVELS = 2045;
  constexpr unsigned long STACK_LIMIT = 256ul * 1024;
  run_options opt;
  opt.limits = {{RLIMIT_STACK, STACK_LIMIT}};
  {
    SCOPED_TRACE("testing");
    temp_dir dir;
    iw::save(nested(TESTED_LEVELS), dir / "img");
    opt.cwd = dir.path();
    run_result r = run_vorndel({"-v", "--extract", "img"}, opt);
    EXPECT_FALSE(r.signaled) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The byte-order line, the root, every level, the file and the verdict.
    EXPECT_EQ(line_count(r.out), 1 + 1 + TESTED_LEVELS + 1 + 1);
    std::string leaf;
    for (unsigned level = 0; level < TESTED_LEVELS; ++level) leaf += "/d";
    leaf += "/f";
    ASSERT_EQ(leaf.size(), 4094u);
    EXPECT_NE(r.out.find(" " + leaf + "\nimg: OK\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("extracting");
    temp_dir dir;
    iw::save(nested(EXTRACTED_LEVELS), dir / "img");
    opt.cwd = dir.path();
    run_result r = run_vorndel({"--extract=out", "img"}, opt);
    EXPECT_FALSE(r.signaled) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(extracted_leaf(dir.path(), EXTRACTED_LEVELS), "end\n");
  }
}

// The sanitizers reserve terabytes of address space before the program
// starts: a bound on it stops them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LIMITS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LIMITS_SANITIZED 1
#endif
#endif

TEST(SmallLimits, AnAddressSpaceLimitEndsEveryThreadCountAlike) {
#ifdef LIMITS_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs more address space than any limit here";
#endif
  // Workers are a way to go faster, never one to end otherwise: what they
  // cannot have they go without, and the walk inflates by itself.  The walk
  // still needs memory of its own after they start: the set of the 33,000
  // files it verified.
  std::vector<iw::entry> top;
  for (uint32_t d = 0; d < 33; ++d) {
    std::vector<iw::entry> small;
    for (uint32_t i = 0; i < 1000; ++i) small.push_back(iw::file("s" + std::to_string(i), "x"));
    top.push_back(iw::directory("s" + std::to_string(d), small));
  }
  std::vector<iw::entry> files;
  for (uint32_t i = 0; i < 6; ++i)
    files.push_back(iw::file("f" + std::to_string(i), noise(3 * 4096 + 100, i + 1)));
  top.push_back(iw::directory("d", files));
  const iw::image sound = iw::write_image(iw::directory("", top));
  iw::image damaged = sound;
  damaged.bytes[iw::get32(damaged, damaged.nodes.at("/d/f5").pointers[2]) - 1] ^= 1;
  iw::fix_crc(damaged);
  struct image_case {
    const char *what;
    const iw::image *img;
    int status;  // where no limit is met
  };
  const std::vector<image_case> images = {{"sound", &sound, 0}, {"a bad block", &damaged, 4}};
  for (const image_case &c : images) {
    temp_dir dir;
    iw::save(*c.img, dir / "img");
    unsigned kept_workers = 0, went_without = 0;
    for (unsigned long mib = 3; mib <= 40; ++mib) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(mib) + " MiB of address space");
      run_options opt;
      opt.limits = {{RLIMIT_AS, mib << 20}};
      opt.preload = helper_path("preload_count_inflate.so");
      opt.env = {"VORNDEL_THREADS=1"};
      const run_result one = run_vorndel({"--extract", dir / "img"}, opt);
      EXPECT_FALSE(one.signaled) << "signal " << one.signal;
      for (const char *threads : {"8", "64"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        ::unlink((dir / "streams").c_str());
        opt.env = {std::string("VORNDEL_THREADS=") + threads,
                   "INFLATE_STREAMS_REPORT=" + (dir / "streams")};
        const run_result many = run_vorndel({"--extract", dir / "img"}, opt);
        EXPECT_FALSE(many.signaled) << "signal " << many.signal;
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.err, one.err);
        EXPECT_EQ(many.out, one.out);
        // The count is lost when even its report cannot be written.
        if (many.status != c.status || ::access((dir / "streams").c_str(), F_OK) != 0) continue;
        if (std::stoul(read_file(dir / "streams")) == 0)
          ++went_without;
        else
          ++kept_workers;
      }
    }
    // The limits cover both: runs that kept their workers and runs that
    // went without.
    EXPECT_GT(kept_workers, 0u) << c.what;
    EXPECT_GT(went_without, 0u) << c.what;
  }
}

TEST(SmallLimits, ATreeTooDeepForTheWalksStackEndsWithItsOwnMessage) {
  // Without the address space for the walk's usual thread, or without any
  // thread, the walk has a smaller stack, or the calling thread's: a tree
  // too deep for it is refused before it overruns, testing and extracting.
  constexpr unsigned LEVELS = 2040, SHORT = 10;
  constexpr unsigned long KIB = 1024;
  enum { WALKED, REFUSED, OUT_OF_STACK_OR_MEMORY };
  struct stack_case {
    std::string what;
    std::vector<std::pair<int, unsigned long>> limits;
    bool as_nobody;  // the superuser is not held to a process limit
    unsigned levels;
    // OUT_OF_STACK_OR_MEMORY: refused, or short of memory first, in a
    // deep_chain.  Those runs only test, quietly: the listing of 30,000
    // levels alone would take 900 MB.
    int ends;
    uint32_t files = 0;  // beside the deep_chain
  };
  std::vector<stack_case> cases = {
#ifndef LIMITS_SANITIZED
      {"32 MiB of address space, 256 KiB of stack",
       {{RLIMIT_AS, 32 * KIB * KIB}, {RLIMIT_STACK, 256 * KIB}},
       false,
       LEVELS,
       WALKED},
#endif
      {"no thread, 256 KiB of stack",
       {{RLIMIT_NPROC, 1}, {RLIMIT_STACK, 256 * KIB}},
       true,
       LEVELS,
       REFUSED},
      {"no thread, 8 MiB of stack",
       {{RLIMIT_NPROC, 1}, {RLIMIT_STACK, 8 * KIB * KIB}},
       true,
       LEVELS,
       WALKED},
  };
#ifndef LIMITS_SANITIZED
  // The calling thread's stack, 8 MiB by its limit, with less address
  // space left than that to grow into: too little for the least walk
  // thread's stack, or no thread at all.  Where the growth would fail
  // depends on the machine, so the limits are swept.
  constexpr unsigned DEEP = 30000;
  for (unsigned long kib : {2848, 2912, 2976})
    for (unsigned levels : {DEEP, SHORT})
      cases.push_back({std::to_string(kib) + " KiB of address space, 8 MiB of stack",
                       {{RLIMIT_AS, kib * KIB}, {RLIMIT_STACK, 8 * KIB * KIB}},
                       false,
                       levels,
                       levels == SHORT ? WALKED : OUT_OF_STACK_OR_MEMORY});
  for (unsigned long kib : {2880, 4096, 8192, 12288})
    for (unsigned levels : {DEEP, SHORT})
      cases.push_back(
          {"no thread, " + std::to_string(kib) + " KiB of address space, 8 MiB of stack",
           {{RLIMIT_NPROC, 1}, {RLIMIT_AS, kib * KIB}, {RLIMIT_STACK, 8 * KIB * KIB}},
           true,
           levels,
           levels == SHORT ? WALKED : OUT_OF_STACK_OR_MEMORY});
  // The walk's own memory grows as it goes, with the set of the files it
  // verified before the chain, into address space that the stack would
  // want later, had it not been had first.
  for (unsigned long kib = 4608; kib <= 6144; kib += 128)
    cases.push_back({"no thread, " + std::to_string(kib) +
                         " KiB of address space, 8 MiB of stack, 20,000 files first",
                     {{RLIMIT_NPROC, 1}, {RLIMIT_AS, kib * KIB}, {RLIMIT_STACK, 8 * KIB * KIB}},
                     true,
                     DEEP,
                     OUT_OF_STACK_OR_MEMORY,
                     20000});
#endif
  const std::regex out_of_memory(
      "vorndel: cannot allocate [0-9]+ bytes: " + literally(system_message(ENOMEM)) + "\n");
  if (!running_as_root())
    GTEST_SKIP() << "a process limit holds only a user other than the superuser";
  std::map<std::pair<unsigned, uint32_t>, iw::image> chains;  // each made once
  for (const stack_case &c : cases) {
    const bool quiet = c.ends == OUT_OF_STACK_OR_MEMORY;
    if (quiet && chains.count({c.levels, c.files}) == 0)
      chains[{c.levels, c.files}] = deep_chain(c.levels, c.files);
    for (const bool extracting : {false, true}) {
      if (extracting && quiet) continue;
      SCOPED_TRACE(c.what + ", " + std::to_string(c.levels) + " levels" +
                   (extracting ? ", extracting" : ", testing"));
      temp_dir dir;
      ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
      iw::save(quiet ? chains.at({c.levels, c.files}) : nested(c.levels), dir / "img");
      run_options opt;
      opt.cwd = dir.path();
      opt.limits = c.limits;
      opt.as_nobody = c.as_nobody;
      const std::string root = extracting ? "out" : "";
      std::vector<std::string> args = {extracting ? "--extract=out" : "--extract", "img"};
      if (!quiet) args.insert(args.begin(), "-v");
      run_result r = run_vorndel(args, opt);
      EXPECT_FALSE(r.signaled) << "signal " << r.signal;
      EXPECT_FALSE(r.timed_out);
      if (c.ends == WALKED) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(line_count(r.out), 1 + 1 + c.levels + 1 + 1);
        if (extracting) {
          EXPECT_EQ(extracted_leaf(dir.path(), c.levels), "end\n");
        }
        continue;
      }
      EXPECT_EQ(r.status, 8);
      const size_t depth = refused_depth(r.err, root);
      if (quiet) {
        EXPECT_TRUE(depth != 0 || std::regex_match(r.err, out_of_memory)) << r.err.substr(0, 300);
        EXPECT_EQ(r.out, "");
        if (depth != 0) {
          // Deeper than the short chains walked whole under such limits.
          EXPECT_GT(depth, size_t(SHORT));
          EXPECT_LT(depth, size_t(c.levels));
        }
        continue;
      }
      ASSERT_NE(depth, 0u) << r.err.substr(0, 300);
      EXPECT_GT(depth, 100u);
      EXPECT_LT(depth, size_t(c.levels));
      // Every directory above it was listed, and made; it was neither.
      EXPECT_EQ(line_count(r.out), 1 + 1 + (depth - 1));
      if (extracting) {
        std::string above = dir / "out";
        for (size_t level = 1; level < depth; ++level) above += "/d";
        struct stat st;
        EXPECT_EQ(::stat(above.c_str(), &st), 0) << "the deepest directory made";
        EXPECT_NE(::stat((above + "/d").c_str(), &st), 0) << "the one refused";
      }
    }
  }
}

// A filesystem cut short by its superblock, its `size` ending `cut` bytes
// into the record of `node`, while the image goes on as before: the
// entries behind that end are bytes that no checksum covers.
struct cut_case {
  const char *what;
  std::string node;  // whose record the cut is measured from
  uint32_t cut;      // bytes of that record and its name left inside
  bool version2;
  std::vector<std::string> args;
  std::string directory;       // the directory named in the message
  std::set<std::string> made;  // what the extraction made in it
};

TEST(FilesystemEnd, DirectoryEntriesPastTheStatedSizeAreDamage) {
  auto tree = [] {
    return iw::directory("", {iw::device("zero", false, 0x0105, 0666),
                              iw::directory("sub", {iw::device("null", false, 0x0103, 0666)})});
  };
  const std::vector<cut_case> cases = {
      {"the record of the root's first entry", "/zero", 4, true, {"--extract"}, "/", {}},
      {"the name of the root's last entry", "/sub", 12, true, {"--extract=out"}, "out", {"zero"}},
      {"the record of a nested entry", "/sub/null", 8, true, {"--extract"}, "/sub", {}},
      {"the name of a nested entry", "/sub/null", 12, true, {"--extract"}, "/sub", {}},
      {"the name of a nested entry, extracting",
       "/sub/null",
       12,
       true,
       {"--extract=out"},
       "out/sub",
       {}},
      // The old layout states no size that the walk could hold to.
      {"the old layout", "/sub/null", 0, false, {"--extract"}, "", {}},
  };
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.what);
    iw::options opts;
    opts.version2 = c.version2;
    iw::image img = iw::write_image(tree(), opts);
    const uint32_t record = img.nodes.at(c.node).record;
    const uint32_t name_units = iw::get_record(img, record).name_length;
    const uint32_t size = record + c.cut;
    // The first byte that lies outside: past the record, or past its name.
    const uint32_t end = c.cut < 12 ? record + 12 : record + 12 + 4 * name_units;
    iw::set_super(img, iw::super_field::size, size);
    iw::fix_crc(img);
    temp_dir dir;
    iw::save(img, dir / "img");
    run_options opt;
    opt.cwd = dir.path();
    opt.time_limit = 10;
    std::vector<std::string> args = c.args;
    args.push_back("img");
    run_result r = run_vorndel(args, opt);
    EXPECT_FALSE(r.signaled);
    if (!c.version2) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("past the end"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "vorndel: file extends past end of filesystem\n"
                     "vorndel: directory entry ends past the end of the filesystem (" +
                         std::to_string(end) + " > " + std::to_string(size) + "): " + c.directory +
                         "\n");
    EXPECT_EQ(r.out, "");
    // Nothing is made for an entry outside the filesystem.
    if (c.args[0] == "--extract=out") {
      EXPECT_EQ(names_in(dir / c.directory), c.made);
    }
  }
}

// Lists of three entries, x, y and the link l, laid one after the other:
// x and y of each list share the next list, those of the last are empty,
// so the walk meets 2^(levels+1) - 1 links.  The links share one target.
iw::image shared_lists_with_links(uint32_t levels) {
  const iw::image model = iw::write_image(iw::directory("", {iw::symlink("l", "t")}));
  const uint32_t model_data = model.nodes.at("/l").data;
  const std::vector<uint8_t> link_data(model.bytes.begin() + model_data,
                                       model.bytes.begin() + iw::get32(model, model_data));
  const uint32_t list_bytes = 3 * 16;
  iw::image img =
      iw::write_image(iw::directory("", {iw::directory("x", {}), iw::directory("y", {})}));
  img.bytes.resize(76);
  const uint32_t target = 76 + (levels + 1) * list_bytes;
  for (uint32_t level = 0; level <= levels; ++level) {
    const uint32_t list = 76 + level * list_bytes;
    for (uint32_t i = 0; i < 3; ++i) {
      iw::record r;
      r.name_length = 1;
      if (i == 2) {
        r.mode = 0120777;
        r.size = 1;
        r.offset = target / 4;
      } else if (level < levels) {
        r.mode = 040755;
        r.size = list_bytes;
        r.offset = (list + list_bytes) / 4;
      } else {
        r.mode = 040755;
      }
      iw::put_record(img, list + 16 * i, r);
      img.bytes.resize(list + 16 * (i + 1), 0);
      img.bytes[list + 16 * i + 12] = "xyl"[i];
    }
  }
  img.bytes.insert(img.bytes.end(), link_data.begin(), link_data.end());
  iw::put32(img, target, uint32_t(img.bytes.size()));
  iw::set_node(img, "", iw::node_field::size, list_bytes);
  iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()));
  iw::fix_crc(img);
  return img;
}

TEST(FilesystemEnd, SharedListsAreWalkedForNoMoreBytesThanTheFilesystemHolds) {
  // A filesystem of a kilobyte at the start of a large partition: its
  // lists, walked as often as the paths through them, may add up to no
  // more than the size it states, not to the partition's length.
  constexpr uint32_t LEVELS = 16;
  const iw::image img = shared_lists_with_links(LEVELS);
  const uint64_t size = img.bytes.size();
  // Where the walk, 16 bytes an entry in walk order, first has more entry
  // bytes behind it than the filesystem holds, and the links it met first.
  uint64_t walked = 0, links = 0;
  std::string where;
  std::function<bool(const std::string &, uint32_t)> walk = [&](const std::string &path,
                                                                uint32_t level) {
    for (const char *name : {"/x", "/y", "/l"}) {
      walked += 16;
      if (walked > size) {
        where = path;
        return true;
      }
      if (name[1] == 'l')
        ++links;
      else if (level < LEVELS && walk(path + name, level + 1))
        return true;
    }
    return false;
  };
  ASSERT_TRUE(walk("", 0));
  ASSERT_LT(links, 100u);

  temp_dir dir;
  iw::save(img, dir / "img");
  check_system(truncate((dir / "img").c_str(), off_t(64) << 20), "truncate img");
  for (const std::string &mode : {std::string("--extract"), std::string("--extract=out")}) {
    SCOPED_TRACE(mode);
    remove_below(AT_FDCWD, dir / "out");
    run_options opt;
    opt.cwd = dir.path();
    opt.preload = helper_path("preload_count_inflate.so");
    opt.env = {"INFLATE_COUNT_REPORT=" + (dir / "count")};
    run_result r = run_vorndel({mode, "img"}, opt);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "vorndel: file extends past end of filesystem\n"
                     "vorndel: directory entries exceed the image: " +
                         std::string(mode == "--extract" ? "" : "out") + where + "\n");
    // Each link met is inflated once: the count of entries walked.
    EXPECT_EQ(std::stoul(read_file(dir / "count")), links);
  }
}

}  // namespace

// Files in flight keep their paths for their messages, but what that
// takes does not grow with the depth of the tree times the files in
// flight: a tree whose path is a megabyte deep down, with files there,
// extracts under a limit of address space with several threads as it
// does with one.
TEST(LimitsOfPaths, DeepFilesInFlightUnderLittleAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
  std::vector<iw::entry> bottom;
  for (int i = 0; i < 70; ++i)
    bottom.push_back(iw::file("f" + std::to_string(i), noise(100, i + 1)));
  iw::entry node = iw::directory(std::string(252, 'n'), bottom);
  for (int level = 1; level < 4000; ++level) node = iw::directory(std::string(252, 'n'), {node});
  temp_dir dir;
  iw::save(iw::write_image(iw::directory("", {node})), dir / "img");
  // Thousands of directories a run: on a tmpfs where one can be had.
  tmpfs_mount fs(dir / "mnt", "size=256m");
  const std::string area = fs.mounted() ? dir / "mnt" : dir.path();
  const std::pair<unsigned long, const char *> rows[] = {{40, "1"}, {40, "3"}, {72, "16"}};
  for (const auto &[mib, threads] : rows) {
    SCOPED_TRACE(std::to_string(mib) + " MiB, VORNDEL_THREADS=" + threads);
    remove_below(AT_FDCWD, area + "/out");
    run_options opt;
    opt.cwd = area;
    opt.limits = {{RLIMIT_AS, mib << 20}};
    opt.env = {std::string("VORNDEL_THREADS=") + threads};
    opt.time_limit = 60;
    const run_result r = run_vorndel({"--extract=out", dir / "img"}, opt);
    EXPECT_FALSE(r.signaled) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}
