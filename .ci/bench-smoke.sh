#!/usr/bin/env bash
# The benchmark's smoke run: latchbench's short run from a Release build, the package leg's
# when it has run (the same flags, so nothing is compiled twice), else one of its own
# (build/bench). It checks only that the run completes; the figures are for people to read.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/package
if [ ! -f "$build/CMakeCache.txt" ]; then
    build=build/bench
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target latchbench latchyard
"$build/bin/latchbench" --short
