#!/usr/bin/env bash
# The benchmark's smoke run: a Release build of its own (build/bench), then latchbench's short
# run. It checks only that the run completes; the figures are for people to read.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/bench --target latchbench latchyard
build/bench/bin/latchbench --short
