#!/bin/sh
# Builds the checker and its tests and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
tools/build.sh build
cd build
ctest --output-on-failure -j "$(nproc)"
