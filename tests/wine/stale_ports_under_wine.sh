#!/usr/bin/env bash
# A COM link and a registry instance left behind by an earlier logger must not
# become a second port of the next one. The earlier logger's COM5 named the
# pseudo-terminal that the new logger's COM6 now has (the number came back);
# attaching the new bus drops COM5's link and instance, while the ports of a bus
# still alive (COM7) stay. nimbra-update.exe --list then finds one logger, on COM6.
#
#   stale_ports_under_wine.sh NIMBRA_SIM WINDOWS_BUILD_DIR
#
# Exit 77 (skipped) when the Windows build tree has no nimbra-update.exe.
set -euo pipefail
sim=$1
winbuild=$2
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$winbuild/bin"
if [ ! -f "$bin/nimbra-update.exe" ]; then
    echo "SKIPPED: no Windows build at $winbuild (cmake --preset windows && cmake --build --preset windows)"
    exit 77
fi

work="$(mktemp -d /tmp/nstale.XXXXXX)"  # short: the bus holds Unix sockets
pids=()
cleanup() {
    local rc=$?
    set +e
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

export NIMBRA_WINEPREFIX="${NIMBRA_WINEPREFIX:-$winbuild/wineprefix}"
# shellcheck source=/dev/null
source "$root/scripts/wine-env.sh"
wineserver -p3 </dev/null >/dev/null 2>&1 || true
# A Wine server that one of the calls below starts keeps their output; a tty it
# had open hanging up makes it print its objects there. Not into this test's.
attach() { nimbra_wine_attach_bus "$1" >>"$work/wine.log" 2>&1 || fail "attaching $1: $(tail -n 5 "$work/wine.log")"; }

start_sim() {  # BUS COM SERIAL USB-SERIAL
    "$sim" --bus "$1" --fast --com "$2" --serial "$3" --usb-serial "$4" >"$1.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q '^READY' "$1.log" && return 0; sleep 0.1; done
    fail "nimbra-sim did not start: $(cat "$1.log")"
}
instance_key() {  # USB-SERIAL N
    printf 'HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_2A7C&PID_0D5E\\%s&%s' "$1" "$2"
}
has_key() { $NIMBRA_WINE reg query "$1" >/dev/null 2>&1; }
link_of() { readlink "$WINEPREFIX/dosdevices/com$1" 2>/dev/null || true; }

# A logger of another bus, still running.
start_sim "$work/live" 7 0x2222 0007
attach "$work/live"
live_pty=$(readlink "$work/live/COM7")

# The new logger, and the earlier one's bus as it was: COM5 on the same pty.
start_sim "$work/new" 6 0x1234 0006
pty=$(readlink "$work/new/COM6")
mkdir "$work/old"
ln -s "$pty" "$work/old/COM5"
sed 's/^serial=.*/serial=0005/' "$work/new/COM6.usb" >"$work/old/COM5.usb"
attach "$work/old"
[ "$(link_of 5)" = "$pty" ] || fail "set-up: com5 does not name $pty"
has_key "$(instance_key 0005 5)" || fail "set-up: no registry instance of COM5"
rm -rf "$work/old"  # the earlier logger is gone

attach "$work/new"
[ -z "$(link_of 5)" ] || fail "the stale link com5 -> $(link_of 5) stayed"
! has_key "$(instance_key 0005 5)" || fail "the stale registry instance of COM5 stayed"
[ "$(link_of 6)" = "$pty" ] || fail "com6 does not name the new logger's $pty"
has_key "$(instance_key 0006 6)" || fail "no registry instance of COM6"
[ "$(link_of 7)" = "$live_pty" ] || fail "the live bus's com7 was dropped"
has_key "$(instance_key 0007 7)" || fail "the live bus's registry instance was dropped"

# The live logger goes away too (its port no longer opens); one logger is left.
kill "${pids[0]}"; wait "${pids[0]}" || true
rc=0
NIMBRA_VIRTUAL_BUS="$work/new" $NIMBRA_WINE "$bin/nimbra-update.exe" --list --lang en >"$work/list.txt" 2>&1 || rc=$?
cat "$work/list.txt"
[ "$rc" -eq 0 ] || fail "nimbra-update.exe --list ended with $rc"
grep -q '^COM6  serial 4660 ' "$work/list.txt" || fail "the logger is not listed on COM6"
echo "PASS: the earlier logger's port and instance dropped, the live bus's kept"
