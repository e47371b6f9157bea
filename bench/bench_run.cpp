// Runs the measurements of the benchmark, interleaved, and prints medians.
//
//   bench_run REPS TMPFS_DIR DISK_DIR LARGE SMALL SHARED|- NAME=VORNDEL,FLOOR[,FLOOR-OPTION] ...
//
// An engine whose VORNDEL is "-" is measured by its floor only.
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
// and for the first engine with a checker, at the default thread count and
// with VORNDEL_THREADS=1, 2, 4, 8, in a turning order as A:
//   E   vorndel --extract=DIR LARGE      DIR on DISK_DIR, made anew after
//                                        the last tree was removed and
//                                        synced; every file synced
//   V   vorndel -v --extract LARGE       the listing to /dev/null
//   Z   7z x -oDIR LARGE; sync           where 7z is installed: it syncs
//                                        nothing itself
// Peak memory is the child's ru_maxrss from wait4, the figure that
// getrusage(RUSAGE_CHILDREN) reports for a single child.  CPU times
// (user + system) are reported too: on a busy machine they move less than
// wall times.  VORNDEL_THREADS is removed from every child's environment
// but where a run sets it, so the default is the checker's own.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct sample {
  double seconds;
  long max_rss_kib;
  double cpu_seconds;  // user and system time, less disturbed by other load
  double crc_seconds;  // the floor's only: its CRC-32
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
  double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return {seconds, usage.ru_maxrss, cpu, 0};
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

double median_seconds(std::vector<sample> v) {
  std::sort(v.begin(), v.end(),
            [](const sample &a, const sample &b) { return a.seconds < b.seconds; });
  size_t n = v.size();
  return n % 2 ? v[n / 2].seconds : (v[n / 2 - 1].seconds + v[n / 2].seconds) / 2;
}

double median_cpu_seconds(std::vector<sample> v) {
  for (sample &s : v) s.seconds = s.cpu_seconds;
  return median_seconds(v);
}

double median_crc_seconds(std::vector<sample> v) {
  for (sample &s : v) s.seconds = s.crc_seconds;
  return median_seconds(v);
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

double median_rss_mib(std::vector<sample> v) {
  std::sort(v.begin(), v.end(),
            [](const sample &a, const sample &b) { return a.max_rss_kib < b.max_rss_kib; });
  size_t n = v.size();
  double kib = n % 2 ? double(v[n / 2].max_rss_kib)
                     : (double(v[n / 2 - 1].max_rss_kib) + double(v[n / 2].max_rss_kib)) / 2;
  return kib / 1024;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 8) {
    std::fprintf(
        stderr,
        "usage: bench_run REPS TMPFS_DIR DISK_DIR LARGE SMALL SHARED|- NAME=VORNDEL,FLOOR ...\n");
    return 2;
  }
  int reps = std::atoi(argv[1]);
  std::string tmpfs = argv[2], disk = argv[3], large = argv[4], small = argv[5], shared = argv[6];
  std::vector<engine> engines;
  for (int i = 7; i < argc; ++i) {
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
  engine *extractor = nullptr;
  for (engine &e : engines)
    if (extractor == nullptr && e.vorndel != "-") extractor = &e;
  const std::string seven_zip = program_on_path("7z");
  // What the disk still writes of a tree just removed is not the next
  // extraction's time.
  auto settle_disk = [&] {
    remove_tree(disk_out);
    sync();
  };

  // One untimed round warms the page cache and the binaries.
  for (engine &e : engines) {
    if (e.vorndel != "-") run({e.vorndel, "--extract", large});
    run_floor(e, large);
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
      e.runs["B2"].push_back(run({e.vorndel, "--extract=" + out_dir, large}));
      remove_tree(out_dir);
      e.runs["As"].push_back(run({e.vorndel, "--extract", small}));
      if (shared != "-") e.runs["S"].push_back(run({e.vorndel, "--extract", shared}));
      if (&e != extractor) continue;
      for (int i = 0; i < SETTING_COUNT; ++i) {
        std::string threads = THREAD_SETTINGS[(i + rep) % SETTING_COUNT];
        settle_disk();
        e.runs["E" + threads].push_back(
            run({e.vorndel, "--extract=" + disk_out, large}, -1, {threads, false}));
        e.runs["V" + threads].push_back(
            run({e.vorndel, "-v", "--extract", large}, -1, {threads, false}));
      }
      if (!seven_zip.empty()) {
        settle_disk();
        sample z = run({seven_zip, "x", "-y", "-o" + disk_out, large});
        double start = now();
        sync();
        z.seconds += now() - start;
        e.runs["Z"].push_back(z);
      }
      settle_disk();
    }
    std::fprintf(stderr, "bench_run: repetition %d of %d done\n", rep + 1, reps);
    std::fflush(stderr);
  }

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
    std::printf("%-12s %8s %9s %8s %8s %9s %8s\n", "threads", "E s", "peak MiB", "CPU s", "V s",
                "peak MiB", "V/A");
    for (int i = 1; i <= SETTING_COUNT; ++i) {
      std::string threads = THREAD_SETTINGS[i % SETTING_COUNT];
      const std::vector<sample> &ext = e.runs["E" + threads], &listed = e.runs["V" + threads];
      std::string label =
          threads.empty() ? "default " + std::to_string(default_threads()) : threads;
      std::printf("%-12s %8.3f %9.2f %8.3f %8.3f %9.2f %8.3f\n", label.c_str(), median_seconds(ext),
                  median_rss_mib(ext), median_cpu_seconds(ext), median_seconds(listed),
                  median_rss_mib(listed),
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
