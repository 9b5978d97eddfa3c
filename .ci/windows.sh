#!/usr/bin/env bash
# Windows leg: the Release cross-build with mingw-w64 (the "windows" workflow preset), every
# test suite run under wine in a wine prefix of our own, and the .zip made from that build.
# Needs no terminal and no input; runs as root or as a user who may use sudo; can run again on
# the same machine.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

# ---- Tools -------------------------------------------------------------------------------------

source .ci/packages.sh
install_missing cmake ninja-build g++-mingw-w64-x86-64-posix wine64 googletest

# Debian's wine64 package keeps its loader and server here; elsewhere they are on the PATH.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

# ---- Wine prefix -------------------------------------------------------------------------------

# One prefix per user (wine refuses a prefix another user owns), kept between runs: creating
# one takes a while. LATCH_WINEPREFIX names another, for runs side by side. A prefix that was
# never finished is made anew.
export WINEPREFIX="${LATCH_WINEPREFIX:-/tmp/latchyard-wine-$(id -u)}"
export WINEDEBUG=-all
# No Mono, Gecko or menu builder: the tests are console programs; nothing may ask to install
# anything or write desktop entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
unset DISPLAY

stop_wine() {
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true  # until it and wine's services are gone
}
stop_wine  # a server left over from an interrupted run
trap stop_wine EXIT

if [ ! -f "$WINEPREFIX/.latchyard-ready" ]; then
    rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"
# A persistent server, and wine's own services started once here with no output: started by
# a test instead, they would inherit ctest's output pipes and hold them open.
"$wineserver" -p >/dev/null 2>&1
"$wine" wineboot --init >/dev/null 2>&1
touch "$WINEPREFIX/.latchyard-ready"

# ---- Build and test ----------------------------------------------------------------------------

# Wine now and then fails to start a process at all (the loader exits at once with no output,
# or CreateProcess reports an internal error), seen about once in five full runs under load and
# never in 120 runs of the same tests alone: the windows test preset runs a failed test once
# more, so only a failure that repeats fails the leg.
# The build is Release, as the programs ship: the suites test what the .zip holds, and -O3's
# own warnings are errors here too, in one build rather than two.
cmake --workflow --preset windows

# ---- Package -----------------------------------------------------------------------------------

# The .zip of the Windows programs and their docs, made from the build above, and its list.
if ! command -v unzip >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt_get install -y -q --no-install-recommends unzip
fi
rm -f build/windows/latchyard-*.zip
(cd build/windows && cpack -G ZIP)
zips=(build/windows/latchyard-*-windows-x86_64.zip)
listing=$(unzip -l "${zips[0]}")
echo "$listing"
for file in latchyard.exe latchhand.exe latchrun.exe latchls.exe latchbench.exe README.md operations.md protocol.md; do
    grep -q "/$file\$" <<<"$listing" || { echo "the .zip has no $file" >&2; exit 1; }
done
