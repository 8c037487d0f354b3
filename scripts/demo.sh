#!/usr/bin/env bash
# A complete update of a virtual logger, from a fresh machine: installs what the
# demo builds (and nothing else), builds the programs and the window, starts
# nimbra-sim with the line paced at its real speed and one out-of-date logger,
# updates it with nimbra-update (main firmware, then the network module), and
# runs the update again to show that nothing more is needed. On a desktop it then
# opens the window on a second out-of-date virtual logger.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh demo

echo "== building (release) =="
cmake --preset release >/dev/null
cmake --build --preset release --target nimbra-sim nimbra-update NimbraUpdateRes Skelmor Nimbra_Update -j "$(nproc)"
BIN=$PWD/build/release/bin

WORK=$(mktemp -d /tmp/nimbra-demo.XXXXXX)
SIM_PID=""
VIEWER_PID=""
cleanup() {
  if [ -n "$VIEWER_PID" ]; then kill -TERM "$VIEWER_PID" 2>/dev/null || true; wait "$VIEWER_PID" 2>/dev/null || true; fi
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill -TERM "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

DATA=$WORK/data
export NIMBRA_VIRTUAL_BUS=$WORK/bus
mkdir -p "$DATA"

echo "== sample firmware: main 1.31, network module 2.01 =="
"$BIN/nimbra-sim" --write-samples "$DATA" >/dev/null
# UpDateMng.txt asks for the main and the network-module firmware; the web
# content stays as it is ("#W#:OFF").
ls -l "$DATA"

echo "== starting nimbra-sim: one logger at firmware 1.30 / network module 2.00, paced line =="
"$BIN/nimbra-sim" --bus "$NIMBRA_VIRTUAL_BUS" --paced --firm-ver 1.30 --net-ver 2.00 \
  --erase-ms 1500 --block-program-ms 15 --dollar-delay-ms 3000 --net-erase-ms 2000 --record-ms 5 \
  > "$WORK/sim.out" 2>&1 &
SIM_PID=$!
for _ in $(seq 300); do
  grep -q '^READY' "$WORK/sim.out" 2>/dev/null && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$WORK/sim.out"; exit 1; }
  sleep 0.1
done
grep -q '^READY' "$WORK/sim.out" || { echo "nimbra-sim did not start"; cat "$WORK/sim.out"; exit 1; }

# The log viewer: its presence beside the program (here: the data folder, which
# stands for it) switches the log channel on; it prints every record it receives.
export XDG_RUNTIME_DIR=$WORK
cp "$BIN/tools/Skelmor" "$DATA/Skelmor"
"$BIN/tools/Skelmor" > "$WORK/viewer.out" 2> "$WORK/viewer.err" &
VIEWER_PID=$!
for _ in $(seq 100); do [ -S "$WORK/Skelmor" ] && break; sleep 0.05; done

echo
echo "== nimbra-update --list =="
"$BIN/nimbra-update" --dir "$DATA" --lang en --list

echo
echo "== nimbra-update: first run =="
cat <<'TEXT'
What follows: the checks (one logger, its serial number, the AC adapter, the
versions against UpDateMng.txt), then the main firmware through the boot loader
(boot mode, synchronisation, baud-rate change, erase, programming, the write
check), the logger's restart, and the network module's transfer. Lines marked
"  . " are the run's log records, the same the log viewer receives; the others
are what the window would show in its status line and boxes. Output that is
not a terminal gets one line per change instead of the progress bar.
TEXT
start=$(date +%s)
"$BIN/nimbra-update" --dir "$DATA" --lang en && rc=0 || rc=$?
echo "exit code $rc after $(( $(date +%s) - start )) s"
# The flash library's run log of the main firmware: beside the program when its
# folder can be written, else in the user's state folder.
for log in "$BIN/FlightMsg_1.txt" "${XDG_STATE_HOME:-$HOME/.local/state}/nimbra-update/FlightMsg_1.txt"; do
  [ -f "$log" ] && { echo "The flash library's run log went to $log:"; sed 's/^/    /' "$log"; break; }
done
[ "$rc" -eq 0 ] || exit "$rc"

echo
echo "== nimbra-update --list (the logger restarted with the new firmware) =="
"$BIN/nimbra-update" --dir "$DATA" --lang en --list

echo
echo "== nimbra-update: second run =="
"$BIN/nimbra-update" --dir "$DATA" --lang en && rc=0 || rc=$?
echo "exit code $rc"

echo
echo "== the log viewer received (first and last records of $(wc -l < "$WORK/viewer.out")) =="
head -n 8 "$WORK/viewer.out"
echo "..."
tail -n 4 "$WORK/viewer.out"

echo
echo "== what the simulated line saw =="
kill -TERM "$SIM_PID"; wait "$SIM_PID" 2>/dev/null || true; SIM_PID=""
grep -v '^READY\|^LOGGER' "$WORK/sim.out" || true
cat <<'TEXT'
The STATS line is the simulator's count for the logger on COM1: the bytes sent
to it and from it (echo included), "line" the seconds those bytes take on a real
line at its speed, "processing" the logger's own answer times, and "bound" the
least time a real update of this kind takes (what the paced run above waited).
TEXT

echo
echo "== the window =="
# The window reads the firmware from its own folder: a folder of the demo's with
# the window, the libraries it loads from beside itself, and the sample files.
WINDOW=$WORK/window
mkdir -p "$WINDOW"
cp "$BIN/Nimbra_Update" "$BIN"/lib*.so "$WINDOW/"
"$BIN/nimbra-sim" --write-samples "$WINDOW" >/dev/null
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  cat <<TEXT
Built as $BIN/Nimbra_Update. There is no display here; on a desktop this demo
opens it on a virtual logger at 1.30 / 2.00. To open it by hand on a virtual
screen (Xvfb, from the package xvfb):

  Xvfb :7 -noreset &
  export DISPLAY=:7 NIMBRA_VIRTUAL_BUS=/tmp/nimbra-bus
  mkdir -p /tmp/nimbra-fw && $BIN/nimbra-sim --write-samples /tmp/nimbra-fw
  $BIN/nimbra-sim --bus /tmp/nimbra-bus --paced --firm-ver 1.30 --net-ver 2.00 &
  $BIN/Nimbra_Update /tmp/nimbra-fw

and look at it with "xwd -root -display :7 -out shot.xwd" (x11-apps), or a VNC
server on that display.
TEXT
  exit "$rc"
fi
rm -rf "$NIMBRA_VIRTUAL_BUS"
"$BIN/nimbra-sim" --bus "$NIMBRA_VIRTUAL_BUS" --paced --firm-ver 1.30 --net-ver 2.00 \
  --erase-ms 1500 --block-program-ms 15 --dollar-delay-ms 3000 --net-erase-ms 2000 --record-ms 5 \
  > "$WORK/sim.out" 2>&1 &
SIM_PID=$!
for _ in $(seq 300); do grep -q '^READY' "$WORK/sim.out" 2>/dev/null && break; sleep 0.1; done
echo "A second virtual logger at 1.30 / 2.00: press the Update button, and close the window when it is done."
"$WINDOW/Nimbra_Update" || true
exit "$rc"
