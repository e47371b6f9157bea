// Runs the measurements of the benchmark, interleaved, and prints medians.
//
//   bench_run [--squashfs=IMAGE] [--tar=ARCHIVE] [--blocks=SIZE,IMAGE]
//             [--sync-floor=PROGRAM] REPS TMPFS_DIR DISK_DIR LARGE SMALL SHARED|-
//             NAME=VORNDEL,FLOOR[,FLOOR-OPTION] ...
//
// An engine whose VORNDEL is "-" is measured by its floor only.
// --squashfs and --tar name LARGE's tree packed by mksquashfs and by tar;
// --blocks names LARGE written in blocks of SIZE bytes.  Each is measured
// only when given (and, for the peers, when the program is installed).
// --sync-floor names bench_sync_floor, which copies LARGE's tree with
// every file synced: what the syncs alone cost on the disk.
// Per repetition and per engine (a checker and the floor built with one
// inflate library), in this order:
//   F   floor LARGE                      its own in-memory timing, and the
//                                        CRC-32's part of it
//   A   vorndel --extract LARGE          whole-process wall time, peak RSS,
//                                        at the default thread count; then
//                                        with VORNDEL_THREADS=1, 2, 4, 8,
//                                        these five in an order that turns
//                                        by one every repetition
//   A2c the same on CPUs 0 and 1 only    the default then gives 2 threads
//   B1  vorndel LARGE                    checksum only
//   B1s vorndel SMALL                    checksum only: about the start-up
//   B2  vorndel --extract=DIR LARGE      DIR on the tmpfs, removed afterwards
//   As  vorndel --extract SMALL          peak RSS for the 1 MB image
//   S   vorndel --extract SHARED         (unless SHARED is "-")
// and for the first engine with a checker, two lists, each in an order
// that turns by one every repetition; onto the disk, every tree made in
// DISK_DIR anew after the last one was removed and synced:
//   E   vorndel --extract=DIR LARGE      at the default thread count and
//                                        with VORNDEL_THREADS=1, 2, 4, 8;
//                                        it syncs every file itself
//   V   vorndel -v --extract LARGE       the listing to /dev/null, at the
//                                        same five counts
//   U   unsquashfs -d DIR IMAGE; sync    the peers sync nothing themselves
//   T   tar -xf ARCHIVE -C DIR; sync
//   Z   7z x -oDIR LARGE; sync           where 7z is installed
//   Y   bench_sync_floor 256 TREE DIR    LARGE's tree, extracted once onto
//                                        the tmpfs, copied by 256 threads
//                                        in groups of 256 files (as many as
//                                        the extractor keeps in flight),
//                                        every file synced: no inflating,
//                                        no walk, the files of a group made
//                                        side by side
// and onto the tmpfs (every tree removed afterwards), the peers unsynced:
//   B2  vorndel --extract=DIR LARGE      at the default and at 1 thread
//   Ut  unsquashfs -d DIR IMAGE
//   Tt  tar -xf ARCHIVE -C DIR
//   X   vorndel -b SIZE --extract=DIR    the --blocks image, at the default
//                                        and at 1 thread
//   C   vorndel -b SIZE --extract        test only, the same two counts
// An untimed round first warms the page cache and counts the tree that
// vorndel extracts (the regular files are what the context switches are
// divided by), and notes where a peer's tree has other counts.
// Peak memory is the child's ru_maxrss from wait4, the figure that
// getrusage(RUSAGE_CHILDREN) reports for a single child; the system time
// (ru_stime) and the voluntary context switches (ru_nvcsw) come from the
// same rusage, summed over all the child's threads.  A sync that follows
// a peer adds its wall time only.  CPU times (user + system) are reported
// too: on a busy machine they move less than wall times.  VORNDEL_THREADS
// is removed from every child's environment but where a run sets it, so
// the default is the checker's own.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <map>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct sample {
  double seconds;
  long max_rss_kib;
  double cpu_seconds;       // user and system time, less disturbed by other load
  double crc_seconds;       // the floor's only: its CRC-32
  double sys_seconds;       // system time alone: what creating and writing costs
  long voluntary_switches;  // ru_nvcsw: every wait, on the disk or a lock
};

// How a child runs: VORNDEL_THREADS set to `threads` (unset when empty),
// and, when `two_cores`, on CPUs 0 and 1 alone, as under taskset -c 0,1.
struct setup {
  std::string threads;
  bool two_cores;
};

// The thread counts measured besides the default (""), as VORNDEL_THREADS.
const char *const THREAD_SETTINGS[] = {"", "1", "2", "4", "8"};
constexpr int SETTING_COUNT = sizeof THREAD_SETTINGS / sizeof THREAD_SETTINGS[0];

std::string key_of(const std::string &threads) { return threads.empty() ? "A" : "A" + threads; }

struct engine {
  std::string name, vorndel, floor, floor_option;
  std::map<std::string, std::vector<sample>> runs;
};

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs argv with standard output to `out_fd` (or /dev/null) and standard
// error to /dev/null; fails the benchmark unless it exits 0.
sample run(const std::vector<std::string> &args, int out_fd = -1, const setup &how = {"", false}) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  double start = now();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(null_fd, 2);
    if (how.threads.empty())
      unsetenv("VORNDEL_THREADS");
    else
      setenv("VORNDEL_THREADS", how.threads.c_str(), 1);
    if (how.two_cores) {
      cpu_set_t two;
      CPU_ZERO(&two);
      CPU_SET(0, &two);
      CPU_SET(1, &two);
      if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    std::exit(1);
  }
  double seconds = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr,
                 "bench_run: exit status %d from:", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    for (const std::string &a : args) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
  }
  double sys = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
  double cpu = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 + sys;
  return {seconds, usage.ru_maxrss, cpu, 0, sys, usage.ru_nvcsw};
}

sample run_floor(const engine &e, const std::string &image) {
  FILE *out = tmpfile();
  std::vector<std::string> args = {e.floor};
  if (!e.floor_option.empty()) args.push_back(e.floor_option);
  args.push_back(image);
  sample s = run(args, fileno(out));
  rewind(out);
  long long ns = 0, cpu_ns = 0, crc_ns = 0;
  if (std::fscanf(out, "floor_ns %lld cpu_ns %lld blocks %*u bytes_out %*u crc %*x crc_ns %lld",
                  &ns, &cpu_ns, &crc_ns) != 3) {
    std::fprintf(stderr, "bench_run: no timing from the floor\n");
    std::exit(1);
  }
  fclose(out);
  s.seconds = double(ns) * 1e-9;
  s.cpu_seconds = double(cpu_ns) * 1e-9;
  s.crc_seconds = double(crc_ns) * 1e-9;
  return s;
}

void remove_tree(const std::string &dir) {
  std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "bench_run: cannot remove %s\n", dir.c_str());
    std::exit(1);
  }
}

// The median of one figure of the samples; 0 when there are none.
template <typename Figure> double median_of(const std::vector<sample> &v, Figure figure) {
  std::vector<double> x;
  for (const sample &s : v) x.push_back(double(figure(s)));
  std::sort(x.begin(), x.end());
  size_t n = x.size();
  return n == 0 ? 0 : n % 2 ? x[n / 2] : (x[n / 2 - 1] + x[n / 2]) / 2;
}

double median_seconds(const std::vector<sample> &v) {
  return median_of(v, [](const sample &s) { return s.seconds; });
}

double median_cpu_seconds(const std::vector<sample> &v) {
  return median_of(v, [](const sample &s) { return s.cpu_seconds; });
}

double median_crc_seconds(const std::vector<sample> &v) {
  return median_of(v, [](const sample &s) { return s.crc_seconds; });
}

double median_sys_seconds(const std::vector<sample> &v) {
  return median_of(v, [](const sample &s) { return s.sys_seconds; });
}

double median_switches(const std::vector<sample> &v) {
  return median_of(v, [](const sample &s) { return s.voluntary_switches; });
}

double best_seconds(const std::vector<sample> &v) {
  double best = 0;
  for (const sample &s : v)
    if (best == 0 || s.seconds < best) best = s.seconds;
  return best;
}

// The threads the checker takes by default: the CPUs it may run on, at
// most 16.  The benchmark runs it with bench_run's own affinity.
int default_threads() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) != 0) return 1;
  int cpus = CPU_COUNT(&usable);
  return cpus > 16 ? 16 : cpus < 1 ? 1 : cpus;
}

bool may_use_cpus_0_and_1() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  return sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_ISSET(0, &usable) &&
         CPU_ISSET(1, &usable);
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

// Where `name` is found in PATH, or "".
std::string program_on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// The type of the file system that holds `dir`, as stat -f names it.
std::string filesystem_of(const std::string &dir) {
  std::string command = "stat -f -c %T '" + dir + "' 2>/dev/null";
  FILE *p = popen(command.c_str(), "r");
  char type[64] = "unknown";
  if (p != nullptr) {
    if (std::fgets(type, sizeof type, p) == nullptr) std::snprintf(type, sizeof type, "unknown");
    pclose(p);
  }
  std::string t = type;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

double median_rss_mib(const std::vector<sample> &v) {
  return median_of(v, [](const sample &s) { return s.max_rss_kib; }) / 1024;
}

// What an extraction made below its directory: every entry, and the
// regular files among them, which are what gets written and synced.
struct tree_count {
  long entries = 0, files = 0;
};
tree_count counted;  // nftw's callback takes no context

int count_entry(const char *, const struct stat *st, int type, FTW *where) {
  if (where->level == 0) return 0;
  ++counted.entries;
  if (type == FTW_F && S_ISREG(st->st_mode)) ++counted.files;
  return 0;
}

tree_count count_tree(const std::string &dir) {
  counted = {};
  if (nftw(dir.c_str(), count_entry, 64, FTW_PHYS) != 0) {
    std::fprintf(stderr, "bench_run: cannot walk %s\n", dir.c_str());
    std::exit(1);
  }
  return counted;
}

// A peer writes through the page cache and leaves the writing to the
// disk for later: its extraction is only done once sync returns.
sample synced(sample s) {
  double start = now();
  sync();
  s.seconds += now() - start;
  return s;
}

// A measurement taken once per repetition; a list of them is taken in an
// order that turns by one every repetition, which spreads any drift of the
// machine over all of them instead of favouring the first.
struct timed {
  std::string key;
  std::function<sample()> take;
};

void take_turning(engine &e, const std::vector<timed> &list, int rep) {
  for (size_t i = 0; i < list.size(); ++i) {
    const timed &t = list[(i + size_t(rep)) % list.size()];
    e.runs[t.key].push_back(t.take());
  }
}

double per_file(double count, const tree_count &tree) {
  return tree.files > 0 ? count / double(tree.files) : 0;
}

// A row of the peers' table, or a note where it was not measured.
void peer_row(const std::string &label, const std::vector<sample> &v, const tree_count &tree,
              const char *missing) {
  if (v.empty()) {
    std::printf("  %-38s not measured: %s\n", label.c_str(), missing);
    return;
  }
  std::printf("  %-38s %8.3f %8.3f %8.3f %8.3f %9.2f %9.2f\n", label.c_str(), median_seconds(v),
              best_seconds(v), median_cpu_seconds(v), median_sys_seconds(v),
              per_file(median_switches(v), tree), median_rss_mib(v));
}

void ratio_goal(const std::string &what, double value, double limit) {
  std::printf("  %-46s %7.3f <= %.2f  %s\n", what.c_str(), value, limit, verdict(value <= limit));
}

// The same for the medians of two rows of `e`, unless one was not measured.
void ratio_goal(engine &e, const std::string &what, const std::string &key, double figure,
                const std::string &against, double against_figure, double limit) {
  if (e.runs[key].empty() || e.runs[against].empty()) {
    std::printf("  %-46s not measured\n", what.c_str());
    return;
  }
  ratio_goal(what, figure / against_figure, limit);
}

// The extractor against the peers on the same tree, and LARGE in other
// blocks: medians and best, CPU and system time, voluntary context switches
// per regular file, peak memory; then the goals on their medians.
void print_peers(engine &e, int reps, const tree_count &tree,
                 const std::vector<std::string> &tree_notes, const std::string &disk,
                 const std::string &tmpfs, const std::string &block_size) {
  const char *no_squashfs = "squashfs-tools are not installed";
  const char *no_tar = "tar is not installed";
  std::string deflt = "default " + std::to_string(default_threads());
  std::printf("peers on the tree of the large image (%ld entries below its root, %ld regular "
              "files), %s; over %d repetitions:\n",
              tree.entries, tree.files, e.name.c_str(), reps);
  for (const std::string &note : tree_notes) std::printf("  NOTE: %s\n", note.c_str());
  std::printf("  (vcsw/file: voluntary context switches per regular file)\n");
  std::printf("  %-38s %8s %8s %8s %8s %9s %9s\n", "", "median s", "best s", "CPU s", "sys s",
              "vcsw/file", "peak MiB");
  std::printf("onto %s (%s), the peers followed by sync (its time, not its CPU):\n", disk.c_str(),
              filesystem_of(disk).c_str());
  peer_row("vorndel --extract=DIR, " + deflt, e.runs["E"], tree, "");
  peer_row("vorndel --extract=DIR, 1 thread", e.runs["E1"], tree, "");
  peer_row("unsquashfs -d DIR + sync", e.runs["U"], tree, no_squashfs);
  peer_row("tar -xf -C DIR + sync", e.runs["T"], tree, no_tar);
  peer_row("7z x -oDIR + sync", e.runs["Z"], tree, "7z is not installed");
  peer_row("the tree copied, every file synced", e.runs["Y"], tree, "no --sync-floor");
  std::printf("onto %s (%s), the peers without sync:\n", tmpfs.c_str(),
              filesystem_of(tmpfs).c_str());
  peer_row("vorndel --extract=DIR, " + deflt, e.runs["B2"], tree, "");
  peer_row("vorndel --extract=DIR, 1 thread", e.runs["B2.1"], tree, "");
  peer_row("unsquashfs -d DIR", e.runs["Ut"], tree, no_squashfs);
  peer_row("tar -xf -C DIR", e.runs["Tt"], tree, no_tar);
  std::string blocks = block_size.empty() ? "other blocks" : "-b " + block_size;
  std::printf("the large image in %s-byte blocks (vorndel %s):\n",
              block_size.empty() ? "other" : block_size.c_str(), blocks.c_str());
  const char *no_blocks = "no such image given";
  peer_row("extraction onto the tmpfs, " + deflt, e.runs["X"], tree, no_blocks);
  peer_row("extraction onto the tmpfs, 1 thread", e.runs["X.1"], tree, no_blocks);
  peer_row("test only (--extract), " + deflt, e.runs["C"], tree, no_blocks);
  peer_row("test only (--extract), 1 thread", e.runs["C.1"], tree, no_blocks);

  auto wall = [&](const std::string &key) { return median_seconds(e.runs[key]); };
  auto sys = [&](const std::string &key) { return median_sys_seconds(e.runs[key]); };
  std::printf("goals, peers and block sizes (medians), %s:\n", e.name.c_str());
  ratio_goal(e, "disk: default / (unsquashfs + sync)", "E", wall("E"), "U", wall("U"), 1.0);
  ratio_goal(e, "disk: default / (tar -x + sync)", "E", wall("E"), "T", wall("T"), 1.0);
  // No goal: how near the syncs alone come to the peers, and the extractor
  // to the syncs alone.
  if (!e.runs["Y"].empty() && !e.runs["U"].empty())
    std::printf("  %-46s %7.3f (no goal)\n", "disk: the syncs alone / (unsquashfs + sync)",
                wall("Y") / wall("U"));
  if (!e.runs["Y"].empty())
    std::printf("  %-46s %7.3f (no goal)\n", "disk: default / the syncs alone",
                wall("E") / wall("Y"));
  ratio_goal(e, "tmpfs: default / 1 thread", "B2", wall("B2"), "B2.1", wall("B2.1"), 0.5);
  ratio_goal(e, "tmpfs: default / unsquashfs", "B2", wall("B2"), "Ut", wall("Ut"), 1.0);
  ratio_goal(e, blocks + ": extraction, default / 1 thread", "X", wall("X"), "X.1", wall("X.1"),
             0.25);
  ratio_goal(e, blocks + ": test only, default / 1 thread", "C", wall("C"), "C.1", wall("C.1"),
             0.25);
  ratio_goal("disk: default, voluntary switches per file",
             per_file(median_switches(e.runs["E"]), tree), 2.0);
  ratio_goal(e, "tmpfs: default / 1 thread, system time", "B2", sys("B2"), "B2.1", sys("B2.1"),
             1.5);
}

// The copy of the sync floor runs as many threads as the extractor keeps
// files in flight.
const char SYNC_FLOOR_THREADS[] = "256";

const char USAGE[] = "usage: bench_run [--squashfs=IMAGE] [--tar=ARCHIVE] [--blocks=SIZE,IMAGE] "
                     "[--sync-floor=PROGRAM] REPS "
                     "TMPFS_DIR DISK_DIR LARGE SMALL SHARED|- NAME=VORNDEL,FLOOR ...\n";

}  // namespace

int main(int argc, char **argv) {
  // The peers' copies of LARGE's tree and LARGE written with other blocks,
  // each measured only when given.
  std::string squashfs_image, tar_archive, blocks_image, block_size, sync_floor;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    std::string option = argv[first];
    size_t eq = option.find('=');
    std::string name = option.substr(0, eq),
                value = eq == std::string::npos ? "" : option.substr(eq + 1);
    size_t comma = value.find(',');
    if (name == "--squashfs" && !value.empty()) {
      squashfs_image = value;
    } else if (name == "--tar" && !value.empty()) {
      tar_archive = value;
    } else if (name == "--sync-floor" && !value.empty()) {
      sync_floor = value;
    } else if (name == "--blocks" && comma != std::string::npos && comma > 0) {
      block_size = value.substr(0, comma);
      blocks_image = value.substr(comma + 1);
    } else {
      std::fprintf(stderr, "bench_run: bad option %s\n%s", argv[first], USAGE);
      return 2;
    }
  }
  if (argc - first < 7) {
    std::fprintf(stderr, "%s", USAGE);
    return 2;
  }
  int reps = std::atoi(argv[first]);
  std::string tmpfs = argv[first + 1], disk = argv[first + 2], large = argv[first + 3],
              small = argv[first + 4], shared = argv[first + 5];
  std::vector<engine> engines;
  for (int i = first + 6; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('='), comma = arg.find(',');
    if (eq == std::string::npos || comma == std::string::npos || comma < eq) {
      std::fprintf(stderr, "bench_run: bad engine %s\n", argv[i]);
      return 2;
    }
    std::string floor = arg.substr(comma + 1), option;
    size_t second = floor.find(',');
    if (second != std::string::npos) {
      option = floor.substr(second + 1);
      floor = floor.substr(0, second);
    }
    engines.push_back({arg.substr(0, eq), arg.substr(eq + 1, comma - eq - 1), floor, option, {}});
  }
  std::string out_dir = tmpfs + "/vorndel-bench-out";
  remove_tree(out_dir);
  unsetenv("VORNDEL_THREADS");
  bool two_cores = may_use_cpus_0_and_1();
  if (!two_cores)
    std::fprintf(stderr, "bench_run: CPUs 0 and 1 are not both usable here: no A2c\n");

  std::string disk_out = disk + "/vorndel-bench-out";
  remove_tree(disk_out);
  // The sync floor's source: LARGE's tree as the extractor makes it.
  std::string reference = tmpfs + "/vorndel-bench-tree";
  remove_tree(reference);
  engine *extractor = nullptr;
  for (engine &e : engines)
    if (extractor == nullptr && e.vorndel != "-") extractor = &e;
  const std::string seven_zip = program_on_path("7z");
  const std::string unsquashfs = squashfs_image.empty() ? "" : program_on_path("unsquashfs");
  const std::string tar = tar_archive.empty() ? "" : program_on_path("tar");
  if (!squashfs_image.empty() && unsquashfs.empty())
    std::fprintf(stderr, "bench_run: unsquashfs is not installed: no squashfs rows\n");
  if (!tar_archive.empty() && tar.empty())
    std::fprintf(stderr, "bench_run: tar is not installed: no tar rows\n");
  // What the disk still writes of a tree just removed is not the next
  // extraction's time.
  auto settle_disk = [&] {
    remove_tree(disk_out);
    sync();
  };

  // The extractions of LARGE's tree, by the checker and by the peers, each
  // into `dir`, made anew (tar needs it made, unsquashfs makes it itself).
  auto vorndel_into = [&](const engine &e, const std::string &dir, const std::string &threads) {
    return run({e.vorndel, "--extract=" + dir, large}, -1, {threads, false});
  };
  auto unsquashfs_into = [&](const std::string &dir) {
    return run({unsquashfs, "-d", dir, squashfs_image});
  };
  auto tar_into = [&](const std::string &dir) {
    if (mkdir(dir.c_str(), 0755) != 0) {
      std::perror(dir.c_str());
      std::exit(1);
    }
    return run({tar, "-xf", tar_archive, "-C", dir});
  };
  // LARGE with other blocks: its extraction and its test only.
  auto blocks_run = [&](const engine &e, const std::string &target, const std::string &threads) {
    std::vector<std::string> args = {e.vorndel, "-b", block_size,
                                     target.empty() ? "--extract" : "--extract=" + target,
                                     blocks_image};
    return run(args, -1, {threads, false});
  };

  // One untimed round warms the page cache and the binaries.
  for (engine &e : engines) {
    if (e.vorndel != "-") run({e.vorndel, "--extract", large});
    run_floor(e, large);
  }
  // It also counts the tree, to divide by, and checks that the peers make
  // the same one.
  tree_count tree;
  std::vector<std::string> tree_notes;
  if (extractor != nullptr) {
    // The tree counted is kept as the sync floor's source.
    vorndel_into(*extractor, reference, "");
    tree = count_tree(reference);
    if (sync_floor.empty()) remove_tree(reference);
    auto compare = [&](const char *name, std::function<sample(const std::string &)> into) {
      into(out_dir);
      tree_count theirs = count_tree(out_dir);
      remove_tree(out_dir);
      if (theirs.entries != tree.entries || theirs.files != tree.files)
        tree_notes.push_back(std::string(name) + " makes " + std::to_string(theirs.entries) +
                             " entries, " + std::to_string(theirs.files) + " regular files");
    };
    if (!unsquashfs.empty()) compare("unsquashfs", unsquashfs_into);
    if (!tar.empty()) compare("tar -x", tar_into);
    if (!blocks_image.empty()) blocks_run(*extractor, "", "");
  }

  // The extractor's lists: onto the disk (each after the last tree was
  // removed and synced) with the test-only listing beside it, and onto the
  // tmpfs (each tree removed afterwards) with the test of LARGE in other
  // blocks beside it.
  std::vector<timed> disk_list, tmpfs_list;
  if (extractor != nullptr) {
    for (const char *threads : THREAD_SETTINGS) {
      std::string t = threads;
      disk_list.push_back({"E" + t, [&, t] {
                             settle_disk();
                             return vorndel_into(*extractor, disk_out, t);
                           }});
      disk_list.push_back(
          {"V" + t, [&, t] {
             return run({extractor->vorndel, "-v", "--extract", large}, -1, {t, false});
           }});
    }
    if (!unsquashfs.empty())
      disk_list.push_back({"U", [&] {
                             settle_disk();
                             return synced(unsquashfs_into(disk_out));
                           }});
    if (!tar.empty())
      disk_list.push_back({"T", [&] {
                             settle_disk();
                             return synced(tar_into(disk_out));
                           }});
    if (!sync_floor.empty())
      disk_list.push_back({"Y", [&] {
                             settle_disk();
                             return run({sync_floor, SYNC_FLOOR_THREADS, reference, disk_out});
                           }});
    // 7z syncs nothing itself.
    if (!seven_zip.empty())
      disk_list.push_back({"Z", [&] {
                             settle_disk();
                             return synced(run({seven_zip, "x", "-y", "-o" + disk_out, large}));
                           }});
    auto onto_tmpfs = [&](const std::string &key, std::function<sample()> extraction) {
      tmpfs_list.push_back({key, [&, extraction] {
                              sample s = extraction();
                              remove_tree(out_dir);
                              return s;
                            }});
    };
    onto_tmpfs("B2", [&] { return vorndel_into(*extractor, out_dir, ""); });
    onto_tmpfs("B2.1", [&] { return vorndel_into(*extractor, out_dir, "1"); });
    if (!unsquashfs.empty()) onto_tmpfs("Ut", [&] { return unsquashfs_into(out_dir); });
    if (!tar.empty()) onto_tmpfs("Tt", [&] { return tar_into(out_dir); });
    if (!blocks_image.empty()) {
      onto_tmpfs("X", [&] { return blocks_run(*extractor, out_dir, ""); });
      onto_tmpfs("X.1", [&] { return blocks_run(*extractor, out_dir, "1"); });
      tmpfs_list.push_back({"C", [&] { return blocks_run(*extractor, "", ""); }});
      tmpfs_list.push_back({"C.1", [&] { return blocks_run(*extractor, "", "1"); }});
    }
  }

  for (int rep = 0; rep < reps; ++rep) {
    for (engine &e : engines) {
      e.runs["F"].push_back(run_floor(e, large));
      if (e.vorndel == "-") continue;
      // Turning the order spreads any drift of the machine over all the
      // thread counts instead of favouring the first.
      for (int i = 0; i < SETTING_COUNT; ++i) {
        std::string threads = THREAD_SETTINGS[(i + rep) % SETTING_COUNT];
        e.runs[key_of(threads)].push_back(
            run({e.vorndel, "--extract", large}, -1, {threads, false}));
      }
      if (two_cores) e.runs["A2c"].push_back(run({e.vorndel, "--extract", large}, -1, {"", true}));
      e.runs["B1"].push_back(run({e.vorndel, large}));
      e.runs["B1s"].push_back(run({e.vorndel, small}));
      // The extractor's B2 is taken in its tmpfs list, beside the rows it
      // is compared with.
      if (&e != extractor) {
        e.runs["B2"].push_back(vorndel_into(e, out_dir, ""));
        remove_tree(out_dir);
      }
      e.runs["As"].push_back(run({e.vorndel, "--extract", small}));
      if (shared != "-") e.runs["S"].push_back(run({e.vorndel, "--extract", shared}));
      if (&e != extractor) continue;
      take_turning(e, disk_list, rep);
      settle_disk();
      take_turning(e, tmpfs_list, rep);
    }
    std::fprintf(stderr, "bench_run: repetition %d of %d done\n", rep + 1, reps);
    std::fflush(stderr);
  }
  remove_tree(reference);

  std::printf("%d repetitions, interleaved; medians; %ld cores online\n", reps,
              sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-10s %9s %9s %7s %9s %9s %11s %11s %9s\n", "engine", "A s", "F s", "A/F", "B1 s",
              "B2 s", "A peak MiB", "1MB peak", "diff MiB");
  for (engine &e : engines) {
    if (e.vorndel == "-") {
      std::printf("%-10s %9s %9.3f   (floor only)\n", e.name.c_str(), "-",
                  median_seconds(e.runs["F"]));
      continue;
    }
    double a = median_seconds(e.runs["A"]), f = median_seconds(e.runs["F"]);
    double peak = median_rss_mib(e.runs["A"]), small_peak = median_rss_mib(e.runs["As"]);
    std::printf("%-10s %9.3f %9.3f %7.3f %9.3f %9.3f %11.2f %11.2f %9.2f\n", e.name.c_str(), a, f,
                a / f, median_seconds(e.runs["B1"]), median_seconds(e.runs["B2"]), peak, small_peak,
                peak - small_peak);
  }
  std::printf("CPU time (user + system), medians:\n");
  std::printf("%-10s %9s %9s %7s %9s %9s\n", "engine", "A cpu s", "F cpu s", "ratio", "B1 cpu s",
              "B2 cpu s");
  for (engine &e : engines) {
    if (e.vorndel == "-") {
      std::printf("%-10s %9s %9.3f\n", e.name.c_str(), "-", median_cpu_seconds(e.runs["F"]));
      continue;
    }
    double a = median_cpu_seconds(e.runs["A"]), f = median_cpu_seconds(e.runs["F"]);
    std::printf("%-10s %9.3f %9.3f %7.3f %9.3f %9.3f\n", e.name.c_str(), a, f, a / f,
                median_cpu_seconds(e.runs["B1"]), median_cpu_seconds(e.runs["B2"]));
  }
  if (shared != "-") {
    std::printf("shared image (10,000 files naming one 16 MiB file), vorndel --extract:\n");
    for (engine &e : engines)
      if (e.vorndel != "-")
        std::printf("%-10s %9.3f s %9.2f MiB peak\n", e.name.c_str(), median_seconds(e.runs["S"]),
                    median_rss_mib(e.runs["S"]));
  }

  // The extraction onto the disk, every file synced, and the listing.
  if (extractor != nullptr) {
    engine &e = *extractor;
    std::printf("extraction onto %s (%s), every file synced, and test-only with -v, %s:\n",
                disk.c_str(), filesystem_of(disk).c_str(), e.name.c_str());
    std::printf("%-12s %8s %9s %8s %8s %9s %8s %9s %8s\n", "threads", "E s", "peak MiB", "CPU s",
                "sys s", "vcsw/file", "V s", "peak MiB", "V/A");
    for (int i = 1; i <= SETTING_COUNT; ++i) {
      std::string threads = THREAD_SETTINGS[i % SETTING_COUNT];
      const std::vector<sample> &ext = e.runs["E" + threads], &listed = e.runs["V" + threads];
      std::string label =
          threads.empty() ? "default " + std::to_string(default_threads()) : threads;
      std::printf("%-12s %8.3f %9.2f %8.3f %8.3f %9.2f %8.3f %9.2f %8.3f\n", label.c_str(),
                  median_seconds(ext), median_rss_mib(ext), median_cpu_seconds(ext),
                  median_sys_seconds(ext), per_file(median_switches(ext), tree),
                  median_seconds(listed), median_rss_mib(listed),
                  median_seconds(listed) / median_seconds(e.runs[key_of(threads)]));
    }
    double e1 = median_seconds(e.runs["E1"]), ed = median_seconds(e.runs["E"]);
    double vd = median_seconds(e.runs["V"]), ad = median_seconds(e.runs["A"]);
    std::printf("goals, extraction:\n");
    std::printf("  default    E/E1 %.3f <= 0.20  %s\n", ed / e1, verdict(ed / e1 <= 0.20));
    if (!e.runs["Z"].empty()) {
      double z = median_seconds(e.runs["Z"]);
      std::printf("  7-Zip x and sync %.3f s: E/Z %.3f <= 1.5  %s\n", z, ed / z,
                  verdict(ed / z <= 1.5));
    } else {
      std::printf("  7-Zip not installed: no comparison\n");
    }
    std::printf("  default    V/A %.3f <= 1.30  %s\n", vd / ad, verdict(vd / ad <= 1.30));
    double peak = median_rss_mib(e.runs["E"]);
    std::printf("  default    E peak %.2f MiB <= 16  %s\n", peak, verdict(peak <= 16));
    print_peers(e, reps, tree, tree_notes, disk, tmpfs, block_size);
  }

  // The thread table: every A against the one-core floor.  "rest" is what
  // of A is neither the checksum pass (B1, start-up included) nor an even
  // share of the floor's inflation over the cores in use: the walk's
  // reading, its copying into batches, hand-overs and waits.
  int cores = default_threads();
  for (engine &e : engines) {
    if (e.vorndel == "-") continue;
    double f = median_seconds(e.runs["F"]), crc = median_crc_seconds(e.runs["F"]);
    double inflation = f - crc;
    double b1 = median_seconds(e.runs["B1"]), b1s = median_seconds(e.runs["B1s"]);
    std::printf(
        "threads, %s: F %.3f s (CRC-32 %.3f s, inflation %.3f s); B1 %.3f s, start-up (B1 of "
        "the 1 MB image) %.3f s\n",
        e.name.c_str(), f, crc, inflation, b1, b1s);
    std::printf("%-12s %8s %8s %7s %9s %8s %7s %7s %8s\n", "threads", "A s", "F s", "A/F",
                "peak MiB", "CPU s", "CPU/F", "B1/A", "rest s");
    auto row = [&](const std::string &label, const std::string &key, int used) {
      const std::vector<sample> &v = e.runs[key];
      if (v.empty()) return;
      double a = median_seconds(v), cpu = median_cpu_seconds(v);
      double rest = a - b1 - inflation / used;
      std::printf("%-12s %8.3f %8.3f %7.3f %9.2f %8.3f %7.3f %7.3f %8.3f\n", label.c_str(), a, f,
                  a / f, median_rss_mib(v), cpu, cpu / f, b1 / a, rest);
    };
    for (int i = 1; i < SETTING_COUNT; ++i) {
      int t = std::atoi(THREAD_SETTINGS[i]);
      row(THREAD_SETTINGS[i], key_of(THREAD_SETTINGS[i]), t < cores ? t : cores);
    }
    row("default " + std::to_string(cores), "A", cores);
    row("2 cores (2)", "A2c", 2);
    double a1 = median_seconds(e.runs["A1"]), a4 = median_seconds(e.runs["A4"]);
    double ad = median_seconds(e.runs["A"]);
    std::printf("goals, %s:\n", e.name.c_str());
    std::printf("  1 thread   A/F %.3f <= 1.10  %s\n", a1 / f, verdict(a1 / f <= 1.10));
    std::printf("  4 threads  A/F %.3f <= 0.40  %s\n", a4 / f, verdict(a4 / f <= 0.40));
    std::printf("  all cores  A/F %.3f <= 0.20  %s (%d cores here)\n", ad / f,
                verdict(ad / f <= 0.20), cores);
    std::printf("  all cores  A/F %.3f <= 0.10  %s (%d cores here)\n", ad / f,
                verdict(ad / f <= 0.10), cores);
    if (!e.runs["A2c"].empty()) {
      double a2c = median_seconds(e.runs["A2c"]);
      std::printf("  2 cores    A/F %.3f <= 0.65  %s\n", a2c / f, verdict(a2c / f <= 0.65));
    }
    double peak = median_rss_mib(e.runs["A"]);
    std::printf("  default    peak %.2f MiB <= 8  %s\n", peak, verdict(peak <= 8));
    std::printf(
        "  checksum pass (B1 - start-up) %.3f s: %.1f%% of A at 1 thread, %.1f%% at the default\n",
        b1 - b1s, 100 * (b1 - b1s) / a1, 100 * (b1 - b1s) / ad);
  }
  return 0;
}
