#!/bin/sh
# Prints which folder of the product includes headers of which, one line an
# edge with its count, and fails when an edge goes against the one-way
# order main -> walk -> image -> include (a folder may always include its
# own headers and those of any folder after it).
set -eu
cd "$(dirname "$0")/.."

rank() {
  case $1 in
  src/main) echo 0 ;;
  src/walk) echo 1 ;;
  src/image) echo 2 ;;
  include) echo 3 ;;
  *) echo "include_graph: unknown folder $1" >&2; exit 2 ;;
  esac
}

edges=$(
  for file in src/*/*.cpp src/*/*.h include/*.h; do
    from=$(dirname "$file")
    sed -n 's/^#include "\(.*\)"/\1/p' "$file" | while read -r header; do
      to=$(for dir in include src/image src/walk src/main; do
        [ -e "$dir/$header" ] && echo "$dir" && break
      done)
      [ -n "$to" ] || { echo "include_graph: $file includes unknown $header" >&2; exit 2; }
      echo "$from $to"
    done
  done | sort | uniq -c
)
echo "$edges"
status=0
echo "$edges" | while read -r count from to; do
  if [ "$(rank "$from")" -gt "$(rank "$to")" ]; then
    echo "include_graph: $from includes $to ($count times) against the order" >&2
    exit 1
  fi
done || status=1
exit $status
