#!/usr/bin/env bash
# Package leg: the Debian package from the "package" workflow preset, its contents and control
# data checked, then installed and run from the installed files (version, a background server,
# one lock round trip), its manual pages checked with groff and its units with systemd-analyze.
# A package this script installed is removed again at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
exec </dev/null

source .ci/packages.sh
install_missing cmake ninja-build g++ dpkg-dev file groff-base systemd pkg-config

fail() {
    echo "package check: $*" >&2
    exit 1
}

# ---- Build and look inside ---------------------------------------------------------------------

rm -f build/package/latchyard_*.deb
cmake --workflow --preset package
debs=(build/package/latchyard_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || fail "no .deb was made"

echo "--- $deb"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
dpkg-deb -I "$deb"
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for path in \
    ./usr/bin/latchyard ./usr/bin/latchhand ./usr/bin/latchrun ./usr/bin/latchls ./usr/bin/latchbench \
    ./usr/lib/systemd/system/latchyard@.service ./usr/lib/systemd/user/latchyard@.service \
    ./usr/share/man/man1/latchyard.1.gz ./usr/share/man/man1/latchhand.1.gz \
    ./usr/share/man/man1/latchrun.1.gz ./usr/share/man/man1/latchls.1.gz \
    ./usr/share/man/man1/latchbench.1.gz ./usr/share/doc/latchyard/docs/protocol.md \
    ./usr/share/bash-completion/completions/latchrun ./usr/share/zsh/vendor-completions/_latchrun \
    ./usr/share/doc/latchyard/README.md ./usr/share/doc/latchyard/docs/operations.md \
    ./usr/share/doc/latchyard/docs/library.md ./usr/share/doc/latchyard/docs/latch_ctypes.py \
    ./usr/share/doc/latchyard/docs/design.md ./usr/share/doc/latchyard/docs/latchrun.md \
    ./usr/share/doc/latchyard/docs/fencing.md \
    ./usr/share/doc/latchyard/bench/README.md \
    ./usr/include/latch/named_mutex.h ./usr/include/latch/latch.h ./usr/include/latch/export.h \
    "./usr/lib/$multiarch/liblatch.so.0.1" "./usr/lib/$multiarch/liblatch.a" \
    "./usr/lib/$multiarch/pkgconfig/latch.pc" "./usr/lib/$multiarch/cmake/latch/latchConfig.cmake"; do
    grep -q " $path\$" <<<"$contents" || fail "$path is missing from the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libc6" <<<"$depends" || fail "no dependency on libc6 (from dpkg-shlibdeps): $depends"
shlibs=$(dpkg-deb -I "$deb" shlibs 2>/dev/null || true)
grep -q "^liblatch 0 latchyard" <<<"$shlibs" || fail "no shlibs entry for liblatch.so.0: $shlibs"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"

# ---- Install and run ---------------------------------------------------------------------------

installed_before=$(dpkg-query -W -f='${Status}' latchyard 2>/dev/null || true)
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
    fi
    if [[ $installed_before != *"install ok installed"* ]]; then
        as_root dpkg --purge latchyard >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT

apt_get install -y -q --no-install-recommends "./$deb"

[ "$(/usr/bin/latchyard --version)" = "latchyard $(dpkg-deb -f "$deb" Version | cut -d- -f1)" ] ||
    fail "latchyard --version does not give the package's version"
pipe="latch-package-check-$$"
pid=$(/usr/bin/latchyard --background "$pipe")
status=0
/usr/bin/latchrun "$pipe" package-check -- /bin/sh -c 'exit 7' || status=$?
[ "$status" = 7 ] || fail "the lock round trip through the installed latchrun gave $status, not 7"
consumer=$(mktemp -d /tmp/latch-consumer-XXXXXX)
c++ -std=c++17 tests/consumer/consumer.cpp -o "$consumer/consumer" $(pkg-config --cflags --libs latch) ||
    fail "a program does not build against the installed library through pkg-config"
"$consumer/consumer" "$pipe" >"$consumer/out" || fail "the consumer of liblatch failed"
[ "$(cat "$consumer/out")" = held ] || fail "the consumer of liblatch says $(cat "$consumer/out")"
rm -rf "$consumer"
kill "$pid"
pid=""
echo "installed latchyard and latchrun: a lock taken, the command run under it, given back;"
echo "a program built against the installed liblatch through pkg-config took it too"

for page in latchyard latchhand latchrun latchls latchbench; do
    warnings=$(zcat "/usr/share/man/man1/$page.1.gz" | groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $page.1: $warnings"
done
echo "manual pages clean under groff -man -ww -z"

runtime=$(mktemp -d /tmp/latch-xdg-XXXXXX)
systemd-analyze --man=no verify /usr/lib/systemd/system/latchyard@.service
# The user manager also loads the machine's other user units; only our unit's lines count.
report=$(XDG_RUNTIME_DIR=$runtime systemd-analyze --user --man=no verify \
    /usr/lib/systemd/user/latchyard@.service 2>&1) || fail "user unit: $report"
! grep latchyard <<<"$report" || fail "user unit: $report"
rm -rf "$runtime"
echo "units pass systemd-analyze verify"
