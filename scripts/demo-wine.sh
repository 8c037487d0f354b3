#!/usr/bin/env bash
# The Windows command line under Wine updating a virtual logger: builds the
# Windows preset (and nimbra-sim on the Linux side), starts nimbra-sim with the
# line paced at its real speed and one out-of-date logger, gives the Wine prefix
# the logger's COM port and the registry keys a driver would write, and runs
# nimbra-update.exe: --list, the update (main firmware, then the network module),
# --list again. The log viewer Skelmor.exe beside it prints the records it got.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh windows

echo "== building: nimbra-sim (Linux, release) and the Windows preset =="
cmake --preset release >/dev/null
cmake --build --preset release --target nimbra-sim -j "$(nproc)"
cmake --preset windows >/dev/null  # the tree the tests use: same settings, no rebuild for them
cmake --build --preset windows -j "$(nproc)"
SIM=$PWD/build/release/bin/nimbra-sim
WINBIN=$PWD/build/windows/bin

WORK=$(mktemp -d /tmp/nimbra-wdemo.XXXXXX)
SIM_PID="" VIEWER_PID=""
cleanup() {
  [ -n "$VIEWER_PID" ] && { kill "$VIEWER_PID" 2>/dev/null || true; wait "$VIEWER_PID" 2>/dev/null || true; }
  [ -n "$SIM_PID" ] && { kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

export NIMBRA_WINEPREFIX=$PWD/build/windows/wineprefix
echo "== Wine prefix $NIMBRA_WINEPREFIX (made once, some seconds) =="
source scripts/wine-env.sh
wineserver -p10 </dev/null >/dev/null 2>&1 || true  # its output would mix with the demo's

# The program folder as it would be shipped: the program, our KorvatSarnUpdate.dll,
# the stand-ins of the maker's three DLLs and the log viewer.
PROG=$WORK/prog DATA=$WORK/data
mkdir -p "$PROG" "$DATA"
cp "$WINBIN/nimbra-update.exe" "$WINBIN"/*.dll "$PROG/"
cp -r "$WINBIN/lang" "$PROG/"  # the English messages (--lang en)
cp "$WINBIN/tools/Skelmor.exe" "$PROG/"
"$SIM" --write-samples "$DATA" >/dev/null
cp "$PROG/Skelmor.exe" "$DATA/"  # with --dir the data folder stands for the program's

echo "== starting nimbra-sim: one logger on COM3 at firmware 1.30 / network module 2.00, paced line =="
export NIMBRA_VIRTUAL_BUS=$WORK/bus
"$SIM" --bus "$NIMBRA_VIRTUAL_BUS" --com 3 --paced --firm-ver 1.30 --net-ver 2.00 \
  --erase-ms 1500 --block-program-ms 15 --dollar-delay-ms 3000 --net-erase-ms 2000 --record-ms 5 \
  >"$WORK/sim.out" 2>&1 &
SIM_PID=$!
for _ in $(seq 300); do grep -q '^READY' "$WORK/sim.out" && break; sleep 0.1; done
grep -q '^READY' "$WORK/sim.out" || { cat "$WORK/sim.out"; exit 1; }
nimbra_wine_attach_bus "$NIMBRA_VIRTUAL_BUS"
echo "COM3 -> $(readlink "$WINEPREFIX/dosdevices/com3"); the latch and the command link over TCP:"
cat "$NIMBRA_VIRTUAL_BUS"/*.tcp

"$NIMBRA_WINE" "$PROG/Skelmor.exe" >"$WORK/records.txt" 2>"$WORK/viewer.err" &
VIEWER_PID=$!
for _ in $(seq 200); do grep -q listening "$WORK/viewer.err" && break; sleep 0.1; done

DIR=$(nimbra_wine_path "$DATA")
echo; echo "== wine nimbra-update.exe --list =="
"$NIMBRA_WINE" "$PROG/nimbra-update.exe" --dir "$DIR" --lang en --list

echo; echo "== wine nimbra-update.exe (about a minute with the paced line) =="
start=$(date +%s)
"$NIMBRA_WINE" "$PROG/nimbra-update.exe" --dir "$DIR" --lang en && rc=0 || rc=$?
echo "exit code $rc after $(( $(date +%s) - start )) s"

echo; echo "== wine nimbra-update.exe --list (the logger restarted with the new firmware) =="
"$NIMBRA_WINE" "$PROG/nimbra-update.exe" --dir "$DIR" --lang en --list

echo; echo "== the log viewer Skelmor.exe received (first records of $(wc -l <"$WORK/records.txt" 2>/dev/null || echo 0)) =="
head -n 8 "$WORK/records.txt" 2>/dev/null || true
exit "$rc"
