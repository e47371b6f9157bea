#!/bin/bash
# Bounded cost on hostile images: writes a table of adversarial images with
# the test image writer (bench/make_adversarial.cpp), tests each one with
# `vorndel --extract IMAGE` and prints, per image, its size, the exit
# status, the peak resident memory, the wall time and the bytes the walk
# inflates.  Memory should stay flat whatever the image (beyond the path
# buffers of a deep walk), and time should follow the bytes inflated.
#
#   bench/adversarial.sh [BUILD-DIR]
#
# BUILD-DIR holds the built vorndel (default: build).  The generator is
# taken from BUILD-DIR/bench/make_adversarial when the benchmark was built
# (-DQUORBIN_BENCH=ON), and compiled here otherwise.  The images (about
# 460 MB on disk, and a sparse file of 4 GiB) go to a temporary directory
# under $TMPDIR, removed at the end.
# Exits 1 when an image ends with another status than the one it should.

set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
vorndel=$build/vorndel
[ -x "$vorndel" ] || { echo "adversarial.sh: no vorndel in $build; build it first" >&2; exit 2; }

time_bin=/usr/bin/time
if [ ! -x "$time_bin" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get install -y -qq time >/dev/null
  fi
  [ -x "$time_bin" ] || { echo "adversarial.sh: needs $time_bin (the 'time' package)" >&2; exit 2; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/adversarial.XXXXXX")
trap 'rm -rf "$work"' EXIT

generator=$build/bench/make_adversarial
if [ ! -x "$generator" ]; then
  generator=$work/make_adversarial
  ${CXX:-c++} -std=c++17 -O2 -I"$top/tests" "$here/make_adversarial.cpp" "$top/tests/image_writer.cpp" \
    -lz -o "$generator"
fi
mkdir "$work/images"
"$generator" "$work/images" >"$work/manifest"

format='%-24s %11s %6s %6s %12s %8s %12s %8s\n'
printf "$format" image bytes status want peak_kib seconds inflated ns/byte
mismatch=0
while IFS=$'\t' read -r name image inflated want; do
  size=$(stat -c %s "$image")
  start=$(date +%s%N)
  set +e
  "$time_bin" -f %M -o "$work/rss" "$vorndel" --extract "$image" >/dev/null 2>"$work/err"
  status=$?
  set -e
  end=$(date +%s%N)
  # time puts a line of its own before the figure when the status is not 0.
  rss=$(tail -n 1 "$work/rss")
  seconds=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
  per_byte=$(awk -v ns=$((end - start)) -v b="$inflated" 'BEGIN { if (b > 0) printf "%.2f", ns / b; else print "-" }')
  mark=$want
  if [ "$status" != "$want" ]; then
    mark="$want!"
    mismatch=1
    echo "adversarial.sh: $name: $(head -c 300 "$work/err")" >&2
  fi
  printf "$format" "$name" "$size" "$status" "$mark" "$rss" "$seconds" "$inflated" "$per_byte"
done <"$work/manifest"
exit $mismatch
