#ifndef QUORBIN_TESTS_RUN_VORNDEL_H
#define QUORBIN_TESTS_RUN_VORNDEL_H

// Runs the built program the way a user or a checker front end would, and
// gives the tests the little file-system chores they all need.  Every run
// of a program in the tests goes through run_program, so every run has a
// time limit and none leaks a descriptor of the test process.  Failures of
// the harness itself (no fork, no binary, unwritable file) throw
// std::runtime_error, which GoogleTest reports as a failed test.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

// How one run ended and what it wrote.
struct run_result {
  int status = -1;         // exit status, or 128 + the signal number
  bool signaled = false;   // ended by a signal
  int signal = 0;          // that signal, when `signaled`
  bool timed_out = false;  // killed (SIGKILL) for running past the time limit
  // The child's peak resident memory in KiB, of this run alone.  It counts
  // at least what the test process had resident when it forked.
  long peak_rss_kib = 0;
  std::string out;  // standard output, when captured
  std::string err;  // standard error, when captured
};

struct run_options {
  enum stream_mode {
    capture,      // a pipe read by the harness into run_result
    closed,       // the descriptor is not open when the program starts
    dev_full,     // /dev/full: every write fails with ENOSPC
    dev_null,     // /dev/null: written and thrown away
    broken_pipe,  // a pipe whose reader is gone; SIGPIPE ignored in the child
    descriptor,   // the caller's descriptor below (a terminal, a file), as is
    read_only,    // /dev/null open for reading only: every write fails with EBADF
  };
  stream_mode out = capture;
  stream_mode err = capture;
  // The descriptors given to the child in the `descriptor` mode; the caller
  // keeps them and reads what they received.
  int out_fd = -1;
  int err_fd = -1;
  // Extra NAME=VALUE entries of the environment; each replaces an inherited
  // entry of the same name.  LC_ALL=C is set unless overridden here.
  std::vector<std::string> env;
  std::string cwd;         // run in this directory when not empty
  bool as_nobody = false;  // uid and gid 65534, no supplementary groups; needs root
  std::string stdin_path;  // standard input; /dev/null when empty
  // Wall-clock limit: past it the program is killed and the run reported
  // with `timed_out`, so a hang fails its test instead of stalling the suite.
  double time_limit = 60;
  // Resource limits set in the child before the program starts, soft and
  // hard alike: {RLIMIT_NOFILE, 1024}, {RLIMIT_FSIZE, 4096}, ...
  std::vector<std::pair<int, unsigned long>> limits;
  // Soft limits set after those, below the hard ones, which stay as they
  // were: {RLIMIT_NOFILE, 256} leaves room to raise it.
  std::vector<std::pair<int, unsigned long>> soft_limits;
  bool stdin_closed = false;  // standard input not open either (stdin_path unused)
  // Signals blocked when the program starts, as a parent process may leave
  // them; all others are let through.
  std::vector<int> blocked_signals;
  // Shared objects preloaded into the program (LD_PRELOAD): one path, or
  // several joined by ':' (see preload_list), loaded in that order.  A
  // sanitized build wants its runtime first among the libraries; it is told
  // that the interposers before it are harmless.
  std::string preload;
  // Options added to the AddressSanitizer options the test process was
  // given (or the ones `env` sets), e.g. "malloc_limit_mb=1024".  A build
  // without the sanitizer ignores them.
  std::vector<std::string> asan_options;
  // The CPUs the program may run on, when not empty (numbers as the system
  // counts them); otherwise those of the test process.
  std::vector<int> cpus;
};

// Runs `program` (a path, or a name looked up in PATH) with argv[0] as
// given followed by `args`.
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &opt = {});

// Runs the program with argv[0] "vorndel" followed by `args`.
run_result run_vorndel(const std::vector<std::string> &args, const run_options &opt = {});

// The options for a run on a hostile image, one of many in a loop: a short
// time limit, CPU time (the kernel kills a spinning run) and address space
// bounded (under AddressSanitizer, which reserves terabytes of address
// space, its own malloc limit instead), standard output thrown away.
run_options hostile_run_options();

// Why `r` is not an acceptable end for a run on a hostile image, or "" when
// it is: the run ended by itself, without a signal, with 0, 4 or 8, and with
// a message on standard error unless it passed.
std::string hostile_run_fault(const run_result &r);

// The command line of a run, each argument quoted, for the traces of a
// test.
std::string describe(const std::vector<std::string> &args);

// The system's text for `error`, as the program prints it after a failed
// call in the C locale: the tests compare messages, not the C library's
// wording.
std::string system_message(int error);

// The entry of run_options::env that gives a run `threads` threads.
std::string threads_setting(unsigned threads);

// The thread counts of a test that must hold with and without workers: with
// one the walk does everything itself; with more, workers inflate and write
// the blocks of files and finishers complete the files, and the counts
// differ so that the interleavings do.  A test names them rather than
// taking the default, as many as there are CPUs, so that it runs the
// workers on a machine of one CPU too.
inline constexpr unsigned ONE_AND_SEVERAL_THREADS[] = {1, 2, 3, 8};

// Where `program` is found in PATH, or "" when it is not.
std::string program_path(const std::string &program);

// The absolute path of the built program.
std::string vorndel_binary();

// The path of a helper built next to the tests, e.g. "preload_xyz.so".
std::string helper_path(const std::string &name);

// The helpers built next to the tests, named in loading order, as a value
// for run_options::preload.
std::string preload_list(const std::vector<std::string> &names);

// True when the tests run as the superuser (as_nobody works, permissions
// do not stop us).
bool running_as_root();

// A fresh directory, removed with everything below it when the object goes
// away, even when a test left read-only directories, FIFOs, device nodes or
// a tree deeper than the path limit in it.
class temp_dir {
public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::string &path() const { return path_; }
  // `name` below the directory.
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Creates or replaces `path` with exactly these bytes.
void write_file(const std::string &path, const std::string &bytes);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);

// The whole contents of `path`.
std::string read_file(const std::string &path);

// The target of the symbolic link `path`; "" when it is not one.
std::string link_target(const std::string &path);

// `path` with every link and "." or ".." resolved, as the program sees it
// when the temporary directory lies behind a link.
std::string canonical(const std::string &path);

// Throws std::runtime_error naming `what` and errno unless `result` is 0:
// for the calls that set a test up, which must not fail quietly.
void check_system(int result, const std::string &what);

// The names in a directory but "." and ".."; none when it cannot be read.
std::set<std::string> names_in(const std::string &dir);

// The same, read without moving the directory's access time, for tests
// that compare a directory's times before and after a run (the superuser
// or the directory's owner only); {"<unreadable>"} when it cannot be read,
// so that a directory that became unreadable differs from an empty one.
std::set<std::string> names_without_atime(const std::string &dir);

// The bytes of the file `path`, read without moving its access time where
// the test may (as the superuser or the file's owner); "<unreadable: ...>"
// with the reason when it cannot be read.
std::string read_without_atime(const std::string &path);

// Removes `name` below the directory `dir_fd` (or AT_FDCWD) with all it
// holds, one component at a time through descriptors: the tree may be
// deeper than any path can name, and the path that led to `dir_fd` may
// have been swapped for a link since.  Links are removed, never followed;
// directories left without permissions are opened all the same.
void remove_below(int dir_fd, const std::string &name);

// Bytes that compress poorly and are never zero, so every block made of
// them is stored, never taken for a hole.
std::string noise(size_t length, uint32_t seed = 1);

#endif
