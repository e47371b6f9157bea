/*
 * Runs a program in a forked child with the streams, environment, limits and identity that
 * run_options asks for, and returns its output and the way it ended as a run_result. run_program
 * and run_vorndel both go through run_binary, which builds strings, descriptors and pipes before
 * the fork, so that the child need not allocate memory. The parent drains the captured streams,
 * then reads a status pipe that tells whether the program could be started, then reaps the child,
 * killing it once the deadline has passed. Trouble in setting up a run is thrown as
 * std::runtime_error, while a program's bad ending is just recorded. The other helpers deal with
 * temporary directories, files and repeatable test bytes.
 */
#include "run_vorndel.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

// The default `error` is errno at the time of the call. A caller that does more system calls
// between the failure and the report, as write_file does when it closes its descriptor, has to
// save errno and pass it.
[[noreturn]] void fail(const std::string &what, int error = errno) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// Owns a descriptor of the parent side so that an exception on the way
// leaves nothing open.
struct fd_holder {
  // -1 stands for no descriptor. run_binary passes it on as such: the child closes a stream whose
  // source is -1, and drain skips it.
  int fd = -1;
  fd_holder() = default;
  explicit fd_holder(int f) : fd(f) {}
  ~fd_holder() { reset(); }
  fd_holder(const fd_holder &) = delete;
  fd_holder &operator=(const fd_holder &) = delete;
  // Closes what is held before taking `f`; without an argument it just closes. `f` must not be the
  // descriptor already held, which would be closed and then kept.
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// Close-on-exec keeps both ends out of the started program. The child's standard descriptors are
// made from them with dup2, which clears that flag on the copy.
void make_pipe(fd_holder &read_end, fd_holder &write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// Prepares what the child's descriptor `target` is made of.  `child_end` is
// what the child gets (-1: leave the descriptor closed); `parent_end` is the
// reading side the parent keeps when the stream is captured.
void prepare_stream(run_options::stream_mode mode, int given_fd, fd_holder &child_end,
                    fd_holder &parent_end) {
  // Capture is the one mode that fills `parent_end`; in the others it stays at -1, so drain has
  // nothing to wait for on that stream.
  switch (mode) {
  case run_options::capture:
    make_pipe(parent_end, child_end);
    break;
  case run_options::closed:
    break;
  case run_options::dev_full:
  case run_options::dev_null: {
    // Writing to /dev/full fails with ENOSPC, as on a full disk; /dev/null takes everything.
    const char *device = mode == run_options::dev_full ? "/dev/full" : "/dev/null";
    int fd = ::open(device, O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail(std::string("open ") + device);
    child_end.reset(fd);
    break;
  }
  case run_options::broken_pipe: {
    fd_holder reader;
    make_pipe(reader, child_end);
    // The reader goes away before the program starts, so its first write
    // meets EPIPE.
    break;
  }
  case run_options::read_only: {
    // Open for reading alone, so the program has a valid descriptor but its writes fail with
    // EBADF.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open /dev/null");
    child_end.reset(fd);
    break;
  }
  case run_options::descriptor: {
    // A duplicate is taken because `child_end` closes what it owns; the caller's descriptor stays
    // open. A negative one is reported as EBADF without calling fcntl, which leaves errno out of
    // it.
    int fd = given_fd < 0 ? -1 : ::fcntl(given_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) fail("the descriptor given for a stream", given_fd < 0 ? EBADF : errno);
    child_end.reset(fd);
    break;
  }
  }
}

std::string env_name(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// Gives the inherited environment without the names that are overridden, followed by the
// overrides. These are gathered in rising priority: the default LC_ALL, the caller's entries, then
// LD_PRELOAD and ASAN_OPTIONS.
std::vector<std::string> child_environment(const run_options &opt) {
  std::vector<std::string> extra = opt.env;
  bool locale_given = false;
  const char *inherited_asan = std::getenv("ASAN_OPTIONS");
  // The sanitizer options start from the inherited value, or from the caller's ASAN_OPTIONS entry
  // if there is one, and are added to below rather than replaced.
  std::string asan = inherited_asan ? inherited_asan : "";
  for (const std::string &e : extra) {
    if (e.find('=') == std::string::npos)
      throw std::runtime_error("environment entry without '=': " + e);
    if (env_name(e) == "LC_ALL") locale_given = true;
    if (env_name(e) == "ASAN_OPTIONS") asan = e.substr(e.find('=') + 1);
  }
  std::vector<std::string> asan_extra = opt.asan_options;
  if (!opt.preload.empty()) {
    extra.push_back("LD_PRELOAD=" + opt.preload);
    // The address sanitizer's runtime refuses to start when another library is loaded ahead of it,
    // which is what a preload does; this option turns that check off.
    asan_extra.push_back("verify_asan_link_order=0");
  }
  if (!asan_extra.empty()) {
    // The options are separated by colons: "a=1" with the extra "b=2" becomes "a=1:b=2", and an
    // empty start gets no leading colon. The joined entry is put last, so it wins over the entry
    // it was built from.
    for (const std::string &o : asan_extra) asan += (asan.empty() ? "" : ":") + o;
    extra.push_back("ASAN_OPTIONS=" + asan);
  }

  std::vector<std::string> overrides;
  // The expected messages are the untranslated ones; a user's locale must
  // not change them.
  if (!locale_given) overrides.push_back("LC_ALL=C");
  overrides.insert(overrides.end(), extra.begin(), extra.end());

  std::vector<std::string> env;
  // `environ` itself can be null, for instance after clearenv.
  for (char **p = environ; p && *p; ++p) {
    std::string entry = *p;
    bool replaced = false;
    for (const std::string &o : overrides)
      if (env_name(o) == env_name(entry)) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  // A later override of the same name wins.
  for (size_t i = 0; i < overrides.size(); ++i) {
    // An entry is dropped if the same name comes again further on: of "A=1" and "A=2" just "A=2"
    // reaches the program.
    bool later = false;
    for (size_t j = i + 1; j < overrides.size(); ++j)
      if (env_name(overrides[j]) == env_name(overrides[i])) later = true;
    if (!later) env.push_back(overrides[i]);
  }
  return env;
}

// What the child reports through the status pipe when it cannot start the
// program: the step that failed and its errno.
struct child_failure {
  // An index into child_steps.
  int step;
  int error;
};

// The order must match the numbers passed to child_fails, not the order in which the child takes
// the steps: "exec" is 5, although the limits, 6, are set before it.
const char *const child_steps[] = {"redirect", "chdir", "setgroups", "setgid",
                                   "setuid",   "exec",  "setrlimit", "sched_setaffinity"};

// errno is copied before write can change it. The child leaves with _exit, because exit would run
// the handlers and flush the stdio buffers that fork copied from the test process.
[[noreturn]] void child_fails(int status_fd, int step) {
  child_failure f{step, errno};
  ssize_t ignored = ::write(status_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void start_child(const int (&sources)[3], int status_fd, bool ignore_sigpipe,
                              const char *cwd, bool as_nobody,
                              const std::vector<std::pair<int, unsigned long>> &limits,
                              const std::vector<std::pair<int, unsigned long>> &soft_limits,
                              const sigset_t &blocked, const cpu_set_t *cpus, const char *binary,
                              char *const *argv, char *const *envp) {
  // An ignored signal stays ignored across exec, and so does the signal mask. Both are set
  // explicitly here, so the program does not depend on what the test process had.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = ignore_sigpipe ? SIG_IGN : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  ::sigprocmask(SIG_SETMASK, &blocked, nullptr);

  // Move every source above the standard descriptors first, so that
  // installing one cannot overwrite another that is still needed.
  int high[3];
  // If the test process runs with its own standard input closed, a source may itself be descriptor
  // 0, 1 or 2. With the source of stdout at 0, installing stdin first would destroy it; the copies
  // from 10 upwards are out of reach.
  for (int i = 0; i < 3; ++i) {
    high[i] = -1;
    if (sources[i] >= 0 && (high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 10)) < 0)
      child_fails(status_fd, 0);
  }
  // The copy dup2 makes is not close-on-exec, so it survives into the program while the one in
  // `high` does not.
  for (int i = 0; i < 3; ++i) {
    if (high[i] >= 0) {
      if (::dup2(high[i], i) < 0) child_fails(status_fd, 0);
    } else {
      ::close(i);
    }
  }
  // Nothing the test process has open may leak into the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  // Done with the rights of the test process, before the identity changes. An empty `cwd` keeps
  // the current directory.
  if (*cwd && ::chdir(cwd) != 0) child_fails(status_fd, 1);
  // The user id has to go last: once it is no longer root's, the process may not change its groups
  // any more.
  if (as_nobody) {
    if (::setgroups(0, nullptr) != 0) child_fails(status_fd, 2);
    if (::setgid(65534) != 0) child_fails(status_fd, 3);
    if (::setuid(65534) != 0) child_fails(status_fd, 4);
  }
  // Soft and hard limit get the same value, so a program without privileges cannot raise it again.
  for (const auto &limit : limits) {
    struct rlimit value = {limit.second, limit.second};
    if (::setrlimit(limit.first, &value) != 0) child_fails(status_fd, 6);
  }
  // The hard limit is kept as it is, so the program may raise the soft one back up to it. A value
  // above the hard limit makes setrlimit fail, reported as step 6.
  for (const auto &limit : soft_limits) {
    struct rlimit value;
    if (::getrlimit(limit.first, &value) != 0) child_fails(status_fd, 6);
    value.rlim_cur = limit.second;
    if (::setrlimit(limit.first, &value) != 0) child_fails(status_fd, 6);
  }
  if (cpus != nullptr && ::sched_setaffinity(0, sizeof *cpus, cpus) != 0) child_fails(status_fd, 7);
  ::execve(binary, argv, envp);
  // execve returns only when it has failed, so reaching this line is the failure.
  child_fails(status_fd, 5);
}

// The pointers lead into the strings themselves, so `strings` must stay alive and unchanged until
// the exec. The null at the end is what execve needs to find the end of the list.
std::vector<char *> pointers_to(std::vector<std::string> &strings) {
  std::vector<char *> p;
  p.reserve(strings.size() + 1);
  for (std::string &s : strings) p.push_back(&s[0]);
  p.push_back(nullptr);
  return p;
}

// Reads both captured streams to their end at the same time, so a program
// that fills one pipe while we wait on the other cannot stall.
double seconds_now() {
  // The monotonic clock is not moved by setting the system time, which would otherwise shift the
  // deadline.
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Kills the child once the deadline has passed; true when it did.
bool kill_when_late(pid_t pid, double deadline, bool &killed) {
  // `killed` keeps the signal from being sent twice. The callers run before the child has been
  // reaped, so `pid` cannot yet belong to another process.
  if (!killed && seconds_now() >= deadline) {
    ::kill(pid, SIGKILL);
    killed = true;
  }
  return killed;
}

void drain(int out_fd, std::string &out, int err_fd, std::string &err, pid_t pid, double deadline,
           bool &killed) {
  // poll ignores entries with a negative descriptor, so a stream that is not captured or has ended
  // can stay in the array as -1.
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *sinks[2] = {&out, &err};
  char buffer[65536];
  for (;;) {
    int open_count = 0;
    for (const pollfd &p : fds) open_count += p.fd >= 0;
    if (open_count == 0) return;
    kill_when_late(pid, deadline, killed);
    // After the kill the pipes end as soon as the child is gone.
    double left = killed ? 1.0 : deadline - seconds_now();
    // Rounded up by a millisecond, so that poll does not return just short of the deadline and
    // spin: 0.25 s left gives 251 ms. More than a second is cut to 1000 ms, and a passed deadline
    // gives 0.
    int wait_ms = left <= 0 ? 0 : left > 1.0 ? 1000 : int(left * 1000) + 1;
    if (::poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed writing side may show as POLLHUP
      // alone, and the read then returns the 0 that marks the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("read from the program");
      if (n == 0) {
        fds[i].fd = -1;  // the caller still owns and closes it
        continue;
      }
      sinks[i]->append(buffer, static_cast<size_t>(n));
    }
  }
}

}  // namespace

// The build's program unless the tests' environment names another build of
// it (the one that finds its catalogues in the build tree).
std::string vorndel_binary() {
  // A variable that is set but empty counts as unset.
  const char *other = getenv("VORNDEL_TEST_BINARY");
  return other != nullptr && *other != '\0' ? other : VORNDEL_BINARY;
}

std::string helper_path(const std::string &name) {
  return std::string(TEST_HELPERS_DIR) + "/" + name;
}

std::string preload_list(const std::vector<std::string> &names) {
  std::string list;
  // Joined with colons, the form LD_PRELOAD takes: two names give "DIR/a.so:DIR/b.so".
  for (const std::string &name : names) list += (list.empty() ? "" : ":") + helper_path(name);
  return list;
}

bool running_as_root() { return ::geteuid() == 0; }

std::string threads_setting(unsigned threads) {
  return "VORNDEL_THREADS=" + std::to_string(threads);
}

namespace {

// Runs `binary` with `argv0` and `args`: what run_program and run_vorndel
// share.
run_result run_binary(const std::string &binary, const std::string &argv0,
                      const std::vector<std::string> &args, const run_options &opt) {
  if (opt.as_nobody && !running_as_root())
    throw std::runtime_error("run_program: as_nobody needs the tests to run as root");

  // Both string lists are completed before pointers are taken into them; adding an entry
  // afterwards could move the strings and leave the pointers dangling.
  std::vector<std::string> argv_strings{argv0};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = child_environment(opt);
  std::vector<char *> argv = pointers_to(argv_strings);
  std::vector<char *> envp = pointers_to(env_strings);

  fd_holder in_child;
  // Without a path the program reads an immediate end of file instead of the input of whoever runs
  // the tests.
  if (!opt.stdin_closed) {
    const std::string input = opt.stdin_path.empty() ? "/dev/null" : opt.stdin_path;
    in_child.reset(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (in_child.fd < 0) fail("open " + input);
  }
  fd_holder out_child, out_parent, err_child, err_parent;
  prepare_stream(opt.out, opt.out_fd, out_child, out_parent);
  prepare_stream(opt.err, opt.err_fd, err_child, err_parent);
  // Tells a failed start from a program that merely exits with 127. A successful exec closes the
  // writing end, so the parent reads end of file; a failed step sends a child_failure first.
  fd_holder status_read, status_write;
  make_pipe(status_read, status_write);

  const int sources[3] = {in_child.fd, out_child.fd, err_child.fd};
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : opt.blocked_signals)
    if (sigaddset(&blocked, signal) != 0) fail("the signal to block " + std::to_string(signal));
  // SIGPIPE would end the program at its first write to a broken pipe; when it is ignored, the
  // write returns EPIPE for the program to handle. This holds for the whole process, even if just
  // one stream is broken.
  const bool ignore_sigpipe =
      opt.out == run_options::broken_pipe || opt.err == run_options::broken_pipe;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int cpu : opt.cpus) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) fail("CPU " + std::to_string(cpu), EINVAL);
    CPU_SET(cpu, &cpus);
  }

  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0)
    start_child(sources, status_write.fd, ignore_sigpipe, opt.cwd.c_str(), opt.as_nobody,
                opt.limits, opt.soft_limits, blocked, opt.cpus.empty() ? nullptr : &cpus,
                binary.c_str(), argv.data(), envp.data());

  // The parent must give up its copies of the writing ends. While it held one, drain and the read
  // of the status pipe would wait for an end of file that could not come.
  in_child.reset();
  out_child.reset();
  err_child.reset();
  status_write.reset();

  run_result result;
  std::string failure;
  const double deadline = seconds_now() + opt.time_limit;
  bool killed = false;
  // An exception is kept as text until the child has been reaped below; letting it out here would
  // leave the child behind.
  try {
    drain(out_parent.fd, result.out, err_parent.fd, result.err, pid, deadline, killed);
    child_failure f{};
    ssize_t n;
    do n = ::read(status_read.fd, &f, sizeof f);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof f))
      failure = std::string("cannot start ") + binary + " (" + child_steps[f.step] +
                "): " + std::strerror(f.error);
  } catch (const std::exception &e) {
    failure = e.what();
  }

  // The waits in the loop below go 50, 100, 200 microseconds and so on to 12800, which is no
  // longer under 10000 and so is not doubled again.
  int wstatus = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  // Polled, so that a child with no captured stream is still bound by the
  // deadline; the first waits are short, as most children are ending.
  for (useconds_t pause = 50;; pause = pause < 10000 ? 2 * pause : pause) {
    pid_t done = ::wait4(pid, &wstatus, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) fail("waitpid");
    // A kill does not end the loop: the next rounds still have to collect the child and its
    // resource usage.
    kill_when_late(pid, deadline, killed);
    ::usleep(pause);
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  result.timed_out = killed;
  // Linux gives ru_maxrss in KiB.
  result.peak_rss_kib = usage.ru_maxrss;

  if (WIFSIGNALED(wstatus)) {
    result.signaled = true;
    result.signal = WTERMSIG(wstatus);
    // The way shells report it: SIGKILL, 9, becomes 137.
    result.status = 128 + result.signal;
  } else {
    result.status = WEXITSTATUS(wstatus);
  }
  return result;
}

}  // namespace

// Finds a program as a shell would: a name with a slash is taken as a path, another is looked for
// along PATH. Returns an empty string if nothing executable is found.
std::string program_path(const std::string &program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? program : "";
  const char *path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t from = 0;
  for (;;) {
    size_t colon = dirs.find(':', from);
    std::string dir =
        dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    // An empty entry in PATH means the current directory, so "/usr/bin::/bin" looks in "." second.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st;
    // A directory can pass the X_OK test as well, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &opt) {
  const std::string binary = program_path(program);
  if (binary.empty()) throw std::runtime_error("run_program: " + program + " not found");
  // The program sees the name as the caller gave it in argv[0], not the path that was found.
  return run_binary(binary, program, args, opt);
}

run_result run_vorndel(const std::vector<std::string> &args, const run_options &opt) {
  return run_binary(vorndel_binary(), "vorndel", args, opt);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for the sanitizer, Clang answers through __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse the call in the same
// condition.
#define RUN_VORNDEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUN_VORNDEL_ASAN 1
#endif
#endif

run_options hostile_run_options() {
  run_options opt;
  opt.out = run_options::dev_null;
  // Far more than any run on a small image takes, even sanitized; a hang
  // costs seconds, not the suite.
  opt.time_limit = 30;
  // CPU time is summed over threads, so a busy loop usually meets this limit first and ends by a
  // signal; a program that hangs while asleep uses no CPU time and is left to the time limit.
  opt.limits.push_back({RLIMIT_CPU, 20});
  // The tests are built as the program is, so the sanitizer of one is that
  // of the other.
#ifdef RUN_VORNDEL_ASAN
  opt.asan_options.push_back("malloc_limit_mb=1024");
#else
  // 1 GiB of address space, the same amount as the 1024 MB above. The address sanitizer reserves
  // far more address space than that for its shadow memory, so its builds limit the allocations
  // instead.
  opt.limits.push_back({RLIMIT_AS, 1ul << 30});
#endif
  return opt;
}

// Returns what is wrong with a run, or an empty string if it ended acceptably: with status 0, or
// with 4 or 8 and a message. The time limit is checked first, because a run killed for it also
// counts as ended by a signal.
std::string hostile_run_fault(const run_result &r) {
  if (r.timed_out) return "killed after running past its time limit";
  if (r.signaled)
    return "ended by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")\n" +
           r.err;
  if (r.status != 0 && r.status != 4 && r.status != 8)
    return "ended with status " + std::to_string(r.status) + "\n" + r.err;
  if (r.status != 0 && r.err.empty())
    return "status " + std::to_string(r.status) + " without a message";
  return "";
}

std::string describe(const std::vector<std::string> &args) {
  std::string s = "vorndel";
  for (const std::string &a : args) s += " '" + a + "'";
  return s;
}

std::string system_message(int error) { return std::strerror(error); }

std::string link_target(const std::string &path) {
  std::vector<char> buffer(8192);
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // readlink does not terminate what it writes, so the length comes from `n`. A path that is
  // missing or is no link gives an empty string.
  return n < 0 ? std::string() : std::string(buffer.data(), size_t(n));
}

temp_dir::temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorndel-test.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the pattern.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) fail("mkdtemp " + pattern);
  path_ = name.data();
}

temp_dir::~temp_dir() { remove_below(AT_FDCWD, path_); }

void write_file(const std::string &path, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + path);
  size_t done = 0;
  // A write may take just part of the bytes; the loop goes on from where it stopped. An empty
  // `bytes` still creates or empties the file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite it.
      int error = errno;
      ::close(fd);
      fail("write " + path, error);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) fail("close " + path);
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("open " + path);
  std::ostringstream contents;
  // For an empty file this sets the failbit of `contents`, which is not looked at, so the result
  // is simply an empty string.
  contents << in.rdbuf();
  if (in.bad()) fail("read " + path);
  return contents.str();
}

std::string canonical(const std::string &path) {
  std::vector<char> resolved(PATH_MAX);
  if (::realpath(path.c_str(), resolved.data()) == nullptr) fail("realpath " + path);
  return resolved.data();
}

// Meant to wrap a call that returns 0 on success and sets errno otherwise, since fail reads errno
// here.
void check_system(int result, const std::string &what) {
  if (result != 0) fail(what);
}

namespace {

// The names read from an open directory stream but "." and "..", which
// it closes.
std::set<std::string> names_of(DIR *dir) {
  // The set sorts the names, so results compare equal whatever order the directory gives them in.
  std::set<std::string> names;
  while (struct dirent *entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

// Looks at a directory without changing its access time. One that cannot be opened gives a marker
// instead of an exception, which also keeps it apart from an empty directory.
std::set<std::string> names_without_atime(const std::string &dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  DIR *stream = fd < 0 ? nullptr : ::fdopendir(fd);
  if (stream == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds; after a failure it is still ours
    // to close.
    if (fd >= 0) ::close(fd);
    return {"<unreadable>"};
  }
  return names_of(stream);
}

std::string read_without_atime(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  // O_NOATIME is refused with EPERM to a caller who neither owns the file nor has the privilege.
  // The plain open then still gets the contents, though it may change the access time.
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<unreadable: " + std::string(std::strerror(errno)) + ">";
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return bytes;
}

// Removes a file or a whole tree, going down through open directories, so the depth of the tree
// cannot make a path too long. Symbolic links are removed, not followed. A missing name and failed
// system calls are passed over in silence, which lets the destructor of temp_dir use it.
void remove_below(int dir_fd, const std::string &name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    return;
  }
  // A test may leave directories without read, write or search permission.
  if ((st.st_mode & 0700) != 0700) ::fchmodat(dir_fd, name.c_str(), 0700, 0);
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // The stream reads a copy, so `fd` stays for the removals below; every
    // name is read before any goes, so removing cannot disturb the reading.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // On success the stream owns `copy`, and names_of closes both.
    DIR *dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (dir == nullptr && copy >= 0) ::close(copy);
    if (dir != nullptr) {
      for (const std::string &child : names_of(dir)) remove_below(fd, child);
    }
    ::close(fd);
  }
  ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

std::set<std::string> names_in(const std::string &dir) {
  DIR *stream = ::opendir(dir.c_str());
  // A directory that cannot be opened looks like an empty one here, unlike in names_without_atime.
  return stream == nullptr ? std::set<std::string>{} : names_of(stream);
}

// Gives the same bytes for the same length and seed on every run, so a failing test can be
// repeated.
std::string noise(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  // The product wraps modulo 2^32. The added 1 makes seed 0 start at 1 rather than at 0, which the
  // shifts below would leave at 0.
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The low bit is set in each byte, so none is zero; `x` itself is not changed by it. With seed
    // 0 the first round takes `x` from 1 to 8193 and then to 270369, whose low byte is 33.
    c = char(x | 1);
  }
  return bytes;
}
