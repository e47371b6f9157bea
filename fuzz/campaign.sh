#!/bin/sh
# The fuzz campaign with AFL++ (Debian package afl++), in steps:
#
#   fuzz/campaign.sh seeds DIR   write the seed images into DIR
#   fuzz/campaign.sh build       build the drivers: plain AFL++ instrumentation,
#                                ASan+UBSan, and CmpLog
#   fuzz/campaign.sh run         run the parallel campaign (FUZZ_JOBS instances
#                                for FUZZ_MINUTES minutes)
#   fuzz/campaign.sh report      print the figures of the campaign
#   fuzz/campaign.sh minimize    afl-cmin the queues into fuzz/corpus/
#   fuzz/campaign.sh all         build, seeds, run, report, minimize
#   fuzz/campaign.sh threads     run the differential campaign of the worker
#                                threads (FUZZ_JOBS instances, default 4, for
#                                FUZZ_MINUTES minutes), seeded from
#                                fuzz/corpus/fixcrc and the seed images;
#                                needs build first
#
# Everything but the kept corpus goes below FUZZ_WORK (default: a folder
# under the temporary directory).  Instances are split between the two
# drivers (fixcrc repairs size and CRC first, raw does not) and the two
# modes (only testing, extracting into a new directory); a few run on the
# sanitized build.  Every input gets 2 s (-t 2000) and a memory limit.
set -eu
cd "$(dirname "$0")/.."
repo=$(pwd)
work="${FUZZ_WORK:-${TMPDIR:-/tmp}/vorndel-fuzz-campaign}"
minutes="${FUZZ_MINUTES:-13}"
jobs="${FUZZ_JOBS:-10}"
memory_mb=512
# Where the drivers write each input and extract it: a memory filesystem
# when there is one, as extraction syncs every file it writes.
scratch="${FUZZ_SCRATCH:-$( [ -d /dev/shm ] && echo /dev/shm/vorndel-fuzz || echo "$work/tmp")}"

export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_NO_UI=1 AFL_ALLOW_TMP=1 AFL_SKIP_BIN_CHECK=1

build_one() {  # name, extra environment
  name=$1
  shift
  env "$@" CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S "$repo" -B "$work/$name" \
    -DQUORBIN_FUZZ=ON -DQUORBIN_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  env "$@" cmake --build "$work/$name" -j "$(nproc)" >/dev/null
}

build() {
  command -v afl-clang-fast >/dev/null || {
    echo "afl-clang-fast not found: apt-get install afl++" >&2
    exit 1
  }
  mkdir -p "$work"
  build_one plain
  build_one asan AFL_USE_ASAN=1 AFL_USE_UBSAN=1
  build_one cmplog AFL_LLVM_CMPLOG=1
}

seeds() {  # directory
  [ -x "$work/plain/make_seeds" ] || build_one plain
  mkdir -p "$1"
  "$work/plain/make_seeds" "$1"
}

# One instance: sync dir, role (-M/-S), name, build, driver, mode arguments.
# seeds and timeout_ms, when set, replace the seeds folder and the 2 s.
start() {
  sync=$1 role=$2 name=$3 variant=$4 target=$5
  shift 5
  input="${seeds:-$work/seeds}"
  mkdir -p "$scratch/$name"
  limit="-m $memory_mb"
  extra=""
  case $variant in
  asan) limit="-m none" ;;  # ASan reserves terabytes; its own limit below
  esac
  [ "$role" = -M ] && extra="-c $work/cmplog/vorndel_fuzz_$target"
  # shellcheck disable=SC2086
  TMPDIR="$scratch/$name" VORNDEL_FUZZ_FOLDER="$scratch/$name/run" \
    ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:malloc_limit_mb=$memory_mb \
    UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0 \
    afl-fuzz -i "$input" -o "$work/$sync" $role "$name" -t "${timeout_ms:-2000}" $limit $extra \
    -V $((minutes * 60)) -- "$work/$variant/vorndel_fuzz_$target" "$@" @@ \
    >"$work/logs/$name.log" 2>&1 &
}

# Starts the first $jobs of the instances given, one argument each, and
# sets $count to how many it started.
start_instances() {
  count=0
  for instance in "$@"; do
    [ "$count" -ge "$jobs" ] && break
    # shellcheck disable=SC2086
    start $instance
    count=$((count + 1))
  done
}

run() {
  [ -d "$work/seeds" ] || seeds "$work/seeds"
  mkdir -p "$work/logs"
  # Most of the effort where mutations reach the walk; the raw driver
  # covers the superblock and the checksum.
  set -- \
    "fixcrc -M fixcrc-test plain fixcrc" \
    "fixcrc -S fixcrc-extract plain fixcrc --extract-dir" \
    "raw -M raw-test plain raw" \
    "fixcrc -S fixcrc-test-asan asan fixcrc" \
    "fixcrc -S fixcrc-extract-asan asan fixcrc --extract-dir" \
    "raw -S raw-extract plain raw --extract-dir" \
    "fixcrc -S fixcrc-test-2 plain fixcrc" \
    "fixcrc -S fixcrc-extract-2 plain fixcrc --extract-dir" \
    "raw -S raw-test-asan asan raw" \
    "fixcrc -S fixcrc-test-3 plain fixcrc" \
    "fixcrc -S fixcrc-extract-3 plain fixcrc --extract-dir" \
    "raw -S raw-extract-asan asan raw --extract-dir"
  start_instances "$@"
  echo "$count instances for $minutes minutes, output in $work"
  wait
  rm -rf "$scratch"
}

# The differential campaign: every input runs twice (tested or extracted,
# with or without -v, as its selector byte says), with one thread and with
# several, in children of the driver that each get 4 s, so
# an input gets 10 s in all.  A difference, or a crash or a stuck run of
# both, is an abort() of the driver: a crash for the fuzzer, whose message
# replaying the input with the plain driver prints.
run_threads() {
  jobs="${FUZZ_JOBS:-4}"
  mkdir -p "$work/logs"
  # The kept corpus, and the seed images, among which only those of many
  # blocks fill the workers' batches and ring.
  [ -d "$work/seeds" ] || seeds "$work/seeds"
  seeds="$work/threads-seeds"
  rm -rf "$seeds"
  mkdir -p "$seeds"
  cp "$repo/fuzz/corpus/fixcrc"/* "$work/seeds"/* "$seeds"/
  timeout_ms=10000
  set -- \
    "threads -M threads-main plain threads" \
    "threads -S threads-asan asan threads" \
    "threads -S threads-2 plain threads" \
    "threads -S threads-asan-2 asan threads" \
    "threads -S threads-3 plain threads" \
    "threads -S threads-4 plain threads"
  start_instances "$@"
  echo "$count instances for $minutes minutes, output in $work/threads"
  wait
  rm -rf "$scratch"
}

report() {
  for sync in fixcrc raw threads; do
    [ -d "$work/$sync" ] || continue
    echo "== $sync"
    afl-whatsup -s -d "$work/$sync" 2>/dev/null | grep -v '^$' || true
    for stats in "$work/$sync"/*/fuzzer_stats; do
      awk -F' *: *' -v dir="$(basename "$(dirname "$stats")")" '{ v[$1] = $2 }
        END { printf "%-20s execs %s corpus %s edges %s/%s crashes %s hangs %s time %ss\n", dir,
              v["execs_done"], v["corpus_count"], v["edges_found"], v["total_edges"],
              v["saved_crashes"], v["saved_hangs"], v["run_time"] }' "$stats"
    done
  done
}

# The union of every queue of a driver, minimised for that driver in both
# modes; what the fixcrc driver keeps is stored with its fix-up applied.
minimize() {
  for target in fixcrc raw; do
    all="$work/min/$target-all"
    rm -rf "$work/min/$target"*
    mkdir -p "$all"
    for queue in "$work/$target"/*/queue; do
      for input in "$queue"/id:*; do
        [ -f "$input" ] && cp "$input" "$all/$(sha1sum <"$input" | cut -c1-16)"
      done
    done
    for mode in test extract; do
      arg=""
      [ $mode = extract ] && arg=--extract-dir
      mkdir -p "$scratch"
      TMPDIR="$scratch" afl-cmin -e -i "$all" -o "$work/min/$target-$mode" -t 2000 -m $memory_mb \
        -- "$work/plain/vorndel_fuzz_$target" $arg @@ >"$work/logs/cmin-$target-$mode.log" 2>&1
    done
    kept="$repo/fuzz/corpus/$target"
    rm -rf "$kept"
    mkdir -p "$kept"
    cp "$work/min/$target-test"/* "$kept"/
    cp -n "$work/min/$target-extract"/* "$kept"/
    [ $target = fixcrc ] && "$work/plain/fix_crc" "$kept"/*
    echo "$target: $(ls "$kept" | wc -l) files, $(du -sk "$kept" | cut -f1) KiB in fuzz/corpus/$target"
  done
  rm -rf "$scratch"
}

case "${1:-all}" in
seeds) seeds "${2:?usage: $0 seeds DIR}" ;;
build) build ;;
run) run ;;
threads) run_threads ;;
report) report ;;
minimize) minimize ;;
all)
  build
  seeds "$work/seeds"
  run
  report
  minimize
  ;;
*)
  echo "usage: $0 [seeds DIR|build|run|threads|report|minimize|all]" >&2
  exit 2
  ;;
esac
