#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own prefix, booting the prefix once.
#   wine-run.sh [--prefix=DIR] program.exe args...     run a test program
#   wine-run.sh [--prefix=DIR] --regedit file.reg      import a .reg file silently
#   wine-run.sh [--prefix=DIR] --boot                  boot the prefix, keep a wineserver alive
#   wine-run.sh [--prefix=DIR] --shutdown              stop that wineserver
# Without --prefix the prefix is $DAXEL_WINEPREFIX, else ./wineprefix.
set -u

prefix=${DAXEL_WINEPREFIX:-$PWD/wineprefix}
case "${1:-}" in
    --prefix=*) prefix=${1#--prefix=}; shift ;;
esac

export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
# Wine needs a HOME; CI may run without one.
export HOME=${HOME:-$prefix}

wine=$(command -v wine64 || command -v wine || true)
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -x /usr/lib/wine/wineserver64 ] && wineserver=/usr/lib/wine/wineserver64
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
    echo "wine-run.sh: wine is not installed" >&2
    exit 127
fi

# The server outlives each program so that the next one starts in a fraction of a second; it
# exits by itself this long after its last client (wine_shutdown stops it at the end of a run).
linger=${DAXEL_WINESERVER_LINGER:-300}

# Starts the server and the prefix's services unless they run. Wine's daemons must not inherit
# the caller's output: a test's pipe would stay open until they exit, and CTest would wait.
ensure_server() {
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$prefix/.daxel-booted" ]; then
        rm -rf "$prefix"
        if ! "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-; then
            echo "wine-run.sh: wineboot failed in $prefix" >&2
            exit 1
        fi
        "$wineserver" -w 9>&-
        touch "$prefix/.daxel-booted"
    fi
    # Exit status 0: a new server started (one that is already running refuses a second one).
    # (The lock's descriptor stays out of them too, or the daemons would hold the lock.)
    if "$wineserver" -p"$linger" </dev/null >/dev/null 2>&1 9>&-; then
        "$wine" wineboot </dev/null >/dev/null 2>&1 9>&-
    fi
    exec 9>&-
}

case "${1:-}" in
    --boot)
        ensure_server
        exit 0 ;;
    --shutdown)
        [ -d "$prefix" ] && "$wineserver" -k 2>/dev/null
        exit 0 ;;
    --regedit)
        [ $# -eq 2 ] || { echo "usage: wine-run.sh --regedit file.reg" >&2; exit 2; }
        ensure_server
        # regedit reads a leading '/' as an option: hand it the Windows form of the path.
        file=$("$wine" winepath -w "$2" 2>/dev/null | tr -d '\r')
        "$wine" regedit /S "$file" </dev/null
        exit $? ;;
    "")
        echo "usage: wine-run.sh [--prefix=DIR] program.exe [args...]" >&2
        exit 2 ;;
esac

ensure_server
exec "$wine" "$@"
