#!/bin/sh
# Builds the Debian package from a build tree, checks what it holds, installs
# it, runs what it installed and removes it again, also when a check fails.
#   install_test.sh BUILD-DIR CPACK VERSION CATALOGUES PREFIX
# CATALOGUES is ON when the build makes the message catalogues; PREFIX is
# the install prefix the build was configured with.
# Exits with 77 (skipped) when not root, without dpkg, or when a quorbin
# package is already installed, which is not ours to replace.
set -eu
build_dir=$1
cpack=$2
version=$3
catalogues=${4:-OFF}
prefix=${5:-/usr}

if [ "$prefix" != /usr ]; then
  echo "skipped: the package is built from a tree configured with the prefix /usr"
  exit 77
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
for tool in dpkg dpkg-deb dpkg-shlibdeps man; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is missing"
    exit 77
  fi
done

# Builds in other trees may run this at the same time; only one at a time
# may install and remove the package.
lock_dir=/run/lock
[ -d "$lock_dir" ] && [ -w "$lock_dir" ] || lock_dir=/tmp
exec 9>"$lock_dir/quorbin-package-test.lock"
flock 9

if dpkg-query -W -f='${Status}' quorbin 2>/dev/null | grep -q 'install ok installed'; then
  echo "skipped: a quorbin package is installed already"
  exit 77
fi

work=$(mktemp -d)
installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    dpkg -r quorbin >/dev/null 2>&1 || echo "could not remove the quorbin package" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

(cd "$build_dir" && "$cpack" -G DEB -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
set -- "$work"/quorbin_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "no single package in $work: $*"
deb=$1
echo "package: $(basename "$deb")"

# What the package holds and declares.
contents=$(dpkg-deb --contents "$deb" | awk '{ print $NF }')
expected="./usr/sbin/vorndel ./usr/share/man/man8/vorndel.8.gz
  ./usr/share/bash-completion/completions/vorndel
  ./usr/share/doc/quorbin/copyright ./usr/share/doc/quorbin/changelog.Debian.gz"
[ "$catalogues" = ON ] && expected="$expected ./usr/share/locale/de/LC_MESSAGES/quorbin.mo"
for path in $expected; do
  echo "$contents" | grep -qx "$path" || fail "$path is not in the package"
done
[ "$(dpkg-deb --field "$deb" Section)" = admin ] || fail "section is not admin"
[ "$(dpkg-deb --field "$deb" Version)" = "$version-1" ] || fail "version is not $version-1"
depends=$(dpkg-deb --field "$deb" Depends)
echo "depends: $depends"
for library in libc6 zlib1g; do
  echo "$depends" | grep -q "$library" || fail "no dependency on $library"
done

if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error "$deb" || fail "lintian reports errors"
fi

# A machine set up to drop manual pages on installation would keep ours out.
installed=yes
dpkg --path-include='/usr/share/man/man8/vorndel.8.gz' -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }

out=$(/usr/sbin/vorndel -V) || fail "/usr/sbin/vorndel -V exits with $?"
[ "$out" = "vorndel from quorbin $version" ] || fail "version line: $out"
page=$(man -w vorndel) || fail "man -w vorndel"
[ "$page" = /usr/share/man/man8/vorndel.8.gz ] || fail "man page found at $page"
# The installed program finds the installed catalogue, when the build tree
# has the German locale that its tests use.
if [ "$catalogues" = ON ] && [ -d "$build_dir/nls-locales/de_DE.UTF-8" ]; then
  out=$(LOCPATH="$build_dir/nls-locales" LC_ALL=de_DE.UTF-8 LANGUAGE= /usr/sbin/vorndel -V)
  [ "$out" = "vorndel aus quorbin $version" ] || fail "German version line: $out"
  echo "German version line from the installed catalogue: $out"
fi

dpkg -r quorbin >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
installed=no
[ ! -e /usr/sbin/vorndel ] || fail "/usr/sbin/vorndel is still there after removal"
[ ! -e /usr/share/locale/de/LC_MESSAGES/quorbin.mo ] || fail "the catalogue is still there"
echo "installed, ran and removed $(basename "$deb")"
