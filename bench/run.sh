#!/bin/sh
# The benchmark: builds the checker twice (CRC-32 by libdeflate, when it is
# installed, and by zlib alone), writes the benchmark images, and measures,
# interleaved, REPS repetitions (default 7), printing medians:
#
#   A   vorndel --extract IMAGE, whole process: wall time and peak memory,
#       at the default thread count and with VORNDEL_THREADS=1, 2, 4 and 8,
#       and at the default on CPUs 0 and 1 alone (as taskset -c 0,1)
#   F   the floor: the image in memory, only its CRC-32 and the inflation
#       of every stored block, with the checker's libraries and settings,
#       on one core
#   B1  vorndel IMAGE (checksum only); B2 vorndel --extract=DIR IMAGE, DIR
#       on a tmpfs
#   E   vorndel --extract=DIR IMAGE, DIR on a disk (the one the builds go
#       to), every file synced, and V  vorndel -v --extract IMAGE, each at
#       the default thread count and with VORNDEL_THREADS=1, 2, 4 and 8,
#       and 7-Zip's x followed by sync when 7z is installed
#
# and prints A/F, peak memory and CPU time for every thread count, how
# much of A the checksum pass takes, and the goals met or missed.
# bench/profile.sh then shows, with perf, where a threaded A spends its
# time.
#
# for a large image (about 200 MB of file data in 12,827 nodes), with the
# peak memory of A for a 1 MB image beside it, and A for an image of 10,000
# files that share one 16 MiB file.
#
#   bench/run.sh [REPS]
#
# Builds go to $BENCH_BUILD (default: $TMPDIR/vorndel-bench), images too.
# The extraction directory of B2 goes to /dev/shm (a tmpfs), that of E to
# $BENCH_DISK (default: $BENCH_BUILD), which should be on the disk the
# repository is on.  Not part of the test suite.
set -eu
cd "$(dirname "$0")/.."
reps=${1:-7}
work=${BENCH_BUILD:-${TMPDIR:-/tmp}/vorndel-bench}
tmpfs=/dev/shm
[ "$(stat -f -c %T "$tmpfs" 2>/dev/null)" = tmpfs ] ||
  echo "run.sh: $tmpfs is not a tmpfs here; B2 extracts onto it all the same" >&2
mkdir -p "$work"
disk=${BENCH_DISK:-$work}
mkdir -p "$disk"
[ "$(stat -c %d "$disk")" = "$(stat -c %d .)" ] ||
  echo "run.sh: $disk is not on the file system of the repository" >&2

build() {
  cmake -S . -B "$work/$1" -DCMAKE_BUILD_TYPE=Release -DQUORBIN_TESTS=OFF -DQUORBIN_BENCH=ON \
    -DQUORBIN_LIBDEFLATE="$2" >/dev/null
  cmake --build "$work/$1" -j "$(nproc)" >/dev/null
}
build zlib OFF
build default ON

images=$work/images
mkdir -p "$images"
for kind in large small shared; do
  # The images are deterministic: written once per version of the maker.
  if [ ! -s "$images/$kind.img" ] || [ "$work/default/bench/make_bench_image" -nt "$images/$kind.img" ]; then
    "$work/default/bench/make_bench_image" "$kind" "$images/$kind.img"
  fi
done

engines="zlib=$work/zlib/vorndel,$work/zlib/bench/bench_floor"
# The floor takes -l only when built with libdeflate, as the checker was.
if "$work/default/bench/bench_floor" -l "$images/small.img" >/dev/null 2>&1; then
  engines="$engines ld-crc=$work/default/vorndel,$work/default/bench/bench_floor"
  # What inflating with libdeflate would give; the checker does not, since
  # libdeflate accepts damaged streams that zlib refuses.
  engines="$engines ld-inflate=-,$work/default/bench/bench_floor,-l"
fi
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$work/default/bench/bench_run" "$reps" "$tmpfs" "$disk" "$images/large.img" "$images/small.img" \
  "$images/shared.img" $engines
