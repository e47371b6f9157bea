#!/bin/sh
# Installs what the tests need besides the build, builds the checker and its
# tests and runs the whole test suite and clang-tidy on the product, then
# builds both again with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize/) and runs the whole suite once more there, and once more
# with ThreadSanitizer (build-tsan/) for the tests of the worker threads.
set -eu
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# GoogleTest; locales, man-db, file, dpkg-dev and lintian for the tests of
# the catalogue and of the Debian package; clang-tidy; acl (setfacl) for
# the test of an inherited ACL.
QUORBIN_EXTRA_PACKAGES="clang-format libgtest-dev locales man-db file dpkg-dev lintian clang-tidy acl"
export QUORBIN_EXTRA_PACKAGES

# The prefix of the Debian package, which the package test installs.
tools/build.sh --preset plain
(cd build && ctest --output-on-failure -j "$jobs")

# The product, the tests, the fuzz drivers and the benchmark keep the
# format of .clang-format; any file that does not fails the run.
find src include tests fuzz bench -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) |
  sort | xargs clang-format --dry-run --Werror

# Any finding of clang-tidy fails the run.
find src -name '*.cpp' -print | sort |
  xargs -P "$jobs" -n 1 clang-tidy -p build --quiet --warnings-as-errors='*'

# The fuzz drivers and the benchmark are built (not run), so that they
# cannot fall behind the code they drive.
tools/build.sh --preset tools

# GCC's -Wmaybe-uninitialized misfires on library headers once the
# sanitizers instrument them (CMakePresets.json); the plain build above
# keeps the warning.
tools/build.sh --preset sanitize
# Any report ends the process that makes it by a signal (SIGABRT), which
# every test takes for a failure, and the first report stops it.  Leaks are
# not reported: by design every error ends the run at once and leaves its
# memory to process exit, so LeakSanitizer would flag each exit path.  Test
# interposers are preloaded ahead of the sanitizer runtime, which must not
# refuse them for that.
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=0:verify_asan_link_order=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export ASAN_OPTIONS UBSAN_OPTIONS
(cd build-sanitize && ctest --output-on-failure -j "$jobs")

# The tests that run the program with worker threads: the runs with one
# and with several threads compared, testing and extracting, the files of
# shared data, whose blocks the workers inflate, and the extractions of
# sound, hostile and raced trees, whose files the workers write and sync.  The rest of the suite would not tell more
# here, and much of it cannot run: it bounds the address space, which
# ThreadSanitizer's shadow memory exceeds at start, or preloads an
# interposer of mmap, which its runtime calls before it can serve the
# interposer (the equivalence test skips its two cases of that kind).  The
# first report aborts the run that makes it.  By default a process that
# exits with threads left alive sleeps a second first, so that they could
# still race; the workers then only wait for work, and that second per run
# would make this build take hours.
# Only the tests, the program and its interposers are built there.
tools/build.sh --preset tsan
TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:atexit_sleep_ms=0
export TSAN_OPTIONS
# Left out: the sweeps, thousands of runs that compare outputs, which the
# plain and AddressSanitizer stages do, while the damage table, the corpus
# and the targeted cases drive the same threads here; and the tests of the
# verified-file set with a hundred thousand files and more, a set that is
# the walk's alone.  Each would take minutes under ThreadSanitizer.
(cd build-tsan && ctest --output-on-failure -j "$jobs" \
  -R 'ThreadEquivalence|SharedData|SharedWork|HostileExtraction|ExtractionRace|Containment|SoundTree|CreationOrder' \
  -E 'Sweep/|ManySmallFilesNeverMakeALargeOneBeInflatedAgain|EntriesCyclingOverManyFilesInflateNothingAgain|PastItsBoundTheSetForgetsTheCheapestFilesFirst')
