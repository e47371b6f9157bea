// Runs the measurements of the benchmark, interleaved, and prints medians.
//
//   bench_run REPS TMPFS_DIR LARGE SMALL SHARED|- NAME=VORNDEL,FLOOR[,FLOOR-OPTION] ...
//
// An engine whose VORNDEL is "-" is measured by its floor only.
// Per repetition and per engine (a checker and the floor built with one
// inflate library), in this order:
//   A   vorndel --extract LARGE          whole-process wall time, peak RSS
//   F   floor LARGE                      its own in-memory timing
//   B1  vorndel LARGE                    checksum only
//   B2  vorndel --extract=DIR LARGE      DIR on the tmpfs, removed afterwards
//   As  vorndel --extract SMALL          peak RSS for the 1 MB image
//   S   vorndel --extract SHARED         (unless SHARED is "-")
// Peak memory is the child's ru_maxrss from wait4, the figure that
// getrusage(RUSAGE_CHILDREN) reports for a single child.  CPU times
// (user + system) are reported too: on a busy machine they move less than
// wall times.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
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
};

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
sample run(const std::vector<std::string> &args, int out_fd = -1) {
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
    std::fprintf(stderr, "bench_run: exit status %d from:", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    for (const std::string &a : args) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
  }
  double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return {seconds, usage.ru_maxrss, cpu};
}

sample run_floor(const engine &e, const std::string &image) {
  FILE *out = tmpfile();
  std::vector<std::string> args = {e.floor};
  if (!e.floor_option.empty()) args.push_back(e.floor_option);
  args.push_back(image);
  sample s = run(args, fileno(out));
  rewind(out);
  long long ns = 0, cpu_ns = 0;
  if (std::fscanf(out, "floor_ns %lld cpu_ns %lld", &ns, &cpu_ns) != 2) {
    std::fprintf(stderr, "bench_run: no timing from the floor\n");
    std::exit(1);
  }
  fclose(out);
  s.seconds = double(ns) * 1e-9;
  s.cpu_seconds = double(cpu_ns) * 1e-9;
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
  std::sort(v.begin(), v.end(), [](const sample &a, const sample &b) { return a.seconds < b.seconds; });
  size_t n = v.size();
  return n % 2 ? v[n / 2].seconds : (v[n / 2 - 1].seconds + v[n / 2].seconds) / 2;
}

double median_cpu_seconds(std::vector<sample> v) {
  for (sample &s : v) s.seconds = s.cpu_seconds;
  return median_seconds(v);
}

double median_rss_mib(std::vector<sample> v) {
  std::sort(v.begin(), v.end(), [](const sample &a, const sample &b) { return a.max_rss_kib < b.max_rss_kib; });
  size_t n = v.size();
  double kib = n % 2 ? double(v[n / 2].max_rss_kib)
                     : (double(v[n / 2 - 1].max_rss_kib) + double(v[n / 2].max_rss_kib)) / 2;
  return kib / 1024;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: bench_run REPS TMPFS_DIR LARGE SMALL SHARED|- NAME=VORNDEL,FLOOR ...\n");
    return 2;
  }
  int reps = std::atoi(argv[1]);
  std::string tmpfs = argv[2], large = argv[3], small = argv[4], shared = argv[5];
  std::vector<engine> engines;
  for (int i = 6; i < argc; ++i) {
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

  // One untimed round warms the page cache and the binaries.
  for (engine &e : engines) {
    if (e.vorndel != "-") run({e.vorndel, "--extract", large});
    run_floor(e, large);
  }
  for (int rep = 0; rep < reps; ++rep) {
    for (engine &e : engines) {
      e.runs["F"].push_back(run_floor(e, large));
      if (e.vorndel == "-") continue;
      e.runs["A"].push_back(run({e.vorndel, "--extract", large}));
      e.runs["B1"].push_back(run({e.vorndel, large}));
      e.runs["B2"].push_back(run({e.vorndel, "--extract=" + out_dir, large}));
      remove_tree(out_dir);
      e.runs["As"].push_back(run({e.vorndel, "--extract", small}));
      if (shared != "-") e.runs["S"].push_back(run({e.vorndel, "--extract", shared}));
    }
    std::fprintf(stderr, "bench_run: repetition %d of %d done\n", rep + 1, reps);
    std::fflush(stderr);
  }

  std::printf("%d repetitions, interleaved; medians; %ld cores online\n", reps, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-10s %9s %9s %7s %9s %9s %11s %11s %9s\n", "engine", "A s", "F s", "A/F", "B1 s",
              "B2 s", "A peak MiB", "1MB peak", "diff MiB");
  for (engine &e : engines) {
    if (e.vorndel == "-") {
      std::printf("%-10s %9s %9.3f   (floor only)\n", e.name.c_str(), "-", median_seconds(e.runs["F"]));
      continue;
    }
    double a = median_seconds(e.runs["A"]), f = median_seconds(e.runs["F"]);
    double peak = median_rss_mib(e.runs["A"]), small_peak = median_rss_mib(e.runs["As"]);
    std::printf("%-10s %9.3f %9.3f %7.3f %9.3f %9.3f %11.2f %11.2f %9.2f\n", e.name.c_str(), a, f,
                a / f, median_seconds(e.runs["B1"]), median_seconds(e.runs["B2"]), peak, small_peak,
                peak - small_peak);
  }
  std::printf("CPU time (user + system), medians:\n");
  std::printf("%-10s %9s %9s %7s %9s %9s\n", "engine", "A cpu s", "F cpu s", "ratio", "B1 cpu s", "B2 cpu s");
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
  return 0;
}
