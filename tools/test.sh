#!/bin/sh
# Installs what the tests need besides the build, builds the checker and its
# tests and runs the whole test suite and clang-tidy on the product, then
# builds both again with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize/) and runs the whole suite once more there.
set -eu
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# GoogleTest; locales, man-db, file, dpkg-dev and lintian for the tests of
# the catalogue and of the Debian package; clang-tidy.
QUORBIN_EXTRA_PACKAGES="libgtest-dev locales man-db file dpkg-dev lintian clang-tidy"
export QUORBIN_EXTRA_PACKAGES

# The prefix of the Debian package, which the package test installs.
tools/build.sh build -DQUORBIN_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr
(cd build && ctest --output-on-failure -j "$jobs")

# Any finding of clang-tidy fails the run.
find src -name '*.cpp' -print | sort |
  xargs -P "$jobs" -n 1 clang-tidy -p build --quiet --warnings-as-errors='*'

# GCC's -Wmaybe-uninitialized misfires on library headers once the
# sanitizers instrument them; the plain build above keeps the warning.
tools/build.sh build-sanitize -DQUORBIN_TESTS=ON -DQUORBIN_SANITIZE=ON \
  -DCMAKE_C_FLAGS=-Wno-maybe-uninitialized -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized
# Any report ends the process that makes it by a signal (SIGABRT), which
# every test takes for a failure, and the first report stops it.  Leaks are
# not reported: by design every error ends the run at once and leaves its
# memory to process exit, so LeakSanitizer would flag each exit path.  Test
# interposers are preloaded ahead of the sanitizer runtime, which must not
# refuse them for that.
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=0:verify_asan_link_order=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export ASAN_OPTIONS UBSAN_OPTIONS
cd build-sanitize
ctest --output-on-failure -j "$jobs"
