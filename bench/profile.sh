#!/bin/sh
# Where a threaded test-only check spends its time: records
# vorndel --extract on the large benchmark image with perf (call graphs,
# CPU clock) and sums the samples, in milliseconds of CPU, by thread role
# and by what the thread was doing.
#
#   bench/profile.sh [THREADS [TASKSET-CPUS]]
#
# THREADS is given as VORNDEL_THREADS (default: unset, the checker's own
# default); TASKSET-CPUS, e.g. 0,1, runs it under taskset -c.  Run
# bench/run.sh first: this takes its build and images from $BENCH_BUILD
# (default: $TMPDIR/vorndel-bench) and leaves perf.data there, for
# perf report --sort pid / --sort sym.
#
# The roles: "main" is the process's first thread, which makes the
# checksum pass before the walk starts (so its time is start-up and CRC);
# "walk" is the thread whose samples show the walk's functions; every
# other thread is a worker.  Every sample goes to the first of these
# that its call chain shows: pread (the kernel copying from the page
# cache, and the system call), memcpy (copies in user space, the blocks
# into batches), inflate (anything under zlib, its own copies too), lock
# (mutexes, condition variables, futexes: the waits and wake-ups of
# hand-overs), crc (libdeflate, and zlib in the main thread, which
# inflates nothing), fault (page faults and the mapping of the checksum's
# slices), other.  The walk thread's time is the part that no number of workers
# shortens.
set -eu
cd "$(dirname "$0")/.."
work=${BENCH_BUILD:-${TMPDIR:-/tmp}/vorndel-bench}
vorndel=$work/default/vorndel
image=$work/images/large.img
if [ ! -x "$vorndel" ] || [ ! -s "$image" ]; then
  echo "profile.sh: run bench/run.sh first" >&2
  exit 2
fi
command -v perf >/dev/null || { echo "profile.sh: perf is not installed" >&2; exit 2; }

threads=${1:-}
cpus=${2:-}
# The command to record, with taskset in front when CPUs are given.
set -- "$vorndel" --extract "$image"
[ -n "$cpus" ] && set -- taskset -c "$cpus" "$@"
data=$work/perf.data
if [ -n "$threads" ]; then
  VORNDEL_THREADS=$threads perf record -q -g -F 9999 -o "$data" -- "$@"
else
  env -u VORNDEL_THREADS perf record -q -g -F 9999 -o "$data" -- "$@"
fi

echo "vorndel --extract, VORNDEL_THREADS=${threads:-(default)}${cpus:+, taskset -c $cpus}; CPU ms by thread role:"
perf script -i "$data" -F pid,tid,period,ip,sym,dso 2>/dev/null | awk '
  function flush() {
    if (tid == "") return
    what = "other"
    if (chain ~ / (__libc_pread|__pread64|pread64)[ @]/) what = "pread"
    else if (chain ~ /libz\.so/) what = "inflate"
    else if (leaf ~ /(memmove|memcpy)/) what = "memcpy"
    else if (chain ~ /(pthread_cond_|pthread_mutex_|lll_lock|futex)/) what = "lock"
    else if (chain ~ /(libdeflate|crc32)/) what = "crc"
    else if (chain ~ /(page_fault|handle_mm_fault|madvise|__get_user_pages|mmap|munmap)/) what = "fault"
    if (tid == pid && what == "inflate") what = "crc"
    ms[tid, what] += period / 1e6
    total[tid] += period / 1e6
    if (chain ~ / (check_directory|walk_tree|hand_over_block|inflate_blocks_from)[ @]/) walker[tid] = 1
    if (tid == pid) main_tid = tid
    tid = ""
  }
  /^ *[0-9]+\/[0-9]+ +[0-9]+ *$/ {
    flush()
    split($1, ids, "/"); pid = ids[1]; tid = ids[2]; period = $2
    chain = " "; leaf = ""
    next
  }
  NF >= 2 && tid != "" { if (leaf == "") leaf = $2; chain = chain $2 " " $3 " "; next }
  END {
    flush()
    n = split("pread memcpy lock inflate crc fault other", kinds, " ")
    printf "%-8s %7s %8s", "role", "threads", "ms"
    for (k = 1; k <= n; k++) printf " %8s", kinds[k]
    printf "\n"
    for (t in total) {
      role = (t == main_tid) ? "main" : (t in walker) ? "walk" : "workers"
      threads[role]++
      sum[role] += total[t]
      for (k = 1; k <= n; k++) part[role, kinds[k]] += ms[t, kinds[k]]
    }
    split("main walk workers", roles, " ")
    for (r = 1; r <= 3; r++) {
      role = roles[r]
      if (!(role in sum)) continue
      printf "%-8s %7d %8.1f", role, threads[role], sum[role]
      for (k = 1; k <= n; k++) printf " %8.1f", part[role, kinds[k]]
      printf "\n"
    }
  }'
echo "(perf report -i $data --sort pid, or --tid TID --sort sym, for the details)"
