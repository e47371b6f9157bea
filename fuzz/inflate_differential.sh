#!/bin/sh
# Runs the differential fuzz target (libdeflate against zlib, see the
# verdict at the top of inflate_differential.cpp; with DIFFERENTIAL_CHECKER
# set, the checker's own inflation of a block against zlib's) with
# libFuzzer for a while:
#
#   fuzz/inflate_differential.sh [SECONDS] [WORK-DIR] [LIBFUZZER-OPTION...]
#
# e.g. "-fork=4 -ignore_crashes=1" to go on past findings and count them.
# Needs clang and the libFuzzer runtime (Debian: clang, libclang-rt-dev),
# zlib1g-dev and libdeflate-dev.  The corpus and any crash land in WORK-DIR
# (default: a directory under $TMPDIR, kept so that a run can go on).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-600}
work=${2:-${TMPDIR:-/tmp}/inflate_differential}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
mkdir -p "$work/corpus" "$work/seeds"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -DQUORBIN_LIBDEFLATE -I"$here/../include" -I"$here/../src/walk" \
  "$here/inflate_differential.cpp" "$here/../src/walk/block_stream.cpp" -lz -ldeflate \
  -o "$work/inflate_differential"

# Seeds: sound blocks as the image writer makes them (mode byte 0, raw),
# and recipes for the compressing mode (mode byte 1).
if command -v python3 >/dev/null; then
  python3 - "$work/seeds" <<'PY'
import os, sys, zlib, random
out = sys.argv[1]
r = random.Random(1)
texts = [b"", b"a", b"hello, world\n" * 40, bytes(4096), bytes(8192), os.urandom(0) ,
         bytes(r.randrange(256) for _ in range(4096)),
         b"".join(b"%d the quick brown fox\n" % i for i in range(300))[:4096]]
n = 0
for t in texts:
    for level in (0, 1, 6, 9):
        for room in (10, 11, 12):  # 4096, 4097, 8192 bytes of room
            with open(os.path.join(out, "raw%03d" % n), "wb") as f:
                f.write(bytes([0, room]) + zlib.compress(t, level))
            n += 1
    for damage in range(8):
        with open(os.path.join(out, "made%03d" % n), "wb") as f:
            f.write(bytes([1, 12, 6, 6, damage, 17]) + t[:2000])
        n += 1
PY
fi
cd "$work"
mkdir -p findings
./inflate_differential -max_total_time="$seconds" -max_len=20000 -print_final_stats=1 \
  -artifact_prefix=findings/ "$@" corpus seeds 2>&1 | tail -25
# What each finding is, by the target's own message.
for finding in findings/crash-*; do
  [ -e "$finding" ] || continue
  ./inflate_differential "$finding" 2>&1 | grep -E '^(libdeflate|outputs|CRC)' || true
done | sort | uniq -c
