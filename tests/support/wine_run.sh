# Runs a test program under wine: sh wine_run.sh WINE WINESERVER PROGRAM [ARG...]
#
# Wine gives every process it starts the Unix standard error of the process that starts it,
# whatever the Windows handles say; its server does the same. A wine server, and with it wine's
# services (wineboot, services.exe, winedevice.exe), started by a test program would keep that
# test's standard error, ctest's output pipe, open until the server ends, which is long after
# the test: ctest would wait for the test until its timeout. So the server and the services are
# started here first, with no output, when none serves the prefix; the server lingers a minute
# after its last client.
wine=$1
wineserver=$2
shift 2
prefix=${WINEPREFIX:-$HOME/.wine}
mkdir -p "$(dirname "$prefix")"
# One at a time: a test started while another starts the server must not be the one whose
# program starts wine's services. This shell holds the lock itself, and what it starts runs
# without the lock's descriptor: a shell may run the last command of a block by exec, and if
# that command closed the only descriptor of the lock, the lock would end while wineboot runs.
exec 9>>"$prefix.latch-start.lock"
flock 9
# Status 0: there was no server, and now this one serves; 2: one already does.
if "$wineserver" -p60 </dev/null >/dev/null 2>&1 9>&-; then
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&-
fi
exec 9>&-
exec "$wine" "$@"
