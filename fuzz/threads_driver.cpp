// The differential fuzz driver of the worker threads: one input, two runs
// of the checker's real entry (linked in as vorndel_main), one with a
// single thread and one with several, which must end alike byte for byte.
//
//   vorndel_fuzz_threads [--show] INPUT
//
// The input gets the fixcrc driver's fix-up (stored size and CRC), so that
// mutations reach the walk, and the same -b choice.  The verbosity
// selector byte chooses instead the thread count of the second run (its
// value modulo 4) and the mode of both (the next two bits): only tested or
// extracted into a directory, without -v or with it, the four ways whose
// work goes to worker threads.  So a mutation can switch them, and a
// finding replays with the count and mode that found it (fuzz_input.h).
//
// Each run is a forked child with VORNDEL_THREADS set, in a directory of
// its own where "out" is the extraction directory, standard output and
// error captured in memory files, and a time limit.  Their wait status
// (exit status or signal, or the time limit), output and errors are
// compared, and for extractions that passed the trees they made; any
// difference is printed and made an abort(), which the fuzzer records as
// a crash.  Under AFL++ the children write their
// coverage into the map they share with the driver, so the fuzzer is
// guided by what both runs reach.  --show prints the result of the runs
// even when they agree.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver_files.h"
#include "fuzz_input.h"

int vorndel_main(int argc, char **argv);

namespace {

// Each run's limit.  Runs take milliseconds, so a run that takes this long
// is stuck; it is well below the campaign's limit for the whole input, so
// that the fuzzer sees the difference instead of a hang.
constexpr int RUN_SECONDS = 4;
// Captured output beyond this is not compared: a run printing that much
// is a finding of its own.
constexpr size_t CAPTURE_LIMIT = 4u << 20;

char folder[4096];

// The second run's thread count: a few small counts, where the ring of
// batches is shortest and the order of the workers varies most, and one
// above the CPUs a campaign instance usually gets.
unsigned threads_of(const unsigned char *bytes, size_t length) {
  static const unsigned counts[] = {2, 3, 4, 8};
  image_writer::superblock_place place = image_writer::find_superblock(bytes, length);
  if (!place.found) return counts[0];
  return counts[bytes[place.start + fuzz_input::VERBOSE_SELECTOR_AT] % 4];
}

// Both runs' mode: bit 0 -v, bit 1 extracted.
unsigned mode_of(const unsigned char *bytes, size_t length) {
  image_writer::superblock_place place = image_writer::find_superblock(bytes, length);
  if (!place.found) return 0;
  return bytes[place.start + fuzz_input::VERBOSE_SELECTOR_AT] / 4 % 4;
}

// What a run extracted below `path`, a line a node: its path, mode, owner,
// size and the sum of its contents or its target.  Times are left out: a
// directory's are those of its last entry's making.
void describe_tree(const std::string &path, const std::string &below, std::string &out) {
  struct stat st;
  if (lstat((path + below).c_str(), &st) != 0) return;
  char line[128];
  unsigned long sum = 0;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    char buffer[8192];
    if (S_ISLNK(st.st_mode)) {
      ssize_t n = readlink((path + below).c_str(), buffer, sizeof buffer);
      for (ssize_t i = 0; i < n; ++i) sum = sum * 131 + static_cast<unsigned char>(buffer[i]);
    } else {
      int fd = open((path + below).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      ssize_t n;
      while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
        for (ssize_t i = 0; i < n; ++i) sum = sum * 131 + static_cast<unsigned char>(buffer[i]);
      if (fd >= 0) close(fd);
    }
  }
  snprintf(line, sizeof line, " %o %u:%u %lld %lu %lu\n", static_cast<unsigned>(st.st_mode),
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
           static_cast<long long>(st.st_size), static_cast<unsigned long>(st.st_rdev), sum);
  out += below + line;
  if (!S_ISDIR(st.st_mode)) return;
  DIR *dir = opendir((path + below).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent *entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) describe_tree(path, below + "/" + name, out);
}

struct result {
  unsigned threads;
  int status;      // from waitpid, unless timed_out
  bool timed_out;  // killed at the time limit
  char *out;
  size_t out_length;
  char *err;
  size_t err_length;
  std::string tree;  // of an extraction that passed
};

int memory_file(const char *name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    perror("memfd_create");
    exit(2);
  }
  return fd;
}

void take_capture(int fd, char **text, size_t *length) {
  struct stat status;
  size_t size = fstat(fd, &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
  if (size > CAPTURE_LIMIT) size = CAPTURE_LIMIT;
  *text = static_cast<char *>(malloc(size + 1));
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, *text + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  (*text)[got] = '\0';
  *length = got;
  close(fd);
}

// Waits for the child until `deadline`; false if it is still running then.
bool wait_until(pid_t child, const struct timespec &deadline, int *status) {
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  for (;;) {
    pid_t ended = waitpid(child, status, WNOHANG);
    if (ended == child) return true;
    if (ended < 0 && errno != EINTR) {
      perror("waitpid");
      exit(2);
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left_ns =
        (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) return false;
    struct timespec left = {static_cast<time_t>(left_ns / 1000000000LL),
                            static_cast<long>(left_ns % 1000000000LL)};
    sigtimedwait(&child_ended, nullptr, &left);
  }
}

// One run of the checker in a child with `threads` threads.
result run(unsigned threads, int argc, char **argv, const sigset_t &original_mask, bool extracted) {
  result outcome{};
  outcome.threads = threads;
  char here[4200];
  snprintf(here, sizeof here, "%s/run", folder);
  if (mkdir(here, 0700) != 0) {
    perror(here);
    exit(2);
  }
  int out = memory_file("vorndel-out");
  int err = memory_file("vorndel-err");
  fflush(nullptr);  // nothing of the driver's buffers is printed twice
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    exit(2);
  }
  if (child == 0) {
    char count[16];
    snprintf(count, sizeof count, "%u", threads);
    setenv("VORNDEL_THREADS", count, 1);
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 || chdir(here) != 0)
      _exit(125);
    // The checker names itself in its messages as the installed program
    // does; exit() rather than a return runs its flush check as usual.
    static char name[] = "vorndel";
    program_invocation_short_name = name;
    program_invocation_name = name;
    exit(vorndel_main(argc, argv));
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += RUN_SECONDS;
  if (!wait_until(child, deadline, &outcome.status)) {
    kill(child, SIGKILL);
    waitpid(child, &outcome.status, 0);
    outcome.timed_out = true;
  }
  take_capture(out, &outcome.out, &outcome.out_length);
  take_capture(err, &outcome.err, &outcome.err_length);
  if (extracted && !outcome.timed_out && WIFEXITED(outcome.status) &&
      WEXITSTATUS(outcome.status) == 0)
    describe_tree(std::string(here) + "/out", "", outcome.tree);
  remove_tree(AT_FDCWD, here);
  return outcome;
}

bool same(const result &a, const result &b) {
  return a.timed_out == b.timed_out && (a.timed_out || a.status == b.status) &&
         a.out_length == b.out_length && memcmp(a.out, b.out, a.out_length) == 0 &&
         a.err_length == b.err_length && memcmp(a.err, b.err, a.err_length) == 0 &&
         a.tree == b.tree;
}

void show(const result &r) {
  fprintf(stderr, "== VORNDEL_THREADS=%u: ", r.threads);
  if (r.timed_out)
    fprintf(stderr, "still running after %d s, killed\n", RUN_SECONDS);
  else if (WIFEXITED(r.status))
    fprintf(stderr, "exit status %d\n", WEXITSTATUS(r.status));
  else if (WIFSIGNALED(r.status))
    fprintf(stderr, "killed by signal %d (%s)\n", WTERMSIG(r.status),
            strsignal(WTERMSIG(r.status)));
  else
    fprintf(stderr, "wait status %#x\n", r.status);
  fprintf(stderr, "-- stdout (%zu bytes)\n", r.out_length);
  fwrite(r.out, 1, r.out_length, stderr);
  fprintf(stderr, "-- stderr (%zu bytes)\n", r.err_length);
  fwrite(r.err, 1, r.err_length, stderr);
  if (!r.tree.empty()) fprintf(stderr, "-- extracted tree\n%s", r.tree.c_str());
}

[[noreturn]] void usage(const char *self) {
  fprintf(stderr, "usage: %s [--show] INPUT\n", self);
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  bool show_always = false;
  const char *input = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--show") == 0)
      show_always = true;
    else if (input == nullptr)
      input = argv[i];
    else
      usage(argv[0]);
  }
  if (input == nullptr) usage(argv[0]);

  unsigned char *bytes;
  size_t length;
  if (!read_input(input, &bytes, &length)) {
    perror(input);
    return 2;
  }
  image_writer::fix_crc(bytes, length);

  if (!make_run_folder(folder, sizeof folder)) return 2;
  // Both runs read the same file, so that the path in their messages is
  // the same; each extracts into a directory of its own, by the same name.
  static char image[4200], block[16];
  snprintf(image, sizeof image, "%s/image", folder);
  if (!write_all(image, bytes, length)) {
    perror(image);
    remove_tree(AT_FDCWD, folder);
    return 2;
  }

  static char name[] = "vorndel", dash_b[] = "-b", extract[] = "--extract",
              extract_out[] = "--extract=out", dash_v[] = "-v";
  const unsigned mode = mode_of(bytes, length);
  const bool extracted = (mode & 2) != 0;
  char *args[7];
  int count = 0;
  args[count++] = name;
  if (mode & 1) args[count++] = dash_v;
  if (uint32_t size = fuzz_input::block_size_of(bytes, length)) {
    snprintf(block, sizeof block, "%u", static_cast<unsigned>(size));
    args[count++] = dash_b;
    args[count++] = block;
  }
  args[count++] = extracted ? extract_out : extract;
  args[count++] = image;
  args[count] = nullptr;

  // SIGCHLD is held, so that the wait for a child can sleep until it ends
  // or the time is up; the children get the mask the driver was given.
  // Its default action must be the one in force, or the children would be
  // reaped before the driver sees their status.
  signal(SIGCHLD, SIG_DFL);
  sigset_t child_ended, original_mask;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, &original_mask);

  result one = run(1, count, args, original_mask, extracted);
  result many = run(threads_of(bytes, length), count, args, original_mask, extracted);
  remove_tree(AT_FDCWD, folder);

  // A run that crashed or was stuck is a finding even when the other
  // did the same: a sanitizer's report ends a child, not the driver, and
  // the fuzzer sees only the driver.
  const char *finding = nullptr;
  if (!same(one, many))
    finding = "the runs differ";
  else if (one.timed_out)
    finding = "both runs are stuck";
  else if (!WIFEXITED(one.status))
    finding = "both runs crashed";
  if (finding != nullptr) {
    fprintf(stderr, "vorndel_fuzz_threads: %s\n", finding);
    show(one);
    show(many);
    abort();
  }
  if (show_always) {
    show(one);
    show(many);
  }
  return 0;
}
