#!/bin/sh
# Installs what building needs (on Debian, as root), then configures and
# builds into build/ (or the directory given as the first argument, with
# further arguments passed to cmake), or, given "--preset NAME", the
# configuration of that name in CMakePresets.json.  QUORBIN_EXTRA_PACKAGES names more
# packages to install first (tools/test.sh asks for those of the tests).
set -eu
cd "$(dirname "$0")/.."

packages="cmake make g++ zlib1g-dev libdeflate-dev gettext ${QUORBIN_EXTRA_PACKAGES:-}"
missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $package"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (install them as root)" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
fi

if [ "${1:-}" = "--preset" ]; then
  preset="$2"
  shift 2
  cmake --preset "$preset" "$@"
  cmake --build --preset "$preset" -j "$(nproc)"
  exit 0
fi
build_dir="${1:-build}"
[ $# -gt 0 ] && shift
cmake -S . -B "$build_dir" "$@"
cmake --build "$build_dir" -j "$(nproc)"
