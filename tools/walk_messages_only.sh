#!/bin/sh
# Fails when a file of src/walk other than walk_messages.cpp reports or
# writes by itself: a bare call of the err(3) family, of image_changed, or
# of a function that writes to standard output or error.  Those go through
# walk_messages.cpp, which settles the workers' results first, so that the
# first fault in walk order is the one reported.  Comments are not looked at.
set -eu
cd "$(dirname "$0")/.."

calls='err|errx|errc|warn|warnx|warnc|verr|verrx|verrc|vwarn|vwarnx|vwarnc|error|error_at_line'
calls="$calls|printf|vprintf|dprintf|vdprintf|fprintf|vfprintf|puts|fputs|putchar|fputc|putc"
calls="$calls|fwrite|perror|psignal|image_changed|exit|_exit|_Exit|abort"
status=0
for file in src/walk/*.cpp src/walk/*.h; do
  [ "$file" = src/walk/walk_messages.cpp ] && continue
  found=$(sed 's://.*$::' "$file" | grep -nE "(^|[^A-Za-z0-9_.>])($calls)[[:space:]]*\(" || true)
  if [ -n "$found" ]; then
    echo "$found" | sed "s|^|walk_messages_only: $file:|" >&2
    status=1
  fi
done
exit $status
