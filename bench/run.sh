#!/bin/sh
# The benchmark: builds the checker twice (CRC-32 by libdeflate, when it is
# installed, and by zlib alone), writes the benchmark images, packs the
# large image's tree for the peers, and measures, interleaved, REPS
# repetitions (default 7), printing medians:
#
#   A   vorndel --extract IMAGE, whole process: wall time and peak memory,
#       at the default thread count and with VORNDEL_THREADS=1, 2, 4 and 8,
#       and at the default on CPUs 0 and 1 alone (as taskset -c 0,1)
#   F   the floor: the image in memory, only its CRC-32 and the inflation
#       of every stored block, with the checker's libraries and settings,
#       on one core
#   B1  vorndel IMAGE (checksum only); B2 vorndel --extract=DIR IMAGE, DIR
#       on a tmpfs
#   E   vorndel --extract=DIR IMAGE, DIR on the disk the repository is on,
#       every file synced, and V  vorndel -v --extract IMAGE, each at the
#       default thread count and with VORNDEL_THREADS=1, 2, 4 and 8
#
# and, on the same tree (the large image extracted once by vorndel, then
# packed by mksquashfs with its default options and by tar), medians and
# best, with the system CPU time and the voluntary context switches per
# regular file of every extraction:
#
#   onto the disk: vorndel --extract=DIR at the default and at 1 thread,
#       unsquashfs -d DIR + sync, tar -xf -C DIR + sync, and 7-Zip's x +
#       sync where 7z is installed; and the syncs alone: the tree copied
#       from the tmpfs by 256 threads in groups of 256 files, every file
#       synced (bench_sync_floor)
#   onto the tmpfs: the same, the peers without sync
#   the large image in 64 KiB blocks (vorndel -b 65536): --extract=DIR
#       onto the tmpfs and --extract (test only), each at the default and
#       at 1 thread
#
# It prints A/F, peak memory and CPU time for every thread count, how much
# of A the checksum pass takes, and the goals met or missed.
# bench/profile.sh then shows, with perf, where a threaded A spends its
# time.
#
# The large image holds about 200 MB of file data in 12,827 nodes; the
# peak memory of A for a 1 MB image is shown beside it, and A for an image
# of 10,000 files that share one 16 MiB file.
#
#   bench/run.sh [REPS]
#
# Builds go to $BENCH_BUILD (default: $TMPDIR/vorndel-bench), images too.
# The tmpfs is /dev/shm, or, when that is none and this runs as root, one
# mounted for the run.  The disk's extraction directory goes to
# $BENCH_DISK (default: $BENCH_BUILD when that is on the file system of the
# repository, else build-bench-disk in the repository).  squashfs-tools are
# installed when missing and this runs as root; otherwise their rows are
# skipped.  Not part of the test suite.
set -eu
cd "$(dirname "$0")/.."
reps=${1:-7}
work=${BENCH_BUILD:-${TMPDIR:-/tmp}/vorndel-bench}
mkdir -p "$work"

same_filesystem_as_repository() {
  [ "$(stat -c %d "$1")" = "$(stat -c %d .)" ]
}

# The tmpfs: /dev/shm where it is one, else one mounted under $work.
tmpfs=/dev/shm
mounted=""
if [ "$(stat -f -c %T "$tmpfs" 2>/dev/null)" != tmpfs ]; then
  if [ "$(id -u)" -eq 0 ]; then
    tmpfs=$work/tmpfs
    mkdir -p "$tmpfs"
    mount -t tmpfs -o size=2g vorndel-bench "$tmpfs"
    mounted=$tmpfs
    trap 'umount "$mounted"' EXIT
  else
    echo "run.sh: $tmpfs is not a tmpfs here; its rows extract onto it all the same" >&2
  fi
fi

if [ -n "${BENCH_DISK:-}" ]; then
  disk=$BENCH_DISK
elif same_filesystem_as_repository "$work"; then
  disk=$work
else
  disk=build-bench-disk
fi
mkdir -p "$disk"
same_filesystem_as_repository "$disk" ||
  echo "run.sh: $disk is not on the file system of the repository" >&2

# The peers come from squashfs-tools, installed here if need be: the test
# suite does not need them.
squashfs_tools_present() {
  command -v mksquashfs >/dev/null && command -v unsquashfs >/dev/null
}
if ! squashfs_tools_present && [ "$(id -u)" -eq 0 ]; then
  apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y squashfs-tools >/dev/null ||
    echo "run.sh: could not install squashfs-tools" >&2
fi
squashfs_tools_present ||
  echo "run.sh: squashfs-tools are not installed (install them as root): no squashfs rows" >&2

build() {
  cmake -S . -B "$work/$1" -DCMAKE_BUILD_TYPE=Release -DQUORBIN_TESTS=OFF -DQUORBIN_BENCH=ON \
    -DQUORBIN_LIBDEFLATE="$2" >/dev/null
  cmake --build "$work/$1" -j "$(nproc)" >/dev/null
}
build zlib OFF
build default ON

images=$work/images
mkdir -p "$images"
maker=$work/default/bench/make_bench_image

# Is $1 missing, or older than $2?  Then it is made anew.
stale() {
  [ ! -s "$1" ] || [ "$2" -nt "$1" ]
}

# The images are deterministic: written once per version of the maker.
# large64 is the large image in 64 KiB blocks, which vorndel reads with -b.
big_blocks=65536
make_image() { # NAME KIND [MAKER OPTIONS]
  name=$1 kind=$2
  shift 2
  if stale "$images/$name.img" "$maker"; then
    "$maker" "$@" "$kind" "$images/$name.img"
  fi
}
make_image large large
make_image small small
make_image shared shared
make_image large64 large -b "$big_blocks"

# The peers' copies of the large image's tree: extracted by vorndel once,
# when a copy is to be made, and packed by mksquashfs (default options;
# -noappend, since it would add to an existing image) and by tar.
tree=$work/peer-tree
rm -rf "$tree"
pack_peer() { # PATH COMMAND...
  target=$1
  shift
  if stale "$target" "$images/large.img"; then
    [ -d "$tree" ] || "$work/default/vorndel" --extract="$tree" "$images/large.img"
    rm -f "$target"
    "$@" >/dev/null
  fi
}
peers="--tar=$images/large.tar"
pack_peer "$images/large.tar" tar -cf "$images/large.tar" -C "$tree" .
if squashfs_tools_present; then
  peers="$peers --squashfs=$images/large.sqfs"
  pack_peer "$images/large.sqfs" mksquashfs "$tree" "$images/large.sqfs" -noappend
fi
rm -rf "$tree"

engines="zlib=$work/zlib/vorndel,$work/zlib/bench/bench_floor"
# The floor takes -l only when built with libdeflate, as the checker was.
if "$work/default/bench/bench_floor" -l "$images/small.img" >/dev/null 2>&1; then
  engines="$engines ld-crc=$work/default/vorndel,$work/default/bench/bench_floor"
  # What inflating with libdeflate would give; the checker does not, since
  # libdeflate accepts damaged streams that zlib refuses.
  engines="$engines ld-inflate=-,$work/default/bench/bench_floor,-l"
fi
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
# stat -f names ext4 "ext2/ext3": the mount table tells them apart.
filesystem() {
  type=$(stat -f -c %T "$1")
  # Of mounts stacked on one place, the last is the one seen.
  mounted_as=$(findmnt -n -o FSTYPE -T "$1" 2>/dev/null | tail -n 1)
  [ "$mounted_as" != "$type" ] || mounted_as=""
  echo "$type${mounted_as:+, mounted as $mounted_as}"
}
echo "disk: $disk ($(filesystem "$disk")); tmpfs: $tmpfs ($(filesystem "$tmpfs"))"
"$work/default/bench/bench_run" $peers --sync-floor="$work/default/bench/bench_sync_floor" \
  --blocks="$big_blocks,$images/large64.img" "$reps" "$tmpfs" "$disk" "$images/large.img" \
  "$images/small.img" "$images/shared.img" $engines
