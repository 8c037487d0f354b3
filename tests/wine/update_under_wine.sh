#!/usr/bin/env bash
# nimbra-update.exe under Wine updates a logger of nimbra-sim end to end: the
# Windows program and its DLLs (our stand-ins of the maker's) in a program folder
# of their own with the log viewer Skelmor.exe beside them, the harness's prefix,
# COM ports and registry keys. Checked: the exit code, the flash against the
# converted image, the module store against the module image, the versions the
# logger reports afterwards, the English texts of --lang en, and the records the
# viewer received.
#
#   update_under_wine.sh NIMBRA_SIM WINDOWS_BUILD_DIR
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

work="$(mktemp -d /tmp/nwine.XXXXXX)"  # short: the bus holds Unix sockets
sim_pid="" viewer_pid=""
cleanup() {
    local rc=$?
    set +e
    if [ -n "$viewer_pid" ]; then kill "$viewer_pid" 2>/dev/null; wait "$viewer_pid" 2>/dev/null; fi
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

export NIMBRA_WINEPREFIX="${NIMBRA_WINEPREFIX:-$winbuild/wineprefix}"
# shellcheck source=/dev/null
source "$root/scripts/wine-env.sh"
# The prefix's server outlives the programs by a few seconds; started here, its
# output goes nowhere and it holds none of this script's pipes.
wineserver -p3 </dev/null >/dev/null 2>&1 || true

# The program folder, as it would be shipped: the program, our libraries, the
# stand-ins of the maker's and the viewer (its presence switches logging on).
prog="$work/prog"
mkdir -p "$prog" "$work/data" "$work/evidence" "$work/bus"
cp "$bin/nimbra-update.exe" "$bin"/*.dll "$prog/"
[ -d "$bin/lang" ] && cp -r "$bin/lang" "$prog/"
cp "$bin/tools/Skelmor.exe" "$prog/" 2>/dev/null || cp "$bin/Skelmor.exe" "$prog/"
for dll in KorvatSarnComm KorvatSarnUsbSerialEx CP210xRuntime KorvatSarnUpdate; do
    [ -f "$prog/$dll.dll" ] || fail "$dll.dll is missing from $bin"
done

"$sim" --write-samples "$work/data" >/dev/null
cp "$prog/Skelmor.exe" "$work/data/"  # with --dir the data folder stands for the program's
"$sim" --bus "$work/bus" --fast --com 3 --firm-ver 1.30 --net-ver 2.00 --evidence "$work/evidence" \
    >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^READY' "$work/sim.log" && break; sleep 0.1; done
grep -q '^READY' "$work/sim.log" || fail "nimbra-sim did not start: $(cat "$work/sim.log")"
nimbra_wine_attach_bus "$work/bus"
export NIMBRA_VIRTUAL_BUS="$work/bus"

# The viewer owns the mailslot; the program finds it when it starts.
$NIMBRA_WINE "$prog/Skelmor.exe" >"$work/records.txt" 2>"$work/viewer.err" &
viewer_pid=$!
for _ in $(seq 200); do grep -q listening "$work/viewer.err" && break; sleep 0.1; done
grep -q listening "$work/viewer.err" || fail "Skelmor.exe did not start: $(cat "$work/viewer.err")"

rc=0
$NIMBRA_WINE "$prog/nimbra-update.exe" --dir "$(nimbra_wine_path "$work/data")" --lang en >"$work/out.txt" 2>&1 || rc=$?
cat "$work/out.txt"
[ "$rc" -eq 0 ] || fail "nimbra-update.exe ended with $rc"
grep -q 'UpdateType = 3' "$work/out.txt" || fail "not the main firmware and the module"
grep -q 'The logger now reports main firmware 1.31 and network module 2.01.' "$work/out.txt" ||
    fail "the logger does not report the versions written"
# --lang en: the catalogue's texts come from the English satellite in lang\en
# (the lines above are the command line's own English and pass without it).
! grep -q 'English messages not found' "$work/out.txt" || fail "the English satellite was not loaded"
grep -q '^Done: Update complete' "$work/out.txt" || fail "the outcome is not the English catalogue's text"
! grep -q 'アップデート' "$work/out.txt" || fail "Japanese texts in an English run"

kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=""
# The flash holds the image converted from Nimbra.hex (written beside it).
image="$work/data/Nimbra.bin"
[ -s "$image" ] || fail "no converted image"
cmp -n "$(stat -c %s "$image")" "$image" "$work/evidence/flash.bin" || fail "the flash differs from the image"
# The module store holds Nimbra_809.imf (serial 0x1234) from its load address on.
imf="$work/data/Nimbra_809.imf"
load=$(od -An -tu4 -j80 -N4 "$imf" | tr -d ' ')
region=$(printf 'net-%08x.bin' $((load & ~0xFFF)))
[ -f "$work/evidence/$region" ] || region=$(printf 'net-%08X.bin' $((load & ~0xFFF)))
cmp -n "$(stat -c %s "$imf")" "$imf" "$work/evidence/$region" || fail "the module store differs from $imf"

# The viewer received the run's records, from the program, in order.
sleep 1
kill "$viewer_pid" 2>/dev/null; wait "$viewer_pid" 2>/dev/null || true; viewer_pid=""
grep -q $'\tNimbraUpdate\tStart Update' "$work/records.txt" || fail "no 'Start Update' record: $(cat "$work/records.txt")"
n=$(grep -c $'\tNimbraUpdate\t' "$work/records.txt")
[ "$n" -ge 5 ] || fail "only $n records reached the viewer"
echo "PASS: updated under Wine; $n records at the viewer"
