#ifndef QUORBIN_TESTS_BOUNDED_RUN_H
#define QUORBIN_TESTS_BOUNDED_RUN_H

// Runs the built program on hostile images, many times over, under limits
// that turn a hang or a runaway allocation into a failed run instead of a
// stalled suite: CPU time (the kernel kills a spinning run), address space
// (not under AddressSanitizer, which reserves terabytes and keeps its own
// malloc limit instead) and a generous wall-clock watchdog.  Standard
// output is thrown away; standard error is captured.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "run_vorndel.h"

extern char **environ;

#if defined(__SANITIZE_ADDRESS__)
#define BOUNDED_RUN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOUNDED_RUN_ASAN 1
#endif
#endif

namespace bounded {

constexpr rlim_t CPU_SECONDS = 20;
constexpr rlim_t ADDRESS_SPACE = rlim_t(1) << 30;
constexpr int WATCHDOG_SECONDS = 120;

struct outcome {
  bool started = false;   // fork and exec worked
  bool signaled = false;  // ended by a signal (a watchdog kill included)
  bool watchdog = false;  // killed because it did not end by itself
  int signal = 0;
  int status = -1;        // exit status when not signaled
  std::string err;
};

inline double seconds_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs vorndel with `args` (argv[0] is added) in the C locale.
inline outcome run(const std::vector<std::string> &args) {
  outcome result;
  std::vector<std::string> strings{"vorndel"};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : strings) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  const std::string binary = vorndel_binary();
  // The C locale, for the untranslated messages; under AddressSanitizer a
  // malloc limit appended to whatever options CI gives.
  std::vector<std::string> env_strings;
  std::string asan_options;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LC_ALL=", 7) == 0) continue;
    if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) == 0) {
      asan_options = *entry + 13;
      continue;
    }
    env_strings.push_back(*entry);
  }
  env_strings.push_back("LC_ALL=C");
#ifdef BOUNDED_RUN_ASAN
  env_strings.push_back("ASAN_OPTIONS=" + asan_options + (asan_options.empty() ? "" : ":") +
                        "malloc_limit_mb=1024");
#else
  if (!asan_options.empty()) env_strings.push_back("ASAN_OPTIONS=" + asan_options);
#endif
  std::vector<char *> envp;
  for (std::string &s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return result;
  }
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(pipe_fds[1], 2) < 0) _exit(127);
    if (null_fd > 2) close(null_fd);
    rlimit cpu = {CPU_SECONDS, CPU_SECONDS + 5};
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef BOUNDED_RUN_ASAN
    rlimit space = {ADDRESS_SPACE, ADDRESS_SPACE};
    setrlimit(RLIMIT_AS, &space);
#endif
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(pipe_fds[1]);

  const double deadline = seconds_now() + WATCHDOG_SECONDS;
  char buffer[4096];
  for (;;) {
    int left_ms = int((deadline - seconds_now()) * 1000);
    if (left_ms <= 0) {
      result.watchdog = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p = {pipe_fds[0], POLLIN, 0};
    int ready = poll(&p, 1, left_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A run that floods standard error is bounded here too.
    if (result.err.size() < (1u << 20)) result.err.append(buffer, size_t(n));
  }
  close(pipe_fds[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.started = !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127);
  if (WIFSIGNALED(wstatus)) {
    result.signaled = true;
    result.signal = WTERMSIG(wstatus);
  } else {
    result.status = WEXITSTATUS(wstatus);
  }
  return result;
}

// Why `o` is not an acceptable end for a run on a hostile image, or "" when
// it is: the run ended by itself, without a signal, with 0, 4 or 8, and with
// a message on standard error unless it passed.
inline std::string fault(const outcome &o) {
  if (!o.started) return "the program could not be started";
  if (o.watchdog) return "did not end within " + std::to_string(WATCHDOG_SECONDS) + " s";
  if (o.signaled) return "ended by signal " + std::to_string(o.signal) + " (" + strsignal(o.signal) + ")\n" + o.err;
  if (o.status != 0 && o.status != 4 && o.status != 8)
    return "ended with status " + std::to_string(o.status) + "\n" + o.err;
  if (o.status != 0 && o.err.empty()) return "status " + std::to_string(o.status) + " without a message";
  return "";
}

}  // namespace bounded

#endif
