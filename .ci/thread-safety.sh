#!/usr/bin/env bash
# Thread-safety leg: the test preset's build configured with clang 14 and its thread-safety
# analysis (-Wthread-safety) in a folder of its own; every translation unit of it analysed,
# then the in-process unit suites run. The analysis checks every guard that is a latch::Guard
# (common/guard.h) against the data and functions annotated with it; the *_win32.cpp files are
# not built here. Warnings stay errors, as the preset makes them: clang raises none elsewhere,
# so any new one fails the leg like a thread-safety error. Needs no terminal and no input; runs
# as root or as a user who may use sudo; can run again on the same machine.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

source .ci/packages.sh
install_missing clang-14 cmake ninja-build libgtest-dev libgmock-dev

build=build/thread-safety
suites=(registry_test listing_test request_test protocol_test status_session_test)
# The analysis does not depend on optimisation: unoptimised, the build takes half the time.
cmake --preset test -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety"
# Only the suites that run below are compiled and linked in full.
cmake --build "$build" --target "${suites[@]}"

# Every other translation unit of the build (programs, the other suites, bench, fuzz, stress):
# the analysis runs in clang's front end, so -fsyntax-only gives every warning and error a
# full compile would, without code generation or links. The commands are ninja's own for the
# whole build, less those of the suites built above.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
compiles() {
    ninja -C "$build" -t commands "$@" | grep -F -- "$compiler " | grep -e ' -c ' | sort -u
}
# Into files, not through <(...): a failure here must fail the leg, not leave nothing to check.
compiles all >"$build/all-compiles"
compiles "${suites[@]}" >"$build/suite-compiles"
comm -23 "$build/all-compiles" "$build/suite-compiles" >"$build/syntax-only-commands"
echo "--- -fsyntax-only: $(wc -l <"$build/syntax-only-commands") more translation units"
# The dependency file goes nowhere: its folder may not exist, ninja makes it only for a build.
sed -i 's| -MF [^ ]*| -MF /dev/null|' "$build/syntax-only-commands"
xargs -r -d '\n' -n 1 -P "$(nproc)" bash -c 'eval "$1" -fsyntax-only' _ \
    <"$build/syntax-only-commands"

# The suites that run in this process alone, with no server or program of their own to start:
# the registry, the listing and its writer, the wire records and a status session.
for suite in "${suites[@]}"; do
    echo "--- $suite"
    "$build/bin/$suite"
done
