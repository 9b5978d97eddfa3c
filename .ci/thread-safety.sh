#!/usr/bin/env bash
# Thread-safety leg: the test preset's build made with clang 14 and its thread-safety analysis
# (-Wthread-safety) in a folder of its own, every target, then the in-process unit suites. The
# analysis checks every guard that is a latch::Guard (common/guard.h) against the data and
# functions annotated with it; the *_win32.cpp files are not built here. Warnings stay errors,
# as the preset makes them: clang raises none elsewhere, so any new one fails the leg like a
# thread-safety error. Needs no terminal and no input; runs as root or as a user who may use
# sudo; can run again on the same machine.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

source .ci/packages.sh
install_missing clang-14 cmake ninja-build libgtest-dev libgmock-dev

build=build/thread-safety
# The analysis does not depend on optimisation: unoptimised, the build takes half the time.
cmake --preset test -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety"
cmake --build "$build"

# The suites that run in this process alone, with no server or program of their own to start:
# the registry, the listing and its writer, the wire records and a status session.
for suite in registry_test listing_test request_test protocol_test status_session_test; do
    echo "--- $suite"
    "$build/bin/$suite"
done
